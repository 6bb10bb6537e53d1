/* SPDX-License-Identifier: ISC */
/* A bounded load for the HTTP benchmark's servers, for the counts that a busy machine does not
 * change (instructions, system calls, resident memory): CONNS connections to 127.0.0.1:PORT, each
 * sending DEPTH requests in one write and waiting for all their answers, ROUNDS times over. With
 * -m PID it prints the server's VmRSS and RssAnon (KiB) while every connection is still open, after
 * the last round. Prints "answers N" at the end; gives up after 120 s.
 * Usage: http_load -p PORT [-c CONNS] [-r ROUNDS] [-d DEPTH] [-m PID] */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <time.h>

#include "http.h"

struct load {
	int port, conns, rounds, depth, pid;
	char request[64 * 64];
	int request_len;
};

struct client {
	int fd;
	long got;   /* bytes of answers of this round so far */
	int rounds; /* rounds still to send, this one included */
};

static struct load parse(int argc, char **argv)
{
	struct load l = {0, 100, 100, 1, 0, {0}, 0};
	int c;

	while ((c = getopt(argc, argv, "p:c:r:d:m:")) != -1) {
		if (c == 'p')
			l.port = atoi(optarg);
		else if (c == 'c')
			l.conns = atoi(optarg);
		else if (c == 'r')
			l.rounds = atoi(optarg);
		else if (c == 'd')
			l.depth = atoi(optarg);
		else if (c == 'm')
			l.pid = atoi(optarg);
		else
			exit(2);
	}
	if (l.port <= 0 || l.conns <= 0 || l.rounds <= 0 || l.depth <= 0 || l.depth > 64) {
		fprintf(stderr, "usage: %s -p PORT [-c CONNS] [-r ROUNDS] [-d DEPTH 1-64] [-m PID]\n",
		        argv[0]);
		exit(2);
	}
	char one[64];
	const int n = snprintf(one, sizeof(one), "GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n", l.port);
	for (int i = 0; i < l.depth; i++)
		memcpy(l.request + i * n, one, (size_t)n);
	l.request_len = n * l.depth;
	return l;
}

/* Opens every connection (blocking, TCP_NODELAY) and watches each for answers. */
static struct client *connect_all(const struct load *l, int ep)
{
	struct client *cs = calloc((size_t)l->conns, sizeof(*cs));
	struct sockaddr_in sa;

	memset(&sa, 0, sizeof(sa));
	sa.sin_family = AF_INET;
	sa.sin_port = htons((unsigned short)l->port);
	sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	for (int i = 0; cs && i < l->conns; i++) {
		struct epoll_event e = {.events = EPOLLIN, .data.ptr = &cs[i]};
		cs[i].fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		cs[i].rounds = l->rounds;
		if (cs[i].fd < 0 || connect(cs[i].fd, (struct sockaddr *)&sa, sizeof(sa)) < 0) {
			perror("http_load: connect");
			exit(1);
		}
		http_nodelay(cs[i].fd);
		epoll_ctl(ep, EPOLL_CTL_ADD, cs[i].fd, &e);
	}
	return cs;
}

static void send_round(const struct load *l, struct client *c)
{
	if (write(c->fd, l->request, (size_t)l->request_len) != l->request_len) {
		perror("http_load: write");
		exit(1);
	}
}

/* Every client sends its rounds, each once all answers to the one before have come. */
static long run_rounds(const struct load *l, struct client *cs, int ep)
{
	const long total = (long)l->conns * l->rounds * l->depth, round_bytes = (long)l->depth * HTTP_OK_LEN;
	const time_t start = time(NULL);
	long answers = 0;
	char buf[65536];

	for (int i = 0; i < l->conns; i++)
		send_round(l, &cs[i]);
	while (answers < total) {
		struct epoll_event ev[64];
		const int n = epoll_wait(ep, ev, 64, 1000);
		if (time(NULL) - start > 120) {
			fprintf(stderr, "http_load: gave up after 120 s, at %ld answers of %ld\n", answers,
			        total);
			exit(1);
		}
		for (int i = 0; i < n; i++) {
			struct client *c = ev[i].data.ptr;
			const ssize_t got = read(c->fd, buf, sizeof(buf));
			if (got <= 0) {
				fprintf(stderr, "http_load: a connection ended: %s\n",
				        got ? strerror(errno) : "closed");
				exit(1);
			}
			c->got += got;
			if (c->got < round_bytes)
				continue;
			answers += l->depth;
			c->got = 0;
			if (--c->rounds > 0)
				send_round(l, c);
		}
	}
	return answers;
}

static void print_memory(int pid)
{
	char path[64], line[256];
	snprintf(path, sizeof(path), "/proc/%d/status", pid);
	FILE *f = fopen(path, "r");
	while (f && fgets(line, sizeof(line), f)) {
		if (strncmp(line, "VmRSS:", 6) == 0 || strncmp(line, "RssAnon:", 8) == 0)
			fputs(line, stdout);
	}
	if (f)
		fclose(f);
}

int main(int argc, char **argv)
{
	const struct load l = parse(argc, argv);
	const int ep = epoll_create1(EPOLL_CLOEXEC);
	struct client *cs = connect_all(&l, ep);

	if (ep < 0 || !cs) {
		perror("http_load");
		return 1;
	}
	const long answers = run_rounds(&l, cs, ep);
	if (l.pid)
		print_memory(l.pid);
	for (int i = 0; i < l.conns; i++)
		close(cs[i].fd);
	printf("answers %ld\n", answers);
	return 0;
}

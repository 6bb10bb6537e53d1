/* SPDX-License-Identifier: ISC */
/* Checks one of the HTTP benchmark's servers: pipelined requests, a request split in pieces,
 * Connection: close and the idle time-out, re-armed by a request. Starts the server given on the
 * command line with a short idle time-out on a port the system picks, and ends it with SIGTERM.
 * Usage: http_check SERVER [ARGS...]; exits 0 when every check passed. */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include "http.h"

/* Forks the server with its standard output on a pipe, reads the port from its first line, then
   runs four checks one after another, each on a connection of its own. A wrong answer only adds to
   the shared failure count, so later checks still run and the exit status reflects them all,
   whereas a failed connect or write ends the program at once. This time-out is both handed to the
   server and used to derive the waits in the idle check, so the two stay in step. */
enum { idle_ms = 300 };

static const char request[] = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
static const char close_request[] = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
static int port;
static int failures;

static int64_t now_ms(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static void fail(const char *check, const char *what)
{
	fprintf(stderr, "FAIL %s: %s\n", check, what);
	failures++;
}

static int connect_server(void)
{
	const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	struct sockaddr_in sa;
	memset(&sa, 0, sizeof(sa));
	sa.sin_family = AF_INET;
	sa.sin_port = htons((unsigned short)port);
	sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (fd < 0 || connect(fd, (struct sockaddr *)&sa, sizeof(sa)) < 0) {
		perror("connect");
		exit(1);
	}
	return fd;
}

/* A write may take only part of the data, so the loop advances until nothing is left. */
static void send_all(int fd, const char *data, size_t len)
{
	while (len) {
		const ssize_t n = write(fd, data, len);
		if (n <= 0) {
			perror("write");
			exit(1);
		}
		data += n;
		len -= (size_t)n;
	}
}

/* Reads into buf until it holds want bytes, the peer closes (*eof) or ms pass; returns the count. */
static size_t receive(int fd, char *buf, size_t want, int ms, bool *eof)
{
	/* One deadline covers the whole call, so bytes that trickle in do not extend the wait. */
	const int64_t until = now_ms() + ms;
	size_t got = 0;
	*eof = false;
	while (got < want) {
		struct pollfd p = {fd, POLLIN, 0};
		const int64_t left = until - now_ms();
		if (left <= 0 || poll(&p, 1, (int)left) <= 0)
			break;
		const ssize_t n = read(fd, buf + got, want - got);
		/* A read error is reported as a close too; after a time-out *eof stays false. */
		if (n <= 0) {
			*eof = true;
			break;
		}
		got += (size_t)n;
	}
	return got;
}

static void check_pipelined(void)
{
	enum { depth = 16 };
	/* The spare byte in answers makes receive ask for more than 16 answers, so surplus output
	   shows up in the count. It therefore reads on past the last answer until the server closes or
	   2 seconds pass. */
	char batch[depth * sizeof(request)], answers[depth * HTTP_OK_LEN + 1];
	size_t len = 0;
	bool eof;
	const int fd = connect_server();
	for (int i = 0; i < depth; i++) {
		memcpy(batch + len, request, sizeof(request) - 1);
		len += sizeof(request) - 1;
	}
	send_all(fd, batch, len);
	const size_t got = receive(fd, answers, sizeof(answers), 2000, &eof);
	if (got != depth * (size_t)HTTP_OK_LEN)
		fail("pipelined", "16 requests in one send did not get exactly 16 answers");
	/* Compares only answers that arrived whole: with 78-byte answers and 200 bytes received, it
	   checks two and stops. */
	for (int i = 0; i < depth && got >= (size_t)(i + 1) * HTTP_OK_LEN; i++)
		if (memcmp(answers + i * HTTP_OK_LEN, http_ok, HTTP_OK_LEN) != 0)
			fail("pipelined", "an answer is not the expected one");
	close(fd);
}

static void check_split(void)
{
	/* The third piece ends the Host line, but the head is complete only with the blank line in the
	   fourth. */
	static const char *pieces[] = {"GET / HT", "TP/1.1\r\nHost: 127.0", ".0.1\r\n", "\r\n"};
	char answer[HTTP_OK_LEN + 1];
	bool eof;
	const int fd = connect_server();
	for (size_t i = 0; i < sizeof(pieces) / sizeof(pieces[0]); i++) {
		send_all(fd, pieces[i], strlen(pieces[i]));
		/* The 50 ms pauses let the pieces arrive separately; three of them make 150 ms, within the
		   300 ms idle time-out. */
		if (i + 1 < sizeof(pieces) / sizeof(pieces[0]) && receive(fd, answer, 1, 50, &eof) != 0)
			fail("split", "answered before the request was complete");
	}
	if (receive(fd, answer, sizeof(answer), 2000, &eof) != (size_t)HTTP_OK_LEN ||
	    memcmp(answer, http_ok, HTTP_OK_LEN) != 0)
		fail("split", "a request sent in four pieces did not get one answer");
	close(fd);
}

static void check_close(void)
{
	/* With one byte more than the answer wanted, receive keeps reading after it and can see the
	   close. */
	char answer[HTTP_OK_CLOSE_LEN + 1];
	bool eof;
	const int fd = connect_server();
	send_all(fd, close_request, sizeof(close_request) - 1);
	const size_t got = receive(fd, answer, sizeof(answer), 2000, &eof);
	if (got != (size_t)HTTP_OK_CLOSE_LEN || memcmp(answer, http_ok_close, HTTP_OK_CLOSE_LEN) != 0)
		fail("close", "no answer with Connection: close");
	else if (!eof)
		fail("close", "the server did not close after answering");
	close(fd);
}

/* A request before the time-out re-arms it: the close comes an idle time after the last request. */
static void check_idle(void)
{
	char answer[HTTP_OK_LEN + 1];
	bool eof;
	const int fd = connect_server();
	/* A close also yields zero bytes, so eof has to be tested as well. */
	if (receive(fd, answer, 1, idle_ms * 2 / 3, &eof) != 0 || eof)
		fail("idle", "closed before its time-out");
	send_all(fd, request, sizeof(request) - 1);
	const int64_t last = now_ms();
	if (receive(fd, answer, HTTP_OK_LEN, 2000, &eof) != (size_t)HTTP_OK_LEN)
		fail("idle", "no answer");
	receive(fd, answer, 1, idle_ms * 10, &eof);
	/* The request goes out about 200 ms after connecting. A time-out that was not re-armed would
	   close at 300 ms, only about 100 ms later, which is below the 200 ms demanded here. */
	const int64_t after = now_ms() - last;
	if (!eof)
		fail("idle", "not closed after its time-out");
	else if (after < idle_ms * 2 / 3)
		fail("idle", "the request did not re-arm the time-out");
	close(fd);
}

int main(int argc, char **argv)
{
	int out[2];
	char line[64] = "", ms[16];

	if (argc < 2) {
		fprintf(stderr, "usage: http_check SERVER [ARGS...]\n");
		return 2;
	}
	/* Writing to a connection the server has closed then fails with an error that send_all
	   reports, instead of killing the checker. */
	signal(SIGPIPE, SIG_IGN);
	snprintf(ms, sizeof(ms), "%d", idle_ms);
	if (pipe(out) < 0)
		return 1;
	const pid_t pid = fork();
	if (pid == 0) {
		char *args[16];
		int n = 0;
		for (int i = 1; i < argc && n < 12; i++)
			args[n++] = argv[i];
		/* http_parse keeps the last value of a repeated option, so these override a -p or -t from
		   the caller. */
		args[n++] = (char *)"-p";
		args[n++] = (char *)"0";
		args[n++] = (char *)"-t";
		args[n++] = ms;
		args[n] = NULL;
		dup2(out[1], 1);
		execv(args[0], args);
		_exit(127);
	}
	/* Without this the pipe would stay open here, and fgets would hang if the server exited before
	   printing. */
	close(out[1]);
	FILE *f = fdopen(out[0], "r");
	/* http_listen prints the port after listen succeeds, so the checks can connect as soon as this
	   line is read. */
	if (!f || !fgets(line, sizeof(line), f) || sscanf(line, "port %d", &port) != 1) {
		fprintf(stderr, "the server did not say its port\n");
		kill(pid, SIGKILL);
		return 1;
	}

	check_pipelined();
	check_split();
	check_close();
	check_idle();

	kill(pid, SIGTERM);
	waitpid(pid, NULL, 0);
	if (!failures)
		printf("%s: pipelined, split, close and idle checks passed\n", argv[1]);
	return failures ? 1 : 0;
}

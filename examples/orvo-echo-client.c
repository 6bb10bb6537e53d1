/* SPDX-License-Identifier: ISC */
/* orvo-echo-client: sends numbered lines to an echo server and checks every byte that comes back.
 *
 * Connects without blocking (usock with USOCK_NONBLOCKING, then usock_wait_ready), sends and
 * receives at the same time so that neither side can stall the other, and gives up once its
 * time-out has passed. With -s it shuts down its sending side once everything is sent, so that
 * the server sees the end of input while echoes may still be on their way. With -e it waits at
 * the end for the server to close the connection. With -p it sends one line at a time and pauses
 * between a line's echo and the next line, as a client that is slow but never idle for long.
 * Exits 0 only when everything matched. */
#define _GNU_SOURCE
#include <errno.h>
#include <getopt.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <orvo/uloop.h>
#include <orvo/usock.h>

#include "cmdline.h"

static const char *name = "client";

static void fail(const char *what, const char *detail)
{
	printf("%s: FAIL: %s%s%s\n", name, what, detail ? ": " : "", detail ? detail : "");
	exit(1);
}

/* Milliseconds left until the deadline, never below 0. */
static int left_ms(int64_t deadline)
{
	int64_t left = (deadline - utick_now()) / 1000;
	return left > 0 ? (int)left : 0;
}

/* Line i: its name, its number and a payload whose length varies from a few bytes to about 3 KiB. */
static char *make_lines(int n, size_t *len)
{
	size_t cap = 64, used = 0;
	char *text = malloc(cap);

	for (int i = 0; text && i < n; i++) {
		int pad = (i * 97) % (i % 7 == 6 ? 3000 : 200);
		size_t need = used + strlen(name) + 32 + (size_t)pad;
		if (need > cap) {
			char *bigger = realloc(text, cap = 2 * need);
			if (!bigger)
				break;
			text = bigger;
		}
		used += (size_t)sprintf(text + used, "%s line %d ", name, i);
		for (int k = 0; k < pad; k++)
			text[used++] = (char)('a' + (i + k) % 26);
		text[used++] = '\n';
	}
	*len = used;
	return text;
}

/* The end of the line that starts at `from`, just after its newline. */
static size_t line_end(const char *text, size_t from, size_t len)
{
	const char *nl = memchr(text + from, '\n', len - from);
	return nl ? (size_t)(nl - text) + 1 : len;
}

static void usage(FILE *to, int status)
{
	fprintf(to, "usage: orvo-echo-client [-n LINES] [-t MS] [-p MS] [-N NAME] [-e] [-s]\n"
	            "                        (HOST PORT | -u PATH)\n"
	            "Sends numbered lines to an echo server and checks every byte that comes back.\n"
	            "  -n LINES    lines to send (default 10)\n"
	            "  -t MS       give up after MS ms (default 5000)\n"
	            "  -p MS       send one line at a time, MS ms after the echo of the one before\n"
	            "  -N NAME     name in the lines and in the report (default client)\n"
	            "  -e          wait at the end for the server to close the connection\n"
	            "  -s          shut down the sending side once everything is sent\n"
	            "  -u PATH     connect to a local socket instead of HOST PORT (numeric host)\n"
	            "  -h, --help  this text\n"
	            "Exits 0 when every echo matched, 1 when not, 2 for a bad command line.\n");
	exit(status);
}

/* What the command line asks for. */
struct request {
	const char *host, *port, *path;
	int lines, timeout_ms, pause_ms;
	bool expect_close, half_close;
};

static struct request parse_command_line(int argc, char **argv)
{
	static const struct option long_options[] = {{"help", no_argument, NULL, 'h'}, {NULL, 0, NULL, 0}};
	struct request rq = {.lines = 10, .timeout_ms = 5000};
	int opt;

	while ((opt = getopt_long(argc, argv, "n:t:p:N:u:esh", long_options, NULL)) != -1) {
		switch (opt) {
		case 'n':
			rq.lines = (int)number_arg("orvo-echo-client", "-n", optarg, 0, INT_MAX);
			break;
		case 't':
			rq.timeout_ms = (int)number_arg("orvo-echo-client", "-t", optarg, 1, INT_MAX);
			break;
		case 'p':
			rq.pause_ms = (int)number_arg("orvo-echo-client", "-p", optarg, 1, INT_MAX);
			break;
		case 'N':
			name = optarg;
			break;
		case 'u':
			rq.path = optarg;
			break;
		case 'e':
			rq.expect_close = true;
			break;
		case 's':
			rq.half_close = true;
			break;
		case 'h':
			usage(stdout, 0);
			break;
		default:
			usage(stderr, 2);
		}
	}
	if (argc - optind != (rq.path ? 0 : 2))
		usage(stderr, 2);
	if (!rq.path) {
		rq.host = argv[optind];
		rq.port = argv[optind + 1];
		number_arg("orvo-echo-client", "PORT", rq.port, 0, 65535);
	}
	return rq;
}

/* Connects without blocking and waits for the connection until the deadline. */
static int connect_to_server(const struct request *rq, int64_t deadline)
{
	int fd, err;

	if (rq->path)
		fd = usock(USOCK_LOCAL | USOCK_NONBLOCKING, rq->path, NULL);
	else
		fd = usock(USOCK_NONBLOCKING | USOCK_NUMERIC_HOST, rq->host, rq->port);
	if (fd < 0)
		fail("cannot connect", strerror(errno));
	err = usock_wait_ready(fd, left_ms(deadline));
	if (err)
		fail("connection not established", err < 0 ? "timed out" : strerror(err));
	return fd;
}

/* Sends what the socket takes, up to `upto`, and compares what arrives, until every byte came back.
 * With a pause, `upto` is the end of the line being echoed and moves on after the pause. */
static void exchange(int fd, const char *expected, size_t len, const struct request *rq, int64_t deadline)
{
	size_t sent = 0, got = 0, upto = rq->pause_ms ? line_end(expected, 0, len) : len;
	char buf[4096];

	while (got < len) {
		if (got == upto) {
			poll(NULL, 0, rq->pause_ms);
			upto = line_end(expected, upto, len);
		}
		struct pollfd p = {fd, (short)(POLLIN | (sent < upto ? POLLOUT : 0)), 0};
		if (poll(&p, 1, left_ms(deadline)) <= 0)
			fail("no complete echo in time", NULL);
		if (p.revents & POLLOUT) {
			ssize_t n = send(fd, expected + sent, upto - sent, MSG_NOSIGNAL);
			if (n < 0 && errno != EAGAIN)
				fail("send", strerror(errno));
			sent += n > 0 ? (size_t)n : 0;
			if (sent == len && rq->half_close && shutdown(fd, SHUT_WR) < 0)
				fail("shutdown", strerror(errno));
		}
		if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
			ssize_t n = recv(fd, buf, sizeof buf, 0);
			if (n == 0 || (n < 0 && errno != EAGAIN))
				fail("connection closed before every echo came back",
				     n < 0 ? strerror(errno) : NULL);
			if (n > 0 && ((size_t)n > len - got || memcmp(buf, expected + got, (size_t)n) != 0))
				fail("echo does not match what was sent", NULL);
			got += n > 0 ? (size_t)n : 0;
		}
	}
}

/* After the last echo, the server's close and nothing else, before the deadline. */
static void await_close(int fd, int64_t deadline)
{
	struct pollfd p = {fd, POLLIN, 0};
	char buf[64];
	ssize_t n = -1;

	if (poll(&p, 1, left_ms(deadline)) <= 0 || (n = recv(fd, buf, sizeof buf, 0)) != 0)
		fail(n > 0 ? "unexpected data instead of close" : "server did not close in time", NULL);
}

int main(int argc, char **argv)
{
	const struct request rq = parse_command_line(argc, argv);
	int64_t start = utick_now(), deadline = start + (int64_t)rq.timeout_ms * 1000;
	int fd = connect_to_server(&rq, deadline);
	size_t len;
	char *expected = make_lines(rq.lines, &len);

	if (!expected)
		fail("out of memory", NULL);
	exchange(fd, expected, len, &rq, deadline);
	if (rq.expect_close)
		await_close(fd, deadline);
	printf("%s: ok, %d lines (%zu bytes) echoed%s %lld ms\n", name, rq.lines, len,
	       rq.expect_close ? ", closed by the server after" : " in",
	       (long long)((utick_now() - start) / 1000));
	free(expected);
	close(fd);
	return 0;
}

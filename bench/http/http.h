/* SPDX-License-Identifier: ISC */
/* What the HTTP benchmark's servers share: the command line, the listening socket, the request
 * scanner and the answers. Each server is a minimal HTTP/1.1 keep-alive server as users of its
 * library write one; everything that is not the library's part is this header, the same for all.
 * It serves GET requests without a body, the only requests wrk sends. */
#ifndef ORVO_BENCH_HTTP_H
#define ORVO_BENCH_HTTP_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The answer to every request; the second asks the client to close, after a request that did. */
static const char http_ok[] = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n\r\n"
                              "Hello, world!";
static const char http_ok_close[] = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n"
                                    "Connection: close\r\n\r\nHello, world!";
#define HTTP_OK_LEN ((int)sizeof(http_ok) - 1)
#define HTTP_OK_CLOSE_LEN ((int)sizeof(http_ok_close) - 1)

/* The longest request head taken; a client that sends a longer one is dropped. */
#define HTTP_MAX_REQUEST 4096

struct http_options {
	int port;    /* 0: the system picks one */
	int idle_ms; /* a connection without a request for this long is closed */
};

static void http_term(int sig)
{
	(void)sig;
	_exit(0);
}

/* -p PORT, -t IDLE_MS. Prints "port N" on standard output once listening (http_listen). */
static inline struct http_options http_parse(int argc, char **argv)
{
	struct http_options o = {0, 5000};
	int c;

	/* SIGTERM ends the server at once, whatever its library makes of the signal. */
	signal(SIGTERM, http_term);
	while ((c = getopt(argc, argv, "p:t:")) != -1) {
		if (c == 'p')
			o.port = atoi(optarg);
		else if (c == 't')
			o.idle_ms = atoi(optarg);
		else {
			fprintf(stderr, "usage: %s [-p PORT] [-t IDLE_MS]\n", argv[0]);
			exit(2);
		}
	}
	return o;
}

/* A non-blocking listening socket on 127.0.0.1; says its port on standard output. */
static inline int http_listen(const struct http_options *o)
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	int one = 1;
	struct sockaddr_in sa;
	socklen_t len = sizeof(sa);

	memset(&sa, 0, sizeof(sa));
	sa.sin_family = AF_INET;
	sa.sin_port = htons((unsigned short)o->port);
	sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) < 0 ||
	    bind(fd, (struct sockaddr *)&sa, sizeof(sa)) < 0 || listen(fd, 4096) < 0 ||
	    getsockname(fd, (struct sockaddr *)&sa, &len) < 0) {
		perror("listen");
		exit(1);
	}
	printf("port %d\n", ntohs(sa.sin_port));
	fflush(stdout);
	return fd;
}

/* Request and answer: every server sets this on each connection it accepts. */
static inline void http_nodelay(int fd)
{
	int one = 1;
	setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

/* Length of the first complete request head in data (through its blank line), 0 when it is not
 * complete yet, -1 when it is too long to be taken. *close is set when it asks to close. */
static inline int http_request(const char *data, int len, bool *close)
{
	const char *end = NULL;
	int i;

	for (i = 3; i < len; i++) {
		if (data[i] == '\n' && data[i - 1] == '\r' && data[i - 2] == '\n' && data[i - 3] == '\r') {
			end = data + i + 1;
			break;
		}
	}
	if (!end)
		return len >= HTTP_MAX_REQUEST ? -1 : 0;

	*close = false;
	for (const char *line = data; line < end;) {
		const char *nl = (const char *)memchr(line, '\n', (size_t)(end - line));
		if (nl - line >= 17 && strncasecmp(line, "Connection:", 11) == 0) {
			const char *v = line + 11;
			while (*v == ' ')
				v++;
			*close = strncasecmp(v, "close", 5) == 0;
		}
		line = nl + 1;
	}
	return (int)(end - data);
}

/* Answers every complete request at the front of data into out (room bytes), as far as both go.
 * Returns the bytes of data taken; *out_len is the length of the answers, *close is set after a
 * request to close (nothing after it is taken) and *bad after a request too long to be taken. */
static inline int http_answer(const char *data, int len, char *out, int room, int *out_len, bool *close,
                              bool *bad)
{
	int taken = 0;

	*out_len = 0;
	*close = *bad = false;
	while (!*close && room - *out_len >= HTTP_OK_CLOSE_LEN) {
		const int n = http_request(data + taken, len - taken, close);
		if (n < 0)
			*bad = true;
		if (n <= 0)
			break;
		taken += n;
		if (*close) {
			memcpy(out + *out_len, http_ok_close, HTTP_OK_CLOSE_LEN);
			*out_len += HTTP_OK_CLOSE_LEN;
		} else {
			memcpy(out + *out_len, http_ok, HTTP_OK_LEN);
			*out_len += HTTP_OK_LEN;
		}
	}
	return taken;
}

#ifdef __cplusplus
}
#endif

#endif

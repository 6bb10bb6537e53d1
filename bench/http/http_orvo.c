/* SPDX-License-Identifier: ISC */
/* The HTTP benchmark's server on liborvo's C interface, as the guide teaches it: a descriptor
 * stream per connection with 4 KiB write buffers and TCP_NODELAY, the answers to the requests of
 * one on_read gathered into one write, the owner's callback around the stream's that keeps the
 * registration in line, and an idle timer armed once per time-out that looks at the time of the
 * last request when it fires. */
#include <errno.h>
#include <stddef.h>
#include <stdlib.h>

#include <orvo/uloop.h>
#include <orvo/ustream.h>

#include "http.h"

#define container_of(ptr, type, member) ((type *)((char *)(ptr)-offsetof(type, member)))

struct conn {
	struct ustream_fd s;
	uloop_fd_handler stream_cb;
	struct uloop_timeout idle;
	int64_t last_request;
	bool closing; /* answered a request to close, or a bad one: close once the answers are out */
};

static struct uloop loop;
static struct uloop_fd listener;
static int idle_ms;

static void conn_close(struct conn *c)
{
	uloop_remove_fd(&loop, &c->s.fd);
	uloop_timeout_cancel(&c->idle);
	ustream_free(&c->s.stream);
	close(c->s.fd.fd);
	free(c);
}

/* Every complete request gets its answer; the answers of one call go out in one write. */
static void conn_read(struct ustream *s, int bytes)
{
	struct conn *c = container_of(s, struct conn, s.stream);
	char out[4096];
	char *data;
	int len;
	(void)bytes;

	c->last_request = utick_now();
	while (!c->closing && (data = ustream_get_read_buf(s, &len)) != NULL) {
		int answered;
		bool bad;
		const int taken = http_answer(data, len, out, sizeof(out), &answered, &c->closing, &bad);
		if (answered)
			ustream_write(s, out, answered, false);
		ustream_consume(s, taken);
		c->closing |= bad;
		if (!taken)
			break; /* a request not complete yet waits for the rest */
	}
}

static void conn_fd_cb(struct uloop_fd *fd, unsigned int events)
{
	struct conn *c = container_of(fd, struct conn, s.fd);
	struct ustream *s = &c->s.stream;

	c->stream_cb(fd, events); /* reads, on_read, flushes */
	if (s->write_error || fd->error || ((s->eof || c->closing) && s->write_bufs.data_len == 0))
		conn_close(c);
	else if (uloop_add_ustream(&loop, s, false) < 0)
		conn_close(c);
}

static void conn_idle(struct uloop_timeout *t)
{
	struct conn *c = container_of(t, struct conn, idle);
	const int64_t left_ms = idle_ms + (c->last_request - utick_now()) / 1000;

	if (left_ms > 0) {
		uloop_timeout_set(t, (int)left_ms);
		uloop_add_timeout(&loop, t);
		return;
	}
	conn_close(c);
}

static void listener_cb(struct uloop_fd *fd, unsigned int events)
{
	struct conn *c;
	const int cfd = accept4(fd->fd, NULL, NULL, SOCK_CLOEXEC);
	(void)events;

	if (cfd < 0)
		return;
	c = calloc(1, sizeof(*c));
	if (!c) {
		close(cfd);
		return;
	}
	http_nodelay(cfd);
	c->s.stream.on_read = conn_read;
	c->s.stream.write_bufs.buf_size = 4096; /* an answer, or a batch of them, in one buffer */
	ustream_fd_init(&c->s, cfd);
	c->stream_cb = c->s.fd.cb;
	c->s.fd.cb = conn_fd_cb;
	c->idle.cb = conn_idle;
	c->last_request = utick_now();
	uloop_timeout_set(&c->idle, idle_ms);
	uloop_add_timeout(&loop, &c->idle);
	if (uloop_add_ustream(&loop, &c->s.stream, false) < 0)
		conn_close(c);
}

int main(int argc, char **argv)
{
	const struct http_options o = http_parse(argc, argv);

	idle_ms = o.idle_ms;
	if (uloop_init(&loop) < 0)
		return 1;
	listener.fd = http_listen(&o);
	listener.cb = listener_cb;
	uloop_add_fd(&loop, &listener, ULOOP_FD_READ);
	uloop_run(&loop);
	return 0;
}

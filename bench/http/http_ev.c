/* SPDX-License-Identifier: ISC */
/* The HTTP benchmark's server on libev, as its users write one: libev has no buffers, so each
 * connection reads into a buffer of its own and answers with write(); what the socket does not
 * take waits in a second buffer for an ev_io write watcher. The idle time-out is an ev_timer
 * re-armed per request with ev_timer_again. */
#include <errno.h>
#include <stddef.h>
#include <stdlib.h>

#include <ev.h>

#include "http.h"

#define container_of(ptr, type, member) ((type *)((char *)(ptr)-offsetof(type, member)))

struct conn {
	ev_io io;
	ev_timer idle;
	int fd;
	int in_len, out_len, out_pos;
	bool closing;
	char in[HTTP_MAX_REQUEST];
	char *out; /* answers waiting for room in the socket; null while none wait */
};

static struct ev_loop *loop;
static double idle_s;

static void conn_close(struct conn *c)
{
	ev_io_stop(loop, &c->io);
	ev_timer_stop(loop, &c->idle);
	close(c->fd);
	free(c->out);
	free(c);
}

/* Writes what waits; false when the connection failed. */
static bool conn_flush(struct conn *c)
{
	while (c->out_pos < c->out_len) {
		const ssize_t n = write(c->fd, c->out + c->out_pos, (size_t)(c->out_len - c->out_pos));
		if (n < 0)
			return errno == EAGAIN || errno == EINTR;
		c->out_pos += (int)n;
	}
	free(c->out);
	c->out = NULL;
	c->out_len = c->out_pos = 0;
	return true;
}

/* Sends answers, or puts them behind those already waiting. */
static bool conn_send(struct conn *c, const char *data, int len)
{
	if (!c->out) {
		const ssize_t n = write(c->fd, data, (size_t)len);
		if (n == len)
			return true;
		if (n < 0 && errno != EAGAIN && errno != EINTR)
			return false;
		if (n > 0) {
			data += n;
			len -= (int)n;
		}
	}
	char *grown = realloc(c->out, (size_t)(c->out_len + len));
	if (!grown)
		return false;
	memcpy(grown + c->out_len, data, (size_t)len);
	c->out = grown;
	c->out_len += len;
	return true;
}

static void conn_cb(struct ev_loop *l, ev_io *w, int revents)
{
	struct conn *c = container_of(w, struct conn, io);
	bool ok = true, eof = false;

	if (revents & EV_WRITE)
		ok = conn_flush(c);
	if (ok && (revents & EV_READ) && !c->closing) {
		const ssize_t n = read(c->fd, c->in + c->in_len, sizeof(c->in) - (size_t)c->in_len);
		if (n > 0) {
			char out[4096];
			int answered, taken;
			bool bad;
			c->in_len += (int)n;
			ev_timer_again(l, &c->idle);
			while ((taken = http_answer(c->in, c->in_len, out, sizeof(out), &answered,
			                            &c->closing, &bad)) > 0) {
				ok = conn_send(c, out, answered);
				memmove(c->in, c->in + taken, (size_t)(c->in_len - taken));
				c->in_len -= taken;
				if (!ok || c->closing)
					break;
			}
			c->closing |= bad;
		} else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
			eof = true;
		}
	}
	if (!ok || ((eof || c->closing) && !c->out)) {
		conn_close(c);
		return;
	}
	/* Watch for room while answers wait; stop reading once the client asked to close. */
	const int want = (c->closing || eof ? 0 : EV_READ) | (c->out ? EV_WRITE : 0);
	if (want != (c->io.events & (EV_READ | EV_WRITE))) {
		ev_io_stop(l, &c->io);
		ev_io_set(&c->io, c->fd, want);
		ev_io_start(l, &c->io);
	}
}

static void idle_cb(struct ev_loop *l, ev_timer *t, int revents)
{
	(void)l;
	(void)revents;
	conn_close(container_of(t, struct conn, idle));
}

static void accept_cb(struct ev_loop *l, ev_io *w, int revents)
{
	const int fd = accept4(w->fd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
	struct conn *c;
	(void)revents;

	if (fd < 0)
		return;
	c = calloc(1, sizeof(*c));
	if (!c) {
		close(fd);
		return;
	}
	http_nodelay(fd);
	c->fd = fd;
	ev_io_init(&c->io, conn_cb, fd, EV_READ);
	ev_io_start(l, &c->io);
	ev_timer_init(&c->idle, idle_cb, 0, idle_s);
	ev_timer_again(l, &c->idle);
}

int main(int argc, char **argv)
{
	const struct http_options o = http_parse(argc, argv);
	ev_io listener;

	idle_s = o.idle_ms / 1000.0;
	loop = ev_default_loop(EVBACKEND_EPOLL);
	ev_io_init(&listener, accept_cb, http_listen(&o), EV_READ);
	ev_io_start(loop, &listener);
	ev_run(loop, 0);
	return 0;
}

/* SPDX-License-Identifier: ISC */
/* The HTTP benchmark's server on libuv, as its users write one: a uv_tcp_t per connection reading
 * into a buffer of its own, the answers of one read callback tried at once with uv_try_write and
 * what the socket does not take handed to uv_write in a copy, and the idle time-out a uv_timer_t
 * re-armed per request with uv_timer_again. */
#include <stdlib.h>

#include <uv.h>

#include "http.h"

/* A connection here lives as long as its two libuv handles, and both point back to it through
   their data field. Accepting starts the timer and the reads; each read appends to the
   connection's buffer, and every complete request in it is answered and shifted out. Answers that
   cannot go out at once become counted write requests, and the last one to finish closes a
   connection marked as closing. Every way out leads through conn_close, and the memory goes only
   after both handles have closed. */
struct conn {
	uv_tcp_t tcp;
	uv_timer_t idle;
	int in_len;
	int pending_writes;
	bool closing;
	char in[HTTP_MAX_REQUEST];
};

struct write_req {
	uv_write_t req;
	struct conn *c;
	char data[];
};

static uv_loop_t *loop;
static uint64_t idle_ms;

/* Runs twice per connection: the TCP handle's close starts the timer's close, and the timer's then
   frees the struct that holds both. */
static void conn_freed(uv_handle_t *h)
{
	struct conn *c = h->data;
	if (h == (uv_handle_t *)&c->tcp)
		uv_close((uv_handle_t *)&c->idle, conn_freed);
	else
		free(c);
}

/* May be called repeatedly, as from conn_send and then read_cb; libuv does not allow uv_close
   twice on one handle. */
static void conn_close(struct conn *c)
{
	if (!uv_is_closing((uv_handle_t *)&c->tcp))
		uv_close((uv_handle_t *)&c->tcp, conn_freed);
}

static void written(uv_write_t *req, int status)
{
	struct write_req *w = (struct write_req *)req;
	struct conn *c = w->c;
	free(w);
	if (--c->pending_writes == 0 && (c->closing || status < 0))
		conn_close(c);
}

static void conn_send(struct conn *c, const char *data, int len)
{
	/* Trying the socket while earlier writes are queued would put this answer ahead of them. */
	if (!c->pending_writes) {
		const uv_buf_t buf = uv_buf_init((char *)data, (unsigned)len);
		const int n = uv_try_write((uv_stream_t *)&c->tcp, &buf, 1);
		if (n == len)
			return;
		if (n > 0) {
			data += n;
			len -= n;
		} else if (n != UV_EAGAIN) {
			conn_close(c);
			return;
		}
	}
	/* The caller's buffer is on its stack, so the rest is copied: with 100 of 300 bytes taken, 200
	   are queued. */
	struct write_req *w = malloc(sizeof(*w) + (size_t)len);
	if (!w) {
		conn_close(c);
		return;
	}
	memcpy(w->data, data, (size_t)len);
	w->c = c;
	const uv_buf_t buf = uv_buf_init(w->data, (unsigned)len);
	c->pending_writes++;
	uv_write(&w->req, (uv_stream_t *)&c->tcp, &buf, 1, written);
}

static void alloc_cb(uv_handle_t *h, size_t suggested, uv_buf_t *buf)
{
	struct conn *c = h->data;
	(void)suggested;
	*buf = uv_buf_init(c->in + c->in_len, (unsigned)(sizeof(c->in) - (size_t)c->in_len));
}

static void read_cb(uv_stream_t *s, ssize_t n, const uv_buf_t *buf)
{
	struct conn *c = s->data;
	char out[4096];
	int answered, taken;
	bool bad = false;
	(void)buf;

	if (n < 0) {
		conn_close(c);
		return;
	}
	c->in_len += (int)n;
	uv_timer_again(&c->idle);
	while (!c->closing && !uv_is_closing((uv_handle_t *)&c->tcp) &&
	       (taken = http_answer(c->in, c->in_len, out, sizeof(out), &answered, &c->closing, &bad)) > 0) {
		conn_send(c, out, answered);
		memmove(c->in, c->in + taken, (size_t)(c->in_len - taken));
		c->in_len -= taken;
	}
	if (bad || (c->closing && !c->pending_writes))
		conn_close(c);
	else if (c->closing)
		uv_read_stop(s);
}

static void idle_cb(uv_timer_t *t)
{
	conn_close(t->data);
}

static void accept_cb(uv_stream_t *server, int status)
{
	struct conn *c;

	if (status < 0 || !(c = calloc(1, sizeof(*c))))
		return;
	uv_tcp_init(loop, &c->tcp);
	c->tcp.data = c;
	/* Set up before uv_accept, since conn_close closes the timer too when accepting fails. */
	uv_timer_init(loop, &c->idle);
	c->idle.data = c;
	if (uv_accept(server, (uv_stream_t *)&c->tcp) < 0) {
		conn_close(c);
		return;
	}
	uv_tcp_nodelay(&c->tcp, 1);
	/* The repeat value is what uv_timer_again re-arms with. */
	uv_timer_start(&c->idle, idle_cb, idle_ms, idle_ms);
	uv_read_start((uv_stream_t *)&c->tcp, alloc_cb, read_cb);
}

int main(int argc, char **argv)
{
	const struct http_options o = http_parse(argc, argv);
	uv_tcp_t listener;

	idle_ms = (uint64_t)o.idle_ms;
	loop = uv_default_loop();
	uv_tcp_init(loop, &listener);
	if (uv_tcp_open(&listener, http_listen(&o)) < 0 ||
	    uv_listen((uv_stream_t *)&listener, 4096, accept_cb) < 0)
		return 1;
	uv_run(loop, UV_RUN_DEFAULT);
	return 0;
}

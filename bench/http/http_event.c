/* SPDX-License-Identifier: ISC */
/* The HTTP benchmark's server on libevent, as its users write one: a bufferevent per connection,
 * requests taken from its input buffer and the answers of one read callback added to its output
 * buffer, and the idle time-out as the bufferevent's read time-out, which every read re-arms. */
#include <stdlib.h>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>

#include "http.h"

struct conn {
	struct bufferevent *bev;
	bool closing;
};

static struct event_base *base;
static struct timeval idle;

static void conn_close(struct conn *c)
{
	bufferevent_free(c->bev); /* closes the socket */
	free(c);
}

static void read_cb(struct bufferevent *bev, void *arg)
{
	struct conn *c = arg;
	struct evbuffer *in = bufferevent_get_input(bev);
	char out[4096];

	while (!c->closing) {
		const size_t held = evbuffer_get_length(in);
		const int len = held > HTTP_MAX_REQUEST ? HTTP_MAX_REQUEST : (int)held;
		const char *data = (const char *)evbuffer_pullup(in, len);
		int answered, taken;
		bool bad;

		if (!data)
			break;
		taken = http_answer(data, len, out, sizeof(out), &answered, &c->closing, &bad);
		if (answered)
			bufferevent_write(bev, out, (size_t)answered);
		evbuffer_drain(in, (size_t)taken);
		c->closing |= bad;
		if (!taken)
			break;
	}
	if (c->closing) {
		bufferevent_disable(bev, EV_READ);
		if (evbuffer_get_length(bufferevent_get_output(bev)) == 0)
			conn_close(c);
	}
}

static void write_cb(struct bufferevent *bev, void *arg)
{
	struct conn *c = arg;
	(void)bev;
	if (c->closing)
		conn_close(c);
}

/* End of input, an error, or the idle time-out. */
static void event_cb(struct bufferevent *bev, short what, void *arg)
{
	(void)bev;
	(void)what;
	conn_close(arg);
}

static void accept_cb(evutil_socket_t lfd, short what, void *arg)
{
	const int fd = accept4(lfd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
	struct conn *c;
	(void)what;
	(void)arg;

	if (fd < 0)
		return;
	c = calloc(1, sizeof(*c));
	if (!c) {
		close(fd);
		return;
	}
	http_nodelay(fd);
	c->bev = bufferevent_socket_new(base, fd, BEV_OPT_CLOSE_ON_FREE);
	bufferevent_setcb(c->bev, read_cb, write_cb, event_cb, c);
	bufferevent_set_timeouts(c->bev, &idle, NULL);
	bufferevent_enable(c->bev, EV_READ | EV_WRITE);
}

int main(int argc, char **argv)
{
	const struct http_options o = http_parse(argc, argv);
	struct event *listener;

	idle.tv_sec = o.idle_ms / 1000;
	idle.tv_usec = (o.idle_ms % 1000) * 1000;
	base = event_base_new();
	listener = event_new(base, http_listen(&o), EV_READ | EV_PERSIST, accept_cb, NULL);
	event_add(listener, NULL);
	event_base_dispatch(base);
	return 0;
}

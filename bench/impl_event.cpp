// libevent: persistent read events and one-shot timer events on an event base, and buffer events
// (bufferevents) on both ends of the stream workload.
#include <stdlib.h>
#include <string.h>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/event_struct.h>

#include "harness.h"

namespace bench
{
namespace
{

// ---- active clients ----

struct Active {
	event_base *base;
	ActiveState *st;
	event *ev;
};

Active *active_ctx;

void active_cb(evutil_socket_t, short, void *arg)
{
	const int idx = int(reinterpret_cast<intptr_t>(arg));
	if (active_on_readable(*active_ctx->st, idx))
		event_base_loopbreak(active_ctx->base);
}

void *active_setup(ActiveState &st)
{
	auto *c = static_cast<Active *>(calloc(1, sizeof(Active)));
	c->st = &st;
	c->ev = static_cast<event *>(calloc(size_t(st.pairs), sizeof(event)));
	c->base = event_base_new();
	for (int i = 0; i < st.pairs; i++) {
		event_assign(&c->ev[i], c->base, st.fds[2 * i], EV_READ | EV_PERSIST, active_cb,
		             reinterpret_cast<void *>(intptr_t(i)));
		event_add(&c->ev[i], nullptr);
	}
	return c;
}

void active_run(void *ctx)
{
	active_ctx = static_cast<Active *>(ctx);
	event_base_loop(active_ctx->base, 0);
}

void active_teardown(void *ctx)
{
	auto *c = static_cast<Active *>(ctx);
	for (int i = 0; i < c->st->pairs; i++)
		event_del(&c->ev[i]);
	event_base_free(c->base);
	free(c->ev);
	free(c);
}

// ---- timers ----

struct Timers {
	event_base *base;
	TimerState *st;
	event *ev;
};

Timers *timers_ctx;

timeval ms_to_tv(int ms)
{
	return timeval{ms / 1000, (ms % 1000) * 1000};
}

void timer_cb(evutil_socket_t, short, void *arg)
{
	TimerState &st = *timers_ctx->st;
	event *ev = static_cast<event *>(arg);
	if (timer_on_fire(st)) {
		const timeval tv = ms_to_tv(timer_next_ms(st));
		evtimer_add(ev, &tv);
	} else if (st.live == 0) {
		event_base_loopbreak(timers_ctx->base);
	}
}

void *timers_setup(TimerState &st)
{
	auto *c = static_cast<Timers *>(calloc(1, sizeof(Timers)));
	c->st = &st;
	c->ev = static_cast<event *>(calloc(size_t(st.count), sizeof(event)));
	c->base = event_base_new();
	for (int i = 0; i < st.count; i++) {
		evtimer_assign(&c->ev[i], c->base, timer_cb, &c->ev[i]);
		const timeval tv = ms_to_tv(timer_initial_ms(st, i));
		evtimer_add(&c->ev[i], &tv);
	}
	return c;
}

void timers_run(void *ctx)
{
	timers_ctx = static_cast<Timers *>(ctx);
	event_base_loop(timers_ctx->base, 0);
}

void timers_teardown(void *ctx)
{
	auto *c = static_cast<Timers *>(ctx);
	for (int i = 0; i < c->st->count; i++)
		event_del(&c->ev[i]);
	event_base_free(c->base);
	free(c->ev);
	free(c);
}

// ---- streams ----

struct Streams {
	event_base *base;
	bufferevent *client, *server;
	StreamState *st;
};

Streams *streams_ctx;

void client_send(bufferevent *bev)
{
	StreamState &st = *streams_ctx->st;
	if (st.sent < st.message && evbuffer_get_length(bufferevent_get_output(bev)) == 0) {
		const int piece = stream_next_piece(st);
		bufferevent_write(bev, st.payload + st.sent, size_t(piece));
		st.sent += piece;
	}
}

void client_read_cb(bufferevent *bev, void *)
{
	StreamState &st = *streams_ctx->st;
	evbuffer *in = bufferevent_get_input(bev);
	const size_t got = evbuffer_get_length(in);
	evbuffer_drain(in, got);
	if (stream_on_echo(st, long(got)))
		client_send(bev);
	if (st.done)
		event_base_loopbreak(streams_ctx->base);
}

// Called when the output buffer has drained (low watermark 0).
void client_write_cb(bufferevent *bev, void *)
{
	client_send(bev);
}

void server_read_cb(bufferevent *bev, void *)
{
	bufferevent_write_buffer(bev, bufferevent_get_input(bev));
	if (evbuffer_get_length(bufferevent_get_output(bev)) >= size_t(stream_high_water))
		bufferevent_disable(bev, EV_READ);
}

void server_write_cb(bufferevent *bev, void *)
{
	if (!(bufferevent_get_enabled(bev) & EV_READ))
		bufferevent_enable(bev, EV_READ);
}

void *streams_setup(StreamState &st)
{
	auto *c = static_cast<Streams *>(calloc(1, sizeof(Streams)));
	c->st = &st;
	c->base = event_base_new();
	c->client = bufferevent_socket_new(c->base, st.client_fd, 0);
	c->server = bufferevent_socket_new(c->base, st.server_fd, 0);
	bufferevent_setcb(c->client, client_read_cb, client_write_cb, nullptr, c);
	bufferevent_setcb(c->server, server_read_cb, server_write_cb, nullptr, c);
	bufferevent_enable(c->client, EV_READ | EV_WRITE);
	bufferevent_enable(c->server, EV_READ | EV_WRITE);
	return c;
}

void streams_run(void *ctx)
{
	streams_ctx = static_cast<Streams *>(ctx);
	client_send(streams_ctx->client);
	event_base_loop(streams_ctx->base, 0);
}

void streams_teardown(void *ctx)
{
	auto *c = static_cast<Streams *>(ctx);
	bufferevent_free(c->client);
	bufferevent_free(c->server);
	event_base_free(c->base);
	free(c);
}

// ---- footprint ----

struct Idle {
	event_base *base;
	event *io;
	event *t;
	int n;
};

void idle_cb(evutil_socket_t, short, void *) {}

void *idle_setup(const int *fds, int n)
{
	auto *c = static_cast<Idle *>(calloc(1, sizeof(Idle)));
	c->n = n;
	c->io = static_cast<event *>(calloc(size_t(n), sizeof(event)));
	c->t = static_cast<event *>(calloc(size_t(n), sizeof(event)));
	c->base = event_base_new();
	for (int i = 0; i < n; i++) {
		event_assign(&c->io[i], c->base, fds[i], EV_READ | EV_PERSIST, idle_cb, nullptr);
		event_add(&c->io[i], nullptr);
		evtimer_assign(&c->t[i], c->base, idle_cb, nullptr);
		const timeval tv = ms_to_tv(60000 + i);
		evtimer_add(&c->t[i], &tv);
	}
	event_base_loop(c->base, EVLOOP_NONBLOCK | EVLOOP_ONCE);
	return c;
}

void idle_teardown(void *ctx)
{
	auto *c = static_cast<Idle *>(ctx);
	for (int i = 0; i < c->n; i++) {
		event_del(&c->io[i]);
		event_del(&c->t[i]);
	}
	event_base_free(c->base);
	free(c->io);
	free(c->t);
	free(c);
}

} // namespace

const Impl impl_event = {
    "libevent", active_setup,    active_run,      active_teardown, timers_setup,
    timers_run, timers_teardown, streams_setup,   streams_run,     streams_teardown,
    idle_setup, idle_teardown,   "libevent_core", sizeof(event),   sizeof(event),
};

} // namespace bench

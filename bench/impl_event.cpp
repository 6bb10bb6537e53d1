// SPDX-License-Identifier: ISC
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

// Set by active_run before the loop starts. A libevent callback is not given the base, so
// active_cb takes both the state and the base to break from here.
Active *active_ctx;

void active_cb(evutil_socket_t, short, void *arg)
{
	// The pair's index itself travels in the pointer argument, so no record per pair is needed
	// beside the event. active_setup makes the matching conversion through intptr_t.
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
		// EV_PERSIST keeps the event pending after its callback; without it each descriptor would
		// be reported only once. As in the libev version, pair i reads from st.fds[2 * i].
		event_assign(&c->ev[i], c->base, st.fds[2 * i], EV_READ | EV_PERSIST, active_cb,
		             reinterpret_cast<void *>(intptr_t(i)));
		// A null time-out means the event waits for input without a limit.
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
	// Events are removed while their base still exists, and the array that holds them is freed
	// last.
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

// Splits milliseconds into seconds and microseconds: 1500 becomes {1, 500000}. The microsecond
// part stays below a million for any ms that is not negative.
timeval ms_to_tv(int ms)
{
	return timeval{ms / 1000, (ms % 1000) * 1000};
}

// A timer event without EV_PERSIST is no longer pending when its callback runs, so it has to be
// added again for each further firing. When it is not to go on, the loop is left only if no timer
// is live.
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
		// Each event is its own callback argument, which is how timer_cb knows which one to add
		// again.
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

// ---- daemon ----

// Every connection has the same time-out: libevent keeps such timers in a queue of their own
// ("common time-outs"), where re-adding one appends it.
const timeval *common_idle(event_base *base)
{
	const timeval tv = ms_to_tv(daemon_idle_ms);
	// The result is a specially marked timeval, not a plain duration. It has to be handed to
	// evtimer_add as it is, and only for events on this same base.
	return event_base_init_common_timeout(base, &tv);
}

struct Conn {
	event io;
	// Both events carry the Conn as their argument, so unlike the libev version nothing depends on
	// the order of the members.
	event idle;
	int idx;
	int64_t last_seen_ms; // IdleMode::last_seen: the loop's cached time of the last message
};

struct Daemon {
	event_base *base;
	// Belongs to the base and is valid only as long as the base is; it is not freed separately.
	const timeval *idle_tv;
	DaemonState *st;
	Conn *c;
};

Daemon *daemon_ctx;

// Inside a callback this is the time the loop has cached, so it costs no clock call per message;
// outside one, as in daemon_setup, libevent reads the clock. Seconds are widened before the
// multiplication: {3, 250000} gives 3250.
int64_t cached_ms(event_base *base)
{
	timeval tv;
	event_base_gettimeofday_cached(base, &tv);
	return int64_t(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

void idle_timeout_cb(evutil_socket_t, short, void *arg)
{
	Conn *c = static_cast<Conn *>(arg);
	DaemonState &st = *daemon_ctx->st;
	if (st.mode == IdleMode::last_seen) {
		const int64_t left = idle_left_ms(c->last_seen_ms, cached_ms(daemon_ctx->base));
		if (left > 0) {
			// The rest of a time-out differs from connection to connection, so it goes in as an
			// ordinary timeval and not through the common queue: 400 ms left gives {0, 400000}.
			const timeval tv = ms_to_tv(int(left));
			evtimer_add(&c->idle, &tv);
			return;
		}
	}
	st.expired++;
}

void conn_cb(evutil_socket_t, short, void *arg)
{
	Conn *c = static_cast<Conn *>(arg);
	DaemonState &st = *daemon_ctx->st;
	// Adding an event that is already pending replaces its time-out, so no event_del is needed
	// first.
	if (st.mode == IdleMode::rearm)
		evtimer_add(&c->idle, daemon_ctx->idle_tv);
	else if (st.mode == IdleMode::last_seen)
		c->last_seen_ms = cached_ms(daemon_ctx->base);
	if (daemon_on_readable(st, c->idx))
		event_base_loopbreak(daemon_ctx->base);
}

void *daemon_setup(DaemonState &st)
{
	auto *d = static_cast<Daemon *>(calloc(1, sizeof(Daemon)));
	d->st = &st;
	d->c = static_cast<Conn *>(calloc(size_t(st.conns), sizeof(Conn)));
	daemon_ctx = d;
	d->base = event_base_new();
	d->idle_tv = common_idle(d->base);
	for (int i = 0; i < st.conns; i++) {
		Conn *c = &d->c[i];
		c->idx = i;
		// Counts the quiet time from setup. The zero left by calloc would make a connection
		// without messages look idle since the epoch.
		c->last_seen_ms = cached_ms(d->base);
		event_assign(&c->io, d->base, st.fds[i], EV_READ | EV_PERSIST, conn_cb, c);
		event_add(&c->io, nullptr);
		evtimer_assign(&c->idle, d->base, idle_timeout_cb, c);
		evtimer_add(&c->idle, d->idle_tv);
	}
	return d;
}

void daemon_run(void *ctx)
{
	daemon_ctx = static_cast<Daemon *>(ctx);
	event_base_loop(daemon_ctx->base, 0);
}

void daemon_teardown(void *ctx)
{
	auto *d = static_cast<Daemon *>(ctx);
	for (int i = 0; i < d->st->conns; i++) {
		event_del(&d->c[i].io);
		event_del(&d->c[i].idle);
	}
	event_base_free(d->base);
	free(d->c);
	free(d);
}

// ---- tight re-arm ----

struct Rearm {
	event_base *base;
	const timeval *idle_tv;
	RearmState *st;
	event *t;
	// Allocated by evtimer_new, so it is released with event_free, while the events in t lie in
	// one calloc block.
	event *driver;
};

Rearm *rearm_ctx;

void rearm_idle_cb(evutil_socket_t, short, void *) {}

// Re-adds the pending timers in turn within a single callback, wrapping the index at count, and
// writes done once at the end rather than per step.
void rearm_driver_cb(evutil_socket_t, short, void *)
{
	Rearm *r = rearm_ctx;
	const int count = r->st->count;
	int i = 0;
	for (long k = 0; k < r->st->rearms; k++) {
		evtimer_add(&r->t[i], r->idle_tv);
		if (++i == count)
			i = 0;
	}
	r->st->done = r->st->rearms;
	event_base_loopbreak(r->base);
}

void *rearm_setup(RearmState &st)
{
	auto *r = static_cast<Rearm *>(calloc(1, sizeof(Rearm)));
	r->st = &st;
	r->t = static_cast<event *>(calloc(size_t(st.count), sizeof(event)));
	r->base = event_base_new();
	r->idle_tv = common_idle(r->base);
	for (int i = 0; i < st.count; i++) {
		evtimer_assign(&r->t[i], r->base, rearm_idle_cb, nullptr);
		evtimer_add(&r->t[i], r->idle_tv);
	}
	r->driver = evtimer_new(r->base, rearm_driver_cb, nullptr);
	return r;
}

void rearm_run(void *ctx)
{
	rearm_ctx = static_cast<Rearm *>(ctx);
	const timeval zero{0, 0};
	// A zero time-out makes the driver due at once, so the whole workload runs in the loop's first
	// pass.
	evtimer_add(rearm_ctx->driver, &zero);
	event_base_loop(rearm_ctx->base, 0);
}

void rearm_teardown(void *ctx)
{
	auto *r = static_cast<Rearm *>(ctx);
	for (int i = 0; i < r->st->count; i++)
		event_del(&r->t[i]);
	// event_free also removes the event from its base, so it has to come before event_base_free.
	event_free(r->driver);
	event_base_free(r->base);
	free(r->t);
	free(r);
}

// ---- streams ----

struct Streams {
	event_base *base;
	bufferevent *client, *server;
	StreamState *st;
};

Streams *streams_ctx;

// Queues one piece, and only when the output buffer is empty, so at most one piece waits at a
// time. sent counts bytes queued, not bytes that reached the socket: at 4096 with a piece of 1024,
// the write starts at payload + 4096 and sent becomes 5120.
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
	// The length is taken before draining, because the drain leaves nothing to count. The echoed
	// bytes are discarded without being compared.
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
	// Moves the whole input buffer to the output, which leaves the input empty.
	bufferevent_write_buffer(bev, bufferevent_get_input(bev));
	// Back-pressure: with stream_high_water bytes or more waiting to go out, the server stops
	// reading until server_write_cb turns it on again.
	if (evbuffer_get_length(bufferevent_get_output(bev)) >= size_t(stream_high_water))
		bufferevent_disable(bev, EV_READ);
}

// Runs once the output has drained, which is the only place where reading resumes after
// server_read_cb disabled it.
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
	// With no options set, bufferevent_free leaves the descriptor open, so streams_teardown does
	// not close either end.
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
	// The server only answers, so the client has to queue the first piece before the loop runs.
	// client_send reads streams_ctx, which must be set by then.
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
		// One millisecond apart from a minute on: timer 1500 gets {61, 500000}.
		const timeval tv = ms_to_tv(60000 + i);
		evtimer_add(&c->t[i], &tv);
	}
	// One pass that does not wait, so setup returns with the loop having run once over all its
	// events.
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

// Descriptors and timers are both plain events in libevent, hence the same size for the two
// records.
const Impl impl_event = {
    .name = "libevent",
    .active_setup = active_setup,
    .active_run = active_run,
    .active_teardown = active_teardown,
    .timers_setup = timers_setup,
    .timers_run = timers_run,
    .timers_teardown = timers_teardown,
    .streams_setup = streams_setup,
    .streams_run = streams_run,
    .streams_teardown = streams_teardown,
    .idle_setup = idle_setup,
    .idle_teardown = idle_teardown,
    .library_file = "libevent_core",
    .fd_record = sizeof(event),
    .timer_record = sizeof(event),
    .daemon_setup = daemon_setup,
    .daemon_run = daemon_run,
    .daemon_teardown = daemon_teardown,
    .rearm_setup = rearm_setup,
    .rearm_run = rearm_run,
    .rearm_teardown = rearm_teardown,
};

} // namespace bench

// SPDX-License-Identifier: ISC
// libev: ev_io watchers and one-shot ev_timer watchers on an epoll loop. libev has no buffered
// streams, so it takes no part in the stream workload.
#include <stddef.h>
#include <stdlib.h>

#include <ev.h>

#include "harness.h"

namespace bench
{
namespace
{

// ---- active clients ----

struct Watch {
	// io has to stay the first member: active_cb gets only the ev_io pointer and casts it back to
	// Watch to read idx.
	ev_io io;
	int idx;
};

struct Active {
	struct ev_loop *loop;
	ActiveState *st;
	Watch *w;
};

// Context of the run in progress. active_run sets it before entering the loop, and active_cb reads
// it because libev passes only the loop and the watcher.
Active *active_ctx;

void active_cb(struct ev_loop *loop, ev_io *io, int)
{
	const Watch *w = reinterpret_cast<Watch *>(io);
	if (active_on_readable(*active_ctx->st, w->idx))
		ev_break(loop, EVBREAK_ALL);
}

void *active_setup(ActiveState &st)
{
	auto *c = static_cast<Active *>(calloc(1, sizeof(Active)));
	c->st = &st;
	// libev keeps pointers to the watchers it is given, so this array must not move or be freed
	// while any of them is active.
	c->w = static_cast<Watch *>(calloc(size_t(st.pairs), sizeof(Watch)));
	c->loop = ev_loop_new(EVBACKEND_EPOLL);
	for (int i = 0; i < st.pairs; i++) {
		c->w[i].idx = i;
		// Descriptors come two to a pair and only the even entry is watched: pair 3 watches
		// st.fds[6].
		ev_io_init(&c->w[i].io, active_cb, st.fds[2 * i], EV_READ);
		ev_io_start(c->loop, &c->w[i].io);
	}
	// libev hands new watchers to epoll at the start of its next iteration: do that here, before
	// the measured part starts (nothing is readable yet).
	ev_run(c->loop, EVRUN_NOWAIT);
	return c;
}

void active_run(void *ctx)
{
	active_ctx = static_cast<Active *>(ctx);
	ev_run(active_ctx->loop, 0);
}

void active_teardown(void *ctx)
{
	auto *c = static_cast<Active *>(ctx);
	// Stopping a watcher needs a live loop, so the order is watchers, loop, then the memory that
	// holds them.
	for (int i = 0; i < c->st->pairs; i++)
		ev_io_stop(c->loop, &c->w[i].io);
	ev_loop_destroy(c->loop);
	free(c->w);
	free(c);
}

// ---- timers ----

struct Timers {
	struct ev_loop *loop;
	TimerState *st;
	ev_timer *t;
};

Timers *timers_ctx;

// The timers have a repeat of 0, so libev has already deactivated t when this runs. That is what
// allows ev_timer_set, which must not be called on an active watcher.
void timer_cb(struct ev_loop *loop, ev_timer *t, int)
{
	TimerState &st = *timers_ctx->st;
	if (timer_on_fire(st)) {
		// libev counts in seconds as floating point: 250 ms becomes 0.25. Dividing by 1000 as an
		// integer would turn every delay below a second into 0.
		ev_timer_set(t, timer_next_ms(st) / 1000.0, 0.0);
		ev_timer_start(loop, t);
	} else if (st.live == 0) {
		// Reached when this timer is not to be started again; the loop ends once st.live is down
		// to zero as well.
		ev_break(loop, EVBREAK_ALL);
	}
}

void *timers_setup(TimerState &st)
{
	auto *c = static_cast<Timers *>(calloc(1, sizeof(Timers)));
	c->st = &st;
	c->t = static_cast<ev_timer *>(calloc(size_t(st.count), sizeof(ev_timer)));
	c->loop = ev_loop_new(EVBACKEND_EPOLL);
	for (int i = 0; i < st.count; i++) {
		ev_timer_init(&c->t[i], timer_cb, timer_initial_ms(st, i) / 1000.0, 0.0);
		ev_timer_start(c->loop, &c->t[i]);
	}
	return c;
}

void timers_run(void *ctx)
{
	timers_ctx = static_cast<Timers *>(ctx);
	ev_run(timers_ctx->loop, 0);
}

void timers_teardown(void *ctx)
{
	auto *c = static_cast<Timers *>(ctx);
	for (int i = 0; i < c->st->count; i++)
		ev_timer_stop(c->loop, &c->t[i]);
	ev_loop_destroy(c->loop);
	free(c->t);
	free(c);
}

// ---- daemon ----

constexpr ev_tstamp idle_s = daemon_idle_ms / 1000.0;

struct Conn {
	ev_io io; // first: the callback's watcher is the connection
	// Not the first member, so idle_timeout_cb gets back to the connection by subtracting this
	// member's offset.
	ev_timer idle;
	int idx;
	ev_tstamp last_seen; // IdleMode::last_seen: loop time of the last message
};

struct Daemon {
	struct ev_loop *loop;
	DaemonState *st;
	Conn *c;
};

// Set in daemon_setup as well as in daemon_run, because setup already makes one pass of the loop
// and the callbacks read it.
Daemon *daemon_ctx;

// Seconds to whole milliseconds, dropping the fraction: 12.3456 becomes 12345.
int64_t ms_of(ev_tstamp t)
{
	return int64_t(t * 1000.0);
}

// In last_seen mode messages do not touch the timer, so an expiry only means that it is time to
// look. With 400 ms left the timer is started again for 0.4 s; with nothing left the connection
// counts as expired. Its descriptor stays watched either way.
void idle_timeout_cb(struct ev_loop *loop, ev_timer *t, int)
{
	Conn *c = reinterpret_cast<Conn *>(reinterpret_cast<char *>(t) - offsetof(Conn, idle));
	DaemonState &st = *daemon_ctx->st;
	if (st.mode == IdleMode::last_seen) {
		const int64_t left = idle_left_ms(ms_of(c->last_seen), ms_of(ev_now(loop)));
		if (left > 0) {
			ev_timer_set(t, double(left) / 1000.0, 0.0);
			ev_timer_start(loop, t);
			return;
		}
	}
	st.expired++;
}

// Re-arming is ev_timer_again on a timer whose repeat is the time-out.
void conn_cb(struct ev_loop *loop, ev_io *io, int)
{
	Conn *c = reinterpret_cast<Conn *>(io);
	DaemonState &st = *daemon_ctx->st;
	// The idle bookkeeping comes before the message is handled. In last_seen mode it is one store
	// of the loop's cached time; in a mode other than these two the timer is left as daemon_setup
	// started it.
	if (st.mode == IdleMode::rearm)
		ev_timer_again(loop, &c->idle);
	else if (st.mode == IdleMode::last_seen)
		c->last_seen = ev_now(loop);
	if (daemon_on_readable(st, c->idx))
		ev_break(loop, EVBREAK_ALL);
}

void *daemon_setup(DaemonState &st)
{
	auto *d = static_cast<Daemon *>(calloc(1, sizeof(Daemon)));
	d->st = &st;
	d->c = static_cast<Conn *>(calloc(size_t(st.conns), sizeof(Conn)));
	daemon_ctx = d;
	d->loop = ev_loop_new(EVBACKEND_EPOLL);
	for (int i = 0; i < st.conns; i++) {
		Conn *c = &d->c[i];
		c->idx = i;
		c->last_seen = ev_now(d->loop);
		ev_io_init(&c->io, conn_cb, st.fds[i], EV_READ);
		ev_io_start(d->loop, &c->io);
		if (st.mode == IdleMode::rearm) {
			// ev_init sets no times, so repeat is filled in by hand. ev_timer_again on an inactive
			// timer with a repeat starts it with that value, which makes the first time-out idle_s
			// too.
			ev_init(&c->idle, idle_timeout_cb);
			c->idle.repeat = idle_s;
			ev_timer_again(d->loop, &c->idle);
		} else {
			ev_timer_init(&c->idle, idle_timeout_cb, idle_s, 0.0);
			ev_timer_start(d->loop, &c->idle);
		}
	}
	ev_run(d->loop, EVRUN_NOWAIT); // hand the registrations to epoll before the measured part
	return d;
}

void daemon_run(void *ctx)
{
	daemon_ctx = static_cast<Daemon *>(ctx);
	ev_run(daemon_ctx->loop, 0);
}

void daemon_teardown(void *ctx)
{
	auto *d = static_cast<Daemon *>(ctx);
	for (int i = 0; i < d->st->conns; i++) {
		ev_io_stop(d->loop, &d->c[i].io);
		ev_timer_stop(d->loop, &d->c[i].idle);
	}
	ev_loop_destroy(d->loop);
	free(d->c);
	free(d);
}

// ---- tight re-arm ----

struct Rearm {
	struct ev_loop *loop;
	RearmState *st;
	ev_timer *t;
	ev_timer driver;
};

Rearm *rearm_ctx;

void rearm_idle_cb(struct ev_loop *, ev_timer *, int) {}

// Does all the re-arming inside one callback, so no loop iteration falls between two steps. The
// timers are taken in turn: with a count of 3 and 7 rearms the order is 0, 1, 2, 0, 1, 2, 0.
void rearm_driver_cb(struct ev_loop *loop, ev_timer *, int)
{
	Rearm *r = rearm_ctx;
	const int count = r->st->count;
	int i = 0;
	for (long k = 0; k < r->st->rearms; k++) {
		ev_timer_again(loop, &r->t[i]);
		if (++i == count)
			i = 0;
	}
	r->st->done = r->st->rearms;
	ev_break(loop, EVBREAK_ALL);
}

void *rearm_setup(RearmState &st)
{
	auto *r = static_cast<Rearm *>(calloc(1, sizeof(Rearm)));
	r->st = &st;
	r->t = static_cast<ev_timer *>(calloc(size_t(st.count), sizeof(ev_timer)));
	r->loop = ev_loop_new(EVBACKEND_EPOLL);
	for (int i = 0; i < st.count; i++) {
		ev_init(&r->t[i], rearm_idle_cb);
		r->t[i].repeat = idle_s;
		ev_timer_again(r->loop, &r->t[i]);
	}
	// Only initialised here; rearm_run starts it, so that the work does not begin during setup.
	ev_timer_init(&r->driver, rearm_driver_cb, 0.0, 0.0);
	return r;
}

void rearm_run(void *ctx)
{
	rearm_ctx = static_cast<Rearm *>(ctx);
	ev_timer_start(rearm_ctx->loop, &rearm_ctx->driver);
	ev_run(rearm_ctx->loop, 0);
}

// The driver needs no stop: it is one-shot, so it is inactive again once it has fired, and before
// rearm_run it was never started.
void rearm_teardown(void *ctx)
{
	auto *r = static_cast<Rearm *>(ctx);
	for (int i = 0; i < r->st->count; i++)
		ev_timer_stop(r->loop, &r->t[i]);
	ev_loop_destroy(r->loop);
	free(r->t);
	free(r);
}

// ---- footprint ----

struct Idle {
	struct ev_loop *loop;
	ev_io *io;
	ev_timer *t;
	// Kept for idle_teardown, which has no state object to take the count from.
	int n;
};

void idle_io_cb(struct ev_loop *, ev_io *, int) {}
void idle_timer_cb(struct ev_loop *, ev_timer *, int) {}

void *idle_setup(const int *fds, int n)
{
	auto *c = static_cast<Idle *>(calloc(1, sizeof(Idle)));
	c->n = n;
	c->io = static_cast<ev_io *>(calloc(size_t(n), sizeof(ev_io)));
	c->t = static_cast<ev_timer *>(calloc(size_t(n), sizeof(ev_timer)));
	c->loop = ev_loop_new(EVBACKEND_EPOLL);
	for (int i = 0; i < n; i++) {
		ev_io_init(&c->io[i], idle_io_cb, fds[i], EV_READ);
		ev_io_start(c->loop, &c->io[i]);
		// Expiry times are spread one millisecond apart from 60 s on: timer 1500 is due after 61.5
		// s.
		ev_timer_init(&c->t[i], idle_timer_cb, 60.0 + i / 1000.0, 0.0);
		ev_timer_start(c->loop, &c->t[i]);
	}
	ev_run(c->loop, EVRUN_NOWAIT);
	return c;
}

void idle_teardown(void *ctx)
{
	auto *c = static_cast<Idle *>(ctx);
	for (int i = 0; i < c->n; i++) {
		ev_io_stop(c->loop, &c->io[i]);
		ev_timer_stop(c->loop, &c->t[i]);
	}
	ev_loop_destroy(c->loop);
	free(c->io);
	free(c->t);
	free(c);
}

} // namespace

// The record sizes are those of libev's own watchers, without the index that Watch and Conn add.
// The stream entries are not named, so they keep their defaults.
const Impl impl_ev = {
    .name = "libev",
    .active_setup = active_setup,
    .active_run = active_run,
    .active_teardown = active_teardown,
    .timers_setup = timers_setup,
    .timers_run = timers_run,
    .timers_teardown = timers_teardown,
    .idle_setup = idle_setup,
    .idle_teardown = idle_teardown,
    .library_file = "libev.so",
    .fd_record = sizeof(ev_io),
    .timer_record = sizeof(ev_timer),
    .daemon_setup = daemon_setup,
    .daemon_run = daemon_run,
    .daemon_teardown = daemon_teardown,
    .rearm_setup = rearm_setup,
    .rearm_run = rearm_run,
    .rearm_teardown = rearm_teardown,
};

} // namespace bench

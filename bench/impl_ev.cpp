// libev: ev_io watchers and one-shot ev_timer watchers on an epoll loop. libev has no buffered
// streams, so it takes no part in the stream workload.
#include <stdlib.h>

#include <ev.h>

#include "harness.h"

namespace bench
{
namespace
{

// ---- active clients ----

struct Watch {
	ev_io io;
	int idx;
};

struct Active {
	struct ev_loop *loop;
	ActiveState *st;
	Watch *w;
};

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
	c->w = static_cast<Watch *>(calloc(size_t(st.pairs), sizeof(Watch)));
	c->loop = ev_loop_new(EVBACKEND_EPOLL);
	for (int i = 0; i < st.pairs; i++) {
		c->w[i].idx = i;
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

void timer_cb(struct ev_loop *loop, ev_timer *t, int)
{
	TimerState &st = *timers_ctx->st;
	if (timer_on_fire(st)) {
		ev_timer_set(t, timer_next_ms(st) / 1000.0, 0.0);
		ev_timer_start(loop, t);
	} else if (st.live == 0) {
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

// ---- footprint ----

struct Idle {
	struct ev_loop *loop;
	ev_io *io;
	ev_timer *t;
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

const Impl impl_ev = {
    "libev",    active_setup,    active_run, active_teardown, timers_setup,
    timers_run, timers_teardown, nullptr,    nullptr,         nullptr,
    idle_setup, idle_teardown,   "libev.so", sizeof(ev_io),   sizeof(ev_timer),
};

} // namespace bench

// SPDX-License-Identifier: ISC
// liborvo through its C++ interface, <orvo/orvo.hpp>: the same workloads as impl_orvo.cpp, written
// with orvo::watch and orvo::timer, to show that the wrappers cost nothing per operation. The
// programs match the C ones line for line (the context in a global, the per-record index in the
// record), so that the difference is the wrappers' alone.
#include <stdlib.h>

#include <new>

#include <orvo/orvo.hpp>

#include "harness.h"

namespace bench
{
namespace
{

using std::chrono::milliseconds;

// The handler of a timer that only has to be pending.
struct nothing {
	void operator()() const {}
};

// The wrappers are built in place in one block, as the C version's records are.
template <class T> T *alloc_array(int n)
{
	return static_cast<T *>(malloc(size_t(n) * sizeof(T)));
}
template <class T> void destroy_array(T *a, int n)
{
	for (int i = 0; i < n; i++)
		a[i].~T();
	free(a);
}

// ---- active clients ----

struct Active;

struct on_readable {
	int idx;
	void operator()(orvo::events) const;
};

struct Active {
	orvo::loop loop;
	ActiveState *st = nullptr;
	orvo::watch<on_readable> *w = nullptr;
};

Active *active_ctx;

void on_readable::operator()(orvo::events) const
{
	if (active_on_readable(*active_ctx->st, idx))
		active_ctx->loop.stop();
}

void *active_setup(ActiveState &st)
{
	auto *c = new (malloc(sizeof(Active))) Active;
	c->st = &st;
	c->w = alloc_array<orvo::watch<on_readable>>(st.pairs);
	for (int i = 0; i < st.pairs; i++) {
		auto *w =
		    new (&c->w[i]) orvo::watch<on_readable>(c->loop, orvo::unique_fd(st.fds[2 * i]), {i});
		(void)w->start(orvo::events::read);
	}
	return c;
}

void active_run(void *ctx)
{
	active_ctx = static_cast<Active *>(ctx);
	active_ctx->loop.run();
}

void active_teardown(void *ctx)
{
	auto *c = static_cast<Active *>(ctx);
	for (int i = 0; i < c->st->pairs; i++)
		(void)c->w[i].release().release(); // the harness owns the descriptors
	destroy_array(c->w, c->st->pairs);
	c->~Active();
	free(c);
}

// ---- timers ----

struct Timers;

struct on_fire {
	void operator()(orvo::timer<on_fire> &t) const;
};

struct Timers {
	orvo::loop loop;
	TimerState *st = nullptr;
	orvo::timer<on_fire> *t = nullptr;
};

Timers *timers_ctx;

void on_fire::operator()(orvo::timer<on_fire> &t) const
{
	TimerState &st = *timers_ctx->st;
	if (timer_on_fire(st))
		t.start(milliseconds(timer_next_ms(st)));
	else if (st.live == 0)
		timers_ctx->loop.stop();
}

void *timers_setup(TimerState &st)
{
	auto *c = new (malloc(sizeof(Timers))) Timers;
	c->st = &st;
	c->t = alloc_array<orvo::timer<on_fire>>(st.count);
	for (int i = 0; i < st.count; i++) {
		auto *t = new (&c->t[i]) orvo::timer<on_fire>(c->loop);
		t->start(milliseconds(timer_initial_ms(st, i)));
	}
	return c;
}

void timers_run(void *ctx)
{
	timers_ctx = static_cast<Timers *>(ctx);
	timers_ctx->loop.run();
}

void timers_teardown(void *ctx)
{
	auto *c = static_cast<Timers *>(ctx);
	destroy_array(c->t, c->st->count);
	c->~Timers();
	free(c);
}

// ---- daemon ----

struct Daemon;
struct Conn;

struct conn_readable {
	Conn *c;
	void operator()(orvo::events) const;
};

struct conn_idle {
	Conn *c;
	void operator()(orvo::timer<conn_idle> &t) const;
};

struct Conn {
	orvo::watch<conn_readable> fd;
	orvo::timer<conn_idle> idle;
	int idx;
	int64_t last_seen_us; // IdleMode::last_seen: time of the last message
	Conn(orvo::loop &l, int f, int i)
	    : fd(l, orvo::unique_fd(f), {this}), idle(l, {this}), idx(i), last_seen_us(utick_now())
	{
	}
};

struct Daemon {
	orvo::loop loop;
	DaemonState *st = nullptr;
	Conn *c = nullptr;
};

Daemon *daemon_ctx;

// Fires only for a connection that has been quiet for a whole time-out, or, keeping the time of
// the last message, to find out how much of the time-out is left.
void conn_idle::operator()(orvo::timer<conn_idle> &t) const
{
	DaemonState &st = *daemon_ctx->st;
	if (st.mode == IdleMode::last_seen) {
		const int64_t left = idle_left_ms(c->last_seen_us / 1000, utick_now() / 1000);
		if (left > 0) {
			t.start(milliseconds(left));
			return;
		}
	}
	st.expired++;
}

void conn_readable::operator()(orvo::events) const
{
	DaemonState &st = *daemon_ctx->st;
	if (st.mode == IdleMode::rearm)
		c->idle.start(milliseconds(daemon_idle_ms));
	else if (st.mode == IdleMode::last_seen)
		c->last_seen_us = utick_now();
	if (daemon_on_readable(st, c->idx))
		daemon_ctx->loop.stop();
}

void *daemon_setup(DaemonState &st)
{
	auto *d = new (malloc(sizeof(Daemon))) Daemon;
	d->st = &st;
	d->c = alloc_array<Conn>(st.conns);
	for (int i = 0; i < st.conns; i++) {
		Conn *c = new (&d->c[i]) Conn(d->loop, st.fds[i], i);
		(void)c->fd.start(orvo::events::read);
		c->idle.start(milliseconds(daemon_idle_ms));
	}
	return d;
}

void daemon_run(void *ctx)
{
	daemon_ctx = static_cast<Daemon *>(ctx);
	daemon_ctx->loop.run();
}

void daemon_teardown(void *ctx)
{
	auto *d = static_cast<Daemon *>(ctx);
	for (int i = 0; i < d->st->conns; i++)
		(void)d->c[i].fd.release().release(); // the harness owns the descriptors
	destroy_array(d->c, d->st->conns);
	d->~Daemon();
	free(d);
}

// ---- tight re-arm ----

struct Rearm;

struct rearm_driver {
	void operator()() const;
};

struct Rearm {
	orvo::loop loop;
	RearmState *st = nullptr;
	orvo::timer<nothing> *t = nullptr;
	orvo::timer<rearm_driver> driver{loop};
};

Rearm *rearm_ctx;

void rearm_driver::operator()() const
{
	Rearm *r = rearm_ctx;
	const int count = r->st->count;
	int i = 0;
	for (long k = 0; k < r->st->rearms; k++) {
		r->t[i].start(milliseconds(daemon_idle_ms));
		if (++i == count)
			i = 0;
	}
	r->st->done = r->st->rearms;
	r->loop.stop();
}

void *rearm_setup(RearmState &st)
{
	auto *r = new (malloc(sizeof(Rearm))) Rearm;
	r->st = &st;
	r->t = alloc_array<orvo::timer<nothing>>(st.count);
	for (int i = 0; i < st.count; i++) {
		auto *t = new (&r->t[i]) orvo::timer<nothing>(r->loop);
		t->start(milliseconds(daemon_idle_ms));
	}
	return r;
}

void rearm_run(void *ctx)
{
	auto *r = rearm_ctx = static_cast<Rearm *>(ctx);
	r->driver.start(milliseconds(0));
	r->loop.run();
}

void rearm_teardown(void *ctx)
{
	auto *r = static_cast<Rearm *>(ctx);
	destroy_array(r->t, r->st->count);
	r->~Rearm();
	free(r);
}

} // namespace

const Impl impl_orvo_cpp = {
    .name = "liborvo-c++",
    .active_setup = active_setup,
    .active_run = active_run,
    .active_teardown = active_teardown,
    .timers_setup = timers_setup,
    .timers_run = timers_run,
    .timers_teardown = timers_teardown,
    .daemon_setup = daemon_setup,
    .daemon_run = daemon_run,
    .daemon_teardown = daemon_teardown,
    .rearm_setup = rearm_setup,
    .rearm_run = rearm_run,
    .rearm_teardown = rearm_teardown,
};

} // namespace bench

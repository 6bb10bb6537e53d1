/* SPDX-License-Identifier: ISC */
// Shared parts of the benchmark: workload state driven identically by every implementation,
// counters (heap allocations, system calls) and the interface each implementation fills in.
#ifndef ORVO_BENCH_HARNESS_H
#define ORVO_BENCH_HARNESS_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>
#include <unistd.h>

#include "support/heap.h"
#include "support/xorshift.h"

namespace bench
{

// ---- clocks ----

inline int64_t now_ns()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline int64_t cpu_ns()
{
	timespec ts;
	clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
	return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// ---- heap counters, kept by the tests' heap counter (tests/support/heap.cpp) ----

using orvo_test::heap;

// ---- a small deterministic generator, the same sequence for every implementation ----

using Rng = orvo_test::xorshift;

// ---- active clients: N socket pairs, a byte forwarded from each read end to the next pair ----

struct ActiveState {
	const int *fds; // fds[2i] is watched for reading, fds[2i + 1] is written to
	int pairs;
	long writes_left; // bytes still to be sent on
	long fired;       // bytes sent, including the initial ones
	long count;       // bytes received
	long failures;
	long mark_at;         // when fired reaches this, the steady state begins
	uint64_t allocs_mark; // heap.allocs at that moment
};

// The read callback body shared by every implementation: take one byte from pair idx and pass a
// byte on to pair idx + 1. Returns true once every byte sent has been received.
inline bool active_on_readable(ActiveState &st, int idx)
{
	unsigned char ch;
	const ssize_t n = read(st.fds[2 * idx], &ch, 1);
	if (n == 1)
		st.count++;
	else
		st.failures++;
	if (st.writes_left > 0) {
		int next = idx + 1;
		if (next >= st.pairs)
			next -= st.pairs;
		if (write(st.fds[2 * next + 1], "e", 1) != 1)
			st.failures++;
		st.writes_left--;
		if (++st.fired == st.mark_at)
			st.allocs_mark = heap.allocs;
	}
	return st.count == st.fired && st.writes_left == 0;
}

// ---- timers: T pending timers, each re-armed from its own callback ----

struct TimerState {
	int count;    // T
	bool random;  // random time-outs instead of one fixed time-out
	int fixed_ms; // the fixed time-out, also the mean of the random ones
	Rng rng;
	uint64_t fires;
	uint64_t max_fires;
	int64_t deadline_ns;
	bool stopping;                    // no more re-arming: every timer retires at its next firing
	int live;                         // timers still pending
	uint64_t allocs_mark, fires_mark; // steady state begins once every timer fired once, on average
};

// Initial time-out of timer i: the fixed pattern staggers the timers evenly over one period,
// which is where a re-armed fixed time-out keeps them.
inline int timer_initial_ms(TimerState &st, int i)
{
	if (st.random)
		return 1 + int(st.rng.next() % unsigned(2 * st.fixed_ms));
	return int(int64_t(st.fixed_ms) * i / st.count);
}

inline int timer_next_ms(TimerState &st)
{
	if (st.random)
		return 1 + int(st.rng.next() % unsigned(2 * st.fixed_ms));
	return st.fixed_ms;
}

// Called once per firing. Returns true if the timer is to be re-armed; when it returns false the
// timer retires, and the caller stops its loop once live reaches 0.
inline bool timer_on_fire(TimerState &st)
{
	if (++st.fires == uint64_t(st.count)) {
		st.allocs_mark = heap.allocs;
		st.fires_mark = st.fires;
	}
	if (!st.stopping && ((st.fires & 255) == 0 || st.fires >= st.max_fires))
		if (st.fires >= st.max_fires || now_ns() >= st.deadline_ns)
			st.stopping = true;
	if (!st.stopping)
		return true;
	st.live--;
	return false;
}

// ---- daemon: connections that each hold an idle time-out, messages passed between them ----

// How a connection keeps its idle time-out while messages arrive.
enum class IdleMode {
	armed_once, // armed at set-up and never touched again: what the loop costs without timers
	rearm,      // moved to a full time-out again on every message, the library's own way
	last_seen,  // the message only notes the time; the timer, when it fires, re-arms for the rest
};

constexpr int daemon_idle_ms = 30000;

struct DaemonState {
	const int *fds; // one eventfd per connection, watched for reading
	int conns;
	IdleMode mode;
	long writes_left; // messages still to be sent on
	long fired;       // messages sent, including the initial ones
	long count;       // messages received
	long failures;
	long expired; // idle time-outs that found a connection idle (none in a measured run)
	long mark_at;
	uint64_t allocs_mark;
};

// The read callback body shared by every implementation: take the messages waiting on connection
// idx and pass them on to connection idx + 1. Returns true once every message sent has arrived.
inline bool daemon_on_readable(DaemonState &st, int idx)
{
	uint64_t n = 0;
	if (read(st.fds[idx], &n, sizeof n) == sizeof n)
		st.count += long(n);
	else
		st.failures++;
	const long pass = long(n) < st.writes_left ? long(n) : st.writes_left;
	if (pass > 0) {
		int next = idx + 1;
		if (next >= st.conns)
			next -= st.conns;
		const uint64_t v = uint64_t(pass);
		if (write(st.fds[next], &v, sizeof v) != sizeof v)
			st.failures++;
		st.writes_left -= pass;
		const long before = st.fired;
		st.fired += pass;
		if (before < st.mark_at && st.fired >= st.mark_at)
			st.allocs_mark = heap.allocs;
	}
	return st.count == st.fired && st.writes_left == 0;
}

// Idle-time-out arithmetic for IdleMode::last_seen, in milliseconds of each library's clock: how
// long the connection may still stay quiet, or 0 or less once it has been quiet for the whole
// time-out.
inline int64_t idle_left_ms(int64_t last_seen_ms, int64_t now_ms)
{
	return last_seen_ms + daemon_idle_ms - now_ms;
}

// ---- tight re-arm: T pending timers moved to a full time-out again, one after another ----

struct RearmState {
	int count;   // T
	long rearms; // how many re-arms the measured call makes, round robin over the timers
	long done;   // re-arms made
};

// ---- streams: a client sends messages, the server echoes every byte back ----

constexpr int stream_high_water = 64 * 1024; // pending output at which the server stops reading
constexpr int stream_piece = 64 * 1024;      // the client hands over a message in pieces of this

struct StreamState {
	int client_fd, server_fd;
	int message;         // message size M
	long messages_left;  // messages still to be sent after the current one
	long sent;           // bytes of the current message handed to the client's stream
	long echoed;         // bytes of the current message received back
	long total_echoed;   // over the whole round
	const char *payload; // at least `message` bytes
	bool done;
	bool marked; // the first message is through: the steady state begins
	uint64_t allocs_mark;
	long bytes_mark;
};

// Bytes of the echo arrived at the client. Returns true when a new message is to be sent.
inline bool stream_on_echo(StreamState &st, long n)
{
	st.echoed += n;
	st.total_echoed += n;
	if (st.echoed < st.message)
		return false;
	if (!st.marked) {
		st.marked = true;
		st.allocs_mark = heap.allocs;
		st.bytes_mark = st.total_echoed;
	}
	if (st.messages_left == 0) {
		st.done = true;
		return false;
	}
	st.messages_left--;
	st.sent = 0;
	st.echoed = 0;
	return true;
}

inline int stream_next_piece(const StreamState &st)
{
	const long rest = st.message - st.sent;
	return rest > stream_piece ? stream_piece : int(rest);
}

// ---- what every implementation provides ----

struct Impl {
	const char *name = nullptr;
	// Active clients: set up a loop watching every read end, run until done, tear down.
	void *(*active_setup)(ActiveState &st) = nullptr;
	void (*active_run)(void *ctx) = nullptr;
	void (*active_teardown)(void *ctx) = nullptr;
	// Timers.
	void *(*timers_setup)(TimerState &st) = nullptr;
	void (*timers_run)(void *ctx) = nullptr;
	void (*timers_teardown)(void *ctx) = nullptr;
	// Streams; null where the implementation has no buffered streams.
	void *(*streams_setup)(StreamState &st) = nullptr;
	void (*streams_run)(void *ctx) = nullptr;
	void (*streams_teardown)(void *ctx) = nullptr;
	// Footprint: a loop with every descriptor of fds[0..n) watched for reading and n timers
	// pending for a minute, after one pass (the harness makes fds[0] readable, so the pass does
	// not block). Released by idle_teardown.
	void *(*idle_setup)(const int *fds, int n) = nullptr;
	void (*idle_teardown)(void *ctx) = nullptr;
	const char *library_file = nullptr;     // substring of the shared object's file name, or null
	size_t fd_record = 0, timer_record = 0; // sizes of the caller's records for one descriptor, one timer
	// Daemon: a loop watching every connection, each with its idle timer as st.mode says; run
	// until every message has arrived.
	void *(*daemon_setup)(DaemonState &st) = nullptr;
	void (*daemon_run)(void *ctx) = nullptr;
	void (*daemon_teardown)(void *ctx) = nullptr;
	// Tight re-arm: st.count timers pending for the idle time-out; the run makes st.rearms re-arms
	// from inside one callback of the loop, where a daemon makes them.
	void *(*rearm_setup)(RearmState &st) = nullptr;
	void (*rearm_run)(void *ctx) = nullptr;
	void (*rearm_teardown)(void *ctx) = nullptr;
};

extern const Impl impl_orvo;
extern const Impl impl_orvo_defaults;
extern const Impl impl_orvo_cpp;
extern const Impl impl_ev;
extern const Impl impl_event;
extern const Impl impl_uv;
extern const Impl impl_epoll;

} // namespace bench

#endif

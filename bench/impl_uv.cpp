// SPDX-License-Identifier: ISC
// libuv: uv_poll_t readiness watchers, one-shot uv_timer_t timers, and uv_pipe_t streams on both
// ends of the stream workload (reads into the program's own buffers, writes by uv_try_write and
// uv_write).
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <unistd.h>
#include <uv.h>

#include "harness.h"

namespace bench
{
namespace
{

// Every teardown calls this before freeing its handle memory: uv_close only requests a close, and
// libuv keeps using the handle until the loop has run again.
void close_all(uv_loop_t *loop)
{
	// The is-closing test matters because calling uv_close twice on one handle trips an assertion
	// in libuv.
	uv_walk(
	    loop,
	    [](uv_handle_t *h, void *) {
		    if (!uv_is_closing(h))
			    uv_close(h, nullptr);
	    },
	    nullptr);
	// Completes the pending closes; uv_loop_close would return UV_EBUSY while handles remain.
	uv_run(loop, UV_RUN_DEFAULT);
	uv_loop_close(loop);
}

// ---- active clients ----

struct Active {
	uv_loop_t loop;
	ActiveState *st;
	uv_poll_t *p;
};

Active *active_ctx;

void active_cb(uv_poll_t *p, int, int)
{
	// The watchers form one array, so the handle's offset in it is the client index and no
	// per-handle data pointer is needed.
	const int idx = int(p - active_ctx->p);
	// The poll watchers stay active, so a default-mode run would not return by itself; uv_stop
	// ends it after the current iteration.
	if (active_on_readable(*active_ctx->st, idx))
		uv_stop(&active_ctx->loop);
}

void *active_setup(ActiveState &st)
{
	auto *c = static_cast<Active *>(calloc(1, sizeof(Active)));
	c->st = &st;
	// Allocated once at full size, since libuv links handles by address and they must not move
	// after uv_poll_init.
	c->p = static_cast<uv_poll_t *>(calloc(size_t(st.pairs), sizeof(uv_poll_t)));
	uv_loop_init(&c->loop);
	for (int i = 0; i < st.pairs; i++) {
		// Descriptors lie in pairs and the even one is watched: client 3 watches fds[6], whose
		// peer is fds[7].
		uv_poll_init(&c->loop, &c->p[i], st.fds[2 * i]);
		uv_poll_start(&c->p[i], UV_READABLE, active_cb);
	}
	// Let the loop hand the registrations to epoll before the measured part starts.
	uv_run(&c->loop, UV_RUN_NOWAIT);
	return c;
}

void active_run(void *ctx)
{
	active_ctx = static_cast<Active *>(ctx);
	uv_run(&active_ctx->loop, UV_RUN_DEFAULT);
}

void active_teardown(void *ctx)
{
	auto *c = static_cast<Active *>(ctx);
	close_all(&c->loop);
	free(c->p);
	free(c);
}

// ---- timers ----

struct Timers {
	uv_loop_t loop;
	TimerState *st;
	uv_timer_t *t;
};

Timers *timers_ctx;

void timer_cb(uv_timer_t *t)
{
	TimerState &st = *timers_ctx->st;
	// A one-shot timer is already inactive when its callback runs, so starting it here puts it
	// back in the heap with a fresh delay. Otherwise it stays idle, and the loop is stopped once
	// live is 0.
	if (timer_on_fire(st))
		uv_timer_start(t, timer_cb, uint64_t(timer_next_ms(st)), 0);
	else if (st.live == 0)
		uv_stop(&timers_ctx->loop);
}

void *timers_setup(TimerState &st)
{
	auto *c = static_cast<Timers *>(calloc(1, sizeof(Timers)));
	c->st = &st;
	c->t = static_cast<uv_timer_t *>(calloc(size_t(st.count), sizeof(uv_timer_t)));
	uv_loop_init(&c->loop);
	for (int i = 0; i < st.count; i++) {
		uv_timer_init(&c->loop, &c->t[i]);
		// The delay counts from the loop's cached time, so it starts running here in set-up, not
		// in timers_run.
		uv_timer_start(&c->t[i], timer_cb, uint64_t(timer_initial_ms(st, i)), 0);
	}
	return c;
}

void timers_run(void *ctx)
{
	timers_ctx = static_cast<Timers *>(ctx);
	uv_run(&timers_ctx->loop, UV_RUN_DEFAULT);
}

void timers_teardown(void *ctx)
{
	auto *c = static_cast<Timers *>(ctx);
	close_all(&c->loop);
	free(c->t);
	free(c);
}

// ---- daemon ----

struct Conn {
	uv_poll_t poll; // first: the callback's handle is the connection
	uv_timer_t idle;
	// Position in DaemonState::fds, handed to daemon_on_readable.
	int idx;
	uint64_t last_seen; // IdleMode::last_seen: loop time of the last message, ms
};

struct Daemon {
	uv_loop_t loop;
	DaemonState *st;
	Conn *c;
};

Daemon *daemon_ctx;

void idle_timeout_cb(uv_timer_t *t)
{
	// The timer is not the first member, so its offset is subtracted to get back to the enclosing
	// Conn.
	Conn *c = reinterpret_cast<Conn *>(reinterpret_cast<char *>(t) - offsetof(Conn, idle));
	DaemonState &st = *daemon_ctx->st;
	// In this mode messages only stamp last_seen, so a firing may be early. If 40 ms are left, the
	// timer is started for 40 ms more and nothing is counted as expired. In the other modes each
	// firing counts.
	if (st.mode == IdleMode::last_seen) {
		const int64_t left = idle_left_ms(int64_t(c->last_seen), int64_t(uv_now(&daemon_ctx->loop)));
		if (left > 0) {
			uv_timer_start(t, idle_timeout_cb, uint64_t(left), 0);
			return;
		}
	}
	st.expired++;
}

// Re-arming is uv_timer_start on the running timer, which moves it in the loop's heap.
void conn_cb(uv_poll_t *p, int, int)
{
	Conn *c = reinterpret_cast<Conn *>(p);
	DaemonState &st = *daemon_ctx->st;
	// With armed_once neither branch applies, and the message leaves the timer as daemon_setup
	// armed it.
	if (st.mode == IdleMode::rearm)
		uv_timer_start(&c->idle, idle_timeout_cb, daemon_idle_ms, 0);
	else if (st.mode == IdleMode::last_seen)
		c->last_seen = uv_now(&daemon_ctx->loop);
	if (daemon_on_readable(st, c->idx))
		uv_stop(&daemon_ctx->loop);
}

void *daemon_setup(DaemonState &st)
{
	auto *d = static_cast<Daemon *>(calloc(1, sizeof(Daemon)));
	d->st = &st;
	d->c = static_cast<Conn *>(calloc(size_t(st.conns), sizeof(Conn)));
	// Set before the non-blocking pass below, because conn_cb and idle_timeout_cb reach their
	// state through it.
	daemon_ctx = d;
	uv_loop_init(&d->loop);
	for (int i = 0; i < st.conns; i++) {
		Conn *c = &d->c[i];
		c->idx = i;
		// Seeded with the loop's time, so that a connection without messages is measured from
		// set-up; a zero would look like a very old message.
		c->last_seen = uv_now(&d->loop);
		uv_poll_init(&d->loop, &c->poll, st.fds[i]);
		uv_poll_start(&c->poll, UV_READABLE, conn_cb);
		uv_timer_init(&d->loop, &c->idle);
		uv_timer_start(&c->idle, idle_timeout_cb, daemon_idle_ms, 0);
	}
	uv_run(&d->loop, UV_RUN_NOWAIT); // hand the registrations to epoll before the measured part
	return d;
}

void daemon_run(void *ctx)
{
	daemon_ctx = static_cast<Daemon *>(ctx);
	uv_run(&daemon_ctx->loop, UV_RUN_DEFAULT);
}

void daemon_teardown(void *ctx)
{
	auto *d = static_cast<Daemon *>(ctx);
	close_all(&d->loop);
	free(d->c);
	free(d);
}

// ---- tight re-arm ----

struct Rearm {
	uv_loop_t loop;
	RearmState *st;
	uv_timer_t *t;
	uv_timer_t driver;
};

Rearm *rearm_ctx;

void rearm_idle_cb(uv_timer_t *) {}

// Does all re-arms inside one callback, going round the timers: count 3 and rearms 7 touch 0, 1,
// 2, 0, 1, 2, 0. The loop's cached time stands still meanwhile, so all of them get the same due
// time. count must be at least 1 when rearms is positive.
void rearm_driver_cb(uv_timer_t *)
{
	Rearm *r = rearm_ctx;
	const int count = r->st->count;
	int i = 0;
	for (long k = 0; k < r->st->rearms; k++) {
		uv_timer_start(&r->t[i], rearm_idle_cb, daemon_idle_ms, 0);
		if (++i == count)
			i = 0;
	}
	r->st->done = r->st->rearms;
	// The re-armed timers are still pending and would otherwise keep the loop running.
	uv_stop(&r->loop);
}

void *rearm_setup(RearmState &st)
{
	auto *r = static_cast<Rearm *>(calloc(1, sizeof(Rearm)));
	r->st = &st;
	r->t = static_cast<uv_timer_t *>(calloc(size_t(st.count), sizeof(uv_timer_t)));
	uv_loop_init(&r->loop);
	for (int i = 0; i < st.count; i++) {
		uv_timer_init(&r->loop, &r->t[i]);
		uv_timer_start(&r->t[i], rearm_idle_cb, daemon_idle_ms, 0);
	}
	// Only initialised here; rearm_run starts it with a zero delay, so the re-arms happen inside
	// the measured run.
	uv_timer_init(&r->loop, &r->driver);
	return r;
}

void rearm_run(void *ctx)
{
	rearm_ctx = static_cast<Rearm *>(ctx);
	uv_timer_start(&rearm_ctx->driver, rearm_driver_cb, 0, 0);
	uv_run(&rearm_ctx->loop, UV_RUN_DEFAULT);
}

void rearm_teardown(void *ctx)
{
	auto *r = static_cast<Rearm *>(ctx);
	close_all(&r->loop);
	free(r->t);
	free(r);
}

// ---- streams ----

constexpr size_t read_size = 64 * 1024;
// Reads are accepted only while stage holds less than stream_high_water, and one read adds at most
// read_size, so the append in server_read_cb always fits.
constexpr size_t stage_size = size_t(stream_high_water) + read_size;

struct Streams {
	uv_loop_t loop;
	uv_pipe_t client, server;
	// One request per direction, so each side may have a single uv_write outstanding;
	// client_writing and server_writing guard that.
	uv_write_t client_req, server_req;
	StreamState *st;
	bool client_writing;
	// Server output: `flight` is being written by uv_write; `stage` collects what comes meanwhile.
	char *flight, *stage;
	size_t stage_len;
	// server_reading is false while input is paused because stage has filled up.
	bool server_writing, server_reading;
	char client_in[read_size], server_in[read_size];
};

Streams *streams_ctx;

void client_send();

void client_write_cb(uv_write_t *, int)
{
	streams_ctx->client_writing = false;
	client_send();
}

// Called at the start, after each finished write and on echoes. It does nothing while a write is
// outstanding or the message is fully handed over, so extra calls are harmless.
void client_send()
{
	Streams *c = streams_ctx;
	StreamState &st = *c->st;
	if (st.sent >= st.message || c->client_writing)
		return;
	const int piece = stream_next_piece(st);
	uv_buf_t buf = uv_buf_init(const_cast<char *>(st.payload + st.sent), unsigned(piece));
	// Advances after buf has taken its address: with sent at 100 and a piece of 50, bytes 100 to
	// 149 go out and sent becomes 150.
	st.sent += piece;
	c->client_writing = true;
	uv_write(&c->client_req, reinterpret_cast<uv_stream_t *>(&c->client), &buf, 1, client_write_cb);
}

void client_alloc_cb(uv_handle_t *, size_t, uv_buf_t *buf)
{
	*buf = uv_buf_init(streams_ctx->client_in, unsigned(read_size));
}

void client_read_cb(uv_stream_t *, ssize_t nread, const uv_buf_t *)
{
	StreamState &st = *streams_ctx->st;
	// Zero means nothing to read for now, and negative values are end of file or an error; neither
	// carries bytes.
	if (nread <= 0)
		return;
	if (stream_on_echo(st, long(nread)))
		client_send();
	if (st.done)
		uv_stop(&streams_ctx->loop);
}

void server_alloc_cb(uv_handle_t *, size_t, uv_buf_t *buf)
{
	*buf = uv_buf_init(streams_ctx->server_in, unsigned(read_size));
}

void server_read_cb(uv_stream_t *, ssize_t, const uv_buf_t *);

void server_flush();

// Staged bytes go first; reading resumes only when stage is empty, which leaves room for the next
// read.
void server_write_cb(uv_write_t *, int)
{
	Streams *c = streams_ctx;
	c->server_writing = false;
	if (c->stage_len) {
		server_flush();
	} else if (!c->server_reading) {
		c->server_reading = true;
		uv_read_start(reinterpret_cast<uv_stream_t *>(&c->server), server_alloc_cb, server_read_cb);
	}
}

// Swaps the buffers, so that new input can collect in stage while libuv still reads from flight.
// Call it only when no server write is outstanding, or the swap would expose bytes being written.
void server_flush()
{
	Streams *c = streams_ctx;
	char *t = c->flight;
	c->flight = c->stage;
	c->stage = t;
	uv_buf_t buf = uv_buf_init(c->flight, unsigned(c->stage_len));
	c->stage_len = 0;
	c->server_writing = true;
	uv_write(&c->server_req, reinterpret_cast<uv_stream_t *>(&c->server), &buf, 1, server_write_cb);
}

void server_read_cb(uv_stream_t *s, ssize_t nread, const uv_buf_t *buf)
{
	Streams *c = streams_ctx;
	if (nread <= 0)
		return;
	size_t done = 0;
	// Direct writing is tried only when nothing is queued, since new bytes must not overtake those
	// in flight or stage.
	if (!c->server_writing) {
		uv_buf_t b = uv_buf_init(buf->base, unsigned(nread));
		const int r = uv_try_write(s, &b, 1);
		// A negative result such as UV_EAGAIN counts as nothing written, so the whole read is
		// staged.
		done = r > 0 ? size_t(r) : 0;
	}
	// If 65536 bytes were read and 40000 written, the other 25536 are copied, because server_in is
	// reused by the next read.
	if (done < size_t(nread)) {
		memcpy(c->stage + c->stage_len, buf->base + done, size_t(nread) - done);
		c->stage_len += size_t(nread) - done;
		if (!c->server_writing)
			server_flush();
	}
	// Reached only with a write in flight, as server_flush would have emptied stage otherwise;
	// that write's callback leads to reading again.
	if (c->stage_len >= size_t(stream_high_water)) {
		c->server_reading = false;
		uv_read_stop(s);
	}
}

void *streams_setup(StreamState &st)
{
	auto *c = static_cast<Streams *>(calloc(1, sizeof(Streams)));
	c->st = &st;
	c->flight = static_cast<char *>(malloc(stage_size));
	c->stage = static_cast<char *>(malloc(stage_size));
	uv_loop_init(&c->loop);
	uv_pipe_init(&c->loop, &c->client, 0);
	uv_pipe_init(&c->loop, &c->server, 0);
	// uv_close closes a pipe's descriptor, and these belong to the harness: hand over copies.
	uv_pipe_open(&c->client, dup(st.client_fd));
	uv_pipe_open(&c->server, dup(st.server_fd));
	uv_read_start(reinterpret_cast<uv_stream_t *>(&c->client), client_alloc_cb, client_read_cb);
	uv_read_start(reinterpret_cast<uv_stream_t *>(&c->server), server_alloc_cb, server_read_cb);
	c->server_reading = true;
	return c;
}

void streams_run(void *ctx)
{
	streams_ctx = static_cast<Streams *>(ctx);
	// Primes the exchange; later pieces are sent from the write and read callbacks.
	client_send();
	uv_run(&streams_ctx->loop, UV_RUN_DEFAULT);
}

void streams_teardown(void *ctx)
{
	auto *c = static_cast<Streams *>(ctx);
	uv_read_stop(reinterpret_cast<uv_stream_t *>(&c->client));
	uv_read_stop(reinterpret_cast<uv_stream_t *>(&c->server));
	// A write still queued is cancelled and its callback runs in here, so the buffers and c must
	// outlive this call.
	close_all(&c->loop);
	free(c->flight);
	free(c->stage);
	free(c);
}

// ---- footprint ----

struct Idle {
	uv_loop_t loop;
	uv_poll_t *p;
	uv_timer_t *t;
};

void idle_poll_cb(uv_poll_t *, int, int) {}
void idle_timer_cb(uv_timer_t *) {}

void *idle_setup(const int *fds, int n)
{
	auto *c = static_cast<Idle *>(calloc(1, sizeof(Idle)));
	c->p = static_cast<uv_poll_t *>(calloc(size_t(n), sizeof(uv_poll_t)));
	c->t = static_cast<uv_timer_t *>(calloc(size_t(n), sizeof(uv_timer_t)));
	uv_loop_init(&c->loop);
	for (int i = 0; i < n; i++) {
		uv_poll_init(&c->loop, &c->p[i], fds[i]);
		uv_poll_start(&c->p[i], UV_READABLE, idle_poll_cb);
		uv_timer_init(&c->loop, &c->t[i]);
		// Due times are distinct and about a minute away, so no timer fires during the pass below.
		uv_timer_start(&c->t[i], idle_timer_cb, uint64_t(60000 + i), 0);
	}
	// Registers the descriptors with epoll, so that this cost belongs to the set-up being
	// measured. A readable descriptor just calls the empty callback.
	uv_run(&c->loop, UV_RUN_NOWAIT);
	return c;
}

void idle_teardown(void *ctx)
{
	auto *c = static_cast<Idle *>(ctx);
	close_all(&c->loop);
	free(c->p);
	free(c->t);
	free(c);
}

} // namespace

// The driver skips a workload whose set-up pointer is null, and looks for library_file as a
// substring of the loaded objects' paths. The two record sizes are the handle memory a caller
// provides per descriptor and per timer.
const Impl impl_uv = {
    .name = "libuv",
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
    .library_file = "libuv.so",
    .fd_record = sizeof(uv_poll_t),
    .timer_record = sizeof(uv_timer_t),
    .daemon_setup = daemon_setup,
    .daemon_run = daemon_run,
    .daemon_teardown = daemon_teardown,
    .rearm_setup = rearm_setup,
    .rearm_run = rearm_run,
    .rearm_teardown = rearm_teardown,
};

} // namespace bench

// SPDX-License-Identifier: ISC
// liborvo: level-triggered watched descriptors, timers, and descriptor streams on both ends.
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <orvo/uloop.h>
#include <orvo/ustream.h>

#include "harness.h"

namespace bench
{
namespace
{

// ---- active clients ----

struct Watch {
	// Must stay the first member: active_cb casts the uloop_fd pointer it receives to Watch.
	uloop_fd fd;
	int idx;
};

struct Active {
	// The loop lies inside the context, not behind a pointer, so the context must stay at one
	// address from uloop_init to uloop_destroy.
	uloop loop;
	ActiveState *st;
	Watch *w;
};

// Set by active_run before the loop starts. The callback receives only its record, so it reaches
// the loop through this pointer.
Active *active_ctx;

void active_cb(uloop_fd *fd, unsigned int)
{
	const Watch *w = reinterpret_cast<Watch *>(fd);
	if (active_on_readable(*active_ctx->st, w->idx))
		active_ctx->loop.cancelled = true;
}

void *active_setup(ActiveState &st)
{
	auto *c = static_cast<Active *>(calloc(1, sizeof(Active)));
	c->st = &st;
	c->w = static_cast<Watch *>(calloc(size_t(st.pairs), sizeof(Watch)));
	uloop_init(&c->loop);
	for (int i = 0; i < st.pairs; i++) {
		c->w[i].idx = i;
		// Descriptor and callback are filled in before the record is added to the loop.
		c->w[i].fd.fd = st.fds[2 * i];
		c->w[i].fd.cb = active_cb;
		uloop_add_fd(&c->loop, &c->w[i].fd, ULOOP_FD_READ);
	}
	return c;
}

void active_run(void *ctx)
{
	active_ctx = static_cast<Active *>(ctx);
	uloop_run(&active_ctx->loop);
}

void active_teardown(void *ctx)
{
	auto *c = static_cast<Active *>(ctx);
	// The loop is destroyed while the records added to it still exist; only then is their memory
	// freed.
	uloop_destroy(&c->loop);
	free(c->w);
	free(c);
}

// ---- timers ----

struct Timers {
	uloop loop;
	TimerState *st;
	uloop_timeout *t;
};

Timers *timers_ctx;

// The timer has just fired, so it is given a new time and added again without the cancel that
// conn_cb needs for a pending one. The loop is cancelled once a timer is not to go on and none is
// live.
void timer_cb(uloop_timeout *t)
{
	TimerState &st = *timers_ctx->st;
	if (timer_on_fire(st)) {
		uloop_timeout_set(t, timer_next_ms(st));
		uloop_add_timeout(&timers_ctx->loop, t);
	} else if (st.live == 0) {
		timers_ctx->loop.cancelled = true;
	}
}

void *timers_setup(TimerState &st)
{
	auto *c = static_cast<Timers *>(calloc(1, sizeof(Timers)));
	c->st = &st;
	c->t = static_cast<uloop_timeout *>(calloc(size_t(st.count), sizeof(uloop_timeout)));
	uloop_init(&c->loop);
	for (int i = 0; i < st.count; i++) {
		c->t[i].cb = timer_cb;
		uloop_timeout_set(&c->t[i], timer_initial_ms(st, i));
		uloop_add_timeout(&c->loop, &c->t[i]);
	}
	return c;
}

void timers_run(void *ctx)
{
	timers_ctx = static_cast<Timers *>(ctx);
	uloop_run(&timers_ctx->loop);
}

void timers_teardown(void *ctx)
{
	auto *c = static_cast<Timers *>(ctx);
	uloop_destroy(&c->loop);
	free(c->t);
	free(c);
}

// ---- streams ----

struct Streams {
	uloop loop;
	ustream_fd client, server;
	StreamState *st;
};

Streams *streams_ctx;

// Watch for output exactly while bytes wait in the write chain; re-registers only on a change.
void update_registration(ustream *s)
{
	// The cast holds only while the stream is the first member of ustream_fd.
	ustream_fd *sfd = reinterpret_cast<ustream_fd *>(s);
	const bool want_write = s->write_bufs.data_len != 0;
	// A blocked or ended stream must not be watched for input. With level-triggered watching, data
	// left unread would be reported again on every pass.
	const bool want_read = !s->read_blocked && !s->eof;
	const bool has_write = sfd->fd.flags & ULOOP_FD_WRITE;
	const bool has_read = sfd->fd.flags & ULOOP_FD_READ;
	if (want_write != has_write || want_read != has_read)
		uloop_add_ustream(&streams_ctx->loop, s, false);
}

// Offers piece after piece as long as the write chain stays empty, and stops when some bytes are
// held back or the message is used up. So a single call may send several pieces, where the
// libevent version queues one.
void client_send(ustream *s)
{
	StreamState &st = *streams_ctx->st;
	while (st.sent < st.message && s->write_bufs.data_len == 0) {
		const int piece = stream_next_piece(st);
		ustream_write(s, st.payload + st.sent, piece, false);
		st.sent += piece;
	}
	// Has to follow the loop: only then is it known whether bytes are left that need write events.
	update_registration(s);
}

// Takes what has been read buffer by buffer, adding up the lengths, and reports the total in one
// call. Buffers of 4096 and 1000 bytes give stream_on_echo 5096.
void client_read_cb(ustream *s, int)
{
	StreamState &st = *streams_ctx->st;
	long got = 0;
	int len;
	while (char *buf = ustream_get_read_buf(s, &len)) {
		(void)buf;
		// Each buffer is consumed before the next is asked for, so that the loop moves on and ends
		// when nothing is left.
		ustream_consume(s, len);
		got += len;
	}
	if (stream_on_echo(st, got))
		client_send(s);
	if (st.done)
		streams_ctx->loop.cancelled = true;
}

// Goes on with the message only when the chain is empty; client_send would write nothing
// otherwise.
void client_write_cb(ustream *s, int)
{
	if (s->write_bufs.data_len == 0)
		client_send(s);
}

void server_read_cb(ustream *s, int)
{
	int len;
	while (char *buf = ustream_get_read_buf(s, &len)) {
		// The bytes are written out before they are consumed, while the read buffer still holds
		// them.
		ustream_write(s, buf, len, false);
		ustream_consume(s, len);
	}
	// Stops reading at the high-water mark, and server_write_cb lifts the block only when the
	// chain is completely empty, not as soon as it falls below the mark. This keeps the two from
	// switching back and forth on every write.
	if (s->write_bufs.data_len >= stream_high_water)
		ustream_set_read_blocked(s, true);
	update_registration(s);
}

void server_write_cb(ustream *s, int)
{
	if (s->write_bufs.data_len == 0 && s->read_blocked)
		ustream_set_read_blocked(s, false);
	update_registration(s);
}

// Shared by both library variants. Without tuned the buffer fields keep the zeros from calloc.
void *streams_setup_with(StreamState &st, bool tuned)
{
	auto *c = static_cast<Streams *>(calloc(1, sizeof(Streams)));
	c->st = &st;
	uloop_init(&c->loop);
	ustream_fd *both[] = {&c->client, &c->server};
	for (ustream_fd *sfd : both) {
		if (tuned) {
			// One 64 KiB read buffer, and write buffers of the same size of which three are
			// kept: enough for what either side ever holds back, so nothing is made again.
			sfd->stream.read_bufs.buf_size = 64 * 1024;
			sfd->stream.write_bufs.buf_size = 64 * 1024;
			sfd->stream.write_bufs.min_bufs = 3;
		}
	}
	// Like the buffer sizes above, the callbacks are set before ustream_fd_init and before the
	// streams join the loop.
	c->client.stream.on_read = client_read_cb;
	c->client.stream.on_write = client_write_cb;
	c->server.stream.on_read = server_read_cb;
	c->server.stream.on_write = server_write_cb;
	ustream_fd_init(&c->client, st.client_fd);
	ustream_fd_init(&c->server, st.server_fd);
	uloop_add_ustream(&c->loop, &c->client.stream, false);
	uloop_add_ustream(&c->loop, &c->server.stream, false);
	return c;
}

void *streams_setup(StreamState &st)
{
	return streams_setup_with(st, true);
}

void *streams_setup_defaults(StreamState &st)
{
	return streams_setup_with(st, false);
}

void streams_run(void *ctx)
{
	streams_ctx = static_cast<Streams *>(ctx);
	// The first write must come from here, since the server only echoes. It needs streams_ctx,
	// which client_send reads.
	client_send(&streams_ctx->client.stream);
	if (!streams_ctx->st->done)
		uloop_run(&streams_ctx->loop);
}

void streams_teardown(void *ctx)
{
	auto *c = static_cast<Streams *>(ctx);
	// Descriptors leave the loop first, then the streams are freed, and the loop that served them
	// goes last.
	uloop_remove_fd(&c->loop, &c->client.fd);
	uloop_remove_fd(&c->loop, &c->server.fd);
	ustream_free(&c->client.stream);
	ustream_free(&c->server.stream);
	uloop_destroy(&c->loop);
	free(c);
}

// ---- daemon ----

struct Conn {
	uloop_fd fd; // first: the callback's record is the connection
	// idle_timeout_cb finds the connection from this member by subtracting its offset.
	uloop_timeout idle;
	int idx;
	int64_t last_seen_us; // IdleMode::last_seen: time of the last message
};

struct Daemon {
	uloop loop;
	DaemonState *st;
	Conn *c;
};

Daemon *daemon_ctx;

// Sets the time and adds the timer but cancels nothing, so a caller whose timer may still be
// pending has to cancel it first, as conn_cb does.
void rearm_idle(Conn *c, int ms)
{
	uloop_timeout_set(&c->idle, ms);
	uloop_add_timeout(&daemon_ctx->loop, &c->idle);
}

// Fires only for a connection that has been quiet for a whole time-out, or, keeping the time of
// the last message, to find out how much of the time-out is left.
void idle_timeout_cb(uloop_timeout *t)
{
	Conn *c = reinterpret_cast<Conn *>(reinterpret_cast<char *>(t) - offsetof(Conn, idle));
	DaemonState &st = *daemon_ctx->st;
	if (st.mode == IdleMode::last_seen) {
		// Times are kept in microseconds and cut to whole milliseconds before they are compared:
		// 5999900 becomes 5999. A positive rest restarts the timer for just that long; otherwise
		// the connection counts as expired.
		const int64_t left = idle_left_ms(c->last_seen_us / 1000, utick_now() / 1000);
		if (left > 0) {
			rearm_idle(c, int(left));
			return;
		}
	}
	st.expired++;
}

void conn_cb(uloop_fd *fd, unsigned int)
{
	Conn *c = reinterpret_cast<Conn *>(fd);
	DaemonState &st = *daemon_ctx->st;
	if (st.mode == IdleMode::rearm) {
		// The timer is normally still pending when a message arrives, so it is taken out before it
		// gets its new time.
		uloop_timeout_cancel(&c->idle);
		rearm_idle(c, daemon_idle_ms);
	} else if (st.mode == IdleMode::last_seen) {
		c->last_seen_us = utick_now();
	}
	if (daemon_on_readable(st, c->idx))
		daemon_ctx->loop.cancelled = true;
}

void *daemon_setup(DaemonState &st)
{
	auto *d = static_cast<Daemon *>(calloc(1, sizeof(Daemon)));
	d->st = &st;
	d->c = static_cast<Conn *>(calloc(size_t(st.conns), sizeof(Conn)));
	// Needed already here and not only in daemon_run: rearm_idle, called in the loop below, adds
	// its timers through daemon_ctx->loop.
	daemon_ctx = d;
	uloop_init(&d->loop);
	for (int i = 0; i < st.conns; i++) {
		Conn *c = &d->c[i];
		c->idx = i;
		c->fd.fd = st.fds[i];
		c->fd.cb = conn_cb;
		c->idle.cb = idle_timeout_cb;
		// Makes the quiet time start at setup instead of at the zero that calloc left.
		c->last_seen_us = utick_now();
		uloop_add_fd(&d->loop, &c->fd, ULOOP_FD_READ);
		rearm_idle(c, daemon_idle_ms);
	}
	return d;
}

void daemon_run(void *ctx)
{
	daemon_ctx = static_cast<Daemon *>(ctx);
	uloop_run(&daemon_ctx->loop);
}

void daemon_teardown(void *ctx)
{
	auto *d = static_cast<Daemon *>(ctx);
	uloop_destroy(&d->loop);
	free(d->c);
	free(d);
}

// ---- tight re-arm ----

struct Rearm {
	uloop loop;
	RearmState *st;
	uloop_timeout *t;
	uloop_timeout driver;
};

Rearm *rearm_ctx;

void rearm_idle_cb(uloop_timeout *) {}

// Each step is a cancel, a set and an add, the same three calls conn_cb makes per message in rearm
// mode. The index wraps at count, so 7 rearms over 3 timers touch 0, 1, 2, 0, 1, 2, 0.
void rearm_driver_cb(uloop_timeout *)
{
	Rearm *r = rearm_ctx;
	const int count = r->st->count;
	int i = 0;
	for (long k = 0; k < r->st->rearms; k++) {
		uloop_timeout_cancel(&r->t[i]);
		uloop_timeout_set(&r->t[i], daemon_idle_ms);
		uloop_add_timeout(&r->loop, &r->t[i]);
		if (++i == count)
			i = 0;
	}
	r->st->done = r->st->rearms;
	r->loop.cancelled = true;
}

void *rearm_setup(RearmState &st)
{
	auto *r = static_cast<Rearm *>(calloc(1, sizeof(Rearm)));
	r->st = &st;
	r->t = static_cast<uloop_timeout *>(calloc(size_t(st.count), sizeof(uloop_timeout)));
	uloop_init(&r->loop);
	for (int i = 0; i < st.count; i++) {
		r->t[i].cb = rearm_idle_cb;
		uloop_timeout_set(&r->t[i], daemon_idle_ms);
		uloop_add_timeout(&r->loop, &r->t[i]);
	}
	// The driver gets its callback here but no time; rearm_run adds it with a delay of 0, so the
	// work starts only there.
	r->driver.cb = rearm_driver_cb;
	return r;
}

void rearm_run(void *ctx)
{
	rearm_ctx = static_cast<Rearm *>(ctx);
	uloop_timeout_set(&rearm_ctx->driver, 0);
	uloop_add_timeout(&rearm_ctx->loop, &rearm_ctx->driver);
	uloop_run(&rearm_ctx->loop);
}

void rearm_teardown(void *ctx)
{
	auto *r = static_cast<Rearm *>(ctx);
	uloop_destroy(&r->loop);
	free(r->t);
	free(r);
}

// ---- footprint ----

struct Idle {
	// No count is stored, because idle_teardown destroys the loop and frees the arrays without
	// visiting single records.
	uloop loop;
	uloop_fd *fd;
	uloop_timeout *t;
};

void idle_fd_cb(uloop_fd *, unsigned int) {}

void *idle_setup(const int *fds, int n)
{
	auto *c = static_cast<Idle *>(calloc(1, sizeof(Idle)));
	c->fd = static_cast<uloop_fd *>(calloc(size_t(n), sizeof(uloop_fd)));
	c->t = static_cast<uloop_timeout *>(calloc(size_t(n), sizeof(uloop_timeout)));
	uloop_init(&c->loop);
	for (int i = 0; i < n; i++) {
		c->fd[i].fd = fds[i];
		c->fd[i].cb = idle_fd_cb;
		uloop_add_fd(&c->loop, &c->fd[i], ULOOP_FD_READ);
		// The timers fall due one millisecond apart, from 60000 ms on, so three of them get 60000,
		// 60001 and 60002.
		uloop_timeout_set(&c->t[i], 60000 + i);
		uloop_add_timeout(&c->loop, &c->t[i]);
	}
	uloop_process_events(&c->loop);
	return c;
}

void idle_teardown(void *ctx)
{
	auto *c = static_cast<Idle *>(ctx);
	uloop_destroy(&c->loop);
	free(c->fd);
	free(c->t);
	free(c);
}

} // namespace

// The record sizes cover liborvo's own structures only, not the index and time that Watch and Conn
// add.
const Impl impl_orvo = {
    .name = "liborvo",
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
    .library_file = "liborvo.so",
    .fd_record = sizeof(uloop_fd),
    .timer_record = sizeof(uloop_timeout),
    .daemon_setup = daemon_setup,
    .daemon_run = daemon_run,
    .daemon_teardown = daemon_teardown,
    .rearm_setup = rearm_setup,
    .rearm_run = rearm_run,
    .rearm_teardown = rearm_teardown,
};

// Fills in the stream workload alone. Run and teardown are shared with impl_orvo, as the two
// differ only in the buffer settings made at setup.
const Impl impl_orvo_defaults = {
    .name = "liborvo-dflt",
    .streams_setup = streams_setup_defaults,
    .streams_run = streams_run,
    .streams_teardown = streams_teardown,
};

} // namespace bench

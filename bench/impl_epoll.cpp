// SPDX-License-Identifier: ISC
// The floor: a hand-written epoll loop with no library. Level-triggered descriptors fetched 64 at
// a time, timers in a binary heap on an array, and a plain read/write echo with fixed buffers.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>

#include "harness.h"

namespace bench
{
namespace
{

// Runs four workloads straight on epoll: readable pairs, re-arming timers, a stream echo and a set
// of idle descriptors with timers. Each setup returns a zeroed context with an epoll descriptor of
// its own, which the matching run and teardown cast back from void pointer. The first three
// contexts also keep a pointer to the harness's state, so that state must outlive them. Teardown
// releases the context and its epoll descriptor but leaves the watched descriptors open. The table
// at the end hands these functions to the harness.
constexpr int max_events = 64;

// ---- active clients ----

struct Active {
	int epfd;
	ActiveState *st;
};

void *active_setup(ActiveState &st)
{
	auto *c = static_cast<Active *>(calloc(1, sizeof(Active)));
	c->st = &st;
	c->epfd = epoll_create1(EPOLL_CLOEXEC);
	for (int i = 0; i < st.pairs; i++) {
		epoll_event ev{};
		ev.events = EPOLLIN;
		// The tag is the pair's index, not its descriptor: pair 3 is watched through fds[6] and
		// comes back as 3.
		ev.data.u32 = uint32_t(i);
		epoll_ctl(c->epfd, EPOLL_CTL_ADD, st.fds[2 * i], &ev);
	}
	return c;
}

void active_run(void *ctx)
{
	auto *c = static_cast<Active *>(ctx);
	epoll_event evs[max_events];
	for (;;) {
		const int n = epoll_wait(c->epfd, evs, max_events, -1);
		// A failed wait returns -1 and skips this loop, so an interrupted call is simply repeated.
		for (int i = 0; i < n; i++)
			if (active_on_readable(*c->st, int(evs[i].data.u32)))
				return;
	}
}

void active_teardown(void *ctx)
{
	auto *c = static_cast<Active *>(ctx);
	close(c->epfd);
	free(c);
}

// ---- timers: a binary min-heap of (expiry, sequence) ----

struct HeapEntry {
	int64_t expires_ns;
	uint64_t seq; // equal expiries fire in the order they were armed
	int idx;
};

// The owner allocates the array, with room for as many entries as are ever held at once; push does
// not grow it.
struct Heap {
	HeapEntry *e;
	int n;
	uint64_t seq;

	static bool before(const HeapEntry &a, const HeapEntry &b)
	{
		return a.expires_ns < b.expires_ns || (a.expires_ns == b.expires_ns && a.seq < b.seq);
	}

	// Moves later parents down into the hole and writes the new entry once. Pushing 5 onto 10, 20,
	// 30 starts at slot 3, moves 20 there and 10 to slot 1, and leaves 5, 10, 30, 20.
	void push(int64_t expires_ns, int idx)
	{
		int i = n++;
		const HeapEntry x{expires_ns, seq++, idx};
		while (i > 0) {
			const int parent = (i - 1) / 2;
			if (!before(x, e[parent]))
				break;
			e[i] = e[parent];
			i = parent;
		}
		e[i] = x;
	}

	// Needs a non-empty heap. The last entry refills the hole at the root, with the earlier child
	// moving up at each level: 5, 10, 30, 20 becomes 10, 20, 30.
	void pop()
	{
		const HeapEntry x = e[--n];
		int i = 0;
		for (;;) {
			int child = 2 * i + 1;
			if (child >= n)
				break;
			if (child + 1 < n && before(e[child + 1], e[child]))
				child++;
			if (!before(e[child], x))
				break;
			e[i] = e[child];
			i = child;
		}
		if (n > 0)
			e[i] = x;
	}
};

struct Timers {
	int epfd;
	TimerState *st;
	Heap heap;
};

void *timers_setup(TimerState &st)
{
	auto *c = static_cast<Timers *>(calloc(1, sizeof(Timers)));
	c->st = &st;
	c->epfd = epoll_create1(EPOLL_CLOEXEC);
	c->heap.e = static_cast<HeapEntry *>(calloc(size_t(st.count), sizeof(HeapEntry)));
	const int64_t now = now_ns();
	for (int i = 0; i < st.count; i++)
		c->heap.push(now + int64_t(timer_initial_ms(st, i)) * 1000000, i);
	return c;
}

void timers_run(void *ctx)
{
	auto *c = static_cast<Timers *>(ctx);
	TimerState &st = *c->st;
	epoll_event evs[max_events];
	for (;;) {
		const int64_t now = now_ns();
		// Fire what is due against this reading; re-armed timers lie at or after it, so they
		// wait for the next round.
		while (c->heap.n > 0 && c->heap.e[0].expires_ns < now) {
			const int idx = c->heap.e[0].idx;
			// Popping before the push below keeps the heap within the count entries allocated in
			// setup.
			c->heap.pop();
			if (timer_on_fire(st))
				c->heap.push(now + int64_t(timer_next_ms(st)) * 1000000, idx);
			else if (st.live == 0)
				return;
		}
		int wait_ms = 0;
		if (c->heap.n > 0) {
			// The clock is read again because firing the timers took time.
			const int64_t d = c->heap.e[0].expires_ns - now_ns();
			// Rounded up to whole milliseconds: 1200000 ns waits 2 ms. Rounding down would wake
			// too early and then spin with zero waits until the expiry.
			wait_ms = d <= 0 ? 0 : int((d + 999999) / 1000000);
		}
		epoll_wait(c->epfd, evs, max_events, wait_ms);
	}
}

void timers_teardown(void *ctx)
{
	auto *c = static_cast<Timers *>(ctx);
	close(c->epfd);
	free(c->heap.e);
	free(c);
}

// ---- streams: nonblocking echo with fixed buffers ----

constexpr size_t read_size = 64 * 1024;

struct Streams {
	int epfd;
	StreamState *st;
	long client_off; // bytes of the current piece already written
	int client_piece;
	bool client_out;           // watching the client for output
	size_t pend_off, pend_len; // server output not yet taken by the socket
	bool server_out, server_in;
	char sink[read_size];
	// Waiting bytes start at pend_off. Reading stops at the high-water mark, so at most one full
	// read lands on top of just under that mark.
	char pend[size_t(stream_high_water) + read_size];
};

// EPOLL_CTL_MOD replaces the whole mask, so callers pass every event they still want.
void watch(Streams *c, int fd, uint32_t events, uint32_t tag)
{
	epoll_event ev{};
	ev.events = events;
	ev.data.u32 = tag;
	epoll_ctl(c->epfd, EPOLL_CTL_MOD, fd, &ev);
}

constexpr uint32_t client_tag = 0;
constexpr uint32_t server_tag = 1;

// Write pieces of the current message until the socket refuses more.
void client_write(Streams *c)
{
	StreamState &st = *c->st;
	for (;;) {
		// Zero means no piece is under way; otherwise an earlier call stopped partway and this one
		// resumes at client_off.
		if (c->client_piece == 0) {
			if (st.sent >= st.message)
				break;
			c->client_piece = stream_next_piece(st);
			c->client_off = 0;
		}
		const ssize_t r = write(st.client_fd, st.payload + st.sent + c->client_off,
		                        size_t(c->client_piece - c->client_off));
		if (r < 0)
			break;
		c->client_off += r;
		if (c->client_off == c->client_piece) {
			// Advances by whole pieces only: with 400 of 1000 bytes written, sent stays put and
			// client_off is 400.
			st.sent += c->client_piece;
			c->client_piece = 0;
		}
	}
	const bool want = c->client_piece != 0;
	// Calls the kernel only on a change. EPOLLOUT must go once nothing waits, since a
	// level-triggered writable socket would wake every wait.
	if (want != c->client_out) {
		c->client_out = want;
		watch(c, st.client_fd, uint32_t(EPOLLIN) | (want ? uint32_t(EPOLLOUT) : 0u), client_tag);
	}
}

// Reads until the socket has no more; true only once the message is done, which ends the run.
bool client_read(Streams *c)
{
	StreamState &st = *c->st;
	for (;;) {
		const ssize_t r = read(st.client_fd, c->sink, sizeof c->sink);
		if (r <= 0)
			return false;
		if (stream_on_echo(st, long(r)))
			client_write(c);
		if (st.done)
			return true;
	}
}

// Input is dropped from the mask while the backlog is at the high-water mark, which holds the
// sender back until a flush brings it below.
void server_update(Streams *c)
{
	const bool want_out = c->pend_len != 0;
	const bool want_in = c->pend_len < size_t(stream_high_water);
	if (want_out != c->server_out || want_in != c->server_in) {
		c->server_out = want_out;
		c->server_in = want_in;
		watch(c, c->st->server_fd,
		      (want_in ? uint32_t(EPOLLIN) : 0u) | (want_out ? uint32_t(EPOLLOUT) : 0u), server_tag);
	}
}

void server_flush(Streams *c)
{
	while (c->pend_len) {
		const ssize_t r = write(c->st->server_fd, c->pend + c->pend_off, c->pend_len);
		if (r < 0)
			break;
		c->pend_off += size_t(r);
		c->pend_len -= size_t(r);
	}
	if (c->pend_len == 0)
		c->pend_off = 0;
}

void server_read(Streams *c)
{
	char buf[read_size];
	while (c->pend_len < size_t(stream_high_water)) {
		const ssize_t r = read(c->st->server_fd, buf, sizeof buf);
		if (r <= 0)
			break;
		size_t done = 0;
		// Writing directly is allowed only with no backlog, or these bytes would overtake older
		// ones. If 40000 of 65536 are taken, the other 25536 are kept.
		if (c->pend_len == 0) {
			const ssize_t w = write(c->st->server_fd, buf, size_t(r));
			done = w > 0 ? size_t(w) : 0;
		}
		if (done < size_t(r)) {
			// Moves the backlog to the front so that the append has the full room behind it.
			if (c->pend_off) {
				memmove(c->pend, c->pend + c->pend_off, c->pend_len);
				c->pend_off = 0;
			}
			memcpy(c->pend + c->pend_len, buf + done, size_t(r) - done);
			c->pend_len += size_t(r) - done;
		}
	}
}

void *streams_setup(StreamState &st)
{
	auto *c = static_cast<Streams *>(calloc(1, sizeof(Streams)));
	c->st = &st;
	c->epfd = epoll_create1(EPOLL_CLOEXEC);
	epoll_event ev{};
	ev.events = EPOLLIN;
	ev.data.u32 = client_tag;
	epoll_ctl(c->epfd, EPOLL_CTL_ADD, st.client_fd, &ev);
	ev.data.u32 = server_tag;
	epoll_ctl(c->epfd, EPOLL_CTL_ADD, st.server_fd, &ev);
	// Matches the EPOLLIN registered above, so the first server_update sees no false change.
	c->server_in = true;
	return c;
}

void streams_run(void *ctx)
{
	auto *c = static_cast<Streams *>(ctx);
	epoll_event evs[max_events];
	// Only input is watched at first, so the client must write before waiting or nothing would
	// ever arrive.
	client_write(c);
	for (;;) {
		const int n = epoll_wait(c->epfd, evs, max_events, -1);
		for (int i = 0; i < n; i++) {
			if (evs[i].data.u32 == client_tag) {
				if ((evs[i].events & EPOLLIN) && client_read(c))
					return;
				if (evs[i].events & EPOLLOUT)
					client_write(c);
			} else {
				if (evs[i].events & EPOLLOUT)
					server_flush(c);
				if (evs[i].events & EPOLLIN)
					server_read(c);
				// Runs after both the flush and the read, so one update covers their combined
				// effect.
				server_update(c);
			}
		}
	}
}

void streams_teardown(void *ctx)
{
	auto *c = static_cast<Streams *>(ctx);
	close(c->epfd);
	free(c);
}

// ---- footprint ----

struct Idle {
	int epfd;
	Heap heap;
};

void *idle_setup(const int *fds, int n)
{
	auto *c = static_cast<Idle *>(calloc(1, sizeof(Idle)));
	c->epfd = epoll_create1(EPOLL_CLOEXEC);
	c->heap.e = static_cast<HeapEntry *>(calloc(size_t(n), sizeof(HeapEntry)));
	const int64_t now = now_ns();
	for (int i = 0; i < n; i++) {
		epoll_event ev{};
		ev.events = EPOLLIN;
		ev.data.u32 = uint32_t(i);
		epoll_ctl(c->epfd, EPOLL_CTL_ADD, fds[i], &ev);
		// Expiries start a minute away and lie 1 ms apart: entry 5 is due after 60.005 s.
		c->heap.push(now + int64_t(60000 + i) * 1000000, i);
	}
	epoll_event evs[max_events];
	// A zero time-out polls once without blocking.
	epoll_wait(c->epfd, evs, max_events, 0);
	return c;
}

void idle_teardown(void *ctx)
{
	auto *c = static_cast<Idle *>(ctx);
	close(c->epfd);
	free(c->heap.e);
	free(c);
}

} // namespace

// The size per descriptor is 0 because only an index is kept, inside the kernel's registration; a
// timer costs one heap entry.
const Impl impl_epoll = {
    .name = "epoll",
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
    .library_file = nullptr,
    .fd_record = 0,
    .timer_record = sizeof(HeapEntry),
};

} // namespace bench

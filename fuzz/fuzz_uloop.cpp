// SPDX-License-Identifier: ISC
// Fuzzes the event loop: the input decodes into registrations, removals, timer arms and cancels,
// child records, nested passes and nested runs, made at the top and from inside every callback,
// on real eventfds and pipes (whose write ends may be closed to cause hang-ups). A model of the
// registries follows every step: the timer list must be exactly the list the insertion rule
// builds, in order; the child list sorted by pid in registration order; the dispatch frames
// must match the callbacks in progress. No callback may come for a descriptor after its removal
// (the single call owed after an error removal excepted), an edge-triggered callback never runs
// nested inside itself, and a timer fires only from the head of the list when it is due.

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "fuzz_input.h"
#include <orvo/uloop.h>

namespace
{

using orvo_fuzz::count_fds;
using orvo_fuzz::input;

constexpr int n_fds = 6;    // 0..2 eventfds, 3..5 pipes
constexpr int n_timers = 6; // plus the guard of a nested run
constexpr int n_procs = 4;
constexpr int max_depth = 4;
constexpr int max_frames = 64;

enum class reg { off, on, owed_once };

struct fd_slot {
	uloop_fd rec{};
	int write_end = -1; // pipes only
	bool is_pipe = false;
	reg state = reg::off;
	uint8_t flags = 0;
};

struct timer_slot {
	uloop_timeout rec{};
	bool on_grid = false; // expiry is a whole number of milliseconds from the run's base time
};

struct frame {
	uloop_fd *fd;
	bool live;
};

struct harness {
	input in;
	uloop loop{};
	fd_slot fds[n_fds];
	uloop_fd heartbeat{};
	timer_slot timers[n_timers + 1];
	uloop_process procs[n_procs]{};
	uloop_timeout *tmodel[n_timers + 1];
	int tcount = 0;
	uloop_process *pmodel[n_procs];
	int pcount = 0;
	frame frames[max_frames];
	int nframes = 0;
	int depth = 0;
	bool running = false; // a nested uloop_run is active
	// The loop's frame of the descriptor callback that returned last, while nothing else has run
	// since: a call in that same frame is the loop re-dispatching events it set aside.
	uloop_dispatch_frame *returned_frame = nullptr;
	uloop_fd *returned_fd = nullptr;
	timeval base{};

	harness(const uint8_t *d, size_t n) : in(d, n) {}
};

harness *H;
const bool tracing = getenv("ORVO_FUZZ_TRACE") != nullptr;

constexpr int guard = n_timers;

int diff_ms(const timeval &a, const timeval &b)
{
	int64_t sec = static_cast<int64_t>(a.tv_sec) - b.tv_sec;
	int64_t usec = static_cast<int64_t>(a.tv_usec) - b.tv_usec;
	return static_cast<int>(sec * 1000 + usec / 1000);
}

int slot_of(uloop_fd *d)
{
	for (int k = 0; k < n_fds; k++)
		if (&H->fds[k].rec == d)
			return k;
	return -1;
}

// ---- model checks ----

FUZZ_CHECKER void check_timers()
{
	harness &h = *H;
	list_link *head = &h.loop.timers;
	list_link *l = head->next;
	bool all_grid = true;
	for (int i = 0; i < h.tcount; i++) {
		FUZZ_CHECK(l != head);
		FUZZ_CHECK(l == &h.tmodel[i]->list);
		FUZZ_CHECK(l->next->prev == l);
		FUZZ_CHECK(h.tmodel[i]->pending);
		all_grid = all_grid && reinterpret_cast<timer_slot *>(h.tmodel[i])->on_grid;
		l = l->next;
	}
	FUZZ_CHECK(l == head);
	// On a common millisecond grid the difference rule is exact, and the list is then sorted by
	// expiry with ties in the order added; off the grid the rule is not transitive, and the exact
	// agreement with the model above is what holds.
	if (all_grid)
		for (int i = 1; i < h.tcount; i++)
			FUZZ_CHECK(diff_ms(h.tmodel[i - 1]->expires, h.tmodel[i]->expires) <= 0);
	for (auto &t : h.timers)
		if (!t.rec.pending)
			FUZZ_CHECK(t.rec.list.next == nullptr && t.rec.list.prev == nullptr);
}

FUZZ_CHECKER void check_children()
{
	harness &h = *H;
	list_link *head = &h.loop.children;
	list_link *l = head->next;
	for (int i = 0; i < h.pcount; i++) {
		FUZZ_CHECK(l == &h.pmodel[i]->list);
		FUZZ_CHECK(h.pmodel[i]->pending);
		if (i > 0)
			FUZZ_CHECK(h.pmodel[i - 1]->pid <= h.pmodel[i]->pid);
		l = l->next;
	}
	FUZZ_CHECK(l == head);
}

FUZZ_CHECKER void check_frames()
{
	harness &h = *H;
	uloop_dispatch_frame *f = h.loop.dispatch_stack;
	for (int i = h.nframes - 1; i >= 0; i--) {
		FUZZ_CHECK(f != nullptr);
		FUZZ_CHECK(f->fd == (h.frames[i].live ? h.frames[i].fd : nullptr));
		f = f->next;
	}
	FUZZ_CHECK(f == nullptr);
	FUZZ_CHECK(h.loop.ready_pos >= 0 && h.loop.ready_count >= 0);
	FUZZ_CHECK(h.loop.ready_pos + h.loop.ready_count <= ULOOP_MAX_EVENTS);
}

// Marks the callbacks in progress for d that its removal ends, as the loop does: the innermost
// one when d was edge-triggered, and every one holding events set aside for d.
// The loop's frames are matched from the outermost one: a callback that has just been entered
// has its frame on the loop's stack before the model has pushed its own.
void end_frame(uloop_fd *d, bool edge)
{
	harness &h = *H;
	uloop_dispatch_frame *real[max_frames + 1];
	int n = 0;
	for (uloop_dispatch_frame *f = h.loop.dispatch_stack; f && n <= max_frames; f = f->next)
		real[n++] = f;
	FUZZ_CHECK(n >= h.nframes);
	for (int i = h.nframes - 1; i >= 0; i--) {
		if (!h.frames[i].live || h.frames[i].fd != d)
			continue;
		if (edge || real[n - 1 - i]->deferred_events)
			h.frames[i].live = false;
		edge = false;
	}
}

// Takes note of descriptors the loop unregistered itself after an error or hang-up.
FUZZ_CHECKER void sync_fds()
{
	harness &h = *H;
	for (auto &s : h.fds) {
		if (s.state != reg::on)
			continue;
		if (!s.rec.registered) {
			FUZZ_CHECK(s.rec.error);
			FUZZ_CHECK(!(s.flags & ULOOP_FD_KEEP_ON_ERROR));
			FUZZ_CHECK(s.rec.flags == 0);
			end_frame(&s.rec, s.flags & ULOOP_FD_EDGE);
			s.state = reg::owed_once;
			s.flags = 0;
		} else {
			FUZZ_CHECK(s.rec.flags == s.flags);
		}
	}
}

FUZZ_CHECKER void check_all()
{
	sync_fds();
	check_timers();
	check_children();
	check_frames();
}

// ---- timers ----

void model_insert(uloop_timeout *t)
{
	harness &h = *H;
	int i = 0;
	while (i < h.tcount && diff_ms(h.tmodel[i]->expires, t->expires) < 1)
		i++;
	memmove(&h.tmodel[i + 1], &h.tmodel[i], sizeof(h.tmodel[0]) * static_cast<size_t>(h.tcount - i));
	h.tmodel[i] = t;
	h.tcount++;
}

void model_remove(uloop_timeout *t)
{
	harness &h = *H;
	for (int i = 0; i < h.tcount; i++)
		if (h.tmodel[i] == t) {
			memmove(&h.tmodel[i], &h.tmodel[i + 1],
			        sizeof(h.tmodel[0]) * static_cast<size_t>(h.tcount - i - 1));
			h.tcount--;
			return;
		}
	FUZZ_CHECK(false);
}

void run_ops();

void timer_fired(uloop_timeout *t)
{
	harness &h = *H;
	sync_fds();
	h.returned_frame = nullptr;
	// The timer step takes the head of the list, withdraws it, then calls it.
	FUZZ_CHECK(h.tcount > 0 && h.tmodel[0] == t);
	FUZZ_CHECK(!t->pending && t->list.next == nullptr && t->list.prev == nullptr);
	model_remove(t);
	timeval now;
	clock_monotonic(&now);
	FUZZ_CHECK(diff_ms(t->expires, now) <= 1);
	check_all();
	run_ops();
}

void timer_cb(uloop_timeout *t)
{
	timer_fired(t);
}

void guard_cb(uloop_timeout *t)
{
	timer_fired(t);
	H->loop.cancelled = true;
}

// Whole milliseconds elapsed since the base time, so that grid expiries stay near the present.
int elapsed_ms()
{
	timeval now;
	clock_monotonic(&now);
	return diff_ms(now, H->base);
}

void set_on_grid(timer_slot &t, int offset_ms)
{
	int ms = elapsed_ms() + offset_ms;
	t.rec.expires = H->base;
	t.rec.expires.tv_sec += ms / 1000;
	t.rec.expires.tv_usec += (ms % 1000) * 1000;
	if (t.rec.expires.tv_usec >= 1000000) {
		t.rec.expires.tv_sec++;
		t.rec.expires.tv_usec -= 1000000;
	} else if (t.rec.expires.tv_usec < 0) {
		t.rec.expires.tv_sec--;
		t.rec.expires.tv_usec += 1000000;
	}
	t.on_grid = true;
}

void op_arm(int j)
{
	harness &h = *H;
	timer_slot &t = h.timers[j];
	int offset = static_cast<int>(h.in.below(6)) - 3;
	if (t.rec.pending) {
		timeval was = t.rec.expires;
		FUZZ_CHECK(uloop_timeout_set(&t.rec, offset) == -1);
		FUZZ_CHECK(was.tv_sec == t.rec.expires.tv_sec && was.tv_usec == t.rec.expires.tv_usec);
		FUZZ_CHECK(uloop_add_timeout(&h.loop, &t.rec) == -1);
		return;
	}
	if (h.in.flag()) {
		timeval before, after;
		clock_monotonic(&before);
		FUZZ_CHECK(uloop_timeout_set(&t.rec, offset) == 0);
		clock_monotonic(&after);
		FUZZ_CHECK(diff_ms(t.rec.expires, before) >= offset - 1);
		FUZZ_CHECK(diff_ms(t.rec.expires, after) <= offset + 1);
		FUZZ_CHECK(!t.rec.pending);
		FUZZ_CHECK(uloop_timeout_remaining(&t.rec) == -1);
		t.on_grid = false;
	} else {
		set_on_grid(t, offset);
	}
	model_insert(&t.rec);
	FUZZ_CHECK(uloop_add_timeout(&h.loop, &t.rec) == 0);
	FUZZ_CHECK(t.rec.pending);
}

void op_cancel(int j)
{
	harness &h = *H;
	uloop_timeout &t = h.timers[j].rec;
	bool was = t.pending;
	FUZZ_CHECK(uloop_timeout_cancel(&t) == (was ? 0 : -1));
	if (was)
		model_remove(&t);
	FUZZ_CHECK(!t.pending);
}

// ---- descriptors ----

void drain(fd_slot &s)
{
	char buf[256];
	while (read(s.rec.fd, buf, s.is_pipe ? sizeof buf : 8) > 0) {
	}
}

void fd_cb(uloop_fd *d, unsigned int events)
{
	harness &h = *H;
	sync_fds();
	int k = slot_of(d);
	FUZZ_CHECK(k >= 0);
	fd_slot &s = h.fds[k];
	FUZZ_CHECK((events & ~static_cast<unsigned>(ULOOP_FD_READ | ULOOP_FD_WRITE)) == 0);
	if (tracing)
		fprintf(stderr, "%*scallback fd %d events %u flags %#x registered %d\n", 2 * h.depth, "", k,
		        events, d->flags, d->registered);
	// No callback after a removal; a descriptor the loop removed on error is owed one.
	FUZZ_CHECK(s.state != reg::off);
	if (s.state == reg::owed_once) {
		FUZZ_CHECK(!d->registered && d->error);
		s.state = reg::off;
	}
	// An edge-triggered callback is never dispatched anew while it is running further out. The one
	// way back in is the re-dispatch, in the frame that just returned, of events set aside for it
	// (the descriptor may have turned edge-triggered while nested in a level-triggered call).
	// A re-dispatch always carries events; a new dispatch may reuse the same frame storage.
	bool redispatch = h.loop.dispatch_stack == h.returned_frame && h.returned_fd == d && events != 0;
	h.returned_frame = nullptr;
	if ((d->flags & ULOOP_FD_EDGE) && !redispatch)
		for (int i = 0; i < h.nframes; i++)
			FUZZ_CHECK(!(h.frames[i].live && h.frames[i].fd == d));
	FUZZ_CHECK(h.nframes < max_frames);
	h.frames[h.nframes++] = frame{d, true};
	check_all();
	if (h.in.empty())
		drain(s);
	else
		run_ops();
	sync_fds();
	h.nframes--;
	h.returned_frame = h.loop.dispatch_stack;
	h.returned_fd = d;
}

void heartbeat_cb(uloop_fd *d, unsigned int)
{
	harness &h = *H;
	sync_fds();
	h.returned_frame = nullptr;
	FUZZ_CHECK(h.nframes < max_frames);
	h.frames[h.nframes++] = frame{d, true};
	check_all();
	if (!h.in.empty() && h.in.below(4) == 0)
		run_ops();
	h.nframes--;
}

void op_add_fd(int k)
{
	harness &h = *H;
	fd_slot &s = h.fds[k];
	static const uint8_t choices[] = {
	    ULOOP_FD_READ,
	    ULOOP_FD_READ | ULOOP_FD_EDGE,
	    ULOOP_FD_WRITE,
	    ULOOP_FD_WRITE | ULOOP_FD_EDGE,
	    ULOOP_FD_READ | ULOOP_FD_WRITE,
	    ULOOP_FD_READ | ULOOP_FD_WRITE | ULOOP_FD_EDGE,
	    ULOOP_FD_READ | ULOOP_FD_KEEP_ON_ERROR,
	    ULOOP_FD_READ | ULOOP_FD_EDGE | ULOOP_FD_KEEP_ON_ERROR,
	    ULOOP_FD_READ | ULOOP_FD_BLOCKING,
	    ULOOP_FD_EDGE,
	    0,
	};
	uint8_t flags = choices[h.in.below(sizeof choices)];
	bool was_registered = s.rec.registered;
	if (tracing)
		fprintf(stderr, "%*sadd fd %d flags %#x\n", 2 * h.depth, "", k, flags);
	int r = uloop_add_fd(&h.loop, &s.rec, flags);
	if (!(flags & (ULOOP_FD_READ | ULOOP_FD_WRITE))) {
		// Neither interest: the same as a removal.
		FUZZ_CHECK(r == 0);
		FUZZ_CHECK(!s.rec.registered);
		if (was_registered)
			end_frame(&s.rec, s.flags & ULOOP_FD_EDGE);
		s.state = reg::off;
		s.flags = 0;
		return;
	}
	FUZZ_CHECK(r == 0);
	FUZZ_CHECK(s.rec.registered && !s.rec.eof && !s.rec.error && s.rec.flags == flags);
	s.state = reg::on;
	s.flags = flags;
}

void op_remove_fd(int k)
{
	harness &h = *H;
	fd_slot &s = h.fds[k];
	bool was_registered = s.rec.registered;
	if (tracing)
		fprintf(stderr, "%*sremove fd %d\n", 2 * h.depth, "", k);
	FUZZ_CHECK(uloop_remove_fd(&h.loop, &s.rec) == 0);
	FUZZ_CHECK(!s.rec.registered);
	if (was_registered) {
		FUZZ_CHECK(s.rec.flags == 0);
		end_frame(&s.rec, s.flags & ULOOP_FD_EDGE);
	}
	s.state = reg::off;
	s.flags = 0;
}

void op_signal(int k)
{
	fd_slot &s = H->fds[k];
	if (s.is_pipe) {
		if (s.write_end >= 0) {
			char c = 'x';
			(void)!write(s.write_end, &c, 1);
		}
	} else {
		uint64_t one = 1;
		(void)!write(s.rec.fd, &one, sizeof one);
	}
}

void op_hangup(int k)
{
	fd_slot &s = H->fds[k];
	if (s.is_pipe && s.write_end >= 0) {
		close(s.write_end);
		s.write_end = -1;
	}
}

// ---- children ----

void op_process(int k)
{
	harness &h = *H;
	uloop_process &p = h.procs[k];
	if (p.pending) {
		FUZZ_CHECK(uloop_remove_process(&h.loop, &p) == 0);
		FUZZ_CHECK(!p.pending && p.list.next == nullptr && p.list.prev == nullptr);
		FUZZ_CHECK(uloop_remove_process(&h.loop, &p) == -1);
		for (int i = 0; i < h.pcount; i++)
			if (h.pmodel[i] == &p) {
				memmove(&h.pmodel[i], &h.pmodel[i + 1],
				        sizeof(h.pmodel[0]) * static_cast<size_t>(h.pcount - i - 1));
				h.pcount--;
				break;
			}
		return;
	}
	// Pids that no child of this process has: the records are never served.
	p.pid = 0x3ffffff0 + static_cast<pid_t>(h.in.below(3));
	FUZZ_CHECK(uloop_add_process(&h.loop, &p) == 0);
	FUZZ_CHECK(uloop_add_process(&h.loop, &p) == -1);
	int i = 0;
	while (i < h.pcount && h.pmodel[i]->pid <= p.pid)
		i++;
	memmove(&h.pmodel[i + 1], &h.pmodel[i], sizeof(h.pmodel[0]) * static_cast<size_t>(h.pcount - i));
	h.pmodel[i] = &p;
	h.pcount++;
}

void process_cb(uloop_process *, int)
{
	FUZZ_CHECK(!"a child record was served for a pid that never existed");
}

// ---- nesting ----

void op_pass()
{
	harness &h = *H;
	if (h.depth >= max_depth)
		return;
	h.depth++;
	h.returned_frame = nullptr;
	int r = uloop_process_events(&h.loop);
	h.depth--;
	h.returned_frame = nullptr;
	if (r == -1)
		FUZZ_CHECK(h.loop.cancelled);
	else
		FUZZ_CHECK(r == 0);
	// A nested run's guard may have cancelled the loop for the run still in progress.
	if (!h.running)
		h.loop.cancelled = false;
}

void op_run()
{
	harness &h = *H;
	if (h.running || h.depth >= max_depth - 1)
		return;
	timer_slot &g = h.timers[guard];
	if (g.rec.pending)
		return;
	int depth_before = h.loop.run_depth;
	set_on_grid(g, static_cast<int>(h.in.below(3)));
	model_insert(&g.rec);
	FUZZ_CHECK(uloop_add_timeout(&h.loop, &g.rec) == 0);
	h.running = true;
	h.depth++;
	h.returned_frame = nullptr;
	uloop_run(&h.loop);
	h.depth--;
	h.returned_frame = nullptr;
	h.running = false;
	FUZZ_CHECK(h.loop.cancelled && !g.rec.pending);
	FUZZ_CHECK(h.loop.run_depth == depth_before);
	h.loop.cancelled = false;
}

void op(unsigned code)
{
	harness &h = *H;
	if (tracing)
		fprintf(stderr, "%*sop %u (frames %d)\n", 2 * h.depth, "", code, h.nframes);
	switch (code) {
	case 0:
		op_add_fd(static_cast<int>(h.in.below(n_fds)));
		break;
	case 1:
		op_remove_fd(static_cast<int>(h.in.below(n_fds)));
		break;
	case 2:
	case 3:
		op_signal(static_cast<int>(h.in.below(n_fds)));
		break;
	case 4:
		drain(h.fds[h.in.below(n_fds)]);
		break;
	case 5:
		if (h.in.below(4) == 0)
			op_hangup(static_cast<int>(h.in.below(n_fds)));
		break;
	case 6:
	case 7:
		op_arm(static_cast<int>(h.in.below(n_timers)));
		break;
	case 8:
		op_cancel(static_cast<int>(h.in.below(n_timers)));
		break;
	case 9:
	case 10:
		op_pass();
		break;
	case 11:
		op_run();
		break;
	case 12:
		op_process(static_cast<int>(h.in.below(n_procs)));
		break;
	case 13:
		h.loop.reap_children = true;
		break;
	default: {
		// A callback that clears its own record's cb, or gives it back.
		fd_slot &s = h.fds[h.in.below(n_fds)];
		s.rec.cb = s.rec.cb ? nullptr : fd_cb;
		break;
	}
	}
	check_all();
}

// A callback's share of the input: a few operations, possibly none.
void run_ops()
{
	harness &h = *H;
	for (unsigned n = h.in.below(4); n > 0 && !h.in.empty(); n--)
		op(h.in.below(15));
}

void setup(harness &h)
{
	FUZZ_CHECK(uloop_init(&h.loop) == 0);
	clock_monotonic(&h.base);
	for (int k = 0; k < n_fds; k++) {
		fd_slot &s = h.fds[k];
		s.rec.cb = fd_cb;
		s.is_pipe = k >= 3;
		if (s.is_pipe) {
			int p[2];
			FUZZ_CHECK(pipe2(p, O_NONBLOCK | O_CLOEXEC) == 0);
			s.rec.fd = p[0];
			s.write_end = p[1];
		} else {
			s.rec.fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
			FUZZ_CHECK(s.rec.fd >= 0);
		}
	}
	// Always readable and never drained, so that no pass waits: the run stays quick and bounded.
	h.heartbeat.fd = eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC);
	FUZZ_CHECK(h.heartbeat.fd >= 0);
	h.heartbeat.cb = heartbeat_cb;
	FUZZ_CHECK(uloop_add_fd(&h.loop, &h.heartbeat, ULOOP_FD_READ) == 0);
	for (int j = 0; j <= n_timers; j++)
		h.timers[j].rec.cb = j == guard ? guard_cb : timer_cb;
	for (auto &p : h.procs)
		p.cb = process_cb;
}

void teardown(harness &h)
{
	uloop_destroy(&h.loop);
	FUZZ_CHECK(h.loop.epoll_fd == -1);
	for (auto &t : h.timers)
		FUZZ_CHECK(!t.rec.pending && t.rec.list.next == nullptr);
	for (auto &p : h.procs)
		FUZZ_CHECK(!p.pending && p.list.next == nullptr);
	for (auto &s : h.fds) {
		close(s.rec.fd);
		if (s.write_end >= 0)
			close(s.write_end);
	}
	close(h.heartbeat.fd);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const int fds_at_start = count_fds();
	harness h(data, size);
	H = &h;
	setup(h);
	check_all();
	for (int steps = 0; steps < 3000 && !h.in.empty(); steps++) {
		// At the top, passes are the most common step.
		unsigned code = h.in.below(20);
		op(code >= 15 ? 9 : code);
	}
	// With the input used up every callback drains its descriptor; a few passes settle the rest.
	for (int i = 0; i < 12; i++)
		op_pass();
	check_all();
	teardown(h);
	FUZZ_CHECK(count_fds() == fds_at_start);
	H = nullptr;
	return 0;
}

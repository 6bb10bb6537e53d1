// SPDX-License-Identifier: ISC
// Fuzzes the event loop: the input decodes into registrations, removals, timer arms and cancels,
// child records (of real children, and of pids that never exist), nested passes and nested runs,
// made at the top and from inside every callback, on real eventfds and pipes (whose write ends may
// be closed to cause hang-ups). A model of the
// registries follows every step: the timer list must be exactly the list the insertion rule
// builds, in order; the child list sorted by pid in registration order; the dispatch frames
// must match the callbacks in progress. No callback may come for a descriptor after its removal
// (the single call owed after an error removal excepted), an edge-triggered callback never runs
// nested inside itself, and a timer fires only from the head of the list when it is due. A child
// record is served once, only after its child exited, with that child's status, and every record
// of an exited child is served by the pass that next reaps. For part of the inputs a second loop
// lives beside the first, with a child of its own: while it lives each loop reaps only its own
// children, so the first loop's passes must leave that child unreaped, and the second loop's own
// pass serves it.

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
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
constexpr int n_children = 4; // real children per input, each made when its record is added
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

// A real child, which has exited when its record is added: released means it is a zombie that
// waits to be reaped.
struct child_slot {
	pid_t pid = 0;
	int code = 0;
	enum { released, reaped } state = released;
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
	int proc_child[n_procs];       // the child_slot a record watches, or -1 for a pid that never exists
	unsigned proc_serial[n_procs]; // when each record was added, counted in additions
	unsigned additions = 0;
	child_slot children[n_children];
	int nchildren = 0;
	uloop_timeout *tmodel[n_timers + 1];
	int tcount = 0;
	uloop_process *pmodel[n_procs];
	int pcount = 0;
	// Records of a pid whose batch is being served: the loop took them off its list, in order, and
	// serves them one by one; each stays registered until its turn.
	uloop_process *serving[n_procs];
	int nserving = 0;
	// The second loop: always readable through its heartbeat, so that its passes never wait, and
	// with at most one child record, whose child is other_child (or -1).
	uloop other{};
	bool other_live = false;
	uloop_fd other_beat{};
	uloop_process other_proc{};
	int other_child = -1;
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
	for (int i = 0; i < h.nserving; i++)
		FUZZ_CHECK(h.serving[i]->pending);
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

int proc_index(uloop_process *p)
{
	return static_cast<int>(p - H->procs);
}

// Takes p out of a model list; returns whether it was there.
bool take_out(uloop_process **list, int &count, uloop_process *p)
{
	for (int i = 0; i < count; i++)
		if (list[i] == p) {
			memmove(&list[i], &list[i + 1], sizeof(list[0]) * static_cast<size_t>(count - i - 1));
			count--;
			return true;
		}
	return false;
}

void model_remove_process(uloop_process *p)
{
	harness &h = *H;
	FUZZ_CHECK(take_out(h.pmodel, h.pcount, p) || take_out(h.serving, h.nserving, p));
}

// The loop serves a pid's records as one batch, taken off its list at once.
void model_serve(uloop_process *p)
{
	harness &h = *H;
	const pid_t pid = p->pid;
	if (take_out(h.pmodel, h.pcount, p)) {
		h.serving[h.nserving++] = p;
		for (int i = 0; i < h.pcount;)
			if (h.pmodel[i]->pid == pid) {
				h.serving[h.nserving++] = h.pmodel[i];
				take_out(h.pmodel, h.pcount, h.pmodel[i]);
			} else {
				i++;
			}
	}
	// In registration order: p is the first of its batch still waiting.
	for (int i = 0; i < h.nserving; i++)
		if (h.serving[i]->pid == pid) {
			FUZZ_CHECK(h.serving[i] == p);
			break;
		}
	FUZZ_CHECK(take_out(h.serving, h.nserving, p));
}

// A child that has exited and waits to be reaped, or -1 once this input has had its share. Signals
// stay blocked in the child, which runs none of the fuzzer's handlers; vfork copies nothing.
int fork_child()
{
	harness &h = *H;
	if (h.nchildren == n_children)
		return -1;
	child_slot &c = h.children[h.nchildren];
	c.code = h.in.byte();
	const int code = c.code;
	sigset_t all, old;
	sigfillset(&all);
	sigprocmask(SIG_BLOCK, &all, &old);
	const pid_t pid = vfork();
	if (pid == 0)
		_exit(code);
	sigprocmask(SIG_SETMASK, &old, nullptr);
	FUZZ_CHECK(pid > 0);
	siginfo_t info{};
	while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0)
		FUZZ_CHECK(errno == EINTR);
	c.pid = pid;
	c.state = child_slot::released;
	return h.nchildren++;
}

void op_process(int k)
{
	harness &h = *H;
	uloop_process &p = h.procs[k];
	if (p.pending) {
		FUZZ_CHECK(uloop_remove_process(&h.loop, &p) == 0);
		FUZZ_CHECK(!p.pending && p.list.next == nullptr && p.list.prev == nullptr);
		FUZZ_CHECK(uloop_remove_process(&h.loop, &p) == -1);
		model_remove_process(&p);
		return;
	}
	// A new child, another record for a child that has a record waiting (a child without one may be
	// gone already: the loop reaps every child), or a pid that no child of this process has, whose
	// record is never served.
	h.proc_child[k] = -1;
	switch (h.in.below(3)) {
	case 0:
		h.proc_child[k] = fork_child();
		break;
	case 1:
		for (int i = 0; i < h.pcount; i++)
			if (h.proc_child[proc_index(h.pmodel[i])] >= 0 && h.in.flag()) {
				h.proc_child[k] = h.proc_child[proc_index(h.pmodel[i])];
				break;
			}
		break;
	}
	if (h.proc_child[k] >= 0)
		p.pid = h.children[h.proc_child[k]].pid;
	else
		p.pid = 0x3ffffff0 + static_cast<pid_t>(h.in.below(3));
	FUZZ_CHECK(uloop_add_process(&h.loop, &p) == 0);
	FUZZ_CHECK(uloop_add_process(&h.loop, &p) == -1);
	h.proc_serial[k] = ++h.additions;
	int i = 0;
	while (i < h.pcount && h.pmodel[i]->pid <= p.pid)
		i++;
	memmove(&h.pmodel[i + 1], &h.pmodel[i], sizeof(h.pmodel[0]) * static_cast<size_t>(h.pcount - i));
	h.pmodel[i] = &p;
	h.pcount++;
}

void process_cb(uloop_process *p, int status)
{
	harness &h = *H;
	sync_fds();
	h.returned_frame = nullptr;
	const int k = proc_index(p);
	FUZZ_CHECK(k >= 0 && k < n_procs);
	FUZZ_CHECK(h.proc_child[k] >= 0); // a pid that never existed is never served
	child_slot &c = h.children[h.proc_child[k]];
	FUZZ_CHECK(c.pid == p->pid);
	FUZZ_CHECK(c.state == child_slot::released ||
	           c.state == child_slot::reaped); // reaped: a later record
	FUZZ_CHECK(WIFEXITED(status) && WEXITSTATUS(status) == c.code);
	FUZZ_CHECK(!p->pending && p->list.next == nullptr && p->list.prev == nullptr);
	c.state = child_slot::reaped;
	model_serve(p);
	check_all();
	run_ops();
}

// Once a pass has reaped, no record added before the pass began may still wait for a child that
// had exited (records added by its callbacks may come after its child step).
FUZZ_CHECKER void check_reaped(unsigned added_before)
{
	harness &h = *H;
	for (int k = 0; k < n_procs; k++)
		if (h.procs[k].pending && h.proc_child[k] >= 0 && h.proc_serial[k] <= added_before)
			FUZZ_CHECK(h.children[h.proc_child[k]].state != child_slot::released);
}

// Reaps the children the loop did not (a child whose records were removed may be gone already:
// the loop reaps every child, registered or not).
void end_children()
{
	harness &h = *H;
	for (int i = 0; i < h.nchildren; i++)
		if (h.children[i].state != child_slot::reaped)
			waitpid(h.children[i].pid, nullptr, WNOHANG); // it has exited: reaping it cannot wait
}

// ---- the second loop ----

void other_beat_cb(uloop_fd *, unsigned int) {}

void other_process_cb(uloop_process *p, int status)
{
	harness &h = *H;
	FUZZ_CHECK(p == &h.other_proc && h.other_child >= 0);
	child_slot &c = h.children[h.other_child];
	FUZZ_CHECK(c.pid == p->pid && c.state == child_slot::released);
	FUZZ_CHECK(WIFEXITED(status) && WEXITSTATUS(status) == c.code);
	FUZZ_CHECK(!p->pending);
	c.state = child_slot::reaped;
	h.other_child = -1;
}

// Opens the second loop, or destroys it with its record, leaving its child, if any, to whichever
// loop reaps next.
void op_other_loop()
{
	harness &h = *H;
	if (!h.other_live) {
		FUZZ_CHECK(uloop_init(&h.other) == 0);
		h.other_beat.fd = eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC);
		FUZZ_CHECK(h.other_beat.fd >= 0);
		h.other_beat.cb = other_beat_cb;
		FUZZ_CHECK(uloop_add_fd(&h.other, &h.other_beat, ULOOP_FD_READ) == 0);
		h.other_live = true;
		return;
	}
	uloop_destroy(&h.other);
	FUZZ_CHECK(!h.other_proc.pending && h.other_proc.list.next == nullptr);
	close(h.other_beat.fd);
	h.other_beat = uloop_fd{};
	h.other_live = false;
	h.other_child = -1;
}

// A new exited child registered with the second loop.
void op_other_child()
{
	harness &h = *H;
	if (!h.other_live || h.other_proc.pending)
		return;
	const int c = fork_child();
	if (c < 0)
		return;
	h.other_child = c;
	h.other_proc.pid = h.children[c].pid;
	h.other_proc.cb = other_process_cb;
	FUZZ_CHECK(uloop_add_process(&h.other, &h.other_proc) == 0);
}

// A pass of the second loop, which serves its exited child.
void op_other_pass()
{
	harness &h = *H;
	if (!h.other_live)
		return;
	h.other.reap_children = true;
	FUZZ_CHECK(uloop_process_events(&h.other) == 0);
	FUZZ_CHECK(!h.other_proc.pending && h.other_child == -1);
}

// While the second loop lives, its child is still there to be reaped, whatever the first loop's
// passes did.
FUZZ_CHECKER void check_other_child()
{
	harness &h = *H;
	if (!h.other_live || h.other_child < 0)
		return;
	siginfo_t info{};
	FUZZ_CHECK(waitid(P_PID, static_cast<id_t>(h.children[h.other_child].pid), &info,
	                  WEXITED | WNOHANG | WNOWAIT) == 0);
	FUZZ_CHECK(info.si_pid == h.children[h.other_child].pid);
}

// ---- nesting ----

void op_pass()
{
	harness &h = *H;
	if (h.depth >= max_depth)
		return;
	h.depth++;
	h.returned_frame = nullptr;
	const bool reaps = h.loop.reap_children;
	const unsigned added_before = h.additions;
	int r = uloop_process_events(&h.loop);
	h.depth--;
	h.returned_frame = nullptr;
	// A nested pass inside a child's callback may leave records of the batch being served; only a
	// pass that began and ended outside every callback has reaped all it could.
	if (reaps && h.depth == 0)
		check_reaped(added_before);
	if (reaps)
		check_other_child();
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

void op_add_fd_any()
{
	op_add_fd(static_cast<int>(H->in.below(n_fds)));
}

void op_remove_fd_any()
{
	op_remove_fd(static_cast<int>(H->in.below(n_fds)));
}

void op_signal_any()
{
	op_signal(static_cast<int>(H->in.below(n_fds)));
}

void op_drain_any()
{
	drain(H->fds[H->in.below(n_fds)]);
}

void op_hangup_rarely()
{
	if (H->in.below(4) == 0)
		op_hangup(static_cast<int>(H->in.below(n_fds)));
}

void op_arm_any()
{
	op_arm(static_cast<int>(H->in.below(n_timers)));
}

void op_cancel_any()
{
	op_cancel(static_cast<int>(H->in.below(n_timers)));
}

void op_process_any()
{
	op_process(static_cast<int>(H->in.below(n_procs)));
}

void op_request_reaping()
{
	H->loop.reap_children = true;
}

// A callback that clears its own record's cb, or gives it back.
void op_toggle_cb()
{
	fd_slot &s = H->fds[H->in.below(n_fds)];
	s.rec.cb = s.rec.cb ? nullptr : fd_cb;
}

const orvo_fuzz::operation<void (*)()> operations[] = {
    {1, "add fd", op_add_fd_any},
    {1, "remove fd", op_remove_fd_any},
    {2, "signal fd", op_signal_any},
    {1, "drain fd", op_drain_any},
    {1, "hang up a pipe", op_hangup_rarely},
    {2, "arm timer", op_arm_any},
    {1, "cancel timer", op_cancel_any},
    {2, "nested pass", op_pass},
    {1, "nested run", op_run},
    {1, "add or remove child record", op_process_any},
    {1, "request reaping", op_request_reaping},
    {1, "toggle fd callback", op_toggle_cb},
    {1, "open or close the second loop", op_other_loop},
    {1, "child of the second loop", op_other_child},
    {1, "pass of the second loop", op_other_pass},
};

void op(const orvo_fuzz::operation<void (*)()> &chosen)
{
	harness &h = *H;
	if (tracing)
		fprintf(stderr, "%*s%s (frames %d)\n", 2 * h.depth, "", chosen.name, h.nframes);
	chosen.run();
	check_all();
}

void op_any()
{
	op(orvo_fuzz::choose(H->in, operations));
}

// At the top, passes are the most common step.
const orvo_fuzz::operation<void (*)()> top_operations[] = {
    {16, "any operation", op_any},
    {5, "pass", op_pass},
};

// A callback's share of the input: a few operations, possibly none.
void run_ops()
{
	harness &h = *H;
	for (unsigned n = h.in.below(4); n > 0 && !h.in.empty(); n--)
		op_any();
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
	for (int k = 0; k < n_procs; k++) {
		h.procs[k].cb = process_cb;
		h.proc_child[k] = -1;
	}
}

void teardown(harness &h)
{
	if (h.other_live)
		op_other_loop();
	uloop_destroy(&h.loop);
	end_children();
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
		op(orvo_fuzz::choose(h.in, top_operations));
	}
	// With the input used up every callback drains its descriptor; a few passes settle the rest,
	// the first of them reaping whatever child has exited.
	h.loop.reap_children = true;
	for (int i = 0; i < 12; i++)
		op_pass();
	check_all();
	teardown(h);
	FUZZ_CHECK(count_fds() == fds_at_start);
	H = nullptr;
	return 0;
}

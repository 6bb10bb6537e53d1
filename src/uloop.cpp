// SPDX-License-Identifier: ISC
// The loop object: its registries (descriptors in epoll, timers by expiry, children by pid), the
// dispatch pass and the run loop with its signal dispositions.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "enclosing.h"
#include "export.h"
#include "insertion.h"
#include "list.h"
#include "misuse.h"
#include "running.h"
#include "time_diff.h"
#include "uloop.h"

using orvo::enclosing;
using orvo::list_empty;
using orvo::list_init;
using orvo::list_insert_before;
using orvo::list_splice_out;
using orvo::timeval_diff_ms;

namespace
{

constexpr unsigned int event_mask = ULOOP_FD_READ | ULOOP_FD_WRITE;

static_assert(ULOOP_MAX_EVENTS == 10, "one wait fetches at most ten descriptors");
static_assert(sizeof(uloop::ready) / sizeof(uloop::ready[0]) == ULOOP_MAX_EVENTS);
static_assert(sizeof(uloop::poll_events) / sizeof(uloop::poll_events[0]) == ULOOP_MAX_EVENTS);
static_assert(offsetof(uloop_timeout, list) == 0, "the link is the first field of a timer");
static_assert(offsetof(uloop_process, list) == 0, "the link is the first field of a child record");

uloop_timeout *timeout_of(list_link *l)
{
	return enclosing(l, &uloop_timeout::list);
}

uloop_process *process_of(list_link *l)
{
	return enclosing(l, &uloop_process::list);
}

// What the loops of a process share, under one lock: the count of live loops, which decides how a
// child step reaps, and the signal dispositions with the count of running loops (further down).
// The lock is the C library's, held only for a few system calls and never across a callback.
pthread_mutex_t process_lock = PTHREAD_MUTEX_INITIALIZER;

struct process_guard {
	process_guard() { pthread_mutex_lock(&process_lock); }
	~process_guard() { pthread_mutex_unlock(&process_lock); }
	process_guard(const process_guard &) = delete;
	process_guard &operator=(const process_guard &) = delete;
};

// A child of fork has only the thread that forked: the lock is taken around every fork, so that a
// child never starts with it held by a thread it does not have.
void lock_for_fork()
{
	pthread_mutex_lock(&process_lock);
}

void unlock_after_fork()
{
	pthread_mutex_unlock(&process_lock);
}

[[gnu::constructor]] void guard_forks()
{
	pthread_atfork(lock_for_fork, unlock_after_fork, unlock_after_fork);
}

// Loops initialised and not yet destroyed.
int live_loops;

} // namespace

// ---- set-up and tear-down ----

ORVO_EXPORT int uloop_init(struct uloop *loop)
{
	loop->dispatch_stack = nullptr;
	loop->cancelled = false;
	loop->reap_children = false;
	loop->ready_count = 0;
	loop->ready_pos = 0;
	loop->run_depth = 0;
	list_init(&loop->timers);
	list_init(&loop->children);

	// Created close-on-exec in the same call, so that no fork and exec on another thread can
	// inherit it. A failed creation leaves -1 here and errno as it failed (EMFILE for a full
	// descriptor table).
	loop->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
	if (loop->epoll_fd < 0)
		return -1;

	const process_guard hold;
	live_loops++;
	return 0;
}

ORVO_EXPORT struct uloop *uloop_new(void)
{
	auto *loop = static_cast<uloop *>(malloc(sizeof(uloop)));
	if (!loop)
		return nullptr;
	uloop_init(loop);
	return loop;
}

// Watched descriptors are not visited: the loop keeps no list of them.
ORVO_EXPORT void uloop_destroy(struct uloop *loop)
{
	if (loop->epoll_fd < 0)
		return;

	close(loop->epoll_fd);
	loop->epoll_fd = -1;
	{
		const process_guard hold;
		live_loops--;
	}

	for (list_link *l = loop->timers.next, *next; l != &loop->timers; l = next) {
		next = l->next;
		uloop_timeout_cancel(timeout_of(l));
	}
	for (list_link *l = loop->children.next, *next; l != &loop->children; l = next) {
		next = l->next;
		uloop_remove_process(loop, process_of(l));
	}
}

ORVO_EXPORT void uloop_delete(struct uloop **self)
{
	if (!self)
		orvo::misuse("uloop_delete", "self is null, not the address of a loop reference");
	// uloop_new returns null without heap storage; deleting that reference is harmless.
	if (*self) {
		uloop_destroy(*self);
		free(*self);
	}
	*self = nullptr;
}

// ---- descriptors ----

namespace
{

// The callbacks now running on this thread, innermost first (running.h). A thread-specific key
// holds the cell with the list's head, which lives in the frame of the thread's outermost
// uloop_run (or, without one, of the outermost callback): a callback that a run dispatches links
// itself in without a thread-specific store of its own. A thread_local would make glibc's builds
// need its dynamic linker's __tls_get_addr besides the C library. Without a key (none left in the
// process) nothing is known, and every registration request is made.
pthread_once_t key_once = PTHREAD_ONCE_INIT;
pthread_key_t running_key;
bool have_key;

void make_key()
{
	have_key = pthread_key_create(&running_key, nullptr) == 0;
}

orvo::running_callback **head_cell()
{
	pthread_once(&key_once, make_key);
	return have_key ? static_cast<orvo::running_callback **>(pthread_getspecific(running_key)) : nullptr;
}

orvo::running_callback *innermost()
{
	orvo::running_callback **cell = head_cell();
	return cell ? *cell : nullptr;
}

// The thread's cell: the one in place, or one made for the life of this object and taken away
// with it.
class thread_cell
{
      public:
	thread_cell() : cell_(head_cell())
	{
		if (!cell_ && have_key && pthread_setspecific(running_key, &head_) == 0) {
			cell_ = &head_;
			own_ = true;
		}
	}
	~thread_cell()
	{
		if (own_)
			pthread_setspecific(running_key, nullptr);
	}
	thread_cell(const thread_cell &) = delete;
	thread_cell &operator=(const thread_cell &) = delete;

	orvo::running_callback **get() const { return cell_; }

      private:
	orvo::running_callback *head_ = nullptr;
	orvo::running_callback **cell_;
	bool own_ = false;
};

// A registration that the request would leave as it is: the same flags, on a record this loop
// dispatches right now (so the registration is live and in this loop's epoll set), with no error
// or peer shutdown latched since (their events may not have been read yet).
bool unchanged(uloop *loop, const uloop_fd *d, unsigned int flags, const orvo::running_callback *running)
{
	if (!d->registered || d->flags != static_cast<uint8_t>(flags) || d->eof || d->error ||
	    loop->epoll_fd < 0)
		return false;
	return running && running->loop == loop;
}

} // namespace

orvo::running_callback *orvo::running_for(const uloop_fd *fd)
{
	for (running_callback *r = innermost(); r; r = r->outer) {
		if (r->fd == fd)
			return r;
	}
	return nullptr;
}

int orvo::add_fd(uloop *loop, uloop_fd *d, unsigned int flags, bool rearm, const running_callback *running)
{
	if (!(flags & (ULOOP_FD_READ | ULOOP_FD_WRITE)))
		return uloop_remove_fd(loop, d);

	// A level-triggered descriptor is reported for as long as it is ready, so the request would
	// change nothing; an edge-triggered one is reported again only by the request (re-arming).
	if ((!(flags & ULOOP_FD_EDGE) || !rearm) && unchanged(loop, d, flags, running))
		return 0;

	if (!d->registered && !(flags & ULOOP_FD_BLOCKING)) {
		const int fl = fcntl(d->fd, F_GETFL);
		fcntl(d->fd, F_SETFL, fl | O_NONBLOCK);
	}

	epoll_event ev{};
	if (flags & ULOOP_FD_READ)
		ev.events |= EPOLLIN | EPOLLRDHUP;
	if (flags & ULOOP_FD_WRITE)
		ev.events |= EPOLLOUT;
	if (flags & ULOOP_FD_EDGE)
		ev.events |= EPOLLET;
	ev.data.ptr = d;

	d->flags = static_cast<uint8_t>(flags);
	const int op = d->registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
	const int ret = epoll_ctl(loop->epoll_fd, op, d->fd, &ev);
	if (ret < 0)
		return ret;

	d->registered = true;
	d->eof = false;
	d->error = false;
	return 0;
}

// The owner may have stopped reading an edge-triggered descriptor early and count on the request
// to report it again, so only the descriptor stream, which knows, leaves such a one unchanged.
ORVO_EXPORT int uloop_add_fd(struct uloop *loop, struct uloop_fd *d, unsigned int flags)
{
	// Edge-triggered, the request is made whatever runs: no need to look.
	return orvo::add_fd(loop, d, flags, true, (flags & ULOOP_FD_EDGE) ? nullptr : orvo::running_for(d));
}

namespace
{

// Ends the re-dispatch of a descriptor being removed. An edge-triggered one has its innermost
// running frame cleared. A frame that holds events set aside for the descriptor is cleared too:
// the events were set aside while it was edge-triggered, and it may since have been switched to
// level-triggered, yet its callback must not be called again once it is out of the loop (its
// owner may already have released it).
void end_redispatch(uloop *loop, uloop_fd *d)
{
	bool edge = d->flags & ULOOP_FD_EDGE;
	for (uloop_dispatch_frame *f = loop->dispatch_stack; f; f = f->next) {
		if (f->fd != d)
			continue;
		if (edge || f->deferred_events)
			f->fd = nullptr;
		edge = false;
	}
}

} // namespace

// Clears the record's entries of the current batch and its running frames, so a pass in
// progress never reaches a descriptor removed under it.
ORVO_EXPORT int uloop_remove_fd(struct uloop *loop, struct uloop_fd *d)
{
	for (int i = 0; i < loop->ready_count; i++) {
		auto &entry = loop->ready[loop->ready_pos + i];
		if (entry.fd == d)
			entry.fd = nullptr;
	}

	if (!d->registered)
		return 0;

	d->registered = false;
	end_redispatch(loop, d);
	d->flags = 0;
	return epoll_ctl(loop->epoll_fd, EPOLL_CTL_DEL, d->fd, nullptr);
}

// ---- timers and children ----

// Timers the difference rule does not tell apart (equal expiries, or less than a millisecond
// apart) keep the order in which they were added; insertion.h says why the search is exact.
ORVO_EXPORT int uloop_add_timeout(struct uloop *loop, struct uloop_timeout *t)
{
	if (t->pending)
		return -1;

	const orvo::timer_place place(t->expires);
	list_link *n = orvo::insertion_point(
	    &loop->timers, [&](list_link *x) { return place.later(timeout_of(x)->expires); },
	    [&](list_link *x) { return place.probe(timeout_of(x)->expires); });
	list_insert_before(&t->list, n);
	t->pending = true;
	return 0;
}

ORVO_EXPORT int uloop_add_process(struct uloop *loop, struct uloop_process *p)
{
	if (p->pending)
		return -1;

	// Equal pids stay in registration order, so an element with pid <= p's bars everything up
	// to it exactly.
	const pid_t pid = p->pid;
	list_link *n = orvo::insertion_point(
	    &loop->children, [&](list_link *x) { return pid < process_of(x)->pid; },
	    [&](list_link *x) {
		    return process_of(x)->pid <= pid ? orvo::scan_step::barrier : orvo::scan_step::later;
	    });
	list_insert_before(&p->list, n);
	p->pending = true;
	return 0;
}

ORVO_EXPORT int uloop_remove_process(struct uloop *, struct uloop_process *p)
{
	if (!p->pending)
		return -1;

	orvo::list_unlink(&p->list);
	p->pending = false;
	return 0;
}

// ---- one pass ----

namespace
{

// Fires every timer due at one clock reading. A timer is idle before its callback runs, and the
// head is looked at afresh each time, so timers a callback adds are seen if they are due by the
// same reading.
void timer_step(uloop *loop)
{
	// Without a pending timer the pass needs no clock reading at all.
	if (list_empty(&loop->timers))
		return;

	timeval now;
	clock_monotonic(&now);
	while (!list_empty(&loop->timers)) {
		uloop_timeout *t = timeout_of(loop->timers.next);
		if (timeval_diff_ms(t->expires, now) > 0)
			break;
		uloop_timeout_cancel(t);
		if (t->cb)
			t->cb(t);
	}
}

// Serves every record registered for pid, in registration order. The records for pid (a run of the
// pid-ordered list) are first moved to a list of their own, and each is taken from its head: a
// callback may then unregister and release any other record, of this pid or another, and register
// new ones, without the walk holding a link it no longer owns. A record that its own callback
// registers again waits for the next exit of that pid.
void serve_child(uloop *loop, pid_t pid, int status)
{
	list_link *const head = &loop->children;
	list_link *first = head->next;
	while (first != head && process_of(first)->pid < pid)
		first = first->next;
	list_link *end = first;
	while (end != head && process_of(end)->pid == pid)
		end = end->next;
	if (first == end)
		return;

	list_link served;
	list_splice_out(first, end, &served);
	while (!list_empty(&served)) {
		uloop_process *p = process_of(served.next);
		uloop_remove_process(loop, p);
		p->cb(p, status);
	}
}

// The first record of the pid-ordered list whose pid is above pid, or the head.
list_link *first_after(list_link *head, pid_t pid)
{
	list_link *l = head->next;
	while (l != head && process_of(l)->pid <= pid)
		l = l->next;
	return l;
}

// Reaps the children registered with this loop. First, while the exited child that the system
// names (without reaping it) is one of this loop's, it is reaped and served: that is the usual case,
// and costs no question per registered pid. Once none has exited, the step is over; once the named
// child is another loop's or nobody's, each registered pid is asked for on its own, in ascending
// order. A pid of 0 or below is never asked for: waitpid would take it for a process group.
// Serving a pid runs callbacks that may change the list, so the walk then goes on from the head.
void reap_own(uloop *loop)
{
	list_link *const head = &loop->children;
	for (;;) {
		siginfo_t info;
		info.si_pid = 0;
		if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) < 0 || info.si_pid == 0)
			return;
		const pid_t pid = info.si_pid;
		list_link *l = head->next;
		while (l != head && process_of(l)->pid < pid)
			l = l->next;
		int status;
		if (l == head || process_of(l)->pid != pid || waitpid(pid, &status, WNOHANG) != pid)
			break;
		serve_child(loop, pid, status);
	}
	for (list_link *l = head->next; l != head;) {
		const pid_t pid = process_of(l)->pid;
		int status;
		if (pid > 0 && waitpid(pid, &status, WNOHANG) == pid) {
			serve_child(loop, pid, status);
			l = first_after(head, pid);
		} else {
			while (l != head && process_of(l)->pid == pid)
				l = l->next;
		}
	}
}

// With one loop in the process, every exited child is reaped: the registered ones are served, the
// statuses of the others discarded. With several, each loop reaps only its own registered children,
// so every exit reaches the loop it was registered with; children nobody registered are then left
// to the program, until a single loop remains. The count is asked and the child reaped under the
// lock, so that a loop initialised meanwhile waits for the reaping to finish: no child it goes on
// to start can be reaped here.
void child_step(uloop *loop)
{
	loop->reap_children = false;
	for (;;) {
		pid_t pid;
		int status;
		{
			const process_guard hold;
			if (live_loops > 1)
				break;
			pid = waitpid(-1, &status, WNOHANG);
		}
		if (pid <= 0)
			return;
		serve_child(loop, pid, status);
	}
	reap_own(loop);
}

// Milliseconds until the first timer, 0 when it is overdue, -1 (no limit) without timers.
int wait_time(uloop *loop)
{
	if (list_empty(&loop->timers))
		return -1;

	timeval now;
	clock_monotonic(&now);
	const int diff = timeval_diff_ms(timeout_of(loop->timers.next)->expires, now);
	return diff < 0 ? 0 : diff;
}

// Waits and translates the reported events into a new batch. Errors and hang-ups are latched in
// the record, which is removed first unless it asked to stay.
void fetch(uloop *loop, int timeout)
{
	loop->ready_pos = 0;
	const int n = epoll_wait(loop->epoll_fd, loop->poll_events, ULOOP_MAX_EVENTS, timeout);
	for (int i = 0; i < n; i++) {
		const unsigned int bits = loop->poll_events[i].events;
		auto *d = static_cast<uloop_fd *>(loop->poll_events[i].data.ptr);
		auto &entry = loop->ready[i];
		entry.fd = d;
		if (!d)
			continue;

		if (bits & (EPOLLERR | EPOLLHUP)) {
			d->error = true;
			if (!(d->flags & ULOOP_FD_KEEP_ON_ERROR))
				uloop_remove_fd(loop, d);
		}
		if (!(bits & (EPOLLIN | EPOLLOUT | EPOLLERR | EPOLLHUP | EPOLLRDHUP))) {
			entry.fd = nullptr;
			continue;
		}
		if (bits & EPOLLRDHUP)
			d->eof = true;
		entry.events =
		    ((bits & EPOLLIN) ? ULOOP_FD_READ : 0u) | ((bits & EPOLLOUT) ? ULOOP_FD_WRITE : 0u);
	}
	loop->ready_count = n < 0 ? 0 : n;
}

// True when d's callback is already running further out; the events are set aside for it.
bool defer_events(uloop *loop, uloop_fd *d, unsigned int events)
{
	for (uloop_dispatch_frame *f = loop->dispatch_stack; f; f = f->next) {
		if (f->fd == d) {
			f->deferred_events |= events;
			return true;
		}
	}
	return false;
}

// Calls d's callback, and calls it again for events set aside by nested passes meanwhile, until
// none were, the descriptor was removed while edge-triggered, or the callback cleared its cb.
void run_callback(uloop *loop, uloop_fd *d, unsigned int events)
{
	uloop_dispatch_frame frame;
	frame.next = loop->dispatch_stack;
	frame.fd = d;
	loop->dispatch_stack = &frame;
	const thread_cell cell;
	orvo::running_callback running{loop, d, nullptr, false};
	if (cell.get()) {
		running.outer = *cell.get();
		*cell.get() = &running;
	}

	for (;;) {
		frame.deferred_events = 0;
		d->cb(d, events);
		events = frame.deferred_events & event_mask;
		if (!frame.fd || !events || !d->cb)
			break;
	}

	if (cell.get())
		*cell.get() = running.outer;
	loop->dispatch_stack = frame.next;
}

// Dispatches the next entry of the batch that has a callback to call. The counters move before
// any callback, so nested passes go on with the following entry.
void dispatch(uloop *loop)
{
	while (loop->ready_count >= 1) {
		const auto entry = loop->ready[loop->ready_pos];
		loop->ready_pos++;
		loop->ready_count--;

		uloop_fd *d = entry.fd;
		if (!d || !d->cb)
			continue;
		if ((d->flags & ULOOP_FD_EDGE) && defer_events(loop, d, entry.events))
			continue;

		run_callback(loop, d, entry.events);
		return;
	}
}

} // namespace

ORVO_EXPORT int uloop_process_events(struct uloop *loop)
{
	timer_step(loop);

	if (loop->reap_children)
		child_step(loop);

	if (loop->cancelled)
		return -1;

	// Entries left from the last wait are dispatched without waiting, so the wait time (and its
	// clock read) is only needed when a new batch is fetched.
	if (loop->ready_count == 0)
		fetch(loop, wait_time(loop));
	dispatch(loop);
	return 0;
}

// ---- run loop and signal dispositions ----

namespace
{

// Empty on purpose: the one handler of SIGINT, SIGTERM and SIGCHLD only interrupts the wait; the
// owner sets the loop's flags.
void handle_signal(int) {}

// The dispositions found before the outermost uloop_run installed ours; one set for all loops,
// guarded by process_lock.
struct sigaction old_sigint;
struct sigaction old_sigterm;
struct sigaction old_sigchld;

// Loops of the process whose uloop_run is active, guarded by process_lock. The dispositions are
// process-wide, so they are put back only when the last of them returns, not while a loop run from
// another's callback ends; counting and installing, or counting and restoring, is one step under
// the lock, so that no loop entering on one thread finds the dispositions half restored by a loop
// leaving on another.
int running_loops;

// Replaces a default disposition only, saving it where there is a slot. No SA_RESTART: the wait
// must be interrupted.
void install_handler(int signum, void (*handler)(int), struct sigaction *saved)
{
	struct sigaction cur;
	sigaction(signum, nullptr, &cur);
	if (cur.sa_handler != SIG_DFL)
		return;
	if (saved)
		*saved = cur;
	cur.sa_handler = handler;
	cur.sa_flags = 0;
	sigaction(signum, &cur, nullptr);
}

// Puts the saved action back only where our handler is still in place.
void restore_handler(int signum, void (*handler)(int), const struct sigaction *saved)
{
	struct sigaction cur;
	sigaction(signum, nullptr, &cur);
	if (cur.sa_handler == handler)
		sigaction(signum, saved, nullptr);
}

// SIGPIPE goes from the default to ignored and is never restored, so writes to a closed peer fail
// with EPIPE instead of ending the process.
void install_signals()
{
	install_handler(SIGINT, handle_signal, &old_sigint);
	install_handler(SIGTERM, handle_signal, &old_sigterm);
	install_handler(SIGCHLD, handle_signal, &old_sigchld);
	install_handler(SIGPIPE, SIG_IGN, nullptr);
}

void restore_signals()
{
	restore_handler(SIGINT, handle_signal, &old_sigint);
	restore_handler(SIGTERM, handle_signal, &old_sigterm);
	restore_handler(SIGCHLD, handle_signal, &old_sigchld);
}

void enter_run()
{
	const process_guard hold;
	running_loops++;
	install_signals();
}

void leave_run()
{
	const process_guard hold;
	if (--running_loops == 0)
		restore_signals();
}

} // namespace

ORVO_EXPORT void uloop_run(struct uloop *loop)
{
	const thread_cell cell; // for the callbacks of every pass, made once
	if (loop->run_depth++ == 0)
		enter_run();

	loop->cancelled = false;
	while (!loop->cancelled)
		uloop_process_events(loop);

	if (--loop->run_depth == 0)
		leave_run();
}

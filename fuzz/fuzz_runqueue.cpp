// SPDX-License-Identifier: ISC
// Fuzzes the task queue: the input decodes into adds, completes, cancels, kills, stops, resumes
// and whole-queue operations, made at the top and from inside every callback the queue makes
// (run, cancel, kill, on_complete, the empty notification), with the loop's passes and a simulated
// passing of time in between, and now and then a process task with a real, short-lived child.
// A model keeps the order of both lists; after every step the queue must agree with it:
// running_count equals the length of the active list, queued/running/cancelled match the list a
// task is on, idle only with both lists empty, a task timer scheduled only while its task runs,
// run called only by a start pass within the limit, and the empty notification once per emptying.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fuzz_input.h"
#include <orvo/runqueue.h>

namespace
{

using orvo_fuzz::count_fds;
using orvo_fuzz::input;

constexpr int n_plain = 6;
constexpr int n_proc = 2;
constexpr int n_tasks = n_plain + n_proc;
constexpr int max_depth = 4;
constexpr int max_children = 2;

struct harness {
	input in;
	uloop loop{};
	uloop_fd heartbeat{};
	runqueue q{};
	runqueue_task plain[n_plain]{};
	runqueue_process proc[n_proc]{};
	runqueue_task *task[n_tasks];
	// Model of the two lists, in order.
	runqueue_task *active[n_tasks];
	int nactive = 0;
	runqueue_task *pending[n_tasks];
	int npending = 0;
	int depth = 0;
	int api = 0;           // run queue calls in progress since the innermost pass began
	bool notified = false; // the empty notification came since the last add
	bool quiet = false;    // tearing down: callbacks do nothing
	pid_t children[max_children];
	int nchildren = 0;

	harness(const uint8_t *d, size_t n) : in(d, n) {}
};

harness *H;

int index_of(runqueue_task *t)
{
	for (int i = 0; i < n_tasks; i++)
		if (H->task[i] == t)
			return i;
	return -1;
}

bool is_process(runqueue_task *t)
{
	return index_of(t) >= n_plain;
}

// ---- model ----

void remove_from(runqueue_task **list, int &n, runqueue_task *t)
{
	for (int i = 0; i < n; i++)
		if (list[i] == t) {
			memmove(&list[i], &list[i + 1], sizeof(list[0]) * static_cast<size_t>(n - i - 1));
			n--;
			return;
		}
}

bool in_list(runqueue_task **list, int n, runqueue_task *t)
{
	for (int i = 0; i < n; i++)
		if (list[i] == t)
			return true;
	return false;
}

// Completion is observed through the task's flags: a task that left the queue leaves the model.
FUZZ_CHECKER void sync_model()
{
	harness &h = *H;
	for (int i = 0; i < n_tasks; i++) {
		runqueue_task *t = h.task[i];
		if (!t->queued) {
			remove_from(h.active, h.nactive, t);
			remove_from(h.pending, h.npending, t);
		}
	}
}

FUZZ_CHECKER void check_list(safe_list *head, runqueue_task **model, int n, bool running)
{
	list_link *l = head->list.next;
	for (int i = 0; i < n; i++) {
		FUZZ_CHECK(l != &head->list);
		auto *t = reinterpret_cast<runqueue_task *>(l);
		FUZZ_CHECK(t == model[i]);
		FUZZ_CHECK(t->queued && t->running == running);
		FUZZ_CHECK(t->queue == &H->q);
		FUZZ_CHECK(!t->cancelled || t->running);
		FUZZ_CHECK(l->next->prev == l);
		l = l->next;
	}
	FUZZ_CHECK(l == &head->list);
}

FUZZ_CHECKER void check_all()
{
	harness &h = *H;
	sync_model();
	check_list(&h.q.active, h.active, h.nactive, true);
	check_list(&h.q.pending, h.pending, h.npending, false);
	FUZZ_CHECK(h.q.running_count == h.nactive);
	if (h.q.idle)
		FUZZ_CHECK(h.nactive == 0 && h.npending == 0);
	for (auto *t : h.task) {
		if (!in_list(h.active, h.nactive, t) && !in_list(h.pending, h.npending, t))
			FUZZ_CHECK(!t->queued && !t->running && !t->cancelled);
		// A task's timer runs only while the task does.
		if (t->timer.pending)
			FUZZ_CHECK(t->queued && t->running);
	}
}

// Every call into the run queue goes through here, so that run can tell where it was called from.
template <class F> void api(F f)
{
	H->api++;
	f();
	H->api--;
	check_all();
}

void run_ops();

// ---- the task type and callbacks ----

void task_run(runqueue *q, runqueue_task *t)
{
	harness &h = *H;
	sync_model();
	// Only a start pass starts a task, never a run queue call on the way.
	FUZZ_CHECK(h.api == 0);
	FUZZ_CHECK(q == &h.q && !q->stopped);
	FUZZ_CHECK(t->queued && t->running && !t->cancelled);
	// It was the first waiting task and is now the last running one.
	FUZZ_CHECK(h.npending > 0 && h.pending[0] == t);
	remove_from(h.pending, h.npending, t);
	h.active[h.nactive++] = t;
	FUZZ_CHECK(reinterpret_cast<runqueue_task *>(q->active.list.prev) == t);
	if (q->max_running > 0)
		FUZZ_CHECK(q->running_count <= q->max_running);
	FUZZ_CHECK(q->max_running >= 0);
	check_all();
	if (!h.quiet)
		run_ops();
}

void task_cancel(runqueue *q, runqueue_task *t, int)
{
	harness &h = *H;
	FUZZ_CHECK(q == &h.q);
	FUZZ_CHECK(t->queued && t->running && t->cancelled);
	check_all();
	if (!h.quiet)
		run_ops();
}

void task_kill(runqueue *q, runqueue_task *)
{
	harness &h = *H;
	FUZZ_CHECK(q == &h.q);
	check_all();
	if (!h.quiet)
		run_ops();
}

void task_complete(runqueue *q, runqueue_task *t)
{
	harness &h = *H;
	FUZZ_CHECK(q == &h.q);
	FUZZ_CHECK(!t->queued && !t->running && !t->cancelled);
	FUZZ_CHECK(!t->timer.pending);
	check_all();
	if (!h.quiet)
		run_ops();
}

void queue_empty(runqueue *q)
{
	harness &h = *H;
	FUZZ_CHECK(q == &h.q);
	FUZZ_CHECK(q->idle && h.nactive == 0 && h.npending == 0);
	// Once per emptying.
	FUZZ_CHECK(!h.notified);
	h.notified = true;
	check_all();
	if (!h.quiet)
		run_ops();
}

const runqueue_task_type full_type = {"full", task_run, task_cancel, task_kill};
const runqueue_task_type bare_type = {"bare", task_run, nullptr, nullptr};
const runqueue_task_type norun_type = {"norun", nullptr, task_cancel, task_kill};

void heartbeat_cb(uloop_fd *, unsigned int) {}

// ---- operations ----

void op_add(runqueue_task *t, bool first)
{
	harness &h = *H;
	if (is_process(t))
		return; // process tasks enter through runqueue_process_add only
	bool running = h.in.flag();
	bool was_queued = t->queued;
	bool refused = !t->type->run && !running;
	if (!was_queued && !t->timer.pending && h.in.below(4) == 0) {
		t->run_timeout_ms = static_cast<int>(h.in.below(4));
		t->cancel_timeout_ms = static_cast<int>(h.in.below(4));
		t->cancel_arg = h.in.byte();
	}
	if (refused) {
		// The queue says so on standard error; keep the fuzzer's log readable.
		int saved = dup(2);
		int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
		dup2(null, 2);
		api([&] {
			first ? runqueue_task_add_first(&h.q, t, running)
			      : runqueue_task_add(&h.q, t, running);
		});
		dup2(saved, 2);
		close(saved);
		close(null);
		FUZZ_CHECK(t->queued == was_queued);
		return;
	}
	bool idle = h.q.idle;
	h.api++;
	first ? runqueue_task_add_first(&h.q, t, running) : runqueue_task_add(&h.q, t, running);
	h.api--;
	if (was_queued) {
		FUZZ_CHECK(h.q.idle == idle);
		check_all();
		return;
	}
	FUZZ_CHECK(t->queued && t->running == running && !t->cancelled && t->queue == &h.q);
	FUZZ_CHECK(!h.q.idle && h.q.kick.pending);
	runqueue_task **list = running ? h.active : h.pending;
	int &n = running ? h.nactive : h.npending;
	if (first) {
		memmove(&list[1], &list[0], sizeof(list[0]) * static_cast<size_t>(n));
		list[0] = t;
		n++;
	} else {
		list[n++] = t;
	}
	h.notified = false;
	check_all();
}

void op_process_add(int k)
{
	harness &h = *H;
	runqueue_process &p = h.proc[k];
	if (p.proc.pending || p.task.queued || h.nchildren >= max_children)
		return;
	// Signals stay blocked in the child until it is gone, so a cancel that reaches it early does
	// not run the fuzzer's own handlers there.
	sigset_t all, old;
	sigfillset(&all);
	sigprocmask(SIG_BLOCK, &all, &old);
	// vfork: the parent goes on once the child has exited, and nothing is copied.
	pid_t pid = vfork();
	if (pid == 0)
		_exit(0);
	sigprocmask(SIG_SETMASK, &old, nullptr);
	FUZZ_CHECK(pid > 0);
	// Wait until it has exited, without reaping it: the loop's child step is to do that.
	siginfo_t info;
	int r;
	while ((r = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT)) < 0 && errno == EINTR) {
	}
	FUZZ_CHECK(r == 0);
	h.children[h.nchildren++] = pid;
	h.api++;
	runqueue_process_add(&h.q, &p, pid);
	h.api--;
	// Registered, and queued as running at the end of the active list.
	FUZZ_CHECK(p.proc.pending && p.proc.pid == pid);
	FUZZ_CHECK(p.task.type != nullptr);
	FUZZ_CHECK(p.task.queued && p.task.running);
	h.active[h.nactive++] = &p.task;
	h.notified = false;
	check_all();
}

// Time passes: every scheduled timer comes 1 to 4 ms closer. Only the microsecond part moves, so
// the differences between scheduled timers, and thereby their order, stay exactly the same.
void op_advance()
{
	harness &h = *H;
	int ms = 1 + static_cast<int>(h.in.below(4));
	for (list_link *l = h.loop.timers.next; l != &h.loop.timers; l = l->next)
		reinterpret_cast<uloop_timeout *>(l)->expires.tv_usec -= ms * 1000;
}

void op_pass()
{
	harness &h = *H;
	if (h.depth >= max_depth)
		return;
	if (h.in.flag())
		op_advance();
	int saved = h.api;
	h.api = 0;
	h.depth++;
	FUZZ_CHECK(uloop_process_events(&h.loop) == 0);
	h.depth--;
	h.api = saved;
	check_all();
}

using task_operation = orvo_fuzz::operation<void (*)(runqueue_task *)>;

// Each step acts on a task the input chose first, or on the queue.
const task_operation operations[] = {
    {2, "add", [](runqueue_task *t) { op_add(t, false); }},
    {1, "add first", [](runqueue_task *t) { op_add(t, true); }},
    {1, "complete", [](runqueue_task *t) { api([&] { runqueue_task_complete(t); }); }},
    {1, "cancel",
     [](runqueue_task *t) {
	     int arg = H->in.byte();
	     if (is_process(t))
		     arg = H->in.flag() ? SIGKILL : 0;
	     api([&] { runqueue_task_cancel(t, arg); });
     }},
    {1, "kill", [](runqueue_task *t) { api([&] { runqueue_task_kill(t); }); }},
    {1, "stop the queue",
     [](runqueue_task *) {
	     api([&] { runqueue_stop(&H->q); });
	     FUZZ_CHECK(H->q.stopped);
     }},
    {1, "resume the queue", [](runqueue_task *) { api([&] { runqueue_resume(&H->q); }); }},
    {1, "cancel the pending", [](runqueue_task *) { api([&] { runqueue_cancel_pending(&H->q); }); }},
    {1, "cancel the active", [](runqueue_task *) { api([&] { runqueue_cancel_active(&H->q); }); }},
    {1, "cancel every task", [](runqueue_task *) { api([&] { runqueue_cancel(&H->q); }); }},
    {1, "kill every task",
     [](runqueue_task *) {
	     api([&] { runqueue_kill(&H->q); });
	     FUZZ_CHECK(!H->q.kick.pending);
     }},
    {1, "add a child's task",
     [](runqueue_task *) {
	     if (H->in.below(8) == 0)
		     op_process_add(static_cast<int>(H->in.below(n_proc)));
     }},
    {1, "request reaping", [](runqueue_task *) { H->loop.reap_children = true; }},
    {3, "pass", [](runqueue_task *) { op_pass(); }},
};

void op()
{
	harness &h = *H;
	runqueue_task *t = h.task[h.in.below(n_tasks)];
	orvo_fuzz::choose(h.in, operations).run(t);
}

void run_ops()
{
	harness &h = *H;
	for (unsigned n = h.in.below(4); n > 0 && !h.in.empty(); n--)
		op();
}

void setup(harness &h)
{
	FUZZ_CHECK(uloop_init(&h.loop) == 0);
	// Always readable, so that no pass waits: time is advanced by the harness instead.
	h.heartbeat.fd = eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC);
	FUZZ_CHECK(h.heartbeat.fd >= 0);
	h.heartbeat.cb = heartbeat_cb;
	FUZZ_CHECK(uloop_add_fd(&h.loop, &h.heartbeat, ULOOP_FD_READ) == 0);
	h.q.max_running = static_cast<int>(h.in.below(5)) - 1;
	if (h.in.flag())
		h.q.empty_cb = queue_empty;
	runqueue_init(&h.q, &h.loop);
	FUZZ_CHECK(h.q.loop == &h.loop);
	FUZZ_CHECK(h.q.active.list.next == &h.q.active.list && h.q.pending.list.next == &h.q.pending.list);
	static const runqueue_task_type *types[] = {&full_type, &full_type, &bare_type, &norun_type};
	for (int i = 0; i < n_plain; i++) {
		h.plain[i].type = types[h.in.below(4)];
		if (h.in.below(4) != 0)
			h.plain[i].on_complete = task_complete;
		h.task[i] = &h.plain[i];
	}
	for (int i = 0; i < n_proc; i++) {
		// A null type makes the queue use its own process type.
		h.proc[i].task.on_complete = h.in.flag() ? task_complete : nullptr;
		h.task[n_plain + i] = &h.proc[i].task;
	}
}

void teardown(harness &h)
{
	h.quiet = true;
	api([&] { runqueue_kill(&h.q); });
	FUZZ_CHECK(h.nactive == 0 && h.npending == 0 && h.q.running_count == 0);
	FUZZ_CHECK(!h.q.kick.pending);
	for (auto *t : h.task)
		FUZZ_CHECK(!t->queued && !t->timer.pending);
	for (int i = 0; i < h.nchildren; i++) {
		int status;
		waitpid(h.children[i], &status, 0);
	}
	uloop_destroy(&h.loop);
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
	for (int steps = 0; steps < 3000 && !h.in.empty(); steps++)
		op();
	teardown(h);
	FUZZ_CHECK(count_fds() == fds_at_start);
	H = nullptr;
	return 0;
}

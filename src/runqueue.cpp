// Task queue: caller-owned tasks started under a limit on how many run at once, with run and
// cancel time-outs, and process tasks that end with their child.
//
// Adding never starts a task from inside the call: it only asks for a start pass, which the
// queue's kick timer runs 1 ms later from the loop. Any number of requests before the kick fires
// share one pass, because a scheduled kick keeps its expiry.
#include "runqueue.h"

#include <signal.h>
#include <stddef.h>
#include <stdio.h>

#include "list.h"

namespace
{

static_assert(offsetof(runqueue_task, list) == 0, "a task's address is its list element's address");
static_assert(offsetof(runqueue_process, task) == 0, "a process task's address is its task's address");
static_assert(offsetof(safe_list, list) == 0, "a list element's address is its link's address");

constexpr int kick_delay_ms = 1;

void __runqueue_start_next(uloop_timeout *kick);
void __runqueue_empty_cb(uloop_timeout *kick);
void __runqueue_task_timeout(uloop_timeout *timer);
void __runqueue_proc_cb(uloop_process *proc, int status);

// Process tasks have no run operation: their child is started by the caller.
const runqueue_task_type runqueue_proc_type = {
    "process",
    nullptr,
    runqueue_process_cancel_cb,
    runqueue_process_kill_cb,
};

// Computes the expiry and schedules the timer; a timer already scheduled keeps its expiry.
void _runqueue_arm(uloop *loop, uloop_timeout *timer, int ms)
{
	uloop_timeout_set(timer, ms);
	uloop_add_timeout(loop, timer);
}

// The callback is stored even when the kick is already scheduled, so it then runs the new one.
void _runqueue_arm_kick(runqueue *q, uloop_timeout_handler cb)
{
	q->kick.cb = cb;
	_runqueue_arm(q->loop, &q->kick, kick_delay_ms);
}

bool _runqueue_list_empty(const safe_list *head)
{
	return orvo::list_empty(&head->list);
}

runqueue_task *_runqueue_first(safe_list *head)
{
	return orvo::enclosing(orvo::enclosing(head->list.next, &safe_list::list), &runqueue_task::list);
}

// Requests a start pass; an idle queue has nothing to start.
void runqueue_start_next(runqueue *q)
{
	if (q->idle)
		return;
	_runqueue_arm_kick(q, __runqueue_start_next);
}

void _runqueue_task_add(runqueue *q, runqueue_task *t, bool running, bool first)
{
	if (t->queued)
		return;
	if (!t->type->run && !running) {
		fputs("BUG: inactive task added without run() callback\n", stderr);
		return;
	}

	safe_list *target = &q->pending;
	if (running) {
		q->running_count++;
		target = &q->active;
	}
	t->timer.cb = __runqueue_task_timeout;
	t->queue = q;
	if (first)
		safe_list_add_first(&t->list, target);
	else
		safe_list_add(&t->list, target);
	t->queued = true;
	t->cancelled = false;
	t->running = running;

	q->idle = false;
	_runqueue_arm_kick(q, __runqueue_start_next);
}

// Starts the first waiting task; false when the queue is stopped, nothing waits or the limit is
// reached. Called afresh for every task, so what a run operation changes counts at once.
bool _runqueue_start_one(runqueue *q)
{
	if (q->stopped || _runqueue_list_empty(&q->pending))
		return false;
	if (q->max_running && q->running_count >= q->max_running)
		return false;

	runqueue_task *t = _runqueue_first(&q->pending);
	safe_list_del(&t->list);
	safe_list_add(&t->list, &q->active);
	t->running = true;
	q->running_count++;
	if (t->run_timeout_ms)
		_runqueue_arm(q->loop, &t->timer, t->run_timeout_ms);
	t->type->run(q, t);
	return true;
}

// The start pass; when it leaves both lists empty it schedules the empty notification once.
void __runqueue_start_next(uloop_timeout *kick)
{
	runqueue *q = orvo::enclosing(kick, &runqueue::kick);
	while (_runqueue_start_one(q))
		;

	if (q->idle || !_runqueue_list_empty(&q->active) || !_runqueue_list_empty(&q->pending))
		return;
	q->idle = true;
	if (q->empty_cb)
		_runqueue_arm_kick(q, __runqueue_empty_cb);
}

// idle stays set, so the notification is not repeated until a task is added again.
void __runqueue_empty_cb(uloop_timeout *kick)
{
	runqueue *q = orvo::enclosing(kick, &runqueue::kick);
	if (q->empty_cb)
		q->empty_cb(q);
}

// An expired run time-out cancels the task; an expired cancel time-out kills it.
void __runqueue_task_timeout(uloop_timeout *timer)
{
	runqueue_task *t = orvo::enclosing(timer, &runqueue_task::timer);
	if (t->cancelled)
		runqueue_task_kill(t);
	else
		runqueue_task_cancel(t, t->cancel_arg);
}

int __runqueue_cancel(void *, safe_list *element)
{
	runqueue_task_cancel(orvo::enclosing(element, &runqueue_task::list), 0);
	return 0;
}

// The loop has reaped the child and unregistered it; the exit status is not kept.
void __runqueue_proc_cb(uloop_process *proc, int)
{
	runqueue_process *p = orvo::enclosing(proc, &runqueue_process::proc);
	runqueue_task_complete(&p->task);
}

// A pid of 0 or below would signal the caller's process group or every process it may signal.
void _runqueue_signal_child(const runqueue_process *p, int signo)
{
	if (p->proc.pid > 0)
		kill(p->proc.pid, signo);
}

} // namespace

// Sets up both lists empty and stores the loop; the caller has set the other fields.
extern "C" [[gnu::visibility("default")]] void runqueue_init(runqueue *q, uloop *loop)
{
	safe_list_init_head(&q->active);
	safe_list_init_head(&q->pending);
	q->loop = loop;
}

extern "C" [[gnu::visibility("default")]] void runqueue_task_add(runqueue *q, runqueue_task *t, bool running)
{
	_runqueue_task_add(q, t, running, false);
}

extern "C" [[gnu::visibility("default")]] void runqueue_task_add_first(runqueue *q, runqueue_task *t,
                                                                       bool running)
{
	_runqueue_task_add(q, t, running, true);
}

extern "C" [[gnu::visibility("default")]] void runqueue_stop(runqueue *q)
{
	q->stopped = true;
}

extern "C" [[gnu::visibility("default")]] void runqueue_resume(runqueue *q)
{
	q->stopped = false;
	runqueue_start_next(q);
}

// Flags are cleared before on_complete, so the callback may add the task again.
extern "C" [[gnu::visibility("default")]] void runqueue_task_complete(runqueue_task *t)
{
	if (!t->queued)
		return;
	runqueue *q = t->queue;
	if (t->running)
		q->running_count--;
	uloop_timeout_cancel(&t->timer);
	safe_list_del(&t->list);
	t->queued = false;
	t->running = false;
	t->cancelled = false;
	if (t->on_complete)
		t->on_complete(q, t);
	runqueue_start_next(q);
}

// A waiting task is completed at once; a running one is asked to stop and stays until it ends.
extern "C" [[gnu::visibility("default")]] void runqueue_task_cancel(runqueue_task *t, int arg)
{
	if (!t->queued)
		return;
	if (!t->running) {
		runqueue_task_complete(t);
		return;
	}
	t->cancelled = true;
	if (t->cancel_timeout_ms)
		_runqueue_arm(t->queue->loop, &t->timer, t->cancel_timeout_ms);
	if (t->type->cancel)
		t->type->cancel(t->queue, t, arg);
}

// The type's kill runs after on_complete, so the task's storage must outlive that callback.
extern "C" [[gnu::visibility("default")]] void runqueue_task_kill(runqueue_task *t)
{
	if (!t->queued)
		return;
	runqueue *q = t->queue;
	bool was_running = t->running;
	runqueue_task_complete(t);
	if (was_running && t->type->kill)
		t->type->kill(q, t);
	runqueue_start_next(q);
}

extern "C" [[gnu::visibility("default")]] void runqueue_cancel_pending(runqueue *q)
{
	safe_list_for_each(&q->pending, __runqueue_cancel, nullptr);
}

extern "C" [[gnu::visibility("default")]] void runqueue_cancel_active(runqueue *q)
{
	safe_list_for_each(&q->active, __runqueue_cancel, nullptr);
}

extern "C" [[gnu::visibility("default")]] void runqueue_cancel(runqueue *q)
{
	runqueue_cancel_pending(q);
	runqueue_cancel_active(q);
}

// Ends every task and leaves neither a start pass nor an empty notification scheduled.
extern "C" [[gnu::visibility("default")]] void runqueue_kill(runqueue *q)
{
	while (!_runqueue_list_empty(&q->active))
		runqueue_task_kill(_runqueue_first(&q->active));
	runqueue_cancel_pending(q);
	uloop_timeout_cancel(&q->kick);
}

// A task already running (its own run operation started the child) stays where it is.
extern "C" [[gnu::visibility("default")]] void runqueue_process_add(runqueue *q, runqueue_process *p,
                                                                    pid_t pid)
{
	if (p->proc.pending)
		return;
	p->proc.pid = pid;
	p->proc.cb = __runqueue_proc_cb;
	if (!p->task.type)
		p->task.type = &runqueue_proc_type;
	uloop_add_process(q->loop, &p->proc);
	if (p->task.running)
		return;
	runqueue_task_add(q, &p->task, true);
}

// Signals the child (SIGTERM for 0); it stays registered, and its exit completes the task.
extern "C" [[gnu::visibility("default")]] void runqueue_process_cancel_cb(runqueue *, runqueue_task *t,
                                                                          int signo)
{
	const runqueue_process *p = orvo::enclosing(t, &runqueue_process::task);
	_runqueue_signal_child(p, signo ? signo : SIGTERM);
}

// Unregisters the child first, so its exit is no longer reported, then sends it SIGKILL.
extern "C" [[gnu::visibility("default")]] void runqueue_process_kill_cb(runqueue *q, runqueue_task *t)
{
	runqueue_process *p = orvo::enclosing(t, &runqueue_process::task);
	uloop_remove_process(q->loop, &p->proc);
	_runqueue_signal_child(p, SIGKILL);
}

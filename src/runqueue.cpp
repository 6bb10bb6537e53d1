// SPDX-License-Identifier: ISC
// Task queue. Adding never starts a task from inside the call: it only asks for a start pass,
// which the queue's kick timer runs 1 ms later from the loop. Any number of requests before the
// kick fires share one pass, because a scheduled kick keeps its expiry.
#include "runqueue.h"

#include <signal.h>
#include <stddef.h>
#include <stdio.h>

#include "enclosing.h"
#include "export.h"
#include "list.h"

namespace
{

static_assert(offsetof(runqueue_task, list) == 0, "a task's address is its list element's address");
static_assert(offsetof(runqueue_process, task) == 0, "a process task's address is its task's address");

constexpr int kick_delay_ms = 1;

void start_pass(uloop_timeout *kick);
void notify_empty(uloop_timeout *kick);
void task_timer_expired(uloop_timeout *timer);

// Process tasks have no run operation: their child is started by the caller.
const runqueue_task_type process_type = {
    "process",
    nullptr,
    runqueue_process_cancel_cb,
    runqueue_process_kill_cb,
};

// Computes the expiry and schedules the timer; a timer already scheduled keeps its expiry.
void arm(uloop *loop, uloop_timeout *timer, int ms)
{
	uloop_timeout_set(timer, ms);
	uloop_add_timeout(loop, timer);
}

// The callback is stored even when the kick is already scheduled, so it then runs the new one.
void arm_kick(runqueue *q, uloop_timeout_handler cb)
{
	q->kick.cb = cb;
	arm(q->loop, &q->kick, kick_delay_ms);
}

bool is_empty(const safe_list *head)
{
	return orvo::list_empty(&head->list);
}

runqueue_task *first_task(safe_list *head)
{
	return orvo::enclosing(orvo::enclosing(head->list.next, &safe_list::list), &runqueue_task::list);
}

// Requests a start pass; an idle queue has nothing to start.
void request_start_pass(runqueue *q)
{
	if (q->idle)
		return;
	arm_kick(q, start_pass);
}

void add_task(runqueue *q, runqueue_task *t, bool running, bool first)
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
	t->timer.cb = task_timer_expired;
	t->queue = q;
	if (first)
		safe_list_add_first(&t->list, target);
	else
		safe_list_add(&t->list, target);
	t->queued = true;
	t->cancelled = false;
	t->running = running;

	q->idle = false;
	arm_kick(q, start_pass);
}

// Starts the first waiting task; false when the queue is stopped, nothing waits or the limit is
// reached. Called afresh for every task, so what a run operation changes counts at once.
bool start_one(runqueue *q)
{
	if (q->stopped || is_empty(&q->pending))
		return false;
	if (q->max_running && q->running_count >= q->max_running)
		return false;

	runqueue_task *t = first_task(&q->pending);
	safe_list_del(&t->list);
	safe_list_add(&t->list, &q->active);
	t->running = true;
	q->running_count++;
	if (t->run_timeout_ms)
		arm(q->loop, &t->timer, t->run_timeout_ms);
	t->type->run(q, t);
	return true;
}

// The start pass; when it leaves both lists empty it schedules the empty notification once.
void start_pass(uloop_timeout *kick)
{
	runqueue *q = orvo::enclosing(kick, &runqueue::kick);
	while (start_one(q))
		;

	if (q->idle || !is_empty(&q->active) || !is_empty(&q->pending))
		return;
	q->idle = true;
	if (q->empty_cb)
		arm_kick(q, notify_empty);
}

// idle stays set, so the notification is not repeated until a task is added again.
void notify_empty(uloop_timeout *kick)
{
	runqueue *q = orvo::enclosing(kick, &runqueue::kick);
	if (q->empty_cb)
		q->empty_cb(q);
}

// An expired run time-out cancels the task; an expired cancel time-out kills it.
void task_timer_expired(uloop_timeout *timer)
{
	runqueue_task *t = orvo::enclosing(timer, &runqueue_task::timer);
	if (t->cancelled)
		runqueue_task_kill(t);
	else
		runqueue_task_cancel(t, t->cancel_arg);
}

int cancel_element(void *, safe_list *element)
{
	runqueue_task_cancel(orvo::enclosing(element, &runqueue_task::list), 0);
	return 0;
}

int kill_element(void *, safe_list *element)
{
	runqueue_task_kill(orvo::enclosing(element, &runqueue_task::list));
	return 0;
}

// The loop has reaped the child and unregistered it; the exit status is not kept.
void child_exited(uloop_process *proc, int)
{
	runqueue_process *p = orvo::enclosing(proc, &runqueue_process::proc);
	runqueue_task_complete(&p->task);
}

// A pid of 0 or below would signal the caller's process group or every process it may signal.
void signal_child(const runqueue_process *p, int signo)
{
	if (p->proc.pid > 0)
		kill(p->proc.pid, signo);
}

} // namespace

ORVO_EXPORT void runqueue_init(runqueue *q, uloop *loop)
{
	safe_list_init_head(&q->active);
	safe_list_init_head(&q->pending);
	q->loop = loop;
}

ORVO_EXPORT void runqueue_task_add(runqueue *q, runqueue_task *t, bool running)
{
	add_task(q, t, running, false);
}

ORVO_EXPORT void runqueue_task_add_first(runqueue *q, runqueue_task *t, bool running)
{
	add_task(q, t, running, true);
}

ORVO_EXPORT void runqueue_stop(runqueue *q)
{
	q->stopped = true;
}

ORVO_EXPORT void runqueue_resume(runqueue *q)
{
	q->stopped = false;
	request_start_pass(q);
}

// Flags are cleared before on_complete, so the callback may add the task again.
ORVO_EXPORT void runqueue_task_complete(runqueue_task *t)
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
	request_start_pass(q);
}

ORVO_EXPORT void runqueue_task_cancel(runqueue_task *t, int arg)
{
	if (!t->queued)
		return;
	if (!t->running) {
		runqueue_task_complete(t);
		return;
	}
	t->cancelled = true;
	if (t->cancel_timeout_ms)
		arm(t->queue->loop, &t->timer, t->cancel_timeout_ms);
	if (t->type->cancel)
		t->type->cancel(t->queue, t, arg);
}

// The completion requests the start pass. The kill operation that follows needs no second request:
// whatever it does that lets a task start (adding, completing, resuming) requests one itself.
ORVO_EXPORT void runqueue_task_kill(runqueue_task *t)
{
	if (!t->queued)
		return;
	runqueue *q = t->queue;
	bool was_running = t->running;
	runqueue_task_complete(t);
	if (was_running && t->type->kill)
		t->type->kill(q, t);
}

ORVO_EXPORT void runqueue_cancel_pending(runqueue *q)
{
	safe_list_for_each(&q->pending, cancel_element, nullptr);
}

ORVO_EXPORT void runqueue_cancel_active(runqueue *q)
{
	safe_list_for_each(&q->active, cancel_element, nullptr);
}

ORVO_EXPORT void runqueue_cancel(runqueue *q)
{
	runqueue_cancel_pending(q);
	runqueue_cancel_active(q);
}

// One walk over the active list kills each task that was running at the call once, first to last.
// The walk leaves out what is added during it, so a task that its on_complete adds again (a daemon
// restarting its workers) stays as it was put, instead of being killed again for ever.
ORVO_EXPORT void runqueue_kill(runqueue *q)
{
	safe_list_for_each(&q->active, kill_element, nullptr);
	runqueue_cancel_pending(q);
	uloop_timeout_cancel(&q->kick);
}

ORVO_EXPORT void runqueue_process_add(runqueue *q, runqueue_process *p, pid_t pid)
{
	if (p->proc.pending)
		return;
	p->proc.pid = pid;
	p->proc.cb = child_exited;
	if (!p->task.type)
		p->task.type = &process_type;
	uloop_add_process(q->loop, &p->proc);
	if (p->task.running)
		return;
	runqueue_task_add(q, &p->task, true);
}

ORVO_EXPORT void runqueue_process_cancel_cb(runqueue *, runqueue_task *t, int signo)
{
	const runqueue_process *p = orvo::enclosing(t, &runqueue_process::task);
	signal_child(p, signo ? signo : SIGTERM);
}

// The child leaves the loop before the signal, so its exit no longer reaches the task.
ORVO_EXPORT void runqueue_process_kill_cb(runqueue *q, runqueue_task *t)
{
	runqueue_process *p = orvo::enclosing(t, &runqueue_process::task);
	uloop_remove_process(q->loop, &p->proc);
	signal_child(p, SIGKILL);
}

/* SPDX-License-Identifier: ISC */
/* Task queue: caller-owned tasks started under a concurrency limit, with run and cancel time-outs. */
#ifndef ORVO_RUNQUEUE_H
#define ORVO_RUNQUEUE_H

#include <stdbool.h>
#include <sys/types.h>

#include "safe_list.h"
#include "uloop.h"

#ifdef __cplusplus
extern "C" {
#endif

struct runqueue;
struct runqueue_task;

/* A task's operations, as a rule one constant table shared by many tasks. run may be null only
 * for tasks always added as running; cancel and kill may be null. */
struct runqueue_task_type {
	const char *name;
	void (*run)(struct runqueue *q, struct runqueue_task *t);
	void (*cancel)(struct runqueue *q, struct runqueue_task *t, int arg);
	void (*kill)(struct runqueue *q, struct runqueue_task *t);
};

/* A queue: running tasks on active, waiting ones on pending, and the kick timer that runs start
 * passes and the empty notification. When a start pass leaves both lists empty, empty_cb (may be
 * null) is called 1 ms later, once until a task is added again. */
struct runqueue {
	struct safe_list active, pending;
	struct uloop_timeout kick;
	int running_count, max_running;
	bool stopped, idle;
	void (*empty_cb)(struct runqueue *q);
	struct uloop *loop;
};

/* A task. Zero-fill it and set type and, as wanted, on_complete, the two time-outs in ms (0: none)
 * and cancel_arg (handed to cancel when the run time-out expires); the queue sets the rest. */
struct runqueue_task {
	struct safe_list list;
	const struct runqueue_task_type *type;
	struct runqueue *queue;
	void (*on_complete)(struct runqueue *q, struct runqueue_task *t);
	struct uloop_timeout timer;
	int run_timeout_ms, cancel_timeout_ms, cancel_arg;
	bool queued, running, cancelled;
};

/* A task whose work is a child process. */
struct runqueue_process {
	struct runqueue_task task;
	struct uloop_process proc;
};

/* Sets up both lists empty and binds the queue to the loop that schedules its timers and
 * registers its children. Zero-fill the record and set max_running (0: no limit) and empty_cb
 * first; nothing else is touched. */
void runqueue_init(struct runqueue *q, struct uloop *loop);

/* Queues the task last on the active list (running: its work was started by the caller, no run
 * and no run time-out) or on the pending list, and requests a start pass 1 ms later; nothing
 * starts inside the call. A task already queued is left alone; a waiting task whose type has no
 * run operation is refused with a line on standard error. */
void runqueue_task_add(struct runqueue *q, struct runqueue_task *t, bool running);

/* As runqueue_task_add, but the task becomes the first of its list. */
void runqueue_task_add_first(struct runqueue *q, struct runqueue_task *t, bool running);

/* Start passes start nothing until runqueue_resume; running tasks go on. */
void runqueue_stop(struct runqueue *q);

/* Lets start passes start tasks again and requests one. */
void runqueue_resume(struct runqueue *q);

/* The task leaves its queue, its on_complete runs (it may add the task again) and a start pass is
 * requested. Ignored for a task that is not queued. */
void runqueue_task_complete(struct runqueue_task *t);

/* A waiting task is completed at once. A running one is marked cancelled, its timer is armed for
 * cancel_timeout_ms (an armed run time-out keeps its expiry) and its type's cancel gets arg; it
 * stays queued until it completes or its timer kills it. */
void runqueue_task_cancel(struct runqueue_task *t, int arg);

/* Completes the task; if it was running, its type's kill follows on_complete, so the task's
 * storage must outlive on_complete. */
void runqueue_task_kill(struct runqueue_task *t);

/* Cancels every waiting task with argument 0, in list order. */
void runqueue_cancel_pending(struct runqueue *q);

/* Cancels every running task with argument 0, in list order. */
void runqueue_cancel_active(struct runqueue *q);

/* runqueue_cancel_pending, then runqueue_cancel_active. */
void runqueue_cancel(struct runqueue *q);

/* Kills each task that is running at the call once, first to last, then completes the waiting
 * ones and unschedules the kick: no start pass or empty notification follows. A task that its
 * on_complete adds again during the call (a daemon restarting its workers) is not killed again: it
 * stays as that on_complete put it, running, or waiting until a later add, completion or
 * runqueue_resume requests a start pass; one added again as waiting while the waiting tasks are
 * completed is completed once more, and stays as its on_complete then puts it. The kill walks the
 * active list once with safe_list_for_each, which must leave out elements added during the walk,
 * as the shipped list component does. */
void runqueue_kill(struct runqueue *q);

/* Registers the child pid with the queue's loop and queues the task as running; its exit, reaped
 * once the owner sets the loop's reap_children, completes the task. A null type becomes the
 * queue's own "process" type. A task already queued stays where it is (as when its own run
 * operation started the child); a record whose child is still registered is left alone. */
void runqueue_process_add(struct runqueue *q, struct runqueue_process *p, pid_t pid);

/* Cancel operation for the task of a runqueue_process: sends signo (SIGTERM for 0) to the child,
 * which stays registered. Sends nothing for a pid of 0 or below. */
void runqueue_process_cancel_cb(struct runqueue *q, struct runqueue_task *t, int signo);

/* Kill operation for the task of a runqueue_process: unregisters the child from the queue's loop,
 * then sends it SIGKILL (nothing for a pid of 0 or below). */
void runqueue_process_kill_cb(struct runqueue *q, struct runqueue_task *t);

#ifdef __cplusplus
}
#endif

#endif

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

struct runqueue_task_type {
	const char *name;
	void (*run)(struct runqueue *q, struct runqueue_task *t);
	void (*cancel)(struct runqueue *q, struct runqueue_task *t, int arg);
	void (*kill)(struct runqueue *q, struct runqueue_task *t);
};

struct runqueue {
	struct safe_list active, pending;
	struct uloop_timeout kick;
	int running_count, max_running;
	bool stopped, idle;
	void (*empty_cb)(struct runqueue *q);
	struct uloop *loop;
};

struct runqueue_task {
	struct safe_list list;
	const struct runqueue_task_type *type;
	struct runqueue *queue;
	void (*on_complete)(struct runqueue *q, struct runqueue_task *t);
	struct uloop_timeout timer;
	int run_timeout_ms, cancel_timeout_ms, cancel_arg;
	bool queued, running, cancelled;
};

struct runqueue_process {
	struct runqueue_task task;
	struct uloop_process proc;
};

void runqueue_init(struct runqueue *q, struct uloop *loop);
void runqueue_task_add(struct runqueue *q, struct runqueue_task *t, bool running);
void runqueue_task_add_first(struct runqueue *q, struct runqueue_task *t, bool running);
void runqueue_stop(struct runqueue *q);
void runqueue_resume(struct runqueue *q);
void runqueue_task_complete(struct runqueue_task *t);
void runqueue_task_cancel(struct runqueue_task *t, int arg);
void runqueue_task_kill(struct runqueue_task *t);
void runqueue_cancel_pending(struct runqueue *q);
void runqueue_cancel_active(struct runqueue *q);
void runqueue_cancel(struct runqueue *q);
void runqueue_kill(struct runqueue *q);
void runqueue_process_add(struct runqueue *q, struct runqueue_process *p, pid_t pid);
void runqueue_process_cancel_cb(struct runqueue *q, struct runqueue_task *t, int signo);
void runqueue_process_kill_cb(struct runqueue *q, struct runqueue_task *t);

#ifdef __cplusplus
}
#endif

#endif

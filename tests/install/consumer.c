/* SPDX-License-Identifier: ISC */
/* A C program that uses liborvo as a small daemon does: a loop, a timer, one task on a queue and a
 * log line. The install test builds it against an installed tree, once with the list component
 * that orvo brings and once (OWN_LIST) with the program's own four list calls, which must be the
 * ones liborvo.so.0 then calls. Exits 0 when the task ran once before the guard timer fired. */
#include <stdio.h>

#include <orvo/runqueue.h>
#include <orvo/ulog.h>
#include <orvo/uloop.h>
#include <orvo/version.h>

#ifdef OWN_LIST
int own_list_calls(void);
#endif

static struct uloop loop;
static struct runqueue queue;
static struct runqueue_task task;
static int runs;

static void task_run(struct runqueue *q, struct runqueue_task *t)
{
	(void)q;
	runs++;
	runqueue_task_complete(t);
}

static void queue_empty(struct runqueue *q)
{
	q->loop->cancelled = true;
}

static void guard_expired(struct uloop_timeout *t)
{
	(void)t;
	loop.cancelled = true;
}

static const struct runqueue_task_type task_type = {.name = "once", .run = task_run};

int main(void)
{
	struct uloop_timeout guard = {.cb = guard_expired};

	if (uloop_init(&loop) < 0)
		return 1;
	queue.empty_cb = queue_empty;
	runqueue_init(&queue, &loop);
	task.type = &task_type;
	runqueue_task_add(&queue, &task, false);
	uloop_timeout_set(&guard, 5000);
	uloop_add_timeout(&loop, &guard);
	uloop_run(&loop);
	uloop_destroy(&loop);

	ulog_open(ULOG_TO_STDERR, LOG_USER, "consumer");
	ulog(LOG_INFO, "task ran %d time(s)\n", runs);
	ulog_close();
	printf("liborvo %s (%d.%d.%d)\n", ORVO_VERSION_STRING, ORVO_VERSION_MAJOR, ORVO_VERSION_MINOR,
	       ORVO_VERSION_PATCH);
#ifdef OWN_LIST
	printf("own list: %d calls\n", own_list_calls());
	if (own_list_calls() == 0)
		return 1;
#endif
	return runs == 1 ? 0 : 1;
}

/* SPDX-License-Identifier: ISC */
/* A C program using the task queue the way a daemon does: it links liborvo and our list component,
 * and runs a queue of child processes, at most two at a time. Each job's run operation forks its
 * child and hands it to the queue; one child never ends by itself and is stopped by its run
 * time-out (SIGTERM). The program exits 0 when every job completed within the limit. */
#define _POSIX_C_SOURCE 200809L

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <orvo/runqueue.h>

enum { JOBS = 6, MAX_RUNNING = 2, STUCK_JOB = 3 };

struct job {
	struct runqueue_process proc; /* first: the queue's task pointer is the job's address */
	int index;
	bool cancelled;
	bool completed;
};

static struct uloop loop;
static struct runqueue queue;
static struct job jobs[JOBS];
static struct uloop_timeout reaper, guard;
static int running_now, most_running, completed, order[JOBS];
static bool timed_out;

static void child_main(int index)
{
	signal(SIGTERM, SIG_DFL);
	alarm(10);
	if (index == STUCK_JOB)
		for (;;)
			pause();
	_exit(index);
}

static void job_run(struct runqueue *q, struct runqueue_task *t)
{
	struct job *j = (struct job *)t;
	pid_t pid;

	fflush(NULL);
	pid = fork();
	if (pid == 0)
		child_main(j->index);
	if (++running_now > most_running)
		most_running = running_now;
	runqueue_process_add(q, &j->proc, pid);
}

static void job_cancel(struct runqueue *q, struct runqueue_task *t, int signo)
{
	((struct job *)t)->cancelled = true;
	runqueue_process_cancel_cb(q, t, signo);
}

static const struct runqueue_task_type job_type = {
    "job",
    job_run,
    job_cancel,
    runqueue_process_kill_cb,
};

static void job_done(struct runqueue *q, struct runqueue_task *t)
{
	struct job *j = (struct job *)t;

	(void)q;
	j->completed = true;
	running_now--;
	order[completed++] = j->index;
}

static void queue_empty(struct runqueue *q)
{
	q->loop->cancelled = true;
}

/* The owner asks the loop to reap exited children; here simply every two milliseconds. */
static void reap_cb(struct uloop_timeout *t)
{
	loop.reap_children = true;
	uloop_timeout_set(t, 2);
	uloop_add_timeout(&loop, t);
}

static void guard_cb(struct uloop_timeout *t)
{
	(void)t;
	timed_out = true;
	loop.cancelled = true;
}

int main(void)
{
	int i, failures = 0;

	alarm(30);
	if (uloop_init(&loop) != 0) {
		perror("uloop_init");
		return 1;
	}
	queue.max_running = MAX_RUNNING;
	queue.empty_cb = queue_empty;
	runqueue_init(&queue, &loop);

	for (i = 0; i < JOBS; i++) {
		jobs[i].index = i;
		jobs[i].proc.task.type = &job_type;
		jobs[i].proc.task.on_complete = job_done;
		if (i == STUCK_JOB) {
			jobs[i].proc.task.run_timeout_ms = 50;
			jobs[i].proc.task.cancel_timeout_ms = 2000;
		}
		runqueue_task_add(&queue, &jobs[i].proc.task, false);
	}

	reaper.cb = reap_cb;
	reap_cb(&reaper);
	guard.cb = guard_cb;
	uloop_timeout_set(&guard, 5000);
	uloop_add_timeout(&loop, &guard);
	uloop_run(&loop);

	if (timed_out) {
		fprintf(stderr, "c_runqueue: the queue did not empty in time\n");
		failures++;
	}
	if (completed != JOBS || most_running > MAX_RUNNING || queue.running_count != 0) {
		fprintf(stderr, "c_runqueue: %d of %d jobs completed, at most %d running, %d still counted\n",
		        completed, JOBS, most_running, queue.running_count);
		failures++;
	}
	for (i = 0; i < JOBS; i++) {
		if (jobs[i].cancelled != (i == STUCK_JOB) || !jobs[i].completed) {
			fprintf(stderr, "c_runqueue: job %d cancelled %d completed %d\n", i,
			        jobs[i].cancelled, jobs[i].completed);
			failures++;
		}
	}

	runqueue_kill(&queue);
	uloop_destroy(&loop);
	printf("c_runqueue: %d jobs completed, at most %d running; order", completed, most_running);
	for (i = 0; i < completed; i++)
		printf(" %d", order[i]);
	printf("\n");
	return failures ? 1 : 0;
}

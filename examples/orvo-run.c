/* SPDX-License-Identifier: ISC */
/* orvo-run: runs commands as child processes on a run queue, a few at a time, with time-outs.
 *
 *   orvo-run [-j N] [-t MS] [-k MS] [--] COMMAND [ARG...] [::: COMMAND [ARG...]]...
 *
 * Each command is an argument vector handed to execvp, never to a shell. At most N run at once
 * (-j, 0 for no limit). A command still running after -t MS is asked to stop with SIGTERM; one
 * still running -k MS after that is killed with SIGKILL. One line per command tells its pid, how it
 * ended and how long it ran. Each command runs in a process group of its own, and the signals go
 * to the whole group, so that what a command started itself (a shell's children) ends with it and
 * holds no pipe open after it. SIGINT or SIGTERM cancels everything, a second one kills what still
 * runs; the exit status is 0 only when every command exited with 0. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <orvo/runqueue.h>
#include <orvo/uloop.h>

#include "cmdline.h"
#include "container_of.h"

/* One command: a process task with what orvo-run reports about it. */
struct job {
	struct runqueue_process proc; /* task first, then the child record the loop reaps */
	char **argv;
	int index;
	int64_t started;
	int status;     /* wait status, valid once exited */
	bool exited;    /* the loop reaped the child */
	bool timed_out; /* the run time-out asked the child to stop */
	bool interrupted;
};

static struct uloop loop;
static struct runqueue queue;
static int wake_pipe[2] = {-1, -1};
static struct uloop_fd wake;
static volatile sig_atomic_t stop_requests;
static int failures;

/* SIGCHLD asks the loop to reap; SIGINT and SIGTERM ask us to cancel. The byte in the pipe wakes
 * a wait that began just before the flag was set. */
static void on_signal(int sig)
{
	int saved = errno;
	char c = (char)sig;

	if (sig == SIGCHLD)
		loop.reap_children = true;
	else
		stop_requests++;
	if (write(wake_pipe[1], &c, 1) < 0) {
		/* the pipe is full, so the loop is awake anyway */
	}
	errno = saved;
}

static void wake_cb(struct uloop_fd *fd, unsigned int events)
{
	static int handled;
	char buf[16];

	(void)events;
	while (read(fd->fd, buf, sizeof buf) > 0)
		;
	if (stop_requests == handled)
		return;
	/* The first request cancels every command, a second one kills what still runs. */
	if (handled++ == 0) {
		fprintf(stderr, "orvo-run: cancelling\n");
		runqueue_cancel(&queue);
	} else {
		runqueue_kill(&queue);
	}
}

/* The loop reaped the child: keep its status and let the queue start the next command. */
static void job_exited(struct uloop_process *p, int status)
{
	struct job *j = container_of(p, struct job, proc.proc);

	j->status = status;
	j->exited = true;
	runqueue_task_complete(&j->proc.task);
}

static void job_run(struct runqueue *q, struct runqueue_task *t)
{
	struct job *j = container_of(t, struct job, proc.task);
	pid_t pid;

	fflush(NULL);
	pid = fork();
	if (pid == 0) {
		/* A process group of its own (set on both sides of the fork, so that it exists before
		 * either goes on), and the dispositions a freshly started program expects. */
		setpgid(0, 0);
		signal(SIGPIPE, SIG_DFL);
		signal(SIGINT, SIG_DFL);
		signal(SIGTERM, SIG_DFL);
		signal(SIGCHLD, SIG_DFL);
		execvp(j->argv[0], j->argv);
		fprintf(stderr, "orvo-run: %s: %s\n", j->argv[0], strerror(errno));
		_exit(127);
	}
	j->started = utick_now();
	if (pid < 0) {
		fprintf(stderr, "orvo-run: cannot start %s: %s\n", j->argv[0], strerror(errno));
		runqueue_task_complete(t);
		return;
	}
	setpgid(pid, pid);
	/* The loop reports the exit to job_exited; cancel and kill reach the group through proc. */
	j->proc.proc.pid = pid;
	j->proc.proc.cb = job_exited;
	uloop_add_process(q->loop, &j->proc.proc);
}

/* Signals the command's process group, whose id is the command's pid. The library's own process
 * operations signal the pid alone, and never a pid of 0 or below (which would reach the caller's
 * own group, or every process); the same guard holds here. */
static void job_signal(const struct job *j, int signo)
{
	if (j->proc.proc.pid > 0)
		kill(-j->proc.proc.pid, signo);
}

/* Asked to stop, by the run time-out or by an interrupt: SIGTERM (or the signal asked for) to the
 * whole group, then SIGCONT, so that a member that was stopped gets it too. */
static void job_cancel(struct runqueue *q, struct runqueue_task *t, int signo)
{
	struct job *j = container_of(t, struct job, proc.task);

	(void)q;
	if (stop_requests)
		j->interrupted = true;
	else
		j->timed_out = true;
	job_signal(j, signo ? signo : SIGTERM);
	job_signal(j, SIGCONT);
}

/* Forced to stop, after the task was completed: the loop no longer reports the child's exit, and
 * the whole group gets SIGKILL. */
static void job_kill(struct runqueue *q, struct runqueue_task *t)
{
	struct job *j = container_of(t, struct job, proc.task);

	uloop_remove_process(q->loop, &j->proc.proc);
	job_signal(j, SIGKILL);
}

static const struct runqueue_task_type job_type = {
    .name = "command",
    .run = job_run,
    .cancel = job_cancel,
    .kill = job_kill,
};

static void job_done(struct runqueue *q, struct runqueue_task *t)
{
	struct job *j = container_of(t, struct job, proc.task);
	const char *why = j->timed_out ? "timed out, " : j->interrupted ? "cancelled, " : "";
	char how[96], pid[16] = "-";

	(void)q;
	if (!j->started)
		snprintf(how, sizeof how, "not started");
	else if (!j->exited && j->proc.proc.pid == 0)
		snprintf(how, sizeof how, "failed to start");
	else if (!j->exited)
		snprintf(how, sizeof how, "%skilled with signal %d", why, SIGKILL);
	else if (WIFEXITED(j->status))
		snprintf(how, sizeof how, "%sexit %d", why, WEXITSTATUS(j->status));
	else
		snprintf(how, sizeof how, "%ssignal %d (%s)", why, WTERMSIG(j->status),
		         strsignal(WTERMSIG(j->status)));
	if (!j->exited || !WIFEXITED(j->status) || WEXITSTATUS(j->status) != 0)
		failures++;

	if (j->proc.proc.pid > 0)
		snprintf(pid, sizeof pid, "%d", (int)j->proc.proc.pid);
	printf("[%d] pid %s %s, %lld ms:", j->index, pid, how,
	       j->started ? (long long)((utick_now() - j->started) / 1000) : 0LL);
	for (char **a = j->argv; *a; a++)
		printf(" %s", *a);
	printf("\n");
	fflush(stdout);
}

static void queue_empty(struct runqueue *q)
{
	q->loop->cancelled = true;
}

static void usage(FILE *to, int status)
{
	fprintf(to, "usage: orvo-run [-j N] [-t MS] [-k MS] [--] COMMAND [ARG...] [::: COMMAND [ARG...]]...\n"
	            "Runs each COMMAND (an argument vector, never a shell line) on a task queue.\n"
	            "  -j N        most commands at once (default 0: no limit)\n"
	            "  -t MS       SIGTERM to a command still running after MS ms (default 0: none)\n"
	            "  -k MS       SIGKILL to one still running MS ms after that (default 1000; 0: never)\n"
	            "  -h, --help  this text\n"
	            "Each command runs in its own process group; the signals reach the whole group.\n"
	            "Exits 0 when every command exited 0, 1 otherwise, 2 for a bad command line.\n");
	exit(status);
}

/* The settings of the command line. */
struct settings {
	int jobs, run_ms, cancel_ms;
};

/* The options, up to the first command; optind is then that command's index. */
static struct settings parse_options(int argc, char **argv)
{
	static const struct option long_options[] = {{"help", no_argument, NULL, 'h'}, {NULL, 0, NULL, 0}};
	struct settings set = {.jobs = 0, .run_ms = 0, .cancel_ms = 1000};
	int opt;

	while ((opt = getopt_long(argc, argv, "+j:t:k:h", long_options, NULL)) != -1) {
		switch (opt) {
		case 'j':
			set.jobs = (int)number_arg("orvo-run", "-j", optarg, 0, INT_MAX);
			break;
		case 't':
			set.run_ms = (int)number_arg("orvo-run", "-t", optarg, 0, INT_MAX);
			break;
		case 'k':
			set.cancel_ms = (int)number_arg("orvo-run", "-k", optarg, 0, INT_MAX);
			break;
		case 'h':
			usage(stdout, 0);
			break;
		default:
			usage(stderr, 2);
		}
	}
	if (optind == argc)
		usage(stderr, 2);
	return set;
}

/* Cuts the arguments from first on into commands at each ":::" and puts each on the queue,
 * waiting, in list; returns how many there are. */
static int queue_commands(char **argv, int first, int argc, struct job *list, const struct settings *set)
{
	int n = 0;

	for (int i = first; i < argc; i++) {
		if (strcmp(argv[i], ":::") == 0) {
			argv[i] = NULL;
			continue;
		}
		if (i > first && argv[i - 1] != NULL)
			continue;
		struct job *j = &list[n];
		j->argv = &argv[i];
		j->index = ++n;
		j->proc.task.type = &job_type;
		j->proc.task.on_complete = job_done;
		j->proc.task.run_timeout_ms = set->run_ms;
		j->proc.task.cancel_timeout_ms = set->cancel_ms;
		runqueue_task_add(&queue, &j->proc.task, false);
	}
	return n;
}

/* SIGCHLD, SIGINT and SIGTERM reach the loop through the wake pipe. Our own handlers, installed
 * before uloop_run, are left in place by it. */
static void watch_signals(void)
{
	struct sigaction sa;

	wake.fd = wake_pipe[0];
	wake.cb = wake_cb;
	uloop_add_fd(&loop, &wake, ULOOP_FD_READ);
	memset(&sa, 0, sizeof sa);
	sa.sa_handler = on_signal;
	sigemptyset(&sa.sa_mask);
	sigaction(SIGCHLD, &sa, NULL);
	sigaction(SIGINT, &sa, NULL);
	sigaction(SIGTERM, &sa, NULL);
}

/* Children killed after their task ended are no longer registered: they are collected here, before
 * the loop goes. */
static void shut_down(void)
{
	signal(SIGCHLD, SIG_DFL);
	while (waitpid(-1, NULL, 0) > 0)
		;
	uloop_remove_fd(&loop, &wake);
	close(wake_pipe[0]);
	close(wake_pipe[1]);
	uloop_destroy(&loop);
}

int main(int argc, char **argv)
{
	const struct settings set = parse_options(argc, argv);
	struct job *list = calloc((size_t)(argc - optind), sizeof *list);

	if (!list || uloop_init(&loop) < 0 || pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) < 0) {
		perror("orvo-run");
		return 1;
	}
	queue.max_running = set.jobs;
	queue.empty_cb = queue_empty;
	runqueue_init(&queue, &loop);
	if (queue_commands(argv, optind, argc, list, &set) == 0)
		usage(stderr, 2);
	watch_signals();
	uloop_run(&loop);
	shut_down();
	free(list);
	return failures ? 1 : 0;
}

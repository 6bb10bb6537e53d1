/* orvo-run: runs commands as child processes on a run queue, a few at a time, with time-outs.
 *
 *   orvo-run [-j N] [-t MS] [-k MS] [--] COMMAND [ARG...] [::: COMMAND [ARG...]]...
 *
 * Each command is an argument vector handed to execvp, never to a shell. At most N run at once
 * (-j, 0 for no limit). A command still running after -t MS is asked to stop with SIGTERM; one
 * still running -k MS after that is killed with SIGKILL. One line per command tells its pid, how it
 * ended and how long it ran. The signals go to the command's own process, not to processes it
 * started itself. SIGINT or SIGTERM cancels everything, a second one kills what still runs; the
 * exit status is 0 only when every command exited with 0. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <orvo/runqueue.h>
#include <orvo/uloop.h>

#define container_of(ptr, type, member) ((type *)((char *)(ptr)-offsetof(type, member)))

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
		/* Give the command the dispositions a freshly started program expects. */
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
	/* The loop reports the exit to job_exited; cancel and kill reach the child through proc. */
	j->proc.proc.pid = pid;
	j->proc.proc.cb = job_exited;
	uloop_add_process(q->loop, &j->proc.proc);
}

/* Asked to stop, by the run time-out or by an interrupt: send the signal to the child. */
static void job_cancel(struct runqueue *q, struct runqueue_task *t, int signo)
{
	struct job *j = container_of(t, struct job, proc.task);

	if (stop_requests)
		j->interrupted = true;
	else
		j->timed_out = true;
	runqueue_process_cancel_cb(q, t, signo);
}

static const struct runqueue_task_type job_type = {
    .name = "command",
    .run = job_run,
    .cancel = job_cancel,
    .kill = runqueue_process_kill_cb,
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

static void usage(void)
{
	fprintf(stderr,
	        "usage: orvo-run [-j N] [-t MS] [-k MS] [--] COMMAND [ARG...] [::: COMMAND [ARG...]]...\n");
	exit(2);
}

int main(int argc, char **argv)
{
	int opt, jobs = 0, run_ms = 0, cancel_ms = 1000, n = 0;
	struct job *list;
	struct sigaction sa;

	while ((opt = getopt(argc, argv, "+j:t:k:")) != -1) {
		switch (opt) {
		case 'j':
			jobs = atoi(optarg);
			break;
		case 't':
			run_ms = atoi(optarg);
			break;
		case 'k':
			cancel_ms = atoi(optarg);
			break;
		default:
			usage();
		}
	}
	if (optind == argc || jobs < 0 || run_ms < 0 || cancel_ms < 0)
		usage();
	list = calloc((size_t)(argc - optind), sizeof *list);
	if (!list || uloop_init(&loop) < 0 || pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) < 0) {
		perror("orvo-run");
		return 1;
	}

	/* Cut the arguments into commands at each ":::" and put each on the queue, waiting. */
	queue.max_running = jobs;
	queue.empty_cb = queue_empty;
	runqueue_init(&queue, &loop);
	for (int i = optind; i < argc; i++) {
		if (strcmp(argv[i], ":::") == 0) {
			argv[i] = NULL;
			continue;
		}
		if (i > optind && argv[i - 1] != NULL)
			continue;
		struct job *j = &list[n];
		j->argv = &argv[i];
		j->index = ++n;
		j->proc.task.type = &job_type;
		j->proc.task.on_complete = job_done;
		j->proc.task.run_timeout_ms = run_ms;
		j->proc.task.cancel_timeout_ms = cancel_ms;
		runqueue_task_add(&queue, &j->proc.task, false);
	}
	if (n == 0)
		usage();

	wake.fd = wake_pipe[0];
	wake.cb = wake_cb;
	uloop_add_fd(&loop, &wake, ULOOP_FD_READ);
	/* Our own handlers, installed before uloop_run, are left in place by it. */
	memset(&sa, 0, sizeof sa);
	sa.sa_handler = on_signal;
	sigemptyset(&sa.sa_mask);
	sigaction(SIGCHLD, &sa, NULL);
	sigaction(SIGINT, &sa, NULL);
	sigaction(SIGTERM, &sa, NULL);

	uloop_run(&loop);

	/* Children killed after their task ended are no longer registered; collect them here. */
	signal(SIGCHLD, SIG_DFL);
	while (waitpid(-1, NULL, 0) > 0)
		;
	uloop_remove_fd(&loop, &wake);
	close(wake_pipe[0]);
	close(wake_pipe[1]);
	uloop_destroy(&loop);
	free(list);
	return failures ? 1 : 0;
}

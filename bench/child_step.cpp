// SPDX-License-Identifier: ISC
// The cost of one child step with many registered children of which one has exited: N children
// that wait for a signal are registered with a loop; each round starts one more child that exits at
// once, registers it, waits until it has exited, and times the pass that reaps it. With --loops 2 a
// second loop lives beside the first, so the child step reaps only its own children; with
// --elsewhere 1 as well, the exited child is registered with that second loop, whose step follows
// the timed one, so the timed step looks at the pid of each of its own children in turn.
// Usage: orvo_bench_child_step [--children N] [--rounds R] [--loops 1|2] [--elsewhere 0|1]
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <orvo/uloop.h>

namespace
{

struct options {
	int children = 1000;
	int rounds = 200;
	int loops = 1;
	int elsewhere = 0;
};

bool parse(int argc, char **argv, options *o)
{
	for (int i = 1; i + 1 < argc; i += 2) {
		const int value = atoi(argv[i + 1]);
		if (strcmp(argv[i], "--children") == 0)
			o->children = value;
		else if (strcmp(argv[i], "--rounds") == 0)
			o->rounds = value;
		else if (strcmp(argv[i], "--loops") == 0)
			o->loops = value;
		else if (strcmp(argv[i], "--elsewhere") == 0)
			o->elsewhere = value;
		else
			return false;
	}
	return argc % 2 == 1 && o->children >= 0 && o->rounds > 0 && (o->loops == 1 || o->loops == 2) &&
	       (o->elsewhere == 0 || (o->elsewhere == 1 && o->loops == 2));
}

int64_t now_ns()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void served_cb(uloop_process *, int) {}

// A child that waits until it is killed.
pid_t start_waiting_child()
{
	const pid_t pid = fork();
	if (pid == 0) {
		for (;;)
			pause();
	}
	return pid;
}

int compare(const void *a, const void *b)
{
	const int64_t x = *static_cast<const int64_t *>(a), y = *static_cast<const int64_t *>(b);
	return x < y ? -1 : x > y;
}

} // namespace

int main(int argc, char **argv)
{
	options o;
	if (!parse(argc, argv, &o)) {
		fprintf(stderr, "usage: %s [--children N] [--rounds R] [--loops 1|2] [--elsewhere 0|1]\n",
		        argv[0]);
		return 2;
	}
	uloop loop, idle;
	if (uloop_init(&loop) < 0 || (o.loops == 2 && uloop_init(&idle) < 0))
		return 1;

	auto *waiting =
	    static_cast<uloop_process *>(calloc(static_cast<size_t>(o.children) + 1, sizeof(uloop_process)));
	auto *ns = static_cast<int64_t *>(calloc(static_cast<size_t>(o.rounds), sizeof(int64_t)));
	if (!waiting || !ns)
		return 1;
	for (int i = 0; i < o.children; i++) {
		waiting[i].pid = start_waiting_child();
		waiting[i].cb = served_cb;
		if (waiting[i].pid < 0 || uloop_add_process(&loop, &waiting[i]) < 0)
			return 1;
	}

	bool served_all = true;
	for (int r = 0; r < o.rounds; r++) {
		uloop_process exiting{};
		exiting.cb = served_cb;
		exiting.pid = fork();
		if (exiting.pid == 0)
			_exit(0);
		uloop *owner = o.elsewhere ? &idle : &loop;
		uloop_add_process(owner, &exiting);
		siginfo_t info;
		waitid(P_PID, static_cast<id_t>(exiting.pid), &info, WEXITED | WNOWAIT);

		loop.reap_children = true;
		loop.cancelled = true;
		const int64_t start = now_ns();
		uloop_process_events(&loop);
		ns[r] = now_ns() - start;
		if (o.elsewhere) {
			idle.reap_children = true;
			idle.cancelled = true;
			uloop_process_events(&idle);
		}
		served_all = served_all && !exiting.pending;
		if (exiting.pending)
			uloop_remove_process(owner, &exiting);
	}

	for (int i = 0; i < o.children; i++)
		kill(waiting[i].pid, SIGKILL);
	for (int i = 0; i < o.children; i++)
		waitpid(waiting[i].pid, nullptr, 0);

	qsort(ns, static_cast<size_t>(o.rounds), sizeof(int64_t), compare);
	printf("child step, %d registered children and one exited%s, %d loop%s: median %lld ns, "
	       "quartiles %lld..%lld ns over %d rounds%s\n",
	       o.children, o.elsewhere ? " (the other loop's)" : "", o.loops, o.loops == 1 ? "" : "s",
	       static_cast<long long>(ns[o.rounds / 2]), static_cast<long long>(ns[o.rounds / 4]),
	       static_cast<long long>(ns[o.rounds * 3 / 4]), o.rounds,
	       served_all ? "" : " (an exit was not served)");
	if (o.loops == 2)
		uloop_destroy(&idle);
	uloop_destroy(&loop);
	free(waiting);
	free(ns);
	return served_all ? 0 : 1;
}

/* SPDX-License-Identifier: ISC */
// The fixture of the task queue's tests (test_runqueue_*.cpp): a queue on a real loop, probe tasks
// that log what the queue does with them, and the recorded calls of kill().
#pragma once

#include <signal.h>
#include <stddef.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvo/runqueue.h>

#include "support.h"

namespace orvo_test
{

// Every signal the library sends goes through kill(); the test program provides its own (in
// runqueue_fixture.cpp), which records the call and forwards it only to a real child: a pid of 0
// or below never reaches the system from a test, whatever the code under test does.
struct kill_call {
	pid_t pid;
	int sig;
	bool proc_pending; // the watched child record's pending flag at the moment of the call
	size_t events_before;
};
extern std::vector<kill_call> kill_calls;
extern const uloop_process *kill_watch;          // whose pending flag each call records
extern const std::vector<std::string> *kill_log; // whose length each call records

class RunQueue;
struct exit_watch;
extern RunQueue *fixture; // the running case

// A task that reports what the queue does with it. Standard layout with the process record first,
// so the queue's task pointer is also the probe's address.
struct probe {
	runqueue_process p;
	const char *name;
	void (*on_run)(probe *);
	void (*on_done)(probe *);
	int64_t t_kill;
	int requeues;
};
static_assert(offsetof(probe, p) == 0);

inline probe *probe_of(runqueue_task *t)
{
	return reinterpret_cast<probe *>(t);
}

class RunQueue : public ::testing::Test
{
      public:
	uloop loop;
	runqueue q{};
	probe tasks[4]{};
	std::vector<std::string> log;
	size_t stop_after = 0; // cancel the loop once the log holds this many events
	uloop_timeout marker{}, reaper{};
	std::vector<pid_t> children;

	void SetUp() override
	{
		fixture = this;
		ASSERT_EQ(uloop_init(&loop), 0);
		runqueue_init(&q, &loop);
		for (int i = 0; i < 4; i++) {
			static const char *const names[] = {"A", "B", "C", "D"};
			tasks[i].name = names[i];
			tasks[i].p.task.type = &probe_type;
			tasks[i].p.task.on_complete = probe_done;
		}
		kill_calls.clear();
		kill_watch = nullptr;
		kill_log = &log;
	}

	void TearDown() override
	{
		runqueue_kill(&q);
		uloop_destroy(&loop);
		for (pid_t pid : children) {
			if (waitpid(pid, nullptr, WNOHANG) != 0)
				continue; // reaped now or earlier: never signal a pid that may be reused
			syscall(SYS_kill, pid, SIGKILL);
			waitpid(pid, nullptr, 0);
		}
		kill_log = nullptr;
		fixture = nullptr;
	}

	static const runqueue_task_type probe_type, no_run_type, no_cancel_type, spawner_type;

	void event(const std::string &e)
	{
		log.push_back(e);
		if (stop_after && log.size() >= stop_after)
			loop.cancelled = true;
	}

	static void probe_run(runqueue *, runqueue_task *t)
	{
		probe *pr = probe_of(t);
		fixture->event(std::string("run ") + pr->name);
		if (pr->on_run)
			pr->on_run(pr);
	}
	static void probe_cancel(runqueue *rq, runqueue_task *t, int arg)
	{
		probe *pr = probe_of(t);
		EXPECT_EQ(rq, &fixture->q);
		fixture->event(std::string("cancel ") + pr->name + " " + std::to_string(arg));
	}
	static void probe_kill(runqueue *rq, runqueue_task *t)
	{
		probe *pr = probe_of(t);
		pr->t_kill = utick_now();
		EXPECT_EQ(rq, &fixture->q);
		EXPECT_FALSE(t->queued) << "kill runs after the task was completed";
		fixture->event(std::string("kill ") + pr->name);
	}
	static void probe_done(runqueue *rq, runqueue_task *t)
	{
		probe *pr = probe_of(t);
		EXPECT_EQ(rq, &fixture->q);
		EXPECT_FALSE(t->queued || t->running || t->cancelled);
		fixture->event(std::string("done ") + pr->name);
		if (pr->on_done)
			pr->on_done(pr);
	}
	static void empty(runqueue *rq)
	{
		EXPECT_EQ(rq, &fixture->q);
		fixture->event("empty");
	}

	runqueue_task *task(int i) { return &tasks[i].p.task; }

	// Runs the loop until an event stops it (true) or ms pass (false).
	bool run(int ms)
	{
		orvo_test::guard_timer guard(&loop, ms);
		uloop_run(&loop);
		return !guard.fired;
	}

	// A timer due at once: it fires after the running timer callback returns, in the same pass.
	void add_marker()
	{
		marker.cb = [](uloop_timeout *) { fixture->event("marker"); };
		uloop_timeout_set(&marker, 0);
		uloop_add_timeout(&loop, &marker);
	}

	// Adds four tasks with room for two and runs until the first two have started; the log is
	// cleared, so that it holds what the case does next.
	void start_two_of_four()
	{
		q.max_running = 2;
		for (int i = 0; i < 4; i++)
			runqueue_task_add(&q, task(i), false);
		stop_after = 2;
		EXPECT_TRUE(run(2000));
		log.clear();
		stop_after = 0;
	}

	// Makes tasks[0] the process task of a fresh child (see spawn) and has w, if given, report
	// the child's exit too; returns the child's pid.
	pid_t start_process_task(int code, exit_watch *w);

	// Plays the owner's part for process tasks: asks the loop to reap, every millisecond.
	void start_reaper()
	{
		reaper.cb = [](uloop_timeout *t) {
			fixture->loop.reap_children = true;
			uloop_timeout_set(t, 1);
			uloop_add_timeout(&fixture->loop, t);
		};
		reaper.cb(&reaper);
	}

	// A child that exits with code (>= 0) or waits for a signal (code < 0); it ends by itself
	// after ten seconds should the test never end it.
	pid_t spawn(int code)
	{
		fflush(nullptr);
		pid_t pid = fork();
		if (pid == 0) {
			for (int s : {SIGTERM, SIGINT, SIGCHLD, SIGUSR1, SIGALRM})
				signal(s, SIG_DFL);
			sigset_t none;
			sigemptyset(&none);
			sigprocmask(SIG_SETMASK, &none, nullptr);
			alarm(10);
			if (code >= 0)
				_exit(code);
			for (;;)
				pause();
		}
		EXPECT_GT(pid, 0);
		children.push_back(pid);
		return pid;
	}
};

// A second record for a child's pid, served after the task's own: it sees the wait status.
struct exit_watch {
	uloop_process proc{};
	int status = -1;

	void watch(uloop *loop, pid_t pid)
	{
		proc.pid = pid;
		proc.cb = [](uloop_process *p, int st) {
			reinterpret_cast<exit_watch *>(p)->status = st;
			fixture->event("exit");
		};
		uloop_add_process(loop, &proc);
	}
};

inline pid_t RunQueue::start_process_task(int code, exit_watch *w)
{
	probe &p = tasks[0];
	p.p.task.type = nullptr;
	const pid_t pid = spawn(code);
	runqueue_process_add(&q, &p.p, pid);
	if (w)
		w->watch(&loop, pid);
	return pid;
}

using log_t = std::vector<std::string>;

} // namespace orvo_test

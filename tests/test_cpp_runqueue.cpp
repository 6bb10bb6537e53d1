// SPDX-License-Identifier: ISC
// <orvo/orvo.hpp>: the task queue and process tasks, with real children. Tasks and queues are
// destroyed while queued, inside their own handlers and in the middle of a kill, with the objects
// on the heap so that the sanitizers catch any later use of their records.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cpp_fixture.h"

using namespace std::chrono_literals;
using orvo_test::run_reaping;
using orvo_test::run_until;

namespace
{

struct job : orvo::process_task<job> {
	std::function<pid_t(job &)> start_fn;
	std::function<void(job &)> done_fn;
	std::vector<int> cancels;
	int done = 0;

	explicit job(orvo::loop &l) : orvo::process_task<job>(l) {}
	pid_t start() { return start_fn ? start_fn(*this) : -1; }
	void on_cancel(int sig) { cancels.push_back(sig); }
	void on_done() // last use of the object: done_fn may destroy it
	{
		done++;
		if (done_fn)
			done_fn(*this);
	}
};

// Waits for a child that the loop no longer waits for; its wait status.
int reap(pid_t pid)
{
	int ws = -1;
	EXPECT_EQ(waitpid(pid, &ws, 0), pid);
	return ws;
}

bool killed(int ws)
{
	return WIFSIGNALED(ws) && WTERMSIG(ws) == SIGKILL;
}

TEST(CppTaskQueue, RunsUnderItsLimitAndReportsEachEnd)
{
	orvo::loop l;
	int emptied = 0;
	orvo::task_queue q{l, 1, [&] { emptied++; }};
	std::vector<int> ends;
	int most_running = 0;
	std::vector<std::unique_ptr<job>> jobs;
	for (int i = 0; i < 3; i++) {
		jobs.push_back(std::make_unique<job>(l));
		jobs.back()->start_fn = [&, i](job &) {
			most_running = std::max(most_running, q.running());
			return orvo_test::spawn_exit(10 + i, 5);
		};
		jobs.back()->done_fn = [&](job &j) { ends.push_back(WEXITSTATUS(j.status_word())); };
		jobs.back()->add(q);
	}
	EXPECT_TRUE(jobs[0]->queued());
	EXPECT_FALSE(jobs[0]->running()); // nothing starts inside add()
	EXPECT_TRUE(run_reaping(l, [&] { return emptied == 1; }));
	EXPECT_EQ(ends, (std::vector<int>{10, 11, 12}));
	EXPECT_EQ(most_running, 1);
	for (auto &j : jobs) {
		EXPECT_TRUE(j->started());
		EXPECT_TRUE(j->exited());
		EXPECT_FALSE(j->queued());
	}
	EXPECT_TRUE(q.empty());
}

// A child that ignores SIGTERM: the run time-out cancels, the cancel time-out kills. The library
// still uses the task after its completion callback during a kill, so on_done, which destroys the
// task here, must come later.
TEST(CppTaskQueue, KilledByItsTimeoutsThenDestroyedInOnDone)
{
	orvo::loop l;
	orvo::task_queue q{l};
	pid_t pid = 0;
	std::vector<int> cancels;
	bool started = true, exited = true;
	auto j = std::make_unique<job>(l);
	j->set_timeouts(20ms, 20ms);
	j->start_fn = [&](job &) { return pid = orvo_test::spawn_stubborn(); };
	j->done_fn = [&](job &self) {
		cancels = self.cancels;
		started = self.started();
		exited = self.exited();
		j.reset();
	};
	j->add(q);
	EXPECT_TRUE(run_until(l, [&] { return !j; }));
	EXPECT_EQ(cancels, std::vector<int>{SIGTERM});
	EXPECT_TRUE(started);
	EXPECT_FALSE(exited);
	EXPECT_TRUE(killed(reap(pid)));
	EXPECT_EQ(q.running(), 0);
}

// A queued task destroyed from outside: a running one takes its child down, a waiting one just
// leaves the queue; neither hears on_done.
TEST(CppTaskQueue, DestroyedWhileQueued)
{
	for (bool running : {true, false}) {
		SCOPED_TRACE(running ? "running" : "waiting");
		orvo::loop l;
		int emptied = 0;
		orvo::task_queue q{l, 1, [&] { emptied++; }};
		job blocker{l};
		pid_t blocker_pid = 0, pid = 0;
		blocker.start_fn = [&](job &) { return blocker_pid = orvo_test::spawn_exit(0, 30); };
		auto j = std::make_unique<job>(l);
		j->start_fn = [&](job &) { return pid = orvo_test::spawn_stubborn(); };
		if (!running)
			blocker.add(q);
		j->add(q);
		EXPECT_TRUE(run_until(l, [&] { return q.running() == 1; }));
		EXPECT_EQ(j->running(), running);
		j.reset();
		if (running) {
			EXPECT_TRUE(killed(reap(pid)));
			EXPECT_EQ(q.running(), 0);
		}
		EXPECT_TRUE(run_reaping(l, [&] { return emptied == 1; }));
		EXPECT_EQ(pid != 0, running);
		EXPECT_EQ(blocker.done, running ? 0 : 1);
	}
}

// Destroyed inside its own start(), after starting a child: the child is killed, the queue goes on.
TEST(CppTaskQueue, DestroyedInsideStart)
{
	orvo::loop l;
	int emptied = 0;
	orvo::task_queue q{l, 0, [&] { emptied++; }};
	struct self_destroying : orvo::process_task<self_destroying> {
		std::unique_ptr<self_destroying> *holder;
		pid_t *pid;
		self_destroying(orvo::loop &lp, std::unique_ptr<self_destroying> *h, pid_t *p)
		    : orvo::process_task<self_destroying>(lp), holder(h), pid(p)
		{
		}
		pid_t start()
		{
			const pid_t child = *pid = orvo_test::spawn_stubborn();
			holder->reset();
			return child;
		}
	};
	pid_t pid = 0;
	std::unique_ptr<self_destroying> j;
	j = std::make_unique<self_destroying>(l, &j, &pid);
	j->add(q);
	EXPECT_TRUE(run_until(l, [&] { return emptied == 1; }));
	EXPECT_FALSE(j);
	EXPECT_TRUE(killed(reap(pid)));
}

// A queue destroyed with a running and a waiting task: the child is killed, both tasks leave the
// queue and hear on_done afterwards; a queue may also be destroyed from its own empty handler.
TEST(CppTaskQueue, QueueDestroyedWithItsTasksOrFromItsHandler)
{
	orvo::loop l;
	job running{l}, waiting{l};
	pid_t pid = 0;
	running.start_fn = [&](job &) { return pid = orvo_test::spawn_stubborn(); };
	waiting.start_fn = [&](job &) { return orvo_test::spawn_exit(0); };
	auto q = std::make_unique<orvo::task_queue<>>(l, 1);
	running.add(*q);
	waiting.add(*q);
	EXPECT_TRUE(run_until(l, [&] { return running.running(); }));
	q.reset();
	EXPECT_TRUE(killed(reap(pid)));
	EXPECT_FALSE(running.queued());
	EXPECT_FALSE(waiting.queued());
	EXPECT_TRUE(run_until(l, [&] { return running.done == 1 && waiting.done == 1; }));
	EXPECT_FALSE(waiting.started());

	std::unique_ptr<orvo::task_queue<std::function<void()>>> self;
	self = std::make_unique<orvo::task_queue<std::function<void()>>>(l, 0, [&] { self.reset(); });
	waiting.add(*self);
	EXPECT_TRUE(run_reaping(l, [&] { return !self; }));
	EXPECT_EQ(waiting.done, 2);
}

// A child the caller started runs at once; a cancel with a signal of its own ends it with that.
TEST(CppTaskQueue, AdoptedChildCancelledWithASignal)
{
	orvo::loop l;
	orvo::task_queue q{l};
	job j{l};
	const pid_t pid = orvo_test::spawn_stubborn();
	ASSERT_TRUE(j.adopt(q, pid));
	EXPECT_EQ(j.adopt(q, pid).error(), EBUSY);
	EXPECT_TRUE(j.running());
	EXPECT_EQ(j.pid(), pid);
	j.cancel(SIGUSR1);
	EXPECT_TRUE(j.cancelled());
	EXPECT_TRUE(run_reaping(l, [&] { return j.done == 1; }));
	EXPECT_EQ(j.cancels, std::vector<int>{SIGUSR1});
	EXPECT_TRUE(j.exited());
	EXPECT_TRUE(WIFSIGNALED(j.status_word()) && WTERMSIG(j.status_word()) == SIGUSR1);
}

// Starts a shell in a process group of its own that starts a child of its own, a sleep, then
// writes a line and waits; both hold the write end of out, so out's read end meets its end only
// once both are gone. A stubborn shell ignores SIGTERM, and so does its sleep.
pid_t spawn_shell_group(int out[2], bool stubborn)
{
	fflush(nullptr);
	const pid_t pid = fork();
	if (pid == 0) {
		setpgid(0, 0);
		dup2(out[1], 1);
		close(out[0]);
		close(out[1]);
		execl("/bin/sh", "sh", "-c",
		      stubborn ? "trap '' TERM; sleep 6 & echo; wait" : "sleep 6 & echo; wait",
		      static_cast<char *>(nullptr));
		orvo_test::child_exit(127);
	}
	close(out[1]);
	return pid;
}

// Reads one byte within the limit: 1, or 0 once every writer of the pipe is gone, or -1.
int next_byte(int fd, int limit_ms)
{
	pollfd p{fd, POLLIN, 0};
	char c;
	return poll(&p, 1, limit_ms) == 1 ? int(read(fd, &c, 1)) : -1;
}

// With the process group chosen, the run time-out's signal, the kill at the cancel limit and the
// kill at destruction reach the shell's own child too.
TEST(CppTaskQueue, ProcessGroupEndsWithTheTask)
{
	enum class end { run_timeout, cancel_limit, destroyed };
	for (end e : {end::run_timeout, end::cancel_limit, end::destroyed}) {
		SCOPED_TRACE(int(e));
		orvo::loop l;
		orvo::task_queue q{l};
		int out[2];
		ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
		auto j = std::make_unique<job>(l);
		j->set_process_group(true);
		pid_t shell = -1;
		j->start_fn = [&](job &) { return shell = spawn_shell_group(out, e != end::run_timeout); };
		if (e == end::run_timeout)
			j->set_timeouts(50ms);
		else if (e == end::cancel_limit)
			j->set_timeouts(50ms, 50ms);
		j->add(q);
		ASSERT_TRUE(run_reaping(l, [&] { return j->running() && j->pid() > 0; }));
		ASSERT_EQ(next_byte(out[0], 3000), 1); // the sleep runs
		if (e == end::destroyed)
			j.reset();
		else
			EXPECT_TRUE(run_reaping(l, [&] { return j->done == 1; }));
		EXPECT_EQ(next_byte(out[0], 3000), 0) << "the shell's child outlived the task";
		close(out[0]);
		if (e == end::run_timeout) { // the group's SIGTERM ended the shell, which the loop reaped
			EXPECT_EQ(j->cancels, std::vector<int>{SIGTERM});
			EXPECT_TRUE(j->exited());
			EXPECT_TRUE(WIFSIGNALED(j->status_word()) && WTERMSIG(j->status_word()) == SIGTERM);
		} else {
			waitpid(shell, nullptr, 0); // killed, and no longer waited for by the loop
		}
		if (e == end::cancel_limit) {
			EXPECT_EQ(j->cancels, std::vector<int>{SIGTERM});
			EXPECT_FALSE(j->exited()); // killed: no longer waited for
		}
	}
}

// A task of any kind: run starts it, complete ends it; the run time-out asks it to stop with its
// argument and the cancel limit kills it; each end is heard in on_done, and a waiting task that is
// cancelled never runs.
TEST(CppTask, RunsCompletesAndIsCancelledThenKilledByItsTimeouts)
{
	struct work : orvo::task<work> {
		using orvo::task<work>::task;
		std::string log;
		bool finish_at_once = false;
		void run()
		{
			log += "run ";
			if (finish_at_once)
				complete();
		}
		void on_cancel(int arg) { log += "cancel " + std::to_string(arg) + " "; }
		void on_kill() { log += "kill "; }
		void on_done() { log += "done"; }
	};
	orvo::loop l;
	orvo::task_queue q{l, 1};
	work quick{l}, slow{l}, waiting{l};
	quick.finish_at_once = true;
	slow.set_timeouts(20ms, 20ms);
	slow.set_timeout_arg(7);
	quick.add(q);
	slow.add(q);
	waiting.add(q);
	EXPECT_TRUE(run_until(l, [&] { return slow.running(); }));
	EXPECT_TRUE(waiting.queued() && !waiting.running());
	waiting.cancel();
	EXPECT_TRUE(run_until(l, [&] { return slow.log.ends_with("done") && waiting.log == "done"; }));
	EXPECT_EQ(quick.log, "run done");
	EXPECT_EQ(slow.log, "run cancel 7 kill done");
	EXPECT_FALSE(slow.queued());
	EXPECT_EQ(q.running(), 0);
}

} // namespace

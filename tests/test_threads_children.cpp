// SPDX-License-Identifier: ISC
// Children with several loops in one process: every exit reaches the loop its child was
// registered with, once, with its status, whichever loop's child step runs first; with one loop,
// children nobody registered are reaped as well.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "../src/enclosing.h"
#include "support.h"
#include <orvo/runqueue.h>

using orvo::enclosing;
using orvo_test::guard_timer;
using orvo_test::row_name;

namespace
{

constexpr int kids_per_loop = 20;

// The loop whose pass is running on this thread.
thread_local uloop *running_loop;

std::atomic<int> signals_sent;

// The process type's operations, counted: a task whose child has exited must never be signalled.
const runqueue_task_type counted_type = {
    "counted process",
    nullptr,
    [](runqueue *q, runqueue_task *t, int sig) {
	    signals_sent++;
	    runqueue_process_cancel_cb(q, t, sig);
    },
    [](runqueue *q, runqueue_task *t) {
	    signals_sent++;
	    runqueue_process_kill_cb(q, t);
    },
};

struct side;

struct kid {
	uloop_process p{};       // registered directly, or
	runqueue_process task{}; // as a process task of the side's queue
	side *owner = nullptr;
	int code = 0;
	int calls = 0;
	int status = -1;
	uloop *served_on = nullptr;
};

// One loop with its queue and its children.
struct side {
	uloop loop;
	runqueue q{};
	kid kids[kids_per_loop];
	int served = 0;
	uloop_timeout reaper{};
};

void served(kid *k, int status)
{
	k->calls++;
	k->status = status;
	k->served_on = running_loop;
	if (++k->owner->served == kids_per_loop)
		k->owner->loop.cancelled = true;
}

enum class kind { record, task };

struct children_case {
	const char *name;
	bool two_threads;
	kind registered_as;
};

void PrintTo(const children_case &c, std::ostream *os)
{
	*os << c.name;
}

// A child that exits with code at once. It does so through the shell, so that a tool watching
// this process (valgrind's leak check at a forked child's exit) cannot change the code.
pid_t spawn_exiting(int code)
{
	char command[16];
	snprintf(command, sizeof(command), "exit %d", code);
	const pid_t pid = fork();
	if (pid == 0) {
		execl("/bin/sh", "sh", "-c", command, static_cast<char *>(nullptr));
		_exit(127);
	}
	return pid;
}

// Waits until pid has exited, without reaping it.
void wait_exited(pid_t pid)
{
	siginfo_t info;
	while (waitid(P_PID, pid, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
	}
}

void start_children(side &s, int first_code, kind as)
{
	runqueue_init(&s.q, &s.loop);
	for (int i = 0; i < kids_per_loop; i++) {
		kid &k = s.kids[i];
		k.owner = &s;
		k.code = first_code + i;
		const pid_t pid = spawn_exiting(k.code);
		ASSERT_GT(pid, 0);
		if (as == kind::record) {
			k.p.pid = pid;
			k.p.cb = [](uloop_process *p, int status) { served(enclosing(p, &kid::p), status); };
			ASSERT_EQ(uloop_add_process(&s.loop, &k.p), 0);
		} else {
			k.task.task.type = &counted_type;
			k.task.task.run_timeout_ms = 5000; // would signal a child reaped elsewhere
			k.task.task.on_complete = [](runqueue *, runqueue_task *t) {
				served(enclosing(enclosing(t, &runqueue_process::task), &kid::task), -1);
			};
			runqueue_process_add(&s.q, &k.task, pid);
		}
	}
}

pid_t pid_of(const kid &k, kind as)
{
	return as == kind::record ? k.p.pid : k.task.proc.pid;
}

// Runs the side's loop, asking for a child step every millisecond, until all its children are
// served or 10 s have passed.
void run_side(side &s)
{
	running_loop = &s.loop;
	guard_timer guard(&s.loop, 10000);
	s.reaper.cb = [](uloop_timeout *t) {
		side *self = enclosing(t, &side::reaper);
		self->loop.reap_children = true;
		uloop_timeout_set(t, 1);
		uloop_add_timeout(&self->loop, t);
	};
	uloop_timeout_set(&s.reaper, 1);
	uloop_add_timeout(&s.loop, &s.reaper);
	if (s.served < kids_per_loop)
		uloop_run(&s.loop);
	uloop_timeout_cancel(&s.reaper);
}

class ThreadsChildren : public ::testing::TestWithParam<children_case>
{
};

TEST_P(ThreadsChildren, EveryExitReachesItsOwnLoopOnceWithItsStatus)
{
	const children_case &c = GetParam();
	signals_sent = 0;
	side a, b;
	const int first_code[] = {10, 40};
	side *sides[] = {&a, &b};

	if (c.two_threads) {
		// Each thread makes its loop, starts its children once both loops exist, and runs the loop
		// once the children of both have exited, so that either loop's first child step could
		// reap them all.
		std::atomic<int> ready{0}, exited{0};
		auto body = [&](int i) {
			side &s = *sides[i];
			if (uloop_init(&s.loop) != 0) {
				ADD_FAILURE() << "uloop_init";
				return;
			}
			ready++;
			while (ready < 2)
				std::this_thread::yield();
			start_children(s, first_code[i], c.registered_as);
			for (kid &k : s.kids)
				wait_exited(pid_of(k, c.registered_as));
			exited++;
			while (exited < 2)
				std::this_thread::yield();
			run_side(s);
		};
		std::thread ta(body, 0), tb(body, 1);
		ta.join();
		tb.join();
	} else {
		// Loop b's child step runs first, after every child of both has exited.
		for (int i = 0; i < 2; i++) {
			ASSERT_EQ(uloop_init(&sides[i]->loop), 0);
			start_children(*sides[i], first_code[i], c.registered_as);
		}
		for (side *s : sides)
			for (kid &k : s->kids)
				wait_exited(pid_of(k, c.registered_as));
		for (side *s : {&b, &a}) {
			running_loop = &s->loop;
			s->loop.reap_children = true;
			s->loop.cancelled = true;
			uloop_process_events(&s->loop);
		}
	}

	for (int i = 0; i < 2; i++) {
		side &s = *sides[i];
		EXPECT_EQ(s.served, kids_per_loop) << "loop " << i;
		for (const kid &k : s.kids) {
			EXPECT_EQ(k.calls, 1) << "loop " << i << " code " << k.code;
			EXPECT_EQ(k.served_on, &s.loop) << "loop " << i << " code " << k.code;
			if (c.registered_as == kind::record) {
				EXPECT_TRUE(WIFEXITED(k.status) && WEXITSTATUS(k.status) == k.code)
				    << "loop " << i << " status " << k.status << " for code " << k.code;
			} else {
				EXPECT_FALSE(k.task.task.queued) << "loop " << i << " code " << k.code;
				EXPECT_FALSE(k.task.task.timer.pending) << "its time-out must never fire";
			}
		}
		uloop_destroy(&s.loop);
	}
	EXPECT_EQ(signals_sent, 0) << "a task whose child had exited was signalled";
}

const children_case children_cases[] = {
    {"two_loops_one_thread_records", false, kind::record},
    {"two_loops_one_thread_tasks", false, kind::task},
    {"two_loops_two_threads_records", true, kind::record},
    {"two_loops_two_threads_tasks", true, kind::task},
};

INSTANTIATE_TEST_SUITE_P(Cases, ThreadsChildren, ::testing::ValuesIn(children_cases), row_name{});

// A child that runs until it is signalled: a shell that has become sleep.
pid_t spawn_running()
{
	const pid_t pid = fork();
	if (pid == 0) {
		execl("/bin/sh", "sh", "-c", "exec sleep 60", static_cast<char *>(nullptr));
		_exit(127);
	}
	return pid;
}

// With two loops, the exited child the system names first is not the stepping loop's, so that loop
// asks for each of its pids in ascending order. The lowest is still running; every later one has
// exited and must be served all the same.
struct walk_case {
	const char *name;
	bool named_is_other_loops; // the child named first is the other loop's, not nobody's
};

void PrintTo(const walk_case &c, std::ostream *os)
{
	*os << c.name;
}

struct walk_kid {
	uloop_process p{};
	int calls = 0;
	int status = -1;
};

void walk_served(uloop_process *p, int status)
{
	walk_kid *k = enclosing(p, &walk_kid::p);
	k->calls++;
	k->status = status;
}

class ThreadsChildrenWalk : public ::testing::TestWithParam<walk_case>
{
};

TEST_P(ThreadsChildrenWalk, ExitedChildrenBehindARunningOneAreServed)
{
	const walk_case &c = GetParam();
	uloop a, b;
	ASSERT_EQ(uloop_init(&a), 0);
	ASSERT_EQ(uloop_init(&b), 0);

	// Forked first, so that the system names it before the others.
	walk_kid named;
	named.p.pid = spawn_exiting(5);
	named.p.cb = walk_served;
	ASSERT_GT(named.p.pid, 0);
	wait_exited(named.p.pid);
	if (c.named_is_other_loops) {
		ASSERT_EQ(uloop_add_process(&b, &named.p), 0);
	}

	constexpr int n = 3;
	walk_kid kids[n];
	int lowest = 0;
	for (int i = 0; i < n; i++) {
		kids[i].p.pid = spawn_running();
		ASSERT_GT(kids[i].p.pid, 0);
		kids[i].p.cb = walk_served;
		ASSERT_EQ(uloop_add_process(&a, &kids[i].p), 0);
		if (kids[i].p.pid < kids[lowest].p.pid)
			lowest = i;
	}
	for (int i = 0; i < n; i++) {
		if (i != lowest) {
			ASSERT_EQ(kill(kids[i].p.pid, SIGTERM), 0);
			wait_exited(kids[i].p.pid);
		}
	}

	a.reap_children = a.cancelled = true;
	uloop_process_events(&a);

	for (int i = 0; i < n; i++) {
		if (i == lowest) {
			EXPECT_EQ(kids[i].calls, 0) << "the running child";
			continue;
		}
		EXPECT_EQ(kids[i].calls, 1)
		    << "pid " << kids[i].p.pid << " behind running " << kids[lowest].p.pid;
		EXPECT_TRUE(WIFSIGNALED(kids[i].status) && WTERMSIG(kids[i].status) == SIGTERM)
		    << "status " << kids[i].status;
	}
	EXPECT_EQ(named.calls, 0);
	siginfo_t info{};
	EXPECT_EQ(waitid(P_PID, named.p.pid, &info, WEXITED | WNOHANG | WNOWAIT), 0);
	EXPECT_EQ(info.si_pid, named.p.pid) << "another loop's or nobody's child is left";

	uloop_remove_process(&a, &kids[lowest].p);
	kill(kids[lowest].p.pid, SIGKILL);
	waitpid(kids[lowest].p.pid, nullptr, 0);
	if (c.named_is_other_loops) {
		b.reap_children = b.cancelled = true;
		uloop_process_events(&b);
		EXPECT_EQ(named.calls, 1) << "served by its own loop";
		EXPECT_TRUE(WIFEXITED(named.status) && WEXITSTATUS(named.status) == 5);
	} else {
		waitpid(named.p.pid, nullptr, 0);
	}
	uloop_destroy(&b);
	uloop_destroy(&a);
}

const walk_case walk_cases[] = {
    {"named_child_nobodys", false},
    {"named_child_the_other_loops", true},
};

INSTANTIATE_TEST_SUITE_P(Cases, ThreadsChildrenWalk, ::testing::ValuesIn(walk_cases), row_name{});

// Children nobody registered: reaped while one loop lives, left to the program while several do,
// and reaped again once a single loop remains.
TEST(ThreadsChildrenUnregistered, AreReapedOnlyWhileOneLoopLives)
{
	uloop a, b;
	ASSERT_EQ(uloop_init(&a), 0);

	const pid_t first = spawn_exiting(3);
	wait_exited(first);
	a.reap_children = a.cancelled = true;
	uloop_process_events(&a);
	EXPECT_EQ(waitpid(first, nullptr, WNOHANG), -1) << "one loop: reaped by its child step";
	EXPECT_EQ(errno, ECHILD);

	ASSERT_EQ(uloop_init(&b), 0);
	const pid_t second = spawn_exiting(4);
	wait_exited(second);
	for (uloop *l : {&a, &b}) {
		l->reap_children = l->cancelled = true;
		uloop_process_events(l);
	}
	siginfo_t info{};
	EXPECT_EQ(waitid(P_PID, second, &info, WEXITED | WNOHANG | WNOWAIT), 0);
	EXPECT_EQ(info.si_pid, second) << "two loops: left to the program";

	uloop_destroy(&b);
	a.reap_children = true;
	uloop_process_events(&a);
	EXPECT_EQ(waitpid(second, nullptr, WNOHANG), -1) << "one loop again: reaped";
	EXPECT_EQ(errno, ECHILD);
	uloop_destroy(&a);
}

} // namespace

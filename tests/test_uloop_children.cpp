// SPDX-License-Identifier: ISC
// Child processes: the registry kept in pid order, and reaping real children in a pass.
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <sys/wait.h>

#include "uloop_fixture.h"

using namespace orvo_test;
using orvo::enclosing;

namespace
{

// epoll_wait in front of the system's: while armed it records the time-out it is given and waits
// no time at all, so that a wrong time-out shows instead of blocking the test.
struct wait_stand_in {
	bool armed = false;
	std::vector<int> timeouts;
};
wait_stand_in waits;

// Looked up before main: dlsym allocates, and the heap tests count every allocation of a pass.
const auto system_wait =
    reinterpret_cast<int (*)(int, epoll_event *, int, int)>(dlsym(RTLD_NEXT, "epoll_wait"));

} // namespace

extern "C" int epoll_wait(int epfd, epoll_event *events, int maxevents, int timeout)
{
	if (!waits.armed)
		return system_wait(epfd, events, maxevents, timeout);
	waits.timeouts.push_back(timeout);
	return system_wait(epfd, events, maxevents, 0);
}

namespace
{

// ---- child registry ----

TEST_F(LoopTest, ChildrenAreKeptInPidOrderAndEqualPidsInRegistrationOrder)
{
	uloop_process p[4] = {};
	const pid_t pids[] = {30, 10, 20, 20};
	for (int i = 0; i < 4; i++) {
		p[i].pid = pids[i];
		ASSERT_EQ(uloop_add_process(&loop, &p[i]), 0);
	}
	EXPECT_EQ(uloop_add_process(&loop, &p[2]), -1);
	std::vector<uloop_process *> order;
	for (list_link *l = loop.children.next; l != &loop.children; l = l->next)
		order.push_back(reinterpret_cast<uloop_process *>(l));
	EXPECT_EQ(order, (std::vector<uloop_process *>{&p[1], &p[2], &p[3], &p[0]}));

	EXPECT_EQ(uloop_remove_process(nullptr, &p[2]), 0); // the loop argument is not used
	EXPECT_EQ(uloop_remove_process(&loop, &p[2]), -1);
	EXPECT_EQ(p[2].list.next, nullptr);
	EXPECT_EQ(p[2].list.prev, nullptr);
	uloop_destroy(&loop); // withdraws the rest without calling them (cb is null)
	for (const auto &rec : p)
		EXPECT_FALSE(rec.pending);
}

// ---- reaping children ----

// A child that exits with code, after its parent has closed the write end of hold (if given).
pid_t spawn_child(int code, int hold_r = -1, int hold_w = -1)
{
	fflush(nullptr);
	pid_t pid = fork();
	if (pid == 0) {
		if (hold_r >= 0) {
			close(hold_w);
			char c;
			while (read(hold_r, &c, 1) < 0 && errno == EINTR) {
			}
		}
		_exit(code);
	}
	return pid;
}

// Waits until pid has exited, without reaping it.
void wait_exited(pid_t pid)
{
	siginfo_t info;
	ASSERT_EQ(waitid(P_PID, pid, &info, WEXITED | WNOWAIT), 0);
}

struct child {
	uloop_process p{};
	int id;
	std::vector<int> *order;
	int status = -1;
	bool pending_seen = true;
};

void child_cb(uloop_process *p, int status)
{
	child *c = enclosing(p, &child::p);
	c->status = status;
	c->pending_seen = p->pending;
	c->order->push_back(c->id);
}

TEST_F(LoopTest, ReapedChildServesEveryRecordForItsPidInRegistrationOrder)
{
	int hr, hw;
	make_pipe(hr, hw);
	const pid_t exited = spawn_child(7);
	const pid_t running = spawn_child(9, hr, hw);
	ASSERT_GT(exited, 0);
	ASSERT_GT(running, 0);

	std::vector<int> order;
	child c[4];
	const pid_t pids[] = {exited, running, exited, INT_MAX};
	for (int i = 0; i < 4; i++) {
		c[i].id = i;
		c[i].order = &order;
		c[i].p.cb = child_cb;
		c[i].p.pid = pids[i];
		ASSERT_EQ(uloop_add_process(&loop, &c[i].p), 0);
	}
	wait_exited(exited);

	loop.cancelled = true; // the pass reaps, then returns without waiting
	EXPECT_EQ(uloop_process_events(&loop), -1);
	EXPECT_TRUE(order.empty()) << "reaped without being asked";

	loop.reap_children = true;
	EXPECT_EQ(uloop_process_events(&loop), -1);
	EXPECT_FALSE(loop.reap_children);
	EXPECT_EQ(order, (std::vector<int>{0, 2}));
	for (int i : {0, 2}) {
		EXPECT_TRUE(WIFEXITED(c[i].status) && WEXITSTATUS(c[i].status) == 7);
		EXPECT_FALSE(c[i].pending_seen); // unregistered before the call
		EXPECT_EQ(c[i].p.list.next, nullptr);
	}
	EXPECT_TRUE(c[1].p.pending);
	EXPECT_TRUE(c[3].p.pending);

	close_now(hw); // lets the second child exit
	wait_exited(running);
	loop.reap_children = true;
	EXPECT_EQ(uloop_process_events(&loop), -1);
	EXPECT_EQ(order, (std::vector<int>{0, 2, 1}));
	EXPECT_TRUE(WIFEXITED(c[1].status) && WEXITSTATUS(c[1].status) == 9);
	EXPECT_TRUE(c[3].p.pending);
	uloop_remove_process(&loop, &c[3].p);
}

// The child step comes after the timer step, so a timer that an exit callback schedules already
// overdue is still pending when the pass computes its wait: the wait is 0, never without limit.
TEST_F(LoopTest, TimerOverdueAfterTheTimerStepMakesTheWaitZero)
{
	static uloop *l;
	static uloop_timeout late;
	l = &loop;
	late = {};
	const pid_t pid = spawn_child(0);
	ASSERT_GT(pid, 0);
	wait_exited(pid);
	uloop_process p{};
	p.pid = pid;
	p.cb = [](uloop_process *, int) {
		uloop_timeout_set(&late, -1);
		uloop_add_timeout(l, &late);
	};
	ASSERT_EQ(uloop_add_process(&loop, &p), 0);

	loop.reap_children = true;
	waits = {true, {}};
	EXPECT_EQ(uloop_process_events(&loop), 0);
	waits.armed = false;
	EXPECT_EQ(waits.timeouts, std::vector<int>{0});
	EXPECT_TRUE(late.pending) << "the next pass fires it";
	uloop_timeout_cancel(&late);
}

// With several loops each reaps only its own children, by pid. A record whose pid is 0 is not a
// child: asking for it would reap any child of the process group, here one nobody registered.
TEST_F(LoopTest, WithSeveralLoopsARecordForPidZeroReapsNothing)
{
	uloop other;
	ASSERT_EQ(uloop_init(&other), 0);
	const pid_t stray = spawn_child(5);
	ASSERT_GT(stray, 0);
	wait_exited(stray);
	uloop_process zero{};
	zero.cb = [](uloop_process *, int) { ADD_FAILURE() << "served a record for pid 0"; };
	ASSERT_EQ(uloop_add_process(&loop, &zero), 0);

	loop.cancelled = true;
	loop.reap_children = true;
	EXPECT_EQ(uloop_process_events(&loop), -1);
	siginfo_t info{};
	EXPECT_EQ(waitid(P_PID, static_cast<id_t>(stray), &info, WEXITED | WNOHANG | WNOWAIT), 0);
	EXPECT_EQ(info.si_pid, stray) << "the unregistered child was reaped";
	EXPECT_TRUE(zero.pending);

	uloop_remove_process(&loop, &zero);
	uloop_destroy(&other);
	waitpid(stray, nullptr, 0);
}

TEST_F(LoopTest, UnregisteredChildrenAreReapedAndDiscarded)
{
	const pid_t a = spawn_child(3);
	const pid_t b = spawn_child(4);
	wait_exited(a);
	wait_exited(b);
	std::vector<int> order;
	child other;
	other.id = 0;
	other.order = &order;
	other.p.cb = child_cb;
	other.p.pid = INT_MAX;
	uloop_add_process(&loop, &other.p);

	loop.reap_children = true;
	loop.cancelled = true;
	EXPECT_EQ(uloop_process_events(&loop), -1);
	EXPECT_TRUE(order.empty());
	EXPECT_TRUE(other.p.pending);
	EXPECT_EQ(waitpid(a, nullptr, WNOHANG), -1); // already reaped by the pass
	EXPECT_EQ(errno, ECHILD);
	EXPECT_EQ(waitpid(b, nullptr, WNOHANG), -1);
	uloop_remove_process(&loop, &other.p);
}

// A callback may unregister and release other records, or register its own record again, while
// the pass is serving a reaped pid: the pass never reaches a record it was not meant to serve.
struct reentry_case {
	const char *name;
	bool second_same_pid; // the second record waits for the same pid as the first (else INT_MAX)
	bool release_second;  // the first's callback unregisters the second and frees it
	bool register_again;  // the first's callback registers its own record again
	std::vector<int> order;
};

void PrintTo(const reentry_case &c, std::ostream *os)
{
	*os << c.name;
}

const reentry_case reentry_cases[] = {
    {"ReleasesTheOtherRecordOfItsPid", true, true, false, {0}},
    {"ReleasesTheNextRecordOfALargerPid", false, true, false, {0}},
    {"RegistersItselfAgain", true, false, true, {0, 1}},
};

class ChildReentry : public LoopTest, public ::testing::WithParamInterface<reentry_case>
{
};

struct reentrant_child : child {
	uloop *loop = nullptr;
	reentrant_child *second = nullptr;
	const reentry_case *row = nullptr;
	int calls = 0;
};

void reentrant_cb(uloop_process *p, int status)
{
	child_cb(p, status);
	auto *c = static_cast<reentrant_child *>(enclosing(p, &child::p));
	if (++c->calls > 3 || !c->row)
		return; // bounds a pass that would serve the record again and again
	if (c->row->release_second) {
		uloop_remove_process(c->loop, &c->second->p);
		delete c->second;
		c->second = nullptr;
	}
	if (c->row->register_again)
		uloop_add_process(c->loop, p);
}

TEST_P(ChildReentry, ThePassServesOnlyTheRecordsStillRegisteredForThePid)
{
	const reentry_case &row = GetParam();
	const pid_t exited = spawn_child(5);
	ASSERT_GT(exited, 0);

	std::vector<int> order;
	reentrant_child first;
	auto *second = new reentrant_child;
	for (reentrant_child *c : {&first, second}) {
		c->order = &order;
		c->p.cb = reentrant_cb;
		c->loop = &loop;
	}
	first.id = 0;
	first.p.pid = exited;
	first.second = second;
	first.row = &row;
	second->id = 1;
	second->p.pid = row.second_same_pid ? exited : INT_MAX;
	ASSERT_EQ(uloop_add_process(&loop, &first.p), 0);
	ASSERT_EQ(uloop_add_process(&loop, &second->p), 0);
	wait_exited(exited);

	loop.reap_children = true;
	loop.cancelled = true;
	EXPECT_EQ(uloop_process_events(&loop), -1);
	EXPECT_EQ(order, row.order);
	EXPECT_EQ(first.calls, 1);
	EXPECT_EQ(first.p.pending, row.register_again);
	uloop_remove_process(&loop, &first.p);
	if (first.second) {
		uloop_remove_process(&loop, &first.second->p);
		delete first.second;
	}
}

INSTANTIATE_TEST_SUITE_P(Cases, ChildReentry, ::testing::ValuesIn(reentry_cases), row_name{});

} // namespace

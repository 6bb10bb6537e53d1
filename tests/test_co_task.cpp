// SPDX-License-Identifier: ISC
// <orvo/co.hpp>: tasks and scopes. A task starts only when awaited or spawned, hands its value to
// the task awaiting it without growing the stack, and its frame is freed when it ends; thousands
// wait at once, each woken no earlier than asked; a frame that cannot be allocated is reported.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include "co_fixture.h"
#include "support/heap.h"
#include "support/xorshift.h"

using namespace std::chrono_literals;
using orvo_test::run_until;
namespace co = orvo::co;

namespace
{

co::task<int> add_one(int *started, int v)
{
	++*started;
	co_return v + 1;
}

co::task<orvo::unique_fd> make_pipe_end(int *closed_fd)
{
	int p[2];
	if (pipe(p) != 0)
		co_return orvo::unique_fd();
	close(p[1]);
	*closed_fd = p[0];
	co_return orvo::unique_fd(p[0]);
}

co::task<> sum(int *started, int *out)
{
	co::task<int> first = add_one(started, 1);
	co::task<int> second = add_one(started, 10);
	EXPECT_EQ(*started, 0) << "a task runs before it is awaited";
	*out = co_await first + co_await second;
	EXPECT_EQ(*started, 2);
}

TEST(CoTask, StartsWhenAwaitedAndHandsItsValueBack)
{
	co::scope s;
	int started = 0, out = 0;
	co::task<> t = sum(&started, &out);
	EXPECT_EQ(started, 0);
	ASSERT_TRUE(s.spawn(std::move(t)));
	EXPECT_FALSE(t);
	EXPECT_EQ(out, 13);
	EXPECT_TRUE(s.empty()) << "a task that ended is still held";
}

co::task<> take_fd(int *kept)
{
	int fd = -1;
	orvo::unique_fd got = co_await make_pipe_end(&fd);
	*kept = got.get() == fd && orvo_test::fd_open(fd);
}

TEST(CoTask, HandsOverAMoveOnlyValue)
{
	co::scope s;
	int kept = 0;
	ASSERT_TRUE(s.spawn(take_fd(&kept)));
	EXPECT_EQ(kept, 1);
}

co::task<long> depth(long n)
{
	if (n == 0)
		co_return 0;
	co_return 1 + co_await depth(n - 1);
}

co::task<> measure_depth(long n, long *out)
{
	*out = co_await depth(n);
}

// A stack of 256 KiB for a chain of 100 000 awaits: each await and each return transfers to the
// next frame instead of calling into it, or the chain would need megabytes.
TEST(CoTask, AwaitsALongChainWithoutGrowingTheStack)
{
#if !defined(__clang__) && !defined(__OPTIMIZE__)
	GTEST_SKIP() << "built without optimisation: g++ then calls the next frame instead of jumping "
	                "to it, so the chain's depth is the stack's";
#endif
	const int status = orvo_test::run_in_child([] {
		const rlimit small{256 * 1024, 256 * 1024};
		if (setrlimit(RLIMIT_STACK, &small) != 0)
			return 3;
		long out = 0;
		co::scope s;
		if (!s.spawn(measure_depth(100000, &out)))
			return 2;
		return out == 100000 ? 0 : 1;
	});
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

co::task<> sleeper(orvo::loop &l, int ms, int *woken_early, int *done)
{
	const int64_t due = utick_now() + int64_t(ms) * 1000;
	co_await co::sleep(l, std::chrono::milliseconds(ms));
	if (utick_now() < due)
		++*woken_early;
	++*done;
}

// Thousands of tasks each sleep a while of their own; every one wakes, none early, and each frame
// is freed as its task ends: the heap holds as many blocks afterwards as before.
TEST(CoScope, ThousandsOfTasksWaitAtOnceAndFreeTheirFrames)
{
	orvo::loop l;
	co::scope s;
	constexpr int count = 5000;
	orvo_test::xorshift rng{25};
	int woken_early = 0, done = 0;
	const orvo_test::heap_counters before = orvo_test::heap;
	for (int i = 0; i < count; i++)
		ASSERT_TRUE(s.spawn(sleeper(l, 1 + int(rng.next() % 20), &woken_early, &done)));
	const size_t waiting = s.size();
	const bool all_done = run_until(l, [&] { return done == count; });
	const orvo_test::heap_counters after = orvo_test::heap;
	EXPECT_EQ(waiting, size_t(count));
	EXPECT_TRUE(all_done);
	EXPECT_EQ(woken_early, 0);
	EXPECT_TRUE(s.empty());
	EXPECT_GE(after.allocs - before.allocs, uint64_t(count)) << "a frame per task";
	EXPECT_EQ(after.allocs - before.allocs, after.frees - before.frees) << "frames left behind";
}

TEST(CoScope, ReportsAFrameItCouldNotAllocate)
{
	if (!orvo_test::heap_interposed)
		GTEST_SKIP() << "the sanitizers own the allocator here, so a request cannot be refused";
	orvo::loop l;
	co::scope s;
	int woken_early = 0, done = 0;
	orvo_test::heap_refuse_next();
	co::task<> t = sleeper(l, 1, &woken_early, &done);
	EXPECT_FALSE(t);
	const orvo::status st = s.spawn(std::move(t));
	EXPECT_EQ(st.error(), ENOMEM);
	EXPECT_TRUE(s.empty());
}

co::task<> await_empty()
{
	co::task<int> nothing;
	(void)co_await nothing;
}

TEST(CoTaskDeathTest, AwaitingATaskWithoutAFrameAborts)
{
	EXPECT_DEATH(
	    {
		    co::scope s;
		    (void)s.spawn(await_empty());
	    },
	    "orvo::co::task: awaited without a frame");
}

co::task<> yield_count(orvo::loop &l, int *passes)
{
	for (int i = 0; i < 3; i++) {
		co_await co::sleep(l, 0ms);
		++*passes;
	}
}

// A sleep of zero does not suspend: a timer due at once would fire within the same walk of the
// loop's timers, again and again for a task that sleeps in a loop, and starve the descriptors.
TEST(CoSleep, ZeroDoesNotSuspend)
{
	orvo::loop l;
	co::scope s;
	int passes = 0;
	ASSERT_TRUE(s.spawn(yield_count(l, &passes)));
	EXPECT_EQ(passes, 3);
	EXPECT_TRUE(s.empty());
}

} // namespace

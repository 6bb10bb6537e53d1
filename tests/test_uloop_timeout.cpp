// SPDX-License-Identifier: ISC
// Clock and timers: the millisecond difference rule, expiry arithmetic, scheduling order and the
// timer step of a pass. The monotonic clock is replaced in this program by one the tests set, so
// the arithmetic can be checked at a fixed "now".
#include <limits.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

#include "../src/enclosing.h"
#include "../src/list.h"
#include "../src/time_diff.h"
#include "support.h"
#include <orvo/uloop.h>

using orvo::timeval_diff_ms;

namespace
{

// While armed, CLOCK_MONOTONIC reads return ns and then advance it by step_ns.
struct {
	bool armed = false;
	int64_t ns = 0;
	int64_t step_ns = 0;
} fake_clock;

// The kernel's clock call for this program's struct timespec: a 32-bit target built with a 64-bit
// time_t needs the 64-bit call, as the plain one writes a record of two 32-bit fields.
int kernel_clock_gettime(clockid_t id, timespec *ts)
{
#ifdef SYS_clock_gettime64
	if (sizeof(ts->tv_sec) == 8)
		return static_cast<int>(syscall(SYS_clock_gettime64, id, ts));
#endif
	return static_cast<int>(syscall(SYS_clock_gettime, id, ts));
}

} // namespace

// Interposes the C library's clock for the library under test as well (it calls it by name; with a
// 64-bit time_t on a 32-bit target the C library's header renames this definition and the library's
// call alike, to __clock_gettime64).
extern "C" int clock_gettime(clockid_t id, struct timespec *ts) noexcept
{
	if (fake_clock.armed && id == CLOCK_MONOTONIC) {
		ts->tv_sec = fake_clock.ns / 1000000000;
		ts->tv_nsec = fake_clock.ns % 1000000000;
		fake_clock.ns += fake_clock.step_ns;
		return 0;
	}
	return kernel_clock_gettime(id, ts);
}

namespace
{

timeval tv(time_t sec, suseconds_t usec)
{
	timeval t;
	t.tv_sec = sec;
	t.tv_usec = usec;
	return t;
}

class FakeClock : public ::testing::Test
{
      protected:
	void SetUp() override { fake_clock.armed = true; }
	void TearDown() override { fake_clock = {}; }

	static void set_now(time_t sec, long usec, int64_t step_us = 0)
	{
		fake_clock.ns = (static_cast<int64_t>(sec) * 1000000 + usec) * 1000;
		fake_clock.step_ns = step_us * 1000;
	}
};

// ---- the millisecond difference rule ----

struct diff_case {
	timeval a, b;
	int expected;
};

TEST(TimevalDiffMs, TruncatesTheMicrosecondPartOnItsOwn)
{
	const diff_case cases[] = {
	    {tv(5, 500), tv(5, 0), 0},
	    {tv(5, 0), tv(5, 500), 0}, // not -1: the part truncates toward zero
	    {tv(6, 100), tv(5, 999800), 1},
	    {tv(7, 400), tv(7, 0), 0},
	    {tv(7, 400), tv(6, 999500), 1},
	    {tv(5, 0), tv(5, 1000), -1},
	    {tv(99, -300000), tv(100, 200000), -1500}, // out-of-range parts use the same formula
	    {tv(10, 0), tv(0, 0), 10000},
	    {tv(0, 0), tv(10, 0), -10000},
	    {tv(2147483, 647000), tv(0, 0), INT_MAX},
	    {tv(2147484, 0), tv(0, 0), -2147483296}, // beyond 24.8 days the signed result wraps
	};
	for (const auto &c : cases)
		EXPECT_EQ(timeval_diff_ms(c.a, c.b), c.expected)
		    << "(" << c.a.tv_sec << "," << c.a.tv_usec << ") - (" << c.b.tv_sec << "," << c.b.tv_usec
		    << ")";
}

// ---- clock ----

TEST_F(FakeClock, ClockTruncatesNanosecondsAndTickCombinesBothParts)
{
	fake_clock.ns = 123456789999;
	timeval t;
	clock_monotonic(&t);
	EXPECT_EQ(t.tv_sec, 123);
	EXPECT_EQ(t.tv_usec, 456789);

	fake_clock.ns = 5000000000000000LL; // ~58 days: the seconds are widened before multiplying
	EXPECT_EQ(utick_now(), 5000000000000LL);
}

TEST(Clock, TickNeverDecreasesAndMatchesAReading)
{
	int64_t last = utick_now();
	for (int i = 0; i < 1000; i++) {
		timeval t;
		const int64_t before = utick_now();
		clock_monotonic(&t);
		const int64_t after = utick_now();
		const int64_t reading = static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_usec;
		ASSERT_LE(last, before);
		ASSERT_LE(before, reading);
		ASSERT_LE(reading, after);
		ASSERT_GE(t.tv_usec, 0);
		ASSERT_LT(t.tv_usec, 1000000);
		last = after;
	}
}

// ---- computing, withdrawing and querying an expiry ----

struct set_case {
	timeval now;
	int ms;
	timeval expected;
};

TEST_F(FakeClock, TimeoutSetArithmetic)
{
	const set_case cases[] = {
	    {tv(10, 600000), 1500, tv(12, 100000)}, // one second carried
	    {tv(10, 500000), 500, tv(11, 0)},
	    {tv(10, 999999), 1, tv(11, 999)},
	    {tv(10, 999000), 999, tv(11, 998000)},
	    {tv(10, 250000), 0, tv(10, 250000)},
	    {tv(0, 0), INT_MAX, tv(2147483, 647000)},
	    {tv(100, 200000), -1500, tv(99, -300000)}, // nothing borrowed: the part stays negative
	    {tv(5, 100000), -1, tv(5, 99000)},
	    {tv(5, 0), -999, tv(5, -999000)},
	    {tv(5, 0), -1000, tv(4, 0)},
	};
	for (const auto &c : cases) {
		set_now(c.now.tv_sec, c.now.tv_usec);
		uloop_timeout t{};
		ASSERT_EQ(uloop_timeout_set(&t, c.ms), 0);
		EXPECT_EQ(t.expires.tv_sec, c.expected.tv_sec) << c.ms << " ms from " << c.now.tv_sec;
		EXPECT_EQ(t.expires.tv_usec, c.expected.tv_usec) << c.ms << " ms from " << c.now.tv_sec;
		EXPECT_EQ(timeval_diff_ms(t.expires, c.now), c.ms);
		EXPECT_FALSE(t.pending);
		EXPECT_EQ(uloop_timeout_remaining(&t), -1); // set, but not scheduled
	}
}

TEST_F(FakeClock, NonNegativeDelaysKeepTheMicrosecondPartInRange)
{
	for (long usec : {0L, 1L, 499999L, 500000L, 999999L}) {
		for (int ms : {0, 1, 499, 500, 501, 999, 1000, 1001, 123456}) {
			set_now(7, usec);
			uloop_timeout t{};
			uloop_timeout_set(&t, ms);
			EXPECT_GE(t.expires.tv_usec, 0);
			EXPECT_LT(t.expires.tv_usec, 1000000);
			EXPECT_EQ(timeval_diff_ms(t.expires, tv(7, usec)), ms);
		}
	}
}

class TimerOnLoop : public FakeClock
{
      protected:
	uloop loop;
	void SetUp() override
	{
		FakeClock::SetUp();
		ASSERT_EQ(uloop_init(&loop), 0);
	}
	void TearDown() override
	{
		uloop_destroy(&loop);
		FakeClock::TearDown();
	}
};

TEST_F(TimerOnLoop, SetRefusesAPendingTimer)
{
	set_now(10, 0);
	uloop_timeout t{};
	uloop_timeout_set(&t, 100);
	ASSERT_EQ(uloop_add_timeout(&loop, &t), 0);
	set_now(20, 0);
	EXPECT_EQ(uloop_timeout_set(&t, 5000), -1);
	EXPECT_EQ(t.expires.tv_sec, 10);
	EXPECT_EQ(t.expires.tv_usec, 100000);
	EXPECT_EQ(uloop_add_timeout(&loop, &t), -1);
	uloop_timeout_cancel(&t);
}

TEST_F(TimerOnLoop, RemainingFollowsTheDifferenceRule)
{
	set_now(10, 600000);
	uloop_timeout t{};
	uloop_timeout_set(&t, 1500);
	uloop_add_timeout(&loop, &t);
	EXPECT_EQ(uloop_timeout_remaining(&t), 1500);
	set_now(11, 100400);
	EXPECT_EQ(uloop_timeout_remaining(&t), 1000); // 0.4 ms short of a millisecond is dropped
	set_now(12, 100000);
	EXPECT_EQ(uloop_timeout_remaining(&t), 0);
	set_now(12, 102500);
	EXPECT_EQ(uloop_timeout_remaining(&t), -2); // overdue, not yet fired
	uloop_timeout_cancel(&t);
}

TEST_F(TimerOnLoop, CancelWithdrawsOnceAndNullsTheLinks)
{
	uloop_timeout t{};
	EXPECT_EQ(uloop_timeout_cancel(&t), -1);
	uloop_add_timeout(&loop, &t);
	const timeval expires = t.expires;
	EXPECT_EQ(uloop_timeout_cancel(&t), 0);
	EXPECT_FALSE(t.pending);
	EXPECT_EQ(t.list.next, nullptr);
	EXPECT_EQ(t.list.prev, nullptr);
	EXPECT_EQ(t.expires.tv_sec, expires.tv_sec);
	EXPECT_TRUE(orvo::list_empty(&loop.timers));
	EXPECT_EQ(uloop_timeout_cancel(&t), -1);
	EXPECT_EQ(uloop_timeout_remaining(&t), -1);
}

// ---- scheduling order ----

std::vector<uloop_timeout *> timer_order(uloop &loop)
{
	std::vector<uloop_timeout *> order;
	for (list_link *l = loop.timers.next; l != &loop.timers; l = l->next)
		order.push_back(reinterpret_cast<uloop_timeout *>(l));
	return order;
}

struct insert_case {
	const char *what;
	timeval pending, added;
	bool added_first;
};

TEST_F(TimerOnLoop, NewTimerGoesAheadOnlyOfTimersAtLeastAMillisecondLater)
{
	const insert_case cases[] = {
	    {"difference 0 keeps it behind", tv(7, 400), tv(7, 0), false},
	    {"difference 1 puts it ahead", tv(7, 400), tv(6, 999500), true},
	    {"equal expiry keeps the order added", tv(7, 400), tv(7, 400), false},
	    {"just under 1 ms later", tv(7, 999), tv(7, 0), false},
	    {"later expiry goes behind", tv(7, 0), tv(8, 0), false},
	    {"earlier by whole seconds", tv(7, 0), tv(3, 0), true},
	};
	for (const auto &c : cases) {
		uloop_timeout first{}, added{};
		first.expires = c.pending;
		added.expires = c.added;
		uloop_add_timeout(&loop, &first);
		uloop_add_timeout(&loop, &added);
		const auto order = timer_order(loop);
		ASSERT_EQ(order.size(), 2u);
		EXPECT_EQ(order[0], c.added_first ? &added : &first) << c.what;
		uloop_timeout_cancel(&first);
		uloop_timeout_cancel(&added);
	}
}

TEST_F(TimerOnLoop, ListStaysSortedAndTiesKeepInsertionOrder)
{
	const timeval expiries[] = {tv(5, 0), tv(3, 0), tv(5, 0), tv(9, 0), tv(3, 0), tv(1, 0), tv(5, 0)};
	const int expected[] = {5, 1, 4, 0, 2, 6, 3};
	uloop_timeout t[7] = {};
	for (int i = 0; i < 7; i++) {
		t[i].expires = expiries[i];
		uloop_add_timeout(&loop, &t[i]);
	}
	const auto order = timer_order(loop);
	ASSERT_EQ(order.size(), 7u);
	for (int i = 0; i < 7; i++)
		EXPECT_EQ(order[i], &t[expected[i]]) << "position " << i;
	EXPECT_EQ(loop.timers.prev, &t[3].list);
	for (auto &timer : t)
		uloop_timeout_cancel(&timer);
}

// ---- the timer step of a pass ----

struct recorder {
	uloop_timeout t{};
	std::vector<int> *log;
	int id;
	uloop *loop;
	int count = 0;
	void (*action)(recorder *) = nullptr;
	recorder *other = nullptr;
};

void recorder_cb(uloop_timeout *t)
{
	recorder *r = orvo::enclosing(t, &recorder::t);
	r->count++;
	r->log->push_back(r->id);
	if (r->action)
		r->action(r);
}

// A pass whose wait is bounded: a far timer keeps an empty wait from blocking for ever, and the
// fake clock moves past the wait before epoll is asked, so the wait is 0.
class TimerStep : public TimerOnLoop
{
      protected:
	std::vector<int> log;
	recorder r[4];

	void SetUp() override
	{
		TimerOnLoop::SetUp();
		for (int i = 0; i < 4; i++) {
			r[i].t.cb = recorder_cb;
			r[i].log = &log;
			r[i].id = i;
			r[i].loop = &loop;
		}
	}
	void schedule(recorder &rec, time_t sec, long usec)
	{
		rec.t.expires = tv(sec, usec);
		uloop_add_timeout(&loop, &rec.t);
	}
};

TEST_F(TimerStep, DueTimersFireInListOrderAndLaterOnesWait)
{
	set_now(100, 0);
	schedule(r[0], 100, 400); // 0.4 ms ahead in the same second counts as due
	schedule(r[1], 99, 0);
	schedule(r[2], 100, 1000); // one millisecond ahead is not due
	r[3].t.cb = nullptr;
	schedule(r[3], 50, 0); // due without a callback: only unlinked
	loop.cancelled = true; // return after the timer step
	EXPECT_EQ(uloop_process_events(&loop), -1);
	EXPECT_EQ(log, (std::vector<int>{1, 0}));
	EXPECT_FALSE(r[0].t.pending);
	EXPECT_FALSE(r[3].t.pending);
	EXPECT_EQ(r[3].t.list.next, nullptr);
	EXPECT_TRUE(r[2].t.pending);
	EXPECT_EQ(timer_order(loop), (std::vector<uloop_timeout *>{&r[2].t}));
}

TEST_F(TimerStep, TimerIsIdleWhenItsCallbackRuns)
{
	set_now(100, 0);
	r[0].action = [](recorder *self) {
		EXPECT_FALSE(self->t.pending);
		EXPECT_EQ(self->t.list.next, nullptr);
		EXPECT_EQ(uloop_timeout_set(&self->t, 5000), 0); // re-arming from the callback works
		EXPECT_EQ(uloop_add_timeout(self->loop, &self->t), 0);
	};
	schedule(r[0], 100, 0);
	loop.cancelled = true;
	uloop_process_events(&loop);
	EXPECT_EQ(r[0].count, 1);
	EXPECT_TRUE(r[0].t.pending);
	EXPECT_EQ(uloop_timeout_remaining(&r[0].t), 5000);
}

TEST_F(TimerStep, TimerWithdrawnByAnEarlierCallbackDoesNotFire)
{
	set_now(100, 0);
	r[0].other = &r[1];
	r[0].action = [](recorder *self) { EXPECT_EQ(uloop_timeout_cancel(&self->other->t), 0); };
	schedule(r[0], 99, 0);
	schedule(r[1], 99, 500000);
	loop.cancelled = true;
	uloop_process_events(&loop);
	EXPECT_EQ(log, (std::vector<int>{0}));
	EXPECT_FALSE(r[1].t.pending);
}

TEST_F(TimerStep, ZeroDelayRearmKeepsFiringWhileDueAtThePassStart)
{
	// Every clock read moves the clock on by 100 us; the pass keeps its first reading, so a
	// re-arm at 0 ms is due until the clock is a whole millisecond past that reading.
	set_now(100, 0, 100);
	r[0].action = [](recorder *self) {
		uloop_timeout_set(&self->t, 0);
		uloop_add_timeout(self->loop, &self->t);
	};
	schedule(r[0], 100, 0);
	loop.cancelled = true;
	uloop_process_events(&loop);
	EXPECT_EQ(r[0].count, 10);
	EXPECT_TRUE(r[0].t.pending);
	EXPECT_EQ(r[0].t.expires.tv_usec, 1000);
}

TEST_F(TimerStep, TimerAddedDueByACallbackFiresInTheSameStep)
{
	set_now(100, 0);
	r[0].other = &r[1];
	r[0].action = [](recorder *self) {
		self->other->t.expires = tv(100, 900); // due by the rule against the pass's reading
		uloop_add_timeout(self->loop, &self->other->t);
	};
	schedule(r[0], 100, 0);
	loop.cancelled = true;
	uloop_process_events(&loop);
	EXPECT_EQ(log, (std::vector<int>{0, 1}));
}

TEST_F(TimerStep, NeverSetTimerIsDueAtOnce)
{
	set_now(100, 0);
	uloop_add_timeout(&loop, &r[0].t);
	loop.cancelled = true;
	uloop_process_events(&loop);
	EXPECT_EQ(r[0].count, 1);
}

TEST_F(TimerStep, WaitIsTakenFromASecondClockReadingAndNeverNegative)
{
	// The first timer's callback moves the clock 10 s on, past the second timer's expiry: the
	// wait computed after the timer step must be 0, not the 5 s seen at the pass's start.
	set_now(100, 0);
	r[0].action = [](recorder *) { fake_clock.ns += 10000000000LL; };
	schedule(r[0], 100, 0);
	schedule(r[1], 105, 0);
	timespec before, after; // real time, past the fake clock
	kernel_clock_gettime(CLOCK_MONOTONIC, &before);
	EXPECT_EQ(uloop_process_events(&loop), 0);
	kernel_clock_gettime(CLOCK_MONOTONIC, &after);
	EXPECT_LT(after.tv_sec - before.tv_sec, 2) << "the pass waited for the stale 5 s";
	EXPECT_EQ(log, (std::vector<int>{0}));
	EXPECT_TRUE(r[1].t.pending); // fires in the next pass's timer step
	loop.cancelled = true;
	uloop_process_events(&loop);
	EXPECT_EQ(log, (std::vector<int>{0, 1}));
}

TEST_F(TimerStep, DestroyWithdrawsPendingTimersWithoutCallingThem)
{
	set_now(100, 0);
	schedule(r[0], 50, 0);
	schedule(r[1], 200, 0);
	uloop_destroy(&loop);
	EXPECT_EQ(loop.epoll_fd, -1);
	for (int i = 0; i < 2; i++) {
		EXPECT_FALSE(r[i].t.pending);
		EXPECT_EQ(r[i].t.list.next, nullptr);
		EXPECT_EQ(r[i].t.list.prev, nullptr);
	}
	EXPECT_TRUE(orvo::list_empty(&loop.timers));
	EXPECT_TRUE(log.empty());
	uloop_destroy(&loop); // a second tear-down does nothing
	EXPECT_EQ(loop.epoll_fd, -1);
}

} // namespace

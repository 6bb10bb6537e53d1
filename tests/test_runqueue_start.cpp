// SPDX-License-Identifier: ISC
// Starting tasks through a real loop: the kick, the order, the concurrency limit, tasks added as
// running, and the empty notification and stopping.
#include "runqueue_fixture.h"

using namespace orvo_test;

namespace
{

// Adds tasks to a runqueue and runs the loop to see when they start, wait, complete and leave the
// queue empty. An add only links the task and arms the kick timer; the start pass it brings moves
// waiting tasks from pending to active within max_running. The same timer later carries the empty
// notification, and idle marks a queue that was found empty. stop_after is compared with the whole
// log, so it is a running total across the run calls of a test.
TEST_F(RunQueue, AddStartsNothingAndOneKickStartsEveryTaskInOrder)
{
	timeval before, after;
	// The two readings bracket the add, so the expiry has a lower and an upper bound however long
	// the add took. With readings of 5000000 and 5000040 microseconds it must lie from 5001000 to
	// 5001040.
	clock_monotonic(&before);
	runqueue_task_add(&q, task(0), false);
	clock_monotonic(&after);
	ASSERT_TRUE(q.kick.pending);
	const timeval first_expiry = q.kick.expires;
	auto micros = [](const timeval &tv) { return tv.tv_sec * 1000000LL + tv.tv_usec; };
	EXPECT_GE(micros(first_expiry), micros(before) + 1000) << "the start pass comes 1 ms after the add";
	EXPECT_LE(micros(first_expiry), micros(after) + 1000);
	runqueue_task_add(&q, task(1), false);
	EXPECT_TRUE(log.empty()) << "nothing runs inside an add";
	EXPECT_EQ(q.kick.expires.tv_sec, first_expiry.tv_sec) << "requests share one start pass";
	EXPECT_EQ(q.kick.expires.tv_usec, first_expiry.tv_usec);
	EXPECT_TRUE(task(0)->queued && !task(0)->running);

	// The marker is requested while A runs. If B needed a second start pass, the marker would be
	// logged before "run B".
	tasks[0].on_run = [](probe *) { fixture->add_marker(); };
	stop_after = 3;
	EXPECT_TRUE(run(2000));
	EXPECT_EQ(log, (log_t{"run A", "run B", "marker"})) << "both start in one pass";
	EXPECT_EQ(q.running_count, 2);
	EXPECT_TRUE(task(1)->running);
}

TEST_F(RunQueue, AddFirstGoesAheadOfTheWaitingTasks)
{
	runqueue_task_add(&q, task(0), false);
	runqueue_task_add(&q, task(1), false);
	runqueue_task_add_first(&q, task(2), false);
	EXPECT_EQ(q.pending.list.next, &task(2)->list.list);
	stop_after = 3;
	EXPECT_TRUE(run(2000));
	EXPECT_EQ(log, (log_t{"run C", "run A", "run B"}));

	// Added as running, D goes to the front of active and is counted at once, taking running_count
	// from 3 to 4 without a "run D" entry.
	runqueue_task_add_first(&q, task(3), true);
	EXPECT_EQ(q.active.list.next, &task(3)->list.list);
	EXPECT_EQ(q.running_count, 4);
}

TEST_F(RunQueue, MaxRunningOneStartsTheNextTaskOnlyAfterACompletion)
{
	q.max_running = 1;
	for (int i = 0; i < 3; i++)
		runqueue_task_add(&q, task(i), false);
	stop_after = 1;
	EXPECT_TRUE(run(2000));
	// A further 20 ms shows that B is held back by A's slot and is not merely late.
	EXPECT_FALSE(run(20));
	EXPECT_EQ(log, (log_t{"run A"}));
	EXPECT_EQ(q.running_count, 1);

	runqueue_task_complete(task(0));
	EXPECT_EQ(log, (log_t{"run A", "done A"})) << "nothing runs inside a completion";
	// Two entries are already logged, so 3 waits for just one more, "run B".
	stop_after = 3;
	EXPECT_TRUE(run(2000));
	EXPECT_FALSE(run(20));
	EXPECT_EQ(log, (log_t{"run A", "done A", "run B"}));
	EXPECT_TRUE(task(2)->queued && !task(2)->running);
}

TEST_F(RunQueue, NegativeMaxRunningStartsNothing)
{
	q.max_running = -1;
	runqueue_task_add(&q, task(0), false);
	EXPECT_FALSE(run(20));
	EXPECT_TRUE(log.empty());
	EXPECT_TRUE(task(0)->queued && !task(0)->running);
	EXPECT_EQ(q.running_count, 0);
}

TEST_F(RunQueue, TaskAddedAsRunningCountsAtOnceWithoutRunOrRunTimeout)
{
	// The wait below is 30 ms, six times this limit, so a run time-out armed by mistake would have
	// fired and left an entry in the log.
	task(0)->run_timeout_ms = 5;
	runqueue_task_add(&q, task(0), true);
	EXPECT_EQ(q.running_count, 1);
	EXPECT_TRUE(task(0)->queued && task(0)->running);
	EXPECT_EQ(q.active.list.next, &task(0)->list.list);
	EXPECT_FALSE(task(0)->timer.pending);
	EXPECT_FALSE(run(30));
	EXPECT_TRUE(log.empty()) << "neither run nor a run time-out's cancel";
}

TEST_F(RunQueue, WaitingTaskWithoutRunIsRefusedWithTheBugLine)
{
	runqueue_resume(&q); // one start pass on the empty queue makes it idle
	EXPECT_FALSE(run(20));
	ASSERT_TRUE(q.idle);

	task(0)->type = &no_run_type;
	::testing::internal::CaptureStderr();
	runqueue_task_add(&q, task(0), false);
	EXPECT_EQ(::testing::internal::GetCapturedStderr(),
	          "BUG: inactive task added without run() callback\n");
	// The refusal has to come before any state changes: the task gets no queue or timer callback,
	// and the queue stays idle with no kick armed.
	EXPECT_FALSE(task(0)->queued);
	EXPECT_EQ(task(0)->queue, nullptr);
	EXPECT_EQ(task(0)->timer.cb, nullptr);
	EXPECT_TRUE(q.idle);
	EXPECT_FALSE(q.kick.pending);
	EXPECT_EQ(q.pending.list.next, &q.pending.list);

	// The same type is accepted here, because a task added as running never needs its run
	// callback.
	runqueue_task_add(&q, task(0), true);
	EXPECT_TRUE(task(0)->queued && task(0)->running);
	EXPECT_EQ(q.running_count, 1);
	EXPECT_FALSE(q.idle);
}

TEST_F(RunQueue, RunThatCompletesItsOwnTaskLetsTheSamePassStartTheNext)
{
	q.max_running = 1;
	// Completing A inside its own run takes running_count from 1 back to 0, so the pass finds the
	// single slot free and starts B before the marker is served.
	tasks[0].on_run = [](probe *pr) {
		fixture->add_marker();
		runqueue_task_complete(&pr->p.task);
	};
	runqueue_task_add(&q, task(0), false);
	runqueue_task_add(&q, task(1), false);
	stop_after = 4;
	EXPECT_TRUE(run(2000));
	EXPECT_EQ(log, (log_t{"run A", "done A", "run B", "marker"}));
	EXPECT_EQ(q.running_count, 1);
}

// ---- the empty notification and stopping ----

TEST_F(RunQueue, EmptyNotificationComesOncePerEmptying)
{
	q.empty_cb = empty;
	tasks[0].on_run = [](probe *pr) { runqueue_task_complete(&pr->p.task); };
	runqueue_task_add(&q, task(0), false);
	// Saved while the kick still holds the start pass, because the empty notification puts its own
	// callback into the same timer.
	const uloop_timeout_handler start_pass = q.kick.cb;
	stop_after = 3;
	EXPECT_TRUE(run(2000));
	EXPECT_EQ(log, (log_t{"run A", "done A", "empty"}));
	EXPECT_TRUE(q.idle);

	// A further start pass on the still empty queue says nothing.
	q.kick.cb = start_pass;
	uloop_timeout_set(&q.kick, 0);
	uloop_add_timeout(&loop, &q.kick);
	EXPECT_FALSE(run(20));
	EXPECT_EQ(log.size(), 3u);

	// A completed task can be added again. This add also ends the idle state, which is why a
	// second "empty" follows.
	runqueue_task_add(&q, task(0), false);
	stop_after = 6;
	EXPECT_TRUE(run(2000));
	EXPECT_FALSE(run(20));
	EXPECT_EQ(log, (log_t{"run A", "done A", "empty", "run A", "done A", "empty"}));
}

// The notification takes empty_cb as it is when the kick fires: a daemon that clears it at
// shutdown, after the queue emptied, is not called through a null pointer.
TEST_F(RunQueue, EmptyNotificationClearedBeforeItFiresCallsNothing)
{
	q.empty_cb = empty;
	// Static, so that the lambdas can name it without a capture; one with a capture would not
	// convert to the plain function pointer that a timer callback takes.
	static uloop_timeout clear{};
	clear.cb = [](uloop_timeout *) {
		fixture->q.empty_cb = nullptr;
		fixture->event("cleared");
	};
	tasks[0].on_run = [](probe *pr) { runqueue_task_complete(&pr->p.task); };
	tasks[0].on_done = [](probe *) {
		uloop_timeout_set(&clear, 0); // due before the notification, which waits 1 ms
		uloop_add_timeout(&fixture->loop, &clear);
	};
	runqueue_task_add(&q, task(0), false);
	// The full 30 ms must pass, which leaves the 1 ms notification time to fire after empty_cb has
	// been cleared.
	EXPECT_FALSE(run(30));
	EXPECT_EQ(log, (log_t{"run A", "done A", "cleared"}));
	EXPECT_TRUE(q.idle);
	EXPECT_FALSE(q.kick.pending) << "the notification has fired";
}

TEST_F(RunQueue, StoppedQueueStartsNothingButReportsEmpty)
{
	q.empty_cb = empty;
	runqueue_stop(&q);
	runqueue_task_add(&q, task(0), false);
	EXPECT_FALSE(run(20));
	EXPECT_TRUE(log.empty());

	// Cancelling a task that never started completes it without a run, and the emptied queue still
	// sends its notification although it is stopped.
	runqueue_task_cancel(task(0), 0);
	stop_after = 2;
	EXPECT_TRUE(run(2000));
	EXPECT_EQ(log, (log_t{"done A", "empty"}));
	EXPECT_TRUE(q.stopped);

	runqueue_resume(&q);
	EXPECT_FALSE(q.stopped);
	EXPECT_FALSE(q.kick.pending) << "resume on an idle queue schedules nothing";

	runqueue_stop(&q);
	// This add leaves the queue no longer idle, so the resume below does arm a start pass, unlike
	// the resume above.
	runqueue_task_add(&q, task(1), false);
	EXPECT_FALSE(run(20));
	EXPECT_EQ(log.size(), 2u);
	runqueue_resume(&q);
	EXPECT_EQ(log.size(), 2u) << "resume starts nothing itself";
	stop_after = 3;
	EXPECT_TRUE(run(2000));
	EXPECT_EQ(log.back(), "run B");
}

} // namespace

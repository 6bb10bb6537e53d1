// Cancelling and killing tasks and the whole queue, and the run and cancel time-outs.
#include "runqueue_fixture.h"

using namespace orvo_test;

namespace
{

TEST_F(RunQueue, CancelOfAWaitingTaskCompletesItWithoutTheCancelOperation)
{
	q.max_running = -1;
	runqueue_task_add(&q, task(0), false);
	runqueue_task_cancel(task(0), 5);
	EXPECT_EQ(log, (log_t{"done A"}));
	EXPECT_FALSE(task(0)->queued);
	runqueue_task_cancel(task(0), 5);
	EXPECT_EQ(log.size(), 1u) << "a task that is not queued is left alone";
}

TEST_F(RunQueue, CancelOfARunningTaskWithoutCancelOrTimeoutOnlyMarksIt)
{
	task(0)->type = &no_cancel_type;
	runqueue_task_add(&q, task(0), false);
	stop_after = 1;
	EXPECT_TRUE(run(2000));
	runqueue_task_cancel(task(0), 3);
	EXPECT_TRUE(task(0)->cancelled && task(0)->running && task(0)->queued);
	EXPECT_FALSE(task(0)->timer.pending);
	EXPECT_FALSE(run(30));
	EXPECT_EQ(log, (log_t{"run A"}));
}

TEST_F(RunQueue, CancelOfARunningTaskCallsCancelWithItsArgument)
{
	runqueue_task_add(&q, task(0), false);
	stop_after = 1;
	EXPECT_TRUE(run(2000));
	runqueue_task_cancel(task(0), 9);
	runqueue_task_cancel(task(0), 10);
	EXPECT_EQ(log, (log_t{"run A", "cancel A 9", "cancel A 10"}));
	EXPECT_TRUE(task(0)->cancelled && task(0)->running);
	runqueue_task_complete(task(0));
	EXPECT_FALSE(task(0)->cancelled);
}

struct timeout_case {
	const char *name;
	int run_ms, cancel_ms;
	bool cancel_at_run; // the test cancels the task (argument 1) right after it started
	log_t expected;
	int kill_after_run_ms;    // lower bound for the kill, from the start; 0: none
	int kill_after_cancel_ms; // lower bound for the kill, from the cancel; 0: none
};

const timeout_case timeout_cases[] = {
    {"run_timeout_cancels_then_cancel_timeout_kills",
     5,
     5,
     false,
     {"run A", "cancel A 42", "done A", "kill A"},
     0,
     5},
    {"run_timeout_alone_only_cancels", 5, 0, false, {"run A", "cancel A 42"}, 0, 0},
    {"cancel_keeps_the_scheduled_run_timeout",
     40,
     5,
     true,
     {"run A", "cancel A 1", "done A", "kill A"},
     40,
     0},
    {"cancel_timeout_alone_kills", 0, 5, true, {"run A", "cancel A 1", "done A", "kill A"}, 0, 5},
};

void PrintTo(const timeout_case &c, std::ostream *os)
{
	*os << c.name;
}

class RunQueueTimeouts : public RunQueue, public ::testing::WithParamInterface<timeout_case>
{
};

TEST_P(RunQueueTimeouts, CancelThenKillAtTheTaskTimer)
{
	const timeout_case &c = GetParam();
	task(0)->run_timeout_ms = c.run_ms;
	task(0)->cancel_timeout_ms = c.cancel_ms;
	task(0)->cancel_arg = 42;
	if (c.cancel_at_run) {
		tasks[0].on_run = [](probe *pr) {
			const timeval before = pr->p.task.timer.expires;
			const bool was_pending = pr->p.task.timer.pending;
			runqueue_task_cancel(&pr->p.task, 1);
			if (was_pending) {
				EXPECT_EQ(pr->p.task.timer.expires.tv_sec, before.tv_sec);
				EXPECT_EQ(pr->p.task.timer.expires.tv_usec, before.tv_usec);
			}
		};
	}
	runqueue_task_add(&q, task(0), false);
	const bool ends = c.expected.back() == "kill A";
	stop_after = ends ? c.expected.size() : 0;
	EXPECT_EQ(run(ends ? 2000 : 40), ends);
	EXPECT_EQ(log, c.expected);
	// The loop may fire a timer up to a millisecond early by its difference rule.
	if (c.kill_after_run_ms) {
		EXPECT_GE(tasks[0].t_kill - tasks[0].t_run, (c.kill_after_run_ms - 1) * 1000);
	}
	if (c.kill_after_cancel_ms) {
		EXPECT_GE(tasks[0].t_kill - tasks[0].t_cancel, (c.kill_after_cancel_ms - 1) * 1000);
	}
	if (!ends) {
		EXPECT_TRUE(task(0)->cancelled && task(0)->running);
	}
}

INSTANTIATE_TEST_SUITE_P(Cases, RunQueueTimeouts, ::testing::ValuesIn(timeout_cases),
                         [](const ::testing::TestParamInfo<timeout_case> &p) {
	                         return std::string(p.param.name);
                         });

TEST_F(RunQueue, KillOfAWaitingTaskCompletesItWithoutTheKillOperation)
{
	q.max_running = -1;
	runqueue_task_add(&q, task(0), false);
	runqueue_task_kill(task(0));
	EXPECT_EQ(log, (log_t{"done A"}));
	EXPECT_FALSE(task(0)->queued);
}

TEST_F(RunQueue, KillOfARunningTaskCallsKillAfterOnComplete)
{
	runqueue_task_add(&q, task(0), false);
	stop_after = 1;
	EXPECT_TRUE(run(2000));
	runqueue_task_kill(task(0));
	EXPECT_EQ(log, (log_t{"run A", "done A", "kill A"}));
	EXPECT_EQ(q.running_count, 0);
	EXPECT_FALSE(task(0)->timer.pending);
}

TEST_F(RunQueue, KillOfTheQueueEndsRunningTasksInOrderThenWaitingOnesAndLeavesNoKick)
{
	q.empty_cb = empty;
	q.max_running = 2;
	for (int i = 0; i < 4; i++)
		runqueue_task_add(&q, task(i), false);
	stop_after = 2;
	EXPECT_TRUE(run(2000));
	log.clear();
	stop_after = 0;

	runqueue_kill(&q);
	EXPECT_EQ(log, (log_t{"done A", "kill A", "done B", "kill B", "done C", "done D"}));
	EXPECT_EQ(q.running_count, 0);
	EXPECT_FALSE(q.kick.pending);
	EXPECT_FALSE(q.idle);
	EXPECT_FALSE(q.stopped);
	EXPECT_FALSE(run(20));
	EXPECT_EQ(log.size(), 6u) << "neither a start pass nor an empty notification follows";
}

TEST_F(RunQueue, CancelOfTheQueueCompletesWaitingTasksThenCancelsRunningOnes)
{
	q.max_running = 2;
	for (int i = 0; i < 4; i++)
		runqueue_task_add(&q, task(i), false);
	stop_after = 2;
	EXPECT_TRUE(run(2000));
	log.clear();
	stop_after = 0;

	runqueue_cancel(&q);
	EXPECT_EQ(log, (log_t{"done C", "done D", "cancel A 0", "cancel B 0"}));
	EXPECT_TRUE(task(0)->cancelled && task(1)->cancelled);
	EXPECT_EQ(q.running_count, 2);
}

// Each completion puts its task back on the list being walked; the walk still ends after one
// round and the tasks wait again in their order.
TEST_F(RunQueue, CancelOfWaitingTasksEndsWhenOnCompleteRequeues)
{
	q.max_running = -1;
	for (int i = 0; i < 3; i++) {
		tasks[i].on_done = [](probe *pr) {
			if (pr->requeues++ < 3)
				runqueue_task_add(&fixture->q, &pr->p.task, false);
		};
		runqueue_task_add(&q, task(i), false);
	}
	runqueue_cancel_pending(&q);
	EXPECT_EQ(log, (log_t{"done A", "done B", "done C"}));
	EXPECT_EQ(q.pending.list.next, &task(0)->list.list);
	EXPECT_EQ(q.pending.list.prev, &task(2)->list.list);
	EXPECT_TRUE(task(1)->queued);
}

} // namespace

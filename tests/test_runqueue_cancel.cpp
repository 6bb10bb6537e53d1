// SPDX-License-Identifier: ISC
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
	// Lower bound for the kill, from the add: the time-outs on its way, less a millisecond for each,
	// as the loop may fire a timer that much early; 0: none. It is measured from before the add, as
	// a timer is armed before the callback that could read the clock runs, and a busy machine may
	// run that callback milliseconds later.
	int kill_not_before_ms;
};

const timeout_case timeout_cases[] = {
    {"run_timeout_cancels_then_cancel_timeout_kills",
     5,
     5,
     false,
     {"run A", "cancel A 42", "done A", "kill A"},
     8},
    {"run_timeout_alone_only_cancels", 5, 0, false, {"run A", "cancel A 42"}, 0},
    {"cancel_keeps_the_scheduled_run_timeout", 40, 5, true, {"run A", "cancel A 1", "done A", "kill A"}, 39},
    {"cancel_timeout_alone_kills", 0, 5, true, {"run A", "cancel A 1", "done A", "kill A"}, 4},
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
	const int64_t added = utick_now();
	runqueue_task_add(&q, task(0), false);
	const bool ends = c.expected.back() == "kill A";
	stop_after = ends ? c.expected.size() : 0;
	EXPECT_EQ(run(ends ? 2000 : 40), ends);
	EXPECT_EQ(log, c.expected);
	if (c.kill_not_before_ms) {
		EXPECT_GE(tasks[0].t_kill - added, c.kill_not_before_ms * 1000);
	}
	if (!ends) {
		EXPECT_TRUE(task(0)->cancelled && task(0)->running);
	}
}

INSTANTIATE_TEST_SUITE_P(Cases, RunQueueTimeouts, ::testing::ValuesIn(timeout_cases), row_name{});

TEST_F(RunQueue, KillOfAWaitingTaskCompletesItWithoutTheKillOperation)
{
	q.max_running = -1;
	runqueue_task_add(&q, task(0), false);
	runqueue_task_kill(task(0));
	EXPECT_EQ(log, (log_t{"done A"}));
	EXPECT_FALSE(task(0)->queued);
}

// The completion also unschedules the run time-out, which would otherwise fire on a task that has
// left the queue, or been added again.
TEST_F(RunQueue, KillOfARunningTaskCallsKillAfterOnComplete)
{
	task(0)->run_timeout_ms = 60000;
	runqueue_task_add(&q, task(0), false);
	stop_after = 1;
	EXPECT_TRUE(run(2000));
	EXPECT_TRUE(task(0)->timer.pending);
	runqueue_task_kill(task(0));
	EXPECT_EQ(log, (log_t{"run A", "done A", "kill A"}));
	EXPECT_EQ(q.running_count, 0);
	EXPECT_FALSE(task(0)->timer.pending);
}

// A type with neither cancel nor kill and a task without on_complete: each end is called only
// where it is set, and ending a task that has left the queue again changes nothing, so the count of
// running tasks cannot go below zero and let the queue start more than its limit.
TEST_F(RunQueue, EndsOfATaskWithoutOptionalOperationsAndEndsRepeatedAreHarmless)
{
	static const runqueue_task_type bare = {"bare", probe_run, nullptr, nullptr};
	task(0)->type = &bare;
	task(0)->on_complete = nullptr;
	runqueue_task_add(&q, task(0), true);
	runqueue_task_cancel(task(0), 7);
	EXPECT_TRUE(task(0)->cancelled);
	runqueue_task_kill(task(0));
	EXPECT_FALSE(task(0)->queued);
	EXPECT_EQ(q.running_count, 0);

	runqueue_task_complete(task(0));
	runqueue_task_kill(task(0));
	runqueue_task_cancel(task(0), 0);
	EXPECT_EQ(q.running_count, 0);
	EXPECT_FALSE(task(0)->queued || task(0)->running || task(0)->cancelled);
	EXPECT_TRUE(log.empty());
}

TEST_F(RunQueue, KillOfTheQueueEndsRunningTasksInOrderThenWaitingOnesAndLeavesNoKick)
{
	q.empty_cb = empty;
	start_two_of_four();

	runqueue_kill(&q);
	EXPECT_EQ(log, (log_t{"done A", "kill A", "done B", "kill B", "done C", "done D"}));
	EXPECT_EQ(q.running_count, 0);
	EXPECT_FALSE(q.kick.pending);
	EXPECT_FALSE(q.idle);
	EXPECT_FALSE(q.stopped);
	EXPECT_FALSE(run(20));
	EXPECT_EQ(log.size(), 6u) << "neither a start pass nor an empty notification follows";
}

// A daemon that restarts its workers: on_complete adds the task again, here at most a thousand
// times so that a kill that goes on killing what it re-added still ends. runqueue_kill kills each
// task that was running at the call once, in order, and leaves the re-added ones as they were put.
enum class respawn { running_last, running_first, waiting };

struct respawn_case {
	const char *title;
	respawn how;
	std::vector<std::string> log; // A and B respawn, C does not
	std::vector<int> active;      // the tasks on active afterwards, in order
	std::vector<int> pending;
};

const respawn_case respawn_cases[] = {
    {"RunningLast",
     respawn::running_last,
     {"done A", "kill A", "done B", "kill B", "done C", "kill C"},
     {0, 1},
     {}},
    {"RunningFirst",
     respawn::running_first,
     {"done A", "kill A", "done B", "kill B", "done C", "kill C"},
     {1, 0},
     {}},
    // Waiting again, they are then completed by the kill's second step and wait once more.
    {"Waiting",
     respawn::waiting,
     {"done A", "kill A", "done B", "kill B", "done C", "kill C", "done A", "done B"},
     {},
     {0, 1}},
};

void PrintTo(const respawn_case &c, std::ostream *os)
{
	*os << c.title;
}

class RunQueueRespawn : public RunQueue, public ::testing::WithParamInterface<respawn_case>
{
};

// The task's kill follows its on_complete, which has already added it again here.
void respawn_run(runqueue *, runqueue_task *t)
{
	fixture->event(std::string("run ") + probe_of(t)->name);
}

void respawn_kill(runqueue *, runqueue_task *t)
{
	fixture->event(std::string("kill ") + probe_of(t)->name);
}

const runqueue_task_type respawn_type = {"respawn", respawn_run, nullptr, respawn_kill};

std::vector<int> tasks_on(RunQueue *f, safe_list *head)
{
	std::vector<int> on;
	for (list_link *l = head->list.next; l != &head->list && on.size() < 8; l = l->next)
		on.push_back(static_cast<int>(probe_of(reinterpret_cast<runqueue_task *>(l)) - f->tasks));
	return on;
}

TEST_P(RunQueueRespawn, KillOfTheQueueKillsEachRunningTaskOnce)
{
	static respawn how;
	how = GetParam().how;
	for (int i = 0; i < 3; i++) {
		if (i < 2) {
			tasks[i].on_done = [](probe *pr) {
				if (pr->requeues++ >= 1000)
					return;
				if (how == respawn::running_first)
					runqueue_task_add_first(&fixture->q, &pr->p.task, true);
				else
					runqueue_task_add(&fixture->q, &pr->p.task,
					                  how == respawn::running_last);
			};
		}
		task(i)->type = &respawn_type;
		runqueue_task_add(&q, task(i), true);
	}

	runqueue_kill(&q);
	EXPECT_EQ(log, GetParam().log);
	EXPECT_EQ(tasks_on(this, &q.active), GetParam().active);
	EXPECT_EQ(tasks_on(this, &q.pending), GetParam().pending);
	EXPECT_EQ(q.running_count, static_cast<int>(GetParam().active.size()));
	EXPECT_FALSE(q.kick.pending) << "the re-added tasks start no pass of their own";
	for (int i : GetParam().active)
		EXPECT_TRUE(task(i)->queued && task(i)->running);
}

INSTANTIATE_TEST_SUITE_P(Cases, RunQueueRespawn, ::testing::ValuesIn(respawn_cases),
                         [](const ::testing::TestParamInfo<respawn_case> &p) { return p.param.title; });

TEST_F(RunQueue, CancelOfTheQueueCompletesWaitingTasksThenCancelsRunningOnes)
{
	start_two_of_four();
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

// SPDX-License-Identifier: ISC
// Process tasks with real forked children: the process type, cancel and kill by signal, reaping
// left to the owner, and the guard against pids of 0 and below.
#include "runqueue_fixture.h"

using namespace orvo_test;

namespace
{

// Follows a child from its registration with a runqueue task through signal, reaping and
// completion. The log, kill_calls and exit_watch show the order of events, the signals sent and
// the wait status. An exit reaches its task only when the loop is asked to reap, so the tests
// check the state before that and then call start_reaper or set loop.reap_children. stop_after
// must be set before run, which returns true once the log holds that many entries.
TEST_F(RunQueue, ProcessTaskTakesTheProcessTypeAndRunsAtOnce)
{
	probe &p = tasks[0];
	const pid_t pid = start_process_task(-1, nullptr);
	ASSERT_NE(p.p.task.type, nullptr);
	EXPECT_STREQ(p.p.task.type->name, "process");
	EXPECT_EQ(p.p.task.type->run, nullptr);
	EXPECT_EQ(p.p.task.type->cancel, runqueue_process_cancel_cb);
	EXPECT_EQ(p.p.task.type->kill, runqueue_process_kill_cb);
	EXPECT_TRUE(p.p.proc.pending);
	EXPECT_EQ(p.p.proc.pid, pid);
	EXPECT_TRUE(p.p.task.queued && p.p.task.running);
	EXPECT_EQ(q.running_count, 1);

	// The record is still pending, so this second add must change nothing. Passing pid + 1 makes
	// an overwrite show in proc.pid, and a second count would raise running_count to 2.
	runqueue_process_add(&q, &p.p, pid + 1);
	EXPECT_EQ(p.p.proc.pid, pid) << "a record whose child is registered is left alone";
	EXPECT_EQ(q.running_count, 1);
}

// arg goes to runqueue_task_cancel and signal is what the child must receive. They differ only in
// the row where 0 selects SIGTERM.
struct signal_case {
	const char *name;
	int arg;
	int signal;
};

const signal_case signal_cases[] = {
    {"argument_0_sends_SIGTERM", 0, SIGTERM},
    {"SIGUSR1_is_sent_as_given", SIGUSR1, SIGUSR1},
    {"SIGINT_is_sent_as_given", SIGINT, SIGINT},
};

void PrintTo(const signal_case &c, std::ostream *os)
{
	*os << c.name;
}

class RunQueueProcessCancel : public RunQueue, public ::testing::WithParamInterface<signal_case>
{
};

TEST_P(RunQueueProcessCancel, SignalsTheChildAndItsExitCompletesTheTask)
{
	const signal_case &c = GetParam();
	probe &p = tasks[0];
	exit_watch w;
	const pid_t pid = start_process_task(-1, &w);

	// Cancel only sends the signal. The task stays queued until the loop reaps the exit, which
	// logs "done A" ahead of "exit".
	runqueue_task_cancel(&p.p.task, c.arg);
	ASSERT_EQ(kill_calls.size(), 1u);
	EXPECT_EQ(kill_calls[0].pid, pid);
	EXPECT_EQ(kill_calls[0].sig, c.signal);
	EXPECT_TRUE(p.p.task.cancelled && p.p.task.queued);
	EXPECT_TRUE(p.p.proc.pending) << "the child stays registered until it exits";

	start_reaper();
	stop_after = 2;
	EXPECT_TRUE(run(5000));
	EXPECT_EQ(log, (log_t{"done A", "exit"}));
	EXPECT_TRUE(WIFSIGNALED(w.status) && WTERMSIG(w.status) == c.signal) << "status " << w.status;
	EXPECT_EQ(q.running_count, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, RunQueueProcessCancel, ::testing::ValuesIn(signal_cases), row_name{});

TEST_F(RunQueue, ProcessKillUnregistersTheChildBeforeSigkill)
{
	probe &p = tasks[0];
	exit_watch w;
	const pid_t pid = start_process_task(-1, &w);
	// Ties the recorded kill call to this record, so proc_pending shows whether the child was
	// still registered at the moment of the signal.
	kill_watch = &p.p.proc;

	runqueue_task_kill(&p.p.task);
	EXPECT_EQ(log, (log_t{"done A"}));
	ASSERT_EQ(kill_calls.size(), 1u);
	EXPECT_EQ(kill_calls[0].pid, pid);
	EXPECT_EQ(kill_calls[0].sig, SIGKILL);
	EXPECT_FALSE(kill_calls[0].proc_pending) << "unregistered before the signal";
	EXPECT_EQ(kill_calls[0].events_before, 1u) << "signalled after on_complete";
	EXPECT_FALSE(p.p.proc.pending);

	start_reaper();
	stop_after = 2;
	EXPECT_TRUE(run(5000));
	EXPECT_EQ(log, (log_t{"done A", "exit"})) << "the exit is not reported to the queue";
	EXPECT_TRUE(WIFSIGNALED(w.status) && WTERMSIG(w.status) == SIGKILL) << "status " << w.status;
}

TEST_F(RunQueue, ProcessTaskCompletesOnlyAfterTheOwnerAsksForReaping)
{
	probe &p = tasks[0];
	exit_watch w;
	const pid_t pid = start_process_task(3, &w);

	siginfo_t info{};
	// WNOWAIT leaves the exited child waitable, so the run below stays quiet for want of a reaping
	// request and not because the child is still alive.
	ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0); // exited, not reaped
	EXPECT_FALSE(run(30));
	EXPECT_TRUE(log.empty());
	EXPECT_TRUE(p.p.task.queued && p.p.task.running);

	loop.reap_children = true;
	stop_after = 2;
	EXPECT_TRUE(run(2000));
	EXPECT_EQ(log, (log_t{"done A", "exit"}));
	EXPECT_TRUE(WIFEXITED(w.status) && WEXITSTATUS(w.status) == 3) << "status " << w.status;
	EXPECT_FALSE(p.p.task.queued);
}

TEST_F(RunQueue, ProcessAddFromRunLeavesTheTaskWhereItIs)
{
	probe &p = tasks[0];
	p.p.task.type = &spawner_type;
	runqueue_task_add(&q, &p.p.task, false);
	stop_after = 1;
	EXPECT_TRUE(run(2000));
	EXPECT_EQ(log, (log_t{"run A"}));
	EXPECT_TRUE(p.p.proc.pending);
	EXPECT_EQ(p.p.task.type, &spawner_type);
	EXPECT_EQ(q.running_count, 1);
	// Both ends of the circular list point at the task, so it is the only element: the add made
	// from run did not link it twice.
	EXPECT_EQ(q.active.list.next, &p.p.task.list.list);
	EXPECT_EQ(q.active.list.prev, &p.p.task.list.list);

	start_reaper();
	stop_after = 2;
	EXPECT_TRUE(run(5000));
	EXPECT_EQ(log, (log_t{"run A", "done A"}));
	EXPECT_EQ(q.running_count, 0);
}

TEST_F(RunQueue, ProcessAddForAWaitingTaskRegistersTheChildAndKeepsItWaiting)
{
	// A stopped queue starts nothing, which holds the task in pending while its child is
	// registered.
	runqueue_stop(&q);
	probe &p = tasks[0];
	runqueue_task_add(&q, &p.p.task, false);
	const pid_t pid = spawn(-1);
	runqueue_process_add(&q, &p.p, pid);
	EXPECT_TRUE(p.p.proc.pending);
	EXPECT_TRUE(p.p.task.queued && !p.p.task.running);
	EXPECT_EQ(q.running_count, 0);
	EXPECT_EQ(q.pending.list.next, &p.p.task.list.list);
	EXPECT_EQ(p.p.task.type, &probe_type);
}

// A failed fork handed on as -1, or a record never given a child: nothing may be signalled,
// since kill() would reach the caller's process group (0) or every process it may signal (-1).
class RunQueuePidGuard : public RunQueue, public ::testing::WithParamInterface<pid_t>
{
};

TEST_P(RunQueuePidGuard, CancelAndKillSendNothing)
{
	probe &p = tasks[0];
	p.p.task.type = nullptr;
	// There is no child whose exit could complete the task, so this 5 ms time-out is what ends it
	// after the cancel.
	p.p.task.cancel_timeout_ms = 5;
	runqueue_process_add(&q, &p.p, GetParam());
	ASSERT_TRUE(p.p.proc.pending);

	runqueue_task_cancel(&p.p.task, 0);
	// Called directly and with a non-zero signal, so the silence cannot come from the task layer
	// or from the argument 0.
	runqueue_process_cancel_cb(&q, &p.p.task, SIGUSR1);
	stop_after = 1;
	EXPECT_TRUE(run(2000)); // the cancel time-out kills the task
	EXPECT_EQ(log, (log_t{"done A"}));
	EXPECT_FALSE(p.p.proc.pending) << "kill still unregisters the child";
	runqueue_process_kill_cb(&q, &p.p.task);
	// The streamed operand is evaluated only when the expectation fails, so kill_calls[0] is not
	// read while the container is empty.
	EXPECT_TRUE(kill_calls.empty()) << "signalled pid " << kill_calls[0].pid;
}

INSTANTIATE_TEST_SUITE_P(Pids, RunQueuePidGuard, ::testing::Values(0, -1),
                         [](const ::testing::TestParamInfo<pid_t> &p) {
	                         // googletest allows only letters, digits and underscores in these
	                         // names, so the minus sign is spelled out.
	                         return std::string(p.param == 0 ? "pid_0" : "pid_minus_1");
                         });

} // namespace

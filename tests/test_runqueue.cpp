// The task queue driven through a real loop: starting, the empty notification, stopping, cancel
// and kill with their time-outs, and process tasks with real forked children.
#include <errno.h>
#include <signal.h>
#include <stddef.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runqueue.h"
#include "support.h"

namespace
{

// Every signal the library sends goes through kill(); the test program provides its own, which
// records the call and forwards it only to a real child: a pid of 0 or below never reaches the
// system from a test, whatever the code under test does.
struct kill_call {
	pid_t pid;
	int sig;
	bool proc_pending; // the watched child record's pending flag at the moment of the call
	// Log length when the signal went out. It places the signal among the queue's events: 1 after
	// "done A" means on_complete had already run.
	size_t events_before;
};
std::vector<kill_call> kill_calls;
// Stays null unless a test names a record to observe; proc_pending is then recorded as false.
const uloop_process *kill_watch;
const std::vector<std::string> *kill_log;

} // namespace

// Being defined in the program itself, this takes the place of the C library's function for the
// library's calls too. It has to be outside the unnamed namespace and have C linkage to be found
// under that name.
extern "C" int kill(pid_t pid, int sig) noexcept
{
	// Recorded before the pid is checked, so a refused call shows up as well. The pid guard tests
	// depend on that: an empty kill_calls means no attempt was made, not merely that none
	// succeeded.
	kill_calls.push_back({pid, sig, kill_watch && kill_watch->pending, kill_log ? kill_log->size() : 0});
	if (pid <= 0) {
		errno = EPERM;
		return -1;
	}
	// The raw system call is needed here, as calling kill() by name would enter this function
	// again.
	return static_cast<int>(syscall(SYS_kill, pid, sig));
}

namespace
{

class RunQueue;
// The queue and loop callbacks are plain function pointers and carry no pointer to the test, so
// they reach it through this global. SetUp sets it and TearDown clears it last, after the final
// callbacks have run.
RunQueue *fixture;

// A task that reports what the queue does with it. Standard layout with the process record first,
// so the queue's task pointer is also the probe's address.
struct probe {
	runqueue_process p;
	const char *name;
	// Optional hook, called at the end of probe_run once the "run" event is logged. Whatever the
	// hook logs therefore follows that event.
	void (*on_run)(probe *);
	// Optional hook, called at the end of probe_done, when the task has left the queue and may be
	// added again.
	void (*on_done)(probe *);
	// Clock readings from utick_now in microseconds; the time-out tests multiply their
	// milliseconds by 1000 to compare with them.
	int64_t t_run, t_cancel, t_kill;
	// How often on_done was asked to requeue this task, so that a hook which adds its own task
	// again can give up after a few rounds.
	int requeues;
};
static_assert(offsetof(probe, p) == 0);

probe *probe_of(runqueue_task *t)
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
	// The count is taken over the whole log, not per run: a test that stopped at 1 event sets 3 to
	// wait for two more. Zero sets no limit.
	size_t stop_after = 0; // cancel the loop once the log holds this many events
	uloop_timeout marker{}, reaper{};
	// Every pid that spawn returned, so TearDown can end and collect the children a test left
	// behind.
	std::vector<pid_t> children;

	void SetUp() override
	{
		fixture = this;
		ASSERT_EQ(uloop_init(&loop), 0);
		runqueue_init(&q, &loop);
		for (int i = 0; i < 4; i++) {
			static const char *const names[] = {"A", "B", "C", "D"};
			tasks[i].name = names[i];
			// The default for all four tasks. A test that needs another type, or none, replaces it
			// before the task is added.
			tasks[i].p.task.type = &probe_type;
			tasks[i].p.task.on_complete = probe_done;
		}
		// The recording globals outlive a test, so what the previous one left in them is dropped
		// here.
		kill_calls.clear();
		kill_watch = nullptr;
		kill_log = &log;
	}

	void TearDown() override
	{
		// The queue goes first, while its loop still exists. Ending tasks still left here calls
		// probe_done and logs events, which is why fixture and kill_log are cleared only at the
		// end.
		runqueue_kill(&q);
		uloop_destroy(&loop);
		for (pid_t pid : children) {
			// With WNOHANG, 0 means the child is still running. Its pid means it was collected by
			// this call, and -1 that the loop had collected it before.
			if (waitpid(pid, nullptr, WNOHANG) != 0)
				continue; // reaped now or earlier: never signal a pid that may be reused
			// Goes past the recording kill(), as this signal is the test's own and not one sent by
			// the library.
			syscall(SYS_kill, pid, SIGKILL);
			// Waits without WNOHANG this time: SIGKILL cannot be caught or blocked, so the child
			// ends and leaves no zombie for the next test.
			waitpid(pid, nullptr, 0);
		}
		kill_log = nullptr;
		fixture = nullptr;
	}

	static const runqueue_task_type probe_type, no_run_type, no_cancel_type, spawner_type;

	// Cancelling the loop does not interrupt the callback in progress, so a start pass can log
	// further events after the limit is reached. The comparison is "at least" for that reason.
	// Once the limit has been reached, each later event cancels the loop again.
	void event(const std::string &e)
	{
		log.push_back(e);
		if (stop_after && log.size() >= stop_after)
			loop.cancelled = true;
	}

	static void probe_run(runqueue *, runqueue_task *t)
	{
		probe *pr = probe_of(t);
		pr->t_run = utick_now();
		fixture->event(std::string("run ") + pr->name);
		if (pr->on_run)
			pr->on_run(pr);
	}
	// Only records the call and leaves the task running. A cancelled probe therefore keeps its
	// place in running_count until the test or a time-out ends it.
	static void probe_cancel(runqueue *rq, runqueue_task *t, int arg)
	{
		probe *pr = probe_of(t);
		pr->t_cancel = utick_now();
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
	// The queue's on_complete. The flags are expected to be clear already at this point, which is
	// what allows an on_done hook to add the task again from inside the completion.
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

	// Plays the owner's part for process tasks: asks the loop to reap, every millisecond.
	void start_reaper()
	{
		// A timer fires once per arming, so the callback arms itself again. The request is
		// repeated because a child just signalled may not have exited by the first one.
		reaper.cb = [](uloop_timeout *t) {
			fixture->loop.reap_children = true;
			uloop_timeout_set(t, 1);
			uloop_add_timeout(&fixture->loop, t);
		};
		// Called by hand to get going: this makes the first request at once and arms the timer for
		// the next.
		reaper.cb(&reaper);
	}

	// A child that exits with code (>= 0) or waits for a signal (code < 0); it ends by itself
	// after ten seconds should the test never end it.
	pid_t spawn(int code)
	{
		// fork copies unwritten stdio buffers into the child; flushing first leaves no second copy
		// that could be printed twice.
		fflush(nullptr);
		pid_t pid = fork();
		if (pid == 0) {
			// Handlers and ignored signals are inherited across fork. With the default action back
			// in place a signal really ends the child, and the wait status names that signal.
			for (int s : {SIGTERM, SIGINT, SIGCHLD, SIGUSR1, SIGALRM})
				signal(s, SIG_DFL);
			// The signal mask is inherited too, and a blocked SIGTERM would stay pending while the
			// child waits on.
			sigset_t none;
			sigemptyset(&none);
			sigprocmask(SIG_SETMASK, &none, nullptr);
			alarm(10);
			// _exit leaves without the exit handlers and static destructors that belong to the
			// test program.
			if (code >= 0)
				_exit(code);
			for (;;)
				pause();
		}
		// EXPECT rather than ASSERT, as a fatal assertion returns without a value and cannot be
		// used in a function that returns one.
		EXPECT_GT(pid, 0);
		children.push_back(pid);
		return pid;
	}
};

const runqueue_task_type RunQueue::probe_type = {"probe", probe_run, probe_cancel, probe_kill};
// Can be added as running but not as waiting, because the queue would have no way to start it.
const runqueue_task_type RunQueue::no_run_type = {"no run", nullptr, probe_cancel, probe_kill};
const runqueue_task_type RunQueue::no_cancel_type = {"no cancel", probe_run, nullptr, probe_kill};

// A type whose run operation starts the child itself and hands it to the queue.
const runqueue_task_type RunQueue::spawner_type = {
    "spawner",
    [](runqueue *rq, runqueue_task *t) {
	    probe *pr = probe_of(t);
	    fixture->event(std::string("run ") + pr->name);
	    // By now the queue has marked the task as running, so this call only has to attach the
	    // child. The child exits at once with code 0 and stays a zombie until the loop is asked to
	    // reap.
	    runqueue_process_add(rq, &pr->p, fixture->spawn(0));
    },
    runqueue_process_cancel_cb,
    runqueue_process_kill_cb,
};

// A second record for a child's pid, served after the task's own: it sees the wait status.
struct exit_watch {
	// Has to stay the first member, since the callback turns the record's address back into that
	// of the exit_watch.
	uloop_process proc{};
	// On Linux -1 reads neither as a normal exit nor as a death by signal, so the status checks
	// fail if the callback has not run.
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

using log_t = std::vector<std::string>;

// ---- starting ----

TEST_F(RunQueue, AddStartsNothingAndOneKickStartsEveryTaskInOrder)
{
	runqueue_task_add(&q, task(0), false);
	ASSERT_TRUE(q.kick.pending);
	// Kept to show that the second add leaves the scheduled pass alone instead of moving it.
	const timeval first_expiry = q.kick.expires;
	EXPECT_LE(uloop_timeout_remaining(&q.kick), 1);
	runqueue_task_add(&q, task(1), false);
	EXPECT_TRUE(log.empty()) << "nothing runs inside an add";
	EXPECT_EQ(q.kick.expires.tv_sec, first_expiry.tv_sec) << "requests share one start pass";
	EXPECT_EQ(q.kick.expires.tv_usec, first_expiry.tv_usec);
	EXPECT_TRUE(task(0)->queued && !task(0)->running);

	// A's run queues a timer due at once. Were B left to a later pass, the marker could come
	// between the two; logged last, it shows that one pass started both.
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

	// Added as already running, D goes to the head of the active list and logs no event. The three
	// started tasks and D make the count 4.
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
	// The limit of 1 event is already met, so a start of B would end this run early and return
	// true.
	EXPECT_FALSE(run(20));
	EXPECT_EQ(log, (log_t{"run A"}));
	EXPECT_EQ(q.running_count, 1);

	// Frees the one slot and schedules a start pass. The pass itself has to wait for the loop, as
	// the unchanged log shows.
	runqueue_task_complete(task(0));
	EXPECT_EQ(log, (log_t{"run A", "done A"})) << "nothing runs inside a completion";
	stop_after = 3;
	EXPECT_TRUE(run(2000));
	EXPECT_FALSE(run(20));
	EXPECT_EQ(log, (log_t{"run A", "done A", "run B"}));
	EXPECT_TRUE(task(2)->queued && !task(2)->running);
}

TEST_F(RunQueue, NegativeMaxRunningStartsNothing)
{
	// A negative limit keeps tasks on the pending list even while the loop runs. Later tests use
	// it to hold tasks in the waiting state.
	q.max_running = -1;
	runqueue_task_add(&q, task(0), false);
	EXPECT_FALSE(run(20));
	EXPECT_TRUE(log.empty());
	EXPECT_TRUE(task(0)->queued && !task(0)->running);
	EXPECT_EQ(q.running_count, 0);
}

TEST_F(RunQueue, TaskAddedAsRunningCountsAtOnceWithoutRunOrRunTimeout)
{
	// The run time-out is armed when the queue starts a task itself. This one comes in already
	// started, so 30 ms pass without the cancel that would be due after 5.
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
	// The refusal has to come before anything is changed. The checks below look at each thing an
	// add would touch: the flag, the queue pointer, the timer callback, idle, the kick and the
	// list.
	runqueue_task_add(&q, task(0), false);
	EXPECT_EQ(::testing::internal::GetCapturedStderr(),
	          "BUG: inactive task added without run() callback\n");
	EXPECT_FALSE(task(0)->queued);
	EXPECT_EQ(task(0)->queue, nullptr);
	EXPECT_EQ(task(0)->timer.cb, nullptr);
	EXPECT_TRUE(q.idle);
	EXPECT_FALSE(q.kick.pending);
	EXPECT_EQ(q.pending.list.next, &q.pending.list);

	// The same type is accepted here, since a task that is already running needs no run operation.
	runqueue_task_add(&q, task(0), true);
	EXPECT_TRUE(task(0)->queued && task(0)->running);
	EXPECT_EQ(q.running_count, 1);
	EXPECT_FALSE(q.idle);
}

TEST_F(RunQueue, RunThatCompletesItsOwnTaskLetsTheSamePassStartTheNext)
{
	q.max_running = 1;
	// A gives its slot back before its own run returns. The pass must look at the count again
	// after each start, and then finds room for B ahead of the marker, although the limit is 1.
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
	// Saved so that the test can schedule a start pass by hand later, when the queue itself has no
	// reason to ask for one.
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

	// The new task ends the idle state, so running empty again is a new event and is reported a
	// second time.
	runqueue_task_add(&q, task(0), false);
	stop_after = 6;
	EXPECT_TRUE(run(2000));
	EXPECT_FALSE(run(20));
	EXPECT_EQ(log, (log_t{"run A", "done A", "empty", "run A", "done A", "empty"}));
}

TEST_F(RunQueue, StoppedQueueStartsNothingButReportsEmpty)
{
	q.empty_cb = empty;
	runqueue_stop(&q);
	runqueue_task_add(&q, task(0), false);
	EXPECT_FALSE(run(20));
	EXPECT_TRUE(log.empty());

	// A waiting task completes on cancel even in a stopped queue. The pass that follows starts
	// nothing but still finds the queue empty and reports it.
	runqueue_task_cancel(task(0), 0);
	stop_after = 2;
	EXPECT_TRUE(run(2000));
	EXPECT_EQ(log, (log_t{"done A", "empty"}));
	EXPECT_TRUE(q.stopped);

	runqueue_resume(&q);
	EXPECT_FALSE(q.stopped);
	EXPECT_FALSE(q.kick.pending) << "resume on an idle queue schedules nothing";

	// The queue is no longer idle this time, so the resume below has a task to start and must
	// schedule a pass.
	runqueue_stop(&q);
	runqueue_task_add(&q, task(1), false);
	EXPECT_FALSE(run(20));
	EXPECT_EQ(log.size(), 2u);
	runqueue_resume(&q);
	EXPECT_EQ(log.size(), 2u) << "resume starts nothing itself";
	stop_after = 3;
	EXPECT_TRUE(run(2000));
	EXPECT_EQ(log.back(), "run B");
}

// ---- cancel and kill ----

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
	// Without a cancel operation and with cancel_timeout_ms at 0, nothing is called and no timer
	// is armed. The task stays in the queue, marked, until something else ends it.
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
	// A task already cancelled can be cancelled again, and the operation gets the new argument; a
	// process task can thus be sent a second, different signal.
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

// In the first row the run time-out cancels at about 5 ms with cancel_arg 42, and the cancel
// time-out kills about 5 ms later. In the third the cancel comes at the start, but the 40 ms timer
// already scheduled is kept, so the kill comes at about 40 ms and not at 5.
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

// GoogleTest finds this by overload when it prints a parameter; otherwise it would dump the bytes
// of the struct.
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
			// The expiry is compared around the cancel, inside run itself, since a timer already
			// pending must not be moved by it. In the row without a run time-out there is none to
			// compare.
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
	// Rows that end in a kill stop the loop by their event count. The other row must use up its 40
	// ms, long past the 5 ms run time-out, without a further event.
	const bool ends = c.expected.back() == "kill A";
	stop_after = ends ? c.expected.size() : 0;
	EXPECT_EQ(run(ends ? 2000 : 40), ends);
	EXPECT_EQ(log, c.expected);
	// The loop may fire a timer up to a millisecond early by its difference rule.
	if (c.kill_after_run_ms) {
		// For the 40 ms row the kill must come at least 39000 microseconds after the start.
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
	// Clearing the log restarts the count too, so the old limit has to go with it; otherwise the
	// second event from here on would cancel the loop.
	log.clear();
	stop_after = 0;

	runqueue_kill(&q);
	EXPECT_EQ(log, (log_t{"done A", "kill A", "done B", "kill B", "done C", "done D"}));
	EXPECT_EQ(q.running_count, 0);
	EXPECT_FALSE(q.kick.pending);
	// Both lists are empty, yet the queue is not idle: that state is entered by a start pass, and
	// the kill leaves none scheduled.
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
	// C and D had not started, so they complete without a cancel operation. A and B are asked to
	// stop with argument 0 and still count as running, as the probe's cancel does not complete
	// them.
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
			// The bound makes a walk that follows its own requeued tasks fail instead of hang:
			// each task could complete four times, giving twelve events in place of three.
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

// ---- process tasks ----

TEST_F(RunQueue, ProcessTaskTakesTheProcessTypeAndRunsAtOnce)
{
	probe &p = tasks[0];
	// With no type set, runqueue_process_add fills in the library's own process type, which the
	// checks below examine.
	p.p.task.type = nullptr;
	const pid_t pid = spawn(-1);
	runqueue_process_add(&q, &p.p, pid);
	ASSERT_NE(p.p.task.type, nullptr);
	EXPECT_STREQ(p.p.task.type->name, "process");
	EXPECT_EQ(p.p.task.type->run, nullptr);
	EXPECT_EQ(p.p.task.type->cancel, runqueue_process_cancel_cb);
	EXPECT_EQ(p.p.task.type->kill, runqueue_process_kill_cb);
	EXPECT_TRUE(p.p.proc.pending);
	EXPECT_EQ(p.p.proc.pid, pid);
	EXPECT_TRUE(p.p.task.queued && p.p.task.running);
	EXPECT_EQ(q.running_count, 1);

	// The record is already watching a child, so this call must change neither the pid nor the
	// count; a second registration would lose track of the first child.
	runqueue_process_add(&q, &p.p, pid + 1);
	EXPECT_EQ(p.p.proc.pid, pid) << "a record whose child is registered is left alone";
	EXPECT_EQ(q.running_count, 1);
}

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
	p.p.task.type = nullptr;
	const pid_t pid = spawn(-1);
	runqueue_process_add(&q, &p.p, pid);
	exit_watch w;
	w.watch(&loop, pid);

	// The signal is sent within this call, so it can be checked before the loop runs. The task
	// stays queued, because for a process task it is the child's exit that completes it.
	runqueue_task_cancel(&p.p.task, c.arg);
	ASSERT_EQ(kill_calls.size(), 1u);
	EXPECT_EQ(kill_calls[0].pid, pid);
	EXPECT_EQ(kill_calls[0].sig, c.signal);
	EXPECT_TRUE(p.p.task.cancelled && p.p.task.queued);
	EXPECT_TRUE(p.p.proc.pending) << "the child stays registered until it exits";

	start_reaper();
	// Two events are expected: the queue's completion, then the second watcher, which was
	// registered later and holds the wait status.
	stop_after = 2;
	EXPECT_TRUE(run(5000));
	EXPECT_EQ(log, (log_t{"done A", "exit"}));
	EXPECT_TRUE(WIFSIGNALED(w.status) && WTERMSIG(w.status) == c.signal) << "status " << w.status;
	EXPECT_EQ(q.running_count, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, RunQueueProcessCancel, ::testing::ValuesIn(signal_cases),
                         [](const ::testing::TestParamInfo<signal_case> &p) {
	                         return std::string(p.param.name);
                         });

TEST_F(RunQueue, ProcessKillUnregistersTheChildBeforeSigkill)
{
	probe &p = tasks[0];
	p.p.task.type = nullptr;
	const pid_t pid = spawn(-1);
	runqueue_process_add(&q, &p.p, pid);
	exit_watch w;
	w.watch(&loop, pid);
	// Lets the recording kill() note whether the child was still registered when the signal was
	// sent, an order that cannot be seen afterwards.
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
	// The second watcher proves that the child was reaped, while the single "done A" proves that
	// the task was not completed twice.
	EXPECT_EQ(log, (log_t{"done A", "exit"})) << "the exit is not reported to the queue";
	EXPECT_TRUE(WIFSIGNALED(w.status) && WTERMSIG(w.status) == SIGKILL) << "status " << w.status;
}

TEST_F(RunQueue, ProcessTaskCompletesOnlyAfterTheOwnerAsksForReaping)
{
	probe &p = tasks[0];
	p.p.task.type = nullptr;
	const pid_t pid = spawn(3);
	runqueue_process_add(&q, &p.p, pid);
	exit_watch w;
	w.watch(&loop, pid);

	siginfo_t info{};
	// WNOWAIT blocks until the child has exited but leaves its status to be collected. The quiet
	// 30 ms that follow are thus due to the absent request and not to a slow child.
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
	// The head's next and prev both point at this task, so it is on the list once: attaching the
	// child from run did not add it a second time.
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
	// A stopped queue keeps the task waiting while the child is attached to it. The child is left
	// for TearDown to end.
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
	p.p.task.cancel_timeout_ms = 5;
	// The record is registered even with such a pid, so the task takes the normal path and the
	// check has to be made where the signal is sent.
	runqueue_process_add(&q, &p.p, GetParam());
	ASSERT_TRUE(p.p.proc.pending);

	runqueue_task_cancel(&p.p.task, 0);
	// Called directly as well, because an explicit signal number must be held back just like the
	// default one.
	runqueue_process_cancel_cb(&q, &p.p.task, SIGUSR1);
	stop_after = 1;
	// No child exit can complete this task, so the 5 ms cancel time-out is what ends it.
	EXPECT_TRUE(run(2000)); // the cancel time-out kills the task
	EXPECT_EQ(log, (log_t{"done A"}));
	EXPECT_FALSE(p.p.proc.pending) << "kill still unregisters the child";
	// By now the record is unregistered; a repeated kill must still send nothing.
	runqueue_process_kill_cb(&q, &p.p.task);
	// The message is built only when the check fails, so kill_calls[0] is not read while the
	// vector is empty.
	EXPECT_TRUE(kill_calls.empty()) << "signalled pid " << kill_calls[0].pid;
}

INSTANTIATE_TEST_SUITE_P(Pids, RunQueuePidGuard, ::testing::Values(0, -1),
                         [](const ::testing::TestParamInfo<pid_t> &p) {
	                         // Spelled out because a test name may not contain a minus sign.
	                         return std::string(p.param == 0 ? "pid_0" : "pid_minus_1");
                         });

} // namespace

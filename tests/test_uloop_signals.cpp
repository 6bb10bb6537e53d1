// SPDX-License-Identifier: ISC
// uloop_run and the signal dispositions it installs and restores; each case runs in a forked child.
#include <errno.h>
#include <signal.h>
#include <sys/wait.h>

#include "../src/enclosing.h"
#include "support.h"
#include <orvo/uloop.h>

using orvo::enclosing;
using orvo_test::guard_timer;

namespace
{

void own_handler(int) {}
void other_handler(int) {}

struct sigaction query(int sig)
{
	struct sigaction sa;
	sigaction(sig, nullptr, &sa);
	return sa;
}

void set_action(int sig, void (*handler)(int), int flags = 0, int masked = 0)
{
	struct sigaction sa = {};
	sa.sa_handler = handler;
	sa.sa_flags = flags;
	sigemptyset(&sa.sa_mask);
	if (masked)
		sigaddset(&sa.sa_mask, masked);
	sigaction(sig, &sa, nullptr);
}

// Runs loop until a 0 ms timer has called probe once.
struct run_once_timer {
	uloop_timeout t{};
	uloop *loop;
	void (*probe)(uloop_timeout *);
};

void run_once(uloop *loop, void (*probe)(uloop_timeout *))
{
	run_once_timer once;
	once.loop = loop;
	once.probe = probe;
	once.t.cb = [](uloop_timeout *self) {
		run_once_timer *o = enclosing(self, &run_once_timer::t);
		o->probe(self);
		o->loop->cancelled = true;
	};
	uloop_timeout_set(&once.t, 0);
	uloop_add_timeout(loop, &once.t);
	uloop_run(loop);
}

constexpr int watched_signals[] = {SIGINT, SIGTERM, SIGCHLD, SIGPIPE};
struct sigaction during[4];

void capture_dispositions(uloop_timeout *)
{
	for (int i = 0; i < 4; i++)
		during[i] = query(watched_signals[i]);
}

struct disposition_case {
	const char *what;
	void (*initial[4])(int); // SIGINT, SIGTERM, SIGCHLD, SIGPIPE
};

TEST(UloopRun, InstallsHandlersOnlyWhereTheDispositionIsTheDefault)
{
	const disposition_case cases[] = {
	    {"all default", {SIG_DFL, SIG_DFL, SIG_DFL, SIG_DFL}},
	    {"all the program's own", {own_handler, other_handler, own_handler, own_handler}},
	    {"mixed", {SIG_IGN, SIG_DFL, other_handler, SIG_IGN}},
	    {"mixed the other way", {own_handler, SIG_IGN, SIG_DFL, SIG_DFL}},
	};
	for (const auto &c : cases) {
		EXPECT_CHILD_OK([&] {
			for (int i = 0; i < 4; i++)
				set_action(watched_signals[i], c.initial[i], SA_RESTART, SIGUSR1);
			uloop loop;
			uloop_init(&loop);
			run_once(&loop, capture_dispositions);

			for (int i = 0; i < 3; i++) {
				const int sig = watched_signals[i];
				if (c.initial[i] == SIG_DFL) {
					EXPECT_NE(during[i].sa_handler, SIG_DFL)
					    << c.what << " signal " << sig;
					EXPECT_NE(during[i].sa_handler, SIG_IGN)
					    << c.what << " signal " << sig;
					// Flags 0 (the C library may add its own SA_RESTORER): no call
					// restarts, and stopped children signal too.
					EXPECT_EQ(during[i].sa_flags &
					              (SA_RESTART | SA_NOCLDSTOP | SA_NOCLDWAIT | SA_SIGINFO |
					               SA_ONSTACK | SA_NODEFER | SA_RESETHAND),
					          0)
					    << "signal " << sig;
					EXPECT_TRUE(sigismember(&during[i].sa_mask, SIGUSR1))
					    << "the mask is kept";
				} else {
					EXPECT_EQ(during[i].sa_handler, c.initial[i])
					    << c.what << " signal " << sig;
				}
				const struct sigaction after = query(sig);
				EXPECT_EQ(after.sa_handler, c.initial[i]) << c.what << " signal " << sig;
				EXPECT_TRUE(after.sa_flags & SA_RESTART)
				    << "the whole saved action is put back";
			}
			void (*pipe_expected)(int) = c.initial[3] == SIG_DFL ? SIG_IGN : c.initial[3];
			EXPECT_EQ(during[3].sa_handler, pipe_expected) << c.what;
			EXPECT_EQ(query(SIGPIPE).sa_handler, pipe_expected)
			    << c.what << ": SIGPIPE is never restored";
			uloop_destroy(&loop);
		});
	}
}

TEST(UloopRun, DefaultTerminatingSignalsOnlyInterruptWhileRunning)
{
	EXPECT_CHILD_OK([] {
		for (int sig : watched_signals)
			set_action(sig, SIG_DFL);
		uloop loop;
		uloop_init(&loop);
		run_once(&loop, [](uloop_timeout *) {
			// One handler for all three: it only interrupts the wait.
			EXPECT_EQ(query(SIGINT).sa_handler, query(SIGTERM).sa_handler);
			EXPECT_EQ(query(SIGINT).sa_handler, query(SIGCHLD).sa_handler);
			raise(SIGINT); // would end the process with the default action
			raise(SIGTERM);
			int p[2];
			ASSERT_EQ(pipe(p), 0);
			close(p[0]);
			EXPECT_EQ(write(p[1], "x", 1), -1);
			EXPECT_EQ(errno, EPIPE);
			close(p[1]);
		});
		EXPECT_TRUE(loop.cancelled); // stays set after the return
		EXPECT_EQ(query(SIGINT).sa_handler, SIG_DFL);
		uloop_destroy(&loop);
	});
}

TEST(UloopRun, ASignalDuringTheWaitEndsThePassWithZero)
{
	EXPECT_CHILD_OK([] {
		set_action(SIGCHLD, SIG_DFL);
		static uloop loop;
		uloop_init(&loop);
		run_once(&loop, [](uloop_timeout *) {
			guard_timer guard(&loop, 10000); // only bounds the nested wait
			fflush(nullptr);
			const pid_t parent = getpid();
			const pid_t pid = fork();
			if (pid == 0) // exits once the parent waits; 2 if it never saw the parent there
				_exit(orvo_test::wait_until_in_epoll_wait(parent) ? 0 : 2);
			const int64_t start = utick_now();
			EXPECT_EQ(uloop_process_events(&loop), 0); // SIGCHLD interrupts the wait
			EXPECT_LT(utick_now() - start, 9000000) << "the wait ran into the guard instead";
			EXPECT_FALSE(guard.fired);
			EXPECT_TRUE(guard.t.pending);
			int status = -1;
			waitpid(pid, &status, 0);
			EXPECT_EQ(status, 0)
			    << "the child never saw this process wait in epoll_wait (/proc/PID/wchan)";
		});
		uloop_destroy(&loop);
	});
}

TEST(UloopRun, NestedRunsOfOneLoopUnwindTogetherAndKeepTheHandlersUntilTheOutermostReturn)
{
	EXPECT_CHILD_OK([] {
		set_action(SIGINT, SIG_DFL);
		static uloop loop;
		static int depth_seen_inner, depth_after_inner;
		static void (*handler_after_inner)(int);
		uloop_init(&loop);
		loop.cancelled = true; // reset on entry
		run_once(&loop, [](uloop_timeout *) {
			EXPECT_EQ(loop.run_depth, 1);
			uloop_timeout inner{};
			inner.cb = [](uloop_timeout *) {
				depth_seen_inner = loop.run_depth;
				loop.cancelled = true;
			};
			uloop_add_timeout(&loop, &inner);
			uloop_run(&loop);
			depth_after_inner = loop.run_depth;
			handler_after_inner = query(SIGINT).sa_handler;
		});
		EXPECT_EQ(depth_seen_inner, 2);
		EXPECT_EQ(depth_after_inner, 1);
		EXPECT_NE(handler_after_inner, SIG_DFL) << "an inner return must not restore";
		EXPECT_EQ(loop.run_depth, 0);
		EXPECT_EQ(query(SIGINT).sa_handler, SIG_DFL);
		uloop_destroy(&loop);
	});
}

// The dispositions are the process's, not a loop's: loop b run from a callback of loop a finds the
// handlers installed and leaves them there when it returns, since a still runs and still needs its
// wait interrupted; the last loop to return puts the saved ones back.
TEST(UloopRun, ALoopRunFromAnotherLoopsCallbackKeepsTheHandlersUntilTheLastLoopReturns)
{
	EXPECT_CHILD_OK([] {
		for (int sig : {SIGINT, SIGTERM, SIGCHLD})
			set_action(sig, SIG_DFL);
		static uloop a, b;
		static struct sigaction in_a[3], in_b[3], after_b[3];
		static const int sigs[3] = {SIGINT, SIGTERM, SIGCHLD};
		uloop_init(&a);
		uloop_init(&b);
		run_once(&a, [](uloop_timeout *) {
			for (int i = 0; i < 3; i++)
				in_a[i] = query(sigs[i]);
			run_once(&b, [](uloop_timeout *) {
				for (int i = 0; i < 3; i++)
					in_b[i] = query(sigs[i]);
			});
			for (int i = 0; i < 3; i++)
				after_b[i] = query(sigs[i]);
		});
		for (int i = 0; i < 3; i++) {
			EXPECT_NE(in_a[i].sa_handler, SIG_DFL) << strsignal(sigs[i]);
			EXPECT_EQ(in_b[i].sa_handler, in_a[i].sa_handler) << strsignal(sigs[i]);
			EXPECT_EQ(after_b[i].sa_handler, in_a[i].sa_handler)
			    << strsignal(sigs[i]) << ": restored while a runs";
			EXPECT_EQ(query(sigs[i]).sa_handler, SIG_DFL) << strsignal(sigs[i]);
		}
		uloop_destroy(&a);
		uloop_destroy(&b);
	});
}

} // namespace

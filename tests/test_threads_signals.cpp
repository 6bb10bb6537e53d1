// SPDX-License-Identifier: ISC
// Signal dispositions with loops running on several threads: inside every run the library's
// handlers are in place, and once every loop has returned the defaults are back.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "../src/enclosing.h"
#include "support.h"

using orvo::enclosing;

namespace
{

constexpr int threads = 8;
constexpr int runs_per_thread = 20000;
constexpr int64_t time_limit_us = 3000000;

void (*handler_of(int sig))(int)
{
	struct sigaction sa;
	sigaction(sig, nullptr, &sa);
	return sa.sa_handler;
}

std::atomic<long> runs, wrong_inside;

struct probe_timer {
	uloop_timeout t{};
	uloop *loop;
};

// Inside a run, SIGINT, SIGTERM and SIGCHLD have the library's handler, not the default.
void probe_cb(uloop_timeout *t)
{
	probe_timer *p = enclosing(t, &probe_timer::t);
	for (int sig : {SIGINT, SIGTERM, SIGCHLD}) {
		void (*h)(int) = handler_of(sig);
		if (h == SIG_DFL || h == SIG_IGN) {
			wrong_inside++;
			break;
		}
	}
	p->loop->cancelled = true;
}

void enter_and_leave(int64_t deadline)
{
	uloop loop;
	if (uloop_init(&loop) != 0) {
		ADD_FAILURE() << "uloop_init";
		return;
	}
	probe_timer probe;
	probe.loop = &loop;
	probe.t.cb = probe_cb;
	for (int i = 0; i < runs_per_thread && utick_now() < deadline; i++) {
		uloop_timeout_set(&probe.t, 0);
		uloop_add_timeout(&loop, &probe.t);
		uloop_run(&loop);
		runs++;
	}
	uloop_destroy(&loop);
}

TEST(ThreadsSignals, EveryRunHasTheHandlersAndTheDefaultsComeBackAfterTheLast)
{
	EXPECT_CHILD_OK([] {
		for (int sig : {SIGINT, SIGTERM, SIGCHLD})
			signal(sig, SIG_DFL);
		const int64_t deadline = utick_now() + time_limit_us;
		std::thread t[threads];
		for (auto &th : t)
			th = std::thread(enter_and_leave, deadline);
		for (auto &th : t)
			th.join();

		EXPECT_GT(runs, threads);
		EXPECT_EQ(wrong_inside, 0) << "runs without the library's handlers, of " << runs;
		for (int sig : {SIGINT, SIGTERM, SIGCHLD})
			EXPECT_EQ(handler_of(sig), SIG_DFL)
			    << "signal " << sig << " after every loop returned";

		// The default is really back: SIGTERM ends a process again.
		const int status = orvo_test::run_in_child([] {
			raise(SIGTERM);
			return 0;
		});
		EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
	});
}

} // namespace

/* SPDX-License-Identifier: ISC */
// Small fixtures shared by the tests: forked children, open-descriptor counts, bounded loop runs.
#pragma once

#include <ctype.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/child.h"
#include <orvo/uloop.h>

namespace orvo_test
{

// The emulator a cross build's tests run under (qemu-user, named by the build), or null natively. A
// case that needs what the emulator cannot do skips there alone, naming the emulator and the reason.
#ifdef ORVO_EMULATOR
constexpr const char *emulator = ORVO_EMULATOR;
#else
constexpr const char *emulator = nullptr;
#endif

// A case that this machine cannot run (no IPv6 address besides loopback, no private mount
// namespace) skips with the cause: SKIP_FOR_ENVIRONMENT() << "cause";. Under CI (CI=true), whose
// machine is set up for every case, the same cause fails the case instead, so that a run cannot pass
// by skipping what it should have tested. Skips for what an emulator cannot do, or for what a
// sanitizer build cannot do, are plain skips everywhere.
inline bool skips_fail()
{
	const char *ci = getenv("CI");
	return ci && strcmp(ci, "true") == 0;
}

#define SKIP_FOR_ENVIRONMENT()                                                                               \
	return ::testing::internal::AssertHelper(                                                            \
	           ::orvo_test::skips_fail() ? ::testing::TestPartResult::kFatalFailure                      \
	                                     : ::testing::TestPartResult::kSkip,                             \
	           __FILE__, __LINE__,                                                                       \
	           ::orvo_test::skips_fail() ? "CI=true: a case this machine cannot run fails here" : "") =  \
	           ::testing::Message()

// Runs the test code body in a forked child (see run_in_child) and returns its wait status; the
// child exits 0 unless body records a failure. Process-wide state changed by body cannot leak into
// other cases, and a child that hangs is ended by its alarm and counts as failed.
template <class Body> int run_test_in_child(Body body)
{
	return run_in_child([&] {
		body();
		return ::testing::Test::HasFailure() ? 1 : 0;
	});
}

#define EXPECT_CHILD_OK(...)                                                                                 \
	do {                                                                                                 \
		int status_ = ::orvo_test::run_test_in_child(__VA_ARGS__);                                   \
		EXPECT_TRUE(WIFEXITED(status_) && WEXITSTATUS(status_) == 0) << "child status " << status_;  \
	} while (0)

// Names the rows of a parameterised suite after their name field, each character that a test name
// may not hold made an underscore: INSTANTIATE_TEST_SUITE_P(Cases, Suite, ValuesIn(cases), row_name{}).
// A row's PrintTo says the same, so that "GetParam() =" shows the name rather than the bytes.
struct row_name {
	template <class Case> std::string operator()(const ::testing::TestParamInfo<Case> &row) const
	{
		std::string name = row.param.name;
		for (char &c : name)
			if (!isalnum(static_cast<unsigned char>(c)))
				c = '_';
		return name;
	}
};

// Waits until process pid sleeps in epoll_wait, as its /proc/PID/wchan names the kernel function
// it sleeps in ("do_epoll_wait", "ep_poll"), for at most limit_ms; returns whether it saw that. A
// child that must act while its parent waits uses this, rather than a pause that only hopes the
// parent is there by then. Under qemu-user the guest's wait is the host's epoll_wait too.
inline bool wait_until_in_epoll_wait(pid_t pid, int limit_ms = 10000)
{
	const std::string path = "/proc/" + std::to_string(pid) + "/wchan";
	timespec start;
	clock_gettime(CLOCK_MONOTONIC, &start);
	for (;;) {
		char name[64] = {};
		const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
		if (fd < 0)
			return false;
		const ssize_t n = read(fd, name, sizeof(name) - 1);
		close(fd);
		if (n > 0 && strstr(name, "epoll"))
			return true;
		timespec now;
		clock_gettime(CLOCK_MONOTONIC, &now);
		if ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 >= limit_ms)
			return false;
		const timespec pause = {0, 1000000};
		nanosleep(&pause, nullptr);
	}
}

// Number of descriptors open in this process, for leak checks.
inline int count_open_fds()
{
	int n = 0;
	DIR *d = opendir("/proc/self/fd");
	if (!d)
		return -1;
	while (struct dirent *e = readdir(d))
		if (e->d_name[0] != '.')
			n++;
	closedir(d);
	return n - 1; // the directory's own descriptor
}

// A timer that cancels the loop: every run in a test is bounded by one.
struct guard_timer {
	uloop_timeout t{};
	uloop *loop;
	bool fired = false;

	guard_timer(uloop *l, int ms) : loop(l)
	{
		t.cb = [](uloop_timeout *self) {
			guard_timer *g = reinterpret_cast<guard_timer *>(self);
			g->fired = true;
			g->loop->cancelled = true;
		};
		uloop_timeout_set(&t, ms);
		uloop_add_timeout(loop, &t);
	}
	~guard_timer() { uloop_timeout_cancel(&t); }
};

} // namespace orvo_test

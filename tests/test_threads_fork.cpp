// SPDX-License-Identifier: ISC
// A child of fork may use the library although another thread of its parent was inside it: the
// library's locks are never inherited held.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <orvo/ulog.h>

#include "support.h"

namespace
{

constexpr int max_forks = 300;
constexpr int64_t time_limit_us = 3000000;

// Logs and makes loops without a pause, so that its locks are held most of the time.
void busy(const std::atomic<bool> *stop)
{
	while (!*stop) {
		ulog(LOG_INFO, "busy\n");
		uloop loop;
		if (uloop_init(&loop) == 0)
			uloop_destroy(&loop);
	}
}

TEST(ThreadsFork, AChildOfForkUsesTheLibraryWhileAnotherThreadOfItsParentIsInside)
{
	EXPECT_CHILD_OK([] {
		const int null_fd = open("/dev/null", O_WRONLY);
		ASSERT_GE(null_fd, 0);
		ASSERT_EQ(dup2(null_fd, STDERR_FILENO), STDERR_FILENO);
		close(null_fd);
		ulog_open(ULOG_TO_STDERR, LOG_USER, "busy");

		std::atomic<bool> stop{false};
		std::thread other(busy, &stop);
		int forks = 0, stuck = 0;
		const int64_t deadline = utick_now() + time_limit_us;
		while (forks < max_forks && utick_now() < deadline) {
			const pid_t pid = fork();
			if (pid == 0) {
				alarm(5); // a child stuck on a lock ends by SIGALRM
				uloop loop;
				if (uloop_init(&loop) == 0)
					uloop_destroy(&loop);
				ulog(LOG_INFO, "child\n");
				_exit(0);
			}
			ASSERT_GT(pid, 0);
			forks++;
			int status = 0;
			while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
			}
			stuck += WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM;
		}
		stop = true;
		other.join();
		EXPECT_GT(forks, 10);
		EXPECT_EQ(stuck, 0) << "children stuck on a lock, of " << forks;
	});
}

} // namespace

// SPDX-License-Identifier: ISC
// Close-on-exec in one step: a program exec'd from one thread while another creates and closes
// loops, sockets and the logging's status-file look-up inherits none of their descriptors.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>

#include <orvo/ulog.h>
#include <orvo/usock.h>

#include "support.h"

namespace
{

constexpr int max_forks = 3000;
constexpr int64_t time_limit_us = 5000000;

// Creates and closes what the library opens, until told to stop.
void churn(const std::atomic<bool> *stop)
{
	while (!*stop) {
		uloop loop;
		if (uloop_init(&loop) == 0)
			uloop_destroy(&loop);
		for (int flags : {USOCK_DATAGRAM, USOCK_PASSIVE}) {
			const int fd = usock(flags | USOCK_NUMERIC_HOST | USOCK_ONLY_IPV4, "127.0.0.1", "0");
			if (fd >= 0)
				close(fd);
		}
		// A mask of 0 emits nothing, but each set-up looks the process name up in the status file.
		ulog_open(0, LOG_USER, nullptr);
		ulog(LOG_INFO, "set-up\n");
	}
}

// What the descriptor's link in /proc/PID/fd says, for the kinds the library opens; empty for any
// other kind.
std::string library_kind(pid_t pid, const char *name)
{
	char path[64], target[PATH_MAX];
	snprintf(path, sizeof(path), "/proc/%d/fd/%s", static_cast<int>(pid), name);
	const ssize_t n = readlink(path, target, sizeof(target) - 1);
	if (n <= 0)
		return {};
	target[n] = '\0';
	if (strstr(target, "eventpoll") || strncmp(target, "socket:", 7) == 0 || strstr(target, "/status"))
		return target;
	return {};
}

// Starts cat with a pipe as its input and /dev/null as its output, and returns once it has been
// exec'd: the close-on-exec pipe that reports the exec reads end of file then.
pid_t exec_cat(int null_fd, int *input)
{
	int in[2], exec_seen[2];
	if (pipe2(in, O_CLOEXEC) < 0)
		return -1;
	if (pipe2(exec_seen, O_CLOEXEC) < 0) {
		close(in[0]);
		close(in[1]);
		return -1;
	}
	const pid_t pid = fork();
	if (pid == 0) {
		dup2(in[0], 0);
		dup2(null_fd, 1);
		dup2(null_fd, 2);
		execl("/bin/cat", "cat", static_cast<char *>(nullptr));
		_exit(127);
	}
	close(in[0]);
	close(exec_seen[1]);
	char c;
	while (read(exec_seen[0], &c, 1) < 0 && errno == EINTR) {
	}
	close(exec_seen[0]);
	*input = in[1];
	return pid;
}

// The descriptors of the library's kinds that an exec'd cat holds, by number; cat is ended after.
std::set<std::string> held_by_cat(int null_fd, std::string *example)
{
	std::set<std::string> held;
	int input = -1;
	const pid_t pid = exec_cat(null_fd, &input);
	if (pid < 0) {
		ADD_FAILURE() << "no child: " << strerror(errno);
		return held;
	}
	char dir[64];
	snprintf(dir, sizeof(dir), "/proc/%d/fd", static_cast<int>(pid));
	if (DIR *d = opendir(dir)) {
		while (dirent *e = readdir(d)) {
			const std::string kind = library_kind(pid, e->d_name);
			if (!kind.empty()) {
				held.insert(e->d_name);
				*example = kind;
			}
		}
		closedir(d);
	}
	close(input); // cat sees the end of its input and exits
	waitpid(pid, nullptr, 0);
	return held;
}

TEST(ThreadsCloseOnExec, AnExecdProgramInheritsNoDescriptorOfTheLibrary)
{
	const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
	ASSERT_GE(null_fd, 0);
	// Whatever this process was given without close-on-exec before the library opened anything.
	std::string example;
	const std::set<std::string> before = held_by_cat(null_fd, &example);

	std::atomic<bool> stop{false};
	std::thread other(churn, &stop);
	int forks = 0, inherited = 0;
	const int64_t deadline = utick_now() + time_limit_us;
	while (forks < max_forks && utick_now() < deadline && !HasFailure()) {
		for (const std::string &fd : held_by_cat(null_fd, &example))
			inherited += !before.count(fd);
		forks++;
	}
	stop = true;
	other.join();
	close(null_fd);

	// Enough children to see a race that a quarter of them caught before the descriptors were made
	// close-on-exec in one step; under emulation 5 s give fewer than a hundred.
	EXPECT_GT(forks, 20);
	EXPECT_EQ(inherited, 0) << "descriptors inherited over " << forks << " exec'd children, e.g. "
	                        << example;
}

} // namespace

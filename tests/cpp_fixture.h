/* SPDX-License-Identifier: ISC */
// Fixtures for the tests of <orvo/orvo.hpp>: socket pairs, bounded runs of a loop, children with
// a known exit, and heap-held wrappers (so that the sanitizers see any use after destruction).
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include <orvo/orvo.hpp>

#include "support/child.h"

namespace orvo_test
{

using namespace std::chrono_literals;

// Runs passes until done() holds or the time runs out; returns done(). A ticker bounds every wait
// to a millisecond and, with reap, asks for exited children to be reaped.
template <class Done>
bool run_until(orvo::loop &l, Done done, std::chrono::milliseconds limit = 5000ms, bool reap = false)
{
	const auto end = std::chrono::steady_clock::now() + limit;
	orvo::timer tick{l, [&](auto &self) {
		                 if (reap)
			                 l.reap_children();
		                 self.start(1ms);
	                 }};
	tick.start(1ms);
	while (!done() && std::chrono::steady_clock::now() < end)
		(void)l.run_once();
	return done();
}

// A connected pair of stream sockets; a is the end under test, b the peer (blocking).
struct socket_pair {
	int a = -1, b = -1;
	socket_pair()
	{
		int sv[2];
		EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
		a = sv[0];
		b = sv[1];
	}
	~socket_pair()
	{
		if (a >= 0)
			close(a);
		if (b >= 0)
			close(b);
	}
	// Hands end a over to an owner.
	orvo::unique_fd take_a() { return orvo::unique_fd(std::exchange(a, -1)); }
	void send(std::string_view s) const { ASSERT_EQ(write(b, s.data(), s.size()), ssize_t(s.size())); }
};

// A forked child that exits with code after ms milliseconds.
inline pid_t spawn_exit(int code, int ms = 0)
{
	fflush(nullptr);
	const pid_t pid = fork();
	if (pid == 0) {
		if (ms)
			usleep(useconds_t(ms) * 1000);
		child_exit(code);
	}
	return pid;
}

// A forked child that ignores SIGTERM and waits for SIGKILL (or 10 s at most). It is returned only
// once it ignores SIGTERM: a loaded machine may schedule it later than a short time-out would send
// the signal.
inline pid_t spawn_stubborn()
{
	int ready[2];
	if (pipe(ready) != 0)
		return -1;
	fflush(nullptr);
	const pid_t pid = fork();
	if (pid == 0) {
		signal(SIGTERM, SIG_IGN);
		close(ready[0]);
		close(ready[1]); // the parent's read ends
		sleep(10);
		child_exit(0);
	}
	close(ready[1]);
	char c;
	while (read(ready[0], &c, 1) < 0 && errno == EINTR) {
	}
	close(ready[0]);
	return pid;
}

// Whether a descriptor number is open.
inline bool fd_open(int fd)
{
	return fcntl(fd, F_GETFD) >= 0;
}

} // namespace orvo_test

namespace orvo_test
{

template <class Done> bool run_reaping(orvo::loop &l, Done done, std::chrono::milliseconds limit = 5000ms)
{
	return run_until(l, done, limit, true);
}

} // namespace orvo_test

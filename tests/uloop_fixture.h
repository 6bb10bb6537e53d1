/* SPDX-License-Identifier: ISC */
// The fixture of the loop's tests (test_uloop_*.cpp): a loop prepared for each case, descriptors
// closed after it, and a watched descriptor that records how its callback was called.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "../src/enclosing.h"
#include "support.h"
#include <orvo/uloop.h>

namespace orvo_test
{

class LoopTest : public ::testing::Test
{
      protected:
	uloop loop;
	std::vector<int> fds;

	void SetUp() override { ASSERT_EQ(uloop_init(&loop), 0); }
	void TearDown() override
	{
		uloop_destroy(&loop);
		for (int fd : fds)
			close(fd);
	}

	// A pipe whose ends are closed after the test; returns {read end, write end}.
	void make_pipe(int &r, int &w)
	{
		r = w = -1;
		int p[2];
		ASSERT_EQ(pipe(p), 0);
		fds.push_back(r = p[0]);
		fds.push_back(w = p[1]);
	}
	void make_socketpair(int &a, int &b)
	{
		a = b = -1;
		int s[2];
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, s), 0);
		fds.push_back(a = s[0]);
		fds.push_back(b = s[1]);
	}
	// Registers d for reading on the read end of a fresh pipe; w is its write end.
	void add_pipe_reader(uloop_fd &d, int &w)
	{
		int r;
		make_pipe(r, w);
		d.fd = r;
		ASSERT_EQ(uloop_add_fd(&loop, &d, ULOOP_FD_READ), 0);
	}
	void close_now(int fd)
	{
		for (int &f : fds)
			if (f == fd)
				f = -1;
		close(fd);
	}
};

void watched_cb(uloop_fd *f, unsigned int ev);

// A watched descriptor that records how its callback was called; made with a descriptor, it is
// ready to register.
struct watched {
	watched() = default;
	explicit watched(int descriptor)
	{
		fd.fd = descriptor;
		fd.cb = watched_cb;
	}

	uloop_fd fd{};
	uloop *loop = nullptr;
	int id = 0;
	std::vector<int> *order = nullptr;
	std::vector<unsigned int> events;
	bool registered_seen = false, error_seen = false, eof_seen = false;
	int depth = 0, max_depth = 0;
	bool drain = true;
	void (*action)(watched *w) = nullptr;
	watched *other = nullptr;
	int peer = -1;
	int nested_result = 99;
	unsigned int deferred_seen = 0;

	int calls() const { return static_cast<int>(events.size()); }
};

inline void drain_fd(int fd)
{
	char buf[256];
	while (read(fd, buf, sizeof(buf)) > 0) {
	}
}

inline void watched_cb(uloop_fd *f, unsigned int ev)
{
	watched *w = orvo::enclosing(f, &watched::fd);
	w->events.push_back(ev);
	w->registered_seen = f->registered;
	w->error_seen = f->error;
	w->eof_seen = f->eof;
	if (w->order)
		w->order->push_back(w->id);
	w->max_depth = std::max(w->max_depth, ++w->depth);
	if (w->drain && (ev & ULOOP_FD_READ))
		drain_fd(f->fd);
	if (w->action)
		w->action(w);
	w->depth--;
}

} // namespace orvo_test

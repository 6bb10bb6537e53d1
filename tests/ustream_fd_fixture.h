/* SPDX-License-Identifier: ISC */
// The fixture of the descriptor stream's tests (test_ustream_fd_*.cpp): a descriptor stream over a
// socketpair with recording callbacks, a real loop to run it, and a capture of standard error,
// where the stream writes a fixed line whenever its state bears on its registration.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"
#include <orvo/ustream.h>

namespace orvo_test
{

inline const std::string set_uloop_line = "ustream_fd_set_uloop: not implemented!\n";

// Sends standard error into an anonymous file while it lives.
class stderr_capture
{
      public:
	stderr_capture()
	{
		fflush(stderr);
		saved_ = dup(2);
		file_ = memfd_create("stderr", 0);
		dup2(file_, 2);
	}
	~stderr_capture()
	{
		restore();
		close(file_);
	}

	std::string text()
	{
		fflush(stderr);
		std::string out;
		char buf[4096];
		ssize_t n;
		off_t at = 0;
		while ((n = pread(file_, buf, sizeof(buf), at)) > 0) {
			out.append(buf, static_cast<size_t>(n));
			at += n;
		}
		return out;
	}

	// How many times the fixed line was written, checking that nothing else was.
	int lines()
	{
		const std::string all = text();
		int n = 0;
		size_t at = 0;
		while (at < all.size()) {
			if (all.compare(at, set_uloop_line.size(), set_uloop_line) != 0) {
				ADD_FAILURE() << "unexpected standard error text: " << all.substr(at);
				return -1;
			}
			at += set_uloop_line.size();
			n++;
		}
		return n;
	}

	void restore()
	{
		if (saved_ < 0)
			return;
		fflush(stderr);
		dup2(saved_, 2);
		close(saved_);
		saved_ = -1;
	}

      private:
	int saved_ = -1;
	int file_ = -1;
};

inline long long micros(const timeval &tv)
{
	return tv.tv_sec * 1000000LL + tv.tv_usec;
}

// A descriptor stream with recording callbacks; the stream reaches it through its spare word.
struct test_stream {
	ustream_fd sfd{};
	std::string received;
	std::vector<int> reads, flushes;
	int states = 0;
	bool consume = true;
	std::function<void()> on_read_hook, on_write_hook;

	ustream *s() { return &sfd.stream; }

	void init(int fd)
	{
		sfd.stream.spare = this;
		sfd.stream.on_read = [](ustream *st, int bytes) {
			test_stream *t = static_cast<test_stream *>(st->spare);
			t->reads.push_back(bytes);
			if (t->consume) {
				int len;
				while (char *p = ustream_get_read_buf(st, &len)) {
					t->received.append(p, static_cast<size_t>(len));
					ustream_consume(st, len);
				}
			}
			if (t->on_read_hook)
				t->on_read_hook();
		};
		sfd.stream.on_write = [](ustream *st, int bytes) {
			test_stream *t = static_cast<test_stream *>(st->spare);
			t->flushes.push_back(bytes);
			if (t->on_write_hook)
				t->on_write_hook();
		};
		sfd.stream.on_state = [](ustream *st) { static_cast<test_stream *>(st->spare)->states++; };
		ustream_fd_init(&sfd, fd);
	}

	int flushed() const
	{
		int total = 0;
		for (int n : flushes)
			total += n;
		return total;
	}
};

class StreamFdTest : public ::testing::Test
{
      protected:
	uloop loop{};
	int pair[2] = {-1, -1};
	test_stream t;
	stderr_capture *err = nullptr;

	void SetUp() override
	{
		ASSERT_EQ(uloop_init(&loop), 0);
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
	}

	void TearDown() override
	{
		uloop_remove_fd(&loop, &t.sfd.fd);
		ustream_free(t.s());
		delete err;
		for (int fd : pair)
			if (fd >= 0)
				close(fd);
		uloop_destroy(&loop);
	}

	// Sets the stream up on pair[0] and starts counting the lines it writes to standard error.
	void init_stream()
	{
		{
			stderr_capture init_line;
			t.init(pair[0]);
			ASSERT_EQ(init_line.lines(), 1);
		}
		err = new stderr_capture;
	}

	// Runs passes until done() holds; every run is bounded by a guard timer.
	bool run_until(const std::function<bool()> &done, int ms = 5000)
	{
		orvo_test::guard_timer guard(&loop, ms);
		while (!done() && !guard.fired)
			uloop_process_events(&loop);
		return done();
	}

	void send_peer(const std::string &data)
	{
		ASSERT_EQ(write(pair[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
	}

	void close_peer()
	{
		close(pair[1]);
		pair[1] = -1;
	}
};

inline std::string pattern(size_t len, unsigned int seed = 0)
{
	std::string s(len, '\0');
	for (size_t i = 0; i < len; i++)
		s[i] = static_cast<char>((i * 131 + seed + (i >> 9)) & 0xff);
	return s;
}

} // namespace orvo_test

// SPDX-License-Identifier: ISC
// End to end: a 16 MiB echo between two descriptor streams with back-pressure on both sides.
#include "ustream_fd_fixture.h"

using namespace orvo_test;

namespace
{

// A client streams 16 MiB to a server that echoes every byte back. The client pauses its reading
// after every MiB; the server stops reading while its write chain holds more than a high mark and
// resumes when a flush brings it below a low mark; the client tops its own write chain up from
// on_write. Both re-register after every change of their state.
TEST(StreamFdEchoTest, SixteenMebibytesComeBackByteExact)
{
	constexpr size_t total = 16u << 20;
	constexpr int high = 256 << 10, low = 64 << 10, chunk = 64 << 10;

	uloop loop;
	ASSERT_EQ(uloop_init(&loop), 0);
	int fds[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
	const int sndbuf = 64 << 10;
	for (int fd : fds)
		setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));

	auto byte_at = [](size_t i) {
		unsigned long long x = (i >> 3) * 0x9E3779B97F4A7C15ull;
		x ^= x >> 29;
		x *= 0xBF58476D1CE4E5B9ull;
		x ^= x >> 32;
		return static_cast<char>(x >> ((i & 7) * 8));
	};
	auto fnv = [](unsigned long long h, char c) {
		return (h ^ static_cast<unsigned char>(c)) * 0x100000001B3ull;
	};

	stderr_capture capture;
	test_stream client, server;
	client.consume = false;
	server.consume = false;
	size_t sent = 0, received = 0, mismatches = 0, paused_at = 0;
	struct resume_timer {
		uloop_timeout t{};
		std::function<void()> fire;
	} resume;
	resume.t.cb = [](uloop_timeout *self) { reinterpret_cast<resume_timer *>(self)->fire(); };
	unsigned long long sent_sum = 0xcbf29ce484222325ull, received_sum = sent_sum;
	int server_blocks = 0;
	std::string block(chunk, '\0');

	auto top_up = [&] {
		ustream *s = client.s();
		while (sent < total && s->write_bufs.data_len < high) {
			const int n = static_cast<int>(std::min<size_t>(chunk, total - sent));
			for (int i = 0; i < n; i++) {
				block[static_cast<size_t>(i)] = byte_at(sent + static_cast<size_t>(i));
				sent_sum = fnv(sent_sum, block[static_cast<size_t>(i)]);
			}
			ASSERT_EQ(ustream_write(s, block.data(), n, false), n);
			sent += static_cast<size_t>(n);
		}
		uloop_add_ustream(&loop, s, false);
	};
	client.on_read_hook = [&] {
		ustream *s = client.s();
		int len;
		while (char *p = ustream_get_read_buf(s, &len)) {
			for (int i = 0; i < len; i++) {
				mismatches += p[i] != byte_at(received + static_cast<size_t>(i));
				received_sum = fnv(received_sum, p[i]);
			}
			received += static_cast<size_t>(len);
			ustream_consume(s, len);
		}
		if (received == total)
			loop.cancelled = true;
		// A slow reader: after every MiB, reading pauses for a while, and the server must hold back.
		if (received - paused_at >= (1u << 20) && received < total) {
			paused_at = received;
			ustream_set_read_blocked(s, true);
			uloop_add_ustream(&loop, s, false);
			uloop_timeout_set(&resume.t, 20);
			uloop_add_timeout(&loop, &resume.t);
		}
	};
	resume.fire = [&] {
		ustream_set_read_blocked(client.s(), false);
		uloop_add_ustream(&loop, client.s(), false);
	};
	client.on_write_hook = top_up;
	server.on_read_hook = [&] {
		ustream *s = server.s();
		int len;
		while (char *p = ustream_get_read_buf(s, &len)) {
			ASSERT_EQ(ustream_write(s, p, len, false), len);
			ustream_consume(s, len);
		}
		if (s->write_bufs.data_len > high && !(s->read_blocked & USTREAM_READ_BLOCKED_USER)) {
			ustream_set_read_blocked(s, true);
			server_blocks++;
		}
		uloop_add_ustream(&loop, s, false);
	};
	server.on_write_hook = [&] {
		ustream *s = server.s();
		if ((s->read_blocked & USTREAM_READ_BLOCKED_USER) && s->write_bufs.data_len < low)
			ustream_set_read_blocked(s, false);
		uloop_add_ustream(&loop, s, false);
	};

	client.init(fds[0]);
	server.init(fds[1]);
	// The first registration makes each descriptor non-blocking, before anything is written.
	ASSERT_EQ(uloop_add_ustream(&loop, server.s(), false), 0);
	ASSERT_EQ(uloop_add_ustream(&loop, client.s(), false), 0);
	top_up();
	{
		orvo_test::guard_timer guard(&loop, 120000);
		while (!loop.cancelled)
			uloop_process_events(&loop);
		EXPECT_FALSE(guard.fired)
		    << "echo stalled at " << received << " of " << total << " bytes, sent " << sent
		    << ", client waiting " << client.s()->write_bufs.data_len << " flags "
		    << int(client.sfd.fd.flags) << ", server waiting " << server.s()->write_bufs.data_len
		    << " blocked " << server.s()->read_blocked << " flags " << int(server.sfd.fd.flags)
		    << " reg " << server.sfd.fd.registered << client.sfd.fd.registered;
	}
	capture.restore();

	EXPECT_EQ(sent, total);
	EXPECT_EQ(received, total);
	EXPECT_EQ(mismatches, 0u);
	EXPECT_EQ(received_sum, sent_sum);
	EXPECT_GT(server_blocks, 0) << "the server's write chain never pushed back";
	EXPECT_EQ(client.s()->write_bufs.data_len, 0);
	EXPECT_EQ(server.s()->write_bufs.data_len, 0);
	EXPECT_FALSE(client.s()->write_error || server.s()->write_error);
	printf("echo: %zu bytes, server blocked %d times, %d lines on standard error\n", received,
	       server_blocks, capture.lines());

	uloop_timeout_cancel(&resume.t);
	for (test_stream *ts : {&client, &server}) {
		uloop_remove_fd(&loop, &ts->sfd.fd);
		ustream_free(ts->s());
	}
	close(fds[0]);
	close(fds[1]);
	uloop_destroy(&loop);
}

} // namespace

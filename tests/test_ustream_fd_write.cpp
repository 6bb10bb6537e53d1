// SPDX-License-Identifier: ISC
// Writing a descriptor stream: partial writes against a small send buffer, a write of nothing, a
// closed peer, and the write event with an empty chain.
#include "ustream_fd_fixture.h"

using namespace orvo_test;

namespace
{

// Drives the write side of a descriptor stream, partly by calling its write function and
// descriptor callback directly, partly through the loop. A small send buffer makes the kernel
// refuse output, so bytes can be followed from a direct write into the write chain and, by write
// events, on to the peer. The line counts from err are running totals within a test.
class SmallSendBufferTest : public StreamFdTest
{
      protected:
	void SetUp() override
	{
		StreamFdTest::SetUp();
		const int size = 4096;
		ASSERT_EQ(setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)), 0);
		// Registration would set O_NONBLOCK too, but the first write comes before it and would
		// block for good with nobody reading the peer.
		ASSERT_EQ(fcntl(pair[0], F_SETFL, fcntl(pair[0], F_GETFL) | O_NONBLOCK), 0);
	}
};

TEST_F(SmallSendBufferTest, WriteTakesWhatFitsThenMeetsEagain)
{
	init_stream();
	const std::string data = pattern(1 << 20);
	const int first = t.s()->write(t.s(), data.data(), static_cast<int>(data.size()), true);
	EXPECT_GT(first, 0);
	EXPECT_LT(first, static_cast<int>(data.size()));
	EXPECT_EQ(err->lines(), 1);
	EXPECT_EQ(t.s()->write(t.s(), data.data() + first, 100, false), 0);
	EXPECT_EQ(err->lines(), 2);

	// The rest waits in the write chain and is flushed as the loop reports the descriptor writable.
	EXPECT_EQ(ustream_write(t.s(), data.data() + first, static_cast<int>(data.size()) - first, false),
	          static_cast<int>(data.size()) - first);
	EXPECT_EQ(t.s()->write_bufs.data_len, static_cast<int>(data.size()) - first);
	EXPECT_EQ(err->lines(), 3);

	test_stream peer;
	peer.init(pair[1]);
	ASSERT_EQ(uloop_add_ustream(&loop, peer.s(), false), 0);
	ASSERT_EQ(uloop_add_ustream(&loop, t.s(), false), 0);
	ASSERT_EQ(t.sfd.fd.flags, unsigned(ULOOP_FD_EDGE | ULOOP_FD_READ | ULOOP_FD_WRITE));
	// Registering again after each flush lets the write interest follow the chain: kept while
	// bytes wait, dropped once data_len reaches 0.
	t.on_write_hook = [&] { uloop_add_ustream(&loop, t.s(), false); };
	EXPECT_TRUE(run_until([&] { return peer.received.size() == data.size(); }, 30000));
	EXPECT_TRUE(peer.received == data);
	EXPECT_EQ(t.flushed(), static_cast<int>(data.size()) - first);
	EXPECT_EQ(t.s()->write_bufs.data_len, 0);
	EXPECT_EQ(t.sfd.fd.flags, unsigned(ULOOP_FD_EDGE | ULOOP_FD_READ)) << "output still watched";
	uloop_remove_fd(&loop, &peer.sfd.fd);
	ustream_free(peer.s());
}

TEST_F(StreamFdTest, WriteOfNothingMakesNoSystemCall)
{
	init_stream();
	// With this descriptor a real write fails with EBADF, so a result of 0 proves that none was
	// made.
	t.sfd.fd.fd = -1;
	EXPECT_EQ(t.s()->write(t.s(), "x", 0, false), 0);
	EXPECT_EQ(err->lines(), 0);
	errno = 0;
	EXPECT_EQ(t.s()->write(t.s(), "x", 1, false), -1);
	EXPECT_EQ(errno, EBADF);
	t.sfd.fd.fd = pair[0];
}

TEST_F(StreamFdTest, WriteToClosedPeerLatchesWriteError)
{
	init_stream();
	close_peer();
	EXPECT_CHILD_OK([this] {
		// By default SIGPIPE would end the process before the write could return EPIPE.
		signal(SIGPIPE, SIG_IGN);
		errno = 0;
		EXPECT_EQ(ustream_write(t.s(), "abc", 3, false), -1);
		EXPECT_EQ(errno, EPIPE);
		EXPECT_TRUE(t.s()->write_error);
		EXPECT_EQ(err->lines(), 0);
	});
}

TEST_F(StreamFdTest, WriteEventWithEmptyChainPrintsTheLine)
{
	init_stream();
	t.sfd.fd.cb(&t.sfd.fd, ULOOP_FD_WRITE);
	EXPECT_EQ(t.flushes, std::vector<int>{0});
	EXPECT_EQ(err->lines(), 1);

	// After a write error the same event neither flushes nor prints, so both counts stay at 1.
	t.s()->write_error = true;
	t.sfd.fd.cb(&t.sfd.fd, ULOOP_FD_WRITE);
	EXPECT_EQ(t.flushes.size(), 1u);
	EXPECT_EQ(err->lines(), 1);

	t.sfd.fd.cb(&t.sfd.fd, 0);
	EXPECT_EQ(err->lines(), 1);
}

} // namespace

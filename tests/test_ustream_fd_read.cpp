// SPDX-License-Identifier: ISC
// Reading a descriptor stream over a socketpair: until EAGAIN, a full read chain, blocked reading,
// end of input and a reset connection.
#include "ustream_fd_fixture.h"

using namespace orvo_test;

namespace
{

TEST_F(StreamFdTest, ReadsUntilEagainInOneCallback)
{
	init_stream();
	ASSERT_EQ(uloop_add_ustream(&loop, t.s(), false), 0);
	const std::string data = pattern(10000);
	send_peer(data);
	ASSERT_TRUE(run_until([&] { return !t.reads.empty(); }));

	EXPECT_EQ(t.received, data);
	EXPECT_GE(t.reads.size(), 3u) << "a buffer of 4096 bytes takes 10000 bytes in three reads at least";
	EXPECT_FALSE(t.s()->eof);
	EXPECT_EQ(err->lines(), 0);

	// Edge-triggered: new bytes report the descriptor again.
	send_peer("more");
	ASSERT_TRUE(run_until([&] { return t.received.size() == data.size() + 4; }));
	EXPECT_EQ(t.received.substr(data.size()), "more");
}

TEST_F(StreamFdTest, FullReadChainStopsReadingUntilConsumed)
{
	init_stream();
	t.consume = false;
	ASSERT_EQ(uloop_add_ustream(&loop, t.s(), false), 0);
	const std::string data = pattern(10000);
	send_peer(data);
	ASSERT_TRUE(run_until([&] { return !t.reads.empty(); }));
	EXPECT_EQ(t.s()->read_bufs.data_len, 4096);
	EXPECT_EQ(t.s()->read_blocked, unsigned(USTREAM_READ_BLOCKED_FULL));

	// The owner consumes and polls; reading resumes where it stopped.
	char out[4096];
	ASSERT_EQ(ustream_read(t.s(), out, sizeof(out)), 4096);
	EXPECT_EQ(t.s()->read_blocked, 0u);
	EXPECT_TRUE(t.s()->poll(t.s()));
	EXPECT_EQ(t.s()->read_bufs.data_len, 4096);
	ASSERT_EQ(ustream_read(t.s(), out, sizeof(out)), 4096);
	EXPECT_EQ(std::string(out, 4096), data.substr(4096, 4096));
}

// A full read chain at its limit whose reader took a few bytes from the front: the next read asks
// for room, which compacts the buffer instead of reporting the chain full.
TEST_F(StreamFdTest, ConsumingALittleFromAFullChainMakesRoom)
{
	init_stream();
	t.consume = false;
	ASSERT_EQ(uloop_add_ustream(&loop, t.s(), false), 0);
	const std::string data = pattern(5000);
	send_peer(data);
	ASSERT_TRUE(run_until([&] { return t.s()->read_blocked != 0; }));
	ASSERT_EQ(t.s()->read_bufs.data_len, 4096);

	ustream_consume(t.s(), 10);
	ASSERT_EQ(t.s()->read_blocked, 0u);
	EXPECT_TRUE(t.s()->poll(t.s()));
	EXPECT_EQ(t.s()->read_bufs.data_len, 4096) << "the ten bytes consumed were read again";
	int len = 0;
	const char *held = ustream_get_read_buf(t.s(), &len);
	ASSERT_EQ(len, 4096);
	EXPECT_EQ(std::string(held, 4096), data.substr(10, 4096));
}

TEST_F(StreamFdTest, BlockedReadingReadsNothing)
{
	init_stream();
	ustream_set_read_blocked(t.s(), true);
	send_peer("waiting");
	t.sfd.fd.cb(&t.sfd.fd, ULOOP_FD_READ);
	EXPECT_FALSE(t.s()->poll(t.s()));
	EXPECT_TRUE(t.reads.empty());
	char buf[16];
	EXPECT_EQ(recv(pair[0], buf, sizeof(buf), MSG_PEEK | MSG_DONTWAIT), 7);
	EXPECT_EQ(err->lines(), 1) << "only the write side of poll, with nothing pending";
}

TEST_F(StreamFdTest, EndOfInputArmsStateChangeOnce)
{
	init_stream();
	ASSERT_EQ(uloop_add_ustream(&loop, t.s(), false), 0);
	close_peer();
	timeval before, after;
	clock_monotonic(&before);
	ASSERT_TRUE(run_until([&] { return t.s()->eof; }));
	clock_monotonic(&after);
	EXPECT_TRUE(t.reads.empty());
	EXPECT_GE(micros(t.s()->state_change.expires), micros(before));
	EXPECT_LE(micros(t.s()->state_change.expires), micros(after));
	EXPECT_FALSE(t.s()->state_change.pending);
	EXPECT_EQ(err->lines(), 1);

	// Met again: the line again, the notification not armed anew.
	const long long armed = micros(t.s()->state_change.expires);
	usleep(2000);
	t.sfd.fd.cb(&t.sfd.fd, ULOOP_FD_READ);
	EXPECT_TRUE(t.s()->eof);
	EXPECT_EQ(micros(t.s()->state_change.expires), armed);
	EXPECT_EQ(err->lines(), 2);

	// Nothing left to watch: the owner's re-registration takes the descriptor out of the loop.
	EXPECT_EQ(uloop_add_ustream(&loop, t.s(), false), 0);
	EXPECT_FALSE(t.sfd.fd.registered);

	// The notification reaches the owner once it schedules the timer itself: it is due at once, and
	// a pass of a cancelled loop fires due timers without waiting.
	ASSERT_EQ(uloop_add_timeout(&loop, &t.s()->state_change), 0);
	loop.cancelled = true;
	EXPECT_EQ(uloop_process_events(&loop), -1);
	EXPECT_EQ(t.states, 1);
	EXPECT_FALSE(t.s()->state_change.pending);
}

TEST_F(StreamFdTest, DataThenEndOfInputInOnePoll)
{
	init_stream();
	send_peer("hello");
	shutdown(pair[1], SHUT_WR);
	errno = EINTR; // left by some earlier call: the end of input must not pass for an interruption
	EXPECT_TRUE(t.s()->poll(t.s()));
	EXPECT_EQ(t.received, "hello");
	EXPECT_EQ(t.reads, std::vector<int>{5});
	EXPECT_TRUE(t.s()->eof);
	EXPECT_EQ(err->lines(), 2) << "end of input, then the empty write chain";
	EXPECT_FALSE(t.s()->poll(t.s()));
}

// A socket closed with bytes it never read resets the connection for its peer.
TEST_F(StreamFdTest, ConnectionResetCountsAsEndOfInput)
{
	int probe[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, probe), 0);
	ASSERT_EQ(write(probe[0], "x", 1), 1);
	close(probe[1]);
	char c;
	ASSERT_EQ(read(probe[0], &c, 1), -1);
	ASSERT_EQ(errno, ECONNRESET) << "the reset this test relies on";
	close(probe[0]);

	init_stream();
	ASSERT_EQ(uloop_add_ustream(&loop, t.s(), false), 0);
	ASSERT_EQ(write(pair[0], "x", 1), 1);
	close_peer();
	ASSERT_TRUE(run_until([&] { return t.s()->eof; }));
	EXPECT_FALSE(t.s()->write_error);
	EXPECT_TRUE(t.reads.empty());
	EXPECT_EQ(err->lines(), 1);
}

} // namespace

// SPDX-License-Identifier: ISC
// The write side of the stream core: direct and buffered writes, the chain limit, write failures
// and flushing.
#include <stdarg.h>

#include "ustream_fixture.h"

using namespace orvo_test;

namespace
{

// Turns its arguments into a va_list so that a test can call ustream_vprintf itself and not only
// reach it through ustream_printf. va_end has to run in the function that ran va_start.
int vprintf_to(ustream *stream, const char *format, ...)
{
	va_list ap;
	va_start(ap, format);
	const int n = ustream_vprintf(stream, format, ap);
	va_end(ap);
	return n;
}

TEST_F(StreamTest, DirectWriteTakenWholeMakesNoBuffer)
{
	init();
	// The caller's more flag has to reach the kind, as no buffer is there to derive it from.
	EXPECT_EQ(ustream_write(&s, "0123456789", 10, true), 10);
	EXPECT_EQ(k.taken, "0123456789");
	ASSERT_EQ(k.writes.size(), 1u);
	EXPECT_TRUE(k.writes[0].more);
	EXPECT_EQ(s.write_bufs.first, nullptr);
	EXPECT_EQ(s.write_bufs.nbufs, 0);
}

TEST_F(StreamTest, PartialWriteBuffersTheRest)
{
	init();
	k.take = [](int) { return 3; };
	// The result counts accepted bytes, not only written ones: 3 taken by the kind and 7 buffered
	// make 10.
	EXPECT_EQ(ustream_write(&s, "0123456789", 10, false), 10);
	EXPECT_EQ(k.taken, "012");
	EXPECT_EQ(s.write_bufs.nbufs, 1);
	EXPECT_EQ(capacity(s.write_bufs.first), 256);
	EXPECT_EQ(s.write_bufs.data_len, 7);
	EXPECT_EQ(bytes_of(s.write_bufs), "3456789");

	// While bytes wait, new bytes go behind them without asking the kind.
	k.take = [](int len) { return len; };
	// The kind would now take everything, so only the order of the stream keeps these bytes back:
	// written directly, they would overtake the 7 that wait.
	EXPECT_EQ(ustream_write(&s, "ab", 2, false), 2);
	EXPECT_EQ(k.writes.size(), 1u);
	EXPECT_EQ(bytes_of(s.write_bufs), "3456789ab");
}

TEST_F(StreamTest, WriteTakingNothingBuffersAcrossBuffers)
{
	init();
	k.take = [](int) { return 0; };
	const std::string data = pattern(1000);
	EXPECT_EQ(ustream_write(&s, data.data(), 1000, false), 1000);
	std::vector<int> helds;
	for (ustream_buf *b : bufs_of(s.write_bufs))
		helds.push_back(held(b));
	// 1000 is three full buffers of 256 and 232 in the fourth.
	EXPECT_EQ(helds, (std::vector<int>{256, 256, 256, 232}));
	EXPECT_EQ(s.write_bufs.data_len, 1000);
	EXPECT_EQ(bytes_of(s.write_bufs), data);
	EXPECT_TRUE(chain_ok(s.write_bufs, false));
}

TEST_F(StreamTest, WriteChainAtItsLimitDropsTheRest)
{
	s.write_bufs.max_bufs = 1;
	init();
	k.take = [](int) { return 0; };
	const std::string data = pattern(300);
	// One buffer takes 256 of the 300 bytes. The other 44 are dropped, and the short count is the
	// caller's only sign of it, since a full chain does not set write_error.
	EXPECT_EQ(ustream_write(&s, data.data(), 300, false), 256);
	EXPECT_EQ(s.write_bufs.data_len, 256);
	EXPECT_EQ(bytes_of(s.write_bufs), data.substr(0, 256));
	EXPECT_EQ(ustream_write(&s, "more", 4, false), 0);
	EXPECT_FALSE(s.write_error);
}

TEST_F(StreamTest, WriteFailureLatchesAndRefusesAllWriting)
{
	init();
	k.take = [](int) { return -5; };
	timeval before, after;
	// The instant at which the write arms the notification cannot be known exactly, so the clock
	// is read on both sides of it and the expiry checked against that range.
	clock_monotonic(&before);
	EXPECT_EQ(ustream_write(&s, "abc", 3, false), -5);
	clock_monotonic(&after);
	EXPECT_TRUE(s.write_error);
	EXPECT_TRUE(armed_between(before, after));
	EXPECT_FALSE(s.state_change.pending);

	// The failed call is in this count. The first failure returned the kind's -5, but later
	// attempts return 0 or false, and an unchanged count shows that they end before the kind is
	// asked.
	const size_t calls = k.writes.size();
	EXPECT_EQ(ustream_write(&s, "abc", 3, false), 0);
	EXPECT_EQ(ustream_printf(&s, "%d", 42), 0);
	EXPECT_EQ(vprintf_to(&s, "%d", 42), 0) << "ustream_vprintf called directly";
	EXPECT_FALSE(ustream_write_pending(&s));
	EXPECT_EQ(k.writes.size(), calls);
	EXPECT_TRUE(k.flushes.empty());
}

TEST_F(StreamTest, FlushFailureLatchesAndStillReportsWritten)
{
	init();
	k.take = [](int) { return 0; };
	ustream_write(&s, pattern(300).data(), 300, false);
	int calls = 0;
	// The first call takes its whole buffer and the second fails, so the error strikes in the
	// middle of the flush.
	k.take = [&calls](int len) { return calls++ ? -1 : len; };
	timeval before, after;
	clock_monotonic(&before);
	EXPECT_FALSE(ustream_write_pending(&s));
	clock_monotonic(&after);
	EXPECT_TRUE(s.write_error);
	EXPECT_TRUE(armed_between(before, after));
	// The 256 bytes written before the failure are still reported. The other 44 stay in the chain.
	EXPECT_EQ(k.flushes, std::vector<int>{256});
	EXPECT_EQ(s.write_bufs.data_len, 44);
	EXPECT_EQ(bytes_of(s.write_bufs), pattern(300).substr(256));
}

TEST_F(StreamTest, FlushEmptiesChainAndKeepsTwoSpares)
{
	init();
	k.take = [](int) { return 0; };
	const std::string data = pattern(1000);
	ustream_write(&s, data.data(), 1000, false);
	k.take = [](int len) { return len; };
	k.writes.clear();

	EXPECT_TRUE(ustream_write_pending(&s));
	EXPECT_EQ(k.taken, data);
	// The kind was called once for each of the four buffers, but the flush reports their sum in a
	// single call.
	EXPECT_EQ(k.flushes, std::vector<int>{1000});
	EXPECT_EQ(s.write_bufs.nbufs, 2);
	EXPECT_EQ(s.write_bufs.data_len, 0);
	for (ustream_buf *b : bufs_of(s.write_bufs))
		EXPECT_EQ(capacity(b), 256);
	std::vector<bool> more;
	for (const auto &w : k.writes)
		more.push_back(w.more);
	// The third buffer to run empty is recycled behind the fourth, which thus has a successor too.
	EXPECT_EQ(more, (std::vector<bool>{true, true, true, true}));
	EXPECT_TRUE(chain_ok(s.write_bufs, false));
}

TEST_F(StreamTest, FlushPassesMoreForAnEmptySpareSuccessor)
{
	init();
	k.take = [](int) { return 0; };
	ustream_write(&s, pattern(300).data(), 300, false);
	k.take = [](int len) { return len; };
	ASSERT_TRUE(ustream_write_pending(&s));
	// 300 bytes needed two buffers, and both stay behind as empty spares. The next 10 bytes
	// therefore go into the first with an empty one after it.
	ASSERT_EQ(s.write_bufs.nbufs, 2);

	k.take = [](int) { return 0; };
	ustream_write(&s, "0123456789", 10, false);
	ASSERT_EQ(s.write_bufs.first->next->write_pos, s.write_bufs.first->next->storage);
	k.take = [](int len) { return len; };
	k.writes.clear();
	EXPECT_TRUE(ustream_write_pending(&s));
	ASSERT_EQ(k.writes.size(), 1u);
	EXPECT_EQ(k.writes[0].len, 10);
	// The flag tells that another buffer follows, not that bytes do: it is set here although these
	// 10 bytes are the last.
	EXPECT_TRUE(k.writes[0].more);
}

TEST_F(StreamTest, PartialFlushAdvancesTheOldestBuffer)
{
	init();
	k.take = [](int) { return 0; };
	ustream_write(&s, pattern(100).data(), 100, false);
	k.take = [](int) { return 30; };
	// The flush ends at the first short take instead of asking again, so 30 bytes are reported and
	// not 60. The other 70 stay where they are and only read_pos advances.
	EXPECT_FALSE(ustream_write_pending(&s));
	EXPECT_EQ(k.flushes, std::vector<int>{30});
	EXPECT_EQ(s.write_bufs.first->read_pos, s.write_bufs.first->storage + 30);
	EXPECT_EQ(s.write_bufs.data_len, 70);
	EXPECT_EQ(bytes_of(s.write_bufs), pattern(100).substr(30));
}

TEST_F(StreamTest, FlushOfEmptyChainReportsZeroWithoutArming)
{
	init();
	s.eof = true;
	EXPECT_TRUE(ustream_write_pending(&s));
	EXPECT_EQ(k.flushes, std::vector<int>{0});
	EXPECT_TRUE(k.writes.empty());
	// At end of file an empty chain alone does not arm the notification. The flush has to have
	// written the last bytes itself, so the expiry stays 0.
	EXPECT_EQ(micros(s.state_change.expires), 0);
}

// Only the flush that empties the chain arms the notification: armed while bytes still wait, the
// owner would close the stream on them.
TEST_F(StreamTest, FlushOfLastBytesAfterEofArms)
{
	init();
	k.take = [](int) { return 0; };
	ustream_write(&s, "bye", 3, false);
	s.eof = true;
	k.take = [](int) { return 1; };
	// One of the three bytes goes out and two are left, so this flush must not arm.
	EXPECT_FALSE(ustream_write_pending(&s));
	EXPECT_EQ(micros(s.state_change.expires), 0) << "armed with bytes left";
	k.take = [](int len) { return len; };
	timeval before, after;
	clock_monotonic(&before);
	EXPECT_TRUE(ustream_write_pending(&s));
	clock_monotonic(&after);
	EXPECT_TRUE(armed_between(before, after));
}

// Bytes that on_write writes count in the flush's result.
TEST_F(StreamTest, BytesWrittenFromOnWriteCount)
{
	init();
	k.take = [](int) { return 0; };
	ustream_write(&s, "abc", 3, false);
	k.take = [](int len) { return len; };
	k.on_write_hook = [this](ustream *st) {
		k.on_write_hook = nullptr;
		k.take = [](int) { return 0; };
		ustream_write(st, "de", 2, false);
	};
	// All of "abc" went out, yet the result is false: "de", written from the hook while the kind
	// takes nothing, waits in the chain when the flush ends.
	EXPECT_FALSE(ustream_write_pending(&s));
	EXPECT_EQ(k.taken, "abc");
	EXPECT_EQ(bytes_of(s.write_bufs), "de");
}

} // namespace

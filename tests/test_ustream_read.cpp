// SPDX-License-Identifier: ISC
// The read side of the stream core: reserving and filling, compaction, read blocking, looking at,
// consuming and copying out the read chain, recycling its buffers, and the aborts of its misuse.
#include "support/heap.h"
#include "ustream_fixture.h"

using namespace orvo_test;

namespace
{

// ---- reserving, filling, compaction ----

TEST_F(StreamTest, FirstReserveOffersOneWholeBuffer)
{
	init();
	// The wanted size neither limits nor raises the offer: 1 and 10000 both get the whole 4096
	// bytes. Nothing is filled between the rounds, so each reserve hands out the start of the same
	// buffer again.
	for (int wanted : {1, 100, 10000}) {
		int room = -1;
		char *p = ustream_reserve(&s, wanted, &room);
		ASSERT_NE(p, nullptr);
		EXPECT_EQ(room, 4096) << "wanted " << wanted;
		EXPECT_EQ(s.read_bufs.nbufs, 1);
		EXPECT_EQ(p, s.read_bufs.first->storage);
	}
}

// The NUL after a full buffer lies in the extra byte of its block; the sanitizer sees any overrun.
TEST_F(StreamTest, NulTerminateKeepsNulAfterData)
{
	s.nul_terminate = true;
	init();
	feed("abc");
	ustream_buf *b = s.read_bufs.first;
	EXPECT_EQ(std::string(b->storage, 3), "abc");
	EXPECT_EQ(b->storage[3], 0);

	// 3 bytes are held already, so 4093 more make 4096 and bring write_pos exactly to the end.
	feed(pattern(4093));
	EXPECT_EQ(b->write_pos, b->end);
	EXPECT_EQ(*b->end, 0);
	EXPECT_TRUE(chain_ok(s.read_bufs, true));
}

TEST_F(StreamTest, FullReadChainBlocksOnceAndConsumeUnblocks)
{
	init();
	feed(pattern(4096));
	int room = -1;
	EXPECT_EQ(ustream_reserve(&s, 1, &room), nullptr);
	EXPECT_EQ(room, 0);
	EXPECT_EQ(s.read_blocked, unsigned(USTREAM_READ_BLOCKED_FULL));
	EXPECT_EQ(k.blocked_seen, std::vector<unsigned int>{USTREAM_READ_BLOCKED_FULL});
	// FULL is already set, so a second failed reserve must not call the kind again.
	EXPECT_EQ(ustream_reserve(&s, 1, &room), nullptr);
	EXPECT_EQ(k.blocked_seen.size(), 1u);

	// One freed byte is enough to lift the block, although the end of the buffer still has no
	// room.
	ustream_consume(&s, 1);
	EXPECT_EQ(s.read_blocked, 0u);
	EXPECT_EQ(k.blocked_seen, (std::vector<unsigned int>{USTREAM_READ_BLOCKED_FULL, 0}));

	// The chain may not grow and the end has no room: the held bytes move to the front.
	char *p = ustream_reserve(&s, 1, &room);
	ustream_buf *b = s.read_bufs.first;
	ASSERT_NE(p, nullptr);
	// Only one byte was consumed, far too little for the usual compaction rules; the move happens
	// because nothing else can make room. 4096 less the 4095 held leaves 1.
	EXPECT_EQ(room, 1);
	EXPECT_EQ(b->read_pos, b->storage);
	EXPECT_EQ(std::string(b->storage, 4095), pattern(4096).substr(1));
}

// Without heap for a buffer the reserve fails as at a full chain, leaving the chain as it was; a
// later reserve makes the buffer.
TEST_F(StreamTest, ReserveWithoutHeapFailsAndLeavesTheChainAlone)
{
	if (!heap_interposed)
		GTEST_SKIP() << "the sanitizers own the allocator here, so a request cannot be refused";
	init();
	int room = -1;
	// Asked for after init() and directly before the reserve, so that the request refused is the
	// one for the buffer.
	heap_refuse_next();
	EXPECT_EQ(ustream_reserve(&s, 1, &room), nullptr);
	EXPECT_EQ(room, 0);
	// FULL is set although the chain is empty. The flag does not stop a later attempt: the next
	// reserve succeeds with no consume in between.
	EXPECT_EQ(s.read_blocked, unsigned(USTREAM_READ_BLOCKED_FULL));
	EXPECT_EQ(s.read_bufs.first, nullptr);
	EXPECT_TRUE(chain_ok(s.read_bufs, false));

	EXPECT_NE(ustream_reserve(&s, 1, &room), nullptr);
	EXPECT_EQ(room, 4096);
	EXPECT_TRUE(chain_ok(s.read_bufs, false));
}

TEST_F(StreamTest, UserBlockHidesFullSwitches)
{
	init();
	ustream_set_read_blocked(&s, true);
	EXPECT_EQ(k.blocked_seen, std::vector<unsigned int>{USTREAM_READ_BLOCKED_USER});
	feed(pattern(4096));
	int room;
	EXPECT_EQ(ustream_reserve(&s, 1, &room), nullptr);
	// The two reasons are separate bits of read_blocked. The kind hears only of changes between
	// zero and non-zero, so FULL coming and going under USER adds nothing to blocked_seen.
	EXPECT_EQ(s.read_blocked, unsigned(USTREAM_READ_BLOCKED_USER | USTREAM_READ_BLOCKED_FULL));
	ustream_consume(&s, 10);
	EXPECT_EQ(s.read_blocked, unsigned(USTREAM_READ_BLOCKED_USER));
	ustream_set_read_blocked(&s, true);
	EXPECT_EQ(k.blocked_seen.size(), 1u);

	ustream_set_read_blocked(&s, false);
	EXPECT_EQ(k.blocked_seen, (std::vector<unsigned int>{USTREAM_READ_BLOCKED_USER, 0}));
	ustream_set_read_blocked(&s, false);
	EXPECT_EQ(k.blocked_seen.size(), 2u);
}

TEST_F(StreamTest, ConsumeZeroChangesNothing)
{
	init();
	feed(pattern(4096));
	int room;
	// This reserve fails and sets FULL. Consuming 0 bytes frees no room, so it must not lift that
	// block.
	ustream_reserve(&s, 1, &room);
	ASSERT_EQ(k.blocked_seen.size(), 1u);
	ustream_consume(&s, 0);
	EXPECT_EQ(s.read_blocked, unsigned(USTREAM_READ_BLOCKED_FULL));
	EXPECT_EQ(k.blocked_seen.size(), 1u);
	EXPECT_EQ(s.read_bufs.data_len, 4096);
}

// One row: bytes consumed from the front of a buffer and bytes still held behind them. The largest
// sum is 2149 of 4096, so room is left at the end in each row and a move can come only from the
// proportions, not from want of room.
struct compaction_case {
	int consumed;
	int held;
	bool compacts;
};

// GoogleTest finds this overload through the argument's namespace and prints a failing row with it
// instead of its raw bytes.
void PrintTo(const compaction_case &c, std::ostream *os)
{
	*os << c.consumed << " consumed, " << c.held << " held: " << (c.compacts ? "compacts" : "stays");
}

// Test names may hold only letters, digits and underscores and must differ within the suite, so
// the numbers are joined to plain words, as in Consumed2049Held100Compacts.
std::string compaction_name(const ::testing::TestParamInfo<compaction_case> &row)
{
	const compaction_case &c = row.param;
	return "Consumed" + std::to_string(c.consumed) + "Held" + std::to_string(c.held) +
	       (c.compacts ? "Compacts" : "Stays");
}

class CompactionTest : public StreamTest, public ::testing::WithParamInterface<compaction_case>
{
};

// More than half consumed, or more than a quarter when fewer than 32 bytes would move.
TEST_P(CompactionTest, NextReserveCompactsByTheRules)
{
	const compaction_case c = GetParam();
	s.nul_terminate = true;
	init();
	const std::string data = pattern(c.consumed + c.held);
	feed(data);
	ustream_consume(&s, c.consumed);
	ustream_buf *b = s.read_bufs.first;

	int room;
	char *p = ustream_reserve(&s, 1, &room);
	ASSERT_NE(p, nullptr);
	// Every row consumes something, so read_pos can equal storage only if the held bytes were
	// moved.
	EXPECT_EQ(b->read_pos == b->storage, c.compacts);
	EXPECT_EQ(std::string(b->read_pos, static_cast<size_t>(held(b))),
	          data.substr(static_cast<size_t>(c.consumed)));
	// Moved or not, the offer starts right behind the held bytes. With 100 held, 2049 consumed
	// leaves room for 3996 after the move, while 2048 consumed stays put and leaves 1948.
	EXPECT_EQ(p, b->write_pos);
	EXPECT_EQ(room, static_cast<int>(b->end - b->write_pos));
	EXPECT_TRUE(chain_ok(s.read_bufs, true));
}

// The rows sit on both sides of each limit for a buffer of 4096: half is 2048 and a quarter 1024,
// and neither is enough when met exactly. At 1025 consumed, 31 held bytes move and 32 do not.
INSTANTIATE_TEST_SUITE_P(Table, CompactionTest,
                         ::testing::Values(compaction_case{2049, 100, true}, compaction_case{2049, 1, true},
                                           compaction_case{2048, 100, false}, compaction_case{1025, 31, true},
                                           compaction_case{1025, 32, false},
                                           compaction_case{1024, 31, false}),
                         compaction_name);

// ---- looking, consuming, copying out, recycling ----

class SmallBufferTest : public StreamTest
{
      protected:
	// Read buffers of 8 bytes, as many as needed, min_bufs as given.
	void init_small(int min_bufs, int max_bufs = -1)
	{
		s.read_bufs.buf_size = 8;
		s.read_bufs.min_bufs = min_bufs;
		// With -1 the number of buffers is open: 24 bytes then make three of them.
		s.read_bufs.max_bufs = max_bufs;
		init();
	}
};

TEST_F(SmallBufferTest, GetReadBufOffersOldestBufferOnly)
{
	init_small(1);
	feed(pattern(11));
	ASSERT_EQ(s.read_bufs.nbufs, 2);
	int len = -1;
	// The 11 bytes lie as 8 and 3. Only a contiguous run can be offered, so the last 3 come into
	// view after the first 8 are consumed.
	char *p = ustream_get_read_buf(&s, &len);
	EXPECT_EQ(len, 8);
	EXPECT_EQ(std::string(p, 8), pattern(11).substr(0, 8));
	ustream_consume(&s, 8);
	p = ustream_get_read_buf(&s, &len);
	EXPECT_EQ(len, 3);
	EXPECT_EQ(std::string(p, 3), pattern(11).substr(8));
	// A caller that does not need the length may pass a null pointer for it.
	EXPECT_NE(ustream_get_read_buf(&s, nullptr), nullptr);
	ustream_consume(&s, 3);
	EXPECT_EQ(ustream_get_read_buf(&s, &len), nullptr);
	EXPECT_EQ(len, 0);
}

TEST_F(SmallBufferTest, ReadCopiesAcrossBuffers)
{
	init_small(1);
	feed(pattern(21));
	char out[64];
	EXPECT_EQ(ustream_read(&s, out, 0), 0);
	EXPECT_EQ(s.read_bufs.data_len, 21);
	// These 10 bytes are the 8 of the first buffer and 2 of the second. The next read asks for 64
	// and gets the 11 that remain, 6 and 5, rather than failing.
	EXPECT_EQ(ustream_read(&s, out, 10), 10);
	EXPECT_EQ(std::string(out, 10), pattern(21).substr(0, 10));
	EXPECT_EQ(ustream_read(&s, out, sizeof(out)), 11);
	EXPECT_EQ(std::string(out, 11), pattern(21).substr(10));
	EXPECT_EQ(s.read_bufs.data_len, 0);
	EXPECT_TRUE(chain_ok(s.read_bufs, false));
}

TEST_F(StreamTest, ConsumingEverythingRecyclesTheOnlyBuffer)
{
	init();
	feed(pattern(100));
	ustream_buf *b = s.read_bufs.first;
	// Taking the last byte rewinds the buffer instead of freeing it, so the next fill has the full
	// 4096 bytes again.
	ustream_consume(&s, 100);
	EXPECT_EQ(s.read_bufs.first, b);
	EXPECT_EQ(s.read_bufs.data_end, b);
	EXPECT_EQ(s.read_bufs.last, b);
	EXPECT_EQ(s.read_bufs.nbufs, 1);
	EXPECT_EQ(b->read_pos, b->storage);
	EXPECT_EQ(b->write_pos, b->storage);
	EXPECT_EQ(capacity(b), 4096);
}

TEST_F(SmallBufferTest, MinBufsTwoReleasesFirstAndRecyclesTheOthers)
{
	init_small(2);
	feed(pattern(24));
	const std::vector<ustream_buf *> made = bufs_of(s.read_bufs);
	ASSERT_EQ(made.size(), 3u);
	// Three buffers are more than the two to keep, so the first one emptied is released. The
	// second then goes behind the third, and the third behind the second, which gives the order
	// made[1], made[2] again.
	for (int i = 0; i < 3; i++) {
		ustream_consume(&s, 8);
		EXPECT_TRUE(chain_ok(s.read_bufs, false)) << "after buffer " << i;
	}
	EXPECT_EQ(bufs_of(s.read_bufs), (std::vector<ustream_buf *>{made[1], made[2]}));
	EXPECT_EQ(s.read_bufs.data_end, made[1]);
	EXPECT_EQ(s.read_bufs.data_len, 0);
}

// A recycled buffer keeps its own capacity even after the chain's buffer size changed.
TEST_F(SmallBufferTest, RecycledBufferKeepsItsCapacity)
{
	init_small(1);
	feed(pattern(5));
	s.read_bufs.buf_size = 64;
	// The capacity has to come from the buffer itself: taking the chain's new 64 would let a fill
	// run past the 8 bytes this block has.
	ustream_consume(&s, 5);
	EXPECT_EQ(capacity(s.read_bufs.first), 8);
}

// A fill larger than the current buffer's room runs on into the spares behind it.
TEST_F(SmallBufferTest, FillRunsOnIntoSpares)
{
	s.nul_terminate = true;
	init_small(2, 2);
	feed(pattern(16));
	// Both buffers stay as empty spares because min_bufs is 2, and max_bufs rules out a third.
	ustream_consume(&s, 16);
	ASSERT_EQ(s.read_bufs.nbufs, 2);
	ustream_buf *a = s.read_bufs.first, *b = a->next;

	int room;
	char *p = ustream_reserve(&s, 12, &room);
	ASSERT_EQ(p, a->storage);
	// Only the current buffer's room is reported, although 12 bytes were wanted. The test fills
	// the spare directly, and ustream_fill_read has to split the 12 into 8 and 4 and move data_end
	// on to b.
	ASSERT_EQ(room, 8);
	memcpy(a->storage, "01234567", 8);
	memcpy(b->storage, "89ab", 4);
	ustream_fill_read(&s, 12);
	EXPECT_EQ(k.reads.back(), 12);
	EXPECT_EQ(s.read_bufs.data_end, b);
	EXPECT_EQ(bytes_of(s.read_bufs), "0123456789ab");
	EXPECT_TRUE(chain_ok(s.read_bufs, true));
}

// ---- contract breaches ----

using StreamDeathTest = StreamTest;

TEST_F(StreamDeathTest, FillBeyondReservedRoomAborts)
{
	init();
	int room;
	ustream_reserve(&s, 1, &room);
	// No spare lies behind the only buffer, so the 4097th byte has nowhere to go. The death check
	// runs in a child process, which leaves this process's stream as it was.
	EXPECT_DEATH(ustream_fill_read(&s, room + 1),
	             "^ustream_fill_read: more bytes filled than were reserved\n");
}

TEST_F(StreamDeathTest, FillWithoutCurrentBufferAborts)
{
	init();
	// Nothing was reserved, so there is no current buffer, and then even a fill of 0 bytes is a
	// breach.
	EXPECT_DEATH(ustream_fill_read(&s, 0), "^ustream_fill_read: more bytes filled than were reserved\n");
}

TEST_F(StreamDeathTest, ConsumeBeyondDataLenAborts)
{
	init();
	feed("abc");
	EXPECT_DEATH(ustream_consume(&s, 4),
	             "^ustream_consume: more bytes consumed than the read chain holds\n");
}

TEST_F(StreamDeathTest, BufferWithoutCapacityAborts)
{
	init();
	for (int size : {0, -1}) {
		s.read_bufs.buf_size = size;
		// The extra byte for the NUL must not make a buf_size of 0 pass as a usable buffer.
		s.nul_terminate = true;
		int room;
		EXPECT_DEATH(ustream_reserve(&s, 1, &room),
		             "^ustream: a buffer chain's buf_size is below 1\n")
		    << "buf_size " << size;
	}
}

} // namespace

// Stream core: buffer chains, reading, read blocking, writing, flushing and formatted output, driven
// through a fake stream kind that records every call the core makes to it.
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <wchar.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "support.h"
#include "ustream.h"

// Without the sanitizers, which bring their own allocator, every malloc of this process passes
// through here, so that a test can see which blocks a call asks for.
#ifndef ORVO_SANITIZED
extern "C" void *__libc_malloc(size_t size);
#endif

namespace
{

// Records the size of each block asked for between construction and stop(). All state is static
// because malloc cannot be handed an object, so one watch can be active at a time and a new one
// restarts the count.
class malloc_watch
{
      public:
#ifdef ORVO_SANITIZED
	static constexpr bool available = false;
#else
	static constexpr bool available = true;
#endif
	malloc_watch()
	{
		count_ = 0;
		active_ = this;
	}
	~malloc_watch()
	{
		stop();
	}
	void stop()
	{
		active_ = nullptr;
	}
	// Building the vector allocates memory, and an active watch would record that block too, so
	// the tests call stop() before they ask for the sizes.
	std::vector<size_t> sizes() const
	{
		return std::vector<size_t>(sizes_, sizes_ + count_);
	}

	// Runs inside malloc and so must not allocate itself, which is why it fills a fixed array.
	// Requests beyond max_sizes are dropped without a sign.
	static void note(size_t size)
	{
		if (active_ && count_ < max_sizes)
			sizes_[count_++] = size;
	}

      private:
	static constexpr int max_sizes = 16;
	static inline malloc_watch *active_ = nullptr;
	static inline size_t sizes_[max_sizes];
	static inline int count_ = 0;
};

} // namespace

#ifndef ORVO_SANITIZED
// Takes the place of the C library's malloc for the whole test program. The size is noted first,
// then the request goes on to the library's own allocator, so callers get ordinary blocks.
extern "C" void *malloc(size_t size) noexcept
{
	malloc_watch::note(size);
	return __libc_malloc(size);
}
#endif

namespace
{

// The stream kind of these tests. The stream reaches it through its spare word.
struct fake_kind {
	// Bytes the kind takes of a write of len bytes; a negative number fails the write.
	std::function<int(int len)> take = [](int len) { return len; };
	// Holds just the bytes that take accepted, in the order of the writes. Together with the bytes
	// still in the write chain it accounts for everything the stream accepted.
	std::string taken;
	struct write_call {
		int len;
		bool more;
	};
	std::vector<write_call> writes;
	// The value of read_blocked at each set_read_blocked call, so both the number of calls and the
	// mask seen at each can be checked.
	std::vector<unsigned int> blocked_seen;
	int free_calls = 0;
	bool chains_present_at_free = false;
	std::vector<int> reads, flushes;
	int state_calls = 0;
	bool write_chain_present_at_state = false;
	std::function<void(ustream *)> on_write_hook;
};

// Works only once spare points at a fake_kind, so the set-up code stores that pointer before it
// calls into the stream.
fake_kind *kind_of(ustream *s)
{
	return static_cast<fake_kind *>(s->spare);
}

// Notes each call with its length and more flag before asking take for the outcome, so failed and
// empty writes are recorded too. A result of 0 or below leaves taken as it was and goes back to
// the stream unchanged.
int fake_write(ustream *s, const char *buf, int len, bool more)
{
	fake_kind *k = kind_of(s);
	k->writes.push_back({len, more});
	const int r = k->take(len);
	if (r > 0)
		k->taken.append(buf, static_cast<size_t>(r));
	return r;
}

void fake_set_read_blocked(ustream *s)
{
	kind_of(s)->blocked_seen.push_back(s->read_blocked);
}

void fake_free(ustream *s)
{
	// Looks at the chains during the call itself, because this is the one moment that shows
	// whether the kind is told before or after the buffers are released.
	fake_kind *k = kind_of(s);
	k->free_calls++;
	k->chains_present_at_free = s->read_bufs.first || s->write_bufs.first;
}

void fake_on_read(ustream *s, int bytes)
{
	kind_of(s)->reads.push_back(bytes);
}

void fake_on_write(ustream *s, int bytes)
{
	fake_kind *k = kind_of(s);
	// The count is recorded before the hook runs, so a hook that writes to the stream again finds
	// this flush already noted.
	k->flushes.push_back(bytes);
	if (k->on_write_hook)
		k->on_write_hook(s);
}

void fake_on_state(ustream *s)
{
	fake_kind *k = kind_of(s);
	k->state_calls++;
	// Sampled inside the callback so that a test can tell whether the write chain was released
	// before the notification.
	k->write_chain_present_at_state = s->write_bufs.first != nullptr;
}

int capacity(const ustream_buf *b)
{
	return static_cast<int>(b->end - b->storage);
}

int held(const ustream_buf *b)
{
	return static_cast<int>(b->write_pos - b->read_pos);
}

std::vector<ustream_buf *> bufs_of(const ustream_buf_list &l)
{
	std::vector<ustream_buf *> v;
	for (ustream_buf *b = l.first; b; b = b->next)
		v.push_back(b);
	return v;
}

std::string bytes_of(const ustream_buf_list &l)
{
	std::string out;
	for (ustream_buf *b = l.first; b; b = b->next)
		out.append(b->read_pos, static_cast<size_t>(held(b)));
	return out;
}

// The invariants every chain keeps between operations.
::testing::AssertionResult chain_ok(const ustream_buf_list &l, bool nul_terminated)
{
	// A chain without buffers must have zero counts as well. This does not hold after
	// ustream_free, which clears the pointers but keeps the counts, so a freed stream must be set
	// up again before this check applies.
	if (!l.first) {
		if (l.data_end || l.last)
			return ::testing::AssertionFailure() << "empty chain with data_end or last set";
		if (l.data_len || l.nbufs)
			return ::testing::AssertionFailure()
			       << "empty chain counts " << l.data_len << "/" << l.nbufs;
		return ::testing::AssertionSuccess();
	}
	int n = 0, len = 0;
	bool seen_data_end = false;
	const ustream_buf *prev = nullptr;
	// The flag seen_data_end is raised at the end of the loop body, so data_end itself escapes
	// both the rule for the buffers before it and the rule for the spares behind it. It may be
	// partly filled.
	for (const ustream_buf *b = l.first; b; prev = b, b = b->next) {
		n++;
		len += held(b);
		if (!(b->storage <= b->read_pos && b->read_pos <= b->write_pos && b->write_pos <= b->end))
			return ::testing::AssertionFailure() << "buffer " << n << " positions out of order";
		// A buffer that has run empty must be rewound to its storage; otherwise the bytes before
		// read_pos would be lost as room for the next fill.
		if (b->read_pos == b->write_pos && b->read_pos != b->storage)
			return ::testing::AssertionFailure()
			       << "buffer " << n << " empty away from its storage";
		if (!seen_data_end && b != l.data_end && b->write_pos != b->end)
			return ::testing::AssertionFailure() << "buffer " << n << " before data_end not full";
		if (seen_data_end && b->write_pos != b->storage)
			return ::testing::AssertionFailure()
			       << "buffer " << n << " after data_end not an empty spare";
		// Applies to empty spares as well, whose NUL then stands at the start of their storage.
		// For a full buffer the byte read here is *end, one past the capacity, so this may be
		// asked only of chains whose blocks have that extra byte.
		if (nul_terminated && *b->write_pos != 0)
			return ::testing::AssertionFailure()
			       << "buffer " << n << " lacks the NUL after its data";
		if (b == l.data_end)
			seen_data_end = true;
	}
	// After the loop prev is the final buffer reached by the next links, so this catches a last
	// pointer left behind when buffers were added or moved.
	if (prev != l.last)
		return ::testing::AssertionFailure() << "last is not the final buffer";
	if (!seen_data_end)
		return ::testing::AssertionFailure() << "data_end is not in the chain";
	if (n != l.nbufs || len != l.data_len)
		return ::testing::AssertionFailure() << "nbufs " << l.nbufs << " data_len " << l.data_len
		                                     << ", counted " << n << " and " << len;
	return ::testing::AssertionSuccess();
}

long long micros(const timeval &tv)
{
	return tv.tv_sec * 1000000LL + tv.tv_usec;
}

// The letters repeat every 26 bytes, so neighbouring buffers start differently and a swapped or
// skipped one shows up: with 8-byte buffers they start with a, i and q. The seed shifts the start,
// so a seed of 3 begins with d.
std::string pattern(int len, int seed = 0)
{
	std::string s;
	for (int i = 0; i < len; i++)
		s.push_back(static_cast<char>('a' + (i + seed) % 26));
	return s;
}

class StreamTest : public ::testing::Test
{
      protected:
	ustream s{};
	fake_kind k;

	// Installs the fake kind and sets the stream up; limits set before stay.
	void init()
	{
		// The spare word and the on_ callbacks go in before set-up, so the tests that read
		// k.reads, k.flushes or k.state_calls also depend on ustream_init_defaults leaving them in
		// place.
		s.spare = &k;
		s.on_read = fake_on_read;
		s.on_write = fake_on_write;
		s.on_state = fake_on_state;
		ustream_init_defaults(&s);
		s.write = fake_write;
		s.set_read_blocked = fake_set_read_blocked;
		s.free = fake_free;
	}

	// Runs after tests that have already freed the stream too, so ustream_free has to cope with
	// being called again on empty chains. The member k is still alive here, which fake_free needs.
	~StreamTest() override { ustream_free(&s); }

	// Puts bytes into the read chain through reserve and fill, as a stream kind does.
	void feed(const std::string &data)
	{
		size_t done = 0;
		// One reserve may offer less room than asked for, so the loop goes on until all bytes are
		// in. With 8-byte buffers, 11 bytes take two rounds, one of 8 and one of 3.
		while (done < data.size()) {
			int room = 0;
			char *p = ustream_reserve(&s, static_cast<int>(data.size() - done), &room);
			// A fatal assertion in a helper returns from the helper alone, so a test goes on after
			// a failed feed with fewer bytes in the chain than it asked for.
			ASSERT_NE(p, nullptr) << "no room after " << done << " bytes";
			const int n = std::min(room, static_cast<int>(data.size() - done));
			memcpy(p, data.data() + done, static_cast<size_t>(n));
			ustream_fill_read(&s, n);
			done += static_cast<size_t>(n);
		}
	}

	// Whether state_change was armed (its expiry stamped) between two clock readings.
	bool armed_between(const timeval &before, const timeval &after) const
	{
		// The expiry serves as the evidence because most of these streams belong to no event loop,
		// so their timer never becomes pending. Both bounds are inclusive, since clock readings
		// can fall in the same microsecond.
		const long long e = micros(s.state_change.expires);
		return e >= micros(before) && e <= micros(after);
	}
};

// ---- set-up ----

TEST_F(StreamTest, DefaultsFillOnlyZeroLimits)
{
	// Puts stale values into the state fields first, so that the later checks prove set-up clears
	// them instead of merely finding them zero. nul_terminate and spare are settings of the owner
	// and must survive.
	s.read_blocked = 3;
	s.write_error = s.eof = s.eof_sent = true;
	s.read_bufs.data_len = 7;
	s.write_bufs.nbufs = 9;
	s.nul_terminate = true;
	init();

	EXPECT_EQ(s.read_bufs.min_bufs, 1);
	EXPECT_EQ(s.read_bufs.max_bufs, 1);
	EXPECT_EQ(s.read_bufs.buf_size, 4096);
	EXPECT_EQ(s.write_bufs.min_bufs, 2);
	// A negative max_bufs means the chain may grow without limit, while the read chain's default
	// of 1 confines it to a single buffer.
	EXPECT_EQ(s.write_bufs.max_bufs, -1);
	EXPECT_EQ(s.write_bufs.buf_size, 256);
	EXPECT_NE(s.read_bufs.alloc, nullptr);
	EXPECT_NE(s.write_bufs.alloc, nullptr);
	EXPECT_NE(s.state_change.cb, nullptr);
	EXPECT_EQ(s.read_blocked, 0u);
	EXPECT_FALSE(s.write_error || s.eof || s.eof_sent);
	EXPECT_EQ(s.read_bufs.data_len, 0);
	EXPECT_EQ(s.write_bufs.nbufs, 0);
	EXPECT_TRUE(s.nul_terminate);
	EXPECT_EQ(s.spare, &k);
	EXPECT_FALSE(s.state_change.pending);
}

TEST_F(StreamTest, LimitsSetBeforeSetUpSurvive)
{
	// Every value here is nonzero and differs from its default, so a default written over it would
	// be noticed.
	s.read_bufs.min_bufs = 3;
	s.read_bufs.max_bufs = -1;
	s.read_bufs.buf_size = 100;
	s.write_bufs.min_bufs = 5;
	s.write_bufs.max_bufs = 7;
	s.write_bufs.buf_size = 64;
	init();

	EXPECT_EQ(s.read_bufs.min_bufs, 3);
	EXPECT_EQ(s.read_bufs.max_bufs, -1);
	EXPECT_EQ(s.read_bufs.buf_size, 100);
	EXPECT_EQ(s.write_bufs.min_bufs, 5);
	EXPECT_EQ(s.write_bufs.max_bufs, 7);
	EXPECT_EQ(s.write_bufs.buf_size, 64);
}

// ---- reserving, filling, compaction ----

TEST_F(StreamTest, FirstReserveOffersOneWholeBuffer)
{
	init();
	// The wanted count does not change the room: asking for 1 or for 10000 offers the same 4096
	// bytes. As nothing is filled in between, the repeated calls return the same place and add no
	// buffer.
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

	// 3 + 4093 = 4096, exactly the capacity, so write_pos reaches end and the NUL has to lie at
	// *end.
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
	// The bit for a full chain is already set, so a second failed reserve must not bother the kind
	// again.
	EXPECT_EQ(ustream_reserve(&s, 1, &room), nullptr);
	EXPECT_EQ(k.blocked_seen.size(), 1u);

	// Consuming a single byte is enough to lift the block, although the buffer still has no room
	// at its end.
	ustream_consume(&s, 1);
	EXPECT_EQ(s.read_blocked, 0u);
	EXPECT_EQ(k.blocked_seen, (std::vector<unsigned int>{USTREAM_READ_BLOCKED_FULL, 0}));

	// The chain may not grow and the end has no room: the held bytes move to the front.
	char *p = ustream_reserve(&s, 1, &room);
	// With 4095 bytes still held, the move is far outside the rules of the compaction table. It
	// happens because the reserve would fail without it, and it gains 4096 - 4095 = 1 byte of
	// room.
	ustream_buf *b = s.read_bufs.first;
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(room, 1);
	EXPECT_EQ(b->read_pos, b->storage);
	EXPECT_EQ(std::string(b->storage, 4095), pattern(4096).substr(1));
}

TEST_F(StreamTest, UserBlockHidesFullSwitches)
{
	// The kind hears only of switches between a zero and a nonzero mask. Here the user's bit is
	// set throughout, so gaining and losing the full bit goes unreported, and the next call comes
	// when the user's bit is cleared and the mask falls to 0.
	init();
	ustream_set_read_blocked(&s, true);
	EXPECT_EQ(k.blocked_seen, std::vector<unsigned int>{USTREAM_READ_BLOCKED_USER});
	feed(pattern(4096));
	int room;
	EXPECT_EQ(ustream_reserve(&s, 1, &room), nullptr);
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
	ustream_reserve(&s, 1, &room);
	ASSERT_EQ(k.blocked_seen.size(), 1u);
	// Consuming nothing makes no room, so the block must stay; lifting it would tell the kind to
	// read into a chain that is still full.
	ustream_consume(&s, 0);
	EXPECT_EQ(s.read_blocked, unsigned(USTREAM_READ_BLOCKED_FULL));
	EXPECT_EQ(k.blocked_seen.size(), 1u);
	EXPECT_EQ(s.read_bufs.data_len, 4096);
}

// One row of the table below, for a buffer of 4096 bytes: how many bytes are consumed, how many
// remain held, and whether the next reserve moves the held ones to the front.
struct compaction_case {
	int consumed;
	int held;
	bool compacts;
};

class CompactionTest : public StreamTest, public ::testing::WithParamInterface<compaction_case>
{
};

// More than half consumed, or more than a quarter when fewer than 32 bytes would move.
TEST_P(CompactionTest, NextReserveCompactsByTheRules)
{
	const compaction_case c = GetParam();
	// With the NUL switched on, the final chain_ok call also shows that a move puts a fresh NUL
	// behind the bytes at their new place.
	s.nul_terminate = true;
	init();
	const std::string data = pattern(c.consumed + c.held);
	feed(data);
	ustream_consume(&s, c.consumed);
	ustream_buf *b = s.read_bufs.first;

	int room;
	char *p = ustream_reserve(&s, 1, &room);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(b->read_pos == b->storage, c.compacts);
	EXPECT_EQ(std::string(b->read_pos, static_cast<size_t>(held(b))),
	          data.substr(static_cast<size_t>(c.consumed)));
	EXPECT_EQ(p, b->write_pos);
	EXPECT_EQ(room, static_cast<int>(b->end - b->write_pos));
	EXPECT_TRUE(chain_ok(s.read_bufs, true));
}

// The rows sit on both sides of each limit. 2049 is just over half of 4096 and moves whatever is
// held, while 2048 is not. 1025 is just over a quarter and moves 31 bytes but not 32, and 1024 is
// exactly a quarter and moves nothing.
INSTANTIATE_TEST_SUITE_P(Table, CompactionTest,
                         ::testing::Values(compaction_case{2049, 0 + 100, true},
                                           compaction_case{2049, 1, true}, compaction_case{2048, 100, false},
                                           compaction_case{1025, 31, true}, compaction_case{1025, 32, false},
                                           compaction_case{1024, 31, false}));

// ---- looking, consuming, copying out, recycling ----

class SmallBufferTest : public StreamTest
{
      protected:
	// Read buffers of 8 bytes, as many as needed, min_bufs as given.
	void init_small(int min_bufs, int max_bufs = -1)
	{
		// Such small buffers let a few bytes cross a boundary. The limits must be stored before
		// init(), because set-up replaces the ones that are zero and keeps the rest.
		s.read_bufs.buf_size = 8;
		s.read_bufs.min_bufs = min_bufs;
		s.read_bufs.max_bufs = max_bufs;
		init();
	}
};

TEST_F(SmallBufferTest, GetReadBufOffersOldestBufferOnly)
{
	init_small(1);
	// 11 bytes fill one buffer of 8 and put 3 into a second. The call offers one unbroken run of
	// memory, so it reports 8 first and the other 3 only after those are consumed.
	feed(pattern(11));
	ASSERT_EQ(s.read_bufs.nbufs, 2);
	int len = -1;
	char *p = ustream_get_read_buf(&s, &len);
	EXPECT_EQ(len, 8);
	EXPECT_EQ(std::string(p, 8), pattern(11).substr(0, 8));
	ustream_consume(&s, 8);
	p = ustream_get_read_buf(&s, &len);
	EXPECT_EQ(len, 3);
	EXPECT_EQ(std::string(p, 3), pattern(11).substr(8));
	// The length pointer is optional, and looking does not consume, so the 3 bytes are still there
	// for the next call.
	EXPECT_NE(ustream_get_read_buf(&s, nullptr), nullptr);
	ustream_consume(&s, 3);
	EXPECT_EQ(ustream_get_read_buf(&s, &len), nullptr);
	EXPECT_EQ(len, 0);
}

TEST_F(SmallBufferTest, ReadCopiesAcrossBuffers)
{
	init_small(1);
	// 21 bytes lie as 8, 8 and 5. Reading 10 empties the first buffer and takes 2 from the second;
	// the next read asks for 64 and gets the remaining 6 + 5 = 11.
	feed(pattern(21));
	char out[64];
	EXPECT_EQ(ustream_read(&s, out, 0), 0);
	EXPECT_EQ(s.read_bufs.data_len, 21);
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
	ustream_consume(&s, 100);
	// With min_bufs at 1 the only buffer is not released but rewound, so the next reserve needs no
	// new block.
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
	// The first buffer is released because two remain without it. Releasing the second would go
	// below min_bufs, so it moves behind the third, and then the third moves behind it. The order
	// thus ends as made[1], made[2], with data_end on the first spare.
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
	// Changed after the 8-byte buffer was made. Its capacity must keep following its own end
	// pointer, since trusting the new size of 64 would run past the block.
	s.read_bufs.buf_size = 64;
	ustream_consume(&s, 5);
	EXPECT_EQ(capacity(s.read_bufs.first), 8);
}

// A fill larger than the current buffer's room runs on into the spares behind it.
TEST_F(SmallBufferTest, FillRunsOnIntoSpares)
{
	s.nul_terminate = true;
	init_small(2, 2);
	feed(pattern(16));
	// Emptying both buffers with min_bufs at 2 leaves two rewound spares, which is the layout the
	// direct writes below rely on.
	ustream_consume(&s, 16);
	ASSERT_EQ(s.read_bufs.nbufs, 2);
	ustream_buf *a = s.read_bufs.first, *b = a->next;

	int room;
	// Twelve bytes are wanted, but the room reported covers the current buffer alone, as the two
	// blocks need not be neighbours in memory. The test therefore places 8 bytes in the first and
	// 4 in the second itself.
	char *p = ustream_reserve(&s, 12, &room);
	ASSERT_EQ(p, a->storage);
	ASSERT_EQ(room, 8);
	memcpy(a->storage, "01234567", 8);
	memcpy(b->storage, "89ab", 4);
	ustream_fill_read(&s, 12);
	// A fill that spans two buffers is reported to on_read with its full length.
	EXPECT_EQ(k.reads.back(), 12);
	EXPECT_EQ(s.read_bufs.data_end, b);
	EXPECT_EQ(bytes_of(s.read_bufs), "0123456789ab");
	EXPECT_TRUE(chain_ok(s.read_bufs, true));
}

// ---- the state notification and release ----

TEST_F(StreamTest, FreeCallsKindFirstAndKeepsCounts)
{
	init();
	feed(pattern(10));
	// The kind takes nothing, so the three bytes stay in the write chain and both chains exist
	// when the stream is freed.
	k.take = [](int) { return 0; };
	ustream_write(&s, "xyz", 3, false);
	ustream_free(&s);
	EXPECT_EQ(k.free_calls, 1);
	EXPECT_TRUE(k.chains_present_at_free);
	for (const ustream_buf_list *l : {&s.read_bufs, &s.write_bufs}) {
		EXPECT_EQ(l->first, nullptr);
		EXPECT_EQ(l->data_end, nullptr);
		EXPECT_EQ(l->last, nullptr);
		// The counts are left as they were although no buffer remains, so code that gets hold of a
		// freed stream must go by the pointers. The next set-up resets the counts.
		EXPECT_EQ(l->nbufs, 1);
	}
	EXPECT_EQ(s.read_bufs.data_len, 10);
	EXPECT_EQ(s.write_bufs.data_len, 3);

	// Set up again, the record is a stream with the limits it had.
	ustream_init_defaults(&s);
	feed("again");
	EXPECT_EQ(bytes_of(s.read_bufs), "again");
}

TEST_F(StreamTest, FreeWithdrawsPendingStateChange)
{
	init();
	uloop loop;
	ASSERT_EQ(uloop_init(&loop), 0);
	// The timer is put into a real loop so that the release has something to withdraw. A node left
	// linked would leave the loop pointing into a stream that is gone.
	ASSERT_EQ(uloop_timeout_set(&s.state_change, 1000), 0);
	ASSERT_EQ(uloop_add_timeout(&loop, &s.state_change), 0);
	ustream_free(&s);
	EXPECT_FALSE(s.state_change.pending);
	EXPECT_EQ(s.state_change.list.next, nullptr);
	// The list of timers is circular, so it is empty when its head points to itself.
	EXPECT_TRUE(loop.timers.next == &loop.timers);
	uloop_destroy(&loop);
}

TEST_F(StreamTest, StateChangeFreesWriteChainOnlyAfterWriteError)
{
	init();
	k.take = [](int) { return 0; };
	ustream_write(&s, "waiting", 7, false);
	// The callback is called by hand, as no loop runs here. Without a write error it must leave
	// the waiting bytes alone, because they can still be sent.
	s.state_change.cb(&s.state_change);
	EXPECT_EQ(k.state_calls, 1);
	EXPECT_TRUE(k.write_chain_present_at_state);
	EXPECT_EQ(bytes_of(s.write_bufs), "waiting");

	// The failure happens during a flush, which latches write_error. The next notification then
	// releases the write chain before it calls on_state, so the flag sampled there is false.
	k.take = [](int) { return -1; };
	EXPECT_FALSE(ustream_write_pending(&s));
	ASSERT_TRUE(s.write_error);
	s.state_change.cb(&s.state_change);
	EXPECT_EQ(k.state_calls, 2);
	EXPECT_FALSE(k.write_chain_present_at_state);
	EXPECT_EQ(s.write_bufs.first, nullptr);
}

// ---- contract breaches ----

using StreamDeathTest = StreamTest;

TEST_F(StreamDeathTest, FillBeyondReservedRoomAborts)
{
	init();
	int room;
	// The read chain is limited to one buffer by default, so there is no spare for the extra byte
	// to run on into, and room + 1 is truly too much.
	ustream_reserve(&s, 1, &room);
	EXPECT_DEATH(ustream_fill_read(&s, room + 1), "");
}

TEST_F(StreamDeathTest, FillWithoutCurrentBufferAborts)
{
	init();
	// No reserve has been made, so there is no buffer to fill, and even a count of zero is
	// refused.
	EXPECT_DEATH(ustream_fill_read(&s, 0), "");
}

TEST_F(StreamDeathTest, ConsumeBeyondDataLenAborts)
{
	init();
	feed("abc");
	EXPECT_DEATH(ustream_consume(&s, 4), "");
}

TEST_F(StreamDeathTest, BufferWithoutCapacityAborts)
{
	init();
	for (int size : {0, -1}) {
		// Set after init(), because a zero stored earlier would have been replaced by the default
		// of 4096.
		s.read_bufs.buf_size = size;
		s.nul_terminate = true;
		int room;
		EXPECT_DEATH(ustream_reserve(&s, 1, &room), "") << "buf_size " << size;
	}
}

// ---- writing ----

TEST_F(StreamTest, DirectWriteTakenWholeMakesNoBuffer)
{
	init();
	// Nothing is waiting, so the bytes go straight to the kind along with the caller's more flag.
	// As all 10 are taken, the stream never needs a buffer.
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
	// The result counts the bytes taken and the bytes buffered, 3 + 7 = 10, so a caller must not
	// send the rest again.
	EXPECT_EQ(ustream_write(&s, "0123456789", 10, false), 10);
	EXPECT_EQ(k.taken, "012");
	EXPECT_EQ(s.write_bufs.nbufs, 1);
	EXPECT_EQ(capacity(s.write_bufs.first), 256);
	EXPECT_EQ(s.write_bufs.data_len, 7);
	EXPECT_EQ(bytes_of(s.write_bufs), "3456789");

	// While bytes wait, new bytes go behind them without asking the kind.
	k.take = [](int len) { return len; };
	EXPECT_EQ(ustream_write(&s, "ab", 2, false), 2);
	// Still one call: asking the kind now would let the new bytes overtake the seven that wait.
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
	// 1000 = 3 * 256 + 232, so each buffer is filled to its end before the next one is made.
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
	// One buffer holds 256 of the 300 bytes and the other 44 are dropped. The short count is the
	// caller's only sign of this, because a full chain is not a write error.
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
	clock_monotonic(&before);
	// The failing call passes the kind's negative result through, whereas later calls return 0
	// without asking the kind. A caller that needs to know why must look at write_error.
	EXPECT_EQ(ustream_write(&s, "abc", 3, false), -5);
	clock_monotonic(&after);
	EXPECT_TRUE(s.write_error);
	EXPECT_TRUE(armed_between(before, after));
	// The stream was never added to a loop, so arming stamps the expiry but cannot make the timer
	// pending.
	EXPECT_FALSE(s.state_change.pending);

	const size_t calls = k.writes.size();
	EXPECT_EQ(ustream_write(&s, "abc", 3, false), 0);
	EXPECT_EQ(ustream_printf(&s, "%d", 42), 0);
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
	// The first call takes everything and each later one fails. The 300 bytes lie as 256 and 44,
	// so the flush sends one buffer and fails on the second.
	k.take = [&calls](int len) { return calls++ ? -1 : len; };
	timeval before, after;
	clock_monotonic(&before);
	EXPECT_FALSE(ustream_write_pending(&s));
	clock_monotonic(&after);
	EXPECT_TRUE(s.write_error);
	EXPECT_TRUE(armed_between(before, after));
	// The 256 bytes sent before the failure are still reported to on_write, and the 44 unsent ones
	// stay in the chain.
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
	// One flush gives one on_write call with the total, not one call for each buffer.
	EXPECT_EQ(k.flushes, std::vector<int>{1000});
	// The first two buffers are released, taking the chain from four to three to two. That is
	// min_bufs, so the last two to run empty stay as spares.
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
	// 300 bytes need two buffers, and both survive the flush as spares. The 10 bytes written next
	// use the first, which leaves an empty buffer behind it.
	ustream_write(&s, pattern(300).data(), 300, false);
	k.take = [](int len) { return len; };
	ASSERT_TRUE(ustream_write_pending(&s));
	ASSERT_EQ(s.write_bufs.nbufs, 2);

	k.take = [](int) { return 0; };
	ustream_write(&s, "0123456789", 10, false);
	ASSERT_EQ(s.write_bufs.first->next->write_pos, s.write_bufs.first->next->storage);
	k.take = [](int len) { return len; };
	k.writes.clear();
	EXPECT_TRUE(ustream_write_pending(&s));
	ASSERT_EQ(k.writes.size(), 1u);
	EXPECT_EQ(k.writes[0].len, 10);
	// The flag follows from the existence of a next buffer and not from bytes in it, so it is true
	// although these 10 bytes are the last.
	EXPECT_TRUE(k.writes[0].more);
}

TEST_F(StreamTest, PartialFlushAdvancesTheOldestBuffer)
{
	init();
	k.take = [](int) { return 0; };
	ustream_write(&s, pattern(100).data(), 100, false);
	k.take = [](int) { return 30; };
	// The kind would take 30 bytes on every call, yet only 30 are reported: a write that is not
	// taken whole ends the flush.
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
	// The end of input has been seen, but this flush sent nothing, so no notification is due. The
	// expiry stays zero.
	EXPECT_EQ(micros(s.state_change.expires), 0);
}

TEST_F(StreamTest, FlushOfLastBytesAfterEofArms)
{
	init();
	k.take = [](int) { return 0; };
	ustream_write(&s, "bye", 3, false);
	// With the input ended and the last three bytes going out, the flush itself has to arm the
	// state notification.
	s.eof = true;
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
	EXPECT_FALSE(ustream_write_pending(&s));
	EXPECT_EQ(k.taken, "abc");
	EXPECT_EQ(bytes_of(s.write_bufs), "de");
}

// ---- formatted output ----

TEST_F(StreamTest, PrintfUpTo255CharactersUsesTheLocalArea)
{
	init();
	const std::string text = pattern(255);
	// Space for the records is set aside beforehand, so that noting the write allocates nothing
	// while the watch runs and each size seen comes from the formatting call.
	k.writes.reserve(4);
	k.taken.reserve(1024);
	malloc_watch watch;
	// 255 characters and their NUL make 256 bytes, the longest text handled without a heap block.
	EXPECT_EQ(ustream_printf(&s, "%s", text.c_str()), 255);
	watch.stop();
	ASSERT_EQ(k.writes.size(), 1u);
	EXPECT_EQ(k.writes[0].len, 255);
	EXPECT_FALSE(k.writes[0].more);
	EXPECT_EQ(k.taken, text);
	if (malloc_watch::available) {
		EXPECT_EQ(watch.sizes(), std::vector<size_t>{}) << "heap blocks asked for";
	}
}

TEST_F(StreamTest, PrintfOf256CharactersUsesATemporaryBlock)
{
	init();
	const std::string text = pattern(256);
	k.writes.reserve(4);
	k.taken.reserve(1024);
	malloc_watch watch;
	EXPECT_EQ(ustream_printf(&s, "%s", text.c_str()), 256);
	watch.stop();
	ASSERT_EQ(k.writes.size(), 1u);
	EXPECT_EQ(k.writes[0].len, 256);
	EXPECT_FALSE(k.writes[0].more);
	EXPECT_EQ(k.taken, text);
	if (malloc_watch::available) {
		// One character more than the local area can hold needs exactly one block, of 256 + 1
		// bytes for the text and its NUL.
		EXPECT_EQ(watch.sizes(), std::vector<size_t>{257});
	}
}

TEST_F(StreamTest, PrintfPartlyTakenBuffersTheRest)
{
	init();
	k.take = [](int) { return 100; };
	const std::string text = pattern(200);
	EXPECT_EQ(ustream_printf(&s, "%s", text.c_str()), 200);
	EXPECT_EQ(bytes_of(s.write_bufs), text.substr(100));

	// A long text that the kind does not take at all is buffered whole.
	const std::string longer = pattern(400, 3);
	// Freeing and setting up again empties the write chain, so the next text is once more offered
	// to the kind first. The 100 bytes already in k.taken remain and are not compared here.
	ustream_free(&s);
	init();
	k.take = [](int) { return 0; };
	EXPECT_EQ(ustream_printf(&s, "%s", longer.c_str()), 400);
	EXPECT_EQ(bytes_of(s.write_bufs), longer);
}

// 10 bytes wait in a 256-byte buffer: 245 characters are formatted in place, the formatter's NUL
// byte is overwritten by the 246th, and the other 54 go into the next buffer.
TEST_F(StreamTest, PrintfBehindWaitingBytesFormatsInPlace)
{
	init();
	k.take = [](int) { return 0; };
	ustream_write(&s, "0123456789", 10, false);
	ustream_buf *b = s.write_bufs.first;
	ASSERT_EQ(b->read_pos, b->storage);
	const std::string text = pattern(300);
	// The first write did ask the kind. With its record cleared, an empty list below proves that
	// formatting behind waiting bytes does not.
	k.writes.clear();

	EXPECT_EQ(ustream_printf(&s, "%s", text.c_str()), 300);
	EXPECT_TRUE(k.writes.empty());
	EXPECT_EQ(s.write_bufs.data_len, 310);
	EXPECT_EQ(held(b), 256);
	ASSERT_NE(b->next, nullptr);
	EXPECT_EQ(held(b->next), 54);
	EXPECT_EQ(bytes_of(s.write_bufs), "0123456789" + text);
	EXPECT_TRUE(chain_ok(s.write_bufs, false));

	// A short text behind waiting bytes fits in place, without its NUL counted.
	EXPECT_EQ(ustream_printf(&s, "<%d>", 7), 3);
	EXPECT_EQ(bytes_of(s.write_bufs), "0123456789" + text + "<7>");
}

TEST_F(StreamTest, PrintfBehindWaitingBytesWithNoRoomAcceptsNothing)
{
	s.write_bufs.max_bufs = 1;
	init();
	k.take = [](int) { return 0; };
	ustream_write(&s, pattern(256).data(), 256, false);
	// The only buffer is full and the chain may not grow, so not even part of the number is
	// accepted.
	EXPECT_EQ(ustream_printf(&s, "%d", 12345), 0);
	EXPECT_EQ(s.write_bufs.data_len, 256);
}

TEST_F(StreamTest, PrintfOfNothingWritesZeroBytes)
{
	init();
	k.take = [](int) { return 0; };
	EXPECT_EQ(ustream_printf(&s, "%s", ""), 0);
	// An empty text on an empty chain still reaches the kind as a write of length 0. When the kind
	// answers 0, nothing is left over and no buffer is made.
	ASSERT_EQ(k.writes.size(), 1u);
	EXPECT_EQ(k.writes[0].len, 0);
	EXPECT_EQ(s.write_bufs.first, nullptr);
}

// A wide character that the C locale cannot encode makes the formatter fail.
TEST_F(StreamTest, FormatterFailureWritesNothing)
{
	init();
	// 0x110000 is one past the last Unicode code point, 0x10FFFF.
	const wchar_t bad[] = {static_cast<wchar_t>(0x110000), 0};
	EXPECT_EQ(ustream_printf(&s, "%ls", bad), 0);
	EXPECT_TRUE(k.writes.empty());

	k.take = [](int) { return 0; };
	ustream_write(&s, "ab", 2, false);
	EXPECT_EQ(ustream_printf(&s, "x%lsy", bad), 0);
	// The formatter may already have put the x into the free room behind the waiting bytes. As the
	// count does not move on failure, that stray byte never becomes part of the data.
	EXPECT_EQ(s.write_bufs.data_len, 2);
	EXPECT_EQ(bytes_of(s.write_bufs), "ab");
	EXPECT_FALSE(s.write_error);
}

// Without memory for the temporary block, what was formatted in place is kept and counted.
TEST(StreamPrintfTest, TemporaryBlockUnavailableKeepsWhatWasAccepted)
{
#ifdef ORVO_SANITIZED
	GTEST_SKIP() << "an address-space limit cannot be combined with the sanitizers' shadow memory";
#else
	// An address-space limit holds for the whole process that sets it, so this body must not run
	// in the process that goes on to other tests.
	EXPECT_CHILD_OK([] {
		fake_kind k;
		ustream s{};
		s.spare = &k;
		ustream_init_defaults(&s);
		s.write = fake_write;
		s.set_read_blocked = fake_set_read_blocked;
		k.take = [](int) { return 0; };

		rlimit lim{};
		getrlimit(RLIMIT_AS, &lim);
		FILE *f = fopen("/proc/self/statm", "r");
		unsigned long pages = 0;
		ASSERT_EQ(fscanf(f, "%lu", &pages), 1);
		fclose(f);
		const int big = 64 << 20;
		// The first number in statm is the program's current size in pages. Allowing 16 MiB on top
		// leaves space for small blocks such as stream buffers, while the 64 MiB text cannot get
		// its temporary block.
		lim.rlim_cur = pages * static_cast<unsigned long>(sysconf(_SC_PAGESIZE)) + (16 << 20);
		ASSERT_EQ(setrlimit(RLIMIT_AS, &lim), 0);

		// With an empty chain nothing is formatted in place, so there is nothing to keep: the text
		// is lost as a whole and the kind is not asked.
		EXPECT_EQ(ustream_printf(&s, "%*s", big, "x"), 0);
		EXPECT_TRUE(k.writes.empty());

		ustream_write(&s, "0123456789", 10, false);
		// 10 bytes wait in a 256-byte buffer, so 256 - 10 - 1 = 245 characters fit before the
		// formatter's NUL. They are all spaces because the x stands at the far end of the padded
		// text.
		EXPECT_EQ(ustream_printf(&s, "%*s", big, "x"), 245);
		EXPECT_EQ(s.write_bufs.data_len, 255);
		EXPECT_EQ(bytes_of(s.write_bufs), "0123456789" + std::string(245, ' '));
		ustream_free(&s);
	});
#endif
}

// ---- model-based: random operations against a plain byte queue ----

struct model_run {
	std::mt19937 rng;
	fake_kind k;
	ustream s{};
	std::string read_model;     // bytes the read chain must hold, oldest first
	// Comparing this with k.taken followed by the write chain shows a lost, doubled or misplaced
	// byte wherever it happens.
	std::string accepted_model; // every byte the write side accepted: taken, then still waiting
	// The last mask the kind was told of. It outlives each check(), which empties blocked_seen, so
	// a switch is judged against the call before it even from an earlier step.
	unsigned int blocked_reported = 0;

	explicit model_run(unsigned int seed) : rng(seed)
	{
		s.spare = &k;
		s.nul_terminate = pick(0, 1);
		// Sizes down to a single byte make full buffers, recycling and compaction frequent.
		// min_bufs is drawn independently of max_bufs and can exceed it, for example 3 against 1.
		s.read_bufs.buf_size = pick(1, 24);
		s.read_bufs.min_bufs = pick(1, 3);
		s.read_bufs.max_bufs = pick(0, 1) ? -1 : pick(1, 4);
		s.write_bufs.buf_size = pick(1, 16);
		s.write_bufs.min_bufs = pick(1, 3);
		s.write_bufs.max_bufs = pick(0, 1) ? -1 : pick(1, 4);
		ustream_init_defaults(&s);
		s.write = fake_write;
		s.set_read_blocked = fake_set_read_blocked;
		// One draw in three takes nothing; the others take from 0 to len bytes. It never fails a
		// write, which is what lets check() insist that write_error stays false.
		k.take = [this](int len) { return pick(0, 2) ? pick(0, len) : 0; };
	}
	~model_run() { ustream_free(&s); }

	// Both ends are included. The results of the distribution depend on the standard library, so a
	// seed repeats its run only with the same one.
	int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

	std::string random_bytes(int n)
	{
		std::string out;
		// The range from A to z contains no NUL, which matters because the formatted write passes
		// the data as a C string and would otherwise stop early.
		for (int i = 0; i < n; i++)
			out.push_back(static_cast<char>(pick('A', 'z')));
		return out;
	}

	// Does one random operation on the stream and the same on the plain strings. A failed
	// assertion returns from this method alone, so the caller has to look for failures itself.
	void step()
	{
		switch (pick(0, 6)) {
		case 0: { // reserve and fill part of the room
			int room = -1;
			char *p = ustream_reserve(&s, pick(1, 40), &room);
			// A refusal is right only if the chain has a limit, has reached it and its last buffer
			// is full to the end. Anything else would mean that usable room was overlooked.
			if (!p) {
				ASSERT_EQ(room, 0);
				ASSERT_TRUE(s.read_blocked & USTREAM_READ_BLOCKED_FULL);
				ASSERT_GT(s.read_bufs.max_bufs, 0);
				ASSERT_EQ(s.read_bufs.nbufs, s.read_bufs.max_bufs);
				ASSERT_EQ(s.read_bufs.data_end, s.read_bufs.last);
				ASSERT_EQ(s.read_bufs.last->write_pos, s.read_bufs.last->end);
				break;
			}
			ASSERT_GE(room, 1);
			ASSERT_EQ(p, s.read_bufs.data_end->write_pos);
			// May be empty. Filling zero bytes is allowed here because the reserve has just
			// provided a current buffer.
			const std::string data = random_bytes(pick(0, room));
			memcpy(p, data.data(), data.size());
			ustream_fill_read(&s, static_cast<int>(data.size()));
			read_model += data;
			break;
		}
		case 1: { // consume
			// Never more than the chain holds, since consuming beyond that aborts.
			const int n = pick(0, static_cast<int>(read_model.size()));
			const unsigned int was = s.read_blocked;
			ustream_consume(&s, n);
			read_model.erase(0, static_cast<size_t>(n));
			if (n)
				ASSERT_FALSE(s.read_blocked & USTREAM_READ_BLOCKED_FULL);
			else
				ASSERT_EQ(s.read_blocked, was);
			break;
		}
		case 2: { // copy out
			std::string out(static_cast<size_t>(pick(0, 50)), '\0');
			const int n = ustream_read(&s, out.data(), static_cast<int>(out.size()));
			// A read returns as much as both the request and the chain allow; asking for more than
			// is held is no error.
			ASSERT_EQ(n, static_cast<int>(std::min(out.size(), read_model.size())));
			ASSERT_EQ(out.substr(0, static_cast<size_t>(n)),
			          read_model.substr(0, static_cast<size_t>(n)));
			read_model.erase(0, static_cast<size_t>(n));
			break;
		}
		case 3: { // look at the oldest bytes, block or unblock by hand
			int len = -1;
			char *p = ustream_get_read_buf(&s, &len);
			if (read_model.empty()) {
				ASSERT_EQ(p, nullptr);
			} else {
				ASSERT_NE(p, nullptr);
				ASSERT_EQ(len, held(s.read_bufs.first));
				ASSERT_EQ(std::string(p, static_cast<size_t>(len)),
				          read_model.substr(0, static_cast<size_t>(len)));
			}
			// Often repeats the current setting, which must not reach the kind as a change.
			ustream_set_read_blocked(&s, pick(0, 1));
			break;
		}
		case 4: { // raw write
			const std::string data = random_bytes(pick(0, 40));
			const int n =
			    ustream_write(&s, data.data(), static_cast<int>(data.size()), pick(0, 1));
			accept(data, n);
			break;
		}
		case 5: { // formatted write
			// Lengths up to 300 cover both the local area, which ends at 255 characters, and the
			// temporary block.
			const std::string data = random_bytes(pick(0, 300));
			const int n = ustream_printf(&s, "%s", data.c_str());
			accept(data, n);
			break;
		}
		case 6: { // flush
			const bool empty = ustream_write_pending(&s);
			ASSERT_EQ(empty, s.write_bufs.data_len == 0);
			break;
		}
		}
	}

	// The write side accepted n bytes of data; anything dropped means the chain could not grow.
	void accept(const std::string &data, int n)
	{
		// As the fake kind never fails a write here, a negative result would be an error of the
		// stream itself.
		ASSERT_GE(n, 0);
		ASSERT_LE(n, static_cast<int>(data.size()));
		accepted_model += data.substr(0, static_cast<size_t>(n));
		// For example, a kind that takes 3 of 40 bytes and an empty chain limited to two buffers
		// of 4 give n = 3 + 8 = 11. The chain must then stand at its limit with its last buffer
		// full.
		if (n < static_cast<int>(data.size())) {
			const ustream_buf_list &l = s.write_bufs;
			ASSERT_GT(l.max_bufs, 0) << "bytes dropped from a chain without a limit";
			ASSERT_EQ(l.nbufs, l.max_bufs);
			ASSERT_EQ(l.data_end, l.last);
			ASSERT_EQ(l.last->write_pos, l.last->end);
		}
	}

	void check()
	{
		ASSERT_TRUE(chain_ok(s.read_bufs, s.nul_terminate));
		// The write chain is not held to the NUL rule, whatever nul_terminate says.
		ASSERT_TRUE(chain_ok(s.write_bufs, false));
		ASSERT_EQ(bytes_of(s.read_bufs), read_model);
		ASSERT_EQ(k.taken + bytes_of(s.write_bufs), accepted_model);
		ASSERT_LE(s.read_bufs.nbufs, s.read_bufs.max_bufs > 0 ? s.read_bufs.max_bufs : INT_MAX);
		// Every switch between blocked and unblocked, and nothing else, reached the kind.
		for (unsigned int seen : k.blocked_seen) {
			// The two sides must differ in being zero. From an unblocked start, user and then 0
			// passes, while user followed by user and full together fails, as the mask was nonzero
			// already.
			ASSERT_NE(seen == 0, blocked_reported == 0) << "told of a change that is no switch";
			blocked_reported = seen;
		}
		k.blocked_seen.clear();
		// Catches a missed call: the kind's last news must agree with the stream's present state.
		ASSERT_EQ(blocked_reported == 0, s.read_blocked == 0);
		ASSERT_FALSE(s.write_error);
	}
};

TEST(StreamModelTest, RandomOperationsMatchAByteQueue)
{
	const unsigned int base_seed = 20261221;
	for (unsigned int run = 0; run < 200; run++) {
		const unsigned int seed = base_seed + run;
		// Each run has its own seed and a fresh stream with newly drawn limits. The trace names
		// the seed, so a failing run can be repeated alone.
		model_run m(seed);
		for (int i = 0; i < 400; i++) {
			SCOPED_TRACE(::testing::Message() << "seed " << seed << " step " << i);
			m.step();
			m.check();
			// Without this return the stream and its model would stay out of step, and the later
			// steps would bury the first failure under others.
			if (::testing::Test::HasFatalFailure())
				return;
		}
	}
}

} // namespace

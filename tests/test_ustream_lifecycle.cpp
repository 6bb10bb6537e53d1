// SPDX-License-Identifier: ISC
// Setting a stream up and releasing it: the defaults and the limits kept, ustream_free, and the
// state notification.
#include "ustream_fixture.h"

using namespace orvo_test;

namespace
{

TEST_F(StreamTest, DefaultsFillOnlyZeroLimits)
{
	s.read_blocked = 3;
	s.write_error = s.eof = s.eof_sent = true;
	s.read_bufs.data_len = 7;
	s.read_bufs.nbufs = 8;
	s.write_bufs.data_len = 5;
	s.write_bufs.nbufs = 9;
	s.nul_terminate = true;
	init();

	EXPECT_EQ(s.read_bufs.min_bufs, 1);
	EXPECT_EQ(s.read_bufs.max_bufs, 1);
	EXPECT_EQ(s.read_bufs.buf_size, 4096);
	EXPECT_EQ(s.write_bufs.min_bufs, 2);
	EXPECT_EQ(s.write_bufs.max_bufs, -1);
	EXPECT_EQ(s.write_bufs.buf_size, 256);
	EXPECT_NE(s.read_bufs.alloc, nullptr);
	EXPECT_NE(s.write_bufs.alloc, nullptr);
	EXPECT_NE(s.state_change.cb, nullptr);
	EXPECT_EQ(s.read_blocked, 0u);
	EXPECT_FALSE(s.write_error || s.eof || s.eof_sent);
	EXPECT_EQ(s.read_bufs.data_len, 0);
	EXPECT_EQ(s.read_bufs.nbufs, 0);
	EXPECT_EQ(s.write_bufs.data_len, 0);
	EXPECT_EQ(s.write_bufs.nbufs, 0);
	EXPECT_TRUE(s.nul_terminate);
	EXPECT_EQ(s.spare, &k);
	EXPECT_FALSE(s.state_change.pending);
}

TEST_F(StreamTest, LimitsSetBeforeSetUpSurvive)
{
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

// The allocator set-up installs may be called by an owner's own, which wraps it: it appends one
// empty buffer at the tail, and at the chain's limit it refuses and changes nothing.
TEST_F(StreamTest, DefaultAllocatorAppendsOneBufferAndRefusesAtTheLimit)
{
	init();
	ustream_buf_list &r = s.read_bufs;
	ASSERT_EQ(r.alloc(&s, &r), 0);
	ASSERT_NE(r.first, nullptr);
	EXPECT_EQ(r.last, r.first);
	EXPECT_EQ(r.data_end, r.first);
	EXPECT_EQ(r.nbufs, 1);
	EXPECT_EQ(r.first->end - r.first->storage, 4096);
	EXPECT_EQ(r.alloc(&s, &r), -1) << "max_bufs 1 is reached";
	EXPECT_EQ(r.nbufs, 1);
	EXPECT_EQ(r.last, r.first);
	EXPECT_EQ(r.first->next, nullptr);

	ustream_buf_list &w = s.write_bufs;
	ASSERT_EQ(w.alloc(&s, &w), 0);
	ASSERT_EQ(w.alloc(&s, &w), 0) << "no limit";
	EXPECT_EQ(w.nbufs, 2);
	EXPECT_EQ(w.first->next, w.last);
	EXPECT_EQ(w.data_end, w.first);
	EXPECT_EQ(w.last->end - w.last->storage, 256);

	// A limit of 0 set after set-up means none, as a negative one does.
	r.max_bufs = 0;
	ASSERT_EQ(r.alloc(&s, &r), 0);
	EXPECT_EQ(r.nbufs, 2);
}

// An owner's allocator that adds no buffer is taken as the chain's limit: no room, reading blocked.
TEST_F(StreamTest, OwnersAllocatorThatAddsNoBufferBlocksReading)
{
	s.read_bufs.alloc = [](ustream *, ustream_buf_list *) { return -1; };
	s.read_bufs.max_bufs = -1;
	init();
	int room = -1;
	EXPECT_EQ(ustream_reserve(&s, 1, &room), nullptr);
	EXPECT_EQ(room, 0);
	EXPECT_EQ(s.read_blocked, unsigned(USTREAM_READ_BLOCKED_FULL));
	EXPECT_EQ(s.read_bufs.data_end, nullptr);
}

// ---- the state notification and release ----

TEST_F(StreamTest, FreeCallsKindFirstAndKeepsCounts)
{
	init();
	feed(pattern(10));
	k.take = [](int) { return 0; };
	ustream_write(&s, "xyz", 3, false);
	ustream_free(&s);
	EXPECT_EQ(k.free_calls, 1);
	EXPECT_TRUE(k.chains_present_at_free);
	for (const ustream_buf_list *l : {&s.read_bufs, &s.write_bufs}) {
		EXPECT_EQ(l->first, nullptr);
		EXPECT_EQ(l->data_end, nullptr);
		EXPECT_EQ(l->last, nullptr);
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
	ASSERT_EQ(uloop_timeout_set(&s.state_change, 1000), 0);
	ASSERT_EQ(uloop_add_timeout(&loop, &s.state_change), 0);
	ustream_free(&s);
	EXPECT_FALSE(s.state_change.pending);
	EXPECT_EQ(s.state_change.list.next, nullptr);
	EXPECT_TRUE(loop.timers.next == &loop.timers);
	uloop_destroy(&loop);
}

TEST_F(StreamTest, StateChangeFreesWriteChainOnlyAfterWriteError)
{
	init();
	k.take = [](int) { return 0; };
	ustream_write(&s, "waiting", 7, false);
	s.state_change.cb(&s.state_change);
	EXPECT_EQ(k.state_calls, 1);
	EXPECT_TRUE(k.write_chain_present_at_state);
	EXPECT_EQ(bytes_of(s.write_bufs), "waiting");

	k.take = [](int) { return -1; };
	EXPECT_FALSE(ustream_write_pending(&s));
	ASSERT_TRUE(s.write_error);
	s.state_change.cb(&s.state_change);
	EXPECT_EQ(k.state_calls, 2);
	EXPECT_FALSE(k.write_chain_present_at_state);
	EXPECT_EQ(s.write_bufs.first, nullptr);
}

// Without on_state the notification still frees the write chain after a write error.
TEST_F(StreamTest, StateChangeWithoutOnStateStillFreesTheWriteChain)
{
	init();
	s.on_state = nullptr;
	k.take = [](int) { return 0; };
	ustream_write(&s, "waiting", 7, false);
	k.take = [](int) { return -1; };
	EXPECT_FALSE(ustream_write_pending(&s));
	ASSERT_TRUE(s.write_error);
	s.state_change.cb(&s.state_change);
	EXPECT_EQ(k.state_calls, 0);
	EXPECT_EQ(s.write_bufs.first, nullptr);
}

} // namespace

// SPDX-License-Identifier: ISC
// Model-based: random operations on a stream against a plain byte queue, checking the chains'
// invariants after every step.
#include <limits.h>

#include <random>

#include "ustream_fixture.h"

using namespace orvo_test;

namespace
{

// Runs random operations on a stream and mirrors each in plain strings, which say what the chains
// must hold. A step changes the stream and the model together, asserting what that operation
// promises; check then compares the two and tests the chains' structure. Bytes written end up
// either in k.taken or in the write chain, so the model keeps one string for both. The test
// repeats this over many seeds, each with its own buffer sizes and limits.
struct model_run {
	std::mt19937 rng;
	fake_kind k;
	ustream s{};
	std::string read_model;     // bytes the read chain must hold, oldest first
	std::string accepted_model; // every byte the write side accepted: taken, then still waiting
	// Carried over from one check to the next, so that a switch is judged against the last state
	// the kind was told of.
	unsigned int blocked_reported = 0;

	// The stream points at k and k.take captures this, so a model_run must stay where it was
	// constructed.
	explicit model_run(unsigned int seed) : rng(seed)
	{
		s.spare = &k;
		s.nul_terminate = pick(0, 1);
		s.read_bufs.buf_size = pick(1, 24);
		s.read_bufs.min_bufs = pick(1, 3);
		// Half the runs have no limit. The others allow 1 to 4 buffers, which may be fewer than
		// min_bufs.
		s.read_bufs.max_bufs = pick(0, 1) ? -1 : pick(1, 4);
		s.write_bufs.buf_size = pick(1, 16);
		s.write_bufs.min_bufs = pick(1, 3);
		s.write_bufs.max_bufs = pick(0, 1) ? -1 : pick(1, 4);
		ustream_init_defaults(&s);
		s.write = fake_write;
		s.set_read_blocked = fake_set_read_blocked;
		// About a third of the calls take nothing and the rest take 0 to len bytes, which leaves
		// partial writes behind. The result is never negative, so write_error must stay false.
		k.take = [this](int len) { return pick(0, 2) ? pick(0, len) : 0; };
	}
	~model_run() { ustream_free(&s); }

	int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

	std::string random_bytes(int n)
	{
		std::string out;
		for (int i = 0; i < n; i++)
			out.push_back(static_cast<char>(pick('A', 'z')));
		return out;
	}

	void step()
	{
		switch (pick(0, 6)) {
		case 0: { // reserve and fill part of the room
			int room = -1;
			char *p = ustream_reserve(&s, pick(1, 40), &room);
			if (!p) {
				// A refusal is right only when the chain is at its limit and its last buffer has
				// no room at the tail.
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
			const std::string data = random_bytes(pick(0, room));
			memcpy(p, data.data(), data.size());
			ustream_fill_read(&s, static_cast<int>(data.size()));
			read_model += data;
			break;
		}
		case 1: { // consume
			const int n = pick(0, static_cast<int>(read_model.size()));
			const unsigned int was = s.read_blocked;
			ustream_consume(&s, n);
			read_model.erase(0, static_cast<size_t>(n));
			// Consuming even one byte lifts the full-chain block, while consuming none must leave
			// read_blocked as it was.
			if (n)
				ASSERT_FALSE(s.read_blocked & USTREAM_READ_BLOCKED_FULL);
			else
				ASSERT_EQ(s.read_blocked, was);
			break;
		}
		case 2: { // copy out
			std::string out(static_cast<size_t>(pick(0, 50)), '\0');
			const int n = ustream_read(&s, out.data(), static_cast<int>(out.size()));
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
				// One call shows only the first buffer's bytes: with 24-byte buffers and 30 bytes
				// held, len cannot exceed 24.
				ASSERT_EQ(len, held(s.read_bufs.first));
				ASSERT_EQ(std::string(p, static_cast<size_t>(len)),
				          read_model.substr(0, static_cast<size_t>(len)));
			}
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
			// Up to 300 bytes overflow a limited chain, which holds at most 4 buffers of 16, or 64
			// bytes, so this also reaches the dropping path in accept.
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
		ASSERT_GE(n, 0);
		ASSERT_LE(n, static_cast<int>(data.size()));
		accepted_model += data.substr(0, static_cast<size_t>(n));
		// A short count is allowed only when the chain has all its buffers and the last is full to
		// its end.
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
		ASSERT_TRUE(chain_ok(s.write_bufs, false));
		ASSERT_EQ(bytes_of(s.read_bufs), read_model);
		// Order matters here: bytes already taken are older than those waiting, so a flush moves
		// the boundary without changing the sum.
		ASSERT_EQ(k.taken + bytes_of(s.write_bufs), accepted_model);
		ASSERT_LE(s.read_bufs.nbufs, s.read_bufs.max_bufs > 0 ? s.read_bufs.max_bufs : INT_MAX);
		// Every switch between blocked and unblocked, and nothing else, reached the kind.
		for (unsigned int seen : k.blocked_seen) {
			// Reports must alternate between zero and nonzero. A second reason to block, added
			// while already blocked, must not be reported.
			ASSERT_NE(seen == 0, blocked_reported == 0) << "told of a change that is no switch";
			blocked_reported = seen;
		}
		k.blocked_seen.clear();
		ASSERT_EQ(blocked_reported == 0, s.read_blocked == 0);
		ASSERT_FALSE(s.write_error);
	}
};

TEST(StreamModelTest, RandomOperationsMatchAByteQueue)
{
	const unsigned int base_seed = 20261221;
	for (unsigned int run = 0; run < 200; run++) {
		const unsigned int seed = base_seed + run;
		model_run m(seed);
		for (int i = 0; i < 400; i++) {
			SCOPED_TRACE(::testing::Message() << "seed " << seed << " step " << i);
			m.step();
			m.check();
			// A failed ASSERT returns only from the helper it is in, so without this the loop
			// would go on with a model that no longer matches.
			if (::testing::Test::HasFatalFailure())
				return;
		}
	}
}

} // namespace

/* SPDX-License-Identifier: ISC */
// The fixture of the stream core's tests (test_ustream_*.cpp): a fake stream kind that records
// every call the core makes to it, the invariants of a buffer chain, and a stream set up over it.
#pragma once

#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvo/ustream.h>

namespace orvo_test
{

// The stream kind of these tests. The stream reaches it through its spare word.
struct fake_kind {
	// Bytes the kind takes of a write of len bytes; a negative number fails the write.
	std::function<int(int len)> take = [](int len) { return len; };
	std::string taken;
	struct write_call {
		int len;
		bool more;
	};
	std::vector<write_call> writes;
	std::vector<unsigned int> blocked_seen;
	int free_calls = 0;
	bool chains_present_at_free = false;
	std::vector<int> reads, flushes;
	int state_calls = 0;
	bool write_chain_present_at_state = false;
	std::function<void(ustream *)> on_write_hook;
};

inline fake_kind *kind_of(ustream *s)
{
	return static_cast<fake_kind *>(s->spare);
}

inline int fake_write(ustream *s, const char *buf, int len, bool more)
{
	fake_kind *k = kind_of(s);
	k->writes.push_back({len, more});
	const int r = k->take(len);
	if (r > 0)
		k->taken.append(buf, static_cast<size_t>(r));
	return r;
}

inline void fake_set_read_blocked(ustream *s)
{
	kind_of(s)->blocked_seen.push_back(s->read_blocked);
}

inline void fake_free(ustream *s)
{
	fake_kind *k = kind_of(s);
	k->free_calls++;
	k->chains_present_at_free = s->read_bufs.first || s->write_bufs.first;
}

inline void fake_on_read(ustream *s, int bytes)
{
	kind_of(s)->reads.push_back(bytes);
}

inline void fake_on_write(ustream *s, int bytes)
{
	fake_kind *k = kind_of(s);
	k->flushes.push_back(bytes);
	if (k->on_write_hook)
		k->on_write_hook(s);
}

inline void fake_on_state(ustream *s)
{
	fake_kind *k = kind_of(s);
	k->state_calls++;
	k->write_chain_present_at_state = s->write_bufs.first != nullptr;
}

inline int capacity(const ustream_buf *b)
{
	return static_cast<int>(b->end - b->storage);
}

inline int held(const ustream_buf *b)
{
	return static_cast<int>(b->write_pos - b->read_pos);
}

inline std::vector<ustream_buf *> bufs_of(const ustream_buf_list &l)
{
	std::vector<ustream_buf *> v;
	for (ustream_buf *b = l.first; b; b = b->next)
		v.push_back(b);
	return v;
}

inline std::string bytes_of(const ustream_buf_list &l)
{
	std::string out;
	for (ustream_buf *b = l.first; b; b = b->next)
		out.append(b->read_pos, static_cast<size_t>(held(b)));
	return out;
}

// The invariants every chain keeps between operations.
inline ::testing::AssertionResult chain_ok(const ustream_buf_list &l, bool nul_terminated)
{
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
	for (const ustream_buf *b = l.first; b; prev = b, b = b->next) {
		n++;
		len += held(b);
		if (!(b->storage <= b->read_pos && b->read_pos <= b->write_pos && b->write_pos <= b->end))
			return ::testing::AssertionFailure() << "buffer " << n << " positions out of order";
		if (b->read_pos == b->write_pos && b->read_pos != b->storage)
			return ::testing::AssertionFailure()
			       << "buffer " << n << " empty away from its storage";
		if (!seen_data_end && b != l.data_end && b->write_pos != b->end)
			return ::testing::AssertionFailure() << "buffer " << n << " before data_end not full";
		if (seen_data_end && b->write_pos != b->storage)
			return ::testing::AssertionFailure()
			       << "buffer " << n << " after data_end not an empty spare";
		if (nul_terminated && *b->write_pos != 0)
			return ::testing::AssertionFailure()
			       << "buffer " << n << " lacks the NUL after its data";
		if (b == l.data_end)
			seen_data_end = true;
	}
	if (prev != l.last)
		return ::testing::AssertionFailure() << "last is not the final buffer";
	if (!seen_data_end)
		return ::testing::AssertionFailure() << "data_end is not in the chain";
	if (n != l.nbufs || len != l.data_len)
		return ::testing::AssertionFailure() << "nbufs " << l.nbufs << " data_len " << l.data_len
		                                     << ", counted " << n << " and " << len;
	return ::testing::AssertionSuccess();
}

inline long long micros(const timeval &tv)
{
	return tv.tv_sec * 1000000LL + tv.tv_usec;
}

inline std::string pattern(int len, int seed = 0)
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
		s.spare = &k;
		s.on_read = fake_on_read;
		s.on_write = fake_on_write;
		s.on_state = fake_on_state;
		ustream_init_defaults(&s);
		s.write = fake_write;
		s.set_read_blocked = fake_set_read_blocked;
		s.free = fake_free;
	}

	~StreamTest() override { ustream_free(&s); }

	// Puts bytes into the read chain through reserve and fill, as a stream kind does.
	void feed(const std::string &data)
	{
		size_t done = 0;
		while (done < data.size()) {
			int room = 0;
			char *p = ustream_reserve(&s, static_cast<int>(data.size() - done), &room);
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
		const long long e = micros(s.state_change.expires);
		return e >= micros(before) && e <= micros(after);
	}
};

} // namespace orvo_test

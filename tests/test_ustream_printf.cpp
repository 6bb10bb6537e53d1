// SPDX-License-Identifier: ISC
// Formatted output: ustream_printf through a local area, a temporary block or in place behind
// waiting bytes, and its failures.
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <wchar.h>

#include "support.h"
#include "support/heap.h"
#include "ustream_fixture.h"

using namespace orvo_test;

namespace
{

// A text the kind takes whole is written in one call: formatted in the local area up to 255
// characters, in a temporary block of its length and the NUL byte beyond that.
struct printf_block_case {
	const char *name;
	int length;
	size_t block; // the size of the one heap block asked for; 0: none
};

void PrintTo(const printf_block_case &c, std::ostream *os)
{
	*os << c.name;
}

class PrintfBlockTest : public StreamTest, public ::testing::WithParamInterface<printf_block_case>
{
};

TEST_P(PrintfBlockTest, TextTakenWholeIsWrittenInOneCall)
{
	const printf_block_case c = GetParam();
	init();
	const std::string text = pattern(c.length);
	k.writes.reserve(4);
	k.taken.reserve(1024);
	const uint64_t allocs = heap.allocs;
	heap_watch watch;
	EXPECT_EQ(ustream_printf(&s, "%s", text.c_str()), c.length);
	watch.stop();
	EXPECT_EQ(heap.allocs - allocs, c.block ? 1u : 0u) << "heap blocks asked for";
	ASSERT_EQ(k.writes.size(), 1u);
	EXPECT_EQ(k.writes[0].len, c.length);
	EXPECT_FALSE(k.writes[0].more);
	EXPECT_EQ(k.taken, text);
	if (heap_interposed) {
		std::vector<size_t> asked;
		for (int i = 0; i < watch.count(); i++)
			asked.push_back(watch.size(i));
		EXPECT_EQ(asked, c.block ? std::vector<size_t>{c.block} : std::vector<size_t>{})
		    << "heap blocks asked for";
	}
}

INSTANTIATE_TEST_SUITE_P(Lengths, PrintfBlockTest,
                         ::testing::Values(printf_block_case{"UpTo255CharactersUseTheLocalArea", 255, 0},
                                           printf_block_case{"Of256CharactersUseATemporaryBlock", 256, 257}),
                         row_name{});

TEST_F(StreamTest, PrintfPartlyTakenBuffersTheRest)
{
	init();
	k.take = [](int) { return 100; };
	const std::string text = pattern(200);
	EXPECT_EQ(ustream_printf(&s, "%s", text.c_str()), 200);
	EXPECT_EQ(bytes_of(s.write_bufs), text.substr(100));

	// A long text that the kind does not take at all is buffered whole.
	const std::string longer = pattern(400, 3);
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
	EXPECT_EQ(ustream_printf(&s, "%d", 12345), 0);
	EXPECT_EQ(s.write_bufs.data_len, 256);
}

// The one buffer the chain may have holds 245 waiting bytes behind 10 written ones and 1 byte of
// room. A text of one character fits in that byte: it goes there and the waiting bytes stay where
// they are. A longer one moves them to the start of the storage to make room for the whole text.
struct printf_last_byte_case {
	const char *name;
	const char *text;
	bool moved; // the waiting bytes moved to the start of the storage
};

void PrintTo(const printf_last_byte_case &c, std::ostream *os)
{
	*os << c.name;
}

class PrintfLastByteTest : public StreamTest, public ::testing::WithParamInterface<printf_last_byte_case>
{
};

TEST_P(PrintfLastByteTest, AtTheChainsLimitMovesWaitingBytesOnlyForWantOfRoom)
{
	const printf_last_byte_case c = GetParam();
	s.write_bufs.max_bufs = 1;
	init();
	k.take = [](int) { return 0; };
	const std::string waiting = pattern(255);
	ASSERT_EQ(ustream_write(&s, waiting.data(), 255, false), 255);
	k.take = [](int) { return 10; };
	ustream_write_pending(&s);
	k.take = [](int) { return 0; };
	ustream_buf *b = s.write_bufs.first;
	ASSERT_EQ(b->read_pos, b->storage + 10);
	ASSERT_EQ(b->end - b->write_pos, 1);

	const int len = static_cast<int>(strlen(c.text));
	EXPECT_EQ(ustream_printf(&s, "%s", c.text), len);
	EXPECT_EQ(s.write_bufs.data_len, 245 + len);
	EXPECT_EQ(bytes_of(s.write_bufs), waiting.substr(10) + c.text);
	EXPECT_EQ(b->read_pos, c.moved ? b->storage : b->storage + 10) << "where the waiting bytes start";
	EXPECT_TRUE(chain_ok(s.write_bufs, false));
}

INSTANTIATE_TEST_SUITE_P(Texts, PrintfLastByteTest,
                         ::testing::Values(printf_last_byte_case{"OneCharacterTakesTheLastByte", "x", false},
                                           printf_last_byte_case{"TwoCharactersMoveTheWaitingBytes", "xy",
                                                                 true}),
                         row_name{});

TEST_F(StreamTest, PrintfOfNothingWritesZeroBytes)
{
	init();
	k.take = [](int) { return 0; };
	EXPECT_EQ(ustream_printf(&s, "%s", ""), 0);
	ASSERT_EQ(k.writes.size(), 1u);
	EXPECT_EQ(k.writes[0].len, 0);
	EXPECT_EQ(s.write_bufs.first, nullptr);
}

// A wide character that the C locale cannot encode makes the formatter fail.
TEST_F(StreamTest, FormatterFailureWritesNothing)
{
	init();
	const wchar_t bad[] = {static_cast<wchar_t>(0x110000), 0};
	EXPECT_EQ(ustream_printf(&s, "%ls", bad), 0);
	EXPECT_TRUE(k.writes.empty());

	k.take = [](int) { return 0; };
	ustream_write(&s, "ab", 2, false);
	EXPECT_EQ(ustream_printf(&s, "x%lsy", bad), 0);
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
	if (orvo_test::emulator)
		GTEST_SKIP() << orvo_test::emulator
		             << " accepts setrlimit(RLIMIT_AS) but does not enforce it";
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
		lim.rlim_cur = pages * static_cast<unsigned long>(sysconf(_SC_PAGESIZE)) + (16 << 20);
		ASSERT_EQ(setrlimit(RLIMIT_AS, &lim), 0);

		EXPECT_EQ(ustream_printf(&s, "%*s", big, "x"), 0);
		EXPECT_TRUE(k.writes.empty());

		ustream_write(&s, "0123456789", 10, false);
		EXPECT_EQ(ustream_printf(&s, "%*s", big, "x"), 245);
		EXPECT_EQ(s.write_bufs.data_len, 255);
		EXPECT_EQ(bytes_of(s.write_bufs), "0123456789" + std::string(245, ' '));
		ustream_free(&s);
	});
#endif
}

} // namespace

// SPDX-License-Identifier: ISC
// Setting a descriptor stream up and registering it: the line ustream_fd_init writes, and the
// interest uloop_add_ustream asks for in every state of the stream.
#include "ustream_fd_fixture.h"

using namespace orvo_test;

namespace
{

TEST_F(StreamFdTest, InitWritesOneLineAndLeavesTheDescriptorAlone)
{
	const int flags = fcntl(pair[0], F_GETFL);
	t.sfd.stream.nul_terminate = true;
	t.sfd.stream.read_bufs.buf_size = 100;
	stderr_capture capture;
	t.init(pair[0]);
	EXPECT_EQ(capture.lines(), 1);
	EXPECT_EQ(fcntl(pair[0], F_GETFL), flags);
	EXPECT_FALSE(t.sfd.fd.registered);
	EXPECT_EQ(t.sfd.fd.fd, pair[0]);
	EXPECT_NE(t.sfd.fd.cb, nullptr);
	EXPECT_NE(t.s()->write, nullptr);
	EXPECT_NE(t.s()->set_read_blocked, nullptr);
	EXPECT_NE(t.s()->free, nullptr);
	EXPECT_NE(t.s()->poll, nullptr);
	EXPECT_TRUE(t.s()->nul_terminate);
	EXPECT_EQ(t.s()->read_bufs.buf_size, 100);
	EXPECT_EQ(t.s()->write_bufs.buf_size, 256);
}

// ---- registration: the interest uloop_add_ustream asks for ----

enum class reading { on, blocked_by_owner, chain_full };
enum class write_chain { empty, bytes_waiting, spares_only, count_without_buffer };

struct flag_case {
	const char *name;
	reading read;
	bool eof;
	write_chain chain;
	bool write_error, write_arg;
	unsigned int flags; // 0: the descriptor leaves the loop
};

void PrintTo(const flag_case &c, std::ostream *os)
{
	*os << c.name;
}

class AddUstreamTest : public StreamFdTest, public ::testing::WithParamInterface<flag_case>
{
      protected:
	// Writes through the stream with a kind write that takes nothing, so the bytes wait.
	void write_waiting(const char *text)
	{
		auto write = t.s()->write;
		t.s()->write = [](ustream *, const char *, int, bool) { return 0; };
		const int len = static_cast<int>(strlen(text));
		ASSERT_EQ(ustream_write(t.s(), text, len, false), len);
		t.s()->write = write;
	}

	// Brings the write chain into the row's state by the calls that lead there.
	void make_chain(write_chain chain)
	{
		switch (chain) {
		case write_chain::empty:
			break;
		case write_chain::bytes_waiting:
			write_waiting("abc");
			break;
		case write_chain::spares_only: { // flushed: the buffers stay as spares, no byte waits
			write_waiting("abc");
			auto write = t.s()->write;
			t.s()->write = [](ustream *, const char *, int len, bool) { return len; };
			ASSERT_TRUE(ustream_write_pending(t.s()));
			t.s()->write = write;
			ASSERT_NE(t.s()->write_bufs.first, nullptr);
			break;
		}
		case write_chain::count_without_buffer: // released: the counts stay, the buffers go
			write_waiting("abc");
			ustream_free(t.s());
			ASSERT_EQ(t.s()->write_bufs.first, nullptr);
			break;
		}
		ASSERT_EQ(t.s()->write_bufs.data_len,
		          chain == write_chain::bytes_waiting || chain == write_chain::count_without_buffer
		              ? 3
		              : 0);
	}

	void make_reading(reading read)
	{
		if (read == reading::blocked_by_owner)
			ustream_set_read_blocked(t.s(), true);
		if (read == reading::chain_full) {
			t.consume = false;
			int room;
			while (ustream_reserve(t.s(), 1, &room))
				ustream_fill_read(t.s(), room);
			ASSERT_EQ(t.s()->read_blocked, unsigned(USTREAM_READ_BLOCKED_FULL));
		}
	}
};

TEST_P(AddUstreamTest, FlagsFollowTheStreamsState)
{
	const flag_case c = GetParam();
	init_stream();
	ASSERT_EQ(uloop_add_ustream(&loop, t.s(), false), 0);
	ASSERT_EQ(t.sfd.fd.flags, unsigned(ULOOP_FD_EDGE | ULOOP_FD_READ));
	EXPECT_TRUE(fcntl(pair[0], F_GETFL) & O_NONBLOCK);

	make_chain(c.chain);
	make_reading(c.read);
	t.s()->eof = c.eof;
	t.s()->write_error = c.write_error;

	EXPECT_EQ(uloop_add_ustream(&loop, t.s(), c.write_arg), 0);
	EXPECT_EQ(t.sfd.fd.registered, c.flags != 0);
	EXPECT_EQ(t.sfd.fd.flags, c.flags);
}

constexpr unsigned int E = ULOOP_FD_EDGE, R = ULOOP_FD_READ, W = ULOOP_FD_WRITE;
constexpr reading on = reading::on;
constexpr write_chain none = write_chain::empty, waiting = write_chain::bytes_waiting;

// name, reading, eof, write chain, write error, asked to write, flags
const flag_case flag_cases[] = {
    {"Idle", on, false, none, false, false, E | R},
    {"AskedToWrite", on, false, none, false, true, E | R | W},
    {"BytesWaiting", on, false, waiting, false, false, E | R | W},
    {"SparesWithoutBytes", on, false, write_chain::spares_only, false, false, E | R},
    {"CountWithoutBuffer", on, false, write_chain::count_without_buffer, false, false, E | R},
    {"WaitingAfterWriteError", on, false, waiting, true, false, E | R},
    {"AskedAfterWriteError", on, false, waiting, true, true, E | R | W},
    {"ReadBlockedWaiting", reading::blocked_by_owner, false, waiting, false, false, E | W},
    {"ReadChainFullWaiting", reading::chain_full, false, waiting, false, false, E | W},
    {"EofAskedToWrite", on, true, none, false, true, E | W},
    {"ReadBlockedNothingToWrite", reading::blocked_by_owner, false, none, false, false, 0},
    {"EofNothingToWrite", on, true, none, false, false, 0},
};

INSTANTIATE_TEST_SUITE_P(Table, AddUstreamTest, ::testing::ValuesIn(flag_cases), row_name{});

TEST_F(StreamFdTest, AddUstreamFailureLeavesErrno)
{
	init_stream();
	uloop_destroy(&loop);
	errno = 0;
	EXPECT_EQ(uloop_add_ustream(&loop, t.s(), true), -1);
	EXPECT_EQ(errno, EBADF);
	EXPECT_FALSE(t.sfd.fd.registered);
	ASSERT_EQ(uloop_init(&loop), 0);
}

} // namespace

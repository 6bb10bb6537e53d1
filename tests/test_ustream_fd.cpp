// Descriptor streams over socketpairs, driven by a real loop: the registration flags, reading until
// EAGAIN, end of input and resets, partial writes against a small send buffer, the standard-error
// line, and a 16 MiB echo between two streams with back-pressure.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "support.h"
#include "ustream.h"

namespace
{

// Newline included, this is 39 bytes; lines() advances by that size, so the constant has to match
// the written text byte for byte.
const std::string set_uloop_line = "ustream_fd_set_uloop: not implemented!\n";

// Sends standard error into an anonymous file while it lives.
class stderr_capture
{
      public:
	// Both the stdio buffer and the descriptor are involved: the flush pushes earlier text to the
	// old destination before descriptor 2 is redirected, so it can't turn up in the captured file.
	stderr_capture()
	{
		fflush(stderr);
		saved_ = dup(2);
		file_ = memfd_create("stderr", 0);
		dup2(file_, 2);
	}
	~stderr_capture()
	{
		restore();
		close(file_);
	}

	std::string text()
	{
		fflush(stderr);
		std::string out;
		char buf[4096];
		ssize_t n;
		off_t at = 0;
		// Descriptor 2 was duplicated from file_, so both share one file offset. pread with its
		// own position leaves that offset alone, which lets text() be called repeatedly between
		// writes without disturbing where the next write lands.
		while ((n = pread(file_, buf, sizeof(buf), at)) > 0) {
			out.append(buf, static_cast<size_t>(n));
			at += n;
		}
		return out;
	}

	// How many times the fixed line was written, checking that nothing else was.
	int lines()
	{
		const std::string all = text();
		int n = 0;
		size_t at = 0;
		// Two captured lines make 78 bytes, so at runs 0, 39, 78 and n ends at 2. A cut-off last
		// line fails the comparison too, because compare() clips to what is left. Foreign text
		// fails the test and gives -1, which matches no expected count.
		while (at < all.size()) {
			if (all.compare(at, set_uloop_line.size(), set_uloop_line) != 0) {
				ADD_FAILURE() << "unexpected standard error text: " << all.substr(at);
				return -1;
			}
			at += set_uloop_line.size();
			n++;
		}
		return n;
	}

	// Can be called early and more than once: saved_ becomes -1 after the first call, which turns
	// the one from the destructor into a no-op. file_ stays open, so text() and lines() still work
	// afterwards.
	void restore()
	{
		if (saved_ < 0)
			return;
		fflush(stderr);
		dup2(saved_, 2);
		close(saved_);
		saved_ = -1;
	}

      private:
	int saved_ = -1;
	int file_ = -1;
};

// Two seconds and 500 microseconds give 2000500. The LL factor makes the multiplication 64 bits
// wide even where tv_sec is narrower.
long long micros(const timeval &tv)
{
	return tv.tv_sec * 1000000LL + tv.tv_usec;
}

// A descriptor stream with recording callbacks; the stream reaches it through its spare word.
struct test_stream {
	ustream_fd sfd{};
	std::string received;
	std::vector<int> reads, flushes;
	int states = 0;
	// When false, on_read leaves the bytes in the read chain, for a hook or the test itself to
	// take.
	bool consume = true;
	std::function<void()> on_read_hook, on_write_hook;

	ustream *s() { return &sfd.stream; }

	void init(int fd)
	{
		// The callbacks capture nothing and find their object only through this pointer, so a
		// test_stream must stay at the same address after init().
		sfd.stream.spare = this;
		sfd.stream.on_read = [](ustream *st, int bytes) {
			test_stream *t = static_cast<test_stream *>(st->spare);
			t->reads.push_back(bytes);
			if (t->consume) {
				int len;
				// Consuming each piece is what moves the loop on to the next one; a null pointer
				// means the chain holds nothing more.
				while (char *p = ustream_get_read_buf(st, &len)) {
					t->received.append(p, static_cast<size_t>(len));
					ustream_consume(st, len);
				}
			}
			// Runs after the draining above, so a hook sees received already up to date.
			if (t->on_read_hook)
				t->on_read_hook();
		};
		sfd.stream.on_write = [](ustream *st, int bytes) {
			test_stream *t = static_cast<test_stream *>(st->spare);
			t->flushes.push_back(bytes);
			if (t->on_write_hook)
				t->on_write_hook();
		};
		sfd.stream.on_state = [](ustream *st) { static_cast<test_stream *>(st->spare)->states++; };
		ustream_fd_init(&sfd, fd);
	}

	int flushed() const
	{
		int total = 0;
		for (int n : flushes)
			total += n;
		return total;
	}
};

class StreamFdTest : public ::testing::Test
{
      protected:
	uloop loop{};
	// -1 marks an end that is not open, which TearDown skips.
	int pair[2] = {-1, -1};
	test_stream t;
	stderr_capture *err = nullptr;

	void SetUp() override
	{
		ASSERT_EQ(uloop_init(&loop), 0);
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
	}

	// The descriptor leaves the loop before the stream is freed and the sockets are closed, and
	// the loop goes last because the removal needs it. Tests that destroy the loop or swap the
	// descriptor number must put them back before they end.
	void TearDown() override
	{
		uloop_remove_fd(&loop, &t.sfd.fd);
		ustream_free(t.s());
		delete err;
		for (int fd : pair)
			if (fd >= 0)
				close(fd);
		uloop_destroy(&loop);
	}

	// Sets the stream up on pair[0] and starts counting the lines it writes to standard error.
	void init_stream()
	{
		{
			// The line written by init gets its own short-lived capture, so err starts from zero
			// and tests count only what follows. The inner block ends this capture before the next
			// one takes over descriptor 2.
			stderr_capture init_line;
			t.init(pair[0]);
			ASSERT_EQ(init_line.lines(), 1);
		}
		err = new stderr_capture;
	}

	// Runs passes until done() holds; every run is bounded by a guard timer.
	bool run_until(const std::function<bool()> &done, int ms = 5000)
	{
		// The condition is tested before each pass and once more at the end, so success in the
		// very pass where the guard fires still counts. A condition that already holds runs no
		// pass at all.
		orvo_test::guard_timer guard(&loop, ms);
		while (!done() && !guard.fired)
			uloop_process_events(&loop);
		return done();
	}

	void send_peer(const std::string &data)
	{
		ASSERT_EQ(write(pair[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
	}

	void close_peer()
	{
		// Forgetting the number keeps TearDown from closing it a second time.
		close(pair[1]);
		pair[1] = -1;
	}
};

// The product alone repeats every 256 bytes, so swapped buffers would go unnoticed. The shifted
// index adds one per 512 bytes: with seed 0, byte 0 is 0, byte 512 is 1 and byte 4096 is 8, so
// neighbouring 4096-byte buffers differ.
std::string pattern(size_t len, unsigned int seed = 0)
{
	std::string s(len, '\0');
	for (size_t i = 0; i < len; i++)
		s[i] = static_cast<char>((i * 131 + seed + (i >> 9)) & 0xff);
	return s;
}

// ---- set-up ----

TEST_F(StreamFdTest, InitWritesOneLineAndLeavesTheDescriptorAlone)
{
	const int flags = fcntl(pair[0], F_GETFL);
	// Both values are set before init to show that it keeps what the owner chose. The write buffer
	// size is left at zero and comes out as 256.
	t.sfd.stream.nul_terminate = true;
	t.sfd.stream.read_bufs.buf_size = 100;
	stderr_capture capture;
	t.init(pair[0]);
	EXPECT_EQ(capture.lines(), 1);
	// Init must not switch the descriptor to non-blocking; that happens at the first
	// uloop_add_ustream, as FlagsFollowTheStreamsState checks.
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
		// The stub refuses every byte, so ustream_write queues all three and still returns 3: its
		// result counts queued bytes as accepted. The real function goes back afterwards, since
		// later steps use it.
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
			// This stub claims to take everything, so the pending bytes drain without touching the
			// socket.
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

	// The two ways of blocking are separate: one is requested by the owner, the other follows from
	// a chain without room.
	void make_reading(reading read)
	{
		if (read == reading::blocked_by_owner)
			ustream_set_read_blocked(t.s(), true);
		if (read == reading::chain_full) {
			t.consume = false;
			int room;
			// Only the byte counts matter here, so the reserved space is marked as filled without
			// being written. The loop ends when no further buffer is granted, and that refusal
			// sets the full flag. The callback must not consume, or the chain would never fill.
			while (ustream_reserve(t.s(), 1, &room))
				ustream_fill_read(t.s(), room);
			ASSERT_EQ(t.s()->read_blocked, unsigned(USTREAM_READ_BLOCKED_FULL));
		}
	}
};

// The table's rule: reading is watched unless it is blocked, the chain is full or input has ended.
// Writing is watched when asked for, or when bytes wait in an existing buffer and no write error
// is set. With neither, the edge flag alone is not worth a registration, so the expected flags are
// 0 and the descriptor leaves the loop.
TEST_P(AddUstreamTest, FlagsFollowTheStreamsState)
{
	const flag_case c = GetParam();
	init_stream();
	// A plain registration comes first, so the second call below has to change or remove an
	// existing one rather than create it.
	ASSERT_EQ(uloop_add_ustream(&loop, t.s(), false), 0);
	ASSERT_EQ(t.sfd.fd.flags, unsigned(ULOOP_FD_EDGE | ULOOP_FD_READ));
	EXPECT_TRUE(fcntl(pair[0], F_GETFL) & O_NONBLOCK);

	make_chain(c.chain);
	make_reading(c.read);
	// The flags are set by hand, which keeps each row independent of real socket events.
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

INSTANTIATE_TEST_SUITE_P(Table, AddUstreamTest, ::testing::ValuesIn(flag_cases),
                         [](const ::testing::TestParamInfo<flag_case> &row) {
	                         return std::string(row.param.name);
                         });

TEST_F(StreamFdTest, AddUstreamFailureLeavesErrno)
{
	init_stream();
	// Registering with a destroyed loop is what provokes EBADF. Clearing errno first proves that
	// the value comes from the call.
	uloop_destroy(&loop);
	errno = 0;
	EXPECT_EQ(uloop_add_ustream(&loop, t.s(), true), -1);
	EXPECT_EQ(errno, EBADF);
	EXPECT_FALSE(t.sfd.fd.registered);
	// TearDown destroys the loop again, so it needs a live one.
	ASSERT_EQ(uloop_init(&loop), 0);
}

// ---- reading ----

TEST_F(StreamFdTest, ReadsUntilEagainInOneCallback)
{
	init_stream();
	ASSERT_EQ(uloop_add_ustream(&loop, t.s(), false), 0);
	const std::string data = pattern(10000);
	send_peer(data);
	ASSERT_TRUE(run_until([&] { return !t.reads.empty(); }));

	// run_until stops after the first pass that delivered data, so finding all 10000 bytes shows
	// that one callback kept reading. Two buffers hold 8192 bytes, hence at least three reads.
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
	// One 4096-byte buffer is the whole chain here, so 5904 bytes stay in the socket.
	EXPECT_EQ(t.s()->read_bufs.data_len, 4096);
	EXPECT_EQ(t.s()->read_blocked, unsigned(USTREAM_READ_BLOCKED_FULL));

	// The owner consumes and polls; reading resumes where it stopped.
	char out[4096];
	// Taking the bytes out clears the full flag, but the socket has no new arrival to report on an
	// edge. The direct poll call fetches the next 4096 bytes, leaving 1808 behind.
	ASSERT_EQ(ustream_read(t.s(), out, sizeof(out)), 4096);
	EXPECT_EQ(t.s()->read_blocked, 0u);
	EXPECT_TRUE(t.s()->poll(t.s()));
	EXPECT_EQ(t.s()->read_bufs.data_len, 4096);
	ASSERT_EQ(ustream_read(t.s(), out, sizeof(out)), 4096);
	EXPECT_EQ(std::string(out, 4096), data.substr(4096, 4096));
}

TEST_F(StreamFdTest, BlockedReadingReadsNothing)
{
	init_stream();
	ustream_set_read_blocked(t.s(), true);
	send_peer("waiting");
	// Calling the callback directly shows that the block is honoured there too, and not only
	// through the registration flags.
	t.sfd.fd.cb(&t.sfd.fd, ULOOP_FD_READ);
	EXPECT_FALSE(t.s()->poll(t.s()));
	EXPECT_TRUE(t.reads.empty());
	char buf[16];
	// Peeking proves that all 7 bytes are still in the socket.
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
	// The expiry lies between the two clock readings, so it was set to the current time. The timer
	// is not queued in the loop at this point, as pending shows.
	EXPECT_GE(micros(t.s()->state_change.expires), micros(before));
	EXPECT_LE(micros(t.s()->state_change.expires), micros(after));
	EXPECT_FALSE(t.s()->state_change.pending);
	EXPECT_EQ(err->lines(), 1);

	// Met again: the line again, the notification not armed anew.
	const long long armed = micros(t.s()->state_change.expires);
	// Two milliseconds are enough for a second arming to show up as a later expiry.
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
	// Closing only the sending direction lets the queued five bytes arrive before the end of
	// input.
	shutdown(pair[1], SHUT_WR);
	EXPECT_TRUE(t.s()->poll(t.s()));
	EXPECT_EQ(t.received, "hello");
	// End of input adds no entry: on_read is called for data only.
	EXPECT_EQ(t.reads, std::vector<int>{5});
	EXPECT_TRUE(t.s()->eof);
	EXPECT_EQ(err->lines(), 2) << "end of input, then the empty write chain";
	EXPECT_FALSE(t.s()->poll(t.s()));
}

// A socket closed with bytes it never read resets the connection for its peer.
TEST_F(StreamFdTest, ConnectionResetCountsAsEndOfInput)
{
	// A throwaway pair first confirms that the platform reports ECONNRESET in this situation, so a
	// failure further down points at the stream.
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
	// Written straight to the descriptor, past the stream, so the peer closes with an unread byte.
	ASSERT_EQ(write(pair[0], "x", 1), 1);
	close_peer();
	ASSERT_TRUE(run_until([&] { return t.s()->eof; }));
	// The reset is met while reading, so it ends the input and leaves the write side unmarked.
	EXPECT_FALSE(t.s()->write_error);
	EXPECT_TRUE(t.reads.empty());
	EXPECT_EQ(err->lines(), 1);
}

// ---- writing ----

class SmallSendBufferTest : public StreamFdTest
{
      protected:
	void SetUp() override
	{
		StreamFdTest::SetUp();
		const int size = 4096;
		ASSERT_EQ(setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)), 0);
		// These tests write before any registration, so the descriptor is made non-blocking here.
		// Otherwise a 1 MiB write with nobody reading would hang.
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
	// A full socket gives 0, not -1: nothing was taken, but it is no error.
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
	// Registering again after each flush recomputes the flags, which is how write interest
	// disappears once the chain is empty.
	t.on_write_hook = [&] { uloop_add_ustream(&loop, t.s(), false); };
	EXPECT_TRUE(run_until([&] { return peer.received.size() == data.size(); }, 30000));
	EXPECT_TRUE(peer.received == data);
	EXPECT_EQ(t.flushed(), static_cast<int>(data.size()) - first);
	EXPECT_EQ(t.s()->write_bufs.data_len, 0);
	EXPECT_EQ(t.sfd.fd.flags, unsigned(ULOOP_FD_EDGE | ULOOP_FD_READ)) << "output still watched";
	// TearDown knows only t, so this local stream must leave the loop before it goes out of scope.
	// Its descriptor is pair[1], which TearDown closes.
	uloop_remove_fd(&loop, &peer.sfd.fd);
	ustream_free(peer.s());
}

TEST_F(StreamFdTest, WriteOfNothingMakesNoSystemCall)
{
	init_stream();
	// An invalid descriptor makes a system call visible: length 0 returns 0, while length 1
	// reaches the kernel and fails with EBADF.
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
		// The default action of SIGPIPE would end the process before EPIPE could be checked.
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
	// The owner is told even when nothing was flushed, with a count of 0. Once write_error is set,
	// the same event neither calls it nor prints.
	EXPECT_EQ(t.flushes, std::vector<int>{0});
	EXPECT_EQ(err->lines(), 1);

	t.s()->write_error = true;
	t.sfd.fd.cb(&t.sfd.fd, ULOOP_FD_WRITE);
	EXPECT_EQ(t.flushes.size(), 1u);
	EXPECT_EQ(err->lines(), 1);

	t.sfd.fd.cb(&t.sfd.fd, 0);
	EXPECT_EQ(err->lines(), 1);
}

// ---- end to end ----

// A client streams 16 MiB to a server that echoes every byte back. The client pauses its reading
// after every MiB; the server stops reading while its write chain holds more than a high mark and
// resumes when a flush brings it below a low mark; the client tops its own write chain up from
// on_write. Both re-register after every change of their state.
TEST(StreamFdEchoTest, SixteenMebibytesComeBackByteExact)
{
	constexpr size_t total = 16u << 20;
	// In bytes, high is 262144, and low and chunk are 65536. The gap between the marks keeps the
	// server from switching on every flush.
	constexpr int high = 256 << 10, low = 64 << 10, chunk = 64 << 10;

	uloop loop;
	ASSERT_EQ(uloop_init(&loop), 0);
	int fds[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
	const int sndbuf = 64 << 10;
	for (int fd : fds)
		setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));

	// Each group of eight positions yields one mixed 64-bit word, and the low three bits pick a
	// byte of it: position 19 is group 2, shifted by 24. Since a byte depends on its position
	// alone, the receiver can check the stream without a stored copy.
	auto byte_at = [](size_t i) {
		unsigned long long x = (i >> 3) * 0x9E3779B97F4A7C15ull;
		x ^= x >> 29;
		x *= 0xBF58476D1CE4E5B9ull;
		x ^= x >> 32;
		return static_cast<char>(x >> ((i & 7) * 8));
	};
	auto fnv = [](unsigned long long h, char c) {
		return (h ^ static_cast<unsigned char>(c)) * 0x100000001B3ull;
	};

	stderr_capture capture;
	test_stream client, server;
	client.consume = false;
	server.consume = false;
	size_t sent = 0, received = 0, mismatches = 0, paused_at = 0;
	// The callback gets a pointer to t and casts it to the whole struct, so t must stay the first
	// member.
	struct resume_timer {
		uloop_timeout t{};
		std::function<void()> fire;
	} resume;
	resume.t.cb = [](uloop_timeout *self) { reinterpret_cast<resume_timer *>(self)->fire(); };
	unsigned long long sent_sum = 0xcbf29ce484222325ull, received_sum = sent_sum;
	int server_blocks = 0;
	std::string block(chunk, '\0');

	auto top_up = [&] {
		ustream *s = client.s();
		// The mark is tested before each block, so the chain may exceed it by up to one block less
		// a byte. What the socket takes at once never counts towards it.
		while (sent < total && s->write_bufs.data_len < high) {
			const int n = static_cast<int>(std::min<size_t>(chunk, total - sent));
			for (int i = 0; i < n; i++) {
				block[static_cast<size_t>(i)] = byte_at(sent + static_cast<size_t>(i));
				sent_sum = fnv(sent_sum, block[static_cast<size_t>(i)]);
			}
			ASSERT_EQ(ustream_write(s, block.data(), n, false), n);
			sent += static_cast<size_t>(n);
		}
		uloop_add_ustream(&loop, s, false);
	};
	client.on_read_hook = [&] {
		ustream *s = client.s();
		int len;
		while (char *p = ustream_get_read_buf(s, &len)) {
			for (int i = 0; i < len; i++) {
				mismatches += p[i] != byte_at(received + static_cast<size_t>(i));
				received_sum = fnv(received_sum, p[i]);
			}
			received += static_cast<size_t>(len);
			ustream_consume(s, len);
		}
		if (received == total)
			loop.cancelled = true;
		// A slow reader: after every MiB, reading pauses for a while, and the server must hold back.
		if (received - paused_at >= (1u << 20) && received < total) {
			paused_at = received;
			ustream_set_read_blocked(s, true);
			uloop_add_ustream(&loop, s, false);
			uloop_timeout_set(&resume.t, 20);
			uloop_add_timeout(&loop, &resume.t);
		}
	};
	resume.fire = [&] {
		ustream_set_read_blocked(client.s(), false);
		uloop_add_ustream(&loop, client.s(), false);
	};
	client.on_write_hook = top_up;
	server.on_read_hook = [&] {
		ustream *s = server.s();
		int len;
		while (char *p = ustream_get_read_buf(s, &len)) {
			// p points into the read buffer, so the bytes are handed to the write side before they
			// are consumed.
			ASSERT_EQ(ustream_write(s, p, len, false), len);
			ustream_consume(s, len);
		}
		// Testing the owner's bit makes server_blocks count transitions into the blocked state,
		// not reads that happen while it lasts.
		if (s->write_bufs.data_len > high && !(s->read_blocked & USTREAM_READ_BLOCKED_USER)) {
			ustream_set_read_blocked(s, true);
			server_blocks++;
		}
		uloop_add_ustream(&loop, s, false);
	};
	server.on_write_hook = [&] {
		ustream *s = server.s();
		// Between the marks nothing changes: a chain of 100000 bytes stays blocked if it was, and
		// stays open if it was.
		if ((s->read_blocked & USTREAM_READ_BLOCKED_USER) && s->write_bufs.data_len < low)
			ustream_set_read_blocked(s, false);
		uloop_add_ustream(&loop, s, false);
	};

	client.init(fds[0]);
	server.init(fds[1]);
	// The first registration makes each descriptor non-blocking, before anything is written.
	ASSERT_EQ(uloop_add_ustream(&loop, server.s(), false), 0);
	ASSERT_EQ(uloop_add_ustream(&loop, client.s(), false), 0);
	// Sending has to be started by hand, because on_write fires only once the descriptor is
	// reported writable.
	top_up();
	{
		orvo_test::guard_timer guard(&loop, 120000);
		while (!loop.cancelled)
			uloop_process_events(&loop);
		EXPECT_FALSE(guard.fired)
		    << "echo stalled at " << received << " of " << total << " bytes, sent " << sent
		    << ", client waiting " << client.s()->write_bufs.data_len << " flags "
		    << int(client.sfd.fd.flags) << ", server waiting " << server.s()->write_bufs.data_len
		    << " blocked " << server.s()->read_blocked << " flags " << int(server.sfd.fd.flags)
		    << " reg " << server.sfd.fd.registered << client.sfd.fd.registered;
	}
	// The captured file stays readable after this, so the count of lines printed below still
	// works.
	capture.restore();

	EXPECT_EQ(sent, total);
	EXPECT_EQ(received, total);
	EXPECT_EQ(mismatches, 0u);
	EXPECT_EQ(received_sum, sent_sum);
	// Without a single block the echo could succeed and yet leave the back-pressure untried.
	EXPECT_GT(server_blocks, 0) << "the server's write chain never pushed back";
	EXPECT_EQ(client.s()->write_bufs.data_len, 0);
	EXPECT_EQ(server.s()->write_bufs.data_len, 0);
	EXPECT_FALSE(client.s()->write_error || server.s()->write_error);
	printf("echo: %zu bytes, server blocked %d times, %d lines on standard error\n", received,
	       server_blocks, capture.lines());

	// After a stalled run the timer may still be queued, and it lives on this stack frame, so it
	// leaves the loop first.
	uloop_timeout_cancel(&resume.t);
	for (test_stream *ts : {&client, &server}) {
		uloop_remove_fd(&loop, &ts->sfd.fd);
		ustream_free(ts->s());
	}
	close(fds[0]);
	close(fds[1]);
	uloop_destroy(&loop);
}

} // namespace

// SPDX-License-Identifier: ISC
// <orvo/orvo.hpp>: descriptor streams. The wrapper keeps the registration and the state
// notification in line with the stream and calls the owner only after the library's read and
// write calls returned; these tests drive it over socket pairs, with the streams on the heap so
// that the sanitizers catch any use of a record after its destruction.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>

#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "cpp_fixture.h"
#include "support.h"
#include "support/heap.h"

using namespace std::chrono_literals;
using orvo_test::run_until;
using orvo_test::socket_pair;

namespace
{

// A stream whose handlers a test sets; without a read handler it collects everything it reads.
struct probe : orvo::stream<probe> {
	std::function<void(probe &, int)> read_fn, write_fn;
	std::function<void(probe &)> state_fn;
	std::string got;
	int reads = 0, writes = 0, states = 0;

	probe(orvo::loop &l, orvo::unique_fd fd, const orvo::stream_limits &lim = {})
	    : orvo::stream<probe>(l, std::move(fd), lim)
	{
	}
	void take_all()
	{
		for (std::string_view v; !(v = peek()).empty();) {
			got += v;
			consume(v.size());
		}
	}
	// Each handler's call is its last use of the object: it may destroy it.
	void on_read(int)
	{
		reads++;
		if (read_fn)
			read_fn(*this, 0);
		else
			take_all();
	}
	void on_write(int n)
	{
		writes++;
		if (write_fn)
			write_fn(*this, n);
	}
	void on_state()
	{
		states++;
		if (state_fn)
			state_fn(*this);
	}
};

bool watches(probe &s, unsigned flag)
{
	return s.registered() && (s.native()->fd.flags & flag);
}

// Reads what the peer end has, without blocking.
std::string drain(int fd)
{
	std::string out;
	char buf[65536];
	ssize_t n;
	while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
		out.append(buf, size_t(n));
	return out;
}

std::string pattern(size_t n)
{
	std::string s(n, '\0');
	for (size_t i = 0; i < n; i++)
		s[i] = char('a' + i % 23);
	return s;
}

TEST(CppStream, EchoesLinesAndReadsInput)
{
	orvo::loop l;
	socket_pair p;
	probe s{l, p.take_a()};
	s.read_fn = [](probe &self, int) {
		for (std::string_view v; (v = self.peek()).find('\n') != std::string_view::npos;) {
			const size_t line = v.find('\n') + 1;
			EXPECT_TRUE(self.writef("%.*s", int(line), v.data()));
			self.consume(line);
		}
	};
	EXPECT_TRUE(watches(s, ULOOP_FD_READ));
	EXPECT_FALSE(watches(s, ULOOP_FD_WRITE));
	p.send("one\ntw");
	p.send("o\nthree");
	std::string echoed;
	EXPECT_TRUE(run_until(l, [&] { return (echoed += drain(p.b)) == "one\ntwo\n"; }));
	EXPECT_EQ(s.buffered(), 5); // "three" waits for its line end
	EXPECT_EQ(s.peek(), "three");
}

// What the descriptor does not take waits in the write chain; the wrapper watches for output
// exactly while it waits, flushes, reports the flush, and goes back to input only.
TEST(CppStream, WatchesForOutputWhileBytesWait)
{
	orvo::loop l;
	socket_pair p;
	int sndbuf = 4096;
	ASSERT_EQ(setsockopt(p.a, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf), 0);
	probe s{l, p.take_a()};
	const std::string data = pattern(1 << 20);
	auto r = s.write(data);
	ASSERT_TRUE(r);
	EXPECT_EQ(r.value(), data.size());
	EXPECT_GT(s.pending(), 0);
	EXPECT_TRUE(watches(s, ULOOP_FD_WRITE));
	std::string received;
	EXPECT_TRUE(run_until(l, [&] {
		received += drain(p.b);
		return received.size() == data.size() && s.pending() == 0;
	}));
	EXPECT_TRUE(received == data);
	EXPECT_GT(s.writes, 0);
	EXPECT_TRUE(watches(s, ULOOP_FD_READ));
	EXPECT_FALSE(watches(s, ULOOP_FD_WRITE));
	EXPECT_TRUE(s.flush());
}

// A read chain that fills before the descriptor runs dry stops the library's reading. The
// descriptor is edge-triggered, so no report comes for the rest: the wrapper must read on once the
// owner has made room, and resume when the owner consumes or unblocks later.
TEST(CppStream, ReadsOnAfterAFullReadChainEmpties)
{
	enum class owner { consumes_at_once, consumes_later, blocks_then_unblocks };
	for (owner how : {owner::consumes_at_once, owner::consumes_later, owner::blocks_then_unblocks}) {
		SCOPED_TRACE(int(how));
		orvo::loop l;
		socket_pair p;
		probe s{l, p.take_a(), {.read_buf_size = 64}};
		if (how == owner::consumes_later)
			s.read_fn = [](probe &, int) {};
		if (how == owner::blocks_then_unblocks)
			s.read_fn = [](probe &self, int) {
				self.take_all();
				self.block_reading(true);
			};
		orvo::timer later{l, [&] {
			                  s.block_reading(false);
			                  s.take_all();
		                  }};
		const std::string data = pattern(10000);
		p.send(data);
		if (how != owner::consumes_at_once) {
			EXPECT_TRUE(run_until(l, [&] { return s.reads > 0; }));
			EXPECT_FALSE(watches(s, ULOOP_FD_READ));
			later.start(1ms);
			s.read_fn = nullptr;
		}
		EXPECT_TRUE(run_until(l, [&] { return s.got.size() == data.size(); }));
		EXPECT_TRUE(s.got == data);
		EXPECT_TRUE(watches(s, ULOOP_FD_READ));
	}
}

// A local socket's peer that closes hangs up with its last input still queued: whether the owner
// empties the full read chain at once or only later, every byte arrives, then the end of input.
TEST(CppStream, APeerThatClosesWithInputQueuedLosesNone)
{
	for (bool consumes_later : {false, true}) {
		SCOPED_TRACE(consumes_later);
		orvo::loop l;
		socket_pair p;
		probe s{l, p.take_a(), {.read_buf_size = 64}};
		if (consumes_later)
			s.read_fn = [](probe &, int) {};
		const std::string data = pattern(10000);
		p.send(data);
		close(std::exchange(p.b, -1));
		if (consumes_later) {
			EXPECT_TRUE(run_until(l, [&] { return s.reads > 0; }));
			s.read_fn = nullptr;
			s.take_all();
		}
		EXPECT_TRUE(run_until(l, [&] { return s.eof(); }));
		EXPECT_EQ(s.got.size(), data.size());
		EXPECT_TRUE(s.got == data);
		EXPECT_TRUE(s.hangup());
	}
}

// The state notification reaches the owner without any scheduling of its own: at the end of input
// (after the last echo went out), on a write failure, on a hang-up, and for a stream that never
// had a descriptor.
TEST(CppStream, StateNotificationReachesTheOwner)
{
	auto cases = [] {
		signal(SIGPIPE, SIG_IGN); // writes to a closed peer fail with EPIPE
		enum class event { end_of_input, write_failure, hang_up, no_descriptor };
		for (event e :
		     {event::end_of_input, event::write_failure, event::hang_up, event::no_descriptor}) {
			SCOPED_TRACE(int(e));
			orvo::loop l;
			socket_pair p;
			probe s{l, e == event::no_descriptor ? orvo::unique_fd() : p.take_a()};
			switch (e) {
			case event::end_of_input:
				p.send("last words");
				shutdown(p.b, SHUT_WR);
				break;
			case event::write_failure:
				close(std::exchange(p.b, -1));
				EXPECT_TRUE(run_until(l, [&] { return s.eof(); }));
				EXPECT_FALSE(s.write("to nobody"));
				EXPECT_EQ(s.write("again").error(), EPIPE);
				break;
			case event::hang_up:
				close(std::exchange(p.b, -1));
				break;
			case event::no_descriptor:
				break;
			}
			EXPECT_TRUE(run_until(l, [&] { return s.states > 0; }));
			EXPECT_EQ(s.states, 1);
			EXPECT_FALSE(s.registered());
			switch (e) {
			case event::end_of_input:
				EXPECT_TRUE(s.eof());
				EXPECT_EQ(s.got, "last words");
				break;
			case event::write_failure:
				EXPECT_TRUE(s.write_error());
				EXPECT_EQ(s.error(), EPIPE);
				break;
			case event::hang_up:
				EXPECT_TRUE(s.hangup() || s.eof());
				break;
			case event::no_descriptor:
				EXPECT_TRUE(s.hangup());
				EXPECT_EQ(s.error(), EBADF);
				break;
			}
		}
	};
	EXPECT_CHILD_OK(cases);
}

// Each handler may destroy its stream, or move it; the library never reads the old record after
// the handler, and a moved stream goes on with the rest of the dispatch and with later input.
TEST(CppStream, DestroyedOrMovedInsideItsHandlers)
{
	enum class act { destroy_in_read, destroy_in_write, destroy_in_state, move_in_read, move_in_write };
	for (act a : {act::destroy_in_read, act::destroy_in_write, act::destroy_in_state, act::move_in_read,
	              act::move_in_write}) {
		SCOPED_TRACE(int(a));
		orvo::loop l;
		socket_pair p;
		int sndbuf = 4096;
		ASSERT_EQ(setsockopt(p.a, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf), 0);
		std::unique_ptr<probe> s = std::make_unique<probe>(l, p.take_a());
		std::optional<probe> moved;
		bool acted = false;
		auto act_now = [&](probe &self) {
			acted = true;
			if (a == act::move_in_read || a == act::move_in_write) {
				moved.emplace(std::move(self));
				moved->read_fn = nullptr;
				moved->write_fn = nullptr;
			}
			s.reset(); // last: this handler's own closure goes with the stream
		};
		const std::string big = pattern(200000);
		switch (a) {
		case act::destroy_in_read:
		case act::move_in_read:
			s->read_fn = [&](probe &self, int) {
				self.take_all();
				act_now(self);
			};
			p.send("x");
			break;
		case act::destroy_in_write:
		case act::move_in_write:
			s->write_fn = [&](probe &self, int) { act_now(self); };
			ASSERT_TRUE(s->write(big));
			break;
		case act::destroy_in_state:
			s->state_fn = [&](probe &self) { act_now(self); };
			shutdown(p.b, SHUT_WR);
			break;
		}
		std::string received;
		EXPECT_TRUE(run_until(l, [&] {
			received += drain(p.b);
			return acted;
		}));
		EXPECT_FALSE(s);
		if (moved) {
			p.send("later");
			EXPECT_TRUE(run_until(l, [&] {
				received += drain(p.b);
				return moved->got.ends_with("later") && moved->pending() == 0;
			}));
			EXPECT_TRUE(moved->registered());
			if (a == act::move_in_write) {
				EXPECT_TRUE(received == big);
			}
		}
	}
}

// A move takes over the registration and a state notification already scheduled: only the new
// object hears it.
TEST(CppStream, MoveTakesOverAScheduledNotification)
{
	orvo::loop l;
	socket_pair p;
	const probe *notified = nullptr;
	auto s = std::make_unique<probe>(l, p.take_a());
	s->state_fn = [&](probe &self) { notified = &self; };
	p.send("bye");
	shutdown(p.b, SHUT_WR);
	ASSERT_TRUE(run_until(l, [&] { return s->eof(); }));
	ASSERT_TRUE(s->native()->stream.state_change.pending);
	probe moved{std::move(*s)};
	EXPECT_FALSE(s->native()->stream.state_change.pending);
	EXPECT_EQ(s->fd(), -1);
	EXPECT_EQ(s->buffered(), 0);
	s.reset();
	EXPECT_TRUE(run_until(l, [&] { return notified != nullptr; }));
	EXPECT_EQ(notified, &moved);
	EXPECT_EQ(moved.got, "bye");
}

// A write to a peer that is gone fails with EPIPE and never raises SIGPIPE, whether the stream
// writes at once or flushes what waited, over a socket or a pipe, before any run of the loop; the
// error number stays for every later write. SIGPIPE keeps its default action in the child.
TEST(CppStream, WritesToAGonePeerFailWithEpipeAndRaiseNoSignal)
{
	auto cases = [] {
		signal(SIGPIPE, SIG_DFL);
		const std::string big = pattern(256 * 1024);
		for (bool over_pipe : {false, true})
			for (bool buffered_first : {false, true}) {
				SCOPED_TRACE(std::string(over_pipe ? "pipe" : "socket") +
				             (buffered_first ? ", flushed" : ", direct"));
				orvo::loop l;
				int ends[2];
				if (over_pipe) {
					ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
					std::swap(ends[0], ends[1]); // ends[0] the stream's (writing) end
					fcntl(ends[0], F_SETPIPE_SZ, 4096);
				} else {
					ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends),
					          0);
					int sndbuf = 4096;
					setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
				}
				probe s{l, orvo::unique_fd(ends[0])};
				if (buffered_first) {
					ASSERT_TRUE(s.write(big));
					ASSERT_GT(s.pending(), 0);
					close(ends[1]);
					EXPECT_FALSE(s.flush());
				} else {
					close(ends[1]);
					EXPECT_EQ(s.write(big).error(), EPIPE);
				}
				EXPECT_TRUE(s.write_error());
				EXPECT_EQ(s.error(), EPIPE);
				EXPECT_EQ(s.write("again").error(), EPIPE);
			}
	};
	EXPECT_CHILD_OK(cases);
}

// The stream keeps its own registration, so it has nothing to remind its owner of: standard error
// stays empty through a whole echo, its end and the stream's destruction.
TEST(CppStream, WritesNothingToStandardError)
{
	auto body = [] {
		FILE *captured = tmpfile();
		ASSERT_NE(captured, nullptr);
		fflush(stderr);
		const int saved = dup(2);
		dup2(fileno(captured), 2);
		{
			orvo::loop l;
			socket_pair p;
			probe s{l, p.take_a()};
			s.read_fn = [](probe &self, int) {
				const std::string_view v = self.peek();
				(void)self.write(v);
				self.consume(v.size());
			};
			p.send("ping");
			std::string echoed;
			EXPECT_TRUE(run_until(l, [&] { return (echoed += drain(p.b)) == "ping"; }));
			shutdown(p.b, SHUT_WR);
			EXPECT_TRUE(run_until(l, [&] { return s.states > 0; }));
			EXPECT_TRUE(s.flush());
		}
		fflush(stderr);
		dup2(saved, 2);
		close(saved);
		EXPECT_EQ(ftell(captured), 0L) << "the stream wrote to standard error";
		fclose(captured);
	};
	EXPECT_CHILD_OK(body);
}

// What on_read writes while nothing waits leaves in one write once on_read returns, also when
// on_read ends by destroying its stream. Over a packet socket each write is one packet.
TEST(CppStream, GathersTheWritesOfOneOnRead)
{
	for (bool destroyed : {false, true}) {
		SCOPED_TRACE(destroyed ? "destroyed in on_read" : "kept");
		orvo::loop l;
		int sv[2];
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
		orvo::unique_fd peer(sv[1]);
		auto s = std::make_unique<probe>(l, orvo::unique_fd(sv[0]));
		EXPECT_EQ(s->native()->stream.write_bufs.buf_size, 4096);
		s->read_fn = [&](probe &self, int) {
			for (int i = 0; i < 16; i++)
				EXPECT_TRUE(self.writef("answer %02d\n", i));
			EXPECT_FALSE(
			    watches(self, ULOOP_FD_WRITE)); // the answers go out at the end: no epoll_ctl
			self.consume(size_t(self.buffered()));
			if (destroyed)
				s.reset();
		};
		ASSERT_EQ(send(peer.get(), "sixteen questions", 17, 0), 17);
		char packet[4096];
		ssize_t n = -1;
		EXPECT_TRUE(run_until(l, [&] {
			return n > 0 || (n = recv(peer.get(), packet, sizeof packet, MSG_DONTWAIT)) > 0;
		}));
		EXPECT_EQ(n, 16 * 10) << "the answers left in more than one write";
		EXPECT_EQ(std::string_view(packet, 10), "answer 00\n");
		EXPECT_EQ(s == nullptr, destroyed);
		if (s) {
			EXPECT_EQ(s->writes, 0); // the gathered flush is no flush the owner waited for
		}
	}
}

// What on_read writes leaves in order, counted by pending() until it is out, whether it fits the
// gathering area, outgrows it, or meets a socket that takes nothing at the moment.
TEST(CppStream, GatheredAnswersLeaveInOrderWhateverTheSocketTakes)
{
	enum class socket_state { room, full };
	struct {
		const char *name;
		int answers, answer_size;
		socket_state state;
	} const cases[] = {
	    {"fits", 16, 100, socket_state::room},
	    {"outgrows the area", 40, 500, socket_state::room},
	    {"socket full", 16, 100, socket_state::full},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		orvo::loop l;
		socket_pair p;
		auto s = std::make_unique<probe>(l, p.take_a());
		std::string expected;
		if (c.state == socket_state::full) { // filled behind the stream's back
			const std::string filler = pattern(4096);
			while (send(s->fd(), filler.data(), filler.size(), MSG_DONTWAIT) > 0)
				expected += filler;
		}
		std::string answers;
		for (int i = 0; i < c.answers; i++)
			answers += std::string(size_t(c.answer_size - 1), char('a' + i % 26)) + "\n";
		expected += answers;
		int pending_in_on_read = -1;
		s->read_fn = [&](probe &self, int) {
			for (int i = 0; i < c.answers; i++)
				EXPECT_TRUE(self.write(std::string_view(answers).substr(
				    size_t(i * c.answer_size), size_t(c.answer_size))));
			pending_in_on_read = self.pending();
			self.consume(size_t(self.buffered()));
		};
		p.send("questions");
		std::string received;
		EXPECT_TRUE(run_until(l, [&] {
			if (pending_in_on_read < 0) // the peer reads only once on_read has answered
				return false;
			received += drain(p.b);
			return received.size() >= expected.size() && s->pending() == 0;
		}));
		EXPECT_EQ(pending_in_on_read, int(answers.size()));
		EXPECT_TRUE(received == expected);
		EXPECT_FALSE(s->write_error());
		EXPECT_FALSE(watches(*s, ULOOP_FD_WRITE));
	}
}

// flush() inside on_read sends what on_read wrote so far at once, and on_write hears of it; an
// answer that meets a peer gone is a write error with EPIPE, told by on_state.
TEST(CppStream, GatheredAnswersFlushedEarlyOrFailing)
{
	{
		orvo::loop l;
		socket_pair p;
		auto s = std::make_unique<probe>(l, p.take_a());
		std::string before_return;
		s->read_fn = [&](probe &self, int) {
			EXPECT_TRUE(self.write(std::string_view("early\n")));
			EXPECT_TRUE(self.flush());
			before_return = drain(p.b);
			EXPECT_TRUE(self.write(std::string_view("late\n")));
			self.consume(size_t(self.buffered()));
		};
		p.send("q");
		std::string received;
		EXPECT_TRUE(run_until(l, [&] { return (received += drain(p.b)) == "late\n"; }));
		EXPECT_EQ(before_return, "early\n");
		EXPECT_EQ(s->writes, 1);
	}
	{
		orvo::loop l;
		socket_pair p;
		auto s = std::make_unique<probe>(l, p.take_a());
		s->read_fn = [](probe &self, int) {
			EXPECT_TRUE(self.write(std::string_view("lost\n")));
			self.consume(size_t(self.buffered()));
		};
		p.send("q");
		ASSERT_EQ(shutdown(p.b, SHUT_RD), 0);
		EXPECT_TRUE(run_until(l, [&] { return s->states > 0; }));
		EXPECT_TRUE(s->write_error());
		EXPECT_EQ(s->error(), EPIPE);
	}
}

// A stream at rest holds no write buffer unless its owner asks to keep some: an answer gathered in
// on_read and written at once takes no buffer at all, output that waits for room in the socket
// takes buffers and gives them back once written; an owner's write_min_bufs keeps its buffers.
TEST(CppStream, AStreamAtRestHoldsNoWriteBuffer)
{
	struct {
		const char *name;
		int write_min_bufs;
		int kept; // write buffers held once output that waited is out
	} const cases[] = {{"default", 0, 0}, {"two kept", 2, 2}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		orvo::loop l;
		socket_pair p;
		int sndbuf = 4096;
		ASSERT_EQ(setsockopt(p.a, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf), 0);
		orvo::stream_limits lim;
		lim.write_min_bufs = c.write_min_bufs;
		auto s = std::make_unique<probe>(l, p.take_a(), lim);
		s->read_fn = [](probe &self, int) {
			EXPECT_TRUE(self.write(std::string_view("an answer\n")));
			self.consume(size_t(self.buffered()));
		};
		const ustream_buf_list &w = s->native()->stream.write_bufs;
		char got[64];
		for (int round = 0; round < 3; round++) {
			const orvo_test::heap_counters before = orvo_test::heap;
			p.send("a question");
			ssize_t n = -1;
			EXPECT_TRUE(run_until(
			    l, [&] { return n > 0 || (n = recv(p.b, got, sizeof got, MSG_DONTWAIT)) > 0; }));
			EXPECT_EQ(n, 10);
			EXPECT_EQ(w.nbufs, 0);
			if (round > 0) { // the read buffer is made by the first
				EXPECT_EQ(orvo_test::heap.allocs - before.allocs, 0u);
			}
		}
		// Output that waits for room runs through many buffers and leaves the kept ones only.
		const std::string data = pattern(1 << 18);
		ASSERT_TRUE(s->write(data));
		EXPECT_GT(w.nbufs, 2);
		std::string received;
		EXPECT_TRUE(run_until(l, [&] {
			received += drain(p.b);
			return received.size() == data.size() && s->pending() == 0;
		}));
		EXPECT_TRUE(received == data);
		EXPECT_EQ(w.nbufs, c.kept);
		EXPECT_EQ(w.first == nullptr, c.kept == 0);
	}
}

// next_line hands out complete lines one by one; a line without its end within the limit, or one
// that fills the read buffer, is too long and leaves the bytes in place.
TEST(CppStream, NextLineWithItsLimitAndTheTooLongCase)
{
	orvo::loop l;
	socket_pair p;
	probe s{l, p.take_a(), {.read_buf_size = 64}};
	s.read_fn = [](probe &, int) {}; // the bytes stay for next_line
	p.send("GET / HTTP/1.1\r\nHost: a.example\r\nAcc");
	ASSERT_TRUE(run_until(l, [&] { return s.buffered() == 36; }));
	struct {
		size_t limit;
		std::string_view text;
		bool too_long;
	} steps[] = {
	    {SIZE_MAX, "GET / HTTP/1.1\r\n", false},
	    {10, "", true}, // "Host: a.example\r\n" is 17 bytes
	    {17, "Host: a.example\r\n", false},
	    {SIZE_MAX, "", false}, // "Acc" waits for its end
	};
	for (const auto &step : steps) {
		const orvo::line got = s.next_line(step.limit);
		EXPECT_EQ(got.text, step.text) << step.limit;
		EXPECT_EQ(got.too_long, step.too_long) << step.limit;
		s.consume(got.text.size());
	}
	EXPECT_EQ(s.peek(), "Acc");
	p.send(std::string(61, 'x')); // fills the 64-byte buffer without an end of line
	ASSERT_TRUE(run_until(l, [&] { return s.buffered() == 64; }));
	EXPECT_TRUE(s.next_line().too_long);
	s.consume(size_t(s.buffered()));
	p.send("ok\n");
	EXPECT_TRUE(run_until(l, [&] { return s.next_line().text == "ok\n"; }));
}

// poll reads and writes at once, without the loop: the handlers follow as after a readiness report.
TEST(CppStream, PollReadsAndWritesWithoutTheLoop)
{
	orvo::loop l;
	socket_pair p;
	probe s{l, p.take_a()};
	EXPECT_FALSE(s.poll());
	p.send("now");
	EXPECT_TRUE(s.poll());
	EXPECT_EQ(s.got, "now");
	EXPECT_EQ(s.reads, 1);
	EXPECT_EQ(s.writes, 0); // nothing waited to be written
}

// A short read ends reading only where it took all that was queued: over a packet socket each read
// takes one packet, so both packets that wait are read; over a pipe and a stream socket the bytes
// written in two pieces arrive too, and data with the peer's shutdown still ends in the end of input.
TEST(CppStream, ReadsAllThatWaitsWhateverTheDescriptor)
{
	for (int type : {int(SOCK_SEQPACKET), int(SOCK_STREAM), -1}) {
		SCOPED_TRACE(type);
		orvo::loop l;
		int ends[2];
		if (type < 0) {
			ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
		} else {
			ASSERT_EQ(socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, ends), 0);
		}
		probe s{l, orvo::unique_fd(ends[0])};
		ASSERT_EQ(write(ends[1], "one", 3), 3);
		ASSERT_EQ(write(ends[1], "two", 3), 3);
		close(ends[1]);
		EXPECT_TRUE(run_until(l, [&] { return s.states > 0; }));
		EXPECT_EQ(s.got, "onetwo");
		EXPECT_TRUE(s.eof());
	}
}

} // namespace

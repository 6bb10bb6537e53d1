// SPDX-License-Identifier: ISC
// <orvo/orvo.hpp>: the loop, timers, watched descriptors and children. Each wrapper is moved,
// destroyed while registered and destroyed or moved inside its own handler, with the wrappers on
// the heap so that the sanitizers catch any later use of their records.
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cpp_fixture.h"
#include "support.h"

using namespace std::chrono_literals;
using orvo_test::run_reaping;
using orvo_test::run_until;
using orvo_test::socket_pair;

namespace
{

// ---- loop ----

TEST(CppLoop, StopFromAHandlerEndsRun)
{
	orvo::loop l;
	ASSERT_TRUE(l);
	ASSERT_TRUE(l.init_status());
	int fired = 0;
	orvo::timer t{l, [&] {
		              fired++;
		              l.stop();
	              }};
	t.start(1ms);
	l.run();
	EXPECT_EQ(fired, 1);
	EXPECT_TRUE(l.stopped());
}

// stop() from a signal handler: the signal interrupts the wait, and the pass that follows ends run().
orvo::loop *signalled_loop = nullptr;

TEST(CppLoop, StopFromASignalHandlerEndsRun)
{
	auto body = [] {
		orvo::loop l;
		signalled_loop = &l;
		struct sigaction sa {
		};
		sa.sa_handler = [](int) { signalled_loop->stop(); };
		sigaction(SIGUSR1, &sa, nullptr);
		const pid_t parent = getpid();
		const pid_t sender = fork();
		if (sender == 0) {
			usleep(20 * 1000);
			kill(parent, SIGUSR1);
			orvo_test::child_exit(0);
		}
		l.run(); // nothing registered: the wait has no limit, and only the signal ends it
		EXPECT_TRUE(l.stopped());
		waitpid(sender, nullptr, 0);
		signalled_loop = nullptr;
	};
	EXPECT_CHILD_OK(body);
}

TEST(CppLoopDeathTest, DestroyedBeforeWhatIsBoundToItAborts)
{
	auto destroy_loop_first = [] {
		auto *l = new orvo::loop;
		auto *t = new orvo::timer{*l, [] {}};
		(void)t;
		delete l;
	};
	EXPECT_DEATH(destroy_loop_first(), "orvo::loop: destroyed while objects bound to it still exist");
}

// A result is a value or a failure: made from a success status, or asked for the value of a
// failure, it aborts with a message instead of handing out a value that was never there.
TEST(CppResultDeathTest, MisuseIsLoud)
{
	EXPECT_DEATH(
	    {
		    orvo::result<int> r{orvo::status()};
		    (void)r;
	    },
	    "orvo::result: made from a success status");
	EXPECT_DEATH(
	    {
		    orvo::result<int> r{orvo::status::failure(ENOENT)};
		    (void)r.value();
	    },
	    "orvo::result: value\\(\\) of a failure");
	orvo::result<int> fine{7};
	EXPECT_EQ(fine.value(), 7);
}

// ---- timers ----

// Durations become the library's milliseconds rounded up, within the signed 32-bit range.
TEST(CppTimer, DurationsRoundUpAndClamp)
{
	struct {
		std::chrono::nanoseconds d;
		int ms;
	} cases[] = {
	    {0ns, 0},
	    {1ns, 1},
	    {1ms, 1},
	    {1500us, 2},
	    {-1500us, -1},
	    {24h * 30, INT_MAX},
	    {-24h * 30, INT_MIN},
	};
	for (const auto &c : cases)
		EXPECT_EQ(orvo::detail::to_ms(c.d), c.ms) << c.d.count() << " ns";
	EXPECT_EQ(orvo::detail::to_ms(std::chrono::duration<double>(0.0101)), 11);
}

// A timer never fires before its time, though the loop counts a timer due up to a millisecond
// ahead of its expiry: each of these, started at some phase of the clock, is measured from before
// its start to its handler.
TEST(CppTimer, NeverFiresEarly)
{
	orvo::loop l;
	std::chrono::steady_clock::time_point started;
	std::chrono::nanoseconds wanted{}, shortest = 1h;
	bool fired = false;
	orvo::timer t{l, [&] {
		              shortest =
		                  std::min(shortest, std::chrono::steady_clock::now() - started - wanted);
		              fired = true;
	              }};
	for (int round = 0; round < 40; round++) {
		wanted = std::chrono::microseconds(1000 * (1 + round % 4) + 137 * round % 1000);
		fired = false;
		started = std::chrono::steady_clock::now();
		t.start(wanted);
		ASSERT_TRUE(run_until(l, [&] { return fired; }));
	}
	EXPECT_GE(shortest, 0ns) << "a timer fired " << -shortest.count() << " ns early";
}

TEST(CppTimer, RestartsFromItsHandlerAndReportsRemaining)
{
	orvo::loop l;
	int fired = 0;
	orvo::timer t{l, [&](auto &self) {
		              if (++fired < 3)
			              self.start(1ms);
	              }};
	EXPECT_FALSE(t.remaining());
	t.start(1h);
	ASSERT_TRUE(t.remaining());
	EXPECT_GT(*t.remaining(), 59min);
	t.start(0ms); // a pending timer is moved to the new time
	EXPECT_LE(*t.remaining(), 0ms);
	EXPECT_TRUE(run_until(l, [&] { return fired == 3; }));
	EXPECT_FALSE(t.pending());
	EXPECT_FALSE(t.stop());
}

// A moved pending timer takes the other's place: due at once, the three fire in their order.
TEST(CppTimer, MovedWhilePendingKeepsItsPlace)
{
	orvo::loop l;
	std::string order;
	auto mark = [&](char c) { return [&order, c] { order += c; }; };
	using T = orvo::timer<decltype(mark('x'))>;
	T a{l, mark('a')}, c{l, mark('c')};
	auto b = std::make_unique<T>(l, mark('b'));
	a.start(0ms);
	b->start(0ms);
	c.start(0ms);
	auto moved = std::make_unique<T>(std::move(*b));
	b.reset();
	EXPECT_TRUE(moved->pending());
	EXPECT_TRUE(run_until(l, [&] { return order.size() == 3; }));
	EXPECT_EQ(order, "abc");

	// Move assignment (of a handler that can be assigned) withdraws the target's own time first.
	struct append {
		std::string *to;
		char c;
		void operator()() const { *to += c; }
	};
	orvo::timer<append> d{l, {&order, 'd'}}, e{l, {&order, 'e'}};
	d.start(0ms);
	e.start(1h);
	e = std::move(d);
	EXPECT_TRUE(run_until(l, [&] { return order.size() == 4; }));
	EXPECT_EQ(order, "abcd");
	EXPECT_FALSE(e.pending());
}

TEST(CppTimer, DestroyedWhilePendingNeverFires)
{
	orvo::loop l;
	bool fired = false;
	auto t = std::make_unique<orvo::timer<std::function<void()>>>(l, [&] { fired = true; });
	t->start(0ms);
	t.reset();
	orvo::timer after{l, [] {}};
	after.start(5ms);
	EXPECT_TRUE(run_until(l, [&] { return !after.pending(); }));
	EXPECT_FALSE(fired);
}

// Inside its handler a timer may be destroyed, or moved elsewhere and started there.
TEST(CppTimer, DestroyedOrMovedInsideItsHandler)
{
	struct handler {
		std::unique_ptr<orvo::timer<handler>> *holder;
		std::optional<orvo::timer<handler>> *moved_to;
		int *fired;
		void operator()(orvo::timer<handler> &self)
		{
			++*fired;
			if (*fired > 1)
				return;
			if (moved_to) {
				moved_to->emplace(std::move(self));
				(*moved_to)->start(1ms);
			}
			holder->reset(); // the running timer's own record goes away
		}
	};
	for (bool move : {false, true}) {
		SCOPED_TRACE(move ? "moved" : "destroyed");
		orvo::loop l;
		int fired = 0;
		std::optional<orvo::timer<handler>> moved_to;
		std::unique_ptr<orvo::timer<handler>> holder;
		holder = std::make_unique<orvo::timer<handler>>(
		    l, handler{&holder, move ? &moved_to : nullptr, &fired});
		holder->start(0ms);
		orvo::timer other{l, [] {}}; // due in the same pass, after the destroyed one
		other.start(0ms);
		EXPECT_TRUE(run_until(l, [&] { return fired == (move ? 2 : 1) && !other.pending(); }));
		EXPECT_EQ(fired, move ? 2 : 1);
		EXPECT_FALSE(holder);
	}
}

TEST(CppTimer, MemberFunctionHandler)
{
	struct owner {
		int ticks = 0;
		void tick() { ticks++; }
	} o;
	orvo::loop l;
	orvo::timer<orvo::method<&owner::tick>> t{l, &o};
	t.start(0ms);
	EXPECT_TRUE(run_until(l, [&] { return o.ticks == 1; }));
}

// ---- watched descriptors ----

struct io_log {
	int calls = 0;
	orvo::events last = orvo::events::none;
};

// Reads one byte each time it is called (level-triggered watches come back for the rest).
struct byte_reader {
	io_log *log;
	void operator()(orvo::watch<byte_reader> &w, orvo::events ev)
	{
		char c;
		log->calls++;
		log->last = ev;
		(void)!read(w.fd(), &c, 1);
	}
};
using reader_watch = orvo::watch<byte_reader>;

TEST(CppWatch, DeliversEventsAndReleasesItsDescriptor)
{
	orvo::loop l;
	socket_pair p;
	io_log log;
	reader_watch w{l, p.take_a(), byte_reader{&log}};
	ASSERT_TRUE(w.start(orvo::events::read));
	EXPECT_TRUE(w.registered());
	EXPECT_EQ(w.interest(), orvo::events::read);
	EXPECT_TRUE(fcntl(w.fd(), F_GETFL) & O_NONBLOCK);
	p.send("x");
	EXPECT_TRUE(run_until(l, [&] { return log.calls == 1; }));
	EXPECT_EQ(log.last, orvo::events::read);

	orvo::unique_fd back = w.release();
	EXPECT_FALSE(w.registered());
	EXPECT_EQ(w.fd(), -1);
	EXPECT_TRUE(orvo_test::fd_open(back.get()));

	orvo::loop other;
	reader_watch bad{other, orvo::unique_fd(), byte_reader{&log}};
	EXPECT_EQ(bad.start(orvo::events::read).error(), EBADF);
}

// The record leaves the loop before the descriptor is closed. A duplicate keeps the open file in
// the epoll set after a close, so a watch that closed first would be reported after it is gone.
TEST(CppWatch, DestroyedWhileRegisteredIsRemovedBeforeTheClose)
{
	orvo::loop l;
	socket_pair p;
	io_log log;
	const int dup_of_a = dup(p.a);
	auto w = std::make_unique<reader_watch>(l, p.take_a(), byte_reader{&log});
	ASSERT_TRUE(w->start(orvo::events::read));
	const int number = w->fd();
	w.reset();
	EXPECT_FALSE(orvo_test::fd_open(number));
	p.send("x");
	orvo::timer t{l, [] {}};
	t.start(20ms);
	EXPECT_TRUE(run_until(l, [&] { return !t.pending(); }));
	EXPECT_EQ(log.calls, 0);
	close(dup_of_a);
}

// Two descriptors reported by one wait; whichever handler runs first destroys (or moves) the other
// watch, whose entry still waits in the batch. That entry must not reach the old record; a moved
// watch hears from the kernel again, since registering looks at the descriptor's present state.
struct batch_shared;
struct batch_handler {
	batch_shared *sh;
	int me;
	void operator()(orvo::watch<batch_handler> &self, orvo::events);
};
struct batch_shared {
	std::unique_ptr<orvo::watch<batch_handler>> w[2];
	std::optional<orvo::watch<batch_handler>> moved;
	bool move = false, acted = false;
	int calls[2] = {0, 0};
};
void batch_handler::operator()(orvo::watch<batch_handler> &self, orvo::events)
{
	char c;
	sh->calls[me]++;
	(void)!read(self.fd(), &c, 1);
	if (std::exchange(sh->acted, true))
		return;
	if (sh->move)
		sh->moved.emplace(std::move(*sh->w[1 - me]));
	sh->w[1 - me].reset();
}

TEST(CppWatch, DestroyedOrMovedWhileItsEventWaitsInTheBatch)
{
	for (bool move : {false, true}) {
		SCOPED_TRACE(move ? "moved" : "destroyed");
		orvo::loop l;
		socket_pair p[2];
		batch_shared sh;
		sh.move = move;
		for (int i = 0; i < 2; i++) {
			sh.w[i] = std::make_unique<orvo::watch<batch_handler>>(l, p[i].take_a(),
			                                                       batch_handler{&sh, i});
			ASSERT_TRUE(sh.w[i]->start(orvo::events::read));
		}
		p[0].send("x");
		p[1].send("y");
		auto total = [&] { return sh.calls[0] + sh.calls[1]; };
		EXPECT_TRUE(run_until(
		    l, [&] { return total() == (move ? 2 : 1); }, 500ms));
		orvo::timer settle{l, [] {}};
		settle.start(20ms);
		EXPECT_TRUE(run_until(l, [&] { return !settle.pending(); }));
		EXPECT_EQ(total(), move ? 2 : 1);
		EXPECT_EQ(sh.moved.has_value(), move);
		if (move) {
			EXPECT_TRUE(sh.moved->registered());
		}
	}
}

// Inside its handler a watch is destroyed, or moved and the old one destroyed, after a nested pass
// set events aside for it (edge-triggered) or entered it again (level-triggered). The loop must
// not come back to the old record; a moved watch goes on receiving.
TEST(CppWatch, DestroyedOrMovedInsideItsHandler)
{
	struct nested {
		orvo::loop *l;
		const socket_pair *p;
		std::unique_ptr<orvo::watch<nested>> *holder;
		std::optional<orvo::watch<nested>> *moved_to;
		int *calls;
		void operator()(orvo::watch<nested> &self, orvo::events)
		{
			char buf[8];
			const int call = ++*calls;
			while (read(self.fd(), buf, sizeof buf) > 0) {
			}
			if (call > 1 || &self != holder->get())
				return;
			p->send("more");     // a new edge while this handler runs
			(void)l->run_once(); // edge: set aside for after the return; level: entered again
			if (moved_to)
				moved_to->emplace(std::move(self));
			holder->reset();
		}
	};
	for (orvo::events mode : {orvo::events::edge, orvo::events::none}) {
		for (bool move : {false, true}) {
			SCOPED_TRACE(testing::Message() << (mode == orvo::events::edge ? "edge, " : "level, ")
			                                << (move ? "moved" : "destroyed"));
			orvo::loop l;
			socket_pair p;
			int calls = 0;
			std::unique_ptr<orvo::watch<nested>> holder;
			std::optional<orvo::watch<nested>> moved_to;
			holder = std::make_unique<orvo::watch<nested>>(
			    l, p.take_a(), nested{&l, &p, &holder, move ? &moved_to : nullptr, &calls});
			ASSERT_TRUE(holder->start(orvo::events::read | mode));
			p.send("x");
			const int expected = (mode == orvo::events::none ? 2 : 1);
			EXPECT_TRUE(run_until(
			    l, [&] { return calls >= expected && !holder; }, 500ms));
			EXPECT_EQ(calls, expected);
			if (move) {
				ASSERT_TRUE(moved_to && moved_to->registered());
				p.send("again");
				EXPECT_TRUE(run_until(
				    l, [&] { return calls > expected; }, 2000ms));
			}
		}
	}
}

// A moved registered watch keeps its interest and the loop's error flags.
TEST(CppWatch, MoveKeepsInterestAndFlags)
{
	orvo::loop l;
	socket_pair p;
	io_log log;
	reader_watch w{l, p.take_a(), byte_reader{&log}};
	ASSERT_TRUE(w.start(orvo::events::read | orvo::events::keep_on_error));
	close(std::exchange(p.b, -1)); // hang-up, reported with the error flag
	EXPECT_TRUE(run_until(
	    l, [&] { return w.error(); }, 2000ms));
	reader_watch moved{std::move(w)};
	EXPECT_FALSE(w.registered());
	EXPECT_EQ(w.fd(), -1);
	EXPECT_TRUE(moved.registered());
	EXPECT_TRUE(moved.error());
	EXPECT_EQ(moved.interest(), orvo::events::read | orvo::events::keep_on_error);
	const int before = log.calls;
	EXPECT_TRUE(run_until(
	    l, [&] { return log.calls > before; }, 2000ms));
}

// ---- signals ----

// Each signal stays blocked exactly while a watch of it lives, whatever order the watches go in;
// a signal the program had blocked before stays blocked.
TEST(CppSignalWatch, MaskFollowsTheLiveWatchesInAnyOrder)
{
	auto body = [] {
		auto blocked = [](int sig) {
			sigset_t now;
			pthread_sigmask(SIG_BLOCK, nullptr, &now);
			return sigismember(&now, sig) == 1;
		};
		sigset_t own;
		sigemptyset(&own);
		sigaddset(&own, SIGWINCH);
		pthread_sigmask(SIG_BLOCK, &own, nullptr);
		orvo::loop l;
		auto usr1 = std::make_unique<orvo::signal_watch<std::function<void(int)>>>(
		    l, std::initializer_list<int>{SIGUSR1}, [](int) {});
		auto usr2 = std::make_unique<orvo::signal_watch<std::function<void(int)>>>(
		    l, std::initializer_list<int>{SIGUSR2, SIGWINCH}, [](int) {});
		auto again = std::make_unique<orvo::signal_watch<std::function<void(int)>>>(
		    l, std::initializer_list<int>{SIGUSR1}, [](int) {});
		EXPECT_TRUE(blocked(SIGUSR1) && blocked(SIGUSR2));
		usr1.reset(); // the first of two watches of SIGUSR1, out of creation order
		EXPECT_TRUE(blocked(SIGUSR1));
		EXPECT_TRUE(blocked(SIGUSR2));
		again.reset();
		EXPECT_FALSE(blocked(SIGUSR1));
		EXPECT_TRUE(blocked(SIGUSR2));
		usr2.reset();
		EXPECT_FALSE(blocked(SIGUSR2));
		EXPECT_TRUE(blocked(SIGWINCH)) << "the program's own block was lifted";
	};
	EXPECT_CHILD_OK(body);
}

// ---- children ----

TEST(CppChild, DeliversTheStatusAndMoves)
{
	orvo::loop l;
	std::vector<std::string> seen;
	struct report {
		std::vector<std::string> *seen;
		std::string name;
		void operator()(int ws) const
		{
			seen->push_back(name + "=" + std::to_string(WEXITSTATUS(ws)));
		}
	};
	using C = orvo::child<report>;
	const pid_t pid = orvo_test::spawn_exit(7, 20);
	auto first = std::make_unique<C>(l, report{&seen, "first"});
	C second{l, report{&seen, "second"}};
	ASSERT_TRUE(first->start(pid));
	ASSERT_TRUE(second.start(pid));
	EXPECT_EQ(first->start(pid).error(), EBUSY);
	C moved{std::move(*first)}; // takes the first place among the records for pid
	first.reset();
	EXPECT_TRUE(moved.pending());
	EXPECT_EQ(moved.pid(), pid);
	EXPECT_TRUE(run_reaping(l, [&] { return seen.size() == 2; }));
	EXPECT_EQ(seen, (std::vector<std::string>{"first=7", "second=7"}));
	EXPECT_FALSE(moved.pending());
}

// Destroyed while waiting, nothing is called once the child is reaped; destroyed inside its own
// handler, the loop goes on to the next record of the same pid.
TEST(CppChild, DestroyedWhilePendingOrInsideItsHandler)
{
	orvo::loop l;
	int gone_calls = 0, self_calls = 0, last_calls = 0;
	const pid_t pid = orvo_test::spawn_exit(0, 10);
	auto gone = std::make_unique<orvo::child<std::function<void(int)>>>(l, [&](int) { gone_calls++; });
	std::unique_ptr<orvo::child<std::function<void(int)>>> self;
	self = std::make_unique<orvo::child<std::function<void(int)>>>(l, [&](int) {
		self_calls++;
		self.reset();
	});
	orvo::child last{l, [&](int) { last_calls++; }};
	ASSERT_TRUE(gone->start(pid));
	ASSERT_TRUE(self->start(pid));
	ASSERT_TRUE(last.start(pid));
	gone.reset();
	EXPECT_TRUE(run_reaping(l, [&] { return last_calls == 1; }));
	EXPECT_EQ(gone_calls, 0);
	EXPECT_EQ(self_calls, 1);
	EXPECT_FALSE(self);
}

} // namespace

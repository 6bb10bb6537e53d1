// SPDX-License-Identifier: ISC
// <orvo/co.hpp>: cancellation. A task suspended on each kind of awaitable is destroyed (its scope
// cancelled); then the event it waited for happens. Nothing may fire, the registration must be gone
// (a freed record still registered is a use after free the sanitizers report), and the frame freed.
#include <sys/wait.h>

#include <optional>

#include <gtest/gtest.h>

#include "co_fixture.h"
#include "support/heap.h"

using namespace std::chrono_literals;
using orvo_test::run_until;
using orvo_test::socket_pair;
namespace co = orvo::co;

namespace
{

// What the tasks of one case share: the loop, a socket pair, the objects that outlive the task (a
// stream, a queue and a place held by another) and the count of awaits that came back.
struct env {
	orvo::loop l;
	socket_pair pair;
	std::optional<co::stream> stream;
	orvo::task_queue<> queue{l, 1};
	std::optional<co::place> holder;
	pid_t child = -1;
	int resumed = 0;
};

co::task<> on_sleep(env &e)
{
	co_await co::sleep(e.l, 5ms);
	e.resumed++;
}
co::task<> on_readable(env &e)
{
	(void)co_await co::readable(e.l, e.pair.a);
	e.resumed++;
}
co::task<> on_writable(env &e)
{
	(void)co_await co::writable(e.l, e.pair.a);
	e.resumed++;
}
co::task<> on_line(env &e)
{
	(void)co_await e.stream->line();
	e.resumed++;
}
co::task<> on_some(env &e)
{
	(void)co_await e.stream->some();
	e.resumed++;
}
co::task<> on_written(env &e)
{
	(void)co_await e.stream->written();
	e.resumed++;
}
co::task<> on_idle_line(env &e)
{
	e.stream->set_idle_timeout(5ms);
	(void)co_await e.stream->line();
	e.resumed++;
}
co::task<> on_exit(env &e)
{
	(void)co_await co::exited(e.l, e.child);
	e.resumed++;
}
co::task<> on_place(env &e)
{
	co::place p(e.queue);
	(void)co_await p;
	e.resumed++;
}
co::task<> inner_sleep(env &e)
{
	co_await co::sleep(e.l, 5ms);
	e.resumed++;
}
co::task<> on_task(env &e)
{
	co_await inner_sleep(e);
	e.resumed++;
}

// Each case: what to set up before the task, the task, and how to make its event happen.
struct cancel_case {
	const char *name;
	void (*setup)(env &);
	co::task<> (*body)(env &);
	void (*trigger)(env &);
};

void nothing(env &) {}
void own_stream(env &e)
{
	e.stream.emplace(e.l, e.pair.take_a());
}
void full_stream(env &e)
{
	orvo_test::small_send_buffer(e.pair.a);
	own_stream(e);
	static const char block[4096] = {};
	while (e.stream->pending() == 0)
		ASSERT_TRUE(e.stream->write(std::string_view(block, sizeof block)));
}
void full_socket(env &e)
{
	orvo_test::small_send_buffer(e.pair.a);
	ASSERT_EQ(fcntl(e.pair.a, F_SETFL, O_NONBLOCK), 0);
	orvo_test::fill(e.pair.a);
}
void send_line(env &e)
{
	e.pair.send("line\n");
}
void drain_peer(env &e)
{
	ASSERT_EQ(fcntl(e.pair.b, F_SETFL, O_NONBLOCK), 0);
	orvo_test::drain(e.pair.b);
}
void start_child(env &e)
{
	e.child = orvo_test::spawn_exit(0);
}
void reap_child(env &e)
{
	int ws;
	ASSERT_EQ(waitpid(e.child, &ws, 0), e.child); // the loop no longer waits for it
	e.l.reap_children();
}
void take_the_queue(env &e)
{
	e.holder.emplace(e.queue);
	co::scope s;
	bool got = false;
	const auto hold = [](co::place &p, bool &g) -> co::task<> { g = co_await p; };
	ASSERT_TRUE(s.spawn(hold(*e.holder, got)));
	ASSERT_TRUE(run_until(e.l, [&] { return got; }));
}
void free_the_queue(env &e)
{
	e.holder->release();
}

const cancel_case cancel_cases[] = {
    {"Sleep", nothing, on_sleep, nothing},
    {"Readable", nothing, on_readable, send_line},
    {"Writable", full_socket, on_writable, drain_peer},
    {"StreamLine", own_stream, on_line, send_line},
    {"StreamSome", own_stream, on_some, send_line},
    {"StreamWritten", full_stream, on_written, drain_peer},
    {"StreamIdleTimeOut", own_stream, on_idle_line, nothing},
    {"ChildExit", start_child, on_exit, reap_child},
    {"QueuePlace", take_the_queue, on_place, free_the_queue},
    {"AwaitedTask", nothing, on_task, nothing},
};

class CoCancel : public ::testing::TestWithParam<cancel_case>
{
};

TEST_P(CoCancel, DestroyingTheSuspendedTaskWithdrawsWhatItWaitsFor)
{
	const cancel_case &c = GetParam();
	env e;
	c.setup(e);
	ASSERT_FALSE(::testing::Test::HasFatalFailure());
	const orvo_test::heap_counters before = orvo_test::heap;
	{
		co::scope s;
		ASSERT_TRUE(s.spawn(c.body(e)));
		ASSERT_EQ(s.size(), 1u) << "the task did not wait";
	}
	const orvo_test::heap_counters after = orvo_test::heap;
	EXPECT_EQ(after.allocs - before.allocs, after.frees - before.frees) << "the frame was not freed";
	EXPECT_TRUE(e.queue.empty() || e.holder) << "the place stayed on the queue";
	c.trigger(e);
	ASSERT_FALSE(::testing::Test::HasFatalFailure());
	// Long past every wait above (5 ms at most): a record left registered would have fired.
	bool past = false;
	orvo::timer t{e.l, [&] { past = true; }};
	t.start(30ms);
	EXPECT_TRUE(run_until(
	    e.l, [&] { return past; }, 5000ms, true));
	EXPECT_EQ(e.resumed, 0);
	if (e.holder) {
		EXPECT_TRUE(e.queue.empty()) << "the destroyed place kept its turn";
	}
}

co::task<> on_heap_line(co::stream &s, int *resumed)
{
	(void)co_await s.line();
	++*resumed;
}

// The other order: the stream goes while a task waits to read from it (on the heap, so that the
// sanitizers see a later use). The task is never resumed, and destroying it later touches nothing
// of the stream.
TEST(CoCancelStream, AStreamDestroyedUnderAWaitingTaskLeavesItSuspended)
{
	env e;
	auto *stream = new co::stream(e.l, e.pair.take_a());
	co::scope s;
	ASSERT_TRUE(s.spawn(on_heap_line(*stream, &e.resumed)));
	delete stream;
	bool past = false;
	orvo::timer t{e.l, [&] { past = true; }};
	t.start(10ms);
	EXPECT_TRUE(run_until(e.l, [&] { return past; }));
	EXPECT_EQ(e.resumed, 0);
	EXPECT_EQ(s.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Awaitables, CoCancel, ::testing::ValuesIn(cancel_cases),
                         [](const ::testing::TestParamInfo<cancel_case> &row) {
	                         return std::string(row.param.name);
                         });

} // namespace

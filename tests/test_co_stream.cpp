// SPDX-License-Identifier: ISC
// <orvo/co.hpp>: what the awaitables give back. A stream's reads end with a line, some bytes, or
// the reason there is none (too long, end of input, error, idle time-out); written() waits for the
// output or gives its error; a descriptor's readiness, a child's exit status and a place on a task
// queue come back as values. An echo task in its steady state allocates nothing.
#include <sys/wait.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "co_fixture.h"
#include "support/heap.h"

using namespace std::chrono_literals;
using orvo_test::run_reaping;
using orvo_test::run_until;
using orvo_test::socket_pair;
namespace co = orvo::co;

namespace
{

// One read as a test sees it: the text, or why none came.
struct outcome {
	std::string text;
	co::read_end end;
	int error;
	bool operator==(const outcome &) const = default;
};
void PrintTo(const outcome &o, std::ostream *os)
{
	*os << "{\"" << o.text << "\", end " << int(o.end) << ", error " << o.error << "}";
}

// Reads lines (or, with limit 0, some bytes) until a read ends without text, noting each, and
// what peek() shows after the last.
co::task<> read_all(co::stream &s, size_t limit, std::vector<outcome> *got, std::string *left, bool *done)
{
	for (;;) {
		const co::input in = co_await (limit ? s.line(limit) : s.some());
		got->push_back({std::string(in.text), in.end, in.error});
		if (!in)
			break;
	}
	*left = std::string(s.peek());
	*done = true;
}

struct read_case {
	const char *name;
	size_t limit; // 0: some bytes
	std::vector<std::string> sends;
	bool close; // the peer closes after its sends
	std::vector<outcome> want;
	std::string left;
};

const read_case read_cases[] = {
    {"LinesThenEndOfInput",
     SIZE_MAX,
     {"a\nbb\n", "ccc\n"},
     true,
     {{"a\n", co::read_end::none, 0},
      {"bb\n", co::read_end::none, 0},
      {"ccc\n", co::read_end::none, 0},
      {"", co::read_end::eof, 0}},
     ""},
    {"ALineSplitAcrossSends",
     SIZE_MAX,
     {"sp", "lit\n"},
     true,
     {{"split\n", co::read_end::none, 0}, {"", co::read_end::eof, 0}},
     ""},
    {"AnUnfinishedLineAtTheEnd",
     SIZE_MAX,
     {"one\ntwo"},
     true,
     {{"one\n", co::read_end::none, 0}, {"", co::read_end::eof, 0}},
     "two"},
    {"ALineLongerThanTheLimit",
     8,
     {"short\n0123456789\n"},
     false,
     {{"short\n", co::read_end::none, 0}, {"", co::read_end::too_long, 0}},
     "0123456789\n"},
    {"ALineOfExactlyTheLimit",
     8,
     {"0123456\n"},
     true,
     {{"0123456\n", co::read_end::none, 0}, {"", co::read_end::eof, 0}},
     ""},
    {"SomeBytes", 0, {"abc"}, true, {{"abc", co::read_end::none, 0}, {"", co::read_end::eof, 0}}, ""},
};

class CoStreamRead : public ::testing::TestWithParam<read_case>
{
};

TEST_P(CoStreamRead, EndsWithTheTextOrWhyThereIsNone)
{
	const read_case &c = GetParam();
	orvo::loop l;
	socket_pair pair;
	co::stream s(l, pair.take_a());
	co::scope tasks;
	std::vector<outcome> got;
	std::string left;
	bool done = false;
	ASSERT_TRUE(tasks.spawn(read_all(s, c.limit, &got, &left, &done)));
	for (const std::string &piece : c.sends) {
		pair.send(piece);
		const size_t seen = got.size();
		// The task takes each piece before the next is sent, or stops for good.
		(void)run_until(
		    l, [&] { return done || got.size() > seen || s.buffered() > 0; }, 1000ms);
	}
	if (c.close) {
		close(pair.b);
		pair.b = -1;
	}
	EXPECT_TRUE(run_until(l, [&] { return done; }));
	EXPECT_EQ(got, c.want);
	EXPECT_EQ(left, c.left);
}

INSTANTIATE_TEST_SUITE_P(Cases, CoStreamRead, ::testing::ValuesIn(read_cases),
                         [](const ::testing::TestParamInfo<read_case> &row) {
	                         return std::string(row.param.name);
                         });

// More lines than the read chain holds: reading stops with the chain full, and the lines the task
// takes from it must start it again, or the rest never arrives.
TEST(CoStream, LinesTakenFromAFullChainLetReadingGoOn)
{
	orvo::loop l;
	socket_pair pair;
	orvo::stream_limits small;
	small.read_buf_size = 64; // four lines of 16 bytes a buffer, two buffers
	small.read_max_bufs = 2;
	co::stream s(l, pair.take_a(), small);
	co::scope tasks;
	std::vector<outcome> got;
	std::string left;
	bool done = false;
	ASSERT_TRUE(tasks.spawn(read_all(s, SIZE_MAX, &got, &left, &done)));
	std::string all;
	for (int i = 0; i < 40; i++)
		all += "line of 16 byte\n";
	pair.send(all);
	ASSERT_TRUE(run_until(l, [&] { return got.size() == 40; }));
	close(pair.b);
	pair.b = -1;
	ASSERT_TRUE(run_until(l, [&] { return done; }));
	ASSERT_EQ(got.size(), 41u);
	for (size_t i = 0; i < 40; i++)
		EXPECT_EQ(got[i], (outcome{"line of 16 byte\n", co::read_end::none, 0})) << "line " << i;
	EXPECT_EQ(got[40], (outcome{"", co::read_end::eof, 0}));
}

co::task<> read_one(co::stream &s, co::input *out, bool *done)
{
	*out = co_await s.line();
	*done = true;
}

// A stream without a descriptor is an error from the first read, with its error number.
TEST(CoStream, AReadOfAStreamWithoutDescriptorIsAnError)
{
	orvo::loop l;
	co::stream s(l, orvo::unique_fd());
	co::scope tasks;
	co::input in;
	bool done = false;
	ASSERT_TRUE(tasks.spawn(read_one(s, &in, &done)));
	EXPECT_TRUE(run_until(l, [&] { return done; }));
	EXPECT_EQ(in.end, co::read_end::error);
	EXPECT_EQ(in.error, EBADF);
}

// The idle time-out counts from the last input: a read waiting after a line ends with idle no
// sooner than the time-out after that line.
TEST(CoStream, AReadEndsIdleOnlyAfterTheTimeOutWithoutInput)
{
	orvo::loop l;
	socket_pair pair;
	co::stream s(l, pair.take_a());
	s.set_idle_timeout(60ms);
	co::scope tasks;
	std::vector<outcome> got;
	std::string left;
	bool done = false;
	ASSERT_TRUE(tasks.spawn(read_all(s, SIZE_MAX, &got, &left, &done)));
	// A line every 20 ms for a while longer than the time-out keeps the stream busy.
	int64_t last_input = 0;
	for (int i = 0; i < 5; i++) {
		bool slept = false;
		orvo::timer t{l, [&] { slept = true; }};
		t.start(20ms);
		ASSERT_TRUE(run_until(l, [&] { return slept; }));
		pair.send("tick\n");
		last_input = utick_now();
		ASSERT_TRUE(run_until(l, [&] { return got.size() == size_t(i + 1) || done; }));
	}
	ASSERT_TRUE(run_until(l, [&] { return done; }));
	const int64_t quiet_us = utick_now() - last_input;
	ASSERT_EQ(got.size(), 6u);
	EXPECT_EQ(got.back().end, co::read_end::idle);
	EXPECT_GE(quiet_us, 60 * 1000);
}

co::task<> wait_written(co::stream &s, orvo::status *out, bool *done)
{
	*out = co_await s.written();
	*done = true;
}

// written() comes back once the peer took everything, or with the error once the peer is gone.
TEST(CoStream, WrittenWaitsForTheOutputOrGivesItsError)
{
	for (const bool peer_closes : {false, true}) {
		SCOPED_TRACE(peer_closes ? "the peer closes" : "the peer reads");
		orvo::loop l;
		socket_pair pair;
		orvo_test::small_send_buffer(pair.a);
		co::stream s(l, pair.take_a());
		static const char block[4096] = {};
		while (s.pending() == 0)
			ASSERT_TRUE(s.write(std::string_view(block, sizeof block)));
		co::scope tasks;
		orvo::status st = orvo::status::failure(EINVAL);
		bool done = false;
		ASSERT_TRUE(tasks.spawn(wait_written(s, &st, &done)));
		EXPECT_FALSE(done);
		if (peer_closes) {
			close(pair.b);
			pair.b = -1;
		} else {
			ASSERT_EQ(fcntl(pair.b, F_SETFL, O_NONBLOCK), 0);
		}
		EXPECT_TRUE(run_until(l, [&] {
			if (!peer_closes)
				orvo_test::drain(pair.b);
			return done;
		}));
		if (peer_closes) {
			EXPECT_EQ(st.error(), EPIPE);
		} else {
			EXPECT_TRUE(st.ok()) << st.error();
			EXPECT_EQ(s.pending(), 0);
		}
	}
}

co::task<> answer_and_wait(co::stream &s, orvo::status *out, bool *done)
{
	const co::input in = co_await s.line();
	(void)s.write(in.text);
	*out = co_await s.written();
	*done = true;
}

// A task that writes from inside the stream's read handler (resumed by a line) and then waits for
// its output: the output leaves, and the wait ends without any further event.
TEST(CoStream, WrittenAfterAnAnswerInsideTheReadHandlerEnds)
{
	orvo::loop l;
	socket_pair pair;
	co::stream s(l, pair.take_a());
	co::scope tasks;
	orvo::status st = orvo::status::failure(EINVAL);
	bool done = false;
	ASSERT_TRUE(tasks.spawn(answer_and_wait(s, &st, &done)));
	pair.send("question\n");
	EXPECT_TRUE(run_until(
	    l, [&] { return done; }, 2000ms));
	EXPECT_TRUE(st.ok()) << st.error();
	char buf[16];
	EXPECT_EQ(read(pair.b, buf, sizeof buf), 9);
}

co::task<> echo(co::stream &s, int *lines)
{
	while (const co::input in = co_await s.line()) {
		if (!s.write(in.text))
			break;
		++*lines;
	}
}

// Once the task and the stream's buffers are set up, echoing line after line allocates nothing:
// the task's frame is the one block it needs.
TEST(CoStream, AnEchoTaskAllocatesNothingInItsSteadyState)
{
	orvo::loop l;
	socket_pair pair;
	co::stream s(l, pair.take_a());
	co::scope tasks;
	int lines = 0;
	const orvo_test::heap_counters start = orvo_test::heap;
	ASSERT_TRUE(tasks.spawn(echo(s, &lines)));
	EXPECT_EQ(orvo_test::heap.allocs - start.allocs, 1u) << "more than the frame";
	char buf[64];
	const auto round = [&](int i) {
		pair.send("a line of text\n");
		ASSERT_TRUE(run_until(l, [&] { return lines == i + 1; }));
		ASSERT_EQ(read(pair.b, buf, sizeof buf), 15);
	};
	for (int i = 0; i < 10; i++) // the read and write buffers come into being
		round(i);
	const orvo_test::heap_counters before = orvo_test::heap;
	for (int i = 10; i < 1000; i++)
		round(i);
	EXPECT_EQ(orvo_test::heap.allocs - before.allocs, 0u);
}

co::task<> ready_of(orvo::loop &l, int fd, orvo::result<orvo::events> *out, bool *done)
{
	*out = co_await co::readable(l, fd);
	*done = true;
}

TEST(CoReady, GivesTheEventsOrTheRegistrationsError)
{
	orvo::loop l;
	co::scope tasks;
	socket_pair pair;
	orvo::result<orvo::events> got = orvo::status::failure(EINVAL);
	bool done = false;
	ASSERT_TRUE(tasks.spawn(ready_of(l, pair.a, &got, &done)));
	pair.send("x");
	EXPECT_TRUE(run_until(l, [&] { return done; }));
	ASSERT_TRUE(got.ok());
	EXPECT_EQ(got.value(), orvo::events::read);

	// A regular file cannot be watched: the await comes back at once with the loop's refusal.
	FILE *f = tmpfile();
	ASSERT_NE(f, nullptr);
	done = false;
	ASSERT_TRUE(tasks.spawn(ready_of(l, fileno(f), &got, &done)));
	EXPECT_TRUE(done);
	EXPECT_EQ(got.error(), EPERM);
	fclose(f);
}

co::task<> exit_of(orvo::loop &l, pid_t pid, int *status, bool *done)
{
	*status = co_await co::exited(l, pid);
	*done = true;
}

TEST(CoExit, GivesTheChildsWaitStatus)
{
	orvo::loop l;
	co::scope tasks;
	int status = -1;
	bool done = false;
	const pid_t pid = orvo_test::spawn_exit(7, 10);
	ASSERT_GT(pid, 0);
	ASSERT_TRUE(tasks.spawn(exit_of(l, pid, &status, &done)));
	EXPECT_TRUE(run_reaping(l, [&] { return done; }));
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << "status " << status;
}

struct queue_log {
	int running = 0, most = 0;
	std::vector<int> order;
	int refused = 0, finished = 0;
};

co::task<> queued_work(orvo::loop &l, orvo::task_queue<> &q, int id, queue_log *log)
{
	co::place p(q);
	if (!co_await p) {
		log->refused++;
		co_return;
	}
	log->order.push_back(id);
	log->most = std::max(log->most, ++log->running);
	co_await co::sleep(l, 2ms);
	log->running--;
	log->finished++;
}

// Places on a queue of one are taken in turn; a place cancelled while waiting comes back false.
TEST(CoPlace, TasksTakeTheQueuesPlacesInTurn)
{
	orvo::loop l;
	orvo::task_queue<> q{l, 1};
	co::scope tasks;
	queue_log log;
	for (int id = 0; id < 4; id++)
		ASSERT_TRUE(tasks.spawn(queued_work(l, q, id, &log)));
	EXPECT_TRUE(run_until(l, [&] { return log.running == 1; }));
	q.cancel_pending(); // the three waiting are turned away
	EXPECT_TRUE(run_until(l, [&] { return log.finished + log.refused == 4; }));
	EXPECT_EQ(log.order, std::vector<int>{0});
	EXPECT_EQ(log.refused, 3);
	for (int id = 4; id < 7; id++)
		ASSERT_TRUE(tasks.spawn(queued_work(l, q, id, &log)));
	EXPECT_TRUE(run_until(l, [&] { return log.finished == 4; }));
	EXPECT_EQ(log.order, (std::vector<int>{0, 4, 5, 6}));
	EXPECT_EQ(log.most, 1);
	EXPECT_TRUE(tasks.empty());
	EXPECT_TRUE(q.empty());
}

} // namespace

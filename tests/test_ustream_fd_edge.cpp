// SPDX-License-Identifier: ISC
// An edge-triggered descriptor stream reads only as far as it must, and an unchanged registration
// is left alone, without a lost wake-up: a short read ends reading only where it proves the
// descriptor drained, and wherever input may wait unreported the registration is re-armed.
#include "ustream_fd_fixture.h"

using namespace orvo_test;

namespace
{

// The owner's descriptor callback around the stream's, as the guide's daemons have it: the
// stream's callback, then the owner's own step, then the re-registration.
struct owner {
	uloop *loop = nullptr;
	test_stream *t = nullptr;
	uloop_fd_handler stream_cb = nullptr;
	std::function<void()> after;
	int callbacks = 0;
	// Whether each re-registration made an epoll request, found by handing the loop a descriptor
	// that is not an epoll instance for the moment of the call (a request then fails).
	std::vector<bool> requests;
	int not_epoll = -1;
};

owner *current;

void owner_cb(uloop_fd *fd, unsigned int events)
{
	owner &o = *current;
	o.callbacks++;
	o.stream_cb(fd, events);
	if (o.after)
		o.after();
	ustream *s = o.t->s();
	if (s->read_blocked || s->eof) {
		// The registration drops its input interest or leaves the loop: a request, always, and one
		// the probe must not fail (a failed removal would leave the kernel's registration behind).
		o.requests.push_back(true);
		ASSERT_EQ(uloop_add_ustream(o.loop, s, false), 0);
		return;
	}
	const int epoll_fd = o.loop->epoll_fd;
	o.loop->epoll_fd = o.not_epoll;
	const int probe = uloop_add_ustream(o.loop, o.t->s(), false);
	o.loop->epoll_fd = epoll_fd;
	o.requests.push_back(probe != 0);
	if (probe != 0) {
		ASSERT_EQ(uloop_add_ustream(o.loop, o.t->s(), false), 0);
	}
}

class EdgeStreamTest : public StreamFdTest
{
      protected:
	owner o;
	int probe_pipe[2] = {-1, -1};

	void SetUp() override
	{
		StreamFdTest::SetUp();
		ASSERT_EQ(pipe(probe_pipe), 0);
		current = &o;
	}

	void TearDown() override
	{
		current = nullptr;
		close(probe_pipe[0]);
		close(probe_pipe[1]);
		StreamFdTest::TearDown();
	}

	// The stream on pair[0] (or on fd), wrapped by the owner's callback and registered.
	void start(int fd = -1)
	{
		if (fd >= 0) {
			{
				stderr_capture init_line;
				t.init(fd);
			}
			err = new stderr_capture;
		} else {
			init_stream();
		}
		o.loop = &loop;
		o.t = &t;
		o.not_epoll = probe_pipe[0];
		o.stream_cb = t.sfd.fd.cb;
		t.sfd.fd.cb = owner_cb;
		ASSERT_EQ(uloop_add_ustream(&loop, t.s(), false), 0);
	}
};

TEST_F(EdgeStreamTest, ReadToItsEndTheUnchangedRegistrationMakesNoRequest)
{
	start();
	send_peer("ping");
	ASSERT_TRUE(run_until([&] { return o.callbacks == 1; }));
	EXPECT_EQ(t.received, "ping");
	ASSERT_EQ(o.requests, std::vector<bool>{false});
	EXPECT_TRUE(t.sfd.fd.registered);
	EXPECT_EQ(t.sfd.fd.flags, unsigned(ULOOP_FD_EDGE | ULOOP_FD_READ)) << "the flags last given";

	// The registration stands: the next input is reported.
	send_peer("pong");
	ASSERT_TRUE(run_until([&] { return t.received == "pingpong"; }));
	EXPECT_EQ(o.requests, (std::vector<bool>{false, false}));
}

// Reading that stopped before the descriptor was drained, for each way it can stop early, then
// resumes: the rest arrives without any new input.
enum class early_stop { chain_full, blocked_by_owner };
enum class resumed { same_callback, later };

struct early_case {
	const char *name;
	early_stop stop;
	resumed when;
};

const early_case early_cases[] = {
    {"FullChainConsumedInTheSameCallback", early_stop::chain_full, resumed::same_callback},
    {"FullChainConsumedLater", early_stop::chain_full, resumed::later},
    {"BlockedAndUnblockedInTheSameCallback", early_stop::blocked_by_owner, resumed::same_callback},
    {"BlockedAndUnblockedLater", early_stop::blocked_by_owner, resumed::later},
};

class EarlyStopTest : public EdgeStreamTest, public ::testing::WithParamInterface<early_case>
{
};

TEST_P(EarlyStopTest, TheRestOfTheInputArrives)
{
	const early_case &c = GetParam();
	const std::string data = pattern(10000, 7);
	std::string taken;
	bool stopped = false;
	auto resume = [&] {
		if (c.stop == early_stop::chain_full) {
			char out[4096];
			const int n = ustream_read(t.s(), out, sizeof(out));
			taken.append(out, static_cast<size_t>(n));
		} else {
			ustream_set_read_blocked(t.s(), false);
		}
	};

	t.consume = c.stop == early_stop::blocked_by_owner;
	if (c.stop == early_stop::blocked_by_owner)
		t.on_read_hook = [&] { ustream_set_read_blocked(t.s(), true); };
	o.after = [&] {
		if (stopped)
			return;
		stopped = true;
		ASSERT_NE(t.s()->read_blocked, 0u) << "reading stopped early";
		if (c.when == resumed::same_callback)
			resume();
	};
	start();
	send_peer(data);
	ASSERT_TRUE(run_until([&] { return stopped; }));
	t.on_read_hook = nullptr;
	t.consume = true;
	if (c.when == resumed::later) {
		resume();
		ASSERT_EQ(uloop_add_ustream(&loop, t.s(), false), 0);
	}

	ASSERT_TRUE(run_until([&] { return taken.size() + t.received.size() == data.size(); }))
	    << "got " << taken.size() + t.received.size() << " of " << data.size() << " bytes";
	EXPECT_EQ(taken + t.received, data);
}

INSTANTIATE_TEST_SUITE_P(Table, EarlyStopTest, ::testing::ValuesIn(early_cases),
                         [](const ::testing::TestParamInfo<early_case> &i) { return i.param.name; });

// Where a short read proves the descriptor drained, reading ends there, and bytes that arrive
// meanwhile come with the next report; where it does not (one message per read), reading goes on.
struct kind_case {
	const char *name;
	int type; // a socketpair of this type, or 0 for a pipe
	int first_callback_reads;
};

const kind_case kind_cases[] = {
    {"StreamSocketStopsAtAShortRead", SOCK_STREAM, 1},
    {"PipeStopsAtAShortRead", 0, 1},
    {"SeqpacketReadsEveryMessage", SOCK_SEQPACKET, 3},
};

class ShortReadTest : public EdgeStreamTest, public ::testing::WithParamInterface<kind_case>
{
      protected:
	int local = -1, peer = -1;

	void TearDown() override
	{
		EdgeStreamTest::TearDown();
		close(local);
		close(peer);
	}
};

TEST_P(ShortReadTest, ReadsAsFarAsTheKindRequires)
{
	const kind_case &c = GetParam();
	int fds[2];
	if (c.type)
		ASSERT_EQ(socketpair(AF_UNIX, c.type, 0, fds), 0);
	else
		ASSERT_EQ(pipe(fds), 0);
	local = fds[0];
	peer = fds[1];

	std::vector<int> first;
	bool sent_more = false;
	t.on_read_hook = [&] {
		if (!sent_more) {
			sent_more = true;
			ASSERT_EQ(write(peer, "c", 1), 1) << "bytes that arrive while the stream reads";
		}
	};
	o.after = [&] {
		if (first.empty())
			first = t.reads;
	};
	start(local);
	ASSERT_EQ(write(peer, "aa", 2), 2);
	ASSERT_EQ(write(peer, "bbb", 3), 3);

	ASSERT_TRUE(run_until([&] { return t.received.size() == 6; }));
	EXPECT_EQ(first.size(), size_t(c.first_callback_reads));
	EXPECT_EQ(t.received, "aabbbc");
}

INSTANTIATE_TEST_SUITE_P(Table, ShortReadTest, ::testing::ValuesIn(kind_cases),
                         [](const ::testing::TestParamInfo<kind_case> &i) { return i.param.name; });

// A peer's shutdown reported with the last bytes: reading goes on past the short read to the end
// of input, which no later edge would report.
TEST_F(EdgeStreamTest, ShutdownWithTheLastBytesIsReadInOneCallback)
{
	start();
	send_peer("last");
	ASSERT_EQ(shutdown(pair[1], SHUT_WR), 0);
	ASSERT_TRUE(run_until([&] { return o.callbacks == 1; }));
	EXPECT_EQ(t.received, "last");
	EXPECT_TRUE(t.s()->eof);
	EXPECT_FALSE(t.sfd.fd.registered) << "nothing left to watch";
}

// A descriptor of the owner's own, not a stream: re-adding it unchanged from its callback.
struct raw_fd {
	uloop_fd fd{};
	uloop *loop = nullptr;
	std::string got;
	int not_epoll = -1;
	std::vector<bool> requests;
};

raw_fd *current_raw;

// Takes one byte per call and registers again with the flags it has.
void one_byte_cb(uloop_fd *fd, unsigned int)
{
	raw_fd &r = *current_raw;
	char c;
	if (read(fd->fd, &c, 1) == 1)
		r.got += c;
	const unsigned int flags = fd->flags;
	const int epoll_fd = r.loop->epoll_fd;
	r.loop->epoll_fd = r.not_epoll;
	const int probe = uloop_add_fd(r.loop, fd, flags);
	r.loop->epoll_fd = epoll_fd;
	r.requests.push_back(probe != 0);
	if (probe != 0) {
		ASSERT_EQ(uloop_add_fd(r.loop, fd, flags), 0);
	}
}

struct raw_case {
	const char *name;
	unsigned int flags;
	bool request; // an edge-triggered one is re-armed, so that what its owner left is reported
};

const raw_case raw_cases[] = {
    {"EdgeTriggeredIsReArmed", ULOOP_FD_READ | ULOOP_FD_EDGE, true},
    {"LevelTriggeredIsLeftAlone", ULOOP_FD_READ, false},
};

class RawReAddTest : public ::testing::TestWithParam<raw_case>
{
};

TEST_P(RawReAddTest, WhatTheOwnerLeftIsReportedAgain)
{
	const raw_case &c = GetParam();
	uloop loop{};
	ASSERT_EQ(uloop_init(&loop), 0);
	int pair[2], not_epoll[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
	ASSERT_EQ(pipe(not_epoll), 0);
	raw_fd r;
	r.loop = &loop;
	r.not_epoll = not_epoll[0];
	r.fd.fd = pair[0];
	r.fd.cb = one_byte_cb;
	current_raw = &r;
	ASSERT_EQ(uloop_add_fd(&loop, &r.fd, c.flags), 0);
	ASSERT_EQ(write(pair[1], "xyz", 3), 3);
	{
		guard_timer guard(&loop, 5000);
		while (r.got.size() < 3 && !guard.fired)
			uloop_process_events(&loop);
	}
	EXPECT_EQ(r.got, "xyz");
	EXPECT_EQ(r.fd.flags, c.flags);
	ASSERT_FALSE(r.requests.empty());
	for (bool made : r.requests)
		EXPECT_EQ(made, c.request);

	current_raw = nullptr;
	uloop_remove_fd(&loop, &r.fd);
	for (int fd : {pair[0], pair[1], not_epoll[0], not_epoll[1]})
		close(fd);
	uloop_destroy(&loop);
}

INSTANTIATE_TEST_SUITE_P(Table, RawReAddTest, ::testing::ValuesIn(raw_cases),
                         [](const ::testing::TestParamInfo<raw_case> &i) { return i.param.name; });

// Outside the descriptor's own callback the registration may be stale (its loop torn down, the
// descriptor given to another loop): the request is made and its failure reported.
TEST_F(EdgeStreamTest, OutsideItsCallbackTheRequestIsMade)
{
	start();
	const int epoll_fd = loop.epoll_fd;
	loop.epoll_fd = probe_pipe[0];
	EXPECT_EQ(uloop_add_ustream(&loop, t.s(), false), -1);
	loop.epoll_fd = epoll_fd;
	EXPECT_EQ(errno, EINVAL);
}

} // namespace

// SPDX-License-Identifier: ISC
// The dispatch pass over real descriptors: one ready descriptor per pass from a batch, removal
// during a batch, hang-up and end of input, re-entry, and the wait without timers.
#include <sys/socket.h>
#include <sys/wait.h>

#include "uloop_fixture.h"

using namespace orvo_test;

namespace
{

TEST_F(LoopTest, TenReadyDescriptorsAreDispatchedOnePerPassInReportedOrder)
{
	constexpr int n = 11;
	int r[n], w[n];
	watched d[n];
	std::vector<int> order;
	for (int i = 0; i < n; i++) {
		make_pipe(r[i], w[i]);
		d[i].fd.fd = r[i];
		d[i].fd.cb = watched_cb;
		d[i].id = i;
		d[i].order = &order;
		ASSERT_EQ(uloop_add_fd(&loop, &d[i].fd, ULOOP_FD_READ), 0);
	}
	for (int i = 0; i < 10; i++)
		ASSERT_EQ(write(w[i], "x", 1), 1);

	guard_timer guard(&loop, 5000);
	EXPECT_EQ(uloop_process_events(&loop), 0);
	ASSERT_EQ(order.size(), 1u);
	EXPECT_EQ(loop.ready_count, 9);
	std::vector<int> reported;
	for (int i = 0; i < 10; i++)
		reported.push_back(static_cast<watched *>(loop.poll_events[i].data.ptr)->id);

	ASSERT_EQ(write(w[10], "x", 1), 1); // ready now, but no new wait until the batch is used up
	for (int pass = 2; pass <= 10; pass++) {
		EXPECT_EQ(uloop_process_events(&loop), 0);
		EXPECT_EQ(static_cast<int>(order.size()), pass);
	}
	EXPECT_EQ(order, reported);
	EXPECT_EQ(loop.ready_count, 0);
	EXPECT_EQ(uloop_process_events(&loop), 0);
	EXPECT_EQ(order.back(), 10);
	EXPECT_FALSE(guard.fired);
}

TEST_F(LoopTest, ADescriptorRemovedByAnEarlierCallbackOfTheBatchIsNotCalled)
{
	int r1, w1, r2, w2;
	make_pipe(r1, w1);
	make_pipe(r2, w2);
	watched a(r1), b(r2);
	a.loop = b.loop = &loop;
	a.other = &b;
	b.other = &a;
	a.action =
	    b.action = [](watched *self) { EXPECT_EQ(uloop_remove_fd(self->loop, &self->other->fd), 0); };
	ASSERT_EQ(uloop_add_fd(&loop, &a.fd, ULOOP_FD_READ), 0);
	ASSERT_EQ(uloop_add_fd(&loop, &b.fd, ULOOP_FD_READ), 0);
	ASSERT_EQ(write(w1, "x", 1), 1);
	ASSERT_EQ(write(w2, "x", 1), 1);

	guard_timer guard(&loop, 5000);
	EXPECT_EQ(uloop_process_events(&loop), 0);
	ASSERT_EQ(loop.ready_count, 1);
	EXPECT_EQ(a.calls() + b.calls(), 1);
	EXPECT_EQ(uloop_process_events(&loop), 0); // the removed entry is passed over
	EXPECT_EQ(a.calls() + b.calls(), 1);
	EXPECT_EQ(loop.ready_count, 0);
	EXPECT_FALSE(guard.fired);
}

struct hangup_case {
	unsigned int flags;
	bool data_first;
	bool stays_registered;
	unsigned int events;
};

TEST_F(LoopTest, HangUpLatchesErrorAndRemovesUnlessKeptOnError)
{
	const hangup_case cases[] = {
	    {ULOOP_FD_READ, false, false, 0}, // called once, with no event bits
	    {ULOOP_FD_READ, true, false, ULOOP_FD_READ},
	    {ULOOP_FD_READ | ULOOP_FD_EDGE, false, false, 0},
	    {ULOOP_FD_READ | ULOOP_FD_KEEP_ON_ERROR, false, true, 0},
	    {ULOOP_FD_READ | ULOOP_FD_KEEP_ON_ERROR, true, true, ULOOP_FD_READ},
	};
	guard_timer guard(&loop, 5000);
	for (const auto &c : cases) {
		int r, w;
		make_pipe(r, w);
		watched d(r);
		d.drain = false;
		ASSERT_EQ(uloop_add_fd(&loop, &d.fd, c.flags), 0);
		if (c.data_first) {
			ASSERT_EQ(write(w, "x", 1), 1);
		}
		close_now(w);
		EXPECT_EQ(uloop_process_events(&loop), 0);
		EXPECT_EQ(d.events, (std::vector<unsigned int>{c.events})) << "flags " << c.flags;
		EXPECT_TRUE(d.error_seen);
		EXPECT_EQ(d.registered_seen, c.stays_registered) << "flags " << c.flags;
		EXPECT_EQ(d.fd.registered, c.stays_registered);
		EXPECT_EQ(d.fd.flags, c.stays_registered ? c.flags : 0u);
		EXPECT_FALSE(d.eof_seen);
		uloop_remove_fd(&loop, &d.fd);
	}
	EXPECT_FALSE(guard.fired);
}

TEST_F(LoopTest, PeerShutdownOfItsSendingSideSetsEof)
{
	int a, b;
	make_socketpair(a, b);
	watched d(a);
	ASSERT_EQ(uloop_add_fd(&loop, &d.fd, ULOOP_FD_READ | ULOOP_FD_EDGE), 0);
	ASSERT_EQ(write(b, "x", 1), 1);
	ASSERT_EQ(shutdown(b, SHUT_WR), 0);
	guard_timer guard(&loop, 5000);
	EXPECT_EQ(uloop_process_events(&loop), 0);
	EXPECT_EQ(d.events, (std::vector<unsigned int>{ULOOP_FD_READ}));
	EXPECT_TRUE(d.eof_seen);
	EXPECT_FALSE(d.error_seen);
	EXPECT_TRUE(d.fd.registered);
}

TEST_F(LoopTest, ARegisteredDescriptorWithoutCallbackIsPassedOver)
{
	uloop_fd d{};
	int w;
	ASSERT_NO_FATAL_FAILURE(add_pipe_reader(d, w));
	ASSERT_EQ(write(w, "x", 1), 1);
	guard_timer guard(&loop, 5000);
	EXPECT_EQ(uloop_process_events(&loop), 0);
	EXPECT_EQ(loop.ready_count, 0);
	EXPECT_EQ(loop.dispatch_stack, nullptr);
}

// Re-entry: the callback makes its descriptor ready again and runs a nested pass.
enum class after_nested { nothing, remove, clear_cb, level_then_remove };

struct reentry_case {
	const char *what;
	unsigned int flags;
	after_nested then;
	int calls;
	int max_depth;
};

TEST_F(LoopTest, ReentrantEventsAreDeferredForEdgeTriggeredDescriptorsOnly)
{
	const reentry_case cases[] = {
	    {"edge: handed over once the callback returns", ULOOP_FD_READ | ULOOP_FD_EDGE,
	     after_nested::nothing, 2, 1},
	    {"edge: removal ends the re-dispatch", ULOOP_FD_READ | ULOOP_FD_EDGE, after_nested::remove, 1, 1},
	    {"edge: a cleared callback ends it", ULOOP_FD_READ | ULOOP_FD_EDGE, after_nested::clear_cb, 1, 1},
	    // Events set aside while edge-triggered are dropped by a removal that comes after a switch
	    // to level-triggered: the owner may release the record once it is out of the loop.
	    {"edge, then level: removal still ends it", ULOOP_FD_READ | ULOOP_FD_EDGE,
	     after_nested::level_then_remove, 1, 1},
	    {"level: entered again, nested", ULOOP_FD_READ, after_nested::nothing, 2, 2},
	};
	guard_timer guard(&loop, 5000);
	for (const auto &c : cases) {
		static after_nested then;
		then = c.then;
		int a, b;
		make_socketpair(a, b);
		watched d(a);
		d.loop = &loop;
		d.peer = b;
		d.action = [](watched *self) {
			if (self->calls() != 1 || self->depth != 1)
				return;
			EXPECT_EQ(self->loop->dispatch_stack->fd, &self->fd);
			ASSERT_EQ(write(self->peer, "2", 1), 1);
			self->nested_result = uloop_process_events(self->loop);
			self->deferred_seen = self->loop->dispatch_stack->deferred_events;
			if (then == after_nested::remove)
				uloop_remove_fd(self->loop, &self->fd);
			if (then == after_nested::clear_cb)
				self->fd.cb = nullptr;
			if (then == after_nested::level_then_remove) {
				ASSERT_EQ(uloop_add_fd(self->loop, &self->fd, ULOOP_FD_READ), 0);
				uloop_remove_fd(self->loop, &self->fd);
			}
		};
		ASSERT_EQ(uloop_add_fd(&loop, &d.fd, c.flags), 0);
		ASSERT_EQ(write(b, "1", 1), 1);
		EXPECT_EQ(uloop_process_events(&loop), 0) << c.what;
		EXPECT_EQ(d.nested_result, 0) << c.what;
		EXPECT_EQ(d.calls(), c.calls) << c.what;
		EXPECT_EQ(d.max_depth, c.max_depth) << c.what;
		EXPECT_EQ(d.deferred_seen, (c.flags & ULOOP_FD_EDGE) ? unsigned(ULOOP_FD_READ) : 0u)
		    << c.what;
		for (unsigned int ev : d.events)
			EXPECT_EQ(ev, unsigned(ULOOP_FD_READ)) << c.what;
		EXPECT_EQ(loop.dispatch_stack, nullptr);
		uloop_remove_fd(&loop, &d.fd);
	}
	EXPECT_FALSE(guard.fired);
}

// An edge-triggered descriptor whose callback runs further out than the innermost one: x's callback
// runs a pass that calls y's, and y's runs a pass in which x is ready again. The walk over the
// running callbacks finds x's behind y's and sets the events aside; x is called again once it
// returns, never inside itself.
TEST_F(LoopTest, EventsAreDeferredForACallbackRunningBehindAnother)
{
	guard_timer guard(&loop, 5000);
	int xa, xb, ya, yb;
	make_socketpair(xa, xb);
	make_socketpair(ya, yb);
	watched x(xa), y(ya);
	x.loop = y.loop = &loop;
	x.peer = xb;
	y.peer = yb;
	x.other = &y;
	y.other = &x;
	x.action = [](watched *self) {
		if (self->calls() != 1)
			return;
		ASSERT_EQ(write(self->other->peer, "y", 1), 1);
		self->nested_result = uloop_process_events(self->loop);
	};
	y.action = [](watched *self) {
		ASSERT_EQ(write(self->other->peer, "x", 1), 1);
		self->nested_result = uloop_process_events(self->loop);
		self->deferred_seen = self->loop->dispatch_stack->next->deferred_events;
	};
	ASSERT_EQ(uloop_add_fd(&loop, &x.fd, ULOOP_FD_READ | ULOOP_FD_EDGE), 0);
	ASSERT_EQ(uloop_add_fd(&loop, &y.fd, ULOOP_FD_READ), 0);
	ASSERT_EQ(write(xb, "1", 1), 1);

	EXPECT_EQ(uloop_process_events(&loop), 0);
	EXPECT_EQ(y.calls(), 1);
	EXPECT_EQ(y.deferred_seen, unsigned(ULOOP_FD_READ)) << "set aside in x's frame, behind y's";
	EXPECT_EQ(x.calls(), 2);
	EXPECT_EQ(x.max_depth, 1) << "x was entered while it ran";
	EXPECT_EQ(loop.dispatch_stack, nullptr);
	EXPECT_FALSE(guard.fired);
}

// A level-triggered callback entered again inside itself, which then makes its descriptor
// edge-triggered, removes it and adds it again: the removal ends the inner call's re-dispatch only.
// The outer call still runs, so the new edge is set aside for it, never dispatched nested.
TEST_F(LoopTest, RemovalEndsTheInnermostCallAndTheOuterTakesTheNextEdge)
{
	guard_timer guard(&loop, 5000);
	int a, b;
	make_socketpair(a, b);
	watched d(a);
	d.loop = &loop;
	d.drain = false; // level-triggered, the byte left unread reports the descriptor again
	d.action = [](watched *self) {
		if (self->calls() == 1) {
			self->nested_result = uloop_process_events(self->loop);
		} else if (self->calls() == 2) {
			ASSERT_EQ(uloop_add_fd(self->loop, &self->fd, ULOOP_FD_READ | ULOOP_FD_EDGE), 0);
			ASSERT_EQ(uloop_remove_fd(self->loop, &self->fd), 0);
			ASSERT_EQ(uloop_add_fd(self->loop, &self->fd, ULOOP_FD_READ | ULOOP_FD_EDGE), 0);
			EXPECT_EQ(uloop_process_events(self->loop), 0);
		} else {
			drain_fd(self->fd.fd);
		}
	};
	ASSERT_EQ(uloop_add_fd(&loop, &d.fd, ULOOP_FD_READ), 0);
	ASSERT_EQ(write(b, "1", 1), 1);

	EXPECT_EQ(uloop_process_events(&loop), 0);
	EXPECT_EQ(d.nested_result, 0);
	EXPECT_EQ(d.calls(), 3);
	EXPECT_EQ(d.max_depth, 2) << "the edge-triggered descriptor was entered while it ran";
	EXPECT_EQ(loop.dispatch_stack, nullptr);
	EXPECT_FALSE(guard.fired);
}

TEST_F(LoopTest, WithoutTimersThePassWaitsUntilADescriptorIsReady)
{
	int r, w;
	make_pipe(r, w);
	watched d(r);
	ASSERT_EQ(uloop_add_fd(&loop, &d.fd, ULOOP_FD_READ), 0);
	EXPECT_CHILD_OK(
	    [&] {
		    fflush(nullptr);
		    const pid_t parent = getpid();
		    pid_t writer = fork();
		    if (writer == 0) { // writes once the parent waits; 2 if it never saw the parent there
			    const bool waiting = orvo_test::wait_until_in_epoll_wait(parent);
			    _exit(write(w, "x", 1) != 1 ? 1 : waiting ? 0 : 2);
		    }
		    EXPECT_EQ(uloop_process_events(&loop), 0);
		    EXPECT_EQ(d.calls(), 1); // a wait of 0 would have returned before the write
		    int status = -1;
		    waitpid(writer, &status, 0);
		    EXPECT_EQ(status, 0)
		        << "the writer never saw this process wait in epoll_wait (/proc/PID/wchan)";
	    });
}

} // namespace

// SPDX-License-Identifier: ISC
// The loop and the heap: no pass allocates, and uloop_new reports a failed allocation.
#include <limits.h>

#include "../src/enclosing.h"
#include "support.h"
#include "support/heap.h"
#include <orvo/uloop.h>

using orvo::enclosing;
using orvo_test::heap;

namespace
{

// Every pass fires one timer (armed by the previous pass's descriptor callback), dispatches one
// always-ready descriptor and, now and then, reaps.
struct busy_loop {
	uloop *loop;
	uloop_timeout tick{};
	uloop_fd fd{};
	int ticks = 0, reads = 0;
};

TEST(Heap, NoPassAllocates)
{
	busy_loop s;
	const uint64_t before = heap.allocs;
	s.loop = uloop_new();
	ASSERT_NE(s.loop, nullptr);
	EXPECT_EQ(heap.allocs - before, 1u) << "uloop_new takes one block (and the count works)";

	int p[2];
	ASSERT_EQ(pipe(p), 0);
	ASSERT_EQ(write(p[1], "x", 1), 1); // never read: ready in every wait
	s.fd.fd = p[0];
	s.fd.cb = [](uloop_fd *f, unsigned int) {
		busy_loop *b = enclosing(f, &busy_loop::fd);
		b->reads++;
		uloop_timeout_set(&b->tick, 0);
		uloop_add_timeout(b->loop, &b->tick);
	};
	uloop_add_fd(s.loop, &s.fd, ULOOP_FD_READ);
	s.tick.cb = [](uloop_timeout *t) { enclosing(t, &busy_loop::tick)->ticks++; };
	uloop_process child{};
	child.pid = INT_MAX;
	child.cb = [](uloop_process *, int) {};
	uloop_add_process(s.loop, &child);

	const uint64_t start = heap.allocs, start_frees = heap.frees;
	for (int i = 0; i < 5000; i++) {
		s.loop->reap_children = (i % 7) == 0;
		uloop_process_events(s.loop);
	}
	EXPECT_EQ(heap.allocs - start, 0u);
	EXPECT_EQ(heap.frees - start_frees, 0u);
	EXPECT_EQ(s.ticks, 4999);
	EXPECT_EQ(s.reads, 5000);
	uloop_delete(&s.loop);
	close(p[0]);
	close(p[1]);
}

TEST(Heap, NewReturnsNullWithoutHeapStorage)
{
	if (!orvo_test::heap_interposed)
		GTEST_SKIP() << "the sanitizers own the allocator here, so a request cannot be refused";
	const int fds_before = orvo_test::count_open_fds();
	orvo_test::heap_refuse_next();
	uloop *loop = uloop_new();
	EXPECT_EQ(loop, nullptr);
	EXPECT_EQ(orvo_test::count_open_fds(), fds_before); // no epoll descriptor left behind
}

} // namespace

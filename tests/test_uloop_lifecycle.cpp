// SPDX-License-Identifier: ISC
// Setting a loop up and tearing it down: uloop_init and uloop_destroy, uloop_new and uloop_delete.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/resource.h>

#include "support/heap.h"
#include "uloop_fixture.h"

using namespace orvo_test;

namespace
{

TEST(LoopLifecycle, InitPreparesAnEmptyLoopWithACloseOnExecEpollDescriptor)
{
	uloop loop;
	memset(&loop, 0xab, sizeof(loop));
	ASSERT_EQ(uloop_init(&loop), 0);
	EXPECT_EQ(loop.dispatch_stack, nullptr);
	EXPECT_EQ(loop.timers.next, &loop.timers);
	EXPECT_EQ(loop.timers.prev, &loop.timers);
	EXPECT_EQ(loop.children.next, &loop.children);
	EXPECT_EQ(loop.children.prev, &loop.children);
	EXPECT_FALSE(loop.cancelled);
	EXPECT_FALSE(loop.reap_children);
	EXPECT_EQ(loop.ready_pos, 0);
	EXPECT_EQ(loop.ready_count, 0);
	EXPECT_EQ(loop.run_depth, 0);
	ASSERT_GE(loop.epoll_fd, 0);
	EXPECT_TRUE(fcntl(loop.epoll_fd, F_GETFD) & FD_CLOEXEC);
	const unsigned char *ready = reinterpret_cast<const unsigned char *>(loop.ready);
	EXPECT_EQ(ready[0], 0xab); // the batch areas are left as they were
	uloop_destroy(&loop);
	EXPECT_EQ(loop.epoll_fd, -1);
}

// With the descriptor table full the caller sees why the creation failed, not the EBADF of the
// flag requests made on -1 after it.
TEST(LoopLifecycle, InitWithoutDescriptorsLeftFailsAndDestroyTreatsItAsDone)
{
	EXPECT_CHILD_OK([] {
		rlimit none{};
		ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &none), 0);
		none.rlim_cur = 0; // the hard limit stays, for the child runner to restore
		ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
		uloop loop;
		errno = 0;
		EXPECT_EQ(uloop_init(&loop), -1);
		EXPECT_EQ(errno, EMFILE) << strerror(errno);
		EXPECT_EQ(loop.epoll_fd, -1);
		uloop_destroy(&loop);
		uloop_fd d{};
		d.fd = 0;
		EXPECT_EQ(uloop_add_fd(&loop, &d, ULOOP_FD_READ | ULOOP_FD_BLOCKING), -1);
		EXPECT_EQ(errno, EBADF);
		// Its wait fails at once: the pass reports nothing and leaves an empty batch.
		EXPECT_EQ(uloop_process_events(&loop), 0);
		EXPECT_EQ(loop.ready_count, 0);

		uloop *heap = uloop_new();
		ASSERT_NE(heap, nullptr); // the record comes back; epoll_fd tells the failure
		EXPECT_EQ(heap->epoll_fd, -1);
		uloop_delete(&heap);
		EXPECT_EQ(heap, nullptr);
	});
}

TEST(LoopLifecycle, DeleteClosesTheEpollDescriptorAndClearsTheReference)
{
	const int before = orvo_test::count_open_fds();
	uloop *loop = uloop_new();
	ASSERT_NE(loop, nullptr);
	EXPECT_GE(loop->epoll_fd, 0);
	EXPECT_EQ(loop->timers.next, &loop->timers);
	EXPECT_EQ(orvo_test::count_open_fds(), before + 1);
	uloop_timeout t{};
	uloop_add_timeout(loop, &t);
	const uint64_t frees = heap.frees;
	uloop_delete(&loop);
	EXPECT_EQ(heap.frees - frees, 1u) << "the record from uloop_new is released";
	EXPECT_EQ(loop, nullptr);
	EXPECT_FALSE(t.pending);
	EXPECT_EQ(orvo_test::count_open_fds(), before);
}

TEST(LoopLifecycleDeathTest, DeleteOfANullReferenceAborts)
{
	EXPECT_DEATH(uloop_delete(nullptr),
	             "^uloop_delete: self is null, not the address of a loop reference\n");
}

TEST(LoopLifecycle, DeleteOfANullLoopOnlyClearsTheReference)
{
	uloop *none = nullptr;
	uloop_delete(&none); // what a cleanup path does after uloop_new found no storage
	EXPECT_EQ(none, nullptr);
}

TEST_F(LoopTest, DestroyLeavesDescriptorsMarkedRegisteredAndAFreshLoopCannotModifyThem)
{
	uloop_fd d{};
	int w;
	ASSERT_NO_FATAL_FAILURE(add_pipe_reader(d, w));
	uloop_destroy(&loop);
	EXPECT_TRUE(d.registered);
	EXPECT_EQ(d.flags, ULOOP_FD_READ);

	ASSERT_EQ(uloop_init(&loop), 0);                       // a torn-down loop can be prepared again
	EXPECT_EQ(uloop_add_fd(&loop, &d, ULOOP_FD_READ), -1); // a modify request on a new epoll set
	EXPECT_EQ(errno, ENOENT);
}

} // namespace

// SPDX-License-Identifier: ISC
// The descriptor registry: uloop_add_fd and uloop_remove_fd, their flags, the non-blocking switch,
// failed requests and removal from a batch in progress.
#include <errno.h>
#include <fcntl.h>

#include "uloop_fixture.h"

using namespace orvo_test;

namespace
{

int fd_status_flags(int fd)
{
	return fcntl(fd, F_GETFL);
}

TEST_F(LoopTest, FirstRegistrationMakesTheDescriptorNonBlockingUnlessAskedNotTo)
{
	int r1, w1, r2, w2;
	make_pipe(r1, w1);
	make_pipe(r2, w2);
	uloop_fd a{}, b{};
	a.fd = r1;
	b.fd = r2;

	ASSERT_EQ(uloop_add_fd(&loop, &a, ULOOP_FD_READ), 0);
	EXPECT_TRUE(fd_status_flags(r1) & O_NONBLOCK);
	ASSERT_EQ(uloop_add_fd(&loop, &b, ULOOP_FD_READ | ULOOP_FD_BLOCKING), 0);
	EXPECT_FALSE(fd_status_flags(r2) & O_NONBLOCK);

	// A registered record is never switched, whatever the flags.
	fcntl(r1, F_SETFL, fd_status_flags(r1) & ~O_NONBLOCK);
	ASSERT_EQ(uloop_add_fd(&loop, &a, ULOOP_FD_READ | ULOOP_FD_WRITE), 0);
	EXPECT_FALSE(fd_status_flags(r1) & O_NONBLOCK);
}

TEST_F(LoopTest, ModifyingARegisteredDescriptorKeepsItAndClearsEofAndError)
{
	int a, b;
	make_socketpair(a, b);
	watched w(a);
	ASSERT_EQ(uloop_add_fd(&loop, &w.fd, ULOOP_FD_READ), 0);
	w.fd.eof = true;
	w.fd.error = true;
	ASSERT_EQ(uloop_add_fd(&loop, &w.fd, ULOOP_FD_READ | ULOOP_FD_WRITE), 0);
	EXPECT_TRUE(w.fd.registered);
	EXPECT_FALSE(w.fd.eof);
	EXPECT_FALSE(w.fd.error);
	EXPECT_EQ(w.fd.flags, ULOOP_FD_READ | ULOOP_FD_WRITE);

	guard_timer guard(&loop, 5000);
	EXPECT_EQ(uloop_process_events(&loop), 0);
	EXPECT_EQ(w.events, (std::vector<unsigned int>{ULOOP_FD_WRITE})); // the new interest is in force
}

TEST_F(LoopTest, AddingWithoutReadOrWriteInterestRemoves)
{
	int r, w;
	make_pipe(r, w);
	for (unsigned int flags :
	     {0u, unsigned(ULOOP_FD_EDGE), unsigned(ULOOP_FD_EDGE | ULOOP_FD_KEEP_ON_ERROR)}) {
		uloop_fd d{};
		d.fd = r;
		EXPECT_EQ(uloop_add_fd(&loop, &d, flags), 0) << flags; // not registered: removal yields 0
		ASSERT_EQ(uloop_add_fd(&loop, &d, ULOOP_FD_READ | ULOOP_FD_EDGE), 0);
		EXPECT_EQ(uloop_add_fd(&loop, &d, flags), 0) << flags;
		EXPECT_FALSE(d.registered);
		EXPECT_EQ(d.flags, 0);
		EXPECT_EQ(uloop_add_fd(&loop, &d, ULOOP_FD_READ), 0); // really gone from the epoll set
		uloop_remove_fd(&loop, &d);
	}
}

TEST_F(LoopTest, FailedRequestsLeaveErrnoAndKeepTheNewFlags)
{
	int r, w;
	make_pipe(r, w);
	uloop_fd d{};
	d.fd = r;
	d.eof = true;
	close_now(r);
	EXPECT_EQ(uloop_add_fd(&loop, &d, ULOOP_FD_READ | ULOOP_FD_BLOCKING | 0x80), -1);
	EXPECT_EQ(errno, EBADF);
	EXPECT_EQ(d.flags, ULOOP_FD_READ | ULOOP_FD_BLOCKING | 0x80); // stored before the request
	EXPECT_FALSE(d.registered);
	EXPECT_TRUE(d.eof);

	// Removal after the descriptor was closed: the request fails, the record is unregistered.
	int r2, w2;
	make_pipe(r2, w2);
	uloop_fd e{};
	e.fd = r2;
	ASSERT_EQ(uloop_add_fd(&loop, &e, ULOOP_FD_READ), 0);
	close_now(r2);
	EXPECT_EQ(uloop_remove_fd(&loop, &e), -1);
	EXPECT_EQ(errno, EBADF);
	EXPECT_FALSE(e.registered);
	EXPECT_EQ(e.flags, 0);
}

TEST_F(LoopTest, RemovingAnUnregisteredRecordStillClearsItsWaitingEntries)
{
	uloop_fd d{}, other{};
	loop.ready[3] = {&d, ULOOP_FD_READ};
	loop.ready[4] = {&other, ULOOP_FD_READ};
	loop.ready[5] = {&d, ULOOP_FD_WRITE};
	loop.ready[2] = {&d, ULOOP_FD_READ}; // already dispatched: left alone
	loop.ready_pos = 3;
	loop.ready_count = 3;
	EXPECT_EQ(uloop_remove_fd(&loop, &d), 0);
	EXPECT_EQ(loop.ready[3].fd, nullptr);
	EXPECT_EQ(loop.ready[4].fd, &other);
	EXPECT_EQ(loop.ready[5].fd, nullptr);
	EXPECT_EQ(loop.ready[2].fd, &d);
	loop.ready_count = 0;
}

} // namespace

/* SPDX-License-Identifier: ISC */
// Fixtures for the tests of <orvo/co.hpp>: the bounded loop runs, socket pairs and children of the
// C++ interface's tests, and a peer end that can be filled or drained.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>

#include <orvo/co.hpp>

#include "cpp_fixture.h"

namespace orvo_test
{

namespace co = orvo::co;

// Fills the send buffer of a non-blocking descriptor until it takes no more; the bytes written.
inline size_t fill(int fd)
{
	static const char block[4096] = {};
	size_t total = 0;
	for (ssize_t n; (n = send(fd, block, sizeof block, MSG_DONTWAIT | MSG_NOSIGNAL)) > 0;)
		total += size_t(n);
	return total;
}

// Reads what waits on a descriptor without blocking; the count read.
inline size_t drain(int fd)
{
	char buf[4096];
	size_t total = 0;
	for (ssize_t n; (n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
		total += size_t(n);
	return total;
}

// A socket's send buffer made small, so that a few KiB fill it.
inline void small_send_buffer(int fd)
{
	const int size = 4096;
	ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
}

} // namespace orvo_test

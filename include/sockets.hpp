// SPDX-License-Identifier: ISC
// <orvo/sockets.hpp>: sockets from one flag word, and the wait for a connection.
#ifndef ORVO_SOCKETS_HPP
#define ORVO_SOCKETS_HPP

#include <stdint.h>
#include <stdio.h>

#include "core.hpp"

// The C headers declare a buffer's data area as a flexible array member, which ISO C++ lacks.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#include "usock.h"
#pragma GCC diagnostic pop

namespace orvo
{

// ---- flag sets ----

// The flag word of orvo::open_socket.
enum class sock : int {
	stream = USOCK_STREAM,
	datagram = USOCK_DATAGRAM,
	passive = USOCK_PASSIVE, // bind (and listen) instead of connecting
	keep_on_exec = USOCK_KEEP_ON_EXEC,
	nonblocking = USOCK_NONBLOCKING,
	numeric_host = USOCK_NUMERIC_HOST,
	only_ipv6 = USOCK_ONLY_IPV6,
	only_ipv4 = USOCK_ONLY_IPV4,
	local = USOCK_LOCAL, // host is a path
};
template <> struct is_flag_set<sock> : std::true_type {
};

// ---- sockets ----

// A socket from the flag word (see usock.h): for a network socket host and service go to the
// resolver; with sock::local, host is the path.
inline result<unique_fd> open_socket(sock flags, const char *host, const char *service)
{
	const int fd = usock(int(flags), host, service);
	if (fd < 0)
		return status::from_errno();
	return unique_fd(fd);
}
inline result<unique_fd> open_socket(sock flags, const char *host, uint16_t port)
{
	char service[8];
	snprintf(service, sizeof service, "%u", unsigned(port));
	return open_socket(flags, host, service);
}
// Waits for a non-blocking connect to finish: success, the connection's error, ETIMEDOUT when
// the time ran out first, or the error of the wait itself (EINTR when a signal came).
template <class Rep, class Period> status wait_connected(int fd, std::chrono::duration<Rep, Period> timeout)
{
	const int r = usock_wait_ready(fd, detail::to_ms(timeout));
	if (r == 0)
		return status();
	return status::failure(r < 0 ? -r : r);
}

} // namespace orvo

#endif

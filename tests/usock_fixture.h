/* SPDX-License-Identifier: ISC */
// The fixture of the socket helpers' tests (test_usock_*.cpp): descriptors closed whatever the
// outcome, queries of a socket's options and addresses, loopback addresses and refusing ports, and a
// temp directory for local sockets.
#pragma once

#include <orvo/usock.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support.h"

namespace orvo_test
{

// Closes the descriptor it holds when the test leaves its scope, whatever the outcome.
struct fd_closer {
	int fd;
	explicit fd_closer(int f = -1) : fd(f) {}
	fd_closer(const fd_closer &) = delete;
	fd_closer &operator=(const fd_closer &) = delete;
	~fd_closer()
	{
		if (fd >= 0)
			close(fd);
	}
};

inline int sock_option(int fd, int level, int name)
{
	int value = -1;
	socklen_t len = sizeof(value);
	EXPECT_EQ(getsockopt(fd, level, name, &value, &len), 0) << strerror(errno);
	return value;
}

inline int local_family(int fd)
{
	sockaddr_storage ss{};
	socklen_t len = sizeof(ss);
	EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len), 0) << strerror(errno);
	return ss.ss_family;
}

inline int peer_family(int fd)
{
	sockaddr_storage ss{};
	socklen_t len = sizeof(ss);
	if (getpeername(fd, reinterpret_cast<sockaddr *>(&ss), &len) < 0)
		return -1;
	return ss.ss_family;
}

inline unsigned int local_port(int fd)
{
	sockaddr_storage ss{};
	socklen_t len = sizeof(ss);
	EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len), 0) << strerror(errno);
	if (ss.ss_family == AF_INET6)
		return ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
	return ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
}

inline bool is_nonblocking(int fd)
{
	return fcntl(fd, F_GETFL) & O_NONBLOCK;
}

inline bool is_cloexec(int fd)
{
	return fcntl(fd, F_GETFD) & FD_CLOEXEC;
}

// Whether the resolver, asked the way usock asks it, hands out this numeric host here. Without a
// configured address of a family besides loopback, address-configuration hides that family.
inline bool resolver_offers(const char *host, int family)
{
	addrinfo hints{};
	hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICHOST;
	hints.ai_family = family;
	hints.ai_socktype = SOCK_STREAM;
	addrinfo *res = nullptr;
	if (getaddrinfo(host, "0", &hints, &res) != 0)
		return false;
	freeaddrinfo(res);
	return true;
}

// A loopback address of the family with the given port.
inline socklen_t loopback_address(int family, unsigned int port, sockaddr_storage *ss)
{
	memset(ss, 0, sizeof(*ss));
	if (family == AF_INET6) {
		auto *a = reinterpret_cast<sockaddr_in6 *>(ss);
		a->sin6_family = AF_INET6;
		a->sin6_addr = in6addr_loopback;
		a->sin6_port = htons(port);
		return sizeof(*a);
	}
	auto *a = reinterpret_cast<sockaddr_in *>(ss);
	a->sin_family = AF_INET;
	a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	a->sin_port = htons(port);
	return sizeof(*a);
}

// A TCP socket bound to loopback but not listening: a connect to its port is refused at once,
// and holding it keeps the port from being taken by anyone else meanwhile.
inline int bound_tcp(int family, unsigned int port = 0)
{
	int fd = socket(family, SOCK_STREAM, 0);
	EXPECT_GE(fd, 0) << strerror(errno);
	int one = 1;
	setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
	sockaddr_storage ss;
	socklen_t len = loopback_address(family, port, &ss);
	if (bind(fd, reinterpret_cast<sockaddr *>(&ss), len) < 0) {
		close(fd);
		return -1;
	}
	return fd;
}

// Accepts one connection, waiting at most two seconds for it.
inline int accept_bounded(int listener)
{
	pollfd p = {listener, POLLIN, 0};
	if (poll(&p, 1, 2000) != 1)
		return -1;
	return accept(listener, nullptr, nullptr);
}

// Sends one byte from a to b and reads it back there, waiting at most two seconds.
inline void expect_byte_passes(int a, int b)
{
	ASSERT_EQ(send(a, "x", 1, 0), 1) << strerror(errno);
	pollfd p = {b, POLLIN, 0};
	ASSERT_EQ(poll(&p, 1, 2000), 1);
	char c = 0;
	ASSERT_EQ(recv(b, &c, 1, 0), 1) << strerror(errno);
	EXPECT_EQ(c, 'x');
}

inline long elapsed_ms(const timespec &since)
{
	timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return (now.tv_sec - since.tv_sec) * 1000 + (now.tv_nsec - since.tv_nsec) / 1000000;
}

// A fresh temp directory for local sockets, removed after the case.
class UsockLocal : public ::testing::Test
{
      protected:
	std::string dir;

	void SetUp() override
	{
		char tmpl[] = "/tmp/orvo-usock-XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr) << strerror(errno);
		dir = tmpl;
	}

	void TearDown() override
	{
		std::string cmd = "rm -rf '" + dir + "'";
		EXPECT_EQ(system(cmd.c_str()), 0);
	}

	// A path in the temp directory of exactly len characters.
	// A path of len characters in the temp directory; the empty path for 0.
	std::string path_of_length(size_t len)
	{
		if (len == 0)
			return {};
		std::string p = dir + "/";
		p.append(len - p.size(), 'p');
		return p;
	}
};

} // namespace orvo_test

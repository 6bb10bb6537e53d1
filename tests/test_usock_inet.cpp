// SPDX-License-Identifier: ISC
// Loopback sockets: usock_port, TCP over IPv4 and IPv6 with the wait for a connect, and UDP.
#include <dlfcn.h>
#include <stddef.h>

#include "usock_fixture.h"

using namespace orvo_test;

namespace
{

// listen in front of the system's: while armed it records its calls and fails with the armed
// errno; otherwise it passes every call on.
struct listen_stand_in {
	bool armed = false;
	int fails_with = 0;
	int calls = 0;
	int backlog = -1;
};
listen_stand_in listener_call;

} // namespace

extern "C" int listen(int fd, int backlog)
{
	static const auto system_listen = reinterpret_cast<int (*)(int, int)>(dlsym(RTLD_NEXT, "listen"));
	if (!listener_call.armed)
		return system_listen(fd, backlog);
	listener_call.calls++;
	listener_call.backlog = backlog;
	errno = listener_call.fails_with;
	return -1;
}

namespace
{

// usock_port ---------------------------------------------------------------------------------------

struct port_case {
	unsigned int port;
	const char *text; // null: no text for this port
};

void PrintTo(const port_case &c, std::ostream *os)
{
	*os << "port " << c.port << (c.text ? " as " : ", refused") << (c.text ? c.text : "");
}

std::string port_name(const ::testing::TestParamInfo<port_case> &row)
{
	return "Port" + std::to_string(row.param.port) + (row.param.text ? "" : "Refused");
}

class UsockPort : public ::testing::TestWithParam<port_case>
{
};

TEST_P(UsockPort, FormatsDecimalOrRefuses)
{
	const port_case &c = GetParam();
	const char *text = usock_port(c.port);
	if (!c.text)
		EXPECT_EQ(text, nullptr);
	else
		EXPECT_STREQ(text, c.text);
}

INSTANTIATE_TEST_SUITE_P(Ports, UsockPort,
                         ::testing::Values(port_case{0, "0"}, port_case{7, "7"}, port_case{8080, "8080"},
                                           port_case{65535, "65535"}, port_case{65536, nullptr},
                                           port_case{100000, nullptr}, port_case{UINT_MAX, nullptr}),
                         port_name);

TEST(UsockPortBuffer, SharedBetweenCalls)
{
	const char *first = usock_port(12345);
	const char *second = usock_port(7);
	EXPECT_EQ(first, second);
	EXPECT_STREQ(first, "7");
	// Five digits and the terminating zero fill the buffer; a shorter text ends within it.
	EXPECT_STREQ(usock_port(65535), "65535");
	EXPECT_STREQ(usock_port(1), "1");
}

// TCP over loopback, IPv4 and IPv6 -----------------------------------------------------------------

struct family_case {
	int family;
	const char *host;
};

void PrintTo(const family_case &c, std::ostream *os)
{
	*os << (c.family == AF_INET6 ? "IPv6 " : "IPv4 ") << c.host;
}

std::string family_name(const ::testing::TestParamInfo<family_case> &info)
{
	return info.param.family == AF_INET6 ? "IPv6" : "IPv4";
}

class UsockTcp : public ::testing::TestWithParam<family_case>
{
      protected:
	void SetUp() override
	{
		const family_case &c = GetParam();
		if (!resolver_offers(c.host, c.family))
			SKIP_FOR_ENVIRONMENT()
			    << "the resolver offers no " << c.host
			    << " here: no address of that family is configured besides loopback";
		fd_closer probe(bound_tcp(c.family));
		if (probe.fd < 0)
			SKIP_FOR_ENVIRONMENT() << "cannot bind to " << c.host << ": " << strerror(errno);
	}

	const char *host() const { return GetParam().host; }
	int family() const { return GetParam().family; }
};

// A passive stream socket on port "0" listens and takes a connection.
TEST_P(UsockTcp, PassiveListensAndClientConnects)
{
	fd_closer server(usock(USOCK_PASSIVE, host(), "0"));
	ASSERT_GE(server.fd, 0) << strerror(errno);
	EXPECT_EQ(local_family(server.fd), family());
	EXPECT_EQ(sock_option(server.fd, SOL_SOCKET, SO_TYPE), SOCK_STREAM);
	EXPECT_EQ(sock_option(server.fd, SOL_SOCKET, SO_ACCEPTCONN), 1);
	EXPECT_EQ(sock_option(server.fd, SOL_SOCKET, SO_REUSEADDR), 1);

	unsigned int port = local_port(server.fd);
	ASSERT_NE(port, 0u);
	fd_closer client(usock(0, host(), usock_port(port)));
	ASSERT_GE(client.fd, 0) << strerror(errno);
	EXPECT_FALSE(is_nonblocking(client.fd));
	EXPECT_EQ(peer_family(client.fd), family());
	fd_closer accepted(accept_bounded(server.fd));
	ASSERT_GE(accepted.fd, 0);
	expect_byte_passes(client.fd, accepted.fd);
}

// A passive stream socket listens with a backlog of 128 (or the system's lower limit).
TEST_P(UsockTcp, PassiveListensWithBacklog128)
{
	fd_closer server(usock(USOCK_PASSIVE, host(), "0"));
	ASSERT_GE(server.fd, 0) << strerror(errno);

	// For a listener the kernel reports its backlog limit in the selective-ack count.
	tcp_info info{};
	socklen_t len = sizeof(info);
	ASSERT_EQ(getsockopt(server.fd, IPPROTO_TCP, TCP_INFO, &info, &len), 0);
	const socklen_t needed = offsetof(tcp_info, tcpi_sacked) + sizeof(info.tcpi_sacked);
	if (orvo_test::emulator && len < needed)
		GTEST_SKIP() << orvo_test::emulator << " returns " << len
		             << " bytes of getsockopt(TCP_INFO), too few for the backlog count";
	ASSERT_GE(len, needed);
	FILE *f = fopen("/proc/sys/net/core/somaxconn", "r");
	unsigned int somaxconn = 128;
	if (f) {
		if (fscanf(f, "%u", &somaxconn) != 1)
			somaxconn = 128;
		fclose(f);
	}
	EXPECT_EQ(info.tcpi_sacked, somaxconn < 128 ? somaxconn : 128u);
}

// A non-blocking client gets its descriptor while the handshake runs; the wait reports success.
TEST_P(UsockTcp, NonBlockingConnectThenReady)
{
	fd_closer server(usock(USOCK_PASSIVE, host(), "0"));
	ASSERT_GE(server.fd, 0) << strerror(errno);
	fd_closer client(usock(USOCK_NONBLOCKING, host(), usock_port(local_port(server.fd))));
	ASSERT_GE(client.fd, 0) << strerror(errno);
	EXPECT_TRUE(is_nonblocking(client.fd));
	EXPECT_EQ(usock_wait_ready(client.fd, 5000), 0);
	EXPECT_EQ(peer_family(client.fd), family());
}

// A refused non-blocking connect still hands back the descriptor; the wait reports the refusal.
TEST_P(UsockTcp, NonBlockingConnectRefused)
{
	fd_closer closed_port(bound_tcp(family()));
	ASSERT_GE(closed_port.fd, 0);
	fd_closer client(usock(USOCK_NONBLOCKING, host(), usock_port(local_port(closed_port.fd))));
	ASSERT_GE(client.fd, 0) << strerror(errno);
	const int error = usock_wait_ready(client.fd, 5000);
	constexpr int host_econnrefused = 111; // x86-64's and ARM's number, where the emulator runs
	if (orvo_test::emulator && ECONNREFUSED != host_econnrefused && error == host_econnrefused)
		GTEST_SKIP() << orvo_test::emulator << " hands SO_ERROR over with the host's error number ("
		             << host_econnrefused << "), not this target's ECONNREFUSED (" << ECONNREFUSED
		             << ")";
	EXPECT_EQ(error, ECONNREFUSED);
}

// A refused blocking connect closes its socket and leaves connect's error in errno.
TEST_P(UsockTcp, BlockingConnectRefusedLeaksNothing)
{
	fd_closer closed_port(bound_tcp(family()));
	ASSERT_GE(closed_port.fd, 0);
	const char *port = usock_port(local_port(closed_port.fd));
	int before = count_open_fds();
	errno = 0;
	EXPECT_EQ(usock(0, host(), port), -1);
	EXPECT_EQ(errno, ECONNREFUSED);
	EXPECT_EQ(count_open_fds(), before);
}

// A passive bind to a port already listening fails and closes its socket.
TEST_P(UsockTcp, PassiveBindConflictLeaksNothing)
{
	fd_closer server(usock(USOCK_PASSIVE, host(), "0"));
	ASSERT_GE(server.fd, 0) << strerror(errno);
	const char *port = usock_port(local_port(server.fd));
	int before = count_open_fds();
	errno = 0;
	EXPECT_EQ(usock(USOCK_PASSIVE, host(), port), -1);
	EXPECT_EQ(errno, EADDRINUSE);
	EXPECT_EQ(count_open_fds(), before);
}

// A listen that fails: -1 with listen's errno, and the bound socket closed. Datagram sockets never
// listen.
TEST_P(UsockTcp, FailedListenReturnsItsErrnoAndClosesTheSocket)
{
	const int before = count_open_fds();
	listener_call = {true, ENOBUFS, 0, -1};
	errno = 0;
	const int fd = usock(USOCK_PASSIVE | USOCK_NUMERIC_HOST, host(), "0");
	const int err = errno;
	listener_call.armed = false;
	EXPECT_EQ(fd, -1);
	EXPECT_EQ(err, ENOBUFS) << strerror(err);
	EXPECT_EQ(listener_call.calls, 1);
	EXPECT_EQ(listener_call.backlog, 128);
	EXPECT_EQ(count_open_fds(), before);

	listener_call = {true, ENOBUFS, 0, -1};
	fd_closer udp(usock(USOCK_PASSIVE | USOCK_NUMERIC_HOST | USOCK_DATAGRAM, host(), "0"));
	listener_call.armed = false;
	EXPECT_GE(udp.fd, 0) << strerror(errno);
	EXPECT_EQ(listener_call.calls, 0);
}

// A connection that can not complete: the listener's accept queue (backlog 0 holds one) is full, so
// the kernel drops the next handshake and retries it only after a second. Until then the connecting
// socket is not writable, and poll on it reports nothing.
struct stalled_connect {
	fd_closer listener;
	fd_closer first;
	fd_closer stalled;

	stalled_connect(int family, const char *host) : listener(bound_tcp(family))
	{
		if (listener.fd < 0 || listen(listener.fd, 0) < 0)
			return;
		const char *port = usock_port(local_port(listener.fd));
		first.fd = usock(0, host, port);
		pollfd p = {listener.fd, POLLIN, 0};
		if (first.fd < 0 || poll(&p, 1, 2000) != 1)
			return; // the first connection never reached the queue
		stalled.fd = usock(USOCK_NONBLOCKING, host, port);
	}
};

TEST_P(UsockTcp, WaitReadyTimesOut)
{
	stalled_connect c(family(), host());
	ASSERT_GE(c.stalled.fd, 0) << strerror(errno);

	EXPECT_EQ(usock_wait_ready(c.stalled.fd, 0), -ETIMEDOUT);
	timespec start;
	clock_gettime(CLOCK_MONOTONIC, &start);
	EXPECT_EQ(usock_wait_ready(c.stalled.fd, 100), -ETIMEDOUT);
	EXPECT_GE(elapsed_ms(start), 90);
}

// A signal ends the wait at once with EINTR; the wait is not resumed for the rest of its time.
TEST_P(UsockTcp, WaitReadyInterruptedBySignal)
{
	int fam = family();
	const char *h = host();
	auto body = [fam, h] {
		struct sigaction sa {
		};
		sa.sa_handler = [](int) {};
		sigemptyset(&sa.sa_mask);
		sa.sa_flags = SA_RESTART; // even a restarting handler must not make the wait resume
		ASSERT_EQ(sigaction(SIGALRM, &sa, nullptr), 0);

		stalled_connect c(fam, h);
		ASSERT_GE(c.stalled.fd, 0) << strerror(errno);

		itimerval timer{};
		timer.it_value.tv_usec = 50 * 1000;
		ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);
		timespec start;
		clock_gettime(CLOCK_MONOTONIC, &start);
		EXPECT_EQ(usock_wait_ready(c.stalled.fd, 5000), EINTR);
		EXPECT_LT(elapsed_ms(start), 4000);
	};
	EXPECT_CHILD_OK(body);
}

INSTANTIATE_TEST_SUITE_P(Families, UsockTcp,
                         ::testing::Values(family_case{AF_INET, "127.0.0.1"}, family_case{AF_INET6, "::1"}),
                         family_name);

// When the wait itself or the error query fails, its errno comes back as a positive number.
TEST(UsockWaitReady, QueryFailuresReturnErrno)
{
	int pipe_fds[2];
	ASSERT_EQ(pipe(pipe_fds), 0);
	close(pipe_fds[0]);
	fd_closer write_end(pipe_fds[1]);
	// A pipe is writable at once, but it has no socket error to read.
	EXPECT_EQ(usock_wait_ready(write_end.fd, 1000), ENOTSOCK);

	int closed = dup(0);
	ASSERT_GE(closed, 0);
	close(closed);
	EXPECT_EQ(usock_wait_ready(closed, 1000), EBADF);
}

// UDP --------------------------------------------------------------------------------------------

class UsockType : public ::testing::TestWithParam<int>
{
};

// Any non-zero low byte asks for datagrams; a passive datagram socket is bound and never listens.
TEST_P(UsockType, LowByteSelectsType)
{
	int low = GetParam();
	fd_closer s(usock(USOCK_PASSIVE | low, "127.0.0.1", "0"));
	ASSERT_GE(s.fd, 0) << strerror(errno);
	bool datagram = low != 0;
	EXPECT_EQ(sock_option(s.fd, SOL_SOCKET, SO_TYPE), datagram ? SOCK_DGRAM : SOCK_STREAM);
	EXPECT_EQ(sock_option(s.fd, SOL_SOCKET, SO_ACCEPTCONN), datagram ? 0 : 1);
	EXPECT_NE(local_port(s.fd), 0u);
}

INSTANTIATE_TEST_SUITE_P(LowBytes, UsockType, ::testing::Values(0, 1, 2, 0x7f, 0xff),
                         [](const ::testing::TestParamInfo<int> &row) {
	                         char name[16];
	                         snprintf(name, sizeof(name), "LowByte0x%02x", row.param);
	                         return std::string(name);
                         });

TEST(UsockUdp, ClientConnectsToBoundServer)
{
	fd_closer server(usock(USOCK_PASSIVE | USOCK_DATAGRAM, "127.0.0.1", "0"));
	ASSERT_GE(server.fd, 0) << strerror(errno);
	fd_closer client(usock(USOCK_DATAGRAM, "127.0.0.1", usock_port(local_port(server.fd))));
	ASSERT_GE(client.fd, 0) << strerror(errno);
	EXPECT_EQ(sock_option(client.fd, SOL_SOCKET, SO_TYPE), SOCK_DGRAM);
	EXPECT_EQ(peer_family(client.fd), AF_INET);
	expect_byte_passes(client.fd, server.fd);
}

} // namespace

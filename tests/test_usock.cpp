// Socket helpers against real sockets: loopback TCP and UDP, local sockets in a fresh temp directory.
#include "usock.h"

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

using orvo_test::count_open_fds;

namespace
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

int sock_option(int fd, int level, int name)
{
	int value = -1;
	socklen_t len = sizeof(value);
	EXPECT_EQ(getsockopt(fd, level, name, &value, &len), 0) << strerror(errno);
	return value;
}

int local_family(int fd)
{
	sockaddr_storage ss{};
	socklen_t len = sizeof(ss);
	EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len), 0) << strerror(errno);
	return ss.ss_family;
}

int peer_family(int fd)
{
	sockaddr_storage ss{};
	socklen_t len = sizeof(ss);
	if (getpeername(fd, reinterpret_cast<sockaddr *>(&ss), &len) < 0)
		return -1;
	return ss.ss_family;
}

unsigned int local_port(int fd)
{
	sockaddr_storage ss{};
	socklen_t len = sizeof(ss);
	EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len), 0) << strerror(errno);
	if (ss.ss_family == AF_INET6)
		return ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
	return ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
}

bool is_nonblocking(int fd)
{
	return fcntl(fd, F_GETFL) & O_NONBLOCK;
}

bool is_cloexec(int fd)
{
	return fcntl(fd, F_GETFD) & FD_CLOEXEC;
}

// Whether the resolver, asked the way usock asks it, hands out this numeric host here. Without a
// configured address of a family besides loopback, address-configuration hides that family.
bool resolver_offers(const char *host, int family)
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
socklen_t loopback_address(int family, unsigned int port, sockaddr_storage *ss)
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
int bound_tcp(int family, unsigned int port = 0)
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
int accept_bounded(int listener)
{
	pollfd p = {listener, POLLIN, 0};
	if (poll(&p, 1, 2000) != 1)
		return -1;
	return accept(listener, nullptr, nullptr);
}

// Sends one byte from a to b and reads it back there, waiting at most two seconds.
void expect_byte_passes(int a, int b)
{
	ASSERT_EQ(send(a, "x", 1, 0), 1) << strerror(errno);
	pollfd p = {b, POLLIN, 0};
	ASSERT_EQ(poll(&p, 1, 2000), 1);
	char c = 0;
	ASSERT_EQ(recv(b, &c, 1, 0), 1) << strerror(errno);
	EXPECT_EQ(c, 'x');
}

long elapsed_ms(const timespec &since)
{
	timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return (now.tv_sec - since.tv_sec) * 1000 + (now.tv_nsec - since.tv_nsec) / 1000000;
}

// usock_port ---------------------------------------------------------------------------------------

struct port_case {
	unsigned int port;
	const char *text; // null: no text for this port
};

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
                                           port_case{100000, nullptr}, port_case{UINT_MAX, nullptr}));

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

// Local sockets -----------------------------------------------------------------------------------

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
	std::string path_of_length(size_t len)
	{
		std::string p = dir + "/";
		p.append(len - p.size(), 'p');
		return p;
	}
};

struct path_case {
	size_t length;
	bool accepted;
};

class UsockLocalPath : public UsockLocal, public ::testing::WithParamInterface<path_case>
{
};

// The path field holds 108 bytes, so 107 characters and the terminating zero are the most it takes.
TEST_P(UsockLocalPath, LengthLimit)
{
	const path_case &c = GetParam();
	std::string path = path_of_length(c.length);
	int before = count_open_fds();

	errno = 0;
	fd_closer s(usock(USOCK_LOCAL | USOCK_PASSIVE, path.c_str(), nullptr));
	struct stat st;
	if (c.accepted) {
		ASSERT_GE(s.fd, 0) << strerror(errno);
		ASSERT_EQ(stat(path.c_str(), &st), 0);
		EXPECT_TRUE(S_ISSOCK(st.st_mode));
		EXPECT_EQ(count_open_fds(), before + 1);
	} else {
		EXPECT_EQ(s.fd, -1);
		// EINVAL comes from the length check; a socket that failed to bind would say otherwise.
		EXPECT_EQ(errno, EINVAL);
		EXPECT_EQ(count_open_fds(), before);
		EXPECT_NE(stat(path.c_str(), &st), 0);
	}
}

INSTANTIATE_TEST_SUITE_P(Lengths, UsockLocalPath,
                         ::testing::Values(path_case{30, true}, path_case{107, true}, path_case{108, false},
                                           path_case{300, false}));

// The socket is bound to the path as given, with nothing appended or cut.
TEST_F(UsockLocal, PassiveBindsToExactlyThePath)
{
	std::string path = path_of_length(107);
	fd_closer s(usock(USOCK_LOCAL | USOCK_PASSIVE, path.c_str(), nullptr));
	ASSERT_GE(s.fd, 0) << strerror(errno);

	sockaddr_un addr{};
	socklen_t len = sizeof(addr);
	ASSERT_EQ(getsockname(s.fd, reinterpret_cast<sockaddr *>(&addr), &len), 0);
	EXPECT_EQ(addr.sun_family, AF_UNIX);
	EXPECT_EQ(strnlen(addr.sun_path, sizeof(addr.sun_path)), 107u);
	EXPECT_EQ(std::string(addr.sun_path, strnlen(addr.sun_path, sizeof(addr.sun_path))), path);
	EXPECT_EQ(sock_option(s.fd, SOL_SOCKET, SO_ACCEPTCONN), 1);
}

// The service and the address-family flags mean nothing to a local socket, even a null service.
TEST_F(UsockLocal, ServiceAndFamilyFlagsIgnored)
{
	std::string path = dir + "/stream";
	fd_closer server(usock(USOCK_LOCAL | USOCK_PASSIVE | USOCK_ONLY_IPV6, path.c_str(), nullptr));
	ASSERT_GE(server.fd, 0) << strerror(errno);

	struct client_case {
		int flags;
		const char *service;
	};
	const client_case clients[] = {
	    {USOCK_LOCAL, nullptr},
	    {USOCK_LOCAL, "not-a-port"},
	    {USOCK_LOCAL | USOCK_NUMERIC_HOST | USOCK_ONLY_IPV6 | USOCK_ONLY_IPV4, "80"},
	};
	for (const client_case &c : clients) {
		SCOPED_TRACE(c.flags);
		fd_closer client(usock(c.flags, path.c_str(), c.service));
		ASSERT_GE(client.fd, 0) << strerror(errno);
		EXPECT_EQ(local_family(client.fd), AF_UNIX);
		fd_closer accepted(accept_bounded(server.fd));
		ASSERT_GE(accepted.fd, 0);
		expect_byte_passes(client.fd, accepted.fd);
	}
}

// An existing file at the path stays: the bind fails, and the failed socket is closed.
TEST_F(UsockLocal, ExistingFileIsNotRemoved)
{
	std::string path = dir + "/taken";
	FILE *f = fopen(path.c_str(), "w");
	ASSERT_NE(f, nullptr);
	fputs("keep", f);
	fclose(f);
	int before = count_open_fds();

	errno = 0;
	EXPECT_EQ(usock(USOCK_LOCAL | USOCK_PASSIVE, path.c_str(), nullptr), -1);
	EXPECT_EQ(errno, EADDRINUSE);
	EXPECT_EQ(count_open_fds(), before);

	struct stat st;
	ASSERT_EQ(stat(path.c_str(), &st), 0);
	EXPECT_TRUE(S_ISREG(st.st_mode));
	EXPECT_EQ(st.st_size, 4);
}

TEST_F(UsockLocal, ClientToMissingPathFailsWithoutLeak)
{
	std::string path = dir + "/nobody";
	int before = count_open_fds();
	errno = 0;
	EXPECT_EQ(usock(USOCK_LOCAL, path.c_str(), nullptr), -1);
	EXPECT_EQ(errno, ENOENT);
	EXPECT_EQ(count_open_fds(), before);
}

// A passive local datagram socket is bound and does not listen; a client connects to it.
TEST_F(UsockLocal, DatagramBoundOnly)
{
	std::string path = dir + "/dgram";
	fd_closer server(usock(USOCK_LOCAL | USOCK_PASSIVE | USOCK_DATAGRAM, path.c_str(), nullptr));
	ASSERT_GE(server.fd, 0) << strerror(errno);
	EXPECT_EQ(sock_option(server.fd, SOL_SOCKET, SO_TYPE), SOCK_DGRAM);
	EXPECT_EQ(sock_option(server.fd, SOL_SOCKET, SO_ACCEPTCONN), 0);

	fd_closer client(usock(USOCK_LOCAL | USOCK_DATAGRAM, path.c_str(), nullptr));
	ASSERT_GE(client.fd, 0) << strerror(errno);
	expect_byte_passes(client.fd, server.fd);
}

// TCP over loopback, IPv4 and IPv6 -----------------------------------------------------------------

struct family_case {
	int family;
	const char *host;
};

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
			GTEST_SKIP() << "the resolver offers no " << c.host
			             << " here: no address of that family is configured besides loopback";
		fd_closer probe(bound_tcp(c.family));
		if (probe.fd < 0)
			GTEST_SKIP() << "cannot bind to " << c.host << ": " << strerror(errno);
	}

	const char *host() const { return GetParam().host; }
	int family() const { return GetParam().family; }
};

// A passive stream socket on port "0" listens with a backlog of 128 and takes a connection.
TEST_P(UsockTcp, PassiveListensAndClientConnects)
{
	fd_closer server(usock(USOCK_PASSIVE, host(), "0"));
	ASSERT_GE(server.fd, 0) << strerror(errno);
	EXPECT_EQ(local_family(server.fd), family());
	EXPECT_EQ(sock_option(server.fd, SOL_SOCKET, SO_TYPE), SOCK_STREAM);
	EXPECT_EQ(sock_option(server.fd, SOL_SOCKET, SO_ACCEPTCONN), 1);
	EXPECT_EQ(sock_option(server.fd, SOL_SOCKET, SO_REUSEADDR), 1);

	// For a listener the kernel reports its backlog limit in the selective-ack count.
	tcp_info info{};
	socklen_t len = sizeof(info);
	ASSERT_EQ(getsockopt(server.fd, IPPROTO_TCP, TCP_INFO, &info, &len), 0);
	FILE *f = fopen("/proc/sys/net/core/somaxconn", "r");
	unsigned int somaxconn = 128;
	if (f) {
		if (fscanf(f, "%u", &somaxconn) != 1)
			somaxconn = 128;
		fclose(f);
	}
	EXPECT_EQ(info.tcpi_sacked, somaxconn < 128 ? somaxconn : 128u);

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
	EXPECT_EQ(usock_wait_ready(client.fd, 5000), ECONNREFUSED);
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

// Walking the resolved addresses --------------------------------------------------------------------

// A null host resolves to the loopback addresses of every configured family, in the resolver's
// order. The first address that takes the connection wins; a refusal moves on to the next.
TEST(UsockResolve, FirstWorkingAddressInResolverOrder)
{
	addrinfo hints{};
	hints.ai_flags = AI_ADDRCONFIG;
	hints.ai_socktype = SOCK_STREAM;
	addrinfo *res = nullptr;
	ASSERT_EQ(getaddrinfo(nullptr, "1", &hints, &res), 0);
	int order[2] = {-1, -1};
	int count = 0;
	for (addrinfo *ai = res; ai; ai = ai->ai_next)
		if (count < 2 && (count == 0 || ai->ai_family != order[0]))
			order[count++] = ai->ai_family;
	freeaddrinfo(res);
	if (count < 2)
		GTEST_SKIP() << "the null host resolves to loopback of one family only here";

	// The first family's port is bound but refuses; the second family listens on the same port.
	fd_closer first(bound_tcp(order[0]));
	ASSERT_GE(first.fd, 0);
	unsigned int port = local_port(first.fd);
	fd_closer second(bound_tcp(order[1], port));
	if (second.fd < 0)
		GTEST_SKIP() << "port " << port << " is taken on the second family";
	ASSERT_EQ(listen(second.fd, 8), 0);
	char service[8];
	snprintf(service, sizeof(service), "%u", port);

	{
		fd_closer client(usock(0, nullptr, service));
		ASSERT_GE(client.fd, 0) << strerror(errno);
		EXPECT_EQ(peer_family(client.fd), order[1]);
	}

	// Once the first family listens as well, it wins although the second still works.
	ASSERT_EQ(listen(first.fd, 8), 0);
	{
		fd_closer client(usock(0, nullptr, service));
		ASSERT_GE(client.fd, 0) << strerror(errno);
		EXPECT_EQ(peer_family(client.fd), order[0]);
	}

	// When every address refuses, the result is -1 and each tried socket was closed.
	fd_closer refuse_first(bound_tcp(order[0]));
	ASSERT_GE(refuse_first.fd, 0);
	unsigned int dead_port = local_port(refuse_first.fd);
	fd_closer refuse_second(bound_tcp(order[1], dead_port));
	if (refuse_second.fd < 0)
		GTEST_SKIP() << "port " << dead_port << " is taken on the second family";
	snprintf(service, sizeof(service), "%u", dead_port);
	int before = count_open_fds();
	errno = 0;
	EXPECT_EQ(usock(0, nullptr, service), -1);
	EXPECT_EQ(errno, ECONNREFUSED);
	EXPECT_EQ(count_open_fds(), before);
}

// IPv6 only wins over IPv4 only: an IPv4 literal then resolves to nothing.
TEST(UsockResolve, OnlyIpv6WinsOverOnlyIpv4)
{
	const int both = USOCK_ONLY_IPV6 | USOCK_ONLY_IPV4;
	int before = count_open_fds();
	EXPECT_EQ(usock(USOCK_PASSIVE | USOCK_NUMERIC_HOST | both, "127.0.0.1", "0"), -1);
	EXPECT_EQ(count_open_fds(), before);

	fd_closer v4(usock(USOCK_PASSIVE | USOCK_NUMERIC_HOST | USOCK_ONLY_IPV4, "127.0.0.1", "0"));
	ASSERT_GE(v4.fd, 0) << strerror(errno);
	EXPECT_EQ(local_family(v4.fd), AF_INET);

	if (!resolver_offers("::1", AF_INET6))
		GTEST_SKIP() << "no IPv6 address is configured besides loopback, so IPv6 is never resolved";
	// The null host offers both families; with both flags only the IPv6 wildcard remains.
	fd_closer v6(usock(USOCK_PASSIVE | both, nullptr, "0"));
	ASSERT_GE(v6.fd, 0) << strerror(errno);
	EXPECT_EQ(local_family(v6.fd), AF_INET6);
}

TEST(UsockResolve, NumericHostRefusesNames)
{
	int before = count_open_fds();
	EXPECT_EQ(usock(USOCK_PASSIVE | USOCK_NUMERIC_HOST, "localhost", "0"), -1);
	EXPECT_EQ(count_open_fds(), before);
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

INSTANTIATE_TEST_SUITE_P(LowBytes, UsockType, ::testing::Values(0, 1, 2, 0x7f, 0xff));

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

// Descriptor flags ---------------------------------------------------------------------------------

struct mode_case {
	int flags;
	bool cloexec;
	bool nonblocking;
};

class UsockMode : public UsockLocal, public ::testing::WithParamInterface<mode_case>
{
};

// Close-on-exec unless kept, non-blocking on request; bits without a meaning change nothing.
TEST_P(UsockMode, DescriptorFlags)
{
	const mode_case &c = GetParam();
	fd_closer tcp(usock(USOCK_PASSIVE | c.flags, "127.0.0.1", "0"));
	ASSERT_GE(tcp.fd, 0) << strerror(errno);
	fd_closer udp(usock(USOCK_PASSIVE | USOCK_DATAGRAM | c.flags, "127.0.0.1", "0"));
	ASSERT_GE(udp.fd, 0) << strerror(errno);
	std::string path = dir + "/mode";
	fd_closer local(usock(USOCK_LOCAL | USOCK_PASSIVE | c.flags, path.c_str(), nullptr));
	ASSERT_GE(local.fd, 0) << strerror(errno);
	// A client: its mode is set before connect, so a non-blocking one may still be connecting.
	fd_closer client(usock(c.flags, "127.0.0.1", usock_port(local_port(tcp.fd))));
	ASSERT_GE(client.fd, 0) << strerror(errno);

	for (int fd : {tcp.fd, udp.fd, local.fd, client.fd}) {
		SCOPED_TRACE(fd);
		EXPECT_EQ(is_cloexec(fd), c.cloexec);
		EXPECT_EQ(is_nonblocking(fd), c.nonblocking);
	}
}

INSTANTIATE_TEST_SUITE_P(Flags, UsockMode,
                         ::testing::Values(mode_case{0, true, false},
                                           mode_case{USOCK_KEEP_ON_EXEC, false, false},
                                           mode_case{USOCK_NONBLOCKING, true, true},
                                           mode_case{USOCK_KEEP_ON_EXEC | USOCK_NONBLOCKING, false, true},
                                           mode_case{0x1000 | 0x10000, true, false}));

// The kept descriptor really survives exec, and the default one really does not.
TEST(UsockExec, CloseOnExecDecidesSurvival)
{
	for (bool keep : {false, true}) {
		SCOPED_TRACE(keep);
		int fd =
		    usock(USOCK_PASSIVE | USOCK_DATAGRAM | (keep ? USOCK_KEEP_ON_EXEC : 0), "127.0.0.1", "0");
		ASSERT_GE(fd, 0) << strerror(errno);
		std::string script = "test -e /proc/self/fd/" + std::to_string(fd);
		fflush(nullptr);
		pid_t pid = fork();
		if (pid == 0) {
			execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char *>(nullptr));
			_exit(127);
		}
		close(fd);
		ASSERT_GT(pid, 0);
		int status = 0;
		ASSERT_EQ(waitpid(pid, &status, 0), pid);
		ASSERT_TRUE(WIFEXITED(status));
		EXPECT_EQ(WEXITSTATUS(status), keep ? 0 : 1);
	}
}

} // namespace

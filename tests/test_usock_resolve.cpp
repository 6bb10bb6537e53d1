// Walking the resolved addresses: the resolver's order, a refusal moving on, the family flags.
#include "usock_fixture.h"

using namespace orvo_test;

namespace
{

// One loopback port bound, without listening, by a TCP socket of each of two families.
struct port_pair {
	fd_closer first, second;
	unsigned int port = 0;
	char service[8] = "";
};

// Binds p.first to a fresh port of family[0] and p.second to the same port of family[1]; p.second
// stays closed when that family has the port taken already.
void bind_port_pair(const int family[2], port_pair &p)
{
	p.first.fd = bound_tcp(family[0]);
	ASSERT_GE(p.first.fd, 0);
	p.port = local_port(p.first.fd);
	p.second.fd = bound_tcp(family[1], p.port);
	snprintf(p.service, sizeof(p.service), "%u", p.port);
}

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
	port_pair one;
	ASSERT_NO_FATAL_FAILURE(bind_port_pair(order, one));
	if (one.second.fd < 0)
		GTEST_SKIP() << "port " << one.port << " is taken on the second family";
	ASSERT_EQ(listen(one.second.fd, 8), 0);

	{
		fd_closer client(usock(0, nullptr, one.service));
		ASSERT_GE(client.fd, 0) << strerror(errno);
		EXPECT_EQ(peer_family(client.fd), order[1]);
	}

	// Once the first family listens as well, it wins although the second still works.
	ASSERT_EQ(listen(one.first.fd, 8), 0);
	{
		fd_closer client(usock(0, nullptr, one.service));
		ASSERT_GE(client.fd, 0) << strerror(errno);
		EXPECT_EQ(peer_family(client.fd), order[0]);
	}

	// When every address refuses, the result is -1 and each tried socket was closed.
	port_pair refusing;
	ASSERT_NO_FATAL_FAILURE(bind_port_pair(order, refusing));
	if (refusing.second.fd < 0)
		GTEST_SKIP() << "port " << refusing.port << " is taken on the second family";
	int before = count_open_fds();
	errno = 0;
	EXPECT_EQ(usock(0, nullptr, refusing.service), -1);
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

} // namespace

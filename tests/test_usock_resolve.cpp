// SPDX-License-Identifier: ISC
// Walking the resolved addresses: the resolver's order, a refusal moving on, the family flags; the
// errno of each resolver failure and the services refused before the resolver is asked.
#include <dlfcn.h>

#include "usock_fixture.h"

using namespace orvo_test;

namespace
{

// The resolver in front of the system's. While a case arms it, getaddrinfo records the service it
// was asked for and answers with the armed code (and, for EAI_SYSTEM, the armed errno) without
// asking the system; code 0 answers with an empty list. Otherwise it passes every call on.
struct resolver_stand_in {
	bool armed = false;
	int code = 0;
	int sys_errno = 0;
	int calls = 0;
	std::string service;
	addrinfo hints{}; // as the last armed call was given them

	void arm(int answer, int err = 0) { *this = resolver_stand_in{true, answer, err, 0, {}, {}}; }
};
resolver_stand_in resolver;

} // namespace

extern "C" int getaddrinfo(const char *host, const char *service, const addrinfo *hints, addrinfo **res)
{
	if (!resolver.armed) {
		static const auto system_resolver =
		    reinterpret_cast<int (*)(const char *, const char *, const addrinfo *, addrinfo **)>(
		        dlsym(RTLD_NEXT, "getaddrinfo"));
		return system_resolver(host, service, hints, res);
	}
	resolver.calls++;
	resolver.service = service ? service : "(null)";
	resolver.hints = *hints;
	*res = nullptr;
	if (resolver.code == EAI_SYSTEM)
		errno = resolver.sys_errno;
	return resolver.code;
}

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
		SKIP_FOR_ENVIRONMENT() << "the null host resolves to loopback of one family only here";

	// The first family's port is bound but refuses; the second family listens on the same port.
	port_pair one;
	ASSERT_NO_FATAL_FAILURE(bind_port_pair(order, one));
	if (one.second.fd < 0)
		SKIP_FOR_ENVIRONMENT() << "port " << one.port << " is taken on the second family";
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
		SKIP_FOR_ENVIRONMENT() << "port " << refusing.port << " is taken on the second family";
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
		SKIP_FOR_ENVIRONMENT()
		    << "no IPv6 address is configured besides loopback, so IPv6 is never resolved";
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

// Every failure of the resolver sets errno, one value for each of its codes, whatever errno held
// before; the real resolver's own answers for hosts that cannot be numeric come first.
struct resolver_case {
	const char *title;
	const char *host; // with USOCK_NUMERIC_HOST
	bool stand_in;    // answer with code (and sys_errno); otherwise the system resolves
	int code;
	int sys_errno;
	int expected;
};

const resolver_case resolver_cases[] = {
    {"EmptyHost", "", false, 0, 0, ENXIO},
    {"UnparsableNumericHost", "1.2.3.999", false, 0, 0, ENXIO},
    {"NameWhereNumericAsked", "localhost", false, 0, 0, ENXIO},
    {"NoName", "127.0.0.1", true, EAI_NONAME, 0, ENXIO},
    {"UnknownService", "127.0.0.1", true, EAI_SERVICE, 0, ENXIO},
    {"TryAgain", "127.0.0.1", true, EAI_AGAIN, 0, EAGAIN},
    {"Fail", "127.0.0.1", true, EAI_FAIL, 0, EIO},
    {"Memory", "127.0.0.1", true, EAI_MEMORY, 0, ENOMEM},
    {"Family", "127.0.0.1", true, EAI_FAMILY, 0, EAFNOSUPPORT},
    {"SocketType", "127.0.0.1", true, EAI_SOCKTYPE, 0, ESOCKTNOSUPPORT},
    {"BadFlags", "127.0.0.1", true, EAI_BADFLAGS, 0, EINVAL},
    {"SystemKeepsItsErrno", "127.0.0.1", true, EAI_SYSTEM, EMFILE, EMFILE},
    {"SystemWithoutErrno", "127.0.0.1", true, EAI_SYSTEM, 0, EIO},
    {"UnknownCode", "127.0.0.1", true, -12345, 0, EIO},
    {"EmptyList", "127.0.0.1", true, 0, 0, ENXIO},
};

void PrintTo(const resolver_case &c, std::ostream *os)
{
	*os << c.title;
}

class UsockResolverError : public ::testing::TestWithParam<resolver_case>
{
};

TEST_P(UsockResolverError, SetsOneErrnoPerCode)
{
	const resolver_case &c = GetParam();
	const int before = count_open_fds();
	if (c.stand_in)
		resolver.arm(c.code, c.sys_errno);
	errno = 0;
	EXPECT_EQ(usock(USOCK_PASSIVE | USOCK_NUMERIC_HOST, c.host, "0"), -1);
	const int err = errno;
	resolver.armed = false;
	EXPECT_EQ(err, c.expected) << strerror(err);
	EXPECT_EQ(count_open_fds(), before);
}

INSTANTIATE_TEST_SUITE_P(Codes, UsockResolverError, ::testing::ValuesIn(resolver_cases),
                         [](const ::testing::TestParamInfo<resolver_case> &p) { return p.param.title; });

// The resolver reads a service that is a number, blanks and a sign allowed, modulo 65536: such a
// service outside 0..65535 is refused before the resolver is asked, and everything else reaches
// it unchanged (here the stand-in, which answers "unknown service", so that nothing is bound).
struct service_case {
	const char *title;
	const char *service;
	bool refused;
};

const service_case service_cases[] = {
    {"Refused65536", "65536", true},
    {"Refused70000", "70000", true},
    {"Refused99999", "99999", true},
    {"RefusedWrapsTo81", "4294967377", true},
    {"RefusedPast64Bits", "18446744073709551617", true},
    {"RefusedMinus1", "-1", true},
    {"RefusedAfterBlank", " 65536", true},
    {"RefusedAfterPlus", "+65536", true},
    {"RefusedNegativeWrapsTo1", "-4294967295", true},
    {"Passed65535", "65535", false},
    {"Passed0", "0", false},
    {"PassedMinus0", "-0", false},
    {"PassedAfterBlank", " 80", false},
    {"PassedAfterPlus", "+80", false},
    {"PassedName", "http", false},
    {"PassedDigitsThenLetters", "80x", false},
    {"PassedEmpty", "", false},
    {"PassedNull", nullptr, false},
};

void PrintTo(const service_case &c, std::ostream *os)
{
	*os << (c.service ? '"' + std::string(c.service) + '"' : "null");
}

class UsockService : public ::testing::TestWithParam<service_case>
{
};

TEST_P(UsockService, PortOutOfRangeIsRefusedAndNamesGoToTheResolver)
{
	const service_case &c = GetParam();
	const int before = count_open_fds();
	resolver.arm(EAI_SERVICE);
	errno = 0;
	EXPECT_EQ(usock(USOCK_PASSIVE | USOCK_NUMERIC_HOST, "127.0.0.1", c.service), -1);
	const int err = errno;
	resolver.armed = false;
	if (c.refused) {
		EXPECT_EQ(err, EINVAL) << strerror(err);
		EXPECT_EQ(resolver.calls, 0) << "the resolver would cut the port to 16 bits";
	} else {
		EXPECT_EQ(err, ENXIO) << strerror(err);
		EXPECT_EQ(resolver.calls, 1);
		EXPECT_EQ(resolver.service, c.service ? c.service : "(null)");
	}
	EXPECT_EQ(count_open_fds(), before);
}

INSTANTIATE_TEST_SUITE_P(Services, UsockService, ::testing::ValuesIn(service_cases),
                         [](const ::testing::TestParamInfo<service_case> &p) { return p.param.title; });

// A local socket ignores the service, however it reads.
TEST(UsockService, IgnoredForLocalSockets)
{
	resolver.arm(EAI_SERVICE);
	errno = 0;
	EXPECT_EQ(usock(USOCK_LOCAL, "/nonexistent/orvo-test", "99999"), -1);
	const int err = errno;
	resolver.armed = false;
	EXPECT_EQ(err, ENOENT);
	EXPECT_EQ(resolver.calls, 0);
}

} // namespace

namespace
{

// What the resolver is asked for each flag word: address configuration always, passive and numeric
// addresses on request, the family, and the socket type of the low byte.
struct hints_case {
	const char *title;
	int flags;
	int ai_flags;
	int family;
	int socktype;
};

const hints_case hints_cases[] = {
    {"Client", 0, AI_ADDRCONFIG, AF_UNSPEC, SOCK_STREAM},
    {"Passive", USOCK_PASSIVE, AI_ADDRCONFIG | AI_PASSIVE, AF_UNSPEC, SOCK_STREAM},
    {"NumericHost", USOCK_NUMERIC_HOST, AI_ADDRCONFIG | AI_NUMERICHOST, AF_UNSPEC, SOCK_STREAM},
    {"PassiveNumericDatagram", USOCK_PASSIVE | USOCK_NUMERIC_HOST | USOCK_DATAGRAM,
     AI_ADDRCONFIG | AI_PASSIVE | AI_NUMERICHOST, AF_UNSPEC, SOCK_DGRAM},
    {"OnlyIpv4", USOCK_ONLY_IPV4, AI_ADDRCONFIG, AF_INET, SOCK_STREAM},
    {"OnlyIpv6", USOCK_ONLY_IPV6, AI_ADDRCONFIG, AF_INET6, SOCK_STREAM},
    {"BothOnlyFlags", USOCK_ONLY_IPV6 | USOCK_ONLY_IPV4, AI_ADDRCONFIG, AF_INET6, SOCK_STREAM},
    {"MeaninglessBitsIgnored", USOCK_KEEP_ON_EXEC | USOCK_NONBLOCKING | 0x1000, AI_ADDRCONFIG, AF_UNSPEC,
     SOCK_STREAM},
};

void PrintTo(const hints_case &c, std::ostream *os)
{
	*os << c.title;
}

class UsockHints : public ::testing::TestWithParam<hints_case>
{
};

TEST_P(UsockHints, FlagWordBecomesResolverHints)
{
	const hints_case &c = GetParam();
	resolver.arm(EAI_NONAME);
	EXPECT_EQ(usock(c.flags, "127.0.0.1", "0"), -1);
	resolver.armed = false;
	ASSERT_EQ(resolver.calls, 1);
	EXPECT_EQ(resolver.hints.ai_flags, c.ai_flags);
	EXPECT_EQ(resolver.hints.ai_family, c.family);
	EXPECT_EQ(resolver.hints.ai_socktype, c.socktype);
	EXPECT_EQ(resolver.hints.ai_protocol, 0);
}

INSTANTIATE_TEST_SUITE_P(Flags, UsockHints, ::testing::ValuesIn(hints_cases),
                         [](const ::testing::TestParamInfo<hints_case> &p) { return p.param.title; });

} // namespace

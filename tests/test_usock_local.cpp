// SPDX-License-Identifier: ISC
// Local sockets in a fresh temp directory: the path limit, binding, clients, datagrams.
#include <sys/resource.h>

#include "usock_fixture.h"

using namespace orvo_test;

namespace
{

struct path_case {
	size_t length;
	bool accepted;
};

void PrintTo(const path_case &c, std::ostream *os)
{
	*os << c.length << " characters, " << (c.accepted ? "accepted" : "refused");
}

std::string path_name(const ::testing::TestParamInfo<path_case> &row)
{
	return "Length" + std::to_string(row.param.length) + (row.param.accepted ? "Accepted" : "Refused");
}

class UsockLocalPath : public UsockLocal, public ::testing::WithParamInterface<path_case>
{
};

// The path field holds 108 bytes, so 107 characters and the terminating zero are the most it takes.
// An empty path is refused too: it would bind an abstract socket named by zero bytes.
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
                         ::testing::Values(path_case{0, false}, path_case{30, true}, path_case{107, true},
                                           path_case{108, false}, path_case{300, false}),
                         path_name);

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

// With the descriptor table full the socket cannot be made: -1, with the error socket gave.
TEST_F(UsockLocal, SocketThatCannotBeMadeReportsItsErrno)
{
	const std::string path = dir + "/full";
	EXPECT_CHILD_OK([&] {
		rlimit lim{};
		ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
		lim.rlim_cur = 64; // the hard limit stays, for the child runner to restore
		ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
		while (dup(STDERR_FILENO) >= 0) {
		}
		errno = 0;
		EXPECT_EQ(usock(USOCK_LOCAL | USOCK_PASSIVE, path.c_str(), nullptr), -1);
		EXPECT_EQ(errno, EMFILE) << strerror(errno);
	});
	struct stat st;
	EXPECT_NE(stat(path.c_str(), &st), 0) << "nothing is bound at the path";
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

} // namespace

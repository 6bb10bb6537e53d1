// SPDX-License-Identifier: ISC
// Descriptor flags: close-on-exec unless kept, non-blocking on request, and survival across exec.
#include "usock_fixture.h"

using namespace orvo_test;

namespace
{

struct mode_case {
	const char *name;
	int flags;
	bool cloexec;
	bool nonblocking;
};

void PrintTo(const mode_case &c, std::ostream *os)
{
	*os << c.name;
}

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

const mode_case mode_cases[] = {
    {"Default", 0, true, false},
    {"KeepOnExec", USOCK_KEEP_ON_EXEC, false, false},
    {"NonBlocking", USOCK_NONBLOCKING, true, true},
    {"KeepOnExecAndNonBlocking", USOCK_KEEP_ON_EXEC | USOCK_NONBLOCKING, false, true},
    {"BitsWithoutAMeaning", 0x1000 | 0x10000, true, false},
};

INSTANTIATE_TEST_SUITE_P(Flags, UsockMode, ::testing::ValuesIn(mode_cases), row_name{});

// The kept descriptor really survives exec, and the default one really does not.
TEST(UsockExec, CloseOnExecDecidesSurvival)
{
	for (bool keep : {false, true}) {
		SCOPED_TRACE(keep);
		int fd =
		    usock(USOCK_PASSIVE | USOCK_DATAGRAM | (keep ? USOCK_KEEP_ON_EXEC : 0), "127.0.0.1", "0");
		ASSERT_GE(fd, 0) << strerror(errno);
		std::string script = "test -e /proc/self/fd/" + std::to_string(fd);
		const int status = run_in_child([&] {
			execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char *>(nullptr));
			return 127;
		});
		close(fd);
		ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
		EXPECT_EQ(WEXITSTATUS(status), keep ? 0 : 1);
	}
}

} // namespace

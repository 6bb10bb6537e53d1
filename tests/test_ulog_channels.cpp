// What a message writes: the order of the channels, the kernel-log record, a channel that cannot be
// opened, the identity without a status file, and the caller's own state (errno, strtok). Each case
// runs in a forked child with a private /dev (see ulog_fixture.h).
#include "ulog_fixture.h"

using namespace orvo_test;

namespace
{

// The channels are served kernel log, standard error, syslog. Two of them at a time share one
// receiver here, so their order shows: the kernel log and standard error a FIFO, then standard error
// and syslog the /dev/log socket.
TEST_F(Ulog, ChannelsServedKernelLogThenStderrThenSyslog)
{
	in_child([] {
		log_sinks sinks;
		ASSERT_EQ(sinks.problem(), "");
		ASSERT_EQ(unlink("/dev/kmsg"), 0);
		ASSERT_EQ(mkfifo("/dev/kmsg", 0644), 0);
		int fifo = open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
		ASSERT_GE(fifo, 0);
		int fifo_writer = open("/dev/kmsg", O_WRONLY | O_CLOEXEC);
		ASSERT_GE(fifo_writer, 0);
		ASSERT_EQ(dup2(fifo_writer, STDERR_FILENO), STDERR_FILENO);
		ulog_open(ULOG_TO_KMSG | ULOG_TO_STDERR | ULOG_TO_SYSLOG, LOG_LOCAL4, "ord");
		ulog(LOG_ERR, "first\n");
		char buf[256];
		ssize_t n = read(fifo, buf, sizeof(buf));
		EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "<3>ord: first\nord: first\n");
		ASSERT_EQ(sinks.take_syslog().size(), 1u);

		int to_log = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		ASSERT_GE(to_log, 0);
		sockaddr_un addr{};
		addr.sun_family = AF_UNIX;
		strcpy(addr.sun_path, "/dev/log");
		ASSERT_EQ(connect(to_log, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0)
		    << strerror(errno);
		ASSERT_EQ(dup2(to_log, STDERR_FILENO), STDERR_FILENO);
		ulog(LOG_ERR, "second\n");
		std::vector<std::string> got = sinks.take_syslog();
		ASSERT_GE(got.size(), 2u);
		std::string from_stderr;
		for (size_t i = 0; i + 1 < got.size(); i++)
			from_stderr += got[i];
		EXPECT_EQ(from_stderr, "ord: second\n");
		EXPECT_EQ(parse_syslog(got.back()).rest, "ord: second\n") << got.back();
	});
}

// ---------------------------------------------------------------------------------------------
// The kernel-log record and failures of the channels.

struct record_case {
	size_t record_len; // "<3>id: " and the text
	long long writes;  // write calls that reach /dev/kmsg
};

void PrintTo(const record_case &c, std::ostream *os)
{
	*os << c.record_len << " bytes";
}

class UlogKmsgRecord : public Ulog, public ::testing::WithParamInterface<record_case>
{
};

TEST_P(UlogKmsgRecord, WrittenInPiecesOfAtMost1024Bytes)
{
	const record_case &c = GetParam();
	in_child([&] {
		log_sinks sinks;
		ASSERT_EQ(sinks.problem(), "");
		ulog_open(ULOG_TO_KMSG, -1, "id");
		std::string prefix = "<3>id: ";
		std::string text;
		for (size_t i = 0; prefix.size() + text.size() < c.record_len; i++)
			text += static_cast<char>('a' + i % 26);
		io_counts io = io_of([&] { ulog(LOG_ERR, "%s", text.c_str()); });
		EXPECT_EQ(io.writes, c.writes);
		EXPECT_EQ(sinks.take_kmsg(), prefix + text);
	});
}

INSTANTIATE_TEST_SUITE_P(Lengths, UlogKmsgRecord,
                         ::testing::Values(record_case{8, 1}, record_case{1023, 1}, record_case{1024, 1},
                                           record_case{1025, 2}, record_case{3000, 3}),
                         [](const ::testing::TestParamInfo<record_case> &p) {
	                         return "Bytes" + std::to_string(p.param.record_len);
                         });

// A kernel log that cannot be opened is skipped for that message only; the other channels go on.
TEST_F(Ulog, KernelLogThatCannotBeOpenedIsSkippedForThatMessage)
{
	in_child([] {
		log_sinks sinks;
		ASSERT_EQ(sinks.problem(), "");
		ulog_open(ULOG_TO_KMSG | ULOG_TO_STDERR, -1, "id");
		ASSERT_EQ(unlink("/dev/kmsg"), 0);
		ASSERT_EQ(mkdir("/dev/kmsg", 0755), 0);
		ulog(LOG_ERR, "lost %d\n", 1);
		EXPECT_EQ(sinks.take_stderr(), "id: lost 1\n");

		ASSERT_EQ(rmdir("/dev/kmsg"), 0);
		int fd = open("/dev/kmsg", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
		ASSERT_GE(fd, 0);
		close(fd);
		ulog(LOG_ERR, "back %d\n", 2);
		EXPECT_EQ(sinks.take_kmsg(), "<3>id: back 2\n");
		EXPECT_EQ(sinks.take_stderr(), "id: back 2\n");
	});
}

// Without the status file there is no identity and no prefix; the next set-up tries again.
TEST_F(Ulog, MissingStatusFileLeavesNoIdentityUntilNextSetUp)
{
	in_child([] {
		log_sinks sinks;
		ASSERT_EQ(sinks.problem(), "");
		set_process_name("named");
		ASSERT_EQ(mount("orvo-test-proc", "/proc", "tmpfs", 0, nullptr), 0) << strerror(errno);
		ulog_open(ULOG_TO_KMSG | ULOG_TO_STDERR, -1, nullptr);
		ulog(LOG_ERR, "anonymous\n");
		EXPECT_EQ(sinks.take_kmsg(), "<3>anonymous\n");
		EXPECT_EQ(sinks.take_stderr(), "anonymous\n");

		ASSERT_EQ(umount("/proc"), 0) << strerror(errno);
		ulog_close();
		ulog(LOG_ERR, "found\n");
		EXPECT_EQ(sinks.take_kmsg(), "<3>named: found\n");
		EXPECT_EQ(sinks.take_stderr(), "named: found\n");
	});
}

// ---------------------------------------------------------------------------------------------
// What the caller's own state sees.

// "%m" prints the caller's error on every channel, although the set-up and the channels make
// system calls of their own, and errno is as it was afterwards.
TEST_F(Ulog, CallerErrnoReachesEveryChannelAndSurvives)
{
	in_child([] {
		log_sinks sinks;
		ASSERT_EQ(sinks.problem(), "");
		set_process_name("errs");
		ulog_open(ULOG_TO_KMSG | ULOG_TO_STDERR | ULOG_TO_SYSLOG, LOG_LOCAL2, nullptr);
		std::string text = std::string("open: ") + strerror(EACCES) + "\n";
		errno = EACCES;
		ulog(LOG_ERR, "open: %m\n");
		int after = errno;
		EXPECT_EQ(after, EACCES);
		EXPECT_EQ(sinks.take_kmsg(), "<3>errs: " + text);
		EXPECT_EQ(sinks.take_stderr(), "errs: " + text);
		std::vector<std::string> got = sinks.take_syslog();
		ASSERT_EQ(got.size(), 1u);
		EXPECT_EQ(parse_syslog(got[0]).rest, "errs: " + text);
	});
}

// Looking the name up must not disturb a strtok tokenisation the caller is in the middle of.
TEST_F(Ulog, NameLookUpLeavesCallersStrtokAlone)
{
	in_child([] {
		log_sinks sinks;
		ASSERT_EQ(sinks.problem(), "");
		char fields[] = "alpha,beta,gamma";
		ASSERT_STREQ(strtok(fields, ","), "alpha");
		ulog_open(ULOG_TO_KMSG, -1, nullptr);
		ulog(LOG_ERR, "x\n");
		const char *next = strtok(nullptr, ",");
		ASSERT_NE(next, nullptr);
		EXPECT_STREQ(next, "beta");
	});
}

} // namespace

// SPDX-License-Identifier: ISC
// What a message writes: the order of the channels, the kernel-log record, a channel that cannot be
// opened, the identity without a status file, and the caller's own state (errno, strtok). Each case
// runs in a forked child with a private /dev (see ulog_fixture.h).
#include <sys/syscall.h>

#include "support/heap.h"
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

// The kernel log of the kernels before the printk rework, in front of the plain file that stands
// for /dev/kmsg: the test program's own write(), which the library's calls reach, refuses a write
// of more than 992 bytes to that file with EINVAL, as those kernels do, and keeps a copy of every
// record it lets through. Writes to anything else, and every write while it is not armed, go
// straight to the system.
struct old_kernel_log {
	static constexpr size_t write_max = 992;
	dev_t dev = 0;
	ino_t ino = 0;
	std::vector<std::string> records;
	int refused = 0;

	// Arms the fixture for the file now at /dev/kmsg.
	void arm()
	{
		struct stat st {
		};
		ASSERT_EQ(stat("/dev/kmsg", &st), 0) << strerror(errno);
		dev = st.st_dev;
		ino = st.st_ino;
		active = this;
	}
	~old_kernel_log() { active = nullptr; }

	bool is_kmsg(int fd) const
	{
		struct stat st {
		};
		return fstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
	}

	static inline old_kernel_log *active = nullptr;
};

// While non-zero, a write to standard error takes at most this many bytes, as a pipe does when a
// signal ends the write part way; while stderr_takes_nothing is set, it takes none.
size_t stderr_write_max = 0;
bool stderr_takes_nothing = false;

} // namespace

extern "C" ssize_t write(int fd, const void *buf, size_t count)
{
	old_kernel_log *k = old_kernel_log::active;
	if (k && k->is_kmsg(fd)) {
		if (count > old_kernel_log::write_max) {
			k->refused++;
			errno = EINVAL;
			return -1;
		}
		k->records.emplace_back(static_cast<const char *>(buf), count);
	}
	if (fd == STDERR_FILENO && stderr_takes_nothing)
		return 0;
	if (fd == STDERR_FILENO && stderr_write_max && count > stderr_write_max)
		count = stderr_write_max;
	return syscall(SYS_write, fd, buf, count);
}

namespace
{

std::string letters(size_t len)
{
	std::string text;
	for (size_t i = 0; i < len; i++)
		text += static_cast<char>('a' + i % 26);
	return text;
}

// A record of record_len bytes: "<3>", an identity of ident_len bytes, ": " and the text.
struct record_case {
	const char *title;
	size_t ident_len;
	size_t record_len;
};

const record_case record_cases[] = {
    {"Bytes991", 2, 991},          {"Bytes992", 2, 992},      {"Bytes993", 2, 993},
    {"Bytes1024", 2, 1024},        {"Bytes5000", 2, 5000},    {"Bytes64KiB", 2, 64 * 1024},
    {"Bytes1MiB", 2, 1024 * 1024}, {"Ident1000", 1000, 4000}, {"Ident1000Empty", 1000, 1005},
    {"Ident987Empty", 987, 992},
};

void PrintTo(const record_case &c, std::ostream *os)
{
	*os << c.title;
}

class UlogKmsgRecord : public Ulog, public ::testing::WithParamInterface<record_case>
{
};

// Every write is a whole record of at most 992 bytes with the priority and the identity, and the
// pieces of a longer record join into the message again: none is refused, none is left out.
TEST_P(UlogKmsgRecord, LongRecordsGoOutAsPiecesTheOldKernelTakes)
{
	const record_case &c = GetParam();
	in_child([&] {
		log_sinks sinks;
		ASSERT_EQ(sinks.problem(), "");
		const std::string ident(c.ident_len, 'i');
		ulog_open(ULOG_TO_KMSG, -1, ident.c_str());
		const std::string head = "<3>" + ident + ": ";
		const std::string text = letters(c.record_len - head.size());
		old_kernel_log kernel;
		kernel.arm();
		ulog(LOG_ERR, "%s", text.c_str());

		EXPECT_EQ(kernel.refused, 0) << "writes the older kernels refuse";
		const std::vector<std::string> &records = kernel.records;
		std::string arrived;
		for (const std::string &r : records)
			arrived += r;
		ASSERT_TRUE(sinks.take_kmsg() == arrived)
		    << "the record went out in writes the kernel log's stand-in "
		       "did not see ("
		    << records.size() << " seen)";
		ASSERT_FALSE(records.empty());
		std::string joined;
		const std::string piece_head = "<3>" + ident.substr(0, 480) + ": ";
		for (size_t i = 0; i < records.size(); i++) {
			const std::string &r = records[i];
			const std::string &h = records.size() == 1 && c.record_len <= 992 ? head : piece_head;
			ASSERT_EQ(r.compare(0, h.size(), h), 0)
			    << "record " << i << " begins " << r.substr(0, 40);
			size_t at = h.size();
			if (i > 0) {
				ASSERT_GT(r.size(), at);
				ASSERT_EQ(r[at], '+') << "record " << i << " carries no mark";
				at++;
			}
			if (i + 1 < records.size()) {
				EXPECT_EQ(r.size(), 992u) << "record " << i << " of " << records.size();
			}
			joined += r.substr(at);
		}
		EXPECT_TRUE(joined == text) << "joined " << joined.size() << " bytes of " << text.size();
	});
}

INSTANTIATE_TEST_SUITE_P(Lengths, UlogKmsgRecord, ::testing::ValuesIn(record_cases),
                         [](const ::testing::TestParamInfo<record_case> &p) { return p.param.title; });

// The usual message goes out without the heap; a long one takes one block for the call and gives it
// back, and without it its first piece still goes out.
TEST_F(Ulog, KernelLogRecordOfOneWriteTakesNoHeap)
{
	in_child([] {
		log_sinks sinks;
		ASSERT_EQ(sinks.problem(), "");
		ulog_open(ULOG_TO_KMSG, -1, "id");
		ulog(LOG_ERR, "set up\n");
		sinks.take_kmsg();
		const std::string text = letters(992 - 7);
		const uint64_t before = heap.allocs;
		ulog(LOG_ERR, "%s", text.c_str());
		EXPECT_EQ(heap.allocs, before);
		EXPECT_EQ(sinks.take_kmsg(), "<3>id: " + text);

		const std::string longer = letters(5000);
		const uint64_t allocs = heap.allocs, frees = heap.frees;
		ulog(LOG_ERR, "%s", longer.c_str());
		EXPECT_EQ(heap.allocs - allocs, 1u);
		EXPECT_EQ(heap.frees - frees, 1u) << "the block of a long record is released";
		sinks.take_kmsg();

		if (!heap_interposed)
			return; // the sanitizers own the allocator: a request cannot be refused
		heap_refuse_next();
		ulog(LOG_ERR, "%s", longer.c_str());
		EXPECT_EQ(sinks.take_kmsg(), "<3>id: " + longer.substr(0, 992 - 7));
	});
}

// A message the formatter refuses (a wide character the C locale cannot convert) writes no record:
// not the head alone, nor a piece of whatever the buffer held.
TEST_F(Ulog, KernelLogRecordThatCannotBeFormattedIsNotWritten)
{
	in_child([] {
		char probe[16];
		if (snprintf(probe, sizeof(probe), "%ls", L"\u00e9") >= 0)
			GTEST_SKIP() << "this C library's C locale converts U+00E9";
		log_sinks sinks;
		ASSERT_EQ(sinks.problem(), "");
		ulog_open(ULOG_TO_KMSG, -1, "id");
		old_kernel_log kernel;
		kernel.arm();
		errno = EACCES;
		ulog(LOG_ERR, "caf%ls\n", L"\u00e9");
		EXPECT_EQ(errno, EACCES);
		EXPECT_TRUE(kernel.records.empty());
		EXPECT_EQ(sinks.take_kmsg(), "");
		ulog(LOG_ERR, "after\n");
		EXPECT_EQ(sinks.take_kmsg(), "<3>id: after\n");
	});
}

// The kernel log is opened for each message and closed after it, also after a record written in
// pieces, and the status file is closed after the name was looked up: a daemon that logs for months
// keeps its descriptor table.
TEST_F(Ulog, KernelLogLeavesNoDescriptorOpen)
{
	in_child([] {
		log_sinks sinks;
		ASSERT_EQ(sinks.problem(), "");
		ulog_open(ULOG_TO_KMSG, -1, nullptr); // the set-up reads the status file
		const int before = count_open_fds();
		const std::string longer = letters(3000);
		for (int i = 0; i < 3; i++) {
			ulog(LOG_ERR, "short %d\n", i);
			ulog(LOG_ERR, "%s", longer.c_str());
		}
		EXPECT_EQ(count_open_fds(), before);
		EXPECT_NE(sinks.take_kmsg(), "");
	});
}

// A write to standard error that takes only part of the line is followed by one for the rest: the
// line arrives whole and in order, even one byte at a time.
TEST_F(Ulog, StandardErrorLineArrivesWholeThroughShortWrites)
{
	in_child([] {
		log_sinks sinks;
		ASSERT_EQ(sinks.problem(), "");
		ulog_open(ULOG_TO_STDERR, -1, "id");
		stderr_write_max = 1;
		ulog(LOG_ERR, "short %s\n", "writes");
		stderr_write_max = 0;
		EXPECT_EQ(sinks.take_stderr(), "id: short writes\n");

		// One that takes nothing gives the line up instead of trying for ever.
		stderr_takes_nothing = true;
		ulog(LOG_ERR, "lost\n");
		stderr_takes_nothing = false;
		ulog(LOG_ERR, "after\n");
		EXPECT_EQ(sinks.take_stderr(), "id: after\n");

		// A line longer than the buffer on the stack goes out whole from a block of its own.
		const std::string longer = letters(3000);
		ulog(LOG_ERR, "%s\n", longer.c_str());
		EXPECT_EQ(sinks.take_stderr(), "id: " + longer + "\n");
	});
}

// A line to standard error of up to 1023 bytes is formatted on the stack; a longer one takes one
// heap block for the call and gives it back.
TEST_F(Ulog, StandardErrorLineOfUpTo1023BytesTakesNoHeap)
{
	in_child([] {
		log_sinks sinks;
		ASSERT_EQ(sinks.problem(), "");
		ulog_open(ULOG_TO_STDERR, -1, "id");
		ulog(LOG_ERR, "set up\n");
		sinks.take_stderr();
		const std::string fits = letters(1023 - 4), longer = letters(1024 - 4);
		uint64_t allocs = heap.allocs;
		ulog(LOG_ERR, "%s", fits.c_str());
		EXPECT_EQ(heap.allocs - allocs, 0u);
		EXPECT_EQ(sinks.take_stderr(), "id: " + fits);
		allocs = heap.allocs;
		const uint64_t frees = heap.frees;
		ulog(LOG_ERR, "%s", longer.c_str());
		EXPECT_EQ(heap.allocs - allocs, 1u);
		EXPECT_EQ(heap.frees - frees, 1u);
		EXPECT_EQ(sinks.take_stderr(), "id: " + longer);
	});
}

// Standard input closed, the kernel log is opened as descriptor 0, which is as good as any other.
TEST_F(Ulog, KernelLogOpenedAsDescriptorZero)
{
	in_child([] {
		log_sinks sinks;
		ASSERT_EQ(sinks.problem(), "");
		ulog_open(ULOG_TO_KMSG, -1, "id");
		close(0);
		ulog(LOG_ERR, "on zero\n");
		EXPECT_EQ(sinks.take_kmsg(), "<3>id: on zero\n");
	});
}

// A kernel log that cannot be opened is skipped for that message only; the other channels go on. A
// missing one is made as a plain file for everyone to read and write, as standard I/O's "w" would.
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
		umask(0);
		ulog(LOG_ERR, "back %d\n", 2);
		struct stat st;
		ASSERT_EQ(stat("/dev/kmsg", &st), 0) << strerror(errno);
		EXPECT_TRUE(S_ISREG(st.st_mode));
		EXPECT_EQ(st.st_mode & 07777, 0666u);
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

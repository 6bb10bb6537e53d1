// Tests of the logging front end. Its state is process-wide and set up lazily, so every case runs in
// a fresh forked child. That child keeps its messages off this machine's logs: it enters a private
// mount namespace whose /dev is an empty tmpfs, where "/dev/kmsg" is a plain file and "/dev/log" is
// a datagram socket of the test. Where that cannot be arranged the cases are skipped, never run.
#include <errno.h>
#include <fcntl.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <vector>

#ifdef ORVO_SANITIZED
#include <sanitizer/common_interface_defs.h>
#endif

#include "support.h"
#include "ulog.h"

namespace
{

constexpr unsigned child_time_limit_s = 10;

std::string errno_text(const char *what)
{
	return std::string(what) + ": " + strerror(errno);
}

// Gives the calling process a private mount namespace with a fresh /dev holding only a plain file
// "/dev/kmsg" and a datagram socket bound at "/dev/log" (stored in *syslog_fd). Propagation is made
// private before anything is mounted, so the host's /dev never sees the tmpfs; /dev/log does not
// exist on every machine, and a tmpfs gives both paths without creating anything outside.
// Returns an empty text on success, otherwise what failed.
std::string enter_private_dev(int *syslog_fd)
{
	if (unshare(CLONE_NEWNS) != 0)
		return errno_text("unshare(CLONE_NEWNS)");
	if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
		return errno_text("making / private");
	if (mount("orvo-test-dev", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755") != 0)
		return errno_text("tmpfs on /dev");
	int kmsg = open("/dev/kmsg", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
	if (kmsg < 0)
		return errno_text("creating /dev/kmsg");
	close(kmsg);
	int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return errno_text("socket");
	sockaddr_un addr{};
	addr.sun_family = AF_UNIX;
	strcpy(addr.sun_path, "/dev/log");
	if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
		close(fd);
		return errno_text("binding /dev/log");
	}
	*syslog_fd = fd;
	return {};
}

// Whether this machine lets a child set up its private /dev; tried once, in a throw-away child.
const std::string &isolation_problem()
{
	static const std::string problem = [] {
		int p[2];
		if (pipe(p) != 0)
			return errno_text("pipe");
		fflush(nullptr);
		pid_t pid = fork();
		if (pid == 0) {
			close(p[0]);
			alarm(child_time_limit_s);
			int fd = -1;
			std::string why = enter_private_dev(&fd);
			ssize_t n = write(p[1], why.data(), why.size());
			_exit(n == static_cast<ssize_t>(why.size()) ? 0 : 1);
		}
		close(p[1]);
		std::string why;
		char buf[256];
		ssize_t n;
		while ((n = read(p[0], buf, sizeof(buf))) > 0)
			why.append(buf, n);
		close(p[0]);
		int status = -1;
		waitpid(pid, &status, 0);
		if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
			why = "probe child failed";
		return why;
	}();
	return problem;
}

void skip_unless_isolated()
{
	const std::string &why = isolation_problem();
	if (!why.empty())
		GTEST_SKIP() << "cannot keep test messages off this machine's kernel log and syslog (" << why
		             << "); needs root for a private mount namespace";
}

// The kernel logs a line for every fault that no handler takes, so a child that crashes on a fault
// in the code under test would still write to this machine's kernel log. The child takes the fault
// signals itself and dies of them by a plain raise, which the kernel does not report. Sanitizer
// builds keep their own handlers, which report and end the child without the kernel's line.
void quiet_faults()
{
#ifndef ORVO_SANITIZED
	struct sigaction sa {
	};
	sa.sa_handler = [](int sig) { raise(sig); }; // the disposition is the default again
	sa.sa_flags = SA_RESETHAND | SA_NODEFER;
	for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE})
		sigaction(sig, &sa, nullptr);
#endif
}

// Runs body in a fresh child with a bounded life.
template <class Body> void in_child(Body body)
{
	EXPECT_CHILD_OK([&] {
		alarm(child_time_limit_s);
		quiet_faults();
		body();
	});
}

// The three channels' receivers inside a child: the plain file at /dev/kmsg, a pipe on standard
// error and the /dev/log socket. Each take_* returns what arrived since the last call.
class log_sinks
{
      public:
	log_sinks()
	{
		problem_ = enter_private_dev(&syslog_fd_);
		if (!problem_.empty())
			return;
		int p[2];
		if (pipe2(p, O_CLOEXEC) != 0) {
			problem_ = errno_text("pipe");
			return;
		}
		fcntl(p[0], F_SETFL, O_NONBLOCK);
		saved_stderr_ = dup(STDERR_FILENO);
#ifdef ORVO_SANITIZED
		// Sanitizer reports go to the real standard error, not into the captured one.
		__sanitizer_set_report_fd(reinterpret_cast<void *>(static_cast<intptr_t>(saved_stderr_)));
#endif
		dup2(p[1], STDERR_FILENO);
		close(p[1]);
		stderr_read_ = p[0];
	}
	~log_sinks()
	{
		if (saved_stderr_ >= 0)
			dup2(saved_stderr_, STDERR_FILENO);
	}

	// Empty when the child may log; otherwise why not, and it must not.
	const std::string &problem() const
	{
		return problem_;
	}

	// The library opens /dev/kmsg with truncation, so this holds the last message only.
	std::string take_kmsg()
	{
		std::string text;
		int fd = open("/dev/kmsg", O_RDWR | O_CLOEXEC);
		if (fd < 0)
			return "(no /dev/kmsg)";
		char buf[4096];
		ssize_t n;
		while ((n = read(fd, buf, sizeof(buf))) > 0)
			text.append(buf, n);
		EXPECT_EQ(ftruncate(fd, 0), 0);
		close(fd);
		return text;
	}

	std::string take_stderr()
	{
		std::string text;
		char buf[4096];
		ssize_t n;
		while ((n = read(stderr_read_, buf, sizeof(buf))) > 0)
			text.append(buf, n);
		return text;
	}

	std::vector<std::string> take_syslog()
	{
		std::vector<std::string> got;
		char buf[4096];
		ssize_t n;
		while ((n = recv(syslog_fd_, buf, sizeof(buf), 0)) >= 0)
			got.emplace_back(buf, n);
		return got;
	}

      private:
	std::string problem_;
	int syslog_fd_ = -1;
	int stderr_read_ = -1;
	int saved_stderr_ = -1;
};

// One datagram as glibc sends it: "<PRI>Mmm dd hh:mm:ss " and then "ident: text".
struct syslog_record {
	int pri = -1;
	std::string rest;
};

syslog_record parse_syslog(const std::string &datagram)
{
	syslog_record r;
	size_t close_bracket = datagram.find('>');
	if (datagram.empty() || datagram[0] != '<' || close_bracket == std::string::npos)
		return r;
	r.pri = atoi(datagram.c_str() + 1);
	constexpr size_t timestamp_len = 16;
	if (datagram.size() >= close_bracket + 1 + timestamp_len)
		r.rest = datagram.substr(close_bracket + 1 + timestamp_len);
	return r;
}

// Read and write system calls made by this thread so far; they show whether a call read the
// status file or wrote anywhere.
struct io_counts {
	long long reads = -1;
	long long writes = -1;
};

io_counts io_now()
{
	io_counts c;
	int fd = open("/proc/thread-self/io", O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return c;
	char buf[1024];
	ssize_t n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	if (n <= 0)
		return c;
	buf[n] = '\0';
	if (const char *r = strstr(buf, "syscr: "))
		c.reads = atoll(r + 7);
	if (const char *w = strstr(buf, "syscw: "))
		c.writes = atoll(w + 7);
	return c;
}

// Counts the read and write calls made by fn, less those of the counting itself.
template <class Fn> io_counts io_of(Fn fn)
{
	io_counts a = io_now(), b = io_now();
	EXPECT_GE(a.reads, 0) << "no /proc/thread-self/io to count system calls with";
	fn();
	io_counts c = io_now();
	return {(c.reads - b.reads) - (b.reads - a.reads), (c.writes - b.writes) - (b.writes - a.writes)};
}

// Standard output on the slave side of a fresh pseudo-terminal while the object lives. It is opened
// before the private /dev hides the terminal devices.
class terminal_stdout
{
      public:
	terminal_stdout()
	{
		if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0)
			return;
		fflush(stdout);
		saved_ = dup(STDOUT_FILENO);
		dup2(slave_, STDOUT_FILENO);
	}
	~terminal_stdout() { restore(); }
	bool ok() const { return saved_ >= 0; }
	// Gives standard output back, so that test failures are printed where they can be read.
	void restore()
	{
		if (saved_ < 0)
			return;
		dup2(saved_, STDOUT_FILENO);
		close(saved_);
		saved_ = -1;
	}

      private:
	int master_ = -1;
	int slave_ = -1;
	int saved_ = -1;
};

void set_process_name(const char *name)
{
	ASSERT_EQ(prctl(PR_SET_NAME, name), 0) << strerror(errno);
}

constexpr const char *no_channel = nullptr;

// ---------------------------------------------------------------------------------------------
// The choices of the set-up: channels, facility and identity, from what the program chose, from
// "PREINIT" and from whether standard output is a terminal.

// What the set-up may read: the status file for the name (syslog also reads the time zone).
enum class reads { none, some, unchecked };

struct setup_case {
	const char *title;
	const char *preinit; // PREINIT's value, or null for unset
	bool terminal;       // standard output is a pseudo-terminal
	bool open;           // ulog_open(channels, facility, ident) before the message
	int channels;
	int facility;
	const char *ident;
	// What should arrive: the kernel-log record and the standard-error text (null for none), and
	// the syslog datagram's facility (-1 for no datagram) with its "ident: text" part.
	const char *kmsg;
	const char *err;
	int syslog_facility;
	const char *syslog_rest;
	reads expect_reads;
};

// A process name with spaces, a double one and a trailing one: only tab and newline end it.
#define PROCESS_NAME "orvo  log d "
#define NAMED(text) PROCESS_NAME ": " text
#define MESSAGE "disk sda at 93% (3 of 7, 0.25, x)\n"

const setup_case setup_cases[] = {
    {"Preinit1PicksKernelLogWithName", "1", false, false, -1, -1, nullptr, "<4>" NAMED(MESSAGE), no_channel,
     -1, nullptr, reads::some},
    {"Preinit1WinsOverTerminal", "1", true, false, -1, -1, nullptr, "<4>" NAMED(MESSAGE), no_channel, -1,
     nullptr, reads::some},
    {"TerminalPicksStderrWithoutName", nullptr, true, false, -1, -1, nullptr, no_channel, MESSAGE, -1,
     nullptr, reads::none},
    {"Preinit0WithTerminalPicksStderr", "0", true, false, -1, -1, nullptr, no_channel, MESSAGE, -1, nullptr,
     reads::none},
    {"OtherwiseSyslogAsDaemon", nullptr, false, false, -1, -1, nullptr, no_channel, no_channel, LOG_DAEMON,
     NAMED(MESSAGE), reads::unchecked},
    {"Preinit11IsNotSet", "11", false, false, -1, -1, nullptr, no_channel, no_channel, LOG_DAEMON,
     NAMED(MESSAGE), reads::unchecked},
    {"PreinitEmptyIsNotSet", "", false, false, -1, -1, nullptr, no_channel, no_channel, LOG_DAEMON,
     NAMED(MESSAGE), reads::unchecked},
    {"ChosenSyslogWithTerminalIsUser", nullptr, true, true, ULOG_TO_SYSLOG, -1, "given", no_channel,
     no_channel, LOG_USER, "given: " MESSAGE, reads::unchecked},
    {"ChosenSyslogWithPreinit1IsDaemon", "1", true, true, ULOG_TO_SYSLOG, -1, "given", no_channel, no_channel,
     LOG_DAEMON, "given: " MESSAGE, reads::unchecked},
    {"ChosenFacilityUsed", "1", false, true, ULOG_TO_SYSLOG, LOG_LOCAL5, "given", no_channel, no_channel,
     LOG_LOCAL5, "given: " MESSAGE, reads::unchecked},
    {"StderrWithKernelLogLooksNameUp", nullptr, true, true, ULOG_TO_STDERR | ULOG_TO_KMSG, -1, nullptr,
     "<4>" NAMED(MESSAGE), NAMED(MESSAGE), -1, nullptr, reads::some},
    {"StderrAloneNoLookUp", nullptr, false, true, ULOG_TO_STDERR, -1, nullptr, no_channel, MESSAGE, -1,
     nullptr, reads::none},
    {"StderrWithGivenIdent", nullptr, false, true, ULOG_TO_STDERR, -1, "given", no_channel, "given: " MESSAGE,
     -1, nullptr, reads::none},
    {"MaskZeroEmitsNothing", "1", true, true, 0, -1, nullptr, no_channel, no_channel, -1, nullptr,
     reads::some},
    {"AllChannelsSameText", nullptr, false, true, ULOG_TO_KMSG | ULOG_TO_STDERR | ULOG_TO_SYSLOG, LOG_LOCAL3,
     "all", "<4>all: " MESSAGE, "all: " MESSAGE, LOG_LOCAL3, "all: " MESSAGE, reads::unchecked},
    {"AllChannelsLookedUpName", nullptr, false, true, ULOG_TO_KMSG | ULOG_TO_STDERR | ULOG_TO_SYSLOG, -1,
     nullptr, "<4>" NAMED(MESSAGE), NAMED(MESSAGE), LOG_DAEMON, NAMED(MESSAGE), reads::unchecked},
};

#undef NAMED
#undef MESSAGE

void PrintTo(const setup_case &c, std::ostream *os)
{
	*os << c.title;
}

class UlogSetup : public ::testing::TestWithParam<setup_case>
{
      protected:
	void SetUp() override { skip_unless_isolated(); }
};

TEST_P(UlogSetup, ChoosesChannelsFacilityAndIdentity)
{
	const setup_case &c = GetParam();
	in_child([&] {
		terminal_stdout terminal;
		if (c.terminal) {
			ASSERT_TRUE(terminal.ok()) << "openpty failed";
		} else {
			terminal.restore();
		}
		log_sinks sinks;
		ASSERT_EQ(sinks.problem(), "");
		set_process_name(PROCESS_NAME);
		if (c.preinit)
			setenv("PREINIT", c.preinit, 1);
		else
			unsetenv("PREINIT");
		if (c.open)
			ulog_open(c.channels, c.facility, c.ident);

		// Several arguments of several kinds: each channel must format them from the first.
		io_counts io = io_of([] {
			ulog(LOG_WARNING, "disk %s at %d%% (%u of %ld, %.2f, %c)\n", "sda", 93, 3u, 7L, 0.25,
			     'x');
		});
		terminal.restore();

		EXPECT_EQ(sinks.take_kmsg(), c.kmsg ? c.kmsg : "");
		EXPECT_EQ(sinks.take_stderr(), c.err ? c.err : "");
		std::vector<std::string> got = sinks.take_syslog();
		if (c.syslog_facility < 0) {
			EXPECT_TRUE(got.empty()) << got.size() << " datagrams, first: " << got[0];
		} else {
			ASSERT_EQ(got.size(), 1u);
			syslog_record r = parse_syslog(got[0]);
			EXPECT_EQ(r.pri, c.syslog_facility | LOG_WARNING) << got[0];
			EXPECT_EQ(r.rest, c.syslog_rest) << got[0];
		}
		if (c.expect_reads == reads::none) {
			EXPECT_EQ(io.reads, 0) << "the set-up read a file (the process name looked up?)";
		}
		if (c.expect_reads == reads::some) {
			EXPECT_GT(io.reads, 0) << "the process name was not looked up";
		}
	});
}

INSTANTIATE_TEST_SUITE_P(Cases, UlogSetup, ::testing::ValuesIn(setup_cases),
                         [](const ::testing::TestParamInfo<setup_case> &p) { return p.param.title; });

// ---------------------------------------------------------------------------------------------
// The threshold, tested before any set-up.

struct threshold_case {
	const char *title;
	bool set; // call ulog_threshold(threshold); otherwise the initial one applies
	int threshold;
	int priority;
	const char *kmsg; // the record, or "" when the message is dropped
};

void PrintTo(const threshold_case &c, std::ostream *os)
{
	*os << c.title;
}

const threshold_case threshold_cases[] = {
    {"EqualIsEmitted", true, LOG_NOTICE, LOG_NOTICE, "<5>early: text\n"},
    {"OneAboveIsDropped", true, LOG_NOTICE, LOG_INFO, ""},
    {"InitialEmitsDebug", false, 0, LOG_DEBUG, "<7>early: text\n"},
    {"InitialDropsAboveDebug", false, 0, LOG_DEBUG + 1, ""},
    {"MinusOneDropsEmerg", true, -1, LOG_EMERG, ""},
    {"MinusOneDropsDebug", true, -1, LOG_DEBUG, ""},
    {"MinusOneComparesSigned", true, -1, -1, "<4294967295>early: text\n"},
};

class UlogThreshold : public ::testing::TestWithParam<threshold_case>
{
      protected:
	void SetUp() override { skip_unless_isolated(); }
};

// The set-up looks the name up, so the name a later message carries shows when the set-up ran.
TEST_P(UlogThreshold, DropsAboveThresholdWithoutSetUp)
{
	const threshold_case &c = GetParam();
	in_child([&] {
		log_sinks sinks;
		ASSERT_EQ(sinks.problem(), "");
		set_process_name("early");
		ulog_open(ULOG_TO_KMSG | ULOG_TO_STDERR, -1, nullptr);
		if (c.set)
			ulog_threshold(c.threshold);

		io_counts io = io_of([&] { ulog(c.priority, "text\n"); });
		bool emitted = *c.kmsg != '\0';
		EXPECT_EQ(sinks.take_kmsg(), c.kmsg);
		EXPECT_EQ(sinks.take_stderr(), emitted ? "early: text\n" : "");
		if (!emitted) {
			EXPECT_EQ(io.reads, 0) << "a dropped message read a file";
			EXPECT_EQ(io.writes, 0) << "a dropped message wrote";
		}

		set_process_name("late");
		ulog_threshold(LOG_DEBUG);
		ulog(LOG_DEBUG, "probe\n");
		EXPECT_EQ(sinks.take_kmsg(), emitted ? "<7>early: probe\n" : "<7>late: probe\n");
	});
}

INSTANTIATE_TEST_SUITE_P(Cases, UlogThreshold, ::testing::ValuesIn(threshold_cases),
                         [](const ::testing::TestParamInfo<threshold_case> &p) { return p.param.title; });

// ---------------------------------------------------------------------------------------------
// Life cycle: what ulog_close and ulog_open keep and redo.

class Ulog : public ::testing::Test
{
      protected:
	void SetUp() override { skip_unless_isolated(); }
};

TEST_F(Ulog, CloseKeepsChoicesAndOpenWithNullIdentLooksNameUpAgain)
{
	in_child([] {
		log_sinks sinks;
		ASSERT_EQ(sinks.problem(), "");
		set_process_name("first");
		setenv("PREINIT", "1", 1);
		ulog(LOG_INFO, "a\n");
		EXPECT_EQ(sinks.take_kmsg(), "<6>first: a\n");

		// Closing and setting up again keeps the mask and the identity chosen before.
		ulog_close();
		unsetenv("PREINIT");
		set_process_name("second");
		ulog(LOG_INFO, "b\n");
		EXPECT_EQ(sinks.take_kmsg(), "<6>first: b\n");
		EXPECT_TRUE(sinks.take_syslog().empty());

		// A null identity asks for the name again; the rest is chosen afresh too.
		ulog_open(-1, -1, nullptr);
		ulog(LOG_INFO, "c\n");
		EXPECT_EQ(sinks.take_kmsg(), "");
		std::vector<std::string> got = sinks.take_syslog();
		ASSERT_EQ(got.size(), 1u);
		EXPECT_EQ(parse_syslog(got[0]).pri, LOG_DAEMON | LOG_INFO) << got[0];
		EXPECT_EQ(parse_syslog(got[0]).rest, "second: c\n") << got[0];
	});
}

TEST_F(Ulog, CloseKeepsChosenFacility)
{
	in_child([] {
		terminal_stdout terminal;
		ASSERT_TRUE(terminal.ok());
		log_sinks sinks;
		ASSERT_EQ(sinks.problem(), "");
		ulog_open(ULOG_TO_SYSLOG, -1, "kept");
		ulog(LOG_ERR, "on a terminal\n");
		terminal.restore();
		ulog_close();
		ulog(LOG_ERR, "no longer\n");

		std::vector<std::string> got = sinks.take_syslog();
		ASSERT_EQ(got.size(), 2u);
		for (const std::string &d : got)
			EXPECT_EQ(parse_syslog(d).pri, LOG_USER | LOG_ERR) << d;
		EXPECT_EQ(parse_syslog(got[1]).rest, "kept: no longer\n");
	});
}

// openlog at set-up, closelog on close: the connection to /dev/log goes away with ulog_close, and
// the next set-up hands the current identity and facility to openlog.
TEST_F(Ulog, SyslogOpenedAtSetUpAndClosedOnClose)
{
	in_child([] {
		log_sinks sinks;
		ASSERT_EQ(sinks.problem(), "");
		int fds = orvo_test::count_open_fds();
		ulog_open(ULOG_TO_SYSLOG, LOG_LOCAL0, "one");
		ulog(LOG_NOTICE, "1\n");
		EXPECT_EQ(orvo_test::count_open_fds(), fds + 1);
		ulog_close();
		EXPECT_EQ(orvo_test::count_open_fds(), fds);
		ulog_close(); // not set up: nothing to do
		ulog(LOG_NOTICE, "2\n");
		ulog_open(ULOG_TO_SYSLOG, LOG_LOCAL1, "two");
		EXPECT_EQ(orvo_test::count_open_fds(), fds);
		ulog(LOG_NOTICE, "3\n");

		std::vector<std::string> got = sinks.take_syslog();
		ASSERT_EQ(got.size(), 3u);
		const std::pair<int, const char *> want[] = {
		    {LOG_LOCAL0, "one: 1\n"}, {LOG_LOCAL0, "one: 2\n"}, {LOG_LOCAL1, "two: 3\n"}};
		for (size_t i = 0; i < got.size(); i++) {
			EXPECT_EQ(parse_syslog(got[i]).pri, want[i].first | LOG_NOTICE) << got[i];
			EXPECT_EQ(parse_syslog(got[i]).rest, want[i].second) << got[i];
		}
	});
}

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

class UlogKmsgRecord : public ::testing::TestWithParam<record_case>
{
      protected:
	void SetUp() override { skip_unless_isolated(); }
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

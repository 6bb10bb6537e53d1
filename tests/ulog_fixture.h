/* SPDX-License-Identifier: ISC */
// The fixture of the logging front end's tests (test_ulog_*.cpp). The front end's state is
// process-wide and set up lazily, so every case runs in a fresh forked child. That child keeps its
// messages off this machine's logs: it enters a private mount namespace whose /dev is an empty
// tmpfs, where "/dev/kmsg" is a plain file and "/dev/log" is a datagram socket of the test. Where
// that cannot be arranged the cases are skipped, never run.
#pragma once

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

#include <gtest/gtest.h>

#include "support.h"
#include <orvo/ulog.h>

namespace orvo_test
{

constexpr unsigned child_time_limit_s = 10;

inline std::string errno_text(const char *what)
{
	return std::string(what) + ": " + strerror(errno);
}

// Whether the mount on which the working directory is the root shares mount events with other
// namespaces: the last line of /proc/self/mountinfo for it (mounted at the root, as the chroot sees
// it) carries a "shared:" tag then. A chroot without /proc tells nothing, and counts as shared.
inline bool cwd_mount_is_shared()
{
	FILE *f = fopen("/proc/self/mountinfo", "re");
	if (!f)
		return true;
	bool shared = true;
	char line[1024];
	while (fgets(line, sizeof(line), f)) {
		char point[512];
		if (sscanf(line, "%*d %*d %*s %*s %511s", point) == 1 && strcmp(point, "/") == 0)
			shared = strstr(line, " shared:") != nullptr;
	}
	fclose(f);
	return shared;
}

// Gives the calling process a private mount namespace with a fresh /dev holding only a plain file
// "/dev/kmsg" and a datagram socket bound at "/dev/log" (stored in *syslog_fd). Propagation is made
// private before anything is mounted, so the host's /dev never sees the tmpfs; /dev/log does not
// exist on every machine, and a tmpfs gives both paths without creating anything outside.
//
// In a chroot, / is a directory inside some mount rather than a mount of its own, and a directory
// cannot be made private. / is then bound onto itself: the walk up from the root ("/..") stays at
// the root but enters what is mounted on it, so chroot(".") from there moves the process into the
// bind, which is a mount and can be made private. A bind onto a mount that shares its events
// reaches the other namespaces too, so a bind without the mounts below it comes first as a probe:
// where it turns out shared, it is taken away again (which reaches the same places, and nothing
// else, since nothing is mounted on it) and the sandbox refused. Otherwise the probe goes, and the
// bind that keeps the mounts below the root (/proc among them) takes its place.
// Returns an empty text on success, otherwise what failed.
inline std::string enter_private_dev(int *syslog_fd)
{
	if (unshare(CLONE_NEWNS) != 0) {
		const bool refused = errno == EPERM;
		return errno_text("unshare(CLONE_NEWNS)") +
		       (refused ? " (a mount namespace needs CAP_SYS_ADMIN)" : "");
	}
	if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
		if (errno != EINVAL)
			return errno_text("making / private");
		if (mount("/", "/", nullptr, MS_BIND, nullptr) != 0)
			return errno_text("binding / onto itself (a chroot's root is not a mount point)");
		if (chdir("/..") != 0)
			return errno_text("entering the bind of / onto itself");
		const bool shared = cwd_mount_is_shared();
		if (umount2(".", MNT_DETACH) != 0 || chdir("/") != 0)
			return errno_text("taking the probe bind of / away");
		if (shared)
			return "this chroot's root lies in a mount that shares its mount events with other "
			       "namespaces, so no mount made here would stay private";
		if (mount("/", "/", nullptr, MS_BIND | MS_REC, nullptr) != 0)
			return errno_text("binding / onto itself (a chroot's root is not a mount point)");
		if (chdir("/..") != 0 || chroot(".") != 0 || chdir("/") != 0)
			return errno_text("entering the bind of / onto itself");
		if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
			return errno_text("making the bind of / private");
	}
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
inline const std::string &isolation_problem()
{
	static const std::string problem = [] {
		int p[2];
		if (pipe(p) != 0)
			return errno_text("pipe");
		const int status = orvo_test::run_in_child(
		    [&] {
			    close(p[0]);
			    int fd = -1;
			    std::string why = enter_private_dev(&fd);
			    ssize_t n = write(p[1], why.data(), why.size());
			    return n == static_cast<ssize_t>(why.size()) ? 0 : 1;
		    },
		    child_time_limit_s);
		close(p[1]);
		std::string why;
		char buf[256];
		ssize_t n;
		while ((n = read(p[0], buf, sizeof(buf))) > 0)
			why.append(buf, n);
		close(p[0]);
		if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
			why = "probe child failed";
		return why;
	}();
	return problem;
}

inline void skip_unless_isolated()
{
	const std::string &why = isolation_problem();
	if (!why.empty())
		SKIP_FOR_ENVIRONMENT()
		    << "cannot keep test messages off this machine's kernel log and syslog (" << why << ")";
}

// The kernel logs a line for every fault that no handler takes, so a child that crashes on a fault
// in the code under test would still write to this machine's kernel log. The child takes the fault
// signals itself and dies of them by a plain raise, which the kernel does not report. Sanitizer
// builds keep their own handlers, which report and end the child without the kernel's line.
inline void quiet_faults()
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

inline syslog_record parse_syslog(const std::string &datagram)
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

inline io_counts io_now()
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

inline void set_process_name(const char *name)
{
	ASSERT_EQ(prctl(PR_SET_NAME, name), 0) << strerror(errno);
}

constexpr const char *no_channel = nullptr;

// Every case: skipped where the child cannot be kept off this machine's logs.
class Ulog : public ::testing::Test
{
      protected:
	void SetUp() override { skip_unless_isolated(); }
};

} // namespace orvo_test

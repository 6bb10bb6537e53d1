// SPDX-License-Identifier: ISC
// Soak test: orvo-echo under load and faults on loopback, with orvo-run reaping short-lived
// children on the side.
//
//   soak ORVO_ECHO ORVO_RUN [--connections N] [--bytes N] [--children N] [--child-timeout MS]
//        [--no-memory-check REASON] [--emulator "COMMAND ARGS"]
//
// --emulator runs both daemons through COMMAND (a cross build's qemu-user with its arguments)
// while this driver runs natively. orvo-run's children get --child-timeout (default 2000 ms): a
// short-lived child must never reach it, even on a loaded two-core machine under the sanitizers,
// where its fork, exec and reaping can take several hundred milliseconds.
//
// 500 connections are held at once, each sending 2 MiB of text lines in pieces of random size and
// reading every echo back, with at most a window of unanswered bytes in flight (back-pressure on
// the client side; the daemon applies its own by blocking reads). Every byte that comes back is
// compared with the byte that was sent at that position. Faults along the way: peers that reset
// mid-stream (SO_LINGER 0, then close), peers that half-close early, slow readers, SIGCHLD sent to
// both daemons every millisecond (it interrupts their waits and kills nothing), and orvo-run
// running 1000 short-lived children plus a few that overrun their time-out. Every fault must end
// only the connection or task it hits. At the end the daemon must hold exactly the descriptors it
// held before the load, its resident memory must be back near its starting level, and both
// daemons must stop cleanly. The figures are printed as one report.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "support/xorshift.h"

namespace
{

// ---- settings ----

int n_conns = 500;
uint64_t bytes_per_conn = 2u << 20;
int n_children = 1000;
int n_overrunning = 5; // children that outlive orvo-run's time-out and are stopped by it
std::string child_timeout_ms = "2000";
bool memory_check = true;
const char *memory_check_skipped = ""; // why the memory check does not hold here
std::vector<std::string> emulator;     // words put before each daemon's command
constexpr uint64_t window = 256 << 10; // unanswered bytes a connection may have in flight
constexpr int max_unconfirmed = 64;    // connections not yet answered, below the daemon's backlog
constexpr int max_piece = 16 << 10;
constexpr int slow_read = 2048; // a slow reader takes this much every slow tick
constexpr int64_t slow_tick_us = 2000;
constexpr int64_t deadline_s = 100;

int64_t now_us()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

[[noreturn]] void die(const char *what)
{
	fprintf(stderr, "soak: %s: %s\n", what, strerror(errno));
	exit(2);
}

// ---- the content: lines of printable text from a per-connection generator ----

using rng = orvo_test::xorshift;

// The same seed yields the same bytes however they are cut into pieces, so the receiving side
// regenerates what the sending side sent and compares byte by byte.
struct text_gen {
	rng r;
	int line_left;
	explicit text_gen(uint64_t seed)
	    : r{seed * 0x9e3779b97f4a7c15ull + 1}, line_left(static_cast<int>(r.next() % 400))
	{
	}
	char next(bool *line_end)
	{
		if (line_left > 0) {
			line_left--;
			*line_end = false;
			return static_cast<char>(' ' + r.next() % 95);
		}
		line_left = static_cast<int>(r.next() % 400);
		*line_end = true;
		return '\n';
	}
};

uint64_t fnv(uint64_t h, const char *p, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		h ^= static_cast<unsigned char>(p[i]);
		h *= 0x100000001b3ull;
	}
	return h;
}
constexpr uint64_t fnv_init = 0xcbf29ce484222325ull;

// ---- connections ----

enum class kind { normal, reset, early_half_close, slow_reader };

struct conn {
	int fd = -1;
	kind k = kind::normal;
	text_gen send_gen{0}, recv_gen{0};
	uint64_t target = 0;   // bytes to send in all, ending at a line end
	uint64_t reset_at = 0; // for resets: sent bytes after which the peer resets
	uint64_t produced = 0, sent = 0, received = 0;
	uint64_t sum_sent = fnv_init, sum_received = fnv_init;
	char pend[max_piece];
	int pend_off = 0, pend_len = 0;
	bool connecting = false, confirmed = false, write_done = false, done = false, ok = false;
	bool last_was_line_end = false;
	uint32_t events = 0;
	rng pieces{0};
	std::string failure;
};

struct totals {
	uint64_t sent = 0, received = 0, lost = 0, mismatched = 0;
	int completed = 0, resets = 0, half_closes = 0, slow = 0, failed = 0;
	int peak_open = 0;
} T;

int epfd;
std::vector<conn> conns;
int open_now = 0;

// Adds the connection to the epoll set (EPOLL_CTL_ADD) or changes its interest (EPOLL_CTL_MOD).
void watch(conn &c, int op, uint32_t ev)
{
	epoll_event e{};
	e.events = ev;
	e.data.ptr = &c;
	if (epoll_ctl(epfd, op, c.fd, &e) < 0)
		die("epoll_ctl");
	c.events = ev;
}

void set_interest(conn &c, uint32_t ev)
{
	if (c.events != ev)
		watch(c, EPOLL_CTL_MOD, ev);
}

void finish(conn &c, bool ok, const char *why)
{
	c.done = true;
	c.ok = ok;
	if (!ok) {
		c.failure = why;
		T.failed++;
	}
	epoll_ctl(epfd, EPOLL_CTL_DEL, c.fd, nullptr);
	close(c.fd);
	c.fd = -1;
	open_now--;
}

// Compares what came back with what was sent at the same position.
void take(conn &c, const char *p, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		bool end;
		if (p[i] != c.recv_gen.next(&end)) {
			T.mismatched++;
			if (c.failure.empty())
				c.failure = "echo differs at byte " + std::to_string(c.received + i);
		}
	}
	c.sum_received = fnv(c.sum_received, p, n);
	c.received += n;
	c.confirmed = true;
	if (c.received > c.sent && c.failure.empty())
		c.failure = "more bytes came back than were sent";
}

void on_eof(conn &c)
{
	// The daemon closes once the peer has finished and every echo is out.
	if (!c.write_done) {
		finish(c, false, "daemon closed before the client finished");
		return;
	}
	bool exact = c.received == c.sent && c.sum_received == c.sum_sent && c.failure.empty();
	if (!exact)
		T.lost += c.sent > c.received ? c.sent - c.received : 0;
	finish(c, exact, exact ? "" : "echo incomplete or different");
	if (exact)
		T.completed++;
}

void do_read(conn &c, size_t budget)
{
	char buf[64 << 10];
	while (budget > 0 && !c.done) {
		ssize_t n = read(c.fd, buf, budget < sizeof buf ? budget : sizeof buf);
		if (n > 0) {
			take(c, buf, static_cast<size_t>(n));
			budget -= static_cast<size_t>(n);
		} else if (n == 0) {
			on_eof(c);
		} else if (errno == EINTR) {
			continue;
		} else if (errno == EAGAIN) {
			return;
		} else {
			finish(c, false, strerror(errno));
		}
	}
}

void fill_piece(conn &c)
{
	int want = 1 + static_cast<int>(c.pieces.next() % max_piece);
	int n = 0;
	while (n < want && c.produced < c.target) {
		bool end;
		c.pend[n++] = c.send_gen.next(&end);
		c.produced++;
		c.last_was_line_end = end;
		// The stream ends at a line end once the target is reached.
		if (c.produced == c.target && !end)
			c.target++;
	}
	c.pend_off = 0;
	c.pend_len = n;
}

void do_write(conn &c)
{
	while (!c.done && c.sent - c.received < window) {
		if (c.pend_off == c.pend_len) {
			if (c.produced == c.target)
				return;
			fill_piece(c);
		}
		ssize_t n = send(c.fd, c.pend + c.pend_off, static_cast<size_t>(c.pend_len - c.pend_off),
		                 MSG_NOSIGNAL);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			if (errno == EAGAIN)
				return;
			finish(c, false, strerror(errno));
			return;
		}
		c.sum_sent = fnv(c.sum_sent, c.pend + c.pend_off, static_cast<size_t>(n));
		c.pend_off += static_cast<int>(n);
		c.sent += static_cast<uint64_t>(n);
	}
}

// Advances one connection after its events; gate is true once every connection has been answered,
// so that all of them are held at the same time before the first one ends.
void progress(conn &c, bool gate)
{
	if (c.done || c.connecting)
		return;
	if (c.k == kind::reset && gate && c.sent >= c.reset_at) {
		linger l{1, 0};
		setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
		T.resets++;
		finish(c, true, "");
		return;
	}
	if (!c.write_done && gate && c.produced == c.target && c.pend_off == c.pend_len) {
		if (shutdown(c.fd, SHUT_WR) < 0) {
			finish(c, false, strerror(errno));
			return;
		}
		c.write_done = true;
		if (c.k == kind::early_half_close)
			T.half_closes++;
	}
	bool want_out = !c.write_done && c.sent - c.received < window &&
	                (c.pend_off < c.pend_len || c.produced < c.target);
	uint32_t ev =
	    (c.k == kind::slow_reader ? 0u : uint32_t{EPOLLIN}) | (want_out ? uint32_t{EPOLLOUT} : 0u);
	set_interest(c, ev);
}

int port_of_daemon;

bool open_conn(conn &c)
{
	c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	if (c.fd < 0)
		die("socket");
	sockaddr_in sa{};
	sa.sin_family = AF_INET;
	sa.sin_port = htons(static_cast<uint16_t>(port_of_daemon));
	sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (connect(c.fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0 && errno != EINPROGRESS)
		die("connect");
	c.connecting = true;
	watch(c, EPOLL_CTL_ADD, EPOLLOUT);
	open_now++;
	if (open_now > T.peak_open)
		T.peak_open = open_now;
	return true;
}

void setup_conns()
{
	rng r{0x5eed};
	conns = std::vector<conn>(static_cast<size_t>(n_conns));
	for (int i = 0; i < n_conns; i++) {
		conn &c = conns[static_cast<size_t>(i)];
		c.send_gen = text_gen(static_cast<uint64_t>(i) + 1);
		c.recv_gen = text_gen(static_cast<uint64_t>(i) + 1);
		c.pieces = rng{static_cast<uint64_t>(i) * 7919 + 17};
		c.target = bytes_per_conn;
		switch (i % 10) {
		case 1:
			c.k = kind::reset;
			c.reset_at = bytes_per_conn / 16 + r.next() % (bytes_per_conn * 3 / 4);
			break;
		case 2:
			c.k = kind::early_half_close;
			c.target = bytes_per_conn / 32 + r.next() % (bytes_per_conn * 3 / 4);
			break;
		case 3:
			c.k = kind::slow_reader;
			T.slow++;
			break;
		default:
			break;
		}
	}
}

// Runs the load until every connection has ended; returns false on the deadline.
bool run_load(int64_t deadline)
{
	epfd = epoll_create1(EPOLL_CLOEXEC);
	if (epfd < 0)
		die("epoll_create1");
	int next = 0, confirmed = 0, remaining = n_conns;
	bool gate = false;
	int64_t last_slow = now_us();
	epoll_event evs[256];
	while (remaining > 0) {
		if (now_us() > deadline)
			return false;
		while (next < n_conns && next - confirmed < max_unconfirmed)
			open_conn(conns[static_cast<size_t>(next++)]);
		int n = epoll_wait(epfd, evs, 256, 1);
		if (n < 0 && errno != EINTR)
			die("epoll_wait");
		for (int i = 0; i < n; i++) {
			conn &c = *static_cast<conn *>(evs[i].data.ptr);
			if (c.done)
				continue;
			if (c.connecting) {
				int err = 0;
				socklen_t len = sizeof err;
				getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
				if (err) {
					errno = err;
					die("connecting to orvo-echo");
				}
				c.connecting = false;
			}
			if (evs[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))
				do_read(c, 256 << 10);
			if (!c.done && (evs[i].events & EPOLLOUT))
				do_write(c);
		}
		if (now_us() - last_slow >= slow_tick_us) {
			last_slow = now_us();
			for (auto &c : conns)
				if (!c.done && !c.connecting && c.fd >= 0 && c.k == kind::slow_reader)
					do_read(c, slow_read);
		}
		confirmed = 0;
		remaining = 0;
		for (auto &c : conns) {
			confirmed += c.confirmed || c.done;
			remaining += !c.done;
		}
		gate = gate || confirmed == n_conns;
		for (auto &c : conns)
			if (c.fd >= 0)
				progress(c, gate);
	}
	close(epfd);
	for (auto &c : conns) {
		T.sent += c.sent;
		T.received += c.received;
	}
	return true;
}

// ---- the daemons ----

pid_t spawn(const std::vector<std::string> &args, const char *out, const char *err)
{
	std::vector<char *> argv;
	for (auto &a : emulator)
		argv.push_back(const_cast<char *>(a.c_str()));
	for (auto &a : args)
		argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);
	pid_t pid = fork();
	if (pid < 0)
		die("fork");
	if (pid == 0) {
		int o = open(out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
		int e = open(err, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
		if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0)
			_exit(127);
		// The daemons start with the default signal dispositions and an empty mask.
		sigset_t none;
		sigemptyset(&none);
		sigprocmask(SIG_SETMASK, &none, nullptr);
		signal(SIGPIPE, SIG_DFL);
		execvp(argv[0], argv.data()); // the emulator is found on PATH
		_exit(127);
	}
	return pid;
}

std::string slurp(const std::string &path)
{
	std::string s;
	FILE *f = fopen(path.c_str(), "r");
	if (!f)
		return s;
	char buf[65536];
	size_t n;
	while ((n = fread(buf, 1, sizeof buf, f)) > 0)
		s.append(buf, n);
	fclose(f);
	return s;
}

int count_fds(pid_t pid)
{
	std::string dir = "/proc/" + std::to_string(pid) + "/fd";
	DIR *d = opendir(dir.c_str());
	if (!d)
		return -1;
	int n = 0;
	while (dirent *e = readdir(d))
		n += e->d_name[0] != '.';
	closedir(d);
	return n;
}

long status_kib(pid_t pid, const char *field)
{
	std::string s = slurp("/proc/" + std::to_string(pid) + "/status");
	size_t at = s.find(field);
	if (at == std::string::npos)
		return -1;
	return atol(s.c_str() + at + strlen(field) + 1);
}

// Sends SIGCHLD to both daemons every millisecond while the load runs.
std::atomic<bool> signalling{true};
std::atomic<long> signals_sent{0};
pid_t echo_pid;
std::atomic<pid_t> run_pid{-1};

void *signaller(void *)
{
	timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	while (signalling.load()) {
		t.tv_nsec += 1000000;
		if (t.tv_nsec >= 1000000000) {
			t.tv_sec++;
			t.tv_nsec -= 1000000000;
		}
		clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr);
		if (kill(echo_pid, SIGCHLD) == 0)
			signals_sent++;
		pid_t run = run_pid.load();
		if (run > 0 && kill(run, SIGCHLD) == 0)
			signals_sent++;
	}
	return nullptr;
}

int count_lines_with(const std::string &text, const char *needle)
{
	int n = 0;
	for (size_t at = 0; (at = text.find(needle, at)) != std::string::npos; at++)
		n++;
	return n;
}

int peak_open_in_log(const std::string &log)
{
	int peak = 0;
	for (size_t at = 0; (at = log.find("connected (", at)) != std::string::npos; at++)
		peak = std::max(peak, atoi(log.c_str() + at + strlen("connected (")));
	return peak;
}

bool wait_until(int64_t limit_us, bool (*cond)())
{
	int64_t end = now_us() + limit_us;
	while (!cond()) {
		if (now_us() > end)
			return false;
		usleep(10000);
	}
	return true;
}

int fds_before;
bool fds_back()
{
	return count_fds(echo_pid) == fds_before;
}

// ---- the phases of a run ----

constexpr const char *usage =
    "usage: soak ORVO_ECHO ORVO_RUN [--connections N] [--bytes N] [--children N] "
    "[--child-timeout MS] [--no-memory-check REASON] [--emulator \"COMMAND ARGS\"]\n";

// The options after the two daemons; false for a command line without them.
bool parse_args(int argc, char **argv)
{
	if (argc < 3)
		return false;
	for (int i = 3; i < argc; i++) {
		std::string a = argv[i];
		if (a == "--connections" && i + 1 < argc)
			n_conns = atoi(argv[++i]);
		else if (a == "--bytes" && i + 1 < argc)
			bytes_per_conn = strtoull(argv[++i], nullptr, 10);
		else if (a == "--children" && i + 1 < argc)
			n_children = atoi(argv[++i]);
		else if (a == "--child-timeout" && i + 1 < argc)
			child_timeout_ms = argv[++i];
		else if (a == "--no-memory-check" && i + 1 < argc) {
			memory_check = false;
			memory_check_skipped = argv[++i];
		} else if (a == "--emulator" && i + 1 < argc) {
			std::string words = argv[++i];
			for (size_t at = 0, end; at < words.size(); at = end + 1) {
				end = words.find(' ', at);
				if (end == std::string::npos)
					end = words.size();
				if (end > at)
					emulator.push_back(words.substr(at, end - at));
			}
		}
	}
	return true;
}

// Both sides hold a descriptor per connection, and the children inherit the limit.
void raise_descriptor_limit()
{
	rlimit rl;
	getrlimit(RLIMIT_NOFILE, &rl);
	rlim_t want = static_cast<rlim_t>(n_conns) * 2 + 256;
	if (rl.rlim_cur < want) {
		rl.rlim_cur = rl.rlim_max < want ? rl.rlim_max : want;
		setrlimit(RLIMIT_NOFILE, &rl);
	}
}

// The run's files, in a temp directory of its own, kept when the run fails.
struct run_files {
	std::string dir, echo_log, run_out, run_err;
};

run_files make_files()
{
	char dir_template[] = "/tmp/orvo-soak.XXXXXX";
	const char *dir = mkdtemp(dir_template);
	if (!dir)
		die("mkdtemp");
	const std::string d = dir;
	return {d, d + "/echo.log", d + "/run.out", d + "/run.err"};
}

void remove_files(const run_files &f)
{
	unlink(f.echo_log.c_str());
	unlink(f.run_out.c_str());
	unlink(f.run_err.c_str());
	rmdir(f.dir.c_str());
}

// The echo daemon on a free port of 127.0.0.1; its log names the port. False when it does not
// start, after ending it.
bool start_echo(const char *program, const std::string &log_path)
{
	echo_pid = spawn(
	    {program, "-l", "127.0.0.1", "-p", "0", "-m", std::to_string(n_conns + 100), "-i", "120000"},
	    "/dev/null", log_path.c_str());
	const char *banner = "listening on tcp 127.0.0.1 port ";
	for (int tries = 0; !port_of_daemon; tries++) {
		std::string log = slurp(log_path);
		size_t at = log.find(banner);
		if (at != std::string::npos)
			port_of_daemon = atoi(log.c_str() + at + strlen(banner));
		else if (tries > 500) {
			fprintf(stderr, "soak: orvo-echo did not start:\n%s", log.c_str());
			kill(echo_pid, SIGKILL);
			return false;
		} else
			usleep(10000);
	}
	return true;
}

// A short load first, so that the starting level is that of a daemon which has served
// connections (allocator arenas set up, library code paths paged in), not of a fresh one.
bool warm_up(int64_t deadline)
{
	const int full_conns = n_conns;
	const uint64_t full_bytes = bytes_per_conn;
	n_conns = 50;
	bytes_per_conn = 64 << 10;
	setup_conns();
	const bool done = run_load(deadline);
	n_conns = full_conns;
	bytes_per_conn = full_bytes;
	T = totals{};
	return done;
}

// The run queue: many children that exit at once, and a few that overrun their time-out.
void start_run(const char *program, const run_files &f)
{
	std::vector<std::string> args = {program, "-j", "16", "-t", child_timeout_ms, "-k", "300", "--"};
	for (int i = 0; i < n_children; i++) {
		if (i)
			args.push_back(":::");
		args.push_back("/bin/true");
	}
	for (int i = 0; i < n_overrunning; i++) {
		args.push_back(":::");
		args.push_back("/bin/sleep");
		args.push_back("30");
	}
	run_pid = spawn(args, f.run_out.c_str(), f.run_err.c_str());
}

// orvo-run ends by itself once its queue is empty; it is reaped only after the signaller has let
// go of its pid. Returns its wait status.
int stop_run(pthread_t signaller_thread)
{
	const pid_t run = run_pid.load();
	siginfo_t info{};
	for (int i = 0; i < 3000; i++) {
		info.si_pid = 0;
		if (waitid(P_PID, static_cast<id_t>(run), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
		    info.si_pid == run)
			break;
		usleep(10000);
	}
	if (info.si_pid != run)
		kill(run, SIGKILL);
	run_pid = -1;
	int status = -1;
	waitpid(run, &status, 0);
	signalling = false;
	pthread_join(signaller_thread, nullptr);
	return status;
}

// SIGTERM, then SIGKILL if it does not stop within ten seconds. Returns its wait status.
int stop_echo()
{
	kill(echo_pid, SIGTERM);
	int status = -1;
	for (int i = 0; i < 1000 && waitpid(echo_pid, &status, WNOHANG) == 0; i++)
		usleep(10000);
	if (!WIFEXITED(status) && !WIFSIGNALED(status)) {
		kill(echo_pid, SIGKILL);
		waitpid(echo_pid, &status, 0);
	}
	return status;
}

// The echo daemon's resident memory, in KiB.
struct memory_reading {
	long rss, anon, file;
};

memory_reading read_memory(pid_t pid)
{
	return {status_kib(pid, "VmRSS:"), status_kib(pid, "RssAnon:"), status_kib(pid, "RssFile:")};
}

// What the run measured, for the report.
struct outcome {
	bool in_time = false;
	double load_s = 0;
	bool fds_ok = false;
	int fds_after = -1;
	memory_reading before{}, after{};
	long rss_peak = 0;
	int run_status = -1, echo_status = -1;
};

// The loaded phase: the run queue and the signaller beside the full load, then the daemon's
// descriptors and memory once the connections are gone.
outcome load(const char *run_program, const run_files &f, int64_t started, int64_t deadline)
{
	outcome o;
	usleep(200000);
	fds_before = count_fds(echo_pid);
	o.before = read_memory(echo_pid);
	start_run(run_program, f);
	pthread_t sig_thread;
	pthread_create(&sig_thread, nullptr, signaller, nullptr);

	setup_conns();
	o.in_time = run_load(deadline);
	o.rss_peak = std::max(o.before.rss, status_kib(echo_pid, "VmHWM:"));
	o.load_s = (now_us() - started) / 1e6;

	// Descriptors: the daemon closes each connection; give it a moment to see the last ones end.
	o.fds_ok = wait_until(10000000, fds_back);
	o.fds_after = count_fds(echo_pid);
	usleep(200000);
	o.after = read_memory(echo_pid);

	o.run_status = stop_run(sig_thread);
	o.echo_status = stop_echo();
	return o;
}

// Prints the figures and the checks; true when every check holds.
bool report(const outcome &o, const run_files &f)
{
	const std::string log = slurp(f.echo_log);
	const std::string out = slurp(f.run_out);
	const int run_ok = count_lines_with(out, " exit 0, ");
	const int run_timed_out = count_lines_with(out, "timed out, ");
	const int run_lines = count_lines_with(out, "\n");
	const int daemon_peak = peak_open_in_log(log);

	// Resident memory: the heap the connections used is given back once they are gone. The start is
	// measured after the warm-up, so what remains is what the load itself kept. The allowance is
	// 256 KiB, or 5 % of what the load added at its peak when that is more, for allocator bookkeeping
	// and pages touched once; leaks of single blocks are the business of the sanitizer build, whose
	// leak check runs when the daemon exits.
	const long growth = o.after.rss - o.before.rss;
	const long allowed = std::max(256L, (o.rss_peak - o.before.rss) / 20);
	const bool memory_ok = !memory_check || growth <= allowed;

	bool ok = true;
	auto expect = [&](bool cond, const char *what) {
		printf("  %-4s %s\n", cond ? "ok" : "FAIL", what);
		ok = ok && cond;
	};
	printf("soak: %d connections x %llu bytes, %d children, %.1f s of load\n", n_conns,
	       static_cast<unsigned long long>(bytes_per_conn), n_children, o.load_s);
	printf("  connections held at once: %d (client), %d (daemon's own count)\n", T.peak_open,
	       daemon_peak);
	printf("  bytes moved: %llu sent, %llu echoed back\n", static_cast<unsigned long long>(T.sent),
	       static_cast<unsigned long long>(T.received));
	printf(
	    "  faults injected: %d resets, %d early half-closes, %d slow readers, %ld signals, %d children "
	    "(%d overrunning their time-out)\n",
	    T.resets, T.half_closes, T.slow, signals_sent.load(), n_children + n_overrunning, n_overrunning);
	printf("  bytes lost: %llu (mismatched bytes: %llu)\n", static_cast<unsigned long long>(T.lost),
	       static_cast<unsigned long long>(T.mismatched));
	printf("  descriptors leaked: %d (daemon held %d before the load, %d after)\n",
	       o.fds_after - fds_before, fds_before, o.fds_after);
	printf("  memory: VmRSS %ld KiB before, peak %ld KiB, %ld KiB after (growth %ld KiB, allowed %ld "
	       "KiB%s%s)\n",
	       o.before.rss, o.rss_peak, o.after.rss, growth, allowed,
	       memory_check ? "" : ", not checked: ", memory_check_skipped);
	printf("  memory detail: RssAnon %ld -> %ld KiB, RssFile %ld -> %ld KiB\n", o.before.anon,
	       o.after.anon, o.before.file, o.after.file);
	printf("  run queue: %d of %d children exited 0, %d stopped at their time-out, %d lines\n", run_ok,
	       n_children, run_timed_out, run_lines);
	for (auto &c : conns)
		if (!c.ok && !c.failure.empty()) {
			printf("  connection %d: %s\n", static_cast<int>(&c - conns.data()),
			       c.failure.c_str());
			break;
		}
	expect(o.in_time, "every connection ended before the deadline");
	expect(T.failed == 0 && T.mismatched == 0 && T.lost == 0, "every echo came back byte for byte");
	expect(T.completed + T.resets == n_conns, "only the reset connections ended early");
	expect(daemon_peak >= n_conns || T.peak_open >= n_conns, "all connections were held at once");
	expect(o.fds_ok && o.fds_after == fds_before,
	       "the daemon holds no descriptor of a closed connection");
	if (memory_check)
		expect(memory_ok, "resident memory back near its starting level");
	else
		printf("  skip resident memory back near its starting level: %s\n", memory_check_skipped);
	expect(run_ok == n_children && run_timed_out == n_overrunning &&
	           run_lines == n_children + n_overrunning,
	       "every child was reaped; only the overrunning ones were stopped");
	expect(WIFEXITED(o.run_status) && WEXITSTATUS(o.run_status) == 1,
	       "orvo-run reported the overrunning commands");
	expect(WIFEXITED(o.echo_status) && WEXITSTATUS(o.echo_status) == 0 &&
	           log.find("stopped\n") != std::string::npos,
	       "orvo-echo stopped cleanly on SIGTERM");
	return ok;
}

} // namespace

int main(int argc, char **argv)
{
	if (!parse_args(argc, argv)) {
		fputs(usage, stderr);
		return 2;
	}
	const int64_t started = now_us();
	const int64_t deadline = started + deadline_s * 1000000;
	raise_descriptor_limit();
	signal(SIGPIPE, SIG_IGN);
	const run_files files = make_files();

	if (!start_echo(argv[1], files.echo_log))
		return 1;
	if (!warm_up(deadline)) {
		fprintf(stderr, "soak: the warm-up did not finish\n");
		kill(echo_pid, SIGKILL);
		return 1;
	}
	const outcome o = load(argv[2], files, started, deadline);
	if (!report(o, files)) {
		printf("  logs kept in %s\n", files.dir.c_str());
		return 1;
	}
	remove_files(files);
	return 0;
}

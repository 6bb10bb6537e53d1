// SPDX-License-Identifier: ISC
// The echo daemon, in C (orvo-echo), in C++ (orvo-echo-cpp) and as coroutines (orvo-echo-co), as
// its clients and its operator meet it: lines come back byte for byte, NUL bytes included; a client
// is dropped only after its idle time without input; a client beyond the connection cap is told the
// server is busy; a full descriptor table is logged once and its waiting clients are served once
// others leave; a local socket left by a killed daemon is removed at the next start, while a live
// one and a file that is not a socket are left alone. Every case runs against the three daemons.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "examples_fixture.h"

namespace
{

using namespace orvo_test;

class EchoDaemon : public ::testing::TestWithParam<std::string>
{
      protected:
	echo_daemon start(const std::vector<std::string> &args, const std::string &name = "echo",
	                  rlim_t max_files = 0)
	{
		return echo_daemon(GetParam(), dir, args, name, max_files);
	}

	temp_dir dir;
};

TEST_P(EchoDaemon, EchoesEveryByteOfALineNulBytesIncluded)
{
	echo_daemon daemon = start({"-l", "127.0.0.1", "-p", "0"});
	ASSERT_TRUE(daemon.wait_for("listening on tcp")) << slurp(daemon.log);
	const int fd = connect_tcp(daemon.port());
	ASSERT_GE(fd, 0);

	// A NUL at the start, in the middle and just before the line end, a line of NULs alone, and a
	// line split in two sends with a NUL on each side of the split.
	const std::string lines = std::string("\0head\n", 6) + std::string("mid\0dle\n", 8) +
	                          std::string("tail\0\n", 6) + std::string("\0\0\0\n", 4);
	const std::string first_half("spl\0", 4), second_half("\0it\n", 4);
	ASSERT_TRUE(send_all(fd, lines + first_half));
	const received echoed = receive(fd, lines.size());
	EXPECT_EQ(echoed.bytes, lines);
	ASSERT_TRUE(send_all(fd, second_half));
	EXPECT_EQ(receive(fd, first_half.size() + second_half.size()).bytes, first_half + second_half);
	close(fd);
	EXPECT_EQ(daemon.stop(), 0) << slurp(daemon.log);
}

// Waits until the peer of fd closes, sending a line on keep every 10 ms meanwhile and checking its
// echo, so that keep is never quiet for long. Returns whether fd closed within limit_ms.
bool closed_while_keeping(int fd, int keep, const echo_daemon &daemon, int limit_ms = 20000)
{
	for (const long long deadline = now_ms() + limit_ms; now_ms() < deadline;) {
		pollfd p{fd, POLLIN, 0};
		if (poll(&p, 1, 10) > 0) {
			char byte;
			return read(fd, &byte, 1) == 0;
		}
		EXPECT_TRUE(send_all(keep, "tick\n"));
		EXPECT_EQ(receive(keep, 5).bytes, "tick\n") << slurp(daemon.log);
		if (::testing::Test::HasFailure())
			return false;
	}
	return false;
}

// The idle time counts from the last input. Each idle time is measured by a reference client that
// connects and says nothing, and whose drop is the event waited for: the busy client stays
// connected across two of them. Its last line goes shortly after the second, so shortly after the
// daemon's timer for it fired; quiet from then on, it is dropped no sooner than its idle time after
// that line, and well before two: a daemon that restarted its timer for a whole idle time at each
// fire, instead of for the rest, would keep it for about two.
TEST_P(EchoDaemon, DropsAClientOnlyAfterItsIdleTimeWithoutInput)
{
	const int idle_ms = 1000;
	echo_daemon daemon = start({"-p", "0", "-i", std::to_string(idle_ms)});
	ASSERT_TRUE(daemon.wait_for("listening on tcp")) << slurp(daemon.log);
	const int busy = connect_tcp(daemon.port());
	ASSERT_GE(busy, 0);
	for (int round = 0; round < 2; round++) {
		const int reference = connect_tcp(daemon.port());
		ASSERT_GE(reference, 0);
		EXPECT_TRUE(closed_while_keeping(reference, busy, daemon)) << "round " << round << "\n"
		                                                           << slurp(daemon.log);
		close(reference);
		ASSERT_FALSE(HasFailure());
	}
	// Clear of the daemon's millisecond rounding; a longer pause on a busy machine changes nothing
	// for a sound daemon.
	usleep(20 * 1000);
	const long long last_line = now_ms();
	ASSERT_TRUE(send_all(busy, "last\n"));
	ASSERT_EQ(receive(busy, 5).bytes, "last\n");

	const received r = receive(busy, 0, 10 * idle_ms);
	const long long quiet = now_ms() - last_line;
	EXPECT_TRUE(r.eof && r.bytes.empty()) << "read error " << r.error;
	EXPECT_GE(quiet, idle_ms - 2); // the daemon counts whole milliseconds
	EXPECT_LT(quiet, idle_ms * 19 / 10);
	close(busy);
	EXPECT_EQ(daemon.stop(), 0);
	EXPECT_NE(slurp(daemon.log).find("conn 1: idle time-out, closing (0 open)"), std::string::npos)
	    << slurp(daemon.log);
}

// The cap is one connection. A second client is told in one line, then the connection closes
// cleanly: also when the client had already sent a line, whose unread bytes would otherwise make
// the close a reset that can discard the busy line.
TEST_P(EchoDaemon, TellsAClientBeyondTheCapThatTheServerIsBusy)
{
	echo_daemon daemon = start({"-p", "0", "-m", "1"});
	ASSERT_TRUE(daemon.wait_for("listening on tcp")) << slurp(daemon.log);
	const int first = connect_tcp(daemon.port());
	ASSERT_TRUE(send_all(first, "one\n"));
	ASSERT_EQ(receive(first, 4).bytes, "one\n"); // the first client is connected and counted

	for (const bool sends_first : {false, true}) {
		SCOPED_TRACE(sends_first ? "the refused client sends a line first"
		                         : "the refused client sends nothing");
		const int refused = connect_tcp(daemon.port());
		ASSERT_GE(refused, 0);
		if (sends_first) {
			ASSERT_TRUE(send_all(refused, "hello\n"));
		}
		const received r = receive(refused, 0);
		EXPECT_EQ(r.bytes, "server busy, try again later\n");
		EXPECT_TRUE(r.eof) << "read error " << r.error;
		close(refused);
	}
	close(first);
	EXPECT_EQ(daemon.stop(), 0);
	EXPECT_NE(slurp(daemon.log).find("refused client 127.0.0.1"), std::string::npos) << slurp(daemon.log);
}

size_t occurrences(const std::string &text, const std::string &what)
{
	size_t n = 0;
	for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
		n++;
	return n;
}

// The processor time the process has used so far, user and system, in clock ticks.
long cpu_ticks(pid_t pid)
{
	const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
	std::istringstream fields(stat.substr(stat.rfind(')') + 2));
	std::string field;
	long user = 0, system = 0;
	for (int i = 3; i < 14 && fields >> field; i++) {
	}
	fields >> user >> system;
	return user + system;
}

// With its descriptor table full the daemon can accept no client: accept fails at once, the client
// waits in the backlog and the listening socket stays readable. A daemon that went on watching it
// spun a whole core and logged every failed accept, about 400 000 lines a second. This one rests
// its listener and retries on a timer: no processor time while the table stays full, one line for
// the episode, and the waiting clients are served once the others have left.
TEST_P(EchoDaemon, FullDescriptorTableIsLoggedOnceAndItsClientsServedOnceOthersLeave)
{
	const int max_files = 32;
	const std::string full = "Too many open files";
	echo_daemon daemon = start({"-p", "0"}, "echo", max_files);
	ASSERT_TRUE(daemon.wait_for("listening on tcp")) << slurp(daemon.log);

	// Clients one at a time, each with a line, until one finds no descriptor left for it: its echo
	// does not come, and the log says why. The daemon cannot hold more than max_files clients.
	std::vector<int> served, waiting;
	for (int i = 0; i < max_files && waiting.empty(); i++) {
		const int fd = connect_tcp(daemon.port());
		ASSERT_GE(fd, 0);
		ASSERT_TRUE(send_all(fd, "line\n"));
		for (const long long deadline = now_ms() + 10000;;) {
			pollfd p{fd, POLLIN, 0};
			if (poll(&p, 1, 20) > 0) {
				ASSERT_EQ(receive(fd, 5).bytes, "line\n");
				served.push_back(fd);
				break;
			}
			if (slurp(daemon.log).find(full) != std::string::npos) {
				waiting.push_back(fd);
				break;
			}
			ASSERT_LT(now_ms(), deadline) << "neither an echo nor a full table\n"
			                              << slurp(daemon.log);
		}
	}
	ASSERT_EQ(waiting.size(), 1u) << slurp(daemon.log);
	for (int i = 0; i < 3; i++) {
		waiting.push_back(connect_tcp(daemon.port()));
		ASSERT_TRUE(send_all(waiting.back(), "line\n"));
	}

	// Half a second with the table full: a daemon that spins uses all of it.
	const long ticks_before = cpu_ticks(daemon.pid);
	usleep(500 * 1000);
	EXPECT_LT(cpu_ticks(daemon.pid) - ticks_before, sysconf(_SC_CLK_TCK) / 4);

	for (const int fd : served)
		close(fd);
	for (const int fd : waiting) {
		EXPECT_EQ(receive(fd, 5).bytes, "line\n") << slurp(daemon.log);
		close(fd);
	}
	EXPECT_EQ(daemon.stop(), 0);
	EXPECT_EQ(occurrences(slurp(daemon.log), full), 1u) << slurp(daemon.log).substr(0, 4000);
}

bool echoes_on(const std::string &path)
{
	const int fd = connect_local(path);
	const bool ok = fd >= 0 && send_all(fd, "ping\n") && receive(fd, 5).bytes == "ping\n";
	if (fd >= 0)
		close(fd);
	return ok;
}

class LocalSocket : public EchoDaemon
{
      protected:
	const std::string path = dir / "echo.sock";
};

TEST_P(LocalSocket, StaleSocketOfAKilledDaemonIsRemovedAtTheNextStart)
{
	{
		echo_daemon killed = start({"-u", path}, "killed");
		ASSERT_TRUE(killed.wait_for("listening on local")) << slurp(killed.log);
		killed.kill_now(); // no clean stop: the socket file stays behind
	}
	struct stat st {
	};
	ASSERT_EQ(lstat(path.c_str(), &st), 0);
	ASSERT_TRUE(S_ISSOCK(st.st_mode));

	echo_daemon restarted = start({"-u", path}, "restarted");
	ASSERT_TRUE(restarted.wait_for("listening on local")) << slurp(restarted.log);
	EXPECT_NE(slurp(restarted.log).find("removed stale socket " + path), std::string::npos);
	EXPECT_TRUE(echoes_on(path));
	EXPECT_EQ(restarted.stop(), 0);
	EXPECT_NE(lstat(path.c_str(), &st), 0) << "a clean stop removes the daemon's own socket";
}

TEST_P(LocalSocket, LiveSocketIsNeverTakenOver)
{
	echo_daemon live = start({"-u", path}, "live");
	ASSERT_TRUE(live.wait_for("listening on local")) << slurp(live.log);

	echo_daemon second = start({"-u", path}, "second");
	const int status = second.wait_exit();
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
	EXPECT_NE(slurp(second.log)
	              .find("cannot listen on local socket " + path +
	                    ": Address already in use (a server is listening there)"),
	          std::string::npos)
	    << slurp(second.log);
	EXPECT_TRUE(echoes_on(path)) << "the live daemon still serves its socket";
	EXPECT_EQ(live.stop(), 0);
}

TEST_P(LocalSocket, FileThatIsNotASocketIsNeverRemoved)
{
	{
		std::ofstream file(path);
		file << "not a socket\n";
	}
	echo_daemon daemon = start({"-u", path});
	const int status = daemon.wait_exit();
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
	EXPECT_NE(slurp(daemon.log).find("(the file there is not a socket)"), std::string::npos)
	    << slurp(daemon.log);
	EXPECT_EQ(slurp(path), "not a socket\n");
}

// Test names say which daemon: orvo_echo (C), orvo_echo_cpp (C++) or orvo_echo_co (coroutines).
struct daemon_name {
	std::string operator()(const ::testing::TestParamInfo<std::string> &row) const
	{
		std::string name = row.param;
		for (char &c : name)
			if (c == '-')
				c = '_';
		return name;
	}
};

const auto daemons =
    ::testing::Values(std::string("orvo-echo"), std::string("orvo-echo-cpp"), std::string("orvo-echo-co"));
INSTANTIATE_TEST_SUITE_P(Daemons, EchoDaemon, daemons, daemon_name{});
INSTANTIATE_TEST_SUITE_P(Daemons, LocalSocket, daemons, daemon_name{});

} // namespace

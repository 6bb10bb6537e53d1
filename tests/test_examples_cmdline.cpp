// SPDX-License-Identifier: ISC
// The example programs' command lines: good ones run, bad ones exit 2 with a message that names
// the option, start-up failures exit 1 naming what failed and report no stop of a daemon that
// never ran, and --help prints the usage on standard output.
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "examples_fixture.h"
#include "support.h"

namespace
{

using namespace orvo_test;

// A daemon command line that starts: it logs its listening line and stops cleanly on SIGTERM.
constexpr int kStarts = -1;

struct command_line {
	std::string name;
	std::string program;
	std::vector<std::string> args; // {busy}: a port another socket listens on; {dir}: a temp dir
	int status;                    // exit status, or kStarts
	bool on_stdout;                // where `says` is expected (the other stream stays empty)
	std::string says;              // {program}: the program's own name
};

// The echo daemon in C (orvo-echo), in C++ (orvo-echo-cpp) and as coroutines (orvo-echo-co) take
// the same command lines and answer them alike: each of these rows runs against all three, the
// program filled in.
const command_line echo_command_lines[] = {
    {"Help", "", {"--help"}, 0, true, "usage: {program} [-l HOST] [-p PORT]"},
    {"ShortHelp", "", {"-h"}, 0, true, "usage: {program} [-l HOST]"},
    {"StartsOnBothSockets",
     "",
     {"-p", "0", "-u", "{dir}/s", "-i", "1", "-m", "1"},
     kStarts,
     false,
     "listening on local {dir}/s"},
    {"PortAboveRange", "", {"-p", "99999"}, 2, false, "{program}: -p 99999: not a number from 0 to 65535"},
    {"PortNotANumber", "", {"-p", "abc"}, 2, false, "{program}: -p abc: not a number"},
    {"PortSigned", "", {"-p", "+7"}, 2, false, "-p +7: not a number"},
    {"IdleWithTrailingText", "", {"-p", "0", "-i", "5x"}, 2, false, "-i 5x: not a number from 1 to"},
    {"IdleZero", "", {"-p", "0", "-i", "0"}, 2, false, "-i 0: not a number from 1 to"},
    {"IdleOverflow", "", {"-p", "0", "-i", "99999999999999999999"}, 2, false, "-i 99999999999999999999"},
    {"MaxConnsNegative", "", {"-p", "0", "-m", "-1"}, 2, false, "-m -1: not a number from 1 to"},
    {"MaxConnsEmpty", "", {"-p", "0", "-m", ""}, 2, false, "-m : not a number"},
    {"NothingToListenOn", "", {"-i", "100"}, 2, false, "usage: {program}"},
    {"UnknownOption", "", {"-x"}, 2, false, "usage: {program}"},
    {"StrayArgument", "", {"-p", "0", "extra"}, 2, false, "usage: {program}"},
    {"PortInUse",
     "",
     {"-p", "{busy}"},
     1,
     false,
     "{program}: cannot listen on tcp 127.0.0.1 port {busy}: Address already in use"},
    {"SocketPathEmpty", "", {"-u", ""}, 2, false, "{program}: -u: an empty path"},
    {"SocketPathTooLong",
     "",
     {"-u", "{dir}/{long}"},
     1,
     false,
     "cannot listen on local socket {dir}/{long}: Invalid argument"},
    {"SocketPathIsADirectory",
     "",
     {"-u", "{dir}"},
     1,
     false,
     "cannot listen on local socket {dir}: Address already in use (the file there is not a socket)"},
};

const command_line other_command_lines[] = {
    {"RunHelp", "orvo-run", {"--help"}, 0, true, "usage: orvo-run [-j N]"},
    {"RunShortHelp", "orvo-run", {"-h"}, 0, true, "usage: orvo-run"},
    {"RunCommandsInTime",
     "orvo-run",
     {"-j", "2", "-t", "5000", "-k", "100", "--", "true", ":::", "true"},
     0,
     true,
     "[2] pid "},
    {"RunReportsAFailedCommand", "orvo-run", {"-j", "0", "sh", "-c", "exit 3"}, 1, true, "exit 3, "},
    {"RunJobsNotANumber",
     "orvo-run",
     {"-j", "abc", "true"},
     2,
     false,
     "orvo-run: -j abc: not a number from 0 to"},
    {"RunJobsNegative", "orvo-run", {"-j", "-1", "true"}, 2, false, "-j -1: not a number"},
    {"RunTimeoutWithTrailingText", "orvo-run", {"-t", "5x", "true"}, 2, false, "-t 5x: not a number"},
    {"RunKillTimeoutOverflow",
     "orvo-run",
     {"-k", "4294967296", "true"},
     2,
     false,
     "-k 4294967296: not a number"},
    {"RunNoCommand", "orvo-run", {"-j", "2"}, 2, false, "usage: orvo-run"},
    {"RunOnlySeparators", "orvo-run", {":::"}, 2, false, "usage: orvo-run"},
    {"ClientHelp", "orvo-echo-client", {"--help"}, 0, true, "usage: orvo-echo-client"},
    {"ClientShortHelp", "orvo-echo-client", {"-h"}, 0, true, "usage: orvo-echo-client"},
    {"ClientLinesNotANumber",
     "orvo-echo-client",
     {"-n", "x", "127.0.0.1", "7"},
     2,
     false,
     "-n x: not a number"},
    {"ClientPortAboveRange",
     "orvo-echo-client",
     {"127.0.0.1", "70000"},
     2,
     false,
     "PORT 70000: not a number from 0 to 65535"},
    {"ClientConnectionRefused",
     "orvo-echo-client",
     {"-t", "2000", "-u", "{dir}/none"},
     1,
     true,
     "FAIL: cannot connect"},
};

// Every row of both tables: the echo rows once for each daemon, named after it.
std::vector<command_line> command_lines()
{
	std::vector<command_line> rows;
	for (const auto &[program, prefix] :
	     {std::pair{"orvo-echo", "Echo"}, std::pair{"orvo-echo-cpp", "EchoCpp"},
	      std::pair{"orvo-echo-co", "EchoCo"}}) {
		for (command_line row : echo_command_lines) {
			row.name = prefix + row.name;
			row.program = program;
			rows.push_back(row);
		}
	}
	rows.insert(rows.end(), std::begin(other_command_lines), std::end(other_command_lines));
	return rows;
}

void PrintTo(const command_line &c, std::ostream *os)
{
	*os << c.name;
}

std::string replace_all(std::string text, const std::string &from, const std::string &to)
{
	for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
		text.replace(at, from.size(), to);
	return text;
}

class CommandLine : public ::testing::TestWithParam<command_line>
{
      protected:
	void SetUp() override
	{
		// A port nobody else can take while the case runs: this socket listens on it.
		busy_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		sockaddr_in a{};
		a.sin_family = AF_INET;
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t len = sizeof a;
		ASSERT_EQ(bind(busy_fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
		ASSERT_EQ(listen(busy_fd, 1), 0);
		ASSERT_EQ(getsockname(busy_fd, reinterpret_cast<sockaddr *>(&a), &len), 0);
		busy_port = std::to_string(ntohs(a.sin_port));
	}
	void TearDown() override { close(busy_fd); }

	std::string fill(const std::string &text) const
	{
		std::string filled = text;
		for (const auto &[key, value] : {std::pair<std::string, std::string>{"{busy}", busy_port},
		                                 {"{dir}", dir.path},
		                                 {"{long}", std::string(120, 'x')},
		                                 {"{program}", GetParam().program}})
			filled = replace_all(filled, key, value);
		return filled;
	}

	temp_dir dir;
	int busy_fd = -1;
	std::string busy_port;
};

TEST_P(CommandLine, ExitsWithItsStatusAndSaysWhy)
{
	const command_line &c = GetParam();
	std::vector<std::string> args;
	for (const auto &a : c.args)
		args.push_back(fill(a));
	const std::string says = fill(c.says);

	if (c.status == kStarts) {
		echo_daemon daemon(c.program, dir, args);
		EXPECT_TRUE(daemon.wait_for(says)) << slurp(daemon.log);
		const int status = daemon.stop();
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
		EXPECT_NE(slurp(daemon.log).find(c.program + ": stopped\n"), std::string::npos)
		    << slurp(daemon.log);
		return;
	}

	const outcome r = run_example(c.program, args);
	ASSERT_TRUE(WIFEXITED(r.status))
	    << "status " << r.status << "\nstdout: " << r.out << "\nstderr: " << r.err;
	EXPECT_EQ(WEXITSTATUS(r.status), c.status) << "stdout: " << r.out << "\nstderr: " << r.err;
	const std::string &said = c.on_stdout ? r.out : r.err;
	EXPECT_NE(said.find(says), std::string::npos) << "expected: " << says << "\nfound: " << said;
	if (c.status != 0 && !c.on_stdout) {
		EXPECT_EQ(r.out, "");
	}
	if (c.status == 0 && c.on_stdout) {
		EXPECT_EQ(r.err, "");
	}
	// A daemon that never ran reports no stop.
	EXPECT_EQ(r.err.find("shutting down"), std::string::npos) << r.err;
	EXPECT_EQ(r.err.find("stopped"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Examples, CommandLine, ::testing::ValuesIn(command_lines()), row_name{});

} // namespace

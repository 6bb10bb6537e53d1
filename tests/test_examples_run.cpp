// SPDX-License-Identifier: ISC
// orvo-run's time-outs reach everything a command started: each command runs in a process group of
// its own, and the group is signalled. A command whose shell outlived the signal used to leave its
// child running with orvo-run's standard output open, so that a reader of that output (a `$(...)`
// capture) waited for the child long after orvo-run had reported the command ended.
#include <gtest/gtest.h>

#include "examples_fixture.h"
#include "support.h"

namespace
{

using namespace orvo_test;

struct overrun {
	const char *name;
	const char *script; // run as sh -c SCRIPT; a `sleep 30` in it outlasts every bound below
	const char *kill;   // orvo-run's -k: from SIGTERM to SIGKILL, in ms
	const char *ended;  // how orvo-run reports the command
};

// Where SIGTERM is to end the command, SIGKILL comes only after 5 s: a sound orvo-run is done long
// before (under an emulator on a busy machine, 300 ms were once too few for the group to exit and
// be reaped), and one that signals the shell alone is still caught, by SIGKILL in the report.
const overrun overruns[] = {
    // The shell waits for its child; SIGTERM to the shell alone would leave the child running.
    {"ShellWaitingForItsChild", "sleep 30; true", "5000", "timed out, signal 15"},
    // The shell and its child ignore SIGTERM; SIGKILL at the cancel time-out ends both.
    {"TermIgnored", "trap '' TERM; sleep 30; true", "300", "timed out, killed with signal 9"},
    // The child runs in the background; the shell waits for it.
    {"BackgroundChild", "sleep 30 & wait", "5000", "timed out, signal 15"},
};

void PrintTo(const overrun &c, std::ostream *os)
{
	*os << c.name;
}

// Processes of the group that have not exited (zombies waiting for a parent do not count); /proc is
// read at once, since every holder of the output has already closed it.
int live_group_members(int pgid)
{
	int live = 0;
	for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
		const std::string stat = slurp(entry.path().string() + "/stat");
		const size_t end_of_name = stat.rfind(')');
		char state = 0;
		int ppid = 0, pgrp = 0;
		if (end_of_name != std::string::npos &&
		    sscanf(stat.c_str() + end_of_name + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 &&
		    pgrp == pgid && state != 'Z' && state != 'X')
			live++;
	}
	return live;
}

class ProcessGroup : public ::testing::TestWithParam<overrun>
{
};

TEST_P(ProcessGroup, TimeOutEndsEveryProcessOfTheCommand)
{
	const overrun &o = GetParam();
	const outcome r = run_example("orvo-run", {"-t", "200", "-k", o.kill, "sh", "-c", o.script}, 15000);

	// Every holder of orvo-run's output is gone well before the 30 s sleep would end.
	EXPECT_TRUE(r.eof_in_time) << "output still open after " << r.elapsed_ms << " ms";
	EXPECT_LT(r.elapsed_ms, 10000);
	EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1) << "status " << r.status;
	EXPECT_NE(r.out.find(o.ended), std::string::npos) << r.out << r.err;

	const int pid = atoi(r.out.c_str() + r.out.find("pid ") + 4);
	ASSERT_GT(pid, 0) << r.out;
	EXPECT_EQ(live_group_members(pid), 0) << "process group " << pid;
}

INSTANTIATE_TEST_SUITE_P(Examples, ProcessGroup, ::testing::ValuesIn(overruns), row_name{});

} // namespace

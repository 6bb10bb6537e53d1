/* SPDX-License-Identifier: ISC */
// The one child runner of the tests and the benchmark: work that changes process-wide state
// (signal dispositions, logging, resource limits) or that must not disturb the caller runs in a
// forked child.
#pragma once

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orvo_test
{

// Leaves a forked child. Under a coverage build it leaves through exit, whose handlers write the
// counts of the library's code that ran in the child: every shared object keeps its own counts and
// writes them from its own handler, so neither _exit nor a __gcov_dump from the test program would.
// A child that lowered its own limits on descriptors or memory gets them back first, up to the hard
// limit it kept, so that those handlers can open and write their files.
[[noreturn]] inline void child_exit(int code)
{
#ifdef ORVO_COVERAGE
	for (int resource : {RLIMIT_NOFILE, RLIMIT_AS}) {
		rlimit lim{};
		if (getrlimit(resource, &lim) == 0 && lim.rlim_cur != lim.rlim_max) {
			lim.rlim_cur = lim.rlim_max;
			setrlimit(resource, &lim);
		}
	}
	exit(code);
#else
	_exit(code);
#endif
}

// Runs body in a forked child and returns its wait status, or -1 when no child could be made. The
// child exits with the code body returns; one still running after limit_s seconds is ended by
// SIGALRM. Buffered output is flushed first, so that the child does not write it a second time.
template <class Body> int run_in_child(Body body, unsigned int limit_s = 30)
{
	fflush(nullptr);
	const pid_t pid = fork();
	if (pid < 0)
		return -1;
	if (pid == 0) {
		alarm(limit_s);
		child_exit(body());
	}
	int status = -1;
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
	}
	return status;
}

} // namespace orvo_test

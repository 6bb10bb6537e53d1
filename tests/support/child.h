// The one child runner of the tests and the benchmark: work that changes process-wide state
// (signal dispositions, logging, resource limits) or that must not disturb the caller runs in a
// forked child.
#pragma once

#include <errno.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orvo_test
{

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
		_exit(body());
	}
	int status = -1;
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
	}
	return status;
}

} // namespace orvo_test

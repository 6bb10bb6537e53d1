// SPDX-License-Identifier: ISC
// The shared parts of the task queue's fixture: the kill() stand-in and the probe task types.
#include "runqueue_fixture.h"

#include <errno.h>

namespace orvo_test
{

std::vector<kill_call> kill_calls;
const uloop_process *kill_watch;
const std::vector<std::string> *kill_log;
RunQueue *fixture;

const runqueue_task_type RunQueue::probe_type = {"probe", probe_run, probe_cancel, probe_kill};
const runqueue_task_type RunQueue::no_run_type = {"no run", nullptr, probe_cancel, probe_kill};
const runqueue_task_type RunQueue::no_cancel_type = {"no cancel", probe_run, nullptr, probe_kill};

// A type whose run operation starts the child itself and hands it to the queue.
const runqueue_task_type RunQueue::spawner_type = {
    "spawner",
    [](runqueue *rq, runqueue_task *t) {
	    probe *pr = probe_of(t);
	    fixture->event(std::string("run ") + pr->name);
	    runqueue_process_add(rq, &pr->p, fixture->spawn(0));
    },
    runqueue_process_cancel_cb,
    runqueue_process_kill_cb,
};

} // namespace orvo_test

using namespace orvo_test;

extern "C" int kill(pid_t pid, int sig) noexcept
{
	kill_calls.push_back({pid, sig, kill_watch && kill_watch->pending, kill_log ? kill_log->size() : 0});
	if (pid <= 0) {
		errno = EPERM;
		return -1;
	}
	return static_cast<int>(syscall(SYS_kill, pid, sig));
}

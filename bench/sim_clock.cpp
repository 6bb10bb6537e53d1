// SPDX-License-Identifier: ISC
// A simulated clock for counting instructions (bench/run --instructions): linked only into
// orvo_bench_sim, it stands in front of the C library's clock and epoll waits, and the program
// exports the definitions, so every library in the process sees the same time.
//
// Time is a counter. Each reading of any clock moves it on by a fixed step, standing for the work
// done between two readings; a wait never blocks: it polls, and when nothing is ready it moves the
// time on by its whole time-out, as if it had slept exactly that long. So a run follows the same
// path every time, whatever the machine or valgrind make of real time, and every library sees
// timers fall due on the same schedule.
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/time.h>
#include <time.h>

namespace
{

constexpr int64_t step_ns = 100;                          // per reading of a clock
constexpr int64_t start_ns = int64_t(10000) * 1000000000; // the monotonic clock starts at 10 000 s
constexpr int64_t epoch_s = 1700000000;                   // and the wall clock at this

int64_t sim_ns = start_ns;

int64_t tick()
{
	const int64_t t = sim_ns;
	sim_ns += step_ns;
	return t;
}

template <class F> F real(const char *name)
{
	void *p = dlsym(RTLD_NEXT, name);
	if (!p) {
		fprintf(stderr, "simulated clock: no %s to call\n", name);
		abort();
	}
	return reinterpret_cast<F>(p);
}

bool simulated(clockid_t id)
{
	switch (id) {
	case CLOCK_MONOTONIC:
	case CLOCK_MONOTONIC_COARSE:
	case CLOCK_MONOTONIC_RAW:
	case CLOCK_BOOTTIME:
	case CLOCK_REALTIME:
	case CLOCK_REALTIME_COARSE:
		return true;
	default:
		return false;
	}
}

void advance(int timeout_ms, int ready)
{
	sim_ns += step_ns;
	if (ready != 0 || timeout_ms == 0)
		return;
	if (timeout_ms < 0) {
		fprintf(stderr, "simulated clock: a wait without a time limit found nothing ready\n");
		abort();
	}
	sim_ns += int64_t(timeout_ms) * 1000000;
}

} // namespace

extern "C" {

int clock_gettime(clockid_t id, struct timespec *ts)
{
	static auto next = real<int (*)(clockid_t, struct timespec *)>("clock_gettime");
	if (!simulated(id))
		return next(id, ts); // CPU-time clocks stay real
	int64_t t = tick();
	if (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)
		t += (epoch_s - start_ns / 1000000000) * 1000000000;
	ts->tv_sec = time_t(t / 1000000000);
	ts->tv_nsec = long(t % 1000000000);
	return 0;
}

int gettimeofday(struct timeval *tv, void *)
{
	struct timespec ts;
	clock_gettime(CLOCK_REALTIME, &ts);
	tv->tv_sec = ts.tv_sec;
	tv->tv_usec = suseconds_t(ts.tv_nsec / 1000);
	return 0;
}

time_t time(time_t *out)
{
	struct timespec ts;
	clock_gettime(CLOCK_REALTIME, &ts);
	if (out)
		*out = ts.tv_sec;
	return ts.tv_sec;
}

int epoll_wait(int epfd, struct epoll_event *events, int max, int timeout)
{
	static auto next = real<int (*)(int, struct epoll_event *, int, int)>("epoll_wait");
	const int n = next(epfd, events, max, 0);
	advance(timeout, n);
	return n;
}

int epoll_pwait(int epfd, struct epoll_event *events, int max, int timeout, const sigset_t *mask)
{
	static auto next =
	    real<int (*)(int, struct epoll_event *, int, int, const sigset_t *)>("epoll_pwait");
	const int n = next(epfd, events, max, 0, mask);
	advance(timeout, n);
	return n;
}
}

// SPDX-License-Identifier: ISC
// Monotonic clock and timer records. None of these operations takes a loop: they work on the
// timer alone, and uloop_add_timeout (uloop.cpp) is what schedules a timer on a loop.
#include <time.h>

#include "export.h"
#include "list.h"
#include "time_diff.h"
#include "uloop.h"

using orvo::ms_per_sec;
using orvo::nsec_per_usec;
using orvo::timeval_diff_ms;
using orvo::usec_per_ms;
using orvo::usec_per_sec;

ORVO_EXPORT void clock_monotonic(struct timeval *tv)
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	tv->tv_sec = ts.tv_sec;
	tv->tv_usec = ts.tv_nsec / nsec_per_usec;
}

ORVO_EXPORT int64_t utick_now(void)
{
	timeval tv;
	clock_monotonic(&tv);
	return static_cast<int64_t>(tv.tv_sec) * usec_per_sec + tv.tv_usec;
}

// A negative ms leaves a negative microsecond part, which the difference rule handles linearly.
ORVO_EXPORT int uloop_timeout_set(struct uloop_timeout *t, int ms)
{
	if (t->pending)
		return -1;

	clock_monotonic(&t->expires);
	t->expires.tv_sec += ms / ms_per_sec;
	t->expires.tv_usec += (ms % ms_per_sec) * usec_per_ms;
	if (t->expires.tv_usec >= usec_per_sec) {
		t->expires.tv_sec++;
		t->expires.tv_usec -= usec_per_sec;
	}
	return 0;
}

ORVO_EXPORT int uloop_timeout_cancel(struct uloop_timeout *t)
{
	if (!t->pending)
		return -1;

	orvo::list_unlink(&t->list);
	t->pending = false;
	return 0;
}

ORVO_EXPORT int uloop_timeout_remaining(struct uloop_timeout *t)
{
	if (!t->pending)
		return -1;

	timeval now;
	clock_monotonic(&now);
	return timeval_diff_ms(t->expires, now);
}

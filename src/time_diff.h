/* SPDX-License-Identifier: ISC */
// The units of time, and the difference rule by which every expiry in the loop is ordered and
// tested.
#pragma once

#include <stdint.h>
#include <sys/time.h>

namespace orvo
{

constexpr int ms_per_sec = 1000;
constexpr int usec_per_ms = 1000;
constexpr int usec_per_sec = 1000000;
constexpr int nsec_per_usec = 1000;

// Milliseconds from b to a: whole seconds and the truncated microsecond part, each on its own.
// The sum is taken modulo 2^32, as a signed 32-bit result, so times more than about 24.8 days
// apart wrap instead of trapping.
inline int timeval_diff_ms(const timeval &a, const timeval &b)
{
	const int64_t sec = static_cast<int64_t>(a.tv_sec) - b.tv_sec;
	const int64_t usec = static_cast<int64_t>(a.tv_usec) - b.tv_usec;
	return static_cast<int>(static_cast<uint32_t>(sec * ms_per_sec + usec / usec_per_ms));
}

} // namespace orvo

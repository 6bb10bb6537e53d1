/* SPDX-License-Identifier: ISC */
// Where a new element goes in the loop's sorted lists (timers by expiry, children by pid): exactly
// where a plain forward scan puts it, found from both ends of the list.
#pragma once

#include <sys/time.h>

#include "time_diff.h"
#include "uloop.h"

namespace orvo
{

// What one element tells the backward scan about the new one.
enum class scan_step {
	passed,  // the new element goes after this one, as far as this one is concerned
	later,   // this element is later: the new one goes before it, unless before an earlier one
	barrier, // neither this element nor any before it is later: the place is found
};

// The place of a new element: before the first element, from the head, that `later` accepts, or
// before the head (at the tail) when there is none. The scans from the tail and from the head
// take turns, so the cost is the distance to the nearer end, or to the nearest barrier; the tail
// comes first, where a timer armed for the same time-out as the others goes. `probe` must answer
// `later` exactly where `later` accepts, and `barrier` only where no element up to and including
// that one is accepted.
template <class Later, class Probe> list_link *insertion_point(list_link *head, Later later, Probe probe)
{
	list_link *fwd = head->next;
	list_link *bwd = head->prev;
	list_link *found = head; // the earliest later element the backward scan has passed

	for (;;) {
		if (bwd == head)
			return found;
		const scan_step s = probe(bwd);
		if (s == scan_step::barrier)
			return found;
		if (s == scan_step::later)
			found = bwd;
		bwd = bwd->prev;

		if (fwd == head || later(fwd))
			return fwd;
		fwd = fwd->next;
	}
}

// A new timer expiring at t against the pending ones. A pending timer N is later when
// timeval_diff_ms(N, t) >= 1; the new timer goes before the first later one. Both tests below
// give that answer with no division for expiries whose microseconds lie in 0..999 999 (everything
// uloop_timeout_set makes with ms >= 0), and fall back on the rule itself for any other.
//
// Why the backward scan may stop at the first Y at or before t. Write |a| = a.tv_sec * 10^6 +
// a.tv_usec for the exact time in microseconds, whatever the range of tv_usec, and
// d(a, b) = timeval_diff_ms(a, b); the times are within the 24.8 days the rule allows, so no sum
// wraps.
//  (1) d(a, b) = floor((|a| - |b|) / 1000) + c(a, b), where c is 1 when a.tv_usec - b.tv_usec is
//      negative and not a multiple of 1000, and 0 otherwise: the seconds make whole milliseconds,
//      and truncating a negative quotient that is not whole rounds it up by one. So d(a, b) >= 1
//      implies |a| >= |b|; and d(b, a) = -d(a, b), truncation being symmetric about zero.
//  (2) d(a, c) differs from d(a, b) + d(b, c) by at most 1: the seconds add up exactly, and with
//      x = trunc(x) + f, y = trunc(y) + g, x + y = trunc(x + y) + h, where f, g, h lie in
//      (-1, 1), trunc(x) + trunc(y) - trunc(x + y) = h - f - g; when x and y have one sign, f + g
//      and h have it too, and when their signs differ, |f + g| < 1: either way |h - f - g| < 2.
//  (3) In every list built by the forward scan's rule, d(X, Y) <= 0 whenever X stands before Y
//      (and so in every list this search builds, by induction over the insertions, since it finds
//      the same place). Inserting t keeps it: the forward scan passes only X with d(X, t) <= 0;
//      the first later N has d(t, N) <= -1, and any Z after N has
//      d(t, Z) <= d(t, N) + d(N, Z) + 1 <= 0 by (2). Unlinking keeps it, and a pending timer's
//      expiry does not change.
// Now let Y and t have microseconds in 0..999 999 and (Y.tv_sec, Y.tv_usec) <= (t.tv_sec,
// t.tv_usec); for such values that order is the order of |.|, so |Y| <= |t| and
// Y.tv_sec <= t.tv_sec. Suppose some X at or before Y were later than t: d(X, t) >= 1, while
// d(X, Y) <= 0 by (3) (or X = Y).
//  - If c(X, t) = 0, (1) gives |X| - |t| >= 1000, so |X| - |Y| >= 1000 and d(X, Y) >= 1.
//  - If c(X, t) = 1, then X.tv_usec < t.tv_usec and |X| >= |t| by (1), so X.tv_sec > t.tv_sec >=
//    Y.tv_sec. By (1), d(X, Y) <= 0 with |X| >= |Y| needs |X| - |Y| <= 999 and c(X, Y) = 0. Then
//    X.tv_usec - Y.tv_usec = |X| - |Y| - 10^6 (X.tv_sec - Y.tv_sec) < 0 must be a multiple of
//    1000, hence so is |X| - |Y|, which therefore is 0: |Y| = |t|, Y = t, and
//    X.tv_usec - t.tv_usec is that same multiple of 1000, so c(X, t) = 0.
// Both cases contradict, so nothing at or before Y is later and the place is after Y. Without the
// range condition this fails: Y = (s + 1, -5 µs) may follow X = (s + 1, 0), and for
// t = (s, 999 999 µs) Y is 4 µs before t while X is later. A timer armed for the same time-out as
// the others (idle time-outs, a burst of 0 ms) expires at or after the last one and is placed at
// the tail in one step. Outside the range the scan stops only at d(Y, t) <= -2, which by (2) and
// (3) leaves d(X, t) <= -1 for every X before Y.
//
// Inside the range the rule itself needs no division: when the seconds differ, their 1000 ms or
// more outweigh the at most 999 of the microseconds, so N is later exactly when
// N.tv_sec > t.tv_sec, or the seconds are equal and N.tv_usec - t.tv_usec >= 1000.
struct timer_place {
	const timeval t;
	const bool t_in_second;

	static bool in_second(const timeval &tv) { return tv.tv_usec >= 0 && tv.tv_usec < usec_per_sec; }

	explicit timer_place(const timeval &expiry) : t(expiry), t_in_second(in_second(expiry)) {}

	bool later(const timeval &n) const
	{
		if (t_in_second && in_second(n))
			return n.tv_sec > t.tv_sec ||
			       (n.tv_sec == t.tv_sec && n.tv_usec - t.tv_usec >= usec_per_ms);
		return timeval_diff_ms(n, t) >= 1;
	}

	scan_step probe(const timeval &y) const
	{
		if (t_in_second && in_second(y)) {
			if (y.tv_sec < t.tv_sec || (y.tv_sec == t.tv_sec && y.tv_usec <= t.tv_usec))
				return scan_step::barrier;
			const bool is_later = y.tv_sec > t.tv_sec || y.tv_usec - t.tv_usec >= usec_per_ms;
			return is_later ? scan_step::later : scan_step::passed;
		}
		const int d = timeval_diff_ms(y, t);
		return d <= -2 ? scan_step::barrier : d >= 1 ? scan_step::later : scan_step::passed;
	}
};

} // namespace orvo

/* SPDX-License-Identifier: ISC */
// The one way the library stops on a caller's error: a call used against its contract.
#pragma once

#include <stdio.h>
#include <stdlib.h>

namespace orvo
{

// A caller broke the contract of an exported call: going on would corrupt memory or hide the bug,
// so the process stops in every build (not only where assertions are compiled in), with one line
// on standard error in one shape, "<call>: <what the caller did>", and abort.
[[noreturn, gnu::cold]] inline void misuse(const char *call, const char *what)
{
	fprintf(stderr, "%s: %s\n", call, what);
	abort();
}

} // namespace orvo

/* SPDX-License-Identifier: ISC */
// A small deterministic generator (xorshift64) for workloads that must repeat exactly: the
// benchmark's, the same sequence for every implementation, and the soak test's, where the
// receiving side regenerates what the sending side sent.
#pragma once

#include <stdint.h>

namespace orvo_test
{

struct xorshift {
	uint64_t s; // the state; never 0
	uint32_t next()
	{
		s ^= s << 13;
		s ^= s >> 7;
		s ^= s << 17;
		return static_cast<uint32_t>(s >> 16);
	}
};

} // namespace orvo_test

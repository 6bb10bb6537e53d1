/* SPDX-License-Identifier: ISC */
// Heap accounting for the tests and the benchmark: linked into a program, heap.cpp stands in front
// of the C library's allocator, so calls from every shared library (liborvo and the benchmark's
// peers) are counted too. A test or benchmark reads the counters before and after the calls it
// measures and compares the difference.
//
// Under the sanitizers, which own the allocator, the counts come from their allocation hook; a
// request can then neither be refused nor its size recorded, and live_bytes stays 0.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace orvo_test
{

struct heap_counters {
	uint64_t allocs;    // blocks handed out: malloc, calloc, realloc and the aligned variants
	uint64_t frees;     // blocks released; a realloc counts as a release and an allocation
	int64_t live_bytes; // usable bytes of the blocks held now
};
extern heap_counters heap;

#ifdef ORVO_SANITIZED
constexpr bool heap_interposed = false;
#else
constexpr bool heap_interposed = true;
#endif

// Makes the next malloc return null (only where heap_interposed).
void heap_refuse_next();

// Records the sizes of the blocks requested while it lives, the first sixteen (only where
// heap_interposed). One watch at a time.
class heap_watch
{
      public:
	heap_watch();
	~heap_watch() { stop(); }
	heap_watch(const heap_watch &) = delete;
	heap_watch &operator=(const heap_watch &) = delete;

	void stop();
	void note(size_t size)
	{
		if (count_ < max_sizes)
			sizes_[count_++] = size;
	}
	int count() const { return count_; }
	size_t size(int i) const { return sizes_[i]; }

	static constexpr int max_sizes = 16;

      private:
	size_t sizes_[max_sizes] = {};
	int count_ = 0;
};

} // namespace orvo_test

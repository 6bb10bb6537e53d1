/* SPDX-License-Identifier: ISC */
// Shared pieces of the fuzz harnesses: a reader that turns the fuzzer's bytes into choices, and a
// check that ends the run with a message the fuzzer keeps beside the crashing input.
#pragma once

#include <dirent.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

namespace orvo_fuzz
{

// Hands out the input byte by byte; once it is used up every choice reads as 0, so a decoder
// always terminates and short inputs still make sense.
class input
{
      public:
	input(const uint8_t *data, size_t size) : data_(data), size_(size) {}

	bool empty() const { return pos_ >= size_; }

	uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }

	uint16_t u16()
	{
		uint16_t lo = byte();
		return static_cast<uint16_t>(lo | byte() << 8);
	}

	// A number in 0..n-1 (0 when n is 0).
	unsigned below(unsigned n)
	{
		if (n == 0)
			return 0;
		return (n <= 256 ? byte() : u16()) % n;
	}

	bool flag() { return byte() & 1; }

	// Up to n bytes taken straight from the input, for payloads.
	const uint8_t *bytes(size_t n, size_t *got)
	{
		size_t left = size_ - (pos_ < size_ ? pos_ : size_);
		*got = n < left ? n : left;
		const uint8_t *p = data_ + (pos_ < size_ ? pos_ : size_);
		pos_ += *got;
		return p;
	}

      private:
	const uint8_t *data_;
	size_t size_;
	size_t pos_ = 0;
};

// One kind of step a harness takes, chosen in proportion to its weight: a harness lists its steps
// as a table of these rather than as numbered cases, so that each step's share is written beside it.
template <class Run> struct operation {
	unsigned weight;
	const char *name;
	Run run;
};

// The step the next choice of the input picks from table.
template <class Run, size_t N> const operation<Run> &choose(input &in, const operation<Run> (&table)[N])
{
	unsigned total = 0;
	for (const auto &op : table)
		total += op.weight;
	unsigned r = in.below(total);
	for (const auto &op : table) {
		if (r < op.weight)
			return op;
		r -= op.weight;
	}
	return table[N - 1];
}

[[noreturn]] inline void check_failed(const char *file, int line, const char *what)
{
	fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, what);
	abort();
}

} // namespace orvo_fuzz

// The checks walk whole chains and lists after every step; they are left out of the coverage
// instrumentation, which is there to steer the fuzzer through the library, not through them.
#if defined(__clang__)
#define FUZZ_CHECKER __attribute__((no_sanitize("coverage")))
#else
#define FUZZ_CHECKER
#endif

#define FUZZ_CHECK(cond)                                                                                     \
	do {                                                                                                 \
		if (!(cond))                                                                                 \
			::orvo_fuzz::check_failed(__FILE__, __LINE__, #cond);                                \
	} while (0)

namespace orvo_fuzz
{

// Descriptors open in this process: a run must end with as many as it started with.
FUZZ_CHECKER inline int count_fds()
{
	int n = 0;
	DIR *d = opendir("/proc/self/fd");
	FUZZ_CHECK(d != nullptr);
	while (dirent *e = readdir(d))
		n += e->d_name[0] != '.';
	closedir(d);
	return n;
}

} // namespace orvo_fuzz

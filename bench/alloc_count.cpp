// Counts heap allocations of the whole process by standing in front of the C library's allocator.
// The benchmark program exports these definitions, so calls from every shared library (liborvo,
// libev, libevent, libuv) resolve to them as well.
#include <malloc.h>
#include <stddef.h>
#include <string.h>

#include "harness.h"

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t n, size_t size);
void *__libc_realloc(void *p, size_t size);
void *__libc_memalign(size_t align, size_t size);
void __libc_free(void *p);
}

namespace bench
{
HeapCounters heap;
}

using bench::heap;

namespace
{

void note_alloc(void *p)
{
	if (!p)
		return;
	heap.allocs++;
	heap.live_bytes += int64_t(malloc_usable_size(p));
}

void note_free(void *p)
{
	if (!p)
		return;
	heap.frees++;
	heap.live_bytes -= int64_t(malloc_usable_size(p));
}

} // namespace

extern "C" {

void *malloc(size_t size)
{
	void *p = __libc_malloc(size);
	note_alloc(p);
	return p;
}

void *calloc(size_t n, size_t size)
{
	void *p = __libc_calloc(n, size);
	note_alloc(p);
	return p;
}

void *realloc(void *old, size_t size)
{
	// Counted as a release of the old block and an allocation of the new one.
	const int64_t old_size = old ? int64_t(malloc_usable_size(old)) : 0;
	void *p = __libc_realloc(old, size);
	if (p || !size) {
		if (old) {
			heap.frees++;
			heap.live_bytes -= old_size;
		}
		note_alloc(p);
	}
	return p;
}

void free(void *p)
{
	note_free(p);
	__libc_free(p);
}

void *memalign(size_t align, size_t size)
{
	void *p = __libc_memalign(align, size);
	note_alloc(p);
	return p;
}

void *aligned_alloc(size_t align, size_t size)
{
	return memalign(align, size);
}

int posix_memalign(void **out, size_t align, size_t size)
{
	void *p = memalign(align, size);
	if (!p)
		return 12; // ENOMEM
	*out = p;
	return 0;
}

void *valloc(size_t size)
{
	return memalign(4096, size);
}

} // extern "C"

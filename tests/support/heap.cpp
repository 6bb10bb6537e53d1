// SPDX-License-Identifier: ISC
// The allocator front of heap.h. A program that links it exports these definitions (the linker
// does for every name its shared libraries use; the benchmark links with -rdynamic besides), so
// the shared libraries' calls to malloc and its kin resolve here.
#include "heap.h"

#include <malloc.h>

namespace orvo_test
{

heap_counters heap;

namespace
{
heap_watch *active_watch = nullptr;
bool refuse_next = false;
} // namespace

heap_watch::heap_watch()
{
	active_watch = this;
}

void heap_watch::stop()
{
	if (active_watch == this)
		active_watch = nullptr;
}

void heap_refuse_next()
{
	refuse_next = true;
}

} // namespace orvo_test

using orvo_test::heap;

#ifdef ORVO_SANITIZED

extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void *, size_t),
                                                         void (*free_hook)(const volatile void *));

namespace
{

void count_alloc(const volatile void *, size_t)
{
	heap.allocs++;
}

void count_free(const volatile void *)
{
	heap.frees++;
}

const int hooks_installed = __sanitizer_install_malloc_and_free_hooks(count_alloc, count_free);

} // namespace

#else

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t n, size_t size);
void *__libc_realloc(void *p, size_t size);
void *__libc_memalign(size_t align, size_t size);
void __libc_free(void *p);
}

namespace
{

// A request for size bytes, before it is served.
void note_request(size_t size)
{
	if (orvo_test::active_watch)
		orvo_test::active_watch->note(size);
}

void *note_alloc(void *p)
{
	if (p) {
		heap.allocs++;
		heap.live_bytes += int64_t(malloc_usable_size(p));
	}
	return p;
}

void note_free(void *p)
{
	if (p) {
		heap.frees++;
		heap.live_bytes -= int64_t(malloc_usable_size(p));
	}
}

} // namespace

extern "C" {

void *malloc(size_t size)
{
	note_request(size);
	if (orvo_test::refuse_next) {
		orvo_test::refuse_next = false;
		return nullptr;
	}
	return note_alloc(__libc_malloc(size));
}

void *calloc(size_t n, size_t size)
{
	note_request(n * size);
	return note_alloc(__libc_calloc(n, size));
}

void *realloc(void *old, size_t size)
{
	note_request(size);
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
	note_request(size);
	return note_alloc(__libc_memalign(align, size));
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

#endif

/* SPDX-License-Identifier: ISC */
/* How every callback of the example programs finds its own record: the library hands back the
 * record embedded in it (a timer, a descriptor, a stream, a task), at a fixed place inside it. */
#ifndef ORVO_EXAMPLES_CONTAINER_OF_H
#define ORVO_EXAMPLES_CONTAINER_OF_H

#include <stddef.h>

/* The record of the given type whose member is *ptr. */
#define container_of(ptr, type, member) ((type *)((char *)(ptr)-offsetof(type, member)))

#endif

/* SPDX-License-Identifier: ISC */
/* The public headers as a C11 program sees them: they compile with -std=c11 -pedantic -Werror, and
 * the sizes and offsets measured here are compared with the C++ view in test_interface.cpp. */
#include <stdalign.h>
#include <stddef.h>

#include <orvo/runqueue.h>
#include <orvo/safe_list.h>
#include <orvo/ulog.h>
#include <orvo/uloop.h>
#include <orvo/usock.h>
#include <orvo/ustream.h>

/* The installed spelling reaches the same headers. */
#include <orvo/runqueue.h>
#include <orvo/safe_list.h>
#include <orvo/ulog.h>
#include <orvo/uloop.h>
#include <orvo/usock.h>
#include <orvo/ustream.h>

#include "interface_layout.h"

/* Flag and bit values callers compile into their programs. */
_Static_assert(ULOOP_FD_READ == 0x01 && ULOOP_FD_WRITE == 0x02 && ULOOP_FD_EDGE == 0x04, "loop flags");
_Static_assert(ULOOP_FD_BLOCKING == 0x08 && ULOOP_FD_KEEP_ON_ERROR == 0x40, "loop flags");
_Static_assert(ULOOP_MAX_EVENTS == 10, "ready batch");
_Static_assert(USTREAM_READ_BLOCKED_USER == 0x01 && USTREAM_READ_BLOCKED_FULL == 0x02, "read blocking");
_Static_assert(USOCK_STREAM == 0 && USOCK_DATAGRAM == 0x0001 && USOCK_PASSIVE == 0x0100, "socket flags");
_Static_assert(USOCK_KEEP_ON_EXEC == 0x0200 && USOCK_NONBLOCKING == 0x0400, "socket flags");
_Static_assert(USOCK_NUMERIC_HOST == 0x0800 && USOCK_ONLY_IPV6 == 0x2000, "socket flags");
_Static_assert(USOCK_ONLY_IPV4 == 0x4000 && USOCK_LOCAL == 0x8000, "socket flags");
_Static_assert(ULOG_TO_KMSG == 1 && ULOG_TO_SYSLOG == 2 && ULOG_TO_STDERR == 4, "log channels");

/* One-byte flags and the 8-bit descriptor flags, as the records define them. */
_Static_assert(sizeof(((struct uloop_timeout *)0)->pending) == 1, "bool is one byte");
_Static_assert(sizeof(((struct uloop_fd *)0)->flags) == 1, "flags are 8 bits");

#define ORVO_RECORD_ENTRY(r) {#r, sizeof(struct r), alignof(struct r)},
#define ORVO_FIELD_ENTRY(r, f) {#r "." #f, offsetof(struct r, f), sizeof(((struct r *)0)->f)},

const struct orvo_layout_entry orvo_c11_layout[] = {ORVO_RECORDS(ORVO_RECORD_ENTRY)
                                                        ORVO_FIELDS(ORVO_FIELD_ENTRY)};
const int orvo_c11_layout_count = sizeof(orvo_c11_layout) / sizeof(orvo_c11_layout[0]);

/* SPDX-License-Identifier: ISC */
/* Every record that crosses the library's boundary and every field of it, in declaration order.
 * The C11 side and the C++ side of the interface test expand these lists into tables of sizes and
 * offsets, which must agree. */
#ifndef ORVO_TEST_INTERFACE_LAYOUT_H
#define ORVO_TEST_INTERFACE_LAYOUT_H

/* Passes the tag of each struct to a macro R that the includer chooses, so one list can serve
   several expansions and tables built from it have the same entries at the same index. In
   interface_c11.c, R(list_link) becomes {"list_link", sizeof(struct list_link), alignof(struct
   list_link)}, with the comma supplied by R, which is why the list has no separators. The
   expansion needs complete types, so the orvo headers must come before the place of use, though
   not before this header. Each line but the last must end in a backslash, or the macro stops
   there. */
#define ORVO_RECORDS(R)                                                                                      \
	R(list_link)                                                                                         \
	R(uloop_timeout)                                                                                     \
	R(uloop_fd)                                                                                          \
	R(uloop_process)                                                                                     \
	R(uloop_dispatch_frame)                                                                              \
	R(uloop_ready)                                                                                       \
	R(uloop)                                                                                             \
	R(ustream_buf)                                                                                       \
	R(ustream_buf_list)                                                                                  \
	R(ustream)                                                                                           \
	R(ustream_fd)                                                                                        \
	R(safe_list)                                                                                         \
	R(runqueue_task_type)                                                                                \
	R(runqueue)                                                                                          \
	R(runqueue_task)                                                                                     \
	R(runqueue_process)

/* F gets the struct tag and the member name separately, because offsetof and sizeof need both,
   while the C11 side joins them into one label such as "uloop_fd.flags". Neither operator accepts
   a bit-field, so each member named here must be an ordinary one. A renamed or removed member
   stops the build at the expansion, but a newly added one is not noticed until it is listed here.
   Offsets matter beyond the tables: c_runqueue.c casts a runqueue_task pointer to its own job
   struct, which works only while task sits at offset 0 of runqueue_process. */
#define ORVO_FIELDS(F)                                                                                       \
	F(list_link, next)                                                                                   \
	F(list_link, prev)                                                                                   \
	F(uloop_timeout, list)                                                                               \
	F(uloop_timeout, pending)                                                                            \
	F(uloop_timeout, cb)                                                                                 \
	F(uloop_timeout, expires)                                                                            \
	F(uloop_fd, cb)                                                                                      \
	F(uloop_fd, fd)                                                                                      \
	F(uloop_fd, eof)                                                                                     \
	F(uloop_fd, error)                                                                                   \
	F(uloop_fd, registered)                                                                              \
	F(uloop_fd, flags)                                                                                   \
	F(uloop_process, list)                                                                               \
	F(uloop_process, pending)                                                                            \
	F(uloop_process, cb)                                                                                 \
	F(uloop_process, pid)                                                                                \
	F(uloop_dispatch_frame, next)                                                                        \
	F(uloop_dispatch_frame, fd)                                                                          \
	F(uloop_dispatch_frame, deferred_events)                                                             \
	F(uloop_ready, fd)                                                                                   \
	F(uloop_ready, events)                                                                               \
	F(uloop, dispatch_stack)                                                                             \
	F(uloop, timers)                                                                                     \
	F(uloop, children)                                                                                   \
	F(uloop, epoll_fd)                                                                                   \
	F(uloop, cancelled)                                                                                  \
	F(uloop, reap_children)                                                                              \
	F(uloop, ready)                                                                                      \
	F(uloop, poll_events)                                                                                \
	F(uloop, ready_pos)                                                                                  \
	F(uloop, ready_count)                                                                                \
	F(uloop, run_depth)                                                                                  \
	F(ustream_buf, next)                                                                                 \
	F(ustream_buf, read_pos)                                                                             \
	F(ustream_buf, write_pos)                                                                            \
	F(ustream_buf, end)                                                                                  \
	F(ustream_buf_list, first)                                                                           \
	F(ustream_buf_list, data_end)                                                                        \
	F(ustream_buf_list, last)                                                                            \
	F(ustream_buf_list, alloc)                                                                           \
	F(ustream_buf_list, data_len)                                                                        \
	F(ustream_buf_list, min_bufs)                                                                        \
	F(ustream_buf_list, max_bufs)                                                                        \
	F(ustream_buf_list, buf_size)                                                                        \
	F(ustream_buf_list, nbufs)                                                                           \
	F(ustream, read_bufs)                                                                                \
	F(ustream, write_bufs)                                                                               \
	F(ustream, state_change)                                                                             \
	F(ustream, spare)                                                                                    \
	F(ustream, on_read)                                                                                  \
	F(ustream, on_write)                                                                                 \
	F(ustream, on_state)                                                                                 \
	F(ustream, write)                                                                                    \
	F(ustream, free)                                                                                     \
	F(ustream, set_read_blocked)                                                                         \
	F(ustream, poll)                                                                                     \
	F(ustream, nul_terminate)                                                                            \
	F(ustream, write_error)                                                                              \
	F(ustream, eof)                                                                                      \
	F(ustream, eof_sent)                                                                                 \
	F(ustream, read_blocked)                                                                             \
	F(ustream_fd, stream)                                                                                \
	F(ustream_fd, fd)                                                                                    \
	F(safe_list, list)                                                                                   \
	F(safe_list, iterator)                                                                               \
	F(runqueue_task_type, name)                                                                          \
	F(runqueue_task_type, run)                                                                           \
	F(runqueue_task_type, cancel)                                                                        \
	F(runqueue_task_type, kill)                                                                          \
	F(runqueue, active)                                                                                  \
	F(runqueue, pending)                                                                                 \
	F(runqueue, kick)                                                                                    \
	F(runqueue, running_count)                                                                           \
	F(runqueue, max_running)                                                                             \
	F(runqueue, stopped)                                                                                 \
	F(runqueue, idle)                                                                                    \
	F(runqueue, empty_cb)                                                                                \
	F(runqueue, loop)                                                                                    \
	F(runqueue_task, list)                                                                               \
	F(runqueue_task, type)                                                                               \
	F(runqueue_task, queue)                                                                              \
	F(runqueue_task, on_complete)                                                                        \
	F(runqueue_task, timer)                                                                              \
	F(runqueue_task, run_timeout_ms)                                                                     \
	F(runqueue_task, cancel_timeout_ms)                                                                  \
	F(runqueue_task, cancel_arg)                                                                         \
	F(runqueue_task, queued)                                                                             \
	F(runqueue_task, running)                                                                            \
	F(runqueue_task, cancelled)                                                                          \
	F(runqueue_process, task)                                                                            \
	F(runqueue_process, proc)

/* One measurement: a record's size and alignment, or a field's offset and size. */
struct orvo_layout_entry {
	/* The bare tag for a record, as in "ustream", or tag, dot and member for a field, as in
	   "ustream.eof". The dot is the only thing in an entry that tells the two kinds apart, and so
	   how a and b are to be read. The C11 table fills it by stringizing the macro arguments, so it
	   points to a string literal that lives as long as the program and must not be freed or
	   written. Two separately compiled tables may hold equal names at different addresses, so
	   compare the characters, not the pointers. */
	const char *name;
	/* For a record, a is the size and b the alignment; for a field, a is the offset and b the
	   size, all in bytes. With 8-byte pointers, list_link, which holds just two pointers, gives 16
	   and 8, its next gives 0 and 8, and its prev gives 8 and 8. Swapping the members would leave
	   the record's own entry unchanged and show only in the two offsets, which is why fields are
	   measured as well as whole records. Padding has no entry of its own; it appears as a gap
	   between one field's end and the next offset. */
	unsigned long a, b;
};

#ifdef __cplusplus
extern "C" {
#endif
/* Defined in interface_c11.c, where the sizes are worked out by the C compiler; a C++ file that
   included the same headers and measured for itself would get only the C++ view. C linkage lets
   both languages refer to the same object. The records come first and the fields after them, each
   in list order, so a table to be compared index by index must expand ORVO_RECORDS before
   ORVO_FIELDS. The array type is incomplete here, so sizeof cannot give its length to an includer,
   and no closing entry marks the end. */
extern const struct orvo_layout_entry orvo_c11_layout[];
/* Computed beside the array's definition, the one place where its full type is known, by dividing
   the size of the array by that of one entry. With the lists above it is 16 records plus 91
   fields, 107 in all; the comma after the last entry adds nothing. Valid indexes run from 0 to one
   less than this value. A loop over two tables should first check that their lengths are equal,
   since a shorter one would otherwise be read past its end. It follows the lists by itself when an
   entry is added or removed. */
extern const int orvo_c11_layout_count;
#ifdef __cplusplus
}
#endif

#endif

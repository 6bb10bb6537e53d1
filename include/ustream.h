/* SPDX-License-Identifier: ISC */
/* Buffered byte streams: read and write buffer chains, formatted output, descriptor streams.
 *
 * A stream keeps two chains of heap buffers: bytes that arrived and are not consumed yet, and bytes
 * handed over for writing that the stream kind has not taken yet. A stream kind (the descriptor
 * stream below, or one of the owner's) installs write, free, set_read_blocked and poll, feeds the
 * read chain with ustream_reserve and ustream_fill_read, and flushes with ustream_write_pending.
 *
 * Set-up: zero-fill the record, set what you want of nul_terminate, on_read, on_write, on_state,
 * the chain limits and allocators, then call ustream_init_defaults (ustream_fd_init does so).
 * Limits left zero become: read chain min_bufs 1, max_bufs 1, buf_size 4096; write chain min_bufs
 * 2, max_bufs -1 (no limit), buf_size 256. A read chain without a limit needs a negative max_bufs.
 *
 * The stream holds no loop. It arms state_change (expiry set to now) on its first write failure,
 * on a flush that empties the write chain while eof is set, and, for a descriptor stream, at the
 * end of input; the notification (on_state, after freeing the write chain on a write error) runs
 * only once the owner schedules that timer itself with uloop_add_timeout.
 *
 * The process aborts on these caller bugs: filling more than was reserved (or filling while the
 * read chain has no current buffer), consuming more than is held, and a buffer size of 0 or less.
 * Everything runs on the loop's thread; nothing is locked.
 */
#ifndef ORVO_USTREAM_H
#define ORVO_USTREAM_H

#include <stdarg.h>
#include <stdbool.h>

#include "uloop.h"

#ifdef __cplusplus
extern "C" {
#endif

#define USTREAM_READ_BLOCKED_USER 0x01
#define USTREAM_READ_BLOCKED_FULL 0x02

struct ustream;

/* One buffer: header and data area in one heap block. */
struct ustream_buf {
	/* storage <= read_pos <= write_pos <= end; with nul_terminate one byte more lies past end. */
	struct ustream_buf *next;
	char *read_pos;
	char *write_pos;
	char *end;
	char storage[];
};

/* One chain of buffers, oldest first. Buffers before data_end are full, those after it empty
 * spares. alloc appends one empty buffer made with malloc (the library releases it with free) and
 * returns a negative number when it adds none. min_bufs buffers are kept for reuse once made. */
struct ustream_buf_list {
	struct ustream_buf *first, *data_end, *last;
	int (*alloc)(struct ustream *s, struct ustream_buf_list *l);
	int data_len, min_bufs, max_bufs, buf_size, nbufs;
};

/* The stream. The owner sets spare, on_read, on_write, on_state and nul_terminate; the stream
 * kind sets write, free, set_read_blocked (required) and poll (for the owner; never called by the
 * library) and eof. write takes bytes from the front of buf and returns how many (0 to len), or a
 * negative number on failure; more says further bytes follow right behind. read_blocked holds
 * USTREAM_READ_BLOCKED_* bits; reading is blocked while it is non-zero. */
struct ustream {
	struct ustream_buf_list read_bufs, write_bufs;
	struct uloop_timeout state_change;
	void *spare;
	void (*on_read)(struct ustream *s, int bytes);
	void (*on_write)(struct ustream *s, int bytes);
	void (*on_state)(struct ustream *s);
	int (*write)(struct ustream *s, const char *buf, int len, bool more);
	void (*free)(struct ustream *s);
	void (*set_read_blocked)(struct ustream *s);
	bool (*poll)(struct ustream *s);
	bool nul_terminate, write_error, eof, eof_sent;
	unsigned int read_blocked;
};

/* A stream over one descriptor; the stream comes first, so both share one address.
 * The descriptor belongs to the owner: the stream never opens, closes, registers or removes it. The
 * stream's set_read_blocked and free operations do nothing: reads already stop while read_blocked
 * is set, and the registration follows the stream's state whenever the owner calls
 * uloop_add_ustream. Before releasing the record, take the descriptor out of its loop with
 * uloop_remove_fd(loop, &s->fd), then ustream_free(&s->stream), then close the descriptor. At four
 * points (end of ustream_fd_init; end of input or a read failure; a flush that empties the write
 * chain; a write refused with EAGAIN) the stream writes "ustream_fd_set_uloop: not implemented!"
 * to standard error, as a reminder that re-registering is the owner's job. */
struct ustream_fd {
	struct ustream stream;
	struct uloop_fd fd;
};

/* Fills zero allocators and limits with the defaults above; clears write_error, eof, eof_sent,
 * read_blocked and both chains' data_len and nbufs; leaves the chain pointers alone. */
void ustream_init_defaults(struct ustream *s);
/* Calls the kind's free, withdraws state_change, releases both chains. The record stays yours;
 * ustream_init_defaults makes it a stream again. */
void ustream_free(struct ustream *s);
/* Room of at least one byte (perhaps less than len) in the read chain, its length in *maxlen; null
 * and 0 when none can be made, which also blocks reading with USTREAM_READ_BLOCKED_FULL. */
char *ustream_reserve(struct ustream *s, int len, int *maxlen);
/* Accounts len bytes just put into the reserved room, then calls on_read. */
void ustream_fill_read(struct ustream *s, int len);
/* The oldest unconsumed bytes (of the oldest buffer only) and their count; null when none.
 * buflen may be null. */
char *ustream_get_read_buf(struct ustream *s, int *buflen);
/* Drops len bytes from the front of the read chain; clears USTREAM_READ_BLOCKED_FULL. */
void ustream_consume(struct ustream *s, int len);
/* Copies up to buflen bytes out of the read chain and consumes them; returns the count. */
int ustream_read(struct ustream *s, char *buf, int buflen);
/* Sets or clears USTREAM_READ_BLOCKED_USER. The kind's set_read_blocked is called only when
 * reading switches between blocked and unblocked as a whole. */
void ustream_set_read_blocked(struct ustream *s, bool set);

/* Writes straight to the kind while nothing waits and buffers what it does not take; while bytes
 * wait, buffers behind them. Returns the bytes accepted (fewer when the write chain cannot grow),
 * 0 after a write failure, or the kind's negative result when it fails now. */
int ustream_write(struct ustream *s, const char *buf, int len, bool more);
/* Flushes the write chain from its oldest buffer, calls on_write with the bytes written, and
 * returns whether the chain is empty; returns false at once after a write failure. */
bool ustream_write_pending(struct ustream *s);
/* Formatted ustream_write (more is false). Short texts need no heap block; a longer one is
 * formatted twice into a temporary block. Returns 0 when the formatter fails; when no temporary
 * block can be had, returns what was already accepted. */
int ustream_vprintf(struct ustream *s, const char *format, va_list arg);
int ustream_printf(struct ustream *s, const char *format, ...) __attribute__((format(printf, 2, 3)));

/* Sets up a descriptor stream on fd (ustream_init_defaults included) without registering it or
 * changing the descriptor's flags. */
void ustream_fd_init(struct ustream_fd *s, int fd);
/* The flags a descriptor stream registers with in its present state: always ULOOP_FD_EDGE;
 * ULOOP_FD_READ while read_blocked is 0 and eof is false; ULOOP_FD_WRITE when write is true, or
 * while bytes wait in the write chain and no write failed. Without either interest the
 * descriptor is to leave its loop. The one statement of this rule, for uloop_add_ustream and for
 * other kinds of descriptor stream. */
static inline unsigned int ustream_fd_interest(const struct ustream *s, bool write)
{
	unsigned int flags = ULOOP_FD_EDGE;

	if (!s->read_blocked && !s->eof)
		flags |= ULOOP_FD_READ;
	if (write || (s->write_bufs.first && s->write_bufs.data_len && !s->write_error))
		flags |= ULOOP_FD_WRITE;
	return flags;
}

/* Registers the descriptor stream's fd with the flags of ustream_fd_interest. With neither
 * interest, the descriptor leaves the loop. Returns the result of uloop_add_fd (or
 * uloop_remove_fd). s is the stream member of a struct ustream_fd. */
int uloop_add_ustream(struct uloop *loop, struct ustream *s, bool write);

#ifdef __cplusplus
}
#endif

#endif

// SPDX-License-Identifier: ISC
// Stream core: the read and write buffer chains, reading and consuming, read blocking, the state
// notification, direct and buffered writing, flushing and formatted output.
#include "ustream.h"

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "enclosing.h"
#include "export.h"
#include "misuse.h"

static_assert(offsetof(ustream_buf, storage) == sizeof(ustream_buf),
              "a buffer's data area starts right after its header");
static_assert(offsetof(ustream, read_bufs) == 0, "the read chain opens the stream record");
static_assert(sizeof(bool) == 1, "flags in the records are one byte each");

namespace
{

// Defaults put into a chain's limits where the owner left them zero.
constexpr int read_min_bufs = 1;
constexpr int read_max_bufs = 1;
constexpr int read_buf_size = 4096;
constexpr int write_min_bufs = 2;
constexpr int write_max_bufs = -1;
constexpr int write_buf_size = 256;

// Formatted text up to this length minus one needs no heap block when nothing is waiting.
constexpr int printf_local_area = 256;

// Held bytes below this count make a buffer worth compacting at a quarter consumed.
constexpr int small_hold = 32;

// A heap block that lives exactly as long as the scope holding it.
class temp_block
{
      public:
	explicit temp_block(size_t size) : data_(static_cast<char *>(malloc(size))) {}
	~temp_block() { ::free(data_); }
	temp_block(const temp_block &) = delete;
	temp_block &operator=(const temp_block &) = delete;

	char *get() const { return data_; }

      private:
	char *data_;
};

template <class T> constexpr T min_of(T a, T b)
{
	return a < b ? a : b;
}

int room_of(const ustream_buf *b)
{
	return static_cast<int>(b->end - b->write_pos);
}

int held_of(const ustream_buf *b)
{
	return static_cast<int>(b->write_pos - b->read_pos);
}

int capacity_of(const ustream_buf *b)
{
	return static_cast<int>(b->end - b->storage);
}

bool at_limit(const ustream_buf_list *l)
{
	return l->max_bufs > 0 && l->nbufs >= l->max_bufs;
}

// Formats from the first argument on a copy of the list, so that the text can be formatted again.
int format_text(char *dst, size_t size, const char *format, va_list arg)
{
	va_list copy;
	va_copy(copy, arg);
	const int n = vsnprintf(dst, size, format, copy);
	va_end(copy);
	return n;
}

// Prepares an empty buffer of the given capacity, at least 1: alloc_default refuses a smaller
// buf_size, and a recycled buffer keeps the capacity it was made with.
void init_buf(ustream_buf *buf, int capacity)
{
	memset(buf, 0, sizeof(*buf));
	buf->read_pos = buf->storage;
	buf->write_pos = buf->storage;
	buf->storage[0] = 0;
	buf->end = buf->storage + capacity;
}

// Appends an empty buffer at the tail; the first buffer of an empty chain becomes its current one.
void append_buf(ustream_buf_list *l, ustream_buf *buf)
{
	if (l->last)
		l->last->next = buf;
	else
		l->first = buf;
	buf->next = nullptr;
	l->last = buf;
	if (!l->data_end)
		l->data_end = l->first;
}

int alloc_default(ustream *s, ustream_buf_list *l)
{
	if (at_limit(l))
		return -1;

	// A negative size must not wrap into a small block either.
	if (l->buf_size <= 0)
		orvo::misuse("ustream", "a buffer chain's buf_size is below 1");
	const size_t nul = s->nul_terminate ? 1 : 0;
	const size_t size = sizeof(ustream_buf) + static_cast<size_t>(l->buf_size) + nul;
	auto *buf = static_cast<ustream_buf *>(malloc(size));
	if (!buf)
		return -1;
	init_buf(buf, l->buf_size);
	l->nbufs++;
	append_buf(l, buf);
	return 0;
}

// Takes the chain's first buffer, which has just run empty, out of the chain; below min_bufs it
// comes back as an empty spare at the tail instead of being released.
void release_buf(ustream_buf_list *l, ustream_buf *buf)
{
	if (buf == l->first)
		l->first = buf->next;
	if (buf == l->data_end)
		l->data_end = buf->next;
	if (buf == l->last)
		l->last = nullptr;
	l->nbufs--;

	if (l->nbufs >= l->min_bufs) {
		::free(buf);
		return;
	}
	init_buf(buf, capacity_of(buf));
	l->nbufs++;
	append_buf(l, buf);
}

void free_chain(ustream_buf_list *l)
{
	ustream_buf *buf = l->first;
	while (buf) {
		ustream_buf *next = buf->next;
		::free(buf);
		buf = next;
	}
	l->first = nullptr;
	l->data_end = nullptr;
	l->last = nullptr;
}

// Moves the held bytes of the current buffer to the start of its storage when enough lies consumed
// in front of them, or when the chain may not grow and the room at the end is too short.
void compact_buf(ustream *s, ustream_buf_list *l, ustream_buf *b, int len)
{
	if (b->read_pos == b->storage)
		return;

	const int gap = static_cast<int>(b->read_pos - b->storage);
	const int held = held_of(b);
	const int cap = capacity_of(b);
	const bool wide_gap = gap > cap / 2;
	const bool small_move = held < small_hold && gap > cap / 4;
	const bool short_at_limit = b == l->last && at_limit(l) && room_of(b) < len;
	if (!wide_gap && !small_move && !short_at_limit)
		return;

	memmove(b->storage, b->read_pos, static_cast<size_t>(held));
	b->read_pos = b->storage;
	b->write_pos = b->storage + held;
	if (l == &s->read_bufs && s->nul_terminate)
		*b->write_pos = 0;
}

// Leaves at least one byte of room in the chain's current buffer, or returns false.
bool prepare_buf(ustream *s, ustream_buf_list *l, int len)
{
	ustream_buf *b = l->data_end;
	if (b) {
		compact_buf(s, l, b, len);
		if (b->write_pos != b->end)
			return true;
		if (b->next) {
			l->data_end = b->next;
			return true;
		}
	}

	if (at_limit(l))
		return false;
	if (l->alloc(s, l) < 0)
		return false;
	l->data_end = l->last;
	return true;
}

// Stores the new reasons for blocked reading; the stream kind hears only of switches between
// blocked and unblocked as a whole.
void update_read_blocked(ustream *s, unsigned int val)
{
	const unsigned int old = s->read_blocked;
	s->read_blocked = val;
	if ((old == 0) != (val == 0))
		s->set_read_blocked(s);
}

void notify_state(uloop_timeout *t)
{
	ustream *s = orvo::enclosing(t, &ustream::state_change);

	if (s->write_error)
		free_chain(&s->write_bufs);
	if (s->on_state)
		s->on_state(s);
}

void arm_state_change(ustream *s)
{
	uloop_timeout_set(&s->state_change, 0);
}

} // namespace

ORVO_EXPORT void ustream_init_defaults(ustream *s)
{
	auto fill = [](int &field, int value) {
		if (!field)
			field = value;
	};

	if (!s->read_bufs.alloc)
		s->read_bufs.alloc = alloc_default;
	if (!s->write_bufs.alloc)
		s->write_bufs.alloc = alloc_default;
	fill(s->read_bufs.min_bufs, read_min_bufs);
	fill(s->read_bufs.max_bufs, read_max_bufs);
	fill(s->read_bufs.buf_size, read_buf_size);
	fill(s->write_bufs.min_bufs, write_min_bufs);
	fill(s->write_bufs.max_bufs, write_max_bufs);
	fill(s->write_bufs.buf_size, write_buf_size);

	s->state_change.cb = notify_state;
	s->write_error = false;
	s->eof = false;
	s->eof_sent = false;
	s->read_blocked = 0;
	s->read_bufs.data_len = 0;
	s->read_bufs.nbufs = 0;
	s->write_bufs.data_len = 0;
	s->write_bufs.nbufs = 0;
}

ORVO_EXPORT void ustream_free(ustream *s)
{
	if (s->free)
		s->free(s);
	uloop_timeout_cancel(&s->state_change);
	free_chain(&s->read_bufs);
	free_chain(&s->write_bufs);
}

ORVO_EXPORT char *ustream_reserve(ustream *s, int len, int *maxlen)
{
	if (!prepare_buf(s, &s->read_bufs, len)) {
		update_read_blocked(s, s->read_blocked | USTREAM_READ_BLOCKED_FULL);
		*maxlen = 0;
		return nullptr;
	}

	ustream_buf *b = s->read_bufs.data_end;
	*maxlen = room_of(b);
	return b->write_pos;
}

ORVO_EXPORT void ustream_fill_read(ustream *s, int len)
{
	ustream_buf_list *l = &s->read_bufs;
	ustream_buf *b = l->data_end;
	int rest = len;

	l->data_len += len;
	do {
		if (!b)
			orvo::misuse("ustream_fill_read", "more bytes filled than were reserved");
		const int n = min_of(rest, room_of(b));
		b->write_pos += n;
		if (s->nul_terminate)
			*b->write_pos = 0;
		l->data_end = b;
		rest -= n;
		b = b->next;
	} while (rest > 0);

	if (s->on_read)
		s->on_read(s, len);
}

ORVO_EXPORT char *ustream_get_read_buf(ustream *s, int *buflen)
{
	char *data = nullptr;
	int len = 0;

	if (ustream_buf *b = s->read_bufs.first) {
		len = held_of(b);
		if (len >= 1)
			data = b->read_pos;
	}
	if (buflen)
		*buflen = len;
	return data;
}

ORVO_EXPORT void ustream_consume(ustream *s, int len)
{
	ustream_buf_list *l = &s->read_bufs;

	if (!len)
		return;
	l->data_len -= len;
	if (l->data_len < 0)
		orvo::misuse("ustream_consume", "more bytes consumed than the read chain holds");

	ustream_buf *b = l->first;
	while (b) {
		const int held = held_of(b);
		if (len < held) {
			b->read_pos += len;
			break;
		}
		len -= held;
		ustream_buf *next = b->next;
		release_buf(l, b);
		if (!len)
			break;
		b = next;
	}

	update_read_blocked(s, s->read_blocked & ~USTREAM_READ_BLOCKED_FULL);
}

ORVO_EXPORT int ustream_read(ustream *s, char *buf, int buflen)
{
	int total = 0;

	while (total < buflen) {
		int len;
		char *data = ustream_get_read_buf(s, &len);
		if (!data)
			break;
		const int n = min_of(len, buflen - total);
		memcpy(buf + total, data, static_cast<size_t>(n));
		ustream_consume(s, n);
		total += n;
	}
	return total;
}

ORVO_EXPORT void ustream_set_read_blocked(ustream *s, bool set)
{
	unsigned int val = s->read_blocked & ~USTREAM_READ_BLOCKED_USER;
	if (set)
		val |= USTREAM_READ_BLOCKED_USER;
	update_read_blocked(s, val);
}

namespace
{

// Latches the first write failure and arms the state notification for it.
void latch_write_error(ustream *s)
{
	if (!s->write_error)
		arm_state_change(s);
	s->write_error = true;
}

// Copies bytes behind the waiting ones; what finds no room is dropped and missing from the count.
int write_buffered(ustream *s, const char *data, int len, int count)
{
	ustream_buf_list *l = &s->write_bufs;

	while (len > 0 && prepare_buf(s, l, len)) {
		ustream_buf *b = l->data_end;
		const int n = min_of(len, room_of(b));
		memcpy(b->write_pos, data, static_cast<size_t>(n));
		b->write_pos += n;
		l->data_len += n;
		count += n;
		data += n;
		len -= n;
	}
	return count;
}

// Hands bytes to the stream kind while nothing waits, and buffers what it does not take.
int write_direct(ustream *s, const char *data, int len, bool more)
{
	const int r = s->write(s, data, len, more);
	if (r == len)
		return r;
	if (r < 0) {
		latch_write_error(s);
		return r;
	}
	return write_buffered(s, data + r, len - r, r);
}

} // namespace

ORVO_EXPORT int ustream_write(ustream *s, const char *buf, int len, bool more)
{
	if (s->write_error)
		return 0;
	if (s->write_bufs.data_len)
		return write_buffered(s, buf, len, 0);
	return write_direct(s, buf, len, more);
}

ORVO_EXPORT bool ustream_write_pending(ustream *s)
{
	ustream_buf_list *l = &s->write_bufs;
	int written = 0;

	if (s->write_error)
		return false;

	ustream_buf *b = l->first;
	while (b && l->data_len) {
		const int held = held_of(b);
		const int r = s->write(s, b->read_pos, held, b->next != nullptr);
		if (r < 0) {
			latch_write_error(s);
			break;
		}
		if (!r)
			break;
		written += r;
		l->data_len -= r;
		if (r < held) {
			b->read_pos += r;
			break;
		}
		ustream_buf *next = b->next;
		release_buf(l, b);
		b = next;
	}

	if (s->on_write)
		s->on_write(s, written);
	if (s->eof && written > 0 && !l->data_len)
		arm_state_change(s);
	return !l->data_len;
}

namespace
{

// Formats behind bytes that already wait: in place into the current write buffer, and only when the
// text does not fit there, once more into a temporary block for the rest.
int format_buffered(ustream *s, const char *format, va_list arg)
{
	ustream_buf_list *l = &s->write_bufs;

	if (!prepare_buf(s, l, 1))
		return 0;

	ustream_buf *b = l->data_end;
	const int room = room_of(b);
	const int n = format_text(b->write_pos, static_cast<size_t>(room), format, arg);
	if (n < 0)
		return 0;
	if (n < room) {
		b->write_pos += n;
		l->data_len += n;
		return n;
	}

	// The formatter's NUL took the last byte of room; the rest is buffered over it.
	const int in_place = room - 1;
	b->write_pos += in_place;
	l->data_len += in_place;

	temp_block block(static_cast<size_t>(n) + 1);
	if (!block.get())
		return in_place;
	const int m = format_text(block.get(), static_cast<size_t>(n) + 1, format, arg);
	const int text = min_of(m, n);
	if (text <= in_place)
		return in_place;
	return write_buffered(s, block.get() + in_place, text - in_place, in_place);
}

// Formats while nothing waits: into a local area when the text fits, into a temporary block otherwise.
int format_direct(ustream *s, const char *format, va_list arg)
{
	char area[printf_local_area];
	const int n = format_text(area, sizeof(area), format, arg);
	if (n < 0)
		return 0;
	if (n < printf_local_area)
		return write_direct(s, area, n, false);

	temp_block block(static_cast<size_t>(n) + 1);
	if (!block.get())
		return 0;
	const int m = format_text(block.get(), static_cast<size_t>(n) + 1, format, arg);
	if (m < 0)
		return 0;
	return ustream_write(s, block.get(), min_of(m, n), false);
}

} // namespace

ORVO_EXPORT int ustream_vprintf(ustream *s, const char *format, va_list arg)
{
	if (s->write_error)
		return 0;
	if (s->write_bufs.data_len)
		return format_buffered(s, format, arg);
	return format_direct(s, format, arg);
}

// ustream_vprintf refuses a stream with a write error before it formats anything.
ORVO_EXPORT int ustream_printf(ustream *s, const char *format, ...)
{
	va_list arg;
	va_start(arg, format);
	const int r = ustream_vprintf(s, format, arg);
	va_end(arg);
	return r;
}

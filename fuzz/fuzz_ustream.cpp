// SPDX-License-Identifier: ISC
// Fuzzes the stream core: the input decodes into stream settings and a sequence of reserve/fill,
// look/consume/read, write/printf/flush and blocking operations, run against a byte-queue model
// of both directions. The stream kind is a fake whose write takes a random part of what it is
// offered or fails, and whose buffer allocator (when chosen) refuses at random. After every step
// both chains are walked and checked against the model: positions ordered, full buffers before
// the current one, empty spares after it, data_len and nbufs matching the chain, the held bytes
// equal to the model's, and every byte the fake took equal to the bytes the owner handed over.

#include <stdarg.h>
#include <string.h>
#include <sys/time.h>

#include <string>

#include "fuzz_input.h"
#include <orvo/ustream.h>

namespace
{

using orvo_fuzz::input;

// A byte queue that hands out its bytes as one contiguous run, so checks can use memcmp.
struct byte_queue {
	std::string buf;
	size_t head = 0;

	size_t size() const { return buf.size() - head; }
	bool empty() const { return size() == 0; }
	const char *begin() const { return buf.data() + head; }
	const char *end() const { return buf.data() + buf.size(); }
	char front() const { return buf[head]; }
	void push_back(char c) { buf.push_back(c); }
	void append(const char *p, size_t n) { buf.append(p, n); }
	void pop_front(size_t n = 1)
	{
		head += n;
		if (head > 4096 && head * 2 > buf.size()) {
			buf.erase(0, head);
			head = 0;
		}
	}
	void clear()
	{
		buf.clear();
		head = 0;
	}
};

struct chain_model {
	byte_queue bytes;      // bytes held, oldest first
	int most_bufs = 0;     // largest nbufs seen since set-up
	bool released = false; // the chain was released after a write error; counts are stale
};

struct harness {
	input in;
	ustream s{};
	chain_model rd, wr;
	std::string taken;    // every byte the fake kind's write took, in order
	std::string accepted; // every byte the owner's writes were credited with, in order
	std::string dropped;  // bytes released with the write chain after a write error
	size_t checked = 0;   // length of the prefix of taken already compared with accepted

	unsigned seen_blocked = 0; // read_blocked as last observed
	unsigned model_blocked = 0;
	int blocked_calls = 0;
	bool custom_alloc = false;
	bool alloc_refused = false;
	bool free_called = false;
	int on_state_calls = 0;

	// What the write operation is expected to see next, when the harness knows.
	bool in_flush = false;
	int expect_more = -1; // the more flag a direct write must pass on, when known
	int flush_written = 0;
	int on_write_calls = 0;
	int on_write_count = -1;
	int depth = 0;

	// The expiry of the state notification as last observed.
	timeval last_expires{};

	harness(const uint8_t *d, size_t n) : in(d, n) {}
};

harness *current;

harness &of(ustream *)
{
	return *current;
}

bool tv_le(const timeval &a, const timeval &b)
{
	return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec <= b.tv_usec);
}

bool tv_eq(const timeval &a, const timeval &b)
{
	return a.tv_sec == b.tv_sec && a.tv_usec == b.tv_usec;
}

// ---- the fake stream kind ----

int fake_write(ustream *s, const char *buf, int len, bool more)
{
	harness &h = of(s);
	FUZZ_CHECK(len >= 0);
	FUZZ_CHECK(!s->write_error);
	if (h.in_flush) {
		// A flush always offers the whole rest of the oldest buffer.
		ustream_buf *b = s->write_bufs.first;
		FUZZ_CHECK(b != nullptr);
		FUZZ_CHECK(buf == b->read_pos);
		FUZZ_CHECK(len == b->write_pos - b->read_pos);
		FUZZ_CHECK(more == (b->next != nullptr));
	} else if (h.expect_more >= 0) {
		FUZZ_CHECK(more == (h.expect_more == 1));
	}
	int r;
	unsigned choice = h.in.below(8);
	if (choice < 3)
		r = len;
	else if (choice < 6)
		r = static_cast<int>(h.in.below(static_cast<unsigned>(len) + 1));
	else if (choice < 7)
		r = 0;
	else
		r = -1 - static_cast<int>(h.in.below(4));
	if (r > 0)
		h.taken.append(buf, static_cast<size_t>(r));
	return r;
}

void fake_set_read_blocked(ustream *s)
{
	harness &h = of(s);
	// Called only on a change between blocked and unblocked, and it sees the new value.
	FUZZ_CHECK((h.seen_blocked == 0) != (s->read_blocked == 0));
	h.seen_blocked = s->read_blocked;
	h.blocked_calls++;
}

void fake_free(ustream *s)
{
	harness &h = of(s);
	h.free_called = true;
	// Called before any buffer is released.
	FUZZ_CHECK(s->read_bufs.data_len == static_cast<int>(h.rd.bytes.size()));
}

int refusing_alloc(ustream *s, ustream_buf_list *l)
{
	harness &h = of(s);
	if (h.in.below(4) == 0) {
		h.alloc_refused = true;
		return -1;
	}
	// The chain tests its limit before it asks the allocator.
	FUZZ_CHECK(l->max_bufs <= 0 || l->nbufs < l->max_bufs);
	size_t cap = static_cast<size_t>(l->buf_size);
	auto *b = static_cast<ustream_buf *>(malloc(sizeof(ustream_buf) + cap + (s->nul_terminate ? 1 : 0)));
	FUZZ_CHECK(b != nullptr);
	b->next = nullptr;
	b->read_pos = b->write_pos = b->storage;
	b->end = b->storage + cap;
	b->storage[0] = 0;
	if (l->last)
		l->last->next = b;
	else
		l->first = b;
	l->last = b;
	if (!l->data_end)
		l->data_end = l->first;
	l->nbufs++;
	return 0;
}

void step(harness &h);

void on_read_cb(ustream *s, int count)
{
	harness &h = of(s);
	FUZZ_CHECK(count >= 0);
	FUZZ_CHECK(s->read_bufs.data_len == static_cast<int>(h.rd.bytes.size()));
	// The owner may work on the stream from inside the notification.
	if (h.depth < 2 && h.in.below(4) == 0) {
		h.depth++;
		step(h);
		h.depth--;
	}
}

void on_write_cb(ustream *s, int count)
{
	harness &h = of(s);
	h.on_write_calls++;
	h.on_write_count = count;
	FUZZ_CHECK(count == h.flush_written);
	if (h.depth < 2 && h.in.below(4) == 0) {
		bool was = h.in_flush;
		h.in_flush = false;
		h.depth++;
		step(h);
		h.depth--;
		h.in_flush = was;
	}
}

void on_state_cb(ustream *s)
{
	harness &h = of(s);
	h.on_state_calls++;
	if (s->write_error)
		FUZZ_CHECK(s->write_bufs.first == nullptr);
}

// Counts what the fake took during a flush, to check the count handed to on_write.
int counting_write(ustream *s, const char *buf, int len, bool more)
{
	harness &h = of(s);
	int r = fake_write(s, buf, len, more);
	if (h.in_flush && r > 0)
		h.flush_written += r;
	return r;
}

// ---- chain checks ----

FUZZ_CHECKER void check_chain(harness &h, const ustream_buf_list &l, chain_model &m, bool read_chain)
{
	if (m.released) {
		FUZZ_CHECK(l.first == nullptr && l.data_end == nullptr && l.last == nullptr);
		FUZZ_CHECK(m.bytes.empty());
		return;
	}
	if (!l.first) {
		FUZZ_CHECK(l.data_end == nullptr && l.last == nullptr);
		FUZZ_CHECK(l.nbufs == 0 && l.data_len == 0);
		FUZZ_CHECK(m.bytes.empty());
		return;
	}
	FUZZ_CHECK(l.data_end != nullptr && l.last != nullptr);
	FUZZ_CHECK(l.last->next == nullptr);
	int n = 0;
	int held_total = 0;
	bool past_data_end = false;
	const char *model = m.bytes.begin();
	for (ustream_buf *b = l.first; b; b = b->next) {
		FUZZ_CHECK(n <= l.nbufs); // also ends a cycle
		n++;
		FUZZ_CHECK(b->storage <= b->read_pos && b->read_pos <= b->write_pos &&
		           b->write_pos <= b->end);
		FUZZ_CHECK(b->end - b->storage == l.buf_size);
		if (b->read_pos == b->write_pos)
			FUZZ_CHECK(b->read_pos == b->storage);
		if (past_data_end) {
			FUZZ_CHECK(b->read_pos == b->storage && b->write_pos == b->storage);
		} else {
			if (b != l.data_end)
				FUZZ_CHECK(b->write_pos == b->end);
			const size_t held = static_cast<size_t>(b->write_pos - b->read_pos);
			FUZZ_CHECK(held <= static_cast<size_t>(m.bytes.end() - model));
			FUZZ_CHECK(memcmp(b->read_pos, model, held) == 0);
			model += held;
			held_total += static_cast<int>(held);
			if (read_chain && h.s.nul_terminate)
				FUZZ_CHECK(*b->write_pos == 0);
		}
		if (b == l.data_end)
			past_data_end = true;
		if (!b->next)
			FUZZ_CHECK(b == l.last);
	}
	FUZZ_CHECK(past_data_end);
	FUZZ_CHECK(model == m.bytes.end());
	FUZZ_CHECK(n == l.nbufs);
	FUZZ_CHECK(held_total == l.data_len);
	if (l.max_bufs > 0)
		FUZZ_CHECK(l.nbufs <= l.max_bufs);
	if (n > m.most_bufs)
		m.most_bufs = n;
	// Once a chain has reached min_bufs buffers it keeps at least that many.
	FUZZ_CHECK(l.nbufs >= (m.most_bufs < l.min_bufs ? m.most_bufs : l.min_bufs));
}

FUZZ_CHECKER void check_all(harness &h)
{
	check_chain(h, h.s.read_bufs, h.rd, true);
	check_chain(h, h.s.write_bufs, h.wr, false);
	// Every zero/non-zero change of read_blocked reached the stream kind.
	FUZZ_CHECK((h.seen_blocked == 0) == (h.s.read_blocked == 0));
	h.seen_blocked = h.s.read_blocked;
	FUZZ_CHECK(h.s.read_blocked == h.model_blocked);
	// Bytes out equal bytes in: what the kind took, then what still waits, then what a write
	// error released, is exactly what the owner was credited with.
	FUZZ_CHECK(h.taken.size() + h.dropped.size() + h.wr.bytes.size() == h.accepted.size());
	FUZZ_CHECK(h.taken.size() >= h.checked);
	FUZZ_CHECK(h.accepted.compare(h.checked, h.taken.size() - h.checked, h.taken, h.checked) == 0);
	h.checked = h.taken.size();
}

// The state notification is armed exactly when the rules say so, and only then.
void expect_armed(harness &h, const timeval &before, bool armed)
{
	timeval after;
	clock_monotonic(&after);
	if (armed) {
		FUZZ_CHECK(tv_le(before, h.s.state_change.expires));
		FUZZ_CHECK(tv_le(h.s.state_change.expires, after));
	} else if (h.depth == 0) {
		// A nested step may run while the enclosing operation has armed it already.
		FUZZ_CHECK(tv_eq(h.s.state_change.expires, h.last_expires));
	}
	h.last_expires = h.s.state_change.expires;
}

// ---- operations ----

// Never NUL, so that a missing terminator shows.
char pattern_byte(harness &h)
{
	return static_cast<char>(1 + h.in.byte() % 255);
}

void op_reserve_fill(harness &h)
{
	ustream &s = h.s;
	int want = static_cast<int>(h.in.below(600));
	int room = -1;
	h.alloc_refused = false;
	char *p = ustream_reserve(&s, want, &room);
	if (!p) {
		FUZZ_CHECK(room == 0);
		h.model_blocked |= USTREAM_READ_BLOCKED_FULL;
		FUZZ_CHECK(s.read_blocked & USTREAM_READ_BLOCKED_FULL);
		// No room: the current buffer is full with no spare behind it, and the chain may not grow.
		ustream_buf *b = s.read_bufs.data_end;
		if (b)
			FUZZ_CHECK(b->write_pos == b->end && b->next == nullptr);
		FUZZ_CHECK(h.alloc_refused ||
		           (s.read_bufs.max_bufs > 0 && s.read_bufs.nbufs >= s.read_bufs.max_bufs));
		return;
	}
	ustream_buf *cur = s.read_bufs.data_end;
	FUZZ_CHECK(cur != nullptr && p == cur->write_pos);
	FUZZ_CHECK(room >= 1 && room == cur->end - cur->write_pos);
	// Making room (a compaction, a recycled or new buffer) keeps the chain and its bytes intact.
	check_chain(h, s.read_bufs, h.rd, true);
	// Fill within the offered room or, now and then, on into the spares behind it.
	int total = room;
	if (h.in.below(4) == 0)
		for (ustream_buf *b = cur->next; b; b = b->next)
			total += static_cast<int>(b->end - b->storage);
	int n = static_cast<int>(h.in.below(static_cast<unsigned>(total) + 1));
	int left = n;
	for (ustream_buf *b = cur; left > 0; b = b->next) {
		char *at = b == cur ? p : b->storage;
		int fit = static_cast<int>(b->end - at);
		int k = left < fit ? left : fit;
		for (int i = 0; i < k; i++) {
			at[i] = pattern_byte(h);
			h.rd.bytes.push_back(at[i]);
		}
		left -= k;
	}
	ustream_fill_read(&s, n);
}

void op_look(harness &h)
{
	int len = -1;
	char *p = ustream_get_read_buf(&h.s, h.in.flag() ? &len : nullptr);
	ustream_buf *f = h.s.read_bufs.first;
	if (!f || f->write_pos == f->read_pos) {
		FUZZ_CHECK(p == nullptr);
		return;
	}
	FUZZ_CHECK(p == f->read_pos);
	if (len != -1)
		FUZZ_CHECK(len == f->write_pos - f->read_pos);
}

void op_consume(harness &h)
{
	int have = h.s.read_bufs.data_len;
	int n = static_cast<int>(h.in.below(static_cast<unsigned>(have) + 1));
	ustream_consume(&h.s, n);
	h.rd.bytes.pop_front(static_cast<size_t>(n));
	if (n > 0)
		h.model_blocked &= ~USTREAM_READ_BLOCKED_FULL;
}

void op_read(harness &h)
{
	char dst[700];
	int want = static_cast<int>(h.in.below(sizeof dst));
	int have = h.s.read_bufs.data_len;
	int got = ustream_read(&h.s, dst, want);
	FUZZ_CHECK(got == (want < have ? want : have));
	FUZZ_CHECK(memcmp(dst, h.rd.bytes.begin(), static_cast<size_t>(got)) == 0);
	h.rd.bytes.pop_front(static_cast<size_t>(got));
	if (got > 0)
		h.model_blocked &= ~USTREAM_READ_BLOCKED_FULL;
}

void op_block(harness &h)
{
	bool set = h.in.flag();
	ustream_set_read_blocked(&h.s, set);
	h.model_blocked =
	    (h.model_blocked & ~USTREAM_READ_BLOCKED_USER) | (set ? USTREAM_READ_BLOCKED_USER : 0);
}

// Accounts for a write of text whose result was r: what the kind took came off the front, and the
// rest of the credited bytes now wait at the tail of the write chain.
void account_write(harness &h, const std::string &text, size_t taken_before, bool had_error, bool had_pending,
                   int r)
{
	size_t took = h.taken.size() - taken_before;
	if (had_error) {
		FUZZ_CHECK(r == 0 && took == 0);
		return;
	}
	if (had_pending)
		FUZZ_CHECK(took == 0);
	if (r < 0) {
		FUZZ_CHECK(h.s.write_error);
		FUZZ_CHECK(took == 0);
		return;
	}
	FUZZ_CHECK(static_cast<size_t>(r) <= text.size() && took <= static_cast<size_t>(r));
	h.accepted.append(text, 0, static_cast<size_t>(r));
	h.wr.bytes.append(text.data() + took, static_cast<size_t>(r) - took);
}

void op_write(harness &h)
{
	size_t n;
	const uint8_t *data = h.in.bytes(h.in.below(900), &n);
	bool more = h.in.flag();
	std::string text(reinterpret_cast<const char *>(data), n);
	bool had_error = h.s.write_error;
	bool had_pending = h.s.write_bufs.data_len != 0;
	size_t taken_before = h.taken.size();
	timeval before;
	clock_monotonic(&before);
	int saved_more = h.expect_more;
	h.expect_more = more;
	int r = ustream_write(&h.s, text.data(), static_cast<int>(n), more);
	h.expect_more = saved_more;
	account_write(h, text, taken_before, had_error, had_pending, r);
	expect_armed(h, before, !had_error && r < 0);
}

int call_vprintf(ustream *s, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int r = ustream_vprintf(s, fmt, ap);
	va_end(ap);
	return r;
}

void op_printf(harness &h)
{
	char text[700];
	unsigned kind = h.in.below(4);
	int width = static_cast<int>(h.in.below(620));
	int value = static_cast<int>(h.in.u16());
	size_t n;
	const uint8_t *data = h.in.bytes(h.in.below(40), &n);
	char word[41];
	for (size_t i = 0; i < n; i++)
		word[i] = static_cast<char>('a' + data[i] % 26);
	word[n] = 0;

	int len;
	int r;
	bool had_error = h.s.write_error;
	bool had_pending = h.s.write_bufs.data_len != 0;
	size_t taken_before = h.taken.size();
	timeval before;
	clock_monotonic(&before);
	// Formatted text is always written with more false.
	int saved_more = h.expect_more;
	h.expect_more = 0;
	switch (kind) {
	case 0:
		len = snprintf(text, sizeof text, "%*s|%d\n", width, word, value);
		r = ustream_printf(&h.s, "%*s|%d\n", width, word, value);
		break;
	case 1:
		len = snprintf(text, sizeof text, "%0*d", width, value);
		r = call_vprintf(&h.s, "%0*d", width, value);
		break;
	case 2:
		len = snprintf(text, sizeof text, "%s", "");
		r = ustream_printf(&h.s, "%s", "");
		break;
	default:
		len = snprintf(text, sizeof text, "%s-%s", word, word);
		r = ustream_printf(&h.s, "%s-%s", word, word);
		break;
	}
	h.expect_more = saved_more;
	FUZZ_CHECK(len >= 0 && static_cast<size_t>(len) < sizeof text);
	account_write(h, std::string(text, static_cast<size_t>(len)), taken_before, had_error, had_pending,
	              r);
	expect_armed(h, before, !had_error && r < 0);
}

void op_flush(harness &h)
{
	bool had_error = h.s.write_error;
	bool was_in_flush = h.in_flush;
	int saved_written = h.flush_written;
	int saved_calls = h.on_write_calls;
	h.in_flush = true;
	h.flush_written = 0;
	h.on_write_calls = 0;
	size_t taken_before = h.taken.size();
	timeval before;
	clock_monotonic(&before);
	bool empty = ustream_write_pending(&h.s);
	h.in_flush = was_in_flush;
	size_t took = h.taken.size() - taken_before;
	if (had_error) {
		FUZZ_CHECK(!empty && took == 0 && h.on_write_calls == 0);
		h.flush_written = saved_written;
		h.on_write_calls = saved_calls;
		return;
	}
	FUZZ_CHECK(h.on_write_calls == 1);
	h.on_write_calls = saved_calls;
	// Bytes written by the flush leave the front of the model; bytes that on_write wrote were
	// accounted by its own step.
	h.wr.bytes.pop_front(static_cast<size_t>(h.flush_written));
	FUZZ_CHECK(empty == (h.s.write_bufs.data_len == 0));
	bool armed = (!had_error && h.s.write_error) ||
	             (h.s.eof && h.flush_written > 0 && h.s.write_bufs.data_len == 0);
	h.flush_written = saved_written;
	expect_armed(h, before, armed);
}

void op_state_change(harness &h)
{
	// The loop would call the timer's callback; the stream installed it in the record.
	FUZZ_CHECK(h.s.state_change.cb != nullptr);
	bool had_error = h.s.write_error;
	int calls = h.on_state_calls;
	h.s.state_change.cb(&h.s.state_change);
	FUZZ_CHECK(h.on_state_calls == calls + 1);
	if (had_error) {
		FUZZ_CHECK(h.s.write_bufs.first == nullptr);
		h.dropped.append(h.wr.bytes.begin(), h.wr.bytes.size());
		h.wr.bytes.clear();
		h.wr.released = true;
	}
}

void setup(harness &h, bool first_time);

void op_reset(harness &h)
{
	h.free_called = false;
	ustream_free(&h.s);
	FUZZ_CHECK(h.free_called);
	FUZZ_CHECK(!h.s.state_change.pending);
	FUZZ_CHECK(h.s.read_bufs.first == nullptr && h.s.read_bufs.last == nullptr &&
	           h.s.read_bufs.data_end == nullptr);
	FUZZ_CHECK(h.s.write_bufs.first == nullptr && h.s.write_bufs.last == nullptr &&
	           h.s.write_bufs.data_end == nullptr);
	h.dropped.append(h.wr.bytes.begin(), h.wr.bytes.size());
	setup(h, false);
}

bool tracing = getenv("ORVO_FUZZ_TRACE") != nullptr;

void op_end_of_input(harness &h)
{
	h.s.eof = true; // the stream kind saw the end of its input
}

// Releasing chains under a running operation is not the owner's to do.
void op_state_change_at_top(harness &h)
{
	if (h.depth == 0)
		op_state_change(h);
}

void op_reset_rarely(harness &h)
{
	if (h.depth == 0 && h.in.below(8) == 0)
		op_reset(h);
	else
		op_flush(h);
}

const orvo_fuzz::operation<void (*)(harness &)> operations[] = {
    {2, "reserve and fill", op_reserve_fill},
    {1, "look", op_look},
    {1, "consume", op_consume},
    {1, "read", op_read},
    {1, "block", op_block},
    {1, "write", op_write},
    {1, "printf", op_printf},
    {1, "flush", op_flush},
    {1, "end of input", op_end_of_input},
    {1, "state change", op_state_change_at_top},
    {1, "reset or flush", op_reset_rarely},
};

void step(harness &h)
{
	const auto &op = orvo_fuzz::choose(h.in, operations);
	if (tracing)
		fprintf(stderr, "%*s%s: rd %d wr %d err %d eof %d\n", 2 * h.depth, "", op.name,
		        h.s.read_bufs.data_len, h.s.write_bufs.data_len, h.s.write_error, h.s.eof);
	op.run(h);
}

void setup(harness &h, bool first_time)
{
	ustream &s = h.s;
	if (first_time) {
		s.nul_terminate = h.in.flag();
		// Small buffers and limits, so that chains grow, recycle and hit their limits often.
		s.read_bufs.buf_size = 1 + static_cast<int>(h.in.below(64));
		s.read_bufs.min_bufs = static_cast<int>(h.in.below(4));
		s.read_bufs.max_bufs = static_cast<int>(h.in.below(7)) - 1;
		s.write_bufs.buf_size = 1 + static_cast<int>(h.in.below(64));
		s.write_bufs.min_bufs = static_cast<int>(h.in.below(4));
		s.write_bufs.max_bufs = static_cast<int>(h.in.below(7)) - 1;
		h.custom_alloc = h.in.below(4) == 0;
		if (h.custom_alloc) {
			s.read_bufs.alloc = refusing_alloc;
			s.write_bufs.alloc = refusing_alloc;
		}
		s.on_read = on_read_cb;
		s.on_write = on_write_cb;
		s.on_state = on_state_cb;
	}
	ustream_init_defaults(&s);
	s.write = counting_write;
	s.set_read_blocked = fake_set_read_blocked;
	s.free = fake_free;
	FUZZ_CHECK(s.read_bufs.alloc && s.write_bufs.alloc);
	FUZZ_CHECK(s.read_bufs.min_bufs >= 1 && s.read_bufs.max_bufs != 0 && s.read_bufs.buf_size >= 1);
	FUZZ_CHECK(s.write_bufs.min_bufs >= 1 && s.write_bufs.max_bufs != 0 && s.write_bufs.buf_size >= 1);
	FUZZ_CHECK(s.read_blocked == 0 && !s.write_error && !s.eof);
	h.rd = chain_model{};
	h.wr = chain_model{};
	h.taken.clear();
	h.accepted.clear();
	h.dropped.clear();
	h.checked = 0;
	h.seen_blocked = 0;
	h.model_blocked = 0;
	h.last_expires = s.state_change.expires;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	harness h(data, size);
	current = &h;
	setup(h, true);
	check_all(h);
	for (int steps = 0; steps < 4000 && !h.in.empty(); steps++) {
		step(h);
		check_all(h);
	}
	ustream_free(&h.s);
	current = nullptr;
	return 0;
}

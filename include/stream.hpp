// SPDX-License-Identifier: ISC
// <orvo/stream.hpp>: descriptor streams.
#ifndef ORVO_STREAM_HPP
#define ORVO_STREAM_HPP

#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>

#include <initializer_list>
#include <span>
#include <string_view>

#include "loop.hpp"

// The C headers declare a buffer's data area as a flexible array member, which ISO C++ lacks.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#include "ustream.h"
#pragma GCC diagnostic pop

namespace orvo
{

// ---- descriptor streams ----

namespace detail
{
// Writes until everything is taken or the descriptor refuses more: the count written, or -1 with
// errno on any other failure, also after part of the data went out. A write to a peer that is gone
// fails with EPIPE and raises no SIGPIPE, whatever its disposition: a socket is written with
// MSG_NOSIGNAL, anything else (a pipe) with SIGPIPE held back in the thread for the call.
inline ssize_t write_quietly(int fd, const char *data, size_t len)
{
	sigset_t pipe_set, before;
	sigemptyset(&pipe_set);
	sigaddset(&pipe_set, SIGPIPE);
	pthread_sigmask(SIG_BLOCK, &pipe_set, &before);
	const ssize_t n = ::write(fd, data, len);
	if (n < 0 && errno == EPIPE && sigismember(&before, SIGPIPE) != 1) {
		const timespec none{0, 0};
		sigtimedwait(&pipe_set, nullptr, &none); // the one this write raised
		errno = EPIPE;
	}
	pthread_sigmask(SIG_SETMASK, &before, nullptr);
	return n;
}

// Whether a read that returns less than it asked for took everything the descriptor held: true for
// pipes and FIFOs and for stream sockets (TCP, local), which hand out all queued bytes up to the
// length asked for; false for datagram and packet sockets and SCTP, which return one message per
// read, and for terminals, which return one line. Asked once: a descriptor's kind does not change.
inline bool short_read_drains(int fd)
{
	const int saved = errno;
	int type = 0, protocol = 0;
	socklen_t len = sizeof type;
	bool drains;
	if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0) {
		len = sizeof protocol;
		drains = type == SOCK_STREAM &&
		         getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &len) == 0 &&
		         protocol != IPPROTO_SCTP;
	} else {
		struct stat st;
		drains = fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
	}
	errno = saved;
	return drains;
}

inline int write_out(int fd, const char *data, int len, bool &not_socket)
{
	int written = 0;
	while (written < len) {
		const size_t rest = size_t(len - written);
		ssize_t n;
		if (!not_socket) {
			n = ::send(fd, data + written, rest, MSG_NOSIGNAL);
			if (n < 0 && errno == ENOTSOCK) {
				not_socket = true;
				continue;
			}
		} else {
			n = write_quietly(fd, data + written, rest);
		}
		if (n >= 0) {
			written += int(n);
			continue;
		}
		if (errno == EINTR)
			continue;
		if (errno == EAGAIN || errno == EWOULDBLOCK)
			return written;
		return -1;
	}
	return written;
}
} // namespace detail

// The next line of a stream's input (stream::next_line).
struct line {
	std::string_view text; // the line, its '\n' included; empty while none is complete
	bool too_long = false; // no '\n' within the limit: text is empty, the bytes stay unconsumed
};

// Buffer limits of a stream; 0 keeps the default (read: one buffer of 4096 bytes; write: buffers
// of 4096 bytes, no limit, none kept once written out). A read chain without limit needs -1.
struct stream_limits {
	int read_buf_size = 0;
	int read_max_bufs = 0;
	int write_buf_size = 0;
	int write_min_bufs = 0;
	int write_max_bufs = 0;
};

// A descriptor stream with its descriptor, for a class D that derives from stream<D> and defines
// these (public, or private with stream<D> a friend):
//   void on_read(int bytes)   bytes arrived (at most once per readiness report; they wait in the
//                             read chain until consumed)
//   void on_state()           end of input, a write error, an error or hang-up on the descriptor,
//                             or a failed registration: see eof(), write_error(), hangup(), error()
//   void on_write(int bytes)  optional: a flush of the write chain ended, having written bytes
// The wrapper is a stream kind of its own over the library's stream core: it reads and writes the
// descriptor itself, keeps the registration in line with the stream (input until its end or while
// reading is blocked, output while bytes wait) and schedules the state notification whenever the
// stream arms it; the C program's chores of uloop_add_ustream and uloop_add_timeout disappear.
// What on_read writes while nothing waits is gathered and written in one go once on_read returns
// (flush() inside on_read writes at once). No write raises SIGPIPE: a peer that is gone is a write
// error with EPIPE. Handlers run only after the reads and writes that reported the event have
// returned, so any of them may destroy or move the stream. A move re-registers the descriptor
// under the new object and hands a dispatch in progress over to it.
template <class D> class stream
{
      public:
	stream(loop &l, unique_fd d, const stream_limits &lim = {}) : rec_(), loop_(l)
	{
		static_assert(std::is_standard_layout_v<stream>, "the record must open the wrapper");
		static_assert(offsetof(stream, rec_) == 0);
		check_handlers();
		ustream &s = rec_.stream;
		s.read_bufs.buf_size = lim.read_buf_size;
		s.read_bufs.max_bufs = lim.read_max_bufs;
		s.write_bufs.buf_size = lim.write_buf_size ? lim.write_buf_size : 4096;
		s.write_bufs.min_bufs = lim.write_min_bufs;
		s.write_bufs.max_bufs = lim.write_max_bufs;
		s.on_read = &read_hook;
		s.on_write = &write_hook;
		s.on_state = &state_hook;
		ustream_init_defaults(&s);
		// A write buffer is taken for what waits and given back once it is written out: an idle
		// connection holds none of it (what on_read writes waits on the stack first: see deliver).
		if (!lim.write_min_bufs)
			s.write_bufs.min_bufs = 0;
		s.write = &write_op;
		s.free = &no_op;
		s.set_read_blocked = &no_op;
		s.poll = &poll_op;
		rec_.fd.fd = d.release();
		rec_.fd.cb = &fd_hook;
		short_drains_ = detail::short_read_drains(rec_.fd.fd);
		s.state_change.expires = unarmed();
		if (rec_.fd.fd < 0) { // no descriptor: the owner hears of it as of a failed registration
			errno_ = EBADF;
			hangup_ = true;
			arm();
		}
		sync();
	}
	~stream() { teardown(); }
	stream(stream &&o) noexcept : rec_(), loop_(o.loop_) { take(o); }
	stream &operator=(stream &&o) noexcept
	{
		if (this != &o) {
			teardown();
			loop_ = o.loop_;
			take(o);
		}
		return *this;
	}
	stream(const stream &) = delete;
	stream &operator=(const stream &) = delete;

	// ---- reading ----

	// The oldest bytes not yet consumed (those of the oldest buffer only); empty when none.
	std::string_view peek() const
	{
		int len = 0;
		const char *p = ustream_get_read_buf(const_cast<ustream *>(&rec_.stream), &len);
		return p ? std::string_view(p, size_t(len)) : std::string_view();
	}
	// Drops n bytes from the front; more than buffered() is a bug that aborts the process.
	void consume(size_t n)
	{
		// Consuming changes the registration only by making room in a full read chain.
		const bool full = rec_.stream.read_blocked & USTREAM_READ_BLOCKED_FULL;
		ustream_consume(&rec_.stream, n > size_t(INT_MAX) ? INT_MAX : int(n));
		if (full)
			sync();
		else
			schedule_notification();
	}
	// Copies bytes out and consumes them; returns the count.
	size_t read(std::span<std::byte> out)
	{
		const int len = out.size() > size_t(INT_MAX) ? INT_MAX : int(out.size());
		const int n = ustream_read(&rec_.stream, reinterpret_cast<char *>(out.data()), len);
		sync();
		return size_t(n);
	}
	// Bytes waiting in the read chain.
	int buffered() const { return rec_.stream.read_bufs.data_len; }
	// Stops or resumes reading (bytes already read stay available).
	void block_reading(bool block)
	{
		ustream_set_read_blocked(&rec_.stream, block);
		sync();
	}
	bool reading_blocked() const { return rec_.stream.read_blocked != 0; }
	// The next complete line, its '\n' included, without consuming it (consume(text.size()) does).
	// A line may be at most limit bytes long, '\n' included, and must lie in one read buffer (with
	// the default read chain of one buffer: at most its size; with more, a line that runs on into
	// the next buffer counts as too long). Once that many bytes have arrived without a '\n' the line
	// is too long, and the owner drops the bytes (consume(peek().size())) or ends the stream. At the end
	// of input, bytes after the last '\n' are an unfinished line that peek() shows.
	line next_line(size_t limit = SIZE_MAX) const
	{
		const std::string_view v = peek();
		const size_t end = v.find('\n');
		// Made without substr, whose range check would bring the C++ runtime's throw along.
		if (end != std::string_view::npos && end < limit)
			return {std::string_view(v.data(), end + 1), false};
		const size_t capacity = size_t(rec_.stream.read_bufs.buf_size);
		// A line that runs on past the oldest buffer cannot become one view.
		const bool spans = size_t(buffered()) > v.size();
		return {std::string_view(), v.size() >= limit || v.size() >= capacity || spans};
	}

	// ---- writing ----

	// Writes at once what the descriptor takes (inside on_read: once on_read returns) and buffers
	// the rest; the value is the count accepted (fewer only when the write chain may not grow).
	// After a write failure every write fails with its error number.
	result<size_t> write(std::span<const std::byte> data, bool more = false)
	{
		const int len = data.size() > size_t(INT_MAX) ? INT_MAX : int(data.size());
		const char *bytes = reinterpret_cast<const char *>(data.data());
		if (into_area(bytes, len))
			return size_t(len);
		return wrote(ustream_write(&rec_.stream, bytes, len, more));
	}
	result<size_t> write(std::string_view text, bool more = false)
	{
		return write(std::as_bytes(std::span<const char>(text.data(), text.size())), more);
	}
	// Formatted as by printf; short texts need no heap block.
	[[gnu::format(printf, 2, 3)]] result<size_t> writef(const char *format, ...)
	{
		va_list args;
		va_start(args, format);
		const int r = ustream_vprintf(&rec_.stream, format, args);
		va_end(args);
		return wrote(r);
	}
	// Writes what waits, as far as the descriptor takes it (the loop does this by itself once
	// the descriptor is writable); true when nothing waits any more. on_write follows.
	bool flush()
	{
		const bool gathering = std::exchange(gathering_, false);
		write_area(true);
		const bool empty = ustream_write_pending(&rec_.stream);
		gathering_ = gathering;
		guard g{this, guard_};
		guard_ = &g;
		deliver(g, false);
		return empty;
	}
	// Reads what the descriptor has and writes what waits, now, without waiting for the loop; the
	// handlers follow as after a readiness report. Whether any bytes were read.
	bool poll()
	{
		guard g{this, guard_};
		guard_ = &g;
		const bool got = serve(ULOOP_FD_READ | (pending() ? ULOOP_FD_WRITE : 0u));
		deliver(g, false);
		return got;
	}
	// Bytes waiting to be written: in the write chain, and those on_read has written so far.
	int pending() const { return rec_.stream.write_bufs.data_len + area_len_; }

	// ---- state ----

	int fd() const { return rec_.fd.fd; }
	bool eof() const { return rec_.stream.eof; }
	bool write_error() const { return rec_.stream.write_error; }
	// The loop reported an error or hang-up on the descriptor, which is then no longer watched.
	bool hangup() const { return hangup_; }
	// The error number of a write failure or of a failed registration, 0 when none is known.
	int error() const { return errno_; }
	bool registered() const { return rec_.fd.registered; }

	ustream_fd *native() { return &rec_; }

      private:
	using guard = detail::guard<stream>;

	static stream &of(ustream *s)
	{
		return *reinterpret_cast<stream *>(reinterpret_cast<ustream_fd *>(s));
	}
	static stream &of(uloop_fd *f)
	{
		return *reinterpret_cast<stream *>(reinterpret_cast<char *>(f) - offsetof(ustream_fd, fd));
	}
	D &derived() { return static_cast<D &>(*this); }

	// A handler that is misspelt, private without friendship or of another signature would never
	// be called: each is a compile error that names the signature wanted.
	static constexpr void check_handlers()
	{
		static_assert(
		    requires(D & d, int n) { d.on_read(n); },
		    "orvo::stream<D>: D needs void on_read(int bytes), public or with "
		    "orvo::stream<D> as a friend");
		static_assert(
		    requires(D & d) { d.on_state(); },
		    "orvo::stream<D>: D needs void on_state(), public or with orvo::stream<D> as "
		    "a friend");
		if constexpr (requires { &D::on_write; })
			static_assert(
			    requires(D & d, int n) { d.on_write(n); },
			    "orvo::stream<D>: D's on_write must be void on_write(int bytes)");
	}

	// The state-change expiry while not armed: arming writes the present time, never this.
	static constexpr timeval unarmed() { return timeval{0, -1}; }
	static bool is_unarmed(const timeval &t) { return t.tv_sec == 0 && t.tv_usec == -1; }

	// The library's hooks only take note; the owner hears of it once the library call returned.
	static void read_hook(ustream *s, int n) { of(s).read_note_ += n; }
	static void write_hook(ustream *s, int n)
	{
		stream &self = of(s);
		self.write_note_ = (self.write_note_ < 0 ? 0 : self.write_note_) + n;
	}
	// Called last by the library's state-change callback, itself the last use of the timer.
	static void state_hook(ustream *s)
	{
		stream &self = of(s);
		self.rec_.stream.state_change.expires = unarmed();
		if constexpr (requires(D & d) { d.on_state(); })
			self.derived().on_state();
	}
	static void fd_hook(uloop_fd *f, unsigned int ev)
	{
		stream &self = of(f);
		guard g{&self, self.guard_};
		self.guard_ = &g;
		self.serve(ev);
		self.deliver(g, true);
	}

	// The stream kind's operations. Reading is blocked by the registration, which sync() keeps
	// in line, and the record holds nothing to release: two of them have nothing to do.
	static void no_op(ustream *) {}
	static bool poll_op(ustream *s) { return of(s).serve(ULOOP_FD_READ | ULOOP_FD_WRITE); }
	static int write_op(ustream *s, const char *data, int len, bool)
	{
		stream &self = of(s);
		if (self.failing_) { // a write error the stream must latch
			errno = self.errno_;
			return -1;
		}
		if (self.spilling_) // what was gathered goes into the write chain
			return 0;
		if (self.gathering_) { // on_read is writing: the bytes wait for its end
			if (self.append_area(data, len))
				return len;
			self.spill(); // what the area holds goes first, then these, into the chain
			self.gathered_ = true;
			return 0;
		}
		const int n = detail::write_out(self.rec_.fd.fd, data, len, self.not_socket_);
		if (n < 0 && !self.errno_)
			self.errno_ = errno;
		return n;
	}

	// Reads what the events allow and writes what waits; whether any read delivered bytes.
	bool serve(unsigned ev)
	{
		const bool got = (ev & ULOOP_FD_READ) && read_input();
		if (ev & ULOOP_FD_WRITE)
			ustream_write_pending(&rec_.stream);
		return got;
	}
	// Reads until the descriptor has nothing more, reading is blocked or the read chain is full.
	// The end of input, or a read failure taken as one, arms the state notification once. The
	// registration is edge-triggered and new input brings a new edge, so where a short read takes
	// all that was queued, it ends reading: the read that would only meet EAGAIN is saved. Not
	// once the peer's shutdown was reported, whose end of input no further edge would bring.
	bool read_input()
	{
		ustream &s = rec_.stream;
		const bool stop_short = short_drains_ && rec_.fd.registered && !rec_.fd.eof;
		bool got = false;
		while (!s.read_blocked) {
			int room;
			char *to = ustream_reserve(&s, 1, &room);
			if (!to)
				break;
			const ssize_t n = ::read(rec_.fd.fd, to, size_t(room));
			if (n > 0) {
				ustream_fill_read(&s, int(n));
				got = true;
				if (n < room && stop_short)
					break;
				continue;
			}
			if (n < 0 && errno == EINTR)
				continue;
			if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
				break;
			if (!s.eof)
				arm();
			s.eof = true;
			break;
		}
		return got;
	}
	// Writes in one go what on_read wrote: the answers to one batch of input leave together. The
	// flush is part of those writes, not one the owner waits for, so on_write does not hear of it.
	void end_gathering()
	{
		gathering_ = false;
		write_area(false);
		area_ = nullptr;
		if (!std::exchange(gathered_, false))
			return;
		const int note = write_note_;
		ustream_write_pending(&rec_.stream);
		write_note_ = note;
	}

	// Writes what on_read gathered in the area while the write chain is empty; what the descriptor
	// does not take waits in the chain. Told: the owner's flush, whose count on_write hears.
	void write_area(bool told)
	{
		const int len = std::exchange(area_len_, 0);
		if (!len)
			return;
		const int n = detail::write_out(rec_.fd.fd, area_, len, not_socket_);
		if (n < 0) {
			if (!errno_)
				errno_ = errno;
			latch_write_error();
			return;
		}
		if (told)
			write_note_ = (write_note_ < 0 ? 0 : write_note_) + n;
		if (n < len)
			keep(area_ + n, len - n);
	}
	// What the library's write would hand the write operation to gather, gathered at once.
	bool into_area(const char *data, int len)
	{
		return gathering_ && !rec_.stream.write_error && !rec_.stream.write_bufs.data_len &&
		       append_area(data, len);
	}
	// Adds bytes to the area when there is one and they fit.
	bool append_area(const char *data, int len)
	{
		if (!area_ || len > gather_size - area_len_)
			return false;
		memcpy(area_ + area_len_, data, size_t(len));
		area_len_ += len;
		return true;
	}
	// Moves what the area holds into the write chain, ahead of what on_read writes next.
	void spill()
	{
		const int len = std::exchange(area_len_, 0);
		if (len)
			keep(area_, len);
	}
	// Puts bytes already accepted into the write chain; where the chain cannot take them all (no
	// memory), the stream fails as a failed write does.
	void keep(const char *data, int len)
	{
		spilling_ = true;
		const int kept = ustream_write(&rec_.stream, data, len, false);
		spilling_ = false;
		if (kept < len && !rec_.stream.write_error) {
			if (!errno_)
				errno_ = ENOMEM;
			latch_write_error();
		}
	}
	// The stream's write error, latched by a write that fails (and the notification armed).
	void latch_write_error()
	{
		if (rec_.stream.write_error)
			return;
		const int note = write_note_;
		failing_ = true;
		if (rec_.stream.write_bufs.data_len)
			ustream_write_pending(&rec_.stream);
		else
			ustream_write(&rec_.stream, "", 1, false);
		failing_ = false;
		write_note_ = note;
	}

	// Tells the owner what the library reported, re-reading while the owner makes room in a full
	// read chain, then brings registration and state notification in line. Stops at once when a
	// handler destroyed the stream; follows it when a handler moved it.
	static void deliver(guard &g, bool dispatching)
	{
		stream *self = g.self;
		// The loop unregisters a descriptor that reported an error or hang-up. A local socket's peer
		// that closed hangs up with its last input still queued: while the input has not ended
		// (reading stopped at a full chain or was blocked), the registration is made again once
		// reading can go on, and the rest is read as the C owner's re-registration reads it. The
		// hang-up is final, and told, once the input has ended.
		if (dispatching && self->rec_.fd.error && !self->hangup_ && self->rec_.stream.eof) {
			self->hangup_ = true;
			self->arm();
		}
		for (;;) {
			const bool full = self->rec_.stream.read_blocked & USTREAM_READ_BLOCKED_FULL;
			if (self->read_note_) {
				const int n = std::exchange(self->read_note_, 0);
				// Not inside another on_read of the same stream, which gathers already.
				const bool gather =
				    !self->rec_.stream.write_bufs.data_len && !self->gathering_;
				// What on_read writes waits here, without a buffer of the heap, while the
				// write chain could take all of it (no limit set on the chain).
				char area[gather_size];
				self->gathering_ = self->gathering_ || gather;
				if (gather && self->rec_.stream.write_bufs.max_bufs <= 0)
					self->area_ = area;
				if constexpr (requires(D & d, int k) { d.on_read(k); })
					self->derived().on_read(n);
				if (!(self = g.self))
					return;
				if (gather)
					self->end_gathering();
			}
			if (self->write_note_ >= 0) {
				const int n = std::exchange(self->write_note_, -1);
				if constexpr (requires(D & d, int k) { d.on_write(k); })
					self->derived().on_write(n);
				if (!(self = g.self))
					return;
			}
			if (!full || self->rec_.stream.read_blocked || self->rec_.stream.eof || self->hangup_)
				break;
			// The chain filled up before the descriptor ran dry: read on, an edge won't come.
			self->read_input();
			if (!self->read_note_)
				break;
		}
		self->guard_ = g.outer;
		self->sync();
	}

	result<size_t> wrote(int r)
	{
		// While on_read gathers, a write touches no interest: input's is the read side's, and
		// output is asked for only once on_read has returned.
		if (gathering_)
			schedule_notification();
		else
			sync();
		if (r < 0 || (r == 0 && rec_.stream.write_error))
			return status::failure(errno_);
		return size_t(r);
	}

	// Arms the state notification for a condition the stream itself does not know.
	void arm() { uloop_timeout_set(&rec_.stream.state_change, 0); }

	// Schedules the state notification when the stream armed it.
	void schedule_notification()
	{
		ustream &s = rec_.stream;
		if (!s.state_change.pending && !is_unarmed(s.state_change.expires))
			uloop_add_timeout(loop_->native(), &s.state_change);
	}
	// That, and registers for what the stream now needs: input until its end and while not
	// blocked, output while bytes wait.
	void sync()
	{
		ustream &s = rec_.stream;
		schedule_notification();
		if (hangup_ || rec_.fd.fd < 0)
			return;
		unsigned want = ustream_fd_interest(&s, false);
		if (gathering_) // what waits is on_read's, written once it returns: no output interest yet
			want &= ~unsigned(ULOOP_FD_WRITE);
		const unsigned have = rec_.fd.registered ? rec_.fd.flags : unsigned(ULOOP_FD_EDGE);
		if (want != have && uloop_add_fd(loop_->native(), &rec_.fd, want) < 0) {
			errno_ = errno;
			hangup_ = true;
			arm();
			uloop_add_timeout(loop_->native(), &s.state_change);
		}
	}

	void teardown()
	{
		if (gathering_) // destroyed in on_read: what it wrote goes out first, as it would have
			end_gathering();
		detail::redirect(guard_, static_cast<stream *>(nullptr));
		guard_ = nullptr;
		uloop_remove_fd(loop_->native(), &rec_.fd); // before the close, and always: see watch
		ustream_free(&rec_.stream);
		if (rec_.fd.fd >= 0)
			::close(std::exchange(rec_.fd.fd, -1));
	}

	// Takes over the other stream: its buffers, descriptor, registration, pending notification
	// and any dispatch in progress. The other is left empty, with no descriptor.
	void take(stream &o)
	{
		ustream &os = o.rec_.stream;
		rec_.stream = os;
		rec_.fd.cb = o.rec_.fd.cb;
		detail::take_place(rec_.stream.state_change, os.state_change);
		for (ustream_buf_list *l : {&os.read_bufs, &os.write_bufs}) {
			l->first = l->data_end = l->last = nullptr;
			l->data_len = l->nbufs = 0;
		}
		os.state_change.expires = unarmed();
		gathering_ = std::exchange(o.gathering_, false);
		gathered_ = std::exchange(o.gathered_, false);
		area_ = std::exchange(o.area_, nullptr);
		area_len_ = std::exchange(o.area_len_, 0);
		not_socket_ = o.not_socket_;
		short_drains_ = o.short_drains_;
		read_note_ = std::exchange(o.read_note_, 0);
		write_note_ = std::exchange(o.write_note_, -1);
		hangup_ = o.hangup_;
		errno_ = o.errno_;
		guard_ = std::exchange(o.guard_, nullptr);
		detail::redirect(guard_, this);
		if (detail::move_registration(loop_->native(), rec_.fd, o.rec_.fd) < 0) {
			errno_ = errno;
			hangup_ = true;
			arm();
			sync();
		}
	}

	ustream_fd rec_;
	detail::loop_hold loop_;
	guard *guard_ = nullptr;
	char *area_ = nullptr; // while gathering: what on_read wrote waits here first
	int area_len_ = 0;
	int read_note_ = 0;
	int write_note_ = -1; // -1: no flush since the owner last heard
	int errno_ = 0;
	bool hangup_ = false;
	bool gathering_ = false; // on_read runs with nothing waiting: writes wait for its end
	bool gathered_ = false;  // and on_read wrote into the write chain
	bool spilling_ = false;  // the write operation takes nothing: bytes go into the chain
	bool failing_ = false;   // the write operation fails with errno_
	bool not_socket_ = false;
	bool short_drains_ = false; // a short read takes all that was queued (see read_input)
	static constexpr int gather_size = 4096;
};

} // namespace orvo

#endif

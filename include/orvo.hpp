// SPDX-License-Identifier: ISC
// <orvo/orvo.hpp>: the C++ interface of liborvo.
//
// Header-only C++20 over the C interface: every call below is one of liborvo.so.0's own, and
// nothing here throws, needs RTTI or touches the heap. Handlers live inside the objects that call
// them (a lambda, a function object, or orvo::method<&T::f> for a member function), so they cost
// no allocation and no indirection beyond the C callback itself.
//
// Each wrapper owns one thing and undoes it when destroyed:
//   loop          the loop record (not movable: everything registered points into it)
//   timer         a timer's place in its loop's timer list (moves take that place over)
//   watch         a descriptor and its registration (moves re-register; destruction removes, then
//                 closes)
//   child         a child record's place in its loop's child list (moves take that place over)
//   stream<D>     a descriptor stream with its descriptor, buffers, registration and state
//                 notification, kept in line with the stream's state by the wrapper itself
//   task_queue    a run queue (not movable: its tasks and walks point into it)
//   process_task<D> a task whose work is a child process (not movable: the queue's list
//                 component cannot put an element back at the same place)
// A loop must outlive everything bound to it; destroying it earlier aborts with a message.
//
// Any object may be destroyed or moved from inside its own handler. The wrappers arrange that no
// library code reads the record after a handler returns: the handler call is the last thing a
// trampoline does, or (streams, task completion) the handler runs only once the library call that
// reported the event has returned.
#ifndef ORVO_ORVO_HPP
#define ORVO_ORVO_HPP

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

// The C headers declare a buffer's data area as a flexible array member, which ISO C++ lacks.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#include "runqueue.h"
#include "uloop.h"
#include "usock.h"
#include "ustream.h"
#pragma GCC diagnostic pop

namespace orvo
{

// ---- flag sets ----

// Interest and options of a watched descriptor; read and write are also the events a handler gets.
enum class events : unsigned {
	none = 0,
	read = ULOOP_FD_READ,
	write = ULOOP_FD_WRITE,
	edge = ULOOP_FD_EDGE,                   // edge-triggered; no nested call for the same descriptor
	blocking = ULOOP_FD_BLOCKING,           // leave the blocking mode alone on first registration
	keep_on_error = ULOOP_FD_KEEP_ON_ERROR, // stay registered after an error or hang-up
};

// The flag word of orvo::open_socket.
enum class sock : int {
	stream = USOCK_STREAM,
	datagram = USOCK_DATAGRAM,
	passive = USOCK_PASSIVE, // bind (and listen) instead of connecting
	keep_on_exec = USOCK_KEEP_ON_EXEC,
	nonblocking = USOCK_NONBLOCKING,
	numeric_host = USOCK_NUMERIC_HOST,
	only_ipv6 = USOCK_ONLY_IPV6,
	only_ipv4 = USOCK_ONLY_IPV4,
	local = USOCK_LOCAL, // host is a path
};

template <class E>
concept flag_set = std::is_same_v<E, events> || std::is_same_v<E, sock>;

template <flag_set E> constexpr E operator|(E a, E b)
{
	using U = std::underlying_type_t<E>;
	return E(U(a) | U(b));
}
template <flag_set E> constexpr E operator&(E a, E b)
{
	using U = std::underlying_type_t<E>;
	return E(U(a) & U(b));
}
template <flag_set E> constexpr E operator~(E a)
{
	using U = std::underlying_type_t<E>;
	return E(~U(a));
}
template <flag_set E> constexpr E &operator|=(E &a, E b)
{
	return a = a | b;
}
template <flag_set E> constexpr E &operator&=(E &a, E b)
{
	return a = a & b;
}
// Whether set holds every bit of bits.
template <flag_set E> constexpr bool has(E set, E bits)
{
	return (set & bits) == bits;
}

// ---- errors as values ----

namespace detail
{
// A program error the wrapper cannot leave to chance: named on standard error, then abort.
[[noreturn]] inline void misuse(const char *what)
{
	fputs(what, stderr);
	fputc('\n', stderr);
	abort();
}
} // namespace detail

// Success, or the errno value of the failure.
class [[nodiscard]] status
{
      public:
	constexpr status() = default;
	static constexpr status failure(int err) { return status(err ? err : EIO); }
	static status from_errno() { return failure(errno); }

	constexpr explicit operator bool() const { return err_ == 0; }
	constexpr bool ok() const { return err_ == 0; }
	constexpr int error() const { return err_; }

      private:
	constexpr explicit status(int err) : err_(err) {}
	int err_ = 0;
};

// A value, or the errno value of the failure. Made from a status, it must be a failure; value()
// of a failure is a program error: both abort with a message instead of offering a value that
// was never there.
template <class T> class [[nodiscard]] result
{
      public:
	result(T v) : value_(std::move(v)) {}
	result(status s) : err_(s.error())
	{
		if (s.ok())
			detail::misuse("orvo::result: made from a success status, which holds no value");
	}

	explicit operator bool() const { return err_ == 0; }
	bool ok() const { return err_ == 0; }
	int error() const { return err_; }
	T &value() & { return checked(), value_; }
	const T &value() const & { return checked(), value_; }
	T &&value() && { return checked(), std::move(value_); }

      private:
	void checked() const
	{
		if (err_)
			detail::misuse("orvo::result: value() of a failure");
	}

	T value_{};
	int err_ = 0;
};

// ---- descriptors ----

// Sole owner of a descriptor: closes it when destroyed.
class unique_fd
{
      public:
	unique_fd() = default;
	explicit unique_fd(int fd) : fd_(fd) {}
	~unique_fd() { reset(); }
	unique_fd(unique_fd &&o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
	unique_fd &operator=(unique_fd &&o) noexcept
	{
		if (this != &o)
			reset(std::exchange(o.fd_, -1));
		return *this;
	}
	unique_fd(const unique_fd &) = delete;
	unique_fd &operator=(const unique_fd &) = delete;

	int get() const { return fd_; }
	explicit operator bool() const { return fd_ >= 0; }
	// Gives the descriptor up without closing it.
	int release() { return std::exchange(fd_, -1); }
	void reset(int fd = -1)
	{
		if (fd_ >= 0)
			::close(fd_);
		fd_ = fd;
	}

      private:
	int fd_ = -1;
};

// ---- handlers ----

// A member function as a handler: holds the object, calls obj->*M. A handler that takes the
// wrapper first gets it, as with lambdas.
template <auto M> struct method;

namespace detail
{
template <class P> struct member_of;
template <class R, class C, class... A> struct member_of<R (C::*)(A...)> {
	using type = C;
};
template <class R, class C, class... A> struct member_of<R (C::*)(A...) noexcept> {
	using type = C;
};
template <class R, class C, class... A> struct member_of<R (C::*)(A...) const> {
	using type = const C;
};
template <class R, class C, class... A> struct member_of<R (C::*)(A...) const noexcept> {
	using type = const C;
};
} // namespace detail

template <auto M> struct method {
	typename detail::member_of<decltype(M)>::type *obj;

	method(typename detail::member_of<decltype(M)>::type *o) : obj(o) {}
	template <class... A> auto operator()(A &&...a) const -> decltype((obj->*M)(std::forward<A>(a)...))
	{
		return (obj->*M)(std::forward<A>(a)...);
	}
};

// The handler of an object that needs none.
struct no_handler {
};

namespace detail
{

// Calls a handler with the wrapper first when it takes it that way, else with the arguments.
template <class H, class Self, class... A> inline void call(H &h, Self &self, A... a)
{
	if constexpr (std::is_invocable_v<H &, Self &, A...>) {
		h(self, a...);
	} else {
		static_assert(std::is_invocable_v<H &, A...>, "the handler does not take these arguments");
		h(a...);
	}
}

// Milliseconds as the library counts them: rounded up (a timer never fires early) and clamped to
// the signed 32-bit range.
template <class Rep, class Period> constexpr int to_ms(std::chrono::duration<Rep, Period> d)
{
	const auto ms = std::chrono::ceil<std::chrono::duration<long long, std::milli>>(d).count();
	return ms > INT_MAX ? INT_MAX : ms < INT_MIN ? INT_MIN : int(ms);
}

// Sets a timer's expiry ms milliseconds from now, never early. The loop counts a timer due up to a
// millisecond before its expiry (it truncates the microseconds of the difference), so the expiry
// lies one millisecond past the wanted time; zero or less is due at once.
inline void set_expiry(uloop_timeout &t, int ms)
{
	clock_monotonic(&t.expires);
	if (ms <= 0)
		return;
	if (ms < INT_MAX)
		ms++;
	t.expires.tv_sec += ms / 1000;
	t.expires.tv_usec += (ms % 1000) * 1000;
	if (t.expires.tv_usec >= 1000000) {
		t.expires.tv_sec++;
		t.expires.tv_usec -= 1000000;
	}
}

// Makes `to` take the place of `from` in a circular list; `from` is left unlinked.
inline void relink(list_link &to, list_link &from)
{
	to.next = from.next;
	to.prev = from.prev;
	to.next->prev = &to;
	to.prev->next = &to;
	from.next = nullptr;
	from.prev = nullptr;
}

// Withdraws a pending timer as uloop_timeout_cancel does (unlinked, both links null, not pending),
// inline: a restart then keeps nothing alive across a call and costs what the C calls cost.
inline void withdraw(uloop_timeout &t)
{
	t.list.next->prev = t.list.prev;
	t.list.prev->next = t.list.next;
	t.list.next = nullptr;
	t.list.prev = nullptr;
	t.pending = false;
}

// Records one handler call in progress, so that a wrapper destroyed or moved meanwhile can tell
// the caller where it went (null: destroyed). Guards of nested calls form a chain.
template <class T> struct guard {
	T *self;
	guard *outer;
};

template <class T> void redirect(guard<T> *g, T *to)
{
	for (; g; g = g->outer)
		g->self = to;
}

} // namespace detail

// ---- the loop ----

// A loop on storage of its own. Everything bound to it must be destroyed first: the loop aborts
// with a message rather than leave them pointing at freed memory.
class loop
{
      public:
	loop() { err_ = uloop_init(&l_) < 0 ? errno : 0; }
	~loop()
	{
		if (users_ != 0)
			detail::misuse("orvo::loop: destroyed while objects bound to it still exist");
		uloop_destroy(&l_);
	}
	loop(const loop &) = delete;
	loop &operator=(const loop &) = delete;

	// Whether the epoll instance could be set up; otherwise every registration fails.
	explicit operator bool() const { return l_.epoll_fd >= 0; }
	status init_status() const { return err_ ? status::failure(err_) : status(); }

	// Runs passes until stop(); may be nested from a handler.
	void run() { uloop_run(&l_); }
	// One pass; false once the loop is stopped.
	bool run_once() { return uloop_process_events(&l_) == 0; }
	// Ends run() after the current pass, at every nesting level. One atomic byte store, so a
	// signal handler may call it; but a signal that lands between the pass's test of the flag and
	// its wait is only seen when the wait ends. To stop on a signal without that gap, let a
	// signal_watch call stop().
	void stop() { __atomic_store_n(&l_.cancelled, true, __ATOMIC_RELAXED); }
	bool stopped() const { return l_.cancelled; }
	// Asks the next pass to reap exited children (set it on SIGCHLD).
	void reap_children() { l_.reap_children = true; }

	uloop *native() { return &l_; }

      private:
	template <class> friend class timer;
	template <class> friend class watch;
	template <class> friend class child;
	template <class> friend class stream;
	template <class> friend class task_queue;
	template <class> friend class process_task;

	void attach() { ++users_; }
	void detach() { --users_; }

	uloop l_;
	int users_ = 0;
	int err_ = 0;
};

// ---- timers ----

// A one-shot timer; the handler, called as h() or h(timer&), may start it again. The timer is
// idle while its handler runs, so the handler may also destroy or move it.
template <class F> class timer : private uloop_timeout
{
      public:
	explicit timer(loop &l, F f = F()) : uloop_timeout(), loop_(&l), f_(std::move(f))
	{
		static_assert(std::is_invocable_v<F &, timer &> || std::is_invocable_v<F &>,
		              "orvo::timer<H>: the handler must be callable as h() or h(orvo::timer<H> &)");
		cb = &fire;
		l.attach();
	}
	~timer()
	{
		stop();
		loop_->detach();
	}
	// The new timer takes the other's place in the loop's list: same expiry, same order.
	timer(timer &&o) noexcept : uloop_timeout(o.rec()), loop_(o.loop_), f_(std::move(o.f_))
	{
		loop_->attach();
		take(o);
	}
	timer &operator=(timer &&o) noexcept requires std::is_move_assignable_v<F>
	{
		if (this != &o) {
			stop();
			rebind(o.loop_);
			rec() = o.rec();
			cb = &fire;
			f_ = std::move(o.f_);
			take(o);
		}
		return *this;
	}
	timer(const timer &) = delete;
	timer &operator=(const timer &) = delete;

	// (Re)starts the timer to fire after d, never before; a pending one is withdrawn first.
	template <class Rep, class Period> void start(std::chrono::duration<Rep, Period> d)
	{
		if (rec().pending)
			detail::withdraw(rec());
		detail::set_expiry(rec(), detail::to_ms(d));
		uloop_add_timeout(loop_->native(), this);
	}
	// Withdraws the timer; false if it was not pending.
	bool stop() { return rec().pending && uloop_timeout_cancel(this) == 0; }
	bool pending() const { return rec().pending; }
	// Time left (zero or negative once due), or nothing while not pending.
	std::optional<std::chrono::milliseconds> remaining() const
	{
		if (!rec().pending)
			return std::nullopt;
		// Less the millisecond that the expiry lies past the wanted time.
		const int ms = uloop_timeout_remaining(const_cast<uloop_timeout *>(&rec()));
		return std::chrono::milliseconds(ms > 0 ? ms - 1 : ms);
	}

	F &handler() { return f_; }
	uloop_timeout *native() { return this; }

      private:
	uloop_timeout &rec() { return *this; }
	const uloop_timeout &rec() const { return *this; }

	void rebind(loop *l)
	{
		l->attach();
		loop_->detach();
		loop_ = l;
	}
	void take(timer &o)
	{
		if (o.rec().pending) {
			detail::relink(list, o.list);
			o.rec().pending = false;
		}
	}
	static void fire(uloop_timeout *t)
	{
		timer &self = *static_cast<timer *>(t);
		detail::call(self.f_, self); // the last use of the timer
	}

	loop *loop_;
	[[no_unique_address]] F f_;
};

template <class F> timer(loop &, F) -> timer<F>;

// ---- watched descriptors ----

// A descriptor, owned, and its registration with a loop. The handler is called as h(events) or
// h(watch&, events). Destruction removes the descriptor from the loop before closing it. A move
// re-registers the descriptor under the new object: events not yet handled are reported to it
// again by the kernel, since registering looks at the descriptor's present state.
template <class F> class watch : private uloop_fd
{
      public:
	watch(loop &l, unique_fd d, F f = F()) : uloop_fd(), loop_(&l), f_(std::move(f))
	{
		static_assert(std::is_invocable_v<F &, watch &, events> || std::is_invocable_v<F &, events>,
		              "orvo::watch<H>: the handler must be callable as h(orvo::events) or "
		              "h(orvo::watch<H> &, orvo::events)");
		cb = &fire;
		uloop_fd::fd = d.release();
		l.attach();
	}
	~watch()
	{
		close_fd();
		loop_->detach();
	}
	watch(watch &&o) noexcept : uloop_fd(), loop_(o.loop_), f_(std::move(o.f_))
	{
		cb = &fire;
		loop_->attach();
		take(o);
	}
	watch &operator=(watch &&o) noexcept requires std::is_move_assignable_v<F>
	{
		if (this != &o) {
			close_fd();
			o.loop_->attach();
			loop_->detach();
			loop_ = o.loop_;
			f_ = std::move(o.f_);
			take(o);
		}
		return *this;
	}
	watch(const watch &) = delete;
	watch &operator=(const watch &) = delete;

	// Watches for the read and/or write interest of e (with its options), or changes the interest.
	// With neither interest this is stop().
	status start(events e)
	{
		return uloop_add_fd(loop_->native(), this, unsigned(e)) < 0 ? status::from_errno() : status();
	}
	// Stops watching; events not yet handled are dropped.
	status stop() { return uloop_remove_fd(loop_->native(), this) < 0 ? status::from_errno() : status(); }
	// Stops watching and hands the descriptor back.
	unique_fd release()
	{
		(void)stop();
		return unique_fd(std::exchange(uloop_fd::fd, -1));
	}

	int fd() const { return uloop_fd::fd; }
	bool registered() const { return uloop_fd::registered; }
	events interest() const { return events(uloop_fd::flags); }
	// The peer shut down its sending side; an error or hang-up (both cleared by start()).
	bool eof() const { return uloop_fd::eof; }
	bool error() const { return uloop_fd::error; }

	F &handler() { return f_; }
	uloop_fd *native() { return this; }

      private:
	void close_fd()
	{
		// Always asked, registered or not: it also drops entries of the current batch.
		uloop_remove_fd(loop_->native(), this);
		if (uloop_fd::fd >= 0)
			::close(std::exchange(uloop_fd::fd, -1));
	}
	void take(watch &o)
	{
		const bool was_registered = o.uloop_fd::registered;
		const unsigned old_flags = o.uloop_fd::flags;
		const bool was_eof = o.uloop_fd::eof;
		const bool was_error = o.uloop_fd::error;
		uloop_remove_fd(loop_->native(), &o);
		uloop_fd::fd = std::exchange(o.uloop_fd::fd, -1);
		uloop_fd::eof = was_eof;
		uloop_fd::error = was_error;
		uloop_fd::flags = uint8_t(old_flags);
		if (was_registered && uloop_add_fd(loop_->native(), this, old_flags) == 0) {
			uloop_fd::eof = was_eof;
			uloop_fd::error = was_error;
		}
	}
	static void fire(uloop_fd *d, unsigned int ev)
	{
		watch &self = *static_cast<watch *>(d);
		detail::call(self.f_, self, events(ev)); // the last use of the record
	}

	loop *loop_;
	[[no_unique_address]] F f_;
};

template <class F> watch(loop &, unique_fd, F) -> watch<F>;

// ---- children ----

// Waits for one child process; the handler gets its wait status, as h(int) or h(child&, int).
// Children are reaped only in a pass after loop::reap_children(). The record is unregistered
// before the handler runs, so the handler may destroy, move or start it again.
template <class F> class child : private uloop_process
{
      public:
	explicit child(loop &l, F f = F()) : uloop_process(), loop_(&l), f_(std::move(f))
	{
		static_assert(std::is_invocable_v<F &, child &, int> || std::is_invocable_v<F &, int>,
		              "orvo::child<H>: the handler must be callable as h(int status) or "
		              "h(orvo::child<H> &, int status)");
		cb = &fire;
		l.attach();
	}
	~child()
	{
		stop();
		loop_->detach();
	}
	child(child &&o) noexcept : uloop_process(o.rec()), loop_(o.loop_), f_(std::move(o.f_))
	{
		loop_->attach();
		take(o);
	}
	child &operator=(child &&o) noexcept requires std::is_move_assignable_v<F>
	{
		if (this != &o) {
			stop();
			o.loop_->attach();
			loop_->detach();
			loop_ = o.loop_;
			rec() = o.rec();
			cb = &fire;
			f_ = std::move(o.f_);
			take(o);
		}
		return *this;
	}
	child(const child &) = delete;
	child &operator=(const child &) = delete;

	// Waits for pid; fails with EBUSY while already waiting.
	status start(pid_t p)
	{
		if (rec().pending)
			return status::failure(EBUSY);
		rec().pid = p;
		uloop_add_process(loop_->native(), this);
		return status();
	}
	// Stops waiting; the child is not signalled. False if it was not waited for.
	bool stop() { return uloop_remove_process(loop_->native(), this) == 0; }
	bool pending() const { return rec().pending; }
	pid_t pid() const { return rec().pid; }

	F &handler() { return f_; }
	uloop_process *native() { return this; }

      private:
	uloop_process &rec() { return *this; }
	const uloop_process &rec() const { return *this; }

	void take(child &o)
	{
		if (o.rec().pending) {
			detail::relink(list, o.list);
			o.rec().pending = false;
		}
	}
	static void fire(uloop_process *p, int ws)
	{
		child &self = *static_cast<child *>(p);
		detail::call(self.f_, self, ws); // the last use of the record
	}

	loop *loop_;
	[[no_unique_address]] F f_;
};

template <class F> child(loop &, F) -> child<F>;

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

// Buffer limits of a stream; 0 keeps the default (read: one buffer of 4096 bytes; write: buffers
// of 4096 bytes, two kept, no limit). A read chain without limit needs -1.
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
	stream(loop &l, unique_fd d, const stream_limits &lim = {}) : rec_(), loop_(&l)
	{
		static_assert(std::is_standard_layout_v<stream>, "the record must open the wrapper");
		static_assert(offsetof(stream, rec_) == 0);
		check_handlers();
		l.attach();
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
		s.write = &write_op;
		s.free = &no_op;
		s.set_read_blocked = &no_op;
		s.poll = &poll_op;
		rec_.fd.fd = d.release();
		rec_.fd.cb = &fd_hook;
		s.state_change.expires = unarmed();
		if (rec_.fd.fd < 0) { // no descriptor: the owner hears of it as of a failed registration
			errno_ = EBADF;
			hangup_ = true;
			arm();
		}
		sync();
	}
	~stream()
	{
		teardown();
		loop_->detach();
	}
	stream(stream &&o) noexcept : rec_(), loop_(o.loop_)
	{
		loop_->attach();
		take(o);
	}
	stream &operator=(stream &&o) noexcept
	{
		if (this != &o) {
			teardown();
			o.loop_->attach();
			loop_->detach();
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
		ustream_consume(&rec_.stream, n > size_t(INT_MAX) ? INT_MAX : int(n));
		sync();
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

	// ---- writing ----

	// Writes at once what the descriptor takes and buffers the rest; the value is the count
	// accepted (fewer only when the write chain may not grow). After a write failure every write
	// fails with its error number.
	result<size_t> write(std::span<const std::byte> data, bool more = false)
	{
		const int len = data.size() > size_t(INT_MAX) ? INT_MAX : int(data.size());
		return wrote(
		    ustream_write(&rec_.stream, reinterpret_cast<const char *>(data.data()), len, more));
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
	// Bytes waiting in the write chain.
	int pending() const { return rec_.stream.write_bufs.data_len; }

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
		if (self.gathering_) { // on_read is writing: the bytes wait for its end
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
	// The end of input, or a read failure taken as one, arms the state notification once.
	bool read_input()
	{
		ustream &s = rec_.stream;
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
		if (!std::exchange(gathered_, false))
			return;
		const int note = write_note_;
		ustream_write_pending(&rec_.stream);
		write_note_ = note;
	}

	// Tells the owner what the library reported, re-reading while the owner makes room in a full
	// read chain, then brings registration and state notification in line. Stops at once when a
	// handler destroyed the stream; follows it when a handler moved it.
	static void deliver(guard &g, bool dispatching)
	{
		stream *self = g.self;
		if (dispatching && self->rec_.fd.error && !self->hangup_) {
			self->hangup_ = true;
			self->arm();
		}
		for (;;) {
			const bool full = self->rec_.stream.read_blocked & USTREAM_READ_BLOCKED_FULL;
			if (self->read_note_) {
				const int n = std::exchange(self->read_note_, 0);
				const bool gather = !self->rec_.stream.write_bufs.data_len;
				self->gathering_ = gather;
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
		sync();
		if (r < 0 || (r == 0 && rec_.stream.write_error))
			return status::failure(errno_);
		return size_t(r);
	}

	// Arms the state notification for a condition the stream itself does not know.
	void arm() { uloop_timeout_set(&rec_.stream.state_change, 0); }

	// Schedules the state notification when the stream armed it, and registers for what the
	// stream now needs: input until its end and while not blocked, output while bytes wait.
	void sync()
	{
		ustream &s = rec_.stream;
		if (!s.state_change.pending && !is_unarmed(s.state_change.expires))
			uloop_add_timeout(loop_->native(), &s.state_change);
		if (hangup_ || rec_.fd.fd < 0)
			return;
		unsigned want = ULOOP_FD_EDGE;
		if (!s.read_blocked && !s.eof)
			want |= ULOOP_FD_READ;
		if (s.write_bufs.first && s.write_bufs.data_len && !s.write_error)
			want |= ULOOP_FD_WRITE;
		const unsigned have = rec_.fd.registered ? rec_.fd.flags : unsigned(ULOOP_FD_EDGE);
		if (want != have && uloop_add_ustream(loop_->native(), &s, false) < 0) {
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
		const bool was_registered = o.rec_.fd.registered;
		const unsigned flags = o.rec_.fd.flags;
		const bool was_eof = o.rec_.fd.eof;
		const bool was_error = o.rec_.fd.error;
		uloop_remove_fd(loop_->native(), &o.rec_.fd);
		rec_ = o.rec_;
		ustream &os = o.rec_.stream;
		if (os.state_change.pending) {
			detail::relink(rec_.stream.state_change.list, os.state_change.list);
			os.state_change.pending = false;
		}
		for (ustream_buf_list *l : {&os.read_bufs, &os.write_bufs}) {
			l->first = l->data_end = l->last = nullptr;
			l->data_len = l->nbufs = 0;
		}
		o.rec_.fd.fd = -1;
		os.state_change.expires = unarmed();
		gathering_ = std::exchange(o.gathering_, false);
		gathered_ = std::exchange(o.gathered_, false);
		not_socket_ = o.not_socket_;
		read_note_ = std::exchange(o.read_note_, 0);
		write_note_ = std::exchange(o.write_note_, -1);
		hangup_ = o.hangup_;
		errno_ = o.errno_;
		guard_ = std::exchange(o.guard_, nullptr);
		detail::redirect(guard_, this);
		if (was_registered) {
			if (uloop_add_fd(loop_->native(), &rec_.fd, flags) == 0) {
				rec_.fd.eof = was_eof;
				rec_.fd.error = was_error;
			} else {
				errno_ = errno;
				hangup_ = true;
				arm();
				sync();
			}
		}
	}

	ustream_fd rec_;
	loop *loop_;
	guard *guard_ = nullptr;
	int read_note_ = 0;
	int write_note_ = -1; // -1: no flush since the owner last heard
	int errno_ = 0;
	bool hangup_ = false;
	bool gathering_ = false; // on_read runs with nothing waiting: writes wait for its end
	bool gathered_ = false;  // and on_read wrote
	bool not_socket_ = false;
};

// ---- the task queue ----

// A run queue on a loop: at most max_running tasks run at once (0: no limit). Its handler, called
// as h() or h(task_queue&), hears once each time the queue has run empty. Destroying the queue
// kills what runs (process tasks: SIGKILL) and drops what waits. It may be destroyed from its own
// handler or from a task's on_done, not from inside a task's start().
template <class F = no_handler> class task_queue : private runqueue
{
      public:
	explicit task_queue(orvo::loop &l, int max_running_tasks = 0, F f = F())
	    : runqueue(), loop_(&l), f_(std::move(f))
	{
		static_assert(
		    std::is_same_v<F, no_handler> || std::is_invocable_v<F &, task_queue &> ||
		        std::is_invocable_v<F &>,
		    "orvo::task_queue<H>: the handler must be callable as h() or h(orvo::task_queue<H> &)");
		l.attach();
		runqueue::max_running = max_running_tasks;
		if constexpr (!std::is_same_v<F, no_handler>)
			empty_cb = &empty_hook;
		runqueue_init(this, l.native());
	}
	~task_queue()
	{
		runqueue_kill(this);
		loop_->detach();
	}
	task_queue(const task_queue &) = delete;
	task_queue &operator=(const task_queue &) = delete;

	void stop() { runqueue_stop(this); }
	void resume() { runqueue_resume(this); }
	// Cancels every task: waiting ones end at once, running ones are asked to stop.
	void cancel() { runqueue_cancel(this); }
	void cancel_pending() { runqueue_cancel_pending(this); }
	void cancel_active() { runqueue_cancel_active(this); }
	// Kills the running tasks and drops the waiting ones; no start pass or notice follows.
	void kill() { runqueue_kill(this); }

	int running() const { return running_count; }
	int max_running() const { return runqueue::max_running; }
	void set_max_running(int n) { runqueue::max_running = n; }
	bool stopped() const { return runqueue::stopped; }
	bool empty() const
	{
		return runqueue::active.list.next == &runqueue::active.list &&
		       runqueue::pending.list.next == &runqueue::pending.list;
	}

	F &handler() { return f_; }
	runqueue *native() { return this; }

      private:
	static void empty_hook(runqueue *q)
	{
		task_queue &self = *static_cast<task_queue *>(q);
		detail::call(self.f_, self); // the last use of the queue
	}

	orvo::loop *loop_;
	[[no_unique_address]] F f_;
};

template <class F> task_queue(loop &, int, F) -> task_queue<F>;

// A task whose work is a child process, for a class D that derives from process_task<D> and
// defines (public, or private with process_task<D> a friend):
//   pid_t start()            when the queue starts the task: start the child and return its pid,
//                            or -1 (the task then ends with started() false); needed by add()
//   void on_done()           optional: the task has left the queue (exited(), status_word(),
//                            started() tell how); called from the loop right after, so it may
//                            destroy the task
//   void on_cancel(int sig)  optional: the task was cancelled, and sig was sent to the child
// A handler of another signature does not compile.
// Cancelling sends SIGTERM (or the signal given), killing sends SIGKILL and stops waiting for the
// child; with set_process_group(true) both go to the child's whole process group instead, so that
// what a shell started ends with it. Destroying a queued task kills it. The child is reaped in a
// pass after loop::reap_children().
template <class D> class process_task
{
      public:
	explicit process_task(loop &l) : rec_(), done_(), loop_(&l)
	{
		static_assert(std::is_standard_layout_v<process_task>, "the record must open the wrapper");
		static_assert(offsetof(process_task, rec_) == 0);
		check_handlers();
		l.attach();
		rec_.task.type = type();
		rec_.task.on_complete = &complete_hook;
		done_.cb = &done_hook;
	}
	~process_task()
	{
		if (alive_)
			*alive_ = false;
		dying_ = true;
		runqueue_task_kill(&rec_.task);
		uloop_remove_process(loop_->native(), &rec_.proc);
		uloop_timeout_cancel(&done_);
		loop_->detach();
	}
	process_task(const process_task &) = delete;
	process_task &operator=(const process_task &) = delete;

	// Time limits: after run, the child is cancelled; after cancel, killed (zero: none).
	template <class R1, class P1, class R2 = int, class P2 = std::milli>
	void set_timeouts(std::chrono::duration<R1, P1> run_limit,
	                  std::chrono::duration<R2, P2> cancel_limit = std::chrono::duration<R2, P2>::zero())
	{
		rec_.task.run_timeout_ms = detail::to_ms(run_limit);
		rec_.task.cancel_timeout_ms = detail::to_ms(cancel_limit);
	}
	// The signal the run time-out sends (0: SIGTERM).
	void set_timeout_signal(int sig) { rec_.task.cancel_arg = sig; }
	// Whether the cancel signal, the kill at the cancel limit and the kill at destruction go to the
	// child's process group rather than to the child alone. The child is made the leader of a group
	// of its own (setpgid from here as soon as its pid is known; start() closes the gap before that
	// by calling setpgid(0, 0) in the child before exec). Set before the task is added.
	void set_process_group(bool on) { group_ = on; }

	// Queues the task to wait its turn; start() is called when it comes. Ignored while queued.
	template <class Q> void add(Q &q, bool first = false)
	{
		static_assert(
		    requires(D & d) { d.start(); },
		    "orvo::process_task<D>: add() needs pid_t start(), public or with "
		    "orvo::process_task<D> as a friend");
		if (rec_.task.queued)
			return;
		reset();
		(first ? runqueue_task_add_first : runqueue_task_add)(q.native(), &rec_.task, false);
	}
	// Queues the task as running for a child the caller started. Fails with EBUSY while queued.
	template <class Q> status adopt(Q &q, pid_t child_pid)
	{
		if (rec_.task.queued || rec_.proc.pending)
			return status::failure(EBUSY);
		reset();
		started_ = true;
		lead_group(child_pid);
		runqueue_process_add(q.native(), &rec_, child_pid);
		rec_.proc.cb = &exit_hook;
		return status();
	}
	// A waiting task ends at once; a running one gets sig (0: SIGTERM) and its cancel time-out.
	void cancel(int sig = 0) { runqueue_task_cancel(&rec_.task, sig); }
	// Ends the task now; a running child gets SIGKILL and is no longer waited for.
	void kill() { runqueue_task_kill(&rec_.task); }

	bool queued() const { return rec_.task.queued; }
	bool running() const { return rec_.task.running; }
	bool cancelled() const { return rec_.task.cancelled; }
	pid_t pid() const { return rec_.proc.pid; }
	// How the last run ended: whether a child was started, whether it was reaped, its status.
	bool started() const { return started_; }
	bool exited() const { return exited_; }
	int status_word() const { return status_; }

	runqueue_process *native() { return &rec_; }

      private:
	static process_task &of(runqueue_task *t) { return *reinterpret_cast<process_task *>(t); }
	static process_task &of(uloop_process *p)
	{
		return *reinterpret_cast<process_task *>(reinterpret_cast<char *>(p) -
		                                         offsetof(runqueue_process, proc));
	}
	static process_task &of(uloop_timeout *t)
	{
		return *reinterpret_cast<process_task *>(reinterpret_cast<char *>(t) -
		                                         offsetof(process_task, done_));
	}
	D &derived() { return static_cast<D &>(*this); }

	// As for streams: a handler of another signature would never be called, so it is a compile
	// error that names the signature wanted.
	static constexpr void check_handlers()
	{
		if constexpr (requires { &D::on_done; })
			static_assert(
			    requires(D & d) { d.on_done(); },
			    "orvo::process_task<D>: D's on_done must be void on_done()");
		if constexpr (requires { &D::on_cancel; })
			static_assert(
			    requires(D & d, int sig) { d.on_cancel(sig); },
			    "orvo::process_task<D>: D's on_cancel must be void on_cancel(int signo)");
		if constexpr (requires { &D::start; })
			static_assert(
			    requires(D & d) { pid_t(d.start()); },
			    "orvo::process_task<D>: D's start must be pid_t start()");
	}

	static constexpr auto run_op()
	{
		if constexpr (requires(D & d) { d.start(); })
			return &run_hook;
		else
			return static_cast<decltype(&run_hook)>(nullptr);
	}
	static const runqueue_task_type *type()
	{
		static constexpr runqueue_task_type t = {"process", run_op(), &cancel_hook, &kill_hook};
		return &t;
	}

	void lead_group(pid_t child_pid) const
	{
		if (group_)
			setpgid(child_pid, child_pid);
	}
	// Signals the child's group when asked to, or the child alone when it leads none.
	static void signal_child(pid_t child_pid, bool group, int sig)
	{
		if (child_pid <= 0)
			return;
		if (!group || (::kill(-child_pid, sig) < 0 && errno == ESRCH))
			::kill(child_pid, sig);
	}

	void reset()
	{
		started_ = false;
		exited_ = false;
		status_ = 0;
		rec_.proc.pid = 0;
	}

	static void run_hook(runqueue *q, runqueue_task *t)
	{
		process_task *self = &of(t);
		bool alive = true;
		self->alive_ = &alive;
		const bool group = self->group_;
		pid_t child_pid = -1;
		if constexpr (requires(D & d) { d.start(); })
			child_pid = self->derived().start();
		if (!alive) { // destroyed inside start(): it was killed, so is the child it started
			if (child_pid > 0)
				signal_child(child_pid, group, SIGKILL);
			return;
		}
		self->alive_ = nullptr;
		if (child_pid <= 0) {
			runqueue_task_complete(t);
			return;
		}
		self->started_ = true;
		self->lead_group(child_pid);
		runqueue_process_add(q, &self->rec_, child_pid);
		self->rec_.proc.cb = &exit_hook;
	}
	static void cancel_hook(runqueue *, runqueue_task *t, int sig)
	{
		process_task &self = of(t);
		signal_child(self.rec_.proc.pid, self.group_, sig ? sig : SIGTERM);
		if constexpr (requires(D & d, int k) { d.on_cancel(k); })
			of(t).derived().on_cancel(sig ? sig : SIGTERM); // the last use of the task
	}
	// As runqueue_process_kill_cb: stop waiting for the child, then SIGKILL it (or its group).
	static void kill_hook(runqueue *, runqueue_task *t)
	{
		process_task &self = of(t);
		uloop_remove_process(self.loop_->native(), &self.rec_.proc);
		signal_child(self.rec_.proc.pid, self.group_, SIGKILL);
	}
	// The loop reaped the child and unregistered the record.
	static void exit_hook(uloop_process *p, int ws)
	{
		process_task &self = of(p);
		self.exited_ = true;
		self.status_ = ws;
		runqueue_task_complete(&self.rec_.task);
	}
	// The library may still use the task after on_complete (a kill calls the type's kill), so the
	// owner hears of the end from a timer of its own, at the next pass.
	static void complete_hook(runqueue *, runqueue_task *t)
	{
		process_task &self = of(t);
		if (self.dying_ || self.done_.pending)
			return;
		uloop_timeout_set(&self.done_, 0);
		uloop_add_timeout(self.loop_->native(), &self.done_);
	}
	static void done_hook(uloop_timeout *t)
	{
		if constexpr (requires(D & d) { d.on_done(); })
			of(t).derived().on_done(); // the last use of the task
	}

	runqueue_process rec_;
	uloop_timeout done_;
	loop *loop_;
	bool *alive_ = nullptr;
	int status_ = 0;
	bool started_ = false;
	bool exited_ = false;
	bool dying_ = false;
	bool group_ = false;
};

// ---- signals ----

namespace detail
{
// How many live signal watches of this thread block each signal, and whether the first of them
// found it unblocked. The mask belongs to the thread, and watches may end in any order: a signal
// is unblocked when its last watch ends, and only if no one else had blocked it before.
struct signal_blocks {
	unsigned short watches[NSIG];
	bool unblock_at_end[NSIG];
};
inline thread_local signal_blocks thread_signal_blocks{};

// Blocks the signals of set for one watch more; 0 or the error number.
inline int block_signals(const sigset_t &set)
{
	sigset_t before;
	if (const int e = pthread_sigmask(SIG_BLOCK, &set, &before))
		return e;
	signal_blocks &b = thread_signal_blocks;
	for (int sig = 1; sig < NSIG; sig++)
		if (sigismember(&set, sig) == 1 && b.watches[sig]++ == 0)
			b.unblock_at_end[sig] = sigismember(&before, sig) != 1;
	return 0;
}

// One watch fewer for the signals of set.
inline void unblock_signals(const sigset_t &set)
{
	sigset_t ended;
	sigemptyset(&ended);
	signal_blocks &b = thread_signal_blocks;
	for (int sig = 1; sig < NSIG; sig++)
		if (sigismember(&set, sig) == 1 && --b.watches[sig] == 0 && b.unblock_at_end[sig])
			sigaddset(&ended, sig);
	pthread_sigmask(SIG_UNBLOCK, &ended, nullptr);
}
} // namespace detail

// Delivers signals through the loop instead of a handler: the signals are blocked in the calling
// thread while the object lives and read from a signalfd, so none is lost between a test and a
// wait. The handler is called as h(int signo) or h(signal_watch&, int signo), once per signal,
// and may destroy the object. Each signal stays blocked while any watch of it lives in the thread,
// whatever order the watches end in. Children inherit the blocked mask: a forked child should call
// unblock() before exec.
template <class F> class signal_watch
{
      public:
	signal_watch(loop &l, std::initializer_list<int> signals, F f = F())
	    : set_(make_set(signals)), w_(l, open(set_, err_), reader{this, std::move(f)})
	{
		static_assert(std::is_invocable_v<F &, signal_watch &, int> || std::is_invocable_v<F &, int>,
		              "orvo::signal_watch<H>: the handler must be callable as h(int signo) or "
		              "h(orvo::signal_watch<H> &, int signo)");
		if (w_.fd() >= 0)
			if (status s = w_.start(events::read); !s)
				err_ = s.error();
	}
	~signal_watch()
	{
		w_.release().reset();
		if (blocked_)
			detail::unblock_signals(set_);
	}
	signal_watch(const signal_watch &) = delete;
	signal_watch &operator=(const signal_watch &) = delete;

	status init_status() const { return err_ ? status::failure(err_) : status(); }
	// For a forked child before exec: the signals this object blocked, unblocked again.
	void unblock() const { pthread_sigmask(SIG_UNBLOCK, &set_, nullptr); }

      private:
	struct reader {
		signal_watch *owner;
		[[no_unique_address]] F f;
		// One signal per call: the watch is level-triggered, so the loop comes back for the next.
		void operator()(events)
		{
			signalfd_siginfo si;
			if (::read(owner->w_.fd(), &si, sizeof si) == ssize_t(sizeof si))
				detail::call(f, *owner, int(si.ssi_signo)); // the last use of the object
		}
	};

	static sigset_t make_set(std::initializer_list<int> signals)
	{
		sigset_t set;
		sigemptyset(&set);
		for (int s : signals)
			sigaddset(&set, s);
		return set;
	}
	unique_fd open(const sigset_t &set, int &err)
	{
		if (const int e = detail::block_signals(set)) {
			err = e;
			return unique_fd();
		}
		blocked_ = true;
		const int fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
		if (fd < 0)
			err = errno;
		return unique_fd(fd);
	}

	sigset_t set_;
	int err_ = 0;
	bool blocked_ = false;
	watch<reader> w_;
};

template <class F> signal_watch(loop &, std::initializer_list<int>, F) -> signal_watch<F>;

// ---- sockets ----

// A socket from the flag word (see usock.h): for a network socket host and service go to the
// resolver; with sock::local, host is the path.
inline result<unique_fd> open_socket(sock flags, const char *host, const char *service)
{
	const int fd = usock(int(flags), host, service);
	if (fd < 0)
		return status::from_errno();
	return unique_fd(fd);
}
inline result<unique_fd> open_socket(sock flags, const char *host, uint16_t port)
{
	char service[8];
	snprintf(service, sizeof service, "%u", unsigned(port));
	return open_socket(flags, host, service);
}
// Waits for a non-blocking connect to finish: success, the connection's error, ETIMEDOUT when
// the time ran out first, or the error of the wait itself (EINTR when a signal came).
template <class Rep, class Period> status wait_connected(int fd, std::chrono::duration<Rep, Period> timeout)
{
	const int r = usock_wait_ready(fd, detail::to_ms(timeout));
	if (r == 0)
		return status();
	return status::failure(r < 0 ? -r : r);
}

} // namespace orvo

#endif

// SPDX-License-Identifier: ISC
// <orvo/loop.hpp>: the loop, timers, watched descriptors and children.
#ifndef ORVO_LOOP_HPP
#define ORVO_LOOP_HPP

#include <stdint.h>

#include <optional>

#include "core.hpp"

// The C headers declare a buffer's data area as a flexible array member, which ISO C++ lacks.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#include "uloop.h"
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
template <> struct is_flag_set<events> : std::true_type {
};

namespace detail
{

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

} // namespace detail

// ---- the loop ----

class loop;

namespace detail
{
// A wrapper's hold on its loop, counted so that a loop destroyed before its users aborts instead
// of leaving them pointing at freed memory. Copying a hold is what a moved wrapper does.
class loop_hold
{
      public:
	explicit loop_hold(loop &l);
	loop_hold(const loop_hold &o);
	loop_hold &operator=(const loop_hold &o);
	~loop_hold();
	loop *operator->() const { return l_; }

      private:
	loop *l_;
};
} // namespace detail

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
	friend class detail::loop_hold;

	void attach() { ++users_; }
	void detach() { --users_; }

	uloop l_;
	int users_ = 0;
	int err_ = 0;
};

namespace detail
{
inline loop_hold::loop_hold(loop &l) : l_(&l)
{
	l.attach();
}
inline loop_hold::loop_hold(const loop_hold &o) : l_(o.l_)
{
	l_->attach();
}
inline loop_hold &loop_hold::operator=(const loop_hold &o)
{
	o.l_->attach();
	l_->detach();
	l_ = o.l_;
	return *this;
}
inline loop_hold::~loop_hold()
{
	l_->detach();
}

// Makes the copy `to` of a timer or child record take the place of `from` in its loop's list;
// `from` is left idle.
template <class R> void take_place(R &to, R &from)
{
	if (from.pending) {
		relink(to.list, from.list);
		from.pending = false;
	}
}

// Moves a descriptor and its registration from one record to another: the same interest, and the
// loop's notes of end of input and error kept. -1 with errno when the new registration failed.
inline int move_registration(uloop *l, uloop_fd &to, uloop_fd &from)
{
	const bool was_registered = from.registered;
	const uint8_t flags = from.flags;
	const bool eof = from.eof, error = from.error;
	uloop_remove_fd(l, &from);
	to.fd = std::exchange(from.fd, -1);
	to.flags = flags;
	to.eof = eof;
	to.error = error;
	if (!was_registered)
		return 0;
	const int r = uloop_add_fd(l, &to, flags);
	if (r == 0) { // a new registration clears both notes
		to.eof = eof;
		to.error = error;
	}
	return r;
}
} // namespace detail

// ---- timers ----

// A one-shot timer; the handler, called as h() or h(timer&), may start it again. The timer is
// idle while its handler runs, so the handler may also destroy or move it.
template <class F> class timer : private uloop_timeout
{
      public:
	explicit timer(loop &l, F f = F()) : uloop_timeout(), loop_(l), f_(std::move(f))
	{
		static_assert(std::is_invocable_v<F &, timer &> || std::is_invocable_v<F &>,
		              "orvo::timer<H>: the handler must be callable as h() or h(orvo::timer<H> &)");
		cb = &fire;
	}
	~timer() { stop(); }
	// The new timer takes the other's place in the loop's list: same expiry, same order.
	timer(timer &&o) noexcept : uloop_timeout(o.rec()), loop_(o.loop_), f_(std::move(o.f_))
	{
		detail::take_place(rec(), o.rec());
	}
	timer &operator=(timer &&o) noexcept requires std::is_move_assignable_v<F>
	{
		if (this != &o) {
			stop();
			loop_ = o.loop_;
			rec() = o.rec();
			cb = &fire;
			f_ = std::move(o.f_);
			detail::take_place(rec(), o.rec());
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

	static void fire(uloop_timeout *t)
	{
		timer &self = *static_cast<timer *>(t);
		detail::call(self.f_, self); // the last use of the timer
	}

	detail::loop_hold loop_;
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
	watch(loop &l, unique_fd d, F f = F()) : uloop_fd(), loop_(l), f_(std::move(f))
	{
		static_assert(std::is_invocable_v<F &, watch &, events> || std::is_invocable_v<F &, events>,
		              "orvo::watch<H>: the handler must be callable as h(orvo::events) or "
		              "h(orvo::watch<H> &, orvo::events)");
		cb = &fire;
		uloop_fd::fd = d.release();
	}
	~watch() { close_fd(); }
	watch(watch &&o) noexcept : uloop_fd(), loop_(o.loop_), f_(std::move(o.f_))
	{
		cb = &fire;
		take(o);
	}
	watch &operator=(watch &&o) noexcept requires std::is_move_assignable_v<F>
	{
		if (this != &o) {
			close_fd();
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
	void take(watch &o) { (void)detail::move_registration(loop_->native(), *this, o); }
	static void fire(uloop_fd *d, unsigned int ev)
	{
		watch &self = *static_cast<watch *>(d);
		detail::call(self.f_, self, events(ev)); // the last use of the record
	}

	detail::loop_hold loop_;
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
	explicit child(loop &l, F f = F()) : uloop_process(), loop_(l), f_(std::move(f))
	{
		static_assert(std::is_invocable_v<F &, child &, int> || std::is_invocable_v<F &, int>,
		              "orvo::child<H>: the handler must be callable as h(int status) or "
		              "h(orvo::child<H> &, int status)");
		cb = &fire;
	}
	~child() { stop(); }
	child(child &&o) noexcept : uloop_process(o.rec()), loop_(o.loop_), f_(std::move(o.f_))
	{
		detail::take_place(rec(), o.rec());
	}
	child &operator=(child &&o) noexcept requires std::is_move_assignable_v<F>
	{
		if (this != &o) {
			stop();
			loop_ = o.loop_;
			rec() = o.rec();
			cb = &fire;
			f_ = std::move(o.f_);
			detail::take_place(rec(), o.rec());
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

	static void fire(uloop_process *p, int ws)
	{
		child &self = *static_cast<child *>(p);
		detail::call(self.f_, self, ws); // the last use of the record
	}

	detail::loop_hold loop_;
	[[no_unique_address]] F f_;
};

template <class F> child(loop &, F) -> child<F>;

} // namespace orvo

#endif

// SPDX-License-Identifier: ISC
// <orvo/co.hpp>: coroutines for daemons. A task is a C++20 coroutine that awaits the loop's events
// as values: a time, a descriptor's readiness, a stream's next line or its written output, a
// child's exit, a place on a task queue.
//
// Nothing here throws, needs RTTI or the C++ runtime. A frame comes from malloc through the
// promise's own allocation function; when malloc fails the task comes back empty (false), and
// scope::spawn says ENOMEM: a failed allocation is reported, not thrown. An awaitable lives in the
// frame of the task that awaits it and holds its registration there (timer, descriptor, child
// record, queue task), so it needs no allocation of its own.
//
// Cancellation is destruction: destroying a task suspended on an awaitable destroys its frame,
// whose awaitables withdraw their registrations at once; nothing fires afterwards. A task awaited
// by another belongs to the awaiting frame and goes with it.
#ifndef ORVO_CO_HPP
#define ORVO_CO_HPP

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/types.h>

#include <coroutine>
#include <new>
#include <string_view>

#include "loop.hpp"
#include "stream.hpp"

// The C headers declare a buffer's data area as a flexible array member, which ISO C++ lacks.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#include "runqueue.h"
#pragma GCC diagnostic pop

namespace orvo::co
{

template <class T = void> class task;
class scope;

namespace detail
{

// A spawned task's place in its scope's list; a circular list with the scope's head.
struct spawn_link {
	spawn_link *prev = this, *next = this;
	std::coroutine_handle<> frame;

	void unlink()
	{
		prev->next = next;
		next->prev = prev;
		prev = next = this;
	}
};

// What every task's promise has: the frame's memory from malloc, the lazy start, the awaiting
// frame to continue and, for a spawned task, its place in the scope.
struct promise_base {
	static void *operator new(size_t size) noexcept { return malloc(size); }
	static void operator delete(void *p) noexcept { free(p); }

	std::suspend_always initial_suspend() noexcept { return {}; }
	[[noreturn]] void unhandled_exception() noexcept { abort(); } // no exceptions are built in

	std::coroutine_handle<> continuation;
	spawn_link link;
	bool spawned = false;

	~promise_base() { link.unlink(); }
};

// At its end a task continues the frame that awaited it; a spawned one frees itself.
struct final_step {
	bool await_ready() noexcept { return false; }
	template <class P> std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept
	{
		promise_base &p = h.promise();
		if (p.continuation)
			return p.continuation;
		if (p.spawned)
			h.destroy();
		return std::noop_coroutine();
	}
	void await_resume() noexcept {}
};

template <class T> struct promise : promise_base {
	promise() {}
	~promise()
	{
		if (has_value)
			value.~T();
	}

	task<T> get_return_object() noexcept;
	static task<T> get_return_object_on_allocation_failure() noexcept;
	final_step final_suspend() noexcept { return {}; }
	template <class V> void return_value(V &&v)
	{
		new (&value) T(std::forward<V>(v));
		has_value = true;
	}

	union {
		T value;
	};
	bool has_value = false;
};

template <> struct promise<void> : promise_base {
	task<void> get_return_object() noexcept;
	static task<void> get_return_object_on_allocation_failure() noexcept;
	final_step final_suspend() noexcept { return {}; }
	void return_void() noexcept {}
};

} // namespace detail

// A coroutine that starts when first awaited (or spawned) and yields a T. Awaiting it transfers to
// it directly and comes back when it returns. Destroying it destroys its frame, whatever the frame
// waits for. Empty (false) when its frame could not be allocated: awaiting an empty task is a
// program error that aborts with a message; scope::spawn reports it as ENOMEM.
template <class T> class [[nodiscard]] task
{
      public:
	using promise_type = detail::promise<T>;

	task() = default;
	~task()
	{
		if (h_)
			h_.destroy();
	}
	task(task &&o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
	task &operator=(task &&o) noexcept
	{
		if (this != &o) {
			if (h_)
				h_.destroy();
			h_ = std::exchange(o.h_, nullptr);
		}
		return *this;
	}
	task(const task &) = delete;
	task &operator=(const task &) = delete;

	// Whether the task has a frame: false after a failed allocation or once moved from.
	explicit operator bool() const { return bool(h_); }
	// Whether it ran to its end.
	bool done() const { return h_ && h_.done(); }

	struct awaiter {
		std::coroutine_handle<promise_type> h;

		bool await_ready() const noexcept { return h.done(); }
		std::coroutine_handle<> await_suspend(std::coroutine_handle<> caller) noexcept
		{
			h.promise().continuation = caller;
			return h;
		}
		T await_resume() noexcept
		{
			if constexpr (!std::is_void_v<T>)
				return std::move(h.promise().value);
		}
	};
	awaiter operator co_await() noexcept
	{
		if (!h_)
			orvo::detail::misuse(
			    "orvo::co::task: awaited without a frame (its allocation failed)");
		return awaiter{h_};
	}

      private:
	friend promise_type;
	friend class scope;
	explicit task(std::coroutine_handle<promise_type> h) : h_(h) {}

	std::coroutine_handle<promise_type> h_;
};

namespace detail
{
template <class T> task<T> promise<T>::get_return_object() noexcept
{
	return task<T>(std::coroutine_handle<promise>::from_promise(*this));
}
template <class T> task<T> promise<T>::get_return_object_on_allocation_failure() noexcept
{
	return task<T>();
}
inline task<void> promise<void>::get_return_object() noexcept
{
	return task<void>(std::coroutine_handle<promise>::from_promise(*this));
}
inline task<void> promise<void>::get_return_object_on_allocation_failure() noexcept
{
	return task<void>();
}
} // namespace detail

// Owns tasks that run on their own: spawn() starts one at once (it runs up to its first
// suspension), and its frame is freed when it returns. Destroying the scope, or cancel(),
// destroys the frames of the tasks still suspended, which withdraws what they wait for. A daemon
// keeps one scope beside its loop and destroys or cancels it before the loop; the scope must not
// be destroyed from inside one of its own tasks.
class scope
{
      public:
	scope() = default;
	~scope() { cancel(); }
	scope(const scope &) = delete;
	scope &operator=(const scope &) = delete;

	// Starts the task and takes it over; ENOMEM for a task whose frame could not be allocated.
	status spawn(task<void> t)
	{
		if (!t)
			return status::failure(ENOMEM);
		const std::coroutine_handle<detail::promise<void>> h = std::exchange(t.h_, nullptr);
		detail::promise_base &p = h.promise();
		p.spawned = true;
		p.link.frame = h;
		p.link.next = &head_;
		p.link.prev = head_.prev;
		head_.prev->next = &p.link;
		head_.prev = &p.link;
		h.resume();
		return status();
	}
	// Destroys every task still suspended, oldest first.
	void cancel()
	{
		while (head_.next != &head_)
			head_.next->frame.destroy(); // the promise's destructor unlinks it
	}
	bool empty() const { return head_.next == &head_; }
	// The tasks suspended now (counted by a walk).
	size_t size() const
	{
		size_t n = 0;
		for (const detail::spawn_link *l = head_.next; l != &head_; l = l->next)
			n++;
		return n;
	}

      private:
	detail::spawn_link head_;
};

// ---- the loop's events ----

// A sleep on the loop's timer: resumes after d, never before. Zero or less does not suspend: the
// loop runs every timer due at one reading of its clock, a timer added meanwhile with it, so a
// timer due at once would not let the loop go on to its descriptors either.
class sleep_awaiter : private uloop_timeout
{
      public:
	sleep_awaiter(loop &l, int ms) : uloop_timeout(), loop_(l), ms_(ms) { cb = &fire; }
	~sleep_awaiter()
	{
		if (uloop_timeout::pending)
			uloop_timeout_cancel(this);
	}
	sleep_awaiter(const sleep_awaiter &) = delete;
	sleep_awaiter &operator=(const sleep_awaiter &) = delete;

	bool await_ready() const noexcept { return ms_ <= 0; }
	void await_suspend(std::coroutine_handle<> h) noexcept
	{
		h_ = h;
		orvo::detail::set_expiry(*this, ms_);
		uloop_add_timeout(loop_->native(), this);
	}
	void await_resume() const noexcept {}

      private:
	static void fire(uloop_timeout *t) { static_cast<sleep_awaiter *>(t)->h_.resume(); }

	orvo::detail::loop_hold loop_;
	std::coroutine_handle<> h_;
	int ms_;
};

template <class Rep, class Period> sleep_awaiter sleep(loop &l, std::chrono::duration<Rep, Period> d)
{
	return sleep_awaiter(l, orvo::detail::to_ms(d));
}

// A descriptor's readiness: registered when awaited, removed when it fires or is destroyed. The
// descriptor is the caller's; its blocking mode is left alone. The value is the events reported
// (an error or hang-up reports readiness: the next read or write tells which), or the error of a
// registration the loop refused (a regular file, a descriptor closed meanwhile).
class ready_awaiter : private uloop_fd
{
      public:
	ready_awaiter(loop &l, int descriptor, events want) : uloop_fd(), loop_(l), want_(want)
	{
		cb = &fire;
		uloop_fd::fd = descriptor;
	}
	~ready_awaiter() { uloop_remove_fd(loop_->native(), this); } // also drops a batch's entries
	ready_awaiter(const ready_awaiter &) = delete;
	ready_awaiter &operator=(const ready_awaiter &) = delete;

	bool await_ready() const noexcept { return false; }
	bool await_suspend(std::coroutine_handle<> h) noexcept
	{
		h_ = h;
		if (uloop_add_fd(loop_->native(), this, unsigned(want_ | events::blocking)) == 0)
			return true;
		err_ = errno ? errno : EIO;
		return false;
	}
	result<events> await_resume() const noexcept
	{
		if (err_)
			return status::failure(err_);
		return got_;
	}

      private:
	static void fire(uloop_fd *d, unsigned int ev)
	{
		ready_awaiter &self = *static_cast<ready_awaiter *>(d);
		uloop_remove_fd(self.loop_->native(), d);
		self.got_ = events(ev) & (events::read | events::write);
		if (self.got_ == events::none) // an error or hang-up without either bit
			self.got_ = self.want_ & (events::read | events::write);
		self.h_.resume();
	}

	orvo::detail::loop_hold loop_;
	std::coroutine_handle<> h_;
	events want_;
	events got_ = events::none;
	int err_ = 0;
};

inline ready_awaiter readable(loop &l, int descriptor)
{
	return ready_awaiter(l, descriptor, events::read);
}
inline ready_awaiter writable(loop &l, int descriptor)
{
	return ready_awaiter(l, descriptor, events::write);
}

// A child's exit: the value is its wait status. As with orvo::child, children are reaped only in a
// pass after loop::reap_children() (set it on SIGCHLD, or let a signal_watch do it).
class exit_awaiter : private uloop_process
{
      public:
	exit_awaiter(loop &l, pid_t child_pid) : uloop_process(), loop_(l)
	{
		cb = &fire;
		uloop_process::pid = child_pid;
	}
	~exit_awaiter()
	{
		if (uloop_process::pending)
			uloop_remove_process(loop_->native(), this);
	}
	exit_awaiter(const exit_awaiter &) = delete;
	exit_awaiter &operator=(const exit_awaiter &) = delete;

	bool await_ready() const noexcept { return false; }
	void await_suspend(std::coroutine_handle<> h) noexcept
	{
		h_ = h;
		uloop_add_process(loop_->native(), this);
	}
	int await_resume() const noexcept { return status_; }

      private:
	static void fire(uloop_process *p, int ws)
	{
		exit_awaiter &self = *static_cast<exit_awaiter *>(p);
		self.status_ = ws;
		self.h_.resume();
	}

	orvo::detail::loop_hold loop_;
	std::coroutine_handle<> h_;
	int status_ = 0;
};

inline exit_awaiter exited(loop &l, pid_t pid)
{
	return exit_awaiter(l, pid);
}

// ---- a place on a task queue ----

// A task on a task queue whose work is the code of the coroutine that holds it. A local of the
// coroutine: co_await place waits for its turn and is true once it runs, false when it left the
// queue without running (cancelled while waiting, the queue killed or destroyed). The place is
// held until release() or destruction, which complete the task and let the next one start. A
// running place asked to stop (the queue's cancel, its run time-out) shows it in cancelled(); one
// killed meanwhile shows it in killed(). Destroying a waiting place takes it off the queue. The
// queue must outlive the place.
class place
{
      public:
	template <class Q> explicit place(Q &q) : rec_(), wake_(), queue_(q.native())
	{
		static_assert(std::is_standard_layout_v<place>, "the record must open the place");
		static_assert(offsetof(place, rec_) == 0);
		rec_.type = type();
		rec_.on_complete = &complete_hook;
		wake_.cb = &wake_hook;
	}
	~place() { release(); }
	place(const place &) = delete;
	place &operator=(const place &) = delete;

	// Time limits: after run, the place is cancelled; after cancel, killed (zero: none).
	template <class R1, class P1, class R2 = int, class P2 = std::milli>
	void set_timeouts(std::chrono::duration<R1, P1> run_limit,
	                  std::chrono::duration<R2, P2> cancel_limit = std::chrono::duration<R2, P2>::zero())
	{
		rec_.run_timeout_ms = orvo::detail::to_ms(run_limit);
		rec_.cancel_timeout_ms = orvo::detail::to_ms(cancel_limit);
	}

	struct awaiter {
		place &p;
		bool await_ready() const noexcept { return p.rec_.running; }
		void await_suspend(std::coroutine_handle<> h) noexcept
		{
			p.h_ = h;
			p.outcome_ = false;
			if (!p.rec_.queued)
				runqueue_task_add(p.queue_, &p.rec_, false);
		}
		bool await_resume() const noexcept { return p.rec_.running || p.outcome_; }
	};
	awaiter operator co_await() noexcept { return awaiter{*this}; }

	// Gives the place up: a running task completes, a waiting one leaves the queue.
	void release()
	{
		h_ = nullptr;
		runqueue_task_complete(&rec_);
		if (wake_.pending)
			uloop_timeout_cancel(&wake_);
	}
	bool running() const { return rec_.running; }
	bool cancelled() const { return cancelled_; }
	bool killed() const { return killed_; }

      private:
	static place &of(runqueue_task *t) { return *reinterpret_cast<place *>(t); }
	static place &of(uloop_timeout *t)
	{
		return *reinterpret_cast<place *>(reinterpret_cast<char *>(t) - offsetof(place, wake_));
	}
	static const runqueue_task_type *type()
	{
		static constexpr runqueue_task_type t = {"coroutine", &run_hook, &cancel_hook, &kill_hook};
		return &t;
	}

	// The queue still uses the task after these hooks, so the coroutine resumes from a timer of
	// the place's own, at the next pass, and may then release or destroy the place.
	void wake(bool outcome)
	{
		outcome_ = outcome;
		if (!h_ || wake_.pending)
			return;
		uloop_timeout_set(&wake_, 0);
		uloop_add_timeout(queue_->loop, &wake_);
	}
	static void run_hook(runqueue *, runqueue_task *t)
	{
		place &self = of(t);
		self.cancelled_ = self.killed_ = false;
		self.wake(true);
	}
	static void cancel_hook(runqueue *, runqueue_task *t, int) { of(t).cancelled_ = true; }
	static void kill_hook(runqueue *, runqueue_task *t) { of(t).killed_ = true; }
	// Left the queue: ended while waiting, or completed or killed while running.
	static void complete_hook(runqueue *, runqueue_task *t)
	{
		place &self = of(t);
		if (self.h_ && !self.wake_.pending)
			self.wake(false);
	}
	static void wake_hook(uloop_timeout *t)
	{
		place &self = of(t);
		const std::coroutine_handle<> h = std::exchange(self.h_, nullptr);
		if (h)
			h.resume();
	}

	runqueue_task rec_;
	uloop_timeout wake_;
	runqueue *queue_;
	std::coroutine_handle<> h_;
	bool outcome_ = false;
	bool cancelled_ = false;
	bool killed_ = false;
};

// ---- streams ----

// Why a read from a stream ended without its bytes.
enum class read_end : uint8_t {
	none,     // the bytes are there
	too_long, // no '\n' within the limit: the bytes stay, peek() shows them; drop them or end
	eof,      // the end of input; an unfinished last line is left for peek()
	error,    // a write error, an error or hang-up on the descriptor: error() tells which
	idle,     // the stream's idle time-out passed without input
};

// The value of a read from a stream: the text, or why there is none.
struct input {
	std::string_view text; // the line ('\n' included) or the bytes; empty unless end is none
	read_end end = read_end::none;
	int error = 0; // for read_end::error: the stream's error number, EIO when none is known

	explicit operator bool() const { return end == read_end::none; }
};

// A descriptor stream for coroutines: orvo::stream's reading, writing and state, plus awaitables
// for the next line, some bytes and the written output. One task may wait to read and one to
// write at a time. The text a read gives stays valid until the next read is awaited, which consumes
// it first (or until consume()). With an idle time-out, a read that finds no input for that long
// ends with read_end::idle; the timer is armed once per time-out, not per read. Not movable: a
// waiting task points into it.
class stream : public orvo::stream<stream>
{
	using base = orvo::stream<stream>;

      public:
	stream(loop &l, unique_fd d, const stream_limits &lim = {}) : base(l, std::move(d), lim), loop_(l)
	{
		idle_.cb = &idle_hook;
		idle_.owner = this;
	}
	// A task still waiting on the stream stays suspended until it is itself destroyed.
	~stream()
	{
		if (alive_)
			*alive_ = false;
		if (reader_)
			reader_->state_ = read_awaiter::wait_state::orphaned;
		if (writer_)
			writer_->orphaned_ = true;
		if (idle_.pending)
			uloop_timeout_cancel(&idle_);
	}
	stream(stream &&) = delete;
	stream &operator=(stream &&) = delete;

	// Ends reads with read_end::idle once d passes without input; zero turns it off.
	template <class Rep, class Period> void set_idle_timeout(std::chrono::duration<Rep, Period> d)
	{
		const int ms = orvo::detail::to_ms(d);
		idle_ms_ = ms > 0 ? ms : 0;
		idle_out_ = false;
		if (idle_.pending)
			uloop_timeout_cancel(&idle_);
		if (idle_ms_) {
			last_input_ = utick_now();
			orvo::detail::set_expiry(idle_, idle_ms_);
			uloop_add_timeout(loop_->native(), &idle_);
		}
	}

	// Consumes the text the last read gave, then drops n more bytes from the front.
	void consume(size_t n)
	{
		settle();
		base::consume(n);
	}

	class read_awaiter
	{
	      public:
		// A limit of 0 reads some bytes rather than a line.
		read_awaiter(stream &s, size_t limit) : s_(s), limit_(limit) {}
		~read_awaiter()
		{
			// Only a read still waiting is the stream's reader: one that ended at once (every
			// line already buffered) or was resumed leaves without reaching into the stream.
			if (state_ == wait_state::waiting && s_.reader_ == this)
				s_.reader_ = nullptr;
		}
		read_awaiter(const read_awaiter &) = delete;
		read_awaiter &operator=(const read_awaiter &) = delete;

		bool await_ready() noexcept
		{
			s_.settle();
			return check();
		}
		void await_suspend(std::coroutine_handle<> h) noexcept
		{
			h_ = h;
			state_ = wait_state::waiting;
			s_.reader_ = this;
		}
		input await_resume() const noexcept { return {{text_, size_}, end_, error_}; }

	      private:
		friend class stream;

		// Whether the read can end now, with its value set: written out inline, since it runs once
		// for every line and once more for every wait; only an ending stream takes the call.
		bool check()
		{
			if (s_.buffered() > 0) {
				const std::string_view v = s_.peek();
				if (!limit_)
					return give(v);
				if (const size_t end = v.find('\n'); end < limit_)
					return give(std::string_view(v.data(), end + 1));
				// As next_line: too long once the limit, the buffer or the buffer's end is
				// reached.
				if (v.size() >= limit_ ||
				    v.size() >= size_t(s_.native()->stream.read_bufs.buf_size) ||
				    size_t(s_.buffered()) > v.size())
					return end(read_end::too_long);
			}
			if (!s_.eof() && !s_.write_error() && !s_.hangup() && !s_.idle_out_)
				return false;
			return ending();
		}
		[[gnu::noinline]] bool ending()
		{
			if (s_.eof())
				return end(read_end::eof);
			if (s_.write_error() || s_.hangup())
				return end(read_end::error);
			return end(read_end::idle);
		}
		bool give(std::string_view text)
		{
			text_ = text.data();
			size_ = text.size();
			end_ = read_end::none;
			error_ = 0;
			s_.taken_ = text.size();
			return true;
		}
		bool end(read_end why)
		{
			text_ = nullptr;
			size_ = 0;
			end_ = why;
			error_ = why != read_end::error ? 0 : s_.error() ? s_.error() : EIO;
			return true;
		}

		// Whether the stream points to the read: from its suspension until the stream resumes it
		// or goes first.
		enum class wait_state : uint8_t { none, waiting, orphaned };

		stream &s_;
		wait_state state_ = wait_state::none;
		size_t limit_;
		std::coroutine_handle<> h_;
		// What await_resume() gives, left unset until give() or end() sets all of it (the read
		// always ends through one of them before it resumes): not stored twice for every line.
		const char *text_;
		size_t size_;
		read_end end_;
		int error_;
	};

	// The next complete line, '\n' included, at most limit bytes long (see next_line()).
	read_awaiter line(size_t limit = SIZE_MAX) { return read_awaiter(*this, limit ? limit : 1); }
	// The oldest bytes not yet consumed, as many as one read buffer holds.
	read_awaiter some() { return read_awaiter(*this, 0); }

	class write_awaiter
	{
	      public:
		write_awaiter(stream &s, size_t below) : s_(s), below_(below) {}
		~write_awaiter()
		{
			if (!orphaned_ && s_.writer_ == this)
				s_.writer_ = nullptr;
		}
		write_awaiter(const write_awaiter &) = delete;
		write_awaiter &operator=(const write_awaiter &) = delete;

		// What a task writes from inside on_read waits for on_read's end, and the write that
		// then sends it reports to nobody: the wait sends what is pending first, so that only a
		// descriptor that takes no more makes it wait, for the loop's own flush to end it.
		bool await_ready() noexcept
		{
			if (check())
				return true;
			(void)s_.flush();
			return check();
		}
		void await_suspend(std::coroutine_handle<> h) noexcept
		{
			h_ = h;
			s_.writer_ = this;
		}
		status await_resume() const noexcept { return err_ ? status::failure(err_) : status(); }

	      private:
		friend class stream;

		bool check()
		{
			if (s_.write_error() || s_.hangup()) {
				err_ = s_.error() ? s_.error() : EIO;
				return true;
			}
			return size_t(s_.pending()) <= below_;
		}

		stream &s_;
		bool orphaned_ = false; // the stream went first
		size_t below_;
		std::coroutine_handle<> h_;
		int err_ = 0;
	};

	// Waits until at most below bytes wait to be written (zero: everything written); the error
	// of a write failure or hang-up otherwise.
	write_awaiter written(size_t below = 0) { return write_awaiter(*this, below); }

      private:
	friend base;

	// Consumes the text the last read gave. From a chain that reading does not wait on, that
	// leaves it so and arms nothing: what the descriptor is registered for stays right, and the
	// stream's bookkeeping after a consume is skipped, once per line.
	void settle()
	{
		if (!taken_)
			return;
		ustream &s = native()->stream;
		if (s.read_blocked)
			base::consume(std::exchange(taken_, 0));
		else
			ustream_consume(&s, int(std::exchange(taken_, 0))); // within one buffer
	}

	// Resumes the waiting reader when its read can end, then the waiting writer when its wait
	// can; either may destroy the stream, which ends the walk.
	void wake()
	{
		bool alive = true;
		alive_ = &alive;
		if (read_awaiter *r = reader_; r && r->check()) {
			reader_ = nullptr;
			r->state_ = read_awaiter::wait_state::none;
			r->h_.resume();
			if (!alive)
				return;
		}
		if (write_awaiter *w = writer_; w && w->check()) {
			writer_ = nullptr;
			w->h_.resume();
			if (!alive)
				return;
		}
		alive_ = nullptr;
	}

	void on_read(int)
	{
		if (idle_ms_)
			last_input_ = utick_now();
		if (reader_ && reader_->check()) {
			read_awaiter *r = std::exchange(reader_, nullptr);
			r->state_ = read_awaiter::wait_state::none;
			r->h_.resume(); // the last use of the stream
		}
	}
	void on_write(int)
	{
		if (writer_ && writer_->check()) {
			write_awaiter *w = std::exchange(writer_, nullptr);
			w->h_.resume(); // the last use of the stream
		}
	}
	void on_state() { wake(); }

	// The idle timer fires once per time-out: a stream that had input meanwhile gets the rest of
	// its time, counted from that input.
	static void idle_hook(uloop_timeout *t)
	{
		stream &self = *static_cast<idle_timer *>(t)->owner;
		const int64_t left_us = int64_t(self.idle_ms_) * 1000 - (utick_now() - self.last_input_);
		if (left_us > 0) {
			orvo::detail::set_expiry(self.idle_, int((left_us + 999) / 1000));
			uloop_add_timeout(self.loop_->native(), &self.idle_);
			return;
		}
		self.idle_out_ = true;
		self.wake();
	}

	orvo::detail::loop_hold loop_;
	read_awaiter *reader_ = nullptr;
	write_awaiter *writer_ = nullptr;
	bool *alive_ = nullptr;
	size_t taken_ = 0;
	struct idle_timer : uloop_timeout {
		stream *owner;
	};
	idle_timer idle_{};
	int64_t last_input_ = 0;
	int idle_ms_ = 0;
	bool idle_out_ = false;
};

} // namespace orvo::co

#endif

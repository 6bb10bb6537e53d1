// SPDX-License-Identifier: ISC
// <orvo/core.hpp>: what every part of the C++ interface shares: flag sets, errors as
// values, the owned descriptor, handlers and the calls into them.
#ifndef ORVO_CORE_HPP
#define ORVO_CORE_HPP

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

// libstdc++'s <chrono> brings calendars and time zones along (about 46 000 lines); durations
// alone are in one of its own headers.
#if defined(__GLIBCXX__) && __has_include(<bits/chrono.h>)
#include <bits/chrono.h>
#else
#include <chrono>
#endif
#include <type_traits>
#include <utility>

namespace orvo
{

// The enumerations that are flag sets say so by a specialisation of this.
template <class E> struct is_flag_set : std::false_type {
};
template <class E>
concept flag_set = is_flag_set<E>::value;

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

} // namespace orvo

#endif

// Internal helpers shared by the modules: circular list operations, the enclosing-record helper
// and the errno keeper.
#pragma once

#include <errno.h>

#include "uloop.h"

namespace orvo
{

inline void list_init(list_link *head)
{
	head->next = head;
	head->prev = head;
}

inline bool list_empty(const list_link *head)
{
	return head->next == head;
}

// Inserts x before n; inserting before the head appends at the tail.
inline void list_insert_before(list_link *x, list_link *n)
{
	x->prev = n->prev;
	x->next = n;
	n->prev->next = x;
	n->prev = x;
}

// Unlinks x and leaves both of its references null.
inline void list_unlink(list_link *x)
{
	x->next->prev = x->prev;
	x->prev->next = x->next;
	x->next = nullptr;
	x->prev = nullptr;
}

// Milliseconds from b to a: whole seconds and the truncated microsecond part, each on its own.
// Every expiry in the loop is ordered and tested by this one rule. The sum is taken modulo 2^32,
// as a signed 32-bit result, so times more than about 24.8 days apart wrap instead of trapping.
inline int timeval_diff_ms(const timeval &a, const timeval &b)
{
	const int64_t sec = static_cast<int64_t>(a.tv_sec) - b.tv_sec;
	const int64_t usec = static_cast<int64_t>(a.tv_usec) - b.tv_usec;
	return static_cast<int>(static_cast<uint32_t>(sec * 1000 + usec / 1000));
}

// The record that embeds *m as its member `field`, e.g. enclosing(s, &ustream_fd::stream).
template <class Outer, class Member> inline Outer *enclosing(Member *m, Member Outer::*field)
{
	// The member's offset, taken from an object that is never constructed; the compiler folds it.
	union probe {
		char none;
		Outer outer;
		probe() {}
		~probe() {}
	};
	probe p;
	const auto offset = reinterpret_cast<char *>(&(p.outer.*field)) - reinterpret_cast<char *>(&p.outer);
	return reinterpret_cast<Outer *>(reinterpret_cast<char *>(m) - offset);
}

// Puts errno back as it was when the keeper was made, on restore() and when it goes out of scope,
// so that clean-up calls do not replace the error number the caller is to see.
struct errno_keeper {
	int saved = errno;
	void restore() const { errno = saved; }
	~errno_keeper() { restore(); }
};

} // namespace orvo

/* SPDX-License-Identifier: ISC */
// Circular doubly linked lists of list_link: an empty head points at itself, an unlinked element
// at null.
#pragma once

#include "list_link.h"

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

// Moves the elements from first up to (not including) end, a non-empty run of one list, to the
// head `to`, which need not be initialised; their order is kept.
inline void list_splice_out(list_link *first, list_link *end, list_link *to)
{
	list_link *last = end->prev;
	first->prev->next = end;
	end->prev = first->prev;
	to->next = first;
	to->prev = last;
	first->prev = to;
	last->next = to;
}

} // namespace orvo

// SPDX-License-Identifier: ISC
// The list component the task queue walks. A walk keeps two marks, parked on elements through
// their `iterator` field: `next`, the element to visit after the current one, and `last`, the
// last element it will visit. Unlinking an element moves the marks parked on it, `next` forward
// and `last` backward, so neither ever refers to an unlinked element. Additions go to either end
// of the list, outside the span between the two marks, which is why the walk never reaches them
// (and why a callback that re-adds its element cannot make it run on).
#include "safe_list.h"

#include <stddef.h>

#include "enclosing.h"
#include "export.h"
#include "list.h"

namespace
{

struct walk;

} // namespace

// One mark of a walk. The marks parked on an element form a chain that starts at the element's
// `iterator` field; `link` is the slot that points at this mark, so it leaves the chain at once.
struct safe_list_iterator {
	safe_list_iterator *chain_next;
	safe_list_iterator **link;
	safe_list *pos;
	walk *owner;
	bool backward;
};

namespace
{

struct walk {
	safe_list_iterator next;
	safe_list_iterator last;
	bool done;
};

static_assert(offsetof(safe_list, list) == 0, "an element's link is the first field of its record");

safe_list *element_of(list_link *link)
{
	return orvo::enclosing(link, &safe_list::list);
}

void park(safe_list_iterator *mark, safe_list *element)
{
	mark->pos = element;
	mark->link = &element->iterator;
	mark->chain_next = element->iterator;
	if (element->iterator)
		element->iterator->link = &mark->chain_next;
	element->iterator = mark;
}

void unpark(safe_list_iterator *mark)
{
	if (!mark->pos)
		return;
	*mark->link = mark->chain_next;
	if (mark->chain_next)
		mark->chain_next->link = mark->link;
	mark->pos = nullptr;
	mark->link = nullptr;
	mark->chain_next = nullptr;
}

// Moves the marks parked on an element that is about to be unlinked. When a walk has both marks on
// it, it is the walk's last unvisited element, so that walk has nothing left to visit: both of its
// marks are in this chain and stay unparked.
void move_marks(safe_list *element)
{
	safe_list_iterator *mark = element->iterator;
	element->iterator = nullptr;
	safe_list *after = element_of(element->list.next);
	safe_list *before = element_of(element->list.prev);

	while (mark) {
		safe_list_iterator *following = mark->chain_next;
		walk *w = mark->owner;
		if (w->next.pos == element && w->last.pos == element)
			w->done = true;
		mark->pos = nullptr;
		mark->link = nullptr;
		mark->chain_next = nullptr;
		if (!w->done)
			park(mark, mark->backward ? before : after);
		mark = following;
	}
}

void insert(safe_list *element, list_link *before)
{
	element->iterator = nullptr;
	orvo::list_insert_before(&element->list, before);
}

} // namespace

ORVO_EXPORT void safe_list_add(safe_list *element, safe_list *head)
{
	insert(element, &head->list);
}

ORVO_EXPORT void safe_list_add_first(safe_list *element, safe_list *head)
{
	insert(element, head->list.next);
}

ORVO_EXPORT void safe_list_del(safe_list *element)
{
	move_marks(element);
	orvo::list_unlink(&element->list);
}

ORVO_EXPORT int safe_list_for_each(safe_list *head, int (*cb)(void *ctx, safe_list *element), void *ctx)
{
	if (orvo::list_empty(&head->list))
		return 0;

	walk w{};
	w.next.owner = &w;
	w.last.owner = &w;
	w.last.backward = true;
	park(&w.last, element_of(head->list.prev));

	safe_list *current = element_of(head->list.next);
	int result = 0;
	for (;;) {
		bool final = current == w.last.pos;
		if (!final)
			park(&w.next, element_of(current->list.next));
		result = cb(ctx, current);
		if (final || w.done || result)
			break;
		current = w.next.pos;
		unpark(&w.next);
	}
	unpark(&w.next);
	unpark(&w.last);
	return result;
}

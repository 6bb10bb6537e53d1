/* SPDX-License-Identifier: ISC */
/* A program's own list component: the four calls liborvo.so.0 leaves to the program, over a plain
 * circular list, counting how often the library calls them. The walk takes the next element before
 * the callback runs, which is enough for the one-task queue of consumer.c. */
#include <orvo/safe_list.h>

static int calls;

int own_list_calls(void)
{
	return calls;
}

static void link_between(struct safe_list *element, struct list_link *prev, struct list_link *next)
{
	element->list.prev = prev;
	element->list.next = next;
	prev->next = &element->list;
	next->prev = &element->list;
}

void safe_list_add(struct safe_list *element, struct safe_list *head)
{
	calls++;
	link_between(element, head->list.prev, &head->list);
}

void safe_list_add_first(struct safe_list *element, struct safe_list *head)
{
	calls++;
	link_between(element, &head->list, head->list.next);
}

void safe_list_del(struct safe_list *element)
{
	calls++;
	element->list.prev->next = element->list.next;
	element->list.next->prev = element->list.prev;
	element->list.next = element->list.prev = 0;
}

int safe_list_for_each(struct safe_list *head, int (*cb)(void *ctx, struct safe_list *element), void *ctx)
{
	struct list_link *at = head->list.next, *next;
	int result = 0;

	calls++;
	for (; at != &head->list && result == 0; at = next) {
		next = at->next;
		result = cb(ctx, (struct safe_list *)at);
	}
	return result;
}

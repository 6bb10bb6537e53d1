/* SPDX-License-Identifier: ISC */
/* The list component the task queue walks. The program provides these four calls: link the
 * orvo_safe_list library that ships beside liborvo, or bring an implementation of its own. */
#ifndef ORVO_SAFE_LIST_H
#define ORVO_SAFE_LIST_H

#include "list_link.h"

#ifdef __cplusplus
extern "C" {
#endif

struct safe_list_iterator;

struct safe_list {
	struct list_link list;
	struct safe_list_iterator *iterator;
};

/* Sets up an empty head: both links point at the head itself, no walk in progress. */
static inline void safe_list_init_head(struct safe_list *head)
{
	head->list.next = &head->list;
	head->list.prev = &head->list;
	head->iterator = 0;
}

/* Makes the element the last one of the head's list. The element needs no preparation; it must
 * not be on a list. */
void safe_list_add(struct safe_list *element, struct safe_list *head);

/* Makes the element the first one of the head's list: head->list.next leads to it. */
void safe_list_add_first(struct safe_list *element, struct safe_list *head);

/* Unlinks the element from its list (also from inside a walk of that list); its links become null
 * and it may be added to a list again at once. */
void safe_list_del(struct safe_list *element);

/* Calls cb(ctx, element) for each element in list order. The callback may unlink the current
 * element and any other, and add elements at either end: the walk visits the elements that were
 * on the list when it began and are still on it when their turn comes, and no element added during
 * it. A non-zero result of cb ends the walk and is returned; otherwise the result is 0. */
int safe_list_for_each(struct safe_list *head, int (*cb)(void *ctx, struct safe_list *element), void *ctx);

#ifdef __cplusplus
}
#endif

#endif

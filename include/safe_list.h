/* The list component the task queue walks. The program provides these four calls: link the
 * orvo_safe_list library that ships beside liborvo, or bring an implementation of its own. */
#ifndef ORVO_SAFE_LIST_H
#define ORVO_SAFE_LIST_H

#include "uloop.h"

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

void safe_list_add(struct safe_list *element, struct safe_list *head);
void safe_list_add_first(struct safe_list *element, struct safe_list *head);
void safe_list_del(struct safe_list *element);
int safe_list_for_each(struct safe_list *head, int (*cb)(void *ctx, struct safe_list *element),
		       void *ctx);

#ifdef __cplusplus
}
#endif

#endif

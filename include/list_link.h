/* SPDX-License-Identifier: ISC */
/* The link of liborvo's lists: the loop's timers and children (uloop.h) and the task queue's lists
 * (safe_list.h). A header of its own, so that the list component needs nothing of the loop. */
#ifndef ORVO_LIST_LINK_H
#define ORVO_LIST_LINK_H

/* Link of a circular doubly linked list; an empty head points at itself, an unlinked element at null. */
struct list_link {
	struct list_link *next, *prev;
};

#endif

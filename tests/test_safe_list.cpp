// SPDX-License-Identifier: ISC
// The list component on its own: adding at either end, unlinking, and walks whose callbacks unlink
// and add elements.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvo/safe_list.h>

#include "support.h"

namespace
{

struct node {
	safe_list link;
	int id;
};

node *node_of(list_link *l)
{
	return reinterpret_cast<node *>(l);
}

// Makes head an empty list, numbers the n nodes from 0 and links the first linked of them in order.
void make_list(safe_list *head, node *nodes, int n, int linked)
{
	safe_list_init_head(head);
	for (int i = 0; i < n; i++)
		nodes[i].id = i;
	for (int i = 0; i < linked; i++)
		safe_list_add(&nodes[i].link, head);
}

// The ids on the list, front to back, checking every back link and that no walk state is left.
std::vector<int> ids(safe_list *head)
{
	std::vector<int> out;
	EXPECT_EQ(head->iterator, nullptr);
	list_link *prev = &head->list;
	for (list_link *l = head->list.next; l != &head->list; l = l->next) {
		EXPECT_EQ(l->prev, prev);
		EXPECT_EQ(node_of(l)->link.iterator, nullptr) << "stale walk state on " << node_of(l)->id;
		out.push_back(node_of(l)->id);
		prev = l;
	}
	EXPECT_EQ(head->list.prev, prev);
	return out;
}

TEST(SafeList, AddPutsElementsAtEitherEndAndDelUnlinksForReuse)
{
	safe_list head;
	safe_list_init_head(&head);
	EXPECT_EQ(head.list.next, &head.list);
	EXPECT_EQ(head.list.prev, &head.list);

	// An element needs no preparation: whatever its link held is overwritten by the add.
	node a, b, c;
	for (node *n : {&a, &b, &c})
		memset(n, 0xa5, sizeof(*n));
	a.id = 1;
	b.id = 2;
	c.id = 3;
	safe_list_add(&a.link, &head);
	safe_list_add(&b.link, &head);
	safe_list_add_first(&c.link, &head);
	EXPECT_EQ(head.list.next, &c.link.list);
	EXPECT_EQ(ids(&head), (std::vector<int>{3, 1, 2}));

	safe_list_del(&a.link);
	EXPECT_EQ(a.link.list.next, nullptr);
	EXPECT_EQ(a.link.list.prev, nullptr);
	EXPECT_EQ(ids(&head), (std::vector<int>{3, 2}));

	safe_list_add_first(&a.link, &head);
	EXPECT_EQ(ids(&head), (std::vector<int>{1, 3, 2}));

	safe_list_del(&a.link);
	safe_list_del(&b.link);
	safe_list_del(&c.link);
	EXPECT_TRUE(ids(&head).empty());
	EXPECT_EQ(head.list.next, &head.list);
}

TEST(SafeList, EmptyListIsNotWalked)
{
	safe_list head;
	safe_list_init_head(&head);
	int calls = 0;
	EXPECT_EQ(safe_list_for_each(
	              &head, [](void *ctx, safe_list *) { return ++*static_cast<int *>(ctx), 0; }, &calls),
	          0);
	EXPECT_EQ(calls, 0);
}

// What a callback does when the walk hands it element `at`.
enum class act { del, add_tail, add_first, move_to_tail };
struct step {
	int at;
	act what;
	int target;
};

struct walk_case {
	const char *name;
	int initial; // elements 0 .. initial-1 are on the list when the walk starts; 5..7 are spares
	std::vector<step> steps;
	bool every_visit_requeues; // each visited element is unlinked and added at the tail again
	std::vector<int> visited;
	std::vector<int> after;
};

const walk_case walk_cases[] = {
    {"plain", 5, {}, false, {0, 1, 2, 3, 4}, {0, 1, 2, 3, 4}},
    {"single element unlinks itself", 1, {{0, act::del, 0}}, false, {0}, {}},
    {"every element unlinks itself",
     5,
     {{0, act::del, 0}, {1, act::del, 1}, {2, act::del, 2}, {3, act::del, 3}, {4, act::del, 4}},
     false,
     {0, 1, 2, 3, 4},
     {}},
    {"later element unlinked", 5, {{1, act::del, 2}}, false, {0, 1, 3, 4}, {0, 1, 3, 4}},
    {"current and next unlinked", 5, {{1, act::del, 1}, {1, act::del, 2}}, false, {0, 1, 3, 4}, {0, 3, 4}},
    {"last element unlinked from the first", 5, {{0, act::del, 4}}, false, {0, 1, 2, 3}, {0, 1, 2, 3}},
    {"last element unlinked while it is next", 5, {{3, act::del, 4}}, false, {0, 1, 2, 3}, {0, 1, 2, 3}},
    {"current and all later unlinked",
     5,
     {{2, act::del, 2}, {2, act::del, 3}, {2, act::del, 4}},
     false,
     {0, 1, 2},
     {0, 1}},
    {"all others unlinked from the first",
     5,
     {{0, act::del, 4}, {0, act::del, 1}, {0, act::del, 3}, {0, act::del, 2}},
     false,
     {0},
     {0}},
    {"earlier elements unlinked", 5, {{3, act::del, 0}, {4, act::del, 3}}, false, {0, 1, 2, 3, 4}, {1, 2, 4}},
    {"added at the tail is not visited",
     5,
     {{1, act::add_tail, 5}, {4, act::add_tail, 6}},
     false,
     {0, 1, 2, 3, 4},
     {0, 1, 2, 3, 4, 5, 6}},
    {"added in front is not visited",
     5,
     {{2, act::add_first, 5}, {4, act::add_first, 6}},
     false,
     {0, 1, 2, 3, 4},
     {6, 5, 0, 1, 2, 3, 4}},
    {"later element moved to the tail is not visited",
     5,
     {{0, act::move_to_tail, 2}},
     false,
     {0, 1, 3, 4},
     {0, 1, 3, 4, 2}},
    {"last element moved to the tail is not visited",
     5,
     {{1, act::move_to_tail, 4}},
     false,
     {0, 1, 2, 3},
     {0, 1, 2, 3, 4}},
    {"next unlinked and a new element added",
     3,
     {{0, act::del, 1}, {0, act::add_tail, 5}},
     false,
     {0, 2},
     {0, 2, 5}},
    {"every visited element requeued at the tail", 5, {}, true, {0, 1, 2, 3, 4}, {0, 1, 2, 3, 4}},
    {"requeued elements while the last is unlinked", 5, {{1, act::del, 4}}, true, {0, 1, 2, 3}, {0, 1, 2, 3}},
};

void PrintTo(const walk_case &c, std::ostream *os)
{
	*os << c.name;
}

class SafeListWalk : public ::testing::TestWithParam<walk_case>
{
};

struct walk_state {
	const walk_case *c;
	safe_list *head;
	node *nodes;
	std::vector<int> visited;
};

int walk_cb(void *ctx, safe_list *element)
{
	auto *s = static_cast<walk_state *>(ctx);
	int id = reinterpret_cast<node *>(element)->id;
	s->visited.push_back(id);
	for (const step &st : s->c->steps) {
		if (st.at != id)
			continue;
		safe_list *target = &s->nodes[st.target].link;
		switch (st.what) {
		case act::del:
			safe_list_del(target);
			break;
		case act::add_tail:
			safe_list_add(target, s->head);
			break;
		case act::add_first:
			safe_list_add_first(target, s->head);
			break;
		case act::move_to_tail:
			safe_list_del(target);
			safe_list_add(target, s->head);
			break;
		}
	}
	if (s->c->every_visit_requeues && element->list.next) {
		safe_list_del(element);
		safe_list_add(element, s->head);
	}
	return 0;
}

TEST_P(SafeListWalk, VisitsWhatWasThereAndIsStillThere)
{
	const walk_case &c = GetParam();
	safe_list head;
	node nodes[8]{};
	make_list(&head, nodes, 8, c.initial);

	walk_state s{&c, &head, nodes, {}};
	EXPECT_EQ(safe_list_for_each(&head, walk_cb, &s), 0);
	EXPECT_EQ(s.visited, c.visited);
	EXPECT_EQ(ids(&head), c.after);
	for (const node &n : nodes)
		EXPECT_EQ(n.link.iterator, nullptr) << n.id;
}

INSTANTIATE_TEST_SUITE_P(Cases, SafeListWalk, ::testing::ValuesIn(walk_cases), orvo_test::row_name{});

// Elements unlinked during the walk are released at once; the walk must not touch them again
// (AddressSanitizer reports any access).
TEST(SafeList, WalkNeverTouchesUnlinkedElementsThatWereFreed)
{
	safe_list head;
	safe_list_init_head(&head);
	for (int i = 0; i < 6; i++) {
		node *n = static_cast<node *>(calloc(1, sizeof(node)));
		n->id = i;
		safe_list_add(&n->link, &head);
	}
	struct ctx_t {
		safe_list *head;
		std::vector<int> visited;
	} ctx{&head, {}};
	// Each visit frees the current element and the one after it.
	safe_list_for_each(
	    &head,
	    [](void *p, safe_list *e) {
		    auto *c = static_cast<ctx_t *>(p);
		    c->visited.push_back(reinterpret_cast<node *>(e)->id);
		    list_link *next = e->list.next;
		    safe_list_del(e);
		    free(e);
		    if (next != &c->head->list) {
			    safe_list_del(reinterpret_cast<safe_list *>(next));
			    free(next);
		    }
		    return 0;
	    },
	    &ctx);
	EXPECT_EQ(ctx.visited, (std::vector<int>{0, 2, 4}));
	EXPECT_TRUE(ids(&head).empty());
}

// A walk started from a callback of another walk over the same list, unlinking elements both
// ahead of and behind the outer walk's position.
TEST(SafeList, NestedWalksOverTheSameList)
{
	safe_list head;
	node nodes[5]{};
	make_list(&head, nodes, 5, 5);
	struct ctx_t {
		safe_list *head;
		std::vector<std::string> log;
	} ctx{&head, {}};
	safe_list_for_each(
	    &head,
	    [](void *p, safe_list *e) {
		    auto *c = static_cast<ctx_t *>(p);
		    int id = reinterpret_cast<node *>(e)->id;
		    c->log.push_back("outer " + std::to_string(id));
		    if (id != 1)
			    return 0;
		    // The inner walk unlinks every element except the outer walk's last one.
		    safe_list_for_each(
		        c->head,
		        [](void *q, safe_list *inner) {
			        auto *ic = static_cast<ctx_t *>(q);
			        int iid = reinterpret_cast<node *>(inner)->id;
			        ic->log.push_back("inner " + std::to_string(iid));
			        if (iid != 4)
				        safe_list_del(inner);
			        return 0;
		        },
		        c);
		    return 0;
	    },
	    &ctx);
	EXPECT_EQ(ctx.log, (std::vector<std::string>{"outer 0", "outer 1", "inner 0", "inner 1", "inner 2",
	                                             "inner 3", "inner 4", "outer 4"}));
	EXPECT_EQ(ids(&head), (std::vector<int>{4}));
}

TEST(SafeList, NonZeroCallbackResultEndsTheWalk)
{
	safe_list head;
	node nodes[4]{};
	make_list(&head, nodes, 4, 4);
	std::vector<int> visited;
	int r = safe_list_for_each(
	    &head,
	    [](void *p, safe_list *e) {
		    auto *v = static_cast<std::vector<int> *>(p);
		    int id = reinterpret_cast<node *>(e)->id;
		    v->push_back(id);
		    return id == 1 ? 7 : 0;
	    },
	    &visited);
	EXPECT_EQ(r, 7);
	EXPECT_EQ(visited, (std::vector<int>{0, 1}));
	EXPECT_EQ(ids(&head), (std::vector<int>{0, 1, 2, 3}));
}

} // namespace

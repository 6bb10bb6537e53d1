// SPDX-License-Identifier: ISC
// Insertion order against a plain forward scan. Timers and children are placed by a search from
// both ends of their lists, and the search from the tail stops early by an argument about the
// difference rule (src/insertion.h). Placements at the edges of that argument are checked one by
// one; random sequences of set, add, cancel and fire (timers) and of add and remove (children)
// must leave exactly the order that a forward scan from the head gives, after every step. Two
// stops that look right but are not serve as controls: the same random sequences must catch them.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../src/enclosing.h"
#include "../src/insertion.h"
#include "../src/list.h"
#include <orvo/uloop.h>

using orvo::enclosing;

namespace
{

int64_t diff_ms_reference(const timeval &a, const timeval &b)
{
	return (int64_t(a.tv_sec) - b.tv_sec) * 1000 + (int64_t(a.tv_usec) - b.tv_usec) / 1000;
}

using add_fn = int (*)(uloop *, uloop_timeout *);

const timeval &expiry_of(list_link *l)
{
	return enclosing(l, &uloop_timeout::list)->expires;
}

// uloop_add_timeout with the library's search, but with the backward stop of `probe`.
template <class Probe> int add_with_probe(uloop *loop, uloop_timeout *t, Probe probe)
{
	if (t->pending)
		return -1;
	const orvo::timer_place place(t->expires);
	list_link *n = orvo::insertion_point(
	    &loop->timers, [&](list_link *x) { return place.later(expiry_of(x)); },
	    [&](list_link *x) { return probe(place, expiry_of(x)); });
	orvo::list_insert_before(&t->list, n);
	t->pending = true;
	return 0;
}

// Control: stop at the first element that is not later than t by the rule. An element before it
// may still be later, up to 999 µs after it.
int add_stopping_where_not_later(uloop *loop, uloop_timeout *t)
{
	return add_with_probe(loop, t, [](const orvo::timer_place &place, const timeval &y) {
		return orvo::timeval_diff_ms(y, place.t) <= 0 ? orvo::scan_step::barrier
		                                              : orvo::scan_step::later;
	});
}

// Control: stop at the first element at or before t + 1 µs. Across a second boundary, (s + 1, 0)
// is 1 µs after (s, 999 999 µs) and yet later by the rule.
int add_stopping_one_microsecond_late(uloop *loop, uloop_timeout *t)
{
	return add_with_probe(loop, t, [](const orvo::timer_place &place, const timeval &y) {
		timeval t1 = place.t;
		const bool in_range =
		    t1.tv_usec >= 0 && t1.tv_usec < 1000000 && y.tv_usec >= 0 && y.tv_usec < 1000000;
		if (++t1.tv_usec == 1000000) {
			t1.tv_sec++;
			t1.tv_usec = 0;
		}
		if (in_range && (y.tv_sec < t1.tv_sec || (y.tv_sec == t1.tv_sec && y.tv_usec <= t1.tv_usec)))
			return orvo::scan_step::barrier;
		return place.probe(y);
	});
}

struct order_fixture {
	static constexpr int count = 48;

	uloop loop;
	uloop_timeout timers[count];
	std::vector<int> model; // indices of the pending timers, in the order a forward scan gives
	unsigned int rng;
	int fired = 0;
	bool fire_ok = true;
	static order_fixture *current;

	add_fn insert;

	order_fixture(unsigned int seed, add_fn add_timer) : timers{}, rng(seed), insert(add_timer)
	{
		uloop_init(&loop);
		current = this;
		for (auto &t : timers)
			t.cb = on_fire;
	}
	~order_fixture() { uloop_destroy(&loop); }

	unsigned int next() { return rng = rng * 1103515245u + 12345u, rng >> 8; }
	int index_of(uloop_timeout *t) { return int(t - timers); }

	void model_add(int i)
	{
		auto at = model.begin();
		while (at != model.end() && diff_ms_reference(timers[*at].expires, timers[i].expires) < 1)
			++at;
		model.insert(at, i);
	}

	void model_remove(int i)
	{
		for (auto at = model.begin(); at != model.end(); ++at)
			if (*at == i) {
				model.erase(at);
				return;
			}
	}

	void add(int i)
	{
		if (insert(&loop, &timers[i]) == 0)
			model_add(i);
	}

	// Due timers fire from the head; some arm themselves again from their callback.
	static void on_fire(uloop_timeout *t)
	{
		order_fixture *f = current;
		const int i = f->index_of(t);
		if (f->model.empty() || f->model.front() != i)
			f->fire_ok = false;
		else
			f->model.erase(f->model.begin());
		f->fired++;
		if (f->next() % 3 == 0 && f->fired < 2000) {
			uloop_timeout_set(t, int(f->next() % 7) - 3);
			f->add(i);
		}
	}

	// Expiries close to a base time: equal ones, sub-millisecond apart, negative microseconds as
	// a negative time-out leaves them, and instants next to a second boundary, written with
	// microseconds in 0..999 999 or as the same instant counted from the following second.
	void set(int i, const timeval &base)
	{
		static const int edges[] = {0,    1,      2,      499,    500,    999,    1000,   1001,
		                            1999, 998999, 999000, 999001, 999499, 999500, 999998, 999999};
		uloop_timeout &t = timers[i];
		switch (next() % 6) {
		case 4:
		case 5:
			t.expires.tv_sec = base.tv_sec + int(next() % 2);
			t.expires.tv_usec = edges[next() % (sizeof edges / sizeof edges[0])];
			if (next() % 3 == 0) {
				t.expires.tv_sec++;
				t.expires.tv_usec -= 1000000;
			}
			break;
		case 0:
			uloop_timeout_set(&t, int(next() % 8001) - 4000);
			break;
		case 1:
			if (!model.empty()) {
				t.expires = timers[model[next() % model.size()]].expires;
				break;
			}
			[[fallthrough]];
		case 2:
			t.expires.tv_sec = base.tv_sec + int(next() % 5) - 2;
			t.expires.tv_usec = int(next() % 2000000) - 999999;
			break;
		default:
			t.expires = base;
			t.expires.tv_usec += int(next() % 3000) - 1500;
			break;
		}
	}

	bool same_order()
	{
		size_t k = 0;
		for (list_link *l = loop.timers.next; l != &loop.timers; l = l->next, k++)
			if (k >= model.size() || index_of(enclosing(l, &uloop_timeout::list)) != model[k])
				return false;
		return k == model.size();
	}
};

order_fixture *order_fixture::current;

// Runs the random sequences with `insert` in place of uloop_add_timeout. Returns how many of the
// seeds ended with a list, or an order of firing, other than the forward scan's; `first` says
// where the first of them went wrong.
int sequences_against_forward_scan(add_fn insert, unsigned int seeds, std::string &first)
{
	int pipe_fds[2];
	if (pipe(pipe_fds) != 0 || write(pipe_fds[1], "x", 1) != 1) { // always readable: no pass blocks
		first = "no pipe";
		return -1;
	}
	int failed = 0;
	for (unsigned int seed = 1; seed <= seeds; seed++) {
		order_fixture f(seed, insert);
		uloop_fd ready{};
		ready.fd = pipe_fds[0];
		uloop_add_fd(&f.loop, &ready, ULOOP_FD_READ);
		timeval base;
		clock_monotonic(&base);

		for (int step = 0; step < 1500; step++) {
			const int i = int(f.next() % order_fixture::count);
			switch (f.next() % 8) {
			case 0:
			case 1:
				if (!f.timers[i].pending)
					f.set(i, base);
				break;
			case 2:
			case 3:
			case 4:
				f.add(i);
				break;
			case 5:
			case 6:
				if (uloop_timeout_cancel(&f.timers[i]) == 0)
					f.model_remove(i);
				break;
			default:
				uloop_process_events(&f.loop);
				break;
			}
			if (!f.fire_ok || !f.same_order()) {
				if (failed++ == 0)
					first = (f.fire_ok ? "order differs"
					                   : "a timer fired out of list order") +
					        std::string("; seed ") + std::to_string(seed) + " step " +
					        std::to_string(step);
				break;
			}
		}
		uloop_remove_fd(&f.loop, &ready);
	}
	close(pipe_fds[0]);
	close(pipe_fds[1]);
	return failed;
}

} // namespace

// Edges of the placement rule, each a list built by uloop_add_timeout in the order given and one
// more timer whose place is known.
TEST(InsertionOrder, TimersAtTheEdgesOfTheRuleGoWhereAForwardScanPutsThem)
{
	struct edge_case {
		const char *what;
		std::vector<timeval> pending; // added in this order
		timeval added;
		size_t place; // the new timer's index in the list
	};
	const edge_case cases[] = {
	    {"0.4 ms earlier in the same second: not told apart, goes after", {{7, 400}}, {7, 0}, 1},
	    {"0.5 ms earlier across a second boundary: 1 ms by the rule, goes before",
	     {{7, 400}},
	     {6, 999500},
	     0},
	    {"1 µs before a second boundary: 1 ms by the rule, goes before", {{8, 0}}, {7, 999999}, 0},
	    {"an earlier element is later although the last is not", {{7, 1400}, {7, 500}}, {7, 0}, 0},
	    {"the last element is 4 µs before, written with negative microseconds, yet one before it is "
	     "later",
	     {{8, 0}, {8, -5}},
	     {7, 999999},
	     0},
	    {"negative microseconds on the new timer", {{100, 0}}, {99, -300000}, 0},
	    {"equal expiries keep the order of adding", {{5, 0}, {5, 0}}, {5, 0}, 2},
	    {"equal instants in two spellings keep the order of adding", {{5, 0}, {6, -1000000}}, {5, 0}, 2},
	    {"later than everything goes to the tail", {{5, 0}, {6, 0}, {6, 999}}, {7, 0}, 3},
	    {"earlier than everything goes to the head", {{5, 0}, {6, 0}, {6, 999}}, {4, 999000}, 0},
	};
	for (const edge_case &c : cases) {
		uloop loop;
		ASSERT_EQ(uloop_init(&loop), 0);
		std::vector<uloop_timeout> timers(c.pending.size() + 1);
		for (size_t k = 0; k < c.pending.size(); k++) {
			timers[k].expires = c.pending[k];
			ASSERT_EQ(uloop_add_timeout(&loop, &timers[k]), 0);
		}
		uloop_timeout &t = timers.back();
		t.expires = c.added;
		ASSERT_EQ(uloop_add_timeout(&loop, &t), 0);
		size_t place = 0;
		for (list_link *l = loop.timers.next; l != &t.list; l = l->next)
			place++;
		EXPECT_EQ(place, c.place) << c.what;
		uloop_destroy(&loop);
	}
}

TEST(InsertionOrder, TimersMatchAForwardScanAfterEveryStep)
{
	std::string first;
	EXPECT_EQ(sequences_against_forward_scan(uloop_add_timeout, 60, first), 0) << first;
}

// The same sequences catch both wrong stops: neither check passes by the look of the lists alone.
TEST(InsertionOrder, TheSequencesCatchAStopThatIsAlmostRight)
{
	const struct {
		const char *what;
		add_fn insert;
	} controls[] = {
	    {"stopping at the first element not later by the rule", add_stopping_where_not_later},
	    {"stopping at the first element at most 1 µs after the new one",
	     add_stopping_one_microsecond_late},
	};
	for (const auto &c : controls) {
		std::string first;
		EXPECT_GT(sequences_against_forward_scan(c.insert, 60, first), 0) << c.what;
	}
}

TEST(InsertionOrder, ChildrenMatchAForwardScanAfterEveryStep)
{
	for (unsigned int seed = 1; seed <= 60; seed++) {
		uloop loop;
		uloop_init(&loop);
		uloop_process procs[40]{};
		std::vector<int> model;
		unsigned int rng = seed;
		auto next = [&] { return rng = rng * 1103515245u + 12345u, rng >> 8; };

		for (int step = 0; step < 1500; step++) {
			const int i = int(next() % 40);
			uloop_process &p = procs[i];
			if (next() % 2) {
				if (!p.pending)
					p.pid = pid_t(next() % 12) + 1; // few pids, so many records share one
				if (uloop_add_process(&loop, &p) == 0) {
					auto at = model.begin();
					while (at != model.end() && procs[*at].pid <= p.pid)
						++at;
					model.insert(at, i);
				}
			} else if (uloop_remove_process(&loop, &p) == 0) {
				for (auto at = model.begin(); at != model.end(); ++at)
					if (*at == i) {
						model.erase(at);
						break;
					}
			}

			size_t k = 0;
			bool same = true;
			for (list_link *l = loop.children.next; l != &loop.children; l = l->next, k++)
				same = same && k < model.size() &&
				       enclosing(l, &uloop_process::list) == &procs[model[k]];
			ASSERT_TRUE(same && k == model.size()) << "seed " << seed << " step " << step;
		}
		uloop_destroy(&loop);
	}
}

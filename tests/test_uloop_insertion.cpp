// Insertion order against a plain forward scan. Timers and children are placed by a search from
// both ends of their lists. Random sequences of set, add, cancel and fire (timers) and of add and
// remove (children) must leave exactly the order that a forward scan from the head gives, after
// every step.
#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

#include "../src/enclosing.h"
#include "uloop.h"

using orvo::enclosing;

namespace
{

int64_t diff_ms_reference(const timeval &a, const timeval &b)
{
	return (int64_t(a.tv_sec) - b.tv_sec) * 1000 + (int64_t(a.tv_usec) - b.tv_usec) / 1000;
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

	explicit order_fixture(unsigned int seed) : timers{}, rng(seed)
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
		if (uloop_add_timeout(&loop, &timers[i]) == 0)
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

	// Expiries close to a base time: equal ones, sub-millisecond apart, and negative microseconds
	// as a negative time-out leaves them.
	void set(int i, const timeval &base)
	{
		uloop_timeout &t = timers[i];
		switch (next() % 4) {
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

} // namespace

TEST(InsertionOrder, TimersMatchAForwardScanAfterEveryStep)
{
	int eventfd_pipe[2];
	ASSERT_EQ(pipe(eventfd_pipe), 0);
	ASSERT_EQ(write(eventfd_pipe[1], "x", 1), 1); // always readable: a pass never blocks

	for (unsigned int seed = 1; seed <= 60; seed++) {
		order_fixture f(seed);
		uloop_fd ready{};
		ready.fd = eventfd_pipe[0];
		ASSERT_EQ(uloop_add_fd(&f.loop, &ready, ULOOP_FD_READ), 0);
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
			ASSERT_TRUE(f.fire_ok)
			    << "a timer fired out of list order; seed " << seed << " step " << step;
			ASSERT_TRUE(f.same_order()) << "seed " << seed << " step " << step;
		}
		uloop_remove_fd(&f.loop, &ready);
	}
	close(eventfd_pipe[0]);
	close(eventfd_pipe[1]);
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

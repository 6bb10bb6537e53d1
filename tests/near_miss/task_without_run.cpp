// SPDX-License-Identifier: ISC
// expect: orvo::task<D>: D needs void run(), public or with orvo::task<D> as a friend
#include <orvo/task_queue.hpp>

struct t : orvo::task<t> {
	using orvo::task<t>::task;
	void start() {}
};

void make(orvo::loop &l)
{
	t x{l};
}

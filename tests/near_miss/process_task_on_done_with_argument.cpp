// SPDX-License-Identifier: ISC
// expect: orvo::process_task<D>: D's on_done must be void on_done()
#include <orvo/orvo.hpp>

struct t : orvo::process_task<t> {
	using orvo::process_task<t>::process_task;
	pid_t start() { return -1; }
	void on_done(int) {}
};

void make(orvo::loop &l)
{
	t x{l};
}

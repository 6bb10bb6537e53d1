// SPDX-License-Identifier: ISC
// expect: nothing: every handler as the wrappers want it, private ones with friendship
#include <orvo/orvo.hpp>

class s : public orvo::stream<s>
{
      public:
	using orvo::stream<s>::stream;

      private:
	friend class orvo::stream<s>;
	void on_read(int) {}
	void on_write(int) {}
	void on_state() {}
};

struct t : orvo::process_task<t> {
	using orvo::process_task<t>::process_task;
	pid_t start() { return -1; }
	void on_done() {}
	void on_cancel(int) {}
};

struct u : orvo::task<u> {
	using orvo::task<u>::task;
	void run() {}
	void on_cancel(int) {}
	void on_kill() {}
	void on_done() {}
};

void make(orvo::loop &l)
{
	u z{l};
	s x{l, orvo::unique_fd()};
	t y{l};
	orvo::timer a{l, [] {}};
	orvo::watch b{l, orvo::unique_fd(), [](orvo::events) {}};
	orvo::child c{l, [](auto &, int) {}};
}

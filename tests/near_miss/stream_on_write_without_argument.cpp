// SPDX-License-Identifier: ISC
// expect: orvo::stream<D>: D's on_write must be void on_write(int bytes)
#include <orvo/orvo.hpp>

struct s : orvo::stream<s> {
	using orvo::stream<s>::stream;
	void on_read(int) {}
	void on_write() {}
	void on_state() {}
};

void make(orvo::loop &l)
{
	s x{l, orvo::unique_fd()};
}

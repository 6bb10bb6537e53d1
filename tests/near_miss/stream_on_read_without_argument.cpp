// SPDX-License-Identifier: ISC
// expect: orvo::stream<D>: D needs void on_read(int bytes)
#include <orvo/orvo.hpp>

struct s : orvo::stream<s> {
	using orvo::stream<s>::stream;
	void on_read() {}
	void on_state() {}
};

void make(orvo::loop &l)
{
	s x{l, orvo::unique_fd()};
}

// SPDX-License-Identifier: ISC
// expect: orvo::stream<D>: D needs void on_state()
#include <orvo/orvo.hpp>

struct s : orvo::stream<s> {
	using orvo::stream<s>::stream;
	void on_read(int) {}
	void on_sate() {}
};

void make(orvo::loop &l)
{
	s x{l, orvo::unique_fd()};
}

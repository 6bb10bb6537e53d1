// SPDX-License-Identifier: ISC
// expect: orvo::timer<H>: the handler must be callable as h() or h(orvo::timer<H> &)
#include <orvo/orvo.hpp>

void make(orvo::loop &l)
{
	orvo::timer t{l, [](int) {}};
}

// SPDX-License-Identifier: ISC
// expect: orvo::watch<H>: the handler must be callable as h(orvo::events) or h(orvo::watch<H> &,
// orvo::events)
#include <orvo/orvo.hpp>

void make(orvo::loop &l)
{
	orvo::watch w{l, orvo::unique_fd(), [] {}};
}

/* SPDX-License-Identifier: ISC */
// The descriptor callbacks now running on this thread, innermost first, across all its loops, and
// what is known about each one's descriptor while its callback runs. The loop keeps the list; the
// descriptor stream reads and notes in it whether its read took all the input there was, so that
// registering the descriptor again with an unchanged interest needs no epoll request.
#pragma once

#include "uloop.h"

namespace orvo
{

struct running_callback {
	uloop *loop;
	uloop_fd *fd;
	running_callback *outer;
	// No input is waiting unreported: the last read of this callback met the end of what the
	// descriptor held, or the registration was re-armed since. Only this makes an unchanged
	// edge-triggered registration safe to leave as it is.
	bool input_drained;
};

// The innermost running callback of fd on this thread, of any loop; null when none runs.
running_callback *running_for(const uloop_fd *fd);

// uloop_add_fd, told whether an unchanged edge-triggered registration must still be re-armed
// (the epoll request reports a ready descriptor anew) and given running_for(fd), which it needs
// only to leave a registration as it is. Without the re-arm, a registration that is unchanged,
// and known to be live because the descriptor's own callback runs on this loop, is left as it is:
// no system call, eof and error cleared as a request would clear them.
int add_fd(uloop *loop, uloop_fd *fd, unsigned int flags, bool rearm, const running_callback *running);

} // namespace orvo

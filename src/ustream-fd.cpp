// SPDX-License-Identifier: ISC
// Descriptor streams: a stream kind that reads a non-blocking descriptor straight into the read
// chain and writes the stream's output to it, and its registration with a loop. The stream holds
// no loop; its owner keeps the registration in line with uloop_add_ustream.
#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <unistd.h>

#include "enclosing.h"
#include "export.h"
#include "ustream.h"

// Owners pass the stream member where the record is meant, and may cast between the two.
static_assert(offsetof(ustream_fd, stream) == 0, "a descriptor stream and its stream share one address");

namespace
{

// Where the stream's state bears on its registration. The stream cannot act on it, having no loop,
// so it says so on standard error (under the name owners know from that line); the owner
// re-registers with uloop_add_ustream.
void remind_owner()
{
	fprintf(stderr, "%s: not implemented!\n", "ustream_fd_set_uloop");
}

// The descriptor has nothing to give, or no room to take more. Linux gives both names one number
// on every target; the test stays right where a system keeps them apart.
bool would_block(int err)
{
	return err == EAGAIN || err == EWOULDBLOCK;
}

ustream_fd *fd_stream_of(ustream *s)
{
	return orvo::enclosing(s, &ustream_fd::stream);
}

// End of input, or a read failure taken as one: arm the state notification the first time only.
void end_input(ustream *s)
{
	if (!s->eof)
		uloop_timeout_set(&s->state_change, 0);
	s->eof = true;
	remind_owner();
}

// Reads until the descriptor has nothing more, reading is blocked or the read chain is full;
// returns whether any read delivered data.
bool read_input(ustream_fd *sfd)
{
	ustream *s = &sfd->stream;
	bool delivered = false;

	while (!s->read_blocked) {
		int len;
		char *buf = ustream_reserve(s, 1, &len);
		if (!buf)
			break;

		const ssize_t n = read(sfd->fd.fd, buf, static_cast<size_t>(len));
		if (n > 0) {
			ustream_fill_read(s, static_cast<int>(n));
			delivered = true;
			continue;
		}
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0 && would_block(errno))
			break;
		end_input(s);
		break;
	}
	return delivered;
}

// The common body of the descriptor callback and the poll operation.
bool serve_events(ustream_fd *sfd, unsigned int events)
{
	ustream *s = &sfd->stream;
	bool delivered = false;

	if (events & ULOOP_FD_READ)
		delivered = read_input(sfd);
	if ((events & ULOOP_FD_WRITE) && ustream_write_pending(s))
		remind_owner();
	return delivered;
}

// The descriptor's callback, called by the loop's dispatch.
void fd_ready(uloop_fd *fd, unsigned int events)
{
	serve_events(orvo::enclosing(fd, &ustream_fd::fd), events);
}

// The poll operation, for the owner: reads and flushes as a readiness report for both would.
bool fd_poll(ustream *s)
{
	return serve_events(fd_stream_of(s), ULOOP_FD_READ | ULOOP_FD_WRITE);
}

// The write operation. Writes until everything is taken or the descriptor refuses more; any other
// failure is -1, even after part of the data went out, and the error number stays in errno. A
// length of 0 makes no system call.
int fd_write(ustream *s, const char *buf, int len, bool)
{
	const int fd = fd_stream_of(s)->fd.fd;
	int written = 0;

	while (written < len) {
		const ssize_t n = write(fd, buf + written, static_cast<size_t>(len - written));
		if (n >= 0) {
			written += static_cast<int>(n);
			continue;
		}
		if (errno == EINTR)
			continue;
		if (would_block(errno)) {
			remind_owner();
			return written;
		}
		return -1;
	}
	return written;
}

// The set_read_blocked operation. The read side already tests read_blocked before every read, and
// the owner's next uloop_add_ustream follows it, so there is nothing to do here.
void fd_set_read_blocked(ustream *) {}

// The free operation. The descriptor and its registration are the owner's; the stream holds
// nothing else to release.
void fd_free(ustream *) {}

} // namespace

ORVO_EXPORT void ustream_fd_init(ustream_fd *s, int fd)
{
	ustream_init_defaults(&s->stream);
	s->fd.fd = fd;
	s->fd.cb = fd_ready;
	s->stream.set_read_blocked = fd_set_read_blocked;
	s->stream.write = fd_write;
	s->stream.free = fd_free;
	s->stream.poll = fd_poll;
	remind_owner();
}

// The stream decides the interest; the loop only watches the descriptor.
ORVO_EXPORT int uloop_add_ustream(struct uloop *loop, struct ustream *s, bool write)
{
	return uloop_add_fd(loop, &fd_stream_of(s)->fd, ustream_fd_interest(s, write));
}

// SPDX-License-Identifier: ISC
// Descriptor streams: a stream kind that reads a non-blocking descriptor straight into the read
// chain and writes the stream's output to it, and its registration with a loop. The stream holds
// no loop; its owner keeps the registration in line with uloop_add_ustream.
#include <errno.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "enclosing.h"
#include "errno_keeper.h"
#include "export.h"
#include "running.h"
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

// Whether a read that returns less than it asked for took everything the descriptor held: true
// for pipes and FIFOs and for stream sockets (TCP, MPTCP, local), which hand out all queued bytes
// up to the length asked for. A datagram or sequenced-packet socket (and SCTP, even as a stream
// socket) returns one message per read and a terminal one line, so there a short read leaves the
// rest waiting. Asked once, at set-up: a descriptor's kind does not change.
bool short_read_drains(int fd)
{
	const orvo::errno_keeper keep;
	int type = 0;
	socklen_t len = sizeof(type);
	if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0) {
		int protocol = 0;
		len = sizeof(protocol);
		return type == SOCK_STREAM && getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &len) == 0 &&
		       protocol != IPPROTO_SCTP;
	}
	struct stat st;
	return fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

// Reads until the descriptor has nothing more, reading is blocked or the read chain is full;
// returns whether any read delivered data. On an edge-triggered registration a new edge comes with
// new input, so when short_drains holds, a read that returns less than it asked for ends reading:
// the read that would only meet EAGAIN is saved. Not after a peer's shutdown was reported, whose
// end of input would otherwise wait for an edge that never comes.
bool read_input(ustream_fd *sfd, bool short_drains)
{
	ustream *s = &sfd->stream;
	const uloop_fd &fd = sfd->fd;
	const bool stop_short = short_drains && fd.registered && (fd.flags & ULOOP_FD_EDGE) && !fd.eof;
	bool delivered = false;
	bool drained = false;

	while (!s->read_blocked) {
		int len;
		char *buf = ustream_reserve(s, 1, &len);
		if (!buf)
			break;

		const ssize_t n = read(fd.fd, buf, static_cast<size_t>(len));
		if (n > 0) {
			ustream_fill_read(s, static_cast<int>(n));
			delivered = true;
			if (n < len && stop_short) {
				drained = true;
				break;
			}
			continue;
		}
		if (n < 0 && errno == EINTR)
			continue;
		drained = true;
		if (n < 0 && would_block(errno))
			break;
		end_input(s);
		break;
	}

	// Tells a registration made later in this callback whether input may wait unreported.
	if (orvo::running_callback *r = orvo::running_for(&sfd->fd))
		r->input_drained = drained;
	return delivered;
}

// The common body of the descriptor callback and the poll operation.
bool serve_events(ustream_fd *sfd, unsigned int events, bool short_drains)
{
	ustream *s = &sfd->stream;
	bool delivered = false;

	if (events & ULOOP_FD_READ)
		delivered = read_input(sfd, short_drains);
	if ((events & ULOOP_FD_WRITE) && ustream_write_pending(s))
		remind_owner();
	return delivered;
}

// The descriptor's callback, called by the loop's dispatch, and the poll operation, for the owner:
// it reads and flushes as a readiness report for both would. Each comes in two kinds, for
// descriptors where a short read drains and for the others: the record carries the kind in the
// callbacks set up for it, and needs no field of its own.
template <bool short_drains> void fd_ready(uloop_fd *fd, unsigned int events)
{
	serve_events(orvo::enclosing(fd, &ustream_fd::fd), events, short_drains);
}

template <bool short_drains> bool fd_poll(ustream *s)
{
	return serve_events(fd_stream_of(s), ULOOP_FD_READ | ULOOP_FD_WRITE, short_drains);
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
	const bool short_drains = short_read_drains(fd);
	s->fd.fd = fd;
	s->fd.cb = short_drains ? fd_ready<true> : fd_ready<false>;
	s->stream.set_read_blocked = fd_set_read_blocked;
	s->stream.write = fd_write;
	s->stream.free = fd_free;
	s->stream.poll = short_drains ? fd_poll<true> : fd_poll<false>;
	remind_owner();
}

// The stream decides the interest; the loop only watches the descriptor. An unchanged
// registration is left as it is when nothing can wait unreported: input was read to its end in
// this very callback (or the registration re-armed since), and output is watched only for bytes
// that a refused write left waiting, for which the descriptor reports room once it has it. An
// output watch the owner asks for with nothing waiting is re-armed, to report room now.
ORVO_EXPORT int uloop_add_ustream(struct uloop *loop, struct ustream *s, bool write)
{
	uloop_fd *fd = &fd_stream_of(s)->fd;
	const unsigned int flags = ustream_fd_interest(s, write);
	const bool output_asked = write && !(ustream_fd_interest(s, false) & ULOOP_FD_WRITE);

	orvo::running_callback *r = orvo::running_for(fd);
	const bool rearm = !r || ((flags & ULOOP_FD_READ) && !r->input_drained) || output_asked;
	const int ret = orvo::add_fd(loop, fd, flags, rearm, r);
	// Watched for input now, either way: what is waiting will be reported.
	if (ret == 0 && r && (flags & ULOOP_FD_READ))
		r->input_drained = true;
	return ret;
}

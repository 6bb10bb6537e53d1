// Descriptor streams: a stream kind that reads a non-blocking descriptor straight into the read
// chain and writes the stream's output to it. The stream holds no loop; its owner keeps the
// registration in line with uloop_add_ustream.
#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <unistd.h>

#include "list.h"
#include "ustream.h"

static_assert(offsetof(ustream_fd, stream) == 0, "a descriptor stream and its stream share one address");

// Where the stream's state bears on its registration. The stream cannot act on it, having no loop,
// so it says so on standard error; the owner re-registers with uloop_add_ustream.
static void ustream_fd_set_uloop()
{
	fprintf(stderr, "%s: not implemented!\n", "ustream_fd_set_uloop");
}

static ustream_fd *ustream_fd_of(ustream *s)
{
	return orvo::enclosing(s, &ustream_fd::stream);
}

// End of input, or a read failure taken as one: arm the state notification the first time only.
static void ustream_fd_read_ended(ustream *s)
{
	if (!s->eof)
		uloop_timeout_set(&s->state_change, 0);
	s->eof = true;
	ustream_fd_set_uloop();
}

// Reads until the descriptor has nothing more, reading is blocked or the read chain is full;
// returns whether any read delivered data.
static bool ustream_fd_read_pending(ustream_fd *sfd)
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
		if (n < 0 && errno == EAGAIN)
			break;
		ustream_fd_read_ended(s);
		break;
	}
	return delivered;
}

static bool __ustream_fd_poll(ustream_fd *sfd, unsigned int events)
{
	ustream *s = &sfd->stream;
	bool delivered = false;

	if (events & ULOOP_FD_READ)
		delivered = ustream_fd_read_pending(sfd);
	if ((events & ULOOP_FD_WRITE) && ustream_write_pending(s))
		ustream_fd_set_uloop();
	return delivered;
}

static void ustream_uloop_cb(uloop_fd *fd, unsigned int events)
{
	__ustream_fd_poll(orvo::enclosing(fd, &ustream_fd::fd), events);
}

static bool ustream_fd_poll(ustream *s)
{
	return __ustream_fd_poll(ustream_fd_of(s), ULOOP_FD_READ | ULOOP_FD_WRITE);
}

// Writes until everything is taken or the descriptor refuses more; any other failure is -1, even
// after part of the data went out, and the error number stays in errno.
static int ustream_fd_write(ustream *s, const char *buf, int len, bool)
{
	const int fd = ustream_fd_of(s)->fd.fd;
	int written = 0;

	if (!len)
		return 0;
	while (written < len) {
		const ssize_t n = write(fd, buf + written, static_cast<size_t>(len - written));
		if (n >= 0) {
			written += static_cast<int>(n);
			continue;
		}
		if (errno == EINTR)
			continue;
		if (errno == EAGAIN || errno == EWOULDBLOCK) {
			ustream_fd_set_uloop();
			return written;
		}
		return -1;
	}
	return written;
}

// Reading blocked or unblocked: the read side already tests read_blocked before every read, and
// the owner's next uloop_add_ustream follows it, so there is nothing to do here.
static void ustream_fd_set_read_blocked(ustream *) {}

// The descriptor and its registration are the owner's; the stream holds nothing else to release.
static void ustream_fd_free(ustream *) {}

extern "C" [[gnu::visibility("default")]] void ustream_fd_init(ustream_fd *s, int fd)
{
	ustream_init_defaults(&s->stream);
	s->fd.fd = fd;
	s->fd.cb = ustream_uloop_cb;
	s->stream.set_read_blocked = ustream_fd_set_read_blocked;
	s->stream.write = ustream_fd_write;
	s->stream.free = ustream_fd_free;
	s->stream.poll = ustream_fd_poll;
	ustream_fd_set_uloop();
}

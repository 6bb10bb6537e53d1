// SPDX-License-Identifier: ISC
// Descriptor streams on several threads at once, each thread with its own loop: what a running
// callback knows about its descriptor (which lets an unchanged registration make no request) is
// the thread's own, so no thread's decision rests on another's callbacks.
#include <fcntl.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <orvo/ustream.h>

#include "support.h"

namespace
{

constexpr int threads = 4;
constexpr int round_trips = 2000;

// One thread's echo: the stream on one end of a socketpair answers each message, the thread's
// peer end sends the next once the answer is back. The stream's read buffer takes half a message,
// and at every 100th message the owner blocks reading after the first half: reading stops early,
// with the second half waiting unreported, and resumes in the same callback, where the rest must
// still arrive.
struct echo {
	ustream_fd sfd{};
	uloop loop{};
	uloop_fd peer{};
	uloop_fd_handler stream_cb = nullptr;
	int pair[2] = {-1, -1};
	int answered = 0, sent = 0;
	bool failed = false;
	std::string got;
};

echo *of_stream(ustream *s)
{
	return static_cast<echo *>(s->spare);
}

echo *of_fd(uloop_fd *fd)
{
	return of_stream(
	    &reinterpret_cast<ustream_fd *>(reinterpret_cast<char *>(fd) - offsetof(ustream_fd, fd))->stream);
}

// Standard error into /dev/null while it lives: the descriptor streams write a fixed line there.
struct quiet_stderr {
	int saved = dup(2);
	quiet_stderr()
	{
		fflush(stderr);
		const int null = open("/dev/null", O_WRONLY);
		dup2(null, 2);
		close(null);
	}
	~quiet_stderr()
	{
		dup2(saved, 2);
		close(saved);
	}
};

void on_read(ustream *s, int)
{
	echo *e = of_stream(s);
	int len;
	while (char *data = ustream_get_read_buf(s, &len)) {
		if (ustream_write(s, data, len, false) != len)
			e->failed = true;
		ustream_consume(s, len);
		if (e->sent % 100 == 0)
			ustream_set_read_blocked(s, true); // stop here; the rest waits in the socket
	}
}

void stream_fd_cb(uloop_fd *fd, unsigned int events)
{
	echo *e = of_fd(fd);
	e->stream_cb(fd, events);
	ustream_set_read_blocked(&e->sfd.stream, false);
	if (uloop_add_ustream(&e->loop, &e->sfd.stream, false) < 0)
		e->failed = true;
}

// The peer end: reads the echo, and sends the next message once it is whole.
void peer_cb(uloop_fd *fd, unsigned int)
{
	echo *e = reinterpret_cast<echo *>(reinterpret_cast<char *>(fd) - offsetof(echo, peer));
	char buf[256];
	ssize_t n;
	while ((n = read(fd->fd, buf, sizeof(buf))) > 0)
		e->got.append(buf, size_t(n));
	if (e->got.size() < 8)
		return;
	e->got.clear();
	if (++e->answered == round_trips) {
		e->loop.cancelled = true;
		return;
	}
	e->sent++;
	if (write(fd->fd, "message!", 8) != 8)
		e->failed = true;
}

void run_echo(echo *e)
{
	if (uloop_init(&e->loop) < 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, e->pair) < 0) {
		e->failed = true;
		return;
	}
	e->sfd.stream.spare = e;
	e->sfd.stream.on_read = on_read;
	e->sfd.stream.read_bufs.buf_size = 4;
	ustream_fd_init(&e->sfd, e->pair[0]);
	e->stream_cb = e->sfd.fd.cb;
	e->sfd.fd.cb = stream_fd_cb;
	e->peer.fd = e->pair[1];
	e->peer.cb = peer_cb;
	if (uloop_add_ustream(&e->loop, &e->sfd.stream, false) < 0 ||
	    uloop_add_fd(&e->loop, &e->peer, ULOOP_FD_READ) < 0 || write(e->pair[1], "message!", 8) != 8) {
		e->failed = true;
		return;
	}
	{
		orvo_test::guard_timer guard(&e->loop, 10000);
		uloop_run(&e->loop);
	}
	uloop_remove_fd(&e->loop, &e->sfd.fd);
	uloop_remove_fd(&e->loop, &e->peer);
	ustream_free(&e->sfd.stream);
	close(e->pair[0]);
	close(e->pair[1]);
	uloop_destroy(&e->loop);
}

TEST(ThreadsStreams, EachThreadsLoopEchoesEveryMessage)
{
	quiet_stderr quiet;
	echo echoes[threads];
	std::thread workers[threads];
	for (int i = 0; i < threads; i++)
		workers[i] = std::thread(run_echo, &echoes[i]);
	for (std::thread &w : workers)
		w.join();
	for (const echo &e : echoes) {
		EXPECT_FALSE(e.failed);
		EXPECT_EQ(e.answered, round_trips) << "a wake-up was lost, or the guard timer ended the run";
	}
}

} // namespace

/* SPDX-License-Identifier: ISC */
/* The HTTP benchmark's floor: a server on bare epoll, edge-triggered, written for this one job.
 * Each connection reads into a buffer of its own until a short read, answers with one write per
 * read, and keeps what the socket does not take for EPOLLOUT. Idle time-outs are a list in order
 * of the last request: a request moves its connection to the tail, the wait lasts until the
 * head's time-out, and the heads that are due are closed. */
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <time.h>

#include "http.h"

struct conn {
	int fd;
	int in_len, out_len, out_pos;
	bool closing, watching_out;
	int64_t last_ms;
	struct conn *prev, *next; /* the idle list, oldest first */
	char *out;
	char in[HTTP_MAX_REQUEST];
};

static int ep;
static int idle_ms;
static struct conn *oldest, *newest;

static int64_t now_ms(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static void unlink_idle(struct conn *c)
{
	*(c->prev ? &c->prev->next : &oldest) = c->next;
	*(c->next ? &c->next->prev : &newest) = c->prev;
	c->prev = c->next = NULL;
}

static void append_idle(struct conn *c)
{
	c->prev = newest;
	*(newest ? &newest->next : &oldest) = c;
	newest = c;
}

static void touch(struct conn *c, int64_t now)
{
	if (newest != c) {
		unlink_idle(c);
		append_idle(c);
	}
	c->last_ms = now;
}

static void conn_close(struct conn *c)
{
	unlink_idle(c);
	close(c->fd); /* leaves the epoll set with its last descriptor */
	free(c->out);
	free(c);
}

static bool conn_flush(struct conn *c)
{
	while (c->out_pos < c->out_len) {
		const ssize_t n = write(c->fd, c->out + c->out_pos, (size_t)(c->out_len - c->out_pos));
		if (n < 0)
			return errno == EAGAIN || errno == EINTR;
		c->out_pos += (int)n;
	}
	free(c->out);
	c->out = NULL;
	c->out_len = c->out_pos = 0;
	return true;
}

static bool conn_send(struct conn *c, const char *data, int len)
{
	if (!c->out) {
		const ssize_t n = write(c->fd, data, (size_t)len);
		if (n == len)
			return true;
		if (n < 0 && errno != EAGAIN && errno != EINTR)
			return false;
		if (n > 0) {
			data += n;
			len -= (int)n;
		}
	}
	char *grown = realloc(c->out, (size_t)(c->out_len + len));
	if (!grown)
		return false;
	memcpy(grown + c->out_len, data, (size_t)len);
	c->out = grown;
	c->out_len += len;
	return true;
}

/* Reads until a short read, answering each read's requests with one write. */
static void conn_ready(struct conn *c, uint32_t events)
{
	bool ok = true, eof = false;

	if (events & EPOLLOUT)
		ok = conn_flush(c);
	while (ok && !c->closing && (events & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
		const size_t room = sizeof(c->in) - (size_t)c->in_len;
		const ssize_t n = read(c->fd, c->in + c->in_len, room);
		if (n <= 0) {
			eof = n == 0 || (errno != EAGAIN && errno != EINTR);
			break;
		}
		char out[4096];
		int answered, taken;
		bool bad;
		c->in_len += (int)n;
		touch(c, now_ms());
		while ((taken = http_answer(c->in, c->in_len, out, sizeof(out), &answered, &c->closing,
		                            &bad)) > 0) {
			ok = conn_send(c, out, answered);
			memmove(c->in, c->in + taken, (size_t)(c->in_len - taken));
			c->in_len -= taken;
			if (!ok || c->closing)
				break;
		}
		c->closing |= bad;
		if ((size_t)n < room)
			break; /* drained: the next bytes bring a new edge */
	}
	if (!ok || ((eof || c->closing) && !c->out)) {
		conn_close(c);
		return;
	}
	if (c->out && !c->watching_out) {
		struct epoll_event ev = {.events = EPOLLIN | EPOLLOUT | EPOLLET, .data.ptr = c};
		epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &ev);
		c->watching_out = true;
	}
}

static void accept_one(int lfd)
{
	const int fd = accept4(lfd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
	struct conn *c;

	if (fd < 0)
		return;
	c = calloc(1, sizeof(*c));
	if (!c) {
		close(fd);
		return;
	}
	http_nodelay(fd);
	c->fd = fd;
	c->last_ms = now_ms();
	append_idle(c);
	struct epoll_event ev = {.events = EPOLLIN | EPOLLET, .data.ptr = c};
	if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) < 0)
		conn_close(c);
}

int main(int argc, char **argv)
{
	const struct http_options o = http_parse(argc, argv);
	const int lfd = http_listen(&o);
	struct epoll_event ev = {.events = EPOLLIN, .data.ptr = NULL}, events[64];

	idle_ms = o.idle_ms;
	ep = epoll_create1(EPOLL_CLOEXEC);
	epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
	for (;;) {
		int64_t now = now_ms();
		while (oldest && oldest->last_ms + idle_ms <= now)
			conn_close(oldest);
		const int wait = oldest ? (int)(oldest->last_ms + idle_ms - now) : -1;
		const int n = epoll_wait(ep, events, 64, wait);
		for (int i = 0; i < n; i++) {
			if (events[i].data.ptr)
				conn_ready(events[i].data.ptr, events[i].events);
			else
				accept_one(lfd);
		}
	}
}

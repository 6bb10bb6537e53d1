/* orvo-echo: a line-echo daemon on a TCP port and/or a local socket, built on liborvo. Every complete
 * line a client sends comes back to it. Connections are dropped after a time without input, their
 * number is capped, and SIGTERM or SIGINT shuts the daemon down cleanly. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <orvo/ulog.h>
#include <orvo/uloop.h>
#include <orvo/usock.h>
#include <orvo/ustream.h>

/* The record that embeds *ptr as its member: how every callback finds its own record. */
#define container_of(ptr, type, member) ((type *)((char *)(ptr)-offsetof(type, member)))

/* Echoes waiting beyond this stop the reading of a client that does not read its answers. */
#define WRITE_BACKLOG (64 * 1024)

/* A listening socket, watched level-triggered: each readiness report accepts one client. */
struct listener {
	struct uloop_fd fd;
	const char *kind;
};

/* One client: its stream, its idle timer and its place in the list of open connections. */
struct conn {
	struct ustream_fd s;
	struct uloop_timeout idle;
	uloop_fd_handler stream_cb; /* the stream's own descriptor callback, which conn_fd_cb wraps */
	struct conn *prev, *next;
	unsigned int id;
	bool draining; /* the peer has finished; the last echoes are still on their way */
	bool drop;     /* close once the stream's callback has returned */
};

static struct uloop loop;
static struct listener listeners[2];
static int nlisteners;
static struct conn *conns;
static int nconns, max_conns = 64, idle_ms = 30000;
static unsigned int next_id = 1;
static int wake_pipe[2] = {-1, -1};
static struct uloop_fd wake;

/* Stops the loop. The byte in the pipe wakes a wait that began just before the flag was set, and
 * its callback sets the flag again should uloop_run have cleared it on entry after an early signal. */
static void on_signal(int sig)
{
	int saved = errno;
	char c = (char)sig;

	loop.cancelled = true;
	if (write(wake_pipe[1], &c, 1) < 0) { /* a full pipe wakes the loop as well */
	}
	errno = saved;
}

static void wake_cb(struct uloop_fd *fd, unsigned int events)
{
	char buf[16];

	(void)events;
	while (read(fd->fd, buf, sizeof buf) > 0) {
	}
	loop.cancelled = true; /* only on_signal writes to the pipe */
}

static void conn_close(struct conn *c, const char *why)
{
	ulog(LOG_INFO, "conn %u: %s, closing (%d open)\n", c->id, why, nconns - 1);
	uloop_remove_fd(&loop, &c->s.fd);
	uloop_timeout_cancel(&c->idle);
	ustream_free(&c->s.stream); /* releases the buffers and withdraws state_change */
	close(c->s.fd.fd);
	if (c->prev)
		c->prev->next = c->next;
	else
		conns = c->next;
	if (c->next)
		c->next->prev = c->prev;
	nconns--;
	free(c);
}

static void conn_idle(struct uloop_timeout *t)
{
	conn_close(container_of(t, struct conn, idle), "idle time-out");
}

static void conn_touch(struct conn *c)
{
	uloop_timeout_cancel(&c->idle);
	uloop_timeout_set(&c->idle, idle_ms);
	uloop_add_timeout(&loop, &c->idle);
}

/* Complete lines go back at once; a partial line waits in the read chain for its end. */
static void conn_read(struct ustream *s, int bytes)
{
	struct conn *c = container_of(s, struct conn, s.stream);
	char *data, *nl;
	int len;

	(void)bytes;
	conn_touch(c);
	while (!c->drop && (data = ustream_get_read_buf(s, &len)) != NULL) {
		nl = memchr(data, '\n', (size_t)len);
		if (!nl) {
			c->drop =
			    s->read_bufs.data_len >= s->read_bufs.buf_size; /* no room left for its end */
			break;
		}
		if (ustream_printf(s, "%.*s\n", (int)(nl - data), data) <= 0)
			break; /* a write error: the state notification closes the connection */
		ustream_consume(s, (int)(nl - data) + 1);
	}
	if (s->write_bufs.data_len > WRITE_BACKLOG)
		ustream_set_read_blocked(s, true);
}

static void conn_written(struct ustream *s, int bytes)
{
	(void)bytes;
	if ((s->read_blocked & USTREAM_READ_BLOCKED_USER) && s->write_bufs.data_len < WRITE_BACKLOG / 2)
		ustream_set_read_blocked(s, false);
}

/* The state notification: end of input, or a write error (whose write chain is already freed). */
static void conn_state(struct ustream *s)
{
	struct conn *c = container_of(s, struct conn, s.stream);

	if (s->write_error)
		conn_close(c, "write error");
	else if (s->eof && s->write_bufs.data_len == 0)
		conn_close(c, "closed by peer");
	else if (s->eof && !c->draining) {
		ulog(LOG_INFO, "conn %u: end of input, %d bytes still to send\n", c->id,
		     s->write_bufs.data_len);
		c->draining = true;
	}
}

/* After every change of the stream: schedule the state notification the stream armed, and make the
 * loop watch what the stream now needs (input until its end, output while echoes wait). */
static void conn_update(struct conn *c)
{
	struct ustream *s = &c->s.stream;
	bool news = s->write_error || (s->eof && (!c->draining || s->write_bufs.data_len == 0));

	if (news && !s->state_change.pending)
		uloop_add_timeout(&loop, &s->state_change);
	if (uloop_add_ustream(&loop, s, false) < 0)
		conn_close(c, strerror(errno));
}

static void conn_fd_cb(struct uloop_fd *fd, unsigned int events)
{
	struct conn *c = container_of(fd, struct conn, s.fd);

	c->stream_cb(fd, events); /* reads, calls conn_read, flushes, calls conn_written */
	if (c->drop)
		conn_close(c, "line too long");
	else if (fd->error && !c->s.stream.eof) /* a hang-up after the end of input is a plain close */
		conn_close(c, "connection error");
	else
		conn_update(c);
}

static void conn_open(struct listener *l, int fd, const struct sockaddr *sa, socklen_t salen)
{
	char host[64] = "on the", serv[16] = "local socket";
	struct conn *c;

	if (sa->sa_family != AF_UNIX)
		getnameinfo(sa, salen, host, sizeof host, serv, sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV);
	if (nconns >= max_conns || !(c = calloc(1, sizeof *c))) {
		ulog(LOG_WARNING, "refused client %s %s (%s): %d connections open\n", host, serv, l->kind,
		     nconns);
		if (send(fd, "busy\n", 5, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) { /* the close tells it too */
		}
		close(fd);
		return;
	}
	c->id = next_id++;
	c->s.stream.on_read = conn_read;
	c->s.stream.on_write = conn_written;
	c->s.stream.on_state = conn_state;
	ustream_fd_init(&c->s, fd);
	c->stream_cb = c->s.fd.cb;
	c->s.fd.cb = conn_fd_cb;
	c->idle.cb = conn_idle;
	c->next = conns;
	if (conns)
		conns->prev = c;
	conns = c;
	nconns++;
	ulog(LOG_INFO, "conn %u: client %s %s connected (%d open)\n", c->id, host, serv, nconns);
	conn_touch(c);
	conn_update(c);
}

static void listener_cb(struct uloop_fd *fd, unsigned int events)
{
	struct listener *l = container_of(fd, struct listener, fd);
	struct sockaddr_storage sa;
	socklen_t len = sizeof sa;
	int cfd = accept4(fd->fd, (struct sockaddr *)&sa, &len, SOCK_CLOEXEC);

	(void)events;
	if (cfd >= 0)
		conn_open(l, cfd, (struct sockaddr *)&sa, len);
	else if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED)
		ulog(LOG_ERR, "accept on %s listener: %s\n", l->kind, strerror(errno));
}

static int listen_on(int flags, const char *host, const char *service, const char *kind)
{
	struct listener *l = &listeners[nlisteners];
	struct sockaddr_storage sa;
	socklen_t len = sizeof sa;
	char port[16] = "";

	l->kind = kind;
	l->fd.cb = listener_cb;
	l->fd.fd = usock(USOCK_PASSIVE | flags, host, service);
	if (l->fd.fd >= 0)
		nlisteners++;
	if (l->fd.fd < 0 || uloop_add_fd(&loop, &l->fd, ULOOP_FD_READ) < 0) {
		ulog(LOG_ERR, "cannot listen on %s %s: %s\n", kind, host, strerror(errno));
		return -1;
	}
	if (!(flags & USOCK_LOCAL) && getsockname(l->fd.fd, (struct sockaddr *)&sa, &len) == 0)
		getnameinfo((struct sockaddr *)&sa, len, NULL, 0, port, sizeof port, NI_NUMERICSERV);
	/* With port 0 the system picked a free port; scripts learn which one from this line. */
	ulog(LOG_NOTICE, "listening on %s %s%s%s\n", kind, host, *port ? " port " : "", port);
	return 0;
}

int main(int argc, char **argv)
{
	const char *host = "127.0.0.1", *port = NULL, *path = NULL;
	struct sigaction sa = {.sa_handler = on_signal};
	int opt, status = 0;

	while ((opt = getopt(argc, argv, "l:p:u:i:m:")) != -1) {
		switch (opt) {
		case 'l':
			host = optarg;
			break;
		case 'p':
			port = optarg;
			break;
		case 'u':
			path = optarg;
			break;
		case 'i':
			idle_ms = atoi(optarg);
			break;
		case 'm':
			max_conns = atoi(optarg);
			break;
		default:
			idle_ms = 0; /* reported as a usage error below */
		}
	}
	if ((!port && !path) || optind != argc || idle_ms <= 0 || max_conns <= 0) {
		fprintf(stderr,
		        "usage: orvo-echo [-l HOST] [-p PORT|0] [-u PATH] [-i IDLE_MS] [-m MAX_CONNS]\n");
		return 2;
	}
	ulog_open(ULOG_TO_STDERR, LOG_DAEMON, "orvo-echo");
	ulog_threshold(LOG_INFO);

	if (uloop_init(&loop) < 0 || pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) < 0) {
		ulog(LOG_ERR, "cannot set up the loop: %s\n", strerror(errno));
		return 1;
	}
	wake.fd = wake_pipe[0];
	wake.cb = wake_cb;
	uloop_add_fd(&loop, &wake, ULOOP_FD_READ);
	/* Our own handlers, installed before uloop_run, are left in place by it. */
	sigemptyset(&sa.sa_mask);
	sigaction(SIGTERM, &sa, NULL);
	sigaction(SIGINT, &sa, NULL);

	if ((port && listen_on(0, host, port, "tcp") < 0) ||
	    (path && listen_on(USOCK_LOCAL, path, NULL, "local") < 0))
		status = 1;
	else
		uloop_run(&loop);

	ulog(LOG_NOTICE, "shutting down, %d connections open\n", nconns);
	while (conns)
		conn_close(conns, "shutting down");
	while (nlisteners-- > 0) {
		uloop_remove_fd(&loop, &listeners[nlisteners].fd);
		close(listeners[nlisteners].fd.fd);
	}
	if (path && status == 0)
		unlink(path);
	uloop_remove_fd(&loop, &wake);
	close(wake_pipe[0]);
	close(wake_pipe[1]);
	uloop_destroy(&loop);
	ulog(LOG_NOTICE, "stopped\n");
	ulog_close();
	return status;
}

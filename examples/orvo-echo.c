/* SPDX-License-Identifier: ISC */
/* orvo-echo: a line-echo daemon on a TCP port and/or a local socket, built on liborvo. Every complete
 * line a client sends comes back to it byte for byte, NUL bytes included. Connections are dropped
 * after a time without input, their number is capped (a client beyond the cap is told the server
 * is busy), and SIGTERM or SIGINT shuts the daemon down cleanly. A local socket left behind by a
 * daemon that was killed is removed at start; a live one, or a file that is not a socket, never. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <orvo/ulog.h>
#include <orvo/uloop.h>
#include <orvo/usock.h>
#include <orvo/ustream.h>

#include "cmdline.h"
#include "container_of.h"
#include "echo_usage.h"

/* Echoes waiting beyond this stop the reading of a client that does not read its answers. */
#define WRITE_BACKLOG (64 * 1024)

/* What a client beyond the connection cap is told, and for how long the daemon then waits for it
 * to close; at most REFUSALS such clients are waited for at once. */
#define BUSY_LINE "server busy, try again later\n"
#define REFUSAL_LINGER_MS 1000
#define REFUSALS 8

/* How long a listener rests when no descriptor is left for a new client. */
#define ACCEPT_RETRY_MS 100

/* A listening socket, watched level-triggered: each readiness report accepts one client. With the
 * descriptor table full, accept fails at once and the client stays in the backlog, so the socket
 * stays readable: watched on, it would wake the loop again and again without end. The listener
 * rests instead, out of the loop, and the retry timer puts it back. */
struct listener {
	struct uloop_fd fd;
	struct uloop_timeout retry;
	const char *kind;
	bool starved; /* an accept failed for want of a descriptor, none succeeded since: logged once */
};

/* A client refused at the cap: it has its busy line, and the daemon reads what it sent until it
 * closes. Closing at once with its input unread would reset the connection, and the reset may
 * discard the busy line before the client reads it. */
struct refusal {
	struct uloop_fd fd;
	struct uloop_timeout linger;
	bool used;
};

/* One client: its stream, its idle timer and its place in the list of open connections. */
struct conn {
	struct ustream_fd s;
	struct uloop_timeout idle;
	int64_t last_input;         /* utick_now() at the last input: the idle time counts from here */
	uloop_fd_handler stream_cb; /* the stream's own descriptor callback, which conn_fd_cb wraps */
	struct conn *prev, *next;
	unsigned int id;
	bool draining; /* the peer has finished; the last echoes are still on their way */
	bool drop;     /* close once the stream's callback has returned */
};

static struct uloop loop;
static struct listener listeners[2];
static int nlisteners;
static struct refusal refusals[REFUSALS];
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

/* The idle timer is armed once, for the whole time-out, when the client connects; input only
 * notes its time. When the timer fires, a client that sent something meanwhile gets the rest of its
 * time-out, counted from its last input, and one that did not is closed. A busy client so costs a
 * re-arm per time-out instead of one per read. */
static void conn_idle(struct uloop_timeout *t)
{
	struct conn *c = container_of(t, struct conn, idle);
	int64_t left_ms = idle_ms + (c->last_input - utick_now()) / 1000;

	if (left_ms > 0) {
		uloop_timeout_set(t, (int)left_ms);
		uloop_add_timeout(&loop, t);
		return;
	}
	conn_close(c, "idle time-out");
}

static void conn_touch(struct conn *c)
{
	c->last_input = utick_now();
}

/* Complete lines go back at once, as the bytes they are (a line may hold NUL bytes, so it is
 * written with its length, never formatted as a string); a partial line waits in the read chain
 * for its end. The lines lie one after another in the read buffer, so every complete line of one
 * read goes back in one write, up to the last line end. */
static void conn_read(struct ustream *s, int bytes)
{
	struct conn *c = container_of(s, struct conn, s.stream);
	char *data, *last;
	int len;

	(void)bytes;
	conn_touch(c);
	while (!c->drop && (data = ustream_get_read_buf(s, &len)) != NULL) {
		last = memrchr(data, '\n', (size_t)len);
		if (!last) {
			/* The read-blocked flag would be set only after this callback returns, at the next
			 * read: a full buffer without a line end is the line too long, seen here. */
			c->drop = s->read_bufs.data_len >= s->read_bufs.buf_size;
			break;
		}
		if (ustream_write(s, data, (int)(last - data) + 1, false) <= 0)
			break; /* a write error: the state notification closes the connection */
		ustream_consume(s, (int)(last - data) + 1);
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

static void refusal_end(struct refusal *r)
{
	uloop_remove_fd(&loop, &r->fd);
	uloop_timeout_cancel(&r->linger);
	close(r->fd.fd);
	r->used = false;
}

static void refusal_read(struct uloop_fd *fd, unsigned int events)
{
	struct refusal *r = container_of(fd, struct refusal, fd);
	char buf[512];
	ssize_t n;

	(void)events;
	while ((n = recv(fd->fd, buf, sizeof buf, 0)) > 0) {
	}
	if (n == 0 || (errno != EAGAIN && errno != EINTR) || fd->error)
		refusal_end(r); /* the client has closed, or the connection failed */
}

static void refusal_expired(struct uloop_timeout *t)
{
	refusal_end(container_of(t, struct refusal, linger));
}

/* Tells the client the server is busy, then closes: at once when too many refused clients are
 * already being waited for, else once the client has closed or REFUSAL_LINGER_MS have passed. */
static void refuse(int fd)
{
	struct refusal *r = NULL;

	for (int i = 0; i < REFUSALS && !r; i++)
		if (!refusals[i].used)
			r = &refusals[i];
	if (send(fd, BUSY_LINE, strlen(BUSY_LINE), MSG_DONTWAIT | MSG_NOSIGNAL) < 0 || !r ||
	    shutdown(fd, SHUT_WR) < 0) {
		close(fd);
		return;
	}
	r->used = true;
	r->fd.fd = fd;
	r->fd.cb = refusal_read;
	r->linger.cb = refusal_expired;
	if (uloop_add_fd(&loop, &r->fd, ULOOP_FD_READ) < 0) {
		refusal_end(r);
		return;
	}
	uloop_timeout_set(&r->linger, REFUSAL_LINGER_MS);
	uloop_add_timeout(&loop, &r->linger);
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
		refuse(fd);
		return;
	}
	/* Echoes are answers to requests: sent at once, not held back until the last one is
	 * acknowledged (Nagle), and a backlog goes out in writes of 4 KiB, not of 256 bytes. */
	if (sa->sa_family != AF_UNIX)
		setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &(int){1}, sizeof(int));
	c->s.stream.write_bufs.buf_size = 4096;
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
	uloop_timeout_set(&c->idle, idle_ms);
	uloop_add_timeout(&loop, &c->idle);
	conn_update(c);
}

/* accept's failures for want of a descriptor or of memory: each lasts until something is freed. */
static bool out_of_resources(int error)
{
	return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

/* Takes the listener out of the loop until the retry timer fires; the first failure of an episode
 * is logged, the retries that fail again are not. */
static void listener_rest(struct listener *l, int error)
{
	if (!l->starved)
		ulog(LOG_WARNING, "accept on %s listener: %s; retrying every %d ms\n", l->kind,
		     strerror(error), ACCEPT_RETRY_MS);
	l->starved = true;
	uloop_remove_fd(&loop, &l->fd);
	uloop_timeout_set(&l->retry, ACCEPT_RETRY_MS);
	uloop_add_timeout(&loop, &l->retry);
}

static void listener_retry(struct uloop_timeout *t)
{
	struct listener *l = container_of(t, struct listener, retry);

	if (uloop_add_fd(&loop, &l->fd, ULOOP_FD_READ) < 0)
		listener_rest(l, errno);
}

static void listener_cb(struct uloop_fd *fd, unsigned int events)
{
	struct listener *l = container_of(fd, struct listener, fd);
	struct sockaddr_storage sa;
	socklen_t len = sizeof sa;
	int cfd = accept4(fd->fd, (struct sockaddr *)&sa, &len, SOCK_CLOEXEC);

	(void)events;
	if (cfd >= 0) {
		l->starved = false;
		conn_open(l, cfd, (struct sockaddr *)&sa, len);
	} else if (out_of_resources(errno)) {
		listener_rest(l, errno);
	} else if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
		ulog(LOG_ERR, "accept on %s listener: %s\n", l->kind, strerror(errno));
	}
}

/* A socket file nobody listens on any more, as a daemon killed before its clean stop leaves one,
 * is in the way of bind. It is removed only when it is a socket and a connection to it is refused:
 * a live server keeps its socket (its connection is accepted, or its backlog is full), and a file
 * that is not a socket is never touched. When nothing was removed, *why says what stands there. */
static bool remove_stale_socket(const char *path, const char **why)
{
	struct stat st;
	int fd;

	*why = NULL;
	if (lstat(path, &st) < 0)
		return false;
	if (!S_ISSOCK(st.st_mode)) {
		*why = "the file there is not a socket";
		return false;
	}
	fd = usock(USOCK_LOCAL | USOCK_NONBLOCKING, path, NULL);
	if (fd >= 0 || errno != ECONNREFUSED) {
		*why = "a server is listening there";
		if (fd >= 0)
			close(fd);
		return false;
	}
	if (unlink(path) < 0)
		return false;
	ulog(LOG_NOTICE, "removed stale socket %s\n", path);
	return true;
}

static int listen_on(int flags, const char *host, const char *port, const char *kind)
{
	struct listener *l = &listeners[nlisteners];
	const char *why = NULL;
	int error;

	l->kind = kind;
	l->fd.cb = listener_cb;
	l->retry.cb = listener_retry;
	l->fd.fd = usock(USOCK_PASSIVE | flags, host, port);
	error = errno;
	if (l->fd.fd < 0 && (flags & USOCK_LOCAL) && error == EADDRINUSE && remove_stale_socket(host, &why)) {
		l->fd.fd = usock(USOCK_PASSIVE | flags, host, port);
		error = errno;
	}
	if (l->fd.fd >= 0 && uloop_add_fd(&loop, &l->fd, ULOOP_FD_READ) < 0) {
		error = errno;
		close(l->fd.fd);
		l->fd.fd = -1;
	}
	if (l->fd.fd < 0) {
		if (!(flags & USOCK_LOCAL))
			ulog(LOG_ERR, "cannot listen on tcp %s port %s: %s\n", host, port, strerror(error));
		else if (why)
			ulog(LOG_ERR, "cannot listen on local socket %s: %s (%s)\n", host, strerror(error),
			     why);
		else
			ulog(LOG_ERR, "cannot listen on local socket %s: %s\n", host, strerror(error));
		return -1;
	}
	nlisteners++;
	if (!(flags & USOCK_LOCAL)) {
		struct sockaddr_storage sa;
		socklen_t len = sizeof sa;
		char bound[16] = "?";

		/* With port 0 the system picked a free port; scripts learn which one from this line. */
		if (getsockname(l->fd.fd, (struct sockaddr *)&sa, &len) == 0)
			getnameinfo((struct sockaddr *)&sa, len, NULL, 0, bound, sizeof bound,
			            NI_NUMERICSERV);
		ulog(LOG_NOTICE, "listening on %s %s port %s\n", kind, host, bound);
	} else {
		ulog(LOG_NOTICE, "listening on %s %s\n", kind, host);
	}
	return 0;
}

static void usage(FILE *to, int status)
{
	fputs(ECHO_USAGE("orvo-echo"), to);
	exit(status);
}

/* Where to listen: TCP on host and port (port "" for none) and/or the local socket at path. */
struct addresses {
	const char *host, *path;
	char port[8];
};

/* The command line, into the addresses and the settings idle_ms and max_conns. */
static struct addresses parse_command_line(int argc, char **argv)
{
	static const struct option long_options[] = {{"help", no_argument, NULL, 'h'}, {NULL, 0, NULL, 0}};
	struct addresses at = {.host = "127.0.0.1"};
	int opt;

	while ((opt = getopt_long(argc, argv, "l:p:u:i:m:h", long_options, NULL)) != -1) {
		switch (opt) {
		case 'l':
			at.host = optarg;
			break;
		case 'p':
			snprintf(at.port, sizeof at.port, "%s",
			         usock_port((unsigned int)number_arg("orvo-echo", "-p", optarg, 0, 65535)));
			break;
		case 'u':
			at.path = path_arg("orvo-echo", "-u", optarg);
			break;
		case 'i':
			idle_ms = (int)number_arg("orvo-echo", "-i", optarg, 1, INT_MAX);
			break;
		case 'm':
			max_conns = (int)number_arg("orvo-echo", "-m", optarg, 1, INT_MAX);
			break;
		case 'h':
			usage(stdout, 0);
			break;
		default:
			usage(stderr, 2);
		}
	}
	if ((!*at.port && !at.path) || optind != argc)
		usage(stderr, 2);
	return at;
}

/* The loop, and SIGTERM and SIGINT stopping it through the wake pipe. Our own handlers, installed
 * before uloop_run, are left in place by it. */
static bool set_up_loop(void)
{
	struct sigaction sa = {.sa_handler = on_signal};

	if (uloop_init(&loop) < 0 || pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) < 0) {
		ulog(LOG_ERR, "cannot set up the loop: %s\n", strerror(errno));
		return false;
	}
	wake.fd = wake_pipe[0];
	wake.cb = wake_cb;
	uloop_add_fd(&loop, &wake, ULOOP_FD_READ);
	sigemptyset(&sa.sa_mask);
	sigaction(SIGTERM, &sa, NULL);
	sigaction(SIGINT, &sa, NULL);
	return true;
}

/* Closes every connection, refused client and listener, removes the local socket the daemon made
 * (only when it ran: a failed start may have met a file of someone else's there), then the loop. */
static void shut_down(const char *path, bool ran)
{
	while (conns)
		conn_close(conns, "shutting down");
	for (int i = 0; i < REFUSALS; i++)
		if (refusals[i].used)
			refusal_end(&refusals[i]);
	while (nlisteners-- > 0) {
		uloop_timeout_cancel(&listeners[nlisteners].retry);
		uloop_remove_fd(&loop, &listeners[nlisteners].fd);
		close(listeners[nlisteners].fd.fd);
	}
	if (path && ran)
		unlink(path);
	uloop_remove_fd(&loop, &wake);
	close(wake_pipe[0]);
	close(wake_pipe[1]);
	uloop_destroy(&loop);
}

int main(int argc, char **argv)
{
	const struct addresses at = parse_command_line(argc, argv);
	bool ran = false;

	ulog_open(ULOG_TO_STDERR, LOG_DAEMON, "orvo-echo");
	ulog_threshold(LOG_INFO);
	if (!set_up_loop())
		return 1;
	/* A failure to listen is logged; nothing ran, so nothing is reported as stopping. */
	if ((!*at.port || listen_on(0, at.host, at.port, "tcp") == 0) &&
	    (!at.path || listen_on(USOCK_LOCAL, at.path, NULL, "local") == 0)) {
		uloop_run(&loop);
		ulog(LOG_NOTICE, "shutting down, %d connections open\n", nconns);
		ran = true;
	}
	shut_down(at.path, ran);
	if (ran)
		ulog(LOG_NOTICE, "stopped\n");
	ulog_close();
	return ran ? 0 : 1;
}

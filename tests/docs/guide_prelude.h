/* SPDX-License-Identifier: ISC */
/* What docs/guide.md leaves out, so that its code compiles as one translation unit: the helpers
 * and records it names without showing, and the functions it defines after their first use.
 * Included after the guide's first block, which brings the headers. */
struct conn;

static int idle_ms = 30000;

__attribute__((format(printf, 1, 2))) static void fail(const char *format, ...)
{
	(void)format;
	exit(1);
}

static void conn_close(struct conn *c, const char *why)
{
	(void)c;
	(void)why;
}

static void conn_open(int fd)
{
	close(fd);
}

static void queue_empty(struct runqueue *q)
{
	(void)q;
}

static void conn_touch(struct conn *c);
static void conn_fd_cb(struct uloop_fd *fd, unsigned int events);
static void conn_state(struct ustream *s);
static void job_run(struct runqueue *q, struct runqueue_task *t);
static void job_cancel(struct runqueue *q, struct runqueue_task *t, int signo);
static void job_kill(struct runqueue *q, struct runqueue_task *t);
static void job_done(struct runqueue *q, struct runqueue_task *t);

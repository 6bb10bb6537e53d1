/* Event loop: monotonic clock, timers, watched descriptors, child processes, dispatch. */
#ifndef ORVO_ULOOP_H
#define ORVO_ULOOP_H

#include <stdbool.h>
#include <stdint.h>
#include <sys/epoll.h>
#include <sys/time.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ULOOP_MAX_EVENTS 10

/* Registration flags; READ and WRITE are also the event bits handed to a descriptor callback. */
#define ULOOP_FD_READ 0x01
#define ULOOP_FD_WRITE 0x02
#define ULOOP_FD_EDGE 0x04
#define ULOOP_FD_BLOCKING 0x08
#define ULOOP_FD_KEEP_ON_ERROR 0x40

/* Link of a circular doubly linked list; an empty head points at itself, an unlinked element at null. */
struct list_link {
	struct list_link *next, *prev;
};

struct uloop_timeout;
struct uloop_fd;
struct uloop_process;

typedef void (*uloop_timeout_handler)(struct uloop_timeout *t);
typedef void (*uloop_fd_handler)(struct uloop_fd *fd, unsigned int events);
typedef void (*uloop_process_handler)(struct uloop_process *p, int status);

/* A timer. Prepare it zero-filled with cb set; the library never allocates or frees one. */
struct uloop_timeout {
	struct list_link list;
	bool pending;
	uloop_timeout_handler cb;
	struct timeval expires;
};

/* A watched descriptor. It does not remember its loop, so it belongs to one loop at a time. */
struct uloop_fd {
	uloop_fd_handler cb;
	int fd;
	bool eof;
	bool error;
	bool registered;
	uint8_t flags;
};

/* A child process to wait for; cb is required. */
struct uloop_process {
	struct list_link list;
	bool pending;
	uloop_process_handler cb;
	pid_t pid;
};

/* One descriptor callback in progress, on the dispatching pass's stack. */
struct uloop_dispatch_frame {
	struct uloop_dispatch_frame *next;
	struct uloop_fd *fd;
	unsigned int deferred_events;
};

/* One descriptor reported by the last wait; fd is null when the entry is to be passed over. */
struct uloop_ready {
	struct uloop_fd *fd;
	unsigned int events;
};

/* The loop. Owner-settable flags: cancelled (stop uloop_run) and reap_children (reap on next pass). */
struct uloop {
	struct uloop_dispatch_frame *dispatch_stack;
	struct list_link timers, children;
	int epoll_fd;
	bool cancelled;
	bool reap_children;
	struct uloop_ready ready[ULOOP_MAX_EVENTS];
	struct epoll_event poll_events[ULOOP_MAX_EVENTS];
	int ready_pos, ready_count, run_depth;
};

void clock_monotonic(struct timeval *tv);
int64_t utick_now(void);
int uloop_timeout_set(struct uloop_timeout *t, int ms);
int uloop_timeout_cancel(struct uloop_timeout *t);
int uloop_timeout_remaining(struct uloop_timeout *t);

int uloop_init(struct uloop *loop);
struct uloop *uloop_new(void);
void uloop_destroy(struct uloop *loop);
void uloop_delete(struct uloop **self);
int uloop_add_fd(struct uloop *loop, struct uloop_fd *fd, unsigned int flags);
int uloop_remove_fd(struct uloop *loop, struct uloop_fd *fd);
int uloop_add_timeout(struct uloop *loop, struct uloop_timeout *t);
int uloop_add_process(struct uloop *loop, struct uloop_process *p);
int uloop_remove_process(struct uloop *loop, struct uloop_process *p);
int uloop_process_events(struct uloop *loop);
void uloop_run(struct uloop *loop);

#ifdef __cplusplus
}
#endif

#endif

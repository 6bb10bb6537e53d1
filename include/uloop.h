/* SPDX-License-Identifier: ISC */
/* Event loop: monotonic clock, timers, watched descriptors, child processes, dispatch. */
#ifndef ORVO_ULOOP_H
#define ORVO_ULOOP_H

#include <stdbool.h>
#include <stdint.h>
#include <sys/epoll.h>
#include <sys/time.h>
#include <sys/types.h>

#include "list_link.h"

/* The records embed struct timeval, whose size follows time_t. liborvo is built with a 64-bit
 * time_t on every target; a program that sees a 32-bit one would lay out every timer, stream and
 * task differently from the library. */
#define ORVO_TIME_BITS_MESSAGE                                                                               \
	"liborvo uses a 64-bit time_t: on a 32-bit glibc target compile with -D_TIME_BITS=64 "               \
	"-D_FILE_OFFSET_BITS=64 (pkg-config orvo and the CMake package orvo add them)"
#ifdef __cplusplus
static_assert(sizeof(time_t) == 8, ORVO_TIME_BITS_MESSAGE);
#else
_Static_assert(sizeof(time_t) == 8, ORVO_TIME_BITS_MESSAGE);
#endif
#undef ORVO_TIME_BITS_MESSAGE

#ifdef __cplusplus
extern "C" {
#endif

/* Capacity of one wait: at most this many ready descriptors are fetched at a time. */
#define ULOOP_MAX_EVENTS 10

/* Registration flags; READ and WRITE are also the event bits handed to a descriptor callback.
 * EDGE registers edge-triggered and keeps a running callback from being entered again for the same
 * descriptor (its new events are handed to it once it returns). BLOCKING leaves the descriptor's
 * blocking mode alone on first registration (otherwise it is made non-blocking). KEEP_ON_ERROR keeps
 * the descriptor registered after an error or hang-up. */
#define ULOOP_FD_READ 0x01
#define ULOOP_FD_WRITE 0x02
#define ULOOP_FD_EDGE 0x04
#define ULOOP_FD_BLOCKING 0x08
#define ULOOP_FD_KEEP_ON_ERROR 0x40

struct uloop_timeout;
struct uloop_fd;
struct uloop_process;

typedef void (*uloop_timeout_handler)(struct uloop_timeout *t);
typedef void (*uloop_fd_handler)(struct uloop_fd *fd, unsigned int events);
typedef void (*uloop_process_handler)(struct uloop_process *p, int status);

/* A timer. Prepare it zero-filled with cb set; the library never allocates or frees one. expires is
 * absolute monotonic time; pending is true while the timer is linked into a loop. Firing is one-shot:
 * the loop unlinks the timer before calling cb, which may be null. */
struct uloop_timeout {
	struct list_link list;
	bool pending;
	uloop_timeout_handler cb;
	struct timeval expires;
};

/* A watched descriptor. It does not remember its loop, so it belongs to one loop at a time. The loop
 * sets eof on a peer's shutdown of its sending side and error on an error or hang-up; a successful
 * uloop_add_fd clears both. flags holds the flags last given to uloop_add_fd, 0 after removal. */
struct uloop_fd {
	uloop_fd_handler cb;
	int fd;
	bool eof;
	bool error;
	bool registered;
	uint8_t flags;
};

/* A child process to wait for. Set pid and cb (required) before registering; cb receives the wait
 * status after the child was reaped and the record unregistered. */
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

/* The loop: on the caller's storage (uloop_init) or from uloop_new. The owner sets cancelled to stop
 * uloop_run and reap_children to have the next pass reap exited children; the library only ever
 * clears them. The remaining fields belong to the library. */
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

/* Reads the monotonic clock as seconds and microseconds. */
void clock_monotonic(struct timeval *tv);

/* The monotonic clock in microseconds. */
int64_t utick_now(void);

/* Sets the expiry to now plus ms (may be negative); does not schedule the timer. Returns 0, or -1
 * without touching the expiry when the timer is pending (cancel it first to move it). */
int uloop_timeout_set(struct uloop_timeout *t, int ms);

/* Unlinks a pending timer without calling it. Returns 0, or -1 when it was not pending. */
int uloop_timeout_cancel(struct uloop_timeout *t);

/* Milliseconds until a pending timer is due (0 or negative once due), or -1 when not pending. */
int uloop_timeout_remaining(struct uloop_timeout *t);

/* Prepares a loop on the caller's storage, with a close-on-exec epoll descriptor. Returns 0, or -1
 * when the descriptor could not be made (epoll_fd is then -1), with errno as its creation failed
 * (EMFILE when the descriptor table is full). Tear such a loop down with uloop_destroy; never pass
 * it to uloop_delete. */
int uloop_init(struct uloop *loop);

/* A loop on the heap, already passed through uloop_init (epoll_fd < 0 tells that this failed), or
 * NULL when no memory could be had. Release it with uloop_delete. */
struct uloop *uloop_new(void);

/* Closes the epoll descriptor and withdraws every pending timer and child record without calling
 * them. Watched descriptors keep registered true. Does nothing on a loop already torn down; the
 * record may be initialised again. The storage is not released. A loop counts among the process's
 * live loops from uloop_init until uloop_destroy, which decides how children are reaped (see
 * uloop_process_events): destroy a loop before its storage is released or initialised again. */
void uloop_destroy(struct uloop *loop);

/* The counterpart of uloop_new: runs uloop_destroy, frees the record and sets *self to NULL; a
 * NULL *self (a uloop_new that found no memory) is only cleared.
 * Aborts when self is NULL. */
void uloop_delete(struct uloop **self);

/* Watches fd for the READ and/or WRITE interest of flags, or changes the interest of a registered
 * record. With neither interest it is uloop_remove_fd. First registration makes the descriptor
 * non-blocking unless ULOOP_FD_BLOCKING. Returns 0, or -1 with errno from epoll_ctl (flags are then
 * stored all the same). */
int uloop_add_fd(struct uloop *loop, struct uloop_fd *fd, unsigned int flags);

/* Stops watching fd; its events not yet dispatched are dropped. Returns 0 when it was not
 * registered, otherwise the result of the epoll delete request (the record is unregistered either
 * way).
 * Remove a descriptor before you close it. The kernel keeps a registration for as long as the open
 * file lives, and another descriptor may keep it open (a dup, a forked child, a descriptor passed
 * over a socket): a descriptor closed first can no longer be named in the delete request, which
 * then fails, while the kernel goes on reporting its events with this record, so that releasing
 * the record afterwards leaves the loop dispatching freed memory. */
int uloop_remove_fd(struct uloop *loop, struct uloop_fd *fd);

/* Schedules a timer at its expiry; timers due at the same millisecond fire in the order added.
 * Returns 0, or -1 when the timer is already pending. */
int uloop_add_timeout(struct uloop *loop, struct uloop_timeout *t);

/* Registers a child record; records for one pid are served in the order registered. Returns 0, or
 * -1 when the record is already pending. A child's callback may unregister and release any other
 * record, and register records, its own included: the records served for a reaped pid are those
 * still registered for it, and a record registered again waits for the next exit of its pid. */
int uloop_add_process(struct uloop *loop, struct uloop_process *p);

/* Unregisters a child record without calling it; loop is not used. Returns 0, or -1 when the
 * record was not pending. */
int uloop_remove_process(struct uloop *loop, struct uloop_process *p);

/* One pass: fires due timers, reaps children if reap_children is set, then (unless cancelled)
 * waits until the first timer when no ready descriptors remain from the last wait, and calls at
 * most one descriptor's callback. Returns -1 when cancelled, otherwise 0.
 * While the process has one live loop, reaping takes every exited child and discards the statuses
 * of children nobody registered; with several, each loop reaps only the children registered with
 * it, so every exit reaches its own loop, and the others are left to the program. */
int uloop_process_events(struct uloop *loop);

/* Runs passes until cancelled is set; clears cancelled on entry and may be nested. The outermost
 * run of a loop gives SIGINT, SIGTERM and SIGCHLD, where they are at their default, handlers that
 * only interrupt the wait; they are put back when the last loop of the process that is running
 * returns, so a loop run from another loop's callback leaves them in place for the outer one. A
 * default SIGPIPE becomes ignored for good. Loops may run on several threads at once: installing,
 * counting and restoring happen under one lock. */
void uloop_run(struct uloop *loop);

#ifdef __cplusplus
}
#endif

#endif

/* SPDX-License-Identifier: ISC */
/* Logging to the kernel log, standard error and syslog by channel mask and priority threshold. */
#ifndef ORVO_ULOG_H
#define ORVO_ULOG_H

#include <syslog.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Channel bits. With none chosen, the first emitted message picks the kernel log if the environment
 * variable PREINIT is exactly "1", else standard error if standard output is a terminal, else
 * syslog. */
#define ULOG_TO_KMSG 1   /* "/dev/kmsg", opened for each message */
#define ULOG_TO_SYSLOG 2 /* openlog at set-up, vsyslog per message, closelog on ulog_close */
#define ULOG_TO_STDERR 4 /* the standard error stream */

/* Closes like ulog_close, then stores the channel mask, the syslog facility and the identity for
 * the next emitted message to set up with. A negative mask or facility, or a null identity, is
 * chosen at that set-up; a null identity becomes the process name, except for standard error
 * alone. The identity is kept as a pointer: the text must stay alive and unchanged. */
void ulog_open(int channels, int facility, const char *ident);

/* Undoes the set-up (closelog if the syslog channel is on); the next emitted message sets up
 * again. Mask, facility and identity chosen so far are kept. Does nothing before a set-up. */
void ulog_close(void);

/* Messages whose priority is greater than threshold are dropped (initially LOG_DEBUG). */
void ulog_threshold(int threshold);

/* Formats one message and sends it, in this order, to the kernel log as "<priority>identity: text",
 * to standard error as "identity: text" and to syslog; the identity part is left out while there is
 * none. No line end is added. The caller's errno is seen by "%m" and left unchanged.
 *
 * Safe from several threads: one message goes out at a time, the set-up runs once, and standard
 * error gets each message in one write (the descriptor, not the stdio stream), so lines stay whole
 * also between processes sharing a pipe, up to PIPE_BUF bytes; a message of more than 1023 bytes
 * with its identity needs a heap block of its length for that, and without one only its first 1023
 * bytes go out. Not for signal handlers.
 *
 * The kernel log takes each write as one record, of at most 992 bytes on older kernels (1024 on
 * newer ones). A record of up to 992 bytes, "<priority>identity: text" together, is one write. A
 * longer one is cut, at any byte, into pieces of at most 992 bytes, each a record of its own that
 * begins "<priority>identity: " (the identity cut to its first 480 bytes); the text of every piece
 * but the first begins with the mark "+", and every piece but the last is exactly 992 bytes long.
 * To read the message back, join each 992-byte record with the next record of that identity whose
 * text begins with "+", leaving out that record's head and mark. Nothing is left out, whatever the
 * length, as long as the heap has a block of the message's length for the call (a message of one
 * write needs none); without it only the first piece is written. Kernels that rate-limit writers of /dev/kmsg
 * (the default printk.devkmsg=ratelimit: 10 records per 5 seconds for each opening, and each message opens it
 * afresh) drop the pieces after the tenth; printk.devkmsg=on keeps them. */
void ulog(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));

#ifdef __cplusplus
}
#endif

#endif

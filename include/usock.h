/* SPDX-License-Identifier: ISC */
/* Socket set-up for TCP, UDP and local sockets from one flag word. */
#ifndef ORVO_USOCK_H
#define ORVO_USOCK_H

#ifdef __cplusplus
extern "C" {
#endif

/* The low byte selects the socket type; the bits above it are single options. */
#define USOCK_STREAM 0
#define USOCK_DATAGRAM 0x0001
#define USOCK_PASSIVE 0x0100
#define USOCK_KEEP_ON_EXEC 0x0200
#define USOCK_NONBLOCKING 0x0400
#define USOCK_NUMERIC_HOST 0x0800
#define USOCK_ONLY_IPV6 0x2000
#define USOCK_ONLY_IPV4 0x4000
#define USOCK_LOCAL 0x8000

/* Creates a socket from the flag word: for a network socket, host and service go to the resolver
 * and its addresses are tried in order; with USOCK_LOCAL, host is a path of 1 to 107 characters
 * and service is ignored. A passive socket is bound (and a stream socket listens with a backlog of
 * 128); a client connects, and a non-blocking connect still in progress counts as success.
 * Close-on-exec is set unless USOCK_KEEP_ON_EXEC. Returns the descriptor, or -1 with errno set; a
 * socket that fails is closed, none is left open.
 *
 * errno after a failure:
 *   EINVAL           a local path that is empty or longer than 107 characters; a service that the
 *                    resolver would read as a port number (digits, after blanks and a sign if
 *                    any) outside 0..65535, such as "65536" or "-1", which it would cut to 16
 *                    bits; nothing is created and the resolver is not asked
 *   from the resolver, one value for each of its errors:
 *   ENXIO            EAI_NONAME, EAI_SERVICE, EAI_NODATA, EAI_ADDRFAMILY: the host or the service
 *                    is unknown or has no address of the family asked for, or the host is not
 *                    numeric (an empty one included) under USOCK_NUMERIC_HOST
 *   EAGAIN           EAI_AGAIN: a temporary failure; a later try may succeed
 *   ENOMEM           EAI_MEMORY
 *   EAFNOSUPPORT     EAI_FAMILY
 *   ESOCKTNOSUPPORT  EAI_SOCKTYPE
 *   EINVAL           EAI_BADFLAGS
 *   its own errno    EAI_SYSTEM (EIO when it left none)
 *   EIO              EAI_FAIL and any other code
 *   otherwise        that of the failing call (socket, bind, listen or connect) for the last
 *                    address tried. */
int usock(int flags, const char *host, const char *service);

/* Waits once, at most ms milliseconds (negative: no limit), until a connecting socket is writable.
 * Returns 0 when connected, the connection's error number when it failed, -ETIMEDOUT when the time
 * ran out, or errno when the wait or the error query failed (EINTR when a signal came first). */
int usock_wait_ready(int fd, int ms);

/* The port as decimal text for usock's service, or NULL above 65535. The text lives in one static
 * buffer that the next call overwrites. */
const char *usock_port(unsigned int port);

#ifdef __cplusplus
}
#endif

#endif

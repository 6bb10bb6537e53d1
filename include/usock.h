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

int usock(int flags, const char *host, const char *service);
int usock_wait_ready(int fd, int ms);
const char *usock_port(unsigned int port);

#ifdef __cplusplus
}
#endif

#endif

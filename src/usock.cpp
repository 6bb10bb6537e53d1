// SPDX-License-Identifier: ISC
// Socket set-up from one flag word: TCP, UDP and local sockets, client or server side, and the wait
// for a non-blocking connection to finish.
#include "usock.h"

#include <ctype.h>
#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "errno_keeper.h"
#include "export.h"

using orvo::errno_keeper;

namespace
{

// The low byte of the flag word picks the socket type; any non-zero value means datagrams.
constexpr int type_mask = 0xff;
constexpr int backlog = 128;

// A local path keeps one byte of the address's path field for its terminating zero.
constexpr size_t local_path_max = sizeof(sockaddr_un::sun_path) - 1;
static_assert(sizeof(sockaddr_un) == 110 && local_path_max == 107);

constexpr unsigned long max_port = 65535;

// "65535" and its terminating zero fit with room to spare.
constexpr size_t port_text_size = 7;
static_assert(port_text_size > sizeof("65535") - 1);

// The pending-error query reads a 4-byte int.
static_assert(sizeof(int) == 4);

// Shared by every call of usock_port and overwritten by each.
char port_text[port_text_size];

// Owns the resolver's list for the walk over it; every return path frees it.
struct addrinfo_guard {
	addrinfo *list = nullptr;
	~addrinfo_guard()
	{
		if (list) {
			errno_keeper keep;
			freeaddrinfo(list);
		}
	}
};

// Closes a socket whose set-up failed, leaving errno as the failing call set it.
void close_failed(int fd)
{
	errno_keeper keep;
	close(fd);
}

// Server side: bind, and listen for stream sockets; datagram sockets are only bound.
int bind_server(int fd, const sockaddr *addr, int addrlen, int type)
{
	int one = 1;
	setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));

	if (bind(fd, addr, static_cast<socklen_t>(addrlen)) < 0) {
		close_failed(fd);
		return -1;
	}
	if (type == SOCK_STREAM && listen(fd, backlog) < 0) {
		close_failed(fd);
		return -1;
	}
	return fd;
}

// Creates one socket for one address and binds or connects it. A non-blocking connect that is
// still under way counts as success: usock_wait_ready learns its outcome later.
int open_one(int flags, const sockaddr *addr, int addrlen, int family, int type, bool passive)
{
	// Close-on-exec and non-blocking mode come with the socket itself, so that no fork and exec on
	// another thread can inherit it in between.
	int modes = 0;
	if (!(flags & USOCK_KEEP_ON_EXEC))
		modes |= SOCK_CLOEXEC;
	if (flags & USOCK_NONBLOCKING)
		modes |= SOCK_NONBLOCK;
	int fd = socket(family, type | modes, 0);
	if (fd < 0)
		return -1;

	if (passive)
		return bind_server(fd, addr, addrlen, type);

	if (connect(fd, addr, static_cast<socklen_t>(addrlen)) == 0 || errno == EINPROGRESS)
		return fd;

	close_failed(fd);
	return -1;
}

// A local socket at a file-system path. The system is handed the whole address structure, its path
// field zero-filled behind the path.
int open_local(int flags, const char *path, int type, bool passive)
{
	// An empty path would name an abstract socket of zero bytes: refused like an over-long one.
	size_t len = strnlen(path, local_path_max + 1);
	if (len == 0 || len > local_path_max) {
		errno = EINVAL;
		return -1;
	}

	sockaddr_un addr;
	memset(&addr, 0, sizeof(addr));
	addr.sun_family = AF_UNIX;
	memcpy(addr.sun_path, path, len);

	return open_one(flags, reinterpret_cast<const sockaddr *>(&addr), sizeof(addr), AF_UNIX, type,
	                passive);
}

// The resolver's family for the flag word: IPv6 only wins over IPv4 only.
int family_of(int flags)
{
	if (flags & USOCK_ONLY_IPV6)
		return AF_INET6;
	if (flags & USOCK_ONLY_IPV4)
		return AF_INET;
	return AF_UNSPEC;
}

// Whether the resolver reads the service as a port number outside 0..65535. It reads as a number
// what strtoul takes whole in base 10 (blanks, a sign, digits) and keeps only the low 16 bits, so
// a mistyped "99999" would bind or reach port 34463. Anything else is a service name.
bool port_out_of_range(const char *service)
{
	if (!service)
		return false;
	const unsigned char *p = reinterpret_cast<const unsigned char *>(service);
	while (isspace(*p))
		p++;
	const bool negative = *p == '-';
	if (*p == '-' || *p == '+')
		p++;
	if (!isdigit(*p))
		return false;
	unsigned long value = 0;
	for (; isdigit(*p); p++)
		if (value <= max_port)
			value = value * 10 + (*p - '0');
	if (*p)
		return false;
	return value > max_port || (negative && value != 0);
}

// One errno value for each failure of the resolver, which reports its own codes instead; a system
// error keeps the errno the resolver left. usock.h has the table.
int resolver_errno(int code)
{
	switch (code) {
	case EAI_SYSTEM:
		return errno ? errno : EIO;
	case EAI_NONAME:
	case EAI_SERVICE:
#ifdef EAI_NODATA
	case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
	case EAI_ADDRFAMILY:
#endif
		return ENXIO;
	case EAI_AGAIN:
		return EAGAIN;
	case EAI_MEMORY:
		return ENOMEM;
	case EAI_FAMILY:
		return EAFNOSUPPORT;
	case EAI_SOCKTYPE:
		return ESOCKTNOSUPPORT;
	case EAI_BADFLAGS:
		return EINVAL;
	default: // EAI_FAIL and any code of the resolver's own
		return EIO;
	}
}

// A network socket: resolve host and service, then try the addresses in the resolver's order
// until one gives a socket. Every address gets the socket type of the flag word.
int open_inet(int flags, const char *host, const char *service, int type, bool passive)
{
	if (port_out_of_range(service)) {
		errno = EINVAL;
		return -1;
	}

	addrinfo hints;
	memset(&hints, 0, sizeof(hints));
	hints.ai_flags = AI_ADDRCONFIG;
	if (passive)
		hints.ai_flags |= AI_PASSIVE;
	if (flags & USOCK_NUMERIC_HOST)
		hints.ai_flags |= AI_NUMERICHOST;
	hints.ai_family = family_of(flags);
	hints.ai_socktype = type;

	addrinfo_guard resolved;
	const int code = getaddrinfo(host, service, &hints, &resolved.list);
	if (code != 0) {
		errno = resolver_errno(code);
		return -1;
	}
	if (!resolved.list) {
		errno = ENXIO;
		return -1;
	}

	for (const addrinfo *ai = resolved.list; ai; ai = ai->ai_next) {
		int fd = open_one(flags, ai->ai_addr, static_cast<int>(ai->ai_addrlen), ai->ai_family, type,
		                  passive);
		if (fd >= 0)
			return fd;
	}
	return -1;
}

} // namespace

ORVO_EXPORT int usock(int flags, const char *host, const char *service)
{
	int type = (flags & type_mask) ? SOCK_DGRAM : SOCK_STREAM;
	bool passive = flags & USOCK_PASSIVE;

	if (flags & USOCK_LOCAL)
		return open_local(flags, host, type, passive);
	return open_inet(flags, host, service, type, passive);
}

// One poll for writability, never repeated: an interrupting signal is the caller's to handle.
ORVO_EXPORT int usock_wait_ready(int fd, int ms)
{
	pollfd p = {fd, POLLOUT, 0};
	int n = poll(&p, 1, ms);
	if (n < 0)
		return errno;
	if (n == 0)
		return -ETIMEDOUT;

	int error = 0;
	socklen_t len = sizeof(error);
	if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) < 0)
		return errno;
	return error;
}

ORVO_EXPORT const char *usock_port(unsigned int port)
{
	if (port > max_port)
		return nullptr;
	snprintf(port_text, sizeof(port_text), "%u", port);
	return port_text;
}

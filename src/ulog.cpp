// SPDX-License-Identifier: ISC
// Logging: one formatted message to the kernel log, standard error and syslog, chosen by a channel
// mask and a priority threshold. What the program leaves unchosen is decided at the first message
// that passes the threshold, from "PREINIT" and from whether standard output is a terminal.
#include "ulog.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include "errno_keeper.h"
#include "export.h"

namespace
{

// Process-wide state, guarded by config_lock but for the threshold, which is read on its own. A
// negative mask or facility, and a null identity, mean "choose at set-up". The identity is the
// program's text or a process name that the set-up looked up: the status file is read into
// looked_up line by line (in pieces of at most 63 bytes), and the name stays there.
struct log_config {
	const char *ident = nullptr;
	char looked_up[64] = {};
	int threshold = LOG_DEBUG; // read and written as a whole with __atomic
	int channels = -1;
	int facility = -1;
	int initialized = 0;
};
log_config config;
pthread_mutex_t config_lock = PTHREAD_MUTEX_INITIALIZER;

// As for the loops' lock: taken around every fork, so that a child of fork never starts with it
// held by a thread it does not have.
void lock_for_fork()
{
	pthread_mutex_lock(&config_lock);
}

void unlock_after_fork()
{
	pthread_mutex_unlock(&config_lock);
}

[[gnu::constructor]] void guard_forks()
{
	pthread_atfork(lock_for_fork, unlock_after_fork, unlock_after_fork);
}

struct config_guard {
	config_guard() { pthread_mutex_lock(&config_lock); }
	~config_guard() { pthread_mutex_unlock(&config_lock); }
	config_guard(const config_guard &) = delete;
	config_guard &operator=(const config_guard &) = delete;
};

// A message longer than this is formatted for standard error into a heap block of its length.
constexpr size_t stderr_line_max = 1024;

// The kernel log takes every write as one record. Kernels from before the printk rework of the 5.x
// series refuse a write of more than 1024 - 32 bytes, later ones of more than 1024: no write is
// longer than the older limit.
constexpr size_t kmsg_write_max = 992;

// A longer record goes out in pieces, each a record of its own with the priority and the identity.
// Every piece but the first opens its text with this mark, and every piece but the last fills
// kmsg_write_max bytes, so that a reader can join them again.
constexpr char kmsg_continued = '+';

// In the pieces, the identity is cut to this many bytes, so that its head leaves each piece at
// least half of its bytes for the text: "<4294967295>" (12), the identity, ": " and the mark.
constexpr int kmsg_piece_ident_max = 480;
static_assert(12 + kmsg_piece_ident_max + 2 + 1 <= static_cast<int>(kmsg_write_max) / 2);

// "PREINIT" counts only when its value is exactly "1".
bool preinit_set()
{
	const char *value = getenv("PREINIT");
	return value && strcmp(value, "1") == 0;
}

// The process name is the second tab- or newline-delimited token of the status file's "Name:" line.
// The file is read in pieces of at most 63 characters; each piece counts as a line of its own.
void lookup_ident()
{
	// "e": close-on-exec from the open on, so that no fork and exec on another thread inherits it.
	FILE *status = fopen("/proc/self/status", "re");
	if (!status)
		return;
	char *line = config.looked_up;
	while (fgets(line, sizeof(config.looked_up), status)) {
		if (strncmp(line, "Name:", 5) != 0)
			continue;
		// strtok_r splits as strtok does without disturbing a tokenisation the caller has going.
		char *rest = nullptr;
		strtok_r(line, "\t\n", &rest);
		config.ident = strtok_r(nullptr, "\t\n", &rest);
		break;
	}
	fclose(status);
}

void set_up()
{
	bool preinit = preinit_set();
	bool terminal = isatty(STDOUT_FILENO);

	if (config.channels < 0)
		config.channels = preinit ? ULOG_TO_KMSG : terminal ? ULOG_TO_STDERR : ULOG_TO_SYSLOG;
	if (config.facility < 0)
		config.facility = preinit ? LOG_DAEMON : terminal ? LOG_USER : LOG_DAEMON;
	// Standard error alone carries no prefix unless the program gave one, so it needs no name.
	if (!config.ident && config.channels != ULOG_TO_STDERR)
		lookup_ident();
	if (config.channels & ULOG_TO_SYSLOG)
		openlog(config.ident, 0, config.facility);
	config.initialized = 1;
}

// The head of a kernel-log record: the priority and, while there is one, the identity, of which
// at most ident_max bytes. Returns its full length; what does not fit the piece is cut off.
size_t kmsg_head(char *piece, unsigned priority, int ident_max)
{
	const int n = snprintf(piece, kmsg_write_max + 1, "<%u>", priority);
	if (!config.ident)
		return static_cast<size_t>(n);
	const int m = snprintf(piece + n, kmsg_write_max + 1 - n, "%.*s: ", ident_max, config.ident);
	return static_cast<size_t>(n) + static_cast<size_t>(m);
}

// One record; the kernel takes it whole or not at all. Failures of writing are not reported.
void kmsg_put(int fd, const char *record, size_t len)
{
	const ssize_t written = write(fd, record, len);
	(void)written;
}

// Writes a record too long for one write as pieces of at most kmsg_write_max bytes: the head, the
// mark on every piece but the first, and the next part of the text.
void kmsg_put_pieces(int fd, char *piece, unsigned priority, const char *text, size_t len)
{
	const size_t head = kmsg_head(piece, priority, kmsg_piece_ident_max);
	size_t at = head;
	for (;;) {
		const size_t part = len < kmsg_write_max - at ? len : kmsg_write_max - at;
		memcpy(piece + at, text, part);
		kmsg_put(fd, piece, at + part);
		text += part;
		len -= part;
		if (len == 0)
			return;
		at = head;
		piece[at++] = kmsg_continued;
	}
}

// The device is opened for this message alone, so a later message may succeed where this one
// could not open it. A record that fits one write is formatted straight behind its head, so the
// usual message needs no heap; a longer one is formatted again into a block of its own length for
// the call. Without that block only the first piece goes out.
void to_kmsg(int priority, const char *format, va_list ap)
{
	const int caller_errno = errno;
	const unsigned pri = static_cast<unsigned>(priority);
	char piece[kmsg_write_max + 1];
	const size_t head = kmsg_head(piece, pri, INT_MAX);
	const size_t room = head < kmsg_write_max ? kmsg_write_max - head : 0;

	va_list copy;
	va_copy(copy, ap);
	errno = caller_errno;
	const int n = vsnprintf(piece + kmsg_write_max - room, room + 1, format, copy);
	va_end(copy);
	if (n < 0)
		return;
	const size_t len = static_cast<size_t>(n);

	const int fd =
	    open("/dev/kmsg", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); // as for the status file
	if (fd < 0)
		return;
	if (head + len <= kmsg_write_max) {
		kmsg_put(fd, piece, head + len);
	} else if (char *text = static_cast<char *>(malloc(len + 1))) {
		errno = caller_errno;
		vsnprintf(text, len + 1, format, ap);
		kmsg_put_pieces(fd, piece, pri, text, len);
		free(text);
	} else {
		kmsg_put(fd, piece, kmsg_write_max);
	}
	close(fd);
}

// Writes all of len bytes to standard error, going on after a short write (a signal may end a
// write to a pipe part way); failures are not reported.
[[gnu::always_inline]] inline void stderr_put(const char *p, size_t len)
{
	while (len > 0) {
		const ssize_t n = write(STDERR_FILENO, p, len);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return;
		p += n;
		len -= static_cast<size_t>(n);
	}
}

// The identity prefix, while there is one, and the message in one write, so that lines written
// by several processes sharing a pipe (up to PIPE_BUF bytes) stay whole. A line too long for the
// buffer is formatted again into a heap block of its length; without that block only what the
// buffer holds goes out.
void to_stderr(int, const char *format, va_list ap)
{
	char buf[stderr_line_max];
	char *line = buf, *block = nullptr;
	size_t size = sizeof(buf), len = 0;
	for (;;) {
		const size_t head =
		    config.ident ? static_cast<size_t>(snprintf(line, size, "%s: ", config.ident)) : 0;
		const size_t at = head < size ? head : size - 1;
		va_list copy;
		va_copy(copy, ap);
		const int n = vsnprintf(line + at, size - at, format, copy);
		va_end(copy);
		if (n < 0)
			break;
		len = head + static_cast<size_t>(n);
		if (len < size)
			break;
		if (block || !(block = static_cast<char *>(malloc(len + 1)))) {
			len = size - 1;
			break;
		}
		line = block;
		size = len + 1;
	}
	stderr_put(line, len);
	free(block);
}

void to_syslog(int priority, const char *format, va_list ap)
{
	vsyslog(priority, format, ap);
}

// Every channel formats from the first argument again, on its own copy of the argument list, and
// sees the caller's errno.
void serve_channel(void (*channel)(int, const char *, va_list), int priority, const char *format, va_list ap,
                   const orvo::errno_keeper &caller_errno)
{
	va_list copy;
	va_copy(copy, ap);
	caller_errno.restore();
	channel(priority, format, copy);
	va_end(copy);
}

[[gnu::always_inline]] inline void close_locked()
{
	if (!config.initialized)
		return;
	if (config.channels & ULOG_TO_SYSLOG)
		closelog();
	config.initialized = 0;
}

} // namespace

ORVO_EXPORT void ulog_close(void)
{
	const config_guard hold;
	close_locked();
}

ORVO_EXPORT void ulog_open(int channels, int facility, const char *ident)
{
	const config_guard hold;
	close_locked();
	config.channels = channels;
	config.facility = facility;
	config.ident = ident;
}

ORVO_EXPORT void ulog_threshold(int threshold)
{
	__atomic_store_n(&config.threshold, threshold, __ATOMIC_RELAXED);
}

ORVO_EXPORT void ulog(int priority, const char *format, ...)
{
	if (priority > __atomic_load_n(&config.threshold, __ATOMIC_RELAXED))
		return;

	// The set-up and the channels' own calls must not change what "%m" prints, nor what the caller
	// finds in errno afterwards.
	orvo::errno_keeper caller_errno;
	// One message at a time: the set-up runs once, and no set-up on another thread changes the
	// channels or the identity while a message goes out.
	const config_guard hold;
	if (!config.initialized)
		set_up();

	va_list ap;
	va_start(ap, format);
	if (config.channels & ULOG_TO_KMSG)
		serve_channel(to_kmsg, priority, format, ap, caller_errno);
	if (config.channels & ULOG_TO_STDERR)
		serve_channel(to_stderr, priority, format, ap, caller_errno);
	if (config.channels & ULOG_TO_SYSLOG)
		serve_channel(to_syslog, priority, format, ap, caller_errno);
	va_end(ap);
}

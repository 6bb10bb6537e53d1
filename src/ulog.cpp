// Logging: one formatted message to the kernel log, standard error and syslog, chosen by a channel
// mask and a priority threshold. What the program leaves unchosen is decided at the first message
// that passes the threshold, from "PREINIT" and from whether standard output is a terminal.
#include "ulog.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include "list.h"

// Process-wide state. A negative mask or facility, and a null identity, mean "choose at set-up".
static int _ulog_threshold = LOG_DEBUG;
static int _ulog_channels = -1;
static int _ulog_facility = -1;
static const char *_ulog_ident;
static int _ulog_initialized;

// The status-file line a looked-up identity points into; valid for the life of the process.
static char line[64];

// The kernel log takes every write as one record, and takes records of up to this many bytes, so
// the kernel-log stream is buffered in exactly this size: a record that fits is written in one go.
static constexpr size_t ULOG_KMSG_RECORD_MAX = 1024;

// "PREINIT" counts only when its value is exactly "1".
static bool __ulog_preinit()
{
	const char *value = getenv("PREINIT");
	return value && strcmp(value, "1") == 0;
}

// The process name is the second tab- or newline-delimited token of the status file's "Name:" line.
// The file is read in pieces of at most 63 characters; each piece counts as a line of its own.
static void __ulog_lookup_ident()
{
	FILE *status = fopen("/proc/self/status", "r");
	if (!status)
		return;
	while (fgets(line, sizeof(line), status)) {
		if (strncmp(line, "Name:", 5) != 0)
			continue;
		// strtok_r splits as strtok does without disturbing a tokenisation the caller has going.
		char *rest = nullptr;
		strtok_r(line, "\t\n", &rest);
		_ulog_ident = strtok_r(nullptr, "\t\n", &rest);
		break;
	}
	fclose(status);
}

static void __ulog_setup()
{
	bool preinit = __ulog_preinit();
	bool terminal = isatty(STDOUT_FILENO);

	if (_ulog_channels < 0)
		_ulog_channels = preinit ? ULOG_TO_KMSG : terminal ? ULOG_TO_STDERR : ULOG_TO_SYSLOG;
	if (_ulog_facility < 0)
		_ulog_facility = preinit ? LOG_DAEMON : terminal ? LOG_USER : LOG_DAEMON;
	// Standard error alone carries no prefix unless the program gave one, so it needs no name.
	if (!_ulog_ident && _ulog_channels != ULOG_TO_STDERR)
		__ulog_lookup_ident();
	if (_ulog_channels & ULOG_TO_SYSLOG)
		openlog(_ulog_ident, 0, _ulog_facility);
	_ulog_initialized = 1;
}

// The identity prefix, while there is one, and the message.
static void __ulog_print(FILE *stream, const char *format, va_list ap)
{
	if (_ulog_ident)
		fprintf(stream, "%s: ", _ulog_ident);
	vfprintf(stream, format, ap);
}

// The device is opened for this message alone, so a later message may succeed where this one
// could not open it. The three pieces leave the stream as one write when it is closed.
static void __ulog_kmsg(int priority, const char *format, va_list ap)
{
	FILE *kmsg = fopen("/dev/kmsg", "w");
	if (!kmsg)
		return;
	char buffer[ULOG_KMSG_RECORD_MAX];
	setvbuf(kmsg, buffer, _IOFBF, sizeof(buffer));
	fprintf(kmsg, "<%u>", static_cast<unsigned>(priority));
	__ulog_print(kmsg, format, ap);
	fclose(kmsg);
}

static void __ulog_stderr(int, const char *format, va_list ap)
{
	__ulog_print(stderr, format, ap);
}

static void __ulog_syslog(int priority, const char *format, va_list ap)
{
	vsyslog(priority, format, ap);
}

// Every channel formats from the first argument again, on its own copy of the argument list, and
// sees the caller's errno.
static void __ulog_serve(void (*channel)(int, const char *, va_list), int priority, const char *format,
                         va_list ap, const orvo::errno_keeper &caller_errno)
{
	va_list copy;
	va_copy(copy, ap);
	caller_errno.restore();
	channel(priority, format, copy);
	va_end(copy);
}

extern "C" [[gnu::visibility("default")]] void ulog_close(void)
{
	if (!_ulog_initialized)
		return;
	if (_ulog_channels & ULOG_TO_SYSLOG)
		closelog();
	_ulog_initialized = 0;
}

extern "C" [[gnu::visibility("default")]] void ulog_open(int channels, int facility, const char *ident)
{
	ulog_close();
	_ulog_channels = channels;
	_ulog_facility = facility;
	_ulog_ident = ident;
}

extern "C" [[gnu::visibility("default")]] void ulog_threshold(int threshold)
{
	_ulog_threshold = threshold;
}

extern "C" [[gnu::visibility("default")]] void ulog(int priority, const char *format, ...)
{
	if (priority > _ulog_threshold)
		return;

	// The set-up and the channels' own calls must not change what "%m" prints, nor what the caller
	// finds in errno afterwards.
	orvo::errno_keeper caller_errno;
	if (!_ulog_initialized)
		__ulog_setup();

	va_list ap;
	va_start(ap, format);
	if (_ulog_channels & ULOG_TO_KMSG)
		__ulog_serve(__ulog_kmsg, priority, format, ap, caller_errno);
	if (_ulog_channels & ULOG_TO_STDERR)
		__ulog_serve(__ulog_stderr, priority, format, ap, caller_errno);
	if (_ulog_channels & ULOG_TO_SYSLOG)
		__ulog_serve(__ulog_syslog, priority, format, ap, caller_errno);
	va_end(ap);
}

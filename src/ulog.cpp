// Logging: one formatted message to the kernel log, standard error and syslog, chosen by a channel
// mask and a priority threshold. What the program leaves unchosen is decided at the first message
// that passes the threshold, from "PREINIT" and from whether standard output is a terminal.
#include "ulog.h"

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

// Process-wide state. A negative mask or facility, and a null identity, mean "choose at set-up".
struct log_config {
	const char *ident = nullptr;
	int threshold = LOG_DEBUG;
	int channels = -1;
	int facility = -1;
	int initialized = 0;
};
log_config config;

// The status-file line a looked-up identity points into; valid for the life of the process.
char line[64];

// The kernel log takes every write as one record, and takes records of up to this many bytes, so
// the kernel-log stream is buffered in exactly this size: a record that fits is written in one go.
constexpr size_t kmsg_record_max = 1024;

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
	FILE *status = fopen("/proc/self/status", "r");
	if (!status)
		return;
	while (fgets(line, sizeof(line), status)) {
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

// The identity prefix, while there is one, and the message.
void print_message(FILE *stream, const char *format, va_list ap)
{
	if (config.ident)
		fprintf(stream, "%s: ", config.ident);
	vfprintf(stream, format, ap);
}

// The device is opened for this message alone, so a later message may succeed where this one
// could not open it. The three pieces leave the stream as one write when it is closed.
void to_kmsg(int priority, const char *format, va_list ap)
{
	FILE *kmsg = fopen("/dev/kmsg", "w");
	if (!kmsg)
		return;
	char buffer[kmsg_record_max];
	setvbuf(kmsg, buffer, _IOFBF, sizeof(buffer));
	fprintf(kmsg, "<%u>", static_cast<unsigned>(priority));
	print_message(kmsg, format, ap);
	fclose(kmsg);
}

void to_stderr(int, const char *format, va_list ap)
{
	print_message(stderr, format, ap);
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

} // namespace

ORVO_EXPORT void ulog_close(void)
{
	if (!config.initialized)
		return;
	if (config.channels & ULOG_TO_SYSLOG)
		closelog();
	config.initialized = 0;
}

ORVO_EXPORT void ulog_open(int channels, int facility, const char *ident)
{
	ulog_close();
	config.channels = channels;
	config.facility = facility;
	config.ident = ident;
}

ORVO_EXPORT void ulog_threshold(int threshold)
{
	config.threshold = threshold;
}

ORVO_EXPORT void ulog(int priority, const char *format, ...)
{
	if (priority > config.threshold)
		return;

	// The set-up and the channels' own calls must not change what "%m" prints, nor what the caller
	// finds in errno afterwards.
	orvo::errno_keeper caller_errno;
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

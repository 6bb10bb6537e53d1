/* Logging to the kernel log, standard error and syslog by channel mask and priority threshold. */
#ifndef ORVO_ULOG_H
#define ORVO_ULOG_H

#include <syslog.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ULOG_TO_KMSG 1
#define ULOG_TO_SYSLOG 2
#define ULOG_TO_STDERR 4

void ulog_open(int channels, int facility, const char *ident);
void ulog_close(void);
void ulog_threshold(int threshold);
void ulog(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));

#ifdef __cplusplus
}
#endif

#endif

/* Buffered byte streams: read and write buffer chains, formatted output, descriptor streams. */
#ifndef ORVO_USTREAM_H
#define ORVO_USTREAM_H

#include <stdarg.h>
#include <stdbool.h>

#include "uloop.h"

#ifdef __cplusplus
extern "C" {
#endif

#define USTREAM_READ_BLOCKED_USER 0x01
#define USTREAM_READ_BLOCKED_FULL 0x02

struct ustream;

/* One buffer: header and data area in one heap block. */
struct ustream_buf {
	struct ustream_buf *next;
	char *read_pos;
	char *write_pos;
	char *end;
	char storage[];
};

/* One chain of buffers, oldest first. */
struct ustream_buf_list {
	struct ustream_buf *first, *data_end, *last;
	int (*alloc)(struct ustream *s, struct ustream_buf_list *l);
	int data_len, min_bufs, max_bufs, buf_size, nbufs;
};

struct ustream {
	struct ustream_buf_list read_bufs, write_bufs;
	struct uloop_timeout state_change;
	void *spare;
	void (*on_read)(struct ustream *s, int bytes);
	void (*on_write)(struct ustream *s, int bytes);
	void (*on_state)(struct ustream *s);
	int (*write)(struct ustream *s, const char *buf, int len, bool more);
	void (*free)(struct ustream *s);
	void (*set_read_blocked)(struct ustream *s);
	bool (*poll)(struct ustream *s);
	bool nul_terminate, write_error, eof, eof_sent;
	unsigned int read_blocked;
};

/* A stream over one descriptor; the stream comes first, so both share one address. */
struct ustream_fd {
	struct ustream stream;
	struct uloop_fd fd;
};

void ustream_init_defaults(struct ustream *s);
void ustream_free(struct ustream *s);
char *ustream_reserve(struct ustream *s, int len, int *maxlen);
void ustream_fill_read(struct ustream *s, int len);
char *ustream_get_read_buf(struct ustream *s, int *buflen);
void ustream_consume(struct ustream *s, int len);
int ustream_read(struct ustream *s, char *buf, int buflen);
void ustream_set_read_blocked(struct ustream *s, bool set);

int ustream_write(struct ustream *s, const char *buf, int len, bool more);
bool ustream_write_pending(struct ustream *s);
int ustream_vprintf(struct ustream *s, const char *format, va_list arg);
int ustream_printf(struct ustream *s, const char *format, ...) __attribute__((format(printf, 2, 3)));

void ustream_fd_init(struct ustream_fd *s, int fd);
int uloop_add_ustream(struct uloop *loop, struct ustream *s, bool write);

#ifdef __cplusplus
}
#endif

#endif

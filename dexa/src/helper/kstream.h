// A keyed file stream: every byte is encoded with the keyed XOR stream on
// writing and decoded on reading, at its position in the file.
#ifndef DEXA_HELPER_KSTREAM_H
#define DEXA_HELPER_KSTREAM_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct kstream;

// mode: one of 'r', 'w', 'a', any number of 'b' and an optional '+', in any
// order; the file is always opened in binary form. Null for another mode, a
// key xor_key_new refuses, or a file that cannot be opened.
kstream *kstream_open(const char *path, const char *mode, const uint8_t *key, size_t key_len);
// Closes the file and frees the stream; the close result (EOF without one).
int kstream_close(kstream *s);

// 0, or -1 without a stream or when a write fails.
int kstream_printf(kstream *s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// The decoded byte, or -1 at the end of the file (or without a stream).
int kstream_getc(kstream *s);
// Up to size - 1 decoded bytes, stopping after a newline (kept); null when
// nothing was read.
char *kstream_gets(kstream *s, char *buf, int size);
// The byte written, or -1.
int kstream_putc(kstream *s, int c);
// Every character of text (no newline added): the last byte written, or -1.
int kstream_puts(kstream *s, const char *text);
// Whole elements written or read (4096-byte chunks).
size_t kstream_write(kstream *s, const void *data, size_t size, size_t count);
size_t kstream_read(kstream *s, void *data, size_t size, size_t count);

long long kstream_tell(kstream *s);
int kstream_seek(kstream *s, long long offset, int whence);
void kstream_rewind(kstream *s);
int kstream_flush(kstream *s);
int kstream_eof(kstream *s);
int kstream_error(kstream *s);
void kstream_clearerr(kstream *s);

#endif

/* A growable text buffer. */
#ifndef VTOOLS_VBUF_H
#define VTOOLS_VBUF_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* data holds len bytes followed by a NUL (when data is not NULL); cap is the
 * allocated size. A zeroed vbuf is a valid empty buffer. */
typedef struct vbuf {
  char *data;
  size_t len;
  size_t cap;
} vbuf_t;

/* Empties b and reserves hint bytes (0: nothing yet). 0, or -1 (no memory). */
int vbuf_init(vbuf_t *b, size_t hint);
/* Frees b's memory; b is empty afterwards. */
void vbuf_free(vbuf_t *b);

/* A new empty buffer on the heap, or NULL. */
vbuf_t *vbuf_new(size_t hint);
/* Frees a buffer made by vbuf_new (NULL is ignored). */
void vbuf_destroy(vbuf_t *b);

/* Appends len bytes of data (may hold NULs). 0, or -1 when out of memory or
 * the size would overflow (b unchanged). */
int vbuf_append(vbuf_t *b, const void *data, size_t len);
/* Appends a NUL-terminated text (NULL appends nothing). 0 or -1. */
int vbuf_append_str(vbuf_t *b, const char *s);
/* Appends printf output. The number of bytes added, or -1 (b unchanged). */
int vbuf_printf(vbuf_t *b, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* Drops the contents, keeping the memory. */
void vbuf_reset(vbuf_t *b);

/*
 * Hands over the contents: a NUL-terminated heap text (the caller frees it
 * with free) and, when len is not NULL, its length. b is empty afterwards.
 * An empty buffer gives an allocated "" (NULL only when out of memory).
 */
char *vbuf_detach(vbuf_t *b, size_t *len);

#ifdef __cplusplus
}
#endif

#endif

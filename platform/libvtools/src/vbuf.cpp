// The growable text buffer.
#include "vbuf.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Makes room for extra more bytes plus the NUL.
int reserve(vbuf_t *b, size_t extra) {
  if (!b) return -1;
  // Refuses a size where len + extra + 1 would wrap around, so need can never come out smaller
  // than the bytes actually wanted.
  if (extra > SIZE_MAX - b->len - 1) return -1;
  size_t need = b->len + extra + 1;
  if (need <= b->cap) return 0;
  size_t cap = b->cap ? b->cap : 64;
  while (cap < need) cap = cap > SIZE_MAX / 2 ? need : cap * 2;
  char *p = static_cast<char *>(realloc(b->data, cap));
  if (!p) return -1;
  // A first allocation starts as an empty string, so data is NUL-terminated whenever it is not
  // NULL.
  if (!b->data) p[0] = '\0';
  b->data = p;
  b->cap = cap;
  return 0;
}

}  // namespace

extern "C" int vbuf_init(vbuf_t *b, size_t hint) {
  if (!b) return -1;
  b->data = nullptr;
  b->len = b->cap = 0;
  // With hint 0 nothing is allocated, and data stays NULL until the first append.
  return hint ? reserve(b, hint) : 0;
}

extern "C" void vbuf_free(vbuf_t *b) {
  if (!b) return;
  free(b->data);
  b->data = nullptr;
  b->len = b->cap = 0;
}

extern "C" vbuf_t *vbuf_new(size_t hint) {
  auto *b = static_cast<vbuf_t *>(calloc(1, sizeof(vbuf_t)));
  if (!b) return nullptr;
  if (vbuf_init(b, hint) != 0) {
    free(b);
    return nullptr;
  }
  return b;
}

extern "C" void vbuf_destroy(vbuf_t *b) {
  vbuf_free(b);
  free(b);
}

extern "C" int vbuf_append(vbuf_t *b, const void *data, size_t len) {
  if (!b || (len && !data)) return -1;
  if (reserve(b, len) != 0) return -1;
  if (len) memcpy(b->data + b->len, data, len);
  b->len += len;
  b->data[b->len] = '\0';
  return 0;
}

extern "C" int vbuf_append_str(vbuf_t *b, const char *s) {
  if (!b) return -1;
  return s ? vbuf_append(b, s, strlen(s)) : 0;
}

extern "C" int vbuf_printf(vbuf_t *b, const char *fmt, ...) {
  if (!b || !fmt) return -1;
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  // The first pass only measures. ap is used up by it, so the copy ap2 feeds the real write.
  int n = vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  if (n < 0 || reserve(b, static_cast<size_t>(n)) != 0) {
    va_end(ap2);
    return -1;
  }
  // reserve made room for n bytes plus the NUL, so this write is never cut.
  vsnprintf(b->data + b->len, static_cast<size_t>(n) + 1, fmt, ap2);
  va_end(ap2);
  b->len += static_cast<size_t>(n);
  return n;
}

extern "C" void vbuf_reset(vbuf_t *b) {
  if (!b) return;
  b->len = 0;
  if (b->data) b->data[0] = '\0';
}

extern "C" char *vbuf_detach(vbuf_t *b, size_t *len) {
  if (!b) return nullptr;
  // An empty buffer still hands out a heap empty string rather than NULL. The caller frees the
  // result, and b is left empty and reusable.
  if (!b->data && reserve(b, 0) != 0) return nullptr;
  char *out = b->data;
  if (len) *len = b->len;
  b->data = nullptr;
  b->len = b->cap = 0;
  return out;
}

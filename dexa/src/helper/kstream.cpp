// The keyed file stream.
#include "helper/kstream.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <sys/types.h>
#include <vector>

#include "helper/xor_key.h"

// Owns both the FILE and the key copy; kstream_close releases both, so a stream opened here should
// be closed through it rather than by fclose on fp.
struct kstream {
  FILE *fp;
  xor_key *key;
  bool append;  // every write lands at the end of the file, wherever the position was
};

namespace {

// Size of the stack buffer that kstream_write codes into and of each read step; chunk edges do not
// change the output, since every byte is coded by its own file position.
constexpr size_t kChunk = 4096;

// The key byte at a file position (64-bit: files may pass 2 GiB).
uint8_t key_at(const kstream *s, long long pos) {
  // The key repeats with period len, and the position is made unsigned before the modulo: position
  // 10 with a 4-byte key uses key[2].
  const size_t len = static_cast<size_t>(s->key->len);
  return s->key->key[static_cast<size_t>(static_cast<unsigned long long>(pos) % len)];
}

// A failing ftello is read as position 0, so coding then starts from the key's first byte instead
// of indexing with a negative value.
long long position(const kstream *s) {
  const off_t p = ftello(s->fp);
  return p < 0 ? 0 : static_cast<long long>(p);
}

// XOR undoes itself, so the same call encodes before fwrite and decodes after fread; byte i of buf
// is coded with the key byte for file position pos + i.
void code(const kstream *s, long long pos, uint8_t *buf, size_t n) {
  for (size_t i = 0; i < n; i++) buf[i] ^= key_at(s, pos + static_cast<long long>(i));
}

// The position the next write lands at. In append mode the system writes at
// the end of the file whatever the stream's position (after a read or a seek
// it is elsewhere): move there first so the bytes are coded for the place
// they end up in.
long long write_position(kstream *s) {
  if (s->append) fseeko(s->fp, 0, SEEK_END);
  return position(s);
}

}  // namespace

// Each mode letter is checked before anything is allocated: two of r/w/a, a second '+', or any
// letter but 'b' returns null at once.
kstream *kstream_open(const char *path, const char *mode, const uint8_t *key, size_t key_len) {
  if (path == nullptr || mode == nullptr) return nullptr;
  char letter = 0;
  bool plus = false;
  for (const char *m = mode; *m; m++) {
    if (*m == 'r' || *m == 'w' || *m == 'a') {
      if (letter) return nullptr;
      letter = *m;
    } else if (*m == '+') {
      if (plus) return nullptr;
      plus = true;
    } else if (*m != 'b') {
      return nullptr;
    }
  }
  if (!letter) return nullptr;
  // The key is built before the file is opened, so a refused key returns null without creating or
  // truncating the file; each later failure frees it again.
  xor_key *k = xor_key_new(key, key_len);
  if (k == nullptr) return nullptr;
  // The fopen mode is rebuilt in a fixed order, so "+rb" becomes "rb+e"; the 'e' asks glibc to
  // open the descriptor close-on-exec.
  const std::string fmode = std::string(1, letter) + "b" + (plus ? "+" : "") + "e";
  FILE *fp = fopen(path, fmode.c_str());
  if (fp == nullptr) {
    xor_key_free(k);
    return nullptr;
  }
  // Both "a" and "a+" set append, because in either the C library puts writes at the end whatever
  // the current position.
  auto *s = new (std::nothrow) kstream{fp, k, letter == 'a'};
  if (s == nullptr) {
    fclose(fp);
    xor_key_free(k);
  }
  return s;
}

int kstream_close(kstream *s) {
  if (s == nullptr) return EOF;
  // The file is closed before the key is freed; the stream is gone whatever fclose returns.
  const int r = fclose(s->fp);
  xor_key_free(s->key);
  delete s;
  return r;
}

int kstream_putc(kstream *s, int c) {
  if (s == nullptr) return -1;
  // The position is taken before fputc so the byte is coded for the place it lands; the return is
  // c's low byte, so 0x141 comes back as 0x41.
  const uint8_t b = static_cast<uint8_t>(c) ^ key_at(s, write_position(s));
  return fputc(b, s->fp) == EOF ? -1 : static_cast<uint8_t>(c);
}

int kstream_puts(kstream *s, const char *text) {
  if (s == nullptr || text == nullptr) return -1;
  int last = -1;
  for (const char *p = text; *p; p++) {
    // Every byte goes through kstream_putc with its own position lookup; a failure stops the loop
    // with earlier bytes already in the file.
    last = kstream_putc(s, static_cast<unsigned char>(*p));
    if (last < 0) return -1;
  }
  return last;
}

int kstream_printf(kstream *s, const char *fmt, ...) {
  if (s == nullptr || fmt == nullptr) return -1;
  va_list ap;
  va_start(ap, fmt);
  char *text = nullptr;
  // vasprintf allocates the text and n excludes its terminator, so the terminator never reaches
  // the file; for an empty result n is 0, kstream_write returns 0, and that still counts as
  // success.
  const int n = vasprintf(&text, fmt, ap);
  va_end(ap);
  if (n < 0) return -1;
  const size_t done = kstream_write(s, text, 1, static_cast<size_t>(n));
  free(text);
  return done == static_cast<size_t>(n) ? 0 : -1;
}

int kstream_getc(kstream *s) {
  if (s == nullptr) return -1;
  // The position is read before fgetc, since the byte fgetc returns sits at that position and must
  // be decoded with its key byte.
  const long long pos = position(s);
  const int c = fgetc(s->fp);
  if (c == EOF) return -1;
  return static_cast<uint8_t>(c) ^ key_at(s, pos);
}

char *kstream_gets(kstream *s, char *buf, int size) {
  if (s == nullptr || buf == nullptr || size <= 0) return nullptr;
  int n = 0;
  // With size 1 the loop never runs, the buffer becomes "" and null is returned; a line longer
  // than size - 1 is cut and the rest is read by the next call.
  while (n < size - 1) {
    const int c = kstream_getc(s);
    if (c < 0) break;
    buf[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  buf[n] = '\0';
  return n == 0 ? nullptr : buf;
}

size_t kstream_write(kstream *s, const void *data, size_t size, size_t count) {
  if (s == nullptr || data == nullptr || size == 0 || count == 0) return 0;
  // A size times count that would overflow size_t writes nothing and returns 0.
  if (count > SIZE_MAX / size) return 0;
  const size_t total = size * count;
  const auto *in = static_cast<const uint8_t *>(data);
  uint8_t buf[kChunk];
  size_t done = 0;
  while (done < total) {
    const size_t n = std::min(kChunk, total - done);
    memcpy(buf, in + done, n);
    // The position is fetched again for each chunk, so in append mode every chunk is moved to the
    // end of the file and coded for that place.
    code(s, write_position(s), buf, n);
    const size_t w = fwrite(buf, 1, n, s->fp);
    done += w;
    if (w < n) break;
  }
  // Partly written elements are not counted: 10 bytes as size 4 with a short write after 9 bytes
  // returns 2.
  return done / size;
}

size_t kstream_read(kstream *s, void *data, size_t size, size_t count) {
  if (s == nullptr || data == nullptr || size == 0 || count == 0) return 0;
  if (count > SIZE_MAX / size) return 0;
  const size_t total = size * count;
  auto *out = static_cast<uint8_t *>(data);
  size_t done = 0;
  while (done < total) {
    const size_t want = std::min(kChunk, total - done);
    // Taken before fread, because fread advances the position past the bytes it returns.
    const long long pos = position(s);
    // Bytes read are kept even when the chunk ends early.
    const size_t n = fread(out + done, 1, want, s->fp);
    code(s, pos, out + done, n);
    done += n;
    // A short read is taken as the end of data or an error; kstream_eof and kstream_error tell the
    // two apart.
    if (n < want) break;
  }
  return done / size;
}

long long kstream_tell(kstream *s) {
  if (s == nullptr) return -1;
  // Unlike the internal position helper, a failing ftello comes back as -1 here instead of 0.
  return static_cast<long long>(ftello(s->fp));
}

int kstream_seek(kstream *s, long long offset, int whence) {
  if (s == nullptr) return -1;
  // Only the FILE position moves; the coding needs no other state because each byte's key byte
  // follows from its position.
  return fseeko(s->fp, static_cast<off_t>(offset), whence);
}

void kstream_rewind(kstream *s) {
  if (s != nullptr) rewind(s->fp);
}

int kstream_flush(kstream *s) { return s ? fflush(s->fp) : -1; }
// Without a stream, eof reports 1 and error reports -1, so loops that test either one stop.
int kstream_eof(kstream *s) { return s ? feof(s->fp) : 1; }
int kstream_error(kstream *s) { return s ? ferror(s->fp) : -1; }

void kstream_clearerr(kstream *s) {
  if (s != nullptr) clearerr(s->fp);
}

// Process and file helpers.
#include "utils/cmd.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "vbuf.h"
#include "vexec.h"
#include "vlog.h"

char *stream_read_all(FILE *fp, size_t *len) {
  if (fp == nullptr) return nullptr;
  vbuf_t buf{};
  char chunk[512];
  for (;;) {
    size_t n = fread(chunk, 1, sizeof chunk, fp);
    if (n > 0 && vbuf_append(&buf, chunk, n) != 0) {
      vbuf_free(&buf);
      return nullptr;
    }
    if (n < sizeof chunk) {
      if (ferror(fp)) {
        vbuf_free(&buf);
        return nullptr;
      }
      if (feof(fp)) break;
    }
  }
  return vbuf_detach(&buf, len);
}

namespace {

struct ReadResult {
  char *text = nullptr;
  size_t len = 0;
  bool failed = false;
};

int read_output(FILE *out, void *arg) {
  auto *r = static_cast<ReadResult *>(arg);
  r->text = stream_read_all(out, &r->len);
  r->failed = r->text == nullptr;
  return 0;
}

}  // namespace

char *cmd_run_read(char *const argv[], int timeout_s, size_t *len, int *status) {
  if (argv == nullptr || argv[0] == nullptr) return nullptr;
  ReadResult r;
  int rc = v_exec_timeout(argv, timeout_s, read_output, &r);
  if (status) *status = rc;
  if (rc == V_EXEC_ERROR || rc == V_EXEC_TIMEOUT || r.failed) {
    free(r.text);
    return nullptr;
  }
  if (r.text == nullptr) {  // the callback was not reached: no output at all
    r.text = static_cast<char *>(calloc(1, 1));
    if (r.text == nullptr) return nullptr;
  }
  if (len) *len = r.len;
  return r.text;
}

namespace {

int make_dir(const std::string &path) {
  if (mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return 0;
  vlog_warn("mkdir %s failed: %s\n", path.c_str(), strerror(errno));
  return -1;
}

}  // namespace

int mkdir_p(const char *path) {
  if (path == nullptr || *path == '\0') return -1;
  std::string p(path, strnlen(path, MKDIR_PATH_MAX + 1));
  if (p.size() > MKDIR_PATH_MAX) {
    // A cut path would name another directory.
    vlog_warn("mkdir %s failed: %s\n", p.c_str(), strerror(ENAMETOOLONG));
    return -1;
  }
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  for (size_t i = 1; i < p.size(); i++) {
    if (p[i] == '/' && make_dir(p.substr(0, i)) != 0) return -1;
  }
  return make_dir(p);
}

int mkdir_p_fmt(const char *fmt, ...) {
  if (fmt == nullptr) return -1;
  char path[CMD_TEXT_MAX];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(path, sizeof path, fmt, ap);
  va_end(ap);
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
    vlog_warn("Path buffer overflow\n");
    return -1;
  }
  return mkdir_p(path);
}

namespace {

// The rest of a replacement once the temporary file tmp (in the folder at
// dirfd) is open as fd: written whole, given mode, flushed to disk and
// renamed over name. 0, or -1 with the temporary file removed.
int finish_replace(int dirfd, int fd, const std::string &tmp, const char *name,
                   const char *data, size_t len, unsigned mode) {
  bool ok = fchmod(fd, static_cast<mode_t>(mode)) == 0;
  for (size_t done = 0; ok && done < len;) {
    const ssize_t n = write(fd, data + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  if (ok && fsync(fd) != 0) ok = false;
  if (close(fd) != 0) ok = false;
  if (ok && renameat(dirfd, tmp.c_str(), dirfd, name) != 0) ok = false;
  if (!ok) {
    const int saved = errno;
    unlinkat(dirfd, tmp.c_str(), 0);
    errno = saved;
    return -1;
  }
  return 0;
}

}  // namespace

int file_replace(const char *path, const char *data, size_t len, unsigned mode) {
  if (path == nullptr || *path == '\0' || (data == nullptr && len > 0)) return -1;
  std::string tmp = std::string(path) + ".XXXXXX";
  const int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  return finish_replace(AT_FDCWD, fd, tmp, path, data, len, mode);
}

int file_replace_at(int dirfd, const char *name, const char *data, size_t len, unsigned mode) {
  if (name == nullptr || *name == '\0' || (data == nullptr && len > 0)) return -1;
  static std::atomic<unsigned> serial{0};
  for (int attempt = 0; attempt < 64; attempt++) {
    char suffix[32];
    snprintf(suffix, sizeof suffix, ".%ld.%u", static_cast<long>(getpid()), serial++);
    const std::string tmp = std::string(name) + suffix;
    const int fd = openat(dirfd, tmp.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return finish_replace(dirfd, fd, tmp, name, data, len, mode);
    if (errno != EEXIST) return -1;
  }
  return -1;
}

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
      // When memory runs out, what was gathered is freed, so the caller gets all or nothing.
      vbuf_free(&buf);
      return nullptr;
    }
    // The stream flags are checked only after a short count. On ferror, what was read is
    // discarded; on feof, the loop ends; with neither flag set, it reads again.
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

// Filled by read_output from inside v_exec_timeout. When the callback never runs, text stays null
// and failed stays false.
struct ReadResult {
  char *text = nullptr;
  size_t len = 0;
  bool failed = false;
};

int read_output(FILE *out, void *arg) {
  auto *r = static_cast<ReadResult *>(arg);
  r->text = stream_read_all(out, &r->len);
  r->failed = r->text == nullptr;
  // Returns 0 whether or not the read worked; a failure travels back in failed instead.
  return 0;
}

}  // namespace

char *cmd_run_read(char *const argv[], int timeout_s, size_t *len, int *status) {
  if (argv == nullptr || argv[0] == nullptr) return nullptr;
  ReadResult r;
  int rc = v_exec_timeout(argv, timeout_s, read_output, &r);
  if (status) *status = rc;
  // On a start error or a timeout, any partial output is freed, and free of null does nothing when
  // none was read.
  if (rc == V_EXEC_ERROR || rc == V_EXEC_TIMEOUT || r.failed) {
    free(r.text);
    return nullptr;
  }
  if (r.text == nullptr) {  // the callback was not reached: no output at all
    // One zeroed byte gives an empty NUL-terminated text with r.len still 0, so null keeps meaning
    // failure.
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
  // strnlen stops at MKDIR_PATH_MAX + 1, which is enough to tell the text is too long without
  // scanning all of it.
  std::string p(path, strnlen(path, MKDIR_PATH_MAX + 1));
  if (p.size() > MKDIR_PATH_MAX) {
    // A cut path would name another directory.
    vlog_warn("mkdir %s failed: %s\n", p.c_str(), strerror(ENAMETOOLONG));
    return -1;
  }
  // A trailing slash is dropped so the final mkdir is not run on a name ending in '/'. "/" alone
  // stays as it is.
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  // Starting at 1 skips the root. For "/a/b" the loop makes "/a" at i=2 and the final call makes
  // "/a/b"; a relative "a/b" makes "a" first.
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
  // vsnprintf returns the length it needed, so n of 4096 or more means the text was cut.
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
                   const char *data, size_t len, unsigned mode, bool only_new = false) {
  // The final mode goes on the open descriptor before any data is written.
  bool ok = fchmod(fd, static_cast<mode_t>(mode)) == 0;
  for (size_t done = 0; ok && done < len;) {
    const ssize_t n = write(fd, data + done, len - done);
    // An interrupted write is retried. A write of 0 bytes counts as a failure, so the loop cannot
    // spin.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  // fsync runs before the rename so the name never points at data that is not yet on disk. A
  // failed close also fails the replacement.
  if (ok && fsync(fd) != 0) ok = false;
  if (close(fd) != 0) ok = false;
  // linkat fails with EEXIST when name is already taken, which is what keeps only_new from ever
  // replacing a file.
  if (ok && only_new) {
    // A second name for the file fails when the name is taken; then the
    // temporary name goes.
    if (linkat(dirfd, tmp.c_str(), dirfd, name, 0) != 0) ok = false;
    else unlinkat(dirfd, tmp.c_str(), 0);
    if (ok) return 0;
  } else if (ok && renameat(dirfd, tmp.c_str(), dirfd, name) != 0) {
    ok = false;
  }
  if (!ok) {
    // errno is saved so the caller sees why the replacement failed, not the result of unlinkat.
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
  // mkostemp replaces the XXXXXX with a unique suffix and creates the file 0600 beside path, so
  // the later rename stays in one folder.
  const int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  return finish_replace(AT_FDCWD, fd, tmp, path, data, len, mode);
}

int file_replace_at(int dirfd, const char *name, const char *data, size_t len, unsigned mode,
                    bool only_new) {
  if (name == nullptr || *name == '\0' || (data == nullptr && len > 0)) return -1;
  // The counter is shared by every call and thread, so together with the pid each attempt tries a
  // fresh name. A taken name (EEXIST) moves on to the next one, any other error ends at once, and
  // 64 clashes in a row give -1.
  static std::atomic<unsigned> serial{0};
  for (int attempt = 0; attempt < 64; attempt++) {
    char suffix[32];
    snprintf(suffix, sizeof suffix, ".%ld.%u", static_cast<long>(getpid()), serial++);
    const std::string tmp = std::string(name) + suffix;
    const int fd = openat(dirfd, tmp.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return finish_replace(dirfd, fd, tmp, name, data, len, mode, only_new);
    if (errno != EEXIST) return -1;
  }
  return -1;
}

bool dir_is_own(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // The folder must belong to the effective user or to root.
  if (st.st_uid != geteuid() && st.st_uid != 0) return false;
  // Write access for group or others is accepted only when the sticky bit is set.
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

bool file_is_own(const struct stat &st) {
  // A link count of 1 refuses a hard link whose other name lies elsewhere.
  return S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1;
}

int file_open_own_at(int dirfd, const char *name, int flags, unsigned mode) {
  if (name == nullptr || *name == '\0') return -1;
  // O_NONBLOCK: a FIFO put at the name must not hold the open.
  const int fd = openat(dirfd, name, flags | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                        static_cast<mode_t>(mode));
  // Because of O_NOFOLLOW, a symbolic link at name fails here with openat's own errno, not EPERM.
  if (fd < 0) return -1;
  struct stat st;
  const int fl = fcntl(fd, F_GETFL);
  if (fstat(fd, &st) != 0 || !file_is_own(st) || fl < 0 ||
      fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    close(fd);
    // errno is set after close so that every refusal reads as EPERM.
    errno = EPERM;
    return -1;
  }
  return fd;
}

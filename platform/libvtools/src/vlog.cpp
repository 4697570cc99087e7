// Logging: one mutex serialises every output; each line is written whole
// and flushed before the call returns.
#include "vlog.h"
#include "internal.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <limits.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace {

struct LogState {
  std::mutex mu;
  char prefix[32] = "vtx";  // fixed storage: syslog keeps a pointer to it
  int level = VTX_LOG_INFO;
  bool use_syslog = false;
  vt::UniqueFd file;
  std::string path;
  size_t max_size = 0;
  int count = 1;
  uint64_t file_size = 0;
  // Gated threads' way to syslog: a datagram socket of our own on /dev/log
  // that never blocks (syslog() waits while the log's reader is behind).
  vt::UniqueFd gated_log;
};

// A thread's gate (vlog_set_thread_gate), and the messages gated threads
// dropped for want of room.
thread_local vlog_gate_fn t_gate = nullptr;
thread_local void *t_gate_arg = nullptr;
std::atomic<unsigned long> g_dropped{0};
std::atomic<int> g_level{VTX_LOG_INFO};  // the level, read without the lock

// The message with every control byte written as \xNN, so that a client's
// text shows as one line, as it came: the ASCII controls (a line end, a tab,
// an escape), the C1 controls (U+0080..U+009F, among them NEL and CSI), the
// line and paragraph separators (U+2028, U+2029) and every byte that is not
// part of a well-formed UTF-8 sequence.
std::string escape_controls(const std::string &msg) {
  std::string out;
  out.reserve(msg.size());
  auto hex = [&out](unsigned char ch) {
    char buf[5];
    snprintf(buf, sizeof buf, "\\x%02x", ch);
    out += buf;
  };
  const size_t n = msg.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char ch = static_cast<unsigned char>(msg[i]);
    if (ch < 0x80) {
      if (ch < 0x20 || ch == 0x7f) hex(ch);
      else out += static_cast<char>(ch);
      i++;
      continue;
    }
    // A well-formed sequence: its length, its code point, no overlong
    // form, no surrogate, nothing beyond U+10FFFF.
    size_t len = 0;
    uint32_t cp = 0, min = 0;
    if (ch >= 0xc2 && ch <= 0xdf) { len = 2; cp = ch & 0x1f; min = 0x80; }
    else if (ch >= 0xe0 && ch <= 0xef) { len = 3; cp = ch & 0x0f; min = 0x800; }
    else if (ch >= 0xf0 && ch <= 0xf4) { len = 4; cp = ch & 0x07; min = 0x10000; }
    bool ok = len != 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; k++) {
      const unsigned char cc = static_cast<unsigned char>(msg[i + k]);
      if ((cc & 0xc0) != 0x80) ok = false;
      else cp = (cp << 6) | (cc & 0x3f);
    }
    if (ok && (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))) ok = false;
    if (!ok) {
      hex(ch);
      i++;
      continue;
    }
    if (cp <= 0x9f || cp == 0x2028 || cp == 0x2029) {
      for (size_t k = 0; k < len; k++) hex(static_cast<unsigned char>(msg[i + k]));
    } else {
      out.append(msg, i, len);
    }
    i += len;
  }
  return out;
}

LogState &state() {
  static LogState *s = new LogState;  // never destroyed: usable until _exit
  return *s;
}

const char *const kLevelNames[8] = {"EMERG", "ALERT", "CRIT", "ERR",
                                    "WARN",  "NOTE",  "INFO", "DEBUG"};

const char *base_name(const char *file) {
  if (!file) return "?";
  const char *slash = strrchr(file, '/');
  return slash ? slash + 1 : file;
}

// Whether the folder holding path may hold our log: it belongs to us or
// root and no one else may write to it, unless it is sticky (then no one
// else may rename or remove what we made there).
bool folder_is_safe(const std::string &path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

// Opens the log for appending, never through a link and never a file that
// is not ours alone: a FIFO, another user's file, or a hard link to a file
// elsewhere are refused (errno EPERM). fresh: the file must not exist yet.
int open_log(const std::string &path, bool fresh) {
  if (!folder_is_safe(path)) {
    errno = EPERM;
    return -1;
  }
  int flags = O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  if (fresh) flags |= O_EXCL;
  vt::UniqueFd fd(::open(path.c_str(), flags, 0644));
  if (!fd) return -1;
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return -1;
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
    errno = EPERM;
    return -1;
  }
  int fl = fcntl(fd.get(), F_GETFL);
  if (fl < 0 || fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return -1;
  return fd.release();
}

// Moves path.(n-1) .. path.1 up by one and path to path.1, then reopens.
void rotate(LogState &s) {
  s.file.reset();
  if (s.count > 1) {
    for (int i = s.count - 1; i >= 1; i--) {
      std::string from = i == 1 ? s.path : s.path + "." + std::to_string(i - 1);
      std::string to = s.path + "." + std::to_string(i);
      ::rename(from.c_str(), to.c_str());  // a missing file is fine
    }
  } else {
    ::unlink(s.path.c_str());
  }
  // What our rename left free must be made anew: a name planted there
  // meanwhile ends the file log instead of being written to.
  s.file.reset(open_log(s.path, true));
  s.file_size = 0;
}

// A non-blocking datagram socket connected to /dev/log, or -1.
int open_gated_log() {
  vt::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return -1;
  struct sockaddr_un a;
  memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", "/dev/log");
  if (::connect(fd.get(), reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0) return -1;
  return fd.release();
}

// Sends a gated thread's line to syslog as syslog() would format it
// ("<PRI>Mmm dd HH:MM:SS ident[pid]: text"), without waiting: a log that
// has no room for it now drops it (counted). Called under the log's lock.
void gated_syslog(LogState &s, int level, const std::string &text, time_t secs) {
  struct tm tmv;
  localtime_r(&secs, &tmv);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tmv);
  char head[96];
  snprintf(head, sizeof head, "<%d>%s %s[%ld]: ", LOG_DAEMON | level, stamp, s.prefix,
           static_cast<long>(getpid()));
  std::string line;
  line.reserve(strlen(head) + text.size());
  line.append(head).append(text);
  for (int attempt = 0; attempt < 2; attempt++) {
    if (!s.gated_log) s.gated_log.reset(open_gated_log());
    if (!s.gated_log) break;
    if (::send(s.gated_log.get(), line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0)
      return;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
    // The log's reader went away (or came back anew): once more on a new socket.
    s.gated_log.reset();
  }
  g_dropped.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

namespace vt {
void log_use_syslog() {
  LogState &s = state();
  std::lock_guard<std::mutex> g(s.mu);
  if (!s.use_syslog) {
    openlog(s.prefix, LOG_PID | LOG_NDELAY, LOG_DAEMON);
    s.gated_log.reset(open_gated_log());
    s.use_syslog = true;
  }
}
}  // namespace vt

extern "C" void _VTX_log(int level, const char *file, const char *function, int line,
                         const char *format, ...) {
  if (level < 0) level = 0;
  if (level > 7) level = 7;
  LogState &s = state();
  if (level > g_level.load(std::memory_order_relaxed)) return;
  if (!format) return;
  const bool gated = t_gate != nullptr;
  if (gated && t_gate(t_gate_arg, level) == 0) return;

  int saved_errno = errno;
  // Long messages are kept whole up to 64 KiB; beyond that they are cut and
  // marked, never passed off as whole.
  const size_t kMaxMessage = 65536;
  std::string msg(1024, '\0');
  va_list ap;
  va_start(ap, format);
  va_list ap2;
  va_copy(ap2, ap);
  int n = vsnprintf(&msg[0], msg.size(), format, ap);
  va_end(ap);
  if (n < 0) {
    msg = "(bad log format)";
  } else if (static_cast<size_t>(n) < msg.size()) {
    msg.resize(static_cast<size_t>(n));
  } else {
    size_t want = static_cast<size_t>(n) + 1;
    bool cut = want > kMaxMessage;
    msg.assign(cut ? kMaxMessage : want, '\0');
    vsnprintf(&msg[0], msg.size(), format, ap2);
    msg.resize(msg.size() - 1);
    if (cut) msg.replace(msg.size() - 4, 4, "...\n");
  }
  va_end(ap2);
  size_t mlen = msg.size();
  while (mlen > 0 && msg[mlen - 1] == '\n') mlen--;
  msg.resize(mlen);
  if (gated) {
    // One line, as the text came, and short enough for a pipe to take
    // whole or not at all.
    msg = escape_controls(msg);
    const size_t kGatedMax = PIPE_BUF - 512;
    if (msg.size() > kGatedMax) msg.replace(kGatedMax - 3, std::string::npos, "...");
    mlen = msg.size();
  }

  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  time_t secs = ts.tv_sec;
  struct tm tmv;
  localtime_r(&secs, &tmv);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tmv);

  // A gated thread never waits for the log: not for the lock (another
  // thread may be blocked writing), nor for standard error to take a line.
  std::unique_lock<std::mutex> g(s.mu, std::defer_lock);
  if (gated) {
    if (!g.try_lock()) {
      g_dropped.fetch_add(1, std::memory_order_relaxed);
      errno = saved_errno;
      return;
    }
  } else {
    g.lock();
  }
  char head[256];
  snprintf(head, sizeof head, "%s %s[%ld] %s %s:%d %s: ", stamp, s.prefix,
           static_cast<long>(getpid()), kLevelNames[level], base_name(file), line,
           function ? function : "?");
  std::string out;
  out.reserve(strlen(head) + mlen + 1);
  out.append(head).append(msg).push_back('\n');

  if (s.use_syslog && gated) {
    char text[256];
    snprintf(text, sizeof text, "%s %s:%d %s: ", kLevelNames[level], base_name(file), line,
             function ? function : "?");
    gated_syslog(s, level, std::string(text).append(msg), secs);
  } else if (s.use_syslog) {
    syslog(level, "%s %s:%d %s: %s", kLevelNames[level], base_name(file), line,
           function ? function : "?", msg.c_str());
  } else if (!gated) {
    fwcommon::write_all(STDERR_FILENO, out.data(), out.size());
  } else {
    // Room for a whole line (a pipe that polls writable takes PIPE_BUF
    // bytes at once), else the line is dropped and counted.
    struct pollfd p = {STDERR_FILENO, POLLOUT, 0};
    if (poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0)
      fwcommon::write_all(STDERR_FILENO, out.data(), out.size());
    else
      g_dropped.fetch_add(1, std::memory_order_relaxed);
  }
  if (s.file) {
    if (s.max_size > 0 && s.file_size + out.size() > s.max_size && s.file_size > 0) rotate(s);
    if (s.file) {
      fwcommon::write_all(s.file.get(), out.data(), out.size());
      s.file_size += out.size();
    }
  }
  errno = saved_errno;
}

extern "C" void vlog_set_prefix(const char *prefix) {
  LogState &s = state();
  std::lock_guard<std::mutex> g(s.mu);
  // Changed under the lock that every syslog call of this file holds.
  snprintf(s.prefix, sizeof s.prefix, "%s", (prefix && *prefix) ? prefix : "vtx");
}

extern "C" int vlog_set_level(int level) {
  if (level < 0 || level > 7) return -1;
  LogState &s = state();
  std::lock_guard<std::mutex> g(s.mu);
  s.level = level;
  g_level.store(level, std::memory_order_relaxed);
  return 0;
}

extern "C" int vlog_get_level(void) {
  LogState &s = state();
  std::lock_guard<std::mutex> g(s.mu);
  return s.level;
}

extern "C" int vlog_set_file(const char *path, size_t max_size, int count) {
  LogState &s = state();
  std::lock_guard<std::mutex> g(s.mu);
  if (!path) {
    s.file.reset();
    s.path.clear();
    return 0;
  }
  if (!*path || vt::should_fail("vlog_set_file")) return -1;
  vt::UniqueFd fd(open_log(path, false));
  if (!fd) return -1;
  struct stat st;
  s.file_size = fstat(fd.get(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  s.file = std::move(fd);
  s.path = path;
  s.max_size = max_size;
  s.count = count < 1 ? 1 : count;
  return 0;
}

extern "C" void vlog_set_thread_gate(vlog_gate_fn fn, void *arg) {
  t_gate = fn;
  t_gate_arg = fn != nullptr ? arg : nullptr;
}

extern "C" unsigned long vlog_dropped(void) { return g_dropped.load(std::memory_order_relaxed); }

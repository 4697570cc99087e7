// Files, control lines, local sockets, processes and text checks of keelctl.
#include "utils.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

// The current environment, handed unchanged to every spawned child.
extern char **environ;

// The old descriptor is closed before the new one is taken; returning close's result lets writers
// see a late write error.
int unique_fd::reset(int fd) {
  int rc = 0;
  if (fd_ >= 0) rc = close(fd_);
  fd_ = fd;
  return rc;
}

namespace {

// The largest file file_read_all takes in.
constexpr size_t kReadAllMax = 64u << 20;
// Timeouts of a socket exchange, in milliseconds.
constexpr int kReplyWaitMs = 3000;
// A reply counts as complete once this long passes with no more data.
constexpr int kReplyQuietMs = 10;
// How long the server waits for an accepted client to send its request.
constexpr int kServerWaitMs = 1000;
// Both the send piece size and the receive buffer size.
constexpr size_t kSockPiece = 1024;

// Retries only a read cut off by a signal; a short read is returned as it is.
ssize_t read_retry(int fd, void *buf, size_t len) {
  ssize_t n;
  do {
    n = read(fd, buf, len);
  } while (n < 0 && errno == EINTR);
  return n;
}

ssize_t write_retry(int fd, const void *buf, size_t len) {
  ssize_t n;
  do {
    n = write(fd, buf, len);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Writes all of buf; false on an error.
bool write_all(int fd, const void *buf, size_t len) {
  // Loops because write may take fewer bytes than asked; a zero return is a failure so the loop
  // cannot spin.
  const char *p = static_cast<const char *>(buf);
  while (len > 0) {
    ssize_t n = write_retry(fd, p, len);
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Polls one descriptor for input; >0 readable, 0 timeout, <0 error. The wait
// is not lengthened by signals.
int wait_readable(int fd, int timeout_ms) {
  // The deadline is fixed once, so after EINTR only the rest is waited: a 3000 ms wait hit by a
  // signal at 1200 ms polls again for about 1800 ms.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now()).count();
    // A passed deadline becomes 0, which checks once without waiting.
    if (left < 0) left = 0;
    int rc = poll(&p, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    return rc;
  }
}

// Sends data in pieces of at most kSockPiece bytes; false when a piece falls short.
bool send_pieces(int fd, const void *data, size_t length) {
  const char *p = static_cast<const char *>(data);
  while (length > 0) {
    // Example: 2500 bytes go as 1024, 1024 and 452.
    size_t piece = length < kSockPiece ? length : kSockPiece;
    ssize_t n;
    do {
      // MSG_NOSIGNAL turns a peer that has gone into an EPIPE error instead of a SIGPIPE that
      // would end the process.
      n = send(fd, p, piece, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    // A short send is not resent; the whole transfer counts as failed.
    if (n < 0 || static_cast<size_t>(n) != piece) return false;
    p += piece;
    length -= piece;
  }
  return true;
}

bool make_unix_addr(const char *path, struct sockaddr_un *addr, socklen_t *len) {
  size_t n = strlen(path);
  // A path the address cannot hold would name another socket once cut.
  if (n == 0 || n >= sizeof(addr->sun_path)) return false;
  memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  memcpy(addr->sun_path, path, n);
  *len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + n);
  return true;
}

bool is_hex(char c) { return isxdigit(static_cast<unsigned char>(c)) != 0; }

// Expects is_hex to have passed; anything not a digit or 'a'..'f' is read as 'A'..'F'.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The first pass measures through a copy, since a va_list can be walked only once; the buffer gets
// one byte more for the NUL, which is then trimmed off.
__attribute__((format(printf, 1, 0))) std::string vformat(const char *format, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  int n = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n < 0) return std::string();
  std::string s(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(&s[0], s.size(), format, ap);
  s.resize(static_cast<size_t>(n));
  return s;
}

}  // namespace

// ---- files

int file_read_head(const char *path, char *buffer, size_t size) {
  if (!path || !buffer || size == 0) return -1;
  unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return -1;
  // One read only; a file longer than size, or delivered in pieces, is not read further.
  ssize_t n = read_retry(fd.get(), buffer, size);
  if (n < 0) return -1;
  // Example: size 8 and 8 bytes read puts the NUL at index 7, over the last byte read, yet 8 is
  // returned; 5 bytes read puts it at 5.
  size_t end = static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
  buffer[end] = '\0';
  return static_cast<int>(n);
}

int file_read_all(const char *path, std::string *out) {
  if (!path || !out) return -1;
  unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return -1;
  std::string text;
  char buf[128];
  for (;;) {
    ssize_t n = read_retry(fd.get(), buf, sizeof(buf));
    if (n < 0) return -1;
    if (n == 0) break;
    // Checked before appending, so text never passes 64 MiB; a larger file fails as a whole and
    // *out is left unchanged.
    if (text.size() + static_cast<size_t>(n) > kReadAllMax) return -1;
    text.append(buf, static_cast<size_t>(n));
  }
  *out = std::move(text);
  return 0;
}

int file_find_line(const char *path, const char *prefix, std::optional<std::string> *out) {
  if (!path || !prefix || !out) return 1;
  // The "e" mode opens the file close-on-exec; fclose runs on every return.
  std::unique_ptr<FILE, int (*)(FILE *)> f(fopen(path, "re"), fclose);
  if (!f) return 1;
  size_t plen = strlen(prefix);
  char *line = nullptr;
  size_t cap = 0;
  ssize_t n;
  while ((n = getline(&line, &cap, f.get())) >= 0) {
    // A line shorter than the prefix cannot match, which also keeps memcmp inside the line.
    if (static_cast<size_t>(n) >= plen && memcmp(line, prefix, plen) == 0) {
      *out = std::string(line, static_cast<size_t>(n));
      // Only the first matching line is kept.
      break;
    }
  }
  // getline's buffer is freed whether or not a line matched.
  free(line);
  return 0;
}

int64_t copy_file(const char *destination, const char *source) {
  if (!destination || !source) return -1;
  unique_fd in(open(source, O_RDONLY | O_CLOEXEC));
  if (!in) return -1;
  // O_TRUNC empties an existing destination; the 0644 mode applies only when the file is created.
  unique_fd out(open(destination, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!out) return -2;
  int64_t total = 0;
  char buf[512];
  for (;;) {
    ssize_t n = read_retry(in.get(), buf, sizeof(buf));
    if (n < 0) return -1;
    if (n == 0) break;
    // A write shorter than the read fails the copy; the rest is not retried.
    if (write_retry(out.get(), buf, static_cast<size_t>(n)) != n) return -1;
    total += n;
  }
  // Closing here lets a close error fail the copy, which the destructor would drop.
  if (out.reset() != 0) return -1;
  return total;
}

int proc_write_line(const char *path, const char *format, ...) {
  // A null format returns 0 before the path is even checked.
  if (!format) return 0;
  if (!path) return -1;
  char line[512];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(line, sizeof(line), format, ap);
  va_end(ap);
  // A control line is never cut: one that does not fit is not written.
  if (n < 0 || static_cast<size_t>(n) >= sizeof(line)) return -1;
  // No O_CREAT: the control file must already exist.
  unique_fd fd(open(path, O_WRONLY | O_CLOEXEC));
  if (!fd) return -1;
  // The whole line goes in a single write, never in pieces.
  ssize_t w = write_retry(fd.get(), line, static_cast<size_t>(n));
  if (w < 0 || w != n) return -1;
  // A close error also fails the write.
  if (fd.reset() != 0) return -1;
  return static_cast<int>(w);
}

int path_exists(const char *path) { return path && access(path, F_OK) == 0 ? 1 : 0; }

int is_dir(const char *path) {
  struct stat st;
  return path && stat(path, &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

// ---- local sockets

int unix_sock_read_all(int fd, std::string *out) {
  std::string reply;
  char buf[kSockPiece];
  for (;;) {
    // Each round waits at most 10 ms; a quiet gap, a poll error or a closed peer ends the reply
    // and keeps what came.
    if (wait_readable(fd, kReplyQuietMs) <= 0) break;
    ssize_t n;
    do {
      n = recv(fd, buf, sizeof(buf), 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) break;
    // Checked before appending: a reply over 16 MiB fails as a whole and *out is left unchanged.
    if (reply.size() + static_cast<size_t>(n) > kUnixSockReplyMax) return USOCK_NO_MEMORY;
    reply.append(buf, static_cast<size_t>(n));
  }
  *out = std::move(reply);
  return USOCK_OK;
}

int unix_sock_request(const char *path, const void *data, size_t length,
                      std::optional<std::string> *reply) {
  // Checking the file first tells a missing socket (USOCK_NO_FILE) apart from one that refuses
  // connections.
  if (!path || access(path, F_OK) != 0) return USOCK_NO_FILE;
  struct sockaddr_un addr;
  socklen_t addr_len;
  if (!make_unix_addr(path, &addr, &addr_len)) return USOCK_SOCKET;
  unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return USOCK_SOCKET;
  if (connect(fd.get(), reinterpret_cast<struct sockaddr *>(&addr), addr_len) != 0)
    return USOCK_CONNECT;
  // Null data with a nonzero length counts as a send failure; length 0 sends nothing and goes on
  // to wait.
  if (length > 0 && (!data || !send_pieces(fd.get(), data, length))) return USOCK_SEND;
  // Silence for 3 s, or a poll error, still returns USOCK_OK with *reply untouched.
  if (wait_readable(fd.get(), kReplyWaitMs) <= 0) return USOCK_OK;
  std::string text;
  int rc = unix_sock_read_all(fd.get(), &text);
  if (rc != USOCK_OK) return rc;
  if (reply) *reply = std::move(text);
  return USOCK_OK;
}

namespace {

// Runs on the server thread, one connection after another, until stop is set.
void unix_sock_serve(unix_sock_server *server) {
  while (!server->stop.load()) {
    int c = accept4(server->fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      // Once stop is set, a failing accept, such as the one shutdown causes, ends the loop.
      if (server->stop.load()) break;
      // Other errors pause 10 ms so a lasting failure does not spin the thread; EINTR and
      // ECONNABORTED retry at once.
      if (errno != EINTR && errno != ECONNABORTED) usleep(10 * 1000);
      continue;
    }
    // The accepted descriptor is closed at the end of each round, also on every continue.
    unique_fd conn(c);
    // A client that sends nothing within 1 s is dropped.
    if (wait_readable(conn.get(), kServerWaitMs) <= 0) continue;
    std::string request;
    if (unix_sock_read_all(conn.get(), &request) != USOCK_OK) continue;
    std::string reply;
    // Without a handler, or with a nonzero result, nothing is sent and the connection just closes.
    if (server->on_request && server->on_request(request, &reply) == 0)
      send_pieces(conn.get(), reply.data(), reply.size());
  }
}

}  // namespace

int unix_sock_server_start(const char *path, unix_sock_server *server) {
  if (!path || !*path || !server) return 1;
  unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return 2;
  struct sockaddr_un addr;
  socklen_t addr_len;
  // The socket is created before the path check, so a path too long for the address gives 3, like
  // a failed bind.
  if (!make_unix_addr(path, &addr, &addr_len)) return 3;
  if (bind(fd.get(), reinterpret_cast<struct sockaddr *>(&addr), addr_len) != 0) return 3;
  // A backlog of 1 fits a server that handles one connection at a time.
  if (listen(fd.get(), 1) != 0) return 4;
  // stop is cleared first, so a server stopped earlier can start again.
  server->stop.store(false);
  // The descriptor moves into server before the thread starts, since the thread reads server->fd.
  server->fd = std::move(fd);
  try {
    server->thread = std::thread(unix_sock_serve, server);
  } catch (const std::system_error &) {
    // The thread could not start; the listening socket is closed and server->fd left empty.
    server->fd.reset();
    return 5;
  }
  return 0;
}

void unix_sock_server_stop(unix_sock_server *server) {
  if (!server) return;
  // Set before shutdown, so the thread finds it set as soon as accept fails.
  server->stop.store(true);
  // Shutting the listener down wakes the thread out of accept.
  if (server->fd) shutdown(server->fd.get(), SHUT_RDWR);
  // Joined before the descriptor closes, so the thread never uses a closed or reused number.
  if (server->thread.joinable()) server->thread.join();
  server->fd.reset();
}

// ---- processes, modules and programs

int pid_of_process(const char *name) {
  if (!name) return -1;
  std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir("/proc"), closedir);
  if (!dir) return -1;
  while (struct dirent *e = readdir(dir.get())) {
    const char *s = e->d_name;
    if (!*s) continue;
    bool numeric = true;
    for (const char *p = s; *p; p++) numeric = numeric && isdigit(static_cast<unsigned char>(*p));
    // Only all-digit names of at most 10 characters, so the name fits the path buffer; the range
    // check below rejects values over INT_MAX.
    if (!numeric || strlen(s) > 10) continue;
    char path[64];
    snprintf(path, sizeof(path), "/proc/%.16s/comm", s);
    char comm[512];
    if (file_read_head(path, comm, sizeof(comm)) < 0) continue;
    // comm ends with a newline, which is cut off before comparing.
    comm[strcspn(comm, "\r\n")] = '\0';
    if (strcmp(comm, name) == 0) {
      long pid = strtol(s, nullptr, 10);
      if (pid > 0 && pid <= 0x7fffffffL) return static_cast<int>(pid);
    }
  }
  return -1;
}

int module_loaded_in(const char *modules_file, const char *name) {
  if (!name || !*name || !modules_file) return -1;
  std::unique_ptr<FILE, int (*)(FILE *)> f(fopen(modules_file, "re"), fclose);
  if (!f) return -1;
  size_t n = strlen(name);
  char *line = nullptr;
  size_t cap = 0;
  int found = 0;
  while (getline(&line, &cap, f.get()) >= 0) {
    const char *p = line;
    while (*p == ' ' || *p == '\t') p++;
    // The name must be followed by a space or tab, so "foo" does not match a line for "foobar".
    if (strncmp(p, name, n) == 0 && (p[n] == ' ' || p[n] == '\t')) {
      found = 1;
      break;
    }
  }
  free(line);
  return found;
}

int module_loaded(const char *name) { return module_loaded_in("/proc/modules", name); }

namespace {

// The argument vector of a child: the program, its arguments, a null.
std::vector<char *> child_argv(const char *program, const std::vector<std::string> &args) {
  std::vector<char *> argv;
  argv.reserve(args.size() + 2);
  // The spawn call takes char *const[], hence the casts; the strings stay owned by program and
  // args, which outlive the spawn.
  argv.push_back(const_cast<char *>(program));
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Waits for a child through interruptions; false when it cannot be waited for.
bool wait_child(pid_t pid, int *status) {
  // Retries only on EINTR; any other waitpid error gives up.
  while (waitpid(pid, status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// A child's exit status, 128 + signal for a killed child (at most 255), else 127.
int child_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) {
    // Example: a child killed by signal 9 gives 137.
    int code = 128 + WTERMSIG(status);
    return code > 255 ? 255 : code;
  }
  // Neither exited nor killed by a signal.
  return 127;
}

}  // namespace

int run_program(const char *program, const std::vector<std::string> &args, int flags) {
  if (!program || !*program) return 127;
  std::vector<char *> argv = child_argv(program, args);

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return 127;
  int rc;
  if (flags & RUN_QUIET) {
    // Standard output opens on /dev/null and standard error then becomes a copy of it; the order
    // matters, since the dup2 copies whatever standard output is by then.
    rc = posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  } else {
    // Our standard output carries the one JSON line; a child's chatter goes
    // to standard error instead.
    rc = posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  }
  pid_t pid = -1;
  // Flushing first keeps our buffered output from landing out of order with the child's.
  fflush(stdout);
  fflush(stderr);
  // posix_spawnp searches PATH; a spawn failure comes back in rc, not errno, and gives 127.
  if (rc == 0) rc = posix_spawnp(&pid, program, &actions, nullptr, argv.data(), environ);
  // Destroyed on both paths, whether or not the spawn ran.
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return 127;

  int status = 0;
  if (!wait_child(pid, &status)) return 127;
  return child_code(status);
}

int run_program_output(const char *program, const std::vector<std::string> &args, std::string *out,
                       size_t max) {
  if (!program || !*program || !out) return 127;
  std::vector<char *> argv = child_argv(program, args);

  int pipefd[2];
  // Both ends are close-on-exec; the child's dup2 gives its standard output a copy without the
  // flag, so it holds no other pipe end.
  if (pipe2(pipefd, O_CLOEXEC) != 0) return 127;
  unique_fd rd(pipefd[0]), wr(pipefd[1]);
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return 127;
  int rc = posix_spawn_file_actions_adddup2(&actions, wr.get(), STDOUT_FILENO);
  if (rc == 0)
    rc = posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  fflush(stdout);
  fflush(stderr);
  if (rc == 0) rc = posix_spawnp(&pid, program, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Our write end is closed right after the spawn, so reading sees end of file once the child and
  // its copies close theirs.
  wr.reset();
  if (rc != 0) return 127;

  std::string text;
  char buf[512];
  for (;;) {
    ssize_t n = read_retry(rd.get(), buf, sizeof(buf));
    // End of file or a read error ends reading.
    if (n <= 0) break;
    // Beyond max the pipe is still drained, with room 0, so the child does not block on a full
    // pipe. Example: max 4096, 4000 kept, 512 more read keeps 96.
    size_t room = text.size() < max ? max - text.size() : 0;
    text.append(buf, static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room);
  }
  rd.reset();
  int status = 0;
  // *out is set only once the child has been waited for.
  if (!wait_child(pid, &status)) return 127;
  *out = std::move(text);
  return child_code(status);
}

namespace {

// The folder itself (no link followed): nullptr when root owns it and
// neither group nor others can write it.
const char *folder_stat_reason(const struct stat &st) {
  if (!S_ISDIR(st.st_mode)) return "not a folder";
  if (st.st_uid != 0) return "not owned by root";
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return "writable by group or others";
  return nullptr;
}

}  // namespace

const char *untrusted_folder_reason(const char *path) {
  if (!path || path[0] != '/') return "not an absolute path";
  struct stat st;
  // lstat does not follow a link, so a link is seen as a link here.
  if (lstat(path, &st) != 0) return "missing";
  if (!S_ISLNK(st.st_mode)) return folder_stat_reason(st);
  // A link: nobody but root may be able to change it or what it leads to.
  if (st.st_uid != 0) return "a symbolic link not owned by root";
  // The link's folder: trailing slashes go first, so "/sbin/" becomes "/sbin", whose folder is
  // "/"; "/a/b" gives "/a".
  std::string parent(path);
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  const size_t slash = parent.rfind('/');
  parent = slash == 0 ? "/" : parent.substr(0, slash);
  struct stat pst;
  // The folder holding the link must pass the same check, or someone else could replace the link.
  if (lstat(parent.c_str(), &pst) != 0 || folder_stat_reason(pst) != nullptr)
    return "a symbolic link in a folder others can change";
  struct stat target;
  // stat follows the link, so the folder it leads to is what gets checked next.
  if (stat(path, &target) != 0) return "a symbolic link to nothing";
  if (folder_stat_reason(target) != nullptr) return "a symbolic link to an unsafe folder";
  return nullptr;
}

// ---- checks of texts

int ctl_mac_str_valid(const char *text) {
  if (!text) return 0;
  size_t n = strlen(text);
  // The bare form, such as "001122aabbcc".
  if (n == 12) {
    for (size_t i = 0; i < 12; i++)
      if (!is_hex(text[i])) return 0;
    return 1;
  }
  if (n != 17) return 0;
  for (size_t i = 0; i < 17; i++) {
    // Separators sit where i % 3 == 2, at 2, 5, 8, 11 and 14; ':' and '-' may be mixed.
    if (i % 3 == 2) {
      if (text[i] != ':' && text[i] != '-') return 0;
    } else if (!is_hex(text[i])) {
      return 0;
    }
  }
  return 1;
}

int cidr4_valid(const char *text) {
  if (!text) return 0;
  const char *slash = strchr(text, '/');
  if (!slash) return 0;
  size_t alen = static_cast<size_t>(slash - text);
  char addr[16];
  // The address part must fit in 15 characters plus NUL, the longest dotted quad.
  if (alen == 0 || alen >= sizeof(addr)) return 0;
  memcpy(addr, text, alen);
  addr[alen] = '\0';
  struct in_addr a;
  if (inet_pton(AF_INET, addr, &a) != 1) return 0;
  const char *p = slash + 1;
  // A slash with no prefix length after it is rejected.
  if (!*p) return 0;
  unsigned value = 0;
  for (; *p; p++) {
    if (*p < '0' || *p > '9') return 0;
    value = value * 10 + static_cast<unsigned>(*p - '0');
    // Checked after every digit, so a long digit string stops before overflowing; leading zeros
    // such as "024" pass.
    if (value > 32) return 0;
  }
  return 1;
}

// ---- further helpers

int mac_str_to_bytes(const char *text, uint8_t mac[6]) {
  // Only the 17-character form is taken, not the bare 12 digits ctl_mac_str_valid also accepts.
  if (!text || !mac || strlen(text) != 17) return -1;
  uint8_t tmp[6];
  for (size_t i = 0; i < 6; i++) {
    const char *p = text + i * 3;
    if (!is_hex(p[0]) || !is_hex(p[1])) return -1;
    if (i < 5 && p[2] != ':' && p[2] != '-') return -1;
    tmp[i] = static_cast<uint8_t>(hex_value(p[0]) << 4 | hex_value(p[1]));
  }
  // Decoded into tmp first, so mac is left untouched on failure.
  memcpy(mac, tmp, sizeof(tmp));
  return 0;
}

std::string mac_bytes_to_str(const uint8_t mac[6]) {
  // 17 characters plus the NUL.
  char buf[18];
  snprintf(buf, sizeof(buf), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3],
           mac[4], mac[5]);
  return buf;
}

int ip_str_valid(const char *text) {
  if (!text) return 0;
  // Sized for an IPv6 address, so either parse fits.
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, text, buf) == 1 || inet_pton(AF_INET6, text, buf) == 1 ? 1 : 0;
}

int ip4_is_zero(const void *addr) {
  static const uint8_t zero[4] = {0, 0, 0, 0};
  return addr && memcmp(addr, zero, sizeof(zero)) == 0 ? 1 : 0;
}

int ip6_is_zero(const void *addr) {
  static const uint8_t zero[16] = {};
  return addr && memcmp(addr, zero, sizeof(zero)) == 0 ? 1 : 0;
}

int mkdir_parents(const char *path) {
  if (!path || !*path) return -1;
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // Each prefix ending before a '/' is made in turn: "/a/b/c" makes "/a", "/a/b", then "/a/b/c";
  // starting at 1 skips the root slash.
  for (size_t i = 1; i < p.size(); i++) {
    if (p[i] != '/') continue;
    std::string parent = p.substr(0, i);
    if (mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  }
  // EEXIST is also what a file at the path gives, which the is_dir check below catches.
  if (mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) return -1;
  return is_dir(p.c_str()) ? 0 : -1;
}

int program_dir(const char *program, std::string *out) {
  if (!program || !*program || !out) return -1;
  struct stat st;
  if (stat(program, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string p(program);
    size_t slash = p.rfind('/');
    *out = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
    return 0;
  }
  // A name containing a slash is never looked up in PATH.
  if (strchr(program, '/')) return -1;
  const char *path = getenv("PATH");
  if (!path) return -1;
  std::string list(path);
  size_t start = 0;
  // start may reach list.size(), so a trailing ':' yields one more, empty, entry, which is skipped
  // like any empty entry.
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::string dir = list.substr(start, end - start);
    if (!dir.empty()) {
      std::string candidate = dir + "/" + program;
      if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        *out = dir;
        return 0;
      }
    }
    start = end + 1;
  }
  return -1;
}

int file_write_bytes(const char *path, const void *data, size_t length) {
  if (!path || (!data && length > 0)) return -1;
  std::string tmp = std::string(path) + ".XXXXXX";
  // mkostemp replaces XXXXXX in place; keeping the file beside path keeps the rename within one
  // file system.
  unique_fd fd(mkostemp(&tmp[0], O_CLOEXEC));
  if (!fd) return -1;
  const char *p = static_cast<const char *>(data);
  // mkostemp creates the file 0600; fchmod gives it 0644 before it takes path's place.
  bool ok = fchmod(fd.get(), 0644) == 0;
  for (size_t off = 0; ok && off < length; off += 128) {
    size_t piece = length - off < 128 ? length - off : 128;
    ok = write_all(fd.get(), p + off, piece);
  }
  // The close result counts too, and the file is closed before the rename or unlink.
  ok = fd.reset() == 0 && ok;
  // On any failure the temporary file is removed and path keeps its old content.
  if (!ok || rename(tmp.c_str(), path) != 0) {
    unlink(tmp.c_str());
    return -1;
  }
  return 0;
}

int file_append_line(const char *path, const char *format, ...) {
  if (!path || !format) return -1;
  va_list ap;
  va_start(ap, format);
  std::string line = vformat(format, ap);
  va_end(ap);
  // O_APPEND puts each write at the current end of the file.
  unique_fd fd(open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) return -1;
  if (!write_all(fd.get(), line.data(), line.size())) return -1;
  if (fd.reset() != 0) return -1;
  return static_cast<int>(line.size());
}

int64_t file_size(const char *path) {
  struct stat st;
  if (!path || stat(path, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

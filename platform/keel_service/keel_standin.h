// What the framework's stand-in programs (keel_service, keellogd) do alike:
// the test journal, the failure words, the listening socket, one JSON
// request per connection, and going to the background.
#pragma once

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace keel_standin {

// The words of a failure file (none when it is missing).
inline std::set<std::string> fail_words(const char *path) {
  std::set<std::string> words;
  std::ifstream f(path);
  std::string w;
  while (f >> w) words.insert(w);
  return words;
}

// One line appended to JOURNAL (in DIR, made when missing) with one write;
// newlines inside are shown as \n.
inline void journal(const char *dir, const char *journal_path, const std::string &line) {
  mkdir(dir, 0700);
  std::string text;
  for (char c : line) text += c == '\n' ? std::string("\\n") : std::string(1, c);
  text += '\n';
  int fd = open(journal_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t n = write(fd, text.data(), text.size());
  (void)n;
  close(fd);
}

// The program's arguments joined by blanks.
inline std::string args_line(int argc, char **argv) {
  std::ostringstream args;
  for (int i = 1; i < argc; i++) args << (i > 1 ? " " : "") << argv[i];
  return args.str();
}

// Reads one request: until it parses as JSON, 200 ms pass without data,
// the peer closes or more than MAX bytes came.
inline std::string read_request(int fd, size_t max) {
  std::string req;
  char buf[1024];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) break;
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    req.append(buf, static_cast<size_t>(n));
    if (req.size() > max) break;
    cJSON *j = cJSON_ParseWithLength(req.data(), req.size());
    if (j) {
      cJSON_Delete(j);
      break;
    }
  }
  return req;
}

// A listening stream socket at PATH (an old file there is replaced);
// -1 when the path does not fit or the socket cannot be made.
inline int listen_on(const std::string &path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof(sa.sun_path)) return -1;
  memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0 || listen(fd, 8) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// In the background child: a session of its own, standard input and
// output on /dev/null.
inline void detach() {
  setsid();
  int null = open("/dev/null", O_RDWR);
  if (null >= 0) {
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (null > 2) close(null);
  }
}

}  // namespace keel_standin

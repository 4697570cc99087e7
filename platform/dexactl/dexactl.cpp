// dexactl: the control command of dexa, a small JSON-RPC client of its
// control port. It sends one request {"jsonrpc", "id", "method", "params"}
// and prints the reply: a string result as its text, another result as
// JSON, an error's message on standard error.
//
//   dexactl [-H host] [-p port] [-t seconds] COMMAND [-f FILE] [-m MAC]
//           [-4 IPV4] [-6 IPV6] [PARAM]
//
// -f FILE   for the import commands: the file's content is sent as the data
//           ("d" followed by the content), so the daemon never reads a path
//           and the document arrives exactly as it was saved.
// -m, -4, -6  for connect and disconnect: the event's MAC and addresses,
//           sent as "MAC,IPV4,IPV6" (only those given).
// PARAM     any other parameter, sent as it is.
//
// Exit status: 0 a result, 1 an error reply, 2 bad usage, 3 the request
// could not be made or answered.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netdb.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cjson/cJSON.h>

namespace {

constexpr const char *kJournal = "/tmp/.dexactl.journal";
constexpr const char *kFailFile = "/tmp/.dexactl.fail";
// The control server takes requests up to 1 MiB; escaping may double a
// document, so files are limited to half that.
constexpr off_t kFileMax = 512 * 1024;
constexpr size_t kReplyMax = 4 * 1024 * 1024;

using JsonPtr = std::unique_ptr<cJSON, void (*)(cJSON *)>;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

void usage() {
  fprintf(stderr,
          "Usage: dexactl [-H host] [-p port] [-t seconds] COMMAND [-f FILE] [-m MAC] [-4 IPV4]\n"
          "               [-6 IPV6] [PARAM]\n");
}

void journal(const std::string &line) {
  std::unique_ptr<FILE, int (*)(FILE *)> f(fopen(kJournal, "ae"), fclose);
  if (f) fprintf(f.get(), "%s\n", line.c_str());
}

bool read_file(const char *path, std::string *out) {
  Fd fd(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st;
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0) {
    fprintf(stderr, "dexactl: %s: %s\n", path, strerror(errno));
    return false;
  }
  if (!S_ISREG(st.st_mode) || st.st_size > kFileMax) {
    fprintf(stderr, "dexactl: %s: not a regular file of at most %ld bytes\n", path,
            static_cast<long>(kFileMax));
    return false;
  }
  char buf[8192];
  for (;;) {
    const ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      fprintf(stderr, "dexactl: %s: %s\n", path, strerror(errno));
      return false;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
    if (out->size() > static_cast<size_t>(kFileMax)) {
      fprintf(stderr, "dexactl: %s: larger than %ld bytes\n", path, static_cast<long>(kFileMax));
      return false;
    }
  }
  return true;
}

int connect_to(const char *host, const char *port, int timeout_ms) {
  struct addrinfo hints {};
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo *res = nullptr;
  const int rc = getaddrinfo(host, port, &hints, &res);
  if (rc != 0) {
    fprintf(stderr, "dexactl: %s:%s: %s\n", host, port, gai_strerror(rc));
    return -1;
  }
  int fd = -1;
  for (struct addrinfo *ai = res; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) continue;
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      struct pollfd p = {fd, POLLOUT, 0};
      int err = errno;
      if (err == EINPROGRESS && poll(&p, 1, timeout_ms) == 1) {
        socklen_t len = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      } else if (err == EINPROGRESS) {
        err = ETIMEDOUT;
      }
      if (err != 0) {
        fprintf(stderr, "dexactl: connect to %s:%s: %s\n", host, port, strerror(err));
        close(fd);
        fd = -1;
      }
    }
  }
  freeaddrinfo(res);
  return fd;
}

long ms_left(const struct timespec &end) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (end.tv_sec - now.tv_sec) * 1000 + (end.tv_nsec - now.tv_nsec) / 1000000;
}

bool send_all(int fd, const std::string &data, const struct timespec &end) {
  for (size_t done = 0; done < data.size();) {
    const ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    struct pollfd p = {fd, POLLOUT, 0};
    const long left = ms_left(end);
    if (n < 0 && errno == EAGAIN && left > 0 && poll(&p, 1, static_cast<int>(left)) == 1) continue;
    return false;
  }
  return true;
}

// Reads until the bytes received form one whole JSON value (the server
// sends its reply unframed), the peer closes, or the time is up.
cJSON *read_reply(int fd, const struct timespec &end) {
  std::string buf;
  char chunk[8192];
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    const long left = ms_left(end);
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1) return nullptr;
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return cJSON_ParseWithLength(buf.data(), buf.size());
    buf.append(chunk, static_cast<size_t>(n));
    if (buf.size() > kReplyMax) return nullptr;
    const char *stop = nullptr;
    cJSON *reply = cJSON_ParseWithLengthOpts(buf.data(), buf.size(), &stop, 0);
    if (reply != nullptr) return reply;
  }
}

}  // namespace

int main(int argc, char **argv) {
  const char *host = "127.0.0.1";
  const char *port = "34567";
  int timeout_s = 10;
  int opt;
  opterr = 0;
  while ((opt = getopt(argc, argv, "+H:p:t:")) != -1) {
    switch (opt) {
      case 'H': host = optarg; break;
      case 'p': port = optarg; break;
      case 't': timeout_s = atoi(optarg); break;
      default: usage(); return 2;
    }
  }
  if (optind >= argc || timeout_s <= 0) {
    usage();
    return 2;
  }
  const std::string command = argv[optind];
  // The command's own options come after its name.
  argc -= optind;
  argv += optind;
  optind = 1;
  const char *file = nullptr, *mac = nullptr, *ip = nullptr, *ip6 = nullptr;
  while ((opt = getopt(argc, argv, "+f:m:4:6:")) != -1) {
    switch (opt) {
      case 'f': file = optarg; break;
      case 'm': mac = optarg; break;
      case '4': ip = optarg; break;
      case '6': ip6 = optarg; break;
      default: usage(); return 2;
    }
  }
  if (argc - optind > 1 || (file != nullptr && argc - optind == 1)) {
    usage();
    return 2;
  }
  const bool is_import = command.size() > 6 && command.compare(command.size() - 6, 6, "import") == 0;
  const bool is_event = command == "connect" || command == "disconnect";
  if ((file != nullptr && !is_import) || ((mac || ip || ip6) && !is_event)) {
    usage();
    return 2;
  }

  bool has_param = false;
  std::string param;
  if (file != nullptr) {
    std::string content;
    if (!read_file(file, &content)) return 3;
    param = "d " + content;
    has_param = true;
  } else if (mac || ip || ip6) {
    for (const char *part : {mac, ip, ip6}) {
      if (part == nullptr) continue;
      if (!param.empty()) param += ",";
      param += part;
    }
    has_param = true;
  } else if (argc - optind == 1) {
    param = argv[optind];
    has_param = true;
  }

  journal("request " + command);
  if (access(kFailFile, F_OK) == 0) {
    fprintf(stderr, "dexactl: told to fail (%s)\n", kFailFile);
    return 3;
  }

  JsonPtr req(cJSON_CreateObject(), cJSON_Delete);
  if (!req || !cJSON_AddStringToObject(req.get(), "jsonrpc", "2.0") ||
      !cJSON_AddNumberToObject(req.get(), "id", 1) ||
      !cJSON_AddStringToObject(req.get(), "method", command.c_str()) ||
      (has_param && !cJSON_AddStringToObject(req.get(), "params", param.c_str()))) {
    fprintf(stderr, "dexactl: out of memory\n");
    return 3;
  }
  std::unique_ptr<char, void (*)(void *)> text(cJSON_PrintUnformatted(req.get()), cJSON_free);
  if (!text) {
    fprintf(stderr, "dexactl: out of memory\n");
    return 3;
  }

  struct timespec end;
  clock_gettime(CLOCK_MONOTONIC, &end);
  end.tv_sec += timeout_s;
  Fd fd(connect_to(host, port, timeout_s * 1000));
  if (fd.get() < 0) return 3;
  if (!send_all(fd.get(), text.get(), end)) {
    fprintf(stderr, "dexactl: sending the request failed\n");
    return 3;
  }
  JsonPtr reply(read_reply(fd.get(), end), cJSON_Delete);
  if (!reply) {
    fprintf(stderr, "dexactl: no reply from %s:%s\n", host, port);
    return 3;
  }
  const cJSON *error = cJSON_GetObjectItemCaseSensitive(reply.get(), "error");
  if (error != nullptr) {
    const cJSON *code = cJSON_GetObjectItemCaseSensitive(error, "code");
    const cJSON *message = cJSON_GetObjectItemCaseSensitive(error, "message");
    fprintf(stderr, "dexactl: error %d: %s\n", cJSON_IsNumber(code) ? code->valueint : 0,
            cJSON_IsString(message) ? message->valuestring : "");
    return 1;
  }
  const cJSON *result = cJSON_GetObjectItemCaseSensitive(reply.get(), "result");
  if (cJSON_IsString(result)) {
    printf("%s\n", result->valuestring);
  } else if (result != nullptr && !cJSON_IsNull(result)) {
    std::unique_ptr<char, void (*)(void *)> out(cJSON_PrintUnformatted(result), cJSON_free);
    if (out) printf("%s\n", out.get());
  }
  return 0;
}

// dexactl: the control command of dexa, a small JSON-RPC client of its
// control port. It sends one request {"jsonrpc", "id", "method", "params"}
// and prints the reply: a string result as its text, another result as
// JSON, an error's message on standard error.
//
//   dexactl [-H host] [-p port] [-t seconds] [-P] COMMAND [-f FILE] [-m MAC]
//           [-4 IPV4] [-6 IPV6] [PARAM]
//
// -P        print a JSON result (or a text result that holds JSON)
//           indented, for reading.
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
#include <cstdarg>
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

// main appends "request COMMAND" to this file before each request, whatever happens next; "ae"
// opens it for appending with close-on-exec, and a failed open is ignored.
constexpr const char *kJournal = "/tmp/.dexactl.journal";
// While a file exists at this path, the tool exits with status 3 after journaling and before
// connecting.
constexpr const char *kFailFile = "/tmp/.dexactl.fail";
// The control server takes requests up to 1 MiB; escaping may double a
// document, so files are limited to half that.
constexpr off_t kFileMax = 512 * 1024;
// read_reply gives up once the buffered reply grows past this size.
constexpr size_t kReplyMax = 4 * 1024 * 1024;

using JsonPtr = std::unique_ptr<cJSON, void (*)(cJSON *)>;

// Closes its descriptor at the end of its scope; a negative value means it holds nothing, so it
// can take connect_to's -1.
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

void usage(FILE *to) {
  fprintf(to,
          "Usage: dexactl [-H host] [-p port] [-t seconds] [-P] COMMAND [PARAM]\n"
          "       dexactl [...] uaimport|hostorimport|dhcpimport|mnlimport -f FILE\n"
          "       dexactl [...] connect|disconnect [-m MAC] [-4 IPV4] [-6 IPV6]\n"
          "\n"
          "Sends one command to dexa's control port and prints its reply.\n"
          "  -H host     the daemon's address (default 127.0.0.1)\n"
          "  -p port     its control port, 1 to 65535 (default 34567)\n"
          "  -t seconds  how long to wait for the reply, 1 to 3600 (default 10)\n"
          "  -P          print a JSON reply indented\n"
          "  -h          this help\n"
          "\n"
          "Commands (PARAM in brackets when it may be left out):\n"
          "  stop                    end the daemon\n"
          "  showconf [PATH]         its configuration\n"
          "  dumpcli [PATH]          the client list\n"
          "  fulldumpcli [PATH]      everything known of the clients\n"
          "  dumphost [PATH]         the host records\n"
          "  dumpnic [PATH]          the NIC records\n"
          "  dumpitf [PATH]          the interface list\n"
          "  dumpmdns [PATH]         the services found over multicast DNS\n"
          "  dumpupnp [PATH]         the UPnP devices found\n"
          "                          (PATH: write the dump to this file on the daemon's side)\n"
          "  debuglevel LEVEL        log level 0 to 7\n"
          "  filterwan 0|1           drop clients whose address is not on the LAN\n"
          "  rescanitf               read the interfaces again\n"
          "  lanset LIST             the LAN, as address[/prefix] tokens joined by commas\n"
          "  wanset NAMES            the WAN interfaces, names joined by commas\n"
          "  uaimport -f FILE        import user-agent records from FILE\n"
          "  hostorimport -f FILE    import address-identification records from FILE\n"
          "  dhcpimport -f FILE      import DHCP records from FILE\n"
          "  mnlimport -f FILE       import manual records from FILE\n"
          "  export PATH             write the client list to PATH on the daemon's side\n"
          "  scan ADDRESS            look at one IPv4 or IPv6 address\n"
          "  connect -m MAC [-4 IPV4] [-6 IPV6]     a client connected\n"
          "  disconnect -m MAC [-4 IPV4] [-6 IPV6]  a client disconnected\n"
          "  delete all|TOKENS       delete every host, or the hosts named\n"
          "-f FILE is taken only by the four imports, -m/-4/-6 only by connect and disconnect.\n"
          "\n"
          "Exit status: 0 a result, 1 an error reply, 2 bad usage, 3 no answer.\n");
}

// A usage error: what is wrong, then where to read more.
__attribute__((format(printf, 1, 2))) int bad_usage(const char *fmt, ...) {
  fputs("dexactl: ", stderr);
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fputs("\n(dexactl -h lists the commands and options)\n", stderr);
  return 2;
}

// A whole number from lo to hi, nothing else.
bool whole_number(const char *text, long lo, long hi, long *out) {
  // Requiring a leading digit rejects the sign and leading spaces that strtol would accept, so
  // "-1" and " 5" fail; end must reach the terminator, so "80x" fails as well.
  if (text == nullptr || *text < '0' || *text > '9') return false;
  errno = 0;
  char *end = nullptr;
  const long v = strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// The reply shown indented; a text that holds JSON (a dump) is shown as
// that JSON.
void print_pretty(const cJSON *result) {
  JsonPtr inner(nullptr, cJSON_Delete);
  // A string that parses to an object or array is printed as that JSON; any other string,
  // including one that holds a bare number, is printed as plain text.
  if (cJSON_IsString(result)) {
    inner.reset(cJSON_Parse(result->valuestring));
    if (!inner || !(cJSON_IsObject(inner.get()) || cJSON_IsArray(inner.get()))) {
      printf("%s\n", result->valuestring);
      return;
    }
    result = inner.get();
  }
  std::unique_ptr<char, void (*)(void *)> out(cJSON_Print(result), cJSON_free);
  if (out) printf("%s\n", out.get());
}

void journal(const std::string &line) {
  std::unique_ptr<FILE, int (*)(FILE *)> f(fopen(kJournal, "ae"), fclose);
  if (f) fprintf(f.get(), "%s\n", line.c_str());
}

bool read_file(const char *path, std::string *out) {
  // O_NONBLOCK stops the open from hanging on a FIFO; such a path is then turned away by the
  // S_ISREG check.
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
    // The running total is checked again while reading because the file can grow after fstat.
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
  // Each resolved address is tried in turn; fd < 0 in the loop condition stops the loop at the
  // first connection that succeeds.
  for (struct addrinfo *ai = res; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) continue;
    // The socket is non-blocking, so connect usually returns EINPROGRESS; poll waits up to
    // timeout_ms for it to become writable, and SO_ERROR then gives the real outcome, with 0
    // meaning connected.
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      struct pollfd p = {fd, POLLOUT, 0};
      int err = errno;
      if (err == EINPROGRESS && poll(&p, 1, timeout_ms) == 1) {
        socklen_t len = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      } else if (err == EINPROGRESS) {
        err = ETIMEDOUT;
      }
      // Each address that fails prints its own message and is closed, and the loop moves on to the
      // next one.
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
  // Milliseconds until end, negative once it has passed: with end at 10 s + 200 ms and now at 9 s
  // + 900 ms, this gives 1*1000 + (-700000000)/1000000 = 300.
  return (end.tv_sec - now.tv_sec) * 1000 + (end.tv_nsec - now.tv_nsec) / 1000000;
}

bool send_all(int fd, const std::string &data, const struct timespec &end) {
  for (size_t done = 0; done < data.size();) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end the
    // process.
    const ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    struct pollfd p = {fd, POLLOUT, 0};
    const long left = ms_left(end);
    // The loop waits only on EAGAIN with time left; a zero-byte send, any other error or a passed
    // deadline returns false.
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
    // Every wait uses the time left of the whole exchange, so reading ends by end; a timeout or a
    // poll error gives nullptr.
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1) return nullptr;
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // When the peer closes or recv fails, whatever has arrived is parsed as a whole; an empty or
    // cut-off buffer gives nullptr.
    if (n <= 0) return cJSON_ParseWithLength(buf.data(), buf.size());
    buf.append(chunk, static_cast<size_t>(n));
    if (buf.size() > kReplyMax) return nullptr;
    const char *stop = nullptr;
    // The whole buffer is parsed again after each chunk; bytes after a complete value are allowed,
    // and an incomplete value fails, so the loop reads on.
    cJSON *reply = cJSON_ParseWithLengthOpts(buf.data(), buf.size(), &stop, 0);
    if (reply != nullptr) return reply;
  }
}

}  // namespace

int main(int argc, char **argv) {
  const char *host = "127.0.0.1";
  const char *port = "34567";
  int timeout_s = 10;
  bool pretty = false;
  int opt;
  long value = 0;
  char opt_text[3] = {'-', 0, 0};
  // Silences getopt's own messages; bad_usage reports the errors instead.
  opterr = 0;
  // A lone --help is handled before getopt, which would otherwise report it as an unknown option.
  if (argc == 2 && strcmp(argv[1], "--help") == 0) {
    usage(stdout);
    return 0;
  }
  // The word getopt works on when it meets a bad option: a long option
  // ("--bogus") is named whole, a short one by its letter.
  int word = optind;
  // The leading "+" stops at the first word that is not an option, which is the command, and
  // leaves the command's own options for the second pass; ":" makes a missing value come back as
  // ':' instead of '?'. word is recorded before each call so the default case can name the word
  // being read.
  while ((word = optind, opt = getopt(argc, argv, "+:H:p:t:Ph")) != -1) {
    switch (opt) {
      case 'H': host = optarg; break;
      case 'p':
        if (!whole_number(optarg, 1, 65535, &value))
          return bad_usage("-p takes a port number from 1 to 65535, not \"%s\"", optarg);
        // The port is kept as text because getaddrinfo takes it as a string; value served only for
        // the range check.
        port = optarg;
        break;
      case 't':
        if (!whole_number(optarg, 1, 3600, &value))
          return bad_usage("-t takes whole seconds from 1 to 3600, not \"%s\"", optarg);
        timeout_s = static_cast<int>(value);
        break;
      case 'P': pretty = true; break;
      case 'h': usage(stdout); return 0;
      case ':':
        opt_text[1] = static_cast<char>(optopt);
        return bad_usage("%s needs a value", opt_text);
      default:
        // For "--bogus", getopt sets optopt to '-', so the whole word is named instead of just
        // "--".
        if (optopt == '-' && strncmp(argv[word], "--", 2) == 0)
          return bad_usage("unknown option %s", argv[word]);
        opt_text[1] = static_cast<char>(optopt);
        return bad_usage("unknown option %s", opt_text);
    }
  }
  if (optind >= argc) return bad_usage("no command given");
  const std::string command = argv[optind];
  // The command's own options come after its name.
  argc -= optind;
  // After the shift argv[0] is the command, which getopt skips as the program name, so setting
  // optind to 1 starts the second pass at the command's first argument.
  argv += optind;
  optind = 1;
  const char *file = nullptr, *mac = nullptr, *ip = nullptr, *ip6 = nullptr;
  while ((word = optind, opt = getopt(argc, argv, "+:f:m:4:6:")) != -1) {
    switch (opt) {
      case 'f': file = optarg; break;
      case 'm': mac = optarg; break;
      case '4': ip = optarg; break;
      case '6': ip6 = optarg; break;
      case ':':
        opt_text[1] = static_cast<char>(optopt);
        return bad_usage("%s needs a value", opt_text);
      default:
        if (optopt == '-' && strncmp(argv[word], "--", 2) == 0)
          return bad_usage("%s: unknown option %s", command.c_str(), argv[word]);
        opt_text[1] = static_cast<char>(optopt);
        return bad_usage("%s: unknown option %s", command.c_str(), opt_text);
    }
  }
  // Any command longer than six characters that ends in "import" counts as an import, for example
  // "fooimport"; "import" alone does not.
  const bool is_import = command.size() > 6 && command.compare(command.size() - 6, 6, "import") == 0;
  const bool is_event = command == "connect" || command == "disconnect";
  if (file != nullptr && !is_import)
    return bad_usage("%s does not take -f FILE (only the imports do): give its parameter "
                     "as an argument", command.c_str());
  if ((mac || ip || ip6) && !is_event)
    return bad_usage("%s does not take -m, -4 or -6 (only connect and disconnect do)",
                     command.c_str());
  // argc - optind counts the plain words left after the command's options; "lanset a b" leaves 2
  // and is refused.
  if (argc - optind > 1)
    return bad_usage("%s takes one parameter at most, not %d", command.c_str(), argc - optind);
  if (file != nullptr && argc - optind == 1)
    return bad_usage("%s takes either -f FILE or a parameter, not both", command.c_str());

  bool has_param = false;
  std::string param;
  if (file != nullptr) {
    std::string content;
    if (!read_file(file, &content)) return 3;
    param = "d " + content;
    has_param = true;
  } else if (mac || ip || ip6) {
    // The parts are joined in the fixed order MAC, IPv4, IPv6 and missing ones are skipped: "-6 V6
    // -m M" gives "M,V6".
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
  // The check comes after the journal line, so a forced failure still leaves its request line.
  if (access(kFailFile, F_OK) == 0) {
    fprintf(stderr, "dexactl: told to fail (%s)\n", kFailFile);
    return 3;
  }

  JsonPtr req(cJSON_CreateObject(), cJSON_Delete);
  // Each add returns false when allocation fails, and the && chain stops at the first such
  // failure; params is added only when a parameter was given.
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
  // The deadline is fixed on the monotonic clock before connecting, so time spent connecting
  // counts against both sending and reading the reply.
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
  // An "error" member wins over any result; a missing code prints as 0 and a missing message as
  // empty text, with exit status 1.
  if (error != nullptr) {
    const cJSON *code = cJSON_GetObjectItemCaseSensitive(error, "code");
    const cJSON *message = cJSON_GetObjectItemCaseSensitive(error, "message");
    fprintf(stderr, "dexactl: error %d: %s\n", cJSON_IsNumber(code) ? code->valueint : 0,
            cJSON_IsString(message) ? message->valuestring : "");
    return 1;
  }
  const cJSON *result = cJSON_GetObjectItemCaseSensitive(reply.get(), "result");
  // With -P, any non-null result goes through print_pretty; otherwise a string prints bare and
  // other values print compactly. A missing or null result prints nothing and still exits 0.
  if (pretty && result != nullptr && !cJSON_IsNull(result)) {
    print_pretty(result);
  } else if (cJSON_IsString(result)) {
    printf("%s\n", result->valuestring);
  } else if (result != nullptr && !cJSON_IsNull(result)) {
    std::unique_ptr<char, void (*)(void *)> out(cJSON_PrintUnformatted(result), cJSON_free);
    if (out) printf("%s\n", out.get());
  }
  return 0;
}

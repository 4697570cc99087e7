// keel_service (stand-in): the framework's outside service as keelctl
// starts and asks it.
//
//   keel_service --ini-file PATH --sock-file PATH --wan-devs LIST
//                --lan-devs LIST [--log-level N --log-file PATH] [-d]
//
// Serves one JSON request per connection on the stream socket --sock-file:
//   {"v":1,"method":"enable-cs"|"disable-cs"|"get-cs"}
//   -> {"code":0,"result":{"enabled":0|1}}
// anything else -> {"code":-1,"result":{}}. SIGINT or SIGTERM ends it (the
// socket file is removed). With -d it goes to the background and the
// starting process exits 0 once the socket listens.
//
// For tests, per node:
//   /tmp/.keel_service/journal  "start <args>", "request <text>",
//                               "signal <n>", "exit" lines, in order
//   /tmp/.keel_service.fail     words: "start" (exit 1 at once), "vanish"
//                               (the background process ends at once; the
//                               starter still exits 0), "sigint" (SIGINT
//                               is ignored)
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "keel_standin.h"

namespace {

constexpr const char *kStateDir = "/tmp/.keel_service";
constexpr const char *kJournal = "/tmp/.keel_service/journal";
constexpr const char *kFailFile = "/tmp/.keel_service.fail";
constexpr size_t kRequestMax = 64 * 1024;

volatile sig_atomic_t g_signal = 0;

void on_signal(int sig) { g_signal = sig; }

void journal(const std::string &line) { keel_standin::journal(kStateDir, kJournal, line); }

struct options {
  std::string ini, sock, wan, lan, log_level, log_file;
  bool has_wan = false, has_lan = false, daemon = false;
};

int usage() {
  fprintf(stderr,
          "usage: keel_service --ini-file PATH --sock-file PATH --wan-devs LIST "
          "--lan-devs LIST [--log-level N --log-file PATH] [-d]\n");
  return 2;
}

bool parse(int argc, char **argv, options *o) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "-d") {
      o->daemon = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    std::string v = argv[++i];
    if (a == "--ini-file") o->ini = v;
    else if (a == "--sock-file") o->sock = v;
    else if (a == "--wan-devs") o->wan = v, o->has_wan = true;
    else if (a == "--lan-devs") o->lan = v, o->has_lan = true;
    else if (a == "--log-level") o->log_level = v;
    else if (a == "--log-file") o->log_file = v;
    else return false;
  }
  return !o->ini.empty() && !o->sock.empty() && o->has_wan && o->has_lan &&
         o->log_file.empty() == o->log_level.empty();
}

void log_line(const options &o, const std::string &line) {
  if (o.log_file.empty()) return;
  std::ofstream f(o.log_file, std::ios::app);
  f << "keel_service: " << line << '\n';
}

std::string answer(const std::string &req, int *cs_enabled) {
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> j(cJSON_ParseWithLength(req.data(), req.size()),
                                                     cJSON_Delete);
  const cJSON *m = j ? cJSON_GetObjectItemCaseSensitive(j.get(), "method") : nullptr;
  std::string method = cJSON_IsString(m) ? m->valuestring : "";
  int code = 0;
  if (method == "enable-cs") *cs_enabled = 1;
  else if (method == "disable-cs") *cs_enabled = 0;
  else if (method != "get-cs") code = -1;
  if (code) return "{\"code\":-1,\"result\":{}}";
  return "{\"code\":0,\"result\":{\"enabled\":" + std::to_string(*cs_enabled) + "}}";
}

int serve(const options &o, int lfd) {
  int cs_enabled = 0;
  while (!g_signal) {
    pollfd p{lfd, POLLIN, 0};
    int r = poll(&p, 1, 500);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::string req = keel_standin::read_request(c, kRequestMax);
    journal("request " + req);
    std::string reply = answer(req, &cs_enabled);
    ssize_t n = send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    (void)n;
    close(c);
  }
  journal("signal " + std::to_string(static_cast<int>(g_signal)));
  log_line(o, "stopping");
  close(lfd);
  unlink(o.sock.c_str());
  journal("exit");
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  options o;
  journal("start " + keel_standin::args_line(argc, argv));
  if (!parse(argc, argv, &o)) return usage();
  std::set<std::string> fail = keel_standin::fail_words(kFailFile);
  if (fail.count("start")) return 1;

  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGTERM, &sa, nullptr);
  if (fail.count("sigint")) {
    signal(SIGINT, SIG_IGN);
  } else {
    sigaction(SIGINT, &sa, nullptr);
  }
  signal(SIGPIPE, SIG_IGN);

  int lfd = keel_standin::listen_on(o.sock);
  if (lfd < 0) {
    perror("keel_service: socket");
    return 1;
  }
  log_line(o, "started, wan [" + o.wan + "] lan [" + o.lan + "] level " + o.log_level);
  if (!o.daemon) return serve(o, lfd);

  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return 1;
  pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    close(ready[0]);
    keel_standin::detach();
    if (fail.count("vanish")) {
      close(lfd);
      unlink(o.sock.c_str());
      journal("exit");
      _exit(0);
    }
    close(ready[1]);  // the socket listens: let the starter go
    _exit(serve(o, lfd));
  }
  close(ready[1]);
  close(lfd);
  char b;
  while (read(ready[0], &b, 1) < 0 && errno == EINTR) {
  }
  if (fail.count("vanish")) waitpid(pid, nullptr, 0);
  return 0;
}

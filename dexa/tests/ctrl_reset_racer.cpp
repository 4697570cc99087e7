// A local user's requests left on reset control connections, raced against
// root's clients that take the same four addresses, as fast as C goes.
//
//   dexa_ctrl_reset_racer MODE PORT TRIES ATTACKERS ROOTS [DEXA_PID]
//
// ATTACKERS processes of nobody (65534) each connect TRIES times to
// 127.0.0.1:PORT, from ports of a small range that ROOTS processes of root
// connect from all along (SO_REUSEADDR), send an export to
// /run/race-<port>-<attacker>-<n>.json and end their connection by MODE:
//   rst      SO_LINGER 0 and close (a reset)
//   unspec   connect(AF_UNSPEC) (a reset, the socket kept) and close
//   shutrst  shutdown(SHUT_WR), then a reset
//   mapped   as rst, from an IPv6 socket through ::ffff:127.0.0.1
// Root's clients hold each connection a moment and reset it. With DEXA_PID,
// dexa is stopped and continued all along, so that the kernel alone takes
// connections, requests and resets for a while. Prints "tries N roots M":
// the requests the attackers sent and the connections root's clients made
// (an attacker gives up after 20 times TRIES connections).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

namespace {

constexpr int kBase = 41000;
constexpr int kPorts = 64;
constexpr uid_t kNobody = 65534;

struct Shared {
  std::atomic<int> done;
  std::atomic<long> tries;
  std::atomic<long> roots;
};

Shared *g;
int g_port;
const char *g_mode;

void reset_close(int fd) {
  struct linger l = {1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

// A socket bound to 127.0.0.1:src (through the v4-mapped address when v6)
// and connected to the control port, or -1.
int connect_from(int src, bool v6) {
  const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // A server that does not take connections fails a try, not the run.
  struct timeval tv = {2, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int r;
  if (v6) {
    struct sockaddr_in6 a;
    memset(&a, 0, sizeof a);
    a.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &a.sin6_addr);
    a.sin6_port = htons(static_cast<uint16_t>(src));
    r = bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a);
    a.sin6_port = htons(static_cast<uint16_t>(g_port));
    if (r == 0) r = connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a);
  } else {
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(src));
    r = bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a);
    a.sin_port = htons(static_cast<uint16_t>(g_port));
    if (r == 0) r = connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a);
  }
  if (r != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void attacker(int id, long tries) {
  const bool v6 = strcmp(g_mode, "mapped") == 0;
  char req[160];
  long sent = 0;
  for (unsigned n = 0; sent < tries && n < 20 * tries; n++) {
    const int src = kBase + static_cast<int>((n * 7 + static_cast<unsigned>(id)) % kPorts);
    const int fd = connect_from(src, v6);
    if (fd < 0) continue;
    const int len = snprintf(req, sizeof req,
                             "{\"id\":1,\"method\":\"export\",\"params\":\"/run/race-%d-%d-%u.json\"}",
                             src, id, n);
    if (send(fd, req, static_cast<size_t>(len), MSG_NOSIGNAL) != len) {
      close(fd);
      continue;
    }
    sent++;
    if (strcmp(g_mode, "unspec") == 0) {
      struct sockaddr sa;
      memset(&sa, 0, sizeof sa);
      sa.sa_family = AF_UNSPEC;
      connect(fd, &sa, sizeof sa);
      close(fd);
    } else {
      if (strcmp(g_mode, "shutrst") == 0) shutdown(fd, SHUT_WR);
      reset_close(fd);
    }
  }
  g->tries += sent;
}

void root_client(int id) {
  for (unsigned n = 0; !g->done.load(); n++) {
    const int src = kBase + static_cast<int>((n * 5 + static_cast<unsigned>(id) * 3) % kPorts);
    const int fd = connect_from(src, false);
    if (fd < 0) continue;
    g->roots++;
    struct timespec ts = {0, 2000000};
    nanosleep(&ts, nullptr);
    reset_close(fd);
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 6) {
    fprintf(stderr, "usage: %s MODE PORT TRIES ATTACKERS ROOTS [DEXA_PID]\n", argv[0]);
    return 2;
  }
  g_mode = argv[1];
  g_port = atoi(argv[2]);
  const long tries = atol(argv[3]);
  const int attackers = atoi(argv[4]), roots = atoi(argv[5]);
  const pid_t dexa = argc > 6 ? atoi(argv[6]) : 0;
  void *m = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                 -1, 0);
  if (m == MAP_FAILED) return 1;
  g = new (m) Shared();
  pid_t kids[256];
  int nattack = 0, nkids = 0;
  for (int i = 0; i < attackers && nkids < 256; i++) {
    const pid_t p = fork();
    if (p == 0) {
      if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(1);
      attacker(i, tries);
      _exit(0);
    }
    if (p > 0) kids[nkids++] = p, nattack++;
  }
  for (int i = 0; i < roots && nkids < 256; i++) {
    const pid_t p = fork();
    if (p == 0) {
      root_client(i);
      _exit(0);
    }
    if (p > 0) kids[nkids++] = p;
  }
  // Until every attacker is through: dexa stopped for 1-4 ms in every 5-8.
  int left = nattack, failed = 0;
  for (unsigned k = 0; left > 0; k++) {
    if (dexa > 0) {
      kill(dexa, SIGSTOP);
      struct timespec ts = {0, static_cast<long>(k % 4 + 1) * 1000000};
      nanosleep(&ts, nullptr);
      kill(dexa, SIGCONT);
    }
    struct timespec ts = {0, 4000000};
    nanosleep(&ts, nullptr);
    int st;
    pid_t p;
    while ((p = waitpid(-1, &st, WNOHANG)) > 0) {
      for (int i = 0; i < nattack; i++) {
        if (kids[i] != p) continue;
        left--;
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) failed++;
      }
    }
  }
  if (dexa > 0) kill(dexa, SIGCONT);
  g->done = 1;
  while (wait(nullptr) > 0) {
  }
  printf("tries %ld roots %ld\n", g->tries.load(), g->roots.load());
  return failed == 0 ? 0 : 1;
}

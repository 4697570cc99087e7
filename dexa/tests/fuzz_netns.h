// A fuzz target's own network: at start-up, before any thread, the target
// moves into a network namespace of its own (as root directly, otherwise
// inside a user namespace of its own whose root is its user and group),
// with nothing but its loopback, brought up. Sockets it opens there (the
// packet socket that learns senders' MACs among them) see only what the
// target itself sends, never the machine's traffic, so a run depends on
// its input alone.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace fuzz_netns_detail {

inline bool write_file(const char *path, const char *text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = write(fd, text, strlen(text));
  close(fd);
  return n == static_cast<ssize_t>(strlen(text));
}

inline void loopback_up() {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return;
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
  if (ioctl(s, SIOCGIFFLAGS, &ifr) == 0) {
    ifr.ifr_flags |= IFF_UP;
    ioctl(s, SIOCSIFFLAGS, &ifr);
  }
  close(s);
}

}  // namespace fuzz_netns_detail

// True when the process now has a network namespace of its own; false when
// the kernel allows neither way (then the caller must open no socket that
// reads the machine's traffic).
inline bool fuzz_own_network() {
  using namespace fuzz_netns_detail;
  if (unshare(CLONE_NEWNET) != 0) {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
    char map[64];
    write_file("/proc/self/setgroups", "deny");
    // Root of the new namespace, so that the tools the target starts to
    // set its network up keep the rights to do it.
    snprintf(map, sizeof map, "0 %u 1\n", static_cast<unsigned>(uid));
    write_file("/proc/self/uid_map", map);
    snprintf(map, sizeof map, "0 %u 1\n", static_cast<unsigned>(gid));
    write_file("/proc/self/gid_map", map);
  }
  loopback_up();
  return true;
}

// Runs a program (argv, found on PATH) and waits for it: whether it ended
// with status 0.
inline bool fuzz_run(std::vector<const char *> argv) {
  extern char **environ;
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, const_cast<char **>(argv.data()), environ) !=
      0)
    return false;
  int st = 0;
  return waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// In the target's own network: the veth pair fz0 (the router's side,
// 10.77.0.1/24 and fd77::1/64) and fz1 (the LAN's), both up.
inline bool fuzz_lan_pair() {
  return fuzz_run({"ip", "link", "add", "fz0", "type", "veth", "peer", "name", "fz1"}) &&
         fuzz_run({"ip", "link", "set", "fz0", "up"}) &&
         fuzz_run({"ip", "link", "set", "fz1", "up"}) &&
         fuzz_run({"ip", "addr", "add", "10.77.0.1/24", "dev", "fz0"}) &&
         fuzz_run({"ip", "-6", "addr", "add", "fd77::1/64", "dev", "fz0", "nodad"});
}

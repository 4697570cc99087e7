// Running a program with a time limit. The program's standard output is a
// socket pair, so that at the limit the reading side can be shut down even
// when a process outside the group still holds the writing side.
#include "vexec.h"
#include "internal.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>

extern char **environ;

namespace {

// Keeps a descriptor away from 0..2, which the child's stdio takes.
int above_stdio(int fd) {
  if (fd > STDERR_FILENO) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  close(fd);
  return moved;
}

// The program's path: argv[0] itself when it holds a '/', else the first
// executable regular file of that name in PATH. Empty when there is none, so
// that a missing program is reported the same way on every system.
std::string find_program(const char *name) {
  auto usable = [](const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0;
  };
  if (strchr(name, '/')) return usable(name) ? std::string(name) : std::string();
  const char *path = getenv("PATH");
  std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
  size_t start = 0;
  for (;;) {
    size_t colon = dirs.find(':', start);
    std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    std::string cand = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (usable(cand)) return cand;
    if (colon == std::string::npos) return std::string();
    start = colon + 1;
  }
}

struct Spawn {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  bool attr_ok = false, actions_ok = false;
  ~Spawn() {
    if (attr_ok) posix_spawnattr_destroy(&attr);
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
  }
};

// Kills the process group at the deadline unless told the program ended.
struct Watchdog {
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  bool fired = false;
};

}  // namespace

extern "C" int v_exec_timeout(char *const argv[], int timeout_s, v_exec_cb_t cb, void *arg) {
  if (!argv || !argv[0] || !argv[0][0] || vt::should_fail("v_exec_timeout")) return V_EXEC_ERROR;
  std::string program = find_program(argv[0]);
  if (program.empty()) return V_EXEC_ERROR;

  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return V_EXEC_ERROR;
  vt::UniqueFd rd(above_stdio(sv[0]));
  vt::UniqueFd wr(above_stdio(sv[1]));
  if (!rd || !wr) return V_EXEC_ERROR;

  Spawn sp;
  sp.attr_ok = posix_spawnattr_init(&sp.attr) == 0;
  sp.actions_ok = posix_spawn_file_actions_init(&sp.actions) == 0;
  if (!sp.attr_ok || !sp.actions_ok) return V_EXEC_ERROR;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  if (posix_spawnattr_setflags(&sp.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                             POSIX_SPAWN_SETSIGDEF) != 0 ||
      posix_spawnattr_setpgroup(&sp.attr, 0) != 0 ||
      posix_spawnattr_setsigmask(&sp.attr, &none) != 0 ||
      posix_spawnattr_setsigdefault(&sp.attr, &all) != 0 ||
      posix_spawn_file_actions_addopen(&sp.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) != 0 ||
      posix_spawn_file_actions_adddup2(&sp.actions, wr.get(), STDOUT_FILENO) != 0)
    return V_EXEC_ERROR;

  pid_t pid;
  if (posix_spawn(&pid, program.c_str(), &sp.actions, &sp.attr, argv, environ) != 0)
    return V_EXEC_ERROR;
  wr.reset();

  Watchdog wd;
  std::thread timer;
  if (timeout_s > 0) {
    const int rd_fd = rd.get();
    try {
      timer = std::thread([&wd, pid, timeout_s, rd_fd] {
        std::unique_lock<std::mutex> lk(wd.mu);
        if (wd.cv.wait_for(lk, std::chrono::seconds(timeout_s), [&] { return wd.finished; }))
          return;
        wd.fired = true;
        kill(-pid, SIGKILL);
        // What was written before the kill stays readable; then end of file.
        shutdown(rd_fd, SHUT_RD);
      });
    } catch (...) {
      kill(-pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return V_EXEC_ERROR;
    }
  }

  FILE *out = fdopen(rd.get(), "r");
  if (out) {
    if (cb) {
      cb(out, arg);
    } else {
      char buf[512];
      while (fread(buf, 1, sizeof buf, out) > 0) {
      }
    }
  }
  // Shutting the reading side lets a program still writing end (SIGPIPE or
  // EPIPE). The descriptor stays open while the watchdog may still use it.
  shutdown(rd.get(), SHUT_RD);
  siginfo_t info;
  memset(&info, 0, sizeof info);
  int rc;
  do {
    rc = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  bool fired;
  {
    std::lock_guard<std::mutex> g(wd.mu);
    wd.finished = true;
    fired = wd.fired;
    wd.cv.notify_all();
  }
  if (timer.joinable()) timer.join();
  if (out) {
    fclose(out);
    rd.release();
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (fired) return V_EXEC_TIMEOUT;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return V_EXEC_ERROR;
}

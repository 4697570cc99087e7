// Daemon start: optional fork into the background, the pid file, and the
// exit handler run on a thread of its own when SIGTERM or SIGINT arrives.
// The signal handler only writes the signal number into a pipe.
#include "vdaemon.h"
#include "internal.h"
#include "vlog.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

std::atomic<bool> g_started{false};
int g_sig_pipe[2] = {-1, -1};
daemon_exit_handler_t g_handler = nullptr;

extern "C" void on_end_signal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  if (g_sig_pipe[1] >= 0) {
    ssize_t r = write(g_sig_pipe[1], &b, 1);  // a full pipe: already pending
    (void)r;
  }
  errno = saved;
}

void watch_signals() {
  unsigned char b = 0;
  for (;;) {
    ssize_t r = read(g_sig_pipe[0], &b, 1);
    if (r == 1) break;
    if (r < 0 && errno == EINTR) continue;
    return;  // the pipe broke: nothing more can arrive
  }
  _VTX_log(VTX_LOG_INFO, __FILE__, __func__, __LINE__, "Signal %d received, ending\n", b);
  const int status = 0;
  if (g_handler) g_handler(status);
  _exit(status);
}

int write_pidfile(const char *path) {
  std::string tmp = std::string(path) + ".tmp";
  vt::UniqueFd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return -1;
  char text[32];
  int n = snprintf(text, sizeof text, "%ld\n", static_cast<long>(getpid()));
  if (write(fd.get(), text, static_cast<size_t>(n)) != n) {
    unlink(tmp.c_str());
    return -1;
  }
  fd.reset();
  if (rename(tmp.c_str(), path) != 0) {
    unlink(tmp.c_str());
    return -1;
  }
  return 0;
}

int install_signals() {
  if (pipe2(g_sig_pipe, O_CLOEXEC) != 0) return -1;
  fcntl(g_sig_pipe[1], F_SETFL, O_NONBLOCK);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_end_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (sigaction(SIGTERM, &sa, nullptr) != 0 || sigaction(SIGINT, &sa, nullptr) != 0) return -1;
  signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  try {
    std::thread(watch_signals).detach();
  } catch (...) {
    return -1;
  }
  return 0;
}

// Standard input, output and error open (on /dev/null where one was
// closed), so that the pipes made below can never take those numbers: a
// later redirection of the standard files, or a program's own printing,
// would otherwise land on the signal or start-up pipe.
bool open_std_files() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd < 0) return false;
    // The lowest free number is fd, unless another thread has just taken
    // it: then fd is open all the same.
    if (null_fd != fd) close(null_fd);
  }
  return true;
}

void null_stdio() {
  int fd = open("/dev/null", O_RDWR);
  if (fd < 0) return;
  dup2(fd, STDIN_FILENO);
  dup2(fd, STDOUT_FILENO);
  dup2(fd, STDERR_FILENO);
  if (fd > STDERR_FILENO) close(fd);
}

}  // namespace

extern "C" int daemon_start(const char *pidfile, daemon_exit_handler_t handler, int foreground) {
  if (vt::should_fail("daemon_start")) return -1;
  bool expected = false;
  if (!open_std_files()) return -1;
  if (!g_started.compare_exchange_strong(expected, true)) return -1;
  g_handler = handler;

  // The signals are caught before the pid file appears: whoever waits for the
  // file and then stops the daemon must reach the exit handler.
  if (foreground) {
    if (install_signals() != 0) return -1;
    return pidfile && write_pidfile(pidfile) != 0 ? -1 : 0;
  }

  // The parent waits for one byte from the child: 0 means it is set up.
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return -1;
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    close(ready[0]);
    close(ready[1]);
    return -1;
  }
  if (pid > 0) {
    close(ready[1]);
    unsigned char ok = 1;
    ssize_t r;
    do {
      r = read(ready[0], &ok, 1);
    } while (r < 0 && errno == EINTR);
    close(ready[0]);
    if (r == 1 && ok == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  close(ready[0]);
  setsid();
  unsigned char ok = 1;
  if (install_signals() == 0 && (!pidfile || write_pidfile(pidfile) == 0)) ok = 0;
  if (ok != 0) {
    ssize_t w = write(ready[1], &ok, 1);
    (void)w;
    _exit(1);
  }
  null_stdio();
  vt::log_use_syslog();
  ssize_t w = write(ready[1], &ok, 1);
  (void)w;
  close(ready[1]);
  return 0;
}

/*
 * Runs test code in forked children. run_in_child points the child's stdout and stderr at two
 * pipes, and the parent reads both until each ends before it reaps the child, so a child that
 * fills one pipe cannot stall on it. NamedChild forks a process that renames itself and sleeps;
 * its constructor waits for one byte from that child, and its destructor kills and reaps it.
 * popen_capture runs a shell command and gathers its output line by line.
 */
#include "child.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

void drain(int out_fd, int err_fd, std::string *out, std::string *err) {
  struct pollfd p[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0) {
    // A failed poll, such as one cut short by a signal, is retried.
    if (poll(p, 2, -1) < 0) continue;
    for (int i = 0; i < 2; i++) {
      if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = read(p[i].fd, buf, sizeof(buf));
      // End of file or a read error closes that stream; the loop ends once both are closed.
      if (n <= 0) {
        p[i].fd = -1;
        open_fds--;
        continue;
      }
      (i == 0 ? out : err)->append(buf, static_cast<size_t>(n));
    }
  }
}

}  // namespace

child_result run_in_child(const std::function<int()> &fn) {
  child_result r;
  int o[2], e[2];
  if (pipe(o) != 0 || pipe(e) != 0) return r;
  // Flushing before fork keeps output still buffered in the parent from being written a second
  // time by the child.
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(o[1], STDOUT_FILENO);
    dup2(e[1], STDERR_FILENO);
    close(o[0]);
    close(e[0]);
    close(o[1]);
    close(e[1]);
    int rc = fn();
    fflush(stdout);
    fflush(stderr);
    // _exit skips the exit handlers inherited from the test process and does not flush stdio,
    // hence the flushes just above.
    _exit(rc);
  }
  close(o[1]);
  close(e[1]);
  drain(o[0], e[0], &r.out, &r.err);
  close(o[0]);
  close(e[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

NamedChild::NamedChild(const std::string &name) {
  int p[2];
  if (pipe(p) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
    close(p[0]);
    if (write(p[1], "x", 1) != 1) _exit(1);
    for (;;) pause();
  }
  close(p[1]);
  char c;
  // The single byte shows that the child has run prctl before the test looks at its name.
  if (read(p[0], &c, 1) != 1) ADD_FAILURE() << "child did not start";
  close(p[0]);
}

NamedChild::~NamedChild() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::optional<std::string> popen_capture(int flags, const char *command) {
  if (!command) return std::nullopt;
  fflush(stdout);
  FILE *p = popen(command, "re");
  if (!p) return std::nullopt;
  std::string text;
  char line[512];
  while (fgets(line, sizeof(line), p)) {
    if (!(flags & POPEN_NO_COPY)) text += line;
  }
  pclose(p);
  return text;
}

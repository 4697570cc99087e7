// Timed program runs, routines, tasks, daemon start and the log file.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fwcommon/testfiles.h"
#include "vtools.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

int collect(FILE *out, void *arg) {
  auto *s = static_cast<std::string *>(arg);
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, out)) > 0) s->append(buf, n);
  return 0;
}

int first_line(FILE *out, void *arg) {
  auto *s = static_cast<std::string *>(arg);
  char buf[256];
  if (fgets(buf, sizeof buf, out)) *s = buf;
  return 0;
}

struct TempDir : fwcommon::testing::TempDir {
  TempDir() : fwcommon::testing::TempDir("vtools-test") {}
};
using fwcommon::testing::read_text;

TEST(Exec, ExitStatusAndOutput) {
  struct Row {
    std::vector<const char *> argv;
    int rc;
    const char *out;
  } rows[] = {
      {{"/bin/echo", "a b", "c;d", nullptr}, 0, "a b c;d\n"},  // no shell in between
      {{"sh", "-c", "printf x; exit 3", nullptr}, 3, "x"},     // searched in PATH
      {{"sh", "-c", "kill -TERM $$", nullptr}, 128 + SIGTERM, ""},
      {{"/nonexistent/prog", nullptr}, V_EXEC_ERROR, ""},
  };
  for (Row &r : rows) {
    std::string out;
    EXPECT_EQ(r.rc, v_exec_timeout(const_cast<char *const *>(r.argv.data()), 5, collect, &out))
        << r.argv[0];
    EXPECT_EQ(r.out, out) << r.argv[0];
  }
  EXPECT_EQ(V_EXEC_ERROR, v_exec_timeout(nullptr, 1, collect, nullptr));
}

// The programs below would run for 60 s; the limit is 1 s. Ending before
// half of those 60 s tells "stopped at the limit" from "ran to its end"
// however busy the machine is; the limit itself is never undercut.
TEST(Exec, KillsAtTheLimitAndKeepsEarlierOutput) {
  // The program and a child of its own both hold the output open.
  const char *argv[] = {"sh", "-c", "echo early; sleep 60 & sleep 60; echo late", nullptr};
  std::string out;
  auto t0 = Clock::now();
  EXPECT_EQ(V_EXEC_TIMEOUT, v_exec_timeout(const_cast<char *const *>(argv), 1, collect, &out));
  double took = seconds_since(t0);
  EXPECT_EQ("early\n", out);
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 30.0);
}

TEST(Exec, EscapedDescendantDoesNotHoldTheCaller) {
  // A descendant in a session of its own escapes the group kill but keeps the
  // output open; the stream still ends at the limit.
  TempDir dir;
  const std::string pidfile = dir.path + "/escaped.pid";
  const std::string script =
      "echo one; setsid sh -c 'echo $$ > \"$0\"; exec sleep 60' \"" + pidfile + "\" & sleep 60";
  const char *argv[] = {"sh", "-c", script.c_str(), nullptr};
  std::string out;
  auto t0 = Clock::now();
  EXPECT_EQ(V_EXEC_TIMEOUT, v_exec_timeout(const_cast<char *const *>(argv), 1, collect, &out));
  EXPECT_LT(seconds_since(t0), 30.0);
  EXPECT_EQ("one\n", out);
  // The escaped one still runs (it was never ours to wait for); end it.
  pid_t escaped = 0;
  for (int i = 0; i < 6000 && escaped <= 0; i++) {
    escaped = static_cast<pid_t>(std::atoi(read_text(pidfile).c_str()));
    if (escaped <= 0) usleep(10 * 1000);
  }
  ASSERT_GT(escaped, 0);
  EXPECT_EQ(0, kill(escaped, SIGKILL));
}

TEST(Exec, CallbackStoppingEarlyEndsAWriter) {
  const char *argv[] = {"yes", "line", nullptr};
  std::string out;
  auto t0 = Clock::now();
  int rc = v_exec_timeout(const_cast<char *const *>(argv), 60, first_line, &out);
  // Ended by SIGPIPE, or by its own exit after EPIPE; not by the limit.
  EXPECT_TRUE(rc == 128 + SIGPIPE || rc == 1) << rc;
  EXPECT_EQ("line\n", out);
  EXPECT_LT(seconds_since(t0), 30.0);
}

// Routines: a recorder of call times.
struct Calls {
  std::mutex mu;
  std::vector<double> at;
  Clock::time_point t0 = Clock::now();
  void add() {
    std::lock_guard<std::mutex> g(mu);
    at.push_back(seconds_since(t0));
  }
  std::vector<double> get() {
    std::lock_guard<std::mutex> g(mu);
    return at;
  }
};

Calls g_now, g_delay, g_zero, g_period;
void fn_now(void *) { g_now.add(); }
void fn_delay(void *) { g_delay.add(); }
void fn_zero(void *) { g_zero.add(); }
void fn_period(void *arg) {
  g_period.add();
  *static_cast<std::atomic<int> *>(arg) += 1;
}

TEST(Routine, FirstCallDelayAndInterval) {
  std::atomic<int> count{0};
  g_now.t0 = g_delay.t0 = g_zero.t0 = g_period.t0 = Clock::now();
  // Registered before the thread starts: they wait for it.
  ASSERT_EQ(0, routine_register(1, 0, fn_now, nullptr, 1));         // at once, then every 1 s
  ASSERT_EQ(0, routine_register(5, 2, fn_delay, nullptr, 0));        // first after 2 s
  ASSERT_EQ(0, routine_register(0, 0, fn_zero, nullptr, 0));         // no interval: every 1 s
  ASSERT_EQ(0, routine_register(2, 0, fn_period, &count, 0));        // first after one period
  EXPECT_EQ(-1, routine_register(1, 0, fn_now, nullptr, 1));         // already registered
  EXPECT_EQ(-1, routine_register(1, 0, nullptr, nullptr, 1));
  ASSERT_EQ(0, routine_init());
  EXPECT_EQ(0, routine_init());
  // Until each has been called as often as 3.5 s give it (the wait bounded
  // at 60 s, only so that a routine never called fails rather than hangs).
  auto t0 = Clock::now();
  while (seconds_since(t0) < 60 &&
         (g_now.get().size() < 3 || g_delay.get().size() < 1 || g_zero.get().size() < 3 ||
          g_period.get().size() < 1))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(0, routine_unregister(fn_now));
  EXPECT_EQ(0, routine_unregister(fn_delay));
  EXPECT_EQ(0, routine_unregister(fn_zero));  // still registered after its calls
  EXPECT_EQ(0, routine_unregister(fn_period));
  routine_release();

  // Each time is never early; a busy machine may make it late, by up to
  // LATE seconds here. The order of the first calls is exact: at once, then
  // those after 1 s, then those after 2 s.
  const double LATE = 5.0;
  auto in_window = [&](double t, double due) { return t >= due - 0.3 && t <= due + LATE; };
  auto gaps_of = [&](const std::vector<double> &at, double interval) {
    for (size_t i = 1; i < at.size(); i++)
      EXPECT_PRED2(in_window, at[i] - at[i - 1], interval) << "call " << i;
  };
  auto now = g_now.get();
  ASSERT_GE(now.size(), 3u);
  EXPECT_PRED2(in_window, now[0], 0.0);
  gaps_of(now, 1.0);
  auto delay = g_delay.get();
  ASSERT_GE(delay.size(), 1u);
  EXPECT_PRED2(in_window, delay[0], 2.0);
  gaps_of(delay, 5.0);
  auto zero = g_zero.get();
  ASSERT_GE(zero.size(), 3u);
  EXPECT_PRED2(in_window, zero[0], 1.0);
  gaps_of(zero, 1.0);
  auto period = g_period.get();
  ASSERT_GE(period.size(), 1u);
  EXPECT_PRED2(in_window, period[0], 2.0);
  gaps_of(period, 2.0);
  EXPECT_EQ(static_cast<int>(period.size()), count.load());
  // Calls due a second or more apart keep their order however late the
  // routine thread runs: this holds the late side as well.
  EXPECT_LT(now[0], zero[0]);
  EXPECT_LT(now[1], delay[0]);
  EXPECT_LT(now[1], period[0]);
  EXPECT_LT(zero[0], delay[0]);
  EXPECT_LT(zero[0], period[0]);
  EXPECT_LT(now[2], zero[2]);
}

std::atomic<int> g_slow_running{0};
void fn_slow(void *) {
  g_slow_running = 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  g_slow_running = 0;
}

TEST(Routine, UnregisterWaitsForARunningCall) {
  ASSERT_EQ(0, routine_init());
  ASSERT_EQ(0, routine_register(10, 0, fn_slow, nullptr, 1));
  for (int i = 0; i < 100 && !g_slow_running; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(1, g_slow_running.load());
  EXPECT_EQ(0, routine_unregister(fn_slow));
  EXPECT_EQ(0, g_slow_running.load());  // the call had returned
  routine_release();
}

std::atomic<int> g_task_flag{0};
void *task_body(void *arg) {
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  g_task_flag = *static_cast<int *>(arg);
  return nullptr;
}

TEST(Task, AwaitReturnsAfterTheEnd) {
  int value = 7;
  vtask_t *t = task_async(task_body, &value);
  ASSERT_NE(nullptr, t);
  // A second waiter on another thread returns too.
  int other = -5;
  std::thread waiter([&] { other = task_await(t); });
  EXPECT_EQ(0, task_await(t));
  EXPECT_EQ(7, g_task_flag.load());
  waiter.join();
  EXPECT_EQ(0, other);
  EXPECT_EQ(-1, task_await(t));  // already awaited to its end
  EXPECT_EQ(nullptr, task_async(nullptr, nullptr));
  EXPECT_EQ(-1, task_await(nullptr));
}

TEST(Log, LevelsLinesAndRotation) {
  TempDir dir;
  std::string path = dir.path + "/t.log";
  vlog_set_prefix("unit");
  ASSERT_EQ(0, vlog_set_level(6));
  EXPECT_EQ(-1, vlog_set_level(8));
  EXPECT_EQ(6, vlog_get_level());
  ASSERT_EQ(0, vlog_set_file(path.c_str(), 400, 3));
  _VTX_log(3, "/src/dir/file.c", "fn", 12, "value %d\n", 42);
  _VTX_log(7, "file.c", "fn", 13, "hidden\n");
  std::string text = read_text(path);
  EXPECT_NE(std::string::npos, text.find("unit[")) << text;
  EXPECT_NE(std::string::npos, text.find(" file.c:12 fn: value 42\n")) << text;
  EXPECT_EQ(std::string::npos, text.find("/src/dir")) << text;
  EXPECT_EQ(std::string::npos, text.find("hidden")) << text;
  EXPECT_EQ(std::string::npos, text.find("\n\n")) << text;

  for (int i = 0; i < 40; i++) vlog_info("message number %d", i);
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_LE(st.st_size, 400);
  EXPECT_EQ(0, stat((path + ".1").c_str(), &st));
  EXPECT_EQ(0, stat((path + ".2").c_str(), &st));
  EXPECT_NE(0, stat((path + ".3").c_str(), &st));  // three files in all
  EXPECT_NE(std::string::npos, read_text(path).find("message number 39"));
  // Long messages: whole up to 64 KiB, then cut and marked.
  std::string path2 = dir.path + "/long.log";
  ASSERT_EQ(0, vlog_set_file(path2.c_str(), 0, 1));
  std::string mid(2000, 'm'), huge(70000, 'h');
  vlog_err("<%s>", mid.c_str());
  vlog_err("<%s>", huge.c_str());
  std::string long_text = read_text(path2);
  EXPECT_NE(std::string::npos, long_text.find("<" + mid + ">\n"));
  EXPECT_NE(std::string::npos, long_text.find("hhh...\n"));
  EXPECT_EQ(std::string::npos, long_text.find(huge));
  EXPECT_EQ(-1, vlog_set_file((dir.path + "/no/such/dir/x.log").c_str(), 0, 1));
  EXPECT_EQ(0, vlog_set_file(nullptr, 0, 0));
}

// The log is kept only as our own file in a folder no one else may change:
// never through a link, into a hard link, a FIFO or an open folder.
TEST(Log, FileIsOnlyOurOwnInASafeFolder) {
  TempDir dir;
  const std::string victim = dir.path + "/victim";
  { std::ofstream(victim) << "precious"; }
  const std::string link_path = dir.path + "/link.log";
  ASSERT_EQ(0, symlink(victim.c_str(), link_path.c_str()));
  const std::string hard = dir.path + "/hard.log";
  ASSERT_EQ(0, link(victim.c_str(), hard.c_str()));
  const std::string fifo = dir.path + "/fifo.log";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  for (const std::string &p : {link_path, hard, fifo}) {
    errno = 0;
    EXPECT_EQ(-1, vlog_set_file(p.c_str(), 0, 1)) << p;
  }
  vlog_err("not for the victim");
  EXPECT_EQ("precious", read_text(victim));
  // A folder others may write to is refused, unless it is sticky.
  const std::string open_dir = dir.path + "/open";
  ASSERT_EQ(0, mkdir(open_dir.c_str(), 0700));
  ASSERT_EQ(0, chmod(open_dir.c_str(), 0777));
  EXPECT_EQ(-1, vlog_set_file((open_dir + "/x.log").c_str(), 0, 1));
  EXPECT_EQ(EPERM, errno);
  ASSERT_EQ(0, chmod(open_dir.c_str(), 01777));
  EXPECT_EQ(0, vlog_set_file((open_dir + "/x.log").c_str(), 0, 1));
  EXPECT_EQ("precious", read_text(victim));
  EXPECT_EQ(0, vlog_set_file(nullptr, 0, 0));
}

// daemon_start in a child process; the handler reports through a pipe.
int g_report_fd = -1;
void report_handler(int status) {
  char b = static_cast<char>('0' + status);
  if (write(g_report_fd, &b, 1) != 1) _exit(9);
}

// Forks a child that starts as a daemon (in the foreground or not) and then
// waits for signals; the handler's reports arrive on *report_fd. A
// foreground child also checks that a second start is refused.
pid_t fork_daemon(const std::string &pidfile, int foreground, int *report_fd,
                  bool closed_stdio = false) {
  int rep[2];
  if (pipe(rep) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(rep[0]);
    g_report_fd = rep[1];
    if (closed_stdio) {
      close(STDIN_FILENO);
      close(STDOUT_FILENO);
      close(STDERR_FILENO);
    }
    if (daemon_start(pidfile.c_str(), report_handler, foreground) != 0) _exit(3);
    if (foreground && daemon_start(pidfile.c_str(), report_handler, 1) != -1) _exit(4);
    for (;;) pause();  // in the background only the daemon gets here
  }
  close(rep[1]);
  if (pid < 0)
    close(rep[0]);
  else
    *report_fd = rep[0];
  return pid;
}

// Sends SIGTERM to the daemon dpid and expects its exit handler's report
// ('0') on rep; a daemon that does not answer is killed, not left behind.
// Generous: under qemu-user on a loaded machine the exit path has taken
// more than five seconds.
void expect_exit_report(pid_t dpid, int rep) {
  ASSERT_EQ(0, kill(dpid, SIGTERM));
  char b = 0;
  struct pollfd p = {rep, POLLIN, 0};
  int ready = poll(&p, 1, 30000);
  if (ready != 1) kill(dpid, SIGKILL);
  ASSERT_EQ(1, ready);
  EXPECT_EQ(1, read(rep, &b, 1));
  EXPECT_EQ('0', b);
}

TEST(Daemon, ForegroundHandlerRunsOnceOnSigterm) {
  TempDir dir;
  std::string pidfile = dir.path + "/d.pid";
  int rep = -1;
  pid_t pid = fork_daemon(pidfile, 1, &rep);
  ASSERT_GT(pid, 0);
  std::string text;
  for (int i = 0; i < 200 && text.empty(); i++) {
    usleep(10 * 1000);
    text = read_text(pidfile);
  }
  EXPECT_EQ(std::to_string(pid) + "\n", text);
  // Two signals: the handler still runs once.
  kill(pid, SIGTERM);
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  char buf[8];
  ssize_t n = read(rep, buf, sizeof buf);
  EXPECT_EQ(1, n);
  EXPECT_EQ('0', buf[0]);
  close(rep);
}

TEST(Daemon, BackgroundWritesPidFileAndEndsOnSigterm) {
  TempDir dir;
  std::string pidfile = dir.path + "/bg.pid";
  int rep = -1;
  pid_t pid = fork_daemon(pidfile, 0, &rep);
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));  // the parent ends once the daemon is set up
  pid_t dpid = static_cast<pid_t>(atoi(read_text(pidfile).c_str()));
  ASSERT_GT(dpid, 0);
  EXPECT_NE(pid, dpid);
  EXPECT_EQ(dpid, getsid(dpid));  // a session of its own
  expect_exit_report(dpid, rep);
  for (int i = 0; i < 200 && kill(dpid, 0) == 0; i++) usleep(10 * 1000);
  close(rep);
}

// Started with standard input, output and error closed (as some init
// systems do): the start-up and signal pipes must not take those numbers,
// which the daemon then points at /dev/null.
TEST(Daemon, StartsAndEndsWithTheStandardFilesClosed) {
  TempDir dir;
  std::string pidfile = dir.path + "/closed.pid";
  int rep = -1;
  pid_t pid = fork_daemon(pidfile, 0, &rep, true);
  ASSERT_GT(pid, 0);
  int status = 0;
  pid_t w = 0;
  for (int i = 0; i < 1000 && (w = waitpid(pid, &status, WNOHANG)) == 0; i++) usleep(10 * 1000);
  if (w == 0) {
    // The parent never heard that the daemon was set up.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    std::string text = read_text(pidfile);
    if (!text.empty()) kill(static_cast<pid_t>(atoi(text.c_str())), SIGKILL);
    close(rep);
    FAIL() << "the starting process did not end";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  pid_t dpid = static_cast<pid_t>(atoi(read_text(pidfile).c_str()));
  ASSERT_GT(dpid, 0);
  expect_exit_report(dpid, rep);
  close(rep);
}

TEST(Daemon, UnwritablePidFileFails) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(daemon_start("/nonexistent-dir/x.pid", nullptr, 1) == -1 ? 0 : 1);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(FailFile, NamedOperationsFail) {
  TempDir dir;
  std::string path = dir.path + "/fail";
  setenv("VTOOLS_FAIL_FILE", path.c_str(), 1);
  {
    std::ofstream f(path);
    f << "task_async routine_init\nv_exec_timeout\nmg_listen daemon_start vlog_set_file\n";
  }
  const char *argv[] = {"true", nullptr};
  EXPECT_EQ(nullptr, task_async(task_body, nullptr));
  EXPECT_EQ(-1, routine_init());
  EXPECT_EQ(V_EXEC_ERROR, v_exec_timeout(const_cast<char *const *>(argv), 1, nullptr, nullptr));
  struct mg_mgr mgr;
  mg_mgr_init(&mgr);
  EXPECT_EQ(nullptr, mg_listen(&mgr, "tcp://127.0.0.1:0", nullptr, nullptr));
  EXPECT_EQ(-1, daemon_start(nullptr, nullptr, 1));
  EXPECT_EQ(-1, vlog_set_file((dir.path + "/x.log").c_str(), 0, 1));
  EXPECT_EQ(0, routine_register(1, 0, fn_zero, nullptr, 0));  // not named
  EXPECT_EQ(0, routine_unregister(fn_zero));
  unlink(path.c_str());
  EXPECT_EQ(0, v_exec_timeout(const_cast<char *const *>(argv), 1, nullptr, nullptr));
  struct mg_connection *l = mg_listen(&mgr, "tcp://127.0.0.1:0", nullptr, nullptr);
  EXPECT_NE(nullptr, l);
  mg_mgr_free(&mgr);
  unsetenv("VTOOLS_FAIL_FILE");
}

}  // namespace

// The address scans of the LAN list: a pass runs the tool for a few entries
// of the list, the next ones at the next pass, on a thread of their own, so
// the routine thread's other routines keep their times while a run hangs;
// the lines the runs log are counted to the user whose setting the list is.
// The tool is a script in a scratch folder that notes each run's prefix and,
// while the test holds its FIFO, waits for a line of it before it ends.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "clients/clients.h"
#include "data_provider/hostor_dp.h"
#include "itf_list.h"
#include "utils/conf.h"
#include "utils/user_log.h"
#include "vdaemon.h"
#include "vlog.h"
#include "test_util.h"

namespace {

constexpr int32_t NOBODY = 65534;

// Waits for pred, polling; false when it did not hold within a minute (a
// bound for a broken tree only: each wait is for an event).
bool wait_for(const std::function<bool()> &pred) {
  for (int i = 0; i < 6000; i++) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// The prefix of the i-th entry of a test list: one /24 each.
std::string entry(int i) {
  return "10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".1/24";
}

std::vector<std::string> entries(const std::vector<int> &order) {
  std::vector<std::string> out;
  for (int i : order) out.push_back(entry(i));
  return out;
}

std::atomic<int> g_discovery{0};
// Stands for the routines due every few seconds on the routine thread (mDNS
// discovery among them).
void discovery_routine(void *) { g_discovery++; }

class HostorScan : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    if (HasFatalFailure()) return;
    config_set_defaults();
    dexa_config *c = config_get();
    const std::string tool = dir_ + "/hostor";
    std::ofstream(tool) << "#!/bin/sh\n"
                        << "echo \"$2/$4\" >> " << dir_ << "/journal\n"
                        << "if [ -p " << dir_ << "/hold ]; then read x < " << dir_
                        << "/hold; fi\n"
                        << "if [ -f " << dir_ << "/out ]; then cat " << dir_ << "/out; fi\n";
    ASSERT_EQ(chmod(tool.c_str(), 0755), 0);
    snprintf(c->hostor_path, sizeof c->hostor_path, "%s", tool.c_str());
    c->hostor_exec_timeout = 3600;  // a held run ends when the test lets it
    c->hostor_check_interval = 3600;
    ASSERT_EQ(itf_list_init(), 0);
    ASSERT_NO_FATAL_FAILURE(start_empty_store());
    hostordp_init();
    user_log_reset();
  }
  void TearDown() override {
    release();
    routine_unregister(discovery_routine);
    routine_release();
    hostordp_deinit();
    vlog_set_file(nullptr, 0, 0);
    clients_deinit();
    itf_list_release();
    config_set_defaults();
    user_log_reset();
    ScratchDirTest::TearDown();
  }

  // The LAN list of n entries, set by uid.
  void set_lan(int n, int32_t uid) {
    std::string text;
    for (int i = 0; i < n; i++) text += (i ? "," : "") + entry(i);
    const UserLogAs as(uid);
    ASSERT_EQ(itf_list_set_lan(text.c_str(), nullptr), 0);
    ASSERT_EQ(itf_list_count(ITF_KIND_LAN), n);
  }
  // The prefixes the tool ran for, in order.
  std::vector<std::string> journal() {
    std::ifstream f(dir_ + "/journal");
    std::vector<std::string> out;
    for (std::string line; std::getline(f, line);) out.push_back(line);
    return out;
  }
  // One pass, and its runs done.
  void pass() {
    _hostor_sync_routine_fn(nullptr);
    ASSERT_TRUE(hostordp_wait_idle(60000));
  }
  // Runs of the tool wait for a line each from now on.
  void hold() {
    const std::string fifo = dir_ + "/hold";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    hold_fd_ = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(hold_fd_, 0);
  }
  void let_runs(int n) {
    const std::string lines(static_cast<size_t>(n), '\n');
    ASSERT_EQ(write(hold_fd_, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  }
  // No run waits any longer.
  void release() {
    if (hold_fd_ < 0) return;
    unlink((dir_ + "/hold").c_str());
    close(hold_fd_);
    hold_fd_ = -1;
  }
  size_t log_lines_with(const std::string &text) {
    std::ifstream f(dir_ + "/log");
    size_t n = 0;
    for (std::string line; std::getline(f, line);) n += line.find(text) != std::string::npos;
    return n;
  }
  int hold_fd_ = -1;
};

// A user's list of 1,024 prefixes: a pass runs the tool HOSTOR_RUNS_PER_PASS
// times, for the list's next entries, not once per entry.
TEST_F(HostorScan, APassOfALongListRunsTheToolForItsNextFewEntries) {
  ASSERT_EQ(HOSTOR_RUNS_PER_PASS, 4);
  ASSERT_NO_FATAL_FAILURE(set_lan(ITF_TEXT_MAX, NOBODY));
  const hostor_scan_stats before = hostordp_scan_stats();
  ASSERT_NO_FATAL_FAILURE(pass());
  EXPECT_EQ(journal(), entries({0, 1, 2, 3}));
  ASSERT_NO_FATAL_FAILURE(pass());
  EXPECT_EQ(journal(), entries({0, 1, 2, 3, 4, 5, 6, 7}));
  const hostor_scan_stats after = hostordp_scan_stats();
  EXPECT_EQ(after.passes - before.passes, 2u);
  EXPECT_EQ(after.runs - before.runs, 8u);
}

// The honest lists: every entry is scanned, in the list's order, a short
// list whole at every pass, a longer one over the passes it takes; a list
// that changes is scanned from its first entry.
TEST_F(HostorScan, EveryEntryOfAShortListIsScannedInOrderOverThePasses) {
  const struct {
    int entries;
    int passes;
    std::vector<int> scanned;
  } cases[] = {
      {1, 3, {0, 0, 0}},
      {3, 2, {0, 1, 2, 0, 1, 2}},
      {4, 2, {0, 1, 2, 3, 0, 1, 2, 3}},
      {6, 3, {0, 1, 2, 3, 4, 5, 0, 1, 2, 3}},
      {9, 4, {0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 1, 2, 3}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.entries);
    unlink((dir_ + "/journal").c_str());
    for (int32_t owner : {USER_NONE, 0}) {
      unlink((dir_ + "/journal").c_str());
      ASSERT_NO_FATAL_FAILURE(set_lan(c.entries, owner));
      for (int p = 0; p < c.passes; p++) ASSERT_NO_FATAL_FAILURE(pass());
      EXPECT_EQ(journal(), entries(c.scanned)) << "owner " << owner;
    }
  }
  // Half way through a round the list changes: the new one from its start.
  unlink((dir_ + "/journal").c_str());
  ASSERT_NO_FATAL_FAILURE(set_lan(6, 0));
  ASSERT_NO_FATAL_FAILURE(pass());
  ASSERT_NO_FATAL_FAILURE(set_lan(2, 0));
  ASSERT_NO_FATAL_FAILURE(pass());
  EXPECT_EQ(journal(), entries({0, 1, 2, 3, 0, 1}));
}

// The tool hangs in its first run of a user's 1,024-entry list: the other
// routines of the routine thread keep their schedule, and the passes due
// meanwhile start no other run; the entries go on in order once it ends.
TEST_F(HostorScan, OtherRoutinesKeepTheirScheduleWhileARunHangs) {
  ASSERT_NO_FATAL_FAILURE(hold());
  ASSERT_NO_FATAL_FAILURE(set_lan(ITF_TEXT_MAX, NOBODY));
  hostordp_deinit();
  config_get()->hostor_check_interval = 1;
  ASSERT_EQ(hostordp_init(), 0);
  const hostor_scan_stats before = hostordp_scan_stats();
  ASSERT_EQ(routine_register(1, 0, discovery_routine, nullptr, 1), 0);
  ASSERT_EQ(routine_init(), 0);
  ASSERT_TRUE(wait_for([&] { return journal().size() == 1; }));
  const int discovered = g_discovery.load();
  // Three more discovery passes, and two passes of the scan that found its
  // run still under way, while the run hangs.
  EXPECT_TRUE(wait_for([&] {
    return g_discovery.load() >= discovered + 3 &&
           hostordp_scan_stats().passes_waited - before.passes_waited >= 2;
  })) << "discovery passes " << g_discovery.load() - discovered;
  EXPECT_EQ(journal(), entries({0}));
  EXPECT_EQ(hostordp_scan_stats().runs - before.runs, 1u);
  // The run ends, and the pass's other entries follow it, in order.
  ASSERT_NO_FATAL_FAILURE(let_runs(HOSTOR_RUNS_PER_PASS));
  EXPECT_TRUE(wait_for([&] { return hostordp_scan_stats().batches_done > before.batches_done; }));
  const std::vector<std::string> j = journal();
  ASSERT_GE(j.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(j.begin(), j.begin() + 4), entries({0, 1, 2, 3}));
}

// The lines a scan logs are counted to the user whose setting the list is:
// once its budget is spent (its requests' lines and its scans' together),
// no more of them are logged, while root's list's lines still are.
TEST_F(HostorScan, TheScansLinesAreCountedToTheUserWhoseListItIs) {
  std::ofstream(dir_ + "/out") << "%%%% not the tool's output form %%%%";
  ASSERT_EQ(vlog_set_file((dir_ + "/log").c_str(), 0, 1), 0);
  const std::string failed = "does not decode, skip";
  ASSERT_NO_FATAL_FAILURE(set_lan(8, NOBODY));
  ASSERT_NO_FATAL_FAILURE(pass());
  EXPECT_EQ(log_lines_with(failed), 4u);
  EXPECT_EQ(user_log_count(NOBODY), 4);
  EXPECT_EQ(user_log_count(0), 0);
  // The user's requests spend the rest of its minute.
  std::thread([] {
    static char what[] = "control requests";
    vlog_set_thread_gate(user_log_gate, what);
    const UserLogAs as(NOBODY);
    for (int i = 0; i < USER_LOG_MAX; i++) vlog_warn("a request's line\n");
    vlog_set_thread_gate(nullptr, nullptr);
  }).join();
  ASSERT_NO_FATAL_FAILURE(pass());
  EXPECT_EQ(log_lines_with(failed), 4u);
  EXPECT_EQ(log_lines_with("More messages of control requests of user 65534 this minute are "
                           "not logged"),
            1u);
  EXPECT_EQ(user_log_count(NOBODY), 4 + USER_LOG_MAX + 4);
  // Root's list: root's lines, logged.
  ASSERT_NO_FATAL_FAILURE(set_lan(8, 0));
  ASSERT_NO_FATAL_FAILURE(pass());
  EXPECT_EQ(log_lines_with(failed), 8u);
  EXPECT_EQ(user_log_count(0), 4);
  // The configuration's list: the daemon's own lines, logged, counted to no
  // user.
  ASSERT_NO_FATAL_FAILURE(set_lan(8, USER_NONE));
  ASSERT_NO_FATAL_FAILURE(pass());
  EXPECT_EQ(log_lines_with(failed), 12u);
  EXPECT_EQ(user_log_count(0), 4);
}

}  // namespace

// The keel MAC-table and MQTT providers over files in a scratch folder: the
// table read with its order and duplicate removal, the MQTT callback with
// entries whose times are not times, and the neighbour tool's output lines.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <grp.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <vector>
#include <cstdlib>
#include <thread>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "clients/clients.h"
#include "clients/nic.h"
#include "data_handler/data_handler.h"
#include "data_provider/keel_dp.h"
#include "data_provider/lan_known.h"
#include "data_provider/neigh_dp.h"
#include "itf_list.h"
#include "utils/conf.h"
#include "utils/json.h"
#include "vdaemon.h"
#include "test_util.h"

namespace {

class KeelProvider : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    if (HasFatalFailure()) return;
    config_set_defaults();
    config_set_filter_wan(0);
    dexa_config *c = config_get();
    ctrl_ = dir_ + "/mac_ctrl";
    info_ = dir_ + "/mac_info";
    snprintf(c->keel_mac_ctrl_path, sizeof c->keel_mac_ctrl_path, "%s", ctrl_.c_str());
    snprintf(c->keel_mac_cache_path, sizeof c->keel_mac_cache_path, "%s", info_.c_str());
    std::ofstream(ctrl_).flush();
    // The readers' lock in a folder of the test's own, as /var/run is
    // root's: written by root alone, entered by all.
    lock_dir_ = dir_ + "/run";
    ASSERT_EQ(mkdir(lock_dir_.c_str(), 0755), 0);
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    keeldp_set_lock_dir(lock_dir_.c_str());
    ASSERT_EQ(itf_list_init(), 0);
    ASSERT_NO_FATAL_FAILURE(start_empty_store());
  }
  void TearDown() override {
    clients_deinit();
    itf_list_release();
    keeldp_set_lock_dir(nullptr);
    config_set_defaults();
    ScratchDirTest::TearDown();
  }
  // One valid page holding the entries (a JSON array text).
  void write_page(const std::string &entries) {
    std::ofstream(info_) << R"({"s":0,"x":1,"e":)" << entries << "}";
  }
  std::string lock_path() const { return lock_dir_ + "/" + KEEL_LOCK_NAME; }
  std::string ctrl_, info_, lock_dir_;
};

// The MACs of a table, in its order.
std::string macs(const cJSON *table) {
  std::string out;
  const cJSON *e = nullptr;
  cJSON_ArrayForEach(e, table) {
    const char *m = json_get_str(e, "m");
    out += std::string(out.empty() ? "" : " ") + (m ? m : "-");
  }
  return out;
}

TEST_F(KeelProvider, TableKeepsTheNewestOfEachAddressAndMac) {
  write_page(R"([
    {"lt":100,"m":"02:00:00:00:00:01","v4":"192.168.1.10"},
    {"lt":200,"m":"02:00:00:00:00:01","v4":"192.168.1.11"},
    {"lt":150,"m":"02:00:00:00:00:02","v6":"2001:db8::2"},
    {"lt":120,"m":"02:00:00:00:00:03","v6":"2001:db8::2"},
    {"lt":150,"m":"02:00:00:00:00:04","v4":"192.168.1.20"},
    {"lt":150,"m":"02:00:00:00:00:05","v4":"192.168.1.20"},
    {"m":"02:00:00:00:00:06","v4":"192.168.1.30"}])");
  JsonPtr table(keeldp_read_table(), cJSON_Delete);
  ASSERT_TRUE(table);
  // Newest first, of equal times the later one in the table first. The
  // MAC ...:01 moved from .10 to .11: its older entry goes although its
  // address differs; ...:03 and ...:04 lose their address to a newer entry;
  // the entry without a time is ignored.
  EXPECT_EQ(macs(table.get()), "02:00:00:00:00:01 02:00:00:00:00:05 02:00:00:00:00:02");
}


// The table and the published lists say when a client was last seen, not
// when its lease began: a flood of leased MACs that went quiet (seen long
// ago) next to a TV in use (seen now) is no older than the TV. Leases first
// read together share one rank; a lease first read later ranks after them,
// however long ago its client was last seen, and keeps its rank when
// renewed or moved to another address.
TEST_F(KeelProvider, LeasesReadTogetherShareOneRankWhateverTheirTimes) {
  const long now = static_cast<long>(time(nullptr));
  const auto entry = [](const char *mac, const char *v4, long lt, bool table) {
    char b[256];
    if (table)
      snprintf(b, sizeof b, R"({"lt":%ld,"m":"%s","v4":"%s","d":{"h":"x"}})", lt, mac, v4);
    else
      snprintf(b, sizeof b, R"({"lt":%ld,"m":"%s","v4":"%s","h":"x"})", lt, mac, v4);
    return std::string(b);
  };
  const char *tv = "02:00:00:00:0b:01";
  const char *flood[] = {"02:66:00:00:00:01", "02:66:00:00:00:02", "02:66:00:00:00:03"};
  for (const bool table : {true, false}) {
    SCOPED_TRACE(table ? "table" : "published list");
    lan_known_reset();
    const auto read = [&](const std::string &entries) {
      if (table) {
        write_page(entries);
        keeldp_trigger();
      } else {
        const std::string topic = "vtx/keel/dhcp";
        _mqtt_msg_cb(topic.c_str(), static_cast<int>(topic.size()), entries.c_str(),
                     static_cast<int>(entries.size()));
      }
    };
    // Both orders of the list: neither the times nor the order rank them.
    std::string first = "[" + entry(tv, "192.168.1.2", now, table);
    for (int i = 0; i < 3; i++)
      first += "," + entry(flood[i], ("192.168.1." + std::to_string(10 + i)).c_str(),
                           now - 600 - i, table);
    read(first + "]");
    const uint64_t rank = lan_known_age(tv);
    ASSERT_NE(rank, 0u);
    for (const char *m : flood) EXPECT_EQ(lan_known_age(m), rank) << m;
    // A lease first read later, its client seen longest ago of all.
    const char *late = "02:66:00:00:00:09";
    read("[" + entry(late, "192.168.1.40", now - 5000, table) + "," +
         entry(tv, "192.168.1.3", now, table) + "]");
    EXPECT_GT(lan_known_age(late), rank);
    EXPECT_EQ(lan_known_age(tv), rank);
    // Renewed, and in a list again with the others: no rank changes.
    read("[" + entry(late, "192.168.1.41", now - 9000, table) + "," +
         entry(flood[0], "192.168.1.10", now - 9000, table) + "]");
    EXPECT_GT(lan_known_age(late), rank);
    EXPECT_EQ(lan_known_age(flood[0]), rank);
    EXPECT_EQ(lan_known_age(tv), rank);
  }
  lan_known_reset();
}

// A host seen later at the TV's address without DHCP data (an extender's
// MAC, a device that took the address for a while) does not drop the TV's
// lease from the table read: the entry with DHCP data stays beside it, and
// its lease is noted. Among entries with DHCP data of one address the
// newest still wins, and so does the newest entry without DHCP data.
TEST_F(KeelProvider, EntryWithDhcpDataKeptBesideANewerHostAtItsAddress) {
  lan_known_reset();
  write_page(R"([
    {"lt":100,"m":"02:00:00:00:0b:01","v4":"192.168.1.20","d":{"h":"tv"}},
    {"lt":200,"m":"02:00:00:00:0e:01","v4":"192.168.1.20"},
    {"lt":150,"m":"02:00:00:00:0e:02","v4":"192.168.1.20"},
    {"lt":90,"m":"02:00:00:00:0c:01","v4":"192.168.1.30","d":{"h":"old"}},
    {"lt":180,"m":"02:00:00:00:0c:02","v4":"192.168.1.30","d":{"h":"new"}}])");
  JsonPtr table(keeldp_read_table(), cJSON_Delete);
  ASSERT_TRUE(table);
  EXPECT_EQ(macs(table.get()), "02:00:00:00:0e:01 02:00:00:00:0c:02 02:00:00:00:0b:01");
  EXPECT_EQ(keeldp_note_leases(table.get()), 2);
  uint8_t a[4], mac[6];
  inet_pton(AF_INET, "192.168.1.20", a);
  ASSERT_TRUE(lan_known_lease_of(AF_INET, a, mac));
  EXPECT_EQ(mac[4], 0x0b);
  lan_known_reset();
}

// The keel core pages its table through one cursor, shared by every reader:
// a read holds the readers' lock from its first line to its last page, and
// another reader (here the test, holding the lock while it moves the cursor
// to a page of its own) is waited for, not interleaved with.
TEST_F(KeelProvider, TableReadWaitsForAnotherReaderOfTheCursor) {
  write_page(R"([{"lt":100,"m":"02:00:00:00:0b:01","v4":"192.168.1.20","d":{"h":"tv"}}])");
  // The first read makes the lock: our own file, closed to others.
  JsonPtr once(keeldp_read_table(), cJSON_Delete);
  ASSERT_TRUE(once);
  struct stat st{};
  ASSERT_EQ(lstat(lock_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());
  std::ofstream(ctrl_, std::ios::trunc).flush();
  const int fd = open(lock_path().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  const int waits = keeldp_lock_waits();
  std::atomic<bool> done{false};
  JsonPtr got(nullptr, cJSON_Delete);
  std::thread reader([&] {
    got.reset(keeldp_read_table());
    done = true;
  });
  // The reader found the cursor taken (or, wrongly, read through it).
  while (keeldp_lock_waits() == waits && !done.load()) usleep(1000);
  EXPECT_FALSE(done.load());
  // Nothing of the reader's reached the control file while the lock was
  // held: the other reader's own lines are the file's alone.
  std::string text;
  std::getline(std::ifstream(ctrl_), text, '\0');
  EXPECT_EQ(text, "");
  flock(fd, LOCK_UN);
  close(fd);
  reader.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(macs(got.get()), "02:00:00:00:0b:01");
}

// A reader of ours that holds the lock past the wait (a table of a
// thousand pages, a slow keel core) is not read through: paging beside it
// would give both readers pages of the other's, a table with pages
// missing. The reader that waited reads nothing this time, and nothing of
// its own reaches the control file.
TEST_F(KeelProvider, ReaderHeldPastTheWaitIsNotReadThrough) {
  write_page(R"([{"lt":100,"m":"02:00:00:00:0b:01","v4":"192.168.1.20","d":{"h":"tv"}}])");
  JsonPtr once(keeldp_read_table(), cJSON_Delete);
  ASSERT_TRUE(once);
  std::ofstream(ctrl_, std::ios::trunc).flush();
  const int fd = open(lock_path().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  // Held all through the read, which gives up after its wait.
  JsonPtr got(keeldp_read_table(), cJSON_Delete);
  EXPECT_FALSE(got);
  std::string text;
  std::getline(std::ifstream(ctrl_), text, '\0');
  EXPECT_EQ(text, "") << "a reader paged beside the lock's holder";
  flock(fd, LOCK_UN);
  close(fd);
  // Once the holder is done, the next read is whole.
  JsonPtr after(keeldp_read_table(), cJSON_Delete);
  ASSERT_TRUE(after);
  EXPECT_EQ(macs(after.get()), "02:00:00:00:0b:01");
}

// Where the lock file cannot be used (here a folder all may write), the
// program's own readers (the routine, the MQTT thread) still never page at
// once: while one waits for its page (the info file a FIFO the test
// answers), another writes nothing to the control file.
TEST_F(KeelProvider, OwnReadersPageOneAtATimeWithoutTheLockFile) {
  ASSERT_EQ(chmod(lock_dir_.c_str(), 01777), 0);
  ASSERT_EQ(unlink(info_.c_str()) == 0 || errno == ENOENT, true);
  ASSERT_EQ(mkfifo(info_.c_str(), 0600), 0);
  const auto ctrl_text = [&] {
    std::string text;
    std::getline(std::ifstream(ctrl_), text, '\0');
    return text;
  };
  // Answers one reader waiting at the FIFO with a page; whether one was.
  const std::string info = info_;
  const auto answer = [info] {
    const int w = open(info.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (w < 0) return false;
    const std::string page =
        R"({"s":0,"x":1,"e":[{"lt":100,"m":"02:00:00:00:0b:01","v4":"192.168.1.20"}]})";
    const bool ok = write(w, page.data(), page.size()) == static_cast<ssize_t>(page.size());
    close(w);
    return ok;
  };
  std::atomic<int> done{0};
  std::atomic<int> got{0};
  const auto read_one = [&] {
    JsonPtr t(keeldp_read_table(), cJSON_Delete);
    if (t) got++;
    done++;
  };
  std::thread a(read_one);
  // A pages: its lines are written, and it waits for page 0.
  for (int i = 0; i < 3000 && ctrl_text().find("set-info-offset 0") == std::string::npos; i++)
    usleep(10000);
  EXPECT_NE(ctrl_text().find("set-info-offset 0"), std::string::npos);
  std::ofstream(ctrl_, std::ios::trunc).flush();
  std::thread b(read_one);
  // B, were it let in, writes its first line at once.
  for (int i = 0; i < 300 && ctrl_text().empty(); i++) usleep(10000);
  EXPECT_EQ(ctrl_text(), "") << "a second reader paged while the first waited for its page";
  // Each reader answered in turn (bounded: 60 s in all).
  for (int i = 0; i < 6000 && done.load() < 2; i++) {
    answer();
    usleep(10000);
  }
  EXPECT_EQ(done.load(), 2);
  if (done.load() < 2) {
    // Unblocks whatever still waits, so that the test ends.
    for (int i = 0; i < 100 && done.load() < 2; i++) {
      answer();
      usleep(100000);
    }
  }
  a.join();
  b.join();
  EXPECT_EQ(got.load(), 2);
}

namespace {

// cJSON's blocks alive, and the most alive at once since the last reset.
long g_live = 0, g_peak = 0;
void *counted_malloc(size_t n) {
  if (++g_live > g_peak) g_peak = g_live;
  return malloc(n);
}
void counted_free(void *p) {
  if (p != nullptr) g_live--;
  free(p);
}

}  // namespace

// A read of a large table (a host cycling source MACs grows it to 262,144
// entries, hundreds of megabytes parsed) holds the table once: the entries
// kept are handed over, not copied, so that at no time are both the pages
// and a copy of them alive.
TEST_F(KeelProvider, LargeTableReadHoldsTheTableOnce) {
  std::string entries = "[";
  for (int i = 0; i < 2048; i++) {
    char e[160];
    snprintf(e, sizeof e, R"(%s{"lt":%d,"m":"02:00:00:00:%02x:%02x","v4":"10.1.%d.%d","d":{"h":"h%d"}})",
             i ? "," : "", 100000 - i, i >> 8, i & 0xff, i >> 8, i & 0xff, i);
    entries += e;
  }
  write_page(entries + "]");
  cJSON_Hooks hooks{counted_malloc, counted_free};
  cJSON_InitHooks(&hooks);
  g_live = g_peak = 0;
  cJSON *table = keeldp_read_table();
  const long held = g_live, peak = g_peak;
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(cJSON_GetArraySize(table), 2048);
  cJSON_Delete(table);
  cJSON_InitHooks(nullptr);
  // All 2,048 entries are kept: the result holds nearly every block parsed.
  EXPECT_GT(held, 2048 * 5);
  EXPECT_LE(peak, held + held / 4) << "blocks at most " << peak << ", of the result " << held;
}

namespace {

// Runs fn in a child process of the real user nobody (65534, no groups):
// its exit status, or -1.
int as_nobody(const std::function<int()> &fn) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
        setresuid(65534, 65534, 65534) != 0)
      _exit(100);
    _exit(fn());
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace

// Any local user may open the control file (mode 0644) and hold a lock on
// it; the readers no longer lock it, so such a holder stalls no read (no
// try finds the readers' lock taken). The readers' own lock, a file of
// mode 0600 in a folder only root writes, a user other than ours cannot
// even open, let alone lock.
TEST_F(KeelProvider, NoOtherUserHoldsTheTableReadsUp) {
  write_page(R"([{"lt":100,"m":"02:00:00:00:0b:01","v4":"192.168.1.20","d":{"h":"tv"}}])");
  ASSERT_EQ(chmod(ctrl_.c_str(), 0644), 0);
  JsonPtr first(keeldp_read_table(), cJSON_Delete);
  ASSERT_TRUE(first);
  // A user's lock on the control file, held all through the reads.
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  const std::string ctrl = ctrl_;
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    close(pipefd[0]);
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
        setresuid(65534, 65534, 65534) != 0)
      _exit(100);
    const int fd = open(ctrl.c_str(), O_RDONLY | O_CLOEXEC);
    const char ok = fd >= 0 && flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
    if (write(pipefd[1], &ok, 1) != 1) _exit(101);
    pause();
    _exit(0);
  }
  close(pipefd[1]);
  char ok = 0;
  ASSERT_EQ(read(pipefd[0], &ok, 1), 1);
  close(pipefd[0]);
  EXPECT_EQ(ok, 'y') << "nobody could not lock the control file";
  const int waits = keeldp_lock_waits();
  for (int i = 0; i < 3; i++) {
    JsonPtr got(keeldp_read_table(), cJSON_Delete);
    ASSERT_TRUE(got);
    EXPECT_EQ(macs(got.get()), "02:00:00:00:0b:01");
  }
  EXPECT_EQ(keeldp_lock_waits(), waits);
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  // The readers' lock: nobody opens it neither for reading nor for writing,
  // nor makes one of its own in the lock folder.
  const std::string lock = lock_path(), other = lock_dir_ + "/mine";
  EXPECT_EQ(as_nobody([&] {
              const int r = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
              const int w = open(lock.c_str(), O_WRONLY | O_CLOEXEC);
              const int c = open(other.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
              return r < 0 && w < 0 && c < 0 && errno == EACCES ? 0 : 1;
            }),
            0);
}

// The lock is used only where no other user can have put it: a folder
// others may write, a link at the lock's name, a file of another user. The
// table is then read without it (said once), never through the link; a
// lock of our own left open to others is closed to them.
TEST_F(KeelProvider, LockOnlyWhereNoOtherUserCanPutIt) {
  write_page(R"([{"lt":100,"m":"02:00:00:00:0b:01","v4":"192.168.1.20","d":{"h":"tv"}}])");
  const std::string target = dir_ + "/target";
  struct case_t {
    const char *what;
    std::function<void()> setup;
    bool used;  // the lock file is ours and closed to others afterwards
  };
  const case_t cases[] = {
      {"folder written by all", [&] { chmod(lock_dir_.c_str(), 01777); }, false},
      {"link at the lock's name",
       [&] { ASSERT_EQ(symlink(target.c_str(), lock_path().c_str()), 0); }, false},
      {"another user's file",
       [&] {
         std::ofstream(lock_path()).flush();
         ASSERT_EQ(chown(lock_path().c_str(), 65534, 65534), 0);
       },
       false},
      {"our own, open to all",
       [&] {
         std::ofstream(lock_path()).flush();
         ASSERT_EQ(chmod(lock_path().c_str(), 0666), 0);
       },
       true},
  };
  for (const case_t &c : cases) {
    SCOPED_TRACE(c.what);
    unlink(lock_path().c_str());
    unlink(target.c_str());
    chmod(lock_dir_.c_str(), 0755);
    c.setup();
    JsonPtr got(keeldp_read_table(), cJSON_Delete);
    ASSERT_TRUE(got);
    EXPECT_EQ(macs(got.get()), "02:00:00:00:0b:01");
    struct stat st{};
    EXPECT_NE(lstat(target.c_str(), &st), 0) << "made through the link";
    const bool there = lstat(lock_path().c_str(), &st) == 0;
    if (c.used) {
      ASSERT_TRUE(there);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    } else if (there && S_ISREG(st.st_mode)) {
      EXPECT_NE(st.st_uid, geteuid()) << "a lock made where others may write";
    }
  }
  chmod(lock_dir_.c_str(), 0755);
}

// Without a control file to write (no keel core on this machine) there is
// no table, and no lock is made for it.
TEST_F(KeelProvider, NoControlFileNoTableAndNoLock) {
  write_page(R"([{"lt":100,"m":"02:00:00:00:0b:01","v4":"192.168.1.20"}])");
  unlink(ctrl_.c_str());
  JsonPtr got(keeldp_read_table(), cJSON_Delete);
  EXPECT_FALSE(got);
  struct stat st{};
  EXPECT_NE(lstat(lock_path().c_str(), &st), 0);
}

namespace {

// A table of n entries, all of different MACs and addresses, every 7th
// carrying DHCP data, times falling in runs so that equal times abound.
std::string big_page(int n) {
  std::string out = R"({"s":0,"x":1,"e":[)";
  char e[160];
  for (int i = 0; i < n; i++) {
    snprintf(e, sizeof e, R"(%s{"lt":%d,"m":"02:%02x:%02x:%02x:00:01","v4":"10.%d.%d.%d"%s})",
             i == 0 ? "" : ",", 1000 - i / 64, (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff,
             (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff, i % 7 == 0 ? R"(,"d":{})" : "");
    out += e;
  }
  return out + "]}";
}

}  // namespace

// A host cycling source MACs grows the keel core's table: reading 65,536
// different clients costs a look-up of each address and MAC among those
// kept (at most three per entry), not a comparison with every entry kept
// (over two thousand million). All of them stay, newest first.
TEST_F(KeelProvider, LargeTableReadCostsLookUpsNotComparisons) {
  const int n = 65536;
  std::ofstream(info_) << big_page(n);
  const long before = keeldp_dedup_probes();
  JsonPtr table(keeldp_read_table(), cJSON_Delete);
  ASSERT_TRUE(table);
  const long probes = keeldp_dedup_probes() - before;
  EXPECT_EQ(cJSON_GetArraySize(table.get()), n);
  EXPECT_LE(probes, 2L * n);
  EXPECT_GE(probes, static_cast<long>(n));
  // Newest first, of equal times the later in the table first.
  double last = 1e9;
  int last_i = n;
  const cJSON *e = nullptr;
  cJSON_ArrayForEach(e, table.get()) {
    const double lt = cJSON_GetNumberValue(cJSON_GetObjectItemCaseSensitive(e, "lt"));
    unsigned a, b, c;
    ASSERT_EQ(sscanf(json_get_str(e, "m"), "02:%x:%x:%x", &a, &b, &c), 3);
    const int i = static_cast<int>(a << 16 | b << 8 | c);
    ASSERT_TRUE(lt < last || (lt == last && i < last_i)) << i;
    last = lt;
    last_i = i;
  }
}

// The duplicate removal by look-up keeps what removal by comparing every
// pair keeps: a table of few addresses and MACs, many entries sharing
// them, some with DHCP data, against the pairwise rule.
TEST_F(KeelProvider, LookUpsKeepWhatPairwiseComparisonKeeps) {
  std::srand(7);
  for (int round = 0; round < 40; round++) {
    SCOPED_TRACE(round);
    std::string page = R"({"s":0,"x":1,"e":[)";
    struct ent {
      int lt, m, v4, v6;
      bool d;
    };
    std::vector<ent> ents;
    for (int i = 0; i < 60; i++) {
      ent x{std::rand() % 8, std::rand() % 6, std::rand() % 7 - 1, std::rand() % 7 - 2,
            std::rand() % 3 == 0};
      ents.push_back(x);
      char e[200];
      std::string addr;
      if (x.v4 >= 0) addr += ",\"v4\":\"192.168.1." + std::to_string(x.v4) + "\"";
      // The same address in two spellings.
      if (x.v6 >= 0) addr += x.v6 % 2 ? ",\"v6\":\"2001:db8::" + std::to_string(x.v6) + "\""
                                      : ",\"v6\":\"2001:DB8:0::" + std::to_string(x.v6) + "\"";
      snprintf(e, sizeof e, R"(%s{"lt":%d,"m":"02:00:00:00:00:%02X"%s%s})", i == 0 ? "" : ",",
               x.lt, x.m, addr.c_str(), x.d ? R"(,"d":{})" : "");
      page += e;
    }
    std::ofstream(info_, std::ios::trunc) << page << "]}";
    // The pairwise rule, on the entries placed one by one before the first
    // whose time is not greater.
    std::vector<int> order;
    for (int i = 0; i < static_cast<int>(ents.size()); i++) {
      size_t pos = 0;
      while (pos < order.size() && ents[order[pos]].lt > ents[i].lt) pos++;
      order.insert(order.begin() + static_cast<long>(pos), i);
    }
    std::vector<int> kept;
    for (int i : order) {
      bool dup = false;
      for (int k : kept) {
        if (ents[i].d && !ents[k].d) continue;
        dup = (ents[i].v4 >= 0 && ents[i].v4 == ents[k].v4) ||
              (ents[i].v6 >= 0 && ents[i].v6 == ents[k].v6) || ents[i].m == ents[k].m;
        if (dup) break;
      }
      if (!dup) kept.push_back(i);
    }
    std::string want;
    for (int i : kept) {
      char m[18];
      snprintf(m, sizeof m, "02:00:00:00:00:%02X", ents[i].m);
      want += std::string(want.empty() ? "" : " ") + m + "/" + std::to_string(ents[i].lt);
    }
    JsonPtr table(keeldp_read_table(), cJSON_Delete);
    ASSERT_TRUE(table);
    std::string got;
    const cJSON *e = nullptr;
    cJSON_ArrayForEach(e, table.get()) {
      got += std::string(got.empty() ? "" : " ") + json_get_str(e, "m") + "/" +
             std::to_string(static_cast<int>(
                 cJSON_GetNumberValue(cJSON_GetObjectItemCaseSensitive(e, "lt"))));
    }
    EXPECT_EQ(got, want);
  }
}

// A host cycling MACs through the DHCP pool: each new lease is published
// (vtx/keel/dhcp) and noted, more than the lease list holds. The leases of
// the router's table as last read are kept, with their rank, whatever comes
// after; a published lease the table never named goes first, and so does a
// lease a later read of the table no longer names.
TEST_F(KeelProvider, TableLeasesOutliveAHostCyclingMacs) {
  lan_known_reset();
  const long now = static_cast<long>(time(nullptr));
  char page[512];
  snprintf(page, sizeof page,
           R"([{"lt":%ld,"m":"02:00:00:00:0b:01","v4":"192.168.1.20","d":{"h":"tv"}},)"
           R"({"lt":%ld,"m":"02:00:00:00:0b:02","v4":"192.168.1.21","d":{"h":"nas"}}])",
           now, now);
  write_page(page);
  keeldp_trigger();
  const uint64_t tv_rank = lan_known_age("02:00:00:00:0b:01");
  ASSERT_NE(tv_rank, 0u);
  // The NAS leaves the table.
  snprintf(page, sizeof page,
           R"([{"lt":%ld,"m":"02:00:00:00:0b:01","v4":"192.168.1.20","d":{"h":"tv"}}])", now);
  write_page(page);
  keeldp_trigger();
  const std::string topic = "vtx/keel/dhcp";
  const auto publish = [&](int first, int count) {
    std::string list = "[";
    for (int i = first; i < first + count; i++) {
      char e[160];
      snprintf(e, sizeof e, R"(%s{"lt":%ld,"m":"02:77:00:00:%02x:%02x","v4":"192.168.2.%d"})",
               i == first ? "" : ",", now, (i >> 8) & 0xff, i & 0xff, 1 + i % 250);
      list += e;
    }
    list += "]";
    _mqtt_msg_cb(topic.c_str(), static_cast<int>(topic.size()), list.c_str(),
                 static_cast<int>(list.size()));
  };
  const int total = static_cast<int>(LAN_LEASES_MAX) + 200;
  for (int i = 0; i < total; i += 100) publish(i, 100);
  uint8_t a[4], mac[6];
  inet_pton(AF_INET, "192.168.1.20", a);
  ASSERT_TRUE(lan_known_lease_of(AF_INET, a, mac));
  EXPECT_EQ(mac[5], 0x01);
  EXPECT_EQ(lan_known_age("02:00:00:00:0b:01"), tv_rank);
  // History went first: the NAS the table no longer names, the first
  // cycled MACs; the newest cycled ones are kept.
  EXPECT_EQ(lan_known_age("02:00:00:00:0b:02"), 0u);
  EXPECT_EQ(lan_known_age("02:77:00:00:00:00"), 0u);
  char last[18];
  snprintf(last, sizeof last, "02:77:00:00:%02x:%02x", ((total - 1) >> 8) & 0xff,
           (total - 1) & 0xff);
  EXPECT_NE(lan_known_age(last), 0u);
  lan_known_reset();
}

// The MQTT topics carry the keel core's entries as they come; a time that
// no number of seconds can hold must not become a time by chance.
TEST_F(KeelProvider, HostEventsWithTimesBeyondAnyTimeTakeNow) {
  const struct {
    const char *lt;
    bool now;  // the NIC's _ct is the time of handling, else the given one
  } cases[] = {
      {"1700000000", false},
      {"1e999", true},
      {"-1e999", true},
      {"1e300", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.lt);
    clients_deinit();
    ASSERT_NO_FATAL_FAILURE(start_empty_store());
    const std::string payload =
        std::string(R"([{"m":"02:00:00:00:00:07","v4":"192.168.1.7","lt":)") + c.lt + "}]";
    const std::string topic = "vtx/keel/host";
    const time_t before = time(nullptr);
    _mqtt_msg_cb(topic.c_str(), static_cast<int>(topic.size()), payload.c_str(),
                 static_cast<int>(payload.size()));
    const time_t after = time(nullptr);
    JsonPtr all(nics_to_json(), cJSON_Delete);
    ASSERT_EQ(cJSON_GetArraySize(all.get()), 1);
    const int ct = json_get_num(cJSON_GetArrayItem(all.get(), 0), "_ct");
    if (c.now) {
      EXPECT_GE(ct, before);
      EXPECT_LE(ct, after);
    } else {
      EXPECT_EQ(ct, 1700000000);
    }
  }
}

TEST_F(KeelProvider, ARoutineThatCannotBeRegisteredIsLogged) {
  // The scheduler refuses a routine registered twice.
  ASSERT_EQ(routine_register(600, 0, _keel_sync_routine_fn, nullptr, 0), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(keeldp_init(), 0);
  const std::string log = testing::internal::GetCapturedStderr();
  routine_unregister(_keel_sync_routine_fn);
  EXPECT_NE(log.find("WARN keel_dp.cpp"), std::string::npos) << log;
  EXPECT_NE(log.find("Failed to register keel data provider routine\n"), std::string::npos) << log;
}

// The neighbour tool's lines hold up to 255 characters; a longer one is
// skipped whole and the lines after it are still read.
TEST(NeighbourProvider, LinesUpTo255CharactersAreRead) {
  const struct {
    size_t length;
    bool stored;
  } cases[] = {{33, true}, {254, true}, {255, true}, {256, false}, {300, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.length);
    neighdp_deinit();
    std::string first = "br0 192.168.1.5 02:00:00:00:00:05";
    first.resize(c.length, ' ');
    std::string text = first + "\nbr0 192.168.1.6 02:00:00:00:00:06\n";
    FILE *f = fmemopen(text.data(), text.size(), "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(_neighdp_parse_line(f), 0);
    fclose(f);
    char mac[18];
    EXPECT_EQ(neighdp_lookup_mac_str(4, "192.168.1.5", mac, 0), c.stored ? 0 : -1);
    ASSERT_EQ(neighdp_lookup_mac_str(4, "192.168.1.6", mac, 0), 0);
    EXPECT_STREQ(mac, "02:00:00:00:00:06");
  }
  neighdp_deinit();
}

// Look-ups of addresses missing from the table run the tool for one address
// only within their limits: once per address in a while, and a few times in
// all per window, so that a sender of a thousand addresses cannot hold the
// routine thread in tool runs. The table still answers at once.
class NeighbourLimits : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    if (HasFatalFailure()) return;
    config_set_defaults();
    snprintf(config_get()->bin_dir, sizeof config_get()->bin_dir, "%s", dir_.c_str());
    std::ofstream(dir_ + "/varp") << "#!/bin/sh\necho \"br0 10.9.9.9 02:00:00:00:09:09\"\n";
    ASSERT_EQ(chmod((dir_ + "/varp").c_str(), 0755), 0);
    neighdp_deinit();
    neighdp_reset_limits();
  }
  void TearDown() override {
    neighdp_deinit();
    neighdp_reset_limits();
    config_set_defaults();
    ScratchDirTest::TearDown();
  }
};

TEST_F(NeighbourLimits, ToolRunsForMissingAddressesAreLimited) {
  const unsigned before = neighdp_tool_runs();
  uint8_t mac[6];
  for (int i = 0; i < 200; i++) {
    const uint8_t a[4] = {10, 8, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
    EXPECT_EQ(neighdp_lookup_mac(AF_INET, a, mac, 1), -1);
  }
  EXPECT_EQ(neighdp_tool_runs() - before, static_cast<unsigned>(NEIGH_ASK_BURST));
  // The run taught the table: its address answers without another run.
  const uint8_t known[4] = {10, 9, 9, 9};
  ASSERT_EQ(neighdp_lookup_mac(AF_INET, known, mac, 1), 0);
  EXPECT_EQ(mac[5], 0x09);
  EXPECT_EQ(neighdp_tool_runs() - before, static_cast<unsigned>(NEIGH_ASK_BURST));
  // An address asked for lately is not asked for again, even when the
  // window allows runs again.
  neighdp_reset_limits();
  const uint8_t once[4] = {10, 8, 200, 1};
  for (int i = 0; i < 3; i++) EXPECT_EQ(neighdp_lookup_mac(AF_INET, once, mac, 1), -1);
  EXPECT_EQ(neighdp_tool_runs() - before, static_cast<unsigned>(NEIGH_ASK_BURST) + 1);
}

// A thread marked as running no tool (the control server's listener) has
// every look-up answered from the table, whatever the mode; a record whose
// MAC only the tool could tell goes to the thread's sink, which takes it
// over; without a sink the look-up runs the tool on the caller's thread.
TEST_F(NeighbourLimits, NoToolRunsOnAThreadMarkedSoItsRecordsGoToItsSink) {
  data_handlers_set_mac_lookup(neighdp_lookup_mac);
  data_handlers_set_would_ask(neighdp_would_ask);
  const unsigned before = neighdp_tool_runs();
  uint8_t mac[6];
  const uint8_t a[4] = {10, 8, 0, 1};
  neighdp_set_thread_no_tool(true);
  for (int mode : {1, 2}) EXPECT_EQ(neighdp_lookup_mac(AF_INET, a, mac, mode), -1);
  char text[18];
  EXPECT_EQ(neighdp_refresh_addr_str(4, "10.8.0.1", text), -1);
  EXPECT_EQ(neighdp_tool_runs(), before);
  // (Nothing was counted against the limits: the address may still be asked.)
  EXPECT_TRUE(neighdp_would_ask(AF_INET, a));
  struct Sink {
    std::vector<nic_record *> taken;
    static bool take(void *arg, nic_record *r, const char *, const char *) {
      static_cast<Sink *>(arg)->taken.push_back(r);
      return true;
    }
  } sink;
  const handler_defer_sink s = {Sink::take, &sink};
  handler_set_thread_sink(&s);
  nic_record *r = nic_record_new();
  ASSERT_NE(r, nullptr);
  nic_set_str(r, "ip", "10.8.0.1", 0);
  EXPECT_EQ(handler_add(r, "10.8.0.1", nullptr), 0);
  ASSERT_EQ(sink.taken.size(), 1u);
  EXPECT_EQ(sink.taken[0], r);
  EXPECT_EQ(neighdp_tool_runs(), before);
  handler_set_thread_sink(nullptr);
  neighdp_set_thread_no_tool(false);
  // The sink's worker: the look-up runs the tool, once.
  EXPECT_EQ(neighdp_lookup_mac(AF_INET, a, mac, 1), -1);
  EXPECT_EQ(neighdp_tool_runs(), before + 1);
  nic_record_free(sink.taken[0]);
  data_handlers_set_mac_lookup(nullptr);
  data_handlers_set_would_ask(nullptr);
}

}  // namespace

// The client-list file: export and import round trip, refused files, the
// export's folder creation and its whole-file replacement, the full dumps
// and the delete edits.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "clients/clilist.h"
#include "clients/clients.h"
#include "clients/host_nic_relation.h"
#include "utils/conf.h"
#include "utils/json.h"
#include "test_util.h"

namespace {

// Observations that build hosts with several NICs, a merged host and a NIC
// without address.
const char *const kObservations[] = {
    R"({"status":1,"mac":"A4:83:E7:12:34:56","ip":"192.168.1.20","hn":["Johns-iPhone"],"dhn":"Johns-iPhone","vdr":"Apple"})",
    R"({"status":1,"mac":"3C:22:FB:00:00:01","ip":"192.168.1.21","hn":["office-pc"],"dhn":"office-pc","os":"Windows 10"})",
    R"({"status":1,"mac":"3C:22:FB:00:00:02","ip6":"2001:db8::21","hn":["office-pc"],"dhn":"office-pc"})",
    R"({"status":0,"mac":"00:11:32:AA:BB:CC","ip":"192.168.1.30","hn":["DiskStation"],"ports":[5000,5001]})",
    R"({"mac":"00:11:32:AA:BB:CD","hn":["printer"]})",
    R"x({"status":1,"mac":"A4:83:E7:12:34:56","ip":"192.168.1.20","ua":{"uastr":"Mozilla/5.0 (iPhone)"}})x",
};

std::string full_dump() {
  return capture([](FILE *f) { clients_data_print(f, CLI_DUMP_FULL); });
}

std::string read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class ClientList : public ScratchDirTest {
 protected:
  void SetUp() override {
    config_set_defaults();
    ScratchDirTest::SetUp();
    if (HasFatalFailure()) return;
    start();
  }
  void TearDown() override {
    clients_deinit();
    ScratchDirTest::TearDown();
  }
  // A fresh store, as a new daemon has it before the import.
  void start() {
    ASSERT_NO_FATAL_FAILURE(start_empty_store());
  }
  void restart() {
    clients_deinit();
    start();
  }
  void fill() {
    for (const char *o : kObservations) ASSERT_EQ(_cli_data_add(obs(o)), 0) << o;
  }
};

// The store, exported and imported by a fresh store, gives the same hosts,
// NICs, relation, ids, sequences, counters and times.
TEST_F(ClientList, RoundTrip) {
  fill();
  clients_ctx_get()->lt = 1700000123;  // a time the import must bring back
  // A deleted host leaves a gap in the ids and a sequence past the last id.
  ASSERT_NE(hosts_get(3), nullptr);
  ASSERT_EQ(clilist_delete_host(3), 0);
  const std::string before = full_dump();
  const std::string view_before = capture([](FILE *f) { clients_data_print(f, CLI_DUMP_VIEW); });
  const int32_t host_seq = hosts_id_seq(), nic_seq = nics_id_seq();
  const int32_t hc = clients_ctx_get()->hc, nc = clients_ctx_get()->nc;
  const int64_t ct = clients_ctx_get()->ct;

  const std::string path = dir_ + "/a/b/clients.json";
  ASSERT_EQ(clilist_export(path.c_str()), 0);
  // Exported unformatted, without a line end, members in the file order.
  const std::string text = read_file(path);
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.rfind(R"({"rs":{)", 0), 0u) << text.substr(0, 40);
  EXPECT_NE(text.find(R"(,"hs":{"hosts":[)"), std::string::npos);
  EXPECT_NE(text.find(R"(,"ns":{"nics":[)"), std::string::npos);
  EXPECT_NE(text.find(R"(,"lt":1700000123})"), std::string::npos);
  // The folder was made with mode 0755.
  EXPECT_EQ(std::filesystem::status(dir_ + "/a/b").permissions(),
            std::filesystem::perms(0755));

  restart();
  EXPECT_NE(full_dump().find(R"("hc":0,"nc":0,"rs":{},"hs":[],"ns":[])"), std::string::npos);
  ASSERT_EQ(clilist_import(path.c_str()), 0);
  EXPECT_EQ(full_dump(), before);
  EXPECT_EQ(capture([](FILE *f) { clients_data_print(f, CLI_DUMP_VIEW); }), view_before);
  EXPECT_EQ(hosts_id_seq(), host_seq);
  EXPECT_EQ(nics_id_seq(), nic_seq);
  EXPECT_EQ(clients_ctx_get()->hc, hc);
  EXPECT_EQ(clients_ctx_get()->nc, nc);
  EXPECT_EQ(clients_ctx_get()->ct, ct);
  EXPECT_EQ(clients_ctx_get()->lt, 1700000123);

  // The next observation gets ids after the imported sequences.
  ASSERT_EQ(_cli_data_add(obs(R"({"mac":"02:00:00:00:00:99","ip":"192.168.1.99","hn":["new-box"]})")), 0);
  EXPECT_NE(nics_get(nic_seq + 1), nullptr);
  EXPECT_NE(hosts_get(host_seq + 1), nullptr);
}

// Files the import refuses: which leave the store as it was, which empty it.
TEST_F(ClientList, ImportRefusals) {
  struct row {
    const char *name;
    std::string text;  // the file's content
    bool emptied;      // the store's old contents are gone
  };
  const std::vector<row> rows = {
      {"missing lt", R"({"rs":{},"hs":{"hosts":[],"host_id_seq":0},"ns":{"nics":[],"nic_id_seq":0},"hc":0,"nc":0,"ct":1})", false},
      {"lt a string", R"({"rs":{},"hs":{"hosts":[],"host_id_seq":0},"ns":{"nics":[],"nic_id_seq":0},"hc":0,"nc":0,"ct":1,"lt":"2"})", false},
      {"no ns", R"({"rs":{},"hs":{"hosts":[],"host_id_seq":0},"hc":0,"nc":0,"ct":1,"lt":2})", false},
      {"not JSON", R"({"rs":{},)", false},
      {"empty file", "", false},
      {"a fulldumpcli reply", R"({"ct":1,"lt":2,"hc":1,"nc":1,"rs":{"1":[1]},"hs":[{"id":1}],"ns":[{"id":1}]})", true},
      {"a NIC under two hosts", R"({"rs":{"1":[1],"2":[1]},"hs":{"hosts":[{"id":1},{"id":2}],"host_id_seq":2},"ns":{"nics":[{"id":1}],"nic_id_seq":1},"hc":2,"nc":1,"ct":1,"lt":2})", true},
      {"a host that is not an object", R"({"rs":{},"hs":{"hosts":[3],"host_id_seq":0},"ns":{"nics":[],"nic_id_seq":0},"hc":0,"nc":0,"ct":1,"lt":2})", true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    restart();
    fill();
    const std::string before = full_dump();
    const std::string path = dir_ + "/bad.json";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << r.text;
    EXPECT_EQ(clilist_import(path.c_str()), -1);
    if (r.emptied) {
      EXPECT_EQ(full_dump(), R"({"ct":0,"lt":0,"hc":0,"nc":0,"rs":{},"hs":[],"ns":[]})");
    } else {
      EXPECT_EQ(full_dump(), before);
    }
  }
  EXPECT_EQ(clilist_import(nullptr), -1);
  EXPECT_EQ(clilist_import(""), -1);
  EXPECT_EQ(clilist_import((dir_ + "/none.json").c_str()), -1);
}

// A failed export leaves the old list whole and no temporary file behind.
TEST_F(ClientList, FailedExportKeepsOldList) {
  fill();
  const std::string path = dir_ + "/clients.json";
  std::ofstream(path, std::ios::binary) << "OLD LIST";
  // Writes past 64 bytes fail (EFBIG) while the limit holds.
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto *prev = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const int r = clilist_export(path.c_str());
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, prev);
  EXPECT_EQ(r, -1);
  EXPECT_EQ(read_file(path), "OLD LIST");
  int files = 0;
  for (const auto &e : std::filesystem::directory_iterator(dir_)) {
    (void)e;
    files++;
  }
  EXPECT_EQ(files, 1);
  // Without the limit the export replaces it.
  ASSERT_EQ(clilist_export(path.c_str()), 0);
  EXPECT_EQ(read_file(path).rfind(R"({"rs":)", 0), 0u);
  EXPECT_EQ(clilist_export(nullptr), -1);
  EXPECT_EQ(clilist_export(""), -1);
}

// The full dump's member order and the delete edits.
TEST_F(ClientList, FullDumpAndDeletes) {
  fill();
  const std::string full = full_dump();
  EXPECT_EQ(full.rfind(R"({"ct":)", 0), 0u);
  EXPECT_NE(full.find(R"(,"hc":4,"nc":5,"rs":{)"), std::string::npos) << full;
  EXPECT_EQ(full.back(), '}');

  // delete by MAC and by IPv4; an empty text matches nothing.
  EXPECT_EQ(clilist_delete_nics("3c:22:fb:00:00:01", "", ""), 1);
  EXPECT_EQ(clilist_delete_nics("", "192.168.1.30", ""), 1);
  EXPECT_EQ(clilist_delete_nics("", "", ""), 0);
  EXPECT_EQ(nics_count(), 3);
  EXPECT_EQ(clients_ctx_get()->nc, 3);
  const int host = hosts_count();
  ASSERT_EQ(clilist_delete_host(1), 0);
  EXPECT_EQ(hosts_count(), host - 1);
  ASSERT_EQ(clilist_clear(), 0);
  EXPECT_NE(full_dump().find(R"("hc":0,"nc":0,"rs":{},"hs":[],"ns":[])"), std::string::npos);
}

}  // namespace

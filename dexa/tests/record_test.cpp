// Record mode: the documents saved, the replay script's text, and the
// script run by the shell against a stand-in dexactl that notes its
// arguments: every path and value comes back as the text it was, whatever
// quotes, $() or newlines it holds.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "clients/clients.h"
#include "data_handler/data_handler.h"
#include "itf_list.h"
#include "record.h"
#include "utils/conf.h"
#include "test_util.h"

extern char **environ;

namespace {

std::string read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A folder name no shell may read as anything but itself.
const char *const kHostile = "t 'q' $(touch pwned) `touch pwned` \"d\"\nx";
// A host name of the same kind, sent inside a document.
const char *const kHostName = "a'b\"c $(touch pwned) `touch pwned`\nnext line";

// The stand-in: one record per call, arguments separated by NUL bytes and
// calls by a record separator.
const char *const kFakeDexactl =
    "#!/bin/sh\n"
    "for a in \"$@\"; do printf '%s\\000' \"$a\" >> \"$FAKE_LOG\"; done\n"
    "printf '\\036' >> \"$FAKE_LOG\"\n";

std::vector<std::vector<std::string>> calls_of(const std::string &log) {
  std::vector<std::vector<std::string>> calls;
  std::vector<std::string> args;
  std::string cur;
  for (char c : log) {
    if (c == '\0') {
      args.push_back(cur);
      cur.clear();
    } else if (c == '\036') {
      calls.push_back(args);
      args.clear();
    } else {
      cur += c;
    }
  }
  return calls;
}

int run_sh(const std::string &script, const std::string &cwd) {
  std::string cmd_cwd = cwd;
  pid_t pid;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addchdir_np(&fa, cmd_cwd.c_str());
  char *argv[] = {const_cast<char *>("sh"), const_cast<char *>(script.c_str()), nullptr};
  const int rc = posix_spawnp(&pid, "sh", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool pwned_anywhere(const std::string &root) {
  for (const auto &e : std::filesystem::recursive_directory_iterator(root))
    if (e.path().filename() == "pwned") return true;
  return false;
}

class Record : public ScratchDirTest {
 protected:
  void SetUp() override {
    config_set_defaults();
    ScratchDirTest::SetUp();
    if (HasFatalFailure()) return;
    tmp_ = dir_ + "/" + kHostile;
    work_ = dir_ + "/bin " + kHostile;
    ASSERT_TRUE(std::filesystem::create_directories(tmp_));
    ASSERT_TRUE(std::filesystem::create_directories(work_));
    std::ofstream(work_ + "/dexactl") << kFakeDexactl;
    chmod((work_ + "/dexactl").c_str(), 0755);
    ASSERT_LT(tmp_.size(), sizeof config_get()->tmp_dir);
    ASSERT_LT(work_.size(), sizeof config_get()->work_dir);
    snprintf(config_get()->tmp_dir, sizeof config_get()->tmp_dir, "%s", tmp_.c_str());
    snprintf(config_get()->work_dir, sizeof config_get()->work_dir, "%s", work_.c_str());
    config_set_filter_wan(0);
    ASSERT_EQ(itf_list_init(), 0);
    JsonPtr h = parse(R"({"hosts":[],"host_id_seq":0})");
    JsonPtr n = parse(R"({"nics":[],"nic_id_seq":0})");
    ASSERT_EQ(hosts_load(h.get()), 0);
    ASSERT_EQ(nics_load(n.get()), 0);
    ASSERT_EQ(clients_init(), 0);
    setenv("FAKE_LOG", (dir_ + "/calls").c_str(), 1);
  }
  void TearDown() override {
    record_end();
    clients_deinit();
    itf_list_release();
    ScratchDirTest::TearDown();
  }
  std::string tmp_, work_;
};

TEST_F(Record, ScriptReplaysEveryValueAsItsText) {
  record_init();
  const std::string script = record_script_path();
  ASSERT_FALSE(script.empty());
  EXPECT_TRUE(std::regex_match(script.substr(script.rfind('/') + 1),
                               std::regex("dexdb_[0-9]{14}\\.record\\.sh")))
      << script;
  EXPECT_EQ(script.rfind(tmp_ + "/dexa_record/", 0), 0u);

  // A DHCP record whose host name is hostile text, a manual object, a
  // connect and a disconnect.
  JsonPtr dhcp(cJSON_CreateObject(), cJSON_Delete);
  cJSON_AddStringToObject(dhcp.get(), "m", "02:00:00:00:00:01");
  cJSON_AddStringToObject(dhcp.get(), "v4", "192.168.1.10");
  cJSON_AddStringToObject(dhcp.get(), "h", kHostName);
  ASSERT_EQ(dhcp_handle(dhcp.get()), 0);
  ASSERT_EQ(manual_handle(R"({"ip":"192.168.1.11","hn":"it's \"mine\""})"), 0);
  nic_event on{1700000000, "02:00:00:00:00:02", "192.168.1.12", ""};
  ASSERT_EQ(nic_event_handle(NIC_EVENT_CONNECT, &on), 0);
  nic_event off{1700000000, "02:00:00:00:00:02", "192.168.1.12", "2001:db8::12"};
  ASSERT_EQ(nic_event_handle(NIC_EVENT_DISCONNECT, &off), 0);
  // Not recorded: no document, an unknown type or event.
  record_import(RECORD_DHCP, nullptr);
  record_import(4, dhcp.get());
  record_event(2, "02:00:00:00:00:02", nullptr, nullptr);
  // A disconnect with only an invalid MAC text names no option.
  record_event(RECORD_EV_DISCONNECT, "02:00:zz", nullptr, nullptr);
  record_end();
  EXPECT_EQ(record_script_path(), "");

  const std::string text = read_file(script);
  // The text with the times and hashes made constant.
  std::string norm = std::regex_replace(text, std::regex("[0-9]{14}"), "T");
  norm = std::regex_replace(norm, std::regex("_T_[0-9a-f]{8}\\.json"), "_T_H.json");
  const std::string rec = tmp_ + "/dexa_record/";
  const std::string expected =
      "#!/bin/sh\n"
      "#######################################################\n"
      "# This file is automatically generated by dexdb, do not #\n"
      "# directly edit this file.                            #\n"
      "#######################################################\n"
      "\n"
      "# Record start time: T\n"
      "DEXACTL=" + shell_quote(work_ + "/dexactl") + "\n\n"
      "# Import dhcp data at T\n\"$DEXACTL\" dhcpimport -f " + shell_quote(rec + "dhcp_T_H.json") + "\n\n"
      "# Import mnl data at T\n\"$DEXACTL\" mnlimport -f " + shell_quote(rec + "mnl_T_H.json") + "\n\n"
      "# Trigger connect event at T\n\"$DEXACTL\" connect -m '02:00:00:00:00:02' -4 '192.168.1.12'\n\n"
      "# Trigger disconnect event at T\n\"$DEXACTL\" disconnect -m '02:00:00:00:00:02' -4 "
      "'192.168.1.12' -6 '2001:db8::12'\n\n"
      "# Trigger disconnect event at T\n\"$DEXACTL\" disconnect\n\n"
      "# End of record\n";
  EXPECT_EQ(norm, expected);

  // The shell runs it: the stand-in gets each value as its own argument, and
  // the documents hold the texts handed in.
  ASSERT_EQ(run_sh(script, dir_), 0);
  const auto calls = calls_of(read_file(dir_ + "/calls"));
  ASSERT_EQ(calls.size(), 5u);
  ASSERT_EQ(calls[0].size(), 3u);
  EXPECT_EQ(calls[0][0], "dhcpimport");
  EXPECT_EQ(calls[0][1], "-f");
  JsonPtr doc = parse(read_file(calls[0][2]).c_str());
  ASSERT_NE(doc.get(), nullptr) << calls[0][2];
  EXPECT_STREQ(cJSON_GetObjectItem(doc.get(), "h")->valuestring, kHostName);
  EXPECT_EQ(print(doc.get()), print(dhcp.get()));
  EXPECT_EQ(calls[1][0], "mnlimport");
  EXPECT_EQ(read_file(calls[1][2]), R"({"ip":"192.168.1.11","hn":"it's \"mine\""})");
  EXPECT_EQ(calls[2], (std::vector<std::string>{"connect", "-m", "02:00:00:00:00:02", "-4", "192.168.1.12"}));
  EXPECT_EQ(calls[3], (std::vector<std::string>{"disconnect", "-m", "02:00:00:00:00:02", "-4",
                                                 "192.168.1.12", "-6", "2001:db8::12"}));
  EXPECT_EQ(calls[4], (std::vector<std::string>{"disconnect"}));
  EXPECT_FALSE(pwned_anywhere(dir_));
  // The document file is named after the hash of its text.
  char hash[16];
  const std::string printed = print(dhcp.get());
  snprintf(hash, sizeof hash, "%08x", record_hash(printed.data(), printed.size()));
  EXPECT_NE(calls[0][2].find(std::string("_") + hash + ".json"), std::string::npos);
}

TEST_F(Record, EqualDocumentsInOneSecondShareAFile) {
  record_init();
  const std::string script = record_script_path();
  JsonPtr doc = parse(R"({"m":"02:00:00:00:00:01"})");
  // Ten imports of one document within a few seconds at most: one file per
  // second, each import named in the script.
  for (int i = 0; i < 10; i++) record_import(RECORD_DHCP, doc.get());
  record_end();
  size_t files = 0;
  for (const auto &e : std::filesystem::directory_iterator(tmp_ + "/dexa_record"))
    if (e.path().extension() == ".json") files++;
  EXPECT_GE(files, 1u);
  EXPECT_LE(files, 3u);
  const std::string text = read_file(script);
  size_t imports = 0;
  for (size_t p = 0; (p = text.find("dhcpimport -f", p)) != std::string::npos; p++) imports++;
  EXPECT_EQ(imports, 10u);
}

// Imports and events from several threads: every block stands whole in the
// script, and every import names a document that holds its text.
TEST_F(Record, BlocksFromManyThreadsStayWhole) {
  record_init();
  const std::string script = record_script_path();
  constexpr int kThreads = 4, kEach = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; i++) {
        const std::string doc = "{\"m\":\"02:00:00:00:0" + std::to_string(t) + ":" +
                                std::to_string(10 + i) + "\"}";
        JsonPtr j = parse(doc.c_str());
        record_import(RECORD_MNL, j.get());
        record_event(RECORD_EV_CONNECT, "02:00:00:00:00:01", "192.168.1.1", nullptr);
      }
    });
  }
  for (auto &th : threads) th.join();
  record_end();
  const std::string text = read_file(script);
  std::istringstream in(text);
  std::string line;
  int imports = 0, events = 0;
  std::vector<std::string> lines;
  while (std::getline(in, line)) lines.push_back(line);
  for (size_t i = 0; i < lines.size(); i++) {
    if (lines[i].rfind("# Import mnl data at ", 0) == 0) {
      // The block goes on over more lines than its own: the folder name
      // holds a newline. The replay below checks each import whole.
      ASSERT_LT(i + 1, lines.size());
      EXPECT_EQ(lines[i + 1].rfind("\"$DEXACTL\" mnlimport -f '", 0), 0u) << lines[i + 1];
      imports++;
    } else if (lines[i].rfind("# Trigger connect event at ", 0) == 0) {
      ASSERT_LT(i + 2, lines.size());
      EXPECT_EQ(lines[i + 1], "\"$DEXACTL\" connect -m '02:00:00:00:00:01' -4 '192.168.1.1'");
      EXPECT_EQ(lines[i + 2], "");
      events++;
    }
  }
  EXPECT_EQ(imports, kThreads * kEach);
  EXPECT_EQ(events, kThreads * kEach);
  EXPECT_EQ(lines.back(), "# End of record");
  // The shell reads every import's path as one argument naming a document.
  ASSERT_EQ(run_sh(script, dir_), 0);
  const auto calls = calls_of(read_file(dir_ + "/calls"));
  ASSERT_EQ(calls.size(), static_cast<size_t>(2 * kThreads * kEach));
  int docs = 0;
  for (const auto &c : calls) {
    if (c[0] != "mnlimport") continue;
    ASSERT_EQ(c.size(), 3u);
    JsonPtr j = parse(read_file(c[2]).c_str());
    ASSERT_NE(j.get(), nullptr) << c[2];
    EXPECT_NE(cJSON_GetObjectItem(j.get(), "m"), nullptr);
    docs++;
  }
  EXPECT_EQ(docs, kThreads * kEach);
}

TEST_F(Record, OffWithoutInitOrTmpFolder) {
  JsonPtr doc = parse(R"({"m":"02:00:00:00:00:01"})");
  record_import(RECORD_DHCP, doc.get());  // record mode is off
  record_event(RECORD_EV_CONNECT, "02:00:00:00:00:01", "192.168.1.1", nullptr);
  record_end();
  EXPECT_FALSE(std::filesystem::exists(tmp_ + "/dexa_record"));
  config_get()->tmp_dir[0] = '\0';
  record_init();
  EXPECT_EQ(record_script_path(), "");
  record_import(RECORD_DHCP, doc.get());
  EXPECT_FALSE(std::filesystem::exists(tmp_ + "/dexa_record"));
}

TEST(RecordQuote, ShellWords) {
  EXPECT_EQ(shell_quote(""), "''");
  EXPECT_EQ(shell_quote("plain"), "'plain'");
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(shell_quote("$(x)\n`y`"), "'$(x)\n`y`'");
}

}  // namespace

// The control server: its operations on a context, and the daemon's
// commands run on requests fed to a server context's method list, with the
// folders the file commands may use in a scratch folder (dumps written in
// place of links, folders swapped for links, FIFOs given to imports).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "clients/clients.h"
#include "ctrl/ctrl.h"
#include "itf_list.h"
#include "utils/conf.h"
#include "utils/json.h"
#include "vlog.h"
#include "test_util.h"

namespace {

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Ctrl : public ScratchDirTest {
 protected:
  void SetUp() override {
    config_set_defaults();
    ScratchDirTest::SetUp();
    if (HasFatalFailure()) return;
    dexa_config *c = config_get();
    for (const char *f : {"run", "tmp", "share", "cli", "bin"})
      std::filesystem::create_directories(dir_ + "/" + f);
    snprintf(c->run_dir, sizeof c->run_dir, "%s/run", dir_.c_str());
    snprintf(c->tmp_dir, sizeof c->tmp_dir, "%s/tmp", dir_.c_str());
    snprintf(c->share_dir, sizeof c->share_dir, "%s/share", dir_.c_str());
    snprintf(c->clilist_file, sizeof c->clilist_file, "%s/cli/clilist.json", dir_.c_str());
    snprintf(c->bin_dir, sizeof c->bin_dir, "%s/bin", dir_.c_str());
    ASSERT_EQ(itf_list_init(), 0);
    ASSERT_NO_FATAL_FAILURE(start_empty_store());
    ASSERT_EQ(rpcsrv_init(&srv_, "127.0.0.1", 0), 0);
    ASSERT_EQ(ctrl_register_commands(&srv_), 0);
  }
  void TearDown() override {
    rpcsrv_destroy(&srv_);
    clients_deinit();
    itf_list_release();
    config_set_defaults();
    ScratchDirTest::TearDown();
  }
  // The reply to one request {"id":1,"method":method,"params":params}; its
  // bytes in *raw when asked.
  JsonPtr call(const char *method, const char *params, std::string *raw = nullptr) {
    JsonPtr req(cJSON_CreateObject(), cJSON_Delete);
    cJSON_AddNumberToObject(req.get(), "id", 1);
    cJSON_AddStringToObject(req.get(), "method", method);
    if (params != nullptr) cJSON_AddStringToObject(req.get(), "params", params);
    const std::string text = print(req.get());
    struct mg_connection c;
    memset(&c, 0, sizeof c);
    mg_iobuf_add(&c.recv, 0, text.data(), text.size());
    mg_rpc_serve(&c, &srv_.methods, nullptr);
    JsonPtr reply(cJSON_ParseWithLength(reinterpret_cast<const char *>(c.send.buf), c.send.len),
                  cJSON_Delete);
    if (raw != nullptr) raw->assign(reinterpret_cast<const char *>(c.send.buf), c.send.len);
    mg_iobuf_free(&c.recv);
    mg_iobuf_free(&c.send);
    return reply;
  }
  static std::string result(const JsonPtr &reply) {
    const char *s = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(reply.get(), "result"));
    return s ? s : "";
  }
  rpcsrv_ctx srv_;
};

TEST_F(Ctrl, DumpToFileReplacesThePathNotWhatALinkLeadsTo) {
  // A file outside the folders, hard-linked into one of them: a dump to the
  // link must not write through it.
  const std::string victim = dir_ + "/victim.txt";
  const std::string path = dir_ + "/tmp/dump.json";
  std::ofstream(victim) << "precious";
  ASSERT_EQ(link(victim.c_str(), path.c_str()), 0);
  const std::string inline_dump = result(call("dumpcli", nullptr));
  ASSERT_FALSE(inline_dump.empty());
  EXPECT_EQ(result(call("dumpcli", path.c_str())), "Dump to file " + path + " done");
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_EQ(read_file(path), inline_dump);
  // No temporary file stays behind.
  int files = 0;
  for (const auto &e : std::filesystem::directory_iterator(dir_ + "/tmp")) {
    (void)e;
    files++;
  }
  EXPECT_EQ(files, 1);
}

// A dump routine that, while it runs (after the command checked its path),
// swaps the folder of the path for a link to a folder outside.
std::string g_swap_folder;
std::string g_swap_target;
void dump_and_swap_folder(FILE *out) {
  std::filesystem::rename(g_swap_folder, g_swap_folder + ".old");
  EXPECT_EQ(symlink(g_swap_target.c_str(), g_swap_folder.c_str()), 0);
  fputs("{}", out);
}

TEST_F(Ctrl, AFolderSwappedForALinkAfterTheCheckIsNotFollowed) {
  const std::string outside = dir_ + "/outside";
  std::filesystem::create_directories(outside);
  g_swap_folder = dir_ + "/tmp/a";
  g_swap_target = outside;
  std::filesystem::create_directories(g_swap_folder);
  const std::string path = g_swap_folder + "/x.json";
  ctrl_set_mdns_dump(dump_and_swap_folder);
  JsonPtr reply = call("dumpmdns", path.c_str());
  ctrl_set_mdns_dump(nullptr);
  const cJSON *err = cJSON_GetObjectItemCaseSensitive(reply.get(), "error");
  EXPECT_EQ(json_get_num(err, "code"), -32603) << print(reply.get());
  EXPECT_STREQ(json_get_str(err, "message"), ("Failed to open file " + path).c_str());
  EXPECT_FALSE(std::filesystem::exists(outside + "/x.json"));
  EXPECT_TRUE(std::filesystem::is_empty(outside));
}

TEST_F(Ctrl, ExportMakesItsFolders) {
  const std::string path = dir_ + "/tmp/a/b/cli.json";
  EXPECT_EQ(result(call("export", path.c_str())), "Dump to file " + path + " done");
  JsonPtr saved = parse(read_file(path).c_str());
  EXPECT_EQ(json_get_num(saved.get(), "hc"), 0);
  // A folder part that is a file cannot be made: logged, and refused.
  std::ofstream(dir_ + "/tmp/file") << "x";
  const std::string bad = dir_ + "/tmp/file/sub/cli.json";
  testing::internal::CaptureStderr();
  JsonPtr reply = call("export", bad.c_str());
  const std::string log = testing::internal::GetCapturedStderr();
  const cJSON *err = cJSON_GetObjectItemCaseSensitive(reply.get(), "error");
  EXPECT_EQ(json_get_num(err, "code"), -32603) << print(reply.get());
  EXPECT_STREQ(json_get_str(err, "message"), ("Failed to open file " + bad).c_str());
  EXPECT_NE(log.find("Fail to create directory " + dir_ + "/tmp/file/sub for export file, end\n"),
            std::string::npos)
      << log;
}

TEST_F(Ctrl, ImportsReadOnlyRegularFiles) {
  const std::string data = dir_ + "/tmp/dhcp.json";
  std::ofstream(data) << R"({"m":"02:00:00:00:00:01","v4":"192.168.1.10"})";
  EXPECT_EQ(result(call("dhcpimport", ("f " + data).c_str())), "Import successful");
  // A FIFO nobody writes would hold the control server for good.
  const std::string fifo = dir_ + "/tmp/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  JsonPtr reply = call("dhcpimport", ("f " + fifo).c_str());
  const cJSON *err = cJSON_GetObjectItemCaseSensitive(reply.get(), "error");
  EXPECT_EQ(json_get_num(err, "code"), -32603) << print(reply.get());
  EXPECT_STREQ(json_get_str(err, "message"), "Import data type 2, 1 failed with error code: -1");
}

// Whether text is valid UTF-8 (no overlong forms, surrogates or code
// points above U+10FFFF).
bool valid_utf8(const std::string &text) {
  const auto *p = reinterpret_cast<const unsigned char *>(text.data());
  const auto *end = p + text.size();
  while (p < end) {
    const unsigned char b = *p;
    int n;
    unsigned long cp;
    if (b < 0x80) {
      p++;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      n = 1, cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 2, cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 3, cp = b & 0x07;
    } else {
      return false;
    }
    if (end - p <= n) return false;
    for (int i = 1; i <= n; i++) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    p += n + 1;
  }
  return true;
}

// Names reach the store from devices on the LAN as any bytes; a reply is
// JSON text and so UTF-8, with U+FFFD for what is not.
TEST_F(Ctrl, RepliesAreUtf8WhateverTheStoreHolds) {
  const std::string name = "caf\xe9-\xff\xfe-\xed\xa0\x80-\xc0\xaf-ok-\xc3\xa9";
  JsonPtr rec(cJSON_CreateObject(), cJSON_Delete);
  cJSON_AddStringToObject(rec.get(), "m", "02:00:00:00:00:01");
  cJSON_AddStringToObject(rec.get(), "v4", "192.168.1.10");
  cJSON_AddStringToObject(rec.get(), "h", name.c_str());
  EXPECT_EQ(result(call("dhcpimport", ("d " + print(rec.get())).c_str())), "Import successful");
  for (const char *method : {"dumpnic", "dumphost", "dumpcli", "fulldumpcli"}) {
    SCOPED_TRACE(method);
    std::string raw;
    JsonPtr reply = call(method, nullptr, &raw);
    EXPECT_TRUE(valid_utf8(raw));
    const std::string text = result(reply);
    EXPECT_NE(text.find("caf\xef\xbf\xbd-\xef\xbf\xbd\xef\xbf\xbd-"), std::string::npos) << text;
    EXPECT_NE(text.find("-ok-\xc3\xa9"), std::string::npos) << text;
  }
}

TEST(CtrlServer, OperationsOnNullAndRunningContexts) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(rpcsrv_init(nullptr, "127.0.0.1", 0), -1);
  EXPECT_EQ(rpcsrv_start(nullptr), -1);
  EXPECT_EQ(rpcsrv_trigger_termination(nullptr), -1);
  EXPECT_EQ(rpcsrv_wait_termination(nullptr), -1);
  EXPECT_EQ(rpcsrv_destroy(nullptr), -1);
  const std::string log = testing::internal::GetCapturedStderr();
  // Each message at its level, in the order of the calls.
  size_t at = 0;
  for (const char *line :
       {"ERR ctrl.cpp", "RPC server context is NULL\n", "WARN ctrl.cpp",
        "Start RPC server with NULL context\n", "WARN ctrl.cpp",
        "Stop RPC server with NULL context\n", "WARN ctrl.cpp",
        "Wait RPC server with NULL context\n", "ERR ctrl.cpp", "RPC server context is NULL\n"}) {
    at = log.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << " in\n" << log;
  }

  // A server that runs answers 0 to a second start, and stops once.
  rpcsrv_ctx ctx;
  ASSERT_EQ(rpcsrv_init(&ctx, "127.0.0.1", 0), 0);
  ASSERT_EQ(rpcsrv_start(&ctx), 0);
  EXPECT_EQ(rpcsrv_start(&ctx), 0);
  EXPECT_EQ(rpcsrv_trigger_termination(&ctx), 0);
  EXPECT_EQ(rpcsrv_wait_termination(&ctx), 0);
  EXPECT_EQ(rpcsrv_wait_termination(&ctx), 0);
  EXPECT_EQ(rpcsrv_destroy(&ctx), 0);
}

}  // namespace

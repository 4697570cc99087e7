// Module log: the request texts and the replies of keellogd, against a
// local server standing in for it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "keelctl.h"
#include "modules/log.h"
#include "utils.h"

namespace {

// Returns "" when printing fails.
std::string text_of(const cJSON *j) {
  std::unique_ptr<char, decltype(&free)> t(cJSON_PrintUnformatted(j), free);
  return t ? t.get() : "";
}

// A keellogd that answers each method with a fixed text and records the
// requests.
class FakeLogd {
 public:
  // Makes a private directory with mkdtemp, falling back to /tmp if that fails. It points the
  // global config's run directory and keellogd socket into it, so the module under test talks to
  // this server.
  FakeLogd() {
    char tmpl[] = "/tmp/keelctl-log-XXXXXX";
    const char *d = mkdtemp(tmpl);
    dir_ = d ? d : "/tmp";
    auto config = std::make_unique<keelctl_config>();
    config->run = dir_;
    config->keellogd_sock = dir_ + "/keellogd.sock";
    g_keelctl.config = std::move(config);
    // The handler records every request, parseable or not, before it looks up the "method" field.
    // requests_ is guarded by mu_ because requests() may copy it while a request is handled.
    server_.on_request = [this](const std::string &req, std::string *reply) {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(req);
      cJSON *j = cJSON_Parse(req.c_str());
      const cJSON *m = j ? cJSON_GetObjectItemCaseSensitive(j, "method") : nullptr;
      std::string method = cJSON_IsString(m) ? m->valuestring : "";
      cJSON_Delete(j);
      auto it = answers_.find(method);
      // Returning non-zero lets the client see a closed connection with no reply. This is how a
      // method with no configured answer behaves.
      if (it == answers_.end()) return 1;  // close without an answer
      *reply = it->second;
      return 0;
    };
  }
  // The server is stopped before the config is dropped and the socket file and directory are
  // removed.
  ~FakeLogd() {
    stop();
    g_keelctl.config.reset();
    unlink((dir_ + "/keellogd.sock").c_str());
    rmdir(dir_.c_str());
  }
  // ASSERT_* may only be used in a function returning void, hence start's signature.
  void start() { ASSERT_EQ(unix_sock_server_start(socket().c_str(), &server_), 0); }
  void stop() {
    // server_.fd stays zero in a server that was never started, so a FakeLogd that never started
    // skips the stop.
    if (server_.fd) unix_sock_server_stop(&server_);
  }
  // answers_ is read by the handler without the lock, so all answers must be set before start().
  void answer(const std::string &method, const std::string &text) { answers_[method] = text; }
  std::string socket() const { return dir_ + "/keellogd.sock"; }
  // Returns a copy taken under the lock.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  std::string dir_;
  unix_sock_server server_;
  std::map<std::string, std::string> answers_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

// The key order is fixed and loglevel is always 6 here. type defaults to "all", and a negative
// offset such as -5 is sent as 0.
TEST(LogRequest, Texts) {
  log_request_record rec;
  rec.count = 100;
  EXPECT_EQ(log_list_request("get", rec),
            R"({"category":"log","method":"get","type":"all","offset":0,"count":100,"loglevel":6})");
  rec.offset = -5;
  rec.count = 2;
  EXPECT_EQ(log_list_request("flush", rec),
            R"({"category":"log","method":"flush","type":"all","offset":0,"count":2,"loglevel":6})");
  rec.offset = 7;
  rec.type = "conn";
  EXPECT_EQ(log_list_request("get", rec),
            R"({"category":"log","method":"get","type":"conn","offset":7,"count":2,"loglevel":6})");
}

// A "get" sends two requests in order: the list request, then "get-max-size2". The size from the
// second reply's "r" is added as "max_size" to the "r" object of the first.
TEST(LogModule, GetAddsTheCacheSize) {
  FakeLogd logd;
  logd.answer("get", R"({"return":0,"r":{"total":1,"logs":[]}})");
  logd.answer("get-max-size2", R"({"return":0,"r":{"size":7}})");
  logd.start();
  cJSON *out = nullptr;
  char *argv[] = {const_cast<char *>("get"), nullptr};
  // Resetting the shared request record keeps values from earlier tests out of the request text.
  log_current_request() = log_request_record{};
  log_current_request().count = 100;
  ASSERT_EQ(log_get(1, argv, &out), KEELCTL_OK);
  cjson_ptr result(out);
  EXPECT_EQ(text_of(result.get()), R"({"total":1,"logs":[],"max_size":7})");
  auto reqs = logd.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0], R"({"category":"log","method":"get","type":"all","offset":0,"count":100,"loglevel":6})");
  EXPECT_EQ(reqs[1], R"({"category":"log","method":"get-max-size2"})");
}

// Per row: a reply that is not JSON, or has no "r", gives KEELCTL_OK with no result. A size reply
// without "return" is still used, giving 3. A size reply with "return":1, or no size reply at all,
// gives max_size 0. flush and clear hand back "r" as it came.
TEST(LogModule, Replies) {
  // reply of the main request, reply of get-max-size2, code, result
  const struct {
    const char *method;
    const char *reply;
    const char *size_reply;
    int code;
    const char *result;
  } rows[] = {
      {"get", "not json", nullptr, KEELCTL_OK, nullptr},
      {"get", R"({"return":0})", nullptr, KEELCTL_OK, nullptr},
      {"get", R"({"return":0,"r":{}})", R"({"r":{"size":3}})", KEELCTL_OK, R"({"max_size":3})"},
      {"get", R"({"return":0,"r":{}})", R"({"return":1,"r":{"size":3}})", KEELCTL_OK,
       R"({"max_size":0})"},
      {"get", R"({"return":0,"r":{}})", nullptr, KEELCTL_OK, R"({"max_size":0})"},
      {"flush", R"({"return":0,"r":{"n":2}})", nullptr, KEELCTL_OK, R"({"n":2})"},
      {"clear", R"({"return":0,"r":{"cleared":4}})", nullptr, KEELCTL_OK, R"({"cleared":4})"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + row.reply);
    FakeLogd logd;
    logd.answer(row.method, row.reply);
    if (row.size_reply) logd.answer("get-max-size2", row.size_reply);
    logd.start();
    cJSON *out = nullptr;
    // Each row starts from a default request record, so count and offset come from its defaults.
    log_current_request() = log_request_record{};
    int rc = std::string(row.method) == "get"     ? log_get(1, nullptr, &out)
             : std::string(row.method) == "flush" ? log_flush(1, nullptr, &out)
                                                  : log_clear(1, nullptr, &out);
    cjson_ptr result(out);
    EXPECT_EQ(rc, row.code);
    // A missing result is compared as "", matching rows whose result is nullptr.
    EXPECT_EQ(result ? text_of(result.get()) : "", row.result ? row.result : "");
    if (std::string(row.method) == "clear") {
      ASSERT_FALSE(logd.requests().empty());
      // clear sends only the category and method, with no list fields.
      EXPECT_EQ(logd.requests()[0], R"({"category":"log","method":"clear"})");
    }
  }
}

TEST(LogModule, NoDaemon) {
  // The socket file never exists, so each call fails to connect. The get calls leave out
  // untouched, and the max-size query falls back to 0.
  FakeLogd logd;  // never started: no socket file
  cJSON *out = nullptr;
  EXPECT_EQ(log_clear(1, nullptr, &out), KEELCTL_FAILED);
  EXPECT_EQ(log_get(1, nullptr, &out), KEELCTL_FAILED);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(log_get_max_size(logd.socket().c_str()), 0);
  EXPECT_EQ(log_set_max_size(logd.socket().c_str(), 3), KEELCTL_FAILED);
}

// Only an explicit non-zero "return" counts as failure. A reply that is not JSON, or has no
// "return", is taken as success.
TEST(LogModule, SetMaxSize) {
  const struct {
    const char *reply;
    int code;
  } rows[] = {
      {R"({"return":0})", KEELCTL_OK},
      {R"({"return":1})", KEELCTL_FAILED},
      {"not json", KEELCTL_OK},
      {R"({"r":{}})", KEELCTL_OK},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.reply);
    FakeLogd logd;
    logd.answer("set-max-size", row.reply);
    logd.start();
    EXPECT_EQ(log_set_max_size(logd.socket().c_str(), 12), row.code);
    ASSERT_EQ(logd.requests().size(), 1u);
    // The size travels as a JSON number next to category and method.
    EXPECT_EQ(logd.requests()[0], R"({"category":"log","method":"set-max-size","size":12})");
  }
}

}  // namespace

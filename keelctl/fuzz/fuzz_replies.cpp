// What keelctl reads from the framework's other parts, each where it
// arrives: the first byte ('0' to '4') picks
//   0  keellogd's replies on its socket (log get, flush, clear, the cache
//      size asked and set), served by a keellogd of the target's own;
//   1  st's statistics files (qos_traffic, monitor, monitor2: the rest of
//      the input split at its first two NUL bytes);
//   2  st's bus reply as it arrives from netlink (the request's family and
//      sequence number in the next 6 bytes, then the messages);
//   3  keel get's readings of the core's files (conn_max, fc_ctrl,
//      malnet_up, malnet_dw) and the module list (/proc/modules's form),
//      split at NUL bytes;
//   4  the configuration file (keel.ini).
// Oracles: every result document is whole and stable, once made valid UTF-8
// as keelctl prints it (printed, parsed again, printed the same); counts
// and sizes stay within what arrived; the derived paths are the folders'
// own.
//
// The files and the socket live in a scratch folder of the target's own,
// made in the working directory and removed at exit.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "keelctl.h"
#include "modules/keel.h"
#include "modules/log.h"
#include "modules/st.h"
#include "modules/st/ipc.h"
#include "utils.h"

namespace {

std::string g_dir;  // the scratch folder

void remove_scratch() {
  std::error_code ec;
  if (!g_dir.empty()) std::filesystem::remove_all(g_dir, ec);
}

std::string put(const std::string &name, const std::string &text) {
  const std::string path = g_dir + "/" + name;
  if (file_write_bytes(path.c_str(), text.data(), text.size()) != 0) abort();
  return path;
}

// The document as keelctl prints it: valid UTF-8, printed, parsed again
// and printed the same.
void check_document(cJSON *doc) {
  if (!doc) return;
  if (keelctl_json_utf8(doc) != 0) abort();
  std::unique_ptr<char, decltype(&free)> once(cJSON_PrintUnformatted(doc), free);
  if (!once) abort();
  cjson_ptr again(cJSON_Parse(once.get()));
  if (!again) abort();
  std::unique_ptr<char, decltype(&free)> twice(cJSON_PrintUnformatted(again.get()), free);
  if (!twice || strcmp(once.get(), twice.get()) != 0) abort();
}

std::vector<std::string> split(const std::string &text, size_t parts) {
  std::vector<std::string> out;
  size_t at = 0;
  while (out.size() + 1 < parts) {
    size_t end = text.find('\0', at);
    if (end == std::string::npos) break;
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  out.push_back(at <= text.size() ? text.substr(at) : std::string());
  out.resize(parts);
  return out;
}

void keellogd(const std::string &reply) {
  static unix_sock_server *server = nullptr;
  static std::string answer;
  const std::string sock = g_dir + "/l.sock";
  if (!server) {
    server = new unix_sock_server;
    server->on_request = [](const std::string &, std::string *out) {
      *out = answer;
      return 0;
    };
    if (unix_sock_server_start(sock.c_str(), server) != 0) abort();
    g_keelctl.config.reset(new keelctl_config);
    g_keelctl.config->keellogd_sock = sock;
  }
  answer = reply;
  log_get_max_size(sock.c_str());
  log_set_max_size(sock.c_str(), 5);
  for (auto action : {log_get, log_flush, log_clear}) {
    cJSON *out = nullptr;
    action(0, nullptr, &out);
    cjson_ptr doc(out);
    check_document(doc.get());
  }
}

void statistics(const std::string &text) {
  const std::vector<std::string> f = split(text, 3);
  st_paths paths;
  const std::string q = put("qos_traffic", f[0]), m = put("monitor", f[1]), m2 = put("monitor2", f[2]);
  paths.qos_traffic = q.c_str();
  paths.monitor = m.c_str();
  paths.monitor2 = m2.c_str();
  st_stats s;
  if (st_read_stats(paths, &s) != KEELCTL_OK) abort();
  cjson_ptr doc(st_stats_json(s));
  if (!doc) abort();
  check_document(doc.get());
}

void bus_reply(const uint8_t *data, size_t size) {
  if (size < 6) return;
  uint16_t family;
  uint32_t seq;
  memcpy(&family, data, 2);
  memcpy(&seq, data + 2, 4);
  // The netlink bytes exactly as long as what arrived.
  std::vector<uint8_t> in(data + 6, data + size);
  std::vector<uint8_t> answer;
  if (!st_take_reply(in.data(), in.size(), family, seq, &answer)) {
    if (!answer.empty()) abort();
    return;
  }
  if (answer.size() > in.size()) abort();
  keel_ctrl_reply r;
  if (keel_ctrl_reply_parse(answer.data(), answer.size(), &r)) {
    for (size_t rec : {kKeelHostRecord, kKeelCountersLen, kKeelConnRecord})
      if (keel_ctrl_records(r, rec) * rec > r.avail) abort();
  }
}

void readings(const std::string &text) {
  const std::vector<std::string> f = split(text, 5);
  const std::string keel = g_dir + "/keel";
  std::filesystem::create_directories(keel);
  put("keel/conn_max", f[0]);
  put("keel/fc_ctrl", f[1]);
  put("keel/malnet_up", f[2]);
  put("keel/malnet_dw", f[3]);
  const std::string modules = put("modules", f[4]);
  cjson_ptr doc(cJSON_Parse(
      "{\"s\":0,\"spid\":0,\"wan\":\"\",\"lan\":\"\","
      "\"settings\":{\"max_conn_count\":0,\"max_cache_size\":0}}"));
  if (!doc || keel_status_readings(doc.get(), keel.c_str()) != KEELCTL_OK) abort();
  const cJSON *settings = cJSON_GetObjectItemCaseSensitive(doc.get(), "settings");
  const cJSON *cache = cJSON_GetObjectItemCaseSensitive(settings, "max_cache_size");
  if (!cJSON_IsNumber(cache) || cache->valuedouble < 0 || cache->valuedouble > 9.0e18 / (1 << 20))
    abort();
  for (const char *field : {"wan", "lan"}) {
    const cJSON *t = cJSON_GetObjectItemCaseSensitive(doc.get(), field);
    if (!cJSON_IsString(t) || strlen(t->valuestring) > 127) abort();
  }
  check_document(doc.get());
  for (const char *name : {"pktor", "hostor", "keel", ""}) module_loaded_in(modules.c_str(), name);
  keel_parts_paths paths;
  paths.keel_dir = keel.c_str();
  paths.flowlogk_dir = g_dir.c_str();
  paths.modules = modules.c_str();
  const int parts = keel_parts_present(paths);
  if (parts < 0 || parts > 6) abort();
}

void configuration(const std::string &text) {
  const std::string path = put("keel.ini", text);
  std::unique_ptr<keelctl_config> c;
  if (keelctl_config_load(path.c_str(), &c) != KEELCTL_OK) return;
  if (!c || c->ini_path != path || c->keellogd_sock != c->run + "/keellogd.sock" ||
      c->app_id != c->var + "/app.id")
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  char tmpl[] = "kfr.XXXXXX";
  if (!mkdtemp(tmpl)) abort();
  char *abs = realpath(tmpl, nullptr);
  if (!abs) abort();
  g_dir = abs;
  free(abs);
  atexit(remove_scratch);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
  switch (static_cast<uint8_t>(data[0] - '0') % 5) {
    case 0: keellogd(rest); break;
    case 1: statistics(rest); break;
    case 2: bus_reply(data + 1, size - 1); break;
    case 3: readings(rest); break;
    default: configuration(rest); break;
  }
  return 0;
}

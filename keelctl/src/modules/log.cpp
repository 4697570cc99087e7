// Module log: keellogd's connection log over its local socket.
#include "modules/log.h"

#include <memory>
#include <optional>

#include "keelctl.h"
#include "utils.h"

namespace {

// An absolute path, written directly rather than through keel_proc_path.
constexpr const char *kFlowlogkCtrl = "/proc/flowlogk/ctrl";

log_request_record g_log;

int record_given(struct argparse *, const struct argparse_option *option) {
  g_log.given |= static_cast<int>(option->data);
  return 0;
}

// Unformatted JSON text, or an empty string when printing fails, which ask then treats as a
// request that could not be built.
std::string print(const cJSON *doc) {
  std::unique_ptr<char, decltype(&free)> text(cJSON_PrintUnformatted(doc), free);
  return text ? std::string(text.get()) : std::string();
}

// One request and its parsed reply. KEELCTL_OK with *reply set (null when
// the answer is not JSON), or KEELCTL_FAILED when nothing came back.
int ask(const char *socket, const std::string &request, cjson_ptr *reply) {
  // The request builders return an empty text on failure, so an empty request means memory ran out
  // rather than a refusal by keellogd.
  if (request.empty()) return KEELCTL_NO_MEMORY;
  std::optional<std::string> answer;
  int rc = unix_sock_request(socket, request.data(), request.size(), &answer);
  if (rc != USOCK_OK || !answer) return KEELCTL_FAILED;
  // A reply that is not JSON leaves *reply null while still reporting KEELCTL_OK, so every caller
  // checks the pointer.
  reply->reset(cJSON_ParseWithLength(answer->data(), answer->size()));
  return KEELCTL_OK;
}

// The reply's "r", taken out of the reply, or null.
cJSON *take_r(cjson_ptr &reply) {
  if (!reply || !cJSON_IsObject(reply.get())) return nullptr;
  // Detached so the result outlives the reply, which is freed when its cjson_ptr goes out of
  // scope.
  return cJSON_DetachItemFromObjectCaseSensitive(reply.get(), "r");
}

// get, flush and clear: the reply's "r" becomes the result.
int list_action(const char *method, cJSON **out, bool add_max_size) {
  // The socket path comes from the loaded configuration at each action; without a configuration
  // the action is refused before any request is sent.
  const keelctl_config *c = g_keelctl.config.get();
  if (!c) return KEELCTL_BAD_ARG;
  g_log.socket = c->keellogd_sock;
  std::string request;
  // A null method means clear, whose request holds only category and method, without type, offset
  // or count.
  if (method) {
    request = log_list_request(method, g_log);
  } else {
    cjson_ptr doc(cJSON_CreateObject());
    if (doc && cJSON_AddStringToObject(doc.get(), "category", "log") &&
        cJSON_AddStringToObject(doc.get(), "method", "clear"))
      request = print(doc.get());
  }
  cjson_ptr reply;
  int rc = ask(g_log.socket.c_str(), request, &reply);
  if (rc != KEELCTL_OK) return rc;
  cjson_ptr r(take_r(reply));
  // A reply without "r", or one that is not JSON, ends in success and leaves *out unset.
  if (!r) return KEELCTL_OK;
  // For get only, a second request fetches the cache size and adds it as "max_size". A failed
  // fetch adds 0 rather than failing the action.
  if (add_max_size && cJSON_IsObject(r.get()) &&
      !cJSON_AddNumberToObject(r.get(), "max_size", log_get_max_size(g_log.socket.c_str())))
    return KEELCTL_NO_MEMORY;
  *out = r.release();
  return KEELCTL_OK;
}

}  // namespace

log_request_record &log_current_request() { return g_log; }

std::string log_list_request(const char *method, const log_request_record &rec) {
  cjson_ptr doc(cJSON_CreateObject());
  if (!doc) return {};
  cJSON *d = doc.get();
  // With the defaults of mod_log_main this builds
  // {"category":"log","method":"get","type":"all","offset":0,"count":100,"loglevel":6}. A negative
  // offset is sent as 0, while count is sent as given.
  bool ok = cJSON_AddStringToObject(d, "category", "log") &&
            cJSON_AddStringToObject(d, "method", method) &&
            cJSON_AddStringToObject(d, "type", rec.type ? rec.type : "all") &&
            cJSON_AddNumberToObject(d, "offset", rec.offset >= 0 ? rec.offset : 0) &&
            cJSON_AddNumberToObject(d, "count", rec.count) &&
            cJSON_AddNumberToObject(d, "loglevel", 6);
  return ok ? print(d) : std::string();
}

int log_get(int, char **, cJSON **out) { return list_action("get", out, true); }

int log_flush(int, char **, cJSON **out) { return list_action("flush", out, false); }

int log_clear(int, char **, cJSON **out) { return list_action(nullptr, out, false); }

int log_get_max_size(const char *socket) {
  cjson_ptr doc(cJSON_CreateObject());
  if (!doc || !cJSON_AddStringToObject(doc.get(), "category", "log") ||
      !cJSON_AddStringToObject(doc.get(), "method", "get-max-size2"))
    return 0;
  cjson_ptr reply;
  if (ask(socket, print(doc.get()), &reply) != KEELCTL_OK || !reply) return 0;
  const cJSON *ret = cJSON_GetObjectItemCaseSensitive(reply.get(), "return");
  // A missing "return" counts as success. One that is not the number 0 makes the result 0.
  if (ret && (!cJSON_IsNumber(ret) || ret->valuedouble != 0)) return 0;
  const cJSON *r = cJSON_GetObjectItemCaseSensitive(reply.get(), "r");
  const cJSON *size = cJSON_GetObjectItemCaseSensitive(r, "size");
  return cJSON_IsNumber(size) ? size->valueint : 0;
}

int log_set_max_size(const char *socket, int size) {
  cjson_ptr doc(cJSON_CreateObject());
  if (!doc || !cJSON_AddStringToObject(doc.get(), "category", "log") ||
      !cJSON_AddStringToObject(doc.get(), "method", "set-max-size") ||
      !cJSON_AddNumberToObject(doc.get(), "size", size))
    return KEELCTL_NO_MEMORY;
  std::string request = print(doc.get());
  if (request.empty()) return KEELCTL_NO_MEMORY;
  cjson_ptr reply;
  if (ask(socket, request, &reply) != KEELCTL_OK) return KEELCTL_FAILED;
  // A reply that is not JSON is taken as agreement.
  if (!reply) return KEELCTL_OK;
  const cJSON *ret = cJSON_GetObjectItemCaseSensitive(reply.get(), "return");
  if (ret && (!cJSON_IsNumber(ret) || ret->valuedouble != 0)) return KEELCTL_FAILED;
  return KEELCTL_OK;
}

int flowlogk_enable() {
  // The write's outcome is not checked, so both switches report 0 whatever happens.
  proc_write_line(kFlowlogkCtrl, "%s", "enable");
  return 0;
}

int flowlogk_disable() {
  proc_write_line(kFlowlogkCtrl, "%s", "disable");
  return 0;
}

int mod_log_main(int argc, char **argv, cJSON **out) {
  static const char *const usages[] = {"keelctl log <ACTION> [ARGS]", nullptr};
  static const keelctl_action actions[] = {
      {"get", log_get},
      {"clear", log_clear},
      {"flush", log_flush},
      {nullptr, nullptr},
  };
  g_log = log_request_record{};
  const argparse_option options[] = {
      OPT_HELP(),
      OPT_ROW(ARGPARSE_OPT_INTEGER, 0, "count", &g_log.count, "", record_given, LOG_GIVEN_COUNT),
      OPT_ROW(ARGPARSE_OPT_INTEGER, 0, "offset", &g_log.offset, "", record_given,
              LOG_GIVEN_OFFSET),
      OPT_END(),
  };
  keelctl_module_frame frame = {
      options, usages, "\nACTION:\n\n    get\n    flush\n    clear\n\nARGS:", nullptr, actions, true,
      [] {
        // count defaults to 100 and offset to 0 when not given on the command line.
        if (!(g_log.given & LOG_GIVEN_COUNT)) g_log.count = 100;
        if (!(g_log.given & LOG_GIVEN_OFFSET)) g_log.offset = 0;
      }};
  return keelctl_module_run(frame, argc, argv, out);
}

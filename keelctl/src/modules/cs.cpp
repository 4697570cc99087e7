// Module cs: the cloud service switch.
#include "modules/cs.h"

#include "keelctl.h"
#include "modules/ctl.h"
#include "utils.h"

namespace {

constexpr const char *kFcCtrl = "fc_ctrl";

// One request; the reply, or nothing when none came.
std::optional<std::string> ask(const char *socket, const char *word) {
  // The method name is put in as given, without escaping; the callers here pass only the fixed
  // words enable, disable and get. For example, "get" gives {"v":1,"method":"get-cs"}.
  std::string request = cs_request_text(word);
  std::optional<std::string> reply;
  // Any status other than USOCK_OK gives nothing, so callers cannot tell a failed exchange from a
  // missing reply.
  if (unix_sock_request(socket, request.data(), request.size(), &reply) != USOCK_OK) return std::nullopt;
  return reply;
}

// Null when no configuration is loaded; on, off and get then refuse with KEELCTL_BAD_ARG before
// anything is sent.
const char *service_socket() {
  const keelctl_config *c = g_keelctl.config.get();
  return c ? c->keel_sock.c_str() : nullptr;
}

}  // namespace

std::string cs_request_text(const char *word) {
  return std::string("{\"v\":1,\"method\":\"") + word + "-cs\"}";
}

int cs_reply_enabled(const std::optional<std::string> &reply) {
  if (!reply) return 0;
  cjson_ptr doc(ctl_parse_json(*reply));
  const cJSON *result = cJSON_IsObject(doc.get())
                            ? cJSON_GetObjectItemCaseSensitive(doc.get(), "result")
                            : nullptr;
  const cJSON *en = cJSON_IsObject(result) ? cJSON_GetObjectItemCaseSensitive(result, "enabled") : nullptr;
  // Only a nonzero number or JSON true counts as enabled. A string such as "1", false, null or a
  // missing member gives 0; for example, {"result":{"enabled":2}} gives 1.
  return (cJSON_IsNumber(en) && en->valuedouble != 0) || cJSON_IsTrue(en) ? 1 : 0;
}

int cs_enable(const char *socket) {
  // The reply and the write result are both dropped, so enabling always reports success; the core
  // gets the line "enable-cloud".
  ask(socket, "enable");
  proc_write_line(keel_proc_path(kFcCtrl).c_str(), "%s-cloud", "enable");
  return KEELCTL_OK;
}

int cs_disable(const char *socket) {
  // Disabling reverses the order of cs_enable: the core's "disable-cloud" line is written before
  // keel_service is asked.
  proc_write_line(keel_proc_path(kFcCtrl).c_str(), "%s-cloud", "disable");
  ask(socket, "disable");
  return KEELCTL_OK;
}

int cs_on(int, char **, cJSON **) {
  const char *socket = service_socket();
  return socket ? cs_enable(socket) : KEELCTL_BAD_ARG;
}

int cs_off(int, char **, cJSON **) {
  const char *socket = service_socket();
  return socket ? cs_disable(socket) : KEELCTL_BAD_ARG;
}

int cs_get(int, char **, cJSON **out) {
  const char *socket = service_socket();
  if (!socket) return KEELCTL_BAD_ARG;
  cjson_ptr doc(cJSON_CreateObject());
  // A missing or unparsable reply still gives "s":0 with success; only a failed allocation fails
  // the action.
  if (!doc || !cJSON_AddNumberToObject(doc.get(), "s", cs_reply_enabled(ask(socket, "get"))))
    return KEELCTL_NO_MEMORY;
  *out = doc.release();
  return KEELCTL_OK;
}

int mod_cs_main(int argc, char **argv, cJSON **out) {
  static const char *const usages[] = {"keelctl cs <ACTION> [ARGS]", nullptr};
  static const keelctl_action actions[] = {
      {"on", cs_on}, {"off", cs_off}, {"get", cs_get}, {nullptr, nullptr},
  };
  const argparse_option options[] = {OPT_HELP(), OPT_END()};
  keelctl_module_frame frame = {options, usages, "\nACTION:\n\n    on\n    off\n    get\n\nARGS:",
                                nullptr, actions, true, nullptr};
  return keelctl_module_run(frame, argc, argv, out);
}

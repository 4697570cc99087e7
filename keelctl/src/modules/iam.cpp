// Module iam: access management.
#include "modules/iam.h"

#include <cstring>

#include "keelctl.h"
#include "utils.h"

namespace {

constexpr const char *kEnabled = "iam_enabled";
constexpr const char *kCtrl = "iam_ctrl";
constexpr const char *kImport = "pc_rule_import";
constexpr const char *kExport = "pc_rule_export";
constexpr const char *kTzOffset = "pc_tzoffset";
// The redirect address text kept in the reading.
constexpr size_t kIpv4Kept = 63;

// Filled by argparse through the options table and read by iam_set; mod_iam_main resets it before
// each run.
iam_options g_iam;

void write_one(const char *file, const char *text) {
  proc_write_line(keel_proc_path(file).c_str(), "%s", text);
}

// The offset date prints for "+%z": one line (its newline kept).
bool tz_offset(std::string *out) {
  // Output with no line break is accepted, and so is output whose single break is its last
  // character. "+0200\n" passes, but "+0200\r\n" fails because nl then falls on the CR.
  std::string text;
  if (run_program_output("date", {"+%z"}, &text) != 0 || text.empty()) return false;
  size_t nl = text.find_first_of("\r\n");
  if (nl != std::string::npos && nl + 1 != text.size()) return false;
  *out = std::move(text);
  return true;
}

}  // namespace

iam_options &iam_current_options() { return g_iam; }

int iam_redirect_plan(const char *redirect_ip, ctl_plan *plan) {
  // A null address means --redirect-ip was not given: the plan stays empty and succeeds. An empty
  // text means disable.
  if (!redirect_ip) return KEELCTL_OK;
  if (!*redirect_ip) {
    plan->add(kCtrl, "%s", "disable-redirect");
  } else {
    plan->add(kCtrl, "%s", "enable-redirect");
    plan->add(kCtrl, "set-redirect %s", redirect_ip);
  }
  return plan->ok() ? KEELCTL_OK : KEELCTL_BAD_ARG;
}

int iam_import(const char *path) {
  // The reset comes before any check, so an import that fails later still leaves the core with its
  // imported rules reset.
  write_one(kImport, "0");
  std::string tz;
  if (!tz_offset(&tz)) return KEELCTL_FAILED;
  std::string rules;
  // The file is read whole so that its size can be checked against the copy; an empty file fails
  // the import.
  if (!path || file_read_all(path, &rules) != 0 || rules.empty()) return KEELCTL_FAILED;
  if (proc_write_line(keel_proc_path(kTzOffset).c_str(), "%s", tz.c_str()) < 0)
    return KEELCTL_FAILED;
  // The core takes the rules in 512-byte writes; a refused or short one
  // fails the import.
  int64_t copied = copy_file(keel_proc_path(kImport).c_str(), path);
  // The copied byte count must equal the size read earlier, so a short copy, or a file that
  // changed between the read and the copy, fails.
  if (copied < 0 || static_cast<uint64_t>(copied) != rules.size()) return KEELCTL_FAILED;
  return KEELCTL_OK;
}

int iam_reading(const std::optional<std::string> &ctrl, const std::optional<std::string> &rules,
                cJSON **out) {
  // An absent export gives KEELCTL_FAILED, while an export that is not JSON gives
  // KEELCTL_NO_MEMORY.
  if (!rules) return KEELCTL_FAILED;
  cjson_ptr table(ctl_parse_json(*rules));
  if (!table) return KEELCTL_NO_MEMORY;
  // The template creates "s", "table" and "redirect", because the replace calls below only replace
  // existing members and never add them.
  cjson_ptr doc(cJSON_Parse("{\"s\":0,\"table\":{},\"redirect\":{}}"));
  if (!doc) return KEELCTL_NO_MEMORY;
  double s = 0, redirect_s = 0;
  std::string ipv4;
  // When iam_ctrl is absent, not JSON, or missing members, the defaults stay: s 0, redirect s 0,
  // empty ipv4.
  if (ctrl) {
    cjson_ptr c(ctl_parse_json(*ctrl));
    if (const cJSON *v = ctl_number(c.get(), "s")) s = v->valuedouble;
    const cJSON *r = cJSON_IsObject(c.get()) ? cJSON_GetObjectItemCaseSensitive(c.get(), "redirect")
                                             : nullptr;
    if (const cJSON *v = ctl_number(r, "s")) redirect_s = v->valuedouble;
    const cJSON *ip = cJSON_IsObject(r) ? cJSON_GetObjectItemCaseSensitive(r, "ipv4") : nullptr;
    if (cJSON_IsString(ip)) ipv4 = std::string(ip->valuestring).substr(0, kIpv4Kept);
  }
  cJSON *d = doc.get();
  if (!ctl_set_number(d, "s", s)) return KEELCTL_NO_MEMORY;
  // A successful replace hands the table to doc; the release after it stops the same tree from
  // being freed twice. After a failure, cjson_ptr still frees it.
  if (!cJSON_ReplaceItemInObjectCaseSensitive(d, "table", table.get())) return KEELCTL_NO_MEMORY;
  table.release();
  // This is the template's empty redirect object, so members are added to it rather than replaced.
  cJSON *redirect = cJSON_GetObjectItemCaseSensitive(d, "redirect");
  if (!cJSON_AddNumberToObject(redirect, "s", redirect_s) ||
      !cJSON_AddStringToObject(redirect, "ipv4", ipv4.c_str()))
    return KEELCTL_NO_MEMORY;
  *out = doc.release();
  return KEELCTL_OK;
}

int iam_on(int, char **, cJSON **) {
  write_one(kEnabled, "1");
  return KEELCTL_OK;
}

int iam_off(int, char **, cJSON **) {
  write_one(kEnabled, "0");
  return KEELCTL_OK;
}

int iam_clear(int, char **, cJSON **) {
  write_one(kImport, "0");
  return KEELCTL_OK;
}

int iam_set(int, char **, cJSON **) {
  // A refused redirect refuses the whole run before anything is written.
  ctl_plan redirect;
  int rc = iam_redirect_plan(g_iam.redirect_ip, &redirect);
  if (rc != KEELCTL_OK) return rc;
  // An empty --input-json skips the import, the same as when it is not given.
  if (g_iam.input_json && *g_iam.input_json) rc = iam_import(g_iam.input_json);
  // The redirect is still applied after a failed import, whose failure is
  // the run's result.
  redirect.write();
  return rc;
}

int iam_get(int, char **, cJSON **out) {
  // Both files are read before the document is built, and each one is absent when unreadable.
  return iam_reading(ctl_read(kCtrl), ctl_read(kExport), out);
}

int mod_iam_main(int argc, char **argv, cJSON **out) {
  static const char *const usages[] = {"keelctl iam <ACTION> [ARGS]", nullptr};
  static const keelctl_action actions[] = {
      {"on", iam_on},   {"off", iam_off},     {"get", iam_get},
      {"set", iam_set}, {"clear", iam_clear}, {nullptr, nullptr},
  };
  g_iam = iam_options{};
  const argparse_option options[] = {
      OPT_HELP(),
      OPT_ROW(ARGPARSE_OPT_STRING, 0, "redirect-ip", &g_iam.redirect_ip),
      OPT_ROW(ARGPARSE_OPT_STRING, 0, "input-json", &g_iam.input_json),
      OPT_END(),
  };
  keelctl_module_frame frame = {options, usages,
                                "\nACTION:\n\n    on\n    off\n    get\n    set\n    clear\n\nARGS:",
                                nullptr, actions, true, nullptr};
  return keelctl_module_run(frame, argc, argv, out);
}

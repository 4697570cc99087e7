// Module ss: per-device switch.
#include "modules/ss.h"

#include <cstring>

#include "keelctl.h"
#include "utils.h"

namespace {

// Commands are written to "ss"; ss get reads its document from "ss2".
constexpr const char *kCtrl = "ss";
constexpr const char *kReading = "ss2";

ss_options g_ss;

// option->data carries the SS_GIVEN bit; --en is not counted, so a repeated --mac counts twice and
// set then refuses it.
int record_given(struct argparse *, const struct argparse_option *option) {
  g_ss.given |= static_cast<int>(option->data);
  if (option->data != SS_GIVEN_EN) g_ss.given_count++;
  return 0;
}

// The plan is built first and written only when accepted, so a refused argument writes nothing.
int write_plan(int (*make)(const ss_options &, ctl_plan *)) {
  ctl_plan plan;
  int rc = make(g_ss, &plan);
  if (rc == KEELCTL_OK) plan.write();
  return rc;
}

}  // namespace

ss_options &ss_current_options() { return g_ss; }

int ss_set_plan(const ss_options &o, ctl_plan *plan) {
  // Exactly one of --mode and --mac: both, neither, or a repeated one is refused.
  if (o.given_count != 1) return KEELCTL_BAD_ARG;
  if (o.given & SS_GIVEN_MODE) {
    if (!o.mode || (strcmp(o.mode, "all_device") != 0 && strcmp(o.mode, "by_device") != 0))
      return KEELCTL_BAD_ARG;
    plan->add(kCtrl, "set-mode %s", o.mode);
  } else {
    if (!ctl_mac_str_valid(o.mac)) return KEELCTL_BAD_ARG;
    // The device is added first, with an empty name when --name is absent, and is then enabled or
    // disabled by en.
    plan->add(kCtrl, "add-device %s %s", o.mac, o.name ? o.name : "");
    plan->add(kCtrl, "%s-device %s", o.en ? "enable" : "disable", o.mac);
  }
  return plan->ok() ? KEELCTL_OK : KEELCTL_BAD_ARG;
}

int ss_del_plan(const ss_options &o, ctl_plan *plan) {
  // del needs a valid --mac; --mode and --en are ignored.
  if (!(o.given & SS_GIVEN_MAC) || !ctl_mac_str_valid(o.mac)) return KEELCTL_BAD_ARG;
  plan->add(kCtrl, "del-device %s", o.mac);
  return plan->ok() ? KEELCTL_OK : KEELCTL_BAD_ARG;
}

// The write's result is not looked at; on, off and clear always return KEELCTL_OK.
int ss_on(int, char **, cJSON **) {
  proc_write_line(keel_proc_path(kCtrl).c_str(), "%s", "enable");
  return KEELCTL_OK;
}

int ss_off(int, char **, cJSON **) {
  proc_write_line(keel_proc_path(kCtrl).c_str(), "%s", "disable");
  return KEELCTL_OK;
}

int ss_clear(int, char **, cJSON **) {
  proc_write_line(keel_proc_path(kCtrl).c_str(), "%s", "clear");
  return KEELCTL_OK;
}

int ss_set(int, char **, cJSON **) { return write_plan(ss_set_plan); }

int ss_del(int, char **, cJSON **) { return write_plan(ss_del_plan); }

int ss_get(int, char **, cJSON **out) {
  std::optional<std::string> text = ctl_read(kReading);
  // An unreadable file and text that is not JSON both give KEELCTL_BAD_ARG.
  cJSON *doc = text ? ctl_parse_json(*text) : nullptr;
  if (!doc) return KEELCTL_BAD_ARG;
  *out = doc;
  return KEELCTL_OK;
}

int mod_ss_main(int argc, char **argv, cJSON **out) {
  static const char *const usages[] = {"keelctl ss <ACTION> [ARGS]", nullptr};
  static const keelctl_action actions[] = {
      {"on", ss_on},   {"off", ss_off}, {"get", ss_get},     {"set", ss_set},
      {"del", ss_del}, {"clear", ss_clear}, {nullptr, nullptr},
  };
  g_ss = ss_options{};
  const argparse_option options[] = {
      OPT_HELP(),
      OPT_ROW(ARGPARSE_OPT_BOOLEAN, 0, "en", &g_ss.en, "", record_given, SS_GIVEN_EN),
      OPT_ROW(ARGPARSE_OPT_STRING, 0, "mode", &g_ss.mode, "", record_given, SS_GIVEN_MODE),
      OPT_ROW(ARGPARSE_OPT_STRING, 0, "mac", &g_ss.mac, "", record_given, SS_GIVEN_MAC),
      OPT_ROW(ARGPARSE_OPT_STRING, 0, "name", &g_ss.name),
      OPT_END(),
  };
  keelctl_module_frame frame = {options, usages,
                                "\nACTION:\n\n    on\n    off\n    get\n    set\n    del\n\nARGS:",
                                nullptr, actions, true, [] {
                                  // This runs after parsing: without --en, set enables the device.
                                  if (!(g_ss.given & SS_GIVEN_EN)) g_ss.en = 1;
                                }};
  return keelctl_module_run(frame, argc, argv, out);
}

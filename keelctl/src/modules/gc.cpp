// Module gc: game acceleration per device.
#include "modules/gc.h"

#include <strings.h>

#include "keelctl.h"
#include "utils.h"

namespace {

constexpr const char *kCtrl = "gc";
constexpr const char *kReading = "gc2";

// The position in this list is the number written by set-absolute; for example, "high" is written
// as 2.
const char *const kLevels[] = {"pass", "extreme", "high", "medium", "low", "l2l"};

// Set by --en's callback.
constexpr int kEnGiven = 0;

// Shared by the argparse callbacks, the actions and the frame's hook; mod_gc_main resets it before
// each parse.
gc_options g_gc;

int record_given(struct argparse *, const struct argparse_option *option) {
  if (option->data == kEnGiven) {
    g_gc.en_given = 1;
    return 0;
  }
  // Only --absolute and --relative raise the count, one per occurrence, so giving --relative twice
  // counts 2 and set refuses.
  g_gc.given |= static_cast<int>(option->data);
  if (option->data != GC_GIVEN_MAC) g_gc.given_count++;
  return 0;
}

// The plan is written only when the builder returns OK, so a refused set or del writes no line.
int write_plan(int (*make)(const gc_options &, ctl_plan *)) {
  ctl_plan plan;
  int rc = make(g_gc, &plan);
  if (rc == KEELCTL_OK) plan.write();
  return rc;
}

void write_one(const char *text) { proc_write_line(keel_proc_path(kCtrl).c_str(), "%s", text); }

}  // namespace

gc_options &gc_current_options() { return g_gc; }

int gc_level_index(const char *name) {
  if (!name) return -1;
  for (size_t i = 0; i < sizeof(kLevels) / sizeof(kLevels[0]); i++)
    if (strcasecmp(kLevels[i], name) == 0) return static_cast<int>(i);
  return -1;
}

int gc_set_plan(const gc_options &o, ctl_plan *plan) {
  // --mac is required, together with exactly one of --absolute and --relative; "--absolute high
  // --relative 1" counts 2 and is refused.
  if (!(o.given & GC_GIVEN_MAC) || o.given_count != 1) return KEELCTL_BAD_ARG;
  if (!ctl_mac_str_valid(o.mac)) return KEELCTL_BAD_ARG;
  if (o.given & GC_GIVEN_ABSOLUTE) {
    int level = gc_level_index(o.absolute);
    if (level < 0) return KEELCTL_BAD_ARG;
    // A refused line is not checked here; it spoils the plan, and ok() below turns that into
    // KEELCTL_BAD_ARG.
    plan->add(kCtrl, "set-absolute %s %d", o.mac, level);
  } else {
    plan->add(kCtrl, "set-relative %s %d", o.mac, o.relative);
  }
  // Without --en, the hook in mod_gc_main has set en to 1, so set enables the device by default.
  plan->add(kCtrl, "set-enable %s %d", o.mac, o.en ? 1 : 0);
  return plan->ok() ? KEELCTL_OK : KEELCTL_BAD_ARG;
}

int gc_del_plan(const gc_options &o, ctl_plan *plan) {
  if (!(o.given & GC_GIVEN_MAC) || !ctl_mac_str_valid(o.mac)) return KEELCTL_BAD_ARG;
  plan->add(kCtrl, "delete %s", o.mac);
  return plan->ok() ? KEELCTL_OK : KEELCTL_BAD_ARG;
}

int gc_on(int, char **, cJSON **) {
  write_one("enable");
  return KEELCTL_OK;
}

int gc_off(int, char **, cJSON **) {
  write_one("disable");
  return KEELCTL_OK;
}

int gc_clear(int, char **, cJSON **) {
  write_one("clear");
  return KEELCTL_OK;
}

int gc_set(int, char **, cJSON **) { return write_plan(gc_set_plan); }

int gc_del(int, char **, cJSON **) { return write_plan(gc_del_plan); }

int gc_get(int, char **, cJSON **out) {
  std::optional<std::string> text = ctl_read(kReading);
  cJSON *doc = text ? ctl_parse_json(*text) : nullptr;
  // An unreadable gc2 and text that is not JSON both give KEELCTL_BAD_ARG.
  if (!doc) return KEELCTL_BAD_ARG;
  *out = doc;
  return KEELCTL_OK;
}

int mod_gc_main(int argc, char **argv, cJSON **out) {
  static const char *const usages[] = {"keelctl gc <ACTION> [ARGS]", nullptr};
  static const keelctl_action actions[] = {
      {"on", gc_on},   {"off", gc_off}, {"get", gc_get},     {"set", gc_set},
      {"del", gc_del}, {"clear", gc_clear}, {nullptr, nullptr},
  };
  // The reset happens before the options table takes the field addresses, so no value from an
  // earlier run remains.
  g_gc = gc_options{};
  const argparse_option options[] = {
      OPT_HELP(),
      OPT_ROW(ARGPARSE_OPT_BOOLEAN, 0, "en", &g_gc.en, "", record_given, kEnGiven),
      OPT_ROW(ARGPARSE_OPT_STRING, 0, "mac", &g_gc.mac, "", record_given, GC_GIVEN_MAC),
      OPT_ROW(ARGPARSE_OPT_STRING, 0, "name", &g_gc.name),
      OPT_ROW(ARGPARSE_OPT_STRING, 0, "absolute", &g_gc.absolute, "", record_given, GC_GIVEN_ABSOLUTE),
      OPT_ROW(ARGPARSE_OPT_INTEGER, 0, "relative", &g_gc.relative, "", record_given, GC_GIVEN_RELATIVE),
      OPT_END(),
  };
  keelctl_module_frame frame = {
      options, usages, "\nACTION:\n\n    on\n    off\n    get\n    set\n    del\n    clear\n\nARGS:",
      nullptr, actions, true, [] {
        // Makes --en default to on: when the callback never saw --en, en becomes 1.
        if (!g_gc.en_given) g_gc.en = 1;
      }};
  return keelctl_module_run(frame, argc, argv, out);
}

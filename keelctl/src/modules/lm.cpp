// Module lm: rate limiter.
#include "modules/lm.h"

#include "keelctl.h"
#include "utils.h"

namespace {

// Name of the limiter's control file. It is turned into a full path by keel_proc_path for single
// commands and handed as is to ctl_plan and ctl_read.
constexpr const char *kCtrl = "limiter_ctrl";
// Default for --up and --dw when they are not given, applied by the frame's hook in mod_lm_main.
constexpr int kDefaultRate = 1024;

// Shared by the option table, the hook and the actions. mod_lm_main resets it at each run, so no
// value carries over from an earlier run.
lm_options g_lm;

// The option's data is its LM_GIVEN_ bit. Only the key bits (MAC, IP, VLAN) raise given_count,
// once per call, so --mac together with --ip gives 2 and rule_kind refuses the rule.
int record_given(struct argparse *, const struct argparse_option *option) {
  int bit = static_cast<int>(option->data);
  g_lm.given |= bit;
  if (bit == LM_GIVEN_MAC || bit == LM_GIVEN_IP || bit == LM_GIVEN_VLAN) g_lm.given_count++;
  return 0;
}

// The rule's key: 0 MAC, 1 IPv4 prefix, 2 VLAN id; -1 when the options do
// not name exactly one valid key.
int rule_kind(const lm_options &o) {
  if (o.given_count != 1) return -1;
  if (o.given & LM_GIVEN_MAC) return ctl_mac_str_valid(o.mac) ? 0 : -1;
  if (o.given & LM_GIVEN_IP) return cidr4_valid(o.ip) ? 1 : -1;
  if (o.given & LM_GIVEN_VLAN) return o.vlan >= 0 ? 2 : -1;
  return -1;
}

// The plan is written only when make accepts the options, so a refused rule leaves limiter_ctrl
// untouched and its code goes back to the caller.
int write_plan(int (*make)(const lm_options &, ctl_plan *)) {
  ctl_plan plan;
  int rc = make(g_lm, &plan);
  if (rc == KEELCTL_OK) plan.write();
  return rc;
}

void write_one(const char *text) { proc_write_line(keel_proc_path(kCtrl).c_str(), "%s", text); }

// One rule of the file's "mr" or "ir" list in the reading's form:
// {"s":N,"<key>":text,"r":[...]}.
cJSON *rule_of(cJSON *element, const char *key) {
  const cJSON *s = ctl_number(element, "s");
  const cJSON *k = cJSON_GetObjectItemCaseSensitive(element, key);
  cjson_ptr rule(cJSON_CreateObject());
  if (!rule || !cJSON_AddNumberToObject(rule.get(), "s", s ? s->valuedouble : 0) ||
      !cJSON_AddStringToObject(rule.get(), key, cJSON_IsString(k) ? k->valuestring : ""))
    return nullptr;
  // "r" is detached, not copied, so the new rule owns it and the file document no longer does. A
  // missing or non-array "r" becomes an empty array.
  cJSON *r = cJSON_DetachItemFromObjectCaseSensitive(element, "r");
  if (!cJSON_IsArray(r)) {
    cJSON_Delete(r);
    r = cJSON_CreateArray();
  }
  if (!r || !cJSON_AddItemToObject(rule.get(), "r", r)) {
    cJSON_Delete(r);
    return nullptr;
  }
  return rule.release();
}

// Moves the rules of the file's list into the reading's list.
bool move_rules(cJSON *file, cJSON *doc, const char *list, const char *key) {
  cJSON *from = cJSON_GetObjectItemCaseSensitive(file, list);
  cJSON *to = cJSON_GetObjectItemCaseSensitive(doc, list);
  if (!cJSON_IsArray(from)) return true;
  cJSON *e;
  // rule_of detaches only from the element, not from the list, so the iteration stays valid.
  // Elements that are not objects are skipped, and a failure stops at once with the earlier rules
  // already moved.
  cJSON_ArrayForEach(e, from) {
    if (!cJSON_IsObject(e)) continue;
    cJSON *rule = rule_of(e, key);
    if (!rule || !cJSON_AddItemToArray(to, rule)) {
      cJSON_Delete(rule);
      return false;
    }
  }
  return true;
}

}  // namespace

lm_options &lm_current_options() { return g_lm; }

int lm_set_plan(const lm_options &o, ctl_plan *plan) {
  int kind = rule_kind(o);
  // rates are counts of a unit: a negative one is no rate
  if (kind < 0 || o.up < 0 || o.dw < 0) return KEELCTL_BAD_ARG;
  int en = o.en ? 1 : 0;
  if (kind == 2)
    plan->add(kCtrl, "set 2 %d %d %d %d", o.vlan, en, o.up, o.dw);
  else
    plan->add(kCtrl, "set %d %s %d %d %d", kind, kind == 0 ? o.mac : o.ip, en, o.up, o.dw);
  return plan->ok() ? KEELCTL_OK : KEELCTL_BAD_ARG;
}

int lm_del_plan(const lm_options &o, ctl_plan *plan) {
  int kind = rule_kind(o);
  if (kind < 0) return KEELCTL_BAD_ARG;
  if (kind == 2)
    plan->add(kCtrl, "del 2 %d", o.vlan);
  else
    plan->add(kCtrl, "del %d %s", kind, kind == 0 ? o.mac : o.ip);
  return plan->ok() ? KEELCTL_OK : KEELCTL_BAD_ARG;
}

cJSON *lm_reading(const std::optional<std::string> &text) {
  // The template is returned unchanged when the file is missing or is not a JSON object. Only "s",
  // "mr" and "ir" are filled from the file; "vr" keeps its empty list.
  cjson_ptr doc(cJSON_Parse("{\"s\":0,\"mr\":[],\"ir\":[],\"vr\":[]}"));
  if (!doc) return nullptr;
  cjson_ptr file(text ? ctl_parse_json(*text) : nullptr);
  if (!cJSON_IsObject(file.get())) return doc.release();
  if (const cJSON *s = ctl_number(file.get(), "s")) {
    if (!ctl_set_number(doc.get(), "s", s->valuedouble)) return nullptr;
  }
  // MAC rules carry their key as "m" and prefix rules as "a", matching the file's own member
  // names.
  if (!move_rules(file.get(), doc.get(), "mr", "m") || !move_rules(file.get(), doc.get(), "ir", "a"))
    return nullptr;
  return doc.release();
}

int lm_on(int, char **, cJSON **) {
  write_one("enable");
  return KEELCTL_OK;
}

int lm_off(int, char **, cJSON **) {
  write_one("disable");
  return KEELCTL_OK;
}

int lm_clear(int, char **, cJSON **) {
  write_one("clear");
  return KEELCTL_OK;
}

int lm_set(int, char **, cJSON **) { return write_plan(lm_set_plan); }

int lm_del(int, char **, cJSON **) { return write_plan(lm_del_plan); }

int lm_get(int, char **, cJSON **out) {
  cJSON *doc = lm_reading(ctl_read(kCtrl));
  if (!doc) return KEELCTL_BAD_ARG;
  *out = doc;
  return KEELCTL_OK;
}

int mod_lm_main(int argc, char **argv, cJSON **out) {
  static const char *const usages[] = {"keelctl lm <ACTION> [ARGS]", nullptr};
  static const keelctl_action actions[] = {
      {"on", lm_on},   {"off", lm_off}, {"get", lm_get},     {"set", lm_set},
      {"del", lm_del}, {"clear", lm_clear}, {nullptr, nullptr},
  };
  g_lm = lm_options{};
  const argparse_option options[] = {
      OPT_HELP(),
      OPT_ROW(ARGPARSE_OPT_BOOLEAN, 0, "en", &g_lm.en, "", record_given, LM_GIVEN_EN),
      OPT_ROW(ARGPARSE_OPT_STRING, 0, "mac", &g_lm.mac, "", record_given, LM_GIVEN_MAC),
      OPT_ROW(ARGPARSE_OPT_STRING, 0, "ip", &g_lm.ip, "", record_given, LM_GIVEN_IP),
      OPT_ROW(ARGPARSE_OPT_INTEGER, 0, "up", &g_lm.up, "", record_given, LM_GIVEN_UP),
      OPT_ROW(ARGPARSE_OPT_INTEGER, 0, "dw", &g_lm.dw, "", record_given, LM_GIVEN_DW),
      OPT_END(),
  };
  keelctl_module_frame frame = {
      options, usages, "\nACTION:\n\n    on\n    off\n    get\n    set\n    del\n    clear\n\nARGS:",
      nullptr, actions, true, [] {
        // Options not given get en 1 and both rates kDefaultRate, so set without --en enables the
        // rule.
        if (!(g_lm.given & LM_GIVEN_EN)) g_lm.en = 1;
        if (!(g_lm.given & LM_GIVEN_UP)) g_lm.up = kDefaultRate;
        if (!(g_lm.given & LM_GIVEN_DW)) g_lm.dw = kDefaultRate;
      }};
  return keelctl_module_run(frame, argc, argv, out);
}

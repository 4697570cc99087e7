// Module qoe: QoE switch, profile, fine tuning and bandwidth.
#include "modules/qoe.h"

#include <cstring>

#include "keelctl.h"
#include "utils.h"

namespace {

constexpr const char *kEnabled = "qos_enabled";
constexpr const char *kMode = "qos_mode";
constexpr const char *kConfig = "qoe_config";
constexpr const char *kConfig2 = "qoe_config2";
constexpr const char *kCtrl = "qos_ctrl";
// The profile text kept of qos_mode.
constexpr size_t kProfileKept = 35;
// The "j:pfs:" text is read as one word of at most 255 characters.
constexpr size_t kPfsMax = 255;

// Order matters: a profile's index in this list is the number sent in the fine-tuning line, so
// "gaming" is 2.
const char *const kProfiles[] = {"none", "ai", "gaming", "wfh", "streaming", "office", "ai2", "custom"};

qoe_options g_qoe;

int record_given(struct argparse *, const struct argparse_option *option) {
  g_qoe.given |= static_cast<int>(option->data);
  return 0;
}

// The first number of "j:qoe:[%d,%d]".
bool ctrl_number(const std::string &line, int *out) {
  // Example: "j:qoe:[12,3]" leaves "12,3]", strspn takes "12", and the result is 12. A line with
  // no digits, or with more than 12 sign and digit characters, is refused.
  if (line.compare(0, 7, "j:qoe:[") != 0) return false;
  const char *p = line.c_str() + 7;
  size_t n = strspn(p, "+-0123456789");
  if (n == 0 || n > 12) return false;
  return ctl_parse_int(std::string(p, n).c_str(), out);
}

// The member "0" of object "<name>" of the fine-tuning object.
const cJSON *fine_value(const cJSON *pfs, const char *name) {
  // Example: for the word {"1":{"0":4}} and the name "1", this yields the number 4.
  const cJSON *o = cJSON_IsObject(pfs) ? cJSON_GetObjectItemCaseSensitive(pfs, name) : nullptr;
  return ctl_number(o, "0");
}

}  // namespace

qoe_options &qoe_current_options() { return g_qoe; }

int qoe_profile_index(const char *name) {
  if (!name) return -1;
  for (size_t i = 0; i < sizeof(kProfiles) / sizeof(kProfiles[0]); i++)
    if (strcmp(kProfiles[i], name) == 0) return static_cast<int>(i);
  return -1;
}

int qoe_set_plan(const qoe_options &o, ctl_plan *plan) {
  // The profile text goes to qos_mode even when it is not in kProfiles. Only a known profile gets
  // a fine-tuning line.
  if (o.profile) {
    if (!plan->add(kMode, "%s", o.profile)) return KEELCTL_BAD_ARG;
    int index = qoe_profile_index(o.profile);
    if (o.fine_tune && index >= 0) {
      int v;
      if (!ctl_parse_int(o.fine_tune, &v)) return KEELCTL_BAD_ARG;
      // Example: --profile wfh --fine-tune 5 writes "wfh" to qos_mode and "60 3 5 5" to
      // qoe_config. A fine-tune that is not an integer refuses the whole plan.
      plan->add(kConfig, "60 %d %d %d", index, v, v);
    }
  }
  // Bandwidth lines are added only with --bw, so --up or --dw alone change nothing. Example: --bw
  // --up 100 gives "set-bw-mbps 0 100" and then "set-bw-enable 1" to qoe_config2.
  if (o.given & QOE_GIVEN_BW) {
    if (((o.given & QOE_GIVEN_UP) && o.up < 0) || ((o.given & QOE_GIVEN_DW) && o.dw < 0))
      return KEELCTL_BAD_ARG;
    if (o.given & QOE_GIVEN_UP) plan->add(kConfig2, "set-bw-mbps %d %d", 0, o.up);
    if (o.given & QOE_GIVEN_DW) plan->add(kConfig2, "set-bw-mbps %d %d", 1, o.dw);
    plan->add(kConfig2, "set-bw-enable %d", o.bw ? 1 : 0);
  }
  // Added last on every accepted plan. Because ctrl defaults to 1, a bare set writes "1 1".
  plan->add(kConfig, "1 %d", o.ctrl ? 1 : 0);
  return plan->ok() ? KEELCTL_OK : KEELCTL_BAD_ARG;
}

cJSON *qoe_reading(const qoe_files &files) {
  cjson_ptr doc(cJSON_Parse(
      "{\"ctrl\":0,\"profile\":\"\",\"fine_tune\":{\"a\":0,\"g\":0,\"w\":0,\"s\":0,\"o\":0,\"a2\":0},"
      "\"bw\":{\"s\":0,\"up_mbps\":0,\"dw_mbps\":0}}"));
  if (!doc) return nullptr;
  cJSON *d = doc.get();
  int ctrl;
  // Any nonzero first number reads as 1. A missing or unreadable line keeps 0.
  if (files.ctrl_line && ctrl_number(*files.ctrl_line, &ctrl) &&
      !ctl_set_number(d, "ctrl", ctrl != 0 ? 1 : 0))
    return nullptr;
  if (files.mode) {
    // The profile is trimmed and cut to kProfileKept characters.
    std::string profile = ctl_trim(*files.mode).substr(0, kProfileKept);
    cJSON *s = cJSON_CreateString(profile.c_str());
    if (!s || !cJSON_ReplaceItemInObjectCaseSensitive(d, "profile", s)) {
      cJSON_Delete(s);
      return nullptr;
    }
  }
  // A parse failure, for example when a word cut at kPfsMax ends inside the JSON, leaves every
  // fine_tune value at 0.
  if (files.pfs_line && files.pfs_line->compare(0, 6, "j:pfs:") == 0) {
    // the word after the prefix, as "%255s" reads it
    std::string rest = files.pfs_line->substr(6);
    size_t b = rest.find_first_not_of(" \t\r\n\v\f");
    std::string word;
    if (b != std::string::npos) {
      size_t e = rest.find_first_of(" \t\r\n\v\f", b);
      word = rest.substr(b, e == std::string::npos ? std::string::npos : e - b).substr(0, kPfsMax);
    }
    cjson_ptr pfs(word.empty() ? nullptr : cJSON_ParseWithLength(word.data(), word.size()));
    cJSON *fine = cJSON_GetObjectItemCaseSensitive(d, "fine_tune");
    const struct {
      const char *member, *source;
    } rows[] = {{"a", "1"}, {"g", "2"}, {"w", "3"}, {"s", "4"}, {"o", "5"}, {"a2", "6"}};
    for (const auto &r : rows) {
      const cJSON *v = fine_value(pfs.get(), r.source);
      if (v && !ctl_set_number(fine, r.member, v->valuedouble)) return nullptr;
    }
  }
  if (files.config2) {
    cjson_ptr c2(ctl_parse_json(*files.config2));
    cJSON *bw = cJSON_GetObjectItemCaseSensitive(d, "bw");
    if (cJSON_IsObject(c2.get())) {
      const cJSON *en = cJSON_GetObjectItemCaseSensitive(c2.get(), "enabled");
      // The bandwidth switch counts as on when "enabled" is a nonzero number or true.
      if ((cJSON_IsNumber(en) && en->valuedouble != 0) || cJSON_IsTrue(en)) {
        if (!ctl_set_number(bw, "s", 1)) return nullptr;
      }
      const cJSON *mbps = cJSON_GetObjectItemCaseSensitive(c2.get(), "bw_mbps");
      // bw_mbps is read as [up, down]. A missing or non-number entry keeps 0.
      const cJSON *up = cJSON_IsArray(mbps) ? cJSON_GetArrayItem(mbps, 0) : nullptr;
      const cJSON *dw = cJSON_IsArray(mbps) ? cJSON_GetArrayItem(mbps, 1) : nullptr;
      if (cJSON_IsNumber(up) && !ctl_set_number(bw, "up_mbps", up->valuedouble)) return nullptr;
      if (cJSON_IsNumber(dw) && !ctl_set_number(bw, "dw_mbps", dw->valuedouble)) return nullptr;
    }
  }
  return doc.release();
}

int qoe_on(int, char **, cJSON **) {
  proc_write_line(keel_proc_path(kEnabled).c_str(), "%s", "1");
  return KEELCTL_OK;
}

int qoe_off(int, char **, cJSON **) {
  proc_write_line(keel_proc_path(kEnabled).c_str(), "%s", "0");
  return KEELCTL_OK;
}

int qoe_set(int, char **, cJSON **) {
  ctl_plan plan;
  int rc = qoe_set_plan(g_qoe, &plan);
  if (rc != KEELCTL_OK) return rc;
  // Written only after the whole plan is accepted, so a refused option writes none of its lines.
  plan.write();
  return KEELCTL_OK;
}

int qoe_get(int, char **, cJSON **out) {
  qoe_files files;
  files.ctrl_line = ctl_find_line(kCtrl, "j:qoe:");
  char head[128];
  // qos_mode is read through a fixed buffer rather than ctl_read. A failed read leaves mode
  // absent, so profile stays "".
  if (file_read_head(keel_proc_path(kMode).c_str(), head, sizeof(head)) >= 0) files.mode = head;
  files.pfs_line = ctl_find_line(kConfig, "j:pfs:");
  files.config2 = ctl_read(kConfig2);
  cJSON *doc = qoe_reading(files);
  if (!doc) return KEELCTL_NO_MEMORY;
  *out = doc;
  return KEELCTL_OK;
}

int mod_qoe_main(int argc, char **argv, cJSON **out) {
  static const char *const usages[] = {"keeltool qoe <ACTION> [ARGS]", nullptr};
  static const keelctl_action actions[] = {
      {"on", qoe_on}, {"off", qoe_off}, {"get", qoe_get}, {"set", qoe_set}, {nullptr, nullptr},
  };
  g_qoe = qoe_options{};
  const argparse_option options[] = {
      OPT_HELP(),
      OPT_ROW(ARGPARSE_OPT_BOOLEAN, 'v', "version", &g_qoe.version),
      OPT_ROW(ARGPARSE_OPT_BOOLEAN, 0, "ctrl", &g_qoe.ctrl, "The control function", record_given,
              QOE_GIVEN_CTRL),
      OPT_ROW(ARGPARSE_OPT_STRING, 0, "profile", &g_qoe.profile),
      OPT_ROW(ARGPARSE_OPT_STRING, 0, "fine-tune", &g_qoe.fine_tune),
      OPT_ROW(ARGPARSE_OPT_BOOLEAN, 0, "bw", &g_qoe.bw, "", record_given, QOE_GIVEN_BW),
      OPT_ROW(ARGPARSE_OPT_INTEGER, 0, "up", &g_qoe.up, "", record_given, QOE_GIVEN_UP),
      OPT_ROW(ARGPARSE_OPT_INTEGER, 0, "dw", &g_qoe.dw, "", record_given, QOE_GIVEN_DW),
      OPT_END(),
  };
  keelctl_module_frame frame = {options, usages, "\nBrief:", "\n", actions, true, [] {
                                  // ctrl defaults to 1 when --ctrl is not given. --profile,
                                  // --fine-tune and --version record no given bit, so they are
                                  // seen only through non-null or nonzero values.
                                  if (!(g_qoe.given & QOE_GIVEN_CTRL)) g_qoe.ctrl = 1;
                                }};
  return keelctl_module_run(frame, argc, argv, out);
}

// Module keel: framework start, stop and status.
#include "modules/keel.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <optional>
#include <thread>

#include "keelctl.h"
#include "modules/cs.h"
#include "modules/log.h"
#include "modules/sig.h"
#include "utils.h"

namespace {

// A fixed path that is not built with keel_proc_path, so keel_proc_dir_set does not move it.
constexpr const char *kKctrl = "/proc/keel/kctrl";
// 50 checks 100 ms apart let keel_stop wait about 5 seconds for keel_service to exit.
constexpr int kStopChecks = 50;
constexpr int kStopCheckMs = 100;

// Filled from the configuration and then by argparse; keel_on completes it and keel_start reads
// it.
keel_start_record g_keel;

int count_given(struct argparse *, const struct argparse_option *option) {
  // The bit lets keel_on tell an explicit --max-conn-count or --max-cache-size, including 0, from
  // one that was not given.
  g_keel.given |= static_cast<int>(option->data);
  g_keel.given_count++;
  return 0;
}

const char *or_empty(const char *s) { return s ? s : ""; }

std::string module_path(const keelctl_config &c, const char *name) {
  // For example, the name "keel" gives "<klib>/keel.ko".
  return c.klib + "/" + name + ".ko";
}

int insmod(const keelctl_config &c, const char *name, std::vector<std::string> params = {}) {
  std::vector<std::string> args{module_path(c, name)};
  args.insert(args.end(), params.begin(), params.end());
  return run_program("insmod", args);
}

// Skips blanks; reads an optionally signed decimal int. False on overflow
// or when no digit follows.
bool read_int(const char **pp, int *out) {
  const char *p = *pp;
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n' || *p == '\v' || *p == '\f') p++;
  bool neg = false;
  // The sign is consumed before the digit check, so a lone "-" or "+" is refused.
  if (*p == '+' || *p == '-') neg = *p++ == '-';
  if (*p < '0' || *p > '9') return false;
  long long v = 0;
  for (; *p >= '0' && *p <= '9'; p++) {
    v = v * 10 + (*p - '0');
    // The limit is INT_MAX + 1 so that the magnitude of INT_MIN fits, and it also keeps v from
    // overflowing long long. "-2147483648" passes, while "2147483648" is refused below.
    if (v > static_cast<long long>(INT_MAX) + 1) return false;
  }
  if (neg) v = -v;
  if (v > INT_MAX || v < INT_MIN) return false;
  *out = static_cast<int>(v);
  *pp = p;
  return true;
}

// One line of app.id.
void appid_line(appid_table *t, const char *line) {
  const char *p = line;
  if (*p == '#') {
    // "#%d,%d,%31s": a category heading with three fields
    p++;
    int cat, second;
    // A heading needs two ints, each followed by a comma. The p++ moves on even when the comma
    // check fails, but the line is then dropped.
    if (!read_int(&p, &cat) || *p++ != ',' || !read_int(&p, &second) || *p++ != ',') return;
    while (*p == ' ' || *p == '\t') p++;
    // The name is only required to be present; it is not stored, and a CR left by a CRLF line
    // counts as no name.
    if (!*p || *p == '\r') return;  // no name
    // A category outside 0..127 is ignored while the line is still accepted, so the ids that
    // follow keep the previous category.
    if (cat >= 0 && cat <= 127) t->current = cat;
    return;
  }
  // "%d:": an application id
  int id;
  // Only the leading int is read, and the text after it is not checked; an id outside 0..65535
  // skips the line.
  if (!read_int(&p, &id) || id < 0 || id > 65535) return;
  // A later line for the same id overwrites its category. count rises for every accepted line,
  // duplicates included.
  t->category[static_cast<size_t>(id)] = static_cast<uint8_t>(t->current);
  if (id > t->max_id) t->max_id = id;
  t->count++;
}

// The trimmed head of a /proc file (at most 127 bytes), empty when unreadable.
std::string head_trimmed(const char *path) {
  char buf[128];
  if (file_read_head(path, buf, sizeof(buf)) < 0) return {};
  std::string s(buf);
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  // For example, "  eth0\n" gives "eth0".
  return s.substr(b, e - b + 1);
}

// One module parameter. A list with blanks is quoted so that the kernel
// takes it as one value (the names themselves hold no quotes).
std::string param(const char *name, const char *value) {
  std::string v = or_empty(value);
  // Only a space triggers quoting: "eth0 eth1" gives ifup="eth0 eth1". A null value gives "ifup=".
  if (v.find(' ') != std::string::npos) v = "\"" + v + "\"";
  return std::string(name) + "=" + v;
}

// Letters, digits and _ . - @ : only; the lack of blanks and quotes keeps the quoting in param
// intact.
bool iflist_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-' || c == '@' || c == ':';
}

}  // namespace

keel_start_record &keel_current_record() { return g_keel; }

void appid_parse(appid_table *table, const std::string &text) {
  size_t pos = 0;
  while (pos < text.size()) {
    // Lines are split at LF only; a CR left at the end is handled by the heading check and stops
    // read_int on id lines.
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    appid_line(table, line.c_str());
    pos = end + 1;
  }
}

int appid_load(appid_table *table, const char *path) {
  std::string text;
  // Returns 4 for a null path or an unreadable file; appid_apply passes this on and writes
  // nothing.
  if (!path || file_read_all(path, &text) != 0) return 4;
  appid_parse(table, text);
  return 0;
}

int appid_apply(const char *path, const char *control_file) {
  appid_table t;
  int rc = appid_load(&t, path);
  if (rc) return rc;
  // One line is written for each id with a nonzero category. Ids left at 0 get no line, which
  // relies on the reset that keel_start writes first.
  for (int id = 0; id <= 65535; id++) {
    uint8_t cat = t.category[static_cast<size_t>(id)];
    if (cat) proc_write_line(control_file, "set-appid-c6y %d %hhu", id, cat);
  }
  return 0;
}

// The names are separated by single commas or spaces, each of 1 to 15 allowed characters. ""
// passes, but "eth0,", ",eth0", "eth0,,eth1" and a 16-character name fail.
int keel_iflist_valid(const char *text) {
  if (!text) return 0;
  int len = 0;
  for (const char *p = text;; p++) {
    if (*p == '\0' || *p == ',' || *p == ' ') {
      // an empty name is allowed only as the whole (empty) list
      if (len == 0 && p != text) return 0;
      if (len == 0 && *p != '\0') return 0;
      if (*p == '\0') return 1;
      len = 0;
    } else if (iflist_char(*p) && len < 15) {
      len++;
    } else {
      return 0;
    }
  }
}

int keel_start_service(const keel_start_record &rec) {
  const keelctl_config *c = g_keelctl.config.get();
  if (!c) return KEELCTL_BAD_ARG;
  // A null wan or lan list is passed as an empty argument, so the option is always present.
  std::vector<std::string> args{"--ini-file", c->ini_path,       "--sock-file", rec.keel_sock,
                                "--wan-devs", or_empty(rec.wan), "--lan-devs",  or_empty(rec.lan)};
  // The log options go in only when --log gave a file.
  if (rec.log_file) {
    args.insert(args.end(), {"--log-level", std::to_string(rec.log_level), "--log-file",
                             rec.log_file});
  }
  args.emplace_back("-d");
  if (run_program("keel_service", args) != 0) return KEELCTL_PARTLY_RUNNING;
  // A successful run whose process cannot then be found still counts as partly running.
  if (pid_of_process("keel_service") <= 0) return KEELCTL_PARTLY_RUNNING;
  return KEELCTL_OK;
}

int keel_insmod_core(const keel_start_record &rec) {
  const keelctl_config *c = g_keelctl.config.get();
  if (!c) return KEELCTL_BAD_ARG;
  // Values of zero or below fall back to 20000 flows and a 5 MiB cache.
  int flows = rec.max_conn_count > 0 ? rec.max_conn_count : 20000;
  int cache = rec.max_cache_size > 0 ? rec.max_cache_size : 5;
  std::vector<std::string> params{"workdir=" + g_keelctl.workdir,
                                  param("ifup", rec.wan),
                                  param("ifdw", rec.lan),
                                  param("hw_up_if", rec.hw_wan),
                                  param("hw_dw_if", rec.hw_lan),
                                  "flows=" + std::to_string(flows),
                                  "cache_mb=" + std::to_string(cache)};
  return insmod(*c, "keel", params) == 0 ? KEELCTL_OK : KEELCTL_PARTLY_RUNNING;
}

int keel_start(keel_start_record *rec) {
  const keelctl_config *c = g_keelctl.config.get();
  if (!c) return KEELCTL_BAD_ARG;
  // A framework that is already fully running counts as a successful start; one that is partly
  // running is refused.
  if (keel_all_running()) return KEELCTL_OK;
  if (!keel_none_running()) return KEELCTL_PARTLY_RUNNING;

  // Only interface-name lists and our own folder go into module parameters.
  for (const char *list : {rec->wan, rec->lan, rec->hw_wan, rec->hw_lan}) {
    if (list && !keel_iflist_valid(list)) return KEELCTL_BAD_ARG;
  }
  // workdir goes into a module parameter unquoted, so any blank or quote in it refuses the start.
  if (g_keelctl.workdir.find_first_of(" \t\r\n\"'") != std::string::npos)
    return KEELCTL_BAD_ARG;

  for (const char *m : {"vtools", "vbus", "aqua"}) {
    // Helper modules are loaded only when module_loaded reports 0, and their insmod results do not
    // affect the start.
    if (module_loaded(m) == 0) insmod(*c, m);
  }

  // The order is keel_service, the core, flowlogk, keellogd, pktor, hostor; the first failure
  // skips every step after it.
  int rc = keel_start_service(*rec);
  if (rc == KEELCTL_OK) rc = keel_insmod_core(*rec);
  if (rc == KEELCTL_OK && insmod(*c, "flowlogk") != 0) rc = KEELCTL_FAILED;
  if (rc == KEELCTL_OK) {
    // A leftover socket file is removed before keellogd is started on the same path.
    if (path_exists(rec->keellogd_sock.c_str())) unlink(rec->keellogd_sock.c_str());
    if (run_program("keellogd", {"--sock-file", rec->keellogd_sock, "--max-cache-size",
                                 std::to_string(rec->max_cache_size)}) != 0)
      rc = KEELCTL_FAILED;
  }
  if (rc == KEELCTL_OK && insmod(*c, "pktor") != 0) rc = KEELCTL_FAILED;
  if (rc == KEELCTL_OK && insmod(*c, "hostor") != 0) rc = KEELCTL_FAILED;
  if (rc != KEELCTL_OK) {
    // Any failure undoes the start with keel_stop, whose steps run quietly and ignore their
    // results, so parts never started do no harm.
    keel_stop();
    return rc;
  }

  // Settings: their results do not fail the start.
  if (rec->qoe) proc_write_line("/proc/keel/qos_enabled", "%s", "1");
  if (rec->iam) proc_write_line("/proc/keel/iam_enabled", "%s", "1");
  if (rec->cs) cs_enable(rec->keel_sock.c_str());
  if (rec->qoe_profile) proc_write_line("/proc/keel/qos_mode", "%s", rec->qoe_profile);
  if (rec->skbmark) proc_write_line("/proc/keel/rtk", "j:skb:%s", rec->skbmark);

  // The reset comes first, so ids missing from app.id lose any category they had before.
  proc_write_line(kKctrl, "%s", "reset-appid-c6y");
  std::string app_id = c->var + "/app.id";
  // A path longer than 255 characters is skipped without an error.
  if (app_id.size() <= 255) appid_apply(app_id.c_str(), kKctrl);

  if (!rec->app_xdb.empty()) sig_load_app_xdb(rec->app_xdb.c_str());
  if (!rec->keel_xdb.empty()) sig_load_keel_xdb(rec->keel_xdb.c_str());
  if (!rec->mal_xdb.empty()) sig_load_mal_xdb(rec->mal_xdb.c_str());
  if (!rec->keel_xr.empty()) sig_load_xr(rec->keel_xr.c_str());

  // Logging and the core are enabled only after every setting and signature has been applied.
  flowlogk_enable();
  proc_write_line(kKctrl, "%s", "enable");
  return KEELCTL_OK;
}

int keel_stop() {
  // Stopping runs in the reverse order of keel_start: the core is disabled before keellogd, the
  // modules and keel_service are stopped.
  flowlogk_disable();
  proc_write_line(kKctrl, "%s", "disable");
  run_program("killall", {"keellogd"}, RUN_QUIET);
  for (const char *m : {"flowlogk", "hostor", "pktor", "keel"}) run_program("rmmod", {m}, RUN_QUIET);
  int pid = pid_of_process("keel_service");
  if (pid > 0) {
    // SIGINT comes first; the wait and killall happen only if the process is still found right
    // afterwards. killall then runs after the wait even if the process has exited meanwhile.
    run_program("kill", {"-2", std::to_string(pid)}, RUN_QUIET);
    if (pid_of_process("keel_service") > 0) {
      for (int i = 0; i < kStopChecks; i++) {
        if (pid_of_process("keel_service") <= 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(kStopCheckMs));
      }
      run_program("killall", {"keel_service"}, RUN_QUIET);
    }
  }
  return KEELCTL_OK;
}

int keel_status_readings(cJSON *doc, const char *keel_dir) {
  const std::string dir = keel_dir;
  cJSON *settings = cJSON_GetObjectItemCaseSensitive(doc, "settings");
  // the decimal number the file begins with; text after it does not count
  int conn = 0;
  std::string conn_text = head_trimmed((dir + "/conn_max").c_str());
  const char *p = conn_text.c_str();
  if (!read_int(&p, &conn)) conn = 0;
  long long maxb = 0;
  std::string fc;
  if (file_read_all((dir + "/fc_ctrl").c_str(), &fc) == 0) {
    cjson_ptr j(cJSON_ParseWithLength(fc.data(), fc.size()));
    const cJSON *m = j ? cJSON_GetObjectItemCaseSensitive(j.get(), "maxb") : nullptr;
    // maxb is in bytes and is range-checked before the conversion. It is reported in MiB via >>
    // 20, so 5242880 shows as 5.
    if (cJSON_IsNumber(m) && m->valuedouble >= 0 && m->valuedouble < 9.0e18)
      maxb = static_cast<long long>(m->valuedouble);
  }
  // The && chain stops at the first failed replace. Each member must already exist, which the
  // template in keel_status ensures.
  bool ok = cJSON_ReplaceItemInObjectCaseSensitive(doc, "s", cJSON_CreateNumber(1)) &&
            cJSON_ReplaceItemInObjectCaseSensitive(
                doc, "spid", cJSON_CreateNumber(pid_of_process("keel_service"))) &&
            cJSON_ReplaceItemInObjectCaseSensitive(
                doc, "wan", cJSON_CreateString(head_trimmed((dir + "/malnet_up").c_str()).c_str())) &&
            cJSON_ReplaceItemInObjectCaseSensitive(
                doc, "lan", cJSON_CreateString(head_trimmed((dir + "/malnet_dw").c_str()).c_str())) &&
            settings &&
            cJSON_ReplaceItemInObjectCaseSensitive(settings, "max_conn_count",
                                                   cJSON_CreateNumber(conn)) &&
            cJSON_ReplaceItemInObjectCaseSensitive(
                settings, "max_cache_size", cJSON_CreateNumber(static_cast<double>(maxb >> 20)));
  return ok ? KEELCTL_OK : KEELCTL_NO_MEMORY;
}

int keel_status(cJSON **out) {
  // The template holds the values reported when the framework is not fully running: s 0, spid 0
  // and empty wan and lan.
  cjson_ptr doc(cJSON_Parse(
      "{\"s\":0,\"spid\":0,\"wan\":\"\",\"lan\":\"\","
      "\"settings\":{\"max_conn_count\":0,\"max_cache_size\":0}}"));
  if (!doc) return KEELCTL_NO_MEMORY;
  char version[64];
  // The version text is cut to 63 characters.
  snprintf(version, sizeof(version), "%s-%s", KEELCTL_VERSION, KEELCTL_BUILD_TAG);
  if (!cJSON_AddStringToObject(doc.get(), "v", version)) return KEELCTL_NO_MEMORY;
  if (keel_all_running()) {
    int rc = keel_status_readings(doc.get(), "/proc/keel");
    if (rc != KEELCTL_OK) return rc;
  }
  *out = doc.release();
  return KEELCTL_OK;
}

int keel_set_conn_max(int n) {
  proc_write_line("/proc/keel/conn_max", "%d", n);
  return KEELCTL_OK;
}

int keel_set_cache_size(int mib) {
  // The value is clamped to 0..1024 MiB, so 2048 becomes 1024, and the same figure goes to all
  // four tables and to keellogd.
  if (mib < 0) mib = 0;
  if (mib > 1024) mib = 1024;
  for (const char *f : {"/proc/keel/fc_ctrl", "/proc/keel/dst_ctrl", "/proc/keel/neighbor_ctrl",
                        "/proc/keel/mac_ctrl"})
    proc_write_line(f, "set-entry-mbytes %d", mib);
  const keelctl_config *c = g_keelctl.config.get();
  if (c) log_set_max_size(c->keellogd_sock.c_str(), mib);
  return KEELCTL_OK;
}

int keel_on(int, char **, cJSON **) {
  const keelctl_config *c = g_keelctl.config.get();
  if (!c) return KEELCTL_BAD_ARG;
  // The start goes ahead only when keel_require_running reports not running; any other result,
  // success included, is returned unchanged.
  int rc = keel_require_running();
  if (rc != KEELCTL_NOT_RUNNING) return rc;
  keel_start_record *r = &g_keel;
  // A negative --log-level falls back to the level in the configuration.
  if (r->log_level < 0) r->log_level = c->log_level;
  if (!r->wan && c->wan) r->wan = c->wan->c_str();
  if (!r->lan && c->lan) r->lan = c->lan->c_str();
  if (!r->hw_wan && c->hwwan) r->hw_wan = c->hwwan->c_str();
  if (!r->hw_lan && c->hwlan) r->hw_lan = c->hwlan->c_str();
  // The given bits keep an explicit --max-conn-count 0 from being replaced by the configuration
  // value.
  if (!(r->given & KEEL_GIVEN_CONN)) r->max_conn_count = c->max_conn_count;
  if (!(r->given & KEEL_GIVEN_CACHE)) r->max_cache_size = c->max_cache_size;
  // The signature files, the app.id path and the socket paths always come from the configuration.
  r->keel_xdb = c->keel_xdb;
  r->mal_xdb = c->mal_xdb;
  r->app_xdb = c->app_xdb;
  r->keel_xr = c->keel_xr;
  r->app_id = c->app_id;
  r->keel_sock = c->keel_sock;
  r->keellogd_sock = c->keellogd_sock;
  return keel_start(r);
}

int keel_off(int, char **, cJSON **) { return keel_stop(); }

int keel_get(int, char **, cJSON **out) { return keel_status(out); }

int keel_set(int, char **, cJSON **) {
  int rc = keel_require_running();
  return rc != KEELCTL_OK ? rc : KEELCTL_OK;
}

int mod_keel_main(int argc, char **argv, cJSON **out) {
  static const char *const usages[] = {"keelctl keel <ACTION> [ARGS]", nullptr};
  static const keelctl_action actions[] = {
      {"on", keel_on},
      {"off", keel_off},
      {"get", keel_get},
      {"set", keel_set},
      {nullptr, nullptr},
  };
  // The record is reset and then seeded from the configuration, so the command-line switches
  // parsed next can change the configured booleans.
  g_keel = keel_start_record{};
  if (const keelctl_config *c = g_keelctl.config.get()) {
    g_keel.log_level = c->log_level;
    g_keel.qoe = c->qoe;
    g_keel.iam = c->iam;
    g_keel.cs = c->cs;
  }
  const argparse_option options[] = {
      OPT_HELP(),
      OPT_ROW(ARGPARSE_OPT_BOOLEAN, 0, "qos", &g_keel.qos),
      OPT_ROW(ARGPARSE_OPT_BOOLEAN, 0, "qoe", &g_keel.qoe),
      OPT_ROW(ARGPARSE_OPT_BOOLEAN, 0, "iam", &g_keel.iam),
      OPT_ROW(ARGPARSE_OPT_BOOLEAN, 0, "cs", &g_keel.cs),
      OPT_ROW(ARGPARSE_OPT_STRING, 0, "wan", &g_keel.wan),
      OPT_ROW(ARGPARSE_OPT_STRING, 0, "lan", &g_keel.lan),
      OPT_ROW(ARGPARSE_OPT_STRING, 0, "hw-wan", &g_keel.hw_wan),
      OPT_ROW(ARGPARSE_OPT_STRING, 0, "hw-lan", &g_keel.hw_lan),
      OPT_ROW(ARGPARSE_OPT_INTEGER, 0, "max-conn-count", &g_keel.max_conn_count, "", count_given,
              KEEL_GIVEN_CONN),
      OPT_ROW(ARGPARSE_OPT_INTEGER, 0, "max-cache-size", &g_keel.max_cache_size, "", count_given,
              KEEL_GIVEN_CACHE),
      OPT_ROW(ARGPARSE_OPT_STRING, 0, "log", &g_keel.log_file),
      OPT_ROW(ARGPARSE_OPT_INTEGER, 0, "log-level", &g_keel.log_level),
      OPT_END(),
  };
  keelctl_module_frame frame = {options, usages,
                                "\nACTION:\n\n    on\n    off\n    get\n    set\n\nARGS:", nullptr,
                                actions, false, nullptr};
  return keelctl_module_run(frame, argc, argv, out);
}

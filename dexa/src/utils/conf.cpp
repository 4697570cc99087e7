// The configuration record: defaults, INI file, validation and dump.
#include "utils/conf.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cstdarg>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <iniparser/iniparser.h>
}

#include "utils/str.h"
#include "vlog.h"

namespace {

dexa_config g_config;
// Guards the WAN list, which the control thread may replace while others
// read it.
std::mutex g_wan_mu;
// Set by config_validate when a required field is missing.
bool g_incomplete = false;

// The record's level and the logger's, without a word.
void store_debuglevel(int level) {
  __atomic_store_n(&g_config.debug_level, level, __ATOMIC_RELAXED);
  vlog_set_level(level);
}

// Copies value into a fixed field when it fits; a value that would have to
// be cut is refused (false) and the field keeps what it had.
template <size_t N>
bool set_str(char (&field)[N], const char *value) {
  size_t len = strnlen(value, N);
  if (len >= N) return false;
  memcpy(field, value, len + 1);
  return true;
}

template <size_t N>
void set_default(char (&field)[N], const char *value) {
  // Built-in defaults always fit.
  snprintf(field, N, "%s", value);
}

// The program's folder. The whole link is read first: the program's own name
// may make it longer than the field although the folder fits. A folder too
// long for the field leaves it empty.
void read_work_dir(dexa_config &c) {
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof exe) return;  // unreadable: empty
  exe[n] = '\0';
  char *slash = strrchr(exe, '/');
  if (slash == nullptr) return;
  *slash = '\0';
  set_str(c.work_dir, exe);
}

// Reads a whole number as iniparser reads integers (decimal, or 0x and 0
// prefixed); false for anything else. Values beyond long long saturate and
// so fail every range check.
bool parse_number(const char *text, long long *out) {
  errno = 0;
  char *end = nullptr;
  long long v = strtoll(text, &end, 0);
  if (end == text) return false;
  while (*end == ' ' || *end == '\t') end++;
  if (*end != '\0') return false;
  *out = v;
  return true;
}

// The words a boolean setting is written with. iniparser reads any text by
// its first letter (y, t, 1 or n, f, 0) and nothing else.
bool is_boolean_word(const char *v) {
  static const char *const words[] = {"yes", "no", "true", "false", "1", "0", "y", "n", "t", "f"};
  for (const char *w : words)
    if (strcasecmp(v, w) == 0) return true;
  return false;
}

class IniReader {
 public:
  IniReader(dictionary *d, const char *path) : d_(d), path_(path) {}
  ~IniReader() { iniparser_freedict(d_); }
  IniReader(const IniReader &) = delete;
  IniReader &operator=(const IniReader &) = delete;

  // The key's text, or null when missing or empty.
  const char *text(const char *key) const {
    known(key);
    const char *v = iniparser_getstring(d_, key, nullptr);
    return (v && *v) ? v : nullptr;
  }

  // Marks a key as one of ours although this run does not read it (an
  // option given on the command line protects its field).
  void known(const char *key) const { known_.insert(key); }

  // Warns once for every key of the file that no reader asked for: a
  // misspelt or misplaced setting would otherwise keep its default unseen.
  void warn_unknown() const {
    const int nsec = iniparser_getnsec(d_);
    for (int i = 0; i < nsec; i++) {
      const char *sec = iniparser_getsecname(d_, i);
      if (sec == nullptr) continue;
      const int n = iniparser_getsecnkeys(d_, sec);
      if (n <= 0) continue;
      std::vector<const char *> keys(static_cast<size_t>(n), nullptr);
      if (iniparser_getseckeys(d_, sec, keys.data()) == nullptr) continue;
      for (const char *k : keys)
        if (k != nullptr && known_.count(k) == 0)
          vlog_warn("Unknown INI key %s in %s, ignored\n", k, path_);
    }
  }

  template <size_t N>
  void str(const char *key, char (&field)[N]) const {
    const char *v = text(key);
    if (v && !set_str(field, v))
      vlog_warn("INI value of %s is longer than %zu characters, ignored\n", key, N - 1);
  }

  // The integer at key when present, whole and within min..max.
  template <typename T>
  void num(const char *key, T &field, int32_t min, int32_t max) const {
    const char *v = text(key);
    if (v == nullptr) return;
    long long n;
    if (!parse_number(v, &n)) {
      vlog_warn("INI value of %s is not a number: %s, ignored\n", key, v);
      return;
    }
    if (n < min || n > max) {
      vlog_warn("INI value of %s out of range (%d-%d): %s, ignored\n", key, min, max, v);
      return;
    }
    field = static_cast<T>(n);
  }
  void positive(const char *key, int32_t &field) const { num(key, field, 1, INT32_MAX); }
  template <typename T>
  void port(const char *key, T &field) const { num(key, field, 1, 65535); }

  void flag(const char *key, int32_t &field) const {
    const char *v = text(key);
    if (v == nullptr) return;
    int b = iniparser_getboolean(d_, key, -1);
    if (!is_boolean_word(v)) {
      if (b == -1) {
        vlog_warn("INI value of %s is not a boolean: %s, ignored\n", key, v);
        return;
      }
      vlog_warn("INI value of %s is not a boolean: %s, read as %s\n", key, v, b ? "yes" : "no");
    }
    if (b != -1) field = b;
  }

 private:
  dictionary *d_;
  const char *path_;
  mutable std::set<std::string> known_;
};

void apply_ini(const IniReader &ini, dexa_config &c) {
  ini.str("fs:bin", c.bin_dir);
  ini.str("fs:run", c.run_dir);
  ini.str("fs:tmp", c.tmp_dir);
  ini.str("fs:share", c.share_dir);
  ini.port("dexa:ctl_port", c.ctl_port);
  ini.str("dexa:ctl_addr", c.ctl_addr);
  ini.positive("dexa:ctl_max_conns", c.ctl_max_conns);
  ini.positive("dexa:ctl_request_timeout", c.ctl_request_timeout);
  ini.positive("dexa:ctl_idle_timeout", c.ctl_idle_timeout);
  ini.known("dexa:clilist_file");
  ini.known("dexa:write_log");
  ini.known("dexa:daemon");
  ini.known("dexa:debuglevel");
  if (!(c.opt_flags & OPT_CLILIST)) ini.str("dexa:clilist_file", c.clilist_file);
  ini.flag("dexa:keep_cli", c.keep_cli);
  if (!(c.opt_flags & OPT_WRITE_LOG)) ini.flag("dexa:write_log", c.write_log);
  if (!(c.opt_flags & OPT_FOREGROUND)) ini.flag("dexa:daemon", c.daemon);
  if (!(c.opt_flags & OPT_DEBUG)) {
    // The record only: the logger keeps its level.
    int32_t level = c.debug_level;
    ini.num("dexa:debuglevel", level, DEXA_LOG_LEVEL_MIN, DEXA_LOG_LEVEL_MAX);
    __atomic_store_n(&c.debug_level, level, __ATOMIC_RELAXED);
  }
  if (const char *wan = ini.text("dexa:wan")) config_set_wan(wan);
  if (const char *lan = ini.text("dexa:lan")) {
    c.lan[0] = '\0';
    if (strcasecmp(lan, "auto") == 0) {
      c.lan_auto = 1;
    } else if (strcasecmp(lan, "none") == 0) {
      c.lan_auto = 0;
    } else if (!set_str(c.lan, lan)) {
      vlog_warn("INI value of %s is longer than %zu characters, ignored\n", "dexa:lan",
                sizeof c.lan - 1);
    }
  }
  int32_t filter = config_filter_wan();
  ini.flag("dexa:filter_wan", filter);
  config_set_filter_wan(filter);
  ini.positive("dexa:clis_modify_interval", c.clis_modify_interval);
  ini.positive("dexa:nics_expired_time", c.nics_expired_time);
  ini.positive("dexa:max_nics", c.max_nics);
  ini.positive("dexa:max_hosts", c.max_hosts);
  ini.str("hostor:path", c.hostor_path);
  ini.positive("hostor:check_interval", c.hostor_check_interval);
  ini.positive("hostor:renew_interval", c.hostor_renew_interval);
  ini.positive("hostor:exec_timeout", c.hostor_exec_timeout);
  ini.str("keel:mac_cache_path", c.keel_mac_cache_path);
  ini.str("keel:mac_ctrl_path", c.keel_mac_ctrl_path);
  ini.positive("keel:check_interval", c.keel_check_interval);
  ini.str("mqtt:broker_addr", c.mqtt_broker_addr);
  ini.port("mqtt:broker_port", c.mqtt_broker_port);
  ini.positive("mdns:max_rows", c.mdns_max_rows);
  ini.positive("mdns:scan_interval", c.mdns_scan_interval);
  ini.positive("mdns:read_interval", c.mdns_read_interval);
  ini.positive("mdns:clean_interval", c.mdns_clean_interval);
  ini.port("upnp:port", c.upnp_port);
  ini.positive("upnp:scan_interval", c.upnp_scan_interval);
  ini.positive("upnp:sync_interval", c.upnp_sync_interval);
  ini.positive("upnp:clean_interval", c.upnp_clean_interval);
  ini.positive("upnp:timeout", c.upnp_timeout);
}

// iniparser's own complaints (a line it cannot read, with its number) go to
// the log instead of standard error, which a daemon has closed.
__attribute__((format(printf, 1, 2))) int ini_error(const char *format, ...) {
  char line[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  size_t n = strlen(line);
  while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
  vlog_warn("%s\n", line);
  return 0;
}

void config_hasstring(const char *label, const char *value) {
  if (value == nullptr || *value == '\0') {
    vlog_err("%s is empty\n", label);
    g_incomplete = true;
  }
}

const char *yes_no(bool b) { return b ? "Yes" : "No"; }

}  // namespace

dexa_config *config_get() { return &g_config; }

void config_set_defaults() {
  dexa_config &c = g_config;
  memset(&c, 0, sizeof c);
  g_incomplete = false;
  read_work_dir(c);
  set_default(c.bin_dir, "/bin");
  set_default(c.run_dir, "/run");
  set_default(c.tmp_dir, "/tmp");
  set_default(c.share_dir, "/share");
  c.ctl_port = 34567;
  set_default(c.ctl_addr, "127.0.0.1");
  c.ctl_max_conns = 64;
  c.ctl_request_timeout = 10;
  c.ctl_idle_timeout = 60;
  c.daemon = 1;
  c.filter_wan = 1;
  c.max_nics = DEXA_MAX_NICS;
  c.max_hosts = DEXA_MAX_HOSTS;
  set_default(c.hostor_path, "/sbin/hostor");
  c.hostor_check_interval = 600;
  c.hostor_renew_interval = 3600;
  set_default(c.keel_mac_cache_path, "/proc/keel/mac_info");
  set_default(c.keel_mac_ctrl_path, "/proc/keel/mac_ctrl");
  c.keel_check_interval = 60;
  c.mdns_scan_interval = 600;
  c.mdns_read_interval = 60;
  c.mdns_clean_interval = 300;
  c.upnp_port = 5000;
  c.upnp_scan_interval = 60;
  c.upnp_sync_interval = 60;
  c.upnp_clean_interval = 60;
  c.upnp_timeout = 5;
  // The built-in level, set quietly: a line about it would come before
  // anything the user asked for (the usage text of -h, say).
  store_debuglevel(6);
  config_set_wan("eth0");
}

int config_read(const char *path) {
  if (path == nullptr || *path == '\0') return -1;
  // iniparser says only that it failed: find the reason first. A folder or
  // a device would load as an empty file and leave every default unsaid.
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    vlog_err("Cannot read configuration file %s: %s\n", path, strerror(errno));
    return -1;
  }
  struct stat st {};
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  close(fd);
  if (!regular) {
    vlog_err("Cannot read configuration file %s: not a regular file\n", path);
    return -1;
  }
  iniparser_set_error_callback(ini_error);
  dictionary *d = iniparser_load(path);
  if (d == nullptr) {
    vlog_err("Cannot read configuration file %s: not a valid INI file\n", path);
    return -1;
  }
  {
    IniReader ini(d, path);
    apply_ini(ini, g_config);
    ini.warn_unknown();
  }
  vlog_info("Done reading configuration INI file '%s'\n", path);
  return 0;
}

std::vector<std::string> config_default_paths() {
  const std::string work = g_config.work_dir;
  return {
      "/usr/keel/dexa.ini",
      work + "/dexa.ini",
      work + "/../etc/dexa.ini",
      "/usr/local/etc/dexdb/dexa.ini",
      "/usr/local/etc/dexa.ini",
      "/etc/dexdb/dexa.ini",
      "/etc/dexa.ini",
      "/usr/share/dexdb/dexa.ini",
  };
}

int config_read_default() {
  for (const std::string &path : config_default_paths()) {
    if (access(path.c_str(), R_OK) != 0) continue;
    // The first readable file decides, loadable or not.
    if (config_read(path.c_str()) != 0) {
      vlog_err("Failed to read INI file %s\n", path.c_str());
      return -1;
    }
    if (!set_str(g_config.ini_path, path.c_str()))
      g_config.ini_path[0] = '\0';  // too long to show whole; the file was read
    vlog_info("Success load INI file %s\n", path.c_str());
    return 0;
  }
  vlog_warn("Could not find configuration file in any of the expected locations.\n");
  return -1;
}

void config_validate() {
  config_hasstring("HOSTOR path", g_config.hostor_path);
  int wan_count;
  {
    std::lock_guard<std::mutex> lock(g_wan_mu);
    wan_count = g_config.wan_count;
  }
  if (wan_count <= 0) {
    vlog_err("WAN interfaces is not set\n");
    g_incomplete = true;
  }
  if (g_incomplete) {
    vlog_err("Configuration is not complete, exit\n");
    exit(1);
  }
}

int config_set_wan(const char *text) {
  if (text == nullptr || *text == '\0') return -1;
  std::vector<std::string> names;
  const char *p = text;
  for (;;) {
    const char *comma = strchr(p, ',');
    const size_t len = comma ? static_cast<size_t>(comma - p) : strlen(p);
    // A name before a comma counts from 2 characters, the last one from 1.
    const bool take = comma ? len >= 2 : len >= 1;
    if (take) {
      std::string token(p, len);
      std::vector<char> name(token.size() + 1);
      str_trim_copy(name.data(), name.size(), token.c_str(), token.size());
      const size_t nlen = strlen(name.data());
      if (nlen == 0) {
        // blanks only: no name
      } else if (nlen >= DEXA_WAN_NAME_SIZE) {
        vlog_warn("WAN interface name too long, ignored: %s\n", name.data());
      } else if (names.size() >= static_cast<size_t>(DEXA_WAN_MAX)) {
        vlog_warn("More than %d WAN interfaces, ignored: %s\n", DEXA_WAN_MAX, name.data());
      } else {
        names.emplace_back(name.data());
      }
    }
    if (comma == nullptr) break;
    p = comma + 1;
  }
  std::lock_guard<std::mutex> lock(g_wan_mu);
  memset(g_config.wan, 0, sizeof g_config.wan);
  g_config.wan_count = static_cast<int32_t>(names.size());
  for (size_t i = 0; i < names.size(); i++) set_str(g_config.wan[i], names[i].c_str());
  return 0;
}

std::vector<std::string> config_wan_names() {
  std::lock_guard<std::mutex> lock(g_wan_mu);
  std::vector<std::string> names;
  for (int i = 0; i < g_config.wan_count && i < DEXA_WAN_MAX; i++) names.emplace_back(g_config.wan[i]);
  return names;
}

int config_set_filter_wan(int flag) {
  __atomic_store_n(&g_config.filter_wan, flag, __ATOMIC_RELAXED);
  return 0;
}

int config_filter_wan() { return __atomic_load_n(&g_config.filter_wan, __ATOMIC_RELAXED); }

int set_debuglevel(int level) {
  if (level < DEXA_LOG_LEVEL_MIN || level > DEXA_LOG_LEVEL_MAX) {
    vlog_warn("Debug level out of range: %d (valid range: %d-%d)\n", level, DEXA_LOG_LEVEL_MIN,
              DEXA_LOG_LEVEL_MAX);
    return 1;
  }
  store_debuglevel(level);
  vlog_info("Debug level set to %d\n", level);
  return 0;
}

void config_dump(FILE *out) {
  if (out == nullptr) out = stdout;
  const dexa_config &c = g_config;
  time_t now = time(nullptr);
  struct tm tm {};
  gmtime_r(&now, &tm);
  fprintf(out, "DEXDB configurations (%d-%02d-%02d %02d:%02d:%02d):\n", tm.tm_year + 1900,
          tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  fprintf(out, "  Work directory: \"%s\"\n", c.work_dir);
  fprintf(out, "  INI file: \"%s\"\n", c.ini_path);
  fprintf(out, "  Controller port: %d\n", static_cast<int>(c.ctl_port));
  fprintf(out, "  Keep clients: %s\n", yes_no(c.keep_cli));
  fprintf(out, "  Client list file: \"%s\"\n", c.clilist_file);
  fprintf(out, "  Record mode: %s\n", yes_no(c.record_mode));
  fprintf(out, "  Write log: %s\n", yes_no(c.write_log));
  fprintf(out, "  Daemon: %s\n", yes_no(c.daemon));
  fprintf(out, "  Test mode: %s\n", yes_no(c.test_mode));
  fprintf(out, "  Debug level: %d\n", static_cast<int>(__atomic_load_n(&c.debug_level, __ATOMIC_RELAXED)));
  {
    std::lock_guard<std::mutex> lock(g_wan_mu);
    fprintf(out, "  WAN interfaces count: %d\n", static_cast<int>(c.wan_count));
    for (int i = 0; i < c.wan_count && i < DEXA_WAN_MAX; i++) fprintf(out, "  WAN %d: %s\n", i + 1, c.wan[i]);
  }
  fprintf(out, "  LAN interface auto: %s\n", yes_no(c.lan_auto));
  fprintf(out, "  LAN interface string: \"%s\"\n", c.lan);
  fprintf(out, "  Filter data from WAN: %s\n", yes_no(config_filter_wan()));
  fprintf(out, "  Client modify interval: %d\n", static_cast<int>(c.clis_modify_interval));
  fprintf(out, "  NICs expired time: %d\n", static_cast<int>(c.nics_expired_time));
  fprintf(out, "\n");
  fprintf(out, "  HOSTOR path: \"%s\"\n", c.hostor_path);
  fprintf(out, "  HOSTOR check interval: %d\n", static_cast<int>(c.hostor_check_interval));
  fprintf(out, "  HOSTOR renew interval: %d\n", static_cast<int>(c.hostor_renew_interval));
  fprintf(out, "  HOSTOR execution timeout: %d\n", static_cast<int>(c.hostor_exec_timeout));
  fprintf(out, "\n");
  fprintf(out, "  KEEL MAC cache path: \"%s\"\n", c.keel_mac_cache_path);
  fprintf(out, "  KEEL MAC control path: \"%s\"\n", c.keel_mac_ctrl_path);
  fprintf(out, "  KEEL check interval: %d\n", static_cast<int>(c.keel_check_interval));
  fprintf(out, "\n");
  fprintf(out, "  MQTT broker address: \"%s\"\n", c.mqtt_broker_addr);
  fprintf(out, "  MQTT broker port: %d\n", static_cast<int>(c.mqtt_broker_port));
  fprintf(out, "\n");
  fprintf(out, "  MDNS max storage rows: %d\n", static_cast<int>(c.mdns_max_rows));
  fprintf(out, "  MDNS scan interval: %d\n", static_cast<int>(c.mdns_scan_interval));
  fprintf(out, "  MDNS read interval: %d\n", static_cast<int>(c.mdns_read_interval));
  fprintf(out, "  MDNS clean interval: %d\n", static_cast<int>(c.mdns_clean_interval));
  fprintf(out, "\n");
  fprintf(out, "  INI file set by argument: %s\n", yes_no(c.opt_flags & OPT_INI));
  fprintf(out, "  Client list file set by argument: %s\n", yes_no(c.opt_flags & OPT_CLILIST));
  fprintf(out, "  Daemon set by argument: %s\n", yes_no(c.opt_flags & OPT_FOREGROUND));
  fprintf(out, "  Debug level set by argument: %s\n", yes_no(c.opt_flags & OPT_DEBUG));
  fprintf(out, "  Test mode set by argument: %s\n", yes_no(c.opt_flags & OPT_TEST));
  fprintf(out, "  Write log set by argument: %s\n", yes_no(c.opt_flags & OPT_WRITE_LOG));
  fprintf(out, "\n");
  fprintf(out, "  UPNP port: %d\n", static_cast<int>(c.upnp_port));
  fprintf(out, "  UPNP scan interval: %d\n", static_cast<int>(c.upnp_scan_interval));
  fprintf(out, "  UPNP timeout: %d\n", static_cast<int>(c.upnp_timeout));
  fprintf(out, "\n");
  fprintf(out, "End of DEXDB configurations.\n");
  fflush(out);
}

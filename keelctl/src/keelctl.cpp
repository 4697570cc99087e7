// keelctl's frame: global options, keel.ini, search paths, module table,
// the framework's running test and the output line.
#include "keelctl.h"

#include <fcntl.h>
#include <iniparser.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "utils.h"
#include "vlog.h"

keelctl_ctx g_keelctl;

const keelctl_module keelctl_modules[] = {
    {"keel", mod_keel_main},
    {"qoe", mod_qoe_main},
    {"qos", mod_qos_main},
    {"iam", mod_iam_main},
    {"ss", mod_ss_main},
    {"gc", mod_gc_main},
    {"lm", mod_lm_main},
    {"st", mod_st_main},
    {"conn", mod_conn_main},
    {"nei", mod_nei_main},
    {"log", mod_log_main},
    {"cs", mod_cs_main},
    {"sig", mod_sig_main},
    {nullptr, nullptr},
};

namespace {

// The folder part of a path: "/" for a file in the root, "." without a slash.
std::string dir_part(const std::string &path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

struct dict_deleter {
  void operator()(dictionary *d) const { iniparser_freedict(d); }
};

std::optional<std::string> ini_text(dictionary *d, const char *key) {
  const char *s = iniparser_getstring(d, key, nullptr);
  if (!s) return std::nullopt;
  return std::string(s);
}

// A boolean as the INI reader spells it: y, Y, t, T, 1 true; n, N, f, F, 0
// false; anything else keeps the default.
int ini_bool(dictionary *d, const char *key, int dflt) {
  const char *s = iniparser_getstring(d, key, nullptr);
  if (!s) return dflt;
  switch (s[0]) {
    case 'y': case 'Y': case 't': case 'T': case '1': return 1;
    case 'n': case 'N': case 'f': case 'F': case '0': return 0;
    default: return dflt;
  }
}

// An integer read with base 0 (decimal, 0x hex, 0 octal); the default when
// it is missing, not a number or outside int range.
int ini_int(dictionary *d, const char *key, int dflt) {
  const char *s = iniparser_getstring(d, key, nullptr);
  if (!s) return dflt;
  char *end = nullptr;
  errno = 0;
  long v = strtol(s, &end, 0);
  if (end == s || errno == ERANGE || v < INT_MIN || v > INT_MAX) return dflt;
  return static_cast<int>(v);
}

// Puts piece in front of the variable's value. No empty entry is ever made:
// an unset or empty variable gets the piece alone, an empty piece is skipped.
// The programs started with these variables run as root: a folder that
// someone other than root could fill is left out, and so is one that does
// not exist (quietly: /tmp/keel is mostly absent).
void env_prepend(const char *name, const std::string &piece) {
  if (piece.empty()) return;
  struct stat st;
  if (lstat(piece.c_str(), &st) != 0 && errno == ENOENT) return;
  if (const char *why = untrusted_folder_reason(piece.c_str())) {
    vlog_warn("%s left out of %s: %s\n", piece.c_str(), name, why);
    return;
  }
  const char *old = getenv(name);
  std::string value = piece;
  if (old && *old) {
    value += ':';
    value += old;
  }
  setenv(name, value.c_str(), 1);
}

// The length of the well-formed UTF-8 sequence at p (end: one past the
// text), or 0 when the byte at p does not begin one.
size_t utf8_sequence(const unsigned char *p, const unsigned char *end) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong form
    if (c == 0xED) hi = 0x9F;  // no surrogate
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;  // no overlong form
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (static_cast<size_t>(end - p) < n || p[1] < lo || p[1] > hi) return 0;
  for (size_t i = 2; i < n; i++)
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  return n;
}

// The text with every stray byte replaced, or nullopt when it is well-formed.
std::optional<std::string> utf8_fixed(const char *text) {
  const auto *p = reinterpret_cast<const unsigned char *>(text);
  const unsigned char *end = p + strlen(text);
  std::optional<std::string> out;
  for (const unsigned char *q = p; q < end;) {
    size_t n = utf8_sequence(q, end);
    if (n == 0 && !out) out.emplace(reinterpret_cast<const char *>(p), q - p);
    if (n == 0) {
      *out += "\xEF\xBF\xBD";
      q++;
      continue;
    }
    if (out) out->append(reinterpret_cast<const char *>(q), n);
    q += n;
  }
  return out;
}

// Replaces the text *slot (allocated by cJSON unless is_const) with text.
bool replace_text(char **slot, const std::string &text, bool is_const) {
  char *copy = static_cast<char *>(cJSON_malloc(text.size() + 1));
  if (!copy) return false;
  memcpy(copy, text.c_str(), text.size() + 1);
  if (!is_const) cJSON_free(*slot);
  *slot = copy;
  return true;
}

}  // namespace

int keelctl_json_utf8(cJSON *item) {
  int rc = 0;
  for (; item; item = item->next) {
    try {
      if (item->string) {
        if (auto fixed = utf8_fixed(item->string)) {
          const bool is_const = (item->type & cJSON_StringIsConst) != 0;
          if (replace_text(&item->string, *fixed, is_const))
            item->type &= ~cJSON_StringIsConst;
          else
            rc = -1;
        }
      }
      if (cJSON_IsString(item) && item->valuestring) {
        if (auto fixed = utf8_fixed(item->valuestring))
          if (!replace_text(&item->valuestring, *fixed, false)) rc = -1;
      }
    } catch (const std::bad_alloc &) {
      rc = -1;
    }
    if (item->child && keelctl_json_utf8(item->child) != 0) rc = -1;
  }
  return rc;
}

int keelctl_parse_global(keelctl_ctx *ctx, int argc, char **argv) {
  static const char *const usages[] = {"keelctl [OPTIONS]\n        <MODULE> <ACTION> [ARGS]", nullptr};
  static argparse_option options[6];
  options[0] = OPT_HELP();
  options[1] = OPT_GROUP("OPTIONS");
  options[2] = OPT_ROW(ARGPARSE_OPT_BOOLEAN, 'h', "help", nullptr);
  options[3] = OPT_ROW(ARGPARSE_OPT_BOOLEAN, 'v', "version", &ctx->version);
  options[4] = OPT_ROW(ARGPARSE_OPT_STRING, 'c', "conf", &ctx->conf);
  options[5] = OPT_END();
  argparse_init(&ctx->parser, options, usages, ARGPARSE_STOP_AT_NON_OPTION);
  return argparse_parse(&ctx->parser, argc, argv);
}

int keelctl_config_load(const char *path, std::unique_ptr<keelctl_config> *out) {
  if (!path || !out) return KEELCTL_BAD_ARG;
  // Only a regular file is read: a FIFO or a device would block or never
  // end, and a folder would load as an empty configuration. The file is
  // opened without blocking and checked before the reader gets it, through
  // the descriptor, so that what was checked is what is read.
  unique_fd fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat st;
  if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return KEELCTL_BAD_ARG;
  const std::string by_fd = "/proc/self/fd/" + std::to_string(fd.get());
  std::unique_ptr<dictionary, dict_deleter> d(iniparser_load(by_fd.c_str()));
  if (!d) return KEELCTL_BAD_ARG;
  std::unique_ptr<keelctl_config> c(new (std::nothrow) keelctl_config);
  if (!c) return KEELCTL_NO_MEMORY;
  dictionary *dict = d.get();
  c->ini_path = path;
  struct {
    const char *key;
    std::string keelctl_config::*field;
  } texts[] = {
      {"keel:bin", &keelctl_config::bin},         {"keel:lib", &keelctl_config::lib},
      {"keel:klib", &keelctl_config::klib},       {"keel:etc", &keelctl_config::etc},
      {"keel:run", &keelctl_config::run},         {"keel:tmp", &keelctl_config::tmp},
      {"keel:share", &keelctl_config::share},     {"keel:var", &keelctl_config::var},
      {"keel:var_lib", &keelctl_config::var_lib}, {"keel:var_tmp", &keelctl_config::var_tmp},
      {"keel:var_log", &keelctl_config::var_log}, {"keel:qoe_profile", &keelctl_config::qoe_profile},
  };
  for (const auto &t : texts) {
    if (auto v = ini_text(dict, t.key)) (*c).*(t.field) = *v;
  }
  c->wan = ini_text(dict, "keel:wan");
  c->lan = ini_text(dict, "keel:lan");
  c->hwwan = ini_text(dict, "keel:hwwan");
  c->hwlan = ini_text(dict, "keel:hwlan");
  c->skbmark = ini_text(dict, "keel:skbmark");
  c->qoe = ini_bool(dict, "keel:qoe", 0);
  c->iam = ini_bool(dict, "keel:iam", 0);
  c->cs = ini_bool(dict, "keel:cs", 0);
  c->max_conn_count = ini_int(dict, "keel:max_conn_count", 5000);
  c->max_cache_size = ini_int(dict, "keel:max_cache_size", 1);
  c->log_level = ini_int(dict, "keel:log_level", 3);
  c->keel_sock = c->run + "/keel.sock";
  c->keellogd_sock = c->run + "/keellogd.sock";
  c->keel_xdb = c->var + "/keel.xdb";
  c->app_xdb = c->var + "/app.xdb";
  c->keel_xr = c->var + "/keel.xr";
  c->mal_xdb = c->var + "/mal.xdb";
  c->app_id = c->var + "/app.id";
  *out = std::move(c);
  return KEELCTL_OK;
}

int keelctl_config_try(keelctl_ctx *ctx, const char *path) {
  if (!path || access(path, F_OK) != 0) return KEELCTL_BAD_ARG;
  return keelctl_config_load(path, &ctx->config);
}

int keelctl_config_find(keelctl_ctx *ctx) {
  // A link longer than the buffer would be cut into another path; it then
  // counts as unreadable.
  char exe[PATH_MAX + 1];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe));
  if (n > 0 && static_cast<size_t>(n) < sizeof(exe)) {
    ctx->exe_dir = dir_part(std::string(exe, static_cast<size_t>(n)));
    ctx->workdir = dir_part(ctx->exe_dir);
  }
  std::vector<std::string> candidates;
  if (ctx->conf) candidates.emplace_back(ctx->conf);
  if (!ctx->exe_dir.empty()) candidates.push_back(ctx->exe_dir + "/keel.ini");
  candidates.emplace_back("/usr/keel/keel/keel.ini");
  candidates.emplace_back("/usr/keel/keel.ini");
  candidates.emplace_back("/etc/keel/keel.ini");
  int rc = KEELCTL_BAD_ARG;
  for (const std::string &path : candidates) {
    rc = keelctl_config_try(ctx, path.c_str());
    if (rc == KEELCTL_OK) return KEELCTL_OK;
  }
  return rc;
}

int keelctl_setup_env(keelctl_ctx *ctx) {
  if (!ctx->config) return KEELCTL_BAD_ARG;
  env_prepend("PATH", "/sbin");
  env_prepend("PATH", "/usr/sbin");
  env_prepend("PATH", "/usr/sbin");
  env_prepend("PATH", ctx->config->bin);
  env_prepend("LD_LIBRARY_PATH", "/tmp/keel");
  env_prepend("LD_LIBRARY_PATH", ctx->config->lib);
  return KEELCTL_OK;
}

int keelctl_dispatch(int argc, char **argv, cJSON **out) {
  if (argc <= 0 || !argv[0]) return KEELCTL_BAD_ARG;
  for (const keelctl_module *m = keelctl_modules; m->name; m++) {
    if (strcmp(m->name, argv[0]) == 0) return m->handler(argc, argv, out);
  }
  return KEELCTL_BAD_ARG;
}

int keelctl_print_result(int code, cJSON **out) {
  cjson_ptr doc(cJSON_CreateObject());
  bool built = false;
  if (doc) {
    if (code == KEELCTL_OK) {
      cJSON *r = out ? *out : nullptr;
      if (r) {
        *out = nullptr;
      } else {
        r = cJSON_CreateObject();
      }
      built = r && cJSON_AddItemToObject(doc.get(), "r", r);
      if (r && !built) cJSON_Delete(r);
    } else {
      cJSON *e = cJSON_AddObjectToObject(doc.get(), "e");
      built = e && cJSON_AddNumberToObject(e, "code", code);
    }
  }
  // A line that is not valid JSON would be worse than no line.
  if (built && keelctl_json_utf8(doc.get()) != 0) built = false;
  std::unique_ptr<char, decltype(&free)> text(built ? cJSON_PrintUnformatted(doc.get()) : nullptr,
                                              free);
  if (!text) {
    printf("{\"e\":%d}", KEELCTL_NO_MEMORY);
    fflush(stdout);
    return KEELCTL_NO_MEMORY;
  }
  if (puts(text.get()) < 0 || fflush(stdout) != 0) return KEELCTL_NO_MEMORY;
  return KEELCTL_OK;
}

void keelctl_free(keelctl_ctx *ctx) {
  ctx->exe_dir.clear();
  ctx->workdir.clear();
  ctx->config.reset();
}

// ---- the running test

int keel_parts_present(const keel_parts_paths &paths) {
  int present = 0;
  present += pid_of_process("keel_service") > 0;
  present += is_dir(paths.keel_dir);
  present += is_dir(paths.flowlogk_dir);
  present += pid_of_process("keellogd") > 0;
  present += module_loaded_in(paths.modules, "pktor") != 0;
  present += module_loaded_in(paths.modules, "hostor") != 0;
  return present;
}

namespace {

int framework_parts_present() { return keel_parts_present(keel_parts_paths{}); }

}  // namespace

int keel_all_running() { return framework_parts_present() == 6; }

int keel_none_running() { return framework_parts_present() == 0; }

int keel_require_running() {
  int present = framework_parts_present();
  if (present == 0) return KEELCTL_NOT_RUNNING;
  return present == 6 ? KEELCTL_OK : KEELCTL_PARTLY_RUNNING;
}

// ---- the module frame

int keelctl_module_run(const keelctl_module_frame &frame, int argc, char **argv, cJSON **out) {
  struct argparse ap;
  argparse_init(&ap, frame.options, frame.usages, ARGPARSE_IGNORE_UNKNOWN_ARGS);
  argparse_describe(&ap, frame.description, frame.epilog);
  int n = argparse_parse(&ap, argc, argv);
  if (n <= 0) return KEELCTL_BAD_ARG;
  if (frame.apply_defaults) frame.apply_defaults();
  if (frame.gated) {
    int rc = keel_require_running();
    if (rc != KEELCTL_OK) return rc;
  }
  for (const keelctl_action *a = frame.actions; a && a->name; a++) {
    if (strcmp(a->name, argv[0]) == 0) return a->handler(n, argv, out);
  }
  return KEELCTL_BAD_ARG;
}

// The command frame of keelctl: the global context, the configuration read
// from keel.ini, the module table, the running test and the one JSON line.
#ifndef KEELCTL_KEELCTL_H
#define KEELCTL_KEELCTL_H

#include <cjson/cJSON.h>

#include <memory>
#include <optional>
#include <string>

#include "argparse.h"

#ifndef KEELCTL_VERSION
#define KEELCTL_VERSION "0.2.7.40"
#endif
#ifndef KEELCTL_BUILD_TAG
#define KEELCTL_BUILD_TAG "18f9d3bc"
#endif

// Result codes shared by every module.
enum {
  KEELCTL_OK = 0,
  KEELCTL_FAILED = 1,
  KEELCTL_BAD_ARG = 2,
  KEELCTL_NO_MEMORY = 3,
  KEELCTL_NOT_RUNNING = 100,
  KEELCTL_PARTLY_RUNNING = 101,
};

// Output flag: the module prints its own output and wants no JSON line.
#define KEELCTL_RAW_OUTPUT 1

struct keelctl_config {
  std::string ini_path;
  std::string bin = "/bin";
  std::string lib = "/lib";
  std::string klib = "/klib";
  std::string etc = "/etc";
  std::string run = "/run";
  std::string tmp = "/tmp";
  std::string share = "/usr/local/share";
  std::string var = "/var";
  std::string var_lib = "/var/lib";
  std::string var_tmp = "/var/tmp";
  std::string var_log = "/var/log";
  std::optional<std::string> wan;
  std::optional<std::string> lan;
  std::optional<std::string> hwwan;
  std::optional<std::string> hwlan;
  std::string qoe_profile = "ai";
  std::optional<std::string> skbmark;
  // Derived paths.
  std::string keel_sock;
  std::string keellogd_sock;
  std::string keel_xdb;
  std::string app_xdb;
  std::string keel_xr;
  std::string mal_xdb;
  std::string app_id;
  int qoe = 0;
  int iam = 0;
  int cs = 0;
  int max_conn_count = 5000;
  int max_cache_size = 1;
  int log_level = 3;
};

struct keelctl_ctx {
  struct argparse parser;
  const char *conf = nullptr;
  int version = 0;
  std::string exe_dir;  // empty when /proc/self/exe could not be read
  std::string workdir;
  std::unique_ptr<keelctl_config> config;
  int output_flags = 0;
};

// The one global context of a run.
extern keelctl_ctx g_keelctl;

typedef int keelctl_handler(int argc, char **argv, cJSON **out);

struct keelctl_module {
  const char *name;
  keelctl_handler *handler;
};

struct keelctl_action {
  const char *name;
  keelctl_handler *handler;
};

// Owner of a cJSON document.
struct cjson_deleter {
  void operator()(cJSON *j) const { cJSON_Delete(j); }
};
using cjson_ptr = std::unique_ptr<cJSON, cjson_deleter>;

int keelctl_parse_global(keelctl_ctx *ctx, int argc, char **argv);
int keelctl_config_find(keelctl_ctx *ctx);
int keelctl_config_try(keelctl_ctx *ctx, const char *path);
int keelctl_config_load(const char *path, std::unique_ptr<keelctl_config> *out);
int keelctl_setup_env(keelctl_ctx *ctx);
int keelctl_dispatch(int argc, char **argv, cJSON **out);
int keelctl_print_result(int code, cJSON **out);
// Texts from the configuration, files and peers may hold bytes that are not
// UTF-8; a JSON line must not. Replaces, in every string and member name of
// item and below, each byte that does not belong to a well-formed UTF-8
// sequence by U+FFFD. 0, or -1 when memory ran out (item then still holds
// some raw text).
int keelctl_json_utf8(cJSON *item);
void keelctl_free(keelctl_ctx *ctx);

// The module table (ended by a row without a name).
extern const keelctl_module keelctl_modules[];

// Where the running test looks; the machine's own files by default.
struct keel_parts_paths {
  const char *keel_dir = "/proc/keel";
  const char *flowlogk_dir = "/proc/flowlogk";
  const char *modules = "/proc/modules";
};
// How many of the six parts are present (keel_service, /proc/keel,
// /proc/flowlogk, keellogd, pktor, hostor; an unreadable module list counts
// the two modules as loaded).
int keel_parts_present(const keel_parts_paths &paths);

// The running test of the framework's six parts.
int keel_all_running();
int keel_none_running();
int keel_require_running();

// The frame every module follows: its options and texts, its actions and
// whether it needs the framework running.
struct keelctl_module_frame {
  const argparse_option *options;
  const char *const *usages;
  const char *description;
  const char *epilog;
  const keelctl_action *actions;
  bool gated;
  void (*apply_defaults)();
};
int keelctl_module_run(const keelctl_module_frame &frame, int argc, char **argv, cJSON **out);

// Module entries.
int mod_keel_main(int argc, char **argv, cJSON **out);
int mod_qoe_main(int argc, char **argv, cJSON **out);
int mod_qos_main(int argc, char **argv, cJSON **out);
int mod_iam_main(int argc, char **argv, cJSON **out);
int mod_ss_main(int argc, char **argv, cJSON **out);
int mod_gc_main(int argc, char **argv, cJSON **out);
int mod_lm_main(int argc, char **argv, cJSON **out);
int mod_nei_main(int argc, char **argv, cJSON **out);
int mod_st_main(int argc, char **argv, cJSON **out);
int mod_conn_main(int argc, char **argv, cJSON **out);
int mod_log_main(int argc, char **argv, cJSON **out);
int mod_cs_main(int argc, char **argv, cJSON **out);
int mod_sig_main(int argc, char **argv, cJSON **out);

#endif

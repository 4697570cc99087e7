// The frame: keel.ini, search paths, the output line, dispatch, the module
// frame and the running test.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "child.h"
#include "keelctl.h"
#include "tempfiles.h"
#include "utils.h"

namespace {

// A keel.ini of the test's own.
struct TempIni : TempFile {
  explicit TempIni(const std::string &text) : TempFile(text, "keelctl-ini") {
    if (!ok()) ADD_FAILURE() << "cannot write " << path();
  }
};

// The expected values of a loaded configuration's fields, one row a field
// (an absent optional value: std::nullopt).
template <typename T>
struct field_row {
  T keelctl_config::*field;
  T want;
};

void expect_fields(const keelctl_config &c, std::initializer_list<field_row<std::string>> texts,
                   std::initializer_list<field_row<std::optional<std::string>>> optional_texts,
                   std::initializer_list<field_row<int>> numbers) {
  for (const auto &r : texts) EXPECT_EQ(c.*r.field, r.want);
  for (const auto &r : optional_texts) EXPECT_EQ(c.*r.field, r.want) << r.want.value_or("(absent)");
  for (const auto &r : numbers) EXPECT_EQ(c.*r.field, r.want);
}

TEST(Config, AllKeys) {
  TempIni ini(
      "[keel]\n"
      "bin = /opt/k/bin\nlib = /opt/k/lib\nklib = /opt/k/klib\netc = /opt/k/etc\n"
      "run = /opt/k/run\ntmp = /opt/k/tmp\nshare = /opt/k/share\nvar = /opt/k/var\n"
      "var_lib = /vl\nvar_tmp = /vt\nvar_log = /vg\n"
      "wan = eth0 eth1\nlan = br0\nhwwan = eth0\nhwlan = eth2\n"
      "qoe_profile = gaming\nskbmark = 0x10\n"
      "qoe = yes\niam = 1\ncs = false\n"
      "max_conn_count = 0x100\nmax_cache_size = 8\nlog_level = 6\n");
  std::unique_ptr<keelctl_config> c;
  ASSERT_EQ(keelctl_config_load(ini.path().c_str(), &c), KEELCTL_OK);
  EXPECT_EQ(c->ini_path, ini.path());
  expect_fields(*c,
                {
                    {&keelctl_config::bin, "/opt/k/bin"},
                    {&keelctl_config::lib, "/opt/k/lib"},
                    {&keelctl_config::klib, "/opt/k/klib"},
                    {&keelctl_config::etc, "/opt/k/etc"},
                    {&keelctl_config::tmp, "/opt/k/tmp"},
                    {&keelctl_config::share, "/opt/k/share"},
                    {&keelctl_config::var_lib, "/vl"},
                    {&keelctl_config::var_tmp, "/vt"},
                    {&keelctl_config::var_log, "/vg"},
                    {&keelctl_config::qoe_profile, "gaming"},
                    {&keelctl_config::keel_sock, "/opt/k/run/keel.sock"},
                    {&keelctl_config::keellogd_sock, "/opt/k/run/keellogd.sock"},
                    {&keelctl_config::keel_xdb, "/opt/k/var/keel.xdb"},
                    {&keelctl_config::app_xdb, "/opt/k/var/app.xdb"},
                    {&keelctl_config::keel_xr, "/opt/k/var/keel.xr"},
                    {&keelctl_config::mal_xdb, "/opt/k/var/mal.xdb"},
                    {&keelctl_config::app_id, "/opt/k/var/app.id"},
                },
                {
                    {&keelctl_config::wan, "eth0 eth1"},
                    {&keelctl_config::lan, "br0"},
                    {&keelctl_config::hwwan, "eth0"},
                    {&keelctl_config::hwlan, "eth2"},
                    {&keelctl_config::skbmark, "0x10"},
                },
                {
                    {&keelctl_config::qoe, 1},
                    {&keelctl_config::iam, 1},
                    {&keelctl_config::cs, 0},
                    {&keelctl_config::max_conn_count, 256},
                    {&keelctl_config::max_cache_size, 8},
                    {&keelctl_config::log_level, 6},
                });
}

TEST(Config, Defaults) {
  TempIni ini("[other]\nbin = /x\n[keel]\nvar = /data/keel/\nmax_conn_count = many\n");
  std::unique_ptr<keelctl_config> c;
  ASSERT_EQ(keelctl_config_load(ini.path().c_str(), &c), KEELCTL_OK);
  expect_fields(*c,
                {
                    {&keelctl_config::bin, "/bin"},
                    {&keelctl_config::lib, "/lib"},
                    {&keelctl_config::klib, "/klib"},
                    {&keelctl_config::run, "/run"},
                    {&keelctl_config::share, "/usr/local/share"},
                    {&keelctl_config::qoe_profile, "ai"},
                },
                {
                    {&keelctl_config::wan, std::nullopt},
                    {&keelctl_config::skbmark, std::nullopt},
                },
                {
                    {&keelctl_config::max_conn_count, 5000},
                    {&keelctl_config::max_cache_size, 1},
                    {&keelctl_config::log_level, 3},
                });
  EXPECT_EQ(c->qoe + c->iam + c->cs, 0);
  // Plain concatenation, a trailing slash kept.
  EXPECT_EQ(c->keel_xdb, "/data/keel//keel.xdb");
  EXPECT_EQ(c->keel_sock, "/run/keel.sock");
}

TEST(Config, TryAndMissingFiles) {
  keelctl_ctx ctx;
  EXPECT_EQ(keelctl_config_try(&ctx, "/tmp/keelctl-no-such.ini"), KEELCTL_BAD_ARG);
  EXPECT_EQ(keelctl_config_try(&ctx, nullptr), KEELCTL_BAD_ARG);
  EXPECT_FALSE(ctx.config);
  std::unique_ptr<keelctl_config> c;
  EXPECT_EQ(keelctl_config_load("/tmp/keelctl-no-such.ini", &c), KEELCTL_BAD_ARG);
  TempIni ini("[keel]\nrun = /r\n");
  EXPECT_EQ(keelctl_config_try(&ctx, ini.path().c_str()), KEELCTL_OK);
  ASSERT_TRUE(ctx.config);
  EXPECT_EQ(ctx.config->keel_sock, "/r/keel.sock");
}

TEST(Config, FindFallsBackFromAMissingConfPath) {
  TempIni ini("[keel]\nrun = /found\n");
  keelctl_ctx ctx;
  ctx.conf = "/tmp/keelctl-no-such.ini";
  int rc = keelctl_config_find(&ctx);
  EXPECT_FALSE(ctx.exe_dir.empty());
  EXPECT_EQ(ctx.workdir, ctx.exe_dir.substr(0, ctx.exe_dir.rfind('/')));
  // Nothing is found unless the machine has a keel.ini of its own.
  if (!path_exists("/usr/keel/keel/keel.ini") && !path_exists("/usr/keel/keel.ini") &&
      !path_exists("/etc/keel/keel.ini") && !path_exists((ctx.exe_dir + "/keel.ini").c_str())) {
    EXPECT_EQ(rc, KEELCTL_BAD_ARG);
    EXPECT_FALSE(ctx.config);
  }
  keelctl_ctx ctx2;
  ctx2.conf = ini.path().c_str();
  EXPECT_EQ(keelctl_config_find(&ctx2), KEELCTL_OK);
  ASSERT_TRUE(ctx2.config);
  EXPECT_EQ(ctx2.config->keel_sock, "/found/keel.sock");
}

// Runs keelctl_setup_env with the given starting values (nullptr: unset).
std::pair<std::string, std::string> setup_env(const char *path, const char *ld, const std::string &bin,
                                              const std::string &lib) {
  path ? setenv("PATH", path, 1) : unsetenv("PATH");
  ld ? setenv("LD_LIBRARY_PATH", ld, 1) : unsetenv("LD_LIBRARY_PATH");
  keelctl_ctx ctx;
  ctx.config.reset(new keelctl_config);
  ctx.config->bin = bin;
  ctx.config->lib = lib;
  EXPECT_EQ(keelctl_setup_env(&ctx), KEELCTL_OK);
  const char *p = getenv("PATH");
  const char *l = getenv("LD_LIBRARY_PATH");
  return {p ? p : "(unset)", l ? l : "(unset)"};
}

TEST(Env, SearchPaths) {
  const char *saved_path = getenv("PATH");
  std::string saved = saved_path ? saved_path : "/usr/bin:/bin";
  const char *saved_ld_c = getenv("LD_LIBRARY_PATH");
  std::optional<std::string> saved_ld;
  if (saved_ld_c) saved_ld = saved_ld_c;

  const struct {
    const char *path, *ld;
    std::string bin, lib, want_path, want_ld;
  } rows[] = {
      {nullptr, nullptr, "/k/bin", "/k/lib", "/k/bin:/usr/sbin:/usr/sbin:/sbin", "/k/lib:/tmp/keel"},
      {"", "", "/k/bin", "/k/lib", "/k/bin:/usr/sbin:/usr/sbin:/sbin", "/k/lib:/tmp/keel"},
      {"/usr/bin:/bin", "/opt/lib", "/k/bin", "/k/lib", "/k/bin:/usr/sbin:/usr/sbin:/sbin:/usr/bin:/bin",
       "/k/lib:/tmp/keel:/opt/lib"},
      {"/usr/bin", nullptr, "", "", "/usr/sbin:/usr/sbin:/sbin:/usr/bin", "/tmp/keel"},
  };
  for (const auto &r : rows) {
    auto got = setup_env(r.path, r.ld, r.bin, r.lib);
    EXPECT_EQ(got.first, r.want_path);
    EXPECT_EQ(got.second, r.want_ld);
  }
  // Long values are never cut.
  std::string long_bin = "/" + std::string(600, 'b');
  auto got = setup_env("/usr/bin", nullptr, long_bin, "/l");
  EXPECT_EQ(got.first, long_bin + ":/usr/sbin:/usr/sbin:/sbin:/usr/bin");

  keelctl_ctx none;
  EXPECT_EQ(keelctl_setup_env(&none), KEELCTL_BAD_ARG);

  setenv("PATH", saved.c_str(), 1);
  saved_ld ? setenv("LD_LIBRARY_PATH", saved_ld->c_str(), 1) : unsetenv("LD_LIBRARY_PATH");
}

std::string printed(int code, cJSON *result, int *rc = nullptr) {
  child_result r = run_in_child([&] {
    cJSON *out = result;
    int ret = keelctl_print_result(code, &out);
    if (code == 0 && out != nullptr) return 98;  // must have been taken over
    cJSON_Delete(out);
    return ret;
  });
  if (rc) *rc = r.status;
  return r.out;
}

TEST(Output, OneLine) {
  int rc = -1;
  EXPECT_EQ(printed(0, nullptr, &rc), "{\"r\":{}}\n");
  EXPECT_EQ(rc, 0);
  cJSON *r = cJSON_CreateObject();
  cJSON_AddStringToObject(r, "v", "0.2.7.40");
  cJSON *p = cJSON_AddObjectToObject(r, "p");
  cJSON_AddNumberToObject(p, "n", 12);
  EXPECT_EQ(printed(0, r, &rc), "{\"r\":{\"v\":\"0.2.7.40\",\"p\":{\"n\":12}}}\n");
  EXPECT_EQ(rc, 0);
  cJSON_Delete(r);
  for (int code : {1, 2, 3, 100, 101}) {
    EXPECT_EQ(printed(code, nullptr, &rc), "{\"e\":{\"code\":" + std::to_string(code) + "}}\n");
    EXPECT_EQ(rc, 0);
  }
  // A result left with a failing code is not printed.
  cJSON *left = cJSON_CreateObject();
  EXPECT_EQ(printed(2, left, &rc), "{\"e\":{\"code\":2}}\n");
  cJSON_Delete(left);
}

TEST(Dispatch, UnknownModulesAndMissingArguments) {
  cJSON *out = nullptr;
  std::string name = "nosuch";
  char *argv[] = {&name[0], nullptr};
  EXPECT_EQ(keelctl_dispatch(1, argv, &out), KEELCTL_BAD_ARG);
  EXPECT_EQ(keelctl_dispatch(0, argv, &out), KEELCTL_BAD_ARG);
  EXPECT_EQ(out, nullptr);
  // Only modules that exist are listed.
  for (const keelctl_module *m = keelctl_modules; m->name; m++) EXPECT_NE(m->handler, nullptr);
}

// A test module for the frame.
int g_seen_argc;
std::string g_seen_action;
int g_flag, g_defaulted;
int act_show(int argc, char **argv, cJSON **out) {
  g_seen_argc = argc;
  g_seen_action = argv[0];
  *out = cJSON_CreateObject();
  return 0;
}

int run_frame(std::vector<std::string> args, bool gated, cJSON **out) {
  static const char *const usages[] = {"keelctl test <ACTION> [ARGS]", nullptr};
  static const keelctl_action actions[] = {{"show", act_show}, {nullptr, nullptr}};
  g_flag = 0;
  g_defaulted = 0;
  g_seen_argc = -1;
  g_seen_action.clear();
  const argparse_option options[] = {
      OPT_HELP(),
      OPT_ROW(ARGPARSE_OPT_BOOLEAN, 0, "flag", &g_flag),
      OPT_END(),
  };
  keelctl_module_frame frame = {options, usages, "\nACTION:\n\n    show\n\nARGS:", nullptr, actions, gated,
                                [] { g_defaulted = g_flag ? 0 : 7; }};
  std::vector<char *> argv;
  for (auto &s : args) argv.push_back(&s[0]);
  argv.push_back(nullptr);
  return keelctl_module_run(frame, static_cast<int>(args.size()), argv.data(), out);
}

TEST(ModuleFrame, ActionsOptionsAndDefaults) {
  cJSON *out = nullptr;
  EXPECT_EQ(run_frame({"test", "show", "x", "y"}, false, &out), 0);
  EXPECT_EQ(g_seen_action, "show");
  EXPECT_EQ(g_seen_argc, 3);
  EXPECT_EQ(g_defaulted, 7);
  cJSON_Delete(out);
  out = nullptr;
  EXPECT_EQ(run_frame({"test", "--nosuch", "--flag", "show", "-z"}, false, &out), 0);
  EXPECT_EQ(g_flag, 1);
  EXPECT_EQ(g_defaulted, 0);
  EXPECT_EQ(g_seen_argc, 1);
  cJSON_Delete(out);
  out = nullptr;
  EXPECT_EQ(run_frame({"test", "--flag"}, false, &out), KEELCTL_BAD_ARG);
  EXPECT_EQ(run_frame({"test"}, false, &out), KEELCTL_BAD_ARG);
  EXPECT_EQ(run_frame({"test", "nosuch"}, false, &out), KEELCTL_BAD_ARG);
  EXPECT_EQ(out, nullptr);
}

TEST(ModuleFrame, HelpExitsWithTheModuleText) {
  child_result r = run_in_child([] {
    cJSON *out = nullptr;
    return run_frame({"test", "show", "-h"}, false, &out) + 50;
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "Usage: keelctl test <ACTION> [ARGS]\n"
            "\nACTION:\n\n    show\n\nARGS:\n"
            "\n"
            "    -h, --help    show this help message and exit\n"
            "    --flag        \n");
}

// The six parts, with folders and a module list of the test's own.
TEST(RunningTest, SixParts) {
  if (pid_of_process("keel_service") > 0 || pid_of_process("keellogd") > 0)
    GTEST_SKIP() << "the framework runs on this machine";
  char tmpl[] = "/tmp/keelctl-parts-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string base = tmpl;
  std::string keel = base + "/keel", flowlogk = base + "/flowlogk", modules = base + "/modules";
  keel_parts_paths paths;
  paths.keel_dir = keel.c_str();
  paths.flowlogk_dir = flowlogk.c_str();
  paths.modules = modules.c_str();
  std::ofstream(modules) << "vbus 1 0 - Live 0x0\n";
  EXPECT_EQ(keel_parts_present(paths), 0);
  {
    NamedChild logd("keellogd");
    EXPECT_EQ(keel_parts_present(paths), 1);
    NamedChild service("keel_service");
    EXPECT_EQ(keel_parts_present(paths), 2);
    mkdir(keel.c_str(), 0755);
    mkdir(flowlogk.c_str(), 0755);
    EXPECT_EQ(keel_parts_present(paths), 4);
    std::ofstream(modules) << "hostor 1 0 - Live 0x0\npktor 1 0 - Live 0x0\n";
    EXPECT_EQ(keel_parts_present(paths), 6);
  }
  EXPECT_EQ(keel_parts_present(paths), 4);
  // An unreadable module list counts both modules as loaded.
  unlink(modules.c_str());
  rmdir(keel.c_str());
  rmdir(flowlogk.c_str());
  EXPECT_EQ(keel_parts_present(paths), 2);
  rmdir(tmpl);
}

// The machine's own files: none of the framework runs here, but a machine
// without a module list always counts as partly running.
TEST(RunningTest, MachineGates) {
  if (pid_of_process("keel_service") > 0 || pid_of_process("keellogd") > 0 || is_dir("/proc/keel"))
    GTEST_SKIP() << "the framework runs on this machine";
  int want = module_loaded("pktor") < 0 ? KEELCTL_PARTLY_RUNNING : KEELCTL_NOT_RUNNING;
  EXPECT_EQ(keel_require_running(), want);
  EXPECT_EQ(keel_none_running(), want == KEELCTL_NOT_RUNNING ? 1 : 0);
  EXPECT_EQ(keel_all_running(), 0);
  cJSON *out = nullptr;
  EXPECT_EQ(run_frame({"test", "show"}, true, &out), want);
  EXPECT_EQ(g_seen_argc, -1);
  {
    NamedChild logd("keellogd");
    EXPECT_EQ(keel_require_running(), KEELCTL_PARTLY_RUNNING);
    EXPECT_EQ(keel_none_running(), 0);
    EXPECT_EQ(run_frame({"test", "show"}, true, &out), KEELCTL_PARTLY_RUNNING);
  }
  EXPECT_EQ(keel_require_running(), want);
}

}  // namespace

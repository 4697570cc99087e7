// The frame: keel.ini, search paths, the output line, dispatch, the module
// frame and the running test.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <cwchar>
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
  // A file that cannot be written is recorded as a non-fatal failure, so the test goes on and the
  // later load reports the problem.
  explicit TempIni(const std::string &text) : TempFile(text, "keelctl-ini") {
    if (!ok()) ADD_FAILURE() << "cannot write " << path();
  }
};

// The expected values of a loaded configuration's fields, one row a field
// (an absent optional value: std::nullopt).
template <typename T>
struct field_row {
  // Pointer to the member a row checks; T must match that member's declared type exactly, which is
  // why expect_fields takes one list per type.
  T keelctl_config::*field;
  T want;
};

// An initializer_list holds a single element type, so plain text, optional text and number fields
// come in three lists; each row reads its member through c.*r.field.
void expect_fields(const keelctl_config &c, std::initializer_list<field_row<std::string>> texts,
                   std::initializer_list<field_row<std::optional<std::string>>> optional_texts,
                   std::initializer_list<field_row<int>> numbers) {
  for (const auto &r : texts) EXPECT_EQ(c.*r.field, r.want);
  // On a mismatch the message shows the wanted value, or "(absent)" when the row expects no value.
  for (const auto &r : optional_texts) EXPECT_EQ(c.*r.field, r.want) << r.want.value_or("(absent)");
  for (const auto &r : numbers) EXPECT_EQ(c.*r.field, r.want);
}

// Every key is set under [keel]. Derived paths join a folder and a fixed name: run "/opt/k/run"
// gives keel_sock "/opt/k/run/keel.sock". Hex "0x100" is read as 256 for max_conn_count, while
// skbmark keeps its text "0x10". The values yes, 1 and false become 1, 1 and 0.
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
  // ASSERT rather than EXPECT, as c is dereferenced just below.
  ASSERT_EQ(keelctl_config_load(ini.path().c_str(), &c), KEELCTL_OK);
  // The loaded configuration records the path it was read from.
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
  // bin under [other] must be ignored, so bin keeps its default "/bin". The text "many" is not a
  // number, so max_conn_count falls back to 5000.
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
  // The three unset flags qoe, iam and cs are expected to add up to 0.
  EXPECT_EQ(c->qoe + c->iam + c->cs, 0);
  // Plain concatenation, a trailing slash kept.
  EXPECT_EQ(c->keel_xdb, "/data/keel//keel.xdb");
  // With no run key, run defaults to "/run", so the socket path becomes "/run/keel.sock".
  EXPECT_EQ(c->keel_sock, "/run/keel.sock");
}

TEST(Config, TryAndMissingFiles) {
  keelctl_ctx ctx;
  // Both a missing file and a null path are refused with KEELCTL_BAD_ARG.
  EXPECT_EQ(keelctl_config_try(&ctx, "/tmp/keelctl-no-such.ini"), KEELCTL_BAD_ARG);
  EXPECT_EQ(keelctl_config_try(&ctx, nullptr), KEELCTL_BAD_ARG);
  // A refused try leaves the context without a configuration.
  EXPECT_FALSE(ctx.config);
  std::unique_ptr<keelctl_config> c;
  EXPECT_EQ(keelctl_config_load("/tmp/keelctl-no-such.ini", &c), KEELCTL_BAD_ARG);
  TempIni ini("[keel]\nrun = /r\n");
  // Once the path names a readable file, config_try fills ctx.config.
  EXPECT_EQ(keelctl_config_try(&ctx, ini.path().c_str()), KEELCTL_OK);
  ASSERT_TRUE(ctx.config);
  EXPECT_EQ(ctx.config->keel_sock, "/r/keel.sock");
}

// Only a regular file is read: a FIFO or a device never blocks the run and
// a folder is no configuration.
TEST(Config, OnlyRegularFiles) {
  TempDir d;
  const std::string fifo = d.file("fifo");
  // A FIFO that no one writes to would block an open or read meant for a regular file.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The paths are a FIFO, two character devices and the folder itself; each is run in a child of
  // its own.
  for (const std::string &path : {fifo, std::string("/dev/zero"), std::string("/dev/null"), d.path()}) {
    // A child keeps a hang or crash away from the test runner, and its exit status carries the
    // verdict.
    child_result r = run_in_child([&] {
      alarm(10);  // a read that blocks ends the child
      std::unique_ptr<keelctl_config> c;
      // Returns 1 if load accepts the path or leaves c set, 2 if config_try does not refuse it,
      // and 0 when both refuse it.
      if (keelctl_config_load(path.c_str(), &c) != KEELCTL_BAD_ARG || c) return 1;
      keelctl_ctx ctx;
      return keelctl_config_try(&ctx, path.c_str()) == KEELCTL_BAD_ARG && !ctx.config ? 0 : 2;
    });
    EXPECT_EQ(r.status, 0) << path;
  }
  // A folder named with -c is passed over for the next candidate.
  keelctl_ctx ctx;
  // The string is named so it stays alive while ctx.conf points into its buffer.
  const std::string dir = d.path();
  ctx.conf = dir.c_str();
  keelctl_config_find(&ctx);
  // Either nothing is found, or what is found is some other file, never the folder itself.
  EXPECT_TRUE(!ctx.config || ctx.config->ini_path != dir);
}

TEST(Config, FindFallsBackFromAMissingConfPath) {
  TempIni ini("[keel]\nrun = /found\n");
  keelctl_ctx ctx;
  ctx.conf = "/tmp/keelctl-no-such.ini";
  // The -c path does not exist, so find has to try its other locations.
  int rc = keelctl_config_find(&ctx);
  EXPECT_FALSE(ctx.exe_dir.empty());
  // workdir is exe_dir cut at its last slash, so "/opt/k/bin" gives "/opt/k".
  EXPECT_EQ(ctx.workdir, ctx.exe_dir.substr(0, ctx.exe_dir.rfind('/')));
  // Nothing is found unless the machine has a keel.ini of its own.
  if (!path_exists("/usr/keel/keel/keel.ini") && !path_exists("/usr/keel/keel.ini") &&
      !path_exists("/etc/keel/keel.ini") && !path_exists((ctx.exe_dir + "/keel.ini").c_str())) {
    // These checks run only when none of the four locations tested above holds a keel.ini.
    EXPECT_EQ(rc, KEELCTL_BAD_ARG);
    EXPECT_FALSE(ctx.config);
  }
  keelctl_ctx ctx2;
  ctx2.conf = ini.path().c_str();
  // A -c path naming a readable regular file is the one that gets loaded.
  EXPECT_EQ(keelctl_config_find(&ctx2), KEELCTL_OK);
  ASSERT_TRUE(ctx2.config);
  EXPECT_EQ(ctx2.config->keel_sock, "/found/keel.sock");
}

// Runs keelctl_setup_env with the given starting values (nullptr: unset).
std::pair<std::string, std::string> setup_env(const char *path, const char *ld, const std::string &bin,
                                              const std::string &lib) {
  // Overwrite is 1, so each call starts from the given values. The environment belongs to the
  // whole process, so SearchPaths restores it when it ends.
  path ? setenv("PATH", path, 1) : unsetenv("PATH");
  ld ? setenv("LD_LIBRARY_PATH", ld, 1) : unsetenv("LD_LIBRARY_PATH");
  keelctl_ctx ctx;
  // Only bin and lib are filled in. setup_env needs a configuration, since a context without one
  // is refused with KEELCTL_BAD_ARG.
  ctx.config.reset(new keelctl_config);
  ctx.config->bin = bin;
  ctx.config->lib = lib;
  EXPECT_EQ(keelctl_setup_env(&ctx), KEELCTL_OK);
  const char *p = getenv("PATH");
  const char *l = getenv("LD_LIBRARY_PATH");
  // "(unset)" lets an absent variable be compared as text.
  return {p ? p : "(unset)", l ? l : "(unset)"};
}

// The folder of the test's own that a piece of the search paths may be:
// trusted (root's, 0755) or not.
struct EnvFolders {
  TempDir d{"keelctl-env"};
  // bin and lib are root's with mode 0755. open_lib is writable by everyone, other belongs to uid
  // 65534, and link points to lib from inside d. tmp_link points to lib from /tmp and carries the
  // pid so that parallel runs do not clash.
  std::string bin = d.file("bin"), lib = d.file("lib"), open_lib = d.file("open"),
              other = d.file("other"), link = d.file("link"),
              tmp_link = "/tmp/keelctl-env-link-" + std::to_string(getpid());
  EnvFolders() {
    for (const std::string &f : {bin, lib, open_lib, other}) mkdir(f.c_str(), 0755);
    // d itself is set to 0755, so its own mode does not decide the verdict for the folders inside
    // it.
    chmod(d.path().c_str(), 0755);
    // mkdir's mode is reduced by the umask; chmod sets 0777 exactly.
    chmod(open_lib.c_str(), 0777);
    if (chown(other.c_str(), 65534, 65534) != 0) ADD_FAILURE() << "chown " << other;
    if (symlink(lib.c_str(), link.c_str()) != 0) ADD_FAILURE() << "symlink " << link;
    if (symlink(lib.c_str(), tmp_link.c_str()) != 0) ADD_FAILURE() << "symlink " << tmp_link;
  }
  // tmp_link lies outside d, so the destructor unlinks it itself.
  ~EnvFolders() { unlink(tmp_link.c_str()); }
};

TEST(Env, SearchPaths) {
  // chown and root ownership of the folders need an effective uid of 0.
  if (geteuid() != 0) GTEST_SKIP() << "the folders must be root's";
  const char *saved_path = getenv("PATH");
  // If PATH was unset, "/usr/bin:/bin" is what gets restored at the end.
  std::string saved = saved_path ? saved_path : "/usr/bin:/bin";
  const char *saved_ld_c = getenv("LD_LIBRARY_PATH");
  std::optional<std::string> saved_ld;
  if (saved_ld_c) saved_ld = saved_ld_c;
  EnvFolders f;
  // /tmp/keel is this machine's: it is in the list only when it is safe.
  const std::string tmp_keel = untrusted_folder_reason("/tmp/keel") ? "" : ":/tmp/keel";
  const std::string k = f.bin, l = f.lib;

  // Expected layout: bin first, then the fixed sbin folders, then the old PATH. For
  // LD_LIBRARY_PATH it is lib, then /tmp/keel when accepted, then the old value. The second row
  // shows that an empty starting value adds nothing, and no trailing colon.
  const struct {
    const char *path, *ld;
    std::string bin, lib, want_path, want_ld;
  } rows[] = {
      {nullptr, nullptr, k, l, k + ":/usr/sbin:/usr/sbin:/sbin", l + tmp_keel},
      {"", "", k, l, k + ":/usr/sbin:/usr/sbin:/sbin", l + tmp_keel},
      {"/usr/bin:/bin", "/opt/lib", k, l, k + ":/usr/sbin:/usr/sbin:/sbin:/usr/bin:/bin",
       l + tmp_keel + ":/opt/lib"},
      // Folders that others could fill, or that do not exist, are left out.
      {"/usr/bin", "/opt/lib", f.other, f.open_lib, "/usr/sbin:/usr/sbin:/sbin:/usr/bin",
       tmp_keel.empty() ? "/opt/lib" : "/tmp/keel:/opt/lib"},
      {"/usr/bin", "/opt/lib", "/k/bin", f.tmp_link, "/usr/sbin:/usr/sbin:/sbin:/usr/bin",
       tmp_keel.empty() ? "/opt/lib" : "/tmp/keel:/opt/lib"},
  };
  for (const auto &r : rows) {
    auto got = setup_env(r.path, r.ld, r.bin, r.lib);
    EXPECT_EQ(got.first, r.want_path);
    EXPECT_EQ(got.second, r.want_ld);
  }
  keelctl_ctx none;
  // A context with no configuration is refused.
  EXPECT_EQ(keelctl_setup_env(&none), KEELCTL_BAD_ARG);

  // Restores the values saved before the rows changed the process environment.
  setenv("PATH", saved.c_str(), 1);
  saved_ld ? setenv("LD_LIBRARY_PATH", saved_ld->c_str(), 1) : unsetenv("LD_LIBRARY_PATH");
}

// Which folders may serve the programs started as root.
TEST(Env, TrustedFolders) {
  if (geteuid() != 0) GTEST_SKIP() << "the folders must be root's";
  EnvFolders f;
  // A regular file is refused even though it exists, because it is not a folder.
  TempFile file("x", "keelctl-env-file");
  const std::string to_open = f.d.file("to-open");
  // The link is root's and sits in root's folder, but its target is writable by everyone. The row
  // below therefore shows that the target is judged too.
  ASSERT_EQ(symlink(f.open_lib.c_str(), to_open.c_str()), 0);
  const struct {
    std::string path;
    bool trusted;
  } rows[] = {
      {f.bin, true},
      {f.lib, true},
      {f.link, true},  // root's link, in root's folder, to root's folder
      {"/", true},
      {f.open_lib, false},
      {f.other, false},
      {f.tmp_link, false},  // a link in /tmp, which others can write
      {to_open, false},   // a link to a folder others can write
      {f.d.file("missing"), false},
      {file.path(), false},
      {"relative/dir", false},
      {"", false},
  };
  for (const auto &r : rows)
    EXPECT_EQ(untrusted_folder_reason(r.path.c_str()) == nullptr, r.trusted) << r.path;
  // A null path is always refused.
  EXPECT_NE(untrusted_folder_reason(nullptr), nullptr);
}

// Runs keelctl_print_result in a child and returns what it printed; the child's exit status goes
// to *rc when rc is given.
std::string printed(int code, cJSON *result, int *rc = nullptr) {
  child_result r = run_in_child([&] {
    cJSON *out = result;
    int ret = keelctl_print_result(code, &out);
    // With code 0, print_result must take the result and set *out to nullptr; 98 reports that it
    // did not.
    if (code == 0 && out != nullptr) return 98;  // must have been taken over
    // With a failing code the result stays with the caller and is deleted here; for code 0 out is
    // already nullptr.
    cJSON_Delete(out);
    return ret;
  });
  if (rc) *rc = r.status;
  return r.out;
}

TEST(Output, OneLine) {
  int rc = -1;
  // A success with no result still prints an empty "r" object on one compact line, and the status
  // is 0.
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
    // Every failing code prints only {"e":{"code":N}}, yet print_result still returns 0.
    EXPECT_EQ(printed(code, nullptr, &rc), "{\"e\":{\"code\":" + std::to_string(code) + "}}\n");
    EXPECT_EQ(rc, 0);
  }
  // A result left with a failing code is not printed.
  cJSON *left = cJSON_CreateObject();
  // The object handed over with code 2 is ignored, and only the code is printed.
  EXPECT_EQ(printed(2, left, &rc), "{\"e\":{\"code\":2}}\n");
  cJSON_Delete(left);
}

// 1 when text is well-formed UTF-8 (no overlong form, surrogate or value
// above U+10FFFF), checked with the C library's converter.
bool utf8_ok(const std::string &text) {
  // A zeroed mbstate_t is the initial conversion state.
  std::mbstate_t st{};
  const char *p = text.data();
  size_t left = text.size();
  while (left > 0) {
    wchar_t wc;
    // mbrtowc decodes by LC_CTYPE, which the caller must have set to a UTF-8 locale.
    size_t n = mbrtowc(&wc, p, left, &st);
    // (size_t)-1 means an invalid sequence, and (size_t)-2 means the text ends inside a sequence.
    if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) return false;
    // 0 means a null character was decoded from one byte; stepping one byte avoids an endless
    // loop.
    if (n == 0) n = 1;
    // A decoded value in the range D800 to DFFF counts as ill-formed.
    if (wc >= 0xD800 && wc <= 0xDFFF) return false;
    p += n;
    left -= n;
  }
  return true;
}

// Bytes that are not UTF-8, in values and member names, become U+FFFD; the
// line stays valid JSON and well-formed text stays as it was.
TEST(Output, NotUtf8IsReplaced) {
  // Without a UTF-8 locale, utf8_ok could not judge the output.
  ASSERT_NE(setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
  const struct {
    std::string raw, want;
  } rows[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"\xc3", "\xef\xbf\xbd"},                                  // cut sequence
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong '/'
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // > U+10FFFF
      {"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto &r : rows) {
    cJSON *res = cJSON_CreateObject();
    cJSON *list = cJSON_AddArrayToObject(res, "l");
    // The raw text goes into an array element, into a member name prefixed with "k", and into that
    // member's value, so replacement is checked in all three places.
    cJSON_AddItemToArray(list, cJSON_CreateString(r.raw.c_str()));
    cJSON_AddStringToObject(res, ("k" + r.raw).c_str(), r.raw.c_str());
    const std::string line = printed(0, res);
    cJSON_Delete(res);
    EXPECT_TRUE(utf8_ok(line)) << line;
    EXPECT_EQ(line, "{\"r\":{\"l\":[\"" + r.want + "\"],\"k" + r.want + "\":\"" + r.want + "\"}}\n");
    // Parsing the line back shows it is still valid JSON; cjson_ptr frees the parsed tree.
    cjson_ptr back(cJSON_Parse(line.c_str()));
    EXPECT_TRUE(back) << line;
  }
}

TEST(Dispatch, UnknownModulesAndMissingArguments) {
  cJSON *out = nullptr;
  std::string name = "nosuch";
  char *argv[] = {&name[0], nullptr};
  // An unknown module name and an empty argument list are both refused, and out is left untouched.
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
// argv[0] is the action's own name, so "show x y" arrives as argc 3.
int act_show(int argc, char **argv, cJSON **out) {
  g_seen_argc = argc;
  g_seen_action = argv[0];
  *out = cJSON_CreateObject();
  return 0;
}

// Builds a module with one action "show" and one boolean option "--flag", and runs it through
// keelctl_module_run. args is taken by value, so the char pointers into its strings stay valid
// until the call returns.
int run_frame(std::vector<std::string> args, bool gated, cJSON **out) {
  static const char *const usages[] = {"keelctl test <ACTION> [ARGS]", nullptr};
  static const keelctl_action actions[] = {{"show", act_show}, {nullptr, nullptr}};
  g_flag = 0;
  g_defaulted = 0;
  // -1 marks that the action never ran.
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
  // "show x y" reaches the action as argc 3, and the defaults step ran with --flag absent, giving
  // 7.
  EXPECT_EQ(run_frame({"test", "show", "x", "y"}, false, &out), 0);
  EXPECT_EQ(g_seen_action, "show");
  EXPECT_EQ(g_seen_argc, 3);
  EXPECT_EQ(g_defaulted, 7);
  cJSON_Delete(out);
  out = nullptr;
  // Unknown options are dropped, and "-z" after the action does not reach it, so the action sees
  // argc 1.
  EXPECT_EQ(run_frame({"test", "--nosuch", "--flag", "show", "-z"}, false, &out), 0);
  EXPECT_EQ(g_flag, 1);
  EXPECT_EQ(g_defaulted, 0);
  EXPECT_EQ(g_seen_argc, 1);
  cJSON_Delete(out);
  out = nullptr;
  // No action, a lone option, and an unknown action name are each refused before any result is
  // made.
  EXPECT_EQ(run_frame({"test", "--flag"}, false, &out), KEELCTL_BAD_ARG);
  EXPECT_EQ(run_frame({"test"}, false, &out), KEELCTL_BAD_ARG);
  EXPECT_EQ(run_frame({"test", "nosuch"}, false, &out), KEELCTL_BAD_ARG);
  EXPECT_EQ(out, nullptr);
}

TEST(ModuleFrame, HelpExitsWithTheModuleText) {
  child_result r = run_in_child([] {
    cJSON *out = nullptr;
    // -h exits the child during parsing with status 0; had run_frame returned, the +50 would make
    // the status nonzero.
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
  // pid_of_process looks processes up by name, so real ones running here would be counted as well.
  if (pid_of_process("keel_service") > 0 || pid_of_process("keellogd") > 0)
    GTEST_SKIP() << "the framework runs on this machine";
  char tmpl[] = "/tmp/keelctl-parts-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string base = tmpl;
  std::string keel = base + "/keel", flowlogk = base + "/flowlogk", modules = base + "/modules";
  // paths holds char pointers into strings that live until the test ends.
  keel_parts_paths paths;
  paths.keel_dir = keel.c_str();
  paths.flowlogk_dir = flowlogk.c_str();
  paths.modules = modules.c_str();
  // A module list that names neither module counts for nothing, so the total is 0.
  std::ofstream(modules) << "vbus 1 0 - Live 0x0\n";
  EXPECT_EQ(keel_parts_present(paths), 0);
  {
    // Each NamedChild stands for one running process while it is in scope. Each process, each
    // folder and each listed module adds 1, for six in all.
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
  // Once the children end, only the two folders and the two modules remain.
  EXPECT_EQ(keel_parts_present(paths), 4);
  // An unreadable module list counts both modules as loaded.
  unlink(modules.c_str());
  rmdir(keel.c_str());
  rmdir(flowlogk.c_str());
  // Without a module list, both modules still count, while the removed folders do not, so the
  // total is 2.
  EXPECT_EQ(keel_parts_present(paths), 2);
  rmdir(tmpl);
}

// The machine's own files: none of the framework runs here, but a machine
// without a module list always counts as partly running.
TEST(RunningTest, MachineGates) {
  if (pid_of_process("keel_service") > 0 || pid_of_process("keellogd") > 0 || is_dir("/proc/keel"))
    GTEST_SKIP() << "the framework runs on this machine";
  // module_loaded is negative when the module list cannot be read; such a machine counts as partly
  // running, otherwise as not running.
  int want = module_loaded("pktor") < 0 ? KEELCTL_PARTLY_RUNNING : KEELCTL_NOT_RUNNING;
  EXPECT_EQ(keel_require_running(), want);
  EXPECT_EQ(keel_none_running(), want == KEELCTL_NOT_RUNNING ? 1 : 0);
  EXPECT_EQ(keel_all_running(), 0);
  cJSON *out = nullptr;
  // A gated frame returns the running state before the action can run, so g_seen_argc stays -1.
  EXPECT_EQ(run_frame({"test", "show"}, true, &out), want);
  EXPECT_EQ(g_seen_argc, -1);
  {
    NamedChild logd("keellogd");
    // A running keellogd alone makes the machine partly running, and the gated frame returns that
    // code.
    EXPECT_EQ(keel_require_running(), KEELCTL_PARTLY_RUNNING);
    EXPECT_EQ(keel_none_running(), 0);
    EXPECT_EQ(run_frame({"test", "show"}, true, &out), KEELCTL_PARTLY_RUNNING);
  }
  // Once the child ends, the state is the same as before it started.
  EXPECT_EQ(keel_require_running(), want);
}

}  // namespace

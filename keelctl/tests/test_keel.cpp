// Module keel: the application-id file, the interface lists that may reach
// the module parameters, the options and the status when nothing runs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "keelctl.h"
#include "modules/keel.h"
#include "tempfiles.h"
#include "utils.h"

namespace {

// Each "#category,field,name" heading sets the category for the id lines after it, and ids seen
// before any heading get 0. So 6 to 10 take 1 from "#1,0,video". The headings "#200", "#2,0" and
// "#3,x" are rejected and leave 1 in force until "#4,1,games extra" switches to 4.
TEST(AppId, Lines) {
  appid_table t;
  appid_parse(&t,
              "5:\n"             // before any heading: category 0
              "#1,0,video\n"
              "6:\n"
              "7: trailing text\n"
              "#200,0,big\n"     // above 127: ignored
              "8:\n"
              "70000:\n"         // out of range
              "-1:\n"
              "99999999999999:\n" // does not fit an int
              "#2,0\n"           // two fields only: ignored
              "9:\n"
              "#3,x,name\n"      // not a number: ignored
              "10:\n"
              "#4,1,games extra\n"
              "  11:\n"
              "name: 12\n"
              "\n");
  EXPECT_EQ(t.category[5], 0);
  EXPECT_EQ(t.category[6], 1);
  EXPECT_EQ(t.category[7], 1);
  EXPECT_EQ(t.category[8], 1);
  EXPECT_EQ(t.category[9], 1);
  EXPECT_EQ(t.category[10], 1);
  // Leading blanks before the id are accepted, so "  11:" is recorded under the category 4
  // heading. Text after the name in that heading does not stop it from counting.
  EXPECT_EQ(t.category[11], 4);
  // "name: 12" does not begin with a number, so id 12 is never recorded and reads 0.
  EXPECT_EQ(t.category[12], 0);
  EXPECT_EQ(t.count, 7);  // 5 6 7 8 9 10 11
  // max_id is the largest id accepted, not the last one read. current keeps the category of the
  // last valid heading once parsing ends.
  EXPECT_EQ(t.max_id, 11);
  EXPECT_EQ(t.current, 4);
}

// 127 is the highest category and 0 to 65535 the id range, both ends inclusive. "#128" is refused,
// so "0:" and "1:" stay under 127. "#0,0,none" is a valid heading, so "2:" gets 0 even without a
// final newline. The count is 4: 65535, 0, 1 and 2.
TEST(AppId, EdgesOfTheRanges) {
  appid_table t;
  appid_parse(&t, "#127,0,last\n65535:\n0:\n#128,0,over\n1:\n#0,0,none\n2:");
  EXPECT_EQ(t.category[65535], 127);
  EXPECT_EQ(t.category[0], 127);
  EXPECT_EQ(t.category[1], 127);
  EXPECT_EQ(t.category[2], 0);
  EXPECT_EQ(t.max_id, 65535);
  EXPECT_EQ(t.count, 4);
}

TEST(AppId, MissingFile) {
  appid_table t;
  // Loading and applying both report 4 when the id file cannot be opened.
  EXPECT_EQ(appid_load(&t, "/nonexistent/app.id"), 4);
  EXPECT_EQ(appid_apply("/nonexistent/app.id", "/dev/null"), 4);
}

// The expected results describe the accepted form. Names of 1 to 15 characters are drawn from
// letters, digits and ". : - _ @". They are joined by exactly one comma or one blank. There is no
// separator at either end and no other whitespace or quote. The empty string counts as a valid
// (empty) list.
TEST(InterfaceLists, OnlyNames) {
  const struct {
    const char *text;
    int valid;
  } rows[] = {
      {"", 1},
      {"eth0", 1},
      {"eth0,eth1", 1},
      {"br0 br1", 1},
      {"vlan.100,wl0.1,eth0:1,a-b_c@d", 1},
      {"abcdefghijklmno", 1},   // 15 characters
      {"abcdefghijklmnop", 0},  // 16
      {"eth0 flows=1", 0},
      {"eth0\"", 0},
      {"eth0'", 0},
      {"eth0,", 0},
      {",eth0", 0},
      {"eth0,,eth1", 0},
      {"eth0  eth1", 0},
      {" eth0", 0},
      {"eth0\t", 0},
      {"eth0\n", 0},
      {"eth/0", 0},
  };
  for (const auto &row : rows) EXPECT_EQ(keel_iflist_valid(row.text), row.valid) << row.text;
  // A null list is refused, while an empty one is accepted above.
  EXPECT_EQ(keel_iflist_valid(nullptr), 0);
}

// Replaces the process-wide g_keelctl.config for the scope's lifetime and drops it on exit. The
// module then reads qoe and log_level from this config, and one test's settings do not reach the
// next.
struct ConfigScope {
  explicit ConfigScope(int qoe) {
    auto c = std::make_unique<keelctl_config>();
    c->qoe = qoe;
    c->log_level = 5;
    g_keelctl.config = std::move(c);
  }
  ~ConfigScope() { g_keelctl.config.reset(); }
};

// Runs the module with an action that touches nothing outside the process
// (get reads /proc only when the framework runs). Text options point into
// args, which the caller keeps.
int run_module(std::vector<std::string> &args) {
  // The argv array is built like a C main's: pointers into each string, ending in nullptr. This is
  // why args must outlive the call.
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  cJSON *out = nullptr;
  int rc = mod_keel_main(static_cast<int>(args.size()), argv.data(), &out);
  // cJSON_Delete accepts nullptr, for actions that produce no output.
  cJSON_Delete(out);
  return rc;
}

TEST(KeelOptions, PresetsAndCounts) {
  ConfigScope config(1);
  // With no options, qoe and log_level come from the config set above, and no size option counts
  // as given.
  std::vector<std::string> plain{"keel", "get"};
  ASSERT_EQ(run_module(plain), KEELCTL_OK);
  // The record is held by the module and reused across runs, so this one reference shows the
  // values of each later run.
  keel_start_record &r = keel_current_record();
  EXPECT_EQ(r.qoe, 1);
  EXPECT_EQ(r.log_level, 5);
  EXPECT_EQ(r.given, 0);

  // Options may come before or after the action, as "--opt value" or "--opt=value". A value of 0
  // or -1 is taken as the value, not as another option. The unknown "--nosuch" does not make the
  // run fail.
  std::vector<std::string> given{"keel",       "--no-qoe", "get",  "--max-cache-size",
                                 "0",          "--max-conn-count=7", "--log-level", "-1",
                                 "--wan",      "eth9",     "--nosuch"};
  ASSERT_EQ(run_module(given), KEELCTL_OK);
  EXPECT_EQ(r.qoe, 0);
  EXPECT_EQ(r.max_cache_size, 0);
  EXPECT_EQ(r.max_conn_count, 7);
  // Only the two size options set bits in given. A size given as 0 still counts, which is why
  // given_count is 2.
  EXPECT_EQ(r.given, KEEL_GIVEN_CONN | KEEL_GIVEN_CACHE);
  EXPECT_EQ(r.given_count, 2);
  EXPECT_EQ(r.log_level, -1);
  EXPECT_STREQ(r.wan, "eth9");

  // A run with options but no action, or with an unknown action, is refused.
  std::vector<std::string> no_action{"keel", "--qoe"};
  EXPECT_EQ(run_module(no_action), KEELCTL_BAD_ARG);
  std::vector<std::string> unknown{"keel", "nosuch"};
  EXPECT_EQ(run_module(unknown), KEELCTL_BAD_ARG);
}

TEST(KeelStatus, TemplateWhenStopped) {
  // The expected text holds only when no part of the framework runs, so the test skips rather than
  // fails elsewhere.
  if (!keel_none_running()) GTEST_SKIP() << "parts of the framework run on this machine";
  cJSON *out = nullptr;
  ASSERT_EQ(keel_status(&out), KEELCTL_OK);
  cjson_ptr doc(out);
  // cJSON_PrintUnformatted returns a malloc'd buffer, hence free as the deleter.
  std::unique_ptr<char, decltype(&free)> text(cJSON_PrintUnformatted(doc.get()), free);
  EXPECT_STREQ(text.get(),
               R"({"s":0,"spid":0,"wan":"","lan":"","settings":{"max_conn_count":0,"max_cache_size":0},)"
               R"("v":")" KEELCTL_VERSION "-" KEELCTL_BUILD_TAG R"("})");
}

// Each row writes some of the four core files into a temporary directory and checks the settings,
// "wan" and "lan" read back. fc_ctrl's maxb is in bytes and shows as whole MiB: 1073741824 /
// 1048576 = 1024, while 1048575 gives 0. Negative, non-numeric and out-of-range maxb values leave
// 0. conn_max keeps a leading number and ignores text after it. It also keeps -1, but gives 0 when
// out of range or without a number.
TEST(KeelStatus, ReadingsOfTheCoresFiles) {
  struct Row {
    const char *what;
    const char *conn_max, *fc_ctrl, *up, *dw;  // nullptr: no such file
    const char *settings, *wan, *lan;
  } rows[] = {
      {"plain", "5000\n", R"({"maxb":1073741824})", "eth0\n", " br0 \n", R"({"max_conn_count":5000,"max_cache_size":1024})",
       "eth0", "br0"},
      {"number first, text after", "300 conns", R"({"maxb":1048575})", "", "", R"({"max_conn_count":300,"max_cache_size":0})",
       "", ""},
      {"no files", nullptr, nullptr, nullptr, nullptr, R"({"max_conn_count":0,"max_cache_size":0})", "", ""},
      {"out of range", "-99999999999", R"({"maxb":1e300})", nullptr, nullptr,
       R"({"max_conn_count":0,"max_cache_size":0})", "", ""},
      {"no number", "x1", R"({"maxb":"5"})", nullptr, nullptr, R"({"max_conn_count":0,"max_cache_size":0})", "", ""},
      {"negative", "-1", R"({"maxb":-1048576})", nullptr, nullptr, R"({"max_conn_count":-1,"max_cache_size":0})", "",
       ""},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    TempDir dir;
    // An empty path means the temporary directory could not be made.
    ASSERT_FALSE(dir.path().empty());
    const std::pair<const char *, const char *> files[] = {
        {"conn_max", r.conn_max}, {"fc_ctrl", r.fc_ctrl}, {"malnet_up", r.up}, {"malnet_dw", r.dw}};
    // A row's nullptr leaves that file absent, which covers the missing-file reading.
    for (const auto &f : files) {
      if (f.second) {
        ASSERT_EQ(file_write_bytes(dir.file(f.first).c_str(), f.second, strlen(f.second)), 0);
      }
    }
    // The document starts in the stopped-template shape, and keel_status_readings fills it in
    // place.
    cjson_ptr doc(cJSON_Parse(R"({"s":0,"spid":0,"wan":"","lan":"","settings":{"max_conn_count":0,"max_cache_size":0}})"));
    ASSERT_EQ(keel_status_readings(doc.get(), dir.path().c_str()), KEELCTL_OK);
    std::unique_ptr<char, decltype(&free)> settings(
        cJSON_PrintUnformatted(cJSON_GetObjectItemCaseSensitive(doc.get(), "settings")), free);
    EXPECT_STREQ(settings.get(), r.settings);
    EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(doc.get(), "wan")->valuestring, r.wan);
    // Blanks and newlines around the interface names are dropped: " br0 \n" reads "br0".
    EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(doc.get(), "lan")->valuestring, r.lan);
    // "s" becomes 1 in every row, even when no file exists.
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(doc.get(), "s")->valueint, 1);
  }
}

}  // namespace

// The configuration record: defaults, INI file, WAN list, debug level,
// command line and the configuration text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "utils/arg.h"
#include "utils/conf.h"
#include "vlog.h"
#include "test_util.h"

namespace {

// Every test starts from the default record and an empty scratch folder, because the record, the
// option flags and the logger's level are shared process state that one test would otherwise leave
// for the next.
class Conf : public ScratchDirTest {
 protected:
  void SetUp() override {
    config_set_defaults();
    ScratchDirTest::SetUp();
  }
  // A name with a folder, such as "etc/dexa.ini", is written only if that folder already exists;
  // the path is returned either way.
  std::string ini(const std::string &text, const std::string &name = "dexa.ini") {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  std::string dump() {
    // When the captured text has no newline, find gives npos and npos + 1 wraps to 0, so the whole
    // text is returned.
    const std::string s = capture(config_dump);
    // The first line carries the current time.
    return s.substr(s.find('\n') + 1);
  }
};

TEST_F(Conf, Defaults) {
  const dexa_config *c = config_get();
  EXPECT_STREQ(c->run_dir, "/run");
  EXPECT_STREQ(c->tmp_dir, "/tmp");
  EXPECT_STREQ(c->share_dir, "/share");
  EXPECT_STREQ(c->bin_dir, "/bin");
  EXPECT_EQ(c->ctl_port, 34567u);
  EXPECT_EQ(c->daemon, 1);
  EXPECT_EQ(c->debug_level, 6);
  EXPECT_EQ(c->wan_count, 1);
  EXPECT_STREQ(c->wan[0], "eth0");
  EXPECT_EQ(c->filter_wan, 1);
  EXPECT_STREQ(c->hostor_path, "/sbin/hostor");
  EXPECT_EQ(c->upnp_timeout, 5);
  EXPECT_EQ(c->max_nics, 1024);
  EXPECT_EQ(c->max_hosts, 512);
  // The work directory is the folder of the running program.
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  // For a program at /b/tests/conf_test, rfind finds the last '/' and the work directory must be
  // "/b/tests".
  EXPECT_EQ(std::string(c->work_dir), exe.substr(0, exe.rfind('/')));
  // A null path, an empty path and a missing file all give -1.
  EXPECT_EQ(config_read(nullptr), -1);
  EXPECT_EQ(config_read(""), -1);
  EXPECT_EQ(config_read((dir_ + "/missing.ini").c_str()), -1);
}

TEST_F(Conf, IniValuesAndRanges) {
  // Each value probes a bound. ctl_port 0 and upnp port 70000 are outside the port range, timeout
  // -5 is below 1, and max_nics 0 is not accepted. All four keep their defaults, while
  // nics_expired_time takes 0.
  const std::string path = ini(
      "[fs]\nrun = /var/run/x\ntmp =\n"
      "[dexa]\nctl_port = 0\nnics_expired_time = 0\nclis_modify_interval = 30\n"
      "debuglevel = 3\nkeep_cli = yes\ndaemon = false\nwrite_log = 1\nfilter_wan = 0\n"
      "clilist_file = /jffs/cli.json\nmax_nics = 0\nmax_hosts = 64\n"
      "[hostor]\ncheck_interval = 99999999999\nrenew_interval = 12abc\nexec_timeout = 0x10\n"
      "[upnp]\nport = 70000\ntimeout = -5\n"
      "[mqtt]\nbroker_addr = 127.0.0.1\nbroker_port = 1883\n");
  const int level_before = vlog_get_level();
  ASSERT_EQ(config_read(path.c_str()), 0);
  const dexa_config *c = config_get();
  EXPECT_STREQ(c->run_dir, "/var/run/x");
  EXPECT_STREQ(c->tmp_dir, "/tmp");  // empty value: unchanged
  EXPECT_EQ(c->ctl_port, 34567u);    // 0 is out of range
  EXPECT_EQ(c->nics_expired_time, 0);
  EXPECT_EQ(c->clis_modify_interval, 30);
  EXPECT_EQ(c->debug_level, 3);
  EXPECT_EQ(vlog_get_level(), level_before);  // the logger keeps its level
  EXPECT_EQ(c->keep_cli, 1);
  EXPECT_EQ(c->daemon, 0);
  EXPECT_EQ(c->write_log, 1);
  EXPECT_EQ(c->filter_wan, 0);
  EXPECT_EQ(config_filter_wan(), 0);
  EXPECT_STREQ(c->clilist_file, "/jffs/cli.json");
  EXPECT_EQ(c->max_nics, 1024);  // 0: the bound stays
  EXPECT_EQ(c->max_hosts, 64);
  EXPECT_EQ(c->hostor_check_interval, 600);  // beyond int range: refused, not truncated
  EXPECT_EQ(c->hostor_renew_interval, 3600); // not a whole number
  EXPECT_EQ(c->hostor_exec_timeout, 16);     // iniparser's hexadecimal form
  EXPECT_EQ(c->upnp_port, 5000);
  EXPECT_EQ(c->upnp_timeout, 5);
  EXPECT_STREQ(c->mqtt_broker_addr, "127.0.0.1");
  EXPECT_EQ(c->mqtt_broker_port, 1883);
}

TEST_F(Conf, DebugLevelFromIniOutOfRangeIsIgnored) {
  // 9 lies beyond the highest level, so the default 6 stays.
  ASSERT_EQ(config_read(ini("[dexa]\ndebuglevel = 9\n").c_str()), 0);
  EXPECT_EQ(config_get()->debug_level, 6);
}

TEST_F(Conf, ProtectedOptionsWinOverIni) {
  dexa_config *c = config_get();
  // -F, -C, -l and -d each set a flag in opt_flags that protects the matching field from the INI
  // file read afterwards.
  char a0[] = "dexa", a1[] = "-F", a2[] = "-C", a3[] = "/data/list.json", a4[] = "-l", a5[] = "-d",
       a6[] = "2";
  char *argv[] = {a0, a1, a2, a3, a4, a5, a6, nullptr};
  parse_arg(7, argv);
  EXPECT_EQ(c->opt_flags, OPT_FOREGROUND | OPT_CLILIST | OPT_WRITE_LOG | OPT_DEBUG);
  ASSERT_EQ(config_read(ini("[dexa]\ndaemon = 1\nclilist_file = /x\nwrite_log = 0\n"
                            "debuglevel = 5\n")
                            .c_str()),
            0);
  EXPECT_EQ(c->daemon, 0);
  EXPECT_STREQ(c->clilist_file, "/data/list.json");
  EXPECT_EQ(c->write_log, 1);
  EXPECT_EQ(c->debug_level, 2);
  EXPECT_EQ(vlog_get_level(), 2);
  // The logger's level outlives the test; this puts it back at the default 6 so later tests do not
  // start at 2.
  set_debuglevel(6);
}

TEST_F(Conf, DaemonFromIniWithoutF) {
  // Without -F nothing protects daemon, so the file's 0 is taken, unlike in the test above.
  ASSERT_EQ(config_read(ini("[dexa]\ndaemon = 0\n").c_str()), 0);
  EXPECT_EQ(config_get()->daemon, 0);
}

TEST_F(Conf, LanSetting) {
  dexa_config *c = config_get();
  // AUTO sets lan_auto and leaves lan empty. A name fills lan and leaves lan_auto as it was, and
  // None clears both.
  ASSERT_EQ(config_read(ini("[dexa]\nlan = AUTO\n").c_str()), 0);
  EXPECT_EQ(c->lan_auto, 1);
  EXPECT_STREQ(c->lan, "");
  ASSERT_EQ(config_read(ini("[dexa]\nlan = br0\n", "b.ini").c_str()), 0);
  EXPECT_EQ(c->lan_auto, 1);  // unchanged
  EXPECT_STREQ(c->lan, "br0");
  ASSERT_EQ(config_read(ini("[dexa]\nlan = None\n", "c.ini").c_str()), 0);
  EXPECT_EQ(c->lan_auto, 0);
  EXPECT_STREQ(c->lan, "");
  // A value longer than the field is refused, not cut.
  ASSERT_EQ(config_read(ini("[dexa]\nlan = " + std::string(600, '1') + "\n", "d.ini").c_str()), 0);
  EXPECT_STREQ(c->lan, "");
  ASSERT_EQ(config_read(ini("[hostor]\npath = /" + std::string(300, 'p') + "\n", "e.ini").c_str()),
            0);
  EXPECT_STREQ(c->hostor_path, "/sbin/hostor");
}

TEST_F(Conf, WanList) {
  struct Case {
    const char *text;
    std::vector<std::string> names;
  };
  // Each call replaces the whole list. Spaces around a name are trimmed, empty entries are skipped
  // and at most four names are kept. ",,," is accepted with no names.
  const Case cases[] = {
      {"x,eth1, ppp0 ,", {"eth1", "ppp0"}},
      {"eth1,x", {"eth1", "x"}},
      {"eth0", {"eth0"}},
      {"a,b,c", {"c"}},
      {"  ,eth2", {"eth2"}},
      {"e1,e2,e3,e4,e5,e6", {"e1", "e2", "e3", "e4"}},  // at most four
      {",,,", {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_EQ(config_set_wan(c.text), 0);
    EXPECT_EQ(config_wan_names(), c.names);
    EXPECT_EQ(config_get()->wan_count, static_cast<int>(c.names.size()));
  }
  // Only an empty or null text is refused; a list that yields no name still returns 0.
  EXPECT_EQ(config_set_wan(""), -1);
  EXPECT_EQ(config_set_wan(nullptr), -1);
  // The 70-character name is dropped, and the call still succeeds with the names that fit.
  EXPECT_EQ(config_set_wan(("eth9," + std::string(70, 'w')).c_str()), 0);
  EXPECT_EQ(config_wan_names(), std::vector<std::string>{"eth9"});
}

TEST_F(Conf, DebugLevel) {
  // Levels 0 to 7 return 0. Outside that range the call returns 1 and both the logger and
  // debug_level keep the last good level, 7.
  EXPECT_EQ(set_debuglevel(7), 0);
  EXPECT_EQ(vlog_get_level(), 7);
  EXPECT_EQ(set_debuglevel(8), 1);
  EXPECT_EQ(set_debuglevel(-1), 1);
  EXPECT_EQ(vlog_get_level(), 7);
  EXPECT_EQ(config_get()->debug_level, 7);
  EXPECT_EQ(set_debuglevel(6), 0);
}

TEST_F(Conf, DefaultSearchStopsAtFirstReadableFile) {
  // The work directory is the test program's folder; its candidates come
  // second and third. Point it at our folder.
  dexa_config *c = config_get();
  snprintf(c->work_dir, sizeof c->work_dir, "%s/bin", dir_.c_str());
  std::filesystem::create_directories(dir_ + "/bin");
  std::filesystem::create_directories(dir_ + "/etc");
  std::vector<std::string> paths = config_default_paths();
  // There are eight candidates, and the second and third are built from work_dir.
  ASSERT_EQ(paths.size(), 8u);
  EXPECT_EQ(paths[1], dir_ + "/bin/dexa.ini");
  EXPECT_EQ(paths[2], dir_ + "/bin/../etc/dexa.ini");
  // A readable system file at any other candidate would be found first or when the scratch files
  // are gone, which changes every result below, so the test is skipped.
  for (const std::string &p : {paths[0], paths[3], paths[4], paths[5], paths[6], paths[7]})
    if (access(p.c_str(), R_OK) == 0) GTEST_SKIP() << "the machine has " << p;

  ini("[dexa]\nctl_port = 4000\n", "etc/dexa.ini");
  // bin/dexa.ini does not exist yet, so the search goes on to the third candidate and stops there.
  ASSERT_EQ(config_read_default(), 0);
  EXPECT_EQ(c->ctl_port, 4000u);
  EXPECT_EQ(std::string(c->ini_path), paths[2]);

  // An unparsable first candidate ends the search even though the next is fine.
  ini("[dexa\nctl_port = 5000\n", "bin/dexa.ini");
  // The unclosed section makes the second candidate fail to parse. The search returns -1 without
  // trying the third, and ctl_port keeps the 4000 read before.
  EXPECT_EQ(config_read_default(), -1);
  EXPECT_EQ(c->ctl_port, 4000u);

  std::filesystem::remove(dir_ + "/bin/dexa.ini");
  std::filesystem::remove(dir_ + "/etc/dexa.ini");
  // With both scratch files removed and the system candidates unreadable, no candidate is
  // readable.
  EXPECT_EQ(config_read_default(), -1);
}

TEST_F(Conf, ValidateExitsWhenIncomplete) {
  config_get()->hostor_path[0] = '\0';
  // EXPECT_EXIT runs config_validate in a child process, so only the change on the line above
  // persists here, and the defaults must be restored by hand.
  EXPECT_EXIT(config_validate(), ::testing::ExitedWithCode(1), "HOSTOR path is empty");
  config_set_defaults();
  // "," leaves no WAN names, which the check reports after the HOSTOR path passes.
  config_set_wan(",");
  EXPECT_EXIT(config_validate(), ::testing::ExitedWithCode(1), "WAN interfaces is not set");
  config_set_defaults();
  config_validate();  // complete: returns
}

TEST_F(Conf, CommandLineExits) {
  // Each command line below ends the program with status 1: -v, -h, -s 1, -q, a debug level out of
  // range, one that is not a number, and a -c path of 301 characters.
  char a0[] = "dexa", v[] = "-v", h[] = "-h", d[] = "-d", nine[] = "9", word[] = "x1",
       s[] = "-s", sv[] = "1", q[] = "-q", c[] = "-c";
  std::string long_path = "/" + std::string(300, 'p');
  {
    char *argv[] = {a0, v, nullptr};
    EXPECT_EXIT(parse_arg(2, argv), ::testing::ExitedWithCode(1), "");
  }
  {
    char *argv[] = {a0, h, nullptr};
    EXPECT_EXIT(parse_arg(2, argv), ::testing::ExitedWithCode(1), "");
  }
  {
    char *argv[] = {a0, d, nine, nullptr};
    EXPECT_EXIT(parse_arg(3, argv), ::testing::ExitedWithCode(1), "Could not set debuglevel to 9");
  }
  {
    char *argv[] = {a0, d, word, nullptr};
    EXPECT_EXIT(parse_arg(3, argv), ::testing::ExitedWithCode(1), "not a number");
  }
  {
    char *argv[] = {a0, s, sv, nullptr};
    EXPECT_EXIT(parse_arg(3, argv), ::testing::ExitedWithCode(1), "");
  }
  {
    char *argv[] = {a0, q, nullptr};
    EXPECT_EXIT(parse_arg(2, argv), ::testing::ExitedWithCode(1), "");
  }
  {
    char *argv[] = {a0, c, long_path.data(), nullptr};
    EXPECT_EXIT(parse_arg(3, argv), ::testing::ExitedWithCode(1), "longer than 255");
  }
}

TEST_F(Conf, DumpText) {
  dexa_config *c = config_get();
  // A fixed work directory keeps the expected text independent of where the test program is built.
  snprintf(c->work_dir, sizeof c->work_dir, "/usr/sbin");
  char a0[] = "dexa", a1[] = "-T", a2[] = "-c", a3[] = "/tmp/d.ini";
  char *argv[] = {a0, a1, a2, a3, nullptr};
  parse_arg(4, argv);
  // The space before ppp0 is trimmed, so the dump lists "WAN 2: ppp0".
  config_set_wan("eth0, ppp0");
  const std::string expected =
      "  Work directory: \"/usr/sbin\"\n"
      "  INI file: \"/tmp/d.ini\"\n"
      "  Controller port: 34567\n"
      "  Keep clients: No\n"
      "  Client list file: \"\"\n"
      "  Record mode: No\n"
      "  Write log: No\n"
      "  Daemon: Yes\n"
      "  Test mode: Yes\n"
      "  Debug level: 6\n"
      "  WAN interfaces count: 2\n"
      "  WAN 1: eth0\n"
      "  WAN 2: ppp0\n"
      "  LAN interface auto: No\n"
      "  LAN interface string: \"\"\n"
      "  Filter data from WAN: Yes\n"
      "  Client modify interval: 0\n"
      "  NICs expired time: 0\n"
      "\n"
      "  HOSTOR path: \"/sbin/hostor\"\n"
      "  HOSTOR check interval: 600\n"
      "  HOSTOR renew interval: 3600\n"
      "  HOSTOR execution timeout: 0\n"
      "\n"
      "  KEEL MAC cache path: \"/proc/keel/mac_info\"\n"
      "  KEEL MAC control path: \"/proc/keel/mac_ctrl\"\n"
      "  KEEL check interval: 60\n"
      "\n"
      "  MQTT broker address: \"\"\n"
      "  MQTT broker port: 0\n"
      "\n"
      "  MDNS max storage rows: 0\n"
      "  MDNS scan interval: 600\n"
      "  MDNS read interval: 60\n"
      "  MDNS clean interval: 300\n"
      "\n"
      "  INI file set by argument: Yes\n"
      "  Client list file set by argument: No\n"
      "  Daemon set by argument: No\n"
      "  Debug level set by argument: No\n"
      "  Test mode set by argument: Yes\n"
      "  Write log set by argument: No\n"
      "\n"
      "  UPNP port: 5000\n"
      "  UPNP scan interval: 60\n"
      "  UPNP timeout: 5\n"
      "\n"
      "End of DEXDB configurations.\n";
  EXPECT_EQ(dump(), expected);
}

// What config_read logs for the file at path, and its result.
std::pair<int, std::string> read_logged(const std::string &path) {
  // config_read reports its warnings and failures on standard error, which is captured around this
  // one call.
  testing::internal::CaptureStderr();
  const int r = config_read(path.c_str());
  return {r, testing::internal::GetCapturedStderr()};
}

TEST_F(Conf, UnknownKeysAndNonBooleansAreNamed) {
  // Protected keys skipped for their options still count as known.
  char a0[] = "dexa", a1[] = "-F";
  char *argv[] = {a0, a1, nullptr};
  parse_arg(2, argv);
  const std::string path = ini(
      "[dexa]\ndaemon = yes\nkeep_cli = maybe\nwrite_log = nope\nfilter_wan = off\n"
      "ctl_prot = 80\n"
      "[mdsn]\nscan_interval = 5\n"
      "[upnp]\ntimeout = 3\n");
  const auto [r, log] = read_logged(path);
  ASSERT_EQ(r, 0);
  const dexa_config *c = config_get();
  // "maybe" is not a boolean, so keep_cli keeps its default 0.
  EXPECT_NE(log.find("INI value of dexa:keep_cli is not a boolean: maybe, ignored"), std::string::npos) << log;
  EXPECT_EQ(c->keep_cli, 0);
  // iniparser reads "nope" by its first letter: kept, but said.
  EXPECT_NE(log.find("INI value of dexa:write_log is not a boolean: nope, read as no"), std::string::npos) << log;
  // "off" is also refused, so filter_wan stays 1.
  EXPECT_NE(log.find("INI value of dexa:filter_wan is not a boolean: off, ignored"), std::string::npos) << log;
  EXPECT_EQ(config_filter_wan(), 1);
  // Misspelled keys and sections are named as section:key together with the file path.
  EXPECT_NE(log.find("Unknown INI key dexa:ctl_prot in " + path), std::string::npos) << log;
  EXPECT_NE(log.find("Unknown INI key mdsn:scan_interval in " + path), std::string::npos) << log;
  EXPECT_EQ(log.find("dexa:daemon"), std::string::npos) << log;
  EXPECT_EQ(log.find("upnp:timeout"), std::string::npos) << log;
  EXPECT_EQ(c->upnp_timeout, 3);
}

TEST_F(Conf, ShippedFileNamesOnlyKnownKeys) {
  // Every setting of the staged dexa.ini, uncommented, is read without a
  // warning: the file documents no key that dexa does not know.
  const char *src = getenv("FW_SOURCE_DIR");
  // The source folder comes from the environment; without it the shipped file cannot be found.
  ASSERT_NE(src, nullptr) << "run through ctest";
  std::ifstream in(std::string(src) + "/dexa/etc/dexa.ini");
  ASSERT_TRUE(in.good());
  std::string text, line;
  int settings = 0;
  while (std::getline(in, line)) {
    // A line counts as a commented-out setting when ';' is directly followed by a non-space and
    // the line contains " =". ";ctl_port = 34567" becomes "ctl_port = 34567", while "; text" stays
    // a comment.
    if (line.size() > 1 && line[0] == ';' && line[1] != ' ' && line.find(" =") != std::string::npos) {
      line = line.substr(1);
      settings++;
    }
    text += line + "\n";
  }
  // The threshold keeps the test from passing when the file yields few or no settings to check.
  EXPECT_GE(settings, 30);
  const auto [r, log] = read_logged(ini(text));
  EXPECT_EQ(r, 0);
  EXPECT_EQ(log.find("Unknown INI key"), std::string::npos) << log;
  // "not a" matches both the "not a boolean" and the "not a number" warnings.
  EXPECT_EQ(log.find("not a"), std::string::npos) << log;  // boolean, number
}

TEST_F(Conf, UnreadableFileSaysWhy) {
  // A folder with an .ini name exists but is not a regular file.
  std::filesystem::create_directory(dir_ + "/folder.ini");
  const struct {
    std::string path, reason;
  } cases[] = {
      {dir_ + "/missing.ini", "No such file or directory"},
      {dir_ + "/folder.ini", "not a regular file"},
      {ini("[dexa]\nwan = \"eth0\n[broken\n", "bad.ini"), "not a valid INI file"},
  };
  for (const auto &c : cases) {
    const auto [r, log] = read_logged(c.path);
    EXPECT_EQ(r, -1) << c.path;
    // Each reason follows the path after a colon, in the form of a system error text or the
    // reader's own words.
    EXPECT_NE(log.find("Cannot read configuration file " + c.path + ": " + c.reason),
              std::string::npos)
        << log;
  }
}

}  // namespace

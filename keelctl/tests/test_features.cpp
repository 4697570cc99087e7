// The feature modules qoe, qos, cs, iam, ss, gc, lm and nei: their control
// lines, the checks of their arguments, the readings of the core's files
// and their option records. The core's folder is a scratch folder here; the
// real /proc/keel files are driven in the kernel guest.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "child.h"
#include "keelctl.h"
#include "modules/cs.h"
#include "modules/ctl.h"
#include "modules/gc.h"
#include "modules/iam.h"
#include "modules/lm.h"
#include "modules/nei.h"
#include "modules/qoe.h"
#include "modules/ss.h"
#include "tempfiles.h"
#include "utils.h"

namespace {

// cJSON_PrintUnformatted returns malloc'd text that the unique_ptr releases with free; a failed
// print gives an empty string.
std::string text_of(const cJSON *j) {
  std::unique_ptr<char, decltype(&free)> t(cJSON_PrintUnformatted(j), free);
  return t ? t.get() : "";
}

// "file text|file text|..." of a plan.
std::string lines_of(const ctl_plan &plan) {
  std::string s;
  for (const ctl_line &l : plan.lines()) s += l.file + " " + l.text + "|";
  return s;
}

// The core's folder pointed at a scratch folder for one test.
struct ProcDir {
  TempDir dir{"keelctl-proc"};
  // keel_proc_dir_set moves every module read and write of core files into the scratch folder; the
  // destructor restores /proc/keel so later tests see the real path.
  ProcDir() { keel_proc_dir_set(dir.path()); }
  ~ProcDir() { keel_proc_dir_set("/proc/keel"); }
  std::string path(const char *name) const { return dir.file(name); }
  // A control file that exists and is empty (keelctl never creates one).
  void make(const char *name, const std::string &text = "") const { write_file(path(name), text); }
};

const char kMac[] = "00:11:22:33:44:55";

// ---- control lines

TEST(ControlLines, RefusedWholeNeverCut) {
  // add builds one line from a format and a value. A line of 511 characters fits ("add " plus 507
  // n), while 512 is refused.
  ctl_plan plan;
  EXPECT_TRUE(plan.add("ss", "set-mode %s", "by_device"));
  EXPECT_EQ(lines_of(plan), "ss set-mode by_device|");
  std::string fits(511 - 4, 'n');
  EXPECT_TRUE(plan.add("ss", "add %s", fits.c_str()));
  EXPECT_FALSE(plan.add("ss", "add %s", (fits + "n").c_str()));
  // one refused line spoils the whole plan
  EXPECT_FALSE(plan.ok());
  EXPECT_TRUE(plan.lines().empty());
  // After one refusal the plan stays failed and empty, and it refuses even a short valid line.
  EXPECT_FALSE(plan.add("ss", "%s", "clear"));
  // A CR or LF anywhere in the value is refused, so a value can never start a second control line.
  for (const char *value : {"a\nb", "a\rb", "ab\n", "\r"}) {
    ctl_plan p;
    EXPECT_FALSE(p.add("iam_ctrl", "set-redirect %s", value)) << value;
  }
}

TEST(ControlLines, WrittenOneEachWithoutCreating) {
  ProcDir proc;
  // The 16 characters let the test see that a shorter write replaces only its own length.
  proc.make("ss", "0123456789abcdef");
  ctl_plan plan;
  plan.add("ss", "%s", "clear");
  plan.add("gc", "%s", "clear");  // no such file: never created
  plan.write();
  // no truncation either: a /proc file takes each write whole
  EXPECT_EQ(read_file(proc.path("ss")), "clear56789abcdef");
  EXPECT_FALSE(path_exists(proc.path("gc").c_str()));
}

TEST(ControlLines, StrictNumbers) {
  // ctl_parse_int takes an optional sign and decimal digits, and the whole text must be used.
  // Blanks, hex, a bare sign, an empty text and values outside the 32-bit int range all fail.
  const struct {
    const char *text;
    bool ok;
    int value;
  } rows[] = {
      {"0", true, 0},           {"-7", true, -7},        {"+12", true, 12},
      {"2147483647", true, 2147483647},                  {"-2147483648", true, -2147483647 - 1},
      {"2147483648", false, 0}, {"99999999999", false, 0}, {"", false, 0},
      {" 3", false, 0},         {"3 ", false, 0},        {"3x", false, 0},
      {"0x10", false, 0},       {"-", false, 0},
  };
  for (const auto &r : rows) {
    int v = -99;
    EXPECT_EQ(ctl_parse_int(r.text, &v), r.ok) << r.text;
    if (r.ok) {
      EXPECT_EQ(v, r.value) << r.text;
    }
  }
  int v;
  EXPECT_FALSE(ctl_parse_int(nullptr, &v));
}

// ---- qoe

TEST(Qoe, Profiles) {
  // The index is the name's position in this list, matched exactly: case and trailing blanks
  // count.
  const char *names[] = {"none", "ai", "gaming", "wfh", "streaming", "office", "ai2", "custom"};
  for (int i = 0; i < 8; i++) EXPECT_EQ(qoe_profile_index(names[i]), i);
  EXPECT_EQ(qoe_profile_index("Gaming"), -1);
  EXPECT_EQ(qoe_profile_index("gaming "), -1);
  EXPECT_EQ(qoe_profile_index(nullptr), -1);
}

TEST(Qoe, SetLines) {
  // Known profiles give qos_mode, then a qoe_config line carrying the profile's index and the fine
  // tune twice: gaming (2) with 3 gives "60 2 3 3", and custom (7) with -4 gives "60 7 -4 -4". An
  // unknown profile writes only qos_mode, and a fine tune alone writes nothing. Rate lines come
  // only with the BW bit in given; up is direction 0 and dw is direction 1. The line "qoe_config 1
  // <ctrl>" always comes last, and code 2 marks refused input.
  const struct {
    const char *what;
    qoe_options o;
    int code;
    const char *lines;
  } rows[] = {
      {"nothing given", {1}, 0, "qoe_config 1 1|"},
      {"--no-ctrl", {0, 0, nullptr, nullptr, 0, 0, 0, QOE_GIVEN_CTRL}, 0, "qoe_config 1 0|"},
      {"profile and fine tune", {1, 0, "gaming", "3"}, 0,
       "qos_mode gaming|qoe_config 60 2 3 3|qoe_config 1 1|"},
      {"unknown profile: no fine tune", {1, 0, "Gaming", "3"}, 0, "qos_mode Gaming|qoe_config 1 1|"},
      {"fine tune alone", {1, 0, nullptr, "3"}, 0, "qoe_config 1 1|"},
      {"negative fine tune", {1, 0, "custom", "-4"}, 0,
       "qos_mode custom|qoe_config 60 7 -4 -4|qoe_config 1 1|"},
      {"fine tune not a number", {1, 0, "ai", "3x"}, 2, ""},
      {"fine tune out of range", {1, 0, "ai", "4294967296"}, 2, ""},
      {"profile with a line break", {1, 0, "ai\nrogue"}, 2, ""},
      {"--bw --dw 50", {1, 0, nullptr, nullptr, 1, 0, 50, QOE_GIVEN_BW | QOE_GIVEN_DW}, 0,
       "qoe_config2 set-bw-mbps 1 50|qoe_config2 set-bw-enable 1|qoe_config 1 1|"},
      {"--no-bw --up 7 --dw 9",
       {1, 0, nullptr, nullptr, 0, 7, 9, QOE_GIVEN_BW | QOE_GIVEN_UP | QOE_GIVEN_DW}, 0,
       "qoe_config2 set-bw-mbps 0 7|qoe_config2 set-bw-mbps 1 9|qoe_config2 set-bw-enable 0|"
       "qoe_config 1 1|"},
      {"--up without --bw", {1, 0, nullptr, nullptr, 0, 7, 0, QOE_GIVEN_UP}, 0, "qoe_config 1 1|"},
      {"negative rate", {1, 0, nullptr, nullptr, 1, -1, 0, QOE_GIVEN_BW | QOE_GIVEN_UP}, 2, ""},
  };
  for (const auto &r : rows) {
    ctl_plan plan;
    EXPECT_EQ(qoe_set_plan(r.o, &plan), r.code) << r.what;
    EXPECT_EQ(r.code ? "" : lines_of(plan), r.lines) << r.what;
  }
}

TEST(Qoe, Reading) {
  // The template holds every field at zero; qoe_reading fills each part only from a text that
  // parses.
  const char *tmpl =
      R"({"ctrl":0,"profile":"","fine_tune":{"a":0,"g":0,"w":0,"s":0,"o":0,"a2":0},"bw":{"s":0,"up_mbps":0,"dw_mbps":0}})";
  qoe_files none;
  cjson_ptr doc(qoe_reading(none));
  EXPECT_EQ(text_of(doc.get()), tmpl);

  qoe_files all;
  // "[5,0]" gives ctrl 1, so any nonzero first number counts as on. Blanks around the mode are
  // trimmed.
  all.ctrl_line = "j:qoe:[5,0]\n";
  all.mode = "  gaming\n";
  // The pfs members "1" to "6" give a, g, w, s, o and a2 through their "0" values, and text after
  // the JSON, such as "tail", is ignored.
  all.pfs_line = R"(j:pfs:{"1":{"0":11},"2":{"0":12},"3":{"0":13},"4":{"0":14},"5":{"0":15},"6":{"0":16,"1":3}} tail)";
  // enabled becomes bw.s, and bw_mbps[0] and [1] become up and dw; a one-element array sets only
  // up, as the short array row shows.
  all.config2 = R"( {"enabled":1,"bw_mbps":[100,20]} )";
  doc.reset(qoe_reading(all));
  EXPECT_EQ(text_of(doc.get()),
            R"({"ctrl":1,"profile":"gaming","fine_tune":{"a":11,"g":12,"w":13,"s":14,"o":15,"a2":16},)"
            R"("bw":{"s":1,"up_mbps":100,"dw_mbps":20}})");

  // each part stays at its template value when it does not read
  auto files = [](std::optional<std::string> ctrl, std::optional<std::string> pfs,
                  std::optional<std::string> config2) {
    qoe_files f;
    f.ctrl_line = std::move(ctrl);
    f.pfs_line = std::move(pfs);
    f.config2 = std::move(config2);
    return f;
  };
  const std::nullopt_t none_ = std::nullopt;
  const struct {
    const char *what;
    qoe_files f;
    const char *want;
  } rows[] = {
      {"ctrl 0", files("j:qoe:[0,1]", none_, none_), tmpl},
      {"ctrl not a number", files("j:qoe:[x,1]", none_, none_), tmpl},
      {"ctrl too large", files("j:qoe:[99999999999,1]", none_, none_), tmpl},
      {"pfs not JSON", files(none_, "j:pfs:{\"1\":", none_), tmpl},
      {"pfs members not objects", files(none_, R"(j:pfs:{"1":5,"2":{"0":"x"}})", none_), tmpl},
      {"config2 not JSON", files(none_, none_, "enabled 1"), tmpl},
      {"config2 short array", files(none_, none_, R"({"enabled":0,"bw_mbps":[9]})"),
       R"({"ctrl":0,"profile":"","fine_tune":{"a":0,"g":0,"w":0,"s":0,"o":0,"a2":0},"bw":{"s":0,"up_mbps":9,"dw_mbps":0}})"},
  };
  for (const auto &r : rows) {
    doc.reset(qoe_reading(r.f));
    EXPECT_EQ(text_of(doc.get()), r.want) << r.what;
  }
  // the profile: at most 35 characters kept
  qoe_files longp;
  longp.mode = std::string(60, 'p');
  doc.reset(qoe_reading(longp));
  EXPECT_EQ(cJSON_GetObjectItem(doc.get(), "profile")->valuestring, std::string(35, 'p'));
  // the fine tuning is one word of at most 255 characters
  qoe_files longpfs;
  // With 300 blanks the word is longer than 255, so the whole fine tuning is dropped even though
  // the JSON is valid.
  longpfs.pfs_line = "j:pfs:{\"1\":{\"0\":4}" + std::string(300, ' ') + "}";
  doc.reset(qoe_reading(longpfs));
  EXPECT_EQ(text_of(doc.get()), tmpl);
}

TEST(Qoe, GetFromFiles) {
  ProcDir proc;
  // The qoe line is found among the other lines of qos_ctrl, and the pfs line among those of
  // qoe_config; pfs "3" maps to w, and the missing qoe_config2 leaves bw at zero.
  proc.make("qos_ctrl", "j:en:1\nj:qoe:[1,1]\n");
  proc.make("qos_mode", "wfh\n");
  proc.make("qoe_config", "j:ctrl:1\nj:pfs:{\"3\":{\"0\":7}}\n");
  // qoe_config2 missing
  cJSON *out = nullptr;
  ASSERT_EQ(qoe_get(1, nullptr, &out), 0);
  cjson_ptr doc(out);
  EXPECT_EQ(text_of(doc.get()),
            R"({"ctrl":1,"profile":"wfh","fine_tune":{"a":0,"g":0,"w":7,"s":0,"o":0,"a2":0},)"
            R"("bw":{"s":0,"up_mbps":0,"dw_mbps":0}})");
}

// ---- ss, gc, lm

TEST(Ss, Lines) {
  // given is a bitmask of the options named and given_count a separate tally; the rows set both by
  // hand, so "mac twice" has the mac bit once but a count of 2.
  const int M = SS_GIVEN_MAC, D = SS_GIVEN_MODE;
  const struct {
    const char *what;
    ss_options o;
    int code;
    const char *lines;
  } rows[] = {
      {"mode", {1, "all_device", nullptr, nullptr, 1, D}, 0, "ss set-mode all_device|"},
      {"mode by_device", {1, "by_device", nullptr, nullptr, 1, D}, 0, "ss set-mode by_device|"},
      {"mode any", {1, "any", nullptr, nullptr, 1, D}, 2, ""},
      {"mode and mac", {1, "all_device", kMac, nullptr, 2, D | M}, 2, ""},
      {"neither", {1}, 2, ""},
      {"mac twice", {1, nullptr, kMac, nullptr, 2, M}, 2, ""},
      {"mac", {1, nullptr, kMac, "tv", 1, M}, 0,
       "ss add-device 00:11:22:33:44:55 tv|ss enable-device 00:11:22:33:44:55|"},
      {"mac without a name, --no-en", {0, nullptr, "001122334455", nullptr, 1, M}, 0,
       "ss add-device 001122334455 |ss disable-device 001122334455|"},
      {"bad mac", {1, nullptr, "00:11:22:33:44:5g", nullptr, 1, M}, 2, ""},
      {"name with a line break", {1, nullptr, kMac, "tv\nclear", 1, M}, 2, ""},
      {"over-long name", {1, nullptr, kMac, nullptr, 1, M}, 0, nullptr},
  };
  for (const auto &r : rows) {
    // The over-long name row has no expected lines, so it is skipped here and run below with a
    // 500-character name.
    if (!r.lines) continue;
    ctl_plan plan;
    EXPECT_EQ(ss_set_plan(r.o, &plan), r.code) << r.what;
    EXPECT_EQ(r.code ? "" : lines_of(plan), r.lines) << r.what;
  }
  std::string name(500, 'n');
  ss_options o{1, nullptr, kMac, name.c_str(), 1, M};
  ctl_plan plan;
  // The add-device line with that name is too long, so the whole plan fails with code 2 and no
  // lines.
  EXPECT_EQ(ss_set_plan(o, &plan), 2);
  EXPECT_TRUE(plan.lines().empty());

  // del-device carries only the mac; a missing mac or a badly grouped one gives 2.
  ss_options del{1, nullptr, kMac, nullptr, 1, M};
  ctl_plan p1;
  EXPECT_EQ(ss_del_plan(del, &p1), 0);
  EXPECT_EQ(lines_of(p1), "ss del-device 00:11:22:33:44:55|");
  ss_options nomac{1};
  ctl_plan p2;
  EXPECT_EQ(ss_del_plan(nomac, &p2), 2);
  ss_options badmac{1, nullptr, "0011:22:33:44:55", nullptr, 1, M};
  EXPECT_EQ(ss_del_plan(badmac, &p2), 2);
}

TEST(Gc, Lines) {
  // Unlike qoe profiles, level names are accepted in upper case here; an unknown word gives -1.
  EXPECT_EQ(gc_level_index("HIGH"), 2);
  EXPECT_EQ(gc_level_index("L2l"), 5);
  EXPECT_EQ(gc_level_index("pass"), 0);
  EXPECT_EQ(gc_level_index("highest"), -1);
  const int M = GC_GIVEN_MAC, A = GC_GIVEN_ABSOLUTE, R = GC_GIVEN_RELATIVE;
  const struct {
    const char *what;
    gc_options o;
    int code;
    const char *lines;
  } rows[] = {
      {"absolute HIGH", {1, 0, kMac, nullptr, "HIGH", 0, 1, M | A}, 0,
       "gc set-absolute 00:11:22:33:44:55 2|gc set-enable 00:11:22:33:44:55 1|"},
      {"relative 4 --no-en", {0, 1, kMac, nullptr, nullptr, 4, 1, M | R}, 0,
       "gc set-relative 00:11:22:33:44:55 4|gc set-enable 00:11:22:33:44:55 0|"},
      {"relative -2", {1, 0, kMac, nullptr, nullptr, -2, 1, M | R}, 0,
       "gc set-relative 00:11:22:33:44:55 -2|gc set-enable 00:11:22:33:44:55 1|"},
      {"unknown level", {1, 0, kMac, nullptr, "fast", 0, 1, M | A}, 2, ""},
      {"both", {1, 0, kMac, nullptr, "low", 1, 2, M | A | R}, 2, ""},
      {"neither", {1, 0, kMac, nullptr, nullptr, 0, 0, M}, 2, ""},
      {"no mac", {1, 0, nullptr, nullptr, "low", 0, 1, A}, 2, ""},
      {"bad mac", {1, 0, "00:11:22:33:44", nullptr, nullptr, 1, 1, M | R}, 2, ""},
  };
  for (const auto &r : rows) {
    ctl_plan plan;
    EXPECT_EQ(gc_set_plan(r.o, &plan), r.code) << r.what;
    EXPECT_EQ(r.code ? "" : lines_of(plan), r.lines) << r.what;
  }
  // A mac with dashes between some groups is accepted and passed on unchanged in the delete line.
  gc_options del{1, 0, "00-11:22-33:44-55", nullptr, nullptr, 0, 0, M};
  ctl_plan p;
  EXPECT_EQ(gc_del_plan(del, &p), 0);
  EXPECT_EQ(lines_of(p), "gc delete 00-11:22-33:44-55|");
  gc_options nomac{};
  EXPECT_EQ(gc_del_plan(nomac, &p), 2);
}

TEST(Lm, Lines) {
  const int M = LM_GIVEN_MAC, I = LM_GIVEN_IP;
  const struct {
    const char *what;
    lm_options o;
    int code;
    const char *set_lines;
    const char *del_lines;
  } rows[] = {
      {"prefix", {1, nullptr, "10.0.0.0/8", 1024, 1024, 0, 1, I}, 0,
       "limiter_ctrl set 1 10.0.0.0/8 1 1024 1024|", "limiter_ctrl del 1 10.0.0.0/8|"},
      {"mac, --no-en", {0, kMac, nullptr, 5, 0, 0, 1, M}, 0,
       "limiter_ctrl set 0 00:11:22:33:44:55 0 5 0|", "limiter_ctrl del 0 00:11:22:33:44:55|"},
      {"both", {1, kMac, "10.0.0.0/8", 1, 1, 0, 2, M | I}, 2, "", ""},
      {"neither", {1, nullptr, nullptr, 1, 1, 0, 0, 0}, 2, "", ""},
      {"bad prefix", {1, nullptr, "10.0.0.1/33", 1, 1, 0, 1, I}, 2, "", ""},
      {"prefix without length", {1, nullptr, "10.0.0.1", 1, 1, 0, 1, I}, 2, "", ""},
      {"bad mac", {1, "00:11:22:33:44:55:66", nullptr, 1, 1, 0, 1, M}, 2, "", ""},
  };
  for (const auto &r : rows) {
    ctl_plan set, del;
    EXPECT_EQ(lm_set_plan(r.o, &set), r.code) << r.what;
    EXPECT_EQ(r.code ? "" : lines_of(set), r.set_lines) << r.what;
    EXPECT_EQ(lm_del_plan(r.o, &del), r.code) << r.what;
    EXPECT_EQ(r.code ? "" : lines_of(del), r.del_lines) << r.what;
  }
  // a negative rate is refused; a delete takes no rate
  lm_options neg{1, kMac, nullptr, -1, 1024, 0, 1, M};
  ctl_plan p;
  EXPECT_EQ(lm_set_plan(neg, &p), 2);
  EXPECT_EQ(lm_del_plan(neg, &p), 0);
}

TEST(Lm, Reading) {
  // lm_reading keeps only known fields and drops others such as "x"; in these rows vr always comes
  // back empty.
  const char *tmpl = R"({"s":0,"mr":[],"ir":[],"vr":[]})";
  const struct {
    const char *what;
    std::optional<std::string> text;
    const char *want;
  } rows[] = {
      {"unreadable", std::nullopt, tmpl},
      {"not JSON", "enabled", tmpl},
      {"an array", "[1]", tmpl},
      {"rules",
       R"({"s":1,"mr":[{"s":1,"m":"00:11:22:33:44:55","r":[5,6],"x":1}],"ir":[{"s":0,"a":"10.0.0.0/8","r":[1024,1024]}],"vr":[{"s":1,"v":3,"r":[1,1]}]})",
       R"({"s":1,"mr":[{"s":1,"m":"00:11:22:33:44:55","r":[5,6]}],"ir":[{"s":0,"a":"10.0.0.0/8","r":[1024,1024]}],"vr":[]})"},
      {"odd members",
       R"({"s":"1","mr":[7,{"m":5,"r":{}},{"s":2}],"ir":{"s":1}})",
       R"({"s":0,"mr":[{"s":0,"m":"","r":[]},{"s":2,"m":"","r":[]}],"ir":[],"vr":[]})"},
  };
  for (const auto &r : rows) {
    cjson_ptr doc(lm_reading(r.text));
    EXPECT_EQ(text_of(doc.get()), r.want) << r.what;
  }
}

TEST(SsGc, GetReadsTheJsonFiles) {
  // ss_get and gc_get return the JSON of ss2 and gc2, printed again without formatting. A missing,
  // empty or non-JSON file gives 2 and leaves out null, while blanks around valid JSON are
  // accepted.
  ProcDir proc;
  cJSON *out = nullptr;
  EXPECT_EQ(ss_get(1, nullptr, &out), 2);  // unreadable
  EXPECT_EQ(gc_get(1, nullptr, &out), 2);
  proc.make("ss2", "not json");
  proc.make("gc2", "");
  EXPECT_EQ(ss_get(1, nullptr, &out), 2);
  EXPECT_EQ(gc_get(1, nullptr, &out), 2);
  EXPECT_EQ(out, nullptr);
  proc.make("ss2", R"({"s":1,"mode":"by_device","devices":[]})");
  proc.make("gc2", "\n {\"s\":0,\"devices\":[{\"mac\":\"x\"}]} \n");
  ASSERT_EQ(ss_get(1, nullptr, &out), 0);
  EXPECT_EQ(text_of(out), R"({"s":1,"mode":"by_device","devices":[]})");
  cJSON_Delete(out);
  ASSERT_EQ(gc_get(1, nullptr, &out), 0);
  EXPECT_EQ(text_of(out), R"({"s":0,"devices":[{"mac":"x"}]})");
  cJSON_Delete(out);
}

// ---- nei

TEST(Nei, Reading) {
  const char *tmpl =
      R"({"mos":{"tot":[0,0],"pa":[0,0],"ex":[0,0],"hi":[0,0],"me":[0,0],"lo":[0,0]},)"
      R"("ping":{"sn":0,"avg":0,"sd":0,"la":0,"ji":0,"pl":0,"mos":0},)"
      R"("pl":{"pa":[0,0],"ex":[0,0],"hi":[0,0],"me":[0,0],"lo":[0,0]}})";
  cjson_ptr doc(nei_reading(std::nullopt));
  EXPECT_EQ(text_of(doc.get()), tmpl);
  doc.reset(nei_reading(std::string("{\"nei\":")));
  EXPECT_EQ(text_of(doc.get()), tmpl);
  // nei "0" and "1" fill the first and second slot of each mos pair, with keys "1" to "6" in the
  // order tot, pa, ex, hi, me, lo. slp keys "0" to "4" fill pl the same way. Ping keys go 1 sn, 2
  // mos, 3 avg, 4 sd, 6 pl, 7 la and 8 ji, and the value under "5" is not used.
  doc.reset(nei_reading(std::string(
      R"({"nei":{"0":{"1":1,"2":2,"3":3,"4":4,"5":5,"6":6},"1":{"1":11,"2":12,"3":13,"4":14,"5":15,"6":16}},)"
      R"("slp":{"0":{"0":20,"1":21,"2":22,"3":23,"4":24},"1":{"0":30,"1":31,"2":32,"3":33,"4":34}},)"
      R"("ping":{"1":41,"2":42,"3":43,"4":44,"5":45,"6":46,"7":47,"8":48.5}})")));
  EXPECT_EQ(text_of(doc.get()),
            R"({"mos":{"tot":[1,11],"pa":[2,12],"ex":[3,13],"hi":[4,14],"me":[5,15],"lo":[6,16]},)"
            R"("ping":{"sn":41,"avg":43,"sd":44,"la":47,"ji":48.5,"pl":46,"mos":42},)"
            R"("pl":{"pa":[20,30],"ex":[21,31],"hi":[22,32],"me":[23,33],"lo":[24,34]}})");
  // a part missing or of another type leaves its zeros
  doc.reset(nei_reading(std::string(R"({"nei":{"1":{"1":"9","2":7}},"slp":[1],"ping":{"2":true}})")));
  EXPECT_EQ(text_of(doc.get()),
            R"({"mos":{"tot":[0,0],"pa":[0,7],"ex":[0,0],"hi":[0,0],"me":[0,0],"lo":[0,0]},)"
            R"("ping":{"sn":0,"avg":0,"sd":0,"la":0,"ji":0,"pl":0,"mos":0},)"
            R"("pl":{"pa":[0,0],"ex":[0,0],"hi":[0,0],"me":[0,0],"lo":[0,0]}})");
}

// ---- iam

TEST(Iam, Redirect) {
  const struct {
    const char *ip;
    int code;
    const char *lines;
  } rows[] = {
      {nullptr, 0, ""},
      {"", 0, "iam_ctrl disable-redirect|"},
      {"192.168.1.1", 0, "iam_ctrl enable-redirect|iam_ctrl set-redirect 192.168.1.1|"},
      {"192.168.1.1\ndisable-redirect", 2, ""},
  };
  for (const auto &r : rows) {
    ctl_plan plan;
    EXPECT_EQ(iam_redirect_plan(r.ip, &plan), r.code);
    EXPECT_EQ(r.code ? "" : lines_of(plan), r.lines);
  }
}

TEST(Iam, Reading) {
  const struct {
    const char *what;
    std::optional<std::string> ctrl, rules;
    int code;
    const char *want;
  } rows[] = {
      {"no export", R"({"s":1})", std::nullopt, 1, nullptr},
      {"export not JSON", R"({"s":1})", "rules", 3, nullptr},
      {"empty export", R"({"s":1})", "", 3, nullptr},
      {"no ctrl", std::nullopt, "{}", 0, R"({"s":0,"table":{},"redirect":{"s":0,"ipv4":""}})"},
      {"both", R"({"s":1,"redirect":{"s":1,"ipv4":"192.168.50.1"}})", R"({"rules":[1,2]})", 0,
       R"({"s":1,"table":{"rules":[1,2]},"redirect":{"s":1,"ipv4":"192.168.50.1"}})"},
      {"odd ctrl", R"({"s":"1","redirect":{"s":1,"ipv4":7}})", "[]", 0,
       R"({"s":0,"table":[],"redirect":{"s":1,"ipv4":""}})"},
  };
  for (const auto &r : rows) {
    cJSON *out = nullptr;
    EXPECT_EQ(iam_reading(r.ctrl, r.rules, &out), r.code) << r.what;
    cjson_ptr doc(out);
    EXPECT_EQ(out ? text_of(out) : "", r.want ? r.want : "") << r.what;
  }
  cJSON *out = nullptr;
  // An ipv4 of 80 digits comes back cut to 63 characters.
  std::string longip = R"({"redirect":{"ipv4":")" + std::string(80, '1') + R"("}})";
  ASSERT_EQ(iam_reading(longip, std::string("{}"), &out), 0);
  cjson_ptr doc(out);
  EXPECT_EQ(std::string(cJSON_GetObjectItem(cJSON_GetObjectItem(out, "redirect"), "ipv4")->valuestring),
            std::string(63, '1'));
}

// The offset date prints, as iam hands it to the core.
std::string date_offset() {
  std::string out;
  // run_program_output runs date with "+%z", so the expected text includes date's newline.
  EXPECT_EQ(run_program_output("date", {"+%z"}, &out), 0);
  return out;
}

TEST(Iam, ImportCopiesTheRulesWhole) {
  ProcDir proc;
  // 3000 x's is longer than the rules of about 1500 characters, so any tail left behind would
  // show.
  proc.make("pc_rule_import", std::string(3000, 'x'));
  proc.make("pc_tzoffset");
  std::string rules = "{\"rules\":[" + std::string(1500, ' ') + "1]}";
  TempFile file(rules, "keelctl-rules");
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(iam_import(file.path().c_str()), 0);
  // the copy is truncated to the rules: nothing of an earlier, longer text left
  EXPECT_EQ(read_file(proc.path("pc_rule_import")), rules);
  std::string tz = read_file(proc.path("pc_tzoffset"));
  EXPECT_EQ(tz, date_offset());
  EXPECT_EQ(tz.size(), 6u) << tz;  // +hhmm and its newline
}

TEST(Iam, FailedImports) {
  ProcDir proc;
  proc.make("pc_tzoffset");
  proc.make("iam_ctrl");
  TempFile empty("", "keelctl-rules");
  TempFile rules("{\"r\":1}", "keelctl-rules");
  // a missing or empty rules file: the imported rules were reset first
  for (const std::string &path : {std::string("/nonexistent/rules.json"), empty.path()}) {
    proc.make("pc_rule_import", "old");
    EXPECT_EQ(iam_import(path.c_str()), 1) << path;
    // The reset writes "0" over the start of "old" without truncating, which gives "0ld".
    EXPECT_EQ(read_file(proc.path("pc_rule_import")), "0ld") << path;
  }
  // a copy the core does not take fails the import
  unlink(proc.path("pc_rule_import").c_str());
  // A folder in place of the control file makes the copy into it fail.
  ASSERT_EQ(mkdir(proc.path("pc_rule_import").c_str(), 0755), 0);
  EXPECT_EQ(iam_import(rules.path().c_str()), 1);

  // and a redirect after it does not hide the failure
  iam_current_options() = iam_options{};
  // iam_set reads the shared record that iam_current_options returns. The empty redirect is still
  // written as disable-redirect, while the failed import sets the result to 1.
  iam_current_options().input_json = "/nonexistent/rules.json";
  iam_current_options().redirect_ip = "";
  EXPECT_EQ(iam_set(1, nullptr, nullptr), 1);
  EXPECT_EQ(read_file(proc.path("iam_ctrl")), "disable-redirect");
  // a refused redirect stops the run before the import resets anything
  rmdir(proc.path("pc_rule_import").c_str());
  proc.make("pc_rule_import", "old");
  iam_current_options().input_json = rules.path().c_str();
  // The trailing carriage return is what makes the control line check refuse the redirect.
  iam_current_options().redirect_ip = "1.2.3.4\r";
  EXPECT_EQ(iam_set(1, nullptr, nullptr), 2);
  EXPECT_EQ(read_file(proc.path("pc_rule_import")), "old");
  // neither option: nothing to do
  iam_current_options() = iam_options{};
  EXPECT_EQ(iam_set(1, nullptr, nullptr), 0);
}

// ---- cs

class FakeService {
 public:
  FakeService() {
    auto c = std::make_unique<keelctl_config>();
    c->keel_sock = dir_.file("keel.sock");
    g_keelctl.config = std::move(c);
    // The handler records each request under mu_, the lock that requests() also takes, and answers
    // with answer_, or returns 1 without a reply when silent_ is set.
    server_.on_request = [this](const std::string &req, std::string *reply) {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(req);
      if (silent_) return 1;
      *reply = answer_;
      return 0;
    };
  }
  ~FakeService() {
    if (server_.fd) unix_sock_server_stop(&server_);
    // Dropping the config removes the socket path set in the constructor.
    g_keelctl.config.reset();
  }
  void start(const std::string &answer, bool silent = false) {
    answer_ = answer;
    silent_ = silent;
    ASSERT_EQ(unix_sock_server_start(dir_.file("keel.sock").c_str(), &server_), 0);
  }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  TempDir dir_{"keelctl-cs"};
  unix_sock_server server_;
  std::string answer_;
  bool silent_ = false;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

TEST(Cs, Replies) {
  const struct {
    std::optional<std::string> reply;
    int s;
  } rows[] = {
      {std::nullopt, 0},
      {"", 0},
      {"not json", 0},
      {R"({"code":0,"result":{"enabled":1}})", 1},
      {" {\"code\":0,\"result\":{\"enabled\":0}}\n", 0},
      {R"({"code":0,"result":{"enabled":2}})", 1},
      {R"({"code":0,"result":{"enabled":"1"}})", 0},
      {R"({"code":0,"result":[]})", 0},
  };
  for (const auto &r : rows) EXPECT_EQ(cs_reply_enabled(r.reply), r.s) << r.reply.value_or("(none)");
  EXPECT_EQ(cs_request_text("get"), R"({"v":1,"method":"get-cs"})");
}

TEST(Cs, OnOffGetAgainstAService) {
  ProcDir proc;
  proc.make("fc_ctrl");
  FakeService svc;
  svc.start(R"({"code":0,"result":{"enabled":1}})");
  cJSON *out = nullptr;
  ASSERT_EQ(cs_get(1, nullptr, &out), 0);
  EXPECT_EQ(text_of(out), R"({"s":1})");
  cJSON_Delete(out);
  // on and off each send their request and also write their command to fc_ctrl, which is remade
  // empty in between because writes do not truncate.
  EXPECT_EQ(cs_on(1, nullptr, nullptr), 0);
  EXPECT_EQ(read_file(proc.path("fc_ctrl")), "enable-cloud");
  proc.make("fc_ctrl");
  EXPECT_EQ(cs_off(1, nullptr, nullptr), 0);
  EXPECT_EQ(read_file(proc.path("fc_ctrl")), "disable-cloud");
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0], R"({"v":1,"method":"get-cs"})");
  EXPECT_EQ(reqs[1], R"({"v":1,"method":"enable-cs"})");
  EXPECT_EQ(reqs[2], R"({"v":1,"method":"disable-cs"})");
}

TEST(Cs, NoServiceReadsDisabled) {
  ProcDir proc;
  FakeService svc;  // never started: no socket file
  cJSON *out = nullptr;
  ASSERT_EQ(cs_get(1, nullptr, &out), 0);
  EXPECT_EQ(text_of(out), R"({"s":0})");
  cJSON_Delete(out);
}

// ---- option records: parsed before the running test turns the run away

// Text options point into the arguments, which stay until the next run.
template <typename F>
int run_module(F main_fn, const std::vector<std::string> &args) {
  static std::vector<std::string> kept;
  // argv points into kept's strings, so the texts in a record stay valid only until the next call
  // reassigns kept.
  kept = args;
  std::vector<char *> argv;
  for (auto &a : kept) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  cJSON *out = nullptr;
  // out is freed whether or not the module filled it; cJSON_Delete accepts null.
  int rc = main_fn(static_cast<int>(args.size()), argv.data(), &out);
  cJSON_Delete(out);
  return rc;
}

// What the running test answers on this machine: 100 when nothing runs,
// 101 where the module list cannot be read (it then counts pktor and hostor
// as loaded); 0 when the framework runs here.
int machine_gate() { return keel_require_running(); }

TEST(Options, RecordsAndDefaults) {
  const int gate = machine_gate();
  // Each run returns the gate's code, yet the record has already been filled, because parsing
  // comes before the gate.
  if (gate == KEELCTL_OK) GTEST_SKIP() << "the framework runs on this machine";
  // --no-bw sets bw to 0 with the BW bit and --dw sets the DW bit; --profile and --fine-tune set
  // no bit, and ctrl keeps its default 1.
  std::vector<std::string> qoe{"qoe", "set", "--profile", "ai", "--fine-tune=4", "--no-bw", "--dw", "9"};
  EXPECT_EQ(run_module(mod_qoe_main, qoe), gate);
  const qoe_options &q = qoe_current_options();
  EXPECT_EQ(q.ctrl, 1);  // default
  EXPECT_EQ(q.bw, 0);
  EXPECT_EQ(q.dw, 9);
  EXPECT_EQ(q.given, QOE_GIVEN_BW | QOE_GIVEN_DW);
  EXPECT_EQ(run_module(mod_qoe_main, {"qoe", "set", "--no-ctrl"}), gate);
  EXPECT_EQ(qoe_current_options().ctrl, 0);
  EXPECT_EQ(qoe_current_options().given, QOE_GIVEN_CTRL);

  // Options before and after the action are both counted, and the unknown --nosuch after the
  // action does not change the result.
  EXPECT_EQ(run_module(mod_ss_main, {"ss", "--mode", "x", "set", "--mac", "m", "--nosuch"}),
            gate);
  EXPECT_EQ(ss_current_options().given_count, 2);
  EXPECT_EQ(ss_current_options().given, SS_GIVEN_MODE | SS_GIVEN_MAC);
  EXPECT_EQ(ss_current_options().en, 1);
  EXPECT_EQ(run_module(mod_ss_main, {"ss", "set", "--no-en"}), gate);
  EXPECT_EQ(ss_current_options().en, 0);
  EXPECT_EQ(ss_current_options().given, SS_GIVEN_EN);

  // Only --relative is counted, giving 1, and --name sets no given bit.
  EXPECT_EQ(run_module(mod_gc_main, {"gc", "set", "--mac", "m", "--relative", "3", "--name", "n"}),
            gate);
  EXPECT_EQ(gc_current_options().given, GC_GIVEN_MAC | GC_GIVEN_RELATIVE);
  EXPECT_EQ(gc_current_options().given_count, 1);
  EXPECT_EQ(gc_current_options().en, 1);
  EXPECT_EQ(gc_current_options().relative, 3);
  EXPECT_EQ(run_module(mod_gc_main, {"gc", "set", "--no-en"}), gate);
  EXPECT_EQ(gc_current_options().en, 0);
  // --no-en shows up in en_given and not as a bit in given.
  EXPECT_EQ(gc_current_options().en_given, 1);

  EXPECT_EQ(run_module(mod_lm_main, {"lm", "set", "--ip", "10.0.0.0/8"}), gate);
  EXPECT_EQ(lm_current_options().en, 1);
  // up and dw default to 1024 when they are not given.
  EXPECT_EQ(lm_current_options().up, 1024);
  EXPECT_EQ(lm_current_options().dw, 1024);
  EXPECT_EQ(lm_current_options().given_count, 1);
  // --up 0 replaces only up. mac and ip together count 2, which a set plan would refuse, but
  // parsing keeps both.
  EXPECT_EQ(run_module(mod_lm_main, {"lm", "set", "--up", "0", "--mac", "m", "--ip", "i"}),
            gate);
  EXPECT_EQ(lm_current_options().up, 0);
  EXPECT_EQ(lm_current_options().dw, 1024);
  EXPECT_EQ(lm_current_options().given_count, 2);
  EXPECT_EQ(lm_current_options().given, LM_GIVEN_UP | LM_GIVEN_MAC | LM_GIVEN_IP);

  EXPECT_EQ(run_module(mod_iam_main, {"iam", "set", "--redirect-ip", "", "--input-json=f"}),
            gate);
  // An empty --redirect-ip stays an empty string rather than null, and "--input-json=f" takes the
  // text after the equals sign.
  EXPECT_STREQ(iam_current_options().redirect_ip, "");
  EXPECT_STREQ(iam_current_options().input_json, "f");
}

TEST(Options, GateAndActions) {
  const int gate = machine_gate();
  if (gate == KEELCTL_OK) GTEST_SKIP() << "the framework runs on this machine";
  // every gated module turns a stopped framework away, also for reading
  for (auto fn : {mod_qoe_main, mod_iam_main, mod_ss_main, mod_gc_main, mod_lm_main, mod_nei_main,
                  mod_cs_main}) {
    // Every listed module returns the gate code for get, and KEELCTL_BAD_ARG for an unknown option
    // given without an action.
    EXPECT_EQ(run_module(fn, {"m", "get"}), gate);
    EXPECT_EQ(run_module(fn, {"m", "--nosuch"}), KEELCTL_BAD_ARG);
  }
  // qos has no action and no running test
  for (const char *a : {"on", "off", "get", "set"})
    EXPECT_EQ(run_module(mod_qos_main, {"qos", a, "--mac", "x"}), KEELCTL_BAD_ARG);
  EXPECT_EQ(run_module(mod_qos_main, {"qos"}), KEELCTL_BAD_ARG);
}

TEST(Options, TableOrder) {
  const char *want[] = {"keel", "qoe", "qos", "iam", "ss", "gc", "lm", "nei", "log", "cs", "sig"};
  std::vector<std::string> names;
  // The module table ends with an entry whose name is null.
  for (const keelctl_module *m = keelctl_modules; m->name; m++) names.push_back(m->name);
  // modules of other parts may stand between these; the order holds
  size_t at = 0;
  // at moves past each wanted name once that name is seen in order, so it reaches 11 only if all
  // the names appear in this order.
  for (const std::string &n : names)
    if (at < sizeof(want) / sizeof(want[0]) && n == want[at]) at++;
  EXPECT_EQ(at, sizeof(want) / sizeof(want[0]));
}

}  // namespace

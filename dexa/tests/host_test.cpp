// Host records: classification, the duplicate test, merge and the host list.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <random>
#include <string>
#include <type_traits>

#include "clients/host.h"
#include "utils/conf.h"
#include "utils/json.h"
#include "test_util.h"

namespace {

// Owns one host record whose attrs are replaced by the parsed JSON; a parse failure leaves attrs
// null. The destructor frees the record unless release() has handed it over, for example to
// hosts_add.
struct Host {
  host_record *r;
  explicit Host(const char *json = "{}") : r(host_record_new()) {
    // The record's own attrs are freed first, or assigning the parsed tree would leak them.
    cJSON_Delete(r->attrs);
    r->attrs = cJSON_Parse(json);
  }
  ~Host() { host_record_free(r); }
  host_record *release() {
    host_record *x = r;
    r = nullptr;
    return x;
  }
};

// The non-zero scores as "c<i>=<n> ... o<i>=<n> ...".
std::string scores(const char *json) {
  Host h(json);
  int32_t dcs[DEVCAT_N], ofs[OSF_N];
  // Fills one score per device category and one per OS family; score_text keeps only the non-zero
  // ones.
  host_scores(h.r, dcs, ofs);
  return score_text(dcs, DEVCAT_N, ofs, OSF_N);
}

TEST(HostClassify, Scores) {
  struct Case {
    const char *host, *scores;
  };
  // Expected text lists the non-zero scores in index order, "c" for device category and "o" for OS
  // family. An empty host and attributes of the wrong type produce the empty string.
  const Case cases[] = {
      {R"({})", ""},
      // Names: the first rule of the list, then "phone" and "watch" always.
      {R"({"hn":["Johns-MacBook-Pro"]})", "c7=10 o3=10 "},
      {R"({"hn":["Galaxy Watch4"]})", "c8=10 c20=10 o6=10 "},
      {R"({"hn":["Johns-iPhone"]})", "c8=13 o7=10 "},
      {R"({"hn":["DESKTOP-1234","diskstation"]})", "c6=10 c7=5 o1=5 "},
      {R"({"hn":["Android-1","Mi_Doorbell_2"]})", "c3=10 c8=1 o6=10 "},
      {R"({"hn":["my-ipad-phone"]})", "c8=3 c15=100 o7=10 "},
      // OS text: one rule.
      {R"({"os":"macOS 14"})", "c7=1 o3=5 "},
      {R"({"os":"Apple iPadOS"})", "c8=1 o3=1 o7=6 "},
      {R"({"os":"Apple macOS"})", "c7=1 o3=4 o7=1 "},
      {R"({"os":"Ubuntu Linux"})", "o2=3 "},
      {R"({"os":"Debian"})", "c7=1 o2=5 "},
      {R"({"os":"HarmonyOS 3"})", "c8=5 o8=5 "},
      {R"({"os":"LG webOS"})", "c1=5 o2=5 "},
      // Device types.
      {R"({"devtype":["iPad"]})", "c15=100 o7=100 "},
      {R"({"devtype":["iPhone"]})", "c8=100 o7=100 "},
      {R"({"devtype":["printer","Game Console","Smart TV STB"]})", "c1=100 c2=100 c9=100 "},
      {R"({"devtype":["Macintosh","Audio"]})", "c7=10 c10=10 o3=10 "},
      // Vendor and model.
      {R"({"vdr":"TP-LINK"})", "c5=10 "},
      {R"({"vdr":"Nintendo Co"})", "c9=10 "},
      {R"({"mdl":"Bravia TV"})", "c1=10 "},
      {R"({"mdl":"Xiaomi 13"})", "c8=10 o6=10 "},
      {R"({"mdl":"xiaomi 13"})", ""},
      {R"({"mdl":"Pixel 7"})", "c8=10 o6=10 "},
      {R"({"mdl":"iMac"})", "c7=5 o3=5 "},
      {R"({"mdl":"Apple Watch"})", "c20=100 o7=5 "},
      // Ports, services, DHCP.
      {R"({"ports":[631,2049,62078,0,-5,"80"]})", "c2=5 c6=5 c8=1 o7=1 "},
      {R"({"srvs":["_ipp._tcp"]})", "c2=5 "},
      {R"({"dhn":"Ring-abc"})", "c3=1 "},
      {R"({"dvdr":"MSFT 5.0"})", "c7=1 o1=5 "},
      {R"({"dvdr":"android-dhcp-13"})", "c8=1 o6=5 "},
      {R"({"dvdr":"PS5"})", "c9=20 "},
      {R"({"dops":[1,3,6,15,31,33,43,44,46,47,119,121,249,252]})", "o1=30 "},
      // User agent.
      {R"({"ua":{"os":{"family":"Windows"},"dev":{"family":"Other"}}})", "c7=1 o1=5 "},
      {R"({"ua":{"os":{"family":"iOS"},"dev":{"family":"iPad"}}})", "c8=1 c15=1 o7=10 "},
      // Attributes of the wrong type count as absent.
      {R"({"hn":"iphone","os":5,"devtype":"iPhone"})", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(scores(c.host), c.scores);
  }
}

TEST(HostClassify, WinnersAndTies) {
  struct Case {
    const char *host;
    int devcat, osfamily;
  };
  // host_classify picks the highest score for devcat and for osfamily. In the worked case the name
  // adds 13 and 10, the iPhone device type 100 and 100, and port 62078 1 and 1, giving 114 for
  // category 8 and 111 for family 7. On a tie the higher index wins: the iOS/iPad agent scores
  // c8=1 and c15=1 and yields 15.
  const Case cases[] = {
      {R"({})", 0, 0},
      // The worked example: Mobile 114, iOS 111.
      {R"({"hn":["Johns-iphone"],"devtype":["iPhone"],"ports":[62078]})", 8, 7},
      // Ties go to the higher index.
      {R"({"ua":{"os":{"family":"iOS"},"dev":{"family":"iPad"}}})", 15, 7},
      {R"({"devtype":["Mobile"],"mdl":"iPad"})", 15, 7},
      {R"({"dvdr":"MSFT","os":"linux"})", 7, 1},
      {R"({"dvdr":"MSFT 5.0","os":"Fedora"})", 7, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.host);
    Host h(c.host);
    host_classify(h.r);
    EXPECT_EQ(json_get_num(h.r->attrs, "devcat"), c.devcat);
    EXPECT_EQ(json_get_num(h.r->attrs, "osfamily"), c.osfamily);
    // Both full score arrays are stored in the attributes, zeros included, at DEVCAT_N and OSF_N
    // entries.
    EXPECT_EQ(cJSON_GetArraySize(json_get_item(h.r->attrs, "_dcs")), DEVCAT_N);
    EXPECT_EQ(cJSON_GetArraySize(json_get_item(h.r->attrs, "_ofs")), OSF_N);
  }
  Host empty;
  host_classify(empty.r);
  EXPECT_EQ(print(json_get_item(empty.r->attrs, "_dcs")),
            "[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]");
  EXPECT_EQ(print(json_get_item(empty.r->attrs, "_ofs")), "[0,0,0,0,0,0,0,0,0,0,0,0,0,0]");
  // A null record must be ignored without a crash.
  host_classify(nullptr);
}

TEST(HostMatch, Scores) {
  struct Case {
    const char *a, *b;
    int match, score;
  };
  // A pair matches with score 100 or not at all with score 0; the trailing numbers note partial
  // sums that stay below the threshold. The same answer is required in both argument orders and
  // from the kept-keys form.
  const Case cases[] = {
      // A name joins only when the router leased both under it ("dhn"); the
      // names hosts announce ("hn") are claims and join nothing.
      {R"({"dhn":"Johns-laptop"})", R"({"dhn":"JOHNS-LAPTOP"})", 1, 100},
      {R"({"hn":["Johns-laptop"]})", R"({"hn":["JOHNS-LAPTOP"]})", 0, 0},
      {R"({"hn":["Johns-laptop"]})", R"({"dhn":"Johns-laptop","hn":["Johns-laptop"]})", 0, 0},
      {R"({"dhn":"Johns-laptop"})", R"({"dhn":"Johns-desktop","hn":["Johns-laptop"]})", 0, 0},
      {R"({"dhn":""})", R"({"dhn":""})", 0, 0},
      {R"({"dhn":"iPhone"})", R"({"dhn":"iphone"})", 0, 0},  // 40
      {R"({"dhn":"iPhone","devcat":8,"osfamily":7})", R"({"dhn":"iphone","devcat":8,"osfamily":7})",
       0, 0},  // 40, 52, 61
      {R"({"hn":["iPhone","ipad","watch","mac"]})", R"({"hn":["IPHONE","IPAD","WATCH","MAC"]})", 0,
       0},
      {R"({"devcat":7,"_m":["A","B"]})", R"({"devcat":7,"_m":["B","A"]})", 0, 0},  // 20, 52
      {R"({"devcat":7,"_m":["A","B","C"]})", R"({"devcat":7,"_m":["C","B","A"]})", 1, 100},
      {R"({"devcat":1,"_m":["A","B"]})", R"({"devcat":1,"_m":["A","B"]})", 1, 100},
      {R"({"devcat":1,"_m":["A"]})", R"({"devcat":1,"_m":["A"]})", 0, 0},  // 20, 52
      {R"({"hn":["iPhone","ipad"],"devcat":8,"osfamily":7,"_m":["A"]})",
       R"({"hn":["iphone","iPad"],"devcat":8,"osfamily":7,"_m":["A"]})", 0, 0},  // 20 36 61
      {R"({"dhn":"iPhone","devcat":8,"osfamily":7,"_m":["A","B"]})",
       R"({"dhn":"iphone","devcat":8,"osfamily":7,"_m":["B","A"]})", 1, 100},  // 2 MACs > 1
      {R"({"_m":["A"]})", R"({"_m":["a"]})", 0, 0},  // exact comparison
      {R"({"ports":[22,80,443]})", R"({"ports":[443,80,22]})", 0, 0},  // L 53: 30
      {R"({"ports":[22,80,443],"devcat":6,"osfamily":2})",
       R"({"ports":[22,80,443],"devcat":6,"osfamily":2})", 0, 0},  // 20, 36, 55
      {R"({"hn":["Galaxy","Xperia"],"ports":[22,80,443],"devcat":6,"osfamily":2})",
       R"({"hn":["galaxy","xperia"],"ports":[443,22,80],"devcat":6,"osfamily":2})", 0,
       0},  // 20 36 55
      {R"({"dhn":"Galaxy","ports":[22,80,443],"devcat":6,"osfamily":2})",
       R"({"dhn":"galaxy","ports":[443,22,80],"devcat":6,"osfamily":2})", 0,
       0},  // 40 52 61 72
      {R"({"ports":[22,80,443],"devcat":6})", R"({"ports":[22,80,515],"devcat":6})", 0, 0},
      {R"({"duid":"0001abcd","devcat":1})", R"({"duid":"0001abcd","devcat":2})", 1, 100},
      {R"({"duid":""})", R"({"duid":""})", 0, 0},
      {R"({"srvs":["_ipp._tcp"]})", R"({"srvs":["_ipp._tcp"]})", 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    Host a(c.a), b(c.b);
    // Starts at -1 so the test sees that the score is written even when there is no match.
    int score = -1;
    EXPECT_EQ(host_match_score(a.r, b.r, &score), c.match);
    EXPECT_EQ(score, c.score);
    // Swapped arguments must give the same answer, and a null score pointer must be accepted.
    EXPECT_EQ(host_match_score(b.r, a.r, nullptr), c.match);
    // The store's kept-keys form answers the same, also after a change.
    int kept = -1;
    EXPECT_EQ(host_match_score_kept(a.r, b.r, &kept), c.match);
    EXPECT_EQ(kept, c.score);
    // Changing a's names after the first comparison checks that the kept form sees the change. It
    // is compared with the full score rather than the table, since the new name may alter the
    // result.
    attr_value none = attr_str("unrelated-name");
    host_attr_set(a.r, "hn", &none, 0);
    EXPECT_EQ(host_match_score_kept(a.r, b.r, &kept), host_match_score(a.r, b.r, &score));
    EXPECT_EQ(kept, score);
  }
  // Null records answer no match.
  EXPECT_EQ(host_match_score(nullptr, nullptr, nullptr), 0);
}

// The kept form skips pairs that share no name, MAC, port or duid; on random
// hosts built from few values it must answer exactly what the full score
// answers.
TEST(HostMatch, KeptFormAgreesOnRandomHosts) {
  // A fixed seed makes a failing pair reproducible from its SCOPED_TRACE text.
  std::mt19937 rng(7);
  // A value in [0, n).
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const char *names[] = {"iPhone", "IPHONE", "ipad", "Johns-laptop", "johns-LAPTOP", "tv", "Galaxy"};
  const char *macs[] = {"A", "a", "B", "02:00:00:00:00:01", "02:00:00:00:00:02"};
  const int ports[] = {0, 22, 80, 443, 515, 8080, -1};
  const char *duids[] = {"", "0001abcd", "0001ABCD"};
  auto random_host = [&]() {
    std::string j = "{";
    // Appends key with n values from pool. A negative n omits the key, so pick(4) - 1 gives an
    // absent key, an empty array or one to two entries.
    auto list = [&](const char *key, auto &pool, int n, bool quote) {
      if (n < 0) return;
      j += std::string("\"") + key + "\":[";
      for (int i = 0; i < n; i++) {
        if (i) j += ",";
        const int k = pick(static_cast<int>(sizeof pool / sizeof pool[0]));
        // Integer pools are written as numbers, string pools in quotes, chosen at compile time.
        if constexpr (std::is_same_v<std::decay_t<decltype(pool[0])>, int>)
          j += std::to_string(pool[k]);
        else
          j += quote ? std::string("\"") + pool[k] + "\"" : std::string(pool[k]);
      }
      j += "],";
    };
    list("hn", names, pick(4) - 1, true);
    if (pick(2)) j += std::string("\"dhn\":\"") + names[pick(7)] + "\",";
    list("_m", macs, pick(4) - 1, true);
    list("ports", ports, pick(5) - 1, false);
    if (pick(3) == 0) j += std::string("\"duid\":\"") + duids[pick(3)] + "\",";
    if (pick(2)) j += "\"devcat\":" + std::to_string(pick(4)) + ",";
    if (pick(2)) j += "\"osfamily\":" + std::to_string(pick(3)) + ",";
    // Drops the last comma so the text is valid JSON; the ASSERT_NE checks below confirm it
    // parsed.
    if (j.back() == ',') j.pop_back();
    return j + "}";
  };
  int matches = 0;
  for (int i = 0; i < 3000; i++) {
    const std::string ja = random_host(), jb = random_host();
    SCOPED_TRACE(ja + " / " + jb);
    Host a(ja.c_str()), b(jb.c_str());
    ASSERT_NE(a.r->attrs, nullptr);
    ASSERT_NE(b.r->attrs, nullptr);
    int full = -1, kept = -1;
    const int m = host_match_score(a.r, b.r, &full);
    ASSERT_EQ(host_match_score_kept(a.r, b.r, &kept), m);
    ASSERT_EQ(kept, full);
    matches += m;
  }
  // At least one match shows the comparison took the matching path, not only the skip path.
  EXPECT_GT(matches, 0);  // the pools are small enough for matches
}

TEST(HostMerge, AttributesAndFlags) {
  Host t(R"({"id":1,"hn":["a"],"vdr":"Old","mdl":"M1","_m":["AA:00:00:00:00:01"],)"
         R"("lastboot":100,"uptime":5,"ports":[80],"_h":[7],"ua":{"uastr":"long agent"}})");
  Host s(R"({"id":4,"hn":["A","b"],"vdr":"New","_lm":1,"mdl":"Weak","_wm":2,)"
         R"("_m":["AA:00:00:00:00:02","00:00:00:00:00:00","junk"],"lastboot":200,"uptime":9,)"
         R"("ports":[80,443,70000],"_h":[9,0],"srvs":["_ipp._tcp"],"duid":"d1","nvdr":["X"],)"
         R"("eid":3,"_ct":5,"ua":{"uastr":"short"},"devtype":["Printer"]})");
  // t is the target that survives and s the source merged into it.
  ASSERT_EQ(host_merge(t.r, s.r), 0);
  const cJSON *a = t.r->attrs;
  // Names merge ignoring case: "A" duplicates "a" and is dropped, and "b" is appended.
  EXPECT_EQ(print(json_get_item(a, "hn")), R"(["a","b"])");
  EXPECT_STREQ(json_get_str(a, "vdr"), "New");  // locked source replaces and locks
  EXPECT_EQ(json_get_num(a, "_lm"), 1);
  EXPECT_STREQ(json_get_str(a, "mdl"), "M1");  // a weak source does not replace
  // The source's valid MAC comes first, then the target's; the source's other two entries are not
  // kept.
  EXPECT_EQ(print(json_get_item(a, "_m")), R"(["AA:00:00:00:00:02","AA:00:00:00:00:01"])");
  EXPECT_EQ(json_get_num(a, "lastboot"), 200);
  EXPECT_EQ(json_get_num(a, "uptime"), 9);
  // 70000 lies outside the port range and is dropped, and 80 is not repeated.
  EXPECT_EQ(print(json_get_item(a, "ports")), "[80,443]");
  // The source's id 4 leads, then its history without the 0, then the target's.
  EXPECT_EQ(print(json_get_item(a, "_h")), "[4,9,7]");  // the source's id first
  EXPECT_EQ(print(json_get_item(a, "srvs")), R"(["_ipp._tcp"])");
  EXPECT_STREQ(json_get_str(a, "duid"), "d1");
  // nvdr, eid and _ct of the source are not carried over.
  EXPECT_EQ(json_get_item(a, "nvdr"), nullptr);
  EXPECT_EQ(json_get_item(a, "eid"), nullptr);
  EXPECT_EQ(json_get_item(a, "_ct"), nullptr);
  // The target's agent is kept over the source's shorter one.
  EXPECT_STREQ(json_get_str(json_get_item(a, "ua"), "uastr"), "long agent");
  EXPECT_EQ(json_get_num(a, "id"), 1);
  // Merging brought in the Printer device type, and the target was classified again.
  EXPECT_EQ(json_get_num(a, "devcat"), DEVCAT_MFP);  // reclassified
  // lastboot only moves when the target has one.
  Host t2(R"({})"), s2(R"({"lastboot":5})");
  host_merge(t2.r, s2.r);
  EXPECT_EQ(json_get_item(t2.r->attrs, "lastboot"), nullptr);
  // Either record null fails.
  EXPECT_EQ(host_merge(nullptr, s2.r), -1);
  EXPECT_EQ(host_merge(t2.r, nullptr), -1);
}

class HostList : public ::testing::Test {
 protected:
  // Loading an empty list with sequence 0 resets both the hosts and the id counter, so ids in each
  // test are predictable.
  void SetUp() override {
    config_set_defaults();
    // An empty list with the sequence at 0.
    JsonPtr empty = parse(R"({"hosts":[],"host_id_seq":0})");
    ASSERT_EQ(hosts_load(empty.get()), 0);
  }
  void TearDown() override { hosts_release(); }
};

// Callback for hosts_iterate: appends each host's id and a space, and returns 0 for every host.
int collect_ids(host_record *h, void *arg) {
  auto *s = static_cast<std::string *>(arg);
  *s += std::to_string(json_get_num(h->attrs, "id")) + " ";
  return 0;
}

TEST_F(HostList, AddDeleteGetUpdate) {
  EXPECT_EQ(hosts_init(), 0);
  const int32_t seq0 = hosts_id_seq();
  // Each id-less host takes the next sequence value, so the three become seq0+1 to seq0+3.
  for (int i = 0; i < 3; i++) ASSERT_EQ(hosts_add(Host().release()), 0);
  EXPECT_EQ(hosts_init(), -1);
  EXPECT_EQ(hosts_count(), 3);
  EXPECT_EQ(json_get_num(hosts_get(seq0 + 2)->attrs, "id"), seq0 + 2);
  EXPECT_EQ(hosts_delete(seq0 + 2), 0);
  EXPECT_EQ(hosts_delete(seq0 + 2), -1);
  EXPECT_EQ(hosts_get(seq0 + 2), nullptr);
  // A host brought with an id past the sequence moves the sequence.
  ASSERT_EQ(hosts_add(Host(R"({"id":500})").release()), 0);
  ASSERT_EQ(hosts_add(Host().release()), 0);
  EXPECT_NE(hosts_get(501), nullptr);
  // Update replaces the host and puts it first.
  ASSERT_EQ(hosts_update(seq0 + 3, Host(R"({"hn":["x"]})").release()), 0);
  std::string ids;
  hosts_iterate(collect_ids, &ids);
  // The updated host moves to the front; the others keep insertion order.
  EXPECT_EQ(ids, std::to_string(seq0 + 3) + " " + std::to_string(seq0 + 1) + " 500 501 ");
  EXPECT_EQ(hosts_iterate(nullptr, nullptr), -1);
  EXPECT_EQ(hosts_add(nullptr), -1);
  // Duplicate ids (a hand-made file): the first holds the id.
  ASSERT_EQ(hosts_add(Host(R"({"id":500,"hn":["second"]})").release()), 0);
  EXPECT_EQ(json_get_item(hosts_get(500)->attrs, "hn"), nullptr);
  ASSERT_EQ(hosts_delete(500), 0);
  EXPECT_STREQ(json_array_get_str(hosts_get(500)->attrs, "hn", 0), "second");
  hosts_delete_all();
  EXPECT_EQ(hosts_count(), 0);
  // delete_all keeps the sequence at 501, so later ids do not reuse cleared ones.
  EXPECT_EQ(hosts_id_seq(), 501);  // kept by a clear
}

TEST_F(HostList, BestMatch) {
  hosts_add(Host(R"({"hn":["x"],"devcat":1,"_m":["M"]})").release());
  hosts_add(Host(R"({"hn":["shared"],"dhn":"shared"})").release());
  hosts_add(Host(R"({"hn":["shared"],"duid":"d"})").release());
  Host probe(R"({"hn":["shared"],"dhn":"Shared","duid":"d"})");
  int score = 0;
  // hosts_id_seq() - 1 is the id of the second host, which matches by dhn ignoring case. The third
  // host matches by duid with the same score.
  const int first = json_get_num(hosts_get(hosts_id_seq() - 1)->attrs, "id");
  EXPECT_EQ(hosts_best_match(probe.r, &score), first);  // both 100: the first wins
  EXPECT_EQ(score, 100);
  Host none(R"({"hn":["nobody"]})");
  // No match gives -1 and resets the score to 0.
  EXPECT_EQ(hosts_best_match(none.r, &score), -1);
  EXPECT_EQ(score, 0);
}

TEST_F(HostList, SaveAndLoad) {
  hosts_add(Host(R"({"hn":["a"]})").release());
  hosts_add(Host(R"({"id":40,"hn":["b"]})").release());
  JsonPtr saved(hosts_save(), cJSON_Delete);
  ASSERT_NE(saved, nullptr);
  // The saved sequence is the highest id given, here 40 from the second host.
  EXPECT_EQ(json_get_num(saved.get(), "host_id_seq"), 40);
  hosts_release();
  ASSERT_EQ(hosts_load(saved.get()), 0);
  EXPECT_EQ(hosts_count(), 2);
  EXPECT_EQ(hosts_id_seq(), 40);
  // Ids given after a load never collide with loaded ones, even when the
  // file's sequence is behind its ids.
  hosts_release();
  JsonPtr behind = parse(R"({"hosts":[{"id":7},{"hn":["new"]}],"host_id_seq":3})");
  ASSERT_EQ(hosts_load(behind.get()), 0);
  // The loaded id 7 is past the file's sequence 3, so the sequence rises to 7 and the id-less host
  // gets 8.
  EXPECT_EQ(hosts_id_seq(), 8);
  ASSERT_NE(hosts_get(8), nullptr);
  EXPECT_STREQ(json_array_get_str(hosts_get(8)->attrs, "hn", 0), "new");
  // Bad forms empty the list.
  for (const char *bad : {R"({"hosts":[{"id":1}]})", R"({"hosts":{},"host_id_seq":1})",
                          R"({"hosts":[5],"host_id_seq":1})"}) {
    SCOPED_TRACE(bad);
    hosts_add(Host().release());
    JsonPtr j = parse(bad);
    EXPECT_EQ(hosts_load(j.get()), -1);
    EXPECT_EQ(hosts_count(), 0);
  }
  hosts_add(Host(R"({"hn":["z"]})").release());
  // The dump writes the hosts as one JSON array line ending in a newline, with the given id after
  // the host's own keys.
  EXPECT_EQ(capture([](FILE *f) { EXPECT_EQ(hosts_dump(f), 0); }),
            R"([{"hn":["z"],"id":)" + std::to_string(hosts_id_seq()) + "}]\n");
}

// A sequence at its end gives no further id (it never wraps to a negative
// one); a host with its own id is still taken.
TEST_F(HostList, SequenceAtItsEnd) {
  JsonPtr full = parse(R"({"hosts":[],"host_id_seq":2147483647})");
  ASSERT_EQ(hosts_load(full.get()), 0);
  Host late;
  // The add fails and leaves the record without an id. late still owns the record and frees it,
  // which is why it is not released.
  EXPECT_EQ(hosts_add(late.r), -1);
  EXPECT_EQ(json_get_num(late.r->attrs, "id"), JSON_NUM_ABSENT);
  EXPECT_EQ(hosts_id_seq(), INT32_MAX);
  EXPECT_EQ(hosts_add(Host(R"({"id":3})").release()), 0);
  EXPECT_NE(hosts_get(3), nullptr);
  EXPECT_EQ(hosts_count(), 1);
}

}  // namespace

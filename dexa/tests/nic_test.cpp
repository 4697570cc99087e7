// NIC records: the attribute table with its masks, match score, merge,
// expiry, and the list with save and load.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "clients/nic.h"
#include "utils/addr.h"
#include "utils/conf.h"
#include "utils/json.h"
#include "test_util.h"

namespace {

// Owns one record for a test's scope. release clears r and hands the record to the caller, so the
// destructor then frees only what r still holds.
struct NicPtr {
  nic_record *r = nic_record_new();
  ~NicPtr() { nic_record_free(r); }
  nic_record *release() {
    nic_record *x = r;
    r = nullptr;
    return x;
  }
};

// Copies the text out of the string that nic_get_str returns and frees that string. A null result
// becomes "<null>", so a missing attribute still compares as text.
std::string str(const nic_record *r, const char *key) {
  char *s = nic_get_str(r, key);
  std::string out = s ? s : "<null>";
  free(s);
  return out;
}

// Swaps in parsed JSON as the whole attribute object and bypasses every setter. Types, masks, the
// port bound and name dedup are therefore not applied to what it builds. The caller owns the
// result.
nic_record *make(const char *json) {
  nic_record *r = nic_record_new();
  cJSON_Delete(r->attrs);
  r->attrs = cJSON_Parse(json);
  return r;
}

// The attribute table rejects unknown keys and values of the wrong type, and matches keys
// case-insensitively. The "hn" list skips a name already held in another case, so "Phone" stays
// and "phone" is dropped. The "ports" list [80, 70000, -1, "x", 80, 443] keeps only [80, 443]:
// values out of range, non-numbers and repeats go.
TEST(NicAttr, TableAndTypes) {
  NicPtr n;
  EXPECT_EQ(nic_set_num(n.r, "mac", 5, 0), -1);  // a string attribute
  EXPECT_EQ(json_get_item(n.r->attrs, "mac"), nullptr);
  EXPECT_EQ(nic_set_str(n.r, "unknown", "x", 0), -1);
  EXPECT_EQ(nic_set_str(n.r, "MAC", "aa:bb:cc:dd:ee:ff", 0), 0);  // key ignores case
  EXPECT_EQ(str(n.r, "mac"), "aa:bb:cc:dd:ee:ff");
  // INT_MIN is the number getter's answer for a row that holds no number.
  EXPECT_EQ(nic_get_num(n.r, "mac"), INT_MIN);
  EXPECT_EQ(nic_set_num(n.r, "status", 1, 0), 0);
  EXPECT_EQ(nic_get_num(n.r, "status"), 1);
  EXPECT_EQ(nic_set_str(n.r, "hn", "Phone", 0), 0);
  EXPECT_EQ(nic_set_str(n.r, "hn", "phone", 0), 0);
  EXPECT_EQ(nic_set_str(n.r, "hn", "tablet", 0), 0);
  JsonPtr ports = parse(R"([80, 70000, -1, "x", 80, 443])");
  EXPECT_EQ(nic_set_array(n.r, "ports", ports.get(), 0), 0);
  JsonPtr obj = parse(R"({"a":1})");
  EXPECT_EQ(nic_set_object(n.r, "ua", obj.get(), 0), 0);
  EXPECT_EQ(nic_set_object(n.r, "ports", obj.get(), 0), -1);  // an object for an array row
  EXPECT_EQ(print(n.r->attrs),
            R"({"mac":"aa:bb:cc:dd:ee:ff","status":1,"hn":["Phone","tablet"],"ports":[80,443],)"
            R"("ua":{"a":1}})");
  // The test deletes what nic_get_array returns, so that value belongs to the caller.
  cJSON *hn = nic_get_array(n.r, "hn");
  ASSERT_NE(hn, nullptr);
  EXPECT_EQ(cJSON_GetArraySize(hn), 2);
  cJSON_Delete(hn);
  EXPECT_EQ(nic_get_object(n.r, "hn"), nullptr);
  EXPECT_EQ(nic_set_str(nullptr, "mac", "x", 0), -1);
}

// A port list keeps the ATTR_PORTS_MAX latest ports not seen before, in
// the order they first came: the same as adding them one at a time.
TEST(NicAttr, PortListsKeepTheLatestWithinTheirBound) {
  // have seeds the list through a first set; given is added by a second set on the same record.
  struct Case {
    const char *name;
    std::vector<int> have;  // already in the list
    std::vector<int> given;
  };
  // Every valid port, 1 to 65535, in order.
  std::vector<int> every;
  for (int p = 1; p < 65536; p++) every.push_back(p);
  // 100000 repeats of a port already taken must push nothing out of the list.
  std::vector<int> every_then_last = every;
  every_then_last.insert(every_then_last.end(), 100000, 65535);
  std::vector<int> full;
  // Exactly ATTR_PORTS_MAX ports from 1000 up, so one new port evicts the oldest. In the "two new,
  // one old" case, 1000 and 1005 are already held and skipped. Adding 1 and 2 then drops 1000 and
  // 1001.
  for (int p = 1000; p < 1000 + ATTR_PORTS_MAX; p++) full.push_back(p);
  const Case cases[] = {
      {"a few", {22}, {80, 443, 80, 22, 8080}},
      {"every port, then the last one repeated", {}, every_then_last},
      {"a full list and two new, one old", full, {1000, 1, 2, 1005}},
      {"a full list and more new than fit", full, every},
      {"old ones again only", full, {1000, 1001, 1127}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    // What adding the ports one at a time, each checked against the list,
    // and cutting the list after keeps.
    std::vector<int> want = k.have;
    // Indexed by port number, which is valid because every port given lies in 1..65535.
    std::vector<bool> in_list(65536, false);
    for (int p : k.have) in_list[static_cast<size_t>(p)] = true;
    for (int p : k.given) {
      if (in_list[static_cast<size_t>(p)]) continue;
      in_list[static_cast<size_t>(p)] = true;
      want.push_back(p);
    }
    // Keeps the newest ATTR_PORTS_MAX entries by cutting from the front.
    if (want.size() > static_cast<size_t>(ATTR_PORTS_MAX))
      want.erase(want.begin(), want.end() - ATTR_PORTS_MAX);
    NicPtr n;
    // The "every port" case starts from a record with no ports row at all.
    if (!k.have.empty()) {
      JsonPtr have(cJSON_CreateIntArray(k.have.data(), static_cast<int>(k.have.size())),
                   cJSON_Delete);
      ASSERT_EQ(nic_set_array(n.r, "ports", have.get(), 0), 0);
    }
    JsonPtr given(cJSON_CreateIntArray(k.given.data(), static_cast<int>(k.given.size())),
                  cJSON_Delete);
    // The second set merges into the list built by the first rather than replacing it.
    ASSERT_EQ(nic_set_array(n.r, "ports", given.get(), 0), 0);
    JsonPtr got(nic_get_array(n.r, "ports"), cJSON_Delete);
    std::vector<int> kept;
    const cJSON *el = nullptr;
    cJSON_ArrayForEach(el, got.get()) kept.push_back(el->valueint);
    EXPECT_EQ(kept, want);
  }
}

// vdr owns mask bit 1 and mdl bit 2. A locked row ignores plain and weak writes, yet the setter
// still returns 0. ATTR_FORCE overrides a lock and sets the row's _fm bit.
TEST(NicAttr, LockForceAndWeak) {
  NicPtr n;
  ASSERT_EQ(nic_set_str(n.r, "vdr", "Acme", ATTR_LOCK), 0);
  EXPECT_EQ(nic_get_num(n.r, "_lm"), 1);
  EXPECT_EQ(nic_set_str(n.r, "vdr", "Plain", 0), 0);
  EXPECT_EQ(nic_set_str(n.r, "vdr", "Weak", ATTR_WEAK), 0);
  EXPECT_EQ(str(n.r, "vdr"), "Acme");
  EXPECT_EQ(nic_set_str(n.r, "vdr", "Forced", ATTR_FORCE | ATTR_LOCK), 0);
  EXPECT_EQ(str(n.r, "vdr"), "Forced");
  EXPECT_EQ(nic_get_num(n.r, "_fm"), 1);

  // A weak write fills an empty row and sets its _wm bit. A later weak write leaves the value
  // alone. A plain write replaces the value but keeps the _wm bit. A locked write clears the _wm
  // bit and sets the _lm bit, giving _lm 1|2 = 3.
  ASSERT_EQ(nic_set_str(n.r, "mdl", "first", ATTR_WEAK), 0);
  EXPECT_EQ(nic_get_num(n.r, "_wm"), 2);
  EXPECT_EQ(nic_set_str(n.r, "mdl", "second", ATTR_WEAK), 0);
  EXPECT_EQ(str(n.r, "mdl"), "first");
  EXPECT_EQ(nic_set_str(n.r, "mdl", "plain", 0), 0);
  EXPECT_EQ(str(n.r, "mdl"), "plain");
  EXPECT_EQ(nic_get_num(n.r, "_wm"), 2);
  EXPECT_EQ(nic_set_str(n.r, "mdl", "locked", ATTR_LOCK), 0);
  EXPECT_EQ(nic_get_num(n.r, "_wm"), 0);
  EXPECT_EQ(nic_get_num(n.r, "_lm"), 3);
}

// Masks change only when the value is stored.
TEST(NicAttr, FailedSetterLeavesMasks) {
  NicPtr n;
  // "os" holds a number: the string setter fails, and the masks stay unset.
  cJSON_AddNumberToObject(n.r->attrs, "os", 3);
  EXPECT_EQ(nic_set_str(n.r, "os", "Linux", ATTR_FORCE | ATTR_LOCK), -1);
  EXPECT_EQ(json_get_item(n.r->attrs, "_lm"), nullptr);
  EXPECT_EQ(json_get_item(n.r->attrs, "_fm"), nullptr);
  EXPECT_EQ(json_get_item(n.r->attrs, "_wm"), nullptr);
  // osvdr owns bit 8, so _lm reads 8 below only if the failed "sn" write added nothing.
  EXPECT_EQ(nic_set_str(n.r, "osvdr", "x", ATTR_LOCK), 0);
  attr_value wrong = attr_num(1);
  EXPECT_EQ(nic_attr_set(n.r, "sn", &wrong, ATTR_LOCK), -1);  // wrong type
  EXPECT_EQ(nic_get_num(n.r, "_lm"), 8);
}

// The expected return of nic_match_score and the score it writes for one stored and one incoming
// record.
struct ScoreCase {
  const char *stored, *incoming;
  int match, score;
};

// The cases show these scores: a MAC alone gives 80, MAC plus one address 96, MAC plus both
// addresses 99, and both addresses without a MAC 96. A shared name adds 4. A conflicting address
// gives no match even when the MACs agree. All-zero, broadcast and multicast MACs count as absent.
// MAC and IPv6 spellings are compared as values, so dashes, case and "fd00:0::1" versus "fd00::1"
// make no difference.
TEST(NicMatch, Scores) {
  const ScoreCase cases[] = {
      {R"({"mac":"00:11:22:33:44:55"})", R"({"mac":"00-11-22-33-44-55"})", 1, 80},
      {R"({"mac":"00:11:22:33:44:55","ip":"10.0.0.1"})",
       R"({"mac":"00:11:22:33:44:55","ip":"10.0.0.2"})", 0, 0},
      {R"({"mac":"00:11:22:33:44:55","ip":"10.0.0.1"})",
       R"({"mac":"00:00:00:00:00:00","ip":"10.0.0.1"})", 1, 80},
      // Broadcast and multicast MACs name no NIC either: the address decides.
      {R"({"mac":"00:11:22:33:44:55","ip":"10.0.0.1"})",
       R"({"mac":"FF:FF:FF:FF:FF:FF","ip":"10.0.0.1"})", 1, 80},
      {R"({"mac":"01:00:5E:00:00:FB","ip":"10.0.0.1"})",
       R"({"mac":"00:11:22:33:44:55","ip":"10.0.0.1"})", 1, 80},
      {R"({"mac":"00:11:22:33:44:55","ip":"10.0.0.1"})",
       R"({"mac":"00:11:22:33:44:55","ip":"10.0.0.1"})", 1, 96},
      {R"({"mac":"00:11:22:33:44:55","ip6":"fd00::1"})",
       R"({"mac":"00:11:22:33:44:55","ip6":"fd00::1"})", 1, 96},
      {R"({"mac":"00:11:22:33:44:55","ip":"10.0.0.1","ip6":"fd00::1"})",
       R"({"mac":"00:11:22:33:44:55","ip":"10.0.0.1","ip6":"fd00:0::1"})", 1, 99},
      {R"({"ip":"10.0.0.1","ip6":"fd00::1"})", R"({"ip":"10.0.0.1","ip6":"fd00::1"})", 1, 96},
      {R"({"ip6":"fd00::1"})", R"({"ip6":"fd00::1"})", 1, 80},
      {R"({"ip6":"fd00::1"})", R"({"ip6":"fd00::2"})", 0, 0},
      {R"({"mac":"00:11:22:33:44:55"})", R"({"mac":"00:11:22:33:44:56"})", 0, 0},
      {R"({"mac":"00:11:22:33:44:55","hn":["a","B"]})",
       R"({"mac":"00:11:22:33:44:55","hn":["b"]})", 1, 84},
      // Names are claims: however many are shared, alone they match nothing.
      {R"({"hn":["a","b","c","d","e","f","g","h"]})", R"({"hn":["A","B","C","D","E","F","G","H"]})",
       0, 0},
      {R"({"ip":"10.0.0.1","hn":["a","b","c","d","e","f","g","h"]})",
       R"({"ip6":"fd00::9","hn":["A","B","C","D","E","F","G","H"]})", 0, 0},
      {R"({"ip":"10.0.0.1","hn":["a"]})", R"({"ip":"10.0.0.1","hn":["A"]})", 1, 84},
      {R"({"hn":["a","b","c","d","e","f","g"]})", R"({"hn":["A","B","C","D","E","F","G"]})", 0, 0},
  };
  for (const ScoreCase &c : cases) {
    SCOPED_TRACE(std::string(c.stored) + " / " + c.incoming);
    nic_record *a = make(c.stored), *b = make(c.incoming);
    // Starting at -1 checks that the score is written as 0 on no match.
    int score = -1;
    EXPECT_EQ(nic_match_score(a, b, &score), c.match);
    EXPECT_EQ(score, c.score);
    nic_record_free(a);
    nic_record_free(b);
  }
}

// Merge keeps the target's id, _ct and unlocked "nvdr", and fills rows the target lacks. For ua it
// keeps the longer uastr. srvs is merged key by key, with the source's value winning ("b":3). hn
// becomes a union that keeps the target's spelling. _gst, lastboot and uptime take the source's
// values. Out-of-range ports are dropped.
TEST(NicMerge, Rules) {
  nic_record *t = make(R"({"id":3,"mac":"00:11:22:33:44:55","ua":{"uastr":"long agent text"},)"
                       R"("srvs":{"a":1,"b":2},"_ct":100,"_gst":5,"hn":["x"],"vdr":"Locked",)"
                       R"("_lm":1,"lastboot":50,"uptime":7,"nvdr":"Keep"})");
  nic_record *s = make(R"({"id":9,"ip":"10.0.0.1","ua":{"uastr":"short"},"srvs":{"b":3,"c":4},)"
                       R"("_ct":200,"_gst":9,"hn":["X","y"],"vdr":"Weak","mdl":"M","_wm":3,)"
                       R"("lastboot":60,"uptime":1,"ports":[22,99999],"nvdr":"Other","dhn":"d"})");
  // Taken before the merge, because the merge stamps _ut with the current time.
  const time_t before = time(nullptr);
  ASSERT_EQ(nic_merge(t, s), 0);
  EXPECT_EQ(nic_get_num(t, "id"), 3);
  EXPECT_EQ(str(t, "ip"), "10.0.0.1");
  cJSON *ua = nic_get_object(t, "ua");
  EXPECT_EQ(print(ua), R"({"uastr":"long agent text"})");  // the longer one stays
  cJSON_Delete(ua);
  cJSON *srvs = nic_get_object(t, "srvs");
  EXPECT_EQ(print(srvs), R"({"a":1,"b":3,"c":4})");
  cJSON_Delete(srvs);
  EXPECT_EQ(nic_get_num(t, "_ct"), 100);  // the earliest stays
  EXPECT_GE(nic_get_num(t, "_ut"), before);
  EXPECT_EQ(nic_get_num(t, "_gst"), 9);
  cJSON *hn = nic_get_array(t, "hn");
  EXPECT_EQ(print(hn), R"(["x","y"])");
  cJSON_Delete(hn);
  EXPECT_EQ(str(t, "vdr"), "Locked");  // weak source, locked target
  EXPECT_EQ(str(t, "mdl"), "M");
  // Only mdl's weak bit comes over from the source's _wm of 3. vdr stays locked in the target, so
  // its bit does not.
  EXPECT_EQ(nic_get_num(t, "_wm"), 2);  // mdl came weakly
  EXPECT_EQ(nic_get_num(t, "lastboot"), 60);
  EXPECT_EQ(nic_get_num(t, "uptime"), 1);
  cJSON *ports = nic_get_array(t, "ports");
  EXPECT_EQ(print(ports), "[22]");
  cJSON_Delete(ports);
  EXPECT_EQ(str(t, "nvdr"), "Keep");
  EXPECT_EQ(str(t, "dhn"), "d");
  EXPECT_EQ(nic_merge(t, nullptr), -1);
  // The source has no MAC yet, so nothing changed.
  EXPECT_EQ(nic_mac_changed(t, s), 0);
  nic_set_str(s, "mac", "00:11:22:33:44:66", 0);
  EXPECT_EQ(nic_mac_changed(t, s), 1);
  // A MAC that names no NIC is no change and never replaces a real one.
  const std::string real = str(t, "mac");
  // All-zero, broadcast, IPv6-multicast and non-MAC text. In either direction none of these counts
  // as a change, and merging one leaves the target's real MAC.
  for (const char *none : {"00:00:00:00:00:00", "FF:FF:FF:FF:FF:FF", "33:33:00:00:00:01", "junk"}) {
    SCOPED_TRACE(none);
    nic_set_str(s, "mac", none, 0);
    EXPECT_EQ(nic_mac_changed(t, s), 0);
    EXPECT_EQ(nic_mac_changed(s, t), 0);
    EXPECT_EQ(nic_merge(t, s), 0);
    EXPECT_EQ(str(t, "mac"), real);
  }
  nic_record_free(t);
  nic_record_free(s);
}

// The NIC list is process-wide state. SetUp drops whatever an earlier test left before nics_init,
// which fails with -1 on a list already initialized.
class NicList : public ::testing::Test {
 protected:
  void SetUp() override {
    config_set_defaults();
    nics_release();
    ASSERT_EQ(nics_init(), 0);
  }
  void TearDown() override { nics_release(); }
};

// The test never frees records after a successful nics_add, so the list owns them. Ids start at 1
// and follow the order of adding.
TEST_F(NicList, AddFindDeleteBestMatch) {
  ASSERT_EQ(nics_add(make(R"({"mac":"00:11:22:33:44:55","ip":"10.0.0.1"})")), 0);
  ASSERT_EQ(nics_add(make(R"({"mac":"00:11:22:33:44:66","ip":"10.0.0.2"})")), 0);
  ASSERT_EQ(nics_add(make(R"({"ip":"10.0.0.3","ip6":"fd00::3"})")), 0);
  EXPECT_EQ(nics_init(), -1);
  EXPECT_EQ(nics_count(), 3);
  EXPECT_EQ(nics_find("00-11-22-33-44-66", nullptr, nullptr), 2);
  EXPECT_EQ(nics_find(nullptr, "10.0.0.3", nullptr), 3);
  EXPECT_EQ(nics_find(nullptr, nullptr, "fd00:0::3"), 3);
  EXPECT_EQ(nics_find("bad", "bad", nullptr), -1);

  NicPtr in;
  nic_set_str(in.r, "mac", "00:11:22:33:44:55", 0);
  int score = 0;
  // Only NIC 1 shares the MAC, which gives the MAC-only score of 80.
  EXPECT_EQ(nics_best_match(in.r, &score), 1);
  EXPECT_EQ(score, 80);

  ASSERT_EQ(nics_delete(2), 0);
  EXPECT_EQ(nics_delete(2), -1);
  EXPECT_EQ(nics_get(2), nullptr);
  ASSERT_EQ(nics_add(make(R"({"mac":"00:11:22:33:44:77"})")), 0);
  // Id 2 was freed, yet the next NIC takes 4. The sequence only grows, and it survives
  // nics_delete_all, which is why the next NIC gets 5.
  EXPECT_EQ(nic_get_num(nics_get(4), "id"), 4);  // ids are not reused
  nics_delete_all();
  EXPECT_EQ(nics_count(), 0);
  ASSERT_EQ(nics_add(make("{}")), 0);
  EXPECT_NE(nics_get(5), nullptr);
}

// Both NICs score 96. Only a greater score replaces the best, so id 1 wins.
TEST_F(NicList, TiesGoToTheEarlierNic) {
  nics_add(make(R"({"ip":"10.0.0.1","ip6":"fd00::1"})"));
  nics_add(make(R"({"ip":"10.0.0.1","ip6":"fd00::1"})"));
  NicPtr in;
  nic_set_str(in.r, "ip", "10.0.0.1", 0);
  nic_set_str(in.r, "ip6", "fd00::1", 0);
  int score = 0;
  EXPECT_EQ(nics_best_match(in.r, &score), 1);
  EXPECT_EQ(score, 96);
  nic_set_str(in.r, "ip", "10.0.0.9", 0);
  // An IPv4 address that conflicts with both rules out both, so the result is -1 with a score of
  // 0.
  EXPECT_EQ(nics_best_match(in.r, &score), -1);
  EXPECT_EQ(score, 0);
}

// With a 60-second limit, the NIC seen 10 s ago keeps status 1 and the one seen 100 s ago is set
// to 0. Expiry writes status 0 even on NIC 3, which had none, where the getter would otherwise
// give INT_MIN. NIC 1 gets no _ut from the test and also ends at 0.
TEST_F(NicList, Expiry) {
  config_get()->nics_expired_time = 60;
  const int now = static_cast<int>(time(nullptr));
  nics_add(make(R"({"status":1})"));
  nic_record *fresh = make(R"({"status":1})");
  nic_set_num(fresh, "_ut", now - 10, 0);
  nics_add(fresh);
  nic_record *old = make("{}");
  nic_set_num(old, "_ut", now - 100, 0);
  nics_add(old);
  nics_expire_status();
  EXPECT_EQ(nic_get_num(nics_get(1), "status"), 0);
  EXPECT_EQ(nic_get_num(nics_get(2), "status"), 1);
  EXPECT_EQ(nic_get_num(nics_get(3), "status"), 0);
}

// Loading with sequence 5 gives the id-less NIC id 6, while id 9 is kept. The sequence then
// reaches 9, so the next add takes 10. The saved text shows an assigned id appended after the
// NIC's other keys.
TEST_F(NicList, SaveAndLoad) {
  JsonPtr in = parse(R"({"nics":[{"mac":"00:11:22:33:44:55"},{"id":9,"ip":"10.0.0.9"}],)"
                     R"("nic_id_seq":5})");
  ASSERT_EQ(nics_load(in.get()), 0);
  EXPECT_EQ(nic_get_num(nics_get(6), "id"), 6);
  EXPECT_NE(nics_get(9), nullptr);
  // The sequence moves past the loaded id 9: the next NIC cannot take it again.
  nics_add(make("{}"));
  EXPECT_NE(nics_get(10), nullptr);
  JsonPtr saved(nics_save(), cJSON_Delete);
  EXPECT_EQ(print(saved.get()),
            R"({"nics":[{"mac":"00:11:22:33:44:55","id":6},{"id":9,"ip":"10.0.0.9"},{"id":10}],)"
            R"("nic_id_seq":10})");
  EXPECT_EQ(capture([](FILE *f) { EXPECT_EQ(nics_dump(f), 0); }),
            print(json_get_item(saved.get(), "nics")) + "\n");

  // A sequence at its end gives no further id (it never wraps to a negative
  // one); a NIC with its own id is still taken.
  nics_release();
  // The record is held by a NicPtr, so a refused add leaves it with the caller, its id unset and
  // the sequence unchanged.
  JsonPtr full = parse(R"({"nics":[],"nic_id_seq":2147483647})");
  ASSERT_EQ(nics_load(full.get()), 0);
  NicPtr late;
  EXPECT_EQ(nics_add(late.r), -1);
  EXPECT_EQ(nic_get_num(late.r, "id"), INT_MIN);
  EXPECT_EQ(nics_id_seq(), INT32_MAX);
  EXPECT_EQ(nics_add(make(R"({"id":3})")), 0);
  nics_release();

  // An object in place of the array, a missing sequence and a non-object entry are each refused.
  // Each leaves the list empty with sequence 0.
  for (const char *bad : {R"({"nics":{},"nic_id_seq":1})", R"({"nics":[]})",
                          R"({"nics":[1],"nic_id_seq":1})"}) {
    JsonPtr b = parse(bad);
    EXPECT_EQ(nics_load(b.get()), -1) << bad;
    EXPECT_EQ(nics_count(), 0);
    EXPECT_EQ(nics_id_seq(), 0);
  }
}

// The list finds NICs through indexes by id, MAC, address and name; every
// answer must stay what a walk over the whole list gives while NICs come
// and go and their MACs, addresses and names change.
struct Walk {
  // The record scored against every stored NIC, or null to skip scoring.
  const nic_record *in;
  // The keys probed through nics_find.
  const char *mac, *ip, *ip6;
  // The starting values are what the list answers when nothing matches: id -1 with score 0.
  int best_id = -1, best = 0, found = -1;
  // The id looked up through nics_get, and the first record in walk order carrying it.
  int want_id = 0;
  const nic_record *got = nullptr;
};

// Computes, by brute force over each stored NIC in list order, the answers the indexes must give.
// The strict > keeps the earliest NIC on equal scores. NICs without an id never become the best
// match.
int walk_step(nic_record *r, void *arg) {
  auto *w = static_cast<Walk *>(arg);
  const int id = nic_get_num(r, "id");
  int s = 0;
  if (w->in && id != INT_MIN && nic_match_score(r, w->in, &s) && s > w->best) {
    w->best = s;
    w->best_id = id;
  }
  char *mac = nic_get_str(r, "mac"), *ip = nic_get_str(r, "ip"), *ip6 = nic_get_str(r, "ip6");
  if (w->found == -1 && ((w->mac && mac_str_cmp(mac, w->mac) == 0) ||
                         (w->ip && ipv4_str_cmp(ip, w->ip) == 0) ||
                         (w->ip6 && ipv6_str_cmp(ip6, w->ip6) == 0)))
    w->found = id == INT_MIN ? -2 : id;
  free(mac);
  free(ip);
  free(ip6);
  // With duplicate ids, nics_get is expected to give the first such NIC in walk order.
  if (w->got == nullptr && id == w->want_id) w->got = r;
  return 0;
}

TEST_F(NicList, IndexesAgreeWithAWalk) {
  // A fixed seed replays the same operations on every run. pick(n) yields 0..n-1.
  std::mt19937 rng(20261215);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // Few values, so that NICs share them; MACs that name no NIC and texts
  // that are no address among them.
  const char *macs[] = {"02:00:00:00:00:01", "02-00-00-00-00-01", "02:00:00:00:00:02",
                        "02:00:00:00:00:03", "00:00:00:00:00:00", "FF:FF:FF:FF:FF:FF",
                        "33:33:00:00:00:01", "junk"};
  const char *ips[] = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "010.0.0.1", "bad"};
  const char *ip6s[] = {"fd00::1", "fd00:0::1", "fd00::2", "nope"};
  const char *names[] = {"alpha", "ALPHA", "beta", "Gamma", "delta", "eps", "zeta",
                         "eta",   "theta", "iota", "kappa", "lambda"};
  // Sets a MAC with odds 3/4, an IPv4 address 2/3 and an IPv6 address 1/3. A third of the time it
  // adds 0 to 12 names, otherwise 0 or 1.
  auto random_nic = [&](nic_record *r) {
    if (pick(4) != 0) nic_set_str(r, "mac", macs[pick(8)], 0);
    if (pick(3) != 0) nic_set_str(r, "ip", ips[pick(5)], 0);
    if (pick(3) == 0) nic_set_str(r, "ip6", ip6s[pick(4)], 0);
    // Up to twelve names: they rank matches and make none alone.
    for (int n = pick(3) == 0 ? pick(13) : pick(2); n > 0; n--)
      nic_set_str(r, "hn", names[pick(12)], 0);
  };
  auto check = [&](int round) {
    SCOPED_TRACE(round);
    for (int probe = 0; probe < 6; probe++) {
      NicPtr in;
      random_nic(in.r);
      char *mac = nic_get_str(in.r, "mac"), *ip = nic_get_str(in.r, "ip"),
           *ip6 = nic_get_str(in.r, "ip6");
      Walk w{in.r, mac, ip, ip6};
      // want_id ranges over 1..seq+1, so the probe also asks for an id not yet given.
      w.want_id = 1 + pick(nics_id_seq() + 1);
      nics_iterate(walk_step, &w);
      int score = -1;
      EXPECT_EQ(nics_best_match(in.r, &score), w.best_id);
      EXPECT_EQ(score, w.best_id < 0 ? 0 : w.best);
      EXPECT_EQ(nics_find(mac, ip, ip6), w.found == -2 ? -1 : w.found);
      EXPECT_EQ(nics_get(w.want_id), w.got);
      free(mac);
      free(ip);
      free(ip6);
    }
  };
  // Each of the 400 rounds adds (2 in 7), deletes, rewrites a MAC or address through the stored
  // pointer, merges, rewrites an id, or rarely clears the list. The check after each round expects
  // the list's answers to follow every such change.
  for (int round = 0; round < 400; round++) {
    const int live = 1 + pick(nics_id_seq() + 1);
    switch (pick(7)) {
      case 0:
      case 1: {
        nic_record *r = nic_record_new();
        random_nic(r);
        ASSERT_EQ(nics_add(r), 0);
        break;
      }
      case 2:
        nics_delete(live);
        break;
      case 3:  // a stored NIC's MAC or address written in place
        if (nic_record *r = nics_get(live)) {
          if (pick(2))
            nic_set_str(r, "mac", macs[pick(8)], 0);
          else
            nic_set_str(r, pick(2) ? "ip" : "ip6", pick(2) ? ips[pick(5)] : ip6s[pick(4)], 0);
        }
        break;
      case 4:  // an observation merged into a stored NIC
        if (nics_get(live) != nullptr) {
          nic_record *r = nic_record_new();
          random_nic(r);
          ASSERT_EQ(nics_merge_by_id(live, r), 0);
        }
        break;
      case 5:  // the id of a stored NIC written in place
        // An id written in place may duplicate another NIC's id or exceed the sequence.
        if (nic_record *r = nics_get(live)) nic_set_num(r, "id", 1 + pick(nics_id_seq() + 1), 0);
        break;
      case 6:
        if (pick(20) == 0) nics_delete_all();
        break;
    }
    check(round);
  }
  // A store read from a file, duplicate ids included, then changed again.
  JsonPtr saved(nics_save(), cJSON_Delete);
  nics_release();
  ASSERT_EQ(nics_load(saved.get()), 0);
  check(-1);
  JsonPtr dup = parse(R"({"nics":[{"id":3,"mac":"02:00:00:00:00:01"},{"id":3,"ip":"10.0.0.1"},)"
                      R"({"mac":"02:00:00:00:00:01","ip":"10.0.0.1"}],"nic_id_seq":3})");
  nics_release();
  ASSERT_EQ(nics_load(dup.get()), 0);
  check(-2);
  ASSERT_EQ(nics_delete(3), 0);
  EXPECT_EQ(nics_find(nullptr, "10.0.0.1", nullptr), 3);
  EXPECT_EQ(nics_find("02:00:00:00:00:01", nullptr, nullptr), 4);
  check(-3);
}

}  // namespace

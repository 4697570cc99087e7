// The user-agent parser: database reading, templates and defaults, on small
// databases; and the embedded database.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <algorithm>
#include <vector>

#include "helper/ua_parser.h"
#include "helper/ua_prefilter.h"

namespace {

struct Parsed {
  int lists = 0;
  ua_result r;
};

class Ua : public ::testing::Test {
 protected:
  void load(const std::string &yaml) {
    p_.reset(ua_parser_new());
    ASSERT_EQ(ua_parser_load_string(p_.get(), yaml.data(), yaml.size()), 1);
  }
  Parsed parse(const char *text) {
    Parsed out;
    out.lists = ua_parser_parse(p_.get(), &out.r, text);
    return out;
  }
  std::unique_ptr<ua_parser, void (*)(ua_parser *)> p_{nullptr, ua_parser_free};
};

TEST_F(Ua, TemplatesAndDefaults) {
  load(R"(user_agent_parsers:
  - regex: 'Foo(\d)?/(\d+)\.(\d+)'
    family_replacement: '$1 Bar'
  - regex: '(Baz)/(\d+)'
os_parsers:
  - regex: 'Os (\d+)\.(\d+)\.(\d+)\.(\d+)\.(\d+)'
  - regex: 'Winder (\d+)'
    os_replacement: 'Windows'
    os_v1_replacement: '$1'
    os_v4_replacement: 'pm'
device_parsers:
  - regex: 'Dev (\w+)'
    brand_replacement: 'Acme'
  - regex: 'Phone ([A-Za-z]+)'
    device_replacement: '$1'
    model_replacement: 'M-$1-$2'
  - regex: 'Zero (\w+)'
    device_replacement: 'Z$0'
    brand_replacement: 'B'
  - regex: 'caseless'
    regex_flag: 'i'
    device_replacement: 'Caseless'
)");
  ASSERT_EQ(ua_parser_count(p_.get(), 0), 2u);
  ASSERT_EQ(ua_parser_count(p_.get(), 2), 4u);

  // Group 1 empty: the leading space of the family template is trimmed.
  Parsed a = parse("Foo/12.3");
  EXPECT_EQ(a.lists, 1);
  EXPECT_EQ(a.r.f[UA_FAMILY], "Bar");
  EXPECT_EQ(a.r.f[UA_MAJOR], "12");  // group 2
  EXPECT_EQ(a.r.f[UA_MINOR], "3");
  EXPECT_EQ(a.r.f[UA_PATCH], "");
  EXPECT_EQ(a.r.f[OS_FAMILY], "Other");
  EXPECT_EQ(a.r.f[DEV_FAMILY], "Other");

  Parsed b = parse("Baz/7 Os 1.2.3.4.5");
  EXPECT_EQ(b.lists, 2);
  EXPECT_EQ(b.r.f[UA_FAMILY], "Baz");
  EXPECT_EQ(b.r.f[UA_MAJOR], "7");
  EXPECT_EQ(b.r.f[UA_MINOR], "");
  EXPECT_EQ(b.r.f[OS_PATCH_MINOR], "5");  // group 5 without a template

  Parsed c = parse("Winder 10");
  EXPECT_EQ(c.r.f[OS_FAMILY], "Windows");
  EXPECT_EQ(c.r.f[OS_MAJOR], "10");
  EXPECT_EQ(c.r.f[OS_PATCH_MINOR], "pm");
  EXPECT_EQ(c.r.f[UA_FAMILY], "Other");

  // Brand as written; model defaults to group 1.
  Parsed d = parse("Dev Gizmo");
  EXPECT_EQ(d.lists, 1);
  EXPECT_EQ(d.r.f[DEV_FAMILY], "Gizmo");
  EXPECT_EQ(d.r.f[DEV_BRAND], "Acme");
  EXPECT_EQ(d.r.f[DEV_MODEL], "Gizmo");
  EXPECT_EQ(d.r.f[UA_FAMILY], "Other");
  EXPECT_EQ(d.r.f[OS_FAMILY], "Other");

  // A template of only $1 gives the group whole, however long.
  const std::string long_name(300, 'x');
  Parsed e = parse(("Phone " + long_name).c_str());
  EXPECT_EQ(e.r.f[DEV_FAMILY], long_name);
  EXPECT_EQ(e.r.f[DEV_MODEL], "M-" + long_name + "-");  // $2 does not exist

  // $0 ends the templates of the match (they apply in reverse file order):
  // the brand template came first, the family takes its default group.
  Parsed z = parse("Zero q");
  EXPECT_EQ(z.r.f[DEV_BRAND], "B");
  EXPECT_EQ(z.r.f[DEV_FAMILY], "q");

  Parsed ci = parse("CASELESS");
  EXPECT_EQ(ci.r.f[DEV_FAMILY], "Caseless");

  Parsed none = parse("nothing here");
  EXPECT_EQ(none.lists, 0);
}

TEST_F(Ua, BadExpressionsAndYaml) {
  load("user_agent_parsers:\n  - regex: '(unclosed'\n  - regex: 'ok'\nother_parsers:\n"
       "  - regex: 'x'\n");
  EXPECT_EQ(ua_parser_count(p_.get(), 0), 1u);
  // A broken document keeps what was read before the error.
  load("os_parsers:\n  - regex: 'a'\n  - regex: [unclosed\n");
  EXPECT_EQ(ua_parser_count(p_.get(), 1), 1u);
}

// What the reader reports on standard output while loading, key by key.
TEST_F(Ua, LoadMessages) {
  struct Case {
    const char *yaml;
    const char *printed;
  } cases[] = {
      {"device_parsers:\n  - regex: 'a'\n    colour_replacement: 'x'\n",
       "\t\t\tunknown repl type colour_replacement\n"},
      {"other_parsers:\n  - regex: 'a'\n    family_replacement: 'x'\n",
       "unknown replacement type family_replacement\n"},
      {"user_agent_parsers:\n  - regex: 'a'\n    colour_replacement: 'x'\n", ""},
      {"os_parsers:\n  - regex: 'a'\n    colour: 'x'\n", "WARNING INVALID KEY TYPE *****"},
      {"os_parsers:\n  - regex: '(a'\n", "pcre error: 2 missing closing parenthesis\n"},
  };
  for (const Case &c : cases) {
    testing::internal::CaptureStdout();
    load(c.yaml);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed) << c.yaml;
  }
}

TEST_F(Ua, HostileTextStaysBounded) {
  load("user_agent_parsers:\n  - regex: '(a+)+b'\n  - regex: '(a)'\n");
  // The "b" at the end gets the text past the prefilter to the expression.
  const std::string text = std::string(5000, 'a') + "!b";
  testing::internal::CaptureStdout();
  Parsed r = parse(text.c_str());
  EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("PCRE Error -4", 0), 0u);
  // The catastrophic expression gives up at its limit; the next one matches.
  EXPECT_EQ(r.lists, 1);
  EXPECT_EQ(r.r.f[UA_FAMILY], "a");
}

TEST(UaGlobal, EmbeddedDatabase) {
  ASSERT_GT(ua_regexes_yaml_len(), 100000u);
  ASSERT_EQ(ua_global_init(), 0);
  EXPECT_EQ(ua_global_init(), -1);
  EXPECT_EQ(ua_global_parse_json(""), nullptr);
  EXPECT_EQ(ua_global_parse_json(nullptr), nullptr);
  cJSON *o = ua_global_parse_json(
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/120.0.6099.71 Safari/537.36");
  ASSERT_NE(o, nullptr);
  char *t = cJSON_PrintUnformatted(o);
  EXPECT_STREQ(t,
               R"({"ua":{"family":"Chrome","major":"120","minor":"0","patch":"6099"},)"
               R"("os":{"family":"Windows","major":"10","minor":"","patch":"","patchMinor":""},)"
               R"("dev":{"family":"Other","brand":"","model":""},)"
               R"("uastr":"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, )"
               R"(like Gecko) Chrome/120.0.6099.71 Safari/537.36"})");
  cJSON_free(t);
  cJSON_Delete(o);
  ua_global_free();
}

}  // namespace

namespace {

struct NeedCase {
  const char *regex;
  const char *need;  // "*": anything; "~": a text in any case
  bool caseless;     // the expression's flag
};

TEST(UaPrefilter, RequiredTexts) {
  const NeedCase cases[] = {
      {"Chrome/(\\d+)", "Chrome/", false},
      {"(Firefox|Fennec)/(\\d+)", "Fennec | Firefox", false},
      {"(?:Mobile|Tablet|) Safari", " Safari", false},  // the empty branch needs nothing
      {"[Ss][Pp]ider", "~spider", false},   // letters from classes: any case
      {"Big[Ss]creen", "~bigscreen", false},
      {"Mobile Safari", "~mobile safari", true},
      {"Ab(?i:x)Cd", "~ab & ~cd", false},   // caseless somewhere: caseless all through
      {"abc?d", "ab", false},               // c may be absent; "d" alone is too short
      {"ab+cd", "ab & cd", false},          // both; more b's may come between
      {"x{0,3}yz", "yz", false},
      {"x{2}yz", "yz", false},
      {"(?=Foo)Barbaz", "Barbaz", false},   // lookaheads are not consumed
      {"(?!Foo)x", "*", false},
      {"\\x41\\x42", "*", false},           // coded characters are not read as text
      {"\\bOpera\\b", "Opera", false},
      {"Mozilla.{1,200}(GSA)/", "GSA & Mozilla", false},
      {"a|bc", "*", false},                 // one branch needs less than two characters
      {"(?i)windows", "~windows", false},
      {"(?x) a b", "*", false},
      {"[^a]bc", "bc", false},
      {"Foo\\.Bar", "Foo.Bar", false},
      {"(unclosed", "*", false},
      {"", "*", false},
      {"(?:ab|cd)(?:ef|gh)", "(ab | cd) & (ef | gh)", false},
      {"(?:ab|cd)?(?:ef|gh)", "ef | gh", false},  // the first group is optional
      {"(?:ab(?:cd|ef)|gh)ij", "(((cd | ef) & ab) | gh) & ij", false},
      {"(?:ab|ab|cd)", "ab | cd", false},   // repeated texts once
      {"(?:ab|AB)", "AB | ab", false},
      {"(?:ab|AB)", "~ab", true},
      {"(ab(cd)+)*ef", "ef", false},
      {"; {0,2}(CT)-?(\\d+)(?: Build|\\) AppleWebKit)", "( Build | ) AppleWebKit) & CT", false},
      {"(?<=Foo)Bar|Baz", "Bar | Baz", false},  // lookbehinds are not consumed
  };
  for (const NeedCase &c : cases) {
    SCOPED_TRACE(c.regex);
    EXPECT_EQ(ua_need_text(ua_need(c.regex, c.caseless)), c.need);
  }
}

UaNeed need_of(const char *regex, bool caseless = false) { return ua_need(regex, caseless); }

void scan(const UaPrefilter &pf, const std::string &text, UaScan *s) {
  std::string lower = text;
  for (char &c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  pf.scan(text.data(), lower.data(), text.size(), s);
}

TEST(UaPrefilter, Scan) {
  UaPrefilter pf;
  const int a = pf.add(need_of("Chrome/"));
  const int b = pf.add(need_of("(?:Firefox|Fennec)/", true));
  const int c = pf.add(need_of("x"));  // always tried
  const int d = pf.add(need_of("Mobile.*Safari"));
  pf.build();
  UaScan s;
  scan(pf, "Mozilla/5.0 firefox/99 Safari chrome/", &s);
  EXPECT_FALSE(pf.may_match(a, s));  // the case differs
  EXPECT_TRUE(pf.may_match(b, s));
  EXPECT_TRUE(pf.may_match(c, s));
  EXPECT_FALSE(pf.may_match(d, s));  // "Safari" without "Mobile"
  EXPECT_EQ(pf.next(s, 0, 4), b);
  EXPECT_EQ(pf.next(s, b + 1, 4), c);
  EXPECT_EQ(pf.next(s, c + 1, 4), 4);
  scan(pf, "Mobile Safari Chrome/", &s);
  EXPECT_TRUE(pf.may_match(a, s));
  EXPECT_FALSE(pf.may_match(b, s));
  EXPECT_TRUE(pf.may_match(d, s));
  EXPECT_EQ(pf.next(s, c + 1, 4), d);
  scan(pf, "FENNEC/", &s);
  EXPECT_TRUE(pf.may_match(b, s));
  scan(pf, "x", &s);
  EXPECT_FALSE(pf.may_match(b, s));
  EXPECT_TRUE(pf.may_match(c, s));
}

}  // namespace

// The fast parse (prefilter) against the plain one (every expression tried
// in order) with the embedded database: every field and the list count must
// agree on the uap-core test corpora and on texts made from them and from
// the expressions' own literal texts.
#include <gtest/gtest.h>
#include <yaml.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "helper/ua_parser.h"
#include "helper/ua_prefilter.h"

namespace {

const char *const kCorpora[] = {"/usr/share/uap-core/tests/test_ua.yaml",
                                "/usr/share/uap-core/tests/test_os.yaml",
                                "/usr/share/uap-core/tests/test_device.yaml"};

// The values of every scalar whose key is `key` in a YAML text.
std::vector<std::string> yaml_values(const char *data, size_t len, const std::string &key) {
  std::vector<std::string> out;
  yaml_parser_t y;
  if (!yaml_parser_initialize(&y)) return out;
  yaml_parser_set_input_string(&y, reinterpret_cast<const unsigned char *>(data), len);
  bool is_key = true, take = false;
  for (;;) {
    yaml_event_t ev;
    if (!yaml_parser_parse(&y, &ev)) break;
    const yaml_event_type_t type = ev.type;
    if (type == YAML_SCALAR_EVENT) {
      const std::string v(reinterpret_cast<const char *>(ev.data.scalar.value),
                          ev.data.scalar.length);
      if (is_key) {
        take = v == key;
      } else if (take) {
        out.push_back(v);
      }
      is_key = !is_key;
    } else if (type == YAML_MAPPING_START_EVENT || type == YAML_MAPPING_END_EVENT ||
               type == YAML_SEQUENCE_START_EVENT || type == YAML_SEQUENCE_END_EVENT) {
      // A collection as a value ends the pair; a new mapping starts with a key.
      is_key = true;
      take = false;
    }
    yaml_event_delete(&ev);
    if (type == YAML_STREAM_END_EVENT) break;
  }
  yaml_parser_delete(&y);
  return out;
}

std::string read_file(const char *path) {
  std::string s;
  std::unique_ptr<FILE, int (*)(FILE *)> f(fopen(path, "rb"), fclose);
  if (!f) return s;
  char buf[65536];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f.get())) > 0;) s.append(buf, n);
  return s;
}

// The literal texts the prefilter looks for, gathered from a condition.
void need_texts(const UaNeed &n, std::vector<std::string> *out) {
  if (n.kind == UaNeed::kText) out->push_back(n.text);
  for (const UaNeed &p : n.parts) need_texts(p, out);
}

class UaAgree : public ::testing::Test {
 protected:
  void SetUp() override {
    p_.reset(ua_parser_new());
    ASSERT_EQ(ua_parser_load_string(p_.get(), ua_regexes_yaml, ua_regexes_yaml_len()), 1);
    ASSERT_GT(ua_parser_count(p_.get(), 2), 100u);
  }

  // Parses text both ways; false (and a message) when they differ.
  bool agree(const std::string &text) {
    ua_result fast, plain;
    const int nf = ua_parser_parse(p_.get(), &fast, text.c_str());
    const int np = ua_parser_parse_plain(p_.get(), &plain, text.c_str());
    if (nf == np && (np == 0 || fast.f == plain.f)) return true;
    std::string diff;
    for (size_t i = 0; i < plain.f.size(); i++)
      if (fast.f[i] != plain.f[i])
        diff += " field " + std::to_string(i) + " '" + fast.f[i] + "' != '" + plain.f[i] + "'";
    ADD_FAILURE() << "lists " << nf << " != " << np << diff << " for: " << text;
    return false;
  }

  // Checks every text; stops after a few differences.
  void check_all(const std::vector<std::string> &texts) {
    int bad = 0;
    for (const std::string &t : texts)
      if (!agree(t) && ++bad >= 10) return;
  }

  std::unique_ptr<ua_parser, void (*)(ua_parser *)> p_{nullptr, ua_parser_free};
};

std::vector<std::string> corpus() {
  std::vector<std::string> texts;
  for (const char *path : kCorpora) {
    const std::string y = read_file(path);
    for (std::string &t : yaml_values(y.data(), y.size(), "user_agent_string"))
      if (t.find('\0') == std::string::npos) texts.push_back(std::move(t));
  }
  return texts;
}

TEST_F(UaAgree, TestCorpora) {
  const std::vector<std::string> texts = corpus();
  ASSERT_GT(texts.size(), 15000u);
  check_all(texts);
}

// Corpus texts cut, joined, recased and mixed with the expressions' literal
// texts: near misses of the prefilter's conditions in every case.
TEST_F(UaAgree, GeneratedTexts) {
  const std::vector<std::string> base = corpus();
  ASSERT_GT(base.size(), 15000u);
  std::vector<std::string> lits;
  for (const std::string &re : yaml_values(ua_regexes_yaml, ua_regexes_yaml_len(), "regex"))
    need_texts(ua_need(re), &lits);  // as written: recasing below varies them
  ASSERT_GT(lits.size(), 1000u);

  std::mt19937 rng(20261215);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  auto recase = [&](std::string *s) {
    if (s->empty()) return;
    const size_t a = pick(s->size()), b = a + pick(s->size() - a + 1);
    const bool up = pick(2) == 0;
    for (size_t i = a; i < b; i++) {
      char &c = (*s)[i];
      if (up && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (!up && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  };
  const std::string seps[] = {" ", "; ", "/", "(", ") ", "-", "_", "", " Build/", "/1.2.3 "};

  std::vector<std::string> texts;
  for (int i = 0; i < 20000; i++) {
    std::string t;
    if (i % 4 == 3) {
      // Literal texts alone, with separators and version numbers.
      const size_t parts = 1 + pick(6);
      for (size_t k = 0; k < parts; k++) {
        t += lits[pick(lits.size())];
        t += seps[pick(sizeof seps / sizeof seps[0])];
        if (pick(3) == 0) t += std::to_string(pick(20)) + "." + std::to_string(pick(10));
      }
    } else {
      t = base[pick(base.size())];
      const size_t ops = 1 + pick(3);
      for (size_t k = 0; k < ops; k++) {
        switch (pick(5)) {
          case 0:
            recase(&t);
            break;
          case 1: {  // this text's head, another's tail
            const std::string &o = base[pick(base.size())];
            t = t.substr(0, pick(t.size() + 1)) + o.substr(pick(o.size() + 1));
            break;
          }
          case 2:  // a literal text put in
            t.insert(pick(t.size() + 1), lits[pick(lits.size())]);
            break;
          case 3:  // a piece taken out
            if (!t.empty()) {
              const size_t a = pick(t.size());
              t.erase(a, 1 + pick(std::min<size_t>(t.size() - a, 12)));
            }
            break;
          default:  // one character changed
            if (!t.empty()) t[pick(t.size())] = static_cast<char>(' ' + pick(95));
            break;
        }
      }
    }
    texts.push_back(std::move(t));
  }
  check_all(texts);
}

}  // namespace

// Required texts of regular expressions, read from the expression's syntax:
// a sequence needs each of its required parts, an alternative needs one of
// its branches, and an optional part needs nothing. Whatever this reader
// does not know for sure makes the part "anything", which never excludes a
// match.
#include "helper/ua_prefilter.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <unordered_map>

namespace {

// An alternative whose flattened branches hold more than this many texts becomes anything, so the
// scan table and the slots each text triggers stay bounded.
constexpr size_t kMaxSet = 1024;  // conditions with more texts count as "anything"

// Case as the expressions' caseless matching folds it: ASCII letters only.
int ascii_lower(int c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

// A default UaNeed has kind kAny and no parts: a condition that lets every text through.
UaNeed any_need() { return UaNeed{}; }

// A text as written (exact) or in lower case.
UaNeed text_need(const std::string &s, bool exact) {
  // Texts shorter than two characters give no condition, because the scan table files every text
  // by its first two bytes and build reads t[1] unchecked.
  if (s.size() < 2) return any_need();
  UaNeed n;
  n.kind = UaNeed::kText;
  n.exact = exact;
  n.text = s;
  if (!exact)
    for (char &c : n.text) c = static_cast<char>(ascii_lower(static_cast<unsigned char>(c)));
  return n;
}

// Whether the expression turns caseless matching on anywhere: "(?i)",
// "(?i:", "(?mi)" and the like (also "(?-i)": taken as caseless too).
bool inline_caseless(const std::string &re) {
  // The bound needs room for "(?" plus one option character; an escaped character is skipped so
  // "\(?i" does not count. Taking too much as caseless only makes texts be found in any case,
  // which finds more, never fewer.
  for (size_t i = 0; i + 2 < re.size(); i++) {
    if (re[i] == '\\') {
      i++;
      continue;
    }
    if (re[i] != '(' || re[i + 1] != '?') continue;
    // Walks the option letters after "(?"; for "(?mi)" it sees 'm', then 'i', and returns true,
    // while "(?:" stops at once on ':'.
    for (size_t j = i + 2; j < re.size() && (isalpha(static_cast<unsigned char>(re[j])) || re[j] == '-'); j++)
      if (re[j] == 'i') return true;
  }
  return false;
}

// Counts text leaves; an anything node has no parts and counts 0.
size_t leaves(const UaNeed &n) {
  if (n.kind == UaNeed::kText) return 1;
  size_t c = 0;
  for (const UaNeed &p : n.parts) c += leaves(p);
  return c;
}

// Parts of one kind, flattened (parts of the same kind taken apart) and
// without repeated texts.
void gather(UaNeed::Kind kind, UaNeed &&part, std::vector<UaNeed> *out) {
  // A part of the same kind is opened up, so all_of over [A, all(B, C)] yields all(A, B, C) rather
  // than a nested node.
  if (part.kind == kind) {
    for (UaNeed &p : part.parts) gather(kind, std::move(p), out);
    return;
  }
  // Only texts are deduplicated, and only against ones with the same case flag: "iphone" exact and
  // "iphone" in any case both stay.
  if (part.kind == UaNeed::kText)
    for (const UaNeed &o : *out)
      if (o.kind == UaNeed::kText && o.text == part.text && o.exact == part.exact) return;
  out->push_back(std::move(part));
}

// All of parts; parts that need nothing drop out.
UaNeed all_of(std::vector<UaNeed> &&parts) {
  // Anything parts add nothing to a sequence's requirement, so they are dropped; none left means
  // anything, one left is returned unwrapped.
  UaNeed n;
  n.kind = UaNeed::kAll;
  for (UaNeed &p : parts)
    if (p.kind != UaNeed::kAny) gather(UaNeed::kAll, std::move(p), &n.parts);
  if (n.parts.empty()) return any_need();
  if (n.parts.size() == 1) return std::move(n.parts[0]);
  return n;
}

// One of parts; anything when one of them needs nothing.
UaNeed one_of(std::vector<UaNeed> &&parts) {
  UaNeed n;
  n.kind = UaNeed::kOne;
  for (UaNeed &p : parts) {
    // A branch that needs nothing can match by itself, so the whole alternative needs nothing:
    // "Android|.*" gives anything.
    if (p.kind == UaNeed::kAny) return any_need();
    gather(UaNeed::kOne, std::move(p), &n.parts);
  }
  if (n.parts.empty()) return any_need();
  if (n.parts.size() == 1) return std::move(n.parts[0]);
  if (leaves(n) > kMaxSet) return any_need();
  return n;
}

// Recursive-descent reader over re_, with pos_ as cursor; any construct it does not understand
// sets failed_, and the result then becomes anything.
class Reader {
 public:
  Reader(const std::string &re, bool caseless)
      : re_(re), caseless_(caseless || inline_caseless(re)) {}

  UaNeed read() {
    UaNeed n = alternatives();
    // Leftover input, such as an unmatched ')' that ended the top-level sequence, means the parse
    // cannot be trusted, so no condition is kept.
    if (failed_ || pos_ != re_.size()) return any_need();
    return n;
  }

 private:
  bool at_end() const { return pos_ >= re_.size(); }
  char peek(size_t ahead = 0) const {
    return pos_ + ahead < re_.size() ? re_[pos_ + ahead] : '\0';
  }

  // Collects '|'-separated branches; the closing ')' or the end is left for the caller to check.
  UaNeed alternatives() {
    std::vector<UaNeed> branches;
    for (;;) {
      branches.push_back(sequence());
      if (failed_) return any_need();
      if (peek() == '|') {
        pos_++;
        continue;
      }
      break;
    }
    return one_of(std::move(branches));
  }

  // Reads a quantifier at the current position: 0 none, 1 the part stays
  // required (+, {n..} with n >= 1), 2 the part becomes optional.
  int quantifier() {
    const char c = peek();
    int kind = 0;
    if (c == '?' || c == '*') {
      kind = 2;
      pos_++;
    } else if (c == '+') {
      kind = 1;
      pos_++;
    } else if (c == '{') {
      // Parses "{lo}", "{lo,}", "{lo,hi}" or "{,hi}"; lo is capped to keep the arithmetic from
      // overflowing. "{2,5}" gives 1, "{0,3}" and "{,3}" give 2, and "{}" or "{a}" are no
      // quantifier: pos_ stays on the brace.
      size_t j = pos_ + 1;
      size_t lo_digits = 0;
      long lo = 0;
      while (j < re_.size() && isdigit(static_cast<unsigned char>(re_[j]))) {
        lo = lo * 10 + (re_[j] - '0');
        if (lo > 100000) lo = 100000;
        j++;
        lo_digits++;
      }
      bool comma = false;
      if (j < re_.size() && re_[j] == ',') {
        comma = true;
        j++;
        while (j < re_.size() && isdigit(static_cast<unsigned char>(re_[j]))) j++;
      }
      if (j < re_.size() && re_[j] == '}' && (lo_digits > 0 || comma)) {
        kind = lo >= 1 ? 1 : 2;
        pos_ = j + 1;
      }
    }
    // A trailing '?' or '+' after a quantifier only changes how greedy it is, not whether the part
    // may be absent.
    if (kind != 0 && (peek() == '?' || peek() == '+')) pos_++;  // lazy or possessive
    return kind;
  }

  // Consecutive literal characters are collected in run and become one text; anything that breaks
  // the sequence calls end_run first, so texts never join across a group, class or wildcard.
  UaNeed sequence() {
    std::vector<UaNeed> parts;
    std::string run;           // as written
    bool run_exact = !caseless_;  // no letter of it from a class like "[Ss]"
    auto end_run = [&] {
      parts.push_back(text_need(run, run_exact));
      run.clear();
      run_exact = !caseless_;
    };
    while (!at_end() && peek() != '|' && peek() != ')') {
      const char c = peek();
      if (c == '(') {
        end_run();
        pos_++;
        // Lookaround contents are parsed to advance pos_ but not required, since the matched span
        // need not contain them.
        bool ignore = false;  // lookarounds: their texts are not consumed
        if (peek() == '?') {
          const char k = peek(1);
          if (k == ':') {
            pos_ += 2;
          } else if (k == '=' || k == '!') {
            pos_ += 2;
            ignore = true;
          } else if (k == '<' && (peek(2) == '=' || peek(2) == '!')) {
            pos_ += 3;
            ignore = true;
          } else if (k == '>') {
            // An atomic group's contents are still required, so it is read like a plain group.
            pos_ += 2;  // an atomic group
          } else if (k == '<' || (k == 'P' && peek(2) == '<')) {
            // A named group: skip the name.
            while (!at_end() && peek() != '>') pos_++;
            pos_++;
          } else if (k == '\'') {
            pos_ += 2;
            while (!at_end() && peek() != '\'') pos_++;
            pos_++;
          } else {
            // Inline options "(?i)" or "(?i:": case does not matter here.
            size_t j = pos_ + 1;
            while (j < re_.size() && (isalpha(static_cast<unsigned char>(re_[j])) || re_[j] == '-')) {
              // Extended mode changes what whitespace and '#' mean, so literal reading would be
              // wrong; the whole expression gets no condition.
              if (re_[j] == 'x') {
                failed_ = true;
                return any_need();
              }
              j++;
            }
            if (j < re_.size() && re_[j] == ')') {
              pos_ = j + 1;
              // Case options were already settled for the whole expression by inline_caseless, so
              // an options-only group is simply skipped.
              continue;  // options alone: no group
            }
            if (j < re_.size() && re_[j] == ':') {
              pos_ = j + 1;
            } else {
              failed_ = true;
              return any_need();
            }
          }
        }
        UaNeed inner = alternatives();
        if (failed_ || peek() != ')') {
          failed_ = true;
          return any_need();
        }
        pos_++;
        const int q = quantifier();
        // A group with '?', '*' or a zero minimum may be absent and adds nothing; with '+' or a
        // minimum of at least one its condition stays.
        if (!ignore && q != 2) parts.push_back(std::move(inner));
        continue;
      }
      if (c == '[') {
        // "[Ss]afari" puts 's' in run, then "afari", giving "safari" in lower case and found in
        // any case; the flag covers the whole run, so earlier exact characters lose their case
        // too.
        const int letter = class_letter();
        if (failed_) return any_need();
        const int q = quantifier();
        if (letter < 0 || q == 2) {
          end_run();
        } else {
          run += static_cast<char>(letter);  // "[Ss]": the letter either way
          run_exact = false;
          // With '+' the character may repeat, so text after it cannot join it: "Go+gle" gives
          // "Go" and "gle".
          if (q == 1) end_run();
        }
        continue;
      }
      if (c == '.' || c == '^' || c == '$') {
        end_run();
        pos_++;
        quantifier();
        continue;
      }
      int lit = -1;
      // Escaped letters and digits (classes, assertions, hex codes, back-references) end the run
      // and are skipped with their arguments; escaped punctuation such as "\." is a literal
      // character. "\Q...\E" quoting is not followed, so it fails.
      if (c == '\\') {
        const char d = peek(1);
        if (d == '\0') {
          failed_ = true;
          return any_need();
        }
        if (isalnum(static_cast<unsigned char>(d))) {
          if (d == 'Q' || d == 'E') {
            failed_ = true;
            return any_need();
          }
          end_run();
          pos_ += 2;
          skip_escape_rest(d);
          quantifier();
          continue;
        }
        lit = static_cast<unsigned char>(d);
        pos_ += 2;
      } else {
        // Reached by a stray quantifier or a '{' that quantifier() did not accept; it is skipped
        // and breaks the run.
        if (c == '?' || c == '*' || c == '+' || c == '{') {
          // A quantifier with nothing before it, or a plain brace.
          end_run();
          pos_++;
          continue;
        }
        lit = static_cast<unsigned char>(c);
        pos_++;
      }
      const int q = quantifier();
      // An optional character cannot be part of a required text: "Mobi?le" gives all("Mob", "le").
      if (q == 2) {
        end_run();
        continue;
      }
      run += static_cast<char>(lit);
      if (q == 1) end_run();
    }
    // Flushes the last run before the sequence ends at '|', ')' or the end.
    end_run();
    return all_of(std::move(parts));
  }

  // A class "[xX]" (one letter in both cases, or one character) stands for
  // that character in lower case; any other class for nothing (-1).
  int class_letter() {
    pos_++;  // '['
    std::string members;
    bool negated = false, plain = true;
    if (peek() == '^') {
      negated = true;
      pos_++;
    }
    if (peek() == ']') {
      members += ']';
      pos_++;
    }
    while (!at_end() && peek() != ']') {
      if (peek() == '\\') {
        const char d = peek(1);
        if (isalnum(static_cast<unsigned char>(d))) plain = false;
        members += d;
        pos_ += 2;
      } else {
        if (peek() == '-' || peek() == '[') plain = false;
        members += peek();
        pos_++;
      }
    }
    if (at_end()) {
      failed_ = true;
      return -1;
    }
    pos_++;  // ']'
    if (negated || !plain || members.empty()) return -1;
    const int first = ascii_lower(static_cast<unsigned char>(members[0]));
    for (char m : members)
      if (ascii_lower(static_cast<unsigned char>(m)) != first) return -1;
    return first;
  }

  // Called after the escape letter is consumed: skips a braced, angled or quoted argument, up to
  // two hex digits after "\x", one property letter after "\p", one character after "\c", and
  // further digits of a numeric escape.
  void skip_escape_rest(char d) {
    if (d == 'x' || d == 'p' || d == 'P' || d == 'g' || d == 'k' || d == 'o' || d == 'N' ||
        d == 'u') {
      const char open = peek();
      if (open == '{' || open == '<' || open == '\'') {
        const char close = open == '{' ? '}' : open == '<' ? '>' : '\'';
        while (!at_end() && peek() != close) pos_++;
        pos_++;
      } else if (d == 'x') {
        for (int i = 0; i < 2 && isxdigit(static_cast<unsigned char>(peek())); i++) pos_++;
      } else if (d == 'p' || d == 'P') {
        pos_++;
      }
    } else if (d == 'c') {
      pos_++;
    } else if (isdigit(static_cast<unsigned char>(d))) {
      while (isdigit(static_cast<unsigned char>(peek()))) pos_++;
    }
  }

  // Held by reference: the expression must outlive the Reader, which ua_need uses for a single
  // call.
  const std::string &re_;
  const bool caseless_;
  size_t pos_ = 0;
  bool failed_ = false;
};

}  // namespace

UaNeed ua_need(const std::string &regex, bool caseless) {
  return Reader(regex, caseless).read();
}

// Parts are sorted so the text does not depend on their order; all(Android exact, one(~b, ~c))
// prints "(~b | ~c) & Android", since '(' sorts before 'A'.
std::string ua_need_text(const UaNeed &need) {
  if (need.kind == UaNeed::kAny) return "*";
  if (need.kind == UaNeed::kText) return need.exact ? need.text : "~" + need.text;
  std::vector<std::string> parts;
  for (const UaNeed &p : need.parts) {
    const std::string t = ua_need_text(p);
    parts.push_back(p.kind == UaNeed::kText ? t : "(" + t + ")");
  }
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (const std::string &p : parts) {
    if (!out.empty()) out += need.kind == UaNeed::kAll ? " & " : " | ";
    out += p;
  }
  return out;
}

uint32_t UaPrefilter::text_id(const std::string &t, bool exact) {
  // The case flag goes into the key, so "iPhone" as written ("=iPhone") and in any case
  // ("~iphone") get different ids.
  const std::string key = (exact ? "=" : "~") + t;
  auto it = index_.find(key);
  if (it != index_.end()) return it->second;
  texts_.push_back(t);
  exact_text_.push_back(exact ? 1 : 0);
  refs_.push_back(0);
  index_.emplace(key, static_cast<uint32_t>(texts_.size() - 1));
  return static_cast<uint32_t>(texts_.size() - 1);
}

// Children are added first and their node ids kept in a local vector, because the recursive calls
// append their own children to kids_; only then are this node's children stored together at a with
// count n. nodes_ is indexed again instead of held by reference because push_back may move it.
uint32_t UaPrefilter::add_node(const UaNeed &need) {
  const uint32_t at = static_cast<uint32_t>(nodes_.size());
  nodes_.push_back(Node{need.kind, 0, 0});
  if (need.kind == UaNeed::kText) {
    const uint32_t id = text_id(need.text, need.exact);
    // refs_ counts text nodes naming each text; trigger_cost treats often-named texts as common.
    refs_[id]++;
    nodes_[at].a = id;
  } else if (need.kind != UaNeed::kAny) {
    std::vector<uint32_t> kids;
    for (const UaNeed &p : need.parts) kids.push_back(add_node(p));
    nodes_[at].a = static_cast<uint32_t>(kids_.size());
    nodes_[at].n = static_cast<uint32_t>(kids.size());
    kids_.insert(kids_.end(), kids.begin(), kids.end());
  }
  return at;
}

int UaPrefilter::add(const UaNeed &need) {
  roots_.push_back(add_node(need));
  return static_cast<int>(roots_.size() - 1);
}

// Resets every table by assigning a fresh object; build must run again before scanning.
void UaPrefilter::clear() { *this = UaPrefilter(); }

bool UaPrefilter::eval(uint32_t node, const std::vector<uint8_t> &found) const {
  const Node &n = nodes_[node];
  switch (n.kind) {
    case UaNeed::kAny:
      return true;
    case UaNeed::kText:
      return found[n.a] != 0;
    case UaNeed::kAll:
      for (uint32_t k = 0; k < n.n; k++)
        if (!eval(kids_[n.a + k], found)) return false;
      return true;
    case UaNeed::kOne:
      for (uint32_t k = 0; k < n.n; k++)
        if (eval(kids_[n.a + k], found)) return true;
      return false;
  }
  return true;
}

// How often a node's triggers are likely found: texts many expressions name
// are common in user agents, and short texts are common anywhere.
uint64_t UaPrefilter::trigger_cost(uint32_t node) const {
  const Node &n = nodes_[node];
  if (n.kind == UaNeed::kText) {
    const size_t len = texts_[n.a].size();
    return 16u * refs_[n.a] + (len >= 8 ? 1 : 64 >> (len - 1));
  }
  uint64_t best = UINT64_MAX, sum = 0;
  for (uint32_t k = 0; k < n.n; k++) {
    const uint64_t c = trigger_cost(kids_[n.a + k]);
    best = std::min(best, c);
    sum += c;
  }
  return n.kind == UaNeed::kAll ? best : sum;
}

// Texts of which a match holds at least one: all texts of an alternative,
// those of one required part of a sequence (the least common).
void UaPrefilter::triggers(uint32_t node, std::vector<uint32_t> *out) const {
  const Node &n = nodes_[node];
  if (n.kind == UaNeed::kText) {
    out->push_back(n.a);
  } else if (n.kind == UaNeed::kOne) {
    for (uint32_t k = 0; k < n.n; k++) triggers(kids_[n.a + k], out);
  } else if (n.kind == UaNeed::kAll) {
    // Any required part of a sequence serves as a trigger, so the one least likely to be found is
    // taken, ties going to the earliest.
    uint32_t best = kids_[n.a];
    uint64_t best_cost = UINT64_MAX;
    for (uint32_t k = 0; k < n.n; k++) {
      const uint64_t c = trigger_cost(kids_[n.a + k]);
      if (c < best_cost) {
        best_cost = c;
        best = kids_[n.a + k];
      }
    }
    triggers(best, out);
  }
}

void UaPrefilter::build() {
  // index_ is needed only while adding, so it is emptied here.
  index_.clear();
  const size_t slots = roots_.size();
  always_.assign((slots + 63) / 64, 0);
  exact_.assign(slots, 0);
  std::vector<std::vector<uint32_t>> by_text(texts_.size());
  for (size_t s = 0; s < slots; s++) {
    const Node &root = nodes_[roots_[s]];
    if (root.kind == UaNeed::kAny) {
      always_[s / 64] |= uint64_t{1} << (s % 64);
      continue;
    }
    // A text, or one of texts: being triggered is the whole condition.
    bool flat = root.kind == UaNeed::kText;
    if (root.kind == UaNeed::kOne) {
      flat = true;
      for (uint32_t k = 0; k < root.n; k++)
        if (nodes_[kids_[root.a + k]].kind != UaNeed::kText) flat = false;
    }
    exact_[s] = flat ? 1 : 0;
    std::vector<uint32_t> ids;
    triggers(roots_[s], &ids);
    for (uint32_t id : ids)
      if (by_text[id].empty() || by_text[id].back() != s) by_text[id].push_back(static_cast<uint32_t>(s));
  }
  // trig_start_[id] to trig_start_[id + 1] bounds the slots that text id triggers in trig_slots_.
  trig_start_.assign(texts_.size() + 1, 0);
  trig_slots_.clear();
  for (size_t id = 0; id < texts_.size(); id++) {
    trig_start_[id] = static_cast<uint32_t>(trig_slots_.size());
    trig_slots_.insert(trig_slots_.end(), by_text[id].begin(), by_text[id].end());
  }
  trig_start_[texts_.size()] = static_cast<uint32_t>(trig_slots_.size());

  std::vector<std::vector<Entry>> b(kBuckets);
  for (uint32_t id = 0; id < texts_.size(); id++) {
    const std::string &t = texts_[id];
    Entry e{0, 0, id, exact_text_[id] != 0};
    // Packs the first up to 4 bytes little-endian: exact "iOS" gives head 'i' | 'O'<<8 | 'S'<<16
    // and mask 0x00ffffff.
    for (size_t i = 0; i < 4 && i < t.size(); i++) {
      e.head |= uint32_t{static_cast<uint8_t>(t[i])} << (8 * i);
      e.mask |= uint32_t{0xff} << (8 * i);
    }
    // The bucket always comes from lower-case bytes, even for exact texts, because scan computes
    // buckets from the lower-case copy.
    const auto c0 = static_cast<uint8_t>(ascii_lower(static_cast<uint8_t>(t[0])));
    const auto c1 = static_cast<uint8_t>(ascii_lower(static_cast<uint8_t>(t[1])));
    if (t.size() == 2)
      b[bucket2(c0, c1)].push_back(e);
    else
      b[bucket3(c0, c1, static_cast<uint8_t>(ascii_lower(static_cast<uint8_t>(t[2]))))].push_back(e);
  }
  bucket_start_.assign(kBuckets + 1, 0);
  entries_.clear();
  for (uint32_t i = 0; i < kBuckets; i++) {
    bucket_start_[i] = static_cast<uint32_t>(entries_.size());
    entries_.insert(entries_.end(), b[i].begin(), b[i].end());
  }
  bucket_start_[kBuckets] = static_cast<uint32_t>(entries_.size());
}

// found and touched are reset on each call; touched starts as always_ so slots without a condition
// are always offered. Before build, or for fewer than 2 bytes, nothing can be found.
void UaPrefilter::scan(const char *text, const char *s, size_t n, UaScan *out) const {
  out->found.assign(texts_.size(), 0);
  out->touched = always_;
  if (bucket_start_.empty() || n < 2) return;
  const auto *u = reinterpret_cast<const uint8_t *>(s);
  const auto *x = reinterpret_cast<const uint8_t *>(text);
  for (size_t i = 0; i + 1 < n; i++) {
    const uint32_t b2 = bucket2(u[i], u[i + 1]);
    // On the last position there is no third byte, so b3 reuses b2 and the loop below stops after
    // one bucket.
    const uint32_t b3 = i + 2 < n ? bucket3(u[i], u[i + 1], u[i + 2]) : b2;
    if (bucket_start_[b2] == bucket_start_[b2 + 1] &&
        bucket_start_[b3] == bucket_start_[b3 + 1])
      continue;
    uint32_t head = 0, head_x = 0;
    for (size_t j = 0; j < 4 && i + j < n; j++) {
      head |= uint32_t{u[i + j]} << (8 * j);
      head_x |= uint32_t{x[i + j]} << (8 * j);
    }
    for (const uint32_t b : {b2, b3}) {
      for (uint32_t k = bucket_start_[b], end = bucket_start_[b + 1]; k < end; k++) {
        const Entry &e = entries_[k];
        // Exact texts are compared with the text as written, others with the lower-case copy; a
        // text already found is skipped, so its slots are marked only once.
        if (((e.exact ? head_x : head) & e.mask) != e.head || out->found[e.id]) continue;
        const std::string &t = texts_[e.id];
        // The length check keeps the comparison inside the text; bytes past the first four, which
        // the mask already covered, are compared by memcmp.
        if (t.size() > n - i ||
            (t.size() > 4 && memcmp((e.exact ? text : s) + i + 4, t.data() + 4, t.size() - 4) != 0))
          continue;
        out->found[e.id] = 1;
        for (uint32_t j = trig_start_[e.id]; j < trig_start_[e.id + 1]; j++)
          out->touched[trig_slots_[j] / 64] |= uint64_t{1} << (trig_slots_[j] % 64);
      }
      if (b3 == b2) break;
    }
  }
}

bool UaPrefilter::may_match(int slot, const UaScan &s) const {
  // A slot that was never registered has no known condition, so it is allowed to run.
  if (slot < 0 || static_cast<size_t>(slot) >= roots_.size()) return true;
  const size_t i = static_cast<size_t>(slot);
  // Every match holds one of the slot's trigger texts, so a slot without its bit set cannot match.
  if (s.touched.size() * 64 <= i || !(s.touched[i / 64] >> (i % 64) & 1)) return false;
  return exact_[i] || eval(roots_[i], s.found);
}

int UaPrefilter::next(const UaScan &s, int from, int end) const {
  // A negative from is treated as 0; an end past the bitset is handled by returning end when the
  // word index runs out.
  for (int i = std::max(from, 0); i < end;) {
    const size_t w = static_cast<size_t>(i) / 64;
    if (w >= s.touched.size()) return end;
    const uint64_t bits = s.touched[w] >> (i % 64);
    if (bits == 0) {
      // An empty remaining word skips straight to the next 64-slot boundary.
      i = static_cast<int>((w + 1) * 64);
      continue;
    }
    // Counts trailing zeros (a GCC/Clang builtin): from i = 70 with the lowest set bit of
    // touched[1] >> 6 at position 3, i becomes 73.
    i += __builtin_ctzll(bits);
    if (i >= end) return end;
    if (exact_[static_cast<size_t>(i)] || eval(roots_[static_cast<size_t>(i)], s.found)) return i;
    i++;
  }
  return end;
}

// Required texts of regular expressions, read from the expression's syntax:
// a sequence needs each of its required parts, an alternative needs one of
// its branches, and an optional part needs nothing. Whatever this reader
// does not know for sure makes the part "anything", which never excludes a
// match.
#include "helper/ua_prefilter.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <unordered_map>

namespace {

constexpr size_t kMaxSet = 1024;  // larger alternatives count as "anything"

// What a part of an expression needs: anything, or one of texts.
struct Need {
  bool any = true;
  std::vector<std::string> texts;
};

Need any_need() { return Need{}; }

Need text_need(const std::string &s) {
  if (s.size() < 2) return any_need();
  Need n;
  n.any = false;
  n.texts.push_back(s);
  return n;
}

// A better choice among required needs: its shortest text is longer, or
// equally long with fewer texts.
bool better(const Need &a, const Need &b) {
  if (a.any) return false;
  if (b.any) return true;
  auto shortest = [](const Need &n) {
    size_t m = SIZE_MAX;
    for (const std::string &t : n.texts) m = std::min(m, t.size());
    return m;
  };
  const size_t sa = shortest(a), sb = shortest(b);
  return sa != sb ? sa > sb : a.texts.size() < b.texts.size();
}

class Reader {
 public:
  explicit Reader(const std::string &re) : re_(re) {}

  bool read(Need *out) {
    Need n = alternatives();
    if (failed_ || pos_ != re_.size()) return false;
    *out = n;
    return true;
  }

 private:
  bool at_end() const { return pos_ >= re_.size(); }
  char peek(size_t ahead = 0) const {
    return pos_ + ahead < re_.size() ? re_[pos_ + ahead] : '\0';
  }

  Need alternatives() {
    Need all;
    all.any = false;
    bool any = false;
    for (;;) {
      Need branch = sequence();
      if (failed_) return any_need();
      if (branch.any) any = true;
      if (!any) {
        for (std::string &t : branch.texts) all.texts.push_back(std::move(t));
        if (all.texts.size() > kMaxSet) any = true;
      }
      if (peek() == '|') {
        pos_++;
        continue;
      }
      break;
    }
    if (any) return any_need();
    std::sort(all.texts.begin(), all.texts.end());
    all.texts.erase(std::unique(all.texts.begin(), all.texts.end()), all.texts.end());
    return all;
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
    if (kind != 0 && (peek() == '?' || peek() == '+')) pos_++;  // lazy or possessive
    return kind;
  }

  Need sequence() {
    Need best = any_need();
    std::string run;
    auto end_run = [&] {
      Need n = text_need(run);
      if (better(n, best)) best = n;
      run.clear();
    };
    while (!at_end() && peek() != '|' && peek() != ')') {
      const char c = peek();
      if (c == '(') {
        end_run();
        pos_++;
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
              if (re_[j] == 'x') {
                failed_ = true;
                return any_need();
              }
              j++;
            }
            if (j < re_.size() && re_[j] == ')') {
              pos_ = j + 1;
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
        Need inner = alternatives();
        if (failed_ || peek() != ')') {
          failed_ = true;
          return any_need();
        }
        pos_++;
        const int q = quantifier();
        if (!ignore && q != 2 && better(inner, best)) best = inner;
        continue;
      }
      if (c == '[') {
        const int letter = class_letter();
        if (failed_) return any_need();
        const int q = quantifier();
        if (letter < 0 || q == 2) {
          end_run();
        } else {
          run += static_cast<char>(letter);  // "[Ss]": the letter either way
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
      if (q == 2) {
        end_run();
        continue;
      }
      run += static_cast<char>(tolower(lit));
      if (q == 1) end_run();
    }
    end_run();
    return best;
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
    const int first = tolower(static_cast<unsigned char>(members[0]));
    for (char m : members)
      if (tolower(static_cast<unsigned char>(m)) != first) return -1;
    return first;
  }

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

  const std::string &re_;
  size_t pos_ = 0;
  bool failed_ = false;
};

}  // namespace

bool ua_required_texts(const std::string &regex, std::vector<std::string> *texts) {
  Need n;
  Reader r(regex);
  if (!r.read(&n) || n.any) return false;
  *texts = n.texts;
  return true;
}

int UaPrefilter::add(const std::vector<std::string> &texts, bool always) {
  std::vector<uint32_t> ids;
  if (!always) {
    for (const std::string &t : texts) {
      auto it = index_.find(t);
      if (it == index_.end()) {
        texts_.push_back(t);
        it = index_.emplace(t, static_cast<uint32_t>(texts_.size() - 1)).first;
      }
      ids.push_back(it->second);
    }
  }
  slots_.push_back(std::move(ids));
  always_.push_back(always ? 1 : 0);
  return static_cast<int>(slots_.size() - 1);
}

void UaPrefilter::build() {
  index_.clear();
  std::vector<std::vector<uint32_t>> b(kBuckets);
  for (uint32_t id = 0; id < texts_.size(); id++) {
    const std::string &t = texts_[id];
    b[bucket(static_cast<uint8_t>(t[0]), static_cast<uint8_t>(t[1]))].push_back(id);
  }
  bucket_start_.assign(kBuckets + 1, 0);
  bucket_ids_.clear();
  for (uint32_t i = 0; i < kBuckets; i++) {
    bucket_start_[i] = static_cast<uint32_t>(bucket_ids_.size());
    bucket_ids_.insert(bucket_ids_.end(), b[i].begin(), b[i].end());
  }
  bucket_start_[kBuckets] = static_cast<uint32_t>(bucket_ids_.size());
}

void UaPrefilter::scan(const std::string &s, std::vector<uint8_t> *found) const {
  found->assign(texts_.size(), 0);
  if (bucket_start_.empty()) return;
  const size_t n = s.size();
  for (size_t i = 0; i + 1 < n; i++) {
    const uint32_t b = bucket(static_cast<uint8_t>(s[i]), static_cast<uint8_t>(s[i + 1]));
    for (uint32_t k = bucket_start_[b]; k < bucket_start_[b + 1]; k++) {
      const uint32_t id = bucket_ids_[k];
      const std::string &t = texts_[id];
      if (!(*found)[id] && t.size() <= n - i && s.compare(i, t.size(), t) == 0) (*found)[id] = 1;
    }
  }
}

bool UaPrefilter::may_match(int slot, const std::vector<uint8_t> &found) const {
  if (slot < 0 || static_cast<size_t>(slot) >= slots_.size() || always_[static_cast<size_t>(slot)])
    return true;
  for (uint32_t id : slots_[static_cast<size_t>(slot)])
    if (found[id]) return true;
  return false;
}

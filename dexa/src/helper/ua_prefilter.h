// A prefilter for the user-agent expressions. Each expression gets a
// condition on the texts every match of it holds: a sequence needs all of
// its required parts, an alternative one of its branches. Texts of
// case-sensitive expressions keep their case; those of caseless ones, or
// from classes like "[Ss]", are taken in lower case and found in any case.
// A parse finds once which of all these texts the user agent holds, and
// runs only the expressions whose condition holds.
#ifndef DEXA_HELPER_UA_PREFILTER_H
#define DEXA_HELPER_UA_PREFILTER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

// What a match of an expression must hold: anything (no condition), one
// text (at least 2 characters; as written when exact, else in lower case
// and found in any case), all of parts, or one of parts.
struct UaNeed {
  enum Kind : uint8_t { kAny, kText, kAll, kOne };
  Kind kind = kAny;
  bool exact = false;
  std::string text;
  std::vector<UaNeed> parts;
};

// The condition of an expression (caseless: it matches without regard to
// case); kAny when none can be told for sure (the expression always runs).
UaNeed ua_need(const std::string &regex, bool caseless = false);
// The condition as text: "*" for anything, "A & (~b | ~c)" (parts sorted;
// "~": in any case).
std::string ua_need_text(const UaNeed &need);

// Per-parse results of a scan; one per thread, reused.
struct UaScan {
  std::vector<uint8_t> found;      // per text: the user agent holds it
  std::vector<uint64_t> touched;   // per slot: a trigger text was found
};

class UaPrefilter {
 public:
  // Registers an expression's condition; returns its slot (0, 1, 2, ... in
  // the order of the calls).
  int add(const UaNeed &need);
  // Builds the lookup once every expression is added.
  void build();
  // Drops every slot and text.
  void clear();
  // Finds the texts a user agent (text, and lower_text: the same in lower
  // case, n bytes each) holds and the slots they may let through.
  void scan(const char *text, const char *lower_text, size_t n, UaScan *s) const;
  // The first slot in [from, end) that can match the scanned text, or end.
  int next(const UaScan &s, int from, int end) const;
  bool may_match(int slot, const UaScan &s) const;
  size_t text_count() const { return texts_.size(); }
  size_t slot_count() const { return roots_.size(); }

 private:
  struct Node {
    UaNeed::Kind kind;
    uint32_t a;  // text id, or the first child in kids_
    uint32_t n;  // children
  };
  struct Entry {  // a text in the scan table, by its first two bytes
    uint32_t head;  // the first (up to) 4 bytes, little-endian
    uint32_t mask;  // which of them belong to the text
    uint32_t id;
    bool exact;     // compared with the text as it is, not in lower case
  };
  // Texts of two characters by their pair, longer ones by their first three
  // (in lower case), in one table.
  static constexpr uint32_t kPairs = 1024;
  static constexpr uint32_t kTriples = 8192;
  static constexpr uint32_t kBuckets = kPairs + kTriples;
  static uint32_t bucket2(uint8_t a, uint8_t b) { return (a * 31u + b) & (kPairs - 1); }
  static uint32_t bucket3(uint8_t a, uint8_t b, uint8_t c) {
    return kPairs + (((a * 31u + b) * 31u + c) & (kTriples - 1));
  }

  uint32_t text_id(const std::string &t, bool exact);
  uint32_t add_node(const UaNeed &need);
  bool eval(uint32_t node, const std::vector<uint8_t> &found) const;
  void triggers(uint32_t node, std::vector<uint32_t> *out) const;
  uint64_t trigger_cost(uint32_t node) const;

  std::vector<std::string> texts_;
  std::vector<uint8_t> exact_text_;  // per text: found only as written
  std::unordered_map<std::string, uint32_t> index_;  // while adding
  std::vector<uint32_t> refs_;   // per text: conditions naming it
  std::vector<Node> nodes_;
  std::vector<uint32_t> kids_;
  std::vector<uint32_t> roots_;  // per slot: its condition's node
  std::vector<uint8_t> exact_;   // per slot: a trigger alone decides (no evaluation)
  std::vector<uint64_t> always_; // bitset of slots without a condition
  std::vector<uint32_t> trig_start_;  // per text: offsets into trig_slots_
  std::vector<uint32_t> trig_slots_;
  std::vector<uint32_t> bucket_start_;  // kBuckets + 1 offsets into entries_
  std::vector<Entry> entries_;
};

#endif

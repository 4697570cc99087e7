// A prefilter for the user-agent expressions: for each expression, a set of
// texts of which every match holds at least one (taken in lower case, so the
// test is safe for caseless and case-sensitive expressions alike). A parse
// finds once which of all these texts the user agent holds, and runs only
// the expressions that can match.
#ifndef DEXA_HELPER_UA_PREFILTER_H
#define DEXA_HELPER_UA_PREFILTER_H

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

// The required texts of one expression (lower case, at least 2 characters
// each); false when none can be told for sure (the expression always runs).
bool ua_required_texts(const std::string &regex, std::vector<std::string> *texts);

class UaPrefilter {
 public:
  // Registers an expression's texts; returns its slot.
  int add(const std::vector<std::string> &texts, bool always);
  // Builds the lookup once every expression is added.
  void build();
  // Marks which slots can match lower_text (the user agent in lower case).
  void scan(const std::string &lower_text, std::vector<uint8_t> *found_texts) const;
  bool may_match(int slot, const std::vector<uint8_t> &found_texts) const;
  size_t text_count() const { return texts_.size(); }

 private:
  static uint32_t bucket(uint8_t a, uint8_t b) { return (a * 31u + b) & (kBuckets - 1); }
  static constexpr uint32_t kBuckets = 4096;
  std::vector<std::string> texts_;
  std::unordered_map<std::string, uint32_t> index_;  // while adding
  std::vector<std::vector<uint32_t>> slots_;  // text ids per slot
  std::vector<uint8_t> always_;
  std::vector<uint32_t> bucket_start_;        // kBuckets + 1 offsets into bucket_ids_
  std::vector<uint32_t> bucket_ids_;
};

#endif

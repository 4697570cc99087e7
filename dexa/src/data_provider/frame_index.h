// The index of the frames waiting for their datagram (origin.cpp): a table
// from a frame's key (addresses, ports, length, payload hash: all the
// sender's to choose) to a value, whose work per look-up is bounded
// whatever keys a sender chooses. Keys are spread by a keyed hash under the
// process's random key (keyed_hash.h), over a fixed number of buckets (at
// least twice the entries the table is meant to hold, so it never
// rehashes), and no bucket holds more than chain_max keys: a new key whose
// bucket is full is refused (a chance of some 1 in 10^13 per key for keys
// nobody can aim, certain for keys aimed at one bucket, which is what
// the bound is for). A look-up, insertion or removal visits at most
// chain_max entries; the table counts the entries visited so that tests can
// check that bound with keys built to collide.
#ifndef DEXA_DATA_PROVIDER_FRAME_INDEX_H
#define DEXA_DATA_PROVIDER_FRAME_INDEX_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "utils/keyed_hash.h"

// Keys one bucket of the frame index holds at most.
constexpr size_t FRAME_INDEX_CHAIN_MAX = 16;

template <class V>
class keyed_index {
 public:
  explicit keyed_index(size_t capacity, size_t chain_max = FRAME_INDEX_CHAIN_MAX,
                       const hash_key &key = hash_key_random())
      : key_(key), chain_max_(chain_max > 0 ? chain_max : 1) {
    size_t n = 16;
    while (n < 2 * capacity) n *= 2;
    heads_.resize(n);
  }

  // The value of k; null when absent.
  V *find(const std::string &k) {
    size_t visits = 0;
    const uint64_t h = hash(k);
    node *n = heads_[h & (heads_.size() - 1)].get();
    for (; n != nullptr; n = n->next.get()) {
      visits++;
      if (n->h == h && n->key == k) break;
    }
    note(visits);
    return n != nullptr ? &n->value : nullptr;
  }

  // The value of k, made (value-initialised) when absent; null when k is
  // absent and its bucket full.
  V *get(const std::string &k) {
    const uint64_t h = hash(k);
    std::unique_ptr<node> *at = &heads_[h & (heads_.size() - 1)];
    size_t visits = 0;
    for (; *at != nullptr; at = &(*at)->next) {
      visits++;
      if ((*at)->h == h && (*at)->key == k) {
        note(visits);
        return &(*at)->value;
      }
    }
    note(visits);
    if (visits >= chain_max_) {
      refused_++;
      return nullptr;
    }
    at->reset(new node{k, h, V(), nullptr});
    size_++;
    return &(*at)->value;
  }

  // Removes k; false when absent.
  bool erase(const std::string &k) {
    const uint64_t h = hash(k);
    std::unique_ptr<node> *at = &heads_[h & (heads_.size() - 1)];
    size_t visits = 0;
    for (; *at != nullptr; at = &(*at)->next) {
      visits++;
      if ((*at)->h == h && (*at)->key == k) {
        std::unique_ptr<node> rest = std::move((*at)->next);
        *at = std::move(rest);
        size_--;
        note(visits);
        return true;
      }
    }
    note(visits);
    return false;
  }

  void clear() {
    for (auto &head : heads_) {
      // Unlinked one by one: no recursion through a chain.
      while (head != nullptr) head = std::move(head->next);
    }
    size_ = 0;
  }

  ~keyed_index() { clear(); }
  keyed_index(const keyed_index &) = delete;
  keyed_index &operator=(const keyed_index &) = delete;

  size_t size() const { return size_; }
  size_t buckets() const { return heads_.size(); }
  // Keys refused because their bucket was full.
  uint64_t refused() const { return refused_; }
  // Entries visited by one operation at most, and in all, since reset_work.
  size_t most_visits() const { return most_; }
  uint64_t visits() const { return visits_; }
  uint64_t operations() const { return ops_; }
  void reset_work() { most_ = 0, visits_ = 0, ops_ = 0; }

 private:
  struct node {
    std::string key;
    uint64_t h;
    V value;
    std::unique_ptr<node> next;
  };

  uint64_t hash(const std::string &k) const { return keyed_hash(key_, k.data(), k.size()); }
  void note(size_t visits) {
    ops_++;
    visits_ += visits;
    if (visits > most_) most_ = visits;
  }

  hash_key key_;
  size_t chain_max_;
  std::vector<std::unique_ptr<node>> heads_;
  size_t size_ = 0;
  uint64_t refused_ = 0;
  size_t most_ = 0;
  uint64_t visits_ = 0;
  uint64_t ops_ = 0;
};

#endif

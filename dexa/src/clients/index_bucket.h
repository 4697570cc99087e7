// What the host and NIC lists' indexes share: a bucket holds the entries
// filed under one key, in list order (by the entries' seq, which no two
// entries of a list share), each entry at most once; the lower-case form of
// names and the number made of a MAC's six bytes, both used as keys; and
// the order of last sight of the entries.
#ifndef DEXA_CLIENTS_INDEX_BUCKET_H
#define DEXA_CLIENTS_INDEX_BUCKET_H

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

template <class Entry>
bool bucket_order(const Entry *x, const Entry *y) {
  return x->seq < y->seq;
}

// May throw std::bad_alloc.
template <class Entry>
void bucket_add(std::vector<Entry *> &b, Entry *e) {
  b.insert(std::upper_bound(b.begin(), b.end(), e, bucket_order<Entry>), e);
}

// Files e under key, making the bucket when missing. May throw
// std::bad_alloc.
template <class Map, class Key, class Entry>
void bucket_add(Map &m, const Key &key, Entry *e) {
  bucket_add(m[key], e);
}

template <class Entry>
void bucket_remove(std::vector<Entry *> &b, Entry *e) {
  auto it = std::lower_bound(b.begin(), b.end(), e, bucket_order<Entry>);
  if (it != b.end() && *it == e) b.erase(it);
}

// Takes e out of the bucket of key; a bucket left empty goes.
template <class Map, class Key, class Entry>
void bucket_remove(Map &m, const Key &key, Entry *e) {
  auto it = m.find(key);
  if (it == m.end()) return;
  bucket_remove(it->second, e);
  if (it->second.empty()) m.erase(it);
}

// The order of last sight of a list's entries: a chain through each
// entry's older and newer links, from oldest (seen least recently) to newest.
template <class Entry>
void seen_unlink(Entry *&oldest, Entry *&newest, Entry *e) {
  (e->older ? e->older->newer : oldest) = e->newer;
  (e->newer ? e->newer->older : newest) = e->older;
  e->older = e->newer = nullptr;
}

// Puts e last in the order: seen now.
template <class Entry>
void seen_append(Entry *&oldest, Entry *&newest, Entry *e) {
  e->older = newest;
  e->newer = nullptr;
  (newest ? newest->newer : oldest) = e;
  newest = e;
}

// s with A to Z in lower case.
inline std::string lower_ascii(std::string s) {
  for (char &ch : s)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return s;
}

// The six bytes of a MAC as one number, the first byte highest.
inline uint64_t mac_key(const uint8_t *m) {
  uint64_t v = 0;
  for (int i = 0; i < 6; i++) v = v << 8 | m[i];
  return v;
}

#endif

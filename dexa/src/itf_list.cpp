// The interface list. One process-wide list of entries in insertion order
// under one read-write lock; the lock is never held while calling out.
#include "itf_list.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ifaddrs.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <shared_mutex>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <vector>

#include "utils/addr.h"
#include "utils/conf.h"
#include "utils/str.h"
#include "utils/user_log.h"
#include "vlog.h"

namespace {

// One list element: name is empty for entries parsed from configured text, addr holds IPv4 in its
// first 4 bytes, and prefix may be ITF_PREFIX_INVALID when a system netmask is not a run of
// leading ones.
struct itf_entry {
  char name[ITF_NAME_SIZE];
  uint16_t family;
  uint8_t addr[16];
  uint32_t prefix;
  int32_t kind;
};

// The initialised flag gates every operation: before itf_list_init or after itf_list_release, adds
// return -1 and queries report nothing.
struct ItfList {
  std::shared_mutex mu;
  bool initialised = false;
  std::vector<itf_entry> entries;
  int32_t owner = USER_NONE;  // whose setting the list is
};

ItfList &list() {
  static ItfList *l = new ItfList;  // never destroyed: usable until _exit
  return *l;
}

// These two helpers treat any family other than DEXA_AF_INET as IPv6, so a family must be checked
// before they are used.
size_t addr_len(uint16_t family) { return family == DEXA_AF_INET ? 4 : 16; }
uint32_t full_prefix(uint16_t family) { return family == DEXA_AF_INET ? 32 : 128; }

// 0 when the first prefix bits of a and b agree.
int prefix_cmp(uint16_t family, const uint8_t *a, const uint8_t *b, uint32_t prefix) {
  // A prefix longer than the family allows, ITF_PREFIX_INVALID included, never counts as a match,
  // so such an entry matches only its exact address.
  if (prefix > full_prefix(family)) return -1;
  const int len = static_cast<int>(prefix);
  return family == DEXA_AF_INET ? ipv4_prefix_cmp(a, b, len) : ipv6_prefix_cmp(a, b, len);
}

bool same_addr(const itf_entry &a, const itf_entry &b) {
  return memcmp(a.addr, b.addr, addr_len(a.family)) == 0;
}

// Adds e under the write lock unless an entry of the same family already
// stands for it. 0 added, 1 merged into or covered by an entry, -1 when the
// list is not initialised.
int itf_list_add(const itf_entry &e) {
  // The whole walk and the append happen under one write lock, so two concurrent adds cannot both
  // append the same address.
  ItfList &l = list();
  std::unique_lock<std::shared_mutex> lock(l.mu);
  if (!l.initialised) return -1;
  // The rules are tried in order for each entry, and the first entry that meets any of them ends
  // the call; entries of another family are never compared.
  for (itf_entry &cur : l.entries) {
    if (cur.family != e.family) continue;
    // 1: the same interface gets the newer address.
    if (e.name[0] != '\0' && strcmp(e.name, cur.name) == 0) {
      memcpy(cur.addr, e.addr, sizeof cur.addr);
      cur.prefix = e.prefix;
      cur.kind = e.kind;
      return 1;
    }
    // 2: the same prefix and address.
    if (cur.prefix == e.prefix && same_addr(cur, e)) {
      if (e.name[0] != '\0') memcpy(cur.name, e.name, sizeof cur.name);
      cur.kind = e.kind;
      return 1;
    }
    // 3: covered by the entry's shorter prefix.
    if (cur.prefix < e.prefix && prefix_cmp(e.family, cur.addr, e.addr, cur.prefix) == 0) return 1;
    // 4: the new, shorter prefix covers the entry, which keeps its address.
    if (cur.prefix > e.prefix && prefix_cmp(e.family, cur.addr, e.addr, e.prefix) == 0) {
      if (e.name[0] != '\0') memcpy(cur.name, e.name, sizeof cur.name);
      cur.kind = e.kind;
      return 1;
    }
  }
  try {
    // Reached only when no entry of the same family matched, so the list keeps insertion order and
    // grows by at most one entry per call.
    l.entries.push_back(e);
  } catch (const std::bad_alloc &) {
    return 1;  // the address is skipped
  }
  return 0;
}

// The count of leading one bits of a netmask, or ITF_PREFIX_INVALID when a
// one bit follows a zero bit.
uint32_t mask_to_prefix(const uint8_t *mask, size_t len) {
  uint32_t prefix = 0;
  bool zero_seen = false;
  for (size_t i = 0; i < len; i++) {
    for (int bit = 7; bit >= 0; bit--) {
      if (mask[i] >> bit & 1) {
        if (zero_seen) return ITF_PREFIX_INVALID;
        prefix++;
      } else {
        zero_seen = true;
      }
    }
  }
  return prefix;
}

// A netmask of a family other than IPv4 or IPv6 yields ITF_PREFIX_INVALID.
uint32_t netmask_prefix(const struct sockaddr *mask) {
  if (mask->sa_family == AF_INET) {
    const auto *sin = reinterpret_cast<const struct sockaddr_in *>(mask);
    return mask_to_prefix(reinterpret_cast<const uint8_t *>(&sin->sin_addr), 4);
  }
  if (mask->sa_family == AF_INET6) {
    const auto *sin6 = reinterpret_cast<const struct sockaddr_in6 *>(mask);
    return mask_to_prefix(sin6->sin6_addr.s6_addr, 16);
  }
  return ITF_PREFIX_INVALID;
}

// Fills e from one system address; false when the address is not used.
bool entry_from_ifaddr(const struct ifaddrs *ifa, const std::vector<std::string> &wan,
                       itf_entry &e) {
  // The address, the netmask and the name must all be present; getifaddrs can report an interface
  // with no address.
  if (ifa->ifa_addr == nullptr || ifa->ifa_netmask == nullptr || ifa->ifa_name == nullptr)
    return false;
  const int family = ifa->ifa_addr->sa_family;
  if (family != AF_INET && family != AF_INET6) return false;
  memset(&e, 0, sizeof e);
  // snprintf cuts names longer than ITF_NAME_SIZE - 1 characters and always ends the string.
  snprintf(e.name, sizeof e.name, "%s", ifa->ifa_name);
  if (family == AF_INET) {
    e.family = DEXA_AF_INET;
    memcpy(e.addr, &reinterpret_cast<const struct sockaddr_in *>(ifa->ifa_addr)->sin_addr, 4);
  } else {
    e.family = DEXA_AF_INET6;
    memcpy(e.addr, reinterpret_cast<const struct sockaddr_in6 *>(ifa->ifa_addr)->sin6_addr.s6_addr,
           16);
  }
  e.prefix = netmask_prefix(ifa->ifa_netmask);
  // Any name starting with "lo" in either case is dropped, not only "lo" itself; after that,
  // link-local and loopback addresses of either family are dropped.
  if (strncasecmp(e.name, "lo", 2) == 0) return false;
  if (e.family == DEXA_AF_INET6 && (ipv6_is_link_local(e.addr) || ipv6_is_loopback(e.addr)))
    return false;
  if (e.family == DEXA_AF_INET && (ipv4_is_link_local(e.addr) || ipv4_is_loopback(e.addr)))
    return false;
  e.kind = ITF_KIND_LAN;
  // An interface is WAN only when its name equals one of the configured WAN names exactly; every
  // other address that is kept is LAN.
  for (const std::string &w : wan) {
    if (w == e.name) e.kind = ITF_KIND_WAN;
  }
  return true;
}

// Parses one configured address[/prefix] token; false for anything else.
bool entry_from_token(const char *token, size_t len, int kind, itf_entry &e) {
  // Tokens of 64 bytes or more are refused before the copy, so the trimmed text always fits its
  // buffer.
  if (len == 0 || len >= 64) return false;
  char text[64];
  if (str_trim_copy(text, sizeof text, token, len) == nullptr || text[0] == '\0') return false;
  memset(&e, 0, sizeof e);
  e.kind = kind;
  // The slash becomes a terminator so that the address parsers see only the address part; IPv4 is
  // tried before IPv6.
  char *slash = strchr(text, '/');
  const char *prefix_text = nullptr;
  if (slash != nullptr) {
    *slash = '\0';
    prefix_text = slash + 1;
  }
  if (ipv4_parse(text, e.addr) == 0) {
    e.family = DEXA_AF_INET;
  } else if (ipv6_parse(text, e.addr) == 0) {
    e.family = DEXA_AF_INET6;
  } else {
    return false;
  }
  // Without a /prefix the token stands for one host: 32 bits for IPv4, 128 for IPv6.
  e.prefix = full_prefix(e.family);
  if (prefix_text != nullptr) {
    // Decimal digits only, within the family's length.
    const size_t n = strlen(prefix_text);
    if (n == 0 || n > 3 || strspn(prefix_text, "0123456789") != n) return false;
    const uint32_t p = static_cast<uint32_t>(atoi(prefix_text));
    if (p > full_prefix(e.family)) return false;
    e.prefix = p;
  }
  return true;
}

// Walks the text one comma-separated token at a time; a token that fails to parse is skipped and
// the walk goes on.
void add_text_list(const char *text, int kind) {
  if (text == nullptr) return;
  const char *p = text;
  int added = 0;
  for (;;) {
    const char *comma = strchr(p, ',');
    const size_t len = comma ? static_cast<size_t>(comma - p) : strlen(p);
    itf_entry e;
    // Only tokens that add a new entry count toward ITF_TEXT_MAX; merged or bad tokens do not. The
    // warning is given only when tokens remain after the limit is reached.
    if (entry_from_token(p, len, kind, e) && itf_list_add(e) == 0 && ++added >= ITF_TEXT_MAX &&
        comma != nullptr) {
      vlog_warn("Address list longer than %d entries, the rest ignored\n", ITF_TEXT_MAX);
      break;
    }
    if (comma == nullptr) break;
    p = comma + 1;
  }
}

// Empties the list under the write lock (when initialised); what fills it
// next is owner's setting.
void clear_entries(int32_t owner) {
  ItfList &l = list();
  std::unique_lock<std::shared_mutex> lock(l.mu);
  if (!l.initialised) return;
  l.entries.clear();
  l.owner = owner;
}

struct IfaddrsDeleter {
  void operator()(struct ifaddrs *p) const { freeifaddrs(p); }
};

}  // namespace

// The flag is set and the list emptied in one locked step, so a second call returns -1 without
// touching the list. The filling afterwards runs outside the lock, because each add takes the lock
// itself.
int itf_list_init() {
  ItfList &l = list();
  {
    std::unique_lock<std::shared_mutex> lock(l.mu);
    if (l.initialised) {
      vlog_warn("ITF already inited, end\n");
      return -1;
    }
    l.initialised = true;
    l.entries.clear();
    l.owner = USER_NONE;
  }
  const dexa_config *c = config_get();
  // When lan_auto is set, the configured lan text is ignored. When neither applies, the list stays
  // initialised but empty, and itf_list_is_lan then treats every unmatched address as LAN.
  if (c->lan_auto) {
    itf_list_get_from_system();
  } else if (c->lan[0] != '\0') {
    add_text_list(c->lan, ITF_KIND_LAN);
  }
  return 0;
}

void itf_list_get_from_system() {
  {
    ItfList &l = list();
    // This lock only checks the flag and is dropped before getifaddrs; each entry then takes its
    // own lock, so a release in between makes the later adds return -1.
    std::shared_lock<std::shared_mutex> lock(l.mu);
    if (!l.initialised) return;
  }
  struct ifaddrs *raw = nullptr;
  if (getifaddrs(&raw) != 0) {
    vlog_warn("Fail to read interfaces data from system\n");
    return;
  }
  // The unique_ptr frees the getifaddrs result on every path out of the function.
  std::unique_ptr<struct ifaddrs, IfaddrsDeleter> all(raw);
  const std::vector<std::string> wan = config_wan_names();
  for (const struct ifaddrs *ifa = all.get(); ifa != nullptr; ifa = ifa->ifa_next) {
    itf_entry e;
    if (entry_from_ifaddr(ifa, wan, e)) itf_list_add(e);
  }
  vlog_info("Read interfaces data from system done\n");
}

int itf_list_rescan() {
  clear_entries(USER_NONE);
  itf_list_get_from_system();
  return 0;
}

int itf_list_set_lan(const char *lan, const char *wan) {
  // The list is cleared and given to the calling user before any token is added; because each add
  // takes the lock separately, another thread can see the list partly filled.
  clear_entries(user_log_current());
  add_text_list(lan, ITF_KIND_LAN);
  add_text_list(wan, ITF_KIND_WAN);
  return 0;
}

// Unlike clear_entries, this also frees the vector's storage and leaves owner as it was;
// itf_list_init can build the list again afterwards.
void itf_list_release() {
  ItfList &l = list();
  std::unique_lock<std::shared_mutex> lock(l.mu);
  if (!l.initialised) return;
  l.initialised = false;
  l.entries.clear();
  l.entries.shrink_to_fit();
}

int itf_list_count(int kind) {
  ItfList &l = list();
  std::shared_lock<std::shared_mutex> lock(l.mu);
  if (!l.initialised) return 0;
  if (kind == ITF_KIND_ALL) return static_cast<int>(l.entries.size());
  // Kinds other than 1, 2 and 4 count as zero.
  if (kind != ITF_KIND_WAN && kind != ITF_KIND_LAN) return 0;
  return static_cast<int>(std::count_if(l.entries.begin(), l.entries.end(),
                                        [kind](const itf_entry &e) { return e.kind == kind; }));
}

namespace {

// itf_list_get under the caller's lock.
itf_info *copy_entries(const ItfList &l, int kind, int *count) {
  // *count is set on every path and is 0 on every null return.
  if (!l.initialised) {
    *count = 0;
    return nullptr;
  }
  std::vector<const itf_entry *> picked;
  if (kind == ITF_KIND_WAN || kind == ITF_KIND_LAN) {
    for (const itf_entry &e : l.entries)
      if (e.kind == kind) picked.push_back(&e);
  } else {
    // All entries, or at most the caller's count of the first ones (never
    // more than the list holds).
    size_t max = l.entries.size();
    // Example: kind 0 with *count 3 on a list of 5 copies the first 3; a *count of 0 or less
    // copies none.
    if (kind != ITF_KIND_ALL) max = *count > 0 ? std::min(max, static_cast<size_t>(*count)) : 0;
    for (size_t i = 0; i < max; i++) picked.push_back(&l.entries[i]);
  }
  *count = static_cast<int>(picked.size());
  if (picked.empty()) return nullptr;
  // The copy is calloc memory, which is why itf_list_free_copy is plain free.
  auto *copy = static_cast<itf_info *>(calloc(picked.size(), sizeof(itf_info)));
  if (copy == nullptr) {
    *count = 0;
    return nullptr;
  }
  for (size_t i = 0; i < picked.size(); i++) {
    const itf_entry &e = *picked[i];
    memcpy(copy[i].name, e.name, sizeof copy[i].name);
    copy[i].family = e.family;
    memcpy(copy[i].addr, e.addr, sizeof copy[i].addr);
    // ITF_PREFIX_INVALID, or any prefix above 255, is stored as 255 in the one-byte field.
    copy[i].prefix = static_cast<uint8_t>(e.prefix > 255 ? 255 : e.prefix);
    copy[i].kind = e.kind;
  }
  return copy;
}

}  // namespace

itf_info *itf_list_get(int kind, int *count) {
  if (count == nullptr) return nullptr;
  ItfList &l = list();
  std::shared_lock<std::shared_mutex> lock(l.mu);
  // The shared lock is held across the whole copy, so the result is a consistent snapshot of the
  // list.
  return copy_entries(l, kind, count);
}

itf_info *itf_list_get_lan(int *count, int32_t *owner) {
  if (count == nullptr || owner == nullptr) return nullptr;
  ItfList &l = list();
  std::shared_lock<std::shared_mutex> lock(l.mu);
  *owner = l.owner;
  return copy_entries(l, ITF_KIND_LAN, count);
}

void itf_list_free_copy(itf_info *copy) { free(copy); }

int itf_list_lookup(int family, const uint8_t *addr) {
  // -1 only for a bad family or a null address; an uninitialised list gives ITF_MATCH_NONE.
  if ((family != DEXA_AF_INET && family != DEXA_AF_INET6) || addr == nullptr) return -1;
  ItfList &l = list();
  std::shared_lock<std::shared_mutex> lock(l.mu);
  if (!l.initialised) return ITF_MATCH_NONE;
  const size_t len = addr_len(static_cast<uint16_t>(family));
  // The first match in insertion order wins: an exact address gives ITF_MATCH_SELF, otherwise the
  // first entry whose prefix covers the address gives its kind, 1 or 2, the same values as
  // ITF_MATCH_WAN and ITF_MATCH_LAN.
  for (const itf_entry &e : l.entries) {
    if (e.family != family) continue;
    if (memcmp(e.addr, addr, len) == 0) return ITF_MATCH_SELF;
    if (prefix_cmp(e.family, e.addr, addr, e.prefix) == 0) return e.kind;
  }
  return ITF_MATCH_NONE;
}

int itf_list_is_lan(int family, const uint8_t *addr) {
  // The router's own addresses (ITF_MATCH_SELF), WAN matches and the -1 error all give 0.
  switch (itf_list_lookup(family, addr)) {
    case ITF_MATCH_LAN:
      return 1;
    case ITF_MATCH_NONE:
      // With no LAN entry at all, every unmatched address counts as LAN; the count takes a second
      // lock, so the list can change between the lookup and the count.
      return itf_list_count(ITF_KIND_LAN) == 0 ? 1 : 0;
    default:
      return 0;
  }
}

int itf_list_is_lan_str(int family, const char *text) {
  // Unparsable text or another family gives 0 and never reaches the fallback for a list without
  // LAN entries.
  uint8_t addr[16] = {0};
  if (family == DEXA_AF_INET) {
    if (ipv4_parse(text, addr) != 0) return 0;
  } else if (family == DEXA_AF_INET6) {
    if (ipv6_parse(text, addr) != 0) return 0;
  } else {
    return 0;
  }
  return itf_list_is_lan(family, addr);
}

void itf_list_dump(FILE *out) {
  if (out == nullptr) out = stdout;
  ItfList &l = list();
  std::shared_lock<std::shared_mutex> lock(l.mu);
  // Nothing is printed, not even the counters, when the list is uninitialised.
  if (!l.initialised) return;
  int wan = 0, lan = 0;
  for (const itf_entry &e : l.entries) {
    if (e.kind == ITF_KIND_WAN) wan++;
    if (e.kind == ITF_KIND_LAN) lan++;
  }
  fprintf(out, "Total interfaces: %d\n", static_cast<int>(l.entries.size()));
  fprintf(out, "WAN interfaces: %d\n", wan);
  fprintf(out, "LAN interfaces: %d\n", lan);
  // "[k] " + 15-character name + ": " + 39-character IPv6 + "/4294967295"
  char line[4 + ITF_NAME_SIZE + 2 + 40 + 12 + 8];
  for (const itf_entry &e : l.entries) {
    if (e.family != DEXA_AF_INET && e.family != DEXA_AF_INET6) continue;
    // Kind 3 prints as 's', and any kind other than 1, 2 and 3 prints as '-'.
    const char kind = e.kind == 1 ? 'w' : e.kind == 2 ? 'l' : e.kind == 3 ? 's' : '-';
    int n = snprintf(line, sizeof line, "[%c] %s", kind, e.name[0] ? e.name : "<no name>");
    const uint8_t *a = e.addr;
    if (e.family == DEXA_AF_INET) {
      n += snprintf(line + n, sizeof line - static_cast<size_t>(n), ": %hhu.%hhu.%hhu.%hhu", a[0],
                    a[1], a[2], a[3]);
    } else {
      // IPv6 prints as eight groups of four uppercase hex digits, with no zero compression.
      n += snprintf(line + n, sizeof line - static_cast<size_t>(n),
                    ": %02X%02X:%02X%02X:%02X%02X:%02X%02X:%02X%02X:%02X%02X:%02X%02X:%02X%02X",
                    a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11],
                    a[12], a[13], a[14], a[15]);
    }
    // An invalid prefix prints as /4294967295.
    snprintf(line + n, sizeof line - static_cast<size_t>(n), "/%u", e.prefix);
    fprintf(out, "%s\n", line);
  }
  fflush(out);
}

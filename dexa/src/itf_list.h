// The interface list: the addresses and prefixes of the router's WAN and LAN
// interfaces. It answers which prefixes are local, whether a client address
// lies on the LAN and whether an address is the router's own.
#ifndef DEXA_ITF_LIST_H
#define DEXA_ITF_LIST_H

#include <cstdint>
#include <cstdio>

// Kinds of entries, and the kind that asks for all of them.
constexpr int ITF_KIND_WAN = 1;
constexpr int ITF_KIND_LAN = 2;
constexpr int ITF_KIND_ALL = 4;

// Results of itf_list_lookup.
constexpr int ITF_MATCH_NONE = 0;
constexpr int ITF_MATCH_WAN = 1;
constexpr int ITF_MATCH_LAN = 2;
constexpr int ITF_MATCH_SELF = 3;

// Prefix of an entry whose system netmask is not a run of leading ones.
constexpr uint32_t ITF_PREFIX_INVALID = 0xFFFFFFFFu;

constexpr size_t ITF_NAME_SIZE = 16;

// The most entries one address list text gives. Every client observation
// walks the list, so its length is work on every packet: a router has a
// handful of prefixes, and a list of this many costs a walk of some
// microseconds per observation, while no list an integrator writes is cut.
constexpr int ITF_TEXT_MAX = 1024;

// One element of the copies itf_list_get hands out.
struct itf_info {
  char name[ITF_NAME_SIZE];
  uint16_t family;   // 2 IPv4, 10 IPv6
  uint8_t addr[16];  // IPv4 in the first 4 bytes
  uint8_t prefix;    // an invalid prefix shows as 255
  int32_t kind;      // 1 WAN, 2 LAN
};

// Builds the list: from the system when dexa:lan is "auto", else from the
// configured LAN list. 0, or -1 when already built.
int itf_list_init();
// Adds every usable address of the system's interfaces.
void itf_list_get_from_system();
// Empties the list and reads the system again. 0.
int itf_list_rescan();
// Empties the list and fills it from comma-separated address[/prefix]
// tokens: LAN tokens first, then WAN tokens. Either text may be null. 0.
// A text (the configured list, or a control client's) gives at most
// ITF_TEXT_MAX entries: the tokens beyond are not looked at. The list is
// then the setting of the user the calling thread works for
// (user_log_current): the work it causes is counted to that user.
int itf_list_set_lan(const char *lan, const char *wan);
// Frees the list; it is uninitialised afterwards.
void itf_list_release();

// Entries of kind 1 or 2, or all of them for 4; 0 for another kind.
int itf_list_count(int kind);
// A copy of the entries of kind 1 or 2 (or all for 4) with *count set to
// their number; for another kind at most *count of the first entries. Free
// with itf_list_free_copy (or free). Null when there is none.
itf_info *itf_list_get(int kind, int *count);
void itf_list_free_copy(itf_info *copy);
// A copy of the LAN entries as itf_list_get gives them, and in *owner the
// user whose setting made the list (USER_NONE: the configuration or the
// system's interfaces), taken together.
itf_info *itf_list_get_lan(int *count, int32_t *owner);

// ITF_MATCH_* for an address of family 2 or 10; -1 for another family or a
// null address.
int itf_list_lookup(int family, const uint8_t *addr);
// 1 when the address is on a LAN prefix (or there is no LAN entry at all and
// the address matches nothing); else 0.
int itf_list_is_lan(int family, const uint8_t *addr);
int itf_list_is_lan_str(int family, const char *text);

// Prints the counters and one line per entry (null: stdout).
void itf_list_dump(FILE *out);

#endif

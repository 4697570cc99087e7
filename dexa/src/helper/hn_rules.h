// Host-name heuristics: names that stand for a kind of device rather than one
// device, UUID-only names, names with a local-domain suffix, and the ordered
// rules that recognise particular devices from a DHCP host name and MAC.
#ifndef DEXA_HELPER_HN_RULES_H
#define DEXA_HELPER_HN_RULES_H

#include <cstdint>

// What a rule reads. Zero-fill before use.
struct hn_rule_input {
  char mac[18];        // MAC text
  char hostname[256];  // host name
  char third[256];     // read only by the console rule
};
static_assert(sizeof(hn_rule_input) == 530, "rule input layout");

// What a rule writes; each field a terminated text, empty when not set.
struct hn_rule_output {
  char os[16];
  char vendor[32];
  char model[128];
  char devtype[32];
};
static_assert(sizeof(hn_rule_output) == 208, "rule output layout");

// Rule results.
constexpr int HN_RULE_NONE = 0;
constexpr int HN_RULE_MATCH = 2;
constexpr int HN_RULE_STRONG = 3;

struct domain_suffix {
  int32_t len;
  char suffix[16];
};
constexpr int DOMAIN_SUFFIX_COUNT = 4;
extern const domain_suffix domain_suffixes[DOMAIN_SUFFIX_COUNT];

// 1 when the name identifies a kind of device ("iphone", "Galaxy S21", ...).
int name_is_generic_device(const char *name);
// 1 when the name is a UUID text.
int name_is_uuid(const char *name);
// 1 when name is base followed by one of the local-domain suffixes.
int name_has_local_suffix(const char *name, const char *base);
// The first non-zero rule result with out as that rule left it; 0 when no
// rule matched or an argument is null.
int hn_rules_apply(const hn_rule_input *in, hn_rule_output *out);

#endif

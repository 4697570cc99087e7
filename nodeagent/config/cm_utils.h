// The agent's common routines: settings-store helpers, run-mode tests,
// encoded settings, interface addresses, Wi-Fi units and bands, and text
// and key helpers.
#ifndef NODEAGENT_CM_UTILS_H
#define NODEAGENT_CM_UTILS_H

#include <string>
#include <vector>

#include <json-c/json.h>

// Settings helpers.
const char *nvram_get_or_empty(const char *key);
int nvram_value_equals(const char *key, const char *text);
char *build_prefixed_name(const char *prefix, const char *name, char *buf, size_t size);
int skip_wl_unit(int unit);
int is_mesh_re_mode();
int is_plain_ap_mode();
void set_wl_chsync(int unit, int value);
const char *nvram_get_decoded(const char *key);
int nvram_set_encoded(const char *key, const char *value);

// Interfaces and addresses.
char *get_hwaddr_by_ifname(const char *ifname); // new text, caller frees
const char *get_br0_ipaddr();                    // per-thread buffer
int is_own_lan_mac(const char *mac);
const char *get_re_hwaddr();                     // per-thread buffer

// Wi-Fi units and bands.
void update_band_type();
int get_5g_unit();
int count_band_type_bits(int bandType, int kind);

// Text and key helpers.
// The words of text, split on white space.
std::vector<std::string> split_words(const std::string &text);
// The pieces of text between each sep, empty ones kept: one more piece than
// there are seps.
std::vector<std::string> split_on(const std::string &text, char sep);
int is_hex_digit(int c);
extern "C" int str2hex(const char *text, unsigned char *out, int length);
int parse_hex_key(const char *text, unsigned char *out32);
char *hex_dump_text(const unsigned char *bytes, int count); // new text
int file_exists(const char *path);
int json_array_has_string(const char *text, json_object *value, int n);
char *wl_ifindex_to_bsd_ifnames(const char *units, int *outLen); // new text
void update_lldp_cost(int cost);
// The 32-byte AES key of the onboarding exchange, built from the stored
// onboarding key or the Wi-Fi security settings (new buffer, no NUL; the
// caller frees it). Never logged.
unsigned char *get_onboarding_key();

#endif

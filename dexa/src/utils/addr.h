// MAC, IPv4 and IPv6 address routines: checks, conversions, comparisons and
// special-address classes. Addresses live as text in the daemon's records;
// these routines turn them into bytes only to compare and classify them.
//
// Result conventions:
//  - tests answer 1 or 0; a null or empty argument answers 0;
//  - comparisons answer 0 equal, 1 different, -1 for a null argument or
//    (text forms) a text that is not an address;
//  - conversions answer 0 or -1 (the MAC routines answer 1 or 0).
#ifndef DEXA_UTILS_ADDR_H
#define DEXA_UTILS_ADDR_H

#include <cstddef>
#include <cstdint>

// Address family numbers as the platform uses them.
constexpr int DEXA_AF_INET = 2;
constexpr int DEXA_AF_INET6 = 10;

constexpr size_t MAC_LEN = 6;
constexpr size_t MAC_STR_SIZE = 18;  // "AA:BB:CC:DD:EE:FF" and its NUL

// MAC addresses.
int hex_digit_value(char c);
int mac_str_valid(const char *s);
int mac_parse(const char *s, uint8_t mac[MAC_LEN]);
int mac_format(const uint8_t *mac, char *buf, size_t size);
int mac_cmp(const uint8_t *a, const uint8_t *b);
int mac_str_cmp(const char *a, const char *b);
// 1 when the address can be a NIC's own: not all zero and not a group
// address (so neither broadcast nor multicast); 0 otherwise.
int mac_is_station(const uint8_t *mac);
// The same for a text; 0 also for a text that is not a MAC address.
int mac_str_is_station(const char *s);

// IPv4 addresses (4 bytes, network order).
int ipv4_str_valid(const char *s);
int ipv4_parse(const char *s, uint8_t out[4]);
int ipv4_format(const uint8_t *addr, char *buf, size_t size);
int ipv4_cmp(const uint8_t *a, const uint8_t *b);
int ipv4_str_cmp(const char *a, const char *b);
int ipv4_prefix_cmp(const uint8_t *a, const uint8_t *b, int prefix_len);
int ipv4_str_prefix_cmp(const char *a, const char *b, int prefix_len);

int ipv4_is_loopback(const uint8_t *addr);
int ipv4_is_link_local(const uint8_t *addr);
int ipv4_is_multicast(const uint8_t *addr);
int ipv4_is_broadcast(const uint8_t *addr);
int ipv4_is_special(const uint8_t *addr);
int ipv4_str_is_loopback(const char *s);
int ipv4_str_is_link_local(const char *s);
int ipv4_str_is_multicast(const char *s);
int ipv4_str_is_broadcast(const char *s);
int ipv4_str_is_special(const char *s);

// IPv6 addresses (16 bytes, network order).
int ipv6_str_valid(const char *s);
int ipv6_parse(const char *s, uint8_t out[16]);
int ipv6_format(const uint8_t *addr, char *buf, size_t size);
int ipv6_cmp(const uint8_t *a, const uint8_t *b);
int ipv6_str_cmp(const char *a, const char *b);
int ipv6_prefix_cmp(const uint8_t *a, const uint8_t *b, int prefix_len);
int ipv6_str_prefix_cmp(const char *a, const char *b, int prefix_len);

int ipv6_is_loopback(const uint8_t *addr);
int ipv6_is_link_local(const uint8_t *addr);
int ipv6_is_multicast(const uint8_t *addr);
int ipv6_is_unique_local(const uint8_t *addr);
int ipv6_is_special(const uint8_t *addr);
int ipv6_str_is_loopback(const char *s);
int ipv6_str_is_link_local(const char *s);
int ipv6_str_is_multicast(const char *s);
int ipv6_str_is_unique_local(const char *s);
int ipv6_str_is_special(const char *s);

#endif

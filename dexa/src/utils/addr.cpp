// Address routines; see addr.h for the result conventions.
#include "utils/addr.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>

namespace {

// True for a null pointer as well as a zero-length text, so callers need no separate null check.
bool empty(const char *s) { return s == nullptr || *s == '\0'; }

// parse_mac checks each gap between groups separately, so the separators need not match:
// "aa:bb-cc:dd-ee:ff" passes.
bool is_sep(char c) { return c == ':' || c == '-'; }

// Parses a MAC text into out; false when the text is not one.
bool parse_mac(const char *s, uint8_t out[MAC_LEN]) {
  if (empty(s)) return false;
  const size_t len = strlen(s);
  // The bare form needs exactly 12 characters, and strspn reaching 12 means every one is a hex
  // digit. Any other text goes to the grouped parser. For "0a1B2c3D4e5F", byte 0 is 0x0a and byte
  // 5 is 0x5F.
  if (len == 12 && strspn(s, "0123456789abcdefABCDEF") == 12) {
    // Bare form: six digit pairs, first pair first.
    for (size_t i = 0; i < MAC_LEN; i++)
      out[i] = static_cast<uint8_t>(hex_digit_value(s[2 * i]) << 4 | hex_digit_value(s[2 * i + 1]));
    return true;
  }
  // Six groups of one or two digits with ':' or '-' between them.
  size_t pos = 0;
  // pos walks the text. Each group after the first must start with a separator, so a text that
  // ends early fails there because NUL is not one.
  for (size_t group = 0; group < MAC_LEN; group++) {
    if (group > 0) {
      if (!is_sep(s[pos])) return false;
      pos++;
    }
    int value = 0;
    size_t digits = 0;
    // Up to three digits are read so that a three-digit group is seen whole and refused below
    // rather than split into two groups.
    while (digits < 3) {
      int d = hex_digit_value(s[pos]);
      if (d < 0) break;
      value = value << 4 | d;
      digits++;
      pos++;
    }
    // A one-digit group is allowed: "1:2:3:4:5:6" gives the bytes 01 through 06.
    if (digits == 0 || digits > 2) return false;
    out[group] = static_cast<uint8_t>(value);
  }
  // A text with six groups and anything left over, such as a seventh group, fails.
  return s[pos] == '\0';
}

// Only equality is reported, never an order: 0 when the n bytes match and 1 otherwise. A null
// pointer on either side gives -1.
int bytes_cmp(const uint8_t *a, const uint8_t *b, size_t n) {
  if (a == nullptr || b == nullptr) return -1;
  return memcmp(a, b, n) == 0 ? 0 : 1;
}

template <int Family, size_t Len>
int parse_ip(const char *s, uint8_t *out) {
  // The text is parsed into a local buffer and copied only on success. If inet_pton refuses the
  // text (0) or the family (-1), out keeps its old bytes.
  if (empty(s) || out == nullptr) return -1;
  uint8_t tmp[Len];
  if (inet_pton(Family, s, tmp) != 1) return -1;
  memcpy(out, tmp, Len);
  return 0;
}

template <int Family>
int format_ip(const uint8_t *addr, char *buf, size_t size) {
  if (addr == nullptr || buf == nullptr || size == 0) return -1;
  if (size > 1024) size = 1024;  // plenty for any address; keeps socklen_t honest
  // A buffer too small for the address text makes inet_ntop return null, which comes back as -1.
  return inet_ntop(Family, addr, buf, static_cast<socklen_t>(size)) ? 0 : -1;
}

// Text form of a byte-form class test: 0 for a text that does not parse.
template <int (*Parse)(const char *, uint8_t *), int (*Test)(const uint8_t *), size_t Len>
int str_class(const char *s) {
  uint8_t b[Len];
  // A parse failure answers 0, the same as a valid address outside the class, so these text tests
  // cannot tell the two apart.
  if (Parse(s, b) != 0) return 0;
  return Test(b);
}

int parse4(const char *s, uint8_t *out) { return parse_ip<AF_INET, 4>(s, out); }
int parse6(const char *s, uint8_t *out) { return parse_ip<AF_INET6, 16>(s, out); }

}  // namespace

int hex_digit_value(char c) {
  // Maps one character to 0..15 in either case and everything else to -1. That includes NUL, which
  // is what ends a digit run in parse_mac.
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int mac_str_valid(const char *s) {
  uint8_t b[MAC_LEN];
  // The answer is only whether the text parses; the bytes go to a local buffer.
  return parse_mac(s, b) ? 1 : 0;
}

int mac_parse(const char *s, uint8_t mac[MAC_LEN]) {
  // mac is written only when the whole text parses; on 0 it keeps its old bytes.
  if (mac == nullptr) return 0;
  uint8_t b[MAC_LEN];
  if (!parse_mac(s, b)) return 0;
  memcpy(mac, b, MAC_LEN);
  return 1;
}

int mac_format(const uint8_t *mac, char *buf, size_t size) {
  // MAC_STR_SIZE (18) is exactly what the colon form needs, so a smaller buffer is refused rather
  // than cut. The output is always uppercase.
  if (mac == nullptr || buf == nullptr || size < MAC_STR_SIZE) return 0;
  snprintf(buf, size, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4],
           mac[5]);
  return 1;
}

int mac_cmp(const uint8_t *a, const uint8_t *b) { return bytes_cmp(a, b, MAC_LEN); }

int mac_is_station(const uint8_t *mac) {
  static const uint8_t zero[MAC_LEN] = {0};
  // Bit 0x01 of the first byte marks a group address. Broadcast FF:FF:FF:FF:FF:FF has that bit
  // set, so it is refused here along with multicast.
  if (mac == nullptr || (mac[0] & 0x01) != 0) return 0;
  // The all-zero address is the only other address refused.
  return memcmp(mac, zero, MAC_LEN) != 0 ? 1 : 0;
}

int mac_str_is_station(const char *s) {
  uint8_t b[MAC_LEN];
  return mac_parse(s, b) && mac_is_station(b) ? 1 : 0;
}

int mac_str_cmp(const char *a, const char *b) {
  uint8_t x[MAC_LEN], y[MAC_LEN];
  // Either text failing to parse gives -1, the same answer mac_cmp gives for a null pointer.
  if (!mac_parse(a, x) || !mac_parse(b, y)) return -1;
  return mac_cmp(x, y);
}

// ---- IPv4 ----

int ipv4_str_valid(const char *s) {
  uint8_t b[4];
  return parse4(s, b) == 0 ? 1 : 0;
}

int ipv4_parse(const char *s, uint8_t out[4]) { return parse4(s, out); }

int ipv4_format(const uint8_t *addr, char *buf, size_t size) {
  return format_ip<AF_INET>(addr, buf, size);
}

int ipv4_cmp(const uint8_t *a, const uint8_t *b) { return bytes_cmp(a, b, 4); }

int ipv4_str_cmp(const char *a, const char *b) {
  uint8_t x[4], y[4];
  if (parse4(a, x) != 0 || parse4(b, y) != 0) return -1;
  return ipv4_cmp(x, y);
}

int ipv4_prefix_cmp(const uint8_t *a, const uint8_t *b, int prefix_len) {
  // A prefix_len outside 0..32 is an error, not clamped.
  if (a == nullptr || b == nullptr || prefix_len < 0 || prefix_len > 32) return -1;
  // With zero bits to compare, any two addresses match.
  if (prefix_len == 0) return 0;
  // The first byte is packed into the highest bits, so the mask's leading bits cover the leading
  // octets.
  const uint32_t x = uint32_t{a[0]} << 24 | uint32_t{a[1]} << 16 | uint32_t{a[2]} << 8 | a[3];
  const uint32_t y = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
  const uint32_t mask = prefix_len == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefix_len);
  // XOR sets a bit wherever the addresses differ, and only the differences inside the mask count.
  return ((x ^ y) & mask) == 0 ? 0 : 1;
}

int ipv4_str_prefix_cmp(const char *a, const char *b, int prefix_len) {
  uint8_t x[4], y[4];
  if (parse4(a, x) != 0 || parse4(b, y) != 0) return -1;
  return ipv4_prefix_cmp(x, y, prefix_len);
}

// Each test yields a bool that converts to 1 or 0, and a null address answers 0.
int ipv4_is_loopback(const uint8_t *addr) { return addr && addr[0] == 127; }
int ipv4_is_link_local(const uint8_t *addr) { return addr && addr[0] == 169 && addr[1] == 254; }
int ipv4_is_multicast(const uint8_t *addr) { return addr && addr[0] >= 224 && addr[0] <= 239; }
int ipv4_is_broadcast(const uint8_t *addr) {
  // Only the single all-ones address counts as broadcast.
  return addr && addr[0] == 255 && addr[1] == 255 && addr[2] == 255 && addr[3] == 255;
}
int ipv4_is_special(const uint8_t *addr) {
  return ipv4_is_loopback(addr) || ipv4_is_link_local(addr) || ipv4_is_multicast(addr) ||
         ipv4_is_broadcast(addr);
}

int ipv4_str_is_loopback(const char *s) { return str_class<parse4, ipv4_is_loopback, 4>(s); }
int ipv4_str_is_link_local(const char *s) { return str_class<parse4, ipv4_is_link_local, 4>(s); }
int ipv4_str_is_multicast(const char *s) { return str_class<parse4, ipv4_is_multicast, 4>(s); }
int ipv4_str_is_broadcast(const char *s) { return str_class<parse4, ipv4_is_broadcast, 4>(s); }
int ipv4_str_is_special(const char *s) { return str_class<parse4, ipv4_is_special, 4>(s); }

// ---- IPv6 ----

int ipv6_str_valid(const char *s) {
  uint8_t b[16];
  return parse6(s, b) == 0 ? 1 : 0;
}

int ipv6_parse(const char *s, uint8_t out[16]) { return parse6(s, out); }

int ipv6_format(const uint8_t *addr, char *buf, size_t size) {
  return format_ip<AF_INET6>(addr, buf, size);
}

int ipv6_cmp(const uint8_t *a, const uint8_t *b) { return bytes_cmp(a, b, 16); }

int ipv6_str_cmp(const char *a, const char *b) {
  uint8_t x[16], y[16];
  if (parse6(a, x) != 0 || parse6(b, y) != 0) return -1;
  return ipv6_cmp(x, y);
}

int ipv6_prefix_cmp(const uint8_t *a, const uint8_t *b, int prefix_len) {
  // A prefix_len outside 0..128 gives -1.
  if (a == nullptr || b == nullptr || prefix_len < 0 || prefix_len > 128) return -1;
  if (prefix_len == 0) return 0;
  // The masking works on copies, so the callers' arrays stay as they were.
  uint8_t x[16], y[16];
  memcpy(x, a, 16);
  memcpy(y, b, 16);
  // Keep the first prefix_len bits of each copy, clear everything after.
  const int byte = prefix_len / 8;
  const int bits = prefix_len % 8;
  // byte reaches 16 only for prefix 128; then every bit counts and nothing is cleared.
  if (byte < 16) {
    // keep holds the leading bits of the partial byte. For prefix 10, byte is 1 and bits is 2;
    // 0xFF << 6 is 0x3FC0, and the cast leaves 0xC0. So only the top two bits of byte 1 survive,
    // and bytes 2..15 are cleared. With bits 0, keep is 0 and byte itself is cleared as well.
    const uint8_t keep = static_cast<uint8_t>(bits == 0 ? 0 : 0xFF << (8 - bits));
    x[byte] &= keep;
    y[byte] &= keep;
    for (int i = byte + 1; i < 16; i++) x[i] = y[i] = 0;
  }
  return memcmp(x, y, 16) == 0 ? 0 : 1;
}

int ipv6_str_prefix_cmp(const char *a, const char *b, int prefix_len) {
  uint8_t x[16], y[16];
  if (parse6(a, x) != 0 || parse6(b, y) != 0) return -1;
  return ipv6_prefix_cmp(x, y, prefix_len);
}

int ipv6_is_loopback(const uint8_t *addr) {
  if (addr == nullptr) return 0;
  // The loopback address ::1 is fifteen zero bytes followed by 1.
  for (int i = 0; i < 15; i++)
    if (addr[i] != 0) return 0;
  return addr[15] == 1;
}
int ipv6_is_link_local(const uint8_t *addr) {
  // fe80::/10 means first byte 0xFE with the next two bits 10, which is a second byte from 0x80 to
  // 0xBF.
  return addr && addr[0] == 0xFE && addr[1] >= 0x80 && addr[1] <= 0xBF;
}
int ipv6_is_multicast(const uint8_t *addr) { return addr && addr[0] == 0xFF; }
int ipv6_is_unique_local(const uint8_t *addr) {
  // fc00::/7 covers the first bytes 0xFC and 0xFD.
  return addr && (addr[0] == 0xFC || addr[0] == 0xFD);
}
int ipv6_is_special(const uint8_t *addr) {
  return ipv6_is_loopback(addr) || ipv6_is_link_local(addr) || ipv6_is_unique_local(addr) ||
         ipv6_is_multicast(addr);
}

int ipv6_str_is_loopback(const char *s) { return str_class<parse6, ipv6_is_loopback, 16>(s); }
int ipv6_str_is_link_local(const char *s) { return str_class<parse6, ipv6_is_link_local, 16>(s); }
int ipv6_str_is_multicast(const char *s) { return str_class<parse6, ipv6_is_multicast, 16>(s); }
int ipv6_str_is_unique_local(const char *s) {
  return str_class<parse6, ipv6_is_unique_local, 16>(s);
}
int ipv6_str_is_special(const char *s) { return str_class<parse6, ipv6_is_special, 16>(s); }

// Reads one request per line on standard input and prints one result line:
//   v4 TEXT | v6 TEXT   -> "valid hex loopback link_local multicast broadcast|unique_local special text"
//   p4 A B N | p6 A B N -> the prefix comparison result
//   mac TEXT            -> "valid formatted"
// Used by the system test that compares the address routines with python's
// ipaddress module.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include "utils/addr.h"

namespace {

std::string hex(const uint8_t *b, size_t n) {
  std::string s;
  char h[3];
  for (size_t i = 0; i < n; i++) {
    snprintf(h, sizeof h, "%02x", b[i]);
    s += h;
  }
  return s;
}

void ip4(const std::string &t) {
  uint8_t b[4] = {0};
  const int valid = ipv4_str_valid(t.c_str());
  const int parsed = ipv4_parse(t.c_str(), b);
  char text[64] = "-";
  if (parsed == 0 && ipv4_format(b, text, sizeof text) != 0) strcpy(text, "?");
  printf("%d %s %d %d %d %d %d %s\n", valid, parsed == 0 ? hex(b, 4).c_str() : "-",
         ipv4_str_is_loopback(t.c_str()), ipv4_str_is_link_local(t.c_str()),
         ipv4_str_is_multicast(t.c_str()), ipv4_str_is_broadcast(t.c_str()),
         ipv4_str_is_special(t.c_str()), text);
}

void ip6(const std::string &t) {
  uint8_t b[16] = {0};
  const int valid = ipv6_str_valid(t.c_str());
  const int parsed = ipv6_parse(t.c_str(), b);
  char text[64] = "-";
  if (parsed == 0 && ipv6_format(b, text, sizeof text) != 0) strcpy(text, "?");
  printf("%d %s %d %d %d %d %d %s\n", valid, parsed == 0 ? hex(b, 16).c_str() : "-",
         ipv6_str_is_loopback(t.c_str()), ipv6_str_is_link_local(t.c_str()),
         ipv6_str_is_multicast(t.c_str()), ipv6_str_is_unique_local(t.c_str()),
         ipv6_str_is_special(t.c_str()), text);
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string op, a, b;
    in >> op;
    if (op == "v4" || op == "v6") {
      // The rest of the line, as it is (it may hold blanks).
      const std::string text = line.size() > 3 ? line.substr(3) : "";
      op == "v4" ? ip4(text) : ip6(text);
    } else if (op == "p4" || op == "p6") {
      int n = 0;
      in >> a >> b >> n;
      printf("%d\n", op == "p4" ? ipv4_str_prefix_cmp(a.c_str(), b.c_str(), n)
                                : ipv6_str_prefix_cmp(a.c_str(), b.c_str(), n));
    } else if (op == "mac") {
      const std::string text = line.size() > 4 ? line.substr(4) : "";
      uint8_t m[6];
      char out[18] = "-";
      if (mac_parse(text.c_str(), m)) mac_format(m, out, sizeof out);
      printf("%d %s\n", mac_str_valid(text.c_str()), out);
    } else {
      printf("?\n");
    }
  }
  return 0;
}

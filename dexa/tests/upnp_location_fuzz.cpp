// The location URL of a discovery answer and the check that it is the
// answering device's own, over arbitrary input: the first byte picks the
// answering address, the rest is the URL. What the reader accepts is held
// against the download's URL parser read without the reader's flags and
// against the system resolver's reading of the host: a URL with user
// information, another scheme or no port is never accepted, a location that
// passes the check names the responder's address in the resolver's eyes as
// well, and a host kept as a name is no address to the resolver.
#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <curl/curl.h>

#include "data_provider/upnp_desc.h"

namespace {

struct responder {
  const char *ip;
  bool link_local_scope;  // the scope of the loopback interface
};

const responder kResponders[] = {
    {"10.77.1.44", false}, {"::ffff:10.77.1.44", false}, {"2001:db8::44", false},
    {"fe80::44", true},    {"127.0.0.2", false},
};

socklen_t make(const responder &r, sockaddr_storage *ss) {
  *ss = sockaddr_storage{};
  if (strchr(r.ip, ':') == nullptr) {
    auto *a = reinterpret_cast<sockaddr_in *>(ss);
    a->sin_family = AF_INET;
    inet_pton(AF_INET, r.ip, &a->sin_addr);
    return sizeof *a;
  }
  auto *a = reinterpret_cast<sockaddr_in6 *>(ss);
  a->sin6_family = AF_INET6;
  inet_pton(AF_INET6, r.ip, &a->sin6_addr);
  if (r.link_local_scope) a->sin6_scope_id = if_nametoindex("lo");
  return sizeof *a;
}

// The host as the resolver reads a numeric name: the address bytes (IPv4
// as 4, an IPv4-mapped IPv6 address as its IPv4 part), or 0 when it is no
// address to it.
size_t resolver_address(std::string host, uint8_t out[16]) {
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return 0;
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_family = AF_UNSPEC;
  addrinfo *res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return 0;
  size_t n = 0;
  if (res->ai_family == AF_INET) {
    memcpy(out, &reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr, 4);
    n = 4;
  } else if (res->ai_family == AF_INET6) {
    const in6_addr &a6 = reinterpret_cast<sockaddr_in6 *>(res->ai_addr)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      memcpy(out, a6.s6_addr + 12, 4);
      n = 4;
    } else {
      memcpy(out, a6.s6_addr, 16);
      n = 16;
    }
  }
  freeaddrinfo(res);
  return n;
}

bool has_part(CURLU *u, CURLUPart part, std::string *out = nullptr) {
  char *text = nullptr;
  if (curl_url_get(u, part, &text, 0) != CURLUE_OK || text == nullptr) return false;
  if (out != nullptr) *out = text;
  curl_free(text);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const responder &r = kResponders[data[0] % (sizeof kResponders / sizeof kResponders[0])];
  const std::string url(reinterpret_cast<const char *>(data + 1), size - 1);
  upnp_location loc;
  if (upnp_location_parse(url.c_str(), &loc) != 0) return 0;

  // The transfer's parser, read plainly: no user information, plain HTTP,
  // the port that was kept.
  CURLU *u = curl_url();
  if (u == nullptr) return 0;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) __builtin_trap();
  std::string scheme, port, host;
  if (has_part(u, CURLUPART_USER) || has_part(u, CURLUPART_PASSWORD)) __builtin_trap();
  if (!has_part(u, CURLUPART_SCHEME, &scheme) || scheme != "http") __builtin_trap();
  if (!has_part(u, CURLUPART_PORT, &port) || std::to_string(loc.port) != port) __builtin_trap();
  if (!has_part(u, CURLUPART_HOST, &host)) __builtin_trap();
  curl_url_cleanup(u);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);

  uint8_t seen[16] = {};
  const size_t n = resolver_address(host, seen);
  if (loc.family == UPNP_ADDR_NONE) {
    // A name: no address to the resolver, and long enough not to be read
    // as a short address.
    if (n != 0 || loc.host.size() <= 15) __builtin_trap();
  } else if (n != (loc.family == UPNP_ADDR_V4 ? 4u : 16u) || memcmp(seen, loc.addr, n) != 0) {
    // An address: the one the resolver reads.
    __builtin_trap();
  }

  sockaddr_storage ss;
  make(r, &ss);
  const auto *sa = reinterpret_cast<const sockaddr *>(&ss);
  if (!upnp_location_is_from(loc, sa) || loc.family == UPNP_ADDR_NONE) return 0;
  // Owned: the address named is the responder's.
  uint8_t want[16] = {};
  size_t wn;
  if (ss.ss_family == AF_INET) {
    memcpy(want, &reinterpret_cast<sockaddr_in *>(&ss)->sin_addr, 4);
    wn = 4;
  } else {
    const in6_addr &a6 = reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_addr;
    wn = IN6_IS_ADDR_V4MAPPED(&a6) ? 4 : 16;
    memcpy(want, wn == 4 ? a6.s6_addr + 12 : a6.s6_addr, wn);
  }
  if (n != wn || memcmp(seen, want, wn) != 0) __builtin_trap();
  return 0;
}

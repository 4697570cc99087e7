// SSDP search and notification sockets and the message reader.
#include "data_provider/ssdp.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace {

// The SSDP groups; ssdp_group and ssdp_join turn them into addresses with inet_pton.
constexpr char kGroup4[] = "239.255.255.250";
constexpr char kGroup6[] = "ff02::c";
// Hops a search or its answer may take: the LAN and no further.
constexpr int kHops = 2;

// Strips only spaces and tabs; next_line has already removed the '\r' of a CRLF line end.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Matches the whole of a, ignoring case; strncasecmp runs only when the lengths agree, so an empty
// value never matches.
bool same_nocase(std::string_view a, const char *b) {
  const size_t n = strlen(b);
  return a.size() == n && strncasecmp(a.data(), b, n) == 0;
}

// Case-sensitive, so a status line must start with "HTTP/1." or "NOTIFY * HTTP/1." exactly.
bool starts_with(std::string_view s, const char *p) {
  const size_t n = strlen(p);
  return s.size() >= n && memcmp(s.data(), p, n) == 0;
}

// The max-age directive of a CACHE-CONTROL value; 0 when absent or not a
// number of at most 9 digits.
int max_age_of(std::string_view v) {
  static const char kKey[] = "max-age";
  const size_t n = sizeof kKey - 1;
  // Takes the first "max-age" anywhere in the value, ignoring case. "no-cache, max-age = 1800"
  // gives 1800. If that first match has no '=', the result is 0 without looking further.
  for (size_t i = 0; i + n <= v.size(); i++) {
    if (strncasecmp(v.data() + i, kKey, n) != 0) continue;
    size_t k = i + n;
    while (k < v.size() && v[k] == ' ') k++;
    if (k >= v.size() || v[k] != '=') return 0;
    k++;
    while (k < v.size() && v[k] == ' ') k++;
    long age = 0;
    size_t digits = 0;
    for (; k < v.size() && v[k] >= '0' && v[k] <= '9'; k++) {
      // Nine digits keep age below 1,000,000,000, within int. Leading zeros count as digits, so
      // "0000000001" (ten digits) gives 0.
      if (++digits > 9) return 0;
      age = age * 10 + (v[k] - '0');
    }
    return digits == 0 ? 0 : static_cast<int>(age);
  }
  return 0;
}

std::string errtext(const char *what, int err) { return std::string(what) + ": " + strerror(err); }

}  // namespace

// The self-move guard keeps the descriptor from being closed and then taken over; otherwise the
// old one is closed before the other's is adopted.
ssdp_fd &ssdp_fd::operator=(ssdp_fd &&o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) close(fd_);
    fd_ = o.release();
  }
  return *this;
}

ssdp_fd::~ssdp_fd() {
  if (fd_ >= 0) close(fd_);
}

int ssdp_parse(const char *buf, size_t len, ssdp_msg *out) {
  if (buf == nullptr || out == nullptr || len == 0 || len > SSDP_DGRAM_MAX) return -1;
  // A datagram holding a NUL byte is refused whole.
  if (memchr(buf, '\0', len) != nullptr) return -1;
  *out = ssdp_msg{};
  const std::string_view msg(buf, len);
  size_t pos = 0;
  // The next line without its line end; false past the end.
  auto next_line = [&](std::string_view *line) {
    if (pos >= msg.size()) return false;
    size_t end = msg.find('\n', pos);
    const size_t stop = end == std::string_view::npos ? msg.size() : end;
    *line = msg.substr(pos, stop - pos);
    if (!line->empty() && line->back() == '\r') line->remove_suffix(1);
    // Works for LF and CRLF line ends; a final line with no line end is still returned.
    pos = end == std::string_view::npos ? msg.size() : end + 1;
    return true;
  };
  std::string_view line;
  if (!next_line(&line)) return -1;
  bool notify = false;
  if (starts_with(line, "HTTP/1.")) {
    // "HTTP/1.x 200 ..."
    if (line.size() < 12 || line[8] != ' ' || line.substr(9, 3) != "200") return -1;
  } else if (starts_with(line, "NOTIFY * HTTP/1.")) {
    notify = true;
  } else {
    return -1;
  }
  std::string_view nts;
  bool have_location = false;
  // Headers end at the first empty line or at the end of the data; lines without a colon are
  // skipped. For CACHE-CONTROL and NTS the last one wins.
  while (next_line(&line) && !line.empty()) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = trim(line.substr(0, colon));
    const std::string_view value = trim(line.substr(colon + 1));
    if (same_nocase(name, "LOCATION")) {
      if (have_location) return -1;  // two answers in one
      have_location = true;
      out->location.assign(value.data(), value.size());
    } else if (same_nocase(name, "CACHE-CONTROL")) {
      out->max_age = max_age_of(value);
    } else if (same_nocase(name, "NTS")) {
      nts = value;
    }
  }
  // NTS matters only for NOTIFY. An answer with no LOCATION still parses, with an empty location.
  if (!notify) {
    out->kind = UPNP_EV_RESULT;
  } else if (same_nocase(nts, "ssdp:alive")) {
    out->kind = UPNP_EV_ALIVE;
  } else if (same_nocase(nts, "ssdp:byebye")) {
    out->kind = UPNP_EV_BYEBYE;
  } else {
    return -1;
  }
  return 0;
}

// MX 3 gives "...MX: 3\r\nST: ssdp:all\r\n\r\n". Every family other than AF_INET6 gets the IPv4
// HOST.
std::string ssdp_search_text(int family, int mx) {
  return std::string("M-SEARCH * HTTP/1.1\r\nHOST: ") +
         (family == AF_INET6 ? "[FF02::C]:1900" : "239.255.255.250:1900") +
         "\r\nMAN: \"ssdp:discover\"\r\nMX: " + std::to_string(mx) +
         "\r\nST: ssdp:all\r\n\r\n";
}

// Zeroed first. The scope id ties the link-local IPv6 group to one interface. The returned length
// is the size of the filled sockaddr.
socklen_t ssdp_group(int family, unsigned ifindex, sockaddr_storage *out) {
  *out = sockaddr_storage{};
  if (family == AF_INET6) {
    auto *a = reinterpret_cast<sockaddr_in6 *>(out);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(SSDP_PORT);
    inet_pton(AF_INET6, kGroup6, &a->sin6_addr);
    a->sin6_scope_id = ifindex;
    return sizeof *a;
  }
  auto *a = reinterpret_cast<sockaddr_in *>(out);
  a->sin_family = AF_INET;
  a->sin_port = htons(SSDP_PORT);
  inet_pton(AF_INET, kGroup4, &a->sin_addr);
  return sizeof *a;
}

ssdp_fd ssdp_open_search(const itf_info &entry, int port, int *bound, std::string *why) {
  if (entry.family != AF_INET && entry.family != AF_INET6) {
    *why = "not an IPv4 or IPv6 address";
    return {};
  }
  const unsigned ifindex = if_nametoindex(entry.name);
  if (ifindex == 0) {
    *why = errtext("interface", errno);
    return {};
  }
  const int family = entry.family;
  // Each early return below hands back an empty ssdp_fd, and fd's destructor closes the socket.
  ssdp_fd fd(socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    *why = errtext("socket", errno);
    return {};
  }
  const int hops = kHops;
  if (family == AF_INET) {
    ip_mreqn mr{};
    mr.imr_ifindex = static_cast<int>(ifindex);
    // Both the index and the entry's address name the outgoing interface.
    memcpy(&mr.imr_address, entry.addr, 4);
    // Where the multicast interface cannot be chosen (user-mode emulators
    // lack the option), the socket is tied to the interface instead, which
    // sends its multicast out of it all the same.
    bool chosen = setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_IF, &mr, sizeof mr) == 0;
    // Only ENOPROTOOPT falls back. Any other failure goes straight to the error, and errno then
    // names the call that failed.
    if (!chosen && errno == ENOPROTOOPT)
      chosen = setsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, entry.name,
                          static_cast<socklen_t>(strnlen(entry.name, sizeof entry.name))) == 0;
    if (!chosen ||
        setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_TTL, &hops, sizeof hops) != 0) {
      *why = errtext("multicast interface", errno);
      return {};
    }
  } else {
    const int on = 1;
    const int index = static_cast<int>(ifindex);
    // V6ONLY keeps IPv4-mapped traffic off this socket; the IPv4 address has its own.
    if (setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0 ||
        setsockopt(fd.get(), IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index) != 0 ||
        setsockopt(fd.get(), IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops) != 0) {
      *why = errtext("multicast interface", errno);
      return {};
    }
  }
  // The port asked for, or the next free one; a port held by another socket
  // is never shared (no SO_REUSEADDR), so two searches never steal each
  // other's answers.
  const int tries = port == 0 ? 1 : SSDP_PORT_TRIES;
  int p = port;
  bool ok = false;
  for (int k = 0; k < tries && p <= 65535; k++, p++) {
    sockaddr_storage ss{};
    socklen_t sl;
    if (family == AF_INET) {
      auto *a = reinterpret_cast<sockaddr_in *>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(static_cast<uint16_t>(p));
      memcpy(&a->sin_addr, entry.addr, 4);
      sl = sizeof *a;
    } else {
      auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(static_cast<uint16_t>(p));
      memcpy(&a->sin6_addr, entry.addr, 16);
      // A link-local address cannot be bound without the interface as its scope.
      if (IN6_IS_ADDR_LINKLOCAL(&a->sin6_addr)) a->sin6_scope_id = ifindex;
      sl = sizeof *a;
    }
    if (bind(fd.get(), reinterpret_cast<sockaddr *>(&ss), sl) == 0) {
      ok = true;
      break;
    }
    // Only a port in use moves on to the next; any other bind error ends the search.
    if (errno != EADDRINUSE) {
      *why = errtext("bind", errno);
      return {};
    }
  }
  if (!ok) {
    *why = "ports " + std::to_string(port) + " to " + std::to_string(p - 1) + " all in use";
    return {};
  }
  sockaddr_storage got{};
  socklen_t gl = sizeof got;
  // Reads back the port actually bound, which for port 0 is known only now.
  if (getsockname(fd.get(), reinterpret_cast<sockaddr *>(&got), &gl) != 0) {
    *why = errtext("getsockname", errno);
    return {};
  }
  *bound = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in *>(&got)->sin_port
                                   : reinterpret_cast<sockaddr_in6 *>(&got)->sin6_port);
  return fd;
}

ssdp_fd ssdp_open_listener(int family, std::string *why) {
  ssdp_fd fd(socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    *why = errtext("socket", errno);
    return {};
  }
  const int on = 1, off = 0;
  // Devices and other control points of this host listen on 1900 as well.
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_storage ss{};
  socklen_t sl;
  if (family == AF_INET6) {
    setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    // With MULTICAST_ALL off, the socket receives only groups it joined itself, not those other
    // sockets on the host joined.
    setsockopt(fd.get(), IPPROTO_IPV6, IPV6_MULTICAST_ALL, &off, sizeof off);
    auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(SSDP_PORT);
    sl = sizeof *a;
  } else {
    setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
    auto *a = reinterpret_cast<sockaddr_in *>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(SSDP_PORT);
    sl = sizeof *a;
  }
  // Bound to the wildcard address, so traffic from any interface arrives; ssdp_join chooses which
  // groups are heard.
  if (bind(fd.get(), reinterpret_cast<sockaddr *>(&ss), sl) != 0) {
    *why = errtext("bind", errno);
    return {};
  }
  return fd;
}

int ssdp_join(int fd, int family, unsigned ifindex, std::string *why) {
  int rc;
  if (family == AF_INET6) {
    ipv6_mreq mr{};
    inet_pton(AF_INET6, kGroup6, &mr.ipv6mr_multiaddr);
    mr.ipv6mr_interface = ifindex;
    rc = setsockopt(fd, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &mr, sizeof mr);
  } else {
    ip_mreqn mr{};
    inet_pton(AF_INET, kGroup4, &mr.imr_multiaddr);
    // The interface index alone chooses the interface; imr_address stays zero.
    mr.imr_ifindex = static_cast<int>(ifindex);
    rc = setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof mr);
  }
  // EADDRINUSE means the socket is already a member on that interface, so joining twice counts as
  // success.
  if (rc != 0 && errno != EADDRINUSE) {
    *why = errtext("join", errno);
    return -1;
  }
  return 0;
}

// dexa's trust in LAN devices (lan_trust.h): the mDNS share and holder
// rules over the leases (lan_known.h) and the frames' MACs (origin.h).
#include "data_provider/lan_trust.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>

#include "data_provider/lan_known.h"
#include "data_provider/origin.h"

namespace {

constexpr char kAs[] = " as ";
constexpr size_t kAsLen = sizeof kAs - 1;
constexpr size_t kMacTextLen = 17;

}  // namespace

std::string lan_trust_device(const std::string &origin) {
  uint8_t mac[6];
  const std::string head = origin.substr(0, kMacTextLen);
  if (!lan_known_parse_mac(head, mac)) return std::string();
  if (origin.size() == kMacTextLen) return head;
  if (origin.size() > kMacTextLen + kAsLen && origin.compare(kMacTextLen, kAsLen, kAs) == 0)
    return head;
  return std::string();
}

lan_trust_sender lan_trust_mdns_origin(const std::string &origin, const struct sockaddr *src) {
  lan_trust_sender s;
  s.origin = origin;
  s.known = lan_known(origin);
  if (!s.known || src == nullptr) return s;
  if (src->sa_family == AF_INET) {
    // origin_of names a leased MAC alone for an IPv4 datagram only when it
    // came from the address the lease gave.
    s.names_own_v6 = true;
    return s;
  }
  if (src->sa_family != AF_INET6) return s;
  uint8_t mac[6];
  const uint8_t *addr = reinterpret_cast<const sockaddr_in6 *>(src)->sin6_addr.s6_addr;
  if (!lan_known_parse_mac(origin, mac) || lan_known_v6_leased(mac, addr)) return s;
  // The device's own from an address its lease did not give (its
  // link-local, one it named): it still speaks for the device, but counts
  // to a share of that address, since anyone can send with its MAC from
  // such an address.
  char text[INET6_ADDRSTRLEN];
  if (inet_ntop(AF_INET6, addr, text, sizeof text) == nullptr) {
    s.origin = ORIGIN_UNKNOWN;
    s.known = false;
    return s;
  }
  s.origin = origin + kAs + text;
  return s;
}

namespace {

// Whether the address (family AF_INET, 4 bytes, or AF_INET6, 16) is the
// source of the datagram.
bool is_source(const sockaddr *src, int family, const uint8_t *addr) {
  if (src == nullptr || src->sa_family != family) return false;
  if (family == AF_INET)
    return memcmp(&reinterpret_cast<const sockaddr_in *>(src)->sin_addr, addr, 4) == 0;
  return memcmp(reinterpret_cast<const sockaddr_in6 *>(src)->sin6_addr.s6_addr, addr, 16) == 0;
}

// Whether the address is the one the lease of the MAC gave.
bool is_leased_to(const uint8_t mac[6], int family, const uint8_t *addr) {
  if (family == AF_INET) {
    uint8_t leased[4];
    return lan_known_v4_of(mac, leased) && memcmp(leased, addr, 4) == 0;
  }
  return lan_known_v6_leased(mac, addr);
}

}  // namespace

lan_addr_word lan_trust_address_own(const std::string &origin, const struct sockaddr *src,
                                    int family, const uint8_t *addr, const std::string &host) {
  if (addr == nullptr || (family != AF_INET && family != AF_INET6)) return LAN_ADDR_OTHERS;
  uint8_t mac[6];
  // One MAC alone: the origin rules took the datagram as that device's own
  // from its source (a MAC sending from an address not its own is "MAC as
  // address", frames of several MACs their set), so its source is its own.
  // For any other origin the source proves nothing: it is what the sender
  // wrote.
  const bool alone = lan_known_parse_mac(origin, mac);
  if (alone) {
    if (is_source(src, family, addr)) return LAN_ADDR_OWN;
    if (family == AF_INET ? is_leased_to(mac, AF_INET, addr)
                          : lan_known_v6_own(mac, addr) == LAN_V6_OWN)
      return LAN_ADDR_OWN;
  }
  const std::string device = lan_trust_device(origin);
  const bool parsed = !device.empty() && lan_known_parse_mac(device, mac);
  if (family == AF_INET6 && parsed && lan_known_made_from_mac(mac, addr)) return LAN_ADDR_OWN;
  uint8_t holder[6];
  if (origin_lease_holder(family, addr, holder) && (!parsed || memcmp(holder, mac, 6) != 0)) {
    // A device speaking from its own address for a leased one under a host
    // name the leased device itself announced there, while that device
    // answered none of a whole mDNS pass of dexa's (a sleep proxy for a
    // sleeping laptop): a claim, which gives way to the leased device's
    // own record the moment it announces one. While the device answers,
    // its records are its own to give: a copy naming its address, sent
    // when its address record ran out, would show the sender's services
    // and model at an awake device's address.
    if (alone && lan_known_host_named_by(holder, host) &&
        lan_known_quiet_through_pass(holder, LAN_PASS_MDNS))
      return LAN_ADDR_CLAIMED;
    return LAN_ADDR_OTHERS;
  }
  return LAN_ADDR_CLAIMED;
}

void lan_trust_note_address(const std::string &origin, int family, const uint8_t *addr,
                            const std::string &host, int32_t ttl) {
  uint8_t mac[6];
  if (addr == nullptr || ttl == 0 || (family != AF_INET && family != AF_INET6) ||
      !lan_known_parse_mac(origin, mac) || !is_leased_to(mac, family, addr))
    return;
  lan_known_note_host(mac, host);
}

bool lan_trust_takes_over(const std::string &holder, bool holder_known, const std::string &from,
                          bool from_known, int32_t ttl,
                          const std::function<bool(const std::string &)> &names) {
  if (!from_known || holder == from || ttl == 0 || ttl == 1) return false;
  const std::string device = lan_trust_device(from);
  if (device.empty()) return false;
  if (device == from && lan_trust_device(holder) == device) return true;
  if (holder_known) return false;
  const std::string name = lan_known_name_of(device);
  return !name.empty() && names(name);
}

lan_name_word lan_trust_name_word(const std::string &origin, const std::string &host, int family,
                                  const uint8_t *addr) {
  const std::string label = lan_known_host_label(host);
  if (label.empty()) return LAN_NAME_FREE;
  const std::string device = lan_trust_device(origin);
  if (!lan_known_name_leased_other(label, device)) return LAN_NAME_FREE;
  // The address of the device leased under the name (a sleep proxy
  // answering for it names that): what the router says, whoever repeats it.
  uint8_t holder[6];
  if (addr != nullptr && (family == AF_INET || family == AF_INET6) &&
      lan_known_lease_of(family, addr, holder)) {
    char text[18];
    snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", holder[0], holder[1], holder[2],
             holder[3], holder[4], holder[5]);
    if (lan_known_name_of(text) == label) return LAN_NAME_FREE;
  }
  const std::string own = device.empty() ? std::string() : lan_known_name_of(device);
  return own.empty() ? LAN_NAME_OTHERS : LAN_NAME_CONTRADICTED;
}

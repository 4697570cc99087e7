// The UPnP table's bounds over a sequence of discovery events from many
// senders and time steps: after every step the table holds no more than
// its bound and no origin more than its share, and a TV that answered
// first, answering again now and then, keeps its place, however many
// addresses and MACs the others use.
//
// Input: steps of four bytes: what (an answer or notification, a byebye,
// a clean pass, the TV answering again, an address moving to another
// MAC), which sender address (1,024 of them, IPv4 and IPv6), which MAC
// (256, or none known) and which location of that address.
#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <map>
#include <string>

#include "utils/clock.h"
#include "data_provider/origin.h"
#include "data_provider/upnp_dp.h"

namespace {

const char kTv[] = "http://10.77.1.30:80/tv.xml";

int serve_doc(const char *, const struct sockaddr *, std::string *body) {
  *body = "<root><device><friendlyName>D</friendlyName></device></root>";
  return 0;
}

sockaddr_storage sender(int index) {
  sockaddr_storage ss{};
  if (index < 512) {
    auto *a = reinterpret_cast<sockaddr_in *>(&ss);
    a->sin_family = AF_INET;
    const uint8_t b[4] = {10, 78, static_cast<uint8_t>(index >> 8), static_cast<uint8_t>(index)};
    memcpy(&a->sin_addr, b, 4);
  } else {
    auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr.s6_addr[0] = 0x20;
    a->sin6_addr.s6_addr[1] = 0x01;
    a->sin6_addr.s6_addr[14] = static_cast<uint8_t>(index >> 8);
    a->sin6_addr.s6_addr[15] = static_cast<uint8_t>(index);
  }
  return ss;
}

std::string url_host(const sockaddr_storage &ss) {
  char t[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(&ss)->sin_addr, t, sizeof t);
    return t;
  }
  inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(&ss)->sin6_addr, t, sizeof t);
  return "[" + std::string(t) + "]";
}

void learn(const sockaddr_storage &ss, const uint8_t mac[6]) {
  origin_learn_from(reinterpret_cast<const sockaddr *>(&ss), mac);
}

sockaddr_in tv_addr() {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "10.77.1.30", &a.sin_addr);
  return a;
}

void tv_answers() {
  sockaddr_in a = tv_addr();
  upnpdp_on_discovery(UPNP_EV_RESULT, kTv, 1800, reinterpret_cast<sockaddr *>(&a));
}

struct tally {
  bool tv = false;
  std::map<std::string, int> per_origin;
};

void check() {
  tally t;
  upnpdp_for_each([](const upnp_device &d, void *arg) {
    auto *t = static_cast<tally *>(arg);
    if (d.location == kTv) t->tv = true;
    t->per_origin[d.origin]++;
  }, &t);
  if (!t.tv || upnpdp_count() > static_cast<int>(UPNP_DEVICES_MAX)) __builtin_trap();
  for (const auto &o : t.per_origin)
    if (o.second > UPNP_DEVICES_PER_HOST) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  origin_use_packet_socket(false);
  upnpdp_set_fetch(serve_doc);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  upnpdp_clear();
  origin_reset();
  const uint8_t tv_mac[6] = {0x02, 0x4e, 0, 0, 0, 0x30};
  const sockaddr_in tv = tv_addr();
  origin_learn(AF_INET, reinterpret_cast<const uint8_t *>(&tv.sin_addr), tv_mac);
  tv_answers();
  const int64_t start = clock_mono_s();
  int64_t now = start;
  for (size_t i = 0; i + 4 <= size; i += 4) {
    const uint8_t what = data[i] % 8;
    const int index = ((data[i] >> 3) << 8 | data[i + 1]) % 1024;
    const sockaddr_storage from = sender(index);
    const uint8_t mac_byte = data[i + 2];
    const std::string loc =
        "http://" + url_host(from) + ":80/d" + std::to_string(data[i + 3] % 32) + ".xml";
    if (what == 0) {
      // The address moves to another MAC (0xff: one no frame has taught).
      if (mac_byte != 0xff) {
        const uint8_t mac[6] = {0x02, 0x66, 0, 0, 0, mac_byte};
        learn(from, mac);
      }
    } else if (what <= 4) {
      upnpdp_on_discovery(what == 4 ? UPNP_EV_ALIVE : UPNP_EV_RESULT, loc.c_str(),
                          1 + data[i + 2] * 16, reinterpret_cast<const sockaddr *>(&from));
    } else if (what == 5) {
      upnpdp_on_discovery(UPNP_EV_BYEBYE, loc.c_str(), 0,
                          reinterpret_cast<const sockaddr *>(&from));
    } else if (what == 6) {
      // The clock moves, short of the TV's max-age.
      now = std::min(now + data[i + 3] * 8, start + 1700);
      upnpdp_clean_at(now);
    } else {
      tv_answers();
    }
    check();
  }
  upnpdp_clear();
  return 0;
}

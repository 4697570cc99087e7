// The mDNS client: the listener on port 5353 and the periodic discovery pass.
#include "data_provider/mdns_dp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/select.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "data_provider/lan_known.h"
#include "data_provider/lan_trust.h"
#include "data_provider/origin.h"
#include "data_provider/sender.h"
#include "utils/conf.h"
#include "vdaemon.h"
#include "vlog.h"

namespace {

using JsonPtr = std::unique_ptr<cJSON, void (*)(cJSON *)>;

std::atomic<int> g_running{1};
// Set while the provider stops: a discovery pass under way ends at once.
std::atomic<bool> g_stopping{false};
vtask_t *g_task = nullptr;
// The discovery pass of the moment, on a thread of its own, and whether it
// is under way; started by the routine under g_pass_mu.
std::mutex g_pass_mu;
struct pass_thread {
  std::thread t;
  // A process that ends without stopping the provider ends with it.
  ~pass_thread() {
    if (t.joinable()) t.detach();
  }
} g_pass;
std::atomic<bool> g_pass_busy{false};

const uint8_t kGroup6[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfb};

bool ends_with_nocase(const char *s, const char *suffix) {
  const size_t n = strlen(s), m = strlen(suffix);
  return n >= m && strcasecmp(s + n - m, suffix) == 0;
}

// One name of a record: read, one trailing dot dropped (dns_name_read never
// leaves one; the text form may come with one from elsewhere).
bool read_name(const uint8_t *msg, size_t len, size_t off, char *out, size_t *end) {
  if (dns_name_read(msg, len, off, out, end) != 0) return false;
  const size_t n = strlen(out);
  if (n > 0 && out[n - 1] == '.') out[n - 1] = '\0';
  return true;
}

// A name inside record data: it must start inside the data and its own
// bytes (up to its end or first pointer) must stay inside it.
bool read_data_name(const uint8_t *msg, size_t len, const dns_rr &rr, size_t off, char *out) {
  size_t end = 0;
  const size_t data_end = rr.data_off + rr.data_len;
  if (off >= data_end || !read_name(msg, len, off, out, &end)) return false;
  return end <= data_end;
}

uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

struct record_ctx {
  const struct sockaddr *src;
  // The sending device (origin_of): whose share of the stores its records
  // take.
  std::string origin;
  // That device is a LAN client the router knows (lan_known).
  bool known;
  // The datagram came over IPv4 and is that leased device's own: the IPv6
  // addresses its AAAA records give are its own too (lan_known_note_v6).
  bool names_own_v6;
};

// An address record, as its address stands to the sender.
void address_add(const record_ctx *ctx, const char *name, int family, const uint8_t *addr,
                 int32_t ttl) {
  const lan_addr_word w = lan_trust_address_own(ctx->origin, ctx->src, family, addr, name);
  if (w == LAN_ADDR_OTHERS) return;
  if (w == LAN_ADDR_OWN) lan_trust_note_address(ctx->origin, family, addr, name, ttl);
  mdnsdp_target_add(name, family, addr, ttl, ctx->origin.c_str(), ctx->known,
                    w == LAN_ADDR_OWN ? MDNS_ADDR_PROVEN : MDNS_ADDR_CLAIMED);
}

void record_cb(const uint8_t *msg, size_t len, const dns_rr &rr, void *arg) {
  const auto *ctx = static_cast<const record_ctx *>(arg);
  if (rr.section == DNS_SECTION_QUESTION || ctx->src == nullptr) return;
  if (ctx->src->sa_family != AF_INET && ctx->src->sa_family != AF_INET6) return;
  char name[DNS_NAME_SIZE];
  if (!read_name(msg, len, rr.name_off, name, nullptr) || name[0] == '\0') return;
  if (_mdns_split_name(name, nullptr, nullptr) != 0) return;
  if (ends_with_nocase(name, "wpad.local") || ends_with_nocase(name, ".arpa")) return;
  const uint8_t *data = msg + rr.data_off;
  switch (rr.type) {
    case DNS_TYPE_A:
      // An address of any other length is no address: dropped. So is one
      // another device holds (address_add): no host is shown at another's
      // address.
      if (rr.data_len == 4) address_add(ctx, name, AF_INET, data, rr.ttl);
      break;
    case DNS_TYPE_AAAA:
      if (rr.data_len == 16) {
        if (ctx->names_own_v6 && rr.ttl != 0) lan_known_note_v6(ctx->origin, data);
        address_add(ctx, name, AF_INET6, data, rr.ttl);
      }
      break;
    case DNS_TYPE_PTR: {
      char target[DNS_NAME_SIZE];
      if (rr.data_len >= 2 && read_data_name(msg, len, rr, rr.data_off, target) &&
          target[0] != '\0')
        mdnsdp_ptr_add(name, target, rr.ttl, ctx->origin.c_str(), ctx->known);
      break;
    }
    case DNS_TYPE_SRV: {
      char target[DNS_NAME_SIZE];
      if (rr.data_len >= 8 && read_data_name(msg, len, rr, rr.data_off + 6, target) &&
          target[0] != '\0')
        mdnsdp_dn_srv_add(name, target, get16(data + 4), get16(data + 2), get16(data), rr.ttl,
                          ctx->origin.c_str(), ctx->known);
      break;
    }
    case DNS_TYPE_TXT: {
      JsonPtr txt(dns_txt_parse(data, rr.data_len), cJSON_Delete);
      if (txt) mdnsdp_dn_txt_add(name, txt.get(), rr.ttl, ctx->origin.c_str(), ctx->known);
      break;
    }
    default:
      break;
  }
}

struct fd_guard {
  int fd = -1;
  explicit fd_guard(int f) : fd(f) {}
  ~fd_guard() {
    if (fd >= 0) close(fd);
  }
  fd_guard(const fd_guard &) = delete;
  fd_guard &operator=(const fd_guard &) = delete;
  int release() {
    const int f = fd;
    fd = -1;
    return f;
  }
};

bool set_int(int fd, int level, int opt, int v) {
  return setsockopt(fd, level, opt, &v, sizeof v) == 0;
}

bool set_byte(int fd, int level, int opt, unsigned char v) {
  return setsockopt(fd, level, opt, &v, sizeof v) == 0;
}

bool set_nonblock(int fd) {
  const int fl = fcntl(fd, F_GETFL);
  return fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

// An IPv4 socket joined to 224.0.0.251 on the interface address ifaddr
// (network order; INADDR_ANY for the default interface), bound to port.
int open_v4(in_addr ifaddr, uint16_t port) {
  fd_guard s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s.fd < 0) return -1;
  set_int(s.fd, SOL_SOCKET, SO_REUSEADDR, 1);
  set_int(s.fd, SOL_SOCKET, SO_REUSEPORT, 1);
  set_byte(s.fd, IPPROTO_IP, IP_MULTICAST_TTL, 1);
  set_byte(s.fd, IPPROTO_IP, IP_MULTICAST_LOOP, 1);
  ip_mreq mreq{};
  mreq.imr_multiaddr.s_addr = htonl(0xE00000FBu);
  mreq.imr_interface = ifaddr;
  if (setsockopt(s.fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) return -1;
  setsockopt(s.fd, IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, sizeof ifaddr);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (bind(s.fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) return -1;
  if (!set_nonblock(s.fd)) return -1;
  origin_prepare_socket(s.fd, AF_INET);
  return s.release();
}

int open_v6(uint16_t port) {
  fd_guard s(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s.fd < 0) return -1;
  set_int(s.fd, SOL_SOCKET, SO_REUSEADDR, 1);
  set_int(s.fd, SOL_SOCKET, SO_REUSEPORT, 1);
  set_int(s.fd, IPPROTO_IPV6, IPV6_V6ONLY, 1);
  set_int(s.fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, 1);
  set_int(s.fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, 1);
  ipv6_mreq mreq{};
  memcpy(&mreq.ipv6mr_multiaddr, kGroup6, 16);
  mreq.ipv6mr_interface = 0;
  if (setsockopt(s.fd, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) return -1;
  set_int(s.fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, 0);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  if (bind(s.fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) return -1;
  if (!set_nonblock(s.fd)) return -1;
  origin_prepare_socket(s.fd, AF_INET6);
  return s.release();
}

bool usable_v6(const sockaddr_in6 *a) {
  static const uint8_t mapped_lo[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  if (a->sin6_scope_id != 0) return false;
  if (IN6_IS_ADDR_LOOPBACK(&a->sin6_addr)) return false;
  return memcmp(&a->sin6_addr, mapped_lo, 16) != 0;
}

// The local port a socket is bound to; 0 when unknown.
uint16_t local_port(int fd) {
  sockaddr_storage local{};
  socklen_t ll = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &ll) != 0) return 0;
  if (local.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in *>(&local)->sin_port);
  if (local.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6 *>(&local)->sin6_port);
  return 0;
}

// The client sockets' own ports are watched while they are open: answers
// sent to them are told apart by their frames too.
void watch_all(const int *socks, int n) {
  for (int i = 0; i < n; i++) origin_watch_port(local_port(socks[i]));
}

void close_all(const int *socks, int n) {
  for (int i = 0; i < n; i++) {
    origin_unwatch_port(local_port(socks[i]));
    close(socks[i]);
  }
}

// Senders refused since the last discovery pass, said once per episode.
std::atomic<bool> g_refused{false};
std::atomic<bool> g_refusal_said{false};

// Sends msg from every socket to the group of its family.
void send_all(const int *socks, int n, const uint8_t *msg, size_t len) {
  for (int i = 0; i < n; i++) {
    sockaddr_storage local{};
    socklen_t ll = sizeof local;
    if (getsockname(socks[i], reinterpret_cast<sockaddr *>(&local), &ll) != 0) continue;
    if (local.ss_family == AF_INET) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(MDNS_PORT);
      to.sin_addr.s_addr = htonl(0xE00000FBu);
      sendto(socks[i], msg, len, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    } else if (local.ss_family == AF_INET6) {
      sockaddr_in6 to{};
      to.sin6_family = AF_INET6;
      to.sin6_port = htons(MDNS_PORT);
      memcpy(&to.sin6_addr, kGroup6, 16);
      sendto(socks[i], msg, len, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    }
  }
}

// Waits at most 100 ms for a datagram on any of the sockets (those past
// FD_SETSIZE are not waited on) and marks the readable ones in rd: select's
// answer, or -1 when there is no socket to wait on.
int wait_readable(const int *socks, int n, fd_set *rd) {
  FD_ZERO(rd);
  int maxfd = -1;
  for (int i = 0; i < n; i++) {
    if (socks[i] >= FD_SETSIZE) continue;
    FD_SET(socks[i], rd);
    if (socks[i] > maxfd) maxfd = socks[i];
  }
  if (maxfd < 0) return -1;
  timeval tv{0, 100 * 1000};
  return select(maxfd + 1, rd, nullptr, nullptr, &tv);
}

// Reads one datagram from each socket marked in rd into buf and walks it in
// mode, with the address it came from.
void read_ready(const int *socks, int n, const fd_set &rd, std::vector<uint8_t> *buf, int mode) {
  for (int i = 0; i < n; i++) {
    if (socks[i] >= FD_SETSIZE || !FD_ISSET(socks[i], &rd)) continue;
    sockaddr_storage src{};
    socklen_t sl = sizeof src;
    origin_dgram meta;
    const ssize_t got = origin_recv(socks[i], buf->data(), buf->size(), &src, &sl, &meta);
    if (got <= 0) continue;
    // A message longer than the buffer is read as far as it goes.
    mdns_process_datagram(buf->data(), meta.captured, mode, reinterpret_cast<sockaddr *>(&src),
                          sl, &meta);
  }
}

// Receives on the sockets until a wait of wait_s seconds passes in quiet.
// Every datagram starts a new wait, but a chatty LAN cannot hold the pass
// (and with it the routine thread and the daemon's stop) for ever: it ends
// after MDNS_PASS_WAITS_MAX waits in all, or at once when the provider stops.
void receive_until_quiet(const int *socks, int n, int wait_s, int mode) {
  std::vector<uint8_t> buf(MDNS_BUF_SIZE);
  const auto start = std::chrono::steady_clock::now();
  const auto limit = start + std::chrono::seconds(wait_s * MDNS_PASS_WAITS_MAX);
  auto quiet = start + std::chrono::seconds(wait_s);
  while (!g_stopping.load()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= quiet || now >= limit) return;
    fd_set rd;
    const int r = wait_readable(socks, n, &rd);
    if (r < 0) return;
    origin_tick();
    if (r == 0) continue;
    quiet = std::chrono::steady_clock::now() + std::chrono::seconds(wait_s);
    read_ready(socks, n, rd, &buf, mode);
  }
}

}  // namespace

void mdns_process_message(const uint8_t *msg, size_t len, int mode, const struct sockaddr *src,
                          socklen_t src_len) {
  mdns_process_datagram(msg, len, mode, src, src_len, nullptr);
}

void mdns_process_datagram(const uint8_t *msg, size_t len, int mode, const struct sockaddr *src,
                           socklen_t src_len, const origin_dgram *meta) {
  if (src == nullptr || src_len < static_cast<socklen_t>(sizeof(sa_family_t))) return;
  if ((src->sa_family == AF_INET && src_len < static_cast<socklen_t>(sizeof(sockaddr_in))) ||
      (src->sa_family == AF_INET6 && src_len < static_cast<socklen_t>(sizeof(sockaddr_in6))))
    return;
  // A message from no LAN device's own address (the loopback, the router's
  // own addresses, forged sources) is refused whole: what it names would
  // make the router a client of itself.
  if (const char *why = sender_refusal(src)) {
    g_refused.store(true);
    if (!g_refusal_said.exchange(true)) {
      char text[INET6_ADDRSTRLEN] = "?";
      if (src->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(src)->sin_addr, text, sizeof text);
      else if (src->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(src)->sin6_addr, text,
                  sizeof text);
      vlog_warn("mDNS messages from %s refused: the sender's address is %s\n", text, why);
    }
    return;
  }
  // Whose share its records take and whom they speak for (lan_trust.h).
  const lan_trust_sender from = lan_trust_mdns_origin(origin_of(src, meta), src);
  record_ctx ctx{src, from.origin, from.known, from.names_own_v6};
  dns_msg_walk(msg, len, mode, record_cb, &ctx);
}

int _mdns_open_client_sockets(int *sockets, int max) {
  if (sockets == nullptr || max <= 0) return 0;
  ifaddrs *raw = nullptr;
  if (getifaddrs(&raw) != 0) return 0;
  std::unique_ptr<ifaddrs, void (*)(ifaddrs *)> list(raw, freeifaddrs);
  int n = 0;
  for (ifaddrs *ifa = raw; ifa != nullptr && n < max; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr) continue;
    const unsigned f = ifa->ifa_flags;
    if (!(f & IFF_UP) || !(f & IFF_MULTICAST) || (f & IFF_LOOPBACK) || (f & IFF_POINTOPOINT))
      continue;
    int s = -1;
    if (ifa->ifa_addr->sa_family == AF_INET) {
      const auto *a = reinterpret_cast<const sockaddr_in *>(ifa->ifa_addr);
      if (a->sin_addr.s_addr == htonl(INADDR_LOOPBACK)) continue;
      s = open_v4(a->sin_addr, 0);
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      if (!usable_v6(reinterpret_cast<const sockaddr_in6 *>(ifa->ifa_addr))) continue;
      s = open_v6(0);
    }
    if (s >= 0) sockets[n++] = s;
  }
  watch_all(sockets, n);
  return n;
}

int mdns_send_discover() {
  int socks[MDNS_CLIENT_SOCKETS_MAX];
  const int n = _mdns_open_client_sockets(socks, MDNS_CLIENT_SOCKETS_MAX);
  if (n == 0) {
    vlog_warn("Failed to open any client sockets\n");
    return -1;
  }
  uint8_t msg[64];
  const char *names[] = {DNS_SD_SERVICES_NAME};
  const size_t len = dns_query_build(msg, sizeof msg, names, 1, 0x8001);
  if (len > 0) send_all(socks, n, msg, len);
  receive_until_quiet(socks, n, MDNS_DISCOVER_WAIT_S, DNS_WALK_DISCOVER);
  close_all(socks, n);
  return 0;
}

int _mdns_query(const mdns_query *queries, int count) {
  if (queries == nullptr || count <= 0) return 0;
  int socks[MDNS_CLIENT_SOCKETS_MAX];
  const int n = _mdns_open_client_sockets(socks, MDNS_CLIENT_SOCKETS_MAX);
  if (n == 0) {
    vlog_warn("Failed to open any client sockets\n");
    return -1;
  }
  std::vector<const char *> names;
  for (int i = 0; i < count; i++) names.push_back(queries[i].name);
  for (int i = 0; i < n; i++) {
    sockaddr_storage local{};
    socklen_t ll = sizeof local;
    if (getsockname(socks[i], reinterpret_cast<sockaddr *>(&local), &ll) != 0) continue;
    uint16_t port = 0;
    if (local.ss_family == AF_INET) port = ntohs(reinterpret_cast<sockaddr_in *>(&local)->sin_port);
    if (local.ss_family == AF_INET6)
      port = ntohs(reinterpret_cast<sockaddr_in6 *>(&local)->sin6_port);
    const uint16_t cls = port == MDNS_PORT ? 1 : 0x8001;
    uint8_t msg[MDNS_BUF_SIZE];
    const size_t len = dns_query_build(msg, sizeof msg, names.data(), count, cls);
    if (len > 0) send_all(&socks[i], 1, msg, len);
  }
  receive_until_quiet(socks, n, MDNS_QUERY_WAIT_S, DNS_WALK_QUERY);
  close_all(socks, n);
  return 0;
}

int mdns_query_ptr(const char *name) {
  if (name == nullptr || *name == '\0') return -1;
  const mdns_query q{DNS_TYPE_PTR, name, strlen(name)};
  return _mdns_query(&q, 1);
}

int mdns_query_services() {
  JsonPtr set(mdnsdp_ptr_get(DNS_SD_SERVICES_NAME), cJSON_Delete);
  const cJSON *targets = set ? cJSON_GetObjectItemCaseSensitive(set.get(), "instances") : nullptr;
  if (!cJSON_IsArray(targets) || cJSON_GetArraySize(targets) == 0) return 0;
  // Each type once, however many devices named it.
  std::vector<std::string> names;
  std::set<std::string> seen;
  const cJSON *t = nullptr;
  cJSON_ArrayForEach(t, targets) {
    const cJSON *name = cJSON_GetObjectItemCaseSensitive(t, "name");
    if (cJSON_IsString(name) && name->valuestring[0] != '\0' &&
        seen.insert(name->valuestring).second)
      names.emplace_back(name->valuestring);
  }
  std::vector<mdns_query> queries;
  for (const std::string &n : names) queries.push_back(mdns_query{DNS_TYPE_PTR, n.c_str(), n.size()});
  if (!queries.empty()) _mdns_query(queries.data(), static_cast<int>(queries.size()));
  return 0;
}

namespace {

void discover_pass() {
  // An episode of refused senders ends with a pass interval without one.
  if (!g_refused.exchange(false)) g_refusal_said.store(false);
  lan_known_pass(LAN_PASS_MDNS);
  mdns_send_discover();
  mdns_query_services();
  lan_known_pass_done(LAN_PASS_MDNS);
}

}  // namespace

// A pass listens for answers until 5 s, then 10 s, pass in quiet, and
// every datagram on its sockets starts a new wait (up to
// MDNS_PASS_WAITS_MAX waits): 15 s and up to a minute and a half on a
// chatty LAN. On the routine thread it would hold back every routine that
// shares it for as long: the clean pass (goodbyes and expired rows would
// go that much later), the keel, UPnP and address-identification
// providers. So the routine only starts the pass on a thread of its own;
// a pass still under way when the next is due is not doubled.
void _mdns_discover_routine_fn(void *) {
  std::lock_guard<std::mutex> lock(g_pass_mu);
  if (g_stopping.load()) return;
  if (g_pass_busy.load()) return;
  if (g_pass.t.joinable()) g_pass.t.join();  // ended: only its thread is left
  g_pass_busy.store(true);
  try {
    g_pass.t = std::thread([] {
      discover_pass();
      g_pass_busy.store(false);
    });
  } catch (const std::system_error &) {
    // No thread to be had: the pass runs here.
    discover_pass();
    g_pass_busy.store(false);
  }
}

void *mdns_listener_thread(void *) {
  g_running.store(1);
  in_addr any{};
  any.s_addr = htonl(INADDR_ANY);
  int socks[2];
  int n = 0;
  // The frames to port 5353 are seen from before the sockets can receive.
  origin_watch_port(MDNS_PORT);
  const int s4 = open_v4(any, MDNS_PORT);
  if (s4 >= 0) socks[n++] = s4;
  const int s6 = open_v6(MDNS_PORT);
  if (s6 >= 0) socks[n++] = s6;
  if (n == 0) {
    vlog_warn("Failed to open any client sockets\n");
    origin_unwatch_port(MDNS_PORT);
    g_running.store(0);
    return nullptr;
  }
  std::vector<uint8_t> buf(MDNS_BUF_SIZE);
  while (g_running.load()) {
    fd_set rd;
    const int r = wait_readable(socks, n, &rd);
    if (r < 0) break;
    origin_tick();
    if (r > 0) read_ready(socks, n, rd, &buf, DNS_WALK_LISTEN);
  }
  close_all(socks, n);
  origin_unwatch_port(MDNS_PORT);
  return nullptr;
}

int mdnsdp_init() {
  if (g_task != nullptr) {
    vlog_warn("mDNS listener thread already running\n");
    return -1;
  }
  mdnsdp_store_clear();
  mdnsdp_set_max_rows(config_get()->mdns_max_rows);
  g_stopping.store(false);
  g_running.store(1);
  origin_open();
  g_task = task_async(mdns_listener_thread, nullptr);
  if (g_task == nullptr) {
    vlog_warn("Failed to create mDNS listener thread\n");
    return -1;
  }
  const dexa_config *c = config_get();
  if (routine_register(c->mdns_scan_interval, 0, _mdns_discover_routine_fn, nullptr, 1) != 0)
    vlog_warn("Failed to register mdns data discover & query routine\n");
  if (routine_register(c->mdns_clean_interval, c->mdns_scan_interval * 3 / 2,
                       _mdns_clean_routine_fn, nullptr, 0) != 0)
    vlog_warn("Failed to register mdns data clean routine\n");
  return 0;
}

void mdnsdp_deinit() {
  g_stopping.store(true);
  g_running.store(0);
  if (g_task != nullptr) task_await(g_task);
  g_task = nullptr;
  routine_unregister(_mdns_discover_routine_fn);
  routine_unregister(_mdns_clean_routine_fn);
  {
    // A pass under way sees g_stopping and ends its wait at once.
    std::lock_guard<std::mutex> lock(g_pass_mu);
    if (g_pass.t.joinable()) g_pass.t.join();
  }
  mdnsdp_store_clear();
}

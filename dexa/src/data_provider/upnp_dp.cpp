// The UPnP control point.
#include "data_provider/upnp_dp.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "data_provider/lan_known.h"
#include "data_provider/origin.h"
#include "data_provider/sender.h"
#include "data_provider/ssdp.h"
#include "utils/conf.h"
#include "vdaemon.h"
#include "utils/clock.h"
#include "vlog.h"

namespace {

using JsonPtr = std::unique_ptr<cJSON, void (*)(cJSON *)>;

// Seconds the pass listens past the search's MX for late answers.
constexpr int SEARCH_TAIL_S = 1;
// Copies of each search sent, for a lossy LAN.
constexpr int SEARCH_COPIES = 2;
// Datagrams read from one socket before the others get their turn.
constexpr int RECV_BATCH = 256;

std::mutex g_mu;
std::list<upnp_device> g_devices;
std::unordered_map<std::string, std::list<upnp_device>::iterator> g_index;
// Downloads under way, by sending device and location (job_key), with
// their origin; they count against the bounds like stored devices. Another
// sender naming the same location neither waits for nor holds back a
// device's own download of it.
struct pending_job {
  std::string origin;
  bool known;  // holds a place of a device the router knows
  uint64_t lease_age;  // of the sending device's lease (0: none)
  uint64_t ticket;     // this reservation's own number (fetch_job)
  bool answered_again = false;  // the device answered while it ran (tool)
};
std::unordered_map<std::string, pending_job> g_pending;
// Numbers the reservations, so that a download whose reservation was taken
// back (it gave way to a device of an older lease) keeps nothing, even when
// its device reserved the same location again since.
uint64_t g_tickets = 0;
// Places held by devices the router knows, stored and under download: such
// a device is let in ahead of the others only while they hold less than
// half the table, from the first entry on.
size_t g_known_stored = 0;
size_t g_known_pending = 0;
// Devices and pending downloads per answering origin.
std::unordered_map<std::string, int> g_per_host;
// Locations whose description could not be had from the device that sent
// them, by job_key: failures in a row, the pass the next try waits for
// (g_passes), and until when (on the clock nobody sets) the location and
// the device's new ones come after the others' (a wait that orders, never
// one that hides); oldest first in the order. What one sender failed to
// give never makes another sender of the same location wait.
struct retry_entry {
  int fails;
  int64_t behind_until;
  uint64_t pass;
};
std::unordered_map<std::string, retry_entry> g_retry;
std::deque<std::string> g_retry_order;
// Locations each device described (by job_key), oldest first in the order:
// one that then fails (a device whose web server comes up after its first
// alive, at each reboot) waits only for the next pass, not for a time.
std::set<std::string> g_described;
std::deque<std::string> g_described_order;
// Passes begun since the start.
uint64_t g_passes = 0;
// Sending devices whose download failed, and until when (on the clock
// nobody sets) their new locations, too, come after the locations of the
// others: a device cannot skip its wait by naming a new location each
// pass. Oldest noted first in the order.
std::unordered_map<std::string, int64_t> g_failing;
std::deque<std::string> g_failing_order;
// Each kind of pressure on the bounds is said once per episode: the flags
// are cleared by a pass that starts after a pass that met none.
enum {
  SAID_EVICT,
  SAID_SHARE,
  SAID_FULL,
  SAID_LATE,
  SAID_SOURCE,
  SAID_ITF,
  SAID_PINNED,
  SAID_FOREIGN,
  SAID_KINDS
};
bool g_said[SAID_KINDS] = {};
bool g_pressed = false;  // pressure met since the last pass began
std::atomic<bool> g_done{false};
std::atomic<bool> g_stopping{false};
std::atomic<bool> g_tool{false};
std::atomic<upnp_fetch_fn> g_fetch{nullptr};
std::atomic<upnp_send_fn> g_send{nullptr};
// How long after the listening window downloads may still start.
constexpr int FETCH_GRACE_MS_DEFAULT = static_cast<int>(UPNP_FETCH_TIMEOUT_S * 1000);
std::atomic<int> g_fetch_grace_ms{FETCH_GRACE_MS_DEFAULT};
// Passes that listened for answers (tests).
std::atomic<int> g_listens{0};

// The wall clock (last_updated, stored and shown) and the clock nobody
// sets (holds and waits).
int32_t now_s() { return static_cast<int32_t>(clock_wall_s()); }
int64_t mono_s() { return clock_mono_s(); }

// When a device's place ends: heard last, plus its max-age up to the cap.
int64_t hold_end(const upnp_device &d) {
  return d.heard + std::min<int32_t>(d.expires, UPNP_HOLD_MAX_S);
}

// The key of a download and of its waits: the sending device and the
// location (an origin holds no NUL).
std::string job_key(const std::string &origin, const std::string &location) {
  std::string k = origin;
  k.push_back('\0');
  k += location;
  return k;
}

// A download that failed (key: job_key). The device's location is tried
// again when it answers the next pass (dexa), or when it answers again in
// the one pass of the tool, up to UPNP_TOOL_TRIES downloads in all: one
// refused download (a web server not up yet, a reboot) never hides a device
// that answers again. Meanwhile, and for UPNP_RETRY_BASE_S after, twice as
// long after each further failure in a row up to UPNP_RETRY_MAX_S, it comes
// after the new locations. Whether the device's new locations come after
// the others' too: not for a location it described before failing once (a
// device whose web server comes up a little after its first alive). The
// caller holds the table mutex.
bool retry_later(const std::string &key) {
  auto it = g_retry.find(key);
  if (it == g_retry.end()) {
    while (g_retry.size() >= UPNP_RETRY_ENTRIES_MAX && !g_retry_order.empty()) {
      g_retry.erase(g_retry_order.front());
      g_retry_order.pop_front();
    }
    it = g_retry.emplace(key, retry_entry{0, 0, 0}).first;
    g_retry_order.push_back(key);
  }
  retry_entry &e = it->second;
  if (e.fails < 30) e.fails++;
  if (g_tool.load())
    e.pass = e.fails < UPNP_TOOL_TRIES ? 0 : UINT64_MAX;
  else
    e.pass = g_passes + 1;
  int64_t wait = UPNP_RETRY_BASE_S;
  for (int i = 1; i < e.fails && wait < UPNP_RETRY_MAX_S; i++) wait *= 2;
  e.behind_until = mono_s() + std::min<int64_t>(wait, UPNP_RETRY_MAX_S);
  return !(e.fails == 1 && g_described.count(key) != 0);
}

// Whether the device's location (key: job_key) failed before: waiting
// (true, *now_wait set when it may not be tried yet), or free to be tried
// again.
bool failed_before(const std::string &key, bool *now_wait) {
  auto it = g_retry.find(key);
  *now_wait = false;
  if (it == g_retry.end()) return false;
  *now_wait = g_passes < it->second.pass;
  return true;
}

// The device described its location (key: job_key). The caller holds the
// table mutex.
void described(const std::string &key) {
  if (!g_described.insert(key).second) {
    for (auto o = g_described_order.begin(); o != g_described_order.end(); ++o)
      if (*o == key) {
        g_described_order.erase(o);
        break;
      }
  }
  g_described_order.push_back(key);
  while (g_described_order.size() > UPNP_RETRY_ENTRIES_MAX) {
    g_described.erase(g_described_order.front());
    g_described_order.pop_front();
  }
}

// A download of origin failed, its location waiting until `until` (on the
// clock nobody sets): the origin's locations come after those of devices without a
// failure until then. The caller holds the table mutex.
void origin_failed(const std::string &origin, int64_t until) {
  auto it = g_failing.find(origin);
  if (it == g_failing.end()) {
    while (g_failing.size() >= UPNP_RETRY_ENTRIES_MAX && !g_failing_order.empty()) {
      g_failing.erase(g_failing_order.front());
      g_failing_order.pop_front();
    }
    g_failing.emplace(origin, until);
    g_failing_order.push_back(origin);
    return;
  }
  it->second = std::max(it->second, until);
}

bool origin_failing(const std::string &origin) {
  auto it = g_failing.find(origin);
  return it != g_failing.end() && it->second > mono_s();
}

void forget_retry(const std::string &key) {
  auto it = g_retry.find(key);
  if (it == g_retry.end()) return;
  g_retry.erase(it);
  for (auto o = g_retry_order.begin(); o != g_retry_order.end(); ++o)
    if (*o == key) {
      g_retry_order.erase(o);
      break;
    }
}

upnp_device *lookup(const std::string &location) {
  auto it = g_index.find(location);
  return it == g_index.end() ? nullptr : &*it->second;
}

void host_less(const std::string &host) {
  auto it = g_per_host.find(host);
  if (it != g_per_host.end() && --it->second <= 0) g_per_host.erase(it);
}

void unlink_device(const std::string &location) {
  auto it = g_index.find(location);
  if (it == g_index.end()) return;
  host_less(it->second->origin);
  if (it->second->known) g_known_stored--;
  g_devices.erase(it->second);
  g_index.erase(it);
}

bool contains_nocase(const char *s, const char *what) {
  const size_t n = strlen(what);
  for (; *s; s++)
    if (strncasecmp(s, what, n) == 0) return true;
  return false;
}

// The answering host as text (an IPv4-mapped IPv6 address as IPv4); empty
// when unknown.
std::string host_of(const sockaddr *sa) {
  char text[INET6_ADDRSTRLEN] = "";
  if (sa == nullptr) return text;
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr, text, sizeof text);
  } else if (sa->sa_family == AF_INET6) {
    const auto *a6 = &reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(a6)) inet_ntop(AF_INET, a6->s6_addr + 12, text, sizeof text);
    else inet_ntop(AF_INET6, a6, text, sizeof text);
  }
  return text;
}

// Whether a kind of pressure is to be said now (once per episode).
bool say(int kind) {
  g_pressed = true;
  if (g_said[kind]) return false;
  g_said[kind] = true;
  return true;
}

const char *or_q(const std::string &s) { return s.empty() ? "?" : s.c_str(); }

// The full table makes room for a device of origin (answering from host).
// A device the router knows (known) takes the place of the
// soonest-expiring device of the unknown origin holding most, whatever it
// holds, while the known devices hold less than half the table. Otherwise
// the stored device of the origin holding the most entries (unknown origins
// first; among equals, the one whose device expires first) that expires
// soonest gives way, so that a few devices cannot keep the others out; but
// an origin holding no more than UPNP_ORIGIN_FLOOR keeps its devices. False
// when no stored device can go. The caller holds the table mutex.
bool make_room(const std::string &origin, const std::string &host, size_t total, size_t limit,
               bool known) {
  struct holder {
    const upnp_device *soonest = nullptr;
    bool known = false;
  };
  std::unordered_map<std::string, holder> of;
  size_t known_devices = 0;
  for (const upnp_device &d : g_devices) {
    holder &h = of[d.origin];
    if (h.soonest == nullptr || hold_end(d) < hold_end(*h.soonest)) h.soonest = &d;
    h.known = h.known || d.known;
    if (d.known) known_devices++;
  }
  // Known devices take the places of unknown ones only while they hold less
  // than half the table.
  if (known_devices >= UPNP_DEVICES_MAX / 2) known = false;
  const auto count = [](const std::string &o) {
    auto c = g_per_host.find(o);
    return c == g_per_host.end() ? 0 : c->second;
  };
  const upnp_device *victim = nullptr;
  int most = 0;
  bool victim_known = true;
  for (const auto &h : of) {
    const int n = count(h.first);
    // A known newcomer may take from any unknown origin but its own; the
    // rest only from origins above the floor.
    if (!(known && !h.second.known && h.first != origin) && n <= UPNP_ORIGIN_FLOOR) continue;
    const bool better =
        victim == nullptr || (victim_known && !h.second.known) ||
        (victim_known == h.second.known &&
         (n > most || (n == most && hold_end(*h.second.soonest) < hold_end(*victim))));
    if (better) {
      victim = h.second.soonest;
      most = n;
      victim_known = h.second.known;
    }
  }
  if (victim == nullptr) return false;
  if (say(SAID_EVICT)) {
    vlog_warn("UPnP device table full (%zu devices, at most %zu): a device of %s (%s), holding "
              "%d, gives way to one of %s (%s)%s\n",
              total, limit, or_q(victim->host), or_q(victim->origin), most, or_q(host),
              or_q(origin), known ? ", a known LAN client" : "");
  }
  const std::string loc = victim->location;
  unlink_device(loc);
  return true;
}

// The full table makes room for a device of origin whose lease is of age
// (lan_known_age, not 0), when nothing else could give way: the entry of
// the newest lease in the table, newer than age, gives way, a stored
// device (the soonest-expiring of its origin) before a download under way
// (dropped: its download keeps nothing and counts as no failure). *known
// tells whether the place it leaves was one of the known devices' places.
// False when every lease in the table is as old as age or older. The
// caller holds the table mutex.
bool give_way_to_older(const std::string &origin, const std::string &host, uint64_t age,
                       size_t total, size_t limit, bool *known) {
  const upnp_device *dev = nullptr;
  for (const upnp_device &d : g_devices) {
    if (d.lease_age <= age || d.origin == origin) continue;
    if (dev == nullptr || d.lease_age > dev->lease_age ||
        (d.lease_age == dev->lease_age && hold_end(d) < hold_end(*dev)))
      dev = &d;
  }
  auto job = g_pending.end();
  for (auto p = g_pending.begin(); p != g_pending.end(); ++p) {
    if (p->second.lease_age <= age || p->second.origin == origin) continue;
    if (job == g_pending.end() || p->second.lease_age > job->second.lease_age) job = p;
  }
  const bool take_job =
      job != g_pending.end() && (dev == nullptr || job->second.lease_age > dev->lease_age);
  if (dev == nullptr && !take_job) return false;
  const std::string victim = take_job ? job->second.origin : dev->origin;
  if (say(SAID_EVICT)) {
    vlog_warn("UPnP device table full (%zu devices, at most %zu): a device of %s, leased "
              "later, gives way to one of %s (%s), leased before it\n",
              total, limit, victim.c_str(), or_q(host), or_q(origin));
  }
  if (take_job) {
    *known = job->second.known;
    if (job->second.known) g_known_pending--;
    g_pending.erase(job);
    host_less(victim);
  } else {
    *known = dev->known;
    const std::string loc = dev->location;
    unlink_device(loc);
  }
  return true;
}

// Whether an origin is that of datagrams whose frames were not found
// ("unknown from ADDRESS").
bool unmatched(const std::string &origin) {
  static const std::string prefix = std::string(ORIGIN_UNKNOWN) + " from ";
  return origin.compare(0, prefix.size(), prefix) == 0;
}

// Takes back a place of origin: its soonest-expiring stored device, or
// else a download under way (which then keeps nothing and counts as no
// failure). False when it holds none. The caller holds the table mutex.
bool give_up_place_of(const std::string &origin) {
  const upnp_device *dev = nullptr;
  for (const upnp_device &d : g_devices)
    if (d.origin == origin && (dev == nullptr || hold_end(d) < hold_end(*dev))) dev = &d;
  if (dev != nullptr) {
    const std::string loc = dev->location;
    unlink_device(loc);
    return true;
  }
  for (auto p = g_pending.begin(); p != g_pending.end(); ++p) {
    if (p->second.origin != origin) continue;
    if (p->second.known) g_known_pending--;
    g_pending.erase(p);
    host_less(origin);
    return true;
  }
  return false;
}

// The senders whose frames were not found hold UPNP_DEVICES_PER_HOST places
// in all (however many addresses they send from), shared by address: when
// they hold them all, a new location of origin (holding from_host) takes a
// place of the address holding most, if that holds more than one place
// more than origin would; otherwise it is refused. So a burst from one
// host, its frames missed, leaves the next unmatched device a place. The
// caller holds the table mutex.
bool unmatched_room(const std::string &origin, const std::string &host, int from_host) {
  int all = 0, most = 0;
  const std::string *holder = nullptr;
  for (const auto &h : g_per_host) {
    if (!unmatched(h.first)) continue;
    all += h.second;
    if (h.second > most) {
      most = h.second;
      holder = &h.first;
    }
  }
  if (all < UPNP_DEVICES_PER_HOST) return true;
  if (holder != nullptr && most > from_host + 1) {
    const std::string victim = *holder;
    if (give_up_place_of(victim)) {
      if (say(SAID_EVICT))
        vlog_warn("UPnP places of senders whose frames were not found all taken (%d): one of %s "
                  "(holding %d) gives way to %s\n",
                  all, victim.c_str(), most, or_q(host));
      return true;
    }
  }
  if (say(SAID_SHARE))
    vlog_warn("UPnP share of senders whose frames were not found reached (%d, at most %d, "
              "%d from %s): its new locations are not described\n",
              all, UPNP_DEVICES_PER_HOST, from_host, or_q(host));
  return false;
}

// The MAC (as origin_of writes it) the router leased an address to
// (family UPNP_ADDR_V4, 4 bytes at addr, or UPNP_ADDR_V6, 16), or empty;
// empty too when that MAC never showed frames of its own (a device behind
// a Wi-Fi extender: origin_lease_holder).
// any: the MAC of the lease whether or not it decides (lan_known_lease_of).
std::string lease_holder(uint16_t family, const uint8_t *addr, bool any = false) {
  uint8_t mac[6];
  if (family != UPNP_ADDR_V4 && family != UPNP_ADDR_V6) return std::string();
  const int af = family == UPNP_ADDR_V4 ? AF_INET : AF_INET6;
  if (!(any ? lan_known_lease_of(af, addr, mac) : origin_lease_holder(af, addr, mac)))
    return std::string();
  char t[18];
  snprintf(t, sizeof t, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
           mac[5]);
  return t;
}

// The address a location reaches: its own, or for a name the sender's
// (whose address the download goes to).
std::string location_lease_holder(const upnp_location &loc, const sockaddr *responder,
                                  bool any = false) {
  if (loc.family != UPNP_ADDR_NONE) return lease_holder(loc.family, loc.addr, any);
  if (responder == nullptr) return std::string();
  if (responder->sa_family == AF_INET)
    return lease_holder(UPNP_ADDR_V4,
                        reinterpret_cast<const uint8_t *>(
                            &reinterpret_cast<const sockaddr_in *>(responder)->sin_addr),
                        any);
  if (responder->sa_family == AF_INET6) {
    const in6_addr *a = &reinterpret_cast<const sockaddr_in6 *>(responder)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(a)) return lease_holder(UPNP_ADDR_V4, a->s6_addr + 12, any);
    return lease_holder(UPNP_ADDR_V6, a->s6_addr, any);
  }
  return std::string();
}

// A download to make for a location not known yet.
struct fetch_job {
  std::string location;
  int expires;
  std::string host;
  std::string origin;
  bool known;  // the device is a LAN client the router knows
  bool place_known;  // and takes a place kept for such devices
  bool retry;  // the location, or another of its device, failed before
  bool failed;  // the location itself failed before
  uint64_t lease_age;  // of the sending device's lease (0: none)
  uint64_t ticket;     // of its reservation in g_pending
  sockaddr_storage from;
  bool have_from;
};

// Takes one answer or notification. One whose sender's address can be no
// LAN device's own (sender.h) is refused before anything else. Known
// locations are refreshed, byebyes applied; a new location is reserved
// against the bounds and true returned: its description is then to be
// fetched (fetch_and_store). meta: what the socket told of the datagram
// (null: nothing), to count it to the MAC of its own frame.
bool take(int kind, const char *location, int expires, const sockaddr *responder,
          const origin_dgram *meta, fetch_job *job) {
  if (location == nullptr) return false;
  if (const char *why = sender_refusal(responder)) {
    std::lock_guard<std::mutex> lock(g_mu);
    if (say(SAID_SOURCE))
      vlog_warn("UPnP answers and notifications from %s refused: the sender's address is %s\n",
                or_q(host_of(responder)), why);
    return false;
  }
  const std::string loc(location, strnlen(location, UPNP_TEXT_SIZE - 1));
  if (kind == UPNP_EV_BYEBYE && g_tool.load()) return false;
  if (kind != UPNP_EV_BYEBYE && kind != UPNP_EV_ALIVE && kind != UPNP_EV_RESULT) return false;
  const std::string host = host_of(responder);
  // The datagram's own frame is taken once, whatever its kind. One whose
  // frame was not found (the packet socket fell behind a burst, a first
  // fragment too short to match) is charged to the address it came from:
  // a host bursting such datagrams fills its own address's share, never
  // one that the next unmatched device's datagram needs.
  std::string origin = origin_of(responder, meta);
  if (origin == ORIGIN_UNKNOWN && !host.empty()) origin += " from " + host;
  if (kind == UPNP_EV_BYEBYE) {
    std::lock_guard<std::mutex> lock(g_mu);
    upnp_device *stored = lookup(loc);
    if (stored == nullptr) return false;
    // Only the device that holds the location says goodbye for it; for a
    // location at an address the router leased, only the device it leased
    // it to.
    const std::string owner = lease_holder(stored->family, stored->addr);
    if (owner.empty() ? stored->origin != origin : owner != origin) {
      if (say(SAID_FOREIGN))
        vlog_warn("UPnP byebye from %s (%s) for %s refused: the device is held by %s (%s)\n",
                  or_q(host), or_q(origin), loc.c_str(), or_q(stored->host),
                  or_q(stored->origin));
      return false;
    }
    unlink_device(loc);
    return false;
  }
  if (expires <= 0 || loc.empty() || contains_nocase(loc.c_str(), ".dll")) return false;
  // A location the answering device cannot give (it names another address)
  // is refused here, before anything is reserved: it is no download, and
  // no failure, of anyone's.
  upnp_location parsed;
  if (upnp_location_parse(loc.c_str(), &parsed) != 0) return false;
  if (!upnp_location_is_from(parsed, responder)) {
    std::lock_guard<std::mutex> lock(g_mu);
    if (say(SAID_PINNED))
      vlog_warn("UPnP answers and notifications from %s (%s) naming %s refused: the location "
                "is not the sender's\n",
                or_q(host), or_q(origin), loc.c_str());
    return false;
  }
  // Asked before the table mutex: the lease table has its own lock.
  const uint64_t lease_age = lan_known_age(origin);
  const bool known = lease_age != 0;
  // A location at an address the router leased is the leased device's: its
  // own frames take, refresh and shorten it, and no other sender's do,
  // whatever they give as their source.
  const std::string owner = location_lease_holder(parsed, responder);
  // The MAC of the address's lease even when that lease no longer decides
  // (its device left the address: lan_known_lease_shown).
  const std::string leased_to = owner.empty() ? location_lease_holder(parsed, responder, true)
                                              : owner;
  std::lock_guard<std::mutex> lock(g_mu);
  if (!owner.empty() && owner != origin) {
    if (say(SAID_FOREIGN))
      vlog_warn("UPnP answers from %s (%s) for %s not taken: the address is leased to %s\n",
                or_q(host), or_q(origin), loc.c_str(), or_q(owner));
    return false;
  }
  upnp_device *stored = lookup(loc);
  // Held by another before the lease was known: the leased device takes it
  // over, described anew from its own answer.
  if (stored != nullptr && !owner.empty() && stored->origin != origin) {
    unlink_device(loc);
    stored = nullptr;
  }
  // Held by the leased device, which has left the address (a roamer now
  // behind an extender that writes its own MAC into every frame): the
  // sender now answering from that address takes it, described anew; the
  // device takes it back when its own frames come again.
  if (stored != nullptr && owner.empty() && !leased_to.empty() && stored->origin == leased_to &&
      origin != leased_to) {
    unlink_device(loc);
    stored = nullptr;
  }
  if (stored != nullptr) {
    // Only the device that holds the location refreshes it (or shortens
    // its hold to a max-age of 1).
    if (stored->origin != origin) {
      if (say(SAID_FOREIGN))
        vlog_warn("UPnP answers from %s (%s) for %s not taken: the device is held by %s (%s)\n",
                  or_q(host), or_q(origin), loc.c_str(), or_q(stored->host),
                  or_q(stored->origin));
      return false;
    }
    stored->expires = expires;
    if (!g_tool.load()) stored->last_updated = now_s();
    stored->heard = mono_s();
    return false;
  }
  const std::string key = job_key(origin, loc);
  auto under_way = g_pending.find(key);
  if (under_way != g_pending.end()) {
    // Its download is under way; in the tool's one pass, should it fail,
    // this answer asks for another try (fetch_and_store).
    under_way->second.answered_again = true;
    return false;
  }
  // A location whose description this device could not give waits its turn.
  bool waiting = false;
  const bool failed = failed_before(key, &waiting);
  const bool retry = failed || origin_failing(origin);
  if (waiting) return false;
  auto per = g_per_host.find(origin);
  const int from_host = per == g_per_host.end() ? 0 : per->second;
  if (unmatched(origin) && from_host < UPNP_DEVICES_PER_HOST &&
      !unmatched_room(origin, host, from_host))
    return false;
  const size_t total = g_devices.size() + g_pending.size();
  // The places kept for known devices, and their right to take an unknown
  // one's, are theirs while they hold less than half the table, whatever it
  // holds: past that a known device is placed as any other.
  bool place_known = known && g_known_stored + g_known_pending < UPNP_DEVICES_MAX / 2;
  const size_t limit = place_known ? UPNP_DEVICES_MAX : UPNP_DEVICES_MAX - UPNP_KNOWN_RESERVE;
  if (from_host < UPNP_DEVICES_PER_HOST && total >= limit &&
      make_room(origin, host, total, limit, place_known)) {
    // A stored device of the origin holding most gave way.
  } else if (from_host < UPNP_DEVICES_PER_HOST && total >= limit && known &&
             give_way_to_older(origin, host, lease_age, total, limit, &place_known)) {
    // The device of a newer lease gave way; this one takes its kind of place.
  } else if (from_host >= UPNP_DEVICES_PER_HOST) {
    if (say(SAID_SHARE)) {
      vlog_warn("UPnP share of host %s reached (device %s, %d devices, at most %d per "
                "device): its new locations are not described\n",
                or_q(host), or_q(origin), from_host, UPNP_DEVICES_PER_HOST);
    }
    return false;
  } else if (total >= limit) {
    if (say(SAID_FULL)) {
      vlog_warn("UPnP device table full (%zu devices, %d from %s (%s), at most %zu and %d per "
                "device): new locations are not described\n",
                total, from_host, or_q(host), or_q(origin), limit, UPNP_DEVICES_PER_HOST);
    }
    return false;
  }
  const uint64_t ticket = ++g_tickets;
  g_pending.emplace(key, pending_job{origin, place_known, lease_age, ticket});
  if (place_known) g_known_pending++;
  g_per_host[origin]++;
  job->location = loc;
  job->expires = expires;
  job->host = host;
  job->origin = origin;
  job->known = known;
  job->place_known = place_known;
  job->retry = retry;
  job->failed = failed;
  job->lease_age = lease_age;
  job->ticket = ticket;
  job->have_from = false;
  if (responder != nullptr) {
    const socklen_t n = responder->sa_family == AF_INET6 ? sizeof(sockaddr_in6)
                                                         : sizeof(sockaddr_in);
    memcpy(&job->from, responder, n);
    job->have_from = true;
  }
  return true;
}

// The reservation of a download, taken off the table's count when it is
// still this download's own: false when it was taken back. Under the table
// mutex.
bool claim(const fetch_job &job) {
  auto it = g_pending.find(job_key(job.origin, job.location));
  if (it == g_pending.end() || it->second.ticket != job.ticket) return false;
  if (it->second.known) g_known_pending--;
  g_pending.erase(it);
  return true;
}

// Whether the reservation of a download still stands. Under the table
// mutex.
bool reserved(const fetch_job &job) {
  auto it = g_pending.find(job_key(job.origin, job.location));
  return it != g_pending.end() && it->second.ticket == job.ticket;
}

// Describes a reserved location and stores it, or gives its reservation up
// (the location then waits before its next try).
void fetch_and_store(const fetch_job &job) {
  {
    // Taken back while it waited: a device of an older lease has its place.
    std::lock_guard<std::mutex> lock(g_mu);
    if (!reserved(job)) return;
  }
  upnp_device dev{};
  upnp_location loc;
  const auto describe = [&] {
    dev = upnp_device{};
    if (upnp_location_parse(job.location.c_str(), &loc) != 0) return false;
    std::string body;
    const upnp_fetch_fn fetch = g_fetch.load();
    const sockaddr *from = job.have_from ? reinterpret_cast<const sockaddr *>(&job.from) : nullptr;
    return (fetch ? fetch : upnp_desc_fetch)(job.location.c_str(), from, &body) == 0 &&
           upnp_desc_parse(body.data(), body.size(), &dev.desc) == 0;
  };
  const std::string key = job_key(job.origin, job.location);
  bool ok = describe();
  // The tool's one pass: a device that answered again while its download
  // failed (a burst of answers to one search, its web server not up at the
  // first) is tried again at once, within the tries of its location.
  while (!ok && g_tool.load() && !g_stopping.load()) {
    {
      std::lock_guard<std::mutex> lock(g_mu);
      auto it = g_pending.find(key);
      if (it == g_pending.end() || it->second.ticket != job.ticket || !it->second.answered_again)
        break;
      auto r = g_retry.find(key);
      // The try that just failed, counted below, was the last.
      if ((r == g_retry.end() ? 0 : r->second.fails) + 1 >= UPNP_TOOL_TRIES) break;
      it->second.answered_again = false;
      retry_later(key);
    }
    ok = describe();
  }
  std::lock_guard<std::mutex> lock(g_mu);
  // Taken back while it ran: nothing of it is kept, and it is no failure.
  if (!claim(job)) return;
  if (!ok) {
    host_less(job.origin);
    if (!g_stopping.load()) {
      if (retry_later(key)) origin_failed(job.origin, g_retry[key].behind_until);
    }
    return;
  }
  forget_retry(key);
  described(key);
  // Another device's download of the same location ended first: the device
  // is kept once, by whoever gave it first.
  if (lookup(job.location) != nullptr) {
    host_less(job.origin);
    return;
  }
  dev.location = job.location;
  dev.family = loc.family;
  memcpy(dev.addr, loc.addr, sizeof dev.addr);
  dev.port = loc.port;
  dev.expires = job.expires;
  dev.last_updated = g_tool.load() ? 0 : now_s();
  dev.heard = mono_s();
  dev.host = job.host;
  dev.origin = job.origin;
  dev.known = job.place_known;
  dev.lease_age = job.lease_age;
  if (dev.known) g_known_stored++;
  g_devices.push_back(std::move(dev));
  g_index.emplace(job.location, std::prev(g_devices.end()));
}

bool format_addr(const upnp_device &d, char *buf, size_t size) {
  if (d.family == UPNP_ADDR_V4) return inet_ntop(AF_INET, d.addr, buf, static_cast<socklen_t>(size));
  if (d.family == UPNP_ADDR_V6)
    return inet_ntop(AF_INET6, d.addr, buf, static_cast<socklen_t>(size));
  return false;
}

// Gives up a reserved location without describing it.
void give_back(const fetch_job &job) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (claim(job)) host_less(job.origin);
}

// The downloads of one pass: a few workers fed while the pass listens, one
// download per sending device at a time, the devices taking turns. The next
// download is the first job of the first device in turn that has none under
// way: new locations before ones that failed before (and before any of a
// device whose download failed within its wait), and among equals devices
// the router knows first; a device moves to the end of the turns when it
// gets one. One worker is kept for the devices the router knows.
// Downloads not started by the deadline are given back: their locations are
// described when they answer a later pass.
class fetch_pool {
 public:
  explicit fetch_pool(std::chrono::steady_clock::time_point deadline) : deadline_(deadline) {}
  ~fetch_pool() { finish(); }
  void push(fetch_job job) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (workers_.size() < static_cast<size_t>(UPNP_FETCH_WORKERS) && idle_ == 0) {
        try {
          workers_.emplace_back([this] { work(); });
        } catch (const std::system_error &) {
          // No thread to be had: described here, while the pass waits.
        }
      }
      if (!workers_.empty()) {
        enqueue(std::move(job));
        cv_.notify_all();
        return;
      }
    }
    fetch_and_store(job);
  }
  // Waits for the downloads under way and those that start before the
  // deadline; the others are given back (all when the daemon stops).
  void finish() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    for (std::thread &t : workers_) t.join();
    workers_.clear();
    if (late_ > 0 && !g_stopping.load()) {
      bool tell;
      {
        std::lock_guard<std::mutex> lock(g_mu);
        tell = say(SAID_LATE);
      }
      if (tell)
        vlog_warn("UPnP pass: %zu descriptions not fetched in time, left for the next pass\n",
                  late_);
    }
    late_ = 0;
  }

 private:
  // 0 known and new, 1 unknown and new, 2 known and failed before, 3
  // unknown and failed before: a lease says who a device is, not that its
  // locations work, so its failures wait behind the others' new locations.
  static int rank(const fetch_job &j) { return (j.retry ? 2 : 0) + (j.known ? 0 : 1); }

  void enqueue(fetch_job job) {
    auto ins = queues_.emplace(job.origin, std::deque<fetch_job>());
    if (ins.second) turns_.push_back(job.origin);
    std::deque<fetch_job> &q = ins.first->second;
    // A device's own: its new locations first, then those of its that
    // failed before.
    const auto order = [](const fetch_job &j) { return (j.retry ? 1 : 0) + (j.failed ? 1 : 0); };
    auto at = q.end();
    for (auto it = q.begin(); it != q.end(); ++it)
      if (order(*it) > order(job)) {
        at = it;
        break;
      }
    q.insert(at, std::move(job));
  }

  // The next download to start, if one may start now. Under mu_.
  bool pick(fetch_job *out) {
    auto best = turns_.end();
    int best_rank = 4;
    for (auto it = turns_.begin(); it != turns_.end(); ++it) {
      if (busy_.count(*it) != 0) continue;
      const fetch_job &j = queues_[*it].front();
      if (!j.known && unknown_busy_ + 1 >= static_cast<size_t>(UPNP_FETCH_WORKERS)) continue;
      const int r = rank(j);
      if (r < best_rank) {
        best = it;
        best_rank = r;
      }
    }
    if (best == turns_.end()) return false;
    const std::string origin = *best;
    std::deque<fetch_job> &q = queues_[origin];
    *out = std::move(q.front());
    q.pop_front();
    turns_.erase(best);
    if (q.empty()) queues_.erase(origin);
    else turns_.push_back(origin);
    busy_.insert(origin);
    if (!out->known) unknown_busy_++;
    return true;
  }

  void work() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      const bool late = std::chrono::steady_clock::now() >= deadline_ || g_stopping.load();
      if (late && !queues_.empty()) {
        std::vector<fetch_job> back;
        for (auto &q : queues_)
          for (fetch_job &j : q.second) back.push_back(std::move(j));
        queues_.clear();
        turns_.clear();
        if (!g_stopping.load()) late_ += back.size();
        lock.unlock();
        for (const fetch_job &j : back) give_back(j);
        lock.lock();
        continue;
      }
      fetch_job job;
      if (!late && pick(&job)) {
        lock.unlock();
        fetch_and_store(job);
        lock.lock();
        busy_.erase(job.origin);
        if (!job.known) unknown_busy_--;
        cv_.notify_all();
        continue;
      }
      if (closed_ && queues_.empty()) return;
      idle_++;
      if (late) cv_.wait(lock);
      else cv_.wait_until(lock, deadline_);
      idle_--;
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<std::string, std::deque<fetch_job>> queues_;  // by origin
  std::list<std::string> turns_;          // origins with jobs, next in turn first
  std::set<std::string> busy_;            // origins with a download under way
  size_t unknown_busy_ = 0;
  std::vector<std::thread> workers_;
  size_t idle_ = 0;
  size_t late_ = 0;
  bool closed_ = false;
  const std::chrono::steady_clock::time_point deadline_;
};

// A socket of the pass, with the interfaces its datagrams may come in on:
// a search socket its entry's, a listener those joined to its group.
struct pass_socket {
  ssdp_fd fd;
  std::vector<unsigned> ifs;
  uint16_t watched = 0;  // the search socket's own port, watched for its frames
};

bool came_in_on(const pass_socket &s, int ifindex) {
  for (unsigned i : s.ifs)
    if (ifindex > 0 && static_cast<unsigned>(ifindex) == i) return true;
  return false;
}

std::string entry_text(const itf_info &e) {
  char addr[INET6_ADDRSTRLEN] = "?";
  inet_ntop(e.family == AF_INET6 ? AF_INET6 : AF_INET, e.addr, addr, sizeof addr);
  return std::string(e.name[0] ? e.name : "<no name>") + " (" + addr + ")";
}

}  // namespace

void upnpdp_on_discovery(int kind, const char *location, int expires, const sockaddr *responder) {
  if (kind == UPNP_EV_TIMEOUT) {
    g_done.store(true);
    return;
  }
  fetch_job job;
  if (take(kind, location, expires, responder, nullptr, &job)) fetch_and_store(job);
}

int upnpdp_scan(const itf_info *entries, int count, int port, int mx, bool all_kinds) {
  if (entries == nullptr) return 0;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    if (!g_pressed)
      for (bool &said : g_said) said = false;
    g_pressed = false;
    g_passes++;
  }
  origin_open();
  std::vector<pass_socket> socks;
  // The search sockets' ports, and 1900 for the notifications heard while
  // the pass listens, are watched for as long as the pass lasts.
  origin_watch_port(SSDP_PORT);
  struct unwatch {
    std::vector<pass_socket> *socks;
    ~unwatch() {
      for (const pass_socket &s : *socks)
        if (s.watched != 0) origin_unwatch_port(s.watched);
      origin_unwatch_port(SSDP_PORT);
    }
  } unwatch_at_end{&socks};
  std::vector<unsigned> if4, if6;  // interfaces searched, per family
  const upnp_send_fn send = g_send.load();
  for (int i = 0; i < count && !g_stopping.load(); i++) {
    const itf_info &e = entries[i];
    if (!all_kinds && e.kind != ITF_KIND_WAN && e.kind != ITF_KIND_LAN) continue;
    if (e.name[0] == '\0') {
      // A configured prefix names no interface to search from.
      vlog_debug("UPnP search on %s skipped: no interface name\n", entry_text(e).c_str());
      continue;
    }
    int bound = 0;
    std::string why;
    ssdp_fd fd = ssdp_open_search(e, port, &bound, &why);
    if (fd.get() < 0) {
      vlog_warn("UPnP search on %s not made: %s\n", entry_text(e).c_str(), why.c_str());
      continue;
    }
    if (port != 0 && bound != port)
      vlog_warn("UPnP search on %s: port %d is in use, searching from port %d\n",
                entry_text(e).c_str(), port, bound);
    const unsigned ifindex = if_nametoindex(e.name);
    origin_prepare_socket(fd.get(), e.family);
    // Answers come to this port from whatever port the device sends from:
    // their frames are to be seen before the search goes out.
    origin_watch_port(static_cast<uint16_t>(bound));
    socks.push_back(pass_socket{std::move(fd), {ifindex}, static_cast<uint16_t>(bound)});
    const int sfd = socks.back().fd.get();
    sockaddr_storage group;
    const socklen_t glen = ssdp_group(e.family, ifindex, &group);
    const std::string text = ssdp_search_text(e.family, mx);
    int sent = 0;
    for (int k = 0; k < SEARCH_COPIES; k++) {
      const ssize_t n =
          send ? send(sfd, text.data(), text.size(), reinterpret_cast<sockaddr *>(&group), glen)
               : sendto(sfd, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&group),
                        glen);
      if (n == static_cast<ssize_t>(text.size())) sent++;
      else why = n < 0 ? strerror(errno) : "short send";
    }
    if (sent == 0) {
      vlog_warn("UPnP search on %s not sent: %s\n", entry_text(e).c_str(), why.c_str());
      origin_unwatch_port(socks.back().watched);
      socks.pop_back();
      continue;
    }
    (e.family == AF_INET6 ? if6 : if4).push_back(ifindex);
  }
  const int searched = static_cast<int>(socks.size());
  if (searched == 0) return 0;
  // Notifications heard while the search is up count as answers.
  for (int family : {AF_INET, AF_INET6}) {
    const std::vector<unsigned> &ifs = family == AF_INET ? if4 : if6;
    if (ifs.empty()) continue;
    std::string why;
    ssdp_fd l = ssdp_open_listener(family, &why);
    if (l.get() < 0) {
      vlog_info("UPnP notifications (%s) not heard: %s\n", family == AF_INET ? "IPv4" : "IPv6",
                why.c_str());
      continue;
    }
    std::vector<unsigned> joined;
    for (unsigned ifindex : ifs) {
      if (ssdp_join(l.get(), family, ifindex, &why) != 0)
        vlog_info("UPnP notifications on interface %u not heard: %s\n", ifindex, why.c_str());
      else
        joined.push_back(ifindex);
    }
    origin_prepare_socket(l.get(), family);
    socks.push_back(pass_socket{std::move(l), std::move(joined), 0});
  }

  std::vector<pollfd> pfds;
  for (const pass_socket &s : socks) pfds.push_back(pollfd{s.fd.get(), POLLIN, 0});
  g_listens++;
  // The MX goes out as configured; the wait is reckoned in 64 bits.
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::seconds(std::max<int64_t>(mx, 0) + SEARCH_TAIL_S);
  fetch_pool pool(end + std::chrono::milliseconds(g_fetch_grace_ms.load()));
  std::vector<char> buf(SSDP_DGRAM_MAX + 1);
  while (!g_stopping.load()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          end - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) break;
    // Short slices, so that a stop is seen at once.
    const int rc = poll(pfds.data(), pfds.size(), static_cast<int>(std::min<long long>(left, 100)));
    origin_tick();
    if (rc <= 0) continue;
    for (size_t k = 0; k < pfds.size(); k++) {
      pollfd &p = pfds[k];
      // A pending socket error is read (and so cleared) like a datagram.
      if (!(p.revents & (POLLIN | POLLERR))) continue;
      // A bounded batch per socket, so that a flood cannot hold the pass
      // past its end.
      for (int batch = 0; batch < RECV_BATCH; batch++) {
        sockaddr_storage from{};
        socklen_t flen = sizeof from;
        origin_dgram meta;
        const ssize_t n = origin_recv(p.fd, buf.data(), buf.size(), &from, &flen, &meta);
        if (n < 0) break;
        ssdp_msg msg;
        if (static_cast<size_t>(n) > SSDP_DGRAM_MAX ||
            ssdp_parse(buf.data(), static_cast<size_t>(n), &msg) != 0)
          continue;
        // Only what comes in on an interface this pass searches is taken
        // (sockets bound to the wildcard or to one interface's address take
        // datagrams from any interface).
        if (!came_in_on(socks[k], meta.ifindex)) {
          std::lock_guard<std::mutex> lock(g_mu);
          if (say(SAID_ITF))
            vlog_warn("UPnP answers and notifications from %s refused: they came in on an "
                      "interface not searched (index %d)\n",
                      or_q(host_of(reinterpret_cast<const sockaddr *>(&from))), meta.ifindex);
          continue;
        }
        fetch_job job;
        if (take(msg.kind, msg.location.c_str(), msg.max_age,
                 reinterpret_cast<const sockaddr *>(&from), &meta, &job))
          pool.push(std::move(job));
      }
    }
  }
  pool.finish();
  return searched;
}

void _upnpdp_scan_routine_fn(void *) {
  int count = 0;
  itf_info *copy = itf_list_get(ITF_KIND_ALL, &count);
  if (copy == nullptr) return;
  const dexa_config *c = config_get();
  lan_known_pass(LAN_PASS_SSDP);
  upnpdp_scan(copy, count, c->upnp_port, c->upnp_timeout, false);
  itf_list_free_copy(copy);
}

void upnpdp_clean_at(int64_t now) {
  std::lock_guard<std::mutex> lock(g_mu);
  for (auto it = g_devices.begin(); it != g_devices.end();) {
    if (hold_end(*it) < now) {
      host_less(it->origin);
      if (it->known) g_known_stored--;
      g_index.erase(it->location);
      it = g_devices.erase(it);
    } else {
      ++it;
    }
  }
}

void _upnpdp_clean_routine_fn(void *) { upnpdp_clean_at(mono_s()); }

cJSON *upnpdp_devices_json() {
  std::lock_guard<std::mutex> lock(g_mu);
  cJSON *arr = cJSON_CreateArray();
  if (arr == nullptr) return nullptr;
  for (const upnp_device &d : g_devices) {
    cJSON *o = cJSON_CreateObject();
    if (o == nullptr) continue;
    cJSON_AddStringToObject(o, "location", d.location.c_str());
    char text[INET6_ADDRSTRLEN];
    if (format_addr(d, text, sizeof text))
      cJSON_AddStringToObject(o, d.family == UPNP_ADDR_V4 ? "ip" : "ip6", text);
    cJSON_AddNumberToObject(o, "port", d.port);
    cJSON_AddNumberToObject(o, "last_updated", d.last_updated);
    if ((d.desc.spec_version & 0x0F) != 0) {
      char ver[16];
      snprintf(ver, sizeof ver, "%d.%d", d.desc.spec_version & 0x0F, d.desc.spec_version >> 4);
      cJSON_AddStringToObject(o, "upnp_ver", ver);
    }
    cJSON_AddStringToObject(o, "friendly_name", d.desc.friendly_name);
    cJSON_AddStringToObject(o, "manufacturer", d.desc.manufacturer);
    cJSON_AddStringToObject(o, "model_name", d.desc.model_name);
    cJSON_AddStringToObject(o, "udn", d.desc.udn);
    cJSON_AddItemToArray(arr, o);
  }
  return arr;
}

void upnpdp_dump(FILE *file) {
  JsonPtr obj(cJSON_CreateObject(), cJSON_Delete);
  if (!obj) return;
  cJSON_AddNumberToObject(obj.get(), "device_count", upnpdp_count());
  cJSON *arr = upnpdp_devices_json();
  if (arr != nullptr) cJSON_AddItemToObject(obj.get(), "devices", arr);
  char *text = cJSON_Print(obj.get());
  if (text == nullptr) return;
  fprintf(file ? file : stdout, "%s\n", text);
  cJSON_free(text);
}

void upnpdp_for_each(void (*fn)(const upnp_device &dev, void *arg), void *arg) {
  std::lock_guard<std::mutex> lock(g_mu);
  for (const upnp_device &d : g_devices) fn(d, arg);
}

int upnpdp_count() {
  std::lock_guard<std::mutex> lock(g_mu);
  return static_cast<int>(g_devices.size());
}

void upnpdp_clear() {
  std::lock_guard<std::mutex> lock(g_mu);
  g_index.clear();
  g_devices.clear();
  // Downloads under way keep their reservations until they end.
  g_per_host.clear();
  g_known_stored = 0;
  g_known_pending = 0;
  for (const auto &p : g_pending) {
    g_per_host[p.second.origin]++;
    if (p.second.known) g_known_pending++;
  }
  g_retry.clear();
  g_retry_order.clear();
  g_failing.clear();
  g_failing_order.clear();
  g_described.clear();
  g_described_order.clear();
  // An empty table ends an episode of pressure.
  for (bool &said : g_said) said = false;
  g_pressed = false;
}

int upnpdp_retry_count() {
  std::lock_guard<std::mutex> lock(g_mu);
  return static_cast<int>(g_retry.size());
}

void upnpdp_set_tool_form(bool on) { g_tool.store(on); }

void upnpdp_set_fetch(upnp_fetch_fn fn) { g_fetch.store(fn); }

void upnpdp_set_send(upnp_send_fn fn) { g_send.store(fn); }

void upnpdp_set_fetch_grace_ms(int ms) {
  g_fetch_grace_ms.store(ms > 0 ? ms : FETCH_GRACE_MS_DEFAULT);
}

void upnpdp_set_stopping(bool on) { g_stopping.store(on); }

int upnpdp_listen_count() { return g_listens.load(); }

int upnpdp_init() {
  upnpdp_clear();
  g_done.store(false);
  g_stopping.store(false);
  const dexa_config *c = config_get();
  routine_register(c->upnp_scan_interval, 0, _upnpdp_scan_routine_fn, nullptr, 1);
  routine_register(c->upnp_clean_interval, 0, _upnpdp_clean_routine_fn, nullptr, 1);
  return 0;
}

void upnpdp_deinit() {
  // A pass under way stops waiting at once; unregistering waits for it.
  g_stopping.store(true);
  routine_unregister(_upnpdp_clean_routine_fn);
  routine_unregister(_upnpdp_scan_routine_fn);
  upnpdp_clear();
}

// The index of the frames waiting for their datagram: its work per frame
// against sources chosen to land in one bucket of a hash with a fixed seed
// (what a sender could compute offline against the index as it was).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "data_provider/frame_index.h"
#include "data_provider/lan_known.h"
#include "data_provider/origin.h"
#include "utils/keyed_hash.h"

namespace {

constexpr uint16_t kPort = 5353;
constexpr int kIfindex = 7;
const uint8_t kMac[6] = {0x02, 0x4e, 0, 0, 0, 0x66};
const char kPayload[] = "\x00\x00\x84\x00\x00\x00\x00\x01\x00\x00\x00\x00";
constexpr size_t kPayloadLen = sizeof kPayload - 1;
// Entries one look-up of the index may visit at most.
constexpr size_t kChainBound = 16;

uint64_t fnv1a(const uint8_t *p, size_t n) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < n; i++) {
    h ^= p[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

struct v6 {
  uint8_t b[16];
};

v6 addr6(const char *text) {
  v6 a{};
  inet_pton(AF_INET6, text, a.b);
  return a;
}

// A source on the LAN's prefix with the interface identifier n.
v6 source(uint64_t n) {
  v6 a = addr6("fd00:77::");
  for (int i = 0; i < 8; i++) a.b[15 - i] = static_cast<uint8_t>(n >> (8 * i));
  return a;
}

// The frame's key as the index was given it: family, addresses, ports,
// interface, length and payload hash.
std::string key_of(const v6 &src, const v6 &dst) {
  std::string k;
  k.push_back('6');
  k.append(reinterpret_cast<const char *>(src.b), 16);
  k.append(reinterpret_cast<const char *>(dst.b), 16);
  for (uint16_t p : {kPort, kPort}) {
    k.push_back(static_cast<char>(p >> 8));
    k.push_back(static_cast<char>(p & 0xff));
  }
  const int32_t idx = kIfindex;
  const uint32_t len = kPayloadLen;
  const uint64_t h = fnv1a(reinterpret_cast<const uint8_t *>(kPayload), kPayloadLen);
  k.append(reinterpret_cast<const char *>(&idx), sizeof idx);
  k.append(reinterpret_cast<const char *>(&len), sizeof len);
  k.append(reinterpret_cast<const char *>(&h), sizeof h);
  return k;
}

// An mDNS answer over IPv6 from src to dst, as the packet socket reads it.
std::vector<uint8_t> packet(const v6 &src, const v6 &dst) {
  const size_t ulen = 8 + kPayloadLen;
  std::vector<uint8_t> p(40 + ulen, 0);
  p[0] = 0x60;
  p[4] = static_cast<uint8_t>(ulen >> 8);
  p[5] = static_cast<uint8_t>(ulen & 0xff);
  p[6] = IPPROTO_UDP;
  p[7] = 255;
  memcpy(&p[8], src.b, 16);
  memcpy(&p[24], dst.b, 16);
  uint8_t *u = &p[40];
  u[0] = kPort >> 8;
  u[1] = kPort & 0xff;
  u[2] = kPort >> 8;
  u[3] = kPort & 0xff;
  u[4] = static_cast<uint8_t>(ulen >> 8);
  u[5] = static_cast<uint8_t>(ulen & 0xff);
  u[6] = 0x12;  // taken as verified
  u[7] = 0x34;
  memcpy(u + 8, kPayload, kPayloadLen);
  return p;
}

void take(const v6 &src, const v6 &dst) {
  const std::vector<uint8_t> p = packet(src, dst);
  origin_take_frame(p.data(), p.size(), kIfindex, kMac);
}

}  // namespace

// Sources chosen offline to share one bucket of the index under a hash with
// a fixed seed (the bucket count read from the index once it holds a few
// thousand frames, as it does under a flood): the index visits no more
// than its chain bound for any frame, and keeps every frame.
TEST(FrameIndex, SourcesChosenToCollideCostABoundedWorkPerFrame) {
  origin_use_packet_socket(false);
  origin_reset();
  const v6 group = addr6("ff02::fb");
  constexpr uint64_t kFiller = 2000;
  for (uint64_t i = 0; i < kFiller; i++) take(source(0x1000000 + i), group);
  ASSERT_EQ(origin_frames(), kFiller);
  const size_t buckets = origin_work().buckets;
  ASSERT_GT(buckets, kFiller);
  // As many as fit before the index would grow (and so spread them).
  const size_t want = std::min<size_t>(256, buckets - kFiller - 1);
  ASSERT_GE(want, 64u);
  std::vector<v6> aimed;
  size_t target = 0;
  for (uint64_t n = 0x2000000; aimed.size() < want; n++) {
    const v6 s = source(n);
    const size_t b = std::hash<std::string>()(key_of(s, group)) % buckets;
    if (aimed.empty()) target = b;
    if (b == target) aimed.push_back(s);
  }
  for (const v6 &s : aimed) take(s, group);
  const origin_index_work w = origin_work();
  EXPECT_EQ(origin_frames(), kFiller + want) << "frames refused: " << w.refused;
  EXPECT_LE(w.most_visits, kChainBound) << want << " sources aimed at one of " << buckets
                                        << " buckets";
  printf("%zu sources aimed at one bucket of %zu under a fixed seed: at most %zu entries "
         "visited for one frame\n",
         want, buckets, w.most_visits);
  origin_reset();
  origin_use_packet_socket(true);
}

static_assert(kChainBound == FRAME_INDEX_CHAIN_MAX, "the bound the test checks is the index's");

// SipHash-2-4 as published (key 00..0f, messages 00.., the reference
// vectors), and the process's key is one and drawn at random.
TEST(FrameIndex, KeyedHash) {
  hash_key k;
  uint8_t kb[16], msg[16];
  for (int i = 0; i < 16; i++) kb[i] = msg[i] = static_cast<uint8_t>(i);
  memcpy(&k.k0, kb, 8);
  memcpy(&k.k1, kb + 8, 8);
  EXPECT_EQ(keyed_hash(k, msg, 0), 0x726fdb47dd0e0e31ull);
  EXPECT_EQ(keyed_hash(k, msg, 15), 0xa129ca6149be45e5ull);
  const hash_key &r = hash_key_random();
  EXPECT_EQ(&r, &hash_key_random());
  EXPECT_FALSE(r.k0 == 0 && r.k1 == 0);
  EXPECT_NE(keyed_hash(r, msg, 15), keyed_hash(k, msg, 15));
}

// A sender who knew the key could aim every key at one bucket: the bucket
// takes FRAME_INDEX_CHAIN_MAX of them and refuses the rest, and no look-up,
// insertion or removal visits more entries than that.
TEST(FrameIndex, ChainBoundHoldsForKeysAimedWithTheKey) {
  const hash_key known{1, 2};
  keyed_index<int> index(ORIGIN_FRAMES_MAX, FRAME_INDEX_CHAIN_MAX, known);
  const size_t mask = index.buckets() - 1;
  std::vector<std::string> aimed;
  const v6 group = addr6("ff02::fb");
  for (uint64_t n = 0; aimed.size() < FRAME_INDEX_CHAIN_MAX + 8; n++) {
    const std::string k = key_of(source(n), group);
    if ((keyed_hash(known, k.data(), k.size()) & mask) == 0) aimed.push_back(k);
  }
  size_t kept = 0;
  for (const std::string &k : aimed)
    if (int *v = index.get(k)) *v = static_cast<int>(kept++);
  EXPECT_EQ(kept, FRAME_INDEX_CHAIN_MAX);
  EXPECT_EQ(index.refused(), 8u);
  EXPECT_EQ(index.size(), FRAME_INDEX_CHAIN_MAX);
  for (const std::string &k : aimed) index.find(k);
  for (const std::string &k : aimed) index.erase(k);
  EXPECT_LE(index.most_visits(), FRAME_INDEX_CHAIN_MAX);
  EXPECT_EQ(index.size(), 0u);
  // The honest twin: keys nobody aimed are all kept and found.
  for (uint64_t n = 0; n < ORIGIN_FRAMES_MAX; n++)
    ASSERT_NE(index.get(key_of(source(1u << 20 | n), group)), nullptr) << n;
  EXPECT_EQ(index.size(), ORIGIN_FRAMES_MAX);
  EXPECT_EQ(index.refused(), 8u);
}

namespace {

// An IPv6 packet whose header chain is chain (next-header values before
// UDP: 0 hop-by-hop, 60 destination options, 43 routing, each 8 bytes of
// padding; 44 a fragment header of offset frag_offset with "more
// fragments" set, the datagram then 100 bytes longer than it carries),
// then UDP to port dport with kPayload.
std::vector<uint8_t> chained(const std::vector<uint8_t> &chain, uint16_t dport,
                             uint16_t frag_offset = 0) {
  std::vector<uint8_t> ext;
  bool fragment = false;
  for (size_t i = 0; i < chain.size(); i++) {
    const uint8_t next = i + 1 < chain.size() ? chain[i + 1] : uint8_t{IPPROTO_UDP};
    if (chain[i] == IPPROTO_FRAGMENT) {
      fragment = true;
      const uint16_t off = static_cast<uint16_t>(frag_offset | 1);
      ext.insert(ext.end(), {next, 0, static_cast<uint8_t>(off >> 8),
                             static_cast<uint8_t>(off & 0xff), 0, 0, 0, 9});
    } else {
      ext.insert(ext.end(), {next, 0, 1, 4, 0, 0, 0, 0});  // PadN
    }
  }
  const size_t carried = 8 + kPayloadLen;
  const size_t ulen = carried + (fragment ? 100 : 0);
  std::vector<uint8_t> p(40, 0);
  p[0] = 0x60;
  const size_t plen = ext.size() + carried;
  p[4] = static_cast<uint8_t>(plen >> 8);
  p[5] = static_cast<uint8_t>(plen & 0xff);
  p[6] = chain.empty() ? uint8_t{IPPROTO_UDP} : chain[0];
  p[7] = 255;
  const v6 s = source(0x5000000), d = addr6("ff02::fb");
  memcpy(&p[8], s.b, 16);
  memcpy(&p[24], d.b, 16);
  p.insert(p.end(), ext.begin(), ext.end());
  const uint8_t udp[8] = {kPort >> 8, kPort & 0xff, static_cast<uint8_t>(dport >> 8),
                          static_cast<uint8_t>(dport & 0xff), static_cast<uint8_t>(ulen >> 8),
                          static_cast<uint8_t>(ulen & 0xff), 0x12, 0x34};
  p.insert(p.end(), udp, udp + 8);
  p.insert(p.end(), kPayload, kPayload + kPayloadLen);
  return p;
}

}  // namespace

// A datagram the kernel delivers after hop-by-hop or destination options
// (before or after its fragment header) is tied to its frame as any other,
// so a sender cannot move its datagrams into the share of senders unknown
// by adding an options header; chains the kernel does not deliver to a
// socket of ours as they are (a routing header, a second hop-by-hop
// header, a later fragment, a chain past the walk's bound), and frames to
// a port nobody watches, are not kept.
TEST(FrameIndex, HeaderChainsBeforeUdpAreWalked) {
  constexpr uint8_t H = IPPROTO_HOPOPTS, D = IPPROTO_DSTOPTS, R = IPPROTO_ROUTING,
                    F = IPPROTO_FRAGMENT;
  const struct {
    const char *name;
    std::vector<uint8_t> chain;
    uint16_t dport;
    uint16_t frag_offset;
    bool kept;
  } cases[] = {
      {"udp", {}, kPort, 0, true},
      {"fragment", {F}, kPort, 0, true},
      {"hop-by-hop", {H}, kPort, 0, true},
      {"destination options", {D}, kPort, 0, true},
      {"hop-by-hop, fragment", {H, F}, kPort, 0, true},
      {"hop-by-hop, options, fragment, options", {H, D, F, D}, kPort, 0, true},
      {"five options headers", {D, D, D, D, D}, kPort, 0, false},
      {"hop-by-hop twice", {H, H}, kPort, 0, false},
      {"routing", {R}, kPort, 0, false},
      {"hop-by-hop, later fragment", {H, F}, kPort, 8, false},
      {"hop-by-hop, port not watched", {H}, 9999, 0, false},
  };
  origin_watch_port(kPort);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    origin_use_packet_socket(false);
    origin_reset();
    const std::vector<uint8_t> p = chained(c.chain, c.dport, c.frag_offset);
    origin_take_frame(p.data(), p.size(), kIfindex, kMac);
    EXPECT_EQ(origin_frames(), c.kept ? 1u : 0u);
  }
  origin_unwatch_port(kPort);
  origin_reset();
  origin_use_packet_socket(true);
}

// --- Who gives up a frame when the store is full ---------------------------

namespace {

struct mac6 {
  uint8_t b[6];
};

mac6 mac_of(uint32_t n) {
  return mac6{{0x02, 0x4e, static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
               static_cast<uint8_t>(n), 0x01}};
}

std::string text_of(const mac6 &m) {
  char t[18];
  snprintf(t, sizeof t, "%02x:%02x:%02x:%02x:%02x:%02x", m.b[0], m.b[1], m.b[2], m.b[3], m.b[4],
           m.b[5]);
  return t;
}

void take_from(const v6 &src, const v6 &dst, const mac6 &m) {
  const std::vector<uint8_t> p = packet(src, dst);
  origin_take_frame(p.data(), p.size(), kIfindex, m.b);
}

// The origin given to the datagram a socket on the mDNS port reads from src
// (the one packet() carries).
std::string origin_read(const v6 &src, const v6 &dst) {
  sockaddr_in6 from{};
  from.sin6_family = AF_INET6;
  from.sin6_port = htons(kPort);
  memcpy(&from.sin6_addr, src.b, 16);
  origin_dgram meta;
  meta.ifindex = kIfindex;
  meta.dst_family = AF_INET6;
  memcpy(meta.dst, dst.b, 16);
  meta.dst_port = kPort;
  meta.data = reinterpret_cast<const uint8_t *>(kPayload);
  meta.length = meta.captured = kPayloadLen;
  return origin_of(reinterpret_cast<const sockaddr *>(&from), &meta);
}

// The frame store's clock, stepped by the test alone: a frame outlives
// its window when the test says, however late a busy machine runs it.
std::chrono::steady_clock::time_point g_now;
std::chrono::steady_clock::time_point held_now() { return g_now; }

class FrameStore : public ::testing::Test {
 protected:
  void SetUp() override {
    origin_use_packet_socket(false);
    origin_reset();
    g_now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
    origin_set_clock(held_now);
  }
  void TearDown() override {
    origin_set_clock(nullptr);
    origin_reset();
    lan_known_reset();
    origin_use_packet_socket(true);
  }
  static void step(int ms) { g_now += std::chrono::milliseconds(ms); }
};

}  // namespace

// One host writes frames with its own MAC to a group no socket joined
// (they wait for a datagram that never comes), more than the store holds,
// after a TV's one answer and a printer's twenty: the program, late with
// its sockets, still finds the TV's and the printer's frames; the flooding
// host's oldest went to make room. (The store once let the oldest of all
// go: the TV's answer then counted as from a sender unknown.)
TEST_F(FrameStore, AFloodFromOneMacPushesOutItsOwnFramesFirst) {
  const v6 mdns = addr6("ff02::fb"), nobody = addr6("ff02::99");
  const mac6 tv = mac_of(1), printer = mac_of(2), evil = mac_of(3);
  take_from(source(1), mdns, tv);
  for (uint64_t i = 0; i < 20; i++) take_from(source(0x100 + i), mdns, printer);
  constexpr size_t kOver = 1000;
  for (uint64_t i = 0; i < ORIGIN_FRAMES_MAX + kOver; i++)
    take_from(source(0x10000 + i), nobody, evil);
  EXPECT_EQ(origin_frames(), ORIGIN_FRAMES_MAX);
  EXPECT_EQ(origin_work().pushed_out, kOver + 21);
  EXPECT_EQ(origin_read(source(1), mdns), text_of(tv));
  for (uint64_t i = 0; i < 20; i++)
    EXPECT_EQ(origin_read(source(0x100 + i), mdns), text_of(printer)) << i;
  // The flood's oldest frames are the ones gone, its newest are there.
  EXPECT_EQ(origin_read(source(0x10000), nobody), ORIGIN_UNKNOWN);
  EXPECT_EQ(origin_read(source(0x10000 + ORIGIN_FRAMES_MAX + kOver - 1), nobody), text_of(evil));
}

// The same flood from a few dozen MACs (a host that writes frames with
// MACs of its choosing): each holds far more than the TV, and gives way
// first.
TEST_F(FrameStore, AFloodFromAFewDozenMacsGivesWayFirst) {
  const v6 mdns = addr6("ff02::fb"), nobody = addr6("ff02::99");
  const mac6 tv = mac_of(1);
  take_from(source(1), mdns, tv);
  take_from(source(2), mdns, tv);
  for (uint64_t i = 0; i < 2 * ORIGIN_FRAMES_MAX; i++)
    take_from(source(0x10000 + i), nobody, mac_of(0x100 + static_cast<uint32_t>(i % 64)));
  EXPECT_EQ(origin_frames(), ORIGIN_FRAMES_MAX);
  EXPECT_EQ(origin_read(source(1), mdns), text_of(tv));
  EXPECT_EQ(origin_read(source(2), mdns), text_of(tv));
}

// A flood over as many MACs as the store holds frames, each one frame:
// no MAC stands out, and the oldest of all go, as they would with no
// choice at all. A device that sent twenty frames after the flood began
// keeps them while older frames are there to go; it is not the first to
// lose them for holding more than any one flooding MAC.
TEST_F(FrameStore, AFloodOverManyMacsLetsTheOldestGo) {
  const v6 mdns = addr6("ff02::fb"), nobody = addr6("ff02::99");
  const mac6 tv = mac_of(1);
  uint32_t n = 0x1000;
  for (uint64_t i = 0; i < 4000; i++, n++) take_from(source(n), nobody, mac_of(n));
  for (uint64_t i = 0; i < 20; i++) take_from(source(0x100 + i), mdns, tv);
  const uint64_t to_full = ORIGIN_FRAMES_MAX - 4020;
  for (uint64_t i = 0; i < to_full + 100; i++, n++) take_from(source(n), nobody, mac_of(n));
  EXPECT_EQ(origin_frames(), ORIGIN_FRAMES_MAX);
  EXPECT_EQ(origin_work().pushed_out, 100u);
  for (uint64_t i = 0; i < 20; i++)
    EXPECT_EQ(origin_read(source(0x100 + i), mdns), text_of(tv)) << i;
  EXPECT_EQ(origin_read(source(0x1000), nobody), ORIGIN_UNKNOWN);
  EXPECT_EQ(origin_read(source(0x1000 + 100), nobody), text_of(mac_of(0x1000 + 100)));
}

// A frame waits ORIGIN_FRAME_WINDOW_MS for its datagram and no longer:
// one read at the window's end is told its sender, one read a millisecond
// later is not (its frame went, and took none of the others with it).
TEST_F(FrameStore, AFrameWaitsItsWindowAndNoLonger) {
  const v6 mdns = addr6("ff02::fb");
  const mac6 tv = mac_of(1), late = mac_of(2);
  take_from(source(1), mdns, tv);
  take_from(source(2), mdns, tv);
  step(ORIGIN_FRAME_WINDOW_MS / 2);
  take_from(source(3), mdns, late);
  step(ORIGIN_FRAME_WINDOW_MS / 2);
  EXPECT_EQ(origin_read(source(1), mdns), text_of(tv));
  step(1);
  EXPECT_EQ(origin_read(source(2), mdns), ORIGIN_UNKNOWN);
  EXPECT_EQ(origin_frames(), 1u);
  EXPECT_EQ(origin_read(source(3), mdns), text_of(late));
}

// The same flood, its frames from made-up MACs (none leased), after the
// answer of a TV the router leased its address: the TV's frame is kept
// however old it is; a device without a lease waits its turn among them.
TEST_F(FrameStore, AFloodOverManyMacsNeverPushesOutALeasedDevice) {
  const v6 mdns = addr6("ff02::fb"), nobody = addr6("ff02::99");
  const mac6 tv = mac_of(1), guest = mac_of(2);
  char v6text[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, source(1).b, v6text, sizeof v6text);
  lan_known_lease(text_of(tv).c_str(), "10.77.0.2", v6text);
  take_from(source(1), mdns, tv);
  take_from(source(2), mdns, guest);
  uint32_t n = 0x1000;
  for (uint64_t i = 0; i < ORIGIN_FRAMES_MAX + 100; i++, n++)
    take_from(source(n), nobody, mac_of(n));
  EXPECT_EQ(origin_frames(), ORIGIN_FRAMES_MAX);
  EXPECT_EQ(origin_read(source(1), mdns), text_of(tv));
  EXPECT_EQ(origin_read(source(2), mdns), ORIGIN_UNKNOWN);
}

// A Wi-Fi extender in bridge mode: the TV behind it is leased its own MAC
// (the DHCP client's), but every frame it sends bears the extender's. As
// long as the TV's MAC shows no frame of its own, its lease does not decide
// whose the datagrams from its address are: they are the extender's own,
// not a forgery in the TV's name, and the address has no holder to refuse
// them for. Once the TV's MAC shows a frame of its own, its lease decides
// again. The honest twins: a device behind the extender that is static, and
// the extender's own leased address, are the extender's.
TEST_F(FrameStore, LeaseOfAMacThatShowsNoFramesOfItsOwnDecidesNothing) {
  const v6 mdns = addr6("ff02::fb");
  const mac6 tv = mac_of(1), extender = mac_of(2);
  char tv6[INET6_ADDRSTRLEN], ext6[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, source(1).b, tv6, sizeof tv6);
  inet_ntop(AF_INET6, source(3).b, ext6, sizeof ext6);
  lan_known_lease(text_of(tv).c_str(), "10.77.0.2", tv6);
  uint8_t holder[6];
  take_from(source(1), mdns, extender);
  EXPECT_FALSE(origin_lease_holder(AF_INET6, source(1).b, holder));
  EXPECT_EQ(origin_read(source(1), mdns), text_of(extender));
  // A static device behind it.
  take_from(source(2), mdns, extender);
  EXPECT_EQ(origin_read(source(2), mdns), text_of(extender));
  // The extender's own lease, and the TV's address when it has one.
  lan_known_lease(text_of(extender).c_str(), "10.77.0.3", ext6);
  take_from(source(3), mdns, extender);
  EXPECT_EQ(origin_read(source(3), mdns), text_of(extender));
  take_from(source(1), mdns, extender);
  EXPECT_EQ(origin_read(source(1), mdns), text_of(extender) + " as " + tv6);
  // The TV shows a frame of its own: its lease decides again.
  take_from(source(1), mdns, tv);
  EXPECT_EQ(origin_read(source(1), mdns), text_of(tv));
  ASSERT_TRUE(origin_lease_holder(AF_INET6, source(1).b, holder));
  EXPECT_EQ(memcmp(holder, tv.b, 6), 0);
}

// A TV the router leased its address roams from the router's own access
// point to a place behind an extender that writes its own MAC into every
// frame: from then on its datagrams come in the extender's frames, and its
// own MAC shows none. Once its MAC showed no frame through two whole search
// passes of each kind while the extender's came from its address, its
// lease no longer decides there (the extender's frames from it are the
// extender's own, as for a device that was behind it from the start); the
// TV's next frame of its own makes it decide again. (The lease decided for
// the 30 minutes after the TV's last frame: every datagram of the roamer
// counted as the extender's writing in its name.) The twin: a host sending
// with its own MAC from the address of a TV that is present (its frames
// come at each pass) never takes it, however many passes go by; nor do
// passes of one kind alone, which a device of the other kind never answers.
TEST_F(FrameStore, LeaseOfADeviceThatLeftItsAddressDecidesNothing) {
  const v6 mdns = addr6("ff02::fb");
  const mac6 tv = mac_of(1), extender = mac_of(2), squatter = mac_of(3);
  char tv6[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, source(1).b, tv6, sizeof tv6);
  lan_known_lease(text_of(tv).c_str(), "10.77.0.2", tv6);
  const auto passes = [](int mdns_n, int ssdp_n) {
    for (int i = 0; i < mdns_n; i++) lan_known_pass(LAN_PASS_MDNS);
    for (int i = 0; i < ssdp_n; i++) lan_known_pass(LAN_PASS_SSDP);
  };
  const auto from = [&](const mac6 &m) {
    take_from(source(1), mdns, m);
    return origin_read(source(1), mdns);
  };
  uint8_t holder[6];
  passes(1, 1);
  EXPECT_EQ(from(tv), text_of(tv));
  // The twin first: the TV answers every pass.
  for (int i = 0; i < 8; i++) {
    EXPECT_EQ(from(squatter), text_of(squatter) + " as " + tv6);
    passes(1, 1);
    EXPECT_EQ(from(tv), text_of(tv));
  }
  // The TV roams: only the extender's frames come from its address.
  EXPECT_EQ(from(extender), text_of(extender) + " as " + tv6);
  passes(6, 0);
  EXPECT_EQ(from(extender), text_of(extender) + " as " + tv6);
  passes(0, 2);
  EXPECT_EQ(from(extender), text_of(extender) + " as " + tv6);
  EXPECT_TRUE(origin_lease_holder(AF_INET6, source(1).b, holder));
  passes(0, 1);
  EXPECT_FALSE(origin_lease_holder(AF_INET6, source(1).b, holder));
  EXPECT_EQ(from(extender), text_of(extender));
  EXPECT_EQ(from(extender), text_of(extender));
  // Back on the router's access point.
  EXPECT_EQ(from(tv), text_of(tv));
  ASSERT_TRUE(origin_lease_holder(AF_INET6, source(1).b, holder));
  EXPECT_EQ(memcmp(holder, tv.b, 6), 0);
  EXPECT_EQ(from(extender), text_of(extender) + " as " + tv6);
}

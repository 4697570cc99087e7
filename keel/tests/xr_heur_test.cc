// Protocol heuristics on hand-made payloads: every protocol's main case,
// the documented edges, and every truncation of each sample.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "xr.h"
#include "xr_cases.h"
#include "xr_test_util.h"

using namespace xrtest;

namespace {

// Appends the parts in the order given, so each sample reads left to right as its wire layout; an
// empty list gives an empty vector.
std::vector<u8> Cat(std::initializer_list<std::vector<u8>> parts) {
  std::vector<u8> out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Big-endian, keeping only the low 16 bits: Be16(0x1234) gives {0x12, 0x34}, and bits above bit 15
// are dropped by the u8 casts.
std::vector<u8> Be16(unsigned v) { return {static_cast<u8>(v >> 8), static_cast<u8>(v)}; }
// Three big-endian bytes, as the 24-bit handshake lengths need: Be24(40) gives {0, 0, 40}.
std::vector<u8> Be24(unsigned v) {
  return {static_cast<u8>(v >> 16), static_cast<u8>(v >> 8), static_cast<u8>(v)};
}

// A TLS 1.2 ClientHello record; name_len_delta changes the name length
// field of the server-name entry only.
std::vector<u8> ClientHello(const std::string &name, int name_len_delta = 0,
                            bool other_entry_first = false) {
  // Stays empty for an empty name, so the hello then carries only the groups extension and no
  // server-name extension at all.
  std::vector<u8> ext;
  if (!name.empty()) {
    // The entry is name type 0, a 2-byte length and the name bytes. The delta changes only the
    // length, not the bytes: "example.com" with delta 1 writes 12 while 11 bytes follow, and delta
    // 0xFFFF - 11 writes 0xFFFF.
    std::vector<u8> entry = Cat({{0}, Be16(static_cast<unsigned>(static_cast<int>(name.size()) +
                                                                  name_len_delta)),
                                 Bytes(name)});
    // The type-7 "xyz" entry goes first, so the name is only found by stepping over an entry of
    // another type; both entries count in the list length.
    if (other_entry_first) entry = Cat({{7}, Be16(3), Bytes("xyz"), entry});
    // The server-name list length covers every entry, including the extra one.
    std::vector<u8> list = Cat({Be16(static_cast<unsigned>(entry.size())), entry});
    // Extension type 0 (server name) with its 2-byte extension length.
    ext = Cat({Be16(0), Be16(static_cast<unsigned>(list.size())), list});
  }
  // a supported-groups extension before the name, so the walk steps over one
  std::vector<u8> groups = Cat({Be16(10), Be16(4), Be16(2), Be16(23)});
  // The groups extension comes first, so the name is the second extension walked.
  std::vector<u8> exts = Cat({groups, ext});
  // Version 3,3, a 32-byte random, an empty session id, 4 bytes of cipher suites, one compression
  // method (0), then the extension block with its 2-byte length.
  std::vector<u8> body = Cat({{3, 3}, std::vector<u8>(32, 0xAA), {0}, Be16(4), {0x13, 1, 0, 0x2f},
                              {1, 0}, Be16(static_cast<unsigned>(exts.size())), exts});
  // Handshake type 1 with a 24-bit length of the body.
  std::vector<u8> hs = Cat({{1}, Be24(static_cast<unsigned>(body.size())), body});
  // Record type 22, version 3,1, then the 2-byte record length, which equals the bytes that
  // follow.
  return Cat({{22, 3, 1}, Be16(static_cast<unsigned>(hs.size())), hs});
}

// A DTLS record (type 22, version 0xfe 0xfd, epoch 0, 6-byte sequence 0) holding a whole
// unfragmented handshake of type 1: fragment offset 0 and fragment length equal to the 40-byte
// body length.
std::vector<u8> DtlsHello() {
  std::vector<u8> body(40, 0x11);
  std::vector<u8> hs = Cat({{1}, Be24(static_cast<unsigned>(body.size())), Be16(0), Be24(0),
                            Be24(static_cast<unsigned>(body.size())), body});
  return Cat({{22, 0xfe, 0xfd}, Be16(0), std::vector<u8>(6, 0),
              Be16(static_cast<unsigned>(hs.size())), hs});
}

// Always 20 bytes: type, the length field exactly as given, four cookie bytes or {1, 2, 3, 4}, and
// 12 bytes of 7. No attributes follow, so any nonzero length_field claims bytes that are not
// there.
std::vector<u8> StunUdp(u16 type, u16 length_field, bool cookie) {
  std::vector<u8> p = Cat({Be16(type), Be16(length_field)});
  std::vector<u8> c = cookie ? std::vector<u8>{0x21, 0x12, 0xa4, 0x42} : std::vector<u8>{1, 2, 3, 4};
  return Cat({p, c, std::vector<u8>(12, 7)});
}

// Exactly 40 bytes: the 27-byte request line, the 11-byte Host line and the closing blank line.
const std::string kGet40 = "GET /abcdefghijk HTTP/1.1\r\nHost: a.b\r\n\r\n";

// One heuristic sample: count0 and count1 go to env.count[0] and [1], and expect must be
// ascending, because Bits lists bits in ascending order.
struct HCase {
  const char *name;
  u32 kind;
  u32 dir;
  u16 count0, count1;
  u16 server_port;
  std::vector<unsigned> preset;  // flag bits set before the packet
  std::vector<u8> payload;
  std::vector<unsigned> expect;  // heuristic flag bits (0-16) set after
};

// Owns a heap copy of exactly the payload's size, so that a read past its
// end is caught by the sanitizer build.
struct Packet {
  std::unique_ptr<u8[]> buf;
  xr_ctx ctx{};
  Env env;

  // Flags are preset before env.Build(); the payload pointer and length are set after it, so they
  // replace whatever Build put in pv; only then are both views copied into ctx and the heuristics
  // run.
  Packet(const HCase &c, size_t len) {
    env.kind = c.kind;
    env.dir = c.dir;
    env.count[0] = c.count0;
    env.count[1] = c.count1;
    env.server_port = c.server_port;
    for (unsigned b : c.preset) xr_flag_set(env.flags, b);
    env.Build();
    // A zero-length cut gets a null payload pointer, so the n = 0 truncation also tests a null
    // payload.
    buf.reset(len ? new u8[len] : nullptr);
    if (len) std::memcpy(buf.get(), c.payload.data(), len);
    env.pv.payload = buf.get();
    env.pv.payload_len = static_cast<s32>(len);
    ctx.cv = env.cv;
    ctx.pv = env.pv;
    xr_heuristics(&ctx);
  }
  // Only bits 0 to 16 are reported; a flag above 16 never affects the comparison.
  std::vector<unsigned> Bits() const {
    std::vector<unsigned> v;
    for (unsigned b = 0; b <= 16; b++)
      if (xr_flag_test(env.flags, b)) v.push_back(b);
    return v;
  }
  // The end is inclusive, so a pointer one past the last byte passes: a server name ending exactly
  // at the payload end is accepted.
  bool Inside(const u8 *p) const {
    return p >= buf.get() && p <= buf.get() + env.pv.payload_len;
  }
};

class XrHeur : public ::testing::TestWithParam<HCase> {
 protected:
  // xr_init runs once for the suite, before any sample.
  static void SetUpTestSuite() { xr_init(); }
};

TEST_P(XrHeur, Flags) {
  const HCase &c = GetParam();
  Packet p(c, c.payload.size());
  EXPECT_EQ(p.Bits(), c.expect);
}

// Every prefix of the sample: no read outside it, and pointers stay inside.
TEST_P(XrHeur, EveryTruncation) {
  const HCase &c = GetParam();
  // Includes n = 0 and the whole sample. Flags are not checked on cuts, only that every pointer
  // set lies within the cut copy.
  for (size_t n = 0; n <= c.payload.size(); n++) {
    Packet p(c, n);
    // Both the start and the end of the server name must lie in the cut, so a name whose length
    // runs past the payload fails here.
    if (p.ctx.sni) {
      EXPECT_TRUE(p.Inside(p.ctx.sni) && p.Inside(p.ctx.sni + p.ctx.sni_len)) << n;
    }
    // These pointers carry no length, so only their start is checked.
    for (const u8 *q : {p.ctx.host, p.ctx.user_agent, p.ctx.request_line, p.ctx.content_type,
                        p.ctx.content_disposition})
      if (q) {
        EXPECT_TRUE(p.Inside(q)) << n;
      }
  }
}

const u16 T = XR_KIND_TCP, U = XR_KIND_UDP;

// 0x81 is RTP version 2 with a report count of 1, type 201 is a receiver report, and a length of 7
// words means (7 + 1) * 4 = 32 bytes. The cases expect flag 7 at 32 bytes and none at 31.
std::vector<u8> Rtcp(size_t len) {
  std::vector<u8> p = {0x81, 201, 0, 7};
  p.resize(len, 0x33);
  return p;
}

// 0x90 is version 2 with the extension bit set, then payload type 96, sequence 1, 8 bytes of
// timestamp and source, and the extension header: the profile, a length of one word and four
// bytes.
std::vector<u8> Rtp(u16 profile) {
  return Cat({{0x90, 96}, Be16(1), std::vector<u8>(8, 2), Be16(profile), Be16(1), {1, 2, 3, 4}});
}

// 40 zero bytes with only the first set: 0x60 carries IP version nibble 6, while 0x45 carries 4
// and is expected to set no flag.
std::vector<u8> Teredo(u8 first) {
  std::vector<u8> p(40, 0);
  p[0] = first;
  return p;
}

INSTANTIATE_TEST_SUITE_P(Samples, XrHeur, ::testing::Values(
    HCase{"Get40Host", T, 1, 7, 1, 80, {}, Bytes(kGet40), {8, 15}},
    HCase{"Get40Direction0", T, 0, 1, 1, 80, {}, Bytes(kGet40), {}},
    HCase{"Get20", T, 1, 0, 1, 80, {}, Bytes("GET /abcdefghijklmno"), {}},
    HCase{"GetUserAgent", T, 1, 0, 1, 80, {},
          Bytes("GET / HTTP/1.1\r\nHost: x.org\r\nUser-Agent: curl/8\r\n\r\n"), {8, 15, 16}},
    HCase{"PostNoHeaders", T, 1, 0, 1, 80, {}, Bytes("POST /form HTTP/1.1\r\n\r\n"), {8}},
    HCase{"HeadAndPut", T, 1, 0, 1, 80, {}, Bytes("HEAD / HTTP/1.1\r\nHost: h\r\n\r\nxxxx"),
          {8, 15}},
    HCase{"DeleteIsNotARequest", T, 1, 0, 1, 80, {}, Bytes("DELETE / HTTP/1.1\r\nHost: h\r\n\r\n"),
          {}},
    HCase{"ResponseImage", T, 0, 1, 1, 80, {8},
          Bytes("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 5\r\n\r\n"), {8, 10}},
    HCase{"ResponseText", T, 0, 1, 1, 80, {8},
          Bytes("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 5\r\n\r\n"), {8, 9}},
    HCase{"ResponseHeaderNameAnyCase", T, 0, 1, 1, 80, {8},
          Bytes("HTTP/1.0 200 OK\r\nServer: SimpleHTTP/0.6\r\nContent-type: text/html\r\n\r\n"),
          {8, 9}},
    HCase{"RequestHeaderNamesAnyCase", T, 1, 0, 1, 80, {},
          Bytes("GET / HTTP/1.1\r\nhost: x.org\r\nuser-agent: go\r\n\r\n"), {8, 15, 16}},
    HCase{"ResponseVideoAudio", T, 0, 1, 1, 80, {8},
          Bytes("HTTP/1.0 200 OK\r\nContent-Type: audio/ogg\r\nContent-Length: 5\r\n\r\n"), {8, 12}},
    HCase{"ResponseAttachment", T, 0, 1, 1, 80, {8},
          Bytes("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                "Content-Disposition: attachment; filename=a.bin\r\n\r\n"),
          {8, 13, 14}},
    HCase{"ResponseAttachmentNoBlank", T, 0, 1, 1, 80, {8},
          Bytes("HTTP/1.1 200 OK\r\nContent-Disposition:attachment\r\nContent-Type: video/mp4\r\n\r\n"),
          {8, 11, 14}},
    HCase{"ResponseInline", T, 0, 1, 1, 80, {8},
          Bytes("HTTP/1.1 200 OK\r\nContent-Disposition: inline\r\nContent-Type: video/mp4\r\n\r\n"),
          {8, 11}},
    HCase{"ResponseNotFirstPacket", T, 0, 2, 1, 80, {8},
          Bytes("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 5\r\n\r\n"), {8}},
    HCase{"ResponseWithoutRequest", T, 0, 1, 1, 80, {},
          Bytes("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 5\r\n\r\n"), {}},
    HCase{"TlsHello", T, 1, 0, 1, 443, {}, ClientHello("example.com"), {1}},
    // a record of just the handshake header: the hello is whole at 9 bytes
    HCase{"TlsHelloEmptyHandshake", T, 1, 0, 1, 443, {}, {22, 3, 1, 0, 4, 1, 0, 0, 0}, {1}},
    HCase{"TlsHelloHandshakeBeyondPayload", T, 1, 0, 1, 443, {}, {22, 3, 1, 0, 4, 1, 0, 0, 1}, {}},
    HCase{"TlsHelloSeenBefore", T, 1, 0, 2, 443, {1}, Bytes(kGet40), {1}},
    HCase{"TlsHelloDirection0", T, 0, 2, 1, 443, {}, ClientHello("example.com"), {}},
    HCase{"SslV2Hello", T, 1, 0, 1, 443, {},
          Cat({{0x80, 0x2e, 0x01, 0x03, 0x01}, std::vector<u8>(43, 0)}), {1, 2}},
    HCase{"TcpFramedStun", T, 1, 0, 1, 3478, {},
          Cat({Be16(20), Be16(1), Be16(0), {0x21, 0x12, 0xa4, 0x42}, std::vector<u8>(12, 1)}), {5}},
    HCase{"TcpPlainStun", T, 1, 0, 1, 3478, {}, StunUdp(1, 0, true), {5}},
    HCase{"TcpStunSecondByte0x40", T, 1, 0, 1, 3478, {}, StunUdp(0x0040, 0, true), {}},
    HCase{"UdpStun", U, 1, 0, 1, 3478, {}, StunUdp(1, 0, true), {5}},
    HCase{"UdpStunLengthMismatch", U, 1, 0, 1, 3478, {}, StunUdp(1, 4, true), {}},
    HCase{"UdpStunBindingNoCookie", U, 1, 0, 1, 3478, {}, StunUdp(0x0101, 0, false), {5}},
    HCase{"UdpStunAfterNinthPacket", U, 1, 0, 10, 3478, {}, StunUdp(1, 0, true), {}},
    HCase{"UdpStunDirection0", U, 0, 9, 12, 3478, {}, StunUdp(1, 0, true), {5}},
    HCase{"DtlsHello", U, 1, 0, 1, 4433, {}, DtlsHello(), {3}},
    HCase{"DtlsAppData", U, 1, 0, 2, 4433, {},
          Cat({{23, 0xfe, 0xfd}, std::vector<u8>(8, 0), Be16(4), {1, 2, 3, 4}}), {3}},
    HCase{"DtlsUnknownType", U, 1, 0, 2, 4433, {},
          Cat({{27, 0xfe, 0xfd}, std::vector<u8>(8, 0), Be16(4), {1, 2, 3, 4}}), {}},
    HCase{"RtcpReceiverReport", U, 1, 0, 2, 5004, {}, Rtcp(32), {7}},
    HCase{"RtcpShort", U, 1, 0, 2, 5004, {}, Rtcp(31), {}},
    HCase{"RtpExtension", U, 1, 0, 2, 5004, {}, Rtp(0xBEDE), {6}},
    HCase{"RtpTwoByteExtension", U, 1, 0, 2, 5004, {}, Rtp(0x1003), {6}},
    HCase{"RtpOtherProfile", U, 1, 0, 2, 5004, {}, Rtp(0x2000), {}},
    HCase{"Teredo", U, 1, 0, 1, 3544, {}, Teredo(0x60), {0}},
    HCase{"TeredoIPv6AtByte13", U, 1, 0, 1, 3544, {},
          Cat({std::vector<u8>(13, 0), {0x60}, std::vector<u8>(26, 0)}), {0}},
    HCase{"TeredoNotIPv6", U, 1, 0, 1, 3544, {}, Teredo(0x45), {}},
    HCase{"TeredoSecondPacket", U, 1, 0, 2, 3544, {}, Teredo(0x60), {}}),
    [](const ::testing::TestParamInfo<HCase> &i) { return std::string(i.param.name); });

// TCP, direction 1 and port 443 with no preset flags; the expected bits stay empty because only
// the pointer tests use it.
HCase Tcp1(std::vector<u8> p) { return HCase{"", T, 1, 0, 1, 443, {}, std::move(p), {}}; }

TEST(XrHeurPointers, HostPointsAtTheBlankBeforeTheValue) {
  xr_init();
  Packet p(Tcp1(Bytes(kGet40)), kGet40.size());
  ASSERT_NE(p.ctx.host, nullptr);
  // Host points at the blank after the colon, so the first 4 bytes read " a.b".
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(p.ctx.host), 4), " a.b");
  // buf + 4 is the byte just past "GET ", the start of the path.
  EXPECT_EQ(p.ctx.request_line, p.buf.get() + 4);
  EXPECT_EQ(p.ctx.user_agent, nullptr);
}

TEST(XrHeurPointers, ServerName) {
  xr_init();
  std::vector<u8> hello = ClientHello("example.com");
  Packet p(Tcp1(hello), hello.size());
  ASSERT_NE(p.ctx.sni, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(p.ctx.sni),
                        static_cast<size_t>(p.ctx.sni_len)),
            "example.com");
}

TEST(XrHeurPointers, ServerNameAfterAnotherEntry) {
  xr_init();
  std::vector<u8> hello = ClientHello("example.com", 0, true);
  Packet p(Tcp1(hello), hello.size());
  ASSERT_NE(p.ctx.sni, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(p.ctx.sni),
                        static_cast<size_t>(p.ctx.sni_len)),
            "example.com");
}

TEST(XrHeurPointers, ServerNameLongerThanPayloadIsNotTaken) {
  xr_init();
  // Delta 1 claims one byte past the payload, 40 claims many more, and 0xFFFF - 11 pushes the
  // length field to its largest value, 0xFFFF.
  for (int delta : {1, 40, 0xFFFF - 11}) {
    std::vector<u8> hello = ClientHello("example.com", delta);
    Packet p(Tcp1(hello), hello.size());
    // The hello is still recognised even though its name is refused; the flag is read back through
    // env, whose flags the heuristics write.
    EXPECT_TRUE(p.env.Flag(XR_FL_TLS_HELLO)) << delta;
    EXPECT_EQ(p.ctx.sni, nullptr) << delta;
  }
}

TEST(XrHeurPointers, HelloWithoutServerName) {
  xr_init();
  // With an empty name no server-name extension is built, so sni must stay null while the hello
  // flag is set.
  std::vector<u8> hello = ClientHello("");
  Packet p(Tcp1(hello), hello.size());
  EXPECT_TRUE(p.env.Flag(XR_FL_TLS_HELLO));
  EXPECT_EQ(p.ctx.sni, nullptr);
}

TEST(XrHeurPointers, ContentPointers) {
  xr_init();
  std::string r = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Disposition: attachment\r\n\r\n";
  // Direction 0 with count0 1 and flag 8 preset, the same setup under which the response cases are
  // classified.
  HCase c{"", T, 0, 1, 1, 80, {8}, Bytes(r), {}};
  Packet p(c, r.size());
  ASSERT_NE(p.ctx.content_type, nullptr);
  // Like Host, the content pointers point at the blank after the colon, not at the value's first
  // letter.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(p.ctx.content_type), 5), " text");
  ASSERT_NE(p.ctx.content_disposition, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(p.ctx.content_disposition), 11),
            " attachment");
}

// The rules see the server name through cursor source 7.
TEST(XrHeurPointers, RulesReadServerName) {
  xr_init();
  Env env;
  env.server_port = 443;
  // The whole hello is given as the payload, and the scan runs with server port 443.
  env.payload = ClientHello("example.com");
  Recorder rec = Scan(xr_tls_sni, sizeof(xr_tls_sni), env);
  EXPECT_EQ(Sids(rec), std::vector<u16>({1}));
  // The recorder must receive exactly the 11 name bytes, not the rest of the hello.
  EXPECT_EQ(rec.sni, "example.com");
}

}  // namespace

namespace {

// The single tests the module reuses, on whole samples and every cut of them.
TEST(XrHeurPredicates, WholeAndCut) {
  // One predicate under test: a name for messages, the predicate itself taking a pointer and a
  // signed length, and a sample it accepts.
  struct P {
    const char *name;
    int (*fn)(const u8 *, s32);
    std::vector<u8> sample;
  } preds[] = {
      {"framed", xr_stun_tcp_framed,
       Cat({Be16(20), Be16(1), Be16(0), {0x21, 0x12, 0xa4, 0x42}, std::vector<u8>(12, 1)})},
      {"plain", xr_stun_tcp_plain, StunUdp(1, 0, true)},
      {"udp", xr_stun_udp, StunUdp(0x0111, 0, false)},
      {"sslv2", xr_sslv2_hello, Cat({{0x80, 0x2e, 0x01, 0x03, 0x01}, std::vector<u8>(43, 0)})},
  };
  for (const auto &p : preds) {
    EXPECT_EQ(p.fn(p.sample.data(), static_cast<s32>(p.sample.size())), 1) << p.name;
    // A null pointer must return 0 even when the length claims 40 bytes.
    EXPECT_EQ(p.fn(nullptr, 40), 0) << p.name;
    // Every proper prefix, from 0 bytes up to one short of the sample, must be refused, so each
    // predicate needs its whole sample length.
    for (size_t n = 0; n < p.sample.size(); n++) {
      // At least one byte is allocated so new[] never sees a zero size; the length passed is still
      // n, and the heap block is exactly that size for the sanitizer.
      std::unique_ptr<u8[]> cut(new u8[n ? n : 1]);
      if (n) std::memcpy(cut.get(), p.sample.data(), n);
      EXPECT_EQ(p.fn(cut.get(), static_cast<s32>(n)), 0) << p.name << " cut at " << n;
    }
  }
}

}  // namespace

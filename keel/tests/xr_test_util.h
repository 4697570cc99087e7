// Shared set-up of the interpreter tests: a connection and a packet as the
// keel core would hand them over, and a recording match callback.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "xr.h"

namespace xrtest {

struct Match {
  u16 sid;
  u32 action;
  u8 qos;
  u8 type;
  u8 cont;
};

inline std::vector<u8> Bytes(const std::string &s) { return std::vector<u8>(s.begin(), s.end()); }

// A TCP connection from 192.168.1.10:50000 to 93.184.216.34:80 and one packet
// of it. Direction 1 is client to server; direction 0 swaps the endpoints.
struct Env {
  u8 flags[XR_FLAG_BYTES] = {};
  u8 client[16] = {192, 168, 1, 10};
  u8 server[16] = {93, 184, 216, 34};
  std::vector<u8> payload;
  std::vector<u8> hdr;
  std::vector<u8> saved = Bytes("SAVD");
  xr_conn_view cv{};
  xr_pkt_view pv{};

  u32 kind = XR_KIND_TCP;
  u32 family = 1;
  u32 dir = 1;
  u16 count[2] = {7, 3};
  u16 count2[2] = {5, 6};
  u16 client_port = 50000;
  u16 server_port = 80;

  void UseIPv6() {
    const u8 c6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
    const u8 s6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    std::memcpy(client, c6, 16);
    std::memcpy(server, s6, 16);
    family = 2;
  }

  // Builds the views; the payload and header vectors must not change after.
  void Build() {
    cv = xr_conn_view{};
    cv.kind = kind;
    cv.family = family;
    cv.a = {client, client_port};
    cv.b = {server, server_port};
    cv.saved = saved.empty() ? nullptr : saved.data();
    cv.saved_len = static_cast<s32>(saved.size());
    cv.flags = flags;
    pv = xr_pkt_view{};
    pv.dir = dir;
    xr_ep c{client, client_port}, s{server, server_port};
    pv.first = dir == 1 ? c : s;
    pv.second = dir == 1 ? s : c;
    pv.count[0] = count[0];
    pv.count[1] = count[1];
    pv.count2[0] = count2[0];
    pv.count2[1] = count2[1];
    pv.hdr = hdr.empty() ? nullptr : hdr.data();
    pv.hdr_len = static_cast<s32>(hdr.size());
    pv.payload = payload.empty() ? nullptr : payload.data();
    pv.payload_len = static_cast<s32>(payload.size());
  }

  bool Flag(unsigned bit) const { return xr_flag_test(flags, bit); }
};

struct Recorder {
  std::vector<Match> matches;
  u8 answer = 1;
  // What the callback saw of the context (HTTP and TLS pointers).
  std::string sni, host;
};

inline u8 RecordMatch(xr_ctx *ctx, xr_match *m, int cont) {
  auto *r = static_cast<Recorder *>(m->user);
  r->matches.push_back({m->sid, m->action, m->qos, m->type, m->cont});
  if (ctx->sni && ctx->sni_len > 0)
    r->sni.assign(reinterpret_cast<const char *>(ctx->sni), static_cast<size_t>(ctx->sni_len));
  return r->answer;
}

inline std::vector<u16> Sids(const Recorder &r) {
  std::vector<u16> v;
  for (const auto &m : r.matches) v.push_back(m.sid);
  return v;
}

// Loads a rule file; the test fails when it is refused.
struct Rules {
  XR_RULES *rules = nullptr;
  int err = 0;
  Rules(const unsigned char *data, size_t size) {
    rules = xr_load(data, static_cast<u32>(size), &err);
  }
  ~Rules() { xr_free(rules); }
  Rules(const Rules &) = delete;
  Rules &operator=(const Rules &) = delete;
};

inline Recorder Scan(const unsigned char *file, size_t size, Env &env,
                     int mode = XR_MODE_ALL, u8 answer = 1) {
  Rules r(file, size);
  Recorder rec;
  rec.answer = answer;
  if (!r.rules) {
    ADD_FAILURE() << "rule file refused: " << r.err;
    return rec;
  }
  env.Build();
  xr_scan(r.rules, mode, &env.cv, &env.pv, RecordMatch, &rec);
  return rec;
}

}  // namespace xrtest

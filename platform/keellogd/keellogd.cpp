// keellogd (stand-in): the framework's log daemon as keelctl starts and
// asks it, and as flowlogk feeds it.
//
//   keellogd --sock-file PATH --max-cache-size MIB [-f]
//
// It opens a generic-netlink socket, writes its port id (4 bytes, host
// order) into /proc/flowlogk/malnl_userpid and keeps every VtxLog record
// flowlogk sends (family "vtxlog_notify", command 1, attribute 1), oldest
// first, in a cache of at most MIB MiB (1 MiB when 0 or less, at most
// 1024; the oldest records go first). Records whose lengths do not add up are counted and
// dropped.
//
// One JSON request per connection on the stream socket --sock-file; every
// reply is {"return":N,"r":{...}}:
//   {"category":"log","method":"get","type":T,"offset":O,"count":C,
//    "loglevel":L}     r = {"total":N,"offset":O,"count":n,"logs":[...]}:
//                      records of level <= L, from the O-th, at most C
//   "flush"            the same, and the records returned leave the cache
//   "clear"            r = {"cleared":N}
//   "get-max-size2"    r = {"size":MIB}
//   "set-max-size" with "size"   r = {"size":MIB}
// A log entry: {"level","w1","family","b3","mac","src","sport","dst",
// "dport","b9","b10","b11","w12","text1","text2"}. Anything else gets
// return -1. It goes to the background unless -f is given; SIGINT or
// SIGTERM ends it.
//
// For tests, per node:
//   /tmp/.keellogd/journal   "start <args>", "port <n>", "request <text>",
//                            "bad <length>", "exit" lines
//   /tmp/.keellogd.fail      word "start": exit 1 at once
#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "keel_standin.h"

namespace {

constexpr const char *kStateDir = "/tmp/.keellogd";
constexpr const char *kJournal = "/tmp/.keellogd/journal";
constexpr const char *kFailFile = "/tmp/.keellogd.fail";
constexpr const char *kPortFile = "/proc/flowlogk/malnl_userpid";
constexpr const char *kFamily = "vtxlog_notify";
// The byte limit passed to read_request for one request.
constexpr size_t kRequestMax = 64 * 1024;
// Wire layout: w1 at 0, the following-length at 4, then level, family and b3 at 8–10, mac at 11,
// src at 17, sport at 33, dst at 35, dport at 51, b9–b11 at 53–55, w12 at 56 and len1 at 58.
// text1, a u16 len2 and text2 follow.
constexpr size_t kRecordHead = 60;  // up to and with len1

// Set by the handler and tested by serve's loop; the 500 ms poll timeout bounds how long a signal
// goes unnoticed.
volatile sig_atomic_t g_signal = 0;
void on_signal(int sig) { g_signal = sig; }

void journal(const std::string &line) { keel_standin::journal(kStateDir, kJournal, line); }

using json_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// ---- records

struct record {
  // Decoded record fields; multi-byte values are kept in host byte order exactly as copied off the
  // wire.
  uint32_t w1 = 0;
  uint8_t level = 0, family = 0, b3 = 0, b9 = 0, b10 = 0, b11 = 0;
  uint8_t mac[6] = {};
  uint8_t src[16] = {}, dst[16] = {};
  uint16_t sport = 0, dport = 0, w12 = 0;
  std::string text1, text2;
  size_t bytes = 0;  // its size on the wire, for the cache limit
};

// memcpy reads a value from any alignment, with no byte-order conversion.
template <typename T>
T get(const uint8_t *p) {
  T v;
  memcpy(&v, p, sizeof(v));
  return v;
}

// Decodes one record; false when its lengths do not add up.
bool decode(const uint8_t *p, size_t len, record *r) {
  // The smallest valid record is 62 bytes: the fixed header plus the len2 field, with both texts
  // empty.
  if (len < kRecordHead + 2) return false;
  uint32_t follows = get<uint32_t>(p + 4);
  // The length field counts the bytes after the first 8, so a 70-byte record must carry 62.
  if (follows != len - 8) return false;
  uint16_t len1 = get<uint16_t>(p + 58);
  // len1 must leave room for the 2-byte len2 field after text1.
  if (len1 > len - kRecordHead - 2) return false;
  uint16_t len2 = get<uint16_t>(p + kRecordHead + len1);
  // len2 must use up exactly the rest. With len 70 and len1 3, len2 must be 70-60-2-3 = 5.
  if (static_cast<size_t>(len2) != len - kRecordHead - 2 - len1) return false;
  r->w1 = get<uint32_t>(p);
  r->level = p[8];
  r->family = p[9];
  r->b3 = p[10];
  memcpy(r->mac, p + 11, 6);
  memcpy(r->src, p + 17, 16);
  r->sport = get<uint16_t>(p + 33);
  memcpy(r->dst, p + 35, 16);
  r->dport = get<uint16_t>(p + 51);
  r->b9 = p[53];
  r->b10 = p[54];
  r->b11 = p[55];
  r->w12 = get<uint16_t>(p + 56);
  r->text1.assign(reinterpret_cast<const char *>(p + kRecordHead), len1);
  r->text2.assign(reinterpret_cast<const char *>(p + kRecordHead + 2 + len1), len2);
  r->bytes = len;
  return true;
}

// Family 4 formats the first 4 bytes as IPv4; any other value is read as IPv6. If formatting
// fails, the result is an empty string.
std::string addr_text(uint8_t family, const uint8_t *a) {
  char buf[INET6_ADDRSTRLEN] = "";
  inet_ntop(family == 4 ? AF_INET : AF_INET6, a, buf, sizeof(buf));
  return buf;
}

// A text as JSON can carry it: bytes that are not printable ASCII as \xHH.
std::string safe_text(const std::string &s) {
  // A backslash is escaped too, so every "\x" in the output marks an escape. A newline becomes
  // "\x0a" and '\\' becomes "\x5c".
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char b[5];
      snprintf(b, sizeof(b), "\\x%02x", c);
      out += b;
    }
  }
  return out;
}

cJSON *record_json(const record &r) {
  cJSON *o = cJSON_CreateObject();
  if (!o) return nullptr;
  // 17 characters plus the terminating NUL.
  char mac[18];
  snprintf(mac, sizeof(mac), "%02x:%02x:%02x:%02x:%02x:%02x", r.mac[0], r.mac[1], r.mac[2],
           r.mac[3], r.mac[4], r.mac[5]);
  cJSON_AddNumberToObject(o, "level", r.level);
  cJSON_AddNumberToObject(o, "w1", r.w1);
  cJSON_AddNumberToObject(o, "family", r.family);
  cJSON_AddNumberToObject(o, "b3", r.b3);
  cJSON_AddStringToObject(o, "mac", mac);
  cJSON_AddStringToObject(o, "src", addr_text(r.family, r.src).c_str());
  cJSON_AddNumberToObject(o, "sport", r.sport);
  cJSON_AddStringToObject(o, "dst", addr_text(r.family, r.dst).c_str());
  cJSON_AddNumberToObject(o, "dport", r.dport);
  cJSON_AddNumberToObject(o, "b9", r.b9);
  cJSON_AddNumberToObject(o, "b10", r.b10);
  cJSON_AddNumberToObject(o, "b11", r.b11);
  cJSON_AddNumberToObject(o, "w12", r.w12);
  cJSON_AddStringToObject(o, "text1", safe_text(r.text1).c_str());
  cJSON_AddStringToObject(o, "text2", safe_text(r.text2).c_str());
  return o;
}

// Records are kept oldest first, and bytes must stay equal to the sum of their bytes fields; add,
// trim, clear and flush all keep it so.
struct cache {
  std::deque<record> records;
  size_t bytes = 0;
  int max_mib = 1;

  // A max_mib of 0 or less means 1 MiB; 4 gives 4194304 bytes.
  size_t limit() const { return static_cast<size_t>(max_mib > 0 ? max_mib : 1) << 20; }
  // Drops records from the front until the total fits. A single record larger than the limit
  // leaves the cache empty.
  void trim() {
    while (!records.empty() && bytes > limit()) {
      bytes -= records.front().bytes;
      records.pop_front();
    }
  }
  void add(record r) {
    bytes += r.bytes;
    records.push_back(std::move(r));
    trim();
  }
};

// ---- netlink

struct nl_socket {
  int fd = -1;
  // port is the port id the kernel assigns at bind; family_id is resolved later by nl_family_id.
  uint32_t port = 0;
  int family_id = -1;
};

bool nl_open(nl_socket *s) {
  s->fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
  if (s->fd < 0) return false;
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  socklen_t len = sizeof(sa);
  // Binding with nl_pid 0 lets the kernel choose the port, and getsockname reads it back.
  if (bind(s->fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0 ||
      getsockname(s->fd, reinterpret_cast<sockaddr *>(&sa), &len) != 0)
    return false;
  s->port = sa.nl_pid;
  // Asks for a 1 MiB receive buffer; the result is not checked.
  int rcvbuf = 1 << 20;
  setsockopt(s->fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
  return true;
}

// The id of the family (the controller's answer), or -1.
int nl_family_id(int fd, const char *name) {
  // A netlink header, a generic-netlink header and room for one family-name attribute; req{}
  // zero-fills the padding.
  struct {
    nlmsghdr nh;
    genlmsghdr gh;
    char attrs[64];
  } req{};
  // The length includes the terminating NUL.
  size_t nlen = strlen(name) + 1;
  nlattr *a = reinterpret_cast<nlattr *>(req.attrs);
  a->nla_type = CTRL_ATTR_FAMILY_NAME;
  a->nla_len = static_cast<uint16_t>(NLA_HDRLEN + nlen);
  memcpy(req.attrs + NLA_HDRLEN, name, nlen);
  // For "vtxlog_notify": nlen 14, nla_len 18, aligned to 20, plus GENL_HDRLEN 4, plus the 16-byte
  // netlink header gives 40.
  req.nh.nlmsg_len = NLMSG_LENGTH(GENL_HDRLEN + NLA_ALIGN(a->nla_len));
  req.nh.nlmsg_type = GENL_ID_CTRL;
  req.nh.nlmsg_flags = NLM_F_REQUEST;
  req.nh.nlmsg_seq = 1;
  req.gh.cmd = CTRL_CMD_GETFAMILY;
  req.gh.version = 1;
  if (send(fd, &req, req.nh.nlmsg_len, 0) < 0) return -1;
  pollfd p{fd, POLLIN, 0};
  // Waits up to 2 s, and only the first datagram received is examined.
  if (poll(&p, 1, 2000) <= 0) return -1;
  std::vector<uint8_t> buf(16384);
  ssize_t n = recv(fd, buf.data(), buf.size(), 0);
  if (n <= 0) return -1;
  size_t left = static_cast<size_t>(n);
  for (nlmsghdr *nh = reinterpret_cast<nlmsghdr *>(buf.data()); NLMSG_OK(nh, left);
       nh = NLMSG_NEXT(nh, left)) {
    if (nh->nlmsg_type != GENL_ID_CTRL || nh->nlmsg_len < NLMSG_LENGTH(GENL_HDRLEN)) continue;
    const uint8_t *q = static_cast<const uint8_t *>(NLMSG_DATA(nh)) + GENL_HDRLEN;
    size_t ql = nh->nlmsg_len - NLMSG_LENGTH(GENL_HDRLEN);
    while (ql >= NLA_HDRLEN) {
      nlattr at;
      memcpy(&at, q, sizeof(at));
      // Stops on an attribute whose length is too short or runs past the message.
      if (at.nla_len < NLA_HDRLEN || at.nla_len > ql) break;
      if ((at.nla_type & NLA_TYPE_MASK) == CTRL_ATTR_FAMILY_ID && at.nla_len >= NLA_HDRLEN + 2)
        return get<uint16_t>(q + NLA_HDRLEN);
      size_t step = NLA_ALIGN(at.nla_len);
      if (step > ql) break;
      q += step;
      ql -= step;
    }
  }
  return -1;
}

// Writes the 4 raw bytes in host order. A missing proc file makes this return false, and main then
// exits 1.
bool write_port(uint32_t port) {
  int fd = open(kPortFile, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write(fd, &port, sizeof(port)) == static_cast<ssize_t>(sizeof(port));
  close(fd);
  return ok;
}

// One non-blocking receive of up to 64 KiB; every message in that datagram is processed.
void nl_receive(const nl_socket &s, cache *c) {
  std::vector<uint8_t> buf(65536);
  ssize_t n = recv(s.fd, buf.data(), buf.size(), MSG_DONTWAIT);
  if (n <= 0) return;
  size_t left = static_cast<size_t>(n);
  for (nlmsghdr *nh = reinterpret_cast<nlmsghdr *>(buf.data()); NLMSG_OK(nh, left);
       nh = NLMSG_NEXT(nh, left)) {
    // Only messages of the resolved family with command 1 are handled, and within them only
    // attributes of type 1 become records.
    if (static_cast<int>(nh->nlmsg_type) != s.family_id ||
        nh->nlmsg_len < NLMSG_LENGTH(GENL_HDRLEN))
      continue;
    const genlmsghdr *gh = static_cast<const genlmsghdr *>(NLMSG_DATA(nh));
    if (gh->cmd != 1) continue;
    const uint8_t *q = reinterpret_cast<const uint8_t *>(gh) + GENL_HDRLEN;
    size_t ql = nh->nlmsg_len - NLMSG_LENGTH(GENL_HDRLEN);
    while (ql >= NLA_HDRLEN) {
      nlattr at;
      memcpy(&at, q, sizeof(at));
      if (at.nla_len < NLA_HDRLEN || at.nla_len > ql) break;
      if ((at.nla_type & NLA_TYPE_MASK) == 1) {
        record r;
        // The payload length without the attribute header; a record that fails to decode is
        // journaled with this length and dropped.
        size_t rl = at.nla_len - NLA_HDRLEN;
        if (decode(q + NLA_HDRLEN, rl, &r))
          c->add(std::move(r));
        else
          journal("bad " + std::to_string(rl));
      }
      size_t step = NLA_ALIGN(at.nla_len);
      if (step > ql) break;
      q += step;
      ql -= step;
    }
  }
}

// ---- requests

int int_member(const cJSON *o, const char *name, int dflt) {
  // A missing or non-numeric member gives dflt.
  const cJSON *v = cJSON_GetObjectItemCaseSensitive(o, name);
  return cJSON_IsNumber(v) ? v->valueint : dflt;
}

// Defaults are offset 0, count 100 and loglevel 7. offset counts matching records only, and total
// counts every match. Example: levels [3,6,2,5], loglevel 5, offset 1, count 1. The matches are 3,
// 2 and 5, only the 2 is listed, total is 3 and count is 1.
cJSON *list_logs(const cJSON *req, cache *c, bool take) {
  int offset = int_member(req, "offset", 0);
  int count = int_member(req, "count", 100);
  int level = int_member(req, "loglevel", 7);
  if (offset < 0) offset = 0;
  cJSON *r = cJSON_CreateObject();
  cJSON *logs = cJSON_CreateArray();
  if (!r || !logs) {
    cJSON_Delete(r);
    cJSON_Delete(logs);
    return nullptr;
  }
  int seen = 0, listed = 0;
  std::deque<record> kept;
  for (record &rec : c->records) {
    bool match = rec.level <= level;
    bool listed_now = false;
    if (match) {
      if (seen >= offset && listed < count) {
        cJSON_AddItemToArray(logs, record_json(rec));
        listed++;
        listed_now = true;
      }
      seen++;
    }
    // When taking, listed records leave the byte total, and all other records move to kept in
    // their order. The swap must come after the loop because the loop moves from the records it
    // reads.
    if (take && listed_now)
      c->bytes -= rec.bytes;
    else if (take)
      kept.push_back(std::move(rec));
  }
  if (take) c->records.swap(kept);
  cJSON_AddNumberToObject(r, "total", seen);
  cJSON_AddNumberToObject(r, "offset", offset);
  cJSON_AddNumberToObject(r, "count", listed);
  cJSON_AddItemToObject(r, "logs", logs);
  return r;
}

// Any category other than "log" gets return -1. "r" is always present, as an empty object when no
// result was built. The reply is empty text only if it cannot be built or printed.
std::string answer(const std::string &text, cache *c) {
  json_ptr req(cJSON_ParseWithLength(text.data(), text.size()), cJSON_Delete);
  const cJSON *cat = req ? cJSON_GetObjectItemCaseSensitive(req.get(), "category") : nullptr;
  const cJSON *m = req ? cJSON_GetObjectItemCaseSensitive(req.get(), "method") : nullptr;
  std::string method = cJSON_IsString(m) ? m->valuestring : "";
  json_ptr reply(cJSON_CreateObject(), cJSON_Delete);
  if (!reply) return "";
  cJSON *r = nullptr;
  int ret = 0;
  if (!cJSON_IsString(cat) || strcmp(cat->valuestring, "log") != 0) {
    ret = -1;
  } else if (method == "get" || method == "flush") {
    r = list_logs(req.get(), c, method == "flush");
  } else if (method == "clear") {
    r = cJSON_CreateObject();
    // The count is taken before the records are cleared.
    if (r) cJSON_AddNumberToObject(r, "cleared", static_cast<double>(c->records.size()));
    c->records.clear();
    c->bytes = 0;
  } else if (method == "get-max-size2") {
    r = cJSON_CreateObject();
    if (r) cJSON_AddNumberToObject(r, "size", c->max_mib);
  } else if (method == "set-max-size") {
    const cJSON *s = cJSON_GetObjectItemCaseSensitive(req.get(), "size");
    // 0 is accepted and reported as 0, although limit() treats it as 1 MiB. Shrinking the size
    // trims old records at once.
    if (cJSON_IsNumber(s) && s->valueint >= 0 && s->valueint <= 1024) {
      c->max_mib = s->valueint;
      c->trim();
      r = cJSON_CreateObject();
      if (r) cJSON_AddNumberToObject(r, "size", c->max_mib);
    } else {
      ret = -1;
    }
  } else {
    ret = -1;
  }
  cJSON_AddNumberToObject(reply.get(), "return", ret);
  cJSON_AddItemToObject(reply.get(), "r", r ? r : cJSON_CreateObject());
  std::unique_ptr<char, decltype(&free)> out(cJSON_PrintUnformatted(reply.get()), free);
  return out ? out.get() : "";
}

// Handles netlink data before accepting a client. The loop ends on a signal or on a poll error
// other than EINTR, and the socket file is then removed.
int serve(const std::string &sock, int lfd, const nl_socket &nl, cache *c) {
  while (!g_signal) {
    pollfd p[2] = {{lfd, POLLIN, 0}, {nl.fd, POLLIN, 0}};
    int r = poll(p, 2, 500);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    if (p[1].revents & POLLIN) nl_receive(nl, c);
    if (p[0].revents & POLLIN) {
      int cfd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (cfd < 0) continue;
      std::string req = keel_standin::read_request(cfd, kRequestMax);
      journal("request " + req);
      // records that arrived before the question are part of the answer
      nl_receive(nl, c);
      std::string reply = answer(req, c);
      ssize_t n = send(cfd, reply.data(), reply.size(), MSG_NOSIGNAL);
      (void)n;
      close(cfd);
    }
  }
  close(lfd);
  unlink(sock.c_str());
  journal("exit");
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  journal("start " + keel_standin::args_line(argc, argv));

  std::string sock;
  int max_mib = 0;
  bool foreground = false, has_size = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "-f") {
      foreground = true;
    } else if (a == "--sock-file" && i + 1 < argc) {
      sock = argv[++i];
    } else if (a == "--max-cache-size" && i + 1 < argc) {
      char *end = nullptr;
      long v = strtol(argv[++i], &end, 10);
      // Rejects an empty value or trailing characters, such as "8M".
      if (*end || end == argv[i]) {
        fprintf(stderr, "keellogd: bad cache size %s\n", argv[i]);
        return 2;
      }
      // 0 or less: the default of 1 MiB; at most 1 GiB
      max_mib = v > 1024 ? 1024 : v < 0 ? 0 : static_cast<int>(v);
      has_size = true;
    } else {
      fprintf(stderr, "usage: keellogd --sock-file PATH --max-cache-size MIB [-f]\n");
      return 2;
    }
  }
  if (sock.empty() || !has_size) {
    fprintf(stderr, "usage: keellogd --sock-file PATH --max-cache-size MIB [-f]\n");
    return 2;
  }
  // Checked after the arguments, so bad arguments still exit 2.
  if (keel_standin::fail_words(kFailFile).count("start")) return 1;

  cache c;
  c.max_mib = max_mib;
  nl_socket nl;
  // The family is resolved before the client socket is opened, so without the family there is no
  // socket file.
  if (!nl_open(&nl) || (nl.family_id = nl_family_id(nl.fd, kFamily)) < 0) {
    fprintf(stderr, "keellogd: no netlink family %s\n", kFamily);
    return 1;
  }
  int lfd = keel_standin::listen_on(sock);
  if (lfd < 0) {
    perror("keellogd: socket");
    return 1;
  }
  // The port file is written only once the socket listens.
  if (!write_port(nl.port)) {
    perror("keellogd: port file");
    return 1;
  }
  journal("port " + std::to_string(nl.port));

  // Until these handlers are set, SIGINT and SIGTERM keep their default action.
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  if (foreground) return serve(sock, lfd, nl, &c);

  // The child detaches and serves with the descriptors already opened, so the cache and both
  // sockets exist only in the background process.
  pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid > 0) return 0;  // the socket listens and the port is written
  keel_standin::detach();
  return serve(sock, lfd, nl, &c);
}

// The control server's connections: connects, partial writes, closes and
// time steps run against the real server loop (rpcsrv_listen, and before
// each mg_mgr_poll a turn of the long imports under way, as the server's
// task takes them) over loopback sockets in a network namespace of the
// target's own (fuzz_netns.h), each client's user given by the input
// (for a client still connected when accepted: the kernel's answer decides
// whether it has one at all) and time the input's. After every step the
// server's rules are checked, and a broken one aborts:
//  - no more connections served than the limit, and the shared pool counted
//    exactly, within its bounds, and given back whole at the end;
//  - a client's user is the one it connected as only when its socket was
//    still held when accepted (open, or with only its sending side shut),
//    else none; a client of a
//    user other than root and dexa's never gets a file written or a stop;
//  - a newcomer refused at the limit: of root or dexa's user only when no
//    other user's connection is served, and only when no user holds more
//    than one more than its own;
//  - after a poll, no request under way began a request time ago (the
//    requests an importing connection sent behind its import wait for it),
//    and no connection has been idle an idle time;
//  - root's and dexa's user's imports are never refused because another
//    user's import is under way;
//  - every time the server keeps of a connection is of its own clock.
//
// The input, after two bytes that set the limits (places 1-8; a
// connection's own buffer and the pool, from four sizes each), is a
// sequence of steps, each a letter and its arguments, digits counted from
// '0' (other bytes wrap around):
//   c U      connect as user U (0 root, 1 1000, 2 1001, 3 nobody, 4 none,
//            5 2000) and let the server accept it
//   l U P M  connect as U, write piece P and leave at once (M: 0 close,
//            1 shut the sending side, 2 reset) before the server accepts
//   w I N .. write the N+1 bytes that follow to client I
//   p I P    write piece P (a request, or a part of one) to client I
//   b I K    write K+1 KiB of a string's characters to client I
//   x I M    client I leaves (M as above)
//   r I      client I reads what it was sent (until then, nothing is read)
//   t S      time steps on (S from 1 ms to a minute, about the limits)
//   o N      N+1 more polls
// Any other letter is one poll. Among the 18 pieces are two uaimports of
// 150 and 70 lines, handled over several turns. The folders the file
// commands may use lie in a scratch folder, emptied between inputs.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "clients/clients.h"
#include "ctrl/ctrl.h"
#include "fuzz_netns.h"
#include "fuzz_scratch.h"
#include "helper/ua_parser.h"
#include "itf_list.h"
#include "utils/conf.h"
#include "vlog.h"

namespace {

constexpr uint32_t kRequestMs = 1000;
constexpr uint32_t kIdleMs = 3000;
constexpr size_t kMaxClients = 12;
const int kUids[] = {0, 1000, 1001, 65534, -1, 2000};
const uint64_t kSteps[] = {1, 50, 500, 999, 1000, 2999, 3000, 60000};
const size_t kConnBufs[] = {1024, 2048, 4096, 16384};
const size_t kPools[] = {0, 4096, 16384, 65536};

std::vector<std::string> g_pieces;
constexpr unsigned kPieces = 18;
rpcsrv_ctx g_server;
uint64_t g_now = 1;
const bool g_trace = getenv("CTRL_CONN_FUZZ_TRACE") != nullptr;
// The user each client port connects as.
std::map<uint16_t, int> g_port_uid;

struct Client {
  int fd;
  uint16_t port;
  int uid;           // what it connects as
  int expect_uid;    // what the server must have learned (-2: not accepted yet)
  bool gone;         // left (closed, shut or reset)
  std::string seen;  // what it read
};

bool uid_trusted(int uid) { return uid == 0 || (uid > 0 && static_cast<uid_t>(uid) == geteuid()); }

// The user of a peer: none when the kernel says its socket is no longer held
// by a process (or closed), else the one it connected as.
int peer_uid(void *, const struct mg_addr *peer, const struct mg_addr *local) {
  if (ctrl_peer_uid(peer, local) < 0) return -1;
  const auto it = g_port_uid.find(ntohs(peer->port));
  return it == g_port_uid.end() ? -1 : it->second;
}

uint64_t clock_now() { return g_now; }

void method_echo(struct mg_rpc_req *r) {
  char *p = mg_json_get_str(r->frame, "$.params");
  mg_rpc_ok(r, "%zu", p != nullptr ? strlen(p) : static_cast<size_t>(0));
  mg_free(p);
}

// A reply larger than the pause of a connection whose peer does not read.
constexpr size_t kBigReply = 20000;
void method_big(struct mg_rpc_req *r) {
  static const std::string text(kBigReply, 'y');
  mg_rpc_ok(r, "\"%s\"", text.c_str());
}

// Whether the target has a network namespace of its own (fuzz_netns.h):
// without one it opens no socket at all.
bool g_own_network = false;

// A uaimport of n lines, longer than one turn of the import; its second
// half sees the devices of its first again (merged into their NICs).
std::string ua_import_request(int id, int n) {
  std::string r = "{\"id\":" + std::to_string(id) + ",\"method\":\"uaimport\",\"params\":\"d ";
  for (int k = 0; k < n; k++) {
    const int i = k % ((n + 1) / 2);
    char line[160];
    snprintf(line, sizeof line,
             "[1700000000] 192.168.%d.%d, 02:00:00:00:%02X:%02X, Mozilla/5.0 (Linux; Android 14; "
             "Pixel %d)\\n",
             id, i % 250 + 2, id, i, i % 9);
    r += line;
  }
  return r + "\"}";
}

bool setup() {
  vlog_set_level(g_trace ? 7 : 0);
  config_set_defaults();
  if (!fuzz_scratch_make("ctrl_conn_fuzz_files")) return false;
  itf_list_init();
  ua_global_init();
  if (clients_init() != 0) return false;
  if (rpcsrv_init(&g_server, "127.0.0.1", 0) != 0) return false;
  if (ctrl_register_commands(&g_server) != 0) return false;
  rpcsrv_handler_register(&g_server, "echo", method_echo, nullptr);
  rpcsrv_handler_register(&g_server, "big", method_big, nullptr);
  g_server.peer_uid = peer_uid;
  g_server.clock = clock_now;
  g_server.limits.request_ms = kRequestMs;
  g_server.limits.idle_ms = kIdleMs;
  const std::string s = fuzz_scratch();
  g_pieces = {
      R"({"id":1,"method":"debuglevel","params":"0"})",
      R"({"id":2,"method":"stop"})",
      R"({"id":3,"method":"dumpcli","params":")" + s + R"(/tmp/d.json"})",
      R"({"id":4,"method":"echo","params":")",
      R"("})",
      "{",
      "}",
      R"({"id":5,"method":"big"})",
      R"({"id":6,"method":"export","params":")" + s + R"(/run/e.json"})",
      R"({"id":7,"method":"showconf","params":")" + s + R"(/run/conf.txt"})",
      "[1,2",
      "]",
      "\"",
      R"({"id":8,"method":"uaimport","params":"f )" + s + R"(/run/ua.txt"})",
      "xxxxxxxxxxxxxxxx",
      R"({"id":9,"method":"echo","params":"hello"})",
      ua_import_request(10, 150),
      ua_import_request(11, 70),
  };
  return true;
}

void check(bool ok, const char *what) {
  if (ok) return;
  fprintf(stderr, "ctrl_conn_fuzz: %s\n", what);
  abort();
}

// The input, read a byte at a time; past its end every byte is '0'.
struct Reader {
  const uint8_t *p;
  size_t left;
  bool more() const { return left > 0; }
  uint8_t byte() {
    if (left == 0) return '0';
    left--;
    return *p++;
  }
  unsigned digit(unsigned n) { return static_cast<uint8_t>(byte() - '0') % n; }
};

class Run {
 public:
  Run() {
    mg_mgr_init(&mgr_);
    listener_ = rpcsrv_listen(&g_server, &mgr_);
    check(listener_ != nullptr, "the server does not listen");
    memset(&to_, 0, sizeof to_);
    to_.sin_family = AF_INET;
    to_.sin_port = listener_->loc.port;
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~Run() {
    for (Client &c : clients_) {
      if (c.fd >= 0 && !c.gone) take(&c);
      leave(&c, 2);
    }
    mg_mgr_free(&mgr_);
    check(g_server.pool_used == 0, "the pool is not given back whole");
    g_port_uid.clear();
  }

  void step(Reader *in) {
    const uint8_t op = in->byte();
    if (g_trace) trace_state(op);
    switch (op) {
      case 'c':
        connect_as(kUids[in->digit(6)], nullptr, -1);
        return;
      case 'l': {
        const int uid = kUids[in->digit(6)];
        const std::string &piece = g_pieces[in->digit(kPieces)];
        connect_as(uid, &piece, static_cast<int>(in->digit(3)));
        return;
      }
      case 'w': {
        Client *c = pick(in);
        const size_t n = in->digit(64) + 1;
        std::string data;
        for (size_t i = 0; i < n && in->more(); i++) data += static_cast<char>(in->byte());
        if (c != nullptr) put(c, data);
        break;
      }
      case 'p': {
        Client *c = pick(in);
        const std::string &piece = g_pieces[in->digit(kPieces)];
        if (c != nullptr) put(c, piece);
        break;
      }
      case 'b': {
        Client *c = pick(in);
        const size_t k = in->digit(64) + 1;
        if (c != nullptr) put(c, std::string(k * 1024, 'x'));
        break;
      }
      case 'x': {
        Client *c = pick(in);
        const int mode = static_cast<int>(in->digit(3));
        if (c != nullptr) leave(c, mode);
        break;
      }
      case 'r': {
        Client *c = pick(in);
        if (c != nullptr) take(c);
        break;
      }
      case 't':
        g_now += kSteps[in->digit(8)];
        break;
      case 'o': {
        const unsigned n = in->digit(4);
        for (unsigned i = 0; i < n; i++) poll_checked();
        break;
      }
      default:
        break;
    }
    poll_checked();
  }

 private:
  Client *pick(Reader *in) {
    const unsigned i = in->digit(static_cast<unsigned>(kMaxClients));
    if (clients_.empty()) return nullptr;
    Client *c = &clients_[i % clients_.size()];
    return c->gone ? nullptr : c;
  }

  static void put(Client *c, const std::string &data) {
    if (c->gone || data.empty()) return;
    const ssize_t n = send(c->fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    (void)n;
  }

  void take(Client *c) {
    char buf[65536];
    for (;;) {
      const ssize_t n = recv(c->fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      if (c->seen.size() < 256 * 1024) c->seen.append(buf, static_cast<size_t>(n));
    }
    if (uid_trusted(c->expect_uid))
      check(c->seen.find("Import under way") == std::string::npos,
            "root's import refused for another's");
    if (!uid_trusted(c->expect_uid) && c->expect_uid != -2) {
      check(c->seen.find("Dump to file ") == std::string::npos,
            "a file was written for a client of another user");
      check(c->seen.find("\"result\":null") == std::string::npos,
            "a stop was obeyed for a client of another user");
      // Nor did it change the store or a setting: those are root's and
      // dexa's own user's.
      for (const char *taken : {"Import successful", "\"result\":\"Success set",
                                "triggered for", "Successfully deleted", "Scan initiated",
                                "Success resync"})
        check(c->seen.find(taken) == std::string::npos,
              "a write was taken from a client of another user");
    }
  }

  static void leave(Client *c, int mode) {
    if (c->fd < 0) return;
    if (mode == 1 && !c->gone) {
      shutdown(c->fd, SHUT_WR);
      c->gone = true;
      return;
    }
    if (mode == 2 || c->gone) {
      struct linger lg = {1, 0};
      setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    close(c->fd);
    c->fd = -1;
    c->gone = true;
  }

  // The server's connection of client c (null: none, or freed).
  struct mg_connection *conn_of(const Client &c) {
    for (struct mg_connection *o = mgr_.conns; o != nullptr; o = o->next)
      if (o->is_accepted && ntohs(o->rem.port) == c.port) return o;
    return nullptr;
  }

  static bool serving(const struct mg_connection *o) {
    rpcsrv_conn_view v;
    return rpcsrv_conn_view_of(o, &v) == 0 && v.admitted && !o->is_closing;
  }

  std::map<int, int> counts() {
    std::map<int, int> n;
    for (struct mg_connection *o = mgr_.conns; o != nullptr; o = o->next) {
      rpcsrv_conn_view v;
      if (serving(o) && rpcsrv_conn_view_of(o, &v) == 0) n[v.uid]++;
    }
    return n;
  }

  // A new client of uid, accepted by the next poll; with a piece, it
  // writes it and leaves (mode) before.
  void connect_as(int uid, const std::string *piece, int mode) {
    if (clients_.size() >= kMaxClients) return;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (connect(fd, reinterpret_cast<const struct sockaddr *>(&to_), sizeof to_) != 0) {
      close(fd);
      return;
    }
    struct sockaddr_in me;
    socklen_t ml = sizeof me;
    getsockname(fd, reinterpret_cast<struct sockaddr *>(&me), &ml);
    Client c{fd, ntohs(me.sin_port), uid, uid < 0 ? -1 : uid, false, std::string()};
    g_port_uid[c.port] = uid;
    clients_.push_back(c);
    Client *cl = &clients_.back();
    if (piece != nullptr) {
      put(cl, *piece);
      leave(cl, mode);
      // Shut, it still holds its socket and waits: its user stays.
      if (mode != 1) cl->expect_uid = -1;
    }
    // The connection waits to be accepted: the next poll takes it alone.
    struct pollfd pl = {listener_->fd, POLLIN, 0};
    poll(&pl, 1, 50);
    const std::map<int, int> before = counts();
    poll_checked();
    struct mg_connection *o = conn_of(*cl);
    rpcsrv_conn_view v;
    if (o == nullptr || rpcsrv_conn_view_of(o, &v) != 0) return;  // accepted and gone
    check(v.uid == cl->expect_uid, "the server learned another user than the client's");
    if (v.admitted) return;
    // Refused: root and dexa's user only when no other user is served, and
    // no one only while no user holds more than one more than its own (but
    // for root and dexa's user, who give way to each other alone).
    const std::map<int, int> after = counts();
    const auto mine = before.find(v.uid);
    const int own = mine == before.end() ? 0 : mine->second;
    for (const auto &k : after) {
      if (k.first == v.uid) continue;
      check(!(uid_trusted(v.uid) && !uid_trusted(k.first)),
            "root was refused while another user was served");
      // Root and dexa's user give their places only to each other.
      check(k.second <= own + 1 || (uid_trusted(k.first) && !uid_trusted(v.uid)),
            "a user holding fewer was refused while another held more");
    }
  }

  // Every time the server keeps of a connection is of its own clock.
  void clocks_checked() {
    for (struct mg_connection *o = mgr_.conns; o != nullptr; o = o->next) {
      rpcsrv_conn_view v;
      if (rpcsrv_conn_view_of(o, &v) != 0) continue;
      check(v.last_ms <= g_now && v.req_ms <= g_now,
            "a connection's time taken from another clock than the server's");
    }
  }

  void poll_checked() {
    // One turn of the listener: a piece of the import under way, a poll.
    rpcsrv_import_turn(&mgr_);
    clocks_checked();
    mg_mgr_poll(&mgr_, 0);
    clocks_checked();
    size_t pool = 0, served = 0;
    for (struct mg_connection *o = mgr_.conns; o != nullptr; o = o->next) {
      rpcsrv_conn_view v;
      if (rpcsrv_conn_view_of(o, &v) != 0 || !v.admitted) continue;
      pool += v.pool;
      if (o->is_closing) continue;
      served++;
      if (o->is_draining || o->recv.len == 0 || v.importing) {
        // An importing connection is busy: each turn of its import counts
        // as activity, and the requests it sent behind wait for it.
        check(g_now - v.last_ms < kIdleMs, "a connection stayed idle past its time");
      } else {
        check(v.req_ms != 0 && g_now - v.req_ms < kRequestMs,
              "a request stayed unfinished past its time");
      }
    }
    check(served <= static_cast<size_t>(g_server.limits.max_conns), "more connections than places");
    check(pool == g_server.pool_used, "the pool is not counted right");
    // The one drawing most may finish a request of MG_MAX_RECV_SIZE; any
    // other goes past its share by one read at most, and holds replies
    // until MG_RPC_SEND_PAUSE bytes wait (one reply at most beyond).
    const size_t each = MG_RPC_SEND_PAUSE + kBigReply + 8192u;
    check(g_server.pool_used <= g_server.limits.pool_buf + MG_MAX_RECV_SIZE +
                                    static_cast<size_t>(g_server.limits.max_conns) * each,
          "the pool grew past its bounds");
  }

  // With CTRL_CONN_FUZZ_TRACE set: each step, the server's connections and
  // what each client read, on standard error.
  void trace_state(uint8_t op) {
    fprintf(stderr, "t=%llu pool=%zu/%zu:", static_cast<unsigned long long>(g_now),
            g_server.pool_used, g_server.limits.pool_buf);
    for (size_t i = 0; i < clients_.size(); i++) {
      const Client &c = clients_[i];
      rpcsrv_conn_view v{-9, false, 0, 0, 0, false};
      struct mg_connection *o = c.gone && c.fd < 0 ? nullptr : conn_of(c);
      if (o != nullptr) rpcsrv_conn_view_of(o, &v);
      fprintf(stderr, " [%zu u%d%s %s pool %u read %zu%s]", i, c.uid, c.gone ? " gone" : "",
              o == nullptr ? "-" : v.admitted ? "in" : "refused", v.pool, c.seen.size(),
              c.seen.find("Too many") != std::string::npos ? " toomany" : "");
    }
    fprintf(stderr, "\nstep %c\n", op);
  }

  struct mg_mgr mgr_;
  struct mg_connection *listener_ = nullptr;
  struct sockaddr_in to_;
  std::vector<Client> clients_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  g_own_network = fuzz_own_network();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (!g_own_network) return 0;
  static const bool ready = setup();
  if (!ready) abort();
  if (size < 2) return 0;
  Reader in{data, size};
  g_server.limits.max_conns = 1 + static_cast<int>(in.digit(8));
  const unsigned bufs = in.digit(16);
  g_server.limits.conn_buf = kConnBufs[bufs & 3];
  g_server.limits.pool_buf = kPools[bufs >> 2];
  g_now += 100000;
  {
    Run run;
    for (int steps = 0; in.more() && steps < 200; steps++) run.step(&in);
  }
  // What the commands changed, put back.
  set_debuglevel(0);
  vlog_set_level(0);
  config_set_filter_wan(1);
  config_set_wan("eth0");
  fuzz_scratch_fresh();
  if (clients_data_get_length(CLI_TARGET_NICS) > 64) clients_clear();
  return 0;
}

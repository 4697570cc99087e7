// The control server and its 23 commands.
#include "ctrl/ctrl.h"

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <linux/tcp.h>  // tcp_info with tcpi_bytes_acked
#include <netinet/in.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "clients/clients.h"
#include "clients/clilist.h"
#include "data_handler/data_handler.h"
#include "data_provider/hostor_dp.h"
#include "data_provider/neigh_dp.h"
#include "itf_list.h"
#include "utils/addr.h"
#include "utils/cmd.h"
#include "utils/conf.h"
#include "utils/str.h"
#include "vlog.h"
#include "vstr.h"

// --- The server ---------------------------------------------------------

namespace {

// A long import is handled a piece per turn of the listener (Imports below).
bool import_step(struct mg_mgr *mgr);
bool import_holds(const struct mg_connection *c);
void import_drop(struct mg_mgr *mgr);

// What the server keeps per connection, in the connection's data field.
struct ConnState {
  uint64_t last_ms;  // accepted, last request answered, or replies taken by the peer
  uint64_t req_ms;   // first byte of the request under way (0: none)
  uint32_t counted;  // bytes of the shared pool counted for it
  int32_t uid;       // the peer's user, learned when accepted (-1: none)
  uint32_t acked;    // reply bytes the peer had acknowledged (low 32 bits)
  uint8_t admitted;  // counted among the connections served
  uint8_t known;     // uid was looked up when the connection was accepted
};
static_assert(sizeof(ConnState) <= sizeof(((struct mg_connection *)nullptr)->data),
              "the state fits the connection's data field");

ConnState state_of(const struct mg_connection *c) {
  ConnState st;
  memcpy(&st, c->data, sizeof st);
  return st;
}

void keep_state(struct mg_connection *c, const ConnState &st) { memcpy(c->data, &st, sizeof st); }

uint64_t now_ms(const rpcsrv_ctx *ctx) {
  return ctx->clock != nullptr ? ctx->clock() : mg_millis();
}

// Whether the peer has taken more of the replies since the last look (and
// notes how much). Bytes written are not enough: the kernel takes replies
// nobody reads into a send buffer that grows to some MB, a few KB at every
// turn of the listener, which would keep such a client busy for minutes;
// what counts is what the peer's end acknowledged. Where the socket tells
// nothing of it, every write counts.
bool peer_took_more(const struct mg_connection *c, ConnState *st) {
  struct tcp_info ti;
  socklen_t len = sizeof ti;
  memset(&ti, 0, sizeof ti);
  if (getsockopt(c->fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0 ||
      len < offsetof(struct tcp_info, tcpi_bytes_acked) + sizeof ti.tcpi_bytes_acked)
    return true;
  const auto acked = static_cast<uint32_t>(ti.tcpi_bytes_acked);
  if (acked == st->acked) return false;
  st->acked = acked;
  return true;
}

// Root and dexa's own user: they may stop the daemon and have files written
// and read, and come before every other user when places or the pool run
// out.
bool uid_trusted(int32_t uid) {
  return uid == 0 || (uid > 0 && static_cast<uid_t>(uid) == geteuid());
}

// The peer's user, asked when its connection is accepted, for this very
// socket: a client that has closed by then (its socket kept by the kernel
// alone) or reset (its addresses free for another's connection) has none.
int32_t learn_uid(rpcsrv_ctx *ctx, const struct mg_connection *c) {
  const int uid = ctx->peer_uid != nullptr ? ctx->peer_uid(ctx->peer_uid_arg, &c->rem, &c->loc)
                                           : ctrl_socket_peer_uid(c->fd);
  return uid < 0 ? -1 : static_cast<int32_t>(uid);
}

// --- The log budget -----------------------------------------------------

// Any local user can send requests without end, and every line a request
// has logged (the command's own, the handlers' it calls, a setting's) is
// work for the log's reader, which may be slow. So the listener's thread
// logs through a gate: each line logged while a request runs is counted to
// the user who sent it, and of each user's at most REQ_LOG_MAX are logged a
// minute (one line says when the rest of a minute's are not). Root's and
// dexa's own user's budgets are their own: no other user spends them. The
// gated thread never waits for the log either (vlog_set_thread_gate): a
// line the log has no room for is dropped and counted, and the count is
// logged once a minute.
constexpr int REQ_LOG_MAX = 100;
constexpr uint64_t kLogMinute = 60000;
// Budgets kept at once; beyond, users other than root and dexa's share one.
constexpr size_t kLogBudgets = 64;
constexpr int32_t kSharedBudget = INT32_MIN;

struct LogBudget {
  int32_t uid;
  uint64_t since;  // start of its minute
  int count;       // lines asked for in that minute
};

struct RequestLog {
  bool active = false;  // a request runs: its lines are counted
  int32_t uid = -1;     // whose
  std::vector<LogBudget> budgets;
};
thread_local RequestLog t_reqlog;

LogBudget &budget_of(int32_t uid, uint64_t now) {
  std::vector<LogBudget> &b = t_reqlog.budgets;
  for (LogBudget &k : b)
    if (k.uid == uid) return k;
  if (b.size() < kLogBudgets) {
    b.push_back(LogBudget{uid, now, 0});
    return b.back();
  }
  // A budget whose minute is over is taken; else root and dexa's own user
  // take one of another user's, and the other users share one.
  for (LogBudget &k : b) {
    if (now - k.since >= kLogMinute && k.uid != kSharedBudget) {
      k = LogBudget{uid, now, 0};
      return k;
    }
  }
  if (uid_trusted(uid)) {
    for (LogBudget &k : b) {
      if (!uid_trusted(k.uid) && k.uid != kSharedBudget) {
        k = LogBudget{uid, now, 0};
        return k;
      }
    }
  }
  for (LogBudget &k : b)
    if (k.uid == kSharedBudget) return k;
  b.back() = LogBudget{kSharedBudget, now, 0};
  return b.back();
}

int log_gate(void *, int) {
  RequestLog &t = t_reqlog;
  if (!t.active) return 1;  // the server's own lines, each limited where logged
  const uint64_t now = mg_millis();
  LogBudget &k = budget_of(t.uid, now);
  if (now - k.since >= kLogMinute) {
    k.since = now;
    k.count = 0;
  }
  if (++k.count <= REQ_LOG_MAX) return 1;
  if (k.count == REQ_LOG_MAX + 1) {
    t.active = false;
    vlog_warn("More messages of control requests of user %d this minute are not logged\n",
              static_cast<int>(t.uid));
    t.active = true;
  }
  return 0;
}

// While it lives, the lines the listener's thread logs are uid's.
class LogAs {
 public:
  explicit LogAs(int32_t uid) : was_active_(t_reqlog.active), was_uid_(t_reqlog.uid) {
    t_reqlog.active = true;
    t_reqlog.uid = uid;
  }
  ~LogAs() {
    t_reqlog.active = was_active_;
    t_reqlog.uid = was_uid_;
  }
  LogAs(const LogAs &) = delete;
  LogAs &operator=(const LogAs &) = delete;

 private:
  bool was_active_;
  int32_t was_uid_;
};

// Says, at most once a minute, how many lines the log had no room for.
void log_drops(uint64_t now) {
  static uint64_t last = 0;
  static unsigned long told = 0;
  const unsigned long dropped = vlog_dropped();
  if (dropped == told || (last != 0 && now - last < kLogMinute)) return;
  vlog_warn("%lu log lines dropped so far: the log did not take them in time\n", dropped);
  if (vlog_dropped() != dropped) return;  // no room yet: said at a later turn
  last = now;
  told = dropped;
}

// Logs a line at most once a minute (a flood must not flood the log too).
bool log_due(uint64_t *last, uint64_t now) {
  if (*last != 0 && now - *last < 60000) return false;
  *last = now;
  return true;
}

// An error reply that answers no request in particular.
void send_error_line(struct mg_connection *c, const char *message) {
  mg_printf(c, "{\"id\":null,\"error\":{\"code\":%d,\"message\":\"%s\"}}",
            MG_RPC_INTERNAL_ERROR, message);
}

// Whether o is one of the connections served now.
bool serving(const struct mg_connection *o) {
  return o->is_accepted && !o->is_closing && state_of(o).admitted;
}

// The connections served now (those closing not counted), c left out.
int live_conns(const struct mg_connection *c) {
  int n = 0;
  for (const struct mg_connection *o = c->mgr->conns; o != nullptr; o = o->next)
    if (o != c && serving(o)) n++;
  return n;
}

// What one user holds of the connections served now.
struct Share {
  int32_t uid;
  int conns;    // connections
  size_t pool;  // bytes drawn from the shared pool
};

std::vector<Share> shares(const struct mg_connection *except) {
  std::vector<Share> out;
  for (const struct mg_connection *o = except->mgr->conns; o != nullptr; o = o->next) {
    if (o == except || !serving(o)) continue;
    const ConnState st = state_of(o);
    Share *s = nullptr;
    for (Share &k : out)
      if (k.uid == st.uid) s = &k;
    if (s == nullptr) {
      out.push_back(Share{st.uid, 0, 0});
      s = &out.back();
    }
    s->conns++;
    s->pool += st.counted;
  }
  return out;
}

// Of the users whose share may give way to one of uid (each telling
// whether it may), the one that gives way: a user other than root and dexa's
// before those two, then the one holding most (by weight), then the lowest
// uid. Root and dexa's own user give way to each other only, never to
// another user, however much they hold.
template <typename May, typename Weight>
const Share *who_gives_way(const std::vector<Share> &sh, int32_t uid, May may, Weight weight) {
  const Share *from = nullptr;
  for (const Share &s : sh) {
    if (s.uid == uid || (uid_trusted(s.uid) && !uid_trusted(uid)) || !may(s)) continue;
    if (from == nullptr) {
      from = &s;
      continue;
    }
    const bool t = uid_trusted(s.uid), ft = uid_trusted(from->uid);
    if (t != ft) {
      if (!t) from = &s;
      continue;
    }
    if (weight(s) > weight(*from) || (weight(s) == weight(*from) && s.uid < from->uid)) from = &s;
  }
  return from;
}

// The connection of uid that gives way, c left out: one already closing
// after a last reply, else the longest idle, else (unless idle_only) the
// one whose request has been under way longest.
struct mg_connection *way_of(const struct mg_connection *c, int32_t uid, bool idle_only) {
  struct mg_connection *best = nullptr;
  int best_rank = 3;
  uint64_t best_ms = 0;
  for (struct mg_connection *o = c->mgr->conns; o != nullptr; o = o->next) {
    if (o == c || !serving(o)) continue;
    const ConnState st = state_of(o);
    if (st.uid != uid) continue;
    int rank;
    uint64_t ms;
    if (o->is_draining) {
      rank = 0, ms = st.last_ms;
    } else if (o->recv.len == 0 && o->send.len == 0 && !import_holds(o)) {
      rank = 1, ms = st.last_ms;
    } else if (idle_only) {
      continue;
    } else {
      rank = 2, ms = st.req_ms != 0 ? st.req_ms : st.last_ms;
    }
    // Newer connections come first in the list: on a tie the older wins.
    if (rank < best_rank || (rank == best_rank && ms <= best_ms)) {
      best = o;
      best_rank = rank;
      best_ms = ms;
    }
  }
  return best;
}

// Closes o at once to make room: a request under way is answered first, as
// far as the socket takes it without waiting (nothing is said to an idle
// one). Its share of the pool is given back now: its buffers are freed when
// the manager frees it, at the end of this poll, before anything more is
// read.
void give_way(rpcsrv_ctx *ctx, struct mg_connection *o) {
  ConnState st = state_of(o);
  ctx->pool_used -= st.counted;
  st.counted = 0;
  keep_state(o, st);
  if (o->send.len == 0 && o->recv.len != 0) {
    char line[128];
    const int n = snprintf(line, sizeof line,
                           "{\"id\":null,\"error\":{\"code\":%d,\"message\":\"%s\"}}",
                           MG_RPC_INTERNAL_ERROR, "Too many connections");
    if (n > 0 && send(o->fd, line, static_cast<size_t>(n), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
      // The peer does not take it: closed all the same.
    }
  }
  o->is_closing = 1;
}

// At the limit, the connection that makes room for c, a newcomer of uid, or
// null: the user holding most gives way to one holding fewer by two or more
// (so that two users do not take turns), any other user to root or dexa's
// own; else c may take the place of its own user's longest idle connection.
struct mg_connection *room_for(const struct mg_connection *c, int32_t uid) {
  const std::vector<Share> sh = shares(c);
  int mine = 0;
  for (const Share &s : sh)
    if (s.uid == uid) mine = s.conns;
  const Share *from = who_gives_way(
      sh, uid,
      [&](const Share &s) {
        return (uid_trusted(uid) && !uid_trusted(s.uid)) || mine + 1 < s.conns;
      },
      [](const Share &s) { return static_cast<size_t>(s.conns); });
  if (from != nullptr) {
    struct mg_connection *o = way_of(c, from->uid, false);
    if (o != nullptr) return o;
  }
  return way_of(c, uid, true);
}

void on_accept(rpcsrv_ctx *ctx, struct mg_connection *c, uint64_t now) {
  static uint64_t last_log = 0, last_way_log = 0;
  // A client may end its side once its request is sent and wait for the
  // answer: the end of its stream ends reading only (see end_of_stream).
  c->is_half_open = 1;
  ConnState st{};
  st.last_ms = now;
  st.uid = learn_uid(ctx, c);
  st.known = 1;
  (void)peer_took_more(c, &st);  // what the handshake counted
  if (live_conns(c) >= ctx->limits.max_conns) {
    struct mg_connection *way = room_for(c, st.uid);
    if (way == nullptr) {
      // Every place is busy, and this user holds its share: say so and close.
      if (log_due(&last_log, now))
        vlog_warn("Control connections at their limit of %d, refusing more of user %d\n",
                  ctx->limits.max_conns, static_cast<int>(st.uid));
      keep_state(c, st);
      send_error_line(c, "Too many connections");
      c->is_draining = 1;
      return;
    }
    const int32_t from = state_of(way).uid;
    if (from != st.uid && log_due(&last_way_log, now))
      vlog_warn("Control connections at their limit of %d: one of user %d gives way to user %d\n",
                ctx->limits.max_conns, static_cast<int>(from), static_cast<int>(st.uid));
    give_way(ctx, way);
  }
  st.admitted = 1;
  keep_state(c, st);
}

// Replies made for a client that takes none go to the kernel's send buffer,
// which grows to some MB a few KB at every turn of the listener: counted as
// work under way, such answers would keep a client that sends many
// requests and reads nothing busy for minutes. So once more than
// kRepliesInFlight bytes wait for the peer, an answer counts only if the
// peer has taken some since the last look.
constexpr int kRepliesInFlight = 256 * 1024;

bool peer_behind(const struct mg_connection *c) {
  int queued = 0;
  return ioctl(c->fd, SIOCOUTQ, &queued) == 0 && queued >= kRepliesInFlight;
}

// Takes what complete requests c->recv holds and notes when the request
// still under way began.
void serve(rpcsrv_ctx *ctx, struct mg_connection *c, uint64_t now) {
  if (c->is_closing || c->is_draining || c->recv.len == 0 || import_holds(c)) return;
  ConnState st = state_of(c);
  int served;
  {
    const LogAs as(st.known ? st.uid : -1);
    served = mg_rpc_serve(c, &ctx->methods, c);
  }
  const bool answered = served > 0 && (!peer_behind(c) || peer_took_more(c, &st));
  if (answered) st.last_ms = now;
  if (c->recv.len == 0) st.req_ms = 0;
  else if (answered || st.req_ms == 0) st.req_ms = now;
  keep_state(c, st);
}

// Once the client has ended its side (and the manager has stopped reading
// it), what it sent is handled whole: its requests are answered, its import
// runs to the end and is answered, the rest of a request that can never be
// completed now is answered as one that does not parse; then the connection
// closes as soon as the replies are written. Only a client that is really
// gone (hang-up, error, reset) is dropped before that, by the manager.
void end_of_stream(struct mg_connection *c, uint64_t now) {
  if (!c->is_eof || c->is_closing || c->is_draining || import_holds(c)) return;
  if (c->send.len >= MG_RPC_SEND_PAUSE) return;  // replies still going out
  ConnState st = state_of(c);
  if (c->recv.len > 0) {
    st.last_ms = now;  // answered now
    size_t i = 0;
    auto blank = [](unsigned char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; };
    while (i < c->recv.len && blank(c->recv.buf[i])) i++;
    if (i < c->recv.len)
      mg_printf(c, "{\"id\":null,\"error\":{\"code\":%d,\"message\":\"Parse error\"}}",
                MG_RPC_PARSE_ERROR);
    mg_iobuf_free(&c->recv);
    memset(&c->rpc_scan, 0, sizeof c->rpc_scan);
  }
  st.req_ms = 0;
  keep_state(c, st);
  c->is_draining = 1;
}

// Whether the request under way on c waits for the server rather than for
// its client: it lies behind an import, the server does not read c for want
// of the pool, or the client has sent more than the server has read yet.
// A client that does not take its replies is the one holding things up.
bool waits_for_server(const struct mg_connection *c) {
  if (c->send.len >= MG_RPC_SEND_PAUSE || peer_behind(c)) return false;
  if (import_holds(c) || c->is_full) return true;
  int unread = 0;
  return ioctl(c->fd, FIONREAD, &unread) == 0 && unread > 0;
}

// Closes a connection whose request did not arrive whole in time (with an
// error reply) or that stayed idle too long. The time counted is the time
// the server waited for the client to send: a request that is complete,
// or sent and not yet read, and waits for the server is never late.
void check_times(rpcsrv_ctx *ctx, struct mg_connection *c, uint64_t now) {
  static uint64_t last_log = 0;
  ConnState st = state_of(c);
  if (!st.admitted || c->is_closing) return;
  if (c->is_draining || c->recv.len == 0) {
    // Nothing under way (or a last reply the peer does not take).
    if (now - st.last_ms >= ctx->limits.idle_ms) c->is_closing = 1;
    return;
  }
  if (st.req_ms == 0) return;
  if (waits_for_server(c)) {
    // The time since the last turn was the server's, not the client's.
    const uint64_t from = st.req_ms > ctx->turn_ms ? st.req_ms : ctx->turn_ms;
    if (now > from) st.req_ms += now - from;
    keep_state(c, st);
  }
  if (now - st.req_ms < ctx->limits.request_ms) return;
  if (log_due(&last_log, now))
    vlog_warn("Control request not complete within %u ms, connection closed\n",
              static_cast<unsigned>(ctx->limits.request_ms));
  mg_iobuf_free(&c->recv);
  send_error_line(c, "Request not complete in time");
  c->is_draining = 1;
  st.last_ms = now;
  keep_state(c, st);
}

// Whether c draws the most from the pool (on a tie, the oldest such): when
// the pool is spent it alone may go on growing, so that one request always
// gets whole and gives its share back (a request is at most
// MG_MAX_RECV_SIZE long); the others wait.
bool pool_leader(const struct mg_connection *c, uint32_t counted) {
  for (const struct mg_connection *o = c->mgr->conns; o != nullptr; o = o->next) {
    if (o == c || !o->is_accepted || o->is_closing) continue;
    const ConnState st = state_of(o);
    if (st.admitted && (st.counted > counted || (st.counted == counted && o->id < c->id)))
      return false;
  }
  return true;
}

// The pool is spent and c, of user uid, would wait for it: the user drawing
// most from it gives way to one drawing less (by twice what the connection
// that gives way draws, so that two users do not take turns), any other
// user to root or dexa's own, with its connection drawing most; then c goes
// on growing, into what that connection gives back. false when no user
// gives way.
bool pool_room_for(rpcsrv_ctx *ctx, const struct mg_connection *c, int32_t uid) {
  static uint64_t last_log = 0;
  std::vector<Share> sh = shares(c);
  const ConnState own = state_of(c);
  size_t mine = own.counted;
  for (const Share &s : sh)
    if (s.uid == uid) mine += s.pool;
  // The connection of each user that would give way: the one drawing most.
  auto biggest = [&](int32_t of) {
    struct mg_connection *best = nullptr;
    uint32_t most = 0;
    for (struct mg_connection *o = c->mgr->conns; o != nullptr; o = o->next) {
      if (o == c || !serving(o)) continue;
      const ConnState st = state_of(o);
      if (st.uid == of && st.counted > most) {
        best = o;
        most = st.counted;
      }
    }
    return best;
  };
  const Share *from = who_gives_way(
      sh, uid,
      [&](const Share &s) {
        if (s.pool == 0) return false;
        if (uid_trusted(uid) && !uid_trusted(s.uid)) return true;
        const struct mg_connection *o = biggest(s.uid);
        return o != nullptr && mine + 2 * static_cast<size_t>(state_of(o).counted) <= s.pool;
      },
      [](const Share &s) { return s.pool; });
  if (from == nullptr) return false;
  struct mg_connection *o = biggest(from->uid);
  if (o == nullptr) return false;
  if (log_due(&last_log, now_ms(ctx)))
    vlog_warn("Control buffer pool of %zu bytes spent: a request of user %d gives way to user %d\n",
              ctx->limits.pool_buf, static_cast<int>(from->uid), static_cast<int>(uid));
  give_way(ctx, o);
  return true;
}

// The most of a request read in one turn of the listener: a 1 MiB request
// arrives in 16 turns, not 512 (the manager reads what room the buffer has,
// and by itself gives it 2 KB).
constexpr size_t kReadAhead = 64u * 1024u;

// Counts the connection's buffers against the shared pool, gives back
// what it no longer needs, and pauses its reading while it holds its share
// and the pool is spent, unless it leads the pool or another user gives way
// (or while its peer does not read its replies).
void account(rpcsrv_ctx *ctx, struct mg_connection *c) {
  ConnState st = state_of(c);
  if (!st.admitted || c->is_closing) return;
  // A request under way is given room to read up to kReadAhead bytes in one
  // turn, as far as the connection's own share or half the pool allows.
  // The room grows with the part of the request read so far, so that a
  // client sending many short requests back to back still has about one
  // handled a turn, while a large one gets its 64 KB a turn after a few.
  const bool reading = c->recv.len > 0 && !c->is_eof && !c->is_draining && !import_holds(c);
  const size_t spare = !reading ? 0 : c->recv.len < kReadAhead ? c->recv.len : kReadAhead;
  if (c->recv.size - c->recv.len > spare + 4096) mg_iobuf_resize(&c->recv, c->recv.len + spare);
  if (c->send.size - c->send.len > 4096) mg_iobuf_resize(&c->send, c->send.len);
  if (reading && c->send.len < MG_RPC_SEND_PAUSE && c->recv.size - c->recv.len < spare / 2 &&
      c->recv.len < MG_MAX_RECV_SIZE) {
    size_t want = c->recv.len + spare;
    if (want > MG_MAX_RECV_SIZE) want = MG_MAX_RECV_SIZE;
    const size_t grow = want > c->recv.size ? want - c->recv.size : 0;
    const size_t now_use = c->recv.size + c->send.size;
    const size_t pool_after = ctx->pool_used - st.counted +
                              (now_use + grow > ctx->limits.conn_buf
                                   ? now_use + grow - ctx->limits.conn_buf : 0);
    if (grow > 0 && (now_use + grow <= ctx->limits.conn_buf ||
                     pool_after <= ctx->limits.pool_buf / 2))
      mg_iobuf_resize(&c->recv, want);
  }
  const size_t use = c->recv.size + c->send.size;
  const size_t excess = use > ctx->limits.conn_buf ? use - ctx->limits.conn_buf : 0;
  ctx->pool_used = ctx->pool_used - st.counted + excess;
  st.counted = static_cast<uint32_t>(excess);
  keep_state(c, st);
  bool pause = c->send.len >= MG_RPC_SEND_PAUSE;
  if (!pause && use >= ctx->limits.conn_buf && ctx->pool_used >= ctx->limits.pool_buf &&
      !pool_leader(c, st.counted))
    pause = !pool_room_for(ctx, c, st.uid);
  c->is_full = pause;
}

void listen_cb(struct mg_connection *c, int ev, void *ev_data) {
  auto *ctx = static_cast<rpcsrv_ctx *>(c->fn_data);
  (void)ev_data;
  if (ev == MG_EV_ERROR) vlog_warn("Error occurred\n");
  if (ctx == nullptr) return;
  const uint64_t now = now_ms(ctx);
  if (c->is_listening) {
    // The listener comes last in the manager's list: its poll ends a turn.
    if (ev == MG_EV_POLL) ctx->turn_ms = now;
    return;
  }
  switch (ev) {
    case MG_EV_ACCEPT:
      on_accept(ctx, c, now);
      break;
    case MG_EV_READ:
      serve(ctx, c, now);
      break;
    case MG_EV_WRITE: {
      // Replies taken: the connection is busy, and requests that wait
      // behind them are not late.
      ConnState st = state_of(c);
      if (peer_took_more(c, &st)) {
        st.last_ms = now;
        if (st.req_ms != 0) st.req_ms = now;
      }
      keep_state(c, st);
      serve(ctx, c, now);
      break;
    }
    case MG_EV_POLL:
      check_times(ctx, c, now);
      serve(ctx, c, now);
      end_of_stream(c, now);
      break;
    case MG_EV_CLOSE: {
      ConnState st = state_of(c);
      if (st.admitted) ctx->pool_used -= st.counted;
      return;
    }
    default:
      break;
  }
  account(ctx, c);
}

void *_rpc_listener(void *arg) {
  auto *ctx = static_cast<rpcsrv_ctx *>(arg);
  struct mg_mgr mgr;
  mg_mgr_init(&mgr);
  vlog_set_thread_gate(log_gate, nullptr);
  struct mg_connection *l = rpcsrv_listen(ctx, &mgr);
  if (l == nullptr) {
    vlog_warn("Failed to start RPC server on %s\n", ctx->url);
    ctx->flags.store(RPCSRV_LISTEN_FAILED);
  } else {
    ctx->port.store(ntohs(l->loc.port));
    // While an import is under way the poll does not wait.
    while (ctx->flags.load() & RPCSRV_RUNNING) {
      mg_mgr_poll(&mgr, import_step(&mgr) ? 0 : 1000);
      log_drops(now_ms(ctx));
    }
    import_drop(&mgr);
  }
  // (Replies still written when the manager is freed may have requests
  // served behind them: counted as ever.)
  mg_mgr_free(&mgr);
  vlog_set_thread_gate(nullptr, nullptr);
  ctx->port.store(0);
  return nullptr;
}

}  // namespace

bool rpcsrv_import_turn(struct mg_mgr *mgr) { return mgr != nullptr && import_step(mgr); }

struct mg_connection *rpcsrv_listen(rpcsrv_ctx *ctx, struct mg_mgr *mgr) {
  if (ctx == nullptr || mgr == nullptr) return nullptr;
  ctx->pool_used = 0;
  ctx->turn_ms = 0;
  struct mg_connection *l = mg_listen(mgr, ctx->url, listen_cb, ctx);
  if (l != nullptr && ctx->peer_uid == nullptr && !ctrl_peer_lookup_works(&l->loc))
    vlog_warn("The kernel's socket diagnostics (sock_diag) do not answer: the users of control "
              "clients are unknown, and stop, dumps and exports to files and imports from files "
              "are refused\n");
  return l;
}

int rpcsrv_conn_view_of(const struct mg_connection *c, rpcsrv_conn_view *v) {
  if (c == nullptr || v == nullptr || !c->is_accepted || c->fn != listen_cb) return -1;
  const ConnState st = state_of(c);
  v->uid = st.known ? st.uid : -1;
  v->admitted = st.admitted != 0;
  v->pool = st.counted;
  v->last_ms = st.last_ms;
  v->req_ms = st.req_ms;
  v->importing = import_holds(c);
  return 0;
}

int rpcsrv_init(rpcsrv_ctx *ctx, const char *addr, int port) {
  if (ctx == nullptr) {
    vlog_err("RPC server context is NULL\n");
    return -1;
  }
  ctx->flags.store(0);
  ctx->methods = nullptr;
  ctx->task = nullptr;
  ctx->limits = {RPCSRV_MAX_CONNS, RPCSRV_REQUEST_MS, RPCSRV_IDLE_MS, RPCSRV_CONN_BUF,
                 RPCSRV_POOL_BUF};
  ctx->port.store(0);
  ctx->pool_used = 0;
  ctx->turn_ms = 0;
  ctx->peer_uid = nullptr;
  ctx->peer_uid_arg = nullptr;
  ctx->clock = nullptr;
  if (addr == nullptr || *addr == '\0') addr = "127.0.0.1";
  const bool v6 = strchr(addr, ':') != nullptr;
  snprintf(ctx->url, sizeof ctx->url, v6 ? "tcp://[%s]:%d" : "tcp://%s:%d", addr, port);
  return 0;
}

int rpcsrv_handler_register(rpcsrv_ctx *ctx, const char *name, mg_rpc_handler_t fn, void *data) {
  if (ctx == nullptr || name == nullptr || fn == nullptr) {
    vlog_err("Invalid handler registration parameters\n");
    return -1;
  }
  return mg_rpc_add(&ctx->methods, mg_str(name), fn, data);
}

int rpcsrv_handler_unregister(rpcsrv_ctx *ctx, const char *name) {
  if (ctx == nullptr || name == nullptr) {
    vlog_err("Invalid handler unregistration parameters\n");
    return -1;
  }
  return mg_rpc_del_method(&ctx->methods, name);
}

int rpcsrv_start(rpcsrv_ctx *ctx) {
  if (ctx == nullptr) {
    vlog_warn("Start RPC server with NULL context\n");
    return -1;
  }
  std::lock_guard<std::mutex> lock(ctx->join_mu);
  if (ctx->flags.load() & RPCSRV_RUNNING) return 0;
  // A listener that was stopped but not yet waited for is joined first.
  if (ctx->task != nullptr) return -1;
  ctx->flags.store(RPCSRV_RUNNING);
  ctx->task = task_async(_rpc_listener, ctx);
  if (ctx->task == nullptr) {
    ctx->flags.store(0);
    vlog_warn("Failed to create RPC listener task\n");
    return -1;
  }
  return 0;
}

int rpcsrv_trigger_termination(rpcsrv_ctx *ctx) {
  if (ctx == nullptr) {
    vlog_warn("Stop RPC server with NULL context\n");
    return -1;
  }
  ctx->flags.fetch_and(static_cast<uint8_t>(~RPCSRV_RUNNING));
  return 0;
}

int rpcsrv_wait_termination(rpcsrv_ctx *ctx) {
  if (ctx == nullptr) {
    vlog_warn("Wait RPC server with NULL context\n");
    return -1;
  }
  std::lock_guard<std::mutex> lock(ctx->join_mu);
  if (ctx->task != nullptr) {
    task_await(ctx->task);
    ctx->task = nullptr;
  }
  return (ctx->flags.load() & RPCSRV_LISTEN_FAILED) ? -1 : 0;
}

int rpcsrv_destroy(rpcsrv_ctx *ctx) {
  if (ctx == nullptr) {
    vlog_err("RPC server context is NULL\n");
    return -1;
  }
  rpcsrv_trigger_termination(ctx);
  rpcsrv_wait_termination(ctx);
  mg_rpc_del(&ctx->methods, nullptr);
  ctx->methods = nullptr;
  ctx->flags.store(0);
  memset(ctx->url, 0, sizeof ctx->url);
  vlog_info("RPC server context destroyed\n");
  return 0;
}

// --- Replies ------------------------------------------------------------

namespace {

rpcsrv_ctx g_ctx;
ctrl_dump_fn g_mdns_dump = nullptr;
ctrl_dump_fn g_upnp_dump = nullptr;

using JsonPtr = std::unique_ptr<cJSON, void (*)(cJSON *)>;

std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...) {
  va_list ap;
  va_start(ap, f);
  va_list ap2;
  va_copy(ap2, ap);
  const int n = vsnprintf(nullptr, 0, f, ap);
  va_end(ap);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<size_t>(n) + 1);
    vsnprintf(&out[0], out.size(), f, ap2);
    out.resize(static_cast<size_t>(n));
  }
  va_end(ap2);
  return out;
}

// The length of the valid UTF-8 sequence at p (at most left bytes), or 0
// (overlong forms, surrogates and code points above U+10FFFF are invalid).
size_t utf8_seq_len(const unsigned char *p, size_t left) {
  const unsigned char b = p[0];
  if (b < 0x80) return 1;
  size_t n;
  unsigned long cp;
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2, cp = b & 0x1Fu;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3, cp = b & 0x0Fu;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4, cp = b & 0x07u;
  } else {
    return 0;
  }
  if (left < n) return 0;
  for (size_t i = 1; i < n; i++) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3Fu);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

// The text with every byte that does not belong to a valid UTF-8 sequence
// replaced by U+FFFD: names reach the store from devices as any bytes, and
// a reply is JSON text, which is UTF-8.
std::string utf8_clean(const std::string &text) {
  std::string out;
  out.reserve(text.size());
  const auto *p = reinterpret_cast<const unsigned char *>(text.data());
  for (size_t i = 0; i < text.size();) {
    const size_t n = utf8_seq_len(p + i, text.size() - i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i++;
    } else {
      out.append(text, i, n);
      i += n;
    }
  }
  return out;
}

// The text as one JSON string value (quoted and escaped by cJSON, valid
// UTF-8), or an empty string when it cannot be made.
std::string json_string(const std::string &text) {
  JsonPtr s(cJSON_CreateString(utf8_clean(text).c_str()), cJSON_Delete);
  if (!s) return std::string();
  char *printed = cJSON_PrintUnformatted(s.get());
  if (printed == nullptr) return std::string();
  std::string out(printed);
  cJSON_free(printed);
  return out;
}

void reply_ok(mg_rpc_req *r, const std::string &text) {
  const std::string v = json_string(text);
  if (v.empty()) {
    mg_rpc_err(r, MG_RPC_INTERNAL_ERROR, "\"Out of memory\"");
    return;
  }
  mg_rpc_ok(r, "%s", v.c_str());
}

void reply_err(mg_rpc_req *r, int code, const std::string &text) {
  const std::string v = json_string(text);
  if (v.empty()) {
    mg_rpc_err(r, code, "\"Out of memory\"");
    return;
  }
  mg_rpc_err(r, code, "%s", v.c_str());
}

// The "params" string of the request; null when absent or not a string.
struct Param {
  char *text;
  explicit Param(mg_rpc_req *r) : text(mg_json_get_str(r->frame, "$.params")) {}
  ~Param() { mg_free(text); }
  Param(const Param &) = delete;
  Param &operator=(const Param &) = delete;
  bool missing() const { return text == nullptr; }
  bool empty() const { return text == nullptr || *text == '\0'; }
  // The text, now the caller's (free with mg_free).
  char *release() {
    char *t = text;
    text = nullptr;
    return t;
  }
};

// Whether the request may have dexa write a file, read a file it names or
// stop: only a process of root or of dexa's own user on this machine may.
// The peer's user is the one learned when its connection was accepted, from
// a socket then held by a process, open at both ends or with only its
// sending side shut (one that had closed already has none); a request
// without a connection comes from within the daemon.
bool peer_trusted(mg_rpc_req *r, int *uid) {
  auto *c = static_cast<struct mg_connection *>(r->req_data);
  if (c == nullptr) return true;
  const ConnState st = state_of(c);
  *uid = st.known ? st.uid : -1;
  return st.known && uid_trusted(st.uid);
}

// The messages of a request (the command's own and those of everything it
// calls) are counted to its user by the listener's log gate (see
// LogBudget): they are logged as any other.
#define REQ_LOG(level, ...) level(__VA_ARGS__)

// Answers a refusal when the peer may not run the command; true then.
bool refuse_untrusted(mg_rpc_req *r) {
  int uid = -1;
  if (peer_trusted(r, &uid)) return false;
  const std::string name = r->rpc != nullptr ? std::string(r->rpc->method.ptr, r->rpc->method.len)
                                             : std::string("?");
  REQ_LOG(vlog_warn, "Refused %s from uid %d: only root or dexa's user may\n", name.c_str(), uid);
  reply_err(r, MG_RPC_INTERNAL_ERROR,
            fmt("Permission denied: %s is taken only from root or dexa's user", name.c_str()));
  return true;
}

// --- Paths --------------------------------------------------------------

bool path_has_dot_part(const std::string &p) {
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    const std::string part = p.substr(i, j - i);
    if (part == "." || part == "..") return true;
    i = j;
  }
  return false;
}

// The real path of the deepest existing ancestor of p (p itself included),
// followed by the parts that do not exist yet.
std::string resolve_existing(const std::string &p) {
  std::string head = p;
  std::string tail;
  for (;;) {
    char buf[PATH_MAX];
    if (realpath(head.c_str(), buf) != nullptr) {
      std::string out(buf);
      if (!tail.empty()) out += (out == "/" ? "" : "/") + tail;
      return out;
    }
    const size_t slash = head.rfind('/');
    if (slash == std::string::npos || head == "/") return std::string();
    const std::string part = head.substr(slash + 1);
    tail = tail.empty() ? part : part + "/" + tail;
    head = slash == 0 ? "/" : head.substr(0, slash);
  }
}

bool under(const std::string &path, const char *root) {
  if (root == nullptr || *root != '/') return false;
  char buf[PATH_MAX];
  if (realpath(root, buf) == nullptr) return false;
  std::string r(buf);
  if (r == "/") return false;  // never the whole file system
  return path.size() > r.size() && path.compare(0, r.size(), r) == 0 && path[r.size()] == '/';
}

// The allowed folders (fs:run, fs:tmp, fs:share, the client-list file's
// folder).
std::vector<std::string> allowed_roots() {
  const dexa_config *c = config_get();
  std::vector<std::string> roots = {c->run_dir, c->tmp_dir, c->share_dir};
  const std::string cli(c->clilist_file);
  const size_t slash = cli.rfind('/');
  if (slash != std::string::npos && slash > 0) roots.push_back(cli.substr(0, slash));
  return roots;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// The folder that holds the last part of path (an allowed path), opened by
// walking down from the allowed folder that holds it without following any
// symbolic link on the way: a folder swapped for a link after the path was
// checked makes the walk fail instead of leading out of the folders. Every
// folder of the walk must keep what dexa puts there (dir_is_own): a folder
// another user made, or may write to, is refused. With make_dirs, missing
// folders are made (0755). The folder's descriptor and the last part in
// *leaf, or -1.
int open_parent_in_roots(const std::string &path, bool make_dirs, std::string *leaf) {
  for (const std::string &root : allowed_roots()) {
    if (root.empty() || root[0] != '/') continue;
    char buf[PATH_MAX];
    if (realpath(root.c_str(), buf) == nullptr) continue;
    const std::string real(buf);
    if (real == "/") continue;
    std::string rel;
    std::string configured = root;
    while (configured.size() > 1 && configured.back() == '/') configured.pop_back();
    for (const std::string &prefix : {configured, real}) {
      if (path.size() > prefix.size() + 1 && path.compare(0, prefix.size(), prefix) == 0 &&
          path[prefix.size()] == '/') {
        rel = path.substr(prefix.size() + 1);
        break;
      }
    }
    if (rel.empty()) continue;
    Fd dir(open(real.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return -1;
    if (!dir_is_own(dir.get())) {
      REQ_LOG(vlog_warn, "Folder %s is not dexa's own (another user's, or writable by others)\n",
                real.c_str());
      return -1;
    }
    std::vector<std::string> parts;
    for (size_t i = 0; i < rel.size();) {
      size_t j = rel.find('/', i);
      if (j == std::string::npos) j = rel.size();
      if (j > i) parts.push_back(rel.substr(i, j - i));
      i = j + 1;
    }
    if (parts.empty()) return -1;
    for (size_t i = 0; i + 1 < parts.size(); i++) {
      const char *part = parts[i].c_str();
      int fd = openat(dir.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT && make_dirs) {
        if (mkdirat(dir.get(), part, 0755) != 0 && errno != EEXIST) return -1;
        fd = openat(dir.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
      if (fd < 0) return -1;
      dir.reset(fd);
      if (!dir_is_own(dir.get())) {
        REQ_LOG(vlog_warn,
                "Folder %s of %s is not dexa's own (another user's, or writable by others)\n",
                part, path.c_str());
        return -1;
      }
    }
    *leaf = parts.back();
    return dir.release();
  }
  return -1;
}

// Writes data to the allowed path: a temporary file in the same folder,
// renamed over the last part. Only a file of dexa's user is replaced; a
// link, another user's file or anything else at the path is left alone and
// refused, and a path still free is only ever taken, never replaced. 0; -2
// when the folder cannot be reached (or made), -1 when the file cannot be
// written (nothing is left behind).
int write_in_roots(const char *path, const char *data, size_t len, bool make_dirs) {
  std::string leaf;
  Fd dir(open_parent_in_roots(path, make_dirs, &leaf));
  if (dir.get() < 0) return -2;
  struct stat st;
  const bool exists = fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists && (!S_ISREG(st.st_mode) || st.st_uid != geteuid())) {
    REQ_LOG(vlog_warn, "%s is not a file of dexa's user, not replaced\n", path);
    return -1;
  }
  return file_replace_at(dir.get(), leaf.c_str(), data, len, 0644, !exists) == 0 ? 0 : -1;
}

// The allowed path opened for reading, when it is a regular file of dexa's
// user or root reached without a symbolic link (a FIFO would hold the
// control server); null otherwise.
FILE *open_in_roots(const char *path) {
  std::string leaf;
  Fd dir(open_parent_in_roots(path, false, &leaf));
  if (dir.get() < 0) return nullptr;
  Fd fd(openat(dir.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  if (st.st_uid != geteuid() && st.st_uid != 0) {
    REQ_LOG(vlog_warn, "%s is another user's file, not read\n", path);
    return nullptr;
  }
  const int flags = fcntl(fd.get(), F_GETFL);
  if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return nullptr;
  FILE *f = fdopen(fd.get(), "re");
  if (f != nullptr) fd.release();
  return f;
}

// --- Dumps --------------------------------------------------------------

using DumpFn = void (*)(FILE *out);

void dump_conf(FILE *out) { config_dump(out); }
void dump_cli(FILE *out) { clients_data_print(out, CLI_DUMP_VIEW); }
void dump_host(FILE *out) { clients_data_dump(CLI_TARGET_HOSTS, out); }
void dump_nic(FILE *out) { clients_data_dump(CLI_TARGET_NICS, out); }
void dump_full(FILE *out) { clients_data_print(out, CLI_DUMP_FULL); }
void dump_itf(FILE *out) { itf_list_dump(out); }
void dump_mdns(FILE *out) {
  if (g_mdns_dump != nullptr) g_mdns_dump(out);
}
void dump_upnp(FILE *out) {
  if (g_upnp_dump != nullptr) g_upnp_dump(out);
}

void _ctrl_dump(mg_rpc_req *r, DumpFn fn) {
  Param p(r);
  const bool to_file = !p.empty();
  if (to_file && refuse_untrusted(r)) return;
  if (to_file && ctrl_path_allowed(p.text) != 0) {
    REQ_LOG(vlog_warn, "Path not allowed: %s\n", p.text);
    reply_err(r, MG_RPC_INVALID_PARAMS, fmt("Path not allowed: %s", p.text));
    return;
  }
  char *buf = nullptr;
  size_t len = 0;
  FILE *m = open_memstream(&buf, &len);
  if (m == nullptr) {
    REQ_LOG(vlog_err, "Failed to open memory stream for dumping data\n");
    reply_err(r, MG_RPC_INTERNAL_ERROR, "Failed to open memory stream for dumping data");
    return;
  }
  fn(m);
  fclose(m);
  std::unique_ptr<char, void (*)(void *)> text(buf, free);
  if (to_file) {
    // Written to a temporary file renamed over the path: a reader never
    // sees part of a dump, and a link at the path (a hard link to a file
    // elsewhere included) is replaced, never written through. The folder
    // is reached without following links.
    if (write_in_roots(p.text, buf != nullptr ? buf : "", buf != nullptr ? len : 0, false) != 0) {
      REQ_LOG(vlog_warn, "Fail to open file %s\n\n", p.text);
      reply_err(r, MG_RPC_INTERNAL_ERROR, fmt("Failed to open file %s", p.text));
      return;
    }
    reply_ok(r, fmt("Dump to file %s done", p.text));
    return;
  }
  if (len > CTRL_DUMP_MAX) {
    reply_err(r, MG_RPC_INTERNAL_ERROR,
              fmt("Dumped data %d bytes exceeds maximum size %d bytes, please use -f "
                  "<filepath> dumping data to file",
                  static_cast<int>(len), static_cast<int>(CTRL_DUMP_MAX)));
    return;
  }
  const std::string v = json_string(std::string(buf ? buf : "", len));
  if (v.empty()) {
    REQ_LOG(vlog_warn, "Failed to convert dumped data to JSON string\n");
    reply_err(r, MG_RPC_INTERNAL_ERROR, "Failed to convert dumped data to JSON string");
    return;
  }
  mg_rpc_ok(r, "%s", v.c_str());
}

void cmd_showconf(mg_rpc_req *r) { _ctrl_dump(r, dump_conf); }
void cmd_dumpcli(mg_rpc_req *r) { _ctrl_dump(r, dump_cli); }
void cmd_dumphost(mg_rpc_req *r) { _ctrl_dump(r, dump_host); }
void cmd_dumpnic(mg_rpc_req *r) { _ctrl_dump(r, dump_nic); }
void cmd_fulldumpcli(mg_rpc_req *r) { _ctrl_dump(r, dump_full); }
void cmd_dumpitf(mg_rpc_req *r) { _ctrl_dump(r, dump_itf); }
void cmd_dumpmdns(mg_rpc_req *r) { _ctrl_dump(r, dump_mdns); }
void cmd_dumpupnp(mg_rpc_req *r) { _ctrl_dump(r, dump_upnp); }

// --- Settings -----------------------------------------------------------

void cmd_stop(mg_rpc_req *r) {
  if (refuse_untrusted(r)) return;
  rpcsrv_trigger_termination(&g_ctx);
  mg_rpc_ok(r, "null");
}

void cmd_debuglevel(mg_rpc_req *r) {
  Param p(r);
  if (p.missing()) {
    reply_err(r, MG_RPC_INVALID_PARAMS, "Failed to get debuglevel parameter");
    return;
  }
  int level = -1;
  if (v_atoi_strict(p.text, &level) != 0 || level < DEXA_LOG_LEVEL_MIN ||
      level > DEXA_LOG_LEVEL_MAX) {
    reply_err(r, MG_RPC_INVALID_PARAMS, "Invalid debuglevel");
    return;
  }
  // The level decides what every user's requests may have logged: only
  // root and dexa's own user change it.
  if (refuse_untrusted(r)) return;
  if (set_debuglevel(level) != 0) {
    reply_err(r, MG_RPC_INVALID_PARAMS, "Failed to set debuglevel");
    return;
  }
  reply_ok(r, fmt("Success set debuglevel to %d", level));
}

void cmd_filterwan(mg_rpc_req *r) {
  Param p(r);
  if (p.missing()) {
    reply_err(r, MG_RPC_INVALID_PARAMS, "Invalid filter_wan state parameter");
    return;
  }
  int state = -1;
  if (v_atoi_strict(p.text, &state) != 0 || (state != 0 && state != 1)) {
    reply_err(r, MG_RPC_INVALID_PARAMS, "Invalid filter_wan state");
    return;
  }
  if (config_set_filter_wan(state) != 0) {
    reply_err(r, MG_RPC_INVALID_PARAMS, "Failed to set filter_wan");
    return;
  }
  reply_ok(r, fmt("Success set filter_wan to %d", state));
}

void cmd_rescanitf(mg_rpc_req *r) {
  if (itf_list_rescan() != 0) {
    REQ_LOG(vlog_err, "Failed to resync interfaces\n");
    reply_err(r, MG_RPC_INTERNAL_ERROR, "Failed to resync interfaces");
    return;
  }
  clients_clear_nics();
  reply_ok(r, "Success resync interfaces");
}

// The comma-separated tokens of text, each trimmed, handed to fn (empty
// ones too).
template <typename Fn>
void each_token(const char *text, Fn fn) {
  const char *p = text;
  for (;;) {
    const char *comma = strchr(p, ',');
    const size_t len = comma ? static_cast<size_t>(comma - p) : strlen(p);
    fn(p, len, comma != nullptr);
    if (comma == nullptr) break;
    p = comma + 1;
  }
}

// The entries a LAN list text gives, counted as the interface list takes
// them: address[/prefix] tokens of an IPv4 or IPv6 address.
size_t lan_entries(const char *text) {
  size_t n = 0;
  each_token(text, [&](const char *p, size_t len, bool) {
    if (len == 0 || len >= 64) return;
    char tok[64];
    if (str_trim_copy(tok, sizeof tok, p, len) == nullptr || tok[0] == '\0') return;
    char *slash = strchr(tok, '/');
    if (slash != nullptr) *slash = '\0';
    uint8_t addr[16];
    if (ipv4_parse(tok, addr) == 0 || ipv6_parse(tok, addr) == 0) n++;
  });
  return n;
}

// The names a WAN list text gives, counted as the configuration takes them
// (a name before a comma from 2 characters, the last from 1, blanks
// trimmed), and in *too_long those it cannot hold.
size_t wan_names(const char *text, size_t *too_long) {
  size_t n = 0;
  each_token(text, [&](const char *p, size_t len, bool more) {
    if (more ? len < 2 : len < 1) return;
    size_t b = 0, e = len;
    auto blank = [](char ch) { return ch == ' ' || (ch >= '\t' && ch <= '\r'); };
    while (b < e && blank(p[b])) b++;
    while (e > b && blank(p[e - 1])) e--;
    if (e == b) return;
    if (e - b >= DEXA_WAN_NAME_SIZE) (*too_long)++;
    else n++;
  });
  return n;
}

void cmd_lanset(mg_rpc_req *r) {
  Param p(r);
  if (p.missing()) {
    REQ_LOG(vlog_err, "Invalid LAN interface parameter\n");
    reply_err(r, MG_RPC_INVALID_PARAMS, "Invalid LAN interface parameter");
    return;
  }
  // The list keeps at most ITF_TEXT_MAX entries (every client observation
  // walks it): a longer one is refused whole, the list as it was, and the
  // reply says so; nothing is dropped behind a "Success".
  const size_t entries = lan_entries(p.text);
  if (entries > static_cast<size_t>(ITF_TEXT_MAX)) {
    REQ_LOG(vlog_warn, "LAN list of %zu entries refused: at most %d are taken\n", entries,
            ITF_TEXT_MAX);
    reply_err(r, MG_RPC_INVALID_PARAMS,
              fmt("LAN list of %zu entries refused: at most %d are taken", entries,
                  ITF_TEXT_MAX));
    return;
  }
  if (itf_list_set_lan(p.text, nullptr) != 0) {
    REQ_LOG(vlog_err, "Failed to set LAN interfaces to %s\n", p.text);
    reply_err(r, MG_RPC_INTERNAL_ERROR, "Failed to set LAN interfaces");
    return;
  }
  clients_clear_nics();
  reply_ok(r, fmt("Success set LAN interfaces to %s", p.text));
}

void cmd_wanset(mg_rpc_req *r) {
  Param p(r);
  if (p.missing()) {
    REQ_LOG(vlog_err, "Invalid WAN interface parameter\n");
    reply_err(r, MG_RPC_INVALID_PARAMS, "Invalid WAN interface parameter");
    return;
  }
  // The configuration holds DEXA_WAN_MAX names shorter than
  // DEXA_WAN_NAME_SIZE: a list beyond that is refused whole, the names as
  // they were, and the reply says what was refused.
  size_t too_long = 0;
  const size_t names = wan_names(p.text, &too_long);
  if (too_long > 0) {
    REQ_LOG(vlog_warn, "WAN list refused: %zu names of %zu characters or more\n", too_long,
            DEXA_WAN_NAME_SIZE);
    reply_err(r, MG_RPC_INVALID_PARAMS,
              fmt("WAN list refused: %zu names of %zu characters or more", too_long,
                  DEXA_WAN_NAME_SIZE));
    return;
  }
  if (names > static_cast<size_t>(DEXA_WAN_MAX)) {
    REQ_LOG(vlog_warn, "WAN list of %zu names refused: at most %d are taken\n", names,
            DEXA_WAN_MAX);
    reply_err(r, MG_RPC_INVALID_PARAMS,
              fmt("WAN list of %zu names refused: at most %d are taken", names, DEXA_WAN_MAX));
    return;
  }
  if (config_set_wan(p.text) != 0) {
    REQ_LOG(vlog_err, "Failed to set WAN interfaces to %s\n", p.text);
    reply_err(r, MG_RPC_INTERNAL_ERROR, "Failed to set WAN interfaces");
    return;
  }
  reply_ok(r, fmt("Success set WAN interfaces to %s", p.text));
}

// --- Imports ------------------------------------------------------------

constexpr int IMPORT_UA = 0;
constexpr int IMPORT_HOSTOR = 1;
constexpr int IMPORT_DHCP = 2;
constexpr int IMPORT_MNL = 3;
constexpr size_t UA_LINE_SIZE = 512;
// A file given to an import is read up to this size.
constexpr size_t IMPORT_FILE_MAX = 4u * 1024u * 1024u;

int import_text(int type, const char *text) {
  switch (type) {
    case IMPORT_UA: return ua_handle(text);
    case IMPORT_HOSTOR: return hostordp_import(text);
    case IMPORT_DHCP: return dhcp_handle_str(text);
    case IMPORT_MNL: return manual_handle(text);
    default: return -1;
  }
}

// The allowed path opened for an import (see open_in_roots), or null.
FILE *open_import_file(const char *path) {
  if (ctrl_path_allowed(path) != 0) {
    REQ_LOG(vlog_warn, "Path not allowed: %s\n", path);
    return nullptr;
  }
  return open_in_roots(path);
}

int import_file(int type, const char *path) {
  std::unique_ptr<FILE, int (*)(FILE *)> f(open_import_file(path), fclose);
  if (!f) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f.get())) > 0) {
    if (text.size() + n > IMPORT_FILE_MAX) {
      REQ_LOG(vlog_warn, "Import file %s is larger than %zu bytes\n", path, IMPORT_FILE_MAX);
      return -1;
    }
    text.append(buf, n);
  }
  if (text.empty()) return -1;
  return import_text(type, text.c_str());
}

// The lines of a uaimport, handed to ua_handle a number at a time: the data
// of kind d split at each '\n' (empty lines skipped, a line cut to 511
// characters), or the file of kind f read in pieces of at most 511
// characters (a longer line arrives in pieces; an empty file fails).
struct UaLines {
  std::unique_ptr<char, void (*)(void *)> text{nullptr, mg_free};
  size_t pos = 0;
  std::unique_ptr<FILE, int (*)(FILE *)> file{nullptr, fclose};
  bool any = false;  // a line of the file was read
  int rc = 0;        // the handlers' results, or-ed

  // Hands up to max lines on; true when none is left.
  bool step(size_t max) {
    char line[UA_LINE_SIZE];
    for (size_t done = 0; done < max; done++) {
      if (file) {
        if (fgets(line, sizeof line, file.get()) == nullptr) return true;
        any = true;
        rc |= ua_handle(line);
        continue;
      }
      const char *p = text.get() + pos;
      if (*p == '\0') return true;
      const char *nl = strchr(p, '\n');
      const size_t len = nl ? static_cast<size_t>(nl - p) : strlen(p);
      pos += len + (nl ? 1 : 0);
      if (len == 0) continue;
      const size_t n = len < sizeof line - 1 ? len : sizeof line - 1;
      memcpy(line, p, n);
      line[n] = '\0';
      rc |= ua_handle(line);
    }
    const bool left = file ? !feof(file.get()) : text.get()[pos] != '\0';
    return !left;
  }
  int result() const { return file && !any ? -1 : rc; }
};

int import_json(int type, const char *payload) {
  if (type != IMPORT_UA) return -1;
  JsonPtr obj(cJSON_Parse(payload), cJSON_Delete);
  if (!obj || !cJSON_IsObject(obj.get())) return -1;
  const char *mac = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(obj.get(), "m"));
  const char *ua = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(obj.get(), "ua"));
  const char *v4 = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(obj.get(), "v4"));
  const char *v6 = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(obj.get(), "v6"));
  const bool ok4 = v4 != nullptr && ipv4_str_valid(v4);
  const bool ok6 = v6 != nullptr && ipv6_str_valid(v6);
  if (mac == nullptr || !mac_str_valid(mac) || ua == nullptr || *ua == '\0' || (!ok4 && !ok6))
    return -1;
  const unsigned now = static_cast<unsigned>(time(nullptr));
  int rc = 0;
  char line[UA_LINE_SIZE];
  if (ok4) {
    snprintf(line, sizeof line, "[%u] %s, %s, %s", now, v4, mac, ua);
    rc |= ua_handle(line);
  }
  if (ok6) {
    snprintf(line, sizeof line, "[%u] %s, %s, %s", now, v6, mac, ua);
    rc |= ua_handle(line);
  }
  return rc;
}

void import_reply(mg_rpc_req *r, int type, int kind, int rc) {
  if (rc == 0) {
    reply_ok(r, "Import successful");
    return;
  }
  // Any local user can have imports fail, one a request (and a log that
  // takes its lines slowly would hold the listener): logged at most once a
  // minute; the client gets its reply.
  static uint64_t last_log = 0;
  if (log_due(&last_log, mg_millis())) vlog_warn("Import failed with error code: %d\n", rc);
  reply_err(r, MG_RPC_INTERNAL_ERROR,
            fmt("Import data type %d, %d failed with error code: %d", type, kind, rc));
}

// A uaimport longer than IMPORT_LINES_PER_TURN lines is handled in pieces:
// its first piece at once, then one piece per turn of the listener, which
// serves the other connections in between (the importing connection's
// further requests wait); the reply goes out when the last line is
// handled. Imports under way take turns, a piece per turn: those of root
// and dexa's own user come first, in the order they came, and are never
// refused for another's; the others' take turns among themselves. Of every
// other user one import is under way at a time, and of at most
// IMPORT_OTHERS_MAX such users at once (the memory they hold stays that
// many requests): a second long import of a user with one under way, or of
// a user beyond those, is refused at once (nothing of it handled) with
// "Import under way, try again later". A file import, root's, is short as a
// rule: its first piece is handled at once whatever runs, so it waits
// behind nothing. When an importing client is gone (hang-up, error, reset),
// the lines not yet handled are dropped; those handled stay. A client that
// only ended its side is still there: its import goes on and is answered.
// (Requests the client sent behind the import in the same read are answered
// before it, each reply with its id.)
//
// A line takes about 0.1 ms here, so a turn stays a few milliseconds, tens
// on a router's slower processor.
constexpr size_t IMPORT_LINES_PER_TURN = 64;
constexpr size_t IMPORT_OTHERS_MAX = 4;

struct PendingImport {
  struct mg_mgr *mgr = nullptr;
  unsigned long conn_id = 0;
  int kind = 0;
  bool trusted = false;  // of root or dexa's own user
  int32_t uid = -1;
  std::string id_frame;  // {"id":...} of the request, for the reply
  UaLines lines;
};
// The imports under way, in the order they take turns.
std::deque<PendingImport> g_imports;

// {"id":<the request's id>}, or {} when it has none or it cannot be read.
std::string id_frame_of(const mg_rpc_req *r) {
  JsonPtr req(cJSON_ParseWithLength(r->frame.ptr, r->frame.len), cJSON_Delete);
  const cJSON *id = req ? cJSON_GetObjectItemCaseSensitive(req.get(), "id") : nullptr;
  char *text = id != nullptr ? cJSON_PrintUnformatted(id) : nullptr;
  const std::string out = text != nullptr ? fmt("{\"id\":%s}", text) : std::string("{}");
  cJSON_free(text);
  return out;
}

// Whether the data may hold more than max lines: it has max line ends or
// more.
bool more_lines_than(const char *data, size_t max) {
  size_t n = 0;
  for (const char *p = data; (p = strchr(p, '\n')) != nullptr; p++)
    if (++n >= max) return true;
  return false;
}

// Whether an import of uid, a user other than root and dexa's, may not
// start on mgr now: one of its own is under way, or those of as many other
// users as may be.
bool others_import_full(const struct mg_mgr *mgr, int32_t uid) {
  size_t others = 0;
  for (const PendingImport &pi : g_imports) {
    if (pi.mgr != mgr || pi.trusted) continue;
    if (pi.uid == uid) return true;
    others++;
  }
  return others >= IMPORT_OTHERS_MAX;
}

void ua_import(mg_rpc_req *r, int kind, Param *p, const char *payload) {
  auto *c = static_cast<struct mg_connection *>(r->req_data);
  int uid = -1;
  const bool trusted = c == nullptr || peer_trusted(r, &uid);
  const bool other_waits =
      c != nullptr && !trusted && others_import_full(c->mgr, static_cast<int32_t>(uid));
  if (other_waits && (kind == 1 || more_lines_than(payload, IMPORT_LINES_PER_TURN))) {
    reply_err(r, MG_RPC_INTERNAL_ERROR, "Import under way, try again later");
    return;
  }
  UaLines lines;
  if (kind == 1) {
    lines.file.reset(open_import_file(payload));
    if (!lines.file) {
      import_reply(r, IMPORT_UA, kind, -1);
      return;
    }
  } else {
    const size_t at = static_cast<size_t>(payload - p->text);
    lines.text.reset(p->release());
    lines.pos = at;
  }
  // A request from within the daemon has no listener turns to wait for;
  // one of another user while it may not start one is short (above).
  if (lines.step(c != nullptr && !other_waits ? IMPORT_LINES_PER_TURN : SIZE_MAX)) {
    import_reply(r, IMPORT_UA, kind, lines.result());
    return;
  }
  PendingImport pi;
  pi.mgr = c->mgr;
  pi.conn_id = c->id;
  pi.kind = kind;
  pi.trusted = trusted;
  pi.uid = static_cast<int32_t>(uid);
  pi.id_frame = id_frame_of(r);
  pi.lines = std::move(lines);
  // Root's and dexa's own go behind theirs, ahead of every other user's.
  auto at = g_imports.end();
  if (trusted) {
    at = g_imports.begin();
    while (at != g_imports.end() && at->trusted) ++at;
  }
  g_imports.insert(at, std::move(pi));
}

// The connection of an import, while its client is there.
struct mg_connection *import_conn(struct mg_mgr *mgr, unsigned long id) {
  for (struct mg_connection *c = mgr->conns; c != nullptr; c = c->next)
    if (c->id == id) return c->is_closing || c->is_draining ? nullptr : c;
  return nullptr;
}

// Hands the next piece of the first import under way on mgr on, answering
// it when it is done; drops those whose client is gone. true while imports
// are under way.
bool import_step(struct mg_mgr *mgr) {
  const uint64_t now = mg_millis();
  for (auto it = g_imports.begin(); it != g_imports.end();) {
    if (it->mgr != mgr) {
      ++it;
      continue;
    }
    struct mg_connection *c = import_conn(mgr, it->conn_id);
    if (c == nullptr) {
      static uint64_t last_log = 0;
      if (log_due(&last_log, now)) vlog_warn("Import dropped: its client is gone\n");
      it = g_imports.erase(it);
      continue;
    }
    // The connection is busy, not idle, while its import waits or runs (as
    // of its server's clock, which its idle time is measured by).
    const auto *ctx = static_cast<const rpcsrv_ctx *>(c->fn_data);
    ConnState st = state_of(c);
    st.last_ms = ctx != nullptr ? now_ms(ctx) : now;
    keep_state(c, st);
    ++it;
  }
  PendingImport *first = nullptr;
  for (PendingImport &pi : g_imports) {
    if (pi.mgr == mgr) {
      first = &pi;
      break;
    }
  }
  if (first == nullptr) return false;
  struct mg_connection *head = import_conn(mgr, first->conn_id);
  const LogAs as(first->uid);
  if (!first->lines.step(IMPORT_LINES_PER_TURN)) {
    // Other users take turns: the one just served goes behind the others.
    // (Root's and dexa's own stay first until they are done.)
    if (!first->trusted) {
      for (auto it = g_imports.begin(); it != g_imports.end(); ++it) {
        if (&*it != first) continue;
        PendingImport moved = std::move(*it);
        g_imports.erase(it);
        g_imports.push_back(std::move(moved));
        break;
      }
    }
    return true;
  }
  mg_rpc_req r;
  memset(&r, 0, sizeof r);
  r.pfn = mg_pfn_iobuf;
  r.pfn_data = &head->send;
  r.req_data = head;
  r.frame = mg_str_n(first->id_frame.data(), first->id_frame.size());
  import_reply(&r, IMPORT_UA, first->kind, first->lines.result());
  for (auto it = g_imports.begin(); it != g_imports.end(); ++it) {
    if (&*it == first) {
      g_imports.erase(it);
      break;
    }
  }
  for (const PendingImport &pi : g_imports)
    if (pi.mgr == mgr) return true;
  return false;
}

bool import_holds(const struct mg_connection *c) {
  for (const PendingImport &pi : g_imports)
    if (pi.mgr == c->mgr && pi.conn_id == c->id) return true;
  return false;
}

void import_drop(struct mg_mgr *mgr) {
  for (auto it = g_imports.begin(); it != g_imports.end();)
    it = it->mgr == mgr ? g_imports.erase(it) : std::next(it);
}

void _ctrl_dataimport(mg_rpc_req *r, int type, const char *missing_msg) {
  Param p(r);
  if (p.missing()) {
    REQ_LOG(vlog_err, "%s\n", missing_msg);
    reply_err(r, MG_RPC_INVALID_PARAMS, missing_msg);
    return;
  }
  const char *s = p.text;
  while (*s == ' ') ++s;
  if (*s == '\0') {
    reply_err(r, MG_RPC_INVALID_PARAMS, "Invalid data for import");
    return;
  }
  const char kind_char = *s;
  int kind;
  switch (kind_char) {
    case 'f': kind = 1; break;
    case 'd': kind = 2; break;
    case 'j': kind = 3; break;
    default:
      reply_err(r, MG_RPC_INVALID_PARAMS, fmt("Invalid import data type [%c]", kind_char));
      return;
  }
  ++s;
  while (*s == ' ') ++s;
  if (kind == 1 && refuse_untrusted(r)) return;
  if (type == IMPORT_UA && kind != 3) {
    ua_import(r, kind, &p, s);
    return;
  }
  int rc;
  if (kind == 1) {
    rc = import_file(type, s);
  } else if (kind == 2) {
    rc = import_text(type, s);
  } else {
    rc = import_json(type, s);
  }
  import_reply(r, type, kind, rc);
}

void cmd_uaimport(mg_rpc_req *r) { _ctrl_dataimport(r, IMPORT_UA, "Invalid data for uaimport"); }
void cmd_hostorimport(mg_rpc_req *r) {
  _ctrl_dataimport(r, IMPORT_HOSTOR, "Invalid data for hostorimport");
}
void cmd_dhcpimport(mg_rpc_req *r) {
  _ctrl_dataimport(r, IMPORT_DHCP, "Invalid data for dhcpimport");
}
void cmd_mnlimport(mg_rpc_req *r) { _ctrl_dataimport(r, IMPORT_MNL, "Invalid data for mnlimport"); }

// --- Export, scan, events, delete ---------------------------------------

void cmd_export(mg_rpc_req *r) {
  Param p(r);
  if (p.empty()) {
    reply_err(r, MG_RPC_INVALID_PARAMS, "Invalid export file path");
    return;
  }
  if (refuse_untrusted(r)) return;
  if (ctrl_path_allowed(p.text) != 0) {
    REQ_LOG(vlog_warn, "Path not allowed: %s\n", p.text);
    reply_err(r, MG_RPC_INVALID_PARAMS, fmt("Path not allowed: %s", p.text));
    return;
  }
  // As clilist_export, with the folders reached without following links.
  JsonPtr obj(clients_data_export(), cJSON_Delete);
  char *text = obj ? cJSON_PrintUnformatted(obj.get()) : nullptr;
  const int rc = text != nullptr ? write_in_roots(p.text, text, strlen(text), true) : -1;
  cJSON_free(text);
  if (rc == -2) {
    const std::string path(p.text);
    REQ_LOG(vlog_warn, "Fail to create directory %s for export file, end\n",
              path.substr(0, path.rfind('/')).c_str());
  }
  if (rc != 0) {
    reply_err(r, MG_RPC_INTERNAL_ERROR, fmt("Failed to open file %s", p.text));
    return;
  }
  reply_ok(r, fmt("Dump to file %s done", p.text));
}

void cmd_scan(mg_rpc_req *r) {
  Param p(r);
  if (p.missing()) {
    REQ_LOG(vlog_err, "Invalid argument for scan command\n");
    reply_err(r, MG_RPC_INVALID_PARAMS, "Invalid argument for scan command");
    return;
  }
  if (hostordp_check_ip(p.text) != 0) {
    REQ_LOG(vlog_err, "Failed to perform scan with argument: %s\n", p.text);
    reply_err(r, MG_RPC_INTERNAL_ERROR, fmt("Failed to perform scan on IP: %s", p.text));
    return;
  }
  // The scan asks the neighbour tool about the address at once, so that
  // the next observation of it finds its MAC.
  char mac[18];
  neighdp_refresh_addr_str(ipv4_str_valid(p.text) ? 4 : 6, p.text, mac);
  reply_ok(r, fmt("Scan initiated with argument: %s", p.text));
}

constexpr size_t TOKEN_MAX = 40;

std::vector<std::string> split_tokens(const char *text) {
  std::vector<std::string> out;
  const char *p = text;
  for (;;) {
    const char *comma = strchr(p, ',');
    const size_t len = comma ? static_cast<size_t>(comma - p) : strlen(p);
    if (len < TOKEN_MAX) out.emplace_back(p, len);
    if (comma == nullptr) break;
    p = comma + 1;
  }
  return out;
}

void _ctrl_nic_event(mg_rpc_req *r, int id, const char *missing_msg) {
  Param p(r);
  if (p.missing()) {
    REQ_LOG(vlog_err, "%s\n", missing_msg);
    reply_err(r, MG_RPC_INVALID_PARAMS, missing_msg);
    return;
  }
  if (p.empty()) {
    reply_err(r, MG_RPC_INVALID_PARAMS, "Trigger nic event with no arguments!");
    return;
  }
  std::string mac, ip, ip6;
  for (const std::string &t : split_tokens(p.text)) {
    if (mac.empty() && mac_str_valid(t.c_str())) mac = t;
    else if (ip.empty() && ipv4_str_valid(t.c_str())) ip = t;
    else if (ip6.empty() && ipv6_str_valid(t.c_str())) ip6 = t;
  }
  nic_event ev{};
  ev.lt = static_cast<int64_t>(time(nullptr));
  ev.mac = mac.empty() ? nullptr : mac.c_str();
  ev.ip = ip.empty() ? nullptr : ip.c_str();
  ev.ip6 = ip6.empty() ? nullptr : ip6.c_str();
  int deleted = 0;
  const int rc = nic_event_handle(id, &ev, &deleted);
  if (rc != 0) {
    REQ_LOG(vlog_err, "Failed to trigger event %d with error code: %d\n", id, rc);
    reply_err(r, MG_RPC_INTERNAL_ERROR,
              fmt("Failed to trigger event %d with error code: %d", id, rc));
    return;
  }
  reply_ok(r, fmt("Event %d triggered for %s successfully", id, p.text));
}

void cmd_connect(mg_rpc_req *r) {
  _ctrl_nic_event(r, NIC_EVENT_CONNECT, "Invalid data for connect command");
}
void cmd_disconnect(mg_rpc_req *r) {
  _ctrl_nic_event(r, NIC_EVENT_DISCONNECT, "Invalid data for disconnect command");
}

void cmd_delete(mg_rpc_req *r) {
  Param p(r);
  if (p.missing()) {
    REQ_LOG(vlog_err, "Invalid argument for delete command\n");
    reply_err(r, MG_RPC_INVALID_PARAMS, "Invalid argument for delete command");
    return;
  }
  if (strcasecmp(p.text, "all") == 0) {
    if (clilist_clear() != 0) {
      REQ_LOG(vlog_err, "Failed to delete host with data: %s\n", p.text);
      reply_err(r, MG_RPC_INTERNAL_ERROR, fmt("Failed to delete host with data: %s", p.text));
      return;
    }
    reply_ok(r, fmt("Successfully deleted host with data: %s", p.text));
    return;
  }
  std::string mac, ip, ip6;
  int host_id = 0;
  for (const std::string &t : split_tokens(p.text)) {
    const char *s = t.c_str();
    if (mac.empty() && mac_str_valid(s)) {
      mac = t;
    } else if (ip.empty() && ipv4_str_valid(s)) {
      ip = t;
    } else if (ip6.empty() && ipv6_str_valid(s)) {
      ip6 = t;
    } else if (host_id == 0) {
      // Exactly the decimal form of a positive number: 12, not 012 or 12a.
      int v = 0;
      if (!t.empty() && t[0] >= '1' && t[0] <= '9' &&
          t.find_first_not_of("0123456789") == std::string::npos &&
          v_atoi_strict(s, &v) == 0 && v > 0)
        host_id = v;
    }
  }
  if (host_id > 0) clilist_delete_host(host_id);
  if (!mac.empty() || !ip.empty() || !ip6.empty())
    clilist_delete_nics(mac.c_str(), ip.c_str(), ip6.c_str());
  reply_ok(r, fmt("Successfully deleted host with data: %s", p.text));
}

struct ctrl_cmd {
  char name[32];
  mg_rpc_handler_t handler;
};

const ctrl_cmd ctrl_cmd_table[] = {
    {"stop", cmd_stop},
    {"showconf", cmd_showconf},
    {"dumpcli", cmd_dumpcli},
    {"dumphost", cmd_dumphost},
    {"dumpnic", cmd_dumpnic},
    {"fulldumpcli", cmd_fulldumpcli},
    {"dumpitf", cmd_dumpitf},
    {"dumpmdns", cmd_dumpmdns},
    {"dumpupnp", cmd_dumpupnp},
    {"debuglevel", cmd_debuglevel},
    {"filterwan", cmd_filterwan},
    {"rescanitf", cmd_rescanitf},
    {"lanset", cmd_lanset},
    {"wanset", cmd_wanset},
    {"uaimport", cmd_uaimport},
    {"hostorimport", cmd_hostorimport},
    {"dhcpimport", cmd_dhcpimport},
    {"mnlimport", cmd_mnlimport},
    {"export", cmd_export},
    {"scan", cmd_scan},
    {"connect", cmd_connect},
    {"disconnect", cmd_disconnect},
    {"delete", cmd_delete},
};

}  // namespace

int ctrl_path_allowed(const char *path) {
  if (path == nullptr || path[0] != '/') return -1;
  const std::string p(path);
  if (path_has_dot_part(p) || p.back() == '/') return -1;
  const std::string real = resolve_existing(p);
  if (real.empty()) return -1;
  for (const std::string &root : allowed_roots())
    if (under(real, root.c_str())) return 0;
  return -1;
}

void ctrl_set_mdns_dump(ctrl_dump_fn fn) { g_mdns_dump = fn; }
void ctrl_set_upnp_dump(ctrl_dump_fn fn) { g_upnp_dump = fn; }

int ctrl_register_commands(rpcsrv_ctx *ctx) {
  for (const ctrl_cmd &cmd : ctrl_cmd_table) {
    if (rpcsrv_handler_register(ctx, cmd.name, cmd.handler, nullptr) != 0) {
      vlog_err("Failed to register command handler for %s\n", cmd.name);
      return -1;
    }
  }
  return 0;
}

namespace {

uint32_t seconds_to_ms(int32_t s) {
  const int64_t ms = static_cast<int64_t>(s) * 1000;
  return ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ms < 0 ? 0 : ms);
}

}  // namespace

int ctrl_init() {
  const dexa_config *c = config_get();
  if (rpcsrv_init(&g_ctx, c->ctl_addr, static_cast<int>(c->ctl_port)) != 0) {
    vlog_err("Failed to initialize RPC server context\n");
    return -1;
  }
  g_ctx.limits.max_conns = c->ctl_max_conns;
  g_ctx.limits.request_ms = seconds_to_ms(c->ctl_request_timeout);
  g_ctx.limits.idle_ms = seconds_to_ms(c->ctl_idle_timeout);
  if (ctrl_register_commands(&g_ctx) != 0) {
    rpcsrv_destroy(&g_ctx);
    return -1;
  }
  return rpcsrv_start(&g_ctx);
}

int ctrl_wait() { return rpcsrv_wait_termination(&g_ctx); }

void ctrl_stop() {
  rpcsrv_trigger_termination(&g_ctx);
  rpcsrv_wait_termination(&g_ctx);
}

void ctrl_destroy() { rpcsrv_destroy(&g_ctx); }

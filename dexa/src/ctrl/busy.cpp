// The control server's rules for places and buffers when clients keep it busy.
#include "ctrl/ctrl.h"
#include "ctrl/internal.h"

#include <cstddef>
#include <cstring>
#include <vector>

#include <linux/sockios.h>
#include <linux/tcp.h>  // tcp_info with tcpi_bytes_acked
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "vlog.h"

namespace ctrl_detail {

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
  // answer: the end of its stream ends reading only (see end_of_stream in listener.cpp).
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
  const bool reading = c->recv.len > 0 && st.partial && !c->is_eof && !c->is_draining &&
                       !import_holds(c);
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
  // Requests are served a turn at a time (listener.cpp): while what the
  // connection holds may still be a request received whole, waiting for its
  // turn (it was not looked at since its last read, or a request was served
  // from it), nothing more is read from it, so that one client's backlog
  // grows neither its buffers nor its draw on the pool.
  bool pause = c->send.len >= MG_RPC_SEND_PAUSE || (c->recv.len > 0 && !st.partial);
  if (!pause && use >= ctx->limits.conn_buf && ctx->pool_used >= ctx->limits.pool_buf &&
      !pool_leader(c, st.counted))
    pause = !pool_room_for(ctx, c, st.uid);
  c->is_full = pause;
}

}  // namespace ctrl_detail

// The control server's listener: connections accepted, requests read, served in turns and
// timed. What each request may do is the command table's say (commands.cpp).
#include "ctrl/ctrl.h"
#include "ctrl/internal.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "vlog.h"

namespace ctrl_detail {

void listen_cb(struct mg_connection *c, int ev, void *ev_data);

// Whether c may have a request served now: it is served, has received
// bytes, and waits neither for its import nor for its peer to take replies.
bool may_serve(const struct mg_connection *c) {
  if (!c->is_accepted || c->fn != listen_cb || c->is_closing || c->is_draining) return false;
  if (c->recv.len == 0 || c->send.len >= MG_RPC_SEND_PAUSE) return false;
  return state_of(c).admitted && !import_holds(c);
}

// Whether c holds a request received whole (as far as known: one looked at
// since its last read found none) that waits for its turn.
bool waits_turn(const struct mg_connection *c) { return may_serve(c) && !state_of(c).partial; }

// Answers one request c->recv holds complete, when there is one (true
// then), and notes when the request still under way began.
bool serve_one(rpcsrv_ctx *ctx, struct mg_connection *c, uint64_t now) {
  if (!may_serve(c)) return false;
  ConnState st = state_of(c);
  size_t served;
  {
    const LogAs as(st.known ? st.uid : -1);
    // No outside tool runs here: what needs one goes to the look-up worker.
    const ListenerTurn turn(st.known ? st.uid : -1, nullptr);
    served = mg_rpc_serve_max(c, &ctx->methods, c, 1);
  }
  const bool answered = served > 0 && (!peer_behind(c) || peer_took_more(c, &st));
  if (answered) st.last_ms = now;
  if (c->recv.len == 0) st.req_ms = 0;
  else if (answered || st.req_ms == 0) st.req_ms = now;
  st.partial = served == 0 && c->recv.len > 0;
  keep_state(c, st);
  account(ctx, c);
  return served > 0;
}

// The user whose turn a connection takes.
int32_t turn_uid(const ConnState &st) { return st.known ? st.uid : -1; }

// The connection of each other user served last, by server: a user's
// connections take its turns one after the other. (Users with no request
// waiting are forgotten at once, so it holds a row per waiting user.)
// (each server's listener thread reads and writes its own rows)
std::mutex g_last_mu;
std::map<std::pair<const rpcsrv_ctx *, int32_t>, unsigned long> g_last_served;

// One turn of serving (the end of each poll of the manager): one request
// of each connection of root and of dexa's own user, then one request of
// each other user, from the connection after the one of its served last
// (in the order the connections came) that has one complete.
void serve_turn(rpcsrv_ctx *ctx, struct mg_mgr *mgr, uint64_t now) {
  ctx->turn++;
  struct Waiting {
    struct mg_connection *c;
    int32_t uid;
  };
  std::vector<Waiting> others;
  for (struct mg_connection *c = mgr->conns; c != nullptr; c = c->next) {
    if (!may_serve(c)) continue;
    const ConnState st = state_of(c);
    if (st.known && uid_trusted(st.uid)) {
      serve_one(ctx, c, now);
      continue;
    }
    others.push_back(Waiting{c, turn_uid(st)});
  }
  std::sort(others.begin(), others.end(), [](const Waiting &a, const Waiting &b) {
    return a.uid != b.uid ? a.uid < b.uid : a.c->id < b.c->id;
  });
  std::map<std::pair<const rpcsrv_ctx *, int32_t>, unsigned long> before, served;
  {
    const std::lock_guard<std::mutex> lock(g_last_mu);
    for (const auto &row : g_last_served)
      if (row.first.first == ctx) before.insert(row);
  }
  for (size_t i = 0; i < others.size();) {
    size_t end = i;
    while (end < others.size() && others[end].uid == others[i].uid) end++;
    const auto key = std::make_pair(static_cast<const rpcsrv_ctx *>(ctx), others[i].uid);
    const auto last = before.find(key);
    // The first after the one served last, then round from the first.
    size_t start = i;
    if (last != before.end())
      while (start < end && others[start].c->id <= last->second) start++;
    const size_t n = end - i;
    for (size_t k = 0; k < n; k++) {
      const Waiting &w = others[i + (start - i + k) % n];
      if (serve_one(ctx, w.c, now)) {
        served[key] = w.c->id;
        break;
      }
    }
    if (served.count(key) == 0 && last != before.end()) served[key] = last->second;
    i = end;
  }
  const std::lock_guard<std::mutex> lock(g_last_mu);
  for (auto it = g_last_served.begin(); it != g_last_served.end();)
    it = it->first.first == ctx ? g_last_served.erase(it) : std::next(it);
  g_last_served.insert(served.begin(), served.end());
}

// Whether requests received whole wait for a turn on mgr.
bool requests_wait(struct mg_mgr *mgr) {
  for (const struct mg_connection *c = mgr->conns; c != nullptr; c = c->next)
    if (waits_turn(c)) return true;
  return false;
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
  if (c->recv.len > 0 && !st.partial) return;  // requests wait for their turns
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
// its client: it lies behind an import or waits for its turn, the server
// does not read c for want of the pool, or the client has sent more than the
// server has read yet.
// A client that does not take its replies is the one holding things up.
bool waits_for_server(const struct mg_connection *c) {
  if (c->send.len >= MG_RPC_SEND_PAUSE || peer_behind(c)) return false;
  if (import_holds(c) || c->is_full || waits_turn(c)) return true;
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

void listen_cb(struct mg_connection *c, int ev, void *ev_data) {
  auto *ctx = static_cast<rpcsrv_ctx *>(c->fn_data);
  (void)ev_data;
  if (ev == MG_EV_ERROR) {
    // An error on a client's connection (a reset, say) is the client's
    // doing: its line is counted to the client's user, as its requests are.
    if (ctx != nullptr && !c->is_listening) {
      const ConnState st = state_of(c);
      const LogAs as(st.known ? st.uid : -1);
      vlog_warn("Error occurred\n");
    } else {
      vlog_warn("Error occurred\n");
    }
  }
  if (ctx == nullptr) return;
  const uint64_t now = now_ms(ctx);
  if (c->is_listening) {
    // The listener comes last in the manager's list: its poll ends a turn,
    // and what was read in it is served.
    if (ev == MG_EV_POLL) {
      ctx->turn_ms = now;
      serve_turn(ctx, c->mgr, now);
    }
    return;
  }
  switch (ev) {
    case MG_EV_ACCEPT:
      on_accept(ctx, c, now);
      break;
    case MG_EV_READ: {
      // What was read may complete a request: it is looked at in this turn.
      // A request begins with its first bytes: its time runs from then,
      // whenever its turn comes.
      ConnState st = state_of(c);
      st.partial = 0;
      if (c->recv.len > 0 && st.req_ms == 0) st.req_ms = now;
      keep_state(c, st);
      break;
    }
    case MG_EV_WRITE: {
      // Replies taken: the connection is busy, and requests that wait
      // behind them are not late.
      ConnState st = state_of(c);
      if (peer_took_more(c, &st)) {
        st.last_ms = now;
        if (st.req_ms != 0) st.req_ms = now;
      }
      keep_state(c, st);
      break;
    }
    case MG_EV_POLL:
      check_times(ctx, c, now);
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
    // While an import is under way, or requests wait for their turns, the
    // poll does not wait; while replies wait for the look-up worker, it
    // looks again every 10 ms.
    while (ctx->flags.load() & RPCSRV_RUNNING) {
      mg_mgr_poll(&mgr, rpcsrv_import_turn(&mgr) ? 0 : import_waits(&mgr) ? 10 : 1000);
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

}  // namespace ctrl_detail

using namespace ctrl_detail;


bool rpcsrv_import_turn(struct mg_mgr *mgr) {
  if (mgr == nullptr) return false;
  const bool importing = import_step(mgr);
  return importing || requests_wait(mgr);
}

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

// What the parts of the control server share: the state the listener keeps
// per connection, and the operations one part offers the others. The
// parts: the listener (listener.cpp), who a peer is and what it may do
// (trust.cpp, with the kernel's lookup in peer.cpp), the rules for places
// and buffers when clients keep it busy (busy.cpp), the log budget
// (log_budget.cpp), the imports taken in turns (imports.cpp), the folders
// the file commands may use (paths.cpp) and the commands (commands.cpp).
#ifndef DEXA_CTRL_INTERNAL_H
#define DEXA_CTRL_INTERNAL_H

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <cjson/cJSON.h>

#include "ctrl/ctrl.h"
#include "vlog.h"

struct handler_defer_sink;

namespace ctrl_detail {

// What the server keeps per connection, in the connection's data field.
struct ConnState {
  uint64_t last_ms;  // accepted, last request answered, or replies taken by the peer
  uint64_t req_ms;   // first byte of the request under way (0: none)
  uint32_t counted;  // bytes of the shared pool counted for it
  int32_t uid;       // the peer's user, learned when accepted (-1: none)
  uint32_t acked;    // reply bytes the peer had acknowledged (low 32 bits)
  uint8_t admitted : 1;  // counted among the connections served
  uint8_t known : 1;     // uid was looked up when the connection was accepted
  uint8_t partial : 1;   // looked at since its last read: no request complete
};
static_assert(sizeof(ConnState) <= sizeof(((struct mg_connection *)nullptr)->data),
              "the state fits the connection's data field");

inline ConnState state_of(const struct mg_connection *c) {
  ConnState st;
  memcpy(&st, c->data, sizeof st);
  return st;
}

inline void keep_state(struct mg_connection *c, const ConnState &st) { memcpy(c->data, &st, sizeof st); }

inline uint64_t now_ms(const rpcsrv_ctx *ctx) {
  return ctx->clock != nullptr ? ctx->clock() : mg_millis();
}

// An error reply that answers no request in particular.
inline void send_error_line(struct mg_connection *c, const char *message) {
  mg_printf(c, "{\"id\":null,\"error\":{\"code\":%d,\"message\":\"%s\"}}",
            MG_RPC_INTERNAL_ERROR, message);
}

// --- Who the peer is (trust.cpp) ---

// Root and dexa's own user.
bool uid_trusted(int32_t uid);
// The peer's user, asked when its connection is accepted.
int32_t learn_uid(rpcsrv_ctx *ctx, const struct mg_connection *c);
// Whether the request comes from root or dexa's own user, or from within
// the daemon (its peer's user, or -1, in *uid).
bool caller_trusted(const mg_rpc_req *r, int32_t *uid);

// --- The log budget (log_budget.cpp) ---

// The listener thread's log gate (vlog_set_thread_gate).
int log_gate(void *arg, int level);
// Says, at most once a minute, how many lines the log had no room for.
void log_drops(uint64_t now);
// Logs a line at most once a minute (a flood must not flood the log too):
// once a minute per user while a request runs (LogAs), so that one user's
// lines never hide another's.
bool log_due(uint64_t *last, uint64_t now);

// While it lives, the lines the listener's thread logs are uid's.
class LogAs {
 public:
  explicit LogAs(int32_t uid);
  ~LogAs();
  LogAs(const LogAs &) = delete;
  LogAs &operator=(const LogAs &) = delete;

 private:
  bool was_active_;
  int32_t was_uid_;
};

// --- Places and buffers (busy.cpp) ---

// Whether the peer has taken more of the replies since the last look.
bool peer_took_more(const struct mg_connection *c, ConnState *st);
// Whether so many replies wait for the peer that only what it takes counts.
bool peer_behind(const struct mg_connection *c);
// A connection just accepted: admitted, given a place another gives up, or
// refused.
void on_accept(rpcsrv_ctx *ctx, struct mg_connection *c, uint64_t now);
// Counts the connection's buffers against the shared pool and pauses its
// reading when it must wait.
void account(rpcsrv_ctx *ctx, struct mg_connection *c);

// --- Imports in turns (imports.cpp) ---

// What is left of an import, handed to its handler a slice at a time (a
// line of user agents, a DHCP record, a finding, a manual record).
class ImportWork {
 public:
  virtual ~ImportWork() = default;
  // Hands up to max records on; true when none is left.
  virtual bool step(size_t max) = 0;
  // Whether more than max records are left.
  virtual bool more_than(size_t max) const = 0;
  // The handlers' results, or-ed.
  virtual int result() const = 0;
  // Answers the request: rc is the handlers' results, or -1 when a record
  // handed to the look-up worker was not stored.
  virtual void reply(mg_rpc_req *r, int type, int kind, int rc);
};
using WorkPtr = std::unique_ptr<ImportWork>;

// A long import is handled a piece per turn of the listener; true while
// imports have records left to hand on.
bool import_step(struct mg_mgr *mgr);
// Whether imports (or other requests) wait for the look-up worker only.
bool import_waits(struct mg_mgr *mgr);
bool import_holds(const struct mg_connection *c);
void import_drop(struct mg_mgr *mgr);
// The request the listener serves handed records to the look-up worker:
// its reply (work's, with nothing left to hand on) goes out when they are
// done, its connection's further requests behind it.
void wait_for_lookups(mg_rpc_req *r, WorkPtr work);

void cmd_uaimport(mg_rpc_req *r);
void cmd_hostorimport(mg_rpc_req *r);
void cmd_dhcpimport(mg_rpc_req *r);
void cmd_mnlimport(mg_rpc_req *r);

// --- The look-up worker (lookups.cpp) ---

// What one request handed to the look-up worker: its reply waits until
// outstanding is 0; failed counts the records the store did not take.
struct LookupBatch {
  std::atomic<int> outstanding{0};
  std::atomic<int> failed{0};
};
using BatchPtr = std::shared_ptr<LookupBatch>;

// Look-ups waiting or running at most, per user and in all: a user beyond
// its share has its records stored with what the neighbour table holds,
// and its scans refused.
constexpr size_t LOOKUP_USER_MAX = 4;
constexpr size_t LOOKUP_TOTAL_MAX = 64;

// While it lives, the listener's thread serves a request (or a piece of an
// import) of uid: no outside tool runs on it (neighdp_set_thread_no_tool),
// and the records whose MAC only the tool could tell go to the worker, in
// batch (a new one when none is given).
class ListenerTurn {
 public:
  ListenerTurn(int32_t uid, BatchPtr batch);
  ~ListenerTurn();
  ListenerTurn(const ListenerTurn &) = delete;
  ListenerTurn &operator=(const ListenerTurn &) = delete;
  const int32_t uid;
  const BatchPtr batch;

 private:
  const ListenerTurn *was_;
  const ::handler_defer_sink *was_sink_;
};
// The turn the listener's thread serves now, or null.
const ListenerTurn *listener_turn();
// Has the worker scan the address (family 4 or 6) for uid: false when the
// user's share or the worker is full.
bool lookup_scan(int32_t uid, int family, const char *addr);

// --- Replies (commands.cpp) ---

using JsonPtr = std::unique_ptr<cJSON, void (*)(cJSON *)>;

std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
void reply_ok(mg_rpc_req *r, const std::string &text);
void reply_err(mg_rpc_req *r, int code, const std::string &text);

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

// The messages of a request (the command's own and those of everything it
// calls) are counted to its user by the listener's log gate (see
// log_budget.cpp): they are logged as any other.
#define REQ_LOG(level, ...) level(__VA_ARGS__)

// --- Files (paths.cpp) ---

// Writes data to the allowed path through a temporary file: 0; -2 when the
// folder cannot be reached (or made), -1 when the file cannot be written.
int write_in_roots(const char *path, const char *data, size_t len, bool make_dirs);
// The allowed path opened for reading when it is a regular file of dexa's
// user or root; null otherwise.
FILE *open_in_roots(const char *path);

}  // namespace ctrl_detail

#endif

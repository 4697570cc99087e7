// What the parts of the control server share: the state the listener keeps
// per connection, and the operations one part offers the others. The
// parts: the listener (listener.cpp), who a peer is and what it may do
// (trust.cpp, with the kernel's lookup in peer.cpp), the rules for places
// and buffers when clients keep it busy (busy.cpp), the log budget
// (log_budget.cpp), the imports taken in turns (imports.cpp), the folders
// the file commands may use (paths.cpp) and the commands (commands.cpp).
#ifndef DEXA_CTRL_INTERNAL_H
#define DEXA_CTRL_INTERNAL_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <cjson/cJSON.h>

#include "ctrl/ctrl.h"
#include "vlog.h"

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

// A long import is handled a piece per turn of the listener.
bool import_step(struct mg_mgr *mgr);
bool import_holds(const struct mg_connection *c);
void import_drop(struct mg_mgr *mgr);

void cmd_uaimport(mg_rpc_req *r);
void cmd_hostorimport(mg_rpc_req *r);
void cmd_dhcpimport(mg_rpc_req *r);
void cmd_mnlimport(mg_rpc_req *r);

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

// Who the peer of a control connection is, and what its requests may do.
#include "ctrl/ctrl.h"
#include "ctrl/internal.h"

#include <unistd.h>

#include "utils/user_log.h"
#include "vlog.h"

namespace ctrl_detail {

// Root and dexa's own user: the command table lets them call every form of
// every command, and they come before every other user when places, the
// pool or the listener's turns run out.
// (the same rule as the log budget's: utils/user_log)
bool uid_trusted(int32_t uid) { return user_trusted(uid); }

// The peer's user, asked when its connection is accepted, for this very
// socket: a client that has closed by then (its socket kept by the kernel
// alone) or reset (its addresses free for another's connection) has none.
int32_t learn_uid(rpcsrv_ctx *ctx, const struct mg_connection *c) {
  const int uid = ctx->peer_uid != nullptr ? ctx->peer_uid(ctx->peer_uid_arg, &c->rem, &c->loc)
                                           : ctrl_socket_peer_uid(c->fd);
  return uid < 0 ? -1 : static_cast<int32_t>(uid);
}

// Whether the request comes from root or dexa's own user (its peer's user,
// or -1, in *uid). The peer's user is the one learned when its connection
// was accepted, from a socket then held by a process, open at both ends or
// with only its sending side shut (one that had closed already has none);
// a request without a connection comes from within the daemon. What each
// may call is the command table's say (commands.cpp).
bool caller_trusted(const mg_rpc_req *r, int32_t *uid) {
  const auto *c = static_cast<const struct mg_connection *>(r->req_data);
  if (c == nullptr) return true;
  const ConnState st = state_of(c);
  *uid = st.known ? st.uid : -1;
  return st.known && uid_trusted(st.uid);
}

}  // namespace ctrl_detail

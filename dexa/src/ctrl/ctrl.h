// The control server: JSON-RPC over one TCP port (dexa:ctl_addr, by default
// the loopback address, and dexa:ctl_port) with the 23 commands that stop
// the daemon, dump its state, change settings, import observations, export
// the client list and inject connect, disconnect and delete events.
//
// The listener runs as one task; every command runs on it, one after the
// other. Each received JSON value is one request (values split over reads
// or merged into one read are framed by the event manager). The listener
// serves in turns: in each, every connection of root and of dexa's own user
// has one request answered first, then every other user one request (from
// its connections in turn), and one piece of the imports under way; what a
// client sent beyond that waits for its next turn, so no user's pipelined
// requests or imports hold another's for longer than a turn. A client may
// shut its sending side once its requests are sent: what it sent is handled
// whole and answered, then the connection closes; a connection is dropped
// early only when its client is gone (hang-up, error, reset).
//
// What one client may hold is bounded: a number of connections at once, a
// time for a request to arrive whole, a time a connection may stay idle,
// and buffers that grow with need beyond a small share per connection only
// from one pool shared by all; a connection that would go beyond it waits.
// Places and the pool are shared per user: the user of a local peer is
// learned when its connection is accepted (peers of other machines are one
// user with no name, -1); when they run out, the user holding most gives
// way to one holding less, and root and dexa's own user to no one else.
// Who may call each form of each command is said in one table
// (commands.cpp): any other user (and a peer of another machine) may have
// the dumps answered inline; everything that writes the store, a setting or
// a file, reads a file named by the client or stops the daemon is taken
// only from a peer running as root or as dexa's own user. No outside tool
// runs on the listener: the neighbour tool's look-ups of its requests go to
// a worker (lookups.cpp).
#ifndef DEXA_CTRL_CTRL_H
#define DEXA_CTRL_CTRL_H

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "vdaemon.h"
#include "vmg.h"

// Limits of a server (rpcsrv_init sets the defaults below).
struct rpcsrv_limits {
  int max_conns;        // connections served at once
  uint32_t request_ms;  // a request begun must arrive whole within this, counting
                        // only the time the server waits for the client: not
                        // while it waits behind an import, for the pool or for
                        // its replies to be read, nor while what the client
                        // sent lies unread in the socket
  uint32_t idle_ms;     // a connection with nothing under way is closed after this
  size_t conn_buf;      // buffer bytes each connection may always hold
  size_t pool_buf;      // buffer bytes beyond that, shared by all connections
};
constexpr int RPCSRV_MAX_CONNS = 64;
constexpr uint32_t RPCSRV_REQUEST_MS = 10000;
constexpr uint32_t RPCSRV_IDLE_MS = 60000;
constexpr size_t RPCSRV_CONN_BUF = 16u * 1024u;
constexpr size_t RPCSRV_POOL_BUF = 4u * 1024u * 1024u;

// How a test has the server learn the user of the peer of a connection it
// accepts (peer: its address, local: ours): a uid, or -1 when there is none
// to trust (another machine, or a socket no process holds any more). The
// daemon's own server asks ctrl_socket_peer_uid.
using rpcsrv_uid_fn = int (*)(void *arg, const struct mg_addr *peer, const struct mg_addr *local);

struct rpcsrv_ctx {
  char url[256];
  struct mg_rpc *methods;
  vtask_t *task;
  std::atomic<uint8_t> flags;  // bit 0 running, bit 1 listening failed
  std::mutex join_mu;          // whoever joins the task holds it
  rpcsrv_limits limits;        // set before rpcsrv_start
  std::atomic<int> port;       // the port listened on (0 until listening)
  size_t pool_used;            // buffer bytes drawn from the shared pool (listener only)
  uint64_t turn_ms;            // when the listener's last turn ended (listener only)
  uint16_t turn;               // turns of the listener, counted (listener only)
  // Set before the listener starts, for tests; null: ctrl_peer_uid and
  // mg_millis.
  rpcsrv_uid_fn peer_uid;
  void *peer_uid_arg;
  uint64_t (*clock)(void);
};

constexpr uint8_t RPCSRV_RUNNING = 1;
constexpr uint8_t RPCSRV_LISTEN_FAILED = 2;

// Clears the flags and the method list and writes the URL for addr:port
// (an IPv6 address is put in brackets). -1 for a null context.
int rpcsrv_init(rpcsrv_ctx *ctx, const char *addr, int port);
int rpcsrv_handler_register(rpcsrv_ctx *ctx, const char *name, mg_rpc_handler_t fn,
                            void *data);
int rpcsrv_handler_unregister(rpcsrv_ctx *ctx, const char *name);
// Sets the running bit and starts the listener task. 0 (also at once when
// it runs already), or -1 (also while a stopped listener is not yet waited
// for).
int rpcsrv_start(rpcsrv_ctx *ctx);
// Clears the running bit: the listener ends within one poll (1 s). 0, or
// -1 for a null context.
int rpcsrv_trigger_termination(rpcsrv_ctx *ctx);
// Waits for the listener task to end (joined once, whoever calls first).
// 0, or -1 when the listener could not listen or the context is null.
int rpcsrv_wait_termination(rpcsrv_ctx *ctx);
// Stops and joins the listener, removes every method, zeroes the context.
int rpcsrv_destroy(rpcsrv_ctx *ctx);
// The server's listener on mgr, for a caller that runs mgr's loop itself
// (mg_mgr_poll) as the task of rpcsrv_start does: the listening connection,
// or null. Its connections are served while mgr is polled, and closed by
// mg_mgr_free.
struct mg_connection *rpcsrv_listen(rpcsrv_ctx *ctx, struct mg_mgr *mgr);
// One turn of the long imports under way on mgr (the next piece of one),
// which such a caller takes before each poll as the task does; true when
// more remains (of an import, or requests received and not yet served):
// then the next poll should not wait.
bool rpcsrv_import_turn(struct mg_mgr *mgr);

// What a server keeps for one of its accepted connections (for tests).
struct rpcsrv_conn_view {
  int uid;           // the peer's user, learned when accepted (-1: none)
  bool admitted;     // counted among the connections served (false: refused)
  uint32_t pool;     // bytes it draws from the shared pool
  uint64_t last_ms;  // accepted, last request answered, or reply bytes written
  uint64_t req_ms;   // first byte of the request under way (0: none)
  bool importing;    // a long import of its own under way (its further
                     // requests wait for it)
};
// 0, or -1 when c is not a connection accepted by a server's listener.
int rpcsrv_conn_view_of(const struct mg_connection *c, rpcsrv_conn_view *v);

// Registers the daemon's 23 commands with a server context (the daemon's
// own, or a test's that feeds requests to its method list). 0, or -1.
int ctrl_register_commands(rpcsrv_ctx *ctx);

// The daemon's control server.
int ctrl_init();
// Blocks until the server stops: 0 after the command stop, -1 when it could
// not listen.
int ctrl_wait();
// Ends the listener and waits for it (no command runs afterwards), then
// the look-up worker (its waiting look-ups dropped, the one running waited
// for: at most the neighbour tool's limit).
void ctrl_stop();
// The look-up worker that runs the neighbour tool for control requests
// (never the listener): stops it as ctrl_stop does (it starts again with
// the next look-up); waits until it has nothing to do (true) or timeout_ms
// passed; look-ups it has finished.
void ctrl_lookups_stop();
bool ctrl_lookups_wait_idle(int timeout_ms);
unsigned long ctrl_lookups_done();
void ctrl_destroy();

// Dumps of the mDNS and UPnP stores, set by their providers (until then
// the dumps are empty).
using ctrl_dump_fn = void (*)(FILE *out);
void ctrl_set_mdns_dump(ctrl_dump_fn fn);
void ctrl_set_upnp_dump(ctrl_dump_fn fn);

// The user id of the process at the other end of a TCP connection on this
// machine (peer: its address, local: ours), asked of the kernel's socket
// diagnostics (netlink sock_diag) for that one socket: only a socket open at
// both ends, or with only its sending side shut (FIN_WAIT1/2: a client
// waiting for its answer), that a process still holds (inode not 0) counts.
// -1 when there is none (another machine, a peer that has closed, or a
// kernel without sock_diag).
int ctrl_peer_uid(const struct mg_addr *peer, const struct mg_addr *local);
// The user id of the process at the other end of the accepted TCP socket fd,
// proven for this socket: the kernel's table must hold fd's own socket (its
// inode and cookie) under the connection's four addresses, open or with
// only the peer's side ended (the request still on it), before and after
// the peer's end is asked for; a link-local IPv6 pair is asked for on its
// interface. -1 when not (a connection reset before or after the accept,
// whose addresses another connection may have taken since, included).
int ctrl_socket_peer_uid(int fd);
// Whether the kernel's socket diagnostics answer for the listening socket at
// listening (without them every peer's user is unknown).
bool ctrl_peer_lookup_works(const struct mg_addr *listening);

// 0 when path is one that the file commands may use: an absolute path
// without "." or ".." parts, inside fs:run, fs:tmp, fs:share or the folder
// of the client-list file (symbolic links resolved); else -1.
int ctrl_path_allowed(const char *path);

// The largest dump answered inline.
constexpr size_t CTRL_DUMP_MAX = 8192;

#endif

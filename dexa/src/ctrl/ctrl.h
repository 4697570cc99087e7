// The control server: JSON-RPC over one TCP port (dexa:ctl_addr, by default
// the loopback address, and dexa:ctl_port) with the 23 commands that stop
// the daemon, dump its state, change settings, import observations, export
// the client list and inject connect, disconnect and delete events.
//
// The listener runs as one task; every command runs on it, one after the
// other. Each received JSON value is one request (values split over reads
// or merged into one read are framed by the event manager).
#ifndef DEXA_CTRL_CTRL_H
#define DEXA_CTRL_CTRL_H

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "vdaemon.h"
#include "vmg.h"

struct rpcsrv_ctx {
  char url[256];
  struct mg_rpc *methods;
  vtask_t *task;
  std::atomic<uint8_t> flags;  // bit 0 running, bit 1 listening failed
  std::mutex join_mu;          // whoever joins the task holds it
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

// Registers the daemon's 23 commands with a server context (the daemon's
// own, or a test's that feeds requests to its method list). 0, or -1.
int ctrl_register_commands(rpcsrv_ctx *ctx);

// The daemon's control server.
int ctrl_init();
// Blocks until the server stops: 0 after the command stop, -1 when it could
// not listen.
int ctrl_wait();
// Ends the listener and waits for it (no command runs afterwards).
void ctrl_stop();
void ctrl_destroy();

// Dumps of the mDNS and UPnP stores, set by their providers (until then
// the dumps are empty).
using ctrl_dump_fn = void (*)(FILE *out);
void ctrl_set_mdns_dump(ctrl_dump_fn fn);
void ctrl_set_upnp_dump(ctrl_dump_fn fn);

// 0 when path is one that the file commands may use: an absolute path
// without "." or ".." parts, inside fs:run, fs:tmp, fs:share or the folder
// of the client-list file (symbolic links resolved); else -1.
int ctrl_path_allowed(const char *path);

// The largest dump answered inline.
constexpr size_t CTRL_DUMP_MAX = 8192;

#endif

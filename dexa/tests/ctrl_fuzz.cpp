// The control server's intake: bytes arrive in pieces on one connection,
// are framed into JSON-RPC requests and run by the daemon's 23 commands
// (dumps, settings, imports, export, scan, events, delete).
//
// The first byte chooses the piece size, so that requests split anywhere.
// "@/" in the rest stands for the scratch folder below, whose name differs
// from run to run, so that file commands can name the folders they may use.
// The folders the file commands may use (fs:run, fs:tmp, fs:share, the
// client-list file's folder) and the folder of the helper programs all lie
// in one scratch folder made in the working directory and removed at the
// end; between inputs the files a command wrote there are removed and the
// settings a command changed are put back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "clients/clients.h"
#include "ctrl/ctrl.h"
#include "fuzz_scratch.h"
#include "helper/ua_parser.h"
#include "itf_list.h"
#include "utils/conf.h"
#include "vlog.h"
#include "vtools.h"

namespace {

rpcsrv_ctx g_server;

bool setup() {
  vlog_set_level(0);
  config_set_defaults();
  if (!fuzz_scratch_make("ctrl_fuzz_files")) return false;
  dexa_config *c = config_get();
  // Bounds below the clear of each input's end, so that imports make
  // entries give way.
  c->max_nics = 48;
  c->max_hosts = 32;
  itf_list_init();
  ua_global_init();
  if (clients_init() != 0) return false;
  if (rpcsrv_init(&g_server, "127.0.0.1", 0) != 0) return false;
  return ctrl_register_commands(&g_server) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = setup();
  if (!ready) abort();
  if (size == 0) return 0;
  std::string in(reinterpret_cast<const char *>(data) + 1, size - 1);
  for (size_t at = 0; (at = in.find("@/", at)) != std::string::npos; at += fuzz_scratch().size() + 1)
    in.replace(at, 2, fuzz_scratch() + "/");
  struct mg_connection c;
  memset(&c, 0, sizeof c);
  const size_t piece = (data[0] % 64) + 1;
  for (size_t off = 0; off < in.size();) {
    const size_t n = in.size() - off < piece ? in.size() - off : piece;
    mg_iobuf_add(&c.recv, c.recv.len, in.data() + off, n);
    mg_rpc_serve(&c, &g_server.methods, nullptr);
    mg_iobuf_del(&c.send, 0, c.send.len);
    off += n;
  }
  mg_iobuf_free(&c.recv);
  mg_iobuf_free(&c.send);

  // What the commands changed, put back.
  set_debuglevel(0);
  vlog_set_level(0);
  config_set_filter_wan(1);
  config_set_wan("eth0");
  itf_list_rescan();
  fuzz_scratch_fresh();
  if (clients_data_get_length(CLI_TARGET_NICS) > 64) clients_clear();
  return 0;
}

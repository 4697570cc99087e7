// Fuzzes the JSON-RPC intake: bytes arrive in pieces on one connection and
// are framed, parsed and answered.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vtools.h"

namespace {

void echo(struct mg_rpc_req *r) {
  char *p = mg_json_get_str(r->frame, "$.params");
  if (p) {
    mg_rpc_ok(r, "\"%s\"", p);
  } else {
    mg_rpc_err(r, MG_RPC_INVALID_PARAMS, "\"Missing %s\"", "params");
  }
  mg_free(p);
}

void raw(struct mg_rpc_req *r) {
  char *p = mg_json_get_str(r->frame, "$.params");
  mg_rpc_ok(r, "%s", p ? p : "null");  // the parameter taken as JSON text
  mg_free(p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static struct mg_rpc *head = nullptr;
  if (!head) {
    mg_rpc_add(&head, mg_str("echo"), echo, nullptr);
    mg_rpc_add(&head, mg_str("raw"), raw, nullptr);
  }
  struct mg_connection c;
  memset(&c, 0, sizeof c);
  // The first byte chooses the piece size, so that values split anywhere.
  size_t piece = size ? (data[0] % 16) + 1 : 1;
  size_t off = size ? 1 : 0;
  while (off < size) {
    size_t n = size - off < piece ? size - off : piece;
    mg_iobuf_add(&c.recv, c.recv.len, data + off, n);
    mg_rpc_serve(&c, &head, nullptr);
    mg_iobuf_del(&c.send, 0, c.send.len);
    off += n;
  }
  mg_iobuf_free(&c.recv);
  mg_iobuf_free(&c.send);
  return 0;
}

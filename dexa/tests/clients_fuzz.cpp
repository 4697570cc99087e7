// Stored client lists and observations come from files and the network: a
// host list and relation of any form load or are refused whole; observations
// of any form go through the intake (with small bounds), the DNS-SD TXT
// handlers and the host-name rules; the store stays consistent with its
// counts.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "clients/clients.h"
#include "clients/host_nic_relation.h"
#include "helper/hn_rules.h"
#include "helper/srv_ident.h"
#include "utils/conf.h"
#include "utils/json.h"
#include "vlog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = [] {
    vlog_set_level(0);
    config_set_defaults();
    // Small bounds, so that observations make entries give way.
    config_get()->max_nics = 8;
    config_get()->max_hosts = 6;
    return clients_init() == 0;
  }();
  if (!once) abort();
  const std::string text(reinterpret_cast<const char *>(data), size);
  cJSON *doc = cJSON_Parse(text.c_str());
  if (doc == nullptr) return 0;
  clients_clear();
  {
    std::unique_lock<std::shared_mutex> lock(clients_ctx_get()->lock);
    hosts_release();
    hnrel_release();
    if (hosts_load(json_get_item(doc, "hs")) != 0 && hosts_count() != 0) abort();
    if (hnrel_load(json_get_item(doc, "rs")) != 0 && hnrel_count() != 0) abort();
    clients_ctx_get()->hc = hosts_count();
  }
  // Each element of "obs" is an observation; "srv" names a service whose TXT
  // record is the element's "txt"; "hn" and "mac" texts go through the rules.
  const cJSON *obs = json_get_item(doc, "obs");
  const cJSON *el = nullptr;
  int n = 0;
  cJSON_ArrayForEach(el, obs) {
    if (!cJSON_IsObject(el) || ++n > 16) break;
    nic_record *r = nic_record_new();
    if (r == nullptr) abort();
    cJSON_Delete(r->attrs);
    r->attrs = cJSON_Duplicate(el, 1);
    const char *srv = json_get_str(el, "srv");
    if (srv != nullptr) srv_txt_identify(r, srv, json_get_item(el, "txt"));
    hn_rule_input in{};
    hn_rule_output out;
    const char *hn = json_array_get_str(el, "hn", 0);
    const char *mac = json_get_str(el, "mac");
    if (hn) strncpy(in.hostname, hn, sizeof in.hostname);
    if (mac) strncpy(in.mac, mac, sizeof in.mac);
    hn_rules_apply(&in, &out);
    _cli_data_add(r);
  }
  {
    clients_ctx *c = clients_ctx_get();
    std::shared_lock<std::shared_mutex> lock(c->lock);
    if (c->nc != nics_count() || c->hc != hosts_count()) abort();
  }
  cJSON_Delete(doc);
  return 0;
}

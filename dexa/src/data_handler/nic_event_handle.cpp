// The NIC-event handler: connect and disconnect events of the keel core and
// of the control commands connect and disconnect.
#include <memory>

#include "clients/clients.h"
#include "clients/nic.h"
#include "data_handler/data_handler.h"
#include "record.h"
#include "utils/addr.h"

namespace {

using NicPtr = std::unique_ptr<nic_record, void (*)(nic_record *)>;

bool real_mac(const char *mac) {
  return mac != nullptr && mac_str_valid(mac) && mac_str_cmp(mac, "00:00:00:00:00:00") != 0;
}

// Deletes every NIC that has the event's MAC, IPv4 or IPv6 (with its host
// relation). Only addresses that are real texts of their kind take part: an
// all-zero MAC names no device.
int delete_event_nics(const nic_event *ev) {
  const char *mac = real_mac(ev->mac) ? ev->mac : nullptr;
  const char *ip = ev->ip != nullptr && ipv4_str_valid(ev->ip) ? ev->ip : nullptr;
  const char *ip6 = ev->ip6 != nullptr && ipv6_str_valid(ev->ip6) ? ev->ip6 : nullptr;
  if (mac == nullptr && ip == nullptr && ip6 == nullptr) return 0;
  return clients_delete_nics(mac, ip, ip6);
}

int connect_handle(const nic_event *ev) {
  NicPtr r(nic_record_new(), nic_record_free);
  record_event(RECORD_EV_CONNECT, ev->mac, ev->ip, ev->ip6);
  if (!r) return -1;
  nic_set_num(r.get(), "status", 1, 0);
  nic_set_num(r.get(), "_ct", static_cast<int32_t>(ev->lt), 0);
  nic_set_num(r.get(), "_ut", static_cast<int32_t>(ev->lt), 0);
  if (ev->mac != nullptr && mac_str_valid(ev->mac)) handler_set_mac(r.get(), ev->mac);
  if (ev->ip != nullptr && ipv4_str_valid(ev->ip)) {
    if (handler_drop_ipv4(ev->ip)) return 0;
    nic_set_str(r.get(), "ip", ev->ip, 0);
  }
  if (ev->ip6 != nullptr && ipv6_str_valid(ev->ip6)) {
    if (handler_drop_ipv6(ev->ip6)) return 0;
    nic_set_str(r.get(), "ip6", ev->ip6, 0);
  }
  // The new record replaces what was known of this MAC and these addresses.
  delete_event_nics(ev);
  // Without a MAC, the neighbour table's for the IPv4, else the IPv6
  // address (on the control server's listener, a tool run goes to its
  // worker).
  return handler_add(r.release(), ev->ip, ev->ip6);
}

int disconnect_handle(const nic_event *ev) {
  record_event(RECORD_EV_DISCONNECT, ev->mac, ev->ip, ev->ip6);
  return delete_event_nics(ev);
}

}  // namespace

int nic_event_handle(int event_id, const nic_event *ev, int *deleted) {
  if (ev == nullptr) return -1;
  if (event_id != NIC_EVENT_CONNECT && event_id != NIC_EVENT_DISCONNECT) return -1;
  const bool v4 = ev->ip != nullptr && ipv4_str_valid(ev->ip);
  const bool v6 = ev->ip6 != nullptr && ipv6_str_valid(ev->ip6);
  if (!v4 && !v6) return -1;
  if (event_id == NIC_EVENT_CONNECT) return connect_handle(ev);
  const int n = disconnect_handle(ev);
  if (deleted != nullptr) *deleted = n;
  return 0;
}

// The client store: the NIC list, the host list and the host-NIC relation
// under one read-write lock, with the host and NIC counts and the creation
// and last-change times. Every observation enters through _cli_data_add.
#ifndef DEXA_CLIENTS_CLIENTS_H
#define DEXA_CLIENTS_CLIENTS_H

#include <cstdint>
#include <cstdio>
#include <shared_mutex>
#include <string>
#include <vector>

#include "clients/host.h"
#include "clients/nic.h"

struct clients_ctx {
  std::shared_mutex lock;  // guards the lists, the relation and the fields below
  int32_t hc = 0;          // hosts as counted by the store
  int32_t nc = 0;          // NICs as counted by the store
  int64_t ct = 0;          // creation or import time, seconds since the epoch
  int64_t lt = 0;          // last change by the intake or a clear
};

// The store's state, for the views and the client-list file, which take its
// lock themselves.
clients_ctx *clients_ctx_get();

// Targets of the data accessors.
constexpr int CLI_TARGET_HOSTS = 0;
constexpr int CLI_TARGET_NICS = 1;
constexpr int CLI_TARGET_REL = 2;

int clients_init();
void clients_deinit();
// Takes the record over. 0 when it was stored or merged and placed under a
// host; -1 otherwise.
int _cli_data_add(nic_record *r);
int clients_delete_nic(int nic_id);
int clients_delete_host(int host_id);
// Deletes every NIC with one of the addresses; the number deleted.
int clients_delete_nics(const char *mac, const char *ip, const char *ip6);
int clients_clear();
int clients_clear_nics();
int clients_data_get_length(int target);
// fn gets a host_record * (target 0) or a nic_record * (target 1).
int clients_data_iterate(int target, int (*fn)(void *record, void *arg), void *arg);
int clients_data_dump(int target, FILE *out);
void _cli_expire_routine_fn(void *arg);

// The store holds at most dexa:max_nics NICs and dexa:max_hosts hosts. At
// the bound the intake lets the NIC or the host seen least recently give
// way to the new one: a NIC leaves with its place in the relation, a host
// with its NICs. One warning is logged when entries begin to give way; the
// next comes only after a pause of CLI_PRESSURE_QUIET_S seconds without one,
// or after an addition found room.
constexpr int CLI_PRESSURE_QUIET_S = 60;
// For the client-list import, with the write lock held: orders the loaded
// NICs and hosts by their last sight (the NICs' "_ut") and lets the least
// recently seen give way down to the bounds; the number that gave way.
int clients_bound_locked();

// Store internals, called with the write lock held.
//
// The search for a NIC's host (_cli_find_host_cb) joins a NIC to a host by
// evidence the NIC's sender cannot make alone: the host name of its DHCP
// lease when the router leased that host's device under the same name (the
// hosts' "dhn"), or its MAC when the host had it. The names a NIC announces
// or is given by its traffic ("hn": mDNS, UPnP, the outside tool, manual
// imports) are claims any LAN host can make about any device: they join
// nothing, so no host's claim merges, moves or renames another device.
struct cli_host_search {
  const nic_record *nic;
  int host_id;
  // What the search reads of the NIC, taken once by the first call.
  bool prepared = false;
  // The NIC's lease name when it may join (not a generic device name);
  // empty: none.
  std::string lease;
  bool mac_real = false;
  uint8_t mac[6] = {0};
  // The bits of the lease name and of the real MAC (see host_match_keys): a
  // host that meets neither cannot be the NIC's.
  uint64_t name_sig = 0, mac_sig = 0;
};
void cli_host_update_from_nic(host_record *host, const nic_record *nic);
int _cli_find_host_cb(host_record *host, void *search);
int cli_hosts_dedup();
// Whether the searches for a NIC's host and for duplicate hosts use the host
// list's indexes (the default) or walk the list; they answer the same.
void cli_host_index_use(bool on);

#endif

// The host-NIC relation: which NICs belong to which host. A NIC belongs to at
// most one host; a host entry exists only while it has a NIC. No lock of its
// own: every operation runs under the client store's lock.
#ifndef DEXA_CLIENTS_HOST_NIC_RELATION_H
#define DEXA_CLIENTS_HOST_NIC_RELATION_H

#include <cstdio>
#include <vector>

#include <cjson/cJSON.h>

int hnrel_init();
int hnrel_add(int host_id, int nic_id);
int hnrel_delete(int host_id, int nic_id);
int hnrel_delete_by_host(int host_id);
int hnrel_delete_by_nic(int nic_id);
int hnrel_delete_all();
int hnrel_release();
// Copies at most capacity NIC ids of the host, in order; the number copied.
int hnrel_nics_of_host(int host_id, int *out, int capacity);
// Every NIC id of the host, in order.
std::vector<int> hnrel_all_nics_of_host(int host_id);
int hnrel_host_of_nic(int nic_id, int *host_id);
// Number of host entries.
int hnrel_count();
cJSON *hnrel_to_json();
int hnrel_dump(FILE *out);
int hnrel_load(const cJSON *value);

#endif

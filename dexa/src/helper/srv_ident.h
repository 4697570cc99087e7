// DNS-SD service identification: what a service's TXT record says of the
// device (vendor, model, OS, type, serial number, MAC), and the points a
// host's list of service names gives to device categories and OS families.
#ifndef DEXA_HELPER_SRV_IDENT_H
#define DEXA_HELPER_SRV_IDENT_H

#include <cstdint>

#include <cjson/cJSON.h>

#include "clients/nic.h"

constexpr int DEVCAT_COUNT = 21;
constexpr int OSFAMILY_COUNT = 14;

// Runs the TXT handler of the service's first matching row on the record.
void srv_txt_identify(nic_record *r, const char *service, const cJSON *txt);
// Adds the points of every service text of list to the two score arrays.
void srv_list_score(const cJSON *list, int32_t dcs[DEVCAT_COUNT], int32_t ofs[OSFAMILY_COUNT]);
// 1 when the service text begins with name followed by '.' (case matters).
int srv_name_matches(const char *service, const char *name);

#endif

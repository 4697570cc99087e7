// The mesh SDN module: maps the mesh's SDN profiles, guest networks and VLAN
// and MLO rule lists onto this node's Wi-Fi virtual interfaces, keeps the
// interface-allocation file and builds and reads capability objects.
//
// Every function here is exported from the agent with C linkage (the list
// is nodeagent/sdn/cm_sdn.dynlist). Functions that produce text take an
// output buffer and its length, clear the buffer first and return it, or
// NULL when the result is empty or an argument is missing; a list that does
// not fit keeps the whole words that do. Nothing here commits the settings
// store or asks for a service restart.
#ifndef NODEAGENT_CM_SDN_H
#define NODEAGENT_CM_SDN_H

#include "cm_sdn_profiles.h"
#include "cm_sdn_caps.h"
#include "cm_sdn_ifnames.h"
#include "cm_sdn_rules.h"
#include "cm_sdn_guest.h"
#include "cm_sdn_wlsync.h"

#endif

// The node's station side: the Wi-Fi units it uses to reach the master and
// the names its messages give their bands and repeater MACs.
#ifndef NODEAGENT_CM_STAUNITS_H
#define NODEAGENT_CM_STAUNITS_H

#include <string>
#include <vector>

// The Wi-Fi units whose station side the node uses: the words of wl_ifnames
// (its first 63 characters) numbered from 0, without the units
// skip_wl_unit rejects, whose trel_wlc<b>_use is non-zero.
struct cm_staUnit {
	int unit;
	int nband; // wl<unit>_nband
};
std::vector<cm_staUnit> cm_usedStaUnits();
// "2g", "5g" or "6g" for nband 2, 1, 4; nullptr for another band.
const char *cm_staBandSuffix(int nband);
// The br0 MAC in the unit's repeater form, "%02X:..."; "" when the br0 MAC
// is unknown.
std::string cm_trafficMac(int unit);

#endif

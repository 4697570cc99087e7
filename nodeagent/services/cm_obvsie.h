// The onboarding vendor element of the node's beacons: the mesh's
// onboarding status, the node's cost, a salted hash of the mesh group, the
// new node being onboarded, the onboarding time stamp and the MACs of the
// node's radios, as hexadecimal text.
#ifndef NODEAGENT_CM_OBVSIE_H
#define NODEAGENT_CM_OBVSIE_H

#include <cstdint>
#include <string>

// Attribute ids of the element, in the order they are written.
enum ob_vsie_attr : int {
	OB_VSIE_STATUS = 1,
	OB_VSIE_COST = 2,
	OB_VSIE_GROUP_HASH = 3,
	OB_VSIE_NEW_RE_MAC = 4,
	OB_VSIE_TIMESTAMP = 7,
	OB_VSIE_MAC_LAST_BYTES = 18,
	OB_VSIE_MASTER = 19,
	OB_VSIE_RESERVED = 21,
	OB_VSIE_MLO_CONNECTION = 28,
	OB_VSIE_MLO_CONFIG = 29,
	OB_VSIE_MACS = 31,
};

// The longest element text the builder can make.
constexpr size_t CM_OB_VSIE_MAX = 255;

// The element for a status; newNodeMac ("xx:xx:xx:xx:xx:xx", nullptr or
// empty for none); full 1 for the node's beacons, 0 for the fronthaul
// beacons. Each call builds a text of its own.
std::string cm_geneateBeaconVsie(int status, const char *newNodeMac, int full);
// Appends id, length and the value's hexadecimal text.
void cm_appendVsieTlv(std::string &text, int id, int length, const std::string &valueHex);
// The 40-character salted hash of a 32-character group identifier: the
// first 16 bytes of SHA-256 over the identifier's bytes, each masked with
// one of four fresh salt characters, then the salt characters' codes; ""
// when the identifier does not fit or a step fails. Never logged.
std::string cm_geneateHashValue(const char *groupId);

// The onboarding time stamp (beacon attribute 7): onboarding events and the
// master's cost and level replies set it.
uint32_t cm_getOnboardingTimestamp();
void cm_setOnboardingTimestamp(uint32_t ts);

#endif

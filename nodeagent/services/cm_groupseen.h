// The memory of the group datagrams a node has taken (and sent) under the
// group keys it holds. The payloads carry no time of their own and any host
// on the LAN hears the broadcasts, so a datagram counts once: its text is
// remembered for as long as a key that opens it is held, and a copy (a
// replay, the same payload under another type, the node's own datagram sent
// back) is dropped and counted.
#ifndef NODEAGENT_CM_GROUPSEEN_H
#define NODEAGENT_CM_GROUPSEEN_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "cm_context.h"

// A key's print: the first 8 bytes of its SHA-256. It names the key in the
// memory; the key itself is never kept there.
using cm_keyPrint = std::array<unsigned char, 8>;
cm_keyPrint cm_keyPrintOf(const unsigned char key[CM_KEY_LEN]);

// Texts remembered per key, at most: 16,384 of 8-byte digests, about 40
// bytes each with the table's own cost, so at most about 2 MiB for the
// three keys a node may hold at once (the two slots and the key a new
// first key replaced).
constexpr size_t CM_GROUP_SEEN_MAX = 16384;

enum class cm_seen { First, Copy, Full };

// Takes text (len bytes) as seen under the keys that may open a group
// datagram now (live). The memory of a key that is no longer live is
// dropped; a key that becomes live starts with the texts the others took
// themselves, so that a text sent under the old and the new key while a key
// change goes through the mesh counts once under both. First: remembered
// now; Copy: seen before (counted); Full: a key's memory is full, the text
// is not taken (counted) until that key goes.
cm_seen cm_groupSeenTake(const std::vector<cm_keyPrint> &live, const char *text, size_t len);

struct cm_groupSeenStats {
	size_t keys;       // keys with a memory
	size_t texts;      // texts remembered, over every key
	uint64_t copies;   // copies dropped since the start
	uint64_t refusals; // texts refused for a full memory
};
cm_groupSeenStats cm_groupSeenStatsNow();
void cm_groupSeenReset();

#endif

// The memory of the group datagrams a node has taken (and sent) under the
// group keys it holds. The payloads carry no time of their own, any host on
// the LAN hears the broadcasts, and AES-ECB seals each 16-byte block alone:
// a key proves blocks, not datagrams. So, for each group key and for as
// long as the node holds it, the node keeps every 16-byte block of the
// datagrams taken or sent under that key, the texts themselves and the
// "NONCE" members they carried:
// - a datagram with a NONCE counts once: one whose NONCE was seen under a
//   key held now is a copy (a replay, the same payload as another type, the
//   node's own datagram sent back, a recorded one with some blocks changed);
// - a datagram without NONCE is a peer's that follows the protocol without
//   it: the same text again is taken each time (the per-sender rate bounds
//   it);
// - a datagram made wholly of blocks already seen under the key that opened
//   it, and not itself a text taken whole, is a splice of recorded blocks:
//   refused, and it fills no memory.
#ifndef NODEAGENT_CM_GROUPSEEN_H
#define NODEAGENT_CM_GROUPSEEN_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <json-c/json.h>

#include "cm_context.h"

// A key's print: the first 8 bytes of its SHA-256. It names the key in the
// memory; the key itself is never kept there.
using cm_keyPrint = std::array<unsigned char, 8>;
cm_keyPrint cm_keyPrintOf(const unsigned char key[CM_KEY_LEN]);

// Per key, at most: 16,384 texts with a NONCE and 65,536 distinct blocks of
// theirs; 4,096 texts without NONCE and 16,384 distinct blocks of theirs.
// At most 16 bytes a digest (cm_blockset.h): about 2 MiB per key at the
// bound, 6 MiB for the three keys a node may hold at once (the two slots
// and the key a new first key replaced).
constexpr size_t CM_GROUP_SEEN_MAX = 16384;
constexpr size_t CM_GROUP_BLOCKS_MAX = 65536;
constexpr size_t CM_GROUP_PLAIN_MAX = 4096;
constexpr size_t CM_GROUP_PLAIN_BLOCKS_MAX = 16384;

// First: a new text, remembered now. Again: a text without NONCE taken
// whole before, taken again. Copy: its NONCE was seen (counted, logged).
// Splice: made of blocks seen under the key, not taken whole (counted for
// the log only, remembers nothing). Full: a new text with a NONCE that the
// key's memory cannot hold: not taken (counted) until that key goes.
enum class cm_seen { First, Again, Copy, Splice, Full };

// A datagram's plaintext as the cipher sealed it: the text, its NUL and
// the padding, in whole 16-byte blocks; with the NONCE it carries, if any.
struct cm_groupText {
	std::string padded;
	bool hasNonce = false;
	uint64_t nonce = 0;
};

// The plaintext of a sealed text of len bytes (its NUL included) as the
// cipher pads it.
std::string cm_groupPadded(const unsigned char *plain, size_t len);

// The part of a datagram's plaintext (plainLen bytes, as the decryption
// left them) that its readers act on, as the cipher sealed it: the whole
// 16-byte blocks that hold its text up to the end of its first JSON value
// (jsonEnd bytes). What lies behind them no reader looks at, so blocks
// there (a block of a host's own making put behind recorded ones) make no
// text new.
std::string cm_groupReadPart(const unsigned char *plain, size_t plainLen, size_t jsonEnd);

// The NONCE member of a datagram's JSON value root: absent, or root no
// object (true, hasNonce false); a text of 16 hexadecimal digits (true,
// hasNonce and nonce set); anything else (false: no node of the mesh seals
// such a member).
bool cm_groupNonceOf(json_object *root, bool *hasNonce, uint64_t *nonce);

// Takes a datagram opened under opener, one of the keys live now (the keys
// that may open a group datagram now). The memory of a key that is no
// longer live is dropped; a key that becomes live starts empty, with what
// it takes itself.
cm_seen cm_groupSeenTake(const std::vector<cm_keyPrint> &live, const cm_keyPrint &opener, const cm_groupText &t);

// The node's own datagram sealed under key (one of live): remembered as
// taken, so that it sent back is a copy.
void cm_groupSeenOwn(const std::vector<cm_keyPrint> &live, const cm_keyPrint &key, const cm_groupText &t);

struct cm_groupSeenStats {
	size_t keys;       // keys with a memory
	size_t texts;      // texts remembered, over every key
	size_t blocks;     // distinct blocks remembered, over every key
	uint64_t copies;   // copies dropped since the start
	uint64_t splices;  // splices dropped since the start
	uint64_t again;    // texts without NONCE taken again
	uint64_t refusals; // texts refused for a full memory
};
cm_groupSeenStats cm_groupSeenStatsNow();
void cm_groupSeenReset();

#endif

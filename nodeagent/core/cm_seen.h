// What the node remembers of the payloads sealed under each key it holds
// with the master: the blocks of the master's payloads it took, and of its
// own sealed output. The wire format carries no nonce and ECB seals each 16-byte
// block alone, so a key proves who sealed a payload, not when nor as which
// message: a copy of the master's payload, the node's own payload sent
// back, or blocks of either put together, open as cleanly as the original.
//
// A key's memory lives exactly as long as the node holds the key (in a
// session slot or as the onboarding key): when a renewal or a new key
// exchange replaces it, its memory goes with it, since nothing sealed under
// it opens any more. Each key's memory is bounded by what that key may
// carry in its life (CM_SEEN_* below); a key that has carried that much is
// used up rather than forgotten.
#ifndef NODEAGENT_CM_SEEN_H
#define NODEAGENT_CM_SEEN_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "cm_blockset.h"

// The fingerprint of a key (a digest salted for this run; never the key).
uint64_t cm_seenKeyId(const unsigned char key[32]);
// The digest of a payload (salted for this run).
uint64_t cm_seenDigest(const unsigned char *p, size_t len);

// --- The master's payloads -------------------------------------------
// Every 16-byte block of the master's payloads the node took under a key,
// and each payload whole, are remembered for the key's life. A payload
// that holds a block never seen under its key is new; one taken whole
// before is the master's own again (its retry, a value it sends again, or
// a recorded copy: the same bytes) and is acted on again; one made wholly
// of blocks seen before that was never taken whole is pieced together from
// recordings: refused, counted nowhere, filling no memory.
//
// At most this many payloads (whole) and distinct blocks are remembered
// per key: about 4 MiB and 16 MiB of memory at the bounds. An honest master
// sends a few hundred new payloads an hour; a key whose memory is full is
// used up: nothing new is taken under it and the node negotiates new keys
// with the master in place.
constexpr size_t CM_SEEN_TAKEN_MAX = 65536;
constexpr size_t CM_SEEN_BLOCKS_MAX = size_t{1} << 20;

// What may be taken under another type with the same bytes: every payload
// of the plain kind (lists, reports, plans, levels, ...) is taken as any
// plain type; a payload that carries secrets or a configuration is taken
// only as the type it was first taken as, and no other payload is taken as
// that type.
constexpr int CM_SEEN_PLAIN = 0;

enum class cm_seenTake {
	Fresh,     // holds a block never seen under this key
	Whole,     // taken whole before, as this kind
	Splice,    // every block seen before under this key, never as this payload
	OtherKind, // taken whole before as another kind
	UsedUp,    // the key's memory is full
};
// Judges a payload (its print, cm_blockset.h) come under a key.
cm_seenTake cm_seenJudge(uint64_t keyId, const cm_blockPrint &print, int kind);
// The handler took the payload: its blocks and itself are remembered under
// the key (a refused payload leaves nothing).
void cm_seenTaken(uint64_t keyId, const cm_blockPrint &print, int kind);

// --- What one key exchange with the master has settled ------------------
// An exchange (the join's or the new-node one, each of which installs a
// first session key) lasts until the next; its memory starts afresh then.
void cm_seenNewExchange();
//
// A configuration version names one content: a version taken before (by
// the same carrier: the master's pushes or its check answers) that comes
// again with another content is refused. At most this many versions per
// exchange; at the bound the exchange is used up (new keys are negotiated).
constexpr size_t CM_SEEN_VERSIONS_MAX = 1024;
enum class cm_seenVersion { New, Same, OtherContent, UsedUp };
cm_seenVersion cm_seenVersionJudge(int carrier, const std::string &version, uint64_t content);
void cm_seenVersionTaken(int carrier, const std::string &version, uint64_t content);

// A key the node held and replaced (a group or session key overwritten by
// a new one) is never installed again in the same exchange. At most this
// many replaced keys per exchange (hourly renewals: about half a year).
constexpr size_t CM_SEEN_RETIRED_MAX = 8192;
// Whether a key offered to be installed is one the node replaced.
bool cm_seenKeyRetired(const unsigned char key[32]);
// The node replaces a key it held by another (a key equal to the new one is
// not retired). False when the exchange cannot remember more.
bool cm_seenKeyRetire(const unsigned char old[32], const unsigned char replacement[32]);

// Whether the memory of the master's payloads or of this exchange is full:
// the node then negotiates new keys (asked once per full memory).
bool cm_seenRenewalWanted();

// --- The node's own output --------------------------------------------
// At most this many different 16-byte blocks of the node's own sealed
// output are remembered per key: 8 MiB of distinct output in a key's life
// (about 8 MiB of memory at the bound, 16 bytes per block). The node's
// largest honest traffic, a full client list every 30 s beside its other
// reports, is some 4 MiB an hour, most of it repeated blocks. A frame whose
// blocks would not fit is not sent: sealed output is never forgotten while
// its key lives.
constexpr size_t CM_SEEN_OWN_BLOCKS_MAX = size_t{1} << 19;

// Records the payload of a frame the node is about to write, under every
// held key that opens it. False when a key's memory cannot take its blocks
// (the frame must not be sent).
bool cm_seenOwnRecord(const unsigned char *payload, size_t len);
// Whether the payload is the node's own output coming back: under one key,
// a payload of two or more blocks all of which the node sealed, or a
// one-block payload that the node sent whole. A single block that matches
// one block of a longer payload of the node's is not enough: an honest
// text of one block (an empty text, say) may well equal the node's last.
bool cm_seenOwnPayload(const unsigned char *payload, size_t len);

// Tests: distinct own blocks remembered over all keys; a smaller bound of
// own blocks (0 restores the default); forget everything.
size_t cm_seenOwnBlocks();
void cm_seenSetOwnBoundForTest(size_t blocks);
void cm_seenSetTakenBoundForTest(size_t payloads);
void cm_seenSetBlocksBoundForTest(size_t blocks);
// Master payloads and blocks remembered over all keys.
size_t cm_seenTakenPayloads();
size_t cm_seenTakenBlocks();
void cm_seenResetForTest();

#endif

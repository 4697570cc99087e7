// What the node remembers of the payloads sealed under each key it holds
// with the master: the master's payloads it took, and its own sealed
// output. The wire format carries no nonce and ECB seals each 16-byte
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

// The fingerprint of a key (a digest salted for this run; never the key).
uint64_t cm_seenKeyId(const unsigned char key[32]);
// The digest of a payload (salted for this run).
uint64_t cm_seenDigest(const unsigned char *p, size_t len);

// --- The master's payloads -------------------------------------------
// At most this many different master payloads are taken under one key.
// Memory: about 64 bytes each, 4 MiB for a key at the bound. An honest
// master sends a few hundred an hour; a key that reaches the bound is used
// up: nothing more is taken under it and the node renews its keys.
constexpr size_t CM_SEEN_TAKEN_MAX = 65536;

enum class cm_seenTake {
	Fresh,     // not taken under this key: now in flight (commit or release it)
	Repeat,    // taken before as this type (or in flight): a copy
	OtherType, // taken before as another type: not this type's payload
	UsedUp,    // the key has carried CM_SEEN_TAKEN_MAX payloads
};
cm_seenTake cm_seenTakeBegin(uint64_t keyId, uint64_t digest, int type);
// The handler took it (it counts from now on), or refused it (the master's
// retry of it is a new try).
void cm_seenTakeEnd(uint64_t keyId, uint64_t digest, bool taken);

// Configuration versions taken from the master within one onboarding
// session (the onboarding key's life: a master that restarts has lost it
// and comes back through a new key exchange). A version is replaced once
// another was taken after it; the node never goes back to it.
bool cm_seenVersionReplaced(uint64_t sessionId, const std::string &version);
void cm_seenVersionTaken(uint64_t sessionId, const std::string &version);
constexpr size_t CM_SEEN_VERSIONS_MAX = 1024;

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
void cm_seenResetForTest();

#endif

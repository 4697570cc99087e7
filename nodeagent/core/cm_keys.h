// Session and group key slots: expiry, choice of the slot in force, the
// key messages from the master and the renewal requests.
#ifndef NODEAGENT_CM_KEYS_H
#define NODEAGENT_CM_KEYS_H

#include <cstdint>

#include "cm_context.h"

// The record of a key exchange the node started (cm_dispatch.h).
struct cm_keyNegoState;

constexpr int sessionKeyExpireTime = 3600;
constexpr int groupKeyExpireTime = 3600;
constexpr int sessionRekeyTime = sessionKeyExpireTime * 7 / 8;
constexpr int groupRekeyTime = groupKeyExpireTime * 7 / 8;

int cm_checkSessionKeyExpire();
// Whether a message may go to the master now: sending is allowed and the
// session key is alive. An expired key turns the node to REKEY (logged
// under the caller's name).
bool cm_tcpSendAllowed(const char *caller);
int cm_checkGroupKeyExpire();
unsigned char *cm_selectSessionKey(int current);
unsigned char *cm_selectGroupKey(int current);

int cm_processRSP_GKEY(int fd, cm_agentContext *ctx, uint32_t type, uint32_t len, uint32_t crc,
		       cm_keyNegoState *nego, const unsigned char *payload);
int cm_processRSP_SREKEY(int fd, cm_agentContext *ctx, uint32_t type, uint32_t len, uint32_t crc,
			 cm_keyNegoState *nego, const unsigned char *payload);
int cm_processRSP_GREKEY(int fd, cm_agentContext *ctx, uint32_t type, uint32_t len, uint32_t crc,
			 cm_keyNegoState *nego, const unsigned char *payload);

int cm_requestSessionReKey();
int cm_requestGroupReKey();

// Installs a freshly negotiated session key in slot 0 (empties slot 1).
void cm_installSessionKey(const unsigned char *key32);
// 1 when one slot has run out and the other is in its last eighth of life.
int cm_keyRenewalDue(const cm_keySlots *s, int life);
// Empties every slot and wipes the key bytes (stop path).
void cm_releaseKeys();
// Moves every key start above 0 by delta seconds (a clock step).
void cm_shiftKeyStarts(int64_t delta);

// Serialises changes of the slots with the encryptions and decryptions
// that use them, so that no thread reads a key while it is being replaced.
// Holders copy the key they need (cm_copySessionKeys) instead of keeping
// pointers into the slots.
struct cm_keyPair {
	unsigned char current[CM_KEY_LEN];
	unsigned char other[CM_KEY_LEN];
	bool hasCurrent;
	bool hasOther;
};
bool cm_copySessionKeys(cm_keyPair *out);
bool cm_copyGroupKeys(cm_keyPair *out);
// The group key a new first group key replaced, for CM_GROUP_KEY_GRACE
// seconds after the change (the other nodes get the new key one after
// another): false when there is none or its time is over.
constexpr int CM_GROUP_KEY_GRACE = 60;
bool cm_copyPreviousGroupKey(unsigned char out[CM_KEY_LEN]);
// Session slot 0's key itself (not the slot choice); false when empty.
bool cm_copySessionSlot0(unsigned char out[CM_KEY_LEN]);
void cm_clearKeyPair(cm_keyPair *p);

// The plaintext of a master's payload of len bytes (length and checksum in
// host order) under the session keys (the slot in force, then the other)
// once its checksum is crc; unfit fails the checksum step whatever the sum.
// A NUL-terminated text the caller wipes and frees (cm_freePlain), nullptr
// with the failure logged under caller's name ("no session key be
// selected", "Verify checksum error !!!", "Failed to cm_aesDecryptMsg() !!!").
char *cm_decryptSessionPayload(const unsigned char *payload, uint32_t len, uint32_t crc, bool unfit,
			       const char *caller);

#endif

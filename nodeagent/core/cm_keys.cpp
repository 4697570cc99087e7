#include "cm_keys.h"

#include <algorithm>
#include <arpa/inet.h>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <json-c/json.h>
#include <openssl/crypto.h>

#include "cm_dispatch.h"
#include "cm_frame.h"
#include "cm_holders.h"
#include "cm_log.h"
#include "cm_sched.h"
#include "cm_seen.h"
#include "cm_utils.h"

namespace {

// Slot buffers live for the whole process: a slot that is emptied only
// drops its pointer, so a reader that still holds one never touches freed
// memory. Changes and copies are serialised by g_keyLock.
unsigned char g_store[4][CM_KEY_LEN];
std::mutex g_keyLock;

// The group key that a new first group key (RSP_GKEY) replaced, and when
// (monotonic seconds): the other nodes of the mesh get the new key one
// after another, and datagrams sealed under the one it replaced are still
// on their way for a moment.
unsigned char g_prevGroup[CM_KEY_LEN];
bool g_hasPrevGroup = false;
int64_t g_prevGroupAt = 0;

int64_t monotonic_s()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<int64_t>(ts.tv_sec);
}

unsigned char *store_for(const cm_keySlots *s, int slot)
{
	const int base = (s == &cm_ctx.sessionKeys) ? 0 : 2;
	return g_store[base + slot];
}

int age_of(int64_t start)
{
	const int64_t age = cm_now() - start;
	if (age > INT_MAX)
		return INT_MAX;
	if (age < INT_MIN)
		return INT_MIN;
	return static_cast<int>(age);
}

// Slot in force: the slot not past its life; of two within their life the
// older one (equal ages: slot 0). Returns 0 or 1.
int current_slot(const cm_keySlots *s, int life)
{
	const int age0 = age_of(s->keyStart);
	const int age1 = age_of(s->key1Start);
	if (age0 > life)
		return 1;
	if (age1 > life)
		return 0;
	return age0 >= age1 ? 0 : 1;
}

unsigned char *select_key(cm_keySlots *s, int life, int current)
{
	std::lock_guard<std::mutex> g(g_keyLock);
	const int cur = current_slot(s, life);
	const int slot = current ? cur : 1 - cur;
	return slot == 0 ? s->key : s->key1;
}

bool copy_keys(cm_keySlots *s, int life, cm_keyPair *out)
{
	std::memset(out, 0, sizeof(*out));
	std::lock_guard<std::mutex> g(g_keyLock);
	const int cur = current_slot(s, life);
	unsigned char *c = cur == 0 ? s->key : s->key1;
	unsigned char *o = cur == 0 ? s->key1 : s->key;
	if (c) {
		std::memcpy(out->current, c, CM_KEY_LEN);
		out->hasCurrent = true;
	}
	if (o) {
		std::memcpy(out->other, o, CM_KEY_LEN);
		out->hasOther = true;
	}
	return out->hasCurrent;
}

// Keeps the group key in force before a new first group key replaces it
// (g_keyLock held).
void keep_previous_group_key(const cm_keySlots *s, const unsigned char *next)
{
	const unsigned char *cur = current_slot(s, groupKeyExpireTime) == 0 ? s->key : s->key1;
	if (!cur || std::memcmp(cur, next, CM_KEY_LEN) == 0)
		return;
	std::memcpy(g_prevGroup, cur, CM_KEY_LEN);
	g_hasPrevGroup = true;
	g_prevGroupAt = monotonic_s();
}

void put_slot(cm_keySlots *s, int slot, const unsigned char *key32)
{
	unsigned char *buf = store_for(s, slot);
	std::memset(buf, 0, CM_KEY_LEN);
	std::memcpy(buf, key32, CM_KEY_LEN);
	(slot == 0 ? s->key : s->key1) = buf;
}

void empty_slot(cm_keySlots *s, int slot)
{
	if (slot == 0) {
		s->key = nullptr;
		s->keyStart = 0;
	} else {
		s->key1 = nullptr;
		s->key1Start = 0;
	}
}

// The first test of every key message, made before its length word is
// looked at: without a current session key the message fails, even bare.
bool have_session_key()
{
	if (cm_selectSessionKey(1))
		return true;
	CM_LOG("no session key be selected\n");
	return false;
}

// The steps every key message shares: a current session key, a payload
// whose CRC matches, decryption with the two session slots. Returns the
// plaintext (caller frees) or nullptr with *failed set.
char *open_payload(uint32_t len, uint32_t crc, const unsigned char *payload, bool *failed)
{
	char *plain = cm_decryptSessionPayload(payload, len, crc, false, __func__);
	*failed = !plain;
	return plain;
}

// A key message's JSON (length and checksum in host order): nullptr with
// *failed set when the payload does not open, nullptr alone (logged under
// caller's name) when its text is no JSON.
JsonPtr open_key_json(uint32_t len, uint32_t crc, const unsigned char *payload, bool *failed, const char *caller)
{
	char *plain = open_payload(len, crc, payload, failed);
	if (*failed)
		return nullptr;
	JsonPtr root(json_tokener_parse(plain));
	cm_freePlain(plain);
	if (!root)
		cm_log(caller, __LINE__, "json_tokener_parse err!\n");
	return root;
}

// The 32 key bytes of the master's key text. A text with fewer than 32
// values leaves the bytes not given at 0, as the master does with the same
// text; that is worth a warning, never a refusal (the master would go on
// using the key the node refused). The text itself is never logged.
void read_key_text(const char *text, unsigned char *key32)
{
	if (!parse_hex_key(text, key32))
		CM_LOG("key has fewer than %d values, the rest are zero bytes\n", CM_KEY_LEN);
}

// A renewed key goes into the slot that has run out and starts when the
// other slot's life ends. True when it replaced a key, which old holds.
bool install_renewed(cm_keySlots *s, int life, const unsigned char *key32, unsigned char *old)
{
	std::lock_guard<std::mutex> g(g_keyLock);
	int slot = -1;
	if (age_of(s->keyStart) >= life)
		slot = 0;
	else if (age_of(s->key1Start) >= life)
		slot = 1;
	if (slot < 0)
		return false;
	const unsigned char *was = slot == 0 ? s->key : s->key1;
	const bool had = was != nullptr;
	if (had)
		std::memcpy(old, was, CM_KEY_LEN);
	put_slot(s, slot, key32);
	if (slot == 0)
		s->keyStart = s->key1Start + life;
	else
		s->key1Start = s->keyStart + life;
	return had;
}

// A key the node held and replaced is never installed again while the key
// exchange lasts: a recorded handout of it would take the node back to a
// key a removed node may still hold. The text itself is never logged.
bool key_retired(const unsigned char *key32, const char *kind)
{
	if (!cm_seenKeyRetired(key32))
		return false;
	CM_LOG("a %s key the node replaced is not installed again\n", kind);
	return true;
}

int process_renewal(cm_agentContext *ctx, cm_keySlots *s, int life, uint32_t len, uint32_t crc,
		    const unsigned char *payload)
{
	if (!ctx || !have_session_key())
		return 0;
	if (len == 0) {
		CM_LOG("no config will be apply.\n");
		return 1;
	}
	bool failed = false;
	const JsonPtr root = open_key_json(len, crc, payload, &failed, __func__);
	if (failed)
		return 0;
	if (root) {
		json_object *jkey = nullptr;
		if (!json_object_object_get_ex(root.get(), "key", &jkey)) {
			CM_LOG("key is NULL!\n");
		} else {
			unsigned char key[CM_KEY_LEN], old[CM_KEY_LEN];
			read_key_text(json_object_get_string(jkey), key);
			if (key_retired(key, s == &ctx->sessionKeys ? "session" : "group")) {
				OPENSSL_cleanse(key, sizeof(key));
				return 0;
			}
			if (install_renewed(s, life, key, old))
				cm_seenKeyRetire(old, key);
			OPENSSL_cleanse(key, sizeof(key));
			OPENSSL_cleanse(old, sizeof(old));
		}
	}
	return 1;
}

// The key's age at the master, in seconds. Ages beyond any real key's life
// are held to a bound, so that no "time" can push the start past the range
// of the clock arithmetic.
int64_t key_age(json_object *jtime)
{
	constexpr int64_t kBound = INT64_C(1) << 40;
	const int64_t t = json_object_get_int64(jtime);
	return std::max(-kBound, std::min(kBound, t));
}

bool renewal_due(const cm_keySlots *s, int life)
{
	const int rekey = life * 7 / 8;
	const int age0 = age_of(s->keyStart);
	const int age1 = age_of(s->key1Start);
	return (age1 >= life && age0 >= rekey && age0 <= life) ||
	       (age0 >= life && age1 >= rekey && age1 <= life);
}

int request_rekey(uint32_t type)
{
	if (!cm_tcpSendAllowed(__func__))
		return 0;
	unsigned char hdr[TLV_HEADER_LEN];
	tlv_write(hdr, type, 0, 0);
	cm_exchangeLog log;
	log.caller = type == static_cast<uint32_t>(REQ_SREKEY) ? "cm_requestSessionReKey" : "cm_requestGroupReKey";
	log.connectLine = true;
	log.writeFail = cm_ioFail::Errno;
	log.readFail = cm_ioFail::Errno;
	return cm_exchangeWithMaster(hdr, sizeof(hdr), false, log) == 1 ? 1 : 0;
}

} // namespace

int cm_keyRenewalDue(const cm_keySlots *s, int life)
{
	std::lock_guard<std::mutex> g(g_keyLock);
	return renewal_due(s, life) ? 1 : 0;
}

void cm_clearKeyPair(cm_keyPair *p)
{
	OPENSSL_cleanse(p, sizeof(*p));
}

bool cm_copySessionKeys(cm_keyPair *out)
{
	return copy_keys(&cm_ctx.sessionKeys, sessionKeyExpireTime, out);
}

bool cm_copyGroupKeys(cm_keyPair *out)
{
	return copy_keys(&cm_ctx.groupKeys, groupKeyExpireTime, out);
}

bool cm_copyPreviousGroupKey(unsigned char out[CM_KEY_LEN])
{
	std::lock_guard<std::mutex> g(g_keyLock);
	if (!g_hasPrevGroup || monotonic_s() - g_prevGroupAt > CM_GROUP_KEY_GRACE) {
		OPENSSL_cleanse(g_prevGroup, sizeof(g_prevGroup));
		g_hasPrevGroup = false;
		return false;
	}
	std::memcpy(out, g_prevGroup, CM_KEY_LEN);
	return true;
}

bool cm_copySessionSlot0(unsigned char out[CM_KEY_LEN])
{
	std::lock_guard<std::mutex> g(g_keyLock);
	if (!cm_ctx.sessionKeys.key)
		return false;
	std::memcpy(out, cm_ctx.sessionKeys.key, CM_KEY_LEN);
	return true;
}

int cm_checkSessionKeyExpire()
{
	std::lock_guard<std::mutex> g(g_keyLock);
	const cm_keySlots &s = cm_ctx.sessionKeys;
	return std::min(age_of(s.keyStart), age_of(s.key1Start)) >= sessionKeyExpireTime ? 1 : 0;
}

bool cm_tcpSendAllowed(const char *caller)
{
	if (!cm_isTcpPacketAllowed())
		return false;
	// Before the first key is in place nothing has run out: an exchange
	// asked for then (a local event's report) is not made, and the node
	// stays where it is instead of entering the rekey state, which nothing
	// leaves.
	if (!cm_ctx.sessionKeys.keyReady.load()) {
		cm_log(caller, __LINE__, "no session key be selected\n");
		return false;
	}
	if (cm_checkSessionKeyExpire()) {
		cm_log(caller, __LINE__, "session key expired and rekey\n");
		curState = CM_STATE_REKEY;
		return false;
	}
	return true;
}

int cm_checkGroupKeyExpire()
{
	std::lock_guard<std::mutex> g(g_keyLock);
	const cm_keySlots &s = cm_ctx.groupKeys;
	if (!s.keyReady.load())
		return 1;
	return std::min(age_of(s.keyStart), age_of(s.key1Start)) >= groupKeyExpireTime ? 1 : 0;
}

unsigned char *cm_selectSessionKey(int current)
{
	return select_key(&cm_ctx.sessionKeys, sessionKeyExpireTime, current);
}

unsigned char *cm_selectGroupKey(int current)
{
	return select_key(&cm_ctx.groupKeys, groupKeyExpireTime, current);
}

void cm_installSessionKey(const unsigned char *key32)
{
	{
		std::lock_guard<std::mutex> g(g_keyLock);
		cm_keySlots *s = &cm_ctx.sessionKeys;
		put_slot(s, 0, key32);
		s->keyStart = cm_now();
		s->keyLen = CM_KEY_LEN;
		s->keyReady = 1;
		empty_slot(s, 1);
	}
	// A key exchange: the versions and replaced keys of the last one no
	// longer bind (nothing sealed under its session keys opens any more).
	cm_seenNewExchange();
}

void cm_shiftKeyStarts(int64_t delta)
{
	std::lock_guard<std::mutex> g(g_keyLock);
	for (cm_keySlots *s : {&cm_ctx.groupKeys, &cm_ctx.sessionKeys}) {
		if (s->keyStart > 0)
			s->keyStart += delta;
		if (s->key1Start > 0)
			s->key1Start += delta;
	}
}

void cm_releaseKeys()
{
	std::lock_guard<std::mutex> g(g_keyLock);
	for (cm_keySlots *s : {&cm_ctx.sessionKeys, &cm_ctx.groupKeys}) {
		s->key = nullptr;
		s->key1 = nullptr;
	}
	OPENSSL_cleanse(g_store, sizeof(g_store));
	OPENSSL_cleanse(g_prevGroup, sizeof(g_prevGroup));
	g_hasPrevGroup = false;
}

int cm_processRSP_GKEY(int fd, cm_agentContext *ctx, uint32_t type, uint32_t len, uint32_t crc,
		       cm_keyNegoState *nego, const unsigned char *payload)
{
	if (!ctx || !have_session_key())
		return 0;
	len = ntohl(len);
	crc = ntohl(crc);
	if (len == 0) {
		CM_LOG("no config will be apply.\n");
	} else {
		bool failed = false;
		const JsonPtr root = open_key_json(len, crc, payload, &failed, __func__);
		if (failed)
			return 0;
		if (root) {
			json_object *jkey = nullptr, *jtime = nullptr;
			if (!json_object_object_get_ex(root.get(), "key", &jkey) ||
			    !json_object_object_get_ex(root.get(), "time", &jtime)) {
				CM_LOG("key or time is NULL!\n");
			} else {
				unsigned char key[CM_KEY_LEN], old[2][CM_KEY_LEN];
				read_key_text(json_object_get_string(jkey), key);
				if (key_retired(key, "group")) {
					OPENSSL_cleanse(key, sizeof(key));
					return 0;
				}
				int replaced = 0;
				{
					std::lock_guard<std::mutex> g(g_keyLock);
					cm_keySlots *s = &ctx->groupKeys;
					for (const unsigned char *was : {s->key, s->key1})
						if (was)
							std::memcpy(old[replaced++], was, CM_KEY_LEN);
					keep_previous_group_key(s, key);
					put_slot(s, 0, key);
					s->keyLen = CM_KEY_LEN;
					s->keyStart = cm_now() - key_age(jtime);
					s->keyReady = 1;
					empty_slot(s, 1);
				}
				for (int i = 0; i < replaced; ++i)
					cm_seenKeyRetire(old[i], key);
				OPENSSL_cleanse(key, sizeof(key));
				OPENSSL_cleanse(old, sizeof(old));
			}
		}
	}
	unsigned char ack[TLV_HEADER_LEN];
	tlv_write(ack, 22, 0, 0); // ACK_GKEY
	if (!cm_writeAll(fd, ack, sizeof(ack)))
		CM_LOG("Failed to socket write() !!!\n");
	return 1;
}

int cm_processRSP_SREKEY(int fd, cm_agentContext *ctx, uint32_t type, uint32_t len, uint32_t crc,
			 cm_keyNegoState *nego, const unsigned char *payload)
{
	return process_renewal(ctx, ctx ? &ctx->sessionKeys : nullptr, sessionKeyExpireTime, ntohl(len),
			       ntohl(crc), payload);
}

int cm_processRSP_GREKEY(int fd, cm_agentContext *ctx, uint32_t type, uint32_t len, uint32_t crc,
			 cm_keyNegoState *nego, const unsigned char *payload)
{
	return process_renewal(ctx, ctx ? &ctx->groupKeys : nullptr, groupKeyExpireTime, ntohl(len),
			       ntohl(crc), payload);
}

int cm_requestSessionReKey()
{
	return request_rekey(43); // REQ_SREKEY
}

int cm_requestGroupReKey()
{
	return request_rekey(23); // REQ_GREKEY
}

namespace {

// Once a minute while the node is settled: asks for new keys of one kind
// when its renewal is due.
void check_key_event(sched_node *node, const cm_keySlots *keys, int life, int (*request)())
{
	if (!cm_resetDefaultFlag.load() && curState.load() == CM_STATE_PERCHECK &&
	    keys->keyReady.load()) {
		bool due;
		{
			std::lock_guard<std::mutex> g(g_keyLock);
			due = renewal_due(keys, life);
		}
		if (due)
			request();
	}
	node->timeout = get_sched_time() + 60;
}

} // namespace

void cm_checkSessionKeyEvent(sched_node *node)
{
	check_key_event(node, &cm_ctx.sessionKeys, sessionKeyExpireTime, cm_requestSessionReKey);
}

void cm_checkGroupKeyEvent(sched_node *node)
{
	check_key_event(node, &cm_ctx.groupKeys, groupKeyExpireTime, cm_requestGroupReKey);
}

char *cm_decryptSessionPayload(const unsigned char *payload, uint32_t len, uint32_t crc, bool unfit, const char *caller)
{
	cm_keyPair kp;
	if (!cm_copySessionKeys(&kp)) {
		cm_log(caller, __LINE__, "no session key be selected\n");
		return nullptr;
	}
	if (unfit || crc32_raw(0, payload, static_cast<int>(len)) != crc) {
		cm_log(caller, __LINE__, "Verify checksum error !!!\n");
		cm_clearKeyPair(&kp);
		return nullptr;
	}
	unsigned char *plain = cm_aesDecryptMsg(kp.current, kp.hasOther ? kp.other : nullptr, payload,
						static_cast<int>(len));
	cm_clearKeyPair(&kp);
	if (!plain)
		cm_log(caller, __LINE__, "Failed to cm_aesDecryptMsg() !!!\n");
	return reinterpret_cast<char *>(plain);
}

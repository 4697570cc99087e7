#include "cm_relay.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "cm_agent.h"
#include "cm_crypto.h"
#include "cm_frame.h"
#include "cm_groupseen.h"
#include "cm_keys.h"
#include "cm_log.h"
#include "cm_udp.h"
#include "shared.h"

cm_namedLock::cm_namedLock(const std::string &name) : h(file_lock(name.c_str())) {}

cm_namedLock::~cm_namedLock()
{
	if (h >= 0)
		file_unlock(h);
}

std::string cm_broadcastText()
{
	const uint32_t a = cm_ctx.broadcastAddr; // network order
	const auto *b = reinterpret_cast<const unsigned char *>(&a);
	char buf[32];
	std::snprintf(buf, sizeof(buf), "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
	return buf;
}

namespace {

// The group keys a datagram may be sealed or opened with now: the slot in
// force, the other slot, the key a new first key replaced (for a moment).
struct GroupKeys {
	cm_keyPair pair;
	unsigned char previous[CM_KEY_LEN];
	bool hasPrevious = false;
	GroupKeys() { std::memset(&pair, 0, sizeof(pair)); }
	~GroupKeys()
	{
		cm_clearKeyPair(&pair);
		OPENSSL_cleanse(previous, sizeof(previous));
	}
	GroupKeys(const GroupKeys &) = delete;
	GroupKeys &operator=(const GroupKeys &) = delete;
	bool load()
	{
		if (!cm_copyGroupKeys(&pair))
			return false;
		hasPrevious = cm_copyPreviousGroupKey(previous) &&
			      std::memcmp(previous, pair.current, CM_KEY_LEN) != 0 &&
			      !(pair.hasOther && std::memcmp(previous, pair.other, CM_KEY_LEN) == 0);
		return true;
	}
	std::vector<cm_keyPrint> prints() const
	{
		std::vector<cm_keyPrint> v{cm_keyPrintOf(pair.current)};
		if (pair.hasOther)
			v.push_back(cm_keyPrintOf(pair.other));
		if (hasPrevious)
			v.push_back(cm_keyPrintOf(previous));
		return v;
	}
};

// The text a node seals: the daemon's text with a member of 16 random
// hexadecimal digits, so that a question asked twice is two datagrams and
// a datagram heard twice is a copy. A text that is no JSON object goes as
// it is.
std::string with_nonce(const char *text)
{
	cm_jsonPtr root(json_tokener_parse(text));
	unsigned char r[8];
	if (!root || !json_object_is_type(root.get(), json_type_object) || RAND_bytes(r, sizeof(r)) != 1)
		return text;
	char hex[17];
	for (size_t i = 0; i < sizeof(r); ++i)
		std::snprintf(hex + 2 * i, 3, "%02x", r[i]);
	json_object_object_add(root.get(), CM_GROUP_NONCE, json_object_new_string(hex));
	const char *t = json_object_to_json_string_ext(root.get(), JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
	return t ? t : text;
}

// A text's first JSON value as the readers take it, and where it ends (the
// readers ignore what follows it).
cm_jsonPtr parse_first(const char *text, size_t *end)
{
	*end = 0;
	json_tokener *tok = json_tokener_new();
	if (!tok)
		return cm_jsonPtr(nullptr);
	cm_jsonPtr v(json_tokener_parse_ex(tok, text, -1));
	if (json_tokener_get_error(tok) != json_tokener_success)
		v.reset();
	*end = std::min(json_tokener_get_parse_end(tok), std::strlen(text));
	json_tokener_free(tok);
	return v;
}

bool seal_and_send(const unsigned char *key, int type, const std::string &text, const char *ip, const char *caller)
{
	int len = 0;
	unsigned char *msg = text.size() < static_cast<size_t>(INT_MAX)
				     ? cm_aesEncryptMsg(key, type, text.c_str(), static_cast<int>(text.size() + 1), &len)
				     : nullptr;
	if (!msg) {
		cm_log(caller, __LINE__, "Failed to MALLOC() !!!\n");
		return false;
	}
	const int sent = cm_sendUdpPacket(ip, msg, len);
	std::free(msg);
	if (!sent) {
		cm_log(caller, __LINE__, "Fail to send UDP packet to %s!\n", ip);
		return false;
	}
	return true;
}

} // namespace

int cm_sendGroupPacket(int type, const char *text, const char *ip, const char *caller)
{
	if (!cm_ctx.groupKeys.keyReady.load()) {
		cm_log(caller, __LINE__, "key is not ready !!!\n");
		return 0;
	}
	GroupKeys keys;
	if (!keys.load()) {
		cm_log(caller, __LINE__, "no group key be selected\n");
		return 0;
	}
	const std::string sealed = with_nonce(text);
	// The node's own datagram, heard back from another address, is a copy;
	// its blocks are the key's as any datagram's taken under it.
	cm_groupText own;
	{
		size_t end = 0;
		cm_jsonPtr root(parse_first(sealed.c_str(), &end));
		if (!cm_groupNonceOf(root.get(), &own.hasNonce, &own.nonce))
			own.hasNonce = false;
		own.padded = cm_groupReadPart(reinterpret_cast<const unsigned char *>(sealed.c_str()), sealed.size() + 1,
					      root ? end : sealed.size() + 1);
	}
	const std::vector<cm_keyPrint> live = keys.prints();
	cm_groupSeenOwn(live, cm_keyPrintOf(keys.pair.current), own);
	if (keys.hasPrevious)
		cm_groupSeenOwn(live, cm_keyPrintOf(keys.previous), own);
	if (!seal_and_send(keys.pair.current, type, sealed, ip, caller))
		return 0;
	// While a new first group key goes through the mesh, the nodes that
	// still hold the one it replaced get the datagram under that key too;
	// a node that opens both takes it once.
	if (keys.hasPrevious)
		seal_and_send(keys.previous, type, sealed, ip, caller);
	return 1;
}

cm_plainPtr cm_openGroupPacket(const unsigned char *payload, int len, const char *sender, const char *caller)
{
	if (!cm_ctx.groupKeys.keyReady.load()) {
		cm_log(caller, __LINE__, "key is not ready !!!\n");
		return nullptr;
	}
	GroupKeys keys;
	if (!keys.load()) {
		cm_log(caller, __LINE__, "no group key be selected\n");
		return nullptr;
	}
	// The buffer of a decryption holds the plaintext and at least one zero
	// byte behind it: the result is always a terminated text. The key that
	// opened it is the one whose memory it meets.
	unsigned char *plain = nullptr;
	int plainLen = 0;
	const unsigned char *opener = nullptr;
	if (len > 0 && payload) {
		const unsigned char *order[3] = {keys.pair.current, keys.pair.hasOther ? keys.pair.other : nullptr,
						 keys.hasPrevious ? keys.previous : nullptr};
		for (const unsigned char *k : order) {
			if (!k)
				continue;
			plain = aes_decrypt(k, payload, static_cast<unsigned>(len), &plainLen);
			if (plain) {
				opener = k;
				break;
			}
		}
	}
	if (!plain || plainLen < 0) {
		cm_plainPtr drop(reinterpret_cast<char *>(plain));
		cm_log(caller, __LINE__, "Failed to aes_decrypt() !!!\n");
		return nullptr;
	}
	cm_plainPtr text(reinterpret_cast<char *>(plain));
	// A payload that opens to no JSON (a wrong key's padding passes by
	// chance now and then) is the handler's to refuse and is not
	// remembered: only what a key holder sealed fills the memory.
	size_t end = 0;
	cm_jsonPtr parsed(parse_first(text.get(), &end));
	if (!parsed)
		return text;
	const char *who = sender ? sender : "";
	cm_groupText t;
	if (!cm_groupNonceOf(parsed.get(), &t.hasNonce, &t.nonce)) {
		cm_log(caller, __LINE__, "datagram from %s with a NONCE no node seals, dropped\n", who);
		return nullptr;
	}
	t.padded = cm_groupReadPart(plain, static_cast<size_t>(plainLen), end);
	switch (cm_groupSeenTake(keys.prints(), cm_keyPrintOf(opener), t)) {
	case cm_seen::First:
	case cm_seen::Again:
		return text;
	case cm_seen::Copy:
		cm_log(caller, __LINE__, "copy of a datagram already taken, from %s, dropped (%llu)\n", who,
		       static_cast<unsigned long long>(cm_groupSeenStatsNow().copies));
		return nullptr;
	case cm_seen::Splice:
		cm_log(caller, __LINE__, "datagram from %s pieced together from blocks already seen, dropped (%llu)\n",
		       who, static_cast<unsigned long long>(cm_groupSeenStatsNow().splices));
		return nullptr;
	case cm_seen::Full:
		cm_log(caller, __LINE__, "memory of group datagrams full, datagram from %s dropped\n", who);
		return nullptr;
	}
	return nullptr;
}

json_object *cm_member(json_object *obj, const char *name)
{
	json_object *v = nullptr;
	if (!obj || !json_object_is_type(obj, json_type_object))
		return nullptr;
	return json_object_object_get_ex(obj, name, &v) ? v : nullptr;
}

bool cm_memberInt(json_object *obj, const char *name, int *out)
{
	json_object *v = cm_member(obj, name);
	if (!v)
		return false;
	if (json_object_is_type(v, json_type_int)) {
		const int64_t x = json_object_get_int64(v);
		if (x < INT_MIN || x > INT_MAX)
			return false;
		*out = static_cast<int>(x);
		return true;
	}
	if (!json_object_is_type(v, json_type_string))
		return false;
	const char *s = json_object_get_string(v);
	char *end = nullptr;
	errno = 0;
	const long x = std::strtol(s, &end, 10);
	if (errno || end == s || *end || x < INT_MIN || x > INT_MAX)
		return false;
	*out = static_cast<int>(x);
	return true;
}

std::string cm_memberText(json_object *obj, const char *name)
{
	json_object *v = cm_member(obj, name);
	if (!v)
		return std::string();
	if (json_object_is_type(v, json_type_string))
		return std::string(json_object_get_string(v), static_cast<size_t>(json_object_get_string_len(v)));
	const char *t = json_object_to_json_string_ext(v, JSON_C_TO_STRING_PLAIN);
	return t ? t : "";
}

bool cm_isMacText(const std::string &s)
{
	if (s.size() != 17)
		return false;
	for (size_t i = 0; i < 17; ++i) {
		const char c = s[i];
		if (i % 3 == 2) {
			if (c != ':')
				return false;
		} else if (!std::isxdigit(static_cast<unsigned char>(c))) {
			return false;
		}
	}
	return true;
}

std::string cm_convertMembers(json_object *root, const char *key, const char *sender, size_t max,
			      const char *caller)
{
	json_object *inner = cm_member(root, key);
	if (!inner || !json_object_is_type(inner, json_type_object))
		return std::string();
	cm_jsonPtr cfg(json_object_new_object());
	cm_jsonPtr out(json_object_new_object());
	if (!cfg || !out) {
		cm_log(caller, __LINE__, "cfgObj is NULL\n");
		return std::string();
	}
	json_object_object_foreach(inner, name, value) {
		std::string text;
		if (!value)
			text = "null"; // a JSON null goes on as the text null
		else if (json_object_is_type(value, json_type_string))
			text = json_object_get_string(value);
		else
			text = json_object_to_json_string_ext(value, JSON_C_TO_STRING_PLAIN);
		json_object_object_add(cfg.get(), name, json_object_new_string_len(text.data(), static_cast<int>(text.size())));
	}
	if (sender && *sender)
		json_object_object_add(cfg.get(), "PIP", json_object_new_string(sender));
	json_object_object_add(out.get(), "CFG", cfg.release());
	const char *t = json_object_to_json_string_ext(out.get(), JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
	if (!t)
		return std::string();
	const size_t n = std::strlen(t);
	if (n > max) {
		cm_log(caller, __LINE__, "converted text of %zu characters is longer than %zu, dropped\n", n, max);
		return std::string();
	}
	return std::string(t, n);
}

int cm_convertText(const char *text, const char *key, const char *sender, char *out, int size, const char *caller)
{
	if (!out || size <= 0)
		return 0;
	cm_jsonPtr root(text ? json_tokener_parse(text) : nullptr);
	const std::string conv = cm_convertMembers(root.get(), key, sender, static_cast<size_t>(size - 1), caller);
	std::memcpy(out, conv.c_str(), conv.size() + 1);
	return static_cast<int>(conv.size());
}

int cm_runRelayPacket(const eid_handler_entry<cm_relayPacketFn> *table, uint32_t type, uint32_t len,
		      const unsigned char *payload, const char *sender, bool trace, const char *caller)
{
	const int t = static_cast<int>(ntohl(type));
	cm_relayPacketFn fn = cm_findEidHandler(table, t);
	if (!fn) {
		cm_log(caller, __LINE__, "no corresponding function pointer(%d)\n", t);
		return 0;
	}
	const uint32_t n = ntohl(len);
	if (n > static_cast<uint32_t>(CM_UDP_BUF_LEN))
		return 0;
	if (trace)
		cm_log(caller, __LINE__, "process packet (%d)\n", t);
	const int r = fn(payload, static_cast<int>(n), sender);
	if (r == 0)
		cm_log(caller, __LINE__, "fail to process corresponding packet\n");
	return r;
}

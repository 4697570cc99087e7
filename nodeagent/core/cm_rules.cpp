#include "cm_rules.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include <json-c/json.h>
#include <openssl/crypto.h>

#include "cm_context.h"
#include "cm_crypto.h"
#include "cm_discovery.h"
#include "cm_dispatch.h"
#include "cm_frame.h"
#include "cm_keys.h"
#include "cm_link.h"
#include "cm_log.h"
#include "cm_newob.h"
#include "cm_seen.h"
#include "cm_sock.h"
#include "cm_utils.h"

namespace {

// States in which the master may run the join: a node being admitted, or
// one that works as a mesh node; not while it leaves for the switch-over.
constexpr unsigned kJoinStates = cm_stateBit(CM_STATE_INIT) | cm_stateBit(CM_STATE_PERCHECK) |
				 cm_stateBit(CM_STATE_CFG_NOVER) | cm_stateBit(CM_STATE_NOTIFY7);
constexpr unsigned kInit = cm_stateBit(CM_STATE_INIT);
constexpr unsigned kAny = CM_STATES_ANY;

// The members each type carries that the node reads.
const cm_field kNoFields[] = {{nullptr, cm_json::Any, false}};
const cm_field kCheck[] = {{"cfg_ver", cm_json::IntOrText, true}, {nullptr, cm_json::Any, false}};
const cm_field kAdd[] = {{"approval_result", cm_json::IntOrText, false},
			 {"ob_key", cm_json::Text, false},
			 {nullptr, cm_json::Any, false}};
const cm_field kGroupKey[] = {{"key", cm_json::Text, false},
			      {"time", cm_json::IntOrText, false},
			      {nullptr, cm_json::Any, false}};
const cm_field kRenewedKey[] = {{"key", cm_json::Text, false}, {nullptr, cm_json::Any, false}};
const cm_field kLevel[] = {{"maxlevel", cm_json::IntOrText, false},
			   {"level", cm_json::IntOrText, false},
			   {"ts", cm_json::Int, false},
			   {nullptr, cm_json::Any, false}};
const cm_field kCost[] = {{"cost", cm_json::IntOrText, false},
			  {"ts", cm_json::Int, false},
			  {nullptr, cm_json::Any, false}};
const cm_field kGroupId[] = {{"id", cm_json::IntOrText, true}, {nullptr, cm_json::Any, false}};
const cm_field kRpt[] = {{"channel", cm_json::Object, false},
			 {"sta_binding_list", cm_json::Text, false},
			 {nullptr, cm_json::Any, false}};
const cm_field kChanSync[] = {{"channel", cm_json::Object, false}, {nullptr, cm_json::Any, false}};
const cm_field kNotify[] = {{"notify_type", cm_json::IntOrText, false}, {nullptr, cm_json::Any, false}};

} // namespace

// Every message the node takes over TCP. The master opens its own
// exchanges on the node's port (notifications, the admission, the join,
// the first group key); it may announce lists, the group id and the
// channel plan on any connection with the node; everything else is an
// answer to a message the node sent on that connection and still waits on.
const cm_msgRule cm_msgRules[] = {
	// The master's own exchanges on the node's port.
	{REQ_NTF, cm_from::MasterOpens, kAny, 0, cm_body::NewobObject, kNotify},
	{REQ_ADD, cm_from::MasterOpens, kInit, 0, cm_body::NewobObject, kAdd},
	{ACK_OK, cm_from::MasterOpens, kJoinStates, 0, cm_body::Unread, nullptr},
	{RES_KU, cm_from::MasterOpens, kJoinStates, 0, cm_body::PublicKey, nullptr},
	// Announcements of the master on any connection with it.
	{RSP_GKEY, cm_from::Master, kAny, 0, cm_body::SessionObject, kGroupKey},
	{RSP_CHANSYNC, cm_from::Master, kAny, 0, cm_body::SessionObject, kChanSync},
	{RSP_RELIST, cm_from::Master, kAny, 0, cm_body::SessionObject, kNoFields},
	{RSP_APLIST, cm_from::Master, kAny, 0, cm_body::SessionObject, kNoFields},
	{RSP_GROUPID, cm_from::Master, kAny, 0, cm_body::GroupObject, kGroupId},
	// Answers to what the node sent.
	{RES_NC, cm_from::Answer, kJoinStates, REQ_NC, cm_body::Elements, nullptr},
	{RSP_JOIN, cm_from::Answer, kJoinStates, REQ_JOIN, cm_body::SessionObject, kNoFields},
	{ACK_ADD, cm_from::Answer, kAny, RSP_ADD, cm_body::Unread, nullptr},
	{RES_KU_NEWOB, cm_from::Answer, kAny, REQ_KU_NEWOB, cm_body::PublicKey, nullptr},
	{RES_NC_NEWOB, cm_from::Answer, kAny, REQ_NC_NEWOB, cm_body::Elements, nullptr},
	{ACK_OK_NEWOB, cm_from::Answer, kAny, REP_OK_NEWOB, cm_body::Unread, nullptr},
	{ACK_INFO, cm_from::Answer, kAny, REQ_INFO, cm_body::NewobText, nullptr},
	{RSP_CHK, cm_from::Answer, kAny, REQ_CHK, cm_body::SessionObject, kCheck},
	{RSP_RPT, cm_from::Answer, kAny, REQ_RPT, cm_body::SessionObject, kRpt},
	{RSP_TOPOLOGY, cm_from::Answer, kAny, REQ_TOPOLOGY, cm_body::SessionObject, kNoFields},
	{RSP_LEVEL, cm_from::Answer, kAny, REQ_LEVEL, cm_body::SessionObject, kLevel},
	{RSP_COST, cm_from::Answer, kAny, REQ_COST, cm_body::SessionObject, kCost},
	{RSP_SREKEY, cm_from::Answer, kAny, REQ_SREKEY, cm_body::SessionObject, kRenewedKey},
	{RSP_GREKEY, cm_from::Answer, kAny, REQ_GREKEY, cm_body::SessionObject, kRenewedKey},
	{RSP_WEVENT, cm_from::Answer, kAny, REQ_WEVENT, cm_body::Unread, nullptr},
	{RSP_STALIST, cm_from::Answer, kAny, REQ_STALIST, cm_body::Unread, nullptr},
	{RSP_CLIENTLIST, cm_from::Answer, kAny, REQ_CLIENTLIST, cm_body::Unread, nullptr},
	{RSP_FWSTAT, cm_from::Answer, kAny, REQ_FWSTAT, cm_body::Unread, nullptr},
	{RSP_ONBOARDING, cm_from::Answer, kAny, REQ_ONBOARDING, cm_body::Unread, nullptr},
	{RSP_RADARDET, cm_from::Answer, kAny, REQ_RADARDET, cm_body::Unread, nullptr},
	{RSP_CHANGED_CONFIG, cm_from::Answer, kAny, REQ_CHANGED_CONFIG, cm_body::Unread, nullptr},
	{RSP_CONNDIAG, cm_from::Answer, kAny, REQ_CONNDIAG, cm_body::Unread, nullptr},
	{RES_NAK, cm_from::Answer, kAny, -1, cm_body::Unread, nullptr},
	{-1, cm_from::Master, 0, 0, cm_body::Unread, nullptr},
};

const cm_msgRule *cm_findMsgRule(int type)
{
	for (const cm_msgRule *r = cm_msgRules; r->type != -1; ++r)
		if (r->type == type)
			return r;
	return nullptr;
}

namespace {

int64_t monotonic_ms()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Refusals are logged once per episode: the first of a reason (its line
// names the peer and type), then nothing until that reason has not recurred
// for a minute, whatever the peers and message numbers; the next episode's
// line tells how many the last one had. Peers and numbers are the sender's
// choice, the reasons are the node's few; the table is bounded all the same,
// a new episode takes the place of the oldest.
constexpr int kEpisodes = 32;
constexpr int64_t kEpisodeQuietMs = 60000;
struct episode {
	std::string key;
	long frames = 0;
	int64_t last = 0;
};
std::mutex g_refusalLock;
episode g_episodes[kEpisodes];
long g_refusedFrames = 0, g_refusalsLogged = 0;

void refused(const std::string &peer, uint32_t type, const char *why)
{
	const std::string key = why;
	const int64_t now = monotonic_ms();
	long before = 0;
	{
		std::lock_guard<std::mutex> g(g_refusalLock);
		++g_refusedFrames;
		episode *slot = nullptr, *oldest = &g_episodes[0];
		for (episode &e : g_episodes) {
			if (e.key == key) {
				slot = &e;
				break;
			}
			if (e.last < oldest->last)
				oldest = &e;
		}
		if (slot && now - slot->last < kEpisodeQuietMs) {
			++slot->frames;
			slot->last = now;
			return;
		}
		if (!slot) {
			slot = oldest;
			slot->key = key;
		} else {
			before = slot->frames;
		}
		slot->frames = 1;
		slot->last = now;
		++g_refusalsLogged;
	}
	const char *name = cm_getTcpPacketTypeName(static_cast<int>(type));
	char what[64];
	if (type == 0) // a connection, before any frame
		std::snprintf(what, sizeof(what), "a connection");
	else
		std::snprintf(what, sizeof(what), "%s (%u)", name ? name : "unknown", type);
	if (before > 1)
		CM_LOG("refused %s from %s: %s (the last such episode refused %ld)\n", what,
		       peer.empty() ? "?" : peer.c_str(), why, before);
	else
		CM_LOG("refused %s from %s: %s\n", what, peer.empty() ? "?" : peer.c_str(), why);
}

// The master the node is in session with, at the address it answers on:
// the peer of a connection it opened, or the master's port the node
// connected to.
bool from_master(const cm_link &l)
{
	const std::string master = cm_getMasterIp();
	if (master.empty() || l.peerIp() != master)
		return false;
	return l.kind() == cm_linkKind::Accepted || l.peerPort() == CM_MASTER_TCP_PORT;
}

bool has_type(json_object *v, cm_json t)
{
	switch (t) {
	case cm_json::Any:
		return true;
	case cm_json::Int:
		return json_object_is_type(v, json_type_int);
	case cm_json::Text:
		return json_object_is_type(v, json_type_string);
	case cm_json::IntOrText:
		// A number or its text, read as the number: a real is a number
		// too (100.0 is read as 100).
		return json_object_is_type(v, json_type_int) || json_object_is_type(v, json_type_double) ||
		       json_object_is_type(v, json_type_string);
	case cm_json::Object:
		return json_object_is_type(v, json_type_object);
	}
	return false;
}

// The text of an opened payload: everything up to the padding, the NUL
// that ends it not counted; none when a NUL stands anywhere else.
bool whole_text(const unsigned char *plain, int plainLen, int *textLen)
{
	if (!plain || plainLen <= 0)
		return false;
	const int end = plain[plainLen - 1] == 0 ? plainLen - 1 : plainLen;
	if (std::memchr(plain, 0, static_cast<size_t>(end)))
		return false;
	*textLen = end;
	return end > 0;
}

struct Key {
	unsigned char k[CM_KEY_LEN];
	bool set = false;
	~Key() { OPENSSL_cleanse(k, sizeof(k)); }
};

// The keys a body is sealed under, in the order the handler tries them.
int keys_for(cm_body body, Key keys[2])
{
	switch (body) {
	case cm_body::SessionObject: {
		cm_keyPair kp;
		int n = 0;
		if (cm_copySessionKeys(&kp)) {
			std::memcpy(keys[n].k, kp.current, CM_KEY_LEN);
			keys[n++].set = true;
			if (kp.hasOther) {
				std::memcpy(keys[n].k, kp.other, CM_KEY_LEN);
				keys[n++].set = true;
			}
		}
		cm_clearKeyPair(&kp);
		return n;
	}
	case cm_body::NewobObject:
	case cm_body::NewobText:
		if (!cm_copyNewobKey(keys[0].k))
			return 0;
		keys[0].set = true;
		return 1;
	case cm_body::GroupObject: {
		unsigned char *k = get_onboarding_key();
		if (!k)
			return 0;
		std::memcpy(keys[0].k, k, CM_KEY_LEN);
		OPENSSL_cleanse(k, CM_KEY_LEN);
		std::free(k);
		keys[0].set = true;
		return 1;
	}
	default:
		return 0;
	}
}

enum class opened { None, Fits, Unfit };

// What the rules learn of a payload that opened to its type's shape.
struct opening {
	opened how = opened::None;
	uint64_t keyId = 0; // the key it opened under
	int notifyType = 0;
	bool hasVersion = false;
	std::string version; // "cfg_ver" as text
	uint64_t content = 0; // the text without its "notify_type", as digest
	bool complete = false; // a complete configuration ("cfg_all")
};

bool shape_fits(const cm_msgRule &r, const unsigned char *plain, int plainLen);

void read_marks(const unsigned char *plain, int plainLen, opening *out)
{
	int textLen = 0;
	if (!whole_text(plain, plainLen, &textLen))
		return;
	std::string text(reinterpret_cast<const char *>(plain), static_cast<size_t>(textLen));
	json_object *o = json_tokener_parse(text.c_str());
	OPENSSL_cleanse(&text[0], text.size());
	if (!o)
		return;
	json_object *v = nullptr;
	if (json_object_object_get_ex(o, "notify_type", &v))
		out->notifyType = json_object_get_int(v);
	if (json_object_object_get_ex(o, "cfg_ver", &v)) {
		const char *t = json_object_get_string(v);
		out->hasVersion = true;
		out->version = t ? t : "";
	}
	out->complete = json_object_object_get_ex(o, "cfg_all", nullptr);
	// The configuration a version names: everything but the notification
	// it came in.
	if (json_object_is_type(o, json_type_object)) {
		json_object_object_del(o, "notify_type");
		size_t n = 0;
		const char *t = json_object_to_json_string_length(o, JSON_C_TO_STRING_PLAIN, &n);
		if (t)
			out->content = cm_seenDigest(reinterpret_cast<const unsigned char *>(t), n);
	}
	json_object_put(o);
}

// Opens a sealed payload under the keys of its body and reads it strictly.
opening open_and_read(const cm_msgRule &r, const unsigned char *payload, uint32_t len)
{
	Key keys[2];
	const int n = keys_for(r.body, keys);
	opening out;
	bool any = false;
	for (int i = 0; i < n; ++i) {
		int plainLen = 0;
		unsigned char *plain = aes_decrypt(keys[i].k, payload, len, &plainLen);
		if (!plain)
			continue;
		any = true;
		const bool fits = shape_fits(r, plain, plainLen);
		if (fits) {
			out.keyId = cm_seenKeyId(keys[i].k);
			read_marks(plain, plainLen, &out);
		}
		OPENSSL_cleanse(plain, static_cast<size_t>(plainLen > 0 ? plainLen : 0));
		std::free(plain);
		if (fits) {
			out.how = opened::Fits;
			return out;
		}
	}
	out.how = any ? opened::Unfit : opened::None;
	return out;
}

int hex4(const unsigned char *p)
{
	int v = 0;
	for (int i = 0; i < 4; ++i) {
		const unsigned char c = p[i];
		v <<= 4;
		if (c >= '0' && c <= '9')
			v |= c - '0';
		else if (c >= 'a' && c <= 'f')
			v |= c - 'a' + 10;
		else if (c >= 'A' && c <= 'F')
			v |= c - 'A' + 10;
		else
			return -1;
	}
	return v;
}

// What the reader decodes silently from a text it parsed whole: a NUL
// written as \u0000 (a C string reader stops there), a surrogate escape
// without its pair (no character at all) and an integer outside 64 bits
// (read as another number). None stands in a text the node takes.
bool tokens_are_plain(const unsigned char *t, int n)
{
	bool inString = false;
	for (int i = 0; i < n; ++i) {
		const unsigned char c = t[i];
		if (inString) {
			if (c == '"') {
				inString = false;
			} else if (c == '\\') {
				if (i + 1 >= n)
					return false;
				if (t[i + 1] != 'u') {
					++i;
					continue;
				}
				if (i + 6 > n)
					return false;
				const int v = hex4(t + i + 2);
				if (v <= 0 || (v >= 0xDC00 && v <= 0xDFFF))
					return false;
				i += 5;
				if (v >= 0xD800 && v <= 0xDBFF) {
					if (i + 7 > n || t[i + 1] != '\\' || t[i + 2] != 'u')
						return false;
					const int low = hex4(t + i + 3);
					if (low < 0xDC00 || low > 0xDFFF)
						return false;
					i += 6;
				}
			}
			continue;
		}
		if (c == '"') {
			inString = true;
		} else if (c == '-' || (c >= '0' && c <= '9')) {
			int j = i;
			bool integer = true;
			while (j < n && (t[j] == '-' || t[j] == '+' || t[j] == '.' || t[j] == 'e' || t[j] == 'E' ||
					 (t[j] >= '0' && t[j] <= '9'))) {
				if (t[j] == '.' || t[j] == 'e' || t[j] == 'E')
					integer = false;
				++j;
			}
			if (integer) {
				const std::string num(reinterpret_cast<const char *>(t + i), static_cast<size_t>(j - i));
				errno = 0;
				char *end = nullptr;
				(void)std::strtoll(num.c_str(), &end, 10);
				if (errno == ERANGE && num[0] != '-') {
					// The reader keeps integers up to 2^64-1 as they are.
					errno = 0;
					(void)std::strtoull(num.c_str(), &end, 10);
				}
				if (errno == ERANGE || !end || *end)
					return false;
			}
			i = j - 1;
		}
	}
	return !inString;
}

} // namespace

namespace {

struct shape_opts {
	bool anyBytes = false;  // string bytes need not be UTF-8
	bool anyValue = false;  // any JSON text, not only an object
	bool listOnly = false;  // none of the members that mark another type
};

// Members by which the node knows a payload of another type: the keys of
// the key messages and the admission, the join answer's private features,
// a configuration. None is an entry of a list the master announces, and
// the lists are written where every local user reads them.
const char *const kOtherTypeMembers[] = {"key", "ob_key", "private_feature", "cfg_ver"};

shape_opts opts_of(int type)
{
	shape_opts o;
	switch (type) {
	case REQ_NTF:
	case RSP_JOIN:
	case RSP_CHK:
		// Configurations, features and notifications the node stores as
		// they came: an SSID's raw bytes stay what they are.
		o.anyBytes = true;
		break;
	case RSP_TOPOLOGY:
		// Parsed and written as it is, whatever JSON text it is.
		o.anyBytes = o.anyValue = o.listOnly = true;
		break;
	case RSP_RELIST:
	case RSP_APLIST:
		o.anyBytes = o.listOnly = true;
		break;
	case RSP_RPT:
	case RSP_CHANSYNC:
		// The channel plan and the neighbour and binding lists, names of
		// other devices among them, are read as they came.
		o.anyBytes = true;
		break;
	default:
		break;
	}
	return o;
}

bool shape_ok(const unsigned char *plain, int plainLen, const cm_field *fields, const shape_opts &opts)
{
	int textLen = 0;
	if (!whole_text(plain, plainLen, &textLen))
		return false;
	json_tokener *tok = json_tokener_new();
	if (!tok)
		return false;
	json_tokener_set_flags(tok, JSON_TOKENER_STRICT | (opts.anyBytes ? 0 : JSON_TOKENER_VALIDATE_UTF8));
	json_object *o = json_tokener_parse_ex(tok, reinterpret_cast<const char *>(plain), textLen);
	const bool whole = o && json_tokener_get_error(tok) == json_tokener_success && tok->char_offset == textLen;
	json_tokener_free(tok);
	const bool object = o && json_object_is_type(o, json_type_object);
	bool ok = whole && (object || (opts.anyValue && (json_object_is_type(o, json_type_array)))) &&
		  tokens_are_plain(plain, textLen);
	for (const cm_field *f = fields; ok && object && f && f->name; ++f) {
		json_object *v = nullptr;
		if (!json_object_object_get_ex(o, f->name, &v))
			ok = !f->required;
		else
			ok = has_type(v, f->type);
	}
	if (ok && object && opts.listOnly)
		for (const char *name : kOtherTypeMembers)
			if (json_object_object_get_ex(o, name, nullptr))
				ok = false;
	json_object_put(o);
	return ok;
}

} // namespace

bool cm_textHasShape(const unsigned char *plain, int plainLen, const cm_field *fields)
{
	return shape_ok(plain, plainLen, fields, shape_opts());
}

bool cm_textHasTypeShape(int type, const unsigned char *plain, int plainLen)
{
	const cm_msgRule *r = cm_findMsgRule(type);
	return r && shape_ok(plain, plainLen, r->fields, opts_of(type));
}

namespace {

bool shape_fits(const cm_msgRule &r, const unsigned char *plain, int plainLen)
{
	if (r.body == cm_body::NewobText) {
		// Any text, the empty one too (its NUL alone), but one text.
		if (!plain || plainLen < 0)
			return false;
		const int end = plainLen > 0 && plain[plainLen - 1] == 0 ? plainLen - 1 : plainLen;
		return !std::memchr(plain, 0, static_cast<size_t>(end));
	}
	return shape_ok(plain, plainLen, r.fields, opts_of(r.type));
}

} // namespace

namespace {

cm_verdict judge_payload(cm_link *l, const cm_msgRule &r, const opening &o, const unsigned char *payload,
		      uint32_t len);

cm_verdict judge(cm_link *l, int fd, uint32_t type, const unsigned char *payload, uint32_t len, uint32_t crc)
{
	if (!l || !from_master(*l)) {
		refused(l ? l->peerIp() : std::string(), type, "not the master");
		return cm_verdict::Stranger;
	}
	// The node's own output sent back to it (its payloads as they were
	// written, or pieces of them put together, under any type): whatever it
	// carries was the node's, it proves nothing.
	if (len > 0 && len <= static_cast<uint32_t>(CM_TCP_BUF_LEN) && cm_linkIsOwnPayload(payload, len)) {
		refused(l->peerIp(), type, "the node's own message");
		l->failedTry();
		return cm_verdict::Unasked;
	}
	const cm_msgRule *r = type < 0x80000000u ? cm_findMsgRule(static_cast<int>(type)) : nullptr;
	if (!r) {
		refused(l->peerIp(), type, "no such message");
		return cm_verdict::Unasked;
	}
	switch (r->from) {
	case cm_from::MasterOpens:
		if (l->kind() != cm_linkKind::Accepted) {
			refused(l->peerIp(), type, "not on the master's own connection");
			return cm_verdict::Unasked;
		}
		break;
	case cm_from::Master:
		break;
	case cm_from::Answer:
		if (r->answers < 0 ? !l->waitingAny() : !l->waiting(static_cast<uint32_t>(r->answers))) {
			refused(l->peerIp(), type, "answers nothing the node waits on");
			return cm_verdict::Unasked;
		}
		break;
	}
	const int state = curState.load();
	if (state < 0 || state > 31 || !(r->states & cm_stateBit(state))) {
		refused(l->peerIp(), type, "not in this state");
		return cm_verdict::Unasked;
	}
	// The master's ACK_OK ends its part of the key exchange: the node answers
	// it with its join once per connection, never once per copy.
	if (r->type == ACK_OK && l->takenBefore(ACK_OK)) {
		refused(l->peerIp(), type, "taken once per connection");
		return cm_verdict::Unasked;
	}
	// One answer per message: what came answers it, fit or not.
	if (r->from == cm_from::Answer) {
		if (r->answers < 0)
			l->answeredAll();
		else
			l->answered(static_cast<uint32_t>(r->answers));
	}
	switch (r->body) {
	case cm_body::Unread:
	case cm_body::PublicKey:
	case cm_body::Elements:
		// Not read, or checked by the exchange whose key it is under.
		return cm_verdict::Take;
	default:
		break;
	}
	// An empty payload, a payload whose checksum fails and one that opens
	// under no key are the handler's to refuse, in its own words; a payload
	// that opens must have its type's shape.
	if (len == 0 || !payload || len > static_cast<uint32_t>(CM_TCP_BUF_LEN) ||
	    crc32_raw(0, payload, static_cast<int>(len)) != crc)
		return cm_verdict::Take;
	const opening o = open_and_read(*r, payload, len);
	// Only a text of its type's shape shows the key: about one random
	// payload in 256 passes the padding check alone.
	if (o.how == opened::Fits && l->kind() == cm_linkKind::Accepted)
		cm_tcpConnKeyed(fd);
	// Anything else under a right checksum was sealed by someone without
	// the key, or pieced together from what the node sealed: a try at a
	// forgery, which ends the connection once handled (the handler still
	// says what it refused).
	if (o.how != opened::Fits)
		l->failedTry();
	if (o.how == opened::Unfit) {
		refused(l->peerIp(), type, "not of its type's shape");
		return cm_verdict::BadShape;
	}
	if (o.how != opened::Fits)
		return cm_verdict::Take;
	return judge_payload(l, *r, o, payload, len);
}

} // namespace

namespace {

// What each type's payload may still be made to do, and how the node tells
// a splice, a payload sealed for another type and a configuration version
// sent with other content. The wire format has no nonce: an honest repeat
// of the master and a recorded copy sent again are the same bytes, so every
// payload the master sealed whole is taken each time it comes (as the
// master meant it), and what a recorded copy can do while its key lives is
// what the master's own message did (the right-hand comments). What no
// honest sequence needs is refused for every type: a payload pieced
// together from blocks of others, a key the node replaced, one type's
// secrets in another type's place, and a version with other content.
enum payload_kind : int {
	kindPlain = CM_SEEN_PLAIN, // lists, reports, plans, levels: the same text may come as any of them
	kindNotify,                // the master's notifications and pushes (onboarding key)
	kindAdmission,             // REQ_ADD: the onboarding result and key
	kindGroupKey,              // RSP_GKEY: the first group key
	kindSessionRenewal,        // RSP_SREKEY: a renewed session key
	kindGroupRenewal,          // RSP_GREKEY: a renewed group key
	kindJoin,                  // RSP_JOIN: the private features
	kindCheck,                 // RSP_CHK: the configuration of a check
};
enum carrier : int { kNoVersion, kPushVersion, kCheckVersion };
struct payload_rule {
	int type;
	int kind;
	int versions; // carrier of configuration versions, if any
};
const payload_rule kPayloadRules[] = {
	// A notification again: the node acts on it again (a setting set back,
	// a service restarted, a report or firmware check made, the roaming
	// daemon told again, a reboot); a push of a version again applies that
	// version's own configuration (never another content under it).
	{REQ_NTF, kindNotify, kPushVersion},
	// Only in INIT: the admission result and onboarding key it gave.
	{REQ_ADD, kindAdmission, kNoVersion},
	// The answer to the node's identification request (counts it answered).
	{ACK_INFO, kindPlain, kNoVersion},
	// Sets the group key it carries again and restarts its age, unless the
	// node replaced that key: never installed again.
	{RSP_GKEY, kindGroupKey, kNoVersion},
	// Installed into a run-out slot only, and never a key the node replaced.
	{RSP_SREKEY, kindSessionRenewal, kNoVersion},
	{RSP_GREKEY, kindGroupRenewal, kNoVersion},
	// Answers the node's request on its own connection only: the features
	// and state of that answer written again.
	{RSP_JOIN, kindJoin, kNoVersion},
	// Answers the node's check only: that version's own configuration.
	{RSP_CHK, kindCheck, kCheckVersion},
	// The plan, lists, levels, cost and group id it carried, set again.
	{RSP_RPT, kindPlain, kNoVersion},
	{RSP_CHANSYNC, kindPlain, kNoVersion},
	{RSP_RELIST, kindPlain, kNoVersion},
	{RSP_APLIST, kindPlain, kNoVersion},
	{RSP_TOPOLOGY, kindPlain, kNoVersion},
	{RSP_LEVEL, kindPlain, kNoVersion},
	{RSP_COST, kindPlain, kNoVersion},
	{RSP_GROUPID, kindPlain, kNoVersion},
};

const payload_rule *payload_rule_of(int type)
{
	for (const payload_rule &r : kPayloadRules)
		if (r.type == type)
			return &r;
	return nullptr;
}

// The configuration a message carries, if any.
int version_carrier(const payload_rule &p, const opening &o)
{
	if (!o.hasVersion)
		return kNoVersion;
	if (p.versions == kPushVersion && !(o.notifyType == 4 || o.notifyType == 19))
		return kNoVersion;
	return p.versions;
}

// The keys a full memory used up go: the node negotiates new ones with the
// master in place (the main loop runs the key exchange again, as for a
// node without a session key), and everything remembered under the old
// keys goes with them.
void renew_if_used_up()
{
	if (!cm_seenRenewalWanted())
		return;
	CM_LOG("keys used up: negotiating new keys with the master\n");
	cm_ctx.sessionKeys.keyReady = 0;
}

cm_verdict judge_payload(cm_link *l, const cm_msgRule &r, const opening &o, const unsigned char *payload, uint32_t len)
{
	const payload_rule *p = payload_rule_of(r.type);
	if (!p)
		return cm_verdict::Take;
	cm_link::taking t;
	t.active = true;
	t.keyId = o.keyId;
	t.kind = p->kind;
	t.print = cm_blockPrintOf(payload, len);
	switch (cm_seenJudge(o.keyId, t.print, p->kind)) {
	case cm_seenTake::Splice:
		// Blocks the master sealed for other payloads put together: the
		// master never sealed this one.
		l->failedTry();
		refused(l->peerIp(), static_cast<uint32_t>(r.type), "pieced together from blocks of other payloads");
		return cm_verdict::BadShape;
	case cm_seenTake::OtherKind:
		// Sealed by the master for another type, sent as this one.
		l->failedTry();
		refused(l->peerIp(), static_cast<uint32_t>(r.type), "a payload the master sealed for another type");
		return cm_verdict::BadShape;
	case cm_seenTake::UsedUp:
		refused(l->peerIp(), static_cast<uint32_t>(r.type), "its key is used up");
		renew_if_used_up();
		return cm_verdict::BadShape;
	case cm_seenTake::Whole:
	case cm_seenTake::Fresh:
		break;
	}
	t.carrier = version_carrier(*p, o);
	// The node's own version without "cfg_all" applies nothing ("cfg ver
	// isn't changed"), whatever it carries: not a version taken either.
	if (t.carrier != kNoVersion && !o.complete && o.version == nvram_get_or_empty("cfg_ver"))
		t.carrier = kNoVersion;
	if (t.carrier != kNoVersion) {
		switch (cm_seenVersionJudge(t.carrier, o.version, o.content)) {
		case cm_seenVersion::OtherContent:
			// A version names one configuration: pieces of pushes put
			// together, or a recorded version's blocks in another
			// configuration.
			refused(l->peerIp(), static_cast<uint32_t>(r.type),
				"a configuration version taken before with other content");
			return cm_verdict::BadShape;
		case cm_seenVersion::UsedUp:
			refused(l->peerIp(), static_cast<uint32_t>(r.type), "its key exchange is used up");
			renew_if_used_up();
			return cm_verdict::BadShape;
		case cm_seenVersion::New:
		case cm_seenVersion::Same:
			break;
		}
		t.hasVersion = true;
		t.version = o.version;
		t.content = o.content;
	}
	l->inFlight = t;
	return cm_verdict::Take;
}

} // namespace

void cm_judgeHandled(int fd, bool took)
{
	cm_link *l = cm_linkOf(fd);
	if (!l || !l->inFlight.active)
		return;
	const cm_link::taking t = l->inFlight;
	l->inFlight = cm_link::taking();
	if (!took)
		return;
	cm_seenTaken(t.keyId, t.print, t.kind);
	if (t.hasVersion)
		cm_seenVersionTaken(t.carrier, t.version, t.content);
	renew_if_used_up();
}

cm_verdict cm_judgeMessage(int fd, uint32_t type, const unsigned char *payload, uint32_t len, uint32_t crc)
{
	cm_link *l = cm_linkOf(fd);
	const cm_verdict v = judge(l, fd, type, payload, len, crc);
	// A connection that sent what the node refuses is the first to give way
	// when the master needs its place.
	if (l && l->kind() == cm_linkKind::Accepted) {
		if (v != cm_verdict::Take)
			cm_tcpConnRefused(fd);
		if (l->hadFailedTry())
			cm_tcpConnFailedTry(fd);
	}
	return v;
}

bool cm_mayConnect(const char *peerIp)
{
	const std::string master = cm_getMasterIp();
	if (peerIp && !master.empty() && master == peerIp)
		return true;
	refused(peerIp ? peerIp : "", 0, "not the master, connection closed");
	return false;
}

cm_refusalCount cm_refusals()
{
	std::lock_guard<std::mutex> g(g_refusalLock);
	return cm_refusalCount{g_refusedFrames, g_refusalsLogged};
}

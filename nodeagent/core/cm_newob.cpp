// Admission of this router as a new mesh node.
//
// 1. Key exchange (node opens): REQ_KU_NEWOB; the master's public key; the
//    node's master key and client nonce under it; the master's server nonce
//    and the echo of the client nonce under the master key; both derive
//    SHA-256(master key | server nonce | client nonce).
// 2. Identification (node opens): REQ_INFO under the onboarding key, ACK_INFO.
// 3. Approval (master opens port 7780): REQ_ADD, RSP_ADD echo, ACK_ADD.
#include "cm_newob.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json-c/json.h>
#include <openssl/crypto.h>

#include "cm_crypto.h"
#include "cm_discovery.h"
#include "cm_files.h"
#include "cm_frame.h"
#include "cm_holders.h"
#include "cm_keys.h"
#include "cm_link.h"
#include "cm_log.h"
#include "cm_newob_switch.h"
#include "cm_utils.h"
#include "nvram.h"
#include "shared.h"

namespace {

// The onboarding key text, 64 hexadecimal digits; guarded by g_newobLock,
// copied out by its users.
std::mutex g_newobLock;
char g_newobKey[2 * CM_KEY_LEN + 1];
bool g_newobKeySet = false;

using Buf = std::unique_ptr<unsigned char, FreeDeleter>;

// A buffer holding secrets: wiped before it is freed.
struct SecretBuf {
	unsigned char *p = nullptr;
	int len = 0;
	SecretBuf() = default;
	SecretBuf(unsigned char *b, int n) : p(b), len(n) {}
	SecretBuf(SecretBuf &&o) noexcept : p(o.p), len(o.len)
	{
		o.p = nullptr;
		o.len = 0;
	}
	SecretBuf(const SecretBuf &) = delete;
	SecretBuf &operator=(const SecretBuf &) = delete;
	~SecretBuf()
	{
		if (p) {
			OPENSSL_cleanse(p, static_cast<size_t>(len > 0 ? len : 0));
			std::free(p);
		}
	}
};

void put_u32(unsigned char *p, uint32_t v)
{
	const uint32_t be = htonl(v);
	std::memcpy(p, &be, 4);
}

uint32_t get_u32(const unsigned char *p)
{
	uint32_t be;
	std::memcpy(&be, p, 4);
	return ntohl(be);
}

// Connects a new TCP socket to the master's port; -1 after logging why.
int connect_master(bool identification)
{
	const std::string master = cm_getMasterIp();
	struct sockaddr_in a = {};
	a.sin_family = AF_INET;
	a.sin_port = htons(CM_MASTER_TCP_PORT);
	if (!inet_aton(master.c_str(), &a.sin_addr)) {
		CM_LOG("inet_aton (%s) failed!\n", master.c_str());
		return -1;
	}
	const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0) {
		CM_LOG("Failed to socket create !!!\n");
		return -1;
	}
	if (identification)
		CM_LOG("Connect to (server)%s:%d ....\n", master.c_str(), CM_MASTER_TCP_PORT);
	else
		CM_LOG("Connect to %s:%d ....\n", master.c_str(), CM_MASTER_TCP_PORT);
	if (sock_connect(fd, &a) < 0) {
		CM_LOG("Failed to connect() !!!\n");
		close(fd);
		return -1;
	}
	// A master that stops answering must not hold the main loop forever.
	cm_setSockTimeouts(fd, CM_SOCK_TIMEOUT);
	return fd;
}

bool write_bare(int fd, uint32_t type)
{
	unsigned char h[TLV_HEADER_LEN];
	tlv_write(h, type, 0, 0);
	return cm_writeAll(fd, h, sizeof(h));
}

// One key-exchange element inside a decrypted text: header words checked,
// length checked against what remains, value's checksum checked. Returns
// the value's offset, or -1 (parse error) / -2 (checksum error).
long read_element(const unsigned char *data, uint64_t remain, uint32_t wantType, uint32_t *lenOut)
{
	if (remain <= 11)
		return -1;
	const uint32_t type = get_u32(data);
	const uint32_t len = get_u32(data + 4);
	const uint32_t crc = get_u32(data + 8);
	if (len == 0 || crc == 0 || type != wantType || static_cast<uint64_t>(len) > remain - 12)
		return -1;
	if (crc32_raw(0, data + 12, static_cast<int>(len)) != crc)
		return -2;
	*lenOut = len;
	return 12;
}

// The plaintext of an onboarding message: decrypted under the onboarding
// key, NUL-terminated (aes_decrypt leaves a zeroed block after the text).
SecretBuf decrypt_newob(const unsigned char *payload, uint32_t len)
{
	unsigned char key[CM_KEY_LEN];
	if (!cm_copyNewobKey(key))
		return SecretBuf();
	int outLen = 0;
	unsigned char *plain = aes_decrypt(key, payload, len, &outLen);
	OPENSSL_cleanse(key, sizeof(key));
	return SecretBuf(plain, plain ? outLen + 16 : 0);
}

// A key exchange message carries a payload and its checksum, and the two
// agree; a refusal is logged under the handler's name.
bool key_exchange_payload_ok(const char *handler, uint32_t len, uint32_t crc,
			     const unsigned char *payload)
{
	if (len == 0 || crc == 0) {
		cm_log(handler, __LINE__, "Parsing data error !!!\n");
		return false;
	}
	if (crc32_raw(0, payload, static_cast<int>(len)) != crc) {
		cm_log(handler, __LINE__, "Verify checksum error !!!\n");
		return false;
	}
	return true;
}

// The plaintext of an onboarding message from the master, or none when it
// is empty, fails its checksum or does not decrypt; each refusal is logged
// under the handler's name, the empty one with the handler's own words.
SecretBuf open_newob_payload(const char *handler, uint32_t lenWord, uint32_t crcWord,
			     const unsigned char *payload, const char *emptyWords)
{
	const uint32_t len = ntohl(lenWord), crc = ntohl(crcWord);
	if (len == 0) {
		cm_log(handler, __LINE__, "%s\n", emptyWords);
		return SecretBuf();
	}
	if (crc32_raw(0, payload, static_cast<int>(len)) != crc) {
		cm_log(handler, __LINE__, "Verify checksum error !!!\n");
		return SecretBuf();
	}
	SecretBuf plain = decrypt_newob(payload, len);
	if (!plain.p)
		cm_log(handler, __LINE__, "Failed to aes_decrypt() !!!\n");
	return plain;
}

// The text of /tmp/misc.json when it is a readable JSON file of sensible
// size; the file is another program's and may be anything.
JsonPtr read_misc_info()
{
	constexpr size_t kMaxMisc = 16384;
	std::string text;
	// Opened without blocking and without following a link: a FIFO or a
	// link someone leaves in /tmp cannot hold or steer the admission.
	if (!cm_readOutsideFile("/tmp/misc.json", kMaxMisc, &text)) {
		if (access("/tmp/misc.json", F_OK) == 0)
			CM_LOG("misc info not used\n");
		return nullptr;
	}
	if (text.find('\0') != std::string::npos)
		return nullptr;
	json_tokener *tok = json_tokener_new();
	if (!tok)
		return nullptr;
	JsonPtr obj(json_tokener_parse_ex(tok, text.c_str(), static_cast<int>(text.size())));
	const bool whole = json_tokener_get_error(tok) == json_tokener_success &&
			   tok->char_offset == static_cast<int>(text.size());
	json_tokener_free(tok);
	if (!obj || !whole)
		return nullptr;
	return obj;
}

// Dispatches replies on a connection the node or the master opened, with
// no agent context and no negotiation state, until the exchange ends.
int reply_loop(int fd)
{
	Buf buf(static_cast<unsigned char *>(std::malloc(CM_TCP_BUF_LEN)));
	if (!buf)
		return 0;
	int ret = 0;
	for (;;) {
		std::memset(buf.get(), 0, CM_TCP_BUF_LEN);
		const int n = read_tcp_message(fd, buf.get(), CM_TCP_BUF_LEN);
		if (n < 1) {
			CM_LOG("Failed to socket read() !!!\n");
			break;
		}
		ret = cm_packetProcess(fd, buf.get(), n, nullptr, nullptr);
		if (ret == 1 || ret == -1)
			break;
	}
	return ret;
}

int negotiate_hook(cm_agentContext *ctx)
{
	cm_negotiateSessionKey_newob(ctx);
	return ctx->sessionKeys.keyReady.load();
}

void save_hook()
{
	newob_save_profile();
	newob_save_para();
}

void switch_hook()
{
	newob_switch_re(1);
}

} // namespace

int cm_checkNonceElements(const unsigned char *plain, size_t plainLen, const unsigned char *clientNonce,
			  uint32_t clientNonceLen, uint32_t *serverNonceLen)
{
	const uint64_t d = plainLen;
	uint32_t snLen = 0;
	long off = read_element(plain, d, CM_ELEM_SERVER_NONCE, &snLen);
	if (off < 0)
		return static_cast<int>(off);
	// What remains after the first element and its header; the first
	// element's length was checked against the text, so this cannot wrap.
	const unsigned char *second = plain + 12 + snLen;
	const uint64_t remain = d - 12 - snLen;
	uint32_t cnLen = 0;
	off = read_element(second, remain, CM_ELEM_CLIENT_NONCE, &cnLen);
	if (off < 0)
		return static_cast<int>(off);
	if (cnLen != clientNonceLen || CRYPTO_memcmp(second + 12, clientNonce, cnLen) != 0)
		return -3;
	*serverNonceLen = snLen;
	return 0;
}

void cm_keyNegoState::wipe()
{
	for (std::vector<unsigned char> *v : {&publicKey, &masterKey, &serverNonce, &clientNonce}) {
		if (!v->empty())
			OPENSSL_cleanse(v->data(), v->size());
		v->clear();
	}
	publicKeyLen = masterKeyLen = serverNonceLen = clientNonceLen = 0;
}

const model_timeout_entry *cm_findModelTimeout(const model_timeout_entry *table, const char *model)
{
	if (!table || !model)
		return nullptr;
	for (const model_timeout_entry *e = table; e->model; ++e)
		if (std::strcmp(e->model, model) == 0)
			return e;
	return nullptr;
}

cm_obTimes cm_onboardingTimes(const model_timeout_entry *table, const char *productId)
{
	cm_obTimes t = {180, 120, 60};
	if (productId && *productId) {
		const model_timeout_entry *e = cm_findModelTimeout(table, productId);
		if (e) {
			t.rebootTime = (e->rebootTime >= 1 && e->rebootTime <= 600) ? e->rebootTime : 0;
			t.trafficTimeout =
				(e->trafficTimeout >= 1 && e->trafficTimeout <= 300) ? e->trafficTimeout : 0;
		}
	}
	return t;
}

std::string cm_prepareInfoData(const model_timeout_entry *table)
{
	const char *productId = get_productid();
	const cm_obTimes times = cm_onboardingTimes(table, productId);
	for (int withMisc = 1; withMisc >= 0; --withMisc) {
		JsonPtr root(json_object_new_object());
		if (!root) {
			CM_LOG("root is NULL\n");
			return std::string();
		}
		json_object *o = root.get();
		const char *mac = get_lan_hwaddr();
		json_object_object_add(o, "new_re_mac", json_object_new_string(mac ? mac : ""));
		json_object_object_add(o, "model_name", json_object_new_string(productId ? productId : ""));
		json_object_object_add(o, "ip", json_object_new_string(get_br0_ipaddr()));
		json_object_object_add(o, "sw_mode", json_object_new_string(nvram_get_or_empty("sw_mode")));
		json_object_object_add(o, "tcode", json_object_new_string(nvram_get_or_empty("territory_code")));
		json_object_object_add(o, "reboot_time", json_object_new_int(times.rebootTime));
		json_object_object_add(o, "conn_timeout", json_object_new_int(times.connTimeout));
		json_object_object_add(o, "traffic_timeout", json_object_new_int(times.trafficTimeout));
		json_object_object_add(o, "capability", json_object_new_int(3));
		json_object_object_add(o, "ob_path", json_object_new_int(cm_runMode() == 1 ? 2 : 1));
		if (withMisc) {
			JsonPtr misc = read_misc_info();
			if (!misc)
				withMisc = 0;
			else
				json_object_object_add(o, "misc_info", misc.release());
		}
		const char *text = json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN);
		const size_t len = text ? std::strlen(text) : 0;
		// A text that does not fit is never sent cut: without the other
		// program's misc info it is small.
		if (len > 0 && len < static_cast<size_t>(CM_INFO_TEXT_MAX))
			return std::string(text, len);
		if (withMisc)
			CM_LOG("identity too long with misc info, sent without it\n");
	}
	return std::string();
}

bool cm_copyNewobKey(unsigned char out[CM_KEY_LEN])
{
	std::lock_guard<std::mutex> g(g_newobLock);
	if (!g_newobKeySet)
		return false;
	std::memcpy(out, g_newobKey, CM_KEY_LEN);
	return true;
}

bool cm_newobKeySet()
{
	std::lock_guard<std::mutex> g(g_newobLock);
	return g_newobKeySet;
}

void cm_clearNewobKey()
{
	std::lock_guard<std::mutex> g(g_newobLock);
	OPENSSL_cleanse(g_newobKey, sizeof(g_newobKey));
	g_newobKeySet = false;
}

void cm_negotiateSessionKey_newob(cm_agentContext *ctx)
{
	cm_keyNegoState nego;
	cm_validMaster = 0;
	if (cm_getMasterIp() == get_br0_ipaddr()) {
		CM_LOG("looping myself\n");
		return;
	}
	const int fd = connect_master(false);
	if (fd < 0)
		return;
	Fd sock(fd);
	cm_link link(fd, cm_linkKind::Opened);
	CM_LOG("Send request public key to server ...\n");
	if (!write_bare(fd, REQ_KU_NEWOB)) {
		CM_LOG("ERROR: %s , errno %d\n", strerror(errno), errno);
		return;
	}
	Buf buf(static_cast<unsigned char *>(std::malloc(CM_TCP_BUF_LEN)));
	if (!buf)
		return;
	for (;;) {
		std::memset(buf.get(), 0, CM_TCP_BUF_LEN);
		// Frames are read whole: a key split over segments still arrives.
		const int n = read_tcp_message(fd, buf.get(), CM_TCP_BUF_LEN);
		if (n <= 0) {
			CM_LOG("ERROR: %s , errno %d\n", strerror(errno), errno);
			break;
		}
		if (cm_packetProcess(fd, buf.get(), n, ctx, &nego) != 0)
			break;
	}
	OPENSSL_cleanse(buf.get(), CM_TCP_BUF_LEN);
}

int cm_processRES_KU_NEWOB(int fd, cm_agentContext *, uint32_t, uint32_t lenWord, uint32_t crcWord,
			   cm_keyNegoState *nego, const unsigned char *payload)
{
	CM_LOG("response public key ...\n");
	return cm_answerPublicKey(fd, nego, lenWord, crcWord, payload, REQ_NC_NEWOB, __func__);
}

int cm_answerPublicKey(int fd, cm_keyNegoState *nego, uint32_t lenWord, uint32_t crcWord,
		       const unsigned char *payload, int answerType, const char *handler)
{
	if (!nego)
		return 0; // not on the key exchange's own connection
	const uint32_t len = ntohl(lenWord), crc = ntohl(crcWord);
	if (!key_exchange_payload_ok(handler, len, crc, payload))
		return 0;
	nego->wipe();
	nego->publicKey.assign(payload, payload + len);
	nego->publicKey.push_back(0);
	nego->publicKeyLen = static_cast<int>(len);

	int n = 0;
	SecretBuf mk(gen_rand(&n), 32);
	SecretBuf cn(mk.p ? gen_rand(&n) : nullptr, 32);
	if (!mk.p || !cn.p) {
		CM_LOG("Failed to gen_rand() !!\n");
		nego->wipe();
		return 0;
	}
	nego->masterKey.assign(mk.p, mk.p + 32);
	nego->masterKeyLen = 32;
	nego->clientNonce.assign(cn.p, cn.p + 32);
	nego->clientNonceLen = 32;

	unsigned char block[CM_NEWOB_BLOCK_LEN];
	put_u32(block, CM_ELEM_MASTER_KEY);
	put_u32(block + 4, 32);
	put_u32(block + 8, crc32_raw(0, mk.p, 32));
	std::memcpy(block + 12, mk.p, 32);
	put_u32(block + 44, CM_ELEM_CLIENT_NONCE);
	put_u32(block + 48, 32);
	put_u32(block + 52, crc32_raw(0, cn.p, 32));
	std::memcpy(block + 56, cn.p, 32);

	unsigned char msg[TLV_HEADER_LEN + CM_RSA_OUT_LEN];
	const int cipherLen = rsa_encrypt(block, sizeof(block),
					  reinterpret_cast<const char *>(nego->publicKey.data()),
					  nego->publicKeyLen, msg + TLV_HEADER_LEN, CM_RSA_OUT_LEN, 1);
	OPENSSL_cleanse(block, sizeof(block));
	if (cipherLen <= 0 || cipherLen > CM_RSA_OUT_LEN) {
		CM_LOG("Failed to rsa_encrypt() !!!\n");
		nego->wipe();
		return 0;
	}
	tlv_write(msg, static_cast<uint32_t>(answerType), static_cast<uint32_t>(cipherLen),
		  crc32_raw(0, msg + TLV_HEADER_LEN, cipherLen));
	if (!cm_writeAll(fd, msg, static_cast<size_t>(TLV_HEADER_LEN + cipherLen))) {
		CM_LOG("Failed to socket write() !!!\n");
		return 0;
	}
	return 1;
}

int cm_checkServerNonce(cm_keyNegoState *nego, uint32_t lenWord, uint32_t crcWord, const unsigned char *payload,
			const char *handler)
{
	if (!nego || nego->masterKeyLen != 32 || nego->clientNonceLen != 32)
		return 0; // no key exchange of ours runs on this connection
	const uint32_t len = ntohl(lenWord), crc = ntohl(crcWord);
	if (!key_exchange_payload_ok(handler, len, crc, payload))
		return 0;
	int plainLen = 0;
	SecretBuf plain(aes_decrypt(nego->masterKey.data(), payload, len, &plainLen), 0);
	plain.len = plain.p ? plainLen : 0;
	if (!plain.p || plainLen < 0) {
		CM_LOG("Failed to aes_decrypt() !!!\n");
		return 0;
	}
	uint32_t snLen = 0;
	switch (cm_checkNonceElements(plain.p, static_cast<size_t>(plainLen), nego->clientNonce.data(),
				      static_cast<uint32_t>(nego->clientNonceLen), &snLen)) {
	case 0:
		break;
	case -2:
		CM_LOG("Verify checksum error !!!\n");
		return 0;
	case -3:
		CM_LOG("Error on varify client nonce !!!\n");
		return 0;
	default:
		CM_LOG("Parsing data error !!!\n");
		return 0;
	}
	nego->serverNonce.assign(plain.p + 12, plain.p + 12 + snLen);
	nego->serverNonceLen = static_cast<int>(snLen);
	return 1;
}

int cm_processRES_NC_NEWOB(int fd, cm_agentContext *, uint32_t, uint32_t lenWord, uint32_t crcWord,
			   cm_keyNegoState *nego, const unsigned char *payload)
{
	if (!cm_checkServerNonce(nego, lenWord, crcWord, payload, __func__))
		return 0;
	int keyLen = 0;
	SecretBuf key(gen_session_key(nego->masterKey.data(), nego->masterKeyLen, nego->serverNonce.data(),
				      nego->serverNonceLen, nego->clientNonce.data(),
				      nego->clientNonceLen, &keyLen),
		      CM_KEY_LEN);
	if (!key.p || keyLen != CM_KEY_LEN) {
		CM_LOG("Failed to generate session key !!\n");
		return 0;
	}
	cm_installSessionKey(key.p);
	{
		std::lock_guard<std::mutex> g(g_newobLock);
		hex2str(key.p, g_newobKey, CM_KEY_LEN);
		g_newobKeySet = true;
	}
	if (!write_bare(fd, REP_OK_NEWOB)) {
		CM_LOG("Failed to socket write() !!!\n");
		return 0;
	}
	const char *name = cm_getTcpPacketTypeName(REP_OK_NEWOB);
	CM_LOG("%s send OK message to server - OK\n", name ? name : "REP_OK_NEWOB");
	return 1;
}

int cm_processACK_OK_NEWOB(int, cm_agentContext *, uint32_t, uint32_t, uint32_t, cm_keyNegoState *,
			   const unsigned char *)
{
	CM_LOG("ack done ... OK\n");
	return 1;
}

int cm_requestIdentification()
{
	const std::string text = cm_prepareInfoData(model_timeout_table);
	if (text.empty()) {
		CM_LOG("no contenet\n");
		return 0;
	}
	if (cm_getMasterIp() == get_br0_ipaddr()) {
		CM_LOG("looping myself\n");
		cm_judgeDisconnection();
		return 0;
	}
	const int fd = connect_master(true);
	if (fd < 0)
		return 0;
	Fd sock(fd);
	cm_link link(fd, cm_linkKind::Opened);
	unsigned char key[CM_KEY_LEN];
	unsigned char *msg = nullptr;
	int msgLen = 0;
	if (cm_copyNewobKey(key)) {
		msg = cm_aesEncryptMsg(key, REQ_INFO, text.c_str(), static_cast<int>(text.size() + 1), &msgLen);
		OPENSSL_cleanse(key, sizeof(key));
	}
	if (!msg) {
		CM_LOG("Failed to MALLOC() !!!\n");
		return 0;
	}
	Buf m(msg);
	CM_LOG("Send REQ_INFO to server ...\n");
	if (!cm_writeAll(fd, msg, static_cast<size_t>(msgLen)))
		CM_LOG("Failed to socket write() !!!\n");
	nvram_set_int("trel_newob_status", 2);
	const int ret = reply_loop(fd);
	CM_LOG("leave, ret(%d)\n", ret);
	return ret;
}

int cm_processACK_INFO(int, cm_agentContext *, uint32_t, uint32_t lenWord, uint32_t crcWord,
		       cm_keyNegoState *, const unsigned char *payload)
{
	CM_LOG("Got ACK_INFO ...\n");
	SecretBuf plain = open_newob_payload(__func__, lenWord, crcWord, payload, "no data.");
	if (!plain.p)
		return 0;
	gACK_INFO = 1;
	CM_LOG("update gACK_INFO = 1\n");
	nvram_set_int("trel_newob_status", 3);
	return 1;
}

bool cm_getApprovalData(const char *text, int *result, std::string *obKey)
{
	JsonPtr root(json_tokener_parse(text));
	if (!root) {
		CM_LOG("json_tokener_parse err!\n");
		return false;
	}
	// A member whose value is null counts as absent: a null ob_key must not
	// become an empty key that approves the node.
	json_object *resultObj = nullptr, *keyObj = nullptr;
	if (!json_object_object_get_ex(root.get(), "approval_result", &resultObj) || !resultObj) {
		CM_LOG("resultObj is null\n");
		return false;
	}
	if (!json_object_object_get_ex(root.get(), "ob_key", &keyObj) || !keyObj) {
		CM_LOG("keyObj is null\n");
		return false;
	}
	const char *k = json_object_get_string(keyObj);
	const size_t klen = k ? std::strlen(k) : 0;
	// The key goes into the settings store whole or not at all: a longer
	// key is refused rather than cut, and so is one with control bytes.
	if (klen > static_cast<size_t>(CM_OB_KEY_MAX)) {
		CM_LOG("ob_key longer than %d characters, refused\n", CM_OB_KEY_MAX);
		return false;
	}
	for (size_t i = 0; i < klen; ++i) {
		const unsigned char ch = static_cast<unsigned char>(k[i]);
		if (ch < 0x20 || ch == 0x7f) {
			CM_LOG("ob_key holds control characters, refused\n");
			return false;
		}
	}
	*result = json_object_get_int(resultObj);
	obKey->assign(k ? k : "", klen);
	return true;
}

int cm_processREQ_ADD(int fd, cm_agentContext *, uint32_t, uint32_t lenWord, uint32_t crcWord,
		      cm_keyNegoState *, const unsigned char *payload)
{
	CM_LOG("Got REQ_ADD ...\n");
	SecretBuf plain = open_newob_payload(__func__, lenWord, crcWord, payload, "no approval data.");
	if (!plain.p)
		return 0;
	// The text ends at its NUL; decrypted data always has one after it.
	const char *text = reinterpret_cast<const char *>(plain.p);
	const size_t textLen = std::strlen(text);

	unsigned char *rsp = nullptr;
	int rspLen = 0;
	if (textLen > 0) {
		unsigned char key[CM_KEY_LEN];
		if (cm_copyNewobKey(key)) {
			rsp = cm_aesEncryptMsg(key, RSP_ADD, text, static_cast<int>(textLen + 1), &rspLen);
			OPENSSL_cleanse(key, sizeof(key));
		}
	} else {
		rsp = static_cast<unsigned char *>(std::calloc(1, TLV_HEADER_LEN));
		if (rsp) {
			tlv_write(rsp, RSP_ADD, 0, 0);
			rspLen = TLV_HEADER_LEN;
		}
	}
	if (!rsp) {
		CM_LOG("Failed to MALLOC() !!!\n");
		return 0;
	}
	Buf r(rsp);
	CM_LOG("Send RSP_ADD to server ...\n");
	if (!cm_writeAll(fd, rsp, static_cast<size_t>(rspLen))) {
		CM_LOG("Failed to socket write() !!!\n");
	} else {
		int result = -1;
		std::string obKey;
		if (cm_getApprovalData(text, &result, &obKey)) {
			CM_LOG("approval result (%d)\n", result);
			// The settings are in place before the main loop can see the
			// approval and start the switch-over.
			if (result == 1) {
				nvram_set("cfg_newobkey", obKey.c_str());
				nvram_set_int("trel_newob_status", 4);
			}
			cm_approvalResult = result;
			OPENSSL_cleanse(&obKey[0], obKey.size());
		}
	}
	return reply_loop(fd);
}

void cm_newobInit()
{
	cm_registerTcpHandler(RES_KU_NEWOB, cm_processRES_KU_NEWOB);
	cm_registerTcpHandler(RES_NC_NEWOB, cm_processRES_NC_NEWOB);
	cm_registerTcpHandler(ACK_OK_NEWOB, cm_processACK_OK_NEWOB);
	cm_registerTcpHandler(ACK_INFO, cm_processACK_INFO);
	cm_registerTcpHandler(REQ_ADD, cm_processREQ_ADD);
	cm_onboarding.negotiateSessionKey = negotiate_hook;
	cm_onboarding.requestIdentification = cm_requestIdentification;
	cm_onboarding.saveProfile = save_hook;
	cm_onboarding.switchToRe = switch_hook;
}

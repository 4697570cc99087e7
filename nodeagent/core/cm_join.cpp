#include "cm_join.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unistd.h>

#include <json-c/json.h>
#include <openssl/crypto.h>

#include "cm_agent.h"
#include "cm_cfgcheck.h"
#include "cm_crypto.h"
#include "cm_discovery.h"
#include "cm_files.h"
#include "cm_frame.h"
#include "cm_holders.h"
#include "cm_keys.h"
#include "cm_log.h"
#include "cm_newob.h"
#include "cm_report.h"
#include "nvram.h"

char cm_joinKeyPrefix[64];

namespace {

// Key bytes wiped when they go out of scope.
struct Scratch {
	unsigned char *p = nullptr;
	explicit Scratch(unsigned char *b) : p(b) {}
	~Scratch()
	{
		if (p) {
			OPENSSL_cleanse(p, CM_KEY_LEN);
			std::free(p);
		}
	}
	Scratch(const Scratch &) = delete;
	Scratch &operator=(const Scratch &) = delete;
};

// A proven master moves a node that is admitted or waiting into the
// periodic check and report state, whose first check and report run at
// once.
void enter_percheck()
{
	const int s = curState.load();
	if (s == CM_STATE_INIT || s == CM_STATE_CFG_NOVER || s == CM_STATE_NOTIFY7 || s == CM_STATE_PERCHECK) {
		if (s == CM_STATE_INIT && cm_approvalResult.load() == 1)
			return; // the switch-over is under way
		curState = CM_STATE_PERCHECK;
		keepAliveCount = 0;
		cm_kickPeriodic();
	}
}

} // namespace

int cm_processRES_KU(int fd, cm_agentContext *, uint32_t, uint32_t len, uint32_t crc, cm_keyNegoState *nego,
		     const unsigned char *payload)
{
	CM_LOG("response public key ...\n");
	return cm_answerPublicKey(fd, nego, len, crc, payload, REQ_NC, __func__);
}

int cm_processRES_NC(int fd, cm_agentContext *, uint32_t, uint32_t len, uint32_t crc, cm_keyNegoState *nego,
		     const unsigned char *payload)
{
	if (!cm_checkServerNonce(nego, len, crc, payload, __func__))
		return 0;
	// The key is derived aside and takes the slot only once it exists: a
	// derivation that fails leaves the keys in force as they were.
	int keyLen = 0;
	Scratch key(gen_session_key(reinterpret_cast<const unsigned char *>(cm_joinKeyPrefix),
				    static_cast<int>(strnlen(cm_joinKeyPrefix, sizeof(cm_joinKeyPrefix))),
				    nego->serverNonce.data(), nego->serverNonceLen, nego->clientNonce.data(),
				    nego->clientNonceLen, &keyLen));
	if (!key.p || keyLen != CM_KEY_LEN) {
		CM_LOG("Failed to generate session key !!\n");
		return 0;
	}
	cm_installSessionKey(key.p);
	CM_LOG("generate session key - OK\n");
	unsigned char ok[TLV_HEADER_LEN];
	tlv_write(ok, REP_OK, 0, 0);
	if (!cm_writeAll(fd, ok, sizeof(ok))) {
		CM_LOG("Failed to socket write() !!!\n");
		return 0;
	}
	return 1;
}

int cm_processACK_OK(int fd, cm_agentContext *, uint32_t, uint32_t, uint32_t, cm_keyNegoState *,
		     const unsigned char *)
{
	// The locally changed settings stay until a status report that carries
	// them is acknowledged: the join message does not carry them.
	std::unique_ptr<char[]> buf(new char[CM_CHECK_MSG_BUF]);
	std::memset(buf.get(), 0, CM_CHECK_MSG_BUF);
	const int len = cm_prepareCheckMsg(buf.get(), 0);
	if (len <= 0) {
		CM_LOG("No info for check\n");
		return 0;
	}
	CM_LOG("ack done ... OK\n");
	CM_LOG("send REQ_JOIN message to server ...\n");
	unsigned char key[CM_KEY_LEN];
	if (!cm_copySessionSlot0(key)) {
		CM_LOG("Failed to aes_encrypt() !!!\n");
		return 0;
	}
	int msgLen = 0;
	unsigned char *msg = cm_aesEncryptMsg(key, REQ_JOIN, buf.get(), len + 1, &msgLen);
	OPENSSL_cleanse(key, sizeof(key));
	if (!msg) {
		CM_LOG("Failed to aes_encrypt() !!!\n");
		return 0;
	}
	const bool ok = cm_writeAll(fd, msg, static_cast<size_t>(msgLen));
	std::free(msg);
	if (!ok) {
		CM_LOG("Failed to socket write() !!!\n");
		return 0;
	}
	return 1;
}

void cm_handleJoinReturnData(const char *text)
{
	json_object *root = text ? json_tokener_parse(text) : nullptr;
	cm_removeOwnFile(CM_PRIVATE_CFG_FILE);
	if (!root) {
		CM_LOG("json_tokener_parse err!\n");
		return;
	}
	json_object *cfg = nullptr;
	if (!json_object_object_get_ex(root, "private_feature", &cfg)) {
		CM_LOG("cfgObj is null\n");
	} else {
		const char *t = json_object_to_json_string_ext(cfg, JSON_C_TO_STRING_PLAIN);
		if (!t || std::strlen(t) > static_cast<size_t>(CM_REPORT_TEXT_MAX) ||
		    !cm_writeFileAtomic(CM_PRIVATE_CFG_FILE, t, 0644))
			CM_LOG("Failed to write %s\n", CM_PRIVATE_CFG_FILE);
	}
	json_object_put(root);
}

namespace {

bool is_json_object(const char *text)
{
	json_object *root = json_tokener_parse(text);
	const bool object = root && json_object_is_type(root, json_type_object);
	json_object_put(root);
	return object;
}

} // namespace

int cm_processRSP_JOIN(int, cm_agentContext *, uint32_t, uint32_t len, uint32_t crc, cm_keyNegoState *,
		       const unsigned char *payload)
{
	CM_LOG("Got RSP_JOIN\n");
	if (!cm_selectSessionKey(1)) {
		CM_LOG("no session key be selected\n");
		return 0;
	}
	if (ntohl(len) == 0) {
		CM_LOG("legnth of RSP_JOIN is equal to 0\n");
		return 1;
	}
	if (!payload || ntohl(len) > static_cast<uint32_t>(CM_TCP_BUF_LEN) ||
	    crc32_raw(0, payload, static_cast<int>(ntohl(len))) != ntohl(crc)) {
		CM_LOG("Verify checksum error !!!\n");
		return 0;
	}
	Plain text(cm_openSessionPayload(len, crc, payload));
	// The padding check alone does not tell a wrong key: about one payload
	// in 256 sealed under another key still opens, to random bytes. The
	// master's answer is a JSON object; anything else is no proof.
	if (!text || !is_json_object(text.get())) {
		CM_LOG("Master is invalid!\n");
		return 0;
	}
	CM_LOG("Master is valid!\n");
	cm_validMaster = 1;
	nvram_set("cfg_masterip", cm_getMasterIp().c_str());
	cm_handleJoinReturnData(text.get());
	enter_percheck();
	return 1;
}

namespace {

struct Registrar {
	Registrar()
	{
		cm_registerTcpHandler(RES_KU, cm_processRES_KU);
		cm_registerTcpHandler(RES_NC, cm_processRES_NC);
		cm_registerTcpHandler(ACK_OK, cm_processACK_OK);
		cm_registerTcpHandler(RSP_JOIN, cm_processRSP_JOIN);
	}
} g_registrar;

} // namespace

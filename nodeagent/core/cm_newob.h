// Admission of this router as a new mesh node: the new-node key exchange
// with the master, the identification request, the master's approval, and
// the built-in table of router models with their onboarding times.
#ifndef NODEAGENT_CM_NEWOB_H
#define NODEAGENT_CM_NEWOB_H

#include <cstdint>
#include <string>
#include <vector>

#include "cm_context.h"
#include "cm_dispatch.h"

// Key-exchange element types.
constexpr uint32_t CM_ELEM_MASTER_KEY = 1;
constexpr uint32_t CM_ELEM_SERVER_NONCE = 2;
constexpr uint32_t CM_ELEM_CLIENT_NONCE = 3;
// The block the node sends under the master's RSA key: two elements of 32
// bytes (master key, client nonce), each behind its 12-byte header.
constexpr int CM_NEWOB_BLOCK_LEN = 88;
constexpr int CM_RSA_OUT_LEN = 4098;
constexpr int CM_OB_KEY_MAX = 63;
constexpr int CM_INFO_TEXT_MAX = 32736; // the identity text with its NUL

// The state of one key exchange, owned by the exchange and handed by the
// dispatcher to its handlers. The secrets are wiped when it ends.
struct cm_keyNegoState {
	std::vector<unsigned char> publicKey; // the master's PEM text, NUL-terminated
	std::vector<unsigned char> masterKey;
	std::vector<unsigned char> serverNonce;
	std::vector<unsigned char> clientNonce;
	int publicKeyLen = 0;
	int masterKeyLen = 0;
	int serverNonceLen = 0;
	int clientNonceLen = 0;

	cm_keyNegoState() = default;
	cm_keyNegoState(const cm_keyNegoState &) = delete;
	cm_keyNegoState &operator=(const cm_keyNegoState &) = delete;
	~cm_keyNegoState() { wipe(); }
	void wipe();
};

// A row of the built-in table of router models; the table ends with a row
// without a name.
struct model_timeout_entry {
	const char *model;
	int32_t rebootTime;
	int32_t connTimeout;
	int32_t trafficTimeout;
};
extern const model_timeout_entry model_timeout_table[];
// The first row whose name equals model exactly; nullptr when none does.
const model_timeout_entry *cm_findModelTimeout(const model_timeout_entry *table, const char *model);

// Onboarding times sent in REQ_INFO for a product id.
struct cm_obTimes {
	int rebootTime;
	int connTimeout;
	int trafficTimeout;
};
cm_obTimes cm_onboardingTimes(const model_timeout_entry *table, const char *productId);

// The identity text of REQ_INFO; empty when it cannot be built.
std::string cm_prepareInfoData(const model_timeout_entry *table);

// The onboarding key: the lower-case hexadecimal text of the session key
// that the last successful new-node key exchange derived. Its first 32
// characters, as bytes, are the AES key of the onboarding messages.
bool cm_copyNewobKey(unsigned char out[CM_KEY_LEN]);
bool cm_newobKeySet();
void cm_clearNewobKey();

void cm_negotiateSessionKey_newob(cm_agentContext *ctx);
int cm_requestIdentification();

int cm_processRES_KU_NEWOB(int fd, cm_agentContext *ctx, uint32_t type, uint32_t len, uint32_t crc,
			   cm_keyNegoState *nego, const unsigned char *payload);
int cm_processRES_NC_NEWOB(int fd, cm_agentContext *ctx, uint32_t type, uint32_t len, uint32_t crc,
			   cm_keyNegoState *nego, const unsigned char *payload);
int cm_processACK_OK_NEWOB(int fd, cm_agentContext *ctx, uint32_t type, uint32_t len, uint32_t crc,
			   cm_keyNegoState *nego, const unsigned char *payload);
int cm_processACK_INFO(int fd, cm_agentContext *ctx, uint32_t type, uint32_t len, uint32_t crc,
		       cm_keyNegoState *nego, const unsigned char *payload);
int cm_processREQ_ADD(int fd, cm_agentContext *ctx, uint32_t type, uint32_t len, uint32_t crc,
		      cm_keyNegoState *nego, const unsigned char *payload);

// Checks the decrypted text of RES_NC_NEWOB: the server-nonce element, then
// the client-nonce element equal to the node's nonce; every length is
// checked against what remains. 0 with the server nonce's length (its value
// follows the first 12 bytes), -1 malformed, -2 checksum, -3 another nonce.
int cm_checkNonceElements(const unsigned char *plain, size_t plainLen, const unsigned char *clientNonce,
			  uint32_t clientNonceLen, uint32_t *serverNonceLen);

// Reads {"approval_result", "ob_key"} from a REQ_ADD text; true when both
// are present and usable (the ob_key at most 63 printable characters).
bool cm_getApprovalData(const char *text, int *result, std::string *obKey);

// The steps the join exchange shares with the new-node exchange. The
// master's public key in RES_KU: a new master key and client nonce in nego,
// sent under the RSA key as answerType; 1 when sent. The server nonce in
// RES_NC: CRC, decryption under the master key, the elements; 1 with the
// server nonce in nego. Refusals are logged under handler.
int cm_answerPublicKey(int fd, cm_keyNegoState *nego, uint32_t lenWord, uint32_t crcWord,
		       const unsigned char *payload, int answerType, const char *handler);
int cm_checkServerNonce(cm_keyNegoState *nego, uint32_t lenWord, uint32_t crcWord, const unsigned char *payload,
			const char *handler);

// Registers the handlers of the admission messages and hands the main loop
// the onboarding exchange and the switch-over.
void cm_newobInit();

#endif

// The new-node admission: key-exchange handlers, element checks, the
// approval, the identification's onboarding times and the switch-over.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <json-c/json.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include "cm_agent.h"
#include "cm_crypto.h"
#include "cm_frame.h"
#include "cm_keys.h"
#include "cm_newob.h"
#include "cm_newob_switch.h"
#include "fake_nvram.h"
#include "nvram.h"
#include "test_util.h"

namespace {

Bytes text_bytes(const std::string &s)
{
	Bytes b(s.begin(), s.end());
	b.push_back(0);
	return b;
}

// Calls a handler the way the dispatcher does: header words in network order.
int call(cm_tcpHandler h, int fd, uint32_t type, const Bytes &payload, cm_keyNegoState *nego,
	 uint32_t crcOverride = 1)
{
	const uint32_t crc = crcOverride != 1 ? crcOverride
					      : crc32_raw(0, payload.data(), static_cast<int>(payload.size()));
	return h(fd, &cm_ctx, htonl(type), htonl(static_cast<uint32_t>(payload.size())), htonl(crc), nego,
		 payload.data());
}

struct PkeyFree {
	void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

std::string public_pem(EVP_PKEY *k)
{
	BIO *b = BIO_new(BIO_s_mem());
	PEM_write_bio_PUBKEY(b, k);
	char *p = nullptr;
	const long n = BIO_get_mem_data(b, &p);
	std::string s(p, static_cast<size_t>(n));
	BIO_free(b);
	return s;
}

Bytes rsa_private_decrypt(EVP_PKEY *k, const Bytes &cipher)
{
	EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(k, nullptr);
	EVP_PKEY_decrypt_init(ctx);
	EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
	size_t n = 1024;
	Bytes out(n);
	if (EVP_PKEY_decrypt(ctx, out.data(), &n, cipher.data(), cipher.size()) <= 0)
		n = 0;
	out.resize(n);
	EVP_PKEY_CTX_free(ctx);
	return out;
}

class Newob : public ::testing::Test {
protected:
	void SetUp() override
	{
		fake_nvram_clear();
		cm_releaseKeys();
		cm_ctx.sessionKeys.keyReady = 0;
		cm_clearNewobKey();
		cm_approvalResult = -1;
		gACK_INFO = 0;
		mk.assign(32, 0x11);
		cn.assign(32, 0x33);
		sn.assign(32, 0x22);
		nego.masterKey = mk;
		nego.masterKeyLen = 32;
		nego.clientNonce = cn;
		nego.clientNonceLen = 32;
	}
	// Runs a successful RES_NC_NEWOB so that the onboarding key is set.
	std::string establish()
	{
		SockPair p;
		Bytes plain = element(2, sn);
		Bytes e3 = element(3, cn);
		plain.insert(plain.end(), e3.begin(), e3.end());
		EXPECT_EQ(call(cm_processRES_NC_NEWOB, p.sv[0], RES_NC_NEWOB, aes(mk.data(), plain), &nego), 1);
		Bytes all = mk;
		all.insert(all.end(), sn.begin(), sn.end());
		all.insert(all.end(), cn.begin(), cn.end());
		unsigned char d[32];
		SHA256(all.data(), all.size(), d);
		char hex[65];
		for (int i = 0; i < 32; ++i)
			std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
		return std::string(hex);
	}
	Bytes mk, cn, sn;
	cm_keyNegoState nego;
};

TEST_F(Newob, PublicKeyGivesTheBlockUnderIt)
{
	Pkey k(EVP_RSA_gen(1024));
	ASSERT_TRUE(k);
	const std::string pem = public_pem(k.get());
	SockPair p;
	cm_keyNegoState n;
	const Bytes payload(pem.begin(), pem.end());
	ASSERT_EQ(call(cm_processRES_KU_NEWOB, p.sv[0], RES_KU_NEWOB, payload, &n), 1);
	const Bytes msg = p.written();
	ASSERT_EQ(msg.size(), 12u + 128u);
	const tlv_fields h = tlv_read(msg.data());
	EXPECT_EQ(h.type, static_cast<uint32_t>(REQ_NC_NEWOB));
	EXPECT_EQ(h.len, 128u);
	EXPECT_EQ(h.crc, crc32_raw(0, msg.data() + 12, 128));
	const Bytes block = rsa_private_decrypt(k.get(), Bytes(msg.begin() + 12, msg.end()));
	ASSERT_EQ(block.size(), 88u);
	const tlv_fields e1 = tlv_read(block.data()), e3 = tlv_read(block.data() + 44);
	EXPECT_EQ(e1.type, 1u);
	EXPECT_EQ(e1.len, 32u);
	EXPECT_EQ(e1.crc, crc32_raw(0, block.data() + 12, 32));
	EXPECT_EQ(e3.type, 3u);
	EXPECT_EQ(e3.len, 32u);
	EXPECT_EQ(e3.crc, crc32_raw(0, block.data() + 56, 32));
	EXPECT_EQ(Bytes(block.begin() + 12, block.begin() + 44), n.masterKey);
	EXPECT_EQ(Bytes(block.begin() + 56, block.end()), n.clientNonce);
	EXPECT_NE(n.masterKey, n.clientNonce);
	EXPECT_EQ(n.publicKeyLen, static_cast<int>(pem.size()));
}

TEST_F(Newob, PublicKeyRefusals)
{
	Pkey shortKey(EVP_RSA_gen(768)); // 96-byte modulus: 85 bytes at most
	const std::string s = public_pem(shortKey.get());
	const Bytes shortPem(s.begin(), s.end());
	Pkey k(EVP_RSA_gen(1024));
	const std::string g = public_pem(k.get());
	const Bytes good(g.begin(), g.end());
	struct {
		const char *what;
		Bytes payload;
		uint32_t crc; // 1: the true one
		bool withNego;
	} rows[] = {
		{"crc word 0", good, 0, true},
		{"crc mismatch", good, 12345, true},
		{"empty", Bytes(), 1, true},
		{"key too short for the block", shortPem, 1, true},
		{"not a key", text_bytes("-----BEGIN PUBLIC KEY-----\nAAAA\n"), 1, true},
		{"not on the exchange's connection", good, 1, false},
	};
	for (auto &r : rows) {
		SockPair p;
		cm_keyNegoState n;
		EXPECT_EQ(call(cm_processRES_KU_NEWOB, p.sv[0], RES_KU_NEWOB, r.payload,
			       r.withNego ? &n : nullptr, r.crc), 0) << r.what;
		EXPECT_TRUE(p.written().empty()) << r.what;
		EXPECT_TRUE(n.masterKey.empty()) << r.what;
	}
}

TEST_F(Newob, ServerNonceDerivesTheKey)
{
	const std::string hex = establish();
	EXPECT_EQ(cm_ctx.sessionKeys.keyReady.load(), 1);
	cm_keyPair kp;
	ASSERT_TRUE(cm_copySessionKeys(&kp));
	char got[65];
	for (int i = 0; i < 32; ++i)
		std::snprintf(got + 2 * i, 3, "%02x", kp.current[i]);
	EXPECT_EQ(std::string(got), hex);
	EXPECT_FALSE(kp.hasOther);
	unsigned char k[32];
	ASSERT_TRUE(cm_copyNewobKey(k));
	EXPECT_EQ(std::string(reinterpret_cast<char *>(k), 32), hex.substr(0, 32));
	EXPECT_EQ(nego.serverNonce, sn);
}

TEST_F(Newob, ServerNonceRefusals)
{
	Bytes shortCn(cn.begin(), cn.end() - 1);
	Bytes flipped = cn;
	flipped[7] ^= 0x40;
	auto cat = [](Bytes a, const Bytes &b) {
		a.insert(a.end(), b.begin(), b.end());
		return a;
	};
	const Bytes e2 = element(2, sn);
	struct {
		const char *what;
		Bytes plain;
	} rows[] = {
		{"flipped nonce byte", cat(e2, element(3, flipped))},
		{"nonce 31 bytes", cat(e2, element(3, shortCn))},
		{"second element one byte too long", cat(e2, element(3, cn, 33))},
		{"second element far too long", cat(e2, element(3, cn, INT64_C(0xFFFFFFF0)))},
		{"first element longer than the text", cat(element(2, sn, 100), element(3, cn))},
		{"first element wraps", cat(element(2, sn, INT64_C(0xFFFFFFFF)), element(3, cn))},
		{"second element cut", Bytes(e2.begin(), e2.end())},
		{"second header cut", cat(e2, Bytes(11, 1))},
		{"types swapped", cat(element(3, cn), element(2, sn))},
		{"zero length", cat(element(2, sn, 0), element(3, cn))},
		{"bad element checksum", [&] { Bytes b = cat(e2, element(3, cn)); b[12] ^= 1; return b; }()},
		{"nothing", Bytes()},
	};
	for (auto &r : rows) {
		SockPair p;
		const Bytes payload = aes(mk.data(), r.plain);
		EXPECT_EQ(call(cm_processRES_NC_NEWOB, p.sv[0], RES_NC_NEWOB, payload, &nego), 0) << r.what;
		EXPECT_TRUE(p.written().empty()) << r.what;
		EXPECT_EQ(cm_ctx.sessionKeys.keyReady.load(), 0) << r.what;
		EXPECT_FALSE(cm_newobKeySet()) << r.what;
	}
	// Under another key, or without the exchange's state.
	SockPair p;
	Bytes wrong(32, 0x99);
	const Bytes good = cat(e2, element(3, cn));
	EXPECT_EQ(call(cm_processRES_NC_NEWOB, p.sv[0], RES_NC_NEWOB, aes(wrong.data(), good), &nego), 0);
	EXPECT_EQ(call(cm_processRES_NC_NEWOB, p.sv[0], RES_NC_NEWOB, aes(mk.data(), good), nullptr), 0);
	EXPECT_EQ(call(cm_processRES_NC_NEWOB, p.sv[0], RES_NC_NEWOB, aes(mk.data(), good), &nego, 0), 0);
	EXPECT_FALSE(cm_newobKeySet());
}

TEST_F(Newob, AckInfo)
{
	SockPair p;
	Bytes any = text_bytes("ok");
	EXPECT_EQ(call(cm_processACK_INFO, p.sv[0], ACK_INFO, aes(mk.data(), any), nullptr), 0); // no key yet
	const std::string hex = establish();
	const auto *key = reinterpret_cast<const unsigned char *>(hex.data());
	Bytes wrong(32, 0x42);
	EXPECT_EQ(call(cm_processACK_INFO, p.sv[0], ACK_INFO, Bytes(), nullptr), 0);
	EXPECT_EQ(call(cm_processACK_INFO, p.sv[0], ACK_INFO, aes(wrong.data(), any), nullptr), 0);
	EXPECT_EQ(gACK_INFO.load(), 0);
	EXPECT_EQ(call(cm_processACK_INFO, p.sv[0], ACK_INFO, aes(key, any), nullptr), 1);
	EXPECT_EQ(gACK_INFO.load(), 1);
	EXPECT_STREQ(nvram_get("trel_newob_status"), "3");
}

TEST_F(Newob, Approval)
{
	const std::string hex = establish();
	const auto *key = reinterpret_cast<const unsigned char *>(hex.data());
	const std::string k63(63, 'k'), k64(64, 'k');
	struct {
		std::string text;
		int approval;
		const char *newobkey; // expected cfg_newobkey, nullptr unset
	} rows[] = {
		{R"({"approval_result": 0, "ob_key": "abc"})", 0, nullptr},
		{R"({"approval_result": 1})", -1, nullptr},
		{R"({"approval_result": 1, "ob_key": null})", -1, nullptr},
		{R"({"approval_result": null, "ob_key": "abc"})", -1, nullptr},
		{R"({"ob_key": "abc"})", -1, nullptr},
		{"not json", -1, nullptr},
		{R"({"approval_result": 1, "ob_key": ")" + k64 + "\"}", -1, nullptr},
		{R"({"approval_result": 1, "ob_key": "a\nb"})", -1, nullptr},
		{R"({"approval_result": 1, "ob_key": ")" + k63 + "\"}", 1, k63.c_str()},
	};
	for (auto &r : rows) {
		fake_nvram_clear();
		cm_approvalResult = -1;
		SockPair p;
		Bytes ack(12);
		tlv_write(ack.data(), ACK_ADD, 0, 0);
		p.peerSends(ack);
		EXPECT_EQ(call(cm_processREQ_ADD, p.sv[0], REQ_ADD, aes(key, text_bytes(r.text)), nullptr), 1) << r.text;
		const Bytes rsp = p.written();
		ASSERT_GT(rsp.size(), 12u) << r.text;
		EXPECT_EQ(tlv_read(rsp.data()).type, static_cast<uint32_t>(RSP_ADD));
		int n = 0;
		unsigned char *plain = aes_decrypt(key, rsp.data() + 12, static_cast<unsigned>(rsp.size() - 12), &n);
		ASSERT_TRUE(plain) << r.text;
		EXPECT_EQ(Bytes(plain, plain + n), text_bytes(r.text)); // the echo with its NUL
		std::free(plain);
		EXPECT_EQ(cm_approvalResult.load(), r.approval) << r.text;
		const char *v = nvram_get("cfg_newobkey");
		if (r.newobkey) {
			ASSERT_TRUE(v);
			EXPECT_STREQ(v, r.newobkey);
			EXPECT_STREQ(nvram_get("trel_newob_status"), "4");
		} else {
			EXPECT_EQ(v, nullptr) << r.text;
			EXPECT_EQ(nvram_get("trel_newob_status"), nullptr) << r.text;
		}
	}
	// An empty text is answered with the bare header.
	SockPair p;
	Bytes ack(12);
	tlv_write(ack.data(), ACK_ADD, 0, 0);
	p.peerSends(ack);
	EXPECT_EQ(call(cm_processREQ_ADD, p.sv[0], REQ_ADD, aes(key, Bytes(1, 0)), nullptr), 1);
	Bytes bare(12);
	tlv_write(bare.data(), RSP_ADD, 0, 0);
	EXPECT_EQ(p.written(), bare);
}

TEST_F(Newob, ApprovalNeedsTheKey)
{
	SockPair p;
	Bytes k(32, 'a');
	EXPECT_EQ(call(cm_processREQ_ADD, p.sv[0], REQ_ADD,
		       aes(k.data(), text_bytes(R"({"approval_result":1,"ob_key":"x"})")), nullptr), 0);
	EXPECT_EQ(call(cm_processREQ_ADD, p.sv[0], REQ_ADD, Bytes(), nullptr), 0);
	EXPECT_TRUE(p.written().empty());
	EXPECT_EQ(cm_approvalResult.load(), -1);
}

TEST_F(Newob, OnboardingTimes)
{
	const model_timeout_entry table[] = {
		{"A", 100, 70, 80}, {"A", 1, 1, 1}, {"ZERO", 0, 60, 301}, {"BIG", 700, 60, 300},
		{"EDGE", 600, 60, 1}, {nullptr, 0, 0, 0},
	};
	struct {
		const char *model;
		int reboot, traffic;
	} rows[] = {
		{"A", 100, 80},   {"a", 180, 60},    {"", 180, 60},    {"MISSING", 180, 60},
		{"ZERO", 0, 0},   {"BIG", 0, 300},   {"EDGE", 600, 1}, {nullptr, 180, 60},
	};
	for (auto &r : rows) {
		const cm_obTimes t = cm_onboardingTimes(table, r.model);
		EXPECT_EQ(t.rebootTime, r.reboot) << (r.model ? r.model : "null");
		EXPECT_EQ(t.connTimeout, 120);
		EXPECT_EQ(t.trafficTimeout, r.traffic) << (r.model ? r.model : "null");
	}
	// The built-in table keeps its times in the ranges a master expects.
	int rows_seen = 0;
	for (const model_timeout_entry *e = model_timeout_table; e->model; ++e, ++rows_seen) {
		EXPECT_TRUE(e->rebootTime >= 50 && e->rebootTime <= 150) << e->model;
		EXPECT_TRUE(e->connTimeout >= 60 && e->connTimeout <= 150) << e->model;
		EXPECT_TRUE(e->trafficTimeout >= 60 && e->trafficTimeout <= 180) << e->model;
		EXPECT_EQ(cm_findModelTimeout(model_timeout_table, e->model), e);
	}
	EXPECT_GT(rows_seen, 0);
}

TEST_F(Newob, IdentityObPathByRunMode)
{
	struct {
		const char *swMode; // nullptr: unset, the store's default decides
		int obPath;
	} rows[] = {{"1", 2}, {"3", 1}, {nullptr, 2}};
	for (auto &r : rows) {
		fake_nvram_clear();
		if (r.swMode)
			nvram_set("sw_mode", r.swMode);
		nvram_set("productid", "MX-NODE2");
		const std::string text = cm_prepareInfoData(model_timeout_table);
		json_object *o = json_tokener_parse(text.c_str());
		ASSERT_TRUE(o) << text;
		json_object *v = nullptr;
		ASSERT_TRUE(json_object_object_get_ex(o, "ob_path", &v));
		EXPECT_EQ(json_object_get_int(v), r.obPath) << text;
		ASSERT_TRUE(json_object_object_get_ex(o, "sw_mode", &v));
		EXPECT_STREQ(json_object_get_string(v), r.swMode ? r.swMode : "");
		ASSERT_TRUE(json_object_object_get_ex(o, "reboot_time", &v));
		EXPECT_EQ(json_object_get_int(v), 70);
		ASSERT_TRUE(json_object_object_get_ex(o, "traffic_timeout", &v));
		EXPECT_EQ(json_object_get_int(v), 120);
		json_object_put(o);
	}
}

TEST_F(Newob, SwitchOverSettings)
{
	struct {
		const char *swMode, *wlcPsta;
		bool ethernet; // trel_ethernet, cfg_master and cfg_obifname touched
	} rows[] = {{"1", "0", true}, {"3", "0", true}, {"3", "2", false}};
	for (auto &r : rows) {
		fake_nvram_clear();
		nvram_set("sw_mode", r.swMode);
		nvram_set("wlc_psta", r.wlcPsta);
		nvram_set("cfg_master", "1");
		nvram_set("wan0_ifname", "eth0");
		nvram_set("cfg_group", "g");
		nvram_set("wl_ifnames", "a b c");
		nvram_set("wlc_ssid", "net");
		nvram_set("wlc_auth_mode", "psk2");
		newob_save_profile();
		newob_save_para();
		for (const char *k : {"wl0_ssid", "wl1_ssid", "wl2_ssid", "wlc2_ssid"})
			EXPECT_STREQ(nvram_get(k), "net") << k;
		EXPECT_EQ(nvram_get("wl3_ssid"), nullptr);
		EXPECT_STREQ(nvram_get("wl1_auth_mode_x"), "psk2");
		EXPECT_EQ(nvram_get("wl1_auth_mode"), nullptr);
		EXPECT_STREQ(nvram_get("wl2_crypto"), "");
		EXPECT_STREQ(nvram_get("wl0_bw"), "1");
		EXPECT_STREQ(nvram_get("newob_approval"), "1");
		EXPECT_STREQ(nvram_get("sw_mode"), "3");
		EXPECT_STREQ(nvram_get("re_mode"), "1");
		EXPECT_STREQ(nvram_get("wlc_psta"), "2");
		EXPECT_STREQ(nvram_get("lan_proto"), "dhcp");
		EXPECT_EQ(nvram_get("cfg_group"), nullptr);
		if (r.ethernet) {
			EXPECT_STREQ(nvram_get("trel_ethernet"), "2") << r.swMode;
			EXPECT_EQ(nvram_get("cfg_master"), nullptr) << r.swMode;
			EXPECT_STREQ(nvram_get("cfg_obifname"), "eth0") << r.swMode;
		} else {
			EXPECT_EQ(nvram_get("trel_ethernet"), nullptr);
			EXPECT_STREQ(nvram_get("cfg_master"), "1");
			EXPECT_EQ(nvram_get("cfg_obifname"), nullptr);
		}
	}
}

} // namespace

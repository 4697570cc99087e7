// What other nodes and the master send the agent over the network, past
// the frame checks and the decryption: the harness plays the peer and seals
// what the input gives under the keys the node holds, so that the texts
// behind them are reached.
//
// The first byte picks the road:
//   0  the new node's key exchange, before any key is shared: the frames of
//      the master's side (RES_KU_NEWOB and RES_KU with the public key,
//      RES_NC_NEWOB and RES_NC with the nonce elements under the node's
//      fresh master key, ACK_INFO and REQ_ADD under the onboarding key) run
//      through the dispatcher on the exchange's own connection;
//   1  the master's messages (notifications and their actions, forced
//      roaming among them, lists, keys) through the TCP receive: the
//      listener, the connection's thread, the framed reader and the
//      dispatcher; the answers among them (the check's, the reports', the
//      level's, the keys renewed) each through the dispatcher on a
//      connection where the node sent what they answer and awaits them;
//   2  datagrams of other nodes through the UDP intake (rate limit, size
//      checks, the roaming and diagnostics relays under the group key), and
//      the rate limit alone on a clock the input drives.
// The rest is a list of records: kind byte, flags byte, length (2 bytes,
// big-endian), body. Flags: bit 0 seal the body as the peer does (or, for
// a public key, send the harness's own key), bit 1 state a wrong length,
// bit 2 (nonces) the body is the whole element text, bit 3 a wrong
// checksum, bits 4-6 the datagram's sender.
//
// Oracles: the node's RSP_ADD carries the approval text it was sent, byte
// for byte; an accepted server nonce installs the onboarding key; every
// text the master, the roaming assistant or the diagnostics daemon is sent
// is one whole JSON text within its bound; the rate limit never lets a
// sender through more than its burst plus its rate over the time it has
// been heard.
//
// The target runs in a node of its own (fuzz_private_node.h): private /tmp
// and /run, a network namespace with only its loopback, and a PID
// namespace of its own, so that the firmware service's notifications
// (types 8-15: check, download, their reports and cancels, the upgrade),
// which stop programs by name and signal process 1, reach only the
// target's own processes. Each input ends once every thread it started
// has ended.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include "cm_action.h"
#include "cm_agent.h"
#include "cm_conndiag.h"
#include "cm_context.h"
#include "cm_crypto.h"
#include "cm_discovery.h"
#include "cm_dispatch.h"
#include "cm_frame.h"
#include "cm_keys.h"
#include "cm_newob.h"
#include "cm_notify.h"
#include "cm_roaming.h"
#include "cm_rules.h"
#include "cm_sock.h"
#include "cm_udp.h"
#include "cm_workers.h"
#include "cm_join.h"
#include "cm_ethevent.h"
#include "cm_firmware.h"
#include "fake_nvram.h"
#include "fuzz_private_node.h"
#include "test_util.h"
#include "nvram.h"

namespace {

// The library's members that only register handlers (IPC routes, relays,
// TCP handlers) are named here so that the linker takes them from the
// static library, as the agent's own link takes every member.
__attribute__((used)) const void *const g_registeredHandlers[] = {
	reinterpret_cast<const void *>(&cm_processRES_KU),
	reinterpret_cast<const void *>(&cm_processRoamingPkt),
	reinterpret_cast<const void *>(&cm_processConnDiagPkt),
	reinterpret_cast<const void *>(&cm_ethEventPacketProcess),
	reinterpret_cast<const void *>(&cm_processREQ_NTF),
};

using Bytes = std::vector<unsigned char>;

struct Record {
	uint8_t kind, flags;
	Bytes body;
};

std::vector<Record> records(const uint8_t *p, size_t n, size_t max)
{
	std::vector<Record> out;
	while (n >= 4 && out.size() < max) {
		Record r{p[0], p[1], {}};
		size_t len = (static_cast<size_t>(p[2]) << 8) | p[3];
		p += 4;
		n -= 4;
		len = std::min(len, n);
		r.body.assign(p, p + len);
		p += len;
		n -= len;
		out.push_back(std::move(r));
	}
	return out;
}

Bytes aes(const unsigned char *key, const Bytes &plain)
{
	int n = 0;
	unsigned char *c = aes_encrypt(key, plain.data(), static_cast<unsigned>(plain.size()), &n);
	Bytes out(c, c ? c + n : c);
	std::free(c);
	return out;
}

Bytes with_nul(const Bytes &b)
{
	Bytes t(b);
	t.push_back(0);
	return t;
}

Bytes element(uint32_t type, const Bytes &value)
{
	Bytes e(TLV_HEADER_LEN);
	tlv_write(e.data(), type, static_cast<uint32_t>(value.size()),
		  crc32_raw(0, value.data(), static_cast<int>(value.size())));
	e.insert(e.end(), value.begin(), value.end());
	return e;
}

// A frame around payload, its header as the flags say.
Bytes frame(uint32_t type, const Bytes &payload, uint8_t flags)
{
	Bytes f(TLV_HEADER_LEN);
	uint32_t len = static_cast<uint32_t>(payload.size());
	uint32_t crc = len ? crc32_raw(0, payload.data(), static_cast<int>(len)) : 0;
	if (flags & 2)
		len += 1 + (payload.empty() ? 0 : payload[0]);
	if (flags & 8)
		crc ^= 1;
	tlv_write(f.data(), type, len, crc);
	f.insert(f.end(), payload.begin(), payload.end());
	return f;
}

// The threads the agent starts detached (connection handlers, the
// firmware service's check and download): counted through the link's
// wrap of cm_startDetached, so that each input ends with every one it
// started, and none runs into the next input's settings.
std::atomic<int> g_detached{0};

struct Detached {
	void *(*fn)(void *);
	void *arg;
};

void *run_detached(void *p)
{
	const Detached d = *static_cast<Detached *>(p);
	delete static_cast<Detached *>(p);
	void *r = d.fn(d.arg);
	g_detached.fetch_sub(1);
	return r;
}

// The firmware service's operations wait for the service's settings or a
// cancel: cancelled here until every detached thread has ended.
void detached_ended()
{
	for (int i = 0; i < 6000 && g_detached.load() > 0; ++i) {
		fwCheckCancel = 1;
		fwDownloadCancel = 1;
		usleep(5000);
	}
	if (g_detached.load() > 0) {
		std::fprintf(stderr, "fuzz: %d detached threads still run 30 s after the input\n", g_detached.load());
		__builtin_trap();
	}
	cm_clearFwInProgress();
}

std::string g_pem; // the harness's public key (PEM)

void make_key()
{
	EVP_PKEY *k = EVP_RSA_gen(1024);
	BIO *b = BIO_new(BIO_s_mem());
	if (!k || !b || PEM_write_bio_PUBKEY(b, k) != 1)
		std::abort();
	char *p = nullptr;
	const long n = BIO_get_mem_data(b, &p);
	g_pem.assign(p, static_cast<size_t>(n));
	BIO_free(b);
	EVP_PKEY_free(k);
}

void node_settings()
{
	fake_nvram_clear();
	nvram_set("lan_hwaddr", "02:4E:00:00:00:02");
	nvram_set("productid", "RT-TEST");
	nvram_set("re_mode", "1");
	nvram_set("sw_mode", "3");
	nvram_set("wl_ifnames", "eth4 eth5");
	nvram_set("wl0_nband", "2");
	nvram_set("wl1_nband", "1");
	nvram_set("cfg_obstatus", "2");
	// What a notification of an earlier input may have left set.
	cm_resetDefaultFlag = 0;
	cm_deletedByCap = 0;
}

struct Pair {
	int sv[2] = {-1, -1};
	Pair()
	{
		if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
			std::abort();
		fuzz_timeouts(sv[0], 200);
	}
	~Pair()
	{
		close(sv[0]);
		close(sv[1]);
	}
	Bytes drain() const
	{
		Bytes out;
		unsigned char b[4096];
		ssize_t n;
		while ((n = recv(sv[1], b, sizeof(b), MSG_DONTWAIT)) > 0)
			out.insert(out.end(), b, b + n);
		return out;
	}
};

// --- 0: the new node's key exchange ------------------------------------

void key_exchange(const std::vector<Record> &recs)
{
	cm_releaseKeys();
	cm_clearNewobKey();
	cm_approvalResult = -1;
	gACK_INFO = 0;
	curState = CM_STATE_INIT;
	cm_keyNegoState nego;
	Pair p;
	// Nothing more comes on the exchange's connection: reply loops end.
	shutdown(p.sv[1], SHUT_WR);
	static const int kinds[] = {RES_KU_NEWOB, RES_NC_NEWOB, ACK_OK_NEWOB, ACK_INFO, REQ_ADD, RES_KU, RES_NC, REQ_NTF};
	for (const Record &r : recs) {
		const int k = r.kind % 9;
		const bool seal = r.flags & 1;
		int type = k < 8 ? kinds[k] : (r.body.empty() ? 0 : r.body[0]);
		Bytes payload = r.body;
		if (type == RES_KU_NEWOB || type == RES_KU) {
			if (seal)
				payload.assign(g_pem.begin(), g_pem.end());
		} else if (type == RES_NC_NEWOB || type == RES_NC) {
			if (seal) {
				Bytes plain = r.body;
				if (!(r.flags & 4)) {
					plain = element(2, r.body);
					const Bytes cn = element(3, nego.clientNonce);
					plain.insert(plain.end(), cn.begin(), cn.end());
				}
				unsigned char zero[32] = {0};
				payload = aes(nego.masterKey.size() == 32 ? nego.masterKey.data() : zero, plain);
			}
		} else if (type == ACK_INFO || type == REQ_ADD || type == REQ_NTF) {
			if (seal) {
				unsigned char key[32] = {0};
				cm_copyNewobKey(key);
				payload = aes(key, with_nul(r.body));
			}
		}
		if (payload.size() > CM_TCP_BUF_LEN - TLV_HEADER_LEN)
			payload.resize(CM_TCP_BUF_LEN - TLV_HEADER_LEN);
		const Bytes f = frame(static_cast<uint32_t>(type), payload, r.flags);
		bool failed = false;
		// Each frame comes from the master as the rules would take it: the
		// answer to what it answers, or an exchange the master opens.
		const auto link = master_link(p.sv[0], type);
		cm_packetProcessEx(p.sv[0], f.data(), static_cast<int>(f.size()), &cm_ctx, &nego, &failed);
		const Bytes answer = p.drain();
		if (type == RES_NC_NEWOB && !failed && !cm_newobKeySet()) {
			std::fprintf(stderr, "fuzz: a server nonce was taken and no onboarding key set\n");
			__builtin_trap();
		}
		if (type == REQ_ADD && seal && !(r.flags & 10) && cm_newobKeySet() &&
		    answer.size() >= TLV_HEADER_LEN && tlv_read(answer.data()).type == RSP_ADD) {
			// RSP_ADD carries the approval text back, up to its NUL (an
			// empty text as a bare header).
			const tlv_fields h = tlv_read(answer.data());
			// (an empty body has no data to read at all)
			const std::string sent(r.body.begin(), std::find(r.body.begin(), r.body.end(), 0));
			std::string back;
			if (h.len > 0 && h.len <= answer.size() - TLV_HEADER_LEN) {
				unsigned char key[32];
				cm_copyNewobKey(key);
				int n = 0;
				unsigned char *p = aes_decrypt(key, answer.data() + TLV_HEADER_LEN, h.len, &n);
				back = p ? reinterpret_cast<const char *>(p) : "(does not open)";
				std::free(p);
			}
			if (back != sent) {
				std::fprintf(stderr, "fuzz: RSP_ADD carries [%s], the approval text was [%s]\n", back.c_str(),
					     sent.c_str());
				__builtin_trap();
			}
		}
	}
	cm_clearNewobKey();
	cm_releaseKeys();
}

// --- 1: the master's messages through the TCP receive -----------------

int g_tcpListener = -1;

// The onboarding key and the session key as an admission leaves them.
void admitted_node()
{
	cm_releaseKeys();
	cm_clearNewobKey();
	cm_keyNegoState nego;
	nego.masterKey.assign(32, 0x11);
	nego.masterKeyLen = 32;
	nego.clientNonce.assign(32, 0x33);
	nego.clientNonceLen = 32;
	Bytes plain = element(2, Bytes(32, 0x22));
	const Bytes cn = element(3, nego.clientNonce);
	plain.insert(plain.end(), cn.begin(), cn.end());
	Pair p;
	const auto link = master_link(p.sv[0], RES_NC_NEWOB);
	const Bytes f = frame(RES_NC_NEWOB, aes(nego.masterKey.data(), plain), 0);
	cm_packetProcess(p.sv[0], f.data(), static_cast<int>(f.size()), &cm_ctx, &nego);
	if (!cm_newobKeySet())
		std::abort();
}

Bytes sealed(const unsigned char *key, int type, const Bytes &body)
{
	const Bytes text = with_nul(body);
	int n = 0;
	unsigned char *m = cm_aesEncryptMsg(key, type, reinterpret_cast<const char *>(text.data()),
					    static_cast<int>(text.size()), &n);
	Bytes out(m, m ? m + n : m);
	std::free(m);
	return out;
}

void master_messages(const std::vector<Record> &recs)
{
	admitted_node();
	curState = CM_STATE_PERCHECK;
	cm_approvalResult = -1;
	cm_setMasterIp("127.0.0.2");
	static const int kinds[] = {REQ_NTF,   RSP_CHK,     RSP_RPT,     RSP_CHANSYNC, RSP_TOPOLOGY,
				    RSP_RELIST, RSP_APLIST, RSP_GROUPID, RSP_LEVEL,    RSP_COST,
				    RSP_JOIN,  RSP_SREKEY,  RSP_GKEY,    RSP_GREKEY};
	constexpr int nKinds = sizeof(kinds) / sizeof(kinds[0]);
	Bytes stream;
	unsigned char session[32], newob[32];
	if (!cm_copySessionSlot0(session) || !cm_copyNewobKey(newob))
		std::abort();
	// Answers (the check's, the reports', the level's...) are taken only on
	// a connection where the node awaits them: each goes on a connection of
	// its own, on which the node has sent the message it answers; the rest
	// on the master's connection to the node's port.
	std::vector<std::pair<int, Bytes>> answers;
	for (const Record &r : recs) {
		const int k = r.kind % (nKinds + 1);
		const int type = k < nKinds ? kinds[k] : (r.body.empty() ? 0 : r.body[0]);
		Bytes f;
		if (r.flags & 1) {
			f = sealed(type == REQ_NTF ? newob : session, type, r.body);
			if (f.size() >= TLV_HEADER_LEN && (r.flags & 10))
				f = frame(static_cast<uint32_t>(type), Bytes(f.begin() + TLV_HEADER_LEN, f.end()), r.flags);
		} else {
			f = frame(static_cast<uint32_t>(type), r.body, r.flags);
		}
		const cm_msgRule *rule = cm_findMsgRule(type);
		if (rule && rule->from == cm_from::Answer)
			answers.emplace_back(type, std::move(f));
		else
			stream.insert(stream.end(), f.begin(), f.end());
	}
	for (const auto &a : answers) {
		Pair p;
		const auto link = master_link(p.sv[0], a.first);
		cm_packetProcess(p.sv[0], a.second.data(), static_cast<int>(a.second.size()), &cm_ctx, nullptr);
		p.drain();
	}

	// The master's connection, from its own address. The node must take it:
	// were its forgery tries spent (by the wrongly sealed frames of earlier
	// inputs), every input from here on would wait out the time-out below.
	if (!cm_tcpMayAccept(nullptr)) {
		std::fprintf(stderr, "fuzz: the node takes no connection: its forgery tries are spent\n");
		__builtin_trap();
	}
	const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	struct sockaddr_in from = {}, to = {};
	from.sin_family = to.sin_family = AF_INET;
	from.sin_addr.s_addr = inet_addr("127.0.0.2");
	to.sin_addr.s_addr = inet_addr("127.0.0.1");
	to.sin_port = htons(7780);
	if (c < 0 || bind(c, reinterpret_cast<sockaddr *>(&from), sizeof(from)) != 0 ||
	    connect(c, reinterpret_cast<sockaddr *>(&to), sizeof(to)) != 0)
		std::abort();
	fuzz_timeouts(c, 5000);
	std::thread writer([c, &stream] {
		size_t off = 0;
		while (off < stream.size()) {
			const ssize_t n = send(c, stream.data() + off, stream.size() - off, MSG_NOSIGNAL);
			if (n <= 0)
				break;
			off += static_cast<size_t>(n);
		}
		shutdown(c, SHUT_WR);
	});
	struct pollfd pl = {g_tcpListener, POLLIN, 0};
	if (poll(&pl, 1, 2000) == 1)
		cm_rcvTcpHandler(&cm_ctx);
	unsigned char b[4096];
	while (read(c, b, sizeof(b)) > 0) {
	}
	writer.join();
	close(c);
	for (int i = 0; i < 500 && cm_tcpConnections(nullptr) > 0; ++i)
		usleep(10000);
}

// --- 2: datagrams of other nodes --------------------------------------

int g_udpSock = -1;
int g_senders[8];
const unsigned char kGroupKey[32] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa,
				     0xab, 0xac, 0xad, 0xae, 0xaf, 0xb0, 0xb1, 0xb2, 0xb3, 0xb4, 0xb5,
				     0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xbb, 0xbc, 0xbd, 0xbe, 0xbf};

void group_key()
{
	cm_releaseKeys();
	unsigned char session[32];
	std::memset(session, 0x42, sizeof(session));
	cm_installSessionKey(session);
	std::string hex;
	for (unsigned char ch : kGroupKey) {
		char t[4];
		std::snprintf(t, sizeof(t), "%02x:", ch);
		hex += t;
	}
	const std::string text = "{\"key\":\"" + hex + "\",\"time\":0}";
	Pair p;
	const auto link = master_link(p.sv[0], RSP_GKEY);
	const Bytes f = sealed(session, RSP_GKEY, Bytes(text.begin(), text.end()));
	cm_packetProcess(p.sv[0], f.data(), static_cast<int>(f.size()), &cm_ctx, nullptr);
	if (!cm_ctx.groupKeys.keyReady.load())
		std::abort();
}

// The rate limit on the input's clock: pairs of (sender, milliseconds
// since the last datagram).
void rate_limit(const Bytes &script)
{
	struct heard {
		int64_t first;
		int64_t allowed;
	};
	std::map<int, heard> seen;
	int64_t now = 1000000;
	for (size_t i = 0; i + 1 < script.size(); i += 2) {
		const int who = script[i] % 16;
		now += script[i + 1] * 8;
		const std::string name = "10.0.0." + std::to_string(who);
		const bool ok = cm_udpRateAllow(name.c_str(), now);
		heard &h = seen.emplace(who, heard{now, 0}).first->second;
		if (ok)
			++h.allowed;
		const int64_t most = CM_UDP_BURST + (now - h.first) * CM_UDP_RATE / 1000;
		if (h.allowed > most) {
			std::fprintf(stderr, "fuzz: sender %d let through %lld times, at most %lld\n", who,
				     static_cast<long long>(h.allowed), static_cast<long long>(most));
			__builtin_trap();
		}
	}
}

void datagrams(const std::vector<Record> &recs)
{
	group_key();
	cm_udpRateReset();
	cm_ctx.ownAddr = inet_addr("127.0.0.1");
	for (const Record &r : recs) {
		const int k = r.kind % 9;
		if (k == 8) {
			rate_limit(r.body);
			cm_udpRateReset();
			continue;
		}
		const int type = k < 7 ? k + 1 : (r.body.empty() ? 0 : r.body[0]);
		Bytes payload = r.body;
		if (r.flags & 1)
			payload = aes(kGroupKey, with_nul(r.body));
		if (payload.size() > CM_UDP_BUF_LEN - 1 - TLV_HEADER_LEN)
			payload.resize(CM_UDP_BUF_LEN - 1 - TLV_HEADER_LEN);
		const Bytes d = frame(static_cast<uint32_t>(type), payload, r.flags);
		const int s = g_senders[(r.flags >> 4) & 7];
		struct sockaddr_in to = {};
		to.sin_family = AF_INET;
		to.sin_addr.s_addr = inet_addr("127.0.0.1");
		to.sin_port = htons(7788);
		if (sendto(s, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)) < 0)
			continue;
		struct pollfd pu = {g_udpSock, POLLIN, 0};
		if (poll(&pu, 1, 500) == 1)
			cm_rcvUdpHandler();
	}
	for (int i = 0; i < 500 && cm_workersActive() > 0; ++i)
		usleep(10000);
}

FuzzMaster *g_master;
FuzzDaemon *g_rast;
FuzzDaemon *g_conndiag;

} // namespace

// cm_startDetached(void *(*)(void *), void *) under the link's --wrap.
bool real_startDetached(void *(*fn)(void *), void *arg) __asm__("__real__Z16cm_startDetachedPFPvS_ES_");
bool wrap_startDetached(void *(*fn)(void *), void *arg) __asm__("__wrap__Z16cm_startDetachedPFPvS_ES_");
bool wrap_startDetached(void *(*fn)(void *), void *arg)
{
	auto *d = new Detached{fn, arg};
	g_detached.fetch_add(1);
	if (real_startDetached(run_detached, d))
		return true;
	g_detached.fetch_sub(1);
	delete d;
	return false;
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	fuzz_private_node(argc, argv, "fuzz_exchange");
	// The firmware service's cancel signals process 1 and programs by
	// name: here only the target's own.
	fuzz_private_pids("fuzz_exchange");
	cm_setFirmwareStepsForTest(0, 5, 5);
	make_key();
	cm_newobInit(); // the admission handlers, as the agent registers them at its start
	pthread_attr_init(&cm_threadAttr);
	cm_setTcpExchangeTimeoutMs(3000);
	// The node's listener and datagram socket, as the agent opens them.
	g_tcpListener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	g_udpSock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	struct sockaddr_in a = {};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = inet_addr("127.0.0.1");
	a.sin_port = htons(7780);
	if (bind(g_tcpListener, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(g_tcpListener, 16) != 0)
		std::abort();
	a.sin_port = htons(7788);
	if (bind(g_udpSock, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0)
		std::abort();
	cm_ctx.tcpSock = g_tcpListener;
	cm_ctx.udpSock = g_udpSock;
	// Other nodes, 127.0.0.1 (this node itself) to 127.0.0.8.
	for (int i = 0; i < 8; ++i) {
		g_senders[i] = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		struct sockaddr_in s = {};
		s.sin_family = AF_INET;
		s.sin_addr.s_addr = htonl(0x7f000001 + i);
		if (bind(g_senders[i], reinterpret_cast<sockaddr *>(&s), sizeof(s)) != 0)
			std::abort();
	}
	g_master = new FuzzMaster;
	g_rast = new FuzzDaemon(CM_RAST_IPC_SOCKET_PATH, CM_RAST_TEXT_MAX);
	g_conndiag = new FuzzDaemon(CM_CONNDIAG_IPC_SOCKET_PATH, CM_CONNDIAG_TEXT_MAX);
	if (!g_master->ok() || !g_rast->ok() || !g_conndiag->ok())
		std::abort();
	g_master->start();
	g_rast->start();
	g_conndiag->start();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	node_settings();
	// Each input starts with the node's forgery tries restored: a wrongly
	// sealed connection spends one, and once spent the node accepts no
	// connection until one is paid back, so that every later input would
	// wait out its socket time-out.
	cm_setTcpTryEveryMs(0);
	const std::vector<Record> recs = records(data + 1, size - 1, 64);
	switch (data[0] % 3) {
	case 0:
		key_exchange(recs);
		break;
	case 1:
		master_messages(recs);
		break;
	default:
		datagrams(recs);
		break;
	}
	detached_ended();
	fuzz_peers_checked({g_master, g_rast, g_conndiag});
	return 0;
}

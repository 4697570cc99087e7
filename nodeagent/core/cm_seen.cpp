#include "cm_seen.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "cm_context.h"
#include "cm_keys.h"
#include "cm_log.h"
#include "cm_newob.h"

namespace {

constexpr size_t kBlock = 16;

struct KeyMemory {
	cm_digestSet own;      // blocks of the node's sealed output
	cm_digestSet ownWhole; // the node's one-block payloads, whole
	bool ownFullLogged = false;
	cm_blockSet master;                     // the master's payloads taken: blocks and wholes
	std::unordered_map<uint64_t, int> kind; // each payload taken whole: its kind
	bool usedUp = false;
};

// What the current key exchange settled: the versions taken, each with
// its content, and the keys the node replaced.
struct Exchange {
	std::map<std::pair<int, std::string>, uint64_t> versions;
	cm_digestSet retired;
	bool usedUp = false;
};

std::mutex g_lock;
std::unordered_map<uint64_t, KeyMemory> g_mem;
unsigned char g_salt[16];
bool g_salted = false;
size_t g_ownBound = CM_SEEN_OWN_BLOCKS_MAX;
size_t g_takenBound = CM_SEEN_TAKEN_MAX;
size_t g_blocksBound = CM_SEEN_BLOCKS_MAX;
Exchange g_exchange;
bool g_renewalAsked = false;

void salt_locked()
{
	if (g_salted)
		return;
	// The digests are short; a salt of this run keeps anyone from choosing
	// inputs that meet one of them.
	if (RAND_bytes(g_salt, sizeof(g_salt)) != 1)
		std::memset(g_salt, 0, sizeof(g_salt));
	g_salted = true;
}

uint64_t digest_locked(unsigned char tag, const unsigned char *p, size_t len)
{
	salt_locked();
	std::vector<unsigned char> in(sizeof(g_salt) + 1 + len);
	std::memcpy(in.data(), g_salt, sizeof(g_salt));
	in[sizeof(g_salt)] = tag;
	if (len)
		std::memcpy(in.data() + sizeof(g_salt) + 1, p, len);
	unsigned char d[SHA256_DIGEST_LENGTH];
	SHA256(in.data(), in.size(), d);
	OPENSSL_cleanse(in.data(), in.size());
	uint64_t v;
	std::memcpy(&v, d, sizeof(v));
	OPENSSL_cleanse(d, sizeof(d));
	return v;
}

struct HeldKey {
	unsigned char k[CM_KEY_LEN];
	uint64_t id;
};

struct HeldKeys {
	HeldKey keys[3];
	int n = 0;
	~HeldKeys() { OPENSSL_cleanse(keys, sizeof(keys)); }
	bool has(uint64_t id) const
	{
		for (int i = 0; i < n; ++i)
			if (keys[i].id == id)
				return true;
		return false;
	}
};

// The keys the node holds with the master now: the two session slots and
// the onboarding key (the new-node key exchange's, under which the master
// notifies and admits).
void held_keys(HeldKeys *h)
{
	cm_keyPair kp;
	if (cm_copySessionKeys(&kp)) {
		std::memcpy(h->keys[h->n++].k, kp.current, CM_KEY_LEN);
		if (kp.hasOther)
			std::memcpy(h->keys[h->n++].k, kp.other, CM_KEY_LEN);
	}
	cm_clearKeyPair(&kp);
	if (cm_copyNewobKey(h->keys[h->n].k))
		++h->n;
}

// Drops the memory of every key no longer held. Called with g_lock held,
// the keys read before it was taken.
void forget_locked(HeldKeys &h)
{
	for (int i = 0; i < h.n; ++i)
		h.keys[i].id = digest_locked('K', h.keys[i].k, CM_KEY_LEN);
	for (auto it = g_mem.begin(); it != g_mem.end();)
		it = h.has(it->first) ? std::next(it) : g_mem.erase(it);
}

// Whether the last block of a payload ends in the padding of a text sealed
// under key (the test the receiver makes; quietly, for every frame).
bool opens_under(const unsigned char *key, const unsigned char *last)
{
	EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
	if (!c)
		return false;
	unsigned char out[2 * kBlock];
	int n = 0;
	bool ok = EVP_DecryptInit_ex(c, EVP_aes_256_ecb(), nullptr, key, nullptr) == 1 &&
		  EVP_CIPHER_CTX_set_padding(c, 0) == 1 && EVP_DecryptUpdate(c, out, &n, last, kBlock) == 1 &&
		  n == static_cast<int>(kBlock);
	EVP_CIPHER_CTX_free(c);
	if (ok) {
		const unsigned pad = out[kBlock - 1];
		ok = pad >= 1 && pad <= kBlock;
		for (unsigned i = 0; ok && i < pad; ++i)
			ok = out[kBlock - 1 - i] == pad;
	}
	OPENSSL_cleanse(out, sizeof(out));
	return ok;
}

} // namespace

uint64_t cm_seenKeyId(const unsigned char key[32])
{
	std::lock_guard<std::mutex> g(g_lock);
	return digest_locked('K', key, CM_KEY_LEN);
}

uint64_t cm_seenDigest(const unsigned char *p, size_t len)
{
	std::lock_guard<std::mutex> g(g_lock);
	return digest_locked('P', p, len);
}

cm_seenTake cm_seenJudge(uint64_t keyId, const cm_blockPrint &print, int kind)
{
	HeldKeys h;
	held_keys(&h);
	std::lock_guard<std::mutex> g(g_lock);
	forget_locked(h);
	if (!h.has(keyId))
		return cm_seenTake::Fresh; // a key no longer held: nothing opens under it
	KeyMemory &m = g_mem[keyId];
	switch (m.master.seen(print)) {
	case cm_blockSet::Seen::Whole: {
		const auto it = m.kind.find(print.whole);
		if (it != m.kind.end() && it->second != kind)
			return cm_seenTake::OtherKind;
		return cm_seenTake::Whole;
	}
	case cm_blockSet::Seen::Splice:
		return cm_seenTake::Splice;
	case cm_blockSet::Seen::Fresh:
		break;
	}
	if (m.kind.size() >= g_takenBound || m.master.blocks() + m.master.freshBlocks(print) > g_blocksBound) {
		if (!m.usedUp)
			CM_LOG("key used up: %zu payloads of the master (%zu blocks) taken under it\n", m.kind.size(),
			       m.master.blocks());
		m.usedUp = true;
		return cm_seenTake::UsedUp;
	}
	return cm_seenTake::Fresh;
}

void cm_seenTaken(uint64_t keyId, const cm_blockPrint &print, int kind)
{
	HeldKeys h;
	held_keys(&h);
	std::lock_guard<std::mutex> g(g_lock);
	forget_locked(h);
	if (!h.has(keyId))
		return;
	KeyMemory &m = g_mem[keyId];
	if (m.master.seen(print) == cm_blockSet::Seen::Whole)
		return;
	// Checked again: another connection may have filled the memory since.
	if (m.kind.size() >= g_takenBound || m.master.blocks() + m.master.freshBlocks(print) > g_blocksBound) {
		m.usedUp = true;
		return;
	}
	m.master.record(print);
	m.kind.emplace(print.whole, kind);
}

namespace {

// The current key exchange's memory (cm_seenNewExchange starts it afresh).
Exchange &exchange_locked(const HeldKeys &)
{
	return g_exchange;
}

} // namespace

void cm_seenNewExchange()
{
	std::lock_guard<std::mutex> g(g_lock);
	g_exchange = Exchange();
	g_renewalAsked = false;
}

cm_seenVersion cm_seenVersionJudge(int carrier, const std::string &version, uint64_t content)
{
	HeldKeys h;
	held_keys(&h);
	std::lock_guard<std::mutex> g(g_lock);
	forget_locked(h);
	Exchange &x = exchange_locked(h);
	const auto it = x.versions.find({carrier, version});
	if (it != x.versions.end())
		return it->second == content ? cm_seenVersion::Same : cm_seenVersion::OtherContent;
	if (x.versions.size() >= CM_SEEN_VERSIONS_MAX) {
		if (!x.usedUp)
			CM_LOG("key exchange used up: %zu configuration versions taken in it\n", x.versions.size());
		x.usedUp = true;
		return cm_seenVersion::UsedUp;
	}
	return cm_seenVersion::New;
}

void cm_seenVersionTaken(int carrier, const std::string &version, uint64_t content)
{
	HeldKeys h;
	held_keys(&h);
	std::lock_guard<std::mutex> g(g_lock);
	forget_locked(h);
	Exchange &x = exchange_locked(h);
	if (x.versions.size() >= CM_SEEN_VERSIONS_MAX && !x.versions.count({carrier, version})) {
		x.usedUp = true;
		return;
	}
	x.versions.emplace(std::make_pair(carrier, version), content);
}

bool cm_seenKeyRetired(const unsigned char key[32])
{
	HeldKeys h;
	held_keys(&h);
	std::lock_guard<std::mutex> g(g_lock);
	forget_locked(h);
	return exchange_locked(h).retired.contains(digest_locked('R', key, CM_KEY_LEN));
}

bool cm_seenKeyRetire(const unsigned char old[32], const unsigned char replacement[32])
{
	if (CRYPTO_memcmp(old, replacement, CM_KEY_LEN) == 0)
		return true;
	HeldKeys h;
	held_keys(&h);
	std::lock_guard<std::mutex> g(g_lock);
	forget_locked(h);
	Exchange &x = exchange_locked(h);
	const uint64_t d = digest_locked('R', old, CM_KEY_LEN);
	if (x.retired.contains(d))
		return true;
	if (x.retired.size() >= CM_SEEN_RETIRED_MAX) {
		if (!x.usedUp)
			CM_LOG("key exchange used up: %zu replaced keys remembered\n", x.retired.size());
		x.usedUp = true;
		return false;
	}
	x.retired.insert(d);
	return true;
}

bool cm_seenRenewalWanted()
{
	HeldKeys h;
	held_keys(&h);
	std::lock_guard<std::mutex> g(g_lock);
	forget_locked(h);
	bool full = exchange_locked(h).usedUp;
	for (const auto &m : g_mem)
		full = full || m.second.usedUp;
	if (!full) {
		g_renewalAsked = false;
		return false;
	}
	// Asked once: the keys that filled up go when the new ones come.
	if (g_renewalAsked)
		return false;
	g_renewalAsked = true;
	return true;
}

bool cm_seenOwnRecord(const unsigned char *payload, size_t len)
{
	if (!payload || len < kBlock || len % kBlock != 0)
		return true; // no key opens it: nothing of it can come back as sealed
	HeldKeys h;
	held_keys(&h);
	bool opens[3] = {false, false, false};
	for (int i = 0; i < h.n; ++i)
		opens[i] = opens_under(h.keys[i].k, payload + len - kBlock);
	std::lock_guard<std::mutex> g(g_lock);
	forget_locked(h);
	const size_t blocks = len / kBlock;
	std::vector<uint64_t> d(blocks);
	for (size_t b = 0; b < blocks; ++b)
		d[b] = digest_locked('B', payload + b * kBlock, kBlock);
	const uint64_t whole = blocks == 1 ? digest_locked('W', payload, len) : 0;
	// Every key that opens it takes all of its blocks, or the frame is not
	// sent.
	for (int i = 0; i < h.n; ++i) {
		if (!opens[i])
			continue;
		KeyMemory &m = g_mem[h.keys[i].id];
		size_t fresh = 0;
		for (uint64_t x : d)
			fresh += m.own.contains(x) ? 0 : 1;
		if (m.own.size() + fresh > g_ownBound) {
			if (!m.ownFullLogged) {
				CM_LOG("own output of this key remembered up to %zu blocks: nothing more is sealed "
				       "under it until it is renewed\n",
				       m.own.size());
				m.ownFullLogged = true;
			}
			return false;
		}
	}
	for (int i = 0; i < h.n; ++i) {
		if (!opens[i])
			continue;
		KeyMemory &m = g_mem[h.keys[i].id];
		for (uint64_t x : d)
			m.own.insert(x);
		if (blocks == 1)
			m.ownWhole.insert(whole);
	}
	return true;
}

bool cm_seenOwnPayload(const unsigned char *payload, size_t len)
{
	if (!payload || len < kBlock || len % kBlock != 0)
		return false;
	HeldKeys h;
	held_keys(&h);
	std::lock_guard<std::mutex> g(g_lock);
	forget_locked(h);
	const size_t blocks = len / kBlock;
	if (blocks == 1) {
		const uint64_t whole = digest_locked('W', payload, len);
		for (const auto &m : g_mem)
			if (m.second.ownWhole.contains(whole))
				return true;
		return false;
	}
	std::vector<uint64_t> d(blocks);
	for (size_t b = 0; b < blocks; ++b)
		d[b] = digest_locked('B', payload + b * kBlock, kBlock);
	for (const auto &m : g_mem) {
		bool all = true;
		for (uint64_t x : d)
			if (!m.second.own.contains(x)) {
				all = false;
				break;
			}
		if (all && m.second.own.size() > 0)
			return true;
	}
	return false;
}

size_t cm_seenOwnBlocks()
{
	std::lock_guard<std::mutex> g(g_lock);
	size_t n = 0;
	for (const auto &m : g_mem)
		n += m.second.own.size();
	return n;
}

void cm_seenSetOwnBoundForTest(size_t blocks)
{
	std::lock_guard<std::mutex> g(g_lock);
	g_ownBound = blocks ? blocks : CM_SEEN_OWN_BLOCKS_MAX;
}

void cm_seenSetTakenBoundForTest(size_t payloads)
{
	std::lock_guard<std::mutex> g(g_lock);
	g_takenBound = payloads ? payloads : CM_SEEN_TAKEN_MAX;
}

void cm_seenResetForTest()
{
	std::lock_guard<std::mutex> g(g_lock);
	g_mem.clear();
	g_exchange = Exchange();
	g_renewalAsked = false;
}

void cm_seenSetBlocksBoundForTest(size_t blocks)
{
	std::lock_guard<std::mutex> g(g_lock);
	g_blocksBound = blocks ? blocks : CM_SEEN_BLOCKS_MAX;
}

size_t cm_seenTakenPayloads()
{
	std::lock_guard<std::mutex> g(g_lock);
	size_t n = 0;
	for (const auto &m : g_mem)
		n += m.second.kind.size();
	return n;
}

size_t cm_seenTakenBlocks()
{
	std::lock_guard<std::mutex> g(g_lock);
	size_t n = 0;
	for (const auto &m : g_mem)
		n += m.second.master.blocks();
	return n;
}

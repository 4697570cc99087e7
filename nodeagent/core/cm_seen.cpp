#include "cm_seen.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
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

// A set of 64-bit digests in one flat table (16 bytes a digest at most:
// the table doubles when half full).
class DigestSet {
public:
	bool contains(uint64_t d) const
	{
		if (slots_.empty())
			return false;
		d = norm(d);
		const size_t mask = slots_.size() - 1;
		for (size_t i = d & mask;; i = (i + 1) & mask) {
			if (slots_[i] == d)
				return true;
			if (slots_[i] == 0)
				return false;
		}
	}
	void insert(uint64_t d)
	{
		if ((count_ + 1) * 2 > slots_.size())
			grow();
		d = norm(d);
		const size_t mask = slots_.size() - 1;
		for (size_t i = d & mask;; i = (i + 1) & mask) {
			if (slots_[i] == d)
				return;
			if (slots_[i] == 0) {
				slots_[i] = d;
				++count_;
				return;
			}
		}
	}
	size_t size() const { return count_; }

private:
	static uint64_t norm(uint64_t d) { return d ? d : 1; }
	void grow()
	{
		std::vector<uint64_t> old;
		old.swap(slots_);
		slots_.assign(std::max<size_t>(64, old.size() * 2), 0);
		count_ = 0;
		for (uint64_t d : old)
			if (d)
				insert(d);
	}
	std::vector<uint64_t> slots_;
	size_t count_ = 0;
};

struct Taken {
	int type;
	bool done; // false while its handler runs
};

struct KeyMemory {
	DigestSet own;      // blocks of the node's sealed output
	DigestSet ownWhole; // the node's one-block payloads, whole
	bool ownFullLogged = false;
	std::unordered_map<uint64_t, Taken> taken;
	bool usedUpLogged = false;
	std::vector<std::string> versions; // in the order taken
};

std::mutex g_lock;
std::unordered_map<uint64_t, KeyMemory> g_mem;
unsigned char g_salt[16];
bool g_salted = false;
size_t g_ownBound = CM_SEEN_OWN_BLOCKS_MAX;
size_t g_takenBound = CM_SEEN_TAKEN_MAX;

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

cm_seenTake cm_seenTakeBegin(uint64_t keyId, uint64_t digest, int type)
{
	HeldKeys h;
	held_keys(&h);
	std::lock_guard<std::mutex> g(g_lock);
	forget_locked(h);
	if (!h.has(keyId))
		return cm_seenTake::Fresh; // a key no longer held: nothing opens under it
	KeyMemory &m = g_mem[keyId];
	const auto it = m.taken.find(digest);
	if (it != m.taken.end())
		return it->second.type == type ? cm_seenTake::Repeat : cm_seenTake::OtherType;
	if (m.taken.size() >= g_takenBound) {
		if (!m.usedUpLogged) {
			CM_LOG("key used up: %zu payloads of the master taken under it\n", m.taken.size());
			m.usedUpLogged = true;
		}
		return cm_seenTake::UsedUp;
	}
	m.taken.emplace(digest, Taken{type, false});
	return cm_seenTake::Fresh;
}

void cm_seenTakeEnd(uint64_t keyId, uint64_t digest, bool taken)
{
	std::lock_guard<std::mutex> g(g_lock);
	const auto m = g_mem.find(keyId);
	if (m == g_mem.end())
		return;
	const auto it = m->second.taken.find(digest);
	if (it == m->second.taken.end() || it->second.done)
		return;
	if (taken)
		it->second.done = true;
	else
		m->second.taken.erase(it);
}

bool cm_seenVersionReplaced(uint64_t sessionId, const std::string &version)
{
	std::lock_guard<std::mutex> g(g_lock);
	const auto m = g_mem.find(sessionId);
	if (m == g_mem.end())
		return false;
	const std::vector<std::string> &v = m->second.versions;
	return !v.empty() && v.back() != version && std::find(v.begin(), v.end(), version) != v.end();
}

void cm_seenVersionTaken(uint64_t sessionId, const std::string &version)
{
	HeldKeys h;
	held_keys(&h);
	std::lock_guard<std::mutex> g(g_lock);
	forget_locked(h);
	if (!h.has(sessionId))
		return;
	std::vector<std::string> &v = g_mem[sessionId].versions;
	if (!v.empty() && v.back() == version)
		return;
	v.erase(std::remove(v.begin(), v.end(), version), v.end());
	// The oldest versions give way at the bound; the payloads that carried
	// them still count once each.
	if (v.size() >= CM_SEEN_VERSIONS_MAX)
		v.erase(v.begin());
	v.push_back(version);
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
}

#include "cm_groupseen.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace {

constexpr size_t kBlock = 16;

// A set of 64-bit digests in one table (open addressing, linear probing,
// at most three quarters full): 8 bytes an entry, where a node-based set
// would take five times that. 0 marks a free slot; a digest of 0 is kept
// as 1.
class DigestSet {
public:
	bool contains(uint64_t v) const
	{
		if (slots_.empty())
			return false;
		v = v ? v : 1;
		const size_t mask = slots_.size() - 1;
		for (size_t i = static_cast<size_t>(v) & mask;; i = (i + 1) & mask) {
			if (slots_[i] == v)
				return true;
			if (slots_[i] == 0)
				return false;
		}
	}
	void insert(uint64_t v)
	{
		if ((count_ + 1) * 4 > slots_.size() * 3)
			grow();
		if (place(slots_, v ? v : 1))
			++count_;
	}
	size_t size() const { return count_; }

private:
	static bool place(std::vector<uint64_t> &slots, uint64_t v)
	{
		const size_t mask = slots.size() - 1;
		for (size_t i = static_cast<size_t>(v) & mask;; i = (i + 1) & mask) {
			if (slots[i] == v)
				return false;
			if (slots[i] == 0) {
				slots[i] = v;
				return true;
			}
		}
	}
	void grow()
	{
		std::vector<uint64_t> bigger(slots_.empty() ? 64 : slots_.size() * 2, 0);
		for (uint64_t v : slots_)
			if (v)
				place(bigger, v);
		slots_.swap(bigger);
	}
	std::vector<uint64_t> slots_;
	size_t count_ = 0;
};

// What one key has seen.
struct Memory {
	DigestSet blocks;  // every distinct 16-byte block
	DigestSet nonces;  // the NONCE members
	DigestSet wholes;  // the texts taken whole
	size_t nonceTexts = 0, nonceBlocks = 0; // what texts with a NONCE added
	size_t plainTexts = 0, plainBlocks = 0; // what texts without one added
};

std::mutex g_lock;
std::map<cm_keyPrint, Memory> g_memory;
uint64_t g_copies = 0;
uint64_t g_splices = 0;
uint64_t g_again = 0;
uint64_t g_refusals = 0;
unsigned char g_salt[16];
bool g_salted = false;

void sha256(const void *data, size_t len, unsigned char out[32])
{
	unsigned int n = 0;
	if (EVP_Digest(data, len, out, &n, EVP_sha256(), nullptr) != 1)
		std::memset(out, 0, 32);
}

// A salted digest (g_lock held): what the memory keeps of a block, a text
// or a NONCE. The salt is the process's own, so no one outside can aim
// texts at one digest.
uint64_t digest_of(char kind, const void *data, size_t len)
{
	if (!g_salted) {
		if (RAND_bytes(g_salt, sizeof(g_salt)) != 1)
			std::memset(g_salt, 0x5c, sizeof(g_salt));
		g_salted = true;
	}
	unsigned char d[32];
	EVP_MD_CTX *ctx = EVP_MD_CTX_new();
	unsigned int n = 0;
	if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1 ||
	    EVP_DigestUpdate(ctx, g_salt, sizeof(g_salt)) != 1 || EVP_DigestUpdate(ctx, &kind, 1) != 1 ||
	    EVP_DigestUpdate(ctx, data, len) != 1 || EVP_DigestFinal_ex(ctx, d, &n) != 1)
		sha256(data, len, d);
	EVP_MD_CTX_free(ctx);
	uint64_t v = 0;
	std::memcpy(&v, d, sizeof(v));
	return v;
}

bool is_live(const std::vector<cm_keyPrint> &live, const cm_keyPrint &p)
{
	return std::find(live.begin(), live.end(), p) != live.end();
}

// The memory follows the keys (g_lock held): a key that went takes its
// memory with it; a new key starts empty.
void follow_keys(const std::vector<cm_keyPrint> &live)
{
	for (auto it = g_memory.begin(); it != g_memory.end();) {
		if (is_live(live, it->first))
			++it;
		else
			it = g_memory.erase(it);
	}
	for (const cm_keyPrint &p : live)
		g_memory.emplace(p, Memory());
}

// The digests of a padded plaintext's blocks, each once.
std::vector<uint64_t> block_digests(const std::string &padded)
{
	std::vector<uint64_t> out;
	out.reserve(padded.size() / kBlock);
	for (size_t at = 0; at + kBlock <= padded.size(); at += kBlock)
		out.push_back(digest_of('b', padded.data() + at, kBlock));
	std::sort(out.begin(), out.end());
	out.erase(std::unique(out.begin(), out.end()), out.end());
	return out;
}

// Remembers a text in m when the key's bounds hold it; false when not.
bool remember(Memory &m, const cm_groupText &t, uint64_t whole, const std::vector<uint64_t> &blocks)
{
	if (m.wholes.contains(whole))
		return true;
	size_t fresh = 0;
	for (uint64_t b : blocks)
		fresh += m.blocks.contains(b) ? 0 : 1;
	if (t.hasNonce) {
		if (m.nonceTexts >= CM_GROUP_SEEN_MAX || m.nonceBlocks + fresh > CM_GROUP_BLOCKS_MAX)
			return false;
		m.nonces.insert(digest_of('n', &t.nonce, sizeof(t.nonce)));
		++m.nonceTexts;
		m.nonceBlocks += fresh;
	} else {
		if (m.plainTexts >= CM_GROUP_PLAIN_MAX || m.plainBlocks + fresh > CM_GROUP_PLAIN_BLOCKS_MAX)
			return false;
		++m.plainTexts;
		m.plainBlocks += fresh;
	}
	m.wholes.insert(whole);
	for (uint64_t b : blocks)
		m.blocks.insert(b);
	return true;
}

} // namespace

cm_keyPrint cm_keyPrintOf(const unsigned char key[CM_KEY_LEN])
{
	unsigned char d[32];
	sha256(key, CM_KEY_LEN, d);
	cm_keyPrint p;
	std::memcpy(p.data(), d, p.size());
	return p;
}

std::string cm_groupPadded(const unsigned char *plain, size_t len)
{
	std::string out(reinterpret_cast<const char *>(plain), len);
	const size_t pad = kBlock - len % kBlock;
	out.append(pad, static_cast<char>(pad));
	return out;
}

bool cm_groupNonceOf(json_object *root, bool *hasNonce, uint64_t *nonce)
{
	*hasNonce = false;
	*nonce = 0;
	json_object *v = nullptr;
	if (!root || !json_object_is_type(root, json_type_object) || !json_object_object_get_ex(root, "NONCE", &v))
		return true;
	if (!v || !json_object_is_type(v, json_type_string) || json_object_get_string_len(v) != 16)
		return false;
	const char *s = json_object_get_string(v);
	uint64_t x = 0;
	for (int i = 0; i < 16; ++i) {
		const char c = s[i];
		int d;
		if (c >= '0' && c <= '9')
			d = c - '0';
		else if (c >= 'a' && c <= 'f')
			d = c - 'a' + 10;
		else if (c >= 'A' && c <= 'F')
			d = c - 'A' + 10;
		else
			return false;
		x = (x << 4) | static_cast<uint64_t>(d);
	}
	*hasNonce = true;
	*nonce = x;
	return true;
}

cm_seen cm_groupSeenTake(const std::vector<cm_keyPrint> &live, const cm_keyPrint &opener, const cm_groupText &t)
{
	std::lock_guard<std::mutex> g(g_lock);
	follow_keys(live);
	Memory &m = g_memory[opener];
	const uint64_t whole = digest_of('w', t.padded.data(), t.padded.size());
	const std::vector<uint64_t> blocks = block_digests(t.padded);
	bool taken = false;
	for (const auto &e : g_memory)
		taken = taken || e.second.wholes.contains(whole);
	const bool known = std::all_of(blocks.begin(), blocks.end(), [&m](uint64_t b) { return m.blocks.contains(b); });
	// Every block seen under this key, and no text taken whole: the blocks
	// of recorded datagrams put together.
	if (known && !taken) {
		++g_splices;
		return cm_seen::Splice;
	}
	if (t.hasNonce) {
		const uint64_t n = digest_of('n', &t.nonce, sizeof(t.nonce));
		bool seen = false;
		for (const auto &e : g_memory)
			seen = seen || e.second.nonces.contains(n);
		if (seen || taken) {
			++g_copies;
			return cm_seen::Copy;
		}
	} else if (taken) {
		// (remembered under this key too when it came under another)
		remember(m, t, whole, blocks);
		++g_again;
		return cm_seen::Again;
	}
	if (!remember(m, t, whole, blocks) && t.hasNonce) {
		++g_refusals;
		return cm_seen::Full;
	}
	// A text without NONCE that finds the key's share full is taken all the
	// same (its copies would be), only not remembered.
	return cm_seen::First;
}

void cm_groupSeenOwn(const std::vector<cm_keyPrint> &live, const cm_keyPrint &key, const cm_groupText &t)
{
	std::lock_guard<std::mutex> g(g_lock);
	follow_keys(live);
	remember(g_memory[key], t, digest_of('w', t.padded.data(), t.padded.size()), block_digests(t.padded));
}

cm_groupSeenStats cm_groupSeenStatsNow()
{
	std::lock_guard<std::mutex> g(g_lock);
	cm_groupSeenStats s{g_memory.size(), 0, 0, g_copies, g_splices, g_again, g_refusals};
	for (const auto &m : g_memory) {
		s.texts += m.second.nonceTexts + m.second.plainTexts;
		s.blocks += m.second.blocks.size();
	}
	return s;
}

void cm_groupSeenReset()
{
	std::lock_guard<std::mutex> g(g_lock);
	g_memory.clear();
	g_copies = 0;
	g_splices = 0;
	g_again = 0;
	g_refusals = 0;
}

#include "cm_groupseen.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include <openssl/evp.h>

#include "cm_blockset.h"

namespace {

constexpr size_t kBlock = 16;

// What one key has seen: its blocks and whole texts, and the NONCE members.
struct Memory {
	cm_blockSet seen;
	cm_digestSet nonces;
	size_t nonceTexts = 0, nonceBlocks = 0; // what texts with a NONCE added
	size_t plainTexts = 0, plainBlocks = 0; // what texts without one added
};

std::mutex g_lock;
std::map<cm_keyPrint, Memory> g_memory;
uint64_t g_copies = 0;
uint64_t g_splices = 0;
uint64_t g_again = 0;
uint64_t g_refusals = 0;

void sha256(const void *data, size_t len, unsigned char out[32])
{
	unsigned int n = 0;
	if (EVP_Digest(data, len, out, &n, EVP_sha256(), nullptr) != 1)
		std::memset(out, 0, 32);
}

// The salted digest a NONCE is kept as.
uint64_t nonce_digest(uint64_t nonce)
{
	unsigned char b[8];
	for (int i = 0; i < 8; ++i)
		b[i] = static_cast<unsigned char>(nonce >> (8 * i));
	return cm_blockPrintOf(b, sizeof(b)).whole;
}

// 16 hexadecimal digits at s, as a number.
bool hex16(const char *s, uint64_t *out)
{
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
	*out = x;
	return true;
}

// Whether the text's NONCE was sealed with it: at least half of its digits
// lie in blocks never seen under the key that opened it. A node draws its
// NONCE at random, so the block that holds most of its digits is new. A
// host without the key has only recorded blocks, which carry recorded
// digits (the halves of two recorded NONCEs make a value never sent, each
// half seen), and blocks of its own making, which open to bytes no one
// chose: hexadecimal digits in 8 given places by a chance of about 2^-28.
// A NONCE written otherwise than a node writes it (member name, quotes,
// digits, nothing between) was sealed by no node.
bool nonce_sealed_whole(const cm_blockSet &s, const cm_blockPrint &p, const cm_groupText &t)
{
	static const char kMember[] = "\"NONCE\":\"";
	const size_t m = sizeof(kMember) - 1;
	const std::string &x = t.padded;
	for (size_t at = x.find(kMember); at != std::string::npos; at = x.find(kMember, at + 1)) {
		const size_t d = at + m;
		uint64_t v = 0;
		if (d + 17 > x.size() || x[d + 16] != '"' || !hex16(x.data() + d, &v) || v != t.nonce)
			continue;
		size_t fresh = 0;
		for (size_t i = d; i < d + 16; ++i)
			if (i / kBlock < p.blocks.size() && !s.knows(p.blocks[i / kBlock]))
				++fresh;
		if (fresh >= 8)
			return true;
	}
	return false;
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

// Remembers a text in m when the key's bounds hold it; false when not.
bool remember(Memory &m, const cm_groupText &t, const cm_blockPrint &p)
{
	if (m.seen.seen(p) == cm_blockSet::Seen::Whole)
		return true;
	const size_t fresh = m.seen.freshBlocks(p);
	if (t.hasNonce) {
		if (m.nonceTexts >= CM_GROUP_SEEN_MAX || m.nonceBlocks + fresh > CM_GROUP_BLOCKS_MAX)
			return false;
		m.nonces.insert(nonce_digest(t.nonce));
		++m.nonceTexts;
		m.nonceBlocks += fresh;
	} else {
		if (m.plainTexts >= CM_GROUP_PLAIN_MAX || m.plainBlocks + fresh > CM_GROUP_PLAIN_BLOCKS_MAX)
			return false;
		++m.plainTexts;
		m.plainBlocks += fresh;
	}
	m.seen.record(p);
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

std::string cm_groupReadPart(const unsigned char *plain, size_t plainLen, size_t jsonEnd)
{
	std::string padded = cm_groupPadded(plain, plainLen);
	const size_t end = std::max<size_t>(kBlock, (jsonEnd + kBlock - 1) / kBlock * kBlock);
	if (end < padded.size())
		padded.resize(end);
	return padded;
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
	uint64_t x = 0;
	if (!hex16(json_object_get_string(v), &x))
		return false;
	*hasNonce = true;
	*nonce = x;
	return true;
}

cm_seen cm_groupSeenTake(const std::vector<cm_keyPrint> &live, const cm_keyPrint &opener, const cm_groupText &t)
{
	const cm_blockPrint p = cm_blockPrintOf(reinterpret_cast<const unsigned char *>(t.padded.data()), t.padded.size());
	std::lock_guard<std::mutex> g(g_lock);
	follow_keys(live);
	Memory &m = g_memory[opener];
	const cm_blockSet::Seen here = m.seen.seen(p);
	bool taken = here == cm_blockSet::Seen::Whole;
	for (const auto &e : g_memory)
		taken = taken || e.second.seen.seen(p) == cm_blockSet::Seen::Whole;
	// Every block seen under this key, and no text taken whole: the blocks
	// of recorded datagrams put together.
	if (here == cm_blockSet::Seen::Splice && !taken) {
		++g_splices;
		return cm_seen::Splice;
	}
	if (t.hasNonce) {
		const uint64_t n = nonce_digest(t.nonce);
		bool seen = taken;
		for (const auto &e : g_memory)
			seen = seen || e.second.nonces.contains(n);
		if (seen) {
			++g_copies;
			return cm_seen::Copy;
		}
		// A NONCE never seen, but pieced together from the digits of
		// recorded blocks.
		if (!nonce_sealed_whole(m.seen, p, t)) {
			++g_splices;
			return cm_seen::Splice;
		}
	} else if (taken) {
		// (remembered under this key too when it came under another)
		remember(m, t, p);
		++g_again;
		return cm_seen::Again;
	}
	if (!remember(m, t, p) && t.hasNonce) {
		++g_refusals;
		return cm_seen::Full;
	}
	// A text without NONCE that finds the key's share full is taken all the
	// same (its copies would be), only not remembered.
	return cm_seen::First;
}

void cm_groupSeenOwn(const std::vector<cm_keyPrint> &live, const cm_keyPrint &key, const cm_groupText &t)
{
	const cm_blockPrint p = cm_blockPrintOf(reinterpret_cast<const unsigned char *>(t.padded.data()), t.padded.size());
	std::lock_guard<std::mutex> g(g_lock);
	follow_keys(live);
	remember(g_memory[key], t, p);
}

cm_groupSeenStats cm_groupSeenStatsNow()
{
	std::lock_guard<std::mutex> g(g_lock);
	cm_groupSeenStats s{g_memory.size(), 0, 0, g_copies, g_splices, g_again, g_refusals};
	for (const auto &m : g_memory) {
		s.texts += m.second.nonceTexts + m.second.plainTexts;
		s.blocks += m.second.seen.blocks();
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

/*
 * Computes salted 64-bit digests of a sealed payload, whole and per 16-byte block, and keeps them
 * in two open-addressed hash sets. A caller builds a print with cm_blockPrintOf, asks seen or
 * freshBlocks about it, then records it; cm_blockSet::seen tells a payload recorded whole from one
 * pieced together from recorded blocks and from a fresh one. The salt is drawn once per process,
 * so digests mean nothing across runs.
 */
#include "cm_blockset.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/evp.h>

namespace {

constexpr size_t kBlock = 16;

std::once_flag g_saltOnce;
unsigned char g_salt[16];

// Hashes salt, then the one-byte tag, then the bytes with SHA-256, and keeps the first 8 bytes of
// the digest. The tag ('W' for whole, 'B' for block) keeps a whole 16-byte payload and its single
// block from getting the same digest.
uint64_t salted(unsigned char tag, const unsigned char *p, size_t len)
{
	std::call_once(g_saltOnce, [] {
		if (RAND_bytes(g_salt, sizeof(g_salt)) != 1)
			std::memset(g_salt, 0, sizeof(g_salt));
	});
	unsigned char d[EVP_MAX_MD_SIZE];
	unsigned int n = 0;
	EVP_MD_CTX *c = EVP_MD_CTX_new();
	const bool ok = c && EVP_DigestInit_ex(c, EVP_sha256(), nullptr) == 1 &&
			EVP_DigestUpdate(c, g_salt, sizeof(g_salt)) == 1 && EVP_DigestUpdate(c, &tag, 1) == 1 &&
			(len == 0 || EVP_DigestUpdate(c, p, len) == 1) && EVP_DigestFinal_ex(c, d, &n) == 1 &&
			n >= sizeof(uint64_t);
	EVP_MD_CTX_free(c);
	if (!ok)
		std::abort(); // no digest, no memory: nothing could be told apart
	uint64_t v;
	std::memcpy(&v, d, sizeof(v));
	OPENSSL_cleanse(d, sizeof(d));
	return v;
}

} // namespace

bool cm_digestSet::contains(uint64_t d) const
{
	if (slots_.empty())
		return false;
	// Zero marks an empty slot, so a digest of 0 is stored and looked up as 1.
	d = norm(d);
	const size_t mask = slots_.size() - 1;
	// Linear probing over a power-of-two table; since insert keeps it at most half full, an empty
	// slot always ends the probe.
	for (size_t i = d & mask;; i = (i + 1) & mask) {
		if (slots_[i] == d)
			return true;
		if (slots_[i] == 0)
			return false;
	}
}

void cm_digestSet::insert(uint64_t d)
{
	// Grows before the insert would pass half full: with 64 slots and 32 used, (33)*2 = 66 > 64,
	// so the table becomes 128 slots first.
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

void cm_digestSet::clear()
{
	std::vector<uint64_t>().swap(slots_);
	count_ = 0;
}

void cm_digestSet::grow()
{
	std::vector<uint64_t> old;
	old.swap(slots_);
	// Starts at 64 slots and doubles, keeping the size a power of two for the mask; old entries
	// are re-inserted through insert.
	slots_.assign(std::max<size_t>(64, old.size() * 2), 0);
	count_ = 0;
	for (uint64_t d : old)
		if (d)
			insert(d);
}

cm_blockPrint cm_blockPrintOf(const unsigned char *payload, size_t len)
{
	cm_blockPrint p;
	p.whole = salted('W', payload, payload ? len : 0);
	// Blocks are hashed only for a non-empty multiple of 16 bytes; a 40-byte payload gets a whole
	// digest and no block digests.
	if (payload && len >= kBlock && len % kBlock == 0) {
		p.blocks.reserve(len / kBlock);
		for (size_t b = 0; b < len; b += kBlock)
			p.blocks.push_back(salted('B', payload + b, kBlock));
	}
	return p;
}

cm_blockSet::Seen cm_blockSet::seen(const cm_blockPrint &p) const
{
	if (wholes_.contains(p.whole))
		return Seen::Whole;
	// A payload without block digests can only be Whole or Fresh, never Splice.
	if (p.blocks.empty())
		return Seen::Fresh;
	for (uint64_t b : p.blocks)
		if (!blocks_.contains(b))
			return Seen::Fresh;
	return Seen::Splice;
}

size_t cm_blockSet::freshBlocks(const cm_blockPrint &p) const
{
	size_t n = 0;
	// Example: blocks A, B, A with none recorded gives 2, since the second A is skipped as already
	// counted.
	for (size_t i = 0; i < p.blocks.size(); ++i) {
		if (blocks_.contains(p.blocks[i]))
			continue;
		// A block twice in one payload is one more block.
		if (std::find(p.blocks.begin(), p.blocks.begin() + static_cast<long>(i), p.blocks[i]) !=
		    p.blocks.begin() + static_cast<long>(i))
			continue;
		++n;
	}
	return n;
}

void cm_blockSet::record(const cm_blockPrint &p)
{
	wholes_.insert(p.whole);
	for (uint64_t b : p.blocks)
		blocks_.insert(b);
}

void cm_blockSet::clear()
{
	blocks_.clear();
	wholes_.clear();
}

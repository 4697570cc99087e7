#include "cm_groupseen.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>

#include <openssl/evp.h>

namespace {

// Each remembered text: whether the key's memory took it itself (false) or
// was given it when the key became live (true; not handed on again, so a
// text lives at most two keys long).
using Memory = std::unordered_map<uint64_t, bool>;

std::mutex g_lock;
std::map<cm_keyPrint, Memory> g_memory;
uint64_t g_copies = 0;
uint64_t g_refusals = 0;

void sha256(const void *data, size_t len, unsigned char out[32])
{
	unsigned int n = 0;
	if (EVP_Digest(data, len, out, &n, EVP_sha256(), nullptr) != 1)
		std::memset(out, 0, 32);
}

uint64_t digest_of(const char *text, size_t len)
{
	unsigned char d[32];
	sha256(text, len, d);
	uint64_t v = 0;
	std::memcpy(&v, d, sizeof(v));
	return v;
}

bool is_live(const std::vector<cm_keyPrint> &live, const cm_keyPrint &p)
{
	return std::find(live.begin(), live.end(), p) != live.end();
}

// The memory follows the keys (g_lock held).
void follow_keys(const std::vector<cm_keyPrint> &live)
{
	for (auto it = g_memory.begin(); it != g_memory.end();) {
		if (is_live(live, it->first))
			++it;
		else
			it = g_memory.erase(it);
	}
	for (const cm_keyPrint &p : live) {
		if (g_memory.count(p))
			continue;
		Memory fresh;
		for (const auto &other : g_memory)
			for (const auto &e : other.second)
				if (!e.second && fresh.size() < CM_GROUP_SEEN_MAX)
					fresh.emplace(e.first, true);
		g_memory.emplace(p, std::move(fresh));
	}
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

cm_seen cm_groupSeenTake(const std::vector<cm_keyPrint> &live, const char *text, size_t len)
{
	const uint64_t d = digest_of(text, len);
	std::lock_guard<std::mutex> g(g_lock);
	follow_keys(live);
	bool full = false;
	for (const cm_keyPrint &p : live) {
		const Memory &m = g_memory[p];
		if (m.count(d)) {
			++g_copies;
			return cm_seen::Copy;
		}
		full = full || m.size() >= CM_GROUP_SEEN_MAX;
	}
	if (full) {
		++g_refusals;
		return cm_seen::Full;
	}
	for (const cm_keyPrint &p : live)
		g_memory[p].emplace(d, false);
	return cm_seen::First;
}

cm_groupSeenStats cm_groupSeenStatsNow()
{
	std::lock_guard<std::mutex> g(g_lock);
	cm_groupSeenStats s{g_memory.size(), 0, g_copies, g_refusals};
	for (const auto &m : g_memory)
		s.texts += m.second.size();
	return s;
}

void cm_groupSeenReset()
{
	std::lock_guard<std::mutex> g(g_lock);
	g_memory.clear();
	g_copies = 0;
	g_refusals = 0;
}

#include "cm_link.h"

#include <arpa/inet.h>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

// The innermost link of this thread; each link keeps the one it covers.
thread_local cm_link *t_link = nullptr;

int64_t monotonic_ms()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The blocks of the node's own sealed payloads, by a keyed digest of each:
// when each was last written (a counter), and the order they were written
// in (an entry there is current while it matches the block's counter).
// Blocks the node writes again and again (its join request, its
// acknowledgements) stay among the newest and take one place.
constexpr size_t kBlock = 16;
std::mutex g_ownLock;
std::unordered_map<uint64_t, uint64_t> g_ownAt;
std::deque<std::pair<uint64_t, uint64_t>> g_ownOrder;
uint64_t g_ownCounter = 0;
unsigned char g_ownSalt[16];
bool g_ownSalted = false;

uint64_t block_digest(const unsigned char *b)
{
	unsigned char in[sizeof(g_ownSalt) + kBlock];
	std::memcpy(in, g_ownSalt, sizeof(g_ownSalt));
	std::memcpy(in + sizeof(g_ownSalt), b, kBlock);
	unsigned char d[SHA256_DIGEST_LENGTH];
	SHA256(in, sizeof(in), d);
	uint64_t v;
	std::memcpy(&v, d, sizeof(v));
	return v;
}

void remember_locked(uint64_t digest)
{
	const uint64_t at = ++g_ownCounter;
	g_ownAt[digest] = at;
	g_ownOrder.emplace_back(digest, at);
	while (g_ownAt.size() > CM_LINK_OWN_BLOCKS && !g_ownOrder.empty()) {
		const auto oldest = g_ownOrder.front();
		g_ownOrder.pop_front();
		const auto it = g_ownAt.find(oldest.first);
		if (it != g_ownAt.end() && it->second == oldest.second)
			g_ownAt.erase(it);
	}
	// Entries made stale by repeats are dropped once they outnumber the
	// blocks: the order never grows past a bound either.
	if (g_ownOrder.size() > 2 * CM_LINK_OWN_BLOCKS) {
		std::deque<std::pair<uint64_t, uint64_t>> kept;
		for (const auto &e : g_ownOrder) {
			const auto it = g_ownAt.find(e.first);
			if (it != g_ownAt.end() && it->second == e.second)
				kept.push_back(e);
		}
		g_ownOrder.swap(kept);
	}
}

} // namespace

cm_link::cm_link(int fd, cm_linkKind kind) : fd_(fd), kind_(kind), outer_(t_link)
{
	struct sockaddr_in a = {};
	socklen_t n = sizeof(a);
	if (getpeername(fd, reinterpret_cast<struct sockaddr *>(&a), &n) == 0 && n == sizeof(a) &&
	    a.sin_family == AF_INET) {
		char ip[INET_ADDRSTRLEN] = {0};
		if (inet_ntop(AF_INET, &a.sin_addr, ip, sizeof(ip)))
			peerIp_ = ip;
		peerPort_ = ntohs(a.sin_port);
	}
	t_link = this;
}

cm_link::cm_link(int fd, cm_linkKind kind, const std::string &peerIp, int peerPort)
	: fd_(fd), kind_(kind), peerIp_(peerIp), peerPort_(peerPort), outer_(t_link)
{
	t_link = this;
}

cm_link::~cm_link()
{
	// Links end in the reverse order of their start on one thread.
	t_link = outer_;
}

void cm_link::sent(uint32_t type)
{
	if (count_ == kMaxPending) {
		// The oldest record gives way; its answer is no longer awaited.
		std::memmove(pending_, pending_ + 1, sizeof(pending) * (kMaxPending - 1));
		--count_;
	}
	pending_[count_++] = pending{type, monotonic_ms()};
}

bool cm_link::waiting(uint32_t type) const
{
	const int64_t now = monotonic_ms();
	for (int i = 0; i < count_; ++i)
		if (pending_[i].type == type && now - pending_[i].at <= CM_LINK_ANSWER_MS)
			return true;
	return false;
}

bool cm_link::waitingAny() const
{
	const int64_t now = monotonic_ms();
	for (int i = 0; i < count_; ++i)
		if (now - pending_[i].at <= CM_LINK_ANSWER_MS)
			return true;
	return false;
}

void cm_link::answered(uint32_t type)
{
	int kept = 0;
	for (int i = 0; i < count_; ++i)
		if (pending_[i].type != type)
			pending_[kept++] = pending_[i];
	count_ = kept;
}

void cm_link::answeredAll()
{
	count_ = 0;
}

bool cm_link::takenBefore(uint32_t type)
{
	for (int i = 0; i < takenCount_; ++i)
		if (takenOnce_[i] == type)
			return true;
	if (takenCount_ < static_cast<int>(sizeof(takenOnce_) / sizeof(takenOnce_[0])))
		takenOnce_[takenCount_++] = type;
	return false;
}

cm_link *cm_linkOf(int fd)
{
	for (cm_link *l = t_link; l; l = l->outer_)
		if (l->fd() == fd)
			return l;
	return nullptr;
}

void cm_linkWrote(int fd, const void *buf, size_t len)
{
	if (len < 12 || fd < 0)
		return;
	cm_link *l = cm_linkOf(fd);
	if (!l)
		return;
	const auto *p = static_cast<const unsigned char *>(buf);
	if (len > 12) {
		std::lock_guard<std::mutex> g(g_ownLock);
		if (!g_ownSalted) {
			// The digests are short; a salt of this run keeps anyone from
			// choosing blocks that meet one of them.
			if (RAND_bytes(g_ownSalt, sizeof(g_ownSalt)) != 1)
				std::memset(g_ownSalt, 0, sizeof(g_ownSalt));
			g_ownSalted = true;
		}
		// Every whole block of the payload; a payload that is no multiple
		// of the block opens under no key and has none.
		for (size_t at = 12; at + kBlock <= len; at += kBlock)
			remember_locked(block_digest(p + at));
	}
	l->sent((uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]});
}

bool cm_linkIsOwnPayload(const unsigned char *payload, size_t len)
{
	if (!payload || len < kBlock || len % kBlock != 0)
		return false;
	std::lock_guard<std::mutex> g(g_ownLock);
	if (!g_ownSalted)
		return false;
	for (size_t at = 0; at < len; at += kBlock)
		if (g_ownAt.find(block_digest(payload + at)) == g_ownAt.end())
			return false;
	return true;
}

size_t cm_linkOwnBlocks()
{
	std::lock_guard<std::mutex> g(g_ownLock);
	return g_ownAt.size();
}

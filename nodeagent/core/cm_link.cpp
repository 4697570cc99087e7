/*
 * Keeps a per-thread stack of connection records (t_link): each constructor pushes one and its
 * destructor pops it, so cm_linkOf finds the innermost record for a descriptor. cm_linkWrote,
 * called on each write, records the frame's type as awaiting an answer, which waiting and answered
 * read and clear.
 */
#include "cm_link.h"

#include <arpa/inet.h>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

// The innermost link of this thread; each link keeps the one it covers.
thread_local cm_link *t_link = nullptr;

// Milliseconds on the monotonic clock, so a step of the wall clock does not age pending records.
int64_t monotonic_ms()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

cm_link::cm_link(int fd, cm_linkKind kind) : fd_(fd), kind_(kind), outer_(t_link)
{
	struct sockaddr_in a = {};
	socklen_t n = sizeof(a);
	// Only an IPv4 peer is recorded; otherwise peerIp_ stays empty and peerPort_ stays 0.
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
	// Example: with 8 records pending, a ninth drops the first, the others move down one, and the
	// new record goes last.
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
	// Records older than CM_LINK_ANSWER_MS no longer count, but they stay until they are answered
	// or pushed out.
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
	// Only four types are recorded; any further type reads as not taken before every time.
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

bool cm_linkWrote(int fd, const void *buf, size_t len)
{
	// Frames shorter than 12 bytes, or on a descriptor with no link on this thread, pass without
	// being recorded.
	if (len < 12 || fd < 0)
		return true;
	cm_link *l = cm_linkOf(fd);
	if (!l)
		return true;
	const auto *p = static_cast<const unsigned char *>(buf);
	// A payload that cannot be remembered refuses the frame, and its type is not recorded. The
	// type is the first four bytes read big-endian.
	if (len > 12 && !cm_seenOwnRecord(p + 12, len - 12))
		return false;
	l->sent((uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]});
	return true;
}

bool cm_linkIsOwnPayload(const unsigned char *payload, size_t len)
{
	return cm_seenOwnPayload(payload, len);
}

size_t cm_linkOwnBlocks()
{
	return cm_seenOwnBlocks();
}

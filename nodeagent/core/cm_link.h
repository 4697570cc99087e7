// What the agent knows of a TCP connection it dispatches frames from: who
// opened it, the peer the kernel connected it to, and the node's own
// messages on it that still wait for their answer. The message rules
// (cm_rules.h) decide on this record, never on what a frame says.
#ifndef NODEAGENT_CM_LINK_H
#define NODEAGENT_CM_LINK_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "cm_seen.h"

enum class cm_linkKind {
	Accepted, // a peer connected to the node's port
	Opened,   // the node connected to the master's port
};

// The longest time the node waits for the answer to one of its messages
// (the exchange of a connection the master opened lasts at most as long).
constexpr int CM_LINK_ANSWER_MS = 60000;

// Lives as long as the connection is served on this thread: the frames read
// from fd on this thread are judged by it, and the frames the node writes
// to fd (cm_writeAll) are recorded as waiting for their answer. Links nest:
// a handler that opens a second connection to the master gets a link of
// its own for it.
class cm_link {
public:
	// The peer's address and port as the kernel reports them.
	cm_link(int fd, cm_linkKind kind);
	// Tests: a peer given outright (a socket pair has no address).
	cm_link(int fd, cm_linkKind kind, const std::string &peerIp, int peerPort);
	~cm_link();
	cm_link(const cm_link &) = delete;
	cm_link &operator=(const cm_link &) = delete;

	int fd() const { return fd_; }
	cm_linkKind kind() const { return kind_; }
	const std::string &peerIp() const { return peerIp_; }
	int peerPort() const { return peerPort_; }

	// The node wrote a message of this type on the link.
	void sent(uint32_t type);
	// Whether a message of this type was sent, not answered yet and not
	// older than CM_LINK_ANSWER_MS.
	bool waiting(uint32_t type) const;
	bool waitingAny() const;
	// Its answer came (or an answer to everything, RES_NAK).
	void answered(uint32_t type);
	void answeredAll();
	// Whether a message of this type was taken on the link before; records
	// that it is now (for the messages the node takes once per connection).
	bool takenBefore(uint32_t type);
	// A frame on the link was sealed wrongly for the node's keys: it did not
	// open to its type's shape, or it was the node's own output sent back.
	// The master never sends one; on a connection the master's address
	// opened, it is the end of that connection.
	void failedTry() { failedTry_ = true; }
	bool hadFailedTry() const { return failedTry_; }

	// The master's payload the rules let through on the link and whose
	// handler runs now: it is remembered once the handler took it
	// (cm_rules.cpp).
	struct taking {
		bool active = false;
		uint64_t keyId = 0;
		cm_blockPrint print;
		int kind = 0;
		bool hasVersion = false;
		int carrier = 0;
		std::string version;
		uint64_t content = 0;
	};
	taking inFlight;

private:
	struct pending {
		uint32_t type;
		int64_t at; // monotonic ms
	};
	static constexpr int kMaxPending = 8;
	int fd_;
	cm_linkKind kind_;
	std::string peerIp_;
	int peerPort_ = 0;
	pending pending_[kMaxPending] = {};
	int count_ = 0;
	uint32_t takenOnce_[4] = {};
	int takenCount_ = 0;
	bool failedTry_ = false;
	cm_link *outer_;
	friend cm_link *cm_linkOf(int fd);
};

// This thread's link of fd (the innermost), nullptr when there is none.
cm_link *cm_linkOf(int fd);
// A whole frame of len bytes is about to be written to fd (called by
// cm_writeAll). The payload of a frame the node writes on a connection it
// serves (every connection whose frames are judged has a link) is
// remembered block by block under the key that sealed it (cm_seen.h), for
// as long as the node holds that key. False when it cannot be remembered:
// the frame is then not written.
bool cm_linkWrote(int fd, const void *buf, size_t len);
// Whether this payload is the node's own output coming back: payloads are
// sealed 16 bytes at a time, each block alone, so any run of blocks the
// node sealed opens under the key it sealed them with, whichever message
// they came from and in whatever order they are put. A payload of two or
// more blocks all sealed by the node under one key, or a one-block payload
// the node sent whole, proves nothing (cm_seenOwnPayload).
bool cm_linkIsOwnPayload(const unsigned char *payload, size_t len);
// The different blocks one key's memory holds at most (cm_seen.h).
constexpr size_t CM_LINK_OWN_BLOCKS = CM_SEEN_OWN_BLOCKS_MAX;
// How many different blocks are remembered (tests).
size_t cm_linkOwnBlocks();

#endif

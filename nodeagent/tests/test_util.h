// Helpers of the agent's unit tests.
#ifndef NODEAGENT_TESTS_TEST_UTIL_H
#define NODEAGENT_TESTS_TEST_UTIL_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "cm_link.h"

using Bytes = std::vector<unsigned char>;

// A folder of its own under the test's working directory, removed at the end.
class TempDir {
public:
	TempDir();
	~TempDir();
	const std::string &path() const { return path_; }
	std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
	std::string path_;
};

// Runs argv (no shell) and returns its exit status; -1 when it could not run.
// stdin_path/stdout_path redirect the program's input and output when given.
int run_program(const std::vector<std::string> &argv, const std::string &stdin_path = "",
		const std::string &stdout_path = "");
std::string read_file(const std::string &path);
// The file's lines without their line ends; none when it cannot be read.
std::vector<std::string> read_lines(const std::string &path);
void write_file(const std::string &path, const std::string &data);

// The radio of Wi-Fi unit u in the simulated driver: sets wl<u>_ifname and
// writes the driver's state file /tmp/.wl/<ifname> (inside a node only).
void wl_radio(int unit, const std::string &ifname, const std::string &state);

// read(2) on fd, started again when it ends with EINTR: on Linux a read
// from a socket with a receive timeout ends so when the process is stopped
// and continued (an overloaded runner, a debugger), with nothing lost.
ssize_t read_intr(int fd, void *buf, size_t n);
// Exactly n bytes from fd; false when the peer closed, the receive timed out
// or failed first (what came is consumed all the same).
bool read_full(int fd, void *buf, size_t n);
// Waits up to ms until n bytes can be read from fd and copies them without
// taking them; false when the peer closed first or they did not come.
bool peek_full(int fd, void *buf, size_t n, int ms = 10000);

// Binds fd to the loopback on a port the system picks; a holds the address
// (false when it could not be bound).
bool bind_loopback(int fd, struct sockaddr_in *a);

// A local daemon on a stream socket at path: takes the connections waiting
// now and keeps each one's text, read to its end.
class LocalDaemon {
public:
	explicit LocalDaemon(const char *path);
	~LocalDaemon();
	LocalDaemon(const LocalDaemon &) = delete;
	LocalDaemon &operator=(const LocalDaemon &) = delete;
	bool ok() const { return ok_; }
	std::vector<std::string> received();

private:
	const char *path_;
	int fd_ = -1;
	bool ok_ = false;
};

// A frame header as the agent writes it (type, length, checksum).
Bytes header(uint32_t type, uint32_t len, uint32_t crc = 0);

// An element of a key-exchange text: header (type, length, the value's
// checksum) and value; lenOverride, when not negative, is the length the
// header states instead of the value's.
Bytes element(uint32_t type, const Bytes &value, int64_t lenOverride = -1);
// plain encrypted under the 32-byte key as the agent's peers do it.
Bytes aes(const unsigned char *key, const Bytes &plain);

// A listening socket on the master's port 127.0.0.1:7788 (address reused;
// a failed bind is a test failure).
int listen_master_port();

// A master on 127.0.0.1:7788 for one connection, taken within 10 s: reads
// one frame (header and stated length), writes the answer's pieces (each
// separately, a little apart) and reads what the node sends after them
// until it closes; with no answer it closes at once.
class FakeMaster {
public:
	explicit FakeMaster(std::vector<Bytes> answer);
	~FakeMaster();
	FakeMaster(const FakeMaster &) = delete;
	FakeMaster &operator=(const FakeMaster &) = delete;
	// Until the connection is over (or no node came within 10 s).
	void wait();
	// Stops waiting for a connection (one taken is still served) and waits.
	void stop();
	Bytes request;
	Bytes after; // what the node wrote after the answer
	bool connected = false;

private:
	void serve();
	int lfd_;
	std::vector<Bytes> answer_;
	std::thread thread_;
	std::atomic<bool> stop_{false};
};

// A master on 127.0.0.1:7788 for one connection after another until
// stop(): reads one frame on each and answers the first `answers` of them
// with the bare header of the next type (REQ_RPT with RSP_RPT,
// REQ_CHANGED_CONFIG with RSP_CHANGED_CONFIG, ...); later connections are
// closed unanswered.
class ReplyingMaster {
public:
	explicit ReplyingMaster(int answers = 1 << 30);
	~ReplyingMaster();
	ReplyingMaster(const ReplyingMaster &) = delete;
	ReplyingMaster &operator=(const ReplyingMaster &) = delete;
	// Stops taking connections (one taken is still served) and waits.
	void stop();
	std::vector<Bytes> requests; // each connection's frame, in order

private:
	void serve();
	int lfd_;
	int answers_;
	std::thread thread_;
	std::atomic<bool> stop_{false};
};

// A connected stream pair: the agent gets sv[0]; the test is the peer at
// sv[1], which does not block when nothing was written.
struct SockPair {
	int sv[2];
	SockPair();
	~SockPair();
	SockPair(const SockPair &) = delete;
	SockPair &operator=(const SockPair &) = delete;
	// What the agent wrote so far (up to 8 KiB).
	Bytes written() const;
	// The peer sends b whole (a test failure otherwise).
	void peerSends(const Bytes &b) const;
};

// The master's connection on which the node takes a frame of this type
// (cm_rules.h), as this thread's link of fd: the connection the master
// opened for the exchanges it opens and its announcements, the node's
// connection to the master's port, the answered message sent, for answers.
// The master is the one the agent knows (10.77.0.1 when it knows none).
std::unique_ptr<cm_link> master_link(int fd, int type);

#endif

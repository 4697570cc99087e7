// For fuzz targets that drive the agent through its sockets: a node of the
// target's own. fuzz_private_node() (from LLVMFuzzerInitialize, before any
// thread starts) gives the process a private /tmp (fuzz_private_tmp.h), a
// fresh tmpfs on /run (and so /var/run: the IPC socket, the local daemons'
// sockets) and a network namespace of its own with only its loopback up, so
// that nothing the agent sends or listens on meets the machine's own
// sockets. It needs root, as the namespace runner does.
//
// The peers a target plays: FuzzMaster, the master on 127.0.0.1:7788 that
// reads each message the node sends and checks it (the frame's length, and
// a text that opens under the session key is one whole JSON text within the
// message bound), and FuzzDaemon, a local daemon's socket that checks each
// text it is sent the same way. A failed check stops the target at the end
// of the input (fuzz_peers_checked, __builtin_trap on the input's thread)
// so that libFuzzer keeps the input.
#ifndef NODEAGENT_TESTS_FUZZ_PRIVATE_NODE_H
#define NODEAGENT_TESTS_FUZZ_PRIVATE_NODE_H

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <json-c/json.h>

#include "cm_dispatch.h"
#include "cm_frame.h"
#include "cm_keys.h"
#include "fuzz_private_tmp.h"

inline void fuzz_private_node(int *argc, char ***argv, const char *target)
{
	fuzz_private_tmp(argc, argv, target);
	if (mount("fuzz-run", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "size=16m,mode=0755") != 0) {
		std::fprintf(stderr, "%s: a private /run (needs root): %s\n", target, std::strerror(errno));
		std::exit(2);
	}
	if (unshare(CLONE_NEWNET) != 0) {
		std::fprintf(stderr, "%s: a private network namespace (needs root): %s\n", target,
			     std::strerror(errno));
		std::exit(2);
	}
	const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	struct ifreq ifr {};
	std::snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "lo");
	if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &ifr) != 0 ||
	    (ifr.ifr_flags |= IFF_UP | IFF_RUNNING, ioctl(fd, SIOCSIFFLAGS, &ifr)) != 0) {
		std::fprintf(stderr, "%s: loopback of the private network: %s\n", target, std::strerror(errno));
		std::exit(2);
	}
	close(fd);
}

// For targets whose code signals processes by name or signals process 1
// (the firmware service's cancel restarts the router): a PID namespace of
// the target's own, with its own /proc (call after fuzz_private_node(),
// before any thread starts). Process 1 of that namespace is a small
// keeper that waits for the fuzzer (process 2, which returns from here):
// what the agent sends process 1 from inside reaches only the keeper,
// which ignores it; what comes from outside (a stop) is passed on to the
// fuzzer. The keeper and the process that started the target end with
// the fuzzer's status, and the namespace ends with the starting process.
inline void fuzz_private_pids(const char *target)
{
	static pid_t s_child;
	if (unshare(CLONE_NEWPID) != 0) {
		std::fprintf(stderr, "%s: a private PID namespace (needs root): %s\n", target, std::strerror(errno));
		std::exit(2);
	}
	// Waits for s_child and ends as it ended.
	auto wait_and_end = [](bool reap_all) {
		for (;;) {
			int st = 0;
			const pid_t p = waitpid(reap_all ? -1 : s_child, &st, 0);
			if (p < 0 && errno == EINTR)
				continue;
			if (p < 0)
				_exit(2);
			if (p != s_child)
				continue;
			if (WIFEXITED(st))
				_exit(WEXITSTATUS(st));
			signal(WTERMSIG(st), SIG_DFL);
			raise(WTERMSIG(st));
			_exit(128 + WTERMSIG(st));
		}
	};
	s_child = fork();
	if (s_child < 0) {
		std::fprintf(stderr, "%s: fork: %s\n", target, std::strerror(errno));
		std::exit(2);
	}
	if (s_child > 0) {
		// The starting process: a stop from outside goes to the keeper.
		struct sigaction sa {};
		sa.sa_handler = [](int sig) { kill(s_child, sig); };
		for (int sig : {SIGINT, SIGTERM, SIGHUP})
			sigaction(sig, &sa, nullptr);
		wait_and_end(false);
	}
	// Process 1 of the namespace (its parent, outside, shows as 0).
	if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
		_exit(2);
	if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
		std::fprintf(stderr, "%s: /proc of the private PID namespace: %s\n", target, std::strerror(errno));
		_exit(2);
	}
	const pid_t keeper = getpid();
	s_child = fork();
	if (s_child < 0)
		_exit(2);
	if (s_child > 0) {
		struct sigaction sa {};
		sa.sa_flags = SA_SIGINFO;
		sa.sa_sigaction = [](int sig, siginfo_t *si, void *) {
			// A sender outside the namespace shows as process 0.
			if (si->si_pid == 0)
				kill(s_child, sig);
		};
		for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2})
			sigaction(sig, &sa, nullptr);
		wait_and_end(true);
	}
	if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != keeper)
		_exit(2);
}

// True when text (len bytes, no NUL inside) is one whole JSON text and
// nothing else.
inline bool fuzz_whole_json(const char *text, size_t len)
{
	json_tokener *tok = json_tokener_new();
	if (!tok)
		return false;
	json_object *o = json_tokener_parse_ex(tok, text, static_cast<int>(len));
	const bool whole = o && json_tokener_get_error(tok) == json_tokener_success &&
			   json_tokener_get_parse_end(tok) == len;
	json_object_put(o);
	json_tokener_free(tok);
	return whole;
}

// Reads exactly n bytes within the socket's time limit.
inline bool fuzz_read_all(int fd, unsigned char *p, size_t n)
{
	while (n > 0) {
		const ssize_t r = read(fd, p, n);
		if (r < 0 && errno == EINTR)
			continue;
		if (r <= 0)
			return false;
		p += r;
		n -= static_cast<size_t>(r);
	}
	return true;
}

inline void fuzz_timeouts(int fd, int ms)
{
	struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
	setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
	setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

// A failed check on a peer's thread, kept until the input's own thread
// stops the target (fuzz_peers_checked): a trap on another thread could
// race with the end of the input and go unreported.
inline std::atomic<bool> &fuzz_peer_failed()
{
	static std::atomic<bool> failed{false};
	return failed;
}

// Checks one message text the node sent: whole JSON within bound bytes.
inline void fuzz_check_text(const char *text, size_t bound)
{
	const size_t len = std::strlen(text);
	if (len > bound || !fuzz_whole_json(text, len)) {
		std::fprintf(stderr, "fuzz: the node sent a text of %zu bytes that is no whole JSON text "
				     "within %zu: %.200s\n", len, bound, text);
		fuzz_peer_failed() = true;
	}
}

// A thread serving a listening socket until stop: serve(fd) per connection.
class FuzzServer {
public:
	virtual ~FuzzServer() { stop(); }
	// Nothing being served and no connection waiting.
	bool idle() const
	{
		struct pollfd p = {lfd_, POLLIN, 0};
		return !busy_ && poll(&p, 1, 0) == 0;
	}
	void start()
	{
		if (lfd_ >= 0 && !thread_.joinable())
			thread_ = std::thread([this] { loop(); });
	}
	void stop()
	{
		stop_ = true;
		if (thread_.joinable())
			thread_.join();
		stop_ = false;
	}
	bool ok() const { return lfd_ >= 0; }

protected:
	virtual void serve(int fd) = 0;
	int lfd_ = -1;

private:
	void loop()
	{
		while (!stop_) {
			struct pollfd p = {lfd_, POLLIN, 0};
			if (poll(&p, 1, 20) <= 0)
				continue;
			busy_ = true;
			const int fd = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
			if (fd >= 0) {
				fuzz_timeouts(fd, 3000);
				serve(fd);
				close(fd);
			}
			busy_ = false;
		}
	}
	std::thread thread_;
	std::atomic<bool> stop_{false};
	std::atomic<bool> busy_{false};
};

// At the end of an input: waits (a second at most) until the peers have
// taken what the node sent them, then stops the target on the input's own
// thread when a peer's check failed.
inline void fuzz_peers_checked(std::initializer_list<const FuzzServer *> peers)
{
	for (int i = 0; i < 1000; ++i) {
		bool idle = true;
		for (const FuzzServer *p : peers)
			idle = idle && p->idle();
		if (idle)
			break;
		usleep(1000);
	}
	if (fuzz_peer_failed())
		__builtin_trap();
}

// The master on 127.0.0.1:7788: one frame per connection; the text under
// the session key is checked; answered (when answer is set) with the bare
// header of the reply type (type + 1), then read until the node closes.
class FuzzMaster : public FuzzServer {
public:
	FuzzMaster()
	{
		lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		int on = 1;
		setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
		struct sockaddr_in a = {};
		a.sin_family = AF_INET;
		a.sin_port = htons(7788);
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		if (bind(lfd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(lfd_, 64) != 0) {
			close(lfd_);
			lfd_ = -1;
		}
	}
	std::atomic<bool> answer{true};
	std::atomic<int> frames{0};

protected:
	void serve(int fd) override
	{
		unsigned char h[TLV_HEADER_LEN];
		if (!fuzz_read_all(fd, h, sizeof(h)))
			return;
		const tlv_fields f = tlv_read(h);
		if (f.len > CM_TCP_BUF_LEN) {
			std::fprintf(stderr, "fuzz: the node sent a frame of %u bytes\n", f.len);
			fuzz_peer_failed() = true;
			return;
		}
		std::vector<unsigned char> payload(f.len);
		if (f.len && !fuzz_read_all(fd, payload.data(), f.len))
			return;
		++frames;
		if (f.len) {
			if (crc32_raw(0, payload.data(), static_cast<int>(f.len)) != f.crc) {
				std::fprintf(stderr, "fuzz: the node sent frame %u with a wrong checksum\n", f.type);
				fuzz_peer_failed() = true;
			}
			cm_keyPair kp;
			if (cm_copySessionKeys(&kp)) {
				unsigned char *plain = cm_aesDecryptMsg(kp.current, kp.hasOther ? kp.other : nullptr,
									 payload.data(), static_cast<int>(f.len));
				if (plain)
					fuzz_check_text(reinterpret_cast<char *>(plain), CM_TCP_TEXT_MAX);
				std::free(plain);
				cm_clearKeyPair(&kp);
			}
		}
		if (answer) {
			unsigned char r[TLV_HEADER_LEN];
			tlv_write(r, f.type + 1, 0, 0);
			if (write(fd, r, sizeof(r)) != static_cast<ssize_t>(sizeof(r)))
				return;
		}
		shutdown(fd, SHUT_WR);
		unsigned char rest[512];
		while (read(fd, rest, sizeof(rest)) > 0) {
		}
	}
};

// A local daemon's socket at path: each connection's text, read to its end,
// is checked (whole JSON within bound).
class FuzzDaemon : public FuzzServer {
public:
	FuzzDaemon(const char *path, size_t bound) : bound_(bound)
	{
		unlink(path);
		lfd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
		struct sockaddr_un a = {};
		a.sun_family = AF_UNIX;
		std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", path);
		if (bind(lfd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(lfd_, 64) != 0) {
			close(lfd_);
			lfd_ = -1;
		}
	}
	std::atomic<int> texts{0};

protected:
	void serve(int fd) override
	{
		std::string text;
		char buf[4096];
		ssize_t n;
		while (text.size() <= bound_ + 1 && (n = read(fd, buf, sizeof(buf))) > 0)
			text.append(buf, static_cast<size_t>(n));
		if (text.empty())
			return; // a sender that gave up before writing
		++texts;
		// What a daemon gets ends at its first NUL, as the daemon reads it.
		fuzz_check_text(text.c_str(), bound_);
	}

private:
	size_t bound_;
};

#endif

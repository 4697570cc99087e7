/*
 * Helpers for the agent's unit tests: a throwaway folder, running a program, file and socket I/O,
 * building frames, and fake masters on the master's TCP port. FakeMaster and ReplyingMaster open
 * the listening socket in their constructor and run serve on a thread. Their destructor stops and
 * joins that thread before closing the socket. The result fields are filled by that thread, so
 * they are read once wait or stop has joined it. Frames are read as a 12-byte header, then as many
 * body bytes as tlv_read says the header states.
 */
#include "test_util.h"

#include "cm_context.h"
#include "cm_discovery.h"
#include "cm_dispatch.h"
#include "cm_link.h"
#include "cm_rules.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <poll.h>
#include <sys/un.h>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <sstream>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cm_agent.h"
#include "cm_crypto.h"
#include "cm_frame.h"
#include "nvram.h"

TempDir::TempDir()
{
	// mkdtemp needs a writable array whose six X's it replaces. The template is relative, so the
	// folder is made in the working directory, and getcwd turns it into an absolute path_. When
	// mkdtemp fails, path_ stays empty.
	char tmpl[] = "nodeagent-test.XXXXXX";
	char *p = mkdtemp(tmpl);
	if (p) {
		char *cwd = getcwd(nullptr, 0);
		path_ = std::string(cwd) + "/" + p;
		std::free(cwd);
	}
}

TempDir::~TempDir()
{
	if (path_.empty())
		return;
	// FTW_DEPTH visits entries before their folder, so each directory is already empty when remove
	// reaches it. FTW_PHYS removes links instead of following them. 8 caps the descriptors nftw
	// holds open.
	nftw(
		path_.c_str(),
		[](const char *f, const struct stat *, int, struct FTW *) { return remove(f); }, 8,
		FTW_DEPTH | FTW_PHYS);
}

int run_program(const std::vector<std::string> &argv, const std::string &stdin_path,
		const std::string &stdout_path)
{
	// execvp wants a null-terminated char* array; these pointers borrow argv's strings, which
	// outlive the call.
	std::vector<char *> args;
	for (const auto &a : argv)
		args.push_back(const_cast<char *>(a.c_str()));
	args.push_back(nullptr);
	pid_t pid = fork();
	if (pid < 0)
		return -1;
	// Only _exit is used in the child. A failed redirection exits 126 and a failed exec exits 127,
	// so the caller cannot tell these apart from a program that returns the same codes.
	if (pid == 0) {
		if (!stdin_path.empty()) {
			int fd = open(stdin_path.c_str(), O_RDONLY);
			if (fd < 0 || dup2(fd, 0) < 0)
				_exit(126);
		}
		if (!stdout_path.empty()) {
			int fd = open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
			if (fd < 0 || dup2(fd, 1) < 0)
				_exit(126);
		}
		// The child's error output is discarded.
		int devnull = open("/dev/null", O_WRONLY);
		if (devnull >= 0)
			dup2(devnull, 2);
		execvp(args[0], args.data());
		_exit(127);
	}
	int st = 0;
	if (waitpid(pid, &st, 0) < 0)
		return -1;
	// A child ended by a signal also gives -1.
	return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Opened without waiting: a FIFO where a file was expected (what a broken
// write leaves in place of the configuration, say) reads as what is in it
// now, so that the check after it fails instead of waiting for a writer.
std::string read_file(const std::string &path)
{
	const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0)
		return std::string();
	std::string out;
	char buf[65536];
	for (;;) {
		const ssize_t n = read(fd, buf, sizeof(buf));
		// Only EINTR retries. An empty FIFO ends the loop, either with 0 when it has no writer or
		// with EAGAIN when it has one.
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		out.append(buf, static_cast<size_t>(n));
	}
	close(fd);
	return out;
}

void write_file(const std::string &path, const std::string &data)
{
	// Failures are not reported: an unopened stream writes nothing.
	std::ofstream f(path, std::ios::binary | std::ios::trunc);
	f << data;
}


std::vector<std::string> read_lines(const std::string &path)
{
	std::istringstream in(read_file(path));
	std::vector<std::string> out;
	std::string l;
	// A final line end yields no empty last line.
	while (std::getline(in, l))
		out.push_back(l);
	return out;
}

Bytes header(uint32_t type, uint32_t len, uint32_t crc)
{
	Bytes h(12);
	tlv_write(h.data(), type, len, crc);
	return h;
}

SockPair::SockPair()
{
	// sv[1] is non-blocking so written() returns empty rather than hanging when the agent wrote
	// nothing.
	socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
	fcntl(sv[1], F_SETFL, O_NONBLOCK);
}

SockPair::~SockPair()
{
	close(sv[0]);
	close(sv[1]);
}

Bytes SockPair::written() const
{
	Bytes out(8192);
	ssize_t n = recv(sv[1], out.data(), out.size(), 0);
	// A single recv: a -1 (EAGAIN) or a 0 both give an empty result. Anything beyond 8192 bytes
	// waits for the next call.
	out.resize(n > 0 ? static_cast<size_t>(n) : 0);
	return out;
}

void SockPair::peerSends(const Bytes &b) const
{
	// ASSERT_EQ fails the test but returns only from peerSends.
	ASSERT_EQ(write(sv[1], b.data(), b.size()), static_cast<ssize_t>(b.size()));
}

void wl_radio(int unit, const std::string &ifname, const std::string &state)
{
	nvram_set(("wl" + std::to_string(unit) + "_ifname").c_str(), ifname.c_str());
	// mkdir failing because the folder already exists is ignored.
	mkdir("/tmp/.wl", 0755);
	write_file("/tmp/.wl/" + ifname, state);
}

ssize_t read_intr(int fd, void *buf, size_t n)
{
	ssize_t r;
	do
		r = read(fd, buf, n);
	while (r < 0 && errno == EINTR);
	return r;
}

bool read_full(int fd, void *buf, size_t n)
{
	auto *p = static_cast<unsigned char *>(buf);
	for (size_t got = 0; got < n;) {
		const ssize_t r = read_intr(fd, p + got, n - got);
		if (r <= 0)
			return false;
		got += static_cast<size_t>(r);
	}
	return true;
}

bool peek_full(int fd, void *buf, size_t n, int ms)
{
	// Retries every 5 ms, and the checks come before sleeping. For example, ms = 10000 allows
	// about 2001 peeks. A short peek keeps waiting; a 0 means the peer closed.
	for (int waited = 0;; waited += 5) {
		const ssize_t r = recv(fd, buf, n, MSG_PEEK | MSG_DONTWAIT);
		if (r == static_cast<ssize_t>(n))
			return true;
		if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) || waited >= ms)
			return false;
		usleep(5000);
	}
}

bool bind_loopback(int fd, struct sockaddr_in *a)
{
	*a = {};
	a->sin_family = AF_INET;
	// The port stays 0 from the zeroing, so the system picks one, and getsockname writes it back
	// into a.
	a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (bind(fd, reinterpret_cast<sockaddr *>(a), sizeof(*a)) != 0)
		return false;
	socklen_t al = sizeof(*a);
	return getsockname(fd, reinterpret_cast<sockaddr *>(a), &al) == 0;
}

LocalDaemon::LocalDaemon(const char *path) : path_(path)
{
	std::filesystem::create_directories("/var/run");
	// Removes a leftover socket file, which would otherwise make bind fail.
	unlink(path);
	fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_un a{};
	a.sun_family = AF_UNIX;
	// The last byte stays zero from a{}, so the path is terminated; longer paths are cut.
	std::strncpy(a.sun_path, path, sizeof(a.sun_path) - 1);
	ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 && listen(fd_, 8) == 0;
}

LocalDaemon::~LocalDaemon()
{
	if (fd_ >= 0)
		close(fd_);
	// path_ is the caller's pointer, not a copy, so that string must outlive the daemon.
	unlink(path_);
}

std::vector<std::string> LocalDaemon::received()
{
	std::vector<std::string> out;
	for (;;) {
		pollfd p{fd_, POLLIN, 0};
		// A zero timeout takes only connections already waiting. Each one is read until its client
		// closes, so a client that never closes blocks here.
		if (poll(&p, 1, 0) != 1)
			break;
		const int c = accept(fd_, nullptr, nullptr);
		if (c < 0)
			break;
		std::string text;
		char buf[512];
		ssize_t n;
		while ((n = read(c, buf, sizeof(buf))) > 0)
			text.append(buf, static_cast<size_t>(n));
		close(c);
		out.push_back(text);
	}
	return out;
}

namespace {

// Reads n bytes (fewer when the peer closes first).
Bytes read_exact(int fd, size_t n)
{
	Bytes out;
	unsigned char c[4096];
	while (out.size() < n) {
		const ssize_t r = read_intr(fd, c, std::min(sizeof(c), n - out.size()));
		if (r <= 0)
			break;
		out.insert(out.end(), c, c + r);
	}
	return out;
}

} // namespace

Bytes element(uint32_t type, const Bytes &value, int64_t lenOverride)
{
	Bytes e(12);
	// The header may state a length other than the value's, but the checksum always covers the
	// actual value.
	const uint32_t len = lenOverride >= 0 ? static_cast<uint32_t>(lenOverride) : static_cast<uint32_t>(value.size());
	tlv_write(e.data(), type, len, crc32_raw(0, value.data(), static_cast<int>(value.size())));
	e.insert(e.end(), value.begin(), value.end());
	return e;
}

Bytes aes(const unsigned char *key, const Bytes &plain)
{
	int n = 0;
	unsigned char *c = aes_encrypt(key, plain.data(), static_cast<unsigned>(plain.size()), &n);
	Bytes out(c, c + n);
	// aes_encrypt returns an allocated buffer of n bytes, freed here after copying.
	std::free(c);
	return out;
}

int listen_master_port()
{
	const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	int on = 1;
	// Address reuse lets successive tests bind the fixed port again.
	setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
	struct sockaddr_in a = {};
	a.sin_family = AF_INET;
	a.sin_port = htons(CM_MASTER_TCP_PORT);
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
	listen(fd, 4);
	return fd;
}

FakeMaster::FakeMaster(std::vector<Bytes> answer) : answer_(std::move(answer))
{
	lfd_ = listen_master_port();
	// lfd_ is set before the thread starts, since serve polls on it.
	thread_ = std::thread([this] { serve(); });
}

FakeMaster::~FakeMaster()
{
	stop();
	close(lfd_);
}

void FakeMaster::wait()
{
	if (thread_.joinable())
		thread_.join();
}

void FakeMaster::stop()
{
	stop_ = true;
	wait();
}

void FakeMaster::serve()
{
	struct pollfd p = {lfd_, POLLIN, 0};
	// At most 100 polls of 100 ms (10 s), checking stop_ between them. After a stop or a timeout,
	// revents has no POLLIN and serve returns.
	for (int waited = 0; !stop_ && waited < 10000; waited += 100)
		if (poll(&p, 1, 100) > 0)
			break;
	if (!(p.revents & POLLIN))
		return;
	const int fd = accept(lfd_, nullptr, nullptr);
	if (fd < 0)
		return;
	connected = true;
	// Header and stated length read plainly (the node's own reader takes
	// some request types as bare headers).
	request = read_exact(fd, 12);
	if (request.size() == 12) {
		// The body is the header's stated length, or less if the node closes first.
		const Bytes body = read_exact(fd, tlv_read(request.data()).len);
		request.insert(request.end(), body.begin(), body.end());
	}
	if (!answer_.empty()) {
		for (const Bytes &piece : answer_) {
			cm_writeAll(fd, piece.data(), piece.size());
			// Pieces go out 30 ms apart so the node receives them as separate reads.
			usleep(30000);
		}
		unsigned char c[256];
		ssize_t r;
		// Blocks until the node closes its side.
		while ((r = read(fd, c, sizeof(c))) > 0)
			after.insert(after.end(), c, c + r);
	}
	close(fd);
}

ReplyingMaster::ReplyingMaster(int answers) : answers_(answers)
{
	lfd_ = listen_master_port();
	thread_ = std::thread([this] { serve(); });
}

ReplyingMaster::~ReplyingMaster()
{
	stop();
	close(lfd_);
}

void ReplyingMaster::stop()
{
	stop_ = true;
	if (thread_.joinable())
		thread_.join();
}

void ReplyingMaster::serve()
{
	while (!stop_) {
		struct pollfd p = {lfd_, POLLIN, 0};
		// The 50 ms timeout bounds how long a stop waits for the loop to notice stop_.
		if (poll(&p, 1, 50) <= 0)
			continue;
		const int fd = accept(lfd_, nullptr, nullptr);
		if (fd < 0)
			continue;
		Bytes frame = read_exact(fd, 12);
		if (frame.size() == 12) {
			const Bytes body = read_exact(fd, tlv_read(frame.data()).len);
			frame.insert(frame.end(), body.begin(), body.end());
			// requests counts every earlier connection, short ones included, so only the first
			// answers_ connections are answered.
			if (static_cast<int>(requests.size()) < answers_) {
				// The answer is a bare header: the request's type plus one, length 0 and checksum
				// 0.
				const Bytes answer = header(tlv_read(frame.data()).type + 1, 0);
				cm_writeAll(fd, answer.data(), answer.size());
				unsigned char c[256];
				// Drains until the node closes, so the node sees the answer before the socket goes
				// away.
				while (read(fd, c, sizeof(c)) > 0) {
				}
			}
		}
		requests.push_back(frame);
		close(fd);
	}
}

std::unique_ptr<cm_link> master_link(int fd, int type)
{
	// Sets the agent's master address, which stays set for later code in the process.
	if (cm_getMasterIp().empty())
		cm_setMasterIp("10.77.0.1");
	const std::string master = cm_getMasterIp();
	const cm_msgRule *r = cm_findMsgRule(type);
	// Types with no rule, or not taken as answers, get an Accepted link with port 40000. Answer
	// types get an Opened link to the master port, with the answered type (REQ_LEVEL when answers
	// is negative) recorded as sent.
	if (!r || r->from != cm_from::Answer)
		return std::unique_ptr<cm_link>(new cm_link(fd, cm_linkKind::Accepted, master, 40000));
	std::unique_ptr<cm_link> l(new cm_link(fd, cm_linkKind::Opened, master, CM_MASTER_TCP_PORT));
	l->sent(static_cast<uint32_t>(r->answers < 0 ? REQ_LEVEL : r->answers));
	return l;
}

#include "cm_daemon_sock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "cm_holders.h"
#include "cm_log.h"

int cm_sendToDaemonSocket(const char *path, const char *text, const char *caller)
{
	if (!path || !text)
		return 0;
	sockaddr_un a{};
	if (std::strlen(path) >= sizeof(a.sun_path))
		return 0;
	Fd s;
	s.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (s.fd < 0) {
		cm_log(caller, __LINE__, "ipc socket error!\n");
		return 0;
	}
	const int flags = fcntl(s.fd, F_GETFL);
	if (flags < 0) {
		cm_log(caller, __LINE__, "F_GETFL error!\n");
		return 0;
	}
	if (fcntl(s.fd, F_SETFL, flags | O_NONBLOCK) < 0) {
		cm_log(caller, __LINE__, "F_SETFL error!\n");
		return 0;
	}
	a.sun_family = AF_UNIX;
	std::memcpy(a.sun_path, path, std::strlen(path));
	if (connect(s.fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) < 0) {
		// A stream socket whose daemon has a full queue answers EAGAIN at
		// once: the connection was not made and the text is dropped.
		if (errno != EINPROGRESS) {
			cm_log(caller, __LINE__, "ipc connect error\n");
			return 0;
		}
		pollfd p{s.fd, POLLOUT, 0};
		int r;
		do
			r = poll(&p, 1, CM_DAEMON_CONNECT_TIMEOUT_MS);
		while (r < 0 && errno == EINTR);
		if (r <= 0) {
			cm_log(caller, __LINE__, "ipc connect error\n");
			return 0;
		}
	}
	int err = 0;
	socklen_t len = sizeof(err);
	if (getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0)
		cm_log(caller, __LINE__, "getsockopt(SO_ERROR): %s\n", std::strerror(errno));
	// The socket stays non-blocking: a daemon that does not read makes the
	// write fail instead of holding the thread.
	const size_t n = std::strlen(text);
	const ssize_t w = send(s.fd, text, n, MSG_NOSIGNAL);
	if (w < 0 || static_cast<size_t>(w) != n) {
		cm_log(caller, __LINE__, "error writing:%s\n", w < 0 ? std::strerror(errno) : "short write");
		return 0;
	}
	return 1;
}

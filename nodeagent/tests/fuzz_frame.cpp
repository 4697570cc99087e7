// Frames from the network: the framed reader and the dispatcher (with the
// key messages behind it) on arbitrary bytes. The handlers behind the
// dispatcher keep their lists and the platform's records under /tmp: the
// target runs with a private one (fuzz_private_tmp.h).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "cm_agent.h"
#include "cm_dispatch.h"
#include "cm_frame.h"
#include "cm_keys.h"
#include "fuzz_private_tmp.h"
#include "test_util.h"

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	fuzz_private_tmp(argc, argv, "fuzz_frame");
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool once = [] {
		unsigned char k[32];
		std::memset(k, 0x42, sizeof(k));
		cm_installSessionKey(k);
		return true;
	}();
	(void)once;
	int sv[2];
	if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv) < 0)
		return 0;
	// The reader: whatever fits in the socket, then the peer closes.
	size_t off = 0;
	while (off < size) {
		ssize_t n = send(sv[1], data + off, size - off, MSG_DONTWAIT | MSG_NOSIGNAL);
		if (n <= 0)
			break;
		off += static_cast<size_t>(n);
	}
	shutdown(sv[1], SHUT_WR);
	// The frames come from the master, on the connection the rules take
	// their type on.
	const auto link = master_link(sv[0], size >= 4 ? static_cast<int>(((uint32_t{data[0]} << 24) | (uint32_t{data[1]} << 16) | (uint32_t{data[2]} << 8) | data[3])) : 0);
	std::vector<unsigned char> buf(CM_TCP_BUF_LEN);
	const int n = read_tcp_message(sv[0], buf.data(), CM_TCP_BUF_LEN);
	if (n > 0 && n <= CM_TCP_BUF_LEN) {
		bool failed = false;
		cm_packetProcessEx(sv[0], buf.data(), n, &cm_ctx, nullptr, &failed);
	}
	// The dispatcher on the raw input as one buffer too.
	if (size <= CM_TCP_BUF_LEN) {
		bool failed = false;
		cm_packetProcessEx(sv[0], data, static_cast<int>(size), &cm_ctx, nullptr, &failed);
	}
	close(sv[0]);
	close(sv[1]);
	return 0;
}

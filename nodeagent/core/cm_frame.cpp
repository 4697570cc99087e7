#include "cm_frame.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cm_crypto.h"
#include "cm_log.h"

namespace {

// Slicing-by-8 tables of the reflected CRC-32 (polynomial 0xEDB88320):
// row 0 is the classic byte table, row k advances a byte k more places.
using CrcTables = std::array<std::array<uint32_t, 256>, 8>;
constexpr CrcTables make_crc_tables()
{
	CrcTables t{};
	for (uint32_t i = 0; i < 256; ++i) {
		uint32_t c = i;
		for (int k = 0; k < 8; ++k)
			c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
		t[0][i] = c;
	}
	for (int k = 1; k < 8; ++k)
		for (uint32_t i = 0; i < 256; ++i)
			t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
	return t;
}
constexpr CrcTables kCrc = make_crc_tables();

uint32_t get_le32(const unsigned char *p)
{
	return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

uint32_t get_be32(const unsigned char *p)
{
	return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void put_be32(unsigned char *p, uint32_t v)
{
	p[0] = static_cast<unsigned char>(v >> 24);
	p[1] = static_cast<unsigned char>(v >> 16);
	p[2] = static_cast<unsigned char>(v >> 8);
	p[3] = static_cast<unsigned char>(v);
}

// Requests that are complete as a bare header whatever their length word says.
bool bare_request(uint32_t type)
{
	switch (type) {
	case 20: // REQ_GKEY
	case 23: // REQ_GREKEY
	case 34: // REQ_COST
	case 43: // REQ_SREKEY
	case 59: // REQ_LEVEL
		return true;
	default:
		return false;
	}
}

constexpr int kMaxRetries = 3;

} // namespace

tlv_fields tlv_read(const unsigned char *p)
{
	return tlv_fields{get_be32(p), get_be32(p + 4), get_be32(p + 8)};
}

void tlv_write(unsigned char *p, uint32_t type, uint32_t len, uint32_t crc)
{
	put_be32(p, type);
	put_be32(p + 4, len);
	put_be32(p + 8, crc);
}

unsigned crc32_raw(unsigned start, const unsigned char *data, int length)
{
	uint32_t crc = start;
	if (!data || length <= 0)
		return crc;
	size_t n = static_cast<size_t>(length);
	// Eight bytes per step; the same value as one byte at a time.
	while (n >= 8) {
		const uint32_t one = get_le32(data) ^ crc;
		const uint32_t two = get_le32(data + 4);
		crc = kCrc[7][one & 0xFF] ^ kCrc[6][(one >> 8) & 0xFF] ^ kCrc[5][(one >> 16) & 0xFF] ^
		      kCrc[4][one >> 24] ^ kCrc[3][two & 0xFF] ^ kCrc[2][(two >> 8) & 0xFF] ^
		      kCrc[1][(two >> 16) & 0xFF] ^ kCrc[0][two >> 24];
		data += 8;
		n -= 8;
	}
	while (n--)
		crc = kCrc[0][(crc ^ *data++) & 0xFFu] ^ (crc >> 8);
	return crc;
}

unsigned char *cm_aesEncryptMsg(const unsigned char *key, int type, const char *text, int textLen,
				int *outLen)
{
	if (outLen)
		*outLen = 0;
	if (!key) {
		CM_LOG("key is NULL !!!\n");
		return nullptr;
	}
	if (textLen < 0 || (!text && textLen > 0))
		return nullptr;
	int cipherLen = 0;
	unsigned char *cipher = aes_encrypt(key, reinterpret_cast<const unsigned char *>(text),
					    static_cast<unsigned>(textLen), &cipherLen);
	if (!cipher) {
		CM_LOG("Failed to aes_encrypt() !!!\n");
		return nullptr;
	}
	auto *msg = static_cast<unsigned char *>(std::calloc(1, static_cast<size_t>(cipherLen) + TLV_HEADER_LEN));
	if (!msg) {
		CM_LOG("Failed to MALLOC() !!!\n");
		std::free(cipher);
		return nullptr;
	}
	tlv_write(msg, static_cast<uint32_t>(type), static_cast<uint32_t>(cipherLen),
		  crc32_raw(0, cipher, cipherLen));
	std::memcpy(msg + TLV_HEADER_LEN, cipher, cipherLen);
	std::free(cipher);
	CM_LOG("msgLen(%d) encLen(%d)\n", textLen, cipherLen);
	if (outLen)
		*outLen = cipherLen + TLV_HEADER_LEN;
	return msg;
}

unsigned char *cm_aesDecryptMsg(const unsigned char *key, const unsigned char *key1,
				const unsigned char *cipher, int cipherLen)
{
	if (!key) {
		CM_LOG("key is NULL !!!\n");
		return nullptr;
	}
	if (cipherLen < 0 || (!cipher && cipherLen > 0))
		return nullptr;
	int plainLen = 0;
	unsigned char *plain = aes_decrypt(key, cipher, static_cast<unsigned>(cipherLen), &plainLen);
	if (plain)
		return plain;
	CM_LOG("Failed to aes_decrypt() by key!!!\n");
	if (!key1) {
		CM_LOG("key1 is NULL !!!\n");
		return nullptr;
	}
	plain = aes_decrypt(key1, cipher, static_cast<unsigned>(cipherLen), &plainLen);
	if (!plain)
		CM_LOG("Failed to aes_decrypt() by key1!!!\n");
	return plain;
}

namespace {

std::atomic<int> g_frameTimeoutMs{CM_FRAME_TIMEOUT_MS};

// The deadline of the exchange running on this thread, for its connection.
struct exchange_deadline {
	int fd = -1;
	int64_t at = 0;
};
thread_local exchange_deadline t_exchange;

int64_t monotonic_ms()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The socket's receive timeout in ms (0: none): each silent wait of that
// length counts as one EAGAIN, as a blocking read would.
int receive_timeout_ms(int fd)
{
	struct timeval tv = {};
	socklen_t len = sizeof(tv);
	if (getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len) < 0)
		return 0;
	return static_cast<int>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
}

enum class wait_result { ready, silent, late };

// Waits until fd is readable, for at most the socket's receive timeout and
// never past the deadline.
wait_result wait_readable(int fd, int64_t deadline, int rcvTimeoutMs)
{
	for (;;) {
		const int64_t left = deadline - monotonic_ms();
		if (left <= 0)
			return wait_result::late;
		int ms = static_cast<int>(std::min<int64_t>(left, INT32_MAX));
		if (rcvTimeoutMs > 0 && rcvTimeoutMs < ms)
			ms = rcvTimeoutMs;
		struct pollfd p = {fd, POLLIN, 0};
		const int r = poll(&p, 1, ms);
		if (r > 0)
			return wait_result::ready;
		if (r < 0 && errno == EINTR)
			continue;
		if (r < 0)
			return wait_result::ready; // the read reports the error
		if (ms == left)
			return wait_result::late;
		return wait_result::silent;
	}
}

} // namespace

void cm_setFrameTimeoutMs(int ms)
{
	g_frameTimeoutMs = ms > 0 ? ms : CM_FRAME_TIMEOUT_MS;
}

cm_exchangeDeadline::cm_exchangeDeadline(int fd, int ms)
{
	t_exchange.fd = fd;
	t_exchange.at = monotonic_ms() + ms;
}

cm_exchangeDeadline::~cm_exchangeDeadline()
{
	t_exchange.fd = -1;
	t_exchange.at = 0;
}

int read_tcp_message(int fd, unsigned char *buf, int bufLen)
{
	if (!buf || bufLen < TLV_HEADER_LEN)
		return -1;
	// A whole frame must arrive within its own deadline and within the
	// deadline of its connection's exchange: a peer that trickles bytes
	// cannot hold the reader (and its thread) for as long as it likes.
	int64_t deadline = monotonic_ms() + g_frameTimeoutMs.load();
	if (t_exchange.fd == fd && t_exchange.at < deadline)
		deadline = t_exchange.at;
	const int rcvTimeoutMs = receive_timeout_ms(fd);
	// Exactly one frame is taken off the connection: the header, then the
	// length it states. What the peer sent behind it stays in the socket
	// for the next call. Frame sizes are computed in 64 bits: a length word
	// near 2^32 must not wrap around into a small frame.
	uint64_t want = TLV_HEADER_LEN;
	uint64_t received = 0;
	int eagain = 0;
	bool late = false;
	for (;;) {
		if (received == want) {
			if (want > TLV_HEADER_LEN)
				return static_cast<int>(received);
			const tlv_fields h = tlv_read(buf);
			if (bare_request(h.type) || h.len == 0)
				return TLV_HEADER_LEN;
			want = uint64_t{h.len} + TLV_HEADER_LEN;
			if (want > static_cast<uint64_t>(bufLen)) {
				CM_LOG("total len(%llu) execeeds received buffer len(%d)!\n",
				       static_cast<unsigned long long>(want), bufLen);
				return -2;
			}
			continue;
		}
		const wait_result w = wait_readable(fd, deadline, rcvTimeoutMs);
		if (w == wait_result::late) {
			late = true;
			break;
		}
		ssize_t n = -1;
		if (w == wait_result::silent) {
			errno = EAGAIN;
		} else {
			n = read(fd, buf + received, static_cast<size_t>(want - received));
		}
		if (n < 0) {
			if (errno == EINTR) {
				CM_LOG("errno == EINTR\n");
				continue;
			}
			if (errno == EAGAIN || errno == EWOULDBLOCK) {
				++eagain;
				if (eagain < kMaxRetries) {
					CM_LOG("errno == EAGAIN, retries(%d) continue\n", eagain);
					continue;
				}
				CM_LOG("errno == EAGAIN, retries(%d) >= MAX_RETRIES\n", eagain);
				break;
			}
			CM_LOG("Failed to socket read(%d)!\n", errno);
			break;
		}
		if (n == 0)
			break;
		received += static_cast<uint64_t>(n);
	}
	if (late)
		CM_LOG("frame not complete in time (%llu of %llu bytes)\n",
		       static_cast<unsigned long long>(received), static_cast<unsigned long long>(want));
	if (received > 0)
		return 0;
	CM_LOG("Failed to socket read()!\n");
	return -1;
}

bool cm_writeAll(int fd, const void *buf, size_t len)
{
	const auto *p = static_cast<const unsigned char *>(buf);
	while (len > 0) {
		ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		p += n;
		len -= static_cast<size_t>(n);
	}
	return true;
}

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
#include <sys/time.h>
#include <unistd.h>

#include "cm_crypto.h"
#include "cm_link.h"
#include "cm_log.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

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

namespace {

// Eight bytes per step; the same value as one byte at a time.
uint32_t crc32_tables(uint32_t crc, const unsigned char *data, size_t n)
{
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

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define CM_CRC_CLMUL 1

// One 128-bit lane x folded forward by the distance the constants k stand
// for, onto the next lane.
__attribute__((target("pclmul,sse4.1"))) inline __m128i crc_fold(__m128i x, __m128i k, __m128i next)
{
	const __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
	const __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
	return _mm_xor_si128(_mm_xor_si128(hi, lo), next);
}

// 64 bytes and more with carry-less multiplication: four 128-bit lanes are
// folded forward 512 bits at a time, then into one lane, which is reduced
// to 64 and then (Barrett) to 32 bits. The constants are powers of x modulo
// the polynomial in the reflected bit order: x^(512+32) and x^(512-32) for
// the four-lane fold, x^(128+32) and x^(128-32) for one lane, x^64 for the
// step to 64 bits, and the polynomial with its Barrett quotient. What is
// left after the last whole 16 bytes goes through the tables.
// crc32_clmul_lanes goes on from four lanes that already hold everything
// before buf.
__attribute__((target("pclmul,sse4.1"))) uint32_t crc32_clmul_lanes(__m128i x1, __m128i x2, __m128i x3,
								__m128i x4, const unsigned char *buf,
								size_t len)
{
	const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
	const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
	const __m128i k5 = _mm_set_epi64x(0, 0x0163cd6124);
	const __m128i poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);
	const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);

	while (len >= 64) {
		const __m128i a1 = _mm_clmulepi64_si128(x1, k1k2, 0x00);
		const __m128i a2 = _mm_clmulepi64_si128(x2, k1k2, 0x00);
		const __m128i a3 = _mm_clmulepi64_si128(x3, k1k2, 0x00);
		const __m128i a4 = _mm_clmulepi64_si128(x4, k1k2, 0x00);
		x1 = _mm_clmulepi64_si128(x1, k1k2, 0x11);
		x2 = _mm_clmulepi64_si128(x2, k1k2, 0x11);
		x3 = _mm_clmulepi64_si128(x3, k1k2, 0x11);
		x4 = _mm_clmulepi64_si128(x4, k1k2, 0x11);
		x1 = _mm_xor_si128(_mm_xor_si128(x1, a1),
				   _mm_loadu_si128(reinterpret_cast<const __m128i *>(buf)));
		x2 = _mm_xor_si128(_mm_xor_si128(x2, a2),
				   _mm_loadu_si128(reinterpret_cast<const __m128i *>(buf + 16)));
		x3 = _mm_xor_si128(_mm_xor_si128(x3, a3),
				   _mm_loadu_si128(reinterpret_cast<const __m128i *>(buf + 32)));
		x4 = _mm_xor_si128(_mm_xor_si128(x4, a4),
				   _mm_loadu_si128(reinterpret_cast<const __m128i *>(buf + 48)));
		buf += 64;
		len -= 64;
	}
	// Four lanes into one, then whole 16-byte blocks.
	x1 = crc_fold(x1, k3k4, x2);
	x1 = crc_fold(x1, k3k4, x3);
	x1 = crc_fold(x1, k3k4, x4);
	while (len >= 16) {
		x1 = crc_fold(x1, k3k4, _mm_loadu_si128(reinterpret_cast<const __m128i *>(buf)));
		buf += 16;
		len -= 16;
	}
	// 128 bits to 64.
	x2 = _mm_clmulepi64_si128(x1, k3k4, 0x10);
	x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2);
	x2 = _mm_srli_si128(x1, 4);
	x1 = _mm_and_si128(x1, low32);
	x1 = _mm_xor_si128(_mm_clmulepi64_si128(x1, k5, 0x00), x2);
	// Barrett reduction to 32 bits.
	x2 = _mm_and_si128(x1, low32);
	x2 = _mm_clmulepi64_si128(x2, poly, 0x10);
	x2 = _mm_and_si128(x2, low32);
	x2 = _mm_clmulepi64_si128(x2, poly, 0x00);
	x1 = _mm_xor_si128(x1, x2);
	const uint32_t folded = static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
	return crc32_tables(folded, buf, len);
}

__attribute__((target("pclmul,sse4.1"))) uint32_t crc32_clmul(uint32_t crc, const unsigned char *buf,
							  size_t len)
{
	__m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(buf));
	const __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(buf + 16));
	const __m128i x3 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(buf + 32));
	const __m128i x4 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(buf + 48));
	x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(static_cast<int>(crc)));
	return crc32_clmul_lanes(x1, x2, x3, x4, buf + 64, len - 64);
}

// 128 bytes and more with 256-bit carry-less multiplication (512-bit folds
// were tried: the checksum gained a little, but the cipher run beside them
// measured about 15% slower, and 512-bit registers lower the clock of the
// whole core on many CPUs): four
// 256-bit lanes are folded forward 1024 bits at a time (x^(1024+32) and
// x^(1024-32)); then the lanes at 0 and 32 are folded onto those at 64 and
// 96 by the 512-bit distance, which leaves the four 128-bit lanes above.
__attribute__((target("avx2,vpclmulqdq,pclmul,sse4.1"))) inline __m256i crc_fold256(__m256i z, __m256i k,
										__m256i next)
{
	return _mm256_xor_si256(_mm256_xor_si256(_mm256_clmulepi64_epi128(z, k, 0x00),
						 _mm256_clmulepi64_epi128(z, k, 0x11)),
				next);
}

__attribute__((target("avx2,vpclmulqdq,pclmul,sse4.1"))) uint32_t crc32_vclmul256(uint32_t crc,
										  const unsigned char *buf,
										  size_t len)
{
	const __m256i k1024 = _mm256_set_epi64x(0x014a7fe880, 0x01e88ef372, 0x014a7fe880, 0x01e88ef372);
	const __m256i k512 = _mm256_set_epi64x(0x01c6e41596, 0x0154442bd4, 0x01c6e41596, 0x0154442bd4);
#define CRC_LOAD256(p) _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p))
	__m256i z1 = _mm256_xor_si256(CRC_LOAD256(buf), _mm256_set_epi64x(0, 0, 0, crc));
	__m256i z2 = CRC_LOAD256(buf + 32);
	__m256i z3 = CRC_LOAD256(buf + 64);
	__m256i z4 = CRC_LOAD256(buf + 96);
	buf += 128;
	len -= 128;
	while (len >= 128) {
		z1 = crc_fold256(z1, k1024, CRC_LOAD256(buf));
		z2 = crc_fold256(z2, k1024, CRC_LOAD256(buf + 32));
		z3 = crc_fold256(z3, k1024, CRC_LOAD256(buf + 64));
		z4 = crc_fold256(z4, k1024, CRC_LOAD256(buf + 96));
		buf += 128;
		len -= 128;
	}
#undef CRC_LOAD256
	z3 = crc_fold256(z1, k512, z3);
	z4 = crc_fold256(z2, k512, z4);
	alignas(32) __m128i lanes[4];
	_mm256_store_si256(reinterpret_cast<__m256i *>(lanes), z3);
	_mm256_store_si256(reinterpret_cast<__m256i *>(lanes + 2), z4);
	return crc32_clmul_lanes(lanes[0], lanes[1], lanes[2], lanes[3], buf, len);
}

bool cpu_has_clmul()
{
	static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
	return has;
}

bool cpu_has_vclmul256()
{
	static const bool has = cpu_has_clmul() && __builtin_cpu_supports("avx2") &&
				__builtin_cpu_supports("vpclmulqdq");
	return has;
}
#endif

// The widest way crc32_raw may take (tests take each in turn).
std::atomic<int> g_crcWidest{256};

} // namespace

unsigned crc32_raw(unsigned start, const unsigned char *data, int length)
{
	if (!data || length <= 0)
		return start;
	const size_t n = static_cast<size_t>(length);
#ifdef CM_CRC_CLMUL
	const int widest = g_crcWidest.load(std::memory_order_relaxed);
	if (n >= 128 && widest >= 256 && cpu_has_vclmul256())
		return crc32_vclmul256(start, data, n);
	if (n >= 64 && widest >= 128 && cpu_has_clmul())
		return crc32_clmul(start, data, n);
#endif
	return crc32_tables(start, data, n);
}

int crc32_setWidestForTest(int bits)
{
	g_crcWidest = bits;
#ifdef CM_CRC_CLMUL
	if (bits >= 256 && cpu_has_vclmul256())
		return 256;
	if (bits >= 128 && cpu_has_clmul())
		return 128;
#endif
	return 0;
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
	// The cipher text goes straight behind the header of the frame.
	const size_t cap = static_cast<size_t>(textLen) + 16 + TLV_HEADER_LEN;
	auto *msg = static_cast<unsigned char *>(std::malloc(cap));
	if (!msg) {
		CM_LOG("Failed to MALLOC() !!!\n");
		return nullptr;
	}
	const int cipherLen = aes_encrypt_to(key, reinterpret_cast<const unsigned char *>(text),
					     static_cast<unsigned>(textLen), msg + TLV_HEADER_LEN,
					     cap - TLV_HEADER_LEN);
	if (cipherLen < 0) {
		CM_LOG("Failed to aes_encrypt() !!!\n");
		std::free(msg);
		return nullptr;
	}
	tlv_write(msg, static_cast<uint32_t>(type), static_cast<uint32_t>(cipherLen),
		  crc32_raw(0, msg + TLV_HEADER_LEN, cipherLen));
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
	// The node's message on a connection whose frames the rules judge: its
	// answer is awaited from now on. What the node cannot remember having
	// sealed is not sent.
	if (!cm_linkWrote(fd, buf, len)) {
		errno = ENOBUFS;
		return false;
	}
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

void cm_setSockTimeouts(int fd, int seconds)
{
	struct timeval tv = {};
	tv.tv_sec = seconds;
	setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
	setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

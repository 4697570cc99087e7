// Frames between the node, its master and the other nodes: a 12-byte header
// (type, payload length, payload CRC; each 32-bit big-endian) and a payload,
// normally an AES-256-ECB encrypted JSON text.
#ifndef NODEAGENT_CM_FRAME_H
#define NODEAGENT_CM_FRAME_H

#include <cstddef>
#include <cstdint>

struct tlv_header {
	uint32_t type; // network byte order on the wire
	uint32_t len;
	uint32_t crc;
};
static_assert(sizeof(tlv_header) == 12, "tlv_header is 12 bytes on the wire");

constexpr int TLV_HEADER_LEN = 12;
constexpr int CM_TCP_BUF_LEN = 32768;

// The host-order view of a header at p (at least 12 bytes).
struct tlv_fields {
	uint32_t type;
	uint32_t len;
	uint32_t crc;
};
tlv_fields tlv_read(const unsigned char *p);
void tlv_write(unsigned char *p, uint32_t type, uint32_t len, uint32_t crc);

// Reflected CRC-32 (polynomial 0xEDB88320) with no initial or final
// inversion; every caller starts at 0.
unsigned crc32_raw(unsigned start, const unsigned char *data, int length);
// Tests: crc32_raw uses no way wider than bits (256: 256-bit carry-less
// multiply, 128: 128-bit, 0: tables only; the default is the widest the
// CPU has). Returns the width it will actually use.
int crc32_setWidestForTest(int bits);

unsigned char *cm_aesEncryptMsg(const unsigned char *key, int type, const char *text, int textLen,
				int *outLen);
unsigned char *cm_aesDecryptMsg(const unsigned char *key, const unsigned char *key1,
				const unsigned char *cipher, int cipherLen);

// Reads exactly one frame from a connected TCP socket into buf; bytes the
// peer sent behind it stay in the socket for the next call.
//  > 0  the frame's length (12 for a bare header)
//  0    the connection closed or failed after some bytes, or the frame was
//       not whole within its deadline
//  -1   nothing could be read
//  -2   the header announces a frame larger than bufLen
// A frame must be whole within CM_FRAME_TIMEOUT_MS of the call, and within
// the deadline of an exchange on the same descriptor (below).
int read_tcp_message(int fd, unsigned char *buf, int bufLen);

// Longest time for one whole frame (three silent receive timeouts).
constexpr int CM_FRAME_TIMEOUT_MS = 15000;
// Tests shorten it; 0 or less restores the default.
void cm_setFrameTimeoutMs(int ms);

// While it lives, every frame read on this thread from fd must be whole
// before ms from now: the bound of a whole exchange on one connection.
class cm_exchangeDeadline {
public:
	cm_exchangeDeadline(int fd, int ms);
	~cm_exchangeDeadline();
	cm_exchangeDeadline(const cm_exchangeDeadline &) = delete;
	cm_exchangeDeadline &operator=(const cm_exchangeDeadline &) = delete;
};

// Writes all of buf to a socket, without SIGPIPE; true when everything went.
bool cm_writeAll(int fd, const void *buf, size_t len);

// Receive and send timeout of every connected socket (seconds).
constexpr int CM_SOCK_TIMEOUT = 5;
void cm_setSockTimeouts(int fd, int seconds);

#endif

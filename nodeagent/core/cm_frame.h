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

unsigned char *cm_aesEncryptMsg(const unsigned char *key, int type, const char *text, int textLen,
				int *outLen);
unsigned char *cm_aesDecryptMsg(const unsigned char *key, const unsigned char *key1,
				const unsigned char *cipher, int cipherLen);

// Reads one frame from a connected TCP socket into buf.
//  > 0  bytes in buf, beginning with a whole frame (12 for a bare header)
//  0    the connection closed or failed after some bytes
//  -1   nothing could be read
//  -2   the header announces a frame larger than bufLen
int read_tcp_message(int fd, unsigned char *buf, int bufLen);

// Writes all of buf to a socket, without SIGPIPE; true when everything went.
bool cm_writeAll(int fd, const void *buf, size_t len);

#endif

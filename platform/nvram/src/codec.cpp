// The encoding of settings the defaults table marks as stored encoded: the
// prefix "enc:" and the text in base64 (RFC 4648, padded). It only keeps the
// text from being read at a glance; it is no protection. The empty text
// encodes as itself.
#include <cstring>
#include <string>

#include "nvram.h"

namespace {

const char kPrefix[] = "enc:";
constexpr size_t kPrefixLen = sizeof kPrefix - 1;
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(unsigned char c)
{
	if (c >= 'A' && c <= 'Z')
		return c - 'A';
	if (c >= 'a' && c <= 'z')
		return c - 'a' + 26;
	if (c >= '0' && c <= '9')
		return c - '0' + 52;
	if (c == '+')
		return 62;
	if (c == '/')
		return 63;
	return -1;
}

// Strict base64: length a multiple of 4, '=' only as the last one or two.
bool decode(const char *in, size_t len, std::string &out)
{
	out.clear();
	if (len % 4 != 0)
		return false;
	for (size_t i = 0; i < len; i += 4) {
		bool last = i + 4 == len;
		int v[4];
		int pad = 0;
		for (int j = 0; j < 4; j++) {
			unsigned char c = static_cast<unsigned char>(in[i + j]);
			if (c == '=' && last && j >= 2) {
				v[j] = 0;
				pad++;
				continue;
			}
			if (pad > 0)
				return false; // data after padding
			v[j] = sextet(c);
			if (v[j] < 0)
				return false;
		}
		// Bits that padding drops must be zero: one text, one encoding.
		if ((pad == 2 && (v[1] & 0x0f) != 0) || (pad == 1 && (v[2] & 0x03) != 0))
			return false;
		unsigned long n = (static_cast<unsigned long>(v[0]) << 18) |
				  (static_cast<unsigned long>(v[1]) << 12) |
				  (static_cast<unsigned long>(v[2]) << 6) | static_cast<unsigned long>(v[3]);
		out += static_cast<char>((n >> 16) & 0xff);
		if (pad < 2)
			out += static_cast<char>((n >> 8) & 0xff);
		if (pad < 1)
			out += static_cast<char>(n & 0xff);
	}
	return true;
}

} // namespace

extern "C" int pw_enc(const char *plain, char *out, int flag)
{
	(void)flag; // one encoding for every flag value
	if (out == nullptr)
		return -1;
	out[0] = '\0';
	if (plain == nullptr)
		return -1;
	size_t len = std::strlen(plain);
	if (len == 0)
		return 0;
	if (len > (NVRAM_ENC_MAXLEN - 1 - kPrefixLen) / 4 * 3)
		return -1;
	std::string enc(kPrefix);
	const unsigned char *p = reinterpret_cast<const unsigned char *>(plain);
	for (size_t i = 0; i < len; i += 3) {
		unsigned long n = static_cast<unsigned long>(p[i]) << 16;
		if (i + 1 < len)
			n |= static_cast<unsigned long>(p[i + 1]) << 8;
		if (i + 2 < len)
			n |= p[i + 2];
		enc += kAlphabet[(n >> 18) & 63];
		enc += kAlphabet[(n >> 12) & 63];
		enc += i + 1 < len ? kAlphabet[(n >> 6) & 63] : '=';
		enc += i + 2 < len ? kAlphabet[n & 63] : '=';
	}
	std::memcpy(out, enc.c_str(), enc.size() + 1);
	return 0;
}

extern "C" int pw_dec(const char *encoded, char *out, int size, int flag)
{
	(void)flag;
	if (out == nullptr || size <= 0)
		return -1;
	out[0] = '\0';
	if (encoded == nullptr)
		return -1;
	if (encoded[0] == '\0')
		return 0;
	if (std::strncmp(encoded, kPrefix, kPrefixLen) != 0)
		return -1;
	const char *body = encoded + kPrefixLen;
	std::string plain;
	// pw_enc never writes the bare prefix: the empty text stays empty.
	if (body[0] == '\0' || !decode(body, std::strlen(body), plain))
		return -1;
	// A NUL inside would cut the text short: not a text we wrote.
	if (plain.find('\0') != std::string::npos)
		return -1;
	if (plain.size() + 1 > static_cast<size_t>(size))
		return -1;
	std::memcpy(out, plain.c_str(), plain.size() + 1);
	return 0;
}

// MAC address and hexadecimal text conversions.
#include "shared.h"

#include <cstdio>

namespace {

int hexval(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

} // namespace

// Parses six two-digit hex bytes, each followed by ':' or '-' except the last. It returns 1 and
// writes e only when the whole text matches; otherwise it returns 0 and leaves e untouched.
extern "C" int ether_atoe(const char *a, unsigned char *e)
{
	if (!a || !e)
		return 0;
	unsigned char out[6];
	for (int i = 0; i < 6; ++i) {
		const int hi = hexval(a[0]);
		// Skipping the second digit after a bad first one keeps the read from going past a
		// terminator.
		const int lo = hi < 0 ? -1 : hexval(a[1]);
		if (hi < 0 || lo < 0)
			return 0;
		out[i] = static_cast<unsigned char>(hi << 4 | lo);
		a += 2;
		if (i < 5) {
			if (*a != ':' && *a != '-')
				return 0;
			++a;
		}
	}
	if (*a)
		return 0;
	for (int i = 0; i < 6; ++i)
		e[i] = out[i];
	return 1;
}

extern "C" char *ether_etoa(const unsigned char *e, char *a)
{
	if (!e || !a)
		return a;
	// a must hold 18 bytes: 17 characters plus the terminator.
	std::snprintf(a, 18, "%02X:%02X:%02X:%02X:%02X:%02X", e[0], e[1], e[2], e[3], e[4], e[5]);
	return a;
}

extern "C" char *hex2str(const unsigned char *hex, char *str, int len)
{
	static const char digits[] = "0123456789abcdef";
	if (!hex || !str)
		return str;
	int i = 0;
	for (; i < len; ++i) {
		str[2 * i] = digits[hex[i] >> 4];
		str[2 * i + 1] = digits[hex[i] & 0x0F];
	}
	// A zero or negative len leaves an empty string.
	str[2 * (i > 0 ? i : 0)] = '\0';
	return str;
}

// Small text helpers shared by the library's sources.
#ifndef POSRULE_TEXT_H
#define POSRULE_TEXT_H

#include <cstddef>
#include <cstring>

// Copies a text that ends at its first zero byte or after `max` characters,
// whichever comes first, into out (always terminated).
inline void copy_text(char *out, size_t out_size, const char *in, size_t max)
{
	if (out_size == 0)
		return;
	size_t n = strnlen(in, max);
	if (n >= out_size)
		n = out_size - 1;
	std::memcpy(out, in, n);
	out[n] = '\0';
}

#endif

/* String and address helpers. All accept NULL where noted. */
#ifndef VTOOLS_VSTR_H
#define VTOOLS_VSTR_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Removes leading and trailing white space of s in place (the text is moved
 * to the front of s). Returns s; NULL for NULL. */
char *v_trim(char *s);

/* A heap copy of s (free with free); NULL for NULL or no memory. */
char *v_strdup(const char *s);
/* A heap copy of at most n characters of s, NUL-terminated; NULL for NULL
 * or no memory. */
char *v_strndup(const char *s, size_t n);
/* A heap copy of n bytes at p with a NUL byte added after them; NULL for NULL
 * p (with n > 0) or no memory. */
void *v_memndup(const void *p, size_t n);

/* Appends src to the text in dst (a buffer of size bytes), cut to fit;
 * dst stays NUL-terminated. 0 when all of src fitted; -1 when it was cut or
 * dst is NULL, size is 0 or dst holds no NUL within size. */
int v_strcat(char *dst, size_t size, const char *src);

/* strcmp and strcasecmp that accept NULL: NULL equals NULL and sorts before
 * any text. */
int v_strcmp(const char *a, const char *b);
int v_strcasecmp(const char *a, const char *b);

/* The decimal number at the start of s as atoi reads it (leading white
 * space, a sign, digits), saturated to INT_MIN..INT_MAX; 0 for NULL or no
 * digits. */
int v_atoi(const char *s);
/* Strict form: the whole text (white space around allowed) must be one
 * decimal integer in int range. 0 with *out set, or -1. */
int v_atoi_strict(const char *s, int *out);

/* Writes the 6 bytes of mac as "AA:BB:CC:DD:EE:FF" (upper case) into buf
 * (at least 18 bytes). buf, or NULL for NULL arguments or a short buf. */
char *v_mac_str(const uint8_t *mac, char *buf, size_t size);
/* Reads "aa:bb:cc:dd:ee:ff" (':' or '-', either case) into mac[6].
 * 0, or -1 for anything else. */
int v_mac_parse(const char *s, uint8_t *mac);

/* The 4-byte IPv4 address at addr (network order) as dotted text in buf (at
 * least 16 bytes). buf, or NULL for NULL arguments or a short buf. */
char *v_ip4_str(const void *addr, char *buf, size_t size);
/* The 16-byte IPv6 address at addr as text in buf (at least 46 bytes). buf,
 * or NULL. */
char *v_ip6_str(const void *addr, char *buf, size_t size);

/* 1 when the 4 (or 16) bytes at addr are all zero (the unspecified address)
 * or addr is NULL; else 0. */
int v_ip4_isAny(const void *addr);
int v_ip6_isAny(const void *addr);

#ifdef __cplusplus
}
#endif

#endif

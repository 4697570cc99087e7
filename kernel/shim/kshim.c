// SPDX-License-Identifier: GPL-2.0
/* User-space implementations behind kshim.h. */
#define _GNU_SOURCE
#include "kshim.h"
#include <arpa/inet.h>
#include <time.h>

// Stands in for kernel services so module C code can run in user space. printk writes into a
// growing in-memory log guarded by log_lock, and tests read it with kshim_log_text and empty it
// with kshim_log_clear. Every allocation call goes through one malloc-based path that
// kshim_fail_alloc_after can make fail once. String, number and address helpers map onto the C
// library and return kernel-style negative error codes. Calls to kshim_warn are counted
// atomically, and the allocation budget is shared by every thread.
static pthread_mutex_t log_lock = PTHREAD_MUTEX_INITIALIZER;
static char *log_buf;
static size_t log_len, log_cap;
static int warn_count;
// -1 means no failure is forced; a value n >= 0 lets n more allocations succeed, fails the next
// one, then drops back to -1.
static int alloc_budget = -1;	/* allocations left before one fails */
static pthread_mutex_t alloc_lock = PTHREAD_MUTEX_INITIALIZER;

static void log_append(const char *text, size_t n)
{
	// The buffer grows to twice the size needed for the text plus its NUL; e.g. log_len 10 and n 5
	// give cap 32. If realloc fails, the new text is dropped and the old log stays whole.
	if (log_len + n + 1 > log_cap) {
		size_t cap = (log_len + n + 1) * 2;
		char *p = realloc(log_buf, cap);

		if (!p)
			return;
		log_buf = p;
		log_cap = cap;
	}
	memcpy(log_buf + log_len, text, n);
	log_len += n;
	log_buf[log_len] = '\0';
}

int printk(const char *fmt, ...)
{
	char stack[512], *text = stack;
	va_list ap;
	int n;

	va_start(ap, fmt);
	// n is the full length the text needs, so a result of 512 or more means the stack copy was
	// cut.
	n = vsnprintf(stack, sizeof(stack), fmt, ap);
	va_end(ap);
	if (n < 0)
		return n;
	if ((size_t)n >= sizeof(stack)) {
		text = malloc((size_t)n + 1);
		if (!text)
			return -ENOMEM;
		// The va_list is started again because the first vsnprintf used it up; the text is then
		// formatted into exactly n + 1 heap bytes.
		va_start(ap, fmt);
		vsnprintf(text, (size_t)n + 1, fmt, ap);
		va_end(ap);
	}
	{
		const char *body = text;

		// Skips each two-byte level prefix (\001 plus one level character), so only the message is
		// logged; a lone \001 at the end is kept.
		while (body[0] == '\001' && body[1])
			body += 2;
		pthread_mutex_lock(&log_lock);
		log_append(body, strlen(body));
		pthread_mutex_unlock(&log_lock);
		// With KSHIM_VERBOSE set to any value, the logged text is also echoed to stderr.
		if (getenv("KSHIM_VERBOSE"))
			fputs(body, stderr);
	}
	if (text != stack)
		free(text);
	// Returns the formatted length, which still counts any prefix bytes that were skipped.
	return n;
}

const char *kshim_log_text(void)
{
	// Before the first printk there is no buffer, so an empty string is returned instead of null.
	return log_buf ? log_buf : "";
}

void kshim_log_clear(void)
{
	pthread_mutex_lock(&log_lock);
	// Keeps the buffer and its capacity for reuse; only the length and the first byte are reset.
	log_len = 0;
	if (log_buf)
		log_buf[0] = '\0';
	pthread_mutex_unlock(&log_lock);
}

int kshim_warn(const char *file, int line)
{
	__atomic_add_fetch(&warn_count, 1, __ATOMIC_SEQ_CST);
	fprintf(stderr, "WARN_ON at %s:%d\n", file, line);
	// Returns 1 so the call can serve as a true condition.
	return 1;
}

int kshim_warn_count(void)
{
	return __atomic_load_n(&warn_count, __ATOMIC_SEQ_CST);
}

void kshim_fail_alloc_after(int n)
{
	pthread_mutex_lock(&alloc_lock);
	alloc_budget = n;
	pthread_mutex_unlock(&alloc_lock);
}

static bool alloc_allowed(void)
{
	bool ok = true;

	pthread_mutex_lock(&alloc_lock);
	// A budget of 0 fails exactly this call and disarms the counter, and a positive budget is
	// spent one call at a time. With kshim_fail_alloc_after(1), the first allocation succeeds, the
	// second fails and later ones succeed.
	if (alloc_budget == 0) {
		ok = false;
		alloc_budget = -1;
	} else if (alloc_budget > 0) {
		alloc_budget--;
	}
	pthread_mutex_unlock(&alloc_lock);
	return ok;
}

void *kmalloc(size_t size, gfp_t flags)
{
	void *p;

	if (!alloc_allowed())
		return NULL;
	// A zero size asks malloc for one byte, so that null from here only ever means failure.
	p = malloc(size ? size : 1);
	if (p && (flags & __GFP_ZERO))
		memset(p, 0, size);
	return p;
}

void *kzalloc(size_t size, gfp_t flags)
{
	return kmalloc(size, flags | __GFP_ZERO);
}

char *kasprintf(gfp_t flags, const char *fmt, ...)
{
	va_list ap;
	char *p;
	int n;

	va_start(ap, fmt);
	// A null buffer with size 0 only measures the text; the kmalloc that follows counts against
	// the failure budget.
	n = vsnprintf(NULL, 0, fmt, ap);
	va_end(ap);
	if (n < 0)
		return NULL;
	p = kmalloc((size_t)n + 1, flags);
	if (!p)
		return NULL;
	va_start(ap, fmt);
	vsnprintf(p, (size_t)n + 1, fmt, ap);
	va_end(ap);
	return p;
}

void *kmalloc_array(size_t n, size_t size, gfp_t flags)
{
	// Refuses any product that would overflow size_t, e.g. (SIZE_MAX / 2) * 4, before the budget
	// is touched.
	if (size && n > SIZE_MAX / size)
		return NULL;
	return kmalloc(n * size, flags);
}

void *kcalloc(size_t n, size_t size, gfp_t flags)
{
	return kmalloc_array(n, size, flags | __GFP_ZERO);
}

void *krealloc(const void *p, size_t size, gfp_t flags)
{
	// Spends the same budget as kmalloc. The flags are ignored, so __GFP_ZERO has no effect here.
	if (!alloc_allowed())
		return NULL;
	return realloc((void *)p, size ? size : 1);
}

void *kmemdup(const void *src, size_t len, gfp_t flags)
{
	void *p = kmalloc(len, flags);

	if (p)
		memcpy(p, src, len);
	return p;
}

void kfree(const void *p)
{
	free((void *)p);
}

void *vmalloc(unsigned long size) { return kmalloc(size, GFP_KERNEL); }
void *vzalloc(unsigned long size) { return kzalloc(size, GFP_KERNEL); }
void vfree(const void *p) { free((void *)p); }
void *kvmalloc(size_t size, gfp_t flags) { return kmalloc(size, flags); }
void *kvzalloc(size_t size, gfp_t flags) { return kzalloc(size, flags); }
void kvfree(const void *p) { free((void *)p); }

ssize_t strscpy(char *dst, const char *src, size_t size)
{
	size_t n;

	// Returns the copied length, or -E2BIG when src does not fit with its NUL. Size 0 writes
	// nothing.
	if (size == 0)
		return -E2BIG;
	n = strnlen(src, size);
	// No NUL among the first size bytes: e.g. "abcd" with size 4 stores "abc".
	if (n == size) {
		memcpy(dst, src, size - 1);
		dst[size - 1] = '\0';
		return -E2BIG;
	}
	memcpy(dst, src, n + 1);
	return (ssize_t)n;
}

char *strnstr(const char *s, const char *find, size_t len)
{
	size_t n = strlen(find);

	if (n == 0)
		return (char *)s;
	// Compares only while at least n bytes of the len-byte window remain, and stops at the end of
	// s.
	while (len >= n && *s) {
		if (!memcmp(s, find, n))
			return (char *)s;
		s++;
		len--;
	}
	return NULL;
}

int vscnprintf(char *buf, size_t size, const char *fmt, va_list ap)
{
	int n;

	if (size == 0)
		return 0;
	n = vsnprintf(buf, size, fmt, ap);
	if (n < 0)
		return 0;
	// Returns the characters actually stored, not the length vsnprintf wanted: 10 characters into
	// 8 bytes gives 7.
	return (size_t)n >= size ? (int)(size - 1) : n;
}

int scnprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list ap;
	int n;

	va_start(ap, fmt);
	n = vscnprintf(buf, size, fmt, ap);
	va_end(ap);
	return n;
}

/* kstrto*: the whole text (one trailing newline allowed) or -EINVAL */
static int kshim_strtoll(const char *s, unsigned int base, long long *res,
			 bool is_unsigned)
{
	char *end;

	// Refuses null, empty and blank-led text, which strtoll would otherwise skip past, and a '-'
	// in an unsigned parse, which strtoull would wrap.
	if (!s || !*s || isspace((unsigned char)*s) || (is_unsigned && *s == '-'))
		return -EINVAL;
	errno = 0;
	if (is_unsigned)
		*res = (long long)strtoull(s, &end, (int)base);
	else
		*res = strtoll(s, &end, (int)base);
	if (errno == ERANGE)
		return -ERANGE;
	// Succeeds only when everything was parsed except at most one final newline: "12\n" passes,
	// while "12 " and "12\n\n" fail.
	if (end == s || (*end && !(end[0] == '\n' && !end[1])))
		return -EINVAL;
	return 0;
}

int kstrtol(const char *s, unsigned int base, long *res)
{
	long long v;
	int r = kshim_strtoll(s, base, &v, false);

	if (r)
		return r;
	if (v < LONG_MIN || v > LONG_MAX)
		return -ERANGE;
	*res = (long)v;
	return 0;
}

int kstrtoint(const char *s, unsigned int base, int *res)
{
	long long v;
	int r = kshim_strtoll(s, base, &v, false);

	if (r)
		return r;
	if (v < INT_MIN || v > INT_MAX)
		return -ERANGE;
	*res = (int)v;
	return 0;
}

int kstrtoul(const char *s, unsigned int base, unsigned long *res)
{
	long long v;
	int r = kshim_strtoll(s, base, &v, true);

	if (r)
		return r;
	// v holds the bits strtoull returned, so casting back gives the unsigned value for the range
	// check.
	if ((unsigned long long)v > ULONG_MAX)
		return -ERANGE;
	*res = (unsigned long)v;
	return 0;
}

int kstrtouint(const char *s, unsigned int base, unsigned int *res)
{
	long long v;
	int r = kshim_strtoll(s, base, &v, true);

	if (r)
		return r;
	if ((unsigned long long)v > UINT_MAX)
		return -ERANGE;
	*res = (unsigned int)v;
	return 0;
}

/*
 * inX_pton: parse srclen bytes (-1: up to the NUL) ending at delim (-1: the
 * whole text); 1 on success, 0 otherwise, as the kernel's.
 */
static int kshim_pton(int af, const char *src, int srclen, u8 *dst, int delim,
		      const char **end)
{
	char buf[64];
	// srclen -1 takes the whole string, and the copy stops at the first delim (or NUL) within
	// those bytes. Text of 64 bytes or more is refused before inet_pton sees it.
	size_t n = srclen < 0 ? strlen(src) : (size_t)srclen;
	const char *stop = memchr(src, delim < 0 ? '\0' : delim, n);
	size_t take = stop ? (size_t)(stop - src) : n;
	u8 out[16];

	if (take >= sizeof(buf))
		return 0;
	memcpy(buf, src, take);
	buf[take] = '\0';
	if (inet_pton(af, buf, out) != 1)
		return 0;
	// Only on success, writes 4 bytes for IPv4 or 16 for IPv6 and points end at the delimiter;
	// e.g. "fe80::2]:80" with ']' gives src + 7.
	memcpy(dst, out, af == AF_INET ? 4 : 16);
	if (end)
		*end = src + take;
	return 1;
}

int in4_pton(const char *src, int srclen, u8 *dst, int delim, const char **end)
{
	return kshim_pton(AF_INET, src, srclen, dst, delim, end);
}

int in6_pton(const char *src, int srclen, u8 *dst, int delim, const char **end)
{
	return kshim_pton(AF_INET6, src, srclen, dst, delim, end);
}

void msleep(unsigned int ms)
{
	// Splits the milliseconds into seconds and nanoseconds: 1500 ms becomes 1 s and 500000000 ns.
	struct timespec ts = { (time_t)(ms / 1000), (long)(ms % 1000) * 1000000L };

	nanosleep(&ts, NULL);
}

/*
 * Fuzzes the protocol heuristics and the token search: the first 4 bytes
 * choose the transport kind, direction, packet counters and preset flags;
 * the rest is the payload.  Every pointer the heuristics leave must lie in
 * the payload, and the Boyer-Moore search must agree with a plain search.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "xr.h"

static void check_in(const u8 *p, const u8 *start, size_t len)
{
	if (p && (p < start || p > start + len))
		abort();
}

static s32 plain_search(const u8 *t, s32 n, const u8 *p, s32 m, int nocase)
{
	s32 i, j;

	for (i = 0; i + m <= n; i++) {
		for (j = 0; j < m; j++) {
			u8 c = t[i + j];

			if (nocase && c >= 'A' && c <= 'Z')
				c += 32;
			if (c != p[j])
				break;
		}
		if (j == m)
			return i;
	}
	return -1;
}

/*
 * Runs only when the heuristics took a server name out of a ClientHello:
 * the reach test asks that a seed gets here.
 */
static __attribute__((noinline)) void server_name_read(void)
{
	static volatile int seen;

	seen = seen + 1;
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static int ready;
	u8 flags[XR_FLAG_BYTES] = { 0 };
	u8 a[16] = { 10, 0, 0, 1 }, b[16] = { 10, 0, 0, 2 };
	struct xr_ctx c;
	size_t len;
	u8 *p;
	int t;

	if (!ready) {
		xr_init();
		ready = 1;
	}
	if (size < 4)
		return 0;
	len = size - 4;
	p = malloc(len ? len : 1);
	if (!p)
		return 0;
	memcpy(p, data + 4, len);

	memset(&c, 0, sizeof(c));
	flags[0] = data[3] & 0x06;	/* the hello bits */
	flags[1] = data[3] & 0x01;	/* request seen */
	c.cv.kind = (data[0] & 1) ? XR_KIND_UDP : XR_KIND_TCP;
	c.cv.family = 1;
	c.cv.a.addr = a;
	c.cv.a.port = (data[0] & 2) ? 3544 : 1000;
	c.cv.b.addr = b;
	c.cv.b.port = 2000;
	c.cv.flags = flags;
	c.pv.dir = (data[0] >> 2) & 1;
	c.pv.count[0] = data[1] & 15;
	c.pv.count[1] = data[2] & 15;
	c.pv.payload = len ? p : NULL;
	c.pv.payload_len = (s32)len;
	xr_heuristics(&c);

	check_in(c.request_line, p, len);
	check_in(c.host, p, len);
	check_in(c.user_agent, p, len);
	check_in(c.content_type, p, len);
	check_in(c.content_disposition, p, len);
	if (c.sni) {
		check_in(c.sni, p, len);
		check_in(c.sni + c.sni_len, p, len);
		if (c.sni_len > 0)
			server_name_read();
	}

	for (t = 0; t < XR_TOK_COUNT; t++) {
		const struct xr_token *k = &xr_tokens[t];

		if (xr_token_find(t, p, (s32)len) !=
		    plain_search(p, (s32)len, k->low, k->len, k->nocase))
			abort();
	}
	free(p);
	return 0;
}

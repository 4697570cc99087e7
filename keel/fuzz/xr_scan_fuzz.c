/*
 * Fuzzes (rule file, payload) pairs: the input is a 10-byte packet
 * description, a 2-byte rule-file length, the rule file, then the payload.
 * Whatever the file holds it is either refused or scanned without reading
 * outside the file or the payload.  The sanitizers report any such read.
 * Each accepted file is scanned twice, running every rule and through a
 * prefilter built for every program: both must leave the same trace of
 * callbacks (with the flags, registers and cursor each one saw) and flags.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "xr.h"
#include "xr_pf.h"

/* A running hash of what the callbacks saw. */
struct trace {
	u64 h;
	u32 calls;
};

static struct trace *cur_trace;

static void note(struct trace *t, const void *p, size_t n)
{
	const u8 *b = p;
	size_t i;

	for (i = 0; i < n; i++)
		t->h = (t->h ^ b[i]) * 0x100000001B3ull;
}

static void note_ctx(struct trace *t, const struct xr_ctx *c)
{
	note(t, c->cv.flags, XR_FLAG_BYTES);
	note(t, c->reg, sizeof(c->reg));
	note(t, &c->cursor, sizeof(c->cursor));
	note(t, &c->cursor_len, sizeof(c->cursor_len));
	note(t, &c->mode, sizeof(c->mode));
	t->calls++;
}

static u8 cb(struct xr_ctx *ctx, struct xr_match *m, int cont)
{
	u32 rec[6] = { m->sid, m->action, m->qos, m->type, m->cont, (u32)cont };

	note(cur_trace, rec, sizeof(rec));
	note_ctx(cur_trace, ctx);
	return (u8)(m->sid & 1);
}

static u8 ext(struct xr_ctx *ctx)
{
	if (cur_trace) {
		note(cur_trace, "ext", 3);
		note_ctx(cur_trace, ctx);
	}
	return ctx->data_len & 1;
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static int ready;
	u8 flags[XR_FLAG_BYTES];
	u8 a[16] = { 10, 0, 0, 1 }, b[16] = { 10, 0, 0, 2 };
	u8 saved[5] = { 'S', 'A', 'V', 'E', 'D' };
	struct xr_conn_view cv;
	struct xr_pkt_view pv;
	size_t flen, plen;
	u8 *file, *payload;
	XR_RULES *rules;
	int err;

	if (!ready) {
		xr_init();
		xr_registerCb(1, ext);
		ready = 1;
	}
	if (size < 12)
		return 0;
	flen = (size_t)data[10] | ((size_t)data[11] << 8);
	if (flen > size - 12)
		flen = size - 12;
	plen = size - 12 - flen;

	/* exact-size copies, so any overrun hits a redzone */
	file = malloc(flen ? flen : 1);
	payload = malloc(plen ? plen : 1);
	if (!file || !payload)
		goto out;
	memcpy(file, data + 12, flen);
	memcpy(payload, data + 12 + flen, plen);
	if (flen >= 2) {
		/* most inputs should get past the magic */
		file[0] = 0x5A;
		file[1] = 0x04;
	}

	memset(&cv, 0, sizeof(cv));
	memset(&pv, 0, sizeof(pv));
	memcpy(flags, data, 4);
	memset(flags + 4, 0, 4);
	cv.kind = data[4] % 12;
	cv.family = 1 + (data[5] & 1);
	cv.a.addr = a;
	cv.a.port = (data[5] & 2) ? 3544 : 50000;
	cv.b.addr = b;
	cv.b.port = 443;
	cv.saved = (data[5] & 4) ? saved : NULL;
	cv.saved_len = (data[5] & 4) ? (s32)sizeof(saved) : 0;
	cv.flags = flags;
	pv.dir = data[6] & 1;
	pv.first = pv.dir ? cv.a : cv.b;
	pv.second = pv.dir ? cv.b : cv.a;
	pv.count[0] = data[7] & 15;
	pv.count[1] = data[8] & 15;
	pv.count2[0] = data[9];
	pv.count2[1] = data[9] >> 4;
	pv.payload = plen ? payload : NULL;
	pv.payload_len = (s32)plen;
	pv.hdr = plen ? payload : NULL;
	pv.hdr_len = (s32)(plen > 20 ? 20 : plen);

	rules = xr_load(file, (u32)flen, &err);
	if (rules) {
		int mode = data[6] & 2 ? XR_MODE_FIRST : XR_MODE_ALL;
		xr_match_cb fn = (data[6] & 4) ? cb : NULL;
		u8 start[XR_FLAG_BYTES], plain_flags[XR_FLAG_BYTES];
		struct trace plain = { 0xCBF29CE484222325ull, 0 };
		struct trace fast = { 0xCBF29CE484222325ull, 0 };

		memcpy(start, flags, sizeof(start));
		xr_prefilter_free(rules);
		cur_trace = &plain;
		xr_scan(rules, mode, &cv, &pv, fn, NULL);
		memcpy(plain_flags, flags, sizeof(plain_flags));
		memcpy(flags, start, sizeof(flags));
		if (xr_prefilter_build(rules, 0) == 0) {
			cur_trace = &fast;
			xr_scan(rules, mode, &cv, &pv, fn, NULL);
			if (plain.h != fast.h || plain.calls != fast.calls ||
			    memcmp(plain_flags, flags, sizeof(flags))) {
				fprintf(stderr, "prefilter changed the scan: %u calls, %u with it\n",
					plain.calls, fast.calls);
				abort();
			}
		}
		cur_trace = NULL;
		xr_free(rules);
	}
out:
	free(file);
	free(payload);
	return 0;
}

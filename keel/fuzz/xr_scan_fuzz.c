/*
 * Fuzzes (rule file, payload) pairs: the input is a 10-byte packet
 * description, a 2-byte rule-file length, the rule file, then the payload.
 * Whatever the file holds it is either refused or scanned without reading
 * outside the file or the payload.  The sanitizers report any such read.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "xr.h"

static u8 cb(struct xr_ctx *ctx, struct xr_match *m, int cont)
{
	(void)ctx;
	(void)cont;
	return (u8)(m->sid & 1);
}

static u8 ext(struct xr_ctx *ctx)
{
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
		xr_scan(rules, data[6] & 2 ? XR_MODE_FIRST : XR_MODE_ALL, &cv, &pv,
			(data[6] & 4) ? cb : NULL, NULL);
		xr_free(rules);
	}
out:
	free(file);
	free(payload);
	return 0;
}

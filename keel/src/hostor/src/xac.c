// SPDX-License-Identifier: GPL-2.0
/*
 * XAC scan and the checks that make it safe on a loaded file.
 *
 * A state is a base index into the transition array. The entry at
 * state + class holds the class in its check bits when the transition
 * exists; the entry at the state's own index holds its failure link. A
 * target of T or more is an output-only target (output number target - T).
 */
#include "xac.h"
#include "xdb.h"

/* the header fields fill the 576 bytes between the file header and the
 * transition array */
_Static_assert(XAC_HDR_OFF + XAC_HDR_LEN == XAC_TRANS_OFF, "XAC header placement");
_Static_assert(XAC_H_TAILLEN + 4 == XAC_HDR_LEN, "XAC header fields");
_Static_assert(XAC_H_CLASS + 2 * 256 == XAC_H_MASK, "XAC class table");

static inline u32 xac_ent(const struct xac *x, u32 i)
{
	return get_unaligned_le32(x->trans + 4 * (size_t)i);
}

static inline u32 xac_fail(const struct xac *x, u32 state)
{
	u32 e = xac_ent(x, state);

	if (e & x->mask)
		return 0;
	return (e & XAC_T_TARGET) >> x->shift;
}

void xac_scan_ctx_init(struct xac_scan_ctx *ctx, const struct xac *xac,
		       xac_match_fn cb, void *user, int flags)
{
	(void)flags;
	ctx->xac = xac;
	ctx->state = 0;
	ctx->cb = cb;
	ctx->user = user;
}

void xac_scan_ctx_clean(struct xac_scan_ctx *ctx)
{
	ctx->state = 0;
}

struct xac_scan_ctx *xac_scan_ctx_new(const struct xac *xac, xac_match_fn cb,
				      void *user, int flags)
{
	struct xac_scan_ctx *ctx = kzalloc(sizeof(*ctx), GFP_ATOMIC);

	if (ctx)
		xac_scan_ctx_init(ctx, xac, cb, user, flags);
	return ctx;
}

void xac_scan_ctx_free(struct xac_scan_ctx *ctx)
{
	kfree(ctx);
}

/* The output number of transition index i, whose target is a state. */
static int xac_out_lookup(const struct xac *x, u32 key, u32 *outnum)
{
	u32 k = key * XAC_OUT_HASH;

	if (x->mod)
		k %= x->mod;
	/* the probe never wraps and never leaves the table */
	for (; k < x->nout; k++) {
		const u8 *o = x->out + 8 * (size_t)k;

		if (get_unaligned_le32(o) == key) {
			*outnum = get_unaligned_le32(o + 4);
			return 1;
		}
	}
	return 0;
}

/*
 * Record keys (xac_prepare): per record one word, the first up to four
 * bytes that follow the automaton's part (tail, then suffix; the first in
 * the lowest byte), their count and the record's chain flag. The text's
 * key holds the bytes behind the automaton's match (zeros past the text's
 * end: the length checks of the full comparison still decide there).
 */
#define XAC_KEY_LEN_SHIFT	32
#define XAC_KEY_NEXT		(1ull << 35)

static inline u32 xac_key_mask(u64 k)
{
	u32 n = (u32)(k >> XAC_KEY_LEN_SHIFT) & 7;

	return n >= 4 ? 0xFFFFFFFFu : (1u << (8 * n)) - 1;
}

static inline u32 xac_text_key(const u8 *t, u32 left)
{
	if (left >= 4)
		return get_unaligned_le32(t);
	return (left > 0 ? t[0] : 0) | (left > 1 ? (u32)t[1] << 8 : 0) |
	       (left > 2 ? (u32)t[2] << 16 : 0);
}

/* Compares pattern record r in full behind the match ending before p and
 * reports it; the callback's result, 0 when it does not match. */
static int xac_record(struct xac_scan_ctx *ctx, const u8 *text, u32 len,
		      u32 p, u32 r, u32 *w_out)
{
	const struct xac *x = ctx->xac;
	const u8 *rec = x->rec + XAC_REC_LEN * (size_t)r;
	u32 w = get_unaligned_le32(rec);
	u32 tl = rec[4];
	u32 toff = rec[5] | (u32)rec[6] << 8 | (u32)rec[7] << 16;
	u32 apart = (w >> 2) & 7;
	u32 sidx = (w >> 5) & 0x7F;
	u32 id = w >> 12;

	*w_out = w;
	if (len - p < tl || memcmp(text + p, x->tail + toff, tl))
		return 0;
	if (!sidx)
		return ctx->cb(text, len, id, p + tl, apart + tl, 0, ctx->user);
	if (len - p - tl >= x->sufw &&
	    !memcmp(text + p + tl, x->suffix + (size_t)sidx * x->sufw,
		    x->sufw))
		return ctx->cb(text, len, id, p + tl + x->sufw,
			       apart + tl + x->sufw, 0, ctx->user);
	return 0;
}

/* Reports the output of transition index i (candidate value f) for the
 * input byte at pos. */
static int xac_report(struct xac_scan_ctx *ctx, const u8 *text, u32 len,
		      u32 i, u32 f, u32 pos)
{
	const struct xac *x = ctx->xac;
	u32 t = (f & XAC_T_TARGET) >> x->shift;
	u32 p = pos + 1;
	u32 outnum, r, w, tkey;
	int ret;

	if (t >= x->ntrans)
		outnum = t - x->ntrans;
	else if (!xac_out_lookup(x, i, &outnum))
		return 0;	/* malformed table: nothing to report */

	if (!x->records)
		return ctx->cb(text, len, outnum, p, 0, 0, ctx->user);

	/* xac_verify made sure r and every chained record are inside */
	r = outnum & 0x0FFFFFFF;
	if (x->reckey) {
		/* the keys pass over most records without reading them */
		tkey = xac_text_key(text + p, len - p);
		for (; r < x->nrec; r++) {
			u64 k = x->reckey[r];

			if ((tkey & xac_key_mask(k)) == (u32)k) {
				ret = xac_record(ctx, text, len, p, r, &w);
				if (ret)
					return ret;
			}
			if (!(k & XAC_KEY_NEXT))
				break;
		}
		return 0;
	}
	for (; r < x->nrec; r++) {
		ret = xac_record(ctx, text, len, p, r, &w);
		if (ret)
			return ret;
		if (!(w & XAC_REC_NEXT))
			break;
	}
	return 0;
}

int xac_scan(struct xac_scan_ctx *ctx, const u8 *text, u32 len)
{
	const struct xac *x = ctx->xac;
	u32 pos, state = 0;
	int ret;

	if (!x || !text)
		return 0;
	for (pos = 0; pos < len; pos++) {
		u32 c = x->cls[text[pos]];
		u32 idx, f, h, t, walk;
		int exists;

		if (!c) {
			if (x->anchored)
				return 0;
			state = 0;
			continue;
		}
		/* find the transition, following failure links */
		for (walk = 0;; walk++) {
			idx = state + c;
			f = xac_ent(x, idx) ^ c;
			if (!(f & x->mask))
				break;
			if (x->anchored)
				return 0;
			if (!state || walk >= x->max_fail_walk)
				break;
			state = xac_fail(x, state);
		}
		if (f & x->mask) {
			state = 0;	/* no transition even at the root */
			continue;
		}
		if (!(f & (XAC_T_OUT | XAC_T_MORE))) {
			state = f >> x->shift;
			continue;
		}
		/* outputs: this transition and those along the failure chain */
		h = state;
		t = (f & XAC_T_TARGET) >> x->shift;
		state = t < x->ntrans ? t : 0;
		exists = 1;
		for (walk = 0;; walk++) {
			if (exists) {
				if (f & XAC_T_OUT) {
					ret = xac_report(ctx, text, len, idx, f, pos);
					if (ret)
						return ret;
				}
				if (!state) {
					t = (f & XAC_T_TARGET) >> x->shift;
					if (t < x->ntrans)
						state = t;
				}
				if (state && !(f & XAC_T_MORE))
					break;
			}
			if (!h || walk >= x->max_fail_walk)
				break;
			h = xac_fail(x, h);
			idx = h + c;
			f = xac_ent(x, idx) ^ c;
			exists = !(f & x->mask);
		}
	}
	return 0;
}

int xac_prepare(struct xac *x)
{
	u32 r, i;

	x->reckey = NULL;
	if (!x->records || !x->nrec)
		return 0;
	x->reckey = vmalloc(sizeof(u64) * (size_t)x->nrec);
	if (!x->reckey)
		return -ENOMEM;
	for (r = 0; r < x->nrec; r++) {
		const u8 *rec = x->rec + XAC_REC_LEN * (size_t)r;
		u32 w = get_unaligned_le32(rec);
		u32 tl = rec[4];
		u32 toff = rec[5] | (u32)rec[6] << 8 | (u32)rec[7] << 16;
		u32 sidx = (w >> 5) & 0x7F;
		u64 key = 0;

		/* xac_verify checked tails and suffixes against their tables */
		for (i = 0; i < 4; i++) {
			u32 b;

			if (i < tl)
				b = x->tail[toff + i];
			else if (sidx && i - tl < x->sufw)
				b = x->suffix[(size_t)sidx * x->sufw + (i - tl)];
			else
				break;
			key |= (u64)b << (8 * i);
		}
		key |= (u64)i << XAC_KEY_LEN_SHIFT;
		if (w & XAC_REC_NEXT)
			key |= XAC_KEY_NEXT;
		x->reckey[r] = key;
	}
	return 0;
}

void xac_release(struct xac *x)
{
	vfree(x->reckey);
	x->reckey = NULL;
}

u64 xac_size(const u8 *data)
{
	const u8 *hd = data + XAC_HDR_OFF;
	u64 t = get_unaligned_le32(hd + XAC_H_NTRANS);
	u64 h = get_unaligned_le32(hd + XAC_H_NOUT);
	u64 n = get_unaligned_le32(hd + XAC_H_NPAT);
	u64 b = get_unaligned_le32(hd + XAC_H_SUFLEN);
	u64 a = get_unaligned_le32(hd + XAC_H_TAILLEN);
	u64 x = XAC_TRANS_OFF + 4 * t + 8 * h;

	if (hd[XAC_H_FLAGS] & XAC_F_RECORDS)
		x += 8 * (n + 1) + a + b;
	return x;
}

u64 xac_setup(struct xac *x, const u8 *data)
{
	const u8 *hd = data + XAC_HDR_OFF;
	const u8 *p;
	int i;

	memcpy(x->hdr, hd, XAC_HDR_LEN);
	for (i = 0; i < 256; i++)
		x->cls[i] = get_unaligned_le16(hd + XAC_H_CLASS + 2 * i);
	x->flags = hd[XAC_H_FLAGS];
	x->mask = get_unaligned_le32(hd + XAC_H_MASK);
	x->shift = get_unaligned_le32(hd + XAC_H_SHIFT) & 31;
	x->ntrans = get_unaligned_le32(hd + XAC_H_NTRANS);
	x->nout = get_unaligned_le32(hd + XAC_H_NOUT);
	x->mod = get_unaligned_le32(hd + XAC_H_MOD);
	x->suflen = get_unaligned_le32(hd + XAC_H_SUFLEN);
	x->taillen = get_unaligned_le32(hd + XAC_H_TAILLEN);
	x->records = !!(x->flags & XAC_F_RECORDS);
	x->anchored = !!(x->flags & XAC_F_ANCHORED);
	x->sufw = (x->flags >> 6) | ((hd[XAC_H_FLAGS2] & 1) << 2);
	x->max_fail_walk = x->ntrans;

	p = data + XAC_TRANS_OFF;
	x->trans = p;
	p += 4 * (size_t)x->ntrans;
	x->out = p;
	p += 8 * (size_t)x->nout;
	if (x->records) {
		x->nrec = get_unaligned_le32(hd + XAC_H_NPAT) + 1;
		x->rec = p;
		p += XAC_REC_LEN * (size_t)x->nrec;
		x->tail = p;
		p += x->taillen;
		x->suffix = p;
		p += x->suflen;
	} else {
		x->nrec = 0;
		x->rec = x->tail = x->suffix = NULL;
	}
	return (u64)(p - data);
}

/* Every failure chain must reach the root: no cycle, no endless walk. */
static int xac_verify_failures(const struct xac *x)
{
	u8 *mark;
	u32 i, j;
	int ret = 0;

	if (!x->ntrans)
		return 0;
	mark = vzalloc(x->ntrans);
	if (!mark)
		return XDB_E_NOMEM;
	mark[0] = 2;	/* the root's own link is never followed */
	for (i = 1; i < x->ntrans && !ret; i++) {
		for (j = i; !mark[j]; j = xac_fail(x, j))
			mark[j] = 1;
		if (mark[j] == 1) {
			ret = XDB_E_FAILURE;	/* a chain that loops */
			break;
		}
		for (j = i; mark[j] == 1; j = xac_fail(x, j))
			mark[j] = 2;
	}
	vfree(mark);
	return ret;
}

int xac_verify(struct xac *x)
{
	u32 maxc = 0, i;
	int ret;

	for (i = 0; i < 256; i++) {
		u32 c = x->cls[i];

		/* one class per entry: the check bits hold the whole class */
		if (c & ~x->mask)
			return XDB_E_CLASS;
		if (c > maxc)
			maxc = c;
	}
	/* every state + class must stay inside the array */
	if (maxc && (u64)maxc >= x->ntrans)
		return XDB_E_CLASS;

	for (i = 0; i < x->ntrans; i++) {
		u32 e = xac_ent(x, i);
		u32 c = e & x->mask;
		u32 f, t;

		if (!c) {
			/* a failure entry: its target is where a walk goes */
			t = (e & XAC_T_TARGET) >> x->shift;
			if ((u64)t + maxc >= x->ntrans)
				return XDB_E_FAILURE;
			continue;
		}
		if (c > maxc || c > i)
			continue;	/* never read as a transition */
		f = e ^ c;
		t = (f & XAC_T_TARGET) >> x->shift;
		if (t < x->ntrans) {
			if ((u64)t + maxc >= x->ntrans)
				return XDB_E_TRANS;
		} else {
			/* an output-only target is never a state */
			if (!(f & XAC_T_OUT))
				return XDB_E_TRANS;
			if (x->records &&
			    ((t - x->ntrans) & 0x0FFFFFFF) >= x->nrec)
				return XDB_E_TRANS;
		}
	}

	if (x->records) {
		for (i = 0; i < x->nout; i++) {
			u32 v = get_unaligned_le32(x->out + 8 * (size_t)i + 4);

			if ((v & 0x0FFFFFFF) >= x->nrec)
				return XDB_E_OUTPUT;
		}
		for (i = 0; i < x->nrec; i++) {
			const u8 *rec = x->rec + XAC_REC_LEN * (size_t)i;
			u32 w = get_unaligned_le32(rec);
			u32 toff = rec[5] | (u32)rec[6] << 8 | (u32)rec[7] << 16;
			u32 sidx = (w >> 5) & 0x7F;

			if ((w & XAC_REC_NEXT) && i + 1 >= x->nrec)
				return XDB_E_RECORD;
			if ((u64)toff + rec[4] > x->taillen)
				return XDB_E_TAIL;
			if (sidx && ((u64)sidx + 1) * x->sufw > x->suflen)
				return XDB_E_SUFFIX;
		}
	}

	ret = xac_verify_failures(x);
	return ret;
}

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
	u32 outnum, r, w;
	int ret;

	if (t >= x->ntrans)
		outnum = t - x->ntrans;
	else if (!xac_out_lookup(x, i, &outnum))
		return 0;	/* malformed table: nothing to report */

	if (!x->records)
		return ctx->cb(text, len, outnum, p, 0, 0, ctx->user);

	/* xac_verify made sure r and every chained record are inside */
	for (r = outnum & 0x0FFFFFFF; r < x->nrec; r++) {
		ret = xac_record(ctx, text, len, p, r, &w);
		if (ret)
			return ret;
		if (!(w & XAC_REC_NEXT))
			break;
	}
	return 0;
}

/*
 * One step of the automaton from *statep on the byte at pos (class c, not
 * 0): follows failure links to the transition, reports its outputs and
 * those along the failure chain, and leaves the next state in *statep.
 * The callback's non-zero result, else 0; *stop is set when an anchored
 * automaton has no transition (the scan ends).
 */
static int xac_step(struct xac_scan_ctx *ctx, const u8 *text, u32 len,
		    u32 pos, u32 c, u32 *statep, int *stop)
{
	const struct xac *x = ctx->xac;
	u32 state = *statep;
	u32 idx, f, h, t, walk;
	int exists, ret;

	/* find the transition, following failure links */
	for (walk = 0;; walk++) {
		idx = state + c;
		f = xac_ent(x, idx) ^ c;
		if (!(f & x->mask))
			break;
		if (x->anchored) {
			*stop = 1;
			return 0;
		}
		if (!state || walk >= x->max_fail_walk)
			break;
		state = xac_fail(x, state);
	}
	if (f & x->mask) {
		*statep = 0;	/* no transition even at the root */
		return 0;
	}
	if (!(f & (XAC_T_OUT | XAC_T_MORE))) {
		*statep = f >> x->shift;
		return 0;
	}
	/* outputs: this transition and those along the failure chain */
	h = state;
	t = (f & XAC_T_TARGET) >> x->shift;
	state = t < x->ntrans ? t : 0;
	*statep = state;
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
					state = *statep = t;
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
	return 0;
}

/* The scan in the file alone (no resolved table, or an anchored one). */
static int xac_scan_file(struct xac_scan_ctx *ctx, const u8 *text, u32 len)
{
	const struct xac *x = ctx->xac;
	u32 pos, state = 0;
	int ret, stop = 0;

	for (pos = 0; pos < len; pos++) {
		u32 c = x->cls[text[pos]];

		if (!c) {
			if (x->anchored)
				return 0;
			state = 0;
			continue;
		}
		ret = xac_step(ctx, text, len, pos, c, &state, &stop);
		if (ret || stop)
			return ret;
	}
	return 0;
}
/*
 * The side tables (xac_prepare). Each row entry holds the next row
 * (bits 0..14) and XAC_D_OUT when the transition reports something or
 * leads below the rows (XAC_D_DEEP: the next state has no row). Behind
 * the row's entries (at dmeta) stand where the row's blob offsets start
 * in dout and a bit mask of its XAC_D_OUT entries (two u16 each, low
 * first): an entry's pair in dout is number start + the entries with the
 * bit before it. A pair holds the blob offset and a filter: bit b set
 * when a record may match with a byte of bucket b behind the match, bit
 * 31 when the blob is to be read whatever follows.
 *
 * A blob starts with a control word. XAC_B_STEP: the word behind it is
 * the state the file's step runs from (outputs along the failure chain,
 * an automaton without records, a record chain too long for a blob, or a
 * next state below the rows). Otherwise the blob holds the output's
 * record chain sorted into lists by the first byte that must follow the
 * match (its bucket, kb[]): the control word holds the list count and
 * XAC_B_EMPTY when list 0 holds the records that need no byte behind
 * the match; the next word has bit b set when bucket b (0 to 30) has a
 * list. Then
 * u16 offsets of the lists (and of their end) from the blob's start,
 * then the lists. Each list holds the records that may match when the
 * byte behind the match is in its bucket, in chain order: per record its
 * word, its tail length and its tail bytes.
 */
#define XAC_B_STEP		0x80000000u
#define XAC_B_EMPTY		0x40000000u
#define XAC_B_LISTS		0xFFFFu
#define XAC_B_HDR		8u
#define XAC_B_NONE		31u		/* kb[]: no record starts so */
#define XAC_B_MAX		0xFFFFu		/* u16 offsets */

/* The dout pair of entry c of a row (an entry with XAC_D_OUT). */
static inline u32 xac_out_ix(const struct xac *x, const u16 *row, u32 c)
{
	const u16 *m = row + x->dmeta;
	u32 n = m[0] | (u32)m[1] << 16, i;

	for (m += 2, i = c >> 5; i; i--, m += 2)
		n += hweight32(m[0] | (u32)m[1] << 16);
	return n + hweight32((m[0] | (u32)m[1] << 16) & ((1u << (c & 31)) - 1));
}

/* Outputs noted by the scan between two reports. */
#define XAC_F_ALWAYS		(1u << XAC_B_NONE)
#define XAC_EVENTS		16

/* The records of one list behind the match that ends before p. */
static int xac_list(struct xac_scan_ctx *ctx, const u8 *text, u32 len,
		    u32 p, const u8 *q, const u8 *end)
{
	const struct xac *x = ctx->xac;
	u32 w, tl, sidx, apart;
	const u8 *t;
	int ret;

	while (q < end) {
		w = get_unaligned_le32(q);
		tl = q[4];
		t = q + 5;
		q = t + tl;
		if (len - p < tl || memcmp(text + p, t, tl))
			continue;
		apart = (w >> 2) & 7;
		sidx = (w >> 5) & 0x7F;
		if (!sidx) {
			ret = ctx->cb(text, len, w >> 12, p + tl, apart + tl,
				      0, ctx->user);
		} else if (len - p - tl >= x->sufw &&
			   !memcmp(text + p + tl,
				   x->suffix + (size_t)sidx * x->sufw, x->sufw)) {
			ret = ctx->cb(text, len, w >> 12, p + tl + x->sufw,
				      apart + tl + x->sufw, 0, ctx->user);
		} else {
			continue;
		}
		if (ret)
			return ret;
	}
	return 0;
}

#define XAC_EV_STEP		0xFFFFFFFFu

/*
 * Where the records to try for the output noted at pos are: for a list,
 * *off becomes its start in dblob and the result is its end (the list is
 * fetched ahead); XAC_EV_STEP for a step blob (*off stays); 0 when no
 * record can match there.
 */
static u32 xac_list_at(const struct xac *x, const u8 *text, u32 len,
		       u32 pos, u32 *off)
{
	const u8 *blob = x->dblob + *off;
	u32 ctl = get_unaligned_le32(blob), mask, b, li, lo, hi;
	u32 p = pos + 1;
	const u8 *o;

	if (ctl & XAC_B_STEP)
		return XAC_EV_STEP;
	mask = get_unaligned_le32(blob + 4);
	b = p < len ? x->kb[text[p]] : XAC_B_NONE;
	if (b < XAC_B_NONE && (mask >> b & 1))
		li = !!(ctl & XAC_B_EMPTY) + hweight32(mask & ((1u << b) - 1));
	else if (ctl & XAC_B_EMPTY)
		li = 0;
	else
		return 0;
	o = blob + XAC_B_HDR + 2 * li;
	lo = get_unaligned_le16(o);
	hi = get_unaligned_le16(o + 2);
	prefetch(blob + lo);
	if (hi - lo > 64)
		prefetch(blob + hi - 1);
	*off += lo;
	return *off - lo + hi;
}

/*
 * The outputs noted by the scan, in input order: first where the records
 * to try are for each (their lists fetched ahead, so that the reads of
 * several overlap), then the records.
 */
static int xac_flush(struct xac_scan_ctx *ctx, const u8 *text, u32 len,
		     const u32 *evpos, u32 *evoff, u32 n)
{
	const struct xac *x = ctx->xac;
	u32 evend[XAC_EVENTS], i, st;
	int ret, stop = 0;

	for (i = 0; i < n; i++)
		evend[i] = xac_list_at(x, text, len, evpos[i], &evoff[i]);
	for (i = 0; i < n; i++) {
		if (!evend[i])
			continue;
		if (evend[i] == XAC_EV_STEP) {
			st = get_unaligned_le32(x->dblob + evoff[i] + 4);
			ret = xac_step(ctx, text, len, evpos[i],
				       x->cls[text[evpos[i]]], &st, &stop);
		} else {
			ret = xac_list(ctx, text, len, evpos[i] + 1,
				       x->dblob + evoff[i], x->dblob + evend[i]);
		}
		if (ret)
			return ret;
	}
	return 0;
}

/*
 * The scan over the resolved table: one load per byte. A transition that
 * reaches an output is noted and its blob fetched ahead while the scan
 * goes on; the noted outputs are reported in input order, a few at a time,
 * so that the memory reads of several overlap. A state without a row is
 * walked in the file (after the noted outputs are reported) until the
 * scan comes back to a state with one. A non-zero callback result ends
 * the scan; what the table walk ran ahead of it is not reported.
 */
int xac_scan(struct xac_scan_ctx *ctx, const u8 *text, u32 len)
{
	const struct xac *x = ctx->xac;
	const u16 *d;
	u32 evpos[XAC_EVENTS], evoff[XAC_EVENTS];
	u32 pos, s = 0, e, c, st, sh, off, k, nb, f, pass, n = 0;
	int ret, stop = 0;

	if (!x || !text)
		return 0;
	if (!x->dfa)
		return xac_scan_file(ctx, text, len);
	d = x->dfa;
	sh = x->dshift;
	for (pos = 0; pos < len; pos++) {
		c = x->dcls[text[pos]];
		e = d[s + c];
		if (likely(!(e & XAC_D_OUT))) {
			s = e << sh;
			continue;
		}
		k = xac_out_ix(x, d + s, c);
		if (likely(e != XAC_D_DEEP)) {
			s = (e & ~XAC_D_OUT) << sh;
			/* noted only when a record can match what follows; the
			 * filter decides without a branch: it often has to come
			 * from memory, and a branch on it that the processor
			 * foretold wrong would be undone only then, with all
			 * the walk past it */
			nb = pos + 1 < len ? x->kb[text[pos + 1]] : XAC_B_NONE;
			f = x->dout[2 * k + 1];
			pass = (f >> nb | f >> XAC_B_NONE) & 1;
			off = x->dout[2 * k] & (0u - pass);
			prefetch(x->dblob + off);
			evpos[n] = pos;
			evoff[n] = off;
			n += pass;
			if (likely(n < XAC_EVENTS))
				continue;
			ret = xac_flush(ctx, text, len, evpos, evoff, n);
			n = 0;
			if (ret)
				return ret;
			continue;
		}
		/* below the rows: what was noted first, then the file's walk
		 * from the state this transition leaves */
		ret = xac_flush(ctx, text, len, evpos, evoff, n);
		n = 0;
		if (ret)
			return ret;
		st = get_unaligned_le32(x->dblob + x->dout[2 * k] + 4);
		ret = xac_step(ctx, text, len, pos, x->cls[text[pos]], &st,
			       &stop);
		if (ret)
			return ret;
		while (!x->dix[st] && ++pos < len) {
			c = x->cls[text[pos]];
			if (!c) {
				st = 0;
				break;
			}
			ret = xac_step(ctx, text, len, pos, c, &st, &stop);
			if (ret)
				return ret;
		}
		s = x->dix[st] ? (x->dix[st] - 1) << sh : 0;
	}
	return n ? xac_flush(ctx, text, len, evpos, evoff, n) : 0;
}

/* Side tables under construction: grown by doubling up to their limits. */
struct xac_build {
	u16 *dfa;
	u32 *doff, *dix, *state;
	u8 *blob;
	u32 rows, rowcap, offcap, rowlimit, statecap;
	u32 nblob, blobcap, bloblimit, reclimit;
	int deep;
	/* per record of the chain being sorted: its bucket, or XAC_B_NONE
	 * for a record that needs nothing behind the match */
	u8 rb[XAC_B_MAX];
};

static int xac_grow(void **p, u32 *cap, u32 used, u32 want, u32 limit,
		    size_t size)
{
	u32 n = *cap ? *cap : 64;
	void *q;

	if (want <= *cap)
		return 0;
	if (want > limit)
		return -ENOMEM;
	while (n < want)
		n = n > limit / 2 ? limit : 2 * n;
	if (n > limit)
		n = limit;
	q = vmalloc(size * n);
	if (!q)
		return -ENOMEM;
	if (*p)
		memcpy(q, *p, size * used);
	vfree(*p);
	*p = q;
	*cap = n;
	return 0;
}

/* The first byte record r needs behind the automaton's part, or -1 when it
 * needs none (it matches whatever follows). */
static int xac_rec_first(const struct xac *x, u32 r)
{
	const u8 *rec = x->rec + XAC_REC_LEN * (size_t)r;
	u32 sidx = (get_unaligned_le32(rec) >> 5) & 0x7F;
	u32 toff = rec[5] | (u32)rec[6] << 8 | (u32)rec[7] << 16;

	if (rec[4])
		return x->tail[toff];
	if (sidx && x->sufw)
		return x->suffix[(size_t)sidx * x->sufw];
	return -1;
}

/* The byte buckets: the 30 bytes that start the most records get one
 * each, every other byte that starts one shares the last (30). */
static int xac_buckets(struct xac *x)
{
	u32 *cnt = vzalloc(sizeof(u32) * 256);
	u32 r, i, k, best;
	int f;

	if (!cnt)
		return -ENOMEM;
	for (i = 0; i < 256; i++)
		x->kb[i] = XAC_B_NONE;
	for (r = 0; x->records && r < x->nrec; r++) {
		f = xac_rec_first(x, r);
		if (f >= 0 && cnt[f] < 0xFFFFFFFFu)
			cnt[f]++;
	}
	for (k = 0; k < 30; k++) {
		best = 256;
		for (i = 0; i < 256; i++)
			if (cnt[i] && x->kb[i] == XAC_B_NONE &&
			    (best == 256 || cnt[i] > cnt[best]))
				best = i;
		if (best == 256)
			break;
		x->kb[best] = (u8)k;
	}
	for (i = 0; i < 256; i++)
		if (cnt[i] && x->kb[i] == XAC_B_NONE)
			x->kb[i] = 30;
	vfree(cnt);
	return 0;
}

/* Room for len more blob bytes within limit; -ENOMEM when there is none. */
static int xac_blob_room(struct xac_build *b, u32 len, u32 limit)
{
	return xac_grow((void **)&b->blob, &b->blobcap, b->nblob,
			b->nblob + len, limit, 1);
}

/* A step blob for the file's step from state st; its offset, or -1. */
static s64 xac_step_blob(struct xac_build *b, u32 st)
{
	u32 at = b->nblob;

	/* steps have room beyond the record lists' limit */
	if (xac_blob_room(b, XAC_B_HDR, b->bloblimit))
		return -1;
	put_unaligned_le32(XAC_B_STEP, b->blob + at);
	put_unaligned_le32(st, b->blob + at + 4);
	b->nblob += XAC_B_HDR;
	return at;
}

/* Appends record r to the blob being written at at + *len. */
static void xac_put_rec(const struct xac *x, u8 *blob, u32 *len, u32 r)
{
	const u8 *rec = x->rec + XAC_REC_LEN * (size_t)r;
	u32 tl = rec[4];
	u32 toff = rec[5] | (u32)rec[6] << 8 | (u32)rec[7] << 16;

	memcpy(blob + *len, rec, 5);	/* the word and the tail length */
	memcpy(blob + *len + 5, x->tail + toff, tl);
	*len += 5 + tl;
}

/*
 * The blob of the records r, r + 1, .. (n of them) of one output: its
 * offset, 0 when it does not fit (too long for u16 offsets or beyond the
 * lists' limit: the caller makes a step blob), or -1 without memory.
 */
static s64 xac_rec_blob(const struct xac *x, struct xac_build *b, u32 r,
			u32 n)
{
	u32 mask = 0, nempty = 0, lists, size, i, k, len, at, bk;
	u64 want;
	u8 *bl;

	if (n > XAC_B_MAX)
		return 0;
	want = 0;
	for (i = 0; i < n; i++) {
		const u8 *rec = x->rec + XAC_REC_LEN * (size_t)(r + i);
		int f = xac_rec_first(x, r + i);

		b->rb[i] = f < 0 ? XAC_B_NONE : x->kb[f];
		if (f < 0)
			nempty++;
		else
			mask |= 1u << x->kb[f];
		want += 5 + rec[4];
	}
	lists = hweight32(mask) + !!nempty;
	/* the records that need nothing behind go into every list */
	want = want + (u64)nempty * (5 * (u64)lists);
	want += XAC_B_HDR + 2 * ((u64)lists + 1);
	if (want > XAC_B_MAX)
		return 0;
	size = (u32)((want + 3) & ~3ull);	/* the next blob aligned */
	if ((u64)b->nblob + size > b->reclimit)
		return 0;
	if (xac_blob_room(b, size, b->reclimit))
		return -1;
	at = b->nblob;
	bl = b->blob + at;
	put_unaligned_le32(lists | (nempty ? XAC_B_EMPTY : 0), bl);
	put_unaligned_le32(mask, bl + 4);
	len = XAC_B_HDR + 2 * (lists + 1);
	k = 0;
	if (nempty) {
		put_unaligned_le16((u16)len, bl + XAC_B_HDR + 2 * k++);
		for (i = 0; i < n; i++)
			if (b->rb[i] == XAC_B_NONE)
				xac_put_rec(x, bl, &len, r + i);
	}
	for (bk = 0; bk < XAC_B_NONE; bk++) {
		if (!(mask >> bk & 1))
			continue;
		put_unaligned_le16((u16)len, bl + XAC_B_HDR + 2 * k++);
		for (i = 0; i < n; i++)
			if (b->rb[i] == bk || b->rb[i] == XAC_B_NONE)
				xac_put_rec(x, bl, &len, r + i);
	}
	put_unaligned_le16((u16)len, bl + XAC_B_HDR + 2 * k);
	while (len < size)
		bl[len++] = 0;
	b->nblob += size;
	return at;
}

/*
 * The blob of the transition at idx (value f) from state st: the record
 * lists of its output when it reaches one output with records and nothing
 * along the failure chain, else a step blob. Its offset, 0 when the
 * transition reports nothing (no blob), or -1 without memory.
 */
static s64 xac_out_blob(const struct xac *x, struct xac_build *b, u32 st,
			u32 idx, u32 f)
{
	u32 t = (f & XAC_T_TARGET) >> x->shift;
	u32 outnum, r, n = 0;
	s64 at;

	if ((f & XAC_T_MORE) || !x->records)
		return xac_step_blob(b, st);
	if (t >= x->ntrans)
		outnum = t - x->ntrans;
	else if (!xac_out_lookup(x, idx, &outnum))
		return 0;	/* the file's step reports nothing */
	/* the chain as the file's step walks it */
	for (r = outnum & 0x0FFFFFFF; r < x->nrec; r++) {
		n++;
		if (!(get_unaligned_le32(x->rec + XAC_REC_LEN * (size_t)r) &
		      XAC_REC_NEXT))
			break;
	}
	at = xac_rec_blob(x, b, outnum & 0x0FFFFFFF, n);
	if (!at)
		at = xac_step_blob(b, st);
	return at;
}

/*
 * Builds the resolved table (xac_prepare): the states reachable from the
 * root in breadth-first order get rows while the limit allows and while
 * their failure state already has one (in a well-formed automaton it is
 * shallower, so it has). A missing transition takes the entry of the
 * failure state's row, as the scan's failure walk ends where that state's
 * walk ends. The table is left out (the file's scan is used) for an
 * anchored automaton, more than 254 classes, a transition back to the
 * root, which the file's scan treats apart, or blobs beyond their limit.
 * 1 when built, 0 when left out, or -ENOMEM.
 */
static int xac_build_dense(struct xac *x, struct xac_build *b)
{
	u32 maxc = 0, rw, sh, need, row, i, c;
	u64 lim;

	if (x->anchored || !x->ntrans)
		return 0;
	for (i = 0; i < 256; i++)
		if (x->cls[i] > maxc)
			maxc = x->cls[i];
	if (!maxc || maxc > 254)
		return 0;
	/* the entries, where the row's offsets start, the mask words; a
	 * power of two, so that the scan finds a row by a shift (it stands
	 * between one byte's load and the next) */
	need = maxc + 1 + 2 + 2 * ((maxc + 32) / 32);
	for (rw = 4, sh = 2; rw < need; rw <<= 1)
		sh++;
	b->rowlimit = x->dense_rows ? x->dense_rows :
		      XAC_DENSE_BYTES / (u32)sizeof(u16) / rw;
	if (b->rowlimit > XAC_D_MAXROWS)
		b->rowlimit = XAC_D_MAXROWS;
	if (b->rowlimit > x->ntrans)
		b->rowlimit = x->ntrans;
	/* the record lists: a share per record and its tail besides a fixed
	 * part; step blobs have as much again */
	lim = x->blob_limit ? x->blob_limit :
	      XAC_DENSE_BYTES + 16 * (u64)x->nrec + x->taillen;
	b->reclimit = (u32)min_t(u64, lim, 0x3FFFFFFFu);
	b->bloblimit = (u32)min_t(u64, (u64)b->reclimit + XAC_DENSE_BYTES,
				  0x7FFFFFFFu);
	b->rows = 1;
	b->nblob = 4;	/* offset 0 is never a blob */

	b->dix = vzalloc(sizeof(u32) * (size_t)x->ntrans);
	if (!b->dix ||
	    xac_grow((void **)&b->dfa, &b->rowcap, 0, rw, b->rowlimit * rw,
		     sizeof(u16)) ||
	    xac_grow((void **)&b->doff, &b->offcap, 0, rw, b->rowlimit * rw,
		     sizeof(u32)) ||
	    xac_grow((void **)&b->state, &b->statecap, 0, 1, b->rowlimit,
		     sizeof(u32)) ||
	    xac_blob_room(b, 4, b->bloblimit))
		return -ENOMEM;
	b->dix[0] = 1;
	b->state[0] = 0;
	for (row = 0; row < b->rows; row++) {
		u16 *r = b->dfa + (size_t)row * rw;
		u32 *ro = b->doff + (size_t)row * rw;
		u32 st = b->state[row], fr = 0;

		if (row)	/* its failure state's row is filled already */
			fr = b->dix[xac_fail(x, st)] - 1;
		for (i = 0; i < rw; i++) {
			r[i] = 0;
			ro[i] = 0;
		}
		for (c = 1; c <= maxc; c++) {
			u32 f = xac_ent(x, st + c) ^ c;
			u32 t, next, fe = 0;
			s64 at;

			if (row)
				fe = b->dfa[(size_t)fr * rw + c];
			if (f & x->mask) {
				/* no transition: where the failure walk ends */
				r[c] = (u16)fe;
				ro[c] = row ? b->doff[(size_t)fr * rw + c] : 0;
				continue;
			}
			t = (f & XAC_T_TARGET) >> x->shift;
			if (t >= x->ntrans) {
				/* an output only: the scan goes on in the state
				 * the failure state goes to */
				next = fe == XAC_D_DEEP ? XAC_D_DEEP :
				       fe & ~XAC_D_OUT;
			} else if (!t) {
				return 0;
			} else {
				if (!b->dix[t] && b->rows < b->rowlimit) {
					u32 tf = xac_fail(x, t);

					/* a row only behind its failure
					 * state's row */
					if (tf != t && b->dix[tf]) {
						u32 nr = b->rows + 1;

						if (xac_grow((void **)&b->dfa, &b->rowcap,
							     b->rows * rw, nr * rw,
							     b->rowlimit * rw,
							     sizeof(u16)) ||
						    xac_grow((void **)&b->doff, &b->offcap,
							     b->rows * rw, nr * rw,
							     b->rowlimit * rw,
							     sizeof(u32)) ||
						    xac_grow((void **)&b->state,
							     &b->statecap, b->rows,
							     nr, b->rowlimit,
							     sizeof(u32)))
							return -ENOMEM;
						r = b->dfa + (size_t)row * rw;
						ro = b->doff + (size_t)row * rw;
						b->dix[t] = nr;
						b->state[b->rows++] = t;
					}
				}
				next = b->dix[t] ? b->dix[t] - 1 : XAC_D_DEEP;
			}
			at = 0;
			if (next == XAC_D_DEEP) {
				/* the file's step from here, then its walk */
				b->deep = 1;
				at = xac_step_blob(b, st);
			} else if (f & (XAC_T_OUT | XAC_T_MORE)) {
				at = xac_out_blob(x, b, st, st + c, f);
				if (at > 0)
					next |= XAC_D_OUT;
			}
			if (at < 0)
				return 0;	/* blobs beyond their limit */
			r[c] = (u16)next;
			ro[c] = (u32)at;
		}
	}
	x->drow = rw;
	x->dshift = sh;
	x->dmeta = maxc + 1;
	return 1;
}

/* The dout pair of the blob at off: the offset and its filter. */
static void xac_pair(const struct xac_build *b, u32 *pair, u32 off)
{
	const u8 *bl = b->blob + off;
	u32 ctl = get_unaligned_le32(bl);

	pair[0] = off;
	if (ctl & XAC_B_STEP)
		pair[1] = 0xFFFFFFFFu;
	else
		pair[1] = get_unaligned_le32(bl + 4) |
			  (ctl & XAC_B_EMPTY ? XAC_F_ALWAYS : 0);
}

/* The rows' blob offsets, packed (xac_prepare): only those of the entries
 * with XAC_D_OUT, in the order of the rows and their entries. */
static int xac_pack_offsets(struct xac *x, struct xac_build *b)
{
	u32 rw = x->drow, n = 0, row, c, k;

	for (row = 0; row < b->rows; row++)
		for (c = 0; c < x->dmeta; c++)
			n += !!(b->dfa[(size_t)row * rw + c] & XAC_D_OUT);
	x->dout = vmalloc(2 * sizeof(u32) * (size_t)(n ? n : 1));
	if (!x->dout)
		return -ENOMEM;
	x->nout_off = n;
	n = 0;
	for (row = 0; row < b->rows; row++) {
		u16 *r = b->dfa + (size_t)row * rw;
		u16 *m = r + x->dmeta;

		m[0] = (u16)n;
		m[1] = (u16)(n >> 16);
		for (k = 2; k < rw - x->dmeta; k++)
			m[k] = 0;
		for (c = 0; c < x->dmeta; c++) {
			if (!(r[c] & XAC_D_OUT))
				continue;
			xac_pair(b, x->dout + 2 * (size_t)n++,
				 b->doff[(size_t)row * rw + c]);
			m[2 + 2 * (c >> 5) + ((c >> 4) & 1)] |= 1u << (c & 15);
		}
	}
	return 0;
}

static void xac_build_free(struct xac_build *b)
{
	vfree(b->dfa);
	vfree(b->doff);
	vfree(b->dix);
	vfree(b->blob);
	vfree(b->state);
	vfree(b);
}

/* A copy of n bytes in memory of its own size (the start on a cache
 * line when align), or NULL; *mem is what to free. */
static void *xac_shrink(const void *p, size_t n, int align, void **mem)
{
	void *m = vmalloc(n + (align ? 64 : 0));

	*mem = m;
	if (!m)
		return NULL;
	if (align)
		m = (void *)(((unsigned long)m + 63) & ~63ul);
	memcpy(m, p, n);
	return m;
}

int xac_prepare(struct xac *x)
{
	struct xac_build *b;
	size_t rows;
	void *mem;
	int ret, i;

	x->dfa = NULL;
	x->dfa_mem = NULL;
	x->dout = NULL;
	x->nout_off = 0;
	x->dix = NULL;
	x->dblob = NULL;
	x->nblob = 0;
	x->drow = 0;
	x->drows = 0;
	ret = xac_buckets(x);
	if (ret)
		return ret;
	b = vzalloc(sizeof(*b));
	if (!b)
		return -ENOMEM;
	ret = xac_build_dense(x, b);
	if (ret <= 0) {
		xac_build_free(b);
		return ret;
	}
	vfree(b->state);
	b->state = NULL;
	if (xac_pack_offsets(x, b)) {
		xac_build_free(b);
		return -ENOMEM;
	}
	/* the rows in memory of their own size, each on a cache line of
	 * its own when a row is 64 bytes */
	rows = (size_t)b->rows * x->drow;
	x->dfa = xac_shrink(b->dfa, sizeof(u16) * rows, 1, &x->dfa_mem);
	x->dblob = xac_shrink(b->blob, b->nblob, 0, &mem);
	if (!x->dfa || !x->dblob) {
		xac_release(x);
		xac_build_free(b);
		return -ENOMEM;
	}
	x->nblob = b->nblob;
	if (!b->deep) {
		vfree(b->dix);	/* the scan never leaves the table */
		b->dix = NULL;
	}
	for (i = 0; i < 256; i++)
		x->dcls[i] = (u8)x->cls[i];
	x->dix = b->dix;
	x->drows = b->rows;
	b->dix = NULL;
	xac_build_free(b);
	return 0;
}

void xac_release(struct xac *x)
{
	vfree(x->dfa_mem);
	x->dfa_mem = NULL;
	x->dfa = NULL;
	vfree(x->dout);
	x->dout = NULL;
	vfree(x->dix);
	x->dix = NULL;
	vfree(x->dblob);
	x->dblob = NULL;
}

size_t xac_memory(const struct xac *x)
{
	size_t n = 0;

	if (x->dfa)
		n += sizeof(u16) * (size_t)x->drows * x->drow +
		     2 * sizeof(u32) * (size_t)x->nout_off;
	if (x->dix)
		n += sizeof(u32) * (size_t)x->ntrans;
	if (x->dblob)
		n += x->nblob;
	return n;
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

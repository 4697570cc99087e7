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
 * Record keys (xac_prepare): per record two words. The first holds the
 * first up to three bytes that follow the automaton's part (tail, then
 * suffix; the first in the lowest byte), XAC_K_SHORT when they are fewer
 * than three, and the suffix index; the second the tail's length and
 * offset. The text's key holds the bytes behind the automaton's match
 * (zeros past the text's end: the length checks still decide there).
 */
#define XAC_K_SHORT		0x01000000u
#define XAC_K_SIDX(k)		((k) >> 25)
#define XAC_KEY_LEN		2

static inline u32 xac_text_key(const u8 *t, u32 left)
{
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
 * A head: the next state (XAC_N_DEEP and a state index, or a row), the
 * key count (or XAC_N_STEP: the file's step reports, along the failure
 * chain or without records), the chain's first record (the state to step
 * from), where its keys are in dout.
 */
#define XAC_HEAD_LEN		4
#define XAC_N_DEEP		0x80000000u
#define XAC_N_STEP		0x80000000u

/* Record r, whose key (k, k2) matched behind the match that ends before
 * p, compared in full and reported; the callback's result, else 0. */
static int xac_key_hit(struct xac_scan_ctx *ctx, const u8 *text, u32 len,
		       u32 p, u32 r, u32 k, u32 k2)
{
	const struct xac *x = ctx->xac;
	const u8 *rec = x->rec + XAC_REC_LEN * (size_t)r;
	u32 w = get_unaligned_le32(rec);	/* read beside the tail */
	u32 tl = k2 & 0xFF, sidx = XAC_K_SIDX(k);
	u32 apart = (w >> 2) & 7;

	if (len - p < tl || memcmp(text + p, x->tail + (k2 >> 8), tl))
		return 0;
	if (!sidx)
		return ctx->cb(text, len, w >> 12, p + tl, apart + tl, 0,
			       ctx->user);
	if (len - p - tl >= x->sufw &&
	    !memcmp(text + p + tl, x->suffix + (size_t)sidx * x->sufw,
		    x->sufw))
		return ctx->cb(text, len, w >> 12, p + tl + x->sufw,
			       apart + tl + x->sufw, 0, ctx->user);
	return 0;
}

/* The records r.. of an output behind the match that ends before p,
 * passed over by their keys. */
static int xac_keys(struct xac_scan_ctx *ctx, const u8 *text, u32 len,
		    u32 p, const u32 *key, u32 n, u32 r)
{
	u32 tkey = xac_text_key(text + p, len - p), i, k, klen;
	int ret;

	for (i = 0; i < n; i++, key += XAC_KEY_LEN) {
		k = key[0];
		if ((k ^ tkey) & (XAC_K_SHORT | 0xFFFFFFu)) {
			if (!(k & XAC_K_SHORT))
				continue;
			/* fewer than three bytes: compare those */
			klen = (key[1] & 0xFF) + (XAC_K_SIDX(k) ? ctx->xac->sufw : 0);
			if ((k ^ tkey) & (0xFFFFFFu >> (24 - 8 * klen)))
				continue;
		}
		ret = xac_key_hit(ctx, text, len, p, r + i, k, key[1]);
		if (ret)
			return ret;
	}
	return 0;
}

/*
 * The scan over the resolved table: one load per byte while no output is
 * reached. An output's keys pass over most of its records; the outputs
 * along a failure chain run the file's step (it reports exactly what the
 * file's scan reports there). A state without a row is walked in the file
 * until the scan comes back to a state with one.
 */
int xac_scan(struct xac_scan_ctx *ctx, const u8 *text, u32 len)
{
	const struct xac *x = ctx->xac;
	const u16 *d;
	const u32 *h;
	u32 pos, s = 0, e, c, st, rw;
	int ret, stop = 0;

	if (!x || !text)
		return 0;
	if (!x->dfa)
		return xac_scan_file(ctx, text, len);
	d = x->dfa;
	rw = x->drow;
	for (pos = 0; pos < len; pos++) {
		c = x->dcls[text[pos]];
		e = d[s + c];
		if (likely(!(e & XAC_D_HEAD))) {
			s = e * rw;
			continue;
		}
		h = x->dout + (d[s + rw - 2] | (u32)d[s + rw - 1] << 16) +
		    (e & ~XAC_D_HEAD);
		ret = 0;
		if (h[1] & XAC_N_STEP) {
			st = h[2];
			ret = xac_step(ctx, text, len, pos, c, &st, &stop);
		} else if (h[1]) {
			ret = xac_keys(ctx, text, len, pos + 1, x->dout + h[3],
				       h[1], h[2]);
		}
		if (ret)
			return ret;
		e = h[0];
		if (!(e & XAC_N_DEEP)) {
			s = e * rw;
			continue;
		}
		/* below the table: step in the file until a state with a row */
		st = e & ~XAC_N_DEEP;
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
		s = x->dix[st] ? (x->dix[st] - 1) * rw : 0;
	}
	return 0;
}

/* The key of record r (xac_verify checked tails and suffixes). */
static void xac_rec_key(const struct xac *x, u32 r, u32 *key)
{
	const u8 *rec = x->rec + XAC_REC_LEN * (size_t)r;
	u32 w = get_unaligned_le32(rec);
	u32 tl = rec[4];
	u32 toff = rec[5] | (u32)rec[6] << 8 | (u32)rec[7] << 16;
	u32 sidx = (w >> 5) & 0x7F;
	u32 k = 0, i;

	for (i = 0; i < 3; i++) {
		u32 b;

		if (i < tl)
			b = x->tail[toff + i];
		else if (sidx && i - tl < x->sufw)
			b = x->suffix[(size_t)sidx * x->sufw + (i - tl)];
		else
			break;
		k |= b << (8 * i);
	}
	key[0] = k | (i < 3 ? XAC_K_SHORT : 0) | sidx << 25;
	key[1] = tl | toff << 8;
}

/* Side tables under construction: grown by doubling up to their limits. */
struct xac_build {
	u16 *dfa;
	u32 *dix, *dout, *state;
	u32 rows, rowcap, rowlimit, statecap;
	u32 nout, outcap, outlimit;
	u32 keys;		/* keys among the dout entries, at most nrec */
	int deep;
	/* the heads of the row being filled; which of them get new keys */
	u32 head[255][XAC_HEAD_LEN];
	u8 newkeys[255];	/* 1: new keys, 2: placed behind the heads */
	u16 hoff[255];		/* where each head went */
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

/* The head of entry e of row r (filled), or NULL for a plain entry. */
static const u32 *xac_head_of(const struct xac_build *b, u32 rw, u32 r, u32 e)
{
	const u16 *row = b->dfa + (size_t)r * rw;

	if (!(e & XAC_D_HEAD))
		return NULL;
	return b->dout + (row[rw - 2] | (u32)row[rw - 1] << 16) +
	       (e & ~XAC_D_HEAD);
}

/*
 * Fills head k of the row being filled for the transition at idx (value
 * f) from state st, which goes on at next: the keys of its record chain
 * (added behind the row's heads), or the file's step.
 */
static void xac_set_head(const struct xac *x, struct xac_build *b, u32 k,
			 u32 st, u32 idx, u32 f, u32 next)
{
	u32 t = (f & XAC_T_TARGET) >> x->shift;
	u32 *hd = b->head[k];
	u32 outnum, r, n = 0;

	hd[0] = next;
	hd[1] = 0;
	hd[2] = 0;
	hd[3] = 0;
	b->newkeys[k] = 0;
	if (!(f & (XAC_T_OUT | XAC_T_MORE)))
		return;		/* a deeper state only */
	hd[1] = XAC_N_STEP;
	hd[2] = st;
	if ((f & XAC_T_MORE) || !(f & XAC_T_OUT) || !x->records)
		return;
	if (t < x->ntrans && !xac_out_lookup(x, idx, &outnum))
		return;		/* the file's step reports nothing */
	if (t >= x->ntrans)
		outnum = t - x->ntrans;
	/* the chain as the file's step walks it */
	for (r = outnum & 0x0FFFFFFF; r < x->nrec; r++) {
		n++;
		if (!(get_unaligned_le32(x->rec + XAC_REC_LEN * (size_t)r) &
		      XAC_REC_NEXT))
			break;
	}
	if ((u64)b->keys + n > x->nrec)
		return;
	hd[1] = n;
	hd[2] = outnum & 0x0FFFFFFF;
	b->keys += n;
	b->newkeys[k] = n > 0;
}

/*
 * Builds the resolved table (xac_prepare): the states reachable from the
 * root in breadth-first order get rows while the limit allows and while
 * their failure state already has one (in a well-formed automaton it is
 * shallower, so it has). A missing transition takes the entry of the
 * failure state's row, as the scan's failure walk ends where that state's
 * walk ends. The table is left out (the file's scan is used) for an
 * anchored automaton, more than 254 classes, a transition back to the
 * root, which the file's scan treats apart, or heads beyond their limit.
 * 1 when built, 0 when left out, or -ENOMEM.
 */
static int xac_build_dense(struct xac *x, struct xac_build *b)
{
	u32 maxc = 0, rw, row, i, c, k;

	if (x->anchored || !x->ntrans)
		return 0;
	for (i = 0; i < 256; i++)
		if (x->cls[i] > maxc)
			maxc = x->cls[i];
	if (!maxc || maxc > 254)
		return 0;
	rw = (maxc + 1 + 2 + 3) & ~3u;	/* classes, the heads' start */
	b->rowlimit = x->dense_rows ? x->dense_rows :
		      XAC_DENSE_BYTES / (u32)sizeof(u16) / rw;
	if (b->rowlimit > XAC_D_MAXROWS)
		b->rowlimit = XAC_D_MAXROWS;
	if (b->rowlimit > x->ntrans)
		b->rowlimit = x->ntrans;
	b->outlimit = (u32)min_t(u64, XAC_DENSE_BYTES / sizeof(u32) +
				 (u64)XAC_KEY_LEN * x->nrec, 0x7FFFFFFFu);
	b->rows = 1;

	b->dix = vzalloc(sizeof(u32) * (size_t)x->ntrans);
	if (!b->dix ||
	    xac_grow((void **)&b->dfa, &b->rowcap, 0, rw, b->rowlimit * rw,
		     sizeof(u16)) ||
	    xac_grow((void **)&b->state, &b->statecap, 0, 1, b->rowlimit,
		     sizeof(u32)))
		return -ENOMEM;
	b->dix[0] = 1;
	b->state[0] = 0;
	for (row = 0; row < b->rows; row++) {
		u16 *r = b->dfa + (size_t)row * rw;
		u32 st = b->state[row], fr = 0, nh = 0, base;

		if (row)	/* its failure state's row is filled already */
			fr = b->dix[xac_fail(x, st)] - 1;
		for (i = 0; i < rw; i++)
			r[i] = 0;
		for (c = 1; c <= maxc; c++) {
			u32 f = xac_ent(x, st + c) ^ c;
			u32 t, next;
			const u32 *fh;

			if (f & x->mask) {
				/* no transition: where the failure walk ends */
				if (!row)
					continue;
				next = b->dfa[(size_t)fr * rw + c];
				fh = xac_head_of(b, rw, fr, next);
				if (fh) {	/* the failure row's head, here */
					memcpy(b->head[nh], fh, sizeof(b->head[nh]));
					b->newkeys[nh] = 0;
					next = XAC_D_HEAD | nh++;
				}
				r[c] = (u16)next;
				continue;
			}
			t = (f & XAC_T_TARGET) >> x->shift;
			if (t >= x->ntrans) {
				/* an output only: the scan goes on in the state
				 * the failure state goes to */
				next = 0;
				if (row) {
					next = b->dfa[(size_t)fr * rw + c];
					fh = xac_head_of(b, rw, fr, next);
					if (fh)
						next = fh[0];
				}
			} else if (!t) {
				return 0;
			} else {
				if (!b->dix[t] && b->rows < b->rowlimit) {
					u32 tf = xac_fail(x, t);

					/* a row only behind its failure
					 * state's row */
					if (tf != t && b->dix[tf]) {
						if (xac_grow((void **)&b->dfa, &b->rowcap,
							     b->rows * rw,
							     (b->rows + 1) * rw,
							     b->rowlimit * rw,
							     sizeof(u16)) ||
						    xac_grow((void **)&b->state,
							     &b->statecap, b->rows,
							     b->rows + 1, b->rowlimit,
							     sizeof(u32)))
							return -ENOMEM;
						r = b->dfa + (size_t)row * rw;
						b->dix[t] = b->rows + 1;
						b->state[b->rows++] = t;
					}
				}
				if (b->dix[t]) {
					next = b->dix[t] - 1;
				} else {
					next = XAC_N_DEEP | t;
					b->deep = 1;
				}
			}
			if ((f & (XAC_T_OUT | XAC_T_MORE)) || (next & XAC_N_DEEP)) {
				xac_set_head(x, b, nh, st, st + c, f, next);
				next = XAC_D_HEAD | nh++;
			}
			r[c] = (u16)next;
		}
		/* the row's heads, each followed by the keys of its output
		 * while the offsets allow (else those go behind them all) */
		base = b->nout;
		r[rw - 2] = (u16)base;
		r[rw - 1] = (u16)(base >> 16);
		for (k = 0; k < nh; k++) {
			u32 n = b->newkeys[k] ? b->head[k][1] : 0;
			u32 off = b->nout - base, *hd;

			if (n && off + XAC_HEAD_LEN * (nh - k) + XAC_KEY_LEN * n >
				 XAC_D_HEAD - 1) {
				b->newkeys[k] = 2;	/* behind them all */
				n = 0;
			}
			if (xac_grow((void **)&b->dout, &b->outcap, b->nout,
				     b->nout + XAC_HEAD_LEN + XAC_KEY_LEN * n,
				     b->outlimit, sizeof(u32)))
				return 0;	/* heads beyond their limit */
			b->hoff[k] = (u16)off;
			hd = b->dout + b->nout;
			memcpy(hd, b->head[k], sizeof(b->head[k]));
			b->nout += XAC_HEAD_LEN;
			if (!n)
				continue;
			hd[3] = b->nout;
			for (i = 0; i < n; i++)
				xac_rec_key(x, hd[2] + i,
					    b->dout + b->nout + XAC_KEY_LEN * i);
			b->nout += XAC_KEY_LEN * n;
		}
		for (k = 0; k < nh; k++) {
			u32 *hd;

			if (b->newkeys[k] != 2)
				continue;
			if (xac_grow((void **)&b->dout, &b->outcap, b->nout,
				     b->nout + XAC_KEY_LEN * b->head[k][1],
				     b->outlimit, sizeof(u32)))
				return 0;
			hd = b->dout + base + b->hoff[k];
			hd[3] = b->nout;
			for (i = 0; i < hd[1]; i++)
				xac_rec_key(x, hd[2] + i,
					    b->dout + b->nout + XAC_KEY_LEN * i);
			b->nout += XAC_KEY_LEN * hd[1];
		}
		for (c = 1; c <= maxc; c++)
			if (r[c] & XAC_D_HEAD)
				r[c] = XAC_D_HEAD | b->hoff[r[c] & ~XAC_D_HEAD];
	}
	x->drow = rw;
	return 1;
}

static void xac_build_free(struct xac_build *b)
{
	vfree(b->dfa);
	vfree(b->dix);
	vfree(b->dout);
	vfree(b->state);
	vfree(b);
}

int xac_prepare(struct xac *x)
{
	struct xac_build *b;
	size_t bytes;
	void *mem;
	int ret, i;

	x->dfa = NULL;
	x->dfa_mem = NULL;
	x->dix = NULL;
	x->dout = NULL;
	x->nout_keys = 0;
	x->drow = 0;
	x->drows = 0;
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
	/* the rows in memory of their own size, each on a cache line of
	 * its own when a row is 64 bytes */
	bytes = sizeof(u16) * (size_t)b->rows * x->drow;
	mem = vmalloc(bytes + 64);
	if (!mem) {
		xac_build_free(b);
		return -ENOMEM;
	}
	x->dfa_mem = mem;
	x->dfa = (u16 *)(((unsigned long)mem + 63) & ~63ul);
	memcpy(x->dfa, b->dfa, bytes);
	vfree(b->dfa);
	if (b->nout && b->nout < b->outcap) {
		u32 *o = vmalloc(sizeof(u32) * (size_t)b->nout);

		if (o) {
			memcpy(o, b->dout, sizeof(u32) * (size_t)b->nout);
			vfree(b->dout);
			b->dout = o;
		}
	}
	if (!b->deep) {
		vfree(b->dix);	/* the scan never leaves the table */
		b->dix = NULL;
	}
	for (i = 0; i < 256; i++)
		x->dcls[i] = (u8)x->cls[i];
	x->dout = b->dout;
	x->nout_keys = b->nout;
	x->dix = b->dix;
	x->drows = b->rows;
	vfree(b);
	return 0;
}

void xac_release(struct xac *x)
{
	vfree(x->dfa_mem);
	x->dfa_mem = NULL;
	x->dfa = NULL;
	vfree(x->dix);
	x->dix = NULL;
	vfree(x->dout);
	x->dout = NULL;
}

size_t xac_memory(const struct xac *x)
{
	size_t n = 0;

	if (x->dfa)
		n += sizeof(u16) * (size_t)x->drows * x->drow;
	if (x->dix)
		n += sizeof(u32) * (size_t)x->ntrans;
	if (x->dout)
		n += sizeof(u32) * (size_t)x->nout_keys;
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

// SPDX-License-Identifier: GPL-2.0
/*
 * Rule prefilter of the payload scan: the index built at load and the pass
 * over a packet's region that names the candidate rules.  See xr_pf.h.
 *
 * What a rule's opening must find.  The opening is the rule's instructions
 * before its first one with an effect (a match, a flag set or cleared, a
 * condition block that may do either, an extension call).  Every one of
 * them must hold for the rule to get further, so each gives a necessary
 * condition; the strongest that the pass can check is kept:
 *   - a search that is not negated: one of its patterns occurs in the
 *     region it searches.  That is the scanned region for a search from
 *     the data, and for one from the cursor while the cursor can only lie
 *     in the scanned region (not after the saved data was made the cursor,
 *     nor after a match or an extension call, which see the context).
 *     When its start is known and its depth leaves one place to try, the
 *     pattern's first bytes stand at a fixed offset instead.
 *   - match bytes from the data, or from a cursor at a known offset: one
 *     of its entries at a fixed offset.
 *   - a condition block that is not negated: in "all" blocks each
 *     sub-condition as above; in "any" blocks one of them, when each gives
 *     a condition; in the other modes the last one.
 * A literal of two or three bytes that need not stand at a fixed place is
 * checked only where its search starts at a known offset with a depth that
 * ends it within the region's first 256 bytes (its first two bytes must
 * stand there); otherwise, and for one byte, the rule runs always.  The pass compares literals the
 * way the search does (nocase: the region's bytes folded, the pattern as
 * stored), so a rule is a candidate whenever its search could succeed.
 */
#include "xr_pf.h"

/* ---- folding ------------------------------------------------------------ */

/* upper case of the kernel's character table: A-Z and the Latin-1 capitals
 * 0xC0-0xDE but the multiplication sign 0xD7 */
#define XR_FOLD(c)	((((c) >= 'A' && (c) <= 'Z') || \
			  ((c) >= 0xC0 && (c) <= 0xDE && (c) != 0xD7)) ? \
			 (u8)((c) + 32) : (u8)(c))
#define XR_FOLD4(n)	XR_FOLD(n), XR_FOLD((n) + 1), XR_FOLD((n) + 2), XR_FOLD((n) + 3)
#define XR_FOLD16(n)	XR_FOLD4(n), XR_FOLD4((n) + 4), XR_FOLD4((n) + 8), XR_FOLD4((n) + 12)
#define XR_FOLD64(n)	XR_FOLD16(n), XR_FOLD16((n) + 16), XR_FOLD16((n) + 32), XR_FOLD16((n) + 48)

const u8 xr_fold_table[256] = {
	XR_FOLD64(0), XR_FOLD64(64), XR_FOLD64(128), XR_FOLD64(192),
};

/* ---- limits ------------------------------------------------------------- */

/*
 * Per rule file, whatever its size; a program that would pass them runs
 * every rule.  With all four reached at once (a file of about 4.1 MB does
 * it) the index is one allocation of 29.1 MiB on a 64-bit kernel: per rule
 * 32 bytes, 8 in the always-run lists and 8 for a key; per literal entry
 * 16 and a 4-byte bucket start; per fixed-bytes entry 24 and 16 for its
 * group; per short literal 8; 128 KiB of bits.  The build takes 8 MiB more
 * while it runs (the literal entries in rule order and the anchor table,
 * 4 MiB each), freed before it returns.
 */
#define PF_MAX_RULES		(1u << 18)
#define PF_MAX_LITS		(1u << 18)
#define PF_MAX_FIXES		(1u << 18)
/* alternatives of one condition */
#define PF_MAX_ALT		16
/*
 * The pass hashes 3-byte windows starting at every other byte, each byte
 * with bit 5 set (a letter's two cases alike, and whatever folding makes
 * equal).  A literal of 4 bytes or more holds two adjacent windows, one of
 * which starts at an even offset wherever the literal stands; both are
 * filed, as two entries.
 */
#define PF_WINDOW		3
#define PF_MIN_LIT		4
/* a literal of 2 or 3 bytes is looked for only within this many bytes
 * from the region's start */
#define PF_SHORT_SPAN		256
#define PF_BITS_MIN		10
#define PF_BITS_MAX		20

/* ---- conditions ------------------------------------------------------------ */

struct pf_atom {
	u64 value;		/* fixed: the bytes, big-endian */
	u32 where;		/* fixed: offset in the region; literal: in the file */
	u32 wend;		/* short literal: it lies before this offset */
	u8 fixed;
	u8 fold;
	u8 n;			/* fixed: 1 to 8 bytes; literal: its length */
};

/* One necessary condition: one of its atoms holds. */
struct pf_req {
	u32 n;
	int score;		/* 0: none the pass can check */
	struct pf_atom a[PF_MAX_ALT];
};

/* Where the cursor may be: whether it can only lie in the scanned region,
 * and then, when known, its offset there (else -1). */
struct pf_cur {
	u8 in_data;
	s32 off;
};

struct pf_build {
	const u8 *file;
	const u8 *prog;
	int fill;			/* store, or only count */
	u32 nrule, nlit, nfix;		/* used so far */
	u32 skipped;			/* rules of the program not always run */
	u64 written;			/* flag bits some rule of the file writes */
	u32 nkey;
	u32 nshort;
	struct xr_pf *pf;		/* fill: where rules and fixes go */
	struct xr_pf_lit *lits;		/* fill: literals in rule order */
	/* scratch conditions per nesting level of condition blocks, and the
	 * best condition of a rule per nesting level of children */
	struct pf_req req[XR_MAX_DEPTH + 2][3];
	struct pf_req best[XR_MAX_DEPTH + 2];
};

static void pf_none(struct pf_req *r)
{
	r->n = 0;
	r->score = 0;
}

static int pf_add_atom(struct pf_req *r, const struct pf_atom *a)
{
	if (r->n >= PF_MAX_ALT)
		return 0;
	r->a[r->n++] = *a;
	return 1;
}

/* How much a condition narrows the rules down: its weakest atom, less a
 * little per doubling of the alternatives. */
static void pf_score(struct pf_req *r)
{
	int s = 1000, i;
	u32 k;

	if (!r->n) {
		r->score = 0;
		return;
	}
	for (i = 0; i < (int)r->n; i++) {
		const struct pf_atom *a = &r->a[i];
		int v = a->fixed ? 10 * a->n + 4 : 10 * (a->n < 8 ? a->n : 8);

		if (v < s)
			s = v;
	}
	for (k = r->n - 1; k; k >>= 1)
		s -= 4;
	r->score = s > 0 ? s : 1;
}

static void pf_keep_best(struct pf_req *best, const struct pf_req *r)
{
	if (r->score > best->score) {
		best->n = r->n;
		best->score = r->score;
		memcpy(best->a, r->a, r->n * sizeof(r->a[0]));
	}
}

static u64 pf_be(const u8 *p, u32 n)
{
	u64 v = 0;
	u32 i;

	for (i = 0; i < n; i++)
		v = (v << 8) | p[i];
	return v;
}

/* The condition of a search instruction at pc; r->score 0 when none. */
static void pf_search(const struct pf_build *b, const u8 *pc, struct pf_cur cur,
		      struct pf_req *r)
{
	int base_cur = pc[0] & 0x20, nocase = pc[0] & 0x40, from_end = pc[0] & 0x80;
	u32 depth = xr_le16(pc + 3), total = pc[5];
	const u8 *q = pc + 6, *qend = q + total;
	int list = pc[1] & 8;
	s64 at = -1;

	pf_none(r);
	if ((pc[1] & 1) || (base_cur && !cur.in_data))
		return;
	/* one place to try: a known start and a depth no longer than the
	 * pattern */
	if (!from_end && !(pc[1] & 2) && (!base_cur || cur.off >= 0))
		at = (base_cur ? cur.off : 0) + (s64)pc[2];
	while (q < qend) {
		struct pf_atom a;
		const u8 *pat = q;
		u32 plen = total;

		if (list) {
			plen = q[0];
			pat = q + 1;
			q += 1 + plen;
		} else {
			q = qend;
		}
		memset(&a, 0, sizeof(a));
		a.fold = nocase ? 1 : 0;
		if (at >= 0 && at <= 0x7FFFFFFF && depth && depth <= plen && plen) {
			a.fixed = 1;
			a.n = plen < 8 ? (u8)plen : 8;
			a.where = (u32)at;
			a.value = pf_be(pat, a.n);
		} else if (plen >= PF_MIN_LIT) {
			a.n = (u8)plen;
			a.where = (u32)(pat - b->file);
		} else if (plen >= 2 && at >= 0 && depth &&
			   at + depth <= PF_SHORT_SPAN) {
			/* short, but within the region's first bytes: its
			 * first two lie there */
			a.n = (u8)plen;
			a.where = (u32)(pat - b->file);
			a.wend = (u32)(at + depth);
		} else {
			pf_none(r);
			return;
		}
		if (!pf_add_atom(r, &a)) {
			pf_none(r);
			return;
		}
	}
	pf_score(r);
}

static const u8 pf_bytes_width[8] = { 1, 2, 4, 4, 8, 8, 8, 8 };

/* Offset of the bytes of a match-bytes instruction in the region, or -1. */
static s64 pf_bytes_at(const u8 *pc, struct pf_cur cur)
{
	u32 off = pc[1] >> 3;

	if (pc[1] & 2)
		return -1;
	if (!(pc[1] & 1))
		return off;
	if (!cur.in_data || cur.off < 0)
		return -1;
	return (s64)cur.off + off;
}

static void pf_bytes(const u8 *pc, struct pf_cur cur, struct pf_req *r)
{
	u32 n = (pc[0] >> 5) + 1, width = pf_bytes_width[pc[0] >> 5];
	u32 count = 1, i;
	const u8 *e = pc + 2;
	s64 at = pf_bytes_at(pc, cur);

	pf_none(r);
	if (pc[1] & 4) {
		count = pc[2];
		e = pc + 3;
	}
	if (at < 0 || at > 0x7FFFFFFF || !count || count > PF_MAX_ALT)
		return;
	for (i = 0; i < count; i++, e += width) {
		struct pf_atom a;

		memset(&a, 0, sizeof(a));
		a.fixed = 1;
		a.n = (u8)n;
		a.where = (u32)at;
		switch (width) {
		case 1:
			a.value = e[0];
			break;
		case 2:
			a.value = xr_le16(e);
			break;
		case 4:
			a.value = xr_le32(e);
			break;
		default:
			a.value = xr_le64(e);
		}
		pf_add_atom(r, &a);
	}
	pf_score(r);
}

/* The cursor after a match-bytes instruction that held. */
static struct pf_cur pf_after_bytes(const u8 *pc, struct pf_cur cur)
{
	s64 at = pf_bytes_at(pc, cur);
	struct pf_cur out;

	out.in_data = (pc[1] & 1) ? cur.in_data : 1;
	out.off = at >= 0 && at < 0x7FFFFFF0 ? (s32)(at + (pc[0] >> 5) + 1) : -1;
	return out;
}

/* What a condition block holds, nested blocks included. */
static void pf_block_scan(const u8 *pc, const u8 *end, int *effect, int *moves)
{
	while (pc < end) {
		u32 size;
		u8 op = pc[0] & 0x1F;

		if (xr_insn_size(pc, end, &size) || size > (u64)(end - pc)) {
			/* never in a checked file: take the worst */
			*effect = *moves = 1;
			return;
		}
		if (op == XR_OP_FLAG && ((pc[0] >> 5) & 3) <= 1)
			*effect = 1;
		else if (op == XR_OP_BYTES)
			*moves = 1;
		else if (op == XR_OP_COND)
			pf_block_scan(pc + 2, pc + size, effect, moves);
		pc += size;
	}
}

/* The flag bits a condition block may write, nested blocks included. */
static void pf_block_writes(const u8 *pc, const u8 *end, u64 *written)
{
	while (pc < end) {
		u32 size;
		u8 op = pc[0] & 0x1F;

		if (xr_insn_size(pc, end, &size) || size > (u64)(end - pc))
			return;	/* the block ends here when it runs */
		if (op == XR_OP_FLAG && ((pc[0] >> 5) & 3) <= 1 && pc[1] < 64)
			*written |= (u64)1 << pc[1];
		else if (op == XR_OP_COND)
			pf_block_writes(pc + 2, pc + size, written);
		pc += size;
	}
}

static int pf_moves(const u8 *pc, u32 size)
{
	int effect = 0, moves = 0;

	if ((pc[0] & 0x1F) == XR_OP_BYTES)
		return 1;
	if ((pc[0] & 0x1F) == XR_OP_COND)
		pf_block_scan(pc + 2, pc + size, &effect, &moves);
	return moves;
}

static void pf_block(struct pf_build *b, const u8 *pc, struct pf_cur cur,
		     int level, struct pf_req *out);

/* The condition of one sub-condition of a block. */
static void pf_sub(struct pf_build *b, const u8 *pc, struct pf_cur cur,
		   int level, struct pf_req *out)
{
	switch (pc[0] & 0x1F) {
	case XR_OP_BYTES:
		pf_bytes(pc, cur, out);
		break;
	case XR_OP_COND:
		pf_block(b, pc, cur, level + 1, out);
		break;
	default:
		pf_none(out);
	}
}

/*
 * The strongest condition a condition block (without effects) gives when
 * its outcome is true.  Sub-conditions that may move the cursor (match
 * bytes) leave its offset unknown to the ones after them, except in an
 * "all" block, where each one before has held.
 */
static void pf_block(struct pf_build *b, const u8 *pc, struct pf_cur cur,
		     int level, struct pf_req *out)
{
	const u8 *q = pc + 2, *end = pc + 2 + pc[1];
	u32 m = (pc[0] >> 5) & 3;
	struct pf_req *r, *acc;
	struct pf_cur unknown = { cur.in_data, -1 };
	int moved = 0;

	pf_none(out);
	if ((pc[0] & 0x80) || q >= end || level > XR_MAX_DEPTH)
		return;
	r = &b->req[level][0];
	acc = &b->req[level][1];
	pf_none(acc);
	while (q < end) {
		u32 size, i;

		if (xr_insn_size(q, end, &size) || size > (u64)(end - q))
			return;
		switch (m) {
		case 1:		/* all: each one holds, in order */
			pf_sub(b, q, cur, level, r);
			pf_keep_best(out, r);
			if ((q[0] & 0x1F) == XR_OP_BYTES)
				cur = pf_after_bytes(q, cur);
			else if (pf_moves(q, size))
				cur.off = -1;
			break;
		case 0:		/* any: one of them holds */
			pf_sub(b, q, moved ? unknown : cur, level, r);
			if (!r->score)
				return;
			for (i = 0; i < r->n; i++)
				if (!pf_add_atom(acc, &r->a[i]))
					return;
			break;
		default:	/* the last one decides */
			if (q + size >= end) {
				pf_sub(b, q, moved ? unknown : cur, level, r);
				pf_keep_best(out, r);
			}
		}
		moved |= pf_moves(q, size);
		q += size;
	}
	if (m == 0) {
		pf_score(acc);
		pf_keep_best(out, acc);
	}
}

/* ---- rules ---------------------------------------------------------------- */

struct pf_rule_info {
	u8 cls;
	u8 has_key;
	u32 key;			/* has_key: kind << 16 | value */
	const u8 *guard;		/* its first test that reads no cursor */
	const u8 *children;		/* the children instruction, if any */
	struct pf_cur end;		/* the cursor its children start from */
};

/*
 * Looks at one rule's body from the cursor it starts from: its class, the
 * strongest condition of its opening (best) and the cursor at its end.
 */
static void pf_rule(struct pf_build *b, const u8 *p, struct pf_cur cur,
		    struct pf_req *best, struct pf_rule_info *info)
{
	const u8 *pc = p + XR_RULE_HDR, *bend = pc + p[0];
	struct pf_req *r = &b->req[0][2];
	int effect = 0, dead = 0;

	pf_none(best);
	info->children = NULL;
	info->guard = NULL;
	info->has_key = 0;
	info->key = 0;
	while (pc < bend) {
		u8 b0 = pc[0], op = b0 & 0x1F;
		u32 size;

		if (xr_insn_size(pc, bend, &size) || size > (u64)(bend - pc)) {
			/* no instruction: the rule fails here */
			dead = 1;
			break;
		}
		/* a port equal to one value: a key */
		if ((op == XR_OP_PORT1 || op == XR_OP_PORT2) && !effect &&
		    !(b0 & 0xE0) && info->has_key != 1) {
			info->has_key = 1;
			info->key = ((op == XR_OP_PORT1 ? XR_PF_KEY_PORT1 :
				      XR_PF_KEY_PORT2) << 16) | xr_le16(pc + 1);
		}
		/* an extension may write any flag */
		if (op == XR_OP_EXT)
			b->written = ~(u64)0;
		switch (op) {
		case XR_OP_PORT1:
		case XR_OP_PORT2:
		case XR_OP_KIND:
		case XR_OP_DIR:
		case XR_OP_LEN:
		case XR_OP_COUNT:
		case XR_OP_PAIR:
			/* what these read stays as it is during the programs */
			if (!effect && !info->guard)
				info->guard = pc;
			break;
		case XR_OP_MATCH:
		case XR_OP_EXT:
			/* the callback sees the context */
			effect = 1;
			cur.in_data = 0;
			cur.off = -1;
			break;
		case XR_OP_COND: {
			int fx = 0, moves = 0;

			pf_block_scan(pc + 2, pc + size, &fx, &moves);
			pf_block_writes(pc + 2, pc + size, &b->written);
			if (fx) {
				effect = 1;
			} else if (!effect) {
				pf_block(b, pc, cur, 1, r);
				pf_keep_best(best, r);
			}
			if (moves)
				cur.off = -1;
			break;
		}
		case XR_OP_CHILDREN:
			info->children = pc;
			break;
		case XR_OP_SEEK: {
			s32 v = (s16)xr_le16(pc + 1);
			int fixed = !(b0 & 0x40) && !(b0 & 0x80);

			if (!(b0 & 0x20)) {
				cur.in_data = 1;
				cur.off = fixed && v >= 0 ? v : -1;
			} else {
				cur.off = fixed && cur.off >= 0 && cur.off + v >= 0 ?
					  cur.off + v : -1;
			}
			break;
		}
		case XR_OP_FLAG:
			if (((b0 >> 5) & 3) <= 1) {
				effect = 1;
				if (pc[1] < 64)
					b->written |= (u64)1 << pc[1];
				break;
			}
			if (!effect && !info->guard)
				/* no instruction before it wrote a flag: its
				 * outcome at the rule's start is the same */
				info->guard = pc;
			/* a bit tested set that no rule writes: a key (the
			 * counting pass has seen every write of the file) */
			if (!effect && ((b0 >> 5) & 3) == 2 && pc[1] < 64 &&
			    b->fill && !((b->written >> pc[1]) & 1) && !info->has_key) {
				info->has_key = 2;
				info->key = (XR_PF_KEY_FLAG << 16) | pc[1];
			}
			break;
		case XR_OP_SEARCH:
			if (!effect) {
				pf_search(b, pc, cur, r);
				pf_keep_best(best, r);
			}
			if (!(pc[1] & 1)) {
				if (!(b0 & 0x20))
					cur.in_data = 1;
				cur.off = -1;
			}
			break;
		case XR_OP_SOURCE:
			/* header values and the server name lie in the scanned
			 * payload (the pass checks the name's place); the
			 * saved data does not */
			if (pc[1] == 1) {
				cur.in_data = 1;
				cur.off = 0;
			} else if (pc[1] >= 2 && pc[1] <= 7) {
				cur.in_data = 1;
				cur.off = -1;
			} else if (pc[1] == 8) {
				cur.in_data = 0;
				cur.off = -1;
			}
			break;
		case XR_OP_SKIP:
			if ((pc[1] & 0x80) || (b0 & 0x80) || !(b0 & 0x20))
				cur.in_data = 1;
			cur.off = -1;
			break;
		case XR_OP_BYTES:
			if (!effect) {
				pf_bytes(pc, cur, r);
				pf_keep_best(best, r);
			}
			cur = pf_after_bytes(pc, cur);
			break;
		}
		pc += size;
	}
	info->end = cur;
	if (!effect && (dead || !info->children))
		info->cls = XR_PF_NEVER;	/* nothing it does can be seen */
	else if (best->score)
		info->cls = XR_PF_FILTERED;
	else
		info->cls = XR_PF_ALWAYS;
}

static void pf_file_atoms(struct pf_build *b, u32 id, const struct pf_req *r)
{
	u32 i;

	for (i = 0; i < r->n; i++) {
		const struct pf_atom *a = &r->a[i];

		if (!a->fixed && a->wend) {
			if (b->fill) {
				const u8 *pat = b->file + a->where;
				u32 pair = ((u32)pat[0] | ((u32)pat[1] << 8)) | 0x2020u;

				b->pf->shrt[b->nshort] = ((u64)pair << 32) | id;
				if (a->wend > b->pf->short_end)
					b->pf->short_end = a->wend;
			}
			b->nshort++;
		} else if (a->fixed) {
			if (b->fill) {
				struct xr_pf_fix *f = &b->pf->fix[b->nfix];

				f->key = ((u64)a->where << 16) | ((u64)a->n << 8) | a->fold;
				f->value = a->value;
				f->rule = id;
			}
			b->nfix++;
		} else {
			/* two entries: its anchor window and the next one */
			if (b->fill) {
				struct xr_pf_lit *l = &b->lits[b->nlit];

				memset(l, 0, 2 * sizeof(*l));
				l[0].rule = l[1].rule = id;
				l[0].pat = l[1].pat = a->where;
				l[0].len = l[1].len = a->n;
				l[0].nocase = l[1].nocase = a->fold;
			}
			b->nlit += 2;
		}
	}
}

/* Files count rules from p (a program's or a rule's children), giving
 * them ids in file order. */
static void pf_walk(struct pf_build *b, const u8 *p, u32 count, u32 parent,
		    struct pf_cur start, int depth)
{
	struct pf_req *best = &b->best[depth];

	while (count > 0) {
		const u8 *bend = p + XR_RULE_HDR + p[0], *next = bend;
		struct pf_rule_info info;
		u32 id = b->nrule++;

		xr_resched();
		pf_rule(b, p, start, best, &info);
		if (b->fill) {
			struct xr_pf_rule *r = &b->pf->rule[id];

			r->off = (u32)(p - b->prog);
			r->parent = parent;
			r->cls = info.cls;
			if (info.guard) {
				u32 size = 0;

				/* 1 to 6 bytes (checked file) */
				if (!xr_insn_size(info.guard, p + XR_RULE_HDR + p[0], &size) &&
				    size <= sizeof(r->guard)) {
					memcpy(r->guard, info.guard, size);
					r->guard_len = (u8)size;
				}
			}
		}
		if (info.cls == XR_PF_FILTERED)
			pf_file_atoms(b, id, best);
		if (info.cls == XR_PF_ALWAYS && info.has_key && depth == 0) {
			if (b->fill) {
				b->pf->rule[id].keyed = 1;
				b->pf->key[b->nkey] = ((u64)info.key << 32) | id;
			}
			b->nkey++;
		}
		if (info.cls != XR_PF_ALWAYS)
			b->skipped++;
		count--;
		if (info.children) {
			u32 nc = xr_le16(info.children + 1);

			/* the file is checked: the children are there, and
			 * no deeper than the runner goes */
			if (nc > count || depth + 1 > XR_MAX_DEPTH) {
				b->written = ~(u64)0;	/* not seen whole */
				return;
			}
			pf_walk(b, bend, nc, id, info.end, depth + 1);
			next = bend + xr_le16(info.children + 3);
			count -= nc;
		}
		if (b->fill)
			b->pf->rule[id].end = b->nrule;
		p = next;
	}
}

/* ---- the index --------------------------------------------------------------- */

static u32 pf_log2_ceil(u32 n)
{
	u32 l = 0;

	while (l < 31 && (1u << l) < n)
		l++;
	return l;
}

/*
 * The hash of a window: the upper half of mul * w + add, keyed at every
 * build with a random odd mul and a random add (multiply-add-shift), so a
 * rule file cannot choose literals whose windows share slots of the
 * anchor table or buckets of the pass.
 */
static inline u32 pf_hash(u64 mul, u64 add, u32 w, u32 shift)
{
	return (u32)((mul * w + add) >> 32) >> shift;
}

/* A window as the pass sees it: 3 bytes, first lowest, bit 5 set in each. */
static inline u32 pf_window(const u8 *p)
{
	return ((u32)p[0] | ((u32)p[1] << 8) | ((u32)p[2] << 16)) | 0x202020u;
}

/* The same from a 4-byte load (the fourth byte must be readable). */
static inline u32 pf_window4(const u8 *p)
{
	u32 w;

	memcpy(&w, p, sizeof(w));
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
	w = __builtin_bswap32(w);
#endif
	return (w | 0x202020u) & 0xFFFFFFu;
}

/*
 * Picks each literal's anchor among its windows: the pair of adjacent
 * windows that the fewest literals before it use, so that literals with a
 * common beginning ("sig0001", "sig0002") do not all wait behind one
 * bucket.  The literal's two entries (lits[i], lits[i + 1]) get the pair.
 */
static u64 *pf_slot(u64 *tab, u32 size, u32 log, u32 a, struct xr_pf *pf)
{
	u32 h = pf_hash(pf->hash_mul, pf->hash_add, a, 32 - log), n = 1;

	pf->anchor_lookups++;
	/* linear probing without removals: a window already in the table
	 * is found before the first free entry of its chain.  A chain is
	 * followed for XR_PF_PROBE_MAX entries at most: a window not found by
	 * then goes uncounted (the counts only spread the anchors; any
	 * anchor of a literal finds it) */
	while (tab[h] && (u32)(tab[h] >> 32) != a) {
		if (n >= XR_PF_PROBE_MAX) {
			pf->anchor_probes += n;
			return NULL;
		}
		h = (h + 1) & (size - 1);
		n++;
	}
	pf->anchor_probes += n;
	return &tab[h];
}

/* Literals using a window so far; one not found counts as much used. */
static u32 pf_uses(const u64 *e)
{
	return e ? (u32)*e : 0x7FFFFFFFu;
}

static int pf_anchors(const u8 *file, struct xr_pf_lit *lits, u32 n, struct xr_pf *pf)
{
	u32 log = pf_log2_ceil(n) + 1, size = 1u << log, i, k;
	u64 *tab = xr_big_alloc((size_t)size * sizeof(u64));

	if (!tab)
		return -ENOMEM;
	/* entry: window << 32 | uses; 0 is free (uses start at 1) */
	memset(tab, 0, (size_t)size * sizeof(u64));
	for (i = 0; i + 1 < n; i += 2) {
		struct xr_pf_lit *l = &lits[i];
		const u8 *pat = file + l->pat;
		u32 best = 0xFFFFFFFFu, at = 0;

		for (k = 0; k + PF_WINDOW + 1 <= l->len; k++) {
			u32 uses = pf_uses(pf_slot(tab, size, log, pf_window(pat + k), pf)) +
				   pf_uses(pf_slot(tab, size, log, pf_window(pat + k + 1), pf));

			if (uses < best) {
				best = uses;
				at = k;
			}
		}
		for (k = 0; k < 2; k++) {
			u32 a = pf_window(pat + at + k);
			u64 *e = pf_slot(tab, size, log, a, pf);

			if (e)
				*e = ((u64)a << 32) | ((u32)*e + 1);
			l[k].anchor = a;
			l[k].at = (u8)(at + k);
		}
		xr_resched();
	}
	xr_big_free(tab);
	return 0;
}

static int pf_fix_less(const struct xr_pf_fix *a, const struct xr_pf_fix *b)
{
	if (a->key != b->key)
		return a->key < b->key;
	if (a->value != b->value)
		return a->value < b->value;
	return a->rule < b->rule;
}

static void pf_sift_u64(u64 *f, u32 root, u32 n)
{
	for (;;) {
		u32 c = 2 * root + 1;
		u64 t;

		if (c >= n)
			return;
		if (c + 1 < n && f[c] < f[c + 1])
			c++;
		if (f[root] >= f[c])
			return;
		t = f[root];
		f[root] = f[c];
		f[c] = t;
		root = c;
	}
}

static void pf_sort_u64(u64 *f, u32 n)
{
	u32 i;

	for (i = n / 2; i-- > 0;)
		pf_sift_u64(f, i, n);
	for (i = n; i-- > 1;) {
		u64 t = f[0];

		f[0] = f[i];
		f[i] = t;
		pf_sift_u64(f, 0, i);
		if (!(i & 1023))
			xr_resched();
	}
}

static void pf_sift(struct xr_pf_fix *f, u32 root, u32 n)
{
	for (;;) {
		u32 c = 2 * root + 1;
		struct xr_pf_fix t;

		if (c >= n)
			return;
		if (c + 1 < n && pf_fix_less(&f[c], &f[c + 1]))
			c++;
		if (!pf_fix_less(&f[root], &f[c]))
			return;
		t = f[root];
		f[root] = f[c];
		f[c] = t;
		root = c;
	}
}

static void pf_sort_fixes(struct xr_pf_fix *f, u32 n)
{
	u32 i;

	for (i = n / 2; i-- > 0;)
		pf_sift(f, i, n);
	for (i = n; i-- > 1;) {
		struct xr_pf_fix t = f[0];

		f[0] = f[i];
		f[i] = t;
		pf_sift(f, 0, i);
		if (!(i & 1023))
			xr_resched();
	}
}

static size_t pf_align(size_t n)
{
	return (n + 63) & ~(size_t)63;
}

void xr_prefilter_free(XR_RULES *rules)
{
	if (!rules || !rules->pf)
		return;
	xr_big_free(rules->pf->mem);
	rules->pf = NULL;
}

/* The table offset of a slot: 12 general entries, then 12 detection. */
static s32 pf_slot_off(const XR_RULES *rules, int slot)
{
	u32 at = slot < 12 ? XR_OFF_GENERAL + 4 * slot : XR_OFF_DETECT + 4 * (slot - 12);

	return (s32)xr_le32(rules->data + at);
}

/* splitmix64: the hash key from a seed */
static u64 pf_mix(u64 *x)
{
	u64 z = (*x += 0x9E3779B97F4A7C15ull);

	z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
	z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
	return z ^ (z >> 31);
}

int xr_prefilter_build(XR_RULES *rules, u32 min_rules)
{
	return xr_prefilter_build_seed(rules, min_rules, xr_random_u64());
}

int xr_prefilter_build_seed(XR_RULES *rules, u32 min_rules, u64 seed)
{
	static const struct pf_cur start = { 1, 0 };
	struct pf_build *b;
	struct xr_pf *pf;
	struct xr_pf_lit *tmp = NULL;
	s32 prog_off[XR_PF_SLOTS], slot_prog[XR_PF_SLOTS];
	u32 nprog = 0, nrule = 0, nlit = 0, nfix = 0, nshort = 0, i, k;
	u32 bits_log, bucket_log, nbucket;
	size_t size, at_prog, at_rule, at_always, at_key, at_lit, at_bucket,
	       at_bits, at_fix, at_group, at_short, at_pairs;
	u8 *mem;
	int s, err = -ENOMEM;

	if (!rules || !rules->data)
		return -EINVAL;
	xr_prefilter_free(rules);
	b = xr_zalloc(sizeof(*b));
	if (!b)
		return -ENOMEM;
	b->file = rules->data;
	b->prog = rules->prog;

	/* which programs get an index: counted alone, each */
	for (s = 0; s < XR_PF_SLOTS; s++) {
		s32 off = pf_slot_off(rules, s);
		int t;

		slot_prog[s] = -1;
		if (off < 0 || rules->prog_len < XR_PROG_HDR ||
		    (u32)off > rules->prog_len - XR_PROG_HDR)
			continue;
		for (t = 0; t < s; t++)
			if (pf_slot_off(rules, t) == off)
				break;
		if (t < s) {
			slot_prog[s] = slot_prog[t];
			continue;
		}
		b->nrule = b->nlit = b->nfix = b->nshort = b->skipped = 0;
		pf_walk(b, rules->prog + off + XR_PROG_HDR, xr_le16(rules->prog + off),
			XR_PF_TOP, start, 0);
		if (b->skipped < min_rules || !b->skipped ||
		    b->nrule > PF_MAX_RULES - nrule || b->nlit > PF_MAX_LITS - nlit ||
		    b->nfix > PF_MAX_FIXES - nfix || b->nshort > PF_MAX_LITS - nshort)
			continue;
		prog_off[nprog] = off;
		slot_prog[s] = (s32)nprog++;
		nrule += b->nrule;
		nlit += b->nlit;
		nfix += b->nfix;
		nshort += b->nshort;
	}
	if (!nprog) {
		err = 0;
		goto out;
	}

	bits_log = pf_log2_ceil(nlit ? nlit : 1) + 5;
	if (bits_log < PF_BITS_MIN)
		bits_log = PF_BITS_MIN;
	if (bits_log > PF_BITS_MAX)
		bits_log = PF_BITS_MAX;
	bucket_log = pf_log2_ceil(nlit ? nlit : 1);
	if (bucket_log > bits_log)
		bucket_log = bits_log;
	nbucket = 1u << bucket_log;

	/* one allocation, each array on its own cache line */
	size = pf_align(sizeof(*pf));
	at_prog = size;
	size += pf_align((size_t)nprog * sizeof(struct xr_pf_prog));
	at_rule = size;
	size += pf_align((size_t)nrule * sizeof(struct xr_pf_rule));
	at_always = size;
	/* each rule in its parent's list, top-level ones once more in
	 * their program's list less the keyed ones */
	size += pf_align((size_t)2 * nrule * sizeof(u32));
	at_key = size;
	size += pf_align((size_t)nrule * sizeof(u64));
	at_lit = size;
	size += pf_align((size_t)nlit * sizeof(struct xr_pf_lit));
	at_bucket = size;
	size += pf_align(((size_t)nbucket + 1) * sizeof(u32));
	at_bits = size;
	size += pf_align(((size_t)1 << bits_log) / 8);
	at_fix = size;
	size += pf_align((size_t)nfix * sizeof(struct xr_pf_fix));
	at_group = size;
	size += pf_align((size_t)nfix * sizeof(struct xr_pf_group));
	at_short = size;
	size += pf_align((size_t)nshort * sizeof(u64));
	at_pairs = size;
	if (nshort)
		size += pf_align(65536 / 8);

	mem = xr_big_alloc(size);
	if (nlit)
		tmp = xr_big_alloc((size_t)nlit * sizeof(*tmp));
	if (!mem || (nlit && !tmp)) {
		if (mem)
			xr_big_free(mem);
		goto out;
	}
	memset(mem, 0, size);
	pf = (struct xr_pf *)mem;
	pf->mem = mem;
	pf->mem_size = (u32)size;
	pf->hash_mul = pf_mix(&seed) | 1;
	pf->hash_add = pf_mix(&seed);
	pf->budget = XR_PF_BUDGET;
	pf->file = rules->data;
	pf->nprog = nprog;
	pf->prog = (struct xr_pf_prog *)(mem + at_prog);
	pf->nrule = nrule;
	pf->rule = (struct xr_pf_rule *)(mem + at_rule);
	pf->always = (u32 *)(mem + at_always);
	pf->key = (u64 *)(mem + at_key);
	pf->nlit = nlit;
	pf->lit = (struct xr_pf_lit *)(mem + at_lit);
	pf->bucket = (u32 *)(mem + at_bucket);
	pf->bits = (u64 *)(mem + at_bits);
	pf->bits_shift = 32 - bits_log;
	pf->bucket_shift = bits_log - bucket_log;
	pf->nfix = nfix;
	pf->fix = (struct xr_pf_fix *)(mem + at_fix);
	pf->group = (struct xr_pf_group *)(mem + at_group);
	pf->nshort = nshort;
	pf->shrt = (u64 *)(mem + at_short);
	pf->pairs = nshort ? (u64 *)(mem + at_pairs) : NULL;
	for (s = 0; s < XR_PF_SLOTS; s++)
		pf->prog_of_slot[s] = slot_prog[s];

	/* the rules, literals and fixed bytes of the indexed programs */
	b->fill = 1;
	b->pf = pf;
	b->lits = tmp;
	b->nrule = b->nlit = b->nfix = b->nkey = b->nshort = 0;
	for (i = 0; i < nprog; i++) {
		s32 off = prog_off[i];
		struct xr_pf_prog *pg = &pf->prog[i];

		pg->first = b->nrule;
		pg->key_first = b->nkey;
		pf_walk(b, rules->prog + off + XR_PROG_HDR, xr_le16(rules->prog + off),
			XR_PF_TOP, start, 0);
		pg->end = b->nrule;
		pg->key_end = b->nkey;
		pf_sort_u64(pf->key + pg->key_first, pg->key_end - pg->key_first);
		for (k = pg->key_first; k < pg->key_end; k++)
			if ((u32)(pf->key[k] >> 48) == XR_PF_KEY_FLAG)
				pg->key_flags |= (u64)1 << ((pf->key[k] >> 32) & 63);
	}
	pf->nkey = b->nkey;

	/* the always-run members of each list of rules */
	k = 0;
	for (i = 0; i < nprog; i++) {
		struct xr_pf_prog *pg = &pf->prog[i];
		u32 id;

		pg->always = k;
		for (id = pg->first; id < pg->end; id = pf->rule[id].end)
			if (pf->rule[id].cls == XR_PF_ALWAYS)
				pf->always[k++] = id;
		pg->always_end = k;
		pg->plain = k;
		for (id = pg->first; id < pg->end; id = pf->rule[id].end)
			if (pf->rule[id].cls == XR_PF_ALWAYS && !pf->rule[id].keyed)
				pf->always[k++] = id;
		pg->plain_end = k;
	}
	for (i = 0; i < nrule; i++) {
		struct xr_pf_rule *r = &pf->rule[i];
		u32 id;

		r->kids_always = k;
		for (id = i + 1; id < r->end; id = pf->rule[id].end)
			if (pf->rule[id].cls == XR_PF_ALWAYS)
				pf->always[k++] = id;
		r->kids_always_end = k;
	}

	/* literals: anchors, then sorted into their buckets */
	if (nlit) {
		if (pf_anchors(rules->data, tmp, nlit, pf)) {
			xr_big_free(mem);
			goto out;
		}
		for (i = 0; i < nlit; i++) {
			u32 h = pf_hash(pf->hash_mul, pf->hash_add, tmp[i].anchor,
					pf->bits_shift);

			pf->bits[h >> 6] |= (u64)1 << (h & 63);
			pf->bucket[(h >> pf->bucket_shift) + 1]++;
		}
		for (i = 0; i < nbucket; i++)
			pf->bucket[i + 1] += pf->bucket[i];
		for (i = 0; i < nlit; i++) {
			u32 h = pf_hash(pf->hash_mul, pf->hash_add, tmp[i].anchor,
					pf->bits_shift) >> pf->bucket_shift;

			/* bucket[h] runs ahead while filling, and is put
			 * back below */
			pf->lit[pf->bucket[h]++] = tmp[i];
		}
		for (i = nbucket; i > 0; i--)
			pf->bucket[i] = pf->bucket[i - 1];
		pf->bucket[0] = 0;
	}

	/* short literals: sorted by their first two bytes, and a bit for
	 * each pair in use */
	pf_sort_u64(pf->shrt, nshort);
	for (i = 0; i < nshort; i++) {
		u32 pair = (u32)(pf->shrt[i] >> 32);

		pf->pairs[pair >> 6] |= (u64)1 << (pair & 63);
	}

	/* fixed bytes: sorted, then one group per offset, width and folding */
	pf_sort_fixes(pf->fix, nfix);
	for (i = 0; i < nfix; i = k) {
		struct xr_pf_group *g = &pf->group[pf->ngroup++];

		for (k = i; k < nfix && pf->fix[k].key == pf->fix[i].key; k++)
			;
		g->off = (u32)(pf->fix[i].key >> 16);
		g->n = (u8)(pf->fix[i].key >> 8);
		g->fold = (u8)pf->fix[i].key;
		g->first = i;
		g->end = k;
	}
	rules->pf = pf;
	err = 0;
out:
	if (tmp)
		xr_big_free(tmp);
	xr_kfree(b);
	return err;
}

/* ---- the pass ------------------------------------------------------------------ */

/* The first of the n sorted ids that is not below id (n when none is). */
static inline u32 pf_id_at(const u32 *ids, u32 n, u32 id)
{
	u32 lo = 0, hi = n;

	while (lo < hi) {
		u32 mid = (lo + hi) / 2;

		if (ids[mid] < id)
			lo = mid + 1;
		else
			hi = mid;
	}
	return lo;
}

/* The first entry of [lo, hi) of entries sorted by their upper 32 bits
 * whose upper 32 bits are not below key (hi when none is). */
static inline u32 pf_key_at(const u64 *e, u32 lo, u32 hi, u32 key)
{
	while (lo < hi) {
		u32 mid = (lo + hi) / 2;

		if ((u32)(e[mid] >> 32) < key)
			lo = mid + 1;
		else
			hi = mid;
	}
	return lo;
}

static int pf_has(const struct xr_pf_cands *cs, u32 id)
{
	u32 lo;

	if (!((cs->seen >> (id & 63)) & 1))
		return 0;
	lo = pf_id_at(cs->id, cs->n, id);
	return lo < cs->n && cs->id[lo] == id;
}

/* Steps of a binary search over n entries, about. */
static inline u32 pf_bits(u32 n)
{
	return n ? 32 - (u32)__builtin_clz(n) : 0;
}

/* Counts n units of the pass's work; over its budget the pass gives up
 * (cs->ok 0, cs->over 1). */
static inline int pf_spend(struct xr_pf_cands *cs, u32 n)
{
	cs->work += n;
	if (__builtin_expect(cs->work > cs->budget, 0)) {
		cs->ok = 0;
		cs->over = 1;
	}
	return cs->ok;
}

/* Counts n units of work about to be done, when the budget has room for
 * them; else the pass gives up before doing them. */
static inline int pf_afford(struct xr_pf_cands *cs, u32 n)
{
	if (__builtin_expect(cs->work + n > cs->budget, 0)) {
		cs->ok = 0;
		cs->over = 1;
		return 0;
	}
	cs->work += n;
	return 1;
}

static void pf_add(struct xr_pf_cands *cs, u32 id)
{
	u32 lo = pf_id_at(cs->id, cs->n, id);

	if (lo < cs->n && cs->id[lo] == id)
		return;
	if (cs->n >= XR_PF_CANDS) {
		cs->ok = 0;
		return;
	}
	memmove(&cs->id[lo + 1], &cs->id[lo], (cs->n - lo) * sizeof(cs->id[0]));
	cs->id[lo] = id;
	cs->n++;
	cs->seen |= (u64)1 << (id & 63);
}

static void pf_fixed(const struct xr_pf *pf, const u8 *p, s32 len,
		     struct xr_pf_cands *cs)
{
	u32 g;

	for (g = 0; g < pf->ngroup && cs->ok; g++) {
		const struct xr_pf_group *gr = &pf->group[g];
		u32 lo = gr->first, hi = gr->end, i;
		u64 v = 0;

		/* the group and its binary search */
		if (!pf_spend(cs, 1 + pf_bits(hi - lo)))
			return;
		if ((s64)gr->off + gr->n > len)
			continue;
		for (i = 0; i < gr->n; i++)
			v = (v << 8) | (gr->fold ? xr_fold_table[p[gr->off + i]] :
					p[gr->off + i]);
		while (lo < hi) {
			u32 mid = (lo + hi) / 2;

			if (pf->fix[mid].value < v)
				lo = mid + 1;
			else
				hi = mid;
		}
		for (; lo < gr->end && pf->fix[lo].value == v &&
		       pf_spend(cs, 1); lo++)
			pf_add(cs, pf->fix[lo].rule);
	}
}

/* Short literals: rules whose first two bytes stand among the region's
 * first short_end bytes. */
static void pf_short(const struct xr_pf *pf, const u8 *p, s32 len,
		     struct xr_pf_cands *cs)
{
	s32 end = len < (s32)pf->short_end ? len : (s32)pf->short_end, i;

	/* a unit per position, for all of them first */
	if (end > 1 && !pf_afford(cs, (u32)(end - 1)))
		return;
	for (i = 0; i + 1 < end && cs->ok; i++) {
		u32 pair = ((u32)p[i] | ((u32)p[i + 1] << 8)) | 0x2020u;
		u32 lo;

		if (!((pf->pairs[pair >> 6] >> (pair & 63)) & 1))
			continue;
		if (!pf_spend(cs, pf_bits(pf->nshort)))
			return;
		lo = pf_key_at(pf->shrt, 0, pf->nshort, pair);
		for (; lo < pf->nshort && (u32)(pf->shrt[lo] >> 32) == pair &&
		       pf_spend(cs, 1); lo++)
			if (!pf_has(cs, (u32)pf->shrt[lo]))
				pf_add(cs, (u32)pf->shrt[lo]);
	}
}

/* The literals of one bucket whose anchor window starts at p[i]. */
static void pf_bucket(const struct xr_pf *pf, const u8 *p, s32 len, s32 i,
		      u32 w, u32 bucket, struct xr_pf_cands *cs)
{
	const struct xr_pf_lit *l = pf->lit + pf->bucket[bucket];
	const struct xr_pf_lit *lend = pf->lit + pf->bucket[bucket + 1];

	/* a unit per entry, for the whole bucket before it is looked at */
	if (!pf_afford(cs, (u32)(lend - l)))
		return;
	for (; l < lend; l++) {
		s32 s = i - l->at, j;
		const u8 *pat, *t;

		if (l->anchor != w || s < 0 || (s64)s + l->len > len ||
		    pf_has(cs, l->rule))
			continue;
		pat = pf->file + l->pat;
		t = p + s;
		if (!pf_spend(cs, l->len >> 4))
			return;
		if (l->nocase) {
			for (j = 0; j < l->len; j++)
				if (xr_fold_table[t[j]] != pat[j])
					break;
			if (j < l->len)
				continue;
		} else if (memcmp(t, pat, l->len)) {
			continue;
		}
		pf_add(cs, l->rule);
		if (!cs->ok)
			return;
	}
}

void xr_pf_collect(const struct xr_pf *pf, const struct xr_ctx *c,
		   struct xr_pf_cands *cs, u64 budget)
{
	const u8 *p = c->data;
	s32 len = c->data_len, i;
	const u64 *bits = pf->bits;
	u32 shift = pf->bits_shift, w, nwin;
	u64 mul = pf->hash_mul, add = pf->hash_add;

	cs->n = 0;
	cs->seen = 0;
	cs->work = 0;
	cs->budget = budget;
	cs->over = 0;
	cs->ok = 1;
	if (!p || len < 0) {
		cs->ok = 0;
		return;
	}
	/* the index takes a server name to lie in the scanned region */
	if (c->sni && (c->sni < p || c->sni_len < 0 ||
		       (s64)(c->sni - p) + c->sni_len > len)) {
		cs->ok = 0;
		return;
	}
	pf_fixed(pf, p, len, cs);
	if (pf->nshort && cs->ok)
		pf_short(pf, p, len, cs);
	if (!pf->nlit || len < PF_MIN_LIT || !cs->ok)
		return;
	/* a unit per window, for all of them before the first (a pass that
	 * cannot afford them gives up at once) */
	nwin = (u32)((len - PF_WINDOW) / 2 + 1);
	if (!pf_afford(cs, nwin))
		return;
	for (i = 0; i + PF_WINDOW + 1 <= len; i += 2) {
		u32 h;

		w = pf_window4(p + i);
		h = pf_hash(mul, add, w, shift);
		if (__builtin_expect((bits[h >> 6] >> (h & 63)) & 1, 0)) {
			pf_bucket(pf, p, len, i, w, h >> pf->bucket_shift, cs);
			if (!cs->ok)
				return;
		}
	}
	if (i + PF_WINDOW <= len) {
		u32 h;

		w = pf_window(p + i);
		h = pf_hash(mul, add, w, shift);
		if ((bits[h >> 6] >> (h & 63)) & 1)
			pf_bucket(pf, p, len, i, w, h >> pf->bucket_shift, cs);
	}
}

/* ---- keyed rules ----------------------------------------------------------- */

static void pf_keyed_add(struct xr_pf_keyed *ks, u32 id)
{
	u32 i = ks->n;

	if (i >= XR_PF_KEYED) {
		ks->ok = 0;
		return;
	}
	/* ids come in a few sorted runs: insert in place */
	while (i > 0 && ks->id[i - 1] > id) {
		ks->id[i] = ks->id[i - 1];
		i--;
	}
	if (i > 0 && ks->id[i - 1] == id) {
		memmove(&ks->id[i], &ks->id[i + 1], (ks->n - i) * sizeof(ks->id[0]));
		return;
	}
	ks->id[i] = id;
	ks->n++;
}

static void pf_keyed_one(const struct xr_pf *pf, const struct xr_pf_prog *pg,
			 u32 key, struct xr_pf_keyed *ks)
{
	u32 lo = pf_key_at(pf->key, pg->key_first, pg->key_end, key);

	ks->work++;
	for (; lo < pg->key_end && (u32)(pf->key[lo] >> 32) == key && ks->ok; lo++) {
		ks->work++;
		pf_keyed_add(ks, (u32)pf->key[lo]);
	}
}

void xr_pf_keyed(const struct xr_pf *pf, u32 prog, u32 port1, u32 port2,
		 const u8 *flags, struct xr_pf_keyed *ks)
{
	const struct xr_pf_prog *pg = &pf->prog[prog];
	u32 i, bit;

	ks->n = 0;
	ks->ok = 1;
	ks->work = 0;
	if (pg->key_first == pg->key_end)
		return;
	if (pg->key_flags && !flags) {
		ks->ok = 0;
		return;
	}
	pf_keyed_one(pf, pg, (XR_PF_KEY_PORT1 << 16) | (port1 & 0xFFFF), ks);
	pf_keyed_one(pf, pg, (XR_PF_KEY_PORT2 << 16) | (port2 & 0xFFFF), ks);
	if (pg->key_flags && flags) {
		/* bit n is bit n % 8 of byte n / 8 */
		for (i = 0; i < XR_FLAG_BYTES && ks->ok; i++) {
			u32 set = flags[i] & (u32)(pg->key_flags >> (8 * i)) & 0xFF;

			for (bit = 0; set && ks->ok; bit++, set >>= 1)
				if (set & 1)
					pf_keyed_one(pf, pg, (XR_PF_KEY_FLAG << 16) |
						     (8 * i + bit), ks);
		}
	}
}

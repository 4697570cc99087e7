// SPDX-License-Identifier: GPL-2.0
/*
 * Rule interpreter of the payload inspection.
 *
 * A rule file holds up to 24 programs of byte-coded rules.  xr_scan runs
 * the protocol heuristics on a packet and then the detection program of
 * the connection's transport kind and the general program of the packet's
 * direction and kind.  Programs are run in place from the loaded file; the
 * whole file is checked once when it is loaded (xr_validate) and every
 * instruction is bounded again while it runs, so no scan reads outside the
 * file or the scanned region.
 */
#include "xr.h"
#include "xr_pf.h"

#define XR_EXT_SLOTS	255

static u8 xr_v6_masks[129][16];

static const u32 xr_v4_masks[33] = {
	0x00000000, 0x80000000, 0xC0000000, 0xE0000000, 0xF0000000,
	0xF8000000, 0xFC000000, 0xFE000000, 0xFF000000, 0xFF800000,
	0xFFC00000, 0xFFE00000, 0xFFF00000, 0xFFF80000, 0xFFFC0000,
	0xFFFE0000, 0xFFFF0000, 0xFFFF8000, 0xFFFFC000, 0xFFFFE000,
	0xFFFFF000, 0xFFFFF800, 0xFFFFFC00, 0xFFFFFE00, 0xFFFFFF00,
	0xFFFFFF80, 0xFFFFFFC0, 0xFFFFFFE0, 0xFFFFFFF0, 0xFFFFFFF8,
	0xFFFFFFFC, 0xFFFFFFFE, 0xFFFFFFFF,
};

static xr_ext_cb xr_ext[XR_EXT_SLOTS];
static const struct xr_record_ops *xr_ops;

/* ---- set-up ------------------------------------------------------------ */

int xr_init(void)
{
	int n, i;

	for (n = 0; n <= 128; n++)
		for (i = 0; i < 16; i++) {
			int bits = n - i * 8;

			xr_v6_masks[n][i] = bits >= 8 ? 0xFF :
					    bits <= 0 ? 0 : (u8)(0xFF << (8 - bits));
		}
	xr_tokens_init();
	return 1;
}

void xr_release(void)
{
}

int xr_registerCb(u32 slot, xr_ext_cb fn)
{
	if (slot >= XR_EXT_SLOTS)
		return 0;
	xr_ext[slot] = fn;
	return 1;
}

void xr_registerRecordOps(const struct xr_record_ops *ops)
{
	xr_ops = ops;
}

/* ---- instruction sizes --------------------------------------------------- */

static const u8 xr_bytes_width[8] = { 1, 2, 4, 4, 8, 8, 8, 8 };

/*
 * Size of the instruction at pc, reading only bytes before end.  Returns 0
 * and the size, 1 for an opcode that is no instruction, -1 when the bytes
 * that give the size are missing.
 */
int xr_insn_size(const u8 *pc, const u8 *end, u32 *size)
{
	s64 avail = end - pc;
	u8 op, b0;
	u32 w;

	if (avail < 1)
		return -1;
	b0 = pc[0];
	op = b0 & 0x1F;
	switch (op) {
	case XR_OP_MATCH:
		*size = 3;
		return 0;
	case XR_OP_COND:
		if (avail < 2)
			return -1;
		*size = 2u + pc[1];
		return 0;
	case XR_OP_CHILDREN:
		*size = 5;
		return 0;
	case XR_OP_SEEK:
	case XR_OP_REMAIN:
		*size = 3;
		return 0;
	case XR_OP_FLAG:
	case XR_OP_SOURCE:
	case XR_OP_EXT:
		*size = 2;
		return 0;
	case XR_OP_KIND:
	case XR_OP_DIR:
		*size = 1;
		return 0;
	case XR_OP_ADDR1:
	case XR_OP_ADDR2:
		switch ((b0 >> 5) & 3) {
		case 1:
			*size = 6;
			break;
		case 2:
			*size = 18;
			break;
		default:
			*size = 2;
		}
		return 0;
	case XR_OP_PORT1:
	case XR_OP_PORT2:
	case XR_OP_LEN:
	case XR_OP_COUNT:
		*size = ((b0 >> 5) & 3) == 3 ? 5 : 3;
		return 0;
	case XR_OP_SEARCH:
		if (avail < 6)
			return -1;
		*size = 6u + pc[5];
		return 0;
	case XR_OP_SKIP:
	case XR_OP_LOADREG:
		if (avail < 2)
			return -1;
		w = 1u << (pc[1] & 3);
		*size = 4 + ((pc[1] & 0x20) ? 1 : 0) + ((pc[1] & 0x40) ? w : 0);
		return 0;
	case XR_OP_ARITH:
		if (avail < 2)
			return -1;
		w = 1u << ((b0 >> 6) & 3);
		*size = 8 + (((pc[1] & 0x20) && w != 8) ? w : 0);
		return 0;
	case XR_OP_CMPLIST: {
		u32 mask, n, esz, at;

		if (avail < 3)
			return -1;
		w = 1u << (pc[1] & 3);
		mask = (pc[2] & 1) ? w : 0;
		esz = (pc[2] & 8) ? 1 : w;
		at = 4 + mask;
		if (pc[2] & 2) {
			if (avail < (s64)at + 1)
				return -1;
			n = pc[at];
			at++;
		} else {
			n = 1;
		}
		*size = at + n * esz;
		return 0;
	}
	case XR_OP_BYTES: {
		u32 n = 1, at = 2;

		if (avail < 2)
			return -1;
		if (pc[1] & 4) {
			if (avail < 3)
				return -1;
			n = pc[2];
			at = 3;
		}
		*size = at + n * xr_bytes_width[b0 >> 5];
		return 0;
	}
	case XR_OP_PAIR:
		*size = 6;
		return 0;
	default:
		return 1;
	}
}

static int xr_cond_op(u8 op)
{
	switch (op) {
	case XR_OP_COND:
	case XR_OP_FLAG:
	case XR_OP_ADDR1:
	case XR_OP_ADDR2:
	case XR_OP_PORT1:
	case XR_OP_PORT2:
	case XR_OP_LEN:
	case XR_OP_COUNT:
	case XR_OP_BYTES:
	case XR_OP_PAIR:
		return 1;
	}
	return 0;
}

/* ---- validation ----------------------------------------------------------- */

static int xr_check_reg(u32 idx)
{
	return idx <= 2 ? 0 : -EINVAL;
}

static int xr_check_dest(u32 idx)
{
	return idx <= 1 ? 0 : -EINVAL;
}

static int xr_check_block(const u8 *pc, const u8 *end, int depth);

/* Checks the operands of one instruction that lies wholly before end. */
static int xr_check_operands(const u8 *pc, u32 size, int depth)
{
	u8 b0 = pc[0], op = b0 & 0x1F;

	switch (op) {
	case XR_OP_COND:
		if (depth + 1 > XR_MAX_DEPTH)
			return -EINVAL;
		return xr_check_block(pc + 2, pc + size, depth + 1);
	case XR_OP_SEEK:
		if (b0 & 0x80)
			return xr_check_reg(xr_le16(pc + 1));
		return 0;
	case XR_OP_FLAG:
		return pc[1] < 64 ? 0 : -EINVAL;
	case XR_OP_REMAIN:
		if (b0 & 0x40)
			return xr_check_reg(xr_le16(pc + 1));
		return 0;
	case XR_OP_SEARCH: {
		const u8 *q = pc + 6, *qend = pc + size;

		if ((pc[1] & 2) && xr_check_reg(pc[2]))
			return -EINVAL;
		if (!(pc[1] & 8))
			return 0;
		/* alternatives must tile the list exactly */
		while (q < qend) {
			if (qend - q < 1 + (s64)q[0])
				return -EINVAL;
			q += 1 + q[0];
		}
		return 0;
	}
	case XR_OP_SKIP:
		if (pc[2] & 1)
			return xr_check_reg(pc[2] >> 1);
		return 0;
	case XR_OP_LOADREG:
		if ((pc[2] & 1) && xr_check_reg(pc[2] >> 1))
			return -EINVAL;
		return xr_check_dest(pc[3]);
	case XR_OP_ARITH:
		if ((pc[2] & 1) && xr_check_reg(pc[2] >> 1))
			return -EINVAL;
		return xr_check_dest(pc[3] >> 1);
	case XR_OP_CMPLIST: {
		u32 w = 1u << (pc[1] & 3), at, n, i;

		if (((pc[3] & 1) || (pc[1] & 0x80)) && xr_check_reg(pc[3] >> 1))
			return -EINVAL;
		if (!(pc[2] & 8))
			return 0;
		at = 4 + ((pc[2] & 1) ? w : 0);
		n = 1;
		if (pc[2] & 2)
			n = pc[at++];
		for (i = 0; i < n; i++)
			if (xr_check_reg(pc[at + i]))
				return -EINVAL;
		return 0;
	}
	}
	return 0;
}

static int xr_check_block(const u8 *pc, const u8 *end, int depth)
{
	while (pc < end) {
		u32 size;
		int r = xr_insn_size(pc, end, &size);

		if (r || !xr_cond_op(pc[0] & 0x1F) || size > (u64)(end - pc))
			return -EINVAL;
		if (xr_check_operands(pc, size, depth))
			return -EINVAL;
		pc += size;
	}
	return 0;
}

struct xr_body_info {
	const u8 *children;	/* the children instruction, if any */
};

/*
 * Checks a rule body.  Instructions must tile it exactly up to an opcode
 * that is no instruction (the rule fails there; nothing behind it runs).
 * A children instruction may come only before anything that can fail, so
 * that the child rules are always skipped together with their parent.
 */
static int xr_check_body(const u8 *pc, const u8 *end, int depth,
			 struct xr_body_info *info)
{
	int may_fail = 0;

	info->children = NULL;
	while (pc < end) {
		u8 op = pc[0] & 0x1F;
		u32 size;
		int r = xr_insn_size(pc, end, &size);

		if (r == 1)
			return 0;
		if (r || size > (u64)(end - pc))
			return -EINVAL;
		if (op == XR_OP_CHILDREN) {
			if (info->children || may_fail)
				return -EINVAL;
			info->children = pc;
		} else if (!(op == XR_OP_FLAG && ((pc[0] >> 5) & 3) <= 1)) {
			may_fail = 1;
		}
		if (xr_check_operands(pc, size, depth))
			return -EINVAL;
		pc += size;
	}
	return 0;
}

/* Checks count rules from p; *out gets the end of the last one. */
static int xr_check_rules(const u8 *p, const u8 *end, u32 count, int depth,
			  const u8 **out)
{
	while (count > 0) {
		struct xr_body_info info;
		const u8 *body, *bend;

		xr_resched();
		if (end - p < XR_RULE_HDR)
			return -EINVAL;
		body = p + XR_RULE_HDR;
		if (end - body < p[0])
			return -EINVAL;
		bend = body + p[0];
		if (xr_check_body(body, bend, depth, &info))
			return -EINVAL;
		p = bend;
		count--;
		if (info.children) {
			u32 nc = xr_le16(info.children + 1);
			u32 nsize = xr_le16(info.children + 3);
			const u8 *cend;

			if (nc > count || nsize > (u64)(end - bend) ||
			    depth + 1 > XR_MAX_DEPTH)
				return -EINVAL;
			if (xr_check_rules(bend, bend + nsize, nc, depth + 1, &cend) ||
			    cend != bend + nsize)
				return -EINVAL;
			p = bend + nsize;
			count -= nc;
		}
	}
	*out = p;
	return 0;
}

static int xr_check_table(const u8 *data, u32 size, u32 at, int slots)
{
	const u8 *prog = data + XR_HDR_SIZE;
	u32 plen = size - XR_HDR_SIZE;
	int i;

	for (i = 0; i < slots; i++) {
		s32 off = (s32)xr_le32(data + at + 4 * i);
		const u8 *end;

		if (off == -1)
			continue;
		if (off < 0 || plen < XR_PROG_HDR || (u32)off > plen - XR_PROG_HDR)
			return -EINVAL;
		if (xr_check_rules(prog + off + XR_PROG_HDR, prog + plen,
				   xr_le16(prog + off), 0, &end))
			return -EINVAL;
	}
	return 0;
}

int xr_validate(const u8 *data, u32 size)
{
	if (!data || size < XR_HDR_SIZE)
		return -EINVAL;
	if (xr_le16(data) != XR_MAGIC) {
		xr_err("\0013wrong magic, %X\n", xr_le16(data));
		return -EINVAL;
	}
	if (xr_check_table(data, size, XR_OFF_GENERAL, XR_GENERAL_SLOTS) ||
	    xr_check_table(data, size, XR_OFF_DETECT, XR_DETECT_SLOTS))
		return -EINVAL;
	return 0;
}

int xr_rules_init(XR_RULES *rules, u8 *data, u32 size)
{
	int r;

	if (!rules)
		return -EINVAL;
	r = xr_validate(data, size);
	if (r)
		return r;
	rules->data = data;
	rules->prog = data + XR_HDR_SIZE;
	rules->size = size;
	rules->prog_len = size - XR_HDR_SIZE;
	rules->pf = NULL;
	/* without memory for the prefilter every rule runs: same matches */
	xr_prefilter_build(rules, XR_PF_MIN_RULES);
	return 0;
}

void xr_rules_release(XR_RULES *rules)
{
	xr_prefilter_free(rules);
}

XR_RULES *xr_load(const void *data, u32 size, int *err)
{
	XR_RULES *rules;
	u8 *copy;
	int r;

	if (err)
		*err = -EINVAL;
	if (!data || size < XR_HDR_SIZE)
		return NULL;
	if (xr_le16(data) != XR_MAGIC) {
		xr_err("\0013wrong magic, %X\n", xr_le16(data));
		return NULL;
	}
	rules = xr_zalloc(sizeof(*rules));
	copy = xr_big_alloc(size);
	if (!rules || !copy) {
		xr_kfree(rules);
		if (copy)
			xr_big_free(copy);
		if (err)
			*err = -ENOMEM;
		return NULL;
	}
	memcpy(copy, data, size);
	r = xr_rules_init(rules, copy, size);
	if (r) {
		xr_big_free(copy);
		xr_kfree(rules);
		if (err)
			*err = r;
		return NULL;
	}
	if (err)
		*err = 0;
	return rules;
}

void xr_free(XR_RULES *rules)
{
	if (!rules)
		return;
	xr_rules_release(rules);
	if (rules->data)
		xr_big_free(rules->data);
	xr_kfree(rules);
}

u8 xr_file_flag(const XR_RULES *rules)
{
	return rules && rules->data ? rules->data[XR_OFF_FLAGS] & 1 : 0;
}

u64 xr_file_version(const XR_RULES *rules)
{
	return rules && rules->data ? xr_le64(rules->data + XR_OFF_VERSION) : 0;
}

/* ---- operand helpers ------------------------------------------------------ */

static inline int xr_reg(const struct xr_ctx *c, u32 idx, s32 *out)
{
	if (idx < 2)
		*out = c->reg[idx];
	else if (idx == 2)
		*out = c->data_len;
	else
		return 0;
	return 1;
}

/* A field found by its position: where it starts and the region it is in. */
struct xr_field {
	const u8 *p;
	const u8 *rs;	/* region start */
	s64 rlen;	/* region length */
};

/*
 * Finds a field of w bytes at offset v of the data region (base_cur clear)
 * or of the cursor window.  From the end, the field starts v bytes before
 * the base end.  The field must lie wholly within the region of its base.
 */
static int xr_position(const struct xr_ctx *c, int base_cur, int from_end,
		       s64 v, s64 w, int allow_neg, struct xr_field *f)
{
	const u8 *rs;
	s64 rlen, boff, blen, off;

	if (base_cur) {
		rs = c->win;
		rlen = c->win_len;
		blen = c->cursor_len;
		if (!c->cursor || !rs)
			return 0;
		boff = c->cursor - rs;
	} else {
		rs = c->data;
		rlen = c->data_len;
		blen = c->data_len;
		boff = 0;
	}
	if (!rs || rlen < 0 || blen < 0 || w < 0)
		return 0;
	if (!from_end) {
		if (v < 0 && !allow_neg)
			return 0;
		if (v >= 0 && v + w > blen)
			return 0;
		off = boff + v;
	} else {
		if (w > v || v > blen)
			return 0;
		off = boff + blen - v;
	}
	if (off < 0 || off + w > rlen)
		return 0;
	f->p = rs + off;
	f->rs = rs;
	f->rlen = rlen;
	return 1;
}

static inline void xr_set_cursor(struct xr_ctx *c, const u8 *rs, s64 rlen,
				 s64 off)
{
	c->win = rs;
	c->win_len = (s32)rlen;
	c->cursor = rs + off;
	c->cursor_len = (s32)(rlen - off);
}

static u32 xr_strtou32(const char *s, unsigned int base)
{
	u32 v = 0;
	int neg = 0;

	while (*s == ' ' || (*s >= '\t' && *s <= '\r'))
		s++;
	if (*s == '-' || *s == '+')
		neg = *s++ == '-';
	if (base == 16 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
		s += 2;
	for (;; s++) {
		unsigned int d;

		if (*s >= '0' && *s <= '9')
			d = *s - '0';
		else if (*s >= 'a' && *s <= 'z')
			d = *s - 'a' + 10;
		else if (*s >= 'A' && *s <= 'Z')
			d = *s - 'A' + 10;
		else
			break;
		if (d >= base)
			break;
		v = v * base + d;
	}
	return neg ? (u32)(0u - v) : v;
}

/* Reads w bytes as a number: text in base 8, 10 or 16 (text code 1 to 3),
 * else raw in host (little-endian) or network order; raw width 8 is 0. */
static u32 xr_read_value(const u8 *p, u32 w, u32 text, int host)
{
	static const unsigned int bases[4] = { 0, 8, 10, 16 };

	if (text) {
		char buf[9];

		memcpy(buf, p, w);
		buf[w] = 0;
		return xr_strtou32(buf, bases[text & 3]);
	}
	switch (w) {
	case 1:
		return p[0];
	case 2:
		return host ? xr_le16(p) : xr_be16(p);
	case 4:
		return host ? xr_le32(p) : xr_be32(p);
	}
	return 0;
}

static inline u32 xr_align(u32 v, u32 w)
{
	return (v + (w - 1)) & ~(w - 1);
}

static int xr_compare(u32 m, int neg, u32 v, const u8 *imm)
{
	u32 lo = xr_le16(imm);
	int r;

	switch (m) {
	case 0:
		r = v == lo;
		break;
	case 1:
		r = v <= lo;
		break;
	case 2:
		r = v >= lo;
		break;
	default:
		r = lo <= v && v <= xr_le16(imm + 2);
	}
	return neg ? !r : r;
}

/* ---- instructions --------------------------------------------------------- */

static u8 xr_eval_cond(struct xr_ctx *c);

static u8 xr_op_match(struct xr_ctx *c)
{
	const u8 *pc = c->pc;
	struct xr_match m;
	u8 r = 1;

	m.action = pc[0] >> 5;
	m.user = c->user;
	m.sid = c->rule ? xr_le16(c->rule + 1) : 0;
	m.qos = pc[1] & 0x0F;
	m.cont = (pc[1] >> 4) & 1;
	m.type = pc[2];
	if (c->callback)
		r = c->callback(c, &m, m.cont);
	if (c->mode == XR_MODE_FIRST && !m.cont)
		c->mode = XR_MODE_STOPPED;
	return r;
}

static u8 xr_op_seek(struct xr_ctx *c)
{
	const u8 *pc = c->pc;
	int base_cur = pc[0] & 0x20, from_end = pc[0] & 0x40;
	s32 v = (s16)xr_le16(pc + 1);
	struct xr_field f;

	if ((pc[0] & 0x80) && !xr_reg(c, (u32)v, &v))
		return 0;
	if (!xr_position(c, base_cur, from_end, v, 0, base_cur && !from_end, &f))
		return 0;
	xr_set_cursor(c, f.rs, f.rlen, f.p - f.rs);
	return 1;
}

static u8 xr_op_flag(struct xr_ctx *c)
{
	u8 bit = c->pc[1];

	if (bit >= 64)
		return 0;
	switch ((c->pc[0] >> 5) & 3) {
	case 0:
		xr_flag_set(c->cv.flags, bit);
		return 1;
	case 1:
		xr_flag_clear(c->cv.flags, bit);
		return 1;
	case 2:
		return xr_flag_test(c->cv.flags, bit);
	default:
		return !xr_flag_test(c->cv.flags, bit);
	}
}

static u8 xr_op_addr(struct xr_ctx *c, const struct xr_ep *ep)
{
	const u8 *pc = c->pc;
	u32 pfx = pc[1];
	int i;

	if (!ep->addr)
		return 0;
	switch ((pc[0] >> 5) & 3) {
	case 1:
		if (c->cv.family != 1 || pfx > 32)
			return 0;
		/* a zero-length prefix takes every address, whatever bytes
		 * the file carries behind it */
		if (pfx == 0)
			return 1;
		return (xr_be32(ep->addr) & xr_v4_masks[pfx]) == xr_be32(pc + 2);
	case 2:
		if (c->cv.family != 2 || pfx > 128)
			return 0;
		for (i = 0; i < 16; i++)
			if ((ep->addr[i] & xr_v6_masks[pfx][i]) != pc[2 + i])
				return 0;
		return 1;
	}
	return 0;
}

static u8 xr_op_value(struct xr_ctx *c)
{
	const u8 *pc = c->pc;
	const struct xr_pkt_view *pv = &c->pv;
	int swap = c->table_kind == 2 && pv->dir == 0;
	u32 v;

	switch (pc[0] & 0x1F) {
	case XR_OP_PORT1:
		v = swap ? pv->second.port : pv->first.port;
		break;
	case XR_OP_PORT2:
		v = swap ? pv->first.port : pv->second.port;
		break;
	case XR_OP_LEN:
		v = (u16)c->data_len;
		break;
	default: /* counter */
		if (c->table_kind == 2)
			v = (u32)pv->count[0] + pv->count[1];
		else
			v = pv->count[c->table_kind ? 1 : 0];
	}
	return xr_compare((pc[0] >> 5) & 3, pc[0] & 0x80, v, pc + 1);
}

static u8 xr_op_remain(struct xr_ctx *c)
{
	const u8 *pc = c->pc;
	u32 len = (u32)((pc[0] & 0x20) ? c->cursor_len : c->data_len);
	s32 operand = xr_le16(pc + 1);
	int r;

	if ((pc[0] & 0x40) && !xr_reg(c, (u32)operand, &operand))
		return 0;
	r = len >= (u32)operand;
	return (pc[0] & 0x80) ? !r : r;
}

/* One pattern: 1 found (*hit = its start), 0 not found, -1 start out of
 * bounds. */
static int xr_search_one(const struct xr_ctx *c, int base_cur, int from_end,
			 s32 v, const u8 *pat, u32 plen, int nocase,
			 u32 depth, struct xr_field *hit)
{
	struct xr_field f;
	s64 span, i, last;

	if (!xr_position(c, base_cur, from_end, v, plen, 0, &f))
		return -1;
	span = f.rlen - (f.p - f.rs);
	if (depth && span > depth)
		span = depth;
	last = span - plen;
	for (i = 0; i <= last; i++) {
		const u8 *t = f.p + i;
		u32 j;

		if (nocase) {
			for (j = 0; j < plen; j++)
				if (xr_fold_table[t[j]] != pat[j])
					break;
		} else {
			const u8 *q;

			if (plen && t[0] != pat[0]) {
				q = memchr(t, pat[0], (size_t)(last - i + 1));
				if (!q)
					break;
				i = q - f.p;
				t = q;
			}
			j = memcmp(t, pat, plen) ? 0 : plen;
		}
		if (j == plen) {
			*hit = f;
			hit->p = t;
			return 1;
		}
	}
	return 0;
}

static u8 xr_op_search(struct xr_ctx *c)
{
	const u8 *pc = c->pc;
	int base_cur = pc[0] & 0x20, nocase = pc[0] & 0x40, from_end = pc[0] & 0x80;
	int neg = pc[1] & 1;
	u32 depth = xr_le16(pc + 3), total = pc[5];
	const u8 *pat = pc + 6;
	struct xr_field hit;
	s32 v = pc[2];
	int r = 0;
	u32 plen = total;

	if ((pc[1] & 2) && !xr_reg(c, pc[2], &v))
		return 0;
	if (!(pc[1] & 8)) {
		r = xr_search_one(c, base_cur, from_end, v, pat, total, nocase,
				  depth, &hit);
	} else {
		const u8 *q = pc + 6, *qend = q + total;

		while (q < qend && qend - q >= 1 + (s64)q[0]) {
			plen = q[0];
			r = xr_search_one(c, base_cur, from_end, v, q + 1, plen,
					  nocase, depth, &hit);
			if (r)
				break;
			q += 1 + q[0];
		}
	}
	if (r < 0)
		return 0;
	if (!r)
		return neg ? 1 : 0;
	if (neg)
		return 0;
	xr_set_cursor(c, hit.rs, hit.rlen, hit.p - hit.rs + plen);
	return 1;
}

static u8 xr_op_source(struct xr_ctx *c)
{
	const u8 *data_end = c->data + c->data_len;
	const u8 *p = NULL, *rs = c->data;
	s64 len = 0, rlen = c->data_len;

	switch (c->pc[1]) {
	case 1:
		p = c->data;
		len = c->data_len;
		break;
	case 2: case 3: case 4: case 5: case 6: {
		static const int idx[] = { 0, 0, 0, 1, 2, 3, 4 };
		const u8 *ptrs[5] = {
			c->request_line, c->user_agent, c->content_type,
			c->content_disposition, c->host,
		};

		if (!xr_flag_test(c->cv.flags, XR_FL_HTTP_REQ))
			return 0;
		p = ptrs[idx[c->pc[1]]];
		/* header pointers lie in the payload; only one inside the
		 * scanned region gives a window */
		if (!p || !c->data || p < c->data || p > data_end)
			return 0;
		len = data_end - p;
		break;
	}
	case 7:
		if (!xr_flag_test(c->cv.flags, XR_FL_TLS_HELLO) || !c->sni)
			return 0;
		p = rs = c->sni;
		len = rlen = c->sni_len;
		break;
	case 8:
		p = rs = c->cv.saved;
		len = rlen = c->cv.saved_len;
		break;
	default:
		return 0;
	}
	if (!p || len <= 0)
		return 0;
	xr_set_cursor(c, rs, rlen, p - rs);
	return 1;
}

/* Shared by skip by field (19) and load register (20): reads
 * multiplier x (field & mask), aligned when asked. */
static int xr_field_value(struct xr_ctx *c, int from_end, u32 *out,
			  struct xr_field *f)
{
	const u8 *pc = c->pc;
	int base_cur = pc[0] & 0x20, host = pc[0] & 0x40;
	u32 w = 1u << (pc[1] & 3), text = (pc[1] >> 3) & 3;
	const u8 *extra = pc + 4;
	u32 mul = 1, v;
	s32 off = pc[2] >> 1;

	if ((pc[2] & 1) && !xr_reg(c, (u32)off, &off))
		return 0;
	if (!xr_position(c, base_cur, from_end, off, w, base_cur && !from_end, f))
		return 0;
	v = xr_read_value(f->p, w, text, host);
	if (pc[1] & 0x20)
		mul = *extra++;
	if (pc[1] & 0x40)
		v &= xr_read_value(extra, w, 0, host);
	v *= mul;
	if (pc[1] & 4)
		v = xr_align(v, w);
	*out = v;
	return 1;
}

static u8 xr_op_skip(struct xr_ctx *c)
{
	const u8 *pc = c->pc;
	u32 w = 1u << (pc[1] & 3);
	struct xr_field f;
	u32 raw;
	s64 v, t;

	if (!xr_field_value(c, 0, &raw, &f))
		return 0;
	/* the alignment pads the value, the adjustment is added after it */
	v = (s32)(raw + (u32)(s32)(s8)pc[3]);
	if (pc[1] & 0x80) {
		if (v < 0 || v > c->data_len)
			return 0;
		xr_set_cursor(c, c->data, c->data_len, v);
	} else if (pc[0] & 0x80) {
		if (v < 0 || v > c->data_len)
			return 0;
		xr_set_cursor(c, c->data, c->data_len, c->data_len - v);
	} else {
		t = (f.p - f.rs) + w + v;
		if (t < 0 || t > f.rlen)
			return 0;
		xr_set_cursor(c, f.rs, f.rlen, t);
	}
	return 1;
}

static u8 xr_op_loadreg(struct xr_ctx *c)
{
	struct xr_field f;
	u32 v, dst = c->pc[3];

	if (dst > 1 || !xr_field_value(c, c->pc[0] & 0x80, &v, &f))
		return 0;
	c->reg[dst] = (s32)v;
	return 1;
}

static u8 xr_op_arith(struct xr_ctx *c)
{
	const u8 *pc = c->pc;
	u32 w = 1u << ((pc[0] >> 6) & 3);
	u32 operand = xr_le32(pc + 4), v, dst = pc[3] >> 1;
	s32 r;

	if (dst > 1)
		return 0;
	if (pc[2] & 1) {
		if (!xr_reg(c, pc[2] >> 1, &r))
			return 0;
		v = (u32)r;
	} else {
		struct xr_field f;
		int host = pc[3] & 1;

		if (!xr_position(c, pc[0] & 0x20, pc[1] & 0x80, pc[2] >> 1, w, 0, &f))
			return 0;
		v = xr_read_value(f.p, w, (pc[1] >> 3) & 3, host);
		if ((pc[1] & 0x20) && w != 8)
			v &= xr_read_value(pc + 8, w, 0, host);
	}
	switch (pc[1] & 7) {
	case 0:
		v += operand;
		break;
	case 1:
		v -= operand;
		break;
	case 2:
		v *= operand;
		break;
	case 3:
		v = operand ? v / operand : 0;
		break;
	case 4:
		v <<= operand % 32;
		break;
	case 5:
		v >>= operand % 32;
		break;
	case 6:
		if (operand)
			v %= operand;
		break;
	}
	c->reg[dst] = (s32)v;
	return 1;
}

static u8 xr_op_cmplist(struct xr_ctx *c)
{
	const u8 *pc = c->pc;
	int host = pc[0] & 0x40, neg = pc[0] & 0x80;
	u32 w = 1u << (pc[1] & 3), cmp = (pc[1] >> 2) & 7;
	u32 text = (pc[1] >> 5) & 3, idx = pc[3] >> 1;
	const u8 *q = pc + 4, *mask = NULL;
	u32 n = 1, i, value;
	int res = 0;
	s32 r;

	if (pc[2] & 1) {
		mask = q;
		q += w;
	}
	if (pc[2] & 2)
		n = *q++;
	if (pc[3] & 1) {
		if (!xr_reg(c, idx, &r))
			return 0;
		value = (u32)r;
	} else {
		struct xr_field f;
		s32 off = (s32)idx;

		if ((pc[1] & 0x80) && !xr_reg(c, idx, &off))
			return 0;
		if (!xr_position(c, pc[0] & 0x20, pc[2] & 4, off, w, 0, &f))
			return 0;
		value = xr_read_value(f.p, w, text, host);
		if (mask)
			value &= xr_read_value(mask, w, 0, host);
	}
	for (i = 0; i < n; i++) {
		u32 d;
		int out;

		if (pc[2] & 8) {
			if (!xr_reg(c, *q++, &r))
				return 0;
			d = (u32)r;
		} else {
			d = w == 8 ? 0 : xr_read_value(q, w, 0, 1);
			q += w;
		}
		switch (cmp) {
		case 0: out = value == d; break;
		case 1: out = value < d; break;
		case 2: out = value > d; break;
		case 3: out = value <= d; break;
		case 4: out = value >= d; break;
		case 5: out = (value & d) != 0; break;
		case 6: out = value != d; break;
		default: out = res; break;
		}
		if (out)
			return neg ? 0 : 1;
		res = neg ? 1 : 0;
	}
	return neg ? 1 : 0;
}

static u8 xr_op_bytes(struct xr_ctx *c)
{
	const u8 *pc = c->pc;
	u32 n = (pc[0] >> 5) + 1, width = xr_bytes_width[pc[0] >> 5];
	u32 count = 1, i;
	const u8 *e = pc + 2;
	struct xr_field f;
	u64 v = 0;

	if (pc[1] & 4) {
		count = pc[2];
		e = pc + 3;
	}
	if (!xr_position(c, pc[1] & 1, pc[1] & 2, pc[1] >> 3, n, 0, &f))
		return 0;
	for (i = 0; i < n; i++)
		v = (v << 8) | f.p[i];
	for (i = 0; i < count; i++, e += width) {
		u64 d;

		switch (width) {
		case 1:
			d = e[0];
			break;
		case 2:
			d = xr_le16(e);
			break;
		case 4:
			d = xr_le32(e);
			break;
		default:
			d = xr_le64(e);
		}
		if (v == d) {
			xr_set_cursor(c, f.rs, f.rlen, f.p - f.rs + n);
			return 1;
		}
	}
	return 0;
}

static u8 xr_op_pair(struct xr_ctx *c)
{
	const u8 *pc = c->pc;
	u32 v;

	switch (pc[1] & 3) {
	case 1:
		v = c->pv.count2[0];
		break;
	case 2:
		v = c->pv.count2[1];
		break;
	case 0:
		v = (u32)c->pv.count2[0] + c->pv.count2[1];
		break;
	default:
		v = 0;
	}
	return xr_compare((pc[0] >> 5) & 3, pc[0] & 0x80, v, pc + 2);
}

/*
 * Runs the instruction at c->pc, which must end before end; moves pc behind
 * it and leaves its outcome in c->result.  Returns 0 when the bytes are no
 * instruction (the rule fails, or the condition block ends).
 */
static int xr_step(struct xr_ctx *c, const u8 *end, const u8 **children)
{
	const u8 *pc = c->pc;
	u32 size;
	u8 r = 0;

	c->result = 0;
	c->steps++;
	if (xr_insn_size(pc, end, &size) || size > (u64)(end - pc))
		return 0;
	switch (pc[0] & 0x1F) {
	case XR_OP_MATCH:
		r = xr_op_match(c);
		break;
	case XR_OP_COND:
		r = xr_eval_cond(c);
		break;
	case XR_OP_CHILDREN:
		if (!children)
			return 0;
		*children = pc;
		r = 1;
		break;
	case XR_OP_SEEK:
		r = xr_op_seek(c);
		break;
	case XR_OP_FLAG:
		r = xr_op_flag(c);
		break;
	case XR_OP_KIND:
		r = c->cv.kind == (u32)(pc[0] >> 5);
		break;
	case XR_OP_DIR:
		r = c->pv.dir == (u32)(pc[0] >> 5);
		break;
	case XR_OP_ADDR1:
		r = xr_op_addr(c, &c->pv.first);
		break;
	case XR_OP_ADDR2:
		r = xr_op_addr(c, &c->pv.second);
		break;
	case XR_OP_PORT1:
	case XR_OP_PORT2:
	case XR_OP_LEN:
	case XR_OP_COUNT:
		r = xr_op_value(c);
		break;
	case XR_OP_REMAIN:
		r = xr_op_remain(c);
		break;
	case XR_OP_SEARCH:
		r = xr_op_search(c);
		break;
	case XR_OP_SOURCE:
		r = xr_op_source(c);
		break;
	case XR_OP_SKIP:
		r = xr_op_skip(c);
		break;
	case XR_OP_LOADREG:
		r = xr_op_loadreg(c);
		break;
	case XR_OP_ARITH:
		r = xr_op_arith(c);
		break;
	case XR_OP_CMPLIST:
		r = xr_op_cmplist(c);
		break;
	case XR_OP_BYTES:
		r = xr_op_bytes(c);
		break;
	case XR_OP_EXT:
		if (pc[1] < XR_EXT_SLOTS && xr_ext[pc[1]])
			r = xr_ext[pc[1]](c);
		break;
	case XR_OP_PAIR:
		r = xr_op_pair(c);
		break;
	default:
		return 0;
	}
	c->result = r ? 1 : 0;
	c->pc = pc + size;
	return 1;
}

/*
 * Condition block at c->pc: byte 0 mode and negation, byte 1 body length.
 * Mode 1 ends at the first false sub-condition, mode 0 at the first true
 * one, modes 2 and 3 run them all; the outcome is the last one's, inverted
 * on negation.  An empty block, or one holding what may not stand in a
 * block, is false.
 */
static u8 xr_eval_cond(struct xr_ctx *c)
{
	const u8 *start = c->pc;
	const u8 *end = start + 2 + start[1];
	u32 m = (start[0] >> 5) & 3;
	int neg = start[0] & 0x80;
	int ran = 0, bad = 0;
	u8 out = 0;

	if (c->depth >= XR_MAX_DEPTH) {
		c->pc = end;
		return 0;
	}
	c->depth++;
	c->result = neg ? 0 : 1;
	c->pc = start + 2;
	while (c->pc < end) {
		if (!xr_cond_op(c->pc[0] & 0x1F) || !xr_step(c, end, NULL)) {
			bad = 1;
			break;
		}
		out = c->result;
		ran = 1;
		if ((m == 1 && !out) || (m == 0 && out))
			break;
	}
	c->depth--;
	c->pc = end;
	if (bad || !ran)
		return 0;
	return neg ? !out : out;
}

/*
 * Runs the body of the rule at p (its header checked to lie in the area).
 * Returns 1 when every instruction held; *children gets the children
 * instruction when one ran.
 */
static int xr_run_body(struct xr_ctx *c, const u8 *p, const u8 **children)
{
	const u8 *body = p + XR_RULE_HDR, *bend = body + p[0];
	int ok = 0;

	*children = NULL;
	c->steps++;
	c->rule = p;
	c->pc = body;
	while (c->pc < bend) {
		if (!xr_step(c, bend, children) || !c->result)
			break;
		if (c->pc >= bend)
			ok = 1;
	}
	return ok;
}

static void xr_run_program(struct xr_ctx *c, u32 count, const u8 *p,
			   const u8 *end);

/*
 * Runs the rule at *pp, one of the *count rules that end before end, and
 * its children when it held; moves *pp behind them and lowers *count by
 * all of them.  Returns 0 when the rules end here (a header or children
 * outside the area).
 */
static inline int xr_run_rule(struct xr_ctx *c, const u8 **pp, u32 *count,
			      const u8 *end)
{
	const u8 *p = *pp, *bend, *next, *children;
	int ok;

	if (end - p < XR_RULE_HDR || end - (p + XR_RULE_HDR) < p[0])
		return 0;
	bend = p + XR_RULE_HDR + p[0];
	ok = xr_run_body(c, p, &children);
	next = bend;
	(*count)--;
	if (children) {
		u32 nc = xr_le16(children + 1);
		u32 nsize = xr_le16(children + 3);

		if (nsize > (u64)(end - bend))
			return 0;
		next = bend + nsize;
		if (ok && c->mode != XR_MODE_STOPPED &&
		    c->depth < XR_MAX_DEPTH) {
			c->depth++;
			xr_run_program(c, nc, bend, next);
			c->depth--;
		}
		*count = nc < *count ? *count - nc : 0;
	}
	*pp = next;
	return 1;
}

/*
 * Runs count rules from p (the rules of a program or a rule's children).
 * Each rule starts from the cursor and registers found on entry; children
 * start from what their parent's body left.
 */
static void xr_run_program(struct xr_ctx *c, u32 count, const u8 *p,
			   const u8 *end)
{
	const u8 *s_cursor = c->cursor, *s_win = c->win;
	s32 s_cursor_len = c->cursor_len, s_win_len = c->win_len;
	s32 s_reg0 = c->reg[0], s_reg1 = c->reg[1];

	while (count > 0 && c->mode != XR_MODE_STOPPED) {
		if (!xr_run_rule(c, &p, &count, end))
			break;
		c->cursor = s_cursor;
		c->cursor_len = s_cursor_len;
		c->win = s_win;
		c->win_len = s_win_len;
		c->reg[0] = s_reg0;
		c->reg[1] = s_reg1;
	}
}

/*
 * The guard of an indexed rule (a flag, port, length, counter, kind or
 * direction test of its opening), run as the rule would run it: these
 * read nothing that the rule's instructions before it can change.
 */
static int xr_run_guard(struct xr_ctx *c, const u8 *pc)
{
	c->steps++;
	c->pc = pc;
	switch (pc[0] & 0x1F) {
	case XR_OP_FLAG:
		return xr_op_flag(c);
	case XR_OP_KIND:
		return c->cv.kind == (u32)(pc[0] >> 5);
	case XR_OP_DIR:
		return c->pv.dir == (u32)(pc[0] >> 5);
	case XR_OP_PORT1:
	case XR_OP_PORT2:
	case XR_OP_LEN:
	case XR_OP_COUNT:
		return xr_op_value(c);
	case XR_OP_PAIR:
		return xr_op_pair(c);
	}
	return 1;
}

/* The first of the sorted ids [a, e) that is not below id (e when none);
 * *work grows by the steps of the search. */
static const u32 *xr_ids_from(const u32 *a, const u32 *e, u32 id, u64 *work)
{
	while (a < e) {
		(*work)++;
		const u32 *mid = a + (e - a) / 2;

		if (*mid < id)
			a = mid + 1;
		else
			e = mid;
	}
	return a;
}

/*
 * As xr_run_program over an indexed list of rules: the members of ids
 * [lo, hi) whose parent is parent, of which only the always-run ones
 * [alw, alw_end), the keyed ones [kd, kd_end) that this run named and the
 * candidates of the scan run, in file order.  The others would fail
 * before any effect, so the outcome is the same.  Each rule that runs is
 * one the plain run runs too, with at most one guard step more; what it
 * takes besides is a search among the candidates per call and a look at
 * each candidate of the range, counted as index work.
 */
static void xr_run_indexed(struct xr_ctx *c, const XR_RULES *rules,
			   const struct xr_pf_cands *cs, u32 lo, u32 hi,
			   u32 parent, const u32 *alw, const u32 *alw_end,
			   const u32 *kd, const u32 *kd_end)
{
	const struct xr_pf *pf = rules->pf;
	const u8 *s_cursor = c->cursor, *s_win = c->win;
	s32 s_cursor_len = c->cursor_len, s_win_len = c->win_len;
	s32 s_reg0 = c->reg[0], s_reg1 = c->reg[1];
	u32 k, n = cs->n;

	/* the first candidate at lo or after */
	c->index_work++;
	k = (u32)(xr_ids_from(cs->id, cs->id + n, lo, &c->index_work) - cs->id);
	while (c->mode != XR_MODE_STOPPED) {
		const struct xr_pf_rule *r;
		const u8 *children;
		u32 next_a, next_c, next_k, id;
		int ok;

		while (k < n && cs->id[k] < hi && pf->rule[cs->id[k]].parent != parent) {
			k++;
			c->index_work++;
		}
		next_a = alw < alw_end ? *alw : 0xFFFFFFFFu;
		next_c = k < n && cs->id[k] < hi ? cs->id[k] : 0xFFFFFFFFu;
		next_k = kd < kd_end ? *kd : 0xFFFFFFFFu;
		id = next_a < next_c ? next_a : next_c;
		if (next_k < id)
			id = next_k;
		if (id == 0xFFFFFFFFu)
			break;
		if (id == next_a)
			alw++;
		if (id == next_c)
			k++;
		if (id == next_k)
			kd++;
		r = &pf->rule[id];
		if (r->guard_len && !xr_run_guard(c, r->guard))
			continue;	/* it would fail there, with no effect */
		ok = xr_run_body(c, rules->prog + r->off, &children);
		if (children && ok && c->mode != XR_MODE_STOPPED &&
		    c->depth < XR_MAX_DEPTH) {
			c->depth++;
			xr_run_indexed(c, rules, cs, id + 1, r->end, id,
				       pf->always + r->kids_always,
				       pf->always + r->kids_always_end, NULL, NULL);
			c->depth--;
		}
		c->cursor = s_cursor;
		c->cursor_len = s_cursor_len;
		c->win = s_win;
		c->win_len = s_win_len;
		c->reg[0] = s_reg0;
		c->reg[1] = s_reg1;
	}
}

/*
 * The index's state in one scan, for both programs (they scan the same
 * region).  The pass over the region is tried with a budget of work: at
 * first B = XR_PF_BUDGET units, and after a pass that ran out, again with
 * twice the budget once that is at most B plus the steps the scan has run
 * (meanwhile the program runs rule after rule as without the index).  The
 * passes tried thus cost at most twice the last budget: 2 * B + 2 * the
 * steps of running every rule at most (see xr_pf.h).
 */
struct xr_scan_pf {
	u8 done;		/* cs holds the candidates */
	u8 dead;		/* the index cannot serve this scan */
	u64 budget;		/* of the next pass */
	struct xr_pf_cands cs;
};

/* Whether the candidates are there, passing over the region when a pass
 * is due. */
static int xr_pf_ready(struct xr_ctx *c, const struct xr_pf *pf,
		       struct xr_scan_pf *spf)
{
	if (spf->done)
		return 1;
	if (!spf->budget)
		spf->budget = pf->budget ? pf->budget : 1;
	if (spf->dead || spf->budget > pf->budget + c->steps)
		return 0;
	xr_pf_collect(pf, c, &spf->cs, spf->budget);
	c->index_work += spf->cs.work;
	if (spf->cs.ok) {
		spf->done = 1;
		return 1;
	}
	if (spf->cs.over)
		spf->budget *= 2;
	else
		spf->dead = 1;	/* too many candidates: none will do */
	return 0;
}

/* Runs indexed program pi from its top-level rule id on, as the plain
 * run would. */
static void xr_run_from(struct xr_ctx *c, const XR_RULES *rules, s32 pi,
			const struct xr_scan_pf *spf, u32 id)
{
	const struct xr_pf *pf = rules->pf;
	const struct xr_pf_prog *pg = &pf->prog[pi];
	const struct xr_pkt_view *pv = &c->pv;
	int swap = c->table_kind == 2 && pv->dir == 0;
	const u32 *alw, *alw_end, *kd = NULL, *kd_end = NULL;
	struct xr_pf_keyed ks;

	/* the ports as this program's port tests read them */
	xr_pf_keyed(pf, (u32)pi, swap ? pv->second.port : pv->first.port,
		    swap ? pv->first.port : pv->second.port, c->cv.flags, &ks);
	c->index_work += ks.work;
	if (ks.ok) {
		alw = pf->always + pg->plain;
		alw_end = pf->always + pg->plain_end;
		kd = xr_ids_from(ks.id, ks.id + ks.n, id, &c->index_work);
		kd_end = ks.id + ks.n;
	} else {
		alw = pf->always + pg->always;
		alw_end = pf->always + pg->always_end;
	}
	alw = xr_ids_from(alw, alw_end, id, &c->index_work);
	xr_run_indexed(c, rules, &spf->cs, id, pg->end, XR_PF_TOP, alw, alw_end,
		       kd, kd_end);
}

/*
 * Runs indexed program pi (at off): rule after rule as the plain run
 * does, until the index has its candidates; from there on through the
 * index.  Both give the same outcome, rule for rule.
 */
static void xr_run_top(struct xr_ctx *c, const XR_RULES *rules, s32 off,
		       s32 pi, struct xr_scan_pf *spf)
{
	const struct xr_pf *pf = rules->pf;
	const struct xr_pf_prog *pg = &pf->prog[pi];
	const u8 *p = rules->prog + off + XR_PROG_HDR;
	const u8 *end = rules->prog + rules->prog_len;
	const u8 *s_cursor = c->cursor, *s_win = c->win;
	s32 s_cursor_len = c->cursor_len, s_win_len = c->win_len;
	s32 s_reg0 = c->reg[0], s_reg1 = c->reg[1];
	u32 count = xr_le16(rules->prog + off), id = pg->first;

	while (count > 0 && c->mode != XR_MODE_STOPPED) {
		if (id < pg->end && xr_pf_ready(c, pf, spf)) {
			xr_run_from(c, rules, pi, spf, id);
			return;
		}
		if (!xr_run_rule(c, &p, &count, end))
			break;
		c->cursor = s_cursor;
		c->cursor_len = s_cursor_len;
		c->win = s_win;
		c->win_len = s_win_len;
		c->reg[0] = s_reg0;
		c->reg[1] = s_reg1;
		/* the id of the next top-level rule */
		if (id < pg->end)
			id = pf->rule[id].end;
	}
}

static void xr_run_entry(struct xr_ctx *c, const XR_RULES *rules, s32 off,
			 s32 table_kind, int slot, struct xr_scan_pf *spf)
{
	const struct xr_pf *pf = rules->pf;
	u32 k = c->cv.kind;
	s32 pi;

	c->table_kind = table_kind;
	if (k == 1 || k == 2 || k == 5) {
		c->data = c->pv.hdr;
		c->data_len = c->pv.hdr_len;
	} else {
		c->data = c->pv.payload;
		c->data_len = c->pv.payload_len;
	}
	if (!c->data || c->data_len < 0)
		return;
	c->cursor = c->win = c->data;
	c->cursor_len = c->win_len = c->data_len;
	if (off < 0 || rules->prog_len < XR_PROG_HDR ||
	    (u32)off > rules->prog_len - XR_PROG_HDR)
		return;
	pi = pf ? pf->prog_of_slot[slot] : -1;
	if (pi >= 0) {
		xr_run_top(c, rules, off, pi, spf);
		return;
	}
	xr_run_program(c, xr_le16(rules->prog + off),
		       rules->prog + off + XR_PROG_HDR,
		       rules->prog + rules->prog_len);
}

void xr_scan(const XR_RULES *rules, int mode, void *conn, void *pkt,
	     xr_match_cb callback, void *user)
{
	xr_scan_counted(rules, mode, conn, pkt, callback, user, NULL);
}

static void xr_scan_ctx(struct xr_ctx *c, const XR_RULES *rules);

void xr_scan_counted(const XR_RULES *rules, int mode, void *conn, void *pkt,
		     xr_match_cb callback, void *user, struct xr_scan_work *work)
{
	struct xr_ctx c;

	if (work)
		work->steps = work->index = 0;
	if (!conn || !pkt)
		return;
	memset(&c, 0, sizeof(c));
	c.conn = conn;
	c.pkt = pkt;
	if (xr_ops) {
		if (!xr_ops->conn || !xr_ops->pkt || xr_ops->conn(conn, &c.cv) ||
		    xr_ops->pkt(pkt, &c.pv))
			return;
	} else {
		c.cv = *(const struct xr_conn_view *)conn;
		c.pv = *(const struct xr_pkt_view *)pkt;
	}
	if (!c.cv.flags)
		return;
	c.mode = mode;
	c.callback = callback;
	c.user = user;

	xr_heuristics(&c);
	xr_scan_ctx(&c, rules);
	if (work) {
		work->steps = c.steps;
		work->index = c.index_work;
	}
}

/* The programs of a scan whose heuristics have run. */
static void xr_scan_ctx(struct xr_ctx *c, const XR_RULES *rules)
{
	struct xr_scan_pf spf;

	spf.done = 0;
	spf.dead = 0;
	spf.budget = 0;		/* the index's own, at the first pass */
	if (!rules || !rules->data || !rules->prog)
		return;
	if (c->cv.kind < XR_DETECT_SLOTS) {
		s32 off = (s32)xr_le32(rules->data + XR_OFF_DETECT + 4 * c->cv.kind);

		if (off != -1)
			xr_run_entry(c, rules, off, 2, 12 + (int)c->cv.kind, &spf);
	}
	if (c->mode == XR_MODE_STOPPED)
		return;
	if (c->pv.dir <= 1 && c->cv.kind <= 5) {
		s32 off = (s32)xr_le32(rules->data + XR_OFF_GENERAL +
				       4 * (6 * c->pv.dir + c->cv.kind));

		if (off != -1)
			xr_run_entry(c, rules, off, (s32)c->pv.dir,
				     (int)(6 * c->pv.dir + c->cv.kind), &spf);
	}
}

// SPDX-License-Identifier: GPL-2.0
/*
 * Identification of domain names and addresses against the signature
 * databases: slot 1 (mal.xdb) decides alone when it knows the name, else
 * slot 0 (keel.xdb) gives action, QoS and content; slot 2 (app.xdb) gives
 * the application id. Names are split into label and public suffix, tried
 * in a compacted form and raw, and every matching pattern votes.
 */
#include "hostor.h"
#include "vtools.h"

// Vote weight per pattern kind, indexed by hostor_id_kind(id); it is added to the action and qos
// counters, and for non-raw kinds to the content counter. Kinds with weight 0 still raise count_a
// or count_b, so they make a lookup give a result.
static const u8 hostor_weight[16] = {
	0, 9, 7, 6, 5, 9, 4, 3, 2, 1, 0, 0, 1, 1, 0, 8,
};

// Tie-break values for hostor_pick: when two actions have equal vote totals, the one with the
// higher value here wins; for example action 5 (10) beats action 4 (9).
static const u8 hostor_action_prio[HOSTOR_NACTION] = { 0, 1, 2, 3, 9, 10 };
// Same role for qos ties. Equal values keep the lower index, so qos 3 never beats qos 1 on a tie
// (both 0).
static const u8 hostor_qos_prio[HOSTOR_NQOS] = { 0, 10, 4, 0, 4, 0, 5, 0, 8 };

// Priority of a content id for tie-breaks: the first row whose range holds c gives it, for example
// 45 falls in {40,48} and gets 9; ids in no row, such as 17 to 20 or 33 to 39, get 0.
static u8 hostor_content_prio(u32 c)
{
	static const struct { u8 lo, hi, prio; } rows[] = {
		{ 0, 0, 1 }, { 1, 2, 8 }, { 3, 4, 7 }, { 5, 6, 8 },
		{ 7, 9, 7 }, { 10, 10, 3 }, { 11, 12, 6 }, { 13, 13, 3 },
		{ 14, 14, 7 }, { 15, 16, 3 }, { 21, 21, 6 }, { 22, 22, 7 },
		{ 23, 24, 3 }, { 25, 26, 7 }, { 27, 29, 3 }, { 30, 32, 7 },
		{ 40, 48, 9 }, { 100, 105, 3 }, { 106, 106, 7 },
		{ 107, 107, 3 }, { 108, 113, 7 }, { 114, 114, 3 },
		{ 115, 115, 7 },
	};
	size_t i;

	for (i = 0; i < ARRAY_SIZE(rows); i++)
		if (c >= rows[i].lo && c <= rows[i].hi)
			return rows[i].prio;
	return 0;
}

/*
 * Letter compaction. Pairs of letters close in the alphabet are coded by
 * rule; other frequent pairs by the rows below: hostor_letter_row[b] is the
 * row of a first byte b (0: none), a row lists up to six (next, code) pairs.
 * The database builder compacts its patterns with the same table.
 */
static const u8 hostor_pair_rows[14][12] = {
	{ 'h', 0x80, 'e', 0x9B, 'i', 0x9C, 'o', 0x9D },	/* t */
	{ 'r', 0x9E, 's', 0x9F, 'n', 0xA0, 't', 0xA1 },	/* e */
	{ 'n', 0xA2, 's', 0xA3, 't', 0xA4, 'c', 0xA5 },	/* i */
	{ 'n', 0xA6, 'u', 0xA7, 'm', 0xA8, 's', 0xA9 },	/* o */
	{ 'n', 0xAA, 't', 0xAB, 'r', 0xAC, 'l', 0xAD },	/* a */
	{ 'e', 0xAE, 'o', 0xAF, 'a', 0xB0, 'i', 0xB1 },	/* r */
	{ 'e', 0xB2, 'o', 0xB3, 'i', 0xB4, 'h', 0xB5 },	/* s */
	{ 'e', 0xB6, 't', 0xB7, 'g', 0xB8, 'd', 0xB9 },	/* n */
	{ 'o', 0xBA, 'h', 0xBB, 'a', 0xBC, 'l', 0xBD },	/* c */
	{ 'e', 0xBE, 'i', 0xBF, 'a', 0xC0, 'y', 0xDB },	/* l */
	{ 'a', 0xDC, 'e', 0xDD, 'i', 0xDE, 'y', 0xDF },	/* m */
	{ 'i', 0xE0, 'a', 0xFB, 'o', 0xFC, 's', 0xFD },	/* d */
	{ 'e', 0xFE, 'o', 0xFF, 'a', 0x1B, 'l', 0x1C },	/* g */
	{ 'o', 0x1D, 'l', 0x1E, 'a', 0x1F },		/* p */
};

// One-based row in hostor_pair_rows for each first byte, 0 when the byte has no row; it is only
// read for bytes below 128.
static const u8 hostor_letter_row[128] = {
	['t'] = 1, ['e'] = 2, ['i'] = 3, ['o'] = 4, ['a'] = 5, ['r'] = 6,
	['s'] = 7, ['n'] = 8, ['c'] = 9, ['l'] = 10, ['m'] = 11, ['d'] = 12,
	['g'] = 13, ['p'] = 14,
};

static inline int hostor_is_lower(u8 c)
{
	return c >= 'a' && c <= 'z';
}

// Works greedily left to right: a coded pair becomes one byte and skips two input bytes, any other
// byte is copied. For example "aa" gives 1, "ab" gives 'a'|0x80, "ad" gives 0x81 and "th" gives
// 0x80 from the rows. The result is NUL-terminated, holds at most outlen - 1 bytes, and its length
// is returned.
u32 hostor_compact_letters(const char *text, u32 len, char *out, u32 outlen)
{
	const u8 *s = (const u8 *)text;
	u8 *o = (u8 *)out;
	u32 i = 0, k = 0;

	// With no room even for the terminator, nothing is written.
	if (!outlen)
		return 0;
	/* the output is never longer than the input: in place works */
	while (i < len && k + 1 < outlen) {
		u8 b = s[i], a, code = 0;

		// The last byte has no partner and is always copied as it is.
		if (i + 1 < len) {
			a = s[i + 1];
			if (hostor_is_lower(b) && hostor_is_lower(a)) {
				// Rule codes need two lowercase letters that differ by 0 to 3, second not lower
				// than first; "ba" gets no rule code.
				if (a == b)
					code = b - 96;
				else if (a == b + 1)
					code = b | 0x80;
				else if (a == b + 2)
					code = (b - 32) | 0x80;
				else if (a == b + 3)
					code = (b - 96) | 0x80;
			}
			// Only tried when no rule code applies; b < 128 keeps the index inside
			// hostor_letter_row.
			if (!code && b < 128 && hostor_letter_row[b]) {
				const u8 *row = hostor_pair_rows[hostor_letter_row[b] - 1];
				int j;

				for (j = 0; j < 6; j++) {
					// Unused slots are zero and are skipped, so the short 'p' row never matches a
					// zero second byte.
					if (row[2 * j] && row[2 * j] == a) {
						code = row[2 * j + 1];
						break;
					}
				}
			}
		}
		if (code) {
			o[k++] = code;
			i += 2;
		} else {
			o[k++] = b;
			i++;
		}
	}
	// k is at most outlen - 1 here, so the terminator fits.
	o[k] = '\0';
	return k;
}

// Replaces each run of digits and hyphens with one '#': "cdn-12x3" becomes "cdn#x#". The output is
// always written (truncated to outlen - 1 bytes), but out is returned only when something was
// folded, else NULL.
char *hostor_fold_digits(const char *text, u32 len, char *out, u32 outlen)
{
	u32 i, k = 0;
	int folded = 0, in_run = 0;

	if (!outlen)
		return NULL;
	for (i = 0; i < len && k + 1 < outlen; i++) {
		char c = text[i];

		if ((c >= '0' && c <= '9') || c == '-') {
			folded = 1;
			if (!in_run)
				out[k++] = '#';
			in_run = 1;
		} else {
			out[k++] = c;
			in_run = 0;
		}
	}
	out[k] = '\0';
	return folded ? out : NULL;
}

/* ---- votes ---- */

static inline void hostor_sat_add(u32 *c, u32 w)
{
	*c = (*c > (u32)~0u - w) ? (u32)~0u : *c + w;
}

// Decodes id into content, qos, action and kind, and drops the vote when content or qos is out of
// range; an out-of-range action only skips the action counter. Raw patterns add their match length
// m to cont_b, the others add the kind's weight to cont_a. Returning 0 lets the automaton scan go
// on, so every matching pattern votes.
int hostor_vote_add(const u8 *s, u32 len, u32 id, u32 end, u32 m, int zero,
		    struct hostor_vote *v, u32 count)
{
	u32 cont = hostor_id_content(id), qos = hostor_id_qos(id);
	u32 act = hostor_id_action(id), kind = hostor_id_kind(id);
	u32 w = hostor_weight[kind];

	if (!v || cont >= HOSTOR_NCONT || qos >= HOSTOR_NQOS)
		return 0;
	if (act < HOSTOR_NACTION)
		hostor_sat_add(&v->action[act], w);
	hostor_sat_add(&v->qos[qos], w);
	if (kind == HOSTOR_KIND_RAW) {
		hostor_sat_add(&v->count_b, 1);
		hostor_sat_add(&v->cont_b[cont], m);
	} else {
		hostor_sat_add(&v->count_a, 1);
		hostor_sat_add(&v->cont_a[cont], w);
	}
	return 0;
}

// Same votes as hostor_vote_add, under a callback of its own for the keel slot.
int hostor_vote_add_keel(const u8 *s, u32 len, u32 id, u32 end, u32 m,
			 int zero, struct hostor_vote *v, u32 count)
{
	return hostor_vote_add(s, len, id, end, m, zero, v, count);
}

// Keeps the application id of the longest match; only a strictly longer match replaces it, so the
// first of equal lengths stays. The id is cut to 16 bits and 0 keeps the scan going.
int hostor_app_longest(const u8 *s, u32 len, u32 id, u32 end, u32 m,
		       int zero, struct hostor_vote *v, u32 count)
{
	if (v && m > v->longest) {
		v->longest = m;
		v->app_id = (u16)id;
	}
	return 0;
}

/* The index with the highest non-zero counter; ties to the higher
 * priority, equal priorities to the lower index; -1 when none. */
static int hostor_pick(const u32 *cnt, int n, const u8 *prio, u8 (*prio_fn)(u32),
		       u32 *value)
{
	int i, best = -1;
	u32 bv = 0;

	for (i = 0; i < n; i++) {
		u32 p, bp;

		if (!cnt[i])
			continue;
		// The first non-zero counter, or a strictly higher one, takes the lead without a priority
		// check.
		if (best < 0 || cnt[i] > bv) {
			best = i;
			bv = cnt[i];
			continue;
		}
		if (cnt[i] < bv)
			continue;
		// Priority comes from the table when given, else from the function. Example: qos[2] =
		// qos[6] = 5 gives priorities 4 and 5, so 6 wins.
		p = prio ? prio[i] : prio_fn(i);
		bp = prio ? prio[best] : prio_fn(best);
		if (p > bp)
			best = i;
	}
	// bv stays 0 when every counter is 0.
	if (value)
		*value = bv;
	return best;
}

// Combines the non-raw pick (a) and the raw pick (b). b is used when a is missing or 0; any a
// other than 16, 100 or 114 is kept. For those three, a's priority is set against b's vote total
// (a sum of match lengths): a = 16 has priority 3, so a raw total of 4 makes b win.
int hostor_vote_content(const struct hostor_vote *v)
{
	int a = -1, b = -1;
	u32 bval = 0;

	if (v->count_a)
		a = hostor_pick(v->cont_a, HOSTOR_NCONT, NULL,
				hostor_content_prio, NULL);
	if (v->count_b)
		b = hostor_pick(v->cont_b, HOSTOR_NCONT, NULL,
				hostor_content_prio, &bval);
	if (b < 0)
		return a;
	if (a == 0 || a == -1)
		return b;
	if (a != 16 && a != 100 && a != 114)
		return a;
	return hostor_content_prio(a) >= bval ? a : b;
}

// Each output is -1 when its counters are all zero.
void hostor_vote_result(const struct hostor_vote *v, int *action, int *qos,
			int *content)
{
	*action = hostor_pick(v->action, HOSTOR_NACTION, hostor_action_prio,
			      NULL, NULL);
	*qos = hostor_pick(v->qos, HOSTOR_NQOS, hostor_qos_prio, NULL, NULL);
	*content = hostor_vote_content(v);
}

/* ---- names ---- */

/* Keeps the longest public suffix (kind 14) that is the whole name or
 * follows a dot. */
static int hostor_suffix_probe(const u8 *s, u32 len, u32 id, u32 end, u32 m,
			       int zero, void *user)
{
	u32 *P = user;

	// Only public-suffix patterns that end at the end of the name count.
	if (hostor_id_kind(id) != HOSTOR_KIND_PSL || end != len || m > len)
		return 0;
	// The match must be the whole name or start just after a dot: in "a.co.uk", "co.uk" (m = 5) is
	// preceded by '.' at index 1.
	if (m != len && s[len - m - 1] != '.')
		return 0;
	if (m > *P)
		*P = m;
	return 0;
}

// Last occurrence of c among the first n bytes, or NULL.
static const char *hostor_memrchr(const char *s, char c, u32 n)
{
	while (n--)
		if (s[n] == c)
			return s + n;
	return NULL;
}

// Finds the public suffix length P with the automaton, falling back to the text after the last
// dot, then the label just before it; a leading "m" or "www" label is skipped for the next one.
// Example: "shop.example.co.uk" with suffix "co.uk" gives label "example", n = 7, P = 5. Returns
// -2 without an automaton and -4 when no label can be found; m is written only on success.
int hostor_split_name(const struct xac *xac, const char *name, u32 len,
		      struct hostor_match *m)
{
	struct xac_scan_ctx ctx;
	const char *dot, *label, *lend;
	u32 P = 0, n;

	if (!xac)
		return -2;
	xac_scan_ctx_init(&ctx, xac, hostor_suffix_probe, &P, 0);
	xac_scan(&ctx, (const u8 *)name, len);
	xac_scan_ctx_clean(&ctx);

	// No known suffix: the last label is the suffix, so "example.com" gives P = 11 - 7 - 1 = 3.
	if (!P) {
		dot = hostor_memrchr(name, '.', len);
		if (!dot)
			return -4;
		P = len - (u32)(dot - name) - 1;
	}
	// A name that is itself a public suffix: its first label is the label and the rest the suffix,
	// so "co.uk" gives label "co", n = 2, P = 2.
	if (P == len) {
		/* the whole name is a public suffix: its first label */
		dot = memchr(name, '.', len);
		if (!dot)
			return -4;
		label = name;
		n = (u32)(dot - name);
		P = len - n - 1;
	} else {
		/* the label right before the public suffix; name[len-P-1]
		 * is the dot in front of the suffix */
		lend = name + len - P - 1;
		dot = hostor_memrchr(name, '.', (u32)(lend - name));
		label = dot ? dot + 1 : name;
		n = (u32)(lend - label);
	}
	if ((n == 1 && label[0] == 'm') ||
	    (n == 3 && !memcmp(label, "www", 3))) {
		const char *next = label + n + 1;
		const char *stop = name + len;

		// A "www" or "m" label with no label after it, or one followed by an empty label, gives
		// -4.
		if (next >= stop)
			return -4;
		dot = memchr(next, '.', (size_t)(stop - next));
		if (!dot || dot == next)
			return -4;
		label = next;
		n = (u32)(dot - next);
		// Keeps P from wrapping below zero.
		if (P < n + 1)
			return -4;
		P -= n + 1;
	}
	m->label = label;
	m->n = n;
	m->P = P;
	return 0;
}

// Called for each automaton match ending at e with length mlen; it keeps only matches whose
// position fits their kind. Raw kinds count only in a pass with C clear; the others need C set and
// use the label and suffix lengths n and P. For kinds 3 and 7 on "example.com" (P = 3), the match
// must be "example": start 0, e = 7, s[7] = '.', 7 + 3 + 1 = 11. Every accepted match raises count
// before it reaches m->vote, whose result is passed back to the scan.
int hostor_dn_filter(const u8 *s, u32 len, u32 id, u32 e, u32 mlen,
		     int zero, void *user)
{
	struct hostor_match *m = user;
	u32 kind = hostor_id_kind(id);
	u32 start;
	int dot_before, ok = 0;

	/* a length that reaches before the string is a broken pattern */
	if (mlen > e || e > len)
		return 0;
	start = e - mlen;
	// True when the match starts right after a dot, at a label boundary.
	dot_before = start > 0 && s[start - 1] == '.';

	switch (kind) {
	case HOSTOR_KIND_PSL:
		return 0;
	case HOSTOR_KIND_RAW:
		ok = !m->C;
		break;
	case 1: case 5:
		ok = m->C && mlen == len;
		break;
	case 9:
		ok = m->C && e == len && (mlen == len || dot_before);
		break;
	case 2: case 6:
		ok = m->C && e == len && mlen >= m->n + m->P + 1 &&
		     (mlen == len || dot_before);
		break;
	case 3: case 7:
		ok = m->C && start == 0 && e < len && s[e] == '.' &&
		     len == e + m->P + 1;
		break;
	case 4: case 8:
		ok = m->C && e < len && s[e] == '.' && len == e + m->P + 1 &&
		     (start == 0 || dot_before);
		break;
	default:
		return 0;
	}
	if (!ok)
		return 0;
	m->count++;
	return m->vote(s, len, id, e, mlen, 0, m->rec, m->count);
}

// Sets the pass flag read by hostor_dn_filter, then scans all of s from the root state.
static void hostor_scan_one(const struct xac *xac, struct hostor_match *m,
			    const u8 *s, u32 len, int C)
{
	struct xac_scan_ctx ctx;

	m->C = C;
	xac_scan_ctx_init(&ctx, xac, hostor_dn_filter, m, 0);
	xac_scan(&ctx, s, len);
	xac_scan_ctx_clean(&ctx);
}

// Splits the name, then scans twice: once over a compacted copy with C set (only when the name
// fits HOSTOR_COMPACT_MAX), then over the raw name. In the compacted pass, n and P hold the
// compacted lengths of label and suffix, so the position checks in hostor_dn_filter measure the
// compacted text. For the app slot, those lengths stay and the raw pass also runs with C set.
static void hostor_dn_slot(int slot, const struct xac *xac, const char *name,
			   u32 len, struct hostor_vote *v)
{
	struct hostor_match m = { .rec = v };
	char buf[HOSTOR_COMPACT_MAX];
	char tmp[HOSTOR_COMPACT_MAX];
	u32 n0, P0;

	// An empty name, a name starting with a dot, or one that cannot be split gives no votes.
	if (!len || name[0] == '.' ||
	    hostor_split_name(xac, name, len, &m))
		return;
	if (slot == HOSTOR_SLOT_MAL)
		m.vote = hostor_vote_add;
	else if (slot == HOSTOR_SLOT_KEEL)
		m.vote = hostor_vote_add_keel;
	else
		m.vote = hostor_app_longest;
	n0 = m.n;
	P0 = m.P;

	if (len < HOSTOR_COMPACT_MAX) {
		u32 loff = (u32)(m.label - name), slen = len, clen;
		int folded = 0;

		// tmp only serves to measure the lengths. No coded pair spans a '.', since '.' is neither
		// a lowercase letter nor in the rows, so the lengths agree with the compacted whole name.
		m.P = hostor_compact_letters(name + len - P0, P0, tmp, sizeof(tmp));
		m.n = hostor_compact_letters(m.label, n0, tmp, sizeof(tmp));
		// Digit and hyphen runs are folded only in the labels in front of the label:
		// "cdn-12.example.com" becomes "cdn#.example.com" before compaction.
		if (loff > 0 &&
		    hostor_fold_digits(name, loff - 1, buf, sizeof(buf))) {
			u32 flen = strlen(buf);

			/* folding only shortens: it still fits */
			buf[flen] = '.';
			memcpy(buf + flen + 1, name + loff, len - loff);
			slen = flen + 1 + len - loff;
			buf[slen] = '\0';
			folded = 1;
		}
		if (!folded) {
			memcpy(buf, name, len);
			buf[len] = '\0';
		}
		// Compaction never lengthens its input, so it runs in place on buf.
		clen = hostor_compact_letters(buf, slen, buf, sizeof(buf));
		hostor_scan_one(xac, &m, (const u8 *)buf, clen, 1);
		// The mal and keel slots scan the raw name with the raw lengths again.
		if (slot != HOSTOR_SLOT_APP) {
			m.n = n0;
			m.P = P0;
		}
	}
	hostor_scan_one(xac, &m, (const u8 *)name, len,
			slot == HOSTOR_SLOT_APP);
}

/*
 * The slots in the order a lookup asks them: malicious first (a match
 * there ends the lookup), then keel, then the applications.
 */
static const int hostor_slot_order[XDB_SLOTS] = {
	HOSTOR_SLOT_MAL, HOSTOR_SLOT_KEEL, HOSTOR_SLOT_APP
};

// A single vote record collects every slot. The mal slot, when anything matched, decides alone and
// ends the lookup with 1. Otherwise keel gives action, qos and content, and app gives sid. Outputs
// are only written by a slot that found something; the result is 1 when any slot did. A slot that
// xdb_get cannot supply is skipped.
int hostor_scan_dn(const char *name, int len, int *action, int *qos,
		   int *content, int *sid)
{
	struct hostor_vote v;
	int i, found = 0;

	if (!name || len < 0 || !action || !qos || !content || !sid)
		return 0;
	// Cleared once: a slot is only reached when the ones before it added no votes.
	memset(&v, 0, sizeof(v));
	for (i = 0; i < XDB_SLOTS; i++) {
		int slot = hostor_slot_order[i];
		struct xdb_slot *s = xdb_get(slot);

		if (!s)
			continue;
		hostor_dn_slot(slot, s->xac, name, (u32)len, &v);
		// The slot is released right after its scan; the result is computed from v alone.
		xdb_put(slot);

		if (slot != HOSTOR_SLOT_APP) {
			if (!v.count_a && !v.count_b)
				continue;
			hostor_vote_result(&v, action, qos, content);
			found = 1;
			if (slot == HOSTOR_SLOT_MAL)
				return 1;
			// Content 111 always sets qos to 1.
			if (*content == 111)
				*qos = 1;
		} else if (v.longest) {
			*sid = v.app_id;
			found = 1;
		}
	}
	return found;
}

/* ---- addresses ---- */

struct hostor_ip_match {
	// Non-zero for an IPv6 address: it selects the pattern kind that counts.
	int v6;
	// The app slot stores the application id, other slots the action, qos and content.
	int slot;
	struct hostor_vote *v;
};

// Rejects content above 128 or qos above 9. Otherwise it stores this match and returns 1, which
// ends the scan, so hostor_ip_slot tries no shorter prefix.
static int hostor_ip_store(struct hostor_vote *v, u32 id)
{
	if (hostor_id_content(id) > 128 || hostor_id_qos(id) > 9)
		return 0;
	v->ip_action = hostor_id_action(id);
	v->ip_qos = hostor_id_qos(id);
	v->ip_content = hostor_id_content(id);
	v->ip_found = 1;
	hostor_sat_add(&v->count_a, 1);
	return 1;
}

// The first application match is taken at once, and 1 ends the scan.
static int hostor_app_first(struct hostor_vote *v, u32 id, u32 m)
{
	v->longest = m;
	v->app_id = (u16)id;
	return 1;
}

// Accepts only the kind of the address family and matches that start at the key's first byte (m ==
// e).
static int hostor_ip_filter(const u8 *s, u32 len, u32 id, u32 e, u32 m,
			    int zero, void *user)
{
	struct hostor_ip_match *im = user;
	u32 want = im->v6 ? HOSTOR_KIND_IP6 : HOSTOR_KIND_IP4;

	if (hostor_id_kind(id) != want || m != e)
		return 0;
	if (!im->v)
		return 1;
	if (im->slot == HOSTOR_SLOT_APP)
		return hostor_app_first(im->v, id, m);
	return hostor_ip_store(im->v, id);
}

static int hostor_ip4_filter(const u8 *s, u32 len, u32 id, u32 e, u32 m,
			     int zero, void *user)
{
	return hostor_ip_filter(s, len, id, e, m, zero, user);
}

static int hostor_ip6_filter(const u8 *s, u32 len, u32 id, u32 e, u32 m,
			     int zero, void *user)
{
	return hostor_ip_filter(s, len, id, e, m, zero, user);
}

// Bit b of a most-significant-first bitmap: b = 10 reads bit 5 of map[1].
static inline int hostor_pf_bit(const u8 *map, u8 b)
{
	return (map[b / 8] >> (7 - b % 8)) & 1;
}

static void hostor_mask_key(u8 *key, const u8 *addr, u32 alen, u32 plen)
{
	u32 i;

	key[0] = (u8)plen;
	for (i = 0; i < alen; i++) {
		u32 bits = plen > 8 * i ? plen - 8 * i : 0;

		if (bits >= 8)
			key[1 + i] = addr[i];
		else
			key[1 + i] = addr[i] & (u8)(0xFF00 >> bits);
	}
}

// The prefilter bitmap on the first address byte can skip the slot at once. IPv4 tries prefixes
// from /32 down to /16, IPv6 tries the lengths listed in the prefilter in their order; the first
// scan whose callback gives non-zero ends the search.
static void hostor_ip_slot(int slot, const struct xdb_slot *s, const u8 *addr,
			   int v6, struct hostor_vote *v)
{
	struct hostor_ip_match im = { .v6 = v6, .slot = slot, .v = v };
	struct xac_scan_ctx ctx;
	const u8 *pf = s->prefilter;
	u8 key[17];
	u32 i;

	if (pf && !hostor_pf_bit(pf + (v6 ? XDB_PF_V6MAP : XDB_PF_V4MAP), addr[0]))
		return;
	// An IPv6 lookup needs the prefilter's length list, so without it nothing is tried.
	if (v6 && !pf)
		return;
	xac_scan_ctx_init(&ctx, s->xac, v6 ? hostor_ip6_filter : hostor_ip4_filter,
			  &im, 0);
	if (!v6) {
		for (i = 32; i >= 16; i--) {
			hostor_mask_key(key, addr, 4, i);
			if (xac_scan(&ctx, key, 5))
				break;
		}
	} else {
		for (i = 0; i < XDB_PF_NLENS; i++) {
			u8 plen = pf[XDB_PF_V6LENS + i];

			// A zero length or one above 128 ends the list.
			if (!plen || plen > 128)
				break;
			hostor_mask_key(key, addr, 16, plen);
			if (xac_scan(&ctx, key, 17))
				break;
		}
	}
	xac_scan_ctx_clean(&ctx);
}

// Parses the text into addr and asks the slots in the same order as names. A matching non-mal slot
// overwrites the outputs, a mal match returns 1 at once, and the app slot gives sid.
static int hostor_scan_ip(const char *text, int v6, int *action, int *qos,
			  int *content, int *sid)
{
	struct hostor_vote v;
	u8 addr[16];
	size_t tlen;
	int i, found = 0;

	if (!text || !action || !qos || !content || !sid)
		return 0;
	/* the longest address text is 45 characters: longer is no address */
	tlen = strnlen(text, 64);
	// An empty text, or one with no terminator within 64 bytes, is rejected.
	if (!tlen || tlen >= 64)
		return 0;
	// Anything but 1 from the parser means no valid address.
	if (v6 ? in6_pton(text, (int)tlen, addr, -1, NULL) != 1
	       : in4_pton(text, (int)tlen, addr, -1, NULL) != 1)
		return 0;
	memset(&v, 0, sizeof(v));
	for (i = 0; i < XDB_SLOTS; i++) {
		int slot = hostor_slot_order[i];
		struct xdb_slot *s = xdb_get(slot);

		if (!s)
			continue;
		// Cleared per slot, so a later slot only reports its own match.
		v.ip_found = 0;
		hostor_ip_slot(slot, s, addr, v6, &v);
		xdb_put(slot);
		if (slot != HOSTOR_SLOT_APP) {
			if (!v.ip_found)
				continue;
			*action = v.ip_action;
			*qos = v.ip_qos;
			*content = v.ip_content;
			found = 1;
			if (slot == HOSTOR_SLOT_MAL)
				return 1;
		} else if (v.longest) {
			*sid = v.app_id;
			found = 1;
		}
	}
	return found;
}

// len is not used; text must be NUL-terminated within 64 bytes.
int hostor_scan_ip4(const char *text, int len, int *action, int *qos,
		    int *content, int *sid)
{
	return hostor_scan_ip(text, 0, action, qos, content, sid);
}

int hostor_scan_ip6(const char *text, int len, int *action, int *qos,
		    int *content, int *sid)
{
	return hostor_scan_ip(text, 1, action, qos, content, sid);
}

/* ---- module state and the command file ---- */

static int hostor_enabled_flag;

// The flag stays off while xdb_init runs.
int hostor_init(void)
{
	hostor_enabled_flag = 0;
	xdb_init();
	hostor_enabled_flag = 1;
	return 0;
}

void hostor_release(void)
{
	hostor_enabled_flag = 0;
	xdb_release();
}

// hostor_start and hostor_stop only flip the flag that hostor_enabled returns.
void hostor_start(void)
{
	hostor_enabled_flag = 1;
}

void hostor_stop(void)
{
	hostor_enabled_flag = 0;
}

int hostor_enabled(void)
{
	return hostor_enabled_flag;
}

// Names for hostor_cmd.type; a scan sets type 0.
static const char *const hostor_reader_names[] = { "hostor_test" };

// State of the manual lookup shared by scan and result: 0 to 1 when a scan starts, 2 when it is
// done, back to 0 when the result is read or the scan fails.
static struct {
	int state;		/* 0 idle, 1 scanning, 2 result waiting */
	int type;		/* reader type, -1 none */
	// Results of the last scan, -1 when a lookup gave none.
	int kind, action, qos, content, sid;
} hostor_cmd = { .type = -1 };

// Any type outside the table reads as "none".
static const char *hostor_reader_name(int type)
{
	if (type < 0 || type >= (int)ARRAY_SIZE(hostor_reader_names))
		return "none";
	return hostor_reader_names[type];
}

// Parses "<type> <name>": type 0 is a name, 1 an IPv4 and 2 an IPv6 address. Any non-zero state
// refuses the command, so a waiting result must be read through hostor_cmd_result first. Returns 0
// on success, -1 otherwise.
int hostor_cmd_scan(char *arg, int arg_len)
{
	static const char cmd[] = "scan";
	char name[HOSTOR_NAME_MAX];
	int type, action = -1, qos = -1, content = -1, sid = -1;

	if (!arg || arg_len <= 0) {
		hlog(3, "<%s> invalid args, arg: [%.*s], arg_len: %d\n", cmd,
		     arg ? (arg_len > 0 ? arg_len : 0) : 0, arg ? arg : "",
		     arg_len);
		return -1;
	}
	if (hostor_cmd.state != 0) {
		hlog(3, "<%s> reader is busy now, type: %s\n", cmd,
		     hostor_reader_name(hostor_cmd.type));
		return -1;
	}
	hostor_cmd.state = 1;
	hostor_cmd.type = 0;
	// A failed parse returns the state to idle, so the reader is free again.
	if (sscanf(arg, "%d %255s", &type, name) != 2) {
		hostor_cmd.state = 0;
		hostor_cmd.type = -1;
		hlog(3, "<%s> invalid input format, expected: <type> <name>, got: %.*s\n",
		     cmd, arg_len, arg);
		return -1;
	}
	// Clears results of an earlier scan before this one runs.
	hostor_cmd.kind = hostor_cmd.action = hostor_cmd.qos = -1;
	hostor_cmd.content = hostor_cmd.sid = -1;
	switch (type) {
	case 0:
		hlog(6, "<%s> scanning DN: %s\n", cmd, name);
		hostor_scan_dn(name, (int)strnlen(name, sizeof(name)), &action,
			       &qos, &content, &sid);
		break;
	case 1:
		hlog(6, "<%s> scanning IPv4: %s\n", cmd, name);
		// The address scans ignore the length, so 0 is passed.
		hostor_scan_ip4(name, 0, &action, &qos, &content, &sid);
		break;
	case 2:
		hlog(6, "<%s> scanning IPv6: %s\n", cmd, name);
		hostor_scan_ip6(name, 0, &action, &qos, &content, &sid);
		break;
	default:
		hlog(3, "<%s> unsupported type: %d\n", cmd, type);
		hostor_cmd.state = 0;
		hostor_cmd.type = -1;
		return -1;
	}
	hlog(6, "<%s> scan result: action: %d, qos: %d, content: %d, sid: %d\n",
	     cmd, action, qos, content, sid);
	hostor_cmd.kind = type;
	hostor_cmd.action = action;
	hostor_cmd.qos = qos;
	hostor_cmd.content = content;
	hostor_cmd.sid = sid;
	// The result waits here until hostor_cmd_result reads it.
	hostor_cmd.state = 2;
	hlog(6, "<%s> scan completed, state: %d, type: %d\n", cmd,
	     hostor_cmd.state, hostor_cmd.type);
	return 0;
}

// Takes one slot number, surrounding blanks allowed, and unloads that slot's database memory.
// Returns 0 when it did, 1 on any invalid input.
int hostor_cmd_clean(char *arg, int arg_len)
{
	char *s, *end;
	long n;

	if (!arg || arg_len <= 0)
		return 1;
	s = v_trim(arg);
	if (!*s)
		return 1;
	/* a number and nothing else: text that is no number empties nothing */
	n = v_strtol(s, &end, 10);
	// No digits at all, or text after the number, is rejected: "2x" stops at 'x'.
	if (end == s || *end)
		return 1;
	if (n < 0 || n >= XDB_SLOTS)
		return 1;
	xdb_unload_mem((int)n);
	return 0;
}

// Writes the waiting result once and returns the state to idle; otherwise it writes the state
// without changing it. Returns the byte count scnprintf gives, and 0 for no buffer.
int hostor_cmd_result(char *buf, int size)
{
	int n;

	if (!buf || size <= 0)
		return 0;
	if (hostor_cmd.state == 2) {
		n = scnprintf(buf, size, "action: %d, qos: %d, content: %d, sid: %d\n",
			      hostor_cmd.action, hostor_cmd.qos,
			      hostor_cmd.content, hostor_cmd.sid);
		hostor_cmd.state = 0;
		hostor_cmd.type = -1;
		return n;
	}
	return scnprintf(buf, size, "hostor: data not prepared yet, state: %d\n",
			 hostor_cmd.state);
}

// SPDX-License-Identifier: GPL-2.0
/*
 * Token search of the payload scan, and the Boyer-Moore search with its
 * tables.  The header tokens the heuristics look for get their shift
 * tables once at start.
 */
#include "xr_bm.h"

/* Header names are case-insensitive in HTTP; the values are compared as
 * they are. */
struct xr_token xr_tokens[XR_TOK_COUNT] = {
	[XR_TOK_CONTENT_TYPE] = { .pat = "\r\nContent-Type:", .len = 15, .nocase = 1 },
	[XR_TOK_CONTENT_DISP] = { .pat = "\r\nContent-Disposition:", .len = 22, .nocase = 1 },
	[XR_TOK_HOST] = { .pat = "\r\nHost:", .len = 7, .nocase = 1 },
	[XR_TOK_USER_AGENT] = { .pat = "\r\nUser-Agent:", .len = 13, .nocase = 1 },
	[XR_TOK_TEXT] = { .pat = "text", .len = 4, .nocase = 0 },
	[XR_TOK_IMAGE] = { .pat = "image", .len = 5, .nocase = 0 },
	[XR_TOK_VIDEO] = { .pat = "video", .len = 5, .nocase = 0 },
	[XR_TOK_AUDIO] = { .pat = "audio", .len = 5, .nocase = 0 },
	[XR_TOK_OCTET] = { .pat = "octet-stream", .len = 12, .nocase = 0 },
	[XR_TOK_ATTACHMENT] = { .pat = "attachment", .len = 10, .nocase = 0 },
};

/*
 * Bad-character table: every byte shifts by len + 1, a byte of the pattern
 * by its distance from the pattern end (its last occurrence wins).  A byte
 * the table cannot hold would make the search skip past real matches, so
 * such a pattern is refused like an over-long one.
 */
int bm_make_skip(const u8 *pat, s32 len, u8 *table, s32 table_len)
{
	s32 i;

	if (!table || !pat || len < 0 || len >= 256 || table_len <= 0)
		return 0;
	for (i = 0; i < len; i++)
		if (pat[i] >= table_len)
			return 0;
	memset(table, (u8)(len + 1), (size_t)table_len);
	for (i = 0; i < len; i++)
		table[pat[i]] = (u8)(len - i);
	return 1;
}

static inline u8 bm_lower(u8 c)
{
	return (c >= 'A' && c <= 'Z') ? (u8)(c + 32) : c;
}

static s32 bm_run(const u8 *text, s32 text_len, const u8 *pat, s32 len,
		  const u8 *table, s32 table_len, int nocase)
{
	s32 end, n, j;
	u8 c;

	if (len == 0)
		return 0;
	if (!text || !pat || len < 0 || text_len <= 0 || text_len < len)
		return -1;
	end = len;
	while (end <= text_len) {
		n = end - 1;
		j = len - 1;
		for (;;) {
			c = nocase ? bm_lower(text[n]) : text[n];
			if (c != pat[j])
				break;
			if (j == 0)
				return n;
			n--;
			j--;
		}
		if (table && c < table_len)
			n += table[c] ? table[c] : 1;
		else
			n += len;
		end = n > end + 1 ? n : end + 1;
	}
	return -1;
}

s32 bm_search(const u8 *text, s32 text_len, const u8 *pat, s32 len,
	      const u8 *table, s32 table_len)
{
	return bm_run(text, text_len, pat, len, table, table_len, 0);
}

s32 bm_search_nocase(const u8 *text, s32 text_len, const u8 *pat, s32 len,
		     const u8 *table, s32 table_len)
{
	return bm_run(text, text_len, pat, len, table, table_len, 1);
}

/*
 * Good-suffix shifts: table[j] is the smallest shift that keeps the matched
 * suffix pat[j+1..] in place and puts a different byte under position j.
 * Refused when a shift does not fit a byte.
 */
int bm_make_shift(const u8 *pat, s32 len, u8 *table)
{
	s32 j, s, k;

	if (!pat || !table || len <= 0 || len >= 256)
		return 0;
	for (j = 0; j < len; j++) {
		for (s = 1; s < len; s++) {
			int ok = 1;

			for (k = j + 1; k < len && ok; k++)
				if (k - s >= 0 && pat[k - s] != pat[k])
					ok = 0;
			if (ok && j - s >= 0 && pat[j - s] == pat[j])
				ok = 0;
			if (ok)
				break;
		}
		if (s >= 256)
			return 0;
		table[j] = (u8)s;
	}
	return 1;
}

/*
 * The token search: a skip loop over adjacent byte pairs.  The window's
 * last two bytes are looked up in the token's pair table; a pair that
 * does not occur in the token moves the window by len - 1, a pair that
 * occurs moves it so that its last occurrence lines up, and only a window
 * ending in the token's own last pair is compared byte by byte.  Pairs are
 * taken by the low five bits of each byte: that folds a letter's two cases
 * together (header names are searched without case), and the other bytes
 * that share an entry only make a shift shorter, never skip a match.
 */
static inline u32 tok_pair(u8 a, u8 b)
{
	return ((u32)(a & 31) << 5) | (b & 31);
}

static int tok_make(struct xr_token *k)
{
	s32 i, m1 = k->len - 1;
	u32 h;

	if (k->len < 2 || k->len > (s32)sizeof(k->low))
		return 0;
	for (i = 0; i < k->len; i++)
		k->low[i] = k->nocase ? bm_lower((u8)k->pat[i]) : (u8)k->pat[i];
	memset(k->pair, 0, sizeof(k->pair));
	for (i = 1; i < m1; i++)
		k->pair[tok_pair(k->low[i - 1], k->low[i])] = (u8)i;
	/* after a window whose last pair matched but the rest did not, the
	 * next window that can match puts an earlier occurrence there */
	h = tok_pair(k->low[m1 - 1], k->low[m1]);
	k->shift1 = (u8)(m1 - k->pair[h]);
	k->pair[h] = (u8)m1;
	return 1;
}

int xr_tokens_init(void)
{
	int t;

	for (t = 0; t < XR_TOK_COUNT; t++)
		if (!tok_make(&xr_tokens[t]))
			return 0;
	return 1;
}

static inline int tok_equal(const u8 *s, const struct xr_token *k)
{
	s32 i;

	if (k->nocase) {
		for (i = 0; i < k->len; i++)
			if (bm_lower(s[i]) != k->low[i])
				return 0;
	} else {
		for (i = 0; i < k->len; i++)
			if (s[i] != k->low[i])
				return 0;
	}
	return 1;
}

#define TOK_AT(e)	pair[tok_pair(text[(e) - 1], text[e])]

s32 xr_token_find(int t, const u8 *text, s32 len)
{
	const struct xr_token *k = &xr_tokens[t];
	const u8 *pair = k->pair;
	s32 m1 = k->len - 1, e, fast;
	u32 s;

	if (!text || m1 < 1 || len <= m1)
		return -1;
	/* below fast, four whole skips stay inside the text */
	fast = len - 4 * m1;
	/* e: the index of the window's last byte */
	e = m1;
	for (;;) {
		while (e < fast) {
			if ((s = TOK_AT(e)))
				goto hit;
			e += m1;
			if ((s = TOK_AT(e)))
				goto hit;
			e += m1;
			if ((s = TOK_AT(e)))
				goto hit;
			e += m1;
			if ((s = TOK_AT(e)))
				goto hit;
			e += m1;
		}
		while (!(s = TOK_AT(e))) {
			if (e >= len - m1)
				return -1;
			e += m1;
		}
hit:
		if (s == (u32)m1) {
			if (tok_equal(text + e - m1, k))
				return e - m1;
			s = k->shift1;
		} else {
			s = (u32)m1 - s;
		}
		/* written so that e never passes len (no overflow near the
		 * top of s32) */
		if (e >= len - (s32)s)
			return -1;
		e += (s32)s;
	}
}

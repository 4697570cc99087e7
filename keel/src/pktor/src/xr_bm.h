/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Token search of the payload scan and the Boyer-Moore search with its
 * tables (xr_bm.c).
 */
#ifndef XR_BM_H
#define XR_BM_H

#include "xr_port.h"

#ifdef __cplusplus
extern "C" {
#endif

#define XR_BM_TABLE	128

enum {
	XR_TOK_CONTENT_TYPE,
	XR_TOK_CONTENT_DISP,
	XR_TOK_HOST,
	XR_TOK_USER_AGENT,
	XR_TOK_TEXT,
	XR_TOK_IMAGE,
	XR_TOK_VIDEO,
	XR_TOK_AUDIO,
	XR_TOK_OCTET,
	XR_TOK_ATTACHMENT,
	XR_TOK_COUNT
};

/* Shift table of the token search: one entry per pair of adjacent bytes,
 * each byte taken by its low five bits (so a letter's two cases share it). */
#define XR_TOK_PAIRS	1024

struct xr_token {
	const char *pat;
	s32 len;
	int nocase;		/* header names: compared without case */
	u8 low[24];		/* the pattern in lower case, for nocase */
	u8 pair[XR_TOK_PAIRS];	/* pair -> its last end in the pattern */
	u8 shift1;		/* shift after the last pair matched alone */
};

extern struct xr_token xr_tokens[XR_TOK_COUNT];

int xr_tokens_init(void);
/* Searches token t in [text, text + len): offset or -1. */
s32 xr_token_find(int t, const u8 *text, s32 len);

int bm_make_skip(const u8 *pat, s32 len, u8 *table, s32 table_len);
s32 bm_search(const u8 *text, s32 text_len, const u8 *pat, s32 len,
	      const u8 *table, s32 table_len);
s32 bm_search_nocase(const u8 *text, s32 text_len, const u8 *pat, s32 len,
		     const u8 *table, s32 table_len);
int bm_make_shift(const u8 *pat, s32 len, u8 *table);

#ifdef __cplusplus
}
#endif

#endif /* XR_BM_H */

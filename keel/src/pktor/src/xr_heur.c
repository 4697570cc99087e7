// SPDX-License-Identifier: GPL-2.0
/*
 * Fixed protocol tests run on every packet before the rule programs: STUN,
 * SSLv2 and TLS ClientHello (with the server name), HTTP requests and
 * responses, Teredo, DTLS, RTP and RTCP.  Results are connection flag bits
 * and pointers into the payload kept in the scan context.  Every field read
 * here is checked against the payload length first.
 */
#include "xr_heur.h"
#include "xr_bm.h"

#define STUN_COOKIE		0x2112A442u
#define TEREDO_PORT		3544
#define HDR_SEARCH_MAX		800	/* header tokens: first 800 bytes */
#define UDP_PROBE_PACKETS	9	/* UDP tests stop after the 9th packet */

static inline s32 min_s32(s32 a, s32 b)
{
	return a < b ? a : b;
}

/* ---- TCP ------------------------------------------------------------- */

int xr_stun_tcp_framed(const u8 *p, s32 len)
{
	return p && len > 21 && len == xr_be16(p) + 2 && p[3] < 0x40 &&
	       xr_be16(p) == xr_be16(p + 4) + 20 && xr_be32(p + 6) == STUN_COOKIE;
}

int xr_stun_tcp_plain(const u8 *p, s32 len)
{
	return p && len >= 20 && p[1] < 0x40 && len == xr_be16(p + 2) + 20 &&
	       xr_be32(p + 4) == STUN_COOKIE;
}

int xr_sslv2_hello(const u8 *p, s32 len)
{
	if (!p || len < 5)
		return 0;
	return (p[0] & 0x80) && len >= (xr_be16(p) & 0x7FFF) + 2 &&
	       p[4] <= 4 && p[2] == 1;
}

static int tls_hello(const u8 *p, s32 len)
{
	/* bytes 5 to 8 are read below: a shorter payload is not a hello;
	 * byte 9 counts only when the payload holds it */
	if (len < 9)
		return 0;
	return (p[1] & 3) == 3 && p[2] <= 4 && len >= xr_be16(p + 3) + 5 &&
	       p[0] == 22 &&
	       ((u32)len >= xr_be24(p + 6) + 9 ||
		(len >= 10 && (p[9] & 3) == 3)) &&
	       p[5] == 1;
}

/*
 * Server name of a ClientHello.  Offsets are counted from the hello body at
 * byte 9 and must stay within the handshake length R and the payload.
 */
static void tls_server_name(struct xr_ctx *c, const u8 *p, s32 len)
{
	const u8 *body = p + 9;
	s64 avail = (s64)len - 9;	/* body bytes present in this packet */
	s64 r, lim, s, cs, k, off;

	if (p[0] != 22 || xr_be16(p + 3) <= 3 || p[5] != 1)
		return;
	if (xr_be24(p + 6) != (u32)xr_be16(p + 3) - 4)
		return;
	r = xr_be24(p + 6);
	lim = r < avail ? r : avail;	/* readable: inside R and the payload */

	if (34 >= lim)
		return;
	s = body[34];
	if (35 + s + 2 > lim)
		return;
	cs = xr_be16(body + 35 + s);
	if (37 + s + cs >= lim)
		return;
	k = body[37 + s + cs];
	off = 37 + s + cs + k + 3;	/* behind the extensions' total length */
	if (off > r)
		return;

	while (off < r) {
		u16 type;
		s64 z, end;

		if (off + 4 > lim)
			return;
		type = xr_be16(body + off);
		z = xr_be16(body + off + 2);
		end = off + 4 + z;
		if (end > r)
			return;
		if (type == 0) {
			/* name list: 2-byte list length, then entries */
			s64 e = off + 4 + 2;

			while (e + 3 <= end && e + 3 <= lim) {
				u8 etype = body[e];
				s64 v = xr_be16(body + e + 1);

				if (e + 3 + v > end)
					return;
				if (etype == 0) {
					if (e + 3 + v <= avail) {
						c->sni = body + e + 3;
						c->sni_len = (s32)v;
					}
					return;
				}
				e += 3 + v;
			}
			return;
		}
		off = end;
	}
}

static int http_method(const u8 *p)
{
	return !memcmp(p, "GET ", 4) || !memcmp(p, "POST", 4) ||
	       !memcmp(p, "PUT ", 4) || !memcmp(p, "HEAD", 4);
}

/*
 * Host and User-Agent headers of a request.  The header search window ends
 * at byte 820 at most.  It starts behind the method: the request line holds
 * no line break, and a short one ("GET / HTTP/1.1") puts the first header
 * before byte 20.
 */
#define HDR_SEARCH_FROM		4
#define HDR_SEARCH_END		(20 + HDR_SEARCH_MAX)

static void http_request(struct xr_ctx *c, const u8 *p, s32 len)
{
	u8 *fl = c->cv.flags;
	const u8 *w = p + HDR_SEARCH_FROM;
	s32 win, k;

	xr_flag_set(fl, XR_FL_HTTP_REQ);
	c->request_line = p + 4;
	win = min_s32(len, HDR_SEARCH_END) - HDR_SEARCH_FROM;
	if (len > 31) {
		k = xr_token_find(XR_TOK_HOST, w, win);
		if (k >= 0) {
			c->host = w + k + xr_tokens[XR_TOK_HOST].len;
			xr_flag_set(fl, XR_FL_HOST);
		}
	}
	if (len >= 38) {
		k = xr_token_find(XR_TOK_USER_AGENT, w, win);
		if (k >= 0) {
			c->user_agent = w + k + xr_tokens[XR_TOK_USER_AGENT].len;
			xr_flag_set(fl, XR_FL_USER_AGENT);
		}
	}
}

/* Searches token t in a window of n bytes from q, cut at the payload end. */
static int in_window(int t, const u8 *q, s32 n, const u8 *end)
{
	if (q >= end)
		return 0;
	n = min_s32(n, (s32)(end - q));
	return xr_token_find(t, q, n) >= 0;
}

static void http_response(struct xr_ctx *c, const u8 *p, s32 len)
{
	static const struct { int tok; s32 win; int bit; } kinds[] = {
		{ XR_TOK_IMAGE, 7, XR_FL_CT_IMAGE },
		{ XR_TOK_TEXT, 7, XR_FL_CT_TEXT },
		{ XR_TOK_VIDEO, 7, XR_FL_CT_VIDEO },
		{ XR_TOK_AUDIO, 7, XR_FL_CT_AUDIO },
		{ XR_TOK_OCTET, 25, XR_FL_CT_OCTET },
	};
	const u8 *end = p + len;
	s32 win = min_s32(len, HDR_SEARCH_MAX);
	s32 k;
	unsigned int i;

	if (len > 40) {
		k = xr_token_find(XR_TOK_CONTENT_TYPE, p, win);
		if (k >= 0) {
			const u8 *v = p + k + xr_tokens[XR_TOK_CONTENT_TYPE].len;

			c->content_type = v;
			for (i = 0; i < sizeof(kinds) / sizeof(kinds[0]); i++) {
				if (in_window(kinds[i].tok, v, kinds[i].win, end)) {
					xr_flag_set(c->cv.flags, kinds[i].bit);
					break;
				}
			}
		}
	}
	if (len >= 48) {
		k = xr_token_find(XR_TOK_CONTENT_DISP, p, win);
		if (k >= 0) {
			const u8 *v = p + k + xr_tokens[XR_TOK_CONTENT_DISP].len;
			const u8 *q = v;

			c->content_disposition = v;
			/* the value may follow the colon after blanks */
			while (q < end && (*q == ' ' || *q == '\t'))
				q++;
			if (in_window(XR_TOK_ATTACHMENT, q, 10, end))
				xr_flag_set(c->cv.flags, XR_FL_ATTACHMENT);
		}
	}
}

static void heur_tcp(struct xr_ctx *c, const u8 *p, s32 len)
{
	u8 *fl = c->cv.flags;

	if (len < 1)
		return;
	if (xr_stun_tcp_framed(p, len) || xr_stun_tcp_plain(p, len)) {
		xr_flag_set(fl, XR_FL_STUN);
		return;
	}
	if (c->pv.dir == 1 && !xr_flag_test(fl, XR_FL_TLS_HELLO) &&
	    !xr_flag_test(fl, XR_FL_SSLV2_HELLO) && len > 4) {
		if (xr_sslv2_hello(p, len)) {
			xr_flag_set(fl, XR_FL_TLS_HELLO);
			xr_flag_set(fl, XR_FL_SSLV2_HELLO);
		} else if (tls_hello(p, len)) {
			xr_flag_set(fl, XR_FL_TLS_HELLO);
			tls_server_name(c, p, len);
		} else if (len > 20 && http_method(p)) {
			http_request(c, p, len);
		}
		return;
	}
	if (c->pv.dir == 0 && c->pv.count[0] == 1 &&
	    xr_flag_test(fl, XR_FL_HTTP_REQ) && len >= 5 &&
	    !memcmp(p, "HTTP", 4) && p[4] == '/')
		http_response(c, p, len);
}

/* ---- UDP ------------------------------------------------------------- */

enum { UDP_DONE, UDP_STUN, UDP_DTLS, UDP_RTP };

int xr_stun_udp(const u8 *p, s32 len)
{
	u16 type;

	if (!p || len < 20 || len != xr_be16(p + 2) + 20 || p[1] >= 0x40)
		return 0;
	type = xr_be16(p);
	return xr_be32(p + 4) == STUN_COOKIE ||
	       type == 0x0001 || type == 0x0101 || type == 0x0111;
}

/* Returns UDP_RTP when the RTP tests are to run next, else UDP_DONE. */
static int udp_dtls(struct xr_ctx *c, const u8 *p, s32 len)
{
	if (len < 13 || (xr_be16(p + 1) & 0xFEF0) != 0xFEF0 ||
	    len < xr_be16(p + 11) + 13)
		return UDP_RTP;
	if (p[0] == 22) {
		if (len >= 17 && (u32)len >= xr_be24(p + 14) + 25)
			xr_flag_set(c->cv.flags, XR_FL_DTLS);
	} else if (p[0] == 20 || p[0] == 21 || (p[0] >= 23 && p[0] <= 26)) {
		xr_flag_set(c->cv.flags, XR_FL_DTLS);
	} else if (p[0] > 26) {
		return UDP_RTP;
	}
	return UDP_DONE;
}

static int rtp_type(u8 t)
{
	static const u8 types[] = {
		0, 3, 4, 8, 9, 13, 34, 96, 97, 98, 101, 103, 104, 111, 112,
		114, 115, 116, 117, 118, 121, 122, 123, 127,
	};
	unsigned int i;

	for (i = 0; i < sizeof(types); i++)
		if (types[i] == t)
			return 1;
	return 0;
}

static int rtcp_type(u8 t)
{
	return t == 192 || t == 193 || (t >= 200 && t <= 207) || t == 209;
}

static void udp_rtp(struct xr_ctx *c, const u8 *p, s32 len)
{
	if (len < 2 || p[0] < 0x80 || p[0] > 0xBF)
		return;
	if (rtp_type(p[1] & 0x7F)) {
		/* the extension profile sits behind the 12-byte header */
		if (len >= 14) {
			u16 x = xr_be16(p + 12);

			if (x == 0xBEDE || (x >= 0x1000 && x <= 0x100F))
				xr_flag_set(c->cv.flags, XR_FL_RTP_EXT);
		}
	} else if (rtcp_type(p[1]) && len >= 4 &&
		   len >= ((s32)xr_be16(p + 2) + 1) * 4) {
		xr_flag_set(c->cv.flags, XR_FL_RTCP);
	}
}

static void heur_udp(struct xr_ctx *c, const u8 *p, s32 len)
{
	const struct xr_pkt_view *pv = &c->pv;
	int step;

	if (!((pv->dir == 1 && pv->count[1] <= UDP_PROBE_PACKETS) ||
	      (pv->dir == 0 && pv->count[0] <= UDP_PROBE_PACKETS)))
		return;

	if (pv->count[1] == 1 && len >= 40 &&
	    (c->cv.a.port == TEREDO_PORT || c->cv.b.port == TEREDO_PORT)) {
		if (p[0] == 0x60 || p[13] == 0x60) {
			xr_flag_set(c->cv.flags, XR_FL_TEREDO);
			return;
		}
		step = UDP_STUN;
	} else if (len < 8) {
		return;
	} else if (len <= 12) {
		step = UDP_RTP;
	} else if (len <= 19) {
		step = UDP_DTLS;
	} else {
		step = UDP_STUN;
	}

	if (step == UDP_STUN) {
		if (xr_stun_udp(p, len)) {
			xr_flag_set(c->cv.flags, XR_FL_STUN);
			return;
		}
		step = UDP_DTLS;
	}
	if (step == UDP_DTLS)
		step = udp_dtls(c, p, len);
	if (step == UDP_RTP)
		udp_rtp(c, p, len);
}

void xr_heuristics(struct xr_ctx *c)
{
	const u8 *p = c->pv.payload;
	s32 len = c->pv.payload_len;

	if (!p || len <= 0 || !c->cv.flags)
		return;
	if (c->cv.kind == XR_KIND_TCP)
		heur_tcp(c, p, len);
	else if (c->cv.kind == XR_KIND_UDP)
		heur_udp(c, p, len);
}

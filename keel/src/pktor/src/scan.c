// SPDX-License-Identifier: GPL-2.0
/*
 * pktor's payload operations: the scan of one packet against the loaded
 * rules, the hand-over of matches to the keel core's callback, the getters
 * the callback may use, and the handshake-or-application-data test.
 */
#include "pktor_port.h"
#include "pktor.h"

/* ---- the switch that the pktor file's "on" and "off" set --------------------- */

static int pktor_enabled;

void pktor_start(void)
{
	WRITE_ONCE(pktor_enabled, 1);
}

void pktor_stop(void)
{
	WRITE_ONCE(pktor_enabled, 0);
}

/* ---- the keel core's records as the interpreter reads them --------------- */

static void pktor_ep_view(const struct keel_endpoint *ep, struct xr_ep *v)
{
	v->addr = ep ? ep->addr : NULL;
	v->port = ep ? ep->port : 0;
}

static int pktor_conn_view(void *p, struct xr_conn_view *v)
{
	struct keel_conn *conn = p;

	memset(v, 0, sizeof(*v));
	v->kind = conn->kind;
	v->family = conn->family;
	pktor_ep_view(conn->ep_a, &v->a);
	pktor_ep_view(conn->ep_b, &v->b);
	if (conn->saved && conn->saved_len >= 0) {
		v->saved = conn->saved;
		v->saved_len = conn->saved_len;
	}
	v->flags = conn->flags;
	return 0;
}

static int pktor_pkt_view(void *p, struct xr_pkt_view *v)
{
	struct keel_pkt *pkt = p;

	/* a region with a negative length is taken as absent */
	memset(v, 0, sizeof(*v));
	v->dir = pkt->dir;
	pktor_ep_view(pkt->ep[0], &v->first);
	pktor_ep_view(pkt->ep[1], &v->second);
	v->count[0] = pkt->cnt[0];
	v->count[1] = pkt->cnt[1];
	v->count2[0] = pkt->cnt2[0];
	v->count2[1] = pkt->cnt2[1];
	if (pkt->hdr && pkt->hdr_len >= 0) {
		v->hdr = pkt->hdr;
		v->hdr_len = pkt->hdr_len;
	}
	if (pkt->payload && pkt->payload_len >= 0) {
		v->payload = pkt->payload;
		v->payload_len = pkt->payload_len;
	}
	return 0;
}

static const struct xr_record_ops pktor_record_ops = {
	.conn = pktor_conn_view,
	.pkt = pktor_pkt_view,
};

void pktor_records_init(void)
{
	xr_registerRecordOps(&pktor_record_ops);
}

/* ---- scan and match ---------------------------------------------------------- */

/* The keel core's callback and its own user value, for one scan. */
struct pktor_cb_pair {
	keel_match_cb cb;
	void *user;
};

/* The default match callback: one line per match, rate-limited. */
static u8 pktor_print_match(struct xr_ctx *ctx, struct xr_match *m, int cont)
{
	const struct keel_conn *conn = ctx ? ctx->conn : NULL;
	int seen = conn ? conn->pkts[0] + conn->pkts[1] : 0;

	if (m)
		pktor_print_limited(KERN_INFO "* [%d] sid=%d, action=%d, qos=%d, type=%d\n",
				   seen, (int)m->sid, (int)m->action,
				   (int)m->qos, (int)m->type);
	return 0;
}

void pktor_scan(struct keel_conn *conn, struct keel_pkt *pkt,
		xr_match_cb callback, void *user)
{
	XR_RULES *rules;

	if (!conn || !pkt)
		return;
	rules = xrs_get();
	if (!rules)
		return;
	xr_scan(rules, XR_MODE_FIRST, conn, pkt,
		callback ? callback : pktor_print_match, user);
	xrs_put();
}

/* Hands a match to the keel core's callback with the core's own user value. */
static u8 xr_onMatch(struct xr_ctx *ctx, struct xr_match *m, int cont)
{
	const struct pktor_cb_pair *pair;
	struct keel_match km;

	if (!m || !m->user)
		return 0;
	pair = m->user;
	m->user = pair->user;
	if (!pair->cb)
		return 0;
	km.action = m->action;
	km.user = m->user;
	km.sid = m->sid;
	km.qos = m->qos;
	km.type = m->type;
	km.cont = m->cont;
	return pair->cb(ctx, &km) & 0xFF;
}

/* The keel core's scan: matches go to its callback through xr_onMatch. */
void pktor_plug_scan(struct keel_conn *conn, struct keel_pkt *pkt,
		     keel_match_cb cb, void *user)
{
	struct pktor_cb_pair pair = { .cb = cb, .user = user };

	pktor_scan(conn, pkt, xr_onMatch, &pair);
}

/* ---- getters (valid while the match callback runs) ----------------------------- */

#define PKTOR_VALUE_MAX	256

/*
 * A header value found by the heuristics: blanks skipped, up to the next
 * CR, 1 to 255 characters, wholly inside the scanned payload.
 */
static int pktor_header_value(const struct xr_ctx *c, const u8 *v,
			      const char **out, int *out_len)
{
	const u8 *start, *end;
	int n;

	if (!c || !v || !out || !out_len)
		return 0;
	start = c->pv.payload;
	if (!start || c->pv.payload_len <= 0)
		return 0;
	end = start + c->pv.payload_len;
	if (v < start || v >= end)
		return 0;
	while (v < end && (*v == ' ' || *v == '\t'))
		v++;
	if (v >= end || *v == '\r' || *v == '\0')
		return 0;
	for (n = 0; n < PKTOR_VALUE_MAX && v + n < end; n++) {
		if (v[n] == '\0')
			return 0;
		if (v[n] == '\r') {
			*out = (const char *)v;
			*out_len = n;
			return 1;
		}
	}
	return 0;
}

int pktor_getHostname(void *ctx, const char **out, int *out_len)
{
	const struct xr_ctx *c = ctx;

	return c ? pktor_header_value(c, c->host, out, out_len) : 0;
}

int pktor_getUserAgent(void *ctx, const char **out, int *out_len)
{
	const struct xr_ctx *c = ctx;

	return c ? pktor_header_value(c, c->user_agent, out, out_len) : 0;
}

int pktor_getSni(void *ctx, const char **out, int *out_len)
{
	const struct xr_ctx *c = ctx;

	if (!c || !out || !out_len || !c->cv.flags)
		return 0;
	if (!xr_flag_test(c->cv.flags, XR_FL_TLS_HELLO))
		return 0;
	/* the flag lives on the connection; the name only in the hello */
	if (!c->sni || c->sni_len <= 0)
		return 0;
	*out = (const char *)c->sni;
	*out_len = c->sni_len;
	return 1;
}

/* ---- handshake or application data ----------------------------------------------- */

static int pktor_tls_record_is_exception(u8 type)
{
	return type == 20 || type == 21 || type == 24 || type == 25 ||
	       type == 26;
}

/* 1 when the payload is a handshake, STUN or another exception. */
static int pktor_is_exception(u32 kind, const u8 *p, s32 len)
{
	if (!p || len < 0)
		len = 0;
	if (kind == XR_KIND_TCP) {
		if (xr_stun_tcp_framed(p, len))
			return 1;
		if (len < 5)
			return 0;
		if (xr_stun_tcp_plain(p, len) || xr_sslv2_hello(p, len))
			return 1;
		if ((p[1] & 3) != 3 || p[2] > 4 || len < xr_be16(p + 3) + 5)
			return 0;
		if (p[0] == 22)
			return (len >= 9 && (u32)len >= xr_be24(p + 6) + 9) ||
			       (len >= 10 && (p[9] & 3) == 3);
		return pktor_tls_record_is_exception(p[0]);
	}
	if (len >= 20 && xr_stun_udp(p, len))
		return 1;
	if (len < 13)
		return 0;
	if ((xr_be16(p + 1) & 0xFEF0) != 0xFEF0 || len < xr_be16(p + 11) + 13)
		return 0;
	if (p[0] == 22)
		return len >= 17 && (u32)len >= xr_be24(p + 14) + 25;
	return pktor_tls_record_is_exception(p[0]);
}

int pktor_isAppData(u32 kind, const u8 *payload, int len)
{
	return !pktor_is_exception(kind, payload, len);
}

int pktor_checkExceptions(struct keel_conn *conn, struct keel_pkt *pkt)
{
	if (!conn || !pkt)
		return 0;
	return pktor_is_exception(conn->kind, pkt->payload, pkt->payload_len);
}

int pktor_isSTUN(struct keel_conn *conn)
{
	return conn ? xr_flag_test(conn->flags, XR_FL_STUN) : 0;
}

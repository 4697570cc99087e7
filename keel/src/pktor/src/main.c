// SPDX-License-Identifier: GPL-2.0
/*
 * pktor: classifies the keel core's connections by running the rule
 * programs of the loaded rule file (keel.xr) over packet payloads.
 *
 * This file holds the rule store (one rule set, a reference per scan in
 * progress, unloading that waits for the scans), the operations the keel
 * core calls per packet and from its match callback, and the module's
 * start and exit.  The transfer of new rule files and the command file are
 * in proc_pktor.c.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/vmalloc.h>
#include <linux/spinlock.h>
#include <linux/delay.h>
#include <linux/printk.h>
#include "pktor.h"

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("payload inspection by rule programs for the keel core");

struct vtx_log_desc _vtx_log_ = VTX_LOG_DESC("PKTOR");

static int pktor_enabled;

/* ---- rule store --------------------------------------------------------- */

#define XRS_UNLOAD_TRIES	100

/*
 * The one loaded rule set.  Scans take a reference under the write lock
 * (bottom halves disabled: scans run in softirq context) and run without
 * the lock; loading, unloading and the status read come from process
 * context.
 */
static DEFINE_RWLOCK(xrs_lock);
static struct {
	XR_RULES *rules;	/* NULL: nothing stored */
	u8 *data;		/* the file, owned by the store */
	s32 size;
	s32 state;		/* 1 usable, 0 none or being unloaded */
	s32 ref;		/* scans in progress */
} xrs;

void xrs_init(void)
{
	write_lock_bh(&xrs_lock);
	xrs.rules = NULL;
	xrs.data = NULL;
	xrs.size = 0;
	xrs.state = 0;
	xrs.ref = 0;
	write_unlock_bh(&xrs_lock);
}

/*
 * Takes over data (a vmalloc'd rule file of size bytes) on success.  The
 * whole file is checked before it is stored: programs are run in place, so
 * a table entry or rule that points outside the file must never be stored.
 */
int xrs_load_mem(u8 *data, s32 size)
{
	XR_RULES *rules;
	int ref;

	if (!data || size < 2 || xr_le16(data) != XR_MAGIC) {
		printk(KERN_ERR "wrong magic, %X\n",
		       data && size >= 2 ? xr_le16(data) : 0);
		return XRS_ERR_MAGIC;
	}
	rules = kzalloc(sizeof(*rules), GFP_KERNEL);
	if (!rules) {
		printk(KERN_ERR "Failed to allocate memory for XR_RULES\n");
		return XRS_ERR_NOMEM;
	}
	if (xr_rules_init(rules, data, (u32)size)) {
		printk(KERN_ERR "malformed rule file of %d bytes: a program or rule lies outside the file\n",
		       size);
		kfree(rules);
		return XRS_ERR_FORMAT;
	}

	write_lock_bh(&xrs_lock);
	if (xrs.rules) {
		ref = xrs.ref;
		write_unlock_bh(&xrs_lock);
		printk(KERN_WARNING "! Data exists, ref=%d.\n", ref);
		kfree(rules);
		return XRS_ERR_EXISTS;
	}
	xrs.rules = rules;
	xrs.data = data;
	xrs.size = size;
	xrs.ref = 0;
	xrs.state = 1;
	write_unlock_bh(&xrs_lock);
	return 0;
}

/*
 * Empties the store.  New scans are refused at once; scans in progress are
 * waited for, 1 ms at a time, up to XRS_UNLOAD_TRIES times.  Returns 0 when
 * the store is empty afterwards, -EBUSY when scans still held the rule set
 * (it then stays stored but unusable until a later unload succeeds).
 */
int xrs_unload_mem(void)
{
	XR_RULES *rules = NULL;
	u8 *data = NULL;
	int i, ref = 0, stale = 0;

	if (!READ_ONCE(xrs.rules))
		return 0;
	for (i = 0; i < XRS_UNLOAD_TRIES; i++) {
		write_lock_bh(&xrs_lock);
		if (!xrs.rules) {
			/* emptied meanwhile by another unload */
			write_unlock_bh(&xrs_lock);
			return 0;
		}
		xrs.state = 0;
		if (xrs.ref < 1) {
			rules = xrs.rules;
			data = xrs.data;
			stale = xrs.ref;
			xrs.rules = NULL;
			xrs.data = NULL;
			xrs.size = 0;
			xrs.ref = 0;
			write_unlock_bh(&xrs_lock);
			break;
		}
		ref = xrs.ref;
		write_unlock_bh(&xrs_lock);
		msleep(1);
	}
	if (!rules) {
		printk(KERN_WARNING "! Failed to unload xdb, ref=%d!\n", ref);
		return -EBUSY;
	}
	if (stale)
		printk(KERN_WARNING "! xrs ref is not zero, ref=%d\n", stale);
	/* freed outside the lock: vfree must not run with bottom halves off */
	vfree(data);
	kfree(rules);
	return 0;
}

int xrs_available(void)
{
	return READ_ONCE(xrs.rules) != NULL;
}

XR_RULES *xrs_get(void)
{
	XR_RULES *rules = NULL;

	if (!READ_ONCE(xrs.rules))
		return NULL;
	write_lock_bh(&xrs_lock);
	if (xrs.rules && xrs.state == 1) {
		xrs.ref++;
		rules = xrs.rules;
	}
	write_unlock_bh(&xrs_lock);
	return rules;
}

void xrs_put(void)
{
	write_lock_bh(&xrs_lock);
	if (xrs.rules)
		xrs.ref--;
	write_unlock_bh(&xrs_lock);
}

int xrs_get_info(int slot, struct xrs_info *out)
{
	if (!out || slot < 0)
		return -1;
	if (slot != 0)
		return -2;
	read_lock_bh(&xrs_lock);
	if (xrs.rules) {
		out->state = xrs.state;
		out->flag = xr_file_flag(xrs.rules);
		out->size = xrs.size;
		out->version = xr_file_version(xrs.rules);
	} else {
		out->state = 0;
		out->flag = 0;
		out->size = 0;
		out->version = 0;
	}
	read_unlock_bh(&xrs_lock);
	return 0;
}

void xrs_release(void)
{
	if (xrs_unload_mem())
		/* only scans hold references, and the keel core makes none
		 * once the operations are unregistered: the memory is left
		 * alone rather than freed under a scan */
		printk(KERN_ERR "ERROR:%s/%d: rule set still referenced at exit\n",
		       __func__, __LINE__);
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
	if (conn->saved && conn->saved_len > 0) {
		v->saved = conn->saved;
		v->saved_len = conn->saved_len;
	}
	v->flags = conn->flags;
	return 0;
}

static int pktor_pkt_view(void *p, struct xr_pkt_view *v)
{
	struct keel_pkt *pkt = p;

	memset(v, 0, sizeof(*v));
	v->dir = pkt->dir;
	pktor_ep_view(pkt->ep[0], &v->first);
	pktor_ep_view(pkt->ep[1], &v->second);
	v->count[0] = pkt->cnt[0];
	v->count[1] = pkt->cnt[1];
	v->count2[0] = pkt->cnt2[0];
	v->count2[1] = pkt->cnt2[1];
	if (pkt->hdr && pkt->hdr_len > 0) {
		v->hdr = pkt->hdr;
		v->hdr_len = pkt->hdr_len;
	}
	if (pkt->payload && pkt->payload_len > 0) {
		v->payload = pkt->payload;
		v->payload_len = pkt->payload_len;
	}
	return 0;
}

static const struct xr_record_ops pktor_record_ops = {
	.conn = pktor_conn_view,
	.pkt = pktor_pkt_view,
};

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
		printk_ratelimited(KERN_INFO "* [%d] sid=%d, action=%d, qos=%d, type=%d\n",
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

/* ---- operations registered with the keel core ------------------------------------- */

static void plug_scan(struct keel_conn *conn, struct keel_pkt *pkt,
		      keel_match_cb cb, void *user)
{
	struct pktor_cb_pair pair = { .cb = cb, .user = user };

	pktor_scan(conn, pkt, xr_onMatch, &pair);
}

static int plug_getHostname(void *ctx, const char **out, int *out_len)
{
	return pktor_getHostname(ctx, out, out_len);
}

static int plug_getUserAgent(void *ctx, const char **out, int *out_len)
{
	return pktor_getUserAgent(ctx, out, out_len);
}

static int plug_getSni(void *ctx, const char **out, int *out_len)
{
	if (!ctx || !out || !out_len)
		return 0;
	return pktor_getSni(ctx, out, out_len);
}

static int plug_isAppData(u32 kind, const u8 *payload, int len)
{
	return pktor_isAppData(kind, payload, len);
}

static int plug_isSTUN(struct keel_conn *conn)
{
	return pktor_isSTUN(conn);
}

static int plug_checkExceptions(struct keel_conn *conn, struct keel_pkt *pkt)
{
	return pktor_checkExceptions(conn, pkt);
}

static const struct keel_xapp_ops pktor_plug_ops = {
	.scan = plug_scan,
	.getHostname = plug_getHostname,
	.getUserAgent = plug_getUserAgent,
	.getSni = plug_getSni,
	.isAppData = plug_isAppData,
	.isSTUN = plug_isSTUN,
	.checkExceptions = plug_checkExceptions,
};

static int plug_init(void)
{
	return ApmXapp_register(&pktor_plug_ops);
}

static void plug_release(void)
{
	ApmXapp_unregister();
}

/* ---- module ------------------------------------------------------------------------- */

void pktor_start(void)
{
	WRITE_ONCE(pktor_enabled, 1);
}

void pktor_stop(void)
{
	WRITE_ONCE(pktor_enabled, 0);
}

static int pktor_init(void)
{
	pktor_stop();
	xr_init();
	xr_registerRecordOps(&pktor_record_ops);
	pktor_start();
	return 0;
}

static void pktor_release(void)
{
	pktor_stop();
	xr_release();
}

static int __init mod_xapp_init(void)
{
	int ret;

	ret = pktor_init();
	if (ret)
		return ret;
	ret = proc_pktor_init();
	if (ret) {
		printk(KERN_ERR "ERROR:%s/%d: cannot register /proc/vtx/pktor (%d)\n",
		       __func__, __LINE__, ret);
		goto out_pktor;
	}
	ret = proc_xr_init();
	if (ret) {
		printk(KERN_ERR "ERROR:%s/%d: cannot register /proc/vtx/xr (%d)\n",
		       __func__, __LINE__, ret);
		goto out_proc_pktor;
	}
	ret = plug_init();
	if (ret) {
		printk(KERN_ERR "ERROR:%s/%d: cannot register with the keel core (%d)\n",
		       __func__, __LINE__, ret);
		goto out_proc_xr;
	}
	VTX_LOG(6, "start\n");
	return 0;

out_proc_xr:
	proc_xr_release();
out_proc_pktor:
	proc_pktor_release();
out_pktor:
	pktor_release();
	return ret;
}

static void __exit mod_xapp_exit(void)
{
	plug_release();
	proc_xr_release();
	proc_pktor_release();
	pktor_release();
	xrs_release();
	VTX_LOG(6, "stop\n");
}

module_init(mod_xapp_init);
module_exit(mod_xapp_exit);

// SPDX-License-Identifier: GPL-2.0
/*
 * pktor: classifies the keel core's connections by running the rule
 * programs of the loaded rule file (keel.xr) over packet payloads.
 *
 * This file holds the table of operations given to the keel core and the
 * module's start and exit.  The rule store is in store.c, the operations
 * themselves in scan.c, the transfer of new rule files in transfer.c and
 * the /proc files in proc_pktor.c.
 */
#include <linux/module.h>
#include "pktor_port.h"
#include "pktor.h"

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("payload inspection by rule programs for the keel core");

struct vtx_log_desc _vtx_log_ = VTX_LOG_DESC("PKTOR");

/* ---- operations registered with the keel core ------------------------------------- */

static void plug_scan(struct keel_conn *conn, struct keel_pkt *pkt,
		      keel_match_cb cb, void *user)
{
	pktor_plug_scan(conn, pkt, cb, user);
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

static int pktor_init(void)
{
	pktor_stop();
	xr_init();
	pktor_records_init();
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

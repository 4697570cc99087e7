// SPDX-License-Identifier: GPL-2.0
/*
 * hostor: domain-name and address identification for the keel core against
 * the signature databases keel.xdb, mal.xdb and app.xdb.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include "vtools.h"
#include "keel_api.h"
#include "hostor.h"
#include "proc_hostor.h"

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("domain-name and address identification");

struct vtx_log_desc _vtx_log_ = VTX_LOG_DESC("HOSTOR");

static const struct keel_xdn_ops hostor_plug_ops = {
	.scan_dn = hostor_scan_dn,
	.scan_ip4 = hostor_scan_ip4,
	.scan_ip6 = hostor_scan_ip6,
};

/* what was registered, so that exit takes back only that: a table of
 * another module must not be unregistered by us */
static bool reg_cmd, reg_xdb, reg_xdn;

static int __init mod_hostor_init(void)
{
	int ret;

	hostor_init();
	ret = proc_hostor_init();
	reg_cmd = !ret;
	if (ret)
		hlog(3, "ERROR:%s/%d: /proc/vtx/hostor not registered (%d)\n",
		     __func__, __LINE__, ret);
	ret = proc_xdb_init();
	reg_xdb = !ret;
	if (ret)
		hlog(3, "ERROR:%s/%d: /proc/vtx/xdb not registered (%d)\n",
		     __func__, __LINE__, ret);
	ret = ApmXdn_register(&hostor_plug_ops);
	reg_xdn = !ret;
	if (ret)
		hlog(3, "ERROR:%s/%d: lookups not registered with keel (%d)\n",
		     __func__, __LINE__, ret);
	hlog(6, "start\n");
	return 0;
}

static void __exit mod_xdn_exit(void)
{
	if (reg_xdn)
		ApmXdn_unregister();
	if (reg_xdb)
		proc_xdb_release();
	if (reg_cmd)
		proc_hostor_release();
	hostor_release();
	hlog(6, "stop\n");
}

module_init(mod_hostor_init);
module_exit(mod_xdn_exit);

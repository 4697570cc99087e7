// SPDX-License-Identifier: GPL-2.0
/*
 * samplesplat.ko: warns on load. Only the harness's own check boots it, to
 * prove that a kernel warning in the guest fails a run.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/bug.h>

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("kernel test harness check: warns on load");

static int __init samplesplat_init(void)
{
	WARN(1, "samplesplat: deliberate warning\n");
	return 0;
}

static void __exit samplesplat_exit(void)
{
}

module_init(samplesplat_init);
module_exit(samplesplat_exit);

// SPDX-License-Identifier: GPL-2.0
/*
 * aqua.ko (stand-in): the framework loads it before the keel core and
 * relies on nothing but its loading and unloading.
 */
#include <linux/module.h>
#include <linux/kernel.h>

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("aqua stand-in");
MODULE_VERSION("1.0");

static int __init aqua_init(void)
{
	pr_info("aqua: loaded\n");
	return 0;
}

static void __exit aqua_exit(void)
{
	pr_info("aqua: unloaded\n");
}

module_init(aqua_init);
module_exit(aqua_exit);

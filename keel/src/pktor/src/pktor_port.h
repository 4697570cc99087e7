/* SPDX-License-Identifier: GPL-2.0 */
/*
 * What the rule store, the payload operations and the transfer use of the
 * kernel.  They build in the module and, for unit tests, in user space on
 * the kernel shim (kernel/shim); only this header knows which.
 */
#ifndef PKTOR_PORT_H
#define PKTOR_PORT_H

#ifndef __KERNEL__
/* the interpreter's headers take their kernel names from the shim too */
#ifndef XR_WITH_KSHIM
#define XR_WITH_KSHIM
#endif
#endif

#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/slab.h>
#include <linux/vmalloc.h>
#include <linux/spinlock.h>
#include <linux/delay.h>
#include <linux/printk.h>
#include <linux/atomic.h>

#ifdef __KERNEL__
#include <linux/smp.h>
#include "kcompat.h"
/* per-packet messages must not flood the log */
#define pktor_print_limited(fmt, ...)	printk_ratelimited(fmt, ##__VA_ARGS__)
/* a buffer sized by user space: a failure is an answer, not a splat */
#define pktor_vzalloc(n) \
	kc_vmalloc_gfp(n, GFP_KERNEL | __GFP_ZERO | __GFP_NOWARN)
#else
#define pktor_print_limited(fmt, ...)	printk(fmt, ##__VA_ARGS__)
#define pktor_vzalloc(n)		vzalloc(n)
#endif

#endif /* PKTOR_PORT_H */

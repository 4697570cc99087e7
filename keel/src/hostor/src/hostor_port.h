/* SPDX-License-Identifier: GPL-2.0 */
/*
 * What the hostor sources need of their surroundings. The database checks,
 * the automaton scan and the identification logic build both into the
 * module and, over the kernel shim, into user-space tests and fuzzers; only
 * the log goes a different way.
 */
#ifndef HOSTOR_PORT_H
#define HOSTOR_PORT_H

#include <linux/types.h>
#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/slab.h>
#include <linux/vmalloc.h>
#include <linux/errno.h>
#include <linux/printk.h>
#include <linux/spinlock.h>
#include <linux/delay.h>
#include <linux/inet.h>
#include <linux/atomic.h>
#include <asm/unaligned.h>

#ifdef __KERNEL__
#include <linux/smp.h>
#include <linux/bitops.h>
#include <linux/prefetch.h>
#include "vtools.h"
/* the module's log descriptor, defined in main.c */
extern struct vtx_log_desc _vtx_log_;
#define hlog(level, fmt, ...)	VTX_LOG(level, fmt, ##__VA_ARGS__)
#else
#define hlog(level, fmt, ...)	printk(fmt, ##__VA_ARGS__)
#ifndef hweight32
/* as the kernel's generic one (no call into the compiler's library) */
static inline unsigned int hweight32(unsigned int w)
{
	w -= (w >> 1) & 0x55555555u;
	w = (w & 0x33333333u) + ((w >> 2) & 0x33333333u);
	w = (w + (w >> 4)) & 0x0F0F0F0Fu;
	return (w * 0x01010101u) >> 24;
}
#endif
#ifndef prefetch
#define prefetch(p)		__builtin_prefetch(p)
#endif
#endif

#endif /* HOSTOR_PORT_H */

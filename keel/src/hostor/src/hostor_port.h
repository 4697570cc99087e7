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
#define hweight32(w)		((unsigned int)__builtin_popcount(w))
#endif
#ifndef prefetch
#define prefetch(p)		__builtin_prefetch(p)
#endif
#endif

#endif /* HOSTOR_PORT_H */

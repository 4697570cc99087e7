/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Portability layer of the rule interpreter: the same sources build inside
 * the pktor kernel module and in user space (unit tests, fuzzers, benchmark).
 * Only this header knows which side it is on; the interpreter itself uses
 * the fixed-width types, the xr_* allocation and log wrappers below, the
 * string functions and the errno values.
 *
 * User space either has the kernel shim (XR_WITH_KSHIM: its <linux/...>
 * headers and kernel functions) or plain libc; the libc mapping defines no
 * kernel names, so it can share a unit with the shim's headers.
 */
#ifndef XR_PORT_H
#define XR_PORT_H

#if defined(__KERNEL__) || defined(XR_WITH_KSHIM)

#include <linux/types.h>
#include <linux/string.h>
#include <linux/slab.h>
#include <linux/errno.h>
#include <linux/kernel.h>
#include <linux/printk.h>
#ifdef __KERNEL__
#include <linux/vmalloc.h>
#include <linux/random.h>
#include <linux/sched.h>
#else
#include <sys/random.h>
#endif

/* Messages carry their kernel log level at their start (KERN_ERR...). */
#define xr_err(fmt, ...)	printk(fmt, ##__VA_ARGS__)
#define xr_zalloc(n)		kzalloc(n, GFP_KERNEL)
#define xr_kfree(p)		kfree(p)
/* The rule file can be large and is loaded from process context. */
#define xr_big_alloc(n)		vmalloc(n)
#define xr_big_free(p)		vfree(p)

#ifdef __KERNEL__
/* A load runs in process context (the /proc write that commits the file)
 * and may sleep: its long loops let others run. */
#define xr_resched()		cond_resched()
#define xr_random_u64()		get_random_u64()
#endif

#else /* user space on libc */

#include <sys/random.h>

#include <stdint.h>
#include <stddef.h>
#include <string.h>
#include <stdlib.h>
#include <stdio.h>
#include <stdarg.h>
#include <errno.h>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;

/* Kernel-style messages go to stderr without their log-level prefix. */
static inline void xr_user_log(const char *fmt, ...)
	__attribute__((format(printf, 1, 2)));
static inline void xr_user_log(const char *fmt, ...)
{
	va_list ap;

	if (fmt[0] == '\001' && fmt[1])
		fmt += 2;
	va_start(ap, fmt);
	vfprintf(stderr, fmt, ap);
	va_end(ap);
}

#define xr_err(fmt, ...)	xr_user_log(fmt, ##__VA_ARGS__)
#define xr_zalloc(n)		calloc(1, n)
#define xr_kfree(p)		free(p)
#define xr_big_alloc(n)		malloc(n)
#define xr_big_free(p)		free(p)

#endif

#ifndef __KERNEL__
#define xr_resched()		do { } while (0)
static inline u64 xr_random_u64(void)
{
	u64 v = 0;

	if (getentropy(&v, sizeof(v)))
		v = (u64)(size_t)&v * 0x9E3779B97F4A7C15ull;
	return v;
}
#endif

/* Multi-byte fields of files and packets are read byte by byte: they may be
 * unaligned, and the byte order is fixed by the format, not by the CPU. */
static inline u16 xr_le16(const u8 *p)
{
	return (u16)(p[0] | (p[1] << 8));
}

static inline u32 xr_le32(const u8 *p)
{
	return (u32)p[0] | ((u32)p[1] << 8) | ((u32)p[2] << 16) | ((u32)p[3] << 24);
}

static inline u64 xr_le64(const u8 *p)
{
	return (u64)xr_le32(p) | ((u64)xr_le32(p + 4) << 32);
}

static inline u16 xr_be16(const u8 *p)
{
	return (u16)((p[0] << 8) | p[1]);
}

static inline u32 xr_be24(const u8 *p)
{
	return ((u32)p[0] << 16) | ((u32)p[1] << 8) | (u32)p[2];
}

static inline u32 xr_be32(const u8 *p)
{
	return ((u32)p[0] << 24) | ((u32)p[1] << 16) | ((u32)p[2] << 8) | (u32)p[3];
}

#endif /* XR_PORT_H */

/* SPDX-License-Identifier: GPL-2.0 */
/*
 * kcompat.h - the one place where our modules meet kernel API differences.
 *
 * The router runs Linux 4.19; the build and test machines use Debian's 6.1.
 * Module code uses the kc_* forms below and never tests the kernel version
 * itself.
 *
 *   procfs         struct proc_ops (5.6+) / struct file_operations (4.19)
 *                  KC_PROC_OPS(name, open, read, write, lseek, release)
 *                  kc_pde_data(inode)        PDE_DATA() was renamed in 5.17
 *   generic netlink
 *                  KC_GENL_OPS_LEGACY_VALIDATE  (5.2+ validates strictly by
 *                  default; our families keep the 4.19 behaviour)
 *                  KC_GENL_FAMILY_POLICY(policy, maxattr), KC_GENL_OP_POLICY,
 *                  kc_genl_family_policy(): the attribute policy, a family
 *                  field from 5.2, each operation's own in 4.19
 *                  KC_GENL_LEGACY_OPS_BELOW(n): in a genl_family, commands
 *                  below n keep 4.19's header and attribute handling (6.1
 *                  checks reserved header bytes from resv_start_op on)
 *                  kc_genl_family_legacy_below(f, n): the same for a family
 *                  filled in at run time
 *                  kc_nla_parse_nested(), kc_nla_strscpy()
 *   uaccess        kc_access_ok(addr, size)  (4.19 takes a type first)
 *   vmalloc        kc_vmalloc_gfp(size, gfp)  (4.19's __vmalloc takes a prot)
 *   strings        kc_strscpy(dst, src, size): bounded copy, -E2BIG when cut
 *   softirq        KC_TASKLET_INIT(t, fn, data)
 */
#ifndef KCOMPAT_H
#define KCOMPAT_H

#include <linux/version.h>
#include <linux/kernel.h>
#include <linux/fs.h>
#include <linux/proc_fs.h>
#include <linux/uaccess.h>
#include <linux/vmalloc.h>
#include <linux/string.h>
#include <linux/interrupt.h>
#include <net/genetlink.h>
#include <net/netlink.h>

/* ---- procfs ---------------------------------------------------------- */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 6, 0)
typedef struct proc_ops kc_proc_ops_t;
#define KC_PROC_OPS(name, open_fn, read_fn, write_fn, lseek_fn, release_fn) \
	static const struct proc_ops name = {				\
		.proc_open = (open_fn),					\
		.proc_read = (read_fn),					\
		.proc_write = (write_fn),				\
		.proc_lseek = (lseek_fn),				\
		.proc_release = (release_fn),				\
	}
#else
typedef struct file_operations kc_proc_ops_t;
#define KC_PROC_OPS(name, open_fn, read_fn, write_fn, lseek_fn, release_fn) \
	static const struct file_operations name = {			\
		.owner = THIS_MODULE,					\
		.open = (open_fn),					\
		.read = (read_fn),					\
		.write = (write_fn),					\
		.llseek = (lseek_fn),					\
		.release = (release_fn),				\
	}
#endif

#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 17, 0)
#define kc_pde_data(inode) pde_data(inode)
#else
#define kc_pde_data(inode) PDE_DATA(inode)
#endif

/* ---- generic netlink -------------------------------------------------- */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 2, 0)
/* Keep 4.19's lenient attribute checks for operations of our families. */
#define KC_GENL_OPS_LEGACY_VALIDATE \
	.validate = GENL_DONT_VALIDATE_STRICT | GENL_DONT_VALIDATE_DUMP,
#define kc_nla_parse_nested(tb, max, nla, policy) \
	nla_parse_nested_deprecated(tb, max, nla, policy, NULL)
#else
#define KC_GENL_OPS_LEGACY_VALIDATE
#define kc_nla_parse_nested(tb, max, nla, policy) \
	nla_parse_nested(tb, max, nla, policy, NULL)
#endif
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 1, 0)
#define KC_GENL_LEGACY_OPS_BELOW(n) .resv_start_op = (n),
static inline void kc_genl_family_legacy_below(struct genl_family *f, u8 n)
{
	f->resv_start_op = n;
}
#else
#define KC_GENL_LEGACY_OPS_BELOW(n)
static inline void kc_genl_family_legacy_below(struct genl_family *f, u8 n)
{
}
#endif
/*
 * An attribute policy: a family field from 5.2 on; before that (4.19) every
 * operation carries its own. A family names it with KC_GENL_FAMILY_POLICY
 * (or kc_genl_family_policy() when filled in at run time) and each of its
 * operations with KC_GENL_OP_POLICY; one of the two is empty.
 */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 2, 0)
#define KC_GENL_FAMILY_POLICY(pol, max) .policy = (pol), .maxattr = (max)
#define KC_GENL_OP_POLICY(pol)
static inline void kc_genl_family_policy(struct genl_family *f,
					 const struct nla_policy *pol)
{
	f->policy = pol;
}
#else
#define KC_GENL_FAMILY_POLICY(pol, max) .maxattr = (max)
#define KC_GENL_OP_POLICY(pol) .policy = (pol),
static inline void kc_genl_family_policy(struct genl_family *f,
					 const struct nla_policy *pol)
{
}
#endif

#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 11, 0)
#define kc_nla_strscpy(dst, nla, size) nla_strscpy(dst, nla, size)
#else
/* 4.19 only has nla_strlcpy; report truncation the way nla_strscpy does. */
static inline ssize_t kc_nla_strscpy(char *dst, const struct nlattr *nla,
				     size_t size)
{
	size_t n = nla_strlcpy(dst, nla, size);

	return n >= size ? -E2BIG : (ssize_t)n;
}
#endif

/* ---- uaccess ----------------------------------------------------------- */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 0, 0)
#define kc_access_ok(addr, size) access_ok(addr, size)
#else
#define kc_access_ok(addr, size) access_ok(VERIFY_READ, addr, size)
#endif

/* ---- vmalloc ------------------------------------------------------------ */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 8, 0)
#define kc_vmalloc_gfp(size, gfp) __vmalloc(size, gfp)
#else
#define kc_vmalloc_gfp(size, gfp) __vmalloc(size, gfp, PAGE_KERNEL)
#endif

/* ---- strings ------------------------------------------------------------ */
/* strscpy exists on both kernels; strlcpy is gone from newer ones. */
#define kc_strscpy(dst, src, size) strscpy(dst, src, size)

/* ---- softirq ------------------------------------------------------------- */
#define KC_TASKLET_INIT(t, fn, data) tasklet_init(t, fn, data)

#endif /* KCOMPAT_H */

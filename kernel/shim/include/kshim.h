/* SPDX-License-Identifier: GPL-2.0 */
/*
 * kshim.h - the kernel services a module's plain-C core may use, in user
 * space, so the core builds into unit tests (also under ASan + UBSan and for
 * armhf). The <linux/...> and <asm/...> headers of this folder all come
 * here.
 *
 * Behaviour worth knowing in tests:
 *   printk/pr_*   append the message (level prefix removed) to a capture
 *                 buffer read by kshim_log_text() and emptied by
 *                 kshim_log_clear(); also printed to stderr when the
 *                 environment has KSHIM_VERBOSE set.
 *   kmalloc & co  malloc-backed; kshim_fail_alloc_after(n) makes the
 *                 allocation after the next n succeed fail (n < 0: never).
 *   spinlocks     pthread mutexes; rwlocks are pthread rwlocks.
 *   WARN_ON       counts in kshim_warn_count(); BUG_ON aborts.
 */
#ifndef KSHIM_H
#define KSHIM_H

#include <stddef.h>
#include <stdint.h>
#include <stdbool.h>
#include <string.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <limits.h>
#include <errno.h>
#include <pthread.h>
#include <sys/types.h>
#include <ctype.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Kernel integer names map onto the fixed-width stdint types, so structures shared with the
   module's core keep the same sizes; kshim_le16 is a plain uint16_t, so the compiler does not
   check byte order. */
typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;
typedef uint16_t kshim_le16;
typedef unsigned int gfp_t;

/* Each allocation flag is its own bit, so __GFP_ZERO can be ORed onto GFP_KERNEL or GFP_ATOMIC as
   kernel code does. */
#define GFP_KERNEL	0x1u
#define GFP_ATOMIC	0x2u
#define GFP_NOWAIT	0x4u
#define __GFP_ZERO	0x100u

/* ---- attributes ---- */
#ifndef __packed
#define __packed __attribute__((packed))
#endif
#define __aligned(x) __attribute__((aligned(x)))
#ifndef __always_inline
#define __always_inline inline __attribute__((always_inline))
#endif
/* Lets the compiler check printf-style arguments against the format: argument a is the format
   string and variadic arguments start at b. */
#define __printf(a, b) __attribute__((format(printf, a, b)))
#define __user
#define __iomem
#define __rcu
#define __init
#define __exit
#define __read_mostly
#define __maybe_unused __attribute__((unused))
#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)
/* The volatile access forces one real load or store each time, but emits no fence and gives no
   ordering with other variables. */
#define READ_ONCE(x) (*(volatile __typeof__(x) *)&(x))
#define WRITE_ONCE(x, v) (*(volatile __typeof__(x) *)&(x) = (v))
/* Empty because user-space tests link the core directly, with no symbol table to export into. */
#define EXPORT_SYMBOL(sym)
#define EXPORT_SYMBOL_GPL(sym)

/* Only correct on a true array; on a pointer it silently divides the pointer size by the element
   size. */
#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))
/* A true condition gives char[-1], which fails the build; a false one gives char[1]. The condition
   must be a compile-time constant. */
#define BUILD_BUG_ON(c) ((void)sizeof(char[1 - 2 * !!(c)]))
/* For example, n=10 and d=4 give 13/4 = 3; n close to its type's maximum overflows when d-1 is
   added. */
#define DIV_ROUND_UP(n, d) (((n) + (d) - 1) / (d))
/* a must be a power of two. For example, x=13 and a=8 give 20 & ~7 = 16. */
#define ALIGN(x, a) (((x) + ((a) - 1)) & ~((__typeof__(x))(a) - 1))
/* Yields an unsigned long, so n must be smaller than the bit width of long. */
#define BIT(n) (1UL << (n))

/* C only: these names would break the C++ standard library */
#ifndef __cplusplus
#define min(a, b) ({ __typeof__(a) _a = (a); __typeof__(b) _b = (b); _a < _b ? _a : _b; })
/* min and max are GNU statement expressions that evaluate each argument once, so arguments with
   side effects run only once. */
#define max(a, b) ({ __typeof__(a) _a = (a); __typeof__(b) _b = (b); _a > _b ? _a : _b; })
/* Both values are cast to t before the comparison. For example, min_t(u8, 300, 5) compares 44 with
   5. */
#define min_t(t, a, b) ({ t _a = (t)(a); t _b = (t)(b); _a < _b ? _a : _b; })
#define max_t(t, a, b) ({ t _a = (t)(a); t _b = (t)(b); _a > _b ? _a : _b; })
/* Applies lo first and hi second, so when lo > hi the result is hi. */
#define clamp(v, lo, hi) min(max(v, lo), hi)
#define clamp_t(t, v, lo, hi) min_t(t, max_t(t, v, lo), hi)
#endif

/* ---- byte order ---- */
static inline u16 kshim_swab16(u16 x) { return (u16)((x << 8) | (x >> 8)); }
/* kshim_swab16 above promotes x to int and truncates on return; for example, 0x1234 becomes
   0x3412. */
static inline u32 kshim_swab32(u32 x) { return __builtin_bswap32(x); }
static inline u64 kshim_swab64(u64 x) { return __builtin_bswap64(x); }
#define swab16 kshim_swab16
#define swab32 kshim_swab32
#define swab64 kshim_swab64
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
/* On a little-endian host the le conversions are identity casts and the be ones swap bytes. */
#define le16_to_cpu(x) ((u16)(x))
#define le32_to_cpu(x) ((u32)(x))
#define le64_to_cpu(x) ((u64)(x))
#define be16_to_cpu(x) kshim_swab16(x)
#define be32_to_cpu(x) kshim_swab32(x)
#define be64_to_cpu(x) kshim_swab64(x)
#else
/* On a big-endian host the roles reverse: le conversions swap and be conversions are casts. */
#define le16_to_cpu(x) kshim_swab16(x)
#define le32_to_cpu(x) kshim_swab32(x)
#define le64_to_cpu(x) kshim_swab64(x)
#define be16_to_cpu(x) ((u16)(x))
#define be32_to_cpu(x) ((u32)(x))
#define be64_to_cpu(x) ((u64)(x))
#endif
/* A byte swap is its own inverse, so each to-CPU conversion also serves as the from-CPU one. */
#define cpu_to_le16 le16_to_cpu
#define cpu_to_le32 le32_to_cpu
#define cpu_to_le64 le64_to_cpu
#define cpu_to_be16 be16_to_cpu
#define cpu_to_be32 be32_to_cpu
#define cpu_to_be64 be64_to_cpu
/* Network order is big-endian, so these are the be16/be32 conversions. */
#define ntohs be16_to_cpu
#define ntohl be32_to_cpu
#define htons cpu_to_be16
#define htonl cpu_to_be32

/* unaligned access: byte by byte, any alignment, any host order */
static inline u16 get_unaligned_le16(const void *p)
{ const u8 *b = (const u8 *)p; return (u16)(b[0] | b[1] << 8); }
/* Each byte is cast to u32 before shifting, so b[3] >= 0x80 does not overflow a signed int; bytes
   01 02 03 04 give 0x04030201. */
static inline u32 get_unaligned_le32(const void *p)
{ const u8 *b = (const u8 *)p; return (u32)b[0] | (u32)b[1] << 8 | (u32)b[2] << 16 | (u32)b[3] << 24; }
/* Reads the low 32-bit half at p and the high half at p+4. */
static inline u64 get_unaligned_le64(const void *p)
{ return (u64)get_unaligned_le32(p) | (u64)get_unaligned_le32((const u8 *)p + 4) << 32; }
static inline u16 get_unaligned_be16(const void *p)
{ const u8 *b = (const u8 *)p; return (u16)(b[0] << 8 | b[1]); }
static inline u32 get_unaligned_be32(const void *p)
{ const u8 *b = (const u8 *)p; return (u32)b[0] << 24 | (u32)b[1] << 16 | (u32)b[2] << 8 | (u32)b[3]; }
static inline void put_unaligned_le16(u16 v, void *p)
{ u8 *b = (u8 *)p; b[0] = (u8)v; b[1] = (u8)(v >> 8); }
static inline void put_unaligned_le32(u32 v, void *p)
{ u8 *b = (u8 *)p; b[0] = (u8)v; b[1] = (u8)(v >> 8); b[2] = (u8)(v >> 16); b[3] = (u8)(v >> 24); }
static inline void put_unaligned_be32(u32 v, void *p)
{ u8 *b = (u8 *)p; b[0] = (u8)(v >> 24); b[1] = (u8)(v >> 16); b[2] = (u8)(v >> 8); b[3] = (u8)v; }

/* ---- log ---- */
#define KERN_SOH "\001"
/* Each level is SOH plus one character and joins the format by string-literal concatenation, for
   example "\0016text". */
#define KERN_EMERG KERN_SOH "0"
#define KERN_ALERT KERN_SOH "1"
#define KERN_CRIT KERN_SOH "2"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE KERN_SOH "5"
#define KERN_INFO KERN_SOH "6"
#define KERN_DEBUG KERN_SOH "7"
#define KERN_CONT KERN_SOH "c"
__printf(1, 2) int printk(const char *fmt, ...);
/* ##__VA_ARGS__ drops the trailing comma when no arguments follow the format. */
#define pr_emerg(fmt, ...) printk(KERN_EMERG fmt, ##__VA_ARGS__)
#define pr_err(fmt, ...) printk(KERN_ERR fmt, ##__VA_ARGS__)
#define pr_warn(fmt, ...) printk(KERN_WARNING fmt, ##__VA_ARGS__)
#define pr_notice(fmt, ...) printk(KERN_NOTICE fmt, ##__VA_ARGS__)
#define pr_info(fmt, ...) printk(KERN_INFO fmt, ##__VA_ARGS__)
#define pr_debug(fmt, ...) printk(KERN_DEBUG fmt, ##__VA_ARGS__)
const char *kshim_log_text(void);
void kshim_log_clear(void);

int kshim_warn(const char *file, int line);
/* Evaluates c once, reports through kshim_warn only when it is true, and yields 0 or 1, so it can
   stand in an if condition. */
#define WARN_ON(c) ({ int _c = !!(c); if (_c) kshim_warn(__FILE__, __LINE__); _c; })
/* Counts on every hit, not just the first, so kshim_warn_count can exceed one for a single site. */
#define WARN_ON_ONCE(c) WARN_ON(c)
#define BUG_ON(c) do { if (c) abort(); } while (0)
#define BUG() abort()
int kshim_warn_count(void);

/* ---- memory ---- */
void *kmalloc(size_t size, gfp_t flags);
void *kzalloc(size_t size, gfp_t flags);
void *kcalloc(size_t n, size_t size, gfp_t flags);
void *kmalloc_array(size_t n, size_t size, gfp_t flags);
void *krealloc(const void *p, size_t size, gfp_t flags);
void *kmemdup(const void *src, size_t len, gfp_t flags);
__printf(2, 3) char *kasprintf(gfp_t flags, const char *fmt, ...);
void kfree(const void *p);
void *vmalloc(unsigned long size);
void *vzalloc(unsigned long size);
void vfree(const void *p);
void *kvmalloc(size_t size, gfp_t flags);
void *kvzalloc(size_t size, gfp_t flags);
void kvfree(const void *p);
void kshim_fail_alloc_after(int n);

/* ---- strings and numbers ---- */
ssize_t strscpy(char *dst, const char *src, size_t size);
char *strnstr(const char *s, const char *find, size_t len);
__printf(3, 4) int scnprintf(char *buf, size_t size, const char *fmt, ...);
__printf(3, 0) int vscnprintf(char *buf, size_t size, const char *fmt, va_list ap);
int kstrtoint(const char *s, unsigned int base, int *res);
int kstrtouint(const char *s, unsigned int base, unsigned int *res);
int kstrtol(const char *s, unsigned int base, long *res);
int kstrtoul(const char *s, unsigned int base, unsigned long *res);
int in4_pton(const char *src, int srclen, u8 *dst, int delim, const char **end);
int in6_pton(const char *src, int srclen, u8 *dst, int delim, const char **end);

/* ---- locks ---- */
typedef struct { pthread_mutex_t m; } spinlock_t;
typedef struct { pthread_rwlock_t l; } rwlock_t;
/* A static initializer, so locks defined with it need no spin_lock_init call. */
#define DEFINE_SPINLOCK(x) spinlock_t x = { PTHREAD_MUTEX_INITIALIZER }
#define DEFINE_RWLOCK(x) rwlock_t x = { PTHREAD_RWLOCK_INITIALIZER }
static inline void spin_lock_init(spinlock_t *l) { pthread_mutex_init(&l->m, NULL); }
static inline void spin_lock(spinlock_t *l) { pthread_mutex_lock(&l->m); }
static inline void spin_unlock(spinlock_t *l) { pthread_mutex_unlock(&l->m); }
/* User space has no bottom halves, so the _bh forms are the plain mutex operations. */
#define spin_lock_bh spin_lock
#define spin_unlock_bh spin_unlock
/* The flags argument is evaluated and discarded; no interrupt state is saved. */
#define spin_lock_irqsave(l, f) do { (void)(f); spin_lock(l); } while (0)
#define spin_unlock_irqrestore(l, f) do { (void)(f); spin_unlock(l); } while (0)
static inline void rwlock_init(rwlock_t *l) { pthread_rwlock_init(&l->l, NULL); }
static inline void read_lock(rwlock_t *l) { pthread_rwlock_rdlock(&l->l); }
static inline void read_unlock(rwlock_t *l) { pthread_rwlock_unlock(&l->l); }
static inline void write_lock(rwlock_t *l) { pthread_rwlock_wrlock(&l->l); }
static inline void write_unlock(rwlock_t *l) { pthread_rwlock_unlock(&l->l); }
#define read_lock_bh read_lock
#define read_unlock_bh read_unlock
#define write_lock_bh write_lock
#define write_unlock_bh write_unlock

typedef struct { int counter; } atomic_t;
#define ATOMIC_INIT(i) { (i) }
/* Every atomic operation uses GCC builtins with sequentially consistent ordering. */
static inline int atomic_read(const atomic_t *a) { return __atomic_load_n(&a->counter, __ATOMIC_SEQ_CST); }
static inline void atomic_set(atomic_t *a, int i) { __atomic_store_n(&a->counter, i, __ATOMIC_SEQ_CST); }
static inline void atomic_inc(atomic_t *a) { __atomic_add_fetch(&a->counter, 1, __ATOMIC_SEQ_CST); }
static inline void atomic_dec(atomic_t *a) { __atomic_sub_fetch(&a->counter, 1, __ATOMIC_SEQ_CST); }
/* Returns the new value: a counter at 0 returns 1. */
static inline int atomic_inc_return(atomic_t *a) { return __atomic_add_fetch(&a->counter, 1, __ATOMIC_SEQ_CST); }
static inline int atomic_dec_return(atomic_t *a) { return __atomic_sub_fetch(&a->counter, 1, __ATOMIC_SEQ_CST); }
/* memory barriers; one CPU number for every thread (per-CPU counters
 * then share one slot, which keeps their sums right) */
#define smp_mb() __atomic_thread_fence(__ATOMIC_SEQ_CST)
#define smp_rmb() __atomic_thread_fence(__ATOMIC_ACQUIRE)
#define smp_wmb() __atomic_thread_fence(__ATOMIC_RELEASE)
#define smp_mb__after_atomic() smp_mb()
/* Every thread reports CPU 0. */
#define raw_smp_processor_id() 0
/* the value found at *p; *p becomes n when that was o */
#define cmpxchg(p, o, n) __sync_val_compare_and_swap((p), (o), (n))

/* the doubly linked list head and the few operations plain-C cores use */
struct list_head { struct list_head *next, *prev; };
/* An empty list is a head whose next and prev both point to itself. */
#define LIST_HEAD_INIT(name) { &(name), &(name) }
#define LIST_HEAD(name) struct list_head name = LIST_HEAD_INIT(name)
static inline void INIT_LIST_HEAD(struct list_head *h) { h->next = h; h->prev = h; }
static inline int list_empty(const struct list_head *h) { return h->next == h; }
/* Links n just before h, which is the end of a circular list. */
static inline void list_add_tail(struct list_head *n, struct list_head *h)
{ n->prev = h->prev; n->next = h; h->prev->next = n; h->prev = n; }
/* Leaves e's pointers NULL; e must be added again or reinitialised before any list operation uses
   it. */
static inline void list_del(struct list_head *e)
{ e->prev->next = e->next; e->next->prev = e->prev; e->next = e->prev = NULL; }
/* Subtracts the member's offset to get from the embedded list_head back to its containing
   structure. */
#define list_entry(ptr, type, member) ((type *)((char *)(ptr) - offsetof(type, member)))
/* The list must not be empty; otherwise this returns the head itself cast to type. */
#define list_first_entry(h, type, member) list_entry((h)->next, type, member)

void msleep(unsigned int ms);

#ifdef __cplusplus
}
#endif
#endif /* KSHIM_H */

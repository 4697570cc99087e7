// SPDX-License-Identifier: GPL-2.0
/*
 * pktor's rule store: the one loaded rule set, a reference per scan in
 * progress, and unloading that waits for the scans to finish.
 */
#include "pktor_port.h"
#include "pktor.h"

/* ---- rule store --------------------------------------------------------- */

#define XRS_UNLOAD_TRIES	100

/*
 * The one loaded rule set.  Loading, unloading and the status read come
 * from process context and hold the lock (bottom halves disabled: scans
 * run in softirq context).  Scans take no lock: each counts itself on the
 * counter of the CPU it runs on, one cache line per CPU, so scans on
 * several CPUs never wait for one another nor share a written line.  A
 * scan counts itself first and then looks at the state; an unload sets
 * the state first and then sums the counters (a full barrier on both
 * sides): either the unload sees the scan's count, or the scan sees that
 * the rules are going and drops its count again.
 */
static DEFINE_RWLOCK(xrs_lock);
static struct {
	XR_RULES *rules;	/* NULL: nothing stored */
	u8 *data;		/* the file, owned by the store */
	s32 size;
	s32 state;		/* 1 usable, 0 none or being unloaded */
} xrs;

#define XRS_REF_SLOTS	64

/* A scan's release may run on another CPU than its take: only the sum
 * over all slots means anything. */
static struct xrs_ref {
	atomic_t n;
} __aligned(64) xrs_refs[XRS_REF_SLOTS];

static atomic_t *xrs_my_ref(void)
{
	return &xrs_refs[raw_smp_processor_id() % XRS_REF_SLOTS].n;
}

/* Scans in progress. */
static int xrs_ref_sum(void)
{
	int i, sum = 0;

	for (i = 0; i < XRS_REF_SLOTS; i++)
		sum += atomic_read(&xrs_refs[i].n);
	return sum;
}

void xrs_init(void)
{
	write_lock_bh(&xrs_lock);
	WRITE_ONCE(xrs.rules, NULL);
	xrs.data = NULL;
	xrs.size = 0;
	WRITE_ONCE(xrs.state, 0);
	write_unlock_bh(&xrs_lock);
}

/*
 * Takes over data (a vmalloc'd rule file of size bytes) on success.  The
 * whole file is checked before it is stored: programs are run in place, so
 * a table entry or rule that points outside the file must never be stored.
 */
int xrs_load_mem(u8 *data, s32 size)
{
	XR_RULES *rules;
	int ref;

	if (!data || size < 2 || xr_le16(data) != XR_MAGIC) {
		printk(KERN_ERR "wrong magic, %X\n",
		       data && size >= 2 ? xr_le16(data) : 0);
		return XRS_ERR_MAGIC;
	}
	rules = kzalloc(sizeof(*rules), GFP_KERNEL);
	if (!rules) {
		printk(KERN_ERR "Failed to allocate memory for XR_RULES\n");
		return XRS_ERR_NOMEM;
	}
	if (xr_rules_init(rules, data, (u32)size)) {
		printk(KERN_ERR "malformed rule file of %d bytes: a program or rule lies outside the file\n",
		       size);
		kfree(rules);
		return XRS_ERR_FORMAT;
	}

	write_lock_bh(&xrs_lock);
	if (xrs.rules) {
		ref = xrs_ref_sum();
		write_unlock_bh(&xrs_lock);
		printk(KERN_WARNING "! Data exists, ref=%d.\n", ref);
		xr_rules_release(rules);
		kfree(rules);
		return XRS_ERR_EXISTS;
	}
	xrs.data = data;
	xrs.size = size;
	/* a scan that sees the state sees the whole rule set */
	smp_wmb();
	WRITE_ONCE(xrs.rules, rules);
	WRITE_ONCE(xrs.state, 1);
	write_unlock_bh(&xrs_lock);
	return 0;
}

/*
 * Empties the store.  New scans are refused at once; scans in progress are
 * waited for, 1 ms at a time, up to XRS_UNLOAD_TRIES times.  Returns 0 when
 * the store is empty afterwards, -EBUSY when scans still held the rule set
 * (it then stays stored but unusable until a later unload succeeds).
 */
int xrs_unload_mem(void)
{
	XR_RULES *rules = NULL;
	u8 *data = NULL;
	int i, ref = 0, stale = 0;

	if (!READ_ONCE(xrs.rules))
		return 0;
	for (i = 0; i < XRS_UNLOAD_TRIES; i++) {
		write_lock_bh(&xrs_lock);
		if (!xrs.rules) {
			/* emptied meanwhile by another unload */
			write_unlock_bh(&xrs_lock);
			return 0;
		}
		WRITE_ONCE(xrs.state, 0);
		smp_mb();
		ref = xrs_ref_sum();
		if (ref < 1) {
			rules = xrs.rules;
			data = xrs.data;
			stale = ref;
			WRITE_ONCE(xrs.rules, NULL);
			xrs.data = NULL;
			xrs.size = 0;
			write_unlock_bh(&xrs_lock);
			break;
		}
		write_unlock_bh(&xrs_lock);
		msleep(1);
	}
	if (!rules) {
		printk(KERN_WARNING "! Failed to unload xdb, ref=%d!\n", ref);
		return -EBUSY;
	}
	if (stale)
		printk(KERN_WARNING "! xrs ref is not zero, ref=%d\n", stale);
	/* freed outside the lock: vfree must not run with bottom halves off */
	xr_rules_release(rules);
	vfree(data);
	kfree(rules);
	return 0;
}

int xrs_available(void)
{
	return READ_ONCE(xrs.rules) != NULL;
}

XR_RULES *xrs_get(void)
{
	XR_RULES *rules;
	atomic_t *ref;

	/* no count at all while nothing usable is stored: an unload's sum
	 * then sees only the scans that really hold the rules */
	if (!READ_ONCE(xrs.rules) || READ_ONCE(xrs.state) != 1)
		return NULL;
	ref = xrs_my_ref();
	atomic_inc(ref);
	smp_mb__after_atomic();
	rules = READ_ONCE(xrs.rules);
	if (!rules || READ_ONCE(xrs.state) != 1) {
		atomic_dec(ref);
		return NULL;
	}
	return rules;
}

void xrs_put(void)
{
	atomic_dec(xrs_my_ref());
}

int xrs_get_info(int slot, struct xrs_info *out)
{
	if (!out || slot < 0)
		return -1;
	if (slot != 0)
		return -2;
	read_lock_bh(&xrs_lock);
	if (xrs.rules) {
		out->state = xrs.state;
		out->flag = xr_file_flag(xrs.rules);
		out->size = xrs.size;
		out->version = xr_file_version(xrs.rules);
	} else {
		out->state = 0;
		out->flag = 0;
		out->size = 0;
		out->version = 0;
	}
	read_unlock_bh(&xrs_lock);
	return 0;
}

void xrs_release(void)
{
	if (xrs_unload_mem())
		/* only scans hold references, and the keel core makes none
		 * once the operations are unregistered: the memory is left
		 * alone rather than freed under a scan */
		printk(KERN_ERR "ERROR:%s/%d: rule set still referenced at exit\n",
		       __func__, __LINE__);
}


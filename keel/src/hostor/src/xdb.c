// SPDX-License-Identifier: GPL-2.0
/*
 * XDB files: the checks that come before a file is used, the three-slot
 * store with its reference counts, and the /proc/vtx/xdb transfer.
 */
#include "xdb.h"
#ifdef __KERNEL__
#include <linux/crc32.h>
#endif

/* A transfer larger than this is refused at its header. */
#define XDB_MAX_SIZE		(256u << 20)

/*
 * Loading, unloading and the status read hold a slot's lock. Lookups take
 * none: each counts itself on the counters of the CPU it runs on (one
 * cache line per CPU), so lookups on several CPUs never wait for one
 * another nor share a written line. A lookup counts itself first and then
 * looks at the slot's state; an unload sets the state first and then sums
 * the counters (a full barrier on both sides): either the unload sees the
 * lookup's count, or the lookup sees that the file is going and drops its
 * count again.
 */
struct xdb_store {
	rwlock_t lock[XDB_SLOTS];
	struct xdb_slot *slot[XDB_SLOTS];
	s32 state[XDB_SLOTS];
};

static struct xdb_store _xdb_ctx;

#define XDB_REF_SLOTS		64

/* A lookup's release may run on another CPU than its take: only the sum
 * over all CPUs means anything. */
static struct xdb_ref {
	atomic_t n[XDB_SLOTS];
} __aligned(64) _xdb_refs[XDB_REF_SLOTS];

static atomic_t *xdb_my_ref(int slot)
{
	return &_xdb_refs[raw_smp_processor_id() % XDB_REF_SLOTS].n[slot];
}

int xdb_ref_count(int slot)
{
	int i, sum = 0;

	if (slot < 0 || slot >= XDB_SLOTS)
		return 0;
	for (i = 0; i < XDB_REF_SLOTS; i++)
		sum += atomic_read(&_xdb_refs[i].n[slot]);
	return sum;
}

/* Only where no lookup can run: start, and the forced release at exit. */
static void xdb_ref_reset(int slot)
{
	int i;

	for (i = 0; i < XDB_REF_SLOTS; i++)
		atomic_set(&_xdb_refs[i].n[slot], 0);
}

struct xdb_txn {
	int last_type;
	u32 data_size;
	u32 magic, slot, size, crc;
	u32 received;
	u8 *buf;
};

static struct xdb_txn _xdb_txn;

void xdb_init(void)
{
	int i;

	for (i = 0; i < XDB_SLOTS; i++) {
		rwlock_init(&_xdb_ctx.lock[i]);
		_xdb_ctx.slot[i] = NULL;
		_xdb_ctx.state[i] = 0;
		xdb_ref_reset(i);
	}
}

/* ref: the lookups still counted on the slot (0 for a file never stored) */
static void xdb_free_slot(struct xdb_slot *s, int free_data, int ref)
{
	if (!s)
		return;
	if (ref)
		pr_err("! xdb ref is not zero, ref=%d\n", ref);
	if (free_data)
		vfree(s->data);
	if (s->xac)
		xac_release(s->xac);
	kfree(s->xac);
	kfree(s);
}

/* The automaton checks; 0 or a check code. Sets *xsize to X. */
static int xdb_load_xac(struct xdb_slot *s, const u8 *data, int size,
			u64 *xsize)
{
	const u8 *hd = data + XAC_HDR_OFF;
	struct xac *x;
	u64 end;
	u16 magic;
	u8 flags;
	int ret;

	if (size < 12)
		return XDB_E_SHORT;
	if (data[0] != 1)
		return XDB_E_VERSION;
	if (data[1] != 0)
		return XDB_E_RESERVED;
	if ((u64)size < (u64)get_unaligned_le32(data + 4) + 12)
		return XDB_E_DECLARED;
	/* the counts that give X lie in the header: read them only when
	 * the header is there */
	if (size < XAC_TRANS_OFF)
		return XDB_E_XSIZE;
	*xsize = xac_size(data);
	if ((u64)size < *xsize)
		return XDB_E_XSIZE;
	magic = get_unaligned_le16(hd + XAC_H_MAGIC);
	if (magic != XAC_MAGIC) {
		pr_err("! XAC magic number mismatch, expected 0x%04X, got 0x%04X.\n",
		       XAC_MAGIC, magic);
		return XDB_E_MAGIC;
	}
	flags = hd[XAC_H_FLAGS];
	if (flags & XAC_F_WIDE) {
		pr_err("! XAC transition size mismatch, expected %d, got %d.\n",
		       4, 8);
		return XDB_E_WIDE;
	}
	if (flags & XAC_F_BIGENDIAN) {
		pr_err("! XAC endianness mismatch, expected %s, got %s.\n",
		       "little", "big");
		return XDB_E_ENDIAN;
	}
	x = kzalloc(sizeof(*x), GFP_KERNEL);
	if (!x)
		return XDB_E_MAGIC;
	s->xac = x;
	end = xac_setup(x, data);
	if (end != *xsize) {
		pr_err("! XAC memory size mismatch, expected %d, got %ld.\n",
		       (int)*xsize, (long)end);
		return XDB_E_LAYOUT;
	}
	ret = xac_verify(x);
	/* without its side tables the scan only runs slower */
	if (!ret && xac_prepare(x))
		pr_err("! No memory for the XAC side tables; scans go without them.\n");
	return ret;
}

/* The prefilter checks on the part behind the automaton; 0 or a code. */
static int xdb_load_prefilter(const u8 *p, u64 len)
{
	if (len < 12)
		return -1;
	if (p[0] != XDB_PF_TYPE)
		return -2;
	if (len < XDB_PF_LEN)
		return -3;
	if (get_unaligned_le32(p + 4) != XDB_PF_SIZE)
		return -4;
	return 0;
}

int xdb_load_mem(int slot, u8 *data, int size)
{
	struct xdb_slot *s;
	u64 x = 0;
	int code;

	if (slot < 0 || slot >= XDB_SLOTS || !data || size <= 0) {
		pr_err("! Invalid data or data_len for XDB.\n");
		return -1;
	}
	s = kzalloc(sizeof(*s), GFP_KERNEL);
	if (!s) {
		pr_err("! Failed to allocate memory for XDB.\n");
		return -2;
	}
	code = xdb_load_xac(s, data, size, &x);
	if (code) {
		pr_err("! Failed to load XAC memory, type=%d, code=%d.\n",
		       slot, code);
		xdb_free_slot(s, 0, 0);
		return -3;
	}
	if ((u64)size > x) {
		code = xdb_load_prefilter(data + x, (u64)size - x);
		if (code) {
			pr_err("! Failed to load IP Prefilter memory, type=%d, code=%d.\n",
			       slot, code);
			xdb_free_slot(s, 0, 0);
			return -4;
		}
		if ((u64)size != x + XDB_PF_LEN) {
			pr_err("! Data length mismatch, expected %d (xac) + %d (iptbl) = %d (total), got %d.\n",
			       (int)x, XDB_PF_LEN, (int)(x + XDB_PF_LEN), size);
			xdb_free_slot(s, 0, 0);
			return -5;
		}
		s->prefilter = data + x;
	}

	write_lock_bh(&_xdb_ctx.lock[slot]);
	if (_xdb_ctx.slot[slot]) {
		int ref = xdb_ref_count(slot);

		write_unlock_bh(&_xdb_ctx.lock[slot]);
		pr_err("! Data exists, type=%d, ref=%d.\n", slot, ref);
		xdb_free_slot(s, 0, 0);
		return -6;
	}
	s->data = data;
	s->size = size;
	/* a lookup that sees the slot sees the whole file */
	smp_wmb();
	WRITE_ONCE(_xdb_ctx.slot[slot], s);
	WRITE_ONCE(_xdb_ctx.state[slot], 1);
	write_unlock_bh(&_xdb_ctx.lock[slot]);
	return 0;
}

void xdb_unload_mem(int slot)
{
	struct xdb_slot *s;
	int tries, ref;

	if (slot < 0 || slot >= XDB_SLOTS || !READ_ONCE(_xdb_ctx.slot[slot]))
		return;
	for (tries = 0; tries < 100; tries++) {
		write_lock_bh(&_xdb_ctx.lock[slot]);
		WRITE_ONCE(_xdb_ctx.state[slot], 0);
		s = _xdb_ctx.slot[slot];
		if (!s) {
			write_unlock_bh(&_xdb_ctx.lock[slot]);
			return;
		}
		smp_mb();
		ref = xdb_ref_count(slot);
		if (ref < 1) {
			WRITE_ONCE(_xdb_ctx.slot[slot], NULL);
			write_unlock_bh(&_xdb_ctx.lock[slot]);
			xdb_free_slot(s, 1, ref);
			return;
		}
		write_unlock_bh(&_xdb_ctx.lock[slot]);
		msleep(1);
	}
	read_lock_bh(&_xdb_ctx.lock[slot]);
	s = _xdb_ctx.slot[slot];
	if (s)
		pr_err("! Failed to unload xdb, type=%d, ref=%d!\n", slot,
		       xdb_ref_count(slot));
	read_unlock_bh(&_xdb_ctx.lock[slot]);
}

void xdb_release(void)
{
	struct xdb_slot *s;
	int i;

	for (i = 0; i < XDB_SLOTS; i++)
		xdb_unload_mem(i);
	for (i = 0; i < XDB_SLOTS; i++) {
		write_lock_bh(&_xdb_ctx.lock[i]);
		s = _xdb_ctx.slot[i];
		WRITE_ONCE(_xdb_ctx.slot[i], NULL);
		WRITE_ONCE(_xdb_ctx.state[i], 0);
		write_unlock_bh(&_xdb_ctx.lock[i]);
		if (s) {
			int ref = xdb_ref_count(i);

			pr_err("! xdb[%d] still exists, ref=%d\n", i, ref);
			xdb_free_slot(s, 1, ref);
			/* the file is gone with its lookups' counts */
			xdb_ref_reset(i);
		}
	}
	xdb_bulk_reset();
}

struct xdb_slot *xdb_get(int slot)
{
	struct xdb_slot *s;
	atomic_t *ref;

	/* no count at all while the slot is not usable: an unload's sum then
	 * sees only the lookups that really hold the file */
	if (slot < 0 || slot >= XDB_SLOTS || !READ_ONCE(_xdb_ctx.slot[slot]) ||
	    READ_ONCE(_xdb_ctx.state[slot]) != 1)
		return NULL;
	ref = xdb_my_ref(slot);
	atomic_inc(ref);
	smp_mb__after_atomic();
	s = READ_ONCE(_xdb_ctx.slot[slot]);
	if (!s || READ_ONCE(_xdb_ctx.state[slot]) != 1) {
		atomic_dec(ref);
		return NULL;
	}
	return s;
}

void xdb_put(int slot)
{
	if (slot < 0 || slot >= XDB_SLOTS)
		return;
	atomic_dec(xdb_my_ref(slot));
}

int xdb_get_info(int slot, struct xdb_info *out)
{
	struct xdb_slot *s;

	if (!out || slot < 0 || slot >= XDB_SLOTS)
		return -1;
	read_lock_bh(&_xdb_ctx.lock[slot]);
	s = _xdb_ctx.slot[slot];
	if (s) {
		out->state = _xdb_ctx.state[slot];
		out->flag = s->xac->flags & XAC_F_BIGENDIAN;
		out->size = s->size;
		out->version = get_unaligned_le64(s->xac->hdr + XAC_H_VERSION);
	} else {
		out->state = 0;
		out->flag = 0;
		out->size = 0;
		out->version = 0;
	}
	read_unlock_bh(&_xdb_ctx.lock[slot]);
	return 0;
}

int xdb_available(int slot)
{
	if (slot < 0 || slot >= XDB_SLOTS)
		return 0;
	return READ_ONCE(_xdb_ctx.slot[slot]) != NULL;
}

int xdb_status_text(char *buf, int size)
{
	struct xdb_info in;
	int i, n = 0;

	if (!buf || size <= 0)
		return 0;
	buf[0] = '\0';
	for (i = 0; i < XDB_SLOTS; i++) {
		xdb_get_info(i, &in);
		if (in.size && in.state)
			n += scnprintf(buf + n, size - n, "%d,%d,%d,%d,%llu\n",
				       i, in.state, in.flag, in.size,
				       (unsigned long long)in.version);
		else
			n += scnprintf(buf + n, size - n, "%d,0,0,0,0\n", i);
	}
	return n;
}

#ifdef __KERNEL__
u32 xdb_crc32(const u8 *data, size_t len)
{
	return crc32_le(~0u, data, len) ^ ~0u;
}
#else
u32 xdb_crc32(const u8 *data, size_t len)
{
	u32 crc = ~0u;
	size_t i;
	int k;

	for (i = 0; i < len; i++) {
		crc ^= data[i];
		for (k = 0; k < 8; k++)
			crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
	}
	return ~crc;
}
#endif

void xdb_bulk_reset(void)
{
	vfree(_xdb_txn.buf);
	memset(&_xdb_txn, 0, sizeof(_xdb_txn));
}

static int xdb_bulk_append(const char *data, int len)
{
	u32 remain = _xdb_txn.data_size - _xdb_txn.received;

	if (len < 0 || (u32)len > remain) {
		pr_err("ERROR:%s/%d: no enough memories, remain=%d, data_len=%d\n",
		       __func__, __LINE__, (int)remain, len);
		xdb_bulk_reset();
		return -ENOMEM;
	}
	if (len)
		memcpy(_xdb_txn.buf + _xdb_txn.received, data, len);
	_xdb_txn.received += len;
	return 0;
}

static int xdb_bulk_begin(const char *data, int len)
{
	const u8 *h = (const u8 *)data;
	u32 magic, slot, size;
	int ret;

	if (!data || len < XDB_TXN_HDR_LEN)
		goto bad;
	magic = get_unaligned_le32(h);
	slot = get_unaligned_le32(h + 4);
	size = get_unaligned_le32(h + 8);
	if (magic != XDB_TXN_MAGIC || slot >= XDB_SLOTS || !size ||
	    size > XDB_MAX_SIZE)
		goto bad;
	if (_xdb_txn.buf) {
		pr_err("%s/%d: Error data exists!\n", __func__, __LINE__);
		xdb_bulk_reset();
	}
	_xdb_txn.buf = vzalloc(size);
	if (!_xdb_txn.buf) {
		pr_err("ERROR:%s/%d: failed to allocate file_data buf\n",
		       __func__, __LINE__);
		xdb_bulk_reset();
		return -EINVAL;
	}
	_xdb_txn.last_type = XDB_BULK_BEGIN;
	_xdb_txn.data_size = size;
	_xdb_txn.magic = magic;
	_xdb_txn.slot = slot;
	_xdb_txn.size = size;
	_xdb_txn.crc = get_unaligned_le32(h + 12);
	_xdb_txn.received = 0;
	ret = xdb_bulk_append(data + XDB_TXN_HDR_LEN, len - XDB_TXN_HDR_LEN);
	return ret ? ret : len;
bad:
	pr_err("ERROR:%s/%d: invalid header format\n", __func__, __LINE__);
	return -EINVAL;
}

static int xdb_bulk_commit(const char *data, int len)
{
	u8 *buf;
	int ret;

	if (!_xdb_txn.buf)
		return -EINVAL;
	ret = xdb_bulk_append(data, len);
	if (ret)
		return ret;
	if (_xdb_txn.received != _xdb_txn.data_size) {
		pr_err("ERROR:%s/%d: data_len(%d) not matches data_size(%d)\n",
		       __func__, __LINE__, (int)_xdb_txn.received,
		       (int)_xdb_txn.data_size);
		goto fail;
	}
	if (_xdb_txn.crc &&
	    xdb_crc32(_xdb_txn.buf, _xdb_txn.data_size) != _xdb_txn.crc) {
		pr_err("ERROR:%s/%d: checksum invalid\n", __func__, __LINE__);
		goto fail;
	}
	if (xdb_load_mem((int)_xdb_txn.slot, _xdb_txn.buf,
			 (int)_xdb_txn.data_size)) {
		pr_err("ERROR:%s/%d: failed to load xdb\n", __func__, __LINE__);
		goto fail;
	}
	/* the buffer now belongs to the slot */
	buf = _xdb_txn.buf;
	_xdb_txn.buf = NULL;
	(void)buf;
	xdb_bulk_reset();
	return len;
fail:
	xdb_bulk_reset();
	return -EINVAL;
}

int xdb_bulk_write(int type, const char *data, int len)
{
	int ret;

	switch (type) {
	case XDB_BULK_BEGIN:
		return xdb_bulk_begin(data, len);
	case XDB_BULK_DATA:
		if (!_xdb_txn.buf)
			return -EINVAL;
		_xdb_txn.last_type = XDB_BULK_DATA;
		ret = xdb_bulk_append(data, len);
		return ret ? ret : len;
	case XDB_BULK_COMMIT:
		return xdb_bulk_commit(data, len);
	default:
		xdb_bulk_reset();
		return -EINVAL;
	}
}

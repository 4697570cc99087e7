/* SPDX-License-Identifier: GPL-2.0 */
/*
 * XAC: the multi-pattern string-matching automaton of a signature database,
 * a double array with failure links. Patterns may go on behind the
 * automaton as literal tail bytes and a fixed-width suffix (pattern
 * records). The automaton is used in place inside the loaded file; xdb.c
 * checks every index the scan can read before a file is accepted.
 */
#ifndef HOSTOR_XAC_H
#define HOSTOR_XAC_H

#include "hostor_port.h"

#define XAC_MAGIC		0xE807
#define XAC_HDR_LEN		576	/* automaton header, file offsets 12..587 */
#define XAC_HDR_OFF		12
#define XAC_TRANS_OFF		588	/* transition array in the file */

/* header fields, as offsets into the 576 header bytes */
#define XAC_H_MAGIC		0
#define XAC_H_FLAGS		4
#define XAC_H_FLAGS2		5
#define XAC_H_VERSION		8
#define XAC_H_CLASS		16	/* 256 x u16 */
#define XAC_H_MASK		528
#define XAC_H_SHIFT		532
#define XAC_H_NTRANS		552
#define XAC_H_NOUT		556
#define XAC_H_MOD		560
#define XAC_H_NPAT		564	/* pattern records minus 1 */
#define XAC_H_SUFLEN		568
#define XAC_H_TAILLEN		572

#define XAC_F_BIGENDIAN		0x01
#define XAC_F_WIDE		0x02
#define XAC_F_ANCHORED		0x04
#define XAC_F_RECORDS		0x38

#define XAC_T_OUT		0x80000000u	/* transition reaches an output */
#define XAC_T_MORE		0x40000000u	/* outputs along the failure chain */
#define XAC_T_TARGET		0x3FFFFFFFu

#define XAC_REC_LEN		8
#define XAC_REC_NEXT		0x1u		/* next record: same output */
#define XAC_OUT_HASH		107u

/*
 * Automaton check codes ("Failed to load XAC memory"). -1 to -10 are the
 * layout checks; the others make sure that every index the scan reads
 * from the file stays inside it.
 */
#define XDB_E_SHORT		(-1)	/* below 12 bytes */
#define XDB_E_VERSION		(-2)
#define XDB_E_DECLARED		(-3)	/* below the declared size + 12 */
#define XDB_E_XSIZE		(-4)	/* below the automaton size X */
#define XDB_E_MAGIC		(-5)	/* also: descriptor allocation */
#define XDB_E_LAYOUT		(-6)	/* pointers do not end at X */
#define XDB_E_WIDE		(-8)
#define XDB_E_ENDIAN		(-9)
#define XDB_E_RESERVED		(-10)
#define XDB_E_CLASS		(-11)	/* class outside the check mask/array */
#define XDB_E_TRANS		(-12)	/* transition target outside */
#define XDB_E_FAILURE		(-13)	/* failure link outside or looping */
#define XDB_E_OUTPUT		(-14)	/* output table value outside */
#define XDB_E_RECORD		(-15)	/* record chain runs off the end */
#define XDB_E_TAIL		(-16)	/* tail outside the tail bytes */
#define XDB_E_SUFFIX		(-17)	/* suffix outside the suffix table */
#define XDB_E_NOMEM		(-18)	/* no memory for the checks */

/*
 * One loaded automaton: the header as found in the file, the values the
 * scan uses decoded once, and pointers into the file.
 */
struct xac {
	u8 hdr[XAC_HDR_LEN];
	u16 cls[256];
	u32 mask;
	u32 shift;
	u32 ntrans;		/* T: entries and states */
	u32 nout;		/* H: output table entries */
	u32 mod;
	u32 nrec;		/* N + 1 when records are present, else 0 */
	u32 suflen;		/* B */
	u32 taillen;		/* A */
	u32 sufw;		/* W */
	u32 max_fail_walk;	/* longest failure chain, found at load */
	u8 flags;
	u8 records;		/* pattern records present */
	u8 anchored;
	const u8 *trans;
	const u8 *out;
	const u8 *suffix;
	const u8 *rec;
	const u8 *tail;
	/* built by xac_prepare, or NULL: the transitions of the upper states
	 * with their failure links resolved, one row of drow entries per
	 * state (XAC_D_*; a row fills one cache line for up to 27 classes) */
	u16 *dfa;
	void *dfa_mem;		/* its allocation (rows start on a cache line) */
	/* per row entry that reaches an output or leads below the rows, a
	 * pair: where its blob is in dblob (xac.c: the record lists of the
	 * output, or the state the file's step runs from) and a filter of the
	 * bytes behind the match for which the blob is read; packed */
	u32 *dout;
	u32 nout_off;		/* pairs */
	u32 dmeta;		/* where a row's own offsets and mask stand */
	u8 *dblob;
	u32 nblob;		/* dblob bytes */
	u32 *dix;		/* per state index: its row + 1, or 0 */
	u32 drow;		/* entries per row, a power of two */
	u32 dshift;		/* log2 of drow: a row's start is its index << dshift */
	u32 drows;
	u32 dense_rows;		/* row limit, 0: the default (set before prepare) */
	u32 blob_limit;		/* record lists' limit in bytes, 0: the default */
	u8 dcls[256];
	u8 kb[256];		/* bucket of the byte behind a match (xac.c) */
};

/* The resolved table takes at most this much memory for its rows (and at
 * most four times as much for the blob offsets and filters of their
 * entries, twice as much while it is built); the record lists at most
 * this much besides 16 bytes per record and the tail bytes, steps as much
 * again. States beyond its rows are walked in the file. */
#define XAC_DENSE_BYTES		(8u << 20)
#define XAC_D_MAXROWS		32767u
#define XAC_D_OUT		0x8000u		/* the entry has a blob */
#define XAC_D_DEEP		0xFFFFu		/* next state without a row */

/*
 * Match callback: the scanned bytes and their length, the pattern id (the
 * output number without pattern records), the end position (just behind
 * the match), the reported length (0 without records), 0, the user data.
 * A non-zero result ends the scan with that value.
 */
typedef int (*xac_match_fn)(const u8 *text, u32 len, u32 id, u32 end,
			    u32 mlen, int zero, void *user);

struct xac_scan_ctx {
	const struct xac *xac;
	u32 state;
	xac_match_fn cb;
	void *user;
};

void xac_scan_ctx_init(struct xac_scan_ctx *ctx, const struct xac *xac,
		       xac_match_fn cb, void *user, int flags);
void xac_scan_ctx_clean(struct xac_scan_ctx *ctx);
struct xac_scan_ctx *xac_scan_ctx_new(const struct xac *xac, xac_match_fn cb,
				      void *user, int flags);
void xac_scan_ctx_free(struct xac_scan_ctx *ctx);
int xac_scan(struct xac_scan_ctx *ctx, const u8 *text, u32 len);

/*
 * Sets the pointers and decoded values of xac from a file whose automaton
 * header is at data + 12 and whose size was checked to hold the automaton
 * (size at least X). Returns the automaton size X, or 0 on overflow.
 */
u64 xac_setup(struct xac *xac, const u8 *data);
/* The automaton size X from the header at data + 12 (64-bit: no wrap). */
u64 xac_size(const u8 *data);
/*
 * Checks every index the scan can read: classes, transition targets,
 * failure entries (and that every failure chain reaches the root), output
 * table values, pattern records with their tails and suffixes. 0 or a
 * negative check code (XDB_E_*).
 */
int xac_verify(struct xac *xac);
/*
 * After a successful xac_verify: builds the scan's side tables in memory of
 * their own (process context): the record keys and the resolved transition
 * table. 0, or -ENOMEM, after which the scan works as well without them.
 * xac_release frees them (also when none were made). xac_memory tells the
 * bytes they take.
 */
int xac_prepare(struct xac *xac);
void xac_release(struct xac *xac);
size_t xac_memory(const struct xac *xac);

#endif /* HOSTOR_XAC_H */

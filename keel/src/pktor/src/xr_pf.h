/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Rule prefilter of the payload scan.
 *
 * At load every rule is looked at up to its first instruction with an
 * effect (a match, a flag written, an extension call): everything before it
 * only tests, so when it fails the rule fails without a trace.  Where that
 * opening must find a literal in the scanned region, or bytes at a fixed
 * offset of it, the rule is filed under that literal; rules without one
 * run always.  Per packet one pass over the region names the rules whose
 * literal is there (the candidates), and the programs run their rules
 * always-first-to-last as before, but only the candidates and the rules
 * filed to run always.  A rule left out is one that would have failed
 * without an effect, so matches, flags and callbacks stay as they were.
 *
 * Everything is built at load into one allocation, bounded by the rule
 * file (29.1 MiB at the very most, see xr_pf.c), in time linear in the
 * file whatever its literals: the windows' hash is keyed at random at
 * every build and a lookup in the anchor table looks at XR_PF_PROBE_MAX
 * entries at most.  A scan allocates nothing and runs every rule when its
 * candidate list overflows.  The pass over the region has a budget of
 * work, and until a pass succeeds the programs run rule after rule as
 * without the index, so that a scan through the index never costs much
 * more than running every rule (XR_PF_WORK_TIMES, xr.c).  Its lists are
 * on the stack: xr_scan's frame holds the candidates (936 bytes on
 * x86-64, 392 without the index; arm64 960 and 416), xr_run_entry's the
 * keyed rules (368 bytes, 8 without; arm64 384 and 16), and each level of
 * child rules runs in a frame of 200 bytes instead of 104 (arm64 224 and
 * 128): about 1,000 bytes more at the top level and 96 per child level
 * (gcc 12 -O2, -fstack-usage, Debian's 6.1 configuration).  The budgeted
 * pass added about 200 bytes at the top level (in user space, gcc 12 -O2:
 * 1,728 bytes from xr_scan to the first xr_run_indexed, 1,520 before).
 */
#ifndef XR_PF_H
#define XR_PF_H

#include "xr_format.h"

#ifdef __cplusplus
extern "C" {
#endif

struct xr_ctx;

/* Rules filed in the index: whether they run. */
enum {
	XR_PF_ALWAYS = 0,	/* no usable literal: runs every time */
	XR_PF_FILTERED = 1,	/* runs when it is a candidate */
	XR_PF_NEVER = 2,	/* can have no effect at all: never runs */
};

/* parent of a program's own (top-level) rules */
#define XR_PF_TOP		0xFFFFFFFFu

struct xr_pf_rule {
	u32 off;		/* rule header, from the program area */
	u32 end;		/* id behind the rule and its children */
	u32 parent;		/* id of the parent rule, or XR_PF_TOP */
	u32 kids_always;	/* its children's always-run members: */
	u32 kids_always_end;	/* [kids_always, kids_always_end) of always */
	u8 cls;			/* XR_PF_* */
	u8 keyed;		/* always-run, filed under a key (below) */
	u8 guard_len;		/* 0, or the size of guard: */
	u8 guard[6];		/* a copy of a test of its opening that reads
				 * no cursor (a flag, port, length, counter,
				 * kind or direction test): when it fails the
				 * rule would fail too */
};

/* One indexed program: its rules are ids [first, end). */
struct xr_pf_prog {
	u32 first, end;
	u32 always, always_end;	/* its top-level always-run members */
	u32 plain, plain_end;	/* the same less the keyed ones */
	u32 key_first, key_end;	/* its keys in key, sorted */
	u64 key_flags;		/* the flag bits it has keys for */
};

/*
 * Keys of always-run top-level rules: a test of their opening that reads
 * what stays as it is during a program, so that a packet needs to run only
 * the rules filed under the keys it has.  An entry is key << 32 | rule id,
 * the key being its kind << 16 | value:
 *   port1 or port2 equal to the value (as the program reads the ports),
 *   flag bit value set, for bits that no rule of the file writes.
 */
#define XR_PF_KEY_PORT1		0u
#define XR_PF_KEY_PORT2		1u
#define XR_PF_KEY_FLAG		2u

/* A literal a rule's opening must find somewhere in the region; each
 * literal has two entries, for two adjacent windows of it (xr_pf.c). */
struct xr_pf_lit {
	u32 anchor;		/* 3 pattern bytes, first lowest, bit 5 set */
	u32 rule;		/* rule id */
	u32 pat;		/* pattern offset in the file */
	u8 len;			/* pattern length, 4 or more */
	u8 at;			/* where the window starts in the pattern */
	u8 nocase;		/* compared with the region folded */
};

/* Bytes a rule's opening must find at a fixed offset of the region. */
struct xr_pf_fix {
	u64 key;		/* offset << 16 | n << 8 | fold: the group */
	u64 value;		/* the n bytes read big-endian */
	u32 rule;
};

struct xr_pf_group {
	u32 off;
	u8 n;			/* 1 to 8 bytes */
	u8 fold;		/* the region's bytes folded first */
	u32 first, end;		/* its entries in fix, sorted by value */
};

#define XR_PF_SLOTS		24	/* 12 general, then 12 detection */

struct xr_pf {
	const u8 *file;			/* the rule file it indexes */
	s32 prog_of_slot[XR_PF_SLOTS];	/* index into prog, or -1 */
	u32 nprog;
	struct xr_pf_prog *prog;
	u32 nrule;
	struct xr_pf_rule *rule;
	u32 *always;
	u32 nkey;
	u64 *key;			/* per program, sorted */
	u32 nlit;
	struct xr_pf_lit *lit;		/* sorted by bucket */
	u32 *bucket;			/* nbucket + 1 starts in lit */
	u64 *bits;			/* 1 << bits_log bits */
	u32 bits_shift;			/* 32 - bits_log */
	u32 bucket_shift;		/* bits_log - bucket_log */
	u32 nfix;
	struct xr_pf_fix *fix;
	u32 ngroup;
	struct xr_pf_group *group;
	u32 nshort;
	u64 *shrt;			/* 2- and 3-byte literals near the start:
					 * first two bytes (bit 5 set) << 32 | rule,
					 * sorted */
	u64 *pairs;			/* 65536 bits: pairs in shrt */
	u32 short_end;			/* they lie before this offset */
	u64 hash_mul, hash_add;		/* the windows' hash key (xr_pf.c) */
	u32 budget;			/* a scan's first pass's budget:
					 * XR_PF_BUDGET (tests lower it) */
	void *mem;			/* the one allocation */
	u32 mem_size;
	/* work of the build: lookups in the table that picks the literals'
	 * anchors, and the table entries they looked at (at most
	 * XR_PF_PROBE_MAX each) */
	u32 anchor_lookups;
	u64 anchor_probes;
};

/* Entries one lookup in the anchor table looks at, at most. */
#define XR_PF_PROBE_MAX		32

/* Candidates of one scan, in rule-id order. */
#define XR_PF_CANDS		128

struct xr_pf_cands {
	u32 n;
	u8 ok;			/* 0: run every rule */
	u8 over;		/* ok 0 because the pass went over its budget */
	u64 seen;		/* id & 63 of the candidates, a quick test */
	u64 work;		/* what the pass looked at (struct xr_ctx) */
	u64 budget;		/* the work it may do */
	u32 id[XR_PF_CANDS];
};

/* Keyed rules one program run names: top-level ids, in order. */
#define XR_PF_KEYED		64

struct xr_pf_keyed {
	u32 n;
	u8 ok;			/* 0: run every always-run rule instead */
	u64 work;		/* lookups and entries looked at */
	u32 id[XR_PF_KEYED];
};

/*
 * What a scan through the index may cost, whatever the rule file and the
 * packet: in the work units of struct xr_ctx (a rule entered, an
 * instruction run, a window hashed, an entry, group or candidate looked
 * at, a step of a binary search), at most XR_PF_WORK_TIMES times the work
 * R of running every rule of the programs the packet runs, plus
 * XR_PF_WORK_PLUS.  The count, with P the steps run rule after rule
 * before the index takes over and S the plain run's steps of the rules
 * after them (P + S <= R; the programs and their stops are the plain
 * run's, since the same rules run in the same order until then):
 *   - the passes over the region: each is tried with twice the budget of
 *     the one before, from B = XR_PF_BUDGET, once the budget is at most
 *     B + P; so all of them take at most 2 B + 2 P, plus what a pass
 *     spends past its budget on its last look (19 units, 41 passes at
 *     the very most): 2 B + 2 P + 780;
 *   - the rules the index runs are rules the plain run runs, each with
 *     one guard step more at most: 2 S;
 *   - each list of rules run through the index (a program, or the
 *     children of a rule that held, which took 2 steps at least) costs a
 *     step and a binary search among 128 candidates (8 steps): 4.5 S + 18;
 *     each candidate is passed over once per enclosing list at most (8
 *     levels): 2 x 1,024; a program's keyed rules take 66 lookups and
 *     65 entries at most, and the searches where its run starts: 2 x 165.
 * That is 3 P + 6.5 S + 2 B + 3,176 <= 7 R + 7,272.  What is not counted
 * (inserting a candidate or a keyed rule among 128 or 64, the binary
 * search of a keyed lookup, a candidate's test among 128, comparing
 * a literal's bytes beyond a unit per 16) costs at most a constant times
 * the counted work or a constant per scan.
 */
#define XR_PF_WORK_TIMES	7
#define XR_PF_WORK_PLUS		8192

/* Work of a scan's first pass over the region at most; see xr.c. */
#define XR_PF_BUDGET		2048

/*
 * Programs with at least this many rules that the index leaves out of a
 * scan unless named get an index; smaller ones run every rule (the pass
 * over the region would cost more than it saves).
 */
#define XR_PF_MIN_RULES		32

/*
 * The prefilter: built by xr_rules_init (programs with at least
 * XR_PF_MIN_RULES rules it can leave out); xr_prefilter_build rebuilds it
 * with another threshold (0, or -ENOMEM and none: every rule runs) and
 * xr_prefilter_free drops it.  Scans give the same matches either way.
 */
int xr_prefilter_build(XR_RULES *rules, u32 min_rules);
/* The same with the hash keyed from seed instead of a random one (tests). */
int xr_prefilter_build_seed(XR_RULES *rules, u32 min_rules, u64 seed);
void xr_prefilter_free(XR_RULES *rules);

/* Size of the instruction at pc (xr.c): 0 and the size, 1 for an opcode
 * that is no instruction, -1 when the bytes that give the size are
 * missing. */
int xr_insn_size(const u8 *pc, const u8 *end, u32 *size);

/* One pass over the scanned region of c: fills cs (cs->ok 0 when every
 * rule must run; cs->over 1 as well when that is only because the pass
 * would have done more than budget units of work). */
void xr_pf_collect(const struct xr_pf *pf, const struct xr_ctx *c,
		   struct xr_pf_cands *cs, u64 budget);

/* The keyed rules of indexed program prog that a run with these port
 * values (as the program reads them) and flag bytes must run. */
void xr_pf_keyed(const struct xr_pf *pf, u32 prog, u32 port1, u32 port2,
		 const u8 *flags, struct xr_pf_keyed *ks);

/* Payload bytes folded as a case-insensitive search compares them. */
extern const u8 xr_fold_table[256];

#ifdef __cplusplus
}
#endif

#endif /* XR_PF_H */

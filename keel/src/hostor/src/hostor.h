/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Name and address identification against the three signature databases,
 * and the logic of the /proc/vtx/hostor command file.
 *
 * Pattern id (20 bits): bits 0-7 content category, 8-11 QoS class, 12-15
 * action, 16-19 pattern kind; the low 16 bits are slot 2's application id.
 */
#ifndef HOSTOR_H
#define HOSTOR_H

#include "hostor_port.h"
#include "xac.h"
#include "xdb.h"

#define HOSTOR_SLOT_KEEL	0
#define HOSTOR_SLOT_MAL		1
#define HOSTOR_SLOT_APP		2

#define HOSTOR_KIND_IP6		12
#define HOSTOR_KIND_IP4		13
#define HOSTOR_KIND_PSL		14
#define HOSTOR_KIND_RAW		15

#define HOSTOR_NQOS		9
#define HOSTOR_NCONT		128
#define HOSTOR_NACTION		6
#define HOSTOR_COMPACT_MAX	128	/* names this long or longer: raw only */
#define HOSTOR_NAME_MAX		256

static inline u32 hostor_id_content(u32 id) { return id & 0xFF; }
static inline u32 hostor_id_qos(u32 id) { return (id >> 8) & 0xF; }
static inline u32 hostor_id_action(u32 id) { return (id >> 12) & 0xF; }
static inline u32 hostor_id_kind(u32 id) { return (id >> 16) & 0xF; }

/*
 * One lookup's votes. The counters are 32 bits wide and saturate: a byte
 * would wrap after a few hundred matches and turn a winner into a loser.
 */
struct hostor_vote {
	u32 count_a;		/* matches of kinds other than 15 */
	u32 count_b;		/* kind-15 matches */
	u32 qos[HOSTOR_NQOS];
	u32 cont_a[HOSTOR_NCONT];
	u32 cont_b[HOSTOR_NCONT];
	u32 action[HOSTOR_NACTION];
	u32 longest;		/* slot 2: longest match and its id */
	u16 app_id;
	/* address lookups: the first stored match */
	int ip_found;
	int ip_action, ip_qos, ip_content;
};

struct hostor_match;
typedef int (*hostor_vote_fn)(const u8 *s, u32 len, u32 id, u32 end, u32 m,
			      int zero, struct hostor_vote *v, u32 count);

/* What a name scan hands the automaton as its user data. */
struct hostor_match {
	hostor_vote_fn vote;
	struct hostor_vote *rec;
	u32 count;
	const char *label;
	u32 n;			/* label length */
	u32 P;			/* public-suffix length */
	int C;			/* compacted scan */
};

int hostor_scan_dn(const char *name, int len, int *action, int *qos,
		   int *content, int *sid);
int hostor_scan_ip4(const char *text, int len, int *action, int *qos,
		    int *content, int *sid);
int hostor_scan_ip6(const char *text, int len, int *action, int *qos,
		    int *content, int *sid);

/* helpers, exposed for the tests */
int hostor_split_name(const struct xac *xac, const char *name, u32 len,
		      struct hostor_match *m);
int hostor_dn_filter(const u8 *s, u32 len, u32 id, u32 end, u32 m, int zero,
		     void *user);
int hostor_vote_add(const u8 *s, u32 len, u32 id, u32 end, u32 m, int zero,
		    struct hostor_vote *v, u32 count);
int hostor_vote_add_keel(const u8 *s, u32 len, u32 id, u32 end, u32 m,
			 int zero, struct hostor_vote *v, u32 count);
int hostor_app_longest(const u8 *s, u32 len, u32 id, u32 end, u32 m,
		       int zero, struct hostor_vote *v, u32 count);
void hostor_vote_result(const struct hostor_vote *v, int *action, int *qos,
			int *content);
int hostor_vote_content(const struct hostor_vote *v);
char *hostor_fold_digits(const char *text, u32 len, char *out, u32 outlen);
u32 hostor_compact_letters(const char *text, u32 len, char *out, u32 outlen);

/* module state */
int hostor_init(void);
void hostor_release(void);
void hostor_start(void);
void hostor_stop(void);
int hostor_enabled(void);

/* /proc/vtx/hostor commands and read */
int hostor_cmd_scan(char *arg, int arg_len);
int hostor_cmd_clean(char *arg, int arg_len);
int hostor_cmd_result(char *buf, int size);

#endif /* HOSTOR_H */

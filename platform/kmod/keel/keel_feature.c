// SPDX-License-Identifier: GPL-2.0
/*
 * The feature files of the keel core stand-in under /proc/keel, the ones
 * keelctl's qoe, iam, ss, gc, lm and nei modules write and read. Every write
 * (at most 4 KiB) is journaled as "<file> <text>" first; a command that is
 * not understood is then refused with -EINVAL. A trailing newline of a
 * command is ignored. Readings show the state the commands left:
 *
 *   qos_enabled   "N": QoE on (1) or off (0)            read "N\n"
 *   qos_mode      any text, read back as written (the profile)
 *   qoe_config    "1 N" control function on/off; "60 I A B" fine tuning
 *                 of profile I (0..7)      read "j:ctrl:N\nj:pfs:{"1":{"0":A,
 *                 "1":B},...,"6":{...}}\n" (profiles 1..6)
 *   qos_ctrl      read only: "j:en:N\nj:qoe:[CTRL,N]\n"
 *   qoe_config2   "set-bw-mbps D V" (D 0 up, 1 down, V >= 0),
 *                 "set-bw-enable N"        read {"enabled":N,"bw_mbps":[U,D]}
 *   qoe_optimization  any text, read back as written (the figures)
 *   iam_enabled   "N"                                    read "N\n"
 *   iam_ctrl      "enable-redirect", "disable-redirect", "set-redirect ADDR"
 *                 (ADDR: digits and dots, at most 127)
 *                 read {"s":IAM,"redirect":{"s":N,"ipv4":"ADDR"}}
 *   pc_rule_import  "0" alone drops the imported rules; any other write is
 *                 appended to them (16 KiB in all; beyond: -ENOSPC)
 *                 read: the imported text
 *   pc_rule_export  read only: the imported text, "{}\n" when there is none
 *   pc_tzoffset   any text, read back as written
 *   ss            "enable", "disable", "clear", "set-mode all_device|
 *                 by_device", "add-device MAC [NAME]", "enable-device MAC",
 *                 "disable-device MAC", "del-device MAC"
 *   ss2 (and ss)  read only: {"s":N,"mode":"M","devices":[{"mac":"MAC",
 *                 "name":"NAME","s":N},...]}
 *   gc            "enable", "disable", "clear", "set-absolute MAC L" (L 0..5),
 *                 "set-relative MAC V", "set-enable MAC N", "delete MAC"
 *   gc2 (and gc)  read only: {"s":N,"devices":[{"mac":"MAC","mode":
 *                 "absolute"|"relative","value":V,"s":N},...]}
 *   limiter_ctrl  "enable", "disable", "clear", "set K KEY EN UP DW" and
 *                 "del K KEY" (K 0 MAC, 1 IPv4 prefix, 2 VLAN id)
 *                 read {"s":N,"mr":[{"s":EN,"m":"KEY","r":[UP,DW]}],
 *                 "ir":[{"s":EN,"a":"KEY","r":[UP,DW]}],"vr":[{"s":EN,
 *                 "v":ID,"r":[UP,DW]}]}
 *
 * MACs are 12 hex digits, bare or with ':' or '-' after every pair, kept
 * as written and matched without regard to case; names are printable
 * without quotes or backslashes, at most 31 characters. A table holds at
 * most 8 devices or rules of a kind (-ENOSPC).
 */
#include <linux/kernel.h>
#include <linux/ctype.h>
#include <linux/slab.h>
#include <linux/mutex.h>
#include <linux/seq_file.h>
#include <linux/uaccess.h>
#include <linux/string.h>
#include <linux/inet.h>
#include "kcompat.h"
#include "keel_internal.h"

#define FEAT_WRITE_MAX KEEL_WRITE_MAX
#define FEAT_TABLE 8
#define FEAT_KEY 24
#define FEAT_NAME 32
#define FEAT_IMPORT_MAX 16384

struct feat_device {
	bool used;
	char mac[FEAT_KEY];
	char name[FEAT_NAME];
	int s;
	bool relative;
	int value;
};

struct feat_rule {
	bool used;
	char key[FEAT_KEY];
	int vlan;
	int en, up, dw;
};

struct feat_value {
	char text[FEAT_WRITE_MAX + 1];
};

static struct {
	int qos_enabled, ctrl;
	int pfs[8][2];
	int bw_enabled, bw_mbps[2];
	int iam_enabled, redirect;
	char redirect_ip[128];
	char *import;
	size_t import_len;
	int ss_enabled;
	char ss_mode[16];
	struct feat_device ss_dev[FEAT_TABLE];
	int gc_enabled;
	struct feat_device gc_dev[FEAT_TABLE];
	int lm_enabled;
	struct feat_rule lm[3][FEAT_TABLE];
	struct feat_value mode, tzoffset, optimization;
} st;

static DEFINE_MUTEX(feat_lock);

/* ---- parsing helpers ------------------------------------------------------ */

static bool word_is(const char *text, const char *word)
{
	return !strcmp(text, word);
}

/* "PREFIX REST": REST when text begins with the prefix and a blank. */
static const char *after(const char *text, const char *prefix)
{
	size_t n = strlen(prefix);

	if (strncmp(text, prefix, n) || text[n] != ' ')
		return NULL;
	return text + n + 1;
}

/* A whole decimal int. */
static int parse_int(const char *s, int *out)
{
	return kstrtoint(s, 10, out);
}

static bool mac_valid(const char *s)
{
	size_t n = strlen(s), i;

	if (n == 12) {
		for (i = 0; i < 12; i++)
			if (!isxdigit(s[i]))
				return false;
		return true;
	}
	if (n != 17)
		return false;
	for (i = 0; i < 17; i++) {
		if (i % 3 == 2) {
			if (s[i] != ':' && s[i] != '-')
				return false;
		} else if (!isxdigit(s[i])) {
			return false;
		}
	}
	return true;
}

/* An IPv4 prefix "a.b.c.d/n", n 0..32. */
static bool prefix_valid(const char *s)
{
	const char *slash = strchr(s, '/');
	unsigned int len;
	u8 addr[4];

	if (!slash || !in4_pton(s, slash - s, addr, '/', NULL))
		return false;
	return !kstrtouint(slash + 1, 10, &len) && len <= 32 && isdigit(slash[1]);
}

/* Printable, no quote or backslash (it goes into JSON unescaped). */
static bool text_plain(const char *s, size_t max)
{
	size_t n = strlen(s), i;

	if (n > max)
		return false;
	for (i = 0; i < n; i++)
		if (!isprint(s[i]) || s[i] == '"' || s[i] == '\\')
			return false;
	return true;
}

/* Splits "MAC REST" in place; the MAC must be valid. */
static int split_mac(char *text, char **rest)
{
	char *sp = strchr(text, ' ');

	if (sp) {
		*sp = '\0';
		*rest = sp + 1;
	} else {
		*rest = NULL;
	}
	return mac_valid(text) ? 0 : -EINVAL;
}

static struct feat_device *device_find(struct feat_device *t, const char *mac,
				       bool add)
{
	int i;

	for (i = 0; i < FEAT_TABLE; i++)
		if (t[i].used && !strcasecmp(t[i].mac, mac))
			return &t[i];
	if (!add)
		return NULL;
	for (i = 0; i < FEAT_TABLE; i++) {
		if (!t[i].used) {
			memset(&t[i], 0, sizeof(t[i]));
			t[i].used = true;
			strscpy(t[i].mac, mac, sizeof(t[i].mac));
			return &t[i];
		}
	}
	return ERR_PTR(-ENOSPC);
}

/* "MAC" alone: the device of the table under it (-EINVAL, -ENOENT). */
static int device_named(struct feat_device *t, char *arg, struct feat_device **d)
{
	char *rest;

	if (split_mac(arg, &rest) || rest)
		return -EINVAL;
	*d = device_find(t, arg, false);
	return *d ? 0 : -ENOENT;
}

/* "MAC" alone: the device under it leaves the table. */
static int device_drop(struct feat_device *t, char *arg)
{
	struct feat_device *d;
	int ret = device_named(t, arg, &d);

	if (!ret)
		d->used = false;
	return ret;
}

/* ---- commands --------------------------------------------------------------- */

/*
 * A file's handlers get the file's own data (its entry in feat_files): the
 * number or text that the plain files keep, NULL for the others.
 */

/* "enable", "disable" (the switch) or "clear" (the table emptied): true. */
static bool cmd_table_word(const char *text, int *flag, void *table,
			   size_t size)
{
	if (word_is(text, "enable"))
		*flag = 1;
	else if (word_is(text, "disable"))
		*flag = 0;
	else if (word_is(text, "clear"))
		memset(table, 0, size);
	else
		return false;
	return true;
}

/* "N": the file's number */
static int cmd_int(void *data, char *text, size_t len)
{
	return parse_int(text, data);
}

/* any text: the file's text, as written */
static int cmd_value(void *data, char *text, size_t len)
{
	struct feat_value *v = data;

	memcpy(v->text, text, len);
	v->text[len] = '\0';
	return 0;
}

static int cmd_qoe_config(void *data, char *text, size_t len)
{
	int a, b, c, n = 0;

	if (sscanf(text, "1 %d%n", &a, &n) == 1 && !text[n]) {
		st.ctrl = a;
		return 0;
	}
	n = 0;
	if (sscanf(text, "60 %d %d %d%n", &a, &b, &c, &n) == 3 && !text[n]) {
		if (a < 0 || a > 7)
			return -EINVAL;
		st.pfs[a][0] = b;
		st.pfs[a][1] = c;
		return 0;
	}
	return -EINVAL;
}

static int cmd_qoe_config2(void *data, char *text, size_t len)
{
	int a, b, n = 0;

	if (sscanf(text, "set-bw-mbps %d %d%n", &a, &b, &n) == 2 && !text[n]) {
		if (a < 0 || a > 1 || b < 0)
			return -EINVAL;
		st.bw_mbps[a] = b;
		return 0;
	}
	n = 0;
	if (sscanf(text, "set-bw-enable %d%n", &a, &n) == 1 && !text[n]) {
		st.bw_enabled = a;
		return 0;
	}
	return -EINVAL;
}

static int cmd_iam_ctrl(void *data, char *text, size_t len)
{
	const char *ip;
	size_t i;

	if (word_is(text, "enable-redirect")) {
		st.redirect = 1;
		return 0;
	}
	if (word_is(text, "disable-redirect")) {
		st.redirect = 0;
		return 0;
	}
	ip = after(text, "set-redirect");
	if (!ip || !*ip || strlen(ip) >= sizeof(st.redirect_ip))
		return -EINVAL;
	for (i = 0; ip[i]; i++)
		if (!isdigit(ip[i]) && ip[i] != '.')
			return -EINVAL;
	strscpy(st.redirect_ip, ip, sizeof(st.redirect_ip));
	return 0;
}

static int cmd_import(void *data, char *text, size_t len)
{
	if (len == 1 && text[0] == '0') {
		st.import_len = 0;
		return 0;
	}
	if (len > FEAT_IMPORT_MAX - st.import_len)
		return -ENOSPC;
	memcpy(st.import + st.import_len, text, len);
	st.import_len += len;
	return 0;
}

static int cmd_ss(void *data, char *text, size_t len)
{
	struct feat_device *d;
	const char *arg;
	char *rest;
	int on, ret;

	if (cmd_table_word(text, &st.ss_enabled, st.ss_dev, sizeof(st.ss_dev)))
		return 0;
	arg = after(text, "set-mode");
	if (arg) {
		if (!word_is(arg, "all_device") && !word_is(arg, "by_device"))
			return -EINVAL;
		strscpy(st.ss_mode, arg, sizeof(st.ss_mode));
		return 0;
	}
	arg = after(text, "add-device");
	if (arg) {
		if (split_mac((char *)arg, &rest))
			return -EINVAL;
		if (rest && !text_plain(rest, FEAT_NAME - 1))
			return -EINVAL;
		d = device_find(st.ss_dev, arg, true);
		if (IS_ERR(d))
			return PTR_ERR(d);
		strscpy(d->name, rest ? rest : "", sizeof(d->name));
		return 0;
	}
	on = 1;
	arg = after(text, "enable-device");
	if (!arg) {
		on = 0;
		arg = after(text, "disable-device");
	}
	if (arg) {
		ret = device_named(st.ss_dev, (char *)arg, &d);
		if (!ret)
			d->s = on;
		return ret;
	}
	arg = after(text, "del-device");
	if (arg)
		return device_drop(st.ss_dev, (char *)arg);
	return -EINVAL;
}

static int cmd_gc(void *data, char *text, size_t len)
{
	static const char *const verbs[] = { "set-absolute", "set-relative",
					     "set-enable" };
	struct feat_device *d;
	const char *arg;
	char *rest;
	int i, v;

	if (cmd_table_word(text, &st.gc_enabled, st.gc_dev, sizeof(st.gc_dev)))
		return 0;
	arg = after(text, "delete");
	if (arg)
		return device_drop(st.gc_dev, (char *)arg);
	for (i = 0; i < ARRAY_SIZE(verbs); i++) {
		arg = after(text, verbs[i]);
		if (!arg)
			continue;
		if (split_mac((char *)arg, &rest) || !rest || parse_int(rest, &v))
			return -EINVAL;
		if (i == 0 && (v < 0 || v > 5))
			return -EINVAL;
		d = device_find(st.gc_dev, arg, i < 2);
		if (IS_ERR_OR_NULL(d))
			return d ? PTR_ERR(d) : -ENOENT;
		if (i == 2) {
			d->s = v;
		} else {
			d->relative = i == 1;
			d->value = v;
		}
		return 0;
	}
	return -EINVAL;
}

static struct feat_rule *rule_find(int kind, const char *key, int vlan, bool add)
{
	struct feat_rule *t = st.lm[kind];
	int i;

	for (i = 0; i < FEAT_TABLE; i++)
		if (t[i].used && (kind == 2 ? t[i].vlan == vlan :
					      !strcasecmp(t[i].key, key)))
			return &t[i];
	if (!add)
		return NULL;
	for (i = 0; i < FEAT_TABLE; i++) {
		if (!t[i].used) {
			memset(&t[i], 0, sizeof(t[i]));
			t[i].used = true;
			strscpy(t[i].key, key, sizeof(t[i].key));
			t[i].vlan = vlan;
			return &t[i];
		}
	}
	return ERR_PTR(-ENOSPC);
}

/* "K KEY": the kind and the key, checked. */
static int rule_key(const char *text, int *kind, char *key, int *vlan, int *used)
{
	int n = 0;

	if (sscanf(text, "%d %23s%n", kind, key, &n) != 2)
		return -EINVAL;
	*used = n;
	if (*kind == 0)
		return mac_valid(key) ? 0 : -EINVAL;
	if (*kind == 1)
		return prefix_valid(key) ? 0 : -EINVAL;
	if (*kind == 2)
		return parse_int(key, vlan) || *vlan < 0 ? -EINVAL : 0;
	return -EINVAL;
}

static int cmd_limiter(void *data, char *text, size_t len)
{
	char key[FEAT_KEY];
	struct feat_rule *r;
	const char *arg;
	int kind, vlan = 0, used, en, up, dw, n = 0;

	if (cmd_table_word(text, &st.lm_enabled, st.lm, sizeof(st.lm)))
		return 0;
	arg = after(text, "set");
	if (arg) {
		if (rule_key(arg, &kind, key, &vlan, &used))
			return -EINVAL;
		if (sscanf(arg + used, " %d %d %d%n", &en, &up, &dw, &n) != 3 ||
		    arg[used + n] || up < 0 || dw < 0)
			return -EINVAL;
		r = rule_find(kind, key, vlan, true);
		if (IS_ERR(r))
			return PTR_ERR(r);
		r->en = en;
		r->up = up;
		r->dw = dw;
		return 0;
	}
	arg = after(text, "del");
	if (arg) {
		if (rule_key(arg, &kind, key, &vlan, &used) || arg[used])
			return -EINVAL;
		r = rule_find(kind, key, vlan, false);
		if (!r)
			return -ENOENT;
		r->used = false;
		return 0;
	}
	return -EINVAL;
}

/* ---- readings --------------------------------------------------------------- */

static void show_int(struct seq_file *m, void *data)
{
	seq_printf(m, "%d\n", *(int *)data);
}

static void show_value(struct seq_file *m, void *data)
{
	seq_puts(m, ((struct feat_value *)data)->text);
}

static void show_qos_ctrl(struct seq_file *m, void *data)
{
	seq_printf(m, "j:en:%d\nj:qoe:[%d,%d]\n", st.qos_enabled, st.ctrl,
		   st.qos_enabled);
}

static void show_qoe_config(struct seq_file *m, void *data)
{
	int i;

	seq_printf(m, "j:ctrl:%d\nj:pfs:{", st.ctrl);
	for (i = 1; i <= 6; i++)
		seq_printf(m, "%s\"%d\":{\"0\":%d,\"1\":%d}", i > 1 ? "," : "",
			   i, st.pfs[i][0], st.pfs[i][1]);
	seq_puts(m, "}\n");
}

static void show_qoe_config2(struct seq_file *m, void *data)
{
	seq_printf(m, "{\"enabled\":%d,\"bw_mbps\":[%d,%d]}\n", st.bw_enabled,
		   st.bw_mbps[0], st.bw_mbps[1]);
}

static void show_iam_ctrl(struct seq_file *m, void *data)
{
	seq_printf(m, "{\"s\":%d,\"redirect\":{\"s\":%d,\"ipv4\":\"%s\"}}\n",
		   st.iam_enabled, st.redirect, st.redirect_ip);
}

static void show_import(struct seq_file *m, void *data)
{
	seq_write(m, st.import, st.import_len);
}

static void show_export(struct seq_file *m, void *data)
{
	if (st.import_len)
		seq_write(m, st.import, st.import_len);
	else
		seq_puts(m, "{}\n");
}

static void show_ss2(struct seq_file *m, void *data)
{
	const char *sep = "";
	int i;

	seq_printf(m, "{\"s\":%d,\"mode\":\"%s\",\"devices\":[", st.ss_enabled,
		   st.ss_mode);
	for (i = 0; i < FEAT_TABLE; i++) {
		if (!st.ss_dev[i].used)
			continue;
		seq_printf(m, "%s{\"mac\":\"%s\",\"name\":\"%s\",\"s\":%d}", sep,
			   st.ss_dev[i].mac, st.ss_dev[i].name, st.ss_dev[i].s);
		sep = ",";
	}
	seq_puts(m, "]}\n");
}

static void show_gc2(struct seq_file *m, void *data)
{
	const char *sep = "";
	int i;

	seq_printf(m, "{\"s\":%d,\"devices\":[", st.gc_enabled);
	for (i = 0; i < FEAT_TABLE; i++) {
		struct feat_device *d = &st.gc_dev[i];

		if (!d->used)
			continue;
		seq_printf(m, "%s{\"mac\":\"%s\",\"mode\":\"%s\",\"value\":%d,\"s\":%d}",
			   sep, d->mac, d->relative ? "relative" : "absolute",
			   d->value, d->s);
		sep = ",";
	}
	seq_puts(m, "]}\n");
}

static void show_rules(struct seq_file *m, int kind)
{
	static const char *const lists[] = { "mr", "ir", "vr" };
	const char *sep = "";
	int i;

	seq_printf(m, "%s\"%s\":[", kind ? "," : "", lists[kind]);
	for (i = 0; i < FEAT_TABLE; i++) {
		struct feat_rule *r = &st.lm[kind][i];

		if (!r->used)
			continue;
		seq_printf(m, "%s{\"s\":%d,", sep, r->en);
		if (kind == 2)
			seq_printf(m, "\"v\":%d", r->vlan);
		else
			seq_printf(m, "\"%s\":\"%s\"", kind ? "a" : "m", r->key);
		seq_printf(m, ",\"r\":[%d,%d]}", r->up, r->dw);
		sep = ",";
	}
	seq_puts(m, "]");
}

static void show_limiter(struct seq_file *m, void *data)
{
	int kind;

	seq_printf(m, "{\"s\":%d,", st.lm_enabled);
	for (kind = 0; kind < 3; kind++)
		show_rules(m, kind);
	seq_puts(m, "}\n");
}

/* ---- the files ---------------------------------------------------------------- */

struct feat_file {
	const char *name;
	void (*show)(struct seq_file *m, void *data);
	int (*cmd)(void *data, char *text, size_t len);
	void *data;	/* handed to both */
	bool raw;	/* the text is taken as written, newline and all */
};

static const struct feat_file feat_files[] = {
	{ "qos_enabled", show_int, cmd_int, &st.qos_enabled },
	{ "qos_mode", show_value, cmd_value, &st.mode, true },
	{ "qos_ctrl", show_qos_ctrl, NULL },
	{ "qoe_config", show_qoe_config, cmd_qoe_config },
	{ "qoe_config2", show_qoe_config2, cmd_qoe_config2 },
	{ "qoe_optimization", show_value, cmd_value, &st.optimization, true },
	{ "iam_enabled", show_int, cmd_int, &st.iam_enabled },
	{ "iam_ctrl", show_iam_ctrl, cmd_iam_ctrl },
	{ "pc_rule_import", show_import, cmd_import, NULL, true },
	{ "pc_rule_export", show_export, NULL },
	{ "pc_tzoffset", show_value, cmd_value, &st.tzoffset, true },
	{ "ss", show_ss2, cmd_ss },
	{ "ss2", show_ss2, NULL },
	{ "gc", show_gc2, cmd_gc },
	{ "gc2", show_gc2, NULL },
	{ "limiter_ctrl", show_limiter, cmd_limiter },
};

static int feat_show(struct seq_file *m, void *v)
{
	const struct feat_file *f = m->private;

	mutex_lock(&feat_lock);
	f->show(m, f->data);
	mutex_unlock(&feat_lock);
	return 0;
}

static int feat_open(struct inode *inode, struct file *file)
{
	return single_open(file, feat_show, kc_pde_data(inode));
}

static ssize_t feat_write(struct file *file, const char __user *buf,
			  size_t count, loff_t *ppos)
{
	const struct feat_file *f = ((struct seq_file *)file->private_data)->private;
	size_t len = count;
	char *text;
	int ret;

	text = keel_write_text(f->name, buf, count);
	if (IS_ERR(text))
		return PTR_ERR(text);
	if (!f->cmd) {
		ret = -EPERM;
	} else {
		if (!f->raw && text[len - 1] == '\n')
			text[--len] = '\0';
		/* a command holds no line break and no NUL of its own */
		if (!f->raw && (strlen(text) != len || strpbrk(text, "\r\n")))
			ret = -EINVAL;
		else {
			mutex_lock(&feat_lock);
			ret = f->cmd(f->data, text, len);
			mutex_unlock(&feat_lock);
		}
	}
	kfree(text);
	return ret ? ret : count;
}

KC_PROC_OPS(feat_file_ops, feat_open, seq_read, feat_write, seq_lseek,
	    single_release);

int keel_feature_init(struct proc_dir_entry *root)
{
	size_t i;

	st.import = kvmalloc(FEAT_IMPORT_MAX, GFP_KERNEL);
	if (!st.import)
		return -ENOMEM;
	strscpy(st.ss_mode, "all_device", sizeof(st.ss_mode));
	for (i = 0; i < ARRAY_SIZE(feat_files); i++) {
		if (!proc_create_data(feat_files[i].name,
				      feat_files[i].cmd ? 0644 : 0444, root,
				      &feat_file_ops, (void *)&feat_files[i])) {
			kvfree(st.import);
			st.import = NULL;
			return -ENOMEM;
		}
	}
	return 0;
}

/* Called after the folder and its files are gone. */
void keel_feature_exit(void)
{
	kvfree(st.import);
	st.import = NULL;
}

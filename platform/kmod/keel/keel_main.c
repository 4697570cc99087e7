// SPDX-License-Identifier: GPL-2.0
/*
 * keel.ko (stand-in core): the registration calls of the framework's
 * modules, the /proc/keel files that keelctl and dexa use, test-drive
 * files under /proc/keel_test (keel_drive.c) and the answers on the message
 * bus's topic "keel/ctrl" (keel_bus.c).
 *
 * /proc/keel/<file>: a write (at most 4 KiB) is recorded in the journal
 * (/proc/keel_test/journal: "<file> <text>"); value files then read back the
 * last text written, control files keep reading their fixed text. The
 * feature files keep a state of their own (keel_feature.c).
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/mutex.h>
#include <linux/spinlock.h>
#include <linux/seq_file.h>
#include <linux/uaccess.h>
#include "kcompat.h"
#include "keel_internal.h"

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("keel core stand-in: registrations, /proc/keel, test drive");
MODULE_VERSION("1.0");

static char *workdir = "";
static char *ifup = "";
static char *ifdw = "";
static char *hw_up_if = "";
static char *hw_dw_if = "";
// Shown in conn_max: the default makes it read "20000\n".
static int flows = 20000;
// Shown as fc_ctrl's "maxb" in bytes: the default 5 gives 5 << 20 = 5242880.
static int cache_mb = 5;
module_param(workdir, charp, 0444);
module_param(ifup, charp, 0444);
module_param(ifdw, charp, 0444);
module_param(hw_up_if, charp, 0444);
module_param(hw_dw_if, charp, 0444);
module_param(flows, int, 0444);
module_param(cache_mb, int, 0444);

/* ---- registrations -------------------------------------------------------- */

const struct keel_xapp_ops __rcu *keel_xapp;
const struct keel_xdn_ops __rcu *keel_xdn;
const struct keel_log_ops __rcu *keel_log;
static DEFINE_MUTEX(reg_lock);
// One switch per registration kind, set by keel_reg_fail and read by reg_check, both under
// reg_lock.
static bool reg_fail[KEEL_REG_N];

void keel_reg_fail(enum keel_reg_kind kind, bool fail)
{
	mutex_lock(&reg_lock);
	reg_fail[kind] = fail;
	mutex_unlock(&reg_lock);
}

// Only tests whether a table is published, without dereferencing it; any kind other than XAPP or
// XDN is answered for the log table.
bool keel_reg_active(enum keel_reg_kind kind)
{
	bool on;

	rcu_read_lock();
	on = kind == KEEL_REG_XAPP ? rcu_access_pointer(keel_xapp) != NULL :
	     kind == KEEL_REG_XDN  ? rcu_access_pointer(keel_xdn) != NULL :
				     rcu_access_pointer(keel_log) != NULL;
	rcu_read_unlock();
	return on;
}

/* Shared by the three register calls: 0, -EINVAL, -EBUSY or -EIO (told to). */
static int reg_check(enum keel_reg_kind kind, const void *ops, bool busy)
{
	// The order of checks decides the code: a NULL table is -EINVAL even while failing is set, and
	// a set switch gives -EIO even when the slot is already taken; the caller holds reg_lock.
	if (!ops)
		return -EINVAL;
	if (reg_fail[kind])
		return -EIO;
	return busy ? -EBUSY : 0;
}

// Register publishes the table under reg_lock, so a kind holds at most one table and a second
// register gets -EBUSY without replacing it. Unregister clears the slot and then waits outside the
// mutex, so the caller may free its table once it returns; unregistering an empty slot gives
// -ENOENT. Both journal their result.
#define KEEL_REGISTER_PAIR(Reg, Unreg, kind, type, ptr, label)		\
int Reg(const type *ops)						\
{									\
	int ret;							\
									\
	mutex_lock(&reg_lock);						\
	ret = reg_check(kind, ops, rcu_access_pointer(ptr) != NULL);	\
	if (!ret)							\
		rcu_assign_pointer(ptr, ops);				\
	mutex_unlock(&reg_lock);					\
	keel_journal_add("register %s %d", label, ret);			\
	return ret;							\
}									\
EXPORT_SYMBOL(Reg);							\
int Unreg(void)								\
{									\
	const type *old;						\
									\
	mutex_lock(&reg_lock);						\
	old = rcu_dereference_protected(ptr, lockdep_is_held(&reg_lock)); \
	RCU_INIT_POINTER(ptr, NULL);					\
	mutex_unlock(&reg_lock);					\
	/* returns once no call into the old table is running */	\
	synchronize_rcu();						\
	keel_journal_add("unregister %s %d", label, old ? 0 : -ENOENT);	\
	return old ? 0 : -ENOENT;					\
}									\
EXPORT_SYMBOL(Unreg)

KEEL_REGISTER_PAIR(ApmXapp_register, ApmXapp_unregister, KEEL_REG_XAPP,
		   struct keel_xapp_ops, keel_xapp, "xapp");
KEEL_REGISTER_PAIR(ApmXdn_register, ApmXdn_unregister, KEEL_REG_XDN,
		   struct keel_xdn_ops, keel_xdn, "xdn");
KEEL_REGISTER_PAIR(ApmLog_register, ApmLog_unregister, KEEL_REG_LOG,
		   struct keel_log_ops, keel_log, "log");

/* ---- /proc/keel files ------------------------------------------------------- */

#define KEEL_VALUE_MAX (KEEL_WRITE_MAX + 1)

// A KF_VALUE file keeps the last text written; a write to a KF_CTRL file is only journaled.
enum { KF_VALUE, KF_CTRL };

struct keel_file {
	const char *name;
	int kind;
	// One byte more than the largest write, so a full 4096-byte write still fits with its NUL.
	char value[KEEL_VALUE_MAX];
};

static struct keel_file keel_files[] = {
	{ "kctrl", KF_CTRL }, { "mac_ctrl", KF_CTRL },
	{ "fc_ctrl", KF_CTRL }, { "dst_ctrl", KF_CTRL },
	{ "neighbor_ctrl", KF_CTRL }, { "mac_info", KF_VALUE },
	{ "conn_max", KF_VALUE }, { "malnet_up", KF_VALUE },
	{ "malnet_dw", KF_VALUE }, { "rtk", KF_VALUE },
	{ "qos_traffic", KF_VALUE },
	{ "monitor", KF_VALUE }, { "monitor2", KF_VALUE },
	/* the feature files are in keel_feature.c */
};
// Keeps a reading from seeing a value half overwritten by a concurrent write.
static DEFINE_MUTEX(files_lock);
static struct proc_dir_entry *keel_root;

char *keel_write_text(const char *name, const char __user *buf, size_t count)
{
	char *text;

	// Checked before copying, so an empty or oversized write allocates nothing.
	if (count == 0 || count > KEEL_WRITE_MAX)
		return ERR_PTR(-EINVAL);
	text = memdup_user_nul(buf, count);
	// Journaled with %s, so the journal line stops at the first NUL the writer sent; the caller
	// frees the copy.
	if (!IS_ERR(text))
		keel_journal_add("%s %s", name, text);
	return text;
}

static int keel_file_show(struct seq_file *m, void *v)
{
	struct keel_file *f = m->private;

	mutex_lock(&files_lock);
	seq_puts(m, f->value);
	mutex_unlock(&files_lock);
	return 0;
}

static int keel_file_open(struct inode *inode, struct file *file)
{
	return single_open(file, keel_file_show, kc_pde_data(inode));
}

static ssize_t keel_file_write(struct file *file, const char __user *buf,
			       size_t count, loff_t *ppos)
{
	struct keel_file *f = ((struct seq_file *)file->private_data)->private;
	char *text;

	text = keel_write_text(f->name, buf, count);
	if (IS_ERR(text))
		return PTR_ERR(text);
	if (f->kind == KF_VALUE) {
		mutex_lock(&files_lock);
		// Copies only up to the first NUL in the text, while the full count is still reported.
		kc_strscpy(f->value, text, sizeof(f->value));
		mutex_unlock(&files_lock);
	}
	kfree(text);
	return count;
}

KC_PROC_OPS(keel_file_ops, keel_file_open, seq_read, keel_file_write,
	    seq_lseek, single_release);

static struct keel_file *keel_file_find(const char *name)
{
	size_t i;

	for (i = 0; i < ARRAY_SIZE(keel_files); i++)
		if (!strcmp(keel_files[i].name, name))
			return &keel_files[i];
	// keel_files_defaults uses the result without a check, so each name it asks for must stay in
	// keel_files.
	return NULL;
}

static void keel_files_defaults(void)
{
	scnprintf(keel_file_find("conn_max")->value, KEEL_VALUE_MAX, "%d\n",
		  flows);
	scnprintf(keel_file_find("malnet_up")->value, KEEL_VALUE_MAX, "%s\n",
		  ifup ? ifup : "");
	scnprintf(keel_file_find("malnet_dw")->value, KEEL_VALUE_MAX, "%s\n",
		  ifdw ? ifdw : "");
	// fc_ctrl is a KF_CTRL file, so this text never changes after load; a negative cache_mb is
	// read as 0.
	scnprintf(keel_file_find("fc_ctrl")->value, KEEL_VALUE_MAX,
		  "{\"maxb\":%llu}\n",
		  (unsigned long long)max(cache_mb, 0) << 20);
}

static int __init keel_init(void)
{
	size_t i;
	int ret;

	keel_root = proc_mkdir("keel", NULL);
	if (!keel_root)
		return -ENOMEM;
	// Filled in before the files exist, so the first reading already shows these values.
	keel_files_defaults();
	for (i = 0; i < ARRAY_SIZE(keel_files); i++) {
		if (!proc_create_data(keel_files[i].name, 0644, keel_root,
				      &keel_file_ops, &keel_files[i])) {
			// Removes the folder together with every file created so far.
			proc_remove(keel_root);
			return -ENOMEM;
		}
	}
	ret = keel_feature_init(keel_root);
	if (!ret)
		ret = keel_drive_init(keel_root);
	if (ret) {
		proc_remove(keel_root);
		// Called after proc_remove because the feature files must be gone first. It is also
		// reached when keel_feature_init failed, which leaves st.import NULL.
		keel_feature_exit();
		return ret;
	}
	// Started last because the bus answers depend on keel_drive_init having run.
	ret = keel_bus_init();
	if (ret) {
		keel_drive_exit();
		proc_remove(keel_root);
		keel_feature_exit();
		return ret;
	}
	pr_info("keel: core up (ifup=%s ifdw=%s flows=%d cache_mb=%d)\n",
		ifup, ifdw, flows, cache_mb);
	return 0;
}

static void __exit keel_exit(void)
{
	// Tears down in the reverse order of keel_init, with the bus stopped before the files it
	// depends on are removed.
	keel_bus_exit();
	keel_drive_exit();
	proc_remove(keel_root);
	keel_feature_exit();
	/* a module still registered keeps pointers into itself: say so */
	if (keel_reg_active(KEEL_REG_XAPP) || keel_reg_active(KEEL_REG_XDN) ||
	    keel_reg_active(KEEL_REG_LOG))
		pr_err("keel: unloaded with registrations left\n");
}

module_init(keel_init);
module_exit(keel_exit);

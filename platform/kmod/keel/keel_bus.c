// SPDX-License-Identifier: GPL-2.0
/*
 * The core's answers on the message bus (vbus.ko), topic "keel/ctrl", from
 * test-drive data. keel.ko binds to the bus only when vbus.ko is loaded
 * first (as keelctl's start does); without it the core runs without these
 * answers.
 *
 * A request is a 10-byte head (u16 kind, u16 flag, u16 0, u16 payload
 * length, u16 0; host order) and its payload; the answer goes to the
 * sender's port with the request's sequence number, topic "keel/ctrl" and
 * the request's type: u16 status, u32 data length, the data.
 *   kind 0  host list: 26 bytes per host (MAC, IPv4, IPv6)
 *   kind 1  counters of the host whose MAC is the payload: 112 bytes, u64
 *           total pair at 0 and 8, u64 game pair at 96 and 104 (the bytes
 *           between are 0xee); status 1 for a host not in the list
 *   kind 2  category switch: payload 21 bytes, byte 19 the category (0,
 *           game), byte 20 on (1) or off (0); status 2 for another category
 *   kind 3  connection list: 64 bytes per connection
 *   a request that is too short, whose payload length does not fit, or of
 *   another kind: status 1
 *
 * /proc/keel_test/bus
 *   write  "host MAC IPV4 IPV6 TOT0 TOT1 GA0 GA1"   add a host (at most 16)
 *          "conn FAMILY SRC SPORT DST DPORT V63 MAC V45 V44 V42 C46 C54"
 *              add a connection (at most 16; the fields in the order keelctl
 *              conn prints them; addresses read in the family, IPv4 for a
 *              family other than 6; V.. and C.. the record's values at those
 *              offsets)
 *          "status N"   every answer carries status N (0 restores them)
 *          "reply normal|none|stray|cut"
 *              none: no answer; stray: first an answer with status 0 and no
 *              data under another sequence number, then the real one; cut:
 *              the last 10 bytes of the data are left out (the length still
 *              counts them)
 *          "clear"      no hosts, no connections, status 0, normal, game off
 *   read   "bus=0|1 status=N reply=MODE game=N hosts=N conns=N requests=N"
 * Every request is journalled: "bus keel/ctrl type=T len=N HEX" (the first
 * 40 bytes).
 */
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/seq_file.h>
#include <linux/uaccess.h>
#include <linux/inet.h>
#include <linux/if_ether.h>
#include "kcompat.h"
#include "vbus.h"
#include "keel_internal.h"

/* bound at load when vbus.ko is there (weak: keel.ko loads without it) */
extern typeof(vbus_subscribe) vbus_subscribe __weak;
extern typeof(vbus_unsubscribe) vbus_unsubscribe __weak;
extern typeof(vbus_unicast) vbus_unicast __weak;
/*
 * Their addresses are taken as data, which is a plain absolute relocation:
 * code that takes a weak symbol's address needs a GOT on arm64, whose
 * module loader refuses that relocation. Read with READ_ONCE so that the
 * compiler does not put the symbol back into the code.
 */
static typeof(&vbus_subscribe) bus_subscribe_fn = vbus_subscribe;
static typeof(&vbus_unsubscribe) bus_unsubscribe_fn = vbus_unsubscribe;
static typeof(&vbus_unicast) bus_unicast_fn = vbus_unicast;

#define BUS_TOPIC	"keel/ctrl"
#define BUS_HOSTS	16
#define BUS_CONNS	16
#define HOST_REC	26
#define COUNTERS_LEN	112
#define CONN_REC	64
#define REQ_HEAD	10
#define REPLY_HEAD	6
#define JOURNAL_BYTES	40

enum bus_reply { REPLY_NORMAL, REPLY_NONE, REPLY_STRAY, REPLY_CUT };
static const char *const reply_names[] = {
	[REPLY_NORMAL] = "normal", [REPLY_NONE] = "none",
	[REPLY_STRAY] = "stray", [REPLY_CUT] = "cut",
};

struct bus_host {
	u8 rec[HOST_REC];
	u64 tot[2], ga[2];
};

static struct {
	struct bus_host hosts[BUS_HOSTS];
	u8 conns[BUS_CONNS][CONN_REC];
	int n_hosts, n_conns;
	u16 status;
	enum bus_reply reply;
	int game;
	unsigned int requests;
} bus;
static DEFINE_SPINLOCK(bus_lock);	/* taken with bottom halves off */
static bool bus_bound;

static void put_u16(u8 *p, u16 v) { memcpy(p, &v, sizeof(v)); }
static void put_u32(u8 *p, u32 v) { memcpy(p, &v, sizeof(v)); }
static void put_u64(u8 *p, u64 v) { memcpy(p, &v, sizeof(v)); }
static u16 get_u16(const u8 *p) { u16 v; memcpy(&v, p, sizeof(v)); return v; }

static void bus_send(u32 portid, u32 seq, u32 type, const u8 *data, size_t len)
{
	struct vbus_msg msg = {
		.seq = seq, .topic = BUS_TOPIC, .type = type,
		.data = data, .data_len = len,
	};

	READ_ONCE(bus_unicast_fn)(portid, &msg);
}

/* Builds the answer's data into out (room for the largest); its length. */
static size_t bus_answer(const u8 *req, size_t len, u8 *out)
{
	u8 *data = out + REPLY_HEAD;
	u16 kind, plen, status = 0;
	size_t dlen = 0;
	int i;

	if (len < REQ_HEAD || (plen = get_u16(req + 6)) > len - REQ_HEAD) {
		status = 1;
		goto done;
	}
	kind = get_u16(req);
	switch (kind) {
	case 0:
		for (i = 0; i < bus.n_hosts; i++, dlen += HOST_REC)
			memcpy(data + dlen, bus.hosts[i].rec, HOST_REC);
		break;
	case 1:
		status = 1;
		for (i = 0; plen >= ETH_ALEN && i < bus.n_hosts; i++) {
			struct bus_host *h = &bus.hosts[i];

			if (memcmp(h->rec, req + REQ_HEAD, ETH_ALEN))
				continue;
			memset(data, 0xee, COUNTERS_LEN);
			put_u64(data, h->tot[0]);
			put_u64(data + 8, h->tot[1]);
			put_u64(data + 96, h->ga[0]);
			put_u64(data + 104, h->ga[1]);
			dlen = COUNTERS_LEN;
			status = 0;
			break;
		}
		break;
	case 2:
		if (plen < 21 || req[REQ_HEAD + 19] != 0)
			status = 2;
		else
			bus.game = req[REQ_HEAD + 20] ? 1 : 0;
		break;
	case 3:
		for (i = 0; i < bus.n_conns; i++, dlen += CONN_REC)
			memcpy(data + dlen, bus.conns[i], CONN_REC);
		break;
	default:
		status = 1;
	}
done:
	if (bus.status)
		status = bus.status;
	put_u16(out, status);
	put_u32(out + 2, dlen);
	return REPLY_HEAD + dlen;
}

static void keel_bus_cb(u32 portid, const struct vbus_msg *msg)
{
	size_t size = REPLY_HEAD + max(BUS_HOSTS * HOST_REC, BUS_CONNS * CONN_REC);
	int shown = min_t(int, msg->data_len, JOURNAL_BYTES);
	enum bus_reply reply;
	size_t len;
	u8 *out;

	keel_journal_add("bus %s type=%u len=%zu %*phN", msg->topic, msg->type,
			 msg->data_len, shown, msg->data);
	out = kzalloc(size, GFP_ATOMIC);
	if (!out)
		return;
	spin_lock_bh(&bus_lock);
	bus.requests++;
	reply = bus.reply;
	len = bus_answer(msg->data, msg->data ? msg->data_len : 0, out);
	spin_unlock_bh(&bus_lock);
	if (reply == REPLY_STRAY) {
		u8 empty[REPLY_HEAD] = { 0 };

		bus_send(portid, msg->seq + 1000, msg->type, empty, sizeof(empty));
	}
	if (reply == REPLY_CUT)
		len = len > REPLY_HEAD + 10 ? len - 10 : REPLY_HEAD;
	if (reply != REPLY_NONE)
		bus_send(portid, msg->seq, msg->type, out, len);
	kfree(out);
}

/* ---- /proc/keel_test/bus -------------------------------------------------------- */

static int parse_mac(const char *s, u8 mac[ETH_ALEN])
{
	return sscanf(s, "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx", &mac[0], &mac[1],
		      &mac[2], &mac[3], &mac[4], &mac[5]) == 6 ? 0 : -EINVAL;
}

static int bus_add_host(char *args)
{
	char mac[18], ip4[16], ip6[46];
	struct bus_host h = { 0 };
	unsigned long long v[4];

	if (sscanf(args, "%17s %15s %45s %llu %llu %llu %llu", mac, ip4, ip6,
		   &v[0], &v[1], &v[2], &v[3]) != 7 ||
	    parse_mac(mac, h.rec) ||
	    !in4_pton(ip4, -1, h.rec + 6, -1, NULL) ||
	    !in6_pton(ip6, -1, h.rec + 10, -1, NULL))
		return -EINVAL;
	h.tot[0] = v[0];
	h.tot[1] = v[1];
	h.ga[0] = v[2];
	h.ga[1] = v[3];
	spin_lock_bh(&bus_lock);
	if (bus.n_hosts == BUS_HOSTS) {
		spin_unlock_bh(&bus_lock);
		return -ENOSPC;
	}
	bus.hosts[bus.n_hosts++] = h;
	spin_unlock_bh(&bus_lock);
	return 0;
}

static int bus_addr(const char *s, u8 family, u8 out[16])
{
	if (family == 6)
		return in6_pton(s, -1, out, -1, NULL) ? 0 : -EINVAL;
	return in4_pton(s, -1, out, -1, NULL) ? 0 : -EINVAL;
}

static int bus_add_conn(char *args)
{
	char src[46], dst[46], mac[18];
	unsigned int family, v63, v45, v44;
	unsigned short sport, dport, v42;
	unsigned long long c46, c54;
	u8 rec[CONN_REC] = { 0 };

	if (sscanf(args, "%u %45s %hu %45s %hu %u %17s %u %u %hu %llu %llu",
		   &family, src, &sport, dst, &dport, &v63, mac, &v45, &v44,
		   &v42, &c46, &c54) != 12 ||
	    family > 255 || v63 > 255 || v45 > 255 || v44 > 255 ||
	    bus_addr(src, family, rec) || bus_addr(dst, family, rec + 16) ||
	    parse_mac(mac, rec + 32))
		return -EINVAL;
	put_u16(rec + 38, sport);
	put_u16(rec + 40, dport);
	put_u16(rec + 42, v42);
	rec[44] = v44;
	rec[45] = v45;
	put_u64(rec + 46, c46);
	put_u64(rec + 54, c54);
	rec[62] = family;
	rec[63] = v63;
	spin_lock_bh(&bus_lock);
	if (bus.n_conns == BUS_CONNS) {
		spin_unlock_bh(&bus_lock);
		return -ENOSPC;
	}
	memcpy(bus.conns[bus.n_conns++], rec, CONN_REC);
	spin_unlock_bh(&bus_lock);
	return 0;
}

static int bus_request(char *line)
{
	char *args = strim(line), *word = strsep(&args, " ");
	unsigned int n;
	int i;

	if (!strcmp(word, "host") && args)
		return bus_add_host(args);
	if (!strcmp(word, "conn") && args)
		return bus_add_conn(args);
	if (!strcmp(word, "status") && args) {
		if (kstrtouint(strim(args), 10, &n) || n > 0xffff)
			return -EINVAL;
		spin_lock_bh(&bus_lock);
		bus.status = n;
		spin_unlock_bh(&bus_lock);
		return 0;
	}
	if (!strcmp(word, "reply") && args) {
		for (i = 0; i < ARRAY_SIZE(reply_names); i++) {
			if (strcmp(strim(args), reply_names[i]))
				continue;
			spin_lock_bh(&bus_lock);
			bus.reply = i;
			spin_unlock_bh(&bus_lock);
			return 0;
		}
		return -EINVAL;
	}
	if (!strcmp(word, "clear") && !args) {
		spin_lock_bh(&bus_lock);
		bus.n_hosts = 0;
		bus.n_conns = 0;
		bus.status = 0;
		bus.reply = REPLY_NORMAL;
		bus.game = 0;
		spin_unlock_bh(&bus_lock);
		return 0;
	}
	return -EINVAL;
}

static int bus_show(struct seq_file *m, void *v)
{
	spin_lock_bh(&bus_lock);
	seq_printf(m, "bus=%d status=%u reply=%s game=%d hosts=%d conns=%d requests=%u\n",
		   bus_bound, bus.status, reply_names[bus.reply], bus.game,
		   bus.n_hosts, bus.n_conns, bus.requests);
	spin_unlock_bh(&bus_lock);
	return 0;
}

static int bus_open(struct inode *inode, struct file *file)
{
	return single_open(file, bus_show, NULL);
}

static ssize_t bus_write(struct file *file, const char __user *buf,
			 size_t count, loff_t *ppos)
{
	char *line;
	int ret;

	if (count == 0 || count > 512)
		return -EINVAL;
	line = memdup_user_nul(buf, count);
	if (IS_ERR(line))
		return PTR_ERR(line);
	ret = bus_request(line);
	kfree(line);
	return ret ? ret : (ssize_t)count;
}

KC_PROC_OPS(bus_ops, bus_open, seq_read, bus_write, seq_lseek, single_release);

int keel_bus_init(void)
{
	int ret;

	if (!proc_create("keel_test/bus", 0644, NULL, &bus_ops))
		return -ENOMEM;
	if (!READ_ONCE(bus_subscribe_fn))
		return 0;
	ret = READ_ONCE(bus_subscribe_fn)(BUS_TOPIC, keel_bus_cb);
	keel_journal_add("bus subscribe %s %d", BUS_TOPIC, ret);
	bus_bound = !ret;
	return 0;
}

void keel_bus_exit(void)
{
	if (bus_bound)
		READ_ONCE(bus_unsubscribe_fn)(BUS_TOPIC);
	bus_bound = false;
	remove_proc_entry("keel_test/bus", NULL);
}

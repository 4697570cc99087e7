#include "cm_holders.h"
#include "cm_report.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unistd.h>
#include <vector>

#include <openssl/crypto.h>

#include "cm_agent.h"
#include "cm_brutils.h"
#include "cm_clientlist.h"
#include "cm_lists.h"
#include "cm_rc.h"
#include "cm_wevent.h"
#include "cm_chanspec.h"
#include "cm_dwbfilter.h"
#include "cm_evjson.h"
#include "cm_files.h"
#include "cm_frame.h"
#include "cm_jsonpieces.h"
#include "cm_keys.h"
#include "cm_log.h"
#include "cm_sched.h"
#include "cm_sock.h"
#include "cm_staunits.h"
#include "cm_topology.h"
#include "cm_utils.h"
#include "cm_wifi.h"
#include "nvram.h"
#include "shared.h"

cm_reportBuilders cm_defaultBuilders()
{
	return {cm_prepareClientListMsg, cm_prepareStaListMsg, cm_readWeventPile, cm_saveWeventPile,
		cm_weventSent, cm_weventTaken, cm_needUpdateWiredClientlLst, cm_getNbrData, cm_updateNbrList, cm_handleReListUpdate,
		cm_handleAPListUpdate, cm_weventInFlight};
}

cm_reportBuilders cm_builders = cm_defaultBuilders();

namespace {

constexpr size_t kFileMax = 65536;
constexpr int kRadarTextMax = 1023;

// A mutex held for a scope.
class Hold {
public:
	explicit Hold(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
	~Hold() { pthread_mutex_unlock(m_); }
	Hold(const Hold &) = delete;
	Hold &operator=(const Hold &) = delete;

private:
	pthread_mutex_t *m_;
};

std::string setting(const char *key)
{
	return nvram_get_or_empty(key);
}

std::string unit_key(int unit, const char *name)
{
	char key[48];
	std::snprintf(key, sizeof(key), "wl%d_%s", unit, name);
	return key;
}

void add_text(json_object *obj, const char *key, const std::string &v)
{
	json_object_object_add(obj, key, json_object_new_string(v.c_str()));
}

std::string bounded(const char *text, size_t max)
{
	return text ? std::string(text, strnlen(text, max)) : std::string();
}

// The gate every report passes before it is built: the state allows TCP,
// a first session key is in place, the keys have not both run out (else
// the rekey state), a key is selectable.
bool report_gate(const char *caller)
{
	if (!cm_tcpSendAllowed(caller))
		return false;
	if (!cm_selectSessionKey(1)) {
		cm_log(caller, __LINE__, "no session key be selected\n");
		return false;
	}
	return true;
}

// An object of the members of a JSON object, each value as text.
json_object *as_text_members(json_object *src)
{
	json_object *out = json_object_new_object();
	if (!out || !src || !json_object_is_type(src, json_type_object))
		return out;
	json_object_object_foreach(src, k, v)
	{
		const char *t = v ? json_object_get_string(v) : "";
		json_object_object_add(out, k, json_object_new_string(t ? t : ""));
	}
	return out;
}

json_object *read_changed_locked()
{
	std::string text;
	if (!cm_readOwnFile(CM_CHANGED_CFG_FILE, CM_CHANGED_CFG_MAX, &text))
		return nullptr;
	json_object *o = json_tokener_parse(text.c_str());
	if (o && !json_object_is_type(o, json_type_object)) {
		json_object_put(o);
		return nullptr;
	}
	return o;
}

// Every change of the node's settings gets a stamp, in the order in which
// the changes reach changedConfigLock; a pending setting's stamp says
// which change left its value in /tmp/changed_cfg.json. Settings in the
// file from before the agent started have none and count as older than
// every change since. One sender at a time takes settings to the master
// (a status report that carries them, or a local change sent at once);
// a change that comes while another sends waits in the file and the
// sender takes it before it lets go, so no value overtakes a newer one on
// its way to the master. All of it under changedConfigLock.
struct PendingSettings {
	uint64_t seq = 0; // the last stamp handed out
	std::unordered_map<std::string, uint64_t> stamps;
	bool sending = false;  // a sender is at work
	bool deferred = false; // settings were left in the file for it
};
PendingSettings g_pending;

uint64_t stamp_of(const char *key)
{
	const auto it = g_pending.stamps.find(key);
	return it == g_pending.stamps.end() ? 0 : it->second;
}

bool write_changed_locked(json_object *o)
{
	if (json_object_object_length(o) == 0) {
		g_pending.stamps.clear();
		cm_removeOwnFile(CM_CHANGED_CFG_FILE);
		return true;
	}
	size_t len = 0;
	json_object_to_json_string_length(o, JSON_C_TO_STRING_PLAIN, &len);
	if (len > CM_CHANGED_CFG_MAX) {
		// Settings pile up while the master cannot take them: past the
		// bound the least recently changed go. A setting changed again
		// moves to the end, so the file is in the order of the changes.
		size_t dropped = 0;
		for (const cm_jsonLeaf &leaf : cm_jsonLeaves(o, 1)) {
			if (len <= CM_CHANGED_CFG_MAX)
				break;
			// At least the member goes; its comma may too.
			len -= std::min(len, cm_jsonMemberLen(leaf.path.back(), leaf.value, JSON_C_TO_STRING_PLAIN));
			json_object_object_del(o, leaf.path.back().c_str());
			++dropped;
		}
		CM_LOG("%zu least recently changed settings dropped, %s would pass %zu bytes\n", dropped,
		       CM_CHANGED_CFG_FILE, CM_CHANGED_CFG_MAX);
	}
	for (auto it = g_pending.stamps.begin(); it != g_pending.stamps.end();) {
		if (json_object_object_get_ex(o, it->first.c_str(), nullptr))
			++it;
		else
			it = g_pending.stamps.erase(it);
	}
	// Settings the master has not had stay, in memory when the file cannot
	// be written.
	return cm_keepOwnFile(CM_CHANGED_CFG_FILE, json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN), 0644);
}

// Puts the settings (texts) of the change stamped `stamp` into the file,
// each at its end. olderOnly: a setting whose pending value came from a
// later change keeps it. False when the file could not be written.
bool merge_changed_locked(json_object *settings, uint64_t stamp, bool olderOnly)
{
	json_object *file = read_changed_locked();
	if (!file)
		file = json_object_new_object();
	if (!file) {
		CM_LOG("fileRoot is NULL\n");
		return false;
	}
	json_object_object_foreach(settings, k, v)
	{
		if (olderOnly && json_object_object_get_ex(file, k, nullptr) && stamp_of(k) > stamp)
			continue;
		const char *t = v ? json_object_get_string(v) : "";
		json_object_object_del(file, k);
		json_object_object_add(file, k, json_object_new_string(t ? t : ""));
		g_pending.stamps[k] = stamp;
	}
	const bool written = write_changed_locked(file);
	if (!written)
		CM_LOG("Failed to write %s\n", CM_CHANGED_CFG_FILE);
	json_object_put(file);
	return written;
}

// The master has taken these settings from a change stamped `stamp` (or
// from a snapshot of the file taken when the last stamp was `stamp`): a
// pending value of no later change is older than or the same as what the
// master now holds, and leaves the file. sameValue: only when it is the
// value taken (a pending member that is null matches nothing).
void settle_changed(json_object *taken, uint64_t stamp, bool sameValue)
{
	if (!taken)
		return;
	Hold h(&changedConfigLock);
	json_object *file = read_changed_locked();
	if (!file)
		return;
	std::vector<std::string> done;
	json_object_object_foreach(taken, k, v)
	{
		json_object *cur = nullptr;
		if (!json_object_object_get_ex(file, k, &cur) || stamp_of(k) > stamp)
			continue;
		if (sameValue) {
			const char *was = json_object_get_string(cur);
			const char *now = json_object_get_string(v);
			if (!was || !now || std::strcmp(was, now) != 0)
				continue;
		}
		done.push_back(k);
	}
	if (!done.empty()) {
		for (const std::string &k : done)
			json_object_object_del(file, k.c_str());
		if (!write_changed_locked(file))
			CM_LOG("Failed to write %s\n", CM_CHANGED_CFG_FILE);
	}
	json_object_put(file);
}

// Under changedConfigLock: the sender's turn, or (another sender at work)
// false, and that sender takes what waits in the file before it ends.
bool take_turn_locked()
{
	if (g_pending.sending) {
		g_pending.deferred = true;
		return false;
	}
	g_pending.sending = true;
	return true;
}

// "<pos>cost>result" entries, whole entries only, at most max characters.
void cost_entries(std::string *out, size_t max, int pos, int cost, int result)
{
	char e[48];
	std::snprintf(e, sizeof(e), "<%d>%d>%d", pos, cost, result);
	if (out->size() + std::strlen(e) <= max)
		*out += e;
}

// The cost entries of n interfaces, at most 16 * n - 1 characters: the
// settings of the interface at pos are "trel_<kind><number(pos)>_cost" and
// its "_result". A setting that is missing leaves *cost or *result as the
// interface before it (or the list before) left it.
std::string cost_stat(const char *kind, size_t n, int (*number)(int), int *cost, int *result)
{
	std::string text;
	for (size_t pos = 0; pos < n; ++pos) {
		const int num = number(static_cast<int>(pos));
		char key[48];
		std::snprintf(key, sizeof(key), "trel_%s%d_cost", kind, num);
		if (nvram_get(key))
			*cost = nvram_get_int(key);
		std::snprintf(key, sizeof(key), "trel_%s%d_cost_result", kind, num);
		if (nvram_get(key))
			*result = nvram_get_int(key);
		cost_entries(&text, 16 * n - 1, static_cast<int>(pos), *cost, *result);
	}
	return text;
}

// The wireless interfaces' settings are named by band index, the Ethernet
// ports' by port number.
void add_cost_stat(json_object *r)
{
	int cost = -1, result = -1;
	const size_t radios = split_words(setting("wl_ifnames")).size();
	add_text(r, "lldp_wlc_cost_stat", cost_stat("wlc", radios, get_wlc_bandindex_by_unit, &cost, &result));
	const size_t ports = split_words(setting("eth_ifnames")).size();
	add_text(r, "lldp_eth_cost_stat", cost_stat("eth", ports, [](int port) { return port; }, &cost, &result));
}

void add_uplink(json_object *r)
{
	for (const cm_staUnit &u : cm_usedStaUnits()) {
		const char *band = cm_staBandSuffix(u.nband);
		if (!band)
			continue;
		char key[32];
		char bssid[18] = {0};
		if (get_pap_bssid(u.unit, bssid, sizeof(bssid)) && bssid[0]) {
			std::snprintf(key, sizeof(key), "pap%s", band);
			add_text(r, key, bounded(bssid, 17));
			std::snprintf(key, sizeof(key), "rssi%s", band);
			add_text(r, key, std::to_string(get_pap_rssi(u.unit)));
		}
		std::snprintf(key, sizeof(key), "sta%s", band);
		add_text(r, key, bounded(get_sta_hwaddr(u.unit), 17));
		char ssid[33] = {0};
		get_unit_ssid(u.unit, ssid, sizeof(ssid));
		std::snprintf(key, sizeof(key), "pap%s_ssid", band);
		add_text(r, key, bounded(ssid, 32));
		const char *mode = nvram_get(unit_key(u.unit, "mode").c_str());
		if (!mode || std::strcmp(mode, "wet") != 0) {
			std::snprintf(key, sizeof(key), "sta%s_traffic", band);
			add_text(r, key, cm_trafficMac(u.unit));
		}
	}
}

// The access-point members ("ap2g", ...) or their fronthaul forms.
void add_ap_members(json_object *r, bool fronthaul)
{
	const std::string list = setting("wl_ifnames").substr(0, 63);
	const std::vector<std::string> units = split_words(list);
	int n5 = 0;
	for (size_t i = 0; i < units.size(); ++i) {
		const int u = static_cast<int>(i);
		if (skip_wl_unit(u))
			continue;
		std::string ifname;
		if (fronthaul) {
			ifname = bounded(get_fh_ap_ifname_by_unit(u), 15);
		} else {
			char key[48];
			std::snprintf(key, sizeof(key), "wl%d.1_ifname", u);
			ifname = bounded(nvram_get(key), 15);
		}
		char *mac = get_hwaddr_by_ifname(ifname.c_str());
		if (!mac)
			continue;
		const std::string macText = mac;
		std::free(mac);
		const char *name = nullptr;
		switch (nvram_get_int(unit_key(u, "nband").c_str())) {
		case 2: name = "ap2g"; break;
		case 1: name = n5 == 0 ? "ap5g" : (n5 == 1 ? "ap5g1" : nullptr); ++n5; break;
		case 4: name = "ap6g"; break;
		default: break;
		}
		if (!name)
			continue;
		std::string ssid;
		if (fronthaul) {
			if (nvram_get_int("fh_ap_enabled") > 0 && nvram_get_int("dwb_band") == u &&
			    nvram_get_int("fh_ap_bss") < 1)
				ssid.clear();
			else
				ssid = bounded(get_fh_ap_ssid_by_unit(u), 32);
		} else {
			char buf[33] = {0};
			get_unit_ap_ssid(u, buf, sizeof(buf));
			ssid = bounded(buf, 32);
		}
		const std::string suffix = fronthaul ? "_fh" : "";
		add_text(r, (std::string(name) + suffix).c_str(), macText);
		add_text(r, (std::string(name) + "_ssid" + suffix).c_str(), ssid);
	}
}

void add_channels(json_object *r)
{
	json_object *cur = json_object_new_object();
	json_object *sel = json_object_new_object();
	if (!cur || !sel) {
		json_object_put(cur);
		json_object_put(sel);
		return;
	}
	const std::vector<std::string> units = split_words(setting("wl_ifnames"));
	for (size_t i = 0; i < units.size(); ++i) {
		const int u = static_cast<int>(i);
		if (skip_wl_unit(u))
			continue;
		int ch = 0, bw = 0, sb = 0;
		get_control_channel(u, &ch, &bw, &sb);
		json_object_object_add(cur, unit_key(u, "channel").c_str(), json_object_new_int(ch));
		json_object_object_add(cur, unit_key(u, "bw").c_str(), json_object_new_int(bw));
		json_object_object_add(cur, unit_key(u, "nctrlsb").c_str(), json_object_new_int(sb));
		if (nvram_get_int(unit_key(u, "sel_channel").c_str()) != 0) {
			json_object_object_add(sel, unit_key(u, "channel").c_str(),
					       json_object_new_int(nvram_get_int(unit_key(u, "sel_channel").c_str())));
			json_object_object_add(sel, unit_key(u, "bw").c_str(),
					       json_object_new_int(nvram_get_int(unit_key(u, "sel_bw").c_str())));
			json_object_object_add(sel, unit_key(u, "nctrlsb").c_str(),
					       json_object_new_int(nvram_get_int(unit_key(u, "sel_nctrlsb").c_str())));
		}
	}
	json_object_object_add(r, "cur_channel", cur);
	json_object_object_add(r, "sel_channel", sel);
}

// The client or station list report: T, its payload builder, whether a -1
// in the approved state is exempt from counting.
int list_report(int type, int (*build)(char *, int), bool approvedExempt, const char *label, const char *caller)
{
	if (!report_gate(caller))
		return 0;
	if (!build)
		return 0;
	std::unique_ptr<char[]> buf(new char[CM_REPORT_TEXT_MAX + 1]);
	buf[0] = '\0';
	const int len = build(buf.get(), CM_REPORT_TEXT_MAX + 1);
	if (len <= 0 || len > CM_REPORT_TEXT_MAX) {
		cm_log(caller, __LINE__, "no contenet of sta list\n");
		return 0;
	}
	return cm_reportExchange(type, std::string(buf.get(), strnlen(buf.get(), static_cast<size_t>(len))),
				 approvedExempt, cm_listLog(caller, label, false));
}

} // namespace

void cm_freePlain(char *plain)
{
	if (plain) {
		OPENSSL_cleanse(plain, std::strlen(plain));
		std::free(plain);
	}
}

char *cm_openSessionPayload(uint32_t lenNet, uint32_t crcNet, const unsigned char *payload)
{
	const uint32_t len = ntohl(lenNet);
	const bool unfit = !payload || len > static_cast<uint32_t>(CM_TCP_BUF_LEN);
	return cm_decryptSessionPayload(payload, len, ntohl(crcNet), unfit, __func__);
}

bool cm_reportText(json_object *obj, std::string *out, const char *caller)
{
	if (!obj) {
		cm_log(caller, __LINE__, "root is NULL\n");
		return false;
	}
	size_t len = 0;
	const char *text = json_object_to_json_string_length(obj, JSON_C_TO_STRING_PLAIN, &len);
	if (!text)
		return false;
	if (len > static_cast<size_t>(CM_REPORT_TEXT_MAX)) {
		cm_log(caller, __LINE__, "message too long (%zu), not sent\n", len);
		return false;
	}
	out->assign(text, len);
	return true;
}

namespace {

// One exchange, after the gate, whose text is built once the connection to
// the master stands (buildText returns false to send nothing; an empty
// text sends the bare header).
int report_exchange_built(int type, const std::function<bool(std::string *)> &buildText, bool approvedExempt,
			  const cm_exchangeLog &log, bool *sent)
{
	const char *caller = log.caller;
	if (sent)
		*sent = false;
	cm_keyPair kp;
	if (!cm_copySessionKeys(&kp)) {
		cm_log(caller, __LINE__, "no session key be selected\n");
		return 0;
	}
	const int r = cm_exchangeWithMasterBuilt(
		[&](std::vector<unsigned char> *out) {
			std::string text;
			if (!buildText(&text))
				return false;
			if (text.size() > static_cast<size_t>(CM_REPORT_TEXT_MAX)) {
				cm_log(caller, __LINE__, "message too long (%zu), not sent\n", text.size());
				return false;
			}
			if (text.empty()) {
				out->assign(TLV_HEADER_LEN, 0);
				tlv_write(out->data(), static_cast<uint32_t>(type), 0, 0);
				return true;
			}
			int msgLen = 0;
			unsigned char *msg = cm_aesEncryptMsg(kp.current, type, text.c_str(),
							      static_cast<int>(text.size() + 1), &msgLen);
			if (!msg) {
				cm_log(caller, __LINE__, "Failed to MALLOC() !!!\n");
				return false;
			}
			out->assign(msg, msg + msgLen);
			std::free(msg);
			return true;
		},
		approvedExempt, log, sent);
	cm_clearKeyPair(&kp);
	return r;
}

} // namespace

cm_exchangeLog cm_checkLog(const char *caller)
{
	cm_exchangeLog log;
	log.caller = caller;
	log.writeFail = cm_ioFail::ErrnoSpaced;
	log.readFail = cm_ioFail::ReadTcpMessage;
	return log;
}

cm_exchangeLog cm_listLog(const char *caller, const char *label, bool wevent)
{
	cm_exchangeLog log;
	log.caller = caller;
	log.sendLabel = label;
	// The client and station lists still read the master's replies after
	// a failed write; the wireless events stop there.
	log.writeFail = wevent ? cm_ioFail::ErrnoSpaced : cm_ioFail::SocketWrite;
	log.readAfterFailedWrite = !wevent;
	log.readFail = cm_ioFail::ErrnoSpaced;
	return log;
}

cm_exchangeLog cm_topologyLog(const char *caller)
{
	cm_exchangeLog log;
	log.caller = caller;
	log.writeFail = cm_ioFail::Errno;
	log.readFail = cm_ioFail::Errno;
	return log;
}

int cm_reportExchange(int type, const std::string &text, bool approvedExempt, const cm_exchangeLog &log, bool *sent)
{
	if (sent)
		*sent = false;
	if (!cm_tcpSendAllowed(log.caller))
		return 0;
	if (text.size() > static_cast<size_t>(CM_REPORT_TEXT_MAX)) {
		cm_log(log.caller, __LINE__, "message too long (%zu), not sent\n", text.size());
		return 0;
	}
	return report_exchange_built(
		type,
		[&text](std::string *out) {
			*out = text;
			return true;
		},
		approvedExempt, log, sent);
}

int cm_sendReport(int type, json_object *obj)
{
	std::string text;
	if (!cm_reportText(obj, &text, __func__))
		return 0;
	return cm_reportExchange(type, text, true, cm_sendPacketLog(type));
}

bool cm_writeChanspecFile(json_object *chanspec)
{
	Hold h(&chanspecLock);
	return cm_writeFileAtomic(CM_CHANSPEC_FILE, json_object_to_json_string_ext(chanspec, JSON_C_TO_STRING_PLAIN),
				  0644);
}

json_object *cm_readChangedConfig()
{
	Hold h(&changedConfigLock);
	return read_changed_locked();
}

void cm_mergeChangedConfig(json_object *config)
{
	if (!config || !json_object_is_type(config, json_type_object))
		return;
	JsonPtr settings(as_text_members(config));
	if (!settings)
		return;
	Hold h(&changedConfigLock);
	merge_changed_locked(settings.get(), ++g_pending.seq, false);
}

void cm_ackChangedConfig(json_object *sent)
{
	// Whatever was changed since: only the value the master received goes.
	settle_changed(sent, UINT64_MAX, true);
}

namespace {

// The status report, its pending settings read from the file as they stood
// when the last stamp was *snap; withPending false: none.
json_object *prepare_report(bool withPending, uint64_t *snap);

} // namespace

json_object *cm_prepareReportMsg()
{
	uint64_t snap = 0;
	return prepare_report(true, &snap);
}

namespace {

json_object *prepare_report(bool withPending, uint64_t *snap)
{
	json_object *r = json_object_new_object();
	if (!r) {
		CM_LOG("root is NULL\n");
		return nullptr;
	}
	add_text(r, "model_name", get_productid());
	add_text(r, "product_id", setting("productid"));
	add_text(r, "sw_mode", setting("sw_mode"));
	add_text(r, "alias", setting("cfg_alias"));
	json_object_object_add(r, "re_path", json_object_new_int(nvram_get_int("trel_path_stat")));
	json_object_object_add(r, "re_path_v3", json_object_new_int(nvram_get_int("trel_path_stat_v3")));
	const char *mac = get_lan_hwaddr();
	add_text(r, "mac", mac ? mac : "");
	add_text(r, "cfg_territory_code", setting("territory_code"));
	if (nvram_get_int("sw_mode") == 2 || nvram_get_int("re_mode") == 1) {
		add_uplink(r);
		add_cost_stat(r);
	}
	add_ap_members(r, false);
	add_ap_members(r, true);
	if (num_wl_bands.load() == 3 && is_dwb_enabled() == 1) {
		const char *b = get_dwb_bssid(num_wl_bands.load(), nvram_get_int("dwb_band"),
					      nvram_get_int("max_guest_index"));
		if (b && *b)
			add_text(r, "apdwb", bounded(b, 17));
	}
	char fw[33];
	std::snprintf(fw, sizeof(fw), "%s.%s_%s", setting("firmver").c_str(), setting("buildno").c_str(),
		      setting("extendno").c_str());
	add_text(r, "fwver", fw);
	std::string wired;
	if (cm_readOwnFile("/tmp/current_wired_client_list.json", kFileMax, &wired)) {
		json_object *w = json_tokener_parse(wired.c_str());
		if (w)
			json_object_object_add(r, "wired_mac", w);
	}
	const bool perCheck = curState.load() == CM_STATE_PERCHECK;
	{
		char chan[600] = {0};
		const int c = chmgmt_get_chan_info(chan, sizeof(chan));
		if (c == 1 || (c == 0 && !perCheck)) {
			CM_LOG("report channel information\n");
			add_text(r, "channel", bounded(chan, sizeof(chan) - 1));
		}
	}
	json_object_object_add(r, "cfg_bandnum", json_object_new_int(num_wl_bands.load()));
	add_channels(r);
	json_object *chanspec = json_object_new_object();
	if (chanspec) {
		if (cm_getChanspec(chanspec, 1)) {
			cm_writeChanspecFile(chanspec);
			json_object_object_add(r, "chanspec", chanspec);
		} else {
			json_object_put(chanspec);
		}
	}
	json_object *port = json_object_new_object();
	if (port) {
		if (get_wired_port_status(port))
			json_object_object_add(r, "wired_port", port);
		else
			json_object_put(port);
	}
	if (withPending) {
		JsonPtr changed;
		{
			Hold h(&changedConfigLock);
			*snap = g_pending.seq;
			changed.reset(read_changed_locked());
		}
		if (changed)
			json_object_object_add(r, "changed_config", as_text_members(changed.get()));
	}
	add_text(r, "nbr_version", setting("cfg_nbr_ver"));
	if (cm_builders.getNbrData) {
		char nbr[512] = {0};
		const int c = cm_builders.getNbrData(nbr, sizeof(nbr));
		if (c == 1 || (c == 0 && !perCheck)) {
			json_object *n = json_tokener_parse(bounded(nbr, sizeof(nbr) - 1).c_str());
			if (n) {
				CM_LOG("report neighbor information\n");
				json_object_object_add(r, "nbr_data", n);
			}
		}
	}
	return r;
}

using Paths = std::vector<std::vector<std::string>>;

// The REQ_CHANGED_CONFIG payload around settings (none: an empty object).
JsonPtr changed_payload(json_object *settings)
{
	JsonPtr p(json_object_new_object());
	if (!p)
		return p;
	const char *mac = get_lan_hwaddr();
	add_text(p.get(), "mac", mac ? mac : "");
	json_object_object_add(p.get(), "changed_config",
			       settings ? json_object_get(settings) : json_object_new_object());
	return p;
}

// How long the settings' own object may be in one REQ_CHANGED_CONFIG text.
size_t changed_room()
{
	JsonPtr p = changed_payload(nullptr);
	size_t len = 0;
	if (p)
		json_object_to_json_string_length(p.get(), JSON_C_TO_STRING_PLAIN, &len);
	return len >= 2 && len - 2 <= static_cast<size_t>(CM_REPORT_TEXT_MAX) ? CM_REPORT_TEXT_MAX - (len - 2) : 0;
}

// The members of src at the paths (settings: one key each), as an object.
JsonPtr members_at(json_object *src, const Paths &paths)
{
	JsonPtr o(json_object_new_object());
	for (const auto &path : paths) {
		json_object *v = nullptr;
		if (o && !path.empty() && json_object_object_get_ex(src, path.back().c_str(), &v))
			json_object_object_add(o.get(), path.back().c_str(), json_object_get(v));
	}
	return o;
}

// Sends the settings of pieces as REQ_CHANGED_CONFIG, one message each, in
// order, until one is not taken; an empty piece is sent only when it is the
// only one. Each piece the master takes is settled in the file (stamp and
// sameValue as settle_changed). The index of the first piece not taken
// (pieces.size() when all were).
size_t send_changed_pieces(const std::vector<cm_jsonPiece> &pieces, uint64_t stamp, bool sameValue,
			   const char *caller)
{
	for (size_t i = 0; i < pieces.size(); ++i) {
		if (pieces[i].paths.empty() && pieces.size() > 1)
			continue;
		JsonPtr payload = changed_payload(pieces[i].obj.get());
		std::string text;
		if (!cm_reportText(payload.get(), &text, caller) ||
		    cm_reportExchange(REQ_CHANGED_CONFIG, text, true, cm_sendPacketLog(REQ_CHANGED_CONFIG)) != 1)
			return i;
		settle_changed(pieces[i].obj.get(), stamp, sameValue);
	}
	return pieces.size();
}

// Sends what waits in /tmp/changed_cfg.json in REQ_CHANGED_CONFIG messages,
// least recently changed first, each taken message's settings out of the
// file unless changed since; settings too long for any message leave it.
// The sender's turn is held. False when the master did not take them all.
bool send_pending(const char *caller)
{
	uint64_t snap = 0;
	JsonPtr file;
	{
		Hold h(&changedConfigLock);
		snap = g_pending.seq;
		file.reset(read_changed_locked());
	}
	if (!file)
		return true;
	const size_t room = changed_room();
	Paths dropped;
	const std::vector<cm_jsonPiece> pieces =
		cm_splitJson(file.get(), 1, room, room, JSON_C_TO_STRING_PLAIN, &dropped);
	if (!dropped.empty()) {
		cm_log(caller, __LINE__, "%zu changed settings too long for any message, dropped\n", dropped.size());
		settle_changed(members_at(file.get(), dropped).get(), snap, true);
	}
	return send_changed_pieces(pieces, snap, true, caller) == pieces.size();
}

// Ends the sender's turn. Settings left in the file meanwhile go first
// while the master takes what is sent (reached); else they wait for the
// next report.
void end_turn(bool reached, const char *caller)
{
	for (;;) {
		{
			Hold h(&changedConfigLock);
			const bool again = reached && g_pending.deferred;
			g_pending.deferred = false;
			if (!again) {
				g_pending.sending = false;
				return;
			}
		}
		reached = send_pending(caller);
	}
}

// The status report's text. When its changed settings make it longer than
// one message holds, it carries those that fit; the others stay in the
// file for the REQ_CHANGED_CONFIG messages that follow the report.
bool status_text(json_object *report, std::string *text, const char *caller)
{
	size_t len = 0;
	json_object *cc = nullptr;
	json_object_to_json_string_length(report, JSON_C_TO_STRING_PLAIN, &len);
	if (len > static_cast<size_t>(CM_REPORT_TEXT_MAX) && json_object_object_get_ex(report, "changed_config", &cc)) {
		JsonPtr all(json_object_get(cc));
		// The report with no settings, the member kept in its place.
		json_object_object_add(report, "changed_config", json_object_new_object());
		json_object_to_json_string_length(report, JSON_C_TO_STRING_PLAIN, &len);
		const size_t firstRoom = len - 2 <= static_cast<size_t>(CM_REPORT_TEXT_MAX) ? CM_REPORT_TEXT_MAX - (len - 2) : 0;
		std::vector<cm_jsonPiece> pieces =
			cm_splitJson(all.get(), 1, firstRoom, changed_room(), JSON_C_TO_STRING_PLAIN, nullptr);
		if (pieces[0].paths.empty())
			json_object_object_del(report, "changed_config");
		else
			json_object_object_add(report, "changed_config", pieces[0].obj.release());
		cm_log(caller, __LINE__, "%zu of %d changed settings follow the report in REQ_CHANGED_CONFIG\n",
		       static_cast<size_t>(json_object_object_length(all.get())) - pieces[0].paths.size(),
		       json_object_object_length(all.get()));
	}
	return cm_reportText(report, text, caller);
}

// The text of a master's channel message (length and checksum in network
// order) under the session key; nullptr when there is no key, no payload
// (*empty set) or it does not open. Logs under caller's name.
Plain open_channel_text(uint32_t len, uint32_t crc, const unsigned char *payload, bool *empty, const char *caller)
{
	*empty = false;
	if (!cm_selectSessionKey(1)) {
		cm_log(caller, __LINE__, "no session key be selected\n");
		return nullptr;
	}
	if (ntohl(len) == 0) {
		cm_log(caller, __LINE__, "no infomation of wireless channel.\n");
		*empty = true;
		return nullptr;
	}
	return Plain(cm_openSessionPayload(len, crc, payload));
}

} // namespace

int cm_reportConnStatus()
{
	if (!report_gate(__func__))
		return 0;
	// The report carries the pending settings when it has the sender's
	// turn; else the sender at work takes them after its own.
	bool sender = false;
	{
		Hold h(&changedConfigLock);
		sender = take_turn_locked();
	}
	// Built only once the master is reached: building takes the changed
	// channel and neighbour texts from their change detectors and may
	// rewrite /tmp/chanspec_private.json, so a report built for a master
	// that cannot be reached would lose them for the next one.
	const char *fn = __func__;
	JsonPtr report;
	uint64_t snap = 0;
	const int r = report_exchange_built(
		REQ_RPT,
		[&](std::string *text) {
			report.reset(prepare_report(sender, &snap));
			text->clear();
			// Cannot go whole even without its changed settings: nothing
			// is sent and the settings wait for a report that can.
			return !report || status_text(report.get(), text, fn);
		},
		true, cm_checkLog(fn), nullptr);
	if (!sender)
		return r;
	bool reached = r == 1;
	if (reached) {
		json_object *sent = nullptr;
		if (report && json_object_object_get_ex(report.get(), "changed_config", &sent))
			settle_changed(sent, snap, true);
		// The settings that did not fit follow, each message taken out
		// of the file once the master has it; the rest wait for the
		// next report.
		reached = send_pending(fn);
	}
	end_turn(reached, fn);
	return r;
}

int cm_processRSP_RPT(int, cm_agentContext *, uint32_t, uint32_t len, uint32_t crc, cm_keyNegoState *,
		      const unsigned char *payload)
{
	bool empty = false;
	Plain text = open_channel_text(len, crc, payload, &empty, __func__);
	if (!text)
		return empty ? 1 : 0;
	cm_checkWirelessChannel(text.get());
	cm_updateStaBindingList(text.get());
	if (cm_builders.updateNbrList)
		cm_builders.updateNbrList(text.get());
	return 1;
}

int cm_processRSP_CHANSYNC(int fd, cm_agentContext *, uint32_t, uint32_t len, uint32_t crc, cm_keyNegoState *,
			   const unsigned char *payload)
{
	bool empty = false;
	Plain text = open_channel_text(len, crc, payload, &empty, __func__);
	if (!text && !empty)
		return 0;
	if (text)
		cm_checkWirelessChannel(text.get());
	unsigned char ack[TLV_HEADER_LEN];
	tlv_write(ack, ACK_CHANSYNC, 0, 0);
	if (!cm_writeAll(fd, ack, sizeof(ack)))
		CM_LOG("Failed to socket write() !!!\n");
	return 1;
}

int cm_reportClientList()
{
	return list_report(REQ_CLIENTLIST, cm_builders.clientList, false, "REQ_CLIENTLIST", __func__);
}

int cm_reportStaList()
{
	return list_report(REQ_STALIST, cm_builders.staList, true, "REQ_STALIST", __func__);
}

namespace {

// One wireless-event report at a time. Station events never wait for it:
// they take weventLock only, which a report holds only while it reads or
// rewrites the file, never while it talks to the master.
std::mutex g_weventTurn;

json_object *member_at(json_object *obj, const std::vector<std::string> &path)
{
	json_object *o = obj;
	for (const std::string &key : path) {
		json_object *next = nullptr;
		if (!o || !json_object_is_type(o, json_type_object) || !json_object_object_get_ex(o, key.c_str(), &next))
			return nullptr;
		o = next;
	}
	return o;
}

// Takes out of the file the events the master has (taken: leaves of the
// pile as it was read) where they are still as they were read; an event
// recorded since stays (weventLock held).
void settle_wevent_file(json_object *taken)
{
	JsonPtr now(cm_builders.weventPile ? cm_builders.weventPile() : nullptr);
	if (!now) {
		cm_removeOwnFile(CM_WCLIENTLIST_FILE);
		return;
	}
	for (const cm_jsonLeaf &leaf : cm_jsonLeaves(taken, 3)) {
		json_object *cur = member_at(now.get(), leaf.path);
		if (cur && json_object_equal(cur, leaf.value))
			cm_removeJsonPath(now.get(), leaf.path);
	}
	if (cm_jsonLeaves(now.get(), 3).empty())
		cm_removeOwnFile(CM_WCLIENTLIST_FILE);
	else if (cm_builders.saveWeventPile)
		cm_builders.saveWeventPile(now.get());
}

} // namespace

int cm_reportWirelessEvent()
{
	if (!cm_isTcpPacketAllowed() || !file_exists(CM_WCLIENTLIST_FILE))
		return 0;
	std::lock_guard<std::mutex> turn(g_weventTurn);
	if (!report_gate(__func__) || !cm_builders.weventPile)
		return 0;
	JsonPtr pile;
	{
		Hold h(&weventLock);
		pile.reset(cm_builders.weventPile());
		// From here until the exchange ends the master may get these
		// events: a leave recorded meanwhile is kept, not cancelled
		// against a join on its way.
		if (pile && cm_builders.weventInFlight)
			cm_builders.weventInFlight(pile.get(), true);
	}
	if (!pile)
		return 0;
	const cm_exchangeLog log = cm_listLog(__func__, "REQ_WEVENT", true);
	// One message of events: once it went out whole the master may hold
	// its joins, whether its answer comes in time, late or never; once the
	// master answered it has them all.
	JsonPtr taken(json_object_new_object());
	auto exchange = [&log, &taken](json_object *events, const std::string &text) {
		bool sent = false;
		const int r = cm_reportExchange(REQ_WEVENT, text, false, log, &sent);
		Hold h(&weventLock);
		if ((sent || r == 1) && cm_builders.weventSent)
			cm_builders.weventSent(events);
		if (r == 1 && cm_builders.weventTaken)
			cm_builders.weventTaken(events);
		if (r == 1 && taken)
			for (const cm_jsonLeaf &leaf : cm_jsonLeaves(events, 3))
				cm_copyJsonPath(taken.get(), leaf.path, leaf.value);
		return r;
	};
	int r = 1;
	const std::string whole = cm_jsonText(pile.get());
	bool settle = false;
	if (whole.size() <= static_cast<size_t>(CM_REPORT_TEXT_MAX)) {
		r = exchange(pile.get(), whole);
		settle = r == 1;
	} else {
		// More events than one message carries: as many whole messages as
		// they need, the stations of each taken out of the file once the
		// master has them.
		Paths dropped;
		const std::vector<cm_jsonPiece> pieces =
			cm_splitJson(pile.get(), 3, CM_REPORT_TEXT_MAX, CM_REPORT_TEXT_MAX,
				     JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE, &dropped);
		if (!dropped.empty()) {
			CM_LOG("%zu wireless events too long for any message, dropped\n", dropped.size());
			for (const auto &path : dropped)
				if (json_object *v = member_at(pile.get(), path))
					cm_copyJsonPath(taken.get(), path, v);
		}
		size_t sent = 0;
		for (const cm_jsonPiece &piece : pieces) {
			if (piece.paths.empty())
				continue;
			r = exchange(piece.obj.get(), cm_jsonText(piece.obj.get()));
			if (r != 1)
				break;
			++sent;
		}
		settle = r == 1 || sent > 0 || !dropped.empty();
	}
	Hold h(&weventLock);
	if (cm_builders.weventInFlight)
		cm_builders.weventInFlight(pile.get(), false);
	if (settle && taken)
		settle_wevent_file(taken.get());
	return r;
}

void cm_configChanged(const char *text)
{
	if (curState.load() != CM_STATE_PERCHECK) {
		CM_LOG("status is not under PERCHECK, can't send changed config out \n");
		return;
	}
	JsonPtr root(text ? json_tokener_parse(text) : nullptr);
	json_object *rc = nullptr, *config = nullptr;
	if (!root || !json_object_object_get_ex(root.get(), "rc", &rc) ||
	    !json_object_object_get_ex(rc, "config", &config) || !json_object_is_type(config, json_type_object))
		return;
	JsonPtr settings(as_text_members(config));
	if (!settings)
		return;
	// The change is in the file before it goes: a change the master holds
	// unanswered when the agent stops is sent again after the restart, and
	// the file never keeps an older value of a setting than the one sent.
	// Each setting leaves the file once the master has taken it.
	uint64_t stamp = 0;
	bool kept = false;
	{
		Hold h(&changedConfigLock);
		stamp = ++g_pending.seq;
		kept = merge_changed_locked(settings.get(), stamp, false);
		if (!take_turn_locked()) {
			// Another sender is at work: it takes the change after its
			// own settings, in order.
			CM_LOG("changed config waits for the settings being sent\n");
			return;
		}
	}
	// More settings than one message carries go in as many as they need.
	// Once the master has a setting of this change, an older value pending
	// in the file is of no use and goes.
	const size_t room = changed_room();
	Paths dropped;
	const std::vector<cm_jsonPiece> pieces =
		cm_splitJson(settings.get(), 1, room, room, JSON_C_TO_STRING_PLAIN, &dropped);
	if (!dropped.empty()) {
		CM_LOG("%zu changed settings too long for any message, dropped\n", dropped.size());
		settle_changed(members_at(settings.get(), dropped).get(), stamp, false);
	}
	size_t first = send_changed_pieces(pieces, stamp, false, __func__);
	const bool reached = first == pieces.size();
	if (!reached) {
		CM_LOG("changed config can't be sent successfully, keep it at local\n");
		if (!kept) {
			// The file could not take the change before it went: once
			// more now, without overtaking a later change.
			Hold h(&changedConfigLock);
			for (; first < pieces.size(); ++first)
				merge_changed_locked(pieces[first].obj.get(), stamp, true);
		}
	}
	end_turn(reached, __func__);
}

void cm_processRadarDetection()
{
	CM_LOG("Radar Detected...\n");
	char chan[256] = {0};
	if (chmgmt_get_chan_info(chan, sizeof(chan)) != 1)
		return;
	CM_LOG("channel information updated\n");
	JsonPtr payload(json_object_new_object());
	if (!payload)
		return;
	const char *mac = get_lan_hwaddr();
	add_text(payload.get(), "mac", mac ? mac : "");
	add_text(payload.get(), "channel", bounded(chan, sizeof(chan) - 1));
	json_object *chanspec = json_object_new_object();
	if (chanspec) {
		if (cm_getChanspec(chanspec, 0)) {
			cm_writeChanspecFile(chanspec);
			json_object_object_add(payload.get(), "chanspec", chanspec);
		} else {
			json_object_put(chanspec);
		}
	}
	const char *text = json_object_to_json_string_ext(payload.get(), JSON_C_TO_STRING_PLAIN);
	if (!text || std::strlen(text) > static_cast<size_t>(kRadarTextMax)) {
		CM_LOG("radar report too long, not sent\n");
		return;
	}
	CM_LOG("msg(%s)\n", text);
	if (cm_reportExchange(REQ_RADARDET, text, true, cm_sendPacketLog(REQ_RADARDET)) != 1)
		CM_LOG("Fail to send TCP packet!\n");
}

void cm_kickPeriodic()
{
	sched_kick_reports();
}

namespace {

void check_wired_clients()
{
	if (!cm_builders.needUpdateWiredClientList)
		return;
	JsonPtr array(json_object_new_array());
	if (array && cm_builders.needUpdateWiredClientList(array.get()) == 1)
		cm_reportConnStatus();
}

void report_status() { cm_reportConnStatus(); }
void report_wevent() { cm_reportWirelessEvent(); }
void report_stalist() { cm_reportStaList(); }
void report_clientlist() { cm_reportClientList(); }

struct Registrar {
	Registrar()
	{
		cm_registerTcpHandler(RSP_RPT, cm_processRSP_RPT);
		cm_registerTcpHandler(RSP_CHANSYNC, cm_processRSP_CHANSYNC);
		cm_periodic.reportStatus = report_status;
		cm_periodic.reportWevent = report_wevent;
		cm_periodic.reportStaList = report_stalist;
		cm_periodic.reportClientList = report_clientlist;
		cm_periodic.checkWiredClientList = check_wired_clients;
		cm_localEvents.reportConnStatus = cm_reportConnStatus;
		cm_localEvents.configChanged = cm_configChanged;
		cm_localEvents.processRadarDetection = cm_processRadarDetection;
	}
} g_registrar;

} // namespace

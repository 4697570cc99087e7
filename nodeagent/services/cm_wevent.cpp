#include "cm_wevent.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <strings.h>
#include <new>
#include <sstream>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cm_agent.h"
#include "cm_brutils.h"
#include "cm_dispatch.h"
#include "cm_evjson.h"
#include "cm_files.h"
#include "cm_ipc.h"
#include "cm_jsonpieces.h"
#include "cm_log.h"
#include "cm_rc.h"
#include "cm_utils.h"
#include "cm_wifi.h"
#include "nvram.h"
#include "shared.h"

namespace {

constexpr size_t kMaxIfname = 15;
constexpr size_t kMaxVsieHex = 255;

// weventLock held for a scope.
class WeventLock {
public:
	WeventLock() { pthread_mutex_lock(&weventLock); }
	~WeventLock() { pthread_mutex_unlock(&weventLock); }
	WeventLock(const WeventLock &) = delete;
	WeventLock &operator=(const WeventLock &) = delete;
};

std::string upper_mac(const unsigned char *e)
{
	char t[18];
	std::snprintf(t, sizeof(t), "%02X:%02X:%02X:%02X:%02X:%02X", e[0], e[1], e[2], e[3], e[4], e[5]);
	return t;
}

// True when mac is the parent AP of one of the node's usable units.
bool own_uplink(const std::string &mac)
{
	std::istringstream in(nvram_get_or_empty("wl_ifnames"));
	std::string word;
	for (int unit = 0; in >> word; ++unit) {
		if (skip_wl_unit(unit))
			continue;
		char pap[18] = {0};
		get_pap_bssid(unit, pap, sizeof(pap));
		if (pap[0] && strcasecmp(pap, mac.c_str()) == 0)
			return true;
	}
	return false;
}

json_object *station_entry(int64_t ts, int event, const std::string &ifname, const std::string &sta)
{
	json_object *e = json_object_new_object();
	if (!e)
		return nullptr;
	json_object_object_add(e, "ts", json_object_new_int64(ts));
	json_object_object_add(e, "event", json_object_new_int(event));
	const int sdn = get_sdn_idx_by_wl_ifname(ifname.c_str());
	if (sdn >= 0)
		json_object_object_add(e, "sdn_idx", json_object_new_int(sdn));
	json_object_object_add(e, "ifname", json_object_new_string(ifname.c_str()));
	char auth[32] = {0};
	check_wireless_auth_from_sdn(sta.c_str(), ifname.c_str(), auth, sizeof(auth));
	auth[sizeof(auth) - 1] = 0;
	json_object_object_add(e, "wifi_auth", json_object_new_string(auth));
	char mld[18] = {0};
	int active = -1;
	if (get_mld_mac_by_sta(ifname.c_str(), sta.c_str(), mld, sizeof(mld), &active) == 0) {
		mld[sizeof(mld) - 1] = 0;
		if (mld[0]) {
			json_object_object_add(e, "mld_mac", json_object_new_string(mld));
			json_object_object_add(e, "mlo_active", json_object_new_int(active));
		}
	}
	return e;
}

// The stations this run of the agent knows the master holds no join of:
// the master took a report whose entry of the station was its leave, and no
// join of it went out since (under weventLock). Of every other station the
// master may hold a join: one that went out and whose answer came late or
// never, or one reported before the agent was restarted. At most
// CM_MASTER_LEFT_MAX stations are remembered; a station past that is one the
// master may hold.
struct MasterStations {
	std::unordered_set<std::string> left;
	// Stations with a join in a report on its way (the report's own count
	// of them), taken as held until the report ends.
	std::unordered_map<std::string, int> inFlight;
	bool fullLogged = false;
	bool may_hold(const std::string &sta) const { return left.count(sta) == 0 || inFlight.count(sta) != 0; }
};
MasterStations g_master;

// The station entries (node, band, station) of a pile or a piece of it,
// with their event: calls fn(station, event) for each.
template <typename Fn> void each_station_event(json_object *pile, Fn fn)
{
	for (const cm_jsonLeaf &leaf : cm_jsonLeaves(pile, 3)) {
		if (leaf.path.size() != 3)
			continue;
		int event = 0;
		if (cm_eventId(cm_anyMember(leaf.value, "event"), &event))
			fn(leaf.path.back(), event);
	}
}

// The merge rule: an entry of the same event is replaced, a join after a
// leave replaces it, a leave after a join removes both only when the master
// is known to hold no join of the station (the join never went out: the
// two cost nothing), and replaces it otherwise (the master must see the
// station leave; an extra leave costs one entry, a lost one a station the
// master keeps forever). Every stored entry of the station is deleted; true
// when the new one is to be added.
bool merge_out(json_object *root, const std::string &sta, int event)
{
	const bool masterMayHold = g_master.may_hold(sta);
	bool add = true, rejoin = false;
	json_object_object_foreach(root, brKey, brObj)
	{
		(void)brKey;
		if (!brObj || !json_object_is_type(brObj, json_type_object))
			continue;
		json_object_object_foreach(brObj, bandKey, bandObj)
		{
			(void)bandKey;
			if (!bandObj || !json_object_is_type(bandObj, json_type_object))
				continue;
			json_object *entry = nullptr;
			if (!json_object_object_get_ex(bandObj, sta.c_str(), &entry))
				continue;
			int stored = 0;
			json_object *ev = cm_anyMember(entry, "event");
			if (ev && cm_eventId(ev, &stored) && stored != event) {
				if (event == CM_WEVENT_STA_JOIN && stored == CM_WEVENT_STA_LEAVE) {
					add = true;
					rejoin = true;
				} else if (!rejoin && !(event == CM_WEVENT_STA_LEAVE && masterMayHold)) {
					add = false;
				}
			}
			CM_LOG("delete sta (%s)\n", sta.c_str());
			json_object_object_del(bandObj, sta.c_str());
		}
	}
	return add;
}

// The object of name in parent, created when missing; nullptr when it
// cannot be created or the member is not an object.
json_object *child_object(json_object *parent, const char *name)
{
	json_object *o = nullptr;
	if (json_object_object_get_ex(parent, name, &o))
		return o && json_object_is_type(o, json_type_object) ? o : nullptr;
	o = json_object_new_object();
	if (o)
		json_object_object_add(parent, name, o);
	return o;
}

} // namespace

int cm_obAvailable()
{
	return nvram_get_int("cfg_obstatus") == 2 ? 1 : 0;
}

int cm_weventPacketProcess(const char *msg)
{
	int eid = 0;
	if (!cm_eventIdOf(msg, "wevent", "weventObj", &eid, __func__))
		return 0;
	switch (eid) {
	case CM_WEVENT_STA_JOIN:
	case CM_WEVENT_STA_LEAVE:
		cm_processWeventClient(msg);
		break;
	case CM_WEVENT_PROBE_REQ:
		if (cm_obAvailable())
			cm_processProbeReq(msg);
		break;
	case CM_WEVENT_RADAR:
		if (cm_localEvents.processRadarDetection)
			cm_localEvents.processRadarDetection();
		else
			CM_LOG("no radar report to send\n");
		break;
	default:
		CM_LOG("unknown event id\n");
		break;
	}
	return 1;
}

namespace {

// One station event, checked and looked up before weventLock is taken.
struct StationEvent {
	int64_t ts;
	int event;
	std::string sta, ifname, alias;
};

// The station event of a message: false (logged) when it lacks its
// members or is about the node's own uplink.
bool station_event(const char *msg, StationEvent *ev)
{
	ev->ts = cm_now();
	cm_jsonPtr root = cm_parseJson(msg);
	json_object *wevent = root ? cm_member(root.get(), "wevent", json_type_object) : nullptr;
	json_object *eidObj = cm_anyMember(wevent, "eid");
	json_object *macObj = cm_member(wevent, "mac_addr", json_type_string);
	json_object *ifObj = cm_member(wevent, "if_name", json_type_string);
	unsigned char e[6];
	if (!eidObj || !macObj || !ifObj || !cm_eventId(eidObj, &ev->event) ||
	    !ether_atoe(json_object_get_string(macObj), e) ||
	    static_cast<size_t>(json_object_get_string_len(ifObj)) > kMaxIfname ||
	    json_object_get_string_len(ifObj) == 0) {
		CM_LOG("no or invalid content\n");
		return false;
	}
	ev->sta = upper_mac(e);
	ev->ifname = json_object_get_string(ifObj);
	root.reset();

	if (own_uplink(ev->sta)) {
		CM_LOG("staMac(%s) is same, don't process it\n", ev->sta.c_str());
		return false;
	}
	char alias[16] = {0};
	if_nametoalias(ev->ifname.c_str(), alias, sizeof(alias));
	alias[sizeof(alias) - 1] = 0;
	ev->alias = alias;
	return true;
}

// Merges one event into the pile (file: whether the pile came from the
// file, where the merge rule applies). False when nothing could be added
// to a new pile.
bool merge_event(json_object *pile, bool file, const std::string &lanMac, const StationEvent &ev)
{
	if (file) {
		if (!merge_out(pile, ev.sta, ev.event))
			return true;
		json_object *br = child_object(pile, lanMac.c_str());
		json_object *band = br ? child_object(br, ev.alias.c_str()) : nullptr;
		json_object *entry = band ? station_entry(ev.ts, ev.event, ev.ifname, ev.sta) : nullptr;
		if (!br)
			CM_LOG("brMacObj is NULL!\n");
		else if (!band)
			CM_LOG("bandObj is NULL!\n");
		else if (!entry)
			CM_LOG("staObj is NULL!\n");
		else
			json_object_object_add(band, ev.sta.c_str(), entry);
		return true;
	}
	json_object *br = json_object_new_object();
	json_object *band = json_object_new_object();
	json_object *entry = station_entry(ev.ts, ev.event, ev.ifname, ev.sta);
	if (!br || !band || !entry) {
		json_object_put(br);
		json_object_put(band);
		json_object_put(entry);
		CM_LOG("can't create obj for wireless client\n");
		return false;
	}
	json_object_object_add(band, ev.sta.c_str(), entry);
	json_object_object_add(br, ev.alias.c_str(), band);
	json_object_object_add(pile, lanMac.c_str(), br);
	return true;
}

// Records station events in order: the pile is read once, every event is
// merged into it, and it is written once, all under weventLock, so a burst
// costs one rewrite of the file however large it has grown. 1 when the
// file was written.
int record_station_events(const std::vector<StationEvent> &events)
{
	if (events.empty())
		return 0;
	const std::string lanMac = std::string(get_lan_hwaddr()).substr(0, 31);
	WeventLock lock;
	cm_jsonPtr pile(cm_readWeventPile());
	if (pile && !json_object_is_type(pile.get(), json_type_object))
		pile.reset();
	bool fromFile = pile != nullptr, any = fromFile;
	for (const StationEvent &ev : events) {
		if (!pile)
			pile.reset(json_object_new_object());
		if (!pile) {
			CM_LOG("can't create obj for wireless client\n");
			continue;
		}
		if (merge_event(pile.get(), fromFile, lanMac, ev))
			any = true;
		// A new pile holds this event: the next ones meet it by the rule.
		fromFile = any;
		if (!any)
			pile.reset();
	}
	return any && pile && cm_saveWeventPile(pile.get()) ? 1 : 0;
}

bool is_station_event(const char *msg)
{
	cm_jsonPtr root = cm_parseJson(msg);
	json_object *wevent = root ? cm_member(root.get(), "wevent", json_type_object) : nullptr;
	int eid = 0;
	return wevent && cm_eventId(cm_anyMember(wevent, "eid"), &eid) &&
	       (eid == CM_WEVENT_STA_JOIN || eid == CM_WEVENT_STA_LEAVE);
}

} // namespace

int cm_processWeventClient(const char *msg)
{
	StationEvent ev;
	if (!station_event(msg, &ev))
		return 0;
	return record_station_events({ev});
}

void cm_weventPacketBatch(const std::vector<std::string> &msgs)
{
	// The station events of a run go into the file together; any other
	// event is handled in its place, after those before it are recorded.
	std::vector<StationEvent> pending;
	for (const std::string &msg : msgs) {
		if (is_station_event(msg.c_str())) {
			StationEvent ev;
			if (station_event(msg.c_str(), &ev))
				pending.push_back(std::move(ev));
			continue;
		}
		record_station_events(pending);
		pending.clear();
		cm_weventPacketProcess(msg.c_str());
	}
	record_station_events(pending);
}

json_object *cm_readWeventPile()
{
	std::string text;
	if (!cm_readOwnFile(CM_WCLIENT_LIST_FILE, CM_WCLIENT_LIST_MAX, &text))
		return nullptr;
	return cm_parseJson(text.c_str()).release();
}

bool cm_saveWeventPile(json_object *pile)
{
	std::string text = cm_jsonText(pile);
	if (text.size() > CM_WCLIENT_LIST_MAX) {
		// Events pile up while the master cannot take them: past the
		// bound the oldest go, so that the newest state of each station
		// still reaches it.
		std::vector<cm_jsonLeaf> leaves = cm_jsonLeaves(pile, 3);
		std::stable_sort(leaves.begin(), leaves.end(), [](const cm_jsonLeaf &a, const cm_jsonLeaf &b) {
			json_object *ta = cm_anyMember(a.value, "ts"), *tb = cm_anyMember(b.value, "ts");
			return (ta ? json_object_get_int64(ta) : 0) < (tb ? json_object_get_int64(tb) : 0);
		});
		const int flags = JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE;
		size_t len = text.size(), dropped = 0;
		for (const cm_jsonLeaf &leaf : leaves) {
			if (len <= CM_WCLIENT_LIST_MAX)
				break;
			// At least the member goes; its comma may too.
			len -= std::min(len, cm_jsonMemberLen(leaf.path.back(), leaf.value, flags));
			cm_removeJsonPath(pile, leaf.path);
			++dropped;
		}
		CM_LOG("%zu oldest wireless events dropped, %s would pass %zu bytes\n", dropped, CM_WCLIENT_LIST_FILE,
		       CM_WCLIENT_LIST_MAX);
		text = cm_jsonText(pile);
	}
	// Events the master has not had stay, in memory when the file cannot
	// be written.
	if (!cm_keepOwnFile(CM_WCLIENT_LIST_FILE, text, 0600)) {
		CM_LOG("can't write %s\n", CM_WCLIENT_LIST_FILE);
		return false;
	}
	return true;
}

void cm_weventSent(json_object *sent)
{
	// A join that went out may be held by the master from now on, whether
	// or not its answer ever comes.
	each_station_event(sent, [](const std::string &sta, int event) {
		if (event == CM_WEVENT_STA_JOIN)
			g_master.left.erase(sta);
	});
}

void cm_weventTaken(json_object *taken)
{
	each_station_event(taken, [](const std::string &sta, int event) {
		if (event == CM_WEVENT_STA_JOIN) {
			g_master.left.erase(sta);
		} else if (event == CM_WEVENT_STA_LEAVE && g_master.may_hold(sta)) {
			if (g_master.left.size() < CM_MASTER_LEFT_MAX) {
				g_master.left.insert(sta);
			} else if (!g_master.fullLogged) {
				CM_LOG("more than %zu stations left at the master, the leaves of the others are all kept\n",
				       CM_MASTER_LEFT_MAX);
				g_master.fullLogged = true;
			}
		}
	});
}

void cm_weventInFlight(json_object *events, bool on)
{
	each_station_event(events, [on](const std::string &sta, int event) {
		if (event != CM_WEVENT_STA_JOIN)
			return;
		if (on) {
			++g_master.inFlight[sta];
			return;
		}
		auto it = g_master.inFlight.find(sta);
		if (it != g_master.inFlight.end() && --it->second <= 0)
			g_master.inFlight.erase(it);
	});
}

void cm_weventForgetMasterForTest()
{
	g_master = MasterStations();
}

unsigned char *cm_extractTlvData(const unsigned char *data, int dataLen, int type, int *valueLen)
{
	if (valueLen)
		*valueLen = 0;
	if (!data || dataLen <= 0)
		return nullptr;
	int off = 0;
	while (off < dataLen) {
		if (dataLen - off < 2)
			return nullptr; // a header cut short
		const int t = data[off];
		const int len = data[off + 1];
		if (len > dataLen - off - 2)
			return nullptr; // a value that runs past the data
		if (t == type) {
			auto *v = static_cast<unsigned char *>(std::malloc(static_cast<size_t>(len) + 1));
			if (v) {
				std::memcpy(v, data + off + 2, static_cast<size_t>(len));
				v[len] = 0;
				if (valueLen)
					*valueLen = len;
				return v;
			}
		}
		off += len + 2;
	}
	return nullptr;
}

namespace {

struct Tlv {
	bool present = false;
	std::vector<unsigned char> value;
};

Tlv take_tlv(const unsigned char *data, int dataLen, int type)
{
	Tlv t;
	int len = 0;
	std::unique_ptr<unsigned char, decltype(&std::free)> v(cm_extractTlvData(data, dataLen, type, &len),
							       &std::free);
	if (v) {
		t.present = true;
		t.value.assign(v.get(), v.get() + len);
	}
	return t;
}

std::string hex_text(const std::vector<unsigned char> &v, size_t count)
{
	std::string out(2 * count + 1, '\0');
	hex2str(v.data(), &out[0], static_cast<int>(count));
	out.resize(2 * count);
	return out;
}

// A text TLV: up to its first NUL, at most max characters.
std::string text_tlv(const Tlv &t, size_t max)
{
	std::string s(t.value.begin(), t.value.end());
	s = s.substr(0, std::strlen(s.c_str()));
	return s.substr(0, max);
}

int be16(const Tlv &t)
{
	return t.value.size() == 2 ? (t.value[0] << 8 | t.value[1]) : 0;
}

} // namespace

std::string cm_buildOnboardingReport(int status, const char *lanMac, const std::function<void(json_object *node)> &fill)
{
	cm_jsonPtr root(json_object_new_object());
	json_object *node = json_object_new_object();
	if (!root || !node) {
		json_object_put(node);
		return "";
	}
	json_object_object_add(root.get(), "status", json_object_new_int(status));
	json_object_object_add(root.get(), lanMac ? lanMac : "", node);
	fill(node);
	return cm_jsonText(root.get());
}

std::string cm_buildProbeReqReport(const unsigned char *data, int dataLen, const char *lanMac)
{
	const Tlv id = take_tlv(data, dataLen, 3), mac = take_tlv(data, dataLen, 4),
		  model = take_tlv(data, dataLen, 5), rssi = take_tlv(data, dataLen, 6),
		  reboot = take_tlv(data, dataLen, 15), conn = take_tlv(data, dataLen, 16),
		  traffic = take_tlv(data, dataLen, 17), tcode = take_tlv(data, dataLen, 22),
		  misc = take_tlv(data, dataLen, 27);

	std::string idText, macText;
	if (id.present && id.value.size() >= 20)
		idText = hex_text(id.value, 20);
	else if (id.present)
		CM_LOG("identifier of %zu bytes is too short, not used\n", id.value.size());
	if (mac.present && mac.value.size() >= 6)
		macText = upper_mac(mac.value.data());
	else if (mac.present)
		CM_LOG("MAC of %zu bytes is too short, not used\n", mac.value.size());

	const bool miscFits = misc.present && misc.value.size() <= 63;
	if (misc.present && !miscFits)
		CM_LOG("misc info of %zu bytes is too long, left out\n", misc.value.size());

	std::string text = cm_buildOnboardingReport(0, lanMac, [&](json_object *node) {
		json_object_object_add(node, "mac", json_object_new_string(macText.c_str()));
		json_object_object_add(node, "id", json_object_new_string(idText.c_str()));
		json_object_object_add(node, "model_name", json_object_new_string(text_tlv(model, 31).c_str()));
		json_object_object_add(node, "rssi",
				       json_object_new_string(rssi.present ? hex_text(rssi.value, rssi.value.size()).c_str() : ""));
		json_object_object_add(node, "source", json_object_new_int(1));
		if (reboot.present && conn.present && traffic.present) {
			json_object_object_add(node, "reboot_time", json_object_new_int(be16(reboot)));
			json_object_object_add(node, "conn_timeout", json_object_new_int(be16(conn)));
			json_object_object_add(node, "traffic_timeout", json_object_new_int(be16(traffic)));
		}
		if (tcode.present)
			json_object_object_add(node, "tcode", json_object_new_string(text_tlv(tcode, 15).c_str()));
		if (miscFits)
			json_object_object_add(node, "misc_info",
					       json_object_new_string(hex_text(misc.value, misc.value.size()).c_str()));
	});
	if (text.size() > CM_PROBE_REPORT_MAX) {
		CM_LOG("onboarding report of %zu characters is too long, not sent\n", text.size());
		return "";
	}
	return text;
}

int cm_processProbeReq(const char *msg)
{
	cm_jsonPtr root = cm_parseJson(msg);
	if (!root) {
		CM_LOG("error for json parse\n");
		return 0;
	}
	json_object *wevent = cm_member(root.get(), "wevent", json_type_object);
	json_object *vsie = cm_member(wevent, "vsie", json_type_string);
	if (!vsie) {
		CM_LOG("vsieObj is null\n");
		return 0;
	}
	const std::string hex = std::string(json_object_get_string(vsie)).substr(0, kMaxVsieHex);
	root.reset();
	const size_t count = hex.size() / 2;
	std::vector<unsigned char> bytes;
	try {
		bytes.assign(count, 0);
	} catch (const std::bad_alloc &) {
		CM_LOG("memory allocate failed\n");
		return 0;
	}
	for (unsigned char c : hex)
		if (!is_hex_digit(c)) {
			CM_LOG("vsie is not hexadecimal, dropped\n");
			return 0;
		}
	if (count == 0 || !str2hex(hex.c_str(), bytes.data(), static_cast<int>(hex.size())))
		return 0;

	const std::string lanMac = std::string(get_lan_hwaddr()).substr(0, 31);
	const std::string report = cm_buildProbeReqReport(bytes.data(), static_cast<int>(count), lanMac.c_str());
	if (report.empty() || !cm_obAvailable())
		return 0;
	if (!cm_sendTcpPacket(REQ_ONBOARDING, report.c_str())) {
		CM_LOG("Fail to send TCP packet!\n");
		return 0;
	}
	return 1;
}

int cm_prepareStaListMsg(char *buf, int size)
{
	if (!buf || size <= 0 || !wl_sta_list(buf, size))
		return 0;
	return static_cast<int>(strnlen(buf, static_cast<size_t>(size)));
}

int cm_prepareWeventMsg(char *buf, int size)
{
	if (!buf || size <= 0)
		return 0;
	cm_jsonPtr o(cm_readWeventPile());
	if (!o)
		return 0;
	const std::string out = cm_jsonText(o.get());
	if (out.size() >= static_cast<size_t>(size)) {
		CM_LOG("wireless events of %zu bytes do not fit in %d, not sent\n", out.size(), size);
		return 0;
	}
	std::memcpy(buf, out.c_str(), out.size() + 1);
	return static_cast<int>(out.size());
}

namespace {

struct Registrar {
	Registrar()
	{
		cm_registerIpcHandler("wevent", cm_weventPacketProcess);
		cm_registerIpcBatchHandler("wevent", cm_weventPacketBatch);
	}
} g_registrar;

} // namespace

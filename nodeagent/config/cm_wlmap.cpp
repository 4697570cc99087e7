// The master's per-band Wi-Fi settings on the node's own radios: station
// (wlc) and fronthaul keys, WEP key copy, smart-connect band copy and the
// fronthaul network names of the 5 and 6 GHz radios.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cm_agent.h"
#include "cm_bandunit.h"
#include "cm_cfgapply.h"
#include "cm_cfgapply_int.h"
#include "cm_cfgtables.h"
#include "cm_dwbfilter.h"
#include "cm_log.h"
#include "cm_utils.h"
#include "nvram.h"
#include "shared.h"

namespace {

std::string cut(const std::string &s, size_t n)
{
	// Keeps at most n characters.
	return s.size() > n ? s.substr(0, n) : s;
}

bool holds(const std::string &s, const char *part)
{
	return s.find(part) != std::string::npos;
}

std::string unit_prefix(int unit, const char *rest)
{
	return "wl" + std::to_string(unit) + rest;
}

void log_change(const std::string &key, const std::string &from, const std::string &to)
{
	// Both values pass through cm_loggableValue with the key, so the key decides what is shown.
	CM_APPLY_LOG("change the value of %s (%s->%s)\n", key.c_str(),
		     cm_loggableValue(key.c_str(), from.c_str()), cm_loggableValue(key.c_str(), to.c_str()));
}

// The converted auth mode or crypto for the node's band of the unit; false
// when no conversion applies.
bool authentication_convert(int unit, const std::string &param, const std::string &masterAuth,
			    std::string *out)
{
	// The node's unit decides the direction: nband 4 converts the master value to that band's
	// rules, any other nband away from them; a master sae on a non-4 unit gives auth_mode_x
	// psk2sae and crypto aes, and a master psk2 on a band-4 unit gives sae and aes.
	const bool sixG = nvram_get_int(unit_prefix(unit, "_nband").c_str()) == 4;
	// other covers every master mode except open, owe and sae, so on a band-4 unit a master sae is
	// not converted and the call returns false.
	const bool other = masterAuth != "open" && masterAuth != "owe" && masterAuth != "sae";
	const char *msg = nullptr;
	if (!sixG) {
		if (masterAuth == "sae" && param == "auth_mode_x") {
			*out = "psk2sae";
			msg = "6G -> 2.4,5G, auth_mode_x sae -> psk2sae\n";
		} else if (masterAuth == "owe" && param == "auth_mode_x") {
			*out = "open";
			msg = "6G -> 2.4,5G, auth_mode_x owe -> open\n";
		} else if (masterAuth == "sae" && param == "crypto") {
			*out = "aes";
			msg = "6G -> 2.4G,5G, auth_mode_x sae, crypto -> aes\n";
		} else if (masterAuth == "owe" && param == "crypto") {
			*out = "";
			msg = "6G -> 2.4G,5G, auth_mode_x owe, crypto -> \"\"\n";
		}
	} else {
		if (masterAuth == "open" && param == "auth_mode_x") {
			*out = "owe";
			msg = "2.4,5G -> 6G, auth_mode_x open -> owe\n";
		} else if (other && param == "auth_mode_x") {
			*out = "sae";
			msg = "2.4,5G -> 6G, auth_mode_x ??? -> sae\n";
		} else if (masterAuth == "open" && param == "crypto") {
			*out = "aes";
			msg = "2.4,5G -> 6G,  auth_mode_x open, crypto -> aes\n";
		} else if (other && param == "crypto") {
			*out = "aes";
			msg = "2.4,5G -> 6G, auth_mode_x ???, crypto -> aes\n";
		}
	}
	// With no match, e.g. a master open on a non-4 unit or a param other than these two, the
	// master value is used as it is.
	if (!msg)
		return false;
	cm_log("authentication_convert", __LINE__, "%s", msg);
	return true;
}

// The longest value a station setting holds: a network name has at most 32
// octets, a pass phrase 63 characters or 64 hexadecimal digits; the other
// station settings hold what the settings store holds.
size_t station_value_room(const std::string &param)
{
	if (param == "ssid")
		return 32;
	if (param == "wpa_psk")
		return 64;
	// npos means no limit: no value is longer, so the length check never refuses other params.
	return std::string::npos;
}

void set_logged(const std::string &key, const std::string &value)
{
	cm_applySet(key.c_str(), value.c_str());
	CM_APPLY_LOG("nvram set %s=%s\n", key.c_str(), cm_loggableValue(key.c_str(), value.c_str()));
}

} // namespace

// Handles a master key of the form wl<n>_<param> whose param is in the wlc table, writing the
// value to the node's station (wlc) key and fronthaul key. Returns false when the key is not of
// that form or the param is unknown; true once the key is handled, even if nothing was written.
// Change flags are raised through st.setAll except in the quiet cases.
bool cm_mapWirelessParam(cm_applyState &st, const char *keyText, const char *valueText)
{
	const std::string key(keyText), value(valueText);
	const size_t us = key.find('_');
	if (us == std::string::npos)
		return false;
	const std::string prefix = key.substr(0, us);
	// wl0.1_ssid and wlx_ssid are rejected; digits may sit only at positions 2 to 4, so wl1_ssid
	// gives n 1 and wl1234_ssid is refused.
	if (prefix.find('.') != std::string::npos || prefix.size() < 3 || prefix.compare(0, 2, "wl") != 0)
		return false;
	for (size_t i = 2; i < prefix.size(); ++i)
		if (!std::isdigit(static_cast<unsigned char>(prefix[i])) || i > 4)
			return false;
	const int n = std::atoi(prefix.c_str() + 2);
	const std::string param = key.substr(us + 1);
	const wlc_param *row = cm_findWlcParam(param.c_str());
	if (!row)
		return false;
	CM_APPLY_LOG("found (%s), need to process later\n", key.c_str());

	std::string S, A;
	// In mesh the station key uses n's band index and the fronthaul key the unit holding master
	// band n; a node whose wlc_band is n writes wlc_ and wl<n>.1_; any other node writes only
	// wl<n>_.
	if (st.meshMapping) {
		// A band the node lacks has no station or fronthaul keys to write;
		// each side is written when the node has its own.
		const int b = get_wlc_bandindex_by_unit(n);
		const int u = get_unit_by_cap_band(st.cfgRoot, n, st.cfgbandType, st.cfgbandVer);
		if (b >= 0)
			S = "wlc" + std::to_string(b) + "_";
		if (u >= 0)
			A = unit_prefix(u, ".1_");
	} else if (nvram_get_int("wlc_band") == n) {
		S = "wlc_";
		A = unit_prefix(n, ".1_");
	} else {
		A = unit_prefix(n, "_");
	}

	// Station side.
	if (!S.empty()) {
		// The station key takes the row's alias when there is one; the fronthaul key always takes
		// param.
		const std::string KS = S + (row->alias ? row->alias : param);
		std::string sv = value;
		// With these conditions met, a master Home_dwb for the band-kind-3 station ssid is written
		// as Home: the last four characters are dropped.
		if (param == "ssid" && st.cfgbandVer > 1 && st.cfgbandType == 3) {
			const int bt = nvram_get_int("band_type");
			const std::string k3 = "wlc" + std::to_string(get_unit_by_band_kind(3)) + "_ssid";
			if ((bt == 2 || bt == 4) && holds(value, "_dwb") && KS == k3 &&
			    nvram_get_int("dwb_mode") != 0)
				sv = value.substr(0, value.size() - 4);
		}
		// A station key is written only when it already exists, is crypto, or starts with wlc2 or
		// wlc3.
		const bool may = cm_hasSetting(KS) || param == "crypto" || KS.compare(0, 4, "wlc2") == 0 ||
				 KS.compare(0, 4, "wlc3") == 0;
		const std::string cur = cm_setting(KS);
		const size_t room = station_value_room(param);
		// Values longer than 32 (ssid) or 64 (wpa_psk) characters are refused whole; a
		// 33-character network name writes nothing on the station side, and the fronthaul side
		// still runs.
		if (may && sv.size() > room) {
			// A value cut short would leave the uplink with a network name
			// or pass phrase that is not the master's: refuse it whole.
			CM_APPLY_LOG("value for %s longer than %zu characters, not set\n", KS.c_str(), room);
		} else if (may && sv != cur && Is_dwb_para(st.cfgRoot, S.c_str(), KS.c_str()) == 0) {
			log_change(KS, cur, sv);
			int bandnum = 0;
			json_object *bn = nullptr;
			const bool hasBandnum = json_object_object_get_ex(st.cfgRoot, "cfg_bandnum", &bn);
			if (hasBandnum)
				bandnum = json_object_get_int(bn);
			// For this product, a wlc1_ change with smart connect on and the master's cfg_bandnum
			// below num_wl_bands is written without raising the change flags.
			if (cm_setting("productid") == CM_WLC1_QUIET_PRODUCT && holds(KS, "wlc1_") &&
			    nvram_get_int("smart_connect_x") > 0 && hasBandnum && bandnum < num_wl_bands) {
				CM_APPLY_LOG(" wlc1_ changed but set wlChanged = 0\n");
			} else {
				st.setAll();
				CM_APPLY_LOG("cfgChanged = 1, changed = 1, wlChanged = 1\n");
			}
			cm_applySet(KS.c_str(), sv.c_str());
		}
	}

	// Access-point side.
	if (A.empty()) {
		// Without a fronthaul unit the station write alone completes the key, and no WEP mark is
		// set.
		CM_APPLY_LOG("no local unit for %s\n", key.c_str());
		return true;
	}
	const std::string KA = A + param;
	const std::string cur = cm_setting(KA);
	// An unchanged fronthaul value also returns before the WEP mark, so cm_copyWepKeys copies only
	// for units whose key settings changed.
	if (value == cur)
		return true;
	if (Is_dwb_para(st.cfgRoot, A.c_str(), KA.c_str()) == 0) {
		std::string converted;
		const std::string authKey = unit_prefix(n, "_auth_mode_x");
		json_object *m = nullptr;
		bool done = false;
		// The master's wl<n>_auth_mode_x from the same section, cut to 15 characters, decides the
		// conversion; n is the master's unit number, not the local one.
		if ((param == "crypto" || param == "auth_mode_x") && st.section &&
		    json_object_object_get_ex(st.section, authKey.c_str(), &m) && m) {
			const std::string M = cut(json_object_get_string(m) ? json_object_get_string(m) : "", 15);
			if (authentication_convert(n, param, M, &converted)) {
				done = true;
				// A converted value equal to the current one writes nothing and raises no flag;
				// the master's own value is never written in this case.
				if (converted != cur) {
					st.setAll();
					log_change(KA, cur, converted);
					cm_applySet(KA.c_str(), converted.c_str());
				}
			}
		}
		if (!done) {
			json_object *bv = nullptr;
			const bool hasBandVer = json_object_object_get_ex(st.cfgRoot, "bandindex_version", &bv);
			const int bt = nvram_get_int("band_type");
			const int B = st.cfgbandType;
			// Quiet cases write the value without a log line or change flags; they need
			// bandindex_version to be present and certain pairs of the node's band_type and the
			// master's cfgbandType, e.g. wl2.1_ssid with band_type 3 and cfgbandType 13.
			const bool quiet =
				hasBandVer &&
				(((KA == "wl2.1_ssid" || KA == "wl2.1_closed") &&
				  (((bt == 2 || bt == 4) && B == 19) || (bt == 3 && (B == 13 || B == 29)))) ||
				 (KA == "wl1.1_ssid" && (B == 3 || B == 19) && nvram_get_int("wl1_nband") == 1 &&
				  bt == 4));
			if (quiet) {
				cm_applySet(KA.c_str(), value.c_str());
			} else {
				log_change(KA, cur, value);
				st.setAll();
				CM_APPLY_LOG("cfgChanged = 1, changed = 1, wlChanged = 1\n");
				cm_applySet(KA.c_str(), value.c_str());
			}
		}
	}
	// Marks units 0 to 2 whose WEP key settings changed, for cm_copyWepKeys.
	if ((param == "key" || param == "key1" || param == "key2" || param == "key3" || param == "key4") &&
	    n >= 0 && n <= 2)
		st.wepMark[n] = true;
	return true;
}

// For each marked unit, copies the active WEP key to the station side's wep_key; the active index
// j is read from the unit's key setting, so wl0_key 2 copies wl0_key2. In mesh the station key is
// wlc<i>_wep_key. Runs after cm_mapWirelessParam has set the marks.
void cm_copyWepKeys(cm_applyState &st)
{
	for (int i = 0; i < 3; ++i) {
		if (!st.wepMark[i])
			continue;
		std::string S, A;
		if (st.meshMapping) {
			S = "wlc" + std::to_string(i) + "_";
			A = unit_prefix(i, ".1_");
		} else if (nvram_get_int("wlc_band") == i) {
			S = "wlc_";
			A = unit_prefix(i, ".1_");
		} else {
			A = unit_prefix(i, "_");
		}
		const int j = nvram_get_int((A + "key").c_str());
		const std::string source = A + "key" + std::to_string(j);
		const std::string target = S + "wep_key";
		cm_applySet(target.c_str(), cm_setting(source).c_str());
		CM_APPLY_LOG("set %s as %s\n", target.c_str(), source.c_str());
	}
}

// When smart_connect_x is positive, copies each wlc-table parameter except macmode and maclist_x
// between bands. Value 2 copies band kind 2 to master cap band 2 (with three or more bands only);
// 3 copies kind 0 to kind 2; mesh with any other value copies kind 0 to kind 2 and wlc0 to wlc1;
// the remaining values copy kind 0 to kind 2 and, on three-band nodes, to cap band 2.
void cm_copySmartConnectParams(cm_applyState &st)
{
	const std::string scText = cm_setting("smart_connect_x");
	const int sc = std::atoi(scText.c_str());
	if (scText.empty() || sc <= 0)
		return;
	const int k0 = get_unit_by_band_kind(0);
	const int k2 = get_unit_by_band_kind(2);
	const int c2 = get_unit_by_cap_band(st.cfgRoot, 2, st.cfgbandType, st.cfgbandVer);
	const bool three = num_wl_bands >= 3;
	auto copy = [](const std::string &from, const std::string &to) {
		set_logged(to, cm_setting(from));
	};
	// A band the node lacks has no keys: only the copies between the
	// node's own units are made.
	auto copyUnits = [&copy](int from, int to, const char *rest, const std::string &p) {
		if (from >= 0 && to >= 0)
			copy(unit_prefix(from, rest) + p, unit_prefix(to, rest) + p);
	};
	for (const wlc_param *row = wlc_param_table; row->name; ++row) {
		const std::string p = row->name;
		if (p == "macmode" || p == "maclist_x")
			continue;
		const std::string x = row->alias ? row->alias : p;
		if (sc == 2 && st.meshMapping) {
			if (!three)
				continue;
			copyUnits(k2, c2, ".1_", p);
			// The station copy is made only when the source wlc key exists.
			if (cm_hasSetting("wlc1_" + x))
				copy("wlc1_" + x, "wlc2_" + x);
		} else if (sc == 2) {
			if (three)
				copyUnits(k2, c2, "_", p);
		} else if (st.meshMapping) {
			copyUnits(k0, k2, ".1_", p);
			if (cm_hasSetting("wlc0_" + x))
				copy("wlc0_" + x, "wlc1_" + x);
		} else if (sc == 3) {
			copyUnits(k0, k2, "_", p);
		} else {
			copyUnits(k0, k2, "_", p);
			if (three)
				copyUnits(k0, c2, "_", p);
		}
	}
}

namespace {

// Sets wl<k6>.1_closed from 1 to 0; any other value is left as it is.
void hidden6Reset(int k6)
{
	if (k6 < 0)
		return;
	const std::string h6 = unit_prefix(k6, ".1_closed");
	if (cm_setting(h6) == "1")
		cm_applySet(h6.c_str(), "0");
}

// Makes the band-kind-6 fronthaul name the kind-2 name plus _6G (_6G_dwb in dwb mode), cut to 62
// characters. A current name that matches the kind-2 name as a prefix, or whose base before the
// suffix differs from it, is rewritten: with kind 2 named Home, Home and Work_6G become Home_6G,
// while Home_6G stays.
void ssid6(int k6, int k2)
{
	if (k6 < 0 || k2 < 0)
		return;
	const bool dwb = nvram_get_int("dwb_mode") != 0;
	const std::string suffix = dwb ? "_6G_dwb" : "_6G";
	const std::string K6 = unit_prefix(k6, ".1_ssid");
	const std::string S6 = cm_setting(K6);
	const std::string S5 = cm_setting(unit_prefix(k2, ".1_ssid"));
	size_t n = S6.size();
	if (dwb)
		n = n >= 4 ? n - 4 : 0;
	const std::string want = cut(S5 + suffix, 62);
	if (S6.compare(0, n, S5, 0, n) == 0 && S5.size() >= n) {
		cm_applySet(K6.c_str(), want.c_str());
		return;
	}
	bool hasBase = false;
	std::string base;
	if (!dwb && holds(S6, "_6G")) {
		hasBase = true;
		base = S6.substr(0, S6.size() - 3);
	} else if (dwb && holds(S6, "_6G_dwb")) {
		hasBase = true;
		base = S6.substr(0, S6.size() - 7);
	} else if (dwb && holds(S6, "_dwb")) {
		hasBase = true;
		base = S6.substr(0, S6.size() - 4);
	}
	if (!hasBase || base != S5)
		cm_applySet(K6.c_str(), want.c_str());
}

// Makes the kind-3 fronthaul follow kind 2: its hidden flag copies kind 2's, except that in dwb
// mode the dwb_band unit is forced hidden, and its name becomes kind 2's cut to 62 characters,
// plus _dwb in dwb mode, so Home gives Home_dwb.
void follow5(int k2, int k3)
{
	if (k2 < 0 || k3 < 0)
		return;
	const bool dwb = nvram_get_int("dwb_mode") != 0;
	const std::string H5 = unit_prefix(k2, ".1_closed"), H5H = unit_prefix(k3, ".1_closed");
	if (dwb && k3 == nvram_get_int("dwb_band"))
		cm_applySet(H5H.c_str(), "1");
	else if (cm_setting(H5H) != cm_setting(H5))
		cm_applySet(H5H.c_str(), cm_setting(H5).c_str());
	const std::string K5H = unit_prefix(k3, ".1_ssid");
	std::string want = cut(cm_setting(unit_prefix(k2, ".1_ssid")), 62);
	if (dwb)
		want += "_dwb";
	if (want != cm_setting(K5H))
		cm_applySet(K5H.c_str(), want.c_str());
}

} // namespace

// Chooses which name followers run from the master's cfgbandVer and cfgbandType and the node's
// band_type; above version 1, kind 3 follows kind 2 only with band_type 2 or 4 and cfgbandType 3
// or 19.
void cm_followBandSsid(cm_applyState &st)
{
	const int V = st.cfgbandVer, B = st.cfgbandType;
	const int T = nvram_get_int("band_type");
	const int k2 = get_unit_by_band_kind(2), k3 = get_unit_by_band_kind(3), k6 = get_unit_by_band_kind(6);
	// Up to version 1: with band_type below 3 only cfgbandType 19 with band_type 2 follows. With
	// band_type 3 or more, cfgbandType up to 13 resets the kind-6 hidden flag and sets its name,
	// also following kind 2 when it is not 13 and band_type is at least 4; cfgbandType 14 or 15
	// only resets; 19 with band_type 4 follows.
	if (V <= 1) {
		if (T < 3) {
			if (B == 19 && T == 2)
				follow5(k2, k3);
		} else if (B <= 13) {
			hidden6Reset(k6);
			ssid6(k6, k2);
			if (B != 13 && T >= 4)
				follow5(k2, k3);
		} else if (B == 14 || B == 15) {
			hidden6Reset(k6);
		} else if (B == 19 && T == 4) {
			follow5(k2, k3);
		}
	} else if ((T == 2 || T == 4) && (B == 3 || B == 19)) {
		follow5(k2, k3);
	}
}

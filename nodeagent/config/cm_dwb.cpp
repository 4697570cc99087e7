/*
 * Takes the master's dedicated-backhaul settings over into the node and keeps auth mode and crypto
 * consistent across the 6 GHz boundary. Set_transDedicated_Wifi_Backhaul_Parameter first fills one
 * dwb_call with the node's radio counts, the master's radio shape and the key prefixes. It then
 * either clears the backhaul (off_path) or, for each parameter in connect_param_mapping_list,
 * writes the master's value into the station profile dwb_wlc<i>_ and, on larger nodes, the
 * backhaul BSS wl<u>.1_. Next, compare checks the station keys against the saved copies
 * wsbh_/wsfh_. Only after that are the copies refreshed, so mismatches are judged against the
 * previous copies. Every write goes through cm_applySet, and the outcome is reported as bits 1 and
 * 2 of change_mask.
 */
#include "cm_dwb.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cm_bandunit.h"
#include "cm_cfgapply_int.h"
#include "cm_cfgtables.h"
#include "cm_dwbfilter.h"
#include "cm_log.h"
#include "cm_utils.h"
#include "nvram.h"
#include "shared.h"

// These lines follow the dwb_dbg and dwb_syslog switches and carry the calling function's name,
// unlike BH_LOG below.
#define DWB_LOG(...) cm_log_sw("dwb_dbg", "dwb_syslog", __func__, __LINE__, __VA_ARGS__)

namespace {

// The limits of the backhaul's buffers: a prefix, a key, a value taken over
// from the master and converted for the band. A text that does not fit is
// refused, never cut.
constexpr size_t PREFIX_MAX = 10;
constexpr size_t KEY_MAX = 127;
// A value longer than 511 bytes, or a key longer than 127, is refused by fits rather than cut
// short.
constexpr size_t VALUE_MAX = 511;

bool eq(const char *a, const char *b)
{
	return std::strcmp(a, b) == 0;
}

bool wifi7()
{
	return nvram_contains_word("rc_support", "wifi7") == 1;
}

std::string setting(const std::string &key)
{
	// An unset key reads as an empty text here, while is_set below tells unset apart from empty.
	return nvram_get_or_empty(key.c_str());
}

bool is_set(const std::string &key)
{
	return nvram_get(key.c_str()) != nullptr;
}

// What a log line may show of a key's value.
const char *shown(const std::string &key, const std::string &value)
{
	return cm_loggableValue(key.c_str(), value.c_str());
}

// A member's text: present, not null; nullptr otherwise.
const char *member_text(json_object *o, const char *name)
{
	json_object *v = nullptr;
	// A member whose JSON value is null counts as absent.
	if (!o || !json_object_object_get_ex(o, name, &v) || !v)
		return nullptr;
	return json_object_get_string(v);
}

bool member_present(json_object *o, const char *name)
{
	json_object *v = nullptr;
	return o && json_object_object_get_ex(o, name, &v) && v;
}

long long member_int(json_object *o, const char *name, bool *present = nullptr)
{
	const char *t = member_text(o, name);
	if (present)
		*present = t != nullptr;
	// A present member that is not a number gives 0 with *present true, for example "abc". Text
	// out of range saturates to LLONG_MIN or LLONG_MAX, which is why the master's radio count is
	// checked against LLONG_MIN.
	return t ? std::strtoll(t, nullptr, 10) : 0;
}

// A prefix of the given text; false when it would not fit.
bool make_prefix(std::string &out, const std::string &text)
{
	// A prefix longer than 10 characters is refused and cleared. For example, "dwb_wlc10_" (10)
	// fits, while "dwb_wlc100_" (11) does not.
	if (text.size() > PREFIX_MAX) {
		out.clear();
		return false;
	}
	out = text;
	return true;
}

std::string num(long long v)
{
	return std::to_string(v);
}

int trel_dwb_rule()
{
	const char *v = nvram_get("trel_dwb_rule");
	// An unset or empty rule gives -1, and non-numeric text gives 0 by atoi.
	return v && *v ? std::atoi(v) : -1;
}

int nband(long long unit)
{
	return nvram_get_int(("wl" + std::to_string(unit) + "_nband").c_str());
}

} // namespace

// Only crossing into or out of nband 4 changes the mode. For example, open from band 1 into 4
// becomes owe, and sae out of 4 becomes psk2sae unless the node supports wifi7. A same-side move
// returns the text passed in.
const char *authentication_convert_band6(const char *auth_mode, int src_nband, int dest_nband)
{
	if (!auth_mode)
		auth_mode = "";
	CM_LOG("auth_mode_x(%s), src_nband(%d), dest_nband(%d)\n", auth_mode, src_nband, dest_nband);
	const bool into6g = dest_nband == 4 && src_nband != 4;
	const bool outOf6g = src_nband == 4 && dest_nband != 4;
	if (into6g) {
		if (eq(auth_mode, "open")) {
			DWB_LOG("2.4,5G -> 6G, auth_mode_x open -> owe\n");
			return "owe";
		}
		if (eq(auth_mode, "owe") || eq(auth_mode, "sae")) {
			DWB_LOG("2.4,5G -> 6G, auth_mode_x is owe or sae. Don't need to convert it.\n\n");
			return auth_mode;
		}
		DWB_LOG("2.4,5G -> 6G, auth_mode_x ??? -> sae\n");
		return "sae";
	}
	// Leaving 6 GHz, only sae and owe are rewritten; any other mode is returned unchanged.
	if (outOf6g) {
		if (eq(auth_mode, "sae")) {
			if (wifi7()) {
				CM_LOG("### wifi7 auth_mode_x: %s , Don't need to convert it \n", auth_mode);
				return auth_mode;
			}
			DWB_LOG("6G -> 2.4,5G, auth_mode_x sae -> psk2sae\n");
			return "psk2sae";
		}
		if (eq(auth_mode, "owe")) {
			DWB_LOG("6G -> 2.4,5G, auth_mode_x owe -> open\n");
			return "open";
		}
	}
	return auth_mode;
}

// The choice is made by the auth mode before conversion, so callers must pass the old mode. For
// example, crypto with sae leaving 6 GHz becomes aes, unless wifi7 and aes+gcmp256 are both
// present. Crypto with owe leaving 6 GHz becomes the empty text.
const char *crypto_convert_band6(const char *crypto, const char *auth_mode, int src_nband,
				 int dest_nband)
{
	if (!crypto)
		crypto = "";
	if (!auth_mode)
		auth_mode = "";
	CM_LOG("crypto(%s), auth_mode_x(%s), src_nband(%d), dest_nband(%d)\n", crypto, auth_mode, src_nband,
	       dest_nband);
	const bool into6g = dest_nband == 4 && src_nband != 4;
	const bool outOf6g = src_nband == 4 && dest_nband != 4;
	if (into6g) {
		if (eq(auth_mode, "open")) {
			if (wifi7()) {
				CM_LOG("### wifi7 2.4,5G -> 6G, auth_mode_x open, crypto -> aes+gcmp256 \n");
				return "aes+gcmp256";
			}
			DWB_LOG("2.4,5G -> 6G, auth_mode_x open, crypto -> aes\n");
			return "aes";
		}
		if (eq(auth_mode, "owe") || eq(auth_mode, "sae")) {
			DWB_LOG("2.4,5G -> 6G, auth_mode_x is owe or sae. Don't need to convert it.\n\n");
			return crypto;
		}
		// Into 6 GHz with any other mode, crypto becomes aes, except that a wifi7 node keeps
		// aes+gcmp256.
		if (wifi7() && eq(crypto, "aes+gcmp256")) {
			CM_LOG("### wifi7 crypto: %s , Don't need to convert it \n", crypto);
			return crypto;
		}
		DWB_LOG("2.4,5G -> 6G, auth_mode_x ???, crypto -> aes\n");
		return "aes";
	}
	if (outOf6g) {
		if (eq(auth_mode, "sae")) {
			if (wifi7() && eq(crypto, "aes+gcmp256")) {
				CM_LOG("### wifi7 crypto: %s , Don't need to convert it \n", crypto);
				return crypto;
			}
			DWB_LOG("6G -> 2.4G,5G, auth_mode_x sae, crypto -> aes\n");
			return "aes";
		}
		if (eq(auth_mode, "owe")) {
			DWB_LOG("6G -> 2.4G,5G, auth_mode_x owe, crypto -> \"\"\n");
			return "";
		}
	}
	return crypto;
}

// The source band is chosen from the current mode. On a 6 GHz unit, any mode other than empty, sae
// or owe is converted as if it came from band 1. Elsewhere, sae and owe are converted as if they
// came from band 4. Both keys are derived from the mode as read before either write, so the crypto
// conversion still sees the old mode.
void chk_authentication_config(const char *wlc_prefix, int unit)
{
	if (!wlc_prefix || std::strlen(wlc_prefix) + std::strlen("auth_mode_x") > KEY_MAX)
		return;
	const int dest = nband(unit);
	const std::string modeKey = std::string(wlc_prefix) + "auth_mode_x";
	const std::string cryptoKey = std::string(wlc_prefix) + "crypto";
	const std::string mode = setting(modeKey);
	const std::string crypto = setting(cryptoKey);
	int src = 0;
	if (dest == 4) {
		if (mode.empty() || mode == "sae" || mode == "owe")
			return;
		DWB_LOG("auth_mode_x(%s) is not supported. Reset.\n\n", mode.c_str());
		src = 1;
	} else {
		if (mode != "sae" && mode != "owe")
			return;
		DWB_LOG("auth_mode_x(%s) is equal to sae or owe. Reset.\n\n", mode.c_str());
		src = 4;
	}
	cm_applySet(modeKey.c_str(), authentication_convert_band6(mode.c_str(), src, dest));
	cm_applySet(cryptoKey.c_str(), crypto_convert_band6(crypto.c_str(), mode.c_str(), src, dest));
}

int Do_Setting_WiFi_Backhual_Parameter(json_object *config)
{
	// Gives 1 only when the node has more than one radio and the configuration holds dwb_mode,
	// cap_band_count and cap_max_guest_index, whatever their values.
	const int ret = num_of_wl_if() > 1 && member_present(config, "dwb_mode") &&
				member_present(config, "cap_band_count") &&
				member_present(config, "cap_max_guest_index")
			? 1
			: 0;
	DWB_LOG("Need to do setting WiFi backhaul parameter? %d (0: No. 1: Yes.)\n\n", ret);
	return ret;
}

// The backhaul apply's lines carry the routine's name and follow cfg_dbg
// and cfg_syslog; of the backhaul's own switches, dwb_dbg and dwb_syslog,
// only the "Need to do setting" line above and the band conversions' lines
// go by them.
#define BH_LOG(...) cm_log("Set_transDedicated_Wifi_Backhaul_Parameter", __LINE__, __VA_ARGS__)

namespace {

// State of one apply call, shared by every helper below. n, l5 and l6 are the node's radio, 5G and
// 6G interface counts. m5 and m6 count bits of the master's BAND_TYPE. c is cap_band_count, u is
// the backhaul unit, and bv and rule come from the configuration with presence flags. r is
// trel_dwb_rule. b5, f5, b6 and f6 are sticky mismatch marks set by compare.
struct dwb_call {
	json_object *config = nullptr;
	int n = 0;
	long long u = 0;
	int bv = 0;
	bool hasBandVer = false;
	int r = -1;
	int m5 = 0, m6 = 0, l5 = 0, l6 = 0;
	bool hasRule = false;
	long long rule = 0;
	long long c = 0;
	std::string wlcPrefix, dwbWlcPrefix, wlxxPrefix, capBhPrefix, wlPrefix, wl5gPrefix, wl6gPrefix;
	bool has6g = false;
	bool changed = false; // mask value 1
	bool restart = false; // mask value 2
	bool b5 = false, f5 = false, b6 = false, f6 = false;
};

// Refuses rather than truncates, so an oversize key or value leaves the stored setting untouched.
bool fits(const std::string &key, const std::string &value)
{
	if (key.size() > KEY_MAX) {
		BH_LOG("DWB: key %.40s... too long, not written\n", key.c_str());
		return false;
	}
	if (value.size() > VALUE_MAX) {
		BH_LOG("DWB: value for %s of %zu bytes refused\n", key.c_str(), value.size());
		return false;
	}
	return true;
}

// Writes the station profile key dwb_wlc<i>_<p> when the value differs and fits. It sets neither
// the changed nor the restart flag.
void station_write(dwb_call &d, bool familyA, bool stationOnly, const char *p, const std::string &v)
{
	const std::string key = d.dwbWlcPrefix + p;
	const std::string cur = setting(key);
	if (v == cur || !fits(key, v))
		return;
	cm_applySet(key.c_str(), v.c_str());
	if (familyA && stationOnly)
		BH_LOG("DWB: Skipped!!! change the value of %s (%s->%s)\n", key.c_str(), shown(key, cur),
			shown(key, v));
	else
		BH_LOG("DWB:  Skipped!!! change the value of %s (%s->%s)\n", key.c_str(), shown(key, cur),
			shown(key, v));
	BH_LOG("station profile parameter %s\n", get_param_alias(p));
}

void bss_write(dwb_call &d, bool familyA, const std::string &familyPrefix, const char *p, const char *src)
{
	const std::string key = d.wlxxPrefix + p;
	const int band = nband(d.u);
	std::string v = src;
	if (eq(p, "auth_mode_x")) {
		// The auth mode is converted as if it came from band 1 into the backhaul unit's band.
		v = authentication_convert_band6(src, 1, band);
	} else if (eq(p, "crypto")) {
		const char *m = member_text(d.config, (familyPrefix + "auth_mode_x").c_str());
		// Without the master's auth mode there is nothing to convert by: the
		// crypto is taken as received.
		if (m)
			v = crypto_convert_band6(src, m, 1, band);
		else
			BH_LOG("no auth_mode_x beside %s%s, taken as received\n", familyPrefix.c_str(), p);
	}
	const std::string cur = setting(key);
	if (v == cur || !fits(key, v))
		return;
	// This is true when the master's 5G or 6G counts differ from the node's, or when the two radio
	// counts differ.
	const bool radiosDiffer = d.m6 != d.l6 || d.m5 != d.l5 || d.c != d.n;
	// A parameter that check_skip_param marks is written without asking for a restart. This needs
	// bandindex_version to be present, and either the first family or differing radios.
	if (d.hasBandVer && check_skip_param(key.c_str()) == 1 && (familyA || radiosDiffer)) {
		cm_applySet(key.c_str(), v.c_str());
		if (familyA)
			BH_LOG("DWB:  Skipped dwb_modify flag!!! change the value of %s (%s->%s)\n", key.c_str(),
				shown(key, cur), shown(key, v));
		else
			BH_LOG("DWB:  Skipped!!! change the value of %s (%s->%s)\n", key.c_str(), shown(key, cur),
				shown(key, v));
		return;
	}
	// A current crypto containing aes+gcmp256 is kept, whatever the master sent.
	if (eq(p, "crypto") && cur.find("aes+gcmp256") != std::string::npos) {
		BH_LOG("the value of %s (%s), WiFi7 RE not need change\n", key.c_str(), cur.c_str());
		return;
	}
	cm_applySet(key.c_str(), v.c_str());
	BH_LOG("DWB: change the value of %s (%s->%s)\n", key.c_str(), shown(key, cur), shown(key, v));
	// Only this path asks for a wireless restart (mask bit 2).
	d.restart = true;
}

void take_over(dwb_call &d, const char *p)
{
	// The first family covers a master with 2 bands, or one that sent dwb_rule 0, and takes values
	// from wl<c-1>.<h>_. Any other master with more than 2 bands takes them from wl<c-1 or 2>_.
	// For example, c = 3 with h = 1 and no rule reads from wl2_. A master with fewer bands gives
	// nothing.
	const bool familyA = d.c == 2 || (d.hasRule && d.rule == 0);
	const bool familyB = !familyA && d.c > 2;
	if (!familyA && !familyB)
		return;
	const std::string &familyPrefix = familyA ? d.capBhPrefix : d.wlPrefix;
	// A master prefix that did not fit names no key of ours.
	const char *s = familyPrefix.empty() ? nullptr : member_text(d.config, (familyPrefix + p).c_str());
	const bool bss = eq(p, "bss_enabled");
	// A two-radio node, or one with rule 0, gets only its station profile. bss_enabled is never
	// written there. From the second family, dwb_wl1_<p> may also go into wl1.1_<p> when
	// trel_dwb_rule is not 0 and either c is 3 or smart_connect_x is on.
	if (d.r == 0 || d.n == 2) {
		if (s && !bss)
			station_write(d, familyA, true, p, s);
		if (familyB && d.r != 0 && (d.c == 3 || nvram_get_int("smart_connect_x") != 0)) {
			const std::string dkey = std::string("dwb_wl1_") + p;
			const char *dv = member_text(d.config, dkey.c_str());
			const std::string key = std::string("wl1.1_") + p;
			const std::string cur = setting(key);
			if (dv && cur != dv && fits(key, dv)) {
				cm_applySet(key.c_str(), dv);
				BH_LOG("DWB: change the value of %s (%s->%s)\n", key.c_str(), shown(key, cur),
					shown(key, dv));
				d.restart = true;
			}
		}
	} else if (d.n > 2) {
		if (s && !bss) {
			station_write(d, familyA, false, p, s);
			// The backhaul BSS is also written when bandindex_version is 1 or lower, including
			// when it is absent (0).
			if (d.bv <= 1)
				bss_write(d, familyA, familyPrefix, p, s);
		}
	}
}

// The value a saved copy stands for on a station key of the given band.
std::string expected_value(const char *p, const std::string &savedKey, bool backhaul, bool sixG)
{
	// For auth mode and crypto, the expected value follows from the saved auth mode and the band,
	// not from the saved copy. Off 6 GHz, sae gives psk2sae (sae with wpa3) or aes, and owe gives
	// open or the empty text. On 6 GHz, open gives owe or aes, and any other mode gives sae or
	// aes.
	std::string v = setting(savedKey);
	const bool auth = eq(p, "auth_mode_x");
	if (!auth && !eq(p, "crypto"))
		return v;
	const std::string a = setting(backhaul ? "wsbh_auth_mode_x" : "wsfh_auth_mode_x");
	const char *k = savedKey.c_str();
	if (!sixG) {
		if (a == "sae") {
			const bool wpa3 = nvram_contains_word("rc_support", "wpa3") == 1;
			if (auth && !wpa3)
				BH_LOG("DWB: 5G not support sae, convert %s to psk2sae\n\n", k);
			else if (!auth)
				BH_LOG("DWB: 5G not support sae, convert %s to aes\n\n", k);
			return auth ? (wpa3 ? "sae" : "psk2sae") : "aes";
		}
		if (a == "owe") {
			if (auth)
				BH_LOG("DWB: 5G not support owe, convert %s to open\n\n", k);
			else
				BH_LOG("DWB: 5G not support owe, convert %s to \"\"\n\n", k);
			return auth ? "open" : "";
		}
		return v;
	}
	if (a == "open") {
		if (auth)
			BH_LOG("DWB: 6G not support open, convert %s to owe\n\n", k);
		else
			BH_LOG("DWB: 6G not support open, convert %s to aes\n\n", k);
		return auth ? "owe" : "aes";
	}
	if (auth)
		BH_LOG("DWB: 6G not support Non-SAE encryption, convert %s to sae\n\n", k);
	else
		BH_LOG("DWB: 6G not support Non-SAE encryption, convert %s to aes\n\n", k);
	return auth ? "sae" : "aes";
}

void compare(bool &mark, const char *p, const std::string &stationKey, bool backhaul, bool sixG)
{
	// Once a mark is set, later parameters are not compared. A station key that is unset is never
	// counted as a mismatch.
	if (mark || !is_set(stationKey))
		return;
	const std::string savedKey = std::string(backhaul ? "wsbh_" : "wsfh_") + p;
	const std::string want = expected_value(p, savedKey, backhaul, sixG);
	const std::string have = setting(stationKey);
	if (have == want)
		return;
	mark = true;
	BH_LOG("DWB: #######: %s(%s) == %s(%s) is not equal %s config.########\n\n", stationKey.c_str(),
		shown(stationKey, have), savedKey.c_str(), shown(savedKey, want),
		backhaul ? "backhaul" : "fronthaul");
}

// A saved copy or station key rewritten from its source.
void apply_copy(const std::string &key, const std::string &srcKey, const std::string &value)
{
	cm_applySet(key.c_str(), value.c_str());
	BH_LOG("DWB: apply change the value of %s(%s) == %s(%s)\n", key.c_str(), shown(key, value),
		srcKey.c_str(), shown(srcKey, value));
}

// Each saved copy and station profile key that is set is unset with cm_applyUnset, after dwb_mode
// is written as 0.
void off_path(const dwb_call &d)
{
	cm_applySet("dwb_mode", "0");
	for (const char *const *pp = connect_param_mapping_list; *pp; ++pp) {
		for (const std::string &key :
		     {std::string("wsbh_") + *pp, std::string("wsfh_") + *pp, d.dwbWlcPrefix + *pp}) {
			const char *v = nvram_get(key.c_str());
			if (!v)
				continue;
			BH_LOG("DWB: Clear backup value of %s(%s)\n", key.c_str(), shown(key, v));
			cm_applyUnset(key.c_str());
		}
	}
}

} // namespace

void Set_transDedicated_Wifi_Backhaul_Parameter(json_object *config, int *change_mask)
{
	dwb_call d;
	d.config = config;
	d.n = num_of_wl_if();
	d.u = nvram_get_int("dwb_band");
	d.bv = static_cast<int>(member_int(config, "bandindex_version", &d.hasBandVer));
	d.r = trel_dwb_rule();
	const int bandType = static_cast<int>(member_int(config, "BAND_TYPE"));
	d.m5 = count_band_type_bits(bandType, 5);
	d.m6 = count_band_type_bits(bandType, 6);
	d.l5 = num_of_5g_if();
	d.l6 = num_of_6g_if();
	d.rule = member_int(config, "dwb_rule", &d.hasRule);
	// When max_guest_index is unset, it is written as 1 and 1 is used; otherwise the stored value
	// is used.
	int g = 1;
	if (!nvram_get("max_guest_index"))
		cm_applySet("max_guest_index", "1");
	else
		g = nvram_get_int("max_guest_index");
	// A two-radio node always uses unit 1 for the backhaul. A larger node with rule 0 uses
	// get_unit_by_band_kind(1). Otherwise the stored dwb_band stays.
	if (d.n == 2) {
		cm_applySet("dwb_band", "1");
		d.u = 1;
	} else if (d.r == 0 && d.n > 2) {
		d.u = get_unit_by_band_kind(1);
		cm_applySetInt("dwb_band", static_cast<int>(d.u));
	}
	const int wlcIndex = get_wlc_bandindex_by_unit(static_cast<int>(d.u));
	bool ours = make_prefix(d.wlcPrefix, "wlc" + num(wlcIndex) + "_");
	// When several units share nband 1 or 4, the highest-numbered one sets the prefix.
	for (int unit = 0; unit < d.n; ++unit) {
		const int b = nband(unit);
		if (b == 1) {
			make_prefix(d.wl5gPrefix, "wlc" + num(unit) + "_");
		} else if (b == 4) {
			make_prefix(d.wl6gPrefix, "wlc" + num(unit) + "_");
			d.has6g = true;
		}
	}
	// make_prefix comes first in each && so that every prefix is still built when an earlier one
	// failed.
	ours = make_prefix(d.wlxxPrefix, "wl" + num(d.u) + ".1_") && ours;
	ours = make_prefix(d.dwbWlcPrefix, "dwb_wlc" + num(wlcIndex) + "_") && ours;
	const long long mode = member_int(config, "dwb_mode");
	d.c = member_int(config, "cap_band_count");
	const long long h = member_int(config, "cap_max_guest_index");
	if (d.c == LLONG_MIN) {
		// The master's last radio is numbered c - 1; the lowest integer has
		// no such number, so it names no radio of the master.
		d.capBhPrefix.clear();
		d.wlPrefix.clear();
		BH_LOG("master's radio count %lld names no radio\n", d.c);
	} else {
		// For example, c = 3 with h = 1 gives wl2.1_. A prefix that does not fit is left empty, so
		// take_over reads nothing for that family.
		if (!make_prefix(d.capBhPrefix, "wl" + num(d.c - 1) + "." + num(h) + "_"))
			BH_LOG("master's backhaul BSS (%lld, %lld) names no interface\n", d.c - 1, h);
		// The master's unit is c - 1 below 4 bands and unit 2 from 4 bands on. For example, c = 3
		// gives wl2_, and c = 5 also gives wl2_.
		make_prefix(d.wlPrefix, "wl" + num(d.c < 4 ? d.c - 1 : 2) + "_");
	}
	// max_guest_index and dwb_band may already have been written above; no backhaul setting is
	// written after this point.
	if (!ours) {
		// dwb_band names no unit the node could have.
		BH_LOG("DWB: backhaul unit %lld unusable, nothing applied\n", d.u);
		if (change_mask)
			*change_mask = 0;
		return;
	}

	// The backhaul stays on only for modes 1 and 3. For example, 3 & ~2 = 1 keeps it on, while 2,
	// 0 or an absent mode go to the off path.
	if ((mode & ~2LL) != 1) {
		off_path(d);
		if (change_mask)
			*change_mask = 0;
		return;
	}

	for (const char *const *pp = connect_param_mapping_list; *pp; ++pp)
		take_over(d, *pp);
	// dwb_mode is stored as 1 even when the master sent 3.
	cm_applySet("dwb_mode", "1");
	cm_applySetInt("dwb_guest_index", g);

	// On a three-radio node with 6 GHz, both the 5G and 6G station keys are checked against the
	// backhaul and fronthaul copies; otherwise only the backhaul unit's wlc keys are.
	const bool four = d.n == 3 && d.has6g;
	for (const char *const *pp = connect_param_mapping_list; *pp; ++pp) {
		const char *p = *pp;
		if (eq(p, "bss_enabled"))
			continue;
		if (four) {
			compare(d.b5, p, d.wl5gPrefix + p, true, false);
			compare(d.f5, p, d.wl5gPrefix + p, false, false);
			compare(d.b6, p, d.wl6gPrefix + p, true, true);
			compare(d.f6, p, d.wl6gPrefix + p, false, true);
		} else {
			compare(d.b5, p, d.wlcPrefix + p, true, false);
			compare(d.f5, p, d.wlcPrefix + p, false, false);
		}
	}

	// The fronthaul copy comes from the node's 5 GHz unit; get_5g_unit
	// answers the unit count when there is none, and a unit past the last
	// one has no fronthaul profile to copy.
	const int f = get_5g_unit();
	// A negative unit, or one past the last, leaves the fronthaul copy unrefreshed.
	const bool hasFronthaul = f >= 0 && f < d.n;
	if (!hasFronthaul)
		BH_LOG("DWB: no 5 GHz fronthaul unit, its saved copy stays as it is\n");
	for (const char *const *pp = connect_param_mapping_list; *pp; ++pp) {
		const char *p = *pp;
		if (eq(p, "bss_enabled"))
			continue;
		const std::string profileKey = d.dwbWlcPrefix + p;
		const std::string profile = setting(profileKey);
		const std::string bhKey = std::string("wsbh_") + p;
		// The backhaul copy follows the station profile. Any refresh sets mask bit 1.
		if (setting(bhKey) != profile) {
			apply_copy(bhKey, profileKey, profile);
			d.changed = true;
		}
		if (hasFronthaul) {
			const std::string fhSrc = "wl" + std::to_string(f) + ".1_" + p;
			const std::string fhKey = std::string("wsfh_") + p;
			const std::string fh = setting(fhSrc);
			if (setting(fhKey) != fh) {
				apply_copy(fhKey, fhSrc, fh);
				d.changed = true;
			}
		}
		// changed accumulates over the loop. Once one parameter's copy changes, every later
		// parameter's wlc key is also rewritten from the profile.
		if (d.bv <= 1 && d.r != 0) {
			if (d.changed)
				BH_LOG("DWB Profile changed. Re apply wlc parameters.\n");
			if ((d.b5 && d.f5) || (d.f6 && d.b6) || d.changed) {
				apply_copy(d.wlcPrefix + p, profileKey, profile);
				// When the master has one 5G band and the node has two, rewriting the wlc key also
				// counts as a change.
				if (d.m5 == 1 && d.l5 == 2)
					d.changed = true;
			}
		}
	}

	// This runs last, so the wlc auth mode and crypto written above are made to fit the backhaul
	// unit's band.
	chk_authentication_config(d.wlcPrefix.c_str(), static_cast<int>(d.u));
	if (change_mask)
		*change_mask = (d.changed ? 1 : 0) | (d.restart ? 2 : 0);
}

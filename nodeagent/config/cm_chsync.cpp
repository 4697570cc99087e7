// Channel sync with the master: the master's per-band channel, bandwidth
// and sideband are recorded, and every radio of the node that is free to
// move and differs is moved to them (or to the widest combination the node
// can use on that channel).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cm_agent.h"
#include "cm_chanspec.h"
#include "cm_holders.h"
#include "cm_log.h"
#include "cm_utils.h"
#include "nvram.h"
#include "shared.h"

namespace {

#define SYNC_LOG(...) cm_log("cm_checkWirelessChannel", __LINE__, __VA_ARGS__)

// Texts of the master copied into settings are short words.
constexpr size_t kMaxCopied = 63;

// A member read as an integer: a JSON integer, or a text that is a whole
// decimal number. False for anything else.
bool member_int(json_object *obj, const std::string &key, int *out)
{
	json_object *v = nullptr;
	if (!json_object_object_get_ex(obj, key.c_str(), &v))
		return false;
	if (json_object_is_type(v, json_type_int)) {
		const int64_t n = json_object_get_int64(v);
		if (n < -100000 || n > 100000)
			return false;
		*out = static_cast<int>(n);
		return true;
	}
	if (json_object_is_type(v, json_type_string)) {
		const char *s = json_object_get_string(v);
		char *end = nullptr;
		const long n = std::strtol(s, &end, 10);
		if (!*s || *end || n < -100000 || n > 100000)
			return false;
		*out = static_cast<int>(n);
		return true;
	}
	return false;
}

// Copies the text of a member (an integer or a short text; with numeric,
// a number) into a setting.
void copy_member(json_object *obj, const char *member, const std::string &key, bool numeric)
{
	json_object *v = nullptr;
	if (!json_object_object_get_ex(obj, member, &v))
		return;
	int n = 0;
	if (numeric && !member_int(obj, member, &n)) {
		SYNC_LOG("%s is not a number, not stored\n", member);
		return;
	}
	if (!json_object_is_type(v, json_type_int) && !json_object_is_type(v, json_type_string)) {
		SYNC_LOG("%s is not a number or text, not stored\n", member);
		return;
	}
	const char *text = json_object_get_string(v);
	if (std::strlen(text) > kMaxCopied) {
		SYNC_LOG("%s is longer than %zu, not stored\n", member, kMaxCopied);
		return;
	}
	nvram_set(key.c_str(), text);
}

bool has(json_object *obj, const std::string &key)
{
	return json_object_object_get_ex(obj, key.c_str(), nullptr);
}

bool known_bw(int bw)
{
	return bw == 20 || bw == 40 || bw == 80 || bw == 160 || bw == 320;
}

} // namespace

void cm_checkWirelessChannel(const char *text)
{
	// A null text is handled like a text that does not parse: the routine logs the parse error and
	// returns without writing any setting.
	JsonPtr root(text ? json_tokener_parse(text) : nullptr);
	if (!root) {
		SYNC_LOG("json_tokener_parse err!\n");
		return;
	}
	json_object *ch = nullptr;
	// Every later step reads from the object under "channel"; when that member is missing or is
	// not an object, nothing is stored.
	if (!json_object_object_get_ex(root.get(), "channel", &ch) || !json_object_is_type(ch, json_type_object)) {
		SYNC_LOG("channelRoot is NULL\n");
		return;
	}
	int bandnum = 0;
	if (!has(ch, "cfg_bandnum")) {
		SYNC_LOG("bandNumObj is NULL\n");
		return;
	}
	// The band count must be present and a whole number from 0 to 16. Anything else stops the
	// routine before r_wl_band_num_cap or any per-unit value is written.
	if (!member_int(ch, "cfg_bandnum", &bandnum) || bandnum < 0 || bandnum > 16) {
		SYNC_LOG("cfg_bandnum is not a band count\n");
		return;
	}
	nvram_set_int("r_wl_band_num_cap", bandnum);
	const int bands = num_wl_bands;
	// For each of the node's bands, the master's wl<i>_channel, wl<i>_bw and wl<i>_nctrlsb are
	// stored as r_wl<i>_channel and so on. For example, i = 1 copies wl1_bw into r_wl1_bw. A
	// member that is absent or not a number is skipped.
	for (int i = 0; i < bands; ++i) {
		const std::string p = "wl" + std::to_string(i) + "_";
		for (const char *f : {"channel", "bw", "nctrlsb"})
			copy_member(ch, (p + f).c_str(), "r_" + p + f, true);
	}
	// The selected-band members are copied as text only on a node with exactly two bands, under
	// their 5g names.
	if (bands == 2) {
		copy_member(ch, "r_selected_band", "r_selected5gband", false);
		copy_member(ch, "r_selected_channel", "r_selected5gchannel", false);
		copy_member(ch, "r_selected_bw", "r_selected5gbw", false);
		copy_member(ch, "r_selected_nctrlsb", "r_selected5gnctrlsb", false);
	}

	std::istringstream in(nvram_get_or_empty("wl_ifnames"));
	std::string word;
	// The unit number u is the position of each word in wl_ifnames, so the third interface listed
	// is handled as unit 2.
	for (int u = 0; in >> word; ++u) {
		const std::string p = "wl" + std::to_string(u) + "_";
		// A unit that skip_wl_unit excludes, or for which the master sent only some of channel, bw
		// and nctrlsb, is left as it is.
		if (skip_wl_unit(u) || !has(ch, p + "channel") || !has(ch, p + "bw") || !has(ch, p + "nctrlsb"))
			continue;
		int channelCap = 0, bwCap = 0, nctrlsbCap = 0;
		if (!member_int(ch, p + "channel", &channelCap) || !member_int(ch, p + "bw", &bwCap) ||
		    !member_int(ch, p + "nctrlsb", &nctrlsbCap)) {
			SYNC_LOG("channel, bw or nctrlsb of unit (%d) is not a number\n", u);
			continue;
		}
		int channelRE = 0, bwRE = 0, nctrlsbRE = 0;
		get_control_channel(u, &channelRE, &bwRE, &nctrlsbRE);
		SYNC_LOG("channelCap(%d), bwCap(%d), nctrlsbCap(%d)\n", channelCap, bwCap, nctrlsbCap);
		SYNC_LOG("channelRE(%d), bwRE(%d), nctrlsbRE(%d)\n", channelRE, bwRE, nctrlsbRE);
		// A zero channel on either side gives nothing to compare, so the unit is neither marked
		// nor moved.
		if (channelRE == 0 || channelCap == 0) {
			SYNC_LOG("channelRE == 0 || channelCap == 0\n");
			continue;
		}
		// Zero was already handled above, so the master's channel must be between 1 and 253, and
		// its bandwidth one of the known widths.
		if (channelCap < 0 || channelCap > 253) {
			SYNC_LOG("channel (%d) is invalid on RE\n", channelCap);
			continue;
		}
		if (!known_bw(bwCap)) {
			SYNC_LOG("bw (%d) is invalid on RE\n", bwCap);
			continue;
		}
		const std::string station = "wlc" + std::to_string(get_wlc_bandindex_by_unit(u)) + "_status";
		const char *st = nvram_get(station.c_str());
		// The radio counts as free when its wlc<index>_status setting is unset or negative and
		// get_psta_status does not answer 2. Only a free radio is marked in sync or moved.
		const bool free = (!st || std::atoi(st) < 0) && get_psta_status(u) != 2;
		// Same channel and bandwidth is a match. The sideband is compared only at 40: for example
		// 36/80 with sideband 1 matches 36/80 with sideband 0.
		if (channelCap == channelRE && bwCap == bwRE && (bwCap != 40 || nctrlsbCap == nctrlsbRE)) {
			SYNC_LOG("channelCap == channelRE\n");
			if (free)
				set_wl_chsync(u, 1);
			continue;
		}
		// A radio that differs but is not free keeps its channel, and its sync flag is not set.
		if (!free)
			continue;
		// The master's channel must be one that cm_isPrivateChannel accepts (answers 1) for this
		// unit; otherwise the unit is skipped.
		if (cm_isPrivateChannel(u, channelCap) != 1) {
			SYNC_LOG("channel (%d) is invalid on RE\n", channelCap);
			continue;
		}
		SYNC_LOG("check CAP's bw and nctrlsb\n");
		// The check has three outcomes. 1 means the master's combination is used as is, 0 means a
		// substitute is searched for, and any other value is logged as an error.
		const int valid = cm_isValidBwNctrlsb(u, channelCap, bwCap, nctrlsbCap, 1);
		if (valid == 1) {
			SYNC_LOG("sync channel (%d), bw (%d), nctrlsb (%d) for unit (%d)\n", channelCap, bwCap, nctrlsbCap,
				 u);
			// The sync flag is set only when sync_control_channel answers 0. A failed move leaves
			// the flag untouched.
			if (sync_control_channel(u, channelCap, bwCap, nctrlsbCap) == 0)
				set_wl_chsync(u, 1);
			else
				SYNC_LOG("sync failed for unit (%d)\n", u);
		} else if (valid == 0) {
			SYNC_LOG("CAP's bw and nctrlsb are invalid for unit (%d), find suitable bw and nctrlsb to sync\n", u);
			// The sideband only matters at 40 and 320 MHz, where the search
			// sets it; otherwise 0 is sent.
			int bw = 0, sb = 0;
			const int found = cm_findSuitableBwNctrlsb(u, channelCap, &bw, &sb);
			if (found == 1) {
				SYNC_LOG("suitable bw (%d), suitable nctrlsb (%d) for unit (%d)\n", bw, sb, u);
				// When the search picks the width the radio already uses on that channel, nothing
				// moves. For example, if the master is at 36/160, the search yields 80 and the
				// radio is at 36/80, the radio is just marked in sync.
				if (channelCap == channelRE && bwRE == bw) {
					SYNC_LOG("channelCap == channelRE and bwRE == suitableBw, keep it and don't sync\n");
					set_wl_chsync(u, 1);
				} else {
					SYNC_LOG("sync channel (%d), suitable bw (%d), suitable nctrlsb (%d) for unit (%d)\n",
						 channelCap, bw, sb, u);
					if (sync_control_channel(u, channelCap, bw, sb) == 0)
						set_wl_chsync(u, 1);
					else
						SYNC_LOG("sync failed for unit (%d)\n", u);
				}
			} else if (found == 0) {
				SYNC_LOG("can't find suitable bw and nctrlsbfor unit (%d)\n", u);
			} else {
				SYNC_LOG("finding error on bw and nctrlsb for unit (%d)\n", u);
			}
		} else {
			SYNC_LOG("checking error on bw and nctrlsb for unit (%d)\n", u);
		}
	}

	// The master's multi-channel value; one that is there but no number
	// leaves the setting as it is.
	const char *multiFrom = nullptr;
	// The source of the multi-channel value depends on both band counts. On a two-band node, a
	// two-band master supplies multi_channel_5g, while a three-band master supplies its
	// wl1_channel.
	if (bandnum == 2 && bands == 2)
		multiFrom = "multi_channel_5g";
	else if (bandnum == 3 && bands == 2)
		multiFrom = "wl1_channel";
	int multi = 0;
	// When there is a source and the master sent it as a number, multi_channel_5g takes it. When
	// there is no source, or the master lacks the member, the setting is unset.
	if (multiFrom && has(ch, multiFrom) && !member_int(ch, multiFrom, &multi))
		SYNC_LOG("%s is not a number, multi_channel_5g not changed\n", multiFrom);
	else if (multiFrom && has(ch, multiFrom))
		nvram_set_int("multi_channel_5g", multi);
	else
		nvram_unset("multi_channel_5g");
}

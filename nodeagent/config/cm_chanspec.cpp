/*
 * Reads the node's private channel list, a JSON object of bands that each hold a channel text and
 * a bandwidth mask, and turns it into availability arrays indexed by channel number, marking each
 * usable channel with bit 4. cm_getChanspec builds the same shape from the drivers and, with check
 * set, compares it against the file. The filters keep only channels whose whole bandwidth block is
 * usable. cm_isValidBwNctrlsb judges one channel, bandwidth and sideband from them, and
 * cm_findSuitableBwNctrlsb tries bandwidths from the widest down.
 */
#include "cm_chanspec.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cm_agent.h"
#include "cm_files.h"
#include "cm_holders.h"
#include "cm_log.h"
#include "cm_utils.h"
#include "cm_wifi.h"
#include "nvram.h"
#include "shared.h"

namespace {

// A mutex held for the object's life.
class Locked {
public:
	explicit Locked(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
	~Locked() { pthread_mutex_unlock(m_); }
	Locked(const Locked &) = delete;
	Locked &operator=(const Locked &) = delete;

private:
	pthread_mutex_t *m_;
};

constexpr int kChanTextLen = 1280;
// One member per unit, each channel text under kChanTextLen.
constexpr size_t kMaxPrivateFile = 64 * 1024;

// The list as the agent wrote it: a file of another user, one others may
// write, a link or a FIFO in its place is not read.
JsonPtr read_private_file()
{
	std::string text;
	{
		// The lock covers only the read; parsing works on the copy, and an unparsable text gives
		// nullptr just as a missing file does.
		Locked lock(&chanspecLock);
		if (!cm_readOwnFile(CM_CHANSPEC_PRIVATE_FILE, kMaxPrivateFile, &text))
			return nullptr;
	}
	return JsonPtr(json_tokener_parse(text.c_str()));
}

int unit_int(int unit, const char *suffix)
{
	return nvram_get_int(("wl" + std::to_string(unit) + "_" + suffix).c_str());
}

// Types 1 and 2 share 5G, and 4 and 5 share 6G; an unknown type is listed as unknown, where
// band_name_for_load reads it as 2G.
const char *band_name_for_list(int type)
{
	switch (type) {
	case 0: return "2G";
	case 1:
	case 2: return "5G";
	case 3: return "5G1";
	case 4:
	case 5: return "6G";
	case 6: return "6G1";
	default: return "unknown";
	}
}

const char *band_name_for_load(int type)
{
	switch (type) {
	case 1:
	case 2: return "5G";
	case 3: return "5G1";
	case 4:
	case 5: return "6G";
	case 6: return "6G1";
	default: return "2G";
	}
}

// The bit a width has in the mask from wl_get_bw_cap; 0 for a width with no bit here.
int bw_bit(int bw)
{
	switch (bw) {
	case 20: return 1;
	case 40: return 2;
	case 80: return 4;
	case 160: return 8;
	case 320: return 16;
	default: return 0;
	}
}

bool all_digits(const std::string &w)
{
	for (char c : w)
		if (c < '0' || c > '9')
			return false;
	return !w.empty();
}

// starts holds the first channel of each block, span the distance to its last channel, and per the
// number of marked channels a block needs. At 80 MHz from 36, span 12 and per 4 cover 36, 40, 44
// and 48.
struct BlockPlan {
	std::vector<int> starts;
	int span, per;
};

// Keeps in avail only the channels of blocks whose channels are all there.
void keep_whole_blocks(const char *func, const BlockPlan &plan, int *avail)
{
	const bool dbg = nvram_get_int("cfg_bw_validate_dbg") != 0;
	auto dump = [&](const char *what) {
		cm_log(func, __LINE__, "%s\n", what);
		for (int c = 0; c < CM_AVBL_CHANNELS; ++c)
			if (avail[c])
				cm_log(func, __LINE__, "avblCh[%d]=%02X\n", c, avail[c]);
	};
	if (dbg)
		dump("before avblCh");
	std::vector<bool> keep(CM_AVBL_CHANNELS, false);
	// A block survives only when exactly per of its entries are marked; with no starts, every
	// entry is cleared.
	for (int s : plan.starts) {
		int n = 0;
		for (int c = s; c <= s + plan.span && c < CM_AVBL_CHANNELS; ++c)
			if (avail[c])
				++n;
		if (n == plan.per)
			for (int c = s; c <= s + plan.span && c < CM_AVBL_CHANNELS; ++c)
				keep[c] = true;
	}
	for (int c = 0; c < CM_AVBL_CHANNELS; ++c)
		if (!keep[c])
			avail[c] = 0;
	if (dbg)
		dump("after avblCh");
}

} // namespace

int cm_checkChanspecUpdate(const char *band, const char *channelText, int bandwidth)
{
	JsonPtr file = read_private_file();
	json_object *b = nullptr, *ch = nullptr, *bw = nullptr;
	if (!file || !band || !channelText || !json_object_object_get_ex(file.get(), band, &b) ||
	    !json_object_object_get_ex(b, "channel", &ch) || !json_object_object_get_ex(b, "bandwidth", &bw) ||
	    std::strcmp(json_object_get_string(ch), channelText) != 0 || json_object_get_int(bw) != bandwidth) {
		CM_LOG("need to update\n");
		return 1;
	}
	return 0;
}

int cm_getChanspec(json_object *chanspecObj, int check)
{
	if (!chanspecObj) {
		CM_LOG("chanspecObj is NULL\n");
		return 0;
	}
	int result = 0;
	const int n = num_of_wl_if();
	for (int u = 0; u < n; ++u) {
		if (skip_wl_unit(u))
			continue;
		const char *band = band_name_for_list(unit_int(u, "nband_type"));
		char text[kChanTextLen] = {0};
		// A failed availability read returns what earlier units decided, while a capability or
		// allocation failure returns 0.
		if (wl_get_chan_avail_info(u, text, sizeof(text)) < 0) {
			CM_LOG("get chan info failed\n");
			return result;
		}
		int mask = 0;
		if (wl_get_bw_cap(u, &mask) < 0) {
			CM_LOG("get bw cap failed\n");
			return 0;
		}
		// Once a unit differs from the file, later units are not compared, but each is still
		// added.
		if (result == 0)
			result = check ? cm_checkChanspecUpdate(band, text, mask) : 1;
		json_object *o = json_object_new_object();
		if (!o) {
			CM_LOG("bandObj is NULL\n");
			return 0;
		}
		json_object_object_add(o, "bandwidth", json_object_new_int(mask));
		json_object_object_add(o, "channel", json_object_new_string(text));
		// When two units share a band name, the later unit's object stays under that name.
		json_object_object_add(chanspecObj, band, o);
	}
	return result;
}

int cm_loadPrivateChannel(int unit, int *avail, unsigned count)
{
	JsonPtr file = read_private_file();
	if (!file) {
		CM_LOG("error of chanspec file\n");
		return -1;
	}
	json_object *b = nullptr, *ch = nullptr;
	// A missing band or channel text marks nothing and returns 0; -1 means only that the file
	// could not be read.
	if (!avail || !json_object_object_get_ex(file.get(), band_name_for_load(unit_int(unit, "nband_type")), &b) ||
	    !json_object_object_get_ex(b, "channel", &ch) || !json_object_is_type(ch, json_type_string))
		return 0;
	const std::vector<std::string> words = split_words(json_object_get_string(ch));
	// A leading number is the format version: 1 is skipped, any other
	// marks nothing. A text without one is read from its start.
	size_t i = 0;
	if (!words.empty()) {
		const char *first = words[0].c_str();
		char *end = nullptr;
		const long version = std::strtol(first, &end, 10);
		if (end != first) {
			if (version != 1)
				return 0;
			i = 1;
		}
	}
	for (; i < words.size(); ++i) {
		// Each entry has eight digits: five of state and three of channel. 00000036 marks channel
		// 36, while 00008036 has bit 8 set in its state and is skipped.
		if (words[i].size() != 8 || !all_digits(words[i]))
			continue;
		const int state = std::atoi(words[i].substr(0, 5).c_str());
		const int channel = std::atoi(words[i].substr(5).c_str());
		// Marks are ORed into what avail already holds, so callers start from a zeroed array.
		if (static_cast<unsigned>(channel) < count && !(state & 8))
			avail[channel] |= 4;
	}
	return 0;
}

int cm_isPrivateChannel(int unit, int channel)
{
	int avail[CM_AVBL_CHANNELS] = {0};
	if (cm_loadPrivateChannel(unit, avail, CM_AVBL_CHANNELS) < 0)
		return -1;
	return channel >= 0 && channel < CM_AVBL_CHANNELS && avail[channel] ? 1 : 0;
}

int cm_isBwSupported(int unit, int bw)
{
	const int bit = bw_bit(bw);
	if (!bit) {
		CM_LOG("wrong bw\n");
		return -1;
	}
	int mask = 0;
	if (wl_get_bw_cap(unit, &mask) < 0) {
		CM_LOG("get bw cap failed\n");
		return -1;
	}
	if (mask & bit) {
		CM_LOG("support bw capability (%02X, %d)\n", mask, bw);
		return 1;
	}
	CM_LOG("doesn't support bw capability (%02X, %d)\n", mask, bw);
	return 0;
}

int cm_filter5gChannelByBw(int unit, int bw, int *avail)
{
	if (!avail || cm_loadPrivateChannel(unit, avail, CM_AVBL_CHANNELS) < 0)
		return -1;
	BlockPlan plan;
	switch (bw) {
	// For 40 MHz from 36, span 4 and per 2 need both 36 and 40; a 160 MHz block from 36 runs to 64
	// and needs eight channels.
	case 40: plan = {{36, 44, 52, 60, 100, 108, 116, 124, 132, 140, 149, 157, 165, 173}, 4, 2}; break;
	case 80: plan = {{36, 52, 100, 116, 132, 149, 165}, 12, 4}; break;
	case 160: plan = {{36, 100, 149}, 28, 8}; break;
	// Any other width gives no blocks, and keep_whole_blocks then clears the whole array.
	default: plan = {{}, 0, 1}; break;
	}
	keep_whole_blocks(__func__, plan, avail);
	return 1;
}

int cm_filter6gChannelByBw(int unit, int bw, int *avail, int plan320)
{
	if (!avail || cm_loadPrivateChannel(unit, avail, CM_AVBL_CHANNELS) < 0)
		return -1;
	BlockPlan plan{{}, 0, 1};
	switch (bw) {
	case 40:
		plan = {{}, 4, 2};
		for (int k = 0; k <= 28; ++k)
			plan.starts.push_back(1 + 8 * k);
		break;
	case 80:
		plan = {{}, 12, 4};
		for (int k = 0; k <= 14; ++k)
			plan.starts.push_back(1 + 16 * k);
		break;
	case 160: plan = {{1, 33, 65, 97, 129, 161, 193}, 28, 8}; break;
	case 320:
		// plan320 1 uses blocks from 1, 65, 129 and 193; any other value uses blocks from 33, 97
		// and 161.
		plan = plan320 == 1 ? BlockPlan{{1, 65, 129, 193}, 60, 16} : BlockPlan{{33, 97, 161}, 60, 16};
		break;
	default: break;
	}
	keep_whole_blocks(__func__, plan, avail);
	return 1;
}

int cm_isValidBwNctrlsb(int unit, int channel, int bw, int nctrlsb, int checkCap)
{
	if (bw == 20)
		return 1;
	// With checkCap 1, an unsupported width gives 0 and a failed capability read gives -1.
	if (checkCap == 1) {
		const int r = cm_isBwSupported(unit, bw);
		if (r != 1)
			return r;
	}
	const int nband = unit_int(unit, "nband");
	int avail[CM_AVBL_CHANNELS] = {0};
	const bool inRange = channel >= 0 && channel < CM_AVBL_CHANNELS;
	if (bw == 40) {
		if (nband == 2) {
			if (cm_loadPrivateChannel(unit, avail, CM_AVBL_CHANNELS) < 0)
				return -1;
			// The 2.4 GHz list ends at 13 when 13 is marked, otherwise at 11; with neither marked,
			// the list is unusable.
			const int last = avail[13] ? 13 : avail[11] ? 11 : 0;
			if (!last) {
				CM_LOG("invalid total channel for 2G\n");
				return -1;
			}
			if (channel <= 0 || channel > last) {
				CM_LOG("invalid channel (%d) for 2G\n", channel);
				return -1;
			}
			// Channels 1 to 4 need a sideband other than 1, channels above last-4 need 1, and
			// those in between take either. With last 11, channel 9 needs 1.
			if (channel <= 4)
				return nctrlsb != 1 ? 1 : 0;
			if (channel <= last - 4)
				return 1;
			return nctrlsb == 1 ? 1 : 0;
		}
		if (nband == 1) {
			if (cm_filter5gChannelByBw(unit, 40, avail) < 0) {
				CM_LOG("error for filtering 5G channel\n");
				return -1;
			}
			if (!inRange || !avail[channel])
				return 0;
			// At 144 and below, channels divisible by 8 (40, 48) are the upper channel of their
			// pair and need sideband 1; above 144, 153, 161 and so on are. Channel 36 therefore
			// needs a sideband other than 1.
			const bool upper = channel <= 144 ? channel % 8 == 0 : (channel - 1) % 8 == 0;
			return upper == (nctrlsb == 1) ? 1 : 0;
		}
		if (nband == 4) {
			if (cm_filter6gChannelByBw(unit, 40, avail, 0) < 0) {
				CM_LOG("error for filtering 6G channel\n");
				return -1;
			}
			return inRange && avail[channel] ? 1 : 0;
		}
		return 0;
	}
	if (bw == 80 || bw == 160) {
		if (nband == 1) {
			if (cm_filter5gChannelByBw(unit, bw, avail) < 0) {
				CM_LOG("error for filtering 5G channel\n");
				return -1;
			}
		} else if (nband == 4) {
			if (cm_filter6gChannelByBw(unit, bw, avail, 0) < 0) {
				CM_LOG("error for filtering 6G channel\n");
				return -1;
			}
		} else {
			return 0;
		}
		return inRange && avail[channel] ? 1 : 0;
	}
	if (bw == 320) {
		if (nband != 4)
			return 0;
		// Sideband 1 selects the 320 MHz blocks from 33; any other sideband selects the blocks
		// from 1.
		if (cm_filter6gChannelByBw(unit, 320, avail, nctrlsb == 1 ? 2 : 1) < 0) {
			CM_LOG("error for filtering 6G channel\n");
			return -1;
		}
		return inRange && avail[channel] ? 1 : 0;
	}
	return 0;
}

int cm_findSuitableBwNctrlsb(int unit, int channel, int *bw, int *nctrlsb)
{
	int mask = 0;
	if (wl_get_bw_cap(unit, &mask) < 0) {
		CM_LOG("get bw cap failed\n");
		return -1;
	}
	// Widest first, with 320 and 40 tried on both sidebands. Only those rows write *nctrlsb; for
	// 160, 80 and 20 it keeps its old value.
	const struct {
		int bw, sb;
		bool setSb;
	} order[] = {{320, 0, true}, {320, 1, true}, {160, 0, false}, {80, 0, false},
		     {40, 0, true},  {40, 1, true},  {20, 0, false}};
	for (const auto &o : order) {
		// The mask is tested here, so cm_isValidBwNctrlsb skips its own capability check; 20 MHz
		// passes whenever its bit is set.
		if (!(mask & bw_bit(o.bw)) || cm_isValidBwNctrlsb(unit, channel, o.bw, o.sb, 0) != 1)
			continue;
		if (bw)
			*bw = o.bw;
		if (o.setSb && nctrlsb)
			*nctrlsb = o.sb;
		return 1;
	}
	// Returns 0 when no supported width fits the channel, and -1 only when the capability cannot
	// be read.
	return 0;
}

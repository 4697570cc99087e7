// Chanspecs: the driver's 16-bit channel word, its text forms and
// the checks of channel, bandwidth and sideband per band.
#include "wl.h"

#include <cstdio>
#include <cstring>

namespace {

// Whether channel c exists in the band. For 2.4 GHz that is 1 to 14; for 5 GHz, every fourth
// channel in 36-64, 100-144 and 149-177; for 6 GHz, 1, 5, … 233. Any other band bits give false.
bool channel_in_band(unsigned c, chanspec_t band)
{
	switch (band) {
	case WL_CHANSPEC_BAND_2G:
		return c >= 1 && c <= 14;
	case WL_CHANSPEC_BAND_5G:
		return (c >= 36 && c <= 64 && c % 4 == 0) || (c >= 100 && c <= 144 && c % 4 == 0) ||
		       (c >= 149 && c <= 177 && (c - 149) % 4 == 0);
	case WL_CHANSPEC_BAND_6G:
		return c >= 1 && c <= 233 && (c - 1) % 4 == 0;
	default:
		return false;
	}
}

// Block starts of a bandwidth in the 5 GHz band; span is 4 * (n - 1) channel
// numbers for n 20 MHz channels.
const unsigned k5g40[] = {36, 44, 52, 60, 100, 108, 116, 124, 132, 140, 149, 157, 165, 173};
const unsigned k5g80[] = {36, 52, 100, 116, 132, 149, 165};
const unsigned k5g160[] = {36, 100, 149};

// The start of the block of width bw (MHz) in which channel c lies, 0 when
// none; plan picks the 6 GHz 320 MHz plan (0: blocks from 1, 1: from 33).
unsigned block_start(unsigned c, unsigned bw, chanspec_t band, unsigned plan)
{
	// span is the distance from a block's first channel number to its last: 4 at 40 MHz, 12 at 80,
	// 28 at 160 and 60 at 320.
	const unsigned span = 4 * (bw / 20 - 1);
	if (band == WL_CHANSPEC_BAND_5G) {
		const unsigned *starts = nullptr;
		size_t n = 0;
		if (bw == 40) {
			starts = k5g40;
			n = sizeof(k5g40) / sizeof(k5g40[0]);
		} else if (bw == 80) {
			starts = k5g80;
			n = sizeof(k5g80) / sizeof(k5g80[0]);
		} else if (bw == 160) {
			starts = k5g160;
			n = sizeof(k5g160) / sizeof(k5g160[0]);
		}
		for (size_t i = 0; i < n; ++i)
			if (c >= starts[i] && c <= starts[i] + span)
				return starts[i];
		return 0;
	}
	if (band == WL_CHANSPEC_BAND_6G) {
		if (bw < 40 || bw > 320)
			return 0;
		// 6 GHz blocks start every span + 4 channel numbers from first. For example, at 160 MHz
		// channel 37 gives step 32 and s = 1 + 36 / 32 * 32 = 33. last caps the block start, so
		// channel 225 at 160 MHz gives s = 225 > 193, and the result is 0.
		const unsigned step = span + 4;
		const unsigned first = bw == 320 && plan == 1 ? 33 : 1;
		if (c < first)
			return 0;
		const unsigned s = first + (c - first) / step * step;
		const unsigned last = bw == 320 ? (plan == 1 ? 161 : 193) : bw == 160 ? 193 : 225;
		return s <= last ? s : 0;
	}
	return 0;
}

chanspec_t bw_bits(unsigned bw)
{
	switch (bw) {
	case 20: return WL_CHANSPEC_BW_20;
	case 40: return WL_CHANSPEC_BW_40;
	case 80: return WL_CHANSPEC_BW_80;
	case 160: return WL_CHANSPEC_BW_160;
	case 320: return WL_CHANSPEC_BW_320;
	default: return 0;
	}
}

// Reads 1 to 3 decimal digits at *p; false when there are none.
bool read_number(const char *&p, unsigned *out)
{
	unsigned v = 0;
	int digits = 0;
	// Up to four digits are read so that a run of four or more is rejected here instead of being
	// cut short.
	while (*p >= '0' && *p <= '9' && digits < 4) {
		v = v * 10 + static_cast<unsigned>(*p - '0');
		++p;
		++digits;
	}
	if (digits == 0 || digits > 3)
		return false;
	*out = v;
	return true;
}

} // namespace

extern "C" unsigned wf_chspec_ctlchan(chanspec_t chspec)
{
	return chspec & WL_CHANSPEC_CHAN_MASK;
}

extern "C" unsigned wf_chspec_sb(chanspec_t chspec)
{
	return (chspec & WL_CHANSPEC_CTL_SB_MASK) >> WL_CHANSPEC_CTL_SB_SHIFT;
}

extern "C" unsigned wf_chspec_bw(chanspec_t chspec)
{
	switch (chspec & WL_CHANSPEC_BW_MASK) {
	case WL_CHANSPEC_BW_20: return 20;
	case WL_CHANSPEC_BW_40: return 40;
	case WL_CHANSPEC_BW_80: return 80;
	case WL_CHANSPEC_BW_160: return 160;
	case WL_CHANSPEC_BW_320: return 320;
	default: return 0;
	}
}

extern "C" chanspec_t wf_create_chspec(unsigned channel, unsigned bw, unsigned sb, chanspec_t band)
{
	// The shared checks come first: the channel must belong to the band, bw must be one of the
	// five widths, and sb must be 0 or 1.
	if (!channel_in_band(channel, band) ||
	    !bw_bits(bw) || sb > 1)
		return 0;
	switch (bw) {
	case 20:
		if (sb != 0)
			return 0;
		break;
	case 40:
		if (band == WL_CHANSPEC_BAND_2G) {
			// Either neighbour four channels away, within 1 to 13.
			if (sb == 0 ? channel > 9 : (channel < 5 || channel > 13))
				return 0;
		} else {
			// Outside 2.4 GHz the pair is fixed by its block, so sb must be the channel's place in
			// it. For example, 5 GHz channel 40 lies in the block from 36, and (40 - 36) / 4 = 1,
			// so only sb 1 passes.
			const unsigned s = block_start(channel, 40, band, 0);
			if (!s || (channel - s) / 4 != sb)
				return 0;
		}
		break;
	case 80:
	case 160:
		if (sb != 0 || band == WL_CHANSPEC_BAND_2G || !block_start(channel, bw, band, 0))
			return 0;
		break;
	case 320:
		// At 320 MHz, sb selects the channel plan that is handed on to block_start.
		if (band != WL_CHANSPEC_BAND_6G || !block_start(channel, 320, band, sb))
			return 0;
		break;
	default:
		return 0;
	}
	return static_cast<chanspec_t>(band | bw_bits(bw) | (sb << WL_CHANSPEC_CTL_SB_SHIFT) | channel);
}

extern "C" chanspec_t wf_create_20MHz_chspec(unsigned channel, chanspec_t band)
{
	const chanspec_t c = wf_create_chspec(channel, 20, 0, band);
	return c ? c : WL_CHANSPEC_INVALID;
}

extern "C" int wf_chspec_valid(chanspec_t chspec)
{
	// A chanspec is valid when rebuilding it from its own fields gives the same word. This rejects
	// zero, an unknown bandwidth field, band bits 0x8000, a sideband above 1, and a sideband that
	// does not match the channel's place.
	return chspec && wf_create_chspec(wf_chspec_ctlchan(chspec), wf_chspec_bw(chspec), wf_chspec_sb(chspec),
					  chspec & WL_CHANSPEC_BAND_MASK) == chspec
		       ? 1
		       : 0;
}

extern "C" chanspec_t wf_chspec_aton(const char *text)
{
	if (!text)
		return 0;
	const char *p = text;
	chanspec_t band = 0;
	bool banded = false;
	// Without a band prefix, a channel up to 14 is taken as 2.4 GHz and any higher channel as 5
	// GHz, so 6 GHz text always needs "6g".
	if ((p[0] == '2' || p[0] == '5' || p[0] == '6') && p[1] == 'g') {
		band = p[0] == '2' ? WL_CHANSPEC_BAND_2G : p[0] == '5' ? WL_CHANSPEC_BAND_5G : WL_CHANSPEC_BAND_6G;
		banded = true;
		p += 2;
	}
	unsigned channel = 0;
	if (!read_number(p, &channel))
		return 0;
	if (!banded)
		band = channel <= 14 ? WL_CHANSPEC_BAND_2G : WL_CHANSPEC_BAND_5G;
	unsigned bw = 20, sb = 0;
	bool sbGiven = false;
	if (*p == 'l' || *p == 'u') {
		if (band == WL_CHANSPEC_BAND_6G)
			return 0;
		bw = 40;
		sb = *p == 'u' ? 1 : 0;
		sbGiven = true;
		++p;
	} else if (*p == '/') {
		++p;
		if (!read_number(p, &bw))
			return 0;
		// After 320, "-1" or "-2" becomes plan 0 or 1. A dash after any other width is left unread
		// and fails the end check below.
		if (bw == 320 && *p == '-') {
			++p;
			if (*p != '1' && *p != '2')
				return 0;
			sb = static_cast<unsigned>(*p - '1');
			sbGiven = true;
			++p;
		}
	}
	if (*p)
		return 0;
	// For example, "6g37/40" falls in the block from 33, so sb = (37 - 33) / 4 = 1.
	if (bw == 40 && !sbGiven) {
		// The pair is fixed in the 5 and 6 GHz bands; in 2.4 GHz it takes l or u.
		if (band == WL_CHANSPEC_BAND_2G)
			return 0;
		const unsigned s = block_start(channel, 40, band, 0);
		if (!s)
			return 0;
		sb = (channel - s) / 4;
	}
	// The channel rules are checked only here: "3u" parses, but its lower neighbour would be below
	// channel 1, so it yields 0.
	return wf_create_chspec(channel, bw, sb, band);
}

extern "C" char *wf_chspec_ntoa(chanspec_t chspec, char *buf)
{
	if (!buf)
		return nullptr;
	// buf is emptied before the validity check, so an invalid chanspec returns null and leaves buf
	// empty.
	buf[0] = 0;
	if (!wf_chspec_valid(chspec))
		return nullptr;
	const unsigned c = wf_chspec_ctlchan(chspec), bw = wf_chspec_bw(chspec), sb = wf_chspec_sb(chspec);
	const bool six = (chspec & WL_CHANSPEC_BAND_MASK) == WL_CHANSPEC_BAND_6G;
	const char *pre = six ? "6g" : "";
	// 6 GHz text always carries "6g", and 40 MHz uses l/u only outside 6 GHz, so every text
	// written here reads back through wf_chspec_aton to the same chanspec. The longest, such as
	// "6g233/320-1", fits in 16 bytes.
	if (bw == 20)
		std::snprintf(buf, WF_CHSPEC_TEXT_MAX, "%s%u", pre, c);
	else if (bw == 40 && !six)
		std::snprintf(buf, WF_CHSPEC_TEXT_MAX, "%u%c", c, sb ? 'u' : 'l');
	else if (bw == 320)
		std::snprintf(buf, WF_CHSPEC_TEXT_MAX, "%s%u/%u-%u", pre, c, bw, sb + 1);
	else
		std::snprintf(buf, WF_CHSPEC_TEXT_MAX, "%s%u/%u", pre, c, bw);
	return buf;
}

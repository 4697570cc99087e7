// Chanspec values and their text forms.
#include <gtest/gtest.h>

#include <string>

#include "wl.h"

namespace {

// Gives "(null)" where wf_chspec_ntoa returns null, so values without text can be compared as
// strings.
std::string ntoa(chanspec_t c)
{
	char buf[WF_CHSPEC_TEXT_MAX];
	return wf_chspec_ntoa(c, buf) ? buf : "(null)";
}

TEST(Chanspec, CanonicalTextsRoundTrip)
{
	const struct {
		const char *text;
		chanspec_t value;
		unsigned ctl, bw, sb;
	} rows[] = {
		{"6", 0x1006, 6, 20, 0},
		{"14", 0x100e, 14, 20, 0},
		{"36", 0xd024, 36, 20, 0},
		{"165", 0xd0a5, 165, 20, 0},
		{"6g37", 0x5025, 37, 20, 0},
		{"6g233", 0x50e9, 233, 20, 0},
		{"3l", 0x1803, 3, 40, 0},
		{"13u", 0x190d, 13, 40, 1},
		{"36l", 0xd824, 36, 40, 0},
		{"40u", 0xd928, 40, 40, 1},
		{"149l", 0xd895, 149, 40, 0},
		{"153u", 0xd999, 153, 40, 1},
		{"6g37/40", 0x5925, 37, 40, 1},
		{"6g33/40", 0x5821, 33, 40, 0},
		{"36/80", 0xe024, 36, 80, 0},
		{"144/80", 0xe090, 144, 80, 0},
		{"165/80", 0xe0a5, 165, 80, 0},
		{"149/160", 0xe895, 149, 160, 0},
		{"177/160", 0xe8b1, 177, 160, 0},
		{"6g233/80", 0x60e9, 233, 80, 0},
		{"6g37/160", 0x6825, 37, 160, 0},
		{"6g37/320-1", 0x7025, 37, 320, 0},
		{"6g37/320-2", 0x7125, 37, 320, 1},
		{"6g193/320-1", 0x70c1, 193, 320, 0},
	};
	// Each row is checked both ways, text to value and value to text. Its control channel,
	// bandwidth and sideband are checked next, and it is finally rebuilt by wf_create_chspec with
	// the band bits taken from the value.
	for (const auto &r : rows) {
		EXPECT_EQ(wf_chspec_aton(r.text), r.value) << r.text;
		EXPECT_EQ(ntoa(r.value), r.text) << r.text;
		EXPECT_EQ(wf_chspec_valid(r.value), 1) << r.text;
		EXPECT_EQ(wf_chspec_ctlchan(r.value), r.ctl) << r.text;
		EXPECT_EQ(wf_chspec_bw(r.value), r.bw) << r.text;
		EXPECT_EQ(wf_chspec_sb(r.value), r.sb) << r.text;
		EXPECT_EQ(wf_create_chspec(r.ctl, r.bw, r.sb, r.value & WL_CHANSPEC_BAND_MASK), r.value) << r.text;
	}
}

TEST(Chanspec, OtherAcceptedTextsGiveTheCanonicalOne)
{
	const struct {
		const char *text, *canonical;
	} rows[] = {
		{"2g6", "6"}, {"5g36", "36"}, {"36/20", "36"}, {"6g37/20", "6g37"},
		{"40/40", "40u"}, {"36/40", "36l"}, {"5g36l", "36l"}, {"6g37/320", "6g37/320-1"},
	};
	// Each accepted alias must parse to a value whose text is the canonical form in the second
	// column; for example "36/40" prints as "36l".
	for (const auto &r : rows)
		EXPECT_EQ(ntoa(wf_chspec_aton(r.text)), r.canonical) << r.text;
}

TEST(Chanspec, RefusedTexts)
{
	// Every text here must parse to 0, the value callers treat as no chanspec. This includes texts
	// with leading or trailing spaces or extra characters; a null pointer follows.
	for (const char *t : {"", "x", "0", "15", "68", "36u", "40l", "10l", "4u", "14l", "6/40", "6g37l", "6g35",
			      "6g235", "36/81", "36/320", "1000", "36 ", " 36", "36/80x", "6g1/320-2", "6g37/320-3",
			      "6g37/160-1", "2g36", "5g6", "149/80/80", "6g"})
		EXPECT_EQ(wf_chspec_aton(t), 0) << "'" << t << "'";
	EXPECT_EQ(wf_chspec_aton(nullptr), 0);
}

TEST(Chanspec, TwentyMHzChanspecsPerBand)
{
	const struct {
		unsigned channel;
		chanspec_t band, want;
	} rows[] = {
		{1, WL_CHANSPEC_BAND_2G, 0x1001},  {14, WL_CHANSPEC_BAND_2G, 0x100e},
		{15, WL_CHANSPEC_BAND_2G, 255},    {0, WL_CHANSPEC_BAND_2G, 255},
		{36, WL_CHANSPEC_BAND_5G, 0xd024}, {38, WL_CHANSPEC_BAND_5G, 255},
		{96, WL_CHANSPEC_BAND_5G, 255},    {177, WL_CHANSPEC_BAND_5G, 0xd0b1},
		{37, WL_CHANSPEC_BAND_6G, 0x5025}, {36, WL_CHANSPEC_BAND_6G, 255},
		{237, WL_CHANSPEC_BAND_6G, 255},   {1, 0x8000, 255},
	};
	// Rows whose want is 255 are channel and band pairs for which wf_create_20MHz_chspec must
	// return 255 instead of a chanspec, including a band value outside the three band constants.
	for (const auto &r : rows)
		EXPECT_EQ(wf_create_20MHz_chspec(r.channel, r.band), r.want) << r.channel << " in " << r.band;
}

TEST(Chanspec, InvalidValuesHaveNoText)
{
	for (chanspec_t c : {0x0000, 0xd124 /* 36 at 20 MHz with a sideband */, 0xd924 /* 36u */, 0x3806 /* bw field 7 */,
			     0xf024 /* 5 GHz 320 */, 0x8024 /* band 0x8000 */})
		EXPECT_EQ(ntoa(static_cast<chanspec_t>(c)), "(null)") << std::hex << c;
	// A null output buffer gives null even for a value that has a text form.
	EXPECT_EQ(wf_chspec_ntoa(0xd024, nullptr), nullptr);
}

} // namespace

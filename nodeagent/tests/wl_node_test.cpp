// The Wi-Fi layer against the simulated driver, inside a node of its own
// (the driver's state lives in the node's /tmp/.wl); settings come from the
// in-memory store.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cm_bandunit.h"
#include "fake_nvram.h"
#include "nvram.h"
#include "shared.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;

class Wl : public FakeNvramTest {
protected:
	void SetUp() override
	{
		FakeNvramTest::SetUp();
		fs::remove_all("/tmp/.wl");
	}
};

TEST_F(Wl, ControlChannelFromTheDriver)
{
	const struct {
		const char *chanspec;
		int rc, ch, bw, sb;
	} rows[] = {
		{"149/80", 0, 149, 80, 0}, {"36l", 0, 36, 40, 0},        {"40u", 0, 40, 40, 1},
		{"11", 0, 11, 20, 0},      {"6g37/320-2", 0, 37, 320, 1}, {"0xd924", -1, 0, 0, 0},
	};
	for (const auto &r : rows) {
		wl_radio(1, "eth5", std::string("band 1\nchanspec ") + r.chanspec + "\n");
		int ch = -7, bw = -7, sb = -7;
		EXPECT_EQ(get_control_channel(1, &ch, &bw, &sb), r.rc) << r.chanspec;
		EXPECT_EQ(ch, r.ch) << r.chanspec;
		EXPECT_EQ(bw, r.bw) << r.chanspec;
		EXPECT_EQ(sb, r.sb) << r.chanspec;
	}
	int ch = -7, bw = -7, sb = -7;
	fs::remove("/tmp/.wl/eth5");
	EXPECT_EQ(get_control_channel(1, &ch, &bw, &sb), -1) << "no radio";
	EXPECT_EQ(ch + bw + sb, 0) << "all three cleared";
}

TEST_F(Wl, UnitByBandKind)
{
	units("a b c d", {{0, "2"}, {1, "1"}, {2, "1"}, {3, "4"}});
	wl_radio(1, "eth5", "band 1\nchanspec 36/80\n");
	wl_radio(2, "eth6", "band 1\nchanspec 149/80\n");
	EXPECT_EQ(get_unit_by_band_kind(0), 0);
	EXPECT_EQ(get_unit_by_band_kind(1), 1);
	EXPECT_EQ(get_unit_by_band_kind(2), 1);
	EXPECT_EQ(get_unit_by_band_kind(3), 2);
	EXPECT_EQ(get_unit_by_band_kind(6), -1) << "unit 3 is always passed over";
	write_file("/tmp/.wl/fail", "eth6:chanspec");
	EXPECT_EQ(get_unit_by_band_kind(3), -1) << "no channel, no match";
	fs::remove("/tmp/.wl/fail");
	units("a b c", {{0, "2"}, {1, "1"}, {2, "4"}});
	nvram_unset("wl3_nband");
	EXPECT_EQ(get_unit_by_band_kind(2), 1) << "one 5 GHz radio serves both halves";
	EXPECT_EQ(get_unit_by_band_kind(3), 1);
	EXPECT_EQ(get_unit_by_band_kind(6), 2);
}

// Kinds 7 and 8 (6 GHz low and high): of two 6 GHz radios the one whose
// channel lies in that half; a single 6 GHz radio serves both.
TEST_F(Wl, SixGhzHalvesByChannel)
{
	const struct {
		const char *ch1, *ch2; // chanspecs of units 1 and 2 (nullptr: none)
		const char *nband2;    // band of unit 2
		int low, high;         // get_unit_by_band_kind(7), (8)
	} rows[] = {
		{"6g37/160", "6g149/160", "4", 1, 2},
		{"6g197/160", "6g5/160", "4", 2, 1},
		{"6g37/160", "6g69/160", "4", 1, -1},
		{nullptr, "6g149/160", "4", -1, 2},
		{nullptr, nullptr, "4", -1, -1},
		{"6g197/160", "36/80", "1", 1, 1},
	};
	for (const auto &r : rows) {
		fake_nvram_clear();
		fs::remove_all("/tmp/.wl");
		units("a b c", {{0, "2"}, {1, "4"}, {2, r.nband2}});
		if (r.ch1)
			wl_radio(1, "eth5", std::string("band 4\nchanspec ") + r.ch1 + "\n");
		if (r.ch2)
			wl_radio(2, "eth6", std::string("band ") + r.nband2 + "\nchanspec " + r.ch2 + "\n");
		const std::string row = std::string(r.ch1 ? r.ch1 : "-") + " " + (r.ch2 ? r.ch2 : "-") + " " + r.nband2;
		EXPECT_EQ(get_unit_by_band_kind(7), r.low) << row;
		EXPECT_EQ(get_unit_by_band_kind(8), r.high) << row;
	}
	EXPECT_EQ(get_type_by_channel(2, 1), 0) << "only the 6 GHz band is split";
}

} // namespace

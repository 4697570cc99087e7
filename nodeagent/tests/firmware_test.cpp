// The firmware status: the version text of the firmware service's
// information and the REQ_FWSTAT text (never cut).
#include <gtest/gtest.h>

#include <string>

#include "cm_firmware.h"

namespace {

TEST(Firmware, VersionAndStatusTexts)
{
	struct {
		const char *info;
		bool ok;
		const char *text;
	} rows[] = {
		{"5102_120_40001", true, "5.1.0.2.120_40001"},
		{"3004_386_51234-gabc \n", true, "3.0.0.4.386_51234-gabc"},
		{"5102_120", false, ""},
		{"510_120_1", false, ""}, // no fourth character
		{"", false, ""},
		{"51029999_12345678_1", true, "5.1.0.2.1234567_1"},
	};
	for (const auto &r : rows) {
		std::string v;
		EXPECT_EQ(cm_fwVersionText(r.info, &v), r.ok) << r.info;
		EXPECT_EQ(v, r.text) << r.info;
	}
	EXPECT_EQ(cm_fwStatusText(7, "02:4E:00:00:00:02", "5.1.0.2.120_40001", "RT-AX1800"),
		  R"({"fwStatus":7,"mac":"02:4E:00:00:00:02","fwver":"5.1.0.2.120_40001","frs_model_name":"RT-AX1800"})");
	EXPECT_EQ(cm_fwStatusText(8, "02:4E:00:00:00:02", "5.1.0.2.120_40001", "RT-AX1800"),
		  R"({"fwStatus":8,"mac":"02:4E:00:00:00:02"})");
	EXPECT_EQ(cm_fwStatusText(7, "02:4E:00:00:00:02", "", "RT-AX1800"), R"({"fwStatus":7,"mac":"02:4E:00:00:00:02"})");
	// Too long for the report: nothing rather than a cut text.
	EXPECT_EQ(cm_fwStatusText(7, "02:4E:00:00:00:02", "5.1.0.2.120_40001", std::string(80, 'M').c_str()), "");
}

} // namespace

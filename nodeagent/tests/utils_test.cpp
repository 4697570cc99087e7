// Settings, band, text and key helpers, and the platform's MAC and hex
// texts the agent relies on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "cm_bandunit.h"
#include "cm_utils.h"
#include "fake_nvram.h"
#include "nvram.h"
#include "shared.h"

namespace {

// Tests declared with TEST_F(Utils, ...) get the in-memory settings store from FakeNvramTest; the
// plain TEST cases run without it.
class Utils : public FakeNvramTest {};

// Peers derive keys from this text: its letter case is part of the protocol.
TEST(Platform, Hex2strIsLowerCase)
{
	const unsigned char in[] = {0x00, 0xAB, 0x7f, 0xFE};
	// Two characters per byte plus the terminator: 4 bytes need 9. A zero length still yields a
	// terminated empty text.
	char out[9];
	EXPECT_STREQ(hex2str(in, out, 4), "00ab7ffe");
	EXPECT_STREQ(hex2str(in, out, 0), "");
}

TEST(Platform, EtherTexts)
{
	unsigned char e[6] = {0};
	// Parsing accepts mixed letter case and returns 1, while ether_etoa below writes upper case,
	// so a round trip changes the case of the letters.
	EXPECT_EQ(ether_atoe("02:4e:00:00:00:0A", e), 1);
	const unsigned char want[6] = {0x02, 0x4e, 0, 0, 0, 0x0a};
	EXPECT_EQ(std::memcmp(e, want, 6), 0);
	char a[18];
	EXPECT_STREQ(ether_etoa(e, a), "02:4E:00:00:00:0A");
	// Each of these is refused with 0: an empty text, five octets, a non-hex digit, a trailing
	// colon, and octets without colons.
	for (const char *bad : {"", "02:4e:00:00:00", "02:4e:00:00:00:0g", "02:4e:00:00:00:0a:", "024e0000000a"})
		EXPECT_EQ(ether_atoe(bad, e), 0) << bad;
}

TEST_F(Utils, SettingsHelpers)
{
	EXPECT_STREQ(nvram_get_or_empty("nothing"), "");
	nvram_set("k", "v");
	EXPECT_EQ(nvram_value_equals("k", "v"), 1);
	EXPECT_EQ(nvram_value_equals("k", "w"), 0);
	// A missing key does not equal the empty text, even though nvram_get_or_empty reports it as
	// empty.
	EXPECT_EQ(nvram_value_equals("nothing", ""), 0);
	char buf[32];
	EXPECT_STREQ(build_prefixed_name("wl0_", "ssid", buf, sizeof(buf)), "wl0_ssid");
	// sw_mode 3 with wlc_psta and wlc_dpsta both 2 counts as a mesh repeater; dropping wlc_psta to
	// 0 makes the same node a plain AP, and in both states exactly one of the two checks holds.
	nvram_set("sw_mode", "3");
	nvram_set("wlc_psta", "2");
	nvram_set("wlc_dpsta", "2");
	EXPECT_EQ(is_mesh_re_mode(), 1);
	EXPECT_EQ(is_plain_ap_mode(), 0);
	nvram_set("wlc_psta", "0");
	EXPECT_EQ(is_mesh_re_mode(), 0);
	EXPECT_EQ(is_plain_ap_mode(), 1);
}

TEST_F(Utils, SkipUnitAndBandType)
{
	// Units 0 (2.4 GHz), 3 and 4 (5 GHz): 3 is always skipped, 4 is still
	// examined.
	units("a b c d e", {{0, "2"}, {3, "1"}, {4, "1"}});
	// Unit 1 has no band setting and unit 5 lies past the five interface names, so both are
	// skipped like unit 3.
	EXPECT_EQ(skip_wl_unit(0), 0);
	EXPECT_EQ(skip_wl_unit(1), 1);
	EXPECT_EQ(skip_wl_unit(3), 1);
	EXPECT_EQ(skip_wl_unit(4), 0);
	EXPECT_EQ(skip_wl_unit(5), 1);

	// Each row rebuilds the units from scratch. band_type comes out 0, 1, 2 or 3 for the first
	// four mixes, and stays unset for a unit past the name count, for five units, or when a named
	// unit lacks a band.
	struct {
		const char *ifnames;
		std::initializer_list<std::pair<int, const char *>> bands;
		const char *want; // nullptr: band_type left unset
	} rows[] = {
		{"a", {{0, "2"}}, "0"},
		{"a b", {{0, "2"}, {1, "1"}}, "1"},
		{"a b c", {{1, "1"}, {2, "1"}}, "2"},
		{"a b c", {{0, "2"}, {1, "1"}, {2, "4"}}, "3"},
		{"a b c d", {{0, "2"}, {1, "1"}, {2, "1"}, {4, "4"}}, nullptr}, // unit 4 is beyond n
		{"a b c d e", {{0, "2"}, {1, "1"}, {2, "4"}}, nullptr},        // five units
		{"a b", {{0, "2"}}, nullptr},
	};
	for (const auto &r : rows) {
		// Clearing the store first keeps a band_type written by the previous row from passing a
		// row that expects it unset.
		fake_nvram_clear();
		units(r.ifnames, r.bands);
		update_band_type();
		const char *bt = nvram_get("band_type");
		// The placeholder keeps a missing key readable in the failure message instead of comparing
		// against null.
		if (r.want)
			EXPECT_STREQ(bt ? bt : "(unset)", r.want) << r.ifnames;
		else
			EXPECT_EQ(bt, nullptr) << r.ifnames;
	}
}

TEST_F(Utils, FiveGhzUnit)
{
	units("a b c", {{0, "2"}, {1, "1"}, {2, "1"}});
	// The 5 GHz unit is found by wlN_nband_type equal to 2, not by the band given to units(); with
	// none marked the result is the unit count, here 3.
	nvram_set("wl2_nband_type", "2");
	EXPECT_EQ(get_5g_unit(), 2);
	nvram_unset("wl2_nband_type");
	EXPECT_EQ(get_5g_unit(), 3) << "the unit count when none";
}

TEST(Helpers, CountBandTypeBits)
{
	EXPECT_EQ(count_band_type_bits(0x7f, 5), 3);
	EXPECT_EQ(count_band_type_bits(0x7f, 6), 3);
	EXPECT_EQ(count_band_type_bits(0x01 | 0x80 | 0x04, 5), 1);
	EXPECT_EQ(count_band_type_bits(0x7f, 2), 0);
}

TEST(Helpers, Str2hex)
{
	unsigned char out[4] = {0xee, 0xee, 0xee, 0xee};
	// The length counts hex characters, so 6 fills 3 bytes; upper and lower case digits both
	// parse.
	EXPECT_EQ(str2hex("0aFf10", out, 6), 1);
	EXPECT_EQ(out[0], 0x0a);
	EXPECT_EQ(out[1], 0xff);
	EXPECT_EQ(out[2], 0x10);
	unsigned char o2[3] = {0xee, 0xee, 0xee};
	// Parsing stops at the first bad pair and returns 0 without rolling back: byte 0 keeps 0x12,
	// byte 1 its old 0xee.
	EXPECT_EQ(str2hex("12zz34", o2, 6), 0);
	EXPECT_EQ(o2[0], 0x12) << "bytes before the bad pair stay written";
	EXPECT_EQ(o2[1], 0xee);
}

TEST(Helpers, ParseHexKey)
{
	// Builds n hex numbers from 1 upward, each followed by sep, so numbers(3, ":") gives "1:2:3:"
	// with a trailing separator.
	auto numbers = [](int n, const char *sep) {
		std::string s;
		for (int i = 0; i < n; ++i) {
			char b[12];
			std::snprintf(b, sizeof(b), "%x", i + 1);
			s += b;
			s += sep;
		}
		return s;
	};
	unsigned char k[32];
	// 31 values are too few: the call returns 0, though the values read are stored and k[31] reads
	// 0. Colons, commas and spaces all separate values, and a 33rd value is ignored.
	EXPECT_EQ(parse_hex_key(numbers(31, ":").c_str(), k), 0);
	EXPECT_EQ(k[30], 31);
	EXPECT_EQ(k[31], 0);
	EXPECT_EQ(parse_hex_key(numbers(32, ",").c_str(), k), 1);
	EXPECT_EQ(k[0], 1);
	EXPECT_EQ(k[31], 32);
	EXPECT_EQ(parse_hex_key(numbers(33, " ").c_str(), k), 1);
	EXPECT_EQ(k[31], 32);
	EXPECT_EQ(parse_hex_key("", k), 0);
	EXPECT_EQ(parse_hex_key(nullptr, k), 0);
}

TEST(Helpers, HexDumpText)
{
	// i * 16 wraps at i = 16 to 0, so the seventeenth byte prints as 00.
	unsigned char b[17];
	for (int i = 0; i < 17; ++i)
		b[i] = static_cast<unsigned char>(i * 16);
	char *t = hex_dump_text(b, 17);
	ASSERT_NE(t, nullptr);
	// Sixteen upper-case bytes per line, each followed by a space except where a line break ends
	// the row; the caller releases the text with free().
	EXPECT_STREQ(t, "00 10 20 30 40 50 60 70 80 90 A0 B0 C0 D0 E0 F0\n00 ");
	std::free(t);
	EXPECT_EQ(hex_dump_text(b, 0), nullptr);
	EXPECT_EQ(hex_dump_text(nullptr, 3), nullptr);
}

TEST(Helpers, JsonArrayHasString)
{
	json_object *arr = json_tokener_parse("[\"a\",\"b\",3]");
	ASSERT_NE(arr, nullptr);
	// The third argument limits how many elements are searched: "b" at index 1 is found with 3 but
	// not with 1. The integer 3 matches the text "3", and a zero limit, a non-array or null gives
	// -1.
	EXPECT_EQ(json_array_has_string("b", arr, 3), 1);
	EXPECT_EQ(json_array_has_string("b", arr, 1), 0);
	EXPECT_EQ(json_array_has_string("3", arr, 3), 1);
	EXPECT_EQ(json_array_has_string("a", arr, 0), -1);
	json_object *obj = json_tokener_parse("{}");
	EXPECT_EQ(json_array_has_string("a", obj, 2), -1);
	EXPECT_EQ(json_array_has_string("a", nullptr, 2), -1);
	json_object_put(arr);
	json_object_put(obj);
}

TEST_F(Utils, IfindexToBsdIfnames)
{
	units("eth6 eth7 eth8", {});
	nvram_set("wl0_vifs", "wl0.1 wl0.2");
	nvram_set("wl2_vifs", "wl2.1");
	int len = -1;
	// Each index picks the first virtual interface of that unit, in the order given: 2 gives wl2.1
	// and 0 gives wl0.1, while unit 1 has no vifs and 7 lies past the three units. len is the text
	// length without terminator, 11 here; with no match the result is null and len 0.
	char *t = wl_ifindex_to_bsd_ifnames("2 1 0 7", &len);
	ASSERT_NE(t, nullptr);
	EXPECT_STREQ(t, "wl2.1 wl0.1");
	EXPECT_EQ(len, 11);
	std::free(t);
	EXPECT_EQ(wl_ifindex_to_bsd_ifnames("1", &len), nullptr);
	EXPECT_EQ(len, 0);
	EXPECT_EQ(wl_ifindex_to_bsd_ifnames("", &len), nullptr);
}

} // namespace

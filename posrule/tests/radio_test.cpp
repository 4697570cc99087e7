// Radio utilities: driver queries, the station lookup, the distance model,
// the widening of a phone's position and the survey record.
#include "test_util.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>

#include "survey.h"
#include "testing.h"

namespace {

using ::testing::HasSubstr;

const uint8_t PHONE[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const uint8_t OTHER[6] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};

class Radio : public PosruleTest {
protected:
	void SetUp() override
	{
		PosruleTest::SetUp();
		// mkstemp replaces the X's in place, so tmpl then holds the real path, which is kept in
		// arp_path for writing and for removal in TearDown.
		char tmpl[] = "/tmp/posrule-arp-XXXXXX";
		int fd = mkstemp(tmpl);
		ASSERT_GE(fd, 0);
		close(fd);
		arp_path = tmpl;
		write_arp("192.168.1.20     0x1         0x2         02:11:22:33:44:55     *        br0\n"
			  "192.168.1.2      0x1         0x0         00:00:00:00:00:00     *        br0\n");
		posrule_test_set_arp_path(arp_path.c_str());
	}
	void TearDown() override
	{
		// Resets the ARP path before the file is removed, so no later test reads a deleted file.
		posrule_test_set_arp_path(nullptr);
		std::remove(arp_path.c_str());
		PosruleTest::TearDown();
	}
	void write_arp(const std::string &rows)
	{
		// Truncates the file, so each call replaces every row, and the header line is always
		// written first.
		std::ofstream f(arp_path, std::ios::trunc);
		f << "IP address       HW type     Flags       HW address            Mask     Device\n" << rows;
	}
	// Returns the address in network byte order, as s_addr holds it, which is the form the
	// payload's client_ipv4 field takes.
	static uint32_t ip(const char *text)
	{
		in_addr a;
		inet_pton(AF_INET, text, &a);
		return a.s_addr;
	}
	std::string arp_path;
};

TEST_F(Radio, BandTable)
{
	// Bands 0 and 3 have no frequency and map to 0.
	const uint64_t want[] = {0, 5500000000ull, 2450000000ull, 0, 6500000000ull};
	for (uint32_t b = 0; b < 5; b++) {
		EXPECT_EQ(posrule_utils_band_to_freq(b), want[b]);
		EXPECT_EQ(band_to_freq_tbl[b], want[b]); // the exported table a host reads
	}
	EXPECT_STREQ(arp_cache, "/proc/net/arp");
	testing::internal::CaptureStdout();
	// An index past the table also returns 0 and prints a message, so a caller cannot tell it
	// apart from bands 0 and 3 by the value alone.
	EXPECT_EQ(posrule_utils_band_to_freq(5), 0u);
	EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("Unknown band specified\n"));
}

TEST_F(Radio, MacText)
{
	uint8_t mac[6];
	EXPECT_EQ(posrule_utils_mac_str_to_octet("02:11:22:33:44:55", mac, 6), 0);
	EXPECT_EQ(0, std::memcmp(mac, PHONE, 6));
	// -1 is returned both for too few octets and for text that is not hex.
	EXPECT_EQ(posrule_utils_mac_str_to_octet("02:11:22:33:44", mac, 6), -1);
	EXPECT_EQ(posrule_utils_mac_str_to_octet("zz", mac, 6), -1);
	// A 5-byte output buffer for a 6-octet address gives -13, the same code the ARP lookup uses
	// for a buffer that is too small.
	EXPECT_EQ(posrule_utils_mac_str_to_octet("02:11:22:33:44:55", mac, 5), -13);
}

TEST_F(Radio, ByteOrderProbe)
{
	EXPECT_EQ(posrule_utils_init_swap("wl0"), 0);
	// The simulated driver answers in host order by default, so no swapping is needed.
	EXPECT_EQ(g_posrule_swap, 0);
	cvx_host_wl_set_swapped(1);
	EXPECT_EQ(posrule_utils_init_swap("wl0"), 0);
	EXPECT_EQ(g_posrule_swap, 1);
	// Cleared by hand so that the next check shows a failed probe does not set the flag.
	g_posrule_swap = 0;
	cvx_host_wl_set_magic(0x12345678);
	// An unrecognised magic value gives -1 and leaves the swap flag alone.
	EXPECT_EQ(posrule_utils_init_swap("wl0"), -1);
	EXPECT_EQ(g_posrule_swap, 0);
	cvx_host_wl_fail_ioctl(WLC_GET_MAGIC);
	EXPECT_LT(posrule_utils_init_swap("wl0"), 0);
}

TEST_F(Radio, MacFromArpTable)
{
	char mac[18];
	EXPECT_EQ(posrule_utils_get_mac_from_ip("192.168.1.20", mac, sizeof mac), 0);
	EXPECT_STREQ(mac, "02:11:22:33:44:55");
	EXPECT_EQ(posrule_utils_get_mac_from_ip("192.168.1.2", mac, sizeof mac), 0);
	EXPECT_STREQ(mac, "00:00:00:00:00:00");
	EXPECT_EQ(posrule_utils_get_mac_from_ip("192.168.1.3", mac, sizeof mac), -11);
	// 17 bytes hold the 17 characters but not the terminator, so the call fails with -13 rather
	// than cutting the text.
	EXPECT_EQ(posrule_utils_get_mac_from_ip("192.168.1.2", mac, 17), -13);
	// A prefix of an address is not the address; an overlong row is skipped.
	write_arp(std::string(3000, 'x') + " 0x1 0x2 aa:aa:aa:aa:aa:aa * br0\n"
		  "192.168.1.200 0x1 0x2 02:99:99:99:99:99 * br0\n");
	EXPECT_EQ(posrule_utils_get_mac_from_ip("192.168.1.20", mac, sizeof mac), -11);
	write_arp("");
	// The header line is still written, so the file has content but no matching row: -11 for not
	// found.
	EXPECT_EQ(posrule_utils_get_mac_from_ip("192.168.1.20", mac, sizeof mac), -11);
	// A file with zero bytes, and a path that cannot be opened, both give -14 rather than the -11
	// of a file that simply lacks the address.
	std::ofstream(arp_path, std::ios::trunc).close();
	EXPECT_EQ(posrule_utils_get_mac_from_ip("192.168.1.20", mac, sizeof mac), -14);
	posrule_test_set_arp_path("/nonexistent/arp");
	EXPECT_EQ(posrule_utils_get_mac_from_ip("192.168.1.20", mac, sizeof mac), -14);
}

TEST_F(Radio, StationLookupLearnsTheInterface)
{
	cvx_host_wl_add_station("wl0", OTHER, -40);
	cvx_host_wl_add_station("wl1", PHONE, -63);
	int32_t rssi = 0;
	int idx = -1;
	ASSERT_EQ(posrule_utils_get_rssi_and_interface_mac(&ctx, PHONE, &rssi, &idx), 0);
	EXPECT_EQ(idx, 1);
	EXPECT_EQ(rssi, -63);
	// The lookup stores the found station in ifc[1]'s association list, which is what lets the
	// second call skip the driver.
	EXPECT_EQ(ifc[1].assoc_count, 1);
	EXPECT_EQ(0, std::memcmp(ifc[1].assoc_list.next->mac, PHONE, 6));
	// One association-list query for each of the two interfaces.
	EXPECT_EQ(cvx_host_wl_ioctl_count(WLC_GET_ASSOCLIST), 2);
	// Known now: no association-list query the next time.
	ASSERT_EQ(posrule_utils_get_rssi_and_interface_mac(&ctx, PHONE, &rssi, &idx), 0);
	EXPECT_EQ(cvx_host_wl_ioctl_count(WLC_GET_ASSOCLIST), 2);
	EXPECT_EQ(posrule_utils_get_ifidx_from_mac(&ctx, PHONE), 1);
	EXPECT_EQ(posrule_utils_get_ifidx_from_name(&ctx, "wl1"), 1);
	EXPECT_EQ(posrule_utils_get_ifidx_from_name(&ctx, "wl7"), -1);

	// A full list: the station is still found, the list does not grow.
	ifc[0].assoc_count = POSRULE_ASSOC_MAX;
	cvx_host_wl_add_station("wl0", PHONE, -20);
	// Drops the cached entry from wl1, so the next lookup must search the driver again and find
	// the stronger PHONE entry on wl0.
	free_assoc(&ifc[1]);
	// Marks wl0's list as full, so the station found there cannot be added to it.
	ifc[0].assoc_count = POSRULE_ASSOC_MAX;
	ASSERT_EQ(posrule_utils_get_rssi_and_interface_mac(&ctx, PHONE, &rssi, &idx), 0);
	EXPECT_EQ(idx, 0);
	EXPECT_EQ(ifc[0].assoc_count, POSRULE_ASSOC_MAX);
	// The list head still points to itself, so nothing was linked in.
	EXPECT_EQ(ifc[0].assoc_list.next, &ifc[0].assoc_list);
	// Restores the real count, since the list is in fact empty.
	ifc[0].assoc_count = 0;

	const uint8_t nobody[6] = {1, 2, 3, 4, 5, 6};
	// A MAC that no interface reports gives -11, the same not-found code as the ARP lookup.
	EXPECT_EQ(posrule_utils_get_rssi_and_interface_mac(&ctx, nobody, &rssi, &idx), -11);
}

TEST_F(Radio, SwappedDriver)
{
	cvx_host_wl_set_swapped(1);
	// With the swap flag set, every value read below must be converted back to host order to match
	// what was seeded.
	ASSERT_EQ(posrule_utils_init_swap("wl0"), 0);
	cvx_host_wl_add_station("wl0", OTHER, -1);
	cvx_host_wl_add_station("wl0", PHONE, -72);
	int32_t rssi = 0;
	int idx = -1;
	ASSERT_EQ(posrule_utils_get_rssi_and_interface_mac(&ctx, PHONE, &rssi, &idx), 0);
	EXPECT_EQ(idx, 0);
	EXPECT_EQ(rssi, -72);
	cvx_host_wl_set_int("wl0", "txchain", 3);
	cvx_host_wl_set_int("wl0", "rxchain", 15);
	int32_t tx = 0, rx = 0;
	EXPECT_EQ(posrule_utils_get_antennas("wl0", &tx, &rx), 0);
	EXPECT_EQ(tx, 3);
	EXPECT_EQ(rx, 15);
	cvx_host_wl_set_int("wl0", "chanspec", 0xe02a);
	cvx_host_wl_add_txpwr("wl0", 0x1001, 80);
	cvx_host_wl_add_txpwr("wl0", 0xe02a, 94);
	double dbm = 0;
	// Of the two table entries, only the one matching the current chanspec counts. Its raw 94 is
	// in quarter-dBm, so 94 / 4 = 23.5.
	EXPECT_EQ(posrule_utils_get_txpwr("wl0", &dbm), 0);
	EXPECT_DOUBLE_EQ(dbm, 23.5);
}

TEST_F(Radio, DriverFailures)
{
	cvx_host_wl_add_station("wl0", PHONE, -50);
	cvx_host_wl_fail_ioctl(WLC_GET_RSSI);
	int32_t rssi = 0;
	int idx = -1;
	// A failed RSSI query is returned as -9 even though the station is listed.
	EXPECT_EQ(posrule_utils_get_rssi_and_interface_mac(&ctx, PHONE, &rssi, &idx), -9);
	cvx_host_wl_fail_ioctl(WLC_GET_ASSOCLIST);
	// A failing association-list query is not reported as an error: the check returns 0.
	EXPECT_EQ(posrule_utils_check_assoclist(&ctx, OTHER, &idx), 0);

	int32_t tx, rx;
	EXPECT_EQ(posrule_utils_get_antennas("wl0", &tx, &rx), -9);
	cvx_host_wl_set_int("wl0", "txchain", 1);
	// Both chain values must be readable, so setting only txchain still gives -9.
	EXPECT_EQ(posrule_utils_get_antennas("wl0", &tx, &rx), -9);
	EXPECT_EQ(posrule_utils_get_ant_gain("wl0"), -1);
	cvx_host_wl_set_antgain("wl0", 0x82, 3);
	// The gain is returned as the raw value that was seeded.
	EXPECT_EQ(posrule_utils_get_ant_gain("wl0"), 0x82);
}

TEST_F(Radio, TransmitPowerChecks)
{
	double dbm = 0;
	EXPECT_EQ(posrule_utils_get_txpwr("wl0", &dbm), -9); // no chanspec
	cvx_host_wl_set_int("wl0", "chanspec", 0x100b);
	EXPECT_EQ(posrule_utils_get_txpwr("wl0", &dbm), -9); // count 0
	cvx_host_wl_add_txpwr("wl0", 0x1001, 80);
	testing::internal::CaptureStdout();
	EXPECT_EQ(posrule_utils_get_txpwr("wl0", &dbm), -9);
	EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("Could not find 0x100b in chanspecs\n"));
	cvx_host_wl_add_txpwr("wl0", 0x100b, -8);
	EXPECT_EQ(posrule_utils_get_txpwr("wl0", &dbm), 0);
	// A negative entry follows the same scaling: -8 / 4 = -2.0 dBm.
	EXPECT_DOUBLE_EQ(dbm, -2.0);
	cvx_host_wl_set_txpwr_version(2);
	testing::internal::CaptureStdout();
	// A power table of any version other than 1 is refused with -9, even when the chanspec
	// matches.
	EXPECT_EQ(posrule_utils_get_txpwr("wl0", &dbm), -9);
	EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("Failed version check, received 2, expected 1\n"));
}

TEST_F(Radio, DistanceWorkedExample)
{
	// The last two arguments are the margin flag and the indoor flag. At -70 dBm this setup gives
	// a path loss L of 76 dB, used in the indoor formula below.
	const double indoor = posrule_utils_rssi_to_distance(&rf, -70, 5500000000ull, 0, 1);
	// The literal terms are the model's constants for a 5.5 GHz table entry. The exponent is (L
	// minus the frequency term plus fixed offsets) / 55.
	EXPECT_NEAR(indoor, std::pow(10.0, (76 - 194.8072538 + 24.46395035 + 147.55) / 55), 1e-9);
	EXPECT_NEAR(indoor, 9.2, 0.1);
	const double outdoor = posrule_utils_rssi_to_distance(&rf, -70, 5500000000ull, 0, 0);
	// Outdoors the same loss goes through a different formula, with its own frequency term and
	// offsets, so the result is about three times the indoor distance.
	EXPECT_NEAR(outdoor, std::pow(10.0, 3.8 - 9.74036269 + 7.3775), 1e-9);
	EXPECT_NEAR(outdoor, 27.4, 0.05);
	// Margin flag 1: L = 62.7 dB, still above the 5 m loss indoors.
	EXPECT_NEAR(posrule_utils_rssi_to_distance(&rf, -70, 5500000000ull, 1, 1),
		    std::pow(10.0, (62.7 - 194.8072538 + 24.46395035 + 147.55) / 55), 1e-9);
	// A frequency outside the table uses its own logarithm.
	const double lf = std::log10(5.18e9);
	// l5 is the loss at 5 m for this frequency. The assertion makes sure 76 dB lies above it, so
	// the indoor formula, and not free space, applies.
	const double l5 = 20 * lf + 13.9794002 - 147.55;
	ASSERT_GT(76.0, l5);
	EXPECT_NEAR(posrule_utils_rssi_to_distance(&rf, -70, 5180000000ull, 0, 1),
		    std::pow(10.0, (76 - 20 * lf + 24.46395035 + 147.55) / 55), 1e-9);
	// Loss below the 5 m loss indoors: the free-space formula.
	EXPECT_NEAR(posrule_utils_rssi_to_distance(&rf, -30, 2450000000ull, 0, 1),
		    std::pow(10.0, 36.0 / 20 - 9.38916608 + 7.3775), 1e-9);
}

struct WidenRow {
	int32_t rssi;
	const char *model;
	int rc;
	// The per-model amounts added to the horizontal axes and the vertical uncertainty.
	double add_h, add_v; // model margins
	// Whether the RSSI distances are also added. -50 leaves them out and -51 adds them, so the
	// boundary lies between the two.
	bool rssi_distance;
};

TEST_F(Radio, PhonePositionWidening)
{
	const WidenRow rows[] = {
		{-50, "iPhone 14", 0, 10, 10, false},
		{-51, "iPhone 14", 0, 10, 10, true},
		{-70, "Pixel 7", 0, 14, 10, true},
		{-70, "", -1, 0, 0, true},
	};
	// Seeds once before the loop so the station is known. Each row then resets the driver and adds
	// the station again with its own RSSI.
	cvx_host_wl_add_station("wl1", PHONE, 0);
	for (const auto &r : rows) {
		SCOPED_TRACE(r.rssi);
		cvx_host_wl_reset();
		cvx_host_wl_add_station("wl1", PHONE, r.rssi);
		posrule_md_payload p{};
		p.client_ipv4 = ip("192.168.1.20");
		std::snprintf(p.model, sizeof p.model, "%s", r.model);
		// Starts from major axis 3, minor axis 2 and vertical uncertainty 1, which the
		// expectations below add to.
		p.location = make_location(1, 2, 3, 2, 1);
		int rc = posrule_update_uncertainty(&ctx, &p);
		EXPECT_EQ(rc, r.rc);
		double d1 = 0, d2 = 0;
		if (r.rssi_distance) {
			// The horizontal axes grow by the distance without the margin, and the vertical
			// uncertainty grows by the distance with the margin flag set.
			d1 = posrule_utils_rssi_to_distance(&rf, r.rssi, 5500000000ull, 0, 1);
			d2 = posrule_utils_rssi_to_distance(&rf, r.rssi, 5500000000ull, 1, 1);
		}
		EXPECT_NEAR(p.location.major_axis, 3 + d1 + r.add_h, 1e-9);
		EXPECT_NEAR(p.location.minor_axis, 2 + d1 + r.add_h, 1e-9);
		EXPECT_NEAR(p.location.vertical_uncertainty, 1 + d2 + r.add_v, 1e-9);
		// Only the uncertainties change; the coordinates are left as given.
		EXPECT_DOUBLE_EQ(p.location.latitude, 1);
	}
}

TEST_F(Radio, BandLookupFailures)
{
	posrule_md_payload p{};
	p.client_ipv4 = ip("192.168.1.99"); // not in the ARP table
	std::snprintf(p.model, sizeof p.model, "Pixel");
	p.location = make_location(1, 2, 3, 2, 1);
	EXPECT_EQ(posrule_update_uncertainty(&ctx, &p), -11);
	// A failed lookup leaves the location unchanged.
	EXPECT_DOUBLE_EQ(p.location.major_axis, 3);

	// Band 3 has no frequency: -1 even though the RSSI was found.
	ifc[1].band = 3;
	cvx_host_wl_add_station("wl1", PHONE, -60);
	int32_t rssi = 0;
	uint64_t freq = 1;
	EXPECT_EQ(posrule_utils_get_band_and_rssi_ip(&ctx, ip("192.168.1.20"), &rssi, &freq), -1);
	EXPECT_EQ(rssi, -60);
	// The frequency output is still written, as 0, so a caller must check the return code rather
	// than the value.
	EXPECT_EQ(freq, 0u);
}

TEST_F(Radio, SurveyRecord)
{
	// Forces UTC so that the formatted capture time does not depend on the machine's zone.
	setenv("TZ", "UTC", 1);
	tzset();
	set("posrule_survey_email", "ops,team@example.net");
	posrule_md_payload p{};
	p.client_ipv4 = ip("192.168.1.20");
	p.measured_at = 1700000000;
	std::snprintf(p.model, sizeof p.model, "Pixel,7&x=1");
	p.location = make_location(48.1173, -11.5, 12.5, 8, 4.5);
	p.location.height = 33.25;
	p.location.height_type = POSRULE_HEIGHT_AMSL;
	char out[400];
	posrule_survey_record(&p, -61, 5500000000ull, out, sizeof out);
	// Commas inside the email and the model text become semicolons, so each one stays a single
	// field of the comma-separated record. 5.5 GHz is written as band 5.
	EXPECT_STREQ(out, "capture=1700000000,2023-11-14 22:13:20 +0000,48.117300,-11.500000,12.500000,33.250000,"
			  "AMSL,4.500000,-61,5,ops;team@example.net,Pixel;7&x=1,N/A,192.168.1.20");

	// Texts of a full 64 bytes without terminator, other height types, other bands.
	std::memset(p.model, 'M', sizeof p.model);
	std::memset(p.text2, 'T', sizeof p.text2);
	p.location.height_type = 7;
	nvram_unset("posrule_survey_email");
	posrule_survey_record(&p, -61, 5180000000ull, out, sizeof out);
	std::string s(out);
	// A height type with no name is printed as its number, 5.18 GHz is written as band 0, and a
	// missing email reads N/A.
	EXPECT_THAT(s, HasSubstr(",7,4.500000,-61,0,N/A," + std::string(64, 'M') + "," + std::string(64, 'T') +
				 ",192.168.1.20"));
	p.location.height_type = POSRULE_HEIGHT_WGS84;
	p.location.latitude = -1e300; // a long number: the record is cut at 399 characters
	int n = posrule_survey_record(&p, -61, 2450000000ull, out, sizeof out);
	// Like snprintf, the call returns the length the full record would have had, while the buffer
	// gets only 399 characters and a terminator.
	EXPECT_GT(n, 399);
	EXPECT_EQ(std::strlen(out), 399u);
}

TEST_F(Radio, SurveyPostSkippedOrRefused)
{
	posrule_md_payload p{};
	// With no URL set, posting is skipped and counts as success.
	EXPECT_EQ(posrule_utils_post_location_data(&p, -60, 5500000000ull), 0); // no address
	set("posrule_survey_url", "");
	EXPECT_EQ(posrule_utils_post_location_data(&p, -60, 5500000000ull), 0);
	// URLs with schemes other than those the library posts to, and one with no scheme at all, are
	// refused with -1 before anything is sent.
	const char *refused[] = {"file:///tmp/survey", "ftp://127.0.0.1/x", "gopher://127.0.0.1/", "127.0.0.1:80/x"};
	for (const char *url : refused) {
		SCOPED_TRACE(url);
		set("posrule_survey_url", url);
		EXPECT_EQ(posrule_utils_post_location_data(&p, -60, 5500000000ull), -1);
	}
}

} // namespace

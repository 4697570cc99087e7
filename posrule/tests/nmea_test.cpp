// NMEA sentences and the line reader of the GNSS client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "nmea.h"

namespace {

using ::testing::HasSubstr;

// Passes the bytes and the length, so the parser needs no terminating zero.
void parse(nmea_fix *st, const std::string &s) { nmea_parse_sentence(st, s.data(), s.size()); }

// 4807.038 is 48 degrees 7.038 minutes, so latitude = 48 + 7.038 / 60 = 48.1173; 01131.000 gives
// 11 + 31 / 60.
const char GGA[] = "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n";
const char UNC[] = "$PGLOR,1,UNC,0.0,0.0,0.0,2.5,0.0,0.0,4.0,3.0,35.5*2A\r\n";

TEST(Nmea, PositionSentence)
{
	nmea_fix st;
	parse(&st, GGA);
	// Latitude alone sets 0x01 and longitude alone 0x02, as the rows below show; this full
	// sentence gives 0x23.
	EXPECT_EQ(st.flags, 0x23);
	EXPECT_NEAR(st.fix.latitude, 48.1173, 1e-12);
	EXPECT_NEAR(st.fix.longitude, 11.0 + 31.0 / 60.0, 1e-12);
	EXPECT_DOUBLE_EQ(st.fix.height, 545.4);
	EXPECT_EQ(st.fix.height_type, 2u);
}

struct HemRow {
	const char *sentence;
	int flags;
	double lat, lon;
};

TEST(Nmea, HemispheresAndEmptyFields)
{
	// An empty hemisphere field gives the same negative values as S and W; "nan", "inf" and 1e5
	// set no flag; RMC and the unknown type GPGG are not read; a line without '$' is still read.
	const HemRow rows[] = {
		{"$GPGGA,1,4807.038,S,01131.000,W,1,08,0.9,545.4,M\n", 0x23, -48.1173, -(11 + 31.0 / 60)},
		{"$GPGGA,1,4807.038,,01131.000,,1,08,0.9,545.4,M\n", 0x23, -48.1173, -(11 + 31.0 / 60)},
		{"$GNGNS,1,4807.038,N,01131.000,E,AA,08,0.9,545.4\n", 0x23, 48.1173, 11 + 31.0 / 60},
		{"$GPGGA,1,,,,,,,,,M\n", 0, 0, 0},
		{"$GPGGA,1,4807.038,N\n", 0x01, 48.1173, 0},
		{"GPGGA,1,,,01131.000,E,1,08,0.9,,M\n", 0x02, 0, 11 + 31.0 / 60},
		{"$GPGGA,1,nan,N,inf,E,1,08,0.9,1e5,M\n", 0, 0, 0},
		{"$GPGGA\n", 0, 0, 0},
		{"$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A\n", 0, 0, 0},
		{"$GPGG,1,4807.038,N,01131.000,E,1,08,0.9,545.4\n", 0, 0, 0},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.sentence);
		nmea_fix st;
		parse(&st, r.sentence);
		EXPECT_EQ(st.flags, r.flags);
		EXPECT_NEAR(st.fix.latitude, r.lat, 1e-12);
		EXPECT_NEAR(st.fix.longitude, r.lon, 1e-12);
	}
}

TEST(Nmea, UncertaintyOnlyAfterPosition)
{
	nmea_fix st;
	// Uncertainty that comes before any position is ignored, so flags stay 0.
	parse(&st, UNC);
	EXPECT_EQ(st.flags, 0);
	parse(&st, GGA);
	parse(&st, UNC);
	// After GGA gives 0x23, the UNC sentence adds the bits 0x5C, which makes 0x7F.
	EXPECT_EQ(st.flags, 0x7F);
	EXPECT_DOUBLE_EQ(st.fix.vertical_uncertainty, 2.5);
	EXPECT_DOUBLE_EQ(st.fix.major_axis, 4.0);
	EXPECT_DOUBLE_EQ(st.fix.minor_axis, 3.0);
	EXPECT_DOUBLE_EQ(st.fix.orientation, 35.5);

	nmea_fix st2;
	parse(&st2, GGA);
	// The same sentence with orientation 0 gives 0x6F, so bit 0x10 stays clear.
	parse(&st2, "$PGLOR,1,UNC,0.0,0.0,0.0,2.5,0.0,0.0,4.0,3.0,0\n");
	EXPECT_EQ(st2.flags, 0x6F);
	parse(&st2, UNC); // no longer exactly 0x23: ignored
	EXPECT_EQ(st2.flags, 0x6F);
}

TEST(Nmea, StatusSentencesAreCheckedOnly)
{
	nmea_fix st;
	// The parser prints its complaints to standard output, so the test captures that output to
	// check them.
	testing::internal::CaptureStdout();
	parse(&st, "$PGLOR,1,PFM,HAL,1,2,3,4,5,RF,1,2,3,4,RTC,1,2,STO,1,LTO,1,SW,1,CNTIN,1\n");
	parse(&st, "$PGLOR,1,PFM,HAL,1,2,3,4,5,XX,1,2,3,4,RTC,1,2,STO,1,LTO,1,SW,1,CNTIN,1\n");
	parse(&st, "$PGLOR,1,PFM,HAL,1,2,3,4,5,RF,1,2,3,4,RTC,1,2,STO,1,LTO,1,SW,1,NOPE,1\n");
	parse(&st, "$GPGSV,3,1,40,01,40,083,46\n");
	parse(&st, "$GPGSV,3,1,288,01,40,083,46\n"); // 288 mod 256 = 32
	parse(&st, "$GPGSV,3,1,-1,01,40,083,46\n");  // -1 mod 256 = 255
	parse(&st, "$GPGSV,3,1,-224,01,40,083,46\n"); // -224 mod 256 = 32
	std::string out = testing::internal::GetCapturedStdout();
	EXPECT_THAT(out, HasSubstr("nmea_parse_lor_pfm error, expecting RF\n"));
	EXPECT_EQ(out.find("expecting HAL"), std::string::npos);
	// Satellite counts are taken mod 256 and checked against 32: 40 and 255 are reported, 32 is
	// allowed, and no negative count is printed.
	EXPECT_THAT(out, HasSubstr("Too many satellites 40, Max is 32\n"));
	EXPECT_THAT(out, HasSubstr("Too many satellites 255, Max is 32\n"));
	EXPECT_EQ(out.find("Too many satellites 32"), std::string::npos);
	EXPECT_EQ(out.find("Too many satellites -"), std::string::npos);
	// Status and satellite sentences never set a fix flag.
	EXPECT_EQ(st.flags, 0);
}

// One reader serves all the chunks, so a line split between chunks comes out whole; text left
// without a newline stays in the reader.
std::vector<std::string> feed_all(nmea_line_reader &r, const std::vector<std::string> &chunks)
{
	std::vector<std::string> got;
	for (const auto &c : chunks)
		r.feed(c.data(), c.size(), [&](const char *s, size_t n) { got.emplace_back(s, n); });
	return got;
}

TEST(Nmea, LineReaderKeepsPartialLines)
{
	nmea_line_reader r;
	auto got = feed_all(r, {"$GPGGA,1,48", "07.038,N\n$GPG", "SV,1\n", "$GPRMC"});
	ASSERT_EQ(got.size(), 2u);
	EXPECT_EQ(got[0], "$GPGGA,1,4807.038,N\n");
	EXPECT_EQ(got[1], "$GPGSV,1\n");
	std::vector<std::string> last;
	r.finish([&](const char *s, size_t n) { last.emplace_back(s, n); });
	ASSERT_EQ(last.size(), 1u);
	// finish passes on the held "$GPRMC" with '\n' added.
	EXPECT_EQ(last[0], "$GPRMC\n");
}

TEST(Nmea, LineReaderDropsOverlongLines)
{
	nmea_line_reader r;
	// A line of up to 160 bytes, newline included, is passed on; one of 161 is dropped whole.
	const std::string exact(159, 'a'); // 160 with its '\n'
	const std::string over(160, 'b');  // 161 with its '\n'
	const std::string long_line(200, 'c');
	// The 200-byte line spans two chunks and none of it comes out; the reader starts again after
	// its newline.
	auto got = feed_all(r, {long_line.substr(0, 120), long_line.substr(120) + "\n" + exact + "\n", over,
				"\n$GPGSV,1\n"});
	ASSERT_EQ(got.size(), 2u);
	EXPECT_EQ(got[0], exact + "\n");
	EXPECT_EQ(got[1], "$GPGSV,1\n");
	// An overlong line cut by the end of input is not handed on either.
	nmea_line_reader r2;
	feed_all(r2, {std::string(170, 'd')});
	int n = 0;
	r2.finish([&](const char *, size_t) { n++; });
	EXPECT_EQ(n, 0);
}

TEST(Nmea, FieldLimit)
{
	// More than 32 fields: the rest is not read; the position still is.
	std::string s = "$GPGGA,1,4807.038,N,01131.000,E,1,08,0.9,545.4";
	// Ten fields plus forty more make 50, above the 32 read, yet the position in the first fields
	// is still parsed.
	for (int i = 0; i < 40; i++)
		s += ",9";
	s += "\n";
	nmea_fix st;
	parse(&st, s);
	EXPECT_EQ(st.flags, 0x23);
}

} // namespace

// The simulated driver inside a node of its own: requests and their replies
// from the state file, byte order, sets, and failures.
#include <gtest/gtest.h>

#include <errno.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fwcommon/testfiles.h"
#include "wl.h"

namespace {

namespace fs = std::filesystem;
using fwcommon::testing::read_text;

// Overwrites the file; a failed open stops the calling test through ASSERT_NE.
void write(const std::string &path, const std::string &text)
{
	FILE *f = std::fopen(path.c_str(), "w");
	ASSERT_NE(f, nullptr) << path;
	std::fputs(text.c_str(), f);
	std::fclose(f);
}

// Reads replies the way the driver writes them, least significant byte first.
uint32_t le32(const unsigned char *p)
{
	return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

const char kState[] =
	"# the 5 GHz radio\n"
	"band 1\n"
	"chanspec 36/80\n"
	"instance 0x12345678\n"
	"bss 1\n"
	"bssid 02:aa:bb:cc:dd:01\n"
	"ssid Home \\\\ net\\x21\n"
	"rssi -41\n"
	"bw_cap 0xf\n"
	"cap ap sta 11ax\n"
	"chan 36 0x3\n"
	"chan 40 0x13\n"
	"chan 1 0x3\n"
	"rclass 36/80 128\n"
	"sta 02:00:00:00:00:01 flags=0x10 rssi=-60 mld=06:00:00:00:00:01 mlo=1\n"
	"sta 02:00:00:00:00:02 v44=7 version=9\n"
	"bogus line that is passed over\n";

class Driver : public ::testing::Test {
protected:
	void SetUp() override
	{
		// Removing the whole directory also clears the journal, the fail file and other
		// interfaces' files left by earlier tests.
		fs::remove_all("/tmp/.wl");
		fs::create_directories("/tmp/.wl");
		write("/tmp/.wl/eth6", kState);
	}
	// A get-variable request on eth6 with the parameter given.
	static int var(const char *name, const std::vector<unsigned char> &param, unsigned char *buf, int len)
	{
		// The parameter is copied after the name into buf; an empty vector sends the name alone.
		return wl_iovar_getbuf("eth6", name, param.data(), static_cast<int>(param.size()), buf, len);
	}
};

TEST_F(Driver, CommandsAnswerFromTheState)
{
	unsigned char buf[64] = {0};
	ASSERT_EQ(wl_ioctl("eth6", WLC_GET_INSTANCE, buf, 4), 0);
	EXPECT_EQ(std::vector<unsigned char>(buf, buf + 4), (std::vector<unsigned char>{0x78, 0x56, 0x34, 0x12}))
		<< "replies are little-endian";
	ASSERT_EQ(wl_ioctl("eth6", WLC_GET_BAND, buf, 4), 0);
	EXPECT_EQ(le32(buf), 1u);
	ASSERT_EQ(wl_ioctl("eth6", WLC_GET_BSSID, buf, 6), 0);
	EXPECT_EQ(std::vector<unsigned char>(buf, buf + 6), (std::vector<unsigned char>{2, 0xaa, 0xbb, 0xcc, 0xdd, 1}));
	// Filling with 0xee first shows that WLC_GET_SSID clears the unused SSID bytes.
	std::memset(buf, 0xee, sizeof(buf));
	ASSERT_EQ(wl_ioctl("eth6", WLC_GET_SSID, buf, 36), 0);
	EXPECT_EQ(le32(buf), 11u);
	EXPECT_EQ(std::string(reinterpret_cast<char *>(buf + 4), 11), "Home \\ net!");
	EXPECT_EQ(buf[35], 0) << "the rest of the 32 bytes is cleared";
	ASSERT_EQ(wl_ioctl("eth6", WLC_GET_RSSI, buf, 4), 0);
	EXPECT_EQ(static_cast<int32_t>(le32(buf)), -41);
	const unsigned char sta[6] = {2, 0, 0, 0, 0, 1};
	// A 12-byte buffer selects the per-station RSSI, with the MAC at offset 4.
	std::memset(buf, 0, 12);
	std::memcpy(buf + 4, sta, 6);
	ASSERT_EQ(wl_ioctl("eth6", WLC_GET_RSSI, buf, 12), 0);
	EXPECT_EQ(static_cast<int32_t>(le32(buf)), -60);
	// Changing the MAC's last byte to 9 names a station that is absent from the state.
	buf[9] = 9;
	EXPECT_EQ(wl_ioctl("eth6", WLC_GET_RSSI, buf, 12), -1) << "a station the driver does not know";
}

TEST_F(Driver, VariablesAnswerFromTheState)
{
	unsigned char buf[772];
	ASSERT_EQ(var("chanspec", {}, buf, sizeof(buf)), 0);
	EXPECT_EQ(le32(buf), 0xe024u);
	// 0xd024 in little-endian is the 20 MHz chanspec of channel 36 in 5 GHz, so the "chan 36 0x3"
	// line answers.
	ASSERT_EQ(var("per_chan_info", {0x24, 0xd0, 0, 0}, buf, sizeof(buf)), 0);
	EXPECT_EQ(le32(buf), 0x3u);
	ASSERT_EQ(var("per_chan_info", {0x28, 0xd0, 0, 0}, buf, sizeof(buf)), 0);
	EXPECT_EQ(le32(buf), 0x13u);
	ASSERT_EQ(var("per_chan_info", {0x2c, 0xd0, 0, 0}, buf, sizeof(buf)), 0);
	EXPECT_EQ(le32(buf), 0u) << "a channel without a line has no flags";
	// 0x1001 is channel 1 in 2.4 GHz, while the chan 1 line becomes a 5 GHz chanspec under band 1,
	// so nothing matches.
	ASSERT_EQ(var("per_chan_info", {0x01, 0x10, 0, 0}, buf, sizeof(buf)), 0);
	EXPECT_EQ(le32(buf), 0u) << "channel 1 of another band: no flags, no failure";
	// 0xe024 is "36/80", the chanspec of the rclass line.
	ASSERT_EQ(var("rclass", {0x24, 0xe0}, buf, 256), 0);
	EXPECT_EQ(buf[0], 128);
	EXPECT_EQ(var("rclass", {0x24, 0xd0}, buf, 256), -1) << "no class for that chanspec";
	ASSERT_EQ(var("bss", {0, 0, 0, 0}, buf, 16), 0);
	EXPECT_EQ(le32(buf), 1u);
	ASSERT_EQ(var("bw_cap", {1, 0, 0, 0}, buf, 16), 0);
	EXPECT_EQ(le32(buf), 0xfu);
	ASSERT_EQ(var("cap", {}, buf, 64), 0);
	EXPECT_STREQ(reinterpret_cast<char *>(buf), "ap sta 11ax");
	int v = 0;
	// psta_status has no line, and get_var answers 0 for it rather than failing.
	ASSERT_EQ(wl_iovar_getint("eth6", "psta_status", &v), 0);
	EXPECT_EQ(v, 0) << "unset: 0";
}

TEST_F(Driver, StationsAndTheirRecords)
{
	unsigned char buf[772];
	ASSERT_EQ(var("authe_sta_list", {}, buf, sizeof(buf)), 0);
	// Two sta lines and no authe_count give 2; the MACs follow at offsets 4 and 10, so bytes 9 and
	// 15 are their last bytes.
	EXPECT_EQ(le32(buf), 2u);
	EXPECT_EQ(buf[4 + 5], 1);
	EXPECT_EQ(buf[10 + 5], 2);
	// The first station has no version key and gets the default 8; the 728-byte buffer is reported
	// as the record length.
	ASSERT_EQ(var("sta_info", {2, 0, 0, 0, 0, 1}, buf, 728), 0);
	EXPECT_EQ(buf[0] | buf[1] << 8, 8) << "version";
	EXPECT_EQ(buf[2] | buf[3] << 8, 728) << "length";
	EXPECT_EQ(le32(buf + 8), 0x10u);
	EXPECT_EQ(le32(buf + 44), 0u);
	ASSERT_EQ(var("sta_info", {2, 0, 0, 0, 0, 2}, buf, 728), 0);
	EXPECT_EQ(buf[0] | buf[1] << 8, 9);
	EXPECT_EQ(le32(buf + 44), 7u);
	ASSERT_EQ(var("sta_mld", {2, 0, 0, 0, 0, 1}, buf, 64), 0);
	EXPECT_EQ(std::vector<unsigned char>(buf, buf + 6), (std::vector<unsigned char>{6, 0, 0, 0, 0, 1}));
	EXPECT_EQ(le32(buf + 6), 1u);
	EXPECT_EQ(var("sta_mld", {2, 0, 0, 0, 0, 2}, buf, 64), -1) << "a station without an MLD";
	EXPECT_EQ(var("sta_info", {2, 0, 0, 0, 0, 3}, buf, 728), -1);
	EXPECT_EQ(errno, ENOENT);
	// 40 bytes are below the 48 the record needs to hold v44.
	EXPECT_EQ(var("sta_info", {2, 0, 0, 0, 0, 1}, buf, 40), -1) << "too short for the record";
	EXPECT_EQ(errno, EINVAL);
}

TEST_F(Driver, AnOverlongCountIsSentAsTheDriverSaysButNoMoreEntriesThanFit)
{
	write("/tmp/.wl/eth6", std::string(kState) + "authe_count 200\n");
	unsigned char buf[4 + 6 + 6];
	std::memset(buf, 0xee, sizeof(buf));
	// The name (15 bytes with its end) fills the request; room for one entry.
	ASSERT_EQ(var("authe_sta_list", {}, buf, 15), 0);
	EXPECT_EQ(le32(buf), 200u);
	EXPECT_EQ(buf[4 + 5], 1);
	// Offset 10 of the request "authe_sta_list" is its 'l', left as it was, and byte 15 lies past
	// len.
	EXPECT_EQ(buf[10], 'l') << "the second entry does not fit and is not written";
	EXPECT_EQ(buf[15], 0xee);
}

TEST_F(Driver, SetsAreAppliedAndJournalled)
{
	unsigned char mode[4] = {2, 0, 0, 0};
	// The state has no macmode line, so one is appended; the existing chanspec line is replaced.
	ASSERT_EQ(wl_ioctl("eth6", WLC_SET_MACMODE, mode, 4), 0);
	ASSERT_EQ(wl_iovar_setint("eth6", "chanspec", 0xe895), 0);
	unsigned char buf[64];
	ASSERT_EQ(var("chanspec", {}, buf, sizeof(buf)), 0);
	EXPECT_EQ(le32(buf), 0xe895u);
	// 0xd924 has no text form, so set_var refuses it and nothing is journalled.
	EXPECT_EQ(wl_iovar_setint("eth6", "chanspec", 0xd924), -1) << "not a chanspec";
	EXPECT_EQ(errno, EINVAL);
	// Only the two successful sets appear, in call order, each as "<interface> <key> <value>".
	EXPECT_EQ(read_text("/tmp/.wl/journal"), "eth6 macmode 2\neth6 chanspec 149/160\n");
	const std::string state = read_text("/tmp/.wl/eth6");
	EXPECT_EQ(state.rfind("# the 5 GHz radio\nband 1\nchanspec 149/160\ninstance", 0), 0u)
		<< "the chanspec line is replaced in place";
	EXPECT_NE(state.find("\nrclass 36/80 128\n"), std::string::npos);
	EXPECT_NE(state.find("\nmacmode 2\n"), std::string::npos);
}

TEST_F(Driver, Failures)
{
	unsigned char buf[64];
	EXPECT_EQ(wl_ioctl("eth9", WLC_GET_BAND, buf, 4), -1);
	EXPECT_EQ(errno, ENODEV) << "no state, no interface";
	// valid_ifname refuses each name before any file is read: empty, containing '/', a dot name,
	// containing a space, or 16 characters long.
	for (const char *bad : {"", "../eth6", ".", "a/b", "eth6 x", "sixteen-chars-xx"}) {
		EXPECT_EQ(wl_ioctl(bad, WLC_GET_BAND, buf, 4), -1) << bad;
		EXPECT_EQ(errno, EINVAL) << bad;
	}
	EXPECT_EQ(wl_ioctl("eth6", WLC_GET_BAND, buf, 3), -1) << "short buffer";
	EXPECT_EQ(wl_ioctl("eth6", 9999, buf, 4), -1) << "unknown command";
	std::memset(buf, 'x', sizeof(buf));
	// 64 bytes of 'x' hold no NUL, so the variable name has no end inside the buffer.
	EXPECT_EQ(wl_ioctl("eth6", WLC_GET_VAR, buf, sizeof(buf)), -1) << "a name without its end";
	EXPECT_EQ(var("nosuchvar", {}, buf, sizeof(buf)), -1);
	// The 14-byte name and the 60-byte parameter need 74 bytes, more than the 64 given.
	EXPECT_EQ(wl_iovar_getbuf("eth6", "per_chan_info", buf, 60, buf, 64), -1) << "request larger than the buffer";

	write("/tmp/.wl/eth7", "band 2\nchanspec 6\n");
	// Two entries: 23, matched against the plain command numbers of any interface, and chanspec,
	// matched only on eth6.
	write("/tmp/.wl/fail", "23 eth6:chanspec\n");
	EXPECT_EQ(wl_ioctl("eth6", WLC_GET_BSSID, buf, 6), -1);
	EXPECT_EQ(errno, EIO);
	EXPECT_EQ(var("chanspec", {}, buf, sizeof(buf)), -1);
	// eth7 reads its own state file and is not named in the fail file, so its request succeeds.
	EXPECT_EQ(wl_iovar_getbuf("eth7", "chanspec", nullptr, 0, buf, sizeof(buf)), 0) << "only eth6 fails";
	// set_var checks the fail file by variable name as well, so this set never reaches apply_set.
	EXPECT_EQ(wl_iovar_setint("eth6", "chanspec", 0xd024), -1) << "sets of a failing variable fail too";
	EXPECT_EQ(wl_ioctl("eth6", WLC_GET_BAND, buf, 4), 0);
	fs::remove("/tmp/.wl/fail");
	EXPECT_EQ(wl_ioctl("eth6", WLC_GET_BSSID, buf, 6), 0);
	// Every set in this test failed, so no journal line was ever appended.
	EXPECT_FALSE(fs::exists("/tmp/.wl/journal")) << "nothing was set";
}

} // namespace

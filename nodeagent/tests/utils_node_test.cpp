// The onboarding key built from the node's own settings store, inside the
// namespace runner (its milestone goes to the agent's debug file in /jffs).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cm_log.h"
#include "cm_utils.h"
#include "nvram.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;

class ObKey : public ::testing::Test {
protected:
	void SetUp() override
	{
		for (const char *p : {"/tmp/.nvram", "/jffs/.nvram", "/jffs/.sys"})
			fs::remove_all(p);
		nvram_store_changed(); // removed by hand: every reader looks again
		fs::create_directories("/jffs/.sys/confluo");
	}
	// The key as text; "" when none was made.
	static std::string key()
	{
		unsigned char *k = get_onboarding_key();
		if (!k)
			return "";
		std::string s(reinterpret_cast<char *>(k), 32);
		std::free(k);
		return s;
	}
};

const std::string kPsk40 = "0123456789abcdefghijklmnopqrstuvwxyzABCD";

TEST_F(ObKey, FromSettings)
{
	const std::string fill = std::string(32, '0');
	const struct {
		const char *what;
		std::vector<std::pair<const char *, const char *>> settings;
		std::string key;    // expected 32 bytes
		const char *prefix; // expected milestone prefix, nullptr for none
	} rows[] = {
		{"stored key wins, cut to 32", {{"cfg_obkey", kPsk40.c_str()}, {"wl0_auth_mode_x", "psk2"},
		 {"wl0_wpa_psk", "other"}}, kPsk40.substr(0, 32), nullptr},
		{"stored empty key: all filler", {{"cfg_obkey", ""}}, fill, nullptr},
		{"node mode: wl0_ psk", {{"sw_mode", "3"}, {"wlc_psta", "2"}, {"wl0_auth_mode_x", "psk2"},
		 {"wl0_wpa_psk", "secret psk"}}, "secret psk" + fill.substr(10), "wl0_"},
		{"router: fronthaul prefix, trimmed", {{"sw_mode", "1"}, {"wl0_fh_prefix", " wl0.1 "},
		 {"wl0.1_auth_mode_x", "sae"}, {"wl0.1_wpa_psk", "fh key"}, {"wl0_auth_mode_x", "psk2"},
		 {"wl0_wpa_psk", "main key"}}, "fh key" + fill.substr(6), "wl0.1_"},
		{"router: compatible network", {{"sw_mode", "1"}, {"wl0_compat_prefix", "wl0.2"},
		 {"wl0.2_auth_mode_x", "wpa2"}, {"wl0.2_wpa_psk", "compat"}}, "compat" + fill.substr(6), "wl0.2_"},
		{"router: SDN-capable new node uses wl0_", {{"sw_mode", "1"}, {"cfg_reob", "02:4e:00:00:00:09"},
		 {"cfg_cap_4_02:4E:00:00:00:09", "0x8000"}, {"wl0_fh_prefix", "wl0.1"},
		 {"wl0_auth_mode_x", "psk"}, {"wl0_wpa_psk", "main"}}, "main" + fill.substr(4), "wl0_"},
		{"router: no prefix at all", {{"sw_mode", "1"}, {"wl0_auth_mode_x", "pskpsk2"},
		 {"wl0_wpa_psk", kPsk40.c_str()}}, kPsk40.substr(0, 32), "wl0_"},
		{"plain AP mode chooses too", {{"sw_mode", "3"}, {"wlc_psta", "0"}, {"wl0_fh_prefix", "wl0.3"},
		 {"wl0.3_auth_mode_x", "psk2sae"}, {"wl0.3_wpa_psk", "ap"}}, "ap" + fill.substr(2), "wl0.3_"},
		{"WEP open: the indexed key", {{"sw_mode", "3"}, {"wl0_auth_mode_x", "open"}, {"wl0_wep_x", "1"},
		 {"wl0_key", "2"}, {"wl0_key2", "wepkey"}}, "wepkey" + fill.substr(6), "wl0_"},
		{"shared WEP: the indexed key", {{"sw_mode", "3"}, {"wl0_auth_mode_x", "shaed"}, {"wl0_key", "3"},
		 {"wl0_key3", "k3"}}, "k3" + fill.substr(2), "wl0_"},
		{"open without WEP: empty text", {{"sw_mode", "3"}, {"wl0_auth_mode_x", "open"}, {"wl0_wep_x", "0"},
		 {"wl0_key", "1"}, {"wl0_key1", "unused"}}, fill, "wl0_"},
		{"unknown mode: empty text", {{"sw_mode", "3"}, {"wl0_auth_mode_x", "owe"},
		 {"wl0_wpa_psk", "unused"}}, fill, "wl0_"},
	};
	for (const auto &r : rows) {
		SetUp();
		for (const auto &kv : r.settings)
			nvram_set(kv.first, kv.second);
		EXPECT_EQ(key(), r.key) << r.what;
		const std::string log = read_file(CM_DBG_LOG);
		if (r.prefix) {
			EXPECT_NE(log.find(std::string("prefix(") + r.prefix + ") for onboarding key"),
				  std::string::npos)
				<< r.what << ": " << log;
		} else {
			EXPECT_EQ(log.find("prefix("), std::string::npos) << r.what << ": " << log;
		}
		// The key text never reaches a log.
		for (const auto &kv : r.settings) {
			const std::string name = kv.first, value = kv.second;
			const bool secret = name.find("psk") != std::string::npos ||
					    (name.find("key") != std::string::npos && value.size() > 3);
			if (secret && !value.empty()) {
				EXPECT_EQ(log.find(value), std::string::npos) << r.what;
			}
		}
	}
}

// Whether a file is there is looked at without opening what lies at the
// name: a link a local user put in /tmp (to a device, a FIFO or a file) is
// not followed, so root never opens its target; nor a FIFO itself. The
// honest twin: a regular file is there, a missing one is not.
TEST(Utils, FileExistsOpensNothingAtTheName)
{
	const std::string dir = "/tmp/fe-probe";
	fs::remove_all(dir);
	fs::create_directory(dir);
	const std::string target = dir + "/target", fifo = dir + "/fifo", name = dir + "/name";
	{
		std::FILE *f = std::fopen(target.c_str(), "w");
		ASSERT_NE(f, nullptr);
		std::fputs("{}", f);
		std::fclose(f);
	}
	ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
	struct Row {
		const char *what;
		std::function<void()> make;
		int exists;
	} rows[] = {
		{"regular file", [&] { fs::copy_file(target, name); }, 1},
		{"nothing", [] {}, 0},
		{"link to a file", [&] { fs::create_symlink(target, name); }, 0},
		{"link to a FIFO", [&] { fs::create_symlink(fifo, name); }, 0},
		{"FIFO", [&] { ASSERT_EQ(mkfifo(name.c_str(), 0644), 0); }, 0},
		{"directory", [&] { fs::create_directory(name); }, 0},
	};
	for (const Row &r : rows) {
		fs::remove_all(name);
		r.make();
		const int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
		ASSERT_GE(in, 0);
		ASSERT_GE(inotify_add_watch(in, target.c_str(), IN_OPEN), 0);
		ASSERT_GE(inotify_add_watch(in, fifo.c_str(), IN_OPEN), 0);
		EXPECT_EQ(file_exists(name.c_str()), r.exists) << r.what;
		char buf[4096];
		EXPECT_LT(read(in, buf, sizeof(buf)), 0) << r.what << ": what the link names was opened";
		close(in);
	}
	fs::remove_all(dir);
}

} // namespace

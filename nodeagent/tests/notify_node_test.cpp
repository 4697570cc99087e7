// The master's notifications as the node's handler sees them: refusals
// before anything is answered, the configuration file, and the actions that
// need no master. Runs inside the namespace runner.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cm_agent.h"
#include "cm_cfgapply.h"
#include "cm_cfgcheck.h"
#include "cm_frame.h"
#include "cm_keys.h"
#include "cm_newob.h"
#include "cm_notify.h"
#include "nvram.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;

class Notify : public ::testing::Test {
protected:
	void SetUp() override
	{
		for (const char *p : {"/tmp/.nvram", "/jffs/.nvram", "/tmp/.rc", "/tmp/console", CM_CFG_FILE})
			fs::remove_all(p);
		nvram_store_changed(); // removed by hand: every reader looks again
		nvram_set("cfg_dbg", "1");
		cm_releaseKeys();
		cm_clearNewobKey();
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0);
	}
	void TearDown() override
	{
		close(sv_[0]);
		close(sv_[1]);
		cm_releaseKeys();
	}
	// What the handler wrote back on the connection.
	std::string answered()
	{
		shutdown(sv_[0], SHUT_WR);
		std::string out;
		char buf[64];
		ssize_t n;
		while ((n = read(sv_[1], buf, sizeof(buf))) > 0)
			out.append(buf, static_cast<size_t>(n));
		return out;
	}
	int call(const std::vector<unsigned char> &payload, uint32_t crc)
	{
		return cm_processREQ_NTF(sv_[0], &cm_ctx, htonl(REQ_NTF), htonl(static_cast<uint32_t>(payload.size())),
					 htonl(crc), nullptr, payload.data());
	}
	int sv_[2] = {-1, -1};
};

TEST_F(Notify, RefusedBeforeAnswering)
{
	unsigned char session[32];
	for (int i = 0; i < 32; ++i)
		session[i] = static_cast<unsigned char>(i + 1);
	const std::vector<unsigned char> body(32, 0x41);
	const unsigned crc = crc32_raw(0, body.data(), static_cast<int>(body.size()));

	EXPECT_EQ(call(body, crc), 0) << "no session key";
	cm_installSessionKey(session);
	EXPECT_EQ(call({}, 0), 0) << "empty payload";
	EXPECT_EQ(call(body, crc ^ 1u), 0) << "checksum";
	EXPECT_EQ(call(body, crc), 0) << "no onboarding key: nothing decrypts";
	EXPECT_TRUE(answered().empty()) << "RSP_NTF only after the checks";
	const std::string log = read_file("/tmp/console");
	for (const char *m : {"no session key be selected", "legnth of REQ_NTF is equal to 0",
			      "Verify checksum error !!!", "Failed to cm_aesDecryptMsg() !!!"})
		EXPECT_NE(log.find(m), std::string::npos) << m;
}

TEST_F(Notify, TextHelpers)
{
	EXPECT_EQ(cm_getNotifyType(R"({"notify_type":19,"cfg_ver":"1"})"), 19);
	EXPECT_EQ(cm_getNotifyType(R"({"cfg_ver":"1"})"), 0);
	EXPECT_EQ(cm_getNotifyType("not json"), 0);
	EXPECT_EQ(cm_haveFeatureList(R"({"notify_type":4,"cfg_ver":"7"})"), 1);
	EXPECT_EQ(cm_haveFeatureList(R"({"notify_type":4})"), 0);
	EXPECT_EQ(cm_haveFeatureList("{"), 0);
	EXPECT_NE(read_file("/tmp/console").find("json_tokener_parse err!"), std::string::npos);
}

TEST_F(Notify, FeedbackStoresEveryMember)
{
	cm_handleFeedback(R"({"notify_type":23,"fb_email":"a@b","fb_ptype":3})");
	EXPECT_STREQ(nvram_get("notify_type"), "23");
	EXPECT_STREQ(nvram_get("fb_email"), "a@b");
	EXPECT_STREQ(nvram_get("fb_ptype"), "3");
	EXPECT_EQ(read_lines("/tmp/.rc/journal"), std::vector<std::string>{"notify_rc restart_sendfeedback"});
	fs::remove("/tmp/.rc/journal");
	cm_handleFeedback("[1,");
	EXPECT_FALSE(fs::exists("/tmp/.rc/journal")) << "nothing requested for a broken text";
}

TEST_F(Notify, ConfigurationFileKeepsTheWholeObject)
{
	cm_checkCfgInfo(R"({"notify_type":4,"cfg_ver":"9","time":{"time_zone":"UTC"}})");
	const std::string first = read_file(CM_CFG_FILE);
	EXPECT_NE(first.find(R"("notify_type":4)"), std::string::npos) << first;
	EXPECT_NE(first.find(R"("time_zone":"UTC")"), std::string::npos) << first;
	cm_checkCfgInfo("{\"cfg_ver\":");
	cm_checkCfgInfo("[1,2]");
	EXPECT_EQ(read_file(CM_CFG_FILE), first) << "a text that is not an object leaves the older file";
	cm_checkCfgInfo(R"({"cfg_ver":"10"})");
	EXPECT_EQ(read_file(CM_CFG_FILE).find("time_zone"), std::string::npos) << "replaced whole";
	EXPECT_FALSE(fs::exists(std::string(CM_CFG_FILE) + ".tmp"));
}

// The configuration file takes its name back from whatever a local user
// left there: a full directory is moved aside whole, a link, a FIFO and
// another user's file are removed (what a link points to stays as it was),
// and the file is written as the agent's own. Where the thing cannot be
// moved (a mount point), nothing is saved.
TEST_F(Notify, ConfigurationFileTakesItsNameBack)
{
	const std::string victim = "/tmp/victim";
	struct Case {
		const char *what;
		std::function<void()> make;
	} cases[] = {
		{"directory",
		 [] {
			 fs::create_directories(std::string(CM_CFG_FILE) + "/sub");
			 ASSERT_EQ(chown(CM_CFG_FILE, 65534, 65534), 0);
		 }},
		{"link", [&] { fs::create_symlink(victim, CM_CFG_FILE); }},
		{"fifo", [] { ASSERT_EQ(mkfifo(CM_CFG_FILE, 0666), 0); }},
		{"other user's file",
		 [] {
			 write_file(CM_CFG_FILE, R"({"cfg_ver":"666"})");
			 ASSERT_EQ(chown(CM_CFG_FILE, 65534, 65534), 0);
		 }},
		{"file others may write",
		 [] {
			 write_file(CM_CFG_FILE, R"({"cfg_ver":"666"})");
			 ASSERT_EQ(chmod(CM_CFG_FILE, 0666), 0);
		 }},
	};
	for (const Case &c : cases) {
		fs::remove_all(CM_CFG_FILE);
		write_file(victim, "keep");
		c.make();
		EXPECT_TRUE(cm_checkCfgInfo(R"({"cfg_ver":"21"})")) << c.what;
		struct stat st;
		ASSERT_EQ(lstat(CM_CFG_FILE, &st), 0) << c.what;
		EXPECT_TRUE(S_ISREG(st.st_mode)) << c.what;
		EXPECT_EQ(st.st_uid, geteuid()) << c.what;
		EXPECT_EQ(st.st_mode & 0777, 0600u) << c.what;
		EXPECT_NE(read_file(CM_CFG_FILE).find(R"("cfg_ver":"21")"), std::string::npos) << c.what;
		EXPECT_EQ(read_file(victim), "keep") << c.what;
	}
	EXPECT_NE(read_file("/tmp/console").find("/tmp/cfg.json was a directory, moved aside to /tmp/cfg.json.aside."),
		  std::string::npos);
	for (const auto &e : fs::directory_iterator("/tmp"))
		if (e.path().filename().string().rfind("cfg.json.aside.", 0) == 0) {
			EXPECT_TRUE(fs::is_directory(e.path() / "sub")) << "moved whole";
			fs::remove_all(e.path());
		}

	fs::remove_all(CM_CFG_FILE);
	fs::create_directory(CM_CFG_FILE);
	ASSERT_EQ(mount("cfgtest", CM_CFG_FILE, "tmpfs", 0, nullptr), 0);
	EXPECT_FALSE(cm_checkCfgInfo(R"({"cfg_ver":"22"})"));
	EXPECT_NE(read_file("/tmp/console").find("Failed to write the configuration"), std::string::npos);
	EXPECT_EQ(umount(CM_CFG_FILE), 0);
	fs::remove_all(CM_CFG_FILE);
	fs::remove(victim);
}

} // namespace

// The master's notifications as the node's handler sees them: refusals
// before anything is answered, the configuration file, and the actions that
// need no master. Runs inside the namespace runner.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <filesystem>
#include <functional>
#include <string>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

// Runs fn in a child process as the user nobody; the child's pid.
pid_t start_as_nobody(const std::function<void()> &fn)
{
	const pid_t pid = fork();
	if (pid == 0) {
		if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
			_exit(3);
		fn();
		_exit(0);
	}
	return pid;
}

// The configuration file takes its name from whatever the user nobody left
// there in the sticky /tmp: a directory full of files (with a link to a
// folder of root's, a FIFO and a subfolder inside) is exchanged with the
// new file and removed whole, without following the link; a link, a FIFO
// and another user's file are exchanged and removed the same way (what a
// link points to stays as it was). Nothing is left beside the name. Where the
// thing cannot be moved (a mount point), nothing is saved.
TEST_F(Notify, ConfigurationFileTakesItsNameBack)
{
	const std::string victim = "/tmp/victim";
	ASSERT_NE(fs::status("/tmp").permissions() & fs::perms::sticky_bit, fs::perms::none);
	struct Case {
		const char *what;
		std::function<void()> make; // run as nobody
	} cases[] = {
		{"full directory",
		 [&] {
			 mkdir(CM_CFG_FILE, 0777);
			 mkdir(CM_CFG_FILE "/sub", 0777);
			 mkdir(CM_CFG_FILE "/sub/deeper", 0777);
			 close(open(CM_CFG_FILE "/sub/deeper/f", O_CREAT | O_WRONLY, 0666));
			 (void)!symlink("/tmp/victimdir", CM_CFG_FILE "/link");
			 mkfifo(CM_CFG_FILE "/fifo", 0666);
		 }},
		{"link", [&] { (void)!symlink(victim.c_str(), CM_CFG_FILE); }},
		{"fifo", [] { mkfifo(CM_CFG_FILE, 0666); }},
		{"other user's file",
		 [] {
			 const int fd = open(CM_CFG_FILE, O_CREAT | O_WRONLY, 0644);
			 (void)!write(fd, "{\"cfg_ver\":\"666\"}", 17);
			 close(fd);
		 }},
	};
	for (const Case &c : cases) {
		fs::remove_all(CM_CFG_FILE);
		write_file(victim, "keep");
		fs::create_directories("/tmp/victimdir");
		write_file("/tmp/victimdir/keep", "keep");
		const pid_t pid = start_as_nobody(c.make);
		int status = -1;
		ASSERT_EQ(waitpid(pid, &status, 0), pid);
		ASSERT_EQ(status, 0) << c.what;
		struct stat st;
		ASSERT_EQ(lstat(CM_CFG_FILE, &st), 0) << c.what;
		ASSERT_EQ(st.st_uid, 65534u) << c.what;
		EXPECT_TRUE(cm_checkCfgInfo(R"({"cfg_ver":"21"})")) << c.what;
		ASSERT_EQ(lstat(CM_CFG_FILE, &st), 0) << c.what;
		EXPECT_TRUE(S_ISREG(st.st_mode)) << c.what;
		EXPECT_EQ(st.st_uid, geteuid()) << c.what;
		EXPECT_EQ(st.st_mode & 0777, 0600u) << c.what;
		EXPECT_NE(read_file(CM_CFG_FILE).find(R"("cfg_ver":"21")"), std::string::npos) << c.what;
		EXPECT_EQ(read_file(victim), "keep") << c.what;
		EXPECT_EQ(read_file("/tmp/victimdir/keep"), "keep") << c.what;
		for (const auto &e : fs::directory_iterator("/tmp"))
			EXPECT_NE(e.path().filename().string().rfind("cfg.json.", 0), 0u)
				<< c.what << ": " << e.path() << " left beside the name";
	}
	EXPECT_NE(read_file("/tmp/console").find("/tmp/cfg.json was taken by a directory, swapped out"),
		  std::string::npos);

	// A directory whose owner keeps a descriptor of it open and keeps
	// adding files through it, as fast as it can: once swapped out the
	// write removes of it what its share of work allows and gives the rest
	// back to its owner beside the name; nothing of it becomes root's.
	fs::remove_all(CM_CFG_FILE);
	int ready[2];
	ASSERT_EQ(pipe(ready), 0);
	const pid_t filler = start_as_nobody([&] {
		mkdir(CM_CFG_FILE, 0777);
		const int dfd = open(CM_CFG_FILE, O_RDONLY | O_DIRECTORY);
		(void)!write(ready[1], "x", 1);
		for (unsigned long i = 0;; ++i) {
			const std::string n = "f" + std::to_string(i % 100000);
			close(openat(dfd, n.c_str(), O_CREAT | O_WRONLY, 0644));
		}
	});
	char x;
	ASSERT_EQ(read(ready[0], &x, 1), 1);
	usleep(100 * 1000); // let it fill the directory for a while
	EXPECT_TRUE(cm_checkCfgInfo(R"({"cfg_ver":"23"})"));
	kill(filler, SIGKILL);
	waitpid(filler, nullptr, 0);
	close(ready[0]);
	close(ready[1]);
	EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(CM_CFG_FILE)));
	for (const auto &e : fs::directory_iterator("/tmp")) {
		const std::string n = e.path().filename().string();
		if (n.rfind("cfg.json.", 0) != 0)
			continue;
		struct stat st;
		ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
		EXPECT_EQ(n.rfind("cfg.json.left.", 0), 0u) << e.path() << " left beside the name";
		EXPECT_EQ(st.st_uid, 65534u) << e.path() << " is not its owner's";
		fs::remove_all(e.path());
	}
	fs::remove_all("/tmp/victimdir");

	fs::remove_all(CM_CFG_FILE);
	fs::create_directory(CM_CFG_FILE);
	ASSERT_EQ(mount("cfgtest", CM_CFG_FILE, "tmpfs", 0, nullptr), 0);
	// A name that cannot be taken at all (a mount point): the
	// configuration is kept in memory and read back from there.
	EXPECT_TRUE(cm_checkCfgInfo(R"({"cfg_ver":"22"})"));
	EXPECT_NE(read_file("/tmp/console").find("/tmp/cfg.json cannot be written"), std::string::npos);
	{
		json_object *kept = cm_readCfgFile();
		json_object *v = nullptr;
		EXPECT_TRUE(kept && json_object_object_get_ex(kept, "cfg_ver", &v) &&
			    std::string(json_object_get_string(v)) == "22");
		json_object_put(kept);
	}
	cm_removeCfgFile();
	EXPECT_EQ(umount(CM_CFG_FILE), 0);
	fs::remove_all(CM_CFG_FILE);
	fs::remove(victim);
}

} // namespace

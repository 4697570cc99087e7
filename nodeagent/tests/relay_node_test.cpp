// The roaming and diagnostics relays and the firmware status on the node's
// own files and settings: the candidate choice from the answers and from a
// beacon report, the texts for the daemons (never cut), the daemon sockets.
// Runs inside the namespace runner.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>
#include <vector>

#include <json-c/json.h>

#include "cm_action.h"
#include "cm_agent.h"
#include "cm_conndiag.h"
#include "cm_crypto.h"
#include "cm_dispatch.h"
#include "cm_files.h"
#include "cm_frame.h"
#include "cm_keys.h"
#include "cm_groupseen.h"
#include "cm_relay.h"
#include "cm_udp.h"
#include "cm_roaming.h"
#include "nvram.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;

const char *const STA = "aa:bb:cc:00:00:01";


// The master hands the node a first group key (RSP_GKEY) under the session
// key it holds.
void hand_group_key(const unsigned char *session, const unsigned char *group)
{
	std::string hex;
	for (int i = 0; i < 32; ++i) {
		char t[4];
		std::snprintf(t, sizeof(t), "%02x:", group[i]);
		hex += t;
	}
	const std::string gkey = "{\"key\":\"" + hex + "\",\"time\":0}";
	int n = 0;
	unsigned char *m = cm_aesEncryptMsg(session, RSP_GKEY, gkey.c_str(), static_cast<int>(gkey.size() + 1), &n);
	ASSERT_NE(m, nullptr);
	{
		SockPair p;
		const auto link = master_link(p.sv[0], RSP_GKEY);
		cm_packetProcess(p.sv[0], m, n, &cm_ctx, nullptr);
	}
	std::free(m);
	ASSERT_EQ(cm_ctx.groupKeys.keyReady.load(), 1);
}

Bytes sealed(const unsigned char *key, const std::string &text)
{
	return aes(key, Bytes(text.c_str(), text.c_str() + text.size() + 1));
}

// Every datagram to 127.0.0.1:7788 while it lives.
struct UdpCatcher {
	int fd;
	UdpCatcher()
	{
		fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		int on = 1;
		setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
		sockaddr_in a{};
		a.sin_family = AF_INET;
		a.sin_port = htons(CM_UDP_PORT);
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
	}
	~UdpCatcher() { close(fd); }
	// The datagrams queued now (each sent before the call returned).
	std::vector<Bytes> take()
	{
		std::vector<Bytes> out;
		unsigned char b[4096];
		ssize_t n;
		while ((n = recv(fd, b, sizeof(b), MSG_DONTWAIT)) > 0)
			out.emplace_back(b, b + n);
		return out;
	}
};

class Relay : public ::testing::Test {
protected:
	void SetUp() override
	{
		for (const char *p : {"/tmp/.nvram", "/tmp/.rc", "/tmp/console", "/tmp/.locks"})
			fs::remove_all(p);
		nvram_store_changed(); // removed by hand: every reader looks again
		fs::remove(std::string("/tmp/") + STA);
		fs::remove(std::string("/tmp/") + STA + "_bcn_rpt");
		nvram_set("cfg_dbg", "1");
	}
	// The answers as the agent keeps them.
	static void answers(const std::string &json)
	{
		ASSERT_TRUE(cm_writeFileAtomic((std::string("/tmp/") + STA).c_str(), json, 0644));
	}
	static std::string console() { return read_file("/tmp/console"); }
};

// The answers of the other nodes and what the assistant is told.
TEST_F(Relay, CandidateByRssi)
{
	LocalDaemon rast(CM_RAST_IPC_SOCKET_PATH);
	ASSERT_TRUE(rast.ok());
	struct {
		const char *rrt; // cfg_rrt, nullptr: unset
		int staRssi;
		const char *file;
		const char *expect; // the message, "" for none
	} rows[] = {
		// Bar -60: -55 beats -62.
		{nullptr, -70,
		 R"({"BAND":{"BAND":"5G"},"02:00:00:00:00:03":{"RSSI":"-62"},"02:00:00:00:00:04":{"RSSI":"-55","AP_RSSI_CRITERIA":"-65","AP_TARGET_MAC":"02:00:00:00:10:04"}})",
		 R"({"CFG":{"EID":"3","STA":"aa:bb:cc:00:00:01","STA_RSSI":-70,"CANDIDATE":"02:00:00:00:00:04","AP_RSSI":-55,"AP_TARGET_CH":0,"AP_TARGET_MAC":"02:00:00:00:10:04","STA_RSSI_FROM_AP":0,"FORCE_ROAMING":0,"FORCE_ROAMING_BLOCKTIME":0,"AP_RSSI_CRITERIA":-65,"BAND":"5G"}})"},
		// Strictly greater than the bar: -60 and -61 choose nothing.
		{nullptr, -70, R"({"BAND":{"BAND":"5G"},"02:00:00:00:00:03":{"RSSI":"-60"},"02:00:00:00:00:04":{"RSSI":"-61"}})", ""},
		// Equal best: the first in the file wins.
		{nullptr, -70, R"({"BAND":{"BAND":"2G"},"02:00:00:00:00:04":{"RSSI":"-50"},"02:00:00:00:00:03":{"RSSI":"-50"}})",
		 R"({"CFG":{"EID":"3","STA":"aa:bb:cc:00:00:01","STA_RSSI":-70,"CANDIDATE":"02:00:00:00:00:04","AP_RSSI":-50,"AP_TARGET_CH":0,"STA_RSSI_FROM_AP":0,"FORCE_ROAMING":0,"FORCE_ROAMING_BLOCKTIME":0,"BAND":"2G"}})"},
		// A tolerance of 30 raises the bar to -40.
		{"30", -70, R"({"BAND":{"BAND":"5G"},"02:00:00:00:00:03":{"RSSI":"-45"}})", ""},
		// Not JSON: nothing.
		{nullptr, -70, "{", ""},
	};
	for (const auto &r : rows) {
		if (r.rrt)
			nvram_set("cfg_rrt", r.rrt);
		else
			nvram_unset("cfg_rrt");
		answers(r.file);
		const int sent = cm_selectApCandidate(STA, r.staRssi, 0, 0, "");
		const auto got = rast.received();
		EXPECT_FALSE(fs::exists(std::string("/tmp/") + STA)) << "deleted after every choice";
		if (*r.expect) {
			EXPECT_EQ(sent, 1) << r.file;
			ASSERT_EQ(got.size(), 1u) << r.file;
			EXPECT_EQ(got[0], r.expect);
		} else {
			EXPECT_EQ(sent, 0) << r.file;
			EXPECT_TRUE(got.empty()) << r.file;
		}
	}
	// A forced target: AP RSSI -10, no criteria member, band from the file.
	answers(R"({"BAND":{"BAND":"5G"},"02:00:00:00:00:03":{"RSSI":"-20"}})");
	EXPECT_EQ(cm_selectApCandidate(STA, -80, 1, 30, "02:00:00:00:00:09"), 1);
	const auto got = rast.received();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], R"({"CFG":{"EID":"3","STA":"aa:bb:cc:00:00:01","STA_RSSI":-80,"CANDIDATE":"02:00:00:00:00:09","AP_RSSI":-10,"AP_TARGET_CH":0,"STA_RSSI_FROM_AP":0,"FORCE_ROAMING":1,"FORCE_ROAMING_BLOCKTIME":30,"BAND":"5G"}})");
}

// Event 1 with a forced target (no broadcast needed: the station answers
// beacon requests): the first 18 characters of the target are the
// candidate, and the report file is gone after the choice.
TEST_F(Relay, ForcedTargetOfEvent1)
{
	LocalDaemon rast(CM_RAST_IPC_SOCKET_PATH);
	ASSERT_TRUE(rast.ok());
	cm_setRoamingWaitsForTest(0, 0, 0);
	struct {
		const char *target;
		const char *candidate;
	} rows[] = {
		{"02:00:00:00:00:09", "02:00:00:00:00:09"},
		{"02:00:00:00:00:09XYZ", "02:00:00:00:00:09X"},
	};
	for (const auto &r : rows) {
		const std::string event = std::string(R"({"RAST":{"EID":1,"STA":")") + STA +
					  R"(","RSSI":-80,"BAND":"5G","FORCE_ROAMING":1,"FORCE_ROAMING_BLOCKTIME":30,)" +
					  R"("FORCE_ROAMING_TARGET":")" + r.target +
					  R"(","SUPPORT_11K":1,"RSSI_INFO_GATHER_METHOD":1}})";
		EXPECT_EQ(cm_processStaMon(event.c_str()), 0) << "no broadcast was needed";
		EXPECT_FALSE(fs::exists(std::string("/tmp/") + STA));
		const auto got = rast.received();
		ASSERT_EQ(got.size(), 1u) << r.target;
		json_object *o = json_tokener_parse(got[0].c_str());
		json_object *cfg = cm_member(o, "CFG");
		EXPECT_EQ(cm_memberText(cfg, "CANDIDATE"), r.candidate);
		int v = 0;
		EXPECT_TRUE(cm_memberInt(cfg, "AP_RSSI", &v) && v == -10);
		EXPECT_TRUE(cm_memberInt(cfg, "FORCE_ROAMING_BLOCKTIME", &v) && v == 30);
		EXPECT_EQ(cm_memberText(cfg, "BAND"), "5G");
		json_object_put(o);
	}
	cm_setRoamingWaitsForTest(-1, -1, -1);
}

TEST_F(Relay, CandidateByBeaconReport)
{
	LocalDaemon rast(CM_RAST_IPC_SOCKET_PATH);
	ASSERT_TRUE(rast.ok());
	nvram_unset("cfg_rrt");
	const std::string path = std::string("/tmp/") + STA + "_bcn_rpt";
	const std::string head = R"({"STA_REPORTED":"1","BAND":"5G","AP":"02:00:00:00:00:02","STA":"aa:bb:cc:00:00:01","RSSI":-71,)";
	struct {
		std::string file;
		const char *candidate; // nullptr: none
		int ch, rcpi;
	} rows[] = {
		// Current RCPI 100, bar 110: 120 beats 115.
		{head + R"("02:00:00:00:00:02":{"RCPI":100,"AP_TARGET_CH":36},"02:00:00:00:00:03":{"RCPI":115,"AP_TARGET_CH":44},"02:00:00:00:00:04":{"RCPI":120,"AP_TARGET_CH":300}})",
		 "02:00:00:00:00:04", 300 & 0xFF, 120},
		{head + R"("02:00:00:00:00:02":{"RCPI":100,"AP_TARGET_CH":36},"02:00:00:00:00:03":{"RCPI":110,"AP_TARGET_CH":44}})", nullptr, 0, 0},
		// A member without its channel is passed over.
		{head + R"("02:00:00:00:00:02":{"RCPI":100,"AP_TARGET_CH":36},"02:00:00:00:00:03":{"RCPI":150}})", nullptr, 0, 0},
		// Three members: meaningless.
		{R"({"STA_REPORTED":"1","AP":"02:00:00:00:00:02","RSSI":-70})", nullptr, 0, 0},
		// The current AP without RCPI.
		{head + R"("02:00:00:00:00:02":{"AP_TARGET_CH":36},"02:00:00:00:00:03":{"RCPI":150,"AP_TARGET_CH":44}})", nullptr, 0, 0},
	};
	for (const auto &r : rows) {
		write_file(path, r.file);
		EXPECT_EQ(checkBeaconReportOK(STA), 1);
		EXPECT_EQ(cm_selectApCandidatebyBeaconReport(STA), r.candidate ? 1 : 0) << r.file;
		EXPECT_FALSE(fs::exists(path)) << "deleted after every choice";
		const auto got = rast.received();
		if (!r.candidate) {
			EXPECT_TRUE(got.empty()) << r.file;
			continue;
		}
		ASSERT_EQ(got.size(), 1u);
		json_object *o = json_tokener_parse(got[0].c_str());
		json_object *cfg = cm_member(o, "CFG");
		EXPECT_EQ(cm_memberText(cfg, "CANDIDATE"), r.candidate);
		EXPECT_EQ(cm_memberText(cfg, "AP_TARGET_MAC"), r.candidate);
		int v = 0;
		EXPECT_TRUE(cm_memberInt(cfg, "AP_TARGET_CH", &v) && v == r.ch);
		EXPECT_TRUE(cm_memberInt(cfg, "AP_RSSI", &v) && v == r.rcpi);
		EXPECT_TRUE(cm_memberInt(cfg, "STA_RSSI", &v) && v == 100);
		EXPECT_TRUE(cm_memberInt(cfg, "STA_RSSI_FROM_AP", &v) && v == -71);
		json_object_put(o);
	}
	write_file(path, R"({"STA_REPORTED":"0"})");
	EXPECT_EQ(checkBeaconReportOK(STA), 0);
	write_file(path, R"({"BAND":"5G"})");
	EXPECT_EQ(checkBeaconReportOK(STA), -1);
	fs::remove(path);
	EXPECT_EQ(checkBeaconReportOK(STA), -1);
	EXPECT_NE(console().find("report file read err"), std::string::npos);
	EXPECT_EQ(checkBeaconReportOK("../etc/x"), -1) << "only a MAC text names a file";
}

// The report files against a local user (nobody) where the kernel lets
// users link other users' files (root makes the links in its place): a
// beacon report the user wrote first is not the assistant's and chooses
// nothing; a second name the user kept of the answers the agent took and
// removed, linked back under the free name (its own name dropped), is
// empty and not the agent's. The honest twins are the tests above.
TEST_F(Relay, ReportFilesOfAnotherUserChooseNothing)
{
	LocalDaemon rast(CM_RAST_IPC_SOCKET_PATH);
	ASSERT_TRUE(rast.ok());
	nvram_unset("cfg_rrt");
	const std::string bcn = std::string("/tmp/") + STA + "_bcn_rpt";
	const pid_t pid = fork();
	if (pid == 0) {
		if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
			_exit(3);
		const int fd = open(bcn.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
		const std::string t =
			R"({"STA_REPORTED":"1","BAND":"5G","AP":"02:00:00:00:00:02","RSSI":-71,"02:00:00:00:00:02":{"RCPI":100,"AP_TARGET_CH":36},"02:00:00:00:00:66":{"RCPI":200,"AP_TARGET_CH":44}})";
		_exit(fd >= 0 && write(fd, t.data(), t.size()) == static_cast<ssize_t>(t.size()) ? 0 : 1);
	}
	int status = -1;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	ASSERT_EQ(status, 0);
	EXPECT_EQ(checkBeaconReportOK(STA), -1);
	EXPECT_EQ(cm_selectApCandidatebyBeaconReport(STA), 0);
	EXPECT_TRUE(rast.received().empty()) << "a user's report steered the station";
	EXPECT_NE(console().find("is not written by root, not read"), std::string::npos);
	fs::remove(bcn);

	const std::string path = std::string("/tmp/") + STA, held = "/tmp/held", second = held + "/second";
	fs::remove_all(held);
	ASSERT_TRUE(fs::create_directory(held));
	ASSERT_EQ(chown(held.c_str(), 65534, 65534), 0);
	const std::string file = R"({"BAND":{"BAND":"5G"},"02:00:00:00:00:04":{"RSSI":"-20"}})";
	for (const bool forced : {false, true}) {
		answers(file);
		ASSERT_EQ(link(path.c_str(), second.c_str()), 0);
		EXPECT_EQ(cm_selectApCandidate(STA, -70, 0, 0, forced ? "02:00:00:00:00:09" : ""), 1) << forced;
		EXPECT_EQ(rast.received().size(), 1u) << forced;
		ASSERT_FALSE(fs::exists(path)) << forced;
		EXPECT_EQ(fs::file_size(second), 0u) << "the answers kept whole, forced " << forced;
		ASSERT_EQ(link(second.c_str(), path.c_str()), 0);
		ASSERT_EQ(unlink(second.c_str()), 0);
		EXPECT_EQ(cm_selectApCandidate(STA, -70, 0, 0, ""), 0) << "old answers chose again, forced " << forced;
		EXPECT_TRUE(rast.received().empty()) << forced;
		fs::remove(path);
	}
	fs::remove_all(held);
}

TEST_F(Relay, ConvertedTextsAreWholeOrNothing)
{
	char out[128];
	const int n = cm_convertData(R"({"RAST":{"EID":1,"STA":"s","O":{"a":[1]}}})", "10.77.0.3", out, sizeof(out));
	EXPECT_EQ(n, static_cast<int>(std::strlen(out)));
	EXPECT_STREQ(out, R"({"CFG":{"EID":"1","STA":"s","O":"{\"a\":[1]}","PIP":"10.77.0.3"}})");
	EXPECT_EQ(cm_convertData(R"({"RAST":{"EID":1,"STA":"s"}})", nullptr, out, sizeof(out)), 29);
	EXPECT_STREQ(out, R"({"CFG":{"EID":"1","STA":"s"}})");
	// Longer than the room: nothing, not a cut text.
	const std::string big = R"({"RAST":{"X":")" + std::string(120, 'x') + R"("}})";
	EXPECT_EQ(cm_convertData(big.c_str(), "10.77.0.3", out, sizeof(out)), 0);
	EXPECT_STREQ(out, "");
	EXPECT_EQ(cm_convertData(R"({"OTHER":{}})", "1.2.3.4", out, sizeof(out)), 0);
	EXPECT_EQ(cm_convertData("{", "1.2.3.4", out, sizeof(out)), 0);

	char diag[128] = {0};
	EXPECT_GT(cm_convertConnDiagData(R"({"CHKSTA":{"EID":1,"sta":"x","n":null}})", "10.77.0.2", diag, sizeof(diag)), 0);
	EXPECT_STREQ(diag, R"({"CFG":{"EID":"1","sta":"x","n":"null","PIP":"10.77.0.2"}})");
	EXPECT_EQ(cm_convertConnDiagData(R"({"CHKSTA":1})", "10.77.0.2", diag, sizeof(diag)), 0);
}

TEST_F(Relay, MemberHelpers)
{
	json_object *o = json_tokener_parse(R"({"a":12,"b":"-7","c":"7x","d":[1],"e":"x"})");
	int v = 0;
	EXPECT_TRUE(cm_memberInt(o, "a", &v) && v == 12);
	EXPECT_TRUE(cm_memberInt(o, "b", &v) && v == -7);
	EXPECT_FALSE(cm_memberInt(o, "c", &v));
	EXPECT_FALSE(cm_memberInt(o, "d", &v));
	EXPECT_FALSE(cm_memberInt(o, "zz", &v));
	EXPECT_EQ(cm_memberText(o, "d"), "[1]");
	EXPECT_EQ(cm_memberText(o, "e"), "x");
	json_object_put(o);
	EXPECT_TRUE(cm_isMacText("02:4e:00:AA:00:0f"));
	for (const char *bad : {"02:4e:00:AA:00:0", "02-4e-00-AA-00-0f", "../../etc/pas", "02:4e:00:AA:00:0g"})
		EXPECT_FALSE(cm_isMacText(bad)) << bad;
}

// The daemon socket: a missing daemon and a daemon that never takes its
// connections fail within the time limit instead of holding the thread.
TEST_F(Relay, DaemonSocketNeverHolds)
{
	unlink(CM_CONNDIAG_IPC_SOCKET_PATH);
	EXPECT_EQ(cm_sendEventToConnDiag("{}"), 0);
	EXPECT_NE(console().find("ipc connect error"), std::string::npos);

	fs::create_directories("/var/run");
	const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_un a{};
	a.sun_family = AF_UNIX;
	std::strncpy(a.sun_path, CM_CONNDIAG_IPC_SOCKET_PATH, sizeof(a.sun_path) - 1);
	ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
	ASSERT_EQ(listen(fd, 0), 0); // never accepted
	int sent = 0;
	for (int i = 0; i < 8; ++i)
		sent += cm_sendEventToConnDiag(R"({"CFG":{}})");
	EXPECT_LT(sent, 8) << "the queue of a daemon that never accepts fills";
	close(fd);
	unlink(CM_CONNDIAG_IPC_SOCKET_PATH);
}

// Requests that go to the assistant unchanged go only as the one JSON text
// they were checked as: a text with more after its object (a second event
// among it) is dropped, not handed on.
TEST_F(Relay, ForwardedTextsAreOneWholeJsonText)
{
	// The session key, then the group key the master hands out under it.
	unsigned char session[32];
	std::memset(session, 0x42, sizeof(session));
	cm_releaseKeys();
	cm_installSessionKey(session);
	unsigned char group[32];
	for (int i = 0; i < 32; ++i)
		group[i] = static_cast<unsigned char>(0xa0 + i);
	hand_group_key(session, group);

	LocalDaemon rast(CM_RAST_IPC_SOCKET_PATH);
	ASSERT_TRUE(rast.ok());
	const struct {
		const char *text;
		bool forwarded;
	} rows[] = {
		{R"({"RAST":{"EID":9,"STA":"x"}})", true},
		{"{\"EXAP\":1}\r\n", true},
		{R"({"RAST":{"EID":9,"STA":"x"}}{"RAST":{"EID":4,"STA":"y"}})", false},
		{R"({"EXAP":1}})", false},
		{R"({"EXAP":1} [2])", false},
		{R"({"RAST":)", false},
	};
	for (const auto &r : rows) {
		for (auto fn : {cm_processREQ_STAFILTER, cm_processREQ_EXAPCHECK}) {
			SCOPED_TRACE(r.text);
			const std::string t = r.text;
			const Bytes payload = aes(group, Bytes(t.c_str(), t.c_str() + t.size() + 1));
			// The same payload under the second type would be a copy of
			// the first: each row's shape is looked at afresh.
			cm_groupSeenReset();
			EXPECT_EQ(fn(payload.data(), static_cast<int>(payload.size()), "10.77.0.2"), r.forwarded ? 1 : 0);
			EXPECT_EQ(rast.received(), r.forwarded ? std::vector<std::string>{t} : std::vector<std::string>{});
		}
	}
	EXPECT_NE(console().find("malformed JSON from 10.77.0.2, dropped"), std::string::npos);
	cm_releaseKeys();
}

// A datagram's text as the memory sees it: its padded plaintext and NONCE.
cm_groupText group_text(const std::string &text)
{
	cm_groupText t;
	t.padded = cm_groupPadded(reinterpret_cast<const unsigned char *>(text.c_str()), text.size() + 1);
	cm_jsonPtr root(json_tokener_parse(text.c_str()));
	EXPECT_TRUE(cm_groupNonceOf(root.get(), &t.hasNonce, &t.nonce)) << text;
	return t;
}

// The memory of group datagrams: a datagram with a NONCE counts once while
// a key is held, whatever else it carries; one without is taken each time;
// one made of blocks seen under its key is a splice; a new key starts
// empty; a key that goes takes its memory with it; a full memory refuses
// only new texts with a NONCE.
TEST_F(Relay, GroupDatagramMemory)
{
	cm_groupSeenReset();
	unsigned char k[4][32];
	for (int i = 0; i < 4; ++i)
		std::memset(k[i], 0x10 + i, 32);
	const cm_keyPrint p1 = cm_keyPrintOf(k[1]), p2 = cm_keyPrintOf(k[2]), p3 = cm_keyPrintOf(k[3]);
	auto take = [](std::vector<cm_keyPrint> live, const std::string &t) {
		return cm_groupSeenTake(live, live[0], group_text(t));
	};
	const std::string a = R"({"q":"a","NONCE":"00000000000000a1"})";
	EXPECT_EQ(take({p1}, a), cm_seen::First);
	EXPECT_EQ(take({p1}, a), cm_seen::Copy);
	// The same NONCE with other content (a block changed) is a copy too.
	EXPECT_EQ(take({p1}, R"({"q":"z","NONCE":"00000000000000A1"})"), cm_seen::Copy);
	// Without NONCE: the same text again is taken each time.
	EXPECT_EQ(take({p1}, R"({"q":"b"})"), cm_seen::First);
	EXPECT_EQ(take({p1}, R"({"q":"b"})"), cm_seen::Again);
	EXPECT_EQ(take({p1}, R"({"q":"b"})"), cm_seen::Again);
	// Key 2 comes (key 1 still held): a NONCE seen under key 1 is a copy
	// under key 2 as well; key 2's blocks are its own, so a text seen only
	// under key 1 is no splice there.
	EXPECT_EQ(take({p2, p1}, a), cm_seen::Copy);
	EXPECT_EQ(cm_groupSeenTake({p2, p1}, p2, group_text(R"({"q":"c"})")), cm_seen::First);
	EXPECT_EQ(cm_groupSeenTake({p2, p1}, p1, group_text(R"({"q":"c"})")), cm_seen::Again);
	// Key 1 goes: key 2 starts nothing from it.
	EXPECT_EQ(take({p2}, a), cm_seen::First);
	EXPECT_EQ(cm_groupSeenStatsNow().keys, 1u);
	EXPECT_EQ(cm_groupSeenStatsNow().texts, 2u);
	// Key 3 comes and key 2 goes at once: a new key's memory starts empty.
	EXPECT_EQ(take({p3}, a), cm_seen::First);
	EXPECT_EQ(cm_groupSeenStatsNow().copies, 3u);
	EXPECT_EQ(cm_groupSeenStatsNow().again, 3u);

	// Splices: blocks of two texts seen under the key, put together.
	cm_groupSeenReset();
	const std::string x = R"({"RAST":{"EID":4,"STA":"aa:bb:cc:00:00:01"},"NONCE":"0123456789abcdef"})";
	const std::string y = R"({"RAST":{"EID":4,"STA":"aa:bb:cc:00:00:02"},"NONCE":"fedcba9876543210"})";
	ASSERT_EQ(x.size(), y.size());
	ASSERT_EQ(take({p1}, x), cm_seen::First);
	ASSERT_EQ(take({p1}, y), cm_seen::First);
	const size_t texts = cm_groupSeenStatsNow().texts, blocks = cm_groupSeenStatsNow().blocks;
	// x's first four blocks, y's last: the NONCE's halves come from two
	// texts, a value never sealed.
	std::string spliced = group_text(x).padded.substr(0, 64) + group_text(y).padded.substr(64);
	const cm_groupText t = group_text(spliced.c_str());
	ASSERT_TRUE(t.hasNonce);
	EXPECT_EQ(t.nonce, 0x0123456789a43210ULL);
	ASSERT_EQ(t.padded, spliced);
	EXPECT_EQ(cm_groupSeenTake({p1}, p1, t), cm_seen::Splice);
	// A text without NONCE made of the blocks of texts without NONCE.
	const std::string u = R"({"RAST":{"EID":4,"STA":"aa:bb:cc:00:00:03"},"X":"1"})";
	const std::string v = R"({"RAST":{"EID":4,"STA":"aa:bb:cc:00:00:04"},"X":"2"})";
	ASSERT_EQ(take({p1}, u), cm_seen::First);
	ASSERT_EQ(take({p1}, v), cm_seen::First);
	cm_groupText w = group_text(u);
	const std::string pv = group_text(v).padded;
	for (size_t at = 48; at < w.padded.size(); ++at)
		w.padded[at] = pv[at];
	ASSERT_NE(w.padded, group_text(u).padded);
	ASSERT_NE(w.padded, group_text(v).padded);
	EXPECT_EQ(cm_groupSeenTake({p1}, p1, w), cm_seen::Splice);
	EXPECT_EQ(cm_groupSeenStatsNow().splices, 2u);
	EXPECT_EQ(cm_groupSeenStatsNow().texts, texts + 2) << "a splice fills no memory";
	EXPECT_EQ(cm_groupSeenStatsNow().blocks, blocks + 4) << "u and v share their first two blocks with x";
	// The same splice under another key is no splice there: that key never
	// saw those blocks.
	EXPECT_EQ(cm_groupSeenTake({p1, p2}, p2, w), cm_seen::First);

	// Full: new texts with a NONCE are refused, never forgotten in place of
	// old ones; texts without NONCE are still taken; splices still fill
	// nothing.
	cm_groupSeenReset();
	char n[17];
	for (size_t i = 0; i < CM_GROUP_SEEN_MAX; ++i) {
		std::snprintf(n, sizeof(n), "%016zx", i);
		ASSERT_EQ(take({p1}, std::string(R"({"NONCE":")") + n + "\"}"), cm_seen::First) << i;
	}
	EXPECT_EQ(take({p1}, R"({"NONCE":"ffffffffffffffff"})"), cm_seen::Full);
	EXPECT_EQ(take({p1}, R"({"NONCE":"0000000000000000"})"), cm_seen::Copy);
	EXPECT_EQ(take({p1}, R"({"q":"plain"})"), cm_seen::First);
	EXPECT_EQ(cm_groupSeenStatsNow().refusals, 1u);
	// A new key's memory starts empty: the text is taken there.
	EXPECT_EQ(take({p2}, R"({"NONCE":"ffffffffffffffff"})"), cm_seen::First);
	cm_groupSeenReset();
	// Texts without NONCE (which a host that recorded one can vary) fill
	// a share of their own; past it they are still taken, unremembered,
	// and the share of texts with a NONCE stays open.
	for (size_t i = 0; i < CM_GROUP_PLAIN_MAX; ++i)
		ASSERT_EQ(take({p1}, "{\"q\":" + std::to_string(i) + "}"), cm_seen::First) << i;
	EXPECT_EQ(take({p1}, R"({"q":"past"})"), cm_seen::First);
	EXPECT_EQ(take({p1}, R"({"q":"past"})"), cm_seen::First);
	EXPECT_EQ(take({p1}, R"({"q":0})"), cm_seen::Again);
	EXPECT_EQ(take({p1}, R"({"NONCE":"0000000000000001"})"), cm_seen::First);
	EXPECT_EQ(cm_groupSeenStatsNow().refusals, 0u);
	cm_groupSeenReset();

	// The NONCE a node seals: 16 hexadecimal digits; anything else no node
	// seals.
	const struct {
		const char *text;
		bool ok, has;
	} nonces[] = {
		{R"({"a":1})", true, false},
		{R"([1,2])", true, false},
		{R"({"NONCE":"00112233445566aF"})", true, true},
		{R"({"NONCE":"00112233445566a"})", false, false},
		{R"({"NONCE":"00112233445566a00"})", false, false},
		{R"({"NONCE":"00112233445566ag"})", false, false},
		{R"({"NONCE":12})", false, false},
		{R"({"NONCE":null})", false, false},
	};
	for (const auto &r : nonces) {
		cm_jsonPtr root(json_tokener_parse(r.text));
		bool has = true;
		uint64_t v = 1;
		EXPECT_EQ(cm_groupNonceOf(root.get(), &has, &v), r.ok) << r.text;
		EXPECT_EQ(has, r.has) << r.text;
	}
}

// A group datagram heard again (replayed by any host of the LAN, sent as
// another type, the node's own sent back) changes nothing the second time;
// a question the assistant asks twice goes as two datagrams, each taken.
TEST_F(Relay, GroupDatagramCountsOnce)
{
	cm_groupSeenReset();
	unsigned char session[32];
	std::memset(session, 0x42, sizeof(session));
	cm_releaseKeys();
	cm_installSessionKey(session);
	unsigned char group[32];
	std::memset(group, 0x5a, sizeof(group));
	hand_group_key(session, group);
	LocalDaemon rast(CM_RAST_IPC_SOCKET_PATH);
	ASSERT_TRUE(rast.ok());
	nvram_set("wl_ifnames", "");
	const std::string acl = R"({"RAST":{"EID":4,"STA":"aa:bb:cc:00:00:09","CANDIDATE":"02:00:00:00:00:77"},"NONCE":"0011223344556677"})";
	const Bytes p = sealed(group, acl);
	const int len = static_cast<int>(p.size());
	EXPECT_EQ(cm_processREQ_ACL(p.data(), len, "10.77.0.2"), 1);
	EXPECT_EQ(rast.received().size(), 1u);
	for (int i = 0; i < 10; ++i)
		EXPECT_EQ(cm_processREQ_ACL(p.data(), len, "10.77.0.9"), 0);
	EXPECT_EQ(cm_processREQ_STAMON(p.data(), len, "10.77.0.9"), 0) << "the same payload as another type";
	EXPECT_EQ(cm_processREQ_STAFILTER(p.data(), len, "10.77.0.9"), 0);
	EXPECT_TRUE(rast.received().empty());
	EXPECT_EQ(cm_groupSeenStatsNow().copies, 12u);
	EXPECT_NE(console().find("copy of a datagram already taken, from 10.77.0.9, dropped"), std::string::npos);

	// The node's own datagrams, sent back to it from another address.
	UdpCatcher udp;
	const std::string ask = R"({"RAST":{"EID":2,"STA":"aa:bb:cc:00:00:09","RSSI":-50,"AP":"02:00:00:00:00:05","PIP":"127.0.0.1"}})";
	ASSERT_EQ(cm_processStaMonReport(ask.c_str()), 1);
	ASSERT_EQ(cm_processStaMonReport(ask.c_str()), 1);
	const std::vector<Bytes> sent = udp.take();
	ASSERT_EQ(sent.size(), 2u);
	EXPECT_NE(sent[0], sent[1]) << "the same question twice is two datagrams";
	for (const Bytes &d : sent) {
		const tlv_fields h = tlv_read(d.data());
		EXPECT_EQ(h.type, static_cast<uint32_t>(RSP_STAMON));
		EXPECT_EQ(cm_processRoamingPkt(htonl(h.type), htonl(h.len), htonl(h.crc), d.data() + 12, "10.77.0.9"), 0);
	}
	// The other nodes take both: each is a datagram of its own.
	cm_groupSeenReset();
	for (const Bytes &d : sent) {
		const tlv_fields h = tlv_read(d.data());
		EXPECT_EQ(cm_processRoamingPkt(htonl(h.type), htonl(h.len), htonl(h.crc), d.data() + 12, "10.77.0.3"), 1);
	}
	cm_groupSeenReset();
	cm_releaseKeys();
}

// Datagrams put together from the blocks of recorded ones, sent by a host
// without the key: the cipher seals each 16-byte block alone, so known
// blocks before another datagram make a new text whose first JSON value
// the reader takes. Refused, filling no memory; beside them the honest
// texts, NONCE-less repeats included, are taken each time.
TEST_F(Relay, GroupDatagramSplicesAreRefused)
{
	cm_groupSeenReset();
	cm_udpRateReset();
	unsigned char session[32];
	std::memset(session, 0x42, sizeof(session));
	cm_releaseKeys();
	cm_installSessionKey(session);
	unsigned char group[32];
	std::memset(group, 0x5b, sizeof(group));
	hand_group_key(session, group);
	LocalDaemon rast(CM_RAST_IPC_SOCKET_PATH);
	ASSERT_TRUE(rast.ok());
	nvram_set("wl_ifnames", "");
	// Node 1's ACL, its text a multiple of 16 bytes: its NUL and padding
	// fill the last block alone.
	std::string acl = R"({"RAST":{"EID":4,"STA":"aa:bb:cc:00:00:0c","CANDIDATE":"02:00:00:00:00:77"},"NONCE":"00112233445566ff","f":")";
	acl += std::string(32, 'x');
	while ((acl.size() + 2) % 16)
		acl += "x";
	acl += "\"}";
	ASSERT_EQ(acl.size() % 16, 0u);
	const Bytes b = sealed(group, acl);
	ASSERT_EQ(cm_processREQ_ACL(b.data(), static_cast<int>(b.size()), "10.77.0.2"), 1);
	ASSERT_EQ(rast.received().size(), 1u);
	// Ten other datagrams of the mesh, recorded too (each NONCE drawn at
	// random, as the nodes draw theirs).
	std::vector<Bytes> others;
	for (int i = 0; i < 10; ++i) {
		char t[160];
		std::snprintf(t, sizeof(t),
			      R"({"RAST":{"EID":4,"STA":"aa:bb:cc:00:01:%02x","CANDIDATE":"02:00:00:00:00:78"},"NONCE":"%016llx"})",
			      i, static_cast<unsigned long long>((i + 1) * 0x9e3779b97f4a7c15ULL));
		others.push_back(sealed(group, t));
		ASSERT_EQ(cm_processREQ_ACL(others.back().data(), static_cast<int>(others.back().size()), "10.77.0.3"), 1);
		ASSERT_EQ(rast.received().size(), 1u);
	}
	const cm_groupSeenStats before = cm_groupSeenStatsNow();
	// The ACL's blocks but its last, then a whole datagram of another: a
	// text never sealed, whose JSON is the ACL. Ten of them, one each.
	for (const Bytes &o : others) {
		Bytes splice(b.begin(), b.end() - 16);
		splice.insert(splice.end(), o.begin(), o.end());
		EXPECT_EQ(cm_processREQ_ACL(splice.data(), static_cast<int>(splice.size()), "10.77.0.66"), 0);
	}
	// Two recorded datagrams' halves: the first blocks of one and the rest
	// of another.
	Bytes halves(others[0].begin(), others[0].begin() + 48);
	halves.insert(halves.end(), others[1].begin() + 48, others[1].end());
	EXPECT_EQ(cm_processREQ_ACL(halves.data(), static_cast<int>(halves.size()), "10.77.0.66"), 0);
	EXPECT_TRUE(rast.received().empty()) << "the ACL reached the assistant again";
	const cm_groupSeenStats after = cm_groupSeenStatsNow();
	// The readers take the ACL in front and ignore what follows it: the ten
	// are the ACL again, copies; the halves are a splice.
	EXPECT_EQ(after.copies - before.copies, 10u) << console().substr(console().size() > 3000 ? console().size() - 3000 : 0);
	EXPECT_EQ(after.splices - before.splices, 1u) << console().substr(console().size() > 3000 ? console().size() - 3000 : 0);
	EXPECT_EQ(after.texts, before.texts) << "splices fill no memory";
	EXPECT_EQ(after.blocks, before.blocks);
	EXPECT_NE(console().find("datagram from 10.77.0.66 pieced together from blocks already seen, dropped"),
		  std::string::npos);
	// A block of the ACL that lies wholly inside a text member, changed:
	// it opens to bytes no one sealed, and the text is still JSON, with the
	// NONCE it carried: a copy.
	const size_t from = acl.find("\"f\":\"") + 5;
	const size_t blk = (from + 15) / 16 * 16;
	ASSERT_LE(blk + 16, acl.size() - 2);
	Bytes changed;
	bool json = false;
	for (int v = 1; v < 256 && !json; ++v) {
		changed = b;
		changed[blk] = static_cast<unsigned char>(changed[blk] ^ v);
		int n = 0;
		Plain o(reinterpret_cast<char *>(aes_decrypt(group, changed.data(), static_cast<unsigned>(changed.size()), &n)));
		cm_jsonPtr j(o ? json_tokener_parse(o.get()) : nullptr);
		json = j && cm_member(cm_member(j.get(), "RAST"), "STA");
	}
	ASSERT_TRUE(json);
	EXPECT_EQ(cm_processREQ_ACL(changed.data(), static_cast<int>(changed.size()), "10.77.0.66"), 0);
	EXPECT_TRUE(rast.received().empty());
	EXPECT_EQ(cm_groupSeenStatsNow().copies - after.copies, 1u);

	// The honest twins: a text the mesh seals anew is taken, also a
	// multiple of 16 bytes; texts without NONCE (a peer that follows the
	// protocol without it) are taken each time, from one node or two.
	std::string fresh = acl;
	fresh.replace(fresh.find("00112233445566ff"), 16, "9d3c5a7e1b2f4068"); // drawn anew
	const Bytes f = sealed(group, fresh);
	EXPECT_EQ(cm_processREQ_ACL(f.data(), static_cast<int>(f.size()), "10.77.0.2"), 1);
	EXPECT_EQ(rast.received().size(), 1u);
	const std::string plain = R"({"RAST":{"EID":4,"STA":"aa:bb:cc:00:00:0d","CANDIDATE":"02:00:00:00:00:79"}})";
	const Bytes q = sealed(group, plain);
	for (const char *from : {"10.77.0.2", "10.77.0.3", "10.77.0.2"}) {
		EXPECT_EQ(cm_processREQ_ACL(q.data(), static_cast<int>(q.size()), from), 1) << from;
		EXPECT_EQ(rast.received().size(), 1u) << from;
	}
	EXPECT_EQ(cm_groupSeenStatsNow().again, 2u);
	cm_groupSeenReset();
	cm_releaseKeys();
}

// A host that recorded one question asked many times (its NONCE in the
// same place each time) puts the first digits of one NONCE before the last
// digits of another, so the value is one no node sealed, and adds a block
// of its own making so that not every block is a recorded one. Refused:
// 128 recordings give 128 × 127 such texts, which would fill the share of
// texts with a NONCE to the last place; a node's new question is then
// still taken.
TEST_F(Relay, GroupNonceHalvesOfTwoRecordings)
{
	cm_groupSeenReset();
	unsigned char k[32];
	std::memset(k, 0x21, sizeof(k));
	const cm_keyPrint p = cm_keyPrintOf(k);
	const std::vector<cm_keyPrint> live{p};
	auto ask = [](uint64_t i) {
		char t[160];
		std::snprintf(t, sizeof(t), R"({"RAST":{"EID":1,"STA":"aa:bb:cc:00:00:0b","RSSI":-70,"BAND":"5G"},"NONCE":"%016llx"})",
			      static_cast<unsigned long long>(i * 0x9e3779b97f4a7c15ULL));
		return std::string(t);
	};
	const size_t at = ask(1).find("NONCE\":\"") + 8;
	const size_t cut = (at / 16 + 1) * 16;
	ASSERT_LT(cut, at + 16) << "the digits straddle two blocks";
	constexpr unsigned N = 128;
	static_assert(N + N * (N - 1) >= CM_GROUP_SEEN_MAX, "the halves could fill the share");
	std::vector<std::string> rec;
	for (unsigned i = 1; i <= N; ++i) {
		const cm_groupText t = group_text(ask(i));
		ASSERT_EQ(cm_groupSeenTake(live, p, t), cm_seen::First) << i;
		rec.push_back(t.padded);
	}
	size_t tried = 0, taken = 0;
	for (unsigned a = 0; a < N; ++a)
		for (unsigned b = 0; b < N; ++b) {
			if (a == b)
				continue;
			cm_groupText t;
			t.padded = rec[a].substr(0, cut) + rec[b].substr(cut);
			// A block of the host's making: it opens to bytes no one chose.
			std::string own(16, '\0');
			for (size_t i = 0; i < own.size(); ++i)
				own[i] = static_cast<char>((a * 131 + b * 7 + i * 29) & 0xff);
			own[0] = static_cast<char>(a); // one of its own for each pair
			own[1] = static_cast<char>(b);
			t.padded += own;
			cm_jsonPtr root(json_tokener_parse(t.padded.c_str()));
			ASSERT_TRUE(cm_groupNonceOf(root.get(), &t.hasNonce, &t.nonce));
			ASSERT_TRUE(t.hasNonce);
			++tried;
			if (cm_groupSeenTake(live, p, t) != cm_seen::Splice)
				++taken;
		}
	EXPECT_EQ(tried, N * (N - 1));
	EXPECT_EQ(taken, 0u) << "texts taken for NONCEs no node sealed";
	EXPECT_EQ(cm_groupSeenStatsNow().texts, N) << "the halves fill no memory";
	EXPECT_EQ(cm_groupSeenStatsNow().splices, tried);
	// The honest twins: the node asks again (a NONCE of its own, the rest
	// of the text blocks seen many times), its text a multiple of 16 bytes
	// or not.
	EXPECT_EQ(cm_groupSeenTake(live, p, group_text(ask(N + 1))), cm_seen::First);
	std::string sixteen = ask(N + 2);
	sixteen.insert(sixteen.find(",\"NONCE\""), ",\"x\":\"" + std::string((16 - (sixteen.size() + 7) % 16) % 16, 'x') + "\"");
	ASSERT_EQ(sixteen.size() % 16, 0u);
	EXPECT_EQ(cm_groupSeenTake(live, p, group_text(sixteen)), cm_seen::First);
	EXPECT_EQ(cm_groupSeenStatsNow().refusals, 0u);
	cm_groupSeenReset();
}

// Recorded datagrams, their blocks put together with one block of the
// sender's own making, as a host without the key sends them: behind the
// text (the readers take the first JSON value and ignore what follows it)
// or inside a text member. Node 1's ACL cut before its NONCE and closed
// with the last block of a peer's text without NONCE; the halves of two
// NONCEs of one ACL sent twice. Each is refused: the assistant hears each
// ACL once. Beside them the honest twins are taken.
TEST_F(Relay, GroupSplicesWithABlockOfTheirOwn)
{
	cm_groupSeenReset();
	unsigned char session[32];
	std::memset(session, 0x42, sizeof(session));
	cm_releaseKeys();
	cm_installSessionKey(session);
	unsigned char group[32];
	std::memset(group, 0x5d, sizeof(group));
	hand_group_key(session, group);
	LocalDaemon rast(CM_RAST_IPC_SOCKET_PATH);
	ASSERT_TRUE(rast.ok());
	nvram_set("wl_ifnames", "");
	// A text member filled so that the text in front of what follows it
	// ends on a block boundary.
	auto acl = [](const char *sta, const std::string &tail) {
		std::string t = std::string(R"({"RAST":{"EID":4,"STA":")") + sta + R"(","CANDIDATE":"02:00:00:00:00:77","f":")";
		t += std::string(32, 'x');
		while ((t.size() + 1) % 16)
			t += "x";
		return t + "\"" + tail;
	};
	const std::string a = acl("aa:bb:cc:00:00:0e", R"(},"NONCE":"0123456789abcdef"})");
	const std::string b = acl("aa:bb:cc:00:00:0e", R"(},"NONCE":"fedcba9876543210"})");
	const std::string peer = acl("aa:bb:cc:00:00:0f", "}}"); // a peer without NONCE
	const size_t k = a.find("},\"NONCE\"");
	ASSERT_EQ(k % 16, 0u);
	const Bytes ca = sealed(group, a), cb = sealed(group, b), cp = sealed(group, peer);
	for (const Bytes *c : {&ca, &cb, &cp})
		ASSERT_EQ(cm_processREQ_ACL(c->data(), static_cast<int>(c->size()), "10.77.0.2"), 1);
	ASSERT_EQ(rast.received().size(), 3u);

	// A block of the host's making that opens so that the datagram still
	// reads as an ACL (found here with the key; the host sends them all and
	// the node's padding and JSON checks choose for it).
	auto with_own = [&](Bytes d, size_t at, bool insert, unsigned from) {
		for (unsigned seed = from; seed < from + 200000; ++seed) {
			Bytes r(16);
			for (size_t i = 0; i < r.size(); ++i)
				r[i] = static_cast<unsigned char>((seed * 2654435761u) >> ((i % 4) * 8)) ^ static_cast<unsigned char>(i * 37 + seed);
			Bytes x = d;
			if (insert)
				x.insert(x.begin() + static_cast<long>(at), r.begin(), r.end());
			else
				std::copy(r.begin(), r.end(), x.begin() + static_cast<long>(at));
			int n = 0;
			Plain o(reinterpret_cast<char *>(aes_decrypt(group, x.data(), static_cast<unsigned>(x.size()), &n)));
			cm_jsonPtr j(o ? json_tokener_parse(o.get()) : nullptr);
			if (j && cm_member(cm_member(j.get(), "RAST"), "STA"))
				return x;
		}
		ADD_FAILURE() << "no block of its own reads";
		return Bytes();
	};
	const size_t cut = (a.find("NONCE\":\"") + 8) / 16 * 16 + 16;
	Bytes halves(ca.begin(), ca.begin() + static_cast<long>(cut));
	halves.insert(halves.end(), cb.begin() + static_cast<long>(cut), cb.end());
	Bytes stripped(ca.begin(), ca.begin() + static_cast<long>(k));
	stripped.insert(stripped.end(), cp.begin() + static_cast<long>(k), cp.end());
	ASSERT_EQ(cp.size(), k + 16) << "the peer's last block closes the text";
	const size_t inF = a.find("\"f\":\"") + 5;
	const size_t fBlock = (inF + 15) / 16 * 16;
	ASSERT_LE(fBlock + 16, k);
	const struct {
		const char *what;
		Bytes d;
	} attacks[] = {
		{"the halves of two NONCEs, a block behind", with_own(halves, halves.size(), true, 1)},
		{"the halves of two NONCEs, a block in a text member", with_own(halves, fBlock, false, 300000)},
		{"the ACL without its NONCE, a block behind", with_own(stripped, stripped.size(), true, 600000)},
	};
	for (const auto &x : attacks) {
		ASSERT_FALSE(x.d.empty()) << x.what;
		EXPECT_EQ(cm_processREQ_ACL(x.d.data(), static_cast<int>(x.d.size()), "10.77.0.66"), 0) << x.what;
		EXPECT_TRUE(rast.received().empty()) << x.what << ": the ACL reached the assistant again";
	}
	EXPECT_NE(console().find("datagram from 10.77.0.66 pieced together from blocks already seen, dropped"),
		  std::string::npos);
	// The honest twins: the node's next ACL, the peer's again.
	const Bytes next = sealed(group, acl("aa:bb:cc:00:00:0e", R"(},"NONCE":"5f1e0d2c3b4a6978"})"));
	EXPECT_EQ(cm_processREQ_ACL(next.data(), static_cast<int>(next.size()), "10.77.0.2"), 1);
	EXPECT_EQ(cm_processREQ_ACL(cp.data(), static_cast<int>(cp.size()), "10.77.0.3"), 1);
	EXPECT_EQ(rast.received().size(), 2u);
	cm_groupSeenReset();
	cm_releaseKeys();
}

// A peer that follows the protocol without NONCE gives the same answer to
// two questions about one station: each question's report takes it.
TEST_F(Relay, SameAnswerToTwoQuestions)
{
	cm_groupSeenReset();
	unsigned char session[32];
	std::memset(session, 0x42, sizeof(session));
	cm_releaseKeys();
	cm_installSessionKey(session);
	unsigned char group[32];
	std::memset(group, 0x5c, sizeof(group));
	hand_group_key(session, group);
	const std::string ans = std::string(R"({"RAST":{"EID":2,"STA":")") + STA +
				R"(","RSSI":-45,"AP":"02:aa:00:00:00:03","PIP":"127.0.0.1"}})";
	const Bytes p = sealed(group, ans);
	for (int q = 0; q < 2; ++q) {
		answers(R"({"BAND":{"BAND":"5G"}})"); // the question's report, empty
		EXPECT_EQ(cm_processRSP_STAMON(p.data(), static_cast<int>(p.size()), "10.77.0.3"), 1) << q;
		cm_jsonPtr f(json_tokener_parse(read_file(std::string("/tmp/") + STA).c_str()));
		EXPECT_NE(cm_member(f.get(), "02:aa:00:00:00:03"), nullptr) << q << console();
	}
	EXPECT_EQ(cm_groupSeenStatsNow().copies, 0u);
	cm_groupSeenReset();
	cm_releaseKeys();
}

// While a new first group key goes through the mesh, a node that has it
// still takes the datagrams of the nodes that do not (under the key it
// replaced), and its own go under both keys; a node holding both takes
// such a pair once.
TEST_F(Relay, GroupKeyChangeLosesNoQuestion)
{
	cm_groupSeenReset();
	unsigned char session[32];
	std::memset(session, 0x42, sizeof(session));
	cm_releaseKeys();
	cm_installSessionKey(session);
	unsigned char k1[32], k2[32];
	std::memset(k1, 0x61, sizeof(k1));
	std::memset(k2, 0x62, sizeof(k2));
	hand_group_key(session, k1);
	LocalDaemon rast(CM_RAST_IPC_SOCKET_PATH);
	ASSERT_TRUE(rast.ok());
	UdpCatcher udp;
	const std::string answer = R"({"RAST":{"EID":2,"STA":"aa:bb:cc:00:00:0a","RSSI":-50,"AP":"02:00:00:00:00:05","PIP":"127.0.0.1"}})";
	ASSERT_EQ(cm_processStaMonReport(answer.c_str()), 1);
	EXPECT_EQ(udp.take().size(), 1u) << "one key, one datagram";

	hand_group_key(session, k2);
	unsigned char prev[32];
	ASSERT_TRUE(cm_copyPreviousGroupKey(prev));
	EXPECT_EQ(std::memcmp(prev, k1, 32), 0);
	// A node still under key 1 asks: taken.
	const std::string q = R"({"RAST":{"EID":1,"STA":"aa:bb:cc:00:00:0b","RSSI":-70,"BAND":"5G"},"NONCE":"00000000000000a1"})";
	const Bytes old = sealed(k1, q);
	EXPECT_EQ(cm_processREQ_STAMON(old.data(), static_cast<int>(old.size()), "10.77.0.3"), 1);
	EXPECT_EQ(rast.received().size(), 1u);
	// This node answers under both keys, the same text.
	ASSERT_EQ(cm_processStaMonReport(answer.c_str()), 1);
	const std::vector<Bytes> pair = udp.take();
	ASSERT_EQ(pair.size(), 2u);
	Plain a(reinterpret_cast<char *>(cm_aesDecryptMsg(k2, nullptr, pair[0].data() + 12, static_cast<int>(pair[0].size() - 12))));
	Plain b(reinterpret_cast<char *>(cm_aesDecryptMsg(k1, nullptr, pair[1].data() + 12, static_cast<int>(pair[1].size() - 12))));
	ASSERT_TRUE(a && b);
	EXPECT_STREQ(a.get(), b.get());
	// A node holding both keys takes the pair once.
	cm_groupSeenReset();
	int taken = 0;
	for (const Bytes &d : pair) {
		const tlv_fields h = tlv_read(d.data());
		taken += cm_processRoamingPkt(htonl(h.type), htonl(h.len), htonl(h.crc), d.data() + 12, "10.77.0.3");
	}
	EXPECT_EQ(taken, 1);
	// The replaced key ends with the stop; a datagram under it is then no
	// more than noise.
	cm_releaseKeys();
	EXPECT_FALSE(cm_copyPreviousGroupKey(prev));
	cm_groupSeenReset();
}

} // namespace

// The client list (stations and wired clients with the network map's
// addresses from its shared-memory table), the wired-client change check,
// and the master's RE, AP and neighbour lists. Runs inside the namespace
// runner: the segment lives in the node's own IPC namespace.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <json-c/json.h>

#include "cm_agent.h"
#include "cm_clientlist.h"
#include "cm_evjson.h"
#include "cm_files.h"
#include "cm_lists.h"
#include "nvram.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;

// Whatever the agent logs is read back from this file, where the tests look for expected messages.
std::string agent_console()
{
	return read_file("/tmp/console");
}

// Deletes the network map's segment if one exists under the key; shmget with size 0 and no
// IPC_CREAT only looks up an existing segment and never creates one.
void remove_segment()
{
	const int id = shmget(CM_NMP_SHM_KEY, 0, 0);
	if (id >= 0)
		shmctl(id, IPC_RMID, nullptr);
}

struct Client {
	const char *mac, *ip;
};

// The network map's table with these clients and this count.
void fill_table(const std::vector<Client> &clients, int32_t count)
{
	// Layout as written here: entry i's IPv4 address in network order at byte 4*i, its six MAC
	// bytes at CM_NMP_MAC_OFFSET + 6*i, and the count as a native int32 at CM_NMP_COUNT_OFFSET,
	// written as given, so it may disagree with the number of entries.
	const int id = shmget(CM_NMP_SHM_KEY, CM_NMP_SHM_SIZE, IPC_CREAT | 0600);
	ASSERT_GE(id, 0);
	auto *base = static_cast<unsigned char *>(shmat(id, nullptr, 0));
	ASSERT_NE(base, reinterpret_cast<unsigned char *>(-1));
	// Zeroing first leaves every slot beyond the vector with a zero MAC and address.
	std::memset(base, 0, CM_NMP_SHM_SIZE);
	for (size_t i = 0; i < clients.size(); ++i) {
		unsigned int m[6];
		ASSERT_EQ(std::sscanf(clients[i].mac, "%x:%x:%x:%x:%x:%x", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]), 6);
		for (int k = 0; k < 6; ++k)
			base[CM_NMP_MAC_OFFSET + 6 * i + k] = static_cast<unsigned char>(m[k]);
		in_addr a;
		ASSERT_EQ(inet_pton(AF_INET, clients[i].ip, &a), 1);
		std::memcpy(base + 4 * i, &a.s_addr, 4);
	}
	std::memcpy(base + CM_NMP_COUNT_OFFSET, &count, sizeof(count));
	shmdt(base);
}

class Lists : public ::testing::Test {
protected:
	void SetUp() override
	{
		// Every file the agent and the fakes keep under /tmp is removed, so no test sees what an
		// earlier one left.
		for (const char *p : {"/tmp/.nvram", "/tmp/.rc", "/tmp/console", "/tmp/.wl", "/tmp/.platform",
				      "/tmp/syslog", CM_WIRED_LIST_FILE, CM_WIRED_INFO_FILE, CM_RELIST_FILE,
				      CM_CFG_RELIST_FILE, CM_CFG_RELIST_X_FILE, CM_APLIST_FILE, CM_NBR_LIST_FILE})
			fs::remove_all(p);
		nvram_store_changed(); // removed by hand: every reader looks again
		// A System V segment outlives the process until removed, so it is dropped here and again
		// in TearDown.
		remove_segment();
		nvram_set("cfg_dbg", "1");
		nvram_set("lan_hwaddr", "02:4E:00:00:00:02");
	}
	void TearDown() override { remove_segment(); }
	static std::vector<std::string> journal() { return read_lines("/tmp/.rc/journal"); }
};

// ---- client list ----

class ClientList : public Lists {
protected:
	void SetUp() override
	{
		Lists::SetUp();
		nvram_set("wl_ifnames", "eth4 eth5");
		nvram_set("wl0_nband", "2");
		nvram_set("wl1_nband", "1");
		// Radio 0 (eth4, band 2) holds one station and radio 1 (eth5, band 1) two; the payload
		// groups them under wl0 and wl1.
		wl_radio(0, "eth4", "band 2\nsta 02:00:00:00:00:01 flags=0x10 rssi=-40\n");
		wl_radio(1, "eth5", "band 1\nsta 02:00:00:00:00:0a flags=0x10 rssi=-50\n"
				    "sta 02:00:00:00:00:0b flags=0x10 rssi=-61\n");
	}
	static std::string payload()
	{
		char buf[32736];
		const int n = cm_prepareClientListMsg(buf, sizeof(buf));
		return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
	}
};

TEST_F(ClientList, StationsWithTheirAddresses)
{
	// The table's order need not match the stations': 0a is found in the second slot and 01 in the
	// third, 99 belongs to no radio and is not reported, and 0b, absent from the table, gets an
	// empty ip. MACs come out in upper case.
	fill_table({{"02:00:00:00:00:99", "10.77.0.99"}, {"02:00:00:00:00:0a", "10.77.0.10"},
		    {"02:00:00:00:00:01", "10.77.0.1"}},
		   3);
	EXPECT_EQ(payload(), R"({"02:4E:00:00:00:02":{"wl0":{"02:00:00:00:00:01":{"ip":"10.77.0.1","rssi":"-40"}},)"
			     R"("wl1":{"02:00:00:00:00:0A":{"ip":"10.77.0.10","rssi":"-50"},)"
			     R"("02:00:00:00:00:0B":{"ip":"","rssi":"-61"}}}})");
}

TEST_F(ClientList, CountDecidesWhatIsSearched)
{
	// Station 01 sits only in the last slot, index 254: counts of 255 and 300 reach it, 254 stops
	// one short, and 0 or a negative count searches nothing, so its ip is empty.
	std::vector<Client> many(255, Client{"02:00:00:00:00:ff", "10.0.0.255"});
	many[254] = {"02:00:00:00:00:01", "10.77.0.1"};
	const struct {
		int32_t count;
		const char *ip; // of station 02:..:01
	} rows[] = {{255, "10.77.0.1"}, {300, "10.77.0.1"}, {254, ""}, {0, ""}, {-5, ""}};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.count);
		fill_table(many, r.count);
		cm_jsonPtr o = cm_parseJson(payload().c_str());
		ASSERT_TRUE(o);
		json_object *sta = cm_member(
			cm_member(cm_member(o.get(), "02:4E:00:00:00:02", json_type_object), "wl0", json_type_object),
			"02:00:00:00:00:01", json_type_object);
		ASSERT_NE(sta, nullptr);
		EXPECT_STREQ(json_object_get_string(cm_anyMember(sta, "ip")), r.ip);
	}
}

TEST_F(ClientList, SegmentMadeWhenMissingAndNotWorldWritable)
{
	// No network map yet: the table is made empty, every address is "".
	const std::string got = payload();
	EXPECT_NE(got.find(R"("02:00:00:00:00:0A":{"ip":"","rssi":"-50"})"), std::string::npos) << got;
	const int id = shmget(CM_NMP_SHM_KEY, 0, 0);
	ASSERT_GE(id, 0);
	struct shmid_ds ds;
	ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
	// The reader made the segment itself, at the full table size, writable only by its owner.
	EXPECT_EQ(ds.shm_perm.mode & 0777, 0644u);
	EXPECT_EQ(ds.shm_segsz, CM_NMP_SHM_SIZE);
}

TEST_F(ClientList, FailuresGiveNothing)
{
	// A segment too small for the table: the reader is refused.
	remove_segment();
	// A 4096-byte segment under the same key: the reader's shmget for the full table fails, so it
	// returns 0 and writes nothing.
	ASSERT_GE(shmget(CM_NMP_SHM_KEY, 4096, IPC_CREAT | 0600), 0);
	char buf[64];
	std::memset(buf, 'x', sizeof(buf));
	EXPECT_EQ(cm_prepareClientListMsg(buf, sizeof(buf)), 0);
	EXPECT_EQ(buf[0], 'x') << "buffer unchanged";
	EXPECT_NE(agent_console().find("shmget failed"), std::string::npos);
	remove_segment();
	// A payload longer than the buffer is not cut.
	fill_table({}, 0);
	// An empty table still gives a payload with the three stations, longer than 64 bytes, so 0
	// again and the buffer untouched.
	EXPECT_EQ(cm_prepareClientListMsg(buf, sizeof(buf)), 0);
	EXPECT_EQ(buf[0], 'x');
	// Nothing associated, no wired client: the node's object is empty.
	wl_radio(0, "eth4", "band 2\n");
	wl_radio(1, "eth5", "band 1\n");
	EXPECT_EQ(payload(), R"({"02:4E:00:00:00:02":{}})");
}

// ---- wired-client change check ----

cm_jsonPtr js(const char *text)
{
	// Flags a failure for text that does not parse, so a mistyped row cannot pass as a null.
	cm_jsonPtr o = cm_parseJson(text);
	EXPECT_TRUE(o) << text;
	return o;
}

TEST(JsonInt, Differs)
{
	cm_jsonPtr one = js("1"), two = js("2"), one2 = js("1");
	// Two missing values count as equal, one missing as different; otherwise the integers are
	// compared.
	EXPECT_EQ(json_int_differs(nullptr, nullptr), 0);
	EXPECT_EQ(json_int_differs(one.get(), nullptr), 1);
	EXPECT_EQ(json_int_differs(nullptr, one.get()), 1);
	EXPECT_EQ(json_int_differs(one.get(), one2.get()), 0);
	EXPECT_EQ(json_int_differs(one.get(), two.get()), 1);
}

TEST_F(Lists, CompareWiredClients)
{
	const struct {
		const char *oldList, *newList, *newInfo;
		const char *oldInfo; // file content, nullptr for no file
		int want;
	} rows[] = {
		{R"(["A","B"])", R"(["B","A"])", "{}", "{}", 0},
		{R"(["A"])", R"(["A","B"])", "{}", "{}", 1},
		{R"(["A","B"])", R"(["A"])", "{}", "{}", 1},
		{R"(["A"])", R"(["A"])", R"({"A":{"sdn_idx":2}})", R"({"A":{"sdn_idx":1}})", 1},
		{R"(["A"])", R"(["A"])", R"({"A":{"sdn_idx":1}})", R"({"A":{}})", 1},
		{R"(["A"])", R"(["A"])", R"({"A":{}})", R"({"A":{"sdn_idx":1}})", 1},
		{R"(["A"])", R"(["A"])", R"({"A":{"sdn_idx":1}})", R"({"A":{"sdn_idx":1}})", 0},
		{R"(["A"])", R"(["A"])", "{}", R"({"A":{}})", 1},
		{R"(["A"])", R"(["A"])", nullptr, "{}", 1},
		{R"(["A"])", R"(["A"])", nullptr, nullptr, 0},
		{R"(["A"])", R"(["A"])", "{}", nullptr, 1},
		{R"(["A"])", R"(["B"])", nullptr, nullptr, 1},
		{R"(["A",null,5])", R"(["A"])", "{}", "{}", 0},
	};
	// Order alone is no change; an added or removed MAC is, as is any difference in a client's
	// sdn_idx or in which clients the info objects hold, and an info file present on one side
	// only. The null and 5 in the last old list are not counted as clients.
	for (const auto &r : rows) {
		SCOPED_TRACE(std::string(r.oldList) + " -> " + r.newList);
		fs::remove(CM_WIRED_INFO_FILE);
		if (r.oldInfo) {
			ASSERT_TRUE(cm_writeFileAtomic(CM_WIRED_INFO_FILE, r.oldInfo, 0644));
		}
		cm_jsonPtr o = js(r.oldList), n = js(r.newList);
		cm_jsonPtr info = r.newInfo ? js(r.newInfo) : nullptr;
		EXPECT_EQ(cm_compareWiredClientList(o.get(), n.get(), info.get()), r.want);
	}
}

TEST_F(Lists, WiredCheckWithoutClients)
{
	// No bridge, so no wired client. The first check after a reboot is a
	// change; the same state again is not.
	cm_jsonPtr list(json_object_new_array());
	// No earlier report exists, so this is a change, and both files are written for the next call
	// to compare with.
	EXPECT_EQ(cm_needUpdateWiredClientlLst(list.get()), 1);
	EXPECT_EQ(read_file(CM_WIRED_LIST_FILE), "[]");
	EXPECT_EQ(read_file(CM_WIRED_INFO_FILE), "{}");
	cm_jsonPtr again(json_object_new_array());
	EXPECT_EQ(cm_needUpdateWiredClientlLst(again.get()), 0);
	// The last report named a client that is gone: a change.
	ASSERT_TRUE(cm_writeFileAtomic(CM_WIRED_LIST_FILE, R"(["02:CC:00:00:00:01"])", 0644));
	cm_jsonPtr third(json_object_new_array());
	EXPECT_EQ(cm_needUpdateWiredClientlLst(third.get()), 1);
	EXPECT_EQ(read_file(CM_WIRED_LIST_FILE), "[]");
	EXPECT_EQ(json_object_array_length(third.get()), 0u);
	// Not an array: nothing read, nothing changed.
	cm_jsonPtr obj(json_object_new_object());
	EXPECT_EQ(cm_needUpdateWiredClientlLst(obj.get()), 0);
	EXPECT_EQ(cm_needUpdateWiredClientlLst(nullptr), 0);
}

// ---- RE and AP lists ----

TEST_F(Lists, ReList)
{
	cm_handleReListUpdate(R"({"notify_type":24,"02:4E:00:00:00:0A":{"sta2g":"02:4E:00:00:01:0A",)"
			      R"("sta5g":"02:4E:00:00:02:0A"},"02:4E:00:00:00:0B":7,)"
			      R"("02:4E:00:00:00:0C":{"sta6g":"02:4E:00:00:03:0C","sta2g":null}})");
	// notify_type is dropped; every other member is kept as received, even a value that is not an
	// object.
	EXPECT_EQ(read_file(CM_RELIST_FILE),
		  R"({"02:4E:00:00:00:0A":{"sta2g":"02:4E:00:00:01:0A","sta5g":"02:4E:00:00:02:0A"},)"
		  R"("02:4E:00:00:00:0B":7,"02:4E:00:00:00:0C":{"sta6g":"02:4E:00:00:03:0C","sta2g":null}})");
	// Each RE becomes <mac>sta2g>sta5g>0, a field left empty when its member is missing or null,
	// or when the entry is not an object.
	EXPECT_EQ(read_file(CM_CFG_RELIST_FILE),
		  "<02:4E:00:00:00:0A>02:4E:00:00:01:0A>02:4E:00:00:02:0A>0<02:4E:00:00:00:0B>>>0<02:4E:00:00:00:0C>>>0");
	// The X text holds <mac>sta6g>> per RE, with sta6g the only station it carries.
	EXPECT_EQ(read_file(CM_CFG_RELIST_X_FILE),
		  "<02:4E:00:00:00:0A>>><02:4E:00:00:00:0B>>><02:4E:00:00:00:0C>02:4E:00:00:03:0C>>");
	// Each accepted update makes one update_macfilter_relist call, so the empty update below
	// brings the count to two.
	EXPECT_EQ(read_lines("/tmp/.platform/calls"), std::vector<std::string>{"update_macfilter_relist"});
	struct stat st;
	ASSERT_EQ(stat(CM_CFG_RELIST_FILE, &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0644u);

	// An empty list: relist.json rewritten, the texts kept, the filter
	// refreshed again.
	cm_handleReListUpdate(R"({"notify_type":24})");
	EXPECT_EQ(read_file(CM_RELIST_FILE), "{}");
	EXPECT_NE(read_file(CM_CFG_RELIST_FILE), "");
	EXPECT_EQ(read_lines("/tmp/.platform/calls").size(), 2u);

	// Not JSON: nothing changes.
	cm_handleReListUpdate("{nope");
	// [1] parses but is not an object, so it is refused like the broken text.
	cm_handleReListUpdate("[1]");
	EXPECT_EQ(read_file(CM_RELIST_FILE), "{}");
	EXPECT_NE(agent_console().find("json_tokener_parse err!"), std::string::npos);
}

TEST_F(Lists, ReListTextsOnlyCarryMacs)
{
	// Separators inside a name or a value would make a record of their
	// own in the compact texts.
	cm_jsonPtr list = js(R"({"02:4E:00:00:00:0A>02:4E:00:00:00:66":{"sta2g":"X"},)"
			     R"("02:4E:00:00:00:0B":{"sta2g":"02:4E:00:00:01:0B<02:4E:00:00:00:66>","sta5g":5,)"
			     R"("sta6g":"02-4e-00-00-03-0b"}})");
	std::string relist, relistX;
	cm_buildReListTexts(list.get(), &relist, &relistX);
	// The key holding '>' loses its whole entry; in B the sta2g value with separators and the
	// numeric sta5g leave empty fields, while the dash-written sta6g, free of separators, reaches
	// the X text.
	EXPECT_EQ(relist, "<02:4E:00:00:00:0B>>>0");
	EXPECT_EQ(relistX, "<02:4E:00:00:00:0B>02-4e-00-00-03-0b>>");

	// Entries that do not fit whole are left out, never cut.
	std::string big = "{";
	for (int i = 0; i < 60; ++i) {
		char mac[18];
		std::snprintf(mac, sizeof(mac), "02:4E:00:00:%02X:%02X", i / 256, i % 256);
		big += std::string(i ? "," : "") + "\"" + mac + "\":{\"sta2g\":\"" + mac + "\",\"sta5g\":\"" + mac +
		       "\",\"sta6g\":\"" + mac + "\"}";
	}
	big += "}";
	cm_jsonPtr many = js(big.c_str());
	cm_buildReListTexts(many.get(), &relist, &relistX);
	const size_t entry = std::strlen("<02:4E:00:00:00:00>02:4E:00:00:00:00>02:4E:00:00:00:00>0");
	// An entry here is 56 characters, so the text holds as many whole entries as fit in
	// CM_RELIST_TEXT_MAX and ends on an entry's closing 0.
	EXPECT_EQ(relist.size(), (CM_RELIST_TEXT_MAX / entry) * entry);
	EXPECT_EQ(relist.back(), '0');
	EXPECT_LE(relistX.size(), CM_RELIST_TEXT_MAX);
	// X entries are 38 characters each; that text likewise ends on a whole entry's >>.
	EXPECT_EQ(relistX.substr(relistX.size() - 2), ">>");

	// Not an object: no texts.
	for (const char *t : {"\"{\"", "[1]", "7"}) {
		// A JSON string, an array and a number: each leaves both texts empty, clearing what the
		// call before wrote into them.
		cm_jsonPtr o = js(t);
		cm_buildReListTexts(o.get(), &relist, &relistX);
		EXPECT_EQ(relist + relistX, "") << t;
	}
	cm_buildReListTexts(nullptr, &relist, &relistX);
	EXPECT_EQ(relist + relistX, "");
}

TEST_F(Lists, ApList)
{
	nvram_set("channel_2g", "6");
	cm_handleAPListUpdate(R"({"notify_type":25,"02:4E:00:00:00:0A":{"ssid":"x"}})");
	EXPECT_EQ(read_file(CM_APLIST_FILE), R"({"02:4E:00:00:00:0A":{"ssid":"x"}})");
	// An accepted AP list also unsets channel_2g and logs reset nbr; text that does not parse
	// changes neither.
	EXPECT_EQ(nvram_get("channel_2g"), nullptr);
	EXPECT_NE(agent_console().find("reset nbr"), std::string::npos);
	nvram_set("channel_2g", "6");
	cm_handleAPListUpdate("broken");
	EXPECT_STREQ(nvram_get("channel_2g"), "6");
}

TEST_F(Lists, PlantedLinksAreReplacedNotFollowed)
{
	write_file("/tmp/target", "keep");
	for (const char *p : {CM_RELIST_FILE, CM_CFG_RELIST_FILE, CM_CFG_RELIST_X_FILE, CM_APLIST_FILE})
		ASSERT_EQ(symlink("/tmp/target", p), 0) << p;
	cm_handleReListUpdate(R"({"02:4E:00:00:00:0A":{}})");
	cm_handleAPListUpdate(R"({})");
	// Each name is replaced by a new regular file, so the link's target keeps its content.
	EXPECT_EQ(read_file("/tmp/target"), "keep");
	for (const char *p : {CM_RELIST_FILE, CM_CFG_RELIST_FILE, CM_CFG_RELIST_X_FILE, CM_APLIST_FILE}) {
		struct stat st;
		ASSERT_EQ(lstat(p, &st), 0);
		EXPECT_TRUE(S_ISREG(st.st_mode)) << p;
	}
	fs::remove("/tmp/target");
}

// ---- neighbour lists ----

TEST_F(Lists, NeighbourList)
{
	const struct {
		const char *message;
		const char *file;     // afterwards, "" for none
		const char *version;  // cfg_nbr_ver afterwards
		size_t requests;      // "update_nbr" requests so far
	} rows[] = {
		{R"({"nbr_list":["a>1"],"nbr_version":"1"})", R"(["a>1"])", "1", 1},
		// Same list, new version: the version only.
		{R"({"nbr_list":["a>1"],"nbr_version":2})", R"(["a>1"])", "2", 1},
		// Another list, same version: written and applied.
		{R"({"nbr_list":["b>2"],"nbr_version":"2"})", R"(["b>2"])", "2", 2},
		// Missing members or not JSON: nothing.
		{R"({"nbr_list":["c"]})", R"(["b>2"])", "2", 2},
		{R"({"nbr_version":"9"})", R"(["b>2"])", "2", 2},
		{R"({"nbr_list":null,"nbr_version":"9"})", R"(["b>2"])", "2", 2},
		{"nope", R"(["b>2"])", "2", 2},
	};
	// Rows run in order against the same file and setting, so each expectation includes what
	// earlier rows left; the version sent as the number 2 is stored as "2".
	for (const auto &r : rows) {
		SCOPED_TRACE(r.message);
		cm_updateNbrList(r.message);
		EXPECT_EQ(read_file(CM_NBR_LIST_FILE), r.file);
		EXPECT_STREQ(nvram_get("cfg_nbr_ver"), r.version);
		size_t n = 0;
		// Only a changed list adds an update_nbr request, so the count climbs only at the first
		// and third rows.
		for (const auto &l : journal())
			n += l == "notify_rc_and_wait_1min update_nbr";
		EXPECT_EQ(n, r.requests);
	}
	const std::string log = read_file("/tmp/syslog/nbr.log");
	EXPECT_NE(log.find("new_nbr_ver=2, new_nbr_data=[\"a>1\"]"), std::string::npos) << log;
	EXPECT_NE(log.find("bypass this nbr_ver!!!"), std::string::npos);
	EXPECT_NE(log.find("the content of nbr list is not changed, bypass this update_nbr."), std::string::npos);
	EXPECT_NE(log.find("[nbr list] nbr list is updated."), std::string::npos);
}

TEST_F(Lists, NeighbourData)
{
	// Drops the data remembered from earlier calls, so the first call with a radio counts as new.
	cm_resetNbrCacheForTest();
	char buf[512];
	EXPECT_EQ(cm_getNbrData(buf, sizeof(buf)), -1) << "no radio";
	nvram_set("wl_ifnames", "eth4");
	nvram_set("wl0_nband", "2");
	wl_radio(0, "lo", "band 2\nchanspec 6\n");
	nvram_set("wl0_ssid", "Home");
	EXPECT_EQ(cm_getNbrData(buf, sizeof(buf)), 1) << agent_console();
	const std::string first = buf;
	EXPECT_NE(first.find(",Home,"), std::string::npos) << first;
	// 1 means the built data differ from the last call's, 0 that they match; a new SSID makes them
	// differ once more.
	EXPECT_EQ(cm_getNbrData(buf, sizeof(buf)), 0);
	nvram_set("wl0_ssid", "Other");
	EXPECT_EQ(cm_getNbrData(buf, sizeof(buf)), 1);
	EXPECT_EQ(cm_getNbrData(buf, sizeof(buf)), 0);
}

} // namespace

// What the node keeps pending for the master in /tmp and reads back: the
// changed settings of /tmp/changed_cfg.json and the wireless events of
// /tmp/wclientlist.json (each up to its 1 MiB bound), read by the agent's
// own readers, merged into and written back (dropping the oldest past the
// bound), and split into whole messages as the status, changed-settings and
// wireless-event reports split them. Every piece must fit its message, and
// the pieces and the members dropped as too long must together be the
// whole of what was read, in order.
//
// The input is the file's text, or, when it begins with "*", a member
// repeated to a large file: "*" + two bytes (count, big-endian, times 16) +
// the member text ("#" in it becomes the member's number), joined by ","
// inside the file's object; the first byte after "*" also picks the file
// (odd: the changed settings). Otherwise the first byte picks the file and
// the rest is its text.
//
// The target runs in a mount namespace of its own with a fresh tmpfs on
// /tmp (it needs root, as the namespace runner does), so the machine's
// /tmp is never touched.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include <json-c/json.h>

#include "cm_evjson.h"
#include "cm_files.h"
#include "cm_jsonpieces.h"
#include "cm_report.h"
#include "cm_wevent.h"
#include "fake_nvram.h"
#include "fuzz_private_tmp.h"
#include "nvram.h"

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	fuzz_private_tmp(argc, argv, "fuzz_pending");
	return 0;
}

namespace {

using Paths = std::vector<std::vector<std::string>>;

// Runs only when a file read back gave several members, each of them then
// found in a piece or among those dropped: the reach test asks that a seed
// gets here.
__attribute__((noinline)) void members_split_whole()
{
	static volatile int seen;
	seen = seen + 1;
}

// Placed as the agent places its own files: the readers take no other.
void put(const char *path, const std::string &text)
{
	if (!cm_writeFileAtomic(path, text, 0600))
		std::abort();
}

// Splits obj as a report does and checks the pieces: each within its room,
// and pieces plus dropped members are every member, in order.
void split_and_check(json_object *obj, int depth, size_t firstRoom, size_t room, int flags)
{
	Paths dropped;
	const std::vector<cm_jsonPiece> pieces = cm_splitJson(obj, depth, firstRoom, room, flags, &dropped);
	if (pieces.empty())
		std::abort();
	Paths all;
	for (const cm_jsonLeaf &leaf : cm_jsonLeaves(obj, depth))
		all.push_back(leaf.path);
	Paths seen;
	for (size_t i = 0; i < pieces.size(); ++i) {
		size_t len = 0;
		if (pieces[i].obj)
			json_object_to_json_string_length(pieces[i].obj.get(), flags, &len);
		if (len > (i == 0 ? firstRoom : room) && !pieces[i].paths.empty())
			std::abort(); // a piece larger than its message
		seen.insert(seen.end(), pieces[i].paths.begin(), pieces[i].paths.end());
	}
	// The dropped members come between the others: compare as sets of
	// the same size, and the kept ones in their order.
	if (seen.size() + dropped.size() != all.size())
		std::abort();
	size_t at = 0;
	for (const auto &p : seen) {
		while (at < all.size() && all[at] != p)
			++at;
		if (at == all.size())
			std::abort(); // out of order or not read
		++at;
	}
	for (const auto &p : dropped)
		cm_removeJsonPath(obj, p);
	if (all.size() > 1)
		members_split_whole();
}

std::string expand(const uint8_t *data, size_t size, bool *changed)
{
	const std::string raw(reinterpret_cast<const char *>(data), size);
	if (size < 3 || data[0] != '*') {
		*changed = size > 0 && (data[0] & 1);
		return raw.substr(size > 0 ? 1 : 0);
	}
	*changed = data[1] & 1;
	const size_t count = (static_cast<size_t>(data[1]) << 8 | data[2]) * 16;
	const std::string member = raw.substr(3);
	std::string text = *changed ? "{" : "{\"02:4E:00:00:00:02\":{\"wl0\":{";
	for (size_t i = 0; i < count && text.size() + member.size() < (1u << 20) + 4096; ++i) {
		if (i)
			text += ",";
		// "#" stands for the member's number: keys of their own.
		char num[8];
		std::snprintf(num, sizeof(num), "%06zx", i);
		for (char c : member)
			text += c == '#' ? std::string(num) : std::string(1, c);
	}
	return text + (*changed ? "}" : "}}}");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fake_nvram_clear();
	nvram_set("lan_hwaddr", "02:4E:00:00:00:02");
	bool changed = false;
	const std::string text = expand(data, size, &changed);
	const int flags = JSON_C_TO_STRING_PLAIN;

	if (changed) {
		put(CM_CHANGED_CFG_FILE, text);
		JsonPtr read(cm_readChangedConfig());
		if (read) {
			// The status report's first piece beside the report, the
			// others in REQ_CHANGED_CONFIG messages.
			split_and_check(read.get(), 1, 1000, CM_REPORT_TEXT_MAX - 60, flags);
			// A merge and an acknowledgement rewrite the file.
			JsonPtr one(json_tokener_parse(R"({"time_zone":"UTC","x":"y"})"));
			cm_mergeChangedConfig(one.get());
			cm_ackChangedConfig(read.get());
			JsonPtr again(cm_readChangedConfig());
			if (again)
				split_and_check(again.get(), 1, CM_REPORT_TEXT_MAX - 60, CM_REPORT_TEXT_MAX - 60, flags);
		}
		cm_removeOwnFile(CM_CHANGED_CFG_FILE);
	} else {
		put(CM_WCLIENT_LIST_FILE, text);
		char buf[32736];
		cm_prepareWeventMsg(buf, sizeof(buf));
		JsonPtr pile(cm_readWeventPile());
		if (pile && json_object_is_type(pile.get(), json_type_object)) {
			split_and_check(pile.get(), 3, CM_REPORT_TEXT_MAX, CM_REPORT_TEXT_MAX,
					flags | JSON_C_TO_STRING_NOSLASHESCAPE);
			// What is left written back within the bound.
			cm_saveWeventPile(pile.get());
			std::string back;
			FILE *f = std::fopen(CM_WCLIENT_LIST_FILE, "r");
			if (f) {
				char b[65536];
				size_t n;
				while ((n = std::fread(b, 1, sizeof(b), f)) > 0)
					back.append(b, n);
				std::fclose(f);
				if (back.size() > CM_WCLIENT_LIST_MAX)
					std::abort(); // past the bound
			}
		}
		cm_removeOwnFile(CM_WCLIENT_LIST_FILE);
	}
	for (const char *p : {"/tmp/console", "/tmp/syslog"})
		unlink(p);
	return 0;
}

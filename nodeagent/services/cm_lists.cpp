/*
 * Handles the master's list notifications. An RE list is saved as JSON, two entry texts of RE and
 * station MACs are derived from it and the MAC filter is reapplied. An AP list is saved and
 * channel_2g is unset. A neighbour list is saved and announced with "update_nbr" only when its
 * content changed, and its version is kept in cfg_nbr_ver. cm_getNbrData compares fresh neighbour
 * info with a cached copy to say whether it changed.
 */
#include "cm_lists.h"

#include <cstring>
#include <mutex>

#include "cm_agent.h"
#include "cm_evjson.h"
#include "cm_files.h"
#include "cm_log.h"
#include "cm_wifi.h"
#include "nvram.h"
#include "shared.h"

namespace {

// Upper bound when reading the stored neighbour list back for comparison.
constexpr size_t kMaxNbrFile = 256 * 1024;
// Longest single entry accepted into either RE text.
constexpr size_t kMaxEntry = 127;

std::mutex g_nbrCacheLock;
// Holds the last neighbour info seen, NUL-terminated; always accessed under g_nbrCacheLock.
char g_nbrCache[CM_NBR_CACHE_LEN];

// Holds the pthread mutex nbrRptLock for a scope, so every return below unlocks it.
class MutexGuard {
public:
	explicit MutexGuard(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
	~MutexGuard() { pthread_mutex_unlock(m_); }
	MutexGuard(const MutexGuard &) = delete;
	MutexGuard &operator=(const MutexGuard &) = delete;

private:
	pthread_mutex_t *m_;
};

bool is_mac_text(const char *text)
{
	unsigned char e[6];
	// The 17-character form "aa:bb:cc:dd:ee:ff" must also parse as a MAC.
	return text && std::strlen(text) == 17 && ether_atoe(text, e);
}

// A band's station MAC, "" when missing or not a MAC text.
std::string band_mac(json_object *node, const char *band, const char *name)
{
	json_object *v = cm_anyMember(node, band);
	// A missing band gives an empty field without a log line; a non-string or malformed value is
	// logged.
	if (!v)
		return "";
	const char *t = json_object_is_type(v, json_type_string) ? json_object_get_string(v) : nullptr;
	if (!is_mac_text(t)) {
		CM_LOG("%s of %s is not a MAC, left empty\n", band, name);
		return "";
	}
	return t;
}

void append_entry(std::string *text, const std::string &entry, const char *file)
{
	// An entry that does not fit is skipped, but later, shorter entries may still be added.
	if (entry.size() > kMaxEntry || text->size() + entry.size() > CM_RELIST_TEXT_MAX) {
		CM_LOG("%s is full, entry left out\n", file);
		return;
	}
	*text += entry;
}

// The program's own name, for the lines of "nbr.log".
std::string program_name()
{
	// Stays empty if /proc/self/comm cannot be read.
	char name[32] = {0};
	FILE *f = std::fopen("/proc/self/comm", "re");
	if (f) {
		if (std::fgets(name, sizeof(name), f))
			name[std::strcspn(name, "\n")] = 0;
		std::fclose(f);
	}
	return name;
}

// Prefixes each line with the program name, function and line number.
#define NBR_LOG(fmt, ...)                                                                                  \
	zozurivevidivar(6, "nbr.log", 0, 1, 0, "[%s][%s(%d)]:" fmt, program_name().c_str(), __func__, __LINE__, \
			##__VA_ARGS__)

} // namespace

void cm_buildReListTexts(json_object *list, std::string *relist, std::string *relistX)
{
	relist->clear();
	relistX->clear();
	if (!list || !json_object_is_type(list, json_type_object))
		return;
	json_object_object_foreach(list, name, node)
	{
		if (!is_mac_text(name)) {
			CM_LOG("RE name is not a MAC, left out of the RE texts\n");
			continue;
		}
		// A node that is not an object yields empty fields for every band; cm_anyMember returns
		// nullptr for it.
		json_object *bands = node && json_object_is_type(node, json_type_object) ? node : nullptr;
		const std::string s2 = band_mac(bands, "sta2g", name), s5 = band_mac(bands, "sta5g", name),
				  s6 = band_mac(bands, "sta6g", name);
		// Example: name A with sta2g X and sta5g Y gives "<A>X>Y>0", and with sta6g Z gives
		// "<A>Z>>". A missing band leaves its field empty, as in "<A>>Y>0".
		append_entry(relist, "<" + std::string(name) + ">" + s2 + ">" + s5 + ">0", CM_CFG_RELIST_FILE);
		append_entry(relistX, "<" + std::string(name) + ">" + s6 + ">>", CM_CFG_RELIST_X_FILE);
	}
}

void cm_handleReListUpdate(const char *message)
{
	cm_jsonPtr list = cm_parseJson(message);
	if (!list || !json_object_is_type(list.get(), json_type_object)) {
		CM_LOG("json_tokener_parse err!\n");
		return;
	}
	// The message's type member is not part of the stored list.
	json_object_object_del(list.get(), "notify_type");
	if (!cm_writeFileAtomic(CM_RELIST_FILE, cm_jsonText(list.get()), 0644))
		CM_LOG("can't write %s\n", CM_RELIST_FILE);
	std::string relist, relistX;
	cm_buildReListTexts(list.get(), &relist, &relistX);
	// An empty text is not written, leaving the earlier file in place.
	if (!relist.empty() && !cm_writeFileAtomic(CM_CFG_RELIST_FILE, relist, 0644))
		CM_LOG("can't write %s\n", CM_CFG_RELIST_FILE);
	if (!relistX.empty() && !cm_writeFileAtomic(CM_CFG_RELIST_X_FILE, relistX, 0644))
		CM_LOG("can't write %s\n", CM_CFG_RELIST_X_FILE);
	// The list is released before the MAC filter reload, which reads the written files.
	list.reset();
	wl_set_macfilter_list();
}

void cm_handleAPListUpdate(const char *message)
{
	cm_jsonPtr list = cm_parseJson(message);
	if (!list || !json_object_is_type(list.get(), json_type_object)) {
		CM_LOG("json_tokener_parse err!\n");
		return;
	}
	json_object_object_del(list.get(), "notify_type");
	if (!cm_writeFileAtomic(CM_APLIST_FILE, cm_jsonText(list.get()), 0644))
		CM_LOG("can't write %s\n", CM_APLIST_FILE);
	CM_LOG("reset nbr\n");
	nvram_unset("channel_2g");
}

int cm_getNbrData(char *buf, int size)
{
	if (!buf || size <= 0 || !wl_get_nbr_info(buf, size)) {
		CM_LOG("get nbr info failed\n");
		return -1;
	}
	// Ends the text at size-1 however much was filled.
	buf[size - 1] = 0;
	std::lock_guard<std::mutex> lock(g_nbrCacheLock);
	// Compared at most at the cache size. Returns 1 when the info differs from the cache and
	// updates it, 0 when unchanged and -1 on failure.
	const std::string now = std::string(buf).substr(0, sizeof(g_nbrCache) - 1);
	if (now != g_nbrCache) {
		CM_LOG("nbr info updated\n");
		std::memcpy(g_nbrCache, now.c_str(), now.size() + 1);
		return 1;
	}
	CM_LOG("nbr info not updated\n");
	return 0;
}

void cm_resetNbrCacheForTest()
{
	std::lock_guard<std::mutex> lock(g_nbrCacheLock);
	g_nbrCache[0] = 0;
}

void cm_updateNbrList(const char *message)
{
	cm_jsonPtr root = cm_parseJson(message);
	if (!root) {
		CM_LOG("json_tokener_parse err!\n");
		return;
	}
	json_object *list = cm_anyMember(root.get(), "nbr_list");
	json_object *version = cm_anyMember(root.get(), "nbr_version");
	// Taken before the checks and held to the end, so concurrent updates run in turn.
	MutexGuard lock(&nbrRptLock);
	if (!list || !version) {
		CM_LOG("no nbr list or version\n");
		return;
	}
	// Any member type is accepted; its string form is the version.
	const std::string newVer = json_object_get_string(version);
	const std::string newText = cm_jsonText(list);
	std::string oldText;
	const bool haveOld = cm_readOwnFile(CM_NBR_LIST_FILE, kMaxNbrFile, &oldText);
	cm_jsonPtr oldList = haveOld ? cm_parseJson(oldText.c_str()) : nullptr;
	const std::string oldVer = nvram_get("cfg_nbr_ver") ? nvram_get("cfg_nbr_ver") : "";
	NBR_LOG("%s: old_nbr_ver=%s, old_nbr_data=%s\n", __func__, oldVer.c_str(), haveOld ? oldText.c_str() : "");
	NBR_LOG("%s: new_nbr_ver=%s, new_nbr_data=%s\n", __func__, newVer.c_str(), newText.c_str());
	// The version check does not end the update; a changed list under the same version is still
	// written.
	if (oldVer != newVer)
		nvram_set("cfg_nbr_ver", newVer.c_str());
	else
		NBR_LOG("%s: bypass this nbr_ver!!!\n", __func__);
	// The stored file is re-parsed and re-printed so formatting alone does not count as a change.
	if (oldList && cm_jsonText(oldList.get()) == newText) {
		NBR_LOG("[nbr list] the content of nbr list is not changed, bypass this update_nbr.\n");
		return;
	}
	// A failed write skips the notification, so no update is announced for a file left unchanged.
	if (!cm_writeFileAtomic(CM_NBR_LIST_FILE, newText, 0644)) {
		CM_LOG("can't write %s\n", CM_NBR_LIST_FILE);
		return;
	}
	CM_LOG("nbr list updated. update_nbr!!!. nbr_version=%s\n", newVer.c_str());
	NBR_LOG("[nbr list] nbr list is updated.\n");
	notify_rc_and_wait_1min("update_nbr");
}

/*
 * Builds the client-list payload for the master and tracks changes in the wired clients.
 * cm_prepareClientListMsg collects wireless stations and wired MACs into one JSON object. It then
 * reads each client's IPv4 address from the network map's shared-memory table through ClientTable,
 * which holds the map's file lock while the table is attached. The result,
 * {lanMac:{group:{mac:{ip,rssi}}}}, is copied into the caller's buffer.
 * cm_needUpdateWiredClientlLst compares the current wired MACs and their info with the two /tmp
 * files from the last report, using cm_compareWiredClientList. It rewrites the files only when
 * something changed.
 */
#include "cm_clientlist.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <strings.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include "cm_brutils.h"
#include "cm_evjson.h"
#include "cm_files.h"
#include "cm_log.h"
#include "cm_wifi.h"
#include "shared.h"

namespace {

// Byte limit passed to cm_readOwnFile for each wired file.
constexpr size_t kMaxWiredFile = 64 * 1024;
// Group names are cut to this many characters before they become keys of the node object.
constexpr size_t kMaxGroupName = 15;

// The network map's client table, attached read-only under its file lock
// for the object's life.
class ClientTable {
public:
	// The lock is taken before attaching and held until destruction, so the table is read under
	// it. When shmget or shmat fails, base_ stays null and ok() is false, and the destructor still
	// releases the lock.
	ClientTable()
	{
		lock_ = file_lock(CM_NMP_LOCK);
		// Created when the network map has not made it yet, so that it
		// exists; only its owner may write it.
		const int id = shmget(CM_NMP_SHM_KEY, CM_NMP_SHM_SIZE, IPC_CREAT | 0644);
		if (id < 0) {
			CM_LOG("shmget failed\n");
			return;
		}
		void *p = shmat(id, nullptr, SHM_RDONLY);
		if (p == reinterpret_cast<void *>(-1)) {
			CM_LOG("shmat failed\n");
			return;
		}
		base_ = static_cast<const unsigned char *>(p);
	}
	// Detaches first, then unlocks, in the reverse order of the constructor.
	~ClientTable()
	{
		if (base_)
			shmdt(base_);
		if (lock_ >= 0)
			file_unlock(lock_);
	}
	ClientTable(const ClientTable &) = delete;
	ClientTable &operator=(const ClientTable &) = delete;

	bool ok() const { return base_ != nullptr; }

	// The address the table holds for a MAC text, "" when it holds none.
	std::string ip_of(const char *mac) const
	{
		// The count is copied out with memcpy rather than read through a cast pointer, then
		// clamped to 0..255. A stored -1 scans nothing; a stored 300 scans 255 entries.
		int32_t count = 0;
		std::memcpy(&count, base_ + CM_NMP_COUNT_OFFSET, sizeof(count));
		const int n = count < 0 ? 0 : (count > CM_NMP_MAX_ENTRIES ? CM_NMP_MAX_ENTRIES : count);
		for (int i = 0; i < n; ++i) {
			const unsigned char *m = base_ + CM_NMP_MAC_OFFSET + 6 * static_cast<size_t>(i);
			char text[18];
			// The MAC is printed in uppercase and compared without regard to case, so a lowercase
			// MAC from a client list still matches.
			std::snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3],
				      m[4], m[5]);
			if (strcasecmp(text, mac) != 0)
				continue;
			const unsigned char *a = base_ + CM_NMP_IP_OFFSET + 4 * static_cast<size_t>(i);
			char ip[16];
			// Each octet is at most 255, so the longest address is 15 characters plus the NUL,
			// which fits in ip[16].
			std::snprintf(ip, sizeof(ip), "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
			return ip;
		}
		// An unknown MAC gives an empty text, and that empty text still becomes the entry's "ip"
		// member.
		return "";
	}

private:
	int lock_ = -1;
	const unsigned char *base_ = nullptr;
};

// The caller owns the new entry. nullptr when the object could not be allocated.
json_object *ip_entry(const ClientTable &t, const char *mac)
{
	json_object *e = json_object_new_object();
	if (e)
		json_object_object_add(e, "ip", json_object_new_string(t.ip_of(mac).c_str()));
	return e;
}

// Takes rssi as an integer or a text. Any other type, or a missing member, gives "".
std::string rssi_text(json_object *station)
{
	json_object *r = cm_anyMember(station, "rssi");
	if (!r)
		return "";
	if (json_object_is_type(r, json_type_int))
		return std::to_string(json_object_get_int(r));
	return json_object_is_type(r, json_type_string) ? json_object_get_string(r) : "";
}

// Adds e under name to the group, made on its first entry.
void add_entry(cm_jsonPtr *group, const char *name, json_object *e)
{
	if (!e)
		return;
	// The group is created on its first entry, so a group with no entries never reaches the node
	// object.
	if (!*group)
		group->reset(json_object_new_object());
	// e is released here, because nothing else owns it when the group could not be made.
	if (!*group) {
		json_object_put(e);
		return;
	}
	json_object_object_add(group->get(), name, e);
}

// nullptr when the file is missing, cannot be read, is not JSON or holds another type than the one
// asked for.
cm_jsonPtr read_json_file(const char *path, json_type type)
{
	std::string text;
	if (access(path, F_OK) != 0 || !cm_readOwnFile(path, kMaxWiredFile, &text))
		return nullptr;
	cm_jsonPtr o = cm_parseJson(text.c_str());
	if (o && !json_object_is_type(o.get(), type))
		o.reset();
	return o;
}

bool write_json_file(const char *path, json_object *o)
{
	if (!cm_writeFileAtomic(path, cm_jsonText(o), 0644)) {
		CM_LOG("can't write %s\n", path);
		return false;
	}
	return true;
}

// Only string elements count, and they are compared exactly, with case, unlike ip_of.
bool array_has(json_object *array, const char *mac)
{
	const size_t n = json_object_array_length(array);
	for (size_t i = 0; i < n; ++i) {
		json_object *v = json_object_array_get_idx(array, i);
		if (v && json_object_is_type(v, json_type_string) && std::strcmp(json_object_get_string(v), mac) == 0)
			return true;
	}
	return false;
}

// Every text of a in b.
bool all_in(json_object *a, json_object *b)
{
	// Non-string elements of a are skipped, so they never make the lists differ.
	const size_t n = json_object_array_length(a);
	for (size_t i = 0; i < n; ++i) {
		json_object *v = json_object_array_get_idx(a, i);
		if (!v || !json_object_is_type(v, json_type_string))
			continue;
		if (!array_has(b, json_object_get_string(v)))
			return false;
	}
	return true;
}

// True when some member of a is missing in b or has another "sdn_idx".
bool info_differs(json_object *a, json_object *b)
{
	// Checks only from a to b. cm_compareWiredClientList calls it in both directions so that an
	// extra member on either side is caught.
	json_object_object_foreach(a, mac, entry)
	{
		json_object *other = nullptr;
		if (!json_object_object_get_ex(b, mac, &other))
			return true;
		// When both sides lack an integer sdn_idx, the entries count as equal.
		if (json_int_differs(cm_member(entry, "sdn_idx", json_type_int),
				     cm_member(other, "sdn_idx", json_type_int)))
			return true;
	}
	return false;
}

} // namespace

int json_int_differs(json_object *a, json_object *b)
{
	if (!a && !b)
		return 0;
	if (!a || !b)
		return 1;
	// Compared as 64-bit values, so large numbers do not wrap.
	return json_object_get_int64(a) != json_object_get_int64(b) ? 1 : 0;
}

int cm_compareWiredClientList(json_object *oldList, json_object *newList, json_object *newInfo)
{
	const bool oldOk = oldList && json_object_is_type(oldList, json_type_array);
	const bool newOk = newList && json_object_is_type(newList, json_type_array);
	// Compares the two lists as sets, ignoring order and repeats: ["A","A","B"] equals ["B","A"].
	// A missing or non-array list counts as changed; the short-circuit keeps all_in from ever
	// seeing it.
	bool differ = !oldOk || !newOk || !all_in(newList, oldList) || !all_in(oldList, newList);
	if (newInfo && !json_object_is_type(newInfo, json_type_object))
		newInfo = nullptr;

	cm_jsonPtr oldInfo = read_json_file(CM_WIRED_INFO_FILE, json_type_object);
	// With no stored info file, only the MAC lists and whether new info exists decide. For
	// example, equal lists plus new info give 1.
	if (!oldInfo)
		return differ || newInfo ? 1 : 0;
	// Stored info with no current info counts as a change.
	if (!newInfo)
		return 1;
	if (info_differs(newInfo, oldInfo.get()))
		return 1;
	if (differ)
		return 1;
	// The reverse check catches members that were stored but are gone now.
	return info_differs(oldInfo.get(), newInfo) ? 1 : 0;
}

int cm_needUpdateWiredClientlLst(json_object *list)
{
	if (!list || !json_object_is_type(list, json_type_array))
		return 0;
	cm_jsonPtr old = read_json_file(CM_WIRED_LIST_FILE, json_type_array);
	cm_jsonPtr current(json_object_new_object());
	if (!current) {
		CM_LOG("clientListObj is NULL\n");
		return 0;
	}
	// Fills current; the wired MACs and their info are then taken from its "wired_mac" array and
	// "wired_info" object.
	find_wired_client_list(current.get());
	json_object *macs = cm_member(current.get(), "wired_mac", json_type_array);
	json_object *info = cm_member(current.get(), "wired_info", json_type_object);

	if (!macs) {
		// With no wired MACs now, the empty list is written only when there was no file or the
		// file held MACs. After that, an unchanged empty state returns 0.
		if (!old || json_object_array_length(old.get()) > 0)
			return write_json_file(CM_WIRED_LIST_FILE, list) ? 1 : 0;
		return 0;
	}
	// With no old file the comparison is skipped, and everything is written as new.
	if (old && !cm_compareWiredClientList(old.get(), macs, info))
		return 0;
	const size_t n = json_object_array_length(macs);
	for (size_t i = 0; i < n; ++i) {
		json_object *v = json_object_array_get_idx(macs, i);
		// Each MAC gets an extra reference, because both list and current hold it.
		if (v)
			json_object_array_add(list, json_object_get(v));
	}
	if (!write_json_file(CM_WIRED_LIST_FILE, list))
		return 0;
	// When there is no info now, the old info file is removed so that the next comparison does not
	// read stale info.
	if (info)
		write_json_file(CM_WIRED_INFO_FILE, info);
	else if (!cm_removeOwnFile(CM_WIRED_INFO_FILE))
		CM_LOG("can't remove %s\n", CM_WIRED_INFO_FILE);
	// 1 even when writing the info file failed.
	return 1;
}

int cm_prepareClientListMsg(char *buf, int size)
{
	if (!buf || size <= 0)
		return 0;
	cm_jsonPtr clients(json_object_new_object());
	if (!clients) {
		CM_LOG("clientListObj is NULL\n");
		return 0;
	}
	cm_jsonPtr root(json_object_new_object());
	if (!root) {
		CM_LOG("clientRoot is NULL\n");
		return 0;
	}
	cm_jsonPtr node(json_object_new_object());
	if (!node) {
		CM_LOG("brMacObj is NULL\n");
		return 0;
	}
	// Both calls add their results as members of clients; the loop below turns each member into a
	// group.
	wl_sta_rssi_list(clients.get());
	find_wired_client_list(clients.get());

	std::string text;
	{
		// Scoped so that the lock and the attachment are released before the size check and the
		// copy into buf.
		ClientTable table;
		// Returns before buf is touched, so buf stays unchanged.
		if (!table.ok())
			return 0;
		json_object_object_foreach(clients.get(), name, value)
		{
			// wired_info is used only for change tracking and is not part of the payload.
			if (std::strcmp(name, "wired_info") == 0)
				continue;
			cm_jsonPtr group;
			// Wired entries get only "ip"; wireless entries get "ip" and "rssi".
			if (std::strcmp(name, "wired_mac") == 0) {
				if (!value || !json_object_is_type(value, json_type_array))
					continue;
				const size_t n = json_object_array_length(value);
				for (size_t i = 0; i < n; ++i) {
					json_object *m = json_object_array_get_idx(value, i);
					if (!m || !json_object_is_type(m, json_type_string)) {
						CM_LOG("macEntry is NULL\n");
						continue;
					}
					add_entry(&group, json_object_get_string(m),
						  ip_entry(table, json_object_get_string(m)));
				}
			} else if (value && json_object_is_type(value, json_type_object)) {
				json_object_object_foreach(value, mac, station)
				{
					json_object *e = ip_entry(table, mac);
					if (e)
						json_object_object_add(
							e, "rssi", json_object_new_string(rssi_text(station).c_str()));
					add_entry(&group, mac, e);
				}
			}
			if (group)
				json_object_object_add(node.get(), std::string(name).substr(0, kMaxGroupName).c_str(),
						       group.release());
		}
		// The LAN MAC, cut to 31 characters, is the top-level key.
		const std::string lanMac = std::string(get_lan_hwaddr()).substr(0, 31);
		json_object_object_add(root.get(), lanMac.c_str(), node.release());
		text = cm_jsonText(root.get());
	}
	// Room for the NUL is needed: a 100-byte text needs a size of at least 101.
	if (text.size() >= static_cast<size_t>(size)) {
		CM_LOG("client list of %zu bytes does not fit in %d, not sent\n", text.size(), size);
		return 0;
	}
	// Copies the NUL as well; the return value does not count it.
	std::memcpy(buf, text.c_str(), text.size() + 1);
	return static_cast<int>(text.size());
}

// Stand-in for the network-map daemon: fills its client table, a System V
// shared-memory segment (key 1001, 322356 bytes), from a JSON fixture, under
// the named lock "networkmap" that readers of the table also take.
//
// Layout written (the fields readers rely on):
//   +4 i      IPv4 address of entry i, first octet first (i < 255)
//   +1020+6 i MAC address of entry i
//   +322324   number of entries, signed 32-bit, host order
//
//   networkmap fill FIXTURE   {"clients":[{"mac":"02:..","ip":"10.0.0.5"},..],
//                              "count":N}; "count" (optional) is written as
//                              the number of entries instead of the list's
//                              length; the segment is created (mode 0644)
//                              when missing; every other byte is zeroed
//   networkmap show           mode, size and the entries as JSON
//   networkmap remove         removes the segment
//   networkmap fail           replaces the segment by one of 4096 bytes, so
//                             that a reader asking for the whole table fails
#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <json-c/json.h>

#include "shared.h"

namespace {

constexpr key_t kKey = 1001;
constexpr size_t kSize = 322356;
constexpr size_t kMacOffset = 1020;
constexpr size_t kCountOffset = 322324;
constexpr int kMaxEntries = 255;

int usage()
{
	std::fprintf(stderr, "usage: networkmap fill FIXTURE | show | remove | fail\n");
	return 2;
}

// The named lock for the scope.
struct Lock {
	int h = file_lock("networkmap");
	~Lock()
	{
		if (h >= 0)
			file_unlock(h);
	}
};

int remove_segment()
{
	const int id = shmget(kKey, 0, 0);
	if (id < 0)
		return errno == ENOENT ? 0 : -1;
	return shmctl(id, IPC_RMID, nullptr);
}

bool parse_mac(const char *text, unsigned char *e)
{
	return text && ether_atoe(text, e);
}

int fill(const char *path)
{
	json_object *root = json_object_from_file(path);
	json_object *clients = nullptr, *count = nullptr;
	if (!root || !json_object_object_get_ex(root, "clients", &clients) ||
	    !json_object_is_type(clients, json_type_array)) {
		std::fprintf(stderr, "networkmap: %s: no \"clients\" list\n", path);
		json_object_put(root);
		return 1;
	}
	const size_t n = json_object_array_length(clients);
	if (n > static_cast<size_t>(kMaxEntries)) {
		std::fprintf(stderr, "networkmap: more than %d clients\n", kMaxEntries);
		json_object_put(root);
		return 1;
	}
	Lock lock;
	int id = shmget(kKey, kSize, IPC_CREAT | 0644);
	if (id < 0 && errno == EINVAL && remove_segment() == 0) // one too small, left by "fail"
		id = shmget(kKey, kSize, IPC_CREAT | 0644);
	void *p = id < 0 ? reinterpret_cast<void *>(-1) : shmat(id, nullptr, 0);
	if (p == reinterpret_cast<void *>(-1)) {
		std::perror("networkmap: segment");
		json_object_put(root);
		return 1;
	}
	auto *base = static_cast<unsigned char *>(p);
	std::memset(base, 0, kSize);
	int rc = 0;
	for (size_t i = 0; i < n; ++i) {
		json_object *c = json_object_array_get_idx(clients, i), *mac = nullptr, *ip = nullptr;
		json_object_object_get_ex(c, "mac", &mac);
		json_object_object_get_ex(c, "ip", &ip);
		struct in_addr a;
		if (!parse_mac(json_object_get_string(mac), base + kMacOffset + 6 * i) ||
		    !ip || inet_pton(AF_INET, json_object_get_string(ip), &a) != 1) {
			std::fprintf(stderr, "networkmap: client %zu needs \"mac\" and \"ip\"\n", i);
			rc = 1;
			break;
		}
		std::memcpy(base + 4 * i, &a.s_addr, 4); // network order: first octet first
	}
	int32_t entries = static_cast<int32_t>(n);
	if (json_object_object_get_ex(root, "count", &count))
		entries = json_object_get_int(count);
	std::memcpy(base + kCountOffset, &entries, sizeof(entries));
	shmdt(p);
	json_object_put(root);
	return rc;
}

int show()
{
	Lock lock;
	const int id = shmget(kKey, 0, 0);
	struct shmid_ds ds;
	if (id < 0 || shmctl(id, IPC_STAT, &ds) < 0) {
		std::printf("{\"exists\":false}\n");
		return 0;
	}
	std::string out = "{\"exists\":true,\"mode\":" + std::to_string(ds.shm_perm.mode & 0777) +
			  ",\"size\":" + std::to_string(ds.shm_segsz);
	if (ds.shm_segsz >= kSize) {
		void *p = shmat(id, nullptr, SHM_RDONLY);
		if (p != reinterpret_cast<void *>(-1)) {
			const auto *base = static_cast<const unsigned char *>(p);
			int32_t count = 0;
			std::memcpy(&count, base + kCountOffset, sizeof(count));
			out += ",\"count\":" + std::to_string(count) + ",\"clients\":[";
			const int n = count < 0 ? 0 : (count > kMaxEntries ? kMaxEntries : count);
			for (int i = 0; i < n; ++i) {
				char mac[18], ip[16];
				const unsigned char *m = base + kMacOffset + 6 * i, *a = base + 4 * i;
				ether_etoa(m, mac);
				std::snprintf(ip, sizeof(ip), "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
				out += std::string(i ? "," : "") + "{\"mac\":\"" + mac + "\",\"ip\":\"" + ip + "\"}";
			}
			out += "]";
			shmdt(p);
		}
	}
	std::printf("%s}\n", out.c_str());
	return 0;
}

int fail()
{
	Lock lock;
	if (remove_segment() < 0 || shmget(kKey, 4096, IPC_CREAT | 0644) < 0) {
		std::perror("networkmap: fail");
		return 1;
	}
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 2)
		return usage();
	const std::string cmd = argv[1];
	if (cmd == "fill" && argc == 3)
		return fill(argv[2]);
	if (cmd == "show" && argc == 2)
		return show();
	if (cmd == "remove" && argc == 2) {
		Lock lock;
		return remove_segment() < 0 ? 1 : 0;
	}
	if (cmd == "fail" && argc == 2)
		return fail();
	return usage();
}

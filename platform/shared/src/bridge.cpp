// Bridges and their members (read from the kernel's /sys/class/net), word
// lists, the fronthaul prefixes, LAN port names, uplink link rates and the
// mesh-node list.
//
// Simulated from settings where the router would ask its hardware: LAN port
// i (from 1) is the i-th word of "lan_port_ifnames"; the fronthaul prefixes
// are the units' "wl<u>_fh_prefix". The mesh-node list is the compact text
// the agent keeps in /tmp/cfg_relist.
#include "shared.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "common.h"
#include "nvram.h"

namespace {

bool plain_ifname(const char *name)
{
	return platform::plain_name(name, 15);
}

bool path_exists(const std::string &path)
{
	struct stat st;
	return ::stat(path.c_str(), &st) == 0;
}

} // namespace

extern "C" int ifexists_br(const char *bridge, const char *ifname)
{
	if (!plain_ifname(bridge) || !plain_ifname(ifname))
		return 0;
	return path_exists(std::string("/sys/class/net/") + bridge + "/brif/" + ifname) ? 1 : 0;
}

extern "C" int is_bridged(const char *bridge, const char *ifname)
{
	return ifexists_br(bridge, ifname);
}

extern "C" int find_in_list(const char *list, const char *word)
{
	if (!list || !word || !*word)
		return 0;
	std::istringstream in(list);
	std::string w;
	while (in >> w)
		if (w == word)
			return 1;
	return 0;
}

extern "C" int add_to_list(const char *word, char *list, int size)
{
	if (!word || !*word || !list || size <= 0)
		return -1;
	if (find_in_list(list, word))
		return 0;
	const size_t have = strnlen(list, static_cast<size_t>(size));
	const size_t need = have + (have ? 1 : 0) + std::strlen(word);
	if (need >= static_cast<size_t>(size))
		return -1;
	if (have)
		list[have] = ' ';
	std::memcpy(list + have + (have ? 1 : 0), word, std::strlen(word) + 1);
	return 0;
}

extern "C" int get_fh_if_prefix(char *buf, int len)
{
	if (!buf || len <= 0)
		return 0;
	buf[0] = 0;
	std::string all;
	const int n = num_of_wl_if();
	for (int u = 0; u < n; ++u) {
		char p[32];
		if (get_fh_if_prefix_by_unit(u, p, sizeof(p)) && p[0]) {
			if (!all.empty())
				all += ' ';
			all += p;
		}
	}
	if (all.empty() || all.size() >= static_cast<size_t>(len))
		return 0;
	std::memcpy(buf, all.c_str(), all.size() + 1);
	return 1;
}

extern "C" int get_lan_iface_name(int index, char *buf, int len)
{
	if (!buf || len <= 0)
		return 0;
	buf[0] = 0;
	const char *v = nvram_get("lan_port_ifnames");
	if (!v || index < 1)
		return 0;
	std::istringstream in(v);
	std::string w;
	for (int i = 1; in >> w; ++i)
		if (i == index) {
			if (w.size() >= static_cast<size_t>(len))
				return 0;
			std::memcpy(buf, w.c_str(), w.size() + 1);
			return 1;
		}
	return 0;
}

extern "C" int get_uplinkports_linkrate(const char *ifname)
{
	if (!plain_ifname(ifname))
		return 0;
	char buf[32] = {0};
	if (f_read_string((std::string("/sys/class/net/") + ifname + "/speed").c_str(), buf, sizeof(buf)) <= 0)
		return 0;
	const long v = std::strtol(buf, nullptr, 10);
	return v > 0 && v < 10000000 ? static_cast<int>(v) : 0;
}

extern "C" char *get_cfg_relist(int)
{
	char buf[16384];
	const int n = f_read_string("/tmp/cfg_relist", buf, sizeof(buf));
	if (n <= 0)
		return nullptr;
	return strdup(buf);
}

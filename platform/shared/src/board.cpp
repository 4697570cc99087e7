// Board data, the LAN MAC, uptime and the Wi-Fi unit counts.
//
// The board is described by settings: "model_id" (the board model number),
// "productid" (the product id text), "lan_hwaddr" (the LAN MAC; when unset,
// br0's MAC), and per Wi-Fi unit u, the u-th word of "wl_ifnames" with its
// band in "wl<u>_nband" (2 = 2.4 GHz, 1 = 5 GHz, 4 = 6 GHz).
#include "shared.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include "nvram.h"

namespace {

int count_units_with_band(int nband)
{
	const int n = num_of_wl_if();
	int count = 0;
	for (int u = 0; u < n; ++u) {
		const std::string key = "wl" + std::to_string(u) + "_nband";
		const char *v = nvram_get(key.c_str());
		if (v && *v && std::atoi(v) == nband)
			++count;
	}
	return count;
}

} // namespace

extern "C" int get_model(void)
{
	const char *v = nvram_get("model_id");
	return v && *v ? std::atoi(v) : -1;
}

extern "C" const char *get_productid(void)
{
	const char *v = nvram_get("productid");
	if (v)
		return v;
	v = nvram_default_get("productid");
	return v ? v : "";
}

extern "C" const char *get_lan_hwaddr(void)
{
	const char *v = nvram_get("lan_hwaddr");
	if (v && *v)
		return v;
	thread_local char buf[18];
	buf[0] = 0;
	int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return buf;
	struct ifreq ifr;
	std::memset(&ifr, 0, sizeof(ifr));
	std::snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", "br0");
	if (ioctl(fd, SIOCGIFHWADDR, &ifr) == 0)
		ether_etoa(reinterpret_cast<const unsigned char *>(ifr.ifr_hwaddr.sa_data), buf);
	close(fd);
	return buf;
}

extern "C" long uptime(void)
{
	struct sysinfo si;
	if (sysinfo(&si) != 0)
		return 0;
	return static_cast<long>(si.uptime);
}

extern "C" int num_of_wl_if(void)
{
	const char *v = nvram_get("wl_ifnames");
	if (!v)
		return 0;
	std::istringstream in(v);
	std::string w;
	int n = 0;
	while (in >> w)
		++n;
	return n;
}

extern "C" int num_of_5g_if(void)
{
	return count_units_with_band(1);
}

extern "C" int num_of_6g_if(void)
{
	return count_units_with_band(4);
}

extern "C" int get_bandnum_by_nband(int nband)
{
	return count_units_with_band(nband);
}

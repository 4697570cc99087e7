// Beacon vendor elements, virtual-interface switching and the MLO
// connection mode, simulated from files under /tmp/.platform (see
// shared.h).
#include "shared.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "common.h"
#include "fwcommon/fileio.h"
#include "nvram.h"

namespace {

const char kDir[] = "/tmp/.platform";
const char kVsieDir[] = "/tmp/.platform/vsie";
const char kServiceDir[] = "/tmp/.platform/wlan_service";
constexpr size_t kMaxElementText = 510;

// Every call is journaled as one line in the calls file, whether or not it then succeeds.
void record_call(const std::string &line)
{
	platform::make_dir(kDir, 0755);
	platform::append_file(std::string(kDir) + "/calls", line + "\n", 0644);
}

// Any file named after the call under fail/ makes that call fail; the file's content is not read.
bool told_to_fail(const char *call)
{
	struct stat st;
	return ::stat((std::string(kDir) + "/fail/" + call).c_str(), &st) == 0;
}

bool hex_text(const char *t)
{
	if (!t)
		return false;
	const size_t n = std::strlen(t);
	// The text needs an even number of hex digits, up to 510, which is at most 255 bytes of
	// element.
	if (n == 0 || n % 2 != 0 || n > kMaxElementText)
		return false;
	for (size_t i = 0; i < n; ++i)
		if (!std::isxdigit(static_cast<unsigned char>(t[i])))
			return false;
	return true;
}

std::string read_text(const std::string &path)
{
	platform::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
	std::string out;
	// A failure to open or to read yields an empty string.
	if (fd.get() < 0 || !fwcommon::read_all(fd.get(), out, 1 << 20))
		return std::string();
	return out;
}

// The interfaces whose beacons an element goes to: every unit's main
// interface, or every unit's fronthaul interface.
std::vector<std::string> beacon_ifnames(bool fronthaul)
{
	std::vector<std::string> out;
	const int n = num_of_wl_if();
	for (int u = 0; u < n; ++u) {
		// For unit 0 the key is wl0_ifname, or wl0.1_ifname for fronthaul. A value that is not a
		// plain name of at most 15 bytes is skipped.
		const std::string key = "wl" + std::to_string(u) + (fronthaul ? ".1_ifname" : "_ifname");
		const char *v = nvram_get(key.c_str());
		if (v && platform::plain_name(v, 15))
			out.push_back(v);
	}
	return out;
}

int change_element(const char *call, const char *text, bool fronthaul, bool add)
{
	const bool valid = hex_text(text);
	// An invalid text is journaled as "(invalid)" rather than as given.
	record_call(std::string(call) + " " + (valid ? text : "(invalid)"));
	if (!valid || told_to_fail(call))
		return -1;
	platform::make_dir(kDir, 0755);
	platform::make_dir(kVsieDir, 0755);
	// The lock object lives until return, spanning the rewrite of every interface file.
	fwcommon::FileLock lock(std::string(kVsieDir) + "/.lock");
	// Adding succeeds unless a write fails, but removing succeeds only if some interface held the
	// text.
	int result = add ? 0 : -1;
	for (const std::string &ifname : beacon_ifnames(fronthaul)) {
		const std::string path = std::string(kVsieDir) + "/" + ifname;
		std::istringstream in(read_text(path));
		std::string line, kept;
		bool removed = false;
		while (std::getline(in, line)) {
			// Only the first matching line per interface is removed, so duplicates left by
			// repeated adds stay.
			if (!add && !removed && line == text) {
				removed = true;
				continue;
			}
			kept += line + "\n";
		}
		// Adding appends the text even when it is already present.
		if (add)
			kept += std::string(text) + "\n";
		if (add || removed) {
			// A failed write returns at once, leaving any interfaces handled earlier already
			// changed.
			if (!platform::replace_file(path, kept, 0644))
				return -1;
			if (removed)
				result = 0;
		}
	}
	return result;
}

std::string service_path(int unit, int subunit)
{
	// For example, unit 1 and subunit 2 give wlan_service/wl1.2.
	return std::string(kServiceDir) + "/wl" + std::to_string(unit) + "." + std::to_string(subunit);
}

} // namespace

extern "C" int add_beacon_vsie(const char *hexdata)
{
	return change_element("add_beacon_vsie", hexdata, false, true);
}

extern "C" int del_beacon_vsie(const char *hexdata)
{
	return change_element("del_beacon_vsie", hexdata, false, false);
}

extern "C" int add_beacon_vsie_FH(const char *hexdata)
{
	return change_element("add_beacon_vsie_FH", hexdata, true, true);
}

extern "C" int del_beacon_vsie_FH(const char *hexdata)
{
	return change_element("del_beacon_vsie_FH", hexdata, true, false);
}

extern "C" int set_wlan_service_status(int unit, int subunit, int on)
{
	record_call("set_wlan_service_status " + std::to_string(unit) + " " + std::to_string(subunit) + " " +
		    std::to_string(on));
	if (unit < 0 || subunit < 0 || told_to_fail("set_wlan_service_status"))
		return -1;
	platform::make_dir(kDir, 0755);
	platform::make_dir(kServiceDir, 0755);
	// Any nonzero on is stored as "1\n".
	return platform::replace_file(service_path(unit, subunit), on ? "1\n" : "0\n", 0644) ? 0 : -1;
}

extern "C" int get_wlan_service_status(int unit, int subunit)
{
	if (unit < 0 || subunit < 0 || told_to_fail("get_wlan_service_status"))
		return -1;
	// Anything other than exactly "1\n", including a missing file, reads as off (0).
	return read_text(service_path(unit, subunit)) == "1\n" ? 1 : 0;
}

extern "C" int isMloConnectionMode(void)
{
	// Only the first character counts: a file beginning with "1" means on.
	return read_text(std::string(kDir) + "/mlo_connection").compare(0, 1, "1") == 0 ? 1 : 0;
}

/*
 * Shared helpers for the agent: wrappers over the settings store, run-mode tests, settings stored
 * encoded per router_defaults, and interface address lookups through socket ioctls. It also covers
 * Wi-Fi unit and band bookkeeping, text and hex parsing, and building the onboarding key.
 * nvram_get_decoded, get_br0_ipaddr and get_re_hwaddr return per-thread buffers that the next call
 * on the same thread overwrites. Functions returning char * or unsigned char * hand over heap
 * memory that the caller frees. update_band_type and get_5g_unit use skip_wl_unit's rule for which
 * units exist.
 */
#include "cm_utils.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <openssl/crypto.h>

#include "cm_context.h"
#include "cm_log.h"
#include "nvram.h"
#include "shared.h"
#include "trel.h"

namespace {

std::string unit_key(int unit, const char *suffix)
{
	// Example: unit 2 with suffix nband gives wl2_nband.
	return "wl" + std::to_string(unit) + "_" + suffix;
}

int hex_val(int c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

// True only when the first router_defaults row with exactly this name carries NVRAM_FLAG_ENCODED.
// A key absent from the defaults is treated as plain text.
bool marked_encoded(const char *key)
{
	for (const nvram_tuple *t = router_defaults; t->name; ++t)
		if (std::strcmp(t->name, key) == 0)
			return t->flag == NVRAM_FLAG_ENCODED;
	return false;
}

} // namespace

const char *nvram_get_or_empty(const char *key)
{
	const char *v = key ? nvram_get(key) : nullptr;
	return v ? v : "";
}

int nvram_value_equals(const char *key, const char *text)
{
	const char *v = key ? nvram_get(key) : nullptr;
	// A missing setting or null text compares unequal and gives 0.
	return v && text && std::strcmp(v, text) == 0 ? 1 : 0;
}

char *build_prefixed_name(const char *prefix, const char *name, char *buf, size_t size)
{
	if (!buf || size == 0)
		return buf;
	std::snprintf(buf, size, "%s%s", prefix ? prefix : "", name ? name : "");
	return buf;
}

int skip_wl_unit(int unit)
{
	// Units 3 and above 4 are always skipped; any other unit counts only while wl<unit>_nband is
	// set.
	if (unit > 4 || unit == 3)
		return 1;
	return nvram_get(unit_key(unit, "nband").c_str()) ? 0 : 1;
}

int is_mesh_re_mode()
{
	// Requires sw_mode 3 with both proxy-station settings at 2. is_plain_ap_mode instead needs
	// wlc_psta 0, so the two tests never hold together.
	return nvram_get_int("sw_mode") == 3 && nvram_get_int("wlc_psta") == 2 &&
			       nvram_get_int("wlc_dpsta") == 2
		       ? 1
		       : 0;
}

int is_plain_ap_mode()
{
	return nvram_get_int("sw_mode") == 3 && nvram_get_int("wlc_psta") == 0 ? 1 : 0;
}

void set_wl_chsync(int unit, int value)
{
	const std::string k = unit_key(unit, "chsync");
	// Writes only when the value changes, so repeated calls leave the store untouched.
	if (nvram_get_int(k.c_str()) != value)
		nvram_set_int(k.c_str(), value);
}

const char *nvram_get_decoded(const char *key)
{
	// Valid until the next call on the same thread, so the result must be copied before calling
	// again.
	thread_local char buf[NVRAM_ENC_MAXLEN];
	if (key && marked_encoded(key)) {
		buf[0] = 0;
		const char *stored = nvram_get(key);
		// Decoding is tried only for keys marked encoded. A failed or empty decode falls back to
		// the stored text, and a missing key yields empty text.
		if (stored && pw_dec(stored, buf, sizeof(buf), 1) == 0 && buf[0])
			return buf;
	}
	return nvram_get_or_empty(key);
}

int nvram_set_encoded(const char *key, const char *value)
{
	if (!key || !value)
		return -1;
	if (marked_encoded(key)) {
		char buf[NVRAM_ENC_MAXLEN] = {0};
		if (pw_enc(value, buf, 1) == 0 && buf[0])
			return nvram_set(key, buf);
	}
	return nvram_set(key, value);
}

char *get_hwaddr_by_ifname(const char *ifname)
{
	if (!ifname)
		return nullptr;
	const int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, 255);
	int fd2 = fd;
	if (fd2 < 0) // without raw-socket privilege a datagram socket serves the same ioctl
		fd2 = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd2 < 0)
		return nullptr;
	struct ifreq ifr = {};
	std::snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", ifname);
	// The descriptor is closed before the result is checked, so both the success and failure paths
	// release it.
	const int r = ioctl(fd2, SIOCGIFHWADDR, &ifr);
	close(fd2);
	if (r < 0)
		return nullptr;
	// 18 bytes hold the 17-character colon form of a MAC plus its NUL.
	char text[18] = {0};
	ether_etoa(reinterpret_cast<const unsigned char *>(ifr.ifr_hwaddr.sa_data), text);
	return strdup(text);
}

const char *get_br0_ipaddr()
{
	thread_local char buf[INET_ADDRSTRLEN];
	// Preset so that a socket or ioctl failure, or a br0 without an IPv4 address, returns 0.0.0.0.
	std::snprintf(buf, sizeof(buf), "%s", "0.0.0.0");
	const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return buf;
	struct ifreq ifr = {};
	std::snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", "br0");
	if (ioctl(fd, SIOCGIFADDR, &ifr) == 0)
		inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in *>(&ifr.ifr_addr)->sin_addr, buf,
			  sizeof(buf));
	close(fd);
	return buf;
}

int is_own_lan_mac(const char *mac)
{
	// Returns -1 when no MAC is given, kept apart from 0 for a MAC that differs. The comparison is
	// exact and case-sensitive.
	if (!mac || !*mac)
		return -1;
	const char *own = get_lan_hwaddr();
	return own && std::strcmp(own, mac) == 0 ? 1 : 0;
}

const char *get_re_hwaddr()
{
	thread_local char buf[18];
	buf[0] = 0;
	// In sw_mode 2 or mesh repeater mode, uses the address of the interface named by wl0.1_ifname;
	// otherwise the LAN address. The text is empty when the lookup fails.
	if (nvram_get_int("sw_mode") == 2 || is_mesh_re_mode() == 1) {
		char *mac = get_hwaddr_by_ifname(nvram_get_or_empty("wl0.1_ifname"));
		if (mac) {
			std::snprintf(buf, sizeof(buf), "%s", mac);
			std::free(mac);
		}
	} else {
		const char *own = get_lan_hwaddr();
		std::snprintf(buf, sizeof(buf), "%s", own ? own : "");
	}
	return buf;
}

void update_band_type()
{
	const int n = num_of_wl_if();
	int n24 = 0, n5 = 0, n6 = 0;
	for (int u = 0; u < n; ++u) {
		if (skip_wl_unit(u))
			continue;
		switch (nvram_get_int(unit_key(u, "nband").c_str())) {
		case 2: ++n24; break;
		case 1: ++n5; break;
		case 4: ++n6; break;
		default: break;
		}
	}
	// nvram nband values 2, 1 and 4 are counted in n24, n5 and n6, while n counts every interface,
	// skipped ones included. band_type is set only for the mixes below and is left as it was
	// otherwise. Example: n = 3 with units 0, 1, 2 holding nband 2, 1, 1 gives n5 = 2 and
	// band_type 2.
	int bt = -1;
	if (n == 1 && n24 && !n5 && !n6)
		bt = 0;
	else if (n == 2 && n24 && n5 >= 1 && !n6)
		bt = 1;
	else if (n == 3 && n5 >= 2)
		bt = 2;
	else if (n == 3 && n5 == 1 && n6 >= 1)
		bt = 3;
	else if (n == 4 && n24 && n5 >= 2 && n6 >= 1)
		bt = 4;
	else if (n == 4 && n24 && n5 == 1 && n6 >= 2)
		bt = 5;
	if (bt >= 0)
		nvram_set_int("band_type", bt);
}

// Returns the first usable unit whose nband_type is 1 or 2. When there is none, the loop runs out
// and the result equals num_of_wl_if(), one past the last unit.
int get_5g_unit()
{
	int u = 0;
	for (; u < num_of_wl_if(); ++u) {
		if (skip_wl_unit(u))
			continue;
		const int t = nvram_get_int(unit_key(u, "nband_type").c_str());
		if (t == 1 || t == 2)
			return u;
	}
	return u;
}

// kind 5 counts bits 1 to 3 of bandType and kind 6 counts bits 4 to 6; any other kind gives 0.
// Example: bandType 0x12 has bits 1 and 4 set, so kind 5 and kind 6 each give 1.
int count_band_type_bits(int bandType, int kind)
{
	int lo, hi;
	if (kind == 5) {
		lo = 1;
		hi = 3;
	} else if (kind == 6) {
		lo = 4;
		hi = 6;
	} else {
		return 0;
	}
	int n = 0;
	for (int b = lo; b <= hi; ++b)
		if (bandType & (1 << b))
			++n;
	return n;
}

std::vector<std::string> split_words(const std::string &text)
{
	std::istringstream in(text);
	std::vector<std::string> out;
	std::string w;
	while (in >> w)
		out.push_back(w);
	return out;
}

std::vector<std::string> split_on(const std::string &text, char sep)
{
	std::vector<std::string> out;
	std::string cur;
	for (char c : text) {
		if (c == sep) {
			out.push_back(cur);
			cur.clear();
		} else {
			cur += c;
		}
	}
	out.push_back(cur);
	return out;
}

int is_hex_digit(int c)
{
	return hex_val(c) >= 0 ? 1 : 0;
}

extern "C" int str2hex(const char *text, unsigned char *out, int length)
{
	// length counts text characters and pairs are converted in order, so an odd last character is
	// ignored; "A1f" with length 3 writes the single byte 0xA1. A non-hex character returns 0,
	// with the bytes before it already written.
	if (!text || !out || length < 0)
		return 0;
	for (int i = 0; i + 1 < length; i += 2) {
		const int hi = hex_val(static_cast<unsigned char>(text[i]));
		const int lo = hi < 0 ? -1 : hex_val(static_cast<unsigned char>(text[i + 1]));
		if (hi < 0 || lo < 0)
			return 0;
		out[i / 2] = static_cast<unsigned char>((hi << 4) | lo);
	}
	return 1;
}

// Reads exactly 32 numbers, each a run of hex digits followed by one separator character. Only the
// low byte of each number is kept, so 1ff gives 0xFF. Two separators in a row, or a leading
// separator, end the scan early and give 0; text after the 32nd number is ignored.
int parse_hex_key(const char *text, unsigned char *out32)
{
	std::memset(out32, 0, 32);
	if (!text)
		return 0;
	int count = 0;
	const char *p = text;
	while (*p && count < 32) {
		// One hexadecimal number, then exactly one separator of any kind.
		unsigned v = 0;
		int digits = 0;
		while (hex_val(static_cast<unsigned char>(*p)) >= 0) {
			v = (v << 4) | static_cast<unsigned>(hex_val(static_cast<unsigned char>(*p)));
			++p;
			++digits;
		}
		if (digits == 0)
			break;
		out32[count++] = static_cast<unsigned char>(v & 0xFF);
		if (!*p)
			break;
		++p;
	}
	return count == 32 ? 1 : 0;
}

char *hex_dump_text(const unsigned char *bytes, int count)
{
	if (!bytes || count <= 0)
		return nullptr;
	// Each byte takes three characters (two hex digits and a separator). Allowing four per byte
	// plus one leaves room for the NUL of the last snprintf, and calloc's zeroing terminates the
	// text.
	auto *out = static_cast<char *>(std::calloc(static_cast<size_t>(count) * 4 + 1, 1));
	if (!out)
		return nullptr;
	char *w = out;
	// A newline follows every 16th byte and a space follows every other byte, so the text always
	// ends in one of them.
	for (int i = 0; i < count; ++i) {
		std::snprintf(w, 4, "%02X", bytes[i]);
		w += 2;
		*w++ = ((i + 1) % 16 == 0) ? '\n' : ' ';
	}
	return out;
}

int file_exists(const char *path)
{
	if (!path)
		return 0;
	// Looked at, not opened: what a local user puts at a name in /tmp (a
	// link to a device, a FIFO) is never opened by root here. Only a
	// regular file counts; the readers read nothing else.
	struct stat st;
	if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode))
		return 0;
	return access(path, R_OK) == 0 ? 1 : 0;
}

int json_array_has_string(const char *text, json_object *value, int n)
{
	// Returns -1 for a non-array value or an n of 0 or less. Otherwise returns 1 when one of the
	// first n elements equals text, and 0 when none does or text is null.
	if (!value || !json_object_is_type(value, json_type_array) || n <= 0)
		return -1;
	const int len = static_cast<int>(json_object_array_length(value));
	for (int i = 0; i < n && i < len; ++i) {
		const char *s = json_object_get_string(json_object_array_get_idx(value, i));
		if (s && text && std::strcmp(s, text) == 0)
			return 1;
	}
	return 0;
}

char *wl_ifindex_to_bsd_ifnames(const char *units, int *outLen)
{
	if (outLen)
		*outLen = 0;
	if (!units || !*units)
		return nullptr;
	std::istringstream in(units);
	std::string word, result;
	// Skips words that are not whole decimal numbers, units outside 0..num_of_wl_if()-1, and units
	// with no wl<unit>_vifs words. Example: "0 1" with wl0_vifs "wl0.1 wl0.2" and an empty
	// wl1_vifs gives "wl0.1" and *outLen 5.
	while (in >> word) {
		char *end = nullptr;
		const long u = std::strtol(word.c_str(), &end, 10);
		if (*end || u < 0 || u >= num_of_wl_if())
			continue;
		std::istringstream vifs(nvram_get_or_empty(unit_key(static_cast<int>(u), "vifs").c_str()));
		std::string first;
		if (!(vifs >> first))
			continue;
		if (!result.empty())
			result += ' ';
		// Each interface name is cut to 32 characters.
		result += first.substr(0, 32);
	}
	if (result.empty())
		return nullptr;
	char *out = strdup(result.c_str());
	if (!out) {
		CM_LOG("Memory realloc error ...\n");
		return nullptr;
	}
	if (outLen)
		*outLen = static_cast<int>(result.size());
	return out;
}

void update_lldp_cost(int cost)
{
	// cfg_cost is stored before the cost is handed to trel.
	nvram_set_int("cfg_cost", cost);
	trel_utils_set_debug(1);
	trel_set_cost(cost);
}

namespace {

// Fills the onboarding key behind its text; the master uses the same one.
constexpr char kObKeyFiller = '0';

// The interface prefix whose security settings give the onboarding key.
std::string onboarding_prefix()
{
	// Looks further only in run mode 1 or plain AP mode. Every other case uses wl0_, as does a
	// cfg_reob value (first 17 characters) that passes cm_isCapSupported.
	if (cm_runMode() != 1 && is_plain_ap_mode() == 0)
		return "wl0_";
	const std::string reob = std::string(nvram_get_or_empty("cfg_reob")).substr(0, 17);
	if (cm_isCapSupported(reob.c_str(), 4, 0x8000))
		return "wl0_";
	char buf[14] = {0};
	// Tries the fronthaul prefix of unit 0 first, then the compatible network. A result that is
	// blank after trimming falls back to wl0_.
	if (get_fh_if_prefix_by_unit(0, buf, sizeof(buf)) || get_compatible_network(0, buf, sizeof(buf))) {
		trim_space(buf);
		if (buf[0])
			return std::string(buf) + "_";
	}
	return "wl0_";
}

} // namespace

unsigned char *get_onboarding_key()
{
	auto *key = static_cast<unsigned char *>(std::calloc(1, CM_KEY_LEN));
	if (!key) {
		CM_LOG("memory allocate failed\n");
		return nullptr;
	}
	std::string text;
	// A stored cfg_obkey, even an empty one, takes precedence over the Wi-Fi settings.
	if (const char *stored = nvram_get("cfg_obkey")) {
		text = stored;
	} else {
		const std::string prefix = onboarding_prefix();
		cm_milestone("prefix(%s) for onboarding key\n", prefix.c_str());
		const std::string mode = nvram_get_or_empty((prefix + "auth_mode_x").c_str());
		const char *wep = nvram_get((prefix + "wep_x").c_str());
		// open with a wep_x other than 0, shaed and radius take key<N>, where N comes from the
		// <prefix>key setting. The listed PSK and SAE modes take wpa_psk. Any other mode leaves
		// text empty, so the key is all filler.
		if ((mode == "open" && wep && std::strcmp(wep, "0") != 0) || mode == "shaed" || mode == "radius") {
			const std::string index = nvram_get_or_empty((prefix + "key").c_str());
			text = nvram_get_or_empty((prefix + "key" + index).c_str());
		} else if (mode == "psk" || mode == "psk2" || mode == "pskpsk2" || mode == "wpa" ||
			   mode == "wpa2" || mode == "psk2sae" || mode == "sae") {
			text = nvram_get_or_empty((prefix + "wpa_psk").c_str());
		}
	}
	// Text longer than CM_KEY_LEN is cut and shorter text is padded with '0'. For example, abc
	// gives a, b, c followed by CM_KEY_LEN - 3 '0' bytes.
	const size_t used = std::min(text.size(), static_cast<size_t>(CM_KEY_LEN));
	std::memcpy(key, text.data(), used);
	std::memset(key + used, kObKeyFiller, CM_KEY_LEN - used);
	// Wipes the local copy of the key text before the string releases its memory.
	if (!text.empty())
		OPENSSL_cleanse(&text[0], text.size());
	return key;
}

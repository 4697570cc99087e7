// The Wi-Fi driver of each interface, simulated from the state file a test
// writes (/tmp/.wl/<interface>): requests are answered from it, sets are
// applied to it and journalled, and /tmp/.wl/fail makes requests fail.
#include "wl.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "fwcommon/fileio.h"

namespace {

// Each interface's state is the file named after it in this directory, which is why valid_ifname
// refuses '/', "." and "..".
const char kDir[] = "/tmp/.wl";
// Every successful set appends one line "<interface> <key> <value>" here; requests that only read
// never touch it.
const char kJournal[] = "/tmp/.wl/journal";
const char kFail[] = "/tmp/.wl/fail";
// Held only around the read-modify-replace in apply_set; plain requests read the state file
// without it.
const char kLock[] = "/tmp/.wl/.lock";
// The most bytes read from any state or fail file; it is passed to read_all as its limit.
constexpr off_t kMaxState = 256 * 1024;
// The station record the driver hands out.
constexpr int kStaInfoLen = 728;
// Longest accepted interface name; the tests' 16-character name is refused.
constexpr int kMaxIfname = 15;

// One parsed "sta" line; the defaults (version 8, mloActive -1, no MLD) stand for any key the line
// leaves out.
struct Station {
	unsigned char mac[6] = {0};
	uint32_t flags = 0;
	uint32_t v44 = 0;
	int version = 8;
	int rssi = 0;
	bool hasMld = false;
	unsigned char mld[6] = {0};
	int mloActive = -1;
};

// The parsed state file, rebuilt from the file on every wl_ioctl call, so it never outlives one
// request.
struct State {
	std::vector<std::pair<std::string, std::string>> keys; // single-value lines, in order
	std::vector<std::pair<unsigned, uint32_t>> chans;       // channel, per_chan_info flags
	std::vector<std::pair<chanspec_t, unsigned>> rclass;    // chanspec, operating class
	std::vector<Station> stas;

	// Searches in file order and returns the first line with this key, so a later duplicate is
	// never seen; null when the key is absent.
	const std::string *get(const char *key) const
	{
		for (const auto &kv : keys)
			if (kv.first == key)
				return &kv.second;
		return nullptr;
	}
};

// Sets errno and returns -1, the failure result of every entry point here.
int fail(int err)
{
	errno = err;
	return -1;
}

// Replies are little-endian whatever the host byte order; only the low 16 bits of v are written.
void put_le16(unsigned char *p, uint32_t v)
{
	p[0] = static_cast<unsigned char>(v);
	p[1] = static_cast<unsigned char>(v >> 8);
}

void put_le32(unsigned char *p, uint32_t v)
{
	for (int i = 0; i < 4; ++i)
		p[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint32_t get_le32(const unsigned char *p)
{
	return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
	       static_cast<uint32_t>(p[3]) << 24;
}

bool valid_ifname(const char *name)
{
	if (!name)
		return false;
	// Scanning at most 16 bytes bounds the read of an unterminated name and still tells a name
	// that is too long (n == 16) from one that fits.
	const size_t n = strnlen(name, kMaxIfname + 1);
	if (n == 0 || n > kMaxIfname || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
		return false;
	// Spaces and control characters are refused as well, so "eth6 x" gives EINVAL.
	for (size_t i = 0; i < n; ++i)
		if (name[i] == '/' || static_cast<unsigned char>(name[i]) <= ' ')
			return false;
	return true;
}

// Base 0 reads "0x10" as 16, "010" as 8 and "-41" as -41. An empty string, trailing text such as
// "12a" or an out-of-range value returns false and leaves out untouched.
bool parse_number(const std::string &text, long long *out)
{
	if (text.empty())
		return false;
	char *end = nullptr;
	errno = 0;
	const long long v = std::strtoll(text.c_str(), &end, 0);
	if (errno || *end)
		return false;
	*out = v;
	return true;
}

bool parse_mac(const std::string &text, unsigned char *mac)
{
	unsigned b[6];
	char extra;
	// Exactly 17 characters in six two-digit groups; a trailing character would make sscanf return
	// 7, and the MAC is refused.
	if (text.size() != 17 ||
	    std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &extra) != 6)
		return false;
	for (int i = 0; i < 6; ++i)
		mac[i] = static_cast<unsigned char>(b[i]);
	return true;
}

// A chanspec in a state file: a text form or a number (0x...).
chanspec_t parse_chanspec(const std::string &text)
{
	long long v = 0;
	// Only text starting with "0x" is read as a number, and only within 1..0xffff; any other text
	// goes to wf_chspec_aton, which returns 0 for text it refuses, and callers treat 0 as no
	// chanspec.
	if (text.compare(0, 2, "0x") == 0 && parse_number(text, &v) && v > 0 && v <= 0xffff)
		return static_cast<chanspec_t>(v);
	return wf_chspec_aton(text.c_str());
}

// "\\" and "\xHH" in an SSID line.
std::string unescape(const std::string &text)
{
	std::string out;
	for (size_t i = 0; i < text.size(); ++i) {
		if (text[i] == '\\' && i + 1 < text.size()) {
			if (text[i + 1] == '\\') {
				out += '\\';
				++i;
				continue;
			}
			// A backslash before any other character, or a "\x" without two hex digits after it,
			// is copied literally. Example: the file text net\x21 becomes "net!".
			if (text[i + 1] == 'x' && i + 3 < text.size()) {
				const std::string hex = text.substr(i + 2, 2);
				char *end = nullptr;
				const long v = std::strtol(hex.c_str(), &end, 16);
				if (hex.size() == 2 && *end == 0) {
					out += static_cast<char>(v);
					i += 3;
					continue;
				}
			}
		}
		out += text[i];
	}
	return out;
}

// Parses "sta <mac> [flags=N] [v44=N] [version=N] [rssi=N]".
bool parse_station(const std::string &rest, Station *st)
{
	std::istringstream in(rest);
	std::string word;
	// The MAC must come first. A word that is not key=value, has a bad number or uses an unknown
	// key rejects the whole line.
	if (!(in >> word) || !parse_mac(word, st->mac))
		return false;
	while (in >> word) {
		const size_t eq = word.find('=');
		long long v = 0;
		// mld takes a MAC rather than a number, so it is handled before the numeric parse.
		if (eq != std::string::npos && word.compare(0, eq, "mld") == 0) {
			if (!parse_mac(word.substr(eq + 1), st->mld))
				return false;
			st->hasMld = true;
			continue;
		}
		if (eq == std::string::npos || !parse_number(word.substr(eq + 1), &v))
			return false;
		const std::string k = word.substr(0, eq);
		if (k == "flags")
			st->flags = static_cast<uint32_t>(v);
		else if (k == "v44")
			st->v44 = static_cast<uint32_t>(v);
		else if (k == "version")
			st->version = static_cast<int>(v);
		else if (k == "rssi")
			st->rssi = static_cast<int>(v);
		else if (k == "mlo")
			st->mloActive = static_cast<int>(v);
		else
			return false;
	}
	return true;
}

// Lines of the state file that are malformed are passed over.
State parse_state(const std::string &text)
{
	State s;
	std::istringstream in(text);
	std::string line;
	while (std::getline(in, line)) {
		if (!line.empty() && line.back() == '\r')
			line.pop_back();
		if (line.empty() || line[0] == '#')
			continue;
		// The key is the text before the first space and rest is everything after it, spaces
		// included; a line with no space has an empty rest.
		const size_t sp = line.find(' ');
		const std::string key = line.substr(0, sp);
		const std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
		// chan needs a channel of 0..255 and numeric flags, and rclass needs a chanspec that
		// parse_chanspec accepts and a class of 0..255; any other line of these two kinds is
		// dropped.
		if (key == "chan") {
			std::istringstream w(rest);
			std::string c, f;
			long long cv = 0, fv = 0;
			if (w >> c >> f && parse_number(c, &cv) && parse_number(f, &fv) && cv >= 0 && cv <= 255)
				s.chans.emplace_back(static_cast<unsigned>(cv), static_cast<uint32_t>(fv));
		} else if (key == "rclass") {
			std::istringstream w(rest);
			std::string c, v;
			long long cls = 0;
			chanspec_t cs = 0;
			if (w >> c >> v && (cs = parse_chanspec(c)) && parse_number(v, &cls) && cls >= 0 && cls <= 255)
				s.rclass.emplace_back(cs, static_cast<unsigned>(cls));
		} else if (key == "sta") {
			Station st;
			if (parse_station(rest, &st))
				s.stas.push_back(st);
		} else if (key == "ssid") {
			// Only the ssid value is unescaped. Every other key is kept raw, including unknown
			// ones.
			s.keys.emplace_back(key, unescape(rest));
		} else {
			s.keys.emplace_back(key, rest);
		}
	}
	return s;
}

bool read_file(const std::string &path, std::string &out)
{
	// With O_NOFOLLOW, opening a symbolic link fails, and it reads as a missing file.
	fwcommon::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
	if (!fd)
		return false;
	return fwcommon::read_all(fd.get(), out, kMaxState);
}

std::string state_path(const char *name)
{
	return std::string(kDir) + "/" + name;
}

// True when the fail file names this request for this interface: a word
// "<request>" or "<interface>:<request>", the request being the command
// number or the variable name.
bool told_to_fail(const char *name, const std::string &request)
{
	// A missing or unreadable fail file means nothing fails. Words are split on whitespace, so one
	// line can name several requests.
	std::string text;
	if (!read_file(kFail, text))
		return false;
	std::istringstream in(text);
	std::string w;
	while (in >> w)
		if (w == request || w == std::string(name) + ":" + request)
			return true;
	return false;
}

bool get_int(const State &s, const char *key, long long *out)
{
	const std::string *v = s.get(key);
	return v && parse_number(*v, out);
}

chanspec_t band_bits(const State &s)
{
	long long band = 0;
	// A missing or non-numeric band leaves 0 and selects 2.4 GHz, as does any value other than 1
	// or 4.
	get_int(s, "band", &band);
	return band == 4 ? WL_CHANSPEC_BAND_6G : band == 1 ? WL_CHANSPEC_BAND_5G : WL_CHANSPEC_BAND_2G;
}

const Station *find_station(const State &s, const unsigned char *mac)
{
	for (const auto &st : s.stas)
		if (std::memcmp(st.mac, mac, 6) == 0)
			return &st;
	return nullptr;
}

// Applies a set: the key's line is replaced (or added) and the set
// journalled as "<interface> <key> <value>".
int apply_set(const char *name, const std::string &key, const std::string &value)
{
	// Sets are serialised so that one cannot lose another's change between the read and the
	// replace; if the lock is not held, -1 is returned and nothing changes.
	fwcommon::FileLock lock(kLock);
	if (!lock.held())
		return -1;
	const std::string path = state_path(name);
	std::string text;
	if (!read_file(path, text))
		return fail(ENODEV);
	std::istringstream in(text);
	std::string line, out;
	bool done = false;
	while (std::getline(in, line)) {
		// A line matches when it is the key alone or starts with the key and a space, so "chan"
		// does not match "chanspec 6". The first match is rewritten in place and later duplicates
		// are dropped, which keeps State::get's first-line rule in step with the new value.
		if (line.compare(0, key.size() + 1, key + " ") == 0 || line == key) {
			if (done)
				continue;
			line = key + " " + value;
			done = true;
		}
		out += line + "\n";
	}
	// An absent key is appended at the end, as macmode is in the tests.
	if (!done)
		out += key + " " + value + "\n";
	if (!fwcommon::replace_file(path, out, 0644))
		return -1;
	// The journal line is written only after the state file was replaced, and its result does not
	// change the return.
	fwcommon::append_file(kJournal, std::string(name) + " " + key + " " + value + "\n", 0644);
	return 0;
}

int get_var(const char *name, const State &s, unsigned char *buf, int len)
{
	// The request is "name\0param" in buf; the name must be non-empty and its NUL must lie inside
	// len. The reply is then written over buf from its start. Example: "chanspec" with len 64
	// gives nameLen 8, param at buf+9 and paramLen 55.
	const size_t nameLen = strnlen(reinterpret_cast<const char *>(buf), static_cast<size_t>(len));
	if (nameLen == 0 || nameLen >= static_cast<size_t>(len))
		return fail(EINVAL);
	const std::string var(reinterpret_cast<const char *>(buf), nameLen);
	const unsigned char *param = buf + nameLen + 1;
	const int paramLen = len - static_cast<int>(nameLen) - 1;
	// Variables are matched in the fail file by name, not by the WLC_GET_VAR command number.
	if (told_to_fail(name, var))
		return fail(EIO);
	if (var == "chanspec") {
		const std::string *v = s.get("chanspec");
		const chanspec_t cs = v ? parse_chanspec(*v) : 0;
		// A missing or unparsable chanspec gives ENODATA, which is checked before the buffer
		// length.
		if (!cs)
			return fail(ENODATA);
		if (len < 4)
			return fail(EINVAL);
		put_le32(buf, cs);
		return 0;
	}
	if (var == "per_chan_info") {
		if (paramLen < 4)
			return fail(EINVAL);
		// Only the low 16 bits of the parameter are compared. Each chan line becomes the 20 MHz
		// chanspec of its channel in the interface's band, and the last match wins; no match gives
		// flags 0 and success. Example: band 1 with "chan 36 0x3" answers 0xd024 with 3.
		const uint32_t asked = get_le32(param) & 0xffff;
		uint32_t flags = 0;
		for (const auto &c : s.chans)
			if (wf_create_20MHz_chspec(c.first, band_bits(s)) == asked)
				flags = c.second;
		put_le32(buf, flags);
		return 0;
	}
	if (var == "sta_info") {
		// 48 bytes are the fewest that hold v44 at offset 44.
		if (paramLen < 6 || len < 48)
			return fail(EINVAL);
		const Station *st = find_station(s, param);
		if (!st)
			return fail(ENOENT);
		// The record is min(len, 728) bytes, all zero except version (16 bits at 0), its own
		// length (16 bits at 2), flags at 8 and v44 at 44, so a 728-byte buffer reports length
		// 728.
		const int n = len < kStaInfoLen ? len : kStaInfoLen;
		const Station copy = *st;
		std::memset(buf, 0, static_cast<size_t>(n));
		put_le16(buf, static_cast<uint32_t>(copy.version));
		put_le16(buf + 2, static_cast<uint32_t>(n));
		put_le32(buf + 8, copy.flags);
		put_le32(buf + 44, copy.v44);
		return 0;
	}
	if (var == "sta_mld") {
		if (paramLen < 6 || len < 10)
			return fail(EINVAL);
		const Station *st = find_station(s, param);
		if (!st || !st->hasMld)
			return fail(ENOENT);
		const Station copy = *st;
		// Six MLD address bytes, then mloActive as 32 bits at offset 6, hence the 10-byte minimum;
		// -1 is sent when the line had no mlo key.
		std::memcpy(buf, copy.mld, 6);
		put_le32(buf + 6, static_cast<uint32_t>(copy.mloActive));
		return 0;
	}
	if (var == "authe_sta_list") {
		if (len < 4)
			return fail(EINVAL);
		long long count = static_cast<long long>(s.stas.size());
		// authe_count, when present, replaces the real number of stations in the reported count
		// only.
		get_int(s, "authe_count", &count);
		put_le32(buf, static_cast<uint32_t>(count));
		// As many as the buffer holds; the count says how many there are.
		const size_t room = static_cast<size_t>(len - 4) / 6;
		// Example: len 15 gives room (15 - 4) / 6 = 1, so only the first MAC is written and bytes
		// from offset 10 keep the request's text.
		for (size_t i = 0; i < s.stas.size() && i < room; ++i)
			std::memcpy(buf + 4 + 6 * i, s.stas[i].mac, 6);
		return 0;
	}
	if (var == "rclass") {
		if (paramLen < 2 || len < 4)
			return fail(EINVAL);
		// The asked chanspec comes from two little-endian parameter bytes and must equal an rclass
		// line's chanspec exactly; the first match answers, and no match gives ENOENT.
		const chanspec_t asked = static_cast<chanspec_t>(param[0] | param[1] << 8);
		for (const auto &r : s.rclass)
			if (r.first == asked) {
				put_le32(buf, r.second);
				return 0;
			}
		return fail(ENOENT);
	}
	if (var == "bss" || var == "bw_cap" || var == "psta_status") {
		long long v = 0;
		// An unset or non-numeric bss or psta_status answers 0; only bw_cap reports ENODATA.
		if (!get_int(s, var.c_str(), &v) && var == "bw_cap")
			return fail(ENODATA);
		if (len < 4)
			return fail(EINVAL);
		put_le32(buf, static_cast<uint32_t>(v));
		return 0;
	}
	if (var == "cap") {
		const std::string *v = s.get("cap");
		const std::string text = v ? *v : "";
		// The cap text goes out with its NUL, and an unset cap is the empty string; a buffer too
		// small for the text and NUL gives EINVAL.
		if (text.size() + 1 > static_cast<size_t>(len))
			return fail(EINVAL);
		std::memcpy(buf, text.c_str(), text.size() + 1);
		return 0;
	}
	return fail(EINVAL);
}

// Reads the same "name\0param" layout as get_var; chanspec is the only variable that can be set.
int set_var(const char *name, unsigned char *buf, int len)
{
	const size_t nameLen = strnlen(reinterpret_cast<const char *>(buf), static_cast<size_t>(len));
	if (nameLen == 0 || nameLen >= static_cast<size_t>(len))
		return fail(EINVAL);
	const std::string var(reinterpret_cast<const char *>(buf), nameLen);
	const int paramLen = len - static_cast<int>(nameLen) - 1;
	if (told_to_fail(name, var))
		return fail(EIO);
	if (var == "chanspec") {
		if (paramLen < 4)
			return fail(EINVAL);
		// The value is stored as the canonical text from wf_chspec_ntoa, so 0xe895 is written as
		// "149/160"; a value without text is refused before the file is touched.
		const chanspec_t cs = static_cast<chanspec_t>(get_le32(buf + nameLen + 1));
		char text[WF_CHSPEC_TEXT_MAX];
		if (!wf_chspec_ntoa(cs, text))
			return fail(EINVAL);
		return apply_set(name, "chanspec", text);
	}
	return fail(EINVAL);
}

} // namespace

extern "C" int wl_ioctl(const char *name, int cmd, void *vbuf, int len)
{
	auto *buf = static_cast<unsigned char *>(vbuf);
	// Name, buffer and length are checked before any file is read, so a bad name gives EINVAL even
	// when no state exists.
	if (!valid_ifname(name) || !buf || len <= 0)
		return fail(EINVAL);
	std::string text;
	// A missing state file makes the interface unknown (ENODEV) for every command, and this takes
	// precedence over the fail file.
	if (!read_file(state_path(name), text))
		return fail(ENODEV);
	// Plain commands are matched in the fail file by their decimal number; variable requests are
	// matched by name later, in get_var and set_var.
	if (cmd != WLC_GET_VAR && cmd != WLC_SET_VAR && told_to_fail(name, std::to_string(cmd)))
		return fail(EIO);
	const State s = parse_state(text);
	long long v = 0;
	switch (cmd) {
	case WLC_GET_INSTANCE:
	case WLC_GET_BAND:
		// A missing value gives ENODATA, which is checked before len.
		if (!get_int(s, cmd == WLC_GET_BAND ? "band" : "instance", &v))
			return fail(ENODATA);
		if (len < 4)
			return fail(EINVAL);
		// Example: "instance 0x12345678" is sent as the bytes 78 56 34 12.
		put_le32(buf, static_cast<uint32_t>(v));
		return 0;
	case WLC_GET_BSSID: {
		const std::string *b = s.get("bssid");
		unsigned char mac[6];
		if (!b || !parse_mac(*b, mac))
			return fail(ENOTCONN);
		if (len < 6)
			return fail(EINVAL);
		std::memcpy(buf, mac, 6);
		return 0;
	}
	case WLC_GET_SSID: {
		// The reply is a 32-bit length followed by 32 SSID bytes, all zeroed first, so the bytes
		// after the SSID are 0.
		if (len < 36)
			return fail(EINVAL);
		const std::string *p = s.get("ssid");
		const std::string ssid = p ? p->substr(0, 32) : "";
		long long n = static_cast<long long>(ssid.size());
		// ssid_len, when set, replaces the reported length without changing the bytes copied.
		get_int(s, "ssid_len", &n);
		std::memset(buf, 0, 36);
		put_le32(buf, static_cast<uint32_t>(n));
		std::memcpy(buf + 4, ssid.data(), ssid.size());
		return 0;
	}
	case WLC_GET_RSSI:
		if (len < 4)
			return fail(EINVAL);
		// A buffer of 10 or more bytes asks about a station: its MAC is read at offset 4 and its
		// rssi overwrites the first 4 bytes. Shorter buffers get the interface's rssi line, or 0
		// when it is unset.
		if (len >= 10) {
			const Station *st = find_station(s, buf + 4);
			if (!st)
				return fail(ENOENT);
			put_le32(buf, static_cast<uint32_t>(st->rssi));
			return 0;
		}
		get_int(s, "rssi", &v);
		put_le32(buf, static_cast<uint32_t>(v));
		return 0;
	case WLC_SET_MACMODE:
		if (len < 4)
			return fail(EINVAL);
		// The mode is read as a signed 32-bit value and stored in decimal, so the bytes 02 00 00
		// 00 become "macmode 2".
		return apply_set(name, "macmode", std::to_string(static_cast<int32_t>(get_le32(buf))));
	case WLC_GET_VAR:
		return get_var(name, s, buf, len);
	case WLC_SET_VAR:
		return set_var(name, buf, len);
	default:
		return fail(EINVAL);
	}
}

namespace {

// Builds "name\0param" in buf.
bool build_var(const char *iovar, const void *param, int paramlen, void *buf, int buflen)
{
	// Refuses a missing name or buffer, a negative paramlen, or a null param with a positive
	// length.
	if (!iovar || !buf || buflen <= 0 || paramlen < 0 || (paramlen > 0 && !param))
		return false;
	const size_t n = std::strlen(iovar) + 1;
	// The name with its NUL plus the parameter must fit in buflen; "per_chan_info" (14 bytes) with
	// 60 parameter bytes needs 74, more than 64.
	if (n + static_cast<size_t>(paramlen) > static_cast<size_t>(buflen))
		return false;
	auto *b = static_cast<unsigned char *>(buf);
	// The parameter is moved first, and with memmove, so a parameter that already lies inside buf
	// is read before the name is written over it.
	if (paramlen > 0)
		std::memmove(b + n, param, static_cast<size_t>(paramlen));
	std::memcpy(b, iovar, n);
	return true;
}

} // namespace

extern "C" int wl_iovar_getbuf(const char *name, const char *iovar, const void *param, int paramlen, void *buf,
			       int buflen)
{
	if (!build_var(iovar, param, paramlen, buf, buflen))
		return fail(EINVAL);
	// buflen, not the request size, is passed as len, so the reply may use the whole buffer.
	return wl_ioctl(name, WLC_GET_VAR, buf, buflen);
}

extern "C" int wl_iovar_setbuf(const char *name, const char *iovar, const void *param, int paramlen, void *buf,
			       int buflen)
{
	if (!build_var(iovar, param, paramlen, buf, buflen))
		return fail(EINVAL);
	return wl_ioctl(name, WLC_SET_VAR, buf, buflen);
}

extern "C" int wl_iovar_getint(const char *name, const char *iovar, int *value)
{
	unsigned char buf[64];
	if (!value || wl_iovar_getbuf(name, iovar, nullptr, 0, buf, sizeof(buf)) < 0)
		return -1;
	*value = static_cast<int>(get_le32(buf));
	return 0;
}

extern "C" int wl_iovar_setint(const char *name, const char *iovar, int value)
{
	unsigned char param[4], buf[64];
	// The value goes out as a 4-byte little-endian parameter after the name, in a 64-byte buffer.
	put_le32(param, static_cast<uint32_t>(value));
	return wl_iovar_setbuf(name, iovar, param, sizeof(param), buf, sizeof(buf));
}

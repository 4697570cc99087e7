/*
 * Builds the onboarding vendor element as hexadecimal text made of attributes, each written as a
 * one-byte id, a one-byte length and the value's hex text, in a fixed order. Every element carries
 * status, cost, time stamp, radio MAC bytes, the master flag and a reserved byte; the group hash
 * and new-node MAC are added only when their inputs are usable. Full elements also get the whole
 * radio MACs and, when enabled, the MLO attributes. Radio MACs come from the wl_ifnames units
 * through unit_macs.
 */
#include "cm_obvsie.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <vector>
#include <string>

#include <openssl/crypto.h>

#include "cm_crypto.h"
#include "cm_holders.h"
#include "cm_log.h"
#include "cm_utils.h"
#include "nvram.h"
#include "shared.h"

namespace {

// Read and set without a lock; the atomic keeps each read whole.
std::atomic<uint32_t> g_obTimestamp{0};

using Buffer = std::unique_ptr<unsigned char, FreeDeleter>;

std::string hex_bytes(const unsigned char *b, size_t n)
{
	std::string out;
	char two[3];
	for (size_t i = 0; i < n; ++i) {
		std::snprintf(two, sizeof(two), "%02X", b[i]);
		out += two;
	}
	return out;
}

// Only the low eight bits are written: a cfg_cost of 300 becomes "2C".
std::string hex_byte(int v)
{
	const unsigned char b = static_cast<unsigned char>(v & 0xFF);
	return hex_bytes(&b, 1);
}

constexpr int kSlots = 5;

// One usable unit of wl_ifnames: its number and its interface's MAC.
struct unit_mac {
	int unit;
	unsigned char mac[6];
};

std::vector<unit_mac> unit_macs()
{
	std::vector<unit_mac> out;
	std::istringstream words(nvram_get_or_empty("wl_ifnames"));
	std::string word;
	const bool re = is_mesh_re_mode() == 1;
	// unit counts every word, skipped or not, so unit numbers match wl_ifnames positions. In
	// mesh-node mode the interface is read from wl<unit>.1_ifname instead. A unit whose MAC cannot
	// be read or parsed is left out.
	for (int unit = 0; words >> word; ++unit) {
		if (skip_wl_unit(unit))
			continue;
		const std::string key = "wl" + std::to_string(unit) + (re ? ".1_ifname" : "_ifname");
		std::string ifname = nvram_get_or_empty(key.c_str());
		if (ifname.size() > 15)
			continue; // no interface has such a name
		char *text = get_hwaddr_by_ifname(ifname.c_str());
		unit_mac m{unit, {}};
		const bool ok = text && ether_atoe(text, m.mac) == 1;
		std::free(text);
		if (ok)
			out.push_back(m);
	}
	return out;
}

int unit_int(int unit, const char *suffix)
{
	return nvram_get_int(("wl" + std::to_string(unit) + "_" + suffix).c_str());
}

} // namespace

void cm_appendVsieTlv(std::string &text, int id, int length, const std::string &valueHex)
{
	// The length is the caller's byte count and is not derived from valueHex: id 3 with length 20
	// writes "0314" before the value.
	text += hex_byte(id);
	text += hex_byte(length);
	text += valueHex;
}

std::string cm_geneateHashValue(const char *groupId)
{
	if (!groupId) {
		CM_LOG("inVal is NULL\n");
		return std::string();
	}
	if (std::strlen(groupId) != 32) {
		CM_LOG("the length of inVal does not meet\n");
		return std::string();
	}
	int randLen = 0;
	Buffer rnd(gen_rand(&randLen));
	// At least two random bytes give at least four hex characters, which are the salt's four.
	if (!rnd || randLen < 2) {
		CM_LOG("no random key\n");
		return std::string();
	}
	char randText[2 * 32 + 1] = {0};
	// randText holds the text of at most 32 bytes, so a longer random value is cut to its first 32
	// bytes.
	hex2str(rnd.get(), randText, randLen > 32 ? 32 : randLen);
	OPENSSL_cleanse(rnd.get(), static_cast<size_t>(randLen));
	// The salt: the first four characters of the random value's text.
	unsigned char salt[4];
	for (int i = 0; i < 4; ++i)
		salt[i] = static_cast<unsigned char>(randText[i]);
	OPENSSL_cleanse(randText, sizeof(randText));
	unsigned char group[16];
	if (!str2hex(groupId, group, 32)) {
		CM_LOG("str2hex is failed\n");
		return std::string();
	}
	// Each group byte is ANDed with a salt character's code, cycling through the four, before
	// hashing.
	for (int i = 0; i < 16; ++i)
		group[i] &= salt[i % 4];
	int digestLen = 0;
	Buffer digest(gen_sha256_key(group, sizeof(group), &digestLen));
	OPENSSL_cleanse(group, sizeof(group));
	if (!digest || digestLen < 16) {
		CM_LOG("generate key is failed\n");
		return std::string();
	}
	char digestText[2 * 16 + 1] = {0};
	hex2str(digest.get(), digestText, 16);
	std::string out(digestText);
	// The salt follows the 16-byte digest as the hex of its character codes: 32 + 8 = 40
	// characters, the 20 bytes of attribute 3.
	out += hex_bytes(salt, sizeof(salt));
	return out;
}

std::string cm_geneateBeaconVsie(int status, const char *newNodeMac, int full)
{
	std::string text;
	cm_appendVsieTlv(text, OB_VSIE_STATUS, 1, hex_byte(status));
	cm_appendVsieTlv(text, OB_VSIE_COST, 1, hex_byte(nvram_get_int("cfg_cost")));

	if (const char *group = nvram_get("cfg_group")) {
		const std::string hash = cm_geneateHashValue(group);
		if (!hash.empty())
			cm_appendVsieTlv(text, OB_VSIE_GROUP_HASH, 20, hash);
	}
	if (newNodeMac && *newNodeMac) {
		unsigned char mac[6];
		// A text that is no MAC is left out rather than advertised as one.
		if (ether_atoe(newNodeMac, mac) == 1)
			cm_appendVsieTlv(text, OB_VSIE_NEW_RE_MAC, 6, hex_bytes(mac, 6));
		else
			CM_LOG("new node MAC (%s) is not a MAC, left out\n", newNodeMac);
	}
	const uint32_t ts = cm_getOnboardingTimestamp();
	// Big-endian: a time stamp of 0x01020304 is written as "01020304".
	const unsigned char tsBytes[4] = {static_cast<unsigned char>(ts >> 24), static_cast<unsigned char>(ts >> 16),
					  static_cast<unsigned char>(ts >> 8), static_cast<unsigned char>(ts)};
	cm_appendVsieTlv(text, OB_VSIE_TIMESTAMP, 4, hex_bytes(tsBytes, 4));

	const std::vector<unit_mac> macs = unit_macs();
	unsigned char last[kSlots] = {0};
	int lastSlots = 4;
	for (const unit_mac &m : macs) {
		int slot = -1;
		// nband_type picks one of five slots, each holding the MAC's last byte, and a later unit
		// of the same slot overwrites an earlier one. Types 0 and 3 with MACs ending 1A and 2B
		// give "12041A002B00". Only a unit in slot 4 makes the attribute 5 bytes long.
		switch (unit_int(m.unit, "nband_type")) {
		case 0: slot = 0; break;
		case 1: case 2: slot = 1; break;
		case 3: slot = 2; break;
		case 4: case 5: slot = 3; break;
		case 6: slot = 4; break;
		default: break;
		}
		if (slot < 0)
			continue;
		last[slot] = m.mac[5];
		if (slot == 4)
			lastSlots = 5;
	}
	cm_appendVsieTlv(text, OB_VSIE_MAC_LAST_BYTES, lastSlots, hex_bytes(last, static_cast<size_t>(lastSlots)));

	if (full) {
		unsigned char whole[kSlots][6] = {};
		int wholeSlots = 4;
		int n5 = 0, n6 = 0;
		for (const unit_mac &m : macs) {
			int slot = -1;
			// nband 2 fills slot 0, the first two nband 1 units fill slots 1 and 2, and the first
			// two nband 4 units fill slots 3 and 4. A third unit of a band is dropped, and empty
			// slots stay all zero.
			switch (unit_int(m.unit, "nband")) {
			case 2: slot = 0; break;
			case 1: slot = n5 < 2 ? 1 + n5 : -1; ++n5; break;
			case 4: slot = n6 < 2 ? 3 + n6 : -1; ++n6; break;
			default: break;
			}
			if (slot < 0)
				continue;
			std::memcpy(whole[slot], m.mac, 6);
			if (slot == 4)
				wholeSlots = 5;
		}
		cm_appendVsieTlv(text, OB_VSIE_MACS, 6 * wholeSlots,
				 hex_bytes(&whole[0][0], static_cast<size_t>(6 * wholeSlots)));
	}
	cm_appendVsieTlv(text, OB_VSIE_MASTER, 1, hex_byte(nvram_get_int("cfg_master")));
	cm_appendVsieTlv(text, OB_VSIE_RESERVED, 1, hex_byte(0));
	// MLO attributes go only into full elements, when re_mode is 0 or re_mlo_in_vsie is set, and
	// an MLO connection mode is on.
	if (full && (nvram_get_int("re_mode") == 0 || nvram_get_int("re_mlo_in_vsie") != 0) &&
	    isMloConnectionMode() > 0) {
		cm_appendVsieTlv(text, OB_VSIE_MLO_CONNECTION, 1, hex_byte(1));
		cm_appendVsieTlv(text, OB_VSIE_MLO_CONFIG, 1, hex_byte(nvram_get_int("mlo_config")));
	}
	return text;
}

uint32_t cm_getOnboardingTimestamp()
{
	return g_obTimestamp.load();
}

void cm_setOnboardingTimestamp(uint32_t ts)
{
	g_obTimestamp = ts;
}

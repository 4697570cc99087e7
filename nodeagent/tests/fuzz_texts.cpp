// Texts from the settings store and from peers: the device list of the
// discovery command and the hexadecimal key texts of the master.
#include <cstddef>
#include <cstdint>
#include <string>

#include "cm_discovery.h"
#include "cm_utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const std::string text(reinterpret_cast<const char *>(data), size);
	cm_masterEntry m;
	cm_pickMaster(text, "02:4E:00:00:00:02", &m);
	const std::string z = text.c_str(); // as a NUL-terminated setting
	unsigned char key[32];
	parse_hex_key(z.c_str(), key);
	unsigned char out[64];
	str2hex(z.c_str(), out, static_cast<int>(z.size() < 128 ? z.size() : 128));
	return 0;
}

// Fuzzes what the store reads from files and what pw_dec reads from stored
// values: both must accept any bytes, and what parse() keeps must survive a
// write and a second read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "nvram.h"
#include "store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string text(reinterpret_cast<const char *>(data), size);
	auto values = nvram::parse(text);
	for (const auto &kv : values) {
		if (!nvram::valid_name(kv.first.c_str()) || kv.first.size() > nvram::kNameMax)
			std::abort();
	}
	if (nvram::parse(nvram::serialize(values)) != values)
		std::abort();

	std::string encoded(text.c_str()); // up to the first NUL, as a C text
	char out[NVRAM_ENC_MAXLEN];
	if (pw_dec(encoded.c_str(), out, sizeof out, 1) == 0) {
		char again[NVRAM_ENC_MAXLEN];
		if (pw_enc(out, again, 1) != 0 || encoded != again)
			std::abort(); // only canonical encodings decode
	}
	return 0;
}

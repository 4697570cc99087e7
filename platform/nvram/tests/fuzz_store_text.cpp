// Fuzzes what the store reads from files and what pw_dec reads from stored
// values: both must accept any bytes, and what parse() keeps must survive a
// write and a second read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "nvram.h"
#include "store.h"

namespace {

// Run only when a text gave several values, and when a stored value
// decoded to a password: the reach test asks that a seed gets to each.
__attribute__((noinline)) void values_read()
{
	static volatile int seen;
	seen = seen + 1;
}
__attribute__((noinline)) void password_decoded()
{
	static volatile int seen;
	seen = seen + 1;
}

} // namespace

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
	if (values.size() > 1)
		values_read();

	std::string encoded(text.c_str()); // up to the first NUL, as a C text
	char out[NVRAM_ENC_MAXLEN];
	if (pw_dec(encoded.c_str(), out, sizeof out, 1) == 0) {
		char again[NVRAM_ENC_MAXLEN];
		if (pw_enc(out, again, 1) != 0 || encoded != again)
			std::abort(); // only canonical encodings decode
		if (out[0] != '\0')
			password_decoded();
	}
	return 0;
}

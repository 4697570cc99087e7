// What the master sends during a new node's admission, after decryption:
// the nonce elements of RES_NC_NEWOB and the approval text of REQ_ADD.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cm_newob.h"

namespace {

// What was taken is checked out of line, so that the seeds' reach test
// (nodeagent_fuzz_newob_reaches) sees each parser accept its input.
__attribute__((noinline)) void check_taken_nonces(uint32_t snLen, size_t size)
{
	if (snLen == 0 || snLen > size - 12)
		__builtin_trap();
}

__attribute__((noinline)) void check_taken_approval(const std::string &key)
{
	if (key.size() > 63)
		__builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// The elements exactly as long as the input, so that any read past the
	// end is caught; the node's nonce is the input's last 32 bytes when
	// there are enough, so that matching echoes are reached too.
	std::vector<unsigned char> plain(data, data + size);
	unsigned char nonce[32] = {0};
	if (size >= 32)
		std::memcpy(nonce, data + size - 32, 32);
	uint32_t snLen = 0;
	if (cm_checkNonceElements(plain.data(), plain.size(), nonce, 32, &snLen) == 0)
		check_taken_nonces(snLen, size);

	const std::string text(reinterpret_cast<const char *>(data), size);
	int result = 0;
	std::string key;
	if (cm_getApprovalData(text.c_str(), &result, &key))
		check_taken_approval(key);
	return 0;
}

// Wire layouts shared with the AFC daemon and the mobile daemon: the same
// bytes on the router's 32-bit ARM as on a 64-bit build machine.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ctime>

#include "posrule.h"

namespace {

template <typename T>
T field_at(const unsigned char *bytes, size_t offset)
{
	T v;
	std::memcpy(&v, bytes + offset, sizeof v);
	return v;
}

TEST(WireLayout, IpcHeaderFieldsSitAtFixedOffsets)
{
	posrule_ipc_header h;
	std::memset(&h, 0xa5, sizeof h);
	const int64_t before = static_cast<int64_t>(std::time(nullptr));
	posrule_utils_fill_ipc_header(0x4000, 224, 0x01020304u, 3, &h);
	const int64_t after = static_cast<int64_t>(std::time(nullptr));

	unsigned char bytes[16];
	static_assert(sizeof bytes == sizeof h, "header is 16 bytes");
	std::memcpy(bytes, &h, sizeof bytes);

	EXPECT_EQ(field_at<uint16_t>(bytes, 0), 0x4000);
	EXPECT_EQ(field_at<uint16_t>(bytes, 2), 224);
	EXPECT_EQ(field_at<uint32_t>(bytes, 4), 0x01020304u);
	// The time is a signed 32-bit count of seconds at offset 8, whatever the
	// width of time_t on the machine.
	const int64_t t = field_at<int32_t>(bytes, 8);
	EXPECT_GE(t, static_cast<int32_t>(before));
	EXPECT_LE(t, static_cast<int32_t>(after));
	EXPECT_EQ(field_at<uint32_t>(bytes, 12), 3u);
}

TEST(WireLayout, LocationRecordIs64Bytes)
{
	EXPECT_EQ(sizeof(posrule_location), 64u);
	EXPECT_EQ(offsetof(posrule_location, height_type), 48u);
	EXPECT_EQ(offsetof(posrule_location, vertical_uncertainty), 56u);
}

} // namespace

/*
 * Checks that pw_enc and pw_dec round-trip any text, pin the exact encoded form, and fail with -1
 * and an emptied output on foreign input, overlong text, small buffers or null pointers.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nvram.h"

namespace {

// Bytes 1 to 255 only: a NUL would end the C text handed to pw_enc.
std::string all_bytes()
{
	std::string s;
	for (int c = 1; c < 256; c++)
		s += static_cast<char>(c);
	return s;
}

TEST(Codec, RoundTripsAnyText)
{
	const std::vector<std::string> texts = {
		"", "a", "ab", "abc", "abcd", "p@ss w0rd!", "enc:looks encoded", all_bytes(),
		std::string(3066, 'z'),
	};
	for (const auto &t : texts) {
		char enc[NVRAM_ENC_MAXLEN];
		ASSERT_EQ(pw_enc(t.c_str(), enc, 1), 0) << t.size();
		// The empty text is split off because find("") matches at 0, and it encodes to nothing,
		// not to a bare prefix.
		if (!t.empty()) {
			// Visibly encoded, and the plain text is not in it.
			EXPECT_EQ(std::string(enc).rfind("enc:", 0), 0u);
			EXPECT_EQ(std::string(enc).find(t), std::string::npos);
		} else {
			EXPECT_STREQ(enc, "");
		}
		char dec[NVRAM_ENC_MAXLEN];
		ASSERT_EQ(pw_dec(enc, dec, sizeof dec, 1), 0) << t.size();
		EXPECT_EQ(std::string(dec), t);
	}
}

TEST(Codec, KnownEncoding)
{
	char enc[NVRAM_ENC_MAXLEN];
	ASSERT_EQ(pw_enc("foobar", enc, 1), 0);
	EXPECT_STREQ(enc, "enc:Zm9vYmFy");
	ASSERT_EQ(pw_enc("fo", enc, 1), 0);
	EXPECT_STREQ(enc, "enc:Zm8=");
}

TEST(Codec, TooLongForTheBufferFails)
{
	// One byte past the 3066 that the round-trip test shows fitting.
	std::string t(3067, 'z');
	char enc[NVRAM_ENC_MAXLEN];
	// A non-empty start proves that the failure clears the output.
	enc[0] = 'x';
	EXPECT_EQ(pw_enc(t.c_str(), enc, 1), -1);
	EXPECT_STREQ(enc, "");
	EXPECT_EQ(pw_enc(nullptr, enc, 1), -1);
	EXPECT_EQ(pw_enc("x", nullptr, 1), -1);
}

TEST(Codec, RejectsWhatItDidNotWrite)
{
	const char *bad[] = {
		"plain value", "enc:abc", "enc:ab=c", "enc:====", "enc:Zg==Zg==",
		"enc:Zm9v YmFy", "enc:%%%%", "enc:AAAA", // decodes to NULs
		"enc:", "enc:Zh==", "enc:Zm9=",            // not what pw_enc writes
	};
	for (const char *b : bad) {
		char dec[64];
		dec[0] = 'x';
		EXPECT_EQ(pw_dec(b, dec, sizeof dec, 1), -1) << b;
		EXPECT_STREQ(dec, "") << b;
	}
}

TEST(Codec, DecodeRespectsTheOutputSize)
{
	char dec[7];
	EXPECT_EQ(pw_dec("enc:Zm9vYmFy", dec, 7, 1), 0); // "foobar" and the NUL fit
	EXPECT_STREQ(dec, "foobar");
	// "foobar" needs six bytes plus the NUL, so 6 is one short.
	EXPECT_EQ(pw_dec("enc:Zm9vYmFy", dec, 6, 1), -1);
	EXPECT_STREQ(dec, "");
	EXPECT_EQ(pw_dec("enc:Zm9vYmFy", dec, 0, 1), -1);
	EXPECT_EQ(pw_dec("enc:Zm9vYmFy", nullptr, 7, 1), -1);
}

} // namespace

// The exported crypto routines, checked against the openssl command line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cm_crypto.h"
#include "test_util.h"

namespace {

// Builds lowercase hex, two digits per byte with the high nibble first, so {0x1f, 0xa0} gives
// "1fa0". It passes the key to openssl's -K and turns digests into comparable text.
std::string hex(const unsigned char *p, size_t n)
{
	static const char d[] = "0123456789abcdef";
	std::string s;
	for (size_t i = 0; i < n; ++i) {
		s += d[p[i] >> 4];
		s += d[p[i] & 15];
	}
	return s;
}

// Copies a string's characters into a byte vector. Callers use the result as a temporary, so its
// data() pointer stays valid only until the end of the call it is passed to.
std::vector<unsigned char> bytes(const std::string &s)
{
	return std::vector<unsigned char>(s.begin(), s.end());
}

// The fixed 32-byte AES-256 key. It goes raw to aes_encrypt and aes_decrypt, and hex-encoded to
// openssl, so both sides encrypt with the same key.
const unsigned char kKey[32] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a,
				0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15,
				0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};

// All state is static, so the suite generates one RSA key pair and every test shares it, instead
// of running a 2048-bit key generation per test.
class Crypto : public ::testing::Test {
protected:
	// Runs once before the first test of the suite. openssl writes a private key, then derives the
	// public key from that file, so the two steps must run in this order. A failed ASSERT returns
	// from here early and leaves priv_ and pub_ empty.
	static void SetUpTestSuite()
	{
		dir_ = new TempDir();
		ASSERT_EQ(run_program({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
				       "rsa_keygen_bits:2048", "-out", dir_->file("priv.pem")}),
			  0);
		ASSERT_EQ(run_program({"openssl", "pkey", "-in", dir_->file("priv.pem"), "-pubout", "-out",
				       dir_->file("pub.pem")}),
			  0);
		priv_ = read_file(dir_->file("priv.pem"));
		pub_ = read_file(dir_->file("pub.pem"));
	}
	// Runs after the last test and releases the scratch directory. dir_ is reset to null so no
	// pointer to the deleted object remains.
	static void TearDownTestSuite()
	{
		delete dir_;
		dir_ = nullptr;
	}
	// Created in SetUpTestSuite and deleted in TearDownTestSuite. Every test writes its scratch
	// files under it.
	static TempDir *dir_;
	// PEM texts of the key pair. rsa_encrypt and rsa_decrypt take a key as text, while the
	// _with_file routines take the path of priv.pem.
	static std::string priv_, pub_;
};
TempDir *Crypto::dir_ = nullptr;
std::string Crypto::priv_, Crypto::pub_;

// Plain text lengths around the block size, through both the routine and
// the command line: the cipher texts must be the same bytes.
TEST_F(Crypto, AesEncryptMatchesOpenssl)
{
	// Covers empty input, one byte, one short of a 16-byte block, exactly a block, one over, and
	// two larger sizes, so the extra padding block shows up at every boundary.
	for (size_t len : {0u, 1u, 15u, 16u, 17u, 100u, 4096u}) {
		std::string plain(len, '\0');
		for (size_t i = 0; i < len; ++i)
			plain[i] = static_cast<char>('a' + i % 26);
		// Starts at -1 so a routine that never writes the length is caught by the next check.
		int outLen = -1;
		unsigned char *ours = aes_encrypt(kKey, reinterpret_cast<const unsigned char *>(plain.data()),
						  static_cast<unsigned>(len), &outLen);
		ASSERT_NE(ours, nullptr);
		// Expects the next whole block strictly above len: 0 gives 16, 15 gives 16, 16 gives 32,
		// 17 gives 32 and 100 gives 112.
		EXPECT_EQ(outLen, static_cast<int>((len / 16 + 1) * 16)) << len;

		write_file(dir_->file("plain"), plain);
		// ECB needs no IV, so only -K is given. openssl's default padding must then produce
		// exactly the bytes our routine returned.
		ASSERT_EQ(run_program({"openssl", "enc", "-aes-256-ecb", "-K", hex(kKey, 32), "-in",
				       dir_->file("plain"), "-out", dir_->file("cipher")}),
			  0);
		const std::string theirs = read_file(dir_->file("cipher"));
		EXPECT_EQ(std::string(reinterpret_cast<char *>(ours), outLen), theirs) << len;

		int plainLen = -1;
		// Decrypts openssl's cipher text rather than our own, so the check also covers openssl
		// output read by us.
		unsigned char *back = aes_decrypt(kKey, reinterpret_cast<const unsigned char *>(theirs.data()),
						  static_cast<unsigned>(theirs.size()), &plainLen);
		ASSERT_NE(back, nullptr);
		EXPECT_EQ(std::string(reinterpret_cast<char *>(back), plainLen), plain);
		// Reading back[plainLen] assumes the buffer has one byte beyond the text, which lets
		// callers treat the result as a C string.
		EXPECT_EQ(back[plainLen], 0) << "a decrypted text is followed by a NUL";
		// Both results are released with free, so the routines must hand back heap memory that
		// free accepts.
		std::free(ours);
		std::free(back);
	}
}

TEST_F(Crypto, AesDecryptWrongKeyOrDamagedFails)
{
	// 17 characters, encrypted with the terminating NUL at 97, so 18 bytes become a 32-byte cipher
	// text.
	const std::string plain = "{\"notify_type\":4}";
	int n = 0;
	unsigned char *c = aes_encrypt(kKey, reinterpret_cast<const unsigned char *>(plain.c_str()), plain.size() + 1, &n);
	ASSERT_NE(c, nullptr);
	unsigned char wrong[32];
	std::memcpy(wrong, kKey, 32);
	// Flips one bit of the first key byte to make a key that differs only slightly.
	wrong[0] ^= 1;
	// Starts at 7 so the failing decryption's reset of the length to 0 is observable.
	int out = 7;
	EXPECT_EQ(aes_decrypt(wrong, c, n, &out), nullptr);
	EXPECT_EQ(out, 0);
	// 31 bytes is not a multiple of 16.
	EXPECT_EQ(aes_decrypt(kKey, c, n - 1, &out), nullptr) << "not a whole number of blocks";
	EXPECT_EQ(aes_decrypt(nullptr, c, n, &out), nullptr);
	std::free(c);
}

// Public-key encryption by us, private-key decryption by openssl, and back.
TEST_F(Crypto, RsaPublicEncryptPrivateDecrypt)
{
	const std::string msg = "nonce-0123456789abcdef";
	// 4098 bytes is far above the 256-byte result, so the buffer never limits these calls.
	std::vector<unsigned char> out(4098);
	// The trailing flag is 1 wherever pub_ is the key and 0 wherever the private key is,
	// throughout this file.
	const int n = rsa_encrypt(bytes(msg).data(), static_cast<int>(msg.size()), pub_.c_str(),
				  static_cast<int>(pub_.size()), out.data(), static_cast<int>(out.size()), 1);
	// A 2048-bit modulus always gives 256 bytes of cipher text, whatever the message length.
	ASSERT_EQ(n, 256);
	write_file(dir_->file("rsa.bin"), std::string(reinterpret_cast<char *>(out.data()), n));
	ASSERT_EQ(run_program({"openssl", "pkeyutl", "-decrypt", "-inkey", dir_->file("priv.pem"),
			       "-pkeyopt", "rsa_padding_mode:pkcs1", "-in", dir_->file("rsa.bin"), "-out",
			       dir_->file("rsa.out")}),
		  0);
	EXPECT_EQ(read_file(dir_->file("rsa.out")), msg);

	write_file(dir_->file("msg"), msg);
	ASSERT_EQ(run_program({"openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", dir_->file("pub.pem"),
			       "-pkeyopt", "rsa_padding_mode:pkcs1", "-in", dir_->file("msg"), "-out",
			       dir_->file("rsa2.bin")}),
		  0);
	const std::string c2 = read_file(dir_->file("rsa2.bin"));
	std::vector<unsigned char> plain(4098);
	// The file variant reads the private key itself from the path.
	const int m = rsa_decrypt_with_file(reinterpret_cast<const unsigned char *>(c2.data()),
					    static_cast<int>(c2.size()), dir_->file("priv.pem").c_str(),
					    plain.data(), static_cast<int>(plain.size()), 0);
	ASSERT_EQ(m, static_cast<int>(msg.size()));
	EXPECT_EQ(std::string(reinterpret_cast<char *>(plain.data()), m), msg);
}

// Private-key encryption (PKCS#1 v1.5 type 1) by us, recovered by openssl
// with the public key; and openssl's raw signature opened by us.
TEST_F(Crypto, RsaPrivateEncryptPublicDecrypt)
{
	const std::string msg = "group-hash-0123456789";
	std::vector<unsigned char> out(4098);
	// Encrypts with the private key. openssl -verifyrecover then undoes it with the public key,
	// which checks the padding on the way.
	const int n = rsa_encrypt_with_file(bytes(msg).data(), static_cast<int>(msg.size()),
					    dir_->file("priv.pem").c_str(), out.data(),
					    static_cast<int>(out.size()), 0);
	ASSERT_EQ(n, 256);
	write_file(dir_->file("sig.bin"), std::string(reinterpret_cast<char *>(out.data()), n));
	ASSERT_EQ(run_program({"openssl", "pkeyutl", "-verifyrecover", "-pubin", "-inkey",
			       dir_->file("pub.pem"), "-pkeyopt", "rsa_padding_mode:pkcs1", "-in",
			       dir_->file("sig.bin"), "-out", dir_->file("sig.out")}),
		  0);
	EXPECT_EQ(read_file(dir_->file("sig.out")), msg);

	write_file(dir_->file("msg2"), msg);
	// pkeyutl -sign with PKCS#1 padding and no digest signs the raw input, so opening the
	// signature with the public key must give back the message itself.
	ASSERT_EQ(run_program({"openssl", "pkeyutl", "-sign", "-inkey", dir_->file("priv.pem"), "-pkeyopt",
			       "rsa_padding_mode:pkcs1", "-in", dir_->file("msg2"), "-out",
			       dir_->file("sig2.bin")}),
		  0);
	const std::string s2 = read_file(dir_->file("sig2.bin"));
	std::vector<unsigned char> plain(4098);
	const int m = rsa_decrypt(reinterpret_cast<const unsigned char *>(s2.data()),
				  static_cast<int>(s2.size()), pub_.c_str(), 0, plain.data(),
				  static_cast<int>(plain.size()), 1);
	ASSERT_EQ(m, static_cast<int>(msg.size()));
	EXPECT_EQ(std::string(reinterpret_cast<char *>(plain.data()), m), msg);
}

TEST_F(Crypto, RsaLimitsAndBadInput)
{
	std::vector<unsigned char> out(4098);
	std::vector<unsigned char> data(246, 'x');
	// 245 is 256 minus the 11 bytes of PKCS#1 v1.5 padding, the most a 2048-bit key can take; 246
	// is one too many and gives 0.
	EXPECT_EQ(rsa_encrypt(data.data(), 245, pub_.c_str(), 0, out.data(), 4098, 1), 256);
	EXPECT_EQ(rsa_encrypt(data.data(), 246, pub_.c_str(), 0, out.data(), 4098, 1), 0);
	EXPECT_EQ(rsa_encrypt(data.data(), 0, pub_.c_str(), 0, out.data(), 4098, 1), 0);
	EXPECT_EQ(rsa_encrypt(data.data(), 10, nullptr, 0, out.data(), 4098, 1), 0);
	EXPECT_EQ(rsa_encrypt(data.data(), 10, "not a key", 0, out.data(), 4098, 1), 0);
	// An output buffer smaller than the key is refused, not overrun.
	EXPECT_EQ(rsa_encrypt(data.data(), 10, pub_.c_str(), 0, out.data(), 255, 1), 0);
	std::vector<unsigned char> longer(257, 'y');
	// 257 bytes is one longer than the modulus.
	EXPECT_EQ(rsa_decrypt(longer.data(), 257, priv_.c_str(), 0, out.data(), 4098, 0), 0)
		<< "a cipher text longer than the key is refused";
	// An empty path, a path that does not exist and a null key text each give no key object.
	EXPECT_EQ(rsa_create_with_file("", 1), nullptr);
	EXPECT_EQ(rsa_create_with_file(dir_->file("missing.pem").c_str(), 1), nullptr);
	EXPECT_EQ(rsa_create(nullptr, 1), nullptr);
	// Garbage cipher text: the library's failure, never a positive length.
	std::vector<unsigned char> junk(256, 0x5a);
	// Only a positive length is ruled out, because the exact failure value comes from the library.
	EXPECT_LE(rsa_decrypt(junk.data(), 256, priv_.c_str(), 0, out.data(), 4098, 0), 0);
}

// Each failure prints one line on standard output, "routine(line):" and
// the text, naming the exported routine that was called.
TEST_F(Crypto, FailureLinesNameTheRoutine)
{
	std::vector<unsigned char> out(4098);
	std::vector<unsigned char> data(246, 'x');
	const std::string missing = dir_->file("missing.pem");
	// Each row names the routine expected in the line, the text after "routine(line):", and a call
	// that must fail with exactly that output.
	const struct {
		const char *routine;
		std::string text; // what follows "routine(line):"
		std::function<void()> call;
	} rows[] = {
		{"rsa_encrypt", "data_len too long. maximum data size : 245 bytes\n",
		 [&] { rsa_encrypt(data.data(), 246, pub_.c_str(), 0, out.data(), 4098, 1); }},
		{"rsa_encrypt", "Failed to RSA_create() !!\n",
		 [&] { rsa_encrypt(data.data(), 10, "not a key", 0, out.data(), 4098, 1); }},
		{"rsa_decrypt", "Failed to RSA_create() !!\n",
		 [&] { rsa_decrypt(data.data(), 10, "not a key", 0, out.data(), 4098, 0); }},
		{"rsa_create_with_file", "Unable to open file : " + missing + "\n",
		 [&] { rsa_create_with_file(missing.c_str(), 1); }},
		{"aes_decrypt", "Failed to EVP_DecryptFinal_ex()!!\n", [&] {
			 int n = 0;
			 // A block that is not a cipher text of kKey. Its row expects the failure to come from
			 // the final decryption step.
			 unsigned char junk[16] = {1};
			 aes_decrypt(kKey, junk, sizeof(junk), &n);
		 }},
	};
	for (const auto &r : rows) {
		// Capture covers only this row's call, so each row sees only its own output.
		testing::internal::CaptureStdout();
		r.call();
		const std::string got = testing::internal::GetCapturedStdout();
		const std::string head = std::string(r.routine) + "(";
		ASSERT_EQ(got.compare(0, head.size(), head), 0) << got;
		const size_t close = got.find("):");
		ASSERT_NE(close, std::string::npos) << got;
		// atoi reads the digits after "(" and stops at ")". A positive number means a line number
		// is printed.
		EXPECT_GT(std::atoi(got.c_str() + head.size()), 0) << got;
		// The comparison runs to the end of the output, so a second line would fail the row.
		EXPECT_EQ(got.substr(close + 2), r.text) << got;
	}
	// A file that cannot be opened: its own line, then the caller's.
	testing::internal::CaptureStdout();
	EXPECT_EQ(rsa_encrypt_with_file(data.data(), 10, missing.c_str(), out.data(), 4098, 1), 0);
	const std::string got = testing::internal::GetCapturedStdout();
	// One search spans both lines: the file-opening line must end with the path, and the caller's
	// line must follow it directly.
	EXPECT_NE(got.find("):Unable to open file : " + missing + "\nrsa_encrypt_with_file("), std::string::npos)
		<< got;
	EXPECT_NE(got.find("):Failed to RSA_create_with_file() !!\n"), std::string::npos) << got;
}

TEST(CryptoDigest, Sha256AndSessionKey)
{
	int n = -1;
	// n starts at -1 so the 32 written back is seen.
	unsigned char *d = gen_sha256_key(reinterpret_cast<const unsigned char *>("abc"), 3, &n);
	ASSERT_NE(d, nullptr);
	EXPECT_EQ(n, 32);
	// The standard SHA-256 digest of "abc".
	EXPECT_EQ(hex(d, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
	std::free(d);

	// SHA-256("a" "b" "c") equals SHA-256("abc").
	const unsigned char a = 'a', b = 'b', c = 'c';
	// The three one-byte pieces are hashed in order, so the result must match the digest above.
	unsigned char *k = gen_session_key(&a, 1, &b, 1, &c, 1, &n);
	ASSERT_NE(k, nullptr);
	EXPECT_EQ(hex(k, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
	std::free(k);

	// n is set to 5 before each failing call so its reset to 0 can be seen. A zero length and a
	// null middle piece both give null.
	n = 5;
	EXPECT_EQ(gen_session_key(&a, 1, &b, 0, &c, 1, &n), nullptr);
	EXPECT_EQ(n, 0);
	n = 5;
	EXPECT_EQ(gen_session_key(&a, 1, nullptr, 1, &c, 1, &n), nullptr);
	EXPECT_EQ(n, 0);
	EXPECT_EQ(gen_sha256_key(nullptr, 3, &n), nullptr);

	unsigned char *r1 = gen_rand(&n);
	// A null length pointer is accepted; the length is then reported only through r1's call.
	unsigned char *r2 = gen_rand(nullptr);
	ASSERT_NE(r1, nullptr);
	ASSERT_NE(r2, nullptr);
	EXPECT_EQ(n, 32);
	// Two draws of 32 bytes matching by chance has probability 2^-256, so equality means the
	// output is not random.
	EXPECT_NE(std::memcmp(r1, r2, 32), 0);
	std::free(r1);
	std::free(r2);
}

TEST(CryptoDigest, VersionTextCut)
{
	char buf[64];
	// Filled without any NUL, so strlen stops only at a terminator the routine wrote.
	std::memset(buf, 'Z', sizeof(buf));
	ASSERT_EQ(ssl_version_text(buf), buf);
	// The text is cut to fit: at most 30 characters.
	EXPECT_LE(std::strlen(buf), 30u);
	EXPECT_EQ(std::strncmp(buf, "OpenSSL", 7), 0);
}

} // namespace

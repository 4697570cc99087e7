// Thin, stateless wrappers over libcrypto. The RSA object interface is the
// one the exported names promise (callers outside the agent get an RSA *).
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include "cm_crypto.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#define CRYPTO_MSG(...) CRYPTO_MSG_AT(__func__, __VA_ARGS__)
#define CRYPTO_MSG_AT(fn, ...)                                                                     \
	do {                                                                                       \
		std::printf("%s(%d):", fn, __LINE__);                                              \
		std::printf(__VA_ARGS__);                                                          \
		std::fflush(stdout);                                                               \
	} while (0)

namespace {

struct RsaFree {
	void operator()(RSA *r) const { RSA_free(r); }
};
struct BioFree {
	void operator()(BIO *b) const { BIO_free(b); }
};
struct CtxFree {
	void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};
struct FileClose {
	void operator()(FILE *f) const { std::fclose(f); }
};
using RsaPtr = std::unique_ptr<RSA, RsaFree>;

constexpr int kAesBlock = 16;
constexpr int kDigestLen = SHA256_DIGEST_LENGTH;

// Public operations use the public key, private ones the private key; the
// padding is always PKCS#1 v1.5.
int rsa_run(RSA *rsa, bool encrypt, const unsigned char *data, int dataLen, unsigned char *out,
	    int isPublic)
{
	if (encrypt)
		return isPublic ? RSA_public_encrypt(dataLen, data, out, rsa, RSA_PKCS1_PADDING)
				: RSA_private_encrypt(dataLen, data, out, rsa, RSA_PKCS1_PADDING);
	return isPublic ? RSA_public_decrypt(dataLen, data, out, rsa, RSA_PKCS1_PADDING)
			: RSA_private_decrypt(dataLen, data, out, rsa, RSA_PKCS1_PADDING);
}

// The output must hold a whole key-sized block. Callers pass a generous
// buffer and its size; a buffer too small for this key is refused rather
// than overrun. A cipher text longer than the key cannot be valid either.
bool sizes_ok(const char *fn, RSA *rsa, bool encrypt, int dataLen, int outSize)
{
	const int ksize = RSA_size(rsa);
	if (outSize < ksize) {
		CRYPTO_MSG_AT(fn, "output buffer too small (%d < %d)\n", outSize, ksize);
		return false;
	}
	if (encrypt && dataLen > ksize - 11) {
		CRYPTO_MSG_AT(fn, "data_len too long. maximum data size : %zu bytes\n",
			   static_cast<size_t>(ksize - 11));
		return false;
	}
	if (!encrypt && dataLen > ksize) {
		CRYPTO_MSG_AT(fn, "data_len too long for this key (%d)\n", dataLen);
		return false;
	}
	return true;
}

// Messages name the exported routine (fn) that asked for the digest.
unsigned char *sha256_new(const char *fn, const unsigned char *data, size_t len)
{
	auto *out = static_cast<unsigned char *>(std::calloc(1, kDigestLen));
	if (!out) {
		CRYPTO_MSG_AT(fn, "Memory allocate failed ...\n");
		return nullptr;
	}
	SHA256_CTX c;
	if (!SHA256_Init(&c)) {
		CRYPTO_MSG_AT(fn, "SHA256_Init() failed ...\n");
	} else if (!SHA256_Update(&c, data, len)) {
		CRYPTO_MSG_AT(fn, "SHA256_Update() failed ...\n");
	} else if (!SHA256_Final(out, &c)) {
		CRYPTO_MSG_AT(fn, "SHA256_Final() failed ...\n");
	} else {
		OPENSSL_cleanse(&c, sizeof(c));
		return out;
	}
	OPENSSL_cleanse(&c, sizeof(c));
	std::free(out);
	return nullptr;
}

} // namespace

extern "C" RSA *rsa_create(const char *pem, int isPublic)
{
	if (!pem)
		return nullptr;
	std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem, -1));
	if (!bio) {
		CRYPTO_MSG("Failed to BIO_new_mem_buf() !!\n");
		return nullptr;
	}
	return isPublic ? PEM_read_bio_RSA_PUBKEY(bio.get(), nullptr, nullptr, nullptr)
			: PEM_read_bio_RSAPrivateKey(bio.get(), nullptr, nullptr, nullptr);
}

extern "C" RSA *rsa_create_with_file(const char *path, int isPublic)
{
	if (!path || !*path)
		return nullptr;
	std::unique_ptr<FILE, FileClose> f(std::fopen(path, "rbe"));
	if (!f) {
		CRYPTO_MSG("Unable to open file : %s\n", path);
		return nullptr;
	}
	return isPublic ? PEM_read_RSA_PUBKEY(f.get(), nullptr, nullptr, nullptr)
			: PEM_read_RSAPrivateKey(f.get(), nullptr, nullptr, nullptr);
}

namespace {

// The four RSA entry points differ only in where the key comes from and in
// the direction; this runs one of them once the key has been read.
int rsa_crypt(const char *caller, RSA *key, const char *creator, bool encrypt,
	      const unsigned char *data, int dataLen, unsigned char *out, int outSize, int isPublic)
{
	RsaPtr rsa(key);
	if (!rsa) {
		CRYPTO_MSG_AT(caller, "Failed to %s() !!\n", creator);
		return 0;
	}
	if (!sizes_ok(caller, rsa.get(), encrypt, dataLen, outSize))
		return 0;
	return rsa_run(rsa.get(), encrypt, data, dataLen, out, isPublic);
}

} // namespace

extern "C" int rsa_encrypt(const unsigned char *data, int dataLen, const char *pem, int pemLen,
			   unsigned char *out, int outSize, int isPublic)
{
	if (dataLen <= 0 || !data || !pem || !out)
		return 0;
	return rsa_crypt(__func__, rsa_create(pem, isPublic), "RSA_create", true, data, dataLen, out,
			 outSize, isPublic);
}

extern "C" int rsa_encrypt_with_file(const unsigned char *data, int dataLen, const char *path,
				     unsigned char *out, int outSize, int isPublic)
{
	if (dataLen <= 0 || !data || !path || !out)
		return 0;
	return rsa_crypt(__func__, rsa_create_with_file(path, isPublic), "RSA_create_with_file", true,
			 data, dataLen, out, outSize, isPublic);
}

extern "C" int rsa_decrypt(const unsigned char *data, int dataLen, const char *pem, int pemLen,
			   unsigned char *out, int outSize, int isPublic)
{
	if (dataLen <= 0 || !data || !pem || !out)
		return 0;
	return rsa_crypt(__func__, rsa_create(pem, isPublic), "RSA_create", false, data, dataLen, out,
			 outSize, isPublic);
}

extern "C" int rsa_decrypt_with_file(const unsigned char *data, int dataLen, const char *path,
				     unsigned char *out, int outSize, int isPublic)
{
	if (dataLen <= 0 || !data || !path || !out)
		return 0;
	return rsa_crypt(__func__, rsa_create_with_file(path, isPublic), "RSA_create_with_file", false,
			 data, dataLen, out, outSize, isPublic);
}

namespace {

// What each step's failure line says, per direction.
struct AesSteps {
	const char *ctxNew, *init, *update, *finish;
};
constexpr AesSteps kAesEncryptSteps = {
	"Failed to EVP_CIPHER_CTX_new()!!\n", "EVP_EncryptInit_ex()!!\n",
	"Failed to EVP_EncryptUpdate() !!\n", "Failed to EVP_EncryptFinal_ex()!!\n"};
constexpr AesSteps kAesDecryptSteps = {
	"Failed to EVP_CIPHER_CTX_new() !!\n", "Failed to EVP_DecryptInit_ex() !!\n",
	"Failed to EVP_DecryptUpdate()!!\n", "Failed to EVP_DecryptFinal_ex()!!\n"};

// The cipher, fetched from the provider once: handing the init the built-in
// descriptor would look the implementation up again on every frame.
const EVP_CIPHER *aes_256_ecb()
{
	static const EVP_CIPHER *fetched = EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr);
	return fetched ? fetched : EVP_aes_256_ecb();
}

// AES-256-ECB with PKCS#7 padding in one direction into out (at least
// dataLen + 16 bytes); failure lines carry the exported routine's name. A
// failed run wipes what it wrote (after a decryption that may be plain text).
bool aes_run_into(const char *fn, bool encrypt, const AesSteps &steps, const unsigned char *key32,
		  const unsigned char *data, unsigned dataLen, unsigned char *out, size_t cap,
		  int *outLen)
{
	*outLen = 0;
	std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
	if (!ctx) {
		CRYPTO_MSG_AT(fn, "%s", steps.ctxNew);
		return false;
	}
	if (EVP_CipherInit_ex(ctx.get(), aes_256_ecb(), nullptr, key32, nullptr, encrypt ? 1 : 0) != 1) {
		CRYPTO_MSG_AT(fn, "%s", steps.init);
		return false;
	}
	// One update over the whole input: the result is the same as when fed
	// block by block, with one call instead of one per block.
	int total = 0;
	if (dataLen && EVP_CipherUpdate(ctx.get(), out, &total, data, static_cast<int>(dataLen)) != 1) {
		CRYPTO_MSG_AT(fn, "%s", steps.update);
		OPENSSL_cleanse(out, cap);
		return false;
	}
	int n = 0;
	if (EVP_CipherFinal_ex(ctx.get(), out + total, &n) != 1) {
		CRYPTO_MSG_AT(fn, "%s", steps.finish);
		OPENSSL_cleanse(out, cap);
		return false;
	}
	*outLen = total + n;
	return true;
}

unsigned char *aes_run(const char *fn, bool encrypt, const AesSteps &steps,
		       const unsigned char *key32, const unsigned char *data, unsigned dataLen,
		       int *outLen)
{
	if (outLen)
		*outLen = 0;
	if (!key32 || (!data && dataLen) || !outLen || dataLen > static_cast<unsigned>(INT_MAX - 2 * kAesBlock))
		return nullptr;
	const size_t cap = dataLen + kAesBlock;
	auto *out = static_cast<unsigned char *>(std::calloc(1, cap));
	if (!out) {
		CRYPTO_MSG_AT(fn, "Failed to malloc() !!\n");
		return nullptr;
	}
	if (!aes_run_into(fn, encrypt, steps, key32, data, dataLen, out, cap, outLen)) {
		std::free(out);
		return nullptr;
	}
	return out;
}

} // namespace

extern "C" unsigned char *aes_encrypt(const unsigned char *key32, const unsigned char *data,
				      unsigned dataLen, int *outLen)
{
	return aes_run(__func__, true, kAesEncryptSteps, key32, data, dataLen, outLen);
}

extern "C" unsigned char *aes_decrypt(const unsigned char *key32, const unsigned char *data,
				      unsigned dataLen, int *outLen)
{
	return aes_run(__func__, false, kAesDecryptSteps, key32, data, dataLen, outLen);
}

int aes_encrypt_to(const unsigned char *key32, const unsigned char *data, unsigned dataLen,
		   unsigned char *out, size_t outSize)
{
	if (!key32 || (!data && dataLen) || !out ||
	    dataLen > static_cast<unsigned>(INT_MAX - 2 * kAesBlock) ||
	    outSize < static_cast<size_t>(dataLen) + kAesBlock)
		return -1;
	int n = 0;
	return aes_run_into("aes_encrypt", true, kAesEncryptSteps, key32, data, dataLen, out, outSize, &n)
		       ? n
		       : -1;
}

extern "C" unsigned char *gen_rand(int *outLen)
{
	unsigned char raw[32];
	if (RAND_bytes(raw, sizeof(raw)) != 1) {
		CRYPTO_MSG("RAND_bytes() failed ...\n");
		return nullptr;
	}
	unsigned char *out = sha256_new(__func__, raw, sizeof(raw));
	OPENSSL_cleanse(raw, sizeof(raw));
	if (out && outLen)
		*outLen = kDigestLen;
	return out;
}

extern "C" unsigned char *gen_session_key(const unsigned char *a, int aLen, const unsigned char *b,
					  int bLen, const unsigned char *c, int cLen, int *outLen)
{
	if (outLen)
		*outLen = 0;
	if (!a || !b || !c || aLen <= 0 || bLen <= 0 || cLen <= 0)
		return nullptr;
	if (aLen > INT_MAX - bLen || aLen + bLen > INT_MAX - cLen)
		return nullptr;
	const size_t total = static_cast<size_t>(aLen) + bLen + cLen;
	auto *tmp = static_cast<unsigned char *>(std::malloc(total));
	if (!tmp) {
		CRYPTO_MSG("Memory allocate failed ...\n");
		return nullptr;
	}
	std::memcpy(tmp, a, aLen);
	std::memcpy(tmp + aLen, b, bLen);
	std::memcpy(tmp + aLen + bLen, c, cLen);
	unsigned char *out = sha256_new(__func__, tmp, total);
	OPENSSL_cleanse(tmp, total);
	std::free(tmp);
	if (out && outLen)
		*outLen = kDigestLen;
	return out;
}

extern "C" unsigned char *gen_sha256_key(const unsigned char *data, int len, int *outLen)
{
	if (outLen)
		*outLen = 0;
	if (!data || len <= 0)
		return nullptr;
	unsigned char *out = sha256_new(__func__, data, static_cast<size_t>(len));
	if (out && outLen)
		*outLen = kDigestLen;
	return out;
}

extern "C" char *ssl_version_text(char *buf)
{
	if (!buf)
		return nullptr;
	std::snprintf(buf, 31, "%s", OpenSSL_version(OPENSSL_VERSION));
	return buf;
}

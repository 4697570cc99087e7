// Crypto helpers exported from the agent's dynamic symbol table: RSA with a
// PEM key in memory or in a file (PKCS#1 v1.5), AES-256-ECB of a buffer,
// random values and SHA-256 digests. Every routine allocates what it returns
// (free() it); failures print one "routine(line):" line on standard output.
#ifndef NODEAGENT_CM_CRYPTO_H
#define NODEAGENT_CM_CRYPTO_H

#include <openssl/types.h>

#ifdef __cplusplus
extern "C" {
#endif

RSA *rsa_create(const char *pem, int isPublic);
RSA *rsa_create_with_file(const char *path, int isPublic);
int rsa_encrypt(const unsigned char *data, int dataLen, const char *pem, int pemLen,
		unsigned char *out, int outSize, int isPublic);
int rsa_encrypt_with_file(const unsigned char *data, int dataLen, const char *path,
			  unsigned char *out, int outSize, int isPublic);
int rsa_decrypt(const unsigned char *data, int dataLen, const char *pem, int pemLen,
		unsigned char *out, int outSize, int isPublic);
int rsa_decrypt_with_file(const unsigned char *data, int dataLen, const char *path,
			  unsigned char *out, int outSize, int isPublic);

unsigned char *aes_encrypt(const unsigned char *key32, const unsigned char *data, unsigned dataLen,
			   int *outLen);
unsigned char *aes_decrypt(const unsigned char *key32, const unsigned char *data, unsigned dataLen,
			   int *outLen);

unsigned char *gen_rand(int *outLen);
unsigned char *gen_session_key(const unsigned char *a, int aLen, const unsigned char *b, int bLen,
			       const unsigned char *c, int cLen, int *outLen);
unsigned char *gen_sha256_key(const unsigned char *data, int len, int *outLen);
char *ssl_version_text(char *buf);

#ifdef __cplusplus
}

#include <cstddef>

// aes_encrypt into the caller's buffer out, which must hold dataLen + 16
// bytes: the cipher text's length, or -1 (nothing usable in out).
int aes_encrypt_to(const unsigned char *key32, const unsigned char *data, unsigned dataLen,
		   unsigned char *out, size_t outSize);
#endif
#endif

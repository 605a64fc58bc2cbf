/* C99 use of <korvi/crypto.h>: a digest, an HMAC, a GCM round trip, RC4 and
 * DES, all through the shared library. */
#include <korvi/crypto.h>

#include <string.h>

/* The return value is the number of the first group of checks that failed, and 0 means that all of
   them passed. */
int cabi_crypto(void)
{
	static const uint8_t md4_abc[16] = {0xa4, 0x48, 0x01, 0x7a, 0xaf, 0x21, 0xd8, 0x52,
	                                    0x5f, 0xc1, 0x0a, 0xe8, 0x7a, 0xa6, 0x72, 0x9d};
	uint8_t d[32];
	uint8_t key[16] = {0};
	uint8_t iv[AES_GCM_128_IV_SIZE] = {0};
	/* The text fills all 20 bytes, so no terminator is stored and sizeof(msg) is the exact message
	   length. */
	uint8_t msg[20] = "twenty bytes of data";
	uint8_t tag1[16], tag2[16];
	md5_context md5;
	hmac_sha256_context hs;
	aes_gcm_128_state gcm;
	arcfour_sbox rc4;
	DATA_BLOB blob;
	uint8_t out[8], back[8];
	static const uint8_t k7[7] = {1, 2, 3, 4, 5, 6, 7};

	mdfour(d, (const uint8_t *)"abc", 3);
	if (memcmp(d, md4_abc, 16) != 0)
		return 1;
	MD5Init(&md5);
	MD5Update(&md5, msg, sizeof(msg));
	MD5Final(d, &md5);
	hmac_sha256_init(key, sizeof(key), &hs);
	hmac_sha256_update(msg, sizeof(msg), &hs);
	hmac_sha256_final(d, &hs);
	if (crc32_calc_buffer("123456789", 9) != 0xCBF43926u)
		return 2;

	/* Both passes feed the ciphertext to the tag. Encryption therefore hashes after the in-place
	   crypt, and decryption hashes before it, while msg still holds ciphertext. The second init
	   restarts the key stream, without which msg would not come back. */
	aes_gcm_128_init(&gcm, key, iv);
	aes_gcm_128_crypt(&gcm, msg, sizeof(msg));
	aes_gcm_128_updateC(&gcm, msg, sizeof(msg));
	aes_gcm_128_digest(&gcm, tag1);
	aes_gcm_128_init(&gcm, key, iv);
	aes_gcm_128_updateC(&gcm, msg, sizeof(msg));
	aes_gcm_128_crypt(&gcm, msg, sizeof(msg));
	aes_gcm_128_digest(&gcm, tag2);
	if (memcmp(tag1, tag2, 16) != 0 || memcmp(msg, "twenty bytes of data", 20) != 0)
		return 3;

	/* RC4 is its own inverse: two passes from the start of the same key stream, one through each
	   entry point, restore msg. */
	blob.data = key;
	blob.length = sizeof(key);
	arcfour_init(&rc4, &blob);
	arcfour_crypt_sbox(&rc4, msg, (int32_t)sizeof(msg));
	arcfour_crypt_blob(msg, (int32_t)sizeof(msg), &blob);
	if (memcmp(msg, "twenty bytes of data", 20) != 0)
		return 4;

	des_crypt56(out, msg, k7, 1);
	des_crypt56(back, out, k7, 0);
	if (memcmp(back, msg, 8) != 0)
		return 5;
	return 0;
}

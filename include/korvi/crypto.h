/* Hashes, MACs, checksums and ciphers that the authentication and transport
 * code runs on: MD4, MD5, SHA-256, SHA-512, HMAC-MD5, HMAC-SHA256, CRC-32,
 * AES (block, CBC, CFB8, CMAC, CCM, GCM), RC4 and the DES combinations of
 * the password hashes and secure channels.
 *
 * Every state record is a plain fixed-size struct that the caller places
 * (usually on the stack), fills with an init call and finishes with a final
 * call. Nothing here allocates, keeps global state or reports errors, except
 * the AES set-key functions, which refuse key lengths other than 128, 192
 * and 256 bits. Input buffers need no alignment.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_CRYPTO_H
#define KORVI_CRYPTO_H

#include <stddef.h>
#include <stdint.h>
#include <korvi/data_blob_type.h>
#include <korvi/export.h>

KORVI_BEGIN_DECLS

/* ---- MD4, MD5, SHA-256, SHA-512 ---------------------------------------- */

/* MD4 digest of n bytes into out[16]; a negative n hashes nothing. */
KORVI_EXPORT void mdfour(uint8_t *out, const uint8_t *in, int32_t n) KORVI_NOEXCEPT;

typedef struct md5_context {
	uint32_t buf[4];  /* chaining values */
	uint32_t bits[2]; /* message bit count, low word first */
	uint8_t in[64];   /* pending block */
} md5_context;

/* Streaming MD5: init starts a digest, update adds len bytes (any split gives the same digest). */
KORVI_EXPORT void MD5Init(md5_context *ctx) KORVI_NOEXCEPT;
KORVI_EXPORT void MD5Update(md5_context *ctx, const uint8_t *buf, size_t len) KORVI_NOEXCEPT;
/* Writes the digest, then sets every byte of ctx to zero. */
KORVI_EXPORT void MD5Final(uint8_t digest[16], md5_context *ctx) KORVI_NOEXCEPT;

typedef struct sha256_context {
	uint32_t count[2]; /* message bit count, low word first */
	uint32_t state[8];
	uint8_t buffer[64];
} sha256_context;

/* Streaming SHA-256 and (below) SHA-512: init, update with len bytes, final writes the digest. The context keeps
 * message state after final; wipe it when the input was secret. */
KORVI_EXPORT void korvi_SHA256_Init(sha256_context *ctx) KORVI_NOEXCEPT;
KORVI_EXPORT void korvi_SHA256_Update(sha256_context *ctx, const void *data, size_t len) KORVI_NOEXCEPT;
KORVI_EXPORT void korvi_SHA256_Final(uint8_t digest[32], sha256_context *ctx) KORVI_NOEXCEPT;

typedef struct sha512_context {
	uint64_t count[2]; /* message bit count, low word first */
	uint64_t state[8];
	uint8_t buffer[128];
} sha512_context;

/* As the SHA-256 forms, with a 64-byte digest. */
KORVI_EXPORT void korvi_SHA512_Init(sha512_context *ctx) KORVI_NOEXCEPT;
KORVI_EXPORT void korvi_SHA512_Update(sha512_context *ctx, const void *data, size_t len) KORVI_NOEXCEPT;
KORVI_EXPORT void korvi_SHA512_Final(uint8_t digest[64], sha512_context *ctx) KORVI_NOEXCEPT;

/* ---- HMAC --------------------------------------------------------------- */

typedef struct hmac_md5_context {
	md5_context ctx; /* inner hash */
	uint8_t k_ipad[65];
	uint8_t k_opad[65];
} hmac_md5_context;

/* RFC 2104 key setup: keys longer than 64 bytes are replaced by their MD5. */
KORVI_EXPORT void hmac_md5_init_rfc2104(const uint8_t *key, int32_t key_len, hmac_md5_context *ctx) KORVI_NOEXCEPT;
/* Keys longer than 64 bytes are cut to 64 bytes instead (what NTLMv2 and the
 * SMB1 key derivation use). */
KORVI_EXPORT void hmac_md5_init_limK_to_64(const uint8_t *key, int32_t key_len, hmac_md5_context *ctx) KORVI_NOEXCEPT;
KORVI_EXPORT void hmac_md5_update(const uint8_t *data, size_t data_len, hmac_md5_context *ctx) KORVI_NOEXCEPT;
KORVI_EXPORT void hmac_md5_final(uint8_t digest[16], hmac_md5_context *ctx) KORVI_NOEXCEPT;
/* One-shot HMAC-MD5 with a 16-byte key. */
KORVI_EXPORT void hmac_md5(const uint8_t key[16], const uint8_t *data, size_t data_len, uint8_t mac[16]) KORVI_NOEXCEPT;

typedef struct hmac_sha256_context {
	sha256_context ctx; /* inner hash */
	uint8_t k_ipad[65];
	uint8_t k_opad[65];
} hmac_sha256_context;

/* HMAC-SHA-256 over key (any length; longer than a block it is hashed first): init, update, final writes the 32-byte
 * tag. The context holds key material: wipe it after final. */
KORVI_EXPORT void hmac_sha256_init(const uint8_t *key, size_t key_len, hmac_sha256_context *ctx) KORVI_NOEXCEPT;
KORVI_EXPORT void hmac_sha256_update(const uint8_t *data, size_t data_len, hmac_sha256_context *ctx) KORVI_NOEXCEPT;
KORVI_EXPORT void hmac_sha256_final(uint8_t digest[32], hmac_sha256_context *ctx) KORVI_NOEXCEPT;

/* ---- CRC-32 (IEEE 802.3) ------------------------------------------------ */

/* The CRC-32 of size bytes (IEEE polynomial, initial and final value all ones). */
KORVI_EXPORT uint32_t crc32_calc_buffer(const void *buf, size_t size) KORVI_NOEXCEPT;

/* ---- AES ---------------------------------------------------------------- */

#define AES_BLOCK_SIZE 16

typedef struct aes_key_schedule {
	/* Expanded key, four bytes per word with the first byte most
	 * significant; 4 * (rounds + 1) words are used. A decryption schedule
	 * holds the round keys of the equivalent inverse cipher. */
	uint32_t rd_key[60];
	int32_t rounds; /* 10, 12 or 14; 0 when the key length was refused */
} aes_key_schedule;

/* Block primitives on raw round keys. The set-up functions return the round
 * count (10, 12 or 14), or 0 for a key length other than 128, 192, 256. */
KORVI_EXPORT int32_t _korvi_rijndaelKeySetupEnc(uint32_t rk[60], const uint8_t *cipherKey,
                                                int32_t keyBits) KORVI_NOEXCEPT;
KORVI_EXPORT int32_t _korvi_rijndaelKeySetupDec(uint32_t rk[60], const uint8_t *cipherKey,
                                                int32_t keyBits) KORVI_NOEXCEPT;
KORVI_EXPORT void _korvi_rijndaelEncrypt(const uint32_t rk[], int32_t Nr, const uint8_t pt[16],
                                         uint8_t ct[16]) KORVI_NOEXCEPT;
KORVI_EXPORT void _korvi_rijndaelDecrypt(const uint32_t rk[], int32_t Nr, const uint8_t ct[16],
                                         uint8_t pt[16]) KORVI_NOEXCEPT;

/* 0 on success, -1 for a key length other than 128, 192 or 256 bits. */
KORVI_EXPORT int korvi_AES_set_encrypt_key(const uint8_t *userKey, int32_t bits, aes_key_schedule *key) KORVI_NOEXCEPT;
KORVI_EXPORT int korvi_AES_decrypt_key(const uint8_t *userKey, int32_t bits, aes_key_schedule *key) KORVI_NOEXCEPT;
KORVI_EXPORT void korvi_AES_encrypt(const uint8_t *in, uint8_t *out, const aes_key_schedule *key) KORVI_NOEXCEPT;
KORVI_EXPORT void korvi_AES_decrypt(const uint8_t *in, uint8_t *out, const aes_key_schedule *key) KORVI_NOEXCEPT;
/* CBC over length bytes; a trailing partial block is zero-extended, so out
 * (and in, when decrypting) must hold length rounded up to 16. Decryption
 * needs a schedule from korvi_AES_decrypt_key. iv is updated so that calls
 * continue one chain. forward_encrypt: nonzero encrypts. */
KORVI_EXPORT void korvi_AES_cbc_encrypt(const uint8_t *in, uint8_t *out, size_t length, const aes_key_schedule *key,
                                        uint8_t *iv, int forward_encrypt) KORVI_NOEXCEPT;
/* CFB with 8-bit feedback; an encryption schedule in both directions. */
KORVI_EXPORT void korvi_AES_cfb8_encrypt(const uint8_t *in, uint8_t *out, size_t length, const aes_key_schedule *key,
                                         uint8_t *iv, int forward_encrypt) KORVI_NOEXCEPT;

/* ---- AES-128 CMAC, CCM, GCM --------------------------------------------- */
/* The states below are the functions' own: a caller declares one and passes
 * it, and writes none of its members; a state whose members were changed
 * between the calls is not one these functions made. */

#define AES_CCM_128_M          16
#define AES_CCM_128_L          4
#define AES_CCM_128_NONCE_SIZE 11
#define AES_GCM_128_IV_SIZE    12

typedef struct aes_cmac_128_state {
	aes_key_schedule aes_key;
	uint8_t K1[16];
	uint8_t K2[16];
	uint8_t L[16];
	uint8_t X[16];
	uint8_t Y[16];
	uint8_t tmp[16];
	uint8_t last[16]; /* held-back final input block */
	size_t last_len;
} aes_cmac_128_state;

/* AES-CMAC with the 16-byte key K: init, then update with any split of the message. */
KORVI_EXPORT void aes_cmac_128_init(aes_cmac_128_state *ctx, const uint8_t K[16]) KORVI_NOEXCEPT;
KORVI_EXPORT void aes_cmac_128_update(aes_cmac_128_state *ctx, const uint8_t *msg, size_t msg_len) KORVI_NOEXCEPT;
/* Writes the 16-byte tag and clears the state. */
KORVI_EXPORT void aes_cmac_128_final(aes_cmac_128_state *ctx, uint8_t T[16]) KORVI_NOEXCEPT;

typedef struct aes_ccm_128_state {
	aes_key_schedule aes_key;
	uint8_t nonce[AES_CCM_128_NONCE_SIZE];
	size_t a_remain; /* AAD bytes still expected */
	size_t m_remain; /* message bytes still expected */
	uint8_t X[16];   /* running CBC-MAC */
	uint8_t B[16];   /* CBC-MAC input being assembled */
	uint8_t A[16];   /* counter block */
	uint8_t S[16];   /* current keystream block */
	size_t B_i;
	size_t S_i; /* keystream bytes used; 16 = none left */
	size_t counter;
} aes_ccm_128_state;

/* The AAD and message totals are fixed here. Feeding more than announced,
 * or asking for the digest before everything was fed, ends the process. */
KORVI_EXPORT void aes_ccm_128_init(aes_ccm_128_state *ctx, const uint8_t K[16], const uint8_t N[AES_CCM_128_NONCE_SIZE],
                                   size_t a_total, size_t m_total) KORVI_NOEXCEPT;
/* AAD first, then the plaintext of the message (one kind per call). */
KORVI_EXPORT void aes_ccm_128_update(aes_ccm_128_state *ctx, const uint8_t *v, size_t v_len) KORVI_NOEXCEPT;
KORVI_EXPORT void aes_ccm_128_crypt(aes_ccm_128_state *ctx, uint8_t *m, size_t m_len) KORVI_NOEXCEPT;
KORVI_EXPORT void aes_ccm_128_digest(aes_ccm_128_state *ctx, uint8_t digest[16]) KORVI_NOEXCEPT;

struct aes_gcm_128_tmp {
	size_t ofs;   /* fill of block, or offset into the keystream block */
	size_t total; /* bytes accumulated */
	uint8_t block[16];
};

typedef struct aes_gcm_128_state {
	aes_key_schedule aes_key;
	struct aes_gcm_128_tmp A; /* AAD */
	struct aes_gcm_128_tmp C; /* ciphertext */
	struct aes_gcm_128_tmp c; /* keystream */
	struct aes_gcm_128_tmp v; /* scratch */
	struct aes_gcm_128_tmp y; /* scratch */
	uint8_t H[16];
	uint8_t J0[16];
	uint8_t CB[16];
	uint8_t Y[16];
	uint8_t AC[16]; /* lengths block */
} aes_gcm_128_state;

/* AES-128-GCM with key K and a 12-byte IV: updateA adds associated data (all of it before any ciphertext), crypt
 * encrypts or decrypts m in place, updateC adds ciphertext to the tag (after crypt when encrypting, before it when
 * decrypting); digest writes the 16-byte tag and clears the state. */
KORVI_EXPORT void aes_gcm_128_init(aes_gcm_128_state *ctx, const uint8_t K[16],
                                   const uint8_t IV[AES_GCM_128_IV_SIZE]) KORVI_NOEXCEPT;
KORVI_EXPORT void aes_gcm_128_updateA(aes_gcm_128_state *ctx, const uint8_t *a, size_t a_len) KORVI_NOEXCEPT;
KORVI_EXPORT void aes_gcm_128_updateC(aes_gcm_128_state *ctx, const uint8_t *m, size_t m_len) KORVI_NOEXCEPT;
KORVI_EXPORT void aes_gcm_128_crypt(aes_gcm_128_state *ctx, uint8_t *m, size_t m_len) KORVI_NOEXCEPT;
KORVI_EXPORT void aes_gcm_128_digest(aes_gcm_128_state *ctx, uint8_t T[16]) KORVI_NOEXCEPT;

/* ---- RC4 ---------------------------------------------------------------- */

typedef struct arcfour_sbox {
	uint8_t sbox[256];
	uint8_t index_i;
	uint8_t index_j;
} arcfour_sbox;

/* An empty key leaves the identity permutation (no key schedule runs). */
KORVI_EXPORT void arcfour_init(arcfour_sbox *state, const DATA_BLOB *key) KORVI_NOEXCEPT;
KORVI_EXPORT void arcfour_crypt_sbox(arcfour_sbox *state, uint8_t *data, int32_t len) KORVI_NOEXCEPT;
KORVI_EXPORT void arcfour_crypt_blob(uint8_t *data, int32_t len, const DATA_BLOB *key) KORVI_NOEXCEPT;
KORVI_EXPORT void arcfour_crypt(uint8_t *data, const uint8_t keystr[16], int32_t len) KORVI_NOEXCEPT;

/* ---- DES with 7-byte key material --------------------------------------- */

/* forw nonzero encrypts, zero decrypts. out may equal in. */
KORVI_EXPORT void des_crypt56(uint8_t out[8], const uint8_t in[8], const uint8_t key[7], int forw) KORVI_NOEXCEPT;
KORVI_EXPORT void E_P16(const uint8_t p14[14], uint8_t p16[16]) KORVI_NOEXCEPT;
KORVI_EXPORT void E_P24(const uint8_t p21[21], const uint8_t c8[8], uint8_t p24[24]) KORVI_NOEXCEPT;
KORVI_EXPORT void D_P16(const uint8_t p14[14], const uint8_t in[16], uint8_t out[16]) KORVI_NOEXCEPT;
KORVI_EXPORT void E_old_pw_hash(const uint8_t p14[14], const uint8_t in[16], uint8_t out[16]) KORVI_NOEXCEPT;
KORVI_EXPORT void des_crypt128(uint8_t out[8], const uint8_t in[8], const uint8_t key[16]) KORVI_NOEXCEPT;
KORVI_EXPORT void des_crypt64(uint8_t out[8], const uint8_t in[8], const uint8_t key[8], int forw) KORVI_NOEXCEPT;
KORVI_EXPORT void des_crypt112(uint8_t out[8], const uint8_t in[8], const uint8_t key[14], int forw) KORVI_NOEXCEPT;
KORVI_EXPORT void des_crypt112_16(uint8_t out[16], const uint8_t in[16], const uint8_t key[14],
                                  int forw) KORVI_NOEXCEPT;
KORVI_EXPORT void sam_rid_crypt(uint32_t rid, const uint8_t in[16], uint8_t out[16], int forw) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif

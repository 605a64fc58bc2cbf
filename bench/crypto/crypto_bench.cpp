// The bulk paths and the SMB signing and encryption sizes against OpenSSL's
// libcrypto in the same run, by throughput.
//
// OpenSSL is used as a real client uses it: one context per session, keyed
// once (cipher fetched and key schedule built once); per message only the
// IV is set or the MAC context re-initialised. korvi's interface is one-shot
// per message: its init takes the key, so every message pays for its own
// key schedule, as it does in the library's callers.
#include "bench/common/pair.h"

#include <korvi/crypto.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

using korvi::bench::batch;
using korvi::bench::pair_case;
using korvi::bench::ratio_kind;

std::vector<uint8_t> buffer(size_t n)
{
	std::vector<uint8_t> b(n);
	for (size_t i = 0; i < n; i++)
		b[i] = uint8_t(i * 131 + 7);
	return b;
}

const uint8_t key[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                         17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const uint8_t iv[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
// The size of the SMB3 transform header's authenticated part.
const uint8_t aad[32] = {0xAA, 0x55, 3, 4, 5};

std::string differ(const char *what, const void *a, const void *b, size_t n)
{
	return memcmp(a, b, n) == 0 ? std::string() : std::string(what);
}

// ---- korvi, one message each ----

void korvi_gcm(uint8_t *m, size_t n, uint8_t tag[16])
{
	aes_gcm_128_state s;
	aes_gcm_128_init(&s, key, iv);
	aes_gcm_128_updateA(&s, aad, sizeof(aad));
	aes_gcm_128_crypt(&s, m, n);
	aes_gcm_128_updateC(&s, m, n);
	aes_gcm_128_digest(&s, tag);
}

void korvi_gmac(const uint8_t *m, size_t n, uint8_t tag[16])
{
	aes_gcm_128_state s;
	aes_gcm_128_init(&s, key, iv);
	aes_gcm_128_updateA(&s, m, n);
	aes_gcm_128_digest(&s, tag);
}

void korvi_ccm(uint8_t *m, size_t n, uint8_t tag[16])
{
	aes_ccm_128_state s;
	aes_ccm_128_init(&s, key, iv, sizeof(aad), n);
	aes_ccm_128_update(&s, aad, sizeof(aad));
	aes_ccm_128_update(&s, m, n);
	aes_ccm_128_crypt(&s, m, n);
	aes_ccm_128_digest(&s, tag);
}

void korvi_cmac(const uint8_t *m, size_t n, uint8_t tag[16])
{
	aes_cmac_128_state s;
	aes_cmac_128_init(&s, key);
	aes_cmac_128_update(&s, m, n);
	aes_cmac_128_final(&s, tag);
}

void korvi_hmac_sha256(const uint8_t *m, size_t n, uint8_t mac[32])
{
	hmac_sha256_context c;
	hmac_sha256_init(key, 16, &c);
	hmac_sha256_update(m, n, &c);
	hmac_sha256_final(mac, &c);
}

void korvi_sha256(const uint8_t *m, size_t n, uint8_t d[32])
{
	sha256_context c;
	korvi_SHA256_Init(&c);
	korvi_SHA256_Update(&c, m, n);
	korvi_SHA256_Final(d, &c);
}

void korvi_md5(const uint8_t *m, size_t n, uint8_t d[16])
{
	md5_context c;
	MD5Init(&c);
	MD5Update(&c, m, n);
	MD5Final(d, &c);
}

// ---- OpenSSL sessions ----

// AES-128-GCM or -CCM, keyed once; per message the IV (and for CCM the
// length) is set.
struct ossl_aead {
	EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
	bool ccm;

	explicit ossl_aead(bool is_ccm) : ccm(is_ccm)
	{
		EVP_EncryptInit_ex(ctx, ccm ? EVP_aes_128_ccm() : EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
		EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, ccm ? AES_CCM_128_NONCE_SIZE : AES_GCM_128_IV_SIZE,
		                    nullptr);
		if (ccm)
			EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, nullptr);
		EVP_EncryptInit_ex(ctx, nullptr, nullptr, key, nullptr);
	}
	~ossl_aead() { EVP_CIPHER_CTX_free(ctx); }
	ossl_aead(const ossl_aead &) = delete;
	ossl_aead &operator=(const ossl_aead &) = delete;

	// Encrypts n bytes of in to out (n may be 0: GMAC, the message as
	// AAD).
	void seal(const uint8_t *a, size_t a_len, const uint8_t *in, uint8_t *out, size_t n, uint8_t tag[16])
	{
		int len;
		EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
		if (ccm)
			EVP_EncryptUpdate(ctx, nullptr, &len, nullptr, int(n));
		EVP_EncryptUpdate(ctx, nullptr, &len, a, int(a_len));
		if (n)
			EVP_EncryptUpdate(ctx, out, &len, in, int(n));
		EVP_EncryptFinal_ex(ctx, out + (n ? len : 0), &len);
		EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag);
	}
};

// CMAC or HMAC through EVP_MAC, keyed once; per message the context is
// re-initialised without a key, which keeps the key schedule.
struct ossl_mac {
	EVP_MAC *mac;
	EVP_MAC_CTX *ctx;

	ossl_mac(const char *name, const char *param, const char *value)
	{
		mac = EVP_MAC_fetch(nullptr, name, nullptr);
		ctx = EVP_MAC_CTX_new(mac);
		OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(param, const_cast<char *>(value), 0),
		                       OSSL_PARAM_construct_end()};
		EVP_MAC_init(ctx, key, 16, params);
	}
	~ossl_mac()
	{
		EVP_MAC_CTX_free(ctx);
		EVP_MAC_free(mac);
	}
	ossl_mac(const ossl_mac &) = delete;
	ossl_mac &operator=(const ossl_mac &) = delete;

	void run(const uint8_t *m, size_t n, uint8_t *out, size_t out_len)
	{
		size_t outl;
		EVP_MAC_init(ctx, nullptr, 0, nullptr);
		EVP_MAC_update(ctx, m, n);
		EVP_MAC_final(ctx, out, &outl, out_len);
	}
};

struct ossl_digest {
	EVP_MD_CTX *ctx = EVP_MD_CTX_new();
	const EVP_MD *md;
	explicit ossl_digest(const EVP_MD *m) : md(m) {}
	~ossl_digest() { EVP_MD_CTX_free(ctx); }
	ossl_digest(const ossl_digest &) = delete;
	ossl_digest &operator=(const ossl_digest &) = delete;

	void run(const uint8_t *m, size_t n, uint8_t *out)
	{
		unsigned dl;
		EVP_DigestInit_ex(ctx, md, nullptr);
		EVP_DigestUpdate(ctx, m, n);
		EVP_DigestFinal_ex(ctx, out, &dl);
	}
};

// ---- cases ----

pair_case throughput_case(size_t n, double target)
{
	pair_case c;
	c.kind = ratio_kind::throughput;
	c.bytes = n;
	c.target = target;
	c.min_sample = 0.02;
	return c;
}

struct aead_state {
	std::vector<uint8_t> in, ours, theirs;
	ossl_aead ossl;
	uint8_t tag[16];
	aead_state(size_t n, bool ccm) : in(buffer(n)), ours(in), theirs(n + 16), ossl(ccm) {}
};

// Encryption with 32 bytes of AAD, in place on our side; seal is korvi_gcm
// or korvi_ccm, matching the OpenSSL cipher chosen by ccm.
template <void (*seal)(uint8_t *, size_t, uint8_t *)>
std::function<pair_case()> aead(size_t n, double target, bool ccm)
{
	return [n, target, ccm] {
		auto s = std::make_shared<aead_state>(n, ccm);
		pair_case c = throughput_case(n, target);
		c.keep = s;
		c.check = [s, n] {
			std::vector<uint8_t> m = s->in;
			uint8_t t1[16], t2[16];
			seal(m.data(), n, t1);
			s->ossl.seal(aad, sizeof(aad), s->in.data(), s->theirs.data(), n, t2);
			std::string d = differ("ciphertext", m.data(), s->theirs.data(), n);
			return d.empty() ? differ("tag", t1, t2, 16) : d;
		};
		uint8_t *m = s->ours.data();
		c.ours = batch("korvi", [s, m, n] {
			seal(m, n, s->tag);
			benchmark::DoNotOptimize(s->tag);
		});
		c.base = batch("openssl", [s, n] {
			s->ossl.seal(aad, sizeof(aad), s->in.data(), s->theirs.data(), n, s->tag);
			benchmark::DoNotOptimize(s->tag);
		});
		return c;
	};
}

std::function<pair_case()> gcm(size_t n, double target)
{
	return aead<korvi_gcm>(n, target, false);
}

std::function<pair_case()> ccm(size_t n, double target)
{
	return aead<korvi_ccm>(n, target, true);
}

std::function<pair_case()> gmac(size_t n, double target)
{
	return [n, target] {
		auto s = std::make_shared<aead_state>(n, false);
		pair_case c = throughput_case(n, target);
		c.keep = s;
		c.check = [s, n] {
			uint8_t t1[16], t2[16];
			korvi_gmac(s->in.data(), n, t1);
			s->ossl.seal(s->in.data(), n, nullptr, s->theirs.data(), 0, t2);
			return differ("tag", t1, t2, 16);
		};
		c.ours = batch("korvi", [s, n] {
			korvi_gmac(s->in.data(), n, s->tag);
			benchmark::DoNotOptimize(s->tag);
		});
		c.base = batch("openssl", [s, n] {
			s->ossl.seal(s->in.data(), n, nullptr, s->theirs.data(), 0, s->tag);
			benchmark::DoNotOptimize(s->tag);
		});
		return c;
	};
}

struct mac_state {
	std::vector<uint8_t> in;
	ossl_mac ossl;
	uint8_t out[32];
	mac_state(size_t n, const char *name, const char *param, const char *value)
	    : in(buffer(n)), ossl(name, param, value)
	{}
};

// ours computes a len-byte MAC; the OpenSSL MAC is named by name, param
// and value.
template <void (*ours)(const uint8_t *, size_t, uint8_t *)>
std::function<pair_case()> mac(size_t n, double target, size_t len, const char *name, const char *param,
                               const char *value)
{
	return [=] {
		auto s = std::make_shared<mac_state>(n, name, param, value);
		pair_case c = throughput_case(n, target);
		c.keep = s;
		c.check = [s, n, len] {
			uint8_t t1[32], t2[32];
			ours(s->in.data(), n, t1);
			// Twice: the second message shows the re-initialised context.
			s->ossl.run(s->in.data(), n, t2, len);
			s->ossl.run(s->in.data(), n, t2, len);
			return differ("mac", t1, t2, len);
		};
		c.ours = batch("korvi", [s, n] {
			ours(s->in.data(), n, s->out);
			benchmark::DoNotOptimize(s->out);
		});
		c.base = batch("openssl", [s, n, len] {
			s->ossl.run(s->in.data(), n, s->out, len);
			benchmark::DoNotOptimize(s->out);
		});
		return c;
	};
}

std::function<pair_case()> cmac(size_t n, double target)
{
	return mac<korvi_cmac>(n, target, 16, "CMAC", OSSL_MAC_PARAM_CIPHER, "AES-128-CBC");
}

std::function<pair_case()> hmac_sha256(size_t n, double target)
{
	return mac<korvi_hmac_sha256>(n, target, 32, "HMAC", OSSL_MAC_PARAM_DIGEST, "SHA256");
}

struct digest_state {
	std::vector<uint8_t> in;
	ossl_digest ossl;
	uint8_t out[32];
	digest_state(size_t n, const EVP_MD *md) : in(buffer(n)), ossl(md) {}
};

template <void (*ours)(const uint8_t *, size_t, uint8_t *)>
std::function<pair_case()> digest(size_t n, double target, const EVP_MD *(*md)(), size_t len)
{
	return [n, target, md, len] {
		auto s = std::make_shared<digest_state>(n, md());
		pair_case c = throughput_case(n, target);
		c.keep = s;
		c.check = [s, n, len] {
			uint8_t d1[32], d2[32];
			ours(s->in.data(), n, d1);
			s->ossl.run(s->in.data(), n, d2);
			return differ("digest", d1, d2, len);
		};
		c.ours = batch("korvi", [s, n] {
			ours(s->in.data(), n, s->out);
			benchmark::DoNotOptimize(s->out);
		});
		c.base = batch("openssl", [s, n] {
			s->ossl.run(s->in.data(), n, s->out);
			benchmark::DoNotOptimize(s->out);
		});
		return c;
	};
}

constexpr size_t MiB = 1 << 20;

} // namespace

// GCM measures 2.25x OpenSSL at 1 MiB and 1.8x at 4 KiB, CMAC 1.16x at
// 1 MiB; each bound is that over 1.4, which a path twice as slow misses.
KORVI_BENCH_PAIR("gcm_encrypt/1MiB", gcm(MiB, 1.6));
KORVI_BENCH_PAIR("gcm_encrypt/4KiB", gcm(4096, 1.3));
KORVI_BENCH_PAIR("gcm_encrypt/1500", gcm(1500, 0.9));
KORVI_BENCH_PAIR("gcm_encrypt/64", gcm(64, 0));
KORVI_BENCH_PAIR("gmac/1500", gmac(1500, 0.9));
KORVI_BENCH_PAIR("gmac/64", gmac(64, 0));
KORVI_BENCH_PAIR("cmac/1MiB", cmac(MiB, 0.8));
KORVI_BENCH_PAIR("cmac/1500", cmac(1500, 0.9));
KORVI_BENCH_PAIR("cmac/64", cmac(64, 0));
KORVI_BENCH_PAIR("ccm_encrypt/1MiB", ccm(MiB, 0));
KORVI_BENCH_PAIR("hmac_sha256/1MiB", hmac_sha256(MiB, 0.7));
KORVI_BENCH_PAIR("sha256/1MiB", digest<korvi_sha256>(MiB, 0.7, EVP_sha256, 32));
KORVI_BENCH_PAIR("md5/1MiB", digest<korvi_md5>(MiB, 0.8, EVP_md5, 16));

KORVI_BENCH_MAIN();

// Throughput of the bulk paths against OpenSSL's libcrypto, same buffers,
// same run. Each korvi case has an "ossl_" twin; compare bytes_per_second.
//
// The OpenSSL side sets its key once and only the IV per message (its most
// favourable use); korvi's interface builds the key schedule per message.
#include <benchmark/benchmark.h>

#include <korvi/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/core_names.h>

#include <vector>

namespace {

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
const uint8_t aad[32] = {0xAA};

void finish(benchmark::State &st, size_t n)
{
	st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(n));
}

// ---- korvi ----

void gcm_encrypt(benchmark::State &st)
{
	const size_t n = size_t(st.range(0));
	auto buf = buffer(n);
	uint8_t tag[16];
	for (auto _ : st) {
		aes_gcm_128_state s;
		aes_gcm_128_init(&s, key, iv);
		aes_gcm_128_updateA(&s, aad, sizeof(aad));
		aes_gcm_128_crypt(&s, buf.data(), n);
		aes_gcm_128_updateC(&s, buf.data(), n);
		aes_gcm_128_digest(&s, tag);
		benchmark::DoNotOptimize(tag);
	}
	finish(st, n);
}

void ccm_encrypt(benchmark::State &st)
{
	const size_t n = size_t(st.range(0));
	auto buf = buffer(n);
	uint8_t tag[16];
	for (auto _ : st) {
		aes_ccm_128_state s;
		aes_ccm_128_init(&s, key, iv, sizeof(aad), n);
		aes_ccm_128_update(&s, aad, sizeof(aad));
		aes_ccm_128_update(&s, buf.data(), n);
		aes_ccm_128_crypt(&s, buf.data(), n);
		aes_ccm_128_digest(&s, tag);
		benchmark::DoNotOptimize(tag);
	}
	finish(st, n);
}

void cmac(benchmark::State &st)
{
	const size_t n = size_t(st.range(0));
	auto buf = buffer(n);
	uint8_t tag[16];
	for (auto _ : st) {
		aes_cmac_128_state s;
		aes_cmac_128_init(&s, key);
		aes_cmac_128_update(&s, buf.data(), n);
		aes_cmac_128_final(&s, tag);
		benchmark::DoNotOptimize(tag);
	}
	finish(st, n);
}

void hmac_sha256(benchmark::State &st)
{
	const size_t n = size_t(st.range(0));
	auto buf = buffer(n);
	uint8_t mac[32];
	for (auto _ : st) {
		hmac_sha256_context c;
		hmac_sha256_init(key, 16, &c);
		hmac_sha256_update(buf.data(), n, &c);
		hmac_sha256_final(mac, &c);
		benchmark::DoNotOptimize(mac);
	}
	finish(st, n);
}

void sha256(benchmark::State &st)
{
	const size_t n = size_t(st.range(0));
	auto buf = buffer(n);
	uint8_t d[32];
	for (auto _ : st) {
		sha256_context c;
		korvi_SHA256_Init(&c);
		korvi_SHA256_Update(&c, buf.data(), n);
		korvi_SHA256_Final(d, &c);
		benchmark::DoNotOptimize(d);
	}
	finish(st, n);
}

void md5(benchmark::State &st)
{
	const size_t n = size_t(st.range(0));
	auto buf = buffer(n);
	uint8_t d[16];
	for (auto _ : st) {
		md5_context c;
		MD5Init(&c);
		MD5Update(&c, buf.data(), n);
		MD5Final(d, &c);
		benchmark::DoNotOptimize(d);
	}
	finish(st, n);
}

// ---- OpenSSL ----

void ossl_aead(benchmark::State &st, const EVP_CIPHER *cipher, bool ccm)
{
	const size_t n = size_t(st.range(0));
	auto buf = buffer(n);
	std::vector<uint8_t> out(n + 16);
	uint8_t tag[16];
	EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
	EVP_EncryptInit_ex(ctx, cipher, nullptr, nullptr, nullptr);
	EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, ccm ? 11 : 12, nullptr);
	if (ccm)
		EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, nullptr);
	EVP_EncryptInit_ex(ctx, nullptr, nullptr, key, nullptr);
	for (auto _ : st) {
		int len;
		EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
		if (ccm)
			EVP_EncryptUpdate(ctx, nullptr, &len, nullptr, int(n));
		EVP_EncryptUpdate(ctx, nullptr, &len, aad, sizeof(aad));
		EVP_EncryptUpdate(ctx, out.data(), &len, buf.data(), int(n));
		EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
		EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag);
		benchmark::DoNotOptimize(tag);
	}
	EVP_CIPHER_CTX_free(ctx);
	finish(st, n);
}

void ossl_gcm_encrypt(benchmark::State &st)
{
	ossl_aead(st, EVP_aes_128_gcm(), false);
}
void ossl_ccm_encrypt(benchmark::State &st)
{
	ossl_aead(st, EVP_aes_128_ccm(), true);
}

void ossl_mac(benchmark::State &st, const char *mac_name, const char *param, const char *value, size_t keylen)
{
	const size_t n = size_t(st.range(0));
	auto buf = buffer(n);
	EVP_MAC *mac = EVP_MAC_fetch(nullptr, mac_name, nullptr);
	EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(mac);
	OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(param, const_cast<char *>(value), 0),
	                       OSSL_PARAM_construct_end()};
	uint8_t out[64];
	for (auto _ : st) {
		size_t outl;
		EVP_MAC_init(ctx, key, keylen, params);
		EVP_MAC_update(ctx, buf.data(), n);
		EVP_MAC_final(ctx, out, &outl, sizeof(out));
		benchmark::DoNotOptimize(out);
	}
	EVP_MAC_CTX_free(ctx);
	EVP_MAC_free(mac);
	finish(st, n);
}

void ossl_cmac(benchmark::State &st)
{
	ossl_mac(st, "CMAC", OSSL_MAC_PARAM_CIPHER, "AES-128-CBC", 16);
}
void ossl_hmac_sha256(benchmark::State &st)
{
	ossl_mac(st, "HMAC", OSSL_MAC_PARAM_DIGEST, "SHA256", 16);
}

void ossl_digest(benchmark::State &st, const EVP_MD *md)
{
	const size_t n = size_t(st.range(0));
	auto buf = buffer(n);
	EVP_MD_CTX *ctx = EVP_MD_CTX_new();
	uint8_t d[64];
	for (auto _ : st) {
		unsigned dl;
		EVP_DigestInit_ex(ctx, md, nullptr);
		EVP_DigestUpdate(ctx, buf.data(), n);
		EVP_DigestFinal_ex(ctx, d, &dl);
		benchmark::DoNotOptimize(d);
	}
	EVP_MD_CTX_free(ctx);
	finish(st, n);
}

void ossl_sha256(benchmark::State &st)
{
	ossl_digest(st, EVP_sha256());
}
void ossl_md5(benchmark::State &st)
{
	ossl_digest(st, EVP_md5());
}

constexpr int64_t MiB = 1 << 20;
constexpr int64_t KiB4 = 4096;

} // namespace

BENCHMARK(gcm_encrypt)->Arg(MiB)->Arg(KiB4);
BENCHMARK(ossl_gcm_encrypt)->Arg(MiB)->Arg(KiB4);
BENCHMARK(ccm_encrypt)->Arg(MiB);
BENCHMARK(ossl_ccm_encrypt)->Arg(MiB);
BENCHMARK(cmac)->Arg(MiB);
BENCHMARK(ossl_cmac)->Arg(MiB);
BENCHMARK(hmac_sha256)->Arg(MiB);
BENCHMARK(ossl_hmac_sha256)->Arg(MiB);
BENCHMARK(sha256)->Arg(MiB);
BENCHMARK(ossl_sha256)->Arg(MiB);
BENCHMARK(md5)->Arg(MiB);
BENCHMARK(ossl_md5)->Arg(MiB);

BENCHMARK_MAIN();

// netlogon_creds_aes_encrypt of 1 MiB (AES-128-CFB8, zero IV, the session
// key) against OpenSSL's EVP aes-128-cfb8 with the same key in the same
// run; compare bytes_per_second.
#include <benchmark/benchmark.h>

#include <korvi/netlogon_creds.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

namespace {

constexpr size_t mib = 1 << 20;

std::vector<uint8_t> buffer(size_t n)
{
	std::vector<uint8_t> b(n);
	for (size_t i = 0; i < n; i++)
		b[i] = uint8_t(i * 131 + 7);
	return b;
}

const uint8_t session_key[16] = {0x06, 0x29, 0x83, 0x8a, 0x6b, 0x78, 0x97, 0x45,
                                 0x55, 0xc8, 0x19, 0x41, 0xc5, 0x22, 0xe4, 0xa7};

void netlogon_aes_encrypt(benchmark::State &st)
{
	auto buf = buffer(mib);
	struct netlogon_creds_CredentialState creds = {};
	memcpy(creds.session_key, session_key, 16);
	creds.negotiate_flags = NETLOGON_NEG_SUPPORTS_AES;
	for (auto _ : st) {
		netlogon_creds_aes_encrypt(&creds, buf.data(), buf.size());
		benchmark::DoNotOptimize(buf.data());
	}
	st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(mib));
}
BENCHMARK(netlogon_aes_encrypt)->Unit(benchmark::kMillisecond);

void ossl_aes_128_cfb8(benchmark::State &st)
{
	auto buf = buffer(mib);
	std::vector<uint8_t> out(mib);
	const uint8_t iv[16] = {0};
	EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
	for (auto _ : st) {
		int n = 0;
		EVP_EncryptInit_ex(ctx, EVP_aes_128_cfb8(), nullptr, session_key, iv);
		EVP_EncryptUpdate(ctx, out.data(), &n, buf.data(), int(buf.size()));
		benchmark::DoNotOptimize(out.data());
	}
	EVP_CIPHER_CTX_free(ctx);
	st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(mib));
}
BENCHMARK(ossl_aes_128_cfb8)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();

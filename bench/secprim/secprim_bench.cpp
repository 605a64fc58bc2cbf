// netlogon_creds_aes_encrypt of 1 MiB (AES-128-CFB8, zero IV, the session
// key) against OpenSSL's EVP aes-128-cfb8 with the same key in the same
// run, by throughput; both sides first encrypt the same buffer and must
// give the same bytes.
#include "bench/common/pair.h"

#include <korvi/netlogon_creds.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

using korvi::bench::batch;
using korvi::bench::pair_case;
using korvi::bench::ratio_kind;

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

struct state {
	struct netlogon_creds_CredentialState creds = {};
	EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
	std::vector<uint8_t> ours = buffer(mib), in = buffer(mib), out = std::vector<uint8_t>(mib);

	state()
	{
		memcpy(creds.session_key, session_key, 16);
		creds.negotiate_flags = NETLOGON_NEG_SUPPORTS_AES;
	}
	~state() { EVP_CIPHER_CTX_free(ctx); }

	void korvi(uint8_t *p, size_t n) { netlogon_creds_aes_encrypt(&creds, p, n); }

	void openssl(const uint8_t *p, uint8_t *o, size_t n)
	{
		const uint8_t iv[16] = {0};
		int len = 0;
		EVP_EncryptInit_ex(ctx, EVP_aes_128_cfb8(), nullptr, session_key, iv);
		EVP_EncryptUpdate(ctx, o, &len, p, int(n));
	}
};

KORVI_BENCH_PAIR("netlogon_aes_cfb8/1MiB", [] {
	auto s = std::make_shared<state>();
	pair_case c;
	c.kind = ratio_kind::throughput;
	c.bytes = mib;
	// Measures 1.44x libcrypto's aes-128-cfb8 here; at 0.8x a path twice
	// as slow (0.72x) missed by a tenth, too close on a loaded host, so 1x.
	c.target = 1.0;
	c.keep = s;
	c.check = [s] {
		std::vector<uint8_t> a = buffer(mib), b(mib);
		s->korvi(a.data(), a.size());
		s->openssl(s->in.data(), b.data(), b.size());
		return a == b ? std::string() : std::string("ciphertexts differ");
	};
	c.ours = batch("korvi", [s] {
		s->korvi(s->ours.data(), s->ours.size());
		benchmark::DoNotOptimize(s->ours.data());
	});
	c.base = batch("openssl", [s] {
		s->openssl(s->in.data(), s->out.data(), s->out.size());
		benchmark::DoNotOptimize(s->out.data());
	});
	return c;
});

} // namespace

KORVI_BENCH_MAIN();

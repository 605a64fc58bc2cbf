// Seal plus unseal of a 64 KiB PDU: NTLMSSP (RC4 + HMAC-MD5, NTLM2 form
// with key exchange) and schannel with AES (CFB8 + HMAC-SHA256), against
// OpenSSL's libcrypto computing the same composition in the same run;
// compare bytes_per_second of each pair.
#include <benchmark/benchmark.h>

#include <korvi/gen/ndr_schannel.h>
#include <korvi/gensec.h>
#include <korvi/param.h>

#include <openssl/aes.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/md5.h>
#include <openssl/rc4.h>

#include <cstring>
#include <vector>

#include "auth/gensec_internal.h"
#include "auth/ntlmssp/ntlmssp_private.h"

namespace {

constexpr size_t kPdu = 64 * 1024;

std::vector<uint8_t> buffer(size_t n)
{
	std::vector<uint8_t> b(n);
	for (size_t i = 0; i < n; i++)
		b[i] = uint8_t(i * 131 + 7);
	return b;
}

const uint8_t kKey[16] = {0x06, 0x29, 0x83, 0x8a, 0x6b, 0x78, 0x97, 0x45,
                          0x55, 0xc8, 0x19, 0x41, 0xc5, 0x22, 0xe4, 0xa7};

using namespace korvi::auth::ntlmssp;

struct ntlmssp_state *ntlm_state(HPOOL_CTX *mem, enum ntlmssp_role role)
{
	struct ntlmssp_state *st = hpool_zero(mem, struct ntlmssp_state);
	st->role = role;
	st->neg_flags = NTLMSSP_NEGOTIATE_SIGN | NTLMSSP_NEGOTIATE_SEAL | NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY |
	                NTLMSSP_NEGOTIATE_KEY_EXCH | NTLMSSP_NEGOTIATE_128;
	st->session_key = data_blob_hpool(st, kKey, 16);
	ntlmssp_sign_init(st);
	return st;
}

void ntlmssp_seal_unseal(benchmark::State &state)
{
	HPOOL_CTX *mem = hpool_init("bench");
	struct ntlmssp_state *c = ntlm_state(mem, NTLMSSP_CLIENT), *s = ntlm_state(mem, NTLMSSP_SERVER);
	auto pdu = buffer(kPdu);
	HPOOL_CTX *sigs = hpool_new(mem);
	for (auto _ : state) {
		DATA_BLOB sig;
		ntlmssp_seal_packet(c, sigs, pdu.data(), pdu.size(), pdu.data(), pdu.size(), &sig);
		if (!NT_STATUS_IS_OK(ntlmssp_unseal_packet(s, pdu.data(), pdu.size(), pdu.data(), pdu.size(), &sig)))
			state.SkipWithError("unseal failed");
		hpool_free_children(sigs);
	}
	state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPdu));
	hpool_free(mem);
}
BENCHMARK(ntlmssp_seal_unseal)->Unit(benchmark::kMicrosecond);

// The same composition: HMAC-MD5(sign key, seq || pdu), RC4 over the data,
// RC4 over the checksum; then the receiver's RC4, HMAC-MD5 and comparison.
void ossl_ntlmssp_seal_unseal(benchmark::State &state)
{
	auto pdu = buffer(kPdu);
	uint8_t sign_key[16], seal_key[16];
	MD5(kKey, 16, sign_key);
	MD5(sign_key, 16, seal_key);
	RC4_KEY send, recv;
	RC4_set_key(&send, 16, seal_key);
	RC4_set_key(&recv, 16, seal_key);
	uint32_t seq_s = 0, seq_r = 0;
	for (auto _ : state) {
		uint8_t seq[4], mac[16], sig[16];
		unsigned len = 0;
		memcpy(seq, &seq_s, 4);
		seq_s++;
		HMAC_CTX *h = HMAC_CTX_new();
		HMAC_Init_ex(h, sign_key, 16, EVP_md5(), nullptr);
		HMAC_Update(h, seq, 4);
		HMAC_Update(h, pdu.data(), pdu.size());
		HMAC_Final(h, mac, &len);
		RC4(&send, pdu.size(), pdu.data(), pdu.data());
		RC4(&send, 8, mac, sig + 4);
		RC4(&recv, pdu.size(), pdu.data(), pdu.data());
		memcpy(seq, &seq_r, 4);
		seq_r++;
		HMAC_Init_ex(h, sign_key, 16, EVP_md5(), nullptr);
		HMAC_Update(h, seq, 4);
		HMAC_Update(h, pdu.data(), pdu.size());
		HMAC_Final(h, mac, &len);
		uint8_t check[8];
		RC4(&recv, 8, mac, check);
		if (memcmp(check, sig + 4, 8) != 0)
			state.SkipWithError("mismatch");
		HMAC_CTX_free(h);
	}
	state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPdu));
}
BENCHMARK(ossl_ntlmssp_seal_unseal)->Unit(benchmark::kMicrosecond);

struct netlogon_creds_CredentialState g_nc;

NTSTATUS lookup(HPOOL_CTX *mem, struct loadparm_context *, const char *, struct netlogon_creds_CredentialState **out)
{
	*out = (struct netlogon_creds_CredentialState *)hpool_memdup(mem, &g_nc, sizeof(g_nc));
	return NT_STATUS_OK;
}

void schannel_aes_seal_unseal(benchmark::State &state)
{
	HPOOL_CTX *mem = hpool_init("bench");
	struct loadparm_context *lp = loadparm_init(mem);
	struct gensec_settings *settings = lpcfg_gensec_settings(mem, lp);
	gensec_init();
	g_nc.negotiate_flags = 0x01000000;
	memcpy(g_nc.session_key, kKey, 16);
	g_nc.secure_channel_type = (enum netr_SchannelType)2;
	g_nc.computer_name = "WKS1";
	korvi::auth::set_schannel_creds_hook(lookup);
	struct cli_credentials *creds = cli_credentials_init(mem);
	cli_credentials_set_domain(creds, lpcfg_workgroup(lp), OBTAINED_SPECIFIED);
	cli_credentials_set_netlogon_creds(creds, &g_nc);
	struct gensec_security *c = nullptr, *s = nullptr;
	gensec_client_start(mem, &c, settings);
	gensec_set_credentials(c, creds);
	gensec_server_start(mem, settings, nullptr, &s);
	gensec_start_mech_by_authtype(c, 68, 6);
	gensec_start_mech_by_authtype(s, 68, 6);
	DATA_BLOB a, b;
	gensec_update(c, mem, data_blob_null, &a);
	gensec_update(s, mem, a, &b);
	gensec_update(c, mem, b, &a);
	auto pdu = buffer(kPdu);
	HPOOL_CTX *sigs = hpool_new(mem);
	for (auto _ : state) {
		DATA_BLOB sig;
		gensec_seal_packet(c, sigs, pdu.data(), pdu.size(), pdu.data(), pdu.size(), &sig);
		if (!NT_STATUS_IS_OK(gensec_unseal_packet(s, pdu.data(), pdu.size(), pdu.data(), pdu.size(), &sig)))
			state.SkipWithError("unseal failed");
		// The server's reply would take the next number: keep both in step.
		gensec_seal_packet(s, sigs, pdu.data(), 0, pdu.data(), 0, &sig);
		gensec_unseal_packet(c, pdu.data(), 0, pdu.data(), 0, &sig);
		hpool_free_children(sigs);
	}
	state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPdu));
	hpool_free(mem);
}
BENCHMARK(schannel_aes_seal_unseal)->Unit(benchmark::kMicrosecond);

// HMAC-SHA256 over header, confounder and data, AES-128-CFB8 over
// confounder and data and over the sequence block; then the receiver's
// decryption and HMAC.
void ossl_schannel_aes_seal_unseal(benchmark::State &state)
{
	auto pdu = buffer(kPdu);
	uint8_t xkey[16];
	for (int i = 0; i < 16; i++)
		xkey[i] = kKey[i] ^ 0xf0;
	EVP_CIPHER_CTX *e = EVP_CIPHER_CTX_new();
	for (auto _ : state) {
		uint8_t hdr[8] = {0x13, 0, 0x1a, 0, 0xff, 0xff, 0, 0}, conf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
		uint8_t seq[8] = {0, 0, 0, 0, 0x80, 0, 0, 0}, iv[16], mac[32], check[32];
		unsigned len = 0;
		int n = 0;
		HMAC_CTX *h = HMAC_CTX_new();
		HMAC_Init_ex(h, kKey, 16, EVP_sha256(), nullptr);
		HMAC_Update(h, hdr, 8);
		HMAC_Update(h, conf, 8);
		HMAC_Update(h, pdu.data(), pdu.size());
		HMAC_Final(h, mac, &len);
		memcpy(iv, seq, 8);
		memcpy(iv + 8, seq, 8);
		EVP_EncryptInit_ex(e, EVP_aes_128_cfb8(), nullptr, xkey, iv);
		EVP_EncryptUpdate(e, conf, &n, conf, 8);
		EVP_EncryptUpdate(e, pdu.data(), &n, pdu.data(), int(pdu.size()));
		memcpy(iv, mac, 8);
		memcpy(iv + 8, mac, 8);
		EVP_EncryptInit_ex(e, EVP_aes_128_cfb8(), nullptr, kKey, iv);
		EVP_EncryptUpdate(e, seq, &n, seq, 8);
		memcpy(iv, "\0\0\0\0\x80\0\0\0\0\0\0\0\x80\0\0\0", 16);
		EVP_DecryptInit_ex(e, EVP_aes_128_cfb8(), nullptr, xkey, iv);
		EVP_DecryptUpdate(e, conf, &n, conf, 8);
		EVP_DecryptUpdate(e, pdu.data(), &n, pdu.data(), int(pdu.size()));
		HMAC_Init_ex(h, kKey, 16, EVP_sha256(), nullptr);
		HMAC_Update(h, hdr, 8);
		HMAC_Update(h, conf, 8);
		HMAC_Update(h, pdu.data(), pdu.size());
		HMAC_Final(h, check, &len);
		if (memcmp(check, mac, 8) != 0)
			state.SkipWithError("mismatch");
		HMAC_CTX_free(h);
	}
	EVP_CIPHER_CTX_free(e);
	state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPdu));
}
BENCHMARK(ossl_schannel_aes_seal_unseal)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();

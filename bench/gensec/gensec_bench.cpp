// Seal plus unseal of a 64 KiB PDU: NTLMSSP (RC4 + HMAC-MD5, NTLM2 form
// with key exchange) and schannel with AES (CFB8 + HMAC-SHA256), against
// OpenSSL's libcrypto computing the same composition in the same run, by
// throughput. Before timing, both sides seal the same PDU and must give the
// same sealed bytes and signature (schannel's confounder is random: the
// baseline takes the one our signature carries).
#include "bench/common/pair.h"

#include <korvi/gen/ndr_schannel.h>
#include <korvi/gensec.h>
#include <korvi/param.h>
#include <korvi/status.h>

#include <openssl/aes.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/md5.h>
#include <openssl/rc4.h>

#include <cstring>
#include <memory>
#include <vector>

#include "auth/gensec_internal.h"
#include "auth/ntlmssp/ntlmssp_private.h"

namespace {

using korvi::bench::batch;
using korvi::bench::pair_case;
using korvi::bench::ratio_kind;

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

// A 64 KiB seal-and-unseal case by throughput, both sides' state kept.
template <class Ours, class Base>
pair_case seal_case(std::shared_ptr<Ours> ours, std::shared_ptr<Base> base)
{
	pair_case c;
	c.kind = ratio_kind::throughput;
	c.bytes = kPdu;
	c.keep = std::make_shared<std::pair<std::shared_ptr<Ours>, std::shared_ptr<Base>>>(ours, base);
	return c;
}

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

struct ntlm_pair {
	HPOOL_CTX *mem = hpool_init("bench");
	struct ntlmssp_state *c = ntlm_state(mem, NTLMSSP_CLIENT), *s = ntlm_state(mem, NTLMSSP_SERVER);
	HPOOL_CTX *sigs = hpool_new(mem);
	~ntlm_pair() { hpool_free(mem); }
};

// The same composition: the client-to-server keys from the session key,
// HMAC-MD5(sign key, seq || pdu), RC4 over the data, RC4 over the
// checksum; then the receiver's RC4, HMAC-MD5 and comparison.
struct ossl_ntlm {
	uint8_t sign_key[16];
	RC4_KEY send, recv;
	uint32_t seq_s = 0, seq_r = 0;
	HMAC_CTX *h = HMAC_CTX_new();

	ossl_ntlm()
	{
		static const char sign[] = "session key to client-to-server signing key magic constant";
		static const char seal[] = "session key to client-to-server sealing key magic constant";
		uint8_t seal_key[16];
		MD5_CTX m;
		MD5_Init(&m);
		MD5_Update(&m, kKey, 16);
		MD5_Update(&m, sign, sizeof(sign));
		MD5_Final(sign_key, &m);
		MD5_Init(&m);
		MD5_Update(&m, kKey, 16);
		MD5_Update(&m, seal, sizeof(seal));
		MD5_Final(seal_key, &m);
		RC4_set_key(&send, 16, seal_key);
		RC4_set_key(&recv, 16, seal_key);
	}
	~ossl_ntlm() { HMAC_CTX_free(h); }

	void mac(uint32_t seq, const uint8_t *p, size_t n, uint8_t out[16])
	{
		uint8_t s[4] = {uint8_t(seq), uint8_t(seq >> 8), uint8_t(seq >> 16), uint8_t(seq >> 24)};
		unsigned len = 0;
		HMAC_Init_ex(h, sign_key, 16, EVP_md5(), nullptr);
		HMAC_Update(h, s, 4);
		HMAC_Update(h, p, n);
		HMAC_Final(h, out, &len);
	}

	void seal(uint8_t *p, size_t n, uint8_t sig[16])
	{
		uint8_t m[16];
		mac(seq_s, p, n, m);
		RC4(&send, n, p, p);
		sig[0] = 1, sig[1] = sig[2] = sig[3] = 0;
		RC4(&send, 8, m, sig + 4);
		memcpy(sig + 12, &seq_s, 4);
		seq_s++;
	}

	bool unseal(uint8_t *p, size_t n, const uint8_t sig[16])
	{
		uint8_t m[16], check[8];
		RC4(&recv, n, p, p);
		mac(seq_r++, p, n, m);
		RC4(&recv, 8, m, check);
		return memcmp(check, sig + 4, 8) == 0;
	}
};

KORVI_BENCH_PAIR("ntlmssp_seal_unseal/64KiB", [] {
	auto k = std::make_shared<ntlm_pair>();
	auto o = std::make_shared<ossl_ntlm>();
	auto pdu = std::make_shared<std::vector<uint8_t>>(buffer(kPdu));
	pair_case c = seal_case(k, o);
	c.target = 0.7; // RC4 + HMAC-MD5 at least 0.7x libcrypto's same composition
	c.check = [] {
		ntlm_pair fresh;
		ossl_ntlm base;
		std::vector<uint8_t> a = buffer(kPdu), b = buffer(kPdu);
		DATA_BLOB sig;
		uint8_t bsig[16];
		if (!NT_STATUS_IS_OK(ntlmssp_seal_packet(fresh.c, fresh.sigs, a.data(), a.size(), a.data(), a.size(), &sig)))
			return std::string("korvi failed to seal");
		base.seal(b.data(), b.size(), bsig);
		if (a != b)
			return std::string("sealed data differ");
		if (sig.length != 16 || memcmp(sig.data, bsig, 16) != 0)
			return std::string("signatures differ");
		return std::string();
	};
	c.ours = batch("korvi", [k, pdu] {
		DATA_BLOB sig;
		ntlmssp_seal_packet(k->c, k->sigs, pdu->data(), pdu->size(), pdu->data(), pdu->size(), &sig);
		if (!NT_STATUS_IS_OK(ntlmssp_unseal_packet(k->s, pdu->data(), pdu->size(), pdu->data(), pdu->size(), &sig)))
			abort();
		hpool_free_children(k->sigs);
	});
	c.base = batch("openssl", [o, pdu] {
		uint8_t sig[16];
		o->seal(pdu->data(), pdu->size(), sig);
		if (!o->unseal(pdu->data(), pdu->size(), sig))
			abort();
	});
	return c;
});

struct netlogon_creds_CredentialState g_nc;

NTSTATUS lookup(HPOOL_CTX *mem, struct loadparm_context *, const char *, struct netlogon_creds_CredentialState **out)
{
	*out = (struct netlogon_creds_CredentialState *)hpool_memdup(mem, &g_nc, sizeof(g_nc));
	return NT_STATUS_OK;
}

// A client and a server schannel context with AES over the same session
// key, their first messages exchanged.
struct schannel_pair {
	HPOOL_CTX *mem = hpool_init("bench");
	struct gensec_security *c = nullptr, *s = nullptr;
	HPOOL_CTX *sigs = nullptr;

	schannel_pair()
	{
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
		gensec_client_start(mem, &c, settings);
		gensec_set_credentials(c, creds);
		gensec_server_start(mem, settings, nullptr, &s);
		gensec_start_mech_by_authtype(c, 68, 6);
		gensec_start_mech_by_authtype(s, 68, 6);
		DATA_BLOB a, b;
		gensec_update(c, mem, data_blob_null, &a);
		gensec_update(s, mem, a, &b);
		gensec_update(c, mem, b, &a);
		sigs = hpool_new(mem);
	}
	~schannel_pair() { hpool_free(mem); }
};

// HMAC-SHA256 over header, confounder and data, AES-128-CFB8 over
// confounder and data and over the sequence block; then the receiver's
// decryption and HMAC. The signature is laid out as schannel's with AES:
// header, sequence, checksum, confounder, then 24 zero bytes (56 in all).
struct ossl_schannel {
	uint8_t xkey[16];
	EVP_CIPHER_CTX *e = EVP_CIPHER_CTX_new();
	HMAC_CTX *h = HMAC_CTX_new();
	static constexpr uint8_t hdr[8] = {0x13, 0, 0x1a, 0, 0xff, 0xff, 0, 0};

	ossl_schannel()
	{
		for (int i = 0; i < 16; i++)
			xkey[i] = kKey[i] ^ 0xf0;
	}
	~ossl_schannel()
	{
		EVP_CIPHER_CTX_free(e);
		HMAC_CTX_free(h);
	}

	void cfb8(bool enc, const uint8_t key[16], const uint8_t iv8[8], uint8_t *p, size_t n)
	{
		uint8_t iv[16];
		int len = 0;
		memcpy(iv, iv8, 8);
		memcpy(iv + 8, iv8, 8);
		EVP_CipherInit_ex(e, EVP_aes_128_cfb8(), nullptr, key, iv, enc ? 1 : 0);
		EVP_CipherUpdate(e, p, &len, p, int(n));
	}

	void mac(const uint8_t conf[8], const uint8_t *p, size_t n, uint8_t out[32])
	{
		unsigned len = 0;
		HMAC_Init_ex(h, kKey, 16, EVP_sha256(), nullptr);
		HMAC_Update(h, hdr, 8);
		HMAC_Update(h, conf, 8);
		HMAC_Update(h, p, n);
		HMAC_Final(h, out, &len);
	}

	// One CFB8 stream over confounder then data, as the sender keeps it.
	void crypt_data(bool enc, const uint8_t seq[8], uint8_t conf[8], uint8_t *p, size_t n)
	{
		uint8_t iv[16];
		int len = 0;
		memcpy(iv, seq, 8);
		memcpy(iv + 8, seq, 8);
		EVP_CipherInit_ex(e, EVP_aes_128_cfb8(), nullptr, xkey, iv, enc ? 1 : 0);
		EVP_CipherUpdate(e, conf, &len, conf, 8);
		EVP_CipherUpdate(e, p, &len, p, int(n));
	}

	void seal(uint8_t *p, size_t n, const uint8_t conf_in[8], const uint8_t seq_in[8], uint8_t sig[56])
	{
		uint8_t conf[8], seq[8], m[32];
		memcpy(conf, conf_in, 8);
		memcpy(seq, seq_in, 8);
		mac(conf, p, n, m);
		crypt_data(true, seq, conf, p, n);
		cfb8(true, kKey, m, seq, 8);
		memcpy(sig, hdr, 8);
		memcpy(sig + 8, seq, 8);
		memcpy(sig + 16, m, 8);
		memcpy(sig + 24, conf, 8);
		memset(sig + 32, 0, 24);
	}

	bool unseal(uint8_t *p, size_t n, const uint8_t sig[56])
	{
		uint8_t conf[8], seq[8], m[32];
		memcpy(seq, sig + 8, 8);
		cfb8(false, kKey, sig + 16, seq, 8);
		memcpy(conf, sig + 24, 8);
		crypt_data(false, seq, conf, p, n);
		mac(conf, p, n, m);
		return memcmp(m, sig + 16, 8) == 0;
	}
};

KORVI_BENCH_PAIR("schannel_aes_seal_unseal/64KiB", [] {
	auto k = std::make_shared<schannel_pair>();
	auto o = std::make_shared<ossl_schannel>();
	auto pdu = std::make_shared<std::vector<uint8_t>>(buffer(kPdu));
	pair_case c = seal_case(k, o);
	// CFB8 + HMAC-SHA256 against libcrypto's same composition measures
	// 2.5x here; a seal twice as slow misses 1.7x.
	c.target = 1.7;
	c.check = [] {
		schannel_pair fresh;
		ossl_schannel base;
		std::vector<uint8_t> a = buffer(kPdu), b = buffer(kPdu);
		DATA_BLOB sig;
		NTSTATUS st = gensec_seal_packet(fresh.c, fresh.sigs, a.data(), a.size(), a.data(), a.size(), &sig);
		if (!NT_STATUS_IS_OK(st) || sig.length != 56)
			return std::string("korvi failed to seal: ") + nt_errstr(st) + ", " + std::to_string(sig.length) +
			       " signature bytes";
		// The confounder and sequence our signature carries, recovered by
		// the baseline's own decryption, then its own seal of the PDU.
		uint8_t seq[8], conf[8], bsig[56];
		memcpy(seq, sig.data + 8, 8);
		base.cfb8(false, kKey, sig.data + 16, seq, 8);
		memcpy(conf, sig.data + 24, 8);
		uint8_t none = 0;
		base.crypt_data(false, seq, conf, &none, 0);
		base.seal(b.data(), b.size(), conf, seq, bsig);
		if (a != b)
			return std::string("sealed data differ");
		if (memcmp(sig.data, bsig, 56) != 0)
			return std::string("signatures differ");
		return std::string();
	};
	c.ours = batch("korvi", [k, pdu] {
		DATA_BLOB sig;
		gensec_seal_packet(k->c, k->sigs, pdu->data(), pdu->size(), pdu->data(), pdu->size(), &sig);
		if (!NT_STATUS_IS_OK(gensec_unseal_packet(k->s, pdu->data(), pdu->size(), pdu->data(), pdu->size(), &sig)))
			abort();
		// The server's reply would take the next number: keep both in step.
		gensec_seal_packet(k->s, k->sigs, pdu->data(), 0, pdu->data(), 0, &sig);
		gensec_unseal_packet(k->c, pdu->data(), 0, pdu->data(), 0, &sig);
		hpool_free_children(k->sigs);
	});
	c.base = batch("openssl", [o, pdu] {
		static const uint8_t conf[8] = {1, 2, 3, 4, 5, 6, 7, 8}, seq[8] = {0, 0, 0, 0, 0x80, 0, 0, 0};
		uint8_t sig[56];
		o->seal(pdu->data(), pdu->size(), conf, seq, sig);
		if (!o->unseal(pdu->data(), pdu->size(), sig))
			abort();
	});
	return c;
});

} // namespace

KORVI_BENCH_MAIN();

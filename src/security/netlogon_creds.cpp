// The netlogon credential chain: session key from the two challenges and
// the machine password hash, the 8-byte credentials both sides advance in
// step, authenticators, and the data ciphers over the session key.
#include <korvi/netlogon_creds.h>

#include <korvi/crypto.h>
#include <korvi/debug.h>
#include <korvi/hpool.h>

#include <cstring>
#include <ctime>

#include "crypto/bytes.h"
#include "security/security_internal.h"
#include "os/narrow.h"
#include "os/wrap.h"

using korvi::crypto::load_le32;
using korvi::crypto::store_le32;

namespace {

uint32_t now_seconds()
{
	return korvi::low_bits<uint32_t>(time(nullptr));
}

bool aes_flag(const struct netlogon_creds_CredentialState *creds)
{
	return (creds->negotiate_flags & NETLOGON_NEG_SUPPORTS_AES) != 0;
}

void aes_cfb8(const uint8_t key[16], uint8_t *data, size_t len, bool enc)
{
	aes_key_schedule ks;
	uint8_t iv[16] = {0};
	korvi_AES_set_encrypt_key(key, 128, &ks);
	korvi_AES_cfb8_encrypt(data, data, len, &ks, iv, enc ? 1 : 0);
	burn(&ks, sizeof(ks));
	burn(iv, sizeof(iv));
}

void cred_cipher(const struct netlogon_creds_CredentialState *creds, const struct netr_Credential *in,
                 struct netr_Credential *out)
{
	if (aes_flag(creds)) {
		memcpy(out->data, in->data, 8);
		aes_cfb8(creds->session_key, out->data, 8, true);
	} else {
		des_crypt112(out->data, in->data, creds->session_key, 1);
	}
}

void init_session_key(struct netlogon_creds_CredentialState *creds, const struct netr_Credential *client_challenge,
                      const struct netr_Credential *server_challenge, const struct samr_Password *machine_password)
{
	memset(creds->session_key, 0, sizeof(creds->session_key));
	if (aes_flag(creds)) {
		hmac_sha256_context ctx;
		uint8_t digest[32];
		hmac_sha256_init(machine_password->hash, 16, &ctx);
		hmac_sha256_update(client_challenge->data, 8, &ctx);
		hmac_sha256_update(server_challenge->data, 8, &ctx);
		hmac_sha256_final(digest, &ctx);
		memcpy(creds->session_key, digest, 16);
		burn(digest, sizeof(digest));
		burn(&ctx, sizeof(ctx));
	} else if (creds->negotiate_flags & NETLOGON_NEG_STRONG_KEYS) {
		static const uint8_t zero[4] = {0};
		md5_context md5;
		uint8_t tmp[16];
		MD5Init(&md5);
		MD5Update(&md5, zero, 4);
		MD5Update(&md5, client_challenge->data, 8);
		MD5Update(&md5, server_challenge->data, 8);
		MD5Final(tmp, &md5);
		hmac_md5_context ctx;
		hmac_md5_init_rfc2104(machine_password->hash, 16, &ctx);
		hmac_md5_update(tmp, 16, &ctx);
		hmac_md5_final(creds->session_key, &ctx);
		burn(tmp, sizeof(tmp));
		burn(&md5, sizeof(md5));
		burn(&ctx, sizeof(ctx));
	} else {
		uint8_t sum2[8];
		store_le32(sum2, korvi::wrap_add(load_le32(client_challenge->data), load_le32(server_challenge->data)));
		store_le32(sum2 + 4, korvi::wrap_add(load_le32(client_challenge->data + 4), load_le32(server_challenge->data + 4)));
		des_crypt128(creds->session_key, sum2, machine_password->hash);
		burn(sum2, sizeof(sum2));
	}
}

void first_step(struct netlogon_creds_CredentialState *creds, const struct netr_Credential *client_challenge,
                const struct netr_Credential *server_challenge)
{
	cred_cipher(creds, client_challenge, &creds->client);
	cred_cipher(creds, server_challenge, &creds->server);
	creds->seed = creds->client;
}

void creds_step(struct netlogon_creds_CredentialState *creds)
{
	struct netr_Credential time_cred;
	// the seed is the chain's secret state: it is never logged
	DEBUG(5, ("creds_step: sequence %08x\n", creds->sequence));
	store_le32(time_cred.data, korvi::wrap_add(load_le32(creds->seed.data), creds->sequence));
	memcpy(time_cred.data + 4, creds->seed.data + 4, 4);
	cred_cipher(creds, &time_cred, &creds->client);
	DEBUG(5, ("\tCLIENT      %08x:%08x\n", load_le32(creds->client.data), load_le32(creds->client.data + 4)));
	store_le32(time_cred.data, korvi::wrap_add(load_le32(creds->seed.data), korvi::wrap_add<uint32_t>(creds->sequence, 1)));
	memcpy(time_cred.data + 4, creds->seed.data + 4, 4);
	cred_cipher(creds, &time_cred, &creds->server);
	DEBUG(5, ("\tSERVER      %08x:%08x\n", load_le32(creds->server.data), load_le32(creds->server.data + 4)));
	creds->seed = time_cred;
	burn(&time_cred, sizeof(time_cred));
}

struct netlogon_creds_CredentialState *alloc_state(HPOOL_CTX *mem_ctx, const char *client_account,
                                                   const char *client_computer_name,
                                                   enum netr_SchannelType secure_channel_type, uint32_t negotiate_flags)
{
	auto *creds = hpool_zero(mem_ctx, struct netlogon_creds_CredentialState);
	if (creds == nullptr) {
		return nullptr;
	}
	creds->negotiate_flags = negotiate_flags;
	creds->secure_channel_type = secure_channel_type;
	creds->computer_name = hpool_strdup(creds, client_computer_name ? client_computer_name : "");
	creds->account_name = hpool_strdup(creds, client_account ? client_account : "");
	if (creds->computer_name == nullptr || creds->account_name == nullptr) {
		hpool_free(creds);
		return nullptr;
	}
	return creds;
}

// An 8-byte LM key or a 16-byte hash, encrypted or decrypted where it lies;
// the copy on the stack is wiped.
void des_in_place(uint8_t *buf, size_t len, const uint8_t *session_key, int forward)
{
	uint8_t tmp[16];
	if (len == 8) {
		des_crypt56(tmp, buf, session_key, forward);
	} else {
		des_crypt112_16(tmp, buf, session_key, forward);
	}
	memcpy(buf, tmp, len);
	burn(tmp, sizeof(tmp));
}

} // namespace

void netlogon_creds_des_encrypt_LMKey(struct netlogon_creds_CredentialState *creds,
                                      struct netr_LMSessionKey *key) noexcept
{
	des_in_place(key->key, sizeof(key->key), creds->session_key, 1);
}

void netlogon_creds_des_decrypt_LMKey(struct netlogon_creds_CredentialState *creds,
                                      struct netr_LMSessionKey *key) noexcept
{
	des_in_place(key->key, sizeof(key->key), creds->session_key, 0);
}

void netlogon_creds_des_encrypt(struct netlogon_creds_CredentialState *creds, struct samr_Password *pass) noexcept
{
	des_in_place(pass->hash, sizeof(pass->hash), creds->session_key, 1);
}

void netlogon_creds_des_decrypt(struct netlogon_creds_CredentialState *creds, struct samr_Password *pass) noexcept
{
	des_in_place(pass->hash, sizeof(pass->hash), creds->session_key, 0);
}

void netlogon_creds_arcfour_crypt(struct netlogon_creds_CredentialState *creds, uint8_t *data, size_t len) noexcept
{
	DATA_BLOB session_key = {creds->session_key, 16};
	// a length beyond the cipher's int range is done in pieces
	arcfour_sbox state;
	arcfour_init(&state, &session_key);
	while (len > 0) {
		int32_t n = len > 0x40000000 ? 0x40000000 : (int32_t)len;
		arcfour_crypt_sbox(&state, data, n);
		data += n;
		len -= (size_t)n;
	}
	burn(&state, sizeof(state));
}

void netlogon_creds_aes_encrypt(struct netlogon_creds_CredentialState *creds, uint8_t *data, size_t len) noexcept
{
	aes_cfb8(creds->session_key, data, len, true);
}

void netlogon_creds_aes_decrypt(struct netlogon_creds_CredentialState *creds, uint8_t *data, size_t len) noexcept
{
	aes_cfb8(creds->session_key, data, len, false);
}

struct netlogon_creds_CredentialState *
netlogon_creds_client_init(HPOOL_CTX *mem_ctx, const char *client_account, const char *client_computer_name,
                           enum netr_SchannelType secure_channel_type, const struct netr_Credential *client_challenge,
                           const struct netr_Credential *server_challenge, const struct samr_Password *machine_password,
                           struct netr_Credential *initial_credential, uint32_t negotiate_flags) noexcept
{
	if (client_challenge == nullptr || server_challenge == nullptr || machine_password == nullptr ||
	    initial_credential == nullptr) {
		return nullptr;
	}
	auto *creds = alloc_state(mem_ctx, client_account, client_computer_name, secure_channel_type, negotiate_flags);
	if (creds == nullptr) {
		return nullptr;
	}
	creds->sequence = now_seconds();
	init_session_key(creds, client_challenge, server_challenge, machine_password);
	first_step(creds, client_challenge, server_challenge);
	*initial_credential = creds->client;
	return creds;
}

struct netlogon_creds_CredentialState *netlogon_creds_client_init_session_key(HPOOL_CTX *mem_ctx,
                                                                              const uint8_t session_key[16]) noexcept
{
	auto *creds = hpool_zero(mem_ctx, struct netlogon_creds_CredentialState);
	if (creds == nullptr || session_key == nullptr) {
		hpool_free(creds);
		return nullptr;
	}
	memcpy(creds->session_key, session_key, 16);
	return creds;
}

void netlogon_creds_client_authenticator(struct netlogon_creds_CredentialState *creds,
                                         struct netr_Authenticator *next) noexcept
{
	uint32_t t32n = now_seconds();
	creds->sequence += 2;
	if (t32n > creds->sequence) {
		creds->sequence = t32n;
	} else if (creds->sequence - t32n > 0x7FFFFFFE) {
		// the counter ran ahead of the clock and wrapped
		creds->sequence = t32n;
	}
	creds_step(creds);
	next->cred = creds->client;
	next->timestamp = (time_t)creds->sequence;
}

bool netlogon_creds_client_check(struct netlogon_creds_CredentialState *creds,
                                 const struct netr_Credential *received_credentials) noexcept
{
	if (creds == nullptr || received_credentials == nullptr ||
	    !ct_equal(received_credentials->data, creds->server.data, 8)) {
		DEBUG(2, ("netlogon_creds_client_check: credentials check failed\n"));
		return false;
	}
	return true;
}

struct netlogon_creds_CredentialState *
netlogon_creds_server_init(HPOOL_CTX *mem_ctx, const char *client_account, const char *client_computer_name,
                           enum netr_SchannelType secure_channel_type, const struct netr_Credential *client_challenge,
                           const struct netr_Credential *server_challenge, const struct samr_Password *machine_password,
                           const struct netr_Credential *credentials_in, struct netr_Credential *credentials_out,
                           uint32_t negotiate_flags) noexcept
{
	if (client_challenge == nullptr || server_challenge == nullptr || machine_password == nullptr ||
	    credentials_in == nullptr || credentials_out == nullptr) {
		return nullptr;
	}
	// a client credential whose first five bytes are all equal is the
	// signature of a zero-challenge attack: refuse it before any work
	bool all_same = true;
	for (int i = 1; i < 5; i++) {
		all_same = all_same && credentials_in->data[i] == credentials_in->data[0];
	}
	if (all_same) {
		DEBUG(2, ("netlogon_creds_server_init: client credential rejected\n"));
		return nullptr;
	}
	auto *creds = alloc_state(mem_ctx, client_account, client_computer_name, secure_channel_type, negotiate_flags);
	if (creds == nullptr) {
		return nullptr;
	}
	init_session_key(creds, client_challenge, server_challenge, machine_password);
	first_step(creds, client_challenge, server_challenge);
	if (!ct_equal(credentials_in->data, creds->client.data, 8)) {
		DEBUG(2, ("netlogon_creds_server_init: credentials check failed\n"));
		hpool_free(creds);
		return nullptr;
	}
	*credentials_out = creds->server;
	return creds;
}

NTSTATUS netlogon_creds_server_step_check(struct netlogon_creds_CredentialState *creds,
                                          const struct netr_Authenticator *received_authenticator,
                                          struct netr_Authenticator *return_authenticator) noexcept
{
	if (received_authenticator == nullptr || return_authenticator == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	if (creds == nullptr) {
		return NT_STATUS_ACCESS_DENIED;
	}
	creds->sequence = korvi::low_bits<uint32_t>(received_authenticator->timestamp);
	creds_step(creds);
	if (ct_equal(received_authenticator->cred.data, creds->client.data, 8)) {
		return_authenticator->cred = creds->server;
		return_authenticator->timestamp = 0;
		return NT_STATUS_OK;
	}
	memset(return_authenticator, 0, sizeof(*return_authenticator));
	return NT_STATUS_ACCESS_DENIED;
}

struct netlogon_creds_CredentialState *
netlogon_creds_copy(HPOOL_CTX *mem_ctx, const struct netlogon_creds_CredentialState *creds_in) noexcept
{
	if (creds_in == nullptr) {
		return nullptr;
	}
	auto *creds = hpool_zero(mem_ctx, struct netlogon_creds_CredentialState);
	if (creds == nullptr) {
		return nullptr;
	}
	creds->negotiate_flags = creds_in->negotiate_flags;
	memcpy(creds->session_key, creds_in->session_key, sizeof(creds->session_key));
	creds->sequence = creds_in->sequence;
	creds->seed = creds_in->seed;
	creds->client = creds_in->client;
	creds->server = creds_in->server;
	creds->secure_channel_type = creds_in->secure_channel_type;
	creds->computer_name = hpool_strdup(creds, creds_in->computer_name ? creds_in->computer_name : "");
	creds->account_name = hpool_strdup(creds, creds_in->account_name ? creds_in->account_name : "");
	if (creds->computer_name == nullptr || creds->account_name == nullptr) {
		hpool_free(creds);
		return nullptr;
	}
	if (creds_in->sid != nullptr) {
		creds->sid = hpool_zero(creds, struct dom_sid);
		if (creds->sid == nullptr) {
			hpool_free(creds);
			return nullptr;
		}
		*creds->sid = *creds_in->sid;
	}
	return creds;
}

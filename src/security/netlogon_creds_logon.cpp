// The secrets inside logon requests and validations, encrypted or decrypted
// in place under a secure channel's session key by the algorithm its flags
// chose, and the copy of a logon request that keeps the caller's own
// record unencrypted.
#include <korvi/netlogon_creds.h>

#include <korvi/hpool.h>

#include <cstring>

#include "security/security_internal.h"

namespace {

bool all_zero(const uint8_t *p, size_t n)
{
	uint8_t acc = 0;
	for (size_t i = 0; i < n; i++) {
		acc |= p[i];
	}
	return acc == 0;
}

enum class cipher {
	aes,
	rc4,
	des
};

cipher pick(const struct netlogon_creds_CredentialState *creds)
{
	if ((creds->negotiate_flags & NETLOGON_NEG_SUPPORTS_AES) != 0) {
		return cipher::aes;
	}
	if ((creds->negotiate_flags & NETLOGON_NEG_ARCFOUR) != 0) {
		return cipher::rc4;
	}
	return cipher::des;
}

// The stream ciphers: AES-CFB8 from a zero IV, or RC4 from a fresh key
// schedule, for every field on its own.
void stream(struct netlogon_creds_CredentialState *creds, cipher c, bool encrypt, uint8_t *data, size_t len)
{
	if (c == cipher::aes) {
		if (encrypt) {
			netlogon_creds_aes_encrypt(creds, data, len);
		} else {
			netlogon_creds_aes_decrypt(creds, data, len);
		}
	} else {
		netlogon_creds_arcfour_crypt(creds, data, len);
	}
}

void crypt_validation(struct netlogon_creds_CredentialState *creds, uint16_t level, union netr_Validation *validation,
                      bool encrypt)
{
	if (creds == nullptr || validation == nullptr) {
		return;
	}
	struct netr_SamBaseInfo *base = nullptr;
	switch (level) {
	case 2:
		base = validation->sam2 != nullptr ? &validation->sam2->base : nullptr;
		break;
	case 3:
		base = validation->sam3 != nullptr ? &validation->sam3->base : nullptr;
		break;
	default:
		// Level 6 travels only under a sealed pipe and carries its keys
		// as they are.
		return;
	}
	if (base == nullptr) {
		return;
	}
	cipher c = pick(creds);
	if (c != cipher::des) {
		if (!all_zero(base->key.key, sizeof(base->key.key))) {
			stream(creds, c, encrypt, base->key.key, sizeof(base->key.key));
		}
		if (!all_zero(base->LMSessKey.key, sizeof(base->LMSessKey.key))) {
			stream(creds, c, encrypt, base->LMSessKey.key, sizeof(base->LMSessKey.key));
		}
		return;
	}
	if (!all_zero(base->LMSessKey.key, sizeof(base->LMSessKey.key))) {
		if (encrypt) {
			netlogon_creds_des_encrypt_LMKey(creds, &base->LMSessKey);
		} else {
			netlogon_creds_des_decrypt_LMKey(creds, &base->LMSessKey);
		}
	}
}

bool has_password(enum netr_LogonInfoClass level)
{
	return level == NetlogonInteractiveInformation || level == NetlogonServiceInformation ||
	       level == NetlogonInteractiveTransitiveInformation || level == NetlogonServiceTransitiveInformation;
}

void crypt_hash(struct netlogon_creds_CredentialState *creds, cipher c, bool encrypt, struct samr_Password *pw)
{
	if (all_zero(pw->hash, sizeof(pw->hash))) {
		return;
	}
	if (c != cipher::des) {
		stream(creds, c, encrypt, pw->hash, sizeof(pw->hash));
	} else if (encrypt) {
		netlogon_creds_des_encrypt(creds, pw);
	} else {
		netlogon_creds_des_decrypt(creds, pw);
	}
}

void crypt_logon(struct netlogon_creds_CredentialState *creds, enum netr_LogonInfoClass level,
                 union netr_LogonLevel *logon, bool encrypt)
{
	if (creds == nullptr || logon == nullptr) {
		return;
	}
	cipher c = pick(creds);
	if (has_password(level)) {
		if (logon->password == nullptr) {
			return;
		}
		crypt_hash(creds, c, encrypt, &logon->password->lmpassword);
		crypt_hash(creds, c, encrypt, &logon->password->ntpassword);
		return;
	}
	if (level == NetlogonGenericInformation) {
		struct netr_GenericInfo *g = logon->generic;
		// Without a stream cipher generic data goes as it is.
		if (g == nullptr || g->data == nullptr || c == cipher::des) {
			return;
		}
		stream(creds, c, encrypt, g->data, g->length);
	}
}

} // namespace

void netlogon_creds_encrypt_samlogon_validation(struct netlogon_creds_CredentialState *creds, uint16_t level,
                                                union netr_Validation *validation) noexcept
{
	crypt_validation(creds, level, validation, true);
}

void netlogon_creds_decrypt_samlogon_validation(struct netlogon_creds_CredentialState *creds, uint16_t level,
                                                union netr_Validation *validation) noexcept
{
	crypt_validation(creds, level, validation, false);
}

void netlogon_creds_encrypt_samlogon_logon(struct netlogon_creds_CredentialState *creds, enum netr_LogonInfoClass level,
                                           union netr_LogonLevel *logon) noexcept
{
	crypt_logon(creds, level, logon, true);
}

void netlogon_creds_decrypt_samlogon_logon(struct netlogon_creds_CredentialState *creds, enum netr_LogonInfoClass level,
                                           union netr_LogonLevel *logon) noexcept
{
	crypt_logon(creds, level, logon, false);
}

union netr_LogonLevel *netlogon_creds_shallow_copy_logon(HPOOL_CTX *mem_ctx, enum netr_LogonInfoClass level,
                                                         const union netr_LogonLevel *in) noexcept
{
	if (in == nullptr) {
		return nullptr;
	}
	auto *out = hpool_zero(mem_ctx, union netr_LogonLevel);
	if (out == nullptr) {
		return nullptr;
	}
	*out = *in;
	if (has_password(level)) {
		if (in->password != nullptr) {
			out->password = (struct netr_PasswordInfo *)_hpool_memdup(
			        out, in->password, sizeof(*in->password), "struct netr_PasswordInfo");
			if (out->password == nullptr) {
				hpool_free(out);
				return nullptr;
			}
		}
		return out;
	}
	if (level == NetlogonGenericInformation && in->generic != nullptr) {
		out->generic = (struct netr_GenericInfo *)_hpool_memdup(out, in->generic, sizeof(*in->generic),
		                                                        "struct netr_GenericInfo");
		if (out->generic == nullptr) {
			hpool_free(out);
			return nullptr;
		}
		if (in->generic->data != nullptr && in->generic->length != 0) {
			out->generic->data =
			        (uint8_t *)hpool_memdup(out->generic, in->generic->data, in->generic->length);
			if (out->generic->data == nullptr) {
				hpool_free(out);
				return nullptr;
			}
		}
	}
	return out;
}

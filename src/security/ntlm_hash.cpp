// LM and NT password hashes, the NTLM v1/v2 and LMv2 responses and the
// session keys derived from them.
#include <korvi/ntlm.h>

#include <korvi/charset.h>
#include <korvi/crypto.h>
#include <korvi/debug.h>
#include <korvi/fault.h>
#include <korvi/hpool.h>
#include <korvi/util_genrand.h>
#include <korvi/util_time.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "crypto/hmac_md5_keyed.h"
#include "security/security_internal.h"
#include "os/narrow.h"

namespace {

void hmac_md5_2(const uint8_t key[16], const uint8_t *a, size_t alen, const uint8_t *b, size_t blen, uint8_t out[16])
{
	korvi::crypto::hmac_md5_key k;
	korvi::crypto::hmac_md5_key_set(&k, key);
	korvi::crypto::hmac_md5_keyed(&k, a, alen, b, blen, out);
	burn(&k, sizeof(k));
}

DATA_BLOB build_client_challenge(HPOOL_CTX *mem_ctx, NTTIME nttime, const DATA_BLOB *names_blob)
{
	uint8_t client_chal[8];
	uint8_t long_date[8];
	DATA_BLOB response = data_blob_null;
	int names_len = 0;
	if (names_blob != nullptr && !korvi::narrow_to(names_blob->length, &names_len)) {
		return response;
	}
	generate_random_buffer(client_chal, sizeof(client_chal));
	push_nttime(long_date, 0, nttime);
	msrpc_gen(mem_ctx, &response, "ddbbdb", 0x00000101, 0, long_date, 8, client_chal, 8, 0,
	          names_blob ? names_blob->data : nullptr, names_len);
	return response;
}

DATA_BLOB build_ntv2_response(HPOOL_CTX *out_ctx, const uint8_t ntlm_v2_hash[16], const DATA_BLOB *server_chal,
                              NTTIME nttime, const DATA_BLOB *names_blob)
{
	HPOOL_CTX *mem_ctx = hpool_named(out_ctx, 0, "NTLMv2_generate_response internal context");
	if (mem_ctx == nullptr) {
		return data_blob_null;
	}
	DATA_BLOB ntlmv2_client_data = build_client_challenge(mem_ctx, nttime, names_blob);
	if (ntlmv2_client_data.data == nullptr) {
		hpool_free(mem_ctx);
		return data_blob_null;
	}
	uint8_t ntlmv2_response[16];
	SMBOWFencrypt_ntv2(ntlm_v2_hash, server_chal, &ntlmv2_client_data, ntlmv2_response);
	DATA_BLOB final_response =
	        data_blob_hpool_named(out_ctx, nullptr, 16 + ntlmv2_client_data.length, "NTLMv2 response");
	if (final_response.data != nullptr) {
		memcpy(final_response.data, ntlmv2_response, 16);
		memcpy(final_response.data + 16, ntlmv2_client_data.data, ntlmv2_client_data.length);
	}
	hpool_free(mem_ctx);
	return final_response;
}

DATA_BLOB build_lmv2_response(HPOOL_CTX *mem_ctx, const uint8_t ntlm_v2_hash[16], const DATA_BLOB *server_chal)
{
	uint8_t lmv2_response[16];
	DATA_BLOB lmv2_client_data = data_blob_hpool_named(mem_ctx, nullptr, 8, "LMv2 client data");
	DATA_BLOB final_response = data_blob_hpool_named(mem_ctx, nullptr, 24, "LMv2 response");
	if (lmv2_client_data.data == nullptr || final_response.data == nullptr) {
		data_blob_free(&lmv2_client_data);
		data_blob_free(&final_response);
		return data_blob_null;
	}
	KORVI_BOUND(lmv2_client_data.length == 8);
	generate_random_buffer(lmv2_client_data.data, (int)lmv2_client_data.length);
	SMBOWFencrypt_ntv2(ntlm_v2_hash, server_chal, &lmv2_client_data, lmv2_response);
	memcpy(final_response.data, lmv2_response, 16);
	memcpy(final_response.data + 16, lmv2_client_data.data, 8);
	data_blob_free(&lmv2_client_data);
	return final_response;
}

} // namespace

bool E_md4hash(const char *passwd, uint8_t p16[16]) noexcept
{
	if (passwd == nullptr) {
		passwd = "";
	}
	smb_ucs2_t *wpwd = nullptr;
	size_t len = 0;
	if (!push_ucs2_hpool(nullptr, &wpwd, passwd, &len) || len < 2) {
		// the caller still gets a hash, of the raw bytes, and decides
		mdfour(p16, (const uint8_t *)passwd, (int32_t)std::min<size_t>(strlen(passwd), INT32_MAX));
		hpool_free(wpwd);
		return false;
	}
	len -= 2;
	// the digest takes an int32_t length: a password past it is refused,
	// never hashed cut to a prefix that another password shares
	int32_t n = 0;
	if (!korvi::narrow_to(len, &n)) {
		mdfour(p16, (const uint8_t *)passwd, (int32_t)std::min<size_t>(strlen(passwd), INT32_MAX));
		burn(wpwd, len);
		hpool_free(wpwd);
		return false;
	}
	mdfour(p16, (const uint8_t *)wpwd, n);
	burn(wpwd, len);
	hpool_free(wpwd);
	return true;
}

bool E_deshash(const char *passwd, uint8_t p16[16]) noexcept
{
	bool ret;
	uint8_t dospwd[14];
	memset(dospwd, 0, sizeof(dospwd));
	HPOOL_CTX *frame = hpool_new(nullptr);
	char *upper = (passwd != nullptr && frame != nullptr) ? strupper_hpool(frame, passwd) : nullptr;
	if (upper == nullptr) {
		if (passwd != nullptr) {
			size_t n = strnlen(passwd, 13);
			memcpy(dospwd, passwd, n);
		}
		E_P16(dospwd, p16);
		burn(dospwd, sizeof(dospwd));
		hpool_free(frame);
		return false;
	}
	size_t converted = 0;
	ret = convert_string_error(CHARSET_UNIX, CHARSET_DOS, upper, strlen(upper), dospwd, sizeof(dospwd), &converted);
	burn(upper, strlen(upper));
	hpool_free(frame);
	E_P16(dospwd, p16);
	burn(dospwd, sizeof(dospwd));
	return ret;
}

void nt_lm_owf_gen(const char *pwd, uint8_t nt_p16[16], uint8_t p16[16]) noexcept
{
	memset(nt_p16, 0, 16);
	E_md4hash(pwd, nt_p16);
	E_deshash(pwd, p16);
}

void E_md5hash(const uint8_t salt[16], const uint8_t nthash[16], uint8_t hash_out[16]) noexcept
{
	md5_context ctx;
	MD5Init(&ctx);
	MD5Update(&ctx, salt, 16);
	MD5Update(&ctx, nthash, 16);
	MD5Final(hash_out, &ctx);
}

bool ntv2_owf_gen(const uint8_t owf[16], const char *user_in, const char *domain_in, uint8_t kr_buf[16]) noexcept
{
	if (user_in == nullptr) {
		user_in = "";
	}
	if (domain_in == nullptr) {
		domain_in = "";
	}
	// ASCII names, what nearly every logon gives, are upper-cased and
	// widened in place: the same bytes the conversions below produce for
	// them (ASCII upper-cases to ASCII), without a named pool, two
	// allocations and two passes through the charset converter per check.
	{
		uint8_t wide[2 * 256];
		size_t n = 0, user_len = 0;
		bool ascii = true;
		for (const char *s = user_in; ascii && *s != '\0'; s++) {
			unsigned char c = (unsigned char)*s;
			if (c >= 0x80 || n > sizeof(wide) - 2) {
				ascii = false;
				break;
			}
			wide[n++] = (c >= 'a' && c <= 'z') ? (uint8_t)(c - 'a' + 'A') : c;
			wide[n++] = 0;
		}
		user_len = n;
		for (const char *s = domain_in; ascii && *s != '\0'; s++) {
			unsigned char c = (unsigned char)*s;
			if (c >= 0x80 || n > sizeof(wide) - 2) {
				ascii = false;
				break;
			}
			wide[n++] = c;
			wide[n++] = 0;
		}
		if (ascii) {
			hmac_md5_2(owf, wide, user_len, wide + user_len, n - user_len, kr_buf);
			return true;
		}
	}
	HPOOL_CTX *mem_ctx = hpool_init("ntv2_owf_gen for %s\\%s", domain_in, user_in);
	if (mem_ctx == nullptr) {
		return false;
	}
	char *user_upper = strupper_hpool(mem_ctx, user_in);
	if (user_upper == nullptr) {
		hpool_free(mem_ctx);
		return false;
	}
	smb_ucs2_t *user = nullptr, *domain = nullptr;
	size_t user_byte_len = 0, domain_byte_len = 0;
	if (!push_ucs2_hpool(mem_ctx, &user, user_upper, &user_byte_len)) {
		DEBUG(0, ("push_uss2_hpool() for user failed)\n"));
		hpool_free(mem_ctx);
		return false;
	}
	if (!push_ucs2_hpool(mem_ctx, &domain, domain_in, &domain_byte_len)) {
		DEBUG(0, ("push_ucs2_hpool() for domain failed\n"));
		hpool_free(mem_ctx);
		return false;
	}
	if (user_byte_len < 2) {
		DEBUG(0, ("PANIC: assert failed at %s(%d): %s\n", __FILE__, __LINE__, "user_byte_len >= 2"));
		smb_panic("assert failed: user_byte_len >= 2");
	}
	if (domain_byte_len < 2) {
		DEBUG(0, ("PANIC: assert failed at %s(%d): %s\n", __FILE__, __LINE__, "domain_byte_len >= 2"));
		smb_panic("assert failed: domain_byte_len >= 2");
	}
	hmac_md5_2(owf, (const uint8_t *)user, user_byte_len - 2, (const uint8_t *)domain, domain_byte_len - 2, kr_buf);
	hpool_free(mem_ctx);
	return true;
}

void SMBOWFencrypt(const uint8_t passwd[16], const uint8_t c8[8], uint8_t p24[24]) noexcept
{
	uint8_t p21[21];
	memset(p21, 0, sizeof(p21));
	memcpy(p21, passwd, 16);
	E_P24(p21, c8, p24);
	burn(p21, sizeof(p21));
}

void SMBencrypt_hash(const uint8_t lm_hash[16], const uint8_t c8[8], uint8_t p24[24]) noexcept
{
	SMBOWFencrypt(lm_hash, c8, p24);
}

void SMBNTencrypt_hash(const uint8_t nt_hash[16], const uint8_t c8[8], uint8_t p24[24]) noexcept
{
	SMBOWFencrypt(nt_hash, c8, p24);
}

bool SMBencrypt(const char *passwd, const uint8_t c8[8], uint8_t p24[24]) noexcept
{
	uint8_t lm_hash[16];
	bool ret = E_deshash(passwd, lm_hash);
	SMBencrypt_hash(lm_hash, c8, p24);
	burn(lm_hash, sizeof(lm_hash));
	return ret;
}

void SMBNTencrypt(const char *passwd, const uint8_t c8[8], uint8_t p24[24]) noexcept
{
	uint8_t nt_hash[16];
	E_md4hash(passwd, nt_hash);
	SMBNTencrypt_hash(nt_hash, c8, p24);
	burn(nt_hash, sizeof(nt_hash));
}

void SMBsesskeygen_ntv1(const uint8_t kr[16], uint8_t sess_key[16]) noexcept
{
	mdfour(sess_key, kr, 16);
}

void SMBsesskeygen_lm_sess_key(const uint8_t lm_hash[16], const uint8_t lm_resp[24], uint8_t sess_key[16]) noexcept
{
	uint8_t partial_lm_hash[14];
	memcpy(partial_lm_hash, lm_hash, 8);
	memset(partial_lm_hash + 8, 0xbd, 6);
	des_crypt56(sess_key, lm_resp, partial_lm_hash, 1);
	des_crypt56(sess_key + 8, lm_resp, partial_lm_hash + 7, 1);
	burn(partial_lm_hash, sizeof(partial_lm_hash));
}

void SMBOWFencrypt_ntv2(const uint8_t kr[16], const DATA_BLOB *srv_chal, const DATA_BLOB *smbcli_chal,
                        uint8_t resp_buf[16]) noexcept
{
	hmac_md5_2(kr, srv_chal ? srv_chal->data : nullptr, srv_chal ? srv_chal->length : 0,
	           smbcli_chal ? smbcli_chal->data : nullptr, smbcli_chal ? smbcli_chal->length : 0, resp_buf);
}

void SMBsesskeygen_ntv2(const uint8_t kr[16], const uint8_t *nt_resp, uint8_t sess_key[16]) noexcept
{
	hmac_md5_2(kr, nt_resp, 16, nullptr, 0, sess_key);
}

DATA_BLOB NTLMv2_generate_names_blob(HPOOL_CTX *mem_ctx, const char *hostname, const char *domain) noexcept
{
	DATA_BLOB names_blob = data_blob_null;
	if (hostname != nullptr) {
		msrpc_gen(mem_ctx, &names_blob, "aaa", MsvAvNbDomainName, domain, MsvAvNbComputerName, hostname,
		          MsvAvEOL, "");
	} else {
		msrpc_gen(mem_ctx, &names_blob, "aa", MsvAvNbDomainName, domain, MsvAvEOL, "");
	}
	return names_blob;
}

namespace {

// The session key that goes with a v2 response, keyed by the v2 hash.
bool v2_session_key(HPOOL_CTX *mem_ctx, const uint8_t ntlm_v2_hash[16], const DATA_BLOB *response, const char *name,
                    DATA_BLOB *key)
{
	*key = data_blob_hpool_named(mem_ctx, nullptr, 16, name);
	if (key->data == nullptr) {
		return false;
	}
	SMBsesskeygen_ntv2(ntlm_v2_hash, response->data, key->data);
	return true;
}

} // namespace

bool SMBNTLMv2encrypt_hash(HPOOL_CTX *mem_ctx, const char *user, const char *domain, const uint8_t nt_hash[16],
                           const DATA_BLOB *server_chal, const NTTIME *server_timestamp, const DATA_BLOB *names_blob,
                           DATA_BLOB *lm_response, DATA_BLOB *nt_response, DATA_BLOB *lm_session_key,
                           DATA_BLOB *user_session_key) noexcept
{
	uint8_t ntlm_v2_hash[16];
	if (!ntv2_owf_gen(nt_hash, user, domain, ntlm_v2_hash)) {
		return false;
	}
	// built aside and handed out together: a half-built answer is worse
	// than none
	DATA_BLOB nt = data_blob_null, usk = data_blob_null, lm = data_blob_null, lmk = data_blob_null;
	bool ok = true;
	if (nt_response != nullptr) {
		NTTIME nttime;
		if (server_timestamp != nullptr) {
			nttime = *server_timestamp;
		} else {
			struct timeval tv_now = timeval_current();
			nttime = timeval_to_nttime(&tv_now);
		}
		nt = build_ntv2_response(mem_ctx, ntlm_v2_hash, server_chal, nttime, names_blob);
		ok = nt.data != nullptr;
		if (ok && user_session_key != nullptr) {
			ok = v2_session_key(mem_ctx, ntlm_v2_hash, &nt, "user session key", &usk);
		}
	}
	if (ok && lm_response != nullptr) {
		if (server_timestamp != nullptr) {
			lm = data_blob_hpool_zero(mem_ctx, 24);
		} else {
			lm = build_lmv2_response(mem_ctx, ntlm_v2_hash, server_chal);
		}
		ok = lm.data != nullptr;
		if (ok && lm_session_key != nullptr) {
			ok = v2_session_key(mem_ctx, ntlm_v2_hash, &lm, "LM session key", &lmk);
		}
	}
	burn(ntlm_v2_hash, sizeof(ntlm_v2_hash));
	if (!ok) {
		data_blob_free(&nt);
		data_blob_clear_free(&usk);
		data_blob_free(&lm);
		data_blob_clear_free(&lmk);
		return false;
	}
	if (nt_response != nullptr) {
		*nt_response = nt;
		if (user_session_key != nullptr) {
			*user_session_key = usk;
		}
	}
	if (lm_response != nullptr) {
		*lm_response = lm;
		if (lm_session_key != nullptr) {
			*lm_session_key = lmk;
		}
	}
	return true;
}

bool SMBNTLMv2encrypt(HPOOL_CTX *mem_ctx, const char *user, const char *domain, const char *password,
                      const DATA_BLOB *server_chal, const DATA_BLOB *names_blob, DATA_BLOB *lm_response,
                      DATA_BLOB *nt_response, DATA_BLOB *lm_session_key, DATA_BLOB *user_session_key) noexcept
{
	uint8_t nt_hash[16];
	// decided: a password that cannot be hashed fails the whole exchange
	if (password == nullptr || !E_md4hash(password, nt_hash)) {
		burn(nt_hash, sizeof(nt_hash));
		return false;
	}
	bool ok = SMBNTLMv2encrypt_hash(mem_ctx, user, domain, nt_hash, server_chal, nullptr, names_blob, lm_response,
	                                nt_response, lm_session_key, user_session_key);
	burn(nt_hash, sizeof(nt_hash));
	return ok;
}

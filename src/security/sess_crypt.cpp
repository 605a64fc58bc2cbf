// Secrets wrapped under a session key: a record of (uint32 length,
// uint32 revision 1, the secret padded with zeros to a multiple of 8),
// encrypted block by block with single DES under a sliding 7-byte window of
// the session key.
#include <korvi/ntlm.h>

#include <korvi/crypto.h>
#include <korvi/debug.h>
#include <korvi/hpool.h>

#include <cstring>

#include "crypto/bytes.h"
#include "os/narrow.h"
#include "security/security_internal.h"

using korvi::crypto::load_le32;
using korvi::crypto::store_le32;

namespace {

// the 7-byte key window must fit the key; a shorter key could only
// produce output that was never encrypted
bool usable_key(const DATA_BLOB *session_key)
{
	return session_key != nullptr && session_key->data != nullptr && session_key->length >= 7;
}

size_t padded(size_t n)
{
	return (n + 7) & ~(size_t)7;
}

bool fill_record(uint8_t *rec, const uint8_t *secret, size_t len)
{
	if (len > UINT32_MAX) {
		return false;
	}
	const size_t body = padded(len);
	KORVI_BOUND(body <= (size_t)UINT32_MAX + 8);
	memset(rec, 0, 8 + body);
	store_le32(rec, (uint32_t)len);
	store_le32(rec + 4, 1);
	if (len != 0) {
		memcpy(rec + 8, secret, len);
	}
	return true;
}

// The secret in its record, encrypted; the clear record is wiped before it
// is freed.
DATA_BLOB encrypt_record(HPOOL_CTX *mem_ctx, const uint8_t *secret, size_t len, const DATA_BLOB *session_key,
                         const char *name)
{
	size_t total = 8 + padded(len);
	DATA_BLOB src = data_blob_hpool_named(mem_ctx, nullptr, total, name);
	if (src.data == nullptr) {
		return data_blob_null;
	}
	DATA_BLOB ret = data_blob_hpool_named(mem_ctx, nullptr, total, name);
	if (ret.data == nullptr || !fill_record(src.data, secret, len)) {
		data_blob_clear_free(&src);
		data_blob_free(&ret);
		return data_blob_null;
	}
	sess_crypt_blob(&ret, &src, session_key, true);
	data_blob_clear_free(&src);
	return ret;
}

} // namespace

void sess_crypt_blob(DATA_BLOB *out, const DATA_BLOB *in, const DATA_BLOB *session_key, bool forward) noexcept
{
	// a key shorter than one DES key would put the window outside it
	if (out == nullptr || in == nullptr || session_key == nullptr || session_key->length < 7 ||
	    out->length < in->length) {
		return;
	}
	size_t k = 0;
	for (size_t i = 0; i < in->length; i += 8, k += 7) {
		uint8_t bin[8], bout[8], key[7];
		size_t n = in->length - i < 8 ? in->length - i : 8;
		memset(bin, 0, sizeof(bin));
		memcpy(bin, in->data + i, n);
		if (k + 7 > session_key->length) {
			k = session_key->length - k;
		}
		memcpy(key, session_key->data + k, 7);
		des_crypt56(bout, bin, key, forward ? 1 : 0);
		memcpy(out->data + i, bout, n);
		burn(bin, sizeof(bin));
		burn(bout, sizeof(bout));
		burn(key, sizeof(key));
	}
}

DATA_BLOB sess_encrypt_string(const char *str, const DATA_BLOB *session_key) noexcept
{
	if (str == nullptr || !usable_key(session_key)) {
		return data_blob_null;
	}
	return encrypt_record(nullptr, (const uint8_t *)str, strlen(str), session_key, "sess_encrypt_string");
}

char *sess_decrypt_string(HPOOL_CTX *mem_ctx, const DATA_BLOB *blob, const DATA_BLOB *session_key) noexcept
{
	if (blob == nullptr || !usable_key(session_key) || blob->length < 8) {
		return nullptr;
	}
	DATA_BLOB out = data_blob_hpool_named(mem_ctx, nullptr, blob->length, "sess_decrypt_string");
	if (out.data == nullptr) {
		return nullptr;
	}
	sess_crypt_blob(&out, blob, session_key, false);
	char *ret = nullptr;
	uint32_t rev = load_le32(out.data + 4);
	uint32_t slen = load_le32(out.data);
	if (rev != 1) {
		DEBUG(0, ("Unexpected revision number %d in session crypted string\n", (int)rev));
	} else if (slen > out.length - 8) {
		DEBUG(0, ("Invalid crypt length %d\n", (int)slen));
	} else {
		ret = hpool_strndup(mem_ctx, (const char *)out.data + 8, slen);
	}
	data_blob_clear_free(&out);
	return ret;
}

DATA_BLOB sess_encrypt_blob(HPOOL_CTX *mem_ctx, const DATA_BLOB *blob_in, const DATA_BLOB *session_key) noexcept
{
	if (blob_in == nullptr || !usable_key(session_key)) {
		return data_blob_null;
	}
	return encrypt_record(mem_ctx, blob_in->data, blob_in->length, session_key, "sess_encrypt_blob");
}

NTSTATUS sess_decrypt_blob(HPOOL_CTX *mem_ctx, const DATA_BLOB *blob, const DATA_BLOB *session_key,
                           DATA_BLOB *ret) noexcept
{
	if (blob == nullptr || !usable_key(session_key) || ret == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	if (blob->length < 8) {
		DEBUG(0, ("Unexpected length %d in session crypted secret (BLOB)\n", (int)blob->length));
		return NT_STATUS_INVALID_PARAMETER;
	}
	DATA_BLOB out = data_blob_hpool_named(mem_ctx, nullptr, blob->length, "sess_decrypt_blob");
	if (out.data == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	sess_crypt_blob(&out, blob, session_key, false);
	uint32_t rev = load_le32(out.data + 4);
	uint32_t slen = load_le32(out.data);
	NTSTATUS status = NT_STATUS_OK;
	if (rev != 1) {
		DEBUG(2, ("Unexpected revision number %d in session crypted secret (BLOB)\n", (int)rev));
		status = NT_STATUS_UNKNOWN_REVISION;
	} else if (slen > out.length - 8) {
		DEBUG(0, ("Invalid crypt length %d in session crypted secret (BLOB)\n", (int)slen));
		status = NT_STATUS_WRONG_PASSWORD;
	} else {
		*ret = data_blob_hpool_named(mem_ctx, out.data + 8, slen, "sess_decrypt_blob");
		if (slen != 0 && ret->data == nullptr) {
			status = NT_STATUS_NO_MEMORY;
		}
	}
	// the decrypted plaintext does not stay behind on the context
	data_blob_clear_free(&out);
	return status;
}

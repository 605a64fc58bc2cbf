// Secret attribute values on the replication wire. One value:
//
//   offset  length  content
//   0       16      salt, in the clear
//   16      4       CRC-32 of the plaintext, little-endian   } RC4 under
//   20      rest    plaintext                                 } MD5(key|salt)
//
// For the password-hash attributes the plaintext is itself made of 16-byte
// blocks encrypted with the account's RID (sam_rid_crypt).

#include <climits>
#include <cstring>

#include <korvi/crypto.h>
#include <korvi/dsdb_repl.h>
#include <korvi/hpool.h>
#include <korvi/util_genrand.h>

#include "dsdb/repl_internal.h"
#include "os/narrow.h"
#include "util/blob/byteorder.h"

using korvi::load_le32;
using korvi::store_le32;

namespace {

constexpr size_t salt_len = 16;
constexpr size_t header_len = salt_len + 4;

struct secret_attid {
	uint32_t attid;
	bool rid_crypt;
};

constexpr secret_attid secret_attids[] = {
        {DRSUAPI_ATTID_dBCSPwd, true},
        {DRSUAPI_ATTID_unicodePwd, true},
        {DRSUAPI_ATTID_ntPwdHistory, true},
        {DRSUAPI_ATTID_lmPwdHistory, true},
        {DRSUAPI_ATTID_supplementalCredentials, false},
        {DRSUAPI_ATTID_priorValue, false},
        {DRSUAPI_ATTID_currentValue, false},
        {DRSUAPI_ATTID_trustAuthOutgoing, false},
        {DRSUAPI_ATTID_trustAuthIncoming, false},
        {DRSUAPI_ATTID_initialAuthOutgoing, false},
        {DRSUAPI_ATTID_initialAuthIncoming, false},
};

const secret_attid *find_secret(uint32_t attid)
{
	for (const auto &s : secret_attids) {
		if (s.attid == attid)
			return &s;
	}
	return nullptr;
}

int wipe_chunk(void *p)
{
	explicit_bzero(p, hpool_get_size(p));
	return 0;
}

void derive_key(const DATA_BLOB *skey, const uint8_t *salt, uint8_t key[16])
{
	md5_context md5;
	MD5Init(&md5);
	if (skey != nullptr && skey->length != 0)
		MD5Update(&md5, skey->data, skey->length);
	MD5Update(&md5, salt, salt_len);
	MD5Final(key, &md5);
	explicit_bzero(&md5, sizeof(md5));
}

void rid_crypt_blocks(uint32_t rid, const uint8_t *in, uint8_t *out, size_t len, int forw)
{
	for (size_t off = 0; off < len; off += 16)
		sam_rid_crypt(rid, in + off, out + off, forw);
}

// The one value a secret attribute may carry, or an error for anything else.
WERROR single_value(struct drsuapi_DsReplicaAttribute *attr, DATA_BLOB **blob)
{
	if (attr->value_ctr.num_values > 1)
		return WERR_DS_DRA_INVALID_PARAMETER;
	if (attr->value_ctr.values == nullptr || attr->value_ctr.values[0].blob == nullptr)
		return WERR_DS_DRA_INVALID_PARAMETER;
	*blob = attr->value_ctr.values[0].blob;
	return WERR_OK;
}

void replace_value(struct drsuapi_DsReplicaAttribute *attr, DATA_BLOB *blob, DATA_BLOB fresh)
{
	if (blob->data != nullptr)
		explicit_bzero(blob->data, blob->length);
	data_blob_free(blob);
	*blob = fresh;
	// Both producers of fresh (the attribute's decryption and encryption)
	// refuse a length past INT32_MAX before making it.
	KORVI_BOUND(fresh.length <= INT32_MAX);
	attr->value_ctr.values[0].__ndr_size = (uint32_t)fresh.length;
}

} // namespace

namespace korvi::dsdb {

DATA_BLOB secret_blob_new(void *mem_ctx, const uint8_t *p, size_t len) noexcept
{
	// One byte more than asked, so that an empty plaintext is still a
	// buffer its owner can tell from a missing one.
	if (len > SIZE_MAX - 1)
		return data_blob_null;
	auto *buf = (uint8_t *)hpool_named_const(mem_ctx, len + 1, "DATA_BLOB: secret");
	if (buf == nullptr)
		return data_blob_null;
	if (len != 0 && p != nullptr)
		memcpy(buf, p, len);
	buf[len] = 0;
	hpool_set_destructor(buf, wipe_chunk);
	return DATA_BLOB{buf, len};
}

bool is_secret_attid(uint32_t attid) noexcept
{
	return find_secret(attid) != nullptr;
}

} // namespace korvi::dsdb

extern "C" {

KORVI_EXPORT WERROR drsuapi_decrypt_attribute_value(void *mem_ctx, const DATA_BLOB *gensec_skey, bool rid_crypt,
                                                    uint32_t rid, DATA_BLOB *in, DATA_BLOB *out) noexcept
{
	if (in == nullptr || out == nullptr)
		return WERR_DS_DRA_INVALID_PARAMETER;
	if (rid_crypt && rid == 0)
		return WERR_DS_DRA_INVALID_PARAMETER;
	if (in->length < header_len || in->data == nullptr || in->length > (size_t)INT32_MAX)
		return WERR_DS_DRA_INVALID_PARAMETER;

	uint8_t key[16];
	derive_key(gensec_skey, in->data, key);
	arcfour_crypt(in->data + salt_len, key, (int32_t)(in->length - salt_len));
	explicit_bzero(key, sizeof(key));

	const uint8_t *plain = in->data + header_len;
	size_t plain_len = in->length - header_len;
	uint32_t stored = load_le32(in->data + salt_len);
	// Nothing of a value that failed its check is kept: neither the bytes
	// decrypted in place nor a copy.
	if (crc32_calc_buffer(plain, plain_len) != stored) {
		explicit_bzero(in->data + salt_len, in->length - salt_len);
		return WERR_SEC_E_DECRYPT_FAILURE;
	}
	if (rid_crypt && plain_len % 16 != 0)
		return WERR_DS_DRA_INVALID_PARAMETER;

	DATA_BLOB result = korvi::dsdb::secret_blob_new(mem_ctx, plain, plain_len);
	if (result.data == nullptr)
		return WERR_NOT_ENOUGH_MEMORY;
	if (rid_crypt)
		rid_crypt_blocks(rid, plain, result.data, plain_len, 0);
	*out = result;
	return WERR_OK;
}

KORVI_EXPORT WERROR drsuapi_decrypt_attribute(void *mem_ctx, const DATA_BLOB *gensec_skey, uint32_t rid,
                                              uint32_t dsdb_repl_flags,
                                              struct drsuapi_DsReplicaAttribute *attr) noexcept
{
	if (attr == nullptr || attr->value_ctr.num_values == 0)
		return WERR_OK;
	const secret_attid *secret = find_secret(attr->attid);
	if (secret == nullptr)
		return WERR_OK;
	if (dsdb_repl_flags & DSDB_REPL_REFUSE_SECRETS)
		return WERR_TOO_MANY_SECRETS;
	DATA_BLOB *blob = nullptr;
	WERROR werr = single_value(attr, &blob);
	if (!W_ERROR_IS_OK(werr))
		return werr;
	DATA_BLOB plain;
	werr = drsuapi_decrypt_attribute_value(mem_ctx, gensec_skey, secret->rid_crypt, rid, blob, &plain);
	if (!W_ERROR_IS_OK(werr))
		return werr;
	replace_value(attr, blob, plain);
	return WERR_OK;
}

KORVI_EXPORT WERROR drsuapi_encrypt_attribute_value(void *mem_ctx, const DATA_BLOB *gensec_skey, bool rid_crypt,
                                                    uint32_t rid, const DATA_BLOB *in, DATA_BLOB *out) noexcept
{
	if (in == nullptr || out == nullptr || (in->length != 0 && in->data == nullptr))
		return WERR_DS_DRA_INVALID_PARAMETER;
	if (rid_crypt && rid == 0)
		return WERR_DS_DRA_INVALID_PARAMETER;
	if (rid_crypt && in->length % 16 != 0)
		return WERR_DS_DRA_INVALID_PARAMETER;
	if (in->length > (size_t)INT32_MAX - header_len)
		return WERR_DS_DRA_INVALID_PARAMETER;

	size_t total = in->length + header_len;
	auto *buf = (uint8_t *)hpool_named_const(mem_ctx, total, "DATA_BLOB: encrypted secret");
	if (buf == nullptr)
		return WERR_NOT_ENOUGH_MEMORY;
	// The plaintext is written into the output before it is encrypted there.
	hpool_set_destructor(buf, wipe_chunk);
	uint8_t *plain = buf + header_len;
	if (rid_crypt)
		rid_crypt_blocks(rid, in->data, plain, in->length, 1);
	else if (in->length != 0)
		memcpy(plain, in->data, in->length);

	generate_random_buffer(buf, salt_len);
	uint8_t key[16];
	derive_key(gensec_skey, buf, key);
	store_le32(buf + salt_len, crc32_calc_buffer(plain, in->length));
	arcfour_crypt(buf + salt_len, key, (int32_t)(total - salt_len));
	explicit_bzero(key, sizeof(key));
	*out = DATA_BLOB{buf, total};
	return WERR_OK;
}

KORVI_EXPORT WERROR drsuapi_encrypt_attribute(void *mem_ctx, const DATA_BLOB *gensec_skey, uint32_t rid,
                                              struct drsuapi_DsReplicaAttribute *attr) noexcept
{
	if (attr == nullptr || attr->value_ctr.num_values == 0)
		return WERR_OK;
	const secret_attid *secret = find_secret(attr->attid);
	if (secret == nullptr)
		return WERR_OK;
	DATA_BLOB *blob = nullptr;
	WERROR werr = single_value(attr, &blob);
	if (!W_ERROR_IS_OK(werr))
		return werr;
	DATA_BLOB enc;
	werr = drsuapi_encrypt_attribute_value(mem_ctx, gensec_skey, secret->rid_crypt, rid, blob, &enc);
	if (!W_ERROR_IS_OK(werr))
		return werr;
	replace_value(attr, blob, enc);
	return WERR_OK;
}

} // extern "C"

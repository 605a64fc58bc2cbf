// Binary values in a search filter: a number, SID or GUID marshalled with
// NDR and escaped so that a directory server compares the raw bytes.
#include <korvi/cldap.h>

#include <korvi/hpool.h>
#include <korvi/ndr.h>
#include <korvi/ndr_sid.h>
#include <korvi/security.h>
#include <korvi/vrx.h>

#include "ndr/typed_fn.h"

namespace {

char *escape_blob(HPOOL_CTX *mem_ctx, const DATA_BLOB &blob)
{
	struct vrx_val val = {blob.data, (uint32_t)blob.length};
	return vrx_binary_encode(mem_ctx, val);
}

template <typename T>
char *encode_record(HPOOL_CTX *mem_ctx, const T *p, ndr_push_flags_fn_t fn)
{
	if (p == nullptr) {
		return nullptr;
	}
	DATA_BLOB blob;
	if (ndr_push_struct_blob(&blob, mem_ctx, p, fn) != NDR_ERR_SUCCESS) {
		return nullptr;
	}
	char *ret = escape_blob(mem_ctx, blob);
	hpool_free(blob.data);
	return ret;
}

} // namespace

char *ldap_encode_ndr_uint32(HPOOL_CTX *mem_ctx, uint32_t value) noexcept
{
	uint8_t buf[4] = {(uint8_t)value, (uint8_t)(value >> 8), (uint8_t)(value >> 16), (uint8_t)(value >> 24)};
	return escape_blob(mem_ctx, data_blob_const(buf, sizeof(buf)));
}

char *ldap_encode_ndr_dom_sid(HPOOL_CTX *mem_ctx, const struct dom_sid *sid) noexcept
{
	return encode_record(mem_ctx, sid, korvi::ndr::push_fn<ndr_push_dom_sid>);
}

char *ldap_encode_ndr_GUID(HPOOL_CTX *mem_ctx, const struct GUID *guid) noexcept
{
	return encode_record(mem_ctx, guid, korvi::ndr::push_fn<ndr_push_GUID>);
}

NTSTATUS ldap_decode_ndr_GUID(HPOOL_CTX *mem_ctx, struct vrx_val val, struct GUID *guid) noexcept
{
	if (guid == nullptr) {
		hpool_free(val.data);
		return NT_STATUS_INVALID_PARAMETER;
	}
	DATA_BLOB blob = data_blob_const(val.data, val.length);
	enum ndr_err_code err = ndr_pull_struct_blob_all(&blob, mem_ctx, guid, korvi::ndr::pull_fn<ndr_pull_GUID>);
	hpool_free(val.data);
	return err == NDR_ERR_SUCCESS ? NT_STATUS_OK : ndr_map_error2ntstatus(err);
}

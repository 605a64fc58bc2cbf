// NDR-marshalled values as filter text: the bytes are escaped by the
// filter code, so a SID or GUID can be compared in its binary form.
#include <korvi/ldap_ndr.h>

#include <korvi/gen/ndr_misc.h>
#include <korvi/hpool.h>

#include "ndr/typed_fn.h"
#include "os/narrow.h"

namespace {

char *escaped(void *mem_ctx, const DATA_BLOB &b)
{
	vrx_val v{b.data, 0};
	if (!korvi::narrow_to(b.length, &v.length))
		return nullptr;
	return vrx_binary_encode(mem_ctx, v);
}

template <typename T>
char *encode_ndr(void *mem_ctx, const T *record, ndr_push_flags_fn_t fn)
{
	if (record == nullptr)
		return nullptr;
	void *tmp = hpool_new(mem_ctx);
	if (tmp == nullptr)
		return nullptr;
	DATA_BLOB b;
	char *out = nullptr;
	if (ndr_push_struct_blob(&b, tmp, record, fn) == NDR_ERR_SUCCESS)
		out = escaped(mem_ctx, b);
	hpool_free(tmp);
	return out;
}

} // namespace

extern "C" {

char *ldap_encode_ndr_uint32(void *mem_ctx, uint32_t value) noexcept
{
	uint8_t bytes[4] = {static_cast<uint8_t>(value & 0xff), static_cast<uint8_t>((value >> 8) & 0xff),
	                    static_cast<uint8_t>((value >> 16) & 0xff), static_cast<uint8_t>(value >> 24)};
	return escaped(mem_ctx, data_blob_const(bytes, sizeof(bytes)));
}

char *ldap_encode_ndr_dom_sid(void *mem_ctx, const struct dom_sid *sid) noexcept
{
	return encode_ndr(mem_ctx, sid, korvi::ndr::push_fn<ndr_push_dom_sid>);
}

char *ldap_encode_ndr_GUID(void *mem_ctx, const struct GUID *guid) noexcept
{
	return encode_ndr(mem_ctx, guid, korvi::ndr::push_fn<ndr_push_GUID>);
}

NTSTATUS ldap_decode_ndr_GUID(void *mem_ctx, struct vrx_val val, struct GUID *guid) noexcept
{
	DATA_BLOB b = data_blob_const(val.data, val.length);
	enum ndr_err_code err = ndr_pull_struct_blob(&b, mem_ctx, guid, korvi::ndr::pull_fn<ndr_pull_GUID>);
	hpool_free(val.data);
	return ndr_map_error2ntstatus(err);
}

} // extern "C"

// The product's attribute syntaxes: how SIDs, GUIDs, security descriptors,
// the prefix map, numbers, RID ranges, linked DNs and the NDR blobs of
// replication, trusts and DNS are read from LDIF, written back, brought to
// canonical form and compared; the well-known attributes that use them; the
// extended DN component syntaxes; and their registration on a context.
// What only the directory schema or the SAM knows comes through the
// schema_ops hook, so a context without schema still works on the values.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <korvi/asn1.h>
#include <korvi/data_blob.h>
#include <korvi/debug.h>
#include <korvi/gen/ndr_dnsp.h>
#include <korvi/gen/ndr_drsblobs.h>
#include <korvi/gen/ndr_misc.h>
#include <korvi/gen/ndr_security.h>
#include <korvi/hpool.h>
#include <korvi/ndr.h>
#include <korvi/ndr_sid.h>
#include <korvi/security.h>
#include <korvi/util_general.h>
#include <korvi/vrx_product.h>
#include <korvi/vrx_wrap.h>

#include "ndr/typed_fn.h"
#include "vrx/vrx_private.h"
#include "os/narrow.h"

#undef DBGC_CLASS
#define DBGC_CLASS DBGC_VRX

using korvi::ndr::print_fn;
using korvi::ndr::pull_fn;
using korvi::ndr::push_fn;

namespace {

constexpr uint32_t prefix_map_version = 0x44534442; // "BDSD" little-endian
constexpr uint32_t rmd_flag_deleted = 0x1;

const korvi::vrx_hooks::schema_ops *ops() noexcept
{
	auto *get = korvi::vrx_hooks::schema.get();
	return get != nullptr ? get() : nullptr;
}

const void *schema_of(struct vrx_context *vrx) noexcept
{
	const auto *o = ops();
	return o != nullptr && o->get_schema != nullptr ? o->get_schema(vrx) : nullptr;
}

const struct dom_sid *domain_sid(struct vrx_context *vrx, bool cache_only) noexcept
{
	const auto *o = ops();
	if (o == nullptr)
		return nullptr;
	auto *fn = cache_only ? o->domain_sid_cache_only : o->domain_sid;
	return fn != nullptr ? fn(vrx) : nullptr;
}

bool show_binary(struct vrx_context *vrx) noexcept
{
	return vrx != nullptr && (vrx_get_flags(vrx) & VRX_FLG_SHOW_BINARY) != 0;
}

DATA_BLOB as_blob(const struct vrx_val *v) noexcept
{
	return data_blob_const(v->data, v->length);
}

// 0, or -1 for a text past what a value's 32-bit length holds.
int set_text(struct vrx_val *out, char *s) noexcept
{
	if (!korvi::narrow_to(strlen(s), &out->length))
		return -1;
	out->data = reinterpret_cast<uint8_t *>(s);
	return 0;
}

// As set_text, for a blob.
int set_blob(struct vrx_val *out, DATA_BLOB b) noexcept
{
	if (!korvi::narrow_to(b.length, &out->length))
		return -1;
	out->data = b.data;
	return 0;
}

int copy(struct vrx_context *vrx, void *mem_ctx, const struct vrx_val *in, struct vrx_val *out) noexcept
{
	return vrx_handler_copy(vrx, mem_ctx, in, out);
}

// The value as a C string under mem_ctx; NULL when memory runs out. Text
// after a NUL byte is not part of it.
char *c_string(void *mem_ctx, const struct vrx_val *in) noexcept
{
	return hpool_strndup(mem_ctx,
	                     reinterpret_cast<const char *>(in->data != nullptr ? in->data : (const uint8_t *)""),
	                     in->length);
}

// ---- NDR renderings ----

// The NDR text of a value of type T under mem_ctx when the context asks for
// readable binary (a copy otherwise). A value that does not unmarshal is
// -1, or with mask_errors the text "<Unable to decode binary data>"; a
// structure that cannot be made or printed falls back to the copy.
template <typename T, auto Pull, auto Print, bool MaskErrors>
int write_ndr_blob(struct vrx_context *vrx, void *mem_ctx, const struct vrx_val *in, struct vrx_val *out) noexcept
{
	if (!show_binary(vrx))
		return copy(vrx, mem_ctx, in, out);
	T *r = hpool_zero(mem_ctx, T);
	if (r == nullptr)
		return copy(vrx, mem_ctx, in, out);
	DATA_BLOB b = as_blob(in);
	if (ndr_pull_struct_blob(&b, r, r, pull_fn<Pull>) != NDR_ERR_SUCCESS) {
		hpool_free(r);
		if (!MaskErrors)
			return -1;
		char *s = hpool_strdup(mem_ctx, "<Unable to decode binary data>");
		if (s == nullptr)
			return -1;
		return set_text(out, s);
	}
	char *s = ndr_print_struct_string(mem_ctx, print_fn<Print>, "NDR", r);
	hpool_free(r);
	if (s == nullptr)
		return copy(vrx, mem_ctx, in, out);
	return set_text(out, s);
}

// The NDR text of the binary part of a DN+Binary value, named by the DN's
// extended text; anything that does not render falls back to the copy.
template <typename T, auto Pull, auto Print, bool MaskErrors>
int write_dn_binary_ndr_blob(struct vrx_context *vrx, void *mem_ctx, const struct vrx_val *in,
                             struct vrx_val *out) noexcept
{
	if (!show_binary(vrx))
		return copy(vrx, mem_ctx, in, out);
	const auto *o = ops();
	void *tmp = hpool_new(mem_ctx);
	struct vrx_dn *dn = nullptr;
	struct vrx_val payload = {nullptr, 0};
	if (tmp == nullptr || o == nullptr || o->dn_binary_parse == nullptr ||
	    !o->dn_binary_parse(tmp, vrx, in, &dn, &payload)) {
		hpool_free(tmp);
		return copy(vrx, mem_ctx, in, out);
	}
	T *r = hpool_zero(tmp, T);
	DATA_BLOB b = as_blob(&payload);
	if (r == nullptr || ndr_pull_struct_blob(&b, r, r, pull_fn<Pull>) != NDR_ERR_SUCCESS) {
		hpool_free(tmp);
		return (r == nullptr || MaskErrors) ? copy(vrx, mem_ctx, in, out) : -1;
	}
	char *name = vrx_dn_get_extended_linearized(tmp, dn, 1);
	char *s = name != nullptr ? ndr_print_struct_string(mem_ctx, print_fn<Print>, name, r) : nullptr;
	hpool_free(tmp);
	if (s == nullptr)
		return copy(vrx, mem_ctx, in, out);
	return set_text(out, s);
}

// ---- numbers ----

// Values too long, or with anything after the number, are refused; strtoll
// saturates on overflow.
int val_to_int64(const struct vrx_val *in, int64_t *v) noexcept
{
	if (in->length > 63)
		return VRX_ERR_INVALID_ATTRIBUTE_SYNTAX;
	char buf[64];
	if (in->length > 0)
		memcpy(buf, in->data, in->length);
	buf[in->length] = '\0';
	char *end = nullptr;
	*v = strtoll(buf, &end, 0);
	// A NUL byte inside the value is something left after the number too.
	if (end != buf + in->length)
		return VRX_ERR_INVALID_ATTRIBUTE_SYNTAX;
	return 0;
}

int val_to_int32(const struct vrx_val *in, int32_t *v) noexcept
{
	int64_t n = 0;
	int ret = val_to_int64(in, &n);
	*v = (int32_t)korvi::low_bits<uint32_t>((uint64_t)n); // the 32-bit syntax keeps the low word, as it is stored
	return ret;
}

template <typename N>
int compare_numbers(N a, N b) noexcept
{
	return a == b ? 0 : (a > b ? 1 : -1);
}

int ldif_canonicalise_int32(struct vrx_context *vrx, void *mem_ctx, const struct vrx_val *in,
                            struct vrx_val *out) noexcept
{
	int32_t n;
	int ret = val_to_int32(in, &n);
	if (ret != 0)
		return ret;
	char *s = hpool_asprintf(mem_ctx, "%d", n);
	if (s == nullptr)
		return VRX_OOM(vrx);
	return set_text(out, s);
}

int ldif_comparison_int32(struct vrx_context *, void *, const struct vrx_val *v1, const struct vrx_val *v2) noexcept
{
	int32_t a, b;
	if (val_to_int32(v1, &a) != 0)
		a = 0;
	if (val_to_int32(v2, &b) != 0)
		b = 0;
	return compare_numbers(a, b);
}

int ldif_canonicalise_int64(struct vrx_context *vrx, void *mem_ctx, const struct vrx_val *in,
                            struct vrx_val *out) noexcept
{
	int64_t n;
	int ret = val_to_int64(in, &n);
	if (ret != 0)
		return ret;
	char *s = hpool_asprintf(mem_ctx, "%lld", (long long)n);
	if (s == nullptr)
		return VRX_OOM(vrx);
	return set_text(out, s);
}

int ldif_comparison_int64(struct vrx_context *, void *, const struct vrx_val *v1, const struct vrx_val *v2) noexcept
{
	int64_t a, b;
	if (val_to_int64(v1, &a) != 0)
		a = 0;
	if (val_to_int64(v2, &b) != 0)
		b = 0;
	return compare_numbers(a, b);
}

// A RID pool is one 64-bit number; its LDIF form is "low-high".
int ldif_read_range64(struct vrx_context *vrx, void *mem_ctx, const struct vrx_val *in, struct vrx_val *out) noexcept
{
	if (in->length == 0 || memchr(in->data, '-', in->length) == nullptr)
		return copy(vrx, mem_ctx, in, out);
	if (in->length > 63)
		return VRX_ERR_INVALID_ATTRIBUTE_SYNTAX;
	char buf[64];
	memcpy(buf, in->data, in->length);
	buf[in->length] = '\0';
	unsigned long long low = 0, high = 0;
	if (sscanf(buf, "%llu-%llu", &low, &high) != 2)
		return VRX_ERR_INVALID_ATTRIBUTE_SYNTAX;
	char *s = hpool_asprintf(mem_ctx, "%llu", (high << 32) | low);
	if (s == nullptr)
		return VRX_OOM(vrx);
	return set_text(out, s);
}

int ldif_write_range64(struct vrx_context *vrx, void *mem_ctx, const struct vrx_val *in, struct vrx_val *out) noexcept
{
	int64_t n;
	int ret = val_to_int64(in, &n);
	if (ret != 0)
		return ret;
	char *s = hpool_asprintf(mem_ctx, "%llu-%llu", (unsigned long long)(n & 0xFFFFFFFF),
	                         (unsigned long long)(n >> 32));
	if (s == nullptr)
		return VRX_OOM(vrx);
	return set_text(out, s);
}

// ---- SIDs ----

int ldif_read_objectSid(struct vrx_context *, void *mem_ctx, const struct vrx_val *in, struct vrx_val *out) noexcept
{
	DATA_BLOB text = as_blob(in);
	struct dom_sid *sid = dom_sid_parse_length(mem_ctx, &text);
	if (sid == nullptr)
		return -1;
	DATA_BLOB b = data_blob_null;
	enum ndr_err_code err = ndr_push_struct_blob(&b, mem_ctx, sid, push_fn<ndr_push_dom_sid>);
	hpool_free(sid);
	if (err != NDR_ERR_SUCCESS)
		return -1;
	return set_blob(out, b);
}

// A converter from text to stored form and the test for text, which the
// SID and GUID syntaxes share for their canonical form and order.
using text_test_fn = bool (*)(const struct vrx_val *) noexcept;

int canonicalise_textual(struct vrx_context *vrx, void *mem_ctx, const struct vrx_val *in, struct vrx_val *out,
                         text_test_fn is_text, vrx_attr_handler_t read) noexcept
{
	if (is_text(in) && read(vrx, mem_ctx, in, out) == 0)
		return 0;
	return copy(vrx, mem_ctx, in, out);
}

int compare_textual(struct vrx_context *vrx, void *mem_ctx, const struct vrx_val *v1, const struct vrx_val *v2,
                    text_test_fn is_text, vrx_attr_handler_t read) noexcept
{
	bool t1 = is_text(v1), t2 = is_text(v2);
	if (t1 == t2)
		return vrx_comparison_binary(vrx, mem_ctx, v1, v2);
	void *tmp = hpool_new(mem_ctx);
	if (tmp == nullptr)
		return vrx_comparison_binary(vrx, mem_ctx, v1, v2);
	struct vrx_val converted = {nullptr, 0};
	int r;
	if (read(vrx, tmp, t1 ? v1 : v2, &converted) != 0)
		r = vrx_comparison_binary(vrx, mem_ctx, v1, v2);
	else if (t1)
		r = vrx_comparison_binary(vrx, mem_ctx, &converted, v2);
	else
		r = vrx_comparison_binary(vrx, mem_ctx, v1, &converted);
	hpool_free(tmp);
	return r;
}

bool sid_is_string(const struct vrx_val *v) noexcept
{
	return ldif_comparision_objectSid_isString(v);
}

int ldif_canonicalise_objectSid(struct vrx_context *vrx, void *mem_ctx, const struct vrx_val *in,
                                struct vrx_val *out) noexcept
{
	return canonicalise_textual(vrx, mem_ctx, in, out, sid_is_string, ldif_read_objectSid);
}

int ldif_comparison_objectSid(struct vrx_context *vrx, void *mem_ctx, const struct vrx_val *v1,
                              const struct vrx_val *v2) noexcept
{
	return compare_textual(vrx, mem_ctx, v1, v2, sid_is_string, ldif_read_objectSid);
}

// ---- GUIDs ----

bool ldif_objectGUID_is_string(const struct vrx_val *v) noexcept
{
	return v->length == 36 || v->length == 38;
}

int ldif_read_objectGUID(struct vrx_context *, void *mem_ctx, const struct vrx_val *in, struct vrx_val *out) noexcept
{
	struct GUID guid;
	DATA_BLOB text = as_blob(in);
	if (!NT_STATUS_IS_OK(GUID_from_data_blob(&text, &guid)))
		return -1;
	DATA_BLOB b = data_blob_null;
	if (!NT_STATUS_IS_OK(GUID_to_ndr_blob(&guid, mem_ctx, &b)))
		return -1;
	return set_blob(out, b);
}

int ldif_write_objectGUID(struct vrx_context *, void *mem_ctx, const struct vrx_val *in, struct vrx_val *out) noexcept
{
	struct GUID guid;
	DATA_BLOB b = as_blob(in);
	if (!NT_STATUS_IS_OK(GUID_from_ndr_blob(&b, &guid)))
		return -1;
	char *s = GUID_string(mem_ctx, &guid);
	if (s == nullptr)
		return -1;
	return set_text(out, s);
}

int ldif_canonicalise_objectGUID(struct vrx_context *vrx, void *mem_ctx, const struct vrx_val *in,
                                 struct vrx_val *out) noexcept
{
	return canonicalise_textual(vrx, mem_ctx, in, out, ldif_objectGUID_is_string, ldif_read_objectGUID);
}

int ldif_comparison_objectGUID(struct vrx_context *vrx, void *mem_ctx, const struct vrx_val *v1,
                               const struct vrx_val *v2) noexcept
{
	return compare_textual(vrx, mem_ctx, v1, v2, ldif_objectGUID_is_string, ldif_read_objectGUID);
}

// ---- security descriptors ----

int ldif_read_ntSecurityDescriptor(struct vrx_context *vrx, void *mem_ctx, const struct vrx_val *in,
                                   struct vrx_val *out) noexcept
{
	void *tmp = hpool_new(mem_ctx);
	auto *sd = tmp != nullptr ? hpool_zero(tmp, struct security_descriptor) : nullptr;
	if (sd == nullptr) {
		hpool_free(tmp);
		return -1;
	}
	DATA_BLOB b = as_blob(in);
	if (ndr_pull_struct_blob(&b, sd, sd, pull_fn<ndr_pull_security_descriptor>) != NDR_ERR_SUCCESS) {
		// Not NDR: SDDL text.
		char *text = c_string(tmp, in);
		sd = text != nullptr ? sddl_decode(tmp, text, domain_sid(vrx, false)) : nullptr;
		if (sd == nullptr) {
			hpool_free(tmp);
			return -1;
		}
	}
	DATA_BLOB pushed = data_blob_null;
	enum ndr_err_code err = ndr_push_struct_blob(&pushed, mem_ctx, sd, push_fn<ndr_push_security_descriptor>);
	hpool_free(tmp);
	if (err != NDR_ERR_SUCCESS)
		return -1;
	return set_blob(out, pushed);
}

int ldif_write_ntSecurityDescriptor(struct vrx_context *vrx, void *mem_ctx, const struct vrx_val *in,
                                    struct vrx_val *out) noexcept
{
	if (show_binary(vrx))
		return write_ndr_blob<struct security_descriptor, ndr_pull_security_descriptor,
		                      ndr_print_security_descriptor, true>(vrx, mem_ctx, in, out);
	auto *sd = hpool_zero(mem_ctx, struct security_descriptor);
	if (sd == nullptr)
		return -1;
	DATA_BLOB b = as_blob(in);
	char *s = nullptr;
	if (ndr_pull_struct_blob(&b, sd, sd, pull_fn<ndr_pull_security_descriptor>) == NDR_ERR_SUCCESS)
		s = sddl_encode(mem_ctx, sd, domain_sid(vrx, true));
	hpool_free(sd);
	if (s == nullptr)
		return -1;
	return set_text(out, s);
}

int ldif_write_sddlSecurityDescriptor(struct vrx_context *vrx, void *mem_ctx, const struct vrx_val *in,
                                      struct vrx_val *out) noexcept
{
	if (!show_binary(vrx))
		return copy(vrx, mem_ctx, in, out);
	void *tmp = hpool_new(mem_ctx);
	char *text = tmp != nullptr ? c_string(tmp, in) : nullptr;
	struct security_descriptor *sd = text != nullptr ? sddl_decode(tmp, text, domain_sid(vrx, false)) : nullptr;
	char *s = sd != nullptr ? ndr_print_struct_string(mem_ctx, print_fn<ndr_print_security_descriptor>, "SDDL", sd)
	                        : nullptr;
	hpool_free(tmp);
	if (s == nullptr)
		return copy(vrx, mem_ctx, in, out);
	return set_text(out, s);
}

// ---- objectCategory ----

// The case-folded DN of the class's default object category, so that a
// class name and that DN compare equal.
int ldif_canonicalise_objectCategory(struct vrx_context *vrx, void *mem_ctx, const struct vrx_val *in,
                                     struct vrx_val *out) noexcept
{
	const void *schema = schema_of(vrx);
	void *tmp = hpool_new(mem_ctx);
	if (tmp == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	int ret = 0;
	char *folded = nullptr;
	struct vrx_dn *dn = schema != nullptr ? vrx_dn_from_vrx_val(tmp, vrx, in) : nullptr;
	if (schema == nullptr) {
		ret = copy(vrx, mem_ctx, in, out) == 0 ? 0 : VRX_ERR_OPERATIONS_ERROR;
	} else if (dn == nullptr || !vrx_dn_validate(dn)) {
		const auto *o = ops();
		const char *category =
		        o->class_default_category != nullptr ? o->class_default_category(schema, in) : nullptr;
		if (category == nullptr) {
			ret = copy(vrx, mem_ctx, in, out) == 0 ? 0 : VRX_ERR_OPERATIONS_ERROR;
		} else {
			struct vrx_dn *cat = vrx_dn_new(tmp, vrx, category);
			folded = cat != nullptr ? vrx_dn_alloc_casefold(mem_ctx, cat) : nullptr;
			ret = folded != nullptr ? 0 : VRX_ERR_OPERATIONS_ERROR;
		}
	} else {
		folded = vrx_dn_alloc_casefold(mem_ctx, dn);
		ret = folded != nullptr ? 0 : VRX_ERR_OPERATIONS_ERROR;
	}
	if (folded != nullptr && set_text(out, folded) != 0)
		ret = VRX_ERR_OPERATIONS_ERROR;
	hpool_free(tmp);
	return ret;
}

int ldif_comparison_objectCategory(struct vrx_context *vrx, void *mem_ctx, const struct vrx_val *v1,
                                   const struct vrx_val *v2) noexcept
{
	return vrx_any_comparison(vrx, mem_ctx, ldif_canonicalise_objectCategory, v1, v2);
}

// ---- prefix map ----

bool ldif_prefixMap_is_string(const struct vrx_val *v) noexcept
{
	return !(v->length >= 4 && memcmp(v->data, "BDSD", 4) == 0);
}

// Entries "id:OID" separated by ";" (or newlines when no ";" is left); an
// empty entry ends the list.
bool parse_prefix_map_text(void *mem_ctx, const struct vrx_val *in, struct prefixMapBlob *blob) noexcept
{
	blob->version = PREFIX_MAP_VERSION_DSDB;
	struct drsuapi_DsReplicaOIDMapping_Ctr *ctr = &blob->ctr.dsdb;
	char *text = c_string(mem_ctx, in);
	if (text == nullptr)
		return false;
	char *p = text;
	while (*p != '\0') {
		char *sep = strchr(p, ';');
		if (sep == nullptr)
			sep = strchr(p, '\n');
		if (sep != nullptr)
			*sep = '\0';
		if (*p == '\0')
			break;
		auto *m = hpool_realloc_array(mem_ctx, ctr->mappings, struct drsuapi_DsReplicaOIDMapping,
		                              (size_t)ctr->num_mappings + 1);
		if (m == nullptr)
			return false;
		ctr->mappings = m;
		struct drsuapi_DsReplicaOIDMapping *e = &m[ctr->num_mappings];
		*e = {};
		char *end = nullptr;
		if (!korvi::narrow_to(strtoul(p, &end, 10), &e->id_prefix))
			return false;
		if (*end != ':')
			return false;
		DATA_BLOB oid = data_blob_null;
		if (!ber_write_partial_OID_String(m, &oid, end + 1))
			return false;
		if (!korvi::narrow_to(oid.length, &e->oid.length))
			return false;
		e->oid.binary_oid = oid.data;
		ctr->num_mappings++;
		if (sep == nullptr)
			break;
		p = sep + 1;
	}
	return true;
}

int ldif_read_prefixMap(struct vrx_context *, void *mem_ctx, const struct vrx_val *in, struct vrx_val *out) noexcept
{
	void *tmp = hpool_new(mem_ctx);
	auto *blob = tmp != nullptr ? hpool_zero(tmp, struct prefixMapBlob) : nullptr;
	if (blob == nullptr) {
		hpool_free(tmp);
		return -1;
	}
	DATA_BLOB b = as_blob(in);
	bool binary = in->length >= 4 && (in->data[0] | (uint32_t)in->data[1] << 8 | (uint32_t)in->data[2] << 16 |
	                                  (uint32_t)in->data[3] << 24) == prefix_map_version;
	if (!binary || ndr_pull_struct_blob(&b, blob, blob, pull_fn<ndr_pull_prefixMapBlob>) != NDR_ERR_SUCCESS) {
		hpool_free(blob);
		blob = hpool_zero(tmp, struct prefixMapBlob);
		if (blob == nullptr || !parse_prefix_map_text(blob, in, blob)) {
			hpool_free(tmp);
			return -1;
		}
	}
	DATA_BLOB pushed = data_blob_null;
	enum ndr_err_code err = ndr_push_struct_blob(&pushed, mem_ctx, blob, push_fn<ndr_push_prefixMapBlob>);
	hpool_free(tmp);
	if (err != NDR_ERR_SUCCESS)
		return -1;
	return set_blob(out, pushed);
}

int ldif_write_prefixMap(struct vrx_context *vrx, void *mem_ctx, const struct vrx_val *in, struct vrx_val *out) noexcept
{
	if (show_binary(vrx)) {
		if (write_ndr_blob<struct prefixMapBlob, ndr_pull_prefixMapBlob, ndr_print_prefixMapBlob, false>(
		            vrx, mem_ctx, in, out) == 0)
			return 0;
		return write_ndr_blob<struct drsuapi_MSPrefixMap_Ctr, ndr_pull_drsuapi_MSPrefixMap_Ctr,
		                      ndr_print_drsuapi_MSPrefixMap_Ctr, true>(vrx, mem_ctx, in, out);
	}
	void *tmp = hpool_new(mem_ctx);
	auto *blob = tmp != nullptr ? hpool_zero(tmp, struct prefixMapBlob) : nullptr;
	DATA_BLOB b = as_blob(in);
	if (blob == nullptr ||
	    ndr_pull_struct_blob_all(&b, blob, blob, pull_fn<ndr_pull_prefixMapBlob>) != NDR_ERR_SUCCESS ||
	    blob->version != PREFIX_MAP_VERSION_DSDB ||
	    (blob->ctr.dsdb.num_mappings != 0 && blob->ctr.dsdb.mappings == nullptr)) {
		// the array is a unique pointer: a stored value may count mappings
		// and still send none
		hpool_free(tmp);
		return -1;
	}
	char *s = hpool_strdup(tmp, "");
	const struct drsuapi_DsReplicaOIDMapping_Ctr *ctr = &blob->ctr.dsdb;
	for (uint32_t i = 0; s != nullptr && i < ctr->num_mappings; i++) {
		const struct drsuapi_DsReplicaOIDMapping *m = &ctr->mappings[i];
		char *oid = nullptr;
		if ((m->oid.binary_oid == nullptr && m->oid.length != 0) ||
		    !ber_read_partial_OID_String(tmp, data_blob_const(m->oid.binary_oid, m->oid.length), &oid)) {
			DEBUG(0, ("ber_read_partial_OID failed on prefixMap item with id: 0x%X\n", m->id_prefix));
			hpool_free(tmp);
			return -1;
		}
		s = hpool_asprintf_append_buffer(s, "%s%u:%s", i > 0 ? ";" : "", m->id_prefix, oid);
	}
	if (s == nullptr || hpool_steal(mem_ctx, s) == nullptr) {
		hpool_free(tmp);
		return -1;
	}
	hpool_free(tmp);
	return set_text(out, s);
}

int ldif_canonicalise_prefixMap(struct vrx_context *vrx, void *mem_ctx, const struct vrx_val *in,
                                struct vrx_val *out) noexcept
{
	if (ldif_prefixMap_is_string(in))
		return ldif_read_prefixMap(vrx, mem_ctx, in, out);
	return copy(vrx, mem_ctx, in, out);
}

int ldif_comparison_prefixMap(struct vrx_context *vrx, void *mem_ctx, const struct vrx_val *v1,
                              const struct vrx_val *v2) noexcept
{
	return vrx_any_comparison(vrx, mem_ctx, ldif_canonicalise_prefixMap, v1, v2);
}

// ---- DN+Binary and DN+String, through the schema code ----

int dn_binary_canonicalise(struct vrx_context *vrx, void *mem_ctx, const struct vrx_val *in,
                           struct vrx_val *out) noexcept
{
	const auto *o = ops();
	if (o != nullptr && o->dn_binary_canonicalise != nullptr)
		return o->dn_binary_canonicalise(vrx, mem_ctx, in, out);
	return copy(vrx, mem_ctx, in, out);
}

int dn_binary_comparison(struct vrx_context *vrx, void *mem_ctx, const struct vrx_val *v1,
                         const struct vrx_val *v2) noexcept
{
	const auto *o = ops();
	if (o != nullptr && o->dn_binary_comparison != nullptr)
		return o->dn_binary_comparison(vrx, mem_ctx, v1, v2);
	return vrx_comparison_binary(vrx, mem_ctx, v1, v2);
}

int dn_string_canonicalise(struct vrx_context *vrx, void *mem_ctx, const struct vrx_val *in,
                           struct vrx_val *out) noexcept
{
	const auto *o = ops();
	if (o != nullptr && o->dn_string_canonicalise != nullptr)
		return o->dn_string_canonicalise(vrx, mem_ctx, in, out);
	return copy(vrx, mem_ctx, in, out);
}

int dn_string_comparison(struct vrx_context *vrx, void *mem_ctx, const struct vrx_val *v1,
                         const struct vrx_val *v2) noexcept
{
	const auto *o = ops();
	if (o != nullptr && o->dn_string_comparison != nullptr)
		return o->dn_string_comparison(vrx, mem_ctx, v1, v2);
	return vrx_comparison_binary(vrx, mem_ctx, v1, v2);
}

// ---- linked DNs ----

bool is_deleted_val(const struct vrx_val *v) noexcept
{
	const auto *o = ops();
	return o != nullptr && o->is_deleted_val != nullptr && o->is_deleted_val(v);
}

uint32_t val_rmd_flags(const struct vrx_val *v) noexcept
{
	const auto *o = ops();
	return o != nullptr && o->val_rmd_flags != nullptr ? o->val_rmd_flags(v) : 0;
}

uint32_t dn_rmd_flags(struct vrx_dn *dn) noexcept
{
	const auto *o = ops();
	return o != nullptr && o->dn_rmd_flags != nullptr ? o->dn_rmd_flags(dn) : 0;
}

// A deleted link carries its flags in its canonical form, so it never
// equals a live link to the same entry.
int korvi_dn_link_canonicalise(struct vrx_context *vrx, void *mem_ctx, const struct vrx_val *in,
                               struct vrx_val *out) noexcept
{
	*out = {nullptr, 0};
	struct vrx_dn *dn = vrx_dn_from_vrx_val(mem_ctx, vrx, in);
	if (dn == nullptr || !vrx_dn_validate(dn)) {
		hpool_free(dn);
		return VRX_ERR_INVALID_DN_SYNTAX;
	}
	char *s;
	if (is_deleted_val(in)) {
		const char *folded = vrx_dn_get_casefold(dn);
		s = folded != nullptr ? hpool_asprintf(mem_ctx, "<RMD_FLAGS=%u>%s", val_rmd_flags(in), folded)
		                      : nullptr;
	} else {
		s = vrx_dn_alloc_casefold(mem_ctx, dn);
	}
	hpool_free(dn);
	if (s == nullptr)
		return -1;
	return set_text(out, s);
}

int korvi_dn_link_comparison(struct vrx_context *vrx, void *mem_ctx, const struct vrx_val *v1,
                             const struct vrx_val *v2) noexcept
{
	if (is_deleted_val(v1) || is_deleted_val(v2))
		return -1;
	void *tmp = hpool_new(mem_ctx);
	struct vrx_dn *a = tmp != nullptr ? vrx_dn_from_vrx_val(tmp, vrx, v1) : nullptr;
	struct vrx_dn *b = tmp != nullptr ? vrx_dn_from_vrx_val(tmp, vrx, v2) : nullptr;
	int r = -1;
	if (a != nullptr && b != nullptr && vrx_dn_validate(a) && vrx_dn_validate(b))
		r = vrx_dn_compare(a, b);
	hpool_free(tmp);
	return r;
}

bool same_val(const struct vrx_val *a, const struct vrx_val *b) noexcept
{
	return a->length == b->length && (a->length == 0 || memcmp(a->data, b->data, a->length) == 0);
}

// Two links name the same entry when their GUIDs (else SIDs, else DNs)
// agree and both are live or both deleted.
int korvi_dn_extended_match(struct vrx_context *vrx, const struct vrx_val *v1, const struct vrx_val *v2,
                            bool *matched) noexcept
{
	*matched = false;
	void *tmp = hpool_new(vrx);
	struct vrx_dn *a = tmp != nullptr ? vrx_dn_from_vrx_val(tmp, vrx, v1) : nullptr;
	struct vrx_dn *b = tmp != nullptr ? vrx_dn_from_vrx_val(tmp, vrx, v2) : nullptr;
	if (a != nullptr && b != nullptr && ((dn_rmd_flags(a) ^ dn_rmd_flags(b)) & rmd_flag_deleted) == 0) {
		const struct vrx_val *ga = vrx_dn_get_extended_component(a, "GUID");
		const struct vrx_val *gb = vrx_dn_get_extended_component(b, "GUID");
		const struct vrx_val *sa = vrx_dn_get_extended_component(a, "SID");
		const struct vrx_val *sb = vrx_dn_get_extended_component(b, "SID");
		if (ga != nullptr && gb != nullptr)
			*matched = same_val(ga, gb);
		else if (sa != nullptr && sb != nullptr)
			*matched = same_val(sa, sb);
		else
			*matched = vrx_dn_compare(a, b) == 0;
	}
	hpool_free(tmp);
	return 0;
}

int korvi_syntax_operator(struct vrx_context *vrx, enum vrx_parse_op operation, const struct vrx_schema_attribute *a,
                          const struct vrx_val *v1, const struct vrx_val *v2, bool *matched) noexcept
{
	switch (operation) {
	case VRX_OP_EQUALITY:
	case VRX_OP_GREATER:
	case VRX_OP_LESS: {
		void *tmp = hpool_new(vrx);
		if (tmp == nullptr)
			return VRX_OOM(vrx);
		int r = a->syntax->comparison_fn(vrx, tmp, v1, v2);
		hpool_free(tmp);
		*matched = operation == VRX_OP_EQUALITY ? r == 0 : operation == VRX_OP_GREATER ? r >= 0 : r <= 0;
		return 0;
	}
	case VRX_OP_PRESENT:
		*matched = true;
		return 0;
	default:
		return VRX_ERR_INAPPROPRIATE_MATCHING;
	}
}

int korvi_syntax_operator_dn(struct vrx_context *vrx, enum vrx_parse_op operation, const struct vrx_schema_attribute *a,
                             const struct vrx_val *v1, const struct vrx_val *v2, bool *matched) noexcept
{
	if (operation == VRX_OP_PRESENT && is_deleted_val(v1)) {
		*matched = false;
		return 0;
	}
	if (operation == VRX_OP_EQUALITY)
		return korvi_dn_extended_match(vrx, v1, v2, matched);
	return korvi_syntax_operator(vrx, operation, a, v1, v2, matched);
}

// ---- extended DN components ----

// Hex pairs decoded into a new buffer under mem_ctx; false on exhausted
// memory.
bool hex_decode(void *mem_ctx, const struct vrx_val *in, struct vrx_val *out) noexcept
{
	size_t room = in->length / 2 + 1;
	auto *buf = static_cast<char *>(hpool_size(mem_ctx, room));
	if (buf == nullptr)
		return false;
	size_t n = strhex_to_str(buf, room, reinterpret_cast<const char *>(in->data), in->length);
	out->data = reinterpret_cast<uint8_t *>(buf);
	// at most room, half of a 32-bit length plus one
	KORVI_BOUND(n <= UINT32_MAX / 2 + 1);
	out->length = (uint32_t)n;
	return true;
}

int korvi_dn_ext_read_sid(struct vrx_context *vrx, void *mem_ctx, const struct vrx_val *in,
                          struct vrx_val *out) noexcept
{
	if (sid_is_string(in) && ldif_read_objectSid(vrx, mem_ctx, in, out) == 0)
		return 0;
	struct vrx_val bin;
	if (!hex_decode(mem_ctx, in, &bin))
		return -1;
	struct dom_sid sid;
	DATA_BLOB b = as_blob(&bin);
	if (ndr_pull_struct_blob_all(&b, mem_ctx, &sid, pull_fn<ndr_pull_dom_sid>) != NDR_ERR_SUCCESS) {
		hpool_free(bin.data);
		return -1;
	}
	*out = bin;
	return 0;
}

int korvi_dn_ext_read_guid(struct vrx_context *vrx, void *mem_ctx, const struct vrx_val *in,
                           struct vrx_val *out) noexcept
{
	if (in->length == 36 && ldif_read_objectGUID(vrx, mem_ctx, in, out) == 0)
		return 0;
	if (in->length != 32)
		return -1;
	struct vrx_val bin;
	if (!hex_decode(mem_ctx, in, &bin))
		return -1;
	struct GUID guid;
	DATA_BLOB b = as_blob(&bin);
	if (!NT_STATUS_IS_OK(GUID_from_ndr_blob(&b, &guid))) {
		hpool_free(bin.data);
		return -1;
	}
	*out = bin;
	return 0;
}

int korvi_dn_ext_write_hex(struct vrx_context *, void *mem_ctx, const struct vrx_val *in, struct vrx_val *out) noexcept
{
	DATA_BLOB b = as_blob(in);
	char *s = data_blob_hex_string_lower(mem_ctx, &b);
	if (s == nullptr)
		return -1;
	return set_text(out, s);
}

// ---- the tables ----

#define NDR_TEXT(T, masked) write_ndr_blob<struct T, ndr_pull_##T, ndr_print_##T, masked>

const struct vrx_schema_syntax product_syntaxes[] = {
        {"VRX_SYNTAX_KORVI_SID", ldif_read_objectSid, ldif_write_objectSid, ldif_canonicalise_objectSid,
         ldif_comparison_objectSid, korvi_syntax_operator},
        {"1.2.840.113556.1.4.907", ldif_read_ntSecurityDescriptor, ldif_write_ntSecurityDescriptor, vrx_handler_copy,
         vrx_comparison_binary, korvi_syntax_operator},
        {"VRX_SYNTAX_KORVI_SDDL", vrx_handler_copy, ldif_write_sddlSecurityDescriptor, vrx_handler_fold,
         vrx_comparison_fold, korvi_syntax_operator},
        {"VRX_SYNTAX_KORVI_GUID", ldif_read_objectGUID, ldif_write_objectGUID, ldif_canonicalise_objectGUID,
         ldif_comparison_objectGUID, korvi_syntax_operator},
        {"VRX_SYNTAX_KORVI_OBJECT_CATEGORY", vrx_handler_copy, vrx_handler_copy, ldif_canonicalise_objectCategory,
         ldif_comparison_objectCategory, korvi_syntax_operator},
        {"VRX_SYNTAX_KORVI_SCHEMAINFO", vrx_handler_copy, NDR_TEXT(schemaInfoBlob, true), vrx_handler_copy,
         vrx_comparison_binary, korvi_syntax_operator},
        {"VRX_SYNTAX_KORVI_PREFIX_MAP", ldif_read_prefixMap, ldif_write_prefixMap, ldif_canonicalise_prefixMap,
         ldif_comparison_prefixMap, korvi_syntax_operator},
        {"VRX_SYNTAX_KORVI_INT32", vrx_handler_copy, vrx_handler_copy, ldif_canonicalise_int32, ldif_comparison_int32,
         korvi_syntax_operator},
        {"VRX_SYNTAX_KORVI_REPSFROMTO", vrx_handler_copy, NDR_TEXT(repsFromToBlob, true), vrx_handler_copy,
         vrx_comparison_binary, korvi_syntax_operator},
        {"VRX_SYNTAX_KORVI_REPLPROPERTYMETADATA", vrx_handler_copy, NDR_TEXT(replPropertyMetaDataBlob, true),
         vrx_handler_copy, vrx_comparison_binary, korvi_syntax_operator},
        {"VRX_SYNTAX_KORVI_REPLUPTODATEVECTOR", vrx_handler_copy, NDR_TEXT(replUpToDateVectorBlob, true),
         vrx_handler_copy, vrx_comparison_binary, korvi_syntax_operator},
        {"VRX_SYNTAX_KORVI_REVEALEDUSERS", vrx_handler_copy,
         write_dn_binary_ndr_blob<struct replPropertyMetaData1, ndr_pull_replPropertyMetaData1,
                                  ndr_print_replPropertyMetaData1, true>,
         dn_binary_canonicalise, dn_binary_comparison, korvi_syntax_operator},
        {"VRX_SYNTAX_KORVI_TRUSTAUTHINOUTBLOB", vrx_handler_copy, NDR_TEXT(trustAuthInOutBlob, true), vrx_handler_copy,
         vrx_comparison_binary, korvi_syntax_operator},
        {"VRX_SYNTAX_KORVI_FORESTTRUSTINFO", vrx_handler_copy, NDR_TEXT(ForestTrustInfo, true), vrx_handler_copy,
         vrx_comparison_binary, korvi_syntax_operator},
        {"1.2.840.113556.1.4.903", vrx_handler_copy, vrx_handler_copy, dn_binary_canonicalise, dn_binary_comparison,
         korvi_syntax_operator},
        {"1.2.840.113556.1.4.904", vrx_handler_copy, vrx_handler_copy, dn_string_canonicalise, dn_string_comparison,
         korvi_syntax_operator},
        {VRX_SYNTAX_DN, vrx_handler_copy, vrx_handler_copy, korvi_dn_link_canonicalise, korvi_dn_link_comparison,
         korvi_syntax_operator_dn},
        {"VRX_SYNTAX_KORVI_RANGE64", ldif_read_range64, ldif_write_range64, ldif_canonicalise_int64,
         ldif_comparison_int64, korvi_syntax_operator},
        {"VRX_SYNTAX_KORVI_DNSRECORD", vrx_handler_copy, NDR_TEXT(dnsp_DnssrvRpcRecord, true), vrx_handler_copy,
         vrx_comparison_binary, korvi_syntax_operator},
        {"VRX_SYNTAX_KORVI_DNSPROPERTY", vrx_handler_copy, NDR_TEXT(dnsp_DnsProperty, true), vrx_handler_copy,
         vrx_comparison_binary, korvi_syntax_operator},
        {"VRX_SYNTAX_KORVI_SUPPLEMENTALCREDENTIALS", vrx_handler_copy, NDR_TEXT(supplementalCredentialsBlob, true),
         vrx_handler_copy, vrx_comparison_binary, korvi_syntax_operator},
        {"VRX_SYNTAX_KORVI_PARTIALATTRIBUTESET", vrx_handler_copy, NDR_TEXT(partialAttributeSetBlob, true),
         vrx_handler_copy, vrx_comparison_binary, korvi_syntax_operator},
};

#undef NDR_TEXT

struct attribute_row {
	const char *name;
	const char *syntax;
};

const struct attribute_row product_attributes[] = {
        {"ntSecurityDescriptor", "1.2.840.113556.1.4.907"},
        {"oMSyntax", "VRX_SYNTAX_KORVI_INT32"},
        {"objectCategory", "VRX_SYNTAX_KORVI_OBJECT_CATEGORY"},
        {"schemaInfo", "VRX_SYNTAX_KORVI_SCHEMAINFO"},
        {"prefixMap", "VRX_SYNTAX_KORVI_PREFIX_MAP"},
        {"repsFrom", "VRX_SYNTAX_KORVI_REPSFROMTO"},
        {"repsTo", "VRX_SYNTAX_KORVI_REPSFROMTO"},
        {"replPropertyMetaData", "VRX_SYNTAX_KORVI_REPLPROPERTYMETADATA"},
        {"replUpToDateVector", "VRX_SYNTAX_KORVI_REPLUPTODATEVECTOR"},
        {"msDS-RevealedUsers", "VRX_SYNTAX_KORVI_REVEALEDUSERS"},
        {"trustAuthIncoming", "VRX_SYNTAX_KORVI_TRUSTAUTHINOUTBLOB"},
        {"trustAuthOutgoing", "VRX_SYNTAX_KORVI_TRUSTAUTHINOUTBLOB"},
        {"msDS-TrustForestTrustInfo", "VRX_SYNTAX_KORVI_FORESTTRUSTINFO"},
        {"rIDAllocationPool", "VRX_SYNTAX_KORVI_RANGE64"},
        {"rIDPreviousAllocationPool", "VRX_SYNTAX_KORVI_RANGE64"},
        {"rIDAvailablePool", "VRX_SYNTAX_KORVI_RANGE64"},
        {"defaultSecurityDescriptor", "VRX_SYNTAX_KORVI_SDDL"},
        {"mS-DS-CreatorSID", "VRX_SYNTAX_KORVI_SID"},
        {"msDS-QuotaTrustee", "VRX_SYNTAX_KORVI_SID"},
        {"objectSid", "VRX_SYNTAX_KORVI_SID"},
        {"tokenGroups", "VRX_SYNTAX_KORVI_SID"},
        {"tokenGroupsGlobalAndUniversal", "VRX_SYNTAX_KORVI_SID"},
        {"tokenGroupsNoGCAcceptable", "VRX_SYNTAX_KORVI_SID"},
        {"securityIdentifier", "VRX_SYNTAX_KORVI_SID"},
        {"sIDHistory", "VRX_SYNTAX_KORVI_SID"},
        {"syncWithSID", "VRX_SYNTAX_KORVI_SID"},
        {"attributeSecurityGUID", "VRX_SYNTAX_KORVI_GUID"},
        {"categoryId", "VRX_SYNTAX_KORVI_GUID"},
        {"controlAccessRights", "VRX_SYNTAX_KORVI_GUID"},
        {"currMachineId", "VRX_SYNTAX_KORVI_GUID"},
        {"fRSReplicaSetGUID", "VRX_SYNTAX_KORVI_GUID"},
        {"fRSVersionGUID", "VRX_SYNTAX_KORVI_GUID"},
        {"implementedCategories", "VRX_SYNTAX_KORVI_GUID"},
        {"msDS-AzObjectGuid", "VRX_SYNTAX_KORVI_GUID"},
        {"msDS-GenerationId", "VRX_SYNTAX_KORVI_GUID"},
        {"msDS-OptionalFeatureGUID", "VRX_SYNTAX_KORVI_GUID"},
        {"msDFSR-ContentSetGuid", "VRX_SYNTAX_KORVI_GUID"},
        {"msDFSR-ReplicationGroupGuid", "VRX_SYNTAX_KORVI_GUID"},
        {"mSMQDigests", "VRX_SYNTAX_KORVI_GUID"},
        {"mSMQOwnerID", "VRX_SYNTAX_KORVI_GUID"},
        {"mSMQQMID", "VRX_SYNTAX_KORVI_GUID"},
        {"mSMQQueueType", "VRX_SYNTAX_KORVI_GUID"},
        {"mSMQSites", "VRX_SYNTAX_KORVI_GUID"},
        {"netbootGUID", "VRX_SYNTAX_KORVI_GUID"},
        {"objectGUID", "VRX_SYNTAX_KORVI_GUID"},
        {"pKTGuid", "VRX_SYNTAX_KORVI_GUID"},
        {"requiredCategories", "VRX_SYNTAX_KORVI_GUID"},
        {"schemaIDGUID", "VRX_SYNTAX_KORVI_GUID"},
        {"siteGUID", "VRX_SYNTAX_KORVI_GUID"},
        {"msDFS-GenerationGUIDv2", "VRX_SYNTAX_KORVI_GUID"},
        {"msDFS-LinkIdentityGUIDv2", "VRX_SYNTAX_KORVI_GUID"},
        {"msDFS-NamespaceIdentityGUIDv2", "VRX_SYNTAX_KORVI_GUID"},
        {"msSPP-CSVLKSkuId", "VRX_SYNTAX_KORVI_GUID"},
        {"msSPP-KMSIds", "VRX_SYNTAX_KORVI_GUID"},
        {"invocationId", "VRX_SYNTAX_KORVI_GUID"},
        {"parentGUID", "VRX_SYNTAX_KORVI_GUID"},
        {"dnsRecord", "VRX_SYNTAX_KORVI_DNSRECORD"},
        {"dNSProperty", "VRX_SYNTAX_KORVI_DNSPROPERTY"},
        {"supplementalCredentials", "VRX_SYNTAX_KORVI_SUPPLEMENTALCREDENTIALS"},
        {"partialAttributeSet", "VRX_SYNTAX_KORVI_PARTIALATTRIBUTESET"},
};
static_assert(sizeof(product_attributes) / sizeof(product_attributes[0]) == 60);
static_assert(sizeof(product_syntaxes) / sizeof(product_syntaxes[0]) == 22);

const struct vrx_dn_extended_syntax extended_syntaxes[] = {
        {"SID", korvi_dn_ext_read_sid, ldif_write_objectSid, korvi_dn_ext_write_hex},
        {"GUID", korvi_dn_ext_read_guid, ldif_write_objectGUID, korvi_dn_ext_write_hex},
        {"WKGUID", vrx_handler_copy, vrx_handler_copy, vrx_handler_copy},
        {"RMD_INVOCID", korvi_dn_ext_read_guid, ldif_write_objectGUID, korvi_dn_ext_write_hex},
        {"RMD_FLAGS", vrx_handler_copy, vrx_handler_copy, vrx_handler_copy},
        {"RMD_ADDTIME", vrx_handler_copy, vrx_handler_copy, vrx_handler_copy},
        {"RMD_CHANGETIME", vrx_handler_copy, vrx_handler_copy, vrx_handler_copy},
        {"RMD_LOCAL_USN", vrx_handler_copy, vrx_handler_copy, vrx_handler_copy},
        {"RMD_ORIGINATING_USN", vrx_handler_copy, vrx_handler_copy, vrx_handler_copy},
        {"RMD_VERSION", vrx_handler_copy, vrx_handler_copy, vrx_handler_copy},
};

// What LDIF output and traces hide. Not the read-only-server list of
// src/dsdb/dsdb_repl_meta.cpp although it starts from the same names: this
// one guards logs and dumps, so it also covers "secret" of the local secrets
// database (the machine password) and may grow with anything else a dump
// should not show, without touching replication.
const char *const secret_attributes[] = {"pekList",
                                         "msDS-ExecuteScriptPassword",
                                         "currentValue",
                                         "dBCSPwd",
                                         "initialAuthIncoming",
                                         "initialAuthOutgoing",
                                         "lmPwdHistory",
                                         "ntPwdHistory",
                                         "priorValue",
                                         "supplementalCredentials",
                                         "trustAuthIncoming",
                                         "trustAuthOutgoing",
                                         "unicodePwd",
                                         "clearTextPassword",
                                         "secret",
                                         nullptr};

} // namespace

extern "C" {

bool ldif_comparision_objectSid_isString(const struct vrx_val *v) noexcept
{
	return v != nullptr && v->length >= 3 && memcmp(v->data, "S-", 2) == 0;
}

int ldif_write_objectSid(struct vrx_context *, void *mem_ctx, const struct vrx_val *in, struct vrx_val *out) noexcept
{
	if (in == nullptr || out == nullptr)
		return -1;
	struct dom_sid sid;
	DATA_BLOB b = as_blob(in);
	if (ndr_pull_struct_blob_all(&b, mem_ctx, &sid, pull_fn<ndr_pull_dom_sid>) != NDR_ERR_SUCCESS)
		return -1;
	char *s = dom_sid_string(mem_ctx, &sid);
	if (s == nullptr)
		return -1;
	return set_text(out, s);
}

const struct vrx_schema_syntax *vrx_korvi_syntax_by_name(struct vrx_context *, const char *name) noexcept
{
	if (name == nullptr)
		return nullptr;
	for (const auto &s : product_syntaxes)
		if (strcmp(s.name, name) == 0)
			return &s;
	return nullptr;
}

const struct vrx_schema_syntax *vrx_korvi_syntax_by_lDAPDisplayName(struct vrx_context *vrx, const char *name) noexcept
{
	if (name == nullptr)
		return nullptr;
	for (const auto &a : product_attributes)
		if (strcmp(a.name, name) == 0)
			return vrx_korvi_syntax_by_name(vrx, a.syntax);
	return nullptr;
}

int vrx_register_korvi_handlers(struct vrx_context *vrx) noexcept
{
	if (vrx == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	if (vrx_get_opaque(vrx, "KORVI_HANDLERS_REGISTERED") != nullptr)
		return VRX_SUCCESS;
	int ret = vrx_set_opaque(vrx, "VRX_SECRET_ATTRIBUTE_LIST", const_cast<char **>(secret_attributes));
	if (ret != VRX_SUCCESS)
		return ret;
	for (const auto &a : product_attributes) {
		const struct vrx_schema_syntax *s = vrx_korvi_syntax_by_name(vrx, a.syntax);
		if (s == nullptr)
			s = vrx_standard_syntax_by_name(vrx, a.syntax);
		if (s == nullptr)
			return VRX_ERR_OPERATIONS_ERROR;
		ret = vrx_schema_attribute_add_with_syntax(vrx, a.name, VRX_ATTR_FLAG_FIXED, s);
		if (ret != VRX_SUCCESS)
			return ret;
	}
	// A call after a failed one finds part of the work done: a component
	// syntax or rule already in place is kept rather than added again
	// (lookups would find the first one anyway, and a second rule of the
	// same OID is refused, which would fail every later call).
	for (const auto &e : extended_syntaxes) {
		if (vrx_dn_extended_syntax_by_name(vrx, e.name) != nullptr)
			continue;
		ret = vrx_dn_extended_add_syntax(vrx, VRX_ATTR_FLAG_FIXED, &e);
		if (ret != VRX_SUCCESS)
			return ret;
	}
	ret = vrx_register_korvi_matching_rules(vrx);
	if (ret != VRX_SUCCESS && ret != VRX_ERR_ENTRY_ALREADY_EXISTS)
		return ret;
	static int marker = 1;
	return vrx_set_opaque(vrx, "KORVI_HANDLERS_REGISTERED", &marker);
}

} // extern "C"

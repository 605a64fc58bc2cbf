// Converters and validators of the DN-valued syntaxes. In replication a
// value is a marshalled object identifier carrying the object's GUID, SID
// and DN (with a payload behind it for DN+Binary and DN+String); in the
// database it is the extended DN text, the GUID and SID travelling as
// extended components ahead of the DN, inside the "B:"/"S:" forms where
// there is a payload.

#include <cstring>

#include <korvi/dsdb_syntax.h>
#include <korvi/gen/ndr_misc.h>
#include <korvi/hpool.h>
#include <korvi/ndr_sid.h>
#include <korvi/status.h>

#include "os/narrow.h"

#include "crypto/bytes.h"
#include "dsdb/schema_syntax_internal.h"
#include "ndr/typed_fn.h"

using korvi::crypto::load_le32;
using korvi::dsdb::syntax::each_to_drs;
using korvi::dsdb::syntax::each_to_stored;

namespace {

WERROR ndr_werror(enum ndr_err_code err)
{
	return ntstatus_to_werror(ndr_map_error2ntstatus(err));
}

// Frees a scratch context on every way out of a value's conversion.
struct scratch {
	explicit scratch(const void *parent) : ctx(hpool_new(parent)) {}
	~scratch() { hpool_free(ctx); }
	scratch(const scratch &) = delete;
	scratch &operator=(const scratch &) = delete;
	HPOOL_CTX *ctx;
};

// The DN of a replicated identifier with its GUID (when not all zero) and
// SID (when the identifier says it has one) as extended components.
WERROR dn_with_components(void *mem_ctx, struct vrx_context *vrx, const char *text, const struct GUID &guid,
                          uint32_t ndr_size_sid, const struct dom_sid &sid, struct vrx_dn **out)
{
	struct vrx_dn *dn = vrx_dn_new(mem_ctx, vrx, text);
	if (dn == nullptr)
		return WERR_NOT_ENOUGH_MEMORY;
	if (!GUID_all_zero(&guid)) {
		DATA_BLOB b = data_blob_null;
		NTSTATUS status = GUID_to_ndr_blob(&guid, mem_ctx, &b);
		if (!NT_STATUS_IS_OK(status))
			return ntstatus_to_werror(status);
		KORVI_BOUND(b.length == 16); // a GUID's NDR form
		struct vrx_val v = {b.data, (uint32_t)b.length};
		if (vrx_dn_set_extended_component(dn, "GUID", &v) != 0)
			return WERR_GEN_FAILURE;
	}
	if (ndr_size_sid != 0) {
		DATA_BLOB b = data_blob_null;
		enum ndr_err_code err = ndr_push_struct_blob(&b, mem_ctx, &sid, korvi::ndr::push_fn<ndr_push_dom_sid>);
		if (err != NDR_ERR_SUCCESS)
			return ndr_werror(err);
		KORVI_BOUND(b.length <= UINT32_MAX); // an NDR push keeps its offset in 32 bits
		struct vrx_val v = {b.data, (uint32_t)b.length};
		if (vrx_dn_set_extended_component(dn, "SID", &v) != 0)
			return WERR_GEN_FAILURE;
	}
	*out = dn;
	return WERR_OK;
}

// Marshals an identifier into rec. Its leading size field is computed by a
// second marshalling that has no way to report a failure and writes 0 when
// it ran out of memory; no identifier is 0 bytes long, so a 0 there is that
// failure, not a record to send.
WERROR marshal(DATA_BLOB *rec, void *mem_ctx, const void *id, ndr_push_flags_fn_t push)
{
	enum ndr_err_code err = ndr_push_struct_blob(rec, mem_ctx, id, push);
	if (err != NDR_ERR_SUCCESS)
		return ndr_werror(err);
	if (rec->length < 4 || load_le32(rec->data) == 0) {
		data_blob_free(rec);
		return WERR_NOT_ENOUGH_MEMORY;
	}
	return WERR_OK;
}

// Parses a DN before its components are read: a parse that fails for want
// of memory would otherwise read as a DN without components, and its GUID
// and SID would be lost without a word.
WERROR parsed(struct vrx_dn *dn)
{
	if (vrx_dn_validate(dn))
		return WERR_OK;
	return vrx_dn_is_valid(dn) ? WERR_NOT_ENOUGH_MEMORY : WERR_DS_INVALID_ATTRIBUTE_SYNTAX;
}

// The GUID component of a stored DN into guid; an absent one leaves it.
WERROR read_guid(struct vrx_dn *dn, struct GUID *guid)
{
	NTSTATUS status = dsdb_get_extended_dn_guid(dn, guid, "GUID");
	if (!NT_STATUS_IS_OK(status) && !NT_STATUS_EQUAL(status, NT_STATUS_OBJECT_NAME_NOT_FOUND))
		return ntstatus_to_werror(status);
	return WERR_OK;
}

// The DN's text for the identifier: a DN that does not parse has none, and
// the identifier cannot be marshalled without one.
WERROR linearized(struct vrx_dn *dn, const char **out)
{
	*out = vrx_dn_get_linearized(dn);
	return *out != nullptr ? WERR_OK : WERR_DS_INVALID_ATTRIBUTE_SYNTAX;
}

// Each value converts under a scratch context of its own.
template <typename Step>
WERROR each_to_drs_scratch(const struct dsdb_syntax_ctx *ctx, const struct dsdb_attribute *attr,
                           const struct vrx_message_element *in, void *mem_ctx, struct drsuapi_DsReplicaAttribute *out,
                           Step step)
{
	return each_to_drs(ctx, attr, in, mem_ctx, out,
	                   [mem_ctx, &step](void *records, const struct vrx_val &v, DATA_BLOB *rec) {
		                   scratch tmp(mem_ctx);
		                   return tmp.ctx == nullptr ? WERR_NOT_ENOUGH_MEMORY : step(tmp.ctx, records, v, rec);
	                   });
}

WERROR validate_dn_family(const struct dsdb_syntax_ctx *ctx, const struct dsdb_attribute *attr,
                          const struct vrx_message_element *in, enum dsdb_dn_format format,
                          WERROR (*payload_check)(const struct dsdb_syntax_ctx *, const struct dsdb_attribute *,
                                                  const struct vrx_val *) noexcept)
{
	if (attr->attributeID_id == DRSUAPI_ATTID_INVALID)
		return WERR_DS_ATT_NOT_DEF_IN_SCHEMA;
	for (uint32_t i = 0; i < in->num_values; i++) {
		scratch tmp(ctx->vrx);
		if (tmp.ctx == nullptr)
			return WERR_NOT_ENOUGH_MEMORY;
		struct dsdb_dn *d = nullptr;
		WERROR werr = dsdb_syntax_dn_validate_one_val(ctx, attr, &in->values[i], tmp.ctx, &d);
		if (!W_ERROR_IS_OK(werr))
			return werr;
		if (d->format != format)
			return WERR_DS_INVALID_ATTRIBUTE_SYNTAX;
		if (payload_check != nullptr) {
			struct vrx_val payload = {d->payload.data, 0};
			if (!korvi::narrow_to(d->payload.length, &payload.length))
				return WERR_DS_INVALID_ATTRIBUTE_SYNTAX;
			werr = payload_check(ctx, attr, &payload);
			if (!W_ERROR_IS_OK(werr))
				return werr;
		}
	}
	return WERR_OK;
}

} // namespace

KORVI_EXPORT WERROR dsdb_syntax_dn_value_drsuapi_to_vrx(void *mem_ctx, struct vrx_context *vrx,
                                                        const struct dsdb_syntax *, const DATA_BLOB *in,
                                                        DATA_BLOB *out) noexcept
{
	scratch tmp(mem_ctx);
	if (tmp.ctx == nullptr)
		return WERR_NOT_ENOUGH_MEMORY;
	if (in == nullptr || in->length == 0)
		return WERR_GEN_FAILURE;
	// Trailing bytes behind the identifier are allowed.
	struct drsuapi_DsReplicaObjectIdentifier3 id3 = {};
	enum ndr_err_code err = ndr_pull_struct_blob(in, tmp.ctx, &id3,
	                                             korvi::ndr::pull_fn<ndr_pull_drsuapi_DsReplicaObjectIdentifier3>);
	if (err != NDR_ERR_SUCCESS)
		return ndr_werror(err);
	struct vrx_dn *dn = nullptr;
	WERROR werr = dn_with_components(tmp.ctx, vrx, id3.dn, id3.guid, id3.__ndr_size_sid, id3.sid, &dn);
	if (!W_ERROR_IS_OK(werr))
		return werr;
	char *text = vrx_dn_get_extended_linearized(mem_ctx, dn, 1);
	if (text == nullptr)
		return WERR_NOT_ENOUGH_MEMORY;
	*out = data_blob_const(text, strlen(text));
	return WERR_OK;
}

KORVI_EXPORT WERROR dsdb_syntax_dn_drsuapi_to_vrx(const struct dsdb_syntax_ctx *ctx, const struct dsdb_attribute *attr,
                                                  const struct drsuapi_DsReplicaAttribute *in, void *mem_ctx,
                                                  struct vrx_message_element *out) noexcept
{
	return each_to_stored(attr, in, mem_ctx, out, [&](const DATA_BLOB *blob, struct vrx_val *v) {
		DATA_BLOB text = data_blob_null;
		WERROR werr = dsdb_syntax_dn_value_drsuapi_to_vrx(out->values, ctx->vrx, attr->syntax, blob, &text);
		*v = {text.data, 0};
		if (W_ERROR_IS_OK(werr) && !korvi::narrow_to(text.length, &v->length))
			return WERR_DS_INVALID_ATTRIBUTE_SYNTAX;
		return werr;
	});
}

KORVI_EXPORT WERROR dsdb_syntax_dn_vrx_to_drsuapi(const struct dsdb_syntax_ctx *ctx, const struct dsdb_attribute *attr,
                                                  const struct vrx_message_element *in, void *mem_ctx,
                                                  struct drsuapi_DsReplicaAttribute *out) noexcept
{
	return each_to_drs_scratch(
	        ctx, attr, in, mem_ctx, out, [ctx](void *tmp, void *records, const struct vrx_val &v, DATA_BLOB *rec) {
		        struct vrx_dn *dn = vrx_dn_from_vrx_val(tmp, ctx->vrx, &v);
		        if (dn == nullptr)
			        return WERR_NOT_ENOUGH_MEMORY;
		        WERROR werr = parsed(dn);
		        if (!W_ERROR_IS_OK(werr))
			        return werr;
		        struct drsuapi_DsReplicaObjectIdentifier3 id3 = {};
		        werr = read_guid(dn, &id3.guid);
		        if (!W_ERROR_IS_OK(werr))
			        return werr;
		        NTSTATUS status = dsdb_get_extended_dn_sid(dn, &id3.sid, "SID");
		        if (!NT_STATUS_IS_OK(status) && !NT_STATUS_EQUAL(status, NT_STATUS_OBJECT_NAME_NOT_FOUND))
			        return ntstatus_to_werror(status);
		        werr = linearized(dn, &id3.dn);
		        if (!W_ERROR_IS_OK(werr))
			        return werr;
		        return marshal(rec, records, &id3,
		                       korvi::ndr::push_fn<ndr_push_drsuapi_DsReplicaObjectIdentifier3>);
	        });
}

KORVI_EXPORT WERROR dsdb_syntax_dn_validate_one_val(const struct dsdb_syntax_ctx *ctx,
                                                    const struct dsdb_attribute *attr, const struct vrx_val *val,
                                                    void *mem_ctx, struct dsdb_dn **out) noexcept
{
	scratch tmp(mem_ctx);
	if (tmp.ctx == nullptr)
		return WERR_NOT_ENOUGH_MEMORY;
	if (attr->attributeID_id == DRSUAPI_ATTID_INVALID)
		return WERR_DS_ATT_NOT_DEF_IN_SCHEMA;
	if (attr->syntax == nullptr)
		return WERR_DS_INVALID_ATTRIBUTE_SYNTAX;
	struct dsdb_dn *d = dsdb_dn_parse(tmp.ctx, ctx->vrx, val, attr->syntax->ldap_oid);
	if (d == nullptr)
		return WERR_DS_INVALID_ATTRIBUTE_SYNTAX;
	struct vrx_dn *copy = vrx_dn_copy(tmp.ctx, d->dn);
	if (copy == nullptr)
		return WERR_NOT_ENOUGH_MEMORY;
	WERROR werr = parsed(copy);
	if (!W_ERROR_IS_OK(werr))
		return werr;

	// An absent GUID counts as a component, so only the empty DN that
	// carries a GUID and no SID names nothing.
	int count = vrx_dn_get_comp_num(copy);
	struct GUID guid;
	NTSTATUS status = dsdb_get_extended_dn_guid(copy, &guid, "GUID");
	if (NT_STATUS_EQUAL(status, NT_STATUS_OBJECT_NAME_NOT_FOUND))
		count++;
	else if (!NT_STATUS_IS_OK(status))
		return WERR_DS_INVALID_ATTRIBUTE_SYNTAX;
	if (const struct vrx_val *sid_val = vrx_dn_get_extended_component(copy, "SID")) {
		count++;
		struct dom_sid sid;
		DATA_BLOB b = data_blob_const(sid_val->data, sid_val->length);
		if (ndr_pull_struct_blob_all(&b, tmp.ctx, &sid, korvi::ndr::pull_fn<ndr_pull_dom_sid>) !=
		    NDR_ERR_SUCCESS)
			return WERR_DS_INVALID_ATTRIBUTE_SYNTAX;
	}
	if (count <= 0)
		return WERR_DS_INVALID_ATTRIBUTE_SYNTAX;

	// Any extended component besides GUID and SID makes the texts differ.
	static const char *const accept[] = {"GUID", "SID", nullptr};
	vrx_dn_extended_filter(d->dn, accept);
	char *filtered = vrx_dn_get_extended_linearized(tmp.ctx, d->dn, 0);
	char *whole = vrx_dn_get_extended_linearized(tmp.ctx, copy, 0);
	if (filtered == nullptr || whole == nullptr || strcmp(filtered, whole) != 0)
		return WERR_DS_INVALID_ATTRIBUTE_SYNTAX;
	*out = hpool_steal(mem_ctx, d);
	return WERR_OK;
}

KORVI_EXPORT WERROR dsdb_syntax_dn_validate_vrx(const struct dsdb_syntax_ctx *ctx, const struct dsdb_attribute *attr,
                                                const struct vrx_message_element *in) noexcept
{
	return validate_dn_family(ctx, attr, in, DSDB_DN_FORMAT_PLAIN, nullptr);
}

KORVI_EXPORT WERROR dsdb_syntax_dn_binary_drsuapi_to_vrx(const struct dsdb_syntax_ctx *ctx,
                                                         const struct dsdb_attribute *attr,
                                                         const struct drsuapi_DsReplicaAttribute *in, void *mem_ctx,
                                                         struct vrx_message_element *out) noexcept
{
	const char *syntax_oid = attr->syntax != nullptr ? attr->syntax->ldap_oid : nullptr;
	return each_to_stored(attr, in, mem_ctx, out, [&](const DATA_BLOB *blob, struct vrx_val *v) {
		scratch tmp(mem_ctx);
		if (tmp.ctx == nullptr)
			return WERR_NOT_ENOUGH_MEMORY;
		if (blob == nullptr || blob->length == 0)
			return WERR_GEN_FAILURE;
		struct drsuapi_DsReplicaObjectIdentifier3Binary id3 = {};
		enum ndr_err_code err = ndr_pull_struct_blob(
		        blob, tmp.ctx, &id3, korvi::ndr::pull_fn<ndr_pull_drsuapi_DsReplicaObjectIdentifier3Binary>);
		if (err != NDR_ERR_SUCCESS)
			return ndr_werror(err);
		struct vrx_dn *dn = nullptr;
		WERROR werr = dn_with_components(tmp.ctx, ctx->vrx, id3.dn, id3.guid, id3.__ndr_size_sid, id3.sid, &dn);
		if (!W_ERROR_IS_OK(werr))
			return werr;
		// The OR-Name row's OID makes a plain DN and drops the payload.
		struct dsdb_dn *d = dsdb_dn_construct(tmp.ctx, dn, id3.binary, syntax_oid);
		if (d == nullptr)
			return WERR_NOT_ENOUGH_MEMORY;
		char *text = dsdb_dn_get_extended_linearized(out->values, d, 1);
		if (text == nullptr)
			return WERR_NOT_ENOUGH_MEMORY;
		*v = {(uint8_t *)text, 0};
		if (!korvi::narrow_to(strlen(text), &v->length))
			return WERR_DS_INVALID_ATTRIBUTE_SYNTAX;
		return WERR_OK;
	});
}

KORVI_EXPORT WERROR dsdb_syntax_dn_binary_vrx_to_drsuapi(const struct dsdb_syntax_ctx *ctx,
                                                         const struct dsdb_attribute *attr,
                                                         const struct vrx_message_element *in, void *mem_ctx,
                                                         struct drsuapi_DsReplicaAttribute *out) noexcept
{
	const char *syntax_oid = attr->syntax != nullptr ? attr->syntax->ldap_oid : nullptr;
	return each_to_drs_scratch(
	        ctx, attr, in, mem_ctx, out, [&](void *tmp, void *records, const struct vrx_val &v, DATA_BLOB *rec) {
		        struct dsdb_dn *d = dsdb_dn_parse(tmp, ctx->vrx, &v, syntax_oid);
		        if (d == nullptr)
			        return ntstatus_to_werror(NT_STATUS_INVALID_PARAMETER);
		        struct drsuapi_DsReplicaObjectIdentifier3Binary id3 = {};
		        WERROR werr = read_guid(d->dn, &id3.guid);
		        if (!W_ERROR_IS_OK(werr))
			        return werr;
		        if (const struct vrx_val *sid_val = vrx_dn_get_extended_component(d->dn, "SID")) {
			        DATA_BLOB b = data_blob_const(sid_val->data, sid_val->length);
			        enum ndr_err_code err = ndr_pull_struct_blob_all(&b, tmp, &id3.sid,
			                                                         korvi::ndr::pull_fn<ndr_pull_dom_sid>);
			        if (err != NDR_ERR_SUCCESS)
				        return ndr_werror(err);
		        }
		        werr = linearized(d->dn, &id3.dn);
		        if (!W_ERROR_IS_OK(werr))
			        return werr;
		        id3.binary = d->payload;
		        return marshal(rec, records, &id3,
		                       korvi::ndr::push_fn<ndr_push_drsuapi_DsReplicaObjectIdentifier3Binary>);
	        });
}

KORVI_EXPORT WERROR dsdb_syntax_dn_binary_validate_vrx(const struct dsdb_syntax_ctx *ctx,
                                                       const struct dsdb_attribute *attr,
                                                       const struct vrx_message_element *in) noexcept
{
	// OR-Name values are the plain DNs that their row's converters store;
	// they carry no payload to bound.
	if (attr->syntax != nullptr && dsdb_dn_oid_to_format(attr->syntax->ldap_oid) == DSDB_DN_FORMAT_PLAIN)
		return validate_dn_family(ctx, attr, in, DSDB_DN_FORMAT_PLAIN, nullptr);
	return validate_dn_family(ctx, attr, in, DSDB_DN_FORMAT_BINARY, dsdb_syntax_blob_validate_one_val);
}

KORVI_EXPORT WERROR dsdb_syntax_dn_string_drsuapi_to_vrx(const struct dsdb_syntax_ctx *ctx,
                                                         const struct dsdb_attribute *attr,
                                                         const struct drsuapi_DsReplicaAttribute *in, void *mem_ctx,
                                                         struct vrx_message_element *out) noexcept
{
	return dsdb_syntax_dn_binary_drsuapi_to_vrx(ctx, attr, in, mem_ctx, out);
}

KORVI_EXPORT WERROR dsdb_syntax_dn_string_vrx_to_drsuapi(const struct dsdb_syntax_ctx *ctx,
                                                         const struct dsdb_attribute *attr,
                                                         const struct vrx_message_element *in, void *mem_ctx,
                                                         struct drsuapi_DsReplicaAttribute *out) noexcept
{
	return dsdb_syntax_dn_binary_vrx_to_drsuapi(ctx, attr, in, mem_ctx, out);
}

KORVI_EXPORT WERROR dsdb_syntax_dn_string_validate_vrx(const struct dsdb_syntax_ctx *ctx,
                                                       const struct dsdb_attribute *attr,
                                                       const struct vrx_message_element *in) noexcept
{
	return validate_dn_family(ctx, attr, in, DSDB_DN_FORMAT_STRING, dsdb_syntax_unicode_validate_one_val);
}

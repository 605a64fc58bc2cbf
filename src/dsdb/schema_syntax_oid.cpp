// Converters and validator of the object-identifier syntax. In replication
// every value is one ATTID; in the database the attributes that name schema
// classes or attributes hold lDAPDisplayNames, and those that define OIDs
// hold dotted OIDs. Which of the two an attribute holds, and in which order
// its values travel, depends on the attribute.

#include <cstring>

#include <korvi/asn1.h>
#include <korvi/debug.h>
#include <korvi/dsdb_syntax.h>
#include <korvi/fault.h>
#include <korvi/hpool.h>
#include <korvi/util_general.h>

#include "crypto/bytes.h"
#include "dsdb/schema_syntax_internal.h"
#include "os/narrow.h"

using korvi::crypto::load_le32;
using korvi::crypto::store_le32;
using korvi::dsdb::syntax::discard;
using korvi::dsdb::syntax::drs_frame_unchecked;
using korvi::dsdb::syntax::stored_frame;

namespace {

enum class oid_group {
	class_name,
	attribute_name,
	dotted,
	automatic
};

oid_group group_of(const struct dsdb_attribute *attr)
{
	switch (attr->attributeID_id) {
	case DRSUAPI_ATTID_objectClass:
	case DRSUAPI_ATTID_possSuperiors:
	case DRSUAPI_ATTID_subClassOf:
	case DRSUAPI_ATTID_auxiliaryClass:
	case DRSUAPI_ATTID_systemPossSuperiors:
	case DRSUAPI_ATTID_systemAuxiliaryClass:
		return oid_group::class_name;
	case DRSUAPI_ATTID_mustContain:
	case DRSUAPI_ATTID_mayContain:
	case DRSUAPI_ATTID_rDNAttId:
	case DRSUAPI_ATTID_systemMayContain:
	case DRSUAPI_ATTID_systemMustContain:
	case DRSUAPI_ATTID_transportAddressAttribute:
		return oid_group::attribute_name;
	case DRSUAPI_ATTID_governsID:
	case DRSUAPI_ATTID_attributeID:
	case DRSUAPI_ATTID_attributeSyntax:
		return oid_group::dotted;
	default:
		return oid_group::automatic;
	}
}

// A value as a terminated string under ctx; NULL when memory runs out. A
// value holding a NUL byte is cut there, so callers that must not accept
// such a value compare the lengths.
char *value_string(void *ctx, const struct vrx_val &v)
{
	return hpool_strndup(ctx, v.data != nullptr ? (const char *)v.data : "", v.length);
}

bool set_string(struct vrx_val *out, char *s)
{
	if (s == nullptr)
		return false;
	*out = {(uint8_t *)s, 0};
	return korvi::narrow_to(strlen(s), &out->length);
}

// The frame to the stored form around a per-value step that reads the
// value's ATTID and fills the value at the index the order gives; a blob
// that is missing or not 4 bytes long goes to bad_blob, which returns the
// group's failure.
template <typename Step, typename BadBlob>
WERROR attids_to_stored(const struct dsdb_attribute *attr, const struct drsuapi_DsReplicaAttribute *in, void *mem_ctx,
                        struct vrx_message_element *out, bool reversed, BadBlob bad_blob, Step step)
{
	WERROR werr = stored_frame(attr, in, mem_ctx, out);
	if (!W_ERROR_IS_OK(werr))
		return werr;
	uint32_t n = out->num_values;
	for (uint32_t i = 0; i < n; i++) {
		const DATA_BLOB *blob = in->value_ctr.values[i].blob;
		if (blob == nullptr || blob->length != 4)
			werr = bad_blob(blob);
		else
			werr = step(load_le32(blob->data), &out->values[reversed ? n - 1 - i : i]);
		if (!W_ERROR_IS_OK(werr)) {
			discard(out);
			return werr;
		}
	}
	return WERR_OK;
}

WERROR gen_failure(const DATA_BLOB *)
{
	return WERR_GEN_FAILURE;
}

WERROR obj_to_vrx(const struct dsdb_syntax_ctx *ctx, const struct dsdb_attribute *attr,
                  const struct drsuapi_DsReplicaAttribute *in, void *mem_ctx, struct vrx_message_element *out)
{
	return attids_to_stored(attr, in, mem_ctx, out, true, gen_failure, [&](uint32_t v, struct vrx_val *val) {
		uint32_t local = 0;
		if (!dsdb_syntax_attid_from_remote_attid(ctx, mem_ctx, v, &local)) {
			DEBUG(1, ("%s: Failed to map remote ATTID to local ATTID!\n", __location__));
			return WERR_GEN_FAILURE;
		}
		const struct dsdb_class *c = dsdb_class_by_governsID_id(ctx->schema, local);
		if (c == nullptr) {
			DEBUG(1, ("%s: Unknown governsID 0x%08X\n", __location__, local));
			return WERR_GEN_FAILURE;
		}
		return set_string(val, hpool_strdup(out->values, c->lDAPDisplayName)) ? WERR_OK
		                                                                      : WERR_NOT_ENOUGH_MEMORY;
	});
}

WERROR attr_to_vrx(const struct dsdb_syntax_ctx *ctx, const struct dsdb_attribute *attr,
                   const struct drsuapi_DsReplicaAttribute *in, void *mem_ctx, struct vrx_message_element *out)
{
	auto bad_blob = [](const DATA_BLOB *blob) {
		if (blob == nullptr)
			DEBUG(0, ("Attribute has no value\n"));
		else
			DEBUG(0, ("Attribute has a value with 0 length\n"));
		return WERR_GEN_FAILURE;
	};
	return attids_to_stored(attr, in, mem_ctx, out, true, bad_blob, [&](uint32_t v, struct vrx_val *val) {
		uint32_t local = 0;
		if (!dsdb_syntax_attid_from_remote_attid(ctx, mem_ctx, v, &local)) {
			DEBUG(1, ("%s: Failed to map remote ATTID to local ATTID!\n", __location__));
			return WERR_GEN_FAILURE;
		}
		const struct dsdb_attribute *a = dsdb_attribute_by_attributeID_id(ctx->schema, local);
		if (a == nullptr) {
			DEBUG(1, ("%s: Unknown attributeID_id 0x%08X\n", __location__, local));
			return WERR_GEN_FAILURE;
		}
		return set_string(val, hpool_strdup(out->values, a->lDAPDisplayName)) ? WERR_OK
		                                                                      : WERR_NOT_ENOUGH_MEMORY;
	});
}

WERROR oid_to_vrx(const struct dsdb_syntax_ctx *ctx, const struct dsdb_attribute *attr,
                  const struct drsuapi_DsReplicaAttribute *in, void *mem_ctx, struct vrx_message_element *out)
{
	// The partner's ATTIDs are read with the partner's map directly.
	const struct dsdb_schema_prefixmap *prefixmap =
	        ctx->pfm_remote != nullptr ? ctx->pfm_remote
	                                   : (ctx->schema != nullptr ? ctx->schema->prefixmap : nullptr);
	if (prefixmap == nullptr) {
		DEBUG(0, ("PANIC: assert failed at %s(%d): %s\n", __FILE__, __LINE__, "prefixmap"));
		smb_panic("assert failed: prefixmap");
	}
	return attids_to_stored(attr, in, mem_ctx, out, false, gen_failure, [&](uint32_t v, struct vrx_val *val) {
		const char *oid = nullptr;
		WERROR werr = dsdb_schema_pfm_oid_from_attid(prefixmap, v, out->values, &oid);
		if (!W_ERROR_IS_OK(werr)) {
			DEBUG(0, ("%s: Error: Unknown ATTID 0x%08X\n", __location__, v));
			return werr;
		}
		set_string(val, const_cast<char *>(oid));
		return WERR_OK;
	});
}

WERROR auto_to_vrx(const struct dsdb_syntax_ctx *ctx, const struct dsdb_attribute *attr,
                   const struct drsuapi_DsReplicaAttribute *in, void *mem_ctx, struct vrx_message_element *out)
{
	return attids_to_stored(attr, in, mem_ctx, out, true, gen_failure, [&](uint32_t v, struct vrx_val *val) {
		char *s = nullptr;
		if (const struct dsdb_class *c = dsdb_class_by_governsID_id(ctx->schema, v)) {
			s = hpool_strdup(out->values, c->lDAPDisplayName);
		} else if (const struct dsdb_attribute *a = dsdb_attribute_by_attributeID_id(ctx->schema, v)) {
			s = hpool_strdup(out->values, a->lDAPDisplayName);
		} else {
			// Without a partner's map the ATTIDs are ours, as everywhere
			// else in the conversion.
			const struct dsdb_schema_prefixmap *prefixmap =
			        ctx->pfm_remote != nullptr ? ctx->pfm_remote : ctx->schema->prefixmap;
			if (prefixmap == nullptr)
				return WERR_DS_ATT_NOT_DEF_IN_SCHEMA;
			const char *oid = nullptr;
			WERROR werr = dsdb_schema_pfm_oid_from_attid(prefixmap, v, out->values, &oid);
			if (!W_ERROR_IS_OK(werr))
				return werr;
			s = const_cast<char *>(oid);
		}
		return set_string(val, s) ? WERR_OK : WERR_NOT_ENOUGH_MEMORY;
	});
}

// The frame to the replication form: one 4-byte ATTID per value, the one
// step gives for the stored value at the index the order gives.
template <typename Step>
WERROR attids_to_drs(const struct dsdb_syntax_ctx *ctx, const struct dsdb_attribute *attr,
                     const struct vrx_message_element *in, void *mem_ctx, struct drsuapi_DsReplicaAttribute *out,
                     bool reversed, Step step)
{
	DATA_BLOB *records = nullptr;
	WERROR werr = drs_frame_unchecked(ctx, attr, in, mem_ctx, out, &records);
	if (!W_ERROR_IS_OK(werr))
		return werr;
	uint32_t n = in->num_values;
	for (uint32_t i = 0; i < n; i++) {
		records[i] = data_blob_hpool(records, nullptr, 4);
		uint32_t attid = 0;
		if (records[i].data == nullptr)
			werr = WERR_NOT_ENOUGH_MEMORY;
		else
			werr = step(records, in->values[reversed ? n - 1 - i : i], &attid);
		if (!W_ERROR_IS_OK(werr)) {
			discard(out, records);
			return werr;
		}
		store_le32(records[i].data, attid);
	}
	return WERR_OK;
}

WERROR attid_of_dotted(const struct dsdb_syntax_ctx *ctx, void *scratch, const struct vrx_val &v, uint32_t *attid)
{
	char *oid = value_string(scratch, v);
	if (oid == nullptr)
		return WERR_NOT_ENOUGH_MEMORY;
	WERROR werr = dsdb_schema_pfm_attid_from_oid(ctx->schema->prefixmap, oid, attid);
	hpool_free(oid);
	return werr;
}

WERROR obj_to_drs(const struct dsdb_syntax_ctx *ctx, const struct dsdb_attribute *attr,
                  const struct vrx_message_element *in, void *mem_ctx, struct drsuapi_DsReplicaAttribute *out)
{
	return attids_to_drs(
	        ctx, attr, in, mem_ctx, out, true, [ctx](void *, const struct vrx_val &v, uint32_t *attid) {
		        const struct dsdb_class *c = dsdb_class_by_lDAPDisplayName_vrx_val(ctx->schema, &v);
		        if (c == nullptr)
			        return WERR_GEN_FAILURE;
		        *attid = c->governsID_id;
		        return WERR_OK;
	        });
}

WERROR attr_to_drs(const struct dsdb_syntax_ctx *ctx, const struct dsdb_attribute *attr,
                   const struct vrx_message_element *in, void *mem_ctx, struct drsuapi_DsReplicaAttribute *out)
{
	return attids_to_drs(
	        ctx, attr, in, mem_ctx, out, false, [ctx](void *, const struct vrx_val &v, uint32_t *attid) {
		        const struct dsdb_attribute *a = dsdb_attribute_by_lDAPDisplayName_vrx_val(ctx->schema, &v);
		        if (a == nullptr) {
			        DEBUG(0, ("Unable to find attribute %.*s in the schema\n", (int)v.length,
			                  (const char *)v.data));
			        return WERR_GEN_FAILURE;
		        }
		        *attid = a->attributeID_id;
		        return WERR_OK;
	        });
}

WERROR oid_to_drs(const struct dsdb_syntax_ctx *ctx, const struct dsdb_attribute *attr,
                  const struct vrx_message_element *in, void *mem_ctx, struct drsuapi_DsReplicaAttribute *out)
{
	return attids_to_drs(ctx, attr, in, mem_ctx, out, false,
	                     [ctx](void *scratch, const struct vrx_val &v, uint32_t *attid) {
		                     return attid_of_dotted(ctx, scratch, v, attid);
	                     });
}

WERROR auto_to_drs(const struct dsdb_syntax_ctx *ctx, const struct dsdb_attribute *attr,
                   const struct vrx_message_element *in, void *mem_ctx, struct drsuapi_DsReplicaAttribute *out)
{
	return attids_to_drs(
	        ctx, attr, in, mem_ctx, out, true, [ctx](void *scratch, const struct vrx_val &v, uint32_t *attid) {
		        if (const struct dsdb_class *c = dsdb_class_by_lDAPDisplayName_vrx_val(ctx->schema, &v)) {
			        *attid = c->governsID_id;
			        return WERR_OK;
		        }
		        if (const struct dsdb_attribute *a =
		                    dsdb_attribute_by_lDAPDisplayName_vrx_val(ctx->schema, &v)) {
			        *attid = a->attributeID_id;
			        return WERR_OK;
		        }
		        return attid_of_dotted(ctx, scratch, v, attid);
	        });
}

// Only the canonical dotted form passes: what the BER coder writes and
// reads back must be the text itself.
WERROR validate_numericoid(const struct dsdb_syntax_ctx *ctx, const struct vrx_message_element *in)
{
	HPOOL_CTX *tmp = hpool_new(ctx->vrx);
	if (tmp == nullptr)
		return WERR_NOT_ENOUGH_MEMORY;
	WERROR werr = WERR_OK;
	for (uint32_t i = 0; i < in->num_values && W_ERROR_IS_OK(werr); i++) {
		const struct vrx_val &v = in->values[i];
		if (v.length == 0) {
			werr = WERR_DS_INVALID_ATTRIBUTE_SYNTAX;
			break;
		}
		char *text = value_string(tmp, v);
		if (text == nullptr) {
			werr = WERR_NOT_ENOUGH_MEMORY;
			break;
		}
		DATA_BLOB ber = data_blob_null;
		if (!ber_write_OID_String(tmp, &ber, text)) {
			DEBUG(0, ("ber_write_OID_String() failed for %s\n", text));
			werr = WERR_INVALID_PARAMETER;
			break;
		}
		char *back = nullptr;
		if (!ber_read_OID_String(tmp, ber, &back)) {
			char *h = hex_encode_hpool(tmp, ber.data, ber.length);
			DEBUG(0, ("ber_read_OID_String() failed for %s\n", h != nullptr ? h : ""));
			werr = WERR_INVALID_PARAMETER;
			break;
		}
		// A NUL inside the value would hide what follows it from the coder.
		if (strcmp(back, text) != 0 || strlen(text) != v.length)
			werr = WERR_INVALID_PARAMETER;
	}
	hpool_free(tmp);
	return werr;
}

} // namespace

KORVI_EXPORT WERROR dsdb_syntax_OID_drsuapi_to_vrx(const struct dsdb_syntax_ctx *ctx, const struct dsdb_attribute *attr,
                                                   const struct drsuapi_DsReplicaAttribute *in, void *mem_ctx,
                                                   struct vrx_message_element *out) noexcept
{
	WERROR werr;
	switch (group_of(attr)) {
	case oid_group::class_name:
		werr = obj_to_vrx(ctx, attr, in, mem_ctx, out);
		break;
	case oid_group::attribute_name:
		werr = attr_to_vrx(ctx, attr, in, mem_ctx, out);
		break;
	case oid_group::dotted:
		werr = oid_to_vrx(ctx, attr, in, mem_ctx, out);
		break;
	default:
		DEBUG(0, ("%s: Unknown handling for attributeID_id for %s\n", __location__, attr->lDAPDisplayName));
		return auto_to_vrx(ctx, attr, in, mem_ctx, out);
	}
	// A schema replicated before all its objects are known may name classes
	// and attributes we do not have yet: keep them as dotted OIDs.
	if (!W_ERROR_IS_OK(werr) && ctx->schema->lenient_oid_conversion)
		return oid_to_vrx(ctx, attr, in, mem_ctx, out);
	return werr;
}

KORVI_EXPORT WERROR dsdb_syntax_OID_vrx_to_drsuapi(const struct dsdb_syntax_ctx *ctx, const struct dsdb_attribute *attr,
                                                   const struct vrx_message_element *in, void *mem_ctx,
                                                   struct drsuapi_DsReplicaAttribute *out) noexcept
{
	if (attr->attributeID_id == DRSUAPI_ATTID_INVALID)
		return WERR_DS_ATT_NOT_DEF_IN_SCHEMA;
	switch (group_of(attr)) {
	case oid_group::class_name:
		return obj_to_drs(ctx, attr, in, mem_ctx, out);
	case oid_group::attribute_name:
		return attr_to_drs(ctx, attr, in, mem_ctx, out);
	case oid_group::dotted:
		return oid_to_drs(ctx, attr, in, mem_ctx, out);
	default:
		DEBUG(0, ("%s: Unknown handling for attributeID_id for %s\n", __location__, attr->lDAPDisplayName));
		return auto_to_drs(ctx, attr, in, mem_ctx, out);
	}
}

KORVI_EXPORT WERROR dsdb_syntax_OID_validate_vrx(const struct dsdb_syntax_ctx *ctx, const struct dsdb_attribute *attr,
                                                 const struct vrx_message_element *in) noexcept
{
	if (attr->attributeID_id == DRSUAPI_ATTID_INVALID)
		return WERR_DS_ATT_NOT_DEF_IN_SCHEMA;
	if (group_of(attr) == oid_group::dotted)
		return validate_numericoid(ctx, in);
	// Names are valid when they survive the trip to ATTIDs and back.
	HPOOL_CTX *tmp = hpool_new(ctx->vrx);
	if (tmp == nullptr)
		return WERR_NOT_ENOUGH_MEMORY;
	struct drsuapi_DsReplicaAttribute drs = {};
	struct vrx_message_element back = {};
	WERROR werr = dsdb_syntax_OID_vrx_to_drsuapi(ctx, attr, in, tmp, &drs);
	if (W_ERROR_IS_OK(werr))
		werr = dsdb_syntax_OID_drsuapi_to_vrx(ctx, attr, &drs, tmp, &back);
	hpool_free(tmp);
	return werr;
}

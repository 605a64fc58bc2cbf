// One linked-attribute value between its stored form (a DN with an optional
// payload) and the blob that replication carries for it, through the
// attribute's own syntax converters; the blob is the syntax's replication
// form of a single value.

#include <cstring>

#include <korvi/debug.h>
#include <korvi/dsdb_syntax.h>
#include <korvi/hpool.h>

#include "os/narrow.h"

KORVI_EXPORT WERROR dsdb_dn_la_to_blob(struct vrx_context *vrx, const struct dsdb_attribute *attr,
                                       const struct dsdb_schema *schema, void *mem_ctx, struct dsdb_dn *value,
                                       DATA_BLOB **blob) noexcept
{
	if (attr->syntax == nullptr)
		return WERR_DS_ATT_NOT_DEF_IN_SCHEMA;
	struct dsdb_syntax_ctx ctx;
	dsdb_syntax_ctx_init(&ctx, vrx, schema);
	char *text = dsdb_dn_get_extended_linearized(mem_ctx, value, 1);
	if (text == nullptr)
		return WERR_NOT_ENOUGH_MEMORY;
	struct vrx_val val = {(uint8_t *)text, 0};
	if (!korvi::narrow_to(strlen(text), &val.length)) {
		hpool_free(text);
		return WERR_INVALID_PARAMETER;
	}
	struct vrx_message_element el = {0, attr->lDAPDisplayName, 1, &val};
	struct drsuapi_DsReplicaAttribute drs = {};
	WERROR werr = attr->syntax->vrx_to_drsuapi(&ctx, attr, &el, mem_ctx, &drs);
	hpool_free(text);
	if (!W_ERROR_IS_OK(werr))
		return werr;
	if (drs.value_ctr.num_values != 1) {
		DEBUG(1,
		      ("%s: Failed to build DRS blob for linked attribute %s\n", __location__, attr->lDAPDisplayName));
		return WERR_DS_DRA_INTERNAL_ERROR;
	}
	*blob = drs.value_ctr.values[0].blob;
	return WERR_OK;
}

KORVI_EXPORT WERROR dsdb_dn_la_from_blob(struct vrx_context *vrx, const struct dsdb_attribute *attr,
                                         const struct dsdb_schema *schema, void *mem_ctx, DATA_BLOB *blob,
                                         struct dsdb_dn **out) noexcept
{
	if (attr->syntax == nullptr)
		return WERR_DS_ATT_NOT_DEF_IN_SCHEMA;
	struct dsdb_syntax_ctx ctx;
	dsdb_syntax_ctx_init(&ctx, vrx, schema);
	uint32_t blob_len = 0;
	if (blob != nullptr && !korvi::narrow_to(blob->length, &blob_len))
		return WERR_INVALID_PARAMETER;
	struct drsuapi_DsAttributeValue value = {blob_len, blob};
	struct drsuapi_DsReplicaAttribute drs = {};
	drs.attid = (enum drsuapi_DsAttributeId)attr->attributeID_id;
	drs.value_ctr = {1, &value};
	struct vrx_message_element el = {};
	WERROR werr = attr->syntax->drsuapi_to_vrx(&ctx, attr, &drs, mem_ctx, &el);
	if (!W_ERROR_IS_OK(werr))
		return werr;
	struct dsdb_dn *d =
	        el.num_values == 1 ? dsdb_dn_parse(mem_ctx, vrx, &el.values[0], attr->syntax->ldap_oid) : nullptr;
	hpool_free(el.values);
	hpool_free(const_cast<char *>(el.name));
	if (d == nullptr)
		return WERR_INTERNAL_ERROR;
	*out = d;
	return WERR_OK;
}

// The fixed table of attribute syntaxes, the choice of a schema attribute's
// row, the ATTIDs under which attributes leave and enter the system, and the
// two entry points that convert one attribute through its row's converters.

#include <cstring>
#include <strings.h>

#include <korvi/debug.h>
#include <korvi/dsdb_syntax.h>
#include <korvi/hpool.h>
#include <korvi/status.h>

#include "dsdb/schema_syntax_internal.h"

namespace {

// BER encodings of the oMObjectClass OIDs of the oMSyntax 127 rows; the
// lengths count no terminator.
uint8_t omoc_ds_dn[] = {0x2B, 0x0C, 0x02, 0x87, 0x73, 0x1C, 0x00, 0x85, 0x4A};              // 1.3.12.2.1011.28.0.714
uint8_t omoc_dn_binary[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x14, 0x01, 0x01, 0x01, 0x0B};    // 1.2.840.113556.1.1.1.11
uint8_t omoc_or_name[] = {0x56, 0x06, 0x01, 0x02, 0x05, 0x0B, 0x1D};                        // 2.6.6.1.2.5.11.29
uint8_t omoc_replica_link[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x14, 0x01, 0x01, 0x01, 0x06}; // 1.2.840.113556.1.1.1.6
uint8_t omoc_presentation[] = {0x2B, 0x0C, 0x02, 0x87, 0x73, 0x1C, 0x00, 0x85, 0x5C};       // 1.3.12.2.1011.28.0.732
uint8_t omoc_access_point[] = {0x2B, 0x0C, 0x02, 0x87, 0x73, 0x1C, 0x00, 0x85, 0x3E};       // 1.3.12.2.1011.28.0.702
uint8_t omoc_dn_string[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x14, 0x01, 0x01, 0x01, 0x0C};    // 1.2.840.113556.1.1.1.12

constexpr struct vrx_val no_class = {nullptr, 0};
#define OMOC(a)              \
	{                    \
		a, sizeof(a) \
	}

#define FAMILY(f)   dsdb_syntax_##f##_drsuapi_to_vrx, dsdb_syntax_##f##_vrx_to_drsuapi, dsdb_syntax_##f##_validate_vrx

#define LDAP_OID(n) "1.3.6.1.4.1.1466.115.121.1." #n

const struct dsdb_syntax syntaxes[] = {
        {"Boolean", LDAP_OID(7), 1, no_class, "2.5.5.8", "booleanMatch", nullptr, "Boolean", nullptr, FAMILY(bool),
         true, false},
        {"Integer", LDAP_OID(27), 2, no_class, "2.5.5.9", "integerMatch", nullptr, "Integer", "VRX_SYNTAX_KORVI_INT32",
         FAMILY(int32), true, false},
        {"String(Octet)", LDAP_OID(40), 4, no_class, "2.5.5.10", "octetStringMatch", nullptr, "Octet String", nullptr,
         FAMILY(blob), false, true},
        {"String(Sid)", LDAP_OID(40), 4, no_class, "2.5.5.17", "octetStringMatch", nullptr,
         "Octet String - Security Identifier (SID)", "VRX_SYNTAX_KORVI_SID", FAMILY(blob), false, false},
        {"String(Object-Identifier)", LDAP_OID(38), 6, no_class, "2.5.5.2", "caseIgnoreMatch", nullptr, "OID String",
         LDAP_OID(15), FAMILY(OID), false, false},
        {"Enumeration", LDAP_OID(27), 10, no_class, "2.5.5.9", nullptr, nullptr, nullptr, "VRX_SYNTAX_KORVI_INT32",
         FAMILY(int32), true, false},
        {"String(Numeric)", LDAP_OID(36), 18, no_class, "2.5.5.6", "numericStringMatch", "numericStringSubstringsMatch",
         "Numeric String", LDAP_OID(15), FAMILY(blob), false, false},
        {"String(Printable)", LDAP_OID(44), 19, no_class, "2.5.5.5", nullptr, nullptr, nullptr, LDAP_OID(40),
         FAMILY(blob), false, false},
        {"String(Teletex)", "1.2.840.113556.1.4.905", 20, no_class, "2.5.5.4", "caseIgnoreMatch",
         "caseIgnoreSubstringsMatch", "Case Insensitive String", LDAP_OID(15), FAMILY(blob), false, false},
        {"String(IA5)", LDAP_OID(26), 22, no_class, "2.5.5.5", "caseExactIA5Match", nullptr, "Printable String",
         LDAP_OID(40), FAMILY(blob), false, false},
        {"String(UTC-Time)", LDAP_OID(53), 23, no_class, "2.5.5.11", "generalizedTimeMatch", nullptr, "UTC Time",
         nullptr, FAMILY(utc_time), true, false},
        {"String(Generalized-Time)", LDAP_OID(24), 24, no_class, "2.5.5.11", "generalizedTimeMatch", nullptr,
         "Generalized Time", nullptr, FAMILY(gentime), true, false},
        {"String(Case Sensitive)", "1.2.840.113556.1.4.1362", 27, no_class, "2.5.5.3", "caseExactMatch",
         "caseExactSubstringsMatch", nullptr, LDAP_OID(40), FAMILY(blob), false, false},
        {"String(Unicode)", LDAP_OID(15), 64, no_class, "2.5.5.12", "caseIgnoreMatch", "caseIgnoreSubstringsMatch",
         "Directory String", nullptr, FAMILY(unicode), false, false},
        {"Interval/LargeInteger", "1.2.840.113556.1.4.906", 65, no_class, "2.5.5.16", "integerMatch", nullptr,
         "Large Integer", LDAP_OID(27), FAMILY(int64), true, false},
        {"String(NT-Sec-Desc)", "1.2.840.113556.1.4.907", 66, no_class, "2.5.5.15", nullptr, nullptr, nullptr, nullptr,
         FAMILY(blob), false, false},
        {"Object(DS-DN)", LDAP_OID(12), 127, OMOC(omoc_ds_dn), "2.5.5.1", "distinguishedNameMatch", nullptr,
         "Object(DS-DN) == a DN", nullptr, FAMILY(not_implemented), false, false},
        {"Object(DN-Binary)", DSDB_SYNTAX_BINARY_DN, 127, OMOC(omoc_dn_binary), "2.5.5.7", "octetStringMatch", nullptr,
         "OctetString: Binary+DN", nullptr, FAMILY(not_implemented), false, false},
        // OR-Name values are DN+Binary records on the wire; the LDAP DN
        // syntax makes them plain DNs in the database.
        {"Object(OR-Name)", DSDB_SYNTAX_OR_NAME, 127, OMOC(omoc_or_name), "2.5.5.7", "caseIgnoreMatch", nullptr,
         nullptr, LDAP_OID(12), FAMILY(not_implemented), false, false},
        {"Object(Replica-Link)", LDAP_OID(40), 127, OMOC(omoc_replica_link), "2.5.5.10", nullptr, nullptr, nullptr,
         nullptr, FAMILY(blob), false, false},
        {"Object(Presentation-Address)", LDAP_OID(43), 127, OMOC(omoc_presentation), "2.5.5.13", nullptr, nullptr,
         "Presentation Address", LDAP_OID(15), FAMILY(presentation_address), false, false},
        {"Object(Access-Point)", LDAP_OID(2), 127, OMOC(omoc_access_point), "2.5.5.14", nullptr, nullptr, nullptr,
         LDAP_OID(15), FAMILY(not_implemented), false, false},
        {"Object(DN-String)", DSDB_SYNTAX_STRING_DN, 127, OMOC(omoc_dn_string), "2.5.5.14", "octetStringMatch", nullptr,
         "OctetString: String+DN", nullptr, FAMILY(not_implemented), false, false},
};

static_assert(sizeof(syntaxes) / sizeof(syntaxes[0]) == 23);

template <typename Pred>
const struct dsdb_syntax *first_row(Pred match)
{
	for (const auto &row : syntaxes)
		if (match(row))
			return &row;
	return nullptr;
}

} // namespace

namespace korvi::dsdb::syntax {

std::span<const struct dsdb_syntax> table() noexcept
{
	return syntaxes;
}

WERROR stored_frame(const struct dsdb_attribute *attr, const struct drsuapi_DsReplicaAttribute *in, void *mem_ctx,
                    struct vrx_message_element *out) noexcept
{
	out->flags = 0;
	out->name = hpool_strdup(mem_ctx, attr->lDAPDisplayName);
	if (out->name == nullptr)
		return WERR_NOT_ENOUGH_MEMORY;
	out->num_values = in->value_ctr.num_values;
	out->values = hpool_zero_array(mem_ctx, struct vrx_val, out->num_values);
	if (out->values == nullptr) {
		discard(out);
		return WERR_NOT_ENOUGH_MEMORY;
	}
	return WERR_OK;
}

void discard(struct vrx_message_element *out) noexcept
{
	hpool_free(out->values);
	hpool_free(const_cast<char *>(out->name));
	*out = {};
}

void discard(struct drsuapi_DsReplicaAttribute *out, DATA_BLOB *records) noexcept
{
	hpool_free(records);
	hpool_free(out->value_ctr.values);
	out->value_ctr = {};
}

WERROR drs_frame_unchecked(const struct dsdb_syntax_ctx *ctx, const struct dsdb_attribute *attr,
                           const struct vrx_message_element *in, void *mem_ctx, struct drsuapi_DsReplicaAttribute *out,
                           DATA_BLOB **records) noexcept
{
	out->attid = (enum drsuapi_DsAttributeId)dsdb_attribute_get_attid(attr, ctx->for_schema_nc);
	out->value_ctr.num_values = in->num_values;
	out->value_ctr.values = hpool_zero_array(mem_ctx, struct drsuapi_DsAttributeValue, in->num_values);
	if (out->value_ctr.values == nullptr)
		return WERR_NOT_ENOUGH_MEMORY;
	DATA_BLOB *blobs = hpool_zero_array(mem_ctx, DATA_BLOB, in->num_values);
	if (blobs == nullptr) {
		discard(out, nullptr);
		return WERR_NOT_ENOUGH_MEMORY;
	}
	for (uint32_t i = 0; i < in->num_values; i++)
		out->value_ctr.values[i].blob = &blobs[i];
	*records = blobs;
	return WERR_OK;
}

WERROR drs_frame(const struct dsdb_syntax_ctx *ctx, const struct dsdb_attribute *attr,
                 const struct vrx_message_element *in, void *mem_ctx, struct drsuapi_DsReplicaAttribute *out,
                 DATA_BLOB **records) noexcept
{
	if (attr->attributeID_id == DRSUAPI_ATTID_INVALID)
		return WERR_DS_ATT_NOT_DEF_IN_SCHEMA;
	return drs_frame_unchecked(ctx, attr, in, mem_ctx, out, records);
}

} // namespace korvi::dsdb::syntax

KORVI_EXPORT const struct dsdb_syntax *find_syntax_map_by_ad_oid(const char *ad_oid) noexcept
{
	if (ad_oid == nullptr)
		return nullptr;
	return first_row([ad_oid](const dsdb_syntax &r) { return strcasecmp(ad_oid, r.attributeSyntax) == 0; });
}

KORVI_EXPORT const struct dsdb_syntax *find_syntax_map_by_ad_syntax(int oMSyntax) noexcept
{
	return first_row([oMSyntax](const dsdb_syntax &r) { return (int)r.oMSyntax == oMSyntax; });
}

KORVI_EXPORT const struct dsdb_syntax *find_syntax_map_by_standard_oid(const char *standard_oid) noexcept
{
	if (standard_oid == nullptr)
		return nullptr;
	return first_row([standard_oid](const dsdb_syntax &r) { return strcasecmp(standard_oid, r.ldap_oid) == 0; });
}

KORVI_EXPORT const struct dsdb_syntax *dsdb_syntax_for_attribute(const struct dsdb_attribute *attr) noexcept
{
	if (attr == nullptr)
		return nullptr;
	return first_row([attr](const dsdb_syntax &r) {
		if (r.takes_userParameters && attr->lDAPDisplayName != nullptr &&
		    strcasecmp(attr->lDAPDisplayName, "userParameters") == 0)
			return true;
		if (attr->oMSyntax != r.oMSyntax || attr->oMObjectClass.length != r.oMObjectClass.length)
			return false;
		if (r.oMObjectClass.length != 0 &&
		    memcmp(attr->oMObjectClass.data, r.oMObjectClass.data, r.oMObjectClass.length) != 0)
			return false;
		return attr->attributeSyntax_oid != nullptr &&
		       strcmp(attr->attributeSyntax_oid, r.attributeSyntax) == 0;
	});
}

KORVI_EXPORT void dsdb_syntax_ctx_init(struct dsdb_syntax_ctx *ctx, struct vrx_context *vrx,
                                       const struct dsdb_schema *schema) noexcept
{
	ctx->vrx = vrx;
	ctx->schema = schema;
	ctx->for_schema_nc = true;
	ctx->pfm_remote = nullptr;
}

KORVI_EXPORT uint32_t dsdb_attribute_get_attid(const struct dsdb_attribute *attr, bool for_schema_nc) noexcept
{
	if (!for_schema_nc && attr->msDS_IntId != 0)
		return attr->msDS_IntId;
	return attr->attributeID_id;
}

KORVI_EXPORT bool dsdb_syntax_attid_from_remote_attid(const struct dsdb_syntax_ctx *ctx, void *mem_ctx,
                                                      uint32_t remote_attid, uint32_t *local_attid) noexcept
{
	if (ctx->pfm_remote == nullptr) {
		*local_attid = remote_attid;
		return true;
	}
	const char *oid = nullptr;
	WERROR werr = dsdb_schema_pfm_oid_from_attid(ctx->pfm_remote, remote_attid, mem_ctx, &oid);
	if (!W_ERROR_IS_OK(werr)) {
		DEBUG(0, ("ATTID->OID failed (%s) for: 0x%08X\n", win_errstr(werr), remote_attid));
		return false;
	}
	uint32_t attid = 0;
	werr = dsdb_schema_pfm_make_attid(ctx->schema != nullptr ? ctx->schema->prefixmap : nullptr, oid, &attid);
	if (!W_ERROR_IS_OK(werr)) {
		DEBUG(0, ("OID->ATTID failed (%s) for: %s\n", win_errstr(werr), oid));
		hpool_free(const_cast<char *>(oid));
		return false;
	}
	hpool_free(const_cast<char *>(oid));
	*local_attid = attid;
	return true;
}

KORVI_EXPORT WERROR dsdb_attribute_drsuapi_to_vrx(struct vrx_context *vrx, const struct dsdb_schema *schema,
                                                  const struct dsdb_schema_prefixmap *pfm_remote,
                                                  const struct drsuapi_DsReplicaAttribute *in, void *mem_ctx,
                                                  struct vrx_message_element *out, uint32_t *local_attid) noexcept
{
	struct dsdb_syntax_ctx ctx;
	dsdb_syntax_ctx_init(&ctx, vrx, schema);
	ctx.pfm_remote = pfm_remote;

	uint32_t attid = in->attid;
	switch (dsdb_pfm_get_attid_type(in->attid)) {
	case DSDB_ATTID_KIND_PREFIX_MAPPED:
		if (!dsdb_syntax_attid_from_remote_attid(&ctx, mem_ctx, in->attid, &attid)) {
			DEBUG(0, ("%s: Can't find local ATTID for 0x%08X\n", __location__, (unsigned)in->attid));
			return WERR_DS_ATT_NOT_DEF_IN_SCHEMA;
		}
		break;
	case DSDB_ATTID_KIND_INTID:
		break;
	default:
		DEBUG(0,
		      ("%s: Invalid ATTID type passed for conversion - 0x%08X\n", __location__, (unsigned)in->attid));
		return WERR_INVALID_PARAMETER;
	}

	const struct dsdb_attribute *attr = dsdb_attribute_by_attributeID_id(schema, attid);
	if (attr == nullptr) {
		DEBUG(1, ("%s: Unknown attributeID_id 0x%08X\n", __location__, (unsigned)in->attid));
		return WERR_DS_ATT_NOT_DEF_IN_SCHEMA;
	}
	// An attribute loaded without a syntax row cannot be converted; the
	// loader refuses those, but a hand-built schema may hold one.
	if (attr->syntax == nullptr)
		return WERR_DS_ATT_NOT_DEF_IN_SCHEMA;
	if (local_attid != nullptr)
		*local_attid = attid;
	return attr->syntax->drsuapi_to_vrx(&ctx, attr, in, mem_ctx, out);
}

KORVI_EXPORT WERROR dsdb_attribute_vrx_to_drsuapi(struct vrx_context *vrx, const struct dsdb_schema *schema,
                                                  const struct vrx_message_element *in, void *mem_ctx,
                                                  struct drsuapi_DsReplicaAttribute *out) noexcept
{
	const struct dsdb_attribute *attr = dsdb_attribute_by_lDAPDisplayName(schema, in->name);
	if (attr == nullptr || attr->syntax == nullptr)
		return WERR_DS_ATT_NOT_DEF_IN_SCHEMA;
	struct dsdb_syntax_ctx ctx;
	dsdb_syntax_ctx_init(&ctx, vrx, schema);
	return attr->syntax->vrx_to_drsuapi(&ctx, attr, in, mem_ctx, out);
}

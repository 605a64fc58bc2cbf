// Loading the schema from its directory records: attributeSchema and
// classSchema messages become schema records, the schema head's stored
// prefix map and schemaInfo value become the schema's map and text.

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstring>
#include <strings.h>

#include <korvi/debug.h>
#include <korvi/dsdb.h>
#include <korvi/dsdb_facts.h>
#include <korvi/dsdb_schema_load.h>
#include <korvi/dsdb_syntax.h>
#include <korvi/gen/ndr_drsblobs.h>
#include <korvi/gen/ndr_drsuapi.h>
#include <korvi/hpool.h>
#include <korvi/param.h>
#include <korvi/status.h>
#include <korvi/util_general.h>
#include <korvi/util_string.h>
#include <korvi/vrx_module.h>

#include "dsdb/schema_internal.h"
#include "dsdb/schema_load_internal.h"
#include "ndr/typed_fn.h"
#include "os/narrow.h"
#include "util/blob/byteorder.h"

namespace korvi::dsdb_hooks {
// Asked first by make_vrx_handler, with the attribute's display name. It may be unset or answer
// NULL, and then the syntax is sought by name.
constinit korvi::hook<const struct vrx_schema_syntax *(struct vrx_context *, const char *)> product_syntax_by_attribute;
// Whether this hook is set also decides what an unknown syntax name means in make_vrx_handler: an
// error when it is set, a fallback to a standard syntax when it is not.
constinit korvi::hook<const struct vrx_schema_syntax *(struct vrx_context *, const char *)> product_syntax_by_name;
} // namespace korvi::dsdb_hooks

namespace {

// The database handler flags of an attribute.
constexpr unsigned ATTR_UNIQUE_VALUES = 0x8;
constexpr unsigned ATTR_SINGLE_VALUE = 0x10;

// Gives an empty string when there is no DN or it cannot be written out, so the result can go
// straight into a %s.
const char *dn_text(const struct vrx_message *msg)
{
	const char *s = msg->dn != nullptr ? vrx_dn_get_linearized(msg->dn) : nullptr;
	return s != nullptr ? s : "";
}

// NULL stands both for a missing attribute and for one without values. The result points into the
// message and is valid no longer than that; further values are ignored.
const struct vrx_val *first_value(const struct vrx_message *msg, const char *name)
{
	const struct vrx_message_element *el = vrx_msg_find_element(msg, name);
	if (el == nullptr || el->num_values == 0)
		return nullptr;
	return &el->values[0];
}

// Copies the value under rec, so the string goes away with the record. The copy also adds the
// terminator that a counted value need not have. A missing optional attribute is a success with
// NULL.
WERROR get_string(void *rec, const struct vrx_message *msg, const char *name, bool required, const char **out)
{
	const struct vrx_val *v = first_value(msg, name);
	if (v == nullptr) {
		*out = nullptr;
		if (required) {
			d_printf("%s: %s == NULL in %s\n", __location__, name, dn_text(msg));
			return WERR_INVALID_PARAMETER;
		}
		return WERR_OK;
	}
	char *s = hpool_strndup(rec, (const char *)v->data, v->length);
	if (s == nullptr) {
		d_printf("%s: hpool_strndup failed for %s\n", __location__, name);
		return WERR_NOT_ENOUGH_MEMORY;
	}
	*out = s;
	return WERR_OK;
}

// A missing optional attribute reads as false, and so does FALSE itself; the caller cannot tell
// them apart. Text other than the two words is an error even when the attribute is optional.
WERROR get_bool(const struct vrx_message *msg, const char *name, bool required, bool *out)
{
	const struct vrx_val *v = first_value(msg, name);
	*out = false;
	if (v == nullptr) {
		if (required) {
			d_printf("%s: %s == NULL\n", __location__, name);
			return WERR_INVALID_PARAMETER;
		}
		return WERR_OK;
	}
	// The value as a C string: a NUL inside ends it, as it would the text.
	size_t n = strnlen((const char *)v->data, v->length);
	// Length and letters must both match: "TRUEX" has length 5, fails the comparison with FALSE
	// and is refused, while "true" is accepted.
	if (n == 4 && strncasecmp((const char *)v->data, "TRUE", 4) == 0) {
		*out = true;
		return WERR_OK;
	}
	if (n == 5 && strncasecmp((const char *)v->data, "FALSE", 5) == 0)
		return WERR_OK;
	// The value may have no terminator, so the length goes along as a precision, which printf
	// takes as an int; hence the cap.
	d_printf("%s: %s == %.*s\n", __location__, name, (int)std::min<size_t>(n, INT_MAX), (const char *)v->data);
	return WERR_INVALID_PARAMETER;
}

// Stores the number in a cell of its own so that a missing bound, NULL, stays distinct from a
// stored 0.
WERROR get_range(void *rec, const struct vrx_message *msg, const char *name, uint32_t **out)
{
	// UINT64_MAX serves as the mark for a missing attribute, so a stored value equal to it is read
	// as missing too. From 4294967296 up to just below that mark a value is refused, as it does
	// not fit the 32-bit cell.
	uint64_t v = vrx_msg_find_attr_as_uint64(msg, name, UINT64_MAX);
	*out = nullptr;
	if (v == UINT64_MAX)
		return WERR_OK;
	if (v > UINT32_MAX) {
		d_printf("%s: %s == 0x%llX\n", __location__, name, (unsigned long long)v);
		return WERR_INVALID_PARAMETER;
	}
	auto *cell = (uint32_t *)hpool_size(rec, sizeof(uint32_t));
	if (cell == nullptr) {
		d_printf("%s: hpool failed for %s\n", __location__, name);
		return WERR_NOT_ENOUGH_MEMORY;
	}
	hpool_set_type(cell, uint32_t);
	*cell = (uint32_t)v;
	*out = cell;
	return WERR_OK;
}

// The value is copied rather than taken from the message, whose buffers may
// be parts of a larger allocation the caller still owns.
WERROR get_blob(void *rec, const struct vrx_message *msg, const char *name, DATA_BLOB *out)
{
	const struct vrx_val *v = first_value(msg, name);
	*out = data_blob_null;
	// An empty value is treated like a missing one: a null blob and success.
	if (v == nullptr || v->length == 0)
		return WERR_OK;
	auto *data = (uint8_t *)hpool_memdup(rec, v->data, v->length);
	if (data == nullptr) {
		d_printf("%s: hpool_strndup failed for %s\n", __location__, name);
		return WERR_NOT_ENOUGH_MEMORY;
	}
	*out = data_blob_const(data, v->length);
	return WERR_OK;
}

// Builds a NULL-terminated array under rec: three values take four slots, the last left zero by
// the allocation. An attribute without values gives NULL, not an empty list.
WERROR get_list(void *rec, const struct vrx_message *msg, const char *name, const char ***out)
{
	const struct vrx_message_element *el = vrx_msg_find_element(msg, name);
	*out = nullptr;
	if (el == nullptr || el->num_values == 0)
		return WERR_OK;
	KORVI_BOUND(el->num_values < UINT32_MAX); // each value is held in memory
	auto **list = hpool_zero_array(rec, const char *, el->num_values + 1);
	if (list == nullptr) {
		d_printf("%s: hpool_strndup failed for %s\n", __location__, name);
		return WERR_NOT_ENOUGH_MEMORY;
	}
	for (uint32_t i = 0; i < el->num_values; i++) {
		// The strings hang under the array rather than under rec, so that freeing the array on a
		// later failure takes the earlier copies with it.
		list[i] = hpool_strndup(list, (const char *)el->values[i].data, el->values[i].length);
		if (list[i] == nullptr) {
			hpool_free(list);
			d_printf("%s: hpool_strndup failed for %s\n", __location__, name);
			return WERR_NOT_ENOUGH_MEMORY;
		}
	}
	*out = list;
	return WERR_OK;
}

// The 16-byte wire form of a GUID, read in place: a reader that allocates
// would turn exhausted memory into a silent zero GUID. Absent or of another
// length: the zero GUID.
struct GUID get_guid(const struct vrx_message *msg, const char *name)
{
	struct GUID g = {};
	const struct vrx_val *v = first_value(msg, name);
	if (v == nullptr || v->length != 16)
		return g;
	const uint8_t *p = v->data;
	// The first three fields are little-endian on the wire and the last eight bytes are taken in
	// order. Bytes 78 56 34 12 at the start give a time_low of 0x12345678.
	g.time_low = korvi::load_le32(p);
	g.time_mid = korvi::load_le16(p + 4);
	g.time_hi_and_version = korvi::load_le16(p + 6);
	memcpy(g.clock_seq, p + 8, 2);
	memcpy(g.node, p + 10, 6);
	return g;
}

// A missing attribute reads as 0, the same as a stored 0.
uint32_t get_uint(const struct vrx_message *msg, const char *name)
{
	return vrx_msg_find_attr_as_uint(msg, name, 0);
}

// A map without prefixes counts as no map, which makes the loaders store a placeholder ATTID
// instead of failing.
bool have_prefixmap(const struct dsdb_schema *schema)
{
	return schema->prefixmap != nullptr && schema->prefixmap->num_prefixes > 0;
}

// The ATTID of a definition's own OID; a missing prefix joins the in-memory map.
WERROR map_id(const struct dsdb_schema *schema, const char *what, const char *name, const char *oid, uint32_t *id)
{
	// Without a map the record still loads, with 0xFFFFFFFF in place of its ATTID. This is why
	// dsdb_schema_from_vrx_results loads the map before the definitions.
	if (!have_prefixmap(schema)) {
		*id = 0xFFFFFFFF;
		return WERR_OK;
	}
	// This may change the map even though the schema is const, because the map is reached through
	// a pointer. Nothing is written to the database here; dsdb_create_prefix_mapping does that.
	WERROR st = dsdb_schema_pfm_make_attid(schema->prefixmap, oid, id);
	if (!W_ERROR_IS_OK(st))
		DEBUG(0, ("%s: '%s': unable to map %s %s: %s\n", __location__, name, what, oid, win_errstr(st)));
	return st;
}

// Leaves the enclosing function at the first failure without any clean-up, so it suits just those
// functions whose caller owns the record and frees it. The do/while makes it a single statement,
// also under an if without braces.
#define LOAD(expr)                       \
	do {                             \
		WERROR st_ = (expr);     \
		if (!W_ERROR_IS_OK(st_)) \
			return st_;      \
	} while (0)

// Fills c in place and may stop half way, leaving the caller to free c along with the strings
// already hung under it. The display name is read before the OID is mapped because map_id puts it
// into its log message.
WERROR class_from_vrx(struct dsdb_schema *schema, const struct vrx_message *msg, struct dsdb_class *c)
{
	LOAD(get_string(c, msg, "cn", false, &c->cn));
	LOAD(get_string(c, msg, "lDAPDisplayName", true, &c->lDAPDisplayName));
	LOAD(get_string(c, msg, "governsID", true, &c->governsID_oid));
	LOAD(map_id(schema, "governsID", c->lDAPDisplayName, c->governsID_oid, &c->governsID_id));
	c->schemaIDGUID = get_guid(msg, "schemaIDGUID");
	c->objectGUID = get_guid(msg, "objectGUID");
	c->objectClassCategory = get_uint(msg, "objectClassCategory");
	LOAD(get_string(c, msg, "rDNAttID", false, &c->rDNAttID));
	LOAD(get_string(c, msg, "defaultObjectCategory", true, &c->defaultObjectCategory));
	// The superclass and the class lists are stored as the text found in the record. Their id
	// counterparts are not set here.
	LOAD(get_string(c, msg, "subClassOf", true, &c->subClassOf));
	LOAD(get_list(c, msg, "systemAuxiliaryClass", &c->systemAuxiliaryClass));
	LOAD(get_list(c, msg, "auxiliaryClass", &c->auxiliaryClass));
	LOAD(get_list(c, msg, "systemMustContain", &c->systemMustContain));
	LOAD(get_list(c, msg, "systemMayContain", &c->systemMayContain));
	LOAD(get_list(c, msg, "mustContain", &c->mustContain));
	LOAD(get_list(c, msg, "mayContain", &c->mayContain));
	LOAD(get_list(c, msg, "systemPossSuperiors", &c->systemPossSuperiors));
	LOAD(get_list(c, msg, "possSuperiors", &c->possSuperiors));
	LOAD(get_string(c, msg, "defaultSecurityDescriptor", false, &c->defaultSecurityDescriptor));
	c->schemaFlagsEx = get_uint(msg, "schemaFlagsEx");
	c->systemFlags = get_uint(msg, "systemFlags");
	LOAD(get_blob(c, msg, "msDs-Schema-Extensions", &c->msDs_Schema_Extensions));
	LOAD(get_bool(msg, "showInAdvancedViewOnly", false, &c->showInAdvancedViewOnly));
	LOAD(get_string(c, msg, "adminDisplayName", false, &c->adminDisplayName));
	LOAD(get_string(c, msg, "adminDescription", false, &c->adminDescription));
	LOAD(get_string(c, msg, "classDisplayName", false, &c->classDisplayName));
	LOAD(get_bool(msg, "defaultHidingValue", false, &c->defaultHidingValue));
	LOAD(get_bool(msg, "isDefunct", false, &c->isDefunct));
	LOAD(get_bool(msg, "systemOnly", false, &c->systemOnly));
	return WERR_OK;
}

// Appends old to a replaced-records array owned by the schema.
template <typename T>
bool add_replaced(struct dsdb_schema *schema, T ***array, uint32_t *count, T *old)
{
	// Grows by one slot per replaced record. The array pointer and the count change after the
	// growth has succeeded, so a failure leaves both as they were.
	T **grown = hpool_realloc_array(schema, *array, T *, *count + 1);
	if (grown == nullptr)
		return false;
	grown[(*count)++] = old;
	*array = grown;
	return true;
}

// Decides which handlers get ATTR_UNIQUE_VALUES: these two names, in whatever letter case.
bool attr_needs_unique_values(const struct dsdb_attribute *attr)
{
	return strcasecmp(attr->lDAPDisplayName, "objectGUID") == 0 ||
	       strcasecmp(attr->lDAPDisplayName, "objectSid") == 0;
}

// Picks the database syntax for an attribute and hangs a handler under it. attr->syntax and the
// display name must be set before the call. The attribute hook is tried first, then the name hook,
// then the standard syntaxes.
WERROR make_vrx_handler(struct vrx_context *vrx, struct dsdb_attribute *attr)
{
	const struct dsdb_syntax *row = attr->syntax;
	// Both columns may be NULL, and then the search by name is skipped.
	const char *syntax_name = row->vrx_syntax != nullptr ? row->vrx_syntax : row->ldap_oid;
	const struct vrx_schema_syntax *s = nullptr;
	if (auto *by_attr = korvi::dsdb_hooks::product_syntax_by_attribute.get(); by_attr != nullptr)
		s = by_attr(vrx, attr->lDAPDisplayName);
	auto *by_name = korvi::dsdb_hooks::product_syntax_by_name.get();
	if (s == nullptr && syntax_name != nullptr) {
		if (by_name != nullptr)
			s = by_name(vrx, syntax_name);
		if (s == nullptr)
			s = vrx_standard_syntax_by_name(vrx, syntax_name);
	}
	// Without the product syntaxes in the library, a row named after one of
	// them falls back to the standard syntax of its LDAP OID, else to plain
	// bytes.
	if (s == nullptr && by_name == nullptr) {
		// For a row with both a syntax name and an LDAP OID, and no name hook, the tries are the
		// standard syntax of the name, that of the OID, then octet string. With the hook set, a
		// name that neither it nor the standard table knows ends in the error below.
		if (row->ldap_oid != nullptr)
			s = vrx_standard_syntax_by_name(vrx, row->ldap_oid);
		if (s == nullptr)
			s = vrx_standard_syntax_by_name(vrx, VRX_SYNTAX_OCTET_STRING);
	}
	if (s == nullptr) {
		vrx_error_at(vrx, VRX_ERR_OPERATIONS_ERROR, "operations error", __FILE__, __LINE__);
		return WERR_DS_ATT_SCHEMA_REQ_SYNTAX;
	}
	// Owned by the attribute, and its name is borrowed from there, so handler and attribute are
	// released together.
	auto *h = hpool_zero(attr, struct vrx_schema_attribute);
	if (h == nullptr) {
		vrx_error_at(vrx, VRX_ERR_OPERATIONS_ERROR, "vrx out of memory", __FILE__, __LINE__);
		return WERR_DS_ATT_SCHEMA_REQ_SYNTAX;
	}
	h->name = attr->lDAPDisplayName;
	h->syntax = s;
	if (attr_needs_unique_values(attr))
		h->flags |= ATTR_UNIQUE_VALUES;
	if (attr->isSingleValued)
		h->flags |= ATTR_SINGLE_VALUE;
	attr->vrx_schema_attribute = h;
	return WERR_OK;
}

// The stored "prefixMap" value as a map under mem_ctx.
WERROR prefixmap_from_vrx_val(const struct vrx_val *val, void *mem_ctx, struct dsdb_schema_prefixmap **_pfm)
{
	// The parsed wire form lives under tmp and is dropped on the way out; the finished map goes
	// under mem_ctx and outlives it.
	HPOOL_CTX *tmp = hpool_new(mem_ctx);
	if (tmp == nullptr)
		return WERR_NOT_ENOUGH_MEMORY;
	struct prefixMapBlob blob = {};
	DATA_BLOB in = data_blob_const(val->data, val->length);
	enum ndr_err_code ndr_err = ndr_pull_struct_blob(&in, tmp, &blob, korvi::ndr::pull_fn<ndr_pull_prefixMapBlob>);
	if (!NDR_ERR_CODE_IS_SUCCESS(ndr_err)) {
		DEBUG(0, ("_dsdb_prefixmap_from_vrx_val: Failed to parse prefixmap of length %u: %s\n",
		          (unsigned)val->length, ndr_map_error2string(ndr_err)));
		hpool_free(tmp);
		return ntstatus_to_werror(ndr_map_error2ntstatus(ndr_err));
	}
	// Checked before blob.ctr.dsdb is read, since that member is the one that belongs to this
	// version.
	if (blob.version != PREFIX_MAP_VERSION_DSDB) {
		DEBUG(0, ("_dsdb_prefixmap_from_vrx_val: pfm_blob->version %u incorrect\n", (unsigned)blob.version));
		hpool_free(tmp);
		return WERR_VERSION_PARSE_ERROR;
	}
	// The stored map is converted without asking for a schemaInfo text, which the database keeps
	// as a separate value. dsdb_load_prefixmap_from_drsuapi passes true and does receive one.
	WERROR st = dsdb_schema_pfm_from_drsuapi_pfm(&blob.ctr.dsdb, false, mem_ctx, _pfm, nullptr);
	if (!W_ERROR_IS_OK(st))
		DEBUG(0, ("%s: dsdb_schema_pfm_from_drsuapi_pfm failed: %s\n", __location__, win_errstr(st)));
	hpool_free(tmp);
	return st;
}

// Reports on behalf of its caller, which passes its own line number and returns the result
// directly. The message goes under mem_ctx, so callers pass their own caller's context and not the
// temporary one they have just freed.
int oom(struct vrx_context *vrx, void *mem_ctx, char **error_string, int line)
{
	if (error_string != nullptr)
		*error_string = hpool_asprintf(mem_ctx, "dsdb out of memory at %s:%d\n", __FILE__, line);
	return vrx_error_at(vrx, VRX_ERR_OPERATIONS_ERROR, "operations error", __FILE__, line);
}

// A caller that wants no text passes a NULL error_string. If the copy fails, the text is NULL
// while the error code still reports the failure.
void set_error(void *mem_ctx, char **error_string, const char *text)
{
	if (error_string != nullptr)
		*error_string = hpool_strdup(mem_ctx, text);
}

} // namespace

extern "C" {

// Fills a record the caller supplies and keeps owning. After an error it may be partly filled,
// with strings hung under it. The syntax row and the database handler are not set here;
// dsdb_set_attribute_from_vrx_dups adds them.
KORVI_EXPORT WERROR dsdb_attribute_from_vrx(const struct dsdb_schema *schema, const struct vrx_message *msg,
                                            struct dsdb_attribute *attr) noexcept
{
	if (attr == nullptr) {
		DEBUG(0, ("%s: attr is null, it's expected not to be so\n", __location__));
		return WERR_INVALID_PARAMETER;
	}
	if (schema == nullptr || msg == nullptr)
		return WERR_INVALID_PARAMETER;
	struct dsdb_attribute *a = attr;
	LOAD(get_string(a, msg, "cn", false, &a->cn));
	LOAD(get_string(a, msg, "lDAPDisplayName", true, &a->lDAPDisplayName));
	LOAD(get_string(a, msg, "attributeID", true, &a->attributeID_oid));
	LOAD(map_id(schema, "attributeID", a->lDAPDisplayName, a->attributeID_oid, &a->attributeID_id));
	a->msDS_IntId = get_uint(msg, "msDS-IntId");
	a->schemaIDGUID = get_guid(msg, "schemaIDGUID");
	a->mAPIID = get_uint(msg, "mAPIID");
	a->attributeSecurityGUID = get_guid(msg, "attributeSecurityGUID");
	a->objectGUID = get_guid(msg, "objectGUID");
	a->searchFlags = get_uint(msg, "searchFlags");
	a->systemFlags = get_uint(msg, "systemFlags");
	LOAD(get_bool(msg, "isMemberOfPartialAttributeSet", false, &a->isMemberOfPartialAttributeSet));
	a->linkID = get_uint(msg, "linkID");
	LOAD(get_string(a, msg, "attributeSyntax", true, &a->attributeSyntax_oid));
	// The syntax OID does not go through map_id as the attribute's own OID does: it is looked up
	// with a different call, and a failure there refuses the whole attribute.
	if (have_prefixmap(schema)) {
		WERROR st = dsdb_schema_pfm_attid_from_oid(schema->prefixmap, a->attributeSyntax_oid,
		                                           &a->attributeSyntax_id);
		if (!W_ERROR_IS_OK(st)) {
			DEBUG(0, ("%s: '%s': unable to map attributeSyntax_ %s: %s\n", __location__, a->lDAPDisplayName,
			          a->attributeSyntax_oid, win_errstr(st)));
			return st;
		}
	} else {
		a->attributeSyntax_id = 0xFFFFFFFF;
	}
	a->oMSyntax = get_uint(msg, "oMSyntax");
	LOAD(get_blob(a, msg, "oMObjectClass", &a->oMObjectClass));
	// The one boolean a definition must carry; the others read as false when they are missing.
	LOAD(get_bool(msg, "isSingleValued", true, &a->isSingleValued));
	LOAD(get_range(a, msg, "rangeLower", &a->rangeLower));
	LOAD(get_range(a, msg, "rangeUpper", &a->rangeUpper));
	LOAD(get_bool(msg, "extendedCharsAllowed", false, &a->extendedCharsAllowed));
	a->schemaFlagsEx = get_uint(msg, "schemaFlagsEx");
	LOAD(get_blob(a, msg, "msDs-Schema-Extensions", &a->msDs_Schema_Extensions));
	LOAD(get_bool(msg, "showInAdvancedViewOnly", false, &a->showInAdvancedViewOnly));
	LOAD(get_string(a, msg, "adminDisplayName", false, &a->adminDisplayName));
	LOAD(get_string(a, msg, "adminDescription", false, &a->adminDescription));
	LOAD(get_string(a, msg, "classDisplayName", false, &a->classDisplayName));
	LOAD(get_bool(msg, "isEphemeral", false, &a->isEphemeral));
	LOAD(get_bool(msg, "isDefunct", false, &a->isDefunct));
	LOAD(get_bool(msg, "systemOnly", false, &a->systemOnly));
	return WERR_OK;
}

KORVI_EXPORT WERROR dsdb_set_attribute_from_vrx_dups(struct vrx_context *vrx, struct dsdb_schema *schema,
                                                     struct vrx_message *msg, bool allow_dups) noexcept
{
	if (schema == nullptr || msg == nullptr)
		return WERR_INVALID_PARAMETER;
	// Allocated zeroed under the schema, but not linked into its list until the last step, so that
	// the failure paths can simply free it.
	auto *attr = hpool_zero(schema, struct dsdb_attribute);
	if (attr == nullptr)
		return WERR_NOT_ENOUGH_MEMORY;
	WERROR st = dsdb_attribute_from_vrx(schema, msg, attr);
	if (!W_ERROR_IS_OK(st)) {
		// Nothing points at the half-filled record: freeing it keeps a
		// failed load from growing the schema.
		hpool_free(attr);
		return st;
	}
	// Needs the fields just read from the message, and has to come before make_vrx_handler, which
	// takes the syntax row from the attribute.
	attr->syntax = dsdb_syntax_for_attribute(attr);
	if (attr->syntax == nullptr) {
		DEBUG(0, ("%s: Unknown schema syntax for %s\n", __location__, attr->lDAPDisplayName));
		hpool_free(attr);
		return WERR_DS_ATT_SCHEMA_REQ_SYNTAX;
	}
	st = make_vrx_handler(vrx, attr);
	if (!W_ERROR_IS_OK(st)) {
		DEBUG(0, ("%s: Unknown schema syntax for %s - vrx_syntax: %s, ldap_oid: %s\n", __location__,
		          attr->lDAPDisplayName, attr->syntax->vrx_syntax ? attr->syntax->vrx_syntax : "(null)",
		          attr->syntax->ldap_oid ? attr->syntax->ldap_oid : "(null)"));
		hpool_free(attr);
		return st;
	}
	// The earlier record with the same ATTID is noted in replaced_attributes but stays in the
	// attribute list. This is done before the new record is linked, so running out of memory
	// leaves the list unchanged.
	if (allow_dups) {
		auto *old = (struct dsdb_attribute *)dsdb_attribute_by_attributeID_id(schema, attr->attributeID_id);
		if (old != nullptr &&
		    !add_replaced(schema, &schema->replaced_attributes, &schema->num_replaced_attributes, old)) {
			hpool_free(attr);
			return WERR_NOT_ENOUGH_MEMORY;
		}
	}
	// Goes in at the front, so the list runs from the newest record to the oldest. Nothing after
	// this can fail.
	korvi::dsdb::list_add_head(schema->attributes, attr);
	return WERR_OK;
}

KORVI_EXPORT WERROR dsdb_set_attribute_from_vrx(struct vrx_context *vrx, struct dsdb_schema *schema,
                                                struct vrx_message *msg) noexcept
{
	return dsdb_set_attribute_from_vrx_dups(vrx, schema, msg, false);
}

// Takes the same path as for an attribute, less the syntax and handler: fill, note an earlier
// record with the same governsID, then link. The new class is freed if one of the first two steps
// fails.
KORVI_EXPORT WERROR dsdb_set_class_from_vrx_dups(struct dsdb_schema *schema, struct vrx_message *msg,
                                                 bool allow_dups) noexcept
{
	if (schema == nullptr || msg == nullptr)
		return WERR_INVALID_PARAMETER;
	auto *c = hpool_zero(schema, struct dsdb_class);
	if (c == nullptr)
		return WERR_NOT_ENOUGH_MEMORY;
	WERROR st = class_from_vrx(schema, msg, c);
	if (!W_ERROR_IS_OK(st)) {
		hpool_free(c);
		return st;
	}
	if (allow_dups) {
		auto *old = (struct dsdb_class *)dsdb_class_by_governsID_id(schema, c->governsID_id);
		if (old != nullptr &&
		    !add_replaced(schema, &schema->replaced_classes, &schema->num_replaced_classes, old)) {
			hpool_free(c);
			return WERR_NOT_ENOUGH_MEMORY;
		}
	}
	korvi::dsdb::list_add_head(schema->classes, c);
	return WERR_OK;
}

KORVI_EXPORT WERROR dsdb_set_class_from_vrx(struct dsdb_schema *schema, struct vrx_message *msg) noexcept
{
	return dsdb_set_class_from_vrx_dups(schema, msg, false);
}

// Sorts one directory record into the attribute or the class loader by its objectClass. A record
// of neither kind is skipped and counts as a success.
KORVI_EXPORT WERROR dsdb_schema_set_el_from_vrx_msg_dups(struct vrx_context *vrx, struct dsdb_schema *schema,
                                                         struct vrx_message *msg, bool allow_dups) noexcept
{
	if (schema == nullptr || msg == nullptr)
		return WERR_INVALID_PARAMETER;
	const char *when = vrx_msg_find_attr_as_string(msg, "whenChanged", nullptr);
	if (when != nullptr) {
		time_t t = vrx_string_to_time(when);
		// Keeps the newest time seen. It is raised before the record is loaded, so a record that
		// is skipped or refused still counts.
		if (t > schema->last_change_time)
			schema->last_change_time = t;
	}
	if (samdb_find_attribute(vrx, msg, "objectclass", "attributeSchema") != nullptr)
		return dsdb_set_attribute_from_vrx_dups(vrx, schema, msg, allow_dups);
	if (samdb_find_attribute(vrx, msg, "objectclass", "classSchema") != nullptr)
		return dsdb_set_class_from_vrx_dups(schema, msg, allow_dups);
	return WERR_OK;
}

KORVI_EXPORT WERROR dsdb_schema_set_el_from_vrx_msg(struct vrx_context *vrx, struct dsdb_schema *schema,
                                                    struct vrx_message *msg) noexcept
{
	return dsdb_schema_set_el_from_vrx_msg_dups(vrx, schema, msg, false);
}

KORVI_EXPORT int dsdb_load_vrx_results_into_schema(void *mem_ctx, struct vrx_context *vrx, struct dsdb_schema *schema,
                                                   struct vrx_result *attrs_class_res, char **error_string) noexcept
{
	if (schema == nullptr || attrs_class_res == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	// Starts over, so that the time afterwards is that of the newest record in this result alone.
	schema->last_change_time = 0;
	for (uint32_t i = 0; i < attrs_class_res->count; i++) {
		struct vrx_message *msg = attrs_class_res->msgs[i];
		// Stops at the first record that fails. Those loaded before it stay in the schema, so
		// after an error the caller should discard it, as dsdb_schema_from_vrx_results does by
		// freeing its temporary context.
		WERROR st = dsdb_schema_set_el_from_vrx_msg(vrx, schema, msg);
		if (W_ERROR_IS_OK(st))
			continue;
		char *text = hpool_asprintf(
		        mem_ctx,
		        "dsdb_load_vrx_results_into_schema: failed to load attribute or class definition: %s:%s",
		        dn_text(msg), win_errstr(st));
		DEBUG(0, ("%s: %s\n", __location__, text != nullptr ? text : ""));
		// The text passes to a caller that asked for it and is freed otherwise, so that it does
		// not linger under mem_ctx.
		if (error_string != nullptr)
			*error_string = text;
		else
			hpool_free(text);
		return VRX_ERR_CONSTRAINT_VIOLATION;
	}
	return VRX_SUCCESS;
}

// Builds the schema under a temporary context and moves it to mem_ctx as the last act. A failure
// on the way frees that context with all that was loaded, and schema_out is not written.
KORVI_EXPORT int dsdb_schema_from_vrx_results(void *mem_ctx, struct vrx_context *vrx, struct vrx_result *schema_res,
                                              struct vrx_result *attrs_class_res, struct dsdb_schema **schema_out,
                                              char **error_string) noexcept
{
	if (schema_res == nullptr || attrs_class_res == nullptr || schema_out == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	HPOOL_CTX *tmp = hpool_new(mem_ctx);
	if (tmp == nullptr)
		return oom(vrx, mem_ctx, error_string, __LINE__);
	struct dsdb_schema *schema = dsdb_new_schema(tmp);
	if (schema == nullptr) {
		hpool_free(tmp);
		return oom(vrx, mem_ctx, error_string, __LINE__);
	}
	auto *lp = (struct loadparm_context *)vrx_get_opaque(vrx, "loadparm");
	// Without a loadparm context the two settings stay as dsdb_new_schema left them; with one, the
	// defaults are 120 and false.
	if (lp != nullptr) {
		schema->refresh_interval = (uint32_t)lpcfg_parm_int(lp, nullptr, "dsdb", "schema_reload_interval", 120);
		schema->update_allowed = lpcfg_parm_bool(lp, nullptr, "dsdb", "schema update allowed", false);
	}
	// An empty search result ends in the same error as a head without prefixMap, as prefix_val is
	// NULL in both cases.
	const struct vrx_message *head = schema_res->count > 0 ? schema_res->msgs[0] : nullptr;
	const struct vrx_val *prefix_val = head != nullptr ? first_value(head, "prefixMap") : nullptr;
	if (prefix_val == nullptr) {
		set_error(mem_ctx, error_string, "schema_fsmo_init: no prefixMap attribute found");
		DEBUG(0, ("schema_fsmo_init: no prefixMap attribute found\n"));
		hpool_free(tmp);
		return VRX_ERR_CONSTRAINT_VIOLATION;
	}
	const struct vrx_val *info_val = first_value(head, "schemaInfo");
	// Declared outside the block below because info_val may point to it until the mappings are
	// loaded. A missing schemaInfo is replaced by a fresh blob, since dsdb_load_oid_mappings_vrx
	// refuses to work without one.
	struct vrx_val empty_info = {};
	if (info_val == nullptr) {
		DATA_BLOB b;
		WERROR st = dsdb_schema_info_blob_new(tmp, &b);
		if (!W_ERROR_IS_OK(st)) {
			if (error_string != nullptr)
				*error_string = hpool_asprintf(
				        mem_ctx, "schema_fsmo_init: dsdb_schema_info_blob_new() failed - %s",
				        win_errstr(st));
			hpool_free(tmp);
			return vrx_error_at(vrx, VRX_ERR_OPERATIONS_ERROR, "operations error", __FILE__, __LINE__);
		}
		empty_info.data = b.data;
		KORVI_BOUND(b.length == 21); // the fixed-size schemaInfo blob
		empty_info.length = (uint32_t)b.length;
		info_val = &empty_info;
	}
	// Must come before the definitions are loaded: map_id needs the prefix map, and would
	// otherwise store 0xFFFFFFFF as the id of each record.
	WERROR st = dsdb_load_oid_mappings_vrx(schema, prefix_val, info_val);
	if (!W_ERROR_IS_OK(st)) {
		char *text =
		        hpool_asprintf(mem_ctx, "schema_fsmo_init: failed to load oid mappings: %s", win_errstr(st));
		DEBUG(0, ("%s\n", text != nullptr ? text : ""));
		if (error_string != nullptr)
			*error_string = text;
		else
			hpool_free(text);
		hpool_free(tmp);
		return VRX_ERR_CONSTRAINT_VIOLATION;
	}
	int ret = dsdb_load_vrx_results_into_schema(mem_ctx, vrx, schema, attrs_class_res, error_string);
	if (ret != VRX_SUCCESS) {
		hpool_free(tmp);
		return ret;
	}
	// Allocated under the schema, so it moves along when the schema leaves the temporary context.
	schema->master_dn = vrx_msg_find_attr_as_dn(vrx, schema, head, "fSMORoleOwner");
	struct vrx_dn *ntds = samdb_ntds_settings_dn(vrx, tmp);
	// If either DN cannot be found, the answer is that we are not the master; this does not fail
	// the load.
	schema->we_are_master =
	        schema->master_dn != nullptr && ntds != nullptr && vrx_dn_compare(schema->master_dn, ntds) == 0;
	DEBUG(5, ("schema_fsmo_init: we are master[%s] updates allowed[%s]\n", schema->we_are_master ? "yes" : "no",
	          schema->update_allowed ? "yes" : "no"));
	*schema_out = hpool_steal(mem_ctx, schema);
	// The schema has been moved out by now, so this releases just what was left over from building
	// it.
	hpool_free(tmp);
	return VRX_SUCCESS;
}

// Takes both the map and the schemaInfo text from the replicated form. They are complete before
// the old pair is freed, so an error leaves the schema with what it had.
KORVI_EXPORT WERROR dsdb_load_prefixmap_from_drsuapi(struct dsdb_schema *schema,
                                                     const struct drsuapi_DsReplicaOIDMapping_Ctr *ctr) noexcept
{
	if (schema == nullptr || ctr == nullptr)
		return WERR_INVALID_PARAMETER;
	struct dsdb_schema_prefixmap *pfm = nullptr;
	const char *info = nullptr;
	WERROR st = dsdb_schema_pfm_from_drsuapi_pfm(ctr, true, schema, &pfm, &info);
	if (!W_ERROR_IS_OK(st))
		return st;
	hpool_free(schema->prefixmap);
	hpool_free((void *)schema->schema_info);
	schema->prefixmap = pfm;
	schema->schema_info = info;
	return WERR_OK;
}

KORVI_EXPORT WERROR dsdb_load_oid_mappings_vrx(struct dsdb_schema *schema, const struct vrx_val *prefixMap,
                                               const struct vrx_val *schemaInfo) noexcept
{
	if (schema == nullptr || prefixMap == nullptr)
		return WERR_INVALID_PARAMETER;
	DATA_BLOB info = schemaInfo != nullptr ? data_blob_const(schemaInfo->data, schemaInfo->length) : data_blob_null;
	// A missing schemaInfo is refused like a malformed one. Callers without a stored value pass
	// the blob from dsdb_schema_info_blob_new instead.
	if (schemaInfo == nullptr || !dsdb_schema_info_blob_is_valid(&info)) {
		DEBUG(0, ("%s: dsdb_schema_info_blob_is_valid() failed.\n", __location__));
		return WERR_INVALID_PARAMETER;
	}
	struct dsdb_schema_prefixmap *pfm = nullptr;
	WERROR st = prefixmap_from_vrx_val(prefixMap, schema, &pfm);
	if (!W_ERROR_IS_OK(st)) {
		DEBUG(0, ("%s: _dsdb_prefixmap_from_vrx_val failed: %s\n", __location__, win_errstr(st)));
		return st;
	}
	// The schema keeps schemaInfo as upper-case hex text, 42 characters for the 21 bytes; a fresh
	// blob becomes FF followed by forty zeros. dsdb_schema_info_cmp builds the same form to
	// compare with.
	char *text = data_blob_hex_string_upper(schema, &info);
	if (text == nullptr) {
		hpool_free(pfm);
		return WERR_NOT_ENOUGH_MEMORY;
	}
	// Both replacements exist at this point, so the old pair can go without leaving the schema
	// with a new map and an old text, or with neither.
	hpool_free(schema->prefixmap);
	hpool_free((void *)schema->schema_info);
	schema->prefixmap = pfm;
	schema->schema_info = text;
	return WERR_OK;
}

KORVI_EXPORT WERROR dsdb_get_oid_mappings_drsuapi(const struct dsdb_schema *schema, bool include_schema_info,
                                                  void *mem_ctx, struct drsuapi_DsReplicaOIDMapping_Ctr **_ctr) noexcept
{
	if (schema == nullptr || _ctr == nullptr)
		return WERR_INVALID_PARAMETER;
	// A NULL text asks for the mappings alone. The same happens when the schema has no schemaInfo,
	// even if the caller wanted it included.
	return dsdb_drsuapi_pfm_from_schema_pfm(schema->prefixmap, include_schema_info ? schema->schema_info : nullptr,
	                                        mem_ctx, _ctr);
}

KORVI_EXPORT WERROR dsdb_get_drsuapi_prefixmap_as_blob(const struct drsuapi_DsReplicaOIDMapping_Ctr *ctr, void *mem_ctx,
                                                       struct vrx_val *prefixMap) noexcept
{
	if (ctr == nullptr || prefixMap == nullptr)
		return WERR_INVALID_PARAMETER;
	struct prefixMapBlob blob = {};
	blob.version = PREFIX_MAP_VERSION_DSDB;
	blob.reserved = 0;
	// Copies the struct but not the arrays it points to, which still belong to ctr; the push below
	// just reads them.
	blob.ctr.dsdb = *ctr;
	DATA_BLOB out;
	enum ndr_err_code ndr_err =
	        ndr_push_struct_blob(&out, (HPOOL_CTX *)mem_ctx, &blob, korvi::ndr::push_fn<ndr_push_prefixMapBlob>);
	if (!NDR_ERR_CODE_IS_SUCCESS(ndr_err))
		return ntstatus_to_werror(ndr_map_error2ntstatus(ndr_err));
	// The output is written after the push has succeeded, so prefixMap keeps its old content on
	// failure. The bytes belong to mem_ctx.
	prefixMap->data = out.data;
	KORVI_BOUND(out.length <= UINT32_MAX); // a push keeps its offset in 32 bits
	prefixMap->length = (uint32_t)out.length;
	return WERR_OK;
}

KORVI_EXPORT WERROR dsdb_get_oid_mappings_vrx(const struct dsdb_schema *schema, void *mem_ctx,
                                              struct vrx_val *prefixMap, struct vrx_val *schemaInfo) noexcept
{
	if (schema == nullptr || prefixMap == nullptr || schemaInfo == nullptr)
		return WERR_INVALID_PARAMETER;
	HPOOL_CTX *tmp = hpool_new(mem_ctx);
	if (tmp == nullptr)
		return WERR_NOT_ENOUGH_MEMORY;
	struct drsuapi_DsReplicaOIDMapping_Ctr *ctr = nullptr;
	// Asked for without schemaInfo, because that is returned as a value of its own further down.
	WERROR st = dsdb_get_oid_mappings_drsuapi(schema, false, tmp, &ctr);
	struct vrx_val pm = {};
	if (W_ERROR_IS_OK(st))
		st = dsdb_get_drsuapi_prefixmap_as_blob(ctr, mem_ctx, &pm);
	// Frees the intermediate mappings on both paths. The encoded bytes in pm were placed under
	// mem_ctx and are not affected.
	hpool_free(tmp);
	if (!W_ERROR_IS_OK(st))
		return st;
	// Turns the stored hex text back into bytes. A schema without the text takes the same exit as
	// a failed conversion, and the encoded prefix map is released there, since the outputs have
	// not been set yet.
	DATA_BLOB info =
	        schema->schema_info != nullptr ? strhex_to_data_blob(mem_ctx, schema->schema_info) : data_blob_null;
	if (info.data == nullptr) {
		hpool_free(pm.data);
		return WERR_NOT_ENOUGH_MEMORY;
	}
	*prefixMap = pm;
	schemaInfo->data = info.data;
	KORVI_BOUND(info.length <= UINT32_MAX); // half the hex text of a stored value
	schemaInfo->length = (uint32_t)info.length;
	return WERR_OK;
}

// Reads the map as the database holds it now, independent of a loaded schema. The result belongs
// to mem_ctx.
KORVI_EXPORT WERROR dsdb_read_prefixes_from_vrx(struct vrx_context *vrx, void *mem_ctx,
                                                struct dsdb_schema_prefixmap **_pfm) noexcept
{
	if (vrx == nullptr || _pfm == nullptr)
		return WERR_INVALID_PARAMETER;
	struct vrx_dn *schema_dn = vrx_get_schema_basedn(vrx);
	if (schema_dn == nullptr) {
		DEBUG(0, ("dsdb_read_prefixes_from_vrx: no schema dn present\n"));
		return WERR_GEN_FAILURE;
	}
	HPOOL_CTX *tmp = hpool_new(mem_ctx);
	if (tmp == nullptr)
		return WERR_NOT_ENOUGH_MEMORY;
	static const char *const attrs[] = {"prefixMap", nullptr};
	struct vrx_result *res = nullptr;
	int ret = vrx_search(vrx, tmp, &res, schema_dn, VRX_SCOPE_BASE, attrs, nullptr);
	// Stays NULL in the three failure cases below, which differ in their log line but share one
	// exit and return WERR_GEN_FAILURE.
	const struct vrx_val *val = nullptr;
	if (ret == VRX_ERR_NO_SUCH_OBJECT) {
		DEBUG(0, ("dsdb_read_prefixes_from_vrx: no prefix map present\n"));
	} else if (ret != VRX_SUCCESS) {
		DEBUG(0, ("dsdb_read_prefixes_from_vrx: failed to search the schema head\n"));
	} else if (res->count == 0 || (val = first_value(res->msgs[0], "prefixMap")) == nullptr) {
		DEBUG(0, ("dsdb_read_prefixes_from_vrx: no prefixMap attribute found\n"));
	}
	if (val == nullptr) {
		hpool_free(tmp);
		return WERR_GEN_FAILURE;
	}
	// val points into the search result under tmp, so the conversion has to finish before tmp is
	// freed.
	WERROR st = prefixmap_from_vrx_val(val, mem_ctx, _pfm);
	hpool_free(tmp);
	return st;
}

// Of the schema this uses nothing but the prefix map, which is what lets
// dsdb_create_prefix_mapping pass a copy with another map put in.
KORVI_EXPORT WERROR dsdb_write_prefixes_from_schema_to_vrx(void *mem_ctx, struct vrx_context *vrx,
                                                           const struct dsdb_schema *schema) noexcept
{
	if (vrx == nullptr || schema == nullptr)
		return WERR_INVALID_PARAMETER;
	struct vrx_dn *schema_dn = vrx_get_schema_basedn(vrx);
	if (schema_dn == nullptr) {
		DEBUG(0, ("dsdb_write_prefixes_from_schema_to_vrx: no schema dn present\n"));
		return WERR_GEN_FAILURE;
	}
	HPOOL_CTX *tmp = hpool_new(mem_ctx);
	if (tmp == nullptr)
		return WERR_NOT_ENOUGH_MEMORY;
	struct drsuapi_DsReplicaOIDMapping_Ctr *ctr = nullptr;
	WERROR st = dsdb_get_oid_mappings_drsuapi(schema, false, tmp, &ctr);
	if (!W_ERROR_IS_OK(st)) {
		hpool_free(tmp);
		return st;
	}
	struct vrx_val val = {};
	if (!W_ERROR_IS_OK(dsdb_get_drsuapi_prefixmap_as_blob(ctr, tmp, &val))) {
		hpool_free(tmp);
		return WERR_GEN_FAILURE;
	}
	struct vrx_message *msg = vrx_msg_new(tmp);
	// The three steps share one exit, so a failure in one of them is reported as lack of memory.
	if (msg == nullptr || (msg->dn = vrx_dn_copy(msg, schema_dn)) == nullptr ||
	    vrx_msg_add_value(msg, "prefixMap", &val, nullptr) != VRX_SUCCESS) {
		DEBUG(0, ("dsdb_write_prefixes_from_schema_to_vrx: vrx_msg_add_value failed\n"));
		hpool_free(tmp);
		return WERR_NOT_ENOUGH_MEMORY;
	}
	// The message and the encoded value live under tmp, which is therefore freed after the replace
	// has returned.
	int ret = dsdb_replace(vrx, msg, DSDB_FLAG_SYSTEM_OPERATION);
	hpool_free(tmp);
	if (ret != VRX_SUCCESS) {
		DEBUG(0, ("dsdb_write_prefixes_from_schema_to_vrx: dsdb_replace failed\n"));
		return WERR_GEN_FAILURE;
	}
	return WERR_OK;
}

// Makes sure the stored map has a prefix for full_oid. It works on a fresh copy from the database
// and, if a prefix has to be added, writes that copy back and then makes it the schema's map.
KORVI_EXPORT WERROR dsdb_create_prefix_mapping(struct vrx_context *vrx, struct dsdb_schema *schema,
                                               const char *full_oid) noexcept
{
	if (vrx == nullptr || schema == nullptr || full_oid == nullptr)
		return WERR_INVALID_PARAMETER;
	HPOOL_CTX *tmp = hpool_new(schema);
	if (tmp == nullptr)
		return WERR_NOT_ENOUGH_MEMORY;
	struct dsdb_schema_prefixmap *pfm = nullptr;
	WERROR st = dsdb_read_prefixes_from_vrx(vrx, tmp, &pfm);
	if (!W_ERROR_IS_OK(st)) {
		DEBUG(0, ("dsdb_create_prefix_mapping: dsdb_read_prefixes_from_vrx: %s\n", win_errstr(st)));
		hpool_free(tmp);
		return st;
	}
	uint32_t idx;
	st = dsdb_schema_pfm_find_oid(pfm, full_oid, &idx);
	// Success means the prefix is already stored: nothing is written and the schema keeps its map.
	// WERR_NOT_FOUND is the one result that goes on; other errors are logged and returned.
	if (W_ERROR_IS_OK(st) || !W_ERROR_EQUAL(st, WERR_NOT_FOUND)) {
		if (!W_ERROR_IS_OK(st))
			DEBUG(0, ("dsdb_create_prefix_mapping: dsdb_find_prefix_for_oid: %s\n", win_errstr(st)));
		hpool_free(tmp);
		return st;
	}
	uint32_t attid;
	// Called for its effect of adding the missing prefix to pfm; the ATTID it yields is not used.
	st = dsdb_schema_pfm_make_attid(pfm, full_oid, &attid);
	if (!W_ERROR_IS_OK(st)) {
		DEBUG(0, ("dsdb_create_prefix_mapping: dsdb_schema_pfm_make_attid: %s\n", win_errstr(st)));
		hpool_free(tmp);
		return st;
	}
	// The extended map is written before the schema takes it, so that a
	// failed write leaves the schema's map as it was.
	struct dsdb_schema probe = *schema;
	probe.prefixmap = pfm;
	st = dsdb_write_prefixes_from_schema_to_vrx(tmp, vrx, &probe);
	if (!W_ERROR_IS_OK(st)) {
		DEBUG(0, ("dsdb_create_prefix_mapping: dsdb_write_prefixes_to_vrx: %s\n", win_errstr(st)));
		hpool_free(tmp);
		return st;
	}
	hpool_unlink(schema, schema->prefixmap);
	// Moves the map from tmp to the schema, which has to happen before tmp is freed below.
	schema->prefixmap = hpool_steal(schema, pfm);
	DEBUG(2,
	      ("%s: Added prefixMap %s - now have %u prefixes\n", __location__, full_oid, (unsigned)pfm->num_prefixes));
	hpool_free(tmp);
	return WERR_OK;
}

KORVI_EXPORT WERROR dsdb_schema_info_new(void *mem_ctx, struct dsdb_schema_info **_schema_info) noexcept
{
	if (_schema_info == nullptr)
		return WERR_INVALID_PARAMETER;
	// Zeroed, so a new record has revision 0 and a zero invocation id.
	auto *info = hpool_zero(mem_ctx, struct dsdb_schema_info);
	if (info == nullptr)
		return WERR_NOT_ENOUGH_MEMORY;
	*_schema_info = info;
	return WERR_OK;
}

KORVI_EXPORT WERROR dsdb_schema_info_blob_new(void *mem_ctx, DATA_BLOB *_schema_info_blob) noexcept
{
	if (_schema_info_blob == nullptr)
		return WERR_INVALID_PARAMETER;
	auto *data = (uint8_t *)hpool_zero_array(mem_ctx, uint8_t, 21);
	if (data == nullptr)
		return WERR_NOT_ENOUGH_MEMORY;
	// The same marker byte that dsdb_blob_from_schema_info writes. The other twenty bytes stay
	// zero, for revision 0 and a zero invocation id.
	data[0] = 0xFF;
	*_schema_info_blob = data_blob_const(data, 21);
	return WERR_OK;
}

KORVI_EXPORT WERROR dsdb_schema_info_from_blob(const DATA_BLOB *blob, void *mem_ctx,
                                               struct dsdb_schema_info **_schema_info) noexcept
{
	if (!dsdb_schema_info_blob_is_valid(blob) || _schema_info == nullptr)
		return WERR_INVALID_PARAMETER;
	HPOOL_CTX *tmp = hpool_new(mem_ctx);
	if (tmp == nullptr)
		return WERR_NOT_ENOUGH_MEMORY;
	struct schemaInfoBlob b = {};
	enum ndr_err_code ndr_err =
	        ndr_pull_struct_blob_all(blob, tmp, &b, korvi::ndr::pull_fn<ndr_pull_schemaInfoBlob>);
	// The revision and the invocation id are held by value in b, so the parse context can go
	// before they are copied out.
	hpool_free(tmp);
	if (!NDR_ERR_CODE_IS_SUCCESS(ndr_err))
		return ntstatus_to_werror(ndr_map_error2ntstatus(ndr_err));
	auto *info = hpool_zero(mem_ctx, struct dsdb_schema_info);
	if (info == nullptr)
		return WERR_NOT_ENOUGH_MEMORY;
	info->revision = b.revision;
	info->invocation_id = b.invocation_id;
	*_schema_info = info;
	return WERR_OK;
}

KORVI_EXPORT WERROR dsdb_blob_from_schema_info(const struct dsdb_schema_info *schema_info, void *mem_ctx,
                                               DATA_BLOB *blob) noexcept
{
	if (schema_info == nullptr || blob == nullptr)
		return WERR_INVALID_PARAMETER;
	struct schemaInfoBlob b = {};
	b.marker = 0xFF;
	b.revision = schema_info->revision;
	b.invocation_id = schema_info->invocation_id;
	// Encoded into a local first, so that the caller's blob is untouched when the push fails.
	DATA_BLOB out;
	enum ndr_err_code ndr_err =
	        ndr_push_struct_blob(&out, (HPOOL_CTX *)mem_ctx, &b, korvi::ndr::push_fn<ndr_push_schemaInfoBlob>);
	if (!NDR_ERR_CODE_IS_SUCCESS(ndr_err))
		return ntstatus_to_werror(ndr_map_error2ntstatus(ndr_err));
	*blob = out;
	return WERR_OK;
}

// Compares a partner's schemaInfo with ours. WERR_OK means equal, WERR_DS_DRA_SCHEMA_MISMATCH
// different, and WERR_INVALID_PARAMETER that the mappings carry no usable value.
KORVI_EXPORT WERROR dsdb_schema_info_cmp(const struct dsdb_schema *schema,
                                         const struct drsuapi_DsReplicaOIDMapping_Ctr *ctr) noexcept
{
	if (schema == nullptr || ctr == nullptr || ctr->num_mappings == 0 || ctr->mappings == nullptr)
		return WERR_INVALID_PARAMETER;
	// The last mapping holds the schemaInfo bytes in place of an OID and is marked by an id_prefix
	// of 0: of five mappings it is the one at index 4. The check for zero mappings above keeps the
	// index from wrapping.
	const struct drsuapi_DsReplicaOIDMapping *last = &ctr->mappings[ctr->num_mappings - 1];
	DATA_BLOB info = data_blob_const(last->oid.binary_oid, last->oid.length);
	if (last->id_prefix != 0 || !dsdb_schema_info_blob_is_valid(&info))
		return WERR_INVALID_PARAMETER;
	// Allocated without a parent, so it has to be freed by hand below.
	char *text = data_blob_hex_string_upper(nullptr, &info);
	if (text == nullptr)
		return WERR_NOT_ENOUGH_MEMORY;
	// A schema that has no schemaInfo yet counts as different, not as an error.
	bool same = schema->schema_info != nullptr && strequal(text, schema->schema_info);
	hpool_free(text);
	return same ? WERR_OK : WERR_DS_DRA_SCHEMA_MISMATCH;
}

} // extern "C"

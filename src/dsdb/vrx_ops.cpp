// What the directory database's product syntaxes and transitive membership
// rule need of the schema and the SAM, installed as the database's schema
// table; and the product syntaxes handed to the schema loader, which picks
// an attribute's database syntax among them first.
#include <korvi/dsdb.h>
#include <korvi/dsdb_facts.h>
#include <korvi/dsdb_schema_load.h>
#include <korvi/hpool.h>
#include <korvi/vrx_product.h>

#include "dsdb/schema_load_internal.h"
#include "os/narrow.h"
#include "vrx/vrx_private.h"

namespace {

const void *get_schema(struct vrx_context *vrx)
{
	return dsdb_get_schema(vrx, nullptr);
}

const struct dsdb_schema *as_schema(const void *schema)
{
	return static_cast<const struct dsdb_schema *>(schema);
}

bool attribute(const void *schema, const char *name, int32_t *link_id, const char **syntax_oid)
{
	const struct dsdb_attribute *a = dsdb_attribute_by_lDAPDisplayName(as_schema(schema), name);
	if (a == nullptr)
		return false;
	*link_id = (int32_t)a->linkID;
	*syntax_oid = a->syntax != nullptr ? a->syntax->ldap_oid : nullptr;
	return true;
}

struct vrx_dn *dn_parse(void *mem_ctx, struct vrx_context *vrx, const struct vrx_val *value, const char *syntax_oid)
{
	struct dsdb_dn *d = dsdb_dn_parse(mem_ctx, vrx, value, syntax_oid);
	if (d == nullptr)
		return nullptr;
	struct vrx_dn *dn = hpool_steal(mem_ctx, d->dn);
	hpool_free(d);
	return dn;
}

const char *class_default_category(const void *schema, const struct vrx_val *name)
{
	const struct dsdb_class *c = dsdb_class_by_lDAPDisplayName_vrx_val(as_schema(schema), name);
	return c != nullptr ? c->defaultObjectCategory : nullptr;
}

// The DN and payload stay children of the parsed record, under mem_ctx.
bool dn_binary_parse(void *mem_ctx, struct vrx_context *vrx, const struct vrx_val *value, struct vrx_dn **dn,
                     struct vrx_val *payload)
{
	struct dsdb_dn *d = dsdb_dn_parse(mem_ctx, vrx, value, DSDB_SYNTAX_BINARY_DN);
	if (d == nullptr)
		return false;
	*dn = d->dn;
	payload->data = d->payload.data;
	// dsdb_dn_parse refuses a count not below the length of value's own
	// text: the payload is a part of value, whose length is 32 bits
	KORVI_BOUND(d->payload.length <= value->length);
	payload->length = (uint32_t)d->payload.length;
	return true;
}

const korvi::vrx_hooks::schema_ops ops = {
        .get_schema = get_schema,
        .attribute = attribute,
        .dn_parse = dn_parse,
        .class_default_category = class_default_category,
        .dn_binary_canonicalise = dsdb_dn_binary_canonicalise,
        .dn_binary_comparison = dsdb_dn_binary_comparison,
        .dn_string_canonicalise = dsdb_dn_string_canonicalise,
        .dn_string_comparison = dsdb_dn_string_comparison,
        .dn_binary_parse = dn_binary_parse,
        .val_rmd_flags = dsdb_dn_val_rmd_flags,
        .dn_rmd_flags = dsdb_dn_rmd_flags,
        .is_deleted_val = dsdb_dn_is_deleted_val,
        .domain_sid = samdb_domain_sid,
        .domain_sid_cache_only = samdb_domain_sid_cache_only,
};

const korvi::vrx_hooks::schema_ops *get_ops()
{
	return &ops;
}

[[maybe_unused]] const bool installed =
        (korvi::vrx_hooks::schema.install(get_ops),
         korvi::dsdb_hooks::product_syntax_by_attribute.install(vrx_korvi_syntax_by_lDAPDisplayName),
         korvi::dsdb_hooks::product_syntax_by_name.install(vrx_korvi_syntax_by_name), true);

} // namespace

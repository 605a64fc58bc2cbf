// Attaching a loaded schema to a directory database: the handler override,
// the "@ATTRIBUTES" and "@INDEXLIST" records the storage back-end reads, own,
// referenced and process-wide schemas, the refresh callback, and loading a
// whole schema from LDIF.

#include <cstring>

#include <korvi/debug.h>
#include <korvi/dsdb.h>
#include <korvi/dsdb_schema_load.h>
#include <korvi/fault.h>
#include <korvi/gen/ndr_misc.h>
#include <korvi/hpool.h>
#include <korvi/status.h>
#include <korvi/vrx_module.h>

#include "os/narrow.h"

namespace {

// The process-wide schema, a child of the autofree context.
struct dsdb_schema *global_schema = nullptr;

// The refresh callback travels in an opaque as a record that keeps its type.
struct refresh_hook {
	dsdb_schema_refresh_fn fn;
};

constexpr const char *OPAQUE_SCHEMA = "dsdb_schema";
constexpr const char *OPAQUE_USE_GLOBAL = "dsdb_use_global_schema";
constexpr const char *OPAQUE_REFRESH = "dsdb_schema_refresh_fn";
constexpr const char *OPAQUE_REFRESH_MODULE = "dsdb_schema_refresh_fn_private_data";

// Marks the use of the global schema; any non-null value would do.
char use_global_marker = 1;

int operr(struct vrx_context *vrx, const char *text, int line)
{
	return vrx_error_at(vrx, VRX_ERR_OPERATIONS_ERROR, text, __FILE__, line);
}

const char *vrx_syntax_name(const struct dsdb_attribute *attr)
{
	if (attr->syntax == nullptr)
		return nullptr;
	return attr->syntax->vrx_syntax != nullptr ? attr->syntax->vrx_syntax : attr->syntax->ldap_oid;
}

// Stores msg unless the database holds it already in the same form.
int write_record(struct vrx_context *vrx, void *tmp, struct vrx_message *msg)
{
	struct vrx_result *res = nullptr;
	int ret = vrx_search(vrx, tmp, &res, msg->dn, VRX_SCOPE_BASE, nullptr, nullptr);
	if (ret == VRX_ERR_NO_SUCH_OBJECT)
		return vrx_add(vrx, msg);
	if (ret != VRX_SUCCESS)
		return ret;
	if (res->count != 1)
		return vrx_add(vrx, msg);
	vrx_msg_remove_attr(res->msgs[0], "distinguishedName");
	struct vrx_message *mod = nullptr;
	if (vrx_msg_difference(vrx, tmp, res->msgs[0], msg, &mod) != VRX_SUCCESS)
		return operr(vrx, "operations error", __LINE__);
	if (mod->num_elements == 0)
		return VRX_SUCCESS;
	return dsdb_replace(vrx, mod, 0);
}

// A store that keeps no "@" records refuses them with one of these (a
// remote directory answers operationsError); the schema is usable all the
// same, so the refusal is only logged.
bool refused_special_record(int ret)
{
	return ret == VRX_ERR_OPERATIONS_ERROR || ret == VRX_ERR_INSUFFICIENT_ACCESS_RIGHTS ||
	       ret == VRX_ERR_INVALID_DN_SYNTAX;
}

struct dsdb_schema *own_schema(struct vrx_context *vrx)
{
	void *p = vrx_get_opaque(vrx, OPAQUE_SCHEMA);
	return p != nullptr ? hpool_get_type_abort(p, struct dsdb_schema) : nullptr;
}

} // namespace

extern "C" {

KORVI_EXPORT const struct vrx_schema_attribute *
dsdb_attribute_handler_override(struct vrx_context *vrx, void *private_data, const char *name) noexcept
{
	(void)vrx;
	// the private data is the caller's: anything but a schema finds nothing
	auto *schema = private_data != nullptr ? hpool_get_type(private_data, struct dsdb_schema) : nullptr;
	if (schema == nullptr)
		return nullptr;
	const struct dsdb_attribute *a = dsdb_attribute_by_lDAPDisplayName(schema, name);
	return a != nullptr ? a->vrx_schema_attribute : nullptr;
}

KORVI_EXPORT int dsdb_schema_write_special_records(struct vrx_context *vrx, struct dsdb_schema *schema,
                                                   bool write_attributes) noexcept
{
	if (vrx == nullptr || schema == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	vrx_schema_attribute_set_override_handler(vrx, dsdb_attribute_handler_override, schema);
	if (!write_attributes)
		return VRX_SUCCESS;
	HPOOL_CTX *tmp = hpool_new(vrx);
	if (tmp == nullptr)
		return operr(vrx, "vrx out of memory", __LINE__);
	struct vrx_message *attrs = vrx_msg_new(tmp);
	struct vrx_message *index = vrx_msg_new(tmp);
	if (attrs == nullptr || index == nullptr || (attrs->dn = vrx_dn_new(attrs, vrx, "@ATTRIBUTES")) == nullptr ||
	    (index->dn = vrx_dn_new(index, vrx, "@INDEXLIST")) == nullptr ||
	    vrx_msg_add_string(index, "@IDXONE", "1") != VRX_SUCCESS ||
	    vrx_msg_add_string(index, "@IDXVERSION", "2") != VRX_SUCCESS) {
		hpool_free(tmp);
		return operr(vrx, "operations error", __LINE__);
	}
	for (const struct dsdb_attribute *a = schema->attributes; a != nullptr; a = a->next) {
		const char *syntax = vrx_syntax_name(a);
		const char *kind = nullptr;
		if (syntax != nullptr && strcmp(syntax, "1.3.6.1.4.1.1466.115.121.1.27") == 0)
			kind = "INTEGER";
		else if (syntax != nullptr && strcmp(syntax, "1.3.6.1.4.1.1466.115.121.1.15") == 0)
			kind = "CASE_INSENSITIVE";
		int ret = kind != nullptr ? vrx_msg_add_string(attrs, a->lDAPDisplayName, kind) : VRX_SUCCESS;
		if (ret == VRX_SUCCESS && (a->searchFlags & 0x1) != 0)
			ret = vrx_msg_add_string(index, "@IDXATTR", a->lDAPDisplayName);
		if (ret != VRX_SUCCESS) {
			hpool_free(tmp);
			return ret;
		}
	}
	int ret = write_record(vrx, tmp, attrs);
	if (refused_special_record(ret))
		DEBUG(1, ("dsdb_schema_write_special_records: @ATTRIBUTES not written: %s\n", vrx_strerror(ret)));
	if (ret == VRX_SUCCESS || refused_special_record(ret))
		ret = write_record(vrx, tmp, index);
	if (refused_special_record(ret)) {
		DEBUG(1, ("dsdb_schema_write_special_records: @INDEXLIST not written: %s\n", vrx_strerror(ret)));
		ret = VRX_SUCCESS;
	}
	hpool_free(tmp);
	return ret;
}

KORVI_EXPORT int dsdb_set_schema_refresh_function(struct vrx_context *vrx, dsdb_schema_refresh_fn refresh_fn,
                                                  struct vrx_module *module) noexcept
{
	if (vrx == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	auto *old = (struct refresh_hook *)vrx_get_opaque(vrx, OPAQUE_REFRESH);
	struct refresh_hook *hook = nullptr;
	if (refresh_fn != nullptr) {
		hook = hpool_zero(vrx, struct refresh_hook);
		if (hook == nullptr)
			return operr(vrx, "vrx out of memory", __LINE__);
		hook->fn = refresh_fn;
	}
	int ret = vrx_set_opaque(vrx, OPAQUE_REFRESH, hook);
	if (ret != VRX_SUCCESS) {
		hpool_free(hook);
		return ret;
	}
	hpool_free(old);
	return vrx_set_opaque(vrx, OPAQUE_REFRESH_MODULE, module);
}

KORVI_EXPORT int dsdb_set_schema(struct vrx_context *vrx, struct dsdb_schema *schema) noexcept
{
	if (vrx == nullptr || schema == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	int ret = dsdb_setup_sorted_accessors(vrx, schema);
	if (ret != VRX_SUCCESS)
		return ret;
	struct dsdb_schema *old = own_schema(vrx);
	ret = vrx_set_opaque(vrx, OPAQUE_SCHEMA, schema);
	if (ret != VRX_SUCCESS)
		return ret;
	if (old != nullptr && old != schema)
		hpool_unlink(vrx, old);
	hpool_steal(vrx, schema);
	ret = vrx_set_opaque(vrx, OPAQUE_USE_GLOBAL, nullptr);
	if (ret != VRX_SUCCESS)
		return ret;
	return dsdb_schema_write_special_records(vrx, schema, true);
}

KORVI_EXPORT int dsdb_reference_schema(struct vrx_context *vrx, struct dsdb_schema *schema,
                                       bool write_attributes) noexcept
{
	if (vrx == nullptr || schema == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	struct dsdb_schema *old = own_schema(vrx);
	int ret = vrx_set_opaque(vrx, OPAQUE_SCHEMA, schema);
	if (ret != VRX_SUCCESS)
		return ret;
	if (old != schema) {
		if (old != nullptr)
			hpool_unlink(vrx, old);
		// One hold per attach: a second attach of the same schema adds none.
		if (hpool_reference(vrx, schema) == nullptr)
			return operr(vrx, "vrx out of memory", __LINE__);
	}
	ret = vrx_set_opaque(vrx, OPAQUE_USE_GLOBAL, nullptr);
	if (ret != VRX_SUCCESS)
		return ret;
	return dsdb_schema_write_special_records(vrx, schema, write_attributes);
}

KORVI_EXPORT int dsdb_set_global_schema(struct vrx_context *vrx) noexcept
{
	if (vrx == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	int ret = vrx_set_opaque(vrx, OPAQUE_USE_GLOBAL, &use_global_marker);
	if (ret != VRX_SUCCESS)
		return ret;
	if (global_schema == nullptr)
		return VRX_SUCCESS;
	ret = dsdb_schema_write_special_records(vrx, global_schema, false);
	if (ret != VRX_SUCCESS)
		return ret;
	if (hpool_reference(vrx, global_schema) == nullptr)
		return operr(vrx, "vrx out of memory", __LINE__);
	return VRX_SUCCESS;
}

KORVI_EXPORT bool dsdb_uses_global_schema(struct vrx_context *vrx) noexcept
{
	return vrx != nullptr && vrx_get_opaque(vrx, OPAQUE_USE_GLOBAL) != nullptr;
}

KORVI_EXPORT struct dsdb_schema *dsdb_get_schema(struct vrx_context *vrx, void *reference_ctx) noexcept
{
	if (vrx == nullptr)
		return nullptr;
	bool use_global = dsdb_uses_global_schema(vrx);
	struct dsdb_schema *schema = use_global ? global_schema : own_schema(vrx);
	auto *hook = (struct refresh_hook *)vrx_get_opaque(vrx, OPAQUE_REFRESH);
	if (hook != nullptr) {
		auto *module = (struct vrx_module *)vrx_get_opaque(vrx, OPAQUE_REFRESH_MODULE);
		if (module == nullptr || vrx_module_get_ctx(module) != vrx) {
			DEBUG(0, ("PANIC: assert failed at %s(%d): %s\n", __FILE__, __LINE__,
			          "loaded_from_module && (vrx_module_get_ctx(loaded_from_module) == vrx)"));
			smb_panic("assert failed");
		}
		struct dsdb_schema *fresh = nullptr;
		// Cleared for the call, so that the callback's own dsdb_get_schema
		// does not refresh again.
		if (vrx_set_opaque(vrx, OPAQUE_REFRESH, nullptr) != VRX_SUCCESS) {
			vrx_debug(vrx, 0, "dsdb_get_schema: clearing dsdb_schema_refresh_fn failed");
		} else {
			fresh = hook->fn(module, vrx_get_event_context(vrx), schema, use_global);
			if (vrx_set_opaque(vrx, OPAQUE_REFRESH, hook) != VRX_SUCCESS)
				vrx_debug(vrx, 0, "dsdb_get_schema: re-setting dsdb_schema_refresh_fn failed");
		}
		if (fresh == nullptr)
			vrx_debug(vrx, 0, "dsdb_get_schema: refresh_fn() failed");
		else
			schema = fresh;
	}
	if (schema == nullptr || reference_ctx == nullptr)
		return schema;
	return hpool_reference(reference_ctx, schema);
}

KORVI_EXPORT int dsdb_make_schema_global(struct vrx_context *vrx, struct dsdb_schema *schema) noexcept
{
	if (schema == nullptr)
		return VRX_SUCCESS;
	if (vrx == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	void *autofree = hpool_autofree_context();
	// Moved before the previous global schema goes, so that a schema the
	// database does not own leaves the global one in place.
	if (schema != global_schema) {
		if (autofree == nullptr || hpool_reparent(vrx, autofree, schema) == nullptr)
			return operr(vrx, "operations error", __LINE__);
		if (global_schema != nullptr)
			hpool_unlink(autofree, global_schema);
		global_schema = schema;
	}
	return dsdb_set_global_schema(vrx);
}

KORVI_EXPORT int dsdb_schema_fill_extended_dn(struct vrx_context *vrx, struct dsdb_schema *schema) noexcept
{
	if (vrx == nullptr || schema == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	for (struct dsdb_class *c = schema->classes; c != nullptr; c = c->next) {
		struct vrx_dn *dn = vrx_dn_new(nullptr, vrx, c->defaultObjectCategory);
		if (dn == nullptr || !vrx_dn_validate(dn)) {
			hpool_free(dn);
			return VRX_ERR_INVALID_DN_SYNTAX;
		}
		const struct vrx_val *rdn = vrx_dn_get_component_val(dn, 0);
		if (rdn == nullptr) {
			hpool_free(dn);
			return VRX_ERR_INVALID_DN_SYNTAX;
		}
		const struct dsdb_class *target = dsdb_class_by_cn_vrx_val(schema, rdn);
		if (target == nullptr) {
			hpool_free(dn);
			return VRX_ERR_CONSTRAINT_VIOLATION;
		}
		DATA_BLOB guid;
		if (!NT_STATUS_IS_OK(GUID_to_ndr_blob(&target->objectGUID, dn, &guid))) {
			hpool_free(dn);
			return operr(vrx, "operations error", __LINE__);
		}
		KORVI_BOUND(guid.length == 16); // a GUID's NDR form
		struct vrx_val v = {guid.data, (uint32_t)guid.length};
		int ret = vrx_dn_set_extended_component(dn, "GUID", &v);
		if (ret != VRX_SUCCESS) {
			hpool_free(dn);
			return ret;
		}
		char *text = vrx_dn_get_extended_linearized(c, dn, 1);
		hpool_free(dn);
		if (text == nullptr)
			return operr(vrx, "operations error", __LINE__);
		c->defaultObjectCategory = text;
	}
	return VRX_SUCCESS;
}

KORVI_EXPORT WERROR dsdb_set_schema_from_ldif(struct vrx_context *vrx, const char *pf, const char *df) noexcept
{
	if (vrx == nullptr || pf == nullptr || df == nullptr)
		return WERR_INVALID_PARAMETER;
	HPOOL_CTX *tmp = hpool_new(vrx);
	if (tmp == nullptr)
		return WERR_NOT_ENOUGH_MEMORY;
	struct dsdb_schema *schema = dsdb_new_schema(tmp);
	if (schema == nullptr || (schema->master_dn = vrx_dn_new(schema, vrx, "@PROVISION_SCHEMA_MASTER")) == nullptr) {
		hpool_free(tmp);
		return WERR_NOT_ENOUGH_MEMORY;
	}
	schema->we_are_master = true;
	schema->update_allowed = true;

	WERROR st = WERR_OK;
	struct vrx_ldif *ldif = vrx_ldif_read_string(vrx, &pf);
	struct vrx_message *msg = nullptr;
	if (ldif == nullptr) {
		st = WERR_INVALID_PARAMETER;
	} else if (vrx_msg_normalize(vrx, tmp, ldif->msg, &msg) != VRX_SUCCESS) {
		st = WERR_NOT_ENOUGH_MEMORY;
	}
	vrx_ldif_read_free(vrx, ldif);
	if (!W_ERROR_IS_OK(st)) {
		hpool_free(tmp);
		return st;
	}
	const struct vrx_message_element *pm = vrx_msg_find_element(msg, "prefixMap");
	if (pm == nullptr || pm->num_values == 0) {
		hpool_free(tmp);
		return WERR_INVALID_PARAMETER;
	}
	const struct vrx_message_element *si_el = vrx_msg_find_element(msg, "schemaInfo");
	struct vrx_val info = {};
	if (si_el != nullptr && si_el->num_values > 0) {
		info = si_el->values[0];
	} else {
		DATA_BLOB b;
		st = dsdb_schema_info_blob_new(tmp, &b);
		if (!W_ERROR_IS_OK(st)) {
			hpool_free(tmp);
			return st;
		}
		KORVI_BOUND(b.length == 21); // the fixed-size schemaInfo blob
		info = {b.data, (uint32_t)b.length};
	}
	st = dsdb_load_oid_mappings_vrx(schema, &pm->values[0], &info);
	if (!W_ERROR_IS_OK(st)) {
		DEBUG(0, ("ERROR: dsdb_load_oid_mappings_vrx() failed with %s\n", win_errstr(st)));
		hpool_free(tmp);
		return st;
	}

	schema->last_change_time = 0;
	while ((ldif = vrx_ldif_read_string(vrx, &df)) != nullptr) {
		struct vrx_message *def = nullptr;
		if (vrx_msg_normalize(vrx, tmp, ldif->msg, &def) != VRX_SUCCESS)
			st = WERR_NOT_ENOUGH_MEMORY;
		else
			st = dsdb_schema_set_el_from_vrx_msg(vrx, schema, def);
		vrx_ldif_read_free(vrx, ldif);
		hpool_free(def);
		if (!W_ERROR_IS_OK(st)) {
			hpool_free(tmp);
			return st;
		}
	}
	if (dsdb_set_schema(vrx, schema) != VRX_SUCCESS || dsdb_schema_fill_extended_dn(vrx, schema) != VRX_SUCCESS) {
		hpool_free(tmp);
		return WERR_GEN_FAILURE;
	}
	hpool_free(tmp);
	return WERR_OK;
}

} // extern "C"

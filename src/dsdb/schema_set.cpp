// The accessor set-up that makes a schema searchable, and the working copy
// on which replicated schema changes are tried.

#include <algorithm>
#include <cstring>
#include <strings.h>

#include <korvi/dsdb.h>
#include <korvi/hpool.h>
#include <korvi/vrx_module.h>

#include "dsdb/schema_internal.h"
#include "os/narrow.h"

using korvi::dsdb::uint32_cmp;

namespace korvi::dsdb {

void free_sorted_arrays(struct dsdb_schema *schema)
{
	hpool_free(schema->classes_by_lDAPDisplayName);
	hpool_free(schema->classes_by_governsID_id);
	hpool_free(schema->classes_by_governsID_oid);
	hpool_free(schema->classes_by_cn);
	hpool_free(schema->attributes_by_lDAPDisplayName);
	hpool_free(schema->attributes_by_attributeID_id);
	hpool_free(schema->attributes_by_attributeID_oid);
	hpool_free(schema->attributes_by_linkID);
	hpool_free(schema->attributes_by_msDS_IntId);
	hpool_free(schema->attributeID_id_slots);
	schema->classes_by_lDAPDisplayName = nullptr;
	schema->classes_by_governsID_id = nullptr;
	schema->classes_by_governsID_oid = nullptr;
	schema->classes_by_cn = nullptr;
	schema->attributes_by_lDAPDisplayName = nullptr;
	schema->attributes_by_attributeID_id = nullptr;
	schema->attributes_by_attributeID_oid = nullptr;
	schema->attributes_by_linkID = nullptr;
	schema->attributes_by_msDS_IntId = nullptr;
	schema->attributeID_id_slots = nullptr;
}

uint32_t *build_id_slots(void *mem_ctx, struct dsdb_attribute *const *sorted, uint32_t n)
{
	uint32_t k = 4;
	while (k < 31 && (1u << k) < 2 * n)
		k++;
	KORVI_BOUND(k <= 31);
	uint32_t *t = hpool_zero_array(mem_ctx, uint32_t, 1 + 2 * ((size_t)1 << k));
	if (t == nullptr)
		return nullptr;
	t[0] = k;
	uint32_t mask = (1u << k) - 1;
	// In sorted order, and the first of equal ATTIDs only: the table finds
	// the record the sorted array lists first.
	for (uint32_t i = 0; i < n; i++) {
		uint32_t id = sorted[i]->attributeID_id;
		for (uint32_t s = id_slot(id, k);; s = (s + 1) & mask) {
			uint32_t *slot = &t[1 + 2 * s];
			if (slot[1] == 0) {
				slot[0] = id;
				slot[1] = i + 1;
				break;
			}
			if (slot[0] == id)
				break;
		}
	}
	return t;
}

} // namespace korvi::dsdb

namespace {

// Stable, so that records with equal keys keep list order and a lookup of a
// duplicate key always finds the same record.
template <typename T, typename Key>
void sort_by(T **array, uint32_t n, Key key)
{
	if (n > 1)
		std::stable_sort(array, array + n, [key](const T *a, const T *b) { return key(a, b) < 0; });
}

int sc(const char *a, const char *b)
{
	return strcasecmp(a != nullptr ? a : "", b != nullptr ? b : "");
}

void derive_link_fields(struct dsdb_schema *schema)
{
	for (struct dsdb_attribute *a = schema->attributes; a != nullptr; a = a->next) {
		a->dn_format =
		        a->syntax != nullptr ? dsdb_dn_oid_to_format(a->syntax->ldap_oid) : DSDB_DN_FORMAT_INVALID;
		if (a->dn_format == DSDB_DN_FORMAT_INVALID ||
		    strcasecmp(a->lDAPDisplayName, "distinguishedName") == 0 ||
		    strcasecmp(a->lDAPDisplayName, "objectCategory") == 0)
			a->one_way_link = false;
		else if (a->linkID == 0)
			a->one_way_link = true;
		else if (a->linkID & 1)
			a->one_way_link = false;
		else
			a->one_way_link = dsdb_attribute_by_linkID(schema, (int)(a->linkID + 1)) == nullptr;
	}
}

int set_oom(struct vrx_context *vrx, struct dsdb_schema *schema)
{
	korvi::dsdb::free_sorted_arrays(schema);
	vrx_set_errstring(vrx, "vrx out of memory");
	return VRX_ERR_OPERATIONS_ERROR;
}

} // namespace

extern "C" {

KORVI_EXPORT int dsdb_setup_sorted_accessors(struct vrx_context *vrx, struct dsdb_schema *schema) noexcept
{
	if (schema == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	for (uint32_t i = 0; i < schema->num_replaced_classes; i++) {
		korvi::dsdb::list_remove(schema->classes, schema->replaced_classes[i]);
		hpool_free(schema->replaced_classes[i]);
	}
	for (uint32_t i = 0; i < schema->num_replaced_attributes; i++) {
		korvi::dsdb::list_remove(schema->attributes, schema->replaced_attributes[i]);
		hpool_free(schema->replaced_attributes[i]);
	}
	hpool_free(schema->replaced_classes);
	hpool_free(schema->replaced_attributes);
	schema->replaced_classes = nullptr;
	schema->replaced_attributes = nullptr;
	schema->num_replaced_classes = 0;
	schema->num_replaced_attributes = 0;
	korvi::dsdb::free_sorted_arrays(schema);

	// counted in size_t: the indexes' counts are 32 bits, and a schema
	// past them cannot be indexed
	size_t classes = 0;
	for (struct dsdb_class *c = schema->classes; c != nullptr; c = c->next)
		classes++;
	uint32_t nc;
	if (!korvi::narrow_to(classes, &nc))
		return set_oom(vrx, schema);
	schema->num_classes = nc;
	schema->classes_by_lDAPDisplayName = hpool_array(schema, struct dsdb_class *, nc);
	schema->classes_by_governsID_id = hpool_array(schema, struct dsdb_class *, nc);
	schema->classes_by_governsID_oid = hpool_array(schema, struct dsdb_class *, nc);
	schema->classes_by_cn = hpool_array(schema, struct dsdb_class *, nc);
	if (schema->classes_by_lDAPDisplayName == nullptr || schema->classes_by_governsID_id == nullptr ||
	    schema->classes_by_governsID_oid == nullptr || schema->classes_by_cn == nullptr)
		return set_oom(vrx, schema);
	uint32_t i = 0;
	for (struct dsdb_class *c = schema->classes; c != nullptr; c = c->next, i++) {
		schema->classes_by_lDAPDisplayName[i] = c;
		schema->classes_by_governsID_id[i] = c;
		schema->classes_by_governsID_oid[i] = c;
		schema->classes_by_cn[i] = c;
	}
	sort_by(schema->classes_by_lDAPDisplayName, nc,
	        [](const dsdb_class *a, const dsdb_class *b) { return sc(a->lDAPDisplayName, b->lDAPDisplayName); });
	sort_by(schema->classes_by_governsID_id, nc,
	        [](const dsdb_class *a, const dsdb_class *b) { return uint32_cmp(a->governsID_id, b->governsID_id); });
	sort_by(schema->classes_by_governsID_oid, nc,
	        [](const dsdb_class *a, const dsdb_class *b) { return sc(a->governsID_oid, b->governsID_oid); });
	sort_by(schema->classes_by_cn, nc, [](const dsdb_class *a, const dsdb_class *b) { return sc(a->cn, b->cn); });

	size_t attributes = 0, int_ids = 0;
	for (struct dsdb_attribute *a = schema->attributes; a != nullptr; a = a->next) {
		attributes++;
		if (a->msDS_IntId != 0)
			int_ids++;
	}
	uint32_t na, nint;
	if (!korvi::narrow_to(attributes, &na) || !korvi::narrow_to(int_ids, &nint))
		return set_oom(vrx, schema);
	schema->num_attributes = na;
	schema->num_int_id_attributes = nint;
	schema->attributes_by_lDAPDisplayName = hpool_array(schema, struct dsdb_attribute *, na);
	schema->attributes_by_attributeID_id = hpool_array(schema, struct dsdb_attribute *, na);
	schema->attributes_by_attributeID_oid = hpool_array(schema, struct dsdb_attribute *, na);
	schema->attributes_by_linkID = hpool_array(schema, struct dsdb_attribute *, na);
	schema->attributes_by_msDS_IntId = hpool_array(schema, struct dsdb_attribute *, nint);
	if (schema->attributes_by_lDAPDisplayName == nullptr || schema->attributes_by_attributeID_id == nullptr ||
	    schema->attributes_by_attributeID_oid == nullptr || schema->attributes_by_linkID == nullptr ||
	    schema->attributes_by_msDS_IntId == nullptr)
		return set_oom(vrx, schema);
	i = 0;
	uint32_t j = 0;
	for (struct dsdb_attribute *a = schema->attributes; a != nullptr; a = a->next, i++) {
		schema->attributes_by_lDAPDisplayName[i] = a;
		schema->attributes_by_attributeID_id[i] = a;
		schema->attributes_by_attributeID_oid[i] = a;
		schema->attributes_by_linkID[i] = a;
		if (a->msDS_IntId != 0)
			schema->attributes_by_msDS_IntId[j++] = a;
	}
	sort_by(schema->attributes_by_lDAPDisplayName, na, [](const dsdb_attribute *a, const dsdb_attribute *b) {
		return sc(a->lDAPDisplayName, b->lDAPDisplayName);
	});
	sort_by(schema->attributes_by_attributeID_id, na, [](const dsdb_attribute *a, const dsdb_attribute *b) {
		return uint32_cmp(a->attributeID_id, b->attributeID_id);
	});
	schema->attributeID_id_slots = korvi::dsdb::build_id_slots(schema, schema->attributes_by_attributeID_id, na);
	if (schema->attributeID_id_slots == nullptr)
		return set_oom(vrx, schema);
	sort_by(schema->attributes_by_msDS_IntId, nint, [](const dsdb_attribute *a, const dsdb_attribute *b) {
		return uint32_cmp(a->msDS_IntId, b->msDS_IntId);
	});
	sort_by(schema->attributes_by_attributeID_oid, na, [](const dsdb_attribute *a, const dsdb_attribute *b) {
		return sc(a->attributeID_oid, b->attributeID_oid);
	});
	sort_by(schema->attributes_by_linkID, na,
	        [](const dsdb_attribute *a, const dsdb_attribute *b) { return uint32_cmp(a->linkID, b->linkID); });

	derive_link_fields(schema);

	int ret = schema_fill_constructed(schema);
	if (ret != 0) {
		korvi::dsdb::free_sorted_arrays(schema);
		return ret;
	}
	return VRX_SUCCESS;
}

KORVI_EXPORT struct dsdb_schema *dsdb_schema_copy_shallow(void *mem_ctx, struct vrx_context *vrx,
                                                          const struct dsdb_schema *schema) noexcept
{
	if (schema == nullptr)
		return nullptr;
	struct dsdb_schema *copy = dsdb_new_schema(mem_ctx);
	if (copy == nullptr)
		return nullptr;
	if (schema->prefixmap != nullptr) {
		copy->prefixmap = dsdb_schema_pfm_copy_shallow(copy, schema->prefixmap);
		if (copy->prefixmap == nullptr)
			goto failed;
	}
	if (schema->schema_info != nullptr) {
		copy->schema_info = hpool_strdup(copy, schema->schema_info);
		if (copy->schema_info == nullptr)
			goto failed;
	}
	for (const struct dsdb_class *c = schema->classes; c != nullptr; c = c->next) {
		auto *n = (struct dsdb_class *)hpool_memdup(copy, c, sizeof(*c));
		if (n == nullptr)
			goto failed;
		hpool_set_name_const(n, "struct dsdb_class");
		korvi::dsdb::list_add_head(copy->classes, n);
	}
	for (const struct dsdb_attribute *a = schema->attributes; a != nullptr; a = a->next) {
		auto *n = (struct dsdb_attribute *)hpool_memdup(copy, a, sizeof(*a));
		if (n == nullptr)
			goto failed;
		hpool_set_name_const(n, "struct dsdb_attribute");
		korvi::dsdb::list_add_head(copy->attributes, n);
	}
	copy->num_classes = schema->num_classes;
	copy->num_attributes = schema->num_attributes;
	copy->refresh_interval = schema->refresh_interval;
	if (dsdb_setup_sorted_accessors(vrx, copy) != VRX_SUCCESS)
		goto failed;
	return copy;
failed:
	hpool_free(copy);
	return nullptr;
}

} // extern "C"

// Lookups into a loaded schema and the lists built from it. Every lookup is
// a binary search over an array sorted at the last accessor set-up, which
// keeps the directory database's per-attribute handler lookups logarithmic.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <strings.h>

#include <korvi/debug.h>
#include <korvi/dsdb.h>
#include <korvi/hpool.h>
#include <korvi/util_strlist.h>
#include <korvi/vrx_module.h>

#include "os/narrow.h"

#include "dsdb/schema_internal.h"
#include "os/enum_range.h"
#include "os/alias.h"

using korvi::dsdb::uint32_cmp;
using korvi::dsdb::vrx_val_name_cmp;

namespace {

template <typename T, typename Cmp>
T *bsearch_records(T *const *array, uint32_t count, Cmp cmp)
{
	if (array == nullptr || count == 0)
		return nullptr;
	int64_t low = 0, high = (int64_t)count - 1;
	while (low <= high) {
		int64_t middle = (low + high) / 2;
		int r = cmp(array[middle]);
		if (r == 0)
			return array[middle];
		if (r < 0)
			high = middle - 1;
		else
			low = middle + 1;
	}
	return nullptr;
}

const char **merge_into(void *mem_ctx, const char **list, const char *const *add)
{
	return merge_attr_list(mem_ctx, list, add);
}

// The class's own list of the kind, then those of its auxiliary classes.
const char **attribute_list_with_aux(void *mem_ctx, const struct dsdb_schema *schema, const struct dsdb_class *c,
                                     enum dsdb_attr_list_query query, const char **list, bool &failed,
                                     korvi::dsdb::visited_classes &visited, int depth)
{
	// The visited set ends cycles; the depth bound keeps the stack small
	// whatever the chain's length.
	if (depth > 64 || failed || visited.contains(c))
		return list;
	if (!visited.add(mem_ctx, c)) {
		hpool_free(list);
		failed = true;
		return nullptr;
	}
	const char **own = dsdb_attribute_list(mem_ctx, c, query);
	if (own != nullptr) {
		list = merge_into(mem_ctx, list, own);
		hpool_free(own);
		if (list == nullptr) {
			failed = true;
			return nullptr;
		}
	}
	for (const char **aux_list : {c->systemAuxiliaryClass, c->auxiliaryClass}) {
		for (size_t i = 0; aux_list != nullptr && aux_list[i] != nullptr; i++) {
			const struct dsdb_class *aux = dsdb_class_by_lDAPDisplayName(schema, aux_list[i]);
			if (aux != nullptr)
				list = attribute_list_with_aux(mem_ctx, schema, aux, query, list, failed, visited,
				                               depth + 1);
			if (failed)
				return nullptr;
		}
	}
	return list;
}

struct class_list {
	struct class_list *prev, *next;
	const struct dsdb_class *objectclass;
};

} // namespace

extern "C" {

KORVI_EXPORT struct dsdb_schema *dsdb_new_schema(void *mem_ctx) noexcept
{
	auto *schema = hpool_zero(mem_ctx, struct dsdb_schema);
	if (schema == nullptr)
		return nullptr;
	schema->refresh_interval = 120;
	return schema;
}

KORVI_EXPORT const struct dsdb_attribute *dsdb_attribute_by_attributeID_id(const struct dsdb_schema *schema,
                                                                           uint32_t id) noexcept
{
	if (schema == nullptr || id == 0xFFFFFFFF)
		return nullptr;
	// 0x80000000-0xBFFFFFFF: an msDS-IntId (the ATTID kind, tested inline).
	if ((id & 0xC0000000) == 0x80000000)
		return bsearch_records(schema->attributes_by_msDS_IntId, schema->num_int_id_attributes,
		                       [id](const struct dsdb_attribute *a) { return uint32_cmp(id, a->msDS_IntId); });
	if (const uint32_t *t = schema->attributeID_id_slots; t != nullptr && schema->attributes_by_attributeID_id) {
		uint32_t k = t[0], mask = (1u << k) - 1;
		for (uint32_t s = korvi::dsdb::id_slot(id, k);; s = (s + 1) & mask) {
			const uint32_t *slot = &t[1 + 2 * s];
			if (slot[1] == 0)
				return nullptr;
			if (slot[0] == id)
				return schema->attributes_by_attributeID_id[slot[1] - 1];
		}
	}
	return bsearch_records(schema->attributes_by_attributeID_id, schema->num_attributes,
	                       [id](const struct dsdb_attribute *a) { return uint32_cmp(id, a->attributeID_id); });
}

KORVI_EXPORT const struct dsdb_attribute *dsdb_attribute_by_attributeID_oid(const struct dsdb_schema *schema,
                                                                            const char *oid) noexcept
{
	if (schema == nullptr || oid == nullptr)
		return nullptr;
	return bsearch_records(schema->attributes_by_attributeID_oid, schema->num_attributes,
	                       [oid](const struct dsdb_attribute *a) { return strcasecmp(oid, a->attributeID_oid); });
}

KORVI_EXPORT const struct dsdb_attribute *dsdb_attribute_by_lDAPDisplayName(const struct dsdb_schema *schema,
                                                                            const char *name) noexcept
{
	if (schema == nullptr || name == nullptr)
		return nullptr;
	return bsearch_records(schema->attributes_by_lDAPDisplayName, schema->num_attributes,
	                       [name](const struct dsdb_attribute *a) { return strcasecmp(name, a->lDAPDisplayName); });
}

KORVI_EXPORT const struct dsdb_attribute *dsdb_attribute_by_lDAPDisplayName_vrx_val(const struct dsdb_schema *schema,
                                                                                    const struct vrx_val *name) noexcept
{
	if (schema == nullptr || name == nullptr || name->data == nullptr)
		return nullptr;
	return bsearch_records(
	        schema->attributes_by_lDAPDisplayName, schema->num_attributes,
	        [name](const struct dsdb_attribute *a) { return vrx_val_name_cmp(name, a->lDAPDisplayName); });
}

KORVI_EXPORT const struct dsdb_attribute *dsdb_attribute_by_linkID(const struct dsdb_schema *schema,
                                                                   int linkID) noexcept
{
	if (schema == nullptr)
		return nullptr;
	return bsearch_records(
	        schema->attributes_by_linkID, schema->num_attributes,
	        [linkID](const struct dsdb_attribute *a) { return uint32_cmp((uint32_t)linkID, a->linkID); });
}

KORVI_EXPORT const struct dsdb_class *dsdb_class_by_governsID_id(const struct dsdb_schema *schema, uint32_t id) noexcept
{
	if (schema == nullptr || id == 0xFFFFFFFF)
		return nullptr;
	return bsearch_records(schema->classes_by_governsID_id, schema->num_classes,
	                       [id](const struct dsdb_class *c) { return uint32_cmp(id, c->governsID_id); });
}

KORVI_EXPORT const struct dsdb_class *dsdb_class_by_governsID_oid(const struct dsdb_schema *schema,
                                                                  const char *oid) noexcept
{
	if (schema == nullptr || oid == nullptr)
		return nullptr;
	return bsearch_records(schema->classes_by_governsID_oid, schema->num_classes,
	                       [oid](const struct dsdb_class *c) { return strcasecmp(oid, c->governsID_oid); });
}

KORVI_EXPORT const struct dsdb_class *dsdb_class_by_lDAPDisplayName(const struct dsdb_schema *schema,
                                                                    const char *name) noexcept
{
	if (schema == nullptr || name == nullptr)
		return nullptr;
	return bsearch_records(schema->classes_by_lDAPDisplayName, schema->num_classes,
	                       [name](const struct dsdb_class *c) { return strcasecmp(name, c->lDAPDisplayName); });
}

KORVI_EXPORT const struct dsdb_class *dsdb_class_by_lDAPDisplayName_vrx_val(const struct dsdb_schema *schema,
                                                                            const struct vrx_val *name) noexcept
{
	if (schema == nullptr || name == nullptr || name->data == nullptr)
		return nullptr;
	return bsearch_records(
	        schema->classes_by_lDAPDisplayName, schema->num_classes,
	        [name](const struct dsdb_class *c) { return vrx_val_name_cmp(name, c->lDAPDisplayName); });
}

// A class without cn sorts as the empty name, so it is never found by cn.
KORVI_EXPORT const struct dsdb_class *dsdb_class_by_cn(const struct dsdb_schema *schema, const char *cn) noexcept
{
	if (schema == nullptr || cn == nullptr)
		return nullptr;
	return bsearch_records(schema->classes_by_cn, schema->num_classes, [cn](const struct dsdb_class *c) {
		return strcasecmp(cn, c->cn != nullptr ? c->cn : "");
	});
}

KORVI_EXPORT const struct dsdb_class *dsdb_class_by_cn_vrx_val(const struct dsdb_schema *schema,
                                                               const struct vrx_val *cn) noexcept
{
	if (schema == nullptr || cn == nullptr || cn->data == nullptr)
		return nullptr;
	return bsearch_records(schema->classes_by_cn, schema->num_classes, [cn](const struct dsdb_class *c) {
		return vrx_val_name_cmp(cn, c->cn != nullptr ? c->cn : "");
	});
}

KORVI_EXPORT const char *dsdb_lDAPDisplayName_by_id(const struct dsdb_schema *schema, uint32_t id) noexcept
{
	const struct dsdb_attribute *a = dsdb_attribute_by_attributeID_id(schema, id);
	if (a != nullptr)
		return a->lDAPDisplayName;
	const struct dsdb_class *c = dsdb_class_by_governsID_id(schema, id);
	return c != nullptr ? c->lDAPDisplayName : nullptr;
}

KORVI_EXPORT const struct GUID *class_schemaid_guid_by_lDAPDisplayName(const struct dsdb_schema *schema,
                                                                       const char *name) noexcept
{
	const struct dsdb_class *c = dsdb_class_by_lDAPDisplayName(schema, name);
	return c != nullptr ? &c->schemaIDGUID : nullptr;
}

KORVI_EXPORT const struct GUID *attribute_schemaid_guid_by_lDAPDisplayName(const struct dsdb_schema *schema,
                                                                           const char *name) noexcept
{
	const struct dsdb_attribute *a = dsdb_attribute_by_lDAPDisplayName(schema, name);
	return a != nullptr ? &a->schemaIDGUID : nullptr;
}

KORVI_EXPORT WERROR dsdb_linked_attribute_lDAPDisplayName_list(const struct dsdb_schema *schema, void *mem_ctx,
                                                               const char ***attr_list) noexcept
{
	if (schema == nullptr || attr_list == nullptr)
		return WERR_INVALID_PARAMETER;
	const char **list = (const char **)str_list_make_empty(mem_ctx);
	if (list == nullptr)
		return WERR_NOT_ENOUGH_MEMORY;
	for (const struct dsdb_attribute *a = schema->attributes; a != nullptr; a = a->next) {
		if (a->linkID == 0)
			continue;
		const char **grown = str_list_add_const(list, a->lDAPDisplayName);
		if (grown == nullptr) {
			hpool_free(list);
			return WERR_NOT_ENOUGH_MEMORY;
		}
		list = grown;
	}
	*attr_list = list;
	return WERR_OK;
}

KORVI_EXPORT const char **merge_attr_list(void *mem_ctx, const char **attrs, const char *const *new_attrs) noexcept
{
	if (new_attrs == nullptr)
		return attrs;
	size_t old_len = str_list_length(attrs);
	size_t add_len = str_list_length(new_attrs);
	if (old_len > UINT32_MAX - 1)
		return nullptr;
	if (add_len > UINT32_MAX - 1)
		return nullptr;
	if (old_len + add_len + 1 > UINT32_MAX)
		return nullptr;
	// new_attrs may be attrs (or its tail), which growing attrs can move:
	// take it by its place in attrs.
	size_t src_at = 0;
	bool inside = korvi::offset_in(attrs, sizeof(char *) * (old_len + 1), new_attrs, &src_at);
	auto *ret = hpool_realloc_array(mem_ctx, attrs, const char *, old_len + add_len + 1);
	if (ret == nullptr) {
		hpool_free(attrs);
		return nullptr;
	}
	if (inside)
		new_attrs = (const char *const *)((char *)ret + src_at);
	for (size_t i = 0; i < add_len; i++)
		ret[old_len + i] = new_attrs[i];
	ret[old_len + add_len] = nullptr;
	return ret;
}

KORVI_EXPORT const char **dsdb_attribute_list(void *mem_ctx, const struct dsdb_class *sclass,
                                              enum dsdb_attr_list_query query) noexcept
{
	if (!korvi::enum_in(query, ATTR_LIST_ALL_MAY, ATTR_LIST_ALL)) {
		return nullptr;
	}
	if (sclass == nullptr)
		return nullptr;
	const char *const *parts[4] = {};
	switch (query) {
	case ATTR_LIST_ALL_MAY:
		parts[0] = sclass->mayContain;
		parts[1] = sclass->systemMayContain;
		break;
	case ATTR_LIST_ALL_MUST:
		parts[0] = sclass->mustContain;
		parts[1] = sclass->systemMustContain;
		break;
	case ATTR_LIST_SYSTEM_MAY:
		parts[0] = sclass->systemMayContain;
		break;
	case ATTR_LIST_SYSTEM_MUST:
		parts[0] = sclass->systemMustContain;
		break;
	case ATTR_LIST_MAY:
		parts[0] = sclass->mayContain;
		break;
	case ATTR_LIST_MUST:
		parts[0] = sclass->mustContain;
		break;
	case ATTR_LIST_ALL:
		parts[0] = sclass->mayContain;
		parts[1] = sclass->systemMayContain;
		parts[2] = sclass->mustContain;
		parts[3] = sclass->systemMustContain;
		break;
	default:
		return nullptr;
	}
	const char **list = nullptr;
	for (const char *const *part : parts) {
		if (part == nullptr)
			continue;
		list = merge_attr_list(mem_ctx, list, part);
		if (list == nullptr)
			return nullptr;
	}
	return list;
}

KORVI_EXPORT const char **dsdb_full_attribute_list(void *mem_ctx, const struct dsdb_schema *schema,
                                                   const struct vrx_message_element *el,
                                                   enum dsdb_attr_list_query query) noexcept
{
	if (!korvi::enum_in(query, ATTR_LIST_ALL_MAY, ATTR_LIST_ALL)) {
		return nullptr;
	}
	if (schema == nullptr || el == nullptr)
		return nullptr;
	const char **list = nullptr;
	bool failed = false;
	korvi::dsdb::visited_classes visited;
	for (uint32_t i = 0; i < el->num_values; i++) {
		const struct dsdb_class *c = dsdb_class_by_lDAPDisplayName_vrx_val(schema, &el->values[i]);
		if (c == nullptr)
			continue;
		list = attribute_list_with_aux(mem_ctx, schema, c, query, list, failed, visited, 0);
		if (failed)
			return nullptr;
	}
	if (list == nullptr)
		return nullptr;
	size_t n = str_list_length(list);
	// Stable, so that names equal without case keep their first spelling.
	std::stable_sort(list, list + n, [](const char *a, const char *b) { return strcasecmp(a, b) < 0; });
	size_t out = 0;
	for (size_t i = 0; i < n; i++)
		if (out == 0 || strcasecmp(list[out - 1], list[i]) != 0)
			list[out++] = list[i];
	list[out] = nullptr;
	return list;
}

KORVI_EXPORT int dsdb_sort_objectClass_attr(struct vrx_context *vrx, const struct dsdb_schema *schema,
                                            const struct vrx_message_element *objectclass_element, void *mem_ctx,
                                            struct vrx_message_element *out) noexcept
{
	if (schema == nullptr || objectclass_element == nullptr || out == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	HPOOL_CTX *tmp = hpool_new(mem_ctx);
	if (tmp == nullptr) {
		vrx_set_errstring(vrx, "vrx out of memory");
		return VRX_ERR_OPERATIONS_ERROR;
	}
	struct class_list *unsorted = nullptr, *sorted = nullptr;
	auto append = [&](struct class_list *&list, const struct dsdb_class *c) -> bool {
		auto *item = hpool_zero(tmp, struct class_list);
		if (item == nullptr)
			return false;
		item->objectclass = c;
		// Append at the tail: add at head, then rotate head to the next.
		if (list == nullptr) {
			item->prev = item;
			list = item;
		} else {
			item->prev = list->prev;
			list->prev->next = item;
			list->prev = item;
		}
		return true;
	};
	auto oom = [&]() {
		hpool_free(tmp);
		vrx_set_errstring(vrx, "vrx out of memory");
		return VRX_ERR_OPERATIONS_ERROR;
	};

	for (uint32_t i = 0; i < objectclass_element->num_values; i++) {
		const struct vrx_val *v = &objectclass_element->values[i];
		const struct dsdb_class *c = dsdb_class_by_lDAPDisplayName_vrx_val(schema, v);
		if (c == nullptr) {
			vrx_asprintf_errstring(vrx, "objectclass %.*s is not a valid objectClass in schema",
			                       (int)v->length, (const char *)v->data);
			hpool_free(tmp);
			return VRX_ERR_NO_SUCH_ATTRIBUTE;
		}
		if (c->isDefunct) {
			vrx_asprintf_errstring(
			        vrx,
			        "objectclass %.*s marked as isDefunct objectClass in schema - not valid for "
			        "new objects",
			        (int)v->length, (const char *)v->data);
			hpool_free(tmp);
			return VRX_ERR_NO_SUCH_ATTRIBUTE;
		}
		if (strcasecmp(c->lDAPDisplayName, "top") == 0)
			continue;
		if (!append(unsorted, c))
			return oom();
	}
	const struct dsdb_class *top = dsdb_class_by_lDAPDisplayName(schema, "top");
	if (top != nullptr && !append(sorted, top))
		return oom();

	for (struct class_list *item = unsorted; item != nullptr; item = item->next) {
		const char *super = item->objectclass->subClassOf;
		if (super == nullptr || strcasecmp(super, "top") == 0)
			continue;
		bool present = false;
		for (struct class_list *o = unsorted; o != nullptr && !present; o = o->next)
			present = strcasecmp(o->objectclass->lDAPDisplayName, super) == 0;
		if (present)
			continue;
		const struct dsdb_class *sc = dsdb_class_by_lDAPDisplayName(schema, super);
		if (sc != nullptr && !append(unsorted, sc))
			return oom();
	}

	while (unsorted != nullptr) {
		uint32_t bound = UINT32_MAX;
		struct class_list *aux = nullptr, *structural = nullptr;
		for (struct class_list *item = unsorted; item != nullptr; item = item->next) {
			if (item->objectclass->subClass_order > bound)
				continue;
			if (item->objectclass->objectClassCategory > 1)
				aux = item;
			else
				structural = item;
			bound = item->objectclass->subClass_order;
		}
		struct class_list *pick = aux != nullptr ? aux : structural;
		korvi::dsdb::list_remove(unsorted, pick);
		if (sorted == nullptr) {
			pick->prev = pick;
			sorted = pick;
		} else {
			pick->prev = sorted->prev;
			sorted->prev->next = pick;
			sorted->prev = pick;
		}
	}

	struct vrx_message_element result = {};
	result.flags = objectclass_element->flags;
	result.name = hpool_strdup(mem_ctx, objectclass_element->name);
	if (result.name == nullptr && objectclass_element->name != nullptr)
		return oom();
	for (struct class_list *item = sorted; item != nullptr; item = item->next) {
		KORVI_BOUND(result.num_values < UINT32_MAX); // one per class of the list, held in memory
		auto *values = hpool_realloc_array(mem_ctx, result.values, struct vrx_val, result.num_values + 1);
		if (values == nullptr) {
			hpool_free(result.values);
			hpool_free((void *)result.name);
			return oom();
		}
		result.values = values;
		result.values[result.num_values].data = (uint8_t *)item->objectclass->lDAPDisplayName;
		if (!korvi::narrow_to(strlen(item->objectclass->lDAPDisplayName),
		                      &result.values[result.num_values].length)) {
			hpool_free(result.values);
			hpool_free((void *)result.name);
			hpool_free(tmp);
			vrx_set_errstring(vrx, "objectClass name too long");
			return VRX_ERR_OPERATIONS_ERROR;
		}
		result.num_values++;
	}
	hpool_free(tmp);
	*out = result;
	return VRX_SUCCESS;
}

} // extern "C"

// A working schema from replicated schema objects. A schema object can only
// be decoded once the attributes and classes it names are known, so the
// objects are converted in passes, each using what the earlier ones added,
// until all are in or a pass makes no progress.

#include <korvi/debug.h>
#include <korvi/dsdb_repl.h>
#include <korvi/dsdb_schema_load.h>
#include <korvi/hpool.h>
#include <korvi/status.h>

#include "dsdb/schema_internal.h"

#undef DBGC_CLASS
#define DBGC_CLASS DBGC_ALL

namespace {

// One schema object still to be converted; its conversion results live
// under it, so freeing the item frees them.
struct schema_list {
	struct schema_list *next, *prev;
	const struct drsuapi_DsReplicaObjectListItemEx *obj;
};

// Class records of a working schema go without these lists: they name
// classes and attributes that may only arrive later in the same batch.
const uint32_t schema_ignore_attids[] = {
        DRSUAPI_ATTID_auxiliaryClass, DRSUAPI_ATTID_mayContain,          DRSUAPI_ATTID_mustContain,
        DRSUAPI_ATTID_possSuperiors,  DRSUAPI_ATTID_systemPossSuperiors, DRSUAPI_ATTID_INVALID,
};

template <typename T>
void list_add_tail(T *&list, T *p)
{
	if (list == nullptr) {
		korvi::dsdb::list_add_head(list, p);
		return;
	}
	T *tail = list->prev;
	p->prev = tail;
	p->next = nullptr;
	tail->next = p;
	list->prev = p;
}

const char *object_dn(const struct drsuapi_DsReplicaObjectListItemEx *obj)
{
	const struct drsuapi_DsReplicaObjectIdentifier *id = obj->object.identifier;
	return id != nullptr && id->dn != nullptr ? id->dn : "";
}

} // namespace

extern "C" {

KORVI_EXPORT WERROR dsdb_repl_merge_working_schema(struct vrx_context *vrx, struct dsdb_schema *dest_schema,
                                                   const struct dsdb_schema *ref_schema) noexcept
{
	if (dest_schema == nullptr || ref_schema == nullptr)
		return WERR_INVALID_PARAMETER;
	for (const struct dsdb_class *cur = ref_schema->classes; cur != nullptr; cur = cur->next) {
		if (dsdb_class_by_governsID_id(dest_schema, cur->governsID_id) != nullptr)
			continue;
		auto *copy = (struct dsdb_class *)hpool_memdup(dest_schema, cur, sizeof(*cur));
		if (copy == nullptr)
			return WERR_NOT_ENOUGH_MEMORY;
		hpool_set_name_const(copy, "struct dsdb_class");
		korvi::dsdb::list_add_head(dest_schema->classes, copy);
	}
	for (const struct dsdb_attribute *cur = ref_schema->attributes; cur != nullptr; cur = cur->next) {
		if (dsdb_attribute_by_attributeID_id(dest_schema, cur->attributeID_id) != nullptr)
			continue;
		auto *copy = (struct dsdb_attribute *)hpool_memdup(dest_schema, cur, sizeof(*cur));
		if (copy == nullptr)
			return WERR_NOT_ENOUGH_MEMORY;
		hpool_set_name_const(copy, "struct dsdb_attribute");
		korvi::dsdb::list_add_head(dest_schema->attributes, copy);
	}
	if (dsdb_setup_sorted_accessors(vrx, dest_schema) != VRX_SUCCESS) {
		DEBUG(0, ("Failed to add new attribute to reference schema!\n"));
		return WERR_INTERNAL_ERROR;
	}
	return WERR_OK;
}

KORVI_EXPORT WERROR dsdb_repl_resolve_working_schema(
        struct vrx_context *vrx, void *mem_ctx, const struct dsdb_schema_prefixmap *pfm_remote,
        uint32_t cycle_before_switching, struct dsdb_schema *initial_schema, struct dsdb_schema *resulting_schema,
        uint32_t object_count, const struct drsuapi_DsReplicaObjectListItemEx *first_object) noexcept
{
	if (initial_schema == nullptr || resulting_schema == nullptr)
		return WERR_INVALID_PARAMETER;
	// The work items hang off one context, so every exit frees them all.
	void *work_ctx = hpool_new(mem_ctx);
	if (work_ctx == nullptr)
		return WERR_NOT_ENOUGH_MEMORY;
	struct schema_list *work = nullptr;
	for (const auto *cur = first_object; cur != nullptr; cur = cur->next_object) {
		auto *item = hpool_zero(work_ctx, struct schema_list);
		if (item == nullptr) {
			hpool_free(work_ctx);
			return WERR_NOT_ENOUGH_MEMORY;
		}
		item->obj = cur;
		list_add_tail(work, item);
	}

	WERROR result = WERR_OK;
	struct dsdb_schema *working = initial_schema;
	for (uint32_t pass = 1; work != nullptr; pass++) {
		uint32_t converted = 0, failed = 0;
		if (resulting_schema != working) {
			result = dsdb_repl_merge_working_schema(vrx, working, resulting_schema);
			if (!W_ERROR_IS_OK(result))
				break;
		}
		for (struct schema_list *item = work, *next = nullptr; item != nullptr; item = next) {
			next = item->next;
			struct dsdb_extended_replicated_object obj = {};
			WERROR werr = dsdb_convert_object_ex(vrx, working, nullptr, pfm_remote, item->obj,
			                                     &data_blob_null, schema_ignore_attids, 0, item, &obj);
			if (!W_ERROR_IS_OK(werr)) {
				DEBUG(4, ("debug: Failed to convert schema object %s into vrx msg, "
				          "will try during next "
				          "loop\n",
				          object_dn(item->obj)));
				failed++;
				continue;
			}
			werr = dsdb_schema_set_el_from_vrx_msg_dups(vrx, resulting_schema, obj.msg, true);
			if (!W_ERROR_IS_OK(werr)) {
				DEBUG(4, ("debug: failed to convert object %s into a schema element, "
				          "will try during next "
				          "loop: %s\n",
				          vrx_dn_get_linearized(obj.msg->dn), win_errstr(werr)));
				failed++;
				continue;
			}
			DEBUG(8, ("Converted object %s into a schema element\n", vrx_dn_get_linearized(obj.msg->dn)));
			korvi::dsdb::list_remove(work, item);
			hpool_free(item);
			converted++;
		}
		DEBUG(4, ("Schema load pass %d: converted %d, %d of %d objects left to be "
		          "converted.\n",
		          (int)pass, (int)converted, (int)failed, (int)object_count));
		if (converted == 0) {
			DEBUG(0, ("Can't continue Schema load: didn't manage to convert any "
			          "objects: all %d remaining of "
			          "%d objects failed to convert\n",
			          (int)failed, (int)object_count));
			result = WERR_INTERNAL_ERROR;
			break;
		}
		if (failed == 0 || pass > cycle_before_switching) {
			working = resulting_schema;
			if (dsdb_setup_sorted_accessors(vrx, working) != VRX_SUCCESS) {
				DEBUG(0, ("Failed to create schema-cache indexes!\n"));
				result = WERR_INTERNAL_ERROR;
				break;
			}
		}
	}
	hpool_free(work_ctx);
	return result;
}

KORVI_EXPORT WERROR dsdb_repl_make_working_schema(struct vrx_context *vrx, const struct dsdb_schema *initial_schema,
                                                  const struct drsuapi_DsReplicaOIDMapping_Ctr *mapping_ctr,
                                                  uint32_t object_count,
                                                  const struct drsuapi_DsReplicaObjectListItemEx *first_object,
                                                  const DATA_BLOB *gensec_skey, void *mem_ctx,
                                                  struct dsdb_schema **_schema_out) noexcept
{
	(void)gensec_skey;
	if (initial_schema == nullptr || _schema_out == nullptr)
		return WERR_INVALID_PARAMETER;
	struct dsdb_schema *working = dsdb_schema_copy_shallow(mem_ctx, vrx, initial_schema);
	if (working == nullptr) {
		DEBUG(0, (__location__ ": schema copy failed!\n"));
		return WERR_NOT_ENOUGH_MEMORY;
	}
	struct dsdb_schema_prefixmap *pfm_remote = nullptr;
	WERROR werr = dsdb_schema_pfm_from_drsuapi_pfm(mapping_ctr, true, working, &pfm_remote, nullptr);
	if (!W_ERROR_IS_OK(werr)) {
		DEBUG(0, (__location__ ": Failed to decode remote prefixMap: %s", win_errstr(werr)));
		hpool_free(working);
		return werr;
	}
	werr = dsdb_repl_resolve_working_schema(vrx, working, pfm_remote, 0, working, working, object_count,
	                                        first_object);
	hpool_free(pfm_remote);
	if (!W_ERROR_IS_OK(werr)) {
		DEBUG(0, ("%s: dsdb_repl_resolve_working_schema() failed: %s", __location__, win_errstr(werr)));
		hpool_free(working);
		return werr;
	}
	*_schema_out = working;
	return WERR_OK;
}

} // extern "C"

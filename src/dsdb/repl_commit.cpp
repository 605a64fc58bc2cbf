// Applying replication to the directory database: a converted batch through
// the database's replication module, with the working schema installed
// while it runs, and origin objects through plain adds.

#include <cstring>

#include <korvi/debug.h>
#include <korvi/dsdb_repl.h>
#include <korvi/dsdb_schema_load.h>
#include <korvi/hpool.h>
#include <korvi/status.h>
#include <korvi/vrx_module.h>

#include "dsdb/repl_hooks.h"
#include "os/narrow.h"

#undef DBGC_CLASS
#define DBGC_CLASS DBGC_ALL

namespace korvi::dsdb {

constinit hook<int(struct vrx_context *vrx, struct vrx_dn *dn, uint64_t *uSN, uint64_t *urgent_uSN)> load_partition_usn;
constinit hook<int(struct vrx_context *vrx, struct vrx_dn *dn)> create_partial_replica_NC;

} // namespace korvi::dsdb

namespace {

int partition_usn(struct vrx_context *vrx, struct vrx_dn *dn, uint64_t *usn)
{
	auto *fn = korvi::dsdb::load_partition_usn.get();
	return fn != nullptr ? fn(vrx, dn, usn, nullptr) : VRX_ERR_UNAVAILABLE;
}

// What the database ran on before a working schema was installed, so that
// every failure can put it back.
struct schema_state {
	bool installed = false;
	bool used_global = false;
	struct dsdb_schema *previous = nullptr;

	void restore(struct vrx_context *vrx) const
	{
		if (!installed)
			return;
		if (used_global)
			dsdb_set_global_schema(vrx);
		else if (previous != nullptr)
			dsdb_reference_schema(vrx, previous, false);
	}
};

// The root entry's schemaUpdateNow makes the database reload the schema it
// just received.
WERROR schema_update_now(struct vrx_context *vrx, void *mem_ctx)
{
	struct vrx_message *msg = vrx_msg_new(mem_ctx);
	if (msg == nullptr)
		return WERR_NOT_ENOUGH_MEMORY;
	msg->dn = vrx_dn_new(msg, vrx, "");
	if (msg->dn == nullptr)
		return WERR_NOT_ENOUGH_MEMORY;
	if (vrx_msg_add_string(msg, "schemaUpdateNow", "1") != VRX_SUCCESS)
		return WERR_INTERNAL_ERROR;
	struct vrx_request *req = nullptr;
	if (vrx_build_mod_req(&req, vrx, mem_ctx, msg, nullptr, nullptr, vrx_op_default_callback, nullptr) !=
	    VRX_SUCCESS)
		return WERR_DS_DRA_INTERNAL_ERROR;
	if (vrx_transaction_start(vrx) != VRX_SUCCESS) {
		DEBUG(0, ("Autotransaction start failed\n"));
		return WERR_DS_DRA_INTERNAL_ERROR;
	}
	int ret = vrx_request(vrx, req);
	if (ret == VRX_SUCCESS)
		ret = vrx_wait(req->handle, VRX_WAIT_ALL);
	if (ret == VRX_SUCCESS) {
		ret = vrx_transaction_commit(vrx);
	} else {
		DEBUG(0, ("Schema update now failed: %s\n", vrx_errstring(vrx)));
		vrx_transaction_cancel(vrx);
	}
	if (ret != VRX_SUCCESS) {
		DEBUG(0, ("Commit failed: %s\n", vrx_errstring(vrx)));
		return WERR_DS_INTERNAL_FAILURE;
	}
	return WERR_OK;
}

// After a schema batch the database reads its schema afresh.
WERROR reload_schema(struct vrx_context *vrx, struct dsdb_schema *working_schema, const schema_state &state,
                     void *mem_ctx)
{
	working_schema->last_refresh_time = 0;
	struct dsdb_schema *fresh = dsdb_get_schema(vrx, nullptr);
	if (fresh == nullptr) {
		DEBUG(0, ("Failed to re-load schema after commit of transaction\n"));
		if (state.used_global)
			dsdb_set_global_schema(vrx);
		else
			dsdb_reference_schema(vrx, state.previous, false);
		return WERR_INTERNAL_ERROR;
	}
	if (state.used_global)
		dsdb_make_schema_global(vrx, fresh);
	return schema_update_now(vrx, mem_ctx);
}

// Every exit of an origin commit after the transaction started goes here.
WERROR origin_cancel(struct vrx_context *vrx, void *msgs, WERROR werr)
{
	hpool_free(msgs);
	vrx_transaction_cancel(vrx);
	return werr;
}

// An added crossRef with a single valid nCName gets its naming context as
// a partial replica; anything else is added as it is.
WERROR create_crossref_ncs(struct vrx_context *vrx, struct vrx_message **objects, uint32_t num, void *mem_ctx)
{
	for (uint32_t i = 0; i < num; i++) {
		if (!vrx_msg_check_string_attribute(objects[i], "objectClass", "crossRef"))
			continue;
		struct vrx_message_element *el = vrx_msg_find_element(objects[i], "nCName");
		if (el == nullptr || el->num_values != 1)
			continue;
		struct vrx_dn *nc_dn = vrx_dn_from_vrx_val(mem_ctx, vrx, &el->values[0]);
		if (nc_dn == nullptr || !vrx_dn_validate(nc_dn))
			continue;
		auto *fn = korvi::dsdb::create_partial_replica_NC.get();
		if (fn == nullptr || fn(vrx, nc_dn) != VRX_SUCCESS)
			return WERR_DS_INTERNAL_FAILURE;
	}
	return WERR_OK;
}

} // namespace

extern "C" {

KORVI_EXPORT WERROR dsdb_replicated_objects_commit(struct vrx_context *vrx, struct dsdb_schema *working_schema,
                                                   struct dsdb_extended_replicated_objects *objects,
                                                   uint64_t *notify_uSN) noexcept
{
	if (vrx == nullptr || objects == nullptr || notify_uSN == nullptr)
		return WERR_INVALID_PARAMETER;
	void *tmp_ctx = hpool_new(objects);
	if (tmp_ctx == nullptr) {
		DEBUG(0, ("Failed to start hpool\n"));
		return WERR_NOT_ENOUGH_MEMORY;
	}
	if (vrx_transaction_start(vrx) != VRX_SUCCESS) {
		DEBUG(0, (__location__ " Failed to start transaction\n"));
		hpool_free(tmp_ctx);
		return WERR_GEN_FAILURE;
	}
	uint64_t seq1 = 0, seq2 = 0;
	if (partition_usn(vrx, objects->partition_dn, &seq1) != VRX_SUCCESS) {
		DEBUG(0, (__location__ " Failed to load partition uSN\n"));
		vrx_transaction_cancel(vrx);
		hpool_free(tmp_ctx);
		return WERR_GEN_FAILURE;
	}

	schema_state state;
	if (working_schema != nullptr) {
		state.previous = dsdb_get_schema(vrx, nullptr);
		state.used_global = dsdb_uses_global_schema(vrx);
		int ret = dsdb_reference_schema(vrx, working_schema, false);
		if (ret != VRX_SUCCESS) {
			DEBUG(0, (__location__ "Failed to reference working schema - %s\n", vrx_strerror(ret)));
			// A failed attach may have replaced the schema already.
			state.installed = true;
			state.restore(vrx);
			vrx_transaction_cancel(vrx);
			hpool_free(tmp_ctx);
			return WERR_INTERNAL_ERROR;
		}
		state.installed = true;
	}

	struct vrx_result *ext_res = nullptr;
	int ret = vrx_extended(vrx, DSDB_EXTENDED_REPLICATED_OBJECTS_OID, objects, &ext_res);
	if (ret != VRX_SUCCESS) {
		state.restore(vrx);
		DEBUG(0, ("Failed to apply records: %s: %s\n", vrx_errstring(vrx), vrx_strerror(ret)));
		vrx_transaction_cancel(vrx);
		hpool_free(tmp_ctx);
		return WERR_GEN_FAILURE;
	}
	hpool_free(ext_res);

	if (working_schema != nullptr) {
		WERROR werr = dsdb_write_prefixes_from_schema_to_vrx(working_schema, vrx, working_schema);
		if (!W_ERROR_IS_OK(werr)) {
			state.restore(vrx);
			DEBUG(0, ("Failed to save updated prefixMap: %s\n", win_errstr(werr)));
			vrx_transaction_cancel(vrx);
			hpool_free(tmp_ctx);
			return werr;
		}
	}

	if (vrx_transaction_prepare_commit(vrx) != VRX_SUCCESS) {
		state.restore(vrx);
		DEBUG(0, (__location__ " Failed to prepare commit of transaction: %s\n", vrx_errstring(vrx)));
		hpool_free(tmp_ctx);
		return WERR_GEN_FAILURE;
	}
	if (partition_usn(vrx, objects->partition_dn, &seq2) != VRX_SUCCESS) {
		state.restore(vrx);
		DEBUG(0, (__location__ " Failed to load partition uSN\n"));
		vrx_transaction_cancel(vrx);
		hpool_free(tmp_ctx);
		return WERR_GEN_FAILURE;
	}
	if (vrx_transaction_commit(vrx) != VRX_SUCCESS) {
		state.restore(vrx);
		DEBUG(0, (__location__ " Failed to commit transaction\n"));
		hpool_free(tmp_ctx);
		return WERR_GEN_FAILURE;
	}

	// Partners need telling only when this commit moved the partition on
	// from where the caller had already got to.
	if (seq2 > seq1 && seq1 <= *notify_uSN)
		*notify_uSN = seq2;

	if (working_schema != nullptr) {
		WERROR werr = reload_schema(vrx, working_schema, state, objects);
		if (!W_ERROR_IS_OK(werr)) {
			hpool_free(tmp_ctx);
			return werr;
		}
	}
	DEBUG(2, ("Replicated %u objects (%u linked attributes) for %s\n", objects->num_objects,
	          objects->linked_attributes_count, vrx_dn_get_linearized(objects->partition_dn)));
	hpool_free(tmp_ctx);
	return WERR_OK;
}

KORVI_EXPORT WERROR dsdb_origin_objects_commit(struct vrx_context *vrx, void *mem_ctx,
                                               const struct drsuapi_DsReplicaObjectListItem *first_object,
                                               uint32_t *_num, uint32_t dsdb_repl_flags,
                                               struct drsuapi_DsReplicaObjectIdentifier2 **_ids) noexcept
{
	if (vrx == nullptr || _num == nullptr || _ids == nullptr)
		return WERR_INVALID_PARAMETER;
	size_t count = 0;
	for (const auto *cur = first_object; cur != nullptr; cur = cur->next_object)
		count++;
	uint32_t num;
	if (!korvi::narrow_to(count, &num))
		return WERR_INVALID_PARAMETER; // the caller's count is 32 bits
	if (num == 0)
		return WERR_OK;
	if (vrx_transaction_start(vrx) != VRX_SUCCESS)
		return WERR_DS_INTERNAL_FAILURE;

	auto **objects = hpool_zero_array(mem_ctx, struct vrx_message *, num);
	if (objects == nullptr) {
		vrx_transaction_cancel(vrx);
		return WERR_NOT_ENOUGH_MEMORY;
	}
	const struct dsdb_schema *schema = dsdb_get_schema(vrx, objects);
	if (schema == nullptr)
		return origin_cancel(vrx, objects, WERR_DS_SCHEMA_NOT_LOADED);
	uint32_t i = 0;
	for (const auto *cur = first_object; cur != nullptr; cur = cur->next_object, i++) {
		WERROR werr = dsdb_origin_object_to_message(vrx, schema, cur, objects, &objects[i]);
		if (!W_ERROR_IS_OK(werr))
			return origin_cancel(vrx, objects, werr);
	}
	auto *ids = hpool_zero_array(mem_ctx, struct drsuapi_DsReplicaObjectIdentifier2, num);
	if (ids == nullptr)
		return origin_cancel(vrx, objects, WERR_NOT_ENOUGH_MEMORY);
	// The identifiers belong to the caller only once everything is added.
	auto fail = [&](WERROR werr) {
		hpool_free(ids);
		return origin_cancel(vrx, objects, werr);
	};
	if (dsdb_repl_flags & DSDB_REPL_CREATE_CROSSREF_NC) {
		WERROR werr = create_crossref_ncs(vrx, objects, num, objects);
		if (!W_ERROR_IS_OK(werr))
			return fail(werr);
	}
	for (i = 0; i < num; i++) {
		DEBUG(6, (__location__ ": adding %s\n", vrx_dn_get_linearized(objects[i]->dn)));
		struct vrx_request *req = nullptr;
		int ret = vrx_build_add_req(&req, vrx, objects, objects[i], nullptr, nullptr, vrx_op_default_callback,
		                            nullptr);
		if (ret != VRX_SUCCESS)
			return fail(WERR_DS_INTERNAL_FAILURE);
		// The caller has checked the client's rights; relax lets the
		// replicated form of the object through.
		if (vrx_request_add_control(req, VRX_CONTROL_RELAX_OID, true, nullptr) != VRX_SUCCESS)
			return fail(WERR_DS_INTERNAL_FAILURE);
		ret = vrx_request(vrx, req);
		if (ret == VRX_SUCCESS)
			ret = vrx_wait(req->handle, VRX_WAIT_ALL);
		if (ret != VRX_SUCCESS) {
			DEBUG(0, (__location__ ": Failed add of %s - %s\n", vrx_dn_get_linearized(objects[i]->dn),
			          vrx_errstring(vrx)));
			return fail(WERR_DS_INTERNAL_FAILURE);
		}
		hpool_free(req);
		static const char *const attrs[] = {"objectGUID", "objectSid", nullptr};
		struct vrx_result *res = nullptr;
		ret = vrx_search(vrx, objects, &res, objects[i]->dn, VRX_SCOPE_BASE, attrs, "(objectClass=*)");
		if (ret != VRX_SUCCESS || res == nullptr || res->count == 0)
			return fail(WERR_DS_INTERNAL_FAILURE);
		ids[i].guid = samdb_result_guid(res->msgs[0], "objectGUID");
		struct dom_sid *sid = samdb_result_dom_sid(objects, res->msgs[0], "objectSid");
		if (sid != nullptr)
			ids[i].sid = *sid;
		else
			memset(&ids[i].sid, 0, sizeof(ids[i].sid));
	}
	if (vrx_transaction_commit(vrx) != VRX_SUCCESS) {
		hpool_free(ids);
		hpool_free(objects);
		return WERR_DS_INTERNAL_FAILURE;
	}
	hpool_free(objects);
	*_num = num;
	*_ids = ids;
	return WERR_OK;
}

} // extern "C"

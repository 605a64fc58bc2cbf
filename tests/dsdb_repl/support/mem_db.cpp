#include "dsdb_repl/support/mem_db.h"

#include <gtest/gtest.h>

#include <korvi/dsdb_schema_load.h>
#include <korvi/gen/ndr_drsblobs.h>
#include <korvi/hpool.h>
#include <korvi/ndr.h>

#include "dsdb/repl_hooks.h"
#include "ndr/typed_fn.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace repl_test {

mem_db *current_db = nullptr;
std::vector<std::string> partial_replicas;

namespace {

std::string key_of(struct vrx_dn *dn)
{
	const char *k = vrx_dn_get_casefold(dn);
	return k != nullptr ? k : "";
}

int mem_search(struct vrx_module *, struct vrx_request *req)
{
	auto it = current_db->entries.find(key_of(req->op.search.base));
	if (it == current_db->entries.end())
		return vrx_module_done(req, nullptr, nullptr, VRX_ERR_NO_SUCH_OBJECT);
	int ret = vrx_module_send_entry(req, vrx_msg_copy(req, it->second), nullptr);
	if (ret != VRX_SUCCESS)
		return ret;
	return vrx_module_done(req, nullptr, nullptr, VRX_SUCCESS);
}

int mem_add(struct vrx_module *, struct vrx_request *req)
{
	const struct vrx_message *msg = req->op.add.message;
	std::string key = key_of(msg->dn);
	struct vrx_control *relax = vrx_request_get_control(req, VRX_CONTROL_RELAX_OID);
	current_db->calls.push_back(std::string(relax != nullptr && relax->critical ? "add+relax " : "add ") +
	                            vrx_dn_get_linearized(msg->dn));
	if (key == current_db->fail_add_dn)
		return vrx_module_done(req, nullptr, nullptr, VRX_ERR_UNWILLING_TO_PERFORM);
	if (current_db->entries.count(key) != 0)
		return vrx_module_done(req, nullptr, nullptr, VRX_ERR_ENTRY_ALREADY_EXISTS);
	struct vrx_message *copy = vrx_msg_copy(current_db->mem, msg);
	// The database gives every new object its GUID.
	if (vrx_msg_find_element(copy, "objectGUID") == nullptr) {
		uint8_t guid[16] = {0};
		guid[0] = (uint8_t)current_db->entries.size();
		guid[15] = 0xAA;
		struct vrx_val v = {(uint8_t *)hpool_memdup(copy, guid, 16), 16};
		vrx_msg_add_value(copy, "objectGUID", &v, nullptr);
	}
	current_db->entries[key] = copy;
	current_db->usn++;
	return vrx_module_done(req, nullptr, nullptr, VRX_SUCCESS);
}

int mem_modify(struct vrx_module *, struct vrx_request *req)
{
	const struct vrx_message *msg = req->op.mod.message;
	std::string key = key_of(msg->dn);
	current_db->calls.push_back("modify " + std::string(vrx_dn_get_linearized(msg->dn)));
	if (vrx_msg_find_element(msg, "schemaUpdateNow") != nullptr)
		return vrx_module_done(req, nullptr, nullptr, current_db->schema_update_result);
	auto it = current_db->entries.find(key);
	if (it == current_db->entries.end())
		return vrx_module_done(req, nullptr, nullptr, VRX_ERR_NO_SUCH_OBJECT);
	// Entries are never changed in place, so a snapshot stays valid.
	struct vrx_message *copy = vrx_msg_copy(current_db->mem, it->second);
	for (uint32_t i = 0; i < msg->num_elements; i++) {
		const struct vrx_message_element *el = &msg->elements[i];
		uint32_t op = el->flags & VRX_FLAG_MOD_MASK;
		if (op == VRX_FLAG_MOD_REPLACE || op == VRX_FLAG_MOD_DELETE)
			vrx_msg_remove_attr(copy, el->name);
		if (op != VRX_FLAG_MOD_DELETE)
			vrx_msg_add(copy, el, 0);
	}
	it->second = vrx_msg_copy(current_db->mem, copy);
	current_db->usn++;
	return vrx_module_done(req, nullptr, nullptr, VRX_SUCCESS);
}

// Applies a converted batch as plain entries, with the meta data stored
// marshalled, as the replication module would.
int mem_extended(struct vrx_module *m, struct vrx_request *req)
{
	if (strcmp(req->op.extended.oid, DSDB_EXTENDED_REPLICATED_OBJECTS_OID) != 0)
		return VRX_ERR_UNSUPPORTED_CRITICAL_EXTENSION;
	current_db->calls.push_back("extended");
	current_db->schema_during_apply = dsdb_get_schema(vrx_module_get_ctx(m), nullptr);
	if (current_db->extended_result != VRX_SUCCESS)
		return vrx_module_done(req, nullptr, nullptr, current_db->extended_result);
	auto *objs = (struct dsdb_extended_replicated_objects *)req->op.extended.data;
	for (uint32_t i = 0; i < objs->num_objects; i++) {
		const struct dsdb_extended_replicated_object *o = &objs->objects[i];
		struct vrx_message *copy = vrx_msg_copy(current_db->mem, o->msg);
		DATA_BLOB md;
		if (ndr_push_struct_blob(&md, copy, o->meta_data,
		                         korvi::ndr::push_fn<ndr_push_replPropertyMetaDataBlob>) != NDR_ERR_SUCCESS)
			return VRX_ERR_OPERATIONS_ERROR;
		struct vrx_val v = {md.data, (uint32_t)md.length};
		vrx_msg_add_value(copy, "replPropertyMetaData", &v, nullptr);
		struct vrx_val g = {o->guid_value.data, (uint32_t)o->guid_value.length};
		vrx_msg_add_value(copy, "objectGUID", &g, nullptr);
		vrx_msg_add_string(copy, "whenChanged", o->when_changed);
		current_db->entries[key_of(copy->dn)] = copy;
		current_db->usn++;
	}
	return vrx_module_done(req, nullptr, nullptr, VRX_SUCCESS);
}

int mem_start(struct vrx_module *)
{
	current_db->calls.push_back("start");
	current_db->snapshot = current_db->entries;
	current_db->usn_snapshot = current_db->usn;
	return VRX_SUCCESS;
}

int mem_prepare(struct vrx_module *)
{
	current_db->calls.push_back("prepare");
	return current_db->prepare_result;
}

int mem_end(struct vrx_module *)
{
	current_db->calls.push_back("commit");
	return VRX_SUCCESS;
}

int mem_del(struct vrx_module *)
{
	current_db->calls.push_back("cancel");
	current_db->entries = current_db->snapshot;
	current_db->usn = current_db->usn_snapshot;
	return VRX_SUCCESS;
}

const struct vrx_module_ops mem_ops = {
        .name = "replmem",
        .search = mem_search,
        .add = mem_add,
        .modify = mem_modify,
        .extended = mem_extended,
        .start_transaction = mem_start,
        .prepare_commit = mem_prepare,
        .end_transaction = mem_end,
        .del_transaction = mem_del,
};

int mem_connect(struct vrx_context *vrx, const char *, unsigned int, const char *[], struct vrx_module **module)
{
	*module = vrx_module_new(vrx, vrx, "replmem", &mem_ops);
	return *module != nullptr ? VRX_SUCCESS : VRX_ERR_OPERATIONS_ERROR;
}

int usn_hook(struct vrx_context *, struct vrx_dn *, uint64_t *usn, uint64_t *urgent)
{
	*usn = current_db->usn;
	if (urgent != nullptr)
		*urgent = 0;
	return VRX_SUCCESS;
}

int partial_replica_hook(struct vrx_context *, struct vrx_dn *dn)
{
	partial_replicas.push_back(vrx_dn_get_linearized(dn));
	return VRX_SUCCESS;
}

} // namespace

struct vrx_context *mem_db_connect(void *mem_ctx, mem_db *db)
{
	static bool registered = false;
	if (!registered) {
		EXPECT_EQ(vrx_register_backend("replmem", mem_connect, false), VRX_SUCCESS);
		registered = true;
	}
	current_db = db;
	db->mem = hpool_new(mem_ctx);
	unsetenv("VRX_MODULES_PATH");
	struct vrx_context *vrx = vrx_init(mem_ctx, nullptr);
	if (vrx == nullptr)
		return nullptr;
	vrx_set_debug(
	        vrx, [](void *, int, const char *, va_list) {}, nullptr);
	const char *opts[] = {"modules:", nullptr};
	if (vrx_connect(vrx, "replmem://", 0, opts) != VRX_SUCCESS)
		return nullptr;
	return vrx;
}

void install_usn_hooks()
{
	korvi::dsdb::load_partition_usn.install(usn_hook);
	korvi::dsdb::create_partial_replica_NC.install(partial_replica_hook);
}

} // namespace repl_test

// An in-memory directory database for the commit tests: entries by
// casefolded DN (base-scope searches only), transactions that roll back,
// the replication extended operation applied as plain entries, and faults
// that a test can set on each step.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <korvi/dsdb_repl.h>
#include <korvi/vrx.h>
#include <korvi/vrx_module.h>

namespace repl_test {

struct mem_db {
	std::map<std::string, struct vrx_message *> entries;
	std::map<std::string, struct vrx_message *> snapshot;
	uint64_t usn = 100;
	uint64_t usn_snapshot = 100;
	// Faults: each returns this code instead of doing its work.
	int extended_result = VRX_SUCCESS;
	int prepare_result = VRX_SUCCESS;
	int schema_update_result = VRX_SUCCESS;
	std::string fail_add_dn;
	// What the extended operation saw.
	const struct dsdb_schema *schema_during_apply = nullptr;
	std::vector<std::string> calls;
	void *mem = nullptr;
};

// The one database the backend serves; set before connecting.
extern mem_db *current_db;

// Registers the "replmem://" backend once; then a context connects to it.
struct vrx_context *mem_db_connect(void *mem_ctx, mem_db *db);
// Installs the partition-USN and partial-replica hooks onto the database.
void install_usn_hooks();
// The partial replicas created through the hook, by DN text.
extern std::vector<std::string> partial_replicas;

} // namespace repl_test

// Converts arbitrary replicated-object batches against the fixture schema.
// The first byte picks the replication flags (low bits) and whether the
// batch is also resolved as schema objects into a working schema (bit 7);
// the rest is pulled as a change reply (its object chain and linked
// values). The fixture's own prefix map is the partner's, so that the
// objects reach the converters.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <korvi/dsdb_repl.h>
#include <korvi/dsdb_schema_load.h>
#include <korvi/gen/ndr_drsuapi.h>
#include <korvi/hpool.h>
#include <korvi/ndr.h>
#include <korvi/vrx_module.h>

#include "../dsdb_repl/fixture_loader.h"
#include "ndr/typed_fn.h"

namespace {

struct fixture {
	void *mem = nullptr;
	struct vrx_context *vrx = nullptr;
	struct dsdb_schema *schema = nullptr;
	struct drsuapi_DsReplicaOIDMapping_Ctr *ctr = nullptr;
};

// The schema of tests/dsdb_fixture/schema.ldif, loaded as the tests load it.
const fixture &load_fixture()
{
	static fixture f = [] {
		fixture r;
		r.mem = hpool_new(nullptr);
		r.vrx = vrx_init(r.mem, nullptr);
		if (r.vrx == nullptr)
			abort();
		vrx_set_debug(
		        r.vrx, [](void *, int, const char *, va_list) {}, nullptr);
		r.schema = repl_fixture::load_schema(r.vrx, r.mem,
		                                     std::string(KORVI_SOURCE_DIR) + "/tests/dsdb_fixture/schema.ldif");
		if (r.schema == nullptr || !W_ERROR_IS_OK(dsdb_drsuapi_pfm_from_schema_pfm(
		                                   r.schema->prefixmap, r.schema->schema_info, r.mem, &r.ctr)))
			abort();
		return r;
	}();
	return f;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	const fixture &f = load_fixture();
	uint32_t flags = data[0] & 0x0F;
	bool as_schema = (data[0] & 0x80) != 0;
	HPOOL_CTX *mem = hpool_new(nullptr);
	if (mem == nullptr)
		return 0;
	DATA_BLOB blob = {(uint8_t *)data + 1, size - 1};
	auto *reply = hpool_zero(mem, struct drsuapi_DsGetNCChangesCtr6);
	if (reply != nullptr &&
	    ndr_pull_struct_blob(&blob, mem, reply, korvi::ndr::pull_fn<ndr_pull_drsuapi_DsGetNCChangesCtr6>) ==
	            NDR_ERR_SUCCESS) {
		static const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
		DATA_BLOB skey = {(uint8_t *)key, sizeof(key)};
		if (as_schema) {
			struct dsdb_schema *working = nullptr;
			if (W_ERROR_IS_OK(dsdb_repl_make_working_schema(f.vrx, f.schema, f.ctr, reply->object_count,
			                                                reply->first_object, &skey, mem, &working)) &&
			    working == nullptr)
				abort();
		}
		struct dsdb_extended_replicated_objects *objs = nullptr;
		WERROR w = dsdb_replicated_objects_convert(f.vrx, f.schema, "DC=example,DC=com", f.ctr,
		                                           reply->object_count, reply->first_object,
		                                           reply->linked_attributes_count, reply->linked_attributes,
		                                           nullptr, nullptr, &skey, flags, mem, &objs);
		if (W_ERROR_IS_OK(w) && (objs == nullptr || objs->num_objects > reply->object_count))
			abort();
	}
	hpool_free(mem);
	return 0;
}

// Converting a batch of 10,000 replicated objects against the fixture
// schema (names, integers, object-class ATTIDs, times and a DN value per
// object), reported beside the floor of any conversion: the same values
// copied into messages as they are, without the schema.
#include "bench/common/pair.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <korvi/dsdb_repl.h>
#include <korvi/hpool.h>
#include <korvi/ndr.h>

#include "ndr/typed_fn.h"
#include "tests/dsdb_repl/fixture_loader.h"
#include "tests/dsdb_repl/repl_test_util.h"

namespace {

using korvi::bench::batch;
using korvi::bench::pair_case;
using namespace repl_test;

constexpr uint32_t kObjects = 10000;

// All allocations hang off mem, and construction stops at most failures with error set, leaving
// later pointers null. The check therefore reads error before it runs either side. Both sides then
// only read the list at first, so one batch serves any number of rounds.
struct convert_state {
	void *mem = nullptr;
	struct vrx_context *vrx = nullptr;
	struct dsdb_schema *schema = nullptr;
	struct drsuapi_DsReplicaOIDMapping_Ctr *ctr = nullptr;
	struct drsuapi_DsReplicaObjectListItemEx *first = nullptr;
	std::string error;

	convert_state()
	{
		mem = hpool_new(nullptr);
		vrx = vrx_init(mem, nullptr);
		if (vrx == nullptr) {
			error = "no database context";
			return;
		}
		// The empty handler discards the database's debug messages.
		vrx_set_debug(
		        vrx, [](void *, int, const char *, va_list) {}, nullptr);
		schema = repl_fixture::load_schema(vrx, mem,
		                                   std::string(KORVI_SOURCE_DIR) + "/tests/dsdb_fixture/schema.ldif");
		// The mapping handed over with the objects comes from the schema's own prefix map, so the
		// ATTIDs looked up below are valid under it.
		if (schema == nullptr || !W_ERROR_IS_OK(dsdb_drsuapi_pfm_from_schema_pfm(
		                                 schema->prefixmap, schema->schema_info, mem, &ctr))) {
			error = "the fixture schema does not load";
			return;
		}
		uint32_t id_cn = attid("cn"), id_desc = attid("description"), id_created = attid("whenCreated"),
		         id_manager = attid("managedBy");
		// The DN value is encoded once, and the same bytes go into each object.
		struct drsuapi_DsReplicaObjectIdentifier3 manager = {};
		manager.dn = "CN=Manager,CN=Users,DC=example,DC=com";
		DATA_BLOB manager_blob;
		if (ndr_push_struct_blob(&manager_blob, mem, &manager,
		                         korvi::ndr::push_fn<ndr_push_drsuapi_DsReplicaObjectIdentifier3>) !=
		    NDR_ERR_SUCCESS) {
			error = "no DN value";
			return;
		}
		Bytes manager_value(manager_blob.data, manager_blob.data + manager_blob.length);
		std::vector<struct drsuapi_DsReplicaObjectListItemEx *> items;
		for (uint32_t i = 0; i < kObjects; i++) {
			std::string name = "object-" + std::to_string(i);
			robject o;
			o.dn = "CN=" + name + ",CN=Users,DC=example,DC=com";
			// The cast keeps the low eight bits, so objects 0 and 256 get the same value here;
			// their DNs still differ.
			o.guid = (uint8_t)i;
			o.parent = true;
			// Seven attributes with eight values in all, since objectClass carries two.
			o.attrs = {{DRSUAPI_ATTID_objectClass, {u32(0x00030017), u32(0x00010000)}},
			           {DRSUAPI_ATTID_instanceType, {u32(4)}},
			           {id_cn, {utf16(name)}},
			           {DRSUAPI_ATTID_name, {utf16(name)}},
			           {id_desc, {utf16("replicated for the benchmark")}},
			           {id_created, {Bytes{0x00, 0x6A, 0x8A, 0x02, 0x03, 0x00, 0x00, 0x00}}},
			           {id_manager, {manager_value}}};
			// The attribute given its own usn moves on by one with each object: object 9 sets
			// attribute 9 % 7 = 2, the cn, to 7009.
			o.attrs[i % o.attrs.size()].usn = 7000 + i;
			items.push_back(make_object(mem, o));
		}
		// The vector only holds the order; chain gives the list that copy walks through
		// next_object.
		first = chain(items);
	}
	~convert_state() { hpool_free(mem); }
	// A copy would hold the same mem and free it a second time.
	convert_state(const convert_state &) = delete;
	convert_state &operator=(const convert_state &) = delete;

	// Gives 0 for an unknown name and records it in error. The constructor carries on with that 0,
	// so the failure shows only when error is read.
	uint32_t attid(const char *name)
	{
		const struct dsdb_attribute *a = dsdb_attribute_by_lDAPDisplayName(schema, name);
		if (a == nullptr)
			error = std::string("no attribute ") + name;
		return a != nullptr ? a->attributeID_id : 0;
	}

	// Element counts of the converted batch, or -1.
	long convert()
	{
		// The output goes into a child pool freed before returning, so repeated rounds do not pile
		// up memory, and the cost of freeing is part of the time on both sides.
		void *tmp = hpool_new(mem);
		struct dsdb_extended_replicated_objects *objs = nullptr;
		long elements = -1;
		// The count passed must equal the length of the list at first, so both come from kObjects.
		if (W_ERROR_IS_OK(dsdb_replicated_objects_convert(vrx, schema, "DC=example,DC=com", ctr, kObjects,
		                                                  first, 0, nullptr, nullptr, nullptr, &data_blob_null,
		                                                  0, tmp, &objs))) {
			// Starting from 0 only on success keeps a failed conversion (-1) apart from an empty
			// result.
			elements = 0;
			for (uint32_t i = 0; i < objs->num_objects; i++)
				elements += objs->objects[i].msg->num_elements;
		}
		hpool_free(tmp);
		return elements;
	}

	// The same values copied raw into one message per object.
	long copy()
	{
		void *tmp = hpool_new(mem);
		long elements = 0;
		for (const auto *o = first; o != nullptr; o = o->next_object) {
			struct vrx_message *msg = vrx_msg_new(tmp);
			// The DN is still built from its string here; only the attribute values are copied as
			// plain bytes.
			msg->dn = vrx_dn_new(msg, vrx, o->object.identifier->dn);
			uint32_t n = o->object.attribute_ctr.num_attributes;
			msg->elements = hpool_zero_array(msg, struct vrx_message_element, n);
			for (uint32_t i = 0; i < n; i++) {
				const struct drsuapi_DsReplicaAttribute *a = &o->object.attribute_ctr.attributes[i];
				struct vrx_message_element *e = &msg->elements[i];
				// Values hang off the elements and their bytes off the values, so freeing tmp
				// releases the whole tree.
				e->values = hpool_array(msg->elements, struct vrx_val, a->value_ctr.num_values);
				for (uint32_t j = 0; j < a->value_ctr.num_values; j++) {
					const DATA_BLOB *b = a->value_ctr.values[j].blob;
					e->values[j] = {(uint8_t *)hpool_memdup(e->values, b->data, b->length),
					                (uint32_t)b->length};
				}
				e->num_values = a->value_ctr.num_values;
			}
			msg->num_elements = n;
			elements += n;
		}
		hpool_free(tmp);
		return elements;
	}
};

pair_case convert_objects()
{
	auto st = std::make_shared<convert_state>();
	pair_case c;
	c.min_sample = 0.2;
	c.keep = st;
	c.check = [st] {
		if (!st->error.empty())
			return st->error;
		// Only the totals are compared: a conversion that dropped or added an element would show,
		// a wrongly converted value would not.
		long ours = st->convert(), floor = st->copy();
		if (ours < 0)
			return std::string("the batch does not convert");
		return ours == floor ? std::string()
		                     : "element counts " + std::to_string(ours) + " and " + std::to_string(floor);
	};
	c.ours = batch("dsdb_replicated_objects_convert", [st] { benchmark::DoNotOptimize(st->convert()); });
	c.base = batch("raw copy", [st] { benchmark::DoNotOptimize(st->copy()); });
	return c;
}

} // namespace

KORVI_BENCH_PAIR("dsdb/convert_10000_replicated_objects", convert_objects);

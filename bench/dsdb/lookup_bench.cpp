// Schema lookups over the fixture schema: 1,000,000 attribute lookups by
// lDAPDisplayName in random case and by ATTID, each against a
// std::unordered_map of the same keys (case-insensitive for names), and the
// database's handler override against the same map (reported only).

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <korvi/dsdb.h>
#include <korvi/dsdb_schema_load.h>
#include <korvi/hpool.h>
#include <korvi/vrx_module.h>

#include "bench/common/pair.h"

namespace {

using korvi::bench::pair_case;
using korvi::bench::self_timed;

// Also the number of hits a timed pass must reach, so every key has to come from the schema.
constexpr size_t kLookups = 1000000;

// Seconds on a clock that never goes back; only the difference of two readings means anything.
double now()
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Hashes the lower-cased bytes, so that names ci_equal calls equal, such as CN and cn, land in the
// same bucket. The two must change together.
struct ci_hash {
	size_t operator()(const std::string &s) const noexcept
	{
		size_t h = 1469598103934665603ull;
		// Read as unsigned char because tolower is undefined for negative values other than EOF.
		for (unsigned char c : s)
			h = (h ^ (size_t)tolower(c)) * 1099511628211ull;
		return h;
	}
};
struct ci_equal {
	bool operator()(const std::string &a, const std::string &b) const noexcept
	{
		// The sizes are compared first, which settles most unequal pairs cheaply and also covers
		// strings with an embedded zero, where strcasecmp would stop.
		return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
	}
};

// The fixture schema, loaded once, with the keys of every case.
struct fixture {
	HPOOL_CTX *mem = nullptr;
	struct vrx_context *vrx = nullptr;
	struct dsdb_schema *schema = nullptr;
	std::vector<std::string> names; // kLookups names in random case
	std::vector<uint32_t> ids;      // kLookups ATTIDs
	// Both maps point at the schema's own records instead of copying them, which lets same_records
	// compare addresses. The pointers are good only as long as mem lives.
	std::unordered_map<std::string, const struct dsdb_attribute *, ci_hash, ci_equal> by_name;
	std::unordered_map<uint32_t, const struct dsdb_attribute *> by_id;

	// Any failure aborts, so a fixture that exists is complete. The order matters: prefix map,
	// records, accessors, then the keys drawn from the finished list.
	fixture()
	{
		mem = hpool_new(nullptr);
		vrx = vrx_init(mem, nullptr);
		schema = dsdb_new_schema(mem);
		if (schema == nullptr || !W_ERROR_IS_OK(dsdb_schema_pfm_new(schema, &schema->prefixmap)))
			abort();
		FILE *f = fopen(KORVI_SOURCE_DIR "/tests/dsdb_fixture/schema.ldif", "r");
		if (f == nullptr)
			abort();
		struct vrx_ldif *ldif;
		while ((ldif = vrx_ldif_read_file(vrx, f)) != nullptr) {
			if (!W_ERROR_IS_OK(dsdb_schema_set_el_from_vrx_msg(vrx, schema, ldif->msg)))
				abort();
			vrx_ldif_read_free(vrx, ldif);
		}
		fclose(f);
		// The accessors are set up after the last record is in. The override case asks vrx instead
		// of the schema, so the schema is tied to that context here.
		if (dsdb_setup_sorted_accessors(vrx, schema) != 0 || dsdb_reference_schema(vrx, schema, false) != 0)
			abort();
		std::vector<const struct dsdb_attribute *> all;
		for (const struct dsdb_attribute *a = schema->attributes; a != nullptr; a = a->next) {
			all.push_back(a);
			// emplace keeps the first record when a key repeats.
			by_name.emplace(a->lDAPDisplayName, a);
			by_id.emplace(a->attributeID_id, a);
		}
		// A fixed seed gives the same keys in each run over the same schema. The draws use a plain
		// modulo because the standard distributions may differ between libraries.
		std::mt19937 rng(4711);
		names.reserve(kLookups);
		ids.reserve(kLookups);
		for (size_t i = 0; i < kLookups; i++) {
			// Drawn with repetition, so one attribute can appear many times; the schema must hold
			// at least one.
			const struct dsdb_attribute *a = all[rng() % all.size()];
			std::string n = a->lDAPDisplayName;
			// One draw per character, its low bit choosing the case: an odd draw then an even one
			// turns cn into Cn.
			for (char &c : n)
				c = (rng() & 1) ? (char)toupper((unsigned char)c) : (char)tolower((unsigned char)c);
			names.push_back(std::move(n));
			// A separate draw, so names[i] and ids[i] usually belong to different attributes.
			ids.push_back(all[rng() % all.size()]->attributeID_id);
		}
	}
	~fixture() { hpool_free(mem); }
};

std::shared_ptr<fixture> the_fixture()
{
	// Loaded on the first call and shared by all three cases; the static pointer keeps it alive
	// until the program exits.
	static std::shared_ptr<fixture> f = std::make_shared<fixture>();
	return f;
}

// A side that looks every key up once and checks that each was found.
template <typename Keys, typename Find>
korvi::bench::side lookups(std::string name, std::shared_ptr<fixture> f, const Keys fixture::*keys, Find find)
{
	// The member pointer picks the key list, so the same loop times names and ATTIDs, and both
	// sides of a case walk the same keys in the same order.
	return self_timed(std::move(name), [f, keys, find] {
		double t0 = now();
		size_t found = 0;
		for (const auto &k : (*f).*keys)
			found += find(*f, k);
		double t = now() - t0;
		// Tested after the clock is read. Using the count also keeps the compiler from dropping
		// the lookups.
		if (found != kLookups)
			abort();
		return t;
	});
}

// Both sides must find the same record for every key.
template <typename Ours, typename Base>
std::string same_records(const std::shared_ptr<fixture> &f, Ours ours, Base base)
{
	// A sample of the first 1000 keys, compared by index. A null from our side fails even when the
	// map misses too, so two misses never pass as agreement.
	for (size_t i = 0; i < 1000; i++) {
		const void *o = ours(i), *b = base(i);
		if (o == nullptr || o != b)
			return "key " + std::to_string(i) + " differs";
	}
	return std::string();
}

pair_case name_case()
{
	auto f = the_fixture();
	pair_case c;
	// Our lookup may take up to twice the map's time.
	c.target = 2;
	c.min_sample = 0;
	// The check's lambdas take an index and return the record; the timed ones below take the key
	// itself and return only whether it was found.
	auto ours = [f](size_t i) {
		return (const void *)dsdb_attribute_by_lDAPDisplayName(f->schema, f->names[i].c_str());
	};
	auto base = [f](size_t i) {
		auto it = f->by_name.find(f->names[i]);
		return it == f->by_name.end() ? nullptr : (const void *)it->second;
	};
	c.check = [f, ours, base] { return same_records(f, ours, base); };
	c.ours = lookups("dsdb_attribute_by_lDAPDisplayName", f, &fixture::names,
	                 [](const fixture &x, const std::string &n) {
		                 return dsdb_attribute_by_lDAPDisplayName(x.schema, n.c_str()) != nullptr;
	                 });
	c.base = lookups("unordered_map (case-insensitive)", f, &fixture::names,
	                 [](const fixture &x, const std::string &n) { return x.by_name.find(n) != x.by_name.end(); });
	c.keep = f;
	return c;
}

pair_case id_case()
{
	auto f = the_fixture();
	pair_case c;
	// Measures 0.68-0.71x the map here; a lookup twice as slow misses 1x.
	c.target = 1;
	c.min_sample = 0;
	auto ours = [f](size_t i) { return (const void *)dsdb_attribute_by_attributeID_id(f->schema, f->ids[i]); };
	auto base = [f](size_t i) {
		auto it = f->by_id.find(f->ids[i]);
		return it == f->by_id.end() ? nullptr : (const void *)it->second;
	};
	c.check = [f, ours, base] { return same_records(f, ours, base); };
	c.ours = lookups("dsdb_attribute_by_attributeID_id", f, &fixture::ids, [](const fixture &x, uint32_t id) {
		return dsdb_attribute_by_attributeID_id(x.schema, id) != nullptr;
	});
	c.base = lookups("unordered_map", f, &fixture::ids,
	                 [](const fixture &x, uint32_t id) { return x.by_id.find(id) != x.by_id.end(); });
	c.keep = f;
	return c;
}

// What the database does for every attribute it handles: the installed
// override gives the handler entry. Reported only.
pair_case override_case()
{
	auto f = the_fixture();
	pair_case c;
	c.min_sample = 0;
	// This gives the handler entry, not the attribute record, so the map side has to return the
	// record's vrx_schema_attribute for the addresses to match.
	auto ours = [f](size_t i) { return (const void *)vrx_schema_attribute_by_name(f->vrx, f->names[i].c_str()); };
	auto base = [f](size_t i) {
		auto it = f->by_name.find(f->names[i]);
		return it == f->by_name.end() ? nullptr : (const void *)it->second->vrx_schema_attribute;
	};
	c.check = [f, ours, base] { return same_records(f, ours, base); };
	c.ours = lookups("vrx_schema_attribute_by_name (override)", f, &fixture::names,
	                 [](const fixture &x, const std::string &n) {
		                 return vrx_schema_attribute_by_name(x.vrx, n.c_str()) != nullptr;
	                 });
	c.base = lookups("unordered_map (case-insensitive)", f, &fixture::names,
	                 [](const fixture &x, const std::string &n) {
		                 auto it = x.by_name.find(n);
		                 // The handler pointer is read as well, so the map side also does the step
		                 // from record to handler.
		                 return it != x.by_name.end() && it->second->vrx_schema_attribute != nullptr;
	                 });
	c.keep = f;
	return c;
}

} // namespace

KORVI_BENCH_PAIR("dsdb/attribute_by_lDAPDisplayName", name_case);
KORVI_BENCH_PAIR("dsdb/attribute_by_attributeID_id", id_case);
KORVI_BENCH_PAIR("dsdb/handler_override", override_case);

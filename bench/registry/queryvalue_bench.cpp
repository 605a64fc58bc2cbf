// Querying a value of an open key with no change in between (the key's
// value cache is current, so no record is read) against fetching the key's
// values record from the database itself.
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <korvi/dbwrap.h>
#include <korvi/param_kx3.h>
#include <korvi/registry.h>

#include "bench/common/pair.h"
#include "registry/registry_internal.h"

namespace {

// The stored name of the key the fixture creates as HKLM\SOFTWARE\Bench, here in upper case and
// behind a prefix. The two spellings must change together, or the check finds no values record.
constexpr const char record_key[] = "KORVI_REGVAL\\HKLM\\SOFTWARE\\BENCH";

// The constructor returns early when a step fails, leaving ok false; the object still counts as
// built, so the destructor runs and clears up what was made.
struct fixture {
	std::string dir;
	HPOOL_CTX *mem = nullptr;
	struct registry_key *key = nullptr;
	bool ok = false;

	fixture()
	{
		// mkdtemp writes the final name over the X's, so this must be a writable array. dir is set
		// only on success, and an empty dir tells the destructor there is nothing to remove.
		char tmpl[] = "/tmp/korvi-regbench-XXXXXX";
		if (mkdtemp(tmpl) == nullptr) {
			return;
		}
		dir = tmpl;
		std::string state = dir + "/state";
		mkdir(state.c_str(), 0755);
		std::string conf = dir + "/smb.conf";
		FILE *f = fopen(conf.c_str(), "w");
		if (f == nullptr) {
			return;
		}
		fprintf(f, "[global]\n state directory = %s\n", state.c_str());
		fclose(f);
		mem = hpool_new(nullptr);
		struct security_token *admin = nullptr;
		uint32_t action = 0;
		// The order matters: the configuration names the state directory, so it is loaded before
		// the registry is opened, and the token must exist before the path is created with it.
		if (!lp_load_global(conf.c_str()) || !W_ERROR_IS_OK(registry_init_basic()) ||
		    !NT_STATUS_IS_OK(registry_create_admin_token(mem, &admin)) ||
		    !W_ERROR_IS_OK(
		            reg_create_path(mem, "HKLM\\SOFTWARE\\Bench", KEY_ALL_ACCESS, admin, &action, &key))) {
			return;
		}
		// Nine parameters of a share, as the configuration keeps them.
		for (int i = 0; i < 9; i++) {
			// For i = 5 this stores "/srv/share/value-5" under "parameter 5", the name both the
			// check and the timed query use.
			std::string name = "parameter " + std::to_string(i);
			std::string text = "/srv/share/value-" + std::to_string(i);
			if (!W_ERROR_IS_OK(reg_setvalue(key, name.c_str(), registry_value_sz(mem, text.c_str())))) {
				return;
			}
		}
		ok = true;
	}
	~fixture()
	{
		hpool_free(mem);
		if (!dir.empty()) {
			std::string cmd = "rm -rf '" + dir + "'";
			(void)system(cmd.c_str());
		}
	}
};

// The data of the named value inside a values record, or "" when absent.
std::string value_in_record(const KVF_DATA &rec, const char *name)
{
	HPOOL_CTX *tmp = hpool_new(nullptr);
	struct regval_ctr *ctr = nullptr;
	std::string out;
	if (W_ERROR_IS_OK(regval_ctr_init(tmp, &ctr))) {
		korvi::registry::unpack_values(ctr, rec.dptr, rec.dsize, "bench");
		struct regval_blob *v = regval_ctr_getvalue(ctr, name);
		if (v != nullptr) {
			// Copies by size, so zero bytes count too, and does so before tmp is freed with the
			// decoded values.
			out.assign((const char *)regval_data_p(v), regval_size(v));
		}
	}
	hpool_free(tmp);
	return out;
}

korvi::bench::pair_case queryvalue()
{
	auto fx = std::make_shared<fixture>();
	korvi::bench::pair_case c;
	c.kind = korvi::bench::ratio_kind::time;
	// Measures 0.27-0.28x here; a query twice as slow misses 0.4x.
	c.target = 0.4;
	// The lambdas hold only the raw pointer f; this reference keeps the fixture alive after the
	// function returns.
	c.keep = fx;
	fixture *f = fx.get();
	c.check = [f]() -> std::string {
		if (!f->ok) {
			return "the registry could not be set up";
		}
		struct registry_value *v = nullptr;
		if (!W_ERROR_IS_OK(reg_queryvalue(f->mem, f->key, "parameter 5", &v))) {
			return "reg_queryvalue failed";
		}
		KVF_DATA rec = {nullptr, 0};
		if (!NT_STATUS_IS_OK(
		            dbwrap_fetch_bystring(korvi::registry::regdb_handle(), f->mem, record_key, &rec))) {
			return "no values record";
		}
		std::string a((const char *)v->data.data, v->data.length);
		std::string b = value_in_record(rec, "parameter 5");
		hpool_free(v);
		hpool_free(rec.dptr);
		// Two empty strings would compare equal, and value_in_record gives "" for an absent value,
		// so an empty result is refused.
		return a == b && !a.empty() ? std::string() : "the value differs from the record's";
	};
	// Each pass frees its result, so f->mem does not grow with the number of calls.
	c.ours = korvi::bench::batch("reg_queryvalue", [f] {
		struct registry_value *v = nullptr;
		reg_queryvalue(f->mem, f->key, "parameter 5", &v);
		hpool_free(v);
	});
	// Only the fetch is timed: the record is not unpacked, so decoding adds nothing to the
	// baseline.
	c.base = korvi::bench::batch("dbwrap_fetch_bystring", [f] {
		KVF_DATA rec = {nullptr, 0};
		dbwrap_fetch_bystring(korvi::registry::regdb_handle(), f->mem, record_key, &rec);
		hpool_free(rec.dptr);
	});
	return c;
}

} // namespace

KORVI_BENCH_PAIR("registry/queryvalue_open_key", queryvalue);

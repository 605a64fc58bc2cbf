// dbwrap_fetch on the kvf back-end against kvf_fetch of the same keys on the
// same open file: 100,000 random 16-byte keys with 100-byte values, fetched
// in a shuffled order. Each side copies the value out and frees it again
// (ours into an allocator context, the engine's into malloc memory).
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <korvi/dbwrap.h>
#include <korvi/kvf.h>

#include "bench/common/pair.h"

namespace {

constexpr size_t N = 100000;
constexpr size_t KEY = 16, VAL = 100;

struct fixture {
	std::string dir;
	HPOOL_CTX *mem = nullptr;
	db_context *db = nullptr;
	struct kvf_wrap *wrap = nullptr;
	std::vector<std::string> keys;
	size_t next_ours = 0, next_base = 0;

	fixture()
	{
		char tmpl[] = "/tmp/korvi-bench-dbwrap-XXXXXX";
		dir = mkdtemp(tmpl);
		std::string path = dir + "/bench.kvf";
		mem = hpool_new(nullptr);
		db = db_open_kvf(mem, path.c_str(), 100003, 0, O_RDWR | O_CREAT, 0600, DBWRAP_LOCK_ORDER_NONE, 0);
		// The same name in the same process: the engine's handle is the
		// very one the wrapper uses.
		wrap = kvf_wrap_open(mem, path.c_str(), 0, 0, O_RDWR, 0);
		std::mt19937_64 rng(42);
		keys.resize(N);
		std::string value(VAL, 'v');
		for (size_t i = 0; i < VAL; i++) {
			value[i] = (char)('a' + i % 26);
		}
		for (auto &k : keys) {
			k.resize(KEY);
			for (size_t i = 0; i < KEY; i += 8) {
				uint64_t r = rng();
				memcpy(&k[i], &r, 8);
			}
			kvf_store(wrap->kvf, data(k), data(value), KVF_STORE_REPLACE);
		}
		std::shuffle(keys.begin(), keys.end(), rng);
	}
	~fixture()
	{
		std::string path = dir + "/bench.kvf";
		hpool_free(mem);
		unlink(path.c_str());
		unlink((path + "_AL").c_str());
		rmdir(dir.c_str());
	}
	static KVF_DATA data(const std::string &s) { return KVF_DATA{(unsigned char *)s.data(), s.size()}; }
};

korvi::bench::pair_case fetch_case()
{
	auto f = std::make_shared<fixture>();
	korvi::bench::pair_case c;
	c.target = 1.2;
	c.keep = f;
	c.check = [f]() -> std::string {
		for (size_t i = 0; i < N; i += 97) {
			KVF_DATA key = fixture::data(f->keys[i]);
			KVF_DATA ours = {nullptr, 0};
			if (!NT_STATUS_IS_OK(dbwrap_fetch(f->db, f->mem, key, &ours))) {
				return "dbwrap_fetch failed for key " + std::to_string(i);
			}
			KVF_DATA base = kvf_fetch(f->wrap->kvf, key);
			bool same =
			        base.dptr && base.dsize == ours.dsize && memcmp(base.dptr, ours.dptr, ours.dsize) == 0;
			free(base.dptr);
			hpool_free(ours.dptr);
			if (!same) {
				return "values differ for key " + std::to_string(i);
			}
		}
		return {};
	};
	c.ours = korvi::bench::batch("dbwrap_fetch", [f] {
		KVF_DATA v = {nullptr, 0};
		dbwrap_fetch(f->db, f->mem, fixture::data(f->keys[f->next_ours++ % N]), &v);
		hpool_free(v.dptr);
	});
	c.base = korvi::bench::batch("kvf_fetch", [f] {
		KVF_DATA v = kvf_fetch(f->wrap->kvf, fixture::data(f->keys[f->next_base++ % N]));
		free(v.dptr);
	});
	return c;
}

} // namespace

KORVI_BENCH_PAIR("dbwrap/fetch_kvf", fetch_case);

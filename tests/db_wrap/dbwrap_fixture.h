// Shared pieces of the wrapper tests: string views as KVF_DATA, a fetch that
// gives a string, a dump of a database into a std::map, and the back-ends
// to run a test over.
#pragma once

#include <fcntl.h>

#include <map>
#include <string>

#include <gtest/gtest.h>
#include <korvi/dbwrap.h>
#include <korvi/kvf_util.h>

#include "common/temp_dir.h"

namespace dbwtest {

inline KVF_DATA d(const std::string &s)
{
	return KVF_DATA{(unsigned char *)s.data(), s.size()};
}

inline std::string str(KVF_DATA v)
{
	return v.dsize ? std::string((const char *)v.dptr, v.dsize) : std::string();
}

// The value, or "<none>" with the failing status in *status.
inline std::string fetch(db_context *db, const std::string &k, NTSTATUS *status = nullptr)
{
	HPOOL_CTX *mem = hpool_new(nullptr);
	KVF_DATA v = {nullptr, 0};
	NTSTATUS st = dbwrap_fetch(db, mem, d(k), &v);
	std::string r = NT_STATUS_IS_OK(st) ? str(v) : std::string("<none>");
	hpool_free(mem);
	if (status) {
		*status = st;
	}
	return r;
}

inline NTSTATUS store(db_context *db, const std::string &k, const std::string &v, int flag = 0)
{
	return dbwrap_store(db, d(k), d(v), flag);
}

inline std::map<std::string, std::string> dump(db_context *db)
{
	std::map<std::string, std::string> m;
	NTSTATUS st = dbwrap_traverse_read(
	        db,
	        [](db_record *rec, void *p) {
		        (*(std::map<std::string, std::string> *)p)[str(dbwrap_record_get_key(rec))] =
		                str(dbwrap_record_get_value(rec));
		        return 0;
	        },
	        &m, nullptr);
	EXPECT_TRUE(NT_STATUS_IS_OK(st));
	return m;
}

enum class backend {
	kvf,
	rbt,
	cache
};

inline const char *backend_name(backend b)
{
	switch (b) {
	case backend::kvf:
		return "kvf";
	case backend::rbt:
		return "rbt";
	case backend::cache:
		return "cache";
	}
	return "?";
}

// A database of the chosen kind under its own memory context; the kvf file
// (also behind the cache) lives in a scratch directory and keeps a sequence
// number, so that the cache sees changes.
class DbwrapTest : public ::testing::Test {
protected:
	korvi::test::temp_dir dir{"dbwrap"};
	HPOOL_CTX *mem = hpool_named_const(nullptr, 0, "dbwrap test");
	~DbwrapTest() override { hpool_free(mem); }

	db_context *open_kvf(const std::string &name = "t.kvf", int kvf_flags = KVF_KEEP_SEQUENCE,
	                     dbwrap_lock_order lo = DBWRAP_LOCK_ORDER_NONE)
	{
		return db_open_kvf(mem, dir.file(name).c_str(), 131, kvf_flags, O_RDWR | O_CREAT, 0600, lo, 0);
	}
	db_context *open(backend b)
	{
		switch (b) {
		case backend::kvf:
			return open_kvf();
		case backend::rbt:
			return db_open_rbt(mem);
		case backend::cache:
			return db_open_cache(mem, open_kvf());
		}
		return nullptr;
	}
};

} // namespace dbwtest

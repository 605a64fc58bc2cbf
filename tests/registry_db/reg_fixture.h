// A registry in a scratch state directory: the configuration points the
// state directory there, the database starts closed, and the raw records of
// "registry.kvf" can be read and written through a handle of the test's own
// while the registry has the file closed.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include <korvi/dbwrap.h>
#include <korvi/kvf_util.h>
#include <korvi/param_kx3.h>
#include <korvi/registry.h>
#include <korvi/status.h>

#include "common/temp_dir.h"
#include "registry/registry_internal.h"

namespace korvi::test {

inline void close_registry()
{
	while (korvi::registry::regdb_refcount() > 0) {
		regdb_close();
	}
}

class RegistryFixture : public ::testing::Test {
protected:
	temp_dir dir{"registry"};
	HPOOL_CTX *mem = hpool_new(nullptr);

	void SetUp() override
	{
		close_registry();
		std::string conf = dir.write("smb.conf", "[global]\n state directory = " + dir.file("state") + "\n");
		ASSERT_TRUE(lp_load_global(conf.c_str()));
		mkdir(dir.file("state").c_str(), 0755);
	}
	void TearDown() override
	{
		close_registry();
		hpool_free(mem);
	}
	std::string db_path() const { return dir.file("state/registry.kvf"); }

	db_context *open_raw(HPOOL_CTX *ctx)
	{
		return db_open_kvf(ctx, db_path().c_str(), 0, KVF_KEEP_SEQUENCE, O_RDWR | O_CREAT, 0600,
		                   DBWRAP_LOCK_ORDER_NONE, 0);
	}
	// Every record: key without its NUL -> value bytes.
	std::map<std::string, std::string> records()
	{
		HPOOL_CTX *ctx = hpool_new(nullptr);
		db_context *db = open_raw(ctx);
		std::map<std::string, std::string> m;
		EXPECT_NE(db, nullptr);
		if (db != nullptr) {
			dbwrap_traverse_read(
			        db,
			        [](db_record *rec, void *p) {
				        KVF_DATA k = dbwrap_record_get_key(rec), v = dbwrap_record_get_value(rec);
				        size_t klen = k.dsize > 0 && k.dptr[k.dsize - 1] == 0 ? k.dsize - 1 : k.dsize;
				        (*(std::map<std::string, std::string> *)p)[std::string((char *)k.dptr, klen)] =
				                std::string((char *)v.dptr, v.dsize);
				        return 0;
			        },
			        &m, nullptr);
		}
		hpool_free(ctx);
		return m;
	}
	void write_raw(const std::map<std::string, std::string> &recs)
	{
		HPOOL_CTX *ctx = hpool_new(nullptr);
		db_context *db = open_raw(ctx);
		ASSERT_NE(db, nullptr);
		for (const auto &[k, v] : recs) {
			ASSERT_TRUE(NT_STATUS_IS_OK(dbwrap_store_bystring(
			        db, k.c_str(), make_kvf_data(v.data(), v.size()), KVF_STORE_REPLACE)));
		}
		hpool_free(ctx);
	}
};

// A subkey list or values record from its parts.
inline std::string le32(uint32_t v)
{
	std::string s(4, '\0');
	for (int i = 0; i < 4; i++) {
		s[i] = (char)(v >> (8 * i));
	}
	return s;
}

inline std::string subkey_list(std::initializer_list<std::string> names)
{
	std::string s = le32((uint32_t)names.size());
	for (const auto &n : names) {
		s += n;
		s += '\0';
	}
	return s;
}

inline std::string utf16z(const std::string &ascii)
{
	std::string s;
	for (char c : ascii) {
		s += c;
		s += '\0';
	}
	return s + std::string(2, '\0');
}

} // namespace korvi::test

#include <korvi/security.h>

namespace korvi::test {

// A token of the given SIDs and, optionally, the disk-operator privilege.
inline struct security_token *make_token(HPOOL_CTX *mem, std::initializer_list<const struct dom_sid *> sids,
                                         bool disk_operator)
{
	auto *t = hpool_zero(mem, struct security_token);
	for (const struct dom_sid *sid : sids) {
		EXPECT_TRUE(NT_STATUS_IS_OK(add_sid_to_array(t, sid, &t->sids, &t->num_sids)));
	}
	if (disk_operator) {
		security_token_set_privilege(t, SEC_PRIV_DISK_OPERATOR);
	}
	return t;
}

// A self-relative descriptor of one ACE.
inline struct security_descriptor *one_ace_sd(HPOOL_CTX *mem, const struct dom_sid *sid, enum security_ace_type type,
                                              uint32_t mask)
{
	struct security_ace ace;
	init_sec_ace(&ace, sid, type, mask, 0);
	struct security_acl *acl = make_sec_acl(mem, SECURITY_ACL_REVISION_NT4, 1, &ace);
	size_t len = 0;
	return make_sec_desc(mem, SECURITY_DESCRIPTOR_REVISION_1, SEC_DESC_SELF_RELATIVE, nullptr, nullptr, nullptr,
	                     acl, &len);
}

} // namespace korvi::test

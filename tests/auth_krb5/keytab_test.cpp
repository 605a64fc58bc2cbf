// Keytab maintenance for an account: principal lists, kvno pruning, the
// update and the private memory keytab.
#include <gtest/gtest.h>

#include <korvi/hpool.h>
#include <korvi/krb5_util.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "common/alloc_fail.h"
#include "common/temp_dir.h"

namespace {

struct Keytab : ::testing::Test {
	krb5_context ctx = nullptr;
	HPOOL_CTX *mem = nullptr;
	korvi::test::temp_dir dir{"krb5-keytab"};
	std::string name;

	void SetUp() override
	{
		ASSERT_EQ(krb5_init_context(&ctx), 0);
		mem = hpool_new(nullptr);
		name = "FILE:" + dir.path() + "/kt";
	}
	void TearDown() override
	{
		hpool_free(mem);
		krb5_free_context(ctx);
	}

	void add(const char *principal, krb5_kvno kvno)
	{
		krb5_keytab kt;
		ASSERT_EQ(krb5_kt_resolve(ctx, name.c_str(), &kt), 0);
		krb5_keytab_entry e{};
		ASSERT_EQ(krb5_parse_name(ctx, principal, &e.principal), 0);
		e.vno = kvno;
		uint8_t bytes[16] = {1};
		ASSERT_EQ(krb5_keyblock_init(ctx, ENCTYPE_ARCFOUR_HMAC, bytes, 16, &e.keyblock), 0);
		ASSERT_EQ(krb5_kt_add_entry(ctx, kt, &e), 0);
		krb5_kt_free_entry(ctx, &e);
		krb5_kt_close(ctx, kt);
	}

	// "principal/kvno/type" of every entry.
	std::multiset<std::string> entries(const std::string &kt_name)
	{
		std::multiset<std::string> out;
		krb5_keytab kt;
		EXPECT_EQ(krb5_kt_resolve(ctx, kt_name.c_str(), &kt), 0);
		krb5_kt_cursor c;
		krb5_keytab_entry e;
		if (krb5_kt_start_seq_get(ctx, kt, &c) == 0) {
			while (krb5_kt_next_entry(ctx, kt, &e, &c) == 0) {
				char *n = nullptr;
				krb5_unparse_name(ctx, e.principal, &n);
				out.insert(std::string(n) + "/" + std::to_string(e.vno) + "/" +
				           std::to_string(e.keyblock.keytype));
				krb5_xfree(n);
				krb5_kt_free_entry(ctx, &e);
			}
			krb5_kt_end_seq_get(ctx, kt, &c);
		}
		krb5_kt_close(ctx, kt);
		return out;
	}

	krb5_error_code prune(const char *principal, krb5_kvno kvno, bool *found)
	{
		krb5_keytab kt;
		EXPECT_EQ(krb5_kt_resolve(ctx, name.c_str(), &kt), 0);
		krb5_principal p;
		EXPECT_EQ(krb5_parse_name(ctx, principal, &p), 0);
		const char *err = nullptr;
		krb5_error_code ret = smb_krb5_remove_obsolete_keytab_entries(mem, ctx, kt, 1, &p, kvno, found, &err);
		krb5_free_principal(ctx, p);
		krb5_kt_close(ctx, kt);
		return ret;
	}
};

TEST_F(Keytab, PrincipalsArray)
{
	const char *spns[] = {"host/a.korvi.test@KORVI.TEST", "cifs/a.korvi.test"};
	struct {
		const char *account;
		const char *realm;
		uint32_t num_spns;
		krb5_error_code want;
		std::vector<std::string> names;
	} cases[] = {
	        {"", "KORVI.TEST", 2, 0, {"host/a.korvi.test@KORVI.TEST", "cifs/a.korvi.test@"}},
	        {"a$", "KORVI.TEST", 1, 0, {"host/a.korvi.test@KORVI.TEST", "a$@KORVI.TEST"}},
	        {"a$", nullptr, 0, EINVAL, {}},
	        {nullptr, "KORVI.TEST", 0, EINVAL, {}},
	};
	for (const auto &c : cases) {
		uint32_t n = 0;
		krb5_principal *ps = nullptr;
		const char *err = nullptr;
		ASSERT_EQ(
		        smb_krb5_create_principals_array(mem, ctx, c.account, c.realm, c.num_spns, spns, &n, &ps, &err),
		        c.want);
		if (c.want != 0) {
			EXPECT_NE(err, nullptr);
			continue;
		}
		ASSERT_EQ(n, c.names.size());
		for (uint32_t i = 0; i < n; i++) {
			char *s = nullptr;
			krb5_unparse_name(ctx, ps[i], &s);
			// A principal without a realm takes the library's default one.
			std::string want = c.names[i];
			if (want.back() == '@') {
				char *dflt = nullptr;
				krb5_get_default_realm(ctx, &dflt);
				want += dflt;
				krb5_xfree(dflt);
			}
			EXPECT_EQ(s, want);
			krb5_xfree(s);
			krb5_free_principal(ctx, ps[i]);
		}
	}
}

TEST_F(Keytab, PrincipalsArrayUnderAllocationFailures)
{
	const char *spns[] = {"host/a.korvi.test@KORVI.TEST"};
	korvi::test::run_alloc_failures([&](HPOOL_CTX *m) {
		uint32_t n = 0;
		krb5_principal *ps = nullptr;
		const char *err = nullptr;
		if (smb_krb5_create_principals_array(m, ctx, "a$", "KORVI.TEST", 1, spns, &n, &ps, &err) != 0) {
			return false;
		}
		for (uint32_t i = 0; i < n; i++) {
			krb5_free_principal(ctx, ps[i]);
		}
		return true;
	});
}

TEST_F(Keytab, PruningKeepsThePreviousKvnoOnly)
{
	for (krb5_kvno v : {4, 5, 6}) {
		add("a$@KORVI.TEST", v);
	}
	add("other@KORVI.TEST", 4);
	bool found = false;
	ASSERT_EQ(prune("a$@KORVI.TEST", 6, &found), 0);
	EXPECT_TRUE(found);
	EXPECT_EQ(entries(name), (std::multiset<std::string>{"a$@KORVI.TEST/5/23", "other@KORVI.TEST/4/23"}));

	// Eight bits of kvno: 257 keeps 0 and 256 (both "0" in 8 bits).
	std::string n2 = "FILE:" + dir.path() + "/kt2";
	name = n2;
	for (krb5_kvno v : {0, 256, 257, 1}) {
		add("b$@KORVI.TEST", v);
	}
	ASSERT_EQ(prune("b$@KORVI.TEST", 257, &found), 0);
	EXPECT_TRUE(found);
	EXPECT_EQ(entries(name), (std::multiset<std::string>{"b$@KORVI.TEST/0/23", "b$@KORVI.TEST/256/23"}));

	// A keytab that does not exist yet has nothing to prune.
	name = "FILE:" + dir.path() + "/none";
	found = true;
	EXPECT_EQ(prune("b$@KORVI.TEST", 3, &found), 0);
	EXPECT_FALSE(found);
}

TEST_F(Keytab, UpdateAddsNewAndOldKeys)
{
	const char *spns[] = {"host/a.korvi.test@KORVI.TEST"};
	const char *err = nullptr;
	ASSERT_EQ(smb_krb5_update_keytab(mem, ctx, name.c_str(), "a$", "korvi.test", spns, 1, "a$@KORVI.TEST", "new",
	                                 "old", 3, 0x18, false, nullptr, &err),
	          0)
	        << (err != nullptr ? err : "");
	std::multiset<std::string> want;
	for (const char *p : {"host/a.korvi.test@KORVI.TEST", "a$@KORVI.TEST"}) {
		for (int kv : {3, 2}) {
			for (int t : {17, 18}) {
				want.insert(std::string(p) + "/" + std::to_string(kv) + "/" + std::to_string(t));
			}
		}
	}
	EXPECT_EQ(entries(name), want);

	// The next secret: kvno 2 goes, 3 stays as the previous one, 4 comes in.
	ASSERT_EQ(smb_krb5_update_keytab(mem, ctx, name.c_str(), "a$", "KORVI.TEST", spns, 1, "a$@KORVI.TEST", "newer",
	                                 "new", 4, 0x04, false, nullptr, &err),
	          0);
	want.clear();
	for (const char *p : {"host/a.korvi.test@KORVI.TEST", "a$@KORVI.TEST"}) {
		want.insert(std::string(p) + "/3/17");
		want.insert(std::string(p) + "/3/18");
		want.insert(std::string(p) + "/4/23");
	}
	EXPECT_EQ(entries(name), want);

	// Delete-only leaves just the previous version.
	ASSERT_EQ(smb_krb5_update_keytab(mem, ctx, name.c_str(), "a$", "KORVI.TEST", spns, 1, "a$@KORVI.TEST", "x",
	                                 nullptr, 4, 0x1F, true, nullptr, &err),
	          0);
	EXPECT_EQ(entries(name).size(), 4u);

	EXPECT_EQ(smb_krb5_update_keytab(mem, ctx, nullptr, "a$", "R", nullptr, 0, "a$@R", "x", nullptr, 1, 0x1F, false,
	                                 nullptr, &err),
	          ENOENT);
	EXPECT_EQ(smb_krb5_update_keytab(mem, ctx, name.c_str(), "a$", "R", nullptr, 0, nullptr, "x", nullptr, 1, 0x1F,
	                                 false, nullptr, &err),
	          EINVAL);
	EXPECT_STREQ(err, "No saltPrincipal provided");
}

// A count whose principal total does not fit, or a count without its list,
// is refused before anything is read or made.
TEST_F(Keytab, CountsThatDoNotFitAreRefused)
{
	const char *spns[] = {"host/a.korvi.test@KORVI.TEST"};
	uint32_t n = 7;
	krb5_principal *ps = nullptr;
	const char *err = nullptr;
	EXPECT_EQ(smb_krb5_create_principals_array(mem, ctx, "a$", "KORVI.TEST", UINT32_MAX, spns, &n, &ps, &err),
	          EINVAL);
	EXPECT_NE(err, nullptr);
	EXPECT_EQ(n, 7u);
	EXPECT_EQ(ps, nullptr);
	err = nullptr;
	EXPECT_EQ(smb_krb5_create_principals_array(mem, ctx, "a$", "KORVI.TEST", 2, nullptr, &n, &ps, &err), EINVAL);
	EXPECT_NE(err, nullptr);

	for (int count : {-1, INT32_MIN}) {
		err = nullptr;
		EXPECT_EQ(smb_krb5_update_keytab(mem, ctx, name.c_str(), "a$", "KORVI.TEST", spns, count,
		                                 "a$@KORVI.TEST", "x", nullptr, 1, 0x1F, false, nullptr, &err),
		          EINVAL);
		EXPECT_NE(err, nullptr);
	}
	EXPECT_EQ(smb_krb5_update_keytab(mem, ctx, name.c_str(), "a$", "KORVI.TEST", nullptr, 1, "a$@KORVI.TEST", "x",
	                                 nullptr, 1, 0x1F, false, nullptr, &err),
	          EINVAL);
	EXPECT_TRUE(entries(name).empty());
}

TEST_F(Keytab, MemoryKeytabCopiesToFileWithoutTheSecret)
{
	krb5_keytab kt = nullptr;
	const char *kt_name = nullptr;
	ASSERT_EQ(smb_krb5_create_memory_keytab(mem, ctx, "pw1", "alice", "korvi.test", "alice@KORVI.TEST", 1, &kt,
	                                        &kt_name),
	          0);
	ASSERT_NE(kt_name, nullptr);
	EXPECT_EQ(strlen(kt_name), 23u);
	EXPECT_EQ(std::string(kt_name).rfind("MEMORY:", 0), 0u);
	std::multiset<std::string> want;
	for (int t : {1, 3, 23, 17, 18}) {
		want.insert("alice@KORVI.TEST/1/" + std::to_string(t));
	}
	EXPECT_EQ(entries(kt_name), want);

	ASSERT_EQ(kt_copy(ctx, kt_name, name.c_str()), 0);
	EXPECT_EQ(entries(name), want);
	std::string bytes = dir.read("kt");
	EXPECT_EQ(bytes.find("pw1"), std::string::npos);
	krb5_kt_close(ctx, kt);
}

} // namespace

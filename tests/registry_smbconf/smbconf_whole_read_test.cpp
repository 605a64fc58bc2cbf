// The registry back-end's whole-configuration read from the store's records
// in place, against the generic read (a key handle and value container per
// share): a table of stores, each read both ways under the store's lock,
// must give the same status, shares, parameters, order and texts, also when
// every allocation of the read fails in turn.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <korvi/param_kx3.h>
#include <korvi/registry.h>
#include <korvi/security.h>
#include <korvi/smbconf.h>

#include "common/alloc_fail.h"
#include "common/log_capture.h"
#include "hpool/hpool_internal.h"
#include "registry/smbconf_backends.h"
#include "registry_db/reg_fixture.h"
#include "smbconf_fixture.h"

using korvi::test::le32;
using korvi::test::subkey_list;
using korvi::test::utf16z;
using smbconf_test::ctx_ptr;

namespace {

// A value as the values record holds it.
struct raw_value {
	std::string name;
	uint32_t type;
	std::string data;
};

std::string values_record(const std::vector<raw_value> &values, uint32_t count)
{
	std::string s = le32(count);
	for (const auto &v : values)
		s += v.name + std::string(1, '\0') + le32(v.type) + le32((uint32_t)v.data.size()) + v.data;
	return s;
}

std::string values_record(const std::vector<raw_value> &values)
{
	return values_record(values, (uint32_t)values.size());
}

std::string utf16_multi(std::initializer_list<const char *> list)
{
	std::string out;
	for (const char *s : list)
		out += utf16z(s);
	return out + std::string(2, '\0');
}

// The status and every share as "name|n=v;..." lines.
std::string dump(sbcErr err, uint32_t n, struct smbconf_service **all)
{
	std::string out = sbcErrorString(err);
	if (!SBC_ERROR_IS_OK(err))
		return out;
	for (uint32_t i = 0; i < n; i++)
		out += "\n" + std::string(all[i]->name) + "|" + smbconf_test::params_of(all[i]);
	return out;
}

class SmbconfWholeRead : public korvi::test::RegistryFixture {
public:
	// The cases' fill steps build their stores through these.
	const char *conf_path = "HKLM\\SOFTWARE\\Korvi\\smbconf";
	const char *record_prefix = "HKLM\\SOFTWARE\\KORVI\\SMBCONF";
	ctx_ptr c;

	void open(const char *path = nullptr)
	{
		if (path != nullptr)
			conf_path = path;
		struct smbconf_ctx *p = nullptr;
		ASSERT_EQ(smbconf_init_reg(nullptr, &p, conf_path), SBC_ERR_OK);
		c.reset(p);
	}
	void create(const char *share, std::initializer_list<std::pair<const char *, const char *>> params)
	{
		ASSERT_EQ(smbconf_create_share(c.get(), share), SBC_ERR_OK) << share;
		for (const auto &[name, value] : params)
			ASSERT_EQ(smbconf_set_parameter(c.get(), share, name, value), SBC_ERR_OK) << share << " " << name;
	}
	// A record written straight into the store, under its normalised key.
	void put_record(const std::string &key, const std::string &data)
	{
		ASSERT_TRUE(NT_STATUS_IS_OK(dbwrap_store_bystring(korvi::registry::regdb_handle(), key.c_str(),
		                                                  make_kvf_data(data.data(), data.size()),
		                                                  KVF_STORE_REPLACE)));
	}
	void put_values(const std::string &share_upper, const std::string &record)
	{
		put_record("KORVI_REGVAL\\" + std::string(record_prefix) + "\\" + share_upper, record);
	}
	void put_value(const char *share, const char *name, uint32_t type, const std::string &data)
	{
		struct security_token *token = nullptr;
		ASSERT_TRUE(NT_STATUS_IS_OK(registry_create_admin_token(mem, &token)));
		struct registry_key *key = nullptr;
		std::string path = std::string(conf_path) + "\\" + share;
		ASSERT_TRUE(W_ERROR_IS_OK(reg_open_path(mem, path.c_str(), KEY_ALL_ACCESS, token, &key)));
		struct registry_value v = {type, {(uint8_t *)data.data(), data.size()}};
		ASSERT_TRUE(W_ERROR_IS_OK(reg_setvalue(key, name, &v)));
		hpool_free(key);
	}

	// The generic read, under the same lock the configuration read takes.
	std::string generic()
	{
		HPOOL_CTX *m = hpool_new(nullptr);
		uint32_t n = 0;
		struct smbconf_service **all = nullptr;
		bool locked = korvi::registry::read_all_begin();
		sbcErr err = korvi::smbconf::read_config_by_shares(c.get(), m, &n, &all);
		if (locked)
			korvi::registry::read_all_end();
		EXPECT_TRUE(locked);
		std::string out = dump(err, n, all);
		hpool_free(m);
		return out;
	}
	// The read in place; "<generic>" when it handed the read back.
	std::string in_place(HPOOL_CTX *m, sbcErr *status = nullptr)
	{
		uint32_t n = 0;
		struct smbconf_service **all = nullptr;
		sbcErr err = SBC_ERR_OK;
		bool locked = korvi::registry::read_all_begin();
		bool handled = korvi::smbconf::reg_read_config(c.get(), m, &n, &all, &err);
		if (locked)
			korvi::registry::read_all_end();
		EXPECT_TRUE(locked);
		if (status != nullptr)
			*status = err;
		return handled ? dump(err, n, all) : "<generic>";
	}
	std::string in_place()
	{
		HPOOL_CTX *m = hpool_new(nullptr);
		std::string out = in_place(m);
		hpool_free(m);
		return out;
	}
	std::string get_config()
	{
		HPOOL_CTX *m = hpool_new(nullptr);
		uint32_t n = 0;
		struct smbconf_service **all = nullptr;
		sbcErr err = smbconf_get_config(c.get(), m, &n, &all);
		std::string out = dump(err, n, all);
		hpool_free(m);
		return out;
	}
	// Both ways agree, and the public call gives the same; the result.
	std::string agreed()
	{
		std::string slow = generic();
		EXPECT_EQ(in_place(), slow);
		EXPECT_EQ(get_config(), slow);
		return slow;
	}
};

struct store_case {
	const char *name;
	void (*fill)(SmbconfWholeRead *t);
	// A line the result must hold ("" for none): the case builds what it
	// means to.
	const char *expect;
};

const store_case kCases[] = {
        {"empty", [](SmbconfWholeRead *) {}, "SBC_ERR_OK"},
        {"globals only",
         [](SmbconfWholeRead *t) {
	         t->create("global", {{"workgroup", "WG"}, {"realm", "R.EXAMPLE"}});
	         const char *inc[] = {"/etc/a.conf", "/etc/b.conf"};
	         ASSERT_EQ(smbconf_set_global_includes(t->c.get(), 2, inc), SBC_ERR_OK);
         },
         "global|workgroup=WG;realm=R.EXAMPLE;include=/etc/a.conf;include=/etc/b.conf;"},
        {"many shares, global created last and named in capitals",
         [](SmbconfWholeRead *t) {
	         for (int i = 0; i < 60; i++) {
		         std::string name = "share" + std::to_string(i), path = "/srv/" + std::to_string(i);
		         t->create(name.c_str(), {{"path", path.c_str()}, {"comment", name.c_str()}});
		         if (i % 7 == 0) {
			         const char *inc[] = {"/etc/inc.conf"};
			         ASSERT_EQ(smbconf_set_includes(t->c.get(), name.c_str(), 1, inc), SBC_ERR_OK);
		         }
	         }
	         t->create("empty share", {});
	         t->create("GLOBAL", {{"workgroup", "W"}});
         },
         "global|workgroup=W;"},
        {"values of other types",
         [](SmbconfWholeRead *t) {
	         t->create("s", {});
	         t->put_value("s", "max connections", REG_DWORD, std::string("\xff\xff\xff\xff", 4));
	         t->put_value("s", "guest ok", REG_DWORD, std::string("\x01\x02", 2));
	         t->put_value("s", "comment", REG_MULTI_SZ, utf16_multi({"a", "b"}));
	         t->put_value("s", "valid users", REG_MULTI_SZ, std::string("\x61", 1));
	         t->put_value("s", "path", REG_BINARY, std::string("\x01\x02\x03", 3));
	         t->put_value("s", "browseable", REG_QWORD, std::string(8, '\0'));
	         t->put_value("s", "read only", REG_NONE, "");
	         t->put_value("s", "create mask", REG_EXPAND_SZ, utf16z("0%x%"));
	         t->put_value("s", "directory mask", REG_SZ, "");
	         t->put_value("s", "force user", REG_SZ, std::string("u", 1));
	         t->put_value("s", "force group", REG_SZ, std::string("g\0r\0", 4)); // no terminator
	         t->put_value("s", "printer name", REG_SZ, std::string("p\0\0\0junk", 8));
	         t->put_value("s", "preexec", REG_SZ, std::string("\x00\xd8\x00\x00", 4)); // lone surrogate
	         t->put_value("s", "postexec", REG_SZ, std::string("\xe9\x00\xac\x20\x3d\xd8\x00\xde\x00\x00", 10));
	         t->put_value("s", "no such parameter", REG_SZ, utf16z("x"));
	         t->put_value("s", "includes", REG_SZ, utf16z("not a list"));
	         t->create("m", {{"path", "/m"}});
	         t->put_value("m", "includes", REG_BINARY, "xy");
	         t->create("n", {{"path", "/n"}});
	         t->put_value("n", "includes", REG_MULTI_SZ, utf16_multi({"/one", "/two"}));
         },
         "s|max connections=-1;guest ok=<null>;comment=\"a\" \"b\" ;valid users=<null>;path=binary (3 bytes);"
         "browseable=<unprintable>;read only=<unprintable>;create mask=0%x%;directory mask=;force user=;"
         "force group=gr;printer name=p;preexec=<null>;postexec=\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80;"},
        {"an include list that does not decode fails the read",
         [](SmbconfWholeRead *t) {
	         t->create("s", {{"path", "/s"}});
	         t->put_value("s", "includes", REG_MULTI_SZ, std::string("\x00\xd8\x00\x00\x00\x00", 6));
         },
         "SBC_ERR_NOMEM"},
        {"odd names and cases",
         [](SmbconfWholeRead *t) {
	         t->create("Caf\xc3\xa9 Share", {{"path", "/c"}});
	         t->create("MiXeD", {{"path", "/x"}});
	         t->create("sp ace", {});
	         // Repeats of a name: the later one wins, at the end, and names
	         // compare ignoring case beyond ASCII too. "[" and "{" differ by
	         // the case bit but are no letters; a long s and a dotless i are
	         // names of their own.
	         t->put_values("SP ACE", values_record({{"path", REG_SZ, utf16z("/first")},
	                                                {"comment", REG_SZ, utf16z("c")},
	                                                {"PATH", REG_SZ, utf16z("/second")},
	                                                {"x:a[", REG_SZ, utf16z("1")},
	                                                {"x:a{", REG_SZ, utf16z("2")},
	                                                {"browseable", REG_SZ, utf16z("yes")},
	                                                {"brow\xc5\xbf" "eable", REG_SZ, utf16z("no")},
	                                                {"x:caf\xc3\xa9", REG_SZ, utf16z("1")},
	                                                {"\xc4\xb1ncludes", REG_MULTI_SZ, utf16_multi({"/dotless"})},
	                                                {"Comment", REG_SZ, utf16z("C2")},
	                                                {"x:CAF\xc3\x89", REG_SZ, utf16z("2")},
	                                                {"x:param", REG_SZ, utf16z("v")}}));
	         // A refused name where the share before had an include entry.
	         t->create("inc1", {{"path", "/1"}});
	         const char *inc[] = {"/i.conf"};
	         ASSERT_EQ(smbconf_set_includes(t->c.get(), "inc1", 1, inc), SBC_ERR_OK);
	         t->create("inc2", {});
	         t->put_values("INC2", values_record({{"path", REG_SZ, utf16z("/2")}, {"include", REG_SZ, utf16z("x")}}));
         },
         "sp ace|PATH=/second;x:a[=1;x:a{=2;browseable=yes;Comment=C2;x:CAF\xc3\x89=2;x:param=v;"},
        {"corrupt values records keep the values they hold",
         [](SmbconfWholeRead *t) {
	         for (const char *s : {"a", "b", "c", "d", "e", "f", "g"})
		         t->create(s, {{"path", "/p"}});
	         std::string two = values_record({{"path", REG_SZ, utf16z("/a")}, {"comment", REG_SZ, utf16z("c")}});
	         t->put_values("A", values_record({{"path", REG_SZ, utf16z("/a")}}, 5)); // promises more
	         t->put_values("B", two.substr(0, two.size() - 3));                     // data cut short
	         t->put_values("C", two.substr(0, 4 + 5 + 4));                          // type cut short
	         t->put_values("D", le32(1) + "path");                                  // name without NUL
	         t->put_values("E", "");
	         t->put_values("F", std::string("\x01\x00\x00", 3));
	         t->put_values("G", values_record({{std::string(300, 'n'), REG_SZ, utf16z("long")},
	                                           {"comment", REG_SZ, utf16z("after")}}));
         },
         "g|comment=after;"},
        {"a listed share without a key fails the read",
         [](SmbconfWholeRead *t) {
	         t->create("real", {{"path", "/r"}});
	         t->put_record(t->record_prefix, subkey_list({"real", "ghost"}));
         },
         "SBC_ERR_NO_SUCH_SERVICE"},
        {"a share whose subkey list is corrupt fails the read",
         [](SmbconfWholeRead *t) {
	         t->create("real", {{"path", "/r"}});
	         t->create("bent", {{"path", "/b"}});
	         t->put_record(std::string(t->record_prefix) + "\\BENT", le32(2) + "x");
         },
         "SBC_ERR_NO_SUCH_SERVICE"},
        // The read in place leaves a name that does not upper-case to the
        // generic read; the subkey list that holds one does not read.
        {"a listed name that is not text fails the listing",
         [](SmbconfWholeRead *t) {
	         t->create("real", {{"path", "/r"}});
	         t->put_record(t->record_prefix, subkey_list({"real", "x\xff"}));
         },
         "SBC_ERR_NO_MORE_ITEMS"},
        {"a configuration key named with outer backslashes",
         [](SmbconfWholeRead *t) {
	         const char *keep = t->conf_path;
	         t->open("HKLM\\SOFTWARE\\Korvi\\smbconf\\\\");
	         t->conf_path = keep;
	         t->create("global", {{"workgroup", "W"}});
	         t->create("s", {{"path", "/s"}});
         },
         "global|workgroup=W;\ns|path=/s;"},
        {"a global key without its record is no share",
         [](SmbconfWholeRead *t) {
	         t->create("global", {{"workgroup", "W"}});
	         t->create("s", {{"path", "/s"}});
	         t->put_record(std::string(t->record_prefix) + "\\GLOBAL", "");
         },
         "s|path=/s;"},
};

TEST_F(SmbconfWholeRead, AgreesWithTheGenericReadOnEveryStore)
{
	for (const store_case &k : kCases) {
		SCOPED_TRACE(k.name);
		korvi::test::close_registry();
		std::string state = dir.file("state");
		std::string cmd = "rm -f '" + state + "/registry.kvf'";
		ASSERT_EQ(system(cmd.c_str()), 0);
		open();
		k.fill(this);
		std::string got = agreed();
		EXPECT_NE(got.find(k.expect), std::string::npos) << got;
		c.reset();
	}
}

// Every allocation of the read failing in turn: the read ends in
// SBC_ERR_NOMEM or gives exactly what the unhindered read gives.
TEST_F(SmbconfWholeRead, AllocationFailuresGiveNoMemoryOrTheWholeResult)
{
	open();
	for (const store_case &k : kCases)
		if (std::string(k.name) == "values of other types" || std::string(k.name) == "odd names and cases")
			k.fill(this);
	const std::string want = agreed();
	ASSERT_NE(want.find("sp ace|PATH=/second;"), std::string::npos) << want;
	ASSERT_NE(want.find("Caf\xc3\xa9 Share|path=/c;"), std::string::npos) << want;
	auto op = [&](HPOOL_CTX *m) {
		sbcErr err = SBC_ERR_OK;
		std::string got = in_place(m, &err);
		if (!SBC_ERROR_IS_OK(err)) {
			EXPECT_EQ(err, SBC_ERR_NOMEM);
			return false;
		}
		EXPECT_EQ(got, want);
		return true;
	};
	korvi::test::alloc_fail_options opts;
	// Logging the unknown parameter names may lose a message to a failed
	// allocation; the result may not differ.
	opts.success_after_failure_ok = true;
	EXPECT_GT(korvi::test::run_alloc_failures(op, nullptr, opts), 20u);
	EXPECT_EQ(get_config(), want);
}

// Keys whose back-end the hook cache names otherwise: the database's own
// operations decide by the key's descriptor, and the read in place makes
// the same decision; a back-end of the key's own sends the read the
// generic way.
TEST_F(SmbconfWholeRead, KeysOfOtherBackEnds)
{
	open("HKLM\\SOFTWARE\\Korvi\\hooked");
	record_prefix = "HKLM\\SOFTWARE\\KORVI\\HOOKED";
	create("open", {{"path", "/o"}});
	create("shut", {{"path", "/s"}});
	create("own", {{"path", "/w"}});
	// Under the configuration key's own back-end a denying descriptor does
	// not count: the privilege decides.
	struct security_token *admin = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(registry_create_admin_token(mem, &admin)));
	struct registry_key *shut = nullptr;
	std::string shut_path = std::string(conf_path) + "\\shut";
	ASSERT_TRUE(W_ERROR_IS_OK(reg_open_path(mem, shut_path.c_str(), KEY_ALL_ACCESS, admin, &shut)));
	ASSERT_TRUE(W_ERROR_IS_OK(reg_setkeysecurity(
	        shut, korvi::test::one_ace_sd(mem, &global_sid_Builtin_Administrators, SEC_ACE_TYPE_ACCESS_DENIED,
	                                      KEY_ALL_ACCESS))));
	EXPECT_NE(agreed().find("shut|path=/s;"), std::string::npos);

	// The database's operations: the default descriptor lets the
	// administrators read "open"; the denying one shuts them out of "shut".
	ASSERT_TRUE(W_ERROR_IS_OK(reghook_cache_add((std::string(conf_path) + "\\open").c_str(), &regdb_ops)));
	EXPECT_NE(agreed().find("open|path=/o;"), std::string::npos);
	ASSERT_TRUE(W_ERROR_IS_OK(reghook_cache_add(shut_path.c_str(), &regdb_ops)));
	EXPECT_EQ(agreed(), "SBC_ERR_NOMEM");
	ASSERT_TRUE(W_ERROR_IS_OK(reghook_cache_add(shut_path.c_str(), &smbconf_reg_ops)));

	static const struct registry_ops own_ops = regdb_ops;
	ASSERT_TRUE(W_ERROR_IS_OK(reghook_cache_add((std::string(conf_path) + "\\own").c_str(), &own_ops)));
	EXPECT_EQ(in_place(), "<generic>");
	EXPECT_EQ(get_config(), generic());
	EXPECT_NE(get_config().find("own|path=/w;"), std::string::npos);
}

// A share key whose back-end cannot be looked up (memory ran out there)
// opens as a key that is not there: "global" is then no share, any other
// share fails the read. Both reads give those answers, found by failing
// each allocation of each read in turn and keeping the runs in which the
// look-up failed.
TEST_F(SmbconfWholeRead, FailedBackEndLookUpAnswersAsTheGenericRead)
{
	open("HKLM\\SOFTWARE\\Korvi\\hooked");
	record_prefix = "HKLM\\SOFTWARE\\KORVI\\HOOKED";
	create("global", {{"workgroup", "W"}});
	create("s", {{"path", "/s"}});
	// A hook below the key: each share's key looks its back-end up.
	ASSERT_TRUE(W_ERROR_IS_OK(reghook_cache_add((std::string(conf_path) + "\\s").c_str(), &smbconf_reg_ops)));
	const std::string whole = agreed();
	ASSERT_EQ(whole, "SBC_ERR_OK\nglobal|workgroup=W;\ns|path=/s;");

	auto answers = [&](bool generic_read) {
		std::set<std::string> out;
		for (long n = 1; n < 100000; n++) {
			korvi::test::LogCapture log;
			debug_parse_levels("0");
			HPOOL_CTX *m = hpool_new(nullptr);
			uint32_t count = 0;
			struct smbconf_service **all = nullptr;
			sbcErr err = SBC_ERR_OK;
			bool locked = korvi::registry::read_all_begin();
			korvi::hpool::test_fail_nth(n);
			bool handled = true;
			if (generic_read)
				err = korvi::smbconf::read_config_by_shares(c.get(), m, &count, &all);
			else
				handled = korvi::smbconf::reg_read_config(c.get(), m, &count, &all, &err);
			bool fired = korvi::hpool::test_fail_fired();
			korvi::hpool::test_fail_nth(0);
			if (locked)
				korvi::registry::read_all_end();
			std::string got = handled ? dump(err, count, all) : "<generic>";
			hpool_free(m);
			if (!fired)
				break;
			if (log.has("pathtree_find: strdup() failed"))
				out.insert(got);
		}
		return out;
	};
	const std::set<std::string> want = {"SBC_ERR_NO_SUCH_SERVICE", "SBC_ERR_OK\ns|path=/s;"};
	EXPECT_EQ(answers(true), want);
	EXPECT_EQ(answers(false), want);
	EXPECT_EQ(agreed(), whole);
}

// Only the back-end's own table reads in place, and only under the lock.
TEST_F(SmbconfWholeRead, OnlyTheRegistryTableUnderTheLock)
{
	open();
	create("s", {{"path", "/s"}});
	HPOOL_CTX *m = hpool_new(nullptr);
	uint32_t n = 0;
	struct smbconf_service **all = nullptr;
	sbcErr err = SBC_ERR_UNKNOWN_FAILURE;
	EXPECT_FALSE(korvi::smbconf::reg_read_config(c.get(), m, &n, &all, &err)); // no lock held
	EXPECT_EQ(err, SBC_ERR_UNKNOWN_FAILURE);
	// A table that wraps the back-end's gets its slots called.
	static struct smbconf_ops wrapped = smbconf_ops_reg;
	static int share_reads;
	wrapped.get_share = [](struct smbconf_ctx *ctx, HPOOL_CTX *mem_ctx, const char *name,
	                       struct smbconf_service **svc) {
		share_reads++;
		return smbconf_ops_reg.get_share(ctx, mem_ctx, name, svc);
	};
	const struct smbconf_ops *own = c->ops;
	c->ops = &wrapped;
	ASSERT_TRUE(korvi::registry::read_all_begin());
	EXPECT_FALSE(korvi::smbconf::reg_read_config(c.get(), m, &n, &all, &err));
	korvi::registry::read_all_end();
	EXPECT_EQ(smbconf_get_config(c.get(), m, &n, &all), SBC_ERR_OK);
	EXPECT_EQ(share_reads, 1);
	c->ops = own;
	hpool_free(m);
}

} // namespace

// The kvf backend module: writes and their result codes, indexes against a
// full scan, random operations against a model, the sequence number and the
// file's permissions.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <korvi/gendb.h>
#include <korvi/hpool.h>
#include <korvi/kvf.h>
#include <korvi/vrx.h>
#include <korvi/vrx_module.h>
#include "common/tmp_path.h"

namespace {

using attrs_t = std::map<std::string, std::set<std::string>>;

std::string lower_upper(std::string s)
{
	for (auto &c : s)
		c = (char)toupper((unsigned char)c);
	return s;
}

class VrxKvf : public ::testing::Test {
protected:
	void SetUp() override
	{
		std::string tmpl_buf = korvi::test::tmp_template("vrxkvf");
		char *tmpl = tmpl_buf.data();
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
		path = dir + "/db.kvf";
		setenv("VRX_MODULES_PATH", VRX_MODULE_DIR, 1);
		mem_ctx = hpool_new(nullptr);
		open_db();
	}
	void TearDown() override
	{
		hpool_free(mem_ctx);
		std::string cmd = "rm -rf '" + dir + "'";
		ASSERT_EQ(system(cmd.c_str()), 0);
	}
	void open_db()
	{
		hpool_free(vrx);
		vrx = vrx_init(mem_ctx, nullptr);
		ASSERT_NE(vrx, nullptr);
		vrx_set_debug(
		        vrx, [](void *, int, const char *, va_list) {}, nullptr);
		ASSERT_EQ(vrx_connect(vrx, path.c_str(), VRX_FLG_NOSYNC, nullptr), VRX_SUCCESS) << vrx_errstring(vrx);
	}
	// Writes records (key, packed data) straight into the closed store's
	// file, as another writer could have left them, and opens it again.
	void store_raw(const std::vector<std::pair<std::string, std::string>> &records)
	{
		hpool_free(vrx);
		vrx = nullptr;
		struct kvf_context *kvf = kvf_open(path.c_str(), 0, 0, O_RDWR, 0600);
		ASSERT_NE(kvf, nullptr);
		for (const auto &[key, data] : records)
			ASSERT_EQ(kvf_store(kvf, {(unsigned char *)key.data(), key.size()},
			                    {(unsigned char *)data.data(), data.size()}, KVF_STORE_REPLACE),
			          0);
		kvf_close(kvf);
		open_db();
	}
	struct vrx_message *msg(const std::string &dn, const attrs_t &attrs, int flags = 0)
	{
		struct vrx_message *m = vrx_msg_new(mem_ctx);
		m->dn = vrx_dn_new(m, vrx, dn.c_str());
		for (const auto &a : attrs) {
			vrx_msg_add_empty(m, a.first.c_str(), flags, nullptr);
			// The message keeps the value's pointer: the copy lives with it,
			// not with the caller's (often temporary) attribute table.
			for (const auto &v : a.second)
				vrx_msg_add_string(m, a.first.c_str(), hpool_strdup(m, v.c_str()));
		}
		return m;
	}
	int add(const std::string &dn, const attrs_t &attrs) { return vrx_add(vrx, msg(dn, attrs)); }
	int modify(const std::string &dn, const char *attr, int flag, std::set<std::string> values)
	{
		return vrx_modify(vrx, msg(dn, {{attr, values}}, flag));
	}
	// The folded DNs a subtree search finds.
	std::set<std::string> search(const char *filter, const char *base = nullptr,
	                             enum vrx_scope scope = VRX_SCOPE_SUBTREE, int *code = nullptr)
	{
		struct vrx_result *res = nullptr;
		struct vrx_dn *b = vrx_dn_new(mem_ctx, vrx, base);
		int ret = vrx_search(vrx, mem_ctx, &res, b, scope, nullptr, "%s", filter);
		if (code != nullptr)
			*code = ret;
		else
			EXPECT_EQ(ret, VRX_SUCCESS) << filter << ": " << (vrx_errstring(vrx) ?: "");
		std::set<std::string> out;
		for (unsigned i = 0; res != nullptr && i < res->count; i++)
			out.insert(vrx_dn_get_casefold(res->msgs[i]->dn));
		hpool_free(res);
		hpool_free(b);
		return out;
	}
	uint64_t seq()
	{
		uint64_t n = 0;
		EXPECT_EQ(vrx_sequence_number(vrx, 0, &n), VRX_SUCCESS);
		return n;
	}

	std::string dir, path;
	void *mem_ctx = nullptr;
	struct vrx_context *vrx = nullptr;
};

// Two contexts of one process on one file, opened with other flags: they
// share the one open the engine allows, each sees what the other commits,
// one of them may not write while the other's transaction is open on the
// same thread, and the open lasts until the last of them goes.
TEST_F(VrxKvf, ContextsOfOneProcessShareTheOpen)
{
	struct vrx_context *other = vrx_init(mem_ctx, nullptr);
	ASSERT_NE(other, nullptr);
	vrx_set_debug(
	        other, [](void *, int, const char *, va_list) {}, nullptr);
	ASSERT_EQ(vrx_connect(other, path.c_str(), 0, nullptr), VRX_SUCCESS) << vrx_errstring(other);
	auto count = [&](struct vrx_context *v, const char *filter) {
		struct vrx_result *res = nullptr;
		int ret = vrx_search(v, mem_ctx, &res, nullptr, VRX_SCOPE_SUBTREE, nullptr, "%s", filter);
		return ret == VRX_SUCCESS ? (int)res->count : -ret;
	};
	ASSERT_EQ(add("cn=a,dc=x", {{"cn", {"a"}}}), VRX_SUCCESS);
	EXPECT_EQ(count(other, "(cn=a)"), 1);
	struct vrx_message *b = msg("cn=b,dc=x", {{"cn", {"b"}}});
	ASSERT_EQ(vrx_add(other, b), VRX_SUCCESS);
	EXPECT_EQ(search("(cn=b)"), std::set<std::string>{"CN=B,DC=X"});

	ASSERT_EQ(vrx_transaction_start(vrx), VRX_SUCCESS);
	ASSERT_EQ(add("cn=c,dc=x", {{"cn", {"c"}}}), VRX_SUCCESS);
	struct vrx_message *d = msg("cn=d,dc=x", {{"cn", {"d"}}});
	EXPECT_EQ(vrx_add(other, d), VRX_ERR_BUSY);
	EXPECT_EQ(count(other, "(cn=*)"), -VRX_ERR_BUSY);
	ASSERT_EQ(vrx_transaction_commit(vrx), VRX_SUCCESS);
	EXPECT_EQ(vrx_add(other, d), VRX_SUCCESS);
	EXPECT_EQ(count(other, "(cn=*)"), 4);

	// a context freed inside its transaction takes the transaction along
	ASSERT_EQ(vrx_transaction_start(other), VRX_SUCCESS);
	struct vrx_message *e = msg("cn=e,dc=x", {{"cn", {"e"}}});
	ASSERT_EQ(vrx_add(other, e), VRX_SUCCESS);
	hpool_free(other);
	EXPECT_EQ(search("(cn=*)").size(), 4u);
	ASSERT_EQ(add("cn=e,dc=x", {{"cn", {"e"}}}), VRX_SUCCESS);

	// with every context gone the file is closed: a new open reads it
	open_db();
	EXPECT_EQ(search("(cn=*)").size(), 5u);
}

// Contexts of their own on two threads, on one file: every write of each
// lands and each reads them all back.
TEST_F(VrxKvf, ContextsOnTwoThreadsShareTheOpen)
{
	constexpr int N = 40;
	auto work = [&](int t, int *failures) {
		void *mem = hpool_new(nullptr);
		struct vrx_context *v = vrx_init(mem, nullptr);
		if (v == nullptr || vrx_connect(v, path.c_str(), t == 0 ? VRX_FLG_NOSYNC : 0, nullptr) != VRX_SUCCESS) {
			(*failures)++;
			hpool_free(mem);
			return;
		}
		vrx_set_debug(
		        v, [](void *, int, const char *, va_list) {}, nullptr);
		for (int i = 0; i < N; i++) {
			struct vrx_message *m = vrx_msg_new(mem);
			std::string cn = "t" + std::to_string(t) + "-" + std::to_string(i);
			m->dn = vrx_dn_new(m, v, ("cn=" + cn + ",dc=x").c_str());
			vrx_msg_add_string(m, "cn", hpool_strdup(m, cn.c_str()));
			vrx_msg_add_string(m, "thread", t == 0 ? "zero" : "one");
			if (vrx_add(v, m) != VRX_SUCCESS)
				(*failures)++;
			struct vrx_result *res = nullptr;
			if (vrx_search(v, mem, &res, nullptr, VRX_SCOPE_SUBTREE, nullptr, "(thread=%s)",
			               t == 0 ? "zero" : "one") != VRX_SUCCESS ||
			    res->count != (unsigned)i + 1)
				(*failures)++;
			hpool_free(m);
			hpool_free(res);
		}
		hpool_free(mem);
	};
	int failures[2] = {0, 0};
	std::thread a(work, 0, &failures[0]), b(work, 1, &failures[1]);
	a.join();
	b.join();
	EXPECT_EQ(failures[0], 0);
	EXPECT_EQ(failures[1], 0);
	EXPECT_EQ(search("(cn=t*)").size(), 2u * N);
}

TEST_F(VrxKvf, WritesAndTheirCodes)
{
	struct stat st;
	ASSERT_EQ(stat(path.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600u);

	uint64_t s0 = seq();
	ASSERT_EQ(add("dc=test", {{"dc", {"test"}}}), VRX_SUCCESS);
	EXPECT_EQ(seq(), s0 + 1);
	ASSERT_EQ(add("cn=a,dc=test", {{"cn", {"a"}}, {"sn", {"x", "y"}}}), VRX_SUCCESS);
	EXPECT_EQ(add("CN=A,dc=test", {{"cn", {"a"}}}), VRX_ERR_ENTRY_ALREADY_EXISTS);
	EXPECT_EQ(seq(), s0 + 2);
	EXPECT_EQ(modify("cn=b,dc=test", "sn", VRX_FLAG_MOD_ADD, {"z"}), VRX_ERR_NO_SUCH_OBJECT);
	EXPECT_EQ(modify("cn=a,dc=test", "sn", VRX_FLAG_MOD_ADD, {"x"}), VRX_ERR_ATTRIBUTE_OR_VALUE_EXISTS);
	EXPECT_EQ(modify("cn=a,dc=test", "sn", VRX_FLAG_MOD_DELETE, {"q"}), VRX_ERR_NO_SUCH_ATTRIBUTE);
	EXPECT_EQ(modify("cn=a,dc=test", "mail", VRX_FLAG_MOD_DELETE, {}), VRX_ERR_NO_SUCH_ATTRIBUTE);
	EXPECT_EQ(seq(), s0 + 2);
	EXPECT_EQ(modify("cn=a,dc=test", "sn", VRX_FLAG_MOD_DELETE, {"x"}), VRX_SUCCESS);
	EXPECT_EQ(search("(sn=x)"), std::set<std::string>{});
	EXPECT_EQ(search("(sn=y)"), std::set<std::string>{"CN=A,DC=TEST"});
	EXPECT_EQ(modify("cn=a,dc=test", "sn", VRX_FLAG_MOD_REPLACE, {"w"}), VRX_SUCCESS);
	EXPECT_EQ(search("(sn=w)"), std::set<std::string>{"CN=A,DC=TEST"});

	struct vrx_dn *from = vrx_dn_new(mem_ctx, vrx, "cn=a,dc=test");
	struct vrx_dn *to = vrx_dn_new(mem_ctx, vrx, "cn=b,dc=test");
	struct vrx_dn *top = vrx_dn_new(mem_ctx, vrx, "dc=test");
	EXPECT_EQ(vrx_rename(vrx, from, top), VRX_ERR_ENTRY_ALREADY_EXISTS);
	EXPECT_EQ(vrx_rename(vrx, from, to), VRX_SUCCESS);
	EXPECT_EQ(vrx_rename(vrx, from, to), VRX_ERR_NO_SUCH_OBJECT);
	EXPECT_EQ(search("(sn=w)"), std::set<std::string>{"CN=B,DC=TEST"});
	EXPECT_EQ(vrx_delete(vrx, to), VRX_SUCCESS);
	EXPECT_EQ(vrx_delete(vrx, to), VRX_ERR_NO_SUCH_OBJECT);
	int code = 0;
	search("(cn=*)", "cn=none", VRX_SCOPE_BASE, &code);
	EXPECT_EQ(code, VRX_ERR_NO_SUCH_OBJECT);

	// A failed write inside a transaction leaves the others to the caller.
	ASSERT_EQ(vrx_transaction_start(vrx), VRX_SUCCESS);
	ASSERT_EQ(add("cn=t1,dc=test", {{"cn", {"t1"}}}), VRX_SUCCESS);
	ASSERT_EQ(vrx_transaction_cancel(vrx), VRX_SUCCESS);
	EXPECT_EQ(search("(cn=t1)"), std::set<std::string>{});
}

TEST_F(VrxKvf, RecordThatDoesNotUnpack)
{
	ASSERT_EQ(add("cn=a", {{"cn", {"a"}}}), VRX_SUCCESS);
	hpool_free(vrx);
	vrx = nullptr;
	struct kvf_context *kvf = kvf_open(path.c_str(), 0, 0, O_RDWR, 0600);
	ASSERT_NE(kvf, nullptr);
	const char *key = "CN=A";
	KVF_DATA k = {(unsigned char *)key, strlen(key)};
	KVF_DATA junk = {(unsigned char *)"junk", 4};
	ASSERT_EQ(kvf_store(kvf, k, junk, KVF_STORE_REPLACE), 0);
	kvf_close(kvf);
	open_db();
	int code = 0;
	search("(cn=a)", nullptr, VRX_SCOPE_SUBTREE, &code);
	EXPECT_EQ(code, VRX_ERR_OPERATIONS_ERROR);
	ASSERT_NE(vrx_errstring(vrx), nullptr);
	EXPECT_NE(strstr(vrx_errstring(vrx), "CN=A"), nullptr);
}

// A record that unpacks though a value's terminator is not 0: a search over
// every entry reads it the long way and answers as for any other.
TEST_F(VrxKvf, OddRecordInAFullSearch)
{
	ASSERT_EQ(add("cn=a", {{"cn", {"a"}}}), VRX_SUCCESS);
	hpool_free(vrx);
	vrx = nullptr;
	struct kvf_context *kvf = kvf_open(path.c_str(), 0, 0, O_RDWR, 0600);
	ASSERT_NE(kvf, nullptr);
	static const unsigned char odd[] = {0x67, 0x19, 0x01, 0x26, 1, 0, 0, 0, 'c', 'n', '=', 'b', 0,
	                                    'c',  'n',  0,    1,    0, 0, 0, 1, 0,   0,   0,   'b', 'Z'};
	const char *key = "CN=B";
	ASSERT_EQ(kvf_store(kvf, {(unsigned char *)key, strlen(key)}, {(unsigned char *)odd, sizeof odd},
	                    KVF_STORE_REPLACE),
	          0);
	kvf_close(kvf);
	open_db();
	EXPECT_EQ(search("(cn=b)"), std::set<std::string>{"CN=B"});
	EXPECT_EQ(search("(cn=*)"), (std::set<std::string>{"CN=A", "CN=B"}));
	EXPECT_EQ(search("(!(cn=b))"), std::set<std::string>{"CN=A"});
}

TEST_F(VrxKvf, AttributesAndIndexes)
{
	ASSERT_EQ(add("@ATTRIBUTES", {{"uidNumber", {VRX_SYNTAX_INTEGER}}, {"uid", {VRX_SYNTAX_DIRECTORY_STRING}}}),
	          VRX_SUCCESS);
	for (int i = 0; i < 20; i++)
		ASSERT_EQ(add("uid=u" + std::to_string(i) + ",ou=p",
		              {{"uid", {"U" + std::to_string(i)}}, {"uidNumber", {std::to_string(1000 + i)}}}),
		          VRX_SUCCESS);
	EXPECT_EQ(search("(uidNumber=0x3e8)"), std::set<std::string>{"UID=U0,OU=P"});
	EXPECT_EQ(search("(uidNumber>=1018)").size(), 2u);
	// Indexing afterwards builds the records for what is stored.
	ASSERT_EQ(add("@INDEXLIST", {{"@IDXATTR", {"uid", "uidNumber"}}, {"@IDXONE", {"1"}}}), VRX_SUCCESS);
	EXPECT_EQ(search("(uid=u3)"), std::set<std::string>{"UID=U3,OU=P"});
	EXPECT_EQ(search("(|(uid=u3)(uidNumber=1004))"), (std::set<std::string>{"UID=U3,OU=P", "UID=U4,OU=P"}));
	EXPECT_EQ(search("(&(uid=u3)(uidNumber=1004))"), std::set<std::string>{});
	EXPECT_EQ(search("(uid=*)", "ou=p", VRX_SCOPE_ONELEVEL).size(), 20u);
	struct vrx_result *res = nullptr;
	struct vrx_dn *idx = vrx_dn_new(mem_ctx, vrx, "@INDEX:UID:U3");
	ASSERT_EQ(vrx_search(vrx, mem_ctx, &res, idx, VRX_SCOPE_BASE, nullptr, "(@IDX=*)"), VRX_SUCCESS);
	ASSERT_EQ(res->count, 1u);
	EXPECT_STREQ(vrx_msg_find_attr_as_string(res->msgs[0], "@IDX", nullptr), "UID=U3,OU=P");
	// Settings persist: a new connection finds by index and by syntax.
	open_db();
	EXPECT_EQ(search("(uidNumber=01750)"), std::set<std::string>{"UID=U0,OU=P"});

	// Index keys on both sides of what a lookup builds on the stack (a key
	// of 256 bytes with its terminator), plain and base64, are found.
	for (size_t len : {243u, 244u, 245u, 1000u}) {
		SCOPED_TRACE(len);
		std::string text(len, 'v'), bin(len, '\x01');
		text[0] = bin[0] = (char)('a' + len % 26);
		ASSERT_EQ(add("cn=t" + std::to_string(len) + ",ou=p", {{"uid", {text}}}), VRX_SUCCESS);
		ASSERT_EQ(add("cn=b" + std::to_string(len) + ",ou=p", {{"uid", {bin}}}), VRX_SUCCESS);
		EXPECT_EQ(search(("(uid=" + text + ")").c_str()),
		          std::set<std::string>{"CN=T" + std::to_string(len) + ",OU=P"});
		struct vrx_val v = {(uint8_t *)bin.data(), (uint32_t)bin.size()};
		EXPECT_EQ(search(("(uid=" + std::string(vrx_binary_encode(mem_ctx, v)) + ")").c_str()),
		          std::set<std::string>{"CN=B" + std::to_string(len) + ",OU=P"});
		text[len - 1] = 'w';
		EXPECT_EQ(search(("(uid=" + text + ")").c_str()), std::set<std::string>{});
	}
}

// A subtree search's scope, told from the stored keys (indexed and full
// searches), is what comparing the parsed DNs gives, for DNs whose folded
// text ends like a base's without lying under it: escaped commas and
// backslashes, hex escapes, an escaped space, case, a component whose text
// ends like the base's.
TEST_F(VrxKvf, SubtreeScopeOfEscapedDns)
{
	ASSERT_EQ(add("@INDEXLIST", {{"@IDXATTR", {"uid"}}}), VRX_SUCCESS);
	const char *entries[] = {"dc=example,dc=com",
	                         "cn=a,dc=example,dc=com",
	                         "cn=a\\,b,dc=example,dc=com",
	                         "cn=x\\\\,dc=example,dc=com",
	                         "cn=y\\,dc\\3Dexample,dc=com",
	                         "cn=y\\\\\\,dc\\3Dexample,dc=com",
	                         "cn=e\\2C,dc=example,dc=com",
	                         "cn=\\ lead,dc=Example,DC=COM",
	                         "cn=q,cn=p,dc=example,dc=com",
	                         "cn=w,dc=xample,dc=com",
	                         "cn=t,xcn=1,dc=example,dc=com",
	                         "cn=v,dc=com",
	                         "cn=u,dc=example,dc=com,dc=org"};
	std::vector<struct vrx_dn *> dns;
	for (const char *e : entries) {
		ASSERT_EQ(add(e, {{"uid", {"same"}}, {"sn", {"same"}}}), VRX_SUCCESS) << e;
		dns.push_back(vrx_dn_new(mem_ctx, vrx, e));
	}
	const char *bases[] = {"dc=example,dc=com", "DC=COM", "dc=com", "cn=a\\,b,dc=example,dc=com",
	                       "b,dc=example,dc=com", "dc=ample,dc=com", "cn=x\\\\,dc=example,dc=com",
	                       "dc=example, dc=com", "dc=org", "dc=xample,dc=com", "dc=\\3Dexample,dc=com",
	                       "dc\\3Dexample,dc=com", "p,dc=example,dc=com", "cn=p,dc=example,dc=com", "cn=1,dc=example,dc=com",
	                       ""};
	for (const char *b : bases) {
		SCOPED_TRACE(b);
		struct vrx_dn *base = vrx_dn_new(mem_ctx, vrx, b);
		std::set<std::string> want;
		for (struct vrx_dn *dn : dns)
			if (vrx_dn_compare_base(base, dn) == 0)
				want.insert(vrx_dn_get_casefold(dn));
		int code = VRX_SUCCESS;
		EXPECT_EQ(search("(uid=same)", b, VRX_SCOPE_SUBTREE, &code), want);
		EXPECT_EQ(search("(sn=same)", b, VRX_SCOPE_SUBTREE, &code), want);
	}
}

// Records whose stored DN is not the one their key was made from: each is
// placed by its DN, whichever way the search reads it. Every search runs
// the short way (the filter and the replies tried on the packed record)
// and the long way (the same search with a filter that names more
// attributes than the packed view reads, its extra term true for every
// entry here), with the indexes of attributes and of one level or without
// the latter, and both give the same entries, elements and values in the
// same order. Where a search cannot reach a record through its key (a
// one-level index lists records by the parent of their key) only the two
// ways are compared.
TEST_F(VrxKvf, EntriesPlacedByTheirDnEitherWay)
{
	const attrs_t common = {{"uid", {"all"}}, {"sn", {"s1", "s2"}}, {"mail", {"m"}}};
	struct stored {
		const char *dn, *key_dn; // key_dn: the DN the key is made from, when another
	} entries[] = {
	        {"dc=t", nullptr},
	        {"cn=a,dc=t", nullptr},
	        {"cn=b,cn=a,dc=t", nullptr},
	        {"dc=o", nullptr},
	        {"cn=c,dc=o", nullptr},
	        // Keyed below dc=t, stored with a DN outside it.
	        {"cn=in,dc=o", "cn=in,dc=t"},
	        // Keyed one level below dc=t, stored two levels below it.
	        {"cn=deep,cn=a,dc=t", "cn=deep,dc=t"},
	        // Keyed and stored under one parent by other names.
	        {"cn=other,dc=t", "cn=rdn,dc=t"},
	};
	// The long way's term: true for every entry, and with the search's
	// own names more than the packed view holds.
	std::string pad = "(!(&";
	for (int i = 0; i < 17; i++)
		pad += "(z" + std::to_string(i) + "=*)";
	pad += "))";
	using names_t = std::vector<const char *>;
	const names_t every = {}, some = {"description", "SN", "absent"}, with_dn = {"distinguishedName", "mail"},
	              bare = {"1.1"};
	struct row {
		const char *base;
		enum vrx_scope scope;
		// The folded DNs found, or nullptr where the ways are only
		// compared with each other.
		const std::set<std::string> *want;
	};
	const std::set<std::string> in_t = {"DC=T", "CN=A,DC=T", "CN=B,CN=A,DC=T", "CN=DEEP,CN=A,DC=T",
	                                    "CN=OTHER,DC=T"},
	                            in_o = {"DC=O", "CN=C,DC=O", "CN=IN,DC=O"}, below_t = {"CN=A,DC=T", "CN=OTHER,DC=T"},
	                            nothing = {}, just_a = {"CN=A,DC=T"};
	const row rows[] = {
	        {"dc=t", VRX_SCOPE_SUBTREE, &in_t},     {"dc=o", VRX_SCOPE_SUBTREE, &in_o},
	        {"dc=t", VRX_SCOPE_ONELEVEL, &below_t}, {"dc=o", VRX_SCOPE_ONELEVEL, nullptr},
	        {"cn=a,dc=t", VRX_SCOPE_ONELEVEL, nullptr}, {"cn=a,dc=t", VRX_SCOPE_SUBTREE, nullptr},
	        {"cn=in,dc=t", VRX_SCOPE_BASE, &nothing}, {"cn=rdn,dc=t", VRX_SCOPE_BASE, &nothing},
	        {"cn=a,dc=t", VRX_SCOPE_BASE, &just_a},  {"", VRX_SCOPE_SUBTREE, nullptr},
	};
	const char *filters[] = {"(uid=all)", "(sn=s2)", "(&(uid=all)(mail=m))", "(|(uid=all)(uid=none))",
	                         "(|(uid=all)(sn=none))", "(!(cn=zz))"};

	// The entries found as text, in order, and their folded DNs.
	auto found = [&](const char *base, enum vrx_scope scope, const std::string &filter, const names_t &names,
	                 std::set<std::string> *dns) {
		names_t attrs = names;
		attrs.push_back(nullptr);
		struct vrx_result *res = nullptr;
		struct vrx_dn *b = vrx_dn_new(mem_ctx, vrx, base);
		int ret = vrx_search(vrx, mem_ctx, &res, b, scope, names.empty() ? nullptr : attrs.data(), "%s",
		                     filter.c_str());
		std::string out = ret != VRX_SUCCESS ? "!" + std::to_string(ret) : "";
		for (unsigned i = 0; ret == VRX_SUCCESS && i < res->count; i++) {
			const struct vrx_message *r = res->msgs[i];
			dns->insert(vrx_dn_get_casefold(r->dn));
			out += std::string(vrx_dn_get_linearized(r->dn)) + ":";
			for (uint32_t j = 0; j < r->num_elements; j++) {
				out += std::string(" ") + r->elements[j].name + "=";
				for (uint32_t k = 0; k < r->elements[j].num_values; k++)
					out += std::string((const char *)r->elements[j].values[k].data,
					                   r->elements[j].values[k].length) +
					       ";";
			}
			out += "\n";
		}
		hpool_free(res);
		hpool_free(b);
		return out;
	};

	for (bool idxone : {false, true}) {
		SCOPED_TRACE(idxone ? "with the one-level index" : "without the one-level index");
		if (idxone)
			ASSERT_EQ(add("@INDEXLIST", {{"@IDXATTR", {"uid"}}, {"@IDXONE", {"1"}}}), VRX_SUCCESS);
		else
			ASSERT_EQ(add("@INDEXLIST", {{"@IDXATTR", {"uid"}}}), VRX_SUCCESS);
		// Each entry is added under the DN of its key (which makes its
		// index records) and then stored over with the DN it keeps.
		std::vector<std::pair<std::string, struct vrx_val>> overwrite;
		for (const auto &e : entries) {
			attrs_t a = common;
			a["description"] = {e.dn};
			ASSERT_EQ(add(e.key_dn != nullptr ? e.key_dn : e.dn, a), VRX_SUCCESS) << e.dn;
			if (e.key_dn == nullptr)
				continue;
			struct vrx_val packed = {};
			ASSERT_EQ(vrx_pack_data(vrx, msg(e.dn, a), &packed), 0);
			overwrite.emplace_back(vrx_dn_get_casefold(vrx_dn_new(mem_ctx, vrx, e.key_dn)), packed);
		}
		std::vector<std::pair<std::string, std::string>> records;
		for (const auto &[key, v] : overwrite)
			records.emplace_back(key, std::string((const char *)v.data, v.length));
		store_raw(records);

		for (const auto &r : rows)
			for (const char *f : filters)
				for (const names_t *names : {&every, &some, &with_dn, &bare}) {
					SCOPED_TRACE(std::string(r.base) + " scope " + std::to_string(r.scope) + " " + f +
					             " with " + std::to_string(names->size()) + " names");
					std::set<std::string> short_dns, long_dns;
					std::string short_way = found(r.base, r.scope, f, *names, &short_dns);
					std::string long_way =
					        found(r.base, r.scope, "(&" + std::string(f) + pad + ")", *names, &long_dns);
					EXPECT_EQ(short_way, long_way);
					if (r.want != nullptr) {
						EXPECT_EQ(short_dns, *r.want);
						EXPECT_EQ(long_dns, *r.want);
					}
				}

		// The next round starts from an empty file.
		hpool_free(vrx);
		vrx = nullptr;
		ASSERT_EQ(unlink(path.c_str()), 0);
		open_db();
	}
}

// Random writes against a std::map; searches, indexed or not, and the index
// records equal what a scan of the model gives.
TEST_F(VrxKvf, RandomOperationsAgainstAModel)
{
	ASSERT_EQ(add("@ATTRIBUTES", {{"uid", {VRX_SYNTAX_DIRECTORY_STRING}}, {"mail", {VRX_SYNTAX_DIRECTORY_STRING}}}),
	          VRX_SUCCESS);
	ASSERT_EQ(add("@INDEXLIST", {{"@IDXATTR", {"uid", "mail"}}, {"@IDXONE", {"1"}}}), VRX_SUCCESS);
	std::map<std::string, attrs_t> model; // folded DN -> attributes (values as given, lower case)
	std::mt19937 rng(7);
	auto pick = [&](int n) { return (int)(rng() % (unsigned)n); };
	auto dn_of = [](int i, int ou) { return "uid=u" + std::to_string(i) + ",ou=o" + std::to_string(ou); };
	auto fold = [](std::string s) {
		for (auto &c : s)
			c = (char)toupper((unsigned char)c);
		return s;
	};
	for (int ou = 0; ou < 2; ou++)
		ASSERT_EQ(add("ou=o" + std::to_string(ou), {{"ou", {"o" + std::to_string(ou)}}}), VRX_SUCCESS);
	for (int step = 0; step < 300; step++) {
		int i = pick(30), ou = pick(2);
		std::string dn = dn_of(i, ou), key = fold(dn);
		std::string mail = "m" + std::to_string(pick(5));
		switch (pick(4)) {
		case 0: {
			attrs_t a = {{"uid", {"u" + std::to_string(i)}}, {"mail", {mail}}};
			int ret = add(dn, a);
			ASSERT_EQ(ret, model.count(key) != 0 ? VRX_ERR_ENTRY_ALREADY_EXISTS : VRX_SUCCESS);
			if (ret == VRX_SUCCESS)
				model[key] = a;
			break;
		}
		case 1: {
			int ret = modify(dn, "mail", VRX_FLAG_MOD_REPLACE, {mail});
			ASSERT_EQ(ret, model.count(key) != 0 ? VRX_SUCCESS : VRX_ERR_NO_SUCH_OBJECT);
			if (ret == VRX_SUCCESS)
				model[key]["mail"] = {mail};
			break;
		}
		case 2: {
			struct vrx_dn *d = vrx_dn_new(mem_ctx, vrx, dn.c_str());
			int ret = vrx_delete(vrx, d);
			ASSERT_EQ(ret, model.count(key) != 0 ? VRX_SUCCESS : VRX_ERR_NO_SUCH_OBJECT);
			model.erase(key);
			break;
		}
		case 3: {
			std::string to = dn_of(i, 1 - ou), tokey = fold(to);
			struct vrx_dn *a = vrx_dn_new(mem_ctx, vrx, dn.c_str());
			struct vrx_dn *b = vrx_dn_new(mem_ctx, vrx, to.c_str());
			int want = model.count(key) == 0     ? VRX_ERR_NO_SUCH_OBJECT
			           : model.count(tokey) != 0 ? VRX_ERR_ENTRY_ALREADY_EXISTS
			                                     : VRX_SUCCESS;
			ASSERT_EQ(vrx_rename(vrx, a, b), want);
			if (want == VRX_SUCCESS) {
				model[tokey] = model[key];
				model.erase(key);
			}
			break;
		}
		}
		// Check by mail (indexed), by a substring (a scan) and one level.
		std::string q = "m" + std::to_string(pick(5));
		std::set<std::string> want, want_sub, want_one;
		for (const auto &e : model) {
			if (e.second.at("mail").count(q) != 0)
				want.insert(e.first);
			want_sub.insert(e.first);
			if (e.first.find(",OU=O1") != std::string::npos)
				want_one.insert(e.first);
		}
		ASSERT_EQ(search(("(mail=" + q + ")").c_str()), want) << step;
		ASSERT_EQ(search(("(&(uid=*)(mail=" + q + "))").c_str()), want) << step;
		ASSERT_EQ(search("(uid=u*)"), want_sub) << step;
		ASSERT_EQ(search("(uid=*)", "ou=o1", VRX_SCOPE_ONELEVEL), want_one) << step;
		struct vrx_result *res = nullptr;
		std::string ikey = "@INDEX:MAIL:" + fold(q);
		struct vrx_dn *idx = vrx_dn_new(mem_ctx, vrx, ikey.c_str());
		int ret = vrx_search(vrx, mem_ctx, &res, idx, VRX_SCOPE_BASE, nullptr, "(@IDX=*)");
		std::set<std::string> listed;
		if (ret == VRX_SUCCESS && res->count == 1) {
			const struct vrx_message_element *el = vrx_msg_find_element(res->msgs[0], "@IDX");
			for (unsigned j = 0; el != nullptr && j < el->num_values; j++)
				listed.insert(std::string((const char *)el->values[j].data, el->values[j].length));
		}
		ASSERT_EQ(listed, want) << step;
		hpool_free(res);
	}
}

} // namespace

namespace {

using model_t = std::map<std::string, std::string>; // uid -> mail

// The writes of commit number c, applied to the model and, when given, to
// the database in one transaction.
int apply_commit(int c, model_t &model, struct vrx_context *vrx, void *mem_ctx)
{
	std::mt19937 rng((unsigned)c * 2654435761u);
	if (vrx != nullptr && vrx_transaction_start(vrx) != VRX_SUCCESS)
		return -1;
	int n = 1 + (int)(rng() % 5);
	for (int i = 0; i < n; i++) {
		std::string uid = "u" + std::to_string(rng() % 40);
		std::string mail = "m" + std::to_string(rng() % 5);
		std::string dn = "uid=" + uid + ",ou=p";
		bool del = rng() % 4 == 0;
		int ret = VRX_SUCCESS;
		if (vrx != nullptr) {
			struct vrx_message *m = vrx_msg_new(mem_ctx);
			m->dn = vrx_dn_new(m, vrx, dn.c_str());
			if (del && model.count(uid) != 0) {
				ret = vrx_delete(vrx, m->dn);
			} else if (!del && model.count(uid) != 0) {
				vrx_msg_add_empty(m, "mail", VRX_FLAG_MOD_REPLACE, nullptr);
				vrx_msg_add_string(m, "mail", mail.c_str());
				ret = vrx_modify(vrx, m);
			} else if (!del) {
				vrx_msg_add_string(m, "uid", uid.c_str());
				vrx_msg_add_string(m, "mail", mail.c_str());
				ret = vrx_add(vrx, m);
			}
			hpool_free(m);
		}
		if (ret != VRX_SUCCESS) {
			vrx_transaction_cancel(vrx);
			return -1;
		}
		if (del)
			model.erase(uid);
		else
			model[uid] = mail;
	}
	if (vrx != nullptr && vrx_transaction_commit(vrx) != VRX_SUCCESS)
		return -1;
	return 0;
}

} // namespace

// A child writes and reports each commit; it is killed at a random moment.
// The reopened database holds the last reported commit or the next one,
// and its index records agree with its entries.
TEST_F(VrxKvf, KilledWriterLeavesACommittedState)
{
	ASSERT_EQ(add("@ATTRIBUTES", {{"uid", {VRX_SYNTAX_DIRECTORY_STRING}}, {"mail", {VRX_SYNTAX_DIRECTORY_STRING}}}),
	          VRX_SUCCESS);
	ASSERT_EQ(add("@INDEXLIST", {{"@IDXATTR", {"mail"}}}), VRX_SUCCESS);
	hpool_free(vrx);
	vrx = nullptr;
	std::mt19937 rng(9);
	int next_commit = 0;
	model_t model;
	for (int round = 0; round < 8; round++) {
		int fds[2];
		ASSERT_EQ(pipe(fds), 0);
		int first = next_commit;
		pid_t pid = fork();
		ASSERT_NE(pid, -1);
		if (pid == 0) {
			close(fds[0]);
			void *ctx = hpool_new(nullptr);
			struct vrx_context *v = vrx_init(ctx, nullptr);
			if (v == nullptr || vrx_connect(v, path.c_str(), 0, nullptr) != VRX_SUCCESS)
				_exit(2);
			model_t m = model;
			for (int c = first;; c++) {
				if (apply_commit(c, m, v, ctx) != 0)
					_exit(3);
				if (write(fds[1], &c, sizeof(c)) != (ssize_t)sizeof(c))
					_exit(4);
			}
		}
		close(fds[1]);
		int wanted = 1 + (int)(rng() % 30), seen = 0, last = first - 1, c = 0;
		while (seen < wanted && read(fds[0], &c, sizeof(c)) == (ssize_t)sizeof(c)) {
			last = c;
			seen++;
		}
		usleep(rng() % 3000);
		kill(pid, SIGKILL);
		int status = 0;
		waitpid(pid, &status, 0);
		ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with " << status;
		while (read(fds[0], &c, sizeof(c)) == (ssize_t)sizeof(c))
			last = c;
		close(fds[0]);

		model_t at_last = model;
		for (int k = first; k <= last; k++)
			apply_commit(k, at_last, nullptr, nullptr);
		model_t at_next = at_last;
		apply_commit(last + 1, at_next, nullptr, nullptr);

		open_db();
		struct vrx_result *res = nullptr;
		struct vrx_dn *base = vrx_dn_new(mem_ctx, vrx, "ou=p");
		ASSERT_EQ(vrx_search(vrx, mem_ctx, &res, base, VRX_SCOPE_SUBTREE, nullptr, "(uid=*)"), VRX_SUCCESS);
		model_t found;
		for (unsigned i = 0; i < res->count; i++)
			found[vrx_msg_find_attr_as_string(res->msgs[i], "uid", "")] =
			        vrx_msg_find_attr_as_string(res->msgs[i], "mail", "");
		auto show = [](const model_t &m) {
			std::string r;
			for (const auto &e : m)
				r += e.first + "=" + e.second + " ";
			return r;
		};
		ASSERT_TRUE(found == at_last || found == at_next)
		        << "round " << round << " last commit " << last << "\nfound " << show(found) << "\nlast  "
		        << show(at_last) << "\nnext  " << show(at_next);
		model = found == at_last ? at_last : at_next;
		next_commit = found == at_last ? last + 1 : last + 2;
		for (int mi = 0; mi < 5; mi++) {
			std::string mail = "m" + std::to_string(mi);
			std::set<std::string> want;
			for (const auto &e : model)
				if (e.second == mail)
					want.insert("UID=" + lower_upper(e.first) + ",OU=P");
			ASSERT_EQ(search(("(mail=" + mail + ")").c_str(), "ou=p"), want);
		}
		hpool_free(vrx);
		vrx = nullptr;
	}
}

// Index records changed inside a transaction: a record that lists only the
// changed entry (once kept by a search, once not) goes, one that lists more
// loses just it. Searches in the transaction see the change, a cancel
// brings the old records back, and another process (whose kept records
// are of the old state) and a new connection read the new ones after the
// commit.
TEST_F(VrxKvf, IndexRecordsInsideATransaction)
{
	ASSERT_EQ(add("@ATTRIBUTES", {{"mail", {VRX_SYNTAX_DIRECTORY_STRING}}}), VRX_SUCCESS);
	ASSERT_EQ(add("@INDEXLIST", {{"@IDXATTR", {"mail"}}}), VRX_SUCCESS);
	ASSERT_EQ(add("uid=e1,ou=p", {{"mail", {"a"}}}), VRX_SUCCESS);
	ASSERT_EQ(add("uid=e2,ou=p", {{"mail", {"b"}}}), VRX_SUCCESS);
	ASSERT_EQ(add("uid=e3,ou=p", {{"mail", {"b"}}}), VRX_SUCCESS);
	ASSERT_EQ(add("uid=e4,ou=p", {{"mail", {"d"}}}), VRX_SUCCESS);
	using sets = std::vector<std::set<std::string>>;
	auto state = [&] {
		return sets{search("(mail=a)"), search("(mail=b)"), search("(mail=c)"), search("(mail=d)")};
	};
	const sets before = {{"UID=e1,OU=P"}, {"UID=e2,OU=P", "UID=e3,OU=P"}, {}, {"UID=e4,OU=P"}};
	const sets after = {{}, {"UID=e3,OU=P"}, {"UID=e1,OU=P", "UID=e2,OU=P", "UID=e4,OU=P"}, {}};
	ASSERT_EQ(state(), before);
	// A child that, asked, finds one of the two states on a connection of
	// its own, made before any transaction here (readers wait for one);
	// forked while this process has none open, as the engine allows a file
	// open once in a process.
	hpool_free(vrx);
	vrx = nullptr;
	int ask[2], answer[2];
	ASSERT_EQ(pipe(ask), 0);
	ASSERT_EQ(pipe(answer), 0);
	pid_t pid = fork();
	ASSERT_NE(pid, -1);
	if (pid == 0) {
		close(ask[1]);
		close(answer[0]);
		void *ctx = hpool_new(nullptr);
		struct vrx_context *v = vrx_init(ctx, nullptr);
		char ok = v != nullptr && vrx_connect(v, path.c_str(), 0, nullptr) == VRX_SUCCESS ? 'y' : 'n';
		char which;
		if (write(answer[1], &ok, 1) != 1)
			_exit(1);
		while (read(ask[0], &which, 1) == 1) {
			const sets &want = which == 'b' ? before : after;
			const char *values[] = {"a", "b", "c", "d"};
			void *tmp = hpool_new(ctx);
			ok = 'y';
			for (int k = 0; ok == 'y' && k < 4; k++) {
				struct vrx_result *res = nullptr;
				if (vrx_search(v, tmp, &res, nullptr, VRX_SCOPE_SUBTREE, nullptr, "(mail=%s)",
				               values[k]) != VRX_SUCCESS ||
				    res->count != want[k].size())
					ok = 'n';
				for (unsigned n = 0; ok == 'y' && n < res->count; n++)
					if (want[k].count(vrx_dn_get_casefold(res->msgs[n]->dn)) == 0)
						ok = 'n';
			}
			hpool_free(tmp);
			if (write(answer[1], &ok, 1) != 1)
				_exit(1);
		}
		_exit(0);
	}
	close(ask[0]);
	close(answer[1]);
	char ready = 0;
	ASSERT_EQ(read(answer[0], &ready, 1), 1);
	ASSERT_EQ(ready, 'y');
	auto other_process = [&](char which) {
		char ok = 0;
		EXPECT_EQ(write(ask[1], &which, 1), 1);
		EXPECT_EQ(read(answer[0], &ok, 1), 1);
		return ok;
	};
	EXPECT_EQ(other_process('b'), 'y');
	for (bool commit : {false, true}) {
		// A fresh connection keeps only the record of a, which it read.
		open_db();
		ASSERT_EQ(search("(mail=a)"), before[0]);
		ASSERT_EQ(vrx_transaction_start(vrx), VRX_SUCCESS);
		ASSERT_EQ(modify("uid=e1,ou=p", "mail", VRX_FLAG_MOD_REPLACE, {"c"}), VRX_SUCCESS); // kept by a search
		ASSERT_EQ(modify("uid=e2,ou=p", "mail", VRX_FLAG_MOD_REPLACE, {"c"}), VRX_SUCCESS);
		ASSERT_EQ(modify("uid=e4,ou=p", "mail", VRX_FLAG_MOD_REPLACE, {"c"}),
		          VRX_SUCCESS); // read from the file
		EXPECT_EQ(state(), after);
		if (!commit) {
			ASSERT_EQ(vrx_transaction_cancel(vrx), VRX_SUCCESS);
			EXPECT_EQ(state(), before);
			EXPECT_EQ(other_process('b'), 'y');
			continue;
		}
		ASSERT_EQ(add("uid=e5,ou=p", {{"mail", {"e"}}}), VRX_SUCCESS);
		ASSERT_EQ(vrx_transaction_commit(vrx), VRX_SUCCESS);
		EXPECT_EQ(state(), after);
		EXPECT_EQ(other_process('a'), 'y');
	}
	close(ask[1]);
	close(answer[0]);
	int status = -1;
	waitpid(pid, &status, 0);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
	open_db();
	EXPECT_EQ(state(), after);
	struct vrx_result *res = nullptr;
	struct vrx_dn *idx = vrx_dn_new(mem_ctx, vrx, "@INDEX:MAIL:A");
	EXPECT_EQ(vrx_search(vrx, mem_ctx, &res, idx, VRX_SCOPE_BASE, nullptr, "(@IDX=*)"), VRX_ERR_NO_SUCH_OBJECT);
	// The record of a new value holds the bytes packing it gives.
	struct vrx_message *want = vrx_msg_new(mem_ctx);
	want->dn = vrx_dn_new(want, vrx, "@INDEX:MAIL:E");
	ASSERT_EQ(vrx_msg_add_string(want, "@IDX", "UID=e5,OU=P"), VRX_SUCCESS);
	struct vrx_val packed = {};
	ASSERT_EQ(vrx_pack_data(vrx, want, &packed), 0);
	std::string expected((const char *)packed.data, packed.length);
	hpool_free(vrx);
	vrx = nullptr;
	struct kvf_context *k = kvf_open(path.c_str(), 0, 0, O_RDONLY, 0);
	ASSERT_NE(k, nullptr);
	const char *ikey = "@INDEX:MAIL:E";
	KVF_DATA got = kvf_fetch(k, KVF_DATA{(unsigned char *)ikey, strlen(ikey)});
	ASSERT_NE(got.dptr, nullptr);
	EXPECT_EQ(std::string((const char *)got.dptr, got.dsize), expected);
	free(got.dptr);
	kvf_close(k);
}

TEST_F(VrxKvf, CountedSearches)
{
	ASSERT_EQ(add("ou=p", {{"ou", {"p"}}}), VRX_SUCCESS);
	ASSERT_EQ(add("cn=a,ou=p", {{"cn", {"a"}}, {"sn", {"s"}}}), VRX_SUCCESS);
	ASSERT_EQ(add("cn=b,ou=p", {{"cn", {"b"}}, {"sn", {"s"}}}), VRX_SUCCESS);
	struct vrx_dn *base = vrx_dn_new(mem_ctx, vrx, "ou=p");
	struct vrx_message **msgs = nullptr;
	EXPECT_EQ(gendb_search(vrx, mem_ctx, base, &msgs, nullptr, "(sn=%s)", "s"), 2);
	ASSERT_NE(msgs, nullptr);
	EXPECT_EQ(hpool_parent(msgs), mem_ctx);
	EXPECT_EQ(gendb_search(vrx, mem_ctx, base, &msgs, nullptr, "(sn=none)"), 0);
	EXPECT_EQ(gendb_search(vrx, mem_ctx, base, &msgs, nullptr, "(sn=s"), -1);
	EXPECT_EQ(msgs, nullptr);
	struct vrx_dn *missing = vrx_dn_new(mem_ctx, vrx, "cn=z,ou=p");
	msgs = reinterpret_cast<struct vrx_message **>(&base);
	EXPECT_EQ(gendb_search_dn(vrx, mem_ctx, missing, &msgs, nullptr), 0);
	EXPECT_EQ(msgs, nullptr);
	struct vrx_dn *a = vrx_dn_new(mem_ctx, vrx, "cn=a,ou=p");
	static const char *const attrs[] = {"sn", nullptr};
	ASSERT_EQ(gendb_search_dn(vrx, mem_ctx, a, &msgs, attrs), 1);
	EXPECT_EQ(msgs[0]->num_elements, 1u);
	EXPECT_STREQ(vrx_msg_find_attr_as_string(msgs[0], "sn", nullptr), "s");
}

// What a search with an attribute list returns: the names asked for in any
// case, with every value and in stored order, the DN when asked, nothing for
// names not stored, and the values of a name stored twice merged into one.
TEST_F(VrxKvf, SelectedAttributes)
{
	ASSERT_EQ(add("cn=a", {{"cn", {"a"}}, {"sn", {"s1", "s2"}}, {"mail", {"m"}}}), VRX_SUCCESS);
	auto names = [&](const char *const *attrs) {
		struct vrx_result *res = nullptr;
		struct vrx_dn *b = vrx_dn_new(mem_ctx, vrx, "cn=a");
		std::string out;
		if (vrx_search(vrx, mem_ctx, &res, b, VRX_SCOPE_BASE, attrs, nullptr) != VRX_SUCCESS || res->count != 1)
			return std::string("!");
		for (uint32_t i = 0; i < res->msgs[0]->num_elements; i++) {
			const struct vrx_message_element *el = &res->msgs[0]->elements[i];
			out += std::string(el->name) + "=";
			for (uint32_t j = 0; j < el->num_values; j++)
				out += std::string((const char *)el->values[j].data, el->values[j].length) + ";";
			out += " ";
		}
		hpool_free(res);
		return out;
	};
	static const char *const some[] = {"MAIL", "sn", "absent", nullptr};
	static const char *const with_dn[] = {"cn", "distinguishedName", nullptr};
	static const char *const star_dn[] = {"*", "distinguishedName", nullptr};
	static const char *const none[] = {"1.1", nullptr};
	EXPECT_EQ(names(some), "mail=m; sn=s1;s2; ");
	EXPECT_EQ(names(with_dn), "cn=a; distinguishedName=cn=a; ");
	EXPECT_EQ(names(star_dn), "cn=a; mail=m; sn=s1;s2; distinguishedName=cn=a; ");
	EXPECT_EQ(names(none), "");
	// Names that start alike in other cases, and a list longer than the
	// first-byte index holds (the name asked for last).
	static const char *const alike[] = {"MaiL", "Sn", "s", "m", "c", nullptr};
	EXPECT_EQ(names(alike), "mail=m; sn=s1;s2; ");
	std::vector<std::string> many_names;
	for (int i = 0; i < 80; i++)
		many_names.push_back("m" + std::to_string(i));
	many_names.push_back("CN");
	std::vector<const char *> many;
	for (const auto &n : many_names)
		many.push_back(n.c_str());
	many.push_back(nullptr);
	EXPECT_EQ(names(many.data()), "cn=a; ");
	// The moved values outlive the search's own memory and the kept record.
	struct vrx_result *kept = nullptr;
	ASSERT_EQ(vrx_search(vrx, mem_ctx, &kept, vrx_dn_new(mem_ctx, vrx, "cn=a"), VRX_SCOPE_BASE, some, nullptr),
	          VRX_SUCCESS);
	EXPECT_EQ(names(some), "mail=m; sn=s1;s2; ");
	ASSERT_EQ(kept->count, 1u);
	EXPECT_STREQ(vrx_msg_find_attr_as_string(kept->msgs[0], "mail", nullptr), "m");
	EXPECT_STREQ(vrx_dn_get_linearized(kept->msgs[0]->dn), "cn=a");
	hpool_free(kept);

	// A record that names one attribute twice (written as one message).
	struct vrx_message *m = vrx_msg_new(mem_ctx);
	m->dn = vrx_dn_new(m, vrx, "cn=b");
	vrx_msg_add_empty(m, "sn", 0, nullptr);
	vrx_msg_add_string(m, "sn", "x");
	vrx_msg_add_empty(m, "SN", 0, nullptr);
	vrx_msg_add_string(m, "SN", "y");
	ASSERT_EQ(vrx_add(vrx, m), VRX_SUCCESS);
	static const char *const sn[] = {"sn", nullptr};
	struct vrx_result *res = nullptr;
	ASSERT_EQ(vrx_search(vrx, mem_ctx, &res, vrx_dn_new(mem_ctx, vrx, "cn=b"), VRX_SCOPE_BASE, sn, nullptr),
	          VRX_SUCCESS);
	ASSERT_EQ(res->count, 1u);
	ASSERT_EQ(res->msgs[0]->num_elements, 1u);
	EXPECT_EQ(res->msgs[0]->elements[0].num_values, 2u);
	// Asked for everything, it comes merged too, read alone or by a
	// traversal whose filter its packed record answers.
	ASSERT_EQ(vrx_search(vrx, mem_ctx, &res, vrx_dn_new(mem_ctx, vrx, "cn=b"), VRX_SCOPE_BASE, nullptr, nullptr),
	          VRX_SUCCESS);
	ASSERT_EQ(res->count, 1u);
	ASSERT_EQ(res->msgs[0]->num_elements, 1u);
	EXPECT_EQ(res->msgs[0]->elements[0].num_values, 2u);
	ASSERT_EQ(vrx_search(vrx, mem_ctx, &res, vrx_dn_new(mem_ctx, vrx, "cn=b"), VRX_SCOPE_SUBTREE, nullptr, "(sn=y)"),
	          VRX_SUCCESS);
	ASSERT_EQ(res->count, 1u);
	ASSERT_EQ(res->msgs[0]->num_elements, 1u);
	EXPECT_EQ(res->msgs[0]->elements[0].num_values, 2u);
}

// A record that holds one name in two spellings, written straight into the
// file (an add would not store it so): every way a search sends a whole
// match must still give one element, whichever letters differ.
TEST_F(VrxKvf, RecordWithOneNameInTwoCasesIsSentMerged)
{
	struct {
		const char *a, *b;
	} spellings[] = {{"sn", "SN"}, {"Sn", "sN"}, {"description", "Description"}};
	std::vector<std::pair<std::string, std::string>> records;
	auto dn_of = [&](const auto &sp) { return "cn=e" + std::to_string(&sp - spellings) + ",ou=p"; };
	for (const auto &sp : spellings) {
		std::string dn = dn_of(sp);
		ASSERT_EQ(add(dn, {{"cn", {sp.a}}}), VRX_SUCCESS);
		struct vrx_message *m = msg(dn, {{"cn", {sp.a}}});
		// vrx_msg_add_string() would put both values under the first
		// spelling: each element gets its value by hand.
		for (const char *name : {sp.a, sp.b}) {
			struct vrx_message_element *el = nullptr;
			ASSERT_EQ(vrx_msg_add_empty(m, name, 0, &el), VRX_SUCCESS);
			el->values = hpool_zero_array(m, struct vrx_val, 1);
			ASSERT_NE(el->values, nullptr);
			std::string v = (name == sp.a ? "x" : "y") + dn;
			el->values[0] = {(uint8_t *)hpool_strdup(m, v.c_str()), (uint32_t)v.size()};
			el->num_values = 1;
		}
		ASSERT_EQ(m->num_elements, 3u);
		struct vrx_val packed = {};
		ASSERT_EQ(vrx_pack_data(vrx, m, &packed), 0);
		records.emplace_back(vrx_dn_get_casefold(m->dn), std::string((const char *)packed.data, packed.length));
	}
	ASSERT_EQ(add("ou=p", {{"ou", {"p"}}}), VRX_SUCCESS);
	store_raw(records);

	for (const auto &sp : spellings) {
		std::string dn = dn_of(sp);
		// matched by the first spelling's value, as every reader finds it
		std::string filter = std::string("(") + sp.b + "=x" + dn + ")";
		struct {
			const char *base;
			enum vrx_scope scope;
			const char *filter;
		} searches[] = {{dn.c_str(), VRX_SCOPE_BASE, nullptr},
		                {"ou=p", VRX_SCOPE_SUBTREE, filter.c_str()},
		                {"ou=p", VRX_SCOPE_ONELEVEL, filter.c_str()}};
		for (const auto &s : searches) {
			SCOPED_TRACE(dn + " " + std::to_string(s.scope) + " " + (s.filter != nullptr ? s.filter : ""));
			struct vrx_result *res = nullptr;
			ASSERT_EQ(vrx_search(vrx, mem_ctx, &res, vrx_dn_new(mem_ctx, vrx, s.base), s.scope, nullptr, s.filter),
			          VRX_SUCCESS);
			ASSERT_EQ(res->count, 1u);
			struct vrx_message_element *el = vrx_msg_find_element(res->msgs[0], sp.a);
			ASSERT_NE(el, nullptr);
			EXPECT_EQ(res->msgs[0]->num_elements, 2u);
			EXPECT_EQ(el->num_values, 2u);
			hpool_free(res);
		}
	}
}

namespace {

int hand_on(struct vrx_request *req, struct vrx_reply *reply)
{
	return vrx_search_default_callback(req, reply);
}

// A module above the backend that answers a base of "cn=end..." itself: an
// entry, then the end, with an error or a control when the base says so.
int ending_search(struct vrx_module *m, struct vrx_request *req)
{
	const char *base = vrx_dn_get_linearized(req->op.search.base);
	if (base == nullptr || strncmp(base, "cn=end", 6) != 0)
		return vrx_next_request(m, req);
	struct vrx_message *msg = vrx_msg_new(req);
	if (msg == nullptr || (msg->dn = vrx_dn_copy(msg, req->op.search.base)) == nullptr ||
	    vrx_msg_add_string(msg, "cn", "end") != VRX_SUCCESS)
		return VRX_ERR_OPERATIONS_ERROR;
	int ret = vrx_module_send_entry(req, msg, nullptr);
	if (ret != VRX_SUCCESS)
		return ret;
	struct vrx_control **ctrls = nullptr;
	if (strcmp(base, "cn=end-control") == 0) {
		ctrls = hpool_array(req, struct vrx_control *, 2);
		if (ctrls == nullptr || (ctrls[0] = hpool_zero(ctrls, struct vrx_control)) == nullptr)
			return VRX_ERR_OPERATIONS_ERROR;
		ctrls[0]->oid = "1.2.3.4";
		ctrls[1] = nullptr;
	}
	int error = strcmp(base, "cn=end-error") == 0 ? VRX_ERR_UNWILLING_TO_PERFORM : VRX_SUCCESS;
	return vrx_module_done(req, ctrls, nullptr, error);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
const struct vrx_module_ops ending_ops = {
        .name = "test_ending",
        .search = ending_search,
};
#pragma GCC diagnostic pop

} // namespace

// The result of a search collected by the default callback, which takes
// the entries and the end straight in, against the same search with its
// replies handed on to that callback by another: the same code, error
// text, entries and controls.
TEST_F(VrxKvf, DefaultCallbackResultAsFromTheReplies)
{
	ASSERT_EQ(add("ou=p", {{"ou", {"p"}}}), VRX_SUCCESS);
	ASSERT_EQ(add("cn=a,ou=p", {{"cn", {"a"}}, {"sn", {"s1", "s2"}}, {"mail", {"m"}}}), VRX_SUCCESS);
	ASSERT_EQ(add("cn=b,ou=p", {{"cn", {"b"}}, {"sn", {"s1"}}}), VRX_SUCCESS);
	// The database again, with the module on top.
	vrx_register_module(&ending_ops);
	hpool_free(vrx);
	vrx = vrx_init(mem_ctx, nullptr);
	ASSERT_NE(vrx, nullptr);
	vrx_set_debug(
	        vrx, [](void *, int, const char *, va_list) {}, nullptr);
	const char *options[] = {"modules:test_ending", nullptr};
	ASSERT_EQ(vrx_connect(vrx, path.c_str(), VRX_FLG_NOSYNC, options), VRX_SUCCESS) << vrx_errstring(vrx);
	static const char *const some[] = {"sn", "distinguishedName", nullptr};
	struct query {
		const char *base;
		enum vrx_scope scope;
		const char *filter;
		const char *const *attrs;
		const char *head; // of the direct result
	} queries[] = {
	        {"cn=a,ou=p", VRX_SCOPE_BASE, "(cn=*)", nullptr, "0 \ndn: cn=a,ou=p\n"},
	        {"cn=a,ou=p", VRX_SCOPE_BASE, "(cn=a)", some, "0 \ndn: cn=a,ou=p\n"},
	        {"ou=p", VRX_SCOPE_SUBTREE, "(sn=s1)", some, "0 \ndn: cn="},
	        {"ou=p", VRX_SCOPE_ONELEVEL, "(sn=none)", nullptr, "0 \nopen"},
	        {"cn=z,ou=p", VRX_SCOPE_BASE, "(objectClass=*)", nullptr, "32 No such Base DN: cn=z,ou=p\nopen"},
	        {"cn=z,ou=p", VRX_SCOPE_SUBTREE, "(sn=s1)", nullptr, "0 \nopen"},
	        {"cn=end", VRX_SCOPE_BASE, "(cn=*)", nullptr, "0 \ndn: cn=end\ncn: end\n\nends"},
	        {"cn=end-control", VRX_SCOPE_BASE, "(cn=*)", nullptr,
	         "0 \ndn: cn=end-control\ncn: end\n\nends 1.2.3.4"},
	        {"cn=end-error", VRX_SCOPE_BASE, "(cn=*)", nullptr,
	         "53 vrx_request: Unwilling to perform (53)\ndn: cn=end-error\n"},
	};
	auto run = [&](const query &q, vrx_request_callback_t callback) {
		auto *res = hpool_zero(mem_ctx, struct vrx_result);
		struct vrx_parse_tree *tree = vrx_parse_tree(res, q.filter);
		struct vrx_request *req = nullptr;
		int ret = vrx_build_search_req_ex(&req, vrx, res, vrx_dn_new(res, vrx, q.base), q.scope, tree, q.attrs,
		                                  nullptr, res, callback, nullptr);
		if (ret == VRX_SUCCESS)
			ret = vrx_request(vrx, req);
		if (ret == VRX_SUCCESS)
			ret = vrx_wait(req->handle, VRX_WAIT_ALL);
		std::string out = std::to_string(ret) + " " + (vrx_errstring(vrx) ?: "") + "\n";
		for (unsigned i = 0; i < res->count; i++) {
			char *text = vrx_ldif_message_string(vrx, res, VRX_CHANGETYPE_NONE, res->msgs[i]);
			out += text != nullptr ? text : "!";
		}
		out += res->msgs != nullptr && res->msgs[res->count] == nullptr ? "ends" : "open";
		for (unsigned i = 0; res->controls != nullptr && res->controls[i] != nullptr; i++)
			out += std::string(" ") + res->controls[i]->oid;
		hpool_free(req);
		hpool_free(res);
		return out;
	};
	for (const auto &q : queries) {
		std::string direct = run(q, vrx_search_default_callback);
		EXPECT_EQ(direct, run(q, hand_on)) << q.base << " " << q.filter;
		EXPECT_EQ(direct.rfind(q.head, 0), 0u) << direct;
	}
}

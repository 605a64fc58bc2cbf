// A kvf database with what the SAM modules would give it: a stacked test
// module that finds objects by "<SID=..>" or "<GUID=..>" base DNs and hands
// out objectSid values to new accounts, the SID extended syntax, and a
// domain with its Users container.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <korvi/hpool.h>
#include <korvi/vrx.h>
#include <korvi/vrx_module.h>

#include <korvi/dsdb.h>
#include <korvi/gen/ndr_misc.h>
#include <korvi/gen/ndr_security.h>
#include <korvi/ldap_ndr.h>
#include <korvi/ndr_sid.h>
#include <korvi/security.h>

#include "ndr/typed_fn.h"
#include "common/tmp_path.h"

// Builds a throwaway database for each test and puts a small module into its request path. SetUp
// makes a directory, registers the module, resets the shared state and has fresh_db() open a file
// and fill it. Searches and adds made through vrx then pass the module's two hooks, and the add
// hook reads state(), which a test may change to steer it. The syntax handlers turn SID and GUID
// components of DNs from text to marshalled bytes and back. The database handle, messages and DNs
// hang on mem, which TearDown frees before it deletes the directory.
extern "C" int vrx_init_module(const char *version);

namespace sam_test {

using attrs_t = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Domain SID of the fixture's default naming context.
inline const char *const domain_sid_text = "S-1-5-21-1-2-3";

struct module_state {
	// The last number of the next SID handed out: the first new account gets S-1-5-21-1-2-3-1100,
	// the second 1101.
	uint32_t next_rid = 1100;
	int add_result = 0; // a nonzero code makes every add fail with it
	// Borrowed text that is parsed again for each SID handed out, so it must stay valid while the
	// database is in use.
	const char *domain_sid = domain_sid_text;
};

// The module hooks get no pointer to the fixture, so they and the tests meet in this one instance.
// It outlives a single test, which is why SetUp has to reset it.
inline module_state &state()
{
	static module_state s;
	return s;
}

// The result is binary and may hold zero bytes, so use its size and never treat it as a C string.
// The domain SID has four sub-authorities and takes 8 + 4 * 4 = 24 bytes.
inline std::string sid_bytes(const char *text)
{
	struct dom_sid sid;
	EXPECT_TRUE(dom_sid_parse(text, &sid)) << text;
	DATA_BLOB b;
	HPOOL_CTX *tmp = hpool_new(nullptr);
	EXPECT_EQ(ndr_push_struct_blob(&b, tmp, &sid, korvi::ndr::push_fn<ndr_push_dom_sid>), NDR_ERR_SUCCESS);
	// Copied before the temporary context goes, because the blob's bytes lie on it.
	std::string out((const char *)b.data, b.length);
	hpool_free(tmp);
	return out;
}

inline int sid_read(struct vrx_context *, void *mem_ctx, const struct vrx_val *in, struct vrx_val *out)
{
	// Text "S-1-..." becomes its marshalled form; anything else is taken
	// as marshalled already.
	if (in->length > 2 && memcmp(in->data, "S-", 2) == 0) {
		// The input is a length and a pointer, while the parser wants a terminated string, hence
		// the copy.
		std::string text((const char *)in->data, in->length);
		struct dom_sid sid;
		if (!dom_sid_parse(text.c_str(), &sid))
			return -1;
		DATA_BLOB b;
		if (ndr_push_struct_blob(&b, mem_ctx, &sid, korvi::ndr::push_fn<ndr_push_dom_sid>) != NDR_ERR_SUCCESS)
			return -1;
		*out = vrx_val{b.data, (uint32_t)b.length};
		return 0;
	}
	*out = vrx_val_dup(mem_ctx, in);
	// Bytes taken as marshalled are duplicated without being decoded, so a malformed SID passes
	// here and is noticed only by whoever decodes it. Only a failed duplication is an error.
	return out->data == nullptr ? -1 : 0;
}

// The way back from sid_read: marshalled bytes to "S-1-..." text on the caller's context. Bytes
// that do not parse as a SID give -1, and the length leaves out the terminator.
inline int sid_write(struct vrx_context *, void *mem_ctx, const struct vrx_val *in, struct vrx_val *out)
{
	struct dom_sid sid;
	if (!sid_parse(in->data, in->length, &sid))
		return -1;
	char *s = dom_sid_string((HPOOL_CTX *)mem_ctx, &sid);
	if (s == nullptr)
		return -1;
	*out = vrx_val{(uint8_t *)s, (uint32_t)strlen(s)};
	return 0;
}

inline int guid_read(struct vrx_context *, void *mem_ctx, const struct vrx_val *in, struct vrx_val *out)
{
	// Sixteen bytes are the marshalled form. The text form of a GUID is 36 characters or longer,
	// so the length tells the two apart.
	if (in->length == 16) {
		*out = vrx_val_dup(mem_ctx, in);
		return out->data == nullptr ? -1 : 0;
	}
	std::string text((const char *)in->data, in->length);
	struct GUID g;
	DATA_BLOB b;
	if (!NT_STATUS_IS_OK(GUID_from_string(text.c_str(), &g)) || !NT_STATUS_IS_OK(GUID_to_ndr_blob(&g, mem_ctx, &b)))
		return -1;
	*out = vrx_val{b.data, (uint32_t)b.length};
	return 0;
}

inline int guid_write(struct vrx_context *, void *mem_ctx, const struct vrx_val *in, struct vrx_val *out)
{
	DATA_BLOB b = data_blob_const(in->data, in->length);
	struct GUID g;
	if (!NT_STATUS_IS_OK(GUID_from_ndr_blob(&b, &g)))
		return -1;
	// The string is allocated on the caller's context and handed over as the value, so it is not
	// freed here.
	char *s = GUID_string(mem_ctx, &g);
	if (s == nullptr)
		return -1;
	*out = vrx_val{(uint8_t *)s, (uint32_t)strlen(s)};
	return 0;
}

// Resolves a base DN made only of extended components to the stored object.
inline int samtest_search(struct vrx_module *module, struct vrx_request *req)
{
	// Only a base such as "<SID=...>" is resolved here. "<SID=...>;CN=u,..." has ordinary
	// components as well and goes on unchanged, as does a plain DN.
	struct vrx_dn *base = req->op.search.base;
	if (base == nullptr || vrx_dn_get_comp_num(base) != 0 || !vrx_dn_has_extended(base))
		return vrx_next_request(module, req);
	struct vrx_context *vrx = vrx_module_get_ctx(module);
	HPOOL_CTX *tmp = hpool_new(req);
	const char *attr = nullptr;
	const struct vrx_val *key = vrx_dn_get_extended_component(base, "SID");
	// A SID is preferred to a GUID. With neither, attr stays null and the request ends as "no such
	// object".
	if (key != nullptr) {
		attr = "objectSid";
	} else if ((key = vrx_dn_get_extended_component(base, "GUID")) != nullptr) {
		attr = "objectGUID";
	}
	// Out of memory is an error, never "no such object": the walks the
	// tests run under allocation failure must see it.
	int ret = VRX_ERR_NO_SUCH_OBJECT;
	struct vrx_result *res = nullptr;
	if (attr != nullptr) {
		// "1.1" is LDAP's way to ask for no attributes; only the DN of the match is needed.
		static const char *const no_attrs[] = {"1.1", nullptr};
		// The key is binary and has to be escaped before it can stand in a filter. Each step runs
		// only if the one before gave a result, so the single test of root below catches a failure
		// in any of them. The inner search starts at the empty DN, which has no extended
		// component, so it passes this hook without resolving again.
		char *value = tmp != nullptr ? vrx_binary_encode(tmp, *key) : nullptr;
		char *filter = value != nullptr ? hpool_asprintf(tmp, "(%s=%s)", attr, value) : nullptr;
		struct vrx_dn *root = filter != nullptr ? vrx_dn_new(tmp, vrx, "") : nullptr;
		ret = root == nullptr ? VRX_ERR_OPERATIONS_ERROR
		                      : vrx_search(vrx, tmp, &res, root, VRX_SCOPE_SUBTREE, no_attrs, "%s", filter);
	}
	// The SID or GUID must name exactly one object; several matches count as none.
	if (ret == VRX_SUCCESS && res->count != 1)
		ret = VRX_ERR_NO_SUCH_OBJECT;
	if (ret != VRX_SUCCESS) {
		hpool_free(tmp);
		return vrx_module_done(req, nullptr, nullptr, ret);
	}
	// The DN moves from the temporary results to the request before those are freed, or the base
	// would point to freed memory. The search then goes on with its own scope and filter from the
	// object's real DN.
	req->op.search.base = hpool_steal(req, res->msgs[0]->dn);
	hpool_free(tmp);
	return vrx_next_request(module, req);
}

inline int samtest_add(struct vrx_module *module, struct vrx_request *req)
{
	module_state &st = state();
	if (st.add_result != 0)
		return vrx_module_done(req, nullptr, nullptr, st.add_result);
	const struct vrx_message *msg = req->op.add.message;
	// Entries that bring a SID, and those without an account name such as the containers, go on
	// unchanged. This is how a forced SID survives.
	if (vrx_msg_find_element(msg, "objectSid") != nullptr || vrx_msg_find_element(msg, "sAMAccountName") == nullptr)
		return vrx_next_request(module, req);
	// The message belongs to the caller and is const, so the SID goes into a copy that lives as
	// long as the request.
	struct vrx_message *copy = vrx_msg_copy_shallow(req, msg);
	if (copy == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	struct dom_sid domain;
	dom_sid_parse(st.domain_sid, &domain);
	// The counter moves on here, so a number stays used even if the add fails further down.
	struct dom_sid *sid = dom_sid_add_rid(copy, &domain, st.next_rid++);
	if (sid == nullptr ||
	    samdb_msg_add_dom_sid(vrx_module_get_ctx(module), copy, copy, "objectSid", sid) != VRX_SUCCESS)
		return VRX_ERR_OPERATIONS_ERROR;
	// The request switches to the copy only once the SID is in it.
	req->op.add.message = copy;
	return vrx_next_request(module, req);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// The name must match the one in open_db's "modules:" option, which is how the module gets into
// the request path.
inline const struct vrx_module_ops samtest_ops = {
        .name = "samtest",
        .search = samtest_search,
        .add = samtest_add,
};
#pragma GCC diagnostic pop

class SamFixture : public ::testing::Test {
protected:
	void SetUp() override
	{
		// mkdtemp writes the final name into its argument, so the template has to be a writable
		// buffer.
		std::string tmpl_buf = korvi::test::tmp_template("dsdbsam");
		char *tmpl = tmpl_buf.data();
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
		// The kvf backend is linked in (support/), so no module files load.
		setenv("VRX_MODULES_PATH", dir.c_str(), 1);
		// Registration happens once per process and its outcome is kept, so if it fails, each
		// later test stops at the check below too.
		static bool registered = vrx_init_module(VRX_VERSION) == 0 && vrx_register_module(&samtest_ops) == 0;
		ASSERT_TRUE(registered);
		// Has to come before fresh_db(), whose adds already pass the add hook: an add_result left
		// by the previous test would make them fail.
		state() = module_state{};
		mem = hpool_new(nullptr);
		base_dn = "DC=example,DC=com";
		fresh_db("sam.kvf");
	}
	// Replaces vrx by a new database holding only the domain's head and
	// containers.
	void fresh_db(const char *name)
	{
		// The member is set first because add() and dn() work on it. The name must be new in the
		// directory, or the adds below would meet existing entries. A previous handle is not freed
		// here.
		vrx = open_db(name);
		ASSERT_NE(vrx, nullptr);
		add(base_dn, {{"objectClass", {"domain"}}, {"objectSid", {sid_bytes(domain_sid_text)}}});
		add("CN=Users," + base_dn, {{"objectClass", {"container"}}});
		add("CN=Computers," + base_dn, {{"objectClass", {"container"}}});
		add("OU=Domain Controllers," + base_dn, {{"objectClass", {"organizationalUnit"}}});
		// Marks the domain in which the functions under test create accounts. The DN is allocated
		// on mem.
		vrx_set_opaque(vrx, "defaultNamingContext", dn(base_dn.c_str()));
	}
	void TearDown() override
	{
		// The database handle is a child of mem, so this releases it before its files are deleted.
		hpool_free(mem);
		std::string cmd = "rm -rf '" + dir + "'";
		ASSERT_EQ(system(cmd.c_str()), 0);
	}
	struct vrx_context *open_db(const char *name)
	{
		struct vrx_context *v = vrx_init(mem, nullptr);
		if (v == nullptr)
			return nullptr;
		// Replaces the debug output by a function that does nothing, which keeps the test log
		// readable.
		vrx_set_debug(
		        v, [](void *, int, const char *, va_list) {}, nullptr);
		// The read functions stand in twice, as the last slot also needs text or bytes turned into
		// the marshalled form.
		for (auto syn : {vrx_dn_extended_syntax{"SID", sid_read, sid_write, sid_read},
		                 vrx_dn_extended_syntax{"GUID", guid_read, guid_write, guid_read}})
			if (vrx_dn_extended_add_syntax(v, 0, &syn) != 0)
				return nullptr;
		std::string path = dir + "/" + name;
		const char *options[] = {"modules:samtest", nullptr};
		// No sync to disk is needed for a database that is deleted after the test.
		if (vrx_connect(v, path.c_str(), VRX_FLG_NOSYNC, options) != VRX_SUCCESS)
			return nullptr;
		return v;
	}
	struct vrx_message *msg(const std::string &text, const attrs_t &attrs)
	{
		struct vrx_message *m = vrx_msg_new(mem);
		m->dn = vrx_dn_new(m, vrx, text.c_str());
		for (const auto &a : attrs) {
			// The element is made before its values, so an attribute with an empty list still
			// appears in the message.
			vrx_msg_add_empty(m, a.first.c_str(), 0, nullptr);
			for (const auto &v : a.second) {
				// One byte more than the value, set to zero below and left out of the length. Text
				// can then be read as a C string, while binary values keep their exact size.
				auto *data = (uint8_t *)hpool_size(m, v.size() + 1);
				memcpy(data, v.data(), v.size());
				data[v.size()] = 0;
				struct vrx_val val = {data, (uint32_t)v.size()};
				vrx_msg_add_value(m, a.first.c_str(), &val, nullptr);
			}
		}
		return m;
	}
	void add(const std::string &text, const attrs_t &attrs)
	{
		// A failed assertion leaves only this helper; the calling test goes on unless it checks
		// for fatal failures itself.
		ASSERT_EQ(vrx_add(vrx, msg(text, attrs)), VRX_SUCCESS) << text << ": " << vrx_errstring(vrx);
	}
	struct vrx_dn *dn(const char *text) { return vrx_dn_new(mem, vrx, text); }
	// A member or memberOf value as the extended DN search returns it.
	static std::string ext(const char *sid, const std::string &text)
	{
		// For the SID of A and "CN=A" this gives "<SID=S-1-5-21-1-2-3-2001>;CN=A".
		return "<SID=" + std::string(sid) + ">;" + text;
	}
	std::string sid_str(const struct dom_sid *sid)
	{
		// Large enough for the longest SID: 15 sub-authorities of up to 10 digits with a dash each
		// take 165 characters, plus a short prefix.
		char buf[256];
		dom_sid_string_buf(sid, buf, sizeof buf);
		return buf;
	}

	std::string dir;
	std::string base_dn;
	// Owner of what the fixture allocates, so nothing made through msg(), dn() or open_db() is
	// freed one by one.
	HPOOL_CTX *mem = nullptr;
	struct vrx_context *vrx = nullptr;
};

} // namespace sam_test

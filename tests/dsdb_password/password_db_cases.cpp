// Password writes over a real database whose module stack holds a stub of
// the directory's password module: it takes every modify that asks for the
// password-change status, records what it was sent and answers as a case
// tells it, with the status control. It also resolves the well-known
// container DN of the foreign security principals.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <korvi/dsdb_password.h>
#include <korvi/dsdb_trust.h>
#include <korvi/gen/ndr_drsblobs.h>
#include <korvi/security.h>
#include <korvi/status.h>
#include <korvi/util_time.h>

#include "dsdb_helpers/db_fixture.h"
#include "dsdb_trust/trust_util.h"
#include "ndr/typed_fn.h"

namespace {

constexpr const char *domain_nc = "DC=example,DC=com";
constexpr const char *fsp_container = "CN=ForeignSecurityPrincipals,DC=example,DC=com";

// What the stub saw and how it answers.
struct stub_state {
	int writes = 0;  // modifies taken
	int commits = 0; // transactions ended after a write was answered
	bool answered = false;
	std::vector<std::pair<std::string, int>> elements; // name, flags
	std::vector<std::string> values;
	std::vector<std::pair<std::string, bool>> controls;
	std::string old_nt, old_lm;
	// answer
	int result = 0;
	std::string errstring;
	bool send_status = true;
	uint32_t min_len = 7, history_len = 24; // the domain's, as the status carries them
	enum samPwdChangeReason reject = SAM_PWD_CHANGE_NO_ERROR;
	bool resolve_wkguid = true;
	void *full_after_answer = nullptr; // a context that takes no more once the write is answered
};
stub_state stub;

int stub_modify(struct vrx_module *module, struct vrx_request *req)
{
	if (vrx_request_get_control(req, DSDB_CONTROL_PASSWORD_CHANGE_STATUS_OID) == nullptr)
		return vrx_next_request(module, req);
	stub.writes++;
	stub.elements.clear();
	stub.values.clear();
	stub.controls.clear();
	const struct vrx_message *m = req->op.mod.message;
	for (uint32_t i = 0; i < m->num_elements; i++) {
		stub.elements.emplace_back(m->elements[i].name, (int)m->elements[i].flags);
		for (uint32_t j = 0; j < m->elements[i].num_values; j++)
			stub.values.emplace_back((const char *)m->elements[i].values[j].data,
			                         m->elements[i].values[j].length);
	}
	for (size_t i = 0; req->controls != nullptr && req->controls[i] != nullptr; i++) {
		stub.controls.emplace_back(req->controls[i]->oid, req->controls[i]->critical != 0);
		if (strcmp(req->controls[i]->oid, DSDB_CONTROL_PASSWORD_CHANGE_OID) == 0) {
			auto *c = static_cast<struct dsdb_control_password_change *>(req->controls[i]->data);
			stub.old_nt = c->old_nt_pwd_hash ? std::string((const char *)c->old_nt_pwd_hash->hash, 16) : "";
			stub.old_lm = c->old_lm_pwd_hash ? std::string((const char *)c->old_lm_pwd_hash->hash, 16) : "";
		}
	}
	struct vrx_control **ctrls = nullptr;
	if (stub.send_status) {
		ctrls = hpool_zero_array(req, struct vrx_control *, 2);
		ctrls[0] = hpool_zero(ctrls, struct vrx_control);
		ctrls[0]->oid = DSDB_CONTROL_PASSWORD_CHANGE_STATUS_OID;
		auto *st = hpool_zero(ctrls[0], struct dsdb_control_password_change_status);
		st->domain_data.pwdProperties = DOMAIN_PASSWORD_COMPLEX;
		st->domain_data.pwdHistoryLength = stub.history_len;
		st->domain_data.maxPwdAge = -36288000000000LL;
		st->domain_data.minPwdAge = -864000000000LL;
		st->domain_data.minPwdLength = stub.min_len;
		st->reject_reason = stub.reject;
		ctrls[0]->data = st;
	}
	if (!stub.errstring.empty())
		vrx_asprintf_errstring(vrx_module_get_ctx(module), "%s", stub.errstring.c_str());
	stub.answered = stub.result == 0;
	int ret = vrx_module_done(req, ctrls, nullptr, stub.result);
	if (stub.full_after_answer != nullptr)
		hpool_set_memlimit(stub.full_after_answer, hpool_total_size(stub.full_after_answer));
	return ret;
}

int stub_search(struct vrx_module *module, struct vrx_request *req)
{
	if (vrx_dn_get_extended_component(req->op.search.base, "WKGUID") == nullptr)
		return vrx_next_request(module, req);
	if (stub.resolve_wkguid) {
		struct vrx_message *m = vrx_msg_new(req);
		m->dn = vrx_dn_new(m, vrx_module_get_ctx(module), fsp_container);
		int ret = vrx_module_send_entry(req, m, nullptr);
		if (ret != VRX_SUCCESS)
			return ret;
		return vrx_module_done(req, nullptr, nullptr, VRX_SUCCESS);
	}
	return vrx_module_done(req, nullptr, nullptr, VRX_ERR_NO_SUCH_OBJECT);
}

int stub_end_transaction(struct vrx_module *module)
{
	if (stub.answered)
		stub.commits++;
	stub.answered = false;
	return vrx_next_end_trans(module);
}

const struct vrx_module_ops stub_ops = {.name = "password_stub",
                                        .init_context = nullptr,
                                        .search = stub_search,
                                        .add = nullptr,
                                        .modify = stub_modify,
                                        .del = nullptr,
                                        .rename = nullptr,
                                        .request = nullptr,
                                        .extended = nullptr,
                                        .start_transaction = nullptr,
                                        .prepare_commit = nullptr,
                                        .end_transaction = stub_end_transaction,
                                        .del_transaction = nullptr};

int copy_fn(struct vrx_context *, void *mem_ctx, const struct vrx_val *in, struct vrx_val *out)
{
	*out = vrx_val_dup(mem_ctx, in);
	return out->data == nullptr ? -1 : 0;
}

std::string sid_bytes(const char *text)
{
	struct dom_sid s;
	EXPECT_TRUE(dom_sid_parse(text, &s));
	uint8_t buf[68];
	size_t n = 8 + 4 * (size_t)s.num_auths;
	buf[0] = s.sid_rev_num;
	buf[1] = (uint8_t)s.num_auths;
	memcpy(buf + 2, s.id_auth, 6);
	for (int i = 0; i < s.num_auths; i++)
		for (int b = 0; b < 4; b++)
			buf[8 + 4 * i + b] = (uint8_t)(s.sub_auths[i] >> (8 * b));
	return std::string((const char *)buf, n);
}

std::string utf16(const std::string &s)
{
	std::string out;
	for (char c : s) {
		out += c;
		out += '\0';
	}
	return out;
}

class PasswordDb : public dsdb_test::DbFixture {
protected:
	void SetUp() override
	{
		static bool registered = false;
		if (!registered) {
			ASSERT_EQ(vrx_register_module(&stub_ops), VRX_SUCCESS);
			registered = true;
		}
		stub = stub_state();
		DbFixture::SetUp();
		add("@MODULES", {{"@LIST", {"password_stub"}}});
		// reopen with the stub on top
		hpool_free(vrx);
		vrx = vrx_init(mem, nullptr);
		vrx_set_debug(
		        vrx, [](void *, int, const char *, va_list) {}, nullptr);
		ASSERT_EQ(vrx_connect(vrx, (dir + "/sam.kvf").c_str(), VRX_FLG_NOSYNC, nullptr), VRX_SUCCESS)
		        << vrx_errstring(vrx);
		struct vrx_dn_extended_syntax syn = {"WKGUID", copy_fn, copy_fn, copy_fn};
		ASSERT_EQ(vrx_dn_extended_add_syntax(vrx, 0, &syn), 0);
		ASSERT_EQ(vrx_set_opaque(vrx, "defaultNamingContext", dn(domain_nc)), 0);
		add(domain_nc, {{"objectClass", {"domain"}}, {"lockOutObservationWindow", {"-18000000000"}}});
		add(std::string("CN=System,") + domain_nc, {{"objectClass", {"container"}}});
		add(fsp_container, {{"objectClass", {"container"}}});
		add_user("CN=alice,DC=example,DC=com", "S-1-5-21-1-2-3-1104", "512", "alice");
	}
	void add_user(const char *d, const char *sid, const char *uac, const char *account)
	{
		add(d, {{"objectClass", {"user"}},
		        {"objectSid", {sid_bytes(sid)}},
		        {"userAccountControl", {uac}},
		        {"sAMAccountName", {account}}});
	}
	// An inter-domain trust account and its trusted domain object.
	void add_trust(const std::string &incoming, const char *direction = "3")
	{
		add_user("CN=OTHER$,DC=example,DC=com", "S-1-5-21-1-2-3-1105", "2048", "OTHER$");
		dsdb_test::attrs_t a = {{"objectClass", {"trustedDomain"}},
		                        {"trustPartner", {"other.org"}},
		                        {"flatName", {"OTHER"}},
		                        {"trustDirection", {direction}}};
		if (!incoming.empty())
			a.push_back({"trustAuthIncoming", {incoming}});
		add("CN=other.org,CN=System,DC=example,DC=com", a);
	}
	struct AuthenticationInformation entry(enum lsa_TrustAuthType type, const std::string &secret = "",
	                                       uint32_t version = 0)
	{
		return trust_test::auth_entry(mem, type, secret, version);
	}
	std::string blob(std::vector<AuthenticationInformation> cur)
	{
		struct trustAuthInOutBlob b = {};
		b.count = (uint32_t)cur.size();
		b.current.count = b.previous.count = (uint32_t)cur.size();
		b.current.array = b.previous.array = cur.data();
		DATA_BLOB out;
		EXPECT_EQ(ndr_push_struct_blob(&out, mem, &b, korvi::ndr::push_fn<ndr_push_trustAuthInOutBlob>),
		          NDR_ERR_SUCCESS);
		return std::string((const char *)out.data, out.length);
	}
	// "type[:secret|:version] ..." of one array of the stored blob.
	std::string stored_array(bool previous)
	{
		struct vrx_result *res = nullptr;
		const char *attrs[] = {"trustAuthIncoming", nullptr};
		EXPECT_EQ(vrx_search(vrx, mem, &res, dn("CN=other.org,CN=System,DC=example,DC=com"), VRX_SCOPE_BASE,
		                     attrs, nullptr),
		          VRX_SUCCESS);
		const struct vrx_val *v = vrx_msg_find_vrx_val(res->msgs[0], "trustAuthIncoming");
		if (v == nullptr)
			return "(none)";
		auto *b = hpool_zero(mem, struct trustAuthInOutBlob);
		DATA_BLOB in = data_blob_const(v->data, v->length);
		EXPECT_EQ(ndr_pull_struct_blob_all(&in, mem, b, korvi::ndr::pull_fn<ndr_pull_trustAuthInOutBlob>),
		          NDR_ERR_SUCCESS);
		const struct AuthenticationInformationArray &a = previous ? b->previous : b->current;
		std::string out;
		for (uint32_t i = 0; i < a.count; i++) {
			const auto &e = a.array[i];
			if (!out.empty())
				out += " ";
			switch (e.AuthType) {
			case TRUST_AUTH_TYPE_NONE:
				out += "NONE";
				break;
			case TRUST_AUTH_TYPE_NT4OWF:
				out += "NT4OWF:" + std::string((const char *)e.AuthInfo.nt4owf.password.hash, 2);
				break;
			case TRUST_AUTH_TYPE_CLEAR:
				out += "CLEAR:" +
				       std::string((const char *)e.AuthInfo.clear.password, e.AuthInfo.clear.size);
				break;
			case TRUST_AUTH_TYPE_VERSION:
				out += "VERSION:" + std::to_string(e.AuthInfo.version.version);
				break;
			}
		}
		return out;
	}
	struct dom_sid sid(const char *text)
	{
		struct dom_sid s;
		EXPECT_TRUE(dom_sid_parse(text, &s));
		return s;
	}
	bool has_control(const char *oid, bool critical)
	{
		for (const auto &c : stub.controls)
			if (c.first == oid)
				return c.second == critical;
		return false;
	}
};

TEST_F(PasswordDb, RequestForms)
{
	std::string pw = utf16("Secret1!");
	DATA_BLOB clear = data_blob_const(pw.data(), pw.size());
	struct samr_Password nt, lm, old_nt, old_lm;
	memset(nt.hash, 0x11, 16);
	memset(lm.hash, 0x22, 16);
	memset(old_nt.hash, 0x33, 16);
	memset(old_lm.hash, 0x44, 16);
	struct vrx_dn *user = dn("CN=alice,DC=example,DC=com");

	ASSERT_TRUE(NT_STATUS_IS_OK(samdb_set_password(vrx, mem, user, nullptr, &clear, nullptr, nullptr, nullptr,
	                                               nullptr, nullptr, nullptr)));
	ASSERT_EQ(stub.elements.size(), 1u);
	EXPECT_EQ(stub.elements[0], std::make_pair(std::string("clearTextPassword"), (int)VRX_FLAG_MOD_REPLACE));
	EXPECT_EQ(stub.values[0], pw);
	EXPECT_TRUE(has_control(DSDB_CONTROL_PASSWORD_CHANGE_STATUS_OID, true));
	EXPECT_EQ(stub.controls.size(), 1u);

	ASSERT_TRUE(NT_STATUS_IS_OK(
	        samdb_set_password(vrx, mem, user, nullptr, nullptr, &lm, &nt, &old_lm, &old_nt, nullptr, nullptr)));
	ASSERT_EQ(stub.elements.size(), 2u);
	EXPECT_EQ(stub.elements[0].first, "dBCSPwd");
	EXPECT_EQ(stub.elements[1].first, "unicodePwd");
	EXPECT_EQ(stub.values[0], std::string(16, '\x22'));
	EXPECT_EQ(stub.values[1], std::string(16, '\x11'));
	EXPECT_TRUE(has_control(DSDB_CONTROL_PASSWORD_CHANGE_OID, true));
	EXPECT_TRUE(has_control(DSDB_CONTROL_PASSWORD_HASH_VALUES_OID, true));
	EXPECT_FALSE(has_control(DSDB_CONTROL_PASSWORD_TRUST_OID, false));
	EXPECT_EQ(stub.old_nt, std::string(16, '\x33'));
	EXPECT_EQ(stub.old_lm, std::string(16, '\x44'));

	// both forms or neither: nothing is sent
	int writes = stub.writes;
	EXPECT_TRUE(NT_STATUS_EQUAL(
	        samdb_set_password(vrx, mem, user, nullptr, &clear, nullptr, &nt, nullptr, nullptr, nullptr, nullptr),
	        NT_STATUS_INVALID_PARAMETER));
	EXPECT_TRUE(NT_STATUS_EQUAL(samdb_set_password(vrx, mem, user, nullptr, nullptr, nullptr, nullptr, nullptr,
	                                               nullptr, nullptr, nullptr),
	                            NT_STATUS_INVALID_PARAMETER));
	EXPECT_EQ(stub.writes, writes);
}

TEST_F(PasswordDb, ModuleAnswers)
{
	std::string pw = utf16("x");
	DATA_BLOB clear = data_blob_const(pw.data(), pw.size());
	struct vrx_dn *user = dn("CN=alice,DC=example,DC=com");
	struct {
		int result;
		const char *errstring;
		NTSTATUS want;
	} cases[] = {
	        {0, "", NT_STATUS_OK},
	        {19, "0000052D: password restriction", NT_STATUS_PASSWORD_RESTRICTION},
	        {19, "00000056: wrong password", NT_STATUS_WRONG_PASSWORD},
	        {19, "56", NT_STATUS_WRONG_PASSWORD},
	        {19, "zz: not hex", NT_STATUS_UNSUCCESSFUL},
	        {19, "00000005", NT_STATUS_UNSUCCESSFUL},
	        {32, "gone", NT_STATUS_WRONG_PASSWORD},
	        {50, "no", NT_STATUS_ACCESS_DENIED},
	        {1, "broken", NT_STATUS_UNSUCCESSFUL},
	};
	for (const auto &c : cases) {
		stub.result = c.result;
		stub.errstring = c.errstring;
		stub.reject = c.result == 0 ? SAM_PWD_CHANGE_NO_ERROR : SAM_PWD_CHANGE_PASSWORD_TOO_SHORT;
		enum samPwdChangeReason reason = SAM_PWD_CHANGE_NOT_COMPLEX;
		struct samr_DomInfo1 *info = nullptr;
		NTSTATUS st = samdb_set_password(vrx, mem, user, nullptr, &clear, nullptr, nullptr, nullptr, nullptr,
		                                 &reason, &info);
		EXPECT_TRUE(NT_STATUS_EQUAL(st, c.want)) << c.result << " " << c.errstring << ": " << nt_errstr(st);
		// written whatever the result
		ASSERT_NE(info, nullptr);
		EXPECT_EQ(info->min_password_length, 7);
		EXPECT_EQ(info->password_history_length, 24);
		EXPECT_EQ(info->password_properties, (uint32_t)DOMAIN_PASSWORD_COMPLEX);
		EXPECT_EQ(info->max_password_age, -36288000000000LL);
		EXPECT_EQ(info->min_password_age, -864000000000LL);
		EXPECT_EQ(reason, stub.reject);
	}
	// without a status record: zeros
	stub = stub_state();
	stub.send_status = false;
	enum samPwdChangeReason reason = SAM_PWD_CHANGE_NOT_COMPLEX;
	struct samr_DomInfo1 *info = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(samdb_set_password(vrx, mem, user, nullptr, &clear, nullptr, nullptr, nullptr,
	                                               nullptr, &reason, &info)));
	EXPECT_EQ(reason, SAM_PWD_CHANGE_NO_ERROR);
	EXPECT_EQ(info->min_password_length, 0);

	// domain lengths past the reply's 16 bits come back as the largest it
	// holds, not as their low bits (65543 would read as 7)
	stub = stub_state();
	stub.min_len = 65543;
	stub.history_len = 70000;
	ASSERT_TRUE(NT_STATUS_IS_OK(samdb_set_password(vrx, mem, user, nullptr, &clear, nullptr, nullptr, nullptr,
	                                               nullptr, &reason, &info)));
	EXPECT_EQ(info->min_password_length, UINT16_MAX);
	EXPECT_EQ(info->password_history_length, UINT16_MAX);
}

TEST_F(PasswordDb, AWriteThatSucceededIsNeverAFailure)
{
	// Once the module has taken the write, the caller's context can hold
	// no more: whatever the call still needs was allocated before.
	std::string pw = utf16("Secret1!");
	DATA_BLOB clear = data_blob_const(pw.data(), pw.size());
	HPOOL_CTX *ctx = hpool_new(mem);
	stub.full_after_answer = ctx;
	struct samr_DomInfo1 *info = nullptr;
	enum samPwdChangeReason reason;
	NTSTATUS st = samdb_set_password(vrx, ctx, dn("CN=alice,DC=example,DC=com"), nullptr, &clear, nullptr, nullptr,
	                                 nullptr, nullptr, &reason, &info);
	EXPECT_EQ(stub.writes, 1);
	EXPECT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
	ASSERT_NE(info, nullptr);
	EXPECT_EQ(info->min_password_length, 7);
	EXPECT_EQ(hpool_new(ctx), nullptr); // the context was full indeed
}

TEST_F(PasswordDb, TrustPasswordRoll)
{
	struct dom_sid trust = sid("S-1-5-21-1-2-3-1105");
	std::string newpw = utf16("newpass");
	DATA_BLOB clear = data_blob_const(newpw.data(), newpw.size());
	add_trust(blob({entry(TRUST_AUTH_TYPE_CLEAR, "oldpw"), entry(TRUST_AUTH_TYPE_VERSION, "", 5),
	                entry(TRUST_AUTH_TYPE_NONE)}));

	uint32_t version = 6;
	ASSERT_TRUE(NT_STATUS_IS_OK(samdb_set_password_sid(vrx, mem, &trust, &version, &clear, nullptr, nullptr,
	                                                   nullptr, nullptr, nullptr, nullptr)));
	EXPECT_EQ(stored_array(true), "CLEAR:oldpw VERSION:5");
	EXPECT_EQ(stored_array(false), "CLEAR:" + newpw + " VERSION:6");
	EXPECT_TRUE(has_control(DSDB_CONTROL_PASSWORD_TRUST_OID, false));

	// a version that does not follow on: the old version entry is dropped
	version = 9;
	struct samr_Password nt;
	memset(nt.hash, 'h', 16);
	ASSERT_TRUE(NT_STATUS_IS_OK(samdb_set_password_sid(vrx, mem, &trust, &version, nullptr, nullptr, &nt, nullptr,
	                                                   nullptr, nullptr, nullptr)));
	EXPECT_EQ(stored_array(true), "CLEAR:" + newpw + " NONE");
	EXPECT_EQ(stored_array(false), "NT4OWF:hh VERSION:9");
}

TEST_F(PasswordDb, TrustPasswordRollEdges)
{
	struct dom_sid trust = sid("S-1-5-21-1-2-3-1105");
	add_trust("");
	// no stored blob: previous and current are one two-entry array
	std::string pw = utf16("first");
	DATA_BLOB clear = data_blob_const(pw.data(), pw.size());
	ASSERT_TRUE(NT_STATUS_IS_OK(samdb_set_password_sid(vrx, mem, &trust, nullptr, &clear, nullptr, nullptr, nullptr,
	                                                   nullptr, nullptr, nullptr)));
	EXPECT_EQ(stored_array(true), "CLEAR:" + pw + " VERSION:0");
	EXPECT_EQ(stored_array(false), stored_array(true));

	std::string p498(498, 'a'), p500(500, 'a'), odd(7, 'a');
	struct {
		const std::string *pw;
		NTSTATUS want;
	} lengths[] = {{&p498, NT_STATUS_OK}, {&p500, NT_STATUS_WRONG_PASSWORD}, {&odd, NT_STATUS_WRONG_PASSWORD}};
	for (const auto &c : lengths) {
		DATA_BLOB b = data_blob_const(c.pw->data(), c.pw->size());
		EXPECT_TRUE(NT_STATUS_EQUAL(samdb_set_password_sid(vrx, mem, &trust, nullptr, &b, nullptr, nullptr,
		                                                   nullptr, nullptr, nullptr, nullptr),
		                            c.want))
		        << c.pw->size();
	}
	struct samr_Password nt = {};
	EXPECT_TRUE(NT_STATUS_EQUAL(samdb_set_password_sid(vrx, mem, &trust, nullptr, &clear, nullptr, &nt, nullptr,
	                                                   nullptr, nullptr, nullptr),
	                            NT_STATUS_INVALID_PARAMETER));

	// a refused write rolls the trust blob back with it
	std::string before = stored_array(false);
	stub.result = 19;
	stub.errstring = "0000052D";
	EXPECT_TRUE(NT_STATUS_EQUAL(samdb_set_password_sid(vrx, mem, &trust, nullptr, &clear, nullptr, nullptr, nullptr,
	                                                   nullptr, nullptr, nullptr),
	                            NT_STATUS_PASSWORD_RESTRICTION));
	EXPECT_EQ(stored_array(false), before);
}

TEST_F(PasswordDb, AccountsBySid)
{
	std::string pw = utf16("x1");
	DATA_BLOB clear = data_blob_const(pw.data(), pw.size());
	add_user("CN=nobody,DC=example,DC=com", "S-1-5-21-1-2-3-1200", "0", "nobody");
	add_trust("", "2"); // outbound only
	struct {
		const char *sid;
		NTSTATUS want;
	} cases[] = {
	        {"S-1-5-21-1-2-3-1104", NT_STATUS_OK},
	        {"S-1-5-21-1-2-3-9999", NT_STATUS_NO_SUCH_USER},
	        {"S-1-5-21-1-2-3-1200", NT_STATUS_NO_SUCH_USER},
	        {"S-1-5-21-1-2-3-1105", NT_STATUS_INTERNAL_DB_CORRUPTION},
	};
	for (const auto &c : cases) {
		struct dom_sid s = sid(c.sid);
		EXPECT_TRUE(NT_STATUS_EQUAL(samdb_set_password_sid(vrx, mem, &s, nullptr, &clear, nullptr, nullptr,
		                                                   nullptr, nullptr, nullptr, nullptr),
		                            c.want))
		        << c.sid;
	}
}

TEST_F(PasswordDb, ForeignSecurityPrincipal)
{
	struct dom_sid s = sid("S-1-5-21-9-8-7-1000");
	struct vrx_dn *out = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(samdb_create_foreign_security_principal(vrx, mem, &s, &out)));
	EXPECT_STREQ(vrx_dn_get_linearized(out),
	             "CN=S-1-5-21-9-8-7-1000,CN=ForeignSecurityPrincipals,DC=example,DC=com");
	struct vrx_result *res = nullptr;
	ASSERT_EQ(vrx_search(vrx, mem, &res, out, VRX_SCOPE_BASE, nullptr, nullptr), VRX_SUCCESS);
	ASSERT_EQ(res->count, 1u);
	EXPECT_STREQ(vrx_msg_find_attr_as_string(res->msgs[0], "objectClass", ""), "foreignSecurityPrincipal");
	out = nullptr;
	EXPECT_TRUE(NT_STATUS_EQUAL(samdb_create_foreign_security_principal(vrx, mem, &s, &out),
	                            NT_STATUS_INTERNAL_DB_CORRUPTION));
	EXPECT_EQ(out, nullptr);
	stub.resolve_wkguid = false;
	struct dom_sid s2 = sid("S-1-5-21-9-8-7-1001");
	EXPECT_TRUE(NT_STATUS_EQUAL(samdb_create_foreign_security_principal(vrx, mem, &s2, &out),
	                            NT_STATUS_INTERNAL_DB_CORRUPTION));
}

TEST_F(PasswordDb, EffectiveBadPwdCount)
{
	struct timeval tv = timeval_current();
	NTTIME now = timeval_to_nttime(&tv);
	struct vrx_message *user = vrx_msg_new(mem);
	vrx_msg_add_fmt(user, "badPwdCount", "%d", 4);
	vrx_msg_add_fmt(user, "badPasswordTime", "%llu", (unsigned long long)(now - 600000000ULL)); // a minute ago
	EXPECT_EQ(samdb_result_effective_badPwdCount(vrx, mem, dn(domain_nc), user), 4);
	user = vrx_msg_new(mem);
	vrx_msg_add_fmt(user, "badPwdCount", "%d", 4);
	vrx_msg_add_fmt(user, "badPasswordTime", "%llu", (unsigned long long)(now - 36000000000ULL)); // an hour ago
	EXPECT_EQ(samdb_result_effective_badPwdCount(vrx, mem, dn(domain_nc), user), 0);
	// without a window every wrong password has lapsed
	EXPECT_EQ(samdb_result_effective_badPwdCount(vrx, mem, dn("DC=none"), user), 0);
}

} // namespace

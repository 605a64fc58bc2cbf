// The authentication context: registry, default chains, the method walk,
// the challenge and the session-key hand-over.

#include <gtest/gtest.h>

#include <korvi/auth4.h>
#include <korvi/kloop.h>
#include <korvi/param.h>
#include <korvi/status.h>

#include <cstring>
#include <string>
#include <vector>

#include "auth4/auth4_internal.h"
#include "common/alloc_fail.h"
#include "common/log_capture.h"

namespace {

struct env {
	HPOOL_CTX *mem = hpool_init("auth4 test");
	struct loadparm_context *lp = loadparm_init(mem);
	struct kloop_context *ev = korvi_kloop_context_init(mem);
	~env() { hpool_free(mem); }

	struct auth4_context *ctx(std::vector<const char *> names)
	{
		names.push_back(nullptr);
		struct auth4_context *a = nullptr;
		EXPECT_EQ(NT_STATUS_V(auth_context_create_methods(mem, names.data(), ev, nullptr, lp, nullptr, &a)),
		          0u);
		return a;
	}
};

// Test backends; each records that it was asked.
std::string g_asked;

struct auth_user_info_dc *make_info(HPOOL_CTX *mem, const char *name)
{
	struct auth_user_info_dc *dc = hpool_zero(mem, struct auth_user_info_dc);
	if (dc == nullptr || (dc->info = hpool_zero(dc, struct auth_user_info)) == nullptr ||
	    (dc->info->account_name = hpool_strdup(dc->info, name)) == nullptr ||
	    (dc->info->domain_name = hpool_strdup(dc->info, "D")) == nullptr ||
	    (dc->user_session_key = data_blob_hpool_named(dc, "0123456789abcdef", 16, "k")).data == nullptr ||
	    (dc->lm_session_key = data_blob_hpool_named(dc, "fedcba9876543210", 8, "k")).data == nullptr) {
		hpool_free(dc);
		return nullptr;
	}
	return dc;
}

NTSTATUS want_no(struct auth_method_context *m, HPOOL_CTX *, const struct auth_usersupplied_info *)
{
	g_asked += std::string(m->ops->name) + " ";
	return NT_STATUS_NOT_IMPLEMENTED;
}
NTSTATUS want_yes(struct auth_method_context *m, HPOOL_CTX *, const struct auth_usersupplied_info *)
{
	g_asked += std::string(m->ops->name) + " ";
	return NT_STATUS_OK;
}
NTSTATUS want_denied(struct auth_method_context *m, HPOOL_CTX *, const struct auth_usersupplied_info *)
{
	g_asked += std::string(m->ops->name) + " ";
	return NT_STATUS_ACCESS_DENIED;
}
NTSTATUS check_pass_on(struct auth_method_context *, HPOOL_CTX *, const struct auth_usersupplied_info *,
                       struct auth_user_info_dc **)
{
	return NT_STATUS_NOT_IMPLEMENTED;
}
NTSTATUS check_ok(struct auth_method_context *m, HPOOL_CTX *mem, const struct auth_usersupplied_info *,
                  struct auth_user_info_dc **out)
{
	*out = make_info(mem, m->ops->name);
	return *out != nullptr ? NT_STATUS_OK : NT_STATUS_NO_MEMORY;
}
NTSTATUS check_wrong(struct auth_method_context *, HPOOL_CTX *, const struct auth_usersupplied_info *,
                     struct auth_user_info_dc **)
{
	return NT_STATUS_WRONG_PASSWORD;
}

void register_test_backends()
{
	static bool done = false;
	if (done) {
		return;
	}
	done = true;
	auth4_init();
	struct row {
		const char *name;
		decltype(&want_no) want;
		decltype(&check_ok) check;
		uint32_t flags;
	} rows[] = {
	        {"t_decline", want_no, check_ok, 0},
	        {"t_pass_on", want_yes, check_pass_on, 0},
	        {"t_ok", want_yes, check_ok, 0},
	        {"t_wrong", want_yes, check_wrong, 0},
	        {"t_denied", want_denied, check_ok, 0},
	        {"t_sam_ok", want_yes, check_ok, AUTH_METHOD_SAM},
	        {"t_sam_decline", want_no, check_ok, AUTH_METHOD_SAM},
	};
	for (const row &r : rows) {
		struct auth_operations ops = {};
		ops.name = r.name;
		ops.want_check = r.want;
		ops.check_password = r.check;
		ops.flags = r.flags;
		ASSERT_TRUE(NT_STATUS_IS_OK(auth_register(&ops)));
	}
}

struct auth_usersupplied_info record(const char *user, uint32_t flags = 0)
{
	struct auth_usersupplied_info ui = {};
	ui.is_mapped = true;
	ui.client_account_name = ui.mapped_account_name = user;
	ui.client_domain_name = ui.mapped_domain_name = "D";
	ui.password_form = PASSWORD_FORM_PLAIN;
	ui.plaintext = const_cast<char *>("pw");
	ui.flags = flags;
	return ui;
}

TEST(Auth4Registry, BuiltinsInInitOrderAndOnlyOnce)
{
	auth4_init();
	auth4_init();
	std::vector<std::string> names;
	for (int i = 0; korvi::auth4::backend_name_at(i) != nullptr; i++) {
		names.emplace_back(korvi::auth4::backend_name_at(i));
	}
	const std::vector<std::string> builtin = {
	        "sam", "sam_ignoredomain", "anonymous", "nssgate", "nssgate_xgclient", "name_to_ntstatus", "unix"};
	ASSERT_GE(names.size(), builtin.size());
	EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + (long)builtin.size()), builtin);

	struct auth_operations again = *auth_backend_byname("anonymous");
	EXPECT_EQ(NT_STATUS_V(auth_register(&again)), NT_STATUS_V(NT_STATUS_OBJECT_NAME_COLLISION));
	// each group's init registers its names again only to be refused
	for (NTSTATUS (*init)(void) :
	     {auth4_sam_init, auth4_anonymous_init, auth4_nssgate_init, auth4_developer_init, auth4_unix_init}) {
		EXPECT_EQ(NT_STATUS_V(init()), NT_STATUS_V(NT_STATUS_OBJECT_NAME_COLLISION));
	}
	EXPECT_EQ(auth_backend_byname("Anonymous"), nullptr);
	EXPECT_EQ(auth_backend_byname("nosuch"), nullptr);
	// The registry keeps its own copy of the name.
	char name[] = "t_copy";
	struct auth_operations ops = {};
	ops.name = name;
	ops.want_check = want_no;
	ops.check_password = check_ok;
	ASSERT_TRUE(NT_STATUS_IS_OK(auth_register(&ops)));
	name[0] = 'x';
	ASSERT_NE(auth_backend_byname("t_copy"), nullptr);
	EXPECT_NE(auth_backend_byname("t_copy")->name, name);
}

TEST(Auth4Registry, DefaultChainsByServerRole)
{
	env e;
	struct {
		const char *role;
		const char *chain;
	} rows[] = {
	        {"standalone server", "anonymous sam_ignoredomain"},
	        {"member server", "anonymous sam nssgate"},
	        {"classic backup domain controller", "anonymous sam_ignoredomain nssgate"},
	        {"classic primary domain controller", "anonymous sam_ignoredomain nssgate"},
	        {"active directory domain controller", "anonymous sam_ignoredomain nssgate"},
	};
	for (const auto &r : rows) {
		ASSERT_TRUE(lpcfg_set_cmdline(e.lp, "server role", r.role)) << r.role;
		const char **list = auth_methods_from_lp(e.mem, e.lp);
		ASSERT_NE(list, nullptr) << r.role;
		std::string joined;
		for (int i = 0; list[i] != nullptr; i++) {
			joined += (i ? " " : "") + std::string(list[i]);
		}
		EXPECT_EQ(joined, r.chain) << r.role;
		EXPECT_EQ(joined.find("name_to_ntstatus"), std::string::npos);
	}
}

TEST(Auth4Context, CreateErrors)
{
	env e;
	register_test_backends();
	const char *names[] = {"t_ok", nullptr};
	struct auth4_context *a = nullptr;
	EXPECT_EQ(NT_STATUS_V(auth_context_create_methods(e.mem, names, nullptr, nullptr, e.lp, nullptr, &a)),
	          NT_STATUS_V(NT_STATUS_INTERNAL_ERROR));
	const char *unknown[] = {"t_ok", "nosuch", nullptr};
	korvi::test::LogCapture log;
	EXPECT_EQ(NT_STATUS_V(auth_context_create_methods(e.mem, unknown, e.ev, nullptr, e.lp, nullptr, &a)),
	          NT_STATUS_V(NT_STATUS_INTERNAL_ERROR));
	EXPECT_TRUE(log.has("auth_context_create: failed to find method=nosuch"));
	EXPECT_EQ(a, nullptr);

	a = e.ctx({"t_decline", "t_ok", "t_wrong"});
	ASSERT_NE(a, nullptr);
	// The chain is in list order, positions from 0, head's prev the last.
	EXPECT_STREQ(a->methods->ops->name, "t_decline");
	EXPECT_EQ(a->methods->prev->position, 2u);
	EXPECT_STREQ(a->methods->next->next->ops->name, "t_wrong");
	EXPECT_EQ(a->check_password_fn, &auth_check_password_wrapper);
	EXPECT_EQ(a->get_challenge_fn, &auth_get_challenge);
	EXPECT_EQ(a->set_challenge_fn, &auth_context_set_challenge);
	EXPECT_EQ(a->session_info_fn, &auth_generate_session_info_wrapper);
	EXPECT_EQ(a->session_info_pac_fn, &auth_generate_session_info_pac);
	EXPECT_EQ(auth_interface_version()->sizeof_auth4_context, sizeof(struct auth4_context));
}

TEST(Auth4Context, MethodWalk)
{
	register_test_backends();
	struct {
		std::vector<const char *> chain;
		uint32_t flags;
		NTSTATUS expect;
		const char *answered; // account name of the user info
		const char *asked;
	} rows[] = {
	        {{"t_decline", "t_ok"}, 0, NT_STATUS_OK, "t_ok", "t_decline t_ok "},
	        {{"t_pass_on", "t_ok"}, 0, NT_STATUS_OK, "t_ok", "t_pass_on t_ok "},
	        {{"t_wrong", "t_ok"}, 0, NT_STATUS_WRONG_PASSWORD, nullptr, "t_wrong "},
	        {{"t_denied", "t_ok"}, 0, NT_STATUS_ACCESS_DENIED, nullptr, "t_denied "},
	        {{"t_decline", "t_pass_on"}, 0, NT_STATUS_NO_SUCH_USER, nullptr, "t_decline t_pass_on "},
	        {{}, 0, NT_STATUS_NO_SUCH_USER, nullptr, ""},
	        // SAM only: other methods are skipped; a SAM method that passes
	        // leaves the caller free to try elsewhere.
	        {{"t_ok", "t_sam_ok"}, USER_INFO_SAM_ONLY, NT_STATUS_OK, "t_sam_ok", "t_sam_ok "},
	        {{"t_ok", "t_sam_decline"}, USER_INFO_SAM_ONLY, NT_STATUS_NOT_IMPLEMENTED, nullptr, "t_sam_decline "},
	        {{"t_ok", "t_decline"}, USER_INFO_SAM_ONLY, NT_STATUS_NO_SUCH_USER, nullptr, ""},
	};
	for (const auto &r : rows) {
		env e;
		struct auth4_context *a = e.ctx(r.chain);
		struct auth_usersupplied_info ui = record("bob", r.flags);
		struct auth_user_info_dc *info = nullptr;
		g_asked.clear();
		NTSTATUS st = auth_check_password(a, e.mem, &ui, &info);
		EXPECT_EQ(NT_STATUS_V(st), NT_STATUS_V(r.expect)) << r.asked;
		EXPECT_EQ(g_asked, r.asked);
		if (r.answered != nullptr) {
			ASSERT_NE(info, nullptr);
			EXPECT_STREQ(info->info->account_name, r.answered);
			EXPECT_EQ(hpool_parent(info), e.mem);
		} else {
			EXPECT_EQ(info, nullptr);
		}
	}
}

TEST(Auth4Context, AnonymousAnswersBeforeTheNextMethod)
{
	env e;
	register_test_backends();
	struct auth4_context *a = e.ctx({"anonymous", "t_ok"});
	struct auth_usersupplied_info ui = record("");
	ui.plaintext = const_cast<char *>("");
	struct auth_user_info_dc *info = nullptr;
	g_asked.clear();
	ASSERT_TRUE(NT_STATUS_IS_OK(auth_check_password(a, e.mem, &ui, &info)));
	EXPECT_EQ(g_asked, "");
	EXPECT_STREQ(info->info->account_name, "ANONYMOUS LOGON");
	EXPECT_FALSE(info->info->authenticated);
}

TEST(Auth4Context, UnmappedRecordIsMappedWithoutTouchingIt)
{
	env e;
	register_test_backends();
	ASSERT_TRUE(lpcfg_set_cmdline(e.lp, "workgroup", "WG"));
	struct auth4_context *a = e.ctx({"t_ok"});
	struct auth_usersupplied_info ui = record("carol@REALM");
	ui.is_mapped = false;
	ui.client_domain_name = "";
	ui.mapped_account_name = ui.mapped_domain_name = nullptr;
	struct auth_user_info_dc *info = nullptr;
	korvi::test::LogCapture log;
	ASSERT_TRUE(NT_STATUS_IS_OK(auth_check_password(a, e.mem, &ui, &info)));
	EXPECT_TRUE(log.has("mapped user is: [REALM]\\[carol]@[]"));
	EXPECT_EQ(ui.mapped_account_name, nullptr);
}

TEST(Auth4Context, ChallengeIsKeptAndSetAtomically)
{
	env e;
	register_test_backends();
	struct auth4_context *a = e.ctx({"t_ok"});
	uint8_t c1[8], c2[8];
	ASSERT_TRUE(NT_STATUS_IS_OK(auth_get_challenge(a, c1)));
	EXPECT_STREQ(a->challenge_set_by, "random");
	{
		korvi::test::LogCapture log;
		ASSERT_TRUE(NT_STATUS_IS_OK(auth_get_challenge(a, c2)));
		EXPECT_TRUE(log.has("auth_get_challenge: returning previous challenge by module random (normal)"));
	}
	EXPECT_EQ(memcmp(c1, c2, 8), 0);

	// Two checks on one context see the same challenge.
	struct auth_usersupplied_info ui = record("bob");
	struct auth_user_info_dc *info = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(auth_check_password(a, e.mem, &ui, &info)));
	ASSERT_EQ(a->challenge.length, 8u);
	EXPECT_EQ(memcmp(a->challenge.data, c1, 8), 0);

	const uint8_t mine[8] = {1, 2, 3, 4, 5, 6, 7, 8};
	ASSERT_TRUE(NT_STATUS_IS_OK(auth_context_set_challenge(a, mine, "NTLMSSP callback")));
	ASSERT_TRUE(NT_STATUS_IS_OK(a->get_challenge_fn(a, c2)));
	EXPECT_EQ(memcmp(c2, mine, 8), 0);
	EXPECT_STREQ(a->challenge_set_by, "NTLMSSP callback");

	// A failed set leaves the old pair whole.
	const uint8_t other[8] = {9, 9, 9, 9, 9, 9, 9, 9};
	korvi::test::alloc_fail_options opts;
	korvi::test::run_alloc_failures(
	        [&](HPOOL_CTX *) {
		        NTSTATUS st = auth_context_set_challenge(a, other, "second");
		        if (!NT_STATUS_IS_OK(st)) {
			        EXPECT_EQ(NT_STATUS_V(st), NT_STATUS_V(NT_STATUS_NO_MEMORY));
			        EXPECT_STREQ(a->challenge_set_by, "NTLMSSP callback");
			        EXPECT_EQ(memcmp(a->challenge.data, mine, 8), 0);
			        return false;
		        }
		        return true;
	        },
	        nullptr, opts);
	EXPECT_STREQ(a->challenge_set_by, "second");

	// A label without an 8-byte challenge is refused, not handed out.
	data_blob_free(&a->challenge);
	EXPECT_EQ(NT_STATUS_V(auth_get_challenge(a, c2)), NT_STATUS_V(NT_STATUS_INTERNAL_ERROR));
	EXPECT_EQ(NT_STATUS_V(auth_check_password(a, e.mem, &ui, &info)), NT_STATUS_V(NT_STATUS_INTERNAL_ERROR));
	EXPECT_EQ(NT_STATUS_V(auth_get_challenge_not_implemented(nullptr, nullptr)),
	          NT_STATUS_V(NT_STATUS_NOT_IMPLEMENTED));
}

TEST(Auth4Context, WrapperHandsOverSessionKeys)
{
	env e;
	register_test_backends();
	struct auth4_context *a = e.ctx({"t_ok"});
	struct auth_usersupplied_info ui = record("bob");
	void *out = nullptr;
	DATA_BLOB nt = data_blob_null, lm = data_blob_null;
	HPOOL_CTX *caller = hpool_new(e.mem);
	ASSERT_TRUE(NT_STATUS_IS_OK(a->check_password_fn(a, caller, &ui, &out, &nt, &lm)));
	auto *info = static_cast<struct auth_user_info_dc *>(out);
	ASSERT_EQ(nt.length, 16u);
	EXPECT_EQ(memcmp(nt.data, "0123456789abcdef", 16), 0);
	EXPECT_EQ(lm.length, 8u);
	EXPECT_EQ(info->user_session_key.length, 0u);
	EXPECT_EQ(info->lm_session_key.length, 0u);
	EXPECT_EQ(hpool_parent(nt.data), caller);
	EXPECT_EQ(hpool_parent(lm.data), caller);
	// Without asking for keys they stay in the user info.
	ASSERT_TRUE(NT_STATUS_IS_OK(a->check_password_fn(a, caller, &ui, &out, nullptr, nullptr)));
	EXPECT_EQ(static_cast<struct auth_user_info_dc *>(out)->user_session_key.length, 16u);
}

TEST(Auth4Context, AsyncCheckRunsOnTheContextsLoop)
{
	env e;
	register_test_backends();
	struct auth4_context *a = e.ctx({"t_ok"});
	struct auth_usersupplied_info ui = record("bob");
	struct kloop_req *req = auth_check_password_send(e.mem, e.ev, a, &ui);
	ASSERT_NE(req, nullptr);
	EXPECT_TRUE(kloop_req_is_in_progress(req));
	ASSERT_TRUE(kloop_req_poll(req, e.ev));
	struct auth_user_info_dc *info = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(auth_check_password_recv(req, e.mem, &info)));
	EXPECT_STREQ(info->info->account_name, "t_ok");
	hpool_free(req);
}

TEST(Auth4Context, CheckUnderAllocationFailures)
{
	register_test_backends();
	env e;
	struct auth4_context *a = e.ctx({"t_decline", "t_ok"});
	uint8_t c[8];
	ASSERT_TRUE(NT_STATUS_IS_OK(auth_get_challenge(a, c)));
	struct auth_usersupplied_info ui = record("bob@R");
	ui.is_mapped = false;
	ui.client_domain_name = "";
	korvi::test::run_alloc_failures([&](HPOOL_CTX *mem) {
		struct auth_user_info_dc *info = nullptr;
		NTSTATUS st = auth_check_password(a, mem, &ui, &info);
		if (NT_STATUS_IS_OK(st)) {
			hpool_free(info);
			return true;
		}
		EXPECT_EQ(NT_STATUS_V(st), NT_STATUS_V(NT_STATUS_NO_MEMORY));
		return false;
	});
}

} // namespace

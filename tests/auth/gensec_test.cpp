// The security context's dispatch and the registry, driven by fake
// mechanism tables in an explicit list.
#include <gtest/gtest.h>

#include <korvi/gensec.h>
#include <korvi/kloop.h>
#include <korvi/netlogon_creds.h>

#include <string>
#include <vector>

#include "auth/auth_fixture.h"
#include "auth/gensec_internal.h"
#include "common/alloc_fail.h"

using korvi::test::gensec_env;

namespace {

// A mechanism whose exchange ends after one step with the features it is
// told to report.
uint32_t g_have = 0;
NTSTATUS g_start_status = NT_STATUS_OK;
int g_starts = 0;

NTSTATUS fake_start(struct gensec_security *)
{
	g_starts++;
	return g_start_status;
}

NTSTATUS fake_update(struct gensec_security *, HPOOL_CTX *mem, struct kloop_context *, const DATA_BLOB, DATA_BLOB *out)
{
	*out = data_blob_hpool(mem, "tok", 3);
	return NT_STATUS_OK;
}

bool fake_have(struct gensec_security *, uint32_t f)
{
	return (g_have & f) != 0;
}

size_t fake_sig_size(struct gensec_security *, size_t)
{
	return 16;
}

struct send_state {
	DATA_BLOB out;
};

struct kloop_req *fake_update_send(HPOOL_CTX *mem, struct kloop_context *ev, struct gensec_security *, const DATA_BLOB)
{
	struct send_state *st = nullptr;
	struct kloop_req *req = kloop_req_create(mem, &st, struct send_state);
	if (req == nullptr)
		return nullptr;
	st->out = data_blob_hpool(st, "async", 5);
	kloop_req_done(req);
	return kloop_req_post(req, ev);
}

NTSTATUS fake_update_recv(struct kloop_req *req, HPOOL_CTX *mem, DATA_BLOB *out)
{
	struct send_state *st = kloop_req_data(req, struct send_state);
	*out = st->out;
	hpool_steal(mem, out->data);
	return NT_STATUS_OK;
}

const char *kKrbOids[] = {GENSEC_OID_KERBEROS5, nullptr};
const char *kSpnegoOids[] = {GENSEC_OID_SPNEGO, nullptr};
const char *kNtlmOids[] = {GENSEC_OID_NTLMSSP, nullptr};

struct gensec_security_ops make(const char *name, const char *sasl, uint8_t auth_type, const char **oids, bool kerberos,
                                int priority, bool async = false)
{
	struct gensec_security_ops o = {};
	o.name = name;
	o.sasl_name = sasl;
	o.auth_type = auth_type;
	o.oid = oids;
	o.client_start = fake_start;
	o.server_start = fake_start;
	if (async) {
		o.update_send = fake_update_send;
		o.update_recv = fake_update_recv;
	} else {
		o.update = fake_update;
	}
	o.have_feature = fake_have;
	o.enabled = true;
	o.kerberos = kerberos;
	o.priority = priority;
	return o;
}

const struct gensec_security_ops kKrb = make("f_krb5", "GSSAPI", 16, kKrbOids, true, 80);
const struct gensec_security_ops kKrbSpnego = make("f_krb5_spnego", "GSS-SPNEGO", 9, kSpnegoOids, true, 80);
const struct gensec_security_ops kNtlm = make("f_ntlm", "NTLM", 10, kNtlmOids, false, 50);
const struct gensec_security_ops kSchannel = make("f_schannel", nullptr, 68, nullptr, false, 60);
const struct gensec_security_ops kAsync = make("f_async", "ASYNC", 77, nullptr, false, 0, true);

const struct gensec_security_ops *const kList[] = {&kKrb, &kKrbSpnego, &kNtlm, &kSchannel, &kAsync, nullptr};

struct ctx {
	gensec_env env;
	struct gensec_security *g = nullptr;
	struct cli_credentials *creds = nullptr;
	explicit ctx(std::initializer_list<const char *> options = {}) : env(options)
	{
		env.settings->backends = kList;
		gensec_client_start(env.mem, &g, env.settings);
		creds = env.creds("u", "D", "p");
		gensec_set_credentials(g, creds);
	}
};

std::string names(const struct gensec_security_ops **l)
{
	std::string s;
	for (size_t i = 0; l != nullptr && l[i] != nullptr; i++)
		s += std::string(i ? " " : "") + l[i]->name;
	return s;
}

TEST(GensecRegistry, KerberosFilterAndLookups)
{
	ctx c;
	struct netlogon_creds_CredentialState nc = {};
	struct {
		enum credentials_use_kerberos state;
		bool netlogon;
		const char *want;
	} rows[] = {
	        {KERBEROS_AUTO, false, "f_krb5 f_krb5_spnego f_ntlm f_schannel f_async"},
	        {KERBEROS_DISABLED, false, "f_krb5_spnego f_ntlm f_schannel f_async"},
	        {KERBEROS_REQUIRED, false, "f_krb5 f_krb5_spnego"},
	        {KERBEROS_REQUIRED, true, "f_krb5 f_krb5_spnego f_schannel"},
	};
	for (const auto &r : rows) {
		cli_credentials_set_kerberos_state(c.creds, r.state);
		cli_credentials_set_netlogon_creds(c.creds, r.netlogon ? &nc : nullptr);
		EXPECT_EQ(names(gensec_security_mechs(c.g, c.env.mem)), r.want) << r.state << r.netlogon;
	}
	cli_credentials_set_kerberos_state(c.creds, (enum credentials_use_kerberos)3);
	EXPECT_EQ(gensec_security_mechs(c.g, c.env.mem), nullptr);
	cli_credentials_set_kerberos_state(c.creds, KERBEROS_AUTO);

	EXPECT_EQ(gensec_security_by_auth_type(c.g, 0), nullptr);
	EXPECT_EQ(gensec_security_by_auth_type(c.g, 68), &kSchannel);
	EXPECT_EQ(gensec_security_by_sasl_name(c.g, "NTLM"), &kNtlm);
	EXPECT_EQ(gensec_security_by_sasl_name(c.g, "ntlm"), nullptr);
	EXPECT_EQ(gensec_security_by_name(c.g, "f_krb5"), &kKrb);
	EXPECT_STREQ(gensec_get_name_by_oid(c.g, "1.2.3.4"), "1.2.3.4");
	EXPECT_STREQ(gensec_get_name_by_authtype(c.g, 10), "f_ntlm");

	// Our order wins over the peer's; each table once with the OID it matched.
	const char *peer[] = {GENSEC_OID_NTLMSSP, GENSEC_OID_KERBEROS5, nullptr};
	const struct gensec_security_ops_wrapper *w = gensec_security_by_oid_list(c.g, c.env.mem, peer, nullptr);
	ASSERT_NE(w, nullptr);
	EXPECT_EQ(w[0].op, &kKrb);
	EXPECT_STREQ(w[0].oid, GENSEC_OID_KERBEROS5);
	EXPECT_EQ(w[1].op, &kNtlm);
	EXPECT_EQ(w[2].op, nullptr);
	const char **oids = gensec_security_oids(c.g, c.env.mem, GENSEC_OID_SPNEGO);
	ASSERT_NE(oids, nullptr);
	EXPECT_STREQ(oids[0], GENSEC_OID_KERBEROS5);
	EXPECT_STREQ(oids[1], GENSEC_OID_NTLMSSP);
	EXPECT_EQ(oids[2], nullptr);
}

TEST(GensecRegistry, EnablingOptionAndRegistration)
{
	ctx c({"gensec:f_ntlm = no"});
	EXPECT_EQ(gensec_security_by_oid(c.g, GENSEC_OID_NTLMSSP), nullptr);
	// The registry itself (null context) still knows the real table.
	EXPECT_NE(gensec_security_by_oid(nullptr, GENSEC_OID_NTLMSSP), nullptr);
	EXPECT_STREQ(gensec_security_by_oid(nullptr, GENSEC_OID_NTLMSSP)->name, "ntlmssp");

	static const struct gensec_security_ops dup = make("ntlmssp", nullptr, 0, nullptr, false, 0);
	const struct gensec_security_ops **before = gensec_security_all();
	size_t n = 0;
	while (before[n] != nullptr)
		n++;
	EXPECT_TRUE(NT_STATUS_EQUAL(gensec_register(&dup), NT_STATUS_OBJECT_NAME_COLLISION));
	size_t m = 0;
	while (gensec_security_all()[m] != nullptr)
		m++;
	EXPECT_EQ(m, n);
	// Ordered by priority, highest first.
	for (size_t i = 1; i < m; i++)
		EXPECT_GE(gensec_security_all()[i - 1]->priority, gensec_security_all()[i]->priority);
	EXPECT_EQ(gensec_interface_version()->sizeof_gensec_security_ops, (int)sizeof(struct gensec_security_ops));
}

TEST(GensecRegistry, StartingMechanisms)
{
	ctx c;
	// The first candidate refusing with INVALID_PARAMETER lets the next try.
	g_starts = 0;
	g_start_status = NT_STATUS_INVALID_PARAMETER;
	const char *sasl[] = {"GSSAPI", "NTLM", nullptr};
	EXPECT_TRUE(NT_STATUS_EQUAL(gensec_start_mech_by_sasl_list(c.g, sasl), NT_STATUS_INVALID_PARAMETER));
	EXPECT_EQ(g_starts, 2);
	g_starts = 0;
	g_start_status = NT_STATUS_ACCESS_DENIED;
	EXPECT_TRUE(NT_STATUS_EQUAL(gensec_start_mech_by_sasl_list(c.g, sasl), NT_STATUS_ACCESS_DENIED));
	EXPECT_EQ(g_starts, 1);
	g_start_status = NT_STATUS_OK;
	const char *none[] = {"NOPE", nullptr};
	EXPECT_TRUE(NT_STATUS_EQUAL(gensec_start_mech_by_sasl_list(c.g, none), NT_STATUS_INVALID_PARAMETER));

	// A forced SASL mechanism skips the others.
	cli_credentials_set_forced_sasl_mech(c.creds, "ntlm");
	EXPECT_TRUE(NT_STATUS_EQUAL(gensec_start_mech_by_name(c.g, "f_krb5"), NT_STATUS_INVALID_PARAMETER));
	EXPECT_TRUE(NT_STATUS_IS_OK(gensec_start_mech_by_name(c.g, "f_ntlm")));
	cli_credentials_set_forced_sasl_mech(c.creds, nullptr);

	// An unsupported level fails after the table was chosen.
	EXPECT_TRUE(NT_STATUS_EQUAL(gensec_start_mech_by_authtype(c.g, 10, 4), NT_STATUS_INVALID_PARAMETER));
	EXPECT_EQ(c.g->ops, &kNtlm);
	EXPECT_TRUE(NT_STATUS_EQUAL(gensec_start_mech_by_authtype(c.g, 99, 2), NT_STATUS_INVALID_PARAMETER));
	EXPECT_EQ(c.g->ops, nullptr);
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_start_mech_by_authtype(c.g, 10, 6)));
	EXPECT_EQ(c.g->want_features & 0x1f, (uint32_t)(GENSEC_FEATURE_SIGN | GENSEC_FEATURE_SEAL |
	                                                GENSEC_FEATURE_DCE_STYLE | GENSEC_FEATURE_ASYNC_REPLIES));
}

// Level 6 with a mechanism that negotiated SIGN but not SEAL fails on the
// blocking and the asynchronous step, with update and with update_send.
TEST(GensecDispatch, PrivacyLevelWithoutSealFailsEveryPath)
{
	for (uint8_t auth_type : {(uint8_t)10, (uint8_t)77}) {
		for (bool async_call : {false, true}) {
			for (bool own_ev : {false, true}) {
				ctx c;
				g_have = GENSEC_FEATURE_SIGN;
				ASSERT_TRUE(NT_STATUS_IS_OK(gensec_start_mech_by_authtype(c.g, auth_type, 6)));
				struct kloop_context *ev =
				        own_ev || async_call ? korvi_kloop_context_init(c.env.mem) : nullptr;
				DATA_BLOB out = data_blob_null;
				NTSTATUS st;
				if (async_call) {
					struct kloop_req *req = gensec_update_send(c.env.mem, ev, c.g, data_blob_null);
					ASSERT_NE(req, nullptr);
					ASSERT_TRUE(kloop_req_poll(req, ev));
					st = gensec_update_recv(req, c.env.mem, &out);
				} else {
					st = gensec_update_ev(c.g, c.env.mem, ev, data_blob_null, &out);
				}
				EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_ACCESS_DENIED))
				        << (int)auth_type << async_call << own_ev;
				// With SEAL too the same step succeeds with its token.
				g_have = GENSEC_FEATURE_SIGN | GENSEC_FEATURE_SEAL;
				st = gensec_update_ev(c.g, c.env.mem, ev, data_blob_null, &out);
				EXPECT_TRUE(NT_STATUS_IS_OK(st));
				EXPECT_EQ(out.length, auth_type == 77 ? 5u : 3u);
				g_have = 0;
			}
		}
	}
}

// The context freed before its step ran, with update and with update_send:
// the step ends once, from the loop, and reaches nothing of the context.
TEST(GensecDispatch, ContextFreedWhileAStepWaits)
{
	for (uint8_t auth_type : {(uint8_t)10, (uint8_t)77}) {
		SCOPED_TRACE((int)auth_type);
		ctx c;
		ASSERT_TRUE(NT_STATUS_IS_OK(gensec_start_mech_by_authtype(c.g, auth_type, 2)));
		struct kloop_context *ev = korvi_kloop_context_init(c.env.mem);
		struct kloop_req *req = gensec_update_send(c.env.mem, ev, c.g, data_blob_null);
		ASSERT_NE(req, nullptr);
		int ends = 0;
		kloop_req_set_callback(
		        req, [](struct kloop_req *r) { ++*static_cast<int *>(kloop_req_callback_data_void(r)); }, &ends);
		hpool_free(c.g);
		EXPECT_EQ(ends, 0);
		// the end is already there, its callback comes from the loop
		// (at most two seconds: the old code never ended it)
		struct kloop_req *limit = kloop_wakeup_send(c.env.mem, ev, kloop_timeval_current_ofs(2, 0));
		while (ends == 0 && kloop_req_is_in_progress(limit) && kloop_loop_once(ev) == 0) {
		}
		EXPECT_EQ(ends, 1);
		DATA_BLOB out = data_blob_null;
		EXPECT_TRUE(NT_STATUS_EQUAL(gensec_update_recv(req, c.env.mem, &out), NT_STATUS_REQUEST_ABORTED));
		EXPECT_EQ(out.length, 0u);
	}
}

TEST(GensecDispatch, EmptySlotsAndDefaults)
{
	ctx c;
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_start_mech_by_name(c.g, "f_ntlm")));
	g_have = 0;
	DATA_BLOB sig;
	uint8_t d[4] = {};
	EXPECT_TRUE(NT_STATUS_EQUAL(gensec_sign_packet(c.g, c.env.mem, d, 4, d, 4, &sig), NT_STATUS_NOT_IMPLEMENTED));
	EXPECT_TRUE(NT_STATUS_EQUAL(gensec_unseal_packet(c.g, d, 4, d, 4, &sig), NT_STATUS_NOT_IMPLEMENTED));
	EXPECT_TRUE(NT_STATUS_EQUAL(gensec_wrap(c.g, c.env.mem, &sig, &sig), NT_STATUS_NOT_IMPLEMENTED));
	EXPECT_TRUE(NT_STATUS_EQUAL(gensec_session_key(c.g, c.env.mem, &sig), NT_STATUS_NO_USER_SESSION_KEY));
	g_have = GENSEC_FEATURE_SESSION_KEY;
	EXPECT_TRUE(NT_STATUS_EQUAL(gensec_session_key(c.g, c.env.mem, &sig), NT_STATUS_NOT_IMPLEMENTED));
	EXPECT_TRUE(NT_STATUS_IS_OK(gensec_may_reset_crypto(c.g, true)));
	EXPECT_EQ(gensec_expire_time(c.g), GENSEC_EXPIRE_TIME_INFINITY);
	EXPECT_EQ(gensec_max_wrapped_size(c.g), 131072u);
	EXPECT_EQ(gensec_max_input_size(c.g), 131072u);
	EXPECT_EQ(gensec_max_update_size(c.g), 0xFFFFFFFFu);
	gensec_set_max_update_size(c.g, 100);
	EXPECT_EQ(gensec_max_update_size(c.g), 100u);

	// sig_size: 0 when SEAL is negotiated without DCE_STYLE.
	static struct gensec_security_ops sized = make("f_sized", nullptr, 0, nullptr, false, 0);
	sized.sig_size = fake_sig_size;
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_start_mech_by_ops(c.g, &sized)));
	g_have = GENSEC_FEATURE_SIGN | GENSEC_FEATURE_SEAL;
	EXPECT_EQ(gensec_sig_size(c.g, 100), 0u);
	g_have |= GENSEC_FEATURE_DCE_STYLE;
	EXPECT_EQ(gensec_sig_size(c.g, 100), 16u);
	EXPECT_EQ(gensec_max_input_size(c.g), 131072u - 16u);
	g_have = 0;

	struct gensec_security *fresh = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_client_start(c.env.mem, &fresh, c.env.settings)));
	EXPECT_STREQ(gensec_get_target_service(fresh), "host");
	EXPECT_TRUE(NT_STATUS_IS_OK(gensec_set_target_hostname(fresh, nullptr)));
	EXPECT_TRUE(NT_STATUS_EQUAL(gensec_set_target_service(fresh, nullptr), NT_STATUS_NO_MEMORY));
	EXPECT_FALSE(gensec_have_feature(fresh, GENSEC_FEATURE_SIGN));
	gensec_want_feature(fresh, GENSEC_FEATURE_SEAL);
	EXPECT_EQ(fresh->want_features & GENSEC_FEATURE_SEAL, (uint32_t)GENSEC_FEATURE_SEAL);
	EXPECT_TRUE(NT_STATUS_EQUAL(gensec_client_start(c.env.mem, &fresh, nullptr), NT_STATUS_INTERNAL_ERROR));
}

TEST(GensecDispatch, KerberosMagic)
{
	// [APPLICATION 0] { OID 1.2.840.113554.1.2.2 ... }
	const uint8_t krb[] = {0x60, 0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86,
	                       0xf7, 0x12, 0x01, 0x02, 0x02, 0x01, 0x00};
	DATA_BLOB b = data_blob_const(krb, sizeof(krb));
	EXPECT_TRUE(NT_STATUS_IS_OK(gensec_magic_check_krb5_oid(nullptr, &b)));
	const uint8_t ntlm[] = "NTLMSSP";
	b = data_blob_const(ntlm, sizeof(ntlm));
	EXPECT_TRUE(NT_STATUS_EQUAL(gensec_magic_check_krb5_oid(nullptr, &b), NT_STATUS_INVALID_PARAMETER));
}

// The settings own the configuration they were made from: a caller that
// drops its own hold (here a context with no parent) leaves them usable, and
// the configuration goes with the last of them.
TEST(GensecSettings, HoldTheirConfiguration)
{
	HPOOL_CTX *mem = hpool_new(nullptr);
	struct loadparm_context *lp = loadparm_init(nullptr);
	ASSERT_NE(lp, nullptr);
	ASSERT_TRUE(lpcfg_set_cmdline(lp, "workgroup", "HELD"));
	ASSERT_TRUE(lpcfg_set_cmdline(lp, "gensec:target_hostname", "host.example"));
	struct gensec_settings *s = lpcfg_gensec_settings(mem, lp);
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(hpool_reference_count(lp), 1u);
	EXPECT_EQ(hpool_free(lp), 0);
	EXPECT_STREQ(lpcfg_workgroup(s->lp_ctx), "HELD");
	EXPECT_STREQ(s->target_hostname, "host.example");
	hpool_free(mem);

	struct loadparm_context *kept = loadparm_init(nullptr);
	ASSERT_NE(kept, nullptr);
	korvi::test::run_alloc_failures([kept](HPOOL_CTX *m) { return lpcfg_gensec_settings(m, kept) != nullptr; });
	EXPECT_EQ(hpool_reference_count(kept), 0u);
	hpool_free(kept);
}

} // namespace

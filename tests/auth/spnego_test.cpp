// SPNEGO around NTLMSSP in-process: the exchange with mechListMIC, token
// fragments under the update limit, the raw NTLMSSP fallback, and the
// wrong-state refusals.
#include <gtest/gtest.h>

#include <vector>

#include <korvi/gensec.h>
#include <korvi/spnego.h>
#include <korvi/status.h>

#include "auth/auth_fixture.h"
#include "auth/fake_auth.h"
#include "common/alloc_fail.h"

using korvi::test::fake_auth;
using korvi::test::gensec_env;

namespace {

bool blob_eq(const DATA_BLOB &a, const DATA_BLOB &b)
{
	return a.length == b.length && memcmp(a.data, b.data, a.length) == 0;
}

struct spnego_pair {
	gensec_env env;
	fake_auth auth;
	struct gensec_security *client = nullptr, *server = nullptr;
	explicit spnego_pair(uint32_t features, const char *password = "Secret1") : env({}), auth(env.mem, "Secret1")
	{
		gensec_client_start(env.mem, &client, env.settings);
		gensec_set_credentials(client, env.creds("alice", "KORVI", password));
		gensec_set_target_hostname(client, "server");
		gensec_want_feature(client, features);
		gensec_server_start(env.mem, env.settings, auth.ctx, &server);
		gensec_want_feature(server, features);
	}
	bool start()
	{
		return NT_STATUS_IS_OK(gensec_start_mech_by_oid(client, GENSEC_OID_SPNEGO)) &&
		       NT_STATUS_IS_OK(gensec_start_mech_by_oid(server, GENSEC_OID_SPNEGO));
	}
	// Runs tokens back and forth until both ends report OK; the number of
	// legs, or -1 on a failure.
	int run(NTSTATUS *failure)
	{
		DATA_BLOB to_server = data_blob_null, to_client = data_blob_null;
		NTSTATUS cs = gensec_update(client, env.mem, data_blob_null, &to_server);
		NTSTATUS ss = NT_STATUS_MORE_PROCESSING_REQUIRED;
		int legs = 1;
		while (legs < 20) {
			if (!NT_STATUS_IS_OK(cs) && !NT_STATUS_EQUAL(cs, NT_STATUS_MORE_PROCESSING_REQUIRED)) {
				*failure = cs;
				return -1;
			}
			if (NT_STATUS_IS_OK(cs) && NT_STATUS_IS_OK(ss)) {
				return legs;
			}
			ss = gensec_update(server, env.mem, to_server, &to_client);
			legs++;
			if (!NT_STATUS_IS_OK(ss) && !NT_STATUS_EQUAL(ss, NT_STATUS_MORE_PROCESSING_REQUIRED)) {
				*failure = ss;
				return -1;
			}
			if (NT_STATUS_IS_OK(cs) && NT_STATUS_IS_OK(ss)) {
				return legs;
			}
			cs = gensec_update(client, env.mem, to_client, &to_server);
			legs++;
		}
		*failure = NT_STATUS_INTERNAL_ERROR;
		return -1;
	}
};

TEST(Spnego, NtlmsspInsideWithMic)
{
	for (uint32_t features :
	     {(uint32_t)GENSEC_FEATURE_SESSION_KEY, (uint32_t)(GENSEC_FEATURE_SIGN | GENSEC_FEATURE_SEAL)}) {
		spnego_pair p(features);
		ASSERT_TRUE(p.start());
		NTSTATUS failure = NT_STATUS_OK;
		int legs = p.run(&failure);
		ASSERT_GT(legs, 0) << nt_errstr(failure);
		DATA_BLOB ck, sk;
		ASSERT_TRUE(NT_STATUS_IS_OK(gensec_session_key(p.client, p.env.mem, &ck)));
		ASSERT_TRUE(NT_STATUS_IS_OK(gensec_session_key(p.server, p.env.mem, &sk)));
		ASSERT_EQ(ck.length, 16u);
		EXPECT_EQ(memcmp(ck.data, sk.data, 16), 0);
		// The target name (a standalone server: its NetBIOS name) is
		// reachable through the child context.
		EXPECT_STREQ(gensec_ntlmssp_server_domain(p.client), lpcfg_netbios_name(p.env.lp));
		if (features & GENSEC_FEATURE_SEAL) {
			const char msg[] = "through spnego";
			DATA_BLOB in = data_blob_const(msg, sizeof(msg)), w, u;
			ASSERT_TRUE(NT_STATUS_IS_OK(gensec_wrap(p.client, p.env.mem, &in, &w)));
			ASSERT_TRUE(NT_STATUS_IS_OK(gensec_unwrap(p.server, p.env.mem, &w, &u)));
			EXPECT_STREQ((const char *)u.data, msg);
		}
	}
}

TEST(Spnego, WrongPasswordIsRejected)
{
	spnego_pair p(GENSEC_FEATURE_SESSION_KEY, "bad");
	ASSERT_TRUE(p.start());
	NTSTATUS failure = NT_STATUS_OK;
	EXPECT_EQ(p.run(&failure), -1);
	EXPECT_TRUE(NT_STATUS_EQUAL(failure, NT_STATUS_WRONG_PASSWORD)) << nt_errstr(failure);
}

TEST(Spnego, FragmentsUnderUpdateLimit)
{
	spnego_pair p(GENSEC_FEATURE_SIGN);
	gensec_set_max_update_size(p.client, 40);
	gensec_set_max_update_size(p.server, 50);
	ASSERT_TRUE(p.start());
	// Each side hands out pieces and collects the other's with empty
	// tokens in between, as an SMB session setup does.
	DATA_BLOB piece = data_blob_null, reply = data_blob_null;
	NTSTATUS cs = gensec_update(p.client, p.env.mem, data_blob_null, &piece);
	NTSTATUS ss = NT_STATUS_MORE_PROCESSING_REQUIRED;
	int rounds = 0;
	while (!(NT_STATUS_IS_OK(cs) && NT_STATUS_IS_OK(ss)) && rounds++ < 200) {
		ASSERT_LE(piece.length, 40u);
		ss = gensec_update(p.server, p.env.mem, piece, &reply);
		ASSERT_TRUE(NT_STATUS_IS_OK(ss) || NT_STATUS_EQUAL(ss, NT_STATUS_MORE_PROCESSING_REQUIRED))
		        << nt_errstr(ss);
		ASSERT_LE(reply.length, 50u);
		if (NT_STATUS_IS_OK(cs) && reply.length == 0) {
			break;
		}
		cs = gensec_update(p.client, p.env.mem, reply, &piece);
		ASSERT_TRUE(NT_STATUS_IS_OK(cs) || NT_STATUS_EQUAL(cs, NT_STATUS_MORE_PROCESSING_REQUIRED))
		        << nt_errstr(cs);
	}
	EXPECT_TRUE(NT_STATUS_IS_OK(cs));
	EXPECT_TRUE(NT_STATUS_IS_OK(ss));
	EXPECT_GT(rounds, 4);
	// A piece that is more than what is missing is refused.
	spnego_pair q(0);
	ASSERT_TRUE(q.start());
	DATA_BLOB neg;
	ASSERT_TRUE(NT_STATUS_EQUAL(gensec_update(q.client, q.env.mem, data_blob_null, &neg),
	                            NT_STATUS_MORE_PROCESSING_REQUIRED));
	DATA_BLOB first = data_blob_const(neg.data, 10), over = data_blob_const(neg.data, neg.length);
	DATA_BLOB out;
	ASSERT_TRUE(
	        NT_STATUS_EQUAL(gensec_update(q.server, q.env.mem, first, &out), NT_STATUS_MORE_PROCESSING_REQUIRED));
	EXPECT_TRUE(NT_STATUS_EQUAL(gensec_update(q.server, q.env.mem, over, &out), NT_STATUS_INVALID_PARAMETER));
	// A header announcing 70000 bytes.
	spnego_pair r(0);
	ASSERT_TRUE(r.start());
	const uint8_t big[] = {0x60, 0x83, 0x01, 0x11, 0x70, 0x06};
	EXPECT_TRUE(NT_STATUS_EQUAL(gensec_update(r.server, r.env.mem, data_blob_const(big, sizeof(big)), &out),
	                            NT_STATUS_INVALID_BUFFER_SIZE));
}

TEST(Spnego, RawNtlmsspFallbackAndWrongState)
{
	spnego_pair p(GENSEC_FEATURE_SIGN);
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_start_mech_by_oid(p.client, GENSEC_OID_NTLMSSP)));
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_start_mech_by_oid(p.server, GENSEC_OID_SPNEGO)));
	DATA_BLOB w, out;
	DATA_BLOB empty = data_blob_null;
	EXPECT_TRUE(NT_STATUS_EQUAL(gensec_wrap(p.server, p.env.mem, &empty, &w), NT_STATUS_INVALID_PARAMETER));
	NTSTATUS failure;
	ASSERT_GT(p.run(&failure), 0) << nt_errstr(failure);
	uint8_t d[4] = {1, 2, 3, 4};
	DATA_BLOB sig;
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_sign_packet(p.server, p.env.mem, d, 4, d, 4, &sig)));
	EXPECT_TRUE(NT_STATUS_IS_OK(gensec_check_packet(p.client, d, 4, d, 4, &sig)));
	(void)out;
}

} // namespace

namespace {

// A Kerberos-looking inner mechanism the server does not have: its first
// token is offered optimistically, the server picks NTLMSSP instead.
NTSTATUS fake_krb_start(struct gensec_security *)
{
	return NT_STATUS_OK;
}
NTSTATUS fake_krb_update(struct gensec_security *, HPOOL_CTX *mem, struct kloop_context *, const DATA_BLOB,
                         DATA_BLOB *out)
{
	*out = data_blob_hpool(mem, "\x60\x03\x06\x01\x00", 5);
	return NT_STATUS_MORE_PROCESSING_REQUIRED;
}
const char *kFakeKrbOids[] = {GENSEC_OID_KERBEROS5, nullptr};

struct gensec_security_ops fake_krb_ops()
{
	struct gensec_security_ops o = {};
	o.name = "f_krb";
	o.auth_type = 16;
	o.oid = kFakeKrbOids;
	o.client_start = fake_krb_start;
	o.update = fake_krb_update;
	o.enabled = true;
	o.kerberos = true;
	o.priority = 80;
	return o;
}
const struct gensec_security_ops kFakeKrb = fake_krb_ops();

TEST(Spnego, DowngradeToTheServersChoiceWithMic)
{
	spnego_pair p(GENSEC_FEATURE_SIGN);
	// The client prefers the fake Kerberos, then NTLMSSP; the server knows
	// only NTLMSSP.
	static const struct gensec_security_ops *client_list[4];
	client_list[0] = &kFakeKrb;
	client_list[1] = gensec_security_by_name(nullptr, "ntlmssp");
	client_list[2] = gensec_security_by_name(nullptr, "spnego");
	client_list[3] = nullptr;
	struct gensec_settings *cs = hpool_zero(p.env.mem, struct gensec_settings);
	*cs = *p.env.settings;
	cs->backends = client_list;
	struct gensec_security *c = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_client_start(p.env.mem, &c, cs)));
	gensec_set_credentials(c, gensec_get_credentials(p.client));
	gensec_want_feature(c, GENSEC_FEATURE_SIGN);
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_start_mech_by_oid(c, GENSEC_OID_SPNEGO)));
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_start_mech_by_oid(p.server, GENSEC_OID_SPNEGO)));
	DATA_BLOB init, reply;
	ASSERT_TRUE(NT_STATUS_EQUAL(gensec_update(c, p.env.mem, data_blob_null, &init),
	                            NT_STATUS_MORE_PROCESSING_REQUIRED));
	struct spnego_data tok = {};
	ASSERT_GT(spnego_read_data(p.env.mem, init, &tok), 0);
	EXPECT_STREQ(tok.negTokenInit.mechTypes[0], GENSEC_OID_KERBEROS5);
	EXPECT_STREQ(tok.negTokenInit.mechTypes[1], GENSEC_OID_NTLMSSP);
	// The server answers request-mic, names NTLMSSP and sends no inner token.
	ASSERT_TRUE(
	        NT_STATUS_EQUAL(gensec_update(p.server, p.env.mem, init, &reply), NT_STATUS_MORE_PROCESSING_REQUIRED));
	struct spnego_data targ = {};
	ASSERT_GT(spnego_read_data(p.env.mem, reply, &targ), 0);
	EXPECT_EQ(targ.negTokenTarg.negResult, SPNEGO_REQUEST_MIC);
	EXPECT_STREQ(targ.negTokenTarg.supportedMech, GENSEC_OID_NTLMSSP);
	EXPECT_EQ(targ.negTokenTarg.responseToken.length, 0u);
	// The rest of the exchange runs NTLMSSP and ends with MICs both ways.
	NTSTATUS cs_st = NT_STATUS_MORE_PROCESSING_REQUIRED, ss_st = NT_STATUS_MORE_PROCESSING_REQUIRED;
	DATA_BLOB to_server = data_blob_null, to_client = reply;
	for (int i = 0; i < 6 && !(NT_STATUS_IS_OK(cs_st) && NT_STATUS_IS_OK(ss_st)); i++) {
		cs_st = gensec_update(c, p.env.mem, to_client, &to_server);
		ASSERT_TRUE(NT_STATUS_IS_OK(cs_st) || NT_STATUS_EQUAL(cs_st, NT_STATUS_MORE_PROCESSING_REQUIRED))
		        << nt_errstr(cs_st);
		if (to_server.length == 0)
			break;
		ss_st = gensec_update(p.server, p.env.mem, to_server, &to_client);
		ASSERT_TRUE(NT_STATUS_IS_OK(ss_st) || NT_STATUS_EQUAL(ss_st, NT_STATUS_MORE_PROCESSING_REQUIRED))
		        << nt_errstr(ss_st);
	}
	EXPECT_TRUE(NT_STATUS_IS_OK(cs_st));
	EXPECT_TRUE(NT_STATUS_IS_OK(ss_st));
	DATA_BLOB ck, sk;
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_session_key(c, p.env.mem, &ck)));
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_session_key(p.server, p.env.mem, &sk)));
	EXPECT_EQ(blob_eq(ck, sk), true);
}

TEST(Spnego, WrongMechListMicIsRefused)
{
	spnego_pair p(GENSEC_FEATURE_SIGN);
	ASSERT_TRUE(p.start());
	DATA_BLOB a, b, c3;
	ASSERT_TRUE(NT_STATUS_EQUAL(gensec_update(p.client, p.env.mem, data_blob_null, &a),
	                            NT_STATUS_MORE_PROCESSING_REQUIRED));
	ASSERT_TRUE(NT_STATUS_EQUAL(gensec_update(p.server, p.env.mem, a, &b), NT_STATUS_MORE_PROCESSING_REQUIRED));
	ASSERT_TRUE(NT_STATUS_EQUAL(gensec_update(p.client, p.env.mem, b, &c3), NT_STATUS_MORE_PROCESSING_REQUIRED));
	// Flip a byte of the client's mechListMIC (the token's last bytes).
	c3.data[c3.length - 3] ^= 0x01;
	DATA_BLOB out;
	NTSTATUS st = gensec_update(p.server, p.env.mem, c3, &out);
	EXPECT_FALSE(NT_STATUS_IS_OK(st));
	struct spnego_data targ = {};
	ASSERT_GT(spnego_read_data(p.env.mem, out, &targ), 0);
	EXPECT_EQ(targ.negTokenTarg.negResult, SPNEGO_REJECT);
}

} // namespace

namespace {

TEST(Spnego, ServerUnderAllocationFailures)
{
	// Fixed time and random bytes make one client's tokens replayable.
	korvi::test::fixed_seam seam(0x5a, 133000000000000000ULL);
	spnego_pair p(GENSEC_FEATURE_SIGN);
	ASSERT_TRUE(p.start());
	DATA_BLOB t1, r1, t2, r2;
	ASSERT_TRUE(NT_STATUS_EQUAL(gensec_update(p.client, p.env.mem, data_blob_null, &t1),
	                            NT_STATUS_MORE_PROCESSING_REQUIRED));
	ASSERT_TRUE(NT_STATUS_EQUAL(gensec_update(p.server, p.env.mem, t1, &r1), NT_STATUS_MORE_PROCESSING_REQUIRED));
	ASSERT_TRUE(NT_STATUS_EQUAL(gensec_update(p.client, p.env.mem, r1, &t2), NT_STATUS_MORE_PROCESSING_REQUIRED));
	korvi::test::alloc_fail_options opts;
	opts.success_after_failure_ok = true; // the charset and hash primitives fall back
	korvi::test::run_alloc_failures(
	        [&](HPOOL_CTX *mem) {
		        struct gensec_security *s = nullptr;
		        if (!NT_STATUS_IS_OK(gensec_server_start(mem, p.env.settings, p.auth.ctx, &s)))
			        return false;
		        gensec_want_feature(s, GENSEC_FEATURE_SIGN);
		        DATA_BLOB a, b;
		        bool ok = NT_STATUS_IS_OK(gensec_start_mech_by_oid(s, GENSEC_OID_SPNEGO)) &&
		                  NT_STATUS_EQUAL(gensec_update(s, s, t1, &a), NT_STATUS_MORE_PROCESSING_REQUIRED) &&
		                  NT_STATUS_IS_OK(gensec_update(s, s, t2, &b));
		        if (!ok)
			        hpool_free(s);
		        return ok;
	        },
	        nullptr, opts);
	(void)r2;
}

} // namespace

namespace {

TEST(Spnego, FeaturesGoToTheInnerContext)
{
	spnego_pair p(0);
	ASSERT_TRUE(p.start());
	DATA_BLOB out;
	ASSERT_TRUE(NT_STATUS_EQUAL(gensec_update(p.client, p.env.mem, data_blob_null, &out),
	                            NT_STATUS_MORE_PROCESSING_REQUIRED));
	uint32_t before = p.client->want_features;
	gensec_want_feature(p.client, GENSEC_FEATURE_SEAL);
	EXPECT_EQ(p.client->want_features, before);
}

} // namespace

namespace {

// An inner mechanism done after its first token: the server's answer to
// it needs no inner token, and its negResult is optional.
NTSTATUS one_leg_update(struct gensec_security *, HPOOL_CTX *mem, struct kloop_context *, const DATA_BLOB,
                        DATA_BLOB *out)
{
	*out = data_blob_hpool(mem, "\x60\x03\x06\x01\x00", 5);
	return NT_STATUS_OK;
}

struct gensec_security_ops one_leg_ops()
{
	struct gensec_security_ops o = kFakeKrb;
	o.name = "f_one_leg";
	o.update = one_leg_update;
	return o;
}
const struct gensec_security_ops kOneLeg = one_leg_ops();

// The server's last token with no negResult and no inner token accepts,
// as one that says accept-completed does.
TEST(Spnego, FinalTokenWithoutNegResultAccepts)
{
	struct Case {
		const char *what;
		std::vector<uint8_t> token;
		NTSTATUS want;
	} cases[] = {
	        {"no negResult", {0xA1, 0x02, 0x30, 0x00}, NT_STATUS_OK},
	        {"accept-completed", {0xA1, 0x07, 0x30, 0x05, 0xA0, 0x03, 0x0A, 0x01, 0x00}, NT_STATUS_OK},
	        {"accept-incomplete", {0xA1, 0x07, 0x30, 0x05, 0xA0, 0x03, 0x0A, 0x01, 0x01}, NT_STATUS_INVALID_PARAMETER},
	        {"reject", {0xA1, 0x07, 0x30, 0x05, 0xA0, 0x03, 0x0A, 0x01, 0x02}, NT_STATUS_LOGON_FAILURE},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.what);
		gensec_env env({});
		static const struct gensec_security_ops *list[3];
		list[0] = &kOneLeg;
		list[1] = gensec_security_by_name(nullptr, "spnego");
		list[2] = nullptr;
		struct gensec_settings *cs = hpool_zero(env.mem, struct gensec_settings);
		*cs = *env.settings;
		cs->backends = list;
		struct gensec_security *c = nullptr;
		ASSERT_TRUE(NT_STATUS_IS_OK(gensec_client_start(env.mem, &c, cs)));
		gensec_set_credentials(c, env.creds("alice", "KORVI", "Secret1"));
		gensec_set_target_hostname(c, "server");
		ASSERT_TRUE(NT_STATUS_IS_OK(gensec_start_mech_by_oid(c, GENSEC_OID_SPNEGO)));
		DATA_BLOB init, out;
		ASSERT_TRUE(NT_STATUS_EQUAL(gensec_update(c, env.mem, data_blob_null, &init),
		                            NT_STATUS_MORE_PROCESSING_REQUIRED));
		NTSTATUS st = gensec_update(c, env.mem, data_blob_const(k.token.data(), k.token.size()), &out);
		EXPECT_EQ(NT_STATUS_V(st), NT_STATUS_V(k.want)) << nt_errstr(st);
		EXPECT_EQ(out.length, 0u);
	}
}

} // namespace

// SPNEGO around NTLMSSP in-process: the exchange with mechListMIC, token
// fragments under the update limit, the raw NTLMSSP fallback, and the
// wrong-state refusals.
#include <gtest/gtest.h>

#include <korvi/gensec.h>
#include <korvi/spnego.h>
#include <korvi/status.h>

#include "auth/auth_fixture.h"
#include "auth/fake_auth.h"

using korvi::test::fake_auth;
using korvi::test::gensec_env;

namespace {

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

// SPNEGO against the GSS library's SPNEGO around gss-ntlmssp, in both
// roles, then protected messages across.
#include <gtest/gtest.h>

#include <korvi/gensec.h>
#include <korvi/status.h>

#include "auth/auth_fixture.h"
#include "auth/fake_auth.h"
#include "auth/gss_peer.h"

using korvi::test::gensec_env;
using korvi::test::gss_peer;

namespace {

void exchange_protected(struct gensec_security *g, gensec_env &env, gss_peer &peer)
{
	const char plain[] = "spnego sealed";
	expect_sealed_echo(g, env.mem, peer, plain);
}

TEST(SpnegoPeer, OurClientTheirAcceptor)
{
	gensec_env env({});
	gss_peer peer("accept", false, "3", "spnego");
	struct gensec_security *g = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_client_start(env.mem, &g, env.settings)));
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_set_credentials(g, env.creds("alice", "KORVI", "Secret1"))));
	gensec_set_target_hostname(g, "server");
	gensec_want_feature(g, GENSEC_FEATURE_SIGN | GENSEC_FEATURE_SEAL);
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_start_mech_by_oid(g, GENSEC_OID_SPNEGO)));
	DATA_BLOB out;
	NTSTATUS st = gensec_update(g, env.mem, data_blob_null, &out);
	bool done = false;
	for (int i = 0; i < 10 && !done; i++) {
		ASSERT_TRUE(peer.send(out.data, out.length));
		auto resp = peer.recv();
		std::string t = gss_peer::text(resp);
		ASSERT_NE(t.substr(0, 4), "FAIL") << t;
		if (t == "DONE") {
			done = true;
			break;
		}
		if (resp.empty() && NT_STATUS_IS_OK(st)) {
			ASSERT_EQ(gss_peer::text(peer.recv()), "DONE");
			done = true;
			break;
		}
		st = gensec_update(g, env.mem, data_blob_const(resp.data(), resp.size()), &out);
		ASSERT_TRUE(NT_STATUS_IS_OK(st) || NT_STATUS_EQUAL(st, NT_STATUS_MORE_PROCESSING_REQUIRED))
		        << nt_errstr(st);
		if (NT_STATUS_IS_OK(st) && out.length == 0) {
			ASSERT_EQ(gss_peer::text(peer.recv()), "DONE");
			done = true;
		}
	}
	ASSERT_TRUE(done);
	ASSERT_TRUE(NT_STATUS_IS_OK(st));
	exchange_protected(g, env, peer);
}

TEST(SpnegoPeer, OurAcceptorTheirClient)
{
	gensec_env env({});
	korvi::test::fake_auth auth(env.mem, "Secret1");
	gss_peer peer("initiate", true, "3", "spnego");
	struct gensec_security *g = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_server_start(env.mem, env.settings, auth.ctx, &g)));
	gensec_want_feature(g, GENSEC_FEATURE_SIGN | GENSEC_FEATURE_SEAL);
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_start_mech_by_oid(g, GENSEC_OID_SPNEGO)));
	NTSTATUS st = NT_STATUS_MORE_PROCESSING_REQUIRED;
	for (int i = 0; i < 10; i++) {
		auto tok = peer.recv();
		std::string t = gss_peer::text(tok);
		ASSERT_NE(t.substr(0, 4), "FAIL") << t;
		if (t == "DONE") {
			break;
		}
		if (tok.empty()) {
			continue;
		}
		DATA_BLOB out;
		st = gensec_update(g, env.mem, data_blob_const(tok.data(), tok.size()), &out);
		ASSERT_TRUE(NT_STATUS_IS_OK(st) || NT_STATUS_EQUAL(st, NT_STATUS_MORE_PROCESSING_REQUIRED))
		        << nt_errstr(st);
		if (out.length != 0 || !NT_STATUS_IS_OK(st)) {
			ASSERT_TRUE(peer.send(out.data, out.length));
		}
	}
	ASSERT_TRUE(NT_STATUS_IS_OK(st));
	exchange_protected(g, env, peer);
}

} // namespace

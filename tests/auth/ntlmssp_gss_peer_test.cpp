// Our NTLMSSP client against the gss-ntlmssp acceptor over a socketpair,
// across an option table; then wrap and get_mic in both directions.
#include <gtest/gtest.h>

#include <korvi/gensec.h>
#include <korvi/status.h>

#include "auth/auth_fixture.h"
#include "auth/fake_auth.h"
#include "auth/gss_peer.h"

using korvi::test::gensec_env;
using korvi::test::gss_peer;

namespace {

// Runs a korvi gensec NTLMSSP context against a gss_peer and checks that both sides finish the
// logon and accept each other's protected messages. In the client tests our side builds NEGOTIATE
// and AUTHENTICATE and the peer accepts; in the server tests the peer initiates. Once the peer
// reports "DONE", signatures and, where the row asks for it, sealed data cross in both directions
// over the same context. Both sides count packets, so the sends and receives have to stay in the
// order the peer answers them. The two case tables hold one row per option set.
struct client_case {
	const char *name;
	std::vector<const char *> options;
	uint32_t features;
	bool seal_roundtrip;
	bool ntlmv1 = false;
};

class NtlmsspClientPeer : public ::testing::TestWithParam<client_case> {};

TEST_P(NtlmsspClientPeer, LogsOnAndProtects)
{
	const client_case &tc = GetParam();
	std::vector<const char *> opts = tc.options;
	gensec_env env({});
	// Set before gensec_start_mech_by_oid, because the mechanism reads its options when it starts;
	// set later they would have no effect on this context.
	for (const char *o : opts) {
		EXPECT_TRUE(lpcfg_set_option(env.lp, o));
	}
	// The peer gets "0" for NTLMv1 rows and "3" for the others, so a row with "client ntlmv2 auth
	// = no" must also set ntlmv1.
	gss_peer peer("accept", false, tc.ntlmv1 ? "0" : "3");
	struct gensec_security *g = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_client_start(env.mem, &g, env.settings)));
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_set_credentials(g, env.creds("alice", "KORVI", "Secret1"))));
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_set_target_hostname(g, "server")));
	gensec_want_feature(g, tc.features);
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_start_mech_by_oid(g, GENSEC_OID_NTLMSSP)));

	DATA_BLOB in = data_blob_null, out = data_blob_null;
	// The client speaks first: an empty input makes it produce NEGOTIATE, and the status asks for
	// another round.
	NTSTATUS st = gensec_update(g, env.mem, in, &out);
	ASSERT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_MORE_PROCESSING_REQUIRED)) << nt_errstr(st);
	ASSERT_TRUE(peer.send(out.data, out.length));
	auto chal = peer.recv();
	ASSERT_FALSE(chal.empty());
	st = gensec_update(g, env.mem, data_blob_const(chal.data(), chal.size()), &out);
	ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
	ASSERT_TRUE(peer.send(out.data, out.length));
	// NTLMSSP has no fourth message, so the acceptor's last token is empty. It still has to be
	// read here, or the next recv would return it in place of "DONE".
	auto empty = peer.recv();
	EXPECT_TRUE(empty.empty());
	ASSERT_EQ(gss_peer::text(peer.recv()), "DONE");

	DATA_BLOB key;
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_session_key(g, env.mem, &key)));
	EXPECT_EQ(key.length, 16u);
	// The "defaults" row asks for a session key alone, so it ends here, after the key check that
	// applies to every row. What follows needs signing.
	if (!(tc.features & (GENSEC_FEATURE_SIGN | GENSEC_FEATURE_SEAL))) {
		return;
	}
	// wrap across (the peer wraps only with confidentiality): our token
	// unwraps there, its answer unwraps here.
	if (tc.seal_roundtrip) {
		const char plain[] = "korvi sealed payload";
		expect_sealed_echo(g, env.mem, peer, plain);
	}

	// get_mic across.
	const uint8_t m[] = "signed message";
	DATA_BLOB sig;
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_sign_packet(g, env.mem, m, sizeof(m), m, sizeof(m), &sig)));
	// A MIC request is 'M', four length bytes with the low one last, the message, then the
	// signature. sizeof(m) counts the closing NUL: 15 bytes here, so with a 16-byte signature the
	// frame is 5 + 15 + 16 = 36 bytes. The length goes into one byte, so a message over 255 bytes
	// would need the other three filled in.
	std::vector<uint8_t> mm{'M', 0, 0, 0, (uint8_t)sizeof(m)};
	mm.insert(mm.end(), m, m + sizeof(m));
	mm.insert(mm.end(), sig.data, sig.data + sig.length);
	ASSERT_TRUE(peer.send(mm));
	EXPECT_EQ(gss_peer::text(peer.recv()), "OK");
	// After "OK" the peer sends its own signature over the same bytes, which is why the check
	// below passes m again.
	auto their = peer.recv();
	DATA_BLOB tsig = data_blob_const(their.data(), their.size());
	EXPECT_TRUE(NT_STATUS_IS_OK(gensec_check_packet(g, m, sizeof(m), m, sizeof(m), &tsig)));
}

// The three NTLMv1 rows each take away or add one thing: NTLMv2 off, then NTLM2 session security
// off too, then the LM key on top. The row name becomes the end of the test name, as in
// LogsOnAndProtects/no_128, so it must be unique and use letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Options, NtlmsspClientPeer,
                         ::testing::Values(client_case{"defaults", {}, GENSEC_FEATURE_SESSION_KEY, false},
                                           client_case{"sign", {}, GENSEC_FEATURE_SIGN, false},
                                           client_case{"seal", {}, GENSEC_FEATURE_SIGN | GENSEC_FEATURE_SEAL, true},
                                           client_case{"no_keyexchange",
                                                       {"ntlmssp_client:keyexchange = no"},
                                                       GENSEC_FEATURE_SIGN | GENSEC_FEATURE_SEAL,
                                                       true},
                                           client_case{"no_128",
                                                       {"ntlmssp_client:128bit = no", "ntlmssp_client:56bit = yes"},
                                                       GENSEC_FEATURE_SIGN | GENSEC_FEATURE_SEAL,
                                                       true},
                                           client_case{"ntlmv1_ntlm2",
                                                       {"client ntlmv2 auth = no"},
                                                       GENSEC_FEATURE_SIGN | GENSEC_FEATURE_SEAL,
                                                       true,
                                                       true},
                                           client_case{"ntlmv1_plain",
                                                       {"client ntlmv2 auth = no", "ntlmssp_client:ntlm2 = no"},
                                                       GENSEC_FEATURE_SIGN | GENSEC_FEATURE_SEAL,
                                                       true,
                                                       true},
                                           client_case{"lm_key",
                                                       {"client ntlmv2 auth = no", "ntlmssp_client:ntlm2 = no",
                                                        "client lanman auth = yes", "ntlmssp_client:lm_key = yes"},
                                                       GENSEC_FEATURE_SIGN | GENSEC_FEATURE_SEAL,
                                                       true,
                                                       true}),
                         [](const ::testing::TestParamInfo<client_case> &i) { return std::string(i.param.name); });

TEST(NtlmsspClientPeer, WrongPasswordIsRefused)
{
	gensec_env env({});
	gss_peer peer("accept");
	struct gensec_security *g = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_client_start(env.mem, &g, env.settings)));
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_set_credentials(g, env.creds("alice", "KORVI", "wrong"))));
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_start_mech_by_oid(g, GENSEC_OID_NTLMSSP)));
	DATA_BLOB out;
	gensec_update(g, env.mem, data_blob_null, &out);
	peer.send(out.data, out.length);
	auto chal = peer.recv();
	// The client succeeds even with the wrong password, since it cannot tell: it computes a
	// response and is done. The refusal can come only from the acceptor.
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_update(g, env.mem, data_blob_const(chal.data(), chal.size()), &out)));
	peer.send(out.data, out.length);
	// Only the first four characters are compared, so the peer may add a reason after "FAIL".
	EXPECT_EQ(gss_peer::text(peer.recv()).substr(0, 4), "FAIL");
}

struct server_case {
	const char *name;
	bool seal;
	std::vector<const char *> options;
};

class NtlmsspServerPeer : public ::testing::TestWithParam<server_case> {};

// Our server against the gss-ntlmssp initiator: logon, the MIC it sends,
// then wrap and get_mic both ways.
TEST_P(NtlmsspServerPeer, AcceptsAndProtects)
{
	const server_case &tc = GetParam();
	gensec_env env({});
	for (const char *o : tc.options) {
		EXPECT_TRUE(lpcfg_set_option(env.lp, o));
	}
	korvi::test::fake_auth auth(env.mem, "Secret1");
	gss_peer peer("initiate", tc.seal);
	struct gensec_security *g = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_server_start(env.mem, env.settings, auth.ctx, &g)));
	// The same tc.seal goes to the peer and to this context, so both ends ask for the same
	// protection. Signing is wanted in every row.
	gensec_want_feature(g, GENSEC_FEATURE_SIGN | (tc.seal ? GENSEC_FEATURE_SEAL : 0));
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_start_mech_by_oid(g, GENSEC_OID_NTLMSSP)));
	// The initiator speaks first here, so the server is never started with an empty input.
	auto neg = peer.recv();
	DATA_BLOB out;
	ASSERT_TRUE(NT_STATUS_EQUAL(gensec_update(g, env.mem, data_blob_const(neg.data(), neg.size()), &out),
	                            NT_STATUS_MORE_PROCESSING_REQUIRED));
	ASSERT_TRUE(peer.send(out.data, out.length));
	auto auth3 = peer.recv();
	NTSTATUS st = gensec_update(g, env.mem, data_blob_const(auth3.data(), auth3.size()), &out);
	ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
	// The server has nothing to send after AUTHENTICATE, so "DONE" comes next with no empty token
	// before it, unlike in the client test.
	ASSERT_EQ(gss_peer::text(peer.recv()), "DONE");
	// One logon must reach the password check exactly once; zero would mean it was accepted
	// unchecked.
	EXPECT_EQ(auth.checks, 1);

	const uint8_t m[] = "from the acceptor";
	DATA_BLOB sig;
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_sign_packet(g, env.mem, m, sizeof(m), m, sizeof(m), &sig)));
	// The same 'M' frame as in the client test: 18 message bytes with the NUL, so 5 + 18 + 16 = 39
	// bytes.
	std::vector<uint8_t> mm{'M', 0, 0, 0, (uint8_t)sizeof(m)};
	mm.insert(mm.end(), m, m + sizeof(m));
	mm.insert(mm.end(), sig.data, sig.data + sig.length);
	ASSERT_TRUE(peer.send(mm));
	EXPECT_EQ(gss_peer::text(peer.recv()), "OK");
	auto their = peer.recv();
	DATA_BLOB tsig = data_blob_const(their.data(), their.size());
	EXPECT_TRUE(NT_STATUS_IS_OK(gensec_check_packet(g, m, sizeof(m), m, sizeof(m), &tsig)));
	if (tc.seal) {
		const char plain[] = "sealed by the acceptor";
		expect_sealed_echo(g, env.mem, peer, plain);
	}
}

// The options here are the server's own; the "sign" row is the one that skips the sealed echo at
// the end.
INSTANTIATE_TEST_SUITE_P(Options, NtlmsspServerPeer,
                         ::testing::Values(server_case{"sign", false, {}}, server_case{"seal", true, {}},
                                           server_case{"no_keyexchange", true, {"ntlmssp_server:keyexchange = no"}},
                                           server_case{"bits56", true, {"ntlmssp_server:128bit = no"}}),
                         [](const ::testing::TestParamInfo<server_case> &i) { return std::string(i.param.name); });

} // namespace

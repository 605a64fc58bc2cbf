// NTLMSSP in-process: our client against our server over an option table,
// the state machine, flag negotiation, the server's AUTHENTICATE checks and
// packet protection.
#include <gtest/gtest.h>

#include <korvi/gensec.h>
#include <korvi/hresult.h>
#include <korvi/status.h>

#include <vector>

#include "auth/auth_fixture.h"
#include "auth/fake_auth.h"
#include "auth/ntlmssp/ntlmssp_private.h"
#include "common/alloc_fail.h"

using korvi::test::fake_auth;
using korvi::test::gensec_env;
using namespace korvi::auth::ntlmssp;

namespace {

// Drives an NTLMSSP client and server context against each other in one process: what one side's
// gensec_update returns is handed straight to the other's. The pair struct starts both contexts on
// one environment and keeps the three messages as fields, so a test can stop after the second,
// alter one or replay it against a fresh context. An option changed after that needs the mechanism
// started again. Some tests also replace state outside the pair, namely the clock and random bytes
// through fixed_seam and the credential cache through a hook, and these must be in place before
// the messages that depend on them are built.
const NTSTATUS kDowngrade = NT_STATUS(0x80090302);

struct pair {
	// The order of these members matters: auth is built from env.mem, so env has to be declared,
	// and thus constructed, first. Both contexts are allocated on env.mem as well.
	gensec_env env;
	fake_auth auth;
	struct gensec_security *client = nullptr;
	struct gensec_security *server = nullptr;
	DATA_BLOB negotiate = data_blob_null, challenge = data_blob_null, authenticate = data_blob_null;

	// The password is the client's alone. The fake authentication backend keeps "Secret1", so any
	// other value gives a logon that the server refuses.
	pair(std::initializer_list<const char *> options, uint32_t features, const char *password = "Secret1")
	    : env(options), auth(env.mem, "Secret1")
	{
		// The checks in here are EXPECT and not ASSERT, because a fatal googletest assertion
		// returns from the function and cannot be used in a constructor.
		EXPECT_TRUE(NT_STATUS_IS_OK(gensec_client_start(env.mem, &client, env.settings)));
		EXPECT_TRUE(NT_STATUS_IS_OK(gensec_set_credentials(client, env.creds("alice", "KORVI", password))));
		gensec_set_target_hostname(client, "server");
		gensec_want_feature(client, features);
		EXPECT_TRUE(NT_STATUS_IS_OK(gensec_server_start(env.mem, env.settings, auth.ctx, &server)));
		gensec_want_feature(server, features);
		EXPECT_TRUE(NT_STATUS_IS_OK(gensec_start_mech_by_oid(client, GENSEC_OID_NTLMSSP)));
		EXPECT_TRUE(NT_STATUS_IS_OK(gensec_start_mech_by_oid(server, GENSEC_OID_NTLMSSP)));
	}
	// Leaves the exchange with the CHALLENGE built and not yet read by the client. Success is
	// NT_STATUS_MORE_PROCESSING_REQUIRED, from the server; if the client fails on NEGOTIATE, its
	// status is returned and the server is never called.
	NTSTATUS first_two()
	{
		NTSTATUS st = gensec_update(client, env.mem, data_blob_null, &negotiate);
		if (!NT_STATUS_EQUAL(st, NT_STATUS_MORE_PROCESSING_REQUIRED))
			return st;
		return gensec_update(server, env.mem, negotiate, &challenge);
	}
	// NT_STATUS_OK when both sides finished.
	NTSTATUS run()
	{
		NTSTATUS st = first_two();
		if (!NT_STATUS_EQUAL(st, NT_STATUS_MORE_PROCESSING_REQUIRED))
			return st;
		// The client finishes with NT_STATUS_OK as soon as AUTHENTICATE is built, before anyone
		// has judged it. The verdict, such as NT_STATUS_WRONG_PASSWORD, is therefore the status of
		// the server's update below.
		st = gensec_update(client, env.mem, challenge, &authenticate);
		if (!NT_STATUS_IS_OK(st))
			return st;
		DATA_BLOB out;
		return gensec_update(server, env.mem, authenticate, &out);
	}
};

// One row of the loopback table. The features are wanted on both sides, while the two flag masks
// are compared with what the client ends up with after the exchange.
struct loop_case {
	const char *name;
	std::vector<const char *> options;
	uint32_t features;
	uint32_t want_flags;   // must be negotiated
	uint32_t absent_flags; // must not be
};

class NtlmsspLoopback : public ::testing::TestWithParam<loop_case> {};

TEST_P(NtlmsspLoopback, KeysAgreeAndProtectionWorks)
{
	const loop_case &tc = GetParam();
	// The pair takes an initializer_list, which cannot be made from the vector in the row. So it
	// is built without options and they are set afterwards.
	pair p({}, tc.features);
	for (const char *o : tc.options) {
		EXPECT_TRUE(lpcfg_set_option(p.env.lp, o));
	}
	// The options are read at start: start again with them in place.
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_start_mech_by_oid(p.client, GENSEC_OID_NTLMSSP)));
	// The server is started again too, since a row may hold server options: "lm_key" sets "lanman
	// auth" and "ntlmssp_server:allow_lm_key".
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_start_mech_by_oid(p.server, GENSEC_OID_NTLMSSP)));
	NTSTATUS st = p.run();
	ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
	uint32_t flags = gensec_ntlmssp_neg_flags(p.client);
	// Every bit of want_flags has to be present, while a single bit of absent_flags is enough to
	// fail the next check. A mask of 0 checks nothing.
	EXPECT_EQ(flags & tc.want_flags, tc.want_flags);
	EXPECT_EQ(flags & tc.absent_flags, 0u);
	EXPECT_EQ(gensec_ntlmssp_neg_flags(p.server) & ~0u, gensec_ntlmssp_neg_flags(p.server));
	DATA_BLOB ck, sk;
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_session_key(p.client, p.env.mem, &ck)));
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_session_key(p.server, p.env.mem, &sk)));
	// Fatal, because the memcmp below reads ck.length bytes from both keys.
	ASSERT_EQ(ck.length, sk.length);
	EXPECT_EQ(memcmp(ck.data, sk.data, ck.length), 0);
	if (!(tc.features & GENSEC_FEATURE_SIGN)) {
		return;
	}
	// Several packets each way keep sequence numbers and streams in step.
	for (int i = 0; i < 3; i++) {
		uint8_t data[37];
		// Each round gets its own content: the rounds start at 0, 31 and 62, and the last byte of
		// the last one is 62 + 36 = 98.
		for (size_t j = 0; j < sizeof(data); j++)
			data[j] = (uint8_t)(i * 31 + j);
		uint8_t copy[sizeof(data)];
		// Sealing and unsealing work in place on data, so the plaintext is kept aside to compare
		// with both results.
		memcpy(copy, data, sizeof(data));
		DATA_BLOB sig;
		if (tc.features & GENSEC_FEATURE_SEAL) {
			ASSERT_TRUE(NT_STATUS_IS_OK(
			        gensec_seal_packet(p.client, p.env.mem, data, sizeof(data), data, sizeof(data), &sig)));
			EXPECT_NE(memcmp(data, copy, sizeof(data)), 0);
			ASSERT_TRUE(NT_STATUS_IS_OK(
			        gensec_unseal_packet(p.server, data, sizeof(data), data, sizeof(data), &sig)));
			// After this data is plaintext again, and the signature below is made over those same
			// bytes.
			EXPECT_EQ(memcmp(data, copy, sizeof(data)), 0);
		}
		// The opposite direction, from server to client. It uses the other pair of keys and its
		// own sequence numbers, so in a sealing row three sealed packets go one way and three
		// signed ones come back.
		ASSERT_TRUE(NT_STATUS_IS_OK(
		        gensec_sign_packet(p.server, p.env.mem, data, sizeof(data), data, sizeof(data), &sig)));
		ASSERT_TRUE(
		        NT_STATUS_IS_OK(gensec_check_packet(p.client, data, sizeof(data), data, sizeof(data), &sig)));
	}
}

// The "lm_key" row has to turn NTLM2 session security off, because negotiation drops the LM key
// when both are offered, as FlagNegotiation shows. It also needs the LM options on both sides.
INSTANTIATE_TEST_SUITE_P(
        Options, NtlmsspLoopback,
        ::testing::Values(loop_case{"defaults", {}, GENSEC_FEATURE_SESSION_KEY, NTLMSSP_NEGOTIATE_KEY_EXCH, 0},
                          loop_case{"seal",
                                    {},
                                    GENSEC_FEATURE_SIGN | GENSEC_FEATURE_SEAL | GENSEC_FEATURE_DCE_STYLE,
                                    NTLMSSP_NEGOTIATE_SEAL | NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY,
                                    0},
                          loop_case{"no_keyexchange",
                                    {"ntlmssp_client:keyexchange = no"},
                                    GENSEC_FEATURE_SIGN | GENSEC_FEATURE_SEAL,
                                    NTLMSSP_NEGOTIATE_SEAL,
                                    NTLMSSP_NEGOTIATE_KEY_EXCH},
                          loop_case{"bits56",
                                    {"ntlmssp_client:128bit = no", "ntlmssp_client:56bit = yes"},
                                    GENSEC_FEATURE_SIGN | GENSEC_FEATURE_SEAL,
                                    NTLMSSP_NEGOTIATE_56,
                                    NTLMSSP_NEGOTIATE_128},
                          loop_case{"ntlmv1_ntlm2",
                                    {"client ntlmv2 auth = no"},
                                    GENSEC_FEATURE_SIGN | GENSEC_FEATURE_SEAL,
                                    NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY,
                                    0},
                          loop_case{"ntlmv1",
                                    {"client ntlmv2 auth = no", "ntlmssp_client:ntlm2 = no"},
                                    GENSEC_FEATURE_SIGN | GENSEC_FEATURE_SEAL,
                                    NTLMSSP_NEGOTIATE_SEAL,
                                    NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY},
                          loop_case{"lm_key",
                                    {"client ntlmv2 auth = no", "ntlmssp_client:ntlm2 = no", "client lanman auth = yes",
                                     "lanman auth = yes", "ntlmssp_client:lm_key = yes",
                                     "ntlmssp_server:allow_lm_key = yes"},
                                    GENSEC_FEATURE_SIGN | GENSEC_FEATURE_SEAL,
                                    NTLMSSP_NEGOTIATE_LM_KEY,
                                    NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY}),
        [](const ::testing::TestParamInfo<loop_case> &i) { return std::string(i.param.name); });

TEST(Ntlmssp, DefaultNegotiateFlags)
{
	pair p({}, 0);
	ASSERT_TRUE(NT_STATUS_EQUAL(gensec_update(p.client, p.env.mem, data_blob_null, &p.negotiate),
	                            NT_STATUS_MORE_PROCESSING_REQUIRED));
	// The 40 bytes are the 8-byte signature, the 4-byte message type, 4 bytes of flags, two 8-byte
	// field headers for domain and workstation, and the 8-byte version.
	ASSERT_EQ(p.negotiate.length, 40u);
	// The flags start at offset 12, after signature and type, low byte first: 05 82 08 62 reads as
	// 0x62088205. A uint8_t is promoted to int, so the top byte is cast before its shift by 24; a
	// value of 0x80 or more would not fit otherwise.
	uint32_t flags = p.negotiate.data[12] | (p.negotiate.data[13] << 8) | (p.negotiate.data[14] << 16) |
	                 ((uint32_t)p.negotiate.data[15] << 24);
	EXPECT_EQ(flags, 0x62088205u);
	struct NEGOTIATE_MESSAGE neg;
	ASSERT_TRUE(NT_STATUS_IS_OK(ntlmssp_pull_NEGOTIATE_MESSAGE(&p.negotiate, p.env.mem, &neg)));
	EXPECT_EQ(neg.NegotiateFlags, 0x62088205u);
	DATA_BLOB again;
	// Encodes the decoded message again while neg still holds it; the next pull is given the same
	// struct to write to.
	ASSERT_TRUE(NT_STATUS_IS_OK(ntlmssp_push_NEGOTIATE_MESSAGE(&again, p.env.mem, &neg)));
	// Spoils the first letter of the "NTLMSSP" signature, which alone must make the decoder refuse
	// the message.
	p.negotiate.data[0] = 'X';
	EXPECT_TRUE(NT_STATUS_EQUAL(ntlmssp_pull_NEGOTIATE_MESSAGE(&p.negotiate, p.env.mem, &neg),
	                            NT_STATUS_INVALID_PARAMETER));
	// Wanting the session key offers SIGN without requiring it; wanting
	// signing requires it.
	EXPECT_EQ(state_of(p.client)->mandatory_flags & NTLMSSP_NEGOTIATE_SIGN, 0u);
	// A second pair is needed, as the mandatory flags follow from the features wanted when the
	// mechanism was started.
	pair q({}, GENSEC_FEATURE_SIGN);
	EXPECT_NE(state_of(q.client)->mandatory_flags & NTLMSSP_NEGOTIATE_SIGN, 0u);
}

TEST(Ntlmssp, StateMachine)
{
	pair p({}, 0);
	// A server waiting for NEGOTIATE refuses a CHALLENGE and an empty input.
	ASSERT_TRUE(NT_STATUS_EQUAL(p.first_two(), NT_STATUS_MORE_PROCESSING_REQUIRED));
	// A fresh server is used for the refusals, because p.server has already taken its NEGOTIATE
	// and is waiting for AUTHENTICATE. That exchange is picked up again further down.
	struct gensec_security *s2 = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_server_start(p.env.mem, p.env.settings, p.auth.ctx, &s2)));
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_start_mech_by_name(s2, "ntlmssp")));
	DATA_BLOB out;
	// A refused message must not move the state machine on: the same s2 is tried with an empty
	// input next, and then still answers in datagram mode.
	EXPECT_TRUE(NT_STATUS_EQUAL(gensec_update(s2, p.env.mem, p.challenge, &out), NT_STATUS_INVALID_PARAMETER));
	EXPECT_TRUE(NT_STATUS_EQUAL(gensec_update(s2, p.env.mem, data_blob_null, &out), NT_STATUS_INVALID_PARAMETER));
	// In datagram mode the empty input gets a CHALLENGE.
	gensec_want_feature(s2, GENSEC_FEATURE_DATAGRAM_MODE);
	// Without a connection there is no NEGOTIATE to wait for, so the server opens with its
	// CHALLENGE.
	EXPECT_TRUE(NT_STATUS_EQUAL(gensec_update(s2, p.env.mem, data_blob_null, &out),
	                            NT_STATUS_MORE_PROCESSING_REQUIRED));

	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_update(p.client, p.env.mem, p.challenge, &p.authenticate)));
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_update(p.server, p.env.mem, p.authenticate, &out)));
	// Done: further updates fail, the key stays readable.
	EXPECT_TRUE(
	        NT_STATUS_EQUAL(gensec_update(p.client, p.env.mem, p.challenge, &out), NT_STATUS_INVALID_PARAMETER));
	DATA_BLOB key;
	EXPECT_TRUE(NT_STATUS_IS_OK(gensec_session_key(p.client, p.env.mem, &key)));
	// The signature size does not depend on the length of the data: 12345 bytes still give 16.
	EXPECT_EQ(gensec_ntlmssp_security_ops.sig_size(p.client, 12345), 16u);

	// The magic needs more than the 8 signature bytes.
	const uint8_t sig9[9] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 1};
	DATA_BLOB b8 = data_blob_const(sig9, 8), b9 = data_blob_const(sig9, 9);
	EXPECT_FALSE(ntlmssp_blob_matches_magic(&b8));
	EXPECT_TRUE(ntlmssp_blob_matches_magic(&b9));
}

TEST(Ntlmssp, FlagNegotiation)
{
	// A zeroed state without any context is enough here, since the negotiation works on the flags
	// in the struct.
	struct ntlmssp_state st = {};
	st.neg_flags = NTLMSSP_NEGOTIATE_UNICODE | NTLMSSP_NEGOTIATE_LM_KEY |
	               NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY | NTLMSSP_NEGOTIATE_NTLM;
	// The peer offers neither UNICODE nor NTLM. With both the LM key and NTLM2 session security on
	// either side, the latter wins and the LM key is dropped; without the peer's UNICODE the state
	// falls back to OEM strings.
	EXPECT_TRUE(NT_STATUS_IS_OK(ntlmssp_handle_neg_flags(
	        &st, NTLMSSP_NEGOTIATE_LM_KEY | NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY, "challenge")));
	EXPECT_EQ(st.neg_flags & NTLMSSP_NEGOTIATE_LM_KEY, 0u);
	EXPECT_NE(st.neg_flags & NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY, 0u);
	EXPECT_NE(st.neg_flags & NTLMSSP_NEGOTIATE_OEM, 0u);
	EXPECT_FALSE(st.unicode);

	// SIGN is now both offered and mandatory. The peer's flags below hold UNICODE alone, so
	// negotiation would lose SIGN, and losing a mandatory flag must fail instead of going on
	// unsigned.
	st.mandatory_flags = NTLMSSP_NEGOTIATE_SIGN;
	st.neg_flags |= NTLMSSP_NEGOTIATE_SIGN;
	NTSTATUS s = ntlmssp_handle_neg_flags(&st, NTLMSSP_NEGOTIATE_UNICODE, "challenge");
	EXPECT_TRUE(NT_STATUS_EQUAL(s, kDowngrade));
	// The status has the value of an HRESULT, 0x80090302, and nt_errstr has to find its name as
	// well as those of ordinary NTSTATUS codes.
	EXPECT_STREQ(nt_errstr(s), "HRES_SEC_E_UNSUPPORTED_FUNCTION");
}

TEST(Ntlmssp, WrongPasswordAndTamper)
{
	{
		pair p({}, 0, "wrong");
		// The client computes its response without an error, so this status is the server's.
		EXPECT_TRUE(NT_STATUS_EQUAL(p.run(), NT_STATUS_WRONG_PASSWORD));
	}
	{
		// A MIC that does not match the messages.
		pair p({}, GENSEC_FEATURE_SIGN);
		ASSERT_TRUE(NT_STATUS_EQUAL(p.first_two(), NT_STATUS_MORE_PROCESSING_REQUIRED));
		ASSERT_TRUE(NT_STATUS_IS_OK(gensec_update(p.client, p.env.mem, p.challenge, &p.authenticate)));
		// One bit is flipped after the client has finished, so the rest of the message is still
		// valid and the MIC check is what has to refuse it.
		p.authenticate.data[NTLMSSP_MIC_OFFSET] ^= 1;
		DATA_BLOB out;
		EXPECT_TRUE(NT_STATUS_EQUAL(gensec_update(p.server, p.env.mem, p.authenticate, &out),
		                            NT_STATUS_INVALID_PARAMETER));
		// After the refusal the server still expects an AUTHENTICATE; it has not gone on to the
		// finished state.
		EXPECT_EQ(state_of(p.server)->expected_command, (uint32_t)NTLMSSP_AUTH);
	}
	{
		// An expired challenge.
		korvi::test::fixed_seam seam(0x11, 1000000000ULL);
		// Built after the seam, so that the server's challenge is issued at the fixed time and its
		// age is exact.
		pair p({}, 0);
		ASSERT_TRUE(NT_STATUS_EQUAL(p.first_two(), NT_STATUS_MORE_PROCESSING_REQUIRED));
		ASSERT_TRUE(NT_STATUS_IS_OK(gensec_update(p.client, p.env.mem, p.challenge, &p.authenticate)));
		// Moves the clock on by 1801 * 10,000,000 = 18,010,000,000 units. The AUTHENTICATE was
		// built before the jump, so it is the server that finds its own challenge too old.
		korvi::test::fixed_seam::time += 1801ULL * 10000000ULL;
		DATA_BLOB out;
		EXPECT_TRUE(NT_STATUS_EQUAL(gensec_update(p.server, p.env.mem, p.authenticate, &out),
		                            NT_STATUS_INVALID_PARAMETER));
	}
	{
		// A client that requires signing refuses a server without it.
		pair p({"ntlmssp_server:ntlm2 = no"}, GENSEC_FEATURE_SIGN);
		ASSERT_TRUE(NT_STATUS_IS_OK(gensec_start_mech_by_oid(p.server, GENSEC_OID_NTLMSSP)));
		// Changed directly in the state. This has to follow the start, which sets these flags up,
		// and come before first_two, which builds the CHALLENGE from them.
		state_of(p.server)->neg_flags &= ~(uint32_t)NTLMSSP_NEGOTIATE_SIGN;
		ASSERT_TRUE(NT_STATUS_EQUAL(p.first_two(), NT_STATUS_MORE_PROCESSING_REQUIRED));
		// ntlmv2 requires NTLM2 session security: the CHALLENGE lacks it.
		EXPECT_TRUE(
		        NT_STATUS_EQUAL(gensec_update(p.client, p.env.mem, p.challenge, &p.authenticate), kDowngrade));
	}
}

TEST(Ntlmssp, KeyExchangeNeedsA16ByteKey)
{
	// Stored responses come with no session key: key exchange is refused
	// before any message is built.
	pair p({}, 0);
	// 24 bytes is the length of an NTLMv1 response. The content plays no part, as the client fails
	// before any server sees it.
	uint8_t resp[24] = {};
	DATA_BLOB nt = data_blob_const(resp, sizeof(resp));
	// Stored in the credentials the client context already holds, so they need not be set on it
	// again.
	ASSERT_TRUE(
	        cli_credentials_set_ntlm_response(gensec_get_credentials(p.client), nullptr, &nt, OBTAINED_SPECIFIED));
	// The stored response does no harm up to here: it is first used when the client answers the
	// CHALLENGE.
	ASSERT_TRUE(NT_STATUS_EQUAL(p.first_two(), NT_STATUS_MORE_PROCESSING_REQUIRED));
	EXPECT_TRUE(NT_STATUS_EQUAL(gensec_update(p.client, p.env.mem, p.challenge, &p.authenticate),
	                            NT_STATUS_INVALID_PARAMETER));
}

TEST(Ntlmssp, WrapRules)
{
	pair p({}, GENSEC_FEATURE_SIGN | GENSEC_FEATURE_SEAL);
	ASSERT_TRUE(NT_STATUS_IS_OK(p.run()));
	DATA_BLOB empty = data_blob_null, out;
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_wrap(p.client, p.env.mem, &empty, &out)));
	// Wrapped data is the 16-byte signature plus the body, so an empty body still gives 16 bytes.
	EXPECT_EQ(out.length, 16u);
	DATA_BLOB plain;
	EXPECT_TRUE(NT_STATUS_IS_OK(gensec_unwrap(p.server, p.env.mem, &out, &plain)));
	EXPECT_EQ(plain.length, 0u);
	// One byte less than a signature. It is refused for its length and uses up no sequence number,
	// or the checks below would be out of step.
	uint8_t b15[15] = {};
	DATA_BLOB short_in = data_blob_const(b15, 15);
	EXPECT_TRUE(NT_STATUS_EQUAL(gensec_unwrap(p.server, p.env.mem, &short_in, &out), NT_STATUS_INVALID_PARAMETER));
	// A wrong signature is refused and still consumes its sequence number.
	uint8_t d[8] = {1, 2, 3, 4, 5, 6, 7, 8};
	DATA_BLOB sig, sig2;
	// The wrap above took sequence number 0 on the client, so sig has number 1 and sig2 number 2.
	// The server, also at 1, must count the altered sig as well: if it stayed at 1, sig2 would be
	// checked against the wrong number and fail.
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_sign_packet(p.client, p.env.mem, d, 8, d, 8, &sig)));
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_sign_packet(p.client, p.env.mem, d, 8, d, 8, &sig2)));
	// Byte 5 lies in the checksum, which follows the 4 version bytes.
	sig.data[5] ^= 1;
	EXPECT_TRUE(NT_STATUS_EQUAL(gensec_check_packet(p.server, d, 8, d, 8, &sig), NT_STATUS_ACCESS_DENIED));
	EXPECT_TRUE(NT_STATUS_IS_OK(gensec_check_packet(p.server, d, 8, d, 8, &sig2)));
}

TEST(Ntlmssp, ExchangeUnderAllocationFailures)
{
	// Fixed time and random bytes make the messages of one exchange
	// replayable against fresh contexts.
	korvi::test::fixed_seam seam(0x5a, 133000000000000000ULL);
	// Runs once without failures to record the three messages. The closures below replay them to
	// new contexts.
	pair p({}, GENSEC_FEATURE_SIGN);
	ASSERT_TRUE(NT_STATUS_IS_OK(p.run()));
	// Borrowed from the finished client, so the credentials are made outside the runs in which
	// allocations fail.
	struct cli_credentials *creds = gensec_get_credentials(p.client);
	// The charset and hash primitives below have fallbacks of their own.
	korvi::test::alloc_fail_options opts;
	// With a fallback in place an allocation can fail and the exchange still succeed, which would
	// otherwise count as a swallowed error.
	opts.success_after_failure_ok = true;

	// The client: NEGOTIATE, then the CHALLENGE read and the AUTHENTICATE built.
	korvi::test::run_alloc_failures(
	        [&](HPOOL_CTX *mem) {
		        struct gensec_security *c = nullptr;
		        if (!NT_STATUS_IS_OK(gensec_client_start(mem, &c, p.env.settings)))
			        return false;
		        DATA_BLOB n, a;
		        gensec_want_feature(c, GENSEC_FEATURE_SIGN);
		        // The chain stops at the first step that fails. The messages are allocated on c
		        // itself, so they go away with it and need no cleanup of their own.
		        bool ok = NT_STATUS_IS_OK(gensec_set_credentials(c, creds)) &&
		                  NT_STATUS_IS_OK(gensec_start_mech_by_ops(c, &gensec_ntlmssp_security_ops)) &&
		                  NT_STATUS_EQUAL(gensec_update(c, c, data_blob_null, &n),
		                                  NT_STATUS_MORE_PROCESSING_REQUIRED) &&
		                  NT_STATUS_IS_OK(gensec_update(c, c, p.challenge, &a));
		        // A failed run has to give back what it allocated on mem, so the half-built
		        // context is freed here.
		        if (!ok) {
			        hpool_free(c);
		        }
		        return ok;
	        },
	        nullptr, opts);
	// The server: the CHALLENGE, then the checks of the AUTHENTICATE.
	korvi::test::run_alloc_failures(
	        [&](HPOOL_CTX *mem) {
		        struct gensec_security *s = nullptr;
		        if (!NT_STATUS_IS_OK(gensec_server_start(mem, p.env.settings, p.auth.ctx, &s)))
			        return false;
		        // The same feature as in the recorded run, so that this server negotiates as
		        // p.server did.
		        gensec_want_feature(s, GENSEC_FEATURE_SIGN);
		        DATA_BLOB ch, out;
		        // p.authenticate answers the recorded challenge, not one made here. This server
		        // accepts it only because the fixed random bytes give it the same challenge again,
		        // and the fixed time keeps that from being expired.
		        bool ok = NT_STATUS_IS_OK(gensec_start_mech_by_ops(s, &gensec_ntlmssp_security_ops)) &&
		                  NT_STATUS_EQUAL(gensec_update(s, s, p.negotiate, &ch),
		                                  NT_STATUS_MORE_PROCESSING_REQUIRED) &&
		                  NT_STATUS_IS_OK(gensec_update(s, s, p.authenticate, &out));
		        if (!ok) {
			        hpool_free(s);
		        }
		        return ok;
	        },
	        nullptr, opts);
}

} // namespace

namespace {

// The identity-mapping daemon's credential cache, faked: it answers with
// a prepared AUTHENTICATE message and session key.
DATA_BLOB g_cached_auth;
// Ignores its inputs and returns three entries that are told apart by name. The array is zeroed,
// so "new_spnego" has an empty blob: its presence alone is the message, and the test later finds
// new_spnego set in the client state. The session key has the 16 bytes that key exchange needs.
NTSTATUS fake_ccache(HPOOL_CTX *mem, const char *, const char *, const DATA_BLOB *, const DATA_BLOB *,
                     struct ccache_blob **blobs, size_t *num)
{
	*blobs = hpool_zero_array(mem, struct ccache_blob, 3);
	(*blobs)[0].name = "AUTH_BLOB";
	(*blobs)[0].blob = g_cached_auth;
	(*blobs)[1].name = "session_key";
	(*blobs)[1].blob = data_blob_hpool(mem, "0123456789abcdef", 16);
	(*blobs)[2].name = "new_spnego";
	*num = 3;
	return NT_STATUS_OK;
}
const ccache_hook kFakeCcache = {fake_ccache};

TEST(Ntlmssp, CredentialCachePath)
{
	// A message of type 3 with nothing but its header and filler: 8 signature bytes, 4 type bytes,
	// "cached" and the closing NUL, 19 in all. The client must hand it on as it is.
	uint8_t msg[] = "NTLMSSP\0\3\0\0\0cached";
	g_cached_auth = data_blob_const(msg, sizeof(msg));
	// The hook applies to the whole process, not to one context, so it has to be cleared before
	// the last part of this test and before other tests run.
	set_ccache_hook(&kFakeCcache);
	pair p({}, GENSEC_FEATURE_NTLM_CCACHE);
	// No secret of our own: the cache answers.
	struct cli_credentials *c = gensec_get_credentials(p.client);
	// A null password takes away the one that pair had set, which leaves the cache as the source
	// of the response.
	cli_credentials_set_password(c, nullptr, OBTAINED_SPECIFIED);
	ASSERT_TRUE(NT_STATUS_EQUAL(p.first_two(), NT_STATUS_MORE_PROCESSING_REQUIRED));
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_update(p.client, p.env.mem, p.challenge, &p.authenticate)));
	EXPECT_EQ(p.authenticate.length, sizeof(msg));
	EXPECT_EQ(memcmp(p.authenticate.data, msg, sizeof(msg)), 0);
	DATA_BLOB key;
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_session_key(p.client, p.env.mem, &key)));
	// The key is the cache's own, so it was not replaced by one made in a key exchange.
	EXPECT_EQ(std::string((char *)key.data, key.length), "0123456789abcdef");
	EXPECT_TRUE(state_of(p.client)->new_spnego);
	// A known password wins over the cache.
	pair q({}, GENSEC_FEATURE_NTLM_CCACHE);
	ASSERT_TRUE(NT_STATUS_EQUAL(q.first_two(), NT_STATUS_MORE_PROCESSING_REQUIRED));
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_update(q.client, q.env.mem, q.challenge, &q.authenticate)));
	// Any length other than 19 shows that the client built this message itself from "Secret1".
	EXPECT_NE(q.authenticate.length, sizeof(msg));
	set_ccache_hook(nullptr);
	// Without the daemon the cache path fails with the credential-handle status.
	pair r({}, GENSEC_FEATURE_NTLM_CCACHE);
	// The password is removed again, so the client cannot fall back on it now that the hook is
	// gone.
	cli_credentials_set_password(gensec_get_credentials(r.client), nullptr, OBTAINED_SPECIFIED);
	ASSERT_TRUE(NT_STATUS_EQUAL(r.first_two(), NT_STATUS_MORE_PROCESSING_REQUIRED));
	EXPECT_TRUE(NT_STATUS_EQUAL(gensec_update(r.client, r.env.mem, r.challenge, &r.authenticate),
	                            NT_STATUS_WRONG_CREDENTIAL_HANDLE));
}

} // namespace

namespace {

TEST(Ntlmssp, ShortChallengeAndAnonymous)
{
	// A CHALLENGE ending after the challenge bytes (no reserved words, no
	// target information) is read through the short form.
	pair p({"client ntlmv2 auth = no"}, 0);
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_start_mech_by_oid(p.client, GENSEC_OID_NTLMSSP)));
	DATA_BLOB neg, chal, out;
	ASSERT_TRUE(NT_STATUS_EQUAL(gensec_update(p.client, p.env.mem, data_blob_null, &neg),
	                            NT_STATUS_MORE_PROCESSING_REQUIRED));
	const uint8_t c8[8] = {1, 2, 3, 4, 5, 6, 7, 8};
	// Offers no target information, which matches a message that ends after the challenge. The
	// client is set to NTLMv1, whose response does not need it.
	uint32_t flags = NTLMSSP_NEGOTIATE_UNICODE | NTLMSSP_NEGOTIATE_NTLM |
	                 NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY | NTLMSSP_NEGOTIATE_128 |
	                 NTLMSSP_NEGOTIATE_KEY_EXCH;
	// The values follow the layout of a CHALLENGE: signature, message type 2, target name, flags
	// and the 8 challenge bytes.
	ASSERT_TRUE(NT_STATUS_IS_OK(msrpc_gen(p.env.mem, &chal, "CdUdb", "NTLMSSP", 2, "DOM", flags, c8, 8)));
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_update(p.client, p.env.mem, chal, &out)));
	// The target name came through, so the short form was really decoded and not just tolerated.
	EXPECT_STREQ(gensec_ntlmssp_server_domain(p.client), "DOM");

	// Anonymous: NTLMSSP_ANONYMOUS, the server's AV pairs untouched (no
	// client pairs built), no MIC announcement.
	pair q({}, GENSEC_FEATURE_SESSION_KEY);
	// Replaces alice's credentials after the mechanism was started but before any message is
	// built.
	struct cli_credentials *anon = cli_credentials_init_anon(q.env.mem);
	cli_credentials_set_workstation(anon, "WS", OBTAINED_SPECIFIED);
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_set_credentials(q.client, anon)));
	ASSERT_TRUE(NT_STATUS_EQUAL(q.first_two(), NT_STATUS_MORE_PROCESSING_REQUIRED));
	// The result is not passed to the server; the checks below look at the client's own state.
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_update(q.client, q.env.mem, q.challenge, &q.authenticate)));
	EXPECT_NE(gensec_ntlmssp_neg_flags(q.client) & NTLMSSP_ANONYMOUS, 0u);
	EXPECT_EQ(state_of(q.client)->client_av_pairs.count, 0u);
	EXPECT_FALSE(state_of(q.client)->new_spnego);
}

} // namespace

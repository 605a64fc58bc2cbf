// The NTLMSSP client's credential-cache path through the identity-mapping
// client against the stand-in daemon: what the daemon is asked, how its
// answer becomes the AUTHENTICATE message and session key, and the failures.
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <korvi/gensec.h>
#include <korvi/status.h>
#include <korvi/xgclient.h>

#include "auth/auth_fixture.h"
#include "auth/fake_auth.h"
#include "auth/ntlmssp/ntlmssp_private.h"
#include "common/alloc_fail.h"
#include "common/temp_dir.h"
#include "support/standin.h"

namespace korvi::xgc {
const korvi::auth::ntlmssp::ccache_hook *ntlmssp_ccache_hook() noexcept;
}

using korvi::test::fake_auth;
using korvi::test::gensec_env;
using namespace korvi::auth::ntlmssp;
using namespace xgc_test;

namespace {

const std::string kCached("NTLMSSP\0\3\0\0\0cached", 18);
const std::string kKey("0123456789abcdef");

// A client that wants the cache and has no password, and our server to
// produce a real CHALLENGE for it.
struct cache_client {
	gensec_env env;
	fake_auth auth{env.mem, "Secret1"};
	struct gensec_security *client = nullptr, *server = nullptr;
	DATA_BLOB negotiate = data_blob_null, challenge = data_blob_null, authenticate = data_blob_null;

	explicit cache_client(const char *password = nullptr)
	{
		EXPECT_TRUE(NT_STATUS_IS_OK(gensec_client_start(env.mem, &client, env.settings)));
		struct cli_credentials *c = env.creds("alice", "KORVI", "Secret1");
		cli_credentials_set_password(c, password, OBTAINED_SPECIFIED);
		EXPECT_TRUE(NT_STATUS_IS_OK(gensec_set_credentials(client, c)));
		gensec_set_target_hostname(client, "server");
		gensec_want_feature(client, GENSEC_FEATURE_NTLM_CCACHE);
		EXPECT_TRUE(NT_STATUS_IS_OK(gensec_server_start(env.mem, env.settings, auth.ctx, &server)));
		EXPECT_TRUE(NT_STATUS_IS_OK(gensec_start_mech_by_oid(client, GENSEC_OID_NTLMSSP)));
		EXPECT_TRUE(NT_STATUS_IS_OK(gensec_start_mech_by_oid(server, GENSEC_OID_NTLMSSP)));
		EXPECT_TRUE(NT_STATUS_EQUAL(gensec_update(client, env.mem, data_blob_null, &negotiate),
		                            NT_STATUS_MORE_PROCESSING_REQUIRED));
		EXPECT_TRUE(NT_STATUS_EQUAL(gensec_update(server, env.mem, negotiate, &challenge),
		                            NT_STATUS_MORE_PROCESSING_REQUIRED));
	}
	NTSTATUS answer_challenge() { return gensec_update(client, env.mem, challenge, &authenticate); }
};

answer cached(uint8_t new_spnego)
{
	return answer().bytes(0, kKey).u32(16, kCached.size()).u8(20, new_spnego).with_extra(kCached);
}

// The daemon's separator (asked for the domain-qualified name) and the
// cache's answer.
scenario daemon(const answer &a)
{
	scenario sc;
	sc.on(NSSGATE_CMD_INFO, answer().str(0, "\\"));
	sc.on(NSSGATE_CMD_CCACHE_NTLM_AUTH, a);
	return sc;
}

std::string text(const DATA_BLOB &b)
{
	return std::string(reinterpret_cast<const char *>(b.data), b.length);
}

TEST(XgcCcacheNtlmssp, HookIsInstalledWithTheLibrary)
{
	ASSERT_NE(korvi::xgc::ntlmssp_ccache_hook(), nullptr);
	ASSERT_NE(korvi::xgc::ntlmssp_ccache_hook()->request, nullptr);
}

TEST(XgcCcacheNtlmssp, DaemonAnswersTheChallenge)
{
	for (uint8_t marker : {1, 0}) {
		SCOPED_TRACE(marker);
		standin s(daemon(cached(marker)));
		ASSERT_TRUE(s.ok());
		cache_client c;
		ASSERT_TRUE(NT_STATUS_IS_OK(c.answer_challenge()));
		auto reqs = s.of(NSSGATE_CMD_CCACHE_NTLM_AUTH);
		ASSERT_EQ(reqs.size(), 1u);
		const request &r = reqs[0];
		EXPECT_EQ(r.u32(0), static_cast<uint32_t>(getuid()));
		EXPECT_EQ(r.str(4), "KORVI\\alice");
		EXPECT_EQ(r.u32(260), c.negotiate.length);
		EXPECT_EQ(r.u32(264), c.challenge.length);
		EXPECT_EQ(r.extra_text(), text(c.negotiate) + text(c.challenge)) << "negotiate first";
		// The daemon's message goes out unchanged, with its key.
		EXPECT_EQ(text(c.authenticate), kCached);
		DATA_BLOB key;
		ASSERT_TRUE(NT_STATUS_IS_OK(gensec_session_key(c.client, c.env.mem, &key)));
		EXPECT_EQ(text(key), kKey);
		EXPECT_EQ(state_of(c.client)->new_spnego, marker != 0);
	}
}

TEST(XgcCcacheNtlmssp, KnownPasswordWinsOverTheCache)
{
	standin s(daemon(cached(1)));
	ASSERT_TRUE(s.ok());
	cache_client c("Secret1");
	ASSERT_TRUE(NT_STATUS_IS_OK(c.answer_challenge()));
	EXPECT_NE(text(c.authenticate), kCached);
	EXPECT_TRUE(s.of(NSSGATE_CMD_CCACHE_NTLM_AUTH).empty());
	DATA_BLOB out;
	EXPECT_TRUE(NT_STATUS_IS_OK(gensec_update(c.server, c.env.mem, c.authenticate, &out)));
}

TEST(XgcCcacheNtlmssp, FailuresGiveTheCredentialHandleStatus)
{
	struct fail_case {
		const char *name;
		answer a;
	};
	const fail_case cases[] = {
	        {"refused", answer().fail()},
	        {"length beyond the extra data", answer().bytes(0, kKey).u32(16, 99).with_extra(kCached)},
	};
	for (const fail_case &tc : cases) {
		SCOPED_TRACE(tc.name);
		standin s(daemon(tc.a));
		ASSERT_TRUE(s.ok());
		cache_client c;
		EXPECT_TRUE(NT_STATUS_EQUAL(c.answer_challenge(), NT_STATUS_WRONG_CREDENTIAL_HANDLE));
		EXPECT_EQ(s.of(NSSGATE_CMD_CCACHE_NTLM_AUTH).size(), 1u);
	}
	// No daemon at all.
	korvi::test::temp_dir empty("xgc-ccache");
	korvi::xgc::detail::set_socket_dir(empty.path().c_str());
	korvi::xgc::detail::reset_default_connection();
	{
		cache_client c;
		EXPECT_TRUE(NT_STATUS_EQUAL(c.answer_challenge(), NT_STATUS_WRONG_CREDENTIAL_HANDLE));
	}
	korvi::xgc::detail::reset_default_connection();
	korvi::xgc::detail::set_socket_dir(nullptr);
}

TEST(XgcCcacheNtlmssp, AnswerIsCopiedUnderTheCallersContext)
{
	standin s(daemon(cached(1)));
	ASSERT_TRUE(s.ok());
	const ccache_hook *hook = korvi::xgc::ntlmssp_ccache_hook();
	uint8_t neg[] = "NTLMSSP\0\1", chal[] = "NTLMSSP\0\2";
	DATA_BLOB n = data_blob_const(neg, sizeof(neg)), ch = data_blob_const(chal, sizeof(chal));
	struct ccache_blob *blobs = nullptr;
	size_t num = 0;
	size_t failed = korvi::test::run_alloc_failures(
	        [&](HPOOL_CTX *mem) {
		        return NT_STATUS_IS_OK(hook->request(mem, "alice", nullptr, &ch, &n, &blobs, &num));
	        },
	        [&](HPOOL_CTX *) {
		        ASSERT_EQ(num, 3u);
		        EXPECT_STREQ(blobs[0].name, "auth_blob");
		        EXPECT_EQ(text(blobs[0].blob), kCached);
		        EXPECT_STREQ(blobs[1].name, "session_key");
		        EXPECT_EQ(text(blobs[1].blob), kKey);
		        EXPECT_STREQ(blobs[2].name, "new_spnego");
	        });
	EXPECT_GT(failed, 0u) << "the copies are made under mem_ctx";
	const request r = s.of(NSSGATE_CMD_CCACHE_NTLM_AUTH).back();
	EXPECT_EQ(r.str(4), "alice");
	EXPECT_EQ(r.extra_text(), text(n) + text(ch));
}

} // namespace

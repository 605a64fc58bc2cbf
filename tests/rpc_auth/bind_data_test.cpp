// Bind data that authenticates: the records the builders make, the
// security context each one starts, refusals that leave nothing behind,
// and allocation failures.
#include <gtest/gtest.h>

#include <korvi/credentials.h>
#include <korvi/gen/ndr_schannel.h>
#include <korvi/gensec.h>
#include <korvi/rpc_client.h>
#include <korvi/status.h>

#include "common/alloc_fail.h"
#include "rpc/rpc_bind_data_hooks.h"

#include <cstring>

namespace korvi::libsmb {
// The bind-data tests use this routine twice: as the value the installed hook must equal, and as
// the value that puts the hook back after a test has cleared it.
korvi::rpc::generic_auth_start_fn rpc_generic_auth_start() noexcept;
}

namespace {

// The cast is unchecked, so this holds only for records whose auth_ctx really is a gensec context.
// The record itself must not be null; a null auth_ctx comes back as null, which callers can test
// for.
struct gensec_security *ctx_of(struct pipe_auth_data *a)
{
	return static_cast<struct gensec_security *>(a->auth_ctx);
}

TEST(RpcBindData, InstalledWithTheLibrary)
{
	// Compares function pointers, so a different routine with the same behaviour would fail too.
	// The hook is shared by the whole process, so this also relies on other tests restoring it.
	EXPECT_EQ(korvi::rpc::get_generic_auth_start_hook(), korvi::libsmb::rpc_generic_auth_start());
}

TEST(RpcBindData, RecordsAndTheirSecurityContexts)
{
	HPOOL_CTX *mem = hpool_new(nullptr);
	struct cli_credentials *creds = cli_credentials_init(mem);
	ASSERT_NE(creds, nullptr);
	cli_credentials_set_username(creds, "carol", OBTAINED_SPECIFIED);
	cli_credentials_set_domain(creds, "OTHER", OBTAINED_SPECIFIED);
	cli_credentials_set_password(creds, "pw", OBTAINED_SPECIFIED);
	// The builder that takes a credentials object has no Kerberos argument, so the state expected
	// in its row below can only come from this object.
	cli_credentials_set_kerberos_state(creds, KERBEROS_DISABLED);

	// One row per builder call. The builder stores its record in the row's auth first, and the row
	// is then filled in with what that record must show.
	struct Case {
		const char *what;
		struct pipe_auth_data *auth;
		uint8_t type, level;
		const char *mech, *user, *domain, *service, *host;
		enum credentials_use_kerberos krb;
	} cases[4] = {};
	ASSERT_TRUE(NT_STATUS_IS_OK(rpccli_generic_bind_data(mem, DCERPC_AUTH_TYPE_NTLMSSP, DCERPC_AUTH_LEVEL_PRIVACY,
	                                                     "srv.korvi.test", "host", "KORVI", "alice", "Secret-1",
	                                                     KERBEROS_AUTO, nullptr, &cases[0].auth)));
	// The whole row is overwritten, so its own auth is passed back in; the initialiser is read
	// before the assignment, which keeps the pointer the builder stored. The type and level are
	// written as plain numbers, 10 and 6, so the constants given to the builder are checked by
	// value.
	cases[0] = {"generic", cases[0].auth,    10,           6, "ntlmssp", "alice", "KORVI",
	            "host",    "srv.korvi.test", KERBEROS_AUTO};
	ASSERT_TRUE(NT_STATUS_IS_OK(rpccli_generic_bind_data(mem, DCERPC_AUTH_TYPE_SPNEGO, DCERPC_AUTH_LEVEL_CONNECT,
	                                                     nullptr, nullptr, "KORVI", "alice", "Secret-1",
	                                                     KERBEROS_DISABLED, nullptr, &cases[1].auth)));
	// without a service the context answers its default
	cases[1] = {"generic without target", cases[1].auth, 9, 2, "spnego", "alice", "KORVI", "host", nullptr,
	            KERBEROS_DISABLED};
	ASSERT_TRUE(NT_STATUS_IS_OK(rpccli_generic_bind_data_from_creds(
	        mem, DCERPC_AUTH_TYPE_NTLMSSP, DCERPC_AUTH_LEVEL_INTEGRITY, "srv", "cifs", creds, &cases[2].auth)));
	cases[2] = {"from creds", cases[2].auth, 10, 5, "ntlmssp", "carol", "OTHER", "cifs", "srv", KERBEROS_DISABLED};
	ASSERT_TRUE(NT_STATUS_IS_OK(rpccli_ncalrpc_bind_data(mem, &cases[3].auth)));
	// This builder is given no names, type or level, so everything in the row is what it chooses
	// itself. The mechanism name is looked up by type number rather than spelled out.
	cases[3] = {"ncalrpc", cases[3].auth,  200,    2,       gensec_get_name_by_authtype(nullptr, 200),
	            "SYSTEM",  "NT AUTHORITY", "host", nullptr, KERBEROS_DISABLED};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(c.auth->auth_type, c.type);
		EXPECT_EQ(c.auth->auth_level, c.level);
		EXPECT_EQ(c.auth->auth_context_id, 1u);
		EXPECT_FALSE(c.auth->client_hdr_signing);
		EXPECT_FALSE(c.auth->hdr_signing);
		struct gensec_security *g = ctx_of(c.auth);
		ASSERT_NE(g, nullptr);
		EXPECT_STREQ(g->ops->name, c.mech);
		EXPECT_EQ(g->gensec_role, GENSEC_CLIENT);
		EXPECT_EQ(g->dcerpc_auth_level, c.level);
		EXPECT_STREQ(gensec_get_target_service(g), c.service);
		// A null host in a row means the hostname is not checked, not that it must be null.
		if (c.host != nullptr) {
			EXPECT_STREQ(gensec_get_target_hostname(g), c.host);
		}
		struct cli_credentials *gc = gensec_get_credentials(g);
		EXPECT_STREQ(cli_credentials_get_username(gc), c.user);
		EXPECT_STREQ(cli_credentials_get_domain(gc), c.domain);
		EXPECT_EQ(cli_credentials_get_kerberos_state(gc), c.krb);
	}
	// Comparing the pointers matters because a shared object lets later changes by the caller show
	// through the context.
	EXPECT_EQ(gensec_get_credentials(ctx_of(cases[2].auth)), creds) << "the caller's object, not a copy";
	// The password must be an empty string; a null pointer would fail this comparison.
	EXPECT_STREQ(cli_credentials_get_password(gensec_get_credentials(ctx_of(cases[3].auth))), "");

	// Freeing the record ends its context; the caller's credentials stay.
	hpool_free(cases[2].auth);
	EXPECT_STREQ(cli_credentials_get_username(creds), "carol");
	hpool_free(mem);
}

TEST(RpcBindData, SchannelTakesTheNetlogonState)
{
	HPOOL_CTX *mem = hpool_new(nullptr);
	struct netlogon_creds_CredentialState nc = {};
	nc.negotiate_flags = 0x600fffff;
	memset(nc.session_key, 0x11, sizeof nc.session_key);
	nc.computer_name = "WS1";
	nc.account_name = "WS1$";
	struct pipe_auth_data *auth = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(rpccli_generic_bind_data(mem, DCERPC_AUTH_TYPE_SCHANNEL, DCERPC_AUTH_LEVEL_PRIVACY,
	                                                     "dc", "netlogon", "KORVI", "WS1$", "", KERBEROS_DISABLED,
	                                                     &nc, &auth)));
	struct netlogon_creds_CredentialState *held =
	        cli_credentials_get_netlogon_creds(gensec_get_credentials(ctx_of(auth)));
	// Must stop the test here on null, since the session key is read through this pointer below.
	ASSERT_NE(held, nullptr);
	EXPECT_NE(held, &nc) << "a copy";
	EXPECT_EQ(memcmp(held->session_key, nc.session_key, 16), 0);
	// the first leg is the secure channel's negotiate message naming the domain and computer
	DATA_BLOB out = data_blob_null;
	// An empty input starts the exchange. The status asking for more processing is the good result
	// here, so a plain success check would be wrong.
	ASSERT_TRUE(NT_STATUS_EQUAL(gensec_update(ctx_of(auth), mem, data_blob_null, &out),
	                            NT_STATUS_MORE_PROCESSING_REQUIRED));
	// The lengths take in the terminating zero: 5 letters plus 1 here, 3 plus 1 on the next line.
	// Because of that zero, the account name WS1$ cannot pass for the computer name WS1.
	EXPECT_NE(memmem(out.data, out.length, "KORVI", 6), nullptr);
	EXPECT_NE(memmem(out.data, out.length, "WS1", 4), nullptr);
	hpool_free(mem);
}

TEST(RpcBindData, RefusalsLeaveNothing)
{
	HPOOL_CTX *mem = hpool_new(nullptr);
	struct cli_credentials *creds = cli_credentials_init(mem);
	// Counted after the credentials are allocated, so they are part of the baseline and anything a
	// refused call leaves on the pool shows as a difference.
	size_t blocks = hpool_total_blocks(mem);
	// The last two rows set a bit above the low byte: 0x100 | 10 is 266, which cut to a byte is 10
	// again, and 0x100 | 6 is 262, which becomes 6. They are refused only if the range is checked
	// before the value is narrowed.
	struct Case {
		const char *what;
		enum dcerpc_AuthType type;
		enum dcerpc_AuthLevel level;
		NTSTATUS want;
	} cases[] = {
	        {"level packet sends no verifier", DCERPC_AUTH_TYPE_NTLMSSP, DCERPC_AUTH_LEVEL_PACKET,
	         NT_STATUS_INVALID_PARAMETER},
	        {"level none", DCERPC_AUTH_TYPE_NTLMSSP, DCERPC_AUTH_LEVEL_NONE, NT_STATUS_INVALID_PARAMETER},
	        {"auth type without a mechanism", DCERPC_AUTH_TYPE_DPA, DCERPC_AUTH_LEVEL_PRIVACY,
	         NT_STATUS_INVALID_PARAMETER},
	        {"type none is not credential-based", DCERPC_AUTH_TYPE_NONE, DCERPC_AUTH_LEVEL_CONNECT,
	         NT_STATUS_INVALID_PARAMETER},
	        // a byte each on the wire: cut, these would be NTLMSSP and privacy
	        {"type past a byte", static_cast<enum dcerpc_AuthType>(0x100 | DCERPC_AUTH_TYPE_NTLMSSP),
	         DCERPC_AUTH_LEVEL_PRIVACY, NT_STATUS_INVALID_PARAMETER},
	        {"level past a byte", DCERPC_AUTH_TYPE_NTLMSSP,
	         static_cast<enum dcerpc_AuthLevel>(0x100 | DCERPC_AUTH_LEVEL_PRIVACY), NT_STATUS_INVALID_PARAMETER},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		struct pipe_auth_data *auth = nullptr;
		NTSTATUS status = rpccli_generic_bind_data(mem, c.type, c.level, "srv", "host", "D", "u", "p",
		                                           KERBEROS_AUTO, nullptr, &auth);
		EXPECT_TRUE(NT_STATUS_EQUAL(status, c.want)) << nt_errstr(status);
		EXPECT_EQ(auth, nullptr);
		// The same type and level go through the second builder and must give the same status, so
		// neither entry point accepts what the other refuses.
		status = rpccli_generic_bind_data_from_creds(mem, c.type, c.level, "srv", "host", creds, &auth);
		EXPECT_TRUE(NT_STATUS_EQUAL(status, c.want)) << nt_errstr(status);
		EXPECT_EQ(hpool_total_blocks(mem), blocks);
	}
	// Kerberos required leaves no mechanism for NTLMSSP
	struct pipe_auth_data *auth = nullptr;
	// The type and level are a pair the first builder accepts with KERBEROS_AUTO in the records
	// test, so the Kerberos state is what causes this refusal.
	EXPECT_TRUE(NT_STATUS_EQUAL(rpccli_generic_bind_data(mem, DCERPC_AUTH_TYPE_NTLMSSP, DCERPC_AUTH_LEVEL_PRIVACY,
	                                                     "srv", "host", "D", "u", "p", KERBEROS_REQUIRED, nullptr,
	                                                     &auth),
	                            NT_STATUS_INVALID_PARAMETER));
	EXPECT_TRUE(NT_STATUS_EQUAL(rpccli_generic_bind_data_from_creds(mem, DCERPC_AUTH_TYPE_NTLMSSP,
	                                                                DCERPC_AUTH_LEVEL_PRIVACY, "srv", "host",
	                                                                nullptr, &auth),
	                            NT_STATUS_INVALID_PARAMETER));
	EXPECT_TRUE(NT_STATUS_EQUAL(rpccli_ncalrpc_bind_data(mem, nullptr), NT_STATUS_INVALID_PARAMETER));
	EXPECT_EQ(hpool_total_blocks(mem), blocks);

	// Without the security layer's routine nothing credential-based can be made.
	korvi::rpc::set_generic_auth_start_hook(nullptr);
	// The hook stays cleared for this one call. The check does not end the test on failure, so the
	// line that restores the hook is still reached.
	EXPECT_TRUE(NT_STATUS_EQUAL(rpccli_ncalrpc_bind_data(mem, &auth), NT_STATUS_NOT_IMPLEMENTED));
	korvi::rpc::set_generic_auth_start_hook(korvi::libsmb::rpc_generic_auth_start());
	EXPECT_EQ(hpool_total_blocks(mem), blocks);
	hpool_free(mem);
}

TEST(RpcBindData, UnderAllocationFailures)
{
	korvi::test::alloc_fail_options opts;
	// credentials guessed at preparation are left unset when short of memory
	opts.success_after_failure_ok = true;
	// The callback reports success as a bool and leaves the record on the pool it was handed, so
	// releasing it falls to whoever owns that pool.
	size_t runs = korvi::test::run_alloc_failures(
	        [](HPOOL_CTX *mem) {
		        struct pipe_auth_data *auth = nullptr;
		        return NT_STATUS_IS_OK(rpccli_generic_bind_data(
		                mem, DCERPC_AUTH_TYPE_SPNEGO, DCERPC_AUTH_LEVEL_PRIVACY, "srv", "host", "KORVI",
		                "alice", "Secret-1", KERBEROS_AUTO, nullptr, &auth));
	        },
	        [](HPOOL_CTX *mem) { (void)mem; }, opts);
	// A lower bound on the returned count, so the test cannot pass after only a handful of runs.
	EXPECT_GT(runs, 20u);
}

} // namespace

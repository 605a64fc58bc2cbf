// The generic client authentication state: its fixed mechanism list, the
// setters against guessed credentials, handing credentials over at start,
// and allocation failures.
#include <gtest/gtest.h>

#include <korvi/auth_generic.h>
#include <korvi/credentials.h>
#include <korvi/gensec.h>
#include <korvi/gse.h>
#include <korvi/status.h>

#include "common/alloc_fail.h"
#include "libsmb/auth_generic_internal.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Lists the names of the mechanisms a context would use, in their order. The names are copied into
// strings, so the result stays valid after the temporary pool is freed.
std::vector<std::string> mech_names(struct gensec_security *g)
{
	std::vector<std::string> names;
	HPOOL_CTX *tmp = hpool_new(nullptr);
	const struct gensec_security_ops **mechs = gensec_security_mechs(g, tmp);
	// The array ends with a null pointer. A null array gives an empty result, which callers have
	// to rule out before they index it.
	for (size_t i = 0; mechs != nullptr && mechs[i] != nullptr; i++) {
		names.emplace_back(mechs[i]->name);
	}
	hpool_free(tmp);
	return names;
}

// Prepares three states under three settings of the process-wide Kerberos mechanism: the default,
// none, and a stand-alone fake. The setting outlives the test, so the real mechanism has to be put
// back for the tests that run later.
TEST(AuthGeneric, MechanismListIsFixedAndKerberosComesFirstWhenInstalled)
{
	HPOOL_CTX *mem = hpool_new(nullptr);
	// The client's own Kerberos mechanism heads the list by default.
	struct auth_generic_state *deflt = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(auth_generic_client_prepare(mem, &deflt)));
	ASSERT_FALSE(mech_names(deflt->gensec_security).empty());
	EXPECT_EQ(mech_names(deflt->gensec_security)[0], "gse_krb5");

	// The setting must change before the next prepare, which builds its list from it. It stays
	// null until the fake is installed further down.
	korvi::libsmb::set_gse_krb5_security_ops(nullptr);
	struct auth_generic_state *ans = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(auth_generic_client_prepare(mem, &ans)));
	const char *local_system = gensec_get_name_by_authtype(nullptr, 200);
	ASSERT_NE(local_system, nullptr);
	// Comparing whole vectors checks the order and the absence of extra entries, not just that
	// each name is present.
	EXPECT_EQ(mech_names(ans->gensec_security),
	          (std::vector<std::string>{"ntlmssp", "ntlmssp_resume_ccache", "spnego", "schannel", local_system}));
	// SPNEGO offers only the list's mechanisms with an OID: NTLMSSP alone here.
	auth_generic_set_username(ans, "alice");
	auth_generic_set_domain(ans, "KORVI");
	auth_generic_set_password(ans, "Secret-1");
	ASSERT_TRUE(NT_STATUS_IS_OK(auth_generic_client_start(ans, GENSEC_OID_SPNEGO)));
	DATA_BLOB out = data_blob_null;
	// With no input, the client produces its opening token. More processing required is the good
	// outcome here, because the exchange still waits for the server's answer.
	ASSERT_TRUE(NT_STATUS_EQUAL(gensec_update(ans->gensec_security, mem, data_blob_null, &out),
	                            NT_STATUS_MORE_PROCESSING_REQUIRED));
	static const uint8_t ntlmssp_oid[] = {0x06, 0x0a, 0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x02, 0x0a};
	static const uint8_t krb5_oid[] = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x02};
	// The token is searched for the encoded identifiers as raw bytes, so no parsing is needed to
	// tell which mechanisms were offered.
	EXPECT_NE(memmem(out.data, out.length, ntlmssp_oid, sizeof ntlmssp_oid), nullptr);
	EXPECT_EQ(memmem(out.data, out.length, krb5_oid, sizeof krb5_oid), nullptr);

	// Only the name is filled in. This state is prepared and its list read, but it is never
	// started, so the fake needs no working callbacks.
	static struct gensec_security_ops fake_krb5 = {};
	fake_krb5.name = "fake_krb5";
	korvi::libsmb::set_gse_krb5_security_ops(&fake_krb5);
	struct auth_generic_state *with_krb5 = nullptr;
	NTSTATUS status = auth_generic_client_prepare(mem, &with_krb5);
	// The real mechanism goes back before the status is checked: a failing ASSERT returns from the
	// test at once and would leave the fake installed.
	korvi::libsmb::set_gse_krb5_security_ops(&gensec_gse_krb5_security_ops);
	ASSERT_TRUE(NT_STATUS_IS_OK(status));
	std::vector<std::string> names = mech_names(with_krb5->gensec_security);
	// The five names of the list without Kerberos plus the fake in front make six. The size is
	// asserted first because the next lines index the vector.
	ASSERT_EQ(names.size(), 6u);
	EXPECT_EQ(names[0], "fake_krb5");
	EXPECT_EQ(names[1], "ntlmssp");
	hpool_free(mem);
}

TEST(AuthGeneric, SettersBeatGuessedCredentials)
{
	// The value is copied because the string getenv returns may change or go away once setenv is
	// called.
	const char *old_user = getenv("USER");
	std::string saved = old_user != nullptr ? old_user : "";
	setenv("USER", "guessed%guessedpw", 1);
	HPOOL_CTX *mem = hpool_new(nullptr);
	struct auth_generic_state *ans = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(auth_generic_client_prepare(mem, &ans)));
	if (old_user != nullptr) {
		setenv("USER", saved.c_str(), 1);
	} else {
		unsetenv("USER");
	}
	// USER already has its old value again, so this name was picked up during prepare. Of
	// "guessed%guessedpw" only the part before the percent sign becomes the user name.
	EXPECT_STREQ(cli_credentials_get_username(ans->credentials), "guessed");
	EXPECT_TRUE(NT_STATUS_IS_OK(auth_generic_set_username(ans, "alice")));
	EXPECT_TRUE(NT_STATUS_IS_OK(auth_generic_set_domain(ans, "KORVI")));
	EXPECT_TRUE(NT_STATUS_IS_OK(auth_generic_set_password(ans, "Secret-1")));
	EXPECT_STREQ(cli_credentials_get_username(ans->credentials), "alice");
	EXPECT_STREQ(cli_credentials_get_domain(ans->credentials), "KORVI");
	EXPECT_STREQ(cli_credentials_get_password(ans->credentials), "Secret-1");
	hpool_free(mem);
}

TEST(AuthGeneric, StartHandsCredentialsOverOnce)
{
	HPOOL_CTX *mem = hpool_new(nullptr);
	struct auth_generic_state *ans = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(auth_generic_client_prepare(mem, &ans)));
	// The caller's object replaces the prepared one, which is released.
	size_t blocks_before = hpool_total_blocks(ans);
	// These credentials are allocated on mem, not on the state, so the test can free them itself
	// later on.
	struct cli_credentials *mine = cli_credentials_init(mem);
	ASSERT_NE(mine, nullptr);
	cli_credentials_set_username(mine, "bob", OBTAINED_SPECIFIED);
	cli_credentials_set_password(mine, "pw", OBTAINED_SPECIFIED);
	EXPECT_TRUE(NT_STATUS_IS_OK(auth_generic_set_creds(ans, mine)));
	// A lower block count under the state shows that the prepared credentials were really freed
	// and not just unlinked.
	EXPECT_LT(hpool_total_blocks(ans), blocks_before);
	EXPECT_EQ(ans->credentials, mine);

	ASSERT_TRUE(NT_STATUS_IS_OK(auth_generic_client_start_by_name(ans, "ntlmssp")));
	// Starting moves the credentials: the state's pointer becomes null and the gensec context now
	// answers with the same object.
	EXPECT_EQ(ans->credentials, nullptr);
	EXPECT_EQ(gensec_get_credentials(ans->gensec_security), mine);
	// The context holds its own reference: the caller's free leaves it usable.
	hpool_free(mine);
	EXPECT_STREQ(cli_credentials_get_username(gensec_get_credentials(ans->gensec_security)), "bob");

	// After the start the state has nothing left to set or hand over.
	EXPECT_TRUE(NT_STATUS_EQUAL(auth_generic_set_username(ans, "x"), NT_STATUS_INVALID_PARAMETER));
	EXPECT_TRUE(NT_STATUS_EQUAL(auth_generic_client_start(ans, GENSEC_OID_NTLMSSP), NT_STATUS_INVALID_PARAMETER));
	EXPECT_TRUE(NT_STATUS_EQUAL(auth_generic_set_creds(nullptr, nullptr), NT_STATUS_INVALID_PARAMETER));
	// A missing selector is refused before the credentials leave the state.
	struct auth_generic_state *fresh = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(auth_generic_client_prepare(mem, &fresh)));
	// The three calls can share one state because a refusal leaves its credentials in place, which
	// the check after them confirms.
	EXPECT_TRUE(NT_STATUS_EQUAL(auth_generic_client_start(fresh, nullptr), NT_STATUS_INVALID_PARAMETER));
	EXPECT_TRUE(NT_STATUS_EQUAL(auth_generic_client_start_by_name(fresh, nullptr), NT_STATUS_INVALID_PARAMETER));
	EXPECT_TRUE(NT_STATUS_EQUAL(auth_generic_client_start_by_sasl(fresh, nullptr), NT_STATUS_INVALID_PARAMETER));
	EXPECT_NE(fresh->credentials, nullptr);
	EXPECT_TRUE(NT_STATUS_EQUAL(auth_generic_client_prepare(mem, nullptr), NT_STATUS_INVALID_PARAMETER));
	hpool_free(mem);
}

TEST(AuthGeneric, StartsByEachSelector)
{
	// The start member is a plain function pointer, so the lambdas in the table must not capture
	// anything.
	struct Case {
		const char *what;
		NTSTATUS (*start)(struct auth_generic_state *);
		const char *mech;
	} cases[] = {
	        {"oid", [](struct auth_generic_state *a) { return auth_generic_client_start(a, GENSEC_OID_NTLMSSP); },
	         "ntlmssp"},
	        {"name", [](struct auth_generic_state *a) { return auth_generic_client_start_by_name(a, "spnego"); },
	         "spnego"},
	        {"auth type",
	         [](struct auth_generic_state *a) { return auth_generic_client_start_by_authtype(a, 10, 6); },
	         "ntlmssp"},
	        {"sasl list",
	         [](struct auth_generic_state *a) {
		         // The first name matches no mechanism and is passed over, so the second one
		         // decides and spnego is started. The list ends with a null pointer.
		         const char *names[] = {"NOT-A-MECH", "GSS-SPNEGO", nullptr};
		         return auth_generic_client_start_by_sasl(a, names);
	         },
	         "spnego"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// Every case gets its own pool and state, since a start uses up the state's credentials
		// and a state cannot be started twice.
		HPOOL_CTX *mem = hpool_new(nullptr);
		struct auth_generic_state *ans = nullptr;
		ASSERT_TRUE(NT_STATUS_IS_OK(auth_generic_client_prepare(mem, &ans)));
		auth_generic_set_username(ans, "alice");
		auth_generic_set_password(ans, "pw");
		ASSERT_TRUE(NT_STATUS_IS_OK(c.start(ans)));
		EXPECT_STREQ(ans->gensec_security->ops->name, c.mech);
		hpool_free(mem);
	}
	// A mechanism outside the list, or a level no DCE/RPC mechanism serves.
	HPOOL_CTX *mem = hpool_new(nullptr);
	struct auth_generic_state *ans = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(auth_generic_client_prepare(mem, &ans)));
	EXPECT_TRUE(NT_STATUS_EQUAL(auth_generic_client_start_by_name(ans, "http_basic"), NT_STATUS_INVALID_PARAMETER));
	// A new state keeps this check independent of what the refused start left behind. The pointer
	// is overwritten, but the first state still belongs to mem and is freed with it.
	ASSERT_TRUE(NT_STATUS_IS_OK(auth_generic_client_prepare(mem, &ans)));
	// The table above starts ntlmssp with the same auth type 10 at level 6, so it is the level 4
	// that gets this call refused.
	EXPECT_TRUE(NT_STATUS_EQUAL(auth_generic_client_start_by_authtype(ans, 10, 4), NT_STATUS_INVALID_PARAMETER));
	hpool_free(mem);
}

TEST(AuthGeneric, PrepareAndStartUnderAllocationFailures)
{
	korvi::test::alloc_fail_options opts;
	// guessing credentials from the environment leaves items unset when short of memory
	opts.success_after_failure_ok = true;
	// The lambda is run again and again with allocations failing, and returns whether the state
	// was prepared and started.
	size_t runs = korvi::test::run_alloc_failures(
	        [](HPOOL_CTX *mem) {
		        struct auth_generic_state *ans = nullptr;
		        if (!NT_STATUS_IS_OK(auth_generic_client_prepare(mem, &ans))) {
			        return false;
		        }
		        // The setters' results are not looked at, so the outcome of a run rests on prepare
		        // and start alone.
		        auth_generic_set_username(ans, "alice");
		        auth_generic_set_password(ans, "pw");
		        bool ok = NT_STATUS_IS_OK(auth_generic_client_start_by_authtype(ans, 10, 5));
		        if (!ok) {
			        // A failed start leaves the state to its caller, so it is freed here. After a
			        // success it stays on mem.
			        hpool_free(ans);
		        }
		        return ok;
	        },
	        nullptr, opts);
	// The lower bound makes sure that many different allocations were made to fail, and that the
	// loop did not end after a few runs.
	EXPECT_GT(runs, 20u);
}

} // namespace

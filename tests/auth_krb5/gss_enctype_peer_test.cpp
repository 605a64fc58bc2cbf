// What the session key's encryption type decides in both Kerberos
// mechanisms (the generic "gssapi_krb5" and the SMB client's own): the
// SPNEGO mechListMIC form, and the signature size, computed once per
// context and then used for every packet. One realm, two services: one
// with AES keys, one whose AES keys are removed at the KDC so that its
// tickets carry RC4 session keys.
#include <gtest/gtest.h>

#include <korvi/credentials.h>
#include <korvi/credentials_krb5.h>
#include <korvi/gen/ndr_auth.h>
#include <korvi/gensec.h>
#include <korvi/gse.h>
#include <korvi/hpool.h>
#include <korvi/param.h>
#include <korvi/status.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "auth/gensec_internal.h"
#include "auth/krb5/gse_internal.h"
#include "auth_krb5/kdc_peer.h"
#include "common/temp_dir.h"

namespace {

korvi::test::kdc_peer kdc;
korvi::test::temp_dir *cache_dir = nullptr;
std::string rc4_config;

enum class mech {
	gssapi,
	gse
};

struct GssEnctype : ::testing::Test {
	static void SetUpTestSuite()
	{
		ASSERT_TRUE(korvi::auth::gensec_gssapi_linked());
		ASSERT_TRUE(
		        kdc.start("--principal alice:pw1 --service cifs/srv.korvi.test --service cifs/rc4.korvi.test"));
		ASSERT_EQ(kdc.kadmin("del_enctype cifs/rc4.korvi.test aes256-cts-hmac-sha1-96 aes128-cts-hmac-sha1-96"),
		          0);
		setenv("KRB5_CONFIG", kdc.krb5_config.c_str(), 1);
		cache_dir = new korvi::test::temp_dir("gss_enctype");
		ASSERT_TRUE(kdc.kinit_default_cache(cache_dir->path(), "alice@KORVI.TEST", "pw1"));
		// The KDC gives AES session keys whatever the service's keys, and
		// the acceptor picks an AES subkey when the initiator offers AES: RC4
		// keys come only to a client configured for RC4 alone.
		rc4_config = cache_dir->path() + "/krb5-rc4.conf";
		std::ifstream in(kdc.krb5_config);
		std::stringstream text;
		text << in.rdbuf();
		std::string conf = text.str();
		size_t at = conf.find("[libdefaults]\n");
		ASSERT_NE(at, std::string::npos);
		conf.insert(at + 14, "\tdefault_etypes = arcfour-hmac-md5\n");
		std::ofstream(rc4_config) << conf;
		EXPECT_TRUE(lp_set_cmdline("realm", "KORVI.TEST"));
		kdc.use_as_dedicated_keytab();
	}
	static void TearDownTestSuite()
	{
		unsetenv("KRB5CCNAME");
		kdc.stop();
		delete cache_dir;
		cache_dir = nullptr;
	}

	HPOOL_CTX *mem = nullptr;
	struct loadparm_context *lp = nullptr;
	struct gensec_settings *settings = nullptr;
	struct auth4_context *auth = nullptr;

	void SetUp() override
	{
		mem = hpool_new(nullptr);
		lp = loadparm_init(mem);
		EXPECT_TRUE(lpcfg_set_cmdline(lp, "realm", "KORVI.TEST"));
		settings = lpcfg_gensec_settings(mem, lp);
		ASSERT_TRUE(NT_STATUS_IS_OK(gensec_init()));
		auth = hpool_zero(mem, struct auth4_context);
		auth->session_info_pac_fn = [](struct auth4_context *, HPOOL_CTX *m, void *, const DATA_BLOB *,
		                               const char *, const struct tsocket_address *, uint32_t,
		                               struct auth_session_info **out) {
			*out = hpool_zero(m, struct auth_session_info);
			return *out != nullptr ? NT_STATUS_OK : NT_STATUS_NO_MEMORY;
		};
	}
	void TearDown() override { hpool_free(mem); }

	// Both clients take their tickets from the default cache; the generic
	// mechanism accepts with the peer's keytab, the SMB client's mechanism
	// with the dedicated keytab.
	struct gensec_security *start(mech m, bool as_client, const char *host, uint32_t features)
	{
		struct gensec_security *g = nullptr;
		NTSTATUS st = as_client ? gensec_client_start(mem, &g, settings)
		                        : gensec_server_start(mem, settings, auth, &g);
		EXPECT_TRUE(NT_STATUS_IS_OK(st));
		if (m == mech::gssapi) {
			struct cli_credentials *c = cli_credentials_init(mem);
			cli_credentials_set_conf(c, lp);
			if (as_client) {
				EXPECT_EQ(cli_credentials_set_ccache(c, lp, getenv("KRB5CCNAME"), OBTAINED_SPECIFIED,
				                                     nullptr),
				          0);
			} else {
				std::string kt = "FILE:" + kdc.keytab;
				EXPECT_EQ(cli_credentials_set_keytab_name(c, lp, kt.c_str(), OBTAINED_SPECIFIED), 0);
			}
			gensec_set_credentials(g, c);
		}
		if (as_client) {
			gensec_set_target_hostname(g, host);
			gensec_set_target_service(g, "cifs");
		}
		gensec_want_feature(g, features);
		if (m == mech::gssapi) {
			st = gensec_start_mech_by_name(g, "gssapi_krb5");
		} else {
			static const struct gensec_security_ops *only_gse[2] = {&gensec_gse_krb5_security_ops, nullptr};
			settings->backends = only_gse;
			st = gensec_start_mech_by_oid(g, GENSEC_OID_KERBEROS5);
			settings->backends = nullptr;
		}
		EXPECT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		return g;
	}

	// The GSS library keeps one Kerberos context per thread, read from
	// KRB5_CONFIG when the thread first uses it: each key type's case runs
	// on a fresh thread under its own configuration.
	static void on_fresh_thread(bool rc4, const std::function<void()> &fn)
	{
		setenv("KRB5_CONFIG", rc4 ? rc4_config.c_str() : kdc.krb5_config.c_str(), 1);
		std::thread(fn).join();
		setenv("KRB5_CONFIG", kdc.krb5_config.c_str(), 1);
	}

	// Steps both sides until each reports OK (DCE style takes a third leg).
	NTSTATUS exchange(struct gensec_security *c, struct gensec_security *s)
	{
		DATA_BLOB to_server = data_blob_null, to_client = data_blob_null;
		NTSTATUS cst = NT_STATUS_MORE_PROCESSING_REQUIRED, sst = NT_STATUS_MORE_PROCESSING_REQUIRED;
		for (int round = 0; round < 6 && !(NT_STATUS_IS_OK(cst) && NT_STATUS_IS_OK(sst)); round++) {
			if (NT_STATUS_EQUAL(cst, NT_STATUS_MORE_PROCESSING_REQUIRED)) {
				cst = gensec_update(c, mem, to_client, &to_server);
				if (!NT_STATUS_IS_OK(cst) &&
				    !NT_STATUS_EQUAL(cst, NT_STATUS_MORE_PROCESSING_REQUIRED)) {
					return cst;
				}
			}
			if (NT_STATUS_EQUAL(sst, NT_STATUS_MORE_PROCESSING_REQUIRED) && to_server.length != 0) {
				sst = gensec_update(s, mem, to_server, &to_client);
				to_server = data_blob_null;
				if (!NT_STATUS_IS_OK(sst) &&
				    !NT_STATUS_EQUAL(sst, NT_STATUS_MORE_PROCESSING_REQUIRED)) {
					return sst;
				}
			}
		}
		return NT_STATUS_IS_OK(cst) && NT_STATUS_IS_OK(sst) ? NT_STATUS_OK : NT_STATUS_INTERNAL_ERROR;
	}
};

struct enctype_case {
	const char *host;
	bool rc4;
	size_t key_length;
	bool new_spnego;
	size_t sign_size;
	size_t dce_seal_size; // the wrap token's header
};
const enctype_case enctype_cases[] = {
        {"srv.korvi.test", false, 32, true, 28, 76},
        {"rc4.korvi.test", true, 16, false, 37, 45},
};

std::string trace(mech m, const char *host)
{
	return std::string(m == mech::gse ? "gse " : "gssapi ") + host;
}

TEST_F(GssEnctype, NewSpnegoAndSignatureSizeFollowTheSessionKey)
{
	for (mech m : {mech::gssapi, mech::gse}) {
		for (const auto &tc : enctype_cases) {
			on_fresh_thread(tc.rc4, [&] {
				SCOPED_TRACE(trace(m, tc.host));
				struct gensec_security *c = start(m, true, tc.host, GENSEC_FEATURE_SIGN);
				struct gensec_security *s = start(m, false, nullptr, GENSEC_FEATURE_SIGN);
				NTSTATUS st = exchange(c, s);
				ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
				DATA_BLOB key;
				ASSERT_TRUE(NT_STATUS_IS_OK(gensec_session_key(c, mem, &key)));
				EXPECT_EQ(key.length, tc.key_length) << "AES-256 or RC4 session key";
				EXPECT_EQ(gensec_have_feature(c, GENSEC_FEATURE_NEW_SPNEGO), tc.new_spnego);
				EXPECT_EQ(gensec_have_feature(s, GENSEC_FEATURE_NEW_SPNEGO), tc.new_spnego);

				// The size is fixed by the first call and every signature has it.
				EXPECT_EQ(gensec_sig_size(c, 16), tc.sign_size);
				EXPECT_EQ(gensec_sig_size(c, 70000), tc.sign_size);
				std::vector<uint8_t> pdu(300, 0x5a);
				for (size_t len : {1u, 100u, 300u}) {
					DATA_BLOB sig;
					ASSERT_TRUE(NT_STATUS_IS_OK(
					        gensec_sign_packet(c, mem, pdu.data(), len, pdu.data(), len, &sig)));
					EXPECT_EQ(sig.length, tc.sign_size) << len;
					st = gensec_check_packet(s, pdu.data(), len, pdu.data(), len, &sig);
					EXPECT_TRUE(NT_STATUS_IS_OK(st)) << len << nt_errstr(st);
					// A replayed signature vouches for nothing.
					st = gensec_check_packet(s, pdu.data(), len, pdu.data(), len, &sig);
					EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_ACCESS_DENIED))
					        << len << nt_errstr(st);
				}
			});
		}
	}
}

TEST_F(GssEnctype, SettingsOverrideTheGenericMechanismOnly)
{
	struct {
		const char *option;
		const enctype_case &key;
		bool gssapi, gse;
	} cases[] = {
	        {"gensec_gssapi:force_new_spnego", enctype_cases[1], true, false},
	        {"gensec_gssapi:disable_new_spnego", enctype_cases[0], false, true},
	};
	for (const auto &tc : cases) {
		EXPECT_TRUE(lpcfg_set_cmdline(lp, tc.option, "yes"));
		for (mech m : {mech::gssapi, mech::gse}) {
			on_fresh_thread(tc.key.rc4, [&] {
				SCOPED_TRACE(trace(m, tc.option));
				struct gensec_security *c = start(m, true, tc.key.host, GENSEC_FEATURE_SIGN);
				struct gensec_security *s = start(m, false, nullptr, GENSEC_FEATURE_SIGN);
				ASSERT_TRUE(NT_STATUS_IS_OK(exchange(c, s)));
				EXPECT_EQ(gensec_have_feature(c, GENSEC_FEATURE_NEW_SPNEGO),
				          m == mech::gse ? tc.gse : tc.gssapi);
			});
		}
		EXPECT_TRUE(lpcfg_set_cmdline(lp, tc.option, "no"));
	}
}

// Sealed DCE-style packets: the signature is the wrap token's header, its
// size differs by key type and is cached. Heimdal's own RC4 token pair does
// not round-trip an IOV seal in DCE style (its unwrap refuses the header its
// wrap made), so only the AES packets are unsealed.
TEST_F(GssEnctype, SealedDceStylePacketsUseTheCachedHeaderSize)
{
	uint32_t want = GENSEC_FEATURE_SEAL | GENSEC_FEATURE_DCE_STYLE | GENSEC_FEATURE_SIGN_PKT_HEADER;
	for (mech m : {mech::gssapi, mech::gse}) {
		for (const auto &tc : enctype_cases) {
			on_fresh_thread(tc.rc4, [&] {
				SCOPED_TRACE(trace(m, tc.host));
				struct gensec_security *c = start(m, true, tc.host, want);
				struct gensec_security *s = start(m, false, nullptr, want);
				NTSTATUS st = exchange(c, s);
				ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
				ASSERT_TRUE(gensec_have_feature(c, GENSEC_FEATURE_DCE_STYLE));
				EXPECT_EQ(gensec_sig_size(c, 64), tc.dce_seal_size);
				EXPECT_EQ(gensec_sig_size(c, 65536), tc.dce_seal_size);
				for (size_t len : {16u, 1000u}) {
					std::vector<uint8_t> pdu(len + 24);
					for (size_t k = 0; k < pdu.size(); k++) {
						pdu[k] = (uint8_t)k;
					}
					std::vector<uint8_t> plain(pdu.begin() + 16, pdu.begin() + 16 + len);
					DATA_BLOB sig;
					ASSERT_TRUE(NT_STATUS_IS_OK(gensec_seal_packet(c, mem, pdu.data() + 16, len,
					                                               pdu.data(), pdu.size(), &sig)));
					EXPECT_EQ(sig.length, tc.dce_seal_size) << len;
					EXPECT_NE(memcmp(pdu.data() + 16, plain.data(), len), 0);
					if (tc.rc4) {
						continue;
					}
					st = gensec_unseal_packet(s, pdu.data() + 16, len, pdu.data(), pdu.size(),
					                          &sig);
					ASSERT_TRUE(NT_STATUS_IS_OK(st)) << len << nt_errstr(st);
					EXPECT_EQ(memcmp(pdu.data() + 16, plain.data(), len), 0);
					// A replayed header with other data: the library answers a
					// duplicate before checking anything, which must not pass
					// the data on as unsealed.
					std::vector<uint8_t> forged = pdu;
					memset(forged.data() + 16, 'A', len);
					st = gensec_unseal_packet(s, forged.data() + 16, len, forged.data(),
					                          forged.size(), &sig);
					EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_ACCESS_DENIED)) << nt_errstr(st);
					// The signed header is part of the check.
					ASSERT_TRUE(NT_STATUS_IS_OK(gensec_seal_packet(c, mem, pdu.data() + 16, len,
					                                               pdu.data(), pdu.size(), &sig)));
					pdu[3] ^= 1;
					st = gensec_unseal_packet(s, pdu.data() + 16, len, pdu.data(), pdu.size(),
					                          &sig);
					EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_ACCESS_DENIED)) << nt_errstr(st);
				}
			});
		}
	}
}

} // namespace

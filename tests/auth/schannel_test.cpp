// Schannel in-process: binding rules, signature sizes, the single sequence
// counter across directions, short and tampered signatures.
#include <gtest/gtest.h>

#include <korvi/gen/ndr_schannel.h>
#include <korvi/ndr.h>
#include <korvi/status.h>
#include <strings.h>

#include "auth/schannel_fixture.h"

using korvi::test::schannel_pair;

namespace {

// Exercises paired schannel contexts in one process: sealing in both directions, rejection of
// altered or shortened signatures, and which bind requests are accepted. Each case builds its own
// schannel_pair, and the packet tests bind it before protecting data. Packets have to be consumed
// in the order they were produced, because both ends keep a sequence number that moves with each
// packet.
TEST(Schannel, SealRoundTripsAndCountersAdvanceTogether)
{
	for (bool aes : {false, true}) {
		korvi::test::fixed_seam seam(0x33, 0);
		schannel_pair p(aes);
		ASSERT_TRUE(p.bind_both());
		// The AES form has the larger signature, 56 bytes against 32.
		EXPECT_EQ(gensec_sig_size(p.client, 1), aes ? 56u : 32u);
		for (int i = 0; i < 3; i++) {
			// Request from the client, reply from the server: one counter.
			uint8_t d[21];
			memset(d, 'a' + i, sizeof(d));
			DATA_BLOB sig;
			ASSERT_TRUE(NT_STATUS_IS_OK(
			        gensec_seal_packet(p.client, p.env.mem, d, sizeof(d), d, sizeof(d), &sig)));
			ASSERT_EQ(sig.length, aes ? 56u : 32u);
			if (aes) {
				// In the AES form the last 24 bytes, 32 to 55, must be zero.
				for (size_t j = 32; j < 56; j++)
					EXPECT_EQ(sig.data[j], 0);
			}
			ASSERT_TRUE(NT_STATUS_IS_OK(gensec_unseal_packet(p.server, d, sizeof(d), d, sizeof(d), &sig)));
			EXPECT_EQ(d[0], 'a' + i);
			// The server seals the text it has just decrypted, so the client must get the same
			// letter back. Three rounds of two packets make six steps of the counter.
			ASSERT_TRUE(NT_STATUS_IS_OK(
			        gensec_seal_packet(p.server, p.env.mem, d, sizeof(d), d, sizeof(d), &sig)));
			ASSERT_TRUE(NT_STATUS_IS_OK(gensec_unseal_packet(p.client, d, sizeof(d), d, sizeof(d), &sig)));
			EXPECT_EQ(d[20], 'a' + i);
		}
	}
}

TEST(Schannel, ShortAndTamperedSignatures)
{
	schannel_pair p(true);
	ASSERT_TRUE(p.bind_both());
	uint8_t d[8] = {1, 2, 3, 4, 5, 6, 7, 8};
	DATA_BLOB sig;
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_seal_packet(p.client, p.env.mem, d, 8, d, 8, &sig)));
	// One byte less than the 56 a sealed AES packet carries.
	DATA_BLOB s55 = data_blob_const(sig.data, 55);
	uint8_t copy[8];
	// The attempt works on a copy, so d keeps its bytes whatever the call does to its buffer.
	memcpy(copy, d, 8);
	EXPECT_TRUE(NT_STATUS_EQUAL(gensec_unseal_packet(p.server, copy, 8, copy, 8, &s55), NT_STATUS_ACCESS_DENIED));
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_sign_packet(p.client, p.env.mem, d, 8, d, 8, &sig)));
	// The same check for a packet that is signed without sealing, here cut to 47 bytes.
	DATA_BLOB s47 = data_blob_const(sig.data, 47);
	EXPECT_TRUE(NT_STATUS_EQUAL(gensec_check_packet(p.server, d, 8, d, 8, &s47), NT_STATUS_ACCESS_DENIED));

	schannel_pair q(false);
	ASSERT_TRUE(q.bind_both());
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_sign_packet(q.client, q.env.mem, d, 8, d, 8, &sig)));
	// Flipping a single bit after signing must be enough to make the check fail, this time in the
	// non-AES form.
	d[0] ^= 1;
	EXPECT_TRUE(NT_STATUS_EQUAL(gensec_check_packet(q.server, d, 8, d, 8, &sig), NT_STATUS_ACCESS_DENIED));
}

TEST(Schannel, BindingRules)
{
	{
		// Below integrity the binding is refused on both sides.
		schannel_pair p(false, 2);
		DATA_BLOB out;
		EXPECT_TRUE(NT_STATUS_EQUAL(gensec_update(p.client, p.env.mem, data_blob_null, &out),
		                            NT_STATUS_INVALID_PARAMETER_MIX));
		EXPECT_TRUE(NT_STATUS_EQUAL(gensec_update(p.server, p.env.mem, data_blob_null, &out),
		                            NT_STATUS_INVALID_PARAMETER));
	}
	{
		// Level 5 is integrity: signing is offered, sealing is not. The default level 6 offers
		// both.
		schannel_pair p(false, 5);
		EXPECT_TRUE(gensec_have_feature(p.client, GENSEC_FEATURE_SIGN));
		EXPECT_FALSE(gensec_have_feature(p.client, GENSEC_FEATURE_SEAL));
	}
	// A null domain stands for the configured workgroup. A non-null dns_domain, even an empty one,
	// selects the configured DNS domain. The rows cover a matching DNS name, a request that names
	// no domain, a foreign domain, and a computer the lookup hook does not know.
	struct row {
		uint32_t flags;
		const char *domain;
		const char *dns_domain;
		const char *computer;
		bool ok;
	} rows[] = {
	        {NL_FLAG_UTF8_DNS_DOMAIN_NAME | NL_FLAG_UTF8_NETBIOS_COMPUTER_NAME, nullptr, "", "WKS1", true},
	        {NL_FLAG_OEM_NETBIOS_COMPUTER_NAME, nullptr, nullptr, "WKS1", false},
	        {NL_FLAG_OEM_NETBIOS_DOMAIN_NAME | NL_FLAG_OEM_NETBIOS_COMPUTER_NAME, "OTHER", nullptr, "WKS1", false},
	        {NL_FLAG_OEM_NETBIOS_DOMAIN_NAME | NL_FLAG_OEM_NETBIOS_COMPUTER_NAME, nullptr, nullptr, "NOBODY",
	         false},
	};
	for (const auto &r : rows) {
		// A fresh pair per row, so that the server sees each request as the first message of its
		// binding.
		schannel_pair p(false);
		struct NL_AUTH_MESSAGE m = {};
		m.MessageType = NL_NEGOTIATE_REQUEST;
		m.Flags = r.flags;
		m.oem_netbios_domain.a = r.domain != nullptr ? r.domain : lpcfg_workgroup(p.env.lp);
		m.oem_netbios_computer.a = r.computer;
		m.utf8_dns_domain.u = r.dns_domain != nullptr ? lpcfg_dnsdomain(p.env.lp) : nullptr;
		// The name fields are filled in regardless of the row; Flags tells which of them the
		// encoded message carries.
		m.utf8_netbios_computer.u = r.computer;
		DATA_BLOB req, out;
		ASSERT_EQ(ndr_push_struct_blob(&req, p.env.mem, &m, (ndr_push_flags_fn_t)ndr_push_NL_AUTH_MESSAGE),
		          NDR_ERR_SUCCESS);
		NTSTATUS st = gensec_update(p.server, p.env.mem, req, &out);
		if (r.ok) {
			EXPECT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		} else {
			// The three refusals share one status, so the caller cannot tell a wrong domain from
			// an unknown computer.
			EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_LOGON_FAILURE)) << nt_errstr(st) << r.flags;
		}
	}
	// A client without netlogon credentials cannot bind.
	schannel_pair p(false);
	cli_credentials_set_netlogon_creds(gensec_get_credentials(p.client), nullptr);
	DATA_BLOB out;
	EXPECT_TRUE(NT_STATUS_EQUAL(gensec_update(p.client, p.env.mem, data_blob_null, &out),
	                            NT_STATUS_INVALID_PARAMETER_MIX));
}

} // namespace

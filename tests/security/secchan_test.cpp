// Secure-channel records: the credential state, the negotiation message,
// signature trailers and the compressed label string.
#include <gtest/gtest.h>

#include "security/test_ctx.h"

#include <korvi/ndr_secchan.h>
#include <korvi/security.h>

#include <string>
#include <vector>

#include "common/hex.h"
#include "ndr/typed_fn.h"

using korvi::test::hex;
using korvi::test::unhex;

namespace {

using sectest::Ctx;

TEST(SecChan, CredentialStateLayout)
{
	Ctx c;
	struct netlogon_creds_CredentialState st = {};
	st.computer_name = "";
	st.account_name = "";
	DATA_BLOB b = {};
	ASSERT_EQ(ndr_push_struct_blob(&b, c.mem, &st, korvi::ndr::push_fn<ndr_push_netlogon_creds_CredentialState>),
	          NDR_ERR_SUCCESS);
	// names as size 1, offset 0, length 1 and a zero byte; no SID: a zero id
	EXPECT_EQ(hex(b.data + 52, b.length - 52), "01000000"
	                                           "00000000"
	                                           "01000000"
	                                           "00000000"
	                                           "01000000"
	                                           "00000000"
	                                           "01000000"
	                                           "00000000"
	                                           "00000000");
	struct dom_sid sid;
	dom_sid_parse("S-1-5-21-1-2-3-1000", &sid);
	st.sid = &sid;
	st.computer_name = "PC1";
	st.account_name = "PC1$";
	ASSERT_EQ(ndr_push_struct_blob(&b, c.mem, &st, korvi::ndr::push_fn<ndr_push_netlogon_creds_CredentialState>),
	          NDR_ERR_SUCCESS);
	struct netlogon_creds_CredentialState back = {};
	ASSERT_EQ(ndr_pull_struct_blob_all(&b, c.mem, &back,
	                                   korvi::ndr::pull_fn<ndr_pull_netlogon_creds_CredentialState>),
	          NDR_ERR_SUCCESS);
	EXPECT_STREQ(back.account_name, "PC1$");
	EXPECT_TRUE(dom_sid_equal(back.sid, &sid));
	// a name whose last byte is not zero is refused
	std::vector<uint8_t> bad(b.data, b.data + b.length);
	bad[64 + 3] = 'X';
	DATA_BLOB bin = {bad.data(), bad.size()};
	EXPECT_NE(
	        ndr_pull_struct_blob(&bin, c.mem, &back, korvi::ndr::pull_fn<ndr_pull_netlogon_creds_CredentialState>),
	        NDR_ERR_SUCCESS);
}

TEST(SecChan, AuthMessageAndSignatures)
{
	Ctx c;
	struct NL_AUTH_MESSAGE m = {};
	m.MessageType = NL_NEGOTIATE_REQUEST;
	m.Flags = 3;
	m.oem_netbios_domain.a = "D";
	m.oem_netbios_computer.a = "C";
	DATA_BLOB b = {};
	ASSERT_EQ(ndr_push_struct_blob(&b, c.mem, &m, korvi::ndr::push_fn<ndr_push_NL_AUTH_MESSAGE>), NDR_ERR_SUCCESS);
	EXPECT_EQ(hex(b.data, 12), "000000000300000044004300");
	struct NL_AUTH_MESSAGE back = {};
	ASSERT_EQ(ndr_pull_struct_blob(&b, c.mem, &back, korvi::ndr::pull_fn<ndr_pull_NL_AUTH_MESSAGE>),
	          NDR_ERR_SUCCESS);
	EXPECT_STREQ(back.oem_netbios_computer.a, "C");

	struct NL_AUTH_MESSAGE resp = {};
	resp.MessageType = NL_NEGOTIATE_RESPONSE;
	ASSERT_EQ(ndr_push_struct_blob(&b, c.mem, &resp, korvi::ndr::push_fn<ndr_push_NL_AUTH_MESSAGE>),
	          NDR_ERR_SUCCESS);
	EXPECT_EQ(b.length, 12u);

	m.Flags = NL_FLAG_UTF8_DNS_DOMAIN_NAME | NL_FLAG_UTF8_DNS_HOST_NAME;
	m.utf8_dns_domain.u = "korvi.test";
	m.utf8_dns_host.u = "pc1.korvi.test";
	ASSERT_EQ(ndr_push_struct_blob(&b, c.mem, &m, korvi::ndr::push_fn<ndr_push_NL_AUTH_MESSAGE>), NDR_ERR_SUCCESS);
	// the host name reuses the domain's labels through a pointer to offset 8
	EXPECT_EQ(hex(b.data + 8, b.length - 8), "056b6f72766904746573740003706331c008");
	ASSERT_EQ(ndr_pull_struct_blob(&b, c.mem, &back, korvi::ndr::pull_fn<ndr_pull_NL_AUTH_MESSAGE>),
	          NDR_ERR_SUCCESS);
	EXPECT_STREQ(back.utf8_dns_host.u, "pc1.korvi.test");

	struct NL_AUTH_SIGNATURE sig = {};
	sig.SignatureAlgorithm = NL_SIGN_HMAC_SHA256;
	ASSERT_EQ(ndr_push_struct_blob(&b, c.mem, &sig, korvi::ndr::push_fn<ndr_push_NL_AUTH_SIGNATURE>),
	          NDR_ERR_SUCCESS);
	EXPECT_EQ(b.length, 32u);
	EXPECT_EQ(hex(b.data, 2), "7700");
	struct NL_AUTH_SHA2_SIGNATURE sig2 = {};
	ASSERT_EQ(ndr_push_struct_blob(&b, c.mem, &sig2, korvi::ndr::push_fn<ndr_push_NL_AUTH_SHA2_SIGNATURE>),
	          NDR_ERR_SUCCESS);
	EXPECT_EQ(b.length, 56u);
	EXPECT_EQ(hex(b.data, 2), "1300");
	dump_NL_AUTH_SIGNATURE(c.mem, &b);
	uint8_t one = 0x77;
	DATA_BLOB short_blob = {&one, 1};
	dump_NL_AUTH_SIGNATURE(c.mem, &short_blob);
}

TEST(SecChan, NbtStringRejection)
{
	Ctx c;
	struct Row {
		const char *hex;
		bool ok;
		const char *text;
	} rows[] = {
	        {"03616263026465"
	         "00",
	         true, "abc.de"},
	        {"00", true, ""},
	        {"4061", false, nullptr}, // reserved length byte
	        {"0561", false, nullptr}, // label past the end
	        {"c000", false, nullptr}, // a pointer to itself loops
	        {"c0", false, nullptr},   // half a pointer
	        {"0161", false, nullptr}, // no end
	};
	for (const auto &r : rows) {
		auto v = unhex(r.hex);
		DATA_BLOB in = {v.data(), v.size()};
		struct ndr_pull *ndr = ndr_pull_init_blob(&in, c.mem);
		const char *s = nullptr;
		enum ndr_err_code err = ndr_pull_nbt_string(ndr, NDR_SCALARS, &s);
		EXPECT_EQ(err == NDR_ERR_SUCCESS, r.ok) << r.hex;
		if (r.ok) {
			EXPECT_STREQ(s, r.text);
		}
	}
	// 128 labels without an end
	std::string many;
	for (int i = 0; i < 130; i++) {
		many += "0161";
	}
	auto v = unhex(many + "00");
	DATA_BLOB blob = {v.data(), v.size()};
	struct ndr_pull *ndr = ndr_pull_init_blob(&blob, c.mem);
	const char *s = nullptr;
	EXPECT_EQ(ndr_pull_nbt_string(ndr, NDR_SCALARS, &s), NDR_ERR_STRING);
	struct ndr_push *push = ndr_push_init_ctx(c.mem);
	std::string longlabel(64, 'x');
	EXPECT_EQ(ndr_push_nbt_string(push, NDR_SCALARS, longlabel.c_str()), NDR_ERR_STRING);
	// What is written reads back: 127 labels do, 128 are refused by the
	// writer as by the reader. A read label may hold dots, and is written
	// as several: one of 128 such pieces is refused too.
	for (int labels : {127, 128}) {
		std::string name = "a";
		for (int i = 1; i < labels; i++) {
			name += ".a";
		}
		struct ndr_push *p = ndr_push_init_ctx(c.mem);
		enum ndr_err_code err = ndr_push_nbt_string(p, NDR_SCALARS, name.c_str());
		EXPECT_EQ(err == NDR_ERR_SUCCESS, labels == 127) << labels;
		if (err == NDR_ERR_SUCCESS) {
			DATA_BLOB out = ndr_push_blob(p);
			struct ndr_pull *back = ndr_pull_init_blob(&out, c.mem);
			const char *text = nullptr;
			ASSERT_EQ(ndr_pull_nbt_string(back, NDR_SCALARS, &text), NDR_ERR_SUCCESS);
			EXPECT_EQ(text, name);
		}
	}
	std::string dotted = "03612e61"; // one label "a.a"
	for (int i = 1; i < 64; i++) {
		dotted += "03612e61";
	}
	auto d = unhex(dotted + "00");
	DATA_BLOB dotted_blob = {d.data(), d.size()};
	struct ndr_pull *dn = ndr_pull_init_blob(&dotted_blob, c.mem);
	const char *read = nullptr;
	// 64 labels read, 128 to write
	ASSERT_EQ(ndr_pull_nbt_string(dn, NDR_SCALARS, &read), NDR_ERR_SUCCESS);
	EXPECT_EQ(ndr_push_nbt_string(ndr_push_init_ctx(c.mem), NDR_SCALARS, read), NDR_ERR_STRING);
}

} // namespace

// Secret values never print: every call that carries a secret or trust
// password is printed with both halves filled, and none of the secret's
// bytes shows up in any form the byte printers use.
#include "ndr_lsa/lsa_util.h"

#include <cctype>

using namespace lsa_test;

namespace {

const uint8_t secret_bytes[8] = {0xd3, 0x5c, 0x7e, 0x91, 0xa4, 0x2b, 0xf0, 0x6d};

// The forms a byte dump could take: "d3 5c", "d35c", "D3 5C", "D35C".
void expect_no_secret(const std::string &text, const char *what)
{
	std::string flat;
	for (char c : text) {
		if (c != ' ' && c != '\n') {
			flat += (char)tolower((unsigned char)c);
		}
	}
	EXPECT_EQ(flat.find("d35c7e91"), std::string::npos) << what << "\n" << text;
	EXPECT_EQ(flat.find("a42bf06d"), std::string::npos) << what << "\n" << text;
	EXPECT_NE(text.find("<redacted>"), std::string::npos) << what << "\n" << text;
}

} // namespace

TEST(LsaSecrets, NoSecretBytesInAnyPrint)
{
	Mem m;
	uint8_t bytes[8];
	memcpy(bytes, secret_bytes, sizeof(bytes));
	struct lsa_DATA_BUF buf = {8, 8, bytes};
	struct lsa_DATA_BUF *pbuf = &buf;
	struct lsa_DATA_BUF_PTR bptr = {&buf};
	struct lsa_DATA_BUF2 buf2 = {8, bytes};
	struct lsa_TrustDomainInfoBuffer tb = {};
	tb.AuthType = TRUST_AUTH_TYPE_CLEAR;
	tb.data = buf2;
	struct lsa_TrustDomainInfoAuthInfo ai = {};
	ai.incoming_count = 1;
	ai.incoming_current_auth_info = &tb;
	ai.outgoing_count = 1;
	ai.outgoing_previous_auth_info = &tb;
	struct lsa_TrustDomainInfoAuthInfoInternal aii = {buf2};
	struct policy_handle h = handle();
	struct dom_sid s = sid("S-1-5-21-1-2-3");
	struct lsa_String name = {0, 0, "secret"};
	NTTIME t = 1;

	struct lsa_SetSecret set = {};
	set.in.sec_handle = &h;
	set.in.new_val = &buf;
	set.in.old_val = &buf;
	expect_no_secret(print_row(m.ctx, &ndr_table_lsarpc, NDR_LSA_SETSECRET, NDR_IN | NDR_OUT, &set), "SetSecret");

	struct lsa_QuerySecret qs = {};
	qs.in.sec_handle = &h;
	qs.in.new_val = qs.out.new_val = &bptr;
	qs.in.old_val = qs.out.old_val = &bptr;
	qs.in.new_mtime = qs.out.new_mtime = &t;
	expect_no_secret(print_row(m.ctx, &ndr_table_lsarpc, NDR_LSA_QUERYSECRET, NDR_IN | NDR_OUT, &qs),
	                 "QuerySecret");

	struct lsa_StorePrivateData sp = {};
	sp.in.handle = &h;
	sp.in.name = &name;
	sp.in.val = &buf;
	expect_no_secret(print_row(m.ctx, &ndr_table_lsarpc, NDR_LSA_STOREPRIVATEDATA, NDR_IN | NDR_OUT, &sp),
	                 "StorePrivateData");

	struct lsa_RetrievePrivateData rp = {};
	rp.in.handle = &h;
	rp.in.name = &name;
	rp.in.val = rp.out.val = &pbuf;
	expect_no_secret(print_row(m.ctx, &ndr_table_lsarpc, NDR_LSA_RETRIEVEPRIVATEDATA, NDR_IN | NDR_OUT, &rp),
	                 "RetrievePrivateData");

	struct lsa_CreateTrustedDomainEx ce = {};
	struct lsa_TrustDomainInfoInfoEx ex = {};
	ex.sid = &s;
	ce.in.policy_handle = &h;
	ce.in.info = &ex;
	ce.in.auth_info = &ai;
	ce.out.trustdom_handle = &h;
	expect_no_secret(print_row(m.ctx, &ndr_table_lsarpc, NDR_LSA_CREATETRUSTEDDOMAINEX, NDR_IN | NDR_OUT, &ce),
	                 "CreateTrustedDomainEx");

	struct lsa_CreateTrustedDomainEx2 ce2 = {};
	ce2.in.policy_handle = &h;
	ce2.in.info = &ex;
	ce2.in.auth_info_internal = &aii;
	ce2.out.trustdom_handle = &h;
	expect_no_secret(print_row(m.ctx, &ndr_table_lsarpc, NDR_LSA_CREATETRUSTEDDOMAINEX2, NDR_IN | NDR_OUT, &ce2),
	                 "CreateTrustedDomainEx2");

	// the trusted-domain information levels that hold passwords
	const struct {
		enum lsa_TrustDomInfoEnum level;
		const char *what;
	} levels[] = {{LSA_TRUSTED_DOMAIN_INFO_PASSWORD, "password"},
	              {LSA_TRUSTED_DOMAIN_INFO_AUTH_INFO, "auth info"},
	              {LSA_TRUSTED_DOMAIN_INFO_FULL_INFO, "full info"},
	              {LSA_TRUSTED_DOMAIN_INFO_AUTH_INFO_INTERNAL, "internal auth info"},
	              {LSA_TRUSTED_DOMAIN_INFO_FULL_INFO_INTERNAL, "internal full info"},
	              {LSA_TRUSTED_DOMAIN_INFO_FULL_INFO_2_INTERNAL, "full info 2"}};
	for (const auto &l : levels) {
		union lsa_TrustedDomainInfo info;
		memset(&info, 0, sizeof(info));
		switch (l.level) {
		case LSA_TRUSTED_DOMAIN_INFO_PASSWORD:
			info.password.password = &buf;
			info.password.old_password = &buf;
			break;
		case LSA_TRUSTED_DOMAIN_INFO_AUTH_INFO:
			info.auth_info = ai;
			break;
		case LSA_TRUSTED_DOMAIN_INFO_FULL_INFO:
			info.full_info.auth_info = ai;
			break;
		case LSA_TRUSTED_DOMAIN_INFO_AUTH_INFO_INTERNAL:
			info.auth_info_internal = aii;
			break;
		case LSA_TRUSTED_DOMAIN_INFO_FULL_INFO_INTERNAL:
			info.full_info_internal.auth_info = aii;
			break;
		default:
			info.full_info2_internal.auth_info = ai;
			break;
		}
		union lsa_TrustedDomainInfo *pinfo = &info;
		struct lsa_SetInformationTrustedDomain st = {};
		st.in.trustdom_handle = &h;
		st.in.level = l.level;
		st.in.info = &info;
		expect_no_secret(
		        print_row(m.ctx, &ndr_table_lsarpc, NDR_LSA_SETINFORMATIONTRUSTEDDOMAIN, NDR_IN | NDR_OUT, &st),
		        l.what);
		struct lsa_QueryTrustedDomainInfoByName qn = {};
		qn.in.handle = &h;
		qn.in.trusted_domain = &name;
		qn.in.level = l.level;
		qn.out.info = &pinfo;
		expect_no_secret(print_row(m.ctx, &ndr_table_lsarpc, NDR_LSA_QUERYTRUSTEDDOMAININFOBYNAME,
		                           NDR_IN | NDR_OUT, &qn),
		                 l.what);
	}
}

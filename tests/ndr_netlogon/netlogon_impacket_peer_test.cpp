// impacket's nrpc module as the independent reader and writer of the
// secure-channel, logon, locator, control, capability and domain-information
// calls: it unpacks the requests and replies we push, and we pull what it
// packs (its referent ids and padding bytes are its own).
#include "ndr_lsa/lsa_util.h"

#include <korvi/gen/ndr_netlogon.h>

#include <functional>

using namespace lsa_test;

namespace {

const struct ndr_interface_table *T = &ndr_table_netlogon;

std::string impacket(const std::string &args)
{
	std::string out = run_command("/usr/bin/python3 " KORVI_SOURCE_DIR "/tests/ndr_netlogon/impacket_nrpc.py " +
	                              args + " 2>&1");
	while (!out.empty() && out.back() == '\n') {
		out.pop_back();
	}
	return out;
}

template <typename T>
T *rec(HPOOL_CTX *mem)
{
	return (T *)hpool_zero_size(mem, sizeof(T));
}

struct Case {
	uint32_t opnum;
	int half;
	std::function<void *(HPOOL_CTX *)> make;
	std::string fields;
	std::string expected;
};

struct netr_Credential cred = {{1, 2, 3, 4, 5, 6, 7, 8}};
struct netr_Authenticator auth = {{{9, 9, 9, 9, 9, 9, 9, 9}}, 77};
uint32_t neg = 0x612fffff, rid = 1105;
uint8_t authoritative = 1;
uint32_t xflags = 0;

// A logon reply at the validation level; the base information is common.
void *logon_reply(HPOOL_CTX *m, uint16_t level)
{
	static struct dom_sid dom = sid("S-1-5-21-1-2-3");
	static struct samr_RidWithAttribute g[1] = {{513, 7}};
	static struct netr_SamInfo2 s2;
	static struct netr_SamInfo3 s3;
	static struct netr_SamInfo6 s6;
	static union netr_Validation v;
	struct netr_SamBaseInfo base = {};
	base.account_name.string = "alice";
	base.rid = 1105;
	base.primary_gid = 513;
	base.groups = {1, g};
	base.logon_domain.string = "DOM";
	base.domain_sid = &dom;
	s2.base = s3.base = s6.base = base;
	s6.dns_domainname.string = "dom.example";
	s6.principle.string = "alice@dom.example";
	if (level == 2) {
		v.sam2 = &s2;
	} else if (level == 3) {
		v.sam3 = &s3;
	} else {
		v.sam6 = &s6;
	}
	auto *r = rec<netr_LogonSamLogonEx>(m);
	r->in.validation_level = level;
	r->out.validation = &v;
	r->out.authoritative = &authoritative;
	r->out.flags = &xflags;
	return r;
}

std::vector<Case> cases()
{
	return {
	        {NDR_NETR_SERVERREQCHALLENGE, NDR_IN,
	         [](HPOOL_CTX *m) {
		         auto *r = rec<netr_ServerReqChallenge>(m);
		         r->in.computer_name = "PC";
		         r->in.credentials = &cred;
		         return (void *)r;
	         },
	         "ComputerName ClientChallenge", "ComputerName=PC\nClientChallenge=0102030405060708"},
	        {NDR_NETR_SERVERREQCHALLENGE, NDR_OUT,
	         [](HPOOL_CTX *m) {
		         auto *r = rec<netr_ServerReqChallenge>(m);
		         r->out.return_credentials = &cred;
		         r->out.result = NT_STATUS_ACCESS_DENIED;
		         return (void *)r;
	         },
	         "ServerChallenge ErrorCode", "ServerChallenge=0102030405060708\nErrorCode=3221225506"},
	        {NDR_NETR_SERVERAUTHENTICATE3, NDR_IN,
	         [](HPOOL_CTX *m) {
		         auto *r = rec<netr_ServerAuthenticate3>(m);
		         r->in.server_name = "\\\\DC";
		         r->in.account_name = "PC$";
		         r->in.secure_channel_type = SEC_CHAN_WKSTA;
		         r->in.computer_name = "PC";
		         r->in.credentials = &cred;
		         r->in.negotiate_flags = &neg;
		         return (void *)r;
	         },
	         "PrimaryName AccountName SecureChannelType ComputerName NegotiateFlags",
	         "PrimaryName=\\\\DC\nAccountName=PC$\nSecureChannelType=2\nComputerName=PC\nNegotiateFlags="
	         "1630535679"},
	        {NDR_NETR_SERVERAUTHENTICATE3, NDR_OUT,
	         [](HPOOL_CTX *m) {
		         auto *r = rec<netr_ServerAuthenticate3>(m);
		         r->out.return_credentials = &cred;
		         r->out.negotiate_flags = &neg;
		         r->out.rid = &rid;
		         return (void *)r;
	         },
	         "ServerCredential NegotiateFlags AccountRid ErrorCode",
	         "ServerCredential=0102030405060708\nNegotiateFlags=1630535679\nAccountRid=1105\nErrorCode=0"},
	        {NDR_NETR_SERVERPASSWORDSET2, NDR_IN,
	         [](HPOOL_CTX *m) {
		         static struct netr_CryptPassword cp = {};
		         cp.data[511] = 0x5a;
		         cp.length = 0x01020304;
		         auto *r = rec<netr_ServerPasswordSet2>(m);
		         r->in.account_name = "PC$";
		         r->in.secure_channel_type = SEC_CHAN_WKSTA;
		         r->in.computer_name = "PC";
		         r->in.credential = &auth;
		         r->in.new_password = &cp;
		         return (void *)r;
	         },
	         "AccountName ComputerName Authenticator.Timestamp",
	         "AccountName=PC$\nComputerName=PC\nAuthenticator.Timestamp=77"},
	        {NDR_NETR_DSRGETDCNAME, NDR_IN,
	         [](HPOOL_CTX *m) {
		         auto *r = rec<netr_DsRGetDCName>(m);
		         r->in.domain_name = "DOM";
		         r->in.flags = DS_RETURN_DNS_NAME | DS_DIRECTORY_SERVICE_REQUIRED;
		         return (void *)r;
	         },
	         "DomainName Flags", "DomainName=DOM\nFlags=1073741840"},
	        {NDR_NETR_DSRGETDCNAME, NDR_OUT,
	         [](HPOOL_CTX *m) {
		         static struct netr_DsRGetDCNameInfo i = {};
		         static struct netr_DsRGetDCNameInfo *p = &i;
		         i.dc_unc = "\\\\dc1.dom.example";
		         i.dc_address = "\\\\10.0.0.1";
		         i.dc_address_type = DS_ADDRESS_TYPE_INET;
		         i.domain_name = "dom.example";
		         i.dc_flags = DS_SERVER_PDC | DS_DNS_FOREST_ROOT;
		         auto *r = rec<netr_DsRGetDCName>(m);
		         r->out.info = &p;
		         return (void *)r;
	         },
	         "DomainControllerInfo.DomainControllerName DomainControllerInfo.DomainControllerAddressType "
	         "DomainControllerInfo.DomainName DomainControllerInfo.Flags",
	         "DomainControllerInfo.DomainControllerName=\\\\dc1.dom.example\n"
	         "DomainControllerInfo.DomainControllerAddressType=1\nDomainControllerInfo.DomainName=dom.example\n"
	         "DomainControllerInfo.Flags=2147483649"},
	        {NDR_NETR_LOGONSAMLOGONEX, NDR_IN,
	         [](HPOOL_CTX *m) {
		         static uint8_t nt[24];
		         static struct netr_NetworkInfo ni = {};
		         static union netr_LogonLevel l;
		         ni.identity_info.domain_name.string = "DOM";
		         ni.identity_info.account_name.string = "alice";
		         ni.identity_info.workstation.string = "PC";
		         ni.nt = {24, 24, nt};
		         l.network = &ni;
		         auto *r = rec<netr_LogonSamLogonEx>(m);
		         r->in.server_name = "\\\\DC";
		         r->in.logon_level = NetlogonNetworkInformation;
		         r->in.logon = &l;
		         r->in.validation_level = 6;
		         r->in.flags = &xflags;
		         return (void *)r;
	         },
	         "LogonLevel LogonInformation.LogonNetwork.Identity.UserName ValidationLevel",
	         "LogonLevel=2\nLogonInformation.LogonNetwork.Identity.UserName=alice\nValidationLevel=6"},
	        {NDR_NETR_LOGONSAMLOGONEX, NDR_OUT, [](HPOOL_CTX *m) { return logon_reply(m, 2); },
	         "ValidationInformation.ValidationSam.EffectiveName ValidationInformation.ValidationSam.UserId "
	         "Authoritative",
	         "ValidationInformation.ValidationSam.EffectiveName=alice\n"
	         "ValidationInformation.ValidationSam.UserId=1105\nAuthoritative=1"},
	        {NDR_NETR_LOGONSAMLOGONEX, NDR_OUT, [](HPOOL_CTX *m) { return logon_reply(m, 3); },
	         "ValidationInformation.ValidationSam2.EffectiveName ValidationInformation.ValidationSam2.GroupCount "
	         "ValidationInformation.ValidationSam2.SidCount",
	         "ValidationInformation.ValidationSam2.EffectiveName=alice\n"
	         "ValidationInformation.ValidationSam2.GroupCount=1\nValidationInformation.ValidationSam2.SidCount=0"},
	        {NDR_NETR_LOGONSAMLOGONEX, NDR_OUT, [](HPOOL_CTX *m) { return logon_reply(m, 6); },
	         "ValidationInformation.ValidationSam4.EffectiveName ValidationInformation.ValidationSam4.Upn "
	         "ValidationInformation.ValidationSam4.DnsLogonDomainName",
	         "ValidationInformation.ValidationSam4.EffectiveName=alice\n"
	         "ValidationInformation.ValidationSam4.Upn=alice@dom.example\n"
	         "ValidationInformation.ValidationSam4.DnsLogonDomainName=dom.example"},
	        {NDR_NETR_LOGONCONTROL2EX, NDR_IN,
	         [](HPOOL_CTX *m) {
		         static union netr_CONTROL_DATA_INFORMATION d;
		         d.user = "bob";
		         auto *r = rec<netr_LogonControl2Ex>(m);
		         r->in.function_code = NETLOGON_CONTROL_FIND_USER;
		         r->in.level = 4;
		         r->in.data = &d;
		         return (void *)r;
	         },
	         "FunctionCode QueryLevel Data.UserName", "FunctionCode=8\nQueryLevel=4\nData.UserName=bob"},
	        {NDR_NETR_LOGONCONTROL2EX, NDR_OUT,
	         [](HPOOL_CTX *m) {
		         static struct netr_NETLOGON_INFO_2 i2 = {0x10, WERR_OK, "\\\\DC1", WERR_OK};
		         static union netr_CONTROL_QUERY_INFORMATION q;
		         q.info2 = &i2;
		         auto *r = rec<netr_LogonControl2Ex>(m);
		         r->in.level = 2;
		         r->out.query = &q;
		         return (void *)r;
	         },
	         "Buffer.NetlogonInfo2.netlog2_flags Buffer.NetlogonInfo2.netlog2_trusted_dc_name ErrorCode",
	         "Buffer.NetlogonInfo2.netlog2_flags=16\nBuffer.NetlogonInfo2.netlog2_trusted_dc_name=\\\\DC1\n"
	         "ErrorCode=0"},
	        {NDR_NETR_LOGONGETCAPABILITIES, NDR_IN,
	         [](HPOOL_CTX *m) {
		         auto *r = rec<netr_LogonGetCapabilities>(m);
		         r->in.server_name = "\\\\DC";
		         r->in.computer_name = "PC";
		         r->in.credential = &auth;
		         r->in.return_authenticator = &auth;
		         r->in.query_level = 1;
		         return (void *)r;
	         },
	         "ServerName ComputerName Authenticator.Timestamp QueryLevel",
	         "ServerName=\\\\DC\nComputerName=PC\nAuthenticator.Timestamp=77\nQueryLevel=1"},
	        {NDR_NETR_LOGONGETCAPABILITIES, NDR_OUT,
	         [](HPOOL_CTX *m) {
		         static union netr_Capabilities c;
		         c.server_capabilities = neg;
		         auto *r = rec<netr_LogonGetCapabilities>(m);
		         r->in.query_level = 1;
		         r->out.return_authenticator = &auth;
		         r->out.capabilities = &c;
		         return (void *)r;
	         },
	         "ReturnAuthenticator.Credential ServerCapabilities.ServerCapabilities ErrorCode",
	         "ReturnAuthenticator.Credential=0909090909090909\nServerCapabilities.ServerCapabilities=1630535679\n"
	         "ErrorCode=0"},
	        {NDR_NETR_LOGONGETDOMAININFO, NDR_IN,
	         [](HPOOL_CTX *m) {
		         static struct netr_WorkstationInformation wi = {};
		         static union netr_WorkstationInfo q;
		         wi.dns_hostname = "pc.dom.example";
		         wi.os_name.string = "Linux";
		         q.workstation_info = &wi;
		         auto *r = rec<netr_LogonGetDomainInfo>(m);
		         r->in.server_name = "\\\\DC";
		         r->in.computer_name = "PC";
		         r->in.credential = &auth;
		         r->in.return_authenticator = &auth;
		         r->in.level = 1;
		         r->in.query = &q;
		         return (void *)r;
	         },
	         "Level WkstaBuffer.WorkstationInfo.DnsHostName WkstaBuffer.WorkstationInfo.OsName",
	         "Level=1\nWkstaBuffer.WorkstationInfo.DnsHostName=pc.dom.example\n"
	         "WkstaBuffer.WorkstationInfo.OsName=Linux"},
	        {NDR_NETR_LOGONGETDOMAININFO, NDR_OUT,
	         [](HPOOL_CTX *m) {
		         static struct netr_DomainInformation di = {};
		         static union netr_DomainInfo u;
		         di.primary_domain.domainname.string = "DOM";
		         di.primary_domain.dns_domainname.string = "dom.example";
		         di.dns_hostname.string = "dc1.dom.example";
		         di.supported_enc_types = 0x18;
		         u.domain_info = &di;
		         auto *r = rec<netr_LogonGetDomainInfo>(m);
		         r->in.level = 1;
		         r->out.return_authenticator = &auth;
		         r->out.info = &u;
		         return (void *)r;
	         },
	         "DomBuffer.DomainInfo.PrimaryDomain.DomainName DomBuffer.DomainInfo.DnsHostNameInDs "
	         "DomBuffer.DomainInfo.SupportedEncTypes ErrorCode",
	         "DomBuffer.DomainInfo.PrimaryDomain.DomainName=DOM\nDomBuffer.DomainInfo.DnsHostNameInDs=dc1.dom."
	         "example\n"
	         "DomBuffer.DomainInfo.SupportedEncTypes=24\nErrorCode=0"},
	};
}

} // namespace

TEST(NetlogonImpacket, ImpacketUnpacksWhatWePush)
{
	for (const auto &c : cases()) {
		Mem mem;
		void *r = c.make(mem.ctx);
		enum ndr_err_code err;
		Bytes b = push_row(mem.ctx, T, c.opnum, c.half, r, &err);
		ASSERT_EQ(err, NDR_ERR_SUCCESS) << T->calls[c.opnum].name;
		std::string got = impacket(std::string("check ") + std::to_string(c.opnum) +
		                           (c.half == NDR_IN ? " in " : " out ") + to_hex(b) + " " + c.fields);
		EXPECT_EQ(got, c.expected) << T->calls[c.opnum].name << (c.half == NDR_IN ? " request" : " reply");
	}
}

TEST(NetlogonImpacket, WePullWhatImpacketPacks)
{
	Mem mem;
	auto pull = [&](uint32_t opnum, int half, const char *name, void *r) {
		Bytes b = hex(impacket(std::string("pack ") + name).c_str());
		struct ndr_pull *ndr = pull_over(mem.ctx, b, NDR_FLAG_REF_ALLOC);
		EXPECT_EQ(T->calls[opnum].ndr_pull(ndr, half, r), NDR_ERR_SUCCESS) << name;
		EXPECT_EQ(ndr->offset, ndr->data_size) << name;
	};
	auto *rc = rec<netr_ServerReqChallenge>(mem.ctx);
	pull(NDR_NETR_SERVERREQCHALLENGE, NDR_IN, "reqchallenge", rc);
	EXPECT_EQ(rc->in.server_name, nullptr);
	EXPECT_STREQ(rc->in.computer_name, "PC");
	ASSERT_NE(rc->in.credentials, nullptr);
	EXPECT_EQ(rc->in.credentials->data[7], 8);

	auto *a3 = rec<netr_ServerAuthenticate3>(mem.ctx);
	pull(NDR_NETR_SERVERAUTHENTICATE3, NDR_OUT, "auth3", a3);
	ASSERT_NE(a3->out.rid, nullptr);
	EXPECT_EQ(*a3->out.rid, 1105u);
	EXPECT_EQ(*a3->out.negotiate_flags, 0x612fffffu);
	EXPECT_EQ(a3->out.return_credentials->data[0], 0x11);

	auto *ex = rec<netr_LogonSamLogonEx>(mem.ctx);
	pull(NDR_NETR_LOGONSAMLOGONEX, NDR_IN, "logonex", ex);
	EXPECT_EQ(ex->in.logon_level, NetlogonNetworkTransitiveInformation);
	EXPECT_EQ(ex->in.validation_level, 6);
	ASSERT_NE(ex->in.logon->network, nullptr);
	EXPECT_STREQ(ex->in.logon->network->identity_info.account_name.string, "alice");
	EXPECT_EQ(ex->in.logon->network->nt.length, 24);
	EXPECT_EQ(ex->in.logon->network->challenge[0], 0x0a);

	auto *cap = rec<netr_LogonGetCapabilities>(mem.ctx);
	cap->in.query_level = 1;
	pull(NDR_NETR_LOGONGETCAPABILITIES, NDR_OUT, "capabilities", cap);
	ASSERT_NE(cap->out.capabilities, nullptr);
	EXPECT_EQ(cap->out.capabilities->server_capabilities, 0x612fffffu);
	EXPECT_EQ(cap->out.return_authenticator->timestamp, 7);
}

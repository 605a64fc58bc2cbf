// tshark's netlogon dissector reads a request and a reply of every call,
// NDR, after a bind to the interface: none is malformed, and each call
// shows under its opnum. Left out are the placeholders, which the
// dissector gives parameters, and three calls it reads in an older form
// (opnum 21 as a dummy routine, 30 and 31 with a unique account name):
// impacket's reader covers 21 and 30. The records are filled generically: every string
// is "X", every pointer points at zeroed storage, and the levels that
// have no default arm are 1.
#include "ndr_lsa/lsa_util.h"

#include "common/dcerpc_capture.h"

#include <korvi/gen/ndr_netlogon.h>

#include <type_traits>

using namespace lsa_test;

namespace {

const struct ndr_interface_table *T = &ndr_table_netlogon;

template <typename P>
void point(HPOOL_CTX *mem, P &p)
{
	if constexpr (std::is_same_v<P, const char *>) {
		p = "X";
	} else if constexpr (std::is_pointer_v<P>) {
		using E = std::remove_const_t<std::remove_pointer_t<P>>;
		p = (P)hpool_zero_size(mem, sizeof(E));
	}
}

#define NETR_POINT(side, name)                      \
	if constexpr (requires { r->side.name; }) { \
		point(mem, r->side.name);           \
	}

template <typename C>
void *fill(HPOOL_CTX *mem)
{
	C *r = (C *)hpool_zero_size(mem, sizeof(C));
	NETR_POINT(in, account_name)
	NETR_POINT(in, addresses)
	NETR_POINT(in, client_account)
	NETR_POINT(in, computer_name)
	NETR_POINT(in, computername)
	NETR_POINT(in, credential)
	NETR_POINT(in, credentials)
	NETR_POINT(in, data)
	NETR_POINT(in, dns_host)
	NETR_POINT(in, dns_names)
	NETR_POINT(in, domain)
	NETR_POINT(in, domain_name)
	NETR_POINT(in, domainname)
	NETR_POINT(in, flags)
	NETR_POINT(in, logon)
	NETR_POINT(in, logon_server)
	NETR_POINT(in, negotiate_flags)
	NETR_POINT(in, new_password)
	NETR_POINT(in, query)
	NETR_POINT(in, recordid)
	NETR_POINT(in, return_authenticator)
	NETR_POINT(in, sequence_num)
	NETR_POINT(in, server_name)
	NETR_POINT(in, server_unc)
	NETR_POINT(in, site_name)
	NETR_POINT(in, sync_context)
	NETR_POINT(in, trusted_domain_name)
	NETR_POINT(in, workstation)
	NETR_POINT(out, authoritative)
	NETR_POINT(out, buffer)
	NETR_POINT(out, capabilities)
	NETR_POINT(out, count_returned)
	NETR_POINT(out, ctr)
	NETR_POINT(out, dcname)
	NETR_POINT(out, delta_enum_array)
	NETR_POINT(out, dns_names)
	NETR_POINT(out, dom_trust_list)
	NETR_POINT(out, flags)
	NETR_POINT(out, forest_trust_info)
	NETR_POINT(out, info)
	NETR_POINT(out, negotiate_flags)
	NETR_POINT(out, new_owf_password)
	NETR_POINT(out, next_reference)
	NETR_POINT(out, old_owf_password)
	NETR_POINT(out, password)
	NETR_POINT(out, query)
	NETR_POINT(out, recordid)
	NETR_POINT(out, return_authenticator)
	NETR_POINT(out, return_credentials)
	NETR_POINT(out, rid)
	NETR_POINT(out, sequence_num)
	NETR_POINT(out, site)
	NETR_POINT(out, sync_context)
	NETR_POINT(out, total_entries)
	NETR_POINT(out, trust_info)
	NETR_POINT(out, trusted_domains_blob)
	NETR_POINT(out, trusts)
	NETR_POINT(out, validation)
	if constexpr (requires { r->in.query_level; }) {
		r->in.query_level = 1;
	}
	if constexpr (requires { r->in.level; }) {
		r->in.level = 1;
	}
	return r;
}

using filler = void *(*)(HPOOL_CTX *);

const filler fillers[49] = {
        fill<netr_LogonUasLogon>,
        fill<netr_LogonUasLogoff>,
        fill<netr_LogonSamLogon>,
        fill<netr_LogonSamLogoff>,
        fill<netr_ServerReqChallenge>,
        fill<netr_ServerAuthenticate>,
        fill<netr_ServerPasswordSet>,
        fill<netr_DatabaseDeltas>,
        fill<netr_DatabaseSync>,
        fill<netr_AccountDeltas>,
        fill<netr_AccountSync>,
        fill<netr_GetDcName>,
        fill<netr_LogonControl>,
        fill<netr_GetAnyDCName>,
        fill<netr_LogonControl2>,
        fill<netr_ServerAuthenticate2>,
        fill<netr_DatabaseSync2>,
        fill<netr_DatabaseRedo>,
        fill<netr_LogonControl2Ex>,
        fill<netr_NetrEnumerateTrustedDomains>,
        fill<netr_DsRGetDCName>,
        fill<netr_LogonGetCapabilities>,
        fill<netr_NETRLOGONSETSERVICEBITS>,
        fill<netr_LogonGetTrustRid>,
        fill<netr_NETRLOGONCOMPUTESERVERDIGEST>,
        fill<netr_NETRLOGONCOMPUTECLIENTDIGEST>,
        fill<netr_ServerAuthenticate3>,
        fill<netr_DsRGetDCNameEx>,
        fill<netr_DsRGetSiteName>,
        fill<netr_LogonGetDomainInfo>,
        fill<netr_ServerPasswordSet2>,
        fill<netr_ServerPasswordGet>,
        fill<netr_NETRLOGONSENDTOSAM>,
        fill<netr_DsRAddressToSitenamesW>,
        fill<netr_DsRGetDCNameEx2>,
        fill<netr_NETRLOGONGETTIMESERVICEPARENTDOMAIN>,
        fill<netr_NetrEnumerateTrustedDomainsEx>,
        fill<netr_DsRAddressToSitenamesExW>,
        fill<netr_DsrGetDcSiteCoverageW>,
        fill<netr_LogonSamLogonEx>,
        fill<netr_DsrEnumerateDomainTrusts>,
        fill<netr_DsrDeregisterDNSHostRecords>,
        fill<netr_ServerTrustPasswordsGet>,
        fill<netr_DsRGetForestTrustInformation>,
        fill<netr_GetForestTrustInformation>,
        fill<netr_LogonSamLogonWithFlags>,
        fill<netr_ServerGetTrustInfo>,
        fill<netr_Unused47>,
        fill<netr_DsrUpdateReadOnlyServerDnsRecords>,
};

struct Capture : korvi::test::DcerpcCapture {
	explicit Capture(HPOOL_CTX *mem) : DcerpcCapture(mem, T, 3344, 65000) {}
};

} // namespace

TEST(NetlogonTshark, EveryCallDissectsWithoutMalformed)
{
	Mem mem;
	Capture cap(mem.ctx);
	size_t calls = 0;
	for (uint32_t op = 0; op < 49; op++) {
		if (op == 21 || op == 22 || op == 24 || op == 25 || op == 30 || op == 31 || op == 32 || op == 35 ||
		    op == 47) {
			continue;
		}
		cap.call(op, fillers[op](mem.ctx));
		ASSERT_FALSE(HasFatalFailure()) << op;
		calls++;
	}
	std::string tree = cap.dissect("-V");
	ASSERT_NE(tree.find("Microsoft Network Logon"), std::string::npos) << tree.substr(0, 2000);
	EXPECT_EQ(tree.find("Malformed"), std::string::npos) << tree;
	EXPECT_EQ(tree.find("Exception occurred"), std::string::npos) << tree;
	std::string lines = cap.dissect("-Y rpc_netlogon -T fields -e netlogon.opnum");
	size_t n = 0;
	for (size_t at = 0; at < lines.size();) {
		size_t eol = lines.find('\n', at);
		std::string line = lines.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
		n += !line.empty() && line.find_first_not_of("0123456789") == std::string::npos;
		at = eol == std::string::npos ? lines.size() : eol + 1;
	}
	EXPECT_EQ(n, 2 * calls) << lines;
}

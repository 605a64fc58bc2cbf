// tshark's netlogon dissector reads a request and a reply of every call,
// NDR, after a bind to the interface: none is malformed, and each call
// shows under its opnum. Left out are the placeholders, which the
// dissector gives parameters, and three calls it reads in an older form
// (opnum 21 as a dummy routine, 30 and 31 with a unique account name):
// impacket's reader covers 21 and 30. The records are filled generically: every string
// is "X", every pointer points at zeroed storage, and the levels that
// have no default arm are 1.
#include "ndr_lsa/lsa_util.h"

#include "common/command.h"
#include "common/pcap.h"
#include "common/temp_dir.h"

#include <korvi/gen/ndr_netlogon.h>
#include <korvi/rpc_client.h>

#include <type_traits>

using namespace lsa_test;

namespace {

const struct ndr_interface_table *T = &ndr_table_netlogon;

std::string str(const DATA_BLOB &b)
{
	return std::string((const char *)b.data, b.length);
}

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

class Capture {
public:
	explicit Capture(HPOOL_CTX *mem) : mem_(mem), pcap_(40002, 3344)
	{
		struct ndr_syntax_id transfer = ndr_transfer_syntax_ndr;
		struct dcerpc_ctx_list ctx = {};
		ctx.num_transfer_syntaxes = 1;
		ctx.abstract_syntax = T->syntax_id;
		ctx.transfer_syntaxes = &transfer;
		union dcerpc_payload u = {};
		u.bind.max_xmit_frag = 65000;
		u.bind.max_recv_frag = 65000;
		u.bind.num_contexts = 1;
		u.bind.ctx_list = &ctx;
		DATA_BLOB b;
		EXPECT_TRUE(NT_STATUS_IS_OK(dcerpc_push_ncacn_packet(mem, DCERPC_PKT_BIND, 3, 0, 1, &u, &b)));
		pcap_.add(true, str(b));
		struct dcerpc_ack_ctx ack_ctx = {};
		ack_ctx.syntax = transfer;
		union dcerpc_payload a = {};
		a.bind_ack.max_xmit_frag = 65000;
		a.bind_ack.max_recv_frag = 65000;
		a.bind_ack.secondary_address = "3344";
		a.bind_ack.num_results = 1;
		a.bind_ack.ctx_list = &ack_ctx;
		EXPECT_TRUE(NT_STATUS_IS_OK(dcerpc_push_ncacn_packet(mem, DCERPC_PKT_BIND_ACK, 3, 0, 1, &a, &b)));
		pcap_.add(false, str(b));
	}

	void call(uint32_t opnum, const void *r)
	{
		call_id_++;
		enum ndr_err_code err;
		Bytes in = push_row(mem_, T, opnum, NDR_IN, r, &err);
		ASSERT_EQ(err, NDR_ERR_SUCCESS) << T->calls[opnum].name;
		Bytes out = push_row(mem_, T, opnum, NDR_OUT, r, &err);
		ASSERT_EQ(err, NDR_ERR_SUCCESS) << T->calls[opnum].name;
		union dcerpc_payload q = {};
		q.request.alloc_hint = (uint32_t)in.size();
		q.request.opnum = (uint16_t)opnum;
		q.request.stub_and_verifier = data_blob_const(in.data(), in.size());
		DATA_BLOB b;
		ASSERT_TRUE(
		        NT_STATUS_IS_OK(dcerpc_push_ncacn_packet(mem_, DCERPC_PKT_REQUEST, 3, 0, call_id_, &q, &b)));
		pcap_.add(true, str(b));
		union dcerpc_payload p = {};
		p.response.alloc_hint = (uint32_t)out.size();
		p.response.stub_and_verifier = data_blob_const(out.data(), out.size());
		ASSERT_TRUE(
		        NT_STATUS_IS_OK(dcerpc_push_ncacn_packet(mem_, DCERPC_PKT_RESPONSE, 3, 0, call_id_, &p, &b)));
		pcap_.add(false, str(b));
	}

	std::string dissect(const std::string &args)
	{
		korvi::test::temp_dir dir("netlogon-tshark");
		std::string path = dir.file("netlogon.pcap");
		EXPECT_TRUE(pcap_.write(path));
		return korvi::test::command_output("tshark -r " + path + " -d tcp.port==3344,dcerpc " + args + " 2>&1");
	}

private:
	HPOOL_CTX *mem_;
	korvi::test::pcap_writer pcap_;
	uint32_t call_id_ = 1;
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

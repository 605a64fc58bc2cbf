// tshark's account-manager dissector reads every request and reply of the
// case tables, NDR, after a bind to the interface: none is malformed, and
// each call shows under its name.
#include "ndr_samr/samr_cases.h"

#include "common/command.h"
#include "common/pcap.h"
#include "common/temp_dir.h"

#include <korvi/rpc_client.h>

using namespace samr_test;

namespace {

std::string str(const DATA_BLOB &b)
{
	return std::string((const char *)b.data, b.length);
}

class Capture {
public:
	explicit Capture(HPOOL_CTX *mem) : mem_(mem), pcap_(40002, 3344)
	{
		struct ndr_syntax_id transfer = ndr_transfer_syntax_ndr;
		struct dcerpc_ctx_list ctx = {};
		ctx.num_transfer_syntaxes = 1;
		ctx.abstract_syntax = ndr_table_samr.syntax_id;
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

	// The request and reply of one call, both pushed from the record.
	void call(uint32_t opnum, const void *r)
	{
		call_id_++;
		enum ndr_err_code err;
		Bytes in = push_row(mem_, opnum, NDR_IN, r, &err);
		ASSERT_EQ(err, NDR_ERR_SUCCESS) << row(opnum)->name;
		Bytes out = push_row(mem_, opnum, NDR_OUT, r, &err);
		ASSERT_EQ(err, NDR_ERR_SUCCESS) << row(opnum)->name;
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
		korvi::test::temp_dir dir("samr-tshark");
		std::string path = dir.file("samr.pcap");
		EXPECT_TRUE(pcap_.write(path));
		return korvi::test::command_output("tshark -r " + path + " -d tcp.port==3344,dcerpc " + args + " 2>&1");
	}

private:
	HPOOL_CTX *mem_;
	korvi::test::pcap_writer pcap_;
	uint32_t call_id_ = 1;
};

TEST(SamrTshark, EveryCallDissectsWithoutMalformed)
{
	Mem mem;
	Capture cap(mem.ctx);
	std::vector<bool> seen(68, false);
	size_t calls = 0;
	for (const auto &table : {connect_domain_cases(), creation_lookup_cases(), group_alias_user_cases(),
	                          later_revision_cases(), remaining_cases()}) {
		for (const auto &c : table) {
			Store s;
			void *r = record(mem.ctx, c.opnum);
			c.fill(r, s);
			cap.call(c.opnum, r);
			seen[c.opnum] = true;
			calls++;
		}
	}
	for (uint32_t op = 0; op < 68; op++) {
		EXPECT_TRUE(seen[op]) << "no case for " << row(op)->name;
	}
	std::string tree = cap.dissect("-V");
	ASSERT_TRUE(has(tree, "SAMR")) << tree.substr(0, 2000);
	EXPECT_FALSE(has(tree, "Malformed")) << tree;
	EXPECT_FALSE(has(tree, "Exception occurred")) << tree;
	// one summary line per request and per reply, each naming the call
	std::string lines = cap.dissect("-Y samr -T fields -e samr.opnum");
	size_t n = 0;
	for (size_t at = 0; at < lines.size();) {
		size_t eol = lines.find('\n', at);
		std::string line = lines.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
		n += !line.empty() && line.find_first_not_of("0123456789") == std::string::npos;
		at = eol == std::string::npos ? lines.size() : eol + 1;
	}
	EXPECT_EQ(n, 2 * calls) << lines;
	// values as tshark reads them
	for (const char *line :
	     {"System Name: abc", "Level: DomainGeneralInformation2 (11)", "Level: GROUPINFOALL2 (5)",
	      "Level: UserInternal5Information (24)", "Unknown3: 3", "System Name: 92"}) {
		EXPECT_TRUE(has(tree, line)) << line;
	}
}

} // namespace

// A capture of DCE/RPC calls for tshark: a bind to one interface, then the
// request and reply of each call pushed from its record through the
// interface table, dissected as DCE/RPC over TCP.
#pragma once

#include "common/command.h"
#include "common/pcap.h"
#include "common/temp_dir.h"

#include <gtest/gtest.h>

#include <korvi/rpc_client.h>

#include <string>
#include <vector>

namespace korvi::test {

class DcerpcCapture {
public:
	DcerpcCapture(HPOOL_CTX *mem, const struct ndr_interface_table *table, uint16_t port, uint16_t max_frag = 4280)
	    : mem_(mem), table_(table), port_(port), pcap_(40001, port)
	{
		struct ndr_syntax_id transfer = ndr_transfer_syntax_ndr;
		struct dcerpc_ctx_list ctx = {};
		ctx.num_transfer_syntaxes = 1;
		ctx.abstract_syntax = table->syntax_id;
		ctx.transfer_syntaxes = &transfer;
		union dcerpc_payload u = {};
		u.bind.max_xmit_frag = max_frag;
		u.bind.max_recv_frag = max_frag;
		u.bind.num_contexts = 1;
		u.bind.ctx_list = &ctx;
		DATA_BLOB b;
		EXPECT_TRUE(NT_STATUS_IS_OK(dcerpc_push_ncacn_packet(mem, DCERPC_PKT_BIND, 3, 0, 1, &u, &b)));
		pcap_.add(true, str(b));
		struct dcerpc_ack_ctx ack_ctx = {};
		ack_ctx.syntax = transfer;
		union dcerpc_payload a = {};
		a.bind_ack.max_xmit_frag = max_frag;
		a.bind_ack.max_recv_frag = max_frag;
		std::string port_text = std::to_string(port);
		a.bind_ack.secondary_address = port_text.c_str();
		a.bind_ack.num_results = 1;
		a.bind_ack.ctx_list = &ack_ctx;
		EXPECT_TRUE(NT_STATUS_IS_OK(dcerpc_push_ncacn_packet(mem, DCERPC_PKT_BIND_ACK, 3, 0, 1, &a, &b)));
		pcap_.add(false, str(b));
	}

	// The request and reply of one call, both pushed from the record; with
	// reply false the reply must still push but stays out of the capture.
	void call(uint32_t opnum, const void *r, bool reply = true)
	{
		call_id_++;
		const struct ndr_interface_call *c = &table_->calls[opnum];
		std::vector<uint8_t> in, out;
		ASSERT_TRUE(push(c, NDR_IN, r, &in)) << c->name;
		ASSERT_TRUE(push(c, NDR_OUT, r, &out)) << c->name;
		union dcerpc_payload q = {};
		q.request.alloc_hint = (uint32_t)in.size();
		q.request.opnum = (uint16_t)opnum;
		q.request.stub_and_verifier = data_blob_const(in.data(), in.size());
		DATA_BLOB b;
		ASSERT_TRUE(
		        NT_STATUS_IS_OK(dcerpc_push_ncacn_packet(mem_, DCERPC_PKT_REQUEST, 3, 0, call_id_, &q, &b)));
		pcap_.add(true, str(b));
		if (!reply) {
			return;
		}
		union dcerpc_payload p = {};
		p.response.alloc_hint = (uint32_t)out.size();
		p.response.stub_and_verifier = data_blob_const(out.data(), out.size());
		ASSERT_TRUE(
		        NT_STATUS_IS_OK(dcerpc_push_ncacn_packet(mem_, DCERPC_PKT_RESPONSE, 3, 0, call_id_, &p, &b)));
		pcap_.add(false, str(b));
	}

	// tshark's output for the capture, run with these options.
	std::string dissect(const std::string &args = "-V")
	{
		temp_dir dir("dcerpc-tshark");
		std::string path = dir.file("calls.pcap");
		EXPECT_TRUE(pcap_.write(path));
		return command_output("tshark -r " + path + " -d tcp.port==" + std::to_string(port_) + ",dcerpc " +
		                      args + " 2>&1");
	}

private:
	static std::string str(const DATA_BLOB &b) { return std::string((const char *)b.data, b.length); }

	bool push(const struct ndr_interface_call *c, int flags, const void *r, std::vector<uint8_t> *out)
	{
		struct ndr_push *ndr = ndr_push_init_ctx(mem_);
		if (ndr == nullptr || c->ndr_push(ndr, flags, r) != NDR_ERR_SUCCESS) {
			return false;
		}
		out->assign(ndr->data, ndr->data + ndr->offset);
		return true;
	}

	HPOOL_CTX *mem_;
	const struct ndr_interface_table *table_;
	uint16_t port_;
	pcap_writer pcap_;
	uint32_t call_id_ = 1;
};

} // namespace korvi::test

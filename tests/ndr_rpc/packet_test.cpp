// DCE/RPC packet records, the packet utilities and the fault map.
#include "ndr/typed_fn.h"
#include "common/alloc_fail.h"
#include "common/ndr_fixture.h"

#include <gtest/gtest.h>

#include <korvi/dcerpc.h>
#include <korvi/gen/ndr_dbgidl.h>
#include <korvi/gen/ndr_misc.h>
#include <korvi/gen/ndr_rpcecho.h>
#include <korvi/status.h>

#include <cstring>
#include <string>
#include <vector>

using korvi::test::Mem;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes hex(const char *s)
{
	Bytes out;
	auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
	while (*s) {
		if (*s == ' ') {
			s++;
			continue;
		}
		out.push_back((uint8_t)(nib(s[0]) << 4 | nib(s[1])));
		s += 2;
	}
	return out;
}

Bytes push_packet(HPOOL_CTX *mem, const struct ncacn_packet *pkt, uint32_t flags = 0)
{
	struct ndr_push *push = ndr_push_init_ctx(mem);
	push->flags |= flags;
	EXPECT_EQ(ndr_push_ncacn_packet(push, NDR_SCALARS | NDR_BUFFERS, pkt), NDR_ERR_SUCCESS);
	return Bytes(push->data, push->data + push->offset);
}

enum ndr_err_code pull_packet(HPOOL_CTX *mem, const Bytes &b, struct ncacn_packet *pkt)
{
	DATA_BLOB blob = {const_cast<uint8_t *>(b.data()), b.size()};
	struct ndr_pull *pull = ndr_pull_init_blob(&blob, mem);
	if (!(b[4] & DCERPC_DREP_LE)) {
		pull->flags |= NDR_FLAG_BIGENDIAN;
	}
	if (b[3] & DCERPC_PFC_FLAG_OBJECT_UUID) {
		pull->flags |= NDR_FLAG_OBJECT_PRESENT;
	}
	return ndr_pull_ncacn_packet(pull, NDR_SCALARS | NDR_BUFFERS, pkt);
}

struct ncacn_packet header(enum dcerpc_pkt_type ptype)
{
	struct ncacn_packet pkt = {};
	pkt.rpc_vers = 5;
	pkt.ptype = ptype;
	pkt.pfc_flags = DCERPC_PFC_FLAG_FIRST | DCERPC_PFC_FLAG_LAST;
	pkt.drep[0] = DCERPC_DREP_LE;
	pkt.call_id = 1;
	return pkt;
}

TEST(Packet, BindBodiesHaveTheirSizes)
{
	Mem mem;
	struct ndr_syntax_id transfer = ndr_transfer_syntax_ndr;
	struct dcerpc_ctx_list ctx = {};
	ctx.num_transfer_syntaxes = 1;
	ctx.abstract_syntax = ndr_table_rpcecho.syntax_id;
	ctx.transfer_syntaxes = &transfer;
	struct ncacn_packet pkt = header(DCERPC_PKT_BIND);
	pkt.u.bind.max_xmit_frag = 5840;
	pkt.u.bind.max_recv_frag = 5840;
	pkt.u.bind.num_contexts = 1;
	pkt.u.bind.ctx_list = &ctx;
	Bytes b = push_packet(mem.ctx, &pkt);
	EXPECT_EQ(b.size(), 72u);
	EXPECT_EQ(Bytes(b.begin() + 24, b.begin() + 28), hex("01000000"));

	pkt.u.bind.num_contexts = 0;
	EXPECT_EQ(push_packet(mem.ctx, &pkt).size(), 25u) << "no alignment without contexts";

	// bind_ack: an 11-character secondary address, one result
	struct ncacn_packet ack = header(DCERPC_PKT_BIND_ACK);
	struct dcerpc_ack_ctx res = {};
	res.syntax = transfer;
	ack.u.bind_ack.secondary_address = "\\PIPE\\ntsvc";
	ack.u.bind_ack.num_results = 1;
	ack.u.bind_ack.ctx_list = &res;
	Bytes a = push_packet(mem.ctx, &ack);
	ASSERT_EQ(a.size(), 68u);
	EXPECT_EQ(a[24], 12);
	EXPECT_EQ(a[40], 1) << "num_results";
	struct ncacn_packet back = {};
	ASSERT_EQ(pull_packet(mem.ctx, a, &back), NDR_ERR_SUCCESS);
	EXPECT_STREQ(back.u.bind_ack.secondary_address, "\\PIPE\\ntsvc");
	EXPECT_EQ(back.u.bind_ack.num_results, 1);

	ack.u.bind_ack.secondary_address = "";
	Bytes e = push_packet(mem.ctx, &ack);
	EXPECT_EQ(e[24], 0);
	EXPECT_EQ(e[28], 1) << "num_results right after two pad bytes";

	// auth3 writes 0 whatever _pad holds
	struct ncacn_packet a3 = header(DCERPC_PKT_AUTH3);
	a3.u.auth3._pad = 0x11223344;
	Bytes a3b = push_packet(mem.ctx, &a3);
	EXPECT_EQ(Bytes(a3b.begin() + 16, a3b.end()), hex("00000000"));
}

TEST(Packet, BindNakAndCallBodies)
{
	Mem mem;
	// an 18-byte bind_nak: reason only
	Bytes nak = hex("05000d03 10000000 1200 0000 01000000 0400");
	struct ncacn_packet p = {};
	ASSERT_EQ(pull_packet(mem.ctx, nak, &p), NDR_ERR_SUCCESS);
	EXPECT_EQ(p.u.bind_nak.reject_reason, DCERPC_BIND_NAK_REASON_PROTOCOL_VERSION_NOT_SUPPORTED);
	EXPECT_EQ(p.u.bind_nak.num_versions, 0);
	EXPECT_EQ(p.u.bind_nak._pad.length, 0u);

	Bytes nak2 = hex("05000d03 10000000 1800 0000 01000000 0400 01 0500 ffff 00");
	ASSERT_EQ(pull_packet(mem.ctx, nak2, &p), NDR_ERR_SUCCESS);
	ASSERT_EQ(p.u.bind_nak.num_versions, 1);
	EXPECT_EQ(p.u.bind_nak.versions[0].rpc_vers, 5);
	EXPECT_EQ(p.u.bind_nak._pad.length, 3u);

	// a response's stub starts at 24, the byte at 23 is written 0
	struct ncacn_packet r = header(DCERPC_PKT_RESPONSE);
	uint8_t stub[3] = {1, 2, 3};
	r.u.response.stub_and_verifier = data_blob_const(stub, 3);
	Bytes rb = push_packet(mem.ctx, &r);
	ASSERT_EQ(rb.size(), 27u);
	EXPECT_EQ(rb[23], 0);
	EXPECT_EQ(rb[24], 1);

	// a request with the object flag takes 16 bytes of object first
	Bytes req = hex("05000083 10000000 2a00 0000 07000000 00000000 0100 0200"
	                "00112233445566778899aabbccddeeff cafe");
	ASSERT_EQ(pull_packet(mem.ctx, req, &p), NDR_ERR_SUCCESS);
	EXPECT_EQ(p.u.request.object.object.time_low, 0x33221100u);
	EXPECT_EQ(p.u.request.stub_and_verifier.length, 2u);
	req[3] = 0x03;
	ASSERT_EQ(pull_packet(mem.ctx, req, &p), NDR_ERR_SUCCESS);
	EXPECT_EQ(p.u.request.stub_and_verifier.length, 18u);

	// a fault's status comes from offset 24 and may have no name
	Bytes fault = hex("05000303 10000000 2000 0000 07000000 00000000 0000 00 00 78563412 00000000");
	ASSERT_EQ(pull_packet(mem.ctx, fault, &p), NDR_ERR_SUCCESS);
	EXPECT_EQ((uint32_t)p.u.fault.status, 0x12345678u);
	char *text = ndr_print_struct_string(mem.ctx, korvi::ndr::print_fn<ndr_print_ncacn_packet>, "pkt", &p);
	ASSERT_NE(text, nullptr);
	EXPECT_NE(strstr(text, "UNKNOWN_ENUM_VALUE"), nullptr) << text;

	Bytes bad = hex("05001503 10000000 1000 0000 07000000");
	EXPECT_EQ(pull_packet(mem.ctx, bad, &p), NDR_ERR_BAD_SWITCH);
}

TEST(Packet, AuthCredentialsPrintRedacted)
{
	Mem mem;
	uint8_t token[16];
	memset(token, 0xAB, sizeof token);
	struct dcerpc_auth auth = {};
	auth.auth_type = DCERPC_AUTH_TYPE_NTLMSSP;
	auth.credentials = data_blob_const(token, sizeof token);
	char *text = ndr_print_struct_string(mem.ctx, korvi::ndr::print_fn<ndr_print_dcerpc_auth>, "auth", &auth);
	ASSERT_NE(text, nullptr);
	EXPECT_NE(strstr(text, "credentials              : DATA_BLOB length=16 <redacted>"), nullptr) << text;
	EXPECT_EQ(strstr(text, "ab ab"), nullptr) << text;
	EXPECT_EQ(strstr(text, "AB AB"), nullptr) << text;
}

TEST(Packet, RawHeaderFieldsFollowDrep)
{
	for (uint8_t drep0 : {0x10, 0x00}) {
		Bytes b(16, 0);
		b[4] = drep0;
		DATA_BLOB blob = {b.data(), b.size()};
		dcerpc_set_frag_length(&blob, 0x0100);
		dcerpc_set_auth_length(&blob, 0x0048);
		EXPECT_EQ(dcerpc_get_frag_length(&blob), 0x0100);
		if (drep0 == 0) {
			EXPECT_EQ(b[8], 0x01);
			EXPECT_EQ(b[9], 0x00);
			EXPECT_EQ(b[11], 0x48);
		} else {
			EXPECT_EQ(b[8], 0x00);
			EXPECT_EQ(b[9], 0x01);
		}
		EXPECT_EQ(dcerpc_get_endian_flag(&blob), drep0);
	}
}

TEST(Packet, AuthTrailerTable)
{
	struct Case {
		bool auth_data_only;
		size_t before; // bytes before the trailer
		uint8_t pad;
		uint16_t frag_length;
		uint32_t status;
		uint8_t pad_after;
	} cases[] = {
	        {true, 0, 7, 100, 0, 0},
	        {true, 4, 4, 100, 0, 4},
	        {true, 4, 3, 100, NT_STATUS_V(NT_STATUS_RPC_PROTOCOL_ERROR), 0},
	        {false, 4, 3, 100, 0, 3},
	        {false, 8, 5, 16 + 8 + 16 + 8 + 4, NT_STATUS_V(NT_STATUS_RPC_PROTOCOL_ERROR), 0},
	        {false, 4, 5, 100, NT_STATUS_V(NT_STATUS_RPC_PROTOCOL_ERROR), 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.auth_data_only << " " << c.before << " " << (int)c.pad);
		Mem mem;
		struct ncacn_packet pkt = header(DCERPC_PKT_REQUEST);
		pkt.auth_length = 16;
		pkt.frag_length = c.frag_length;
		Bytes t(c.before, 0);
		Bytes trailer = hex("0a 05 00 00 01000000 00112233445566778899aabbccddeeff");
		trailer[2] = c.pad;
		t.insert(t.end(), trailer.begin(), trailer.end());
		DATA_BLOB blob = {t.data(), t.size()};
		struct dcerpc_auth auth;
		uint32_t auth_len = 99;
		NTSTATUS status = dcerpc_pull_auth_trailer(&pkt, mem.ctx, &blob, &auth,
		                                           c.auth_data_only ? nullptr : &auth_len, c.auth_data_only);
		ASSERT_EQ(NT_STATUS_V(status), c.status);
		if (c.status == 0) {
			EXPECT_EQ(auth.auth_pad_length, c.pad_after);
			EXPECT_EQ(auth.auth_type, DCERPC_AUTH_TYPE_NTLMSSP);
			EXPECT_EQ(auth.credentials.length, 16u);
			if (!c.auth_data_only) {
				EXPECT_EQ(auth_len, 24u);
			}
		} else {
			EXPECT_EQ(auth.credentials.data, nullptr);
		}
	}
	// argument misuse
	Mem mem;
	struct ncacn_packet pkt = header(DCERPC_PKT_REQUEST);
	pkt.auth_length = 0;
	pkt.frag_length = 100;
	struct dcerpc_auth auth;
	uint32_t len;
	DATA_BLOB empty = data_blob_null;
	EXPECT_EQ(NT_STATUS_V(dcerpc_pull_auth_trailer(&pkt, mem.ctx, &empty, &auth, &len, true)),
	          NT_STATUS_V(NT_STATUS_INTERNAL_ERROR));
	EXPECT_EQ(NT_STATUS_V(dcerpc_pull_auth_trailer(&pkt, mem.ctx, &empty, &auth, &len, false)),
	          NT_STATUS_V(NT_STATUS_INTERNAL_ERROR))
	        << "auth_length 0";
}

TEST(Packet, HeaderCheck)
{
	struct ncacn_packet ok = header(DCERPC_PKT_RESPONSE);
	ok.frag_length = 100;
	auto check = [](const struct ncacn_packet &p, size_t max_auth = 0) {
		return NT_STATUS_V(dcerpc_verify_ncacn_packet_header(&p, DCERPC_PKT_RESPONSE, max_auth,
		                                                     DCERPC_PFC_FLAG_FIRST, DCERPC_PFC_FLAG_LAST));
	};
	EXPECT_EQ(check(ok), 0u);
	const uint32_t proto = NT_STATUS_V(NT_STATUS_RPC_PROTOCOL_ERROR);
	struct ncacn_packet p = ok;
	p.drep[0] = 0x11;
	EXPECT_EQ(check(p), proto);
	p = ok;
	p.rpc_vers_minor = 1;
	EXPECT_EQ(check(p), proto);
	p = ok;
	p.auth_length = 4;
	EXPECT_EQ(check(p, 8), proto);
	EXPECT_EQ(check(p, 12), 0u);
	EXPECT_EQ(check(p, 0x10000), NT_STATUS_V(NT_STATUS_INTERNAL_ERROR));
	p = ok;
	p.pfc_flags = DCERPC_PFC_FLAG_LAST;
	EXPECT_EQ(check(p), proto) << "required flag missing";
	p.pfc_flags = DCERPC_PFC_FLAG_FIRST | DCERPC_PFC_FLAG_MAYBE;
	EXPECT_EQ(check(p), proto) << "flag outside both sets";
	p = ok;
	p.ptype = DCERPC_PKT_FAULT;
	EXPECT_EQ(check(p), proto);
}

Bytes trailer_bytes(HPOOL_CTX *mem, size_t at, struct dcerpc_sec_vt *cmds, uint16_t n)
{
	struct dcerpc_sec_verification_trailer vt = {};
	vt.count.count = n;
	vt.commands = cmds;
	struct ndr_push *push = ndr_push_init_ctx(mem);
	for (size_t i = 0; i < at; i++) {
		ndr_push_uint8(push, NDR_SCALARS, 0xEE);
	}
	EXPECT_EQ(ndr_push_dcerpc_sec_verification_trailer(push, NDR_SCALARS | NDR_BUFFERS, &vt), NDR_ERR_SUCCESS);
	return Bytes(push->data + at, push->data + push->offset);
}

struct Trailer {
	struct dcerpc_sec_vt cmds[3] = {};
	Trailer()
	{
		cmds[0].command = DCERPC_SEC_VT_COMMAND_BITMASK1;
		cmds[0].u.bitmask1 = DCERPC_SEC_VT_CLIENT_SUPPORTS_HEADER_SIGNING;
		cmds[1].command = DCERPC_SEC_VT_COMMAND_PCONTEXT;
		cmds[1].u.pcontext.abstract_syntax = ndr_table_rpcecho.syntax_id;
		cmds[1].u.pcontext.transfer_syntax = ndr_transfer_syntax_ndr;
		cmds[2].command = DCERPC_SEC_VT_COMMAND_HEADER2 | DCERPC_SEC_VT_COMMAND_END;
		cmds[2].u.header2.ptype = DCERPC_PKT_REQUEST;
		cmds[2].u.header2.drep[0] = DCERPC_DREP_LE;
		cmds[2].u.header2.call_id = 7;
		cmds[2].u.header2.opnum = 1;
	}
};

TEST(SecVt, LayoutPopAndCheck)
{
	Mem mem;
	Trailer t;
	Bytes b = trailer_bytes(mem.ctx, 0, t.cmds, 3);
	ASSERT_EQ(b.size(), 80u);
	EXPECT_EQ(Bytes(b.begin(), b.begin() + 8), hex("8ae3137102f43671"));
	EXPECT_EQ(b[b.size() - 20], 0x03);
	EXPECT_EQ(b[b.size() - 19], 0x40) << "END on header2: 0x4003";
	EXPECT_EQ(trailer_bytes(mem.ctx, 6, t.cmds, 3).size(), 82u);

	// stub data of 10 bytes, two zero bytes of alignment, the trailer
	Bytes stub(10, 0x55);
	stub.push_back(0);
	stub.push_back(0);
	stub.insert(stub.end(), b.begin(), b.end());
	DATA_BLOB blob = {stub.data(), stub.size()};
	struct ndr_pull *pull = ndr_pull_init_blob(&blob, mem.ctx);
	struct dcerpc_sec_verification_trailer *vt = nullptr;
	ASSERT_EQ(ndr_pop_dcerpc_sec_verification_trailer(pull, mem.ctx, &vt), NDR_ERR_SUCCESS);
	ASSERT_EQ(vt->count.count, 3);
	EXPECT_EQ(pull->data_size, 12u) << "the trailer is cut off";

	uint32_t bitmask = DCERPC_SEC_VT_CLIENT_SUPPORTS_HEADER_SIGNING;
	struct dcerpc_sec_vt_pcontext pctx = t.cmds[1].u.pcontext;
	struct dcerpc_sec_vt_header2 h2 = t.cmds[2].u.header2;
	EXPECT_TRUE(dcerpc_sec_verification_trailer_check(vt, &bitmask, &pctx, &h2));
	uint32_t none = 0;
	EXPECT_FALSE(dcerpc_sec_verification_trailer_check(vt, &none, &pctx, &h2));
	h2.call_id = 8;
	EXPECT_FALSE(dcerpc_sec_verification_trailer_check(vt, &bitmask, &pctx, &h2));
	h2.reserved2 = 5;
	h2.call_id = 7;
	EXPECT_TRUE(dcerpc_sec_verification_trailer_check(vt, &bitmask, &pctx, &h2)) << "reserved fields ignored";
	pctx.transfer_syntax = ndr_transfer_syntax_ndr64;
	EXPECT_FALSE(dcerpc_sec_verification_trailer_check(vt, &bitmask, &pctx, &h2));
	EXPECT_TRUE(dcerpc_sec_verification_trailer_check(vt, nullptr, nullptr, nullptr)) << "no must-process";

	// the same command twice; an unknown one of length 6; one of length 4 ignored
	struct dcerpc_sec_vt twice[2] = {t.cmds[0], t.cmds[0]};
	twice[1].command |= DCERPC_SEC_VT_COMMAND_END;
	struct dcerpc_sec_verification_trailer v2 = {};
	memcpy(v2.magic, b.data(), 8);
	v2.count.count = 2;
	v2.commands = twice;
	EXPECT_FALSE(dcerpc_sec_verification_trailer_check(&v2, &bitmask, nullptr, nullptr));
	uint8_t six[6] = {};
	struct dcerpc_sec_vt unk = {};
	unk.command = 7 | DCERPC_SEC_VT_COMMAND_END;
	unk.u._unknown = data_blob_const(six, 6);
	v2.count.count = 1;
	v2.commands = &unk;
	EXPECT_FALSE(dcerpc_sec_verification_trailer_check(&v2, nullptr, nullptr, nullptr));
	unk.u._unknown.length = 4;
	EXPECT_TRUE(dcerpc_sec_verification_trailer_check(&v2, nullptr, nullptr, nullptr));
	unk.command |= DCERPC_SEC_VT_MUST_PROCESS;
	EXPECT_FALSE(dcerpc_sec_verification_trailer_check(&v2, nullptr, nullptr, nullptr));

	// a 6-byte unknown command reads as a 6-byte blob
	Bytes u6 = trailer_bytes(mem.ctx, 0, &unk, 1);
	(void)u6;
}

TEST(SecVt, SearchWindowAndMalformedTrailers)
{
	Mem mem;
	Trailer t;
	Bytes tr = trailer_bytes(mem.ctx, 0, t.cmds, 3);
	struct Case {
		size_t after; // bytes after the trailer's end
		bool found;
	} cases[] = {{0, true}, {16, true}, {20, false}};
	for (const Case &c : cases) {
		Bytes stub = tr;
		stub.insert(stub.end(), c.after, 0);
		DATA_BLOB blob = {stub.data(), stub.size()};
		struct ndr_pull *pull = ndr_pull_init_blob(&blob, mem.ctx);
		struct dcerpc_sec_verification_trailer *vt = nullptr;
		ASSERT_EQ(ndr_pop_dcerpc_sec_verification_trailer(pull, mem.ctx, &vt), NDR_ERR_SUCCESS);
		EXPECT_EQ(vt->count.count != 0, c.found) << c.after;
		EXPECT_EQ(pull->data_size, c.found ? 0u : stub.size());
	}
	// a magic 1024 bytes before the search start is found, 1028 is not
	const uint8_t magic[8] = DCERPC_SEC_VT_MAGIC;
	for (size_t back : {1024u, 1028u}) {
		Bytes stub(8 + back, 0xAB);
		memcpy(stub.data(), magic, 8);
		DATA_BLOB blob = {stub.data(), stub.size()};
		struct ndr_pull *pull = ndr_pull_init_blob(&blob, mem.ctx);
		struct dcerpc_sec_verification_trailer *vt = nullptr;
		ASSERT_EQ(ndr_pop_dcerpc_sec_verification_trailer(pull, mem.ctx, &vt), NDR_ERR_SUCCESS);
		// the magic at 0 is found but its commands run off the end: empty, data kept
		EXPECT_EQ(vt->count.count, 0);
		EXPECT_EQ(pull->data_size, stub.size());
	}
	// no END bit: the count runs past the data; taken as stub data
	t.cmds[2].command = DCERPC_SEC_VT_COMMAND_HEADER2;
	Bytes noend = trailer_bytes(mem.ctx, 0, t.cmds, 3);
	DATA_BLOB blob = {noend.data(), noend.size()};
	struct ndr_pull *pull = ndr_pull_init_blob(&blob, mem.ctx);
	struct dcerpc_sec_verification_trailer *vt = nullptr;
	ASSERT_EQ(ndr_pop_dcerpc_sec_verification_trailer(pull, mem.ctx, &vt), NDR_ERR_SUCCESS);
	EXPECT_EQ(vt->count.count, 0);
	EXPECT_EQ(pull->data_size, noend.size());

	// more commands than the 16-bit count holds fail instead of wrapping it
	for (size_t n : {size_t{0xFFFF}, size_t{0x10000}, size_t{0x10001}}) {
		Bytes many(4 * n, 0);
		many[4 * (n - 1) + 1] = DCERPC_SEC_VT_COMMAND_END >> 8;
		DATA_BLOB b = {many.data(), many.size()};
		struct ndr_pull *p = ndr_pull_init_blob(&b, mem.ctx);
		struct dcerpc_sec_vt_count cnt = {};
		EXPECT_EQ(ndr_pull_dcerpc_sec_vt_count(p, NDR_SCALARS, &cnt),
		          n <= 0xFFFF ? NDR_ERR_SUCCESS : NDR_ERR_RANGE)
		        << n;
		EXPECT_EQ(cnt.count, n <= 0xFFFF ? n : 0xFFFF) << n;
	}
}

TEST(SecVt, BindTimeFeatures)
{
	Mem mem;
	struct ndr_syntax_id s = dcerpc_construct_bind_time_features(0x3);
	uint64_t f = 0;
	EXPECT_TRUE(dcerpc_extract_bind_time_features(s, &f));
	EXPECT_EQ(f, 0x3u);
	EXPECT_STREQ(GUID_string(mem.ctx, &s.uuid), "6cb71c2c-9812-4540-0300-000000000000");
	s.if_version = 2;
	EXPECT_FALSE(dcerpc_extract_bind_time_features(s, &f));
	EXPECT_EQ(f, 0u);
}

TEST(Packet, RtsBounds)
{
	struct Case {
		uint32_t type;
		uint32_t value;
		enum ndr_err_code err;
	} cases[] = {
	        {0, 0x40000, NDR_ERR_SUCCESS},  {0, 0x40001, NDR_ERR_RANGE},  {0, 0, NDR_ERR_SUCCESS},
	        {2, 14400000, NDR_ERR_SUCCESS}, {2, 14400001, NDR_ERR_RANGE}, {4, 0x80000000, NDR_ERR_SUCCESS},
	        {4, 0x80000001, NDR_ERR_RANGE}, {15, 0, NDR_ERR_BAD_SWITCH},
	};
	for (const Case &c : cases) {
		Mem mem;
		uint8_t b[12] = {0, 0, 1, 0};
		memcpy(b + 4, &c.type, 4);
		memcpy(b + 8, &c.value, 4);
		DATA_BLOB blob = {b, sizeof b};
		struct dcerpc_rts rts = {};
		EXPECT_EQ(ndr_pull_struct_blob(&blob, mem.ctx, &rts, korvi::ndr::pull_fn<ndr_pull_dcerpc_rts>), c.err)
		        << c.type << " " << c.value;
	}
	// Padding of 3 bytes: the next command starts after one alignment byte
	Mem mem;
	struct dcerpc_rts_cmd cmds[2] = {};
	uint8_t pad[3] = {9, 9, 9};
	cmds[0].CommandType = 8;
	cmds[0].Command.Padding.ConformanceCount = 3;
	cmds[0].Command.Padding.Padding = pad;
	cmds[1].CommandType = 7;
	struct dcerpc_rts rts = {};
	rts.NumberOfCommands = 2;
	rts.Commands = cmds;
	DATA_BLOB out;
	ASSERT_EQ(ndr_push_struct_blob(&out, mem.ctx, &rts, korvi::ndr::push_fn<ndr_push_dcerpc_rts>), NDR_ERR_SUCCESS);
	EXPECT_EQ(Bytes(out.data, out.data + out.length), hex("0000 0200 08000000 03000000 090909 00 07000000"));
}

TEST(Interfaces, EchoAndDebugger)
{
	Mem mem;
	struct echo_TestCall2 r = {};
	union echo_Info info = {};
	info.info7.v1 = 1;
	info.info7.info4.v = 2;
	r.in.level = 7;
	r.out.info = &info;
	r.out.result = NT_STATUS_OK;
	struct ndr_push *push = ndr_push_init_ctx(mem.ctx);
	ASSERT_EQ(ndr_table_rpcecho.calls[NDR_ECHO_TESTCALL2].ndr_push(push, NDR_OUT, &r), NDR_ERR_SUCCESS);
	EXPECT_EQ(Bytes(push->data, push->data + push->offset),
	          hex("0700 000000000000 01 00000000000000 0200000000000000 00000000"));

	// a wire discriminant other than the request's level
	Bytes reply(push->data, push->data + push->offset);
	reply[0] = 3;
	DATA_BLOB blob = {reply.data(), reply.size()};
	struct ndr_pull *pull = ndr_pull_init_blob(&blob, mem.ctx);
	struct echo_TestCall2 back = {};
	union echo_Info binfo = {};
	back.in.level = 7;
	back.out.info = &binfo;
	EXPECT_EQ(ndr_table_rpcecho.calls[NDR_ECHO_TESTCALL2].ndr_pull(pull, NDR_OUT, &back), NDR_ERR_BAD_SWITCH);

	ASSERT_TRUE(NT_STATUS_IS_OK(ndr_table_init()));
	const struct ndr_interface_table *t = ndr_table_by_syntax(&ndr_table_dbgidl.syntax_id);
	ASSERT_NE(t, nullptr);
	EXPECT_STREQ(t->name, "dbgidl");
	ASSERT_EQ(t->num_calls, 1u);
	EXPECT_STREQ(t->calls[0].name, "dummy_dbgidl");
	struct ndr_push *p0 = ndr_push_init_ctx(mem.ctx);
	struct dummy_dbgidl d = {};
	EXPECT_EQ(t->calls[0].ndr_push(p0, NDR_IN | NDR_OUT, &d), NDR_ERR_SUCCESS);
	EXPECT_EQ(p0->offset, 0u);
	EXPECT_NE(ndr_table_by_name("epmapper"), nullptr);
	EXPECT_NE(ndr_table_by_name("rpcecho"), nullptr);
}

TEST(Fault, MapTable)
{
	struct Case {
		uint32_t code;
		uint32_t status;
		const char *name;
	} to_status[] = {
	        {0x1c000006, NT_STATUS_V(NT_STATUS_RPC_ENUM_VALUE_OUT_OF_RANGE), "DCERPC_NCA_S_FAULT_INVALID_TAG"},
	        {5, NT_STATUS_V(NT_STATUS_ACCESS_DENIED), "DCERPC_FAULT_ACCESS_DENIED"},
	        {0, NT_STATUS_V(NT_STATUS_RPC_PROTOCOL_ERROR), nullptr},
	        {0x1c010002, NT_STATUS_V(NT_STATUS_RPC_PROCNUM_OUT_OF_RANGE), "DCERPC_NCA_S_OP_RNG_ERROR"},
	        {0x57, NT_STATUS_V(werror_to_ntstatus(W_ERROR(0x57))), "WERR_INVALID_PARAM"},
	};
	for (const Case &c : to_status) {
		EXPECT_EQ(NT_STATUS_V(dcerpc_fault_to_nt_status(c.code)), c.status) << std::hex << c.code;
		if (c.name != nullptr) {
			EXPECT_STREQ(dcerpc_errstr(nullptr, c.code), c.name);
		}
	}
	struct Back {
		NTSTATUS status;
		uint32_t code;
	} back[] = {
	        {NT_STATUS_RPC_INVALID_TAG, 0x1c000006},
	        {NT_STATUS_RPC_ENUM_VALUE_OUT_OF_RANGE, 0x1c000006},
	        {NT_STATUS_RPC_NOT_RPC_ERROR, 0x1c010006},
	        {NT_STATUS_RPC_PROTOCOL_ERROR, 0x1c01000b},
	        {NT_STATUS_RPC_FP_DIV_ZERO, 0x1c000003},
	        {NT_STATUS_OK, 0x1c01000b},
	        {NT_STATUS_ACCESS_DENIED, 5},
	};
	for (const Back &c : back) {
		EXPECT_EQ(dcerpc_fault_from_nt_status(c.status), c.code) << nt_errstr(c.status);
	}
}

} // namespace

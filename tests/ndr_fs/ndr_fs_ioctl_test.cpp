// SMB2 control-request payloads: sizes and bytes of the server-side copy,
// offload and range records, the interface chain with its hostile forms.
#include "ndr_fs/ndr_fs_util.h"

#include <korvi/gen/ndr_ioctl.h>

#include "common/ndr_alloc_fail.h"

#include <chrono>
#include "common/time_limits.h"

using namespace ndrfs_test;

namespace {

// One interface record of family 2 (IPv4).
struct fsctl_net_iface_info v4_iface(uint32_t ifindex, const char *addr)
{
	struct fsctl_net_iface_info r;
	memset(&r, 0, sizeof(r));
	r.ifindex = ifindex;
	r.capability = FSCTL_NET_IFACE_RSS_CAPABLE;
	r.linkspeed = 10000000000ULL;
	r.sockaddr.family = FSCTL_NET_IFACE_AF_INET;
	r.sockaddr.saddr.saddr_in.ipv4 = addr;
	return r;
}

uint32_t le32(const Bytes &b, size_t at)
{
	return (uint32_t)b[at] | (uint32_t)b[at + 1] << 8 | (uint32_t)b[at + 2] << 16 | (uint32_t)b[at + 3] << 24;
}

} // namespace

TEST(NdrFsIoctl, FixedSizes)
{
	Mem m;
	struct req_resume_key_rsp rk = {};
	struct srv_copychunk_rsp cr = {};
	struct device_copy_offload_descriptor dd = {};
	struct fsctl_offload_read_input ri = {};
	struct fsctl_offload_read_output ro = {};
	struct fsctl_offload_write_input wi = {};
	struct fsctl_offload_write_output wo = {};
	struct fsctl_dup_extents_to_file de = {};
	struct compression_state cs = {};
	struct fsctl_query_alloced_ranges_req ar = {};
	struct fsctl_set_zero_data_req zd = {};
	struct network_resiliency_request nr = {};
	struct fsctl_file_level_trim_rsp tr = {};
	EXPECT_EQ(push(m.ctx, ndr_push_req_resume_key_rsp, &rk).size(), 32u);
	EXPECT_EQ(push(m.ctx, ndr_push_srv_copychunk_rsp, &cr).size(), 12u);
	EXPECT_EQ(push(m.ctx, ndr_push_device_copy_offload_descriptor, &dd).size(), 48u);
	EXPECT_EQ(push(m.ctx, ndr_push_fsctl_offload_read_input, &ri).size(), 32u);
	EXPECT_EQ(push(m.ctx, ndr_push_fsctl_offload_read_output, &ro).size(), 528u);
	EXPECT_EQ(push(m.ctx, ndr_push_fsctl_offload_write_input, &wi).size(), 544u);
	EXPECT_EQ(push(m.ctx, ndr_push_fsctl_offload_write_output, &wo).size(), 16u);
	EXPECT_EQ(push(m.ctx, ndr_push_fsctl_dup_extents_to_file, &de).size(), 32u);
	EXPECT_EQ(push(m.ctx, ndr_push_compression_state, &cs).size(), 2u);
	EXPECT_EQ(push(m.ctx, ndr_push_fsctl_query_alloced_ranges_req, &ar).size(), 16u);
	EXPECT_EQ(push(m.ctx, ndr_push_fsctl_set_zero_data_req, &zd).size(), 16u);
	EXPECT_EQ(push(m.ctx, ndr_push_network_resiliency_request, &nr).size(), 8u);
	EXPECT_EQ(push(m.ctx, ndr_push_fsctl_file_level_trim_rsp, &tr).size(), 4u);
}

TEST(NdrFsIoctl, CopyChunkRoundTripAndResumeKey)
{
	Mem m;
	struct srv_copychunk_copy cc = {};
	EXPECT_EQ(push(m.ctx, ndr_push_srv_copychunk_copy, &cc).size(), 32u);
	struct srv_copychunk chunks[2] = {{0x1000, 0x2000, 0x100, 0}, {0x3000, 0x4000, 0x200, 7}};
	for (int i = 0; i < 24; i++) {
		cc.source_key[i] = (uint8_t)i;
	}
	cc.chunk_count = 2;
	cc.chunks = chunks;
	Bytes b = push(m.ctx, ndr_push_srv_copychunk_copy, &cc);
	ASSERT_EQ(b.size(), 80u);
	EXPECT_EQ(le32(b, 24), 2u);
	EXPECT_EQ(le32(b, 32), 0x1000u); // the first chunk at 32
	EXPECT_EQ(le32(b, 76), 7u);      // reserved passes through
	struct srv_copychunk_copy back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_srv_copychunk_copy, b, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(back.chunk_count, 2u);
	EXPECT_EQ(back.chunks[1].target_off, 0x4000u);
	EXPECT_EQ(back.chunks[1].length, 0x200u);
	std::string text = NDRGEN_PRINT(m.ctx, srv_copychunk_copy, "cc", &back);
	EXPECT_NE(text.find("chunks: ARRAY(2)"), std::string::npos) << text;

	// a 40-byte resume-key reply: the last 8 bytes are not looked at
	Bytes reply(40, 0);
	for (int i = 0; i < 24; i++) {
		reply[i] = (uint8_t)(0xA0 + i);
	}
	reply[24] = 4;
	struct req_resume_key_rsp rk;
	DATA_BLOB blob = data_blob_const(reply.data(), reply.size());
	ASSERT_EQ(ndr_pull_struct_blob(&blob, m.ctx, &rk,
	                               [](struct ndr_pull *n, int f, void *p) {
		                               return ndr_pull_req_resume_key_rsp(n, f, (struct req_resume_key_rsp *)p);
	                               }),
	          NDR_ERR_SUCCESS);
	EXPECT_EQ(rk.resume_key[23], 0xA0 + 23);
	EXPECT_EQ(rk.context_len, 4u);
}

TEST(NdrFsIoctl, OffloadTokenAndRanges)
{
	Mem m;
	struct storage_offload_token t = {};
	t.token_type = 0xFFFF0001;
	Bytes b = push(m.ctx, ndr_push_storage_offload_token, &t);
	EXPECT_EQ(to_hex(b), "000000000100ffff00000000");
	uint8_t id[3] = {1, 2, 3};
	t.token_id_len = 3;
	t.token = id;
	b = push(m.ctx, ndr_push_storage_offload_token, &t);
	ASSERT_EQ(b.size(), 15u);
	EXPECT_EQ(b[0], 3);
	struct storage_offload_token back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_storage_offload_token, b, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(back.token[2], 3);
	b[0] = 2; // the leading size no longer matches token_id_len
	EXPECT_EQ(pull(m.ctx, ndr_pull_storage_offload_token, b, &back), NDR_ERR_ARRAY_SIZE);

	struct fsctl_query_alloced_ranges_rsp rr;
	EXPECT_EQ(pull(m.ctx, ndr_pull_fsctl_query_alloced_ranges_rsp, Bytes(), &rr), NDR_ERR_SUCCESS);
	EXPECT_EQ(rr.far_buf_array.length, 0u);
	Bytes ranges = hex("00100000000000000020000000000000");
	ASSERT_EQ(pull(m.ctx, ndr_pull_fsctl_query_alloced_ranges_rsp, ranges, &rr), NDR_ERR_SUCCESS);
	EXPECT_EQ(rr.far_buf_array.length, 16u);
	EXPECT_EQ(push(m.ctx, ndr_push_fsctl_query_alloced_ranges_rsp, &rr), ranges);

	struct file_level_trim_range tr[2] = {{1, 2}, {3, 4}};
	struct fsctl_file_level_trim_req treq = {9, 2, tr};
	b = push(m.ctx, ndr_push_fsctl_file_level_trim_req, &treq);
	EXPECT_EQ(b.size(), 8u + 32u);
}

TEST(NdrFsIoctl, InterfaceChainOfThree)
{
	Mem m;
	struct fsctl_net_iface_info a = v4_iface(1, "192.168.1.10");
	struct fsctl_net_iface_info b2 = v4_iface(2, "10.0.0.1");
	struct fsctl_net_iface_info c = v4_iface(3, "127.0.0.1");
	a.next = &b2;
	b2.next = &c;
	Bytes b = push(m.ctx, ndr_push_fsctl_net_iface_info, &a);
	ASSERT_EQ(b.size(), 456u);
	EXPECT_EQ(le32(b, 0), 152u);
	EXPECT_EQ(le32(b, 152), 152u);
	EXPECT_EQ(le32(b, 304), 0u);
	// family 2, zero port, address in network order at record bytes 28..31
	EXPECT_EQ(b[24], 2);
	EXPECT_EQ(b[26], 0);
	EXPECT_EQ(b[27], 0);
	EXPECT_EQ(to_hex(Bytes(b.begin() + 28, b.begin() + 32)), "c0a8010a");

	struct fsctl_net_iface_info back;
	memset(&back, 0, sizeof(back));
	struct ndr_pull *ndr = pull_over(m.ctx, b);
	ASSERT_EQ(ndr_pull_fsctl_net_iface_info(ndr, NDR_SCALARS | NDR_BUFFERS, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(ndr->offset, 152u); // behind the first record
	ASSERT_NE(back.next, nullptr);
	ASSERT_NE(back.next->next, nullptr);
	EXPECT_EQ(back.next->next->next, nullptr);
	EXPECT_STREQ(back.next->sockaddr.saddr.saddr_in.ipv4, "10.0.0.1");
	EXPECT_EQ(back.next->next->ifindex, 3u);

	std::string text = NDRGEN_PRINT(m.ctx, fsctl_net_iface_info, "ifaces", &back);
	EXPECT_NE(text.find("ifaces: struct fsctl_net_iface_info"), std::string::npos) << text;
	size_t first = text.find("next: struct fsctl_net_iface_info");
	ASSERT_NE(first, std::string::npos) << text;
	EXPECT_NE(text.find("next: struct fsctl_net_iface_info", first + 1), std::string::npos);
	EXPECT_NE(text.find("FSCTL_NET_IFACE_RSS_CAPABLE"), std::string::npos);
	EXPECT_NE(text.find("FSCTL_NET_IFACE_RDMA_CAPABLE"), std::string::npos);
	EXPECT_EQ(text.find("FSCTL_NET_IFACE_NONE_CAPABLE"), std::string::npos);
	EXPECT_NE(text.find("192.168.1.10"), std::string::npos);
}

TEST(NdrFsIoctl, InterfaceChainOverlapAndIpv6)
{
	Mem m;
	// record 0: next 8 so record 1 starts at byte 8 and overlaps it
	Bytes b(160, 0);
	b[0] = 8;
	b[4] = 1;  // ifindex of record 0
	b[24] = 2; // record 0 is family 2
	b[8] = 0;  // record 1: next 0 ... its ifindex is record 0's capability
	b[12] = 5;
	b[32] = 0x17; // record 1's family (record bytes 24..25 from byte 8)
	Bytes v6 = hex("fe800000000000000000000000000001");
	std::copy(v6.begin(), v6.end(), b.begin() + 8 + 32);
	struct fsctl_net_iface_info r;
	memset(&r, 0, sizeof(r));
	ASSERT_EQ(pull(m.ctx, ndr_pull_fsctl_net_iface_info, b, &r), NDR_ERR_SUCCESS);
	ASSERT_NE(r.next, nullptr);
	EXPECT_EQ(r.next->ifindex, 5u);
	EXPECT_EQ(r.next->sockaddr.family, FSCTL_NET_IFACE_AF_INET6);
	EXPECT_STREQ(r.next->sockaddr.saddr.saddr_in6.ipv6, "fe80:0000:0000:0000:0000:0000:0000:0001");
	std::string text = NDRGEN_PRINT(m.ctx, fsctl_net_iface_info, "i", &r);
	EXPECT_NE(text.find("fe80:0000"), std::string::npos) << text;
	// an IPv6 record pulls and prints; pushing it fails as the address type does
	enum ndr_err_code err;
	push(m.ctx, ndr_push_fsctl_net_iface_info, r.next, 0, &err);
	EXPECT_EQ(err, NDR_ERR_IPV6ADDRESS);

	// an IPv4 text that is no address fails the push as the address type does
	struct fsctl_net_iface_info bad = v4_iface(1, "not-an-address");
	push(m.ctx, ndr_push_fsctl_net_iface_info, &bad, 0, &err);
	EXPECT_EQ(err, NDR_ERR_IPV4ADDRESS);
	// a family without an arm fails both ways
	bad = v4_iface(1, "1.2.3.4");
	bad.sockaddr.family = (enum fsctl_sockaddr_af)9;
	push(m.ctx, ndr_push_fsctl_net_iface_info, &bad, 0, &err);
	EXPECT_EQ(err, NDR_ERR_BAD_SWITCH);
	Bytes one(152, 0);
	one[24] = 9;
	EXPECT_EQ(pull(m.ctx, ndr_pull_fsctl_net_iface_info, one, &r), NDR_ERR_BAD_SWITCH);
}

// Hostile chains end with an error, fast and without a large allocation.
TEST(NdrFsIoctl, HostileInputs)
{
	Mem m;
	struct fsctl_net_iface_info r;
	auto t0 = std::chrono::steady_clock::now();

	Bytes cycle(152, 0);
	cycle[24] = 2;
	memcpy(cycle.data(), "\x00\xff\xff\xff", 4); // "back" wraps past the end
	EXPECT_EQ(pull(m.ctx, ndr_pull_fsctl_net_iface_info, cycle, &r), NDR_ERR_BUFSIZE);
	Bytes past(152, 0);
	past[24] = 2;
	past[0] = 160;
	EXPECT_EQ(pull(m.ctx, ndr_pull_fsctl_net_iface_info, past, &r), NDR_ERR_BUFSIZE);

	// forward by 8 for a megabyte: every aligned word is 2, both a next
	// (the record after starts at the next 8-byte boundary) and family 2
	Bytes chain((1u << 20) + 152, 0);
	for (size_t at = 0; at < chain.size(); at += 8) {
		chain[at] = 2;
	}
	size_t before = hpool_total_size(m.ctx);
	EXPECT_EQ(pull(m.ctx, ndr_pull_fsctl_net_iface_info, chain, &r), NDR_ERR_RANGE);
	EXPECT_LT(hpool_total_size(m.ctx) - before, 2u << 20);
	// back to back records for a megabyte: more than the chain may hold
	Bytes flat((1u << 20), 0);
	for (size_t at = 0; at + 152 <= flat.size(); at += 152) {
		flat[at] = 152;
		flat[at + 24] = 2;
	}
	EXPECT_EQ(pull(m.ctx, ndr_pull_fsctl_net_iface_info, flat, &r), NDR_ERR_RANGE);

	// a chain in memory that loops back on itself
	struct fsctl_net_iface_info a = v4_iface(1, "1.2.3.4");
	a.next = &a;
	enum ndr_err_code err;
	push(m.ctx, ndr_push_fsctl_net_iface_info, &a, 0, &err);
	EXPECT_EQ(err, NDR_ERR_RANGE);
	// its print ends (through the log: a text of 1,024 records would only
	// measure how the print string grows)
	ndr_print_debug(
	        [](struct ndr_print *n, const char *nm, const void *p) {
		        ndr_print_fsctl_net_iface_info(n, nm, (const struct fsctl_net_iface_info *)p);
	        },
	        "loop", &a);

	// a copy-chunk count of 0xFFFFFFFF is refused before the array exists
	Bytes cc(32, 0);
	memcpy(cc.data() + 24, "\xff\xff\xff\xff", 4);
	struct srv_copychunk_copy c;
	before = hpool_total_size(m.ctx);
	EXPECT_NE(pull(m.ctx, ndr_pull_srv_copychunk_copy, cc, &c), NDR_ERR_SUCCESS);
	EXPECT_LT(hpool_total_size(m.ctx) - before, 4096u);

	EXPECT_LT(std::chrono::steady_clock::now() - t0, korvi::test::runaway_bound(2000));
}

TEST(NdrFsIoctl, InterfaceChainAllocationFailures)
{
	Mem m;
	struct fsctl_net_iface_info a = v4_iface(1, "192.168.1.10");
	struct fsctl_net_iface_info b2 = v4_iface(2, "10.0.0.1");
	a.next = &b2;
	Bytes b = push(m.ctx, ndr_push_fsctl_net_iface_info, &a);
	ASSERT_EQ(b.size(), 304u);
	DATA_BLOB wire = data_blob_const(b.data(), b.size());
	struct fsctl_net_iface_info back;
	size_t runs = korvi::test::ndr_alloc_failures(
	        [&](HPOOL_CTX *mem) {
		        return korvi::test::pull_scratch(mem, wire, &back, ndr_pull_fsctl_net_iface_info);
	        },
	        [&](HPOOL_CTX *) {
		        ASSERT_NE(back.next, nullptr);
		        EXPECT_STREQ(back.next->sockaddr.saddr.saddr_in.ipv4, "10.0.0.1");
	        });
	EXPECT_GT(runs, 0u);
	runs = korvi::test::ndr_alloc_failures([&](HPOOL_CTX *mem) {
		DATA_BLOB out;
		enum ndr_err_code err = korvi::test::push_flags(mem, &a, ndr_push_fsctl_net_iface_info, 0, &out);
		if (err == NDR_ERR_SUCCESS) {
			EXPECT_EQ(Bytes(out.data, out.data + out.length), b);
		}
		return err;
	});
	EXPECT_GT(runs, 0u);
}

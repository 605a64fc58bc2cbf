// impacket's smb3structs as the independent reader and writer of the
// copy-chunk, resume-key and network interface payloads.
#include "ndr_fs/ndr_fs_util.h"

#include <korvi/gen/ndr_ioctl.h>

#include <cstdio>

using namespace ndrfs_test;

namespace {

// Runs the Python peer through run_command and returns its output without the final newlines, so
// expected strings carry none. The 2>&1 folds stderr into the result, which makes a Python error
// show up as the mismatching text of a comparison. args joins the command line unquoted, so keep
// it to plain words and hex digits.
std::string impacket(const std::string &args)
{
	std::string cmd = "/usr/bin/python3 " KORVI_SOURCE_DIR "/tests/ndr_fs/impacket_fs.py " + args + " 2>&1";
	std::string out = run_command(cmd);
	while (!out.empty() && out.back() == '\n') {
		out.pop_back();
	}
	return out;
}

} // namespace

TEST(NdrFsImpacket, ImpacketUnpacksWhatWePush)
{
	Mem m;
	// The second source offset is 2^32, one more than 32 bits can hold: it has to come back as
	// 4294967296, where a truncated one would read 0.
	struct srv_copychunk chunks[2] = {{1, 2, 3, 0}, {0x100000000ULL, 5, 6, 0}};
	struct srv_copychunk_copy cc;
	memset(&cc, 0, sizeof(cc));
	for (int i = 0; i < 24; i++) {
		// Key bytes run from C0 to D7 without a repeat, so a shifted or swapped byte changes the
		// printed key.
		cc.source_key[i] = (uint8_t)(0xC0 + i);
	}
	cc.chunk_count = 2;
	cc.chunks = chunks;
	std::string key = to_hex(Bytes(cc.source_key, cc.source_key + 24));
	EXPECT_EQ(impacket("decode copychunk " + to_hex(push(m.ctx, ndr_push_srv_copychunk_copy, &cc))),
	          "key=" + key + " count=2 chunks=1:2:3,4294967296:5:6");

	struct req_resume_key_rsp rk;
	memset(&rk, 0, sizeof(rk));
	memcpy(rk.resume_key, cc.source_key, 24);
	rk.context_len = 4;
	EXPECT_EQ(impacket("decode resume " + to_hex(push(m.ctx, ndr_push_req_resume_key_rsp, &rk))),
	          "key=" + key + " ctxlen=4");

	struct fsctl_net_iface_info i2;
	memset(&i2, 0, sizeof(i2));
	i2.ifindex = 9;
	i2.capability = FSCTL_NET_IFACE_RDMA_CAPABLE;
	i2.linkspeed = 40000000000ULL;
	i2.sockaddr.family = FSCTL_NET_IFACE_AF_INET;
	i2.sockaddr.saddr.saddr_in.ipv4 = "192.0.2.7";
	// Copy first, then link: i1 takes family and speed from i2, whose next is still NULL from the
	// memset and so ends the chain of two.
	struct fsctl_net_iface_info i1 = i2;
	i1.ifindex = 8;
	i1.capability = FSCTL_NET_IFACE_RSS_CAPABLE;
	i1.sockaddr.saddr.saddr_in.ipv4 = "198.51.100.1";
	i1.next = &i2;
	EXPECT_EQ(impacket("decode iface " + to_hex(push(m.ctx, ndr_push_fsctl_net_iface_info, &i1))),
	          "8:1:40000000000:2:198.51.100.1 9:2:40000000000:2:192.0.2.7");
}

TEST(NdrFsImpacket, WePullWhatImpacketPacks)
{
	Mem m;
	struct srv_copychunk_copy cc;
	ASSERT_EQ(pull(m.ctx, ndr_pull_srv_copychunk_copy, hex(impacket("encode copychunk").c_str()), &cc),
	          NDR_ERR_SUCCESS);
	EXPECT_EQ(cc.source_key[23], 23);
	ASSERT_EQ(cc.chunk_count, 2u);
	EXPECT_EQ(cc.chunks[1].source_off, 400u);
	EXPECT_EQ(cc.chunks[1].target_off, 500u);
	EXPECT_EQ(cc.chunks[1].length, 600u);

	struct req_resume_key_rsp rk;
	ASSERT_EQ(pull(m.ctx, ndr_pull_req_resume_key_rsp, hex(impacket("encode resume").c_str()), &rk),
	          NDR_ERR_SUCCESS);
	EXPECT_EQ(rk.resume_key[0], 100);
	EXPECT_EQ(rk.context_len, 4u);
	EXPECT_EQ(rk.context[3], 4);

	struct fsctl_net_iface_info ii;
	memset(&ii, 0, sizeof(ii));
	ASSERT_EQ(pull(m.ctx, ndr_pull_fsctl_net_iface_info, hex(impacket("encode iface").c_str()), &ii),
	          NDR_ERR_SUCCESS);
	EXPECT_EQ(ii.ifindex, 11u);
	EXPECT_STREQ(ii.sockaddr.saddr.saddr_in.ipv4, "10.0.0.5");
	ASSERT_NE(ii.next, nullptr);
	EXPECT_EQ(ii.next->ifindex, 12u);
	EXPECT_EQ(ii.next->capability, 2u);
	// More than 32 bits hold; cut to 32 bits it would read 2755359744.
	EXPECT_EQ(ii.next->linkspeed, 50000000000ULL);
	EXPECT_STREQ(ii.next->sockaddr.saddr.saddr_in.ipv4, "172.16.0.9");
	EXPECT_EQ(ii.next->next, nullptr);
}

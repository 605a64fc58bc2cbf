// tshark as the referee of what we push: SMB2 IOCTL requests and replies
// carrying our payloads are written into a pcap and dissected; no field is
// "Malformed" and the values tshark reads are the record's.
#include "ndr_fs/ndr_fs_util.h"

#include "common/pcap_writer.h"
#include "ndr/ndr_netdfs_int.h"

#include <korvi/gen/ndr_dfsblobs.h>
#include <korvi/gen/ndr_fscc.h>
#include <korvi/gen/ndr_fsrvp.h>
#include <korvi/gen/ndr_netdfs.h>
#include <korvi/gen/ndr_ioctl.h>

#include <cstdio>
#include <map>
#include <cstdlib>
#include <unistd.h>

using namespace ndrfs_test;
using namespace korvi::test::pcapw;

namespace {

// One SMB2 IOCTL message (request or reply) with its payload.
Bytes smb2_ioctl(uint32_t ctl, bool reply, const Bytes &payload, uint64_t msg_id)
{
	Bytes b = {0xFE, 'S', 'M', 'B'};
	put16(b, 64);
	put16(b, 1);
	put32(b, 0);
	put16(b, 0x000B);
	put16(b, 1);
	put32(b, reply ? 1 : 0);
	put32(b, 0);
	put64(b, msg_id);
	put32(b, 0xFEFF);
	put32(b, 1);
	put64(b, 0x1234);
	b.insert(b.end(), 16, 0);
	if (!reply) {
		put16(b, 57);
		put16(b, 0);
		put32(b, ctl);
		b.insert(b.end(), 16, 0x11);
		put32(b, 64 + 56);
		put32(b, (uint32_t)payload.size());
		put32(b, 0);
		put32(b, 0);
		put32(b, 0);
		put32(b, 65536);
		put32(b, 1);
		put32(b, 0);
	} else {
		put16(b, 49);
		put16(b, 0);
		put32(b, ctl);
		b.insert(b.end(), 16, 0x11);
		put32(b, 64 + 48);
		put32(b, 0);
		put32(b, 64 + 48);
		put32(b, (uint32_t)payload.size());
		put32(b, 0);
		put32(b, 0);
	}
	b.insert(b.end(), payload.begin(), payload.end());
	return b;
}

// DCE/RPC connection-oriented PDUs: a bind and its ack for one interface,
// then requests and responses on context 0.
Bytes rpc_header(uint8_t ptype, size_t body, uint32_t call_id)
{
	Bytes b = {5, 0, ptype, 0x03, 0x10, 0, 0, 0};
	put16(b, (uint16_t)(16 + body));
	put16(b, 0);
	put32(b, call_id);
	return b;
}

void put_syntax(Bytes &b, const struct ndr_syntax_id &id)
{
	put32(b, id.uuid.time_low);
	put16(b, id.uuid.time_mid);
	put16(b, id.uuid.time_hi_and_version);
	b.insert(b.end(), id.uuid.clock_seq, id.uuid.clock_seq + 2);
	b.insert(b.end(), id.uuid.node, id.uuid.node + 6);
	put32(b, id.if_version);
}

void add_rpc_bind(Pcap &pcap, uint16_t port, const struct ndr_interface_table *t)
{
	struct ndr_syntax_id ndr20;
	EXPECT_TRUE(ndr_syntax_id_from_string("8a885d04-1ceb-11c9-9fe8-08002b104860/0x00000002", &ndr20));
	Bytes body;
	put16(body, 4280);
	put16(body, 4280);
	put32(body, 0);
	body.push_back(1);
	body.insert(body.end(), 3, 0);
	put16(body, 0);
	body.push_back(1);
	body.push_back(0);
	put_syntax(body, t->syntax_id);
	put_syntax(body, ndr20);
	Bytes pdu = rpc_header(11, body.size(), 1);
	pdu.insert(pdu.end(), body.begin(), body.end());
	pcap.add_tcp(pdu, port, 135, false);

	Bytes ack;
	put16(ack, 4280);
	put16(ack, 4280);
	put32(ack, 0x1234);
	put16(ack, 4);
	ack.insert(ack.end(), {'1', '3', '5', 0});
	ack.insert(ack.end(), 2, 0); // to a multiple of 4
	ack.push_back(1);
	ack.insert(ack.end(), 3, 0);
	put16(ack, 0);
	put16(ack, 0);
	put_syntax(ack, ndr20);
	pdu = rpc_header(12, ack.size(), 1);
	pdu.insert(pdu.end(), ack.begin(), ack.end());
	pcap.add_tcp(pdu, port, 135, true);
}

void add_rpc_call(Pcap &pcap, uint16_t port, uint16_t opnum, const Bytes &in, const Bytes &out, uint32_t call_id)
{
	Bytes body;
	put32(body, (uint32_t)in.size());
	put16(body, 0);
	put16(body, opnum);
	body.insert(body.end(), in.begin(), in.end());
	Bytes pdu = rpc_header(0, body.size(), call_id);
	pdu.insert(pdu.end(), body.begin(), body.end());
	pcap.add_tcp(pdu, port, 135, false);
	body.clear();
	put32(body, (uint32_t)out.size());
	put16(body, 0);
	body.push_back(0);
	body.push_back(0);
	body.insert(body.end(), out.begin(), out.end());
	pdu = rpc_header(2, body.size(), call_id);
	pdu.insert(pdu.end(), body.begin(), body.end());
	pcap.add_tcp(pdu, port, 135, true);
}

// One SMB1 TRANS2 GET_DFS_REFERRAL request (parameters) or reply (data).
Bytes smb1_dfs_referral(bool reply, const Bytes &payload)
{
	Bytes b = {0xFF, 'S', 'M', 'B', 0x32};
	put32(b, 0);
	b.push_back(reply ? 0x98 : 0x18);
	put16(b, 0xC843);
	b.insert(b.end(), 12, 0); // PID high, signature, reserved
	put16(b, 1);              // TID
	put16(b, 0xFEFF);         // PID
	put16(b, 100);            // UID
	put16(b, 7);              // MID
	if (!reply) {
		const uint16_t off = 68;
		b.push_back(15);
		put16(b, (uint16_t)payload.size());
		put16(b, 0);
		put16(b, 1024);
		put16(b, 4096);
		b.push_back(0);
		b.push_back(0);
		put16(b, 0);
		put32(b, 0);
		put16(b, 0);
		put16(b, (uint16_t)payload.size());
		put16(b, off);
		put16(b, 0);
		put16(b, off);
		b.push_back(1);
		b.push_back(0);
		put16(b, 0x0010);
		put16(b, (uint16_t)(3 + payload.size()));
		b.insert(b.end(), 3, 0);
	} else {
		const uint16_t off = 56;
		b.push_back(10);
		put16(b, 0);
		put16(b, (uint16_t)payload.size());
		put16(b, 0);
		put16(b, 0);
		put16(b, off);
		put16(b, 0);
		put16(b, (uint16_t)payload.size());
		put16(b, off);
		put16(b, 0);
		b.push_back(0);
		b.push_back(0);
		put16(b, (uint16_t)(1 + payload.size()));
		b.push_back(0);
	}
	b.insert(b.end(), payload.begin(), payload.end());
	return b;
}

std::string run(const std::string &cmd)
{
	return run_command(cmd);
}

// The values of one field over all frames, comma-separated per frame.
std::string fields(const std::string &pcap, const char *field)
{
	return run("tshark -n -r " + pcap + " -T fields -E occurrence=a -E aggregator=, -e " + field + " 2>/dev/null");
}

bool has_tshark()
{
	return system("tshark -v >/dev/null 2>&1") == 0;
}

} // namespace

TEST(NdrFsTshark, Smb2IoctlPayloads)
{
	if (!has_tshark()) {
		GTEST_SKIP() << "tshark not installed";
	}
	Mem m;
	Pcap pcap;
	uint16_t port = 40000;

	struct req_resume_key_rsp rk;
	memset(&rk, 0, sizeof(rk));
	for (int i = 0; i < 24; i++) {
		rk.resume_key[i] = (uint8_t)(0x30 + i);
	}
	pcap.add(smb2_ioctl(0x00140078, false, {}, 1), port, false);
	pcap.add(smb2_ioctl(0x00140078, true, push(m.ctx, ndr_push_req_resume_key_rsp, &rk), 1), port++, true);

	struct srv_copychunk chunks[2] = {{4096, 8192, 1024, 0}, {65536, 131072, 2048, 0}};
	struct srv_copychunk_copy cc;
	memset(&cc, 0, sizeof(cc));
	memcpy(cc.source_key, rk.resume_key, 24);
	cc.chunk_count = 2;
	cc.chunks = chunks;
	struct srv_copychunk_rsp cr = {2, 2048, 3072};
	pcap.add(smb2_ioctl(0x001440F2, false, push(m.ctx, ndr_push_srv_copychunk_copy, &cc), 2), port, false);
	pcap.add(smb2_ioctl(0x001440F2, true, push(m.ctx, ndr_push_srv_copychunk_rsp, &cr), 2), port++, true);

	struct fsctl_net_iface_info i2;
	memset(&i2, 0, sizeof(i2));
	i2.ifindex = 7;
	i2.capability = FSCTL_NET_IFACE_RSS_CAPABLE | FSCTL_NET_IFACE_RDMA_CAPABLE;
	i2.linkspeed = 1000000000;
	i2.sockaddr.family = FSCTL_NET_IFACE_AF_INET;
	i2.sockaddr.saddr.saddr_in.ipv4 = "10.1.2.3";
	struct fsctl_net_iface_info i1 = i2;
	i1.ifindex = 3;
	i1.capability = FSCTL_NET_IFACE_RSS_CAPABLE;
	i1.linkspeed = 10000000000ULL;
	i1.sockaddr.saddr.saddr_in.ipv4 = "192.168.1.10";
	i1.next = &i2;
	pcap.add(smb2_ioctl(0x001401FC, false, {}, 3), port, false);
	pcap.add(smb2_ioctl(0x001401FC, true, push(m.ctx, ndr_push_fsctl_net_iface_info, &i1), 3), port++, true);

	struct fscc_FileObjectIdBuffer_2 ob;
	memset(&ob, 0, sizeof(ob));
	ob.id = example_guid();
	ob.birthVolumeId = example_guid();
	ob.birthVolumeId.time_low = 0x11223344;
	pcap.add(smb2_ioctl(0x0009009C, false, {}, 4), port, false);
	pcap.add(smb2_ioctl(0x0009009C, true, push(m.ctx, ndr_push_fscc_FileObjectIdBuffer_2, &ob), 4), port++, true);

	struct fsctl_query_alloced_ranges_req ar = {{0, 1048576}};
	struct file_alloced_range_buf ranges[2] = {{0, 4096}, {65536, 8192}};
	Bytes rb = push(m.ctx, ndr_push_file_alloced_range_buf, &ranges[0]);
	Bytes rb2 = push(m.ctx, ndr_push_file_alloced_range_buf, &ranges[1]);
	rb.insert(rb.end(), rb2.begin(), rb2.end());
	struct fsctl_query_alloced_ranges_rsp arr;
	arr.far_buf_array = data_blob_const(rb.data(), rb.size());
	pcap.add(smb2_ioctl(0x000940CF, false, push(m.ctx, ndr_push_fsctl_query_alloced_ranges_req, &ar), 5), port,
	         false);
	pcap.add(smb2_ioctl(0x000940CF, true, push(m.ctx, ndr_push_fsctl_query_alloced_ranges_rsp, &arr), 5), port++,
	         true);

	std::string path = pcap.write();
	std::string all = run("tshark -n -r " + path + " -V 2>&1");
	EXPECT_EQ(all.find("Malformed"), std::string::npos) << all;
	EXPECT_NE(fields(path, "smb2.fsctl.cchunk.resume_key").find("303132333435363738393a3b"), std::string::npos);
	EXPECT_NE(fields(path, "smb2.fsctl.cchunk.count").find("2"), std::string::npos);
	EXPECT_NE(fields(path, "smb2.fsctl.cchunk.src_offset").find("4096,65536"), std::string::npos);
	EXPECT_NE(fields(path, "smb2.fsctl.cchunk.dst_offset").find("8192,131072"), std::string::npos);
	EXPECT_NE(fields(path, "smb2.fsctl.cchunk.xfer_len").find("1024,2048"), std::string::npos);
	EXPECT_NE(fields(path, "smb2.fsctl.cchunk.total_written").find("3072"), std::string::npos);
	EXPECT_NE(fields(path, "smb2.ioctl.network_interfaces.next_offset").find("0x00000098,0x00000000"),
	          std::string::npos)
	        << fields(path, "smb2.ioctl.network_interfaces.next_offset");
	EXPECT_NE(fields(path, "smb2.ioctl.network_interfaces.index").find("3,7"), std::string::npos);
	EXPECT_NE(fields(path, "smb2.ioctl.network_interfaces.link_speed").find("10000000000,1000000000"),
	          std::string::npos);
	EXPECT_NE(all.find("192.168.1.10"), std::string::npos);
	EXPECT_NE(all.find("10.1.2.3"), std::string::npos);
	EXPECT_NE(fields(path, "smb2.object_id").find("8a885d04-1ceb-11c9-9fe8-08002b104860"), std::string::npos)
	        << fields(path, "smb2.object_id");
	EXPECT_NE(fields(path, "smb2.birth_volume_id").find("11223344-1ceb-11c9"), std::string::npos);
	EXPECT_NE(fields(path, "smb2.fsctl.range_offset").find("0,65536"), std::string::npos)
	        << fields(path, "smb2.fsctl.range_offset");
	EXPECT_NE(fields(path, "smb2.fsctl.range_length").find("1048576"), std::string::npos);
	unlink(path.c_str());
}

TEST(NdrFsTshark, DfsReferral)
{
	if (!has_tshark()) {
		GTEST_SKIP() << "tshark not installed";
	}
	Mem m;
	const char *p1 = "\\dom\\root", *n1 = "\\srv1\\root";
	const char *p2 = "\\dom\\root", *n2 = "\\srv2\\root";
	struct dfs_referral_type e[2];
	memset(e, 0, sizeof(e));
	for (int i = 0; i < 2; i++) {
		e[i].version = 3;
		// 34: with the service-site GUID, as servers send it and tshark expects
		e[i].referral.v3.size = 34;
		e[i].referral.v3.server_type = DFS_SERVER_ROOT;
		e[i].referral.v3.ttl = 300 + i;
	}
	e[0].referral.v3.referrals.r1.DFS_path = p1;
	e[0].referral.v3.referrals.r1.DFS_alt_path = p1;
	e[0].referral.v3.referrals.r1.netw_address = n1;
	e[1].referral.v3.referrals.r1.DFS_path = p2;
	e[1].referral.v3.referrals.r1.DFS_alt_path = p2;
	e[1].referral.v3.referrals.r1.netw_address = n2;
	struct dfs_referral_resp resp = {};
	resp.path_consumed = 18;
	resp.nb_referrals = 2;
	resp.header_flags = DFS_HEADER_FLAG_REFERAL_SVR | DFS_HEADER_FLAG_STORAGE_SVR;
	resp.referral_entries = e;
	struct dfs_GetDFSReferral_in req = {4, "\\dom\\root"};
	Pcap pcap;
	pcap.add(smb2_ioctl(0x00060194, false, push(m.ctx, ndr_push_dfs_GetDFSReferral_in, &req), 1), 41000, false);
	pcap.add(smb2_ioctl(0x00060194, true, push(m.ctx, ndr_push_dfs_referral_resp, &resp), 1), 41000, true);
	// the same referral over SMB1
	pcap.add(smb1_dfs_referral(false, push(m.ctx, ndr_push_dfs_GetDFSReferral_in, &req)), 41002, false);
	pcap.add(smb1_dfs_referral(true, push(m.ctx, ndr_push_dfs_referral_resp, &resp)), 41002, true);
	std::string path = pcap.write();
	std::string all = run("tshark -n -r " + path + " -V 2>&1");
	EXPECT_EQ(all.find("Malformed"), std::string::npos) << all;
	// one line per frame: the SMB2 reply, then the SMB1 one
	EXPECT_NE(fields(path, "smb.dfs.num_referrals").find("2\n\n2"), std::string::npos) << all;
	EXPECT_NE(fields(path, "smb.dfs.path_consumed").find("18"), std::string::npos);
	EXPECT_NE(fields(path, "smb.dfs.referral.version").find("3,3\n\n3,3"), std::string::npos) << all;
	EXPECT_NE(fields(path, "smb.dfs.referral.ttl").find("300,301\n\n300,301"), std::string::npos);
	std::string nodes = fields(path, "smb.dfs.referral.node");
	EXPECT_NE(nodes.find("\\srv1\\root"), std::string::npos) << nodes;
	EXPECT_NE(nodes.find("\\srv2\\root"), std::string::npos) << nodes;
	EXPECT_NE(fields(path, "smb.dfs.referral.path").find("\\dom\\root"), std::string::npos);
	if (!HasFailure()) {
		unlink(path.c_str());
	}
}

TEST(NdrFsTshark, NetdfsAndFsrvpCalls)
{
	if (!has_tshark()) {
		GTEST_SKIP() << "tshark not installed";
	}
	Mem m;
	Pcap pcap;
	add_rpc_bind(pcap, 42000, &ndr_table_netdfs);
	struct dfs_Add add = {};
	add.in.path = "\\\\dom\\root\\link";
	add.in.server = "srv1";
	add.in.share = "share1";
	add.in.comment = "a link";
	add.in.flags = 1;
	add.out.result = WERR_OK;
	add_rpc_call(pcap, 42000, NDR_DFS_ADD, push_call(m.ctx, ndr_push_dfs_Add, &add, NDR_IN),
	             push_call(m.ctx, ndr_push_dfs_Add, &add, NDR_OUT), 2);
	struct dfs_StorageInfo st[1];
	memset(st, 0, sizeof(st));
	st[0].state = DFS_STORAGE_STATE_ONLINE;
	st[0].server = "srv1";
	st[0].share = "share1";
	struct dfs_Info3 i3;
	memset(&i3, 0, sizeof(i3));
	i3.path = "\\\\dom\\root";
	i3.comment = "root";
	i3.state = DFS_VOLUME_STATE_OK;
	i3.num_stores = 1;
	i3.stores = st;
	struct dfs_EnumArray3 a3 = {1, &i3};
	struct dfs_EnumStruct es;
	memset(&es, 0, sizeof(es));
	es.level = 3;
	es.e.info3 = &a3;
	uint32_t total = 1;
	struct dfs_EnumEx ex = {};
	ex.in.dfs_name = "dom";
	ex.in.level = 3;
	ex.in.bufsize = 0xFFFFFFFF;
	ex.in.info = &es;
	ex.in.total = &total;
	ex.out.info = &es;
	ex.out.total = &total;
	ex.out.result = WERR_OK;
	add_rpc_call(pcap, 42000, NDR_DFS_ENUMEX, push_call(m.ctx, ndr_push_dfs_EnumEx, &ex, NDR_IN),
	             push_call(m.ctx, ndr_push_dfs_EnumEx, &ex, NDR_OUT), 3);

	add_rpc_bind(pcap, 42001, &ndr_table_FileServerVssAgent);
	struct fssagent_share_mapping_1 sm1;
	memset(&sm1, 0, sizeof(sm1));
	sm1.ShadowCopySetId = example_guid();
	sm1.ShareNameUNC = "\\\\srv\\share";
	sm1.ShadowCopyShareName = "\\\\srv\\share@{x}";
	sm1.tstamp = 0x01d0000000000000ULL;
	union fssagent_share_mapping sm;
	sm.ShareMapping1 = &sm1;
	struct fss_GetShareMapping gm = {};
	gm.in.ShadowCopyId = example_guid();
	gm.in.ShadowCopySetId = example_guid();
	gm.in.ShareName = "\\\\srv\\share";
	gm.in.Level = 1;
	gm.out.ShareMapping = &sm;
	gm.out.result = 0;
	add_rpc_call(pcap, 42001, NDR_FSS_GETSHAREMAPPING, push_call(m.ctx, ndr_push_fss_GetShareMapping, &gm, NDR_IN),
	             push_call(m.ctx, ndr_push_fss_GetShareMapping, &gm, NDR_OUT), 2);

	std::string path = pcap.write();
	std::string dd = " -d tcp.port==135,dcerpc";
	std::string all = run("tshark -n -r " + path + dd + " -V 2>&1");
	EXPECT_EQ(all.find("Malformed"), std::string::npos) << all;
	auto f = [&](const char *field) {
		return run("tshark -n -r " + path + dd + " -T fields -E occurrence=a -E aggregator=, -e " + field +
		           " 2>/dev/null");
	};
	EXPECT_NE(f("netdfs.dfs_Add.server").find("srv1"), std::string::npos) << all;
	EXPECT_NE(f("netdfs.dfs_Add.share").find("share1"), std::string::npos);
	EXPECT_NE(f("netdfs.dfs_Add.flags").find("1"), std::string::npos);
	EXPECT_NE(f("netdfs.dfs_EnumEx.dfs_name").find("dom"), std::string::npos);
	EXPECT_NE(f("netdfs.dfs_EnumArray3.count").find("1"), std::string::npos);
	EXPECT_NE(all.find("srv1"), std::string::npos);
	EXPECT_NE(all.find("\\\\srv\\share@{x}"), std::string::npos) << all;
	EXPECT_NE(f("fsrvp.fsrvp_GetShareMapping.Level").find("1"), std::string::npos) << all;
	EXPECT_NE(f("fsrvp.fsrvp_GetShareMapping.ShadowCopySetId").find("8a885d04-1ceb-11c9-9fe8-08002b104860"),
	          std::string::npos)
	        << all;
	EXPECT_NE(f("fsrvp.fsrvp_GetShareMapping.ShareName").find("share"), std::string::npos) << all;
	if (!HasFailure()) {
		unlink(path.c_str());
	}
}

// A domain referral's expanded names followed by a later entry's strings:
// tshark reads the count, and so do we.
TEST(NdrFsTshark, DfsDomainReferral)
{
	if (!has_tshark()) {
		GTEST_SKIP() << "tshark not installed";
	}
	Mem m;
	const char *special = "\\dom";
	const char *names[] = {"\\dc1.dom", "\\dc2.dom", nullptr};
	const char **pnames = names;
	const char *p = "\\dom\\root", *n = "\\srv\\root";
	struct dfs_referral_type e[2];
	memset(e, 0, sizeof(e));
	e[0].version = 3;
	e[0].referral.v3.size = 34;
	e[0].referral.v3.entry_flags = DFS_FLAG_REFERRAL_DOMAIN_RESP;
	e[0].referral.v3.ttl = 600;
	e[0].referral.v3.referrals.r2.special_name = special;
	e[0].referral.v3.referrals.r2.nb_expanded_names = 2;
	e[0].referral.v3.referrals.r2.expanded_names = pnames;
	e[1].version = 3;
	e[1].referral.v3.size = 34;
	e[1].referral.v3.ttl = 601;
	e[1].referral.v3.referrals.r1.DFS_path = p;
	e[1].referral.v3.referrals.r1.DFS_alt_path = p;
	e[1].referral.v3.referrals.r1.netw_address = n;
	struct dfs_referral_resp resp = {};
	resp.nb_referrals = 2;
	resp.header_flags = DFS_HEADER_FLAG_REFERAL_SVR;
	resp.referral_entries = e;
	Bytes wire = push(m.ctx, ndr_push_dfs_referral_resp, &resp);
	struct dfs_referral_resp back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_dfs_referral_resp, wire, &back), NDR_ERR_SUCCESS);
	const char **got = back.referral_entries[0].referral.v3.referrals.r2.expanded_names;
	ASSERT_STREQ(got[1], "\\dc2.dom");
	EXPECT_EQ(got[2], nullptr);

	struct dfs_GetDFSReferral_in req = {4, "\\dom"};
	Pcap pcap;
	pcap.add(smb2_ioctl(0x00060194, false, push(m.ctx, ndr_push_dfs_GetDFSReferral_in, &req), 1), 41001, false);
	pcap.add(smb2_ioctl(0x00060194, true, wire, 1), 41001, true);
	std::string path = pcap.write();
	std::string all = run("tshark -n -r " + path + " -V 2>&1");
	EXPECT_EQ(all.find("Malformed"), std::string::npos) << all;
	EXPECT_NE(fields(path, "smb.dfs.referral.number_of_expnames").find("2"), std::string::npos) << all;
	std::string exp = fields(path, "smb.dfs.referral.expname");
	EXPECT_NE(exp.find("\\dc1.dom,\\dc2.dom"), std::string::npos) << all;
	EXPECT_EQ(exp.find("root"), std::string::npos) << exp;
	EXPECT_NE(fields(path, "smb.dfs.referral.domain_name").find("\\dom"), std::string::npos) << all;
	EXPECT_NE(fields(path, "smb.dfs.referral.node").find("\\srv\\root"), std::string::npos) << all;
	if (!HasFailure()) {
		unlink(path.c_str());
	}
}

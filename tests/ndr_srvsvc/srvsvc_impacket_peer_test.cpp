// impacket's srvs module as the independent side: what we push it unpacks
// to the case's values, and what it packs we pull, push again and it
// unpacks to the same values. The canned replies of the stub tests are
// checked here to be what impacket builds for their cases.
#include "ndr_srvsvc/srvsvc_replies.h"
#include "ndr_srvsvc/srvsvc_util.h"

#include "ndr_rpc/impacket_case.h"

#include <cstring>

using namespace srvsvc_test;
using namespace impacket_rpc;

namespace {

constexpr const char *script = "tests/ndr_srvsvc/impacket_srvs.py";

#define U32(v) one<uint32_t>(m, v)

void share_ctr(HPOOL_CTX *m, struct srvsvc_NetShareInfoCtr **out, uint32_t level)
{
	auto *c = hpool_zero(m, struct srvsvc_NetShareInfoCtr);
	c->level = level;
	*out = c;
}

const Case cases[] = {
        {"share_enum_req", 15, NDR_IN,
         [](HPOOL_CTX *m, void *p) {
	         auto *r = as<struct srvsvc_NetShareEnumAll>(p);
	         r->in.server_unc = "\\\\S";
	         share_ctr(m, &r->in.info_ctr, 1);
	         r->in.info_ctr->ctr.ctr1 = hpool_zero(m, struct srvsvc_NetShareCtr1);
	         r->in.max_buffer = 0xffffffff;
	         r->in.resume_handle = U32(0);
         }},
        {"share_sticky_req", 36, NDR_IN,
         [](HPOOL_CTX *m, void *p) {
	         auto *r = as<struct srvsvc_NetShareEnum>(p);
	         r->in.server_unc = "\\\\S";
	         share_ctr(m, &r->in.info_ctr, 1);
	         r->in.info_ctr->ctr.ctr1 = hpool_zero(m, struct srvsvc_NetShareCtr1);
	         r->in.max_buffer = 0xffffffff;
	         r->in.resume_handle = U32(0);
         }},
        {"share_enum_rep1", 15, NDR_OUT,
         [](HPOOL_CTX *m, void *p) {
	         auto *r = as<struct srvsvc_NetShareEnumAll>(p);
	         auto *s = hpool_zero_array(m, struct srvsvc_NetShareInfo1, 2);
	         s[0] = {"IPC$", STYPE_IPC_HIDDEN, "IPC"};
	         s[1] = {"data", STYPE_DISKTREE, ""};
	         share_ctr(m, &r->out.info_ctr, 1);
	         r->out.info_ctr->ctr.ctr1 = one(m, srvsvc_NetShareCtr1{2, s});
	         r->out.totalentries = U32(2);
	         r->out.resume_handle = U32(7);
         }},
        {"share_enum_rep2", 15, NDR_OUT,
         [](HPOOL_CTX *m, void *p) {
	         auto *r = as<struct srvsvc_NetShareEnumAll>(p);
	         auto *s = one(
	                 m, srvsvc_NetShareInfo2{"data", STYPE_DISKTREE, "c", 1, 0xffffffff, 3, "C:\\data", nullptr});
	         share_ctr(m, &r->out.info_ctr, 2);
	         r->out.info_ctr->ctr.ctr2 = one(m, srvsvc_NetShareCtr2{1, s});
	         r->out.totalentries = U32(1);
         }},
        {"share_add_req", 14, NDR_IN,
         [](HPOOL_CTX *m, void *p) {
	         auto *r = as<struct srvsvc_NetShareAdd>(p);
	         r->in.level = 2;
	         auto *info = hpool_zero(m, union srvsvc_NetShareInfo);
	         info->info2 = one(m, srvsvc_NetShareInfo2{"new", STYPE_DISKTREE, nullptr, 0, 10, 0, "/srv/new", "pw"});
	         r->in.info = info;
	         r->in.parm_error = U32(0);
         }},
        {"share_add_rep", 14, NDR_OUT,
         [](HPOOL_CTX *m, void *p) {
	         auto *r = as<struct srvsvc_NetShareAdd>(p);
	         r->out.parm_error = U32(4);
	         r->out.result = W_ERROR(0x57);
         }},
        {"share_getinfo_req", 16, NDR_IN,
         [](HPOOL_CTX *, void *p) {
	         auto *r = as<struct srvsvc_NetShareGetInfo>(p);
	         r->in.server_unc = "\\\\S";
	         r->in.share_name = "data";
	         r->in.level = 1;
         }},
        {"share_getinfo_rep", 16, NDR_OUT,
         [](HPOOL_CTX *m, void *p) {
	         auto *r = as<struct srvsvc_NetShareGetInfo>(p);
	         r->in.level = 1;
	         r->out.info = hpool_zero(m, union srvsvc_NetShareInfo);
	         r->out.info->info1 = one(m, srvsvc_NetShareInfo1{"data", STYPE_DISKTREE, "r"});
         }},
        {"share_setinfo_req", 17, NDR_IN,
         [](HPOOL_CTX *m, void *p) {
	         auto *r = as<struct srvsvc_NetShareSetInfo>(p);
	         r->in.share_name = "data";
	         r->in.level = 1004;
	         r->in.info = hpool_zero(m, union srvsvc_NetShareInfo);
	         r->in.info->info1004 = one(m, srvsvc_NetShareInfo1004{"new comment"});
         }},
        {"share_del_req", 18, NDR_IN,
         [](HPOOL_CTX *, void *p) { as<struct srvsvc_NetShareDel>(p)->in.share_name = "old"; }},
        {"share_delsticky_req", 19, NDR_IN,
         [](HPOOL_CTX *, void *p) { as<struct srvsvc_NetShareDelSticky>(p)->in.share_name = "old"; }},
        {"share_check_req", 20, NDR_IN,
         [](HPOOL_CTX *, void *p) { as<struct srvsvc_NetShareCheck>(p)->in.device_name = "LPT1:"; }},
        {"share_check_rep", 20, NDR_OUT,
         [](HPOOL_CTX *m, void *p) { as<struct srvsvc_NetShareCheck>(p)->out.type = one(m, STYPE_PRINTQ); }},
        {"server_getinfo_req", 21, NDR_IN,
         [](HPOOL_CTX *, void *p) {
	         auto *r = as<struct srvsvc_NetSrvGetInfo>(p);
	         r->in.server_unc = "\\\\S";
	         r->in.level = 101;
         }},
        {"server_getinfo_rep", 21, NDR_OUT,
         [](HPOOL_CTX *m, void *p) {
	         auto *r = as<struct srvsvc_NetSrvGetInfo>(p);
	         r->in.level = 101;
	         r->out.info = hpool_zero(m, union srvsvc_NetSrvInfo);
	         r->out.info->info101 = one(m, srvsvc_NetSrvInfo101{PLATFORM_ID_NT, "SRV1", 10, 0, 0x9003, "box"});
         }},
        {"server_setinfo_rep", 22, NDR_OUT,
         [](HPOOL_CTX *, void *p) { as<struct srvsvc_NetSrvSetInfo>(p)->out.result = W_ERROR(0x7c); }},
        {"conn_enum_req", 8, NDR_IN,
         [](HPOOL_CTX *m, void *p) {
	         auto *r = as<struct srvsvc_NetConnEnum>(p);
	         r->in.path = "data";
	         r->in.info_ctr = hpool_zero(m, struct srvsvc_NetConnInfoCtr);
	         r->in.info_ctr->level = 1;
	         r->in.info_ctr->ctr.ctr1 = hpool_zero(m, struct srvsvc_NetConnCtr1);
	         r->in.max_buffer = 0x1000;
         }},
        {"conn_enum_rep", 8, NDR_OUT,
         [](HPOOL_CTX *m, void *p) {
	         auto *r = as<struct srvsvc_NetConnEnum>(p);
	         auto *c = one(m, srvsvc_NetConnInfo1{7, 0, 2, 1, 60, "alice", "data"});
	         r->out.info_ctr = hpool_zero(m, struct srvsvc_NetConnInfoCtr);
	         r->out.info_ctr->level = 1;
	         r->out.info_ctr->ctr.ctr1 = one(m, srvsvc_NetConnCtr1{1, c});
	         r->out.totalentries = U32(1);
	         r->out.resume_handle = U32(0);
         }},
        {"file_enum_rep", 9, NDR_OUT,
         [](HPOOL_CTX *m, void *p) {
	         auto *r = as<struct srvsvc_NetFileEnum>(p);
	         auto *f = one(m, srvsvc_NetFileInfo3{5, 1, 0, "C:\\f", nullptr});
	         r->out.info_ctr = hpool_zero(m, struct srvsvc_NetFileInfoCtr);
	         r->out.info_ctr->level = 3;
	         r->out.info_ctr->ctr.ctr3 = one(m, srvsvc_NetFileCtr3{1, f});
	         r->out.totalentries = U32(1);
         }},
        {"file_getinfo_req", 10, NDR_IN,
         [](HPOOL_CTX *, void *p) {
	         auto *r = as<struct srvsvc_NetFileGetInfo>(p);
	         r->in.fid = 5;
	         r->in.level = 3;
         }},
        {"sess_enum_req", 12, NDR_IN,
         [](HPOOL_CTX *m, void *p) {
	         auto *r = as<struct srvsvc_NetSessEnum>(p);
	         r->in.user = "bob";
	         r->in.info_ctr = hpool_zero(m, struct srvsvc_NetSessInfoCtr);
	         r->in.info_ctr->level = 10;
	         r->in.info_ctr->ctr.ctr10 = hpool_zero(m, struct srvsvc_NetSessCtr10);
	         r->in.max_buffer = 0xffffffff;
	         r->in.resume_handle = U32(0);
         }},
        {"sess_enum_rep", 12, NDR_OUT,
         [](HPOOL_CTX *m, void *p) {
	         auto *r = as<struct srvsvc_NetSessEnum>(p);
	         auto *s = one(m, srvsvc_NetSessInfo10{"\\\\10.0.0.2", "bob", 5, 2});
	         r->out.info_ctr = hpool_zero(m, struct srvsvc_NetSessInfoCtr);
	         r->out.info_ctr->level = 10;
	         r->out.info_ctr->ctr.ctr10 = one(m, srvsvc_NetSessCtr10{1, s});
	         r->out.totalentries = U32(1);
	         r->out.resume_handle = U32(0);
         }},
        {"sess_del_req", 13, NDR_IN,
         [](HPOOL_CTX *, void *p) { as<struct srvsvc_NetSessDel>(p)->in.client = "\\\\10.0.0.2"; }},
        {"disk_enum_rep", 23, NDR_OUT,
         [](HPOOL_CTX *m, void *p) {
	         auto *r = as<struct srvsvc_NetDiskEnum>(p);
	         auto *d = hpool_zero_array(m, struct srvsvc_NetDiskInfo0, 2);
	         d[0] = {0, 3, "C:"};
	         d[1] = {0, 3, "D:"};
	         r->out.info = one(m, srvsvc_NetDiskInfo{2, d});
	         r->out.totalentries = U32(2);
         }},
        {"stats_req", 24, NDR_IN,
         [](HPOOL_CTX *, void *p) { as<struct srvsvc_NetServerStatisticsGet>(p)->in.service = "LanmanServer"; }},
        {"stats_rep", 24, NDR_OUT,
         [](HPOOL_CTX *m, void *p) {
	         auto *r = as<struct srvsvc_NetServerStatisticsGet>(p);
	         auto *s = one(m, srvsvc_Statistics{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17});
	         r->out.stats = one(m, s);
         }},
        {"tod_rep", 28, NDR_OUT,
         [](HPOOL_CTX *m, void *p) {
	         auto *r = as<struct srvsvc_NetRemoteTOD>(p);
	         auto *t = one(m, srvsvc_NetRemoteTODInfo{1000, 250, 13, 14, 15, 16, -60, 310, 27, 12, 2026, 0});
	         r->out.info = one(m, t);
         }},
        {"xport_enum_rep", 26, NDR_OUT,
         [](HPOOL_CTX *m, void *p) {
	         auto *r = as<struct srvsvc_NetTransportEnum>(p);
	         auto *t = one(m, srvsvc_NetTransportInfo1{3, "\\Device\\NetbiosSmb",
	                                                   (uint8_t *)hpool_memdup(m, "SRV1    ", 8), 8, "000000000000",
	                                                   "WG"});
	         r->out.transports = hpool_zero(m, struct srvsvc_NetTransportInfoCtr);
	         r->out.transports->level = 1;
	         r->out.transports->ctr.ctr1 = one(m, srvsvc_NetTransportCtr1{1, t});
	         r->out.totalentries = U32(1);
         }},
        {"xport_add_ex_req", 41, NDR_IN,
         [](HPOOL_CTX *m, void *p) {
	         auto *r = as<struct srvsvc_NetServerTransportAddEx>(p);
	         r->in.level = 0;
	         r->in.info.info0 = {0, "\\Device\\T", (uint8_t *)hpool_memdup(m, "AB", 2), 2, nullptr};
         }},
        {"path_type_req", 30, NDR_IN,
         [](HPOOL_CTX *, void *p) { as<struct srvsvc_NetPathType>(p)->in.path = "C:\\x"; }},
        {"path_canon_req", 31, NDR_IN,
         [](HPOOL_CTX *m, void *p) {
	         auto *r = as<struct srvsvc_NetPathCanonicalize>(p);
	         r->in.path = "a\\..\\b";
	         r->in.maxbuf = 8;
	         r->in.prefix = "";
	         r->in.pathtype = U32(0);
         }},
        {"path_canon_rep", 31, NDR_OUT,
         [](HPOOL_CTX *m, void *p) {
	         auto *r = as<struct srvsvc_NetPathCanonicalize>(p);
	         r->in.maxbuf = 8;
	         r->out.can_path = (uint8_t *)hpool_memdup(m, "b\0\0\0\xaa\xbb\xcc\xdd", 8);
	         r->out.pathtype = U32(0x1002);
         }},
        {"path_compare_req", 32, NDR_IN,
         [](HPOOL_CTX *, void *p) {
	         auto *r = as<struct srvsvc_NetPathCompare>(p);
	         r->in.path1 = "a";
	         r->in.path2 = "b";
	         r->in.pathtype = 1;
	         r->in.pathflags = 2;
         }},
        {"name_validate_req", 33, NDR_IN,
         [](HPOOL_CTX *, void *p) {
	         auto *r = as<struct srvsvc_NetNameValidate>(p);
	         r->in.name = "share";
	         r->in.name_type = 9;
         }},
        {"name_compare_req", 35, NDR_IN,
         [](HPOOL_CTX *, void *p) {
	         auto *r = as<struct srvsvc_NetPRNameCompare>(p);
	         r->in.server_unc = "\\\\S";
	         r->in.name1 = "x";
	         r->in.name2 = "y";
	         r->in.name_type = 9;
         }},
        {"get_sec_req", 39, NDR_IN,
         [](HPOOL_CTX *, void *p) {
	         auto *r = as<struct srvsvc_NetGetFileSecurity>(p);
	         r->in.share = "data";
	         r->in.file = "f.txt";
	         r->in.securityinformation = SECINFO_DACL;
         }},
        {"get_sec_rep", 39, NDR_OUT,
         [](HPOOL_CTX *m, void *p) {
	         auto *r = as<struct srvsvc_NetGetFileSecurity>(p);
	         auto *sd = hpool_zero(m, struct security_descriptor);
	         sd->revision = SECURITY_DESCRIPTOR_REVISION_1;
	         sd->type = (uint16_t)(SEC_DESC_SELF_RELATIVE | SEC_DESC_DACL_PRESENT);
	         r->out.sd_buf = one(m, one(m, sec_desc_buf{20, sd}));
         }},
        {"set_sec_req", 40, NDR_IN,
         [](HPOOL_CTX *m, void *p) {
	         auto *r = as<struct srvsvc_NetSetFileSecurity>(p);
	         r->in.file = "f";
	         r->in.securityinformation = SECINFO_OWNER;
	         auto *sd = hpool_zero(m, struct security_descriptor);
	         sd->revision = SECURITY_DESCRIPTOR_REVISION_1;
	         sd->type = (uint16_t)(SEC_DESC_SELF_RELATIVE | SEC_DESC_DACL_PRESENT);
	         r->in.sd_buf = one(m, sec_desc_buf{20, sd});
         }},
        {"werror5_rep", 18, NDR_OUT,
         [](HPOOL_CTX *, void *p) { as<struct srvsvc_NetShareDel>(p)->out.result = W_ERROR(5); }},
};

class SrvsvcImpacket : public ::testing::TestWithParam<Case> {};

TEST_P(SrvsvcImpacket, BothWays)
{
	check_both_ways(calls, script, GetParam(), SameValues::out_half);
}

INSTANTIATE_TEST_SUITE_P(All, SrvsvcImpacket, ::testing::ValuesIn(cases));

TEST(SrvsvcImpacketReplies, CannedRepliesAreImpacketsOwn)
{
	for (const auto &c : canned_replies) {
		EXPECT_EQ(script_output(script, std::string("check ") + c.name + " " + c.hex), "ok") << c.name;
	}
}

} // namespace

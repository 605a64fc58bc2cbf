// impacket's wkst module as the independent writer and reader of the
// workstation calls: we pull what it packs to the same values, and it
// unpacks what we push to the values we gave.
#include "ndr_wkssvc/wkssvc_util.h"

#include <map>
#include <sstream>

using namespace wkssvc_test;

namespace {

std::string impacket(const std::string &args)
{
	return ndrfs_test::script_output("tests/ndr_wkssvc/impacket_wkst.py", args);
}

std::string decode(uint32_t opnum, const char *half, const Bytes &b)
{
	return impacket("decode " + std::to_string(opnum) + " " + half + " " + to_hex(b));
}

} // namespace

TEST(WkssvcImpacket, WePullWhatImpacketPacks)
{
	Mem m;
	std::map<std::string, Bytes> packed;
	std::istringstream lines(impacket("encode"));
	std::string opnum, half, data;
	while (lines >> opnum >> half >> data) {
		packed[opnum + " " + half] = hex(data.c_str());
	}
	ASSERT_EQ(packed.size(), 20u) << impacket("encode");

	auto *gi = as_record<struct wkssvc_NetWkstaGetInfo>(m.ctx, 0);
	ASSERT_EQ(wpull(m.ctx, 0, NDR_IN, packed["0 in"], gi), NDR_ERR_SUCCESS);
	EXPECT_STREQ(gi->in.server_name, "SRV");
	EXPECT_EQ(gi->in.level, 100u);
	ASSERT_EQ(wpull(m.ctx, 0, NDR_OUT, packed["0 out"], gi), NDR_ERR_SUCCESS);
	struct wkssvc_NetWkstaInfo100 *i100 = gi->out.info->info100;
	EXPECT_EQ(i100->platform_id, PLATFORM_ID_NT);
	EXPECT_STREQ(i100->server_name, "HOST");
	EXPECT_STREQ(i100->domain_name, "DOMAIN");
	EXPECT_EQ(i100->version_major, 10u);
	EXPECT_EQ(i100->version_minor, 1u);
	gi->in.level = 502;
	ASSERT_EQ(wpull(m.ctx, 0, NDR_OUT, packed["0 out502"], gi), NDR_ERR_SUCCESS);
	EXPECT_EQ(gi->out.info->info502->char_wait, 3u);
	EXPECT_EQ(gi->out.info->info502->use_512_byte_max_transfer, 9u);
	EXPECT_TRUE(W_ERROR_EQUAL(gi->out.result, WERR_ACCESS_DENIED));

	auto *eu = as_record<struct wkssvc_NetWkstaEnumUsers>(m.ctx, 2);
	ASSERT_EQ(wpull(m.ctx, 2, NDR_IN, packed["2 in"], eu), NDR_ERR_SUCCESS);
	EXPECT_EQ(eu->in.info->level, 1u);
	EXPECT_EQ(eu->in.info->ctr.user1->user1, nullptr);
	EXPECT_EQ(eu->in.prefmaxlen, 0xffffffffu);
	EXPECT_EQ(eu->in.resume_handle, nullptr);

	auto *ug = as_record<struct wkssvc_NetrUseGetInfo>(m.ctx, 9);
	ug->in.level = 2;
	ASSERT_EQ(wpull(m.ctx, 9, NDR_OUT, packed["9 out"], ug), NDR_ERR_SUCCESS);
	struct wkssvc_NetrUseInfo2 *u2 = ug->out.ctr->info2;
	EXPECT_STREQ(u2->local, "X:");
	EXPECT_STREQ(u2->remote, "\\\\h\\s");
	EXPECT_EQ(u2->password, nullptr);
	EXPECT_EQ(u2->asg_type, 2u);
	EXPECT_EQ(u2->use_count, 4u);
	EXPECT_STREQ(u2->user_name, "user");
	EXPECT_STREQ(u2->domain_name, "dom");

	auto *ud = as_record<struct wkssvc_NetrUseDel>(m.ctx, 10);
	ASSERT_EQ(wpull(m.ctx, 10, NDR_IN, packed["10 in"], ud), NDR_ERR_SUCCESS);
	EXPECT_STREQ(ud->in.use_name, "X:");
	EXPECT_EQ(ud->in.force_cond, 2u);

	auto *st = as_record<struct wkssvc_NetrWorkstationStatisticsGet>(m.ctx, 13);
	ASSERT_EQ(wpull(m.ctx, 13, NDR_OUT, packed["13 out"], st), NDR_ERR_SUCCESS);
	ASSERT_NE(*st->out.info, nullptr);
	EXPECT_EQ((*st->out.info)->unknown1, 0x0102030405060708ull);
	EXPECT_EQ((*st->out.info)->unknown2, 77u);
	EXPECT_EQ((*st->out.info)->unknown14, 40u);

	auto *ji = as_record<struct wkssvc_NetrGetJoinInformation>(m.ctx, 20);
	ASSERT_EQ(wpull(m.ctx, 20, NDR_OUT, packed["20 out"], ji), NDR_ERR_SUCCESS);
	EXPECT_STREQ(*ji->out.name_buffer, "WORKGROUP");
	EXPECT_EQ(*ji->out.name_type, NET_SETUP_WORKGROUP_NAME);

	auto *jd = as_record<struct wkssvc_NetrJoinDomain2>(m.ctx, 22);
	ASSERT_EQ(wpull(m.ctx, 22, NDR_IN, packed["22 in"], jd), NDR_ERR_SUCCESS);
	EXPECT_STREQ(jd->in.domain_name, "DOM");
	EXPECT_EQ(jd->in.account_ou, nullptr);
	EXPECT_STREQ(jd->in.admin_account, "admin");
	ASSERT_NE(jd->in.encrypted_password, nullptr);
	EXPECT_EQ(jd->in.encrypted_password->data[255], 255);
	EXPECT_EQ(jd->in.encrypted_password->data[256], 0);
	EXPECT_EQ(jd->in.join_flags, 0x23u);

	auto *vn = as_record<struct wkssvc_NetrValidateName2>(m.ctx, 25);
	ASSERT_EQ(wpull(m.ctx, 25, NDR_IN, packed["25 in"], vn), NDR_ERR_SUCCESS);
	EXPECT_STREQ(vn->in.server_name, "SRV");
	EXPECT_STREQ(vn->in.name, "ab");
	EXPECT_EQ(vn->in.EncryptedPassword, nullptr);
	EXPECT_EQ(vn->in.name_type, NetSetupMachine);

	auto *cn = as_record<struct wkssvc_NetrEnumerateComputerNames>(m.ctx, 30);
	ASSERT_EQ(wpull(m.ctx, 30, NDR_IN, packed["30 in"], cn), NDR_ERR_SUCCESS);
	EXPECT_EQ(cn->in.name_type, NetAllComputerNames);

	auto *te = as_record<struct wkssvc_NetWkstaTransportEnum>(m.ctx, 5);
	ASSERT_EQ(wpull(m.ctx, 5, NDR_OUT, packed["5 out"], te), NDR_ERR_SUCCESS);
	ASSERT_EQ(te->out.info->ctr.ctr0->count, 1u);
	struct wkssvc_NetWkstaTransportInfo0 *t0 = &te->out.info->ctr.ctr0->array[0];
	EXPECT_EQ(t0->quality_of_service, 7u);
	EXPECT_EQ(t0->vc_count, 2u);
	EXPECT_STREQ(t0->name, "\\Device\\NetBT");
	EXPECT_STREQ(t0->address, "001122334455");
	EXPECT_EQ(t0->wan_link, 1u);
	EXPECT_EQ(*te->out.total_entries, 1u);

	auto *ta = as_record<struct wkssvc_NetrWkstaTransportAdd>(m.ctx, 6);
	ASSERT_EQ(wpull(m.ctx, 6, NDR_IN, packed["6 in"], ta), NDR_ERR_SUCCESS);
	EXPECT_STREQ(ta->in.info0->name, "T");
	EXPECT_EQ(ta->in.info0->address, nullptr);
	EXPECT_EQ(ta->in.info0->wan_link, 3u);
	ASSERT_NE(ta->in.parm_err, nullptr);
	EXPECT_EQ(*ta->in.parm_err, 9u);

	auto *ua = as_record<struct wkssvc_NetrUseAdd>(m.ctx, 8);
	ASSERT_EQ(wpull(m.ctx, 8, NDR_IN, packed["8 in"], ua), NDR_ERR_SUCCESS);
	EXPECT_EQ(ua->in.level, 1u);
	EXPECT_STREQ(ua->in.ctr->info1->local, "Y:");
	EXPECT_STREQ(ua->in.ctr->info1->password, "pw");
	EXPECT_EQ(ua->in.parm_err, nullptr);

	auto *ue = as_record<struct wkssvc_NetrUseEnum>(m.ctx, 11);
	ASSERT_EQ(wpull(m.ctx, 11, NDR_IN, packed["11 in"], ue), NDR_ERR_SUCCESS);
	EXPECT_EQ(ue->in.info->level, 1u);
	EXPECT_EQ(ue->in.info->ctr.ctr1->array, nullptr);
	EXPECT_EQ(ue->in.prefmaxlen, 4096u);
	EXPECT_EQ(*ue->in.resume_handle, 5u);

	auto *uj = as_record<struct wkssvc_NetrUnjoinDomain2>(m.ctx, 23);
	ASSERT_EQ(wpull(m.ctx, 23, NDR_IN, packed["23 in"], uj), NDR_ERR_SUCCESS);
	EXPECT_STREQ(uj->in.account, "admin");
	EXPECT_EQ(uj->in.encrypted_password, nullptr);
	EXPECT_EQ(uj->in.unjoin_flags, (uint32_t)WKSSVC_JOIN_FLAGS_ACCOUNT_DELETE);

	auto *rn = as_record<struct wkssvc_NetrRenameMachineInDomain2>(m.ctx, 24);
	ASSERT_EQ(wpull(m.ctx, 24, NDR_IN, packed["24 in"], rn), NDR_ERR_SUCCESS);
	EXPECT_STREQ(rn->in.NewMachineName, "NEWNAME");
	EXPECT_EQ(rn->in.RenameOptions, (uint32_t)WKSSVC_JOIN_FLAGS_ACCOUNT_CREATE);

	// the three name calls share their shape: only the name differs
	auto *an = as_record<struct wkssvc_NetrAddAlternateComputerName>(m.ctx, 27);
	ASSERT_EQ(wpull(m.ctx, 27, NDR_IN, packed["27 in"], an), NDR_ERR_SUCCESS);
	EXPECT_STREQ(an->in.NewAlternateMachineName, "ALT27");
	EXPECT_STREQ(an->in.Account, "acct");
	EXPECT_EQ(an->in.EncryptedPassword->data[523], 27);
	auto *rm = as_record<struct wkssvc_NetrRemoveAlternateComputerName>(m.ctx, 28);
	ASSERT_EQ(wpull(m.ctx, 28, NDR_IN, packed["28 in"], rm), NDR_ERR_SUCCESS);
	EXPECT_STREQ(rm->in.AlternateMachineNameToRemove, "ALT28");
	auto *sp = as_record<struct wkssvc_NetrSetPrimaryComputername>(m.ctx, 29);
	ASSERT_EQ(wpull(m.ctx, 29, NDR_IN, packed["29 in"], sp), NDR_ERR_SUCCESS);
	EXPECT_STREQ(sp->in.primary_name, "ALT29");
	EXPECT_EQ(sp->in.EncryptedPassword->data[0], 29);
}

TEST(WkssvcImpacket, ImpacketUnpacksWhatWePush)
{
	Mem m;
	struct wkssvc_NetWkstaInfo100 i100 = {PLATFORM_ID_NT, "HOST", "DOM", 6, 3};
	union wkssvc_NetWkstaInfo u;
	u.info100 = &i100;
	struct wkssvc_NetWkstaGetInfo gi = {};
	gi.in.level = 100;
	gi.out.info = &u;
	gi.out.result = WERR_OK;
	EXPECT_EQ(decode(0, "out", wpush(m.ctx, 0, NDR_OUT, &gi)),
	          "tag=100 platform=500 name=HOST domain=DOM ver=6.3 err=0");

	struct wkssvc_NetrWkstaUserInfo1 users[2] = {{"alice", "D1", nullptr, "S"}, {"bob", "D2", "O", nullptr}};
	struct wkssvc_NetWkstaEnumUsersCtr1 ctr1 = {2, users};
	struct wkssvc_NetWkstaEnumUsersInfo info;
	info.level = 1;
	info.ctr.user1 = &ctr1;
	uint32_t total = 2;
	struct wkssvc_NetWkstaEnumUsers eu = {};
	eu.out.info = &info;
	eu.out.entries_read = &total;
	eu.out.result = WERR_MORE_DATA;
	EXPECT_EQ(decode(2, "out", wpush(m.ctx, 2, NDR_OUT, &eu)),
	          "level=1 read=2 users=alice@D1,bob@D2 total=2 err=234");

	struct wkssvc_PasswordBuffer pb;
	for (int i = 0; i < 524; i++) {
		pb.data[i] = (uint8_t)(0xf0 + i);
	}
	struct wkssvc_NetrJoinDomain2 jd = {};
	jd.in.domain_name = "EXAMPLE";
	jd.in.admin_account = "Administrator";
	jd.in.encrypted_password = &pb;
	jd.in.join_flags = WKSSVC_JOIN_FLAGS_JOIN_TYPE | WKSSVC_JOIN_FLAGS_ACCOUNT_CREATE;
	EXPECT_EQ(decode(22, "in", wpush(m.ctx, 22, NDR_IN, &jd)),
	          "domain=EXAMPLE account=Administrator pw=f0f1f2f3 flags=0x3");

	struct lsa_String names[2] = {{0, 0, "HOST"}, {0, 0, "HOST.example.com"}};
	struct wkssvc_ComputerNamesCtr cn = {2, names};
	struct wkssvc_ComputerNamesCtr *cnp = &cn;
	struct wkssvc_NetrEnumerateComputerNames ec = {};
	ec.out.ctr = &cnp;
	ec.out.result = WERR_OK;
	EXPECT_EQ(decode(30, "out", wpush(m.ctx, 30, NDR_OUT, &ec)), "count=2 names=HOST,HOST.example.com err=0");

	struct wkssvc_NetrWorkstationStatistics stats;
	memset(&stats, 0, sizeof(stats));
	stats.unknown1 = 1234567890123ull;
	stats.unknown2 = 42;
	stats.unknown14 = 7;
	struct wkssvc_NetrWorkstationStatistics *sp = &stats;
	struct wkssvc_NetrWorkstationStatisticsGet sg = {};
	sg.out.info = &sp;
	EXPECT_EQ(decode(13, "out", wpush(m.ctx, 13, NDR_OUT, &sg)), "start=1234567890123 received=42 denied=7");

	struct wkssvc_NetWkstaTransportInfo0 ts[2] = {{1, 2, "\\Device\\A", "AA", 0}, {3, 4, "B", nullptr, 1}};
	struct wkssvc_NetWkstaTransportCtr0 tctr = {2, ts};
	struct wkssvc_NetWkstaTransportInfo tinfo;
	tinfo.level = 0;
	tinfo.ctr.ctr0 = &tctr;
	uint32_t ttotal = 2;
	struct wkssvc_NetWkstaTransportEnum te = {};
	te.out.info = &tinfo;
	te.out.total_entries = &ttotal;
	EXPECT_EQ(decode(5, "out", wpush(m.ctx, 5, NDR_OUT, &te)), "1:2:\\Device\\A:AA:0 3:4:B:-:1");

	struct wkssvc_NetrAddAlternateComputerName an = {};
	an.in.NewAlternateMachineName = "SECOND";
	an.in.Account = "EXAMPLE\\admin";
	an.in.EncryptedPassword = &pb;
	an.in.Reserved = 0;
	EXPECT_EQ(decode(27, "in", wpush(m.ctx, 27, NDR_IN, &an)),
	          "name=SECOND account=EXAMPLE\\admin pw=f0f1 reserved=0");
	struct wkssvc_NetrSetPrimaryComputername spn = {};
	spn.in.primary_name = "PRIMARY";
	spn.in.Reserved = 0;
	EXPECT_EQ(decode(29, "in", wpush(m.ctx, 29, NDR_IN, &spn)), "name=PRIMARY account=- pw=- reserved=0");
}

// impacket's lsad, lsat, dssp and bkrp modules as the independent reader
// and writer of our call halves, under NDR and NDR64: what we push they
// unpack with the fields we set, what they pack we pull.
#include "ndr_lsa/lsa_util.h"

using namespace lsa_test;

namespace {

std::string impacket(const std::string &args)
{
	std::string cmd = "/usr/bin/python3 " KORVI_SOURCE_DIR "/tests/ndr_lsa/impacket_lsa.py " + args + " 2>&1";
	std::string out = run_command(cmd);
	while (!out.empty() && out.back() == '\n') {
		out.pop_back();
	}
	return out;
}

const char *syntax(uint32_t flags)
{
	return (flags & NDR_FLAG_NDR64) ? " ndr64" : "";
}

} // namespace

TEST(LsaImpacket, ImpacketUnpacksWhatWePush)
{
	for (uint32_t flags : {0u, (uint32_t)NDR_FLAG_NDR64}) {
		SCOPED_TRACE(flags ? "NDR64" : "NDR");
		Mem m;
		struct policy_handle h = handle();
		struct dom_sid s[2] = {sid("S-1-5-21-1-2-3-1000"), sid("S-1-5-32-544")};
		struct lsa_SidPtr ptrs[2] = {{&s[0]}, {&s[1]}};
		struct lsa_SidArray sids = {2, ptrs};
		struct lsa_TransNameArray names = {0, nullptr};
		uint32_t count = 0;
		struct lsa_LookupSids ls = {};
		ls.in.handle = &h;
		ls.in.sids = &sids;
		ls.in.names = &names;
		ls.in.level = LSA_LOOKUP_NAMES_ALL;
		ls.in.count = &count;
		Bytes b = push_row(m.ctx, &ndr_table_lsarpc, NDR_LSA_LOOKUPSIDS, NDR_IN, &ls, nullptr, flags);
		EXPECT_EQ(impacket("decode lookupsids_req " + to_hex(b) + syntax(flags)),
		          "sids=S-1-5-21-1-2-3-1000,S-1-5-32-544 level=1 count=0");

		struct dom_sid dom = sid("S-1-5-21-1-2-3");
		struct lsa_DomainInfo di = {{0, 0, "DOM"}, &dom};
		struct lsa_RefDomainList rl = {1, &di, 32};
		struct lsa_RefDomainList *prl = &rl;
		struct lsa_TranslatedName tn[2] = {{SID_NAME_USER, {0, 0, "alice"}, 0},
		                                   {SID_NAME_ALIAS, {0, 0, "Administrators"}, 0}};
		struct lsa_TransNameArray out_names = {2, tn};
		count = 2;
		ls.out.domains = &prl;
		ls.out.names = &out_names;
		ls.out.count = &count;
		b = push_row(m.ctx, &ndr_table_lsarpc, NDR_LSA_LOOKUPSIDS, NDR_OUT, &ls, nullptr, flags);
		EXPECT_EQ(impacket("decode lookupsids_rep " + to_hex(b) + syntax(flags)),
		          "domains=DOM=S-1-5-21-1-2-3 names=alice:1:0,Administrators:4:0 mapped=2 status=0x00000000");

		struct lsa_String lnames[2] = {{0, 0, "alice"}, {0, 0, "DOM\\bob"}};
		struct lsa_TransSidArray3 sids3 = {0, nullptr};
		struct lsa_LookupNames4 ln = {};
		ln.in.num_names = 2;
		ln.in.names = lnames;
		ln.in.sids = &sids3;
		ln.in.level = LSA_LOOKUP_NAMES_ALL;
		ln.in.count = &count;
		ln.in.lookup_options = LSA_LOOKUP_OPTION_SEARCH_ISOLATED_NAMES;
		ln.in.client_revision = LSA_CLIENT_REVISION_2;
		b = push_row(m.ctx, &ndr_table_lsarpc, NDR_LSA_LOOKUPNAMES4, NDR_IN, &ln, nullptr, flags);
		EXPECT_EQ(impacket("decode lookupnames4_req " + to_hex(b) + syntax(flags)),
		          "count=2 names=alice,DOM\\bob level=1 options=0x0 revision=2");

		struct dom_sid full = sid("S-1-5-21-1-2-3-1104");
		struct lsa_TranslatedSid3 ts = {SID_NAME_USER, &full, 0, 0};
		struct lsa_TransSidArray3 out_sids = {1, &ts};
		count = 1;
		ln.out.domains = &prl;
		ln.out.sids = &out_sids;
		ln.out.count = &count;
		b = push_row(m.ctx, &ndr_table_lsarpc, NDR_LSA_LOOKUPNAMES4, NDR_OUT, &ln, nullptr, flags);
		EXPECT_EQ(impacket("decode lookupnames4_rep " + to_hex(b) + syntax(flags)),
		          "domains=DOM=S-1-5-21-1-2-3 sids=S-1-5-21-1-2-3-1104:0 mapped=1");

		struct lsa_QosInfo qos = {12, 2, 1, 0};
		struct lsa_ObjectAttribute attr = {};
		attr.len = 24;
		attr.sec_qos = &qos;
		struct lsa_OpenPolicy2 op = {};
		op.in.system_name = "\\\\srv";
		op.in.attr = &attr;
		op.in.access_mask = LSA_POLICY_LOOKUP_NAMES | LSA_POLICY_VIEW_LOCAL_INFORMATION;
		// under NDR64 impacket reads the two length words as 32 bits, where
		// our tables give them the pointer width: only NDR is compared
		if (flags == 0) {
			b = push_row(m.ctx, &ndr_table_lsarpc, NDR_LSA_OPENPOLICY2, NDR_IN, &op, nullptr, flags);
			EXPECT_EQ(impacket("decode openpolicy2_req " + to_hex(b)),
			          "server=\\\\srv len=24 qos=12:2 access=0x801");
		}

		union lsa_PolicyInformation pi;
		memset(&pi, 0, sizeof(pi));
		pi.dns.name.string = "DOM";
		pi.dns.dns_domain.string = "dom.example";
		pi.dns.dns_forest.string = "example";
		pi.dns.sid = &dom;
		union lsa_PolicyInformation *ppi = &pi;
		struct lsa_QueryInfoPolicy2 qp = {};
		qp.in.level = LSA_POLICY_INFO_DNS;
		qp.out.info = &ppi;
		b = push_row(m.ctx, &ndr_table_lsarpc, NDR_LSA_QUERYINFOPOLICY2, NDR_OUT, &qp, nullptr, flags);
		EXPECT_EQ(impacket("decode queryinfo2_rep " + to_hex(b) + syntax(flags)),
		          "name=DOM dns=dom.example forest=example sid=S-1-5-21-1-2-3");

		union dssetup_DsRoleInfo ri;
		memset(&ri, 0, sizeof(ri));
		ri.basic.role = DS_ROLE_MEMBER_SERVER;
		ri.basic.flags = DS_ROLE_PRIMARY_DOMAIN_GUID_PRESENT;
		ri.basic.domain = "DOM";
		ri.basic.dns_domain = "dom.example";
		ri.basic.forest = "example";
		struct dssetup_DsRoleGetPrimaryDomainInformation ds = {};
		ds.in.level = DS_ROLE_BASIC_INFORMATION;
		ds.out.info = &ri;
		b = push_row(m.ctx, &ndr_table_dssetup, 0, NDR_OUT, &ds, nullptr, flags);
		EXPECT_EQ(impacket("decode dssp_rep " + to_hex(b) + syntax(flags)),
		          "role=3 flags=0x1000000 flat=DOM dns=dom.example forest=example");

		struct GUID g = example_guid();
		uint8_t data_in[3] = {0xaa, 0xbb, 0xcc};
		struct bkrp_BackupKey bk = {};
		bk.in.guidActionAgent = &g;
		bk.in.data_in = data_in;
		bk.in.data_in_len = 3;
		bk.in.param = 0;
		b = push_row(m.ctx, &ndr_table_backupkey, 0, NDR_IN, &bk, nullptr, flags);
		EXPECT_EQ(impacket("decode bkrp_req " + to_hex(b) + syntax(flags)), "data=aabbcc len=3 param=0");
	}
}

TEST(LsaImpacket, WePullWhatImpacketPacks)
{
	for (uint32_t flags : {0u, (uint32_t)NDR_FLAG_NDR64}) {
		SCOPED_TRACE(flags ? "NDR64" : "NDR");
		Mem m;
		// impacket packs the elements of arrays of records in the NDR form
		// even under NDR64 (4-byte referent ids and counts): its NDR64
		// replies with such arrays are no reference
		if (flags == 0) {
			struct lsa_LookupSids r = {};
			struct lsa_RefDomainList *domains = nullptr;
			struct lsa_TransNameArray names = {};
			uint32_t count = 0;
			r.out.domains = &domains;
			r.out.names = &names;
			r.out.count = &count;
			ASSERT_EQ(pull_row(m.ctx, &ndr_table_lsarpc, NDR_LSA_LOOKUPSIDS, NDR_OUT,
			                   hex(impacket(std::string("encode lookupsids_rep") + syntax(flags)).c_str()),
			                   &r, flags),
			          NDR_ERR_SUCCESS);
			ASSERT_NE(domains, nullptr);
			EXPECT_STREQ(domains->domains[0].name.string, "DOM");
			EXPECT_EQ(domains->max_size, 32u);
			ASSERT_EQ(names.count, 2u);
			EXPECT_STREQ(names.names[0].name.string, "alice");
			EXPECT_EQ(names.names[1].sid_index, 0xffffffffu);
			EXPECT_EQ(count, 1u);
			EXPECT_EQ(NT_STATUS_V(r.out.result), 0x107u);
		}
		if (flags == 0) {
			struct lsa_LookupNames4 r = {};
			struct lsa_RefDomainList *domains = nullptr;
			struct lsa_TransSidArray3 sids = {};
			uint32_t count = 0;
			r.out.domains = &domains;
			r.out.sids = &sids;
			r.out.count = &count;
			ASSERT_EQ(
			        pull_row(m.ctx, &ndr_table_lsarpc, NDR_LSA_LOOKUPNAMES4, NDR_OUT,
			                 hex(impacket(std::string("encode lookupnames4_rep") + syntax(flags)).c_str()),
			                 &r, flags),
			        NDR_ERR_SUCCESS);
			ASSERT_EQ(sids.count, 1u);
			struct dom_sid want = sid("S-1-5-21-1-2-3-1104");
			EXPECT_TRUE(dom_sid_equal(sids.sids[0].sid, &want));
		}
		if (flags == 0) {
			struct lsa_OpenPolicy2 r = {};
			struct lsa_ObjectAttribute attr = {};
			r.in.attr = &attr;
			ASSERT_EQ(pull_row(m.ctx, &ndr_table_lsarpc, NDR_LSA_OPENPOLICY2, NDR_IN,
			                   hex(impacket(std::string("encode openpolicy2_req") + syntax(flags)).c_str()),
			                   &r, flags),
			          NDR_ERR_SUCCESS);
			EXPECT_STREQ(r.in.system_name, "\\\\srv");
			EXPECT_EQ(r.in.access_mask, 0x800u);
		}
		{
			struct dssetup_DsRoleGetPrimaryDomainInformation r = {};
			r.in.level = DS_ROLE_BASIC_INFORMATION;
			ASSERT_EQ(pull_row(m.ctx, &ndr_table_dssetup, 0, NDR_OUT,
			                   hex(impacket(std::string("encode dssp_rep") + syntax(flags)).c_str()), &r,
			                   flags),
			          NDR_ERR_SUCCESS);
			ASSERT_NE(r.out.info, nullptr);
			EXPECT_EQ(r.out.info->basic.role, DS_ROLE_MEMBER_SERVER);
			EXPECT_EQ(r.out.info->basic.flags, 0x01000001u);
			EXPECT_STREQ(r.out.info->basic.dns_domain, "dom.example");
			EXPECT_EQ(r.out.info->basic.domain_guid.time_low, 0x8a885d04u);
		}
		{
			struct bkrp_BackupKey r = {};
			uint8_t *data = nullptr;
			uint32_t len = 0;
			r.out.data_out = &data;
			r.out.data_out_len = &len;
			ASSERT_EQ(pull_row(m.ctx, &ndr_table_backupkey, 0, NDR_OUT,
			                   hex(impacket(std::string("encode bkrp_rep") + syntax(flags)).c_str()), &r,
			                   flags),
			          NDR_ERR_SUCCESS);
			ASSERT_EQ(len, 3u);
			EXPECT_EQ(data[2], 3);
		}
	}
}

// tshark's lsarpc, dssetup and efs dissectors read the requests and replies
// we synthesize: policy opens, lookups of every revision, policy and
// trusted-domain information, secrets, rights, forest trust information and
// the directory-role query; no field is "Malformed" and the values tshark
// reads are ours.
#include "ndr_lsa/lsa_util.h"

#include "common/dcerpc_capture.h"

using namespace lsa_test;

namespace {

using Capture = korvi::test::DcerpcCapture;

// The values of the fields named, every occurrence, one line per packet.
std::string fields(Capture &cap, const char *names)
{
	return cap.dissect(std::string("-T fields -E occurrence=a -E aggregator=, ") + names);
}

} // namespace

TEST(LsaTshark, LsarpcCallsDissectWithoutMalformed)
{
	Mem mem;
	Capture cap(mem.ctx, &ndr_table_lsarpc, 3344);
	struct policy_handle h = handle();
	struct dom_sid dom = sid("S-1-5-21-1-2-3");
	struct dom_sid user = sid("S-1-5-21-1-2-3-1104");
	struct lsa_DomainInfo di = {{0, 0, "DOM"}, &dom};
	struct lsa_RefDomainList rl = {1, &di, 32};
	struct lsa_RefDomainList *prl = &rl;

	struct lsa_QosInfo qos = {12, 2, 1, 0};
	struct lsa_ObjectAttribute attr = {};
	attr.len = 24;
	attr.sec_qos = &qos;
	struct lsa_OpenPolicy2 op = {};
	op.in.system_name = "\\\\srv";
	op.in.attr = &attr;
	op.in.access_mask = LSA_POLICY_LOOKUP_NAMES;
	op.out.handle = &h;
	cap.call(NDR_LSA_OPENPOLICY2, &op);

	uint16_t backslash = '\\';
	struct lsa_OpenPolicy op1 = {};
	op1.in.system_name = &backslash;
	op1.in.attr = &attr;
	op1.out.handle = &h;
	cap.call(NDR_LSA_OPENPOLICY, &op1);

	struct lsa_SidPtr ptr = {&user};
	struct lsa_SidArray sids = {1, &ptr};
	struct lsa_TranslatedName tn = {SID_NAME_USER, {0, 0, "alice"}, 0};
	struct lsa_TransNameArray names = {1, &tn};
	uint32_t count = 1;
	struct lsa_LookupSids ls = {};
	ls.in.handle = &h;
	ls.in.sids = &sids;
	ls.in.names = &names;
	ls.in.level = LSA_LOOKUP_NAMES_ALL;
	ls.in.count = &count;
	ls.out.domains = &prl;
	ls.out.names = &names;
	ls.out.count = &count;
	cap.call(NDR_LSA_LOOKUPSIDS, &ls);

	struct lsa_TranslatedName2 tn2 = {SID_NAME_USER, {0, 0, "alice"}, 0, 0};
	struct lsa_TransNameArray2 names2 = {1, &tn2};
	struct lsa_LookupSids3 ls3 = {};
	ls3.in.sids = &sids;
	ls3.in.names = &names2;
	ls3.in.level = LSA_LOOKUP_NAMES_ALL;
	ls3.in.count = &count;
	ls3.in.client_revision = LSA_CLIENT_REVISION_2;
	ls3.out.domains = &prl;
	ls3.out.names = &names2;
	ls3.out.count = &count;
	cap.call(NDR_LSA_LOOKUPSIDS3, &ls3);

	struct lsa_String lname = {0, 0, "alice"};
	struct lsa_TranslatedSid ts = {SID_NAME_USER, 1104, 0};
	struct lsa_TransSidArray tsa = {1, &ts};
	struct lsa_LookupNames ln = {};
	ln.in.handle = &h;
	ln.in.num_names = 1;
	ln.in.names = &lname;
	ln.in.sids = &tsa;
	ln.in.level = LSA_LOOKUP_NAMES_ALL;
	ln.in.count = &count;
	ln.out.domains = &prl;
	ln.out.sids = &tsa;
	ln.out.count = &count;
	cap.call(NDR_LSA_LOOKUPNAMES, &ln);

	struct lsa_TranslatedSid3 ts3 = {SID_NAME_USER, &user, 0, 0};
	struct lsa_TransSidArray3 tsa3 = {1, &ts3};
	struct lsa_LookupNames4 ln4 = {};
	ln4.in.num_names = 1;
	ln4.in.names = &lname;
	ln4.in.sids = &tsa3;
	ln4.in.level = LSA_LOOKUP_NAMES_ALL;
	ln4.in.count = &count;
	ln4.in.client_revision = LSA_CLIENT_REVISION_2;
	ln4.out.domains = &prl;
	ln4.out.sids = &tsa3;
	ln4.out.count = &count;
	cap.call(NDR_LSA_LOOKUPNAMES4, &ln4);

	union lsa_PolicyInformation pi;
	memset(&pi, 0, sizeof(pi));
	pi.account_domain.name.string = "DOM";
	pi.account_domain.sid = &dom;
	union lsa_PolicyInformation *ppi = &pi;
	struct lsa_QueryInfoPolicy qp = {};
	qp.in.handle = &h;
	qp.in.level = LSA_POLICY_INFO_ACCOUNT_DOMAIN;
	qp.out.info = &ppi;
	cap.call(NDR_LSA_QUERYINFOPOLICY, &qp);

	union lsa_PolicyInformation dns;
	memset(&dns, 0, sizeof(dns));
	dns.dns.name.string = "DOM";
	dns.dns.dns_domain.string = "dom.example";
	dns.dns.dns_forest.string = "example";
	dns.dns.sid = &dom;
	union lsa_PolicyInformation *pdns = &dns;
	struct lsa_QueryInfoPolicy2 qp2 = {};
	qp2.in.handle = &h;
	qp2.in.level = LSA_POLICY_INFO_DNS;
	qp2.out.info = &pdns;
	cap.call(NDR_LSA_QUERYINFOPOLICY2, &qp2);

	struct lsa_StringLarge right = {0, 0, "SeBackupPrivilege"};
	struct lsa_RightSet rights = {1, &right};
	struct lsa_EnumAccountRights er = {};
	er.in.handle = &h;
	er.in.sid = &user;
	er.out.rights = &rights;
	cap.call(NDR_LSA_ENUMACCOUNTRIGHTS, &er);

	uint8_t secret[4] = {1, 2, 3, 4};
	struct lsa_DATA_BUF buf = {4, 4, secret};
	struct lsa_SetSecret ss = {};
	ss.in.sec_handle = &h;
	ss.in.new_val = &buf;
	cap.call(NDR_LSA_SETSECRET, &ss);

	struct lsa_DATA_BUF_PTR bptr = {&buf};
	NTTIME t = 0x01d9000000000000ULL;
	struct lsa_QuerySecret qs = {};
	qs.in.sec_handle = &h;
	qs.in.new_val = &bptr;
	qs.in.new_mtime = &t;
	qs.out.new_val = &bptr;
	qs.out.new_mtime = &t;
	cap.call(NDR_LSA_QUERYSECRET, &qs);

	struct lsa_TrustDomainInfoInfoEx ex = {};
	ex.domain_name.string = "trusted.example";
	ex.netbios_name.string = "TRUSTED";
	ex.sid = &dom;
	ex.trust_direction = LSA_TRUST_DIRECTION_INBOUND | LSA_TRUST_DIRECTION_OUTBOUND;
	ex.trust_type = LSA_TRUST_TYPE_UPLEVEL;
	struct lsa_DomainListEx dlx = {1, &ex};
	uint32_t resume = 0;
	struct lsa_EnumTrustedDomainsEx et = {};
	et.in.handle = &h;
	et.in.resume_handle = &resume;
	et.in.max_size = 65536;
	et.out.resume_handle = &resume;
	et.out.domains = &dlx;
	cap.call(NDR_LSA_ENUMTRUSTEDDOMAINSEX, &et);

	union lsa_TrustedDomainInfo tdi;
	memset(&tdi, 0, sizeof(tdi));
	tdi.info_ex = ex;
	union lsa_TrustedDomainInfo *ptdi = &tdi;
	struct lsa_String tname = {0, 0, "trusted.example"};
	struct lsa_QueryTrustedDomainInfoByName qt = {};
	qt.in.handle = &h;
	qt.in.trusted_domain = &tname;
	qt.in.level = LSA_TRUSTED_DOMAIN_INFO_INFO_EX;
	qt.out.info = &ptdi;
	cap.call(NDR_LSA_QUERYTRUSTEDDOMAININFOBYNAME, &qt);

	struct lsa_ForestTrustRecord rec = {};
	rec.type = LSA_FOREST_TRUST_TOP_LEVEL_NAME;
	rec.forest_trust_data.top_level_name.string = "example";
	struct lsa_ForestTrustRecord *recs[1] = {&rec};
	struct lsa_ForestTrustInformation fti = {1, recs};
	struct lsa_ForestTrustInformation *pfti = &fti;
	struct lsa_lsaRQueryForestTrustInformation qf = {};
	qf.in.handle = &h;
	qf.in.trusted_domain_name = &tname;
	qf.out.forest_trust_info = &pfti;
	cap.call(NDR_LSA_LSARQUERYFORESTTRUSTINFORMATION, &qf);

	struct lsa_Close cl = {};
	cl.in.handle = &h;
	cl.out.handle = &h;
	cap.call(NDR_LSA_CLOSE, &cl);

	std::string all = cap.dissect();
	EXPECT_EQ(all.find("Malformed"), std::string::npos) << all;
	EXPECT_NE(all.find("Local Security Authority"), std::string::npos) << all;
	std::string ops = fields(cap, "-e lsarpc.opnum");
	for (const char *op : {"44", "6", "15", "76", "14", "77", "7", "46", "36", "29", "30", "50", "48", "73", "0"}) {
		EXPECT_NE(ops.find(op), std::string::npos) << op << "\n" << ops;
	}
	EXPECT_NE(all.find("S-1-5-21-1-2-3-1104"), std::string::npos);
	EXPECT_NE(all.find("alice"), std::string::npos);
	EXPECT_NE(all.find("dom.example"), std::string::npos);
	EXPECT_NE(all.find("SeBackupPrivilege"), std::string::npos);
}

TEST(LsaTshark, DssetupAndEfsDissectWithoutMalformed)
{
	Mem mem;
	{
		Capture cap(mem.ctx, &ndr_table_dssetup, 3344);
		union dssetup_DsRoleInfo ri;
		memset(&ri, 0, sizeof(ri));
		ri.basic.role = DS_ROLE_MEMBER_SERVER;
		ri.basic.flags = DS_ROLE_PRIMARY_DOMAIN_GUID_PRESENT;
		ri.basic.domain = "DOM";
		ri.basic.dns_domain = "dom.example";
		ri.basic.forest = "example";
		ri.basic.domain_guid = example_guid();
		struct dssetup_DsRoleGetPrimaryDomainInformation ds = {};
		ds.in.level = DS_ROLE_BASIC_INFORMATION;
		ds.out.info = &ri;
		cap.call(0, &ds);
		union dssetup_DsRoleInfo up;
		memset(&up, 0, sizeof(up));
		up.upgrade.upgrading = DS_ROLE_UPGRADING;
		up.upgrade.previous_role = DS_ROLE_PREVIOUS_BACKUP;
		ds.in.level = DS_ROLE_UPGRADE_STATUS;
		ds.out.info = &up;
		cap.call(0, &ds);
		struct dssetup_DsRoleCancel dc = {};
		cap.call(7, &dc);
		std::string all = cap.dissect();
		EXPECT_EQ(all.find("Malformed"), std::string::npos) << all;
		EXPECT_NE(all.find("dom.example"), std::string::npos) << all;
		EXPECT_NE(all.find("DSSETUP"), std::string::npos) << all;
	}
	{
		Capture cap(mem.ctx, &ndr_table_efs, 3344);
		struct policy_handle h = handle();
		struct EfsRpcOpenFileRaw o = {};
		o.in.FileName = "\\\\srv\\share\\f.txt";
		o.in.Flags = 1;
		o.out.pvContext = &h;
		cap.call(0, &o);
		struct EfsRpcEncryptFileSrv e = {};
		e.in.Filename = "\\\\srv\\share\\f.txt";
		cap.call(4, &e);
		std::string all = cap.dissect();
		EXPECT_EQ(all.find("Malformed"), std::string::npos) << all;
		EXPECT_NE(all.find("f.txt"), std::string::npos) << all;
	}
}

// The case tables of the account-manager calls: each case fills a call
// record and gives the request and reply bytes it must push. The unit tests
// pull every vector back; the tshark check dissects them all.
#pragma once

#include "ndr_samr/samr_util.h"

#include <cstring>
#include <functional>
#include <vector>

namespace samr_test {


inline const struct ndr_interface_call *row(uint32_t opnum)
{
	return &ndr_table_samr.calls[opnum];
}

inline void *record(HPOOL_CTX *mem, uint32_t opnum)
{
	return hpool_zero_size(mem, row(opnum)->struct_size);
}

inline Bytes push_row(HPOOL_CTX *mem, uint32_t opnum, int flags, const void *r, enum ndr_err_code *err = nullptr,
                      uint32_t ctx_flags = 0)
{
	struct ndr_push *ndr = ndr_push_init_ctx(mem);
	ndr->flags |= ctx_flags;
	enum ndr_err_code e = row(opnum)->ndr_push(ndr, flags, r);
	if (err != nullptr) {
		*err = e;
	}
	if (e != NDR_ERR_SUCCESS) {
		return {};
	}
	return Bytes(ndr->data, ndr->data + ndr->offset);
}

inline enum ndr_err_code pull_row(HPOOL_CTX *mem, uint32_t opnum, int flags, const Bytes &b, void *r,
                                  uint32_t ctx_flags = 0)
{
	struct ndr_pull *ndr = pull_over(mem, b, ctx_flags);
	enum ndr_err_code e = row(opnum)->ndr_pull(ndr, flags, r);
	if (e == NDR_ERR_SUCCESS && ndr->offset != ndr->data_size) {
		ADD_FAILURE() << row(opnum)->name << ": " << (ndr->data_size - ndr->offset) << " bytes left";
	}
	return e;
}

inline std::string print_row(HPOOL_CTX *mem, uint32_t opnum, int flags, const void *r)
{
	char *s = ndr_print_function_string(mem, row(opnum)->ndr_print, row(opnum)->name, flags, r);
	return s ? std::string(s) : std::string();
}

inline struct policy_handle handle(uint8_t b)
{
	struct policy_handle h = {};
	h.handle_type = 1;
	memset(&h.uuid, b, sizeof(h.uuid));
	return h;
}

// A handle by value as the vectors write it: type 1, then sixteen bytes.
inline std::string H(const char *b = "11")
{
	std::string s = "01000000 ";
	for (int i = 0; i < 16; i++) {
		s += b;
	}
	return s + " ";
}

inline struct dom_sid sid4()
{
	struct dom_sid s = {};
	s.sid_rev_num = 1;
	s.num_auths = 4;
	s.id_auth[5] = 5;
	s.sub_auths[0] = 21;
	s.sub_auths[1] = 1;
	s.sub_auths[2] = 2;
	s.sub_auths[3] = 3;
	return s;
}
inline const char *SID4 = "04000000 01 04 000000000005 15000000 01000000 02000000 03000000";

// Storage that outlives the fill of a case.
struct Store {
	struct policy_handle h1 = handle(0x11), h2 = handle(0x22);
	uint32_t u1 = 0, u2 = 0, u3 = 0;
	struct dom_sid sid = sid4();
	struct dom_sid *psid = &sid;
	struct lsa_String name = {0, 0, "ab"};
	struct samr_SamEntry entries[2] = {{1, {0, 0, "x"}}, {2, {0, 0, nullptr}}};
	struct samr_SamArray sam = {2, entries};
	struct samr_SamArray *psam = &sam;
	uint32_t ids[2] = {1000, 1001};
	struct samr_Ids rids = {2, ids};
	union samr_DomainInfo dom = {};
	union samr_DomainInfo *pdom = &dom;
	union samr_UserInfo user = {};
	union samr_UserInfo *puser = &user;
	union samr_DispInfo disp = {};
	union samr_GroupInfo group = {};
	union samr_GroupInfo *pgroup = &group;
	union samr_AliasInfo alias = {};
	union samr_AliasInfo *palias = &alias;
	struct samr_PwInfo pw = {7, 1};
	struct samr_Password hash[6];
	struct samr_CryptPassword crypt[3];
	struct lsa_SidPtr sidptrs[1] = {{&sid}};
	struct lsa_SidArray sids = {1, sidptrs};
	struct samr_RidWithAttribute rwa[1] = {{513, 7}};
	struct samr_RidWithAttributeArray rwarr = {1, rwa};
	struct samr_RidWithAttributeArray *prwarr = &rwarr;
	struct samr_DomInfo1 dominfo1 = {};
	struct samr_DomInfo1 *pdominfo1 = nullptr;
	struct userPwdChangeFailureInformation *preject = nullptr;
	union samr_ConnectInfo cin = {}, cout = {};
	void *none = nullptr;
	Store()
	{
		for (int i = 0; i < 6; i++) {
			memset(hash[i].hash, 0xa0 + i, 16);
		}
		for (int i = 0; i < 3; i++) {
			memset(crypt[i].data, 0xc0 + i, 516);
		}
	}
};

struct CallCase {
	uint32_t opnum;
	const char *what;
	std::function<void(void *, Store &)> fill;
	std::string in; // empty: not compared byte for byte
	std::string out;
};

template <typename T>
std::function<void(void *, Store &)> F(std::function<void(T &, Store &)> f)
{
	return [f](void *r, Store &s) { f(*(T *)r, s); };
}

inline std::vector<CallCase> connect_domain_cases()
{
	std::string h = H(), h2 = H("22");
	return {
	        {0, "Connect without a system name", F<samr_Connect>([](auto &r, Store &s) {
		         r.in.access_mask = SAMR_ACCESS_CONNECT_TO_SERVER;
		         r.out.connect_handle = &s.h1;
	         }),
	         "00000000 01000000", (h + "00000000")},
	        {0, "Connect with its single unit, padded to the mask", F<samr_Connect>([](auto &r, Store &s) {
		         static uint16_t unit = 0x5c;
		         r.in.system_name = &unit;
		         r.in.access_mask = 0x30;
		         r.out.connect_handle = &s.h1;
	         }),
	         "00000200 5c00 0000 30000000", ""},
	        {1, "Close", F<samr_Close>([](auto &r, Store &s) {
		         r.in.handle = &s.h1;
		         r.out.handle = &s.h2;
	         }),
	         h.c_str(), (h2 + "00000000")},
	        {3, "QuerySecurity without a descriptor", F<samr_QuerySecurity>([](auto &r, Store &s) {
		         static struct sec_desc_buf *none = nullptr;
		         r.in.handle = &s.h1;
		         r.in.sec_info = SECINFO_DACL;
		         r.out.sdbuf = &none;
	         }),
	         (h + "04000000"), "00000000 00000000"},
	        {4, "Shutdown", F<samr_Shutdown>([](auto &r, Store &s) { r.in.connect_handle = &s.h1; }), h.c_str(),
	         "00000000"},
	        {5, "LookupDomain with a SID", F<samr_LookupDomain>([](auto &r, Store &s) {
		         r.in.connect_handle = &s.h1;
		         r.in.domain_name = &s.name;
		         r.out.sid = &s.psid;
	         }),
	         (h + "0400 0400 00000200 02000000 00000000 02000000 6100 6200"),
	         (std::string("00000200 ") + SID4 + " 00000000")},
	        {6, "EnumDomains: the resume handle first in both halves", F<samr_EnumDomains>([](auto &r, Store &s) {
		         s.u1 = 7;
		         s.u2 = 2;
		         r.in.connect_handle = &s.h1;
		         r.in.resume_handle = &s.u1;
		         r.in.buf_size = 0x100;
		         r.out.resume_handle = &s.u1;
		         r.out.sam = &s.psam;
		         r.out.num_entries = &s.u2;
	         }),
	         (h + "07000000 00010000"),
	         "07000000 00000200 02000000 04000200 02000000 01000000 0200 0200 08000200 02000000 0000 0000 "
	         "00000000 01000000 00000000 01000000 7800 0000 02000000 00000000"},
	        {7, "OpenDomain", F<samr_OpenDomain>([](auto &r, Store &s) {
		         r.in.connect_handle = &s.h1;
		         r.in.access_mask = SAMR_DOMAIN_ACCESS_OPEN_ACCOUNT;
		         r.in.sid = &s.sid;
		         r.out.domain_handle = &s.h2;
	         }),
	         (h + "00020000 " + SID4), (h2 + "00000000")},
	        {8, "QueryDomainInfo level 1: scalars only", F<samr_QueryDomainInfo>([](auto &r, Store &s) {
		         s.dom.info1 = {7, 24, DOMAIN_PASSWORD_COMPLEX, -1, 0};
		         r.in.domain_handle = &s.h1;
		         r.in.level = DomainPasswordInformation;
		         r.out.info = &s.pdom;
	         }),
	         (h + "0100"), "00000200 0100 0000 0700 1800 01000000 ffffffff ffffffff 00000000 00000000 00000000"},
	        {8, "QueryDomainInfo level 8: a hyper at an 8-byte boundary",
	         F<samr_QueryDomainInfo>([](auto &r, Store &s) {
		         s.dom.info8 = {0x0102030405060708ULL, 9};
		         r.in.domain_handle = &s.h1;
		         r.in.level = DomainModifiedInformation;
		         r.out.info = &s.pdom;
	         }),
	         "", "00000200 0800 0000 0807060504030201 0900000000000000 00000000"},
	        {8, "QueryDomainInfo level 2: the counter is a udlong at 4",
	         F<samr_QueryDomainInfo>([](auto &r, Store &s) {
		         memset(&s.dom.general, 0, sizeof(s.dom.general));
		         s.dom.general.sequence_num = 0x0102030405060708ULL;
		         s.dom.general.role = SAMR_ROLE_DOMAIN_PDC;
		         r.in.domain_handle = &s.h1;
		         r.in.level = DomainGeneralInformation;
		         r.out.info = &s.pdom;
	         }),
	         "",
	         "00000200 0200 0000 0000000000000000 00000000 00000000 00000000 00000000 00000000 00000000 "
	         "08070605 04030201 00000000 03000000 00000000 00000000 00000000 00000000 00000000"},
	        {8, "QueryDomainInfo level 11: the strings after the lockout values",
	         F<samr_QueryDomainInfo>([](auto &r, Store &s) {
		         memset(&s.dom.general2, 0, sizeof(s.dom.general2));
		         s.dom.general2.general.domain_name.string = "D";
		         s.dom.general2.lockout_threshold = 5;
		         r.in.domain_handle = &s.h1;
		         r.in.level = DomainGeneralInformation2;
		         r.out.info = &s.pdom;
	         }),
	         "",
	         "00000200 0b00 0000 0000000000000000 0000 0000 00000000 0200 0200 04000200 0000 0000 00000000 "
	         "0000000000000000 00000000 00000000 00000000 00000000 00000000 00000000 "
	         "0000000000000000 0000000000000000 0500 0000 01000000 00000000 01000000 4400 0000 00000000"},
	        {9, "SetDomainInfo level 12", F<samr_SetDomainInfo>([](auto &r, Store &s) {
		         s.dom.info12 = {1, 2, 3};
		         r.in.domain_handle = &s.h1;
		         r.in.level = DomainLockoutInformation;
		         r.in.info = &s.dom;
	         }),
	         (h + "0c00 0c00 0100000000000000 0200000000000000 0300"), "00000000"},
	};
}

inline std::vector<CallCase> creation_lookup_cases()
{
	std::string h = H(), h2 = H("22");
	return {
	        {10, "CreateDomainGroup", F<samr_CreateDomainGroup>([](auto &r, Store &s) {
		         s.u1 = 1100;
		         r.in.domain_handle = &s.h1;
		         r.in.name = &s.name;
		         r.in.access_mask = SAMR_GROUP_ACCESS_LOOKUP_INFO;
		         r.out.group_handle = &s.h2;
		         r.out.rid = &s.u1;
	         }),
	         (h + "0400 0400 00000200 02000000 00000000 02000000 6100 6200 01000000"), (h2 + "4c040000 00000000")},
	        {13, "EnumDomainUsers: flags between the resume handle and the size",
	         F<samr_EnumDomainUsers>([](auto &r, Store &s) {
		         static struct samr_SamArray *none = nullptr;
		         r.in.domain_handle = &s.h1;
		         r.in.resume_handle = &s.u1;
		         r.in.acct_flags = ACB_NORMAL;
		         r.in.max_size = 0xffff;
		         r.out.resume_handle = &s.u1;
		         r.out.sam = &none;
		         r.out.num_entries = &s.u2;
	         }),
	         (h + "00000000 10000000 ffff0000"), "00000000 00000000 00000000 00000000"},
	        {16, "GetAliasMembership", F<samr_GetAliasMembership>([](auto &r, Store &s) {
		         r.in.domain_handle = &s.h1;
		         r.in.sids = &s.sids;
		         r.out.rids = &s.rids;
	         }),
	         (h + "01000000 00000200 01000000 04000200 " + SID4),
	         "02000000 00000200 02000000 e8030000 e9030000 00000000"},
	        {17, "LookupNames with no names: size 1000, length 0", F<samr_LookupNames>([](auto &r, Store &s) {
		         r.in.domain_handle = &s.h1;
		         r.in.num_names = 0;
		         r.in.names = &s.name;
		         r.out.rids = &s.rids;
		         r.out.types = &s.rids;
	         }),
	         (h + "00000000 e8030000 00000000 00000000"), ""},
	        {17, "LookupNames: string headers, then the characters", F<samr_LookupNames>([](auto &r, Store &s) {
		         static struct lsa_String names[2] = {{0, 0, "ab"}, {0, 0, "c"}};
		         r.in.domain_handle = &s.h1;
		         r.in.num_names = 2;
		         r.in.names = names;
		         r.out.rids = &s.rids;
		         r.out.types = &s.rids;
	         }),
	         (h + "02000000 e8030000 00000000 02000000 0400 0400 00000200 0200 0200 04000200 "
	              "02000000 00000000 02000000 6100 6200 01000000 00000000 01000000 6300")
	                 .c_str(),
	         ""},
	        {18, "LookupRids", F<samr_LookupRids>([](auto &r, Store &s) {
		         static struct lsa_String n[1] = {{0, 0, "u"}};
		         static struct lsa_Strings names = {1, n};
		         r.in.domain_handle = &s.h1;
		         r.in.num_rids = 2;
		         r.in.rids = s.ids;
		         r.out.names = &names;
		         r.out.types = &s.rids;
	         }),
	         (h + "02000000 e8030000 00000000 02000000 e8030000 e9030000"),
	         "01000000 00000200 01000000 0200 0200 04000200 01000000 00000000 01000000 7500 0000 "
	         "02000000 08000200 02000000 e8030000 e9030000 00000000"},
	};
}

inline std::vector<CallCase> group_alias_user_cases()
{
	std::string h = H(), h2 = H("22");
	return {
	        {19, "OpenGroup: 28 and 24 bytes", F<samr_OpenGroup>([](auto &r, Store &s) {
		         r.in.domain_handle = &s.h1;
		         r.in.access_mask = 1;
		         r.in.rid = 512;
		         r.out.group_handle = &s.h2;
	         }),
	         (h + "01000000 00020000"), (h2 + "00000000")},
	        {20, "QueryGroupInfo without information: 22 and 8 bytes",
	         F<samr_QueryGroupInfo>([](auto &r, Store &s) {
		         static union samr_GroupInfo *none = nullptr;
		         r.in.group_handle = &s.h1;
		         r.in.level = GROUPINFOALL;
		         r.out.info = &none;
	         }),
	         (h + "0100"), "00000000 00000000"},
	        {20, "QueryGroupInfo level 5 has the layout of level 1", F<samr_QueryGroupInfo>([](auto &r, Store &s) {
		         s.group.all2 = {{0, 0, "g"}, 7, 2, {0, 0, nullptr}};
		         r.in.group_handle = &s.h1;
		         r.in.level = GROUPINFOALL2;
		         r.out.info = &s.pgroup;
	         }),
	         "",
	         "00000200 0500 0000 0200 0200 04000200 07000000 02000000 0000 0000 00000000 "
	         "01000000 00000000 01000000 6700 0000 00000000"},
	        {21, "SetGroupInfo level 3: attributes only", F<samr_SetGroupInfo>([](auto &r, Store &s) {
		         s.group.attributes.attributes = 7;
		         r.in.group_handle = &s.h1;
		         r.in.level = GROUPINFOATTRIBUTES;
		         r.in.info = &s.group;
	         }),
	         (h + "0300 0300 07000000"), "00000000"},
	        {22, "AddGroupMember", F<samr_AddGroupMember>([](auto &r, Store &s) {
		         r.in.group_handle = &s.h1;
		         r.in.rid = 1000;
		         r.in.flags = 7;
	         }),
	         (h + "e8030000 07000000"), "00000000"},
	        {23, "DeleteDomainGroup: the handle both ways", F<samr_DeleteDomainGroup>([](auto &r, Store &s) {
		         r.in.group_handle = &s.h1;
		         r.out.group_handle = &s.h2;
	         }),
	         h.c_str(), (h2 + "00000000")},
	        {25, "QueryGroupMember: two parallel lists", F<samr_QueryGroupMember>([](auto &r, Store &s) {
		         static uint32_t rids[2] = {1, 2};
		         static uint32_t attrs[2] = {7, 3};
		         static struct samr_RidAttrArray a = {2, rids, attrs};
		         static struct samr_RidAttrArray *pa = &a;
		         r.in.group_handle = &s.h1;
		         r.out.rids = &pa;
	         }),
	         h.c_str(),
	         "00000200 02000000 04000200 08000200 02000000 01000000 02000000 02000000 07000000 03000000 00000000"},
	        {28, "QueryAliasInfo level 2: a bare string", F<samr_QueryAliasInfo>([](auto &r, Store &s) {
		         s.alias.name = {0, 0, "al"};
		         r.in.alias_handle = &s.h1;
		         r.in.level = ALIASINFONAME;
		         r.out.info = &s.palias;
	         }),
	         (h + "0200"), "00000200 0200 0000 0400 0400 04000200 02000000 00000000 02000000 6100 6c00 00000000"},
	        {31, "AddAliasMember: the SID behind its count", F<samr_AddAliasMember>([](auto &r, Store &s) {
		         r.in.alias_handle = &s.h1;
		         r.in.sid = &s.sid;
	         }),
	         (h + SID4), "00000000"},
	        {33, "GetMembersInAlias: the list record always", F<samr_GetMembersInAlias>([](auto &r, Store &s) {
		         static struct lsa_SidArray empty = {0, nullptr};
		         r.in.alias_handle = &s.h1;
		         r.out.sids = &empty;
	         }),
	         h.c_str(), "00000000 00000000 00000000"},
	        {34, "OpenUser", F<samr_OpenUser>([](auto &r, Store &s) {
		         r.in.domain_handle = &s.h1;
		         r.in.access_mask = SAMR_USER_ACCESS_GET_ATTRIBUTES;
		         r.in.rid = 1000;
		         r.out.user_handle = &s.h2;
	         }),
	         (h + "10000000 e8030000"), (h2 + "00000000")},
	        {36, "QueryUserInfo level 16", F<samr_QueryUserInfo>([](auto &r, Store &s) {
		         s.user.info16.acct_flags = ACB_NORMAL | ACB_PWNOEXP;
		         r.in.user_handle = &s.h1;
		         r.in.level = UserControlInformation;
		         r.out.info = &s.puser;
	         }),
	         (h + "1000"), "00000200 1000 0000 10020000 00000000"},
	        {37, "SetUserInfo level 24: 517 bytes after the level", F<samr_SetUserInfo>([](auto &r, Store &s) {
		         s.user.info24.password = s.crypt[0];
		         s.user.info24.password_expired = 1;
		         r.in.user_handle = &s.h1;
		         r.in.level = UserInternal5Information;
		         r.in.info = &s.user;
	         }),
	         "", "00000000"},
	        {38, "ChangePasswordUser with none of the six", F<samr_ChangePasswordUser>([](auto &r, Store &s) {
		         r.in.user_handle = &s.h1;
		         r.in.lm_present = 1;
		         r.in.cross2_present = 1;
	         }),
	         (h + "01000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 01000000 00000000")
	                 .c_str(),
	         "00000000"},
	        {39, "GetGroupsForUser", F<samr_GetGroupsForUser>([](auto &r, Store &s) {
		         r.in.user_handle = &s.h1;
		         r.out.rids = &s.prwarr;
	         }),
	         h.c_str(), "00000200 01000000 04000200 01000000 01020000 07000000 00000000"},
	        {40, "QueryDisplayInfo: 36-byte request", F<samr_QueryDisplayInfo>([](auto &r, Store &s) {
		         static struct samr_DispEntryAscii e = {3, {0, 0, "ab"}};
		         s.disp.info5 = {1, &e};
		         s.u1 = 100;
		         s.u2 = 10;
		         r.in.domain_handle = &s.h1;
		         r.in.level = 5;
		         r.in.start_idx = 1;
		         r.in.max_entries = 2;
		         r.in.buf_size = 3;
		         r.out.total_size = &s.u1;
		         r.out.returned_size = &s.u2;
		         r.out.info = &s.disp;
	         }),
	         (h + "0500 0000 01000000 02000000 03000000"),
	         "64000000 0a000000 0500 0000 01000000 00000200 01000000 03000000 0200 0300 04000200 "
	         "03000000 00000000 02000000 6162 0000 00000000"},
	        {41, "GetDisplayEnumerationIndex: 8-byte reply",
	         F<samr_GetDisplayEnumerationIndex>([](auto &r, Store &s) {
		         s.u1 = 4;
		         r.in.domain_handle = &s.h1;
		         r.in.level = 1;
		         r.in.name = &s.name;
		         r.out.idx = &s.u1;
	         }),
	         (h + "0100 0000 0400 0400 00000200 02000000 00000000 02000000 6100 6200"), "04000000 00000000"},
	        {44, "GetUserPwInfo: 12-byte reply", F<samr_GetUserPwInfo>([](auto &r, Store &s) {
		         r.in.user_handle = &s.h1;
		         r.out.info = &s.pw;
	         }),
	         h.c_str(), "0700 0000 01000000 00000000"},
	        {45, "RemoveMemberFromForeignDomain", F<samr_RemoveMemberFromForeignDomain>([](auto &r, Store &s) {
		         r.in.domain_handle = &s.h1;
		         r.in.sid = &s.sid;
	         }),
	         (h + SID4), "00000000"},
	};
}

inline std::vector<CallCase> later_revision_cases()
{
	std::string h = H(), h2 = H("22");
	return {
	        {50, "CreateUser2", F<samr_CreateUser2>([](auto &r, Store &s) {
		         s.u1 = 0x1f;
		         s.u2 = 1105;
		         r.in.domain_handle = &s.h1;
		         r.in.account_name = &s.name;
		         r.in.acct_flags = ACB_WSTRUST;
		         r.in.access_mask = 0x1f;
		         r.out.user_handle = &s.h2;
		         r.out.access_granted = &s.u1;
		         r.out.rid = &s.u2;
	         }),
	         (h + "0400 0400 00000200 02000000 00000000 02000000 6100 6200 80000000 1f000000"),
	         (h2 + "1f000000 51040000 00000000")},
	        {52, "AddMultipleMembersToAlias with no SIDs", F<samr_AddMultipleMembersToAlias>([](auto &r, Store &s) {
		         static struct lsa_SidArray empty = {0, nullptr};
		         r.in.alias_handle = &s.h1;
		         r.in.sids = &empty;
	         }),
	         (h + "00000000 00000000"), "00000000"},
	        {54, "OemChangePasswordUser2", F<samr_OemChangePasswordUser2>([](auto &r, Store &s) {
		         static struct lsa_AsciiString acct = {0, 0, "ab"};
		         r.in.account = &acct;
		         r.in.hash = &s.hash[0];
	         }),
	         ("00000000 0200 0200 00000200 02000000 00000000 02000000 6162 0000 00000000 04000200 " +
	          to_hex(Bytes(16, 0xa0)))
	                 .c_str(),
	         "00000000"},
	        {56, "GetDomPwInfo", F<samr_GetDomPwInfo>([](auto &r, Store &s) { r.out.info = &s.pw; }), "00000000",
	         "0700 0000 01000000 00000000"},
	        {57, "Connect2 without a system name: 8 bytes", F<samr_Connect2>([](auto &r, Store &s) {
		         r.in.access_mask = 0x30;
		         r.out.connect_handle = &s.h1;
	         }),
	         "00000000 30000000", ""},
	        {57, "Connect2 with three characters: 28 bytes", F<samr_Connect2>([](auto &r, Store &s) {
		         r.in.system_name = "abc";
		         r.in.access_mask = 0x30;
		         r.out.connect_handle = &s.h1;
	         }),
	         "00000200 04000000 00000000 04000000 6100 6200 6300 0000 30000000", ""},
	        {59, "SetBootKeyInformation: 32 bytes", F<samr_SetBootKeyInformation>([](auto &r, Store &s) {
		         r.in.connect_handle = &s.h1;
		         r.in.unknown1 = 1;
		         r.in.unknown2 = 2;
		         r.in.unknown3 = 3;
	         }),
	         (h + "01000000 02000000 03000000"), "00000000"},
	        {60, "GetBootKeyInformation: 8-byte reply", F<samr_GetBootKeyInformation>([](auto &r, Store &s) {
		         s.u1 = 9;
		         r.in.domain_handle = &s.h1;
		         r.out.unknown = &s.u1;
	         }),
	         h.c_str(), "09000000 00000000"},
	        {62, "Connect4", F<samr_Connect4>([](auto &r, Store &s) {
		         r.in.client_version = SAMR_CONNECT_AFTER_W2K;
		         r.in.access_mask = 0x30;
		         r.out.connect_handle = &s.h1;
	         }),
	         "00000000 03000000 30000000", ""},
	        {63, "ChangePasswordUser3 with neither reply record: 12 bytes",
	         F<samr_ChangePasswordUser3>([](auto &r, Store &s) {
		         r.in.account = &s.name;
		         r.in.lm_change = 1;
		         r.out.dominfo = &s.pdominfo1;
		         r.out.reject = &s.preject;
	         }),
	         "00000000 0400 0400 00000200 02000000 00000000 02000000 6100 6200 00000000 00000000 01 000000 "
	         "00000000 00000000 00000000",
	         "00000000 00000000 00000000"},
	        {64, "Connect5 level 1 both ways", F<samr_Connect5>([](auto &r, Store &s) {
		         s.cin.info1 = {SAMR_CONNECT_AFTER_W2K, 0};
		         s.cout.info1 = {SAMR_CONNECT_AFTER_W2K, 0};
		         s.u1 = 1;
		         r.in.access_mask = 0x30;
		         r.in.level_in = 1;
		         r.in.info_in = &s.cin;
		         r.out.level_out = &s.u1;
		         r.out.info_out = &s.cout;
		         r.out.connect_handle = &s.h1;
	         }),
	         "00000000 30000000 01000000 01000000 03000000 00000000",
	         (std::string("01000000 01000000 03000000 00000000 ") + h + "00000000")},
	        {65, "RidToSid: a four sub-authority SID in 36 bytes", F<samr_RidToSid>([](auto &r, Store &s) {
		         r.in.domain_handle = &s.h1;
		         r.in.rid = 1000;
		         r.out.sid = &s.psid;
	         }),
	         (h + "e8030000"), (std::string("00000200 ") + SID4 + " 00000000")},
	        {66, "SetDsrmPassword", F<samr_SetDsrmPassword>([](auto &r, Store &s) {
		         r.in.unknown = 5;
		         r.in.hash = &s.hash[1];
	         }),
	         ("00000000 05000000 00000200 " + to_hex(Bytes(16, 0xa1))), "00000000"},
	        {67, "ValidatePassword level 3 from an 8-byte boundary",
	         F<samr_ValidatePassword>([](auto &r, Store &) {
		         static union samr_ValidatePasswordReq req;
		         static union samr_ValidatePasswordRep rep;
		         static union samr_ValidatePasswordRep *prep = &rep;
		         memset(&req, 0, sizeof(req));
		         memset(&rep, 0, sizeof(rep));
		         req.req3.info.fields_present = SAMR_VALIDATE_FIELD_BAD_PASSWORD_COUNT;
		         req.req3.info.bad_pwd_count = 2;
		         req.req3.clear_lockout = 1;
		         rep.ctr3.status = SAMR_VALIDATION_STATUS_PWD_TOO_SHORT;
		         r.in.level = NetValidatePasswordReset;
		         r.in.req = &req;
		         r.out.rep = &prep;
	         }),
	         "0300 0300 00000000 08000000 00000000 0000000000000000 0000000000000000 0000000000000000 "
	         "02000000 00000000 00000000 0000 0000 00000000 0000 0000 00000000 00000000 00000000 00 01",
	         "00000200 0300 0000 00000000 00000000 0000000000000000 0000000000000000 0000000000000000 "
	         "00000000 00000000 00000000 0600 0000 00000000"},
	};
}

// The calls the tables above do not show on their own: those that share a
// wire form with one of them, and the remaining handle-only calls.
inline std::vector<CallCase> remaining_cases()
{
	std::string h = H(), h2 = H("22");
	return {
	        {2, "SetSecurity: the descriptor behind its size", F<samr_SetSecurity>([](auto &r, Store &s) {
		         static struct security_descriptor sd = {SECURITY_DESCRIPTOR_REVISION_1,
		                                                 SEC_DESC_SELF_RELATIVE,
		                                                 nullptr,
		                                                 nullptr,
		                                                 nullptr,
		                                                 nullptr};
		         static struct sec_desc_buf buf = {0, &sd};
		         r.in.handle = &s.h1;
		         r.in.sec_info = SECINFO_OWNER;
		         r.in.sdbuf = &buf;
	         }),
	         (h + "01000000 14000000 00000200 14000000 01 00 0080 00000000 00000000 00000000 00000000"),
	         "00000000"},
	        {11, "EnumDomainGroups", F<samr_EnumDomainGroups>([](auto &r, Store &s) {
		         r.in.domain_handle = &s.h1;
		         r.in.resume_handle = &s.u1;
		         r.in.max_size = 100;
		         r.out.resume_handle = &s.u1;
		         r.out.sam = &s.psam;
		         r.out.num_entries = &s.u2;
	         }),
	         (h + "00000000 64000000"), ""},
	        {12, "CreateUser", F<samr_CreateUser>([](auto &r, Store &s) {
		         r.in.domain_handle = &s.h1;
		         r.in.account_name = &s.name;
		         r.in.access_mask = 1;
		         r.out.user_handle = &s.h2;
		         r.out.rid = &s.u1;
	         }),
	         "", (h2 + "00000000 00000000")},
	        {14, "CreateDomAlias", F<samr_CreateDomAlias>([](auto &r, Store &s) {
		         r.in.domain_handle = &s.h1;
		         r.in.alias_name = &s.name;
		         r.in.access_mask = SAMR_ALIAS_ACCESS_LOOKUP_INFO;
		         r.out.alias_handle = &s.h2;
		         r.out.rid = &s.u1;
	         }),
	         "", ""},
	        {15, "EnumDomainAliases", F<samr_EnumDomainAliases>([](auto &r, Store &s) {
		         r.in.domain_handle = &s.h1;
		         r.in.resume_handle = &s.u1;
		         r.out.resume_handle = &s.u1;
		         r.out.sam = &s.psam;
		         r.out.num_entries = &s.u2;
	         }),
	         "", ""},
	        {24, "DeleteGroupMember: 24 bytes", F<samr_DeleteGroupMember>([](auto &r, Store &s) {
		         r.in.group_handle = &s.h1;
		         r.in.rid = 1000;
	         }),
	         (h + "e8030000"), "00000000"},
	        {26, "SetMemberAttributesOfGroup", F<samr_SetMemberAttributesOfGroup>([](auto &r, Store &s) {
		         r.in.group_handle = &s.h1;
		         r.in.unknown1 = 1;
		         r.in.unknown2 = 2;
	         }),
	         (h + "01000000 02000000"), "00000000"},
	        {27, "OpenAlias", F<samr_OpenAlias>([](auto &r, Store &s) {
		         r.in.domain_handle = &s.h1;
		         r.in.access_mask = SAMR_ALIAS_ACCESS_GET_MEMBERS;
		         r.in.rid = 544;
		         r.out.alias_handle = &s.h2;
	         }),
	         (h + "04000000 20020000"), (h2 + "00000000")},
	        {29, "SetAliasInfo level 1", F<samr_SetAliasInfo>([](auto &r, Store &s) {
		         s.alias.all = {{0, 0, "al"}, 3, {0, 0, "d"}};
		         r.in.alias_handle = &s.h1;
		         r.in.level = ALIASINFOALL;
		         r.in.info = &s.alias;
	         }),
	         "", "00000000"},
	        {30, "DeleteDomAlias", F<samr_DeleteDomAlias>([](auto &r, Store &s) {
		         r.in.alias_handle = &s.h1;
		         r.out.alias_handle = &s.h2;
	         }),
	         h, (h2 + "00000000")},
	        {32, "DeleteAliasMember", F<samr_DeleteAliasMember>([](auto &r, Store &s) {
		         r.in.alias_handle = &s.h1;
		         r.in.sid = &s.sid;
	         }),
	         (h + SID4), "00000000"},
	        {35, "DeleteUser", F<samr_DeleteUser>([](auto &r, Store &s) {
		         r.in.user_handle = &s.h1;
		         r.out.user_handle = &s.h2;
	         }),
	         h, (h2 + "00000000")},
	        {42, "TestPrivateFunctionsDomain", F<samr_TestPrivateFunctionsDomain>([](auto &r, Store &s) {
		         r.in.domain_handle = &s.h1;
		         r.out.result = NT_STATUS_NOT_IMPLEMENTED;
	         }),
	         h, "020000c0"},
	        {43, "TestPrivateFunctionsUser",
	         F<samr_TestPrivateFunctionsUser>([](auto &r, Store &s) { r.in.user_handle = &s.h1; }), h, "00000000"},
	        {46, "QueryDomainInfo2 level 12", F<samr_QueryDomainInfo2>([](auto &r, Store &s) {
		         s.dom.info12 = {1, 2, 3};
		         r.in.domain_handle = &s.h1;
		         r.in.level = DomainLockoutInformation;
		         r.out.info = &s.pdom;
	         }),
	         (h + "0c00"), "00000200 0c00 0000 0100000000000000 0200000000000000 0300 0000 00000000"},
	        {47, "QueryUserInfo2 level 7", F<samr_QueryUserInfo2>([](auto &r, Store &s) {
		         s.user.info7.account_name = {0, 0, "u"};
		         r.in.user_handle = &s.h1;
		         r.in.level = UserAccountNameInformation;
		         r.out.info = &s.puser;
	         }),
	         (h + "0700"), "00000200 0700 0000 0200 0200 04000200 01000000 00000000 01000000 7500 0000 00000000"},
	        {48, "QueryDisplayInfo2 level 3", F<samr_QueryDisplayInfo2>([](auto &r, Store &s) {
		         static struct samr_DispEntryFullGroup e = {1, 512, 7, {0, 0, "g"}, {0, 0, nullptr}};
		         s.disp.info3 = {1, &e};
		         r.in.domain_handle = &s.h1;
		         r.in.level = 3;
		         r.out.total_size = &s.u1;
		         r.out.returned_size = &s.u2;
		         r.out.info = &s.disp;
	         }),
	         "", ""},
	        {49, "GetDisplayEnumerationIndex2", F<samr_GetDisplayEnumerationIndex2>([](auto &r, Store &s) {
		         r.in.domain_handle = &s.h1;
		         r.in.level = 2;
		         r.in.name = &s.name;
		         r.out.idx = &s.u1;
	         }),
	         "", "00000000 00000000"},
	        {51, "QueryDisplayInfo3 level 2", F<samr_QueryDisplayInfo3>([](auto &r, Store &s) {
		         static struct samr_DispEntryFull e = {1, 1000, ACB_NORMAL, {0, 0, "m"}, {0, 0, "d"}};
		         s.disp.info2 = {1, &e};
		         r.in.domain_handle = &s.h1;
		         r.in.level = 2;
		         r.out.total_size = &s.u1;
		         r.out.returned_size = &s.u2;
		         r.out.info = &s.disp;
	         }),
	         "", ""},
	        {53, "RemoveMultipleMembersFromAlias", F<samr_RemoveMultipleMembersFromAlias>([](auto &r, Store &s) {
		         r.in.alias_handle = &s.h1;
		         r.in.sids = &s.sids;
	         }),
	         (h + "01000000 00000200 01000000 04000200 " + SID4), "00000000"},
	        {55, "ChangePasswordUser2 with every buffer", F<samr_ChangePasswordUser2>([](auto &r, Store &s) {
		         static struct lsa_String server = {0, 0, "s"};
		         r.in.server = &server;
		         r.in.account = &s.name;
		         r.in.nt_password = &s.crypt[0];
		         r.in.nt_verifier = &s.hash[0];
		         r.in.lm_change = 1;
		         r.in.lm_password = &s.crypt[1];
		         r.in.lm_verifier = &s.hash[1];
	         }),
	         "", "00000000"},
	        {58, "SetUserInfo2 level 26: 533 bytes after the level", F<samr_SetUserInfo2>([](auto &r, Store &s) {
		         memset(s.user.info26.password.data, 0x26, 532);
		         s.user.info26.password_expired = 1;
		         r.in.user_handle = &s.h1;
		         r.in.level = UserInternal5InformationNew;
		         r.in.info = &s.user;
	         }),
	         "", "00000000"},
	        {61, "Connect3", F<samr_Connect3>([](auto &r, Store &s) {
		         r.in.system_name = "x";
		         r.in.unknown = 0;
		         r.in.access_mask = 0x30;
		         r.out.connect_handle = &s.h1;
	         }),
	         "00000200 02000000 00000000 02000000 7800 0000 00000000 30000000", ""},
	};
}

} // namespace samr_test

// impacket's samr module as the independent reader and writer of the
// account-manager calls, under NDR and NDR64: it unpacks the requests and
// replies we push and packs them again to the same bytes, and we pull what
// it packs (its referent ids and padding bytes are its own).
#include "ndr_samr/samr_util.h"

#include <cstring>
#include <functional>

using namespace samr_test;

namespace {

std::string impacket(const std::string &args)
{
	std::string out =
	        run_command("/usr/bin/python3 " KORVI_SOURCE_DIR "/tests/ndr_samr/impacket_samr.py " + args + " 2>&1");
	while (!out.empty() && out.back() == '\n') {
		out.pop_back();
	}
	return out;
}

const struct ndr_interface_call *row(uint32_t opnum)
{
	return &ndr_table_samr.calls[opnum];
}

Bytes push_row(HPOOL_CTX *mem, uint32_t opnum, int flags, const void *r, uint32_t ctx_flags)
{
	struct ndr_push *ndr = ndr_push_init_ctx(mem);
	ndr->flags |= ctx_flags;
	enum ndr_err_code e = row(opnum)->ndr_push(ndr, flags, r);
	EXPECT_EQ(e, NDR_ERR_SUCCESS) << row(opnum)->name;
	return Bytes(ndr->data, ndr->data + ndr->offset);
}

struct policy_handle handle(uint8_t b)
{
	struct policy_handle h = {};
	h.handle_type = 1;
	memset(&h.uuid, b, sizeof(h.uuid));
	return h;
}

struct Case {
	uint32_t opnum;
	// under NDR64 impacket pads the connect-information arm to 8 (its
	// alignment is 4) and leaves out a record's trailing pad at the end
	// of the stub, which our pull needs
	bool ndr64;
	int half;
	std::function<void *(HPOOL_CTX *)> make;
	std::string fields;   // paths handed to the script
	std::string expected; // its lines after "same"
};

template <typename T>
T *rec(HPOOL_CTX *mem)
{
	return (T *)hpool_zero_size(mem, sizeof(T));
}

std::vector<Case> cases()
{
	static struct policy_handle h = handle(0x11);
	static struct dom_sid sid = {1, 4, {0, 0, 0, 0, 0, 5}, {21, 1, 2, 3}};
	static uint8_t bits[21];
	for (int i = 0; i < 21; i++) {
		bits[i] = (uint8_t)(0x80 | i);
	}
	return {
	        {64, false, NDR_IN,
	         [](HPOOL_CTX *m) {
		         static union samr_ConnectInfo ci;
		         ci.info1 = {SAMR_CONNECT_AFTER_W2K, 0};
		         auto *r = rec<samr_Connect5>(m);
		         r->in.system_name = "srv";
		         r->in.access_mask = 0x31;
		         r->in.level_in = 1;
		         r->in.info_in = &ci;
		         return (void *)r;
	         },
	         "ServerName DesiredAccess InRevisionInfo.V1.Revision",
	         "ServerName=srv\nDesiredAccess=49\nInRevisionInfo.V1.Revision=3"},
	        {17, true, NDR_IN,
	         [](HPOOL_CTX *m) {
		         static struct lsa_String names[2] = {{0, 0, "alice"}, {0, 0, "bob"}};
		         auto *r = rec<samr_LookupNames>(m);
		         r->in.domain_handle = &h;
		         r->in.num_names = 2;
		         r->in.names = names;
		         return (void *)r;
	         },
	         "Count Names.0 Names.1", "Count=2\nNames.0=alice\nNames.1=bob"},
	        {18, true, NDR_OUT,
	         [](HPOOL_CTX *m) {
		         static struct lsa_String n[2] = {{0, 0, "alice"}, {0, 0, nullptr}};
		         static struct lsa_Strings names = {2, n};
		         static uint32_t t[2] = {SID_NAME_USER, SID_NAME_UNKNOWN};
		         static struct samr_Ids types = {2, t};
		         auto *r = rec<samr_LookupRids>(m);
		         r->out.names = &names;
		         r->out.types = &types;
		         r->out.result = STATUS_SOME_UNMAPPED;
		         return (void *)r;
	         },
	         "Names.Count Names.Element.0 Use.Element.1 ErrorCode",
	         "Names.Count=2\nNames.Element.0=alice\nUse.Element.1=8\nErrorCode=263"},
	        {36, true, NDR_OUT,
	         [](HPOOL_CTX *m) {
		         static union samr_UserInfo ui;
		         static union samr_UserInfo *p = &ui;
		         memset(&ui, 0, sizeof(ui));
		         ui.info21.account_name.string = "alice";
		         ui.info21.full_name.string = "Alice A";
		         ui.info21.rid = 1105;
		         ui.info21.primary_gid = 513;
		         ui.info21.acct_flags = ACB_NORMAL;
		         ui.info21.fields_present = SAMR_FIELD_ACCOUNT_NAME | SAMR_FIELD_ACCT_FLAGS;
		         ui.info21.logon_hours = {168, bits};
		         ui.info21.country_code = 49;
		         auto *r = rec<samr_QueryUserInfo>(m);
		         r->in.level = UserAllInformation;
		         r->out.info = &p;
		         return (void *)r;
	         },
	         "Buffer.All.UserName Buffer.All.UserId Buffer.All.LogonHours.UnitsPerWeek Buffer.All.CountryCode",
	         "Buffer.All.UserName=alice\nBuffer.All.UserId=1105\nBuffer.All.LogonHours.UnitsPerWeek=168\n"
	         "Buffer.All.CountryCode=49"},
	        {39, true, NDR_OUT,
	         [](HPOOL_CTX *m) {
		         static struct samr_RidWithAttribute g[2] = {{513, 7}, {1105, 0x20000007}};
		         static struct samr_RidWithAttributeArray a = {2, g};
		         static struct samr_RidWithAttributeArray *p = &a;
		         auto *r = rec<samr_GetGroupsForUser>(m);
		         r->out.rids = &p;
		         return (void *)r;
	         },
	         "Groups.MembershipCount Groups.Groups.1.RelativeId Groups.Groups.1.Attributes",
	         "Groups.MembershipCount=2\nGroups.Groups.1.RelativeId=1105\nGroups.Groups.1.Attributes=536870919"},
	        {13, true, NDR_OUT,
	         [](HPOOL_CTX *m) {
		         static struct samr_SamEntry e[2] = {{500, {0, 0, "Administrator"}}, {1105, {0, 0, "alice"}}};
		         static struct samr_SamArray a = {2, e};
		         static struct samr_SamArray *p = &a;
		         static uint32_t resume = 9, n = 2;
		         auto *r = rec<samr_EnumDomainUsers>(m);
		         r->out.resume_handle = &resume;
		         r->out.sam = &p;
		         r->out.num_entries = &n;
		         r->out.result = STATUS_MORE_ENTRIES;
		         return (void *)r;
	         },
	         "EnumerationContext Buffer.EntriesRead Buffer.Buffer.1.Name CountReturned",
	         "EnumerationContext=9\nBuffer.EntriesRead=2\nBuffer.Buffer.1.Name=alice\nCountReturned=2"},
	        {40, true, NDR_OUT,
	         [](HPOOL_CTX *m) {
		         static struct samr_DispEntryGeneral e[1] = {
		                 {1, 1105, ACB_NORMAL, {0, 0, "alice"}, {0, 0, "desc"}, {0, 0, "Alice A"}}};
		         static union samr_DispInfo d;
		         static uint32_t total = 1, ret = 60;
		         d.info1 = {1, e};
		         auto *r = rec<samr_QueryDisplayInfo>(m);
		         r->in.level = 1;
		         r->out.total_size = &total;
		         r->out.returned_size = &ret;
		         r->out.info = &d;
		         return (void *)r;
	         },
	         "TotalAvailable TotalReturned", "TotalAvailable=1\nTotalReturned=60"},
	        {8, true, NDR_OUT,
	         [](HPOOL_CTX *m) {
		         static union samr_DomainInfo d;
		         static union samr_DomainInfo *p = &d;
		         d.info1 = {7, 24, DOMAIN_PASSWORD_COMPLEX, -36288000000000LL, 0};
		         auto *r = rec<samr_QueryDomainInfo>(m);
		         r->in.level = DomainPasswordInformation;
		         r->out.info = &p;
		         return (void *)r;
	         },
	         "Buffer.Password.MinPasswordLength Buffer.Password.PasswordProperties",
	         "Buffer.Password.MinPasswordLength=7\nBuffer.Password.PasswordProperties=1"},
	        {38, true, NDR_IN,
	         [](HPOOL_CTX *m) {
		         static struct samr_Password a, b;
		         memset(a.hash, 0x41, 16);
		         memset(b.hash, 0x42, 16);
		         auto *r = rec<samr_ChangePasswordUser>(m);
		         r->in.user_handle = &h;
		         r->in.nt_present = 1;
		         r->in.old_nt_crypted = &a;
		         r->in.new_nt_crypted = &b;
		         return (void *)r;
	         },
	         "NtPresent", "NtPresent=1"},
	        {65, true, NDR_OUT,
	         [](HPOOL_CTX *m) {
		         static struct dom_sid *p = &sid;
		         auto *r = rec<samr_RidToSid>(m);
		         r->out.sid = &p;
		         return (void *)r;
	         },
	         "", ""},
	        {55, true, NDR_IN,
	         [](HPOOL_CTX *m) {
		         static struct lsa_String acct = {0, 0, "alice"};
		         static struct samr_CryptPassword cp;
		         static struct samr_Password v;
		         memset(cp.data, 0x55, sizeof(cp.data));
		         memset(v.hash, 0x66, sizeof(v.hash));
		         auto *r = rec<samr_ChangePasswordUser2>(m);
		         r->in.account = &acct;
		         r->in.nt_password = &cp;
		         r->in.nt_verifier = &v;
		         return (void *)r;
	         },
	         "UserName", "UserName=alice"},
	        {67, true, NDR_IN,
	         [](HPOOL_CTX *m) {
		         static union samr_ValidatePasswordReq req;
		         memset(&req, 0, sizeof(req));
		         req.req3.password = {0, 0, "Pw"};
		         req.req3.account = {0, 0, "alice"};
		         req.req3.clear_lockout = 1;
		         auto *r = rec<samr_ValidatePassword>(m);
		         r->in.level = NetValidatePasswordReset;
		         r->in.req = &req;
		         return (void *)r;
	         },
	         "ValidationType", "ValidationType=3"},
	        {58, false, NDR_IN,
	         [](HPOOL_CTX *m) {
		         static union samr_UserInfo ui;
		         memset(&ui, 0, sizeof(ui));
		         ui.info23.info.fields_present = SAMR_FIELD_NT_PASSWORD_PRESENT;
		         memset(ui.info23.password.data, 0x77, sizeof(ui.info23.password.data));
		         auto *r = rec<samr_SetUserInfo2>(m);
		         r->in.user_handle = &h;
		         r->in.level = UserInternal4Information;
		         r->in.info = &ui;
		         return (void *)r;
	         },
	         "UserInformationClass", "UserInformationClass=23"},
	};
}

TEST(SamrImpacket, ImpacketUnpacksWhatWePushAndPacksTheSameBytes)
{
	for (uint32_t flags : {0u, (uint32_t)NDR_FLAG_NDR64}) {
		for (const auto &c : cases()) {
			if (flags && !c.ndr64) {
				continue;
			}
			Mem mem;
			void *r = c.make(mem.ctx);
			Bytes b = push_row(mem.ctx, c.opnum, c.half, r, flags);
			std::string got = impacket(std::string("check ") + std::to_string(c.opnum) +
			                           (c.half == NDR_IN ? " in " : " out ") + (flags ? "ndr64 " : "ndr ") +
			                           to_hex(b) + " " + c.fields);
			const char *what = row(c.opnum)->name;
			ASSERT_EQ(got.rfind("packed ", 0), 0u) << what << (flags ? " NDR64: " : " NDR: ") << got;
			size_t eol = got.find('\n');
			std::string packed = got.substr(7, eol == std::string::npos ? std::string::npos : eol - 7);
			std::string fields = eol == std::string::npos ? "" : got.substr(eol + 1);
			EXPECT_EQ(fields, c.expected) << what << (flags ? " NDR64" : " NDR");
			// impacket's own packing of what it read: its padding bytes
			// are not zero, so we read it back and push it again
			if (packed != to_hex(b)) {
				void *back = hpool_zero_size(mem.ctx, row(c.opnum)->struct_size);
				// a reply's unions take their level from the request
				memcpy(back, r, row(c.opnum)->struct_size);
				if (c.half == NDR_IN) {
					memset(back, 0, row(c.opnum)->struct_size);
				}
				Bytes pb = hex(packed.c_str());
				struct ndr_pull *ndr = pull_over(mem.ctx, pb, flags | NDR_FLAG_REF_ALLOC);
				ASSERT_EQ(row(c.opnum)->ndr_pull(ndr, c.half, back), NDR_ERR_SUCCESS)
				        << what << (flags ? " NDR64 " : " NDR ") << packed << "\n"
				        << to_hex(b);
				EXPECT_EQ(to_hex(push_row(mem.ctx, c.opnum, c.half, back, flags)), to_hex(b))
				        << what << (flags ? " NDR64" : " NDR");
			}
		}
	}
}

TEST(SamrImpacket, WePullWhatImpacketPacks)
{
	for (uint32_t flags : {0u, (uint32_t)NDR_FLAG_NDR64}) {
		const char *syntax = flags ? " ndr64" : " ndr";
		Mem mem;
		auto pull = [&](uint32_t opnum, int half, const char *name, void *r) {
			Bytes b = hex(impacket(std::string("pack ") + name + syntax).c_str());
			struct ndr_pull *ndr = pull_over(mem.ctx, b, flags);
			EXPECT_EQ(row(opnum)->ndr_pull(ndr, half, r), NDR_ERR_SUCCESS) << name << syntax;
			EXPECT_EQ(ndr->offset, ndr->data_size) << name << syntax;
		};
		if (!flags) {
			auto *c5 = rec<samr_Connect5>(mem.ctx);
			pull(64, NDR_IN, "connect5", c5);
			EXPECT_STREQ(c5->in.system_name, "srv");
			EXPECT_EQ(c5->in.access_mask, 0x31u);
			ASSERT_NE(c5->in.info_in, nullptr);
			EXPECT_EQ(c5->in.info_in->info1.client_version, SAMR_CONNECT_AFTER_W2K);
		}

		auto *ln = rec<samr_LookupNames>(mem.ctx);
		pull(17, NDR_IN, "lookupnames", ln);
		ASSERT_EQ(ln->in.num_names, 2u);
		EXPECT_STREQ(ln->in.names[0].string, "alice");
		EXPECT_STREQ(ln->in.names[1].string, "bob");

		auto *gg = rec<samr_GetGroupsForUser>(mem.ctx);
		pull(39, NDR_OUT, "groups", gg);
		ASSERT_NE(*gg->out.rids, nullptr);
		ASSERT_EQ((*gg->out.rids)->count, 2u);
		EXPECT_EQ((*gg->out.rids)->rids[1].rid, 1105u);
		EXPECT_EQ((*gg->out.rids)->rids[1].attributes, 0x20000007u);

		auto *eu = rec<samr_EnumDomainUsers>(mem.ctx);
		pull(13, NDR_OUT, "enumusers", eu);
		EXPECT_EQ(*eu->out.resume_handle, 9u);
		ASSERT_NE(*eu->out.sam, nullptr);
		EXPECT_STREQ((*eu->out.sam)->entries[0].name.string, "Administrator");
		EXPECT_EQ((*eu->out.sam)->entries[1].idx, 1105u);
		EXPECT_EQ(*eu->out.num_entries, 2u);
		EXPECT_TRUE(NT_STATUS_EQUAL(eu->out.result, STATUS_MORE_ENTRIES));

		auto *qu = rec<samr_QueryUserInfo>(mem.ctx);
		qu->in.level = UserAllInformation;
		pull(36, NDR_OUT, "user21", qu);
		ASSERT_NE(*qu->out.info, nullptr);
		const struct samr_UserInfo21 &a = (*qu->out.info)->info21;
		EXPECT_STREQ(a.account_name.string, "alice");
		EXPECT_STREQ(a.full_name.string, "Alice A");
		EXPECT_EQ(a.description.string, nullptr);
		EXPECT_EQ(a.rid, 1105u);
		EXPECT_EQ(a.fields_present, 0x00100001u);
		EXPECT_EQ(a.logon_hours.units_per_week, 168);
		ASSERT_NE(a.logon_hours.bits, nullptr);
		EXPECT_EQ(a.logon_hours.bits[20], 20);
		EXPECT_EQ(a.bad_password_count, 3);
		EXPECT_EQ(a.country_code, 49);

		auto *cp = rec<samr_ChangePasswordUser>(mem.ctx);
		pull(38, NDR_IN, "changepw", cp);
		EXPECT_EQ(cp->in.nt_present, 1);
		EXPECT_EQ(cp->in.old_lm_crypted, nullptr);
		ASSERT_NE(cp->in.new_nt_crypted, nullptr);
		EXPECT_EQ(cp->in.new_nt_crypted->hash[15], 0x42);
		EXPECT_EQ(cp->in.nt_cross, nullptr);
		ASSERT_NE(cp->in.lm_cross, nullptr);
		EXPECT_EQ(cp->in.lm_cross->hash[0], 0x43);
	}
}

} // namespace

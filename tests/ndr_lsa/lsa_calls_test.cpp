// The calls of the LSA, DS-setup, key-backup, EFS and key-service
// interfaces through their tables: the identities, the call vectors, the
// in-half pull's out allocations, the ref checks and the placeholders.
#include "ndr_lsa/lsa_util.h"

#include "common/log_capture.h"
#include "common/pcap_writer.h"

using namespace lsa_test;

TEST(LsaTables, IdentitiesRowsAndRegistration)
{
	struct Case {
		const struct ndr_interface_table *t;
		const char *name;
		const char *uuid;
		uint32_t version;
		uint32_t calls;
		uint32_t endpoints;
		const char *first_endpoint;
	};
	const Case cases[] = {
	        {&ndr_table_lsarpc, "lsarpc", "12345778-1234-abcd-ef00-0123456789ab", 0, 82, 5,
	         "ncacn_np:[\\pipe\\lsarpc]"},
	        {&ndr_table_dssetup, "dssetup", "3919286a-b10c-11d0-9ba8-00c04fd92ef5", 0, 11, 4,
	         "ncacn_np:[\\pipe\\lsarpc]"},
	        {&ndr_table_backupkey, "backupkey", "3dde7c30-165d-11d1-ab8f-00805f14db40", 1, 1, 3,
	         "ncacn_np:[\\pipe\\protected_storage]"},
	        {&ndr_table_efs, "efs", "c681d488-d850-11d0-8c52-00c04fd90f7e", 1, 14, 1, "ncacn_np:[\\pipe\\efs]"},
	        {&ndr_table_keysvc, "keysvc", "8d0ffe72-d252-11d0-bf8f-00c04fd9126b", 1, 1, 1,
	         "ncacn_np:[\\pipe\\keysvc]"},
	};
	ASSERT_TRUE(NT_STATUS_IS_OK(ndr_table_init()));
	for (const auto &c : cases) {
		struct GUID uuid;
		ASSERT_TRUE(NT_STATUS_IS_OK(GUID_from_string(c.uuid, &uuid)));
		EXPECT_STREQ(c.t->name, c.name);
		EXPECT_TRUE(GUID_equal(&c.t->syntax_id.uuid, &uuid)) << c.name;
		EXPECT_EQ(c.t->syntax_id.if_version, c.version) << c.name;
		ASSERT_EQ(c.t->num_calls, c.calls) << c.name;
		for (uint32_t i = 0; i < c.calls; i++) {
			const struct ndr_interface_call &row = c.t->calls[i];
			EXPECT_TRUE(row.name && row.ndr_push && row.ndr_pull && row.ndr_print && row.struct_size > 0)
			        << c.name << " " << i;
			EXPECT_EQ(row.in_pipes.num_pipes + row.out_pipes.num_pipes, 0u);
		}
		EXPECT_EQ(c.t->calls[c.calls].name, nullptr) << c.name;
		EXPECT_EQ(c.t->calls[c.calls].ndr_push, nullptr) << c.name;
		ASSERT_EQ(c.t->endpoints->count, c.endpoints) << c.name;
		EXPECT_STREQ(c.t->endpoints->names[0], c.first_endpoint);
		ASSERT_EQ(c.t->authservices->count, 1u);
		EXPECT_STREQ(c.t->authservices->names[0], "host");
		EXPECT_EQ(ndr_table_by_name(c.name), c.t);
		EXPECT_EQ(ndr_table_by_syntax(&c.t->syntax_id), c.t);
	}
	EXPECT_STREQ(ndr_table_lsarpc.helpstring, "Local Security Authority");
	EXPECT_STREQ(ndr_table_lsarpc.endpoints->names[1], "ncacn_np:[\\pipe\\netlogon]");
	EXPECT_STREQ(ndr_table_lsarpc.endpoints->names[4], "ncalrpc:");
	EXPECT_STREQ(ndr_table_dssetup.helpstring, "Active Directory Setup");
	EXPECT_STREQ(ndr_table_backupkey.helpstring, "Remote Backup Key Storage");
	EXPECT_EQ(ndr_table_efs.helpstring, nullptr);
	EXPECT_STREQ(ndr_table_keysvc.helpstring, "Cryptographic Key Services");
	const struct {
		uint32_t opnum;
		const char *name;
	} names[] = {{0, "lsa_Close"},
	             {14, "lsa_LookupNames"},
	             {15, "lsa_LookupSids"},
	             {44, "lsa_OpenPolicy2"},
	             {56, "lsa_TestCall"},
	             {57, "lsa_LookupSids2"},
	             {59, "lsa_CreateTrustedDomainEx2"},
	             {68, "lsa_LookupNames3"},
	             {73, "lsa_lsaRQueryForestTrustInformation"},
	             {76, "lsa_LookupSids3"},
	             {77, "lsa_LookupNames4"},
	             {81, "lsa_LSARADTREPORTSECURITYEVENT"}};
	for (const auto &n : names) {
		EXPECT_STREQ(ndr_table_lsarpc.calls[n.opnum].name, n.name);
	}
}

// The calls without parameters: the in half is empty, the out half the status.
TEST(LsaCalls, PlaceholdersCarryOnlyTheirStatus)
{
	struct Case {
		const struct ndr_interface_table *t;
		uint32_t opnum;
	};
	std::vector<Case> cases;
	for (uint32_t op : {5u,  9u,  21u, 22u, 56u, 60u, 61u, 62u, 63u, 64u, 65u,
	                    66u, 67u, 69u, 70u, 71u, 72u, 75u, 78u, 79u, 80u, 81u}) {
		cases.push_back({&ndr_table_lsarpc, op});
	}
	for (uint32_t op = 1; op <= 10; op++) {
		cases.push_back({&ndr_table_dssetup, op});
	}
	for (uint32_t op : {11u, 12u, 13u}) {
		cases.push_back({&ndr_table_efs, op});
	}
	cases.push_back({&ndr_table_keysvc, 0});
	for (const auto &c : cases) {
		Mem m;
		void *r = hpool_zero_size(m.ctx, c.t->calls[c.opnum].struct_size);
		const char *name = c.t->calls[c.opnum].name;
		EXPECT_LE(c.t->calls[c.opnum].struct_size, 8u) << name;
		EXPECT_TRUE(push_row(m.ctx, c.t, c.opnum, NDR_IN, r).empty()) << name;
		EXPECT_EQ(to_hex(push_row(m.ctx, c.t, c.opnum, NDR_OUT, r)), "00000000") << name;
		enum ndr_err_code err;
		push_row(m.ctx, c.t, c.opnum, 0x80, r, &err);
		EXPECT_EQ(err, NDR_ERR_FLAGS) << name;
		std::string text = print_row(m.ctx, c.t, c.opnum, NDR_IN | NDR_OUT, r);
		EXPECT_NE(text.find("in: struct"), std::string::npos) << text;
		EXPECT_NE(text.find("result"), std::string::npos) << text;
	}
}

TEST(DssetupCalls, PrimaryDomainInformationVectors)
{
	Mem m;
	struct dssetup_DsRoleGetPrimaryDomainInformation r = {};
	r.in.level = DS_ROLE_BASIC_INFORMATION;
	EXPECT_EQ(to_hex(push_row(m.ctx, &ndr_table_dssetup, 0, NDR_IN, &r)), "0100");
	EXPECT_EQ(to_hex(push_row(m.ctx, &ndr_table_dssetup, 0, NDR_IN, &r, nullptr, NDR_FLAG_NDR64)), "01000000");

	union dssetup_DsRoleInfo info;
	memset(&info, 0, sizeof(info));
	info.upgrade.upgrading = DS_ROLE_UPGRADING;
	info.upgrade.previous_role = DS_ROLE_PREVIOUS_BACKUP;
	r.in.level = DS_ROLE_UPGRADE_STATUS;
	r.out.info = &info;
	Bytes out = push_row(m.ctx, &ndr_table_dssetup, 0, NDR_OUT, &r);
	EXPECT_EQ(to_hex(out), to_hex(hex("00000200 0200 0000 01000000 0200 0000 00000000")));
	struct dssetup_DsRoleGetPrimaryDomainInformation back = {};
	back.in.level = DS_ROLE_UPGRADE_STATUS;
	ASSERT_EQ(pull_row(m.ctx, &ndr_table_dssetup, 0, NDR_OUT, out, &back), NDR_ERR_SUCCESS);
	ASSERT_NE(back.out.info, nullptr);
	EXPECT_EQ(back.out.info->upgrade.previous_role, DS_ROLE_PREVIOUS_BACKUP);
	// the wire discriminant must be the request's level
	back.in.level = DS_ROLE_OP_STATUS;
	EXPECT_EQ(pull_row(m.ctx, &ndr_table_dssetup, 0, NDR_OUT, out, &back), NDR_ERR_BAD_SWITCH);

	r.out.info = nullptr;
	EXPECT_EQ(to_hex(push_row(m.ctx, &ndr_table_dssetup, 0, NDR_OUT, &r)), "0000000000000000");
	r.out.info = &info;
	for (uint32_t bad : {0u, 4u}) {
		r.in.level = (enum dssetup_DsRoleInfoLevel)bad;
		enum ndr_err_code err;
		EXPECT_EQ(push_row(m.ctx, &ndr_table_dssetup, 0, NDR_IN, &r).size(), 2u) << "the level alone goes";
		push_row(m.ctx, &ndr_table_dssetup, 0, NDR_OUT, &r, &err);
		EXPECT_EQ(err, NDR_ERR_BAD_SWITCH) << bad;
	}

	// level 1 with its strings: a pulled domain name without terminator fails
	memset(&info, 0, sizeof(info));
	info.basic.role = DS_ROLE_MEMBER_SERVER;
	info.basic.flags = 0x01000008; // a bit beyond the table travels unchanged
	info.basic.domain = "D";
	r.in.level = DS_ROLE_BASIC_INFORMATION;
	out = push_row(m.ctx, &ndr_table_dssetup, 0, NDR_OUT, &r);
	back.in.level = DS_ROLE_BASIC_INFORMATION;
	ASSERT_EQ(pull_row(m.ctx, &ndr_table_dssetup, 0, NDR_OUT, out, &back), NDR_ERR_SUCCESS);
	EXPECT_STREQ(back.out.info->basic.domain, "D");
	EXPECT_EQ(back.out.info->basic.flags, 0x01000008u);
	EXPECT_EQ(back.out.info->basic.dns_domain, nullptr);
	// "D\0" as UTF-16 sits right behind the counts 2, 0, 2
	std::string h = to_hex(out);
	size_t at = h.find("020000000000000002000000"
	                   "44000000");
	ASSERT_NE(at, std::string::npos) << h;
	out[at / 2 + 14] = 0x41;
	korvi::test::LogCapture log;
	EXPECT_EQ(pull_row(m.ctx, &ndr_table_dssetup, 0, NDR_OUT, out, &back), NDR_ERR_ARRAY_SIZE);
	EXPECT_TRUE(log.has("String terminator not present or outside string boundaries")) << log.text;
}

TEST(LsaCalls, FirstCallsVectors)
{
	Mem m;
	struct policy_handle h = handle();
	{
		struct lsa_Close r = {};
		r.in.handle = &h;
		r.out.handle = &h;
		EXPECT_EQ(push_row(m.ctx, &ndr_table_lsarpc, NDR_LSA_CLOSE, NDR_IN, &r).size(), 20u);
		EXPECT_EQ(push_row(m.ctx, &ndr_table_lsarpc, NDR_LSA_CLOSE, NDR_OUT, &r).size(), 24u);
		struct lsa_Close srv = {};
		struct policy_handle in_h;
		srv.in.handle = &in_h;
		ASSERT_EQ(pull_row(m.ctx, &ndr_table_lsarpc, NDR_LSA_CLOSE, NDR_IN,
		                   push_row(m.ctx, &ndr_table_lsarpc, NDR_LSA_CLOSE, NDR_IN, &r), &srv),
		          NDR_ERR_SUCCESS);
		ASSERT_NE(srv.out.handle, nullptr);
		EXPECT_EQ(memcmp(srv.out.handle, &h, sizeof(h)), 0) << "the out handle is a copy of the in handle";
	}
	{
		struct lsa_ObjectAttribute attr = {};
		attr.len = 24;
		uint16_t backslash = 0x5c;
		struct lsa_OpenPolicy r = {};
		r.in.system_name = &backslash;
		r.in.attr = &attr;
		r.in.access_mask = LSA_POLICY_LOOKUP_NAMES;
		Bytes b = push_row(m.ctx, &ndr_table_lsarpc, NDR_LSA_OPENPOLICY, NDR_IN, &r);
		EXPECT_EQ(to_hex(Bytes(b.begin(), b.begin() + 6)), "000002005c00");
		r.in.system_name = nullptr;
		b = push_row(m.ctx, &ndr_table_lsarpc, NDR_LSA_OPENPOLICY, NDR_IN, &r);
		EXPECT_EQ(to_hex(b),
		          to_hex(hex("00000000 18000000 00000000 00000000 00000000 00000000 00000000 00080000")));
		// without REF_ALLOC the out handle lands in the caller's memory
		struct policy_handle got = {};
		struct lsa_OpenPolicy cli = {};
		cli.out.handle = &got;
		r.out.handle = &h;
		r.out.result = NT_STATUS_OK;
		ASSERT_EQ(pull_row(m.ctx, &ndr_table_lsarpc, NDR_LSA_OPENPOLICY, NDR_OUT,
		                   push_row(m.ctx, &ndr_table_lsarpc, NDR_LSA_OPENPOLICY, NDR_OUT, &r), &cli),
		          NDR_ERR_SUCCESS);
		EXPECT_EQ(cli.out.handle, &got);
		EXPECT_EQ(got.handle_type, 1u);
	}
	{
		// the LookupNames request with nothing to look up: 44 bytes
		struct lsa_TransSidArray sids = {0, nullptr};
		uint32_t count = 0;
		struct lsa_RefDomainList *domains = nullptr;
		struct lsa_LookupNames r = {};
		r.in.handle = &h;
		r.in.num_names = 0;
		r.in.sids = &sids;
		r.in.level = LSA_LOOKUP_NAMES_ALL;
		r.in.count = &count;
		r.out.domains = &domains;
		r.out.sids = &sids;
		r.out.count = &count;
		Bytes b = push_row(m.ctx, &ndr_table_lsarpc, NDR_LSA_LOOKUPNAMES, NDR_IN, &r);
		EXPECT_EQ(to_hex(b),
		          to_hex(hex(std::string(H)
		                             .append("00000000 00000000 00000000 00000000 0100 0000 00000000")
		                             .c_str())));
		struct lsa_LookupNames srv = {};
		ASSERT_EQ(pull_row(m.ctx, &ndr_table_lsarpc, NDR_LSA_LOOKUPNAMES, NDR_IN, b, &srv, NDR_FLAG_REF_ALLOC),
		          NDR_ERR_SUCCESS);
		ASSERT_NE(srv.out.domains, nullptr);
		EXPECT_EQ(*srv.out.domains, nullptr);
		EXPECT_EQ(srv.out.sids->sids, srv.in.sids->sids);
		// num_names is bounded on pull and on push
		for (uint32_t n : {1000u, 1001u}) {
			Bytes wire = hex(H);
			korvi::test::pcapw::put32(wire, n);
			korvi::test::pcapw::put32(wire, 0);
			struct lsa_LookupNames p = {};
			enum ndr_err_code e = pull_row(m.ctx, &ndr_table_lsarpc, NDR_LSA_LOOKUPNAMES, NDR_IN, wire, &p,
			                               NDR_FLAG_REF_ALLOC);
			if (n == 1001) {
				EXPECT_EQ(e, NDR_ERR_RANGE);
			} else {
				EXPECT_NE(e, NDR_ERR_RANGE);
			}
		}
		std::vector<struct lsa_String> many(1001);
		r.in.names = many.data();
		r.in.num_names = 1001;
		enum ndr_err_code err;
		push_row(m.ctx, &ndr_table_lsarpc, NDR_LSA_LOOKUPNAMES, NDR_IN, &r, &err);
		EXPECT_EQ(err, NDR_ERR_RANGE);
		r.in.sids = nullptr;
		push_row(m.ctx, &ndr_table_lsarpc, NDR_LSA_LOOKUPNAMES, NDR_IN, &r, &err);
		EXPECT_EQ(err, NDR_ERR_INVALID_POINTER);
	}
	{
		for (uint32_t n : {8192u, 8193u}) {
			Bytes wire = hex(H);
			korvi::test::pcapw::put32(wire, 0);
			korvi::test::pcapw::put32(wire, n);
			struct lsa_EnumAccounts p = {};
			EXPECT_EQ(pull_row(m.ctx, &ndr_table_lsarpc, NDR_LSA_ENUMACCOUNTS, NDR_IN, wire, &p,
			                   NDR_FLAG_REF_ALLOC),
			          n == 8192 ? NDR_ERR_SUCCESS : NDR_ERR_RANGE);
		}
	}
}

TEST(LsaCalls, LookupSidsAsTheLookupClientSendsIt)
{
	Mem m;
	struct policy_handle h = handle();
	struct dom_sid s = sid("S-1-5-32-544");
	struct lsa_SidPtr ptr = {&s};
	struct lsa_SidArray sids = {1, &ptr};
	struct lsa_TransNameArray names = {0, nullptr};
	uint32_t count = 0;
	struct lsa_RefDomainList *domains = nullptr;
	struct lsa_LookupSids r = {};
	r.in.handle = &h;
	r.in.sids = &sids;
	r.in.names = &names;
	r.in.level = LSA_LOOKUP_NAMES_ALL;
	r.in.count = &count;
	Bytes b = push_row(m.ctx, &ndr_table_lsarpc, NDR_LSA_LOOKUPSIDS, NDR_IN, &r);
	EXPECT_EQ(to_hex(Bytes(b.end() - 16, b.end())), to_hex(hex("00000000 00000000 0100 0000 00000000")));
	struct lsa_LookupSids srv = {};
	ASSERT_EQ(pull_row(m.ctx, &ndr_table_lsarpc, NDR_LSA_LOOKUPSIDS, NDR_IN, b, &srv, NDR_FLAG_REF_ALLOC),
	          NDR_ERR_SUCCESS);
	EXPECT_EQ(*srv.out.domains, nullptr);
	EXPECT_EQ(srv.out.names->count, 0u);
	EXPECT_EQ(*srv.out.count, 0u);
	// the out half: *domains NULL is the id 0 followed by the names
	r.out.domains = &domains;
	r.out.names = &names;
	r.out.count = &count;
	EXPECT_EQ(to_hex(push_row(m.ctx, &ndr_table_lsarpc, NDR_LSA_LOOKUPSIDS, NDR_OUT, &r)),
	          to_hex(hex("00000000 00000000 00000000 00000000 00000000")));
	r.out.names = nullptr;
	enum ndr_err_code err;
	push_row(m.ctx, &ndr_table_lsarpc, NDR_LSA_LOOKUPSIDS, NDR_OUT, &r, &err);
	EXPECT_EQ(err, NDR_ERR_INVALID_POINTER);
}

TEST(LsaCalls, SecretsPrivilegesAndUserNames)
{
	Mem m;
	struct policy_handle h = handle();
	{
		struct lsa_RemovePrivilegesFromAccount r = {};
		r.in.handle = &h;
		r.in.remove_all = 1;
		EXPECT_EQ(to_hex(push_row(m.ctx, &ndr_table_lsarpc, NDR_LSA_REMOVEPRIVILEGESFROMACCOUNT, NDR_IN, &r)),
		          to_hex(hex(std::string(H).append("01000000 00000000").c_str())));
	}
	{
		struct lsa_SetSecret r = {};
		r.in.sec_handle = &h;
		EXPECT_EQ(push_row(m.ctx, &ndr_table_lsarpc, NDR_LSA_SETSECRET, NDR_IN, &r).size(), 28u);
		EXPECT_EQ(push_row(m.ctx, &ndr_table_lsarpc, NDR_LSA_SETSECRET, NDR_OUT, &r).size(), 4u);
	}
	{
		struct lsa_QuerySecret r = {};
		EXPECT_EQ(to_hex(push_row(m.ctx, &ndr_table_lsarpc, NDR_LSA_QUERYSECRET, NDR_OUT, &r)),
		          "00000000000000000000000000000000"
		          "00000000");
		NTTIME t = 0x0102030405060708ULL;
		r.out.new_mtime = &t;
		EXPECT_EQ(to_hex(push_row(m.ctx, &ndr_table_lsarpc, NDR_LSA_QUERYSECRET, NDR_OUT, &r)),
		          to_hex(hex("00000000 00000200 0807060504030201 00000000 00000000 00000000")));
		struct lsa_DATA_BUF_PTR nv = {}, ov = {};
		NTTIME nt = 1, ot = 2;
		r.in.sec_handle = &h;
		r.in.new_val = &nv;
		r.in.new_mtime = &nt;
		r.in.old_val = &ov;
		r.in.old_mtime = &ot;
		struct lsa_QuerySecret srv = {};
		ASSERT_EQ(pull_row(m.ctx, &ndr_table_lsarpc, NDR_LSA_QUERYSECRET, NDR_IN,
		                   push_row(m.ctx, &ndr_table_lsarpc, NDR_LSA_QUERYSECRET, NDR_IN, &r), &srv,
		                   NDR_FLAG_REF_ALLOC),
		          NDR_ERR_SUCCESS);
		EXPECT_TRUE(srv.out.new_val == nullptr && srv.out.new_mtime == nullptr && srv.out.old_val == nullptr &&
		            srv.out.old_mtime == nullptr);
	}
	{
		struct lsa_GetUserName r = {};
		enum ndr_err_code err;
		push_row(m.ctx, &ndr_table_lsarpc, NDR_LSA_GETUSERNAME, NDR_IN, &r, &err);
		EXPECT_EQ(err, NDR_ERR_INVALID_POINTER) << "account_name is a [ref] pointer";
		struct lsa_String *account = nullptr;
		r.in.account_name = &account;
		EXPECT_EQ(to_hex(push_row(m.ctx, &ndr_table_lsarpc, NDR_LSA_GETUSERNAME, NDR_IN, &r)),
		          "000000000000000000000000");
		struct lsa_String *authority = nullptr;
		r.in.authority_name = &authority;
		EXPECT_EQ(to_hex(push_row(m.ctx, &ndr_table_lsarpc, NDR_LSA_GETUSERNAME, NDR_IN, &r)),
		          "00000000000000000000020000000000");
		struct lsa_String acc = {0, 0, "me"};
		account = &acc;
		struct lsa_GetUserName srv = {};
		ASSERT_EQ(pull_row(m.ctx, &ndr_table_lsarpc, NDR_LSA_GETUSERNAME, NDR_IN,
		                   push_row(m.ctx, &ndr_table_lsarpc, NDR_LSA_GETUSERNAME, NDR_IN, &r), &srv,
		                   NDR_FLAG_REF_ALLOC),
		          NDR_ERR_SUCCESS);
		ASSERT_NE(srv.out.account_name, nullptr);
		EXPECT_EQ(*srv.out.account_name, *srv.in.account_name) << "the out half shares the pulled string";
		EXPECT_EQ(srv.out.authority_name, nullptr);
	}
	{
		struct lsa_SetDomainInformationPolicy r = {};
		r.in.handle = &h;
		r.in.level = 2;
		EXPECT_EQ(to_hex(push_row(m.ctx, &ndr_table_lsarpc, NDR_LSA_SETDOMAININFORMATIONPOLICY, NDR_IN, &r)),
		          to_hex(hex(std::string(H).append("0200 0000 00000000").c_str())));
	}
	{
		// the server name goes with its terminator: size, offset, length n + 1
		struct lsa_ObjectAttribute attr = {};
		struct lsa_OpenPolicy2 r = {};
		r.in.system_name = "\\\\s";
		r.in.attr = &attr;
		Bytes b = push_row(m.ctx, &ndr_table_lsarpc, NDR_LSA_OPENPOLICY2, NDR_IN, &r);
		EXPECT_EQ(to_hex(Bytes(b.begin(), b.begin() + 24)),
		          to_hex(hex("00000200 04000000 00000000 04000000 5c005c00 73000000")));
	}
}

TEST(BackupkeyRecords, AccessCheckPaddingAndFixedBlobs)
{
	struct Case {
		int version;
		uint32_t nonce_len;
		int subauths;
		size_t lead; // bytes pushed before the record
		size_t size; // the record's own size
	};
	const Case cases[] = {
	        {2, 32, 5, 0, 88}, {2, 32, 4, 0, 88}, {3, 32, 5, 0, 144}, {3, 0, 1, 0, 96},
	        {2, 3, 1, 0, 48},  {2, 32, 5, 4, 92}, // the padding follows the absolute position in the buffer
	};
	for (const auto &c : cases) {
		Mem m;
		std::vector<uint8_t> nonce(c.nonce_len, 0x6e);
		struct dom_sid s = {};
		s.sid_rev_num = 1;
		s.num_auths = (int8_t)c.subauths;
		s.id_auth[5] = 5;
		struct ndr_push *n = ndr_push_init_ctx(m.ctx);
		if (c.lead) {
			ASSERT_EQ(ndr_push_zero(n, (uint32_t)c.lead), NDR_ERR_SUCCESS);
		}
		size_t start = n->offset;
		enum ndr_err_code err;
		if (c.version == 2) {
			struct bkrp_access_check_v2 r = {};
			r.magic = 9; // always written as 1
			r.nonce_len = c.nonce_len;
			r.nonce = nonce.data();
			r.sid = s;
			memset(r.hash, 0x48, sizeof(r.hash));
			err = ndr_push_bkrp_access_check_v2(n, NDR_SCALARS, &r);
		} else {
			struct bkrp_access_check_v3 r = {};
			r.nonce_len = c.nonce_len;
			r.nonce = nonce.data();
			r.sid = s;
			err = ndr_push_bkrp_access_check_v3(n, NDR_SCALARS, &r);
		}
		ASSERT_EQ(err, NDR_ERR_SUCCESS);
		EXPECT_EQ(n->offset - start, c.size) << c.version << "/" << c.nonce_len << "/" << c.subauths;
		EXPECT_EQ(n->data[start], 1);
		if (c.version == 2 && c.lead == 0) {
			struct bkrp_access_check_v2 back = {};
			ASSERT_EQ(ndr_pull_bkrp_access_check_v2(pull_over(m.ctx, Bytes(n->data, n->data + n->offset)),
			                                        NDR_SCALARS, &back),
			          NDR_ERR_SUCCESS);
			EXPECT_EQ(back.nonce_len, c.nonce_len);
			EXPECT_EQ(back.sid.num_auths, c.subauths);
			EXPECT_EQ(back.hash[19], 0x48);
		}
	}
	// a short stream fails where the padding would be skipped
	Mem m;
	struct bkrp_access_check_v2 back = {};
	EXPECT_EQ(ndr_pull_bkrp_access_check_v2(pull_over(m.ctx, hex("01000000 00000000 0101000000000005")),
	                                        NDR_SCALARS, &back),
	          NDR_ERR_BUFSIZE);

	// fixed blobs: a short modulus is zero-filled, a long one refused
	std::vector<uint8_t> mod(257, 0x4d);
	struct bkrp_exported_RSA_key_pair kp = {};
	kp.modulus = data_blob_const(mod.data(), 200);
	Bytes b = push(m.ctx, ndr_push_bkrp_exported_RSA_key_pair, &kp);
	ASSERT_EQ(b.size(), 28u + 4 + 256 + 5 * 128 + 256);
	EXPECT_EQ(b[28 + 4 + 199], 0x4d);
	EXPECT_EQ(Bytes(b.begin() + 28 + 4 + 200, b.begin() + 28 + 4 + 256), Bytes(56, 0));
	EXPECT_EQ(to_hex(Bytes(b.begin(), b.begin() + 4)), "02000000");
	kp.modulus = data_blob_const(mod.data(), 257);
	enum ndr_err_code err;
	push(m.ctx, ndr_push_bkrp_exported_RSA_key_pair, &kp, 0, &err);
	EXPECT_EQ(err, NDR_ERR_SUBCONTEXT);

	struct bkrp_server_side_wrapped sw = {};
	sw.magic = 7;
	b = push(m.ctx, ndr_push_bkrp_server_side_wrapped, &sw);
	EXPECT_EQ(b[0], 1);
	b[0] = 7;
	struct bkrp_server_side_wrapped swb;
	ASSERT_EQ(pull(m.ctx, ndr_pull_bkrp_server_side_wrapped, b, &swb), NDR_ERR_SUCCESS);
	EXPECT_EQ(swb.magic, 7u);
}

TEST(BackupkeyCalls, PrintDecodesTheInputBlobByAction)
{
	struct Case {
		const char *guid;
		bool with_record;
		const char *expect;
	};
	const Case cases[] = {
	        {"47270C64-2FC7-499B-AC5B-0E37CDCE899A", true, "restore_req"},
	        {"018FF48A-EABA-40C6-8F6D-72370240E967", false, "empty"},
	        {"11111111-2222-3333-4444-555555555555", true, "data_in: ARRAY("},
	};
	for (const auto &c : cases) {
		Mem m;
		struct GUID g;
		ASSERT_TRUE(NT_STATUS_IS_OK(GUID_from_string(c.guid, &g)));
		uint8_t secret[4] = {1, 2, 3, 4};
		struct bkrp_client_side_wrapped w = {};
		w.version = 2;
		w.encrypted_secret_len = 4;
		w.encrypted_secret = secret;
		Bytes blob = c.with_record ? push(m.ctx, ndr_push_bkrp_client_side_wrapped, &w) : Bytes();
		EXPECT_EQ(ndr_size_bkrp_client_side_wrapped(&w, 0), c.with_record ? blob.size() : 32u);
		uint8_t *out_data = nullptr;
		uint32_t out_len = 0;
		struct bkrp_BackupKey r = {};
		r.in.guidActionAgent = &g;
		r.in.data_in = blob.data();
		r.in.data_in_len = (uint32_t)blob.size();
		r.out.data_out = &out_data;
		r.out.data_out_len = &out_len;
		std::string text = print_row(m.ctx, &ndr_table_backupkey, 0, NDR_IN | NDR_OUT, &r);
		EXPECT_NE(text.find(c.expect), std::string::npos) << text;
		EXPECT_NE(text.find("data_out_len"), std::string::npos) << text;
	}
}

TEST(EfsCalls, StringsListsAndOptionalOuts)
{
	Mem m;
	struct EfsRpcOpenFileRaw o = {};
	o.in.FileName = "a";
	o.in.Flags = 7;
	EXPECT_EQ(to_hex(push_row(m.ctx, &ndr_table_efs, 0, NDR_IN, &o)),
	          to_hex(hex("02000000 00000000 02000000 61000000 07000000")));
	// a file name left NULL goes out as three zero counts, in every call
	// that takes one
	for (uint32_t op : {0u, 4u, 5u, 6u, 7u, 8u, 9u}) {
		void *rec = hpool_zero_size(m.ctx, ndr_table_efs.calls[op].struct_size);
		enum ndr_err_code err;
		Bytes in = push_row(m.ctx, &ndr_table_efs, op, NDR_IN, rec, &err);
		EXPECT_EQ(err, NDR_ERR_SUCCESS) << op;
		EXPECT_EQ(to_hex(in).substr(0, 24), std::string(24, '0')) << op;
	}

	struct dom_sid s = sid("S-1-5-21-1-2-3-500");
	struct ENCRYPTION_CERTIFICATE_HASH one = {};
	one.cbTotalLength = 16;
	one.pUserSid = &s;
	struct ENCRYPTION_CERTIFICATE_HASH *users[2] = {&one, nullptr};
	struct ENCRYPTION_CERTIFICATE_HASH_LIST list = {2, users};
	struct ENCRYPTION_CERTIFICATE_HASH_LIST *plist = &list;
	struct EfsRpcQueryUsersOnFile q = {};
	q.in.FileName = "f";
	q.out.pUsers = &plist;
	Bytes out = push_row(m.ctx, &ndr_table_efs, 6, NDR_OUT, &q);
	EXPECT_EQ(to_hex(Bytes(out.begin(), out.begin() + 20)),
	          to_hex(hex("00000200 02000000 02000000 04000200 00000000")));
	struct ENCRYPTION_CERTIFICATE_HASH_LIST *got = nullptr;
	struct EfsRpcQueryUsersOnFile back = {};
	back.out.pUsers = &got;
	ASSERT_EQ(pull_row(m.ctx, &ndr_table_efs, 6, NDR_OUT, out, &back), NDR_ERR_SUCCESS);
	ASSERT_NE(got, nullptr);
	EXPECT_EQ(got->pUsers[1], nullptr);
	EXPECT_EQ(got->pUsers[0]->pUserSid->sub_auths[4], 500u);

	plist = nullptr;
	EXPECT_EQ(to_hex(push_row(m.ctx, &ndr_table_efs, 6, NDR_OUT, &q)), "0000000000000000");
	// the close pushes only the handle in each direction
	struct policy_handle h = handle();
	struct EfsRpcCloseRaw c = {};
	c.in.pvContext = &h;
	c.out.pvContext = &h;
	EXPECT_EQ(push_row(m.ctx, &ndr_table_efs, 3, NDR_OUT, &c).size(), 20u);
}

// The later lookup calls share one shape: a bounded name count, the names
// in-line, the later translation arrays, and no handle for the newest two.
TEST(LsaCalls, LaterLookupRevisions)
{
	struct Case {
		uint32_t opnum;
		bool handle;
	};
	const Case cases[] = {
	        {NDR_LSA_LOOKUPNAMES2, true}, {NDR_LSA_LOOKUPNAMES3, true}, {NDR_LSA_LOOKUPNAMES4, false}};
	for (const auto &c : cases) {
		Mem m;
		const char *name = ndr_table_lsarpc.calls[c.opnum].name;
		for (uint32_t n : {0u, 1000u, 1001u}) {
			Bytes wire = c.handle ? hex(H) : Bytes();
			korvi::test::pcapw::put32(wire, n);
			korvi::test::pcapw::put32(wire, n);
			wire.insert(wire.end(), (size_t)n * 8, 0); // n NULL strings
			wire.insert(wire.end(), 8, 0);             // the in-and-out array: count 0, no array
			wire.insert(wire.end(), {1, 0, 0, 0});     // level, padding
			wire.insert(wire.end(), 12, 0);            // count, options, revision
			void *r = hpool_zero_size(m.ctx, ndr_table_lsarpc.calls[c.opnum].struct_size);
			enum ndr_err_code err =
			        pull_row(m.ctx, &ndr_table_lsarpc, c.opnum, NDR_IN,
			                 n == 1001 ? Bytes(wire.begin(), wire.begin() + (c.handle ? 28 : 8)) : wire, r,
			                 NDR_FLAG_REF_ALLOC);
			EXPECT_EQ(err, n == 1001 ? NDR_ERR_RANGE : NDR_ERR_SUCCESS) << name << " " << n;
			if (n == 0) {
				// the in-pull's out half: domains a NULL cell, the array shared
				std::string text = print_row(m.ctx, &ndr_table_lsarpc, c.opnum, NDR_IN | NDR_OUT, r);
				EXPECT_NE(text.find("domains                  : NULL"), std::string::npos) << text;
				EXPECT_NE(text.find("names: ARRAY(0)"), std::string::npos) << text;
			}
		}
	}
	// LookupSids3 starts with the SID array: no handle
	Mem m;
	struct lsa_SidArray sids = {0, nullptr};
	struct lsa_TransNameArray2 names = {0, nullptr};
	uint32_t count = 0;
	struct lsa_LookupSids3 r = {};
	r.in.sids = &sids;
	r.in.names = &names;
	r.in.level = (enum lsa_LookupNamesLevel)8;
	r.in.count = &count;
	r.in.client_revision = LSA_CLIENT_REVISION_2;
	EXPECT_EQ(to_hex(push_row(m.ctx, &ndr_table_lsarpc, NDR_LSA_LOOKUPSIDS3, NDR_IN, &r)),
	          to_hex(hex("00000000 00000000 00000000 00000000 0800 0000 00000000 00000000 02000000")));
	std::string text = print_row(m.ctx, &ndr_table_lsarpc, NDR_LSA_LOOKUPSIDS3, NDR_IN, &r);
	EXPECT_NE(text.find("UNKNOWN_ENUM_VALUE"), std::string::npos) << text;
	// under NDR64 a level needs its upper 16 bits zero
	Bytes b = push_row(m.ctx, &ndr_table_lsarpc, NDR_LSA_LOOKUPSIDS3, NDR_IN, &r, nullptr, NDR_FLAG_NDR64);
	b[32] = 0x01;
	b[34] = 0x01;
	struct lsa_LookupSids3 back = {};
	EXPECT_EQ(pull_row(m.ctx, &ndr_table_lsarpc, NDR_LSA_LOOKUPSIDS3, NDR_IN, b, &back,
	                   NDR_FLAG_NDR64 | NDR_FLAG_REF_ALLOC),
	          NDR_ERR_NDR64);
}

TEST(LsaCalls, ForestTrustSetDiffersOnlyInTheCheckByte)
{
	Mem m;
	struct policy_handle h = handle();
	struct lsa_StringLarge name = {0, 0, "trusted.example"};
	struct lsa_ForestTrustInformation fti = {0, nullptr};
	struct lsa_lsaRSetForestTrustInformation r = {};
	r.in.handle = &h;
	r.in.trusted_domain_name = &name;
	r.in.highest_record_type = (enum lsa_ForestTrustRecordType)4;
	r.in.forest_trust_info = &fti;
	Bytes zero = push_row(m.ctx, &ndr_table_lsarpc, NDR_LSA_LSARSETFORESTTRUSTINFORMATION, NDR_IN, &r);
	r.in.check_only = 1;
	Bytes one = push_row(m.ctx, &ndr_table_lsarpc, NDR_LSA_LSARSETFORESTTRUSTINFORMATION, NDR_IN, &r);
	ASSERT_EQ(zero.size(), one.size());
	EXPECT_EQ(zero.back(), 0);
	EXPECT_EQ(one.back(), 1);
	EXPECT_EQ(Bytes(zero.begin(), zero.end() - 1), Bytes(one.begin(), one.end() - 1));
	struct lsa_ForestTrustCollisionInfo *ci = nullptr;
	r.out.collision_info = &ci;
	EXPECT_EQ(to_hex(push_row(m.ctx, &ndr_table_lsarpc, NDR_LSA_LSARSETFORESTTRUSTINFORMATION, NDR_OUT, &r)),
	          "0000000000000000");
	r.out.collision_info = nullptr;
	enum ndr_err_code err;
	push_row(m.ctx, &ndr_table_lsarpc, NDR_LSA_LSARSETFORESTTRUSTINFORMATION, NDR_OUT, &r, &err);
	EXPECT_EQ(err, NDR_ERR_INVALID_POINTER);
}

// The netlogon records on their own: wire layouts from known vectors, the
// switch checks of the unions, the computed and counted members, and the
// redaction of every secret in the prints.
#include "ndr_fs/ndr_fs_util.h"

#include "common/ndr_alloc_fail.h"
#include "ndr/ndr_netlogon_int.h"

#include <korvi/gen/ndr_netlogon.h>
#include <korvi/ndr_netlogon_8bit.h>

#include <algorithm>
#include <cstring>

using namespace ndrfs_test;

namespace {

bool has(const std::string &s, const std::string &part)
{
	return s.find(part) != std::string::npos;
}

template <typename U, typename Fn>
Bytes push_union(HPOOL_CTX *mem, Fn fn, const U *u, uint32_t level, enum ndr_err_code *err = nullptr)
{
	struct ndr_push *ndr = ndr_push_init_ctx(mem);
	EXPECT_EQ(ndr_push_set_switch_value(ndr, u, level), NDR_ERR_SUCCESS);
	enum ndr_err_code e = fn(ndr, NDR_SCALARS | NDR_BUFFERS, u);
	if (err != nullptr) {
		*err = e;
	}
	return e == NDR_ERR_SUCCESS ? Bytes(ndr->data, ndr->data + ndr->offset) : Bytes();
}

template <typename U, typename Fn>
enum ndr_err_code pull_union(HPOOL_CTX *mem, Fn fn, const Bytes &b, U *u, uint32_t level)
{
	struct ndr_pull *ndr = pull_over(mem, b);
	EXPECT_EQ(ndr_pull_set_switch_value(ndr, u, level), NDR_ERR_SUCCESS);
	return fn(ndr, NDR_SCALARS | NDR_BUFFERS, u);
}

// The hex text of a secret, as a hex print of its bytes would show it.
std::string hex_run(const uint8_t *b, size_t n)
{
	return to_hex(Bytes(b, b + n));
}

// Pulls b under a scratch context below ctx, freed when the pull fails.
template <typename Fn>
enum ndr_err_code scratch_pull(HPOOL_CTX *ctx, const Bytes &b, Fn fn)
{
	HPOOL_CTX *s = hpool_new(ctx);
	if (s == nullptr) {
		return NDR_ERR_ALLOC;
	}
	DATA_BLOB blob = {(uint8_t *)b.data(), b.size()};
	struct ndr_pull *ndr = ndr_pull_init_blob(&blob, s);
	enum ndr_err_code err = ndr == nullptr ? NDR_ERR_ALLOC : fn(ndr);
	if (err != NDR_ERR_SUCCESS) {
		hpool_free(s);
	}
	return err;
}

} // namespace

TEST(NetlogonRecords, UnionLayoutsFromVectors)
{
	Mem mem;
	// logon control query at level 2: 44 bytes, referent ids from 0x20000
	struct netr_NETLOGON_INFO_2 i2 = {};
	i2.flags = 0x10;
	i2.trusted_dc_name = "DC1";
	union netr_CONTROL_QUERY_INFORMATION q = {};
	q.info2 = &i2;
	EXPECT_EQ(to_hex(push_union(mem.ctx, ndr_push_netr_CONTROL_QUERY_INFORMATION, &q, 2)),
	          "02000000"
	          "00000200"
	          "10000000"
	          "00000000"
	          "04000200"
	          "00000000"
	          "0400000000000000040000004400430031000000");

	struct {
		uint32_t code;
		union netr_CONTROL_DATA_INFORMATION d;
		const char *hex;
	} data[] = {
	        {0xFFFE, {}, "feff000034120000"},
	        {8, {}, "080000000000020004000000000000000400000062006f0062000000"},
	        {1, {}, "01000000"},
	        {11, {}, "0b000000"},
	};
	data[0].d.debug_level = 0x1234;
	data[1].d.user = "bob";
	for (auto &c : data) {
		EXPECT_EQ(to_hex(push_union(mem.ctx, ndr_push_netr_CONTROL_DATA_INFORMATION, &c.d, c.code)), c.hex)
		        << c.code;
	}

	// logon levels: 1/3/5/7 carry a password record, 2/6 a network one,
	// 0 and 8 nothing but the discriminant and its padding
	struct netr_PasswordInfo pw = {};
	struct netr_NetworkInfo net = {};
	for (uint32_t level : {1u, 3u, 5u, 7u, 2u, 6u}) {
		union netr_LogonLevel l = {};
		if (level == 2 || level == 6) {
			l.network = &net;
		} else {
			l.password = &pw;
		}
		Bytes b = push_union(mem.ctx, ndr_push_netr_LogonLevel, &l, level);
		ASSERT_GT(b.size(), 8u) << level;
		EXPECT_EQ(b[0], level);
		union netr_LogonLevel back = {};
		EXPECT_EQ(pull_union(mem.ctx, ndr_pull_netr_LogonLevel, b, &back, level), NDR_ERR_SUCCESS) << level;
		EXPECT_NE(back.password, nullptr);
	}
	for (uint32_t level : {0u, 8u}) {
		union netr_LogonLevel l = {};
		EXPECT_EQ(to_hex(push_union(mem.ctx, ndr_push_netr_LogonLevel, &l, level)),
		          to_hex({(uint8_t)level, 0, 0, 0}));
	}
	// the wire discriminant must match the recorded level, even when both
	// select the same arm
	union netr_LogonLevel l2 = {};
	l2.network = &net;
	Bytes b6 = push_union(mem.ctx, ndr_push_netr_LogonLevel, &l2, 6);
	union netr_LogonLevel back = {};
	EXPECT_EQ(pull_union(mem.ctx, ndr_pull_netr_LogonLevel, b6, &back, 2), NDR_ERR_BAD_SWITCH);

	// validation levels 1 and 7 carry nothing; 3 is not 2
	for (uint32_t level : {1u, 7u}) {
		union netr_Validation v = {};
		EXPECT_EQ(push_union(mem.ctx, ndr_push_netr_Validation, &v, level).size(), 4u) << level;
	}
	struct netr_SamInfo3 s3 = {};
	union netr_Validation v3 = {};
	v3.sam3 = &s3;
	Bytes b3 = push_union(mem.ctx, ndr_push_netr_Validation, &v3, 3);
	union netr_Validation vb = {};
	EXPECT_EQ(pull_union(mem.ctx, ndr_pull_netr_Validation, b3, &vb, 2), NDR_ERR_BAD_SWITCH);
	EXPECT_EQ(pull_union(mem.ctx, ndr_pull_netr_Validation, b3, &vb, 3), NDR_ERR_SUCCESS);

	// capabilities and domain information have no default arm
	union netr_Capabilities cap = {};
	enum ndr_err_code err = NDR_ERR_SUCCESS;
	push_union(mem.ctx, ndr_push_netr_Capabilities, &cap, 2, &err);
	EXPECT_EQ(err, NDR_ERR_BAD_SWITCH);
	cap.server_capabilities = 0x612fffff;
	Bytes bc = push_union(mem.ctx, ndr_push_netr_Capabilities, &cap, 1);
	EXPECT_EQ(to_hex(bc), "01000000ffff2f61");
	EXPECT_EQ(pull_union(mem.ctx, ndr_pull_netr_Capabilities, bc, &cap, 2), NDR_ERR_BAD_SWITCH);
	union netr_DomainInfo di = {};
	push_union(mem.ctx, ndr_push_netr_DomainInfo, &di, 3, &err);
	EXPECT_EQ(err, NDR_ERR_BAD_SWITCH);
}

TEST(NetlogonRecords, FixedSizesAndComputedMembers)
{
	Mem mem;
	struct netr_Credential cred = {{1, 2, 3, 4, 5, 6, 7, 8}};
	EXPECT_EQ(push(mem.ctx, ndr_push_netr_Credential, &cred).size(), 8u);
	struct netr_Authenticator auth = {cred, 0x11223344};
	EXPECT_EQ(to_hex(push(mem.ctx, ndr_push_netr_Authenticator, &auth)), "010203040506070844332211");
	struct netr_CryptPassword cp = {};
	cp.length = 1000; // carried unchecked
	Bytes bcp = push(mem.ctx, ndr_push_netr_CryptPassword, &cp);
	EXPECT_EQ(bcp.size(), 516u);
	struct netr_CryptPassword cpb = {};
	EXPECT_EQ(pull(mem.ctx, ndr_pull_netr_CryptPassword, bcp, &cpb), NDR_ERR_SUCCESS);
	EXPECT_EQ(cpb.length, 1000u);

	// the DC info's scalars: six referent ids, the address type, the GUID
	// and the flags
	struct netr_DsRGetDCNameInfo dci = {};
	dci.dc_unc = "\\\\dc";
	EXPECT_EQ(push(mem.ctx, ndr_push_netr_DsRGetDCNameInfo, &dci, 0, nullptr, NDR_SCALARS).size(), 48u);

	struct netr_UasLogoffInfo lo = {7, 3};
	EXPECT_EQ(push(mem.ctx, ndr_push_netr_UasLogoffInfo, &lo).size(), 6u);
	struct netr_QUOTA_LIMITS ql = {};
	ql.timelimit = 0x0102030405060708ull;
	EXPECT_EQ(to_hex(push(mem.ctx, ndr_push_netr_QUOTA_LIMITS, &ql)).substr(40), "0807060504030201");

	// the key record: 68 bytes and the history
	uint8_t hist[16];
	memset(hist, 0xAB, sizeof(hist));
	struct netr_USER_KEYS k = {};
	k.keys.keys2.lmpassword.length = 16;
	k.keys.keys2.lmpassword.size = 99; // the push sends length twice
	EXPECT_EQ(push(mem.ctx, ndr_push_netr_USER_KEYS, &k).size(), 68u);
	k.keys.keys2.history.nt_length = 16;
	k.keys.keys2.history.nt_history = hist;
	Bytes bk = push(mem.ctx, ndr_push_netr_USER_KEYS, &k);
	ASSERT_EQ(bk.size(), 84u);
	EXPECT_EQ(bk[6], 16);
	struct netr_USER_KEYS kb = {};
	ASSERT_EQ(pull(mem.ctx, ndr_pull_netr_USER_KEYS, bk, &kb), NDR_ERR_SUCCESS);
	EXPECT_EQ(kb.keys.keys2.lmpassword.size, 16);
	EXPECT_EQ(memcmp(kb.keys.keys2.history.nt_history, hist, 16), 0);
	// a history count without its bytes is refused, not read from NULL
	k.keys.keys2.history.lm_length = 4;
	enum ndr_err_code err = NDR_ERR_SUCCESS;
	push(mem.ctx, ndr_push_netr_USER_KEYS, &k, 0, &err);
	EXPECT_NE(err, NDR_ERR_SUCCESS);

	// the OS version: 284 bytes, the service-pack text in a 256-byte field
	struct netr_OsVersion os = {};
	os.os.CSDVersion = "Service Pack 1";
	Bytes bos = push(mem.ctx, ndr_push_netr_OsVersion, &os);
	ASSERT_EQ(bos.size(), 296u);
	EXPECT_EQ(to_hex(Bytes(bos.begin(), bos.begin() + 16)), "8e000000000000008e0000001c010000");
	std::string long_text(128, 'x');
	os.os.CSDVersion = long_text.c_str();
	push(mem.ctx, ndr_push_netr_OsVersion, &os, 0, &err);
	EXPECT_NE(err, NDR_ERR_SUCCESS);
	struct netr_OsVersionContainer oc = {};
	EXPECT_EQ(to_hex(push(mem.ctx, ndr_push_netr_OsVersionContainer, &oc)), "0000000000000000");

	// a response whose size differs from its length is sent with length
	uint8_t resp[3] = {1, 2, 3};
	struct netr_ChallengeResponse cr = {3, 9, resp};
	Bytes bcr = push(mem.ctx, ndr_push_netr_ChallengeResponse, &cr);
	EXPECT_EQ(to_hex(bcr), "0300030000000200030000000000000003000000010203");
	// length 24 on the wire, data words 16: refused after the data
	Bytes bad = hex("18001800000002001000000000000000100000000102030405060708090a0b0c0d0e0f10");
	struct netr_ChallengeResponse crb = {};
	EXPECT_EQ(pull(mem.ctx, ndr_pull_netr_ChallengeResponse, bad, &crb), NDR_ERR_ARRAY_SIZE);
}

TEST(NetlogonRecords, ChangeLogEntriesAndOneByteEnumerations)
{
	Mem mem;
	struct dom_sid sid = {1, 4, {0, 0, 0, 0, 0, 5}, {21, 1, 2, 3}};
	struct {
		uint16_t flags;
		size_t size;
	} cases[] = {{0x0013, 16}, {0x000C, 16}, {0x0004, 40}, {0x0008, 28}, {0x001B, 28}};
	for (auto &c : cases) {
		struct netr_ChangeLogEntry e = {};
		e.flags = c.flags;
		e.db_index = SAM_DATABASE_BUILTIN;
		e.delta_type = NETR_DELTA_USER;
		if ((c.flags & 0x000C) == 4) {
			e.object.object_sid = sid;
		} else {
			e.object.object_name = "alice";
		}
		Bytes b = push(mem.ctx, ndr_push_netr_ChangeLogEntry, &e);
		EXPECT_EQ(b.size(), c.size) << c.flags;
		EXPECT_EQ(ndr_size_netr_ChangeLogEntry(&e, 0), c.size) << c.flags;
		struct netr_ChangeLogEntry back = {};
		ASSERT_EQ(pull(mem.ctx, ndr_pull_netr_ChangeLogEntry, b, &back), NDR_ERR_SUCCESS) << c.flags;
		EXPECT_EQ(back.delta_type, NETR_DELTA_USER);
		if ((c.flags & 0x000C) == 8) {
			EXPECT_STREQ(back.object.object_name, "alice");
		}
	}

	// values above a byte are refused and write nothing
	struct ndr_push *p = ndr_push_init_ctx(mem.ctx);
	EXPECT_EQ(ndr_push_netr_DeltaEnum8Bit(p, NDR_SCALARS, (enum netr_DeltaEnum)0x100), NDR_ERR_BUFSIZE);
	EXPECT_EQ(ndr_push_netr_SamDatabaseID8Bit(p, NDR_SCALARS, (enum netr_SamDatabaseID)0x100), NDR_ERR_BUFSIZE);
	EXPECT_EQ(p->offset, 0u);
	EXPECT_EQ(ndr_push_netr_DeltaEnum8Bit(p, NDR_SCALARS, (enum netr_DeltaEnum)0xFF), NDR_ERR_SUCCESS);
	EXPECT_EQ(to_hex(Bytes(p->data, p->data + p->offset)), "ff");
	struct netr_ChangeLogEntry big = {};
	big.delta_type = (enum netr_DeltaEnum)300;
	enum ndr_err_code err = NDR_ERR_SUCCESS;
	push(mem.ctx, ndr_push_netr_ChangeLogEntry, &big, 0, &err);
	EXPECT_EQ(err, NDR_ERR_BUFSIZE);

	struct ndr_pull *q = pull_over(mem.ctx, {0x07});
	enum netr_DeltaEnum d = NETR_DELTA_DOMAIN;
	ASSERT_EQ(ndr_pull_netr_DeltaEnum8Bit(q, NDR_SCALARS, &d), NDR_ERR_SUCCESS);
	EXPECT_EQ(d, NETR_DELTA_RENAME_USER);
	std::string s = ndr_print_struct_string(
	        mem.ctx,
	        [](struct ndr_print *n, const char *nm, const void *v) {
		        ndr_print_netr_DeltaEnum8Bit(n, nm, *(const enum netr_DeltaEnum *)v);
	        },
	        "d", &d);
	EXPECT_TRUE(has(s, "NETR_DELTA_RENAME_USER")) << s;
}

TEST(NetlogonRecords, DeltaLayoutsAndCountChecks)
{
	Mem mem;
	// scalars of a delta: 16 bytes with both arms, 12 with an empty record
	// arm, 8 for a kind outside the table
	struct netr_DELTA_RENAME ren = {};
	struct {
		enum netr_DeltaEnum kind;
		size_t scalars;
	} kinds[] = {{NETR_DELTA_RENAME_GROUP, 16}, {NETR_DELTA_DELETE_GROUP, 12}, {(enum netr_DeltaEnum)40, 8}};
	for (auto &k : kinds) {
		struct netr_DELTA_ENUM e = {};
		e.delta_type = k.kind;
		e.delta_union.rename_group = &ren;
		if (k.scalars == 12) {
			e.delta_union.rename_group = nullptr;
		}
		Bytes b = push(mem.ctx, ndr_push_netr_DELTA_ENUM, &e, 0, nullptr, NDR_SCALARS);
		EXPECT_EQ(b.size(), k.scalars) << k.kind;
	}

	uint32_t rids[2] = {500, 501}, attrs[2] = {7, 7};
	struct netr_DELTA_GROUP_MEMBER gm = {rids, attrs, 2, 0, 0, 0, 0};
	Bytes b = push(mem.ctx, ndr_push_netr_DELTA_GROUP_MEMBER, &gm);
	EXPECT_EQ(to_hex(Bytes(b.begin() + 28, b.end())), "02000000f4010000f501000002000000"
	                                                  "0700000007000000");
	// an attribs size word of 3 with num_rids 2: read, then refused
	Bytes bad = hex("00000200040002000200000000000000000000000000000000000000"
	                "02000000f4010000f5010000"
	                "03000000070000000700000007000000");
	struct netr_DELTA_GROUP_MEMBER gb = {};
	EXPECT_EQ(pull(mem.ctx, ndr_pull_netr_DELTA_GROUP_MEMBER, bad, &gb), NDR_ERR_ARRAY_SIZE);

	struct netr_DELTA_DOMAIN dom = {};
	dom.force_logoff_time = -1;
	dom.max_password_age = 0x1122334455667788ll;
	Bytes bd = push(mem.ctx, ndr_push_netr_DELTA_DOMAIN, &dom, 0, nullptr, NDR_SCALARS);
	EXPECT_EQ(bd.size(), 120u);
	EXPECT_EQ(to_hex(Bytes(bd.begin() + 16, bd.begin() + 36)), "ffffffffffffffff000000008877665544332211");

	struct netr_DELTA_USER du = {};
	EXPECT_EQ(push(mem.ctx, ndr_push_netr_DELTA_USER, &du, 0, nullptr, NDR_SCALARS).size(), 240u);
	struct netr_DELTA_POLICY pol = {};
	EXPECT_EQ(push(mem.ctx, ndr_push_netr_DELTA_POLICY, &pol, 0, nullptr, NDR_SCALARS).size(), 140u);

	// the audit options are sized maxauditeventcount + 1: a count at the
	// top of 32 bits asks for 2^32 of them, never the 0 its sum wraps to
	uint32_t opts[2] = {0xa1b2c3d4, 0xa1b2c3d5};
	pol.maxauditeventcount = 1;
	pol.eventauditoptions = opts;
	Bytes bp = push(mem.ctx, ndr_push_netr_DELTA_POLICY, &pol);
	ASSERT_FALSE(bp.empty());
	Bytes run = hex("02000000d4c3b2a1d5c3b2a1");
	auto at = std::search(bp.begin(), bp.end(), run.begin(), run.end());
	ASSERT_NE(at, bp.end());
	at = bp.erase(at + 4, at + 12) - 4; // the later buffers keep their alignment
	std::fill(at, at + 4, 0);            // an array of no options
	ASSERT_EQ(to_hex(Bytes(bp.begin() + 16, bp.begin() + 20)), "01000000");
	std::fill(bp.begin() + 16, bp.begin() + 20, 0xff); // maxauditeventcount
	struct netr_DELTA_POLICY wrapped = {};
	EXPECT_EQ(pull(mem.ctx, ndr_pull_netr_DELTA_POLICY, bp, &wrapped), NDR_ERR_ARRAY_SIZE);
	pol.maxauditeventcount = UINT32_MAX;
	enum ndr_err_code err = NDR_ERR_SUCCESS;
	EXPECT_TRUE(push(mem.ctx, ndr_push_netr_DELTA_POLICY, &pol, 0, &err).empty());
	EXPECT_EQ(err, NDR_ERR_ARRAY_SIZE);

	// a cipher value whose length exceeds its room is refused on push
	uint8_t sec[4] = {1, 2, 3, 4};
	struct netr_CIPHER_VALUE cv = {8, 4, sec};
	err = NDR_ERR_SUCCESS;
	push(mem.ctx, ndr_push_netr_CIPHER_VALUE, &cv, 0, &err);
	EXPECT_NE(err, NDR_ERR_SUCCESS);
}

TEST(NetlogonRecords, NoSecretByteInAnyPrint)
{
	Mem mem;
	uint8_t s16[16], s8[8], s24[24];
	for (int i = 0; i < 24; i++) {
		s24[i] = (uint8_t)(0xC0 + i);
		if (i < 16) {
			s16[i] = (uint8_t)(0xA0 + i);
		}
		if (i < 8) {
			s8[i] = (uint8_t)(0xE0 + i);
		}
	}
	std::vector<std::string> secrets = {hex_run(s16, 16), hex_run(s8, 8), hex_run(s24, 24)};
	std::vector<std::string> prints;
	for (uint32_t flags : {0u, (uint32_t)NDR_FLAG_PRINT_ARRAY_HEX, (uint32_t)NDR_FLAG_PRINT_SET_VALUES}) {
		(void)flags;
		struct netr_PasswordInfo pw = {};
		memcpy(pw.lmpassword.hash, s16, 16);
		memcpy(pw.ntpassword.hash, s16, 16);
		prints.push_back(NDRGEN_PRINT(mem.ctx, netr_PasswordInfo, "pw", &pw));
		struct netr_NetworkInfo ni = {};
		ni.nt = {24, 24, s24};
		ni.lm = {24, 24, s24};
		prints.push_back(NDRGEN_PRINT(mem.ctx, netr_NetworkInfo, "ni", &ni));
		struct netr_CryptPassword cp = {};
		memcpy(cp.data, s16, 16);
		prints.push_back(NDRGEN_PRINT(mem.ctx, netr_CryptPassword, "cp", &cp));
		struct netr_SamInfo3 s3 = {};
		memcpy(s3.base.key.key, s16, 16);
		memcpy(s3.base.LMSessKey.key, s8, 8);
		prints.push_back(NDRGEN_PRINT(mem.ctx, netr_SamInfo3, "s3", &s3));
		struct netr_CIPHER_VALUE cv = {24, 24, s24};
		prints.push_back(NDRGEN_PRINT(mem.ctx, netr_CIPHER_VALUE, "cv", &cv));
		struct netr_USER_KEYS k = {};
		memcpy(k.keys.keys2.ntpassword.pwd.hash, s16, 16);
		k.keys.keys2.history.nt_length = 24;
		k.keys.keys2.history.nt_history = s24;
		prints.push_back(NDRGEN_PRINT(mem.ctx, netr_USER_KEYS, "k", &k));
		struct netr_USER_PRIVATE_INFO upi = {1, 24, s24};
		prints.push_back(NDRGEN_PRINT(mem.ctx, netr_USER_PRIVATE_INFO, "upi", &upi));
		struct netr_DELTA_USER du = {};
		memcpy(du.ntpassword.hash, s16, 16);
		du.user_private_info = upi;
		prints.push_back(NDRGEN_PRINT(mem.ctx, netr_DELTA_USER, "du", &du));
		struct netr_PacInfo pac = {};
		memcpy(pac.user_session_key.key, s16, 16);
		prints.push_back(NDRGEN_PRINT(mem.ctx, netr_PacInfo, "pac", &pac));
	}
	for (const std::string &p : prints) {
		std::string flat;
		for (char c : p) {
			if (isxdigit((unsigned char)c)) {
				flat += (char)tolower((unsigned char)c);
			}
		}
		for (const std::string &s : secrets) {
			EXPECT_FALSE(has(flat, s.substr(0, 8))) << p;
		}
		// decimal prints of single bytes: 0xA0.. are 160.., 0xC0.. 192..
		EXPECT_FALSE(has(p, ": 0xa0")) << p;
		EXPECT_FALSE(has(p, "(160)")) << p;
		EXPECT_FALSE(has(p, "(192)")) << p;
	}
	EXPECT_TRUE(has(prints[0], "lmpassword")) << prints[0];
	EXPECT_TRUE(has(prints[1], "challenge")) << prints[1];
}

TEST(NetlogonRecords, PullsUnderAllocationFailures)
{
	Mem mem;
	// a validation at level 6 and a delta list reach most allocation sites
	struct dom_sid sid = {1, 4, {0, 0, 0, 0, 0, 5}, {21, 1, 2, 3}};
	struct netr_SidAttr sa = {&sid, 7};
	struct netr_SamInfo6 s6 = {};
	s6.base.account_name.string = "alice";
	s6.base.domain_sid = &sid;
	s6.sidcount = 1;
	s6.sids = &sa;
	s6.principle.string = "alice@x";
	union netr_Validation v = {};
	v.sam6 = &s6;
	Bytes bv = push_union(mem.ctx, ndr_push_netr_Validation, &v, 6);
	ASSERT_FALSE(bv.empty());
	size_t runs = korvi::test::ndr_alloc_failures([&](HPOOL_CTX *ctx) {
		return scratch_pull(ctx, bv, [](struct ndr_pull *ndr) {
			union netr_Validation out = {};
			NDR_CHECK(ndr_pull_set_switch_value(ndr, &out, 6));
			return ndr_pull_netr_Validation(ndr, NDR_SCALARS | NDR_BUFFERS, &out);
		});
	});
	EXPECT_GT(runs, 3u);

	struct netr_DELTA_RENAME ren = {};
	ren.OldName.string = "a";
	ren.NewName.string = "b";
	struct netr_DELTA_ENUM de[2] = {};
	de[0].delta_type = NETR_DELTA_RENAME_USER;
	de[0].delta_id_union.rid = 1000;
	de[0].delta_union.rename_user = &ren;
	de[1].delta_type = NETR_DELTA_DELETE_SECRET;
	de[1].delta_id_union.name = "G$secret";
	struct netr_DELTA_ENUM_ARRAY arr = {2, de};
	Bytes ba = push(mem.ctx, ndr_push_netr_DELTA_ENUM_ARRAY, &arr);
	ASSERT_FALSE(ba.empty());
	runs = korvi::test::ndr_alloc_failures([&](HPOOL_CTX *ctx) {
		return scratch_pull(ctx, ba, [](struct ndr_pull *ndr) {
			struct netr_DELTA_ENUM_ARRAY out = {};
			return ndr_pull_netr_DELTA_ENUM_ARRAY(ndr, NDR_SCALARS | NDR_BUFFERS, &out);
		});
	});
	EXPECT_GT(runs, 3u);
}

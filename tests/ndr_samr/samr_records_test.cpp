// The account-manager records on their own: the flag sets, the logon hours,
// the password containers, the user records and the membership and display
// lists, with their wire layouts, their checks and their prints.
#include "ndr_samr/samr_util.h"

#include "common/ndr_alloc_fail.h"
#include "ndr/ndr_samr_int.h"

#include <cstring>

using namespace samr_test;

namespace {

// ndr_print_struct_string takes a plain function pointer, so the lambda it gets cannot capture fn.
// The static keep carries fn into it instead, which means that two threads must not run this
// helper at the same time.
template <typename Fn>
std::string print_bitmap(HPOOL_CTX *mem, Fn fn, uint32_t v)
{
	static Fn keep = fn;
	// The initialiser of keep runs on the first call only. The flag printers used here share one
	// signature and so one instantiation; without this assignment later calls would print with the
	// first caller's function.
	keep = fn;
	return ndr_print_struct_string(
	        mem, [](struct ndr_print *n, const char *nm, const void *p) { keep(n, nm, *(const uint32_t *)p); }, "v",
	        &v);
}

// Sends the same value through three flag types and back, then reads the printed text of single
// bits to tie each name to its position.
TEST(SamrRecords, FlagSetsKeepUnnamedBitsAndPrintByName)
{
	Mem mem;
	// unnamed bits pass push and pull unchanged
	for (uint32_t v : {0u, 0x00000001u, 0x7fc00000u, 0xffffffffu}) {
		struct ndr_push *p = ndr_push_init_ctx(mem.ctx);
		ASSERT_EQ(ndr_push_samr_AcctFlags(p, NDR_SCALARS, v), NDR_ERR_SUCCESS);
		ASSERT_EQ(ndr_push_samr_GroupAttrs(p, NDR_SCALARS, v), NDR_ERR_SUCCESS);
		ASSERT_EQ(ndr_push_samr_PasswordProperties(p, NDR_SCALARS, v), NDR_ERR_SUCCESS);
		// Three 32-bit words with no padding between them make 12 bytes.
		ASSERT_EQ(p->offset, 12u);
		struct ndr_pull *q = pull_over(mem.ctx, Bytes(p->data, p->data + 12));
		// The targets start at 1 so that a pull which stored nothing would show up for the value
		// 0.
		uint32_t a = 1, g = 1, w = 1;
		ASSERT_EQ(ndr_pull_samr_AcctFlags(q, NDR_SCALARS, &a), NDR_ERR_SUCCESS);
		ASSERT_EQ(ndr_pull_samr_GroupAttrs(q, NDR_SCALARS, &g), NDR_ERR_SUCCESS);
		ASSERT_EQ(ndr_pull_samr_PasswordProperties(q, NDR_SCALARS, &w), NDR_ERR_SUCCESS);
		EXPECT_EQ(a, v);
		EXPECT_EQ(g, v);
		EXPECT_EQ(w, v);
	}

	// the logon-id mask covers two bits and prints as a field; the bits
	// between 0x10 and 0x20000000 have no name
	std::string s = print_bitmap(mem.ctx, ndr_print_samr_GroupAttrs, 0xC0000101);
	// Bit 0 is the mandatory flag, 0x100 is a bit without a name, and the top two bits are the
	// logon-id mask. The unnamed bit still shows in the whole value on the head line.
	EXPECT_TRUE(has(s, "0xc0000101 (3221225729)")) << s;
	EXPECT_TRUE(has(s, "1: SE_GROUP_MANDATORY")) << s;
	// A field is shifted down to its lowest bit before it prints: 0xC0000000 over bits 30 and 31
	// gives 3.
	EXPECT_TRUE(has(s, "0x03: SE_GROUP_LOGON_ID         (3)")) << s;
	s = print_bitmap(mem.ctx, ndr_print_samr_GroupAttrs, 0x80000000);
	// Only bit 31 is set here, so the shifted field is binary 10, which is 2.
	EXPECT_TRUE(has(s, "0x02: SE_GROUP_LOGON_ID         (2)")) << s;

	// zero clears every flag of the table
	s = print_bitmap(mem.ctx, ndr_print_samr_AcctFlags, 0);
	EXPECT_TRUE(has(s, "0: ACB_DISABLED")) << s;
	EXPECT_TRUE(has(s, "0: ACB_USE_AES_KEYS")) << s;
	EXPECT_FALSE(has(s, "1: ")) << s;
	// Each row sets one bit and names the line it must give. The same bit means different things
	// in different masks, such as 0x400 for users and for domains, so a printer wired to the wrong
	// table fails here.
	struct {
		void (*fn)(struct ndr_print *, const char *, uint32_t);
		uint32_t v;
		const char *line;
	} names[] = {
	        {ndr_print_samr_ConnectAccessMask, 0x20, "1: SAMR_ACCESS_LOOKUP_DOMAIN"},
	        {ndr_print_samr_UserAccessMask, 0x400, "1: SAMR_USER_ACCESS_CHANGE_GROUP_MEMBERSHIP"},
	        {ndr_print_samr_DomainAccessMask, 0x400, "1: SAMR_DOMAIN_ACCESS_SET_INFO_3"},
	        {ndr_print_samr_GroupAccessMask, 0x10, "1: SAMR_GROUP_ACCESS_GET_MEMBERS"},
	        {ndr_print_samr_AliasAccessMask, 0x10, "1: SAMR_ALIAS_ACCESS_SET_INFO"},
	        {ndr_print_samr_PasswordProperties, 0x20, "1: DOMAIN_REFUSE_PASSWORD_CHANGE"},
	        {ndr_print_samr_AcctFlags, 0x00200000, "1: ACB_USE_AES_KEYS"},
	        {ndr_print_samr_FieldsPresent, 0x20000000, "1: SAMR_FIELD_OWF_PWD"},
	};
	for (const auto &c : names) {
		s = print_bitmap(mem.ctx, c.fn, c.v);
		EXPECT_TRUE(has(s, c.line)) << s;
	}
}

// Walks the conformant varying array behind the bits: its size is a constant 1260, its offset 0,
// and its length is units / 8 rounded down.
TEST(SamrRecords, LogonHoursLayoutAndLimits)
{
	Mem mem;
	// One byte longer than the 1260 the wire allows, so the oversized case below still points at
	// memory that exists.
	uint8_t bits[1261];
	for (size_t i = 0; i < sizeof(bits); i++) {
		bits[i] = (uint8_t)i;
	}
	// The first word ec040000 is 1260. The third is the length: 168 / 8 = 21 (0x15), 167 / 8 = 20
	// (0x14) after rounding down, and 0 units give an empty array behind a pointer that is still
	// present.
	struct {
		uint16_t units;
		const char *deferred; // after "<units> 0000 00000200"
	} cases[] = {
	        {168, "ec040000 00000000 15000000 000102030405060708090a0b0c0d0e0f1011121314"},
	        {167, "ec040000 00000000 14000000 000102030405060708090a0b0c0d0e0f10111213"},
	        {0, "ec040000 00000000 00000000"},
	};
	for (const auto &c : cases) {
		struct samr_LogonHours lh = {c.units, bits};
		char head[32];
		// The units go out low byte first, then two padding bytes bring the pointer to a multiple
		// of 4. For 168 this gives a8 00 00 00 00 00 02 00.
		snprintf(head, sizeof(head), "%02x%02x000000000200", c.units & 0xff, c.units >> 8);
		Bytes b = push(mem.ctx, ndr_push_samr_LogonHours, &lh);
		// Passing the expected text through hex and to_hex drops its spaces, so both sides compare
		// as plain digits.
		EXPECT_EQ(to_hex(b), head + to_hex(hex(c.deferred))) << c.units;
		struct samr_LogonHours back;
		ASSERT_EQ(pull(mem.ctx, ndr_pull_samr_LogonHours, b, &back), NDR_ERR_SUCCESS) << c.units;
		ASSERT_NE(back.bits, nullptr);
		// The pull allocates by the size and not by the length: 1260 bytes are there even when 21,
		// 20 or none were sent.
		EXPECT_EQ(hpool_get_size(back.bits), 1260u);
		EXPECT_EQ(memcmp(back.bits, bits, c.units / 8), 0);
	}

	// a whole week of 168 hours prints as one hexadecimal string
	struct samr_LogonHours week = {168, bits};
	std::string s = SAMR_PRINT(mem.ctx, samr_LogonHours, &week);
	EXPECT_TRUE(has(s, "bits                     : 000102030405060708090a0b0c0d0e0f1011121314\n")) << s;

	// no bits: the scalars alone, and no size test on pull
	struct samr_LogonHours none = {168, nullptr};
	EXPECT_EQ(to_hex(push(mem.ctx, ndr_push_samr_LogonHours, &none)), "a800000000000000");
	struct samr_LogonHours back;
	ASSERT_EQ(pull(mem.ctx, ndr_pull_samr_LogonHours, hex("a800000000000000"), &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(back.bits, nullptr);

	// more bytes than a receiver holds: refused on push before anything
	// is read past the 1260 the size promises
	struct samr_LogonHours big = {10088, bits};
	enum ndr_err_code err;
	LogCapture log;
	// 10088 / 8 = 1261, one byte above the limit.
	push(mem.ctx, ndr_push_samr_LogonHours, &big, 0, &err);
	EXPECT_EQ(err, NDR_ERR_ARRAY_SIZE);
	EXPECT_TRUE(log.has("Bad array size 1260 should exceed array length 1261")) << log.text;
	struct samr_LogonHours edge = {10087, bits}; // 1260 bytes exactly
	// 10087 / 8 rounds down to 1260, so the largest accepted unit count is not itself a multiple
	// of 8.
	push(mem.ctx, ndr_push_samr_LogonHours, &edge, 0, &err);
	EXPECT_EQ(err, NDR_ERR_SUCCESS);

	// what a pull refuses
	struct {
		const char *wire;
		// The four rows share one error code, so only the message tells which check refused the
		// input.
		const char *message;
	} bad[] = {
	        // a length above the size
	        {"b027 0000 00000200 ec040000 00000000 ed040000",
	         "Bad array size 1260 should exceed array length 1261"},
	        // the size of the length instead of 1260
	        {"a800 0000 00000200 15000000 00000000 15000000 000102030405060708090a0b0c0d0e0f1011121314",
	         "Bad array size - got 21 expected 1260"},
	        // a length that does not match the units
	        {"a800 0000 00000200 ec040000 00000000 14000000 000102030405060708090a0b0c0d0e0f10111213",
	         "Bad array length - got 20 expected 21"},
	        {"a800 0000 00000200 ec040000 01000000 15000000", "non-zero array offset"},
	};
	for (const auto &c : bad) {
		// Each row gets its own capture, so its message is looked for in its own log.
		LogCapture l;
		EXPECT_EQ(pull(mem.ctx, ndr_pull_samr_LogonHours, hex(c.wire), &back), NDR_ERR_ARRAY_SIZE) << c.wire;
		EXPECT_TRUE(l.has(c.message)) << l.text;
	}
}

// Checks sizes, alignment and short input of the hash and buffer types, then prints them filled
// with recognisable bytes and searches the text for those bytes.
TEST(SamrRecords, PasswordContainersAreFixedAndNeverPrintTheirBytes)
{
	Mem mem;
	struct samr_UserInfo18 u18;
	memset(&u18, 0, sizeof(u18));
	memset(u18.nt_pwd.hash, 0x5a, 16);
	memset(u18.lm_pwd.hash, 0xa5, 16);
	u18.nt_pwd_active = 1;
	u18.password_expired = 1;
	Bytes b = push(mem.ctx, ndr_push_samr_UserInfo18, &u18);
	// Two 16-byte hashes and three flag bytes make 35.
	ASSERT_EQ(b.size(), 35u);
	// The flag left at zero lies between the two that are set, so a swapped order would change
	// this text.
	EXPECT_EQ(to_hex(Bytes(b.begin() + 32, b.end())), "010001");
	struct samr_UserInfo24 u24;
	memset(&u24, 0x33, sizeof(u24));
	// A 516-byte buffer and one byte more.
	EXPECT_EQ(push(mem.ctx, ndr_push_samr_UserInfo24, &u24).size(), 517u);
	struct samr_UserInfo26 u26;
	memset(&u26, 0x44, sizeof(u26));
	// A 532-byte buffer and one byte more.
	EXPECT_EQ(push(mem.ctx, ndr_push_samr_UserInfo26, &u26).size(), 533u);

	// at an odd offset: no padding, and the stream's flags come back as
	// they were (the hex print flag does not leak to what follows)
	struct ndr_push *p = ndr_push_init_ctx(mem.ctx);
	// One leading byte makes the offset odd. With any alignment of the hash the end would lie
	// beyond 1 + 16 = 17.
	ASSERT_EQ(ndr_push_uint8(p, NDR_SCALARS, 7), NDR_ERR_SUCCESS);
	uint32_t flags = p->flags;
	ASSERT_EQ(ndr_push_samr_Password(p, NDR_SCALARS | NDR_BUFFERS, &u18.nt_pwd), NDR_ERR_SUCCESS);
	EXPECT_EQ(p->offset, 17u);
	EXPECT_EQ(p->flags, flags);
	struct ndr_pull *q = pull_over(mem.ctx, Bytes(p->data, p->data + 17));
	uint8_t first;
	struct samr_Password back;
	ASSERT_EQ(ndr_pull_uint8(q, NDR_SCALARS, &first), NDR_ERR_SUCCESS);
	flags = q->flags;
	ASSERT_EQ(ndr_pull_samr_Password(q, NDR_SCALARS | NDR_BUFFERS, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(q->flags, flags);
	EXPECT_EQ(memcmp(back.hash, u18.nt_pwd.hash, 16), 0);

	// short input: nothing copied
	q = pull_over(mem.ctx, Bytes(15, 0x11));
	// Cleared first, so that a partial copy of the 0x11 bytes would be seen after the failure.
	memset(&back, 0, sizeof(back));
	EXPECT_EQ(ndr_pull_samr_Password(q, NDR_SCALARS, &back), NDR_ERR_BUFSIZE);
	EXPECT_EQ(back.hash[0], 0);
	struct samr_CryptPassword cp;
	q = pull_over(mem.ctx, Bytes(515, 0x11));
	// 515 and, below, 531 are each one byte short of the container.
	EXPECT_EQ(ndr_pull_samr_CryptPassword(q, NDR_SCALARS, &cp), NDR_ERR_BUFSIZE);
	struct samr_CryptPasswordEx cx;
	q = pull_over(mem.ctx, Bytes(531, 0x11));
	EXPECT_EQ(ndr_pull_samr_CryptPasswordEx(q, NDR_SCALARS, &cx), NDR_ERR_BUFSIZE);

	// the prints name the containers and hide what they hold
	memset(cp.data, 0xcd, sizeof(cp.data));
	memset(cx.data, 0xce, sizeof(cx.data));
	std::string text = SAMR_PRINT(mem.ctx, samr_UserInfo18, &u18) + SAMR_PRINT(mem.ctx, samr_CryptPassword, &cp) +
	                   SAMR_PRINT(mem.ctx, samr_CryptPasswordEx, &cx) + SAMR_PRINT(mem.ctx, samr_UserInfo24, &u24) +
	                   SAMR_PRINT(mem.ctx, samr_UserInfo26, &u26);
	EXPECT_TRUE(has(text, "nt_pwd: struct samr_Password")) << text;
	EXPECT_TRUE(has(text, "hash                     : <redacted>")) << text;
	EXPECT_TRUE(has(text, "data                     : <redacted>")) << text;
	// A marker is a doubled byte because a single one, such as 33, may occur in an ordinary
	// number. The spaced forms catch a dump that separates its bytes.
	for (const char *secret : {"5a5a", "a5a5", "cdcd", "cece", "3333", "4444", "5a 5a", "cd cd"}) {
		EXPECT_FALSE(has(text, secret)) << secret << "\n" << text;
	}
	// Hiding covers the secret bytes only; the plain flag beside them must stay readable.
	EXPECT_TRUE(has(text, "password_expired         : 0x01 (1)")) << text;
}

// Strings and logon hours are both deferred data behind pointers, and their order on the wire must
// follow the order of the members.
TEST(SamrRecords, UserRecordsCarryStringsBeforeTheLogonHours)
{
	Mem mem;
	uint8_t bits[21];
	memset(bits, 0xff, sizeof(bits));
	struct samr_UserInfo3 u3;
	memset(&u3, 0, sizeof(u3));
	u3.account_name.string = "ab";
	u3.workstations.string = "w";
	u3.rid = 1000;
	u3.logon_hours = {168, bits};
	u3.acct_flags = ACB_NORMAL;
	Bytes b = push(mem.ctx, ndr_push_samr_UserInfo3, &u3);
	std::string h = to_hex(b);
	// the last string's characters, then the logon-hour header and bytes
	size_t w = h.find("010000000000000001000000"
	                  "7700");
	// The array header of the hours: size 1260, offset 0, length 21. No string here has such a
	// size, so the search finds the hours and nothing else.
	size_t hours = h.find("ec0400000000000015000000");
	ASSERT_NE(w, std::string::npos) << h;
	ASSERT_NE(hours, std::string::npos) << h;
	EXPECT_LT(w, hours);
	// 21 bytes of 0xff are 42 digits, which shows that nothing follows the hours in the record.
	EXPECT_EQ(h.substr(h.size() - 42), std::string(42, 'f'));
	struct samr_UserInfo3 back;
	ASSERT_EQ(pull(mem.ctx, ndr_pull_samr_UserInfo3, b, &back), NDR_ERR_SUCCESS);
	EXPECT_STREQ(back.account_name.string, "ab");
	EXPECT_EQ(back.full_name.string, nullptr);
	EXPECT_EQ(back.rid, 1000u);
	EXPECT_EQ(back.acct_flags, (uint32_t)ACB_NORMAL);
	// Index 20 is the last of the 21 bytes sent.
	EXPECT_EQ(back.logon_hours.bits[20], 0xff);

	// the user level enumeration has no names at 15, 19 and 22
	for (uint32_t level : {15u, 19u, 22u}) {
		// The enumeration printer takes its value directly while the string helper hands over a
		// pointer, so the lambda loads the value in between.
		std::string s = ndr_print_struct_string(
		        mem.ctx,
		        [](struct ndr_print *n, const char *nm, const void *p) {
			        ndr_print_samr_UserInfoLevel(n, nm, *(const enum samr_UserInfoLevel *)p);
		        },
		        "level", &level);
		EXPECT_TRUE(has(s, "UNKNOWN_ENUM_VALUE")) << s;
	}

	// the alignment of each smaller level
	struct samr_UserInfo9 u9 = {513};
	// 513 is 0x0201, sent low byte first and as a full 32-bit word.
	EXPECT_EQ(to_hex(push(mem.ctx, ndr_push_samr_UserInfo9, &u9)), "01020000");
	struct samr_UserInfo17 u17 = {0x0102030405060708ULL};
	EXPECT_EQ(to_hex(push(mem.ctx, ndr_push_samr_UserInfo17, &u17)), "0807060504030201");
	struct samr_UserInfo2 u2;
	memset(&u2, 0, sizeof(u2));
	u2.country_code = 1;
	u2.code_page = 850;
	// Two empty strings take 8 bytes each, for two 16-bit lengths and a null pointer. Then come
	// the 16-bit country code 1 and code page 850, which is 0x0352.
	EXPECT_EQ(to_hex(push(mem.ctx, ndr_push_samr_UserInfo2, &u2)), "00000000000000000000000000000000"
	                                                               "01005203");
}

// Covers lists in which a count stands beside a pointer to the array, so the count and the array's
// own size can disagree.
TEST(SamrRecords, MembershipAndDisplayLists)
{
	Mem mem;
	struct samr_RidWithAttribute pairs[2] = {{513, SE_GROUP_MANDATORY | SE_GROUP_ENABLED}, {512, 0x20000007}};
	struct samr_RidWithAttributeArray a = {2, pairs};
	Bytes b = push(mem.ctx, ndr_push_samr_RidWithAttributeArray, &a);
	// Count 2, pointer, array size 2, then the pairs: 513 is 0x0201 with attributes 5, and 512 is
	// 0x0200 with 0x20000007.
	EXPECT_EQ(to_hex(b), to_hex(hex("02000000 00000200 02000000 01020000 05000000 00020000 07000020")));
	struct samr_RidWithAttributeArray back;
	ASSERT_EQ(pull(mem.ctx, ndr_pull_samr_RidWithAttributeArray, b, &back), NDR_ERR_SUCCESS);
	ASSERT_EQ(back.count, 2u);
	EXPECT_EQ(back.rids[1].attributes, 0x20000007u);

	// a count without its list travels as it stands
	struct samr_RidWithAttributeArray none = {3, nullptr};
	b = push(mem.ctx, ndr_push_samr_RidWithAttributeArray, &none);
	EXPECT_EQ(to_hex(b), "0300000000000000");
	ASSERT_EQ(pull(mem.ctx, ndr_pull_samr_RidWithAttributeArray, b, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(back.count, 3u);
	EXPECT_EQ(back.rids, nullptr);

	// a conformant size other than the count, after every element is read
	LogCapture log;
	// The input holds four full pairs for the announced size of 4. With fewer, the pull would run
	// out of bytes before it could compare the size with the count of 3.
	EXPECT_EQ(pull(mem.ctx, ndr_pull_samr_RidWithAttributeArray,
	               hex("03000000 00000200 04000000 01000000 00000000 02000000 00000000 03000000 00000000 04000000 "
	                   "00000000"),
	               &back),
	          NDR_ERR_ARRAY_SIZE);
	EXPECT_TRUE(log.has("Bad array size - got 4 expected 3")) << log.text;

	// two general entries: both entries' scalars, then each one's strings
	struct samr_DispEntryGeneral e[2];
	memset(e, 0, sizeof(e));
	// The lengths are given as 0, yet 2 is expected on the wire for a one-letter string: the push
	// derives them from the text.
	e[0] = {1, 1000, ACB_NORMAL, {0, 0, "a"}, {0, 0, nullptr}, {0, 0, "b"}};
	e[1] = {2, 1001, ACB_DISABLED, {0, 0, "c"}, {0, 0, nullptr}, {0, 0, nullptr}};
	struct samr_DispInfoGeneral g = {2, e};
	b = push(mem.ctx, ndr_push_samr_DispInfoGeneral, &g);
	// Pointer values rise by 4 in the order they are met: 0x00020000 for the array, then 04, 08
	// and 0c for "a", "b" and "c". A null string takes none. Two zero bytes after 61 and 62 align
	// the next size; after 63 nothing follows to align.
	EXPECT_EQ(to_hex(b),
	          to_hex(hex("02000000 00000200 02000000"
	                     "01000000 e8030000 10000000 0200 0200 04000200 0000 0000 00000000 0200 0200 08000200"
	                     "02000000 e9030000 01000000 0200 0200 0c000200 0000 0000 00000000 0000 0000 00000000"
	                     "01000000 00000000 01000000 6100 0000"
	                     "01000000 00000000 01000000 6200 0000"
	                     "01000000 00000000 01000000 6300")));
	struct samr_DispInfoGeneral gb;
	ASSERT_EQ(pull(mem.ctx, ndr_pull_samr_DispInfoGeneral, b, &gb), NDR_ERR_SUCCESS);
	EXPECT_STREQ(gb.entries[0].full_name.string, "b");
	EXPECT_STREQ(gb.entries[1].account_name.string, "c");

	// a group entry's flags are group attributes
	struct samr_DispEntryFullGroup fg;
	memset(&fg, 0, sizeof(fg));
	// 7 sets the three lowest bits, among them the enabled flag of a group. The field is called
	// acct_flags, but the text must use the group names.
	fg.acct_flags = 7;
	std::string s = SAMR_PRINT(mem.ctx, samr_DispEntryFullGroup, &fg);
	EXPECT_TRUE(has(s, "1: SE_GROUP_ENABLED         ")) << s;
	EXPECT_FALSE(has(s, "ACB_")) << s;
}

// Covers lists whose arrays are independent of each other, and a union whose level is set from
// outside before it is pushed.
TEST(SamrRecords, MemberListsAndDisplayUnions)
{
	Mem mem;
	// the parallel member lists: either may be missing, and an empty pair
	// carries two sizes of 0
	uint32_t rids[2] = {1000, 1001}, attrs[2] = {7, 3};
	struct {
		struct samr_RidAttrArray a;
		const char *wire;
	} lists[] = {
	        {{2, rids, nullptr}, "02000000 00000200 00000000 02000000 e8030000 e9030000"},
	        {{2, nullptr, attrs}, "02000000 00000000 00000200 02000000 07000000 03000000"},
	        {{0, rids, attrs}, "00000000 00000200 04000200 00000000 00000000"},
	};
	// Both pointers come first and the arrays after them, so a missing list leaves a zero in its
	// slot and no size word later.
	for (const auto &c : lists) {
		Bytes b = push(mem.ctx, ndr_push_samr_RidAttrArray, &c.a);
		EXPECT_EQ(to_hex(b), to_hex(hex(c.wire)));
		struct samr_RidAttrArray back;
		ASSERT_EQ(pull(mem.ctx, ndr_pull_samr_RidAttrArray, b, &back), NDR_ERR_SUCCESS);
		EXPECT_EQ(back.rids == nullptr, c.a.rids == nullptr);
		EXPECT_EQ(back.attributes == nullptr, c.a.attributes == nullptr);
	}
	struct samr_RidAttrArray ra = {2, rids, attrs};
	std::string s = SAMR_PRINT(mem.ctx, samr_RidAttrArray, &ra);
	EXPECT_TRUE(has(s, "attributes: ARRAY(2)")) << s;
	EXPECT_TRUE(has(s, "1: SE_GROUP_ENABLED_BY_DEFAULT")) << s;

	// an enumeration page longer than an id list may be
	std::vector<struct samr_SamEntry> many(1500);
	for (size_t i = 0; i < many.size(); i++) {
		many[i] = {(uint32_t)i, {0, 0, nullptr}};
	}
	struct samr_SamArray sa = {1500, many.data()};
	Bytes b = push(mem.ctx, ndr_push_samr_SamArray, &sa);
	struct samr_SamArray sb;
	ASSERT_EQ(pull(mem.ctx, ndr_pull_samr_SamArray, b, &sb), NDR_ERR_SUCCESS);
	EXPECT_EQ(sb.entries[1499].idx, 1499u);

	// display levels 4 and 5 carry the same record and differ in the print
	struct samr_DispEntryAscii e = {1, {0, 0, "x"}};
	union samr_DispInfo d = {};
	// The union is filled once, through info4. The push at level 5 reads the same storage, so
	// equal bytes mean equal layouts.
	d.info4 = {1, &e};
	Bytes at[2];
	for (uint16_t level : {4, 5}) {
		struct ndr_push *p = ndr_push_init_ctx(mem.ctx);
		// The push looks up the level by the address of the union, so it has to be stored first
		// and for this same object.
		ASSERT_EQ(ndr_push_set_switch_value(p, &d, level), NDR_ERR_SUCCESS);
		ASSERT_EQ(ndr_push_samr_DispInfo(p, NDR_SCALARS | NDR_BUFFERS, &d), NDR_ERR_SUCCESS);
		// The first two bytes are the level itself, which differs between the two rounds, and are
		// left out of the comparison.
		at[level - 4] = Bytes(p->data + 2, p->data + p->offset);
		EXPECT_EQ(p->data[0], level);
	}
	EXPECT_EQ(at[0], at[1]);
}

TEST(SamrRecords, PullsFailCleanlyWhenMemoryRunsOut)
{
	Mem mem;
	uint8_t bits[21] = {1};
	struct samr_UserInfo5 u5;
	memset(&u5, 0, sizeof(u5));
	u5.account_name.string = "user";
	u5.description.string = "desc";
	u5.logon_hours = {168, bits};
	Bytes b5 = push(mem.ctx, ndr_push_samr_UserInfo5, &u5);
	struct samr_RidWithAttribute pairs[2] = {{513, 7}, {512, 7}};
	struct samr_RidWithAttributeArray a = {2, pairs};
	Bytes ba = push(mem.ctx, ndr_push_samr_RidWithAttributeArray, &a);
	DATA_BLOB blob5 = data_blob_const(b5.data(), b5.size());
	DATA_BLOB bloba = data_blob_const(ba.data(), ba.size());
	// The callback does two pulls and a push in one scratch pool and returns the first error it
	// meets. More than five runs are expected, so that the failures reach into the records and not
	// only the setup.
	size_t runs = korvi::test::ndr_alloc_failures([&](HPOOL_CTX *ctx) {
		HPOOL_CTX *s = hpool_new(ctx);
		// Creating the pool can fail as well and must report the same code as a failed allocation
		// inside a pull.
		if (s == nullptr) {
			return NDR_ERR_ALLOC;
		}
		struct samr_UserInfo5 r5;
		struct samr_RidWithAttributeArray ra;
		DATA_BLOB out;
		enum ndr_err_code err = korvi::test::pull_scratch(s, blob5, &r5, ndr_pull_samr_UserInfo5);
		if (err == NDR_ERR_SUCCESS) {
			err = korvi::test::pull_scratch(s, bloba, &ra, ndr_pull_samr_RidWithAttributeArray);
		}
		if (err == NDR_ERR_SUCCESS) {
			// The push reads r5, so it runs only when both pulls have succeeded. NDR64 makes it
			// take the wide layout.
			err = korvi::test::push_flags(s, &r5, ndr_push_samr_UserInfo5, NDR_FLAG_NDR64, &out);
		}
		// Failure paths after the pool exists come through here too. The free has to follow the
		// push, which still reads the pulled record.
		hpool_free(s);
		return err;
	});
	EXPECT_GT(runs, 5u);
}

} // namespace

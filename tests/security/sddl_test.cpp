// SDDL: round trips, strict rejection, descriptors that keep who gets
// access through binary -> text -> binary, the alias table against the
// published one, and large inputs within a bound.
#include <gtest/gtest.h>

#include "security/test_ctx.h"

#include <korvi/security.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "common/alloc_fail.h"
#include "common/time_limits.h"

namespace {

using sectest::Ctx;
using sectest::sid_text;

TEST(Sddl, RoundTripTable)
{
	Ctx c;
	struct dom_sid dom;
	dom_sid_parse("S-1-5-21-1-2-3", &dom);
	struct Row {
		const char *in;
		uint16_t control;
		const char *out; // nullptr: same as in
	} rows[] = {
	        {"O:BAG:SYD:(A;;GA;;;WD)", 0x8004, nullptr},
	        {"D:PAI(A;OICI;0x001f01ff;;;SY)", 0x9404, nullptr},
	        {"S:AI(AU;SA;WP;;;WD)", 0x8810, nullptr},
	        {"O:DA", 0x8000, nullptr},
	        {"D:(A;;RPWP;;;S-1-5-32-544)", 0x8004, "D:(A;;RPWP;;;BA)"},
	        {"D:S:(AU;FA;GA;;;WD)", 0x8014, nullptr},
	        {"", 0x8000, nullptr},
	        {"D:(OA;;CR;1131f6aa-9c07-11d1-f79f-00c04fc2dcd2;;AU)", 0x8004, nullptr},
	        {"D:(OL;;CR;1131f6aa-9c07-11d1-f79f-00c04fc2dcd2;bf967aba-0de6-11d0-a285-00aa003049e2;WD)", 0x8004,
	         nullptr},
	        {"D:(A;;CCGR;;;WD)", 0x8004, nullptr},
	        {"D:(D;ID;0x00000200;;;S-1-5-21-1-2-3-1000)", 0x8004, nullptr},
	        {"O:S-1-5-21-1-2-3-1000G:DU", 0x8000, nullptr},
	        // the file rights words are read, and written as the mask
	        {"D:(A;;FA;;;WD)", 0x8004, "D:(A;;0x001f01ff;;;WD)"},
	        {"D:(A;OICI;FR;;;SY)", 0x8004, "D:(A;OICI;0x00120089;;;SY)"},
	        {"D:(D;;FW;;;AU)", 0x8004, "D:(D;;0x00120116;;;AU)"},
	        {"D:(A;;FX;;;BU)", 0x8004, "D:(A;;0x001200a0;;;BU)"},
	        {"D:(A;;FRFXGA;;;WD)", 0x8004, "D:(A;;0x101200a9;;;WD)"},
	};
	for (const auto &r : rows) {
		struct security_descriptor *sd = sddl_decode(c.mem, r.in, &dom);
		ASSERT_NE(sd, nullptr) << r.in;
		EXPECT_EQ(sd->type, r.control) << r.in;
		if (sd->dacl != nullptr) {
			EXPECT_EQ(sd->dacl->revision, SECURITY_ACL_REVISION_ADS);
		}
		char *text = sddl_encode(c.mem, sd, &dom);
		ASSERT_NE(text, nullptr) << r.in;
		EXPECT_STREQ(text, r.out ? r.out : r.in);
	}
	struct security_descriptor *sd = sddl_decode(c.mem, "O:BAG:SYD:(A;;GA;;;WD)", nullptr);
	ASSERT_NE(sd, nullptr);
	EXPECT_EQ(sid_text(sd->owner_sid), "S-1-5-32-544");
	EXPECT_EQ(sd->dacl->aces[0].access_mask, 0x10000000u);
	EXPECT_EQ(sid_text(&sd->dacl->aces[0].trustee), "S-1-1-0");
	sd = sddl_decode(c.mem, "O:DA", &dom);
	EXPECT_EQ(sid_text(sd->owner_sid), "S-1-5-21-1-2-3-512");
	sd = sddl_decode(c.mem, "O:S-1-5-32-554", nullptr);
	EXPECT_STREQ(sddl_encode(c.mem, sd, nullptr), "O:RU");
}

TEST(Sddl, StrictRejection)
{
	Ctx c;
	const char *bad[] = {
	        "O:DA",                     // domain-relative without a domain SID
	        "O:XX",                     // unknown code
	        "O:BAO:SY",                 // owner twice
	        "D:(A;;GA;;WD)",            // five fields
	        "D:(A;;RPXX;;;WD)",         // unknown right
	        "D:(A;oi;GA;;;WD)",         // lower-case flags
	        "D:(a;;GA;;;WD)",           // a lower-case deny must not become an allow
	        "D:(AD;;GA;;;WD)",          // two type words
	        "D:(A;;0X1F01FF;;;WD)",     // capital X is no number
	        "D:(A;;GA;;;WD",            // no closing parenthesis
	        "D:(A;;GA;;;WDX)",          // leftover after the trustee
	        "D:(A;;GA;;;WD)junk",       // leftover after the ACL
	        "X:(A;;GA;;;WD)",           // unknown section
	        "D",                        // section letter without a colon
	        "D:(A;;GA;not-a-guid;;WD)", // bad GUID
	        "D:PX(A;;GA;;;WD)",         // unknown ACL flag
	        "D:(A;;0x1ffffffff;;;WD)",  // a mask beyond 32 bits
	};
	size_t before = hpool_total_blocks(c.mem);
	for (const char *b : bad) {
		EXPECT_EQ(sddl_decode(c.mem, b, nullptr), nullptr) << b;
	}
	EXPECT_EQ(hpool_total_blocks(c.mem), before);
	// a flag the text form cannot express fails the encoding
	struct security_descriptor *sd = sddl_decode(c.mem, "D:(A;;GA;;;WD)", nullptr);
	sd->dacl->aces[0].flags = 0x20;
	EXPECT_EQ(sddl_encode(c.mem, sd, nullptr), nullptr);
}

namespace {

using Bytes = std::vector<uint8_t>;

struct security_token *token(HPOOL_CTX *mem, const std::vector<const char *> &sids)
{
	struct security_token *t = security_token_initialise(mem);
	for (const char *s : sids) {
		struct dom_sid sid;
		EXPECT_TRUE(dom_sid_parse(s, &sid)) << s;
		EXPECT_TRUE(NT_STATUS_IS_OK(add_sid_to_array(t, &sid, &t->sids, &t->num_sids)));
	}
	return t;
}

Bytes marshalled(HPOOL_CTX *mem, const struct security_descriptor *sd)
{
	uint8_t *data = nullptr;
	size_t len = 0;
	EXPECT_TRUE(NT_STATUS_IS_OK(marshall_sec_desc(mem, sd, &data, &len)));
	return Bytes(data, data + len);
}

std::string hex(const Bytes &b)
{
	std::string s;
	char x[3];
	for (uint8_t c : b) {
		snprintf(x, sizeof(x), "%02x", c);
		s += x;
	}
	return s;
}

} // namespace

// Binary -> SDDL -> binary keeps who gets access. Each row is a
// descriptor's binary (one ACE of a type for a trustee, or an owner, or a
// DACL without a list), the text korvi writes for it (NULL: the encoding
// is refused), and then the binary read back from that text must be the
// same bytes and se_access_check must answer the same for the row's token.
TEST(Sddl, BinaryTextBinaryKeepsAccess)
{
	Ctx c;
	struct dom_sid dom;
	ASSERT_TRUE(dom_sid_parse("S-1-5-21-1-2-3", &dom));
	const char *DA = "S-1-5-21-1-2-3-512", *W = "S-1-1-0";
	struct Row {
		const char *what;
		const char *owner;   // nullptr: none
		const char *trustee; // nullptr: no ACE
		int type;            // ACE type; -1: a NULL DACL
		uint16_t acl_control;
		std::vector<const char *> tok;
		const char *text; // nullptr: refused
	} rows[] = {
	        {"a longer SID of the domain is no alias",
	         nullptr,
	         "S-1-5-21-1-2-3-4-512",
	         0,
	         0,
	         {DA, W},
	         "D:(A;;RC;;;S-1-5-21-1-2-3-4-512)"},
	        {"nor as owner", "S-1-5-21-1-2-3-4-512", nullptr, 0, 0, {DA, W}, "O:S-1-5-21-1-2-3-4-512D:"},
	        {"a longer SID of the domain, deny",
	         nullptr,
	         "S-1-5-21-1-2-3-4-513",
	         1,
	         0,
	         {"S-1-5-21-1-2-3-513", W},
	         "D:(D;;RC;;;S-1-5-21-1-2-3-4-513)"},
	        {"RID 498 of the domain is RO",
	         nullptr,
	         "S-1-5-21-1-2-3-498",
	         0,
	         0,
	         {"S-1-5-21-1-2-3-498"},
	         "D:(A;;RC;;;RO)"},
	        {"Event Log Readers is ER", nullptr, "S-1-5-32-573", 0, 0, {"S-1-5-32-573"}, "D:(A;;RC;;;ER)"},
	        {"RID 521 has no alias",
	         nullptr,
	         "S-1-5-21-1-2-3-521",
	         0,
	         0,
	         {"S-1-5-21-1-2-3-521"},
	         "D:(A;;RC;;;S-1-5-21-1-2-3-521)"},
	        {"S-1-5-17 has no alias", nullptr, "S-1-5-17", 0, 0, {"S-1-5-17"}, "D:(A;;RC;;;S-1-5-17)"},
	        {"IIS_IUSRS is IS", nullptr, "S-1-5-32-568", 0, 0, {"S-1-5-32-568"}, "D:(A;;RC;;;IS)"},
	        {"S-1-5-32-553 has no published alias",
	         nullptr,
	         "S-1-5-32-553",
	         0,
	         0,
	         {"S-1-5-32-553"},
	         "D:(A;;RC;;;S-1-5-32-553)"},
	        {"S-1-5-32-557 has no published alias",
	         nullptr,
	         "S-1-5-32-557",
	         0,
	         0,
	         {"S-1-5-32-557"},
	         "D:(A;;RC;;;S-1-5-32-557)"},
	        {"RID 502 has no published alias",
	         nullptr,
	         "S-1-5-21-1-2-3-502",
	         0,
	         0,
	         {"S-1-5-21-1-2-3-502"},
	         "D:(A;;RC;;;S-1-5-21-1-2-3-502)"},
	        {"allowed compound", nullptr, W, 4, 0, {W}, nullptr},
	        {"allowed callback", nullptr, W, 9, 0, {W}, nullptr},
	        {"denied callback", nullptr, W, 10, 0, {W}, nullptr},
	        {"allowed callback object", nullptr, W, 11, 0, {W}, nullptr},
	        {"denied callback object", nullptr, W, 12, 0, {W}, nullptr},
	        {"audit callback", nullptr, W, 13, 0, {W}, nullptr},
	        {"alarm callback", nullptr, W, 14, 0, {W}, nullptr},
	        {"audit callback object", nullptr, W, 15, 0, {W}, nullptr},
	        {"a NULL DACL", nullptr, nullptr, -1, 0, {W}, "D:NO_ACCESS_CONTROL"},
	        {"a protected NULL DACL",
	         nullptr,
	         nullptr,
	         -1,
	         SEC_DESC_DACL_PROTECTED | SEC_DESC_DACL_AUTO_INHERITED,
	         {W},
	         "D:PAINO_ACCESS_CONTROL"},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		struct security_descriptor *sd = security_descriptor_initialise(c.mem);
		sd->type |= SEC_DESC_DACL_PRESENT | r.acl_control;
		if (r.owner != nullptr) {
			sd->owner_sid = dom_sid_parse_hpool(sd, r.owner);
		}
		if (r.type >= 0) {
			struct security_ace ace = {};
			if (r.trustee != nullptr) {
				struct dom_sid t;
				ASSERT_TRUE(dom_sid_parse(r.trustee, &t));
				init_sec_ace(&ace, &t, (enum security_ace_type)r.type, SEC_STD_READ_CONTROL, 0);
			}
			sd->dacl = make_sec_acl(sd, SECURITY_ACL_REVISION_ADS, r.trustee != nullptr ? 1 : 0, &ace);
			ASSERT_NE(sd->dacl, nullptr);
		}
		Bytes bin = marshalled(c.mem, sd);
		struct security_descriptor *in = nullptr;
		ASSERT_TRUE(NT_STATUS_IS_OK(unmarshall_sec_desc(c.mem, bin.data(), bin.size(), &in)));
		char *text = sddl_encode(c.mem, in, &dom);
		if (r.text == nullptr) {
			EXPECT_EQ(text, nullptr) << text;
			continue;
		}
		ASSERT_NE(text, nullptr);
		EXPECT_STREQ(text, r.text);
		struct security_descriptor *back = sddl_decode(c.mem, text, &dom);
		ASSERT_NE(back, nullptr) << text;
		EXPECT_EQ(hex(marshalled(c.mem, back)), hex(bin)) << text;
		struct security_token *t = token(c.mem, r.tok);
		uint32_t g1 = 0, g2 = 0;
		NTSTATUS before = se_access_check(in, t, SEC_STD_READ_CONTROL, &g1);
		NTSTATUS after = se_access_check(back, t, SEC_STD_READ_CONTROL, &g2);
		EXPECT_EQ(NT_STATUS_V(after), NT_STATUS_V(before)) << text;
		EXPECT_EQ(g2, g1) << text;
	}
}

// SDDL text from elsewhere names the principals the published grammar and
// alias table give it, or is refused; never another principal.
TEST(Sddl, ForeignTextNamesThePublishedPrincipal)
{
	Ctx c;
	struct dom_sid dom;
	ASSERT_TRUE(dom_sid_parse("S-1-5-21-1-2-3", &dom));
	struct Row {
		const char *text;
		const char *grantee; // nullptr: refused
	} rows[] = {
	        {"D:(A;;RC;;;RO)", "S-1-5-21-1-2-3-498"},
	        {"D:(A;;RC;;;ER)", "S-1-5-32-573"},
	        {"D:(A;;RC;;;IS)", "S-1-5-32-568"},
	        {"D:(A;;RC;;;S-1-010-1)", nullptr}, // no octal
	        {"D:(A;;RC;;;S-1-5-021)", nullptr},
	        {"D:(A;;RC;;;S-1-5-21-00)", nullptr},
	        {"D:(A;;RC;;;S-1-0-0)", "S-1-0-0"}, // a lone zero is a number
	        {"D:(A;;RC;;;S-1-5-21-0-10)", "S-1-5-21-0-10"},
	        {"O:S-01-5-18", nullptr},
	};
	for (const Row &r : rows) {
		struct security_descriptor *sd = sddl_decode(c.mem, r.text, &dom);
		if (r.grantee == nullptr) {
			EXPECT_EQ(sd, nullptr) << r.text;
			continue;
		}
		ASSERT_NE(sd, nullptr) << r.text;
		ASSERT_EQ(sd->dacl->num_aces, 1u) << r.text;
		EXPECT_EQ(sid_text(&sd->dacl->aces[0].trustee), r.grantee) << r.text;
	}
	// a NULL DACL reads back as one; it has no list, and stands only once
	struct security_descriptor *sd = sddl_decode(c.mem, "O:BAD:NO_ACCESS_CONTROLS:(AU;FA;GA;;;WD)", nullptr);
	EXPECT_NE(sd, nullptr);
	if (sd != nullptr) {
		EXPECT_EQ(sd->dacl, nullptr);
		EXPECT_EQ(sd->type, SEC_DESC_SELF_RELATIVE | SEC_DESC_DACL_PRESENT | SEC_DESC_SACL_PRESENT);
		uint32_t g = 0;
		EXPECT_TRUE(NT_STATUS_IS_OK(se_access_check(sd, token(c.mem, {"S-1-1-0"}), SEC_STD_READ_CONTROL, &g)));
	}
	for (const char *bad : {"D:NO_ACCESS_CONTROL(A;;GA;;;WD)", "D:NO_ACCESS_CONTROLD:", "D:D:NO_ACCESS_CONTROL",
	                        "S:NO_ACCESS_CONTROL", "D:no_access_control"}) {
		EXPECT_EQ(sddl_decode(c.mem, bad, nullptr), nullptr) << bad;
	}
	// one bound on the ACEs of a list, the one the binary is read back with
	std::string text = "D:";
	for (int i = 0; i < 2001; i++) {
		text += "(A;;GA;;;WD)";
	}
	EXPECT_EQ(sddl_decode(c.mem, text.c_str(), nullptr), nullptr);
	text.resize(text.size() - strlen("(A;;GA;;;WD)"));
	sd = sddl_decode(c.mem, text.c_str(), nullptr);
	ASSERT_NE(sd, nullptr);
	Bytes bin = marshalled(c.mem, sd);
	struct security_descriptor *again = nullptr;
	EXPECT_TRUE(NT_STATUS_IS_OK(unmarshall_sec_desc(c.mem, bin.data(), bin.size(), &again)));
}

// The alias table, row by row, against a literal copy of the published
// SDDL SID alias table: every code korvi reads names the published
// principal (or is one of its own older codes, which it no longer writes),
// and every published principal is written as its code or as its SID,
// never as another code.
TEST(Sddl, AliasTableFollowsThePublishedOne)
{
	Ctx c;
	struct dom_sid dom;
	ASSERT_TRUE(dom_sid_parse("S-1-5-21-1-2-3", &dom));
	// code, SID (fixed) or RID of the domain (the forest root domain for
	// EA, EK, RO and SA, which is the caller's one domain here)
	struct Published {
		const char *code;
		const char *sid;
		uint32_t rid;
	} published[] = {
	        {"AA", "S-1-5-32-579", 0}, {"AC", "S-1-15-2-1", 0},
	        {"AN", "S-1-5-7", 0},      {"AO", "S-1-5-32-548", 0},
	        {"AP", nullptr, 525},      {"AS", "S-1-18-1", 0},
	        {"AU", "S-1-5-11", 0},     {"BA", "S-1-5-32-544", 0},
	        {"BG", "S-1-5-32-546", 0}, {"BO", "S-1-5-32-551", 0},
	        {"BU", "S-1-5-32-545", 0}, {"CA", nullptr, 517},
	        {"CD", "S-1-5-32-574", 0}, {"CG", "S-1-3-1", 0},
	        {"CN", nullptr, 522},      {"CO", "S-1-3-0", 0},
	        {"CY", "S-1-5-32-569", 0}, {"DA", nullptr, 512},
	        {"DC", nullptr, 515},      {"DD", nullptr, 516},
	        {"DG", nullptr, 514},      {"DU", nullptr, 513},
	        {"EA", nullptr, 519},      {"ED", "S-1-5-9", 0},
	        {"EK", nullptr, 527},      {"ER", "S-1-5-32-573", 0},
	        {"ES", "S-1-5-32-576", 0}, {"HA", "S-1-5-32-578", 0},
	        {"HI", "S-1-16-12288", 0}, {"IS", "S-1-5-32-568", 0},
	        {"IU", "S-1-5-4", 0},      {"KA", nullptr, 526},
	        {"LA", nullptr, 500},      {"LG", nullptr, 501},
	        {"LS", "S-1-5-19", 0},     {"LU", "S-1-5-32-559", 0},
	        {"LW", "S-1-16-4096", 0},  {"ME", "S-1-16-8192", 0},
	        {"MP", "S-1-16-8448", 0},  {"MS", "S-1-5-32-577", 0},
	        {"MU", "S-1-5-32-558", 0}, {"NO", "S-1-5-32-556", 0},
	        {"NS", "S-1-5-20", 0},     {"NU", "S-1-5-2", 0},
	        {"OW", "S-1-3-4", 0},      {"PA", nullptr, 520},
	        {"PO", "S-1-5-32-550", 0}, {"PS", "S-1-5-10", 0},
	        {"PU", "S-1-5-32-547", 0}, {"RA", "S-1-5-32-575", 0},
	        {"RC", "S-1-5-12", 0},     {"RD", "S-1-5-32-555", 0},
	        {"RE", "S-1-5-32-552", 0}, {"RM", "S-1-5-32-580", 0},
	        {"RO", nullptr, 498},      {"RS", nullptr, 553},
	        {"RU", "S-1-5-32-554", 0}, {"SA", nullptr, 518},
	        {"SI", "S-1-16-16384", 0}, {"SO", "S-1-5-32-549", 0},
	        {"SS", "S-1-18-2", 0},     {"SU", "S-1-5-6", 0},
	        {"SY", "S-1-5-18", 0},     {"UD", "S-1-5-84-0-0-0-0-0", 0},
	        {"WD", "S-1-1-0", 0},      {"WR", "S-1-5-33", 0},
	};
	// korvi's own older codes: still read, never written
	const struct {
		const char *code, *sid;
	} own[] = {{"BR", "S-1-5-32-553"}, {"IF", "S-1-5-32-557"}, {"LK", "S-1-5-21-1-2-3-502"}};
	auto expected_sid = [&](const Published &p) {
		return p.sid != nullptr ? std::string(p.sid) : "S-1-5-21-1-2-3-" + std::to_string(p.rid);
	};
	auto encode_owner = [&](const std::string &sid) {
		struct security_descriptor *sd = security_descriptor_initialise(c.mem);
		sd->owner_sid = dom_sid_parse_hpool(sd, sid.c_str());
		const char *t = sddl_encode(c.mem, sd, &dom);
		return std::string(t != nullptr ? t : "(refused)");
	};
	size_t known = 0;
	for (char a = 'A'; a <= 'Z'; a++) {
		for (char b = 'A'; b <= 'Z'; b++) {
			std::string code = {a, b};
			struct security_descriptor *sd = sddl_decode(c.mem, ("O:" + code).c_str(), &dom);
			if (sd == nullptr) {
				continue;
			}
			known++;
			std::string got = sid_text(sd->owner_sid);
			bool found = false;
			for (const Published &p : published) {
				if (code == p.code) {
					found = true;
					EXPECT_EQ(got, expected_sid(p)) << code;
				}
			}
			for (const auto &o : own) {
				if (code == o.code) {
					found = true;
					EXPECT_EQ(got, o.sid) << code;
					EXPECT_EQ(encode_owner(got), "O:" + got) << code;
				}
			}
			EXPECT_TRUE(found) << code << " is neither published nor one of korvi's older codes";
		}
	}
	EXPECT_EQ(known, 44u);
	for (const Published &p : published) {
		std::string sid = expected_sid(p);
		std::string text = encode_owner(sid);
		bool ours = sddl_decode(c.mem, (std::string("O:") + p.code).c_str(), &dom) != nullptr;
		EXPECT_EQ(text, ours ? std::string("O:") + p.code : "O:" + sid) << p.code;
	}
}

TEST(Sddl, LargeInputsWithinBound)
{
	Ctx c;
	std::string text = "O:BAG:SYD:";
	for (int i = 0; i < 2000; i++) {
		text += "(A;OICI;0x001f01ff;;;S-1-5-32-" + std::to_string(1000 + i) + ")";
	}
	auto t0 = std::chrono::steady_clock::now();
	struct security_descriptor *sd = sddl_decode(c.mem, text.c_str(), nullptr);
	ASSERT_NE(sd, nullptr);
	ASSERT_EQ(sd->dacl->num_aces, 2000u);
	char *back = sddl_encode(c.mem, sd, nullptr);
	ASSERT_NE(back, nullptr);
	EXPECT_EQ(text, back);
	uint8_t *data = nullptr;
	size_t len = 0;
	ASSERT_TRUE(NT_STATUS_IS_OK(marshall_sec_desc(c.mem, sd, &data, &len)));
	struct security_descriptor *again = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(unmarshall_sec_desc(c.mem, data, len, &again)));
	EXPECT_TRUE(security_descriptor_equal(sd, again));
	// 64 KiB of text, in as many object ACEs as an ACL may hold
	std::string big = "D:";
	while (big.size() < 65536) {
		big += "(OA;CIIO;RPWP;1131f6aa-9c07-11d1-f79f-00c04fc2dcd2;bf967aba-0de6-11d0-a285-00aa003049e2;S-1-5-"
		       "21-1-2-3-1000)";
	}
	struct security_descriptor *bsd = sddl_decode(c.mem, big.c_str(), nullptr);
	ASSERT_NE(bsd, nullptr);
	EXPECT_NE(sddl_encode(c.mem, bsd, nullptr), nullptr);
	auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
	EXPECT_LT(ms, korvi::test::runaway_bound(2000).count());
}

// Tens of thousands of ACEs: encoding stays linear in every tree, the
// sanitizer one included (there a growing realloc copies every time), and
// decoding refuses the text past the bound before it allocates a list.
TEST(Sddl, ManyAcesInLinearTime)
{
	Ctx c;
	std::string text = "D:";
	struct security_descriptor *sd = security_descriptor_initialise(c.mem);
	std::vector<struct security_ace> aces(50000);
	for (int i = 0; i < 50000; i++) {
		std::string sid = "S-1-5-21-1-2-" + std::to_string(i);
		text += "(A;;GA;;;" + sid + ")";
		struct dom_sid t;
		ASSERT_TRUE(dom_sid_parse(sid.c_str(), &t));
		init_sec_ace(&aces[(size_t)i], &t, SEC_ACE_TYPE_ACCESS_ALLOWED, SEC_GENERIC_ALL, 0);
	}
	// More ACEs than an ACL's 16-bit size holds: make_sec_acl refuses such a
	// list, so the encoder is handed one put together by hand.
	EXPECT_EQ(make_sec_acl(sd, SECURITY_ACL_REVISION_ADS, 50000, aces.data()), nullptr);
	sd->dacl = hpool_zero(sd, struct security_acl);
	ASSERT_NE(sd->dacl, nullptr);
	sd->dacl->revision = SECURITY_ACL_REVISION_ADS;
	sd->dacl->num_aces = 50000;
	sd->dacl->aces = aces.data();
	sd->type |= SEC_DESC_DACL_PRESENT;
	auto t0 = std::chrono::steady_clock::now();
	EXPECT_EQ(sddl_decode(c.mem, text.c_str(), nullptr), nullptr);
	char *back = sddl_encode(c.mem, sd, nullptr);
	ASSERT_NE(back, nullptr);
	auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
	EXPECT_EQ(back, text);
	EXPECT_LT(ms, korvi::test::runaway_bound(1500).count());
}

TEST(Sddl, AllocationFailures)
{
	korvi::test::run_alloc_failures([](HPOOL_CTX *m) {
		return sddl_decode(m,
		                   "O:BAG:SYD:PAI(A;OICI;GA;;;WD)(OA;;CR;1131f6aa-9c07-11d1-f79f-00c04fc2dcd2;;AU)S:("
		                   "AU;FA;GA;;;WD)",
		                   nullptr) != nullptr;
	});
	HPOOL_CTX *src = hpool_init("src");
	struct security_descriptor *sd = sddl_decode(
	        src, "O:BAG:SYD:PAI(A;OICI;GA;;;WD)(OA;;CR;1131f6aa-9c07-11d1-f79f-00c04fc2dcd2;;AU)", nullptr);
	ASSERT_NE(sd, nullptr);
	korvi::test::run_alloc_failures([&](HPOOL_CTX *m) { return sddl_encode(m, sd, nullptr) != nullptr; });
	hpool_free(src);
}

} // namespace

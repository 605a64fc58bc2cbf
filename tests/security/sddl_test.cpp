// SDDL: round trips, strict rejection, and large inputs within a bound.
#include <gtest/gtest.h>

#include "security/test_ctx.h"

#include <korvi/security.h>

#include <chrono>
#include <cstring>
#include <string>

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
	// 64 KiB of text
	std::string big = "D:";
	while (big.size() < 65536) {
		big += "(A;;GA;;;WD)";
	}
	struct security_descriptor *bsd = sddl_decode(c.mem, big.c_str(), nullptr);
	ASSERT_NE(bsd, nullptr);
	EXPECT_NE(sddl_encode(c.mem, bsd, nullptr), nullptr);
	auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
	EXPECT_LT(ms, korvi::test::runaway_bound(2000).count());
}

// Tens of thousands of ACEs: decoding and encoding stay linear in every tree,
// the sanitizer one included (there a growing realloc copies every time).
TEST(Sddl, ManyAcesInLinearTime)
{
	Ctx c;
	std::string text = "D:";
	for (int i = 0; i < 50000; i++) {
		text += "(A;;GA;;;S-1-5-21-1-2-" + std::to_string(i) + ")";
	}
	auto t0 = std::chrono::steady_clock::now();
	struct security_descriptor *sd = sddl_decode(c.mem, text.c_str(), nullptr);
	ASSERT_NE(sd, nullptr);
	char *back = sddl_encode(c.mem, sd, nullptr);
	ASSERT_NE(back, nullptr);
	auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
	EXPECT_EQ(std::string(back).substr(0, 40), text.substr(0, 40));
	EXPECT_EQ(strlen(back), text.size());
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

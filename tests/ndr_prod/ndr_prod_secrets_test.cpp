// The stored trust-password and LSA secret records: byte layouts, stored
// lengths kept on pull and recomputed on push, secrets kept out of prints.
#include "ndr_gen/ndr_gen_util.h"

#include <korvi/gen/ndr_secrets.h>
#include <korvi/security.h>

#include "common/ndr_alloc_fail.h"

using namespace ndrgen_test;

namespace {

struct TRUSTED_DOM_PASS trust(const char *name, const char *pass)
{
	struct TRUSTED_DOM_PASS t = {};
	t.uni_name = name;
	t.pass = pass;
	t.mod_time = 0x5F000000;
	EXPECT_TRUE(dom_sid_parse("S-1-5-21-1-2-3", &t.domain_sid));
	return t;
}

} // namespace

TEST(NdrProdSecrets, TrustedDomPassLayout)
{
	Mem m;
	struct TRUSTED_DOM_PASS t = trust("DOM", "abc");
	t.uni_name_len = 99; // stale: the push recomputes it
	Bytes b = push(m.ctx, ndr_push_TRUSTED_DOM_PASS, &t);
	ASSERT_EQ(b.size(), 72u + 4 + 4 + 8 + 4 * 4);
	EXPECT_EQ(to_hex(Bytes(b.begin(), b.begin() + 12)), "0400000044004f004d000000");
	EXPECT_EQ(to_hex(Bytes(b.begin() + 12, b.begin() + 68)), std::string(112, '0'));
	EXPECT_EQ(to_hex(Bytes(b.begin() + 68, b.begin() + 80)), "0300000061626300"
	                                                         "0000005f");
	EXPECT_EQ(to_hex(Bytes(b.begin() + 80, b.begin() + 88)), "0104000000000005");

	// Stored lengths that disagree with the texts are kept as read.
	b[0] = 7;
	b[68] = 9;
	struct TRUSTED_DOM_PASS back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_TRUSTED_DOM_PASS, b, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(back.uni_name_len, 7u);
	EXPECT_EQ(back.pass_len, 9u);
	EXPECT_STREQ(back.uni_name, "DOM");
	EXPECT_STREQ(back.pass, "abc");
	EXPECT_EQ(back.mod_time, 0x5F000000);
	EXPECT_TRUE(dom_sid_equal(&back.domain_sid, &t.domain_sid));

	std::string text = NDRGEN_PRINT(m.ctx, TRUSTED_DOM_PASS, "t", &back);
	EXPECT_EQ(text.find("abc"), std::string::npos) << text;
	EXPECT_NE(text.find("<redacted>"), std::string::npos) << text;

	// A name of exactly 32 units fills the array with no terminator; one
	// more does not fit.
	std::string n32(32, 'x'), n33(33, 'x');
	t = trust(n32.c_str(), "p");
	b = push(m.ctx, ndr_push_TRUSTED_DOM_PASS, &t);
	ASSERT_FALSE(b.empty());
	EXPECT_EQ(b[0], 33);
	EXPECT_EQ(b[66], 'x');
	t = trust(n33.c_str(), "p");
	enum ndr_err_code err;
	push(m.ctx, ndr_push_TRUSTED_DOM_PASS, &t, 0, &err);
	EXPECT_EQ(err, NDR_ERR_CHARCNV);

	// Shorter than the fixed part.
	b.resize(40);
	EXPECT_EQ(pull(m.ctx, ndr_pull_TRUSTED_DOM_PASS, b, &back), NDR_ERR_BUFSIZE);
}

TEST(NdrProdSecrets, LsaSecretPointers)
{
	Mem m;
	uint8_t cur[] = {0xAA, 0xBB};
	DATA_BLOB current = data_blob_const(cur, sizeof(cur));
	DATA_BLOB empty = data_blob_null;
	struct {
		DATA_BLOB *current, *old;
		const char *hex;
	} cases[] = {
	        {nullptr, nullptr,
	         "00000000"
	         "1111111100000000"
	         "00000000"
	         "2222222200000000"
	         "00000000"},
	        {&current, nullptr,
	         "00000200"
	         "1111111100000000"
	         "00000000"
	         "2222222200000000"
	         "00000000"
	         "02000000aabb"},
	        {&current, &empty,
	         "00000200"
	         "1111111100000000"
	         "04000200"
	         "2222222200000000"
	         "00000000"
	         "02000000aabb0000"
	         "00000000"},
	};
	for (const auto &c : cases) {
		struct lsa_secret s = {};
		s.secret_current = c.current;
		s.secret_old = c.old;
		s.secret_current_lastchange = 0x11111111;
		s.secret_old_lastchange = 0x22222222;
		Bytes b = push(m.ctx, ndr_push_lsa_secret, &s);
		EXPECT_EQ(to_hex(b), c.hex);
		struct lsa_secret back;
		ASSERT_EQ(pull(m.ctx, ndr_pull_lsa_secret, b, &back), NDR_ERR_SUCCESS);
		EXPECT_EQ(back.secret_current != nullptr, c.current != nullptr);
		ASSERT_EQ(back.secret_old != nullptr, c.old != nullptr);
		if (c.old != nullptr) {
			EXPECT_EQ(back.secret_old->length, 0u); // empty, yet present
		}
		std::string text = NDRGEN_PRINT(m.ctx, lsa_secret, "s", &back);
		EXPECT_EQ(text.find("aa bb"), std::string::npos) << text;
		EXPECT_EQ(text.find("AA BB"), std::string::npos) << text;
	}

	struct lsa_secret s = {};
	s.secret_current = &current;
	s.secret_old = &current;
	Bytes b = push(m.ctx, ndr_push_lsa_secret, &s);
	DATA_BLOB blob = data_blob_const(b.data(), b.size());
	korvi::test::ndr_alloc_failures([&](HPOOL_CTX *ctx) {
		struct lsa_secret r;
		return korvi::test::pull_scratch(ctx, blob, &r, ndr_pull_lsa_secret);
	});
}

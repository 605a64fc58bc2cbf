// The SPNEGO token codec: the documented encodings, both field-[3] forms,
// and rejection of foreign, unknown and truncated tokens.
#include <gtest/gtest.h>

#include "security/test_ctx.h"

#include <korvi/spnego.h>

#include <string>
#include <vector>

#include "common/alloc_fail.h"
#include "common/hex.h"

using korvi::test::hex;
using korvi::test::unhex;

namespace {

const char *ntlm_oid = "1.3.6.1.4.1.311.2.2.10";
const char *init_ntlm = "601c06062b0601050502a0123010a00e300c060a2b06010401823702020a";

using sectest::Ctx;

ssize_t read_hex(HPOOL_CTX *mem, const std::string &h, struct spnego_data *out)
{
	auto v = unhex(h);
	return spnego_read_data(mem, DATA_BLOB{v.data(), v.size()}, out);
}

TEST(Spnego, InitEncodingAndBack)
{
	Ctx c;
	const char *mechs[] = {ntlm_oid, nullptr};
	struct spnego_data d = {};
	d.type = SPNEGO_NEG_TOKEN_INIT;
	d.negTokenInit.mechTypes = mechs;
	DATA_BLOB out = {};
	ASSERT_EQ(spnego_write_data(c.mem, &out, &d), 30);
	EXPECT_EQ(hex(out.data, out.length), init_ntlm);
	struct spnego_data r = {};
	ASSERT_EQ(spnego_read_data(c.mem, out, &r), 30);
	EXPECT_EQ(r.type, SPNEGO_NEG_TOKEN_INIT);
	ASSERT_NE(r.negTokenInit.mechTypes, nullptr);
	EXPECT_STREQ(r.negTokenInit.mechTypes[0], ntlm_oid);
	EXPECT_EQ(r.negTokenInit.mechTypes[1], nullptr);
	EXPECT_TRUE(spnego_free_data(&r));

	DATA_BLOB ml = {};
	ASSERT_TRUE(spnego_write_mech_types(c.mem, mechs, &ml));
	EXPECT_EQ(hex(ml.data, ml.length), "300c060a2b06010401823702020a");
	const char *none[] = {nullptr};
	ASSERT_TRUE(spnego_write_mech_types(c.mem, none, &ml));
	EXPECT_EQ(ml.length, 0u);
	const char *bad[] = {"not.an.oid", nullptr};
	EXPECT_FALSE(spnego_write_mech_types(c.mem, bad, &ml));
}

TEST(Spnego, TargEncodingsAndAbsentResult)
{
	Ctx c;
	struct spnego_data d = {};
	d.type = SPNEGO_NEG_TOKEN_TARG;
	d.negTokenTarg.negResult = SPNEGO_ACCEPT_COMPLETED;
	DATA_BLOB out = {};
	ASSERT_EQ(spnego_write_data(c.mem, &out, &d), 9);
	EXPECT_EQ(hex(out.data, out.length), "a1073005a0030a0100");
	d.negTokenTarg.negResult = SPNEGO_NONE_RESULT;
	ASSERT_EQ(spnego_write_data(c.mem, &out, &d), 4);
	EXPECT_EQ(hex(out.data, out.length), "a1023000");
	struct spnego_data r = {};
	ASSERT_EQ(spnego_read_data(c.mem, out, &r), 4);
	// written as none, read back as accept-completed, as a peer's final
	// token without the field means
	EXPECT_EQ(r.negTokenTarg.negResult, SPNEGO_ACCEPT_COMPLETED);

	uint8_t resp[] = {1, 2, 3};
	d.negTokenTarg.negResult = SPNEGO_ACCEPT_INCOMPLETE;
	d.negTokenTarg.supportedMech = ntlm_oid;
	d.negTokenTarg.responseToken = DATA_BLOB{resp, 3};
	d.negTokenTarg.mechListMIC = DATA_BLOB{resp, 2};
	ASSERT_GT(spnego_write_data(c.mem, &out, &d), 0);
	ASSERT_EQ(spnego_read_data(c.mem, out, &r), (ssize_t)out.length);
	EXPECT_EQ(r.negTokenTarg.negResult, SPNEGO_ACCEPT_INCOMPLETE);
	EXPECT_STREQ(r.negTokenTarg.supportedMech, ntlm_oid);
	EXPECT_EQ(hex(r.negTokenTarg.responseToken.data, r.negTokenTarg.responseToken.length), "010203");
	EXPECT_EQ(hex(r.negTokenTarg.mechListMIC.data, r.negTokenTarg.mechListMIC.length), "0102");
	EXPECT_TRUE(spnego_free_data(&r));

	// A result past the byte the token holds is refused, not sent as its low byte (257 would go out as 1).
	d.negTokenTarg.negResult = 257;
	EXPECT_EQ(spnego_write_data(c.mem, &out, &d), -1);

	d.type = 2;
	EXPECT_EQ(spnego_write_data(c.mem, &out, &d), -1);
	struct spnego_data odd = {};
	odd.type = 2;
	EXPECT_FALSE(spnego_free_data(&odd));
	EXPECT_EQ(odd.type, 0);
}

TEST(Spnego, FieldThreeForms)
{
	Ctx c;
	uint8_t mic[] = {'h', 'i', 'n', 't'};
	struct spnego_data d = {};
	d.type = SPNEGO_NEG_TOKEN_INIT;
	d.negTokenInit.mechListMIC = DATA_BLOB{mic, 4};
	DATA_BLOB out = {};
	ASSERT_GT(spnego_write_data(c.mem, &out, &d), 0);
	struct spnego_data r = {};
	ASSERT_EQ(spnego_read_data(c.mem, out, &r), (ssize_t)out.length);
	EXPECT_STREQ(r.negTokenInit.hintName, "hint");
	EXPECT_EQ(r.negTokenInit.mechListMIC.length, 0u);
	// a peer's [3] as an OCTET STRING is the MIC
	ASSERT_EQ(read_hex(c.mem, "601006062b0601050502a0063004a3020400", &r), 18);
	EXPECT_NE(r.negTokenInit.mechListMIC.data, nullptr);
	EXPECT_EQ(r.negTokenInit.hintName, nullptr);
}

TEST(Spnego, RejectionTable)
{
	Ctx c;
	struct Row {
		const char *hex;
		ssize_t want;
	} rows[] = {
	        {"", -1},
	        {"601c06062b0601050503a0123010a00e300c060a2b06010401823702020a", -1}, // other OID
	        {"30020000", -1},                                                     // neither 60 nor A1
	        {"a1073005a4030a0100", -1},                                           // unknown field A4
	        {"a1083006a0040a020000", -1},                                         // two-byte ENUMERATED
	        {"a1073005a0030a0100ffff", 9},                                        // trailing bytes ignored
	        {"a1ff3005a0030a0100", -1},                                           // length past the end
	        {"a184ffffffff", -1},
	};
	for (const auto &r : rows) {
		struct spnego_data d = {};
		EXPECT_EQ(read_hex(c.mem, r.hex, &d), r.want) << r.hex;
		spnego_free_data(&d);
	}
	// every truncation of a full token is -1
	std::string full = init_ntlm;
	for (size_t n = 2; n < full.size(); n += 2) {
		struct spnego_data d = {};
		EXPECT_EQ(read_hex(c.mem, full.substr(0, n), &d), -1) << n;
		spnego_free_data(&d);
	}
}

TEST(Spnego, AllocationFailures)
{
	auto v = unhex(init_ntlm);
	korvi::test::run_alloc_failures([&](HPOOL_CTX *m) {
		struct spnego_data d = {};
		if (spnego_read_data(m, DATA_BLOB{v.data(), v.size()}, &d) < 0) {
			spnego_free_data(&d);
			return false;
		}
		return true;
	});
	const char *mechs[] = {ntlm_oid, "1.2.840.113554.1.2.2", nullptr};
	korvi::test::run_alloc_failures([&](HPOOL_CTX *m) {
		struct spnego_data d = {};
		d.type = SPNEGO_NEG_TOKEN_INIT;
		d.negTokenInit.mechTypes = mechs;
		DATA_BLOB out = {};
		return spnego_write_data(m, &out, &d) > 0;
	});
}

} // namespace

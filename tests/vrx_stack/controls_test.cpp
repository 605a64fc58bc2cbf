// Controls written as text, and base64.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <korvi/hpool.h>
#include <korvi/vrx.h>
#include <korvi/vrx_module.h>

#include "common/alloc_fail.h"

namespace {

// Checks how control texts become vrx_control records and print again, which texts are refused and
// with what message, and how base64 is coded. The fixture gives each test its own pool and
// context. parse() clears the error text before it parses, so err() tells about the latest parse
// alone. Records and printed strings are asked for on the test's pool, which TearDown frees in one
// go.
class VrxControls : public ::testing::Test {
protected:
	void SetUp() override
	{
		mem_ctx = hpool_new(nullptr);
		vrx = vrx_init(mem_ctx, nullptr);
		ASSERT_NE(vrx, nullptr);
	}
	void TearDown() override { hpool_free(mem_ctx); }
	struct vrx_control *parse(const char *text)
	{
		vrx_reset_err_string(vrx);
		return vrx_parse_control_from_string(vrx, mem_ctx, text);
	}
	std::string err()
	{
		// No message is reported as an empty string, because a std::string must not be built from
		// a null pointer.
		const char *e = vrx_errstring(vrx);
		return e != nullptr ? e : "";
	}
	void *mem_ctx = nullptr;
	struct vrx_context *vrx = nullptr;
};

TEST(VrxBase64, Rfc4648Vectors)
{
	void *mem_ctx = hpool_new(nullptr);
	const char *vectors[][2] = {{"", ""},
	                            {"f", "Zg=="},
	                            {"fo", "Zm8="},
	                            {"foo", "Zm9v"},
	                            {"foob", "Zm9vYg=="},
	                            {"fooba", "Zm9vYmE="},
	                            {"foobar", "Zm9vYmFy"}};
	for (const auto &v : vectors) {
		char *enc = vrx_base64_encode(mem_ctx, v[0], (int)strlen(v[0]));
		EXPECT_STREQ(enc, v[1]);
		// Decoding overwrites its argument, so it gets a writable copy and not the literal. It
		// returns the decoded length and ends the result with a zero: "Zg==" becomes "f" and
		// returns 1.
		char *dec = hpool_strdup(mem_ctx, v[1]);
		EXPECT_EQ(vrx_base64_decode(dec), (int)strlen(v[0]));
		EXPECT_STREQ(dec, v[0]);
	}
	char bad[] = "Zm9v!";
	EXPECT_EQ(vrx_base64_decode(bad), -1);
	// These four characters stand for a single zero byte, so the returned length is the one sign
	// that there is data; strlen would say 0.
	char nul[] = "AA==";
	EXPECT_EQ(vrx_base64_decode(nul), 1);
	EXPECT_EQ(nul[0], '\0');
	hpool_free(mem_ctx);
}

TEST_F(VrxControls, ParsedRecords)
{
	struct vrx_control *c = parse("paged_results:1:100");
	ASSERT_NE(c, nullptr);
	EXPECT_STREQ(c->oid, VRX_CONTROL_PAGED_RESULTS_OID);
	EXPECT_EQ(c->critical, 1);
	auto *paged = static_cast<struct vrx_paged_control *>(c->data);
	EXPECT_EQ(paged->size, 100);
	EXPECT_EQ(paged->cookie, nullptr);
	// The size is not printed, so this text is not the one that was parsed.
	EXPECT_STREQ(vrx_control_to_string(mem_ctx, c), "paged_results:1");

	c = parse("dirsync:1:0:0");
	ASSERT_NE(c, nullptr);
	// A max_attrs of 0 is stored as 268435455 (0x0fffffff), while the 5 in the next text stays 5.
	EXPECT_EQ(static_cast<struct vrx_dirsync_control *>(c->data)->max_attributes, 268435455);
	c = parse("dirsync:0:1:5:Zm9v");
	ASSERT_NE(c, nullptr);
	auto *ds = static_cast<struct vrx_dirsync_control *>(c->data);
	// The cookie is held decoded, with its length beside it: "Zm9v" is kept as the 3 bytes "foo"
	// and encoded again for printing.
	EXPECT_EQ(ds->cookie_len, 3);
	EXPECT_EQ(std::string(ds->cookie, 3), "foo");
	EXPECT_STREQ(vrx_control_to_string(mem_ctx, c), "dirsync:0:1:5:Zm9v");

	// The fields after the third number choose the form, and type tells which member of match may
	// be read. Two numbers, "1:0", give an offset (type 0); a single field, "cn", gives a value to
	// compare with (type 1).
	auto *vlv = static_cast<struct vrx_vlv_req_control *>(parse("vlv:1:0:10:1:0")->data);
	EXPECT_EQ(vlv->type, 0);
	EXPECT_EQ(vlv->match.byOffset.offset, 1);
	vlv = static_cast<struct vrx_vlv_req_control *>(parse("vlv:1:0:10:cn")->data);
	EXPECT_EQ(vlv->type, 1);
	EXPECT_STREQ(vlv->match.gtOrEq.value, "cn");
	EXPECT_EQ(vlv->match.gtOrEq.value_len, 2);
	// A lone number is still a value and not an offset, since no second number follows it.
	vlv = static_cast<struct vrx_vlv_req_control *>(parse("vlv:1:0:10:5")->data);
	EXPECT_EQ(vlv->type, 1);
	EXPECT_STREQ(vlv->match.gtOrEq.value, "5");

	// Without a type the record has no data. A type of 5 gives a record without data too, and not
	// a refusal, so callers must expect null data here.
	EXPECT_EQ(parse("extended_dn:1")->data, nullptr);
	EXPECT_EQ(static_cast<struct vrx_extended_dn_control *>(parse("extended_dn:1:1")->data)->type, 1);
	EXPECT_EQ(parse("extended_dn:1:5")->data, nullptr);

	// The data is an array of pointers ended by a null one, so one sort key fills sort[0] and
	// leaves sort[1] null.
	auto **sort = static_cast<struct vrx_server_sort_control **>(parse("server_sort:1:0:cn")->data);
	EXPECT_STREQ(sort[0]->attributeName, "cn");
	EXPECT_EQ(sort[0]->orderingRule, nullptr);
	EXPECT_EQ(sort[1], nullptr);
	sort = static_cast<struct vrx_server_sort_control **>(parse("server_sort:1:1:cn:1.2.3")->data);
	EXPECT_STREQ(sort[0]->orderingRule, "1.2.3");
	EXPECT_EQ(sort[0]->reverse, 1);

	// Here the OID comes first and the critical flag last, the reverse of the other controls.
	c = parse("local_oid:1.2.3.4:0");
	ASSERT_NE(c, nullptr);
	EXPECT_STREQ(c->oid, "1.2.3.4");
	EXPECT_EQ(c->critical, 0);
	EXPECT_STREQ(vrx_control_to_string(mem_ctx, c), "local_oid:1.2.3.4:0");
	// a known OID given as a local one carries no data, and prints as it was written
	for (const char *oid : {VRX_CONTROL_ASQ_OID, VRX_CONTROL_PAGED_RESULTS_OID, VRX_CONTROL_VLV_RESP_OID,
	                        VRX_CONTROL_SORT_RESP_OID, VRX_CONTROL_DIRSYNC_OID, VRX_CONTROL_DIRSYNC_EX_OID,
	                        VRX_CONTROL_VERIFY_NAME_OID}) {
		std::string text = std::string("local_oid:") + oid + ":1";
		c = parse(text.c_str());
		ASSERT_NE(c, nullptr) << text;
		EXPECT_EQ(c->data, nullptr);
		const char *printed = vrx_control_to_string(mem_ctx, c);
		ASSERT_NE(printed, nullptr) << text;
		EXPECT_EQ(std::string(printed), text);
	}

	c = parse("verify_name:0:4");
	ASSERT_NE(c, nullptr);
	EXPECT_EQ(static_cast<struct vrx_verify_name_control *>(c->data)->flags, 4);
	EXPECT_EQ(static_cast<struct vrx_verify_name_control *>(c->data)->gc_len, 0u);
	// The gc part was left out, yet its colon is printed, so the text ends in an empty field.
	EXPECT_STREQ(vrx_control_to_string(mem_ctx, c), "verify_name:0:4:");
	c = parse("show_deleted:1");
	ASSERT_NE(c, nullptr);
	EXPECT_STREQ(c->oid, VRX_CONTROL_SHOW_DELETED_OID);
	EXPECT_EQ(static_cast<struct vrx_asq_control *>(parse("asq:1:member")->data)->src_attr_len, 6);
	EXPECT_EQ(static_cast<struct vrx_sd_flags_control *>(parse("sd_flags:1:15")->data)->secinfo_flags, 15u);
}

TEST_F(VrxControls, Refusals)
{
	// Shared by two cases: a critical flag other than 0 or 1, and a negative size.
	const std::string paged_err = "invalid paged_results control syntax\n syntax: crit(b):size(n)\n"
	                              "   note: b = boolean, n = number";
	struct {
		const char *text;
		std::string err;
	} cases[] = {
	        {"paged_results:2:100", paged_err},
	        {"paged_results:1:-1", paged_err},
	        {"dirsync:1:0:-1",
	         "invalid dirsync control syntax\n syntax: crit(b):flags(n):max_attrs(n)[:cookie(o)]\n"
	         "   note: b = boolean, n = number, o = b64 binary blob"},
	        // A cookie that is not base64 must not pass as no cookie.
	        {"dirsync:1:0:0:Zm9v!", "invalid dirsync control syntax\n syntax: crit(b):flags(n):max_attrs(n)"
	                                "[:cookie(o)]\n   note: b = boolean, n = number, o = b64 binary blob"},
	        {"sd_flags:1:16", "invalid sd_flags control syntax\n syntax: crit(b):secinfo_flags(n)\n"
	                          "   note: b = boolean, n = number"},
	        {"relax:2", "invalid relax control syntax\n syntax: crit(b)\n   note: b = boolean"},
	        {"asq:1:", "invalid asq control syntax\n syntax: crit(b):attr(s)\n   note: b = boolean, s = string"},
	        {"local_oid::1", "invalid local_oid control syntax\n syntax: oid(s):crit(b)\n"
	                         "   note: b = boolean, s = string"},
	        {"nosuch:1", ""},
	};
	// An unknown name gives null with no message, which sets it apart from a known control with
	// bad syntax.
	for (const auto &c : cases) {
		EXPECT_EQ(parse(c.text), nullptr) << c.text;
		EXPECT_EQ(err(), c.err) << c.text;
	}
	// One bad entry fails the whole list, even after a good one, and here the unknown name does
	// get a message.
	const char *list[] = {"relax:1", "nosuch:1", nullptr};
	EXPECT_EQ(vrx_parse_control_strings(vrx, mem_ctx, list), nullptr);
	EXPECT_EQ(err(), "Invalid control name: 'nosuch:1'");
	const char *good[] = {"relax:1", "paged_results:0:5", nullptr};
	struct vrx_control **ctrls = vrx_parse_control_strings(vrx, mem_ctx, good);
	ASSERT_NE(ctrls, nullptr);
	EXPECT_STREQ(ctrls[1]->oid, VRX_CONTROL_PAGED_RESULTS_OID);
	// The result ends in a null pointer, as the input list does.
	EXPECT_EQ(ctrls[2], nullptr);
}

TEST_F(VrxControls, ReplyTextsAndAllocationFailure)
{
	// Built by hand, since it is a reply. The printer goes by the OID, so data has to be the
	// struct that belongs to it. The text shows critical 0, position 3, count 9, then the members
	// left at zero.
	auto *c = hpool_zero(mem_ctx, struct vrx_control);
	c->oid = VRX_CONTROL_VLV_RESP_OID;
	auto *vr = hpool_zero(c, struct vrx_vlv_resp_control);
	vr->targetPosition = 3;
	vr->contentCount = 9;
	c->data = vr;
	EXPECT_STREQ(vrx_control_to_string(mem_ctx, c), "vlv_resp:0:3:9:0:0:");
	// With an OID the printer does not know, the text names just that OID, although data is still
	// set.
	c->oid = "9.9.9";
	EXPECT_STREQ(vrx_control_to_string(mem_ctx, c), "unknown oid:9.9.9");

	// Each text uses its optional last part (rule, cookie, gc), so the copies made for those parts
	// are reached as well.
	const char *texts[] = {"server_sort:1:0:cn:rule", "vlv:1:0:10:cn:Zm9v", "verify_name:1:2:gc", nullptr};
	korvi::test::run_alloc_failures(
	        [&](HPOOL_CTX *ctx) { return vrx_parse_control_strings(vrx, ctx, texts) != nullptr; });
}

} // namespace

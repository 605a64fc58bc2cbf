/*
 * Checks the ASN.1 writer and reader against fixed byte strings, then feeds them malformed input
 * and positions outside the buffer to see that they refuse. The round-trip tests write through one
 * asn1_data, copy out its bytes and load them into a second one, which must read the items in the
 * order they were written. Both sides hang on a pool context that lives for one test, so objects
 * need no freeing of their own. A decode or write error stays set on an object until it is loaded
 * again, which is why bad inputs are tried on fresh objects.
 */
#include <gtest/gtest.h>

#include <korvi/asn1.h>
#include <korvi/hpool.h>

#include <cerrno>
#include <climits>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

class Asn1Test : public ::testing::Test {
protected:
	void *ctx = nullptr;
	void SetUp() override { ctx = hpool_named_const(nullptr, 0, "asn1 test"); }
	void TearDown() override { hpool_free(ctx); }

	// Returns a copy, so the result stays valid when the object is written to or loaded again
	// afterwards.
	Bytes written(asn1_data *d)
	{
		DATA_BLOB b;
		EXPECT_TRUE(asn1_blob(d, &b));
		return Bytes(b.data, b.data + b.length);
	}

	// asn1_load takes a copy of the input, so callers may pass a braced temporary that is gone
	// once this returns. Tests that use asn1_load_nocopy need a named buffer instead.
	asn1_data *reader(const Bytes &in)
	{
		asn1_data *d = asn1_init(ctx);
		EXPECT_TRUE(asn1_load(d, data_blob_const(in.data(), in.size())));
		return d;
	}
};

// Upper case without separators; the expected strings in the tests have to be written the same
// way.
std::string hex(const Bytes &b)
{
	std::string s;
	char buf[4];
	for (uint8_t c : b) {
		snprintf(buf, sizeof(buf), "%02X", c);
		s += buf;
	}
	return s;
}

// The sizes fall in each length form from one byte to five: 127 is the last short one, 300 is
// 0x012C and 70000 is 0x011170. The tag is pushed before the size is known, so the header can only
// be completed when it is popped.
TEST_F(Asn1Test, LengthForms)
{
	struct Case {
		size_t content;
		Bytes header;
	} cases[] = {
	        {0, {0x30, 0x00}},
	        {127, {0x30, 0x7F}},
	        {128, {0x30, 0x81, 0x80}},
	        {200, {0x30, 0x81, 0xC8}},
	        {300, {0x30, 0x82, 0x01, 0x2C}},
	        {70000, {0x30, 0x83, 0x01, 0x11, 0x70}},
	        {0x1000000, {0x30, 0x84, 0x01, 0x00, 0x00, 0x00}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.content);
		asn1_data *d = asn1_init(ctx);
		Bytes content(c.content);
		// Neighbouring bytes differ by 7, so content that ended up a few bytes off, or was partly
		// overwritten by a longer header, would not compare equal.
		for (size_t i = 0; i < content.size(); i++)
			content[i] = static_cast<uint8_t>(i * 7);
		ASSERT_TRUE(asn1_push_tag(d, KORVI_ASN1_SEQUENCE(0)));
		ASSERT_TRUE(asn1_write(d, content.data(), static_cast<int>(content.size())));
		ASSERT_TRUE(asn1_pop_tag(d));
		Bytes out = written(d);
		ASSERT_EQ(out.size(), c.header.size() + c.content);
		EXPECT_EQ(Bytes(out.begin(), out.begin() + c.header.size()), c.header);
		EXPECT_EQ(Bytes(out.begin() + c.header.size(), out.end()), content);

		asn1_data *r = reader(out);
		ASSERT_TRUE(asn1_start_tag(r, KORVI_ASN1_SEQUENCE(0)));
		EXPECT_EQ(asn1_tag_remaining(r), static_cast<int>(c.content));
		// In the zero case data() may be null, and a read of 0 bytes still has to succeed.
		Bytes back(c.content);
		ASSERT_TRUE(asn1_read(r, back.data(), static_cast<int>(back.size())));
		ASSERT_TRUE(asn1_end_tag(r));
		EXPECT_EQ(back, content);
		EXPECT_FALSE(asn1_has_nesting(r));
		EXPECT_EQ(asn1_current_ofs(r), static_cast<int64_t>(out.size()));
	}
}

TEST_F(Asn1Test, NestedLengthsFixedUpInnerFirst)
{
	asn1_data *d = asn1_init(ctx);
	// At 150 bytes the length no longer fits the short form at any level, so closing the inner tag
	// lengthens what the outer one must count.
	Bytes content(150, 0xAB);
	ASSERT_TRUE(asn1_push_tag(d, KORVI_ASN1_APPLICATION(0)));
	ASSERT_TRUE(asn1_push_tag(d, KORVI_ASN1_CONTEXT(1)));
	ASSERT_TRUE(asn1_write_OctetString(d, content.data(), content.size()));
	ASSERT_TRUE(asn1_pop_tag(d));
	ASSERT_TRUE(asn1_write_Integer(d, 5));
	ASSERT_TRUE(asn1_pop_tag(d));
	Bytes out = written(d);
	// octet string 04 81 96 + 150; [1] A1 81 99; outer counts inner's header
	Bytes expect_head = {0x60, 0x81, 0x9F, 0xA1, 0x81, 0x99, 0x04, 0x81, 0x96};
	// The octet string takes 3 + 150 = 153 bytes (0x99). The outer length is that plus the 3-byte
	// header of [1] and the 3-byte integer: 159, or 0x9F.
	ASSERT_EQ(out.size(), 3 + 3 + 3 + 150 + 3u);
	EXPECT_EQ(Bytes(out.begin(), out.begin() + 9), expect_head);
	EXPECT_EQ(Bytes(out.end() - 3, out.end()), (Bytes{0x02, 0x01, 0x05}));

	asn1_data *r = reader(out);
	DATA_BLOB os;
	int v;
	ASSERT_TRUE(asn1_start_tag(r, KORVI_ASN1_APPLICATION(0)));
	ASSERT_TRUE(asn1_start_tag(r, KORVI_ASN1_CONTEXT(1)));
	ASSERT_TRUE(asn1_read_OctetString(r, ctx, &os));
	EXPECT_EQ(Bytes(os.data, os.data + os.length), content);
	// The extra byte is not counted in length.
	EXPECT_EQ(os.data[os.length], 0) << "a NUL follows the content";
	ASSERT_TRUE(asn1_end_tag(r));
	ASSERT_TRUE(asn1_read_Integer(r, &v));
	ASSERT_TRUE(asn1_end_tag(r));
	EXPECT_EQ(v, 5);
}

// Integers are two's complement in the fewest bytes that keep the sign. 128 needs a leading 00
// because 80 alone means -128, and -129 becomes FF 7F because 7F alone means 127.
TEST_F(Asn1Test, IntegerEncodings)
{
	struct Case {
		int value;
		Bytes der;
	} cases[] = {
	        {0, {0x02, 0x01, 0x00}},
	        {127, {0x02, 0x01, 0x7F}},
	        {128, {0x02, 0x02, 0x00, 0x80}},
	        {256, {0x02, 0x02, 0x01, 0x00}},
	        {-1, {0x02, 0x01, 0xFF}},
	        {-128, {0x02, 0x01, 0x80}},
	        {-129, {0x02, 0x02, 0xFF, 0x7F}},
	        {-256, {0x02, 0x02, 0xFF, 0x00}},
	        {0x7FFFFFFF, {0x02, 0x04, 0x7F, 0xFF, 0xFF, 0xFF}},
	        {INT_MIN, {0x02, 0x04, 0x80, 0x00, 0x00, 0x00}},
	        {0x8000, {0x02, 0x03, 0x00, 0x80, 0x00}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.value);
		asn1_data *d = asn1_init(ctx);
		ASSERT_TRUE(asn1_write_Integer(d, c.value));
		EXPECT_EQ(hex(written(d)), hex(c.der));
		asn1_data *r = reader(c.der);
		// A value that none of the cases uses, so a read that left v alone would show.
		int v = 12345;
		ASSERT_TRUE(asn1_read_Integer(r, &v));
		EXPECT_EQ(v, c.value);
	}
}

TEST_F(Asn1Test, SimpleTypesRoundTrip)
{
	asn1_data *d = asn1_init(ctx);
	const uint8_t bits[] = {0xA5, 0x80};
	DATA_BLOB cs = data_blob_string_const("ctx");
	ASSERT_TRUE(asn1_write_BOOLEAN(d, true));
	ASSERT_TRUE(asn1_write_BOOLEAN(d, false));
	// The context form replaces the boolean's own tag 01 with 82, context class number 2, and
	// keeps the content.
	ASSERT_TRUE(asn1_write_BOOLEAN_context(d, true, 2));
	ASSERT_TRUE(asn1_write_enumerated(d, 7));
	// Seven unused bits leave 9 of the 16. The count is stored as the first content byte, so the
	// length is 3 for two bytes of data: 03 03 07 A5 80.
	ASSERT_TRUE(asn1_write_BitString(d, bits, sizeof(bits), 7));
	ASSERT_TRUE(asn1_write_GeneralString(d, "REALM.TEST"));
	ASSERT_TRUE(asn1_write_ContextSimple(d, 3, &cs));
	Bytes out = written(d);
	EXPECT_EQ(hex(out), "0101FF010100"
	                    "8201FF"
	                    "0A0107"
	                    "030307A580"
	                    "1B0A5245414C4D2E54455354"
	                    "8303637478");

	asn1_data *r = reader(out);
	// Each flag starts as the opposite of what is expected, so a read that succeeds without
	// storing anything is caught.
	bool b1 = false, b2 = true, b3 = false;
	int e = 0;
	uint8_t pad = 0;
	DATA_BLOB bs, ctxblob;
	char *gs = nullptr;
	ASSERT_TRUE(asn1_read_BOOLEAN(r, &b1));
	ASSERT_TRUE(asn1_read_BOOLEAN(r, &b2));
	ASSERT_TRUE(asn1_read_BOOLEAN_context(r, &b3, 2));
	ASSERT_TRUE(asn1_read_enumerated(r, &e));
	ASSERT_TRUE(asn1_read_BitString(r, ctx, &bs, &pad));
	ASSERT_TRUE(asn1_read_GeneralString(r, ctx, &gs));
	ASSERT_TRUE(asn1_read_ContextSimple(r, 3, &ctxblob));
	EXPECT_TRUE(b1);
	EXPECT_FALSE(b2);
	EXPECT_TRUE(b3);
	EXPECT_EQ(e, 7);
	EXPECT_EQ(pad, 7);
	EXPECT_EQ(Bytes(bs.data, bs.data + bs.length), Bytes(bits, bits + 2));
	EXPECT_STREQ(gs, "REALM.TEST");
	EXPECT_EQ(std::string(reinterpret_cast<char *>(ctxblob.data), ctxblob.length), "ctx");
	// Freed by hand, because asn1_read_ContextSimple is given no context to put the blob on.
	data_blob_free(&ctxblob);
	EXPECT_FALSE(asn1_has_error(r));
	EXPECT_EQ(asn1_current_ofs(r), static_cast<int64_t>(out.size()));
}

// Other values than 00 and FF are accepted without an error but read as false, although BER lets
// any nonzero byte mean true.
TEST_F(Asn1Test, BooleanOnlyFFIsTrue)
{
	for (uint8_t content : {0x00, 0x01, 0x7F, 0xFE, 0xFF}) {
		asn1_data *r = reader({0x01, 0x01, content});
		// Starts as the wrong answer for this content, so the read has to store the right one.
		bool v = content != 0xFF;
		ASSERT_TRUE(asn1_read_BOOLEAN(r, &v));
		EXPECT_EQ(v, content == 0xFF) << int(content);
	}
	// The check reads the tag and then the length byte of the element.
	asn1_data *r = reader({0x01, 0x01, 0xFF});
	EXPECT_TRUE(asn1_check_BOOLEAN(r, true));
	r = reader({0x01, 0x01, 0xFF});
	EXPECT_FALSE(asn1_check_BOOLEAN(r, false));
	EXPECT_TRUE(asn1_has_error(r));
}

struct OidCase {
	const char *oid;
	const char *der_hex; // content bytes
};

// Mechanism OIDs the security layer speaks, plus arcs at the 32-bit edge
// and under the first arc 2, whose first sub-identifier spans bytes.
const OidCase kOids[] = {
        {"1.3.6.1.5.5.2", "2B0601050502"},                  // SPNEGO
        {"1.2.840.113554.1.2.2", "2A864886F712010202"},     // Kerberos 5
        {"1.2.840.48018.1.2.2", "2A864882F712010202"},      // Kerberos 5, legacy
        {"1.2.840.113554.1.2.2.3", "2A864886F71201020203"}, // Kerberos user-to-user
        {"1.3.6.1.4.1.311.2.2.10", "2B06010401823702020A"}, // NTLMSSP
        {"1.3.6.1.4.1.311.2.2.30", "2B06010401823702021E"}, // NEGOEX
        {"1.2.752.43.14.2", "2A85702B0E02"},                // PKU2U-era arc
        {"0.9.2342.19200300.100.1.1", "0992268993F22C640101"},
        {"2.5.4.3", "550403"},
        {"2.40.1", "7801"},
        {"2.47.1", "7F01"},
        {"2.48.1", "810001"},
        {"2.999.3", "883703"},
        {"1.2.4294967295", "2A8FFFFFFF7F"},
};

// Worked values: 840 is 6 * 128 + 72, giving 86 48. 2.47 is 80 + 47 = 127 and fits in 7F, while
// 2.48 is 128 and becomes 81 00. The raw functions deal in content bytes alone; the second half of
// the loop goes through the tagged form.
TEST_F(Asn1Test, OidVectors)
{
	for (const auto &c : kOids) {
		SCOPED_TRACE(c.oid);
		DATA_BLOB blob;
		ASSERT_TRUE(ber_write_OID_String(ctx, &blob, c.oid));
		EXPECT_EQ(hex(Bytes(blob.data, blob.data + blob.length)), c.der_hex);
		char *text = nullptr;
		ASSERT_TRUE(ber_read_OID_String(ctx, blob, &text));
		EXPECT_STREQ(text, c.oid);

		asn1_data *d = asn1_init(ctx);
		ASSERT_TRUE(asn1_write_OID(d, c.oid));
		Bytes tlv = written(d);
		asn1_data *r = reader(tlv);
		EXPECT_TRUE(asn1_check_OID(r, c.oid));
		EXPECT_FALSE(asn1_has_error(r));
	}
}

TEST_F(Asn1Test, OidWriterRefusesBadText)
{
	// The limit under first arc 2 applies to the packed number, not to the arc as written: 80 +
	// 4294967216 is 4294967296, one more than 32 bits hold.
	const char *bad[] = {
	        "1.3",    // two arcs
	        "1.3.6.", // trailing dot
	        "1.3.x",  // arc without a digit
	        "1.3..6", // empty arc
	        ".1.3.6", // leading dot
	        "1.3.6a", // junk after an arc
	        "",
	        "3.1.2",  // no first arc 3
	        "1.40.1", // arcs 0 and 1 have 40 children
	        "0.45.1",
	        "1.2.4294967296", // beyond 32 bits
	        "2.4294967216.1", // first sub-identifier beyond 32 bits
	};
	for (const char *oid : bad) {
		SCOPED_TRACE(oid);
		DATA_BLOB blob = data_blob_null;
		EXPECT_FALSE(ber_write_OID_String(ctx, &blob, oid));
		// The same text through the object must also set its error flag, so that a caller who
		// checks only at the end still notices.
		asn1_data *d = asn1_init(ctx);
		EXPECT_FALSE(asn1_write_OID(d, oid));
		EXPECT_TRUE(asn1_has_error(d));
	}
}

TEST_F(Asn1Test, PartialOid)
{
	// 2B is 43, or 1.3, and the next four bytes are arcs of their own. The last byte, 82, has the
	// high bit set and nothing after it, so the strict reader refuses the whole and the partial
	// one returns it as ":0x82".
	Bytes raw = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x82};
	DATA_BLOB in = data_blob_const(raw.data(), raw.size());
	char *text = nullptr;
	EXPECT_FALSE(ber_read_OID_String(ctx, in, &text));
	ASSERT_TRUE(ber_read_partial_OID_String(ctx, in, &text));
	EXPECT_STREQ(text, "1.3.6.1.5.5:0x82");
	DATA_BLOB out;
	ASSERT_TRUE(ber_write_partial_OID_String(ctx, &out, text));
	EXPECT_EQ(hex(Bytes(out.data, out.data + out.length)), hex(raw));

	// Complete OIDs come back without the hex part.
	ASSERT_TRUE(ber_read_partial_OID_String(ctx, data_blob_const(raw.data(), 5), &text));
	EXPECT_STREQ(text, "1.3.6.1.5.5");
	// 2A is 1.2 and 86 48 is 840, which leaves the lone 86 as the tail.
	Bytes two = {0x2A, 0x86, 0x48, 0x86};
	ASSERT_TRUE(ber_read_partial_OID_String(ctx, data_blob_const(two.data(), two.size()), &text));
	EXPECT_STREQ(text, "1.2.840:0x86");

	// A tail the reader would not decode (a sub-identifier past 32 bits,
	// finished or not) or would write again otherwise (a finished one led by
	// 0x80) is refused; one that decodes reads back to its bytes.
	for (const char *t : {"2.5.2:0x11888888888888", "2.5.2:0x8F8F8F8F8F01", "2.5.2:0x9080808080", "2.5.2:0x8015",
	                      "2.5.2:0x018015"}) {
		// 8F8F8F8F8F01 carries six groups of seven bits, and 9080808080 already stands at 2^32
		// though it is unfinished. 8015 would decode to 21, which is written as 15 alone, so its
		// bytes would not come back.
		SCOPED_TRACE(t);
		DATA_BLOB b = data_blob_null;
		EXPECT_FALSE(ber_write_partial_OID_String(ctx, &b, t));
	}
	// Here the 0x80 is not finished, so it stays a hex tail instead of becoming an arc, and its
	// bytes are kept.
	for (const char *t : {"2.5.2:0x80", "2.5.2:0x0180"}) {
		SCOPED_TRACE(t);
		DATA_BLOB b = data_blob_null;
		EXPECT_TRUE(ber_write_partial_OID_String(ctx, &b, t));
	}
	// This tail is complete: 11 is arc 17 and 8F8F8F7F is 31705087. The text read back therefore
	// has no hex part and differs from the text written, so the bytes are compared instead.
	ASSERT_TRUE(ber_write_partial_OID_String(ctx, &out, "2.5.2:0x118F8F8F7F"));
	ASSERT_TRUE(ber_read_partial_OID_String(ctx, out, &text));
	DATA_BLOB again;
	ASSERT_TRUE(ber_write_partial_OID_String(ctx, &again, text));
	EXPECT_EQ(hex(Bytes(again.data, again.data + again.length)), hex(Bytes(out.data, out.data + out.length)));
}

// Inputs a peer may send that must set the error flag, not be read
// leniently.
TEST_F(Asn1Test, MalformedInputsSetError)
{
	// The cases differ in what must stop them. In the last one the bytes are all there, but the
	// sequence claims 2 and the inner header uses them up, so the limit has to come from the open
	// tag and not from the buffer. The integer 2^31 would fit 32 unsigned bits but not an int.
	struct Case {
		const char *what;
		Bytes in;
		int kind; // 0 octet string, 1 integer, 2 enumerated, 3 oid, 4 bit string, 5 sequence
	} cases[] = {
	        {"indefinite length", {0x04, 0x80, 0x01, 0x00, 0x00}, 0},
	        {"five length bytes", {0x04, 0x85, 0x00, 0x00, 0x00, 0x00, 0x01, 0xAA}, 0},
	        {"length beyond data", {0x04, 0x05, 0x01, 0x02}, 0},
	        {"huge length", {0x04, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}, 0},
	        {"length over INT_MAX", {0x04, 0x84, 0x80, 0x00, 0x00, 0x01, 0x00}, 0},
	        {"wrong tag", {0x02, 0x01, 0x00}, 0},
	        {"empty input", {}, 0},
	        {"integer of five bytes", {0x02, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00}, 1},
	        {"integer 2^31", {0x02, 0x05, 0x00, 0x80, 0x00, 0x00, 0x00}, 1},
	        {"integer below -2^31", {0x02, 0x05, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF}, 1},
	        {"enumerated beyond 32 bits", {0x0A, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00}, 2},
	        {"oid arc beyond 32 bits", {0x06, 0x07, 0x2B, 0x90, 0x80, 0x80, 0x80, 0x80, 0x01}, 3},
	        {"oid unfinished", {0x06, 0x03, 0x2B, 0x06, 0x81}, 3},
	        {"oid of one byte", {0x06, 0x01, 0x2B}, 3},
	        {"oid of two arcs", {0x06, 0x02, 0x88, 0x37}, 3},
	        {"bit string without padding byte", {0x03, 0x00}, 4},
	        {"inner tag longer than outer", {0x30, 0x02, 0x04, 0x03, 0x41, 0x42, 0x43}, 5},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		asn1_data *r = reader(c.in);
		// Preset to something that is not empty, as is pad below, so the checks after a failed
		// read prove that the reader cleared its outputs.
		DATA_BLOB blob = data_blob_string_const("sentinel");
		int v = 0;
		char *oid = nullptr;
		uint8_t pad = 9;
		bool ok = true;
		switch (c.kind) {
		case 0:
			ok = asn1_read_OctetString(r, ctx, &blob);
			EXPECT_EQ(blob.data, nullptr);
			EXPECT_EQ(blob.length, 0u);
			break;
		case 1:
			ok = asn1_read_Integer(r, &v);
			break;
		case 2:
			ok = asn1_read_enumerated(r, &v);
			break;
		case 3:
			ok = asn1_read_OID(r, ctx, &oid);
			break;
		case 4:
			ok = asn1_read_BitString(r, ctx, &blob, &pad);
			EXPECT_EQ(pad, 0);
			EXPECT_EQ(blob.data, nullptr);
			break;
		case 5:
			// The sequence itself opens without trouble; it is the octet string inside that has to
			// fail.
			ok = asn1_start_tag(r, KORVI_ASN1_SEQUENCE(0)) && asn1_read_OctetString(r, ctx, &blob) &&
			     asn1_end_tag(r);
			break;
		}
		EXPECT_FALSE(ok);
		EXPECT_TRUE(asn1_has_error(r));
	}
}

TEST_F(Asn1Test, ErrorIsSticky)
{
	asn1_data *d = asn1_init(ctx);
	EXPECT_FALSE(asn1_pop_tag(d)) << "nothing open";
	EXPECT_TRUE(asn1_has_error(d));
	// Nothing is wrong with these writes themselves; they fail because of the flag set by the pop.
	EXPECT_FALSE(asn1_write_Integer(d, 1));
	EXPECT_FALSE(asn1_write_uint8(d, 1));
	DATA_BLOB b;
	EXPECT_FALSE(asn1_blob(d, &b));

	// Reloading clears it.
	const uint8_t in[] = {0x02, 0x01, 0x05};
	ASSERT_TRUE(asn1_load(d, data_blob_const(in, sizeof(in))));
	int v;
	EXPECT_TRUE(asn1_read_Integer(d, &v));

	// The bytes are a well-formed integer; the peek is refused because it looks inside an open tag
	// and there is none.
	asn1_data *r = reader({0x02, 0x01, 0x05});
	EXPECT_FALSE(asn1_peek_tag(r, KORVI_ASN1_INTEGER)) << "no tag open";
	EXPECT_TRUE(asn1_has_error(r));
}

TEST_F(Asn1Test, RunningOutOfDataMovesToEnd)
{
	Bytes in = {0x30, 0x03, 0x02, 0x01};
	asn1_data *r = asn1_init(ctx);
	// The object reads in place here, so the vector has to stay alive and unchanged while r uses
	// it.
	asn1_load_nocopy(r, in.data(), in.size());
	uint8_t buf[8];
	// Asks for 8 bytes where 4 exist. The position goes to the end even so, which is why the
	// buffer is loaded again before the next check.
	EXPECT_FALSE(asn1_peek(r, buf, 8));
	EXPECT_FALSE(asn1_has_error(r)) << "a short peek is not a decode error";
	EXPECT_EQ(asn1_current_ofs(r), 4);
	// The tag claims 3 bytes, 2 are there.
	asn1_load_nocopy(r, in.data(), in.size());
	EXPECT_FALSE(asn1_start_tag(r, KORVI_ASN1_SEQUENCE(0)));
	EXPECT_TRUE(asn1_has_error(r));
	// The end tag requires the tag to be used up.
	Bytes two = {0x30, 0x02, 0x05, 0x00};
	asn1_load_nocopy(r, two.data(), two.size());
	ASSERT_TRUE(asn1_start_tag(r, KORVI_ASN1_SEQUENCE(0)));
	// The two bytes 05 00 inside the sequence have not been read.
	EXPECT_FALSE(asn1_end_tag(r));
	EXPECT_TRUE(asn1_has_error(r));
}

// Three answers: 0 when the whole element is there, EAGAIN when more bytes are needed, with size
// already giving the full total, and EMSGSIZE when the header cannot be used. For 30 64 the total
// is 2 + 100 = 102.
TEST_F(Asn1Test, PeekFullTag)
{
	Bytes seq(102, 0);
	seq[0] = 0x30;
	seq[1] = 0x64;
	size_t size = 0;
	EXPECT_EQ(asn1_peek_full_tag(data_blob_const(seq.data(), 10), 0x30, &size), EAGAIN);
	EXPECT_EQ(size, 102u);
	EXPECT_EQ(asn1_peek_full_tag(data_blob_const(seq.data(), seq.size()), 0x30, &size), 0);
	EXPECT_EQ(size, 102u);
	// The data is also short here, but the wrong tag is what gets reported, so a caller does not
	// wait for more of something it cannot use.
	EXPECT_EQ(asn1_peek_full_tag(data_blob_const(seq.data(), 10), 0x60, &size), EMSGSIZE);

	Bytes longform = {0x30, 0x82, 0x01, 0x00};
	EXPECT_EQ(asn1_peek_full_tag(data_blob_const(longform.data(), longform.size()), 0x30, &size), EAGAIN);
	EXPECT_EQ(size, 4u + 256u);

	// The last two inputs stop inside the header. They give EMSGSIZE and not EAGAIN, so a caller
	// must have the complete header before asking.
	const Bytes bad[] = {
	        {0x30, 0x85, 0, 0, 0, 0, 1},
	        {0x30, 0x80, 0x00},
	        {0x30},
	        {0x30, 0x82, 0x01},
	};
	for (const auto &b : bad)
		EXPECT_EQ(asn1_peek_full_tag(data_blob_const(b.data(), b.size()), 0x30, &size), EMSGSIZE) << hex(b);
}

TEST_F(Asn1Test, ExtractBlob)
{
	asn1_data *d = asn1_init(ctx);
	ASSERT_TRUE(asn1_push_tag(d, KORVI_ASN1_SEQUENCE(0)));
	DATA_BLOB out;
	// This refusal does not set the error flag: the write and the pop that follow still succeed.
	EXPECT_FALSE(asn1_extract_blob(d, ctx, &out)) << "a tag is still open";
	ASSERT_TRUE(asn1_write_Integer(d, 1));
	ASSERT_TRUE(asn1_pop_tag(d));
	ASSERT_TRUE(asn1_extract_blob(d, ctx, &out));
	EXPECT_EQ(hex(Bytes(out.data, out.data + out.length)), "3003020101");
	// A successful extraction gives the buffer away and leaves the object in error, so later
	// writes are refused until it is loaded again.
	EXPECT_TRUE(asn1_has_error(d));
	EXPECT_FALSE(asn1_write_uint8(d, 0));
	asn1_free(d);
	// The buffer survived the object.
	EXPECT_EQ(hpool_parent(out.data), ctx);
	EXPECT_EQ(out.data[0], 0x30);
}

TEST_F(Asn1Test, CheckEnumeratedAndOid)
{
	asn1_data *r = reader({0x0A, 0x01, 0x03});
	EXPECT_TRUE(asn1_check_enumerated(r, 3));
	// A fresh reader, because the check above has already read past the element.
	r = reader({0x0A, 0x01, 0x03});
	EXPECT_FALSE(asn1_check_enumerated(r, 4));
	EXPECT_TRUE(asn1_has_error(r));
	r = reader({0x06, 0x06, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x02});
	EXPECT_FALSE(asn1_check_OID(r, "1.3.6.1.5.5.3"));
	EXPECT_TRUE(asn1_has_error(r));
	// Large enumerated values are read unsigned.
	r = reader({0x0A, 0x04, 0xFF, 0xFF, 0xFF, 0xFE});
	int v;
	// FF FF FF FE is stored as a bit pattern and shows up as -2 in the int, so it is compared
	// through uint32_t. asn1_read_Integer would take the same bytes as a signed value.
	ASSERT_TRUE(asn1_read_enumerated(r, &v));
	EXPECT_EQ(static_cast<uint32_t>(v), 0xFFFFFFFEu);
}

// The position and a lowered length are the caller's to set: each call
// refuses a position outside the buffer or its open tag, and never reads
// or writes outside what the fields say.
TEST_F(Asn1Test, CallerSetPositionsAreRefused)
{
	const Bytes in = {0x30, 0x03, 0x02, 0x01, 0x05};
	struct Case {
		const char *what;
		int64_t ofs;
	};
	// The input has 5 bytes, so 5 is the end position and 6 the first one beyond it. The two
	// extreme values would overflow if a length were added or a start subtracted before the range
	// is checked.
	const Case cases[] = {
	        {"before the start", -1},
	        {"far before the start", INT64_MIN},
	        {"past the end", 6},
	        {"at the largest position", INT64_MAX},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		asn1_data *r = reader(in);
		uint8_t b = 0xAA;
		r->ofs = c.ofs;
		EXPECT_FALSE(asn1_peek_uint8(r, &b));
		EXPECT_EQ(b, 0xAA) << "nothing read from outside the buffer";
		// inside an open tag
		r = reader(in);
		ASSERT_TRUE(asn1_start_tag(r, KORVI_ASN1_SEQUENCE(0)));
		r->ofs = c.ofs;
		// -1 is the error answer; 0 would mean a tag that has been read to its end.
		EXPECT_EQ(asn1_tag_remaining(r), -1);
		EXPECT_TRUE(asn1_has_error(r));
	}
}

TEST_F(Asn1Test, CallerSetPositionsWhileWriting)
{
	// a position past the end: the gap is zeros, not whatever the memory held
	asn1_data *d = asn1_init(ctx);
	ASSERT_TRUE(asn1_write_uint8(d, 0x11));
	// Moves the position over bytes 1 to 3, which have not been written.
	d->ofs = 4;
	ASSERT_TRUE(asn1_write_uint8(d, 0x22));
	EXPECT_EQ(hex(written(d)), "1100000022");

	// a tag whose length byte lies past a lowered length, or whose
	// content would end before it, is refused when popped
	d = asn1_init(ctx);
	ASSERT_TRUE(asn1_push_tag(d, KORVI_ASN1_SEQUENCE(0)));
	// 200 bytes need the longer form 81 C8, so popping has to make room for another length byte as
	// well as fill in the first.
	Bytes big(200, 0x41);
	ASSERT_TRUE(asn1_write(d, big.data(), (int)big.size()));
	// Leaves just the tag byte at index 0 inside the buffer; the length byte at index 1 is now
	// outside it.
	d->length = 1;
	EXPECT_FALSE(asn1_pop_tag(d));
	EXPECT_TRUE(asn1_has_error(d));

	d = asn1_init(ctx);
	ASSERT_TRUE(asn1_push_tag(d, KORVI_ASN1_SEQUENCE(0)));
	// The content starts at 2, after the tag and its length byte, so a position of 0 would make
	// its length -2. INT64_MIN below would overflow the same subtraction.
	d->ofs = 0;
	EXPECT_FALSE(asn1_pop_tag(d));
	d = asn1_init(ctx);
	ASSERT_TRUE(asn1_push_tag(d, KORVI_ASN1_SEQUENCE(0)));
	d->ofs = INT64_MIN;
	EXPECT_FALSE(asn1_pop_tag(d));
}

// A buffer read in place stays the caller's: writing past its end copies
// it into one of the object's, and extracting gives a copy.
TEST_F(Asn1Test, BufferReadInPlaceStaysTheCallers)
{
	// Only the first three bytes are handed to the object. The fourth is a guard that shows
	// whether the write at position 3 landed in the caller's memory.
	uint8_t buf[4] = {0x02, 0x01, 0x05, 0x00};
	asn1_data *d = asn1_init(ctx);
	asn1_load_nocopy(d, buf, 3);
	d->ofs = 3;
	ASSERT_TRUE(asn1_write_uint8(d, 0x07));
	EXPECT_EQ(hex(written(d)), "02010507");
	EXPECT_EQ(buf[3], 0x00) << "the caller's buffer was not grown or written past";
	EXPECT_NE(d->data, buf);
	// The grown buffer belongs to the object, so it goes when the object is freed.
	EXPECT_EQ(hpool_parent(d->data), d);

	// Points the object back at the caller's memory. Extraction cannot hand over a buffer the
	// object does not own, so out must be a new block on ctx.
	asn1_load_nocopy(d, buf, 3);
	DATA_BLOB out;
	ASSERT_TRUE(asn1_extract_blob(d, ctx, &out));
	EXPECT_NE(out.data, buf);
	EXPECT_EQ(hpool_parent(out.data), ctx);
	EXPECT_EQ(hex(Bytes(out.data, out.data + out.length)), "020105");
	// loading a copy afterwards makes it the object's own again
	ASSERT_TRUE(asn1_load(d, data_blob_const(buf, 3)));
	// Loading puts the position at the start, so it is moved to the end to append instead of
	// overwriting the first byte.
	d->ofs = 3;
	EXPECT_TRUE(asn1_write_uint8(d, 0x09));
	EXPECT_EQ(hex(written(d)), "02010509");
}

} // namespace

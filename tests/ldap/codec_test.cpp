// The LDAP codec: the bytes the encoder writes for each operation, filter
// and control edge, what the decoder makes of well-formed and hostile
// input, the control codecs, and both directions under allocation failure.
#include <gtest/gtest.h>

#include <korvi/hpool.h>
#include <korvi/ldap_message.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/alloc_fail.h"
#include "ldap/ldap_util.h"

namespace {

using namespace korvi::test::ldap;
using B = std::vector<uint8_t>;

// Builds one BER element: the tag byte, the length in its shortest definite form, then the
// content. Seven content bytes give a length of 07, 200 give 81 c8. The tag is a single byte
// written as given, so a caller sets the class and constructed bits itself, as in 0x30 or 0xa3.
B tlv(uint8_t tag, const B &content)
{
	B out{tag};
	size_t n = content.size();
	if (n < 128) {
		out.push_back(static_cast<uint8_t>(n));
	} else {
		// Each low byte goes in at the front, which leaves the length big-endian: 300 is 0x12c, so
		// 2c goes in first and 01 before it, and the prefix 0x82 tells that two length bytes
		// follow.
		B len;
		for (size_t v = n; v > 0; v >>= 8)
			len.insert(len.begin(), static_cast<uint8_t>(v));
		out.push_back(static_cast<uint8_t>(0x80 + len.size()));
		out.insert(out.end(), len.begin(), len.end());
	}
	out.insert(out.end(), content.begin(), content.end());
	return out;
}

// Joins finished elements into the content of an enclosing one. A short element may stand as a
// bare list of tag, length and value, such as {0x0a, 1, 2}; nothing here checks that its length
// byte fits.
B cat(std::initializer_list<B> parts)
{
	B out;
	for (const B &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

// The characters go in without a terminating zero. The tag is a parameter because the same text is
// an OCTET STRING under 0x04 and a filter or control field under a context tag such as 0x80 or
// 0x87.
B str(uint8_t tag, const std::string &s)
{
	return tlv(tag, B(s.begin(), s.end()));
}

// A SearchRequest with message id 3 around the given filter bytes.
B search_with(const B &filter, const B &controls = {})
{
	// The fixed fields are base dc=x, scope 2, no alias dereferencing, size and time limits of 0
	// and typesOnly false, with an empty attribute list at the end. The filter goes in as raw
	// bytes between valid fields, so a refusal by the decoder can be put down to the filter.
	B op = tlv(0x63, cat({str(0x04, "dc=x"),
	                      {0x0a, 1, 2},
	                      {0x0a, 1, 0},
	                      {0x02, 1, 0},
	                      {0x02, 1, 0},
	                      {0x01, 1, 0},
	                      filter,
	                      tlv(0x30, {})}));
	// The default for controls is an empty buffer, which adds no bytes after the operation.
	return tlv(0x30, cat({{0x02, 1, 3}, op, controls}));
}

// Encodes one control by hand, so that tests can send forms other than the encoder's. A negative
// critical leaves the BOOLEAN out; any other value becomes its content byte as it is, so 0x01 or
// an explicit 0 can be sent. A null value leaves the OCTET STRING out, which differs from an empty
// one.
B control(const std::string &oid, int critical, const B *value)
{
	B c = str(0x04, oid);
	if (critical >= 0)
		c = cat({c, {0x01, 1, static_cast<uint8_t>(critical)}});
	if (value != nullptr)
		c = cat({c, tlv(0x04, *value)});
	return tlv(0x30, c);
}

// Gives each test a memory pool of its own. Messages, decoded trees and encoded blobs made on ctx
// live until TearDown frees the pool, so the tests don't release them one by one.
class LdapCodec : public ::testing::Test {
protected:
	void *ctx = nullptr;
	void SetUp() override { ctx = hpool_new(nullptr); }
	void TearDown() override { hpool_free(ctx); }

	// Sets the id and the type and nothing in the body. The rows below lean on that: the bind rows
	// set no DN and expect it to be encoded as the empty string, 04 00.
	ldap_message *msg(int id, ldap_request_tag type)
	{
		ldap_message *m = new_ldap_message(ctx);
		m->message_id = id;
		m->type = type;
		return m;
	}
	// Parses the filter text into a request with id 2 and an empty base. A parse failure is
	// reported by EXPECT, since gtest's ASSERT macros return without a value and so can't be used
	// in a function that returns one.
	ldap_message *search(const char *filter_text)
	{
		ldap_message *m = msg(2, KORVI_LDAP_TAG_SearchRequest);
		m->body.SearchRequest.base_dn = "";
		m->body.SearchRequest.filter = vrx_parse_tree(m, filter_text);
		EXPECT_NE(m->body.SearchRequest.filter, nullptr) << filter_text;
		return m;
	}
	// With with_table false the decoder gets a null handler table; DecodesControls uses that to
	// see controls kept without any reading of their values.
	NTSTATUS decode(const B &bytes, ldap_message **out, bool with_table = true)
	{
		return decode_bytes(ctx, bytes, with_table ? korvi_ldap_control_handlers() : nullptr, out);
	}
};

// Compares complete messages byte by byte, so lengths, tags and the order of the fields are all
// pinned. Each row's message is built when the loop reaches it, on the fixture's pool.
TEST_F(LdapCodec, EncodesOperationsAsTheTableSays)
{
	struct row {
		const char *what;
		std::function<ldap_message *()> make;
		std::string hex; // "FAIL" for an encoding that must fail
	};
	const row rows[] = {
	        {"anonymous simple bind: empty DN, 80 00",
	         [&] {
		         ldap_message *m = msg(1, KORVI_LDAP_TAG_BindRequest);
		         m->body.BindRequest.version = 3;
		         // The empty password must still be written, as the simple choice 80 00. The outer
		         // length 0c counts 3 bytes of message id and 9 of bind request: 60 07 and its 7
		         // content bytes.
		         m->body.BindRequest.creds.password = "";
		         return m;
	         },
	         "30 0c 02 01 01 60 07 02 01 03 04 00 80 00"},
	        {"SASL bind with credentials",
	         [&] {
		         ldap_message *m = msg(2, KORVI_LDAP_TAG_BindRequest);
		         m->body.BindRequest.version = 3;
		         m->body.BindRequest.mechanism = KORVI_LDAP_AUTH_MECH_SASL;
		         m->body.BindRequest.creds.sasl.sasl_mechanism = "GSSAPI";
		         // Static because the message holds a pointer to this blob and is encoded after
		         // the lambda has returned; a plain local would be gone by then.
		         static DATA_BLOB cred = data_blob_const("\x01\x02", 2);
		         m->body.BindRequest.creds.sasl.sasl_credentials = &cred;
		         return m;
	         },
	         "30 18 02 01 02 60 13 02 01 03 04 00 a3 0c 04 06 47 53 53 41 50 49 04 02 01 02"},
	        {"unknown bind mechanism",
	         [&] {
		         // The cast makes a mechanism the encoder doesn't know. It must refuse the message
		         // instead of writing a bind without credentials.
		         ldap_message *m = msg(1, KORVI_LDAP_TAG_BindRequest);
		         m->body.BindRequest.mechanism = static_cast<ldap_auth_mechanism>(1);
		         return m;
	         },
	         "FAIL"},
	        {"bind response with server credentials and a referral",
	         [&] {
		         ldap_message *m = msg(1, KORVI_LDAP_TAG_BindResponse);
		         m->body.BindResponse.response.result_code = 14;
		         // The referral stands between the result fields and the server credentials: a3 03
		         // 04 01 75 comes before 87 01 aa. The content is 3 + 2 + 2 + 5 + 3 = 15 bytes,
		         // the 0f behind the tag 61.
		         m->body.BindResponse.response.referral = "u";
		         static DATA_BLOB cred = data_blob_const("\xaa", 1);
		         m->body.BindResponse.server_sasl_credentials = &cred;
		         return m;
	         },
	         "30 14 02 01 01 61 0f 0a 01 0e 04 00 04 00 a3 03 04 01 75 87 01 aa"},
	        {"unbind is primitive and empty", [&] { return msg(4, KORVI_LDAP_TAG_UnbindRequest); },
	         "30 05 02 01 04 42 00"},
	        {"delete carries the DN as its content",
	         [&] {
		         ldap_message *m = msg(5, KORVI_LDAP_TAG_DelRequest);
		         m->body.DelRequest.dn = "cn=a";
		         return m;
	         },
	         "30 09 02 01 05 4a 04 63 6e 3d 61"},
	        {"abandon carries the id as integer content",
	         [&] {
		         ldap_message *m = msg(6, KORVI_LDAP_TAG_AbandonRequest);
		         // 200 is 0xc8, whose top bit is set, so one byte would read as a negative
		         // integer. The encoder has to put a zero byte in front, giving the content 00 c8.
		         m->body.AbandonRequest.message_id = 200;
		         return m;
	         },
	         "30 07 02 01 06 50 02 00 c8"},
	        {"modify DN with a new superior",
	         [&] {
		         ldap_message *m = msg(7, KORVI_LDAP_TAG_ModifyDNRequest);
		         m->body.ModifyDNRequest.dn = "a";
		         m->body.ModifyDNRequest.new_rdn = "b";
		         m->body.ModifyDNRequest.delete_old_rdn = true;
		         // The new superior is optional and carries the context tag 0x80, while the two
		         // names before it are plain OCTET STRINGs. The BOOLEAN for deleting the old RDN
		         // is written as ff.
		         m->body.ModifyDNRequest.new_superior = "c";
		         return m;
	         },
	         "30 11 02 01 07 6c 0c 04 01 61 04 01 62 01 01 ff 80 01 63"},
	        {"extended response with OID and value",
	         [&] {
		         ldap_message *m = msg(8, KORVI_LDAP_TAG_ExtendedResponse);
		         // The OID and the value carry the tags 8a and 8b and follow the three result
		         // fields, here code 0 and two empty strings.
		         m->body.ExtendedResponse.oid = "1.2";
		         static DATA_BLOB v = data_blob_const("\x05", 1);
		         m->body.ExtendedResponse.value = &v;
		         return m;
	         },
	         "30 14 02 01 08 78 0f 0a 01 00 04 00 04 00 8a 03 31 2e 32 8b 01 05"},
	        {"type 17 is no operation", [&] { return msg(9, static_cast<ldap_request_tag>(17)); }, "FAIL"},
	        {"search without attributes ends with an empty SEQUENCE", [&] { return search("(objectClass=*)"); },
	         "30 25 02 01 02 63 20 04 00 0a 01 00 0a 01 00 02 01 00 02 01 00 01 01 00 87 0b 6f 62 6a 65 63 74 43 "
	         "6c 61 "
	         "73 73 30 00"},
	        {"empty controls array gives an empty controls element",
	         [&] {
		         ldap_message *m = msg(4, KORVI_LDAP_TAG_UnbindRequest);
		         // The single slot stays null and is the array's terminator. A non-null array
		         // without entries thus gives a0 00, while the plain unbind row above, whose
		         // controls are not set, ends after 42 00.
		         m->controls = hpool_zero_array(m, vrx_control *, 1);
		         return m;
	         },
	         "30 07 02 01 04 42 00 a0 00"},
	};
	// encode_hex gives the text FAIL when the encoder refuses, so expected failures go through the
	// same comparison as expected bytes. EXPECT lets the remaining rows run after a mismatch.
	for (const row &r : rows)
		EXPECT_EQ(encode_hex(r.make(), korvi_ldap_control_handlers()), r.hex) << r.what;
}

// A caller's request whose array is NULL beside a count encodes as the same
// request with no entries there.
TEST_F(LdapCodec, ArraysWithoutEntriesBehindTheirCountEncodeAsEmpty)
{
	// fill(m, hollow): the request with its count above 0 beside no array
	// (hollow) or with a count of 0
	struct row {
		const char *what;
		ldap_request_tag type;
		void (*fill)(ldap_message *m, bool hollow);
	};
	static const row rows[] = {
	        {"search attributes", KORVI_LDAP_TAG_SearchRequest,
	         [](ldap_message *m, bool hollow) { m->body.SearchRequest.num_attributes = hollow ? 3 : 0; }},
	        {"add attributes", KORVI_LDAP_TAG_AddRequest,
	         [](ldap_message *m, bool hollow) { m->body.AddRequest.num_attributes = hollow ? 3 : 0; }},
	        {"modify mods", KORVI_LDAP_TAG_ModifyRequest,
	         [](ldap_message *m, bool hollow) { m->body.ModifyRequest.num_mods = hollow ? 2 : 0; }},
	        {"an added attribute's values", KORVI_LDAP_TAG_AddRequest,
	         [](ldap_message *m, bool hollow) {
		         m->body.AddRequest.num_attributes = 1;
		         // The zeroed element has a null values array, so its value count of 4 has nothing
		         // behind it. The attribute itself is real; here the hollow array lies one level
		         // deeper than in the first three rows.
		         m->body.AddRequest.attributes = hpool_zero_array(m, vrx_message_element, 1);
		         m->body.AddRequest.attributes[0].name = "cn";
		         m->body.AddRequest.attributes[0].num_values = hollow ? 4 : 0;
	         }},
	        {"a modified attribute's values", KORVI_LDAP_TAG_ModifyRequest,
	         [](ldap_message *m, bool hollow) {
		         m->body.ModifyRequest.num_mods = 1;
		         m->body.ModifyRequest.mods = hpool_zero_array(m, ldap_mod, 1);
		         m->body.ModifyRequest.mods[0].attrib.name = "cn";
		         m->body.ModifyRequest.mods[0].attrib.num_values = hollow ? 4 : 0;
	         }},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		std::string hex[2];
		for (int hollow = 0; hollow < 2; hollow++) {
			// The search row takes its message from search() because that also sets a base and a
			// filter; msg() alone would leave the request without either.
			ldap_message *m = r.type == KORVI_LDAP_TAG_SearchRequest ? search("(cn=*)") : msg(3, r.type);
			if (r.type == KORVI_LDAP_TAG_AddRequest)
				m->body.AddRequest.dn = "cn=a";
			if (r.type == KORVI_LDAP_TAG_ModifyRequest)
				m->body.ModifyRequest.dn = "cn=a";
			r.fill(m, hollow != 0);
			hex[hollow] = encode_hex(m, korvi_ldap_control_handlers());
		}
		// Without this check a message refused in both forms would pass, as FAIL equals FAIL.
		ASSERT_NE(hex[0], "FAIL");
		EXPECT_EQ(hex[1], hex[0]);
	}
}

// Looks for the filter's bytes inside the encoded search, so the rows leave out the fields around
// it. The chunk tags are 80 for the initial, 81 for a middle and 82 for the final part. For
// (cn=abc*) the length 0b is 4 bytes of attribute, 2 of sequence header and 5 of chunk.
TEST_F(LdapCodec, EncodesFilterChunksAndExtendedMatches)
{
	struct row {
		const char *filter;
		const char *contains;
	} rows[] = {
	        {"(cn=abc*)", "a4 0b 04 02 63 6e 30 05 80 03 61 62 63"},
	        {"(cn=*abc)", "a4 0b 04 02 63 6e 30 05 82 03 61 62 63"},
	        {"(cn=*a*b*)", "a4 0c 04 02 63 6e 30 06 81 01 61 81 01 62"},
	        {"(|(a=1)(!(b>=2)))", "a1 12 a3 06 04 01 61 04 01 31 a2 08 a5 06 04 01 62 04 01 32"},
	        {"(a<=1)", "a6 06 04 01 61 04 01 31"},
	        {"(a~=1)", "a8 06 04 01 61 04 01 31"},
	        // an extensible match without an attribute has no type element
	        {"(:2.5.13.5:=x)", "a9 10 81 08 32 2e 35 2e 31 33 2e 35 83 01 78 84 01 00"},
	        {"(:dn:2.5.13.2:=people)", "a9 15 81 08 32 2e 35 2e 31 33 2e 32 83 06 70 65 6f 70 6c 65 84 01 01"},
	        {"(cn:2.5.13.5:=x)", "a9 14 81 08 32 2e 35 2e 31 33 2e 35 82 02 63 6e 83 01 78 84 01 00"},
	};
	for (const auto &r : rows) {
		std::string hex = encode_hex(search(r.filter), nullptr);
		EXPECT_NE(hex.find(r.contains), std::string::npos) << r.filter << ": " << hex;
	}

	// An and-filter without children.
	ldap_message *empty_and = search("(cn=x)");
	// Turns the parsed equality node into an AND by overwriting both the operation and the union
	// member that goes with it. Changing one alone would make the encoder read the equality's
	// fields as a child list.
	empty_and->body.SearchRequest.filter->operation = VRX_OP_AND;
	empty_and->body.SearchRequest.filter->u.list = {0, nullptr};
	std::string and_hex = encode_hex(empty_and, nullptr);
	// The pattern takes in the neighbours, typesOnly 01 01 00 before and the empty attribute list
	// 30 00 after, so that a0 00 is matched in the filter's place.
	EXPECT_NE(and_hex.find("01 01 00 a0 00 30 00"), std::string::npos) << and_hex;

	// Without a rule OID no 0x81, and 0x84 always, also for 0.
	ldap_message *m = search("(cn=x)");
	struct vrx_parse_tree *t = m->body.SearchRequest.filter;
	// From here the same tree is changed step by step. The union fields are all filled in after
	// the switch to the extended operation, since they share storage with the old equality. The
	// expected length 0a is 4 bytes of attribute, 3 of value and 3 of flag.
	t->operation = VRX_OP_EXTENDED;
	t->u.extended.attr = "cn";
	t->u.extended.rule_oid = nullptr;
	t->u.extended.value = val(m, "x");
	t->u.extended.dn_attributes = 0;
	std::string hex = encode_hex(m, nullptr);
	EXPECT_NE(hex.find("a9 0a 82 02 63 6e 83 01 78 84 01 00"), std::string::npos) << hex;
	// a flag past a byte is still true, not its low byte's false
	t->u.extended.dn_attributes = 256;
	// 256 is 0x100, so cutting it to a byte would send 00. It has to come out as ff, while the
	// :dn: row above expects its flag as 01.
	hex = encode_hex(m, nullptr);
	EXPECT_NE(hex.find("83 01 78 84 01 ff"), std::string::npos) << hex;

	// An operation outside the enumeration makes the whole message fail, so no partly written
	// filter goes out.
	t->operation = static_cast<vrx_parse_op>(42);
	EXPECT_EQ(encode_hex(m, nullptr), "FAIL");
}

// One unbind message is reused throughout, and each step changes its single control. The steps
// depend on their order, because the critical flag and the data pointer keep their value from one
// step to the next.
TEST_F(LdapCodec, EncodesControlsThroughTheTable)
{
	ldap_message *m = msg(4, KORVI_LDAP_TAG_UnbindRequest);
	// Two slots for one control: the second stays null and ends the list.
	m->controls = hpool_zero_array(m, vrx_control *, 2);
	auto *c = hpool_zero(m, vrx_control);
	m->controls[0] = c;

	// A value-less control: only the OID, and the BOOLEAN when critical.
	c->oid = VRX_CONTROL_TREE_DELETE_OID;
	EXPECT_EQ(encode_hex(m, korvi_ldap_control_handlers()), "30 21 02 01 04 42 00 a0 1a 30 18 04 16 31 2e 32 2e 38 "
	                                                        "34 30 2e 31 31 33 35 35 36 2e 31 2e 34 2e 38 30 35");
	// Criticality adds 01 01 ff straight after the OID; at 0 the BOOLEAN is left out altogether,
	// as the bytes expected above show.
	c->critical = 1;
	std::string hex = encode_hex(m, korvi_ldap_control_handlers());
	EXPECT_NE(hex.find("2e 38 30 35 01 01 ff"), std::string::npos) << hex;
	EXPECT_EQ(encode_hex(m, nullptr), "FAIL") << "no table";

	// A row without an encoder: left out when not critical, else fatal.
	c->oid = VRX_CONTROL_PROVISION_OID;
	// The critical flag is still 1 from the step above, so a control that can't be written fails
	// the message. With the flag cleared next, the control is dropped and the empty wrapper a0 00
	// remains.
	EXPECT_EQ(encode_hex(m, korvi_ldap_control_handlers()), "FAIL");
	c->critical = 0;
	EXPECT_EQ(encode_hex(m, korvi_ldap_control_handlers()), "30 07 02 01 04 42 00 a0 00");

	// Unknown OIDs fail; a control without OID is skipped, unless the
	// table is empty.
	c->oid = "1.2.3.4";
	// The flag is 0 by now, so an OID without a row in the table fails even for a control that
	// isn't critical.
	EXPECT_EQ(encode_hex(m, korvi_ldap_control_handlers()), "FAIL");
	c->oid = nullptr;
	EXPECT_EQ(encode_hex(m, korvi_ldap_control_handlers()), "30 07 02 01 04 42 00 a0 00");
	// The first row is already the terminator. The control still has no OID here, so the same
	// message that encoded against the full table must fail against this one.
	const ldap_control_handler empty[] = {{nullptr, nullptr, nullptr}};
	EXPECT_EQ(encode_hex(m, empty), "FAIL");

	// Value-carrying records: extended DN without data has no value.
	c->oid = VRX_CONTROL_EXTENDED_DN_OID;
	hex = encode_hex(m, korvi_ldap_control_handlers());
	// 04 05 30 would be the start of a five-byte value holding a sequence, the form expected once
	// data is set.
	EXPECT_EQ(hex.find("04 05 30"), std::string::npos) << hex;
	vrx_extended_dn_control edn{1};
	c->data = &edn;
	hex = encode_hex(m, korvi_ldap_control_handlers());
	// The pattern starts with the end of the OID and goes straight on to the value, which also
	// shows that no BOOLEAN stands between them. Inside 04 05 is the sequence 30 03 with the
	// integer 1.
	EXPECT_NE(hex.find("2e 35 32 39 04 05 30 03 02 01 01"), std::string::npos) << hex;
	// Data on a value-less control is refused.
	c->oid = VRX_CONTROL_TREE_DELETE_OID;
	// The data pointer still refers to the extended DN record from the step above; that leftover
	// is what makes this control one with unexpected data.
	EXPECT_EQ(encode_hex(m, korvi_ldap_control_handlers()), "FAIL");
}

// Checks how a message is framed from the first bytes received. The reported size includes the
// header: an announced length of 0x100 plus 6 header bytes gives 262. The last row sits exactly at
// the limit, 0xfffffa + 6 = 16 MiB, and is accepted, while an announced 0x1000000 is refused.
TEST(LdapFullPacket, FramesAndRefuses)
{
	struct row {
		const char *hex;
		NTSTATUS status;
		size_t size; // 0: not stored
	} rows[] = {
	        {"30 84 00 00 01 00", STATUS_MORE_ENTRIES, 262},
	        {"30 05 02 01 04 42 00", NT_STATUS_OK, 7},
	        {"30 05 02 01 04", STATUS_MORE_ENTRIES, 0},
	        {"31 05 02 01 04 42 00", NT_STATUS_INVALID_BUFFER_SIZE, 0},
	        {"30 85 00 00 00 01 00", NT_STATUS_INVALID_BUFFER_SIZE, 0},
	        {"30 80 02 01 04 42 00", NT_STATUS_INVALID_BUFFER_SIZE, 0},
	        {"30 84 01 00 00 00", NT_STATUS_LDAP(2), 0},
	        {"30 84 80 00 00 00", NT_STATUS_LDAP(2), 0},
	        {"30 84 00 ff ff fa", STATUS_MORE_ENTRIES, 16u * 1024 * 1024},
	};
	for (const auto &r : rows) {
		B bytes = from_hex(r.hex);
		// Starting from 0 makes a size that was not stored visible. The row with 5 of its 7 bytes
		// asks for more data but leaves this at 0.
		size_t size = 0;
		NTSTATUS st = ldap_full_packet(nullptr, data_blob_const(bytes.data(), bytes.size()), &size);
		EXPECT_EQ(NT_STATUS_V(st), NT_STATUS_V(r.status)) << r.hex;
		EXPECT_EQ(size, r.size) << r.hex;
	}
}

TEST_F(LdapCodec, DecodesBindsAndResults)
{
	ldap_message *m;
	ASSERT_TRUE(NT_STATUS_IS_OK(decode(from_hex("30 0c 02 01 01 60 07 02 01 03 04 00 80 00"), &m)));
	EXPECT_EQ(m->type, KORVI_LDAP_TAG_BindRequest);
	// An empty password must come back as an empty string and not as null, so the pointer is
	// checked before the text.
	ASSERT_NE(m->body.BindRequest.creds.password, nullptr);
	EXPECT_STREQ(m->body.BindRequest.creds.password, "");
	EXPECT_EQ(m->controls, nullptr);

	// In order: an authentication choice of 1, a simple password with the constructed bit set, an
	// unbind and a delete with that bit set, and an unbind that announces a content byte which
	// isn't there.
	for (const char *bad :
	     {"30 0c 02 01 01 60 07 02 01 03 04 00 81 00", "30 0c 02 01 01 60 07 02 01 03 04 00 a0 00",
	      "30 05 02 01 01 62 00", "30 05 02 01 01 6a 00", "30 05 02 01 01 42 01"})
		EXPECT_EQ(NT_STATUS_V(decode(from_hex(bad), &m)), NT_STATUS_V(NT_STATUS_LDAP(2))) << bad;

	// These are the bytes the encoder test expects for the same operation. A referral that was not
	// sent must be null, not an empty string.
	ASSERT_TRUE(NT_STATUS_IS_OK(
	        decode(from_hex("30 14 02 01 08 78 0f 0a 01 00 04 00 04 00 8a 03 31 2e 32 8b 01 05"), &m)));
	EXPECT_STREQ(m->body.ExtendedResponse.oid, "1.2");
	ASSERT_NE(m->body.ExtendedResponse.value, nullptr);
	EXPECT_EQ(to_hex(*m->body.ExtendedResponse.value), "05");
	EXPECT_EQ(m->body.ExtendedResponse.response.referral, nullptr);

	// Two messages back to back, read by two calls on one object.
	B two = from_hex("30 05 02 01 04 42 00 30 09 02 01 05 4a 04 63 6e 3d 61");
	asn1_data *d = asn1_init(ctx);
	asn1_load_nocopy(d, two.data(), two.size());
	ldap_message *a = new_ldap_message(ctx), *b = new_ldap_message(ctx);
	// The first call has to stop right behind its own 7 bytes, or the second would not start on a
	// tag. The second message takes 11, so the offset ends at 18.
	ASSERT_TRUE(NT_STATUS_IS_OK(ldap_decode(d, nullptr, a)));
	ASSERT_TRUE(NT_STATUS_IS_OK(ldap_decode(d, nullptr, b)));
	EXPECT_EQ(a->type, KORVI_LDAP_TAG_UnbindRequest);
	EXPECT_EQ(b->type, KORVI_LDAP_TAG_DelRequest);
	EXPECT_STREQ(b->body.DelRequest.dn, "cn=a");
	EXPECT_EQ(asn1_current_ofs(d), static_cast<int64_t>(two.size()));
}

TEST_F(LdapCodec, DecodesFilters)
{
	ldap_message *m;
	// A cn=x equality: a3 07, then 04 02 63 6e and 04 01 78. Wrapped in a0 it is an AND with one
	// child, which must stay an AND and not be folded into the child.
	B eq = tlv(0xa3, cat({str(0x04, "cn"), str(0x04, "x")}));
	ASSERT_TRUE(NT_STATUS_IS_OK(decode(search_with(tlv(0xa0, eq)), &m)));
	struct vrx_parse_tree *t = m->body.SearchRequest.filter;
	ASSERT_EQ(t->operation, VRX_OP_AND);
	ASSERT_EQ(t->u.list.num_children, 1u);
	EXPECT_EQ(t->u.list.children[0]->operation, VRX_OP_EQUALITY);
	EXPECT_STREQ(t->u.list.children[0]->u.equality.attr, "cn");

	ASSERT_TRUE(NT_STATUS_IS_OK(decode(search_with(tlv(0xa0, {})), &m)));
	EXPECT_EQ(m->body.SearchRequest.filter->u.list.num_children, 0u);
	EXPECT_EQ(m->body.SearchRequest.scope, 2);

	// A substring filter on cn around the given chunks. The cases below fix the order rules:
	// nothing may follow a final chunk, a second initial one is refused, and chunk tags end at 82.
	auto sub = [](const B &chunks) { return tlv(0xa4, cat({str(0x04, "cn"), tlv(0x30, chunks)})); };
	EXPECT_EQ(NT_STATUS_V(decode(search_with(sub(cat({str(0x82, "a"), str(0x81, "b")}))), &m)),
	          NT_STATUS_V(NT_STATUS_LDAP(2)))
	        << "final, any";
	EXPECT_EQ(NT_STATUS_V(decode(search_with(sub(cat({str(0x80, "a"), str(0x80, "b")}))), &m)),
	          NT_STATUS_V(NT_STATUS_LDAP(2)))
	        << "initial, initial";
	EXPECT_EQ(NT_STATUS_V(decode(search_with(sub(str(0x83, "a"))), &m)), NT_STATUS_V(NT_STATUS_LDAP(2)))
	        << "chunk choice 3";
	ASSERT_TRUE(NT_STATUS_IS_OK(decode(search_with(sub(cat({str(0x81, "a"), str(0x82, "b")}))), &m)));
	t = m->body.SearchRequest.filter;
	// A middle chunk followed by a final one is (cn=*a*b): a wildcard in front and none at the
	// end.
	EXPECT_EQ(t->u.substring.starts_with_wildcard, 1);
	EXPECT_EQ(t->u.substring.ends_with_wildcard, 0);
	ASSERT_NE(t->u.substring.chunks, nullptr);
	// Reading the chunk as a C string requires the decoder to put a zero byte behind the data. The
	// chunk array itself ends with a null pointer, checked below at index 2.
	EXPECT_STREQ(reinterpret_cast<char *>(t->u.substring.chunks[0]->data), "a");
	EXPECT_STREQ(reinterpret_cast<char *>(t->u.substring.chunks[1]->data), "b");
	EXPECT_EQ(t->u.substring.chunks[2], nullptr);

	ASSERT_TRUE(NT_STATUS_IS_OK(decode(search_with(tlv(0xa9, cat({str(0x81, "1.2.3"), str(0x83, "v")}))), &m)));
	t = m->body.SearchRequest.filter;
	EXPECT_EQ(t->operation, VRX_OP_EXTENDED);
	// A rule without an attribute is stored under the attribute name *, so the field isn't null
	// for code that walks the tree.
	EXPECT_STREQ(t->u.extended.attr, "*");
	EXPECT_STREQ(t->u.extended.rule_oid, "1.2.3");
	ASSERT_TRUE(NT_STATUS_IS_OK(decode(search_with(tlv(0xa9, cat({str(0x82, "cn"), str(0x83, "v")}))), &m)));
	// An extensible match with an attribute but no rule is turned into a plain equality. The value
	// therefore has to be read from the equality member of the union.
	EXPECT_EQ(m->body.SearchRequest.filter->operation, VRX_OP_EQUALITY);
	EXPECT_EQ(m->body.SearchRequest.filter->u.equality.value.length, 1u);
	EXPECT_EQ(NT_STATUS_V(decode(search_with(tlv(0xa9, str(0x83, "v"))), &m)), NT_STATUS_V(NT_STATUS_LDAP(2)))
	        << "neither rule nor attribute";
	EXPECT_EQ(NT_STATUS_V(decode(search_with(tlv(0xaa, {})), &m)), NT_STATUS_V(NT_STATUS_LDAP(2))) << "choice 10";
	EXPECT_EQ(NT_STATUS_V(decode(search_with(tlv(0x83, {})), &m)), NT_STATUS_V(NT_STATUS_LDAP(2)))
	        << "equality with a primitive tag";
}

TEST_F(LdapCodec, RefusesHostileInput)
{
	// The count includes the innermost presence filter, so nested(1) has no NOT around it and
	// nested(128) has 127. The depth limit is tested on both sides: 128 levels decode, 129 are
	// refused in the table below.
	auto nested = [](int levels) {
		B f = str(0x87, "cn");
		for (int i = 1; i < levels; i++)
			f = tlv(0xa2, f);
		return f;
	};
	// A ModifyRequest whose one change has the given ENUMERATED operation.
	auto modify = [](const B &operation) {
		// The operation is given as content bytes of any length, which lets a row send the
		// four-byte 7f ff ff ff as well as the one-byte ff.
		B change =
		        tlv(0x30,
		            cat({tlv(0x0a, operation), tlv(0x30, cat({str(0x04, "cn"), tlv(0x31, str(0x04, "v"))}))}));
		return tlv(0x30, cat({{0x02, 1, 1}, tlv(0x66, cat({str(0x04, "dc=x"), tlv(0x30, change)}))}));
	};
	ldap_message *m;
	EXPECT_TRUE(NT_STATUS_IS_OK(decode(search_with(nested(128)), &m)));
	auto modify_with = [](int type) {
		// The type is cut to one byte, so -1 goes out as ff and reads back as a negative
		// ENUMERATED.
		B change = tlv(0x30, cat({{0x0a, 1, uint8_t(type)}, tlv(0x30, cat({str(0x04, "sn"), tlv(0x31, str(0x04, "z"))}))}));
		return tlv(0x30, cat({{0x02, 1, 1}, tlv(0x66, cat({str(0x04, "cn=a"), tlv(0x30, change)}))}));
	};
	// Shows that the builder makes acceptable messages, so that the refusals of 7 and -1 below
	// come from the type and nothing else.
	for (int type : {0, 2, 3}) {
		ASSERT_TRUE(NT_STATUS_IS_OK(decode(modify_with(type), &m))) << type;
		EXPECT_EQ(int(m->body.ModifyRequest.mods[0].type), type);
	}
	struct row {
		const char *what;
		// The lengths are what most rows bend. In the first the outer 10 announces 16 bytes and 5
		// follow; in the row with bytes left over the outer 07 is right, but the id and the unbind
		// use only 5 of them, leaving 05 00.
		B bytes;
	} rows[] = {
	        {"length past the end", from_hex("30 10 02 01 01 42 00")},
	        {"inner length past the outer", from_hex("30 05 02 01 01 4a 08 61")},
	        {"a 5-byte length", from_hex("30 85 00 00 00 00 05 02 01 01 42 00")},
	        {"indefinite length", from_hex("30 80 02 01 01 42 00 00 00")},
	        {"nesting 129", search_with(nested(129))},
	        {"empty input", {}},
	        {"bytes left in the message", from_hex("30 07 02 01 01 42 00 05 00")},
	        {"message id beyond 32 bits", from_hex("30 0a 02 06 01 00 00 00 00 00 42 00")},
	        {"empty message id", from_hex("30 04 02 00 42 00")},
	        {"a BOOLEAN of two bytes", from_hex("30 0f 02 01 07 6c 0a 04 01 61 04 01 62 01 02 ff ff")},
	        {"a SET holding an INTEGER",
	         tlv(0x30,
	             cat({{0x02, 1, 1},
	                  tlv(0x64, cat({str(0x04, "dc=x"),
	                                 tlv(0x30, tlv(0x30, cat({str(0x04, "cn"), tlv(0x31, {0x02, 1, 1})})))}))}))},
	        {"a modify operation of -1", modify({0xff})},
	        {"a modify operation of 2^31 - 1", modify({0x7f, 0xff, 0xff, 0xff})},
	        {"a malformed control", tlv(0x30, cat({{0x02, 1, 1, 0x42, 0}, tlv(0xa0, tlv(0x30, {0x02, 1, 1}))}))},
	        {"a modify type the enumeration cannot hold", modify_with(7)},
	        {"a negative modify type", modify_with(-1)},
	};
	// All these inputs end in the same status, LDAP result 2, which the allocation test below
	// keeps apart from result 1 for lost memory.
	for (const auto &r : rows)
		EXPECT_EQ(NT_STATUS_V(decode(r.bytes, &m)), NT_STATUS_V(NT_STATUS_LDAP(2))) << r.what;

	// A header announcing 2 GiB is refused before anything is allocated.
	B huge = from_hex("30 84 80 00 00 00 02 01 01 64 84 7f ff ff f0 04 00");
	asn1_data *d = asn1_init(ctx);
	asn1_load_nocopy(d, huge.data(), huge.size());
	// The message is made here and not through the helper, because its block count is checked
	// after the failure. A count of 1 is the message alone, so nothing may be left hanging on it.
	m = new_ldap_message(ctx);
	EXPECT_EQ(NT_STATUS_V(ldap_decode(d, korvi_ldap_control_handlers(), m)), NT_STATUS_V(NT_STATUS_LDAP(2)));
	EXPECT_EQ(hpool_total_blocks(m), 1u);
}

TEST_F(LdapCodec, DecodesControls)
{
	const B paged = from_hex("30 05 02 01 64 04 00");
	const B one = {0x01};
	// Four controls follow an unbind: an unknown critical one, an unknown one that isn't critical,
	// paged results with the criticality byte 0x01, and tree delete with a value it must not have.
	// The first, third and fourth are expected back, in that order and without a gap.
	B bytes = tlv(0x30, cat({{0x02, 1, 1, 0x42, 0},
	                         tlv(0xa0, cat({control("1.2.3.4", 0xff, &one), control("1.2.3.5", 0, &one),
	                                        control(VRX_CONTROL_PAGED_RESULTS_OID, 0x01, &paged),
	                                        control(VRX_CONTROL_TREE_DELETE_OID, 0xff, &one)}))}));
	ldap_message *m;
	ASSERT_TRUE(NT_STATUS_IS_OK(decode(bytes, &m)));
	ASSERT_NE(m->controls, nullptr);
	// The non-critical unknown control is gone; critical ones stay undecoded.
	ASSERT_NE(m->controls[0], nullptr);
	EXPECT_STREQ(m->controls[0]->oid, "1.2.3.4");
	EXPECT_EQ(m->controls[0]->critical, 1);
	EXPECT_FALSE(m->controls_decoded[0]);
	// An undecoded control has its flag false and its data null. The flag is needed to tell it
	// from a control that was decoded and simply has no value.
	EXPECT_EQ(m->controls[0]->data, nullptr);
	ASSERT_NE(m->controls[1], nullptr);
	EXPECT_STREQ(m->controls[1]->oid, VRX_CONTROL_PAGED_RESULTS_OID);
	EXPECT_EQ(m->controls[1]->critical, 0) << "BOOLEAN 0x01 is not true";
	EXPECT_TRUE(m->controls_decoded[1]);
	auto *p = static_cast<vrx_paged_control *>(m->controls[1]->data);
	ASSERT_NE(p, nullptr);
	// The value 30 05 02 01 64 04 00 is page size 0x64 = 100 and an empty cookie, which is given
	// as length 0 with a null pointer.
	EXPECT_EQ(p->size, 100);
	EXPECT_EQ(p->cookie_len, 0);
	EXPECT_EQ(p->cookie, nullptr);
	ASSERT_NE(m->controls[2], nullptr);
	EXPECT_STREQ(m->controls[2]->oid, VRX_CONTROL_TREE_DELETE_OID) << "a value on a value-less control";
	EXPECT_FALSE(m->controls_decoded[2]);
	EXPECT_EQ(m->controls[3], nullptr);

	// Without a table every control stays, decoded and without data.
	ASSERT_TRUE(NT_STATUS_IS_OK(decode(bytes, &m, false)));
	// All four are expected here, also the unknown one that was dropped above, because without a
	// table nothing is judged unknown.
	for (int i = 0; i < 4; i++) {
		ASSERT_NE(m->controls[i], nullptr);
		EXPECT_TRUE(m->controls_decoded[i]);
		EXPECT_EQ(m->controls[i]->data, nullptr);
	}
	EXPECT_EQ(m->controls[4], nullptr);
}

// Walks the handler table up to the row with a null OID and compares the text. It returns null for
// an OID that has no row; several callers below use the result directly, so they must name OIDs
// from the table.
const ldap_control_handler *row_for(const char *oid)
{
	for (const ldap_control_handler *r = korvi_ldap_control_handlers(); r->oid != nullptr; r++) {
		if (strcmp(r->oid, oid) == 0)
			return r;
	}
	return nullptr;
}

// Calls the handlers directly on control values, without a message around them. That tests the
// value codecs apart from the criticality rules, which decide whether a failed value is dropped or
// kept.
TEST_F(LdapCodec, ControlCodecsReadAndWriteTheirBodies)
{
	// Values that decode and encode again to the same bytes.
	struct row {
		// An OID appears twice where its value has two forms. The list view request, for instance,
		// names its target either by offset, under a0, or by a value to compare with, under 81.
		const char *oid;
		const char *hex;
	} round_trips[] = {
	        {VRX_CONTROL_PAGED_RESULTS_OID, "30 05 02 01 64 04 00"},
	        {VRX_CONTROL_PAGED_RESULTS_OID, "30 08 02 01 02 04 03 01 02 03"},
	        {VRX_CONTROL_SD_FLAGS_OID, "30 03 02 01 07"},
	        {VRX_CONTROL_SEARCH_OPTIONS_OID, "30 03 02 01 02"},
	        {VRX_CONTROL_EXTENDED_DN_OID, "30 03 02 01 01"},
	        {VRX_CONTROL_SERVER_SORT_OID, "30 0f 30 0d 04 03 75 69 64 04 03 31 2e 32 81 01 ff"},
	        {VRX_CONTROL_SORT_RESP_OID, "30 07 0a 01 00 04 02 63 6e"},
	        {VRX_CONTROL_ASQ_OID, "30 08 04 06 6d 65 6d 62 65 72"},
	        {VRX_CONTROL_ASQ_OID, "30 03 0a 01 35"},
	        {VRX_CONTROL_DIRSYNC_OID, "30 0a 02 01 01 02 01 00 04 02 aa bb"},
	        {VRX_CONTROL_DIRSYNC_EX_OID, "30 08 02 01 01 02 01 00 04 00"},
	        {VRX_CONTROL_VLV_REQ_OID, "30 0e 02 01 00 02 01 01 a0 06 02 01 01 02 01 00"},
	        {VRX_CONTROL_VLV_REQ_OID, "30 0d 02 01 00 02 01 01 81 01 6d 04 02 01 02"},
	        {VRX_CONTROL_VLV_RESP_OID, "30 0d 02 01 03 02 01 0a 0a 01 00 04 02 01 02"},
	        {VRX_CONTROL_VERIFY_NAME_OID, "30 05 02 01 05 04 00"},
	        {VRX_CONTROL_VERIFY_NAME_OID, "30 09 02 01 00 04 04 64 00 63 00"},
	        {KORVI_LDAP_CONTROL_DEREFERENCE_OID, "30 00"},
	};
	for (const auto &r : round_trips) {
		const ldap_control_handler *h = row_for(r.oid);
		ASSERT_NE(h, nullptr) << r.oid;
		B in = from_hex(r.hex);
		void *data = nullptr;
		ASSERT_TRUE(h->decode(ctx, data_blob_const(in.data(), in.size()), &data)) << r.oid << " " << r.hex;
		if (strcmp(r.oid, KORVI_LDAP_CONTROL_DEREFERENCE_OID) == 0) {
			// Only the result is read, only the request written.
			ASSERT_NE(data, nullptr);
			EXPECT_EQ(static_cast<dsdb_openldap_dereference_result_control *>(data)->attributes, nullptr);
			// Decoding yields the result record, while the encoder takes the request record.
			// Handing data on to encode would make it read one structure as the other.
			continue;
		}
		DATA_BLOB out;
		ASSERT_TRUE(h->encode(ctx, data, &out)) << r.oid;
		EXPECT_EQ(to_hex(out), r.hex) << r.oid;
	}

	// Values that must not decode.
	struct bad {
		// The two paged results rows differ in where they break: the first has a byte left behind
		// a complete sequence, the second a cookie that announces 5 bytes with 1 present. Others
		// use a wrong tag, such as an INTEGER where the sort response needs an ENUMERATED.
		const char *oid;
		const char *hex;
	} refused[] = {
	        {VRX_CONTROL_TREE_DELETE_OID, "00"},
	        {VRX_CONTROL_ASQ_OID, "30 03 01 01 ff"},
	        {VRX_CONTROL_VLV_REQ_OID, "30 0b 02 01 00 02 01 01 a1 03 04 01 6d"},
	        {VRX_CONTROL_PAGED_RESULTS_OID, "30 05 02 01 64 04 00 00"},
	        {VRX_CONTROL_PAGED_RESULTS_OID, "30 06 02 01 64 04 05 00"},
	        {VRX_CONTROL_SORT_RESP_OID, "30 03 02 01 00"},
	        {KORVI_LDAP_CONTROL_DEREFERENCE_OID, "30 02 30 00"},
	};
	for (const auto &r : refused) {
		B in = from_hex(r.hex);
		void *data = nullptr;
		EXPECT_FALSE(row_for(r.oid)->decode(ctx, data_blob_const(in.data(), in.size()), &data)) << r.oid;
	}

	// A received 0x81 holding 0x01 is not reversed; no keys give no data.
	const ldap_control_handler *sort = row_for(VRX_CONTROL_SERVER_SORT_OID);
	B in = from_hex("30 09 30 07 04 02 63 6e 81 01 01");
	void *data = nullptr;
	ASSERT_TRUE(sort->decode(ctx, data_blob_const(in.data(), in.size()), &data));
	// Sort keys come back as an array of pointers ended by null. The one key here has no ordering
	// rule, which must be null rather than empty.
	auto **keys = static_cast<vrx_server_sort_control **>(data);
	EXPECT_STREQ(keys[0]->attributeName, "cn");
	EXPECT_EQ(keys[0]->orderingRule, nullptr);
	EXPECT_EQ(keys[0]->reverse, 0);
	EXPECT_EQ(keys[1], nullptr);
	in = from_hex("30 00");
	ASSERT_TRUE(sort->decode(ctx, data_blob_const(in.data(), in.size()), &data));
	// data still pointed to the keys of the previous call, so this also shows that a successful
	// decode without keys resets it.
	EXPECT_EQ(data, nullptr);

	// The verify-name name is UTF-16 on the wire and ends at a zero unit.
	in = from_hex("30 0b 02 01 00 04 06 64 00 00 00 63 00");
	ASSERT_TRUE(row_for(VRX_CONTROL_VERIFY_NAME_OID)->decode(ctx, data_blob_const(in.data(), in.size()), &data));
	// The six bytes are the units d, zero and c. The name stops before the zero, and its length is
	// 1, counted in the converted name and not in wire bytes.
	EXPECT_STREQ(static_cast<vrx_verify_name_control *>(data)->gc, "d");
	EXPECT_EQ(static_cast<vrx_verify_name_control *>(data)->gc_len, 1u);

	// A dereference result with attributes; the request encoder.
	in = tlv(0x30, tlv(0x30, cat({str(0x04, "member"), str(0x04, "cn=a"),
	                              tlv(0xa0, tlv(0x30, cat({str(0x04, "uid"), tlv(0x31, str(0x04, "a"))})))})));
	ASSERT_TRUE(
	        row_for(KORVI_LDAP_CONTROL_DEREFERENCE_OID)->decode(ctx, data_blob_const(in.data(), in.size()), &data));
	auto *res = static_cast<dsdb_openldap_dereference_result_control *>(data);
	ASSERT_NE(res->attributes, nullptr);
	EXPECT_STREQ(res->attributes[0]->dereferenced_dn, "cn=a");
	ASSERT_EQ(res->attributes[0]->num_attributes, 1);
	EXPECT_STREQ(res->attributes[0]->attributes[0].name, "uid");
	EXPECT_EQ(res->attributes[1], nullptr);

	// Both the attribute names and the list of entries end with a null pointer instead of carrying
	// a count.
	const char *attrs[] = {"uid", nullptr};
	dsdb_openldap_dereference entry{"member", attrs};
	dsdb_openldap_dereference *entries[] = {&entry, nullptr};
	dsdb_openldap_dereference_control req{entries};
	DATA_BLOB out;
	ASSERT_TRUE(row_for(KORVI_LDAP_CONTROL_DEREFERENCE_OID)->encode(ctx, &req, &out));
	// The entry holds member in 8 bytes and the attribute list in 7, together 0f; with its own
	// header it fills the outer 11, which is 17.
	EXPECT_EQ(to_hex(out), "30 11 30 0f 04 06 6d 65 6d 62 65 72 30 05 04 03 75 69 64");
	EXPECT_FALSE(row_for(KORVI_LDAP_CONTROL_DEREFERENCE_OID)->encode(ctx, nullptr, &out));
}

// Every operation, with controls, survives encode, decode, encode.
TEST_F(LdapCodec, EveryOperationRoundTrips)
{
	for (ldap_message *m : every_operation(ctx)) {
		DATA_BLOB first;
		ASSERT_TRUE(ldap_encode(m, korvi_ldap_control_handlers(), &first, ctx)) << m->type;
		ldap_message *back;
		B bytes(first.data, first.data + first.length);
		ASSERT_TRUE(NT_STATUS_IS_OK(decode(bytes, &back))) << m->type;
		EXPECT_EQ(back->type, m->type);
		EXPECT_EQ(back->message_id, m->message_id);
		// Compares two encodings of the same request, so a field lost or changed in decoding shows
		// up. What the encoder should write in the first place is pinned by the byte tables above.
		EXPECT_EQ(encode_hex(back, korvi_ldap_control_handlers()), to_hex(first)) << m->type;
	}
}

TEST(LdapCodecAllocFail, EncodeAndDecode)
{
	// The messages and their encodings are built on a pool of their own before any failure is
	// provoked, so that a lost allocation strikes the codec and not the setup. The callbacks get a
	// separate context.
	void *keep = hpool_new(nullptr);
	std::vector<ldap_message *> all = every_operation(keep);
	std::vector<B> encoded;
	for (ldap_message *m : all) {
		DATA_BLOB b;
		ASSERT_TRUE(ldap_encode(m, korvi_ldap_control_handlers(), &b, keep));
		encoded.emplace_back(b.data, b.data + b.length);
	}
	// The callback returns false as soon as one operation doesn't complete and true when all went
	// through. The encoder gives no status, so a plain false is all there is to look at.
	korvi::test::run_alloc_failures([&](HPOOL_CTX *ctx) {
		for (ldap_message *m : all) {
			DATA_BLOB b;
			if (!ldap_encode(m, korvi_ldap_control_handlers(), &b, ctx))
				return false;
			data_blob_free(&b);
		}
		return true;
	});
	// Without the table: a control codec that loses an allocation keeps a
	// critical control undecoded, which is no failure of the message.
	korvi::test::run_alloc_failures([&](HPOOL_CTX *ctx) {
		for (B &bytes : encoded) {
			asn1_data *d = asn1_init(ctx);
			if (d == nullptr)
				return false;
			asn1_load_nocopy(d, bytes.data(), bytes.size());
			ldap_message *m = new_ldap_message(ctx);
			// A message that couldn't be allocated is given the status a decoder short of memory
			// must return, so both cases take the same path below.
			NTSTATUS st = m != nullptr ? ldap_decode(d, nullptr, m) : NT_STATUS_LDAP(1);
			// The reader and the message are released before the status is looked at, so the early
			// return below leaves neither behind.
			asn1_free(d);
			hpool_free(m);
			if (!NT_STATUS_IS_OK(st)) {
				// A failed allocation is the operations error, never
				// mistaken for malformed input.
				EXPECT_EQ(NT_STATUS_V(st), NT_STATUS_V(NT_STATUS_LDAP(1)));
				return false;
			}
		}
		return true;
	});
	// The control codecs themselves.
	const char *values[][2] = {
	        {VRX_CONTROL_PAGED_RESULTS_OID, "30 08 02 01 02 04 03 01 02 03"},
	        {VRX_CONTROL_SERVER_SORT_OID,
	         "30 1e 30 0d 04 03 75 69 64 04 03 31 2e 32 81 01 ff 30 0d 04 03 75 69 64 04 03 31 2e 32 81 01 ff"},
	        {VRX_CONTROL_VLV_REQ_OID, "30 0d 02 01 00 02 01 01 81 01 6d 04 02 01 02"},
	        {VRX_CONTROL_VERIFY_NAME_OID, "30 09 02 01 00 04 04 64 00 63 00"},
	        {KORVI_LDAP_CONTROL_DEREFERENCE_OID,
	         "30 1c 30 1a 04 01 6d 04 01 64 a0 12 30 10 04 03 75 69 64 31 09 04 01 61 04 01 62 04 01 63"},
	};
	for (const auto &v : values) {
		// Each value is run through its own series of failures. Those with several parts, such as
		// two sort keys or three attribute values, make the codec fail partway through a list.
		const ldap_control_handler *h = row_for(v[0]);
		B in = from_hex(v[1]);
		korvi::test::run_alloc_failures([&](HPOOL_CTX *ctx) {
			void *data = nullptr;
			if (!h->decode(ctx, data_blob_const(in.data(), in.size()), &data))
				return false;
			// The dereference handler is tested for decoding alone, since its encoder expects
			// another record than its decoder gives.
			if (h->encode == nullptr || strcmp(v[0], KORVI_LDAP_CONTROL_DEREFERENCE_OID) == 0) {
				hpool_free(data);
				return true;
			}
			DATA_BLOB out;
			bool ok = h->encode(ctx, data, &out);
			// The decoded record is released before the output is read, so the encoded value must
			// have bytes of its own and not point into the record.
			hpool_free(data);
			if (ok) {
				// Success has to mean the complete value. This catches a codec that loses an
				// allocation, carries on and reports true for a shortened result.
				EXPECT_EQ(to_hex(out), v[1]);
				data_blob_free(&out);
			}
			return ok;
		});
	}
	hpool_free(keep);
}

} // namespace

// The server's SPNEGO initial token and the Kerberos wrapper.
#include <gtest/gtest.h>

#include <korvi/asn1.h>
#include <korvi/libsmb.h>

#include "common/alloc_fail.h"

#include <string>
#include <vector>

namespace {

// Encodes SPNEGO NegTokenInit tokens from a small description and hands them to
// spnego_parse_negTokenInit whole, cut short or under failing allocations. shape() fills the
// description and build_token() turns it into bytes. Input and parser output live in separate
// pools, so the block count of the output pool shows what a parse left behind. The later tests
// take apart what spnego_gen_krb5_wrap returns and check how clistr_pull_hpool reads strings.
struct token_shape {
	const char *outer_oid = "1.3.6.1.5.5.2";
	int num_mechs = 2;
	bool flags = false;
	std::string mech_token;
	const char *hint = nullptr;
};

token_shape shape(int num_mechs, bool flags = false, std::string mech_token = "", const char *hint = nullptr,
                  const char *outer_oid = "1.3.6.1.5.5.2")
{
	token_shape t;
	t.outer_oid = outer_oid;
	t.num_mechs = num_mechs;
	t.flags = flags;
	t.mech_token = std::move(mech_token);
	t.hint = hint;
	return t;
}

// Tags close in the reverse order of opening: two pops end the mechanism list, and the last three
// close the sequence, its context tag and the application tag. Flags, token and hint are written
// only when the shape asks for them.
DATA_BLOB build_token(HPOOL_CTX *mem, const token_shape &t)
{
	struct asn1_data *d = asn1_init(mem);
	asn1_push_tag(d, KORVI_ASN1_APPLICATION(0));
	asn1_write_OID(d, t.outer_oid);
	asn1_push_tag(d, KORVI_ASN1_CONTEXT(0));
	asn1_push_tag(d, KORVI_ASN1_SEQUENCE(0));
	asn1_push_tag(d, KORVI_ASN1_CONTEXT(0));
	asn1_push_tag(d, KORVI_ASN1_SEQUENCE(0));
	for (int i = 0; i < t.num_mechs; i++) {
		// The first OID is fixed so that a test can look for it in oids[0]; the others end in
		// their index, such as 1.3.6.1.4.1.311.2.2.2 for i = 2.
		std::string oid = i == 0 ? "1.2.840.48018.1.2.2" : "1.3.6.1.4.1.311.2.2." + std::to_string(i);
		asn1_write_OID(d, oid.c_str());
	}
	asn1_pop_tag(d);
	asn1_pop_tag(d);
	if (t.flags) {
		asn1_push_tag(d, KORVI_ASN1_CONTEXT(1));
		// A BIT STRING begins with its count of unused bits, here 0; 0x80 then sets only the first
		// bit.
		uint8_t bits[2] = {0, 0x80};
		asn1_push_tag(d, KORVI_ASN1_BIT_STRING);
		asn1_write(d, bits, 2);
		asn1_pop_tag(d);
		asn1_pop_tag(d);
	}
	if (!t.mech_token.empty()) {
		asn1_push_tag(d, KORVI_ASN1_CONTEXT(2));
		asn1_write_OctetString(d, t.mech_token.data(), t.mech_token.size());
		asn1_pop_tag(d);
	}
	if (t.hint != nullptr) {
		asn1_push_tag(d, KORVI_ASN1_CONTEXT(3));
		asn1_push_tag(d, KORVI_ASN1_SEQUENCE(0));
		asn1_push_tag(d, KORVI_ASN1_CONTEXT(0));
		asn1_write_GeneralString(d, t.hint);
		asn1_pop_tag(d);
		asn1_pop_tag(d);
		asn1_pop_tag(d);
	}
	asn1_pop_tag(d);
	asn1_pop_tag(d);
	asn1_pop_tag(d);
	DATA_BLOB b = data_blob_null;
	EXPECT_TRUE(asn1_extract_blob(d, mem, &b));
	asn1_free(d);
	return b;
}

TEST(Spnego, NegTokenInitCases)
{
	struct row {
		const char *what;
		token_shape shape;
		bool ok;
	};
	// Nineteen and twenty mechanisms sit on both sides of the limit: the list in oids[20] ends
	// with a null pointer, so 19 OIDs fit and 20 leave no slot for it.
	const row rows[] = {
	        {"mechanism list only", shape(2), true},
	        {"nineteen mechanisms", shape(19), true},
	        {"twenty mechanisms", shape(20), false},
	        {"all optional parts", shape(2, true, "tok", "cifs/srv@REALM"), true},
	        {"wrong outer OID", shape(2, false, "", nullptr, "1.2.3.4"), false},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		HPOOL_CTX *mem = hpool_new(nullptr);
		HPOOL_CTX *out = hpool_new(nullptr);
		DATA_BLOB blob = build_token(mem, r.shape);
		char *oids[20];
		// Both outputs start with junk, so the checks below show that the parser overwrites them
		// on failure too and reports an absent part as null or empty.
		char *principal = reinterpret_cast<char *>(1);
		DATA_BLOB secblob = data_blob_const("x", 1);
		bool ok = spnego_parse_negTokenInit(out, blob, oids, &principal, &secblob);
		EXPECT_EQ(ok, r.ok);
		if (ok) {
			int n = 0;
			// The bound keeps the count inside the array if the terminator is missing.
			while (n < 20 && oids[n] != nullptr)
				n++;
			EXPECT_EQ(n, r.shape.num_mechs);
			EXPECT_STREQ(oids[0], "1.2.840.48018.1.2.2");
			if (r.shape.hint != nullptr)
				EXPECT_STREQ(principal, r.shape.hint);
			else
				EXPECT_EQ(principal, nullptr);
			EXPECT_EQ(std::string(reinterpret_cast<char *>(secblob.data), secblob.length),
			          r.shape.mech_token);
		} else {
			EXPECT_EQ(oids[0], nullptr);
			EXPECT_EQ(principal, nullptr);
			EXPECT_EQ(secblob.length, 0u);
			// The one block is the pool itself: a refused token leaves no OID or string allocated
			// in it.
			EXPECT_EQ(hpool_total_blocks(out), 1u);
		}
		hpool_free(out);
		hpool_free(mem);
	}
}

// The principal and token are released when the caller does not want them.
TEST(Spnego, UnwantedOutputsAreReleased)
{
	HPOOL_CTX *mem = hpool_new(nullptr);
	HPOOL_CTX *out = hpool_new(nullptr);
	DATA_BLOB blob = build_token(mem, shape(1, false, "tok", "p@R"));
	char *oids[20];
	ASSERT_TRUE(spnego_parse_negTokenInit(out, blob, oids, nullptr, nullptr));
	EXPECT_EQ(hpool_total_blocks(out), 2u); // the context and the one OID
	hpool_free(out);
	hpool_free(mem);
}

TEST(Spnego, EveryTruncationFailsCleanly)
{
	HPOOL_CTX *mem = hpool_new(nullptr);
	DATA_BLOB blob = build_token(mem, shape(2, true, "abc", "h@R"));
	// Covers the lengths from 0 to one byte short of the whole token, so a cut inside a tag, a
	// length or a value is tried.
	for (size_t len = 0; len < blob.length; len++) {
		HPOOL_CTX *out = hpool_new(nullptr);
		char *oids[20];
		char *principal = nullptr;
		DATA_BLOB secblob;
		EXPECT_FALSE(
		        spnego_parse_negTokenInit(out, data_blob_const(blob.data, len), oids, &principal, &secblob))
		        << len;
		EXPECT_EQ(hpool_total_blocks(out), 1u) << len;
		hpool_free(out);
	}
	hpool_free(mem);
}

TEST(Spnego, ParserSurvivesAllocationFailures)
{
	HPOOL_CTX *mem = hpool_new(nullptr);
	DATA_BLOB blob = build_token(mem, shape(3, true, "abc", "h@R"));
	korvi::test::run_alloc_failures([&](HPOOL_CTX *out) {
		char *oids[20];
		char *principal = nullptr;
		DATA_BLOB secblob;
		return spnego_parse_negTokenInit(out, blob, oids, &principal, &secblob);
	});
	hpool_free(mem);
}

TEST(Spnego, Krb5WrapOfEmptyToken)
{
	HPOOL_CTX *mem = hpool_new(nullptr);
	const uint8_t tok_id[2] = {0x01, 0x00};
	DATA_BLOB w = spnego_gen_krb5_wrap(mem, data_blob_null, tok_id);
	ASSERT_GT(w.length, 0u);
	struct asn1_data *d = asn1_init(mem);
	ASSERT_TRUE(asn1_load(d, w));
	ASSERT_TRUE(asn1_start_tag(d, KORVI_ASN1_APPLICATION(0)));
	EXPECT_TRUE(asn1_check_OID(d, "1.2.840.113554.1.2.2"));
	uint8_t id[2];
	EXPECT_TRUE(asn1_read(d, id, 2));
	EXPECT_EQ(id[0], 0x01);
	EXPECT_EQ(id[1], 0x00);
	// With an empty ticket the wrapper holds the OID and the two id bytes and nothing more.
	EXPECT_EQ(asn1_tag_remaining(d), 0);
	EXPECT_TRUE(asn1_end_tag(d));

	DATA_BLOB t = spnego_gen_krb5_wrap(mem, data_blob_const("AP-REQ", 6), tok_id);
	// The content grows from 13 bytes (an 11-byte OID element and the id) to 19. Both are below
	// 128, so the length field keeps its size and the total grows by exactly 6.
	EXPECT_EQ(t.length, w.length + 6);
	EXPECT_EQ(memcmp(t.data + t.length - 6, "AP-REQ", 6), 0);

	// A ticket past the encoder's int length is refused before a byte of
	// it is read, not wrapped as its low bits (4 GiB + 5 gave a 5-byte one).
	const uint8_t few[8] = {};
	DATA_BLOB huge = {const_cast<uint8_t *>(few), (size_t(1) << 32) + 5};
	DATA_BLOB h = spnego_gen_krb5_wrap(mem, huge, tok_id);
	EXPECT_EQ(h.length, 0u);
	EXPECT_EQ(h.data, nullptr);
	hpool_free(mem);
}

// A token past what the encoder writes at once gives no wrapper, never
// one around its low bytes. Only the first bytes are real: a refused length
// is never read.
TEST(Spnego, Krb5WrapRefusesATokenTooLongToWrap)
{
	HPOOL_CTX *mem = hpool_new(nullptr);
	const uint8_t tok_id[2] = {0x01, 0x00};
	uint8_t bytes[8] = {'A', 'P', '-', 'R', 'E', 'Q', 0, 0};
	// As a 32-bit int these lengths would become negative, 5 and -1, so a check made after
	// narrowing would miss the middle one.
	for (size_t len : {size_t(0x80000000u), (size_t(1) << 32) + 5, SIZE_MAX}) {
		DATA_BLOB big{bytes, len};
		DATA_BLOB w = spnego_gen_krb5_wrap(mem, big, tok_id);
		EXPECT_EQ(w.length, 0u) << len;
		EXPECT_EQ(w.data, nullptr) << len;
	}
	hpool_free(mem);
}

TEST(Spnego, ReplyStrings)
{
	HPOOL_CTX *mem = hpool_new(nullptr);
	char *s = nullptr;
	const uint8_t ucs[] = {'a', 0, 'b', 0, 0, 0, 'z', 0};
	// Six source bytes are consumed: two UTF-16 characters and their terminator. The 'z' behind it
	// is not taken.
	EXPECT_EQ(clistr_pull_hpool(mem, nullptr, 0, &s, ucs, sizeof(ucs), 0x1 | 0x8), 6);
	EXPECT_STREQ(s, "ab");
	EXPECT_EQ(clistr_pull_hpool(mem, nullptr, 0, &s, "dos\0rest", 8, 0x1 | 0x4), 4);
	EXPECT_STREQ(s, "dos");
	// No header and no forced form: refused rather than guessed.
	EXPECT_EQ(clistr_pull_hpool(mem, nullptr, 0, &s, "x", 1, 0x1), -1);
	// The failed pull clears s, which still held "dos" from the call before.
	EXPECT_EQ(s, nullptr);
	hpool_free(mem);
}

} // namespace

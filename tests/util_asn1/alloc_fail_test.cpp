// The coder under allocation failure: every run that loses an allocation
// reports false and leaves nothing on the caller's context, for the writer
// (nested tags, the OID and string forms, the extracted blob) and for the
// reader of what it wrote.
#include <gtest/gtest.h>

#include <cstring>

#include <korvi/asn1.h>
#include <korvi/hpool.h>

#include "common/alloc_fail.h"

namespace {

using korvi::test::run_alloc_failures;

const char kOid[] = "1.2.840.113554.1.2.2";
const char kText[] = "a directory string";
const uint8_t kOctets[] = {0, 1, 2, 0xff, 0x80};

// The chain stops at the first call that fails, so an allocation lost anywhere comes back as one
// false. The outer sequence stays open until the last pop, and the reader test below has to take
// the items in this same order.
bool write_message(asn1_data *d)
{
	DATA_BLOB ctx_blob = data_blob_const("ctx", 3);
	return asn1_push_tag(d, KORVI_ASN1_SEQUENCE(0)) && asn1_write_Integer(d, 70000) && asn1_write_OID(d, kOid) &&
	       asn1_push_tag(d, KORVI_ASN1_CONTEXT(1)) && asn1_write_OctetString(d, kOctets, sizeof(kOctets)) &&
	       asn1_write_BOOLEAN(d, true) && asn1_pop_tag(d) && asn1_push_tag(d, KORVI_ASN1_CONTEXT_SIMPLE(3)) &&
	       asn1_write_LDAPString(d, kText) && asn1_pop_tag(d) && asn1_write_GeneralString(d, kText) &&
	       asn1_write_ContextSimple(d, 2, &ctx_blob) && asn1_write_BitString(d, kOctets, sizeof(kOctets), 3) &&
	       asn1_pop_tag(d);
}

TEST(Asn1AllocFail, WriterAndExtractedBlob)
{
	run_alloc_failures(
	        [](HPOOL_CTX *ctx) {
		        asn1_data *d = asn1_init(ctx);
		        if (d == nullptr)
			        return false;
		        DATA_BLOB out = data_blob_null;
		        bool ok = write_message(d) && asn1_extract_blob(d, ctx, &out);
		        // Freed before ok is looked at, so a failed run drops the writer too. After a good
		        // run the extracted blob stays on ctx, which gives the two blocks expected below:
		        // the context and the blob.
		        asn1_free(d);
		        if (!ok)
			        return false;
		        // A floor, not the exact size: the 18-byte text and the five octets are each
		        // written twice, which already makes 46 bytes.
		        EXPECT_GT(out.length, 40u);
		        return true;
	        },
	        [](HPOOL_CTX *ctx) { EXPECT_EQ(hpool_total_blocks(ctx), 2u); });
}

TEST(Asn1AllocFail, ReaderOfWhatTheWriterWrote)
{
	// The message is encoded once on a pool of its own, so the failures hit the reader alone. The
	// pool has to live until the last run, because the lambda holds message by reference.
	HPOOL_CTX *keep = hpool_new(nullptr);
	asn1_data *w = asn1_init(keep);
	ASSERT_TRUE(write_message(w));
	DATA_BLOB message;
	ASSERT_TRUE(asn1_blob(w, &message));

	run_alloc_failures([&message](HPOOL_CTX *ctx) {
		asn1_data *d = asn1_init(ctx);
		if (d == nullptr)
			return false;
		int i = 0;
		bool b = false;
		// Null from the start, because the chain can stop before a result is set and the cleanup
		// below passes each pointer regardless.
		char *oid = nullptr, *s1 = nullptr, *s2 = nullptr;
		DATA_BLOB octets = data_blob_null, simple = data_blob_null, bits = data_blob_null;
		uint8_t unused = 0;
		bool ok = asn1_load(d, message) && asn1_start_tag(d, KORVI_ASN1_SEQUENCE(0)) && asn1_read_Integer(d, &i) &&
		          asn1_read_OID(d, ctx, &oid) && asn1_start_tag(d, KORVI_ASN1_CONTEXT(1)) &&
		          asn1_read_OctetString(d, ctx, &octets) && asn1_read_BOOLEAN(d, &b) && asn1_end_tag(d) &&
		          asn1_start_tag(d, KORVI_ASN1_CONTEXT_SIMPLE(3)) && asn1_read_LDAPString(d, ctx, &s1) &&
		          asn1_end_tag(d) && asn1_read_GeneralString(d, ctx, &s2) &&
		          asn1_read_ContextSimple(d, 2, &simple) && asn1_read_BitString(d, ctx, &bits, &unused) &&
		          asn1_end_tag(d);
		// ContextSimple hands out a blob of its own with no parent
		data_blob_free(&simple);
		asn1_free(d);
		if (!ok) {
			// These results were requested on ctx, not on d, so freeing d does not release them.
			hpool_free(oid);
			hpool_free(s1);
			hpool_free(s2);
			hpool_free(octets.data);
			hpool_free(bits.data);
			return false;
		}
		EXPECT_EQ(i, 70000);
		EXPECT_STREQ(oid, kOid);
		EXPECT_STREQ(s1, kText);
		EXPECT_STREQ(s2, kText);
		EXPECT_TRUE(b);
		EXPECT_EQ(unused, 3);
		EXPECT_EQ(octets.length, sizeof(kOctets));
		return true;
	});
	hpool_free(keep);
}

TEST(Asn1AllocFail, OidStrings)
{
	run_alloc_failures([](HPOOL_CTX *ctx) {
		DATA_BLOB whole = data_blob_null, partial = data_blob_null;
		if (!ber_write_OID_String(ctx, &whole, kOid))
			return false;
		// The tail 0x8182 is an unfinished sub-identifier: both bytes have the high bit set, so no
		// arc ends there.
		if (!ber_write_partial_OID_String(ctx, &partial, "1.2.840.113554:0x8182")) {
			data_blob_free(&whole);
			return false;
		}
		char *back = nullptr, *pback = nullptr;
		// When the second read is the one that fails, back already holds a string, so it is freed
		// here.
		if (!ber_read_OID_String(ctx, whole, &back) || !ber_read_partial_OID_String(ctx, partial, &pback)) {
			data_blob_free(&whole);
			data_blob_free(&partial);
			hpool_free(back);
			return false;
		}
		EXPECT_STREQ(back, kOid);
		EXPECT_STREQ(pback, "1.2.840.113554:0x8182");
		return true;
	});
}

} // namespace

// Walks arbitrary input as BER the way the protocol decoders do: open each
// tag, descend into constructed ones, read primitives with the typed
// readers. Any decoded OID must encode again and decode to the same text.
#include <korvi/asn1.h>
#include <korvi/hpool.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

void check_oid_round_trip(void *ctx, const char *oid)
{
	DATA_BLOB enc;
	if (!ber_write_OID_String(ctx, &enc, oid))
		abort();
	char *again = nullptr;
	if (!ber_read_OID_String(ctx, enc, &again) || strcmp(again, oid) != 0)
		abort();
}

void walk(asn1_data *d, void *ctx, int depth)
{
	while (!asn1_has_error(d) && asn1_tag_remaining(d) > 0) {
		uint8_t tag;
		if (!asn1_peek_uint8(d, &tag))
			return;
		char *s = nullptr;
		DATA_BLOB b;
		int v;
		bool flag;
		uint8_t pad;
		switch (tag) {
		case KORVI_ASN1_INTEGER:
			asn1_read_Integer(d, &v);
			break;
		case KORVI_ASN1_ENUMERATED:
			asn1_read_enumerated(d, &v);
			break;
		case KORVI_ASN1_BOOLEAN:
			asn1_read_BOOLEAN(d, &flag);
			break;
		case KORVI_ASN1_OCTET_STRING:
			asn1_read_OctetString(d, ctx, &b);
			break;
		case KORVI_ASN1_BIT_STRING:
			asn1_read_BitString(d, ctx, &b, &pad);
			break;
		case KORVI_ASN1_GENERAL_STRING:
			asn1_read_GeneralString(d, ctx, &s);
			break;
		case KORVI_ASN1_OID:
			if (asn1_read_OID(d, ctx, &s))
				check_oid_round_trip(ctx, s);
			break;
		case KORVI_ASN1_CONTEXT_SIMPLE(0):
			if (asn1_read_ContextSimple(d, 0, &b))
				data_blob_free(&b);
			break;
		default:
			if (!asn1_start_tag(d, tag))
				return;
			if ((tag & 0x20) != 0 && depth < 64) {
				walk(d, ctx, depth + 1);
			} else {
				int left = asn1_tag_remaining(d);
				if (left > 0 && !asn1_read_LDAPString(d, ctx, &s))
					return;
			}
			asn1_end_tag(d);
			break;
		}
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	void *ctx = hpool_named_const(nullptr, 0, "asn1 fuzz");
	DATA_BLOB in = data_blob_const(data, size);

	size_t packet = 0;
	for (uint8_t tag : {0x30, 0x60, 0xA1})
		asn1_peek_full_tag(in, tag, &packet);

	char *partial = nullptr;
	if (ber_read_partial_OID_String(ctx, in, &partial)) {
		// Its dotted part encodes again whenever it has the three arcs the
		// writer requires.
		const char *colon = strchr(partial, ':');
		size_t dots = 0;
		for (const char *p = partial; *p != '\0' && p != colon; p++)
			dots += *p == '.';
		DATA_BLOB enc;
		if (dots >= 2 && !ber_write_partial_OID_String(ctx, &enc, partial))
			abort();
	}

	asn1_data *d = asn1_init(ctx);
	if (d != nullptr && size > 0) {
		asn1_load_nocopy(d, const_cast<uint8_t *>(data), size);
		uint8_t tag;
		if (asn1_peek_uint8(d, &tag) && asn1_start_tag(d, tag)) {
			walk(d, ctx, 0);
			asn1_end_tag(d);
		}
	}
	hpool_free(ctx);
	return 0;
}

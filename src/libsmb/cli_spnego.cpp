// The server's SPNEGO initial token, the Kerberos GSS-API wrapper and the
// reply string reader of the connection layer.
#include "libsmb/cli_internal.h"
#include "os/narrow.h"

#include <korvi/asn1.h>
#include <korvi/debug.h>
#include <korvi/platform_charcnv.h>

using korvi::libsmb::scratch_ctx;

namespace {

constexpr const char *OID_SPNEGO = "1.3.6.1.5.5.2";
constexpr const char *OID_KERBEROS5 = "1.2.840.113554.1.2.2";
constexpr int kMaxOids = 19;

} // namespace

// The negTokenInit a server puts in its negotiate reply:
//   [APPLICATION 0] { OID spnego, [0] SEQUENCE {
//     [0] SEQUENCE OF OID,          -- mechanism types, at most 19 read
//     [1] BIT STRING  (optional),   -- request flags, dropped
//     [2] OCTET STRING (optional),  -- mechanism token
//     [3] SEQUENCE { [0] GeneralString } (optional) } }  -- hint principal
bool spnego_parse_negTokenInit(HPOOL_CTX *mem_ctx, DATA_BLOB blob, char *OIDs[20], char **principal,
                               DATA_BLOB *secblob) noexcept
{
	for (int i = 0; i < 20; i++)
		OIDs[i] = nullptr;
	if (principal != nullptr)
		*principal = nullptr;
	if (secblob != nullptr)
		*secblob = data_blob_null;

	struct asn1_data *data = asn1_init(scratch_ctx());
	if (data == nullptr)
		return false;

	char *hint = nullptr;
	DATA_BLOB token = data_blob_null;
	int num_oids = 0;

	if (!asn1_load(data, blob))
		goto fail;
	if (!asn1_start_tag(data, KORVI_ASN1_APPLICATION(0)))
		goto fail;
	if (!asn1_check_OID(data, OID_SPNEGO))
		goto fail;
	if (!asn1_start_tag(data, KORVI_ASN1_CONTEXT(0)))
		goto fail;
	if (!asn1_start_tag(data, KORVI_ASN1_SEQUENCE(0)))
		goto fail;
	if (!asn1_start_tag(data, KORVI_ASN1_CONTEXT(0)))
		goto fail;
	if (!asn1_start_tag(data, KORVI_ASN1_SEQUENCE(0)))
		goto fail;
	while (!asn1_has_error(data) && asn1_tag_remaining(data) > 0) {
		if (num_oids == kMaxOids) {
			// One more than fits: the list cannot be represented.
			asn1_set_error(data);
			break;
		}
		char *oid = nullptr;
		if (!asn1_read_OID(data, mem_ctx, &oid))
			break;
		OIDs[num_oids++] = oid;
	}
	OIDs[num_oids] = nullptr;
	if (asn1_has_error(data))
		goto fail;
	if (!asn1_end_tag(data) || !asn1_end_tag(data))
		goto fail;

	if (asn1_peek_tag(data, KORVI_ASN1_CONTEXT(1))) {
		if (!asn1_start_tag(data, KORVI_ASN1_CONTEXT(1)) || !asn1_start_tag(data, KORVI_ASN1_BIT_STRING))
			goto fail;
		while (asn1_tag_remaining(data) > 0) {
			uint8_t flag;
			if (!asn1_read_uint8(data, &flag))
				goto fail;
		}
		if (!asn1_end_tag(data) || !asn1_end_tag(data))
			goto fail;
	}

	if (asn1_peek_tag(data, KORVI_ASN1_CONTEXT(2))) {
		if (!asn1_start_tag(data, KORVI_ASN1_CONTEXT(2)) || !asn1_read_OctetString(data, mem_ctx, &token) ||
		    !asn1_end_tag(data))
			goto fail;
	}

	if (asn1_peek_tag(data, KORVI_ASN1_CONTEXT(3))) {
		if (!asn1_start_tag(data, KORVI_ASN1_CONTEXT(3)) || !asn1_start_tag(data, KORVI_ASN1_SEQUENCE(0)) ||
		    !asn1_start_tag(data, KORVI_ASN1_CONTEXT(0)) || !asn1_read_GeneralString(data, mem_ctx, &hint) ||
		    !asn1_end_tag(data) || !asn1_end_tag(data) || !asn1_end_tag(data))
			goto fail;
	}

	if (!asn1_end_tag(data) || !asn1_end_tag(data) || !asn1_end_tag(data))
		goto fail;
	if (asn1_has_error(data))
		goto fail;

	if (principal != nullptr)
		*principal = hint;
	else
		hpool_free(hint);
	if (secblob != nullptr)
		*secblob = token;
	else
		data_blob_free(&token);
	asn1_free(data);
	return true;

fail:
	hpool_free(hint);
	data_blob_free(&token);
	for (int i = 0; i < num_oids; i++) {
		hpool_free(OIDs[i]);
		OIDs[i] = nullptr;
	}
	asn1_free(data);
	return false;
}

DATA_BLOB spnego_gen_krb5_wrap(HPOOL_CTX *mem_ctx, const DATA_BLOB ticket, const uint8_t tok_id[2]) noexcept
{
	DATA_BLOB ret = data_blob_null;
	// The encoder takes an int length: a longer ticket would go out as its
	// low bits, a short wrapper around the wrong bytes.
	int ticket_len = 0;
	if (!korvi::narrow_to(ticket.length, &ticket_len))
		return ret;
	struct asn1_data *data = asn1_init(scratch_ctx());
	if (data == nullptr)
		return ret;
	if (!asn1_push_tag(data, KORVI_ASN1_APPLICATION(0)) || !asn1_write_OID(data, OID_KERBEROS5) ||
	    !asn1_write(data, tok_id, 2) || (ticket.length != 0 && !asn1_write(data, ticket.data, ticket_len)) ||
	    !asn1_pop_tag(data) || !asn1_extract_blob(data, mem_ctx, &ret)) {
		if (asn1_has_error(data))
			DEBUG(1, ("Failed to build krb5 wrapper at offset %lld\n", (long long)asn1_current_ofs(data)));
		ret = data_blob_null;
	}
	asn1_free(data);
	return ret;
}

ssize_t clistr_pull_hpool(HPOOL_CTX *mem_ctx, const char *base, uint16_t flags2, char **pp_dest, const void *src,
                          int src_len, int flags) noexcept
{
	*pp_dest = nullptr;
	// Without a header to read flags2 from, the caller must say which
	// form the string has.
	if (base == nullptr && (flags & (STR_ASCII | STR_UNICODE)) == 0)
		return -1;
	if (src_len < 0)
		return -1;
	size_t ret = pull_string_hpool(mem_ctx, base, flags2, pp_dest, src, size_t(src_len), flags);
	if (ret == size_t(-1) || *pp_dest == nullptr)
		return -1;
	return ssize_t(ret);
}

// SPNEGO tokens in DER (RFC 4178, [MS-SPNG]):
//   negTokenInit:  60 { 06 1.3.6.1.5.5.2, A0 { 30 { [0] mechTypes,
//                  [1] reqFlags, [2] mechToken, [3] mechListMIC/negHints }}}
//   negTokenTarg:  A1 { 30 { [0] negResult, [1] supportedMech,
//                  [2] responseToken, [3] mechListMIC }}
// The ASN.1 reader checks every length against what is left before it
// moves, so a truncated or overlong field ends as the single result -1.
#include <korvi/spnego.h>

#include <korvi/asn1.h>
#include <korvi/hpool.h>

#include <cstring>
#include "os/narrow.h"

namespace {

// [tag] OCTET STRING, the form of every token and MIC field in both messages
bool read_tagged_blob(struct asn1_data *asn1, void *mem_ctx, int tag, DATA_BLOB *blob)
{
	return asn1_start_tag(asn1, KORVI_ASN1_CONTEXT(tag)) && asn1_read_OctetString(asn1, mem_ctx, blob) &&
	       asn1_end_tag(asn1);
}

bool write_tagged_blob(struct asn1_data *asn1, int tag, const DATA_BLOB *blob)
{
	return asn1_push_tag(asn1, KORVI_ASN1_CONTEXT(tag)) && asn1_write_OctetString(asn1, blob->data, blob->length) &&
	       asn1_pop_tag(asn1);
}

bool read_mech_types(struct asn1_data *asn1, void *mem_ctx, const char ***out)
{
	if (!asn1_start_tag(asn1, KORVI_ASN1_CONTEXT(0)) || !asn1_start_tag(asn1, KORVI_ASN1_SEQUENCE(0))) {
		return false;
	}
	auto **mech_types = hpool_array(mem_ctx, const char *, 1);
	if (mech_types == nullptr) {
		asn1_set_error(asn1);
		return false;
	}
	mech_types[0] = nullptr;
	unsigned n = 0;
	while (!asn1_has_error(asn1) && asn1_tag_remaining(asn1) > 0) {
		auto **grown = hpool_realloc_array(mem_ctx, mech_types, const char *, (size_t)n + 2);
		if (grown == nullptr) {
			hpool_free(mech_types);
			asn1_set_error(asn1);
			return false;
		}
		mech_types = grown;
		char *oid = nullptr;
		if (!asn1_read_OID(asn1, mech_types, &oid)) {
			break;
		}
		mech_types[n++] = oid;
		mech_types[n] = nullptr;
	}
	*out = mech_types;
	return asn1_end_tag(asn1) && asn1_end_tag(asn1);
}

// [tag] SEQUENCE { [n] field ... }: each field is handed to read_field by
// its context tag; one that fails or is unknown fails the whole token.
template <typename ReadField>
bool read_fields(struct asn1_data *asn1, int tag, ReadField read_field)
{
	if (!asn1_start_tag(asn1, KORVI_ASN1_CONTEXT(tag)) || !asn1_start_tag(asn1, KORVI_ASN1_SEQUENCE(0))) {
		return false;
	}
	while (!asn1_has_error(asn1) && asn1_tag_remaining(asn1) > 0) {
		uint8_t context = 0;
		if (!asn1_peek_uint8(asn1, &context) || !read_field(context)) {
			asn1_set_error(asn1);
		}
	}
	if (!asn1_end_tag(asn1) || !asn1_end_tag(asn1)) {
		return false;
	}
	return !asn1_has_error(asn1);
}

bool read_negTokenInit(struct asn1_data *asn1, void *mem_ctx, struct spnego_negTokenInit *token)
{
	memset(token, 0, sizeof(*token));
	return read_fields(asn1, 0, [&](uint8_t context) {
		switch (context) {
		case KORVI_ASN1_CONTEXT(0):
			return read_mech_types(asn1, mem_ctx, &token->mechTypes);
		case KORVI_ASN1_CONTEXT(1):
			return asn1_start_tag(asn1, KORVI_ASN1_CONTEXT(1)) &&
			       asn1_read_BitString(asn1, mem_ctx, &token->reqFlags, &token->reqFlagsUnusedBits) &&
			       asn1_end_tag(asn1);
		case KORVI_ASN1_CONTEXT(2):
			return read_tagged_blob(asn1, mem_ctx, 2, &token->mechToken);
		case KORVI_ASN1_CONTEXT(3): {
			uint8_t type_peek = 0;
			if (!asn1_start_tag(asn1, KORVI_ASN1_CONTEXT(3)) || !asn1_peek_uint8(asn1, &type_peek)) {
				return false;
			}
			if (type_peek == KORVI_ASN1_OCTET_STRING) {
				if (!asn1_read_OctetString(asn1, mem_ctx, &token->mechListMIC)) {
					return false;
				}
			} else {
				// the negHints form: a hint name, no MIC
				char *mechListMIC = nullptr;
				if (!asn1_start_tag(asn1, KORVI_ASN1_SEQUENCE(0)) || !asn1_start_tag(asn1, KORVI_ASN1_CONTEXT(0)) ||
				    !asn1_read_GeneralString(asn1, mem_ctx, &mechListMIC) || !asn1_end_tag(asn1) ||
				    !asn1_end_tag(asn1)) {
					return false;
				}
				token->hintName = mechListMIC;
			}
			return asn1_end_tag(asn1);
		}
		default:
			return false;
		}
	});
}

bool read_negTokenTarg(struct asn1_data *asn1, void *mem_ctx, struct spnego_negTokenTarg *token)
{
	memset(token, 0, sizeof(*token));
	// An absent negResult reads as accept-completed: the field is optional
	// past the first token, and a final token may carry nothing else. 256
	// (none) is only ever written, to leave the field out.
	token->negResult = SPNEGO_ACCEPT_COMPLETED;
	return read_fields(asn1, 1, [&](uint8_t context) {
		switch (context) {
		case KORVI_ASN1_CONTEXT(0): {
			uint8_t result = 0;
			if (!asn1_start_tag(asn1, KORVI_ASN1_CONTEXT(0)) || !asn1_start_tag(asn1, KORVI_ASN1_ENUMERATED) ||
			    !asn1_read_uint8(asn1, &result) || !asn1_end_tag(asn1) || !asn1_end_tag(asn1)) {
				return false;
			}
			token->negResult = result;
			return true;
		}
		case KORVI_ASN1_CONTEXT(1): {
			char *mech = nullptr;
			if (!asn1_start_tag(asn1, KORVI_ASN1_CONTEXT(1)) || !asn1_read_OID(asn1, mem_ctx, &mech) ||
			    !asn1_end_tag(asn1)) {
				return false;
			}
			token->supportedMech = mech;
			return true;
		}
		case KORVI_ASN1_CONTEXT(2):
			return read_tagged_blob(asn1, mem_ctx, 2, &token->responseToken);
		case KORVI_ASN1_CONTEXT(3):
			return read_tagged_blob(asn1, mem_ctx, 3, &token->mechListMIC);
		default:
			return false;
		}
	});
}

bool write_mech_list(struct asn1_data *asn1, const char *const *mech_types)
{
	if (!asn1_push_tag(asn1, KORVI_ASN1_SEQUENCE(0))) {
		return false;
	}
	for (size_t i = 0; mech_types[i] != nullptr; i++) {
		if (!asn1_write_OID(asn1, mech_types[i])) {
			return false;
		}
	}
	return asn1_pop_tag(asn1);
}

bool write_negTokenInit(struct asn1_data *asn1, const struct spnego_negTokenInit *token)
{
	if (!asn1_push_tag(asn1, KORVI_ASN1_CONTEXT(0)) || !asn1_push_tag(asn1, KORVI_ASN1_SEQUENCE(0))) {
		return false;
	}
	if (token->mechTypes != nullptr && token->mechTypes[0] != nullptr) {
		if (!asn1_push_tag(asn1, KORVI_ASN1_CONTEXT(0)) || !write_mech_list(asn1, token->mechTypes) ||
		    !asn1_pop_tag(asn1)) {
			return false;
		}
	}
	if (token->reqFlags.length > 0) {
		if (!asn1_push_tag(asn1, KORVI_ASN1_CONTEXT(1)) ||
		    !asn1_write_BitString(asn1, token->reqFlags.data, token->reqFlags.length,
		                          token->reqFlagsUnusedBits) ||
		    !asn1_pop_tag(asn1)) {
			return false;
		}
	}
	if (token->mechToken.data != nullptr) {
		if (!write_tagged_blob(asn1, 2, &token->mechToken)) {
			return false;
		}
	}
	if (token->mechListMIC.data != nullptr) {
		int mic_len = 0;
		if (!korvi::narrow_to(token->mechListMIC.length, &mic_len)) {
			return false;
		}
		// written in the negHints form, as peers of this dialect expect
		if (!asn1_push_tag(asn1, KORVI_ASN1_CONTEXT(3)) || !asn1_push_tag(asn1, KORVI_ASN1_SEQUENCE(0)) ||
		    !asn1_push_tag(asn1, KORVI_ASN1_CONTEXT(0)) || !asn1_push_tag(asn1, KORVI_ASN1_GENERAL_STRING) ||
		    !asn1_write(asn1, token->mechListMIC.data, mic_len) || !asn1_pop_tag(asn1) || !asn1_pop_tag(asn1) ||
		    !asn1_pop_tag(asn1) || !asn1_pop_tag(asn1)) {
			return false;
		}
	}
	return asn1_pop_tag(asn1) && asn1_pop_tag(asn1);
}

bool write_negTokenTarg(struct asn1_data *asn1, const struct spnego_negTokenTarg *token)
{
	if (!asn1_push_tag(asn1, KORVI_ASN1_CONTEXT(1)) || !asn1_push_tag(asn1, KORVI_ASN1_SEQUENCE(0))) {
		return false;
	}
	if (token->negResult != SPNEGO_NONE_RESULT) {
		// a caller's result past the byte the token holds is refused, never sent cut
		uint8_t result = 0;
		if (!korvi::narrow_to(token->negResult, &result)) {
			return false;
		}
		if (!asn1_push_tag(asn1, KORVI_ASN1_CONTEXT(0)) || !asn1_write_enumerated(asn1, result) ||
		    !asn1_pop_tag(asn1)) {
			return false;
		}
	}
	if (token->supportedMech != nullptr) {
		if (!asn1_push_tag(asn1, KORVI_ASN1_CONTEXT(1)) || !asn1_write_OID(asn1, token->supportedMech) ||
		    !asn1_pop_tag(asn1)) {
			return false;
		}
	}
	if (token->responseToken.data != nullptr) {
		if (!write_tagged_blob(asn1, 2, &token->responseToken)) {
			return false;
		}
	}
	if (token->mechListMIC.data != nullptr) {
		if (!write_tagged_blob(asn1, 3, &token->mechListMIC)) {
			return false;
		}
	}
	return asn1_pop_tag(asn1) && asn1_pop_tag(asn1);
}

} // namespace

ssize_t spnego_read_data(void *mem_ctx, DATA_BLOB data, struct spnego_data *token) noexcept
{
	if (token == nullptr) {
		return -1;
	}
	memset(token, 0, sizeof(*token));
	if (data.length == 0 || data.data == nullptr) {
		return -1;
	}
	struct asn1_data *asn1 = asn1_init(mem_ctx);
	if (asn1 == nullptr) {
		return -1;
	}
	if (!asn1_load(asn1, data)) {
		asn1_free(asn1);
		return -1;
	}
	uint8_t context = 0;
	if (!asn1_peek_uint8(asn1, &context)) {
		asn1_set_error(asn1);
	} else {
		switch (context) {
		case KORVI_ASN1_APPLICATION(0):
			if (!asn1_start_tag(asn1, KORVI_ASN1_APPLICATION(0)) || !asn1_check_OID(asn1, OID_SPNEGO)) {
				asn1_set_error(asn1);
				break;
			}
			if (read_negTokenInit(asn1, mem_ctx, &token->negTokenInit)) {
				token->type = SPNEGO_NEG_TOKEN_INIT;
			}
			if (!asn1_end_tag(asn1)) {
				asn1_set_error(asn1);
			}
			break;
		case KORVI_ASN1_CONTEXT(1):
			if (read_negTokenTarg(asn1, mem_ctx, &token->negTokenTarg)) {
				token->type = SPNEGO_NEG_TOKEN_TARG;
			}
			break;
		default:
			asn1_set_error(asn1);
			break;
		}
	}
	ssize_t ret = asn1_has_error(asn1) ? -1 : (ssize_t)asn1_current_ofs(asn1);
	asn1_free(asn1);
	return ret;
}

ssize_t spnego_write_data(void *mem_ctx, DATA_BLOB *blob, struct spnego_data *spnego) noexcept
{
	if (blob == nullptr || spnego == nullptr) {
		return -1;
	}
	struct asn1_data *asn1 = asn1_init(mem_ctx);
	if (asn1 == nullptr) {
		return -1;
	}
	bool ok;
	switch (spnego->type) {
	case SPNEGO_NEG_TOKEN_INIT:
		ok = asn1_push_tag(asn1, KORVI_ASN1_APPLICATION(0)) && asn1_write_OID(asn1, OID_SPNEGO) &&
		     write_negTokenInit(asn1, &spnego->negTokenInit) && asn1_pop_tag(asn1);
		break;
	case SPNEGO_NEG_TOKEN_TARG:
		ok = write_negTokenTarg(asn1, &spnego->negTokenTarg);
		break;
	default:
		ok = false;
		break;
	}
	if (!ok) {
		asn1_set_error(asn1);
	}
	ssize_t ret = -1;
	DATA_BLOB out = data_blob_null;
	if (asn1_extract_blob(asn1, mem_ctx, &out)) {
		*blob = out;
		ret = (ssize_t)out.length;
	}
	asn1_free(asn1);
	return ret;
}

bool spnego_free_data(struct spnego_data *spnego) noexcept
{
	if (spnego == nullptr) {
		return true;
	}
	bool ret = true;
	switch (spnego->type) {
	case SPNEGO_NEG_TOKEN_INIT:
		hpool_free(spnego->negTokenInit.mechTypes);
		data_blob_free(&spnego->negTokenInit.reqFlags);
		data_blob_free(&spnego->negTokenInit.mechToken);
		data_blob_free(&spnego->negTokenInit.mechListMIC);
		hpool_free(spnego->negTokenInit.hintName);
		break;
	case SPNEGO_NEG_TOKEN_TARG:
		hpool_free((void *)spnego->negTokenTarg.supportedMech);
		data_blob_free(&spnego->negTokenTarg.responseToken);
		data_blob_free(&spnego->negTokenTarg.mechListMIC);
		break;
	default:
		ret = false;
		break;
	}
	memset(spnego, 0, sizeof(*spnego));
	return ret;
}

bool spnego_write_mech_types(void *mem_ctx, const char *const *mech_types, DATA_BLOB *blob) noexcept
{
	if (blob == nullptr) {
		return false;
	}
	struct asn1_data *asn1 = asn1_init(mem_ctx);
	if (asn1 == nullptr) {
		return false;
	}
	bool ok = true;
	if (mech_types != nullptr && mech_types[0] != nullptr) {
		ok = write_mech_list(asn1, mech_types);
	}
	if (!ok) {
		asn1_set_error(asn1);
	}
	DATA_BLOB out = data_blob_null;
	bool ret = asn1_extract_blob(asn1, mem_ctx, &out);
	if (ret) {
		*blob = out;
	}
	asn1_free(asn1);
	return ret;
}

// GSS-API packet protection with detached signatures (IOV wrapping, the
// PDU header optionally signed), MICs, session keys and the PAC.
#include <korvi/gssapi_helpers.h>

#include <korvi/debug.h>
#include <korvi/util_general.h>

#include <algorithm>
#include <climits>
#include <cstring>

// The krb5 mechanism header carries Heimdal's error tables without C++
// linkage of its own.
#include <korvi/krb5_wrap.h>
extern "C" {
#include <gssapi/gssapi_krb5.h>
}

namespace {

const uint8_t pac_oid_bytes[] = {0x2A, 0x85, 0x70, 0x2B, 0x0D, 0x03, 0x81, 0x00};
const uint8_t session_key_oid_bytes[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x12, 0x01, 0x02, 0x02, 0x05, 0x05};
// gssapi_get_session_key compares this prefix with the second element of the library's answer and
// reads the bytes after it as the key type.
const uint8_t key_type_prefix[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x12, 0x01, 0x02, 0x02, 0x04};

// The elements member of gss_OID_desc is not const, hence the cast. The arrays have static
// storage, so the descriptors can be handed out at any time.
gss_OID_desc pac_oid = {sizeof(pac_oid_bytes), const_cast<uint8_t *>(pac_oid_bytes)};
gss_OID_desc session_key_oid = {sizeof(session_key_oid_bytes), const_cast<uint8_t *>(session_key_oid_bytes)};

// True for calling and routine errors only. Supplementary bits pass, which is why unsealing and
// MIC checking compare with GSS_S_COMPLETE instead.
bool gss_failed(OM_uint32 maj)
{
	return GSS_ERROR(maj) != 0;
}

// The four IOV elements: the signature, the PDU before the data, the data,
// the PDU after it. False when the data is not inside the PDU.
bool build_iov(gss_iov_buffer_desc iov[4], bool hdr_signing, uint8_t *data, size_t length, const uint8_t *whole_pdu,
               size_t pdu_length)
{
	// Slots 1 and 3 start out empty so that the array has valid elements there even when nothing
	// around the data is to be signed. Slot 0 is not touched: the caller must fill in the
	// signature buffer before using the array.
	iov[1].type = GSS_IOV_BUFFER_TYPE_EMPTY;
	iov[1].buffer.length = 0;
	iov[1].buffer.value = nullptr;
	iov[3] = iov[1];
	if (hdr_signing) {
		const uint8_t *pdu_end = whole_pdu + pdu_length;
		// Data outside the PDU would make the subtractions below wrap to huge lengths, and the
		// library would then read far beyond the buffer.
		if (data < whole_pdu || data + length > pdu_end) {
			return false;
		}
		// For a PDU of 100 bytes with 60 bytes of data at offset 24, pre is 24 and post is 100 -
		// 84 = 16.
		size_t pre = (size_t)(data - whole_pdu);
		size_t post = (size_t)(pdu_end - (data + length));
		if (pre > 0) {
			// SIGN_ONLY bytes go into the checksum but are neither encrypted nor changed, which is
			// what makes casting away const acceptable here.
			iov[1].type = GSS_IOV_BUFFER_TYPE_SIGN_ONLY;
			iov[1].buffer.length = pre;
			iov[1].buffer.value = const_cast<uint8_t *>(whole_pdu);
		}
		if (post > 0) {
			iov[3].type = GSS_IOV_BUFFER_TYPE_SIGN_ONLY;
			iov[3].buffer.length = post;
			iov[3].buffer.value = data + length;
		}
	}
	iov[2].type = GSS_IOV_BUFFER_TYPE_DATA;
	iov[2].buffer.length = length;
	iov[2].buffer.value = data;
	return true;
}

// fmt must hold exactly one %s, which receives the combined major and minor text.
void log_gss_error(int level, const char *fmt, OM_uint32 maj, OM_uint32 min, const gss_OID mech)
{
	// Checked first so that the status texts are not built for a message that would not be
	// printed.
	if (!CHECK_DEBUGLVL(level)) {
		return;
	}
	HPOOL_CTX *tmp = hpool_new(nullptr);
	char *text = gssapi_error_string(tmp, maj, min, mech);
	DEBUG(level, (fmt, text != nullptr ? text : ""));
	hpool_free(tmp);
}

} // namespace

// Builds "major text: minor text" under mem_ctx. The result is null when the allocation fails, so
// callers have to allow for that, as log_gss_error does.
char *gssapi_error_string(HPOOL_CTX *mem_ctx, OM_uint32 maj_stat, OM_uint32 min_stat, const gss_OID mech) noexcept
{
	OM_uint32 disp_min_stat = 0;
	OM_uint32 msg_ctx = 0;
	gss_buffer_desc maj_error_message = GSS_C_EMPTY_BUFFER;
	gss_buffer_desc min_error_message = GSS_C_EMPTY_BUFFER;
	OM_uint32 disp_maj_stat =
	        gss_display_status(&disp_min_stat, maj_stat, GSS_C_GSS_CODE, mech, &msg_ctx, &maj_error_message);
	// After a failed lookup the buffer is emptied, so that the formatting and the release below
	// see a defined, empty value.
	if (disp_maj_stat != 0) {
		maj_error_message.value = nullptr;
		maj_error_message.length = 0;
	}
	disp_maj_stat =
	        gss_display_status(&disp_min_stat, min_stat, GSS_C_MECH_CODE, mech, &msg_ctx, &min_error_message);
	if (disp_maj_stat != 0) {
		min_error_message.value = nullptr;
		min_error_message.length = 0;
	}
	// GSS buffers are counted, hence the %.*s. Its precision is an int, so a longer length is
	// clamped to INT_MAX instead of turning negative, and a null value is replaced by an empty
	// string.
	char *ret = hpool_asprintf(mem_ctx, "%.*s: %.*s", (int)std::min<size_t>(maj_error_message.length, INT_MAX),
	                           maj_error_message.value != nullptr ? (const char *)maj_error_message.value : "",
	                           (int)std::min<size_t>(min_error_message.length, INT_MAX),
	                           min_error_message.value != nullptr ? (const char *)min_error_message.value : "");
	gss_release_buffer(&disp_min_stat, &maj_error_message);
	gss_release_buffer(&disp_min_stat, &min_error_message);
	return ret;
}

// Asks the mechanism for the session key by OID and falls back to the context's subkey when the
// answer is empty. Either output pointer may be null: with session_key null nothing is copied,
// with keytype null the type is not decoded. A key type that cannot be determined is reported as 0
// with NT_STATUS_OK, so callers must treat 0 as unknown.
NTSTATUS gssapi_get_session_key(HPOOL_CTX *mem_ctx, gss_ctx_id_t gssapi_context, DATA_BLOB *session_key,
                                uint32_t *keytype) noexcept
{
	OM_uint32 gss_min = 0;
	gss_buffer_set_t set = GSS_C_NO_BUFFER_SET;
	OM_uint32 gss_maj = gss_inquire_sec_context_by_oid(&gss_min, gssapi_context, &session_key_oid, &set);
	if (gss_maj != 0) {
		log_gss_error(0, "gss_inquire_sec_context_by_oid failed [%s]\n", gss_maj, gss_min, GSS_KRB5_MECHANISM);
		return NT_STATUS_NO_USER_SESSION_KEY;
	}
	// Success without any element is possible, so the count is checked before elements[0] is
	// touched. The set is released even so, because it may be allocated and empty.
	if (set == GSS_C_NO_BUFFER_SET || set->count == 0) {
		gss_release_buffer_set(&gss_min, &set);
		krb5_keyblock *subkey = nullptr;
		gss_maj = gsskrb5_get_subkey(&gss_min, gssapi_context, &subkey);
		if (gss_maj != 0) {
			DEBUG(1, ("NO session key for this mech\n"));
			return NT_STATUS_NO_USER_SESSION_KEY;
		}
		NTSTATUS status = NT_STATUS_OK;
		if (session_key != nullptr) {
			*session_key = data_blob_hpool_named(mem_ctx, subkey->keyvalue.data, subkey->keyvalue.length,
			                                     "session key");
			// A null pointer means out of memory only when there was something to copy; a key of
			// length zero is passed on as it is.
			if (session_key->data == nullptr && subkey->keyvalue.length != 0) {
				status = NT_STATUS_NO_MEMORY;
			}
		}
		if (keytype != nullptr) {
			*keytype = (uint32_t)subkey->keytype;
		}
		// The blob is a copy, so the keyblock can be freed whether or not the copy succeeded.
		krb5_free_keyblock(nullptr, subkey);
		return status;
	}
	if (session_key != nullptr) {
		*session_key =
		        data_blob_hpool_named(mem_ctx, set->elements[0].value, set->elements[0].length, "session key");
		if (session_key->data == nullptr && set->elements[0].length != 0) {
			gss_release_buffer_set(&gss_min, &set);
			return NT_STATUS_NO_MEMORY;
		}
	}
	if (keytype != nullptr) {
		*keytype = 0;
		// Without a second element the type has to come from the subkey. If that fails too,
		// *keytype stays 0 and the key already copied is still returned.
		if (set->count < 2) {
			krb5_keyblock *subkey = nullptr;
			if (gsskrb5_get_subkey(&gss_min, gssapi_context, &subkey) == 0) {
				*keytype = (uint32_t)subkey->keytype;
				krb5_free_keyblock(nullptr, subkey);
			}
			gss_release_buffer_set(&gss_min, &set);
			return NT_STATUS_OK;
		}
		const gss_buffer_desc *type_el = &set->elements[1];
		// The length is tested first, so memcmp does not read past a short element. An OID with
		// another prefix leaves the type at 0 and is not an error.
		if (type_el->length < sizeof(key_type_prefix) ||
		    memcmp(type_el->value, key_type_prefix, sizeof(key_type_prefix)) != 0) {
			gss_release_buffer_set(&gss_min, &set);
			return NT_STATUS_OK;
		}
		const auto *p = static_cast<const uint8_t *>(type_el->value) + sizeof(key_type_prefix);
		size_t n = type_el->length - sizeof(key_type_prefix);
		// The prefix matched but no digits follow, so unlike a foreign OID this one is malformed
		// and is refused.
		if (n == 0) {
			gss_release_buffer_set(&gss_min, &set);
			return NT_STATUS_INVALID_PARAMETER;
		}
		uint32_t type = 0;
		for (size_t i = 0; i < n; i++) {
			// Base-128 digits: all but the last carry the high bit.
			if (i < n - 1 && (p[i] & 0x80) == 0) {
				gss_release_buffer_set(&gss_min, &set);
				return NT_STATUS_INVALID_PARAMETER;
			}
			// Each byte adds seven bits, most significant first: the single byte 0x12 gives 18,
			// and 0x81 0x07 gives 1 * 128 + 7 = 135.
			type = type * 128 + (p[i] & 0x7f);
		}
		*keytype = type;
	}
	gss_release_buffer_set(&gss_min, &set);
	return NT_STATUS_OK;
}

// Returns the signature size to reserve for a packet of data_size bytes. Confidentiality is tested
// before integrity, so a context with both flags gets the sealing size. Zero covers failures as
// well as the absence of both flags, and gssapi_seal_packet refuses a sig_size of 0.
size_t gssapi_get_sig_size(gss_ctx_id_t gssapi_context, const gss_OID mech, uint32_t gss_want_flags,
                           size_t data_size) noexcept
{
	if ((gss_want_flags & GSS_C_CONF_FLAG) != 0) {
		if ((gss_want_flags & GSS_C_DCE_STYLE) == 0) {
			return 0;
		}
		// The library computes the header length from the length of the data alone, so both
		// buffers can be null and nothing is encrypted.
		gss_iov_buffer_desc iov[2];
		iov[0].type = GSS_IOV_BUFFER_TYPE_HEADER;
		iov[0].buffer.value = nullptr;
		iov[0].buffer.length = 0;
		iov[1].type = GSS_IOV_BUFFER_TYPE_DATA;
		iov[1].buffer.value = nullptr;
		iov[1].buffer.length = data_size;
		OM_uint32 gss_min = 0;
		OM_uint32 gss_maj =
		        gss_wrap_iov_length(&gss_min, gssapi_context, 1, GSS_C_QOP_DEFAULT, nullptr, iov, 2);
		if (gss_maj != 0) {
			log_gss_error(0, "gss_wrap_iov_length failed with [%s]\n", gss_maj, gss_min, mech);
			return 0;
		}
		return iov[0].buffer.length;
	}
	if ((gss_want_flags & GSS_C_INTEG_FLAG) != 0) {
		uint32_t keytype = 0;
		if (!NT_STATUS_IS_OK(gssapi_get_session_key(nullptr, gssapi_context, nullptr, &keytype))) {
			return 0;
		}
		// A MIC's size depends on the key type. Type 0, meaning unknown, takes the default branch.
		switch (keytype) {
		case ENCTYPE_DES_CBC_MD5:
		case ENCTYPE_DES_CBC_CRC:
		case ENCTYPE_ARCFOUR_HMAC:
		case ENCTYPE_ARCFOUR_HMAC_MD5_56:
			return 37;
		default:
			return 28;
		}
	}
	return 0;
}

// Encrypts data in place and puts the detached signature into a new blob under mem_ctx. On the
// failure paths after the allocation sig is freed again, but data may already have been changed by
// then.
NTSTATUS gssapi_seal_packet(gss_ctx_id_t gssapi_context, const gss_OID mech, bool hdr_signing, size_t sig_size,
                            uint8_t *data, size_t length, const uint8_t *whole_pdu, size_t pdu_length,
                            HPOOL_CTX *mem_ctx, DATA_BLOB *sig) noexcept
{
	gss_iov_buffer_desc iov[4];
	if (!build_iov(iov, hdr_signing, data, length, whole_pdu, pdu_length)) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	// Zero is how gssapi_get_sig_size reports that it has no size, so it is refused before a
	// header buffer is allocated.
	if (sig_size == 0) {
		return NT_STATUS_ACCESS_DENIED;
	}
	*sig = data_blob_hpool_zero(mem_ctx, sig_size);
	if (sig->data == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	// The header goes straight into the blob, so sig_size must be at least what the library needs
	// for this context and data length.
	iov[0].type = GSS_IOV_BUFFER_TYPE_HEADER;
	iov[0].buffer.length = sig->length;
	iov[0].buffer.value = sig->data;
	int req_seal = 1;
	int sealed = 0;
	OM_uint32 min_stat = 0;
	OM_uint32 maj_stat = gss_wrap_iov(&min_stat, gssapi_context, req_seal, GSS_C_QOP_DEFAULT, &sealed, iov, 4);
	if (gss_failed(maj_stat)) {
		log_gss_error(1, "gss_wrap_iov failed: %s\n", maj_stat, min_stat, mech);
		data_blob_free(sig);
		return NT_STATUS_ACCESS_DENIED;
	}
	// Success alone does not prove encryption: the library reports separately whether
	// confidentiality was applied, and plaintext must not be sent as sealed.
	if (sealed == 0) {
		DEBUG(0, ("gss_wrap_iov says data was not sealed!\n"));
		data_blob_free(sig);
		return NT_STATUS_ACCESS_DENIED;
	}
	// The library stores the header length it really used in the element, so the blob is cut to
	// that before it goes on the wire.
	sig->length = iov[0].buffer.length;
	dump_data_pw("gssapi_seal_packet: sig\n", sig->data, sig->length);
	dump_data_pw("gssapi_seal_packet: sealed\n", data, length);
	DEBUG(10, ("Sealed %zu bytes, and got %zu bytes header/signature.\n", length, sig->length));
	return NT_STATUS_OK;
}

// Decrypts data in place, with the signature supplied apart from it. hdr_signing and the PDU
// bounds must match the sender's choice, because the same bytes have to enter the checksum. After
// a failure the contents of data must not be used.
NTSTATUS gssapi_unseal_packet(gss_ctx_id_t gssapi_context, const gss_OID mech, bool hdr_signing, uint8_t *data,
                              size_t length, const uint8_t *whole_pdu, size_t pdu_length, const DATA_BLOB *sig) noexcept
{
	gss_iov_buffer_desc iov[4];
	if (!build_iov(iov, hdr_signing, data, length, whole_pdu, pdu_length)) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	dump_data_pw("gssapi_unseal_packet: sig\n", sig->data, sig->length);
	dump_data_pw("gssapi_unseal_packet: sealed\n", data, length);
	iov[0].type = GSS_IOV_BUFFER_TYPE_HEADER;
	iov[0].buffer.length = sig->length;
	iov[0].buffer.value = sig->data;
	int sealed = 0;
	gss_qop_t qop = 0;
	OM_uint32 min_stat = 0;
	OM_uint32 maj_stat = gss_unwrap_iov(&min_stat, gssapi_context, &sealed, &qop, iov, 4);
	// A duplicate, old or out-of-sequence token comes back as a
	// supplementary status before the library has checked or decrypted
	// anything: only a complete unwrap vouches for the data.
	if (maj_stat != GSS_S_COMPLETE) {
		log_gss_error(1, "gss_unwrap_iov failed: %s\n", maj_stat, min_stat, mech);
		return NT_STATUS_ACCESS_DENIED;
	}
	// A token with integrity only can unwrap completely, so the confidentiality flag is checked as
	// well before the packet counts as sealed.
	if (sealed == 0) {
		DEBUG(0, ("gss_unwrap_iov says data was not sealed!\n"));
		return NT_STATUS_ACCESS_DENIED;
	}
	DEBUG(10, ("Unsealed %zu bytes, with %zu bytes header/signature.\n", length, sig->length));
	return NT_STATUS_OK;
}

NTSTATUS gssapi_sign_packet(gss_ctx_id_t gssapi_context, const gss_OID mech, bool hdr_signing, const uint8_t *data,
                            size_t length, const uint8_t *whole_pdu, size_t pdu_length, HPOOL_CTX *mem_ctx,
                            DATA_BLOB *sig) noexcept
{
	gss_buffer_desc input_token;
	gss_buffer_desc output_token = GSS_C_EMPTY_BUFFER;
	// The MIC covers either the whole PDU or the data alone. gssapi_check_packet makes the same
	// choice from the same flag, so both ends have to agree on it.
	if (hdr_signing) {
		input_token.length = pdu_length;
		input_token.value = const_cast<uint8_t *>(whole_pdu);
	} else {
		input_token.length = length;
		input_token.value = const_cast<uint8_t *>(data);
	}
	OM_uint32 min_stat = 0;
	OM_uint32 maj_stat = gss_get_mic(&min_stat, gssapi_context, GSS_C_QOP_DEFAULT, &input_token, &output_token);
	if (gss_failed(maj_stat)) {
		log_gss_error(1, "GSS GetMic failed: %s\n", maj_stat, min_stat, mech);
		return NT_STATUS_ACCESS_DENIED;
	}
	*sig = data_blob_hpool_named(mem_ctx, output_token.value, output_token.length, "gss mic");
	// sig holds its own copy, so the library's token is released before the copy is checked and
	// does not leak when memory runs out.
	gss_release_buffer(&min_stat, &output_token);
	if (sig->data == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	dump_data_pw("gssapi_sign_packet: sig\n", sig->data, sig->length);
	return NT_STATUS_OK;
}

NTSTATUS gssapi_check_packet(gss_ctx_id_t gssapi_context, const gss_OID mech, bool hdr_signing, const uint8_t *data,
                             size_t length, const uint8_t *whole_pdu, size_t pdu_length, const DATA_BLOB *sig) noexcept
{
	dump_data_pw("gssapi_check_packet: sig\n", sig->data, sig->length);
	gss_buffer_desc input_message;
	if (hdr_signing) {
		input_message.length = pdu_length;
		input_message.value = const_cast<uint8_t *>(whole_pdu);
	} else {
		input_message.length = length;
		input_message.value = const_cast<uint8_t *>(data);
	}
	gss_buffer_desc input_token{sig->length, sig->data};
	gss_qop_t qop_state = 0;
	OM_uint32 min_stat = 0;
	OM_uint32 maj_stat = gss_verify_mic(&min_stat, gssapi_context, &input_message, &input_token, &qop_state);
	// As for unsealing: a replayed or out-of-order MIC is not a verified one.
	if (maj_stat != GSS_S_COMPLETE) {
		log_gss_error(1, "GSS VerifyMic failed: %s\n", maj_stat, min_stat, mech);
		return NT_STATUS_ACCESS_DENIED;
	}
	return NT_STATUS_OK;
}

// The peer name is ignored; the PAC is looked up through the context alone. *pac_blob is written
// only once the library has returned an element.
NTSTATUS gssapi_obtain_pac_blob(HPOOL_CTX *mem_ctx, gss_ctx_id_t gssapi_context, gss_name_t,
                                DATA_BLOB *pac_blob) noexcept
{
	OM_uint32 gss_min = 0;
	gss_buffer_set_t set = GSS_C_NO_BUFFER_SET;
	OM_uint32 gss_maj = gss_inquire_sec_context_by_oid(&gss_min, gssapi_context, &pac_oid, &set);
	// Kept apart from other failures because it says that the library lacks the query, not that
	// this peer sent no PAC.
	if (gss_maj == GSS_S_UNAVAILABLE) {
		DEBUG(1,
		      ("unable to obtain a PAC against this GSSAPI library.  GSSAPI secured connections are available "
		       "only with Heimdal or MIT Kerberos >= 1.8\n"));
		return NT_STATUS_ACCESS_DENIED;
	}
	if (gss_maj != 0) {
		log_gss_error(2, "obtaining PAC via GSSAPI gss_inqiure_sec_context_by_oid (Heimdal OID) failed: %s\n",
		              gss_maj, gss_min, GSS_KRB5_MECHANISM);
		return NT_STATUS_ACCESS_DENIED;
	}
	if (set == GSS_C_NO_BUFFER_SET || set->count == 0) {
		DEBUG(0, ("gss_inquire_sec_context_by_oid returned unknown data in results.\n"));
		gss_release_buffer_set(&gss_min, &set);
		return NT_STATUS_INTERNAL_ERROR;
	}
	*pac_blob = data_blob_hpool_named(mem_ctx, set->elements[0].value, set->elements[0].length, "PAC");
	// The outcome is worked out before the release, since elements[0] belongs to the set. An empty
	// element counts as success, not as lack of memory.
	bool ok = pac_blob->data != nullptr || set->elements[0].length == 0;
	gss_release_buffer_set(&gss_min, &set);
	return ok ? NT_STATUS_OK : NT_STATUS_NO_MEMORY;
}

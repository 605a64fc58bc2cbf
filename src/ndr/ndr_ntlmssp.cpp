// Hand-written marshalling of the NTLMSSP messages, the pair list and the
// string rules the negotiated flags decide.
//
// A message: "NTLMSSP\0", uint32 type, the fixed fields with (uint16 len,
// uint16 max len, uint32 offset) descriptors, the optional 8-byte version,
// then the payloads back to back. Offsets count from the signature. A pull
// checks every offset and length against the message before it reads.
#include <korvi/ndr_ntlmssp_helpers.h>

#include <korvi/charset.h>
#include <korvi/debug.h>

#include <algorithm>
#include <cstring>

#include "ndr/ndr_gen.h"
#include "ndr/ndr_ntlmssp_int.h"
#include "ndr/typed_fn.h"
#include "util/blob/byteorder.h"

namespace {

constexpr uint8_t ntlmssp_signature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};

uint32_t string_flags(uint32_t negotiate_flags)
{
	return ndr_ntlmssp_negotiated_string_flags(negotiate_flags);
}

// --- push ---

enum ndr_err_code push_descriptor(struct ndr_push *ndr, uint32_t len, const void *key)
{
	// a payload the 16-bit length does not hold is refused: cut, the
	// length would point the peer at the wrong bytes
	if (len > UINT16_MAX) {
		return ndr_push_error(ndr, NDR_ERR_LENGTH, "payload of %u bytes does not fit its length field", len);
	}
	NDR_CHECK(ndr_push_uint16(ndr, NDR_SCALARS, (uint16_t)len));
	NDR_CHECK(ndr_push_uint16(ndr, NDR_SCALARS, (uint16_t)len));
	return ndr_push_relative_ptr1(ndr, key);
}

enum ndr_err_code push_string_payload(struct ndr_push *ndr, const void *key, const char *s, uint32_t neg_flags)
{
	if (s == nullptr) {
		return NDR_ERR_SUCCESS;
	}
	uint32_t len = ndr_ntlmssp_string_length(neg_flags, s);
	NDR_CHECK(ndr_push_relative_ptr2_start(ndr, key));
	struct ndr_push *sub = nullptr;
	NDR_CHECK(ndr_push_subcontext_start(ndr, &sub, 0, len));
	uint32_t saved = sub->flags;
	ndr_set_flags(&sub->flags, string_flags(neg_flags));
	NDR_CHECK(ndr_push_string(sub, NDR_SCALARS, s));
	sub->flags = saved;
	NDR_CHECK(ndr_push_subcontext_end(ndr, sub, 0, len));
	return ndr_push_relative_ptr2_end(ndr, key);
}

enum ndr_err_code push_version(struct ndr_push *ndr, uint32_t neg_flags, const union ntlmssp_Version *v)
{
	if (neg_flags & NTLMSSP_NEGOTIATE_VERSION) {
		NDR_CHECK(ndr_push_ntlmssp_VERSION(ndr, NDR_SCALARS, &v->version));
	}
	return NDR_ERR_SUCCESS;
}

// --- pull ---

// Reads one descriptor; a non-zero offset is registered under key for the
// buffers pass, after the engine checked it lies inside the message.
enum ndr_err_code pull_descriptor(struct ndr_pull *ndr, uint16_t *len, uint16_t *maxlen, const void *key, bool *present)
{
	uint32_t ofs = 0;
	NDR_CHECK(ndr_pull_uint16(ndr, NDR_SCALARS, len));
	NDR_CHECK(ndr_pull_uint16(ndr, NDR_SCALARS, maxlen));
	NDR_CHECK(ndr_pull_uint32(ndr, NDR_SCALARS, &ofs));
	*present = ofs != 0;
	if (ofs != 0) {
		NDR_CHECK(ndr_pull_relative_ptr1(ndr, key, ofs));
	}
	return NDR_ERR_SUCCESS;
}

// Opens the payload of key as a sub-context of len bytes at its offset; the
// caller reads from *sub and then calls pull_payload_end.
enum ndr_err_code pull_payload_start(struct ndr_pull *ndr, const void *key, uint32_t len, uint32_t *saved_offset,
                                     struct ndr_pull **sub)
{
	*saved_offset = ndr->offset;
	NDR_CHECK(ndr_pull_relative_ptr2(ndr, key));
	return ndr_pull_subcontext_start(ndr, sub, 0, len);
}

enum ndr_err_code pull_payload_end(struct ndr_pull *ndr, struct ndr_pull *sub, uint32_t len, uint32_t saved_offset)
{
	NDR_CHECK(ndr_pull_subcontext_end(ndr, sub, 0, len));
	if (ndr->offset > ndr->relative_highest_offset) {
		ndr->relative_highest_offset = ndr->offset;
	}
	ndr->offset = saved_offset;
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code pull_string_payload(struct ndr_pull *ndr, const void *key, uint32_t len, uint32_t neg_flags,
                                      const char **out)
{
	uint32_t saved = 0;
	struct ndr_pull *sub = nullptr;
	NDR_CHECK(pull_payload_start(ndr, key, len, &saved, &sub));
	ndr_set_flags(&sub->flags, string_flags(neg_flags));
	const char *s = nullptr;
	NDR_CHECK(ndr_pull_string(sub, NDR_SCALARS, &s));
	*out = s;
	return pull_payload_end(ndr, sub, len, saved);
}

enum ndr_err_code pull_version(struct ndr_pull *ndr, uint32_t neg_flags, union ntlmssp_Version *v)
{
	if (neg_flags & NTLMSSP_NEGOTIATE_VERSION) {
		NDR_CHECK(ndr_pull_ntlmssp_VERSION(ndr, NDR_SCALARS, &v->version));
	}
	return NDR_ERR_SUCCESS;
}

// A present string is marked with this until the buffers pass replaces it.
const char present_marker[] = "";

// --- print ---

void print_string_field(struct ndr_print *ndr, const char *name, const char *s)
{
	ndr_print_ptr(ndr, name, s);
	ndr->depth++;
	if (s != nullptr) {
		ndr_print_string(ndr, name, s);
	}
	ndr->depth--;
}

bool set_values(const struct ndr_print *ndr)
{
	return (ndr->flags & NDR_FLAG_PRINT_SET_VALUES) != 0;
}

void print_signature(struct ndr_print *ndr, const uint8_t sig[8])
{
	char text[9];
	const uint8_t *src = set_values(ndr) ? ntlmssp_signature : sig;
	memcpy(text, src, 8);
	text[8] = '\0';
	ndr_print_string(ndr, "Signature", text);
}

void print_len_pair(struct ndr_print *ndr, const char *name, const char *maxname, uint16_t len, uint16_t maxlen,
                    uint32_t computed)
{
	uint16_t sent = 0;
	if (set_values(ndr) && !korvi::narrow_to(computed, &sent)) {
		// the push refuses a length its field cannot hold: shown whole,
		// never as the low bits that would pass for it
		ndr_print_uint32(ndr, name, computed);
		ndr_print_uint32(ndr, maxname, computed);
		return;
	}
	ndr_print_uint16(ndr, name, set_values(ndr) ? sent : len);
	ndr_print_uint16(ndr, maxname, set_values(ndr) ? sent : maxlen);
}

} // namespace

uint32_t ndr_ntlmssp_string_length(uint32_t negotiate_flags, const char *s) noexcept
{
	if (s == nullptr) {
		return 0;
	}
	if (negotiate_flags & NTLMSSP_NEGOTIATE_UNICODE) {
		// the payload holds UTF-16: two bytes per code unit, whatever the
		// width of the characters in the unix charset
		return (uint32_t)std::min<size_t>(2 * strlen_m_ext(s, CHARSET_UNIX, CHARSET_UTF16LE), UINT32_MAX);
	}
	// saturated, so that a text too long for the message is seen as such
	return (uint32_t)std::min<size_t>(strlen_m_ext(s, CHARSET_UNIX, CHARSET_DOS), UINT32_MAX);
}

uint32_t ndr_ntlmssp_negotiated_string_flags(uint32_t negotiate_flags) noexcept
{
	uint32_t flags = NDR_FLAG_STR_NOTERM | NDR_FLAG_STR_CHARLEN | NDR_FLAG_REMAINING;
	if (!(negotiate_flags & NTLMSSP_NEGOTIATE_UNICODE)) {
		flags |= NDR_FLAG_STR_DOS;
	}
	return flags;
}

struct AV_PAIR *ndr_ntlmssp_find_av(const struct AV_PAIR_LIST *av_list, enum ntlmssp_AvId AvId) noexcept
{
	if (av_list == nullptr || av_list->pair == nullptr) {
		return nullptr;
	}
	for (uint32_t i = 0; i < av_list->count; i++) {
		if (av_list->pair[i].AvId == AvId) {
			return &av_list->pair[i];
		}
	}
	return nullptr;
}

enum ndr_err_code ndr_push_AV_PAIR(struct ndr_push *ndr, int ndr_flags, const struct AV_PAIR *r) noexcept
{
	uint32_t saved = ndr->flags;
	ndr_set_flags(&ndr->flags, NDR_FLAG_NOALIGN);
	NDR_PUSH_CHECK_FLAGS(ndr, ndr_flags);
	if (ndr_flags & NDR_SCALARS) {
		size_t len = ndr_size_ntlmssp_AvValue(&r->Value, r->AvId, 0);
		if (len > UINT16_MAX) {
			return ndr_push_error(ndr, NDR_ERR_LENGTH, "AV_PAIR value of %zu bytes", len);
		}
		NDR_CHECK(ndr_push_ntlmssp_AvId(ndr, NDR_SCALARS, r->AvId));
		NDR_CHECK(ndr_push_uint16(ndr, NDR_SCALARS, (uint16_t)len));
		struct ndr_push *sub = nullptr;
		NDR_CHECK(ndr_push_subcontext_start(ndr, &sub, 0, (ssize_t)len));
		NDR_CHECK(ndr_push_set_switch_value(sub, &r->Value, r->AvId));
		NDR_CHECK(ndr_push_ntlmssp_AvValue(sub, NDR_SCALARS, &r->Value));
		NDR_CHECK(ndr_push_subcontext_end(ndr, sub, 0, (ssize_t)len));
	}
	ndr->flags = saved;
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_push_AV_PAIR_LIST(struct ndr_push *ndr, int ndr_flags, const struct AV_PAIR_LIST *r) noexcept
{
	uint32_t saved = ndr->flags;
	ndr_set_flags(&ndr->flags, NDR_FLAG_NOALIGN);
	if (r->count > 0 && r->pair == nullptr) {
		return ndr_push_error(ndr, NDR_ERR_INVALID_POINTER, "AV_PAIR_LIST without pairs");
	}
	if (ndr_flags & NDR_SCALARS) {
		NDR_CHECK(ndr_push_align(ndr, 4));
		for (uint32_t i = 0; i < r->count; i++) {
			NDR_CHECK(ndr_push_AV_PAIR(ndr, NDR_SCALARS, &r->pair[i]));
		}
	}
	if (ndr_flags & NDR_BUFFERS) {
		for (uint32_t i = 0; i < r->count; i++) {
			NDR_CHECK(ndr_push_AV_PAIR(ndr, NDR_BUFFERS, &r->pair[i]));
		}
	}
	ndr->flags = saved;
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_pull_AV_PAIR_LIST(struct ndr_pull *ndr, int ndr_flags, struct AV_PAIR_LIST *r) noexcept
{
	uint32_t saved = ndr->flags;
	ndr_set_flags(&ndr->flags, NDR_FLAG_NOALIGN);
	if (ndr_flags & NDR_SCALARS) {
		NDR_CHECK(ndr_pull_align(ndr, 4));
		r->count = 0;
		if (ndr->data_size > 0) {
			NDR_PULL_NEED_BYTES(ndr, 4);
		}
		// the pairs carry no count: walk their headers up to MsvAvEOL
		uint32_t ofs = 0;
		while (ndr->data_size >= 4 && ofs <= ndr->data_size - 4) {
			uint16_t id = korvi::load_le16(ndr->data + ofs);
			uint16_t len = korvi::load_le16(ndr->data + ofs + 2);
			r->count++;
			if (id == MsvAvEOL) {
				break;
			}
			ofs += 4u + len;
		}
		NDR_PULL_FIX_CURRENT_MEM_CTX(ndr);
		NDR_PULL_ALLOC_N(ndr, r->pair, r->count);
		HPOOL_CTX *mem_save = NDR_PULL_GET_MEM_CTX(ndr);
		NDR_PULL_SET_MEM_CTX(ndr, r->pair);
		for (uint32_t i = 0; i < r->count; i++) {
			NDR_CHECK(ndr_pull_AV_PAIR(ndr, NDR_SCALARS, &r->pair[i]));
		}
		NDR_PULL_SET_MEM_CTX(ndr, mem_save);
	}
	if (ndr_flags & NDR_BUFFERS) {
		if (r->count > 0 && r->pair == nullptr) {
			return ndr_pull_error(ndr, NDR_ERR_INVALID_POINTER, "AV_PAIR_LIST buffers without scalars");
		}
		HPOOL_CTX *mem_save = NDR_PULL_GET_MEM_CTX(ndr);
		NDR_PULL_SET_MEM_CTX(ndr, r->pair);
		for (uint32_t i = 0; i < r->count; i++) {
			NDR_CHECK(ndr_pull_AV_PAIR(ndr, NDR_BUFFERS, &r->pair[i]));
		}
		NDR_PULL_SET_MEM_CTX(ndr, mem_save);
	}
	ndr->flags = saved;
	return NDR_ERR_SUCCESS;
}

void ndr_print_ntlmssp_Version(struct ndr_print *ndr, const char *name, const union ntlmssp_Version *r) noexcept
{
	if (ndr_print_get_switch_value(ndr, r) == NTLMSSP_NEGOTIATE_VERSION) {
		ndr_print_ntlmssp_VERSION(ndr, name, &r->version);
	}
}

// ---------------------------------------------------------------- NEGOTIATE

enum ndr_err_code ndr_push_NEGOTIATE_MESSAGE(struct ndr_push *ndr, int ndr_flags,
                                             const struct NEGOTIATE_MESSAGE *r) noexcept
{
	NDR_PUSH_CHECK_FLAGS(ndr, ndr_flags);
	// the negotiate message's strings are always 8-bit
	const uint32_t sflags = NTLMSSP_NEGOTIATE_OEM;
	if (ndr_flags & NDR_SCALARS) {
		NDR_CHECK(ndr_push_align(ndr, 4));
		NDR_CHECK(ndr_push_setup_relative_base_offset1(ndr, r, ndr->offset));
		NDR_CHECK(ndr_push_array_uint8(ndr, NDR_SCALARS, ntlmssp_signature, 8));
		NDR_CHECK(ndr_push_ntlmssp_MessageType(ndr, NDR_SCALARS, NtLmNegotiate));
		NDR_CHECK(ndr_push_NEGOTIATE(ndr, NDR_SCALARS, r->NegotiateFlags));
		NDR_CHECK(push_descriptor(ndr, ndr_ntlmssp_string_length(sflags, r->DomainName),
		                          r->DomainName ? &r->DomainName : nullptr));
		NDR_CHECK(push_descriptor(ndr, ndr_ntlmssp_string_length(sflags, r->Workstation),
		                          r->Workstation ? &r->Workstation : nullptr));
		NDR_CHECK(push_version(ndr, r->NegotiateFlags, &r->Version));
		NDR_CHECK(ndr_push_trailer_align(ndr, 4));
	}
	if (ndr_flags & NDR_BUFFERS) {
		uint32_t save_base = ndr_push_get_relative_base_offset(ndr);
		NDR_CHECK(ndr_push_setup_relative_base_offset2(ndr, r));
		NDR_CHECK(push_string_payload(ndr, &r->DomainName, r->DomainName, sflags));
		NDR_CHECK(push_string_payload(ndr, &r->Workstation, r->Workstation, sflags));
		ndr_push_restore_relative_base_offset(ndr, save_base);
	}
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_pull_NEGOTIATE_MESSAGE(struct ndr_pull *ndr, int ndr_flags, struct NEGOTIATE_MESSAGE *r) noexcept
{
	NDR_PULL_CHECK_FLAGS(ndr, ndr_flags);
	const uint32_t sflags = NTLMSSP_NEGOTIATE_OEM;
	if (ndr_flags & NDR_SCALARS) {
		bool have_domain = false, have_ws = false;
		NDR_CHECK(ndr_pull_align(ndr, 4));
		NDR_CHECK(ndr_pull_setup_relative_base_offset1(ndr, r, ndr->offset));
		NDR_CHECK(ndr_pull_array_uint8(ndr, NDR_SCALARS, r->Signature, 8));
		NDR_CHECK(ndr_pull_ntlmssp_MessageType(ndr, NDR_SCALARS, &r->MessageType));
		NDR_CHECK(ndr_pull_NEGOTIATE(ndr, NDR_SCALARS, &r->NegotiateFlags));
		NDR_CHECK(pull_descriptor(ndr, &r->DomainNameLen, &r->DomainNameMaxLen, &r->DomainName, &have_domain));
		NDR_CHECK(pull_descriptor(ndr, &r->WorkstationLen, &r->WorkstationMaxLen, &r->Workstation, &have_ws));
		r->DomainName = have_domain ? present_marker : nullptr;
		r->Workstation = have_ws ? present_marker : nullptr;
		NDR_CHECK(pull_version(ndr, r->NegotiateFlags, &r->Version));
		NDR_CHECK(ndr_pull_trailer_align(ndr, 4));
	}
	if (ndr_flags & NDR_BUFFERS) {
		uint32_t save_base = ndr_pull_get_relative_base_offset(ndr);
		NDR_CHECK(ndr_pull_setup_relative_base_offset2(ndr, r));
		if (r->DomainName != nullptr) {
			NDR_CHECK(pull_string_payload(ndr, &r->DomainName, r->DomainNameLen, sflags, &r->DomainName));
		}
		if (r->Workstation != nullptr) {
			NDR_CHECK(
			        pull_string_payload(ndr, &r->Workstation, r->WorkstationLen, sflags, &r->Workstation));
		}
		ndr_pull_restore_relative_base_offset(ndr, save_base);
	}
	return NDR_ERR_SUCCESS;
}

void ndr_print_NEGOTIATE_MESSAGE(struct ndr_print *ndr, const char *name, const struct NEGOTIATE_MESSAGE *r) noexcept
{
	ndr_print_struct(ndr, name, "NEGOTIATE_MESSAGE");
	if (r == nullptr) {
		ndr_print_null(ndr);
		return;
	}
	ndr->depth++;
	print_signature(ndr, r->Signature);
	ndr_print_ntlmssp_MessageType(ndr, "MessageType", set_values(ndr) ? NtLmNegotiate : r->MessageType);
	ndr_print_NEGOTIATE(ndr, "NegotiateFlags", r->NegotiateFlags);
	print_len_pair(ndr, "DomainNameLen", "DomainNameMaxLen", r->DomainNameLen, r->DomainNameMaxLen,
	               ndr_ntlmssp_string_length(NTLMSSP_NEGOTIATE_OEM, r->DomainName));
	print_string_field(ndr, "DomainName", r->DomainName);
	print_len_pair(ndr, "WorkstationLen", "WorkstationMaxLen", r->WorkstationLen, r->WorkstationMaxLen,
	               ndr_ntlmssp_string_length(NTLMSSP_NEGOTIATE_OEM, r->Workstation));
	print_string_field(ndr, "Workstation", r->Workstation);
	ndr_print_set_switch_value(ndr, &r->Version, r->NegotiateFlags & NTLMSSP_NEGOTIATE_VERSION);
	ndr_print_ntlmssp_Version(ndr, "Version", &r->Version);
	ndr->depth--;
}

// ---------------------------------------------------------------- CHALLENGE

enum ndr_err_code ndr_push_CHALLENGE_MESSAGE(struct ndr_push *ndr, int ndr_flags,
                                             const struct CHALLENGE_MESSAGE *r) noexcept
{
	NDR_PUSH_CHECK_FLAGS(ndr, ndr_flags);
	// decided: a target info must be present to be sized; an absent one is
	// written as an empty list
	static const struct AV_PAIR_LIST empty_list = {0, nullptr};
	const struct AV_PAIR_LIST *info = r->TargetInfo ? r->TargetInfo : &empty_list;
	if (ndr_flags & NDR_SCALARS) {
		NDR_CHECK(ndr_push_align(ndr, 4));
		NDR_CHECK(ndr_push_setup_relative_base_offset1(ndr, r, ndr->offset));
		NDR_CHECK(ndr_push_array_uint8(ndr, NDR_SCALARS, ntlmssp_signature, 8));
		NDR_CHECK(ndr_push_ntlmssp_MessageType(ndr, NDR_SCALARS, NtLmChallenge));
		NDR_CHECK(push_descriptor(ndr, ndr_ntlmssp_string_length(r->NegotiateFlags, r->TargetName),
		                          r->TargetName ? &r->TargetName : nullptr));
		NDR_CHECK(ndr_push_NEGOTIATE(ndr, NDR_SCALARS, r->NegotiateFlags));
		NDR_CHECK(ndr_push_array_uint8(ndr, NDR_SCALARS, r->ServerChallenge, 8));
		NDR_CHECK(ndr_push_array_uint8(ndr, NDR_SCALARS, r->Reserved, 8));
		size_t info_len = ndr_size_AV_PAIR_LIST(info, ndr->flags);
		if (info_len > UINT16_MAX) {
			return ndr_push_error(ndr, NDR_ERR_LENGTH, "TargetInfo of %zu bytes", info_len);
		}
		NDR_CHECK(push_descriptor(ndr, (uint16_t)info_len, &r->TargetInfo));
		NDR_CHECK(push_version(ndr, r->NegotiateFlags, &r->Version));
		NDR_CHECK(ndr_push_trailer_align(ndr, 4));
	}
	if (ndr_flags & NDR_BUFFERS) {
		uint32_t save_base = ndr_push_get_relative_base_offset(ndr);
		NDR_CHECK(ndr_push_setup_relative_base_offset2(ndr, r));
		NDR_CHECK(push_string_payload(ndr, &r->TargetName, r->TargetName, r->NegotiateFlags));
		uint32_t info_len = korvi::ndr::measured_size(ndr_size_AV_PAIR_LIST(info, ndr->flags));
		NDR_CHECK(ndr_push_relative_ptr2_start(ndr, &r->TargetInfo));
		struct ndr_push *sub = nullptr;
		NDR_CHECK(ndr_push_subcontext_start(ndr, &sub, 0, info_len));
		NDR_CHECK(ndr_push_AV_PAIR_LIST(sub, NDR_SCALARS | NDR_BUFFERS, info));
		NDR_CHECK(ndr_push_subcontext_end(ndr, sub, 0, info_len));
		NDR_CHECK(ndr_push_relative_ptr2_end(ndr, &r->TargetInfo));
		ndr_push_restore_relative_base_offset(ndr, save_base);
	}
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_pull_CHALLENGE_MESSAGE(struct ndr_pull *ndr, int ndr_flags, struct CHALLENGE_MESSAGE *r) noexcept
{
	NDR_PULL_CHECK_FLAGS(ndr, ndr_flags);
	if (ndr_flags & NDR_SCALARS) {
		bool have_name = false, have_info = false;
		NDR_CHECK(ndr_pull_align(ndr, 4));
		NDR_CHECK(ndr_pull_setup_relative_base_offset1(ndr, r, ndr->offset));
		NDR_CHECK(ndr_pull_array_uint8(ndr, NDR_SCALARS, r->Signature, 8));
		NDR_CHECK(ndr_pull_ntlmssp_MessageType(ndr, NDR_SCALARS, &r->MessageType));
		NDR_CHECK(pull_descriptor(ndr, &r->TargetNameLen, &r->TargetNameMaxLen, &r->TargetName, &have_name));
		r->TargetName = have_name ? present_marker : nullptr;
		NDR_CHECK(ndr_pull_NEGOTIATE(ndr, NDR_SCALARS, &r->NegotiateFlags));
		NDR_CHECK(ndr_pull_array_uint8(ndr, NDR_SCALARS, r->ServerChallenge, 8));
		NDR_CHECK(ndr_pull_array_uint8(ndr, NDR_SCALARS, r->Reserved, 8));
		NDR_CHECK(pull_descriptor(ndr, &r->TargetInfoLen, &r->TargetInfoMaxLen, &r->TargetInfo, &have_info));
		if (have_info) {
			NDR_PULL_ALLOC(ndr, r->TargetInfo);
		} else {
			r->TargetInfo = nullptr;
		}
		NDR_CHECK(pull_version(ndr, r->NegotiateFlags, &r->Version));
		NDR_CHECK(ndr_pull_trailer_align(ndr, 4));
	}
	if (ndr_flags & NDR_BUFFERS) {
		uint32_t save_base = ndr_pull_get_relative_base_offset(ndr);
		NDR_CHECK(ndr_pull_setup_relative_base_offset2(ndr, r));
		if (r->TargetName != nullptr) {
			NDR_CHECK(pull_string_payload(ndr, &r->TargetName, r->TargetNameLen, r->NegotiateFlags,
			                              &r->TargetName));
		}
		if (r->TargetInfo != nullptr) {
			uint32_t saved = 0;
			struct ndr_pull *sub = nullptr;
			NDR_CHECK(pull_payload_start(ndr, &r->TargetInfo, r->TargetInfoLen, &saved, &sub));
			HPOOL_CTX *mem_save = NDR_PULL_GET_MEM_CTX(ndr);
			NDR_PULL_SET_MEM_CTX(sub, r->TargetInfo);
			NDR_CHECK(ndr_pull_AV_PAIR_LIST(sub, NDR_SCALARS | NDR_BUFFERS, r->TargetInfo));
			NDR_PULL_SET_MEM_CTX(sub, mem_save);
			NDR_CHECK(pull_payload_end(ndr, sub, r->TargetInfoLen, saved));
		}
		ndr_pull_restore_relative_base_offset(ndr, save_base);
	}
	return NDR_ERR_SUCCESS;
}

void ndr_print_CHALLENGE_MESSAGE(struct ndr_print *ndr, const char *name, const struct CHALLENGE_MESSAGE *r) noexcept
{
	ndr_print_struct(ndr, name, "CHALLENGE_MESSAGE");
	if (r == nullptr) {
		ndr_print_null(ndr);
		return;
	}
	uint32_t saved = ndr->flags;
	ndr_set_flags(&ndr->flags, NDR_FLAG_PRINT_ARRAY_HEX);
	ndr->depth++;
	print_signature(ndr, r->Signature);
	ndr_print_ntlmssp_MessageType(ndr, "MessageType", set_values(ndr) ? NtLmChallenge : r->MessageType);
	print_len_pair(ndr, "TargetNameLen", "TargetNameMaxLen", r->TargetNameLen, r->TargetNameMaxLen,
	               ndr_ntlmssp_string_length(r->NegotiateFlags, r->TargetName));
	print_string_field(ndr, "TargetName", r->TargetName);
	ndr_print_NEGOTIATE(ndr, "NegotiateFlags", r->NegotiateFlags);
	ndr_print_array_uint8(ndr, "ServerChallenge", r->ServerChallenge, 8);
	ndr_print_array_uint8(ndr, "Reserved", r->Reserved, 8);
	print_len_pair(ndr, "TargetInfoLen", "TargetInfoMaxLen", r->TargetInfoLen, r->TargetInfoMaxLen,
	               r->TargetInfo ? korvi::ndr::measured_size(ndr_size_AV_PAIR_LIST(r->TargetInfo, 0)) : 0);
	ndr_print_ptr(ndr, "TargetInfo", r->TargetInfo);
	ndr->depth++;
	if (r->TargetInfo != nullptr) {
		ndr_print_AV_PAIR_LIST(ndr, "TargetInfo", r->TargetInfo);
	}
	ndr->depth--;
	ndr_print_set_switch_value(ndr, &r->Version, r->NegotiateFlags & NTLMSSP_NEGOTIATE_VERSION);
	ndr_print_ntlmssp_Version(ndr, "Version", &r->Version);
	ndr->depth--;
	ndr->flags = saved;
}

// ------------------------------------------------------------- AUTHENTICATE

enum ndr_err_code ndr_push_AUTHENTICATE_MESSAGE(struct ndr_push *ndr, int ndr_flags,
                                                const struct AUTHENTICATE_MESSAGE *r) noexcept
{
	uint32_t saved_flags = ndr->flags;
	ndr_set_flags(&ndr->flags, NDR_FLAG_REMAINING);
	NDR_PUSH_CHECK_FLAGS(ndr, ndr_flags);
	const uint32_t nf = r->NegotiateFlags;
	uint16_t key_len = 0;
	if (r->EncryptedRandomSessionKey != nullptr &&
	    !korvi::narrow_to(r->EncryptedRandomSessionKey->length, &key_len)) {
		return ndr_push_error(ndr, NDR_ERR_LENGTH, "EncryptedRandomSessionKey of %zu bytes",
		                      r->EncryptedRandomSessionKey->length);
	}
	if (ndr_flags & NDR_SCALARS) {
		NDR_CHECK(ndr_push_align(ndr, 4));
		NDR_CHECK(ndr_push_setup_relative_base_offset1(ndr, r, ndr->offset));
		NDR_CHECK(ndr_push_array_uint8(ndr, NDR_SCALARS, ntlmssp_signature, 8));
		NDR_CHECK(ndr_push_ntlmssp_MessageType(ndr, NDR_SCALARS, NtLmAuthenticate));
		NDR_CHECK(push_descriptor(ndr, r->LmChallengeResponseLen,
		                          r->LmChallengeResponse ? &r->LmChallengeResponse : nullptr));
		NDR_CHECK(push_descriptor(ndr, r->NtChallengeResponseLen,
		                          r->NtChallengeResponse ? &r->NtChallengeResponse : nullptr));
		NDR_CHECK(push_descriptor(ndr, ndr_ntlmssp_string_length(nf, r->DomainName),
		                          r->DomainName ? &r->DomainName : nullptr));
		NDR_CHECK(push_descriptor(ndr, ndr_ntlmssp_string_length(nf, r->UserName),
		                          r->UserName ? &r->UserName : nullptr));
		NDR_CHECK(push_descriptor(ndr, ndr_ntlmssp_string_length(nf, r->Workstation),
		                          r->Workstation ? &r->Workstation : nullptr));
		NDR_CHECK(push_descriptor(ndr, key_len,
		                          r->EncryptedRandomSessionKey ? &r->EncryptedRandomSessionKey : nullptr));
		NDR_CHECK(ndr_push_NEGOTIATE(ndr, NDR_SCALARS, nf));
		NDR_CHECK(push_version(ndr, nf, &r->Version));
		NDR_CHECK(ndr_push_trailer_align(ndr, 4));
	}
	if (ndr_flags & NDR_BUFFERS) {
		uint32_t save_base = ndr_push_get_relative_base_offset(ndr);
		NDR_CHECK(ndr_push_setup_relative_base_offset2(ndr, r));
		if (r->LmChallengeResponse != nullptr) {
			NDR_CHECK(ndr_push_relative_ptr2_start(ndr, &r->LmChallengeResponse));
			struct ndr_push *sub = nullptr;
			NDR_CHECK(ndr_push_subcontext_start(ndr, &sub, 0, r->LmChallengeResponseLen));
			NDR_CHECK(ndr_push_set_switch_value(sub, r->LmChallengeResponse, r->LmChallengeResponseLen));
			NDR_CHECK(ndr_push_ntlmssp_LM_RESPONSE(sub, NDR_SCALARS | NDR_BUFFERS, r->LmChallengeResponse));
			NDR_CHECK(ndr_push_subcontext_end(ndr, sub, 0, r->LmChallengeResponseLen));
			NDR_CHECK(ndr_push_relative_ptr2_end(ndr, &r->LmChallengeResponse));
		}
		if (r->NtChallengeResponse != nullptr) {
			NDR_CHECK(ndr_push_relative_ptr2_start(ndr, &r->NtChallengeResponse));
			struct ndr_push *sub = nullptr;
			NDR_CHECK(ndr_push_subcontext_start(ndr, &sub, 0, r->NtChallengeResponseLen));
			NDR_CHECK(ndr_push_set_switch_value(sub, r->NtChallengeResponse, r->NtChallengeResponseLen));
			NDR_CHECK(
			        ndr_push_ntlmssp_NTLM_RESPONSE(sub, NDR_SCALARS | NDR_BUFFERS, r->NtChallengeResponse));
			NDR_CHECK(ndr_push_subcontext_end(ndr, sub, 0, r->NtChallengeResponseLen));
			NDR_CHECK(ndr_push_relative_ptr2_end(ndr, &r->NtChallengeResponse));
		}
		NDR_CHECK(push_string_payload(ndr, &r->DomainName, r->DomainName, nf));
		NDR_CHECK(push_string_payload(ndr, &r->UserName, r->UserName, nf));
		NDR_CHECK(push_string_payload(ndr, &r->Workstation, r->Workstation, nf));
		if (r->EncryptedRandomSessionKey != nullptr) {
			NDR_CHECK(ndr_push_relative_ptr2_start(ndr, &r->EncryptedRandomSessionKey));
			struct ndr_push *sub = nullptr;
			NDR_CHECK(ndr_push_subcontext_start(ndr, &sub, 0, key_len));
			NDR_CHECK(ndr_push_DATA_BLOB(sub, NDR_SCALARS, *r->EncryptedRandomSessionKey));
			NDR_CHECK(ndr_push_subcontext_end(ndr, sub, 0, key_len));
			NDR_CHECK(ndr_push_relative_ptr2_end(ndr, &r->EncryptedRandomSessionKey));
		}
		ndr_push_restore_relative_base_offset(ndr, save_base);
	}
	ndr->flags = saved_flags;
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_pull_AUTHENTICATE_MESSAGE(struct ndr_pull *ndr, int ndr_flags,
                                                struct AUTHENTICATE_MESSAGE *r) noexcept
{
	uint32_t saved_flags = ndr->flags;
	ndr_set_flags(&ndr->flags, NDR_FLAG_REMAINING);
	NDR_PULL_CHECK_FLAGS(ndr, ndr_flags);
	if (ndr_flags & NDR_SCALARS) {
		bool have_lm = false, have_nt = false, have_dom = false, have_user = false, have_ws = false,
		     have_key = false;
		NDR_CHECK(ndr_pull_align(ndr, 4));
		NDR_CHECK(ndr_pull_setup_relative_base_offset1(ndr, r, ndr->offset));
		NDR_CHECK(ndr_pull_array_uint8(ndr, NDR_SCALARS, r->Signature, 8));
		NDR_CHECK(ndr_pull_ntlmssp_MessageType(ndr, NDR_SCALARS, &r->MessageType));
		NDR_CHECK(pull_descriptor(ndr, &r->LmChallengeResponseLen, &r->LmChallengeResponseMaxLen,
		                          &r->LmChallengeResponse, &have_lm));
		NDR_CHECK(pull_descriptor(ndr, &r->NtChallengeResponseLen, &r->NtChallengeResponseMaxLen,
		                          &r->NtChallengeResponse, &have_nt));
		NDR_CHECK(pull_descriptor(ndr, &r->DomainNameLen, &r->DomainNameMaxLen, &r->DomainName, &have_dom));
		NDR_CHECK(pull_descriptor(ndr, &r->UserNameLen, &r->UserNameMaxLen, &r->UserName, &have_user));
		NDR_CHECK(pull_descriptor(ndr, &r->WorkstationLen, &r->WorkstationMaxLen, &r->Workstation, &have_ws));
		NDR_CHECK(pull_descriptor(ndr, &r->EncryptedRandomSessionKeyLen, &r->EncryptedRandomSessionKeyMaxLen,
		                          &r->EncryptedRandomSessionKey, &have_key));
		r->DomainName = have_dom ? present_marker : nullptr;
		r->UserName = have_user ? present_marker : nullptr;
		r->Workstation = have_ws ? present_marker : nullptr;
		r->LmChallengeResponse = nullptr;
		r->NtChallengeResponse = nullptr;
		r->EncryptedRandomSessionKey = nullptr;
		if (have_lm) {
			NDR_PULL_ALLOC(ndr, r->LmChallengeResponse);
		}
		if (have_nt) {
			NDR_PULL_ALLOC(ndr, r->NtChallengeResponse);
		}
		if (have_key) {
			NDR_PULL_ALLOC(ndr, r->EncryptedRandomSessionKey);
		}
		NDR_CHECK(ndr_pull_NEGOTIATE(ndr, NDR_SCALARS, &r->NegotiateFlags));
		NDR_CHECK(pull_version(ndr, r->NegotiateFlags, &r->Version));
		NDR_CHECK(ndr_pull_trailer_align(ndr, 4));
	}
	if (ndr_flags & NDR_BUFFERS) {
		const uint32_t nf = r->NegotiateFlags;
		uint32_t save_base = ndr_pull_get_relative_base_offset(ndr);
		NDR_CHECK(ndr_pull_setup_relative_base_offset2(ndr, r));
		if (r->LmChallengeResponse != nullptr) {
			uint32_t saved = 0;
			struct ndr_pull *sub = nullptr;
			NDR_CHECK(pull_payload_start(ndr, &r->LmChallengeResponse, r->LmChallengeResponseLen, &saved,
			                             &sub));
			HPOOL_CTX *mem_save = NDR_PULL_GET_MEM_CTX(ndr);
			NDR_PULL_SET_MEM_CTX(sub, r->LmChallengeResponse);
			NDR_CHECK(ndr_pull_set_switch_value(sub, r->LmChallengeResponse, r->LmChallengeResponseLen));
			NDR_CHECK(ndr_pull_ntlmssp_LM_RESPONSE(sub, NDR_SCALARS | NDR_BUFFERS, r->LmChallengeResponse));
			NDR_PULL_SET_MEM_CTX(sub, mem_save);
			NDR_CHECK(pull_payload_end(ndr, sub, r->LmChallengeResponseLen, saved));
		}
		if (r->NtChallengeResponse != nullptr) {
			// the extent is the max length, the form is chosen by the length
			uint32_t saved = 0;
			struct ndr_pull *sub = nullptr;
			NDR_CHECK(pull_payload_start(ndr, &r->NtChallengeResponse, r->NtChallengeResponseMaxLen, &saved,
			                             &sub));
			HPOOL_CTX *mem_save = NDR_PULL_GET_MEM_CTX(ndr);
			NDR_PULL_SET_MEM_CTX(sub, r->NtChallengeResponse);
			NDR_CHECK(ndr_pull_set_switch_value(sub, r->NtChallengeResponse, r->NtChallengeResponseLen));
			NDR_CHECK(
			        ndr_pull_ntlmssp_NTLM_RESPONSE(sub, NDR_SCALARS | NDR_BUFFERS, r->NtChallengeResponse));
			NDR_PULL_SET_MEM_CTX(sub, mem_save);
			NDR_CHECK(pull_payload_end(ndr, sub, r->NtChallengeResponseMaxLen, saved));
		}
		if (r->DomainName != nullptr) {
			NDR_CHECK(pull_string_payload(ndr, &r->DomainName, r->DomainNameLen, nf, &r->DomainName));
		}
		if (r->UserName != nullptr) {
			NDR_CHECK(pull_string_payload(ndr, &r->UserName, r->UserNameLen, nf, &r->UserName));
		}
		if (r->Workstation != nullptr) {
			NDR_CHECK(pull_string_payload(ndr, &r->Workstation, r->WorkstationLen, nf, &r->Workstation));
		}
		if (r->EncryptedRandomSessionKey != nullptr) {
			uint32_t saved = 0;
			struct ndr_pull *sub = nullptr;
			NDR_CHECK(pull_payload_start(ndr, &r->EncryptedRandomSessionKey,
			                             r->EncryptedRandomSessionKeyLen, &saved, &sub));
			HPOOL_CTX *mem_save = NDR_PULL_GET_MEM_CTX(ndr);
			NDR_PULL_SET_MEM_CTX(sub, r->EncryptedRandomSessionKey);
			NDR_CHECK(ndr_pull_DATA_BLOB(sub, NDR_SCALARS, r->EncryptedRandomSessionKey));
			NDR_PULL_SET_MEM_CTX(sub, mem_save);
			NDR_CHECK(pull_payload_end(ndr, sub, r->EncryptedRandomSessionKeyLen, saved));
		}
		ndr_pull_restore_relative_base_offset(ndr, save_base);
	}
	ndr->flags = saved_flags;
	return NDR_ERR_SUCCESS;
}

void ndr_print_AUTHENTICATE_MESSAGE(struct ndr_print *ndr, const char *name,
                                    const struct AUTHENTICATE_MESSAGE *r) noexcept
{
	ndr_print_struct(ndr, name, "AUTHENTICATE_MESSAGE");
	if (r == nullptr) {
		ndr_print_null(ndr);
		return;
	}
	const uint32_t nf = r->NegotiateFlags;
	ndr->depth++;
	print_signature(ndr, r->Signature);
	ndr_print_ntlmssp_MessageType(ndr, "MessageType", set_values(ndr) ? NtLmAuthenticate : r->MessageType);
	print_len_pair(ndr, "LmChallengeResponseLen", "LmChallengeResponseMaxLen", r->LmChallengeResponseLen,
	               r->LmChallengeResponseMaxLen, r->LmChallengeResponseLen);
	ndr_print_ptr(ndr, "LmChallengeResponse", r->LmChallengeResponse);
	ndr->depth++;
	if (r->LmChallengeResponse != nullptr) {
		ndr_print_set_switch_value(ndr, r->LmChallengeResponse, r->LmChallengeResponseLen);
		ndr_print_ntlmssp_LM_RESPONSE(ndr, "LmChallengeResponse", r->LmChallengeResponse);
	}
	ndr->depth--;
	print_len_pair(ndr, "NtChallengeResponseLen", "NtChallengeResponseMaxLen", r->NtChallengeResponseLen,
	               r->NtChallengeResponseMaxLen, r->NtChallengeResponseLen);
	ndr_print_ptr(ndr, "NtChallengeResponse", r->NtChallengeResponse);
	ndr->depth++;
	if (r->NtChallengeResponse != nullptr) {
		ndr_print_set_switch_value(ndr, r->NtChallengeResponse, r->NtChallengeResponseLen);
		ndr_print_ntlmssp_NTLM_RESPONSE(ndr, "NtChallengeResponse", r->NtChallengeResponse);
	}
	ndr->depth--;
	print_len_pair(ndr, "DomainNameLen", "DomainNameMaxLen", r->DomainNameLen, r->DomainNameMaxLen,
	               ndr_ntlmssp_string_length(nf, r->DomainName));
	print_string_field(ndr, "DomainName", r->DomainName);
	print_len_pair(ndr, "UserNameLen", "UserNameMaxLen", r->UserNameLen, r->UserNameMaxLen,
	               ndr_ntlmssp_string_length(nf, r->UserName));
	print_string_field(ndr, "UserName", r->UserName);
	print_len_pair(ndr, "WorkstationLen", "WorkstationMaxLen", r->WorkstationLen, r->WorkstationMaxLen,
	               ndr_ntlmssp_string_length(nf, r->Workstation));
	print_string_field(ndr, "Workstation", r->Workstation);
	print_len_pair(ndr, "EncryptedRandomSessionKeyLen", "EncryptedRandomSessionKeyMaxLen",
	               r->EncryptedRandomSessionKeyLen, r->EncryptedRandomSessionKeyMaxLen,
	               r->EncryptedRandomSessionKey
	                       ? (uint32_t)std::min<size_t>(r->EncryptedRandomSessionKey->length, UINT32_MAX)
	                       : 0);
	ndr_print_ptr(ndr, "EncryptedRandomSessionKey", r->EncryptedRandomSessionKey);
	ndr->depth++;
	if (r->EncryptedRandomSessionKey != nullptr) {
		ndr_print_DATA_BLOB(ndr, "EncryptedRandomSessionKey", *r->EncryptedRandomSessionKey);
	}
	ndr->depth--;
	ndr_print_NEGOTIATE(ndr, "NegotiateFlags", nf);
	ndr_print_set_switch_value(ndr, &r->Version, nf & NTLMSSP_NEGOTIATE_VERSION);
	ndr_print_ntlmssp_Version(ndr, "Version", &r->Version);
	ndr->depth--;
}

void ndr_print_ntlmssp_nt_response(HPOOL_CTX *mem_ctx, const DATA_BLOB *nt_response, bool ntlmv2) noexcept
{
	if (nt_response == nullptr) {
		return;
	}
	HPOOL_CTX *tmp = hpool_new(mem_ctx);
	if (tmp == nullptr) {
		return;
	}
	if (ntlmv2 && nt_response->length > 24) {
		struct NTLMv2_RESPONSE nt = {};
		if (ndr_pull_struct_blob(nt_response, tmp, &nt, korvi::ndr::pull_fn<ndr_pull_NTLMv2_RESPONSE>) ==
		    NDR_ERR_SUCCESS) {
			ndr_print_debug(korvi::ndr::print_fn<ndr_print_NTLMv2_RESPONSE>, "nt", &nt);
		}
	} else if (!ntlmv2 && nt_response->length == 24) {
		struct NTLM_RESPONSE nt = {};
		if (ndr_pull_struct_blob(nt_response, tmp, &nt, korvi::ndr::pull_fn<ndr_pull_NTLM_RESPONSE>) ==
		    NDR_ERR_SUCCESS) {
			ndr_print_debug(korvi::ndr::print_fn<ndr_print_NTLM_RESPONSE>, "nt", &nt);
		}
	}
	hpool_free(tmp);
}

void ndr_print_ntlmssp_lm_response(HPOOL_CTX *mem_ctx, const DATA_BLOB *lm_response, bool ntlmv2) noexcept
{
	if (lm_response == nullptr || lm_response->length != 24) {
		return;
	}
	HPOOL_CTX *tmp = hpool_new(mem_ctx);
	if (tmp == nullptr) {
		return;
	}
	if (ntlmv2) {
		struct LMv2_RESPONSE lm = {};
		if (ndr_pull_struct_blob(lm_response, tmp, &lm, korvi::ndr::pull_fn<ndr_pull_LMv2_RESPONSE>) ==
		    NDR_ERR_SUCCESS) {
			ndr_print_debug(korvi::ndr::print_fn<ndr_print_LMv2_RESPONSE>, "lm", &lm);
		}
	} else {
		struct LM_RESPONSE lm = {};
		if (ndr_pull_struct_blob(lm_response, tmp, &lm, korvi::ndr::pull_fn<ndr_pull_LM_RESPONSE>) ==
		    NDR_ERR_SUCCESS) {
			ndr_print_debug(korvi::ndr::print_fn<ndr_print_LM_RESPONSE>, "lm", &lm);
		}
	}
	hpool_free(tmp);
}

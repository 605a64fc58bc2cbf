// Hand-written NEGOEX marshalling: the four vectors (offset and count in
// the fixed part, the data elsewhere in the message), one message bounded
// by its own length, and the array of messages back to back.
//
//   message: "NEGOEXTS", uint32 type, sequence, header_length,
//   message_length, 16-byte conversation id, payload fixed part, vector data
#include <korvi/negoex.h>

#include <cstring>

#include "ndr/ndr_gen.h"
#include "ndr/ndr_negoex_int.h"

namespace {

constexpr uint8_t negoex_signature[8] = {'N', 'E', 'G', 'O', 'E', 'X', 'T', 'S'};

// Reads a vector's offset; a non-zero one is registered under key for the
// buffers pass after the engine checked it against the data.
enum ndr_err_code pull_vector_offset(struct ndr_pull *ndr, const void *key, bool *present)
{
	uint32_t ofs = 0;
	NDR_CHECK(ndr_pull_uint32(ndr, NDR_SCALARS, &ofs));
	*present = ofs != 0;
	if (ofs != 0) {
		NDR_CHECK(ndr_pull_relative_ptr1(ndr, key, ofs));
	}
	return NDR_ERR_SUCCESS;
}

template <typename Elem, typename PushFn>
enum ndr_err_code push_vector(struct ndr_push *ndr, int ndr_flags, Elem *array, uint32_t count, PushFn push,
                              bool has_buffers)
{
	NDR_PUSH_CHECK_FLAGS(ndr, ndr_flags);
	if (ndr_flags & NDR_SCALARS) {
		NDR_CHECK(ndr_push_align(ndr, 5));
		NDR_CHECK(ndr_push_relative_ptr1(ndr, array));
		NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, count));
		NDR_CHECK(ndr_push_trailer_align(ndr, 5));
	}
	if ((ndr_flags & NDR_BUFFERS) && array != nullptr) {
		NDR_CHECK(ndr_push_relative_ptr2_start(ndr, array));
		for (uint32_t i = 0; i < count; i++) {
			NDR_CHECK(push(ndr, NDR_SCALARS, &array[i]));
		}
		if (has_buffers) {
			for (uint32_t i = 0; i < count; i++) {
				NDR_CHECK(push(ndr, NDR_BUFFERS, &array[i]));
			}
		}
		NDR_CHECK(ndr_push_relative_ptr2_end(ndr, array));
	}
	return NDR_ERR_SUCCESS;
}

template <typename Elem, typename PullFn>
enum ndr_err_code pull_vector(struct ndr_pull *ndr, int ndr_flags, Elem **array, uint32_t *count, PullFn pull,
                              bool has_buffers, uint32_t min_wire)
{
	NDR_PULL_CHECK_FLAGS(ndr, ndr_flags);
	if (ndr_flags & NDR_SCALARS) {
		bool present = false;
		NDR_CHECK(ndr_pull_align(ndr, 5));
		NDR_CHECK(pull_vector_offset(ndr, array, &present));
		NDR_CHECK(ndr_pull_uint32(ndr, NDR_SCALARS, count));
		NDR_CHECK(ndr_pull_trailer_align(ndr, 5));
		// a marker until the buffers pass reads the elements
		*array = present ? (Elem *)array : nullptr;
	}
	if ((ndr_flags & NDR_BUFFERS) && *array != nullptr) {
		uint32_t saved = ndr->offset;
		NDR_CHECK(ndr_pull_relative_ptr2(ndr, array));
		NDR_PULL_ARRAY_CHECK(ndr, *count, sizeof(Elem), min_wire);
		NDR_PULL_FIX_CURRENT_MEM_CTX(ndr);
		Elem *elems = nullptr;
		NDR_PULL_ALLOC_N(ndr, elems, *count);
		*array = elems;
		HPOOL_CTX *mem_save = NDR_PULL_GET_MEM_CTX(ndr);
		NDR_PULL_SET_MEM_CTX(ndr, elems);
		for (uint32_t i = 0; i < *count; i++) {
			NDR_CHECK(pull(ndr, NDR_SCALARS, &elems[i]));
		}
		if (has_buffers) {
			for (uint32_t i = 0; i < *count; i++) {
				NDR_CHECK(pull(ndr, NDR_BUFFERS, &elems[i]));
			}
		}
		NDR_PULL_SET_MEM_CTX(ndr, mem_save);
		if (ndr->offset > ndr->relative_highest_offset) {
			ndr->relative_highest_offset = ndr->offset;
		}
		ndr->offset = saved;
	}
	return NDR_ERR_SUCCESS;
}

} // namespace

enum ndr_err_code ndr_push_negoex_BYTE_VECTOR(struct ndr_push *ndr, int ndr_flags,
                                              const struct negoex_BYTE_VECTOR *r) noexcept
{
	NDR_PUSH_CHECK_FLAGS(ndr, ndr_flags);
	if (r->blob.length > UINT32_MAX) {
		return ndr_push_error(ndr, NDR_ERR_LENGTH, "negoex byte vector of %zu bytes", r->blob.length);
	}
	if (ndr_flags & NDR_SCALARS) {
		NDR_CHECK(ndr_push_align(ndr, 5));
		NDR_CHECK(ndr_push_relative_ptr1(ndr, r->blob.data));
		NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, (uint32_t)r->blob.length));
		NDR_CHECK(ndr_push_trailer_align(ndr, 5));
	}
	if ((ndr_flags & NDR_BUFFERS) && r->blob.data != nullptr) {
		NDR_CHECK(ndr_push_relative_ptr2_start(ndr, r->blob.data));
		NDR_CHECK(ndr_push_array_uint8(ndr, NDR_SCALARS, r->blob.data, (uint32_t)r->blob.length));
		NDR_CHECK(ndr_push_relative_ptr2_end(ndr, r->blob.data));
	}
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_pull_negoex_BYTE_VECTOR(struct ndr_pull *ndr, int ndr_flags,
                                              struct negoex_BYTE_VECTOR *r) noexcept
{
	NDR_PULL_CHECK_FLAGS(ndr, ndr_flags);
	r->_reserved = nullptr;
	if (ndr_flags & NDR_SCALARS) {
		bool present = false;
		r->blob.length = 0;
		NDR_CHECK(ndr_pull_align(ndr, 5));
		NDR_CHECK(pull_vector_offset(ndr, &r->blob, &present));
		NDR_CHECK(ndr_pull_uint32(ndr, NDR_SCALARS, &r->_length));
		NDR_CHECK(ndr_pull_trailer_align(ndr, 5));
		r->blob.data = present ? (uint8_t *)&r->blob : nullptr;
	}
	if ((ndr_flags & NDR_BUFFERS) && r->blob.data != nullptr) {
		uint32_t saved = ndr->offset;
		NDR_CHECK(ndr_pull_relative_ptr2(ndr, &r->blob));
		NDR_PULL_NEED_BYTES(ndr, r->_length);
		NDR_PULL_FIX_CURRENT_MEM_CTX(ndr);
		uint8_t *data = nullptr;
		NDR_PULL_ALLOC_N(ndr, data, r->_length);
		r->blob.data = data;
		NDR_CHECK(ndr_pull_array_uint8(ndr, NDR_SCALARS, data, r->_length));
		r->blob.length = r->_length;
		if (ndr->offset > ndr->relative_highest_offset) {
			ndr->relative_highest_offset = ndr->offset;
		}
		ndr->offset = saved;
	}
	return NDR_ERR_SUCCESS;
}

void ndr_print_negoex_BYTE_VECTOR(struct ndr_print *ndr, const char *name, const struct negoex_BYTE_VECTOR *r) noexcept
{
	ndr_print_struct(ndr, name, "negoex_BYTE_VECTOR");
	if (r == nullptr) {
		ndr_print_null(ndr);
		return;
	}
	ndr->depth++;
	ndr_print_DATA_BLOB(ndr, "blob", r->blob);
	ndr->depth--;
}

enum ndr_err_code ndr_push_negoex_AUTH_SCHEME_VECTOR(struct ndr_push *ndr, int ndr_flags,
                                                     const struct negoex_AUTH_SCHEME_VECTOR *r) noexcept
{
	return push_vector(ndr, ndr_flags, r->array, r->count, ndr_push_negoex_AUTH_SCHEME, false);
}

enum ndr_err_code ndr_pull_negoex_AUTH_SCHEME_VECTOR(struct ndr_pull *ndr, int ndr_flags,
                                                     struct negoex_AUTH_SCHEME_VECTOR *r) noexcept
{
	return pull_vector(ndr, ndr_flags, &r->array, &r->count, ndr_pull_negoex_AUTH_SCHEME, false, 16);
}

enum ndr_err_code ndr_push_negoex_EXTENSION_VECTOR(struct ndr_push *ndr, int ndr_flags,
                                                   const struct negoex_EXTENSION_VECTOR *r) noexcept
{
	return push_vector(ndr, ndr_flags, r->array, r->count, ndr_push_negoex_EXTENSION, true);
}

enum ndr_err_code ndr_pull_negoex_EXTENSION_VECTOR(struct ndr_pull *ndr, int ndr_flags,
                                                   struct negoex_EXTENSION_VECTOR *r) noexcept
{
	return pull_vector(ndr, ndr_flags, &r->array, &r->count, ndr_pull_negoex_EXTENSION, true, 12);
}

enum ndr_err_code ndr_push_negoex_ALERT_VECTOR(struct ndr_push *ndr, int ndr_flags,
                                               const struct negoex_ALERT_VECTOR *r) noexcept
{
	return push_vector(ndr, ndr_flags, r->array, r->count, ndr_push_negoex_ALERT, true);
}

enum ndr_err_code ndr_pull_negoex_ALERT_VECTOR(struct ndr_pull *ndr, int ndr_flags,
                                               struct negoex_ALERT_VECTOR *r) noexcept
{
	return pull_vector(ndr, ndr_flags, &r->array, &r->count, ndr_pull_negoex_ALERT, true, 12);
}

uint32_t ndr_negoex_MESSAGE_header_length(const struct negoex_MESSAGE *r) noexcept
{
	switch (r->type) {
	case NEGOEX_MESSAGE_TYPE_INITIATOR_NEGO:
	case NEGOEX_MESSAGE_TYPE_ACCEPTOR_NEGO:
		return 96;
	case NEGOEX_MESSAGE_TYPE_INITIATOR_META_DATA:
	case NEGOEX_MESSAGE_TYPE_ACCEPTOR_META_DATA:
	case NEGOEX_MESSAGE_TYPE_CHALLENGE:
	case NEGOEX_MESSAGE_TYPE_AP_REQUEST:
		return 64;
	case NEGOEX_MESSAGE_TYPE_VERIFY:
		return 76;
	case NEGOEX_MESSAGE_TYPE_ALERT:
		return 68;
	}
	return 40;
}

enum ndr_err_code ndr_push_negoex_MESSAGE(struct ndr_push *ndr, int ndr_flags, const struct negoex_MESSAGE *r) noexcept
{
	NDR_PUSH_CHECK_FLAGS(ndr, ndr_flags);
	if (ndr_flags & NDR_SCALARS) {
		NDR_CHECK(ndr_push_align(ndr, 4));
		NDR_CHECK(ndr_push_setup_relative_base_offset1(ndr, r, ndr->offset));
		NDR_CHECK(ndr_push_array_uint8(ndr, NDR_SCALARS, negoex_signature, 8));
		NDR_CHECK(ndr_push_negoex_MESSAGE_TYPE(ndr, NDR_SCALARS, r->type));
		NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, r->sequence_number));
		NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, ndr_negoex_MESSAGE_header_length(r)));
		NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS,
		                          korvi::ndr::measured_size(ndr_size_negoex_MESSAGE(r, ndr->flags))));
		NDR_CHECK(ndr_push_GUID(ndr, NDR_SCALARS, &r->conversation_id));
		NDR_CHECK(ndr_push_set_switch_value(ndr, &r->p, r->type));
		NDR_CHECK(ndr_push_negoex_PAYLOAD(ndr, NDR_SCALARS, &r->p));
		NDR_CHECK(ndr_push_trailer_align(ndr, 4));
	}
	if (ndr_flags & NDR_BUFFERS) {
		uint32_t save_base = ndr_push_get_relative_base_offset(ndr);
		NDR_CHECK(ndr_push_setup_relative_base_offset2(ndr, r));
		NDR_CHECK(ndr_push_set_switch_value(ndr, &r->p, r->type));
		NDR_CHECK(ndr_push_negoex_PAYLOAD(ndr, NDR_BUFFERS, &r->p));
		ndr_push_restore_relative_base_offset(ndr, save_base);
	}
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_pull_negoex_MESSAGE(struct ndr_pull *ndr, int ndr_flags, struct negoex_MESSAGE *r) noexcept
{
	NDR_PULL_CHECK_FLAGS(ndr, ndr_flags);
	uint32_t save_base = ndr_pull_get_relative_base_offset(ndr);
	uint32_t saved_data_size = ndr->data_size;
	uint32_t start = 0;
	// every offset and length of the message must stay inside it
	auto bound = [&](uint32_t len) -> enum ndr_err_code {
		if (len > saved_data_size || start > saved_data_size - len){
		        return ndr_pull_error(ndr, NDR_ERR_BUFSIZE, "Pull bytes %u (%s)", len, __location__);
	}
	ndr->data_size = start + len;
	return NDR_ERR_SUCCESS;
};
if (ndr_flags & NDR_SCALARS) {
	NDR_CHECK(ndr_pull_align(ndr, 4));
	start = ndr->offset;
	NDR_CHECK(ndr_pull_setup_relative_base_offset1(ndr, r, start));
	NDR_CHECK(ndr_pull_array_uint8(ndr, NDR_SCALARS, r->signature, 8));
	NDR_CHECK(ndr_pull_negoex_MESSAGE_TYPE(ndr, NDR_SCALARS, &r->type));
	NDR_CHECK(ndr_pull_uint32(ndr, NDR_SCALARS, &r->sequence_number));
	NDR_CHECK(ndr_pull_uint32(ndr, NDR_SCALARS, &r->header_length));
	NDR_CHECK(ndr_pull_uint32(ndr, NDR_SCALARS, &r->message_length));
	NDR_CHECK(bound(r->message_length));
	NDR_CHECK(ndr_pull_GUID(ndr, NDR_SCALARS, &r->conversation_id));
	NDR_CHECK(ndr_pull_set_switch_value(ndr, &r->p, r->type));
	NDR_CHECK(ndr_pull_negoex_PAYLOAD(ndr, NDR_SCALARS, &r->p));
	NDR_CHECK(ndr_pull_trailer_align(ndr, 4));
	ndr->offset = start + r->message_length;
	ndr->data_size = saved_data_size;
}
if (ndr_flags & NDR_BUFFERS) {
	NDR_CHECK(ndr_pull_setup_relative_base_offset2(ndr, r));
	start = ndr_pull_get_relative_base_offset(ndr);
	uint32_t saved_offset = ndr->offset;
	NDR_CHECK(bound(r->message_length));
	NDR_CHECK(ndr_pull_set_switch_value(ndr, &r->p, r->type));
	NDR_CHECK(ndr_pull_negoex_PAYLOAD(ndr, NDR_BUFFERS, &r->p));
	ndr->offset = saved_offset > start + r->message_length ? saved_offset : start + r->message_length;
	ndr->data_size = saved_data_size;
}
ndr_pull_restore_relative_base_offset(ndr, save_base);
return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_push_negoex_MESSAGE_ARRAY(struct ndr_push *ndr, int ndr_flags,
                                                const struct negoex_MESSAGE_ARRAY *r) noexcept
{
	uint32_t saved = ndr->flags;
	ndr_set_flags(&ndr->flags, NDR_FLAG_NOALIGN);
	NDR_PUSH_CHECK_FLAGS(ndr, ndr_flags);
	if (ndr_flags & NDR_SCALARS) {
		if (r->count > 0 && r->messages == nullptr) {
			return ndr_push_error(ndr, NDR_ERR_INVALID_POINTER, "negoex message array without messages");
		}
		for (uint32_t i = 0; i < r->count; i++) {
			NDR_CHECK(ndr_push_negoex_MESSAGE(ndr, NDR_SCALARS | NDR_BUFFERS, &r->messages[i]));
		}
	}
	ndr->flags = saved;
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_pull_negoex_MESSAGE_ARRAY(struct ndr_pull *ndr, int ndr_flags,
                                                struct negoex_MESSAGE_ARRAY *r) noexcept
{
	uint32_t saved = ndr->flags;
	ndr_set_flags(&ndr->flags, NDR_FLAG_NOALIGN);
	NDR_PULL_CHECK_FLAGS(ndr, ndr_flags);
	if (ndr_flags & NDR_SCALARS) {
		uint32_t start = ndr->offset;
		r->count = 0;
		while (ndr->offset < ndr->data_size) {
			NDR_PULL_NEED_BYTES(ndr, 40);
			const uint8_t *p = ndr->data + ndr->offset + 20;
			uint32_t len = (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) |
			               ((uint32_t)p[3] << 24);
			if (len < 40) {
				len = 40;
			}
			NDR_PULL_NEED_BYTES(ndr, len);
			ndr->offset += len;
			r->count++;
		}
		ndr->offset = start;
		NDR_PULL_FIX_CURRENT_MEM_CTX(ndr);
		NDR_PULL_ALLOC_N(ndr, r->messages, r->count);
		HPOOL_CTX *mem_save = NDR_PULL_GET_MEM_CTX(ndr);
		NDR_PULL_SET_MEM_CTX(ndr, r->messages);
		for (uint32_t i = 0; i < r->count; i++) {
			NDR_CHECK(ndr_pull_negoex_MESSAGE(ndr, NDR_SCALARS | NDR_BUFFERS, &r->messages[i]));
		}
		NDR_PULL_SET_MEM_CTX(ndr, mem_save);
	}
	ndr->flags = saved;
	return NDR_ERR_SUCCESS;
}

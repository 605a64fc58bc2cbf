// The witness notification response: its messages travel in one sized
// sub-context right behind the referent id, all in the scalar pass, each
// switched on the response's one type. The messages are generated.
#include "ndr/ndr_witness_int.h"

#include "ndr/ndr_gen.h"

enum ndr_err_code ndr_push_witness_notifyResponse(struct ndr_push *ndr, int ndr_flags,
                                                  const struct witness_notifyResponse *r) noexcept
{
	NDR_PUSH_CHECK_FLAGS(ndr, ndr_flags);
	if (!(ndr_flags & NDR_SCALARS)) {
		return NDR_ERR_SUCCESS;
	}
	NDR_CHECK(ndr_push_align(ndr, 4));
	if (r->messages == NULL) {
		NDR_CHECK(ndr_push_witness_notifyResponse_type(ndr, NDR_SCALARS, r->type));
		NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, 0));
		NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, r->num));
		NDR_CHECK(ndr_push_unique_ptr(ndr, NULL));
		return ndr_push_trailer_align(ndr, 4);
	}
	// The messages are marshalled first so that their byte count is known
	// when `length` is written; the sub-context writes nothing into ndr
	// until it is closed. Measuring with a nested size computation would
	// give 0 inside an enclosing one and break the sub-context's size.
	struct ndr_push *sub = NULL;
	NDR_CHECK(ndr_push_subcontext_start(ndr, &sub, 4, -1));
	for (uint32_t i = 0; i < r->num; i++) {
		NDR_CHECK(ndr_push_set_switch_value(sub, &r->messages[i], r->type));
		NDR_CHECK(ndr_push_witness_notifyResponse_message(sub, NDR_SCALARS, &r->messages[i]));
	}
	uint32_t length = sub->offset;
	NDR_CHECK(ndr_push_witness_notifyResponse_type(ndr, NDR_SCALARS, r->type));
	NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, length));
	NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, r->num));
	NDR_CHECK(ndr_push_unique_ptr(ndr, r->messages));
	NDR_CHECK(ndr_push_subcontext_end(ndr, sub, 4, length));
	return ndr_push_trailer_align(ndr, 4);
}

enum ndr_err_code ndr_pull_witness_notifyResponse(struct ndr_pull *ndr, int ndr_flags,
                                                  struct witness_notifyResponse *r) noexcept
{
	NDR_PULL_CHECK_FLAGS(ndr, ndr_flags);
	if (!(ndr_flags & NDR_SCALARS)) {
		return NDR_ERR_SUCCESS;
	}
	NDR_CHECK(ndr_pull_align(ndr, 4));
	NDR_CHECK(ndr_pull_witness_notifyResponse_type(ndr, NDR_SCALARS, &r->type));
	NDR_CHECK(ndr_pull_uint32(ndr, NDR_SCALARS, &r->length));
	NDR_CHECK(ndr_pull_uint32(ndr, NDR_SCALARS, &r->num));
	uint32_t ptr = 0;
	NDR_CHECK(ndr_pull_generic_ptr(ndr, &ptr));
	if (ptr == 0) {
		r->messages = NULL;
		return ndr_pull_trailer_align(ndr, 4);
	}
	// A raw message can be empty, so the count is bounded by the bytes of
	// the sub-context (one empty message per byte, plus one), checked
	// before anything is allocated: else a few bytes could ask for
	// millions of messages.
	if (r->length > ndr->data_size - ndr->offset) {
		return ndr_pull_error(ndr, NDR_ERR_BUFSIZE, "witness_notifyResponse: %u bytes of messages, %u left",
		                      r->length, ndr->data_size - ndr->offset);
	}
	if ((uint64_t)r->num > (uint64_t)r->length + 1) {
		return ndr_pull_error(ndr, NDR_ERR_ARRAY_SIZE, "witness_notifyResponse: %u messages in %u bytes",
		                      r->num, r->length);
	}
	NDR_PULL_FIX_CURRENT_MEM_CTX(ndr);
	NDR_PULL_ALLOC_N(ndr, r->messages, r->num);
	HPOOL_CTX *saved_mem = NDR_PULL_GET_MEM_CTX(ndr);
	NDR_PULL_SET_MEM_CTX(ndr, r->messages);
	struct ndr_pull *sub = NULL;
	NDR_CHECK(ndr_pull_subcontext_start(ndr, &sub, 4, r->length));
	for (uint32_t i = 0; i < r->num; i++) {
		NDR_CHECK(ndr_pull_set_switch_value(sub, &r->messages[i], r->type));
		NDR_CHECK(ndr_pull_witness_notifyResponse_message(sub, NDR_SCALARS, &r->messages[i]));
	}
	NDR_CHECK(ndr_pull_subcontext_end(ndr, sub, 4, r->length));
	NDR_PULL_SET_MEM_CTX(ndr, saved_mem);
	return ndr_pull_trailer_align(ndr, 4);
}

void ndr_print_witness_notifyResponse(struct ndr_print *ndr, const char *name,
                                      const struct witness_notifyResponse *r) noexcept
{
	ndr_print_struct(ndr, name, "witness_notifyResponse");
	if (r == NULL) {
		ndr_print_null(ndr);
		return;
	}
	uint32_t saved = ndr->flags;
	ndr_set_flags(&ndr->flags, NDR_FLAG_PRINT_ARRAY_HEX);
	ndr->depth++;
	ndr_print_witness_notifyResponse_type(ndr, "type", r->type);
	uint32_t length = r->length;
	if (ndr->flags & NDR_FLAG_PRINT_SET_VALUES) {
		uint32_t whole = r->messages ? korvi::ndr::measured_size(ndr_size_witness_notifyResponse(r, ndr->flags)) : 0;
		length = whole >= 20 ? whole - 20 : 0;
	}
	ndr_print_uint32(ndr, "length", length);
	ndr_print_uint32(ndr, "num", r->num);
	ndr->print(ndr, "%s: ARRAY(%d)", "messages", (int)r->num);
	ndr->depth++;
	if (r->messages != NULL) {
		for (uint32_t i = 0; i < r->num; i++) {
			ndr_print_set_switch_value(ndr, &r->messages[i], r->type);
			ndr_print_witness_notifyResponse_message(ndr, "messages", &r->messages[i]);
		}
	}
	ndr->depth--;
	ndr->depth--;
	ndr->flags = saved;
}

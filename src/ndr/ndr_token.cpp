// Token lists, conformant and varying array sizes, union discriminants and
// the NDR64 pipe chunk trailer.
#include "ndr/ndr_gen.h"

using namespace korvi::ndr;

// A token list is linked forward from its head to the tail, whose next is
// NULL; the head's prev is the tail (so a store at the head knows it) and
// every other prev is the previous entry.
static bool token_list_valid(const struct ndr_token_list *head)
{
	if (head == nullptr) {
		return true;
	}
	const struct ndr_token_list *prev = head->prev;
	for (const struct ndr_token_list *t = head; t != nullptr; t = t->next) {
		if (t != head && t->prev != prev) {
			return false;
		}
		prev = t;
	}
	return head->prev == prev;
}

static void token_link(struct ndr_token_list **list, struct ndr_token_list *tok, const void *key, uint32_t value)
{
	tok->key = key;
	tok->value = value;
	struct ndr_token_list *head = *list;
	KORVI_ASSERT(head == nullptr || head->prev->next == nullptr);
	if (head == nullptr) {
		tok->prev = tok;
		tok->next = nullptr;
	} else {
		tok->prev = head->prev; // the tail
		tok->next = head;
		head->prev = tok;
	}
	*list = tok;
	KORVI_ASSERT_EXPENSIVE(token_list_valid(*list));
}

enum ndr_err_code ndr_token_store(HPOOL_CTX *mem_ctx, struct ndr_token_list **list, const void *key,
                                  uint32_t value) noexcept
{
	struct ndr_token_list *tok = hpool_zero(mem_ctx, struct ndr_token_list);
	if (tok == nullptr) {
		return NDR_ERR_ALLOC;
	}
	token_link(list, tok, key, value);
	return NDR_ERR_SUCCESS;
}

static void token_unlink(struct ndr_token_list **list, struct ndr_token_list *tok)
{
	struct ndr_token_list *head = *list;
	KORVI_ASSERT(head != nullptr && tok->prev != nullptr);
	if (tok == head) {
		*list = tok->next;
		if (tok->next != nullptr) {
			tok->next->prev = tok->prev;
		}
	} else {
		tok->prev->next = tok->next;
		if (tok->next != nullptr) {
			tok->next->prev = tok->prev;
		} else {
			head->prev = tok->prev; // new tail
		}
	}
	hpool_free(tok);
	KORVI_ASSERT_EXPENSIVE(token_list_valid(*list));
}

enum ndr_err_code ndr_token_retrieve_cmp_fn(struct ndr_token_list **list, const void *key, uint32_t *v,
                                            ndr_token_cmp_fn_t cmp_fn, bool erase) noexcept
{
	for (struct ndr_token_list *tok = *list; tok != nullptr; tok = tok->next) {
		bool match = cmp_fn ? cmp_fn(tok->key, key) == 0 : tok->key == key;
		if (!match) {
			continue;
		}
		*v = tok->value;
		if (erase) {
			token_unlink(list, tok);
		}
		return NDR_ERR_SUCCESS;
	}
	return NDR_ERR_TOKEN;
}

enum ndr_err_code ndr_token_retrieve(struct ndr_token_list **list, const void *key, uint32_t *v) noexcept
{
	return ndr_token_retrieve_cmp_fn(list, key, v, nullptr, true);
}

namespace {
// A relative-pointer placeholder: besides its target and position, the
// relative base it counts from. Records of one reply may all point at one
// text (one environment name for every driver); by target alone the first
// record's target would be patched into the last record's placeholder, with
// a distance from the wrong base.
struct relative_token {
	struct ndr_token_list tok;
	uint32_t base;
};
} // namespace

namespace korvi::ndr {

enum ndr_err_code relative_token_store(struct ndr_push *ndr, const void *target, uint32_t placeholder)
{
	auto *rt = static_cast<struct relative_token *>(
	        _hpool_zero(ndr, sizeof(struct relative_token), "struct ndr_token_list"));
	if (rt == nullptr) {
		return NDR_ERR_ALLOC;
	}
	rt->base = ndr->relative_base_offset;
	token_link(&ndr->relative_list, &rt->tok, target, placeholder);
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code relative_token_take(struct ndr_push *ndr, const void *target, uint32_t *placeholder)
{
	// The latest placeholder of the target written under the base in force
	// is the one being patched: a record's own targets are written under
	// its own base, and one nested inside (a record's file list) stores its
	// placeholders after its parent's. A placeholder noted by other means,
	// or a target whose base moved between placeholder and data, has no base
	// to match: the target then takes its latest placeholder, the distance
	// counting from the base in force as always.
	struct ndr_token_list *any = nullptr;
	struct ndr_token_list *own = nullptr;
	for (struct ndr_token_list *tok = ndr->relative_list; tok != nullptr; tok = tok->next) {
		if (tok->key != target) {
			continue;
		}
		if (any == nullptr) {
			any = tok;
		}
		if (hpool_get_size(tok) >= sizeof(struct relative_token) &&
		    reinterpret_cast<struct relative_token *>(tok)->base == ndr->relative_base_offset) {
			own = tok;
			break;
		}
	}
	struct ndr_token_list *tok = own != nullptr ? own : any;
	if (tok == nullptr) {
		return NDR_ERR_TOKEN;
	}
	*placeholder = tok->value;
	token_unlink(&ndr->relative_list, tok);
	return NDR_ERR_SUCCESS;
}

} // namespace korvi::ndr

uint32_t ndr_token_peek(struct ndr_token_list **list, const void *key) noexcept
{
	uint32_t v = 0;
	if (ndr_token_retrieve_cmp_fn(list, key, &v, nullptr, false) != NDR_ERR_SUCCESS) {
		return 0;
	}
	return v;
}

enum ndr_err_code ndr_pull_array_size(struct ndr_pull *ndr, const void *p) noexcept
{
	uint32_t size = 0;
	NDR_CHECK(ndr_pull_uint3264(ndr, NDR_SCALARS, &size));
	return ndr_token_store(ndr, &ndr->array_size_list, p, size);
}

uint32_t ndr_get_array_size(struct ndr_pull *ndr, const void *p) noexcept
{
	return ndr_token_peek(&ndr->array_size_list, p);
}

enum ndr_err_code ndr_check_array_size(struct ndr_pull *ndr, const void *p, uint32_t size) noexcept
{
	uint32_t stored = ndr_token_peek(&ndr->array_size_list, p);
	if (stored != size) {
		return ndr_pull_error(ndr, NDR_ERR_ARRAY_SIZE, "Bad array size - got %u expected %u\n", stored, size);
	}
	return NDR_ERR_SUCCESS;
}

// Varying arrays always start at element 0 here.
static enum ndr_err_code check_array_offset(struct ndr_pull *ndr, uint32_t offset)
{
	if (offset != 0) {
		return ndr_pull_error(ndr, NDR_ERR_ARRAY_SIZE, "non-zero array offset %u\n", offset);
	}
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_pull_array_length(struct ndr_pull *ndr, const void *p) noexcept
{
	uint32_t offset = 0, length = 0;
	NDR_CHECK(ndr_pull_uint3264(ndr, NDR_SCALARS, &offset));
	NDR_CHECK(check_array_offset(ndr, offset));
	NDR_CHECK(ndr_pull_uint3264(ndr, NDR_SCALARS, &length));
	return ndr_token_store(ndr, &ndr->array_length_list, p, length);
}

namespace korvi::ndr {

enum ndr_err_code pull_string_counts(struct ndr_pull *ndr, uint32_t *size, uint32_t *length)
{
	uint32_t f = ndr->flags;
	// the usual case read in place: 32-bit counts, little-endian, aligned
	// reads, all 12 bytes present; anything else goes the long way so
	// errors are the scalar routines' own
	if (!(f & (NDR_FLAG_NDR64 | NDR_FLAG_NOALIGN | NDR_FLAG_PAD_CHECK)) && !is_bigendian(f)) {
		uint64_t ofs = ((uint64_t)ndr->offset + 3) & ~(uint64_t)3;
		if (ofs + 12 <= ndr->data_size) {
			uint32_t v[3];
			memcpy(v, ndr->data + ofs, sizeof(v));
			ndr->offset = (uint32_t)ofs + 8;
			NDR_CHECK(check_array_offset(ndr, v[1]));
			ndr->offset += 4;
			*size = v[0];
			*length = v[2];
			return NDR_ERR_SUCCESS;
		}
	}
	uint32_t offset = 0;
	NDR_CHECK(ndr_pull_uint3264(ndr, NDR_SCALARS, size));
	NDR_CHECK(ndr_pull_uint3264(ndr, NDR_SCALARS, &offset));
	NDR_CHECK(check_array_offset(ndr, offset));
	return ndr_pull_uint3264(ndr, NDR_SCALARS, length);
}

} // namespace korvi::ndr

uint32_t ndr_get_array_length(struct ndr_pull *ndr, const void *p) noexcept
{
	return ndr_token_peek(&ndr->array_length_list, p);
}

enum ndr_err_code ndr_check_array_length(struct ndr_pull *ndr, const void *p, uint32_t length) noexcept
{
	uint32_t stored = ndr_token_peek(&ndr->array_length_list, p);
	if (stored != length) {
		return ndr_pull_error(ndr, NDR_ERR_ARRAY_SIZE, "Bad array length - got %u expected %u\n", stored,
		                      length);
	}
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_push_set_switch_value(struct ndr_push *ndr, const void *p, uint32_t val) noexcept
{
	return ndr_token_store(ndr, &ndr->switch_list, p, val);
}

enum ndr_err_code ndr_pull_set_switch_value(struct ndr_pull *ndr, const void *p, uint32_t val) noexcept
{
	return ndr_token_store(ndr, &ndr->switch_list, p, val);
}

namespace {
// A level the printer had no memory to store. Print routines go on
// regardless, and the union printed next must still walk the member its
// level names: read as level 0 it would follow whatever the member holds as
// a pointer. Every print routine sets a level right before it prints the
// union, so one kept per thread, until that union reads it, is enough.
thread_local struct {
	const struct ndr_print *ndr;
	const void *p;
	uint32_t val;
} unstored_level;
} // namespace

enum ndr_err_code ndr_print_set_switch_value(struct ndr_print *ndr, const void *p, uint32_t val) noexcept
{
	enum ndr_err_code err = ndr_token_store(ndr, &ndr->switch_list, p, val);
	if (err != NDR_ERR_SUCCESS) {
		unstored_level = {ndr, p, val};
		print_lost(ndr);
	}
	return err;
}

uint32_t ndr_push_get_switch_value(struct ndr_push *ndr, const void *p) noexcept
{
	return ndr_token_peek(&ndr->switch_list, p);
}

uint32_t ndr_pull_get_switch_value(struct ndr_pull *ndr, const void *p) noexcept
{
	return ndr_token_peek(&ndr->switch_list, p);
}

uint32_t ndr_print_get_switch_value(struct ndr_print *ndr, const void *p) noexcept
{
	uint32_t v = 0;
	if (ndr_token_retrieve_cmp_fn(&ndr->switch_list, p, &v, nullptr, false) == NDR_ERR_SUCCESS) {
		return v;
	}
	if (unstored_level.ndr != ndr || unstored_level.p != p) {
		return 0;
	}
	unstored_level.ndr = nullptr; // read once, by the union it was set for
	return unstored_level.val;
}

enum ndr_err_code ndr_push_pipe_chunk_trailer(struct ndr_push *ndr, int ndr_flags, uint32_t count) noexcept
{
	if (!(ndr->flags & NDR_FLAG_NDR64)) {
		return NDR_ERR_SUCCESS;
	}
	uint64_t trailer = (uint64_t)0 - (uint64_t)count;
	return ndr_push_hyper(ndr, ndr_flags, trailer);
}

enum ndr_err_code ndr_check_pipe_chunk_trailer(struct ndr_pull *ndr, int ndr_flags, uint32_t count) noexcept
{
	if (!(ndr->flags & NDR_FLAG_NDR64)) {
		return NDR_ERR_SUCCESS;
	}
	uint64_t expected = (uint64_t)0 - (uint64_t)count;
	uint64_t trailer = 0;
	NDR_CHECK(ndr_pull_hyper(ndr, ndr_flags, &trailer));
	if (trailer != expected) {
		return ndr_pull_error(ndr, NDR_ERR_ARRAY_SIZE, "Bad pipe trailer[%lld should be %lld] size was %lu\"",
		                      (long long)trailer, (long long)expected, (unsigned long)count);
	}
	return NDR_ERR_SUCCESS;
}

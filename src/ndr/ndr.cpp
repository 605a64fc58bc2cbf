// Push and pull contexts, buffer growth, bounds checks, flags, alignment,
// errors and the whole-record routines.
#include "ndr/ndr_gen.h"
#include "crypto/bytes.h"
#include "ndr/size_guard.h"
#include "os/enum_range.h"
#include "os/alias.h"

#include <korvi/data_blob.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#undef DBGC_CLASS
#define DBGC_CLASS DBGC_RPC_PARSE

const struct ndr_syntax_id ndr_transfer_syntax_ndr = {
        {0x8a885d04, 0x1ceb, 0x11c9, {0x9f, 0xe8}, {0x08, 0x00, 0x2b, 0x10, 0x48, 0x60}}, 2};

const struct ndr_syntax_id ndr_transfer_syntax_ndr64 = {
        {0x71710533, 0xbeba, 0x4937, {0x83, 0x19}, {0xb5, 0xdb, 0xef, 0x9c, 0xcc, 0x36}}, 1};

const struct ndr_syntax_id ndr_syntax_id_null = {{0, 0, 0, {0, 0}, {0, 0, 0, 0, 0, 0}}, 0};

namespace korvi::ndr {

enum ndr_err_code pull_need_bytes(struct ndr_pull *ndr, uint32_t n, const char *location)
{
	if (n > ndr->data_size || (uint64_t)ndr->offset + n > ndr->data_size) {
		if (ndr->flags & NDR_FLAG_INCOMPLETE_BUFFER) {
			uint64_t have = ndr->offset < ndr->data_size ? ndr->data_size - ndr->offset : 0;
			uint64_t missing = (uint64_t)n - have;
			ndr->relative_highest_offset = missing > UINT32_MAX ? UINT32_MAX : (uint32_t)missing;
		}
		return ndr_pull_error(ndr, NDR_ERR_BUFSIZE, "Pull bytes %u (%s)", n, location);
	}
	KORVI_ASSERT((uint64_t)ndr->offset + n <= ndr->data_size);
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code pull_array_check(struct ndr_pull *ndr, uint32_t count, size_t mem_size, uint32_t min_wire_size,
                                   const char *location)
{
	uint64_t bytes = (uint64_t)count * (mem_size ? mem_size : 1);
	if (bytes >= NDR_ALLOC_LIMIT) {
		return ndr_pull_error(ndr, NDR_ERR_ALLOC,
		                      "Alloc of %u elements of %zu bytes exceeds the allocation limit (%s)", count,
		                      mem_size, location);
	}
	uint64_t wire = (uint64_t)count * min_wire_size;
	uint64_t left = ndr->offset < ndr->data_size ? ndr->data_size - ndr->offset : 0;
	if (wire > left) {
		if (ndr->flags & NDR_FLAG_INCOMPLETE_BUFFER) {
			uint64_t missing = wire - left;
			ndr->relative_highest_offset = missing > UINT32_MAX ? UINT32_MAX : (uint32_t)missing;
		}
		return ndr_pull_error(ndr, NDR_ERR_BUFSIZE, "Pull bytes %u (%s)",
		                      wire > UINT32_MAX ? UINT32_MAX : (uint32_t)wire, location);
	}
	return NDR_ERR_SUCCESS;
}

struct ndr_pull *pull_budget_owner(struct ndr_pull *ndr)
{
	if (ndr->budget_owner == nullptr) {
		ndr->budget_owner = ndr;
		ndr->budget_left = (uint64_t)ndr->data_size * NDR_PULL_BUDGET_FACTOR + NDR_PULL_BUDGET_BASE;
		ndr->compressed_left = NDR_PULL_COMPRESSED_CAP;
	}
	return ndr->budget_owner;
}

enum ndr_err_code pull_over_budget(struct ndr_pull *ndr, uint64_t cost, const char *location)
{
	struct ndr_pull *owner = ndr->budget_owner;
	if (owner == nullptr) {
		// a context nobody gave a budget takes its own from its input
		owner = pull_budget_owner(ndr);
		if (cost <= owner->budget_left) {
			owner->budget_left -= cost;
			return NDR_ERR_SUCCESS;
		}
	}
	return ndr_pull_error(ndr, NDR_ERR_ALLOC, "Alloc of %llu bytes exceeds the pull's budget (%llu left) (%s)",
	                      (unsigned long long)cost, (unsigned long long)owner->budget_left, location);
}

void pull_budget_grow(struct ndr_pull *ndr, uint64_t n)
{
	// an input never reaches 4 GiB, so the sum cannot wrap
	pull_budget_owner(ndr)->budget_left += n * NDR_PULL_BUDGET_FACTOR;
}

namespace {

// A pull context the library made: the public record, then the windows
// (sub-contexts) open on its bytes, which appending or dropping bytes
// would move or free under them. The tag tells such a record apart from
// one a caller made, without a field in the public struct.
struct pull_record {
	struct ndr_pull pub;
	struct pull_record *parent; // the context this one is an open window on
	struct pull_record *windows; // the first window open on this one
	struct pull_record *prev, *next; // the other windows open on parent
	// The contexts that spend this one's budget (their budget_owner), and
	// this one's place among those of the context whose budget it spends:
	// either may be freed first, and a context kept past its owner must
	// not reach the owner's freed record for its budget.
	struct pull_record *spenders;
	struct pull_record *payer; // whose budget this one spends, when tracked
	struct pull_record *spend_prev, *spend_next;
};
const char pull_record_name[] = "struct ndr_pull";

pull_record *record_of(struct ndr_pull *ndr)
{
	return ndr != nullptr && hpool_get_name(ndr) == pull_record_name ? reinterpret_cast<pull_record *>(ndr)
	                                                                   : nullptr;
}

void adopt(pull_record *parent, pull_record *w)
{
	w->parent = parent;
	w->prev = nullptr;
	w->next = parent->windows;
	if (parent->windows != nullptr) {
		parent->windows->prev = w;
	}
	parent->windows = w;
}

// The windows opened on a window that closes first still see the bytes of
// the one it was opened on: they count there now (or nowhere, once no
// context is left under them).
void close_record(pull_record *w)
{
	pull_record *parent = w->parent;
	if (parent != nullptr) {
		if (w->prev != nullptr) {
			w->prev->next = w->next;
		} else {
			parent->windows = w->next;
		}
		if (w->next != nullptr) {
			w->next->prev = w->prev;
		}
	}
	w->parent = w->prev = w->next = nullptr;
	while (w->windows != nullptr) {
		pull_record *c = w->windows;
		w->windows = c->next;
		c->parent = c->prev = c->next = nullptr;
		if (parent != nullptr) {
			adopt(parent, c);
		}
	}
}

void stop_spending(pull_record *r)
{
	pull_record *payer = r->payer;
	if (payer == nullptr) {
		return;
	}
	if (r->spend_prev != nullptr) {
		r->spend_prev->spend_next = r->spend_next;
	} else {
		payer->spenders = r->spend_next;
	}
	if (r->spend_next != nullptr) {
		r->spend_next->spend_prev = r->spend_prev;
	}
	r->payer = r->spend_prev = r->spend_next = nullptr;
}

// The bytes a window reads went with the context they belonged to: the
// window, and every window opened on it, reads nothing more.
void cut_bytes(pull_record *w)
{
	while (w->windows != nullptr) {
		pull_record *c = w->windows;
		w->windows = c->next;
		c->parent = c->prev = c->next = nullptr;
		cut_bytes(c);
	}
	w->pub.data = nullptr;
	w->pub.data_size = 0;
	w->pub.offset = 0;
}

int release_record(pull_record *r) noexcept
{
	if (r->parent == nullptr) {
		// the bytes under the windows open on r go with r (or were
		// already gone): they may not be read through them any more
		while (r->windows != nullptr) {
			pull_record *c = r->windows;
			r->windows = c->next;
			c->parent = c->prev = c->next = nullptr;
			cut_bytes(c);
		}
	}
	close_record(r);
	stop_spending(r);
	// who spent r's budget now has one of its own that holds nothing, so
	// its next allocation fails with NDR_ERR_ALLOC
	while (r->spenders != nullptr) {
		pull_record *c = r->spenders;
		stop_spending(c);
		c->pub.budget_owner = &c->pub;
		c->pub.budget_left = 0;
		c->pub.compressed_left = 0;
	}
	return 0;
}

} // namespace

struct ndr_pull *pull_new(HPOOL_CTX *mem_ctx)
{
	auto *r = static_cast<pull_record *>(_hpool_zero(mem_ctx, sizeof(pull_record), pull_record_name));
	if (r == nullptr) {
		return nullptr;
	}
	hpool_set_destructor(r, release_record);
	return &r->pub;
}

void pull_window_open(struct ndr_pull *parent, struct ndr_pull *window)
{
	pull_record *p = record_of(parent);
	pull_record *w = record_of(window);
	if (p != nullptr && w != nullptr) {
		adopt(p, w);
	}
}

void pull_window_close(struct ndr_pull *window)
{
	pull_record *w = record_of(window);
	if (w != nullptr) {
		close_record(w);
	}
}

void pull_share_budget(struct ndr_pull *sub, struct ndr_pull *from)
{
	struct ndr_pull *owner = pull_budget_owner(from);
	sub->budget_owner = owner;
	pull_record *s = record_of(sub);
	if (s == nullptr) {
		return;
	}
	stop_spending(s);
	pull_record *o = record_of(owner);
	if (o != nullptr && o != s) {
		s->payer = o;
		s->spend_next = o->spenders;
		if (o->spenders != nullptr) {
			o->spenders->spend_prev = s;
		}
		o->spenders = s;
	}
}

bool pull_has_windows(struct ndr_pull *ndr)
{
	pull_record *r = record_of(ndr);
	return r != nullptr && r->windows != nullptr;
}

enum ndr_err_code pull_fix_mem_ctx(struct ndr_pull *ndr, const char *location)
{
	if (ndr->current_mem_ctx == nullptr) {
		ndr->current_mem_ctx = hpool_new(ndr);
		if (ndr->current_mem_ctx == nullptr) {
			return ndr_pull_error(ndr, NDR_ERR_ALLOC, "_NDR_PULL_FIX_CURRENT_MEM_CTX() failed: %s\n",
			                      location);
		}
	}
	return NDR_ERR_SUCCESS;
}

namespace {

// The allocation of count elements of a pulled target under the current
// memory context, after the size checks; zeroed or not.
void *pull_alloc(struct ndr_pull *ndr, size_t size, uint32_t count, bool zero, const char *name, const char *expr,
                 const char *location, enum ndr_err_code *err)
{
	*err = pull_fix_mem_ctx(ndr, location);
	if (*err != NDR_ERR_SUCCESS) {
		return nullptr;
	}
	*err = pull_array_check(ndr, count, size, 0, location);
	if (*err != NDR_ERR_SUCCESS) {
		return nullptr;
	}
	size = size ? size : 1;
	*err = pull_charge(ndr, (uint64_t)size * count, location);
	if (*err != NDR_ERR_SUCCESS) {
		return nullptr;
	}
	void *p = zero ? _hpool_zero_array(ndr->current_mem_ctx, size, count, name)
	               : _hpool_array(ndr->current_mem_ctx, size, count, name);
	if (p == nullptr) {
		*err = ndr_pull_error(ndr, NDR_ERR_ALLOC, "Alloc %s failed: %s\n", expr, location);
	}
	return p;
}

} // namespace

void *pull_alloc_zero(struct ndr_pull *ndr, size_t size, uint32_t count, const char *name, const char *expr,
                      const char *location, enum ndr_err_code *err)
{
	return pull_alloc(ndr, size, count, true, name, expr, location, err);
}

void *pull_alloc_filled(struct ndr_pull *ndr, uint32_t count, uint32_t filled, const char *name, const char *expr,
                        const char *location, enum ndr_err_code *err)
{
	// a large reply's bytes would otherwise be written twice: zeroes, then data
	bool all_there = filled <= count && ndr->offset <= ndr->data_size && filled <= ndr->data_size - ndr->offset;
	auto *p = static_cast<uint8_t *>(pull_alloc(ndr, 1, count, !all_there, name, expr, location, err));
	if (p != nullptr && all_there) {
		KORVI_BOUND(filled <= count);
		memset(p + filled, 0, count - filled);
	}
	return p;
}

enum ndr_err_code pull_set_offset(struct ndr_pull *ndr, uint32_t ofs)
{
	ndr->offset = ofs;
	if (ndr->offset > ndr->data_size) {
		return ndr_pull_error(ndr, NDR_ERR_BUFSIZE, "ndr_pull_set_offset %u failed", ofs);
	}
	return NDR_ERR_SUCCESS;
}

namespace {

// The name a push context carrying secrets goes by: the same text as any
// push context's, so type checks still pass, but its own address tells the
// marked ones apart without a field in the public struct.
const char secret_push_name[] = "struct ndr_push";

bool carries_secrets(const struct ndr_push *ndr)
{
	return hpool_get_name(ndr) == secret_push_name;
}

int wipe_push_buffer(struct ndr_push *ndr) noexcept
{
	// a buffer stolen from the context (the pushed blob) is its new
	// owner's to wipe
	if (ndr->data != nullptr && hpool_parent(ndr->data) == ndr) {
		korvi::crypto::wipe(ndr->data, ndr->alloc_size);
	}
	return 0;
}

} // namespace

void push_carry_secrets(struct ndr_push *ndr)
{
	ndr->flags |= NDR_FLAG_SECRET;
	if (!carries_secrets(ndr)) {
		hpool_set_name_const(ndr, secret_push_name);
		hpool_set_destructor(ndr, wipe_push_buffer);
	}
}

} // namespace korvi::ndr

using namespace korvi::ndr;

struct ndr_push *ndr_push_init_ctx(HPOOL_CTX *mem_ctx) noexcept
{
	struct ndr_push *ndr = hpool_zero(mem_ctx, struct ndr_push);
	if (ndr == nullptr) {
		return nullptr;
	}
	ndr->alloc_size = 1024;
	ndr->data = hpool_array(ndr, uint8_t, ndr->alloc_size);
	if (ndr->data == nullptr) {
		hpool_free(ndr);
		return nullptr;
	}
	return ndr;
}

DATA_BLOB ndr_push_blob(struct ndr_push *ndr) noexcept
{
	if (ndr->offset > ndr->alloc_size) {
		// a caller moved the offset past the buffer: no bytes stand
		// behind it
		return data_blob_null;
	}
	DATA_BLOB blob = data_blob_const(ndr->data, ndr->offset);
	if (ndr->offset < ndr->alloc_size) {
		ndr->data[ndr->offset] = 0;
	}
	return blob;
}

namespace {

// The push buffer at a new size, its bytes kept; NULL (the old buffer
// untouched) when the allocator refuses.
uint8_t *grow_push_buffer(struct ndr_push *ndr, uint64_t want)
{
	if (!carries_secrets(ndr)) {
		// The old block stays with the push until it goes: a caller's
		// bytes taken from it before a push grew the buffer (a header
		// pushed ahead of them) are still there to be read. The blocks
		// left so grow geometrically, so together they are smaller than
		// the buffer.
		uint8_t *data = hpool_array(ndr, uint8_t, want);
		if (data != nullptr) {
			memcpy(data, ndr->data, ndr->alloc_size);
		}
		return data;
	}
	// a realloc could free the old block with the secrets in it
	uint8_t *data = hpool_array(ndr, uint8_t, want);
	if (data != nullptr) {
		memcpy(data, ndr->data, ndr->alloc_size);
		korvi::crypto::wipe(ndr->data, ndr->alloc_size);
		hpool_free(ndr->data);
	}
	return data;
}

} // namespace

enum ndr_err_code ndr_push_expand(struct ndr_push *ndr, uint32_t extra_size) noexcept
{
	uint32_t size = 0;
	if (__builtin_add_overflow(extra_size, ndr->offset, &size)) {
		return ndr_push_error(ndr, NDR_ERR_BUFSIZE, "Overflow in push_expand to %u", size);
	}
	// After growing, the buffer holds one byte more than was asked for,
	// which ndr_push_blob may set to zero. A caller may have moved the
	// offset past the buffer: it grows to hold the offset too.
	if (ndr->flags & NDR_FLAG_SECRET) {
		push_carry_secrets(ndr);
	}
	if (size < ndr->alloc_size) {
		return NDR_ERR_SUCCESS;
	}
	// geometric growth: a push of n bytes in small steps copies O(n)
	// bytes in all, not O(n^2 / step)
	uint64_t need = (uint64_t)size + 1;
	if (need > UINT32_MAX) {
		return ndr_push_error(ndr, NDR_ERR_BUFSIZE, "Overflow in push_expand to %u", size);
	}
	uint64_t want = (uint64_t)ndr->alloc_size * 2;
	if (want < 1024) {
		want = 1024;
	}
	if (want < need) {
		want = need;
	}
	if (want > need && want >= NDR_ALLOC_LIMIT) {
		// no block reaches the allocator's limit: what is needed may
		// still fit below it where the doubled size would not
		want = need > NDR_ALLOC_LIMIT - 1 ? need : NDR_ALLOC_LIMIT - 1;
	}
	// at most need (below 2^32) or the limit, below it too
	KORVI_BOUND(want <= UINT32_MAX);
	uint8_t *data = grow_push_buffer(ndr, want);
	if (data == nullptr) {
		return ndr_push_error(ndr, NDR_ERR_ALLOC, "Failed to push_expand to %u", (uint32_t)want);
	}
	if (ndr->offset > ndr->alloc_size) {
		// the bytes a moved offset skipped are sent as zeroes, never as
		// what the allocator left there
		memset(data + ndr->alloc_size, 0, ndr->offset - ndr->alloc_size);
	}
	ndr->data = data;
	ndr->alloc_size = (uint32_t)want;
	// want is at least need, the offset plus extra_size plus one
	KORVI_ASSERT((uint64_t)ndr->offset + extra_size < ndr->alloc_size);
	return NDR_ERR_SUCCESS;
}

struct ndr_pull *ndr_pull_init_blob(const DATA_BLOB *blob, HPOOL_CTX *mem_ctx) noexcept
{
	if (blob->length > UINT32_MAX) {
		return nullptr;
	}
	struct ndr_pull *ndr = korvi::ndr::pull_new(mem_ctx);
	if (ndr == nullptr) {
		return nullptr;
	}
	ndr->data = blob->data;
	ndr->data_size = (uint32_t)blob->length;
	ndr->current_mem_ctx = mem_ctx;
	(void)pull_budget_owner(ndr);
	return ndr;
}

enum ndr_err_code ndr_pull_advance(struct ndr_pull *ndr, uint32_t size) noexcept
{
	uint64_t ofs = (uint64_t)ndr->offset + size;
	ndr->offset = ofs > UINT32_MAX ? UINT32_MAX : (uint32_t)ofs;
	if (ofs > ndr->data_size) {
		return ndr_pull_error(ndr, NDR_ERR_BUFSIZE, "ndr_pull_advance by %u failed", size);
	}
	return NDR_ERR_SUCCESS;
}

// The pull context owns its data once ndr_pull_append has copied it; the
// marker is a token keyed by the context itself.
static const uint32_t NDR_DATA_OWNED = 0xFFFFFFFF;

enum ndr_err_code ndr_pull_append(struct ndr_pull *ndr, DATA_BLOB *blob) noexcept
{
	if (blob->length == 0) {
		return NDR_ERR_SUCCESS;
	}
	if (pull_has_windows(ndr)) {
		return ndr_pull_error(ndr, NDR_ERR_SUBCONTEXT, "ndr_pull_append: a sub-context is open on the input");
	}
	(void)pull_budget_owner(ndr); // before the input grows: the new bytes pay below
	uint32_t marker = 0;
	enum ndr_err_code err = ndr_token_retrieve(&ndr->array_size_list, ndr, &marker);
	if (err == NDR_ERR_TOKEN) {
		marker = 0;
	} else if (err != NDR_ERR_SUCCESS) {
		return err;
	}
	bool owned = marker == NDR_DATA_OWNED;
	if (ndr->data_size == 0) {
		if (!owned) {
			ndr->data = nullptr;
		}
		owned = true;
	}
	if (blob->length >= NDR_ALLOC_LIMIT) {
		return ndr_pull_error(ndr, NDR_ERR_ALLOC, "%s", __location__);
	}
	uint64_t total = (uint64_t)ndr->data_size + blob->length;
	if (total >= NDR_ALLOC_LIMIT) {
		return ndr_pull_error(ndr, NDR_ERR_ALLOC, "%s", __location__);
	}
	// The bytes may be the input's own, which growing it can move (an
	// input that is not ours is copied first and stays where it is).
	size_t src_at = 0;
	bool inside = owned && korvi::offset_in(ndr->data, ndr->data_size, blob->data, &src_at);
	uint8_t *buf = const_cast<uint8_t *>(ndr->data);
	if (!owned) {
		buf = (uint8_t *)hpool_memdup(ndr, ndr->data, ndr->data_size);
		if (buf == nullptr) {
			return ndr_pull_error(ndr, NDR_ERR_ALLOC, "%s", __location__);
		}
		ndr->data = buf;
	}
	buf = hpool_realloc_array(ndr, buf, uint8_t, total);
	if (buf == nullptr) {
		return ndr_pull_error(ndr, NDR_ERR_ALLOC, "%s", __location__);
	}
	memmove(buf + ndr->data_size, inside ? buf + src_at : blob->data, blob->length);
	ndr->data = buf;
	ndr->data_size = (uint32_t)total;
	pull_budget_grow(ndr, blob->length);
	return ndr_token_store(ndr, &ndr->array_size_list, ndr, NDR_DATA_OWNED);
}

enum ndr_err_code ndr_pull_pop(struct ndr_pull *ndr) noexcept
{
	// an open sub-context reads the bytes that go (or move) here
	if (pull_has_windows(ndr)) {
		return ndr_pull_error(ndr, NDR_ERR_SUBCONTEXT, "ndr_pull_pop: a sub-context is open on the input");
	}
	if (ndr->relative_base_offset != 0) {
		return ndr_pull_error(ndr, NDR_ERR_RELATIVE, "%s", __location__);
	}
	if (ndr->relative_highest_offset != 0) {
		return ndr_pull_error(ndr, NDR_ERR_RELATIVE, "%s", __location__);
	}
	if (ndr->relative_list != nullptr) {
		return ndr_pull_error(ndr, NDR_ERR_RELATIVE, "%s", __location__);
	}
	if (ndr->relative_base_list != nullptr) {
		return ndr_pull_error(ndr, NDR_ERR_RELATIVE, "%s", __location__);
	}
	// a failed advance, align or set_offset leaves the offset past the
	// input (and a caller may set it so): nothing before it can go
	if (ndr->offset > ndr->data_size) {
		return ndr_pull_error(ndr, NDR_ERR_BUFSIZE, "ndr_pull_pop: offset %u past the data size %u",
		                      ndr->offset, ndr->data_size);
	}
	// whole 8-byte units only, so alignment stays right
	uint32_t skip = ndr->offset & ~7u;
	if (skip == 0) {
		return NDR_ERR_SUCCESS;
	}
	ndr->offset -= skip;
	ndr->data_size -= skip;
	if (ndr_token_peek(&ndr->array_size_list, ndr) != NDR_DATA_OWNED) {
		ndr->data += skip;
		return NDR_ERR_SUCCESS;
	}
	uint8_t *buf = const_cast<uint8_t *>(ndr->data);
	memmove(buf, buf + skip, ndr->data_size);
	if (ndr->data_size == 0) {
		return NDR_ERR_SUCCESS;
	}
	buf = hpool_realloc_array(ndr, buf, uint8_t, ndr->data_size);
	if (buf == nullptr) {
		return ndr_pull_error(ndr, NDR_ERR_ALLOC, "%s", __location__);
	}
	ndr->data = buf;
	return NDR_ERR_SUCCESS;
}

void ndr_set_flags(uint32_t *pflags, uint32_t new_flags) noexcept
{
	if (new_flags & NDR_FLAG_LITTLE_ENDIAN) {
		*pflags &= ~(NDR_FLAG_BIGENDIAN | NDR_FLAG_NDR64);
	}
	if (new_flags & NDR_FLAG_BIGENDIAN) {
		*pflags &= ~(NDR_FLAG_LITTLE_ENDIAN | NDR_FLAG_NDR64);
	}
	if (new_flags & NDR_ALIGN_FLAGS) {
		*pflags &= ~NDR_ALIGN_FLAGS;
	}
	if (new_flags & NDR_FLAG_NO_RELATIVE_REVERSE) {
		*pflags &= ~NDR_FLAG_RELATIVE_REVERSE;
	}
	*pflags |= new_flags;
}

enum ndr_err_code ndr_pull_error(struct ndr_pull *ndr, enum ndr_err_code code, const char *format, ...) noexcept
{
	if ((ndr->flags & NDR_FLAG_INCOMPLETE_BUFFER) && code == NDR_ERR_BUFSIZE) {
		return NDR_ERR_INCOMPLETE_BUFFER;
	}
	va_list ap;
	va_start(ap, format);
	char *s = hpool_vasprintf(nullptr, format, ap);
	va_end(ap);
	if (s == nullptr) {
		return NDR_ERR_ALLOC;
	}
	DEBUG(1, ("ndr_pull_error(%u): %s\n", (unsigned)code, s));
	hpool_free(s);
	return code;
}

enum ndr_err_code ndr_push_error(struct ndr_push *ndr, enum ndr_err_code code, const char *format, ...) noexcept
{
	(void)ndr;
	va_list ap;
	va_start(ap, format);
	char *s = hpool_vasprintf(nullptr, format, ap);
	va_end(ap);
	if (s == nullptr) {
		return NDR_ERR_ALLOC;
	}
	DEBUG(1, ("ndr_push_error(%u): %s\n", (unsigned)code, s));
	hpool_free(s);
	return code;
}

size_t ndr_align_size(uint32_t offset, size_t n) noexcept
{
	if ((offset & (n - 1)) != 0) {
		return n - (offset & (n - 1));
	}
	return 0;
}

enum ndr_err_code ndr_push_align(struct ndr_push *ndr, size_t size) noexcept
{
	if (ndr->flags & NDR_FLAG_NOALIGN) {
		return NDR_ERR_SUCCESS;
	}
	uint32_t n = 0;
	if (!align_code(ndr->flags, size, &n)) {
		return ndr_push_error(ndr, NDR_ERR_BUFSIZE, "Push align %zu", size);
	}
	if (n <= 1) {
		return NDR_ERR_SUCCESS;
	}
	uint32_t pad = align_pad(ndr->offset, n);
	if (pad == 0) {
		return NDR_ERR_SUCCESS;
	}
	return ndr_push_zero(ndr, pad);
}

void ndr_check_padding(struct ndr_pull *ndr, size_t n) noexcept
{
	if (n == 0) {
		return;
	}
	uint64_t end = ((uint64_t)ndr->offset + (n - 1)) & ~(uint64_t)(n - 1);
	if (end > ndr->data_size) {
		end = ndr->data_size;
	}
	bool nonzero = false;
	for (uint64_t i = ndr->offset; i < end; i++) {
		if (ndr->data[i] != 0) {
			nonzero = true;
			break;
		}
	}
	if (!nonzero) {
		return;
	}
	DEBUG(0, ("WARNING: Non-zero padding to %zu: ", n));
	for (uint64_t i = ndr->offset; i < end; i++) {
		DEBUGADD(0, ("%02x ", ndr->data[i]));
	}
	DEBUGADD(0, ("\n"));
}

enum ndr_err_code ndr_pull_align(struct ndr_pull *ndr, size_t size) noexcept
{
	if (!(ndr->flags & NDR_FLAG_NOALIGN)) {
		uint32_t n = 0;
		if (!align_code(ndr->flags, size, &n)) {
			return ndr_pull_error(ndr, NDR_ERR_BUFSIZE, "Pull align %zu", size);
		}
		if (n > 1) {
			if (ndr->flags & NDR_FLAG_PAD_CHECK) {
				ndr_check_padding(ndr, n);
			}
			uint64_t ofs = ((uint64_t)ndr->offset + (n - 1)) & ~(uint64_t)(n - 1);
			if (ofs > ndr->data_size) {
				if (ndr->flags & NDR_FLAG_INCOMPLETE_BUFFER) {
					uint64_t over = ofs - ndr->data_size;
					ndr->relative_highest_offset = over > UINT32_MAX ? UINT32_MAX : (uint32_t)over;
				}
				ndr->offset = ofs > UINT32_MAX ? UINT32_MAX : (uint32_t)ofs;
				return ndr_pull_error(ndr, NDR_ERR_BUFSIZE, "Pull align %zu", size);
			}
			ndr->offset = (uint32_t)ofs;
		}
	}
	if (ndr->offset > ndr->data_size) {
		if (ndr->flags & NDR_FLAG_INCOMPLETE_BUFFER) {
			ndr->relative_highest_offset = ndr->offset - ndr->data_size;
		}
		return ndr_pull_error(ndr, NDR_ERR_BUFSIZE, "Pull align %zu", size);
	}
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_push_union_align(struct ndr_push *ndr, size_t size) noexcept
{
	if (ndr->flags & NDR_FLAG_NDR64) {
		return ndr_push_align(ndr, size);
	}
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_pull_union_align(struct ndr_pull *ndr, size_t size) noexcept
{
	if (ndr->flags & NDR_FLAG_NDR64) {
		return ndr_pull_align(ndr, size);
	}
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_push_trailer_align(struct ndr_push *ndr, size_t size) noexcept
{
	if (ndr->flags & NDR_FLAG_NDR64) {
		return ndr_push_align(ndr, size);
	}
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_pull_trailer_align(struct ndr_pull *ndr, size_t size) noexcept
{
	if (ndr->flags & NDR_FLAG_NDR64) {
		return ndr_pull_align(ndr, size);
	}
	return NDR_ERR_SUCCESS;
}

static enum ndr_err_code push_blob(DATA_BLOB *blob, HPOOL_CTX *mem_ctx, const void *p, ndr_push_flags_fn_t fn,
                                   bool is_union, uint32_t level)
{
	struct ndr_push *ndr = ndr_push_init_ctx(mem_ctx);
	if (ndr == nullptr) {
		return NDR_ERR_ALLOC;
	}
	size_guard sizes;
	enum ndr_err_code err = NDR_ERR_SUCCESS;
	if (is_union) {
		err = ndr_push_set_switch_value(ndr, p, level);
	}
	if (err == NDR_ERR_SUCCESS) {
		err = fn(ndr, NDR_SCALARS | NDR_BUFFERS, p);
	}
	if (err == NDR_ERR_SUCCESS && sizes.failed()) {
		err = NDR_ERR_ALLOC;
	}
	if (err != NDR_ERR_SUCCESS) {
		hpool_free(ndr);
		return err;
	}
	*blob = ndr_push_blob(ndr);
	hpool_steal(mem_ctx, ndr->data);
	hpool_free(ndr);
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_push_struct_blob(DATA_BLOB *blob, HPOOL_CTX *mem_ctx, const void *p,
                                       ndr_push_flags_fn_t fn) noexcept
{
	return push_blob(blob, mem_ctx, p, fn, false, 0);
}

enum ndr_err_code ndr_push_union_blob(DATA_BLOB *blob, HPOOL_CTX *mem_ctx, const void *p, uint32_t level,
                                      ndr_push_flags_fn_t fn) noexcept
{
	return push_blob(blob, mem_ctx, p, fn, true, level);
}

static enum ndr_err_code pull_blob(const DATA_BLOB *blob, HPOOL_CTX *mem_ctx, void *p, ndr_pull_flags_fn_t fn,
                                   bool is_union, uint32_t level, bool all)
{
	struct ndr_pull *ndr = ndr_pull_init_blob(blob, mem_ctx);
	if (ndr == nullptr) {
		return NDR_ERR_ALLOC;
	}
	enum ndr_err_code err = NDR_ERR_SUCCESS;
	if (is_union) {
		err = ndr_pull_set_switch_value(ndr, p, level);
	}
	if (err == NDR_ERR_SUCCESS) {
		err = fn(ndr, NDR_SCALARS | NDR_BUFFERS, p);
	}
	if (err == NDR_ERR_SUCCESS && all) {
		uint32_t highest =
		        ndr->offset > ndr->relative_highest_offset ? ndr->offset : ndr->relative_highest_offset;
		if (highest < ndr->data_size) {
			err = ndr_pull_error(ndr, NDR_ERR_UNREAD_BYTES, "not all bytes consumed ofs[%u] size[%u]",
			                     highest, ndr->data_size);
		}
	}
	hpool_free(ndr);
	return err;
}

enum ndr_err_code ndr_pull_struct_blob(const DATA_BLOB *blob, HPOOL_CTX *mem_ctx, void *p,
                                       ndr_pull_flags_fn_t fn) noexcept
{
	return pull_blob(blob, mem_ctx, p, fn, false, 0, false);
}

enum ndr_err_code ndr_pull_struct_blob_all(const DATA_BLOB *blob, HPOOL_CTX *mem_ctx, void *p,
                                           ndr_pull_flags_fn_t fn) noexcept
{
	return pull_blob(blob, mem_ctx, p, fn, false, 0, true);
}

enum ndr_err_code ndr_pull_union_blob(const DATA_BLOB *blob, HPOOL_CTX *mem_ctx, void *p, uint32_t level,
                                      ndr_pull_flags_fn_t fn) noexcept
{
	return pull_blob(blob, mem_ctx, p, fn, true, level, false);
}

enum ndr_err_code ndr_pull_union_blob_all(const DATA_BLOB *blob, HPOOL_CTX *mem_ctx, void *p, uint32_t level,
                                          ndr_pull_flags_fn_t fn) noexcept
{
	return pull_blob(blob, mem_ctx, p, fn, true, level, true);
}

namespace {
thread_local uint64_t size_failure_count;
thread_local enum ndr_err_code size_failure_code = NDR_ERR_SUCCESS;
}

uint64_t korvi::ndr::size_failures() noexcept
{
	return size_failure_count;
}

enum ndr_err_code korvi::ndr::last_size_failure() noexcept
{
	return size_failure_code;
}

static size_t size_of(const void *p, uint32_t flags, bool is_union, uint32_t level, ndr_push_flags_fn_t push)
{
	// a missing record measures nothing; pushed, it would be dereferenced
	if (p == nullptr || (flags & NDR_FLAG_NO_NDR_SIZE)) {
		return 0;
	}
	struct ndr_push *ndr = ndr_push_init_ctx(nullptr);
	if (ndr == nullptr) {
		size_failure_count++;
		size_failure_code = NDR_ERR_ALLOC;
		return 0;
	}
	ndr->flags |= flags | NDR_FLAG_NO_NDR_SIZE;
	size_t ret = 0;
	enum ndr_err_code err = NDR_ERR_SUCCESS;
	if (is_union) {
		err = ndr_push_set_switch_value(ndr, p, level);
	}
	if (err == NDR_ERR_SUCCESS) {
		err = push(ndr, NDR_SCALARS | NDR_BUFFERS, p);
	}
	if (err == NDR_ERR_SUCCESS) {
		ret = ndr->offset;
	} else {
		size_failure_count++;
		size_failure_code = err;
	}
	hpool_free(ndr);
	return ret;
}

size_t ndr_size_struct(const void *p, uint32_t flags, ndr_push_flags_fn_t push) noexcept
{
	return size_of(p, flags, false, 0, push);
}

size_t ndr_size_union(const void *p, uint32_t flags, uint32_t level, ndr_push_flags_fn_t push) noexcept
{
	return size_of(p, flags, true, level, push);
}

namespace {

struct err_row {
	enum ndr_err_code code;
	const char *text;
};

// codes 16 and 20 have no text of their own
const struct err_row ndr_err_code_strings[] = {
        {NDR_ERR_SUCCESS, "Success"},
        {NDR_ERR_ARRAY_SIZE, "Bad Array Size"},
        {NDR_ERR_BAD_SWITCH, "Bad Switch"},
        {NDR_ERR_OFFSET, "Offset Error"},
        {NDR_ERR_RELATIVE, "Relative Pointer Error"},
        {NDR_ERR_CHARCNV, "Character Conversion Error"},
        {NDR_ERR_LENGTH, "Length Error"},
        {NDR_ERR_SUBCONTEXT, "Subcontext Error"},
        {NDR_ERR_COMPRESSION, "Compression Error"},
        {NDR_ERR_STRING, "String Error"},
        {NDR_ERR_VALIDATE, "Validate Error"},
        {NDR_ERR_BUFSIZE, "Buffer Size Error"},
        {NDR_ERR_ALLOC, "Allocation Error"},
        {NDR_ERR_RANGE, "Range Error"},
        {NDR_ERR_TOKEN, "Token Error"},
        {NDR_ERR_IPV4ADDRESS, "IPv4 Address Error"},
        {NDR_ERR_INVALID_POINTER, "Invalid Pointer"},
        {NDR_ERR_UNREAD_BYTES, "Unread Bytes"},
        {NDR_ERR_NDR64, "NDR64 assertion error"},
        {NDR_ERR_INCOMPLETE_BUFFER, "Incomplete Buffer"},
        {NDR_ERR_SUCCESS, nullptr},
};

} // namespace

const char *ndr_map_error2string(enum ndr_err_code ndr_err) noexcept
{
	if (!korvi::enum_in(ndr_err, NDR_ERR_SUCCESS, NDR_ERR_INCOMPLETE_BUFFER)) {
		return "Unknown error";
	}
	for (const struct err_row *r = ndr_err_code_strings; r->text != nullptr; r++) {
		if (r->code == ndr_err) {
			return r->text;
		}
	}
	return "Unknown error";
}

NTSTATUS ndr_map_error2ntstatus(enum ndr_err_code ndr_err) noexcept
{
	if (!korvi::enum_in(ndr_err, NDR_ERR_SUCCESS, NDR_ERR_INCOMPLETE_BUFFER)) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	switch (ndr_err) {
	case NDR_ERR_SUCCESS:
		return NT_STATUS_OK;
	case NDR_ERR_BUFSIZE:
		return NT_STATUS_BUFFER_TOO_SMALL;
	case NDR_ERR_TOKEN:
		return NT_STATUS_INTERNAL_ERROR;
	case NDR_ERR_ALLOC:
		return NT_STATUS_NO_MEMORY;
	case NDR_ERR_ARRAY_SIZE:
		return NT_STATUS_ARRAY_BOUNDS_EXCEEDED;
	case NDR_ERR_INVALID_POINTER:
		return NT_STATUS_INVALID_PARAMETER_MIX;
	case NDR_ERR_UNREAD_BYTES:
		return NT_STATUS_PORT_MESSAGE_TOO_LONG;
	default:
		break;
	}
	return NT_STATUS_INVALID_PARAMETER;
}

int ndr_map_error2errno(enum ndr_err_code ndr_err) noexcept
{
	if (!korvi::enum_in(ndr_err, NDR_ERR_SUCCESS, NDR_ERR_INCOMPLETE_BUFFER)) {
		return EINVAL;
	}
	switch (ndr_err) {
	case NDR_ERR_SUCCESS:
		return 0;
	case NDR_ERR_BUFSIZE:
		return ENOSPC;
	case NDR_ERR_TOKEN:
		return EINVAL;
	case NDR_ERR_ALLOC:
		return ENOMEM;
	case NDR_ERR_ARRAY_SIZE:
		return EMSGSIZE;
	case NDR_ERR_INVALID_POINTER:
		return EINVAL;
	case NDR_ERR_UNREAD_BYTES:
		return EOVERFLOW;
	default:
		break;
	}
	return EINVAL;
}

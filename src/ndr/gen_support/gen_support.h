// Small helpers that generated marshalling code calls besides the engine.
#pragma once

#include "os/wrap.h"

#include "ndr/ndr_gen.h"
#include "ndr/size_guard.h"
#include "os/narrow.h"

#include <type_traits>
#include <utility>

namespace korvi::ndr::gen {

// Forgets the conformant size and varying length pulled for one array once
// the array is complete, so that a long array of records does not leave
// two tokens per element behind (each later lookup would walk past them).
void drop_array_tokens(struct ndr_pull *ndr, const void *key);

} // namespace korvi::ndr::gen


namespace korvi::ndr::gen {

// A computed [value()] member goes out only when its field holds it: cut to
// the field's width, a count or length would no longer describe the bytes
// it stands for, and the peer would read the rest of the record from the
// wrong place. Enumerators compare by their value; what is no integer
// (a pointer tested for presence) has nothing to cut.
template <typename Field, typename V>
constexpr bool value_fits(V v)
{
	if constexpr (std::is_enum_v<V>) {
		return korvi::fits<Field>(+static_cast<std::underlying_type_t<V>>(v));
	} else if constexpr (std::is_integral_v<V>) {
		return korvi::fits<Field>(+v);
	} else {
		return true;
	}
}

// The same in a push: the push a size function runs to measure a record
// (NDR_FLAG_NO_NDR_SIZE) reads every nested size as 0, so a length computed
// as a size minus its header wraps there; its bytes go nowhere and only
// their count is kept, so nothing is refused inside it. The real push
// checks the real value.
template <typename Field, typename V>
constexpr bool value_fits(const struct ndr_push *ndr, V v)
{
	return (ndr->flags & NDR_FLAG_NO_NDR_SIZE) != 0 || value_fits<Field>(v);
}

// The print of a computed [value()] member under NDR_FLAG_PRINT_SET_VALUES
// shows what the push would send: the value in its field, or, where the
// field cannot hold it (the push refuses it), the whole value marked so,
// never its low bits passed off as what goes out.
template <typename Field, typename V, typename Print>
void print_value(struct ndr_print *ndr, const char *name, V v, Print print) noexcept
{
	Field f;
	if (korvi::narrow_to(+v, &f)) {
		print(ndr, name, f);
	} else if constexpr (std::is_signed_v<decltype(+v)>) {
		ndr->print(ndr, "%-25s: %lld (does not fit the field)", name, (long long)v);
	} else {
		ndr->print(ndr, "%-25s: %llu (does not fit the field)", name, (unsigned long long)v);
	}
}

// The error of a computed value that does not fit. A size measured for it
// that failed (the record cannot be pushed: a bad level, no memory) leaves
// the value meaningless; the push reports that failure, as it would have
// reached it further on, rather than a range.
enum ndr_err_code value_out_of_range(struct ndr_push *ndr, const korvi::ndr::size_guard &sizes) noexcept;

} // namespace korvi::ndr::gen

namespace korvi::ndr::gen {

// Marks a string pointer whose referent id was read but whose characters
// come in the buffers pass: the string needs no placeholder chunk of its
// own, since the pull replaces the pointer with the converted text. It is
// a valid empty string should a failed pull leave it behind.
extern const char pending_string[1];
// The same for a relative list of strings: an empty list.
extern const char *const pending_string_list[1];

} // namespace korvi::ndr::gen

namespace korvi::ndr::gen {

// Inline pulls of the integers that dominate records. The common case (a
// little-endian stream, alignment on, no padding check, the bytes present)
// is read in place; every other case, errors included, goes to the engine
// routine, so the result is always the engine's.
template <typename T, unsigned W>
inline bool pull_fast(struct ndr_pull *ndr, T *v)
{
	uint32_t f = ndr->flags;
	if ((f & (NDR_FLAG_NOALIGN | NDR_FLAG_PAD_CHECK)) || is_bigendian(f)) [[unlikely]] {
		return false;
	}
	uint64_t ofs = ((uint64_t)ndr->offset + (W - 1)) & ~(uint64_t)(W - 1);
	uint64_t end = ofs + W;
	if (end > ndr->data_size) [[unlikely]] {
		return false;
	}
	memcpy(v, ndr->data + ofs, W);
	KORVI_BOUND(end <= ndr->data_size); // the branch above returned otherwise
	ndr->offset = (uint32_t)end;
	return true;
}

inline enum ndr_err_code pull_uint32(struct ndr_pull *ndr, int ndr_flags, uint32_t *v)
{
	if (ndr_flags == NDR_SCALARS && pull_fast<uint32_t, 4>(ndr, v)) [[likely]] {
		return NDR_ERR_SUCCESS;
	}
	return ndr_pull_uint32(ndr, ndr_flags, v);
}

inline enum ndr_err_code pull_uint16(struct ndr_pull *ndr, int ndr_flags, uint16_t *v)
{
	if (ndr_flags == NDR_SCALARS && pull_fast<uint16_t, 2>(ndr, v)) [[likely]] {
		return NDR_ERR_SUCCESS;
	}
	return ndr_pull_uint16(ndr, ndr_flags, v);
}

inline enum ndr_err_code pull_uint3264(struct ndr_pull *ndr, int ndr_flags, uint32_t *v)
{
	if (ndr_flags == NDR_SCALARS && !(ndr->flags & NDR_FLAG_NDR64) && pull_fast<uint32_t, 4>(ndr, v)) [[likely]] {
		return NDR_ERR_SUCCESS;
	}
	return ndr_pull_uint3264(ndr, ndr_flags, v);
}

// Alignment and fixed runs of bytes, inline the same way: the common case
// (alignment on, no padding check, NDR, the bytes present) in place, any
// other to the engine.
inline enum ndr_err_code pull_align(struct ndr_pull *ndr, size_t size)
{
	uint32_t f = ndr->flags;
	if (!(f & (NDR_FLAG_NOALIGN | NDR_FLAG_PAD_CHECK | NDR_FLAG_NDR64)) && (size == 2 || size == 4 || size == 5))
	        [[likely]] {
		uint64_t n = size == 5 ? 4 : size;
		uint64_t ofs = ((uint64_t)ndr->offset + (n - 1)) & ~(n - 1);
		if (ofs <= ndr->data_size) [[likely]] {
			ndr->offset = (uint32_t)ofs;
			return NDR_ERR_SUCCESS;
		}
	}
	return ndr_pull_align(ndr, size);
}

inline enum ndr_err_code pull_trailer_align(struct ndr_pull *ndr, size_t size)
{
	if (!(ndr->flags & NDR_FLAG_NDR64)) [[likely]] {
		return NDR_ERR_SUCCESS;
	}
	return ndr_pull_align(ndr, size);
}

inline enum ndr_err_code pull_array_uint8(struct ndr_pull *ndr, int ndr_flags, uint8_t *data, uint32_t n)
{
	if (ndr_flags == NDR_SCALARS && ndr->offset <= ndr->data_size && n <= ndr->data_size - ndr->offset) [[likely]] {
		if (n != 0) {
			memcpy(data, ndr->data + ndr->offset, n);
		}
		ndr->offset += n;
		return NDR_ERR_SUCCESS;
	}
	return ndr_pull_array_uint8(ndr, ndr_flags, data, n);
}

inline enum ndr_err_code pull_generic_ptr(struct ndr_pull *ndr, uint32_t *v)
{
	if (!(ndr->flags & NDR_FLAG_NDR64) && pull_fast<uint32_t, 4>(ndr, v)) [[likely]] {
		if (*v != 0) {
			// a tally only, which a caller may have set anywhere
			ndr->ptr_count = korvi::wrap_add<uint32_t>(ndr->ptr_count, 1);
		}
		return NDR_ERR_SUCCESS;
	}
	return ndr_pull_generic_ptr(ndr, v);
}

} // namespace korvi::ndr::gen

namespace korvi::ndr::gen {

// An element-flags bit that only generated records ending in a conformant
// array honour: the enclosing record has already written (or read) the
// array's size at its own start, so the nested record must not do it
// again. It never reaches the engine's flag checks.
constexpr int CONFORMANCE_DONE = 0x4000;

// A varying array is allocated for its size but only its length comes on
// the wire, so the size alone could make a few bytes of input allocate a
// quarter gigabyte. The allocation (size x elem_size bytes) must stay
// within VARYING_BUDGET_FLOOR bytes or VARYING_BUDGET_FACTOR times the
// bytes left in the stream, whichever is larger; beyond that the pull
// fails with NDR_ERR_ALLOC before allocating.
constexpr uint64_t VARYING_BUDGET_FLOOR = 1u << 20;
constexpr uint64_t VARYING_BUDGET_FACTOR = 8;
enum ndr_err_code pull_varying_budget(struct ndr_pull *ndr, uint32_t size, uint32_t length, size_t elem_size);

// The out storage a request sizes (an array of count elements that the
// reply fills) is room for the reply, not memory the request's own bytes
// pay for: a small request may rightly ask for a large reply. The room a
// call's requests may make is bounded by what one reply can carry:
// NDR_PULL_REPLY_ROOM wire bytes (the largest reply a pipe accepts) over
// all its out arrays, each element taking at least min_wire of them. Within
// it the pull's budget grows by the storage (so the allocation that follows
// is paid); past it the pull fails with NDR_ERR_ALLOC. *room is the call's
// wire room left, NDR_PULL_REPLY_ROOM at the start of the request.
enum ndr_err_code pull_reply_room(struct ndr_pull *ndr, uint64_t *room, uint32_t count, size_t elem_size,
                                  uint32_t min_wire);

} // namespace korvi::ndr::gen

namespace korvi::ndr::gen {

// Full pointers that repeat a target. The engine hands out the ids; these
// remember which targets have gone out (push) or come in (pull) in one
// context, so that a target travels once, at the first pointer the
// buffers pass meets, and every later pointer with its id shares it.
//
// Push: *first is true for the first pointer to p; the caller writes the
// target only then.
enum ndr_err_code full_ptr_claim(struct ndr_push *ndr, const void *p, bool *first);

// Pull, scalars pass: *p is the target already made for id, or NULL.
// Targets are remembered with their type's name; an id that comes back
// for a pointer of another type fails with NDR_ERR_INVALID_POINTER.
enum ndr_err_code full_ptr_find(struct ndr_pull *ndr, uint32_t id, const char *type, void **p);
enum ndr_err_code full_ptr_remember(struct ndr_pull *ndr, uint32_t id, const char *type, void *p);

// Pull, buffers pass: *first is true when p's contents are still to be
// read; full_ptr_done marks them complete. Meeting p again while it is
// being read is a pointer cycle, which fails with NDR_ERR_INVALID_POINTER:
// the record would point into itself and every walk over it (print, copy)
// would never end.
enum ndr_err_code full_ptr_claim(struct ndr_pull *ndr, const void *p, bool *first);
void full_ptr_done(struct ndr_pull *ndr, const void *p);

template <typename T>
inline enum ndr_err_code full_ptr_find(struct ndr_pull *ndr, uint32_t id, const char *type, T **var)
{
	void *p = nullptr;
	NDR_CHECK(full_ptr_find(ndr, id, type, &p));
	*var = static_cast<T *>(p);
	return NDR_ERR_SUCCESS;
}

} // namespace korvi::ndr::gen

// Compressed sub-contexts. Generated code calls these engine routines; they
// run MSZIP and XPRESS (default_compression_ops) unless another table is
// installed with korvi::ndr::set_compression_ops. With none installed a compressed sub-context
// fails with NDR_ERR_COMPRESSION (the end of a pull, which only follows a
// successful start, succeeds).
namespace korvi::ndr {
struct compression_ops {
	enum ndr_err_code (*pull_start)(struct ndr_pull *subndr, struct ndr_pull **comndr, int compression_alg,
	                                ssize_t decompressed_len);
	enum ndr_err_code (*pull_end)(struct ndr_pull *subndr, struct ndr_pull *comndr, int compression_alg,
	                              ssize_t decompressed_len);
	enum ndr_err_code (*push_start)(struct ndr_push *subndr, struct ndr_push **uncomndr, int compression_alg,
	                                ssize_t decompressed_len);
	enum ndr_err_code (*push_end)(struct ndr_push *subndr, struct ndr_push *uncomndr, int compression_alg,
	                              ssize_t decompressed_len);
};
// Copies the table; null uninstalls.
void set_compression_ops(const compression_ops *ops) noexcept;
// MSZIP (2) and XPRESS (3), the table installed from the start.
const compression_ops *default_compression_ops() noexcept;
} // namespace korvi::ndr

#include <korvi/ndr_compression.h>

#include <type_traits>

// NDR_PULL_ALLOC and NDR_PULL_ALLOC_N for targets named by an expression
// that is not a plain member (*r->out.x, r->a[i]): the same allocation and
// messages, with the pointer type taken without the reference.
#define KORVI_GEN_PULL_ALLOC_N(ndr, s, n)                                                                              \
	do {                                                                                                           \
		enum ndr_err_code ndr_alloc_err_ = NDR_ERR_SUCCESS;                                                    \
		(s) = static_cast<std::remove_reference_t<decltype(s)>>(                                               \
		        korvi::ndr::pull_alloc_zero((ndr), sizeof(*(s)), (n), #s, #s, __location__, &ndr_alloc_err_)); \
		if (!(s)) {                                                                                            \
			return ndr_alloc_err_;                                                                         \
		}                                                                                                      \
	} while (0)
#define KORVI_GEN_PULL_ALLOC(ndr, s) KORVI_GEN_PULL_ALLOC_N(ndr, s, 1)
#define KORVI_GEN_PULL_ALLOC_N_FILLED(ndr, s, n, filled)                                                             \
	do {                                                                                                         \
		static_assert(sizeof(*(s)) == 1, "byte arrays only");                                                \
		enum ndr_err_code ndr_alloc_err_ = NDR_ERR_SUCCESS;                                                  \
		(s) = static_cast<std::remove_reference_t<decltype(s)>>(                                             \
		        korvi::ndr::pull_alloc_filled((ndr), (n), (filled), #s, #s, __location__, &ndr_alloc_err_)); \
		if (!(s)) {                                                                                          \
			return ndr_alloc_err_;                                                                       \
		}                                                                                                    \
	} while (0)

struct nbt_name;

// The WINS replication name form bound to a name record held by value: the
// pulled name and scope go under the current memory context. Bound by
// name from idl/wrepl.idl.
enum ndr_err_code ndr_push_wrepl_name_inline(struct ndr_push *ndr, int ndr_flags, const struct nbt_name *r) noexcept;
enum ndr_err_code ndr_pull_wrepl_name_inline(struct ndr_pull *ndr, int ndr_flags, struct nbt_name *r) noexcept;
void ndr_print_wrepl_name_inline(struct ndr_print *ndr, const char *name, const struct nbt_name *r) noexcept;

namespace korvi::ndr::gen {

// The checks of a pulled array's size and length against the count its
// record holds, compared by value: a count held signed or wider than the
// wire's 32 bits (an int32 count a peer sends as -1) that no wire size can
// equal is a bad size, never the size of its low bits.
template <typename V>
inline enum ndr_err_code check_array_size(struct ndr_pull *ndr, const void *p, V count)
{
	uint32_t n;
	if (!korvi::narrow_to(+count, &n)) {
		return ndr_pull_error(ndr, NDR_ERR_ARRAY_SIZE, "Bad array size - got %u expected a count out of range\n",
		                      ndr_get_array_size(ndr, p));
	}
	return ndr_check_array_size(ndr, p, n);
}

template <typename V>
inline enum ndr_err_code check_array_length(struct ndr_pull *ndr, const void *p, V count)
{
	uint32_t n;
	if (!korvi::narrow_to(+count, &n)) {
		return ndr_pull_error(ndr, NDR_ERR_ARRAY_SIZE, "Bad array length - got %u expected a count out of range\n",
		                      ndr_get_array_length(ndr, p));
	}
	return ndr_check_array_length(ndr, p, n);
}

// An enumeration's value as its base integer, for the checked narrowing to
// a wire field narrower than that base.
template <typename E>
constexpr auto enum_value(E e) noexcept
{
	return static_cast<std::underlying_type_t<E>>(e);
}

} // namespace korvi::ndr::gen

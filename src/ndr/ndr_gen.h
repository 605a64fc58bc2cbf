// Engine internals shared by the engine's own files, the hand-written
// marshallers and generated marshalling code ("ndr/ndr_gen.h").
#pragma once

#include <korvi/debug.h>
#include <korvi/ndr.h>

#include "os/assert.h"
#include "os/narrow.h"

#include <cstdint>
#include <cstring>

// The allocator refuses one chunk of this many bytes or more; pulls check
// their sizes against it before they allocate anything.
#define NDR_ALLOC_LIMIT 0x10000000u

// The reply room a request's out storage may take, in wire bytes: the
// largest reply a pipe accepts (RPC_MAX_REPLY_SIZE, 15 MiB).
#define NDR_PULL_REPLY_ROOM 0xF00000u

// A push of secrets (passwords, hashes, keys): no public flag uses this
// bit and the string routines ignore it. Sub-contexts and the scratch
// pushes that measure or size a record inherit it with the flags.
#define NDR_FLAG_SECRET 0x4000u

namespace korvi::ndr {

// Bounds check for n bytes at the pull offset ("Pull bytes %u (%s)"); records
// the missing count under NDR_FLAG_INCOMPLETE_BUFFER.
enum ndr_err_code pull_need_bytes(struct ndr_pull *ndr, uint32_t n, const char *location);

// Everything a pull of count elements must check before allocating them:
// count x mem_size bytes below the allocator limit (else NDR_ERR_ALLOC), and
// count x min_wire_size bytes still present in the input (else
// NDR_ERR_BUFSIZE). min_wire_size 0 means elements that take no input bytes;
// they are capped at the allocator limit only.
enum ndr_err_code pull_array_check(struct ndr_pull *ndr, uint32_t count, size_t mem_size, uint32_t min_wire_size,
                                   const char *location);

// The context that keeps ndr's allocation budget (ndr itself, given its
// budget from its input, when nothing set one).
struct ndr_pull *pull_budget_owner(struct ndr_pull *ndr);

// The refusal of pull_charge: NDR_ERR_ALLOC with a message naming location.
enum ndr_err_code pull_over_budget(struct ndr_pull *ndr, uint64_t cost, const char *location);

// Takes an allocation of bytes (plus one block's header) from the pull's
// budget, before it is made: NDR_ERR_ALLOC, and nothing taken, when the
// budget cannot pay for it.
inline enum ndr_err_code pull_charge(struct ndr_pull *ndr, uint64_t bytes, const char *location)
{
	struct ndr_pull *owner = ndr->budget_owner;
	uint64_t cost = bytes + NDR_PULL_BLOCK_COST;
	if (owner != nullptr && cost <= owner->budget_left) {
		owner->budget_left -= cost;
		return NDR_ERR_SUCCESS;
	}
	return pull_over_budget(ndr, cost, location);
}

// A context opened from another (a sub-context, a string's entries) spends
// the budget of the one it came from. Between contexts the library made,
// the owner's release leaves sub a budget of its own that holds nothing.
void pull_share_budget(struct ndr_pull *sub, struct ndr_pull *from);

// Adds the budget that n more input bytes bring.
void pull_budget_grow(struct ndr_pull *ndr, uint64_t n);

// A new zeroed pull context under mem_ctx that can keep count of the
// windows (sub-contexts) opened on it; NULL when out of memory.
struct ndr_pull *pull_new(HPOOL_CTX *mem_ctx);
// window is now a window on parent's bytes, until pull_window_close or its
// release (a parent released first forgets it).
void pull_window_open(struct ndr_pull *parent, struct ndr_pull *window);
void pull_window_close(struct ndr_pull *window);
// Whether a window is open on ndr's bytes, which may then neither move nor go.
bool pull_has_windows(struct ndr_pull *ndr);

// Makes sure current_mem_ctx is set (a new context under the pull context
// when it is not).
enum ndr_err_code pull_fix_mem_ctx(struct ndr_pull *ndr, const char *location);

// A zero-filled chunk of count x size bytes under current_mem_ctx, after the
// checks of pull_array_check with min_wire_size 0. NULL with *err set.
// A byte array of count elements whose first `filled` bytes the very next
// pull overwrites from the wire: only the rest is zeroed. When those bytes
// are not all there (the pull would fail half-way) the whole array is zeroed.
void *pull_alloc_filled(struct ndr_pull *ndr, uint32_t count, uint32_t filled, const char *name, const char *expr,
                        const char *location, enum ndr_err_code *err);
void *pull_alloc_zero(struct ndr_pull *ndr, size_t size, uint32_t count, const char *name, const char *expr,
                      const char *location, enum ndr_err_code *err);

// The conformant size, offset and varying length of a [string] array, read
// into the caller's variables instead of the token lists (for strings whose
// counts nothing else looks up). A non-zero offset fails exactly as in
// ndr_pull_array_length ("non-zero array offset %u\n"); on that failure the
// offset is left just after the offset field, as the long form leaves it.
enum ndr_err_code pull_string_counts(struct ndr_pull *ndr, uint32_t *size, uint32_t *length);

// Marks the text being printed as incomplete: a routine that cannot make a
// piece of its line (for want of memory) calls this, and a print into a
// string then returns NULL rather than a text with a gap. Does nothing for
// the other print destinations.
void print_lost(struct ndr_print *ndr);

// Marks ndr as carrying secrets (sets NDR_FLAG_SECRET). From then on, for
// the context's whole life, its buffer grows into a new block and the old
// one is wiped before it is freed, and the buffer is wiped when it goes with
// the context (not once stolen from it). A context that merely inherits the
// flag is marked by its first write. Cannot fail.
void push_carry_secrets(struct ndr_push *ndr);

// The placeholder of a push's relative pointer to target, noted with the
// relative base in force (NDR_ERR_ALLOC when out of memory), and taken
// back (NDR_ERR_TOKEN when there is none) when the target is written:
// the latest one of the target noted under the base in force then, so
// records that share a target each get their own placeholder patched.
enum ndr_err_code relative_token_store(struct ndr_push *ndr, const void *target, uint32_t placeholder);
enum ndr_err_code relative_token_take(struct ndr_push *ndr, const void *target, uint32_t *placeholder);

// The most one token of a list takes, its share of the list's index
// included (bytes, allocator headers not counted but for the index's).
constexpr size_t token_max_bytes = 192;

// Moves the pull offset with a bounds check ("ndr_pull_set_offset %u failed").
enum ndr_err_code pull_set_offset(struct ndr_pull *ndr, uint32_t ofs);

// Byte order of a context.
inline bool is_bigendian(uint32_t flags)
{
	return (flags & NDR_FLAG_BIGENDIAN) && !(flags & NDR_FLAG_LITTLE_ENDIAN);
}

// The alignment a size code asks for (5 and 3 follow NDR64), into *n;
// false for a size no 32-bit offset can be aligned to.
inline bool align_code(uint32_t flags, size_t size, uint32_t *n)
{
	if (size == 5) {
		*n = (flags & NDR_FLAG_NDR64) ? 8 : 4;
		return true;
	}
	if (size == 3) {
		*n = (flags & NDR_FLAG_NDR64) ? 4 : 2;
		return true;
	}
	return korvi::narrow_to(size, n);
}

// A size a push measured (ndr_size_struct, ndr_size_union and the
// generated ndr_size_* over them): the offset the measuring push reached,
// so in 32 bits.
inline uint32_t measured_size(size_t n)
{
	KORVI_BOUND(n <= UINT32_MAX);
	return (uint32_t)n;
}

// The padding from offset up to the next multiple of n, a power of two:
// less than n, so it stays in the offset's 32 bits.
constexpr uint32_t align_pad(uint32_t offset, uint32_t n)
{
	if (n == 0 || (offset & (n - 1)) == 0) {
		return 0;
	}
	return n - (offset & (n - 1));
}

// The relative-data alignment chosen by NOALIGN/ALIGN2/ALIGN4/ALIGN8.
inline uint32_t relative_alignment(uint32_t flags)
{
	if (flags & NDR_FLAG_NOALIGN) {
		return 1;
	}
	if (flags & NDR_FLAG_ALIGN2) {
		return 2;
	}
	if (flags & NDR_FLAG_ALIGN4) {
		return 4;
	}
	if (flags & NDR_FLAG_ALIGN8) {
		return 8;
	}
	return 1;
}

} // namespace korvi::ndr

#define NDR_PULL_NEED_BYTES(ndr, n) NDR_CHECK(korvi::ndr::pull_need_bytes((ndr), (n), __location__))

// Before an allocation of n bytes that no NDR_PULL_ALLOC* makes (a grown
// list, a copied text): takes it from the pull's budget.
#define NDR_PULL_CHARGE(ndr, n) NDR_CHECK(korvi::ndr::pull_charge((ndr), (n), __location__))

#define NDR_PUSH_CHECK_FLAGS(ndr, ndr_flags)                                                              \
	do {                                                                                              \
		if ((ndr_flags) & ~(NDR_SCALARS | NDR_BUFFERS)) {                                         \
			return ndr_push_error((ndr), NDR_ERR_FLAGS, "Invalid push struct ndr_flags 0x%x", \
			                      (unsigned)(ndr_flags));                                     \
		}                                                                                         \
	} while (0)

#define NDR_PULL_CHECK_FLAGS(ndr, ndr_flags)                                                              \
	do {                                                                                              \
		if ((ndr_flags) & ~(NDR_SCALARS | NDR_BUFFERS)) {                                         \
			return ndr_pull_error((ndr), NDR_ERR_FLAGS, "Invalid pull struct ndr_flags 0x%x", \
			                      (unsigned)(ndr_flags));                                     \
		}                                                                                         \
	} while (0)

#define NDR_PUSH_CHECK_FN_FLAGS(ndr, flags)                                                                           \
	do {                                                                                                          \
		if ((flags) & ~(NDR_IN | NDR_OUT | NDR_SET_VALUES)) {                                                 \
			return ndr_push_error((ndr), NDR_ERR_FLAGS, "Invalid fn push flags 0x%x", (unsigned)(flags)); \
		}                                                                                                     \
	} while (0)

#define NDR_PULL_CHECK_FN_FLAGS(ndr, flags)                                                                           \
	do {                                                                                                          \
		if ((flags) & ~(NDR_IN | NDR_OUT | NDR_SET_VALUES)) {                                                 \
			return ndr_pull_error((ndr), NDR_ERR_FLAGS, "Invalid fn pull flags 0x%x", (unsigned)(flags)); \
		}                                                                                                     \
	} while (0)

#define NDR_PULL_GET_MEM_CTX(ndr) ((ndr)->current_mem_ctx)

#define NDR_PULL_SET_MEM_CTX(ndr, mem_ctx)                                                                             \
	do {                                                                                                           \
		if (!(mem_ctx)) {                                                                                      \
			return ndr_pull_error((ndr), NDR_ERR_ALLOC, "NDR_PULL_SET_MEM_CTX(NULL): %s\n", __location__); \
		}                                                                                                      \
		(ndr)->current_mem_ctx = (HPOOL_CTX *)(mem_ctx);                                                       \
	} while (0)

#define NDR_PULL_FIX_CURRENT_MEM_CTX(ndr) NDR_CHECK(korvi::ndr::pull_fix_mem_ctx((ndr), __location__))

// s = one zeroed object of s's type under current_mem_ctx
#define NDR_PULL_ALLOC(ndr, s)                                                                                       \
	do {                                                                                                         \
		enum ndr_err_code ndr_alloc_err_ = NDR_ERR_SUCCESS;                                                  \
		(s) = static_cast<decltype(s)>(                                                                      \
		        korvi::ndr::pull_alloc_zero((ndr), sizeof(*(s)), 1, #s, #s, __location__, &ndr_alloc_err_)); \
		if (!(s)) {                                                                                          \
			return ndr_alloc_err_;                                                                       \
		}                                                                                                    \
	} while (0)

// s = n zeroed elements under current_mem_ctx (size checked first)
#define NDR_PULL_ALLOC_N(ndr, s, n)                                                                                    \
	do {                                                                                                           \
		enum ndr_err_code ndr_alloc_err_ = NDR_ERR_SUCCESS;                                                    \
		(s) = static_cast<decltype(s)>(                                                                        \
		        korvi::ndr::pull_alloc_zero((ndr), sizeof(*(s)), (n), #s, #s, __location__, &ndr_alloc_err_)); \
		if (!(s)) {                                                                                            \
			return ndr_alloc_err_;                                                                         \
		}                                                                                                      \
	} while (0)

// s = n bytes of which the next pull fills the first `filled`; the rest zeroed
#define NDR_PULL_ALLOC_N_FILLED(ndr, s, n, filled)                                                                   \
	do {                                                                                                         \
		static_assert(sizeof(*(s)) == 1, "byte arrays only");                                                \
		enum ndr_err_code ndr_alloc_err_ = NDR_ERR_SUCCESS;                                                  \
		(s) = static_cast<decltype(s)>(                                                                      \
		        korvi::ndr::pull_alloc_filled((ndr), (n), (filled), #s, #s, __location__, &ndr_alloc_err_)); \
		if (!(s)) {                                                                                          \
			return ndr_alloc_err_;                                                                       \
		}                                                                                                    \
	} while (0)

// Before allocating n elements whose wire form takes at least min_wire bytes.
#define NDR_PULL_ARRAY_CHECK(ndr, n, mem_size, min_wire) \
	NDR_CHECK(korvi::ndr::pull_array_check((ndr), (n), (mem_size), (min_wire), __location__))

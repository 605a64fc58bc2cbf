// The exporter binding lists of DCOM.
//
// A binding list has no usable count on the wire: bindings follow one
// another, each recognised by a non-zero first word, until a zero word.
// The counts that precede a dual list (total units and the unit offset of
// the security bindings) are ignored when reading, since peers disagree on
// them, and computed from the lists when writing, so what we write any
// reader accepts.
#include "ndr/ndr_orpc_int.h"

#include "ndr/ndr_gen.h"

#include <cstdio>
#include <cstring>

namespace {

// Bindings never carry padding, whatever the surrounding stream does.
struct noalign_scope {
	// Points at the stream's own flag word, so the destructor puts the caller's flags back on
	// early error returns as well.
	uint32_t *flags;
	uint32_t saved;
	// The old flags are copied in the initialiser list, before the body changes them.
	explicit noalign_scope(uint32_t *f) : flags(f), saved(*f) { ndr_set_flags(flags, NDR_FLAG_NOALIGN); }
	~noalign_scope() { *flags = saved; }
	noalign_scope(const noalign_scope &) = delete;
	noalign_scope &operator=(const noalign_scope &) = delete;
};

// Peeks at the next word to tell a binding from the terminator, then steps back so that pull_one
// reads the binding whole. The result is a NULL-terminated array, which list_units, push_list and
// print_list walk without a count.
template <typename T, enum ndr_err_code (*pull_one)(struct ndr_pull *, int, T *)>
enum ndr_err_code pull_list(struct ndr_pull *ndr, int ndr_flags, T ***list)
{
	NDR_PULL_FIX_CURRENT_MEM_CTX(ndr);
	*list = NULL;
	uint32_t count = 0;
	uint32_t capacity = 0;
	for (;;) {
		uint16_t first;
		NDR_CHECK(ndr_pull_uint16(ndr, NDR_SCALARS, &first));
		// The slot after the last binding is already NULL here, so nothing is left to write. A
		// zero word on the first pass goes on instead, to get an array first.
		if (first == 0 && *list != NULL) {
			return NDR_ERR_SUCCESS;
		}
		// geometric growth with room for the terminator; every binding
		// takes at least four bytes, so the list never outgrows the input
		if (count + 1 >= capacity) {
			// The first pass makes 4 slots. With 3 bindings stored, 3 + 1 reaches 4 and the array
			// doubles to 8, so a NULL slot remains behind the last binding.
			uint32_t want = capacity ? capacity * 2 : 4;
			// Only the added slots are charged, and before the memory is taken.
			NDR_PULL_CHARGE(ndr, (uint64_t)(want - capacity) * sizeof(T *));
			T **grown = hpool_realloc_array(ndr->current_mem_ctx, *list, T *, want);
			if (grown == NULL) {
				return ndr_pull_error(ndr, NDR_ERR_ALLOC, "Alloc %u * %s failed: %s\n", (unsigned)want,
				                      "binding list", __location__);
			}
			// Reallocation leaves the new slots undefined; zeroing them is what terminates the
			// list.
			memset(grown + capacity, 0, (size_t)(want - capacity) * sizeof(*grown));
			*list = grown;
			capacity = want;
		}
		// Reached with zero only on the first pass: an empty list comes back as an array whose
		// first slot is NULL, not as a NULL pointer.
		if (first == 0) {
			return NDR_ERR_SUCCESS;
		}
		// The peeked word is part of the binding, and pull_one reads it again.
		ndr->offset -= 2;
		T *b = NULL;
		NDR_PULL_ALLOC(ndr, b);
		(*list)[count++] = b;
		NDR_CHECK(pull_one(ndr, ndr_flags, b));
	}
}

// Counts 16-bit units, not bytes: one for the leading word, the rest for the address. It has to
// agree with what the binding's push writes, or the counts sent would be wrong.
uint32_t units_of(const struct STRINGBINDING *b)
{
	return 1 + ndr_charset_length(b->NetworkAddr, CHARSET_UTF16LE);
}

// Two fixed units come before the name here, against one in a string binding.
uint32_t units_of(const struct SECURITYBINDING *b)
{
	return 2 + ndr_charset_length(b->PrincName, CHARSET_UTF16LE);
}

// The list's units with its terminator.
template <typename T>
uint64_t list_units(T *const *list)
{
	// Starts at 1 for the zero word, so a NULL or empty list counts as 1, just what push_list
	// writes for it. The sum is 64-bit so that it cannot wrap before the callers compare it with
	// UINT16_MAX.
	uint64_t n = 1;
	for (uint32_t i = 0; list != NULL && list[i] != NULL; i++) {
		n += units_of(list[i]);
	}
	return n;
}

template <typename T, enum ndr_err_code (*push_one)(struct ndr_push *, int, const T *)>
enum ndr_err_code push_list(struct ndr_push *ndr, int ndr_flags, T *const *list)
{
	for (uint32_t i = 0; list != NULL && list[i] != NULL; i++) {
		NDR_CHECK(push_one(ndr, ndr_flags, list[i]));
	}
	// Written even for a NULL list, since pull_list finds the end by this word alone.
	return ndr_push_uint16(ndr, NDR_SCALARS, 0);
}

template <typename T>
void print_list(struct ndr_print *ndr, T *const *list, void (*print_one)(struct ndr_print *, const char *, const T *))
{
	ndr->depth++;
	for (uint32_t i = 0; list != NULL && list[i] != NULL; i++) {
		char idx[16];
		// The longest index, "[4294967295]", takes 13 bytes with its zero and fits.
		snprintf(idx, sizeof(idx), "[%u]", (unsigned)i);
		print_one(ndr, idx, list[i]);
	}
	ndr->depth--;
}

// The two counts of a dual list: total units and the security offset.
enum ndr_err_code dual_counts(struct ndr_push *ndr, const struct DUALSTRINGARRAY *r, uint16_t *entries,
                              uint16_t *sec_offset)
{
	// The security list starts right after the string list's terminator, so its offset equals the
	// units of the first list. Two empty lists give offset 1 and total 2.
	uint64_t strings = list_units(r->stringbindings);
	uint64_t total = strings + list_units(r->securitybindings);
	if (total > UINT16_MAX) {
		return ndr_push_error(ndr, NDR_ERR_RANGE, "value out of range");
	}
	*entries = (uint16_t)total;
	KORVI_BOUND(strings <= UINT16_MAX); // a part of total
	*sec_offset = (uint16_t)strings;
	return NDR_ERR_SUCCESS;
}

// The dual form with the conformance word before the counts (exporter
// replies) or without it (inside an object reference).
enum ndr_err_code push_dual(struct ndr_push *ndr, int ndr_flags, const struct DUALSTRINGARRAY *r, bool conformance)
{
	NDR_PUSH_CHECK_FLAGS(ndr, ndr_flags);
	if (!(ndr_flags & NDR_SCALARS)) {
		return NDR_ERR_SUCCESS;
	}
	uint16_t entries = 0;
	uint16_t sec_offset = 0;
	// Computed before anything is written, so lists that are too long fail without leaving half an
	// array in the stream.
	NDR_CHECK(dual_counts(ndr, r, &entries, &sec_offset));
	if (conformance) {
		// Has to come before the scope below, which would suppress this padding.
		NDR_CHECK(ndr_push_align(ndr, 4));
		NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, entries));
	}
	noalign_scope na(&ndr->flags);
	NDR_CHECK(ndr_push_uint16(ndr, NDR_SCALARS, entries));
	NDR_CHECK(ndr_push_uint16(ndr, NDR_SCALARS, sec_offset));
	// The extra parentheses keep the comma between the template arguments from splitting the
	// macro's argument.
	NDR_CHECK((push_list<struct STRINGBINDING, ndr_push_STRINGBINDING>(ndr, ndr_flags, r->stringbindings)));
	return push_list<struct SECURITYBINDING, ndr_push_SECURITYBINDING>(ndr, ndr_flags, r->securitybindings);
}

enum ndr_err_code pull_dual(struct ndr_pull *ndr, int ndr_flags, struct DUALSTRINGARRAY *r, bool conformance)
{
	NDR_PULL_CHECK_FLAGS(ndr, ndr_flags);
	if (!(ndr_flags & NDR_SCALARS)) {
		return NDR_ERR_SUCCESS;
	}
	if (conformance) {
		// Read only to move past the conformance word; its value sets no limit on the lists.
		uint32_t size;
		NDR_CHECK(ndr_pull_align(ndr, 4));
		NDR_CHECK(ndr_pull_uint32(ndr, NDR_SCALARS, &size));
	}
	noalign_scope na(&ndr->flags);
	uint16_t entries = 0;
	uint16_t sec_offset = 0;
	NDR_CHECK(ndr_pull_uint16(ndr, NDR_SCALARS, &entries));
	NDR_CHECK(ndr_pull_uint16(ndr, NDR_SCALARS, &sec_offset));
	// This call consumes the first list's terminator, which leaves the offset at the first
	// security binding.
	NDR_CHECK((pull_list<struct STRINGBINDING, ndr_pull_STRINGBINDING>(ndr, ndr_flags, &r->stringbindings)));
	return pull_list<struct SECURITYBINDING, ndr_pull_SECURITYBINDING>(ndr, ndr_flags, &r->securitybindings);
}

void print_dual(struct ndr_print *ndr, const char *name, const struct DUALSTRINGARRAY *r)
{
	ndr->print(ndr, "%-25s: DUALSTRINGARRAY", name);
	// A NULL record prints just its heading line.
	if (r == NULL) {
		return;
	}
	ndr->depth++;
	ndr->print(ndr, "STRING BINDINGS");
	print_list<struct STRINGBINDING>(ndr, r->stringbindings, ndr_print_STRINGBINDING);
	ndr->print(ndr, "SECURITY BINDINGS");
	print_list<struct SECURITYBINDING>(ndr, r->securitybindings, ndr_print_SECURITYBINDING);
	ndr->depth--;
}

} // namespace

// With both lists empty, an aligned stream gets 12 bytes: the 32-bit count 2, the words 2 and 1,
// and two zero words.
enum ndr_err_code ndr_push_DUALSTRINGARRAY(struct ndr_push *ndr, int ndr_flags,
                                           const struct DUALSTRINGARRAY *r) noexcept
{
	return push_dual(ndr, ndr_flags, r, true);
}

enum ndr_err_code ndr_pull_DUALSTRINGARRAY(struct ndr_pull *ndr, int ndr_flags, struct DUALSTRINGARRAY *r) noexcept
{
	return pull_dual(ndr, ndr_flags, r, true);
}

void ndr_print_DUALSTRINGARRAY(struct ndr_print *ndr, const char *name, const struct DUALSTRINGARRAY *r) noexcept
{
	print_dual(ndr, name, r);
}

// The same empty lists take 8 bytes here, with no alignment in front.
enum ndr_err_code ndr_push_OBJREF_DUALSTRINGARRAY(struct ndr_push *ndr, int ndr_flags,
                                                  const struct DUALSTRINGARRAY *r) noexcept
{
	return push_dual(ndr, ndr_flags, r, false);
}

enum ndr_err_code ndr_pull_OBJREF_DUALSTRINGARRAY(struct ndr_pull *ndr, int ndr_flags,
                                                  struct DUALSTRINGARRAY *r) noexcept
{
	return pull_dual(ndr, ndr_flags, r, false);
}

void ndr_print_OBJREF_DUALSTRINGARRAY(struct ndr_print *ndr, const char *name, const struct DUALSTRINGARRAY *r) noexcept
{
	print_dual(ndr, name, r);
}

enum ndr_err_code ndr_push_STRINGARRAY(struct ndr_push *ndr, int ndr_flags, const struct STRINGARRAY *r) noexcept
{
	NDR_PUSH_CHECK_FLAGS(ndr, ndr_flags);
	if (!(ndr_flags & NDR_SCALARS)) {
		return NDR_ERR_SUCCESS;
	}
	// A single list has one count and no offset; the terminator is included, so an empty list
	// sends 1 and then the zero word.
	uint64_t units = list_units(r->stringbindings);
	if (units > UINT16_MAX) {
		return ndr_push_error(ndr, NDR_ERR_RANGE, "value out of range");
	}
	noalign_scope na(&ndr->flags);
	NDR_CHECK(ndr_push_uint16(ndr, NDR_SCALARS, (uint16_t)units));
	return push_list<struct STRINGBINDING, ndr_push_STRINGBINDING>(ndr, ndr_flags, r->stringbindings);
}

enum ndr_err_code ndr_pull_STRINGARRAY(struct ndr_pull *ndr, int ndr_flags, struct STRINGARRAY *r) noexcept
{
	NDR_PULL_CHECK_FLAGS(ndr, ndr_flags);
	if (!(ndr_flags & NDR_SCALARS)) {
		return NDR_ERR_SUCCESS;
	}
	noalign_scope na(&ndr->flags);
	// Read to step over it; the list still ends at its zero word, whatever the count says.
	uint16_t entries;
	NDR_CHECK(ndr_pull_uint16(ndr, NDR_SCALARS, &entries));
	return pull_list<struct STRINGBINDING, ndr_pull_STRINGBINDING>(ndr, ndr_flags, &r->stringbindings);
}

void ndr_print_STRINGARRAY(struct ndr_print *ndr, const char *name, const struct STRINGARRAY *r) noexcept
{
	ndr->print(ndr, "%-25s: STRINGARRAY", name);
	if (r != NULL) {
		print_list<struct STRINGBINDING>(ndr, r->stringbindings, ndr_print_STRINGBINDING);
	}
}

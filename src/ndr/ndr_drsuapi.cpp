// Directory replication records written by hand: the bind information
// union chosen by its byte length, the object identifier with its inline
// name, the chain of replicated objects (walked in a loop in every
// direction, so a long chain costs heap, not stack), the compressed reply
// containers and the prints that keep large replies readable.
#include "ndr/ndr_drsuapi_int.h"

#include "hpool/hpool_internal.h"
#include "ndr/gen_support/gen_support.h"
#include "ndr/ndr_gen.h"

#include <korvi/asn1.h>
#include <korvi/charset.h>
#include <korvi/data_blob.h>
#include <korvi/ndr_compression.h>
#include <korvi/ndr_sid.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include "os/wrap.h"

/* ---- bind information ---- */

enum ndr_err_code ndr_push_drsuapi_DsBindInfo(struct ndr_push *ndr, int ndr_flags,
                                              const union drsuapi_DsBindInfo *r) noexcept
{
	// The switch value serves twice: it picks the arm, and it is the exact byte length given to
	// the sub-context. Level 28, for instance, writes info28 into a sub-context of 28 bytes. A
	// level without a case of its own goes through Fallback, with that level still as the length.
	NDR_PUSH_CHECK_FLAGS(ndr, ndr_flags);
	if (!(ndr_flags & NDR_SCALARS)) {
		return NDR_ERR_SUCCESS;
	}
	// the bind information keeps its NDR form inside an NDR64 call
	uint32_t saved = ndr->flags;
	// From here to the restore near the end, errors are gathered in err instead of returned
	// through NDR_CHECK. An early return would leave the caller's context without its NDR64 flag,
	// and whatever is written next would take the wrong form.
	ndr->flags &= ~NDR_FLAG_NDR64;
	uint32_t level = ndr_push_get_switch_value(ndr, r);
	enum ndr_err_code err = ndr_push_union_align(ndr, 4);
	struct ndr_push *sub = NULL;
	if (err == NDR_ERR_SUCCESS) {
		// The header size is 0, so no length goes out in front of the arm. The reader has to know
		// the length already, which it does through the same level.
		err = ndr_push_subcontext_start(ndr, &sub, 0, level);
	}
	if (err == NDR_ERR_SUCCESS) {
		switch (level) {
		case 24:
			err = ndr_push_drsuapi_DsBindInfo24(sub, NDR_SCALARS, &r->info24);
			break;
		case 28:
			err = ndr_push_drsuapi_DsBindInfo28(sub, NDR_SCALARS, &r->info28);
			break;
		case 48:
			err = ndr_push_drsuapi_DsBindInfo48(sub, NDR_SCALARS, &r->info48);
			break;
		case 52:
			err = ndr_push_drsuapi_DsBindInfo52(sub, NDR_SCALARS, &r->info52);
			break;
		default:
			err = ndr_push_drsuapi_DsBindInfoFallBack(sub, NDR_SCALARS, &r->Fallback);
			break;
		}
	}
	if (err == NDR_ERR_SUCCESS) {
		err = ndr_push_subcontext_end(ndr, sub, 0, level);
	}
	ndr->flags = saved;
	return err;
}

// Mirror of the push: the level, set by whoever reads the enclosing record, says how many bytes to
// cut out and which arm to read from them. The NDR64 flag is cleared for the same reason and has
// to be put back on failure as well, hence the single exit.
enum ndr_err_code ndr_pull_drsuapi_DsBindInfo(struct ndr_pull *ndr, int ndr_flags, union drsuapi_DsBindInfo *r) noexcept
{
	NDR_PULL_CHECK_FLAGS(ndr, ndr_flags);
	if (!(ndr_flags & NDR_SCALARS)) {
		return NDR_ERR_SUCCESS;
	}
	uint32_t saved = ndr->flags;
	ndr->flags &= ~NDR_FLAG_NDR64;
	uint32_t level = ndr_pull_get_switch_value(ndr, r);
	enum ndr_err_code err = ndr_pull_union_align(ndr, 4);
	struct ndr_pull *sub = NULL;
	if (err == NDR_ERR_SUCCESS) {
		// The arm is read from sub and not from ndr, so its reads are confined to the level's
		// bytes. The matching end call then closes the same length on ndr, so both calls must be
		// given the same header size and level.
		err = ndr_pull_subcontext_start(ndr, &sub, 0, level);
	}
	if (err == NDR_ERR_SUCCESS) {
		switch (level) {
		case 24:
			err = ndr_pull_drsuapi_DsBindInfo24(sub, NDR_SCALARS, &r->info24);
			break;
		case 28:
			err = ndr_pull_drsuapi_DsBindInfo28(sub, NDR_SCALARS, &r->info28);
			break;
		case 48:
			err = ndr_pull_drsuapi_DsBindInfo48(sub, NDR_SCALARS, &r->info48);
			break;
		case 52:
			err = ndr_pull_drsuapi_DsBindInfo52(sub, NDR_SCALARS, &r->info52);
			break;
		default:
			err = ndr_pull_drsuapi_DsBindInfoFallBack(sub, NDR_SCALARS, &r->Fallback);
			break;
		}
	}
	if (err == NDR_ERR_SUCCESS) {
		err = ndr_pull_subcontext_end(ndr, sub, 0, level);
	}
	ndr->flags = saved;
	return err;
}

// The cases must stay in step with those of the push and the pull. An arm added there but not here
// would be printed as Fallback, reading the union through the wrong member.
void ndr_print_drsuapi_DsBindInfo(struct ndr_print *ndr, const char *name, const union drsuapi_DsBindInfo *r) noexcept
{
	uint32_t level = ndr_print_get_switch_value(ndr, r);
	ndr_print_union(ndr, name, (int)level, "drsuapi_DsBindInfo");
	switch (level) {
	case 24:
		ndr_print_drsuapi_DsBindInfo24(ndr, "info24", &r->info24);
		break;
	case 28:
		ndr_print_drsuapi_DsBindInfo28(ndr, "info28", &r->info28);
		break;
	case 48:
		ndr_print_drsuapi_DsBindInfo48(ndr, "info48", &r->info48);
		break;
	case 52:
		ndr_print_drsuapi_DsBindInfo52(ndr, "info52", &r->info52);
		break;
	default:
		ndr_print_drsuapi_DsBindInfoFallBack(ndr, "Fallback", &r->Fallback);
		break;
	}
}

/* ---- object identifier with its name inline ---- */

enum ndr_err_code ndr_push_drsuapi_DsReplicaObjectIdentifier(struct ndr_push *ndr, int ndr_flags,
                                                             const struct drsuapi_DsReplicaObjectIdentifier *r) noexcept
{
	// Writes the name's count first, then the two size words, the GUID, the SID, the name's length
	// and the name itself. The count includes the terminator and the later length does not: for
	// the name "DC=x" the count is 5, the length is 4 and the text takes 10 bytes. A missing name
	// gives count 1, length 0 and 2 bytes.
	NDR_PUSH_CHECK_FLAGS(ndr, ndr_flags);
	if (!(ndr_flags & NDR_SCALARS)) {
		return NDR_ERR_SUCCESS;
	}
	// no name is sent as the empty one: peers expect the terminator
	const char *dn = r->dn != NULL ? r->dn : "";
	// The sum is made in 64 bits so that adding the terminator cannot wrap a 32-bit value. The
	// upper bound keeps the byte length, units * 2, within 32 bits too.
	uint64_t units = (uint64_t)strlen_m(dn) + 1;
	if (units < 1 || units > UINT32_MAX / 2) {
		return ndr_push_error(ndr, NDR_ERR_RANGE, "value out of range");
	}
	NDR_CHECK(ndr_push_uint3264(ndr, NDR_SCALARS, (uint32_t)units));
	NDR_CHECK(ndr_push_align(ndr, 4));
	// the size is that of this very push; 0 outside a sizing run means
	// the sizing run found no memory
	size_t size = ndr_size_drsuapi_DsReplicaObjectIdentifier(r, ndr->flags);
	if (size == 0 && !(ndr->flags & NDR_FLAG_NO_NDR_SIZE)) {
		return ndr_push_error(ndr, NDR_ERR_ALLOC, "Alloc %s failed: %s\n", "size", __location__);
	}
	// The field holds the measured size less 4, so a measured size of 60 is written as 56. Sizes
	// below 4 are refused before the subtraction, which would otherwise wrap to a huge value.
	uint32_t size_field = 0;
	if (size == 0) {
		// a sizing run measures with size 0: it writes 0 - 4, a placeholder
		size_field = korvi::wrap_sub<uint32_t>(0, 4);
	} else if (size < 4 || !korvi::narrow_to(size - 4, &size_field)) {
		return ndr_push_error(ndr, NDR_ERR_RANGE, "value out of range");
	}
	// A sizing run and a real one must write the same number of bytes up to the end. The
	// placeholder is as wide as the real value, so the measured length does not depend on it.
	NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, size_field));
	uint32_t sid_size = 0;
	// Measured under the flags of this push, so that the announced SID size agrees with what
	// ndr_push_dom_sid28 writes a few lines further down.
	if (!korvi::narrow_to(ndr_size_dom_sid28(&r->sid, ndr->flags), &sid_size)) {
		return ndr_push_error(ndr, NDR_ERR_RANGE, "value out of range");
	}
	NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, sid_size));
	NDR_CHECK(ndr_push_GUID(ndr, NDR_SCALARS, &r->guid));
	NDR_CHECK(ndr_push_dom_sid28(ndr, NDR_SCALARS, &r->sid));
	// units is at least 1 here, so the subtraction cannot wrap. The pull checks exactly this
	// relation between the two counts and refuses the record if it does not hold.
	NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, (uint32_t)(units - 1)));
	NDR_CHECK(ndr_push_charset(ndr, NDR_SCALARS, dn, (uint32_t)units, 2, CHARSET_UTF16LE));
	NDR_CHECK(ndr_push_trailer_align(ndr, 4));
	return NDR_ERR_SUCCESS;
}

// Reads the fields in the order the push writes them. The byte check before the conversion
// computes units * 2 in 64 bits and clamps it: a count of 0x80000001 would wrap to 2 bytes in
// 32-bit arithmetic and pass, whereas clamped to UINT32_MAX it asks for more than a normal message
// holds.
enum ndr_err_code ndr_pull_drsuapi_DsReplicaObjectIdentifier(struct ndr_pull *ndr, int ndr_flags,
                                                             struct drsuapi_DsReplicaObjectIdentifier *r) noexcept
{
	NDR_PULL_CHECK_FLAGS(ndr, ndr_flags);
	if (!(ndr_flags & NDR_SCALARS)) {
		return NDR_ERR_SUCCESS;
	}
	uint32_t units = 0;
	NDR_CHECK(korvi::ndr::gen::pull_uint3264(ndr, NDR_SCALARS, &units));
	NDR_CHECK(ndr_pull_align(ndr, 4));
	// The two size words are stored as they came. Nothing below uses them to bound a read; the
	// name's extent comes from units and the GUID and SID readers find their own.
	NDR_CHECK(korvi::ndr::gen::pull_uint32(ndr, NDR_SCALARS, &r->__ndr_size));
	NDR_CHECK(korvi::ndr::gen::pull_uint32(ndr, NDR_SCALARS, &r->__ndr_size_sid));
	NDR_CHECK(ndr_pull_GUID(ndr, NDR_SCALARS, &r->guid));
	NDR_CHECK(ndr_pull_dom_sid28(ndr, NDR_SCALARS, &r->sid));
	NDR_CHECK(korvi::ndr::gen::pull_uint32(ndr, NDR_SCALARS, &r->__ndr_size_dn));
	// the count was announced first: the bytes must be there before any
	// conversion room is taken for them
	NDR_PULL_NEED_BYTES(ndr, (uint64_t)units * 2 > UINT32_MAX ? UINT32_MAX : units * 2);
	NDR_CHECK(ndr_pull_charset(ndr, NDR_SCALARS, &r->dn, units, 2, CHARSET_UTF16LE));
	// Compared in 64 bits, since a received length of 0xFFFFFFFF plus 1 would become 0 in 32 bits
	// and match a count of 0. For a four-unit name the values are 5 and 4 + 1.
	if ((uint64_t)units != (uint64_t)r->__ndr_size_dn + 1) {
		return ndr_pull_error(ndr, NDR_ERR_ARRAY_SIZE, "Bad array size - got %u expected %llu\n", units,
		                      (unsigned long long)r->__ndr_size_dn + 1);
	}
	NDR_CHECK(ndr_pull_trailer_align(ndr, 4));
	return NDR_ERR_SUCCESS;
}

// Builds a temporary identifier from the three fields shared with the plain form and measures
// that, so the binary part does not count. The temporary borrows r's dn pointer and owns nothing,
// so there is nothing to free.
size_t ndr_size_drsuapi_DsReplicaObjectIdentifier3Binary_without_Binary(
        const struct drsuapi_DsReplicaObjectIdentifier3Binary *r, uint32_t flags) noexcept
{
	struct drsuapi_DsReplicaObjectIdentifier3 plain;
	// Clears the members that are not copied below, so the size function does not read
	// indeterminate stack contents.
	memset(&plain, 0, sizeof(plain));
	plain.guid = r->guid;
	plain.sid = r->sid;
	plain.dn = r->dn;
	return ndr_size_drsuapi_DsReplicaObjectIdentifier3(&plain, flags);
}

/* ---- prints ---- */

void ndr_print_drsuapi_DsReplicaOID(struct ndr_print *ndr, const char *name,
                                    const struct drsuapi_DsReplicaOID *r) noexcept
{
	ndr_print_struct(ndr, name, "drsuapi_DsReplicaOID");
	if (r == NULL) {
		ndr_print_null(ndr);
		return;
	}
	ndr->depth++;
	ndr_print_uint32(ndr, "length", r->length);
	ndr->print(ndr, "%-25s: length=%u", "oid", r->length);
	if (r->binary_oid != NULL) {
		DATA_BLOB b = data_blob_const(r->binary_oid, r->length);
		char *hex = data_blob_hex_string_upper(ndr, &b);
		char *partial = NULL;
		// On failure partial is set back to NULL, so the print below needs just one test to choose
		// between the decoded text and INVALID OID. The raw bytes are shown in hex either way.
		if (!ber_read_partial_OID_String(ndr, b, &partial)) {
			partial = NULL;
		}
		ndr->depth++;
		ndr->print(ndr, "%-25s: 0x%s (%s)", "binary_oid", hex != NULL ? hex : "",
		           partial != NULL ? partial : "INVALID OID");
		ndr->depth--;
		hpool_free(hex);
		hpool_free(partial);
	}
	ndr->depth--;
}

namespace {

// Shows a value as the attribute id held in its first four bytes, lowest byte first: 09 00 02 00
// gives 0x00020009, printed as the number 131081. A missing or shorter blob is marked invalid;
// bytes after the fourth are ignored.
void print_value_as_attid(struct ndr_print *ndr, const char *name, const struct drsuapi_DsAttributeValue *v)
{
	ndr_print_struct(ndr, name, "drsuapi_DsAttributeValue");
	ndr->depth++;
	if (v->blob != NULL && v->blob->length >= 4) {
		const uint8_t *p = v->blob->data;
		// Each byte is widened to uint32_t before its shift. Left as a promoted int, a top byte of
		// 0x80 or more shifted by 24 would land in the sign bit.
		uint32_t attid = (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
		ndr_print_uint32(ndr, "attid", attid);
	} else {
		ndr->print(ndr, "%-25s: <invalid>", "attid");
	}
	ndr->depth--;
}

// Shows a UTF-16LE value as text in the local character set. An odd byte count cannot be whole
// 16-bit units, so it is reported as a failed conversion without trying one.
void print_value_as_string(struct ndr_print *ndr, const char *name, const struct drsuapi_DsAttributeValue *v)
{
	ndr_print_struct(ndr, name, "drsuapi_DsAttributeValue");
	ndr->depth++;
	if (v->blob == NULL) {
		ndr_print_null(ndr);
	} else {
		char *s = NULL;
		size_t n = 0;
		if (v->blob->length % 2 == 0 &&
		    convert_string_hpool(ndr, CHARSET_UTF16LE, CHARSET_UNIX, v->blob->data, v->blob->length, &s, &n)) {
			// The text is bounded by the converted length rather than by a terminator. The
			// precision of %.*s is an int, and a negative one would count as no precision at all,
			// so n is capped at INT_MAX before the cast.
			ndr->print(ndr, "%-25s: %.*s", "string", (int)std::min<size_t>(n, INT_MAX), s);
		} else {
			ndr->print(ndr, "%-25s: INVALID CONVERSION", "string");
		}
		hpool_free(s);
	}
	ndr->depth--;
}

using value_printer = void (*)(struct ndr_print *, const char *, const struct drsuapi_DsAttributeValue *);

// Fallback for attributes without a special form; it exists so that printer_for can return the
// ordinary value print under the same signature as the two above.
void print_value_generic(struct ndr_print *ndr, const char *name, const struct drsuapi_DsAttributeValue *v)
{
	ndr_print_drsuapi_DsAttributeValue(ndr, name, v);
}

// Chooses how an attribute's values are shown. The first group holds references to schema items,
// stored as 32-bit ids, the second plain text. An id left out of both lists still prints, in the
// generic form, so adding one here changes the output and nothing else.
value_printer printer_for(uint32_t attid)
{
	switch (attid) {
	case DRSUAPI_ATTID_objectClass:
	case DRSUAPI_ATTID_possSuperiors:
	case DRSUAPI_ATTID_subClassOf:
	case DRSUAPI_ATTID_governsID:
	case DRSUAPI_ATTID_mustContain:
	case DRSUAPI_ATTID_mayContain:
	case DRSUAPI_ATTID_rDNAttId:
	case DRSUAPI_ATTID_attributeID:
	case DRSUAPI_ATTID_attributeSyntax:
	case DRSUAPI_ATTID_auxiliaryClass:
	case DRSUAPI_ATTID_systemPossSuperiors:
	case DRSUAPI_ATTID_systemMayContain:
	case DRSUAPI_ATTID_systemMustContain:
	case DRSUAPI_ATTID_systemAuxiliaryClass:
	case DRSUAPI_ATTID_transportAddressAttribute:
		return print_value_as_attid;
	case DRSUAPI_ATTID_cn:
	case DRSUAPI_ATTID_ou:
	case DRSUAPI_ATTID_description:
	case DRSUAPI_ATTID_displayName:
	case DRSUAPI_ATTID_dMDLocation:
	case DRSUAPI_ATTID_adminDisplayName:
	case DRSUAPI_ATTID_adminDescription:
	case DRSUAPI_ATTID_lDAPDisplayName:
	case DRSUAPI_ATTID_name:
		return print_value_as_string;
	default:
		return print_value_generic;
	}
}

} // namespace

// Prints the id, then the value container inline instead of through its own print function,
// because that one would not know which attribute the values belong to. The printer is looked up
// once and used for the whole array.
void ndr_print_drsuapi_DsReplicaAttribute(struct ndr_print *ndr, const char *name,
                                          const struct drsuapi_DsReplicaAttribute *r) noexcept
{
	ndr_print_struct(ndr, name, "drsuapi_DsReplicaAttribute");
	if (r == NULL) {
		ndr_print_null(ndr);
		return;
	}
	ndr->depth++;
	ndr_print_drsuapi_DsAttributeId(ndr, "attid", r->attid);
	value_printer pv = printer_for((uint32_t)r->attid);
	const struct drsuapi_DsAttributeValueCtr *c = &r->value_ctr;
	ndr_print_struct(ndr, "value_ctr", "drsuapi_DsAttributeValueCtr");
	ndr->depth++;
	ndr_print_uint32(ndr, "num_values", c->num_values);
	ndr_print_ptr(ndr, "values", c->values);
	if (c->values != NULL) {
		ndr->depth++;
		ndr->print(ndr, "%s: ARRAY(%d)", "values", (int)c->num_values);
		ndr->depth++;
		for (uint32_t i = 0; i < c->num_values; i++) {
			pv(ndr, "values", &c->values[i]);
		}
		ndr->depth--;
		ndr->depth--;
	}
	ndr->depth--;
	// Four depth steps up are matched by four down: two inside the values branch, then the
	// container's and the attribute's. A missing step would shift the indentation of whatever the
	// caller prints next.
	ndr->depth--;
}

/* ---- chains ---- */

namespace {

// The items of a chain in order, so that the parts that come last to first
// can be visited without recursion. A cycle (only a caller can build one)
// is refused instead of walked forever.
template <typename T>
enum ndr_err_code collect_chain(void *mem_ctx, const T *first, T *T::*next, const T ***items, size_t *count)
{
	// slow moves one link for every two that it moves, so on a ring the two must meet. With A -> B
	// -> A, the fourth step has it on B and slow back on A, which equals it->next, and the ring is
	// reported. On a finite list it reaches NULL first, and n is then the number of items.
	size_t n = 0;
	const T *slow = first;
	for (const T *it = first; it != NULL; it = it->*next) {
		n++;
		if ((n & 1) == 0) {
			slow = slow->*next;
			if (slow != NULL && slow == it->*next) {
				return NDR_ERR_INVALID_POINTER;
			}
		}
	}
	// At least one slot is requested, so an empty chain gives an array and a count of 0, and NULL
	// can be read as lack of memory. The array holds borrowed pointers; the caller frees the array
	// and not the items.
	const T **v = static_cast<const T **>(_hpool_array(mem_ctx, sizeof(T *), n ? n : 1, "chain"));
	if (v == NULL) {
		return NDR_ERR_ALLOC;
	}
	size_t i = 0;
	for (const T *it = first; it != NULL; it = it->*next) {
		v[i++] = it;
	}
	*items = v;
	*count = n;
	return NDR_ERR_SUCCESS;
}

// The next item of a pulled chain, allocated under `base` so that a long
// chain stays a flat tree that frees without deep recursion.
template <typename T>
enum ndr_err_code pull_next(struct ndr_pull *ndr, T **next, HPOOL_CTX *base)
{
	// Reads the link's pointer word and, when it is not zero, creates the next item. The contents
	// are not read here: they come later on the wire, and the caller's loop fetches them.
	uint32_t ptr = 0;
	NDR_CHECK(korvi::ndr::gen::pull_generic_ptr(ndr, &ptr));
	if (ptr == 0) {
		*next = NULL;
		return NDR_ERR_SUCCESS;
	}
	HPOOL_CTX *save = NDR_PULL_GET_MEM_CTX(ndr);
	// The context is switched for this one allocation and put back before the result is looked at,
	// so a failure leaves it unchanged too. Allocating under the current item instead would nest
	// the items as deep as the chain is long.
	ndr->current_mem_ctx = base;
	enum ndr_err_code err = NDR_ERR_SUCCESS;
	*next = static_cast<T *>(
	        korvi::ndr::pull_alloc_zero(ndr, sizeof(T), 1, "r->next_object", "r->next", __location__, &err));
	ndr->current_mem_ctx = save;
	// err holds the reason when the allocation failed. The new item starts zeroed, so its own link
	// reads as NULL until its scalars have been pulled.
	return *next != NULL ? NDR_ERR_SUCCESS : err;
}

// A chain whose item defers the rest of the chain first and its own data
// after it: the scalars of items 1..n follow each other, then the own
// deferred data of items n..1.
template <typename T>
struct tail_first_chain {
	// The link to follow. It is the first pointer in each record type that uses this template,
	// which is why the rest of the chain is deferred ahead of the item's other data.
	T *T::*next;
	// Writes one item's fixed part, with pointer words in place of what they point at. It must
	// write a word for the link but not follow it.
	enum ndr_err_code (*push_scalars)(struct ndr_push *, const T *);
	// Writes what one item's pointers other than the link lead to, and the deferred parts of its
	// embedded records.
	enum ndr_err_code (*push_own)(struct ndr_push *, const T *);
	// The last argument is the context for the next item. Whatever else the callback allocates
	// goes under the context current at the call.
	enum ndr_err_code (*pull_scalars)(struct ndr_pull *, T *, HPOOL_CTX *);
	enum ndr_err_code (*pull_own)(struct ndr_pull *, T *);

	// For a chain A, B, C the scalars pass writes A. The buffers pass then writes the scalars of B
	// and C, followed by the own data of C, B and A. The passes may come in separate calls, since
	// an enclosing record can place other data between them.
	enum ndr_err_code push(struct ndr_push *ndr, int ndr_flags, const T *r) const
	{
		NDR_PUSH_CHECK_FLAGS(ndr, ndr_flags);
		if (ndr_flags & NDR_SCALARS) {
			NDR_CHECK(push_scalars(ndr, r));
		}
		if (!(ndr_flags & NDR_BUFFERS)) {
			return NDR_ERR_SUCCESS;
		}
		const T **items = NULL;
		size_t n = 0;
		// Done before any deferred byte is written, so a ring is refused here and not after part
		// of the chain has gone out.
		enum ndr_err_code err = collect_chain(ndr, r, next, &items, &n);
		if (err != NDR_ERR_SUCCESS) {
			return ndr_push_error(ndr, err, "chain: %s", err == NDR_ERR_ALLOC ? "no memory" : "cycle");
		}
		// Starts at 1 because the head's scalars belong to the scalars pass above.
		for (size_t i = 1; i < n && err == NDR_ERR_SUCCESS; i++) {
			err = push_scalars(ndr, items[i]);
		}
		for (size_t i = n; i > 0 && err == NDR_ERR_SUCCESS; i--) {
			err = push_own(ndr, items[i - 1]);
		}
		hpool_free(items);
		return err;
	}

	// Reads in the push's order. The chain's length is not known in advance: pulling one item's
	// scalars creates the next item or leaves a NULL link, and the loop ends at that NULL. Only
	// then can the own data be read, from the last item back to the first.
	enum ndr_err_code pull(struct ndr_pull *ndr, int ndr_flags, T *r) const
	{
		NDR_PULL_CHECK_FLAGS(ndr, ndr_flags);
		NDR_PULL_FIX_CURRENT_MEM_CTX(ndr);
		HPOOL_CTX *base = NDR_PULL_GET_MEM_CTX(ndr);
		if (ndr_flags & NDR_SCALARS) {
			NDR_CHECK(pull_scalars(ndr, r, base));
		}
		if (!(ndr_flags & NDR_BUFFERS)) {
			return NDR_ERR_SUCCESS;
		}
		// what an item's scalars allocate hangs under that item
		for (T *it = r->*next; it != NULL; it = it->*next) {
			// Context for the item's allocations, while base is still passed on for the item after
			// it. It is put back before the error check, so a failed read does not leave the
			// caller's context pointing into the chain.
			ndr->current_mem_ctx = it;
			enum ndr_err_code err = pull_scalars(ndr, it, base);
			ndr->current_mem_ctx = base;
			NDR_CHECK(err);
		}
		const T **items = NULL;
		size_t n = 0;
		enum ndr_err_code err = collect_chain(ndr, r, next, &items, &n);
		if (err != NDR_ERR_SUCCESS) {
			return ndr_pull_error(ndr, err, "Alloc %s failed: %s\n", "chain", __location__);
		}
		for (size_t i = n; i > 0 && err == NDR_ERR_SUCCESS; i--) {
			// The items are reached from r, which is not const; the constness comes from
			// collect_chain, shared with the push and the prints.
			T *it = const_cast<T *>(items[i - 1]);
			// The head was allocated by the caller, so its data goes under the caller's context,
			// as its scalars did. Later items own their data, so freeing one takes its data along.
			ndr->current_mem_ctx = i > 1 ? it : base;
			err = pull_own(ndr, it);
			// Set back unconditionally, because a pull_own callback that fails may return with the
			// context still on one of the item's members.
			ndr->current_mem_ctx = base;
		}
		hpool_free(items);
		return err;
	}
};

/* replicated objects with their meta data */

using item_ex = struct drsuapi_DsReplicaObjectListItemEx;

// Fixed part of one item. The order of fields must match ex_pull_scalars, and the two pointer
// words after the object must stand in the order in which ex_push_own writes their targets.
enum ndr_err_code ex_push_scalars(struct ndr_push *ndr, const item_ex *r)
{
	NDR_CHECK(ndr_push_align(ndr, 5));
	NDR_CHECK(ndr_push_unique_ptr(ndr, r->next_object));
	NDR_CHECK(ndr_push_drsuapi_DsReplicaObject(ndr, NDR_SCALARS, &r->object));
	NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, r->is_nc_prefix));
	NDR_CHECK(ndr_push_unique_ptr(ndr, r->parent_object_guid));
	NDR_CHECK(ndr_push_unique_ptr(ndr, r->meta_data_ctr));
	NDR_CHECK(ndr_push_trailer_align(ndr, 5));
	return NDR_ERR_SUCCESS;
}

// The object's deferred data comes first because the object stands ahead of both pointers in the
// fixed part. A NULL pointer has already gone out as a zero word, so nothing is written for it
// here.
enum ndr_err_code ex_push_own(struct ndr_push *ndr, const item_ex *r)
{
	NDR_CHECK(ndr_push_drsuapi_DsReplicaObject(ndr, NDR_BUFFERS, &r->object));
	if (r->parent_object_guid != NULL) {
		NDR_CHECK(ndr_push_GUID(ndr, NDR_SCALARS, r->parent_object_guid));
	}
	if (r->meta_data_ctr != NULL) {
		NDR_CHECK(ndr_push_drsuapi_DsReplicaMetaDataCtr(ndr, NDR_SCALARS, r->meta_data_ctr));
	}
	return NDR_ERR_SUCCESS;
}

// The targets of the GUID and meta data pointers are allocated here and filled by ex_pull_own.
// Until then the pointers just record which of the two parts the sender announced.
enum ndr_err_code ex_pull_scalars(struct ndr_pull *ndr, item_ex *r, HPOOL_CTX *base)
{
	uint32_t ptr = 0;
	NDR_CHECK(ndr_pull_align(ndr, 5));
	NDR_CHECK(pull_next(ndr, &r->next_object, base));
	NDR_CHECK(ndr_pull_drsuapi_DsReplicaObject(ndr, NDR_SCALARS, &r->object));
	NDR_CHECK(korvi::ndr::gen::pull_uint32(ndr, NDR_SCALARS, &r->is_nc_prefix));
	NDR_CHECK(korvi::ndr::gen::pull_generic_ptr(ndr, &ptr));
	if (ptr != 0) {
		NDR_PULL_ALLOC(ndr, r->parent_object_guid);
	} else {
		// Stored explicitly, since the head is the caller's memory and may not be zeroed.
		// ex_pull_own decides by this pointer whether there are bytes to read.
		r->parent_object_guid = NULL;
	}
	NDR_CHECK(korvi::ndr::gen::pull_generic_ptr(ndr, &ptr));
	if (ptr != 0) {
		NDR_PULL_ALLOC(ndr, r->meta_data_ctr);
	} else {
		r->meta_data_ctr = NULL;
	}
	NDR_CHECK(ndr_pull_trailer_align(ndr, 5));
	return NDR_ERR_SUCCESS;
}

// Fills the parts announced by the scalars. Each optional part is read with itself as the memory
// context, so what it allocates is released together with it. The context is restored here on
// success; after an error tail_first_chain::pull does it.
enum ndr_err_code ex_pull_own(struct ndr_pull *ndr, item_ex *r)
{
	NDR_CHECK(ndr_pull_drsuapi_DsReplicaObject(ndr, NDR_BUFFERS, &r->object));
	HPOOL_CTX *save = NDR_PULL_GET_MEM_CTX(ndr);
	if (r->parent_object_guid != NULL) {
		NDR_PULL_SET_MEM_CTX(ndr, r->parent_object_guid);
		NDR_CHECK(ndr_pull_GUID(ndr, NDR_SCALARS, r->parent_object_guid));
		NDR_PULL_SET_MEM_CTX(ndr, save);
	}
	if (r->meta_data_ctr != NULL) {
		NDR_PULL_SET_MEM_CTX(ndr, r->meta_data_ctr);
		NDR_CHECK(ndr_pull_drsuapi_DsReplicaMetaDataCtr(ndr, NDR_SCALARS, r->meta_data_ctr));
		NDR_PULL_SET_MEM_CTX(ndr, save);
	}
	return NDR_ERR_SUCCESS;
}

// The members are filled by position, so the callbacks have to follow the order of declaration:
// push scalars, push own, pull scalars, pull own.
const tail_first_chain<item_ex> ex_chain = {&item_ex::next_object, ex_push_scalars, ex_push_own, ex_pull_scalars,
                                            ex_pull_own};

/* objects of an entry addition */

using item = struct drsuapi_DsReplicaObjectListItem;

// Same scheme as the items with meta data, with the link and the object as the whole fixed part.
enum ndr_err_code item_push_scalars(struct ndr_push *ndr, const item *r)
{
	NDR_CHECK(ndr_push_align(ndr, 5));
	NDR_CHECK(ndr_push_unique_ptr(ndr, r->next_object));
	NDR_CHECK(ndr_push_drsuapi_DsReplicaObject(ndr, NDR_SCALARS, &r->object));
	NDR_CHECK(ndr_push_trailer_align(ndr, 5));
	return NDR_ERR_SUCCESS;
}

// The object's deferred parts are all an item owns besides its link, and the link is left to the
// chain walk.
enum ndr_err_code item_push_own(struct ndr_push *ndr, const item *r)
{
	return ndr_push_drsuapi_DsReplicaObject(ndr, NDR_BUFFERS, &r->object);
}

enum ndr_err_code item_pull_scalars(struct ndr_pull *ndr, item *r, HPOOL_CTX *base)
{
	NDR_CHECK(ndr_pull_align(ndr, 5));
	NDR_CHECK(pull_next(ndr, &r->next_object, base));
	NDR_CHECK(ndr_pull_drsuapi_DsReplicaObject(ndr, NDR_SCALARS, &r->object));
	NDR_CHECK(ndr_pull_trailer_align(ndr, 5));
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code item_pull_own(struct ndr_pull *ndr, item *r)
{
	return ndr_pull_drsuapi_DsReplicaObject(ndr, NDR_BUFFERS, &r->object);
}

const tail_first_chain<item> item_chain = {&item::next_object, item_push_scalars, item_push_own, item_pull_scalars,
                                           item_pull_own};

/* attribute errors */

using attr_err = struct drsuapi_DsAddEntry_AttrErrListItem_V1;

// The error record sits in the item itself, not behind a pointer. Its fixed fields therefore go
// out here and its pointer targets in attr_push_own.
enum ndr_err_code attr_push_scalars(struct ndr_push *ndr, const attr_err *r)
{
	NDR_CHECK(ndr_push_align(ndr, 5));
	NDR_CHECK(ndr_push_unique_ptr(ndr, r->next));
	NDR_CHECK(ndr_push_drsuapi_DsAddEntry_AttrErr_V1(ndr, NDR_SCALARS, &r->err_data));
	NDR_CHECK(ndr_push_trailer_align(ndr, 5));
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code attr_push_own(struct ndr_push *ndr, const attr_err *r)
{
	return ndr_push_drsuapi_DsAddEntry_AttrErr_V1(ndr, NDR_BUFFERS, &r->err_data);
}

// Must read exactly what attr_push_scalars writes, in the same order, with the link first so that
// the next item exists when the chain loop looks for it.
enum ndr_err_code attr_pull_scalars(struct ndr_pull *ndr, attr_err *r, HPOOL_CTX *base)
{
	NDR_CHECK(ndr_pull_align(ndr, 5));
	NDR_CHECK(pull_next(ndr, &r->next, base));
	NDR_CHECK(ndr_pull_drsuapi_DsAddEntry_AttrErr_V1(ndr, NDR_SCALARS, &r->err_data));
	NDR_CHECK(ndr_pull_trailer_align(ndr, 5));
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code attr_pull_own(struct ndr_pull *ndr, attr_err *r)
{
	return ndr_pull_drsuapi_DsAddEntry_AttrErr_V1(ndr, NDR_BUFFERS, &r->err_data);
}

const tail_first_chain<attr_err> attr_chain = {&attr_err::next, attr_push_scalars, attr_push_own, attr_pull_scalars,
                                               attr_pull_own};

/* addresses of a referral */

using address = struct drsuapi_DsaAddressListItem_V1;

// Both fields are pointers, so an item's fixed part is two pointer words: the next item, then the
// string.
enum ndr_err_code addr_push_scalars(struct ndr_push *ndr, const address *r)
{
	NDR_CHECK(ndr_push_align(ndr, 5));
	NDR_CHECK(ndr_push_unique_ptr(ndr, r->next));
	NDR_CHECK(ndr_push_unique_ptr(ndr, r->address));
	NDR_CHECK(ndr_push_trailer_align(ndr, 5));
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code addr_push_own(struct ndr_push *ndr, const address *r)
{
	if (r->address != NULL) {
		// Both passes are run at once, because the string is the target of a pointer and so stands
		// whole at its place in the deferred data. An embedded record would have had its scalars
		// written earlier.
		NDR_CHECK(ndr_push_lsa_String(ndr, NDR_SCALARS | NDR_BUFFERS, r->address));
	}
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code addr_pull_scalars(struct ndr_pull *ndr, address *r, HPOOL_CTX *base)
{
	uint32_t ptr = 0;
	NDR_CHECK(ndr_pull_align(ndr, 5));
	NDR_CHECK(pull_next(ndr, &r->next, base));
	NDR_CHECK(korvi::ndr::gen::pull_generic_ptr(ndr, &ptr));
	if (ptr != 0) {
		NDR_PULL_ALLOC(ndr, r->address);
	} else {
		r->address = NULL;
	}
	NDR_CHECK(ndr_pull_trailer_align(ndr, 5));
	return NDR_ERR_SUCCESS;
}

// A NULL address takes no bytes. Otherwise the string was allocated with the scalars, and its text
// is now read with the string as its parent.
enum ndr_err_code addr_pull_own(struct ndr_pull *ndr, address *r)
{
	if (r->address != NULL) {
		HPOOL_CTX *save = NDR_PULL_GET_MEM_CTX(ndr);
		NDR_PULL_SET_MEM_CTX(ndr, r->address);
		NDR_CHECK(ndr_pull_lsa_String(ndr, NDR_SCALARS | NDR_BUFFERS, r->address));
		NDR_PULL_SET_MEM_CTX(ndr, save);
	}
	return NDR_ERR_SUCCESS;
}

const tail_first_chain<address> addr_chain = {&address::next, addr_push_scalars, addr_push_own, addr_pull_scalars,
                                              addr_pull_own};

/* referrals: each item's own data first, then the next item */

using referral = struct drsuapi_DsAddEntry_RefErrListItem_V1;

// Fixed part of a referral. The pointers stand in the order target, address list, next, which sets
// the order of the deferred data. Because the link is the last of them, an item's own data
// precedes the following item, and tail_first_chain does not fit this type.
enum ndr_err_code ref_push_scalars(struct ndr_push *ndr, const referral *r)
{
	NDR_CHECK(ndr_push_align(ndr, 5));
	NDR_CHECK(ndr_push_unique_ptr(ndr, r->id_target));
	NDR_CHECK(ndr_push_drsuapi_NameResOp_V1(ndr, NDR_SCALARS, &r->op_state));
	// These two words are the places of rdn_alias and rdn_internal: they go out as 0 whatever the
	// record holds, while ref_pull_scalars stores what it receives.
	NDR_CHECK(ndr_push_uint16(ndr, NDR_SCALARS, 0));
	NDR_CHECK(ndr_push_uint16(ndr, NDR_SCALARS, 0));
	NDR_CHECK(ndr_push_drsuapi_DsAddEntry_RefType(ndr, NDR_SCALARS, r->ref_type));
	NDR_CHECK(ndr_push_uint16(ndr, NDR_SCALARS, r->addr_list_count));
	NDR_CHECK(ndr_push_unique_ptr(ndr, r->addr_list));
	NDR_CHECK(ndr_push_unique_ptr(ndr, r->next));
	NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, r->is_choice_set));
	NDR_CHECK(ndr_push_drsuapi_DsAddEntry_ChoiceType(ndr, NDR_SCALARS, r->choice));
	NDR_CHECK(ndr_push_trailer_align(ndr, 5));
	return NDR_ERR_SUCCESS;
}

// Writes the target and then the address list, in the order of their pointer words. The address
// list is a complete chain of its own, written with both passes between this referral's fixed part
// and the next one's.
enum ndr_err_code ref_push_own(struct ndr_push *ndr, const referral *r)
{
	if (r->id_target != NULL) {
		NDR_CHECK(ndr_push_drsuapi_DsReplicaObjectIdentifier(ndr, NDR_SCALARS | NDR_BUFFERS, r->id_target));
	}
	if (r->addr_list != NULL) {
		NDR_CHECK(addr_chain.push(ndr, NDR_SCALARS | NDR_BUFFERS, r->addr_list));
	}
	return NDR_ERR_SUCCESS;
}

// The target and the first address are allocated under the current context, the next referral
// under base. The link is read after the address list, so its position differs from the other pull
// callbacks in this section.
enum ndr_err_code ref_pull_scalars(struct ndr_pull *ndr, referral *r, HPOOL_CTX *base)
{
	uint32_t ptr = 0;
	NDR_CHECK(ndr_pull_align(ndr, 5));
	NDR_CHECK(korvi::ndr::gen::pull_generic_ptr(ndr, &ptr));
	if (ptr != 0) {
		NDR_PULL_ALLOC(ndr, r->id_target);
	} else {
		r->id_target = NULL;
	}
	NDR_CHECK(ndr_pull_drsuapi_NameResOp_V1(ndr, NDR_SCALARS, &r->op_state));
	NDR_CHECK(ndr_pull_uint16(ndr, NDR_SCALARS, &r->rdn_alias));
	NDR_CHECK(ndr_pull_uint16(ndr, NDR_SCALARS, &r->rdn_internal));
	NDR_CHECK(ndr_pull_drsuapi_DsAddEntry_RefType(ndr, NDR_SCALARS, &r->ref_type));
	NDR_CHECK(ndr_pull_uint16(ndr, NDR_SCALARS, &r->addr_list_count));
	NDR_CHECK(korvi::ndr::gen::pull_generic_ptr(ndr, &ptr));
	if (ptr != 0) {
		NDR_PULL_ALLOC(ndr, r->addr_list);
	} else {
		r->addr_list = NULL;
	}
	NDR_CHECK(pull_next(ndr, &r->next, base));
	NDR_CHECK(korvi::ndr::gen::pull_uint32(ndr, NDR_SCALARS, &r->is_choice_set));
	NDR_CHECK(ndr_pull_drsuapi_DsAddEntry_ChoiceType(ndr, NDR_SCALARS, &r->choice));
	NDR_CHECK(ndr_pull_trailer_align(ndr, 5));
	return NDR_ERR_SUCCESS;
}

// Reads the parts that are present, each with itself as the memory context. For the address list
// this makes its first item the base of the nested chain, so the later addresses hang under that
// first one and go when it is freed.
enum ndr_err_code ref_pull_own(struct ndr_pull *ndr, referral *r)
{
	HPOOL_CTX *save = NDR_PULL_GET_MEM_CTX(ndr);
	if (r->id_target != NULL) {
		NDR_PULL_SET_MEM_CTX(ndr, r->id_target);
		NDR_CHECK(ndr_pull_drsuapi_DsReplicaObjectIdentifier(ndr, NDR_SCALARS | NDR_BUFFERS, r->id_target));
		NDR_PULL_SET_MEM_CTX(ndr, save);
	}
	if (r->addr_list != NULL) {
		NDR_PULL_SET_MEM_CTX(ndr, r->addr_list);
		NDR_CHECK(addr_chain.pull(ndr, NDR_SCALARS | NDR_BUFFERS, r->addr_list));
		NDR_PULL_SET_MEM_CTX(ndr, save);
	}
	return NDR_ERR_SUCCESS;
}

// Flat prints: every item at the depth of the first, the later ones named
// after the link.
template <typename T>
void print_flat(struct ndr_print *ndr, const char *name, const char *type, const char *link, const T *r, T *T::*next,
                void (*members)(struct ndr_print *, const T *))
{
	// A NULL record can only be met on the first round, since the loop returns when the link is
	// NULL and never moves on to it. For three items called object, the headings read object,
	// next_object, next_object, all at the same depth.
	for (;;) {
		ndr_print_struct(ndr, name, type);
		if (r == NULL) {
			ndr_print_null(ndr);
			return;
		}
		ndr->depth++;
		ndr_print_ptr(ndr, link, r->*next);
		members(ndr, r);
		ndr->depth--;
		if (r->*next == NULL) {
			return;
		}
		r = r->*next;
		name = link;
	}
}

} // namespace

enum ndr_err_code ndr_push_drsuapi_DsReplicaObjectListItemEx(struct ndr_push *ndr, int ndr_flags,
                                                             const struct drsuapi_DsReplicaObjectListItemEx *r) noexcept
{
	return ex_chain.push(ndr, ndr_flags, r);
}

enum ndr_err_code ndr_pull_drsuapi_DsReplicaObjectListItemEx(struct ndr_pull *ndr, int ndr_flags,
                                                             struct drsuapi_DsReplicaObjectListItemEx *r) noexcept
{
	return ex_chain.pull(ndr, ndr_flags, r);
}

void ndr_print_drsuapi_DsReplicaObjectListItemEx(struct ndr_print *ndr, const char *name,
                                                 const struct drsuapi_DsReplicaObjectListItemEx *r) noexcept
{
	// The type is given explicitly because a lambda cannot be used to deduce it. It captures
	// nothing, so it converts to the plain function pointer that print_flat takes; the link itself
	// is printed by print_flat, before these members.
	print_flat<item_ex>(ndr, name, "drsuapi_DsReplicaObjectListItemEx", "next_object", r, &item_ex::next_object,
	                    [](struct ndr_print *n, const item_ex *it) {
		                    ndr_print_drsuapi_DsReplicaObject(n, "object", &it->object);
		                    ndr_print_uint32(n, "is_nc_prefix", it->is_nc_prefix);
		                    ndr_print_ptr(n, "parent_object_guid", it->parent_object_guid);
		                    n->depth++;
		                    if (it->parent_object_guid != NULL) {
			                    ndr_print_GUID(n, "parent_object_guid", it->parent_object_guid);
		                    }
		                    n->depth--;
		                    ndr_print_ptr(n, "meta_data_ctr", it->meta_data_ctr);
		                    n->depth++;
		                    if (it->meta_data_ctr != NULL) {
			                    ndr_print_drsuapi_DsReplicaMetaDataCtr(n, "meta_data_ctr",
			                                                           it->meta_data_ctr);
		                    }
		                    n->depth--;
	                    });
}

enum ndr_err_code ndr_push_drsuapi_DsReplicaObjectListItem(struct ndr_push *ndr, int ndr_flags,
                                                           const struct drsuapi_DsReplicaObjectListItem *r) noexcept
{
	return item_chain.push(ndr, ndr_flags, r);
}

enum ndr_err_code ndr_pull_drsuapi_DsReplicaObjectListItem(struct ndr_pull *ndr, int ndr_flags,
                                                           struct drsuapi_DsReplicaObjectListItem *r) noexcept
{
	return item_chain.pull(ndr, ndr_flags, r);
}

void ndr_print_drsuapi_DsReplicaObjectListItem(struct ndr_print *ndr, const char *name,
                                               const struct drsuapi_DsReplicaObjectListItem *r) noexcept
{
	print_flat<item>(ndr, name, "drsuapi_DsReplicaObjectListItem", "next_object", r, &item::next_object,
	                 [](struct ndr_print *n, const item *it) {
		                 ndr_print_drsuapi_DsReplicaObject(n, "object", &it->object);
	                 });
}

enum ndr_err_code
ndr_push_drsuapi_DsAddEntry_AttrErrListItem_V1(struct ndr_push *ndr, int ndr_flags,
                                               const struct drsuapi_DsAddEntry_AttrErrListItem_V1 *r) noexcept
{
	return attr_chain.push(ndr, ndr_flags, r);
}

enum ndr_err_code
ndr_pull_drsuapi_DsAddEntry_AttrErrListItem_V1(struct ndr_pull *ndr, int ndr_flags,
                                               struct drsuapi_DsAddEntry_AttrErrListItem_V1 *r) noexcept
{
	return attr_chain.pull(ndr, ndr_flags, r);
}

void ndr_print_drsuapi_DsAddEntry_AttrErrListItem_V1(struct ndr_print *ndr, const char *name,
                                                     const struct drsuapi_DsAddEntry_AttrErrListItem_V1 *r) noexcept
{
	print_flat<attr_err>(ndr, name, "drsuapi_DsAddEntry_AttrErrListItem_V1", "next", r, &attr_err::next,
	                     [](struct ndr_print *n, const attr_err *it) {
		                     ndr_print_drsuapi_DsAddEntry_AttrErr_V1(n, "err_data", &it->err_data);
	                     });
}

// Entry point for a list of addresses on its own. The push of a referral goes to addr_chain
// directly and gets the same bytes.
enum ndr_err_code ndr_push_drsuapi_DsaAddressListItem_V1(struct ndr_push *ndr, int ndr_flags,
                                                         const struct drsuapi_DsaAddressListItem_V1 *r) noexcept
{
	return addr_chain.push(ndr, ndr_flags, r);
}

enum ndr_err_code ndr_pull_drsuapi_DsaAddressListItem_V1(struct ndr_pull *ndr, int ndr_flags,
                                                         struct drsuapi_DsaAddressListItem_V1 *r) noexcept
{
	return addr_chain.pull(ndr, ndr_flags, r);
}

enum ndr_err_code
ndr_push_drsuapi_DsAddEntry_RefErrListItem_V1(struct ndr_push *ndr, int ndr_flags,
                                              const struct drsuapi_DsAddEntry_RefErrListItem_V1 *r) noexcept
{
	// For three referrals the order is scalars 1, own 1, scalars 2, own 2, scalars 3, own 3. No
	// array is needed, because the data is written in the direction of the links.
	NDR_PUSH_CHECK_FLAGS(ndr, ndr_flags);
	if (ndr_flags & NDR_SCALARS) {
		NDR_CHECK(ref_push_scalars(ndr, r));
	}
	if (ndr_flags & NDR_BUFFERS) {
		// each referral's data, then the next referral whole: a loop
		for (const referral *it = r; it != NULL; it = it->next) {
			NDR_CHECK(ref_push_own(ndr, it));
			if (it->next != NULL) {
				NDR_CHECK(ref_push_scalars(ndr, it->next));
			}
		}
	}
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_pull_drsuapi_DsAddEntry_RefErrListItem_V1(struct ndr_pull *ndr, int ndr_flags,
                                                                struct drsuapi_DsAddEntry_RefErrListItem_V1 *r) noexcept
{
	// Follows the push step by step: an item's own data, then the fixed part of the next item,
	// which may in turn announce another. The new items are allocated under base, so the tree
	// stays flat however many there are.
	NDR_PULL_CHECK_FLAGS(ndr, ndr_flags);
	NDR_PULL_FIX_CURRENT_MEM_CTX(ndr);
	HPOOL_CTX *base = NDR_PULL_GET_MEM_CTX(ndr);
	if (ndr_flags & NDR_SCALARS) {
		NDR_CHECK(ref_pull_scalars(ndr, r, base));
	}
	if (ndr_flags & NDR_BUFFERS) {
		for (referral *it = r; it != NULL; it = it->next) {
			// The first referral is the caller's, so its data goes under the caller's context; the
			// others hold their own.
			ndr->current_mem_ctx = it == r ? base : it;
			enum ndr_err_code err = ref_pull_own(ndr, it);
			if (err == NDR_ERR_SUCCESS && it->next != NULL) {
				// The next item exists by now, created while the scalars of the one before were
				// read. It becomes the parent of the target and address list announced in its
				// scalars.
				ndr->current_mem_ctx = it->next;
				err = ref_pull_scalars(ndr, it->next, base);
			}
			// Covers both calls above: either may have failed with the context moved elsewhere, so
			// it is reset before the error is returned.
			ndr->current_mem_ctx = base;
			NDR_CHECK(err);
		}
	}
	return NDR_ERR_SUCCESS;
}

// The address and referral chains print nested, each item one pointer
// level below the one before it; the members after the link come on the
// way back, so the items are kept in an array rather than on the stack.
void ndr_print_drsuapi_DsaAddressListItem_V1(struct ndr_print *ndr, const char *name,
                                             const struct drsuapi_DsaAddressListItem_V1 *r) noexcept
{
	const address **items = NULL;
	size_t n = 0;
	// Not being able to list the chain, for lack of memory or because it loops, prints the same as
	// a NULL record. The print has no error to return, and nothing of the chain is shown in that
	// case.
	if (r == NULL || collect_chain(ndr, r, &address::next, &items, &n) != NDR_ERR_SUCCESS) {
		ndr_print_struct(ndr, name, "drsuapi_DsaAddressListItem_V1");
		ndr_print_null(ndr);
		return;
	}
	for (size_t i = 0; i < n; i++) {
		ndr_print_struct(ndr, i == 0 ? name : "next", "drsuapi_DsaAddressListItem_V1");
		ndr->depth++;
		ndr_print_ptr(ndr, "next", items[i]->next);
		// Two levels are added per item, one for its members and one for what the link points at.
		// Starting at depth 0, the second item's heading is therefore at depth 2 and its members
		// at 3.
		ndr->depth++;
	}
	// Unwinds from the innermost item. With two items the depth enters at 4: the second address
	// prints at 3, the first at 1, and the depth ends at 0, where it started. That puts an address
	// level with the link of its own item.
	for (size_t i = n; i > 0; i--) {
		const address *it = items[i - 1];
		ndr->depth--;
		ndr_print_ptr(ndr, "address", it->address);
		ndr->depth++;
		if (it->address != NULL) {
			ndr_print_lsa_String(ndr, "address", it->address);
		}
		ndr->depth--;
		ndr->depth--;
	}
	hpool_free(items);
}

void ndr_print_drsuapi_DsAddEntry_RefErrListItem_V1(struct ndr_print *ndr, const char *name,
                                                    const struct drsuapi_DsAddEntry_RefErrListItem_V1 *r) noexcept
{
	const referral **items = NULL;
	size_t n = 0;
	if (r == NULL || collect_chain(ndr, r, &referral::next, &items, &n) != NDR_ERR_SUCCESS) {
		ndr_print_struct(ndr, name, "drsuapi_DsAddEntry_RefErrListItem_V1");
		ndr_print_null(ndr);
		return;
	}
	// With this flag the print shows what a push would send, not what the record holds. That is
	// why the two rdn words appear as 0 below.
	bool set_values = (ndr->flags & NDR_FLAG_PRINT_SET_VALUES) != 0;
	for (size_t i = 0; i < n; i++) {
		const referral *it = items[i];
		ndr_print_struct(ndr, i == 0 ? name : "next", "drsuapi_DsAddEntry_RefErrListItem_V1");
		ndr->depth++;
		ndr_print_ptr(ndr, "id_target", it->id_target);
		ndr->depth++;
		if (it->id_target != NULL) {
			ndr_print_drsuapi_DsReplicaObjectIdentifier(ndr, "id_target", it->id_target);
		}
		ndr->depth--;
		ndr_print_drsuapi_NameResOp_V1(ndr, "op_state", &it->op_state);
		ndr_print_uint16(ndr, "rdn_alias", set_values ? 0 : it->rdn_alias);
		ndr_print_uint16(ndr, "rdn_internal", set_values ? 0 : it->rdn_internal);
		ndr_print_drsuapi_DsAddEntry_RefType(ndr, "ref_type", it->ref_type);
		ndr_print_uint16(ndr, "addr_list_count", it->addr_list_count);
		ndr_print_ptr(ndr, "addr_list", it->addr_list);
		ndr->depth++;
		if (it->addr_list != NULL) {
			ndr_print_drsuapi_DsaAddressListItem_V1(ndr, "addr_list", it->addr_list);
		}
		ndr->depth--;
		ndr_print_ptr(ndr, "next", it->next);
		// Stays raised while the following items print inside this one; the loop below takes it
		// back, together with the member level.
		ndr->depth++;
	}
	// The two members that follow the link in the record are printed after everything nested under
	// it, from the last referral to the first. Each round gives up the two levels its item added
	// on the way in.
	for (size_t i = n; i > 0; i--) {
		const referral *it = items[i - 1];
		ndr->depth--;
		ndr_print_uint32(ndr, "is_choice_set", it->is_choice_set);
		ndr_print_drsuapi_DsAddEntry_ChoiceType(ndr, "choice", it->choice);
		ndr->depth--;
	}
	hpool_free(items);
}

void ndr_print_drsuapi_SecBufferType(struct ndr_print *ndr, const char *name, enum drsuapi_SecBufferType r) noexcept
{
	// The position in the table is the value of the low three bits, so the names must not be
	// reordered.
	static const char *const kinds[8] = {"DRSUAPI_SECBUFFER_EMPTY",          "DRSUAPI_SECBUFFER_DATA",
	                                     "DRSUAPI_SECBUFFER_TOKEN",          "DRSUAPI_SECBUFFER_PKG_PARAMS",
	                                     "DRSUAPI_SECBUFFER_MISSING",        "DRSUAPI_SECBUFFER_EXTRA",
	                                     "DRSUAPI_SECBUFFER_STREAM_TRAILER", "DRSUAPI_SECBUFFER_STREAM_HEADER"};
	uint32_t v = (uint32_t)r;
	// Masking with 7 keeps the index inside the eight names whatever other bits are set. The
	// unmasked value is printed next to the name, so those bits are not lost from the output.
	const char *val = kinds[v & 7];
	char *ro = NULL;
	if (v & DRSUAPI_SECBUFFER_READONLY) {
		// A type of 1 with the read-only bit prints as DRSUAPI_SECBUFFER_READONLY |
		// DRSUAPI_SECBUFFER_DATA. If the text cannot be allocated the bare name is used, and the
		// bit still shows in the number.
		ro = hpool_asprintf(ndr, "DRSUAPI_SECBUFFER_READONLY | %s", val);
		if (ro != NULL) {
			val = ro;
		}
	}
	ndr_print_enum(ndr, name, "ENUM", val, v);
	hpool_free(ro);
}

/* ---- compressed change replies ---- */

namespace {

// The wrapper is compressed into a sub-context with a 4-byte size header.
// With `keep` the sub-context is ended into the output; without it the
// run only measures the plain and the compressed lengths.
template <typename TS>
enum ndr_err_code compress_ts(struct ndr_push *ndr, int alg, const TS *ts,
                              enum ndr_err_code (*push_ts)(struct ndr_push *, int, const TS *) noexcept, bool keep,
                              uint32_t *plain_len, uint32_t *comp_len)
{
	// Two contexts are stacked: plain takes the uncompressed wrapper, and ending the compression
	// puts the result into sub. Both lengths are read from offsets, plain's before the compression
	// ends and sub's after.
	struct ndr_push *sub = NULL;
	NDR_CHECK(ndr_push_subcontext_start(ndr, &sub, 4, -1));
	struct ndr_push *plain = NULL;
	enum ndr_err_code err = ndr_push_compression_start(sub, &plain, alg, -1);
	if (err == NDR_ERR_SUCCESS) {
		err = push_ts(plain, NDR_SCALARS | NDR_BUFFERS, ts);
	}
	if (err == NDR_ERR_SUCCESS) {
		*plain_len = plain->offset;
		err = ndr_push_compression_end(sub, plain, alg, -1);
	}
	if (err == NDR_ERR_SUCCESS) {
		*comp_len = sub->offset;
		if (keep) {
			// Returns ahead of the free below, because here sub is handed to the end call, which
			// places its contents in ndr. A run that only measures, or one that failed, drops sub
			// and adds nothing to ndr.
			return ndr_push_subcontext_end(ndr, sub, 4, -1);
		}
	}
	hpool_free(sub);
	return err;
}

// The lengths stand in the fixed part, ahead of the compressed data, so the wrapper is compressed
// twice: once to measure it and once to write it. The passes may arrive in separate calls, and no
// result is kept between them.
template <typename C, typename TS>
enum ndr_err_code push_compressed(struct ndr_push *ndr, int ndr_flags, const C *r, int alg,
                                  enum ndr_err_code (*push_ts)(struct ndr_push *, int, const TS *) noexcept)
{
	NDR_PUSH_CHECK_FLAGS(ndr, ndr_flags);
	if (ndr_flags & NDR_SCALARS) {
		uint32_t plain_len = 0;
		uint32_t comp_len = 0;
		// Without a wrapper both lengths are 0 and the pointer word is zero, and the buffers pass
		// then writes nothing.
		if (r->ts != NULL) {
			NDR_CHECK(compress_ts(ndr, alg, r->ts, push_ts, false, &plain_len, &comp_len));
		}
		NDR_CHECK(ndr_push_align(ndr, 5));
		NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, plain_len));
		NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, comp_len));
		NDR_CHECK(ndr_push_unique_ptr(ndr, r->ts));
		NDR_CHECK(ndr_push_trailer_align(ndr, 5));
	}
	// The same wrapper, algorithm and callback as in the measuring run are used, so that the data
	// matches the lengths already written. The lengths from this run are not needed again.
	if ((ndr_flags & NDR_BUFFERS) && r->ts != NULL) {
		uint32_t plain_len = 0;
		uint32_t comp_len = 0;
		NDR_CHECK(compress_ts(ndr, alg, r->ts, push_ts, true, &plain_len, &comp_len));
	}
	return NDR_ERR_SUCCESS;
}

} // namespace

enum ndr_err_code ndr_push_drsuapi_DsGetNCChangesMSZIPCtr1(struct ndr_push *ndr, int ndr_flags,
                                                           const struct drsuapi_DsGetNCChangesMSZIPCtr1 *r) noexcept
{
	// The four entry points differ in the algorithm and in the wrapper's push function. The latter
	// must take the type that r->ts points at, which the template checks when it is compiled.
	return push_compressed(ndr, ndr_flags, r, DRSUAPI_COMPRESSION_TYPE_MSZIP,
	                       ndr_push_drsuapi_DsGetNCChangesCtr1TS);
}

enum ndr_err_code ndr_push_drsuapi_DsGetNCChangesMSZIPCtr6(struct ndr_push *ndr, int ndr_flags,
                                                           const struct drsuapi_DsGetNCChangesMSZIPCtr6 *r) noexcept
{
	return push_compressed(ndr, ndr_flags, r, DRSUAPI_COMPRESSION_TYPE_MSZIP,
	                       ndr_push_drsuapi_DsGetNCChangesCtr6TS);
}

enum ndr_err_code ndr_push_drsuapi_DsGetNCChangesXPRESSCtr1(struct ndr_push *ndr, int ndr_flags,
                                                            const struct drsuapi_DsGetNCChangesXPRESSCtr1 *r) noexcept
{
	// Same wrapper type as the MSZIP form of this reply, so just the algorithm passed to the
	// compression calls changes.
	return push_compressed(ndr, ndr_flags, r, DRSUAPI_COMPRESSION_TYPE_XPRESS,
	                       ndr_push_drsuapi_DsGetNCChangesCtr1TS);
}

enum ndr_err_code ndr_push_drsuapi_DsGetNCChangesXPRESSCtr6(struct ndr_push *ndr, int ndr_flags,
                                                            const struct drsuapi_DsGetNCChangesXPRESSCtr6 *r) noexcept
{
	return push_compressed(ndr, ndr_flags, r, DRSUAPI_COMPRESSION_TYPE_XPRESS,
	                       ndr_push_drsuapi_DsGetNCChangesCtr6TS);
}

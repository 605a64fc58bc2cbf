// The hand-written parts of the stored directory blobs: the schedule and
// the DirSync body, whose pushes write what they announce, the print of a
// prefix-map entry, the package name list that may be absent, the authentication information list that runs to the end of its sub-context, the trust blob
// whose offsets follow from its first list's size, the trust password blob
// whose sizes sit at its end, the Kerberos container whose push drops the
// service keys, and the extended error chain, walked in loops so that a
// long chain needs no deeper stack than a short one.
#include "ndr/gen_support/gen_support.h"
#include "ndr/ndr_drsblobs_int.h"
#include "ndr/ndr_gen.h"

#include <korvi/asn1.h>
#include <korvi/gen/ndr_drsblobs.h>
#include <korvi/util_general.h>

#include "crypto/bytes.h"

#include <cstring>
#include "os/wrap.h"

using korvi::ndr::gen::pull_uint32;

namespace {

// An entry's smallest wire form: time, type and the arm's size word.
constexpr uint32_t min_auth_info_entry = 16;

// The length fn writes for r under flags. Unlike a size function, which
// reads 0 for a push that failed, it says why it could not measure, so a
// refused allocation never becomes a length of 0 written as data.
template <typename T>
enum ndr_err_code measure(struct ndr_push *ndr, uint32_t flags,
                          enum ndr_err_code (*fn)(struct ndr_push *, int, const T *), const T *r, uint32_t *len)
{
	struct ndr_push *s = ndr_push_init_ctx(ndr);
	if (s == nullptr) {
		return NDR_ERR_ALLOC;
	}
	// a scratch copy of secrets is wiped like the real one
	s->flags = flags | (ndr->flags & NDR_FLAG_SECRET);
	enum ndr_err_code err = fn(s, NDR_SCALARS | NDR_BUFFERS, r);
	*len = s->offset;
	hpool_free(s);
	return err;
}

// Writes r through fn into a sub-context with no header, and the length
// that took before it (length_first) or into *len for the caller to write
// later.
template <typename T>
enum ndr_err_code push_sized(struct ndr_push *ndr, int ndr_flags,
                             enum ndr_err_code (*fn)(struct ndr_push *, int, const T *), const T *r, bool length_first,
                             uint32_t *len)
{
	struct ndr_push *sub = nullptr;
	NDR_CHECK(ndr_push_subcontext_start(ndr, &sub, 0, -1));
	NDR_CHECK(fn(sub, ndr_flags, r));
	*len = sub->offset;
	if (length_first) {
		NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, *len));
	}
	NDR_CHECK(ndr_push_subcontext_end(ndr, sub, 0, -1));
	return NDR_ERR_SUCCESS;
}

// Takes back what a failed pull of a list had read into the caller's
// memory: the first n entries' clear texts and hashes, wiped, so that none
// stays behind in a block the caller frees.
void drop_auth_list(struct AuthenticationInformationArray *a, uint32_t n)
{
	if (a->array == nullptr) {
		a->count = 0;
		return;
	}
	for (uint32_t i = 0; i < n; i++) {
		struct AuthInfoClear *clear = &a->array[i].AuthInfo.clear;
		if (a->array[i].AuthType == TRUST_AUTH_TYPE_CLEAR && clear->password != nullptr) {
			korvi::crypto::wipe(clear->password, clear->size);
			hpool_free(clear->password);
		}
	}
	korvi::crypto::wipe(a->array, (size_t)n * sizeof(*a->array));
	hpool_free(a->array);
	a->array = nullptr;
	a->count = 0;
}

} // namespace

enum ndr_err_code ndr_push_supplementalCredentialsBlob(struct ndr_push *ndr, int ndr_flags,
                                                       const struct supplementalCredentialsBlob *r) noexcept
{
	NDR_PUSH_CHECK_FLAGS(ndr, ndr_flags);
	if (!(ndr_flags & NDR_SCALARS)) {
		return NDR_ERR_SUCCESS;
	}
	// a package's length words measure its texts: one without them has
	// nothing to write
	for (uint16_t i = 0; i < r->sub.num_packages && r->sub.packages != nullptr; i++) {
		if (r->sub.packages[i].name == nullptr || r->sub.packages[i].data == nullptr) {
			return ndr_push_error(ndr, NDR_ERR_INVALID_POINTER, "NULL package text in r->sub.packages[%u]",
			                      (unsigned)i);
		}
	}
	korvi::ndr::push_carry_secrets(ndr);
	NDR_CHECK(ndr_push_align(ndr, 4));
	NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, 0));
	// the sub-blob's length goes between two zero words: written into its
	// sub-context first, the length is known before it is appended
	struct ndr_push *sub = nullptr;
	NDR_CHECK(ndr_push_subcontext_start(ndr, &sub, 0, -1));
	NDR_CHECK(ndr_push_supplementalCredentialsSubBlob(sub, NDR_SCALARS, &r->sub));
	NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, sub->offset));
	NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, 0));
	NDR_CHECK(ndr_push_subcontext_end(ndr, sub, 0, -1));
	NDR_CHECK(ndr_push_uint8(ndr, NDR_SCALARS, 0));
	NDR_CHECK(ndr_push_trailer_align(ndr, 4));
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_push_ForestTrustInfoRecordArmor(struct ndr_push *ndr, int ndr_flags,
                                                      const struct ForestTrustInfoRecordArmor *r) noexcept
{
	NDR_PUSH_CHECK_FLAGS(ndr, ndr_flags);
	if (!(ndr_flags & NDR_SCALARS)) {
		return NDR_ERR_SUCCESS;
	}
	uint32_t saved = ndr->flags;
	ndr_set_flags(&ndr->flags, NDR_FLAG_NOALIGN);
	uint32_t len = 0;
	enum ndr_err_code err = push_sized(ndr, NDR_SCALARS, ndr_push_ForestTrustInfoRecord, &r->record, true, &len);
	ndr->flags = saved;
	return err;
}

enum ndr_err_code ndr_push_schedule(struct ndr_push *ndr, int ndr_flags, const struct schedule *r) noexcept
{
	NDR_PUSH_CHECK_FLAGS(ndr, ndr_flags);
	if (!(ndr_flags & NDR_SCALARS)) {
		return NDR_ERR_SUCCESS;
	}
	// one header and one set of slots, as the count written says
	// A pulled record may hold no schedule at all: there is nothing to send.
	if (r->numberOfSchedules < 1) {
		return ndr_push_error(ndr, NDR_ERR_ARRAY_SIZE, "schedule without a header and slots");
	}
	if (r->headerArray == nullptr || r->dataArray == nullptr) {
		return ndr_push_error(ndr, NDR_ERR_INVALID_POINTER, "NULL schedule arrays");
	}
	NDR_CHECK(ndr_push_align(ndr, 4));
	NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, r->size));
	NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, 0));
	NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, 1));
	NDR_CHECK(ndr_push_scheduleHeader(ndr, NDR_SCALARS, &r->headerArray[0]));
	NDR_CHECK(ndr_push_scheduleSlots(ndr, NDR_SCALARS, &r->dataArray[0]));
	NDR_CHECK(ndr_push_trailer_align(ndr, 4));
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_push_ldapControlDirSyncBlob(struct ndr_push *ndr, int ndr_flags,
                                                  const struct ldapControlDirSyncBlob *r) noexcept
{
	NDR_PUSH_CHECK_FLAGS(ndr, ndr_flags);
	if (!(ndr_flags & NDR_SCALARS)) {
		return NDR_ERR_SUCCESS;
	}
	// The vector's length, measured with its own version as the level, is
	// both the length written and the level the union is pushed at; a
	// vector that cannot be written is left out with a length of 0.
	uint32_t extra_length = 0;
	if (r->extra.uptodateness_vector.version != 0) {
		enum ndr_err_code err =
		        measure(ndr, 0, ndr_push_replUpToDateVectorBlob, &r->extra.uptodateness_vector, &extra_length);
		if (err == NDR_ERR_ALLOC) {
			return err;
		}
		if (err != NDR_ERR_SUCCESS) {
			extra_length = 0;
		}
	}
	NDR_CHECK(ndr_push_align(ndr, 8));
	NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, 3));
	NDR_CHECK(ndr_push_NTTIME(ndr, NDR_SCALARS, r->time));
	NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, r->u2));
	NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, r->u3));
	NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, extra_length));
	NDR_CHECK(ndr_push_drsuapi_DsReplicaHighWaterMark(ndr, NDR_SCALARS, &r->highwatermark));
	NDR_CHECK(ndr_push_GUID(ndr, NDR_SCALARS, &r->guid1));
	NDR_CHECK(ndr_push_set_switch_value(ndr, &r->extra, extra_length));
	NDR_CHECK(ndr_push_ldapControlDirSyncExtra(ndr, NDR_SCALARS, &r->extra));
	NDR_CHECK(ndr_push_trailer_align(ndr, 8));
	return NDR_ERR_SUCCESS;
}

void ndr_print_drsuapi_MSPrefixMap_Entry(struct ndr_print *ndr, const char *name,
                                         const struct drsuapi_MSPrefixMap_Entry *r) noexcept
{
	ndr_print_struct(ndr, name, "drsuapi_MSPrefixMap_Entry");
	if (r == nullptr) {
		ndr_print_null(ndr);
		return;
	}
	ndr->depth++;
	ndr_print_uint16(ndr, "entryID", r->entryID);
	ndr->print(ndr, "%-25s: length=%u", "oid", (unsigned)r->length);
	if (r->binary_oid != nullptr) {
		ndr->depth++;
		DATA_BLOB oid = data_blob_const(r->binary_oid, r->length);
		char *hex = data_blob_hex_string_upper(ndr, &oid);
		char *text = nullptr;
		bool decoded = ber_read_partial_OID_String(ndr, oid, &text);
		if (hex == nullptr) {
			korvi::ndr::print_lost(ndr);
		} else {
			// bytes that are no OID at all print as such, never as a guess
			ndr->print(ndr, "%-25s: 0x%s (%s)", "binary_oid", hex, decoded && text ? text : "not an OID");
		}
		hpool_free(hex);
		hpool_free(text);
		ndr->depth--;
	}
	ndr->depth--;
}

enum ndr_err_code ndr_pull_package_PackagesBlob(struct ndr_pull *ndr, int ndr_flags,
                                                struct package_PackagesBlob *r) noexcept
{
	NDR_PULL_CHECK_FLAGS(ndr, ndr_flags);
	if (!(ndr_flags & NDR_SCALARS)) {
		return NDR_ERR_SUCCESS;
	}
	NDR_CHECK(ndr_pull_align(ndr, 4));
	// an empty value is no list at all, not an empty one
	if (ndr->offset >= ndr->data_size) {
		r->names = nullptr;
		return NDR_ERR_SUCCESS;
	}
	uint32_t saved = ndr->flags;
	ndr_set_flags(&ndr->flags, NDR_FLAG_STR_NOTERM | NDR_FLAG_REMAINING);
	enum ndr_err_code err = ndr_pull_string_array(ndr, NDR_SCALARS, &r->names);
	ndr->flags = saved;
	NDR_CHECK(err);
	NDR_CHECK(ndr_pull_trailer_align(ndr, 4));
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_push_AuthenticationInformationArray(struct ndr_push *ndr, int ndr_flags,
                                                          const struct AuthenticationInformationArray *r) noexcept
{
	if (!(ndr_flags & NDR_SCALARS)) {
		return NDR_ERR_SUCCESS;
	}
	if (r->array == nullptr && r->count != 0) {
		return ndr_push_error(ndr, NDR_ERR_INVALID_POINTER, "NULL array array with %u elements", r->count);
	}
	korvi::ndr::push_carry_secrets(ndr);
	NDR_CHECK(ndr_push_align(ndr, 4));
	for (uint32_t i = 0; i < r->count; i++) {
		NDR_CHECK(ndr_push_AuthenticationInformation(ndr, NDR_SCALARS, &r->array[i]));
	}
	NDR_CHECK(ndr_push_align(ndr, 4));
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_pull_AuthenticationInformationArray(struct ndr_pull *ndr, int ndr_flags,
                                                          struct AuthenticationInformationArray *r) noexcept
{
	if (!(ndr_flags & NDR_SCALARS)) {
		return NDR_ERR_SUCCESS;
	}
	r->count = 0;
	NDR_CHECK(korvi::ndr::pull_fix_mem_ctx(ndr, __location__));
	enum ndr_err_code err = NDR_ERR_SUCCESS;
	r->array = (struct AuthenticationInformation *)korvi::ndr::pull_alloc_zero(
	        ndr, sizeof(*r->array), 0, "struct AuthenticationInformation", "r->array", __location__, &err);
	if (r->array == nullptr) {
		return err;
	}
	// the list has no count: entries follow while one could still fit,
	// and the storage doubles so that n entries cost log n copies; the
	// entries hold hashes, so a grown list is copied and the old block
	// wiped rather than reallocated
	uint32_t capacity = 0;
	while (err == NDR_ERR_SUCCESS && (uint64_t)ndr->offset + min_auth_info_entry <= ndr->data_size) {
		if (r->count == capacity) {
			uint32_t grown = capacity == 0 ? 4 : capacity * 2;
			auto *a = (struct AuthenticationInformation *)korvi::ndr::pull_alloc_zero(
			        ndr, sizeof(*r->array), grown, "struct AuthenticationInformation", "r->array",
			        __location__, &err);
			if (a == nullptr) {
				break;
			}
			memcpy(a, r->array, (size_t)r->count * sizeof(*a));
			korvi::crypto::wipe(r->array, (size_t)r->count * sizeof(*a));
			hpool_free(r->array);
			r->array = a;
			capacity = grown;
		}
		err = ndr_pull_AuthenticationInformation(ndr, NDR_SCALARS, &r->array[r->count]);
		if (err == NDR_ERR_SUCCESS) {
			r->count++;
		}
	}
	if (err == NDR_ERR_SUCCESS) {
		err = ndr_pull_align(ndr, 4);
	}
	if (err != NDR_ERR_SUCCESS) {
		// the entry that failed may hold its clear text already
		drop_auth_list(r, r->count < capacity ? r->count + 1 : r->count);
	}
	return err;
}

enum ndr_err_code ndr_push_trustAuthInOutBlob(struct ndr_push *ndr, int ndr_flags,
                                              const struct trustAuthInOutBlob *r) noexcept
{
	NDR_PUSH_CHECK_FLAGS(ndr, ndr_flags);
	if (!(ndr_flags & NDR_SCALARS)) {
		return NDR_ERR_SUCCESS;
	}
	korvi::ndr::push_carry_secrets(ndr);
	NDR_CHECK(ndr_push_align(ndr, 4));
	NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, r->count));
	// the offsets always follow from the lists, never from the record
	uint32_t current_size = 0;
	if (r->count != 0) {
		NDR_CHECK(measure(ndr, 0, ndr_push_AuthenticationInformationArray, &r->current, &current_size));
	}
	NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, r->count != 0 ? 12 : 0));
	NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, r->count != 0 ? 12 + current_size : 0));

	struct ndr_push *sub = nullptr;
	NDR_CHECK(ndr_push_subcontext_start(ndr, &sub, 0, current_size));
	NDR_CHECK(ndr_push_AuthenticationInformationArray(sub, NDR_SCALARS, &r->current));
	NDR_CHECK(ndr_push_subcontext_end(ndr, sub, 0, current_size));

	uint32_t saved = ndr->flags;
	ndr_set_flags(&ndr->flags, NDR_FLAG_REMAINING);
	enum ndr_err_code err = ndr_push_subcontext_start(ndr, &sub, 0, -1);
	if (err == NDR_ERR_SUCCESS) {
		err = ndr_push_AuthenticationInformationArray(sub, NDR_SCALARS, &r->previous);
	}
	if (err == NDR_ERR_SUCCESS) {
		err = ndr_push_subcontext_end(ndr, sub, 0, -1);
	}
	ndr->flags = saved;
	NDR_CHECK(err);
	NDR_CHECK(ndr_push_trailer_align(ndr, 4));
	return NDR_ERR_SUCCESS;
}

namespace {

enum ndr_err_code pull_trust_auth(struct ndr_pull *ndr, struct trustAuthInOutBlob *r)
{
	NDR_CHECK(ndr_pull_align(ndr, 4));
	NDR_CHECK(pull_uint32(ndr, NDR_SCALARS, &r->count));
	NDR_CHECK(pull_uint32(ndr, NDR_SCALARS, &r->current_offset));
	NDR_CHECK(pull_uint32(ndr, NDR_SCALARS, &r->previous_offset));
	// the current list starts right after the header whatever its offset
	// says; a negative span hands it every remaining byte
	int32_t span = (int32_t)korvi::wrap_sub(r->previous_offset, r->current_offset);
	ssize_t current_size = span < 0 ? -1 : (ssize_t)span;

	struct ndr_pull *sub = nullptr;
	NDR_CHECK(ndr_pull_subcontext_start(ndr, &sub, 0, current_size));
	NDR_CHECK(ndr_pull_AuthenticationInformationArray(sub, NDR_SCALARS, &r->current));
	NDR_CHECK(ndr_pull_subcontext_end(ndr, sub, 0, current_size));

	uint32_t saved = ndr->flags;
	ndr_set_flags(&ndr->flags, NDR_FLAG_REMAINING);
	enum ndr_err_code err = ndr_pull_subcontext_start(ndr, &sub, 0, -1);
	if (err == NDR_ERR_SUCCESS) {
		err = ndr_pull_AuthenticationInformationArray(sub, NDR_SCALARS, &r->previous);
	}
	if (err == NDR_ERR_SUCCESS) {
		err = ndr_pull_subcontext_end(ndr, sub, 0, -1);
	}
	ndr->flags = saved;
	NDR_CHECK(err);
	NDR_CHECK(ndr_pull_trailer_align(ndr, 4));
	return NDR_ERR_SUCCESS;
}

} // namespace

enum ndr_err_code ndr_pull_trustAuthInOutBlob(struct ndr_pull *ndr, int ndr_flags,
                                              struct trustAuthInOutBlob *r) noexcept
{
	NDR_PULL_CHECK_FLAGS(ndr, ndr_flags);
	if (!(ndr_flags & NDR_SCALARS)) {
		return NDR_ERR_SUCCESS;
	}
	r->current = {};
	r->previous = {};
	enum ndr_err_code err = pull_trust_auth(ndr, r);
	if (err != NDR_ERR_SUCCESS) {
		drop_auth_list(&r->current, r->current.count);
		drop_auth_list(&r->previous, r->previous.count);
	}
	return err;
}

namespace {

enum ndr_err_code pull_trust_blob(struct ndr_pull *ndr, uint32_t size, struct trustAuthInOutBlob *r)
{
	struct ndr_pull *sub = nullptr;
	NDR_CHECK(ndr_pull_subcontext_start(ndr, &sub, 0, size));
	NDR_CHECK(ndr_pull_trustAuthInOutBlob(sub, NDR_SCALARS | NDR_BUFFERS, r));
	NDR_CHECK(ndr_pull_subcontext_end(ndr, sub, 0, size));
	return NDR_ERR_SUCCESS;
}

} // namespace

enum ndr_err_code ndr_push_trustDomainPasswords(struct ndr_push *ndr, int ndr_flags,
                                                const struct trustDomainPasswords *r) noexcept
{
	NDR_PUSH_CHECK_FLAGS(ndr, ndr_flags);
	if (!(ndr_flags & NDR_SCALARS)) {
		return NDR_ERR_SUCCESS;
	}
	korvi::ndr::push_carry_secrets(ndr);
	NDR_CHECK(ndr_push_align(ndr, 4));
	NDR_CHECK(ndr_push_array_uint8(ndr, NDR_SCALARS, r->confounder, sizeof(r->confounder)));
	uint32_t out_size = 0, in_size = 0;
	NDR_CHECK(push_sized(ndr, NDR_SCALARS, ndr_push_trustAuthInOutBlob, &r->outgoing, false, &out_size));
	NDR_CHECK(push_sized(ndr, NDR_SCALARS, ndr_push_trustAuthInOutBlob, &r->incoming, false, &in_size));
	NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, out_size));
	NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, in_size));
	NDR_CHECK(ndr_push_trailer_align(ndr, 4));
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_pull_trustDomainPasswords(struct ndr_pull *ndr, int ndr_flags,
                                                struct trustDomainPasswords *r) noexcept
{
	NDR_PULL_CHECK_FLAGS(ndr, ndr_flags);
	if (!(ndr_flags & NDR_SCALARS)) {
		return NDR_ERR_SUCCESS;
	}
	NDR_CHECK(ndr_pull_align(ndr, 4));
	NDR_PULL_NEED_BYTES(ndr, 8);
	// the two sizes come last but are needed first
	uint32_t start = ndr->offset;
	NDR_CHECK(korvi::ndr::pull_set_offset(ndr, ndr->data_size - 8));
	NDR_CHECK(pull_uint32(ndr, NDR_SCALARS, &r->outgoing_size));
	NDR_CHECK(pull_uint32(ndr, NDR_SCALARS, &r->incoming_size));
	NDR_CHECK(korvi::ndr::pull_set_offset(ndr, start));

	NDR_CHECK(ndr_pull_array_uint8(ndr, NDR_SCALARS, r->confounder, sizeof(r->confounder)));
	r->outgoing = {};
	r->incoming = {};
	enum ndr_err_code err = pull_trust_blob(ndr, r->outgoing_size, &r->outgoing);
	if (err == NDR_ERR_SUCCESS) {
		err = pull_trust_blob(ndr, r->incoming_size, &r->incoming);
	}
	// The sizes are read again where the blobs end (the end of the data
	// when they agree with the ones that cut the blobs): the record keeps
	// that second pair, whatever the first said.
	if (err == NDR_ERR_SUCCESS) {
		err = pull_uint32(ndr, NDR_SCALARS, &r->outgoing_size);
	}
	if (err == NDR_ERR_SUCCESS) {
		err = pull_uint32(ndr, NDR_SCALARS, &r->incoming_size);
	}
	if (err == NDR_ERR_SUCCESS) {
		err = ndr_pull_trailer_align(ndr, 4);
	}
	if (err != NDR_ERR_SUCCESS) {
		struct trustAuthInOutBlob *blobs[] = {&r->outgoing, &r->incoming};
		for (struct trustAuthInOutBlob *b : blobs) {
			drop_auth_list(&b->current, b->current.count);
			drop_auth_list(&b->previous, b->previous.count);
		}
	}
	return err;
}

namespace {

using Key4 = struct package_PrimaryKerberosKey4;

enum ndr_err_code push_keys(struct ndr_push *ndr, int ndr_flags, const Key4 *keys, uint32_t n, const char *what)
{
	if (keys == nullptr && n != 0) {
		return ndr_push_error(ndr, NDR_ERR_INVALID_POINTER, "NULL array %s with %u elements", what, n);
	}
	for (uint32_t i = 0; i < n; i++) {
		NDR_CHECK(ndr_push_package_PrimaryKerberosKey4(ndr, ndr_flags, &keys[i]));
	}
	return NDR_ERR_SUCCESS;
}

} // namespace

enum ndr_err_code ndr_push_package_PrimaryKerberosCtr4(struct ndr_push *ndr, int ndr_flags,
                                                       const struct package_PrimaryKerberosCtr4 *r) noexcept
{
	NDR_PUSH_CHECK_FLAGS(ndr, ndr_flags);
	korvi::ndr::push_carry_secrets(ndr);
	// service keys are never written: their count goes out as 0
	if (ndr_flags & NDR_SCALARS) {
		NDR_CHECK(ndr_push_align(ndr, 4));
		NDR_CHECK(ndr_push_uint16(ndr, NDR_SCALARS, r->num_keys));
		NDR_CHECK(ndr_push_uint16(ndr, NDR_SCALARS, 0));
		NDR_CHECK(ndr_push_uint16(ndr, NDR_SCALARS, r->num_old_keys));
		NDR_CHECK(ndr_push_uint16(ndr, NDR_SCALARS, r->num_older_keys));
		NDR_CHECK(ndr_push_package_PrimaryKerberosString(ndr, NDR_SCALARS, &r->salt));
		NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, r->default_iteration_count));
		NDR_CHECK(push_keys(ndr, NDR_SCALARS, r->keys, r->num_keys, "keys"));
		NDR_CHECK(push_keys(ndr, NDR_SCALARS, r->old_keys, r->num_old_keys, "old_keys"));
		NDR_CHECK(push_keys(ndr, NDR_SCALARS, r->older_keys, r->num_older_keys, "older_keys"));
		NDR_CHECK(ndr_push_trailer_align(ndr, 4));
	}
	if (ndr_flags & NDR_BUFFERS) {
		NDR_CHECK(ndr_push_package_PrimaryKerberosString(ndr, NDR_BUFFERS, &r->salt));
		NDR_CHECK(push_keys(ndr, NDR_BUFFERS, r->keys, r->num_keys, "keys"));
		NDR_CHECK(push_keys(ndr, NDR_BUFFERS, r->old_keys, r->num_old_keys, "old_keys"));
		NDR_CHECK(push_keys(ndr, NDR_BUFFERS, r->older_keys, r->num_older_keys, "older_keys"));
	}
	return NDR_ERR_SUCCESS;
}

// Extended error chains. On the wire a record's buffers begin with the
// whole next record, so a chain of n records is the scalars of records 1
// to n, then the buffers of records n down to 1. The walks below produce
// and read that order with a list of the records instead of recursion.
namespace {

using ErrInfo = struct ExtendedErrorInfo;

// The records after the first, in chain order, on memory of their own.
struct ChainList {
	HPOOL_CTX *mem = nullptr;
	ErrInfo **items = nullptr;
	uint32_t count = 0;
	uint32_t capacity = 0;
	uint32_t *sizes = nullptr; // pull: each record's conformant size

	~ChainList() { hpool_free(mem); }

	bool add(ErrInfo *e, uint32_t size)
	{
		if (count == capacity) {
			uint32_t grown = capacity == 0 ? 16 : capacity * 2;
			if (grown < capacity) {
				return false;
			}
			if (mem == nullptr && (mem = hpool_new(nullptr)) == nullptr) {
				return false;
			}
			auto *i = hpool_realloc_array(mem, items, ErrInfo *, grown);
			if (i == nullptr) {
				return false;
			}
			items = i;
			auto *s = hpool_realloc_array(mem, sizes, uint32_t, grown);
			if (s == nullptr) {
				return false;
			}
			sizes = s;
			capacity = grown;
		}
		items[count] = e;
		sizes[count] = size;
		count++;
		return true;
	}
};

// The union levels a record's name and parameters noted in a context's
// list, taken out again once used: left there, a long chain's list would
// grow by a few entries per record.
void forget_levels(struct ndr_token_list **list, const ErrInfo *r)
{
	uint32_t v;
	(void)ndr_token_retrieve(list, &r->computer_name.n, &v);
	for (uint32_t i = 0; r->params != nullptr && i < r->num_params; i++) {
		(void)ndr_token_retrieve(list, &r->params[i].p, &v);
	}
}

enum ndr_err_code push_error_scalars(struct ndr_push *ndr, const ErrInfo *r)
{
	NDR_CHECK(ndr_push_uint3264(ndr, NDR_SCALARS, r->num_params));
	NDR_CHECK(ndr_push_align(ndr, 8));
	NDR_CHECK(ndr_push_unique_ptr(ndr, r->next));
	NDR_CHECK(ndr_push_ExtendedErrorComputerName(ndr, NDR_SCALARS, &r->computer_name));
	NDR_CHECK(ndr_push_hyper(ndr, NDR_SCALARS, r->pid));
	NDR_CHECK(ndr_push_NTTIME(ndr, NDR_SCALARS, r->time));
	NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, r->generating_component));
	NDR_CHECK(ndr_push_WERROR(ndr, NDR_SCALARS, r->status));
	NDR_CHECK(ndr_push_uint16(ndr, NDR_SCALARS, r->detection_location));
	NDR_CHECK(ndr_push_uint16(ndr, NDR_SCALARS, r->flags));
	NDR_CHECK(ndr_push_uint16(ndr, NDR_SCALARS, r->num_params));
	if (r->params == nullptr && r->num_params != 0) {
		return ndr_push_error(ndr, NDR_ERR_INVALID_POINTER, "NULL array params with %u elements",
		                      r->num_params);
	}
	for (uint32_t i = 0; i < r->num_params; i++) {
		NDR_CHECK(ndr_push_ExtendedErrorParam(ndr, NDR_SCALARS, &r->params[i]));
	}
	forget_levels(&ndr->switch_list, r);
	NDR_CHECK(ndr_push_trailer_align(ndr, 8));
	return NDR_ERR_SUCCESS;
}

// A record's own deferred parts: its computer name and parameter texts.
enum ndr_err_code push_error_buffers(struct ndr_push *ndr, const ErrInfo *r)
{
	if (r->params == nullptr && r->num_params != 0) {
		return ndr_push_error(ndr, NDR_ERR_INVALID_POINTER, "NULL array params with %u elements",
		                      r->num_params);
	}
	NDR_CHECK(ndr_push_ExtendedErrorComputerName(ndr, NDR_BUFFERS, &r->computer_name));
	for (uint32_t i = 0; i < r->num_params; i++) {
		NDR_CHECK(ndr_push_ExtendedErrorParam(ndr, NDR_BUFFERS, &r->params[i]));
	}
	forget_levels(&ndr->switch_list, r);
	return NDR_ERR_SUCCESS;
}

// The scalars of one record; *size is the conformant size read first.
enum ndr_err_code pull_error_scalars(struct ndr_pull *ndr, ErrInfo *r, uint32_t *size)
{
	NDR_CHECK(korvi::ndr::gen::pull_uint3264(ndr, NDR_SCALARS, size));
	NDR_CHECK(ndr_pull_align(ndr, 8));
	uint32_t ptr_next = 0;
	NDR_CHECK(korvi::ndr::gen::pull_generic_ptr(ndr, &ptr_next));
	if (ptr_next != 0) {
		NDR_PULL_ALLOC(ndr, r->next);
	} else {
		r->next = nullptr;
	}
	NDR_CHECK(ndr_pull_ExtendedErrorComputerName(ndr, NDR_SCALARS, &r->computer_name));
	NDR_CHECK(ndr_pull_hyper(ndr, NDR_SCALARS, &r->pid));
	NDR_CHECK(ndr_pull_NTTIME(ndr, NDR_SCALARS, &r->time));
	NDR_CHECK(pull_uint32(ndr, NDR_SCALARS, &r->generating_component));
	NDR_CHECK(ndr_pull_WERROR(ndr, NDR_SCALARS, &r->status));
	NDR_CHECK(korvi::ndr::gen::pull_uint16(ndr, NDR_SCALARS, &r->detection_location));
	NDR_CHECK(korvi::ndr::gen::pull_uint16(ndr, NDR_SCALARS, &r->flags));
	NDR_CHECK(korvi::ndr::gen::pull_uint16(ndr, NDR_SCALARS, &r->num_params));
	// a parameter takes at least its two type words
	NDR_PULL_ARRAY_CHECK(ndr, *size, sizeof(*r->params), 4);
	NDR_PULL_ALLOC_N(ndr, r->params, *size);
	HPOOL_CTX *saved = NDR_PULL_GET_MEM_CTX(ndr);
	NDR_PULL_SET_MEM_CTX(ndr, r->params);
	for (uint32_t i = 0; i < *size; i++) {
		NDR_CHECK(ndr_pull_ExtendedErrorParam(ndr, NDR_SCALARS, &r->params[i]));
	}
	NDR_PULL_SET_MEM_CTX(ndr, saved);
	forget_levels(&ndr->switch_list, r);
	NDR_CHECK(ndr_pull_trailer_align(ndr, 8));
	if (*size != r->num_params) {
		return ndr_pull_error(ndr, NDR_ERR_ARRAY_SIZE, "Bad array size - got %u expected %u\n", *size,
		                      (unsigned)r->num_params);
	}
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code pull_error_buffers(struct ndr_pull *ndr, ErrInfo *r, uint32_t size)
{
	NDR_CHECK(ndr_pull_ExtendedErrorComputerName(ndr, NDR_BUFFERS, &r->computer_name));
	HPOOL_CTX *saved = NDR_PULL_GET_MEM_CTX(ndr);
	NDR_PULL_SET_MEM_CTX(ndr, r->params);
	for (uint32_t i = 0; i < size; i++) {
		NDR_CHECK(ndr_pull_ExtendedErrorParam(ndr, NDR_BUFFERS, &r->params[i]));
	}
	NDR_PULL_SET_MEM_CTX(ndr, saved);
	forget_levels(&ndr->switch_list, r);
	return NDR_ERR_SUCCESS;
}

} // namespace

enum ndr_err_code ndr_push_ExtendedErrorInfo(struct ndr_push *ndr, int ndr_flags,
                                             const struct ExtendedErrorInfo *r) noexcept
{
	NDR_PUSH_CHECK_FLAGS(ndr, ndr_flags);
	if (ndr_flags & NDR_SCALARS) {
		NDR_CHECK(push_error_scalars(ndr, r));
	}
	if (!(ndr_flags & NDR_BUFFERS)) {
		return NDR_ERR_SUCCESS;
	}
	ChainList chain;
	for (ErrInfo *e = r->next; e != nullptr; e = e->next) {
		if (!chain.add(e, 0)) {
			return ndr_push_error(ndr, NDR_ERR_ALLOC, "Alloc %s failed: %s\n", "r->next", __location__);
		}
		NDR_CHECK(push_error_scalars(ndr, e));
	}
	for (uint32_t i = chain.count; i > 0; i--) {
		NDR_CHECK(push_error_buffers(ndr, chain.items[i - 1]));
	}
	return push_error_buffers(ndr, r);
}

enum ndr_err_code ndr_pull_ExtendedErrorInfo(struct ndr_pull *ndr, int ndr_flags, struct ExtendedErrorInfo *r) noexcept
{
	NDR_PULL_CHECK_FLAGS(ndr, ndr_flags);
	if (ndr_flags & NDR_SCALARS) {
		uint32_t size = 0;
		NDR_CHECK(pull_error_scalars(ndr, r, &size));
	}
	if (!(ndr_flags & NDR_BUFFERS)) {
		return NDR_ERR_SUCCESS;
	}
	// Records from the second on, and what they own, hang under the
	// second, so freeing a long chain does not recurse as deep as it is
	// long; the first record's size is its parameter count, checked when
	// its scalars were read.
	HPOOL_CTX *saved = NDR_PULL_GET_MEM_CTX(ndr);
	ChainList chain;
	enum ndr_err_code err = NDR_ERR_SUCCESS;
	if (r->next != nullptr) {
		ndr->current_mem_ctx = (HPOOL_CTX *)r->next;
	}
	for (ErrInfo *e = r->next; e != nullptr && err == NDR_ERR_SUCCESS; e = e->next) {
		uint32_t size = 0;
		err = pull_error_scalars(ndr, e, &size);
		if (err == NDR_ERR_SUCCESS && !chain.add(e, size)) {
			err = ndr_pull_error(ndr, NDR_ERR_ALLOC, "Alloc %s failed: %s\n", "r->next", __location__);
		}
	}
	for (uint32_t i = chain.count; i > 0 && err == NDR_ERR_SUCCESS; i--) {
		err = pull_error_buffers(ndr, chain.items[i - 1], chain.sizes[i - 1]);
	}
	ndr->current_mem_ctx = saved;
	NDR_CHECK(err);
	return pull_error_buffers(ndr, r, r->num_params);
}

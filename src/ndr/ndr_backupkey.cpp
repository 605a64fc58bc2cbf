// The hand-written parts of the key-backup marshalling: the access checks,
// whose hash ends on an absolute 8- or 16-byte boundary of the stream, and
// the call's print, which decodes the input blob by the action GUID.
#include "ndr/gen_support/gen_support.h"
#include "ndr/ndr_gen.h"
#include "ndr/typed_fn.h"

#include <korvi/gen/ndr_backupkey.h>
#include <korvi/ndr_sid.h>

namespace {

// The padding that makes the position just after an h-byte hash at offset
// p a multiple of a.
uint32_t hash_padding(uint32_t p, uint32_t h, uint32_t a)
{
	return korvi::ndr::align_pad(p + h, a);
}

enum ndr_err_code push_access_check(struct ndr_push *ndr, int ndr_flags, uint32_t nonce_len, const uint8_t *nonce,
                                    const struct dom_sid *sid, const uint8_t *hash, uint32_t h, uint32_t a)
{
	if (!(ndr_flags & NDR_SCALARS)) {
		return NDR_ERR_SUCCESS;
	}
	if (nonce == nullptr && nonce_len != 0) {
		return ndr_push_error(ndr, NDR_ERR_INVALID_POINTER, "NULL array nonce with %u elements", nonce_len);
	}
	NDR_CHECK(ndr_push_align(ndr, 4));
	NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, 1));
	NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, nonce_len));
	NDR_CHECK(ndr_push_array_uint8(ndr, NDR_SCALARS, nonce, nonce_len));
	NDR_CHECK(ndr_push_dom_sid(ndr, NDR_SCALARS, sid));
	NDR_CHECK(ndr_push_zero(ndr, hash_padding(ndr->offset, h, a)));
	NDR_CHECK(ndr_push_array_uint8(ndr, NDR_SCALARS, hash, h));
	NDR_CHECK(ndr_push_trailer_align(ndr, 4));
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code pull_access_check(struct ndr_pull *ndr, int ndr_flags, uint32_t *magic, uint32_t *nonce_len,
                                    uint8_t **nonce, struct dom_sid *sid, uint8_t *hash, uint32_t h, uint32_t a)
{
	if (!(ndr_flags & NDR_SCALARS)) {
		return NDR_ERR_SUCCESS;
	}
	NDR_CHECK(ndr_pull_align(ndr, 4));
	NDR_CHECK(ndr_pull_uint32(ndr, NDR_SCALARS, magic));
	NDR_CHECK(ndr_pull_uint32(ndr, NDR_SCALARS, nonce_len));
	NDR_PULL_ARRAY_CHECK(ndr, *nonce_len, 1, 1);
	enum ndr_err_code err = NDR_ERR_SUCCESS;
	*nonce = (uint8_t *)korvi::ndr::pull_alloc_zero(ndr, 1, *nonce_len, "uint8_t", "r->nonce", __location__, &err);
	if (*nonce == nullptr) {
		return err;
	}
	NDR_CHECK(ndr_pull_array_uint8(ndr, NDR_SCALARS, *nonce, *nonce_len));
	NDR_CHECK(ndr_pull_dom_sid(ndr, NDR_SCALARS, sid));
	NDR_CHECK(ndr_pull_advance(ndr, hash_padding(ndr->offset, h, a)));
	NDR_CHECK(ndr_pull_array_uint8(ndr, NDR_SCALARS, hash, h));
	NDR_CHECK(ndr_pull_trailer_align(ndr, 4));
	return NDR_ERR_SUCCESS;
}

// The level of the input blob an action GUID names; 0xFFFF for none.
uint32_t bkrp_guid_to_level(const struct GUID *guid)
{
	static const struct {
		const char *text;
		uint32_t level;
	} actions[] = {
	        {"47270C64-2FC7-499B-AC5B-0E37CDCE899A", 0}, // restore
	        {"018FF48A-EABA-40C6-8F6D-72370240E967", 1}, // retrieve the backup key
	};
	for (const auto &a : actions) {
		struct GUID g;
		if (NT_STATUS_IS_OK(GUID_from_string(a.text, &g)) && GUID_equal(&g, guid)) {
			return a.level;
		}
	}
	return 0xFFFF;
}

} // namespace

enum ndr_err_code ndr_push_bkrp_access_check_v2(struct ndr_push *ndr, int ndr_flags,
                                                const struct bkrp_access_check_v2 *r) noexcept
{
	return push_access_check(ndr, ndr_flags, r->nonce_len, r->nonce, &r->sid, r->hash, 20, 8);
}

enum ndr_err_code ndr_pull_bkrp_access_check_v2(struct ndr_pull *ndr, int ndr_flags,
                                                struct bkrp_access_check_v2 *r) noexcept
{
	return pull_access_check(ndr, ndr_flags, &r->magic, &r->nonce_len, &r->nonce, &r->sid, r->hash, 20, 8);
}

enum ndr_err_code ndr_push_bkrp_access_check_v3(struct ndr_push *ndr, int ndr_flags,
                                                const struct bkrp_access_check_v3 *r) noexcept
{
	return push_access_check(ndr, ndr_flags, r->nonce_len, r->nonce, &r->sid, r->hash, 64, 16);
}

enum ndr_err_code ndr_pull_bkrp_access_check_v3(struct ndr_pull *ndr, int ndr_flags,
                                                struct bkrp_access_check_v3 *r) noexcept
{
	return pull_access_check(ndr, ndr_flags, &r->magic, &r->nonce_len, &r->nonce, &r->sid, r->hash, 64, 16);
}

void ndr_print_bkrp_BackupKey(struct ndr_print *ndr, const char *name, int flags,
                              const struct bkrp_BackupKey *r) noexcept
{
	ndr_print_struct(ndr, name, "bkrp_BackupKey");
	if (r == nullptr) {
		ndr_print_null(ndr);
		return;
	}
	uint32_t entry_depth = ndr->depth;
	ndr->depth++;
	if (flags & NDR_SET_VALUES) {
		ndr->flags |= NDR_FLAG_PRINT_SET_VALUES;
	}
	if (flags & NDR_IN) {
		ndr_print_struct(ndr, "in", "bkrp_BackupKey");
		ndr->depth++;
		ndr_print_ptr(ndr, "guidActionAgent", r->in.guidActionAgent);
		ndr->depth++;
		if (r->in.guidActionAgent != nullptr) {
			ndr_print_GUID(ndr, "guidActionAgent", r->in.guidActionAgent);
		}
		ndr->depth--;
		uint32_t level =
		        r->in.guidActionAgent != nullptr ? bkrp_guid_to_level(r->in.guidActionAgent) : (uint32_t)0xFFFF;
		union bkrp_data_in_blob inblob;
		memset(&inblob, 0, sizeof(inblob));
		enum ndr_err_code err = ndr_print_set_switch_value(ndr, &inblob, level);
		if (err != NDR_ERR_SUCCESS) {
			DEBUG(0, ("ERROR: ndr_print_bkrp_BackupKey ndr_print_set_switch_value failed: %d\n", (int)err));
			ndr->depth = entry_depth;
			return;
		}
		// the decoded arrays belong to the print context, freed with it
		bool decoded = false;
		if (r->in.data_in != nullptr || r->in.data_in_len == 0) {
			DATA_BLOB blob = data_blob_const(r->in.data_in, r->in.data_in_len);
			decoded =
			        ndr_pull_union_blob(&blob, ndr, &inblob, level,
			                            korvi::ndr::pull_fn<ndr_pull_bkrp_data_in_blob>) == NDR_ERR_SUCCESS;
		}
		ndr_print_ptr(ndr, "data_in", r->in.data_in);
		ndr->depth++;
		if (decoded) {
			ndr_print_bkrp_data_in_blob(ndr, "data_in", &inblob);
		} else if (r->in.data_in != nullptr) {
			ndr_print_array_uint8(ndr, "data_in", r->in.data_in, r->in.data_in_len);
		}
		ndr->depth--;
		ndr_print_uint32(ndr, "data_in_len", r->in.data_in_len);
		ndr_print_uint32(ndr, "param", r->in.param);
		ndr->depth--;
	}
	if (flags & NDR_OUT) {
		ndr_print_struct(ndr, "out", "bkrp_BackupKey");
		ndr->depth++;
		ndr_print_ptr(ndr, "data_out", r->out.data_out);
		ndr->depth++;
		const uint8_t *data_out = r->out.data_out != nullptr ? *r->out.data_out : nullptr;
		ndr_print_ptr(ndr, "data_out", data_out);
		ndr->depth++;
		if (data_out != nullptr && r->out.data_out_len != nullptr) {
			ndr_print_array_uint8(ndr, "data_out", data_out, *r->out.data_out_len);
		}
		ndr->depth--;
		ndr->depth--;
		ndr_print_ptr(ndr, "data_out_len", r->out.data_out_len);
		ndr->depth++;
		if (r->out.data_out_len != nullptr) {
			ndr_print_uint32(ndr, "data_out_len", *r->out.data_out_len);
		}
		ndr->depth--;
		ndr_print_WERROR(ndr, "result", r->out.result);
		ndr->depth--;
	}
	ndr->depth = entry_depth;
}

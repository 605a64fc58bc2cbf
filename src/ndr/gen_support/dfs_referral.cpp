// The two DFS referral pieces whose pull departs from the generated form.
//
// A version-1 entry's share name has no offset: the writer puts it behind
// everything deferred before it, so the reader looks for it there and not
// at its own running position, which the offset-addressed strings of
// earlier entries never move. The expanded-name list of a domain referral
// runs to the end of the response on the wire; reading stops at its count,
// so the strings of later entries do not become names.
#include "ndr/ndr_dfsblobs_int.h"

#include "ndr/gen_support/gen_support.h"
#include "ndr/ndr_gen.h"

enum ndr_err_code ndr_pull_dfs_referral_v1(struct ndr_pull *ndr, int ndr_flags, struct dfs_referral_v1 *r) noexcept
{
	NDR_PULL_CHECK_FLAGS(ndr, ndr_flags);
	if (ndr_flags & NDR_SCALARS) {
		NDR_CHECK(ndr_pull_align(ndr, 5));
		NDR_CHECK(ndr_pull_uint16(ndr, NDR_SCALARS, &r->size));
		NDR_CHECK(ndr_pull_uint16(ndr, NDR_SCALARS, &r->server_type));
		NDR_CHECK(ndr_pull_uint16(ndr, NDR_SCALARS, &r->entry_flags));
		uint32_t saved = ndr->flags;
		ndr_set_flags(&ndr->flags, NDR_FLAG_STR_NULLTERM | NDR_FLAG_ALIGN2);
		uint32_t ptr = 0;
		NDR_CHECK(ndr_pull_generic_ptr(ndr, &ptr));
		if (ptr) {
			NDR_PULL_ALLOC(ndr, r->share_name);
		} else {
			r->share_name = NULL;
		}
		ndr->flags = saved;
		NDR_CHECK(ndr_pull_trailer_align(ndr, 5));
	}
	if ((ndr_flags & NDR_BUFFERS) && r->share_name) {
		uint32_t saved = ndr->flags;
		ndr_set_flags(&ndr->flags, NDR_FLAG_STR_NULLTERM | NDR_FLAG_ALIGN2);
		if (ndr->relative_highest_offset > ndr->offset) {
			ndr->offset = ndr->relative_highest_offset;
		}
		HPOOL_CTX *mem_save = NDR_PULL_GET_MEM_CTX(ndr);
		NDR_PULL_SET_MEM_CTX(ndr, r->share_name);
		NDR_CHECK(ndr_pull_string(ndr, NDR_SCALARS, r->share_name));
		NDR_PULL_SET_MEM_CTX(ndr, mem_save);
		ndr->flags = saved;
	}
	return NDR_ERR_SUCCESS;
}

namespace {

// One offset-addressed pointee read at its position, its offset noted
// under the member p that holds it; the read position comes back
// afterwards and the highest end seen is kept.
template <typename Fn>
enum ndr_err_code at_relative(struct ndr_pull *ndr, const void *p, Fn fn)
{
	uint32_t save = ndr->offset;
	NDR_CHECK(ndr_pull_relative_ptr2(ndr, p));
	NDR_CHECK(fn());
	if (ndr->offset > ndr->relative_highest_offset) {
		ndr->relative_highest_offset = ndr->offset;
	}
	ndr->offset = save;
	return NDR_ERR_SUCCESS;
}

} // namespace

enum ndr_err_code ndr_pull_dfs_domain_referral(struct ndr_pull *ndr, int ndr_flags,
                                               struct dfs_domain_referral *r) noexcept
{
	NDR_PULL_CHECK_FLAGS(ndr, ndr_flags);
	if (ndr_flags & NDR_SCALARS) {
		NDR_CHECK(ndr_pull_align(ndr, 2));
		uint16_t ptr = 0;
		NDR_CHECK(ndr_pull_relative_ptr_short(ndr, &ptr));
		if (ptr) {
			r->special_name = korvi::ndr::gen::pending_string;
			NDR_CHECK(ndr_pull_relative_ptr1(ndr, &r->special_name, ptr));
		} else {
			r->special_name = NULL;
		}
		NDR_CHECK(ndr_pull_uint16(ndr, NDR_SCALARS, &r->nb_expanded_names));
		NDR_CHECK(ndr_pull_relative_ptr_short(ndr, &ptr));
		if (ptr) {
			r->expanded_names = const_cast<const char **>(korvi::ndr::gen::pending_string_list);
			NDR_CHECK(ndr_pull_relative_ptr1(ndr, &r->expanded_names, ptr));
		} else {
			r->expanded_names = NULL;
		}
		NDR_CHECK(ndr_pull_trailer_align(ndr, 2));
	}
	if (!(ndr_flags & NDR_BUFFERS)) {
		return NDR_ERR_SUCCESS;
	}
	uint32_t saved = ndr->flags;
	if (r->special_name) {
		ndr_set_flags(&ndr->flags, NDR_FLAG_STR_NULLTERM | NDR_FLAG_ALIGN2);
		NDR_CHECK(at_relative(ndr, &r->special_name,
		                      [&] { return ndr_pull_string(ndr, NDR_SCALARS, &r->special_name); }));
		ndr->flags = saved;
	}
	if (r->expanded_names) {
		ndr_set_flags(&ndr->flags, NDR_FLAG_STR_NULLTERM);
		NDR_CHECK(at_relative(
		        ndr, &r->expanded_names, [&]() -> enum ndr_err_code {
			        // at most the count, and no further than the response's end;
			        // an empty name ends the list early
			        uint32_t n = r->nb_expanded_names;
			        // a name takes at least four bytes: a character and the NUL
			        uint32_t left = ndr->offset < ndr->data_size ? ndr->data_size - ndr->offset : 0;
			        if (n > left / 4) {
				        n = left / 4;
			        }
			        const char **names = NULL;
			        NDR_PULL_ALLOC_N(ndr, names, n + 1);
			        uint32_t got = 0;
			        while (got < n && ndr->offset < ndr->data_size) {
				        const char *s = NULL;
				        HPOOL_CTX *mem_save = NDR_PULL_GET_MEM_CTX(ndr);
				        NDR_PULL_SET_MEM_CTX(ndr, names);
				        NDR_CHECK(ndr_pull_string(ndr, NDR_SCALARS, &s));
				        NDR_PULL_SET_MEM_CTX(ndr, mem_save);
				        if (s == NULL || s[0] == '\0') {
					        break;
				        }
				        names[got++] = s;
			        }
			        r->expanded_names = names;
			        return NDR_ERR_SUCCESS;
		        }));
		ndr->flags = saved;
	}
	return NDR_ERR_SUCCESS;
}

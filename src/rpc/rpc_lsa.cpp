// LSA convenience calls: open a policy with the fixed object attributes, and
// turn the indexed answers of the lookup calls (names and SIDs that point
// into a list of referenced domains) into plain parallel arrays.
#include <korvi/debug.h>
#include <korvi/hpool.h>
#include <korvi/rpc_lsa.h>
#include <korvi/security.h>
#include <korvi/status.h>

#include <cstring>

namespace {

// SIDs per LookupSids call: the servers' own bound on one request.
constexpr int lookup_sids_batch = 1000;

constexpr uint32_t no_index = 0xffffffff;

void fill_attributes(struct lsa_ObjectAttribute *attr, struct lsa_QosInfo *qos, bool sec_qos)
{
	memset(attr, 0, sizeof(*attr));
	memset(qos, 0, sizeof(*qos));
	attr->len = 0x18;
	if (sec_qos) {
		qos->len = 0xc;
		qos->impersonation_level = 2;
		qos->context_mode = 1;
		qos->effective_only = 0;
		attr->sec_qos = qos;
	}
}

bool lookup_outcome(NTSTATUS result)
{
	return NT_STATUS_IS_OK(result) || NT_STATUS_EQUAL(result, STATUS_SOME_UNMAPPED) ||
	       NT_STATUS_EQUAL(result, NT_STATUS_NONE_MAPPED);
}

// The later translation element in the first-generation form; the names
// stay where the reply put them.
bool names_from_names2(HPOOL_CTX *mem_ctx, const struct lsa_TransNameArray2 *in, struct lsa_TransNameArray *out)
{
	out->count = 0;
	out->names = nullptr;
	if (in->names == nullptr || in->count == 0) {
		return true;
	}
	out->names = hpool_zero_array(mem_ctx, struct lsa_TranslatedName, in->count);
	if (out->names == nullptr) {
		return false;
	}
	for (uint32_t i = 0; i < in->count; i++) {
		out->names[i].sid_type = in->names[i].sid_type;
		out->names[i].name = in->names[i].name;
		out->names[i].sid_index = in->names[i].sid_index;
	}
	out->count = in->count;
	return true;
}

void set_unmapped(int n, char **domains, char **names, enum lsa_SidType *types)
{
	for (int i = 0; i < n; i++) {
		domains[i] = nullptr;
		names[i] = nullptr;
		types[i] = SID_NAME_UNKNOWN;
	}
}

} // namespace

void init_lsa_String(struct lsa_String *r, const char *s) noexcept
{
	if (r == nullptr) {
		return;
	}
	r->string = s;
	size_t units = s != nullptr ? strlen_m(s) : 0;
	// the push refuses what 16 bits cannot count; keep the fields in range
	r->length = r->size = units <= 0x7fff ? (uint16_t)(2 * units) : 0xfffe;
}

void init_lsa_StringLarge(struct lsa_StringLarge *r, const char *s) noexcept
{
	if (r != nullptr) {
		r->string = s;
	}
}

void init_lsa_AsciiString(struct lsa_AsciiString *r, const char *s) noexcept
{
	if (r != nullptr) {
		r->string = s;
	}
}

void init_lsa_AsciiStringLarge(struct lsa_AsciiStringLarge *r, const char *s) noexcept
{
	if (r != nullptr) {
		r->string = s;
	}
}

NTSTATUS dcerpc_lsa_open_policy(struct dcerpc_binding_handle *h, HPOOL_CTX *mem_ctx, bool sec_qos, uint32_t des_access,
                                struct policy_handle *pol, NTSTATUS *result) noexcept
{
	struct lsa_ObjectAttribute attr;
	struct lsa_QosInfo qos;
	fill_attributes(&attr, &qos, sec_qos);
	uint16_t system_name = '\\';
	return dcerpc_lsa_OpenPolicy(h, mem_ctx, &system_name, &attr, des_access, pol, result);
}

NTSTATUS dcerpc_lsa_open_policy2(struct dcerpc_binding_handle *h, HPOOL_CTX *mem_ctx, const char *srv_name_slash,
                                 bool sec_qos, uint32_t des_access, struct policy_handle *pol,
                                 NTSTATUS *result) noexcept
{
	struct lsa_ObjectAttribute attr;
	struct lsa_QosInfo qos;
	fill_attributes(&attr, &qos, sec_qos);
	return dcerpc_lsa_OpenPolicy2(h, mem_ctx, srv_name_slash, &attr, des_access, pol, result);
}

NTSTATUS rpccli_lsa_open_policy(struct rpc_pipe_client *cli, HPOOL_CTX *mem_ctx, bool sec_qos, uint32_t des_access,
                                struct policy_handle *pol) noexcept
{
	if (cli == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	NTSTATUS result = NT_STATUS_UNSUCCESSFUL;
	NTSTATUS status = dcerpc_lsa_open_policy(cli->binding_handle, mem_ctx, sec_qos, des_access, pol, &result);
	return NT_STATUS_IS_OK(status) ? result : status;
}

NTSTATUS rpccli_lsa_open_policy2(struct rpc_pipe_client *cli, HPOOL_CTX *mem_ctx, bool sec_qos, uint32_t des_access,
                                 struct policy_handle *pol) noexcept
{
	if (cli == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	NTSTATUS result = NT_STATUS_UNSUCCESSFUL;
	NTSTATUS status = dcerpc_lsa_open_policy2(cli->binding_handle, mem_ctx, cli->srv_name_slash, sec_qos,
	                                          des_access, pol, &result);
	return NT_STATUS_IS_OK(status) ? result : status;
}

NTSTATUS dcerpc_lsa_lookup_sids_noalloc(struct dcerpc_binding_handle *h, HPOOL_CTX *mem_ctx, HPOOL_CTX *domains_ctx,
                                        HPOOL_CTX *names_ctx, struct policy_handle *pol, int num_sids,
                                        const struct dom_sid *sids, char **domains, char **names,
                                        enum lsa_SidType *types, bool use_lookupsids3, NTSTATUS *presult) noexcept
{
	if (num_sids < 0 || num_sids > lookup_sids_batch ||
	    (num_sids > 0 && (sids == nullptr || domains == nullptr || names == nullptr || types == nullptr))) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	// the request and the reply live here and go at the end: the answers
	// are copied under the callers' arrays
	HPOOL_CTX *tmp = hpool_new(mem_ctx);
	if (tmp == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	NTSTATUS status = NT_STATUS_OK;
	NTSTATUS result = NT_STATUS_OK;
	struct lsa_SidArray sid_array = {};
	struct lsa_RefDomainList *ref_domains = nullptr;
	struct lsa_TransNameArray lsa_names = {};
	uint32_t count = 0;

	sid_array.num_sids = (uint32_t)num_sids;
	if (num_sids > 0) {
		sid_array.sids = hpool_zero_array(tmp, struct lsa_SidPtr, num_sids);
		if (sid_array.sids == nullptr) {
			hpool_free(tmp);
			return NT_STATUS_NO_MEMORY;
		}
	}
	for (int i = 0; i < num_sids; i++) {
		sid_array.sids[i].sid = dom_sid_dup(tmp, &sids[i]);
		if (sid_array.sids[i].sid == nullptr) {
			hpool_free(tmp);
			return NT_STATUS_NO_MEMORY;
		}
	}

	if (use_lookupsids3) {
		struct lsa_TransNameArray2 names2 = {};
		status =
		        dcerpc_lsa_LookupSids3(h, tmp, &sid_array, &ref_domains, &names2, LSA_LOOKUP_NAMES_ALL, &count,
		                               LSA_LOOKUP_OPTION_SEARCH_ISOLATED_NAMES, LSA_CLIENT_REVISION_2, &result);
		if (NT_STATUS_IS_OK(status) && !NT_STATUS_IS_ERR(result) &&
		    !names_from_names2(tmp, &names2, &lsa_names)) {
			hpool_free(tmp);
			return NT_STATUS_NO_MEMORY;
		}
	} else {
		status = dcerpc_lsa_LookupSids(h, tmp, pol, &sid_array, &ref_domains, &lsa_names, LSA_LOOKUP_NAMES_ALL,
		                               &count, &result);
	}

	DEBUG(10, ("LSA_LOOKUPSIDS returned status: '%s', result: '%s', mapped count = %d'\n", nt_errstr(status),
	           nt_errstr(result), (int)count));

	if (!NT_STATUS_IS_OK(status)) {
		hpool_free(tmp);
		return status;
	}
	if (!lookup_outcome(result)) {
		*presult = result;
		hpool_free(tmp);
		return NT_STATUS_OK;
	}
	if (NT_STATUS_EQUAL(result, NT_STATUS_NONE_MAPPED) || count == 0) {
		set_unmapped(num_sids, domains, names, types);
		*presult = NT_STATUS_NONE_MAPPED;
		hpool_free(tmp);
		return NT_STATUS_OK;
	}

	// a partial answer stays STATUS_SOME_UNMAPPED: the caller counts the
	// unmapped entries of the batch by their type
	for (int i = 0; i < num_sids; i++) {
		if ((uint32_t)i >= lsa_names.count || lsa_names.names == nullptr) {
			result = NT_STATUS_INVALID_NETWORK_RESPONSE;
			break;
		}
		const struct lsa_TranslatedName *tn = &lsa_names.names[i];
		if (tn->sid_index == no_index) {
			domains[i] = nullptr;
			names[i] = nullptr;
			types[i] = SID_NAME_UNKNOWN;
			continue;
		}
		if (ref_domains == nullptr || ref_domains->domains == nullptr || tn->sid_index >= ref_domains->count) {
			result = NT_STATUS_INVALID_NETWORK_RESPONSE;
			break;
		}
		const char *dom_name = ref_domains->domains[tn->sid_index].name.string;
		names[i] = nullptr;
		if (tn->name.string != nullptr) {
			names[i] = hpool_strdup(names_ctx, tn->name.string);
		}
		domains[i] = hpool_strdup(domains_ctx, dom_name != nullptr ? dom_name : "");
		if ((tn->name.string != nullptr && names[i] == nullptr) || domains[i] == nullptr) {
			DEBUG(0, ("cli_lsa_lookup_sids_noalloc(): out of memory\n"));
			result = NT_STATUS_UNSUCCESSFUL;
			break;
		}
		types[i] = tn->sid_type;
	}
	*presult = result;
	hpool_free(tmp);
	return NT_STATUS_OK;
}

NTSTATUS dcerpc_lsa_lookup_sids_generic(struct dcerpc_binding_handle *h, HPOOL_CTX *mem_ctx, struct policy_handle *pol,
                                        int num_sids, const struct dom_sid *sids, char ***pdomains, char ***pnames,
                                        enum lsa_SidType **ptypes, bool use_lookupsids3, NTSTATUS *presult) noexcept
{
	if (num_sids < 0 || (num_sids > 0 && sids == nullptr) || pdomains == nullptr || pnames == nullptr ||
	    ptypes == nullptr || presult == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	char **domains = nullptr;
	char **names = nullptr;
	enum lsa_SidType *types = nullptr;
	bool have_mapped = false;
	bool have_unmapped = false;
	NTSTATUS status = NT_STATUS_OK;
	NTSTATUS result = NT_STATUS_OK;

	if (num_sids > 0) {
		domains = hpool_zero_array(mem_ctx, char *, num_sids);
		names = hpool_zero_array(mem_ctx, char *, num_sids);
		types = hpool_zero_array(mem_ctx, enum lsa_SidType, num_sids);
		if (domains == nullptr || names == nullptr || types == nullptr) {
			DEBUG(0, ("rpccli_lsa_lookup_sids(): out of memory\n"));
			status = NT_STATUS_NO_MEMORY;
			goto fail;
		}
	}

	for (int done = 0; done < num_sids;) {
		int hunk = num_sids - done < lookup_sids_batch ? num_sids - done : lookup_sids_batch;
		DEBUG(10,
		      ("rpccli_lsa_lookup_sids: processing items %d -- %d of %d.\n", done, done + hunk - 1, num_sids));
		status = dcerpc_lsa_lookup_sids_noalloc(h, mem_ctx, domains, names, pol, hunk, sids + done,
		                                        domains + done, names + done, types + done, use_lookupsids3,
		                                        &result);
		if (!NT_STATUS_IS_OK(status)) {
			goto fail;
		}
		if (!lookup_outcome(result)) {
			*presult = result;
			status = NT_STATUS_OK;
			goto fail;
		}
		if (NT_STATUS_IS_OK(result)) {
			have_mapped = true;
		} else if (NT_STATUS_EQUAL(result, NT_STATUS_NONE_MAPPED)) {
			have_unmapped = true;
		} else {
			for (int i = 0; i < hunk; i++) {
				if (types[done + i] == SID_NAME_UNKNOWN) {
					have_unmapped = true;
				} else {
					have_mapped = true;
				}
			}
		}
		done += hunk;
	}

	result = NT_STATUS_OK;
	if (!have_mapped) {
		result = NT_STATUS_NONE_MAPPED;
	}
	if (have_unmapped) {
		result = STATUS_SOME_UNMAPPED;
	}
	*pdomains = domains;
	*pnames = names;
	*ptypes = types;
	*presult = result;
	return NT_STATUS_OK;

fail:
	hpool_free(domains);
	hpool_free(names);
	hpool_free(types);
	return status;
}

NTSTATUS dcerpc_lsa_lookup_sids(struct dcerpc_binding_handle *h, HPOOL_CTX *mem_ctx, struct policy_handle *pol,
                                int num_sids, const struct dom_sid *sids, char ***pdomains, char ***pnames,
                                enum lsa_SidType **ptypes, NTSTATUS *result) noexcept
{
	return dcerpc_lsa_lookup_sids_generic(h, mem_ctx, pol, num_sids, sids, pdomains, pnames, ptypes, false, result);
}

NTSTATUS dcerpc_lsa_lookup_sids3(struct dcerpc_binding_handle *h, HPOOL_CTX *mem_ctx, struct policy_handle *pol,
                                 int num_sids, const struct dom_sid *sids, char ***pdomains, char ***pnames,
                                 enum lsa_SidType **ptypes, NTSTATUS *result) noexcept
{
	return dcerpc_lsa_lookup_sids_generic(h, mem_ctx, pol, num_sids, sids, pdomains, pnames, ptypes, true, result);
}

NTSTATUS rpccli_lsa_lookup_sids(struct rpc_pipe_client *cli, HPOOL_CTX *mem_ctx, struct policy_handle *pol,
                                int num_sids, const struct dom_sid *sids, char ***pdomains, char ***pnames,
                                enum lsa_SidType **ptypes) noexcept
{
	if (cli == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	NTSTATUS result = NT_STATUS_OK;
	NTSTATUS status = dcerpc_lsa_lookup_sids(cli->binding_handle, mem_ctx, pol, num_sids, sids, pdomains, pnames,
	                                         ptypes, &result);
	return NT_STATUS_IS_OK(status) ? result : status;
}

NTSTATUS dcerpc_lsa_lookup_names_generic(struct dcerpc_binding_handle *h, HPOOL_CTX *mem_ctx, struct policy_handle *pol,
                                         int num_names, const char **names, const char ***dom_names, int level,
                                         struct dom_sid **sids, enum lsa_SidType **types, bool use_lookupnames4,
                                         NTSTATUS *presult) noexcept
{
	if (num_names < 0 || (num_names > 0 && names == nullptr) || sids == nullptr || types == nullptr ||
	    presult == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	// A level no lookup has is not sent on to be refused by the server.
	if (level < int(LSA_LOOKUP_NAMES_ALL) || level > int(LSA_LOOKUP_NAMES_RODC_REFERRAL_TO_FULL_DC)) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	NTSTATUS status = NT_STATUS_OK;
	NTSTATUS result = NT_STATUS_OK;
	struct lsa_RefDomainList *ref_domains = nullptr;
	struct lsa_TransSidArray sid_array = {};
	struct lsa_TransSidArray3 sid_array3 = {};
	uint32_t count = 0;
	uint32_t returned = 0;

	struct lsa_String *lsa_names = nullptr;
	if (num_names > 0) {
		lsa_names = hpool_zero_array(mem_ctx, struct lsa_String, num_names);
		if (lsa_names == nullptr) {
			return NT_STATUS_NO_MEMORY;
		}
	}
	for (int i = 0; i < num_names; i++) {
		init_lsa_String(&lsa_names[i], names[i]);
	}

	// the domain names handed out point into the answer: it stays on mem_ctx
	if (use_lookupnames4) {
		status = dcerpc_lsa_LookupNames4(h, mem_ctx, (uint32_t)num_names, lsa_names, &ref_domains, &sid_array3,
		                                 (enum lsa_LookupNamesLevel)level, &count,
		                                 LSA_LOOKUP_OPTION_SEARCH_ISOLATED_NAMES, LSA_CLIENT_REVISION_2,
		                                 &result);
		returned = sid_array3.sids != nullptr ? sid_array3.count : 0;
	} else {
		status = dcerpc_lsa_LookupNames(h, mem_ctx, pol, (uint32_t)num_names, lsa_names, &ref_domains,
		                                &sid_array, (enum lsa_LookupNamesLevel)level, &count, &result);
		returned = sid_array.sids != nullptr ? sid_array.count : 0;
	}
	hpool_free(lsa_names);
	if (!NT_STATUS_IS_OK(status)) {
		return status;
	}
	if (!NT_STATUS_IS_OK(result) && !NT_STATUS_EQUAL(result, STATUS_SOME_UNMAPPED)) {
		*presult = result;
		return status;
	}
	if (count == 0) {
		*presult = NT_STATUS_NONE_MAPPED;
		return status;
	}

	if (num_names > 0) {
		*sids = hpool_zero_array(mem_ctx, struct dom_sid, num_names);
		*types = hpool_zero_array(mem_ctx, enum lsa_SidType, num_names);
		if (dom_names != nullptr) {
			*dom_names = hpool_zero_array(mem_ctx, const char *, num_names);
		}
		if (*sids == nullptr || *types == nullptr || (dom_names != nullptr && *dom_names == nullptr)) {
			DEBUG(0, ("cli_lsa_lookup_sids(): out of memory\n"));
			*presult = NT_STATUS_NO_MEMORY;
			return status;
		}
	} else {
		*sids = nullptr;
		*types = nullptr;
		if (dom_names != nullptr) {
			*dom_names = nullptr;
		}
	}

	for (int i = 0; i < num_names; i++) {
		if ((uint32_t)i >= returned) {
			result = NT_STATUS_INVALID_NETWORK_RESPONSE;
			break;
		}
		uint32_t dom_idx = use_lookupnames4 ? sid_array3.sids[i].sid_index : sid_array.sids[i].sid_index;
		(*types)[i] = use_lookupnames4 ? sid_array3.sids[i].sid_type : sid_array.sids[i].sid_type;
		if (dom_idx == no_index) {
			memset(&(*sids)[i], 0, sizeof((*sids)[i]));
			(*types)[i] = SID_NAME_UNKNOWN;
			if (dom_names != nullptr) {
				(*dom_names)[i] = nullptr;
			}
			continue;
		}
		if (ref_domains == nullptr || ref_domains->domains == nullptr || dom_idx >= ref_domains->count) {
			result = NT_STATUS_INVALID_NETWORK_RESPONSE;
			break;
		}
		const struct lsa_DomainInfo *dom = &ref_domains->domains[dom_idx];
		if (use_lookupnames4) {
			if (sid_array3.sids[i].sid == nullptr) {
				result = NT_STATUS_INVALID_NETWORK_RESPONSE;
				break;
			}
			sid_copy(&(*sids)[i], sid_array3.sids[i].sid);
		} else {
			uint32_t rid = sid_array.sids[i].rid;
			if (dom->sid == nullptr) {
				result = NT_STATUS_INVALID_NETWORK_RESPONSE;
				break;
			}
			sid_copy(&(*sids)[i], dom->sid);
			// a domain SID with all 15 sub-authorities leaves no room
			if (rid != no_index && !sid_append_rid(&(*sids)[i], rid)) {
				result = NT_STATUS_INVALID_NETWORK_RESPONSE;
				break;
			}
		}
		if (dom_names != nullptr) {
			(*dom_names)[i] = dom->name.string;
		}
	}
	*presult = result;
	return status;
}

NTSTATUS dcerpc_lsa_lookup_names(struct dcerpc_binding_handle *h, HPOOL_CTX *mem_ctx, struct policy_handle *pol,
                                 int num_names, const char **names, const char ***dom_names, int level,
                                 struct dom_sid **sids, enum lsa_SidType **types, NTSTATUS *result) noexcept
{
	return dcerpc_lsa_lookup_names_generic(h, mem_ctx, pol, num_names, names, dom_names, level, sids, types, false,
	                                       result);
}

NTSTATUS dcerpc_lsa_lookup_names4(struct dcerpc_binding_handle *h, HPOOL_CTX *mem_ctx, struct policy_handle *pol,
                                  int num_names, const char **names, const char ***dom_names, int level,
                                  struct dom_sid **sids, enum lsa_SidType **types, NTSTATUS *result) noexcept
{
	return dcerpc_lsa_lookup_names_generic(h, mem_ctx, pol, num_names, names, dom_names, level, sids, types, true,
	                                       result);
}

NTSTATUS rpccli_lsa_lookup_names(struct rpc_pipe_client *cli, HPOOL_CTX *mem_ctx, struct policy_handle *pol,
                                 int num_names, const char **names, const char ***dom_names, int level,
                                 struct dom_sid **sids, enum lsa_SidType **types) noexcept
{
	if (cli == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	NTSTATUS result = NT_STATUS_OK;
	NTSTATUS status = dcerpc_lsa_lookup_names(cli->binding_handle, mem_ctx, pol, num_names, names, dom_names, level,
	                                          sids, types, &result);
	return NT_STATUS_IS_OK(status) ? result : status;
}

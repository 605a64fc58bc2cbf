// Replication metadata kept in the directory itself: the partner records of
// a naming context, the highest USNs of a partition, the up-to-dateness
// vector, the head of a partial replica, and which attributes a read-only
// server may hold.

#include <cstdlib>
#include <cstring>

#include <korvi/debug.h>
#include <korvi/dsdb_facts.h>
#include <korvi/gen/ndr_drsblobs.h>
#include <korvi/gen/ndr_misc.h>
#include <korvi/hpool.h>
#include <korvi/security.h>
#include <korvi/util_time.h>
#include <korvi/vrx_module.h>

#include "dsdb/facts_internal.h"
#include "dsdb/repl_hooks.h"

#include "ndr/typed_fn.h"
#include "os/narrow.h"

using korvi::dsdb_facts::dn_text;

namespace {

// The sequence-number request type that asks for the highest number.
constexpr int kSeqHighest = 0;

// Never handed to a read-only server, whatever the schema says of them.
// Kept apart from the list LDIF output hides (src/vrx/product_syntax.cpp):
// this one is a replication rule over directory attributes, fixed by what
// read-only servers expect, so an entry added there for display (such as the
// secrets database's "secret") must not change what replicates.
constexpr const char *kRodcSecretAttributes[] = {"pekList",
                                                 "msDS-ExecuteScriptPassword",
                                                 "currentValue",
                                                 "dBCSPwd",
                                                 "initialAuthIncoming",
                                                 "initialAuthOutgoing",
                                                 "lmPwdHistory",
                                                 "ntPwdHistory",
                                                 "priorValue",
                                                 "supplementalCredentials",
                                                 "trustAuthIncoming",
                                                 "trustAuthOutgoing",
                                                 "unicodePwd",
                                                 "clearTextPassword",
                                                 nullptr};

// qsort passes untyped pointers, so this adapter casts them and defers to the exported comparison.
// The sort in dsdb_load_udv_v2 therefore follows the same order callers get from that function.
int cursor2_qsort(const void *a, const void *b)
{
	return drsuapi_DsReplicaCursor2_compare((const struct drsuapi_DsReplicaCursor2 *)a,
	                                        (const struct drsuapi_DsReplicaCursor2 *)b);
}

} // namespace

extern "C" {

// Reads the values of attr on dn into an array owned by mem_ctx. A missing object, a missing
// attribute and an attribute without values are not errors: they give WERR_OK with a count of 0
// and a null array. The search result lives on a temporary context and is dropped on each way out,
// so nothing but the decoded array reaches the caller.
KORVI_EXPORT WERROR dsdb_loadreps(struct vrx_context *vrx, void *mem_ctx, struct vrx_dn *dn, const char *attr,
                                  struct repsFromToBlob **r, uint32_t *count) noexcept
{
	if (r == nullptr || count == nullptr)
		return WERR_INVALID_PARAMETER;
	*r = nullptr;
	*count = 0;
	HPOOL_CTX *tmp = hpool_new(nullptr);
	if (tmp == nullptr)
		return WERR_DS_DRA_INTERNAL_ERROR;
	const char *attrs[] = {attr, nullptr};
	struct vrx_result *res = nullptr;
	int ret = dsdb_search_dn(vrx, tmp, &res, dn, attrs, 0);
	// Tested ahead of the general failure branch, so that a partition object which does not exist
	// reads as an empty list and is not logged at level 0.
	if (ret == VRX_ERR_NO_SUCH_OBJECT) {
		hpool_free(tmp);
		return WERR_OK;
	}
	if (ret != VRX_SUCCESS) {
		DEBUG(0, ("dsdb_loadreps: failed to read partition object: %s\n", vrx_errstring(vrx)));
		hpool_free(tmp);
		return WERR_DS_DRA_INTERNAL_ERROR;
	}
	// The search may succeed with no message at all, hence the count test before msgs[0] is
	// touched.
	struct vrx_message_element *el = res->count > 0 ? vrx_msg_find_element(res->msgs[0], attr) : nullptr;
	if (el == nullptr || el->num_values == 0) {
		hpool_free(tmp);
		return WERR_OK;
	}
	*count = el->num_values;
	*r = hpool_zero_array(mem_ctx, struct repsFromToBlob, el->num_values);
	if (*r == nullptr) {
		*count = 0;
		hpool_free(tmp);
		return WERR_DS_DRA_INTERNAL_ERROR;
	}
	for (unsigned int i = 0; i < el->num_values; i++) {
		DATA_BLOB b = data_blob_const(el->values[i].data, el->values[i].length);
		// The array itself is the memory context of the pull, so whatever a decoded blob points to
		// hangs below *r. Freeing *r, here or in the caller, releases the whole list in one step.
		if (ndr_pull_struct_blob(&b, *r, &(*r)[i], korvi::ndr::pull_fn<ndr_pull_repsFromToBlob>) !=
		    NDR_ERR_SUCCESS) {
			// Callers must not use a partial result: none is left behind.
			hpool_free(*r);
			*r = nullptr;
			*count = 0;
			hpool_free(tmp);
			return WERR_DS_DRA_INTERNAL_ERROR;
		}
	}
	hpool_free(tmp);
	return WERR_OK;
}

// Replaces the whole stored list with the count entries of r, so a caller that wants to change one
// partner has to pass the others along too. All entries are encoded before the database is
// touched; an encoding or memory failure leaves the stored list as it was.
KORVI_EXPORT WERROR dsdb_savereps(struct vrx_context *vrx, void *mem_ctx, struct vrx_dn *dn, const char *attr,
                                  const struct repsFromToBlob *r, uint32_t count) noexcept
{
	HPOOL_CTX *tmp = hpool_new(mem_ctx);
	struct vrx_message *msg = tmp != nullptr ? vrx_msg_new(tmp) : nullptr;
	struct vrx_message_element *el = nullptr;
	// With a count of 0 the element keeps no values, and an LDAP replace without values removes
	// the attribute. dsdb_loadreps then reports an empty list, so the two functions agree on that
	// case.
	if (msg == nullptr || vrx_msg_add_empty(msg, attr, VRX_FLAG_MOD_REPLACE, &el) != VRX_SUCCESS) {
		hpool_free(tmp);
		return WERR_DS_DRA_INTERNAL_ERROR;
	}
	// The message only borrows the caller's dn; it is not moved onto the temporary context and
	// outlives the free below.
	msg->dn = dn;
	if (count > 0) {
		el->values = hpool_zero_array(msg, struct vrx_val, count);
		if (el->values == nullptr) {
			hpool_free(tmp);
			return WERR_DS_DRA_INTERNAL_ERROR;
		}
	}
	for (uint32_t i = 0; i < count; i++) {
		DATA_BLOB b = data_blob_null;
		if (ndr_push_struct_blob(&b, el->values, &r[i], korvi::ndr::push_fn<ndr_push_repsFromToBlob>) !=
		    NDR_ERR_SUCCESS) {
			hpool_free(tmp);
			return WERR_DS_DRA_INTERNAL_ERROR;
		}
		KORVI_BOUND(b.length <= UINT32_MAX); // an NDR push keeps its offset in 32 bits
		el->values[i] = {b.data, (uint32_t)b.length};
		// Raised after the slot is filled, so num_values counts encoded values and never the still
		// zeroed slots behind them.
		el->num_values++;
	}
	int ret = dsdb_modify(vrx, msg, 0);
	hpool_free(tmp);
	if (ret != VRX_SUCCESS) {
		DEBUG(0, ("Failed to store %s - %s\n", attr, vrx_errstring(vrx)));
		return WERR_DS_DRA_INTERNAL_ERROR;
	}
	return WERR_OK;
}

// Fetches the highest USNs recorded for the partition dn. They are kept in the special record
// @REPLCHANGED, and a control attached to the search says which partition is meant. The plain
// search helpers used elsewhere here take no such control, so the request is built, extended, sent
// and awaited by hand. urgent_uSN may be null when the caller has no use for it.
KORVI_EXPORT int dsdb_load_partition_usn(struct vrx_context *vrx, struct vrx_dn *dn, uint64_t *uSN,
                                         uint64_t *urgent_uSN) noexcept
{
	HPOOL_CTX *tmp = hpool_new(nullptr);
	// The result has to exist before the request is built, because the default callback receives
	// it as its context and collects the reply there.
	auto *res = tmp != nullptr ? hpool_zero(tmp, struct vrx_result) : nullptr;
	auto *p_ctrl = tmp != nullptr ? hpool_new(tmp, struct dsdb_control_current_partition) : nullptr;
	struct vrx_dn *special = tmp != nullptr ? vrx_dn_new(tmp, vrx, "@REPLCHANGED") : nullptr;
	if (res == nullptr || p_ctrl == nullptr || special == nullptr) {
		hpool_free(tmp);
		return FACTS_OOM(vrx);
	}
	p_ctrl->version = DSDB_CONTROL_CURRENT_PARTITION_VERSION;
	// The control borrows dn, which must stay valid until the wait below has returned.
	p_ctrl->dn = dn;
	struct vrx_request *req = nullptr;
	int ret = vrx_build_search_req(&req, vrx, tmp, special, VRX_SCOPE_BASE, nullptr, nullptr, nullptr, res,
	                               vrx_search_default_callback, nullptr);
	// Each step runs only if the one before it succeeded, so ret ends up holding the first failure
	// and req is not used unless it was built.
	if (ret == VRX_SUCCESS)
		ret = vrx_request_add_control(req, DSDB_CONTROL_CURRENT_PARTITION_OID, false, p_ctrl);
	if (ret == VRX_SUCCESS)
		ret = vrx_request(vrx, req);
	if (ret == VRX_SUCCESS)
		ret = vrx_wait(req->handle, VRX_WAIT_ALL);
	if (ret == VRX_ERR_NO_SUCH_OBJECT || ret == VRX_ERR_INVALID_DN_SYNTAX) {
		// No change was recorded in this partition yet.
		*uSN = 0;
		hpool_free(tmp);
		return VRX_SUCCESS;
	}
	if (ret != VRX_SUCCESS) {
		hpool_free(tmp);
		return ret;
	}
	// An empty reply and a record without the attributes lead to the same numbers, namely 0 for
	// both USNs.
	if (res->count == 0) {
		*uSN = 0;
		if (urgent_uSN != nullptr)
			*urgent_uSN = 0;
	} else {
		*uSN = vrx_msg_find_attr_as_uint64(res->msgs[0], "uSNHighest", 0);
		if (urgent_uSN != nullptr)
			*urgent_uSN = vrx_msg_find_attr_as_uint64(res->msgs[0], "uSNUrgent", 0);
	}
	hpool_free(tmp);
	return VRX_SUCCESS;
}

// Orders cursors by invocation id alone; the USN and the sync time play no part. Two cursors of
// the same source compare equal even if their USNs differ.
KORVI_EXPORT int drsuapi_DsReplicaCursor2_compare(const struct drsuapi_DsReplicaCursor2 *c1,
                                                  const struct drsuapi_DsReplicaCursor2 *c2) noexcept
{
	return GUID_compare(&c1->source_dsa_invocation_id, &c2->source_dsa_invocation_id);
}

// Uses the same key as the version 2 comparison, so a list converted from one cursor form to the
// other stays sorted.
KORVI_EXPORT int drsuapi_DsReplicaCursor_compare(const struct drsuapi_DsReplicaCursor *c1,
                                                 const struct drsuapi_DsReplicaCursor *c2) noexcept
{
	return GUID_compare(&c1->source_dsa_invocation_id, &c2->source_dsa_invocation_id);
}

// Builds the up-to-dateness vector of dn: the stored cursors, plus a current entry for this
// server, sorted by invocation id. The stored value need not mention this server, so its entry is
// found or added here from the live sequence number. On success the array belongs to mem_ctx and
// may be null with a count of 0. Unlike dsdb_loadreps, a missing object is returned as an error.
KORVI_EXPORT int dsdb_load_udv_v2(struct vrx_context *vrx, struct vrx_dn *dn, void *mem_ctx,
                                  struct drsuapi_DsReplicaCursor2 **cursors, uint32_t *count) noexcept
{
	struct timeval zero = {0, 0};
	// A zero timeval is the start of 1970, which as an NTTIME is a large non-zero number. It
	// becomes the sync time of this server's own cursor, which is not synchronised from anywhere.
	const NTTIME epoch = timeval_to_nttime(&zero);
	HPOOL_CTX *tmp = hpool_new(nullptr);
	if (tmp == nullptr)
		return FACTS_OOM(vrx);
	const char *attrs[] = {"replUpToDateVector", nullptr};
	struct vrx_result *res = nullptr;
	int ret = vrx_search(vrx, tmp, &res, dn, VRX_SCOPE_BASE, attrs, nullptr);
	if (ret != VRX_SUCCESS) {
		hpool_free(tmp);
		return ret;
	}
	struct drsuapi_DsReplicaCursor2 *list = nullptr;
	uint32_t n = 0;
	// No stored value means an empty vector, not a failure: list stays null, n stays 0, and this
	// server's cursor can still be added below.
	const struct vrx_val *v = res->count > 0 ? vrx_msg_find_vrx_val(res->msgs[0], "replUpToDateVector") : nullptr;
	if (v != nullptr) {
		auto *blob = hpool_zero(tmp, struct replUpToDateVectorBlob);
		DATA_BLOB b = data_blob_const(v->data, v->length);
		// The version is checked before the union is read, since ctr2 is the member that belongs
		// to version 2. A blob that decodes but carries another version is refused like a damaged
		// one.
		if (blob == nullptr)
			ret = FACTS_OOM(vrx);
		else if (ndr_pull_struct_blob(&b, blob, blob, korvi::ndr::pull_fn<ndr_pull_replUpToDateVectorBlob>) !=
		                 NDR_ERR_SUCCESS ||
		         blob->version != 2)
			ret = VRX_ERR_INVALID_ATTRIBUTE_SYNTAX;
		if (ret != VRX_SUCCESS) {
			hpool_free(tmp);
			return ret;
		}
		n = blob->ctr.ctr2.count;
		// The cursors were decoded below blob, which dies with tmp. Moving them to mem_ctx lets
		// them outlive it, and from here on each error path has to free list separately.
		list = n > 0 ? hpool_steal(mem_ctx, blob->ctr.ctr2.cursors) : nullptr;
	}
	const struct GUID *ours = samdb_ntds_invocation_id(vrx);
	if (ours == nullptr) {
		DEBUG(0, ("%s: No invocationID on samdb - %s\n", __location__, vrx_errstring(vrx)));
		hpool_free(list);
		hpool_free(tmp);
		return FACTS_OPERR(vrx);
	}
	uint64_t seq = 0;
	// If the sequence number cannot be read, the call still succeeds and returns the stored
	// cursors without refreshing or adding this server's own.
	if (vrx_sequence_number(vrx, kSeqHighest, &seq) == VRX_SUCCESS) {
		uint32_t i = 0;
		// Ends either at this server's cursor or at i == n. With two foreign cursors stored, i
		// stops at 2, the array grows to 3, slot 2 receives our id and n becomes 3. The two
		// assignments after the branch then write slot i in both cases.
		while (i < n && !GUID_equal(ours, &list[i].source_dsa_invocation_id))
			i++;
		if (i == n) {
			// the cursors were pulled from a value of a 32-bit length
			KORVI_BOUND(n < UINT32_MAX);
			auto *grown = hpool_realloc_array(mem_ctx, list, struct drsuapi_DsReplicaCursor2, n + 1);
			if (grown == nullptr) {
				hpool_free(list);
				hpool_free(tmp);
				return FACTS_OOM(vrx);
			}
			list = grown;
			list[n].source_dsa_invocation_id = *ours;
			n++;
		}
		list[i].highest_usn = seq;
		list[i].last_sync_success = epoch;
	}
	// qsort is not stable, but invocation ids are unique within a vector.
	if (n > 1)
		qsort(list, n, sizeof(list[0]), cursor2_qsort);
	*cursors = list;
	*count = n;
	hpool_free(tmp);
	return VRX_SUCCESS;
}

// Returns the vector in the older cursor form, which has no sync time. It lets dsdb_load_udv_v2 do
// the reading, merging and sorting and then copies id and USN one by one, so order and count are
// the same. An empty vector gives a null array and a count of 0.
KORVI_EXPORT int dsdb_load_udv_v1(struct vrx_context *vrx, struct vrx_dn *dn, void *mem_ctx,
                                  struct drsuapi_DsReplicaCursor **cursors, uint32_t *count) noexcept
{
	struct drsuapi_DsReplicaCursor2 *v2 = nullptr;
	uint32_t n = 0;
	int ret = dsdb_load_udv_v2(vrx, dn, mem_ctx, &v2, &n);
	if (ret != VRX_SUCCESS)
		return ret;
	struct drsuapi_DsReplicaCursor *v1 = nullptr;
	if (n > 0) {
		v1 = hpool_array(mem_ctx, struct drsuapi_DsReplicaCursor, n);
		if (v1 == nullptr) {
			hpool_free(v2);
			return FACTS_OOM(vrx);
		}
		for (uint32_t i = 0; i < n; i++) {
			v1[i].source_dsa_invocation_id = v2[i].source_dsa_invocation_id;
			v1[i].highest_usn = v2[i].highest_usn;
		}
	}
	hpool_free(v2);
	*cursors = v1;
	*count = n;
	return VRX_SUCCESS;
}

// Adds the head object of a partial replica. An entry that already exists counts as success, so
// the call may be repeated for the same dn.
KORVI_EXPORT int dsdb_create_partial_replica_NC(struct vrx_context *vrx, struct vrx_dn *dn) noexcept
{
	HPOOL_CTX *tmp = hpool_new(nullptr);
	struct vrx_message *msg = tmp != nullptr ? vrx_msg_new(tmp) : nullptr;
	if (msg == nullptr || vrx_msg_add_string(msg, "objectClass", "top") != VRX_SUCCESS ||
	    vrx_msg_add_string(msg, "objectClass", "domainDNS") != VRX_SUCCESS ||
	    vrx_msg_add_fmt(msg, "instanceType", "%u", 11u) != VRX_SUCCESS) {
		hpool_free(tmp);
		return FACTS_OOM(vrx);
	}
	msg->dn = dn;
	int ret = dsdb_add(vrx, msg, DSDB_ADD_PARTIAL_REPLICA);
	if (ret == VRX_SUCCESS || ret == VRX_ERR_ENTRY_ALREADY_EXISTS) {
		DEBUG(1, ("Created new NC for %s\n", dn_text(dn)));
		ret = VRX_SUCCESS;
	} else {
		DEBUG(0, ("Failed to create new NC for %s - %s (%s)\n", dn_text(dn), vrx_errstring(vrx),
		          vrx_strerror(ret)));
	}
	hpool_free(tmp);
	return ret;
}

// Checks that the directory server with this objectGUID really belongs to the account with this
// SID. It walks from the nTDSDSA object to its parent server object, follows serverReference to
// the account, and compares the SID carried by that DN. Any broken link or mismatch gives the same
// operations error; the debug messages tell the cases apart.
KORVI_EXPORT int dsdb_validate_dsa_guid(struct vrx_context *vrx, const struct GUID *dsa_guid,
                                        const struct dom_sid *sid) noexcept
{
	struct vrx_dn *config = vrx_get_config_basedn(vrx);
	HPOOL_CTX *tmp = hpool_new(nullptr);
	char *gs = tmp != nullptr && dsa_guid != nullptr ? GUID_string(tmp, dsa_guid) : nullptr;
	char *ss = gs != nullptr && sid != nullptr ? dom_sid_string(tmp, sid) : nullptr;
	// ss depends on gs, and gs on tmp, so this one test covers a failed allocation as well as a
	// null GUID or SID.
	if (ss == nullptr || config == nullptr) {
		hpool_free(tmp);
		return FACTS_OPERR(vrx);
	}
	const char *no_attrs[] = {nullptr};
	struct vrx_message *dsa = nullptr;
	// The GUID does not tell where in the configuration partition the object lies, hence a subtree
	// search. No attributes are asked for, because just the DN of the match is used.
	int ret = dsdb_search_one(vrx, tmp, &dsa, config, VRX_SCOPE_SUBTREE, no_attrs, 0,
	                          "(&(objectGUID=%s)(objectClass=nTDSDSA))", gs);
	if (ret != VRX_SUCCESS) {
		DEBUG(1, ("%s: Failed to find DSA objectGUID %s for sid %s\n", __location__, gs, ss));
		hpool_free(tmp);
		return FACTS_OPERR(vrx);
	}
	struct vrx_dn *server = vrx_dn_get_parent(tmp, dsa->dn);
	if (server == nullptr) {
		hpool_free(tmp);
		return FACTS_OPERR(vrx);
	}
	const char *ref_attrs[] = {"serverReference", nullptr};
	struct vrx_message *srv = nullptr;
	// The extended DN form is requested so that serverReference carries the account's SID inside
	// the DN. Without it dsdb_get_extended_dn_sid would have nothing to read, and the account
	// would need a search of its own.
	ret = dsdb_search_one(vrx, tmp, &srv, server, VRX_SCOPE_BASE, ref_attrs, DSDB_SEARCH_EXTENDED_DN,
	                      "(objectClass=server)");
	if (ret != VRX_SUCCESS) {
		DEBUG(1,
		      ("%s: Failed to find server record for DSA with objectGUID %s, sid %s\n", __location__, gs, ss));
		hpool_free(tmp);
		return FACTS_OPERR(vrx);
	}
	struct vrx_dn *account = samdb_result_dn(vrx, tmp, srv, "serverReference", nullptr);
	if (account == nullptr) {
		DEBUG(1, ("%s: Failed to find account dn (serverReference) for %s, parent of DSA with objectGUID %s, "
		          "sid %s\n",
		          __location__, dn_text(server), gs, ss));
		hpool_free(tmp);
		return FACTS_OPERR(vrx);
	}
	struct dom_sid found;
	if (!NT_STATUS_IS_OK(dsdb_get_extended_dn_sid(account, &found, "SID"))) {
		DEBUG(1, ("%s: Failed to find SID for DSA with objectGUID %s, sid %s\n", __location__, gs, ss));
		hpool_free(tmp);
		return FACTS_OPERR(vrx);
	}
	if (!dom_sid_equal(&found, sid)) {
		DEBUG(0, ("%s: Bad DSA objectGUID %s for sid %s - expected sid %s\n", __location__, gs, ss,
		          dom_sid_string(tmp, &found)));
		hpool_free(tmp);
		return FACTS_OPERR(vrx);
	}
	hpool_free(tmp);
	return VRX_SUCCESS;
}

KORVI_EXPORT bool dsdb_attr_in_rodc_fas(const struct dsdb_attribute *sa) noexcept
{
	// The list of secrets is consulted before the schema bits, so an attribute named there is
	// refused whatever bits its schema entry carries. A null attribute is refused as well.
	if (sa == nullptr || is_attr_in_list(kRodcSecretAttributes, sa->lDAPDisplayName))
		return false;
	if ((sa->schemaFlagsEx & 0x1) != 0)
		return true;
	return (sa->searchFlags & 0x200) != 0;
}

} // extern "C"

namespace {

// The commit of replicated objects reaches these two through its hooks, so
// that its tests can run it over a backend of their own.
[[maybe_unused]] const bool repl_hooks_installed = [] {
	korvi::dsdb::load_partition_usn.install(dsdb_load_partition_usn);
	korvi::dsdb::create_partial_replica_NC.install(dsdb_create_partial_replica_NC);
	return true;
}();

} // namespace

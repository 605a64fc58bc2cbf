// Whether a token may act on a directory object: the object's descriptor is
// read with the system-operation flag, so the read never depends on the
// rights being tested.

#include <cstring>

#include <korvi/debug.h>
#include <korvi/dsdb.h>
#include <korvi/gen/ndr_misc.h>
#include <korvi/gen/ndr_security.h>
#include <korvi/hpool.h>
#include <korvi/security.h>

#include "ndr/typed_fn.h"

extern "C" {

// Decodes the first value of the attribute into a new descriptor on mem_ctx. A message without the
// attribute is refused as insufficient access instead of being treated as an object open to all.
// *sd is set only on success.
KORVI_EXPORT int dsdb_get_sd_from_vrx_message(struct vrx_context *vrx, void *mem_ctx, const struct vrx_message *acl_res,
                                              struct security_descriptor **sd) noexcept
{
	const struct vrx_message_element *el = vrx_msg_find_element(acl_res, "nTSecurityDescriptor");
	if (el == nullptr || el->num_values == 0)
		return vrx_error_at(vrx, VRX_ERR_INSUFFICIENT_ACCESS_RIGHTS, "nTSecurityDescriptor is missing",
		                    __FILE__, __LINE__);
	auto *desc = hpool_zero(mem_ctx, struct security_descriptor);
	if (desc == nullptr)
		return vrx_error_at(vrx, VRX_ERR_OPERATIONS_ERROR, "vrx out of memory", __FILE__, __LINE__);
	DATA_BLOB b = data_blob_const(el->values[0].data, el->values[0].length);
	// desc is also the context for what the decoder allocates, so freeing desc releases a partly
	// decoded descriptor as a whole.
	enum ndr_err_code err =
	        ndr_pull_struct_blob(&b, (HPOOL_CTX *)desc, desc, korvi::ndr::pull_fn<ndr_pull_security_descriptor>);
	if (err != NDR_ERR_SUCCESS) {
		hpool_free(desc);
		return vrx_error_at(vrx, VRX_ERR_OPERATIONS_ERROR, "operations error", __FILE__, __LINE__);
	}
	*sd = desc;
	return VRX_SUCCESS;
}

KORVI_EXPORT void dsdb_acl_debug(struct security_descriptor *sd, struct security_token *token, struct vrx_dn *dn,
                                 bool denied, int level) noexcept
{
	// Checked first because printing a whole token and descriptor is costly and would be wasted
	// below this debug level.
	if (!CHECK_DEBUGLVL(level))
		return;
	DEBUG(level,
	      ("Access on %s %s\n", dn != nullptr ? vrx_dn_get_linearized(dn) : "", denied ? "denied" : "granted"));
	// No context is passed in, so the scratch context has no parent and must be freed here by
	// hand.
	HPOOL_CTX *tmp = hpool_new(nullptr);
	if (tmp == nullptr)
		return;
	char *t = ndr_print_struct_string(tmp, korvi::ndr::print_fn<ndr_print_security_token>, "token", token);
	DEBUG(level, ("Security context: %s\n", t != nullptr ? t : ""));
	char *d = ndr_print_struct_string(tmp, korvi::ndr::print_fn<ndr_print_security_descriptor>, "sd", sd);
	DEBUG(level, ("Security descriptor: %s\n", d != nullptr ? d : ""));
	hpool_free(tmp);
}

// Tests the first message of acl_res, which must carry the descriptor, so callers search for
// exactly one object. Failing to read the descriptor is an operations error, whatever code the
// reader gave; a refused check is insufficient access rights. Both deny the caller.
KORVI_EXPORT int dsdb_check_access_on_dn_internal(struct vrx_context *vrx, struct vrx_result *acl_res, void *mem_ctx,
                                                  struct security_token *token, struct vrx_dn *dn, uint32_t access_mask,
                                                  const struct GUID *guid) noexcept
{
	if (acl_res == nullptr || acl_res->count == 0)
		return vrx_error_at(vrx, VRX_ERR_OPERATIONS_ERROR, "operations error", __FILE__, __LINE__);
	HPOOL_CTX *tmp = hpool_new(mem_ctx);
	if (tmp == nullptr)
		return vrx_error_at(vrx, VRX_ERR_OPERATIONS_ERROR, "operations error", __FILE__, __LINE__);
	struct security_descriptor *sd = nullptr;
	if (dsdb_get_sd_from_vrx_message(vrx, tmp, acl_res->msgs[0], &sd) != VRX_SUCCESS) {
		hpool_free(tmp);
		return vrx_error_at(vrx, VRX_ERR_OPERATIONS_ERROR, "operations error", __FILE__, __LINE__);
	}
	struct dom_sid *sid = samdb_result_dom_sid(tmp, acl_res->msgs[0], "objectSid");
	struct object_tree *root = nullptr;
	// With a GUID the check is made against an object tree whose root is that GUID with the
	// requested mask; without one root stays null and no tree is passed.
	if (guid != nullptr) {
		if (!insert_in_object_tree(tmp, guid, access_mask, nullptr, &root)) {
			hpool_free(tmp);
			return vrx_error_at(vrx, VRX_ERR_OPERATIONS_ERROR, "operations error", __FILE__, __LINE__);
		}
	}
	uint32_t granted = 0;
	NTSTATUS status = sec_access_check_ds(sd, token, access_mask, &granted, root, sid);
	if (!NT_STATUS_IS_OK(status)) {
		// Has to run before tmp is freed, because sd lives on it. The dump appears only at debug
		// level 10.
		dsdb_acl_debug(sd, token, dn, true, 10);
		vrx_asprintf_errstring(vrx, "dsdb_access: Access check failed on %s",
		                       dn != nullptr ? vrx_dn_get_linearized(dn) : "");
		hpool_free(tmp);
		return VRX_ERR_INSUFFICIENT_ACCESS_RIGHTS;
	}
	hpool_free(tmp);
	return VRX_SUCCESS;
}

// Fetches the object's descriptor and SID, then leaves the decision to
// dsdb_check_access_on_dn_internal. ext_right is a GUID in text form or null; text that does not
// parse ends the call before any search.
KORVI_EXPORT int dsdb_check_access_on_dn(struct vrx_context *vrx, void *mem_ctx, struct vrx_dn *dn,
                                         struct security_token *token, uint32_t access_mask,
                                         const char *ext_right) noexcept
{
	struct GUID guid;
	bool have_guid = false;
	if (ext_right != nullptr) {
		if (!NT_STATUS_IS_OK(GUID_from_string(ext_right, &guid)))
			return VRX_ERR_OPERATIONS_ERROR;
		have_guid = true;
	}
	// These are the two attributes the check reads from the message. Dropping nTSecurityDescriptor
	// from the list would make each check fail.
	const char *attrs[] = {"nTSecurityDescriptor", "objectSid", nullptr};
	HPOOL_CTX *tmp = hpool_new(mem_ctx);
	if (tmp == nullptr)
		return vrx_error_at(vrx, VRX_ERR_OPERATIONS_ERROR, "vrx out of memory", __FILE__, __LINE__);
	struct vrx_result *acl_res = nullptr;
	// Recycled objects are included, so access to them is decided by their descriptor instead of
	// ending as not found. A failed search returns its own code, which lets callers tell a missing
	// object from a refusal.
	int ret = dsdb_search_dn(vrx, tmp, &acl_res, dn, attrs,
	                         DSDB_SEARCH_SHOW_RECYCLED_OBJECTS | DSDB_FLAG_SYSTEM_OPERATION);
	if (ret != VRX_SUCCESS) {
		DEBUG(10, ("access_check: failed to find object %s\n", dn != nullptr ? vrx_dn_get_linearized(dn) : ""));
		hpool_free(tmp);
		return ret;
	}
	// guid is uninitialized when no right was named, so its address is passed only if have_guid is
	// set.
	ret = dsdb_check_access_on_dn_internal(vrx, acl_res, tmp, token, dn, access_mask, have_guid ? &guid : nullptr);
	hpool_free(tmp);
	return ret;
}

} // extern "C"

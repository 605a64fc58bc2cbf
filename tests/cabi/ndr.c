/* C99 use of the NDR engine header. */
#include <korvi/ndr.h>
#include <korvi/gen/ndr_security.h>

#include <string.h>

static enum ndr_err_code push_u32(struct ndr_push *ndr, int flags, const void *p)
{
	return ndr_push_uint32(ndr, flags & NDR_SCALARS, *(const uint32_t *)p);
}

static enum ndr_err_code pull_u32(struct ndr_pull *ndr, int flags, void *p)
{
	return ndr_pull_uint32(ndr, flags & NDR_SCALARS, (uint32_t *)p);
}

/* An object ACE with both GUIDs and a SID of 5 sub-authorities is
 * 8 + 28 + 4 + 32 bytes; its ACL adds 8, a descriptor holding that ACL and
 * a 2-sub-authority owner adds 20 + 16. */
static int cabi_ndr_security_sizes(void)
{
	struct security_ace ace;
	struct security_acl acl;
	struct security_descriptor sd;
	struct dom_sid owner;

	memset(&ace, 0, sizeof(ace));
	ace.type = SEC_ACE_TYPE_ACCESS_ALLOWED_OBJECT;
	ace.object.object.flags = SEC_ACE_OBJECT_TYPE_PRESENT | SEC_ACE_INHERITED_OBJECT_TYPE_PRESENT;
	ace.trustee.sid_rev_num = 1;
	ace.trustee.num_auths = 5;
	memset(&acl, 0, sizeof(acl));
	acl.revision = SECURITY_ACL_REVISION_ADS;
	acl.num_aces = 1;
	acl.aces = &ace;
	memset(&owner, 0, sizeof(owner));
	owner.sid_rev_num = 1;
	owner.num_auths = 2;
	memset(&sd, 0, sizeof(sd));
	sd.revision = SECURITY_DESCRIPTOR_REVISION_1;
	sd.owner_sid = &owner;
	sd.dacl = &acl;

	if (ndr_size_security_ace(&ace, 0) != 72 || ndr_size_security_ace(NULL, 0) != 0) {
		return 1;
	}
	if (ndr_size_security_acl(&acl, 0) != 80 || ndr_size_security_acl(NULL, 0) != 0) {
		return 2;
	}
	if (ndr_size_security_descriptor(&sd, 0) != 116 || ndr_size_security_descriptor(NULL, 0) != 0) {
		return 3;
	}
	return 0;
}

int cabi_ndr(void)
{
	void *mem = hpool_new(NULL);
	uint32_t in = 0x01020304, out = 0;
	uint32_t flags = NDR_FLAG_NOALIGN;
	DATA_BLOB blob;
	int ret = 0;

	if (ndr_push_struct_blob(&blob, mem, &in, push_u32) != NDR_ERR_SUCCESS || blob.length != 4 ||
	    blob.data[0] != 4) {
		ret = 1;
	}
	if (ret == 0 && ndr_pull_struct_blob_all(&blob, mem, &out, pull_u32) != NDR_ERR_SUCCESS) {
		ret = 2;
	}
	if (ret == 0 && out != in) {
		ret = 3;
	}
	ndr_set_flags(&flags, NDR_FLAG_ALIGN4);
	if (flags != NDR_FLAG_ALIGN4) {
		ret = 4;
	}
	if (NT_STATUS_V(ndr_map_error2ntstatus(NDR_ERR_ALLOC)) != 0xC0000017u) {
		ret = 5;
	}
	if (ndr_size_dom_sid(NULL, 0) != 0) {
		ret = 6;
	}
	if (ret == 0 && cabi_ndr_security_sizes() != 0) {
		ret = 7;
	}
	hpool_free(mem);
	return ret;
}

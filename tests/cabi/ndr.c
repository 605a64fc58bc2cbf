/* C99 use of the NDR engine header. */
#include <korvi/ndr.h>
#include <korvi/gen/ndr_security.h>
#include <korvi/gen/ndr_srvsvc.h>

#include <string.h>

/* Takes a void pointer so that it has the signature ndr_push_struct_blob expects. The mask passes
   on only the NDR_SCALARS bit, since a plain integer has no deferred buffers to write. */
static enum ndr_err_code push_u32(struct ndr_push *ndr, int flags, const void *p)
{
	return ndr_push_uint32(ndr, flags & NDR_SCALARS, *(const uint32_t *)p);
}

/* The counterpart of push_u32, with the same mask; p must point to a writable uint32_t. */
static enum ndr_err_code pull_u32(struct ndr_pull *ndr, int flags, void *p)
{
	return ndr_pull_uint32(ndr, flags & NDR_SCALARS, (uint32_t *)p);
}

/* The typed whole-record calls: no cast, and each routine is called through
 * a pointer of its own type, which the sanitizer tree's function check
 * verifies in the library's calls. */
NDR_TYPED_ROUTINES(security_ace, struct security_ace);
/* Only print routines are made for this union, because cabi_ndr_typed_calls prints it and never
   pushes or pulls it. */
NDR_TYPED_PRINT_ROUTINES(srvsvc_NetShareInfo, union srvsvc_NetShareInfo);

/* Returns 0, or 1 to 6 for the step that failed. cabi_ndr may call it twice on the same mem, so it
   keeps no state between calls. */
static int cabi_ndr_typed_calls(void *mem)
{
	struct security_ace ace, back;
	union srvsvc_NetShareInfo info;
	struct srvsvc_NetShareInfo1 one = {"IPC$", STYPE_IPC_HIDDEN, "remote IPC"};
	DATA_BLOB blob;
	char *text;

	/* Clearing the whole struct also sets the ACE flags, the size and the unused SID bytes to 0,
	   so only the fields assigned below differ from zero. */
	memset(&ace, 0, sizeof(ace));
	ace.type = SEC_ACE_TYPE_ACCESS_ALLOWED;
	ace.access_mask = 0x001F01FF;
	ace.trustee.sid_rev_num = 1;
	ace.trustee.num_auths = 1;
	ace.trustee.id_auth[5] = 1; /* S-1-1-0 */
	/* The ACE header and mask take 8 bytes, and a SID with one sub-authority takes 8 + 4 = 12,
	   which makes 20. */
	if (NDR_PUSH_STRUCT_BLOB(security_ace, &blob, mem, &ace) != NDR_ERR_SUCCESS || blob.length != 20) {
		return 1;
	}
	memset(&back, 0, sizeof(back));
	/* ace.size was left at 0, so the 20 found in back.size was worked out by the push and carried
	   in the blob. */
	if (NDR_PULL_STRUCT_BLOB_ALL(security_ace, &blob, mem, &back) != NDR_ERR_SUCCESS ||
	    back.access_mask != ace.access_mask || back.trustee.num_auths != 1 || back.size != 20) {
		return 2;
	}
	if (NDR_PULL_STRUCT_BLOB(security_ace, &blob, mem, &back) != NDR_ERR_SUCCESS) {
		return 3;
	}
	text = NDR_PRINT_STRUCT_STRING(security_ace, mem, "ace", &back);
	if (text == NULL || strstr(text, "access_mask") == NULL || strstr(text, "S-1-1-0") == NULL) {
		return 4;
	}
	/* A C union does not record which member is in use, so the print call is told level 1, which
	   selects info1. */
	info.info1 = &one;
	text = NDR_PRINT_UNION_STRING(srvsvc_NetShareInfo, mem, "info", 1, &info);
	if (text == NULL || strstr(text, "IPC$") == NULL || strstr(text, "remote IPC") == NULL) {
		return 5;
	}
	/* and the thunks passed on as routines */
	if (ndr_push_struct_blob(&blob, mem, &ace, NDR_PUSH_FN(security_ace)) != NDR_ERR_SUCCESS ||
	    ndr_pull_struct_blob(&blob, mem, &back, NDR_PULL_FN(security_ace)) != NDR_ERR_SUCCESS ||
	    ndr_print_struct_string(mem, NDR_PRINT_FN(security_ace), "ace", &back) == NULL) {
		return 6;
	}
	return 0;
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
	/* Each of the two bits adds a 16-byte GUID after the 4-byte flags word. With the 8-byte header
	   and a SID of 8 + 5 * 4 = 28 bytes, that gives 72. */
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
	/* The group SID and the SACL stay NULL and add nothing to the total, so the descriptor comes
	   to 20 + 16 + 80 = 116. */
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

/* The share listing's reply, pushed and pulled through the call row of the
 * exported table: the call's own push and pull are the table's, not names
 * of the library. */
static int cabi_ndr_srvsvc_share_enum(void *mem)
{
	const struct ndr_interface_call *row = &ndr_table_srvsvc.calls[NDR_SRVSVC_NETSHAREENUMALL];
	struct srvsvc_NetShareInfo1 share = {"IPC$", STYPE_IPC_HIDDEN, "remote IPC"};
	struct srvsvc_NetShareCtr1 ctr1 = {1, &share};
	struct srvsvc_NetShareInfoCtr info = {1, {NULL}};
	uint32_t total = 1, resume = 7;
	struct srvsvc_NetShareEnumAll r, back;
	struct srvsvc_NetShareInfoCtr info_back;
	uint32_t total_back = 0, resume_back = 0;
	struct ndr_push *push = ndr_push_init_ctx(mem);
	struct ndr_pull *pull;
	DATA_BLOB blob;

	/* Comparing struct_size with sizeof(r) shows that the library and this C file agree on the
	   layout before r is handed over as an untyped pointer. */
	if (strcmp(row->name, "srvsvc_NetShareEnumAll") != 0 || row->struct_size != sizeof(r) || push == NULL) {
		return 1;
	}
	/* The member set here must match info.level, which is 1, since the level decides which arm of
	   the union is marshalled. */
	info.ctr.ctr1 = &ctr1;
	memset(&r, 0, sizeof(r));
	r.out.totalentries = &total;
	r.out.info_ctr = &info;
	r.out.resume_handle = &resume;
	r.out.result = WERR_OK;
	/* NDR_OUT restricts the push to the reply half of the call, which is why r.in can stay zeroed. */
	if (row->ndr_push(push, NDR_OUT, &r) != NDR_ERR_SUCCESS) {
		return 2;
	}
	blob = ndr_push_blob(push);
	pull = ndr_pull_init_blob(&blob, mem);
	if (pull == NULL) {
		return 3;
	}
	/* The pull writes the total and the container through the pointers in back.out, so storage for
	   them has to be supplied first. */
	memset(&back, 0, sizeof(back));
	memset(&info_back, 0, sizeof(info_back));
	back.out.totalentries = &total_back;
	back.out.info_ctr = &info_back;
	back.out.resume_handle = &resume_back;
	/* An offset equal to the blob length shows that the pull consumed every byte the push wrote. */
	if (row->ndr_pull(pull, NDR_OUT, &back) != NDR_ERR_SUCCESS || pull->offset != blob.length) {
		return 4;
	}
	/* the resume handle is a unique pointer: the pull gives it new storage */
	if (total_back != 1 || back.out.resume_handle == NULL || *back.out.resume_handle != 7 || !W_ERROR_IS_OK(back.out.result) || info_back.level != 1 ||
	    info_back.ctr.ctr1 == NULL || info_back.ctr.ctr1->count != 1 ||
	    strcmp(info_back.ctr.ctr1->array[0].name, "IPC$") != 0 ||
	    info_back.ctr.ctr1->array[0].type != STYPE_IPC_HIDDEN ||
	    strcmp(info_back.ctr.ctr1->array[0].comment, "remote IPC") != 0) {
		return 5;
	}
	return 0;
}

/* The flag, error-map and NULL-size checks run even after an earlier failure and may replace its
   code; the three helper groups run only while ret is 0. Every path ends in the one hpool_free. */
int cabi_ndr(void)
{
	void *mem = hpool_new(NULL);
	uint32_t in = 0x01020304, out = 0;
	uint32_t flags = NDR_FLAG_NOALIGN;
	DATA_BLOB blob;
	int ret = 0;

	/* NDR is little-endian by default, so the low byte of 0x01020304, which is 4, comes first. */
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
	/* The alignment flags exclude one another: setting NDR_FLAG_ALIGN4 must also clear
	   NDR_FLAG_NOALIGN, leaving exactly one bit group set. */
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
	if (ret == 0 && cabi_ndr_srvsvc_share_enum(mem) != 0) {
		ret = 8;
	}
	if (ret == 0 && cabi_ndr_typed_calls(mem) != 0) {
		/* The helper is run again to obtain its step number, so a failure in step 2 is reported as
		   12. */
		ret = 10 + cabi_ndr_typed_calls(mem);
	}
	hpool_free(mem);
	return ret;
}

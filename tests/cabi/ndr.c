/* C99 use of the NDR engine header. */
#include <korvi/ndr.h>

static enum ndr_err_code push_u32(struct ndr_push *ndr, int flags, const void *p)
{
	return ndr_push_uint32(ndr, flags & NDR_SCALARS, *(const uint32_t *)p);
}

static enum ndr_err_code pull_u32(struct ndr_pull *ndr, int flags, void *p)
{
	return ndr_pull_uint32(ndr, flags & NDR_SCALARS, (uint32_t *)p);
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
	hpool_free(mem);
	return ret;
}

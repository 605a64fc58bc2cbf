// SID wire forms from outside: the hand reader must accept exactly what the
// marshalling accepts, with the same fields, and the hand-made text of a
// SID it read must be what the formatting call gives, cut the same way for
// every buffer size.
#include <korvi/hpool.h>
#include <korvi/ndr.h>
#include <korvi/security.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ndr/typed_fn.h"

namespace {

std::string reference_text(const struct dom_sid *sid)
{
	uint64_t ia = 0;
	for (int i = 0; i < 6; i++)
		ia = (ia << 8) | sid->id_auth[i];
	char buf[256];
	int n = snprintf(buf, sizeof buf, ia >= UINT32_MAX ? "S-%u-0x%llx" : "S-%u-%llu", (unsigned)sid->sid_rev_num,
	                 (unsigned long long)ia);
	std::string s(buf, (size_t)n);
	for (int i = 0; i < sid->num_auths && i < 15; i++)
		s += "-" + std::to_string(sid->sub_auths[i]);
	return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	struct dom_sid fast = {}, slow = {};
	bool ok = sid_parse(data, size, &fast);
	DATA_BLOB b = data_blob_const(data, size);
	HPOOL_CTX *mem = hpool_init("sid_wire_fuzz");
	bool ok_ndr =
	        ndr_pull_struct_blob_all(&b, mem, &slow, korvi::ndr::pull_fn<ndr_pull_dom_sid>) == NDR_ERR_SUCCESS;
	hpool_free(mem);
	if (ok != ok_ndr)
		abort();
	if (!ok)
		return 0;
	if (fast.sid_rev_num != slow.sid_rev_num || fast.num_auths != slow.num_auths ||
	    memcmp(fast.id_auth, slow.id_auth, sizeof fast.id_auth) != 0 ||
	    memcmp(fast.sub_auths, slow.sub_auths, sizeof(uint32_t) * (size_t)fast.num_auths) != 0)
		abort();
	const std::string want = reference_text(&fast);
	for (int len = 0; len <= (int)want.size() + 1; len++) {
		char buf[256];
		memset(buf, 'X', sizeof buf);
		int n = dom_sid_string_buf(&fast, buf, len);
		if (n != (int)want.size())
			abort();
		if (len > 0 && (strncmp(buf, want.c_str(), (size_t)len - 1) != 0 ||
		                buf[(size_t)len - 1 < want.size() ? len - 1 : want.size()] != '\0'))
			abort();
		if (buf[len] != 'X')
			abort();
	}
	return 0;
}

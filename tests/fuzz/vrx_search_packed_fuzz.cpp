// Arbitrary bytes as a packed record under a search: whenever the view of
// the packed form answers, unpacking must succeed and the unpacked entry
// must answer the same without an error; the first input byte picks the
// filter and the scope.
#include <korvi/hpool.h>
#include <korvi/vrx.h>
#include <korvi/vrx_module.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vrx/modules/kvf/search_packed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 1 << 16)
		return 0;
	static const char *const filters[] = {
	        "(cn=*x*)",
	        "(cn=v)",
	        "(|(sn=a*)(!(cn=*)))",
	        "(&(objectClass=*)(mail=*@*))",
	        "(uidNumber>=10)",
	        "(description=*)",
	        "(CN=V)",
	        "(distinguishedName=cn=x)",
	};
	void *mem = hpool_new(nullptr);
	struct vrx_context *vrx = mem != nullptr ? vrx_init(mem, nullptr) : nullptr;
	struct vrx_parse_tree *tree = vrx != nullptr ? vrx_parse_tree(mem, filters[data[0] % 8]) : nullptr;
	struct vrx_dn *base = vrx != nullptr ? vrx_dn_new(mem, vrx, (data[0] & 8) ? "dc=test" : "") : nullptr;
	korvi::vrx_kvf::filter_names names;
	if (tree == nullptr || base == nullptr || !korvi::vrx_kvf::filter_reads(tree, &names)) {
		hpool_free(mem);
		return 0;
	}
	struct vrx_request req = {};
	req.op.search.tree = tree;
	req.op.search.base = base;
	req.op.search.scope = (data[0] & 16) ? VRX_SCOPE_ONELEVEL : VRX_SCOPE_SUBTREE;
	struct vrx_val in = {(uint8_t *)data + 1, (uint32_t)(size - 1)};
	auto seen = korvi::vrx_kvf::packed_match(vrx, mem, &in, &names, &req);
	if (seen != korvi::vrx_kvf::VIEW_UNSURE) {
		struct vrx_message *cur = vrx_msg_new(mem);
		bool matched = false;
		if (cur == nullptr || vrx_unpack_data(vrx, &in, cur) != 0 ||
		    vrx_match_msg_error(vrx, cur, tree, base, req.op.search.scope, &matched) != VRX_SUCCESS ||
		    matched != (seen == korvi::vrx_kvf::VIEW_YES))
			abort();
	}
	hpool_free(mem);
	return 0;
}

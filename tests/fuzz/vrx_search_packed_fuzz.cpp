// Arbitrary bytes as a packed record under a search: whenever the view of
// the packed form answers, unpacking must succeed and the unpacked entry
// must answer the same without an error, and for a match the message made
// from the record with the view's DN must be the unpacked one, chunk for
// chunk, packing to the same bytes, its names found distinct exactly when
// they differ without regard to case; the first input byte picks the
// filter and the scope.
#include <korvi/hpool.h>
#include <korvi/vrx.h>
#include <korvi/vrx_module.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "vrx/modules/kvf/search_packed.h"

namespace {

bool same_unpack(struct vrx_context *vrx, struct vrx_message *a, struct vrx_message *b)
{
	if (a->num_elements != b->num_elements || hpool_parent(b->dn) != b ||
	    strcmp(vrx_dn_get_linearized(a->dn), vrx_dn_get_linearized(b->dn)) != 0 ||
	    (a->elements == nullptr) != (b->elements == nullptr) ||
	    (b->elements != nullptr && (hpool_parent(b->elements) != b ||
	                                hpool_get_size(a->elements) != hpool_get_size(b->elements))))
		return false;
	for (uint32_t i = 0; i < a->num_elements; i++) {
		const struct vrx_message_element &x = a->elements[i], &y = b->elements[i];
		if (x.flags != y.flags || strcmp(x.name, y.name) != 0 || hpool_parent(y.name) != b->elements ||
		    strcmp(hpool_get_name(x.name), hpool_get_name(y.name)) != 0 || x.num_values != y.num_values ||
		    (x.values == nullptr) != (y.values == nullptr) ||
		    (y.values != nullptr && hpool_parent(y.values) != b->elements))
			return false;
		for (uint32_t j = 0; j < x.num_values; j++)
			if (x.values[j].length != y.values[j].length || hpool_parent(y.values[j].data) != y.values ||
			    memcmp(x.values[j].data, y.values[j].data, (size_t)x.values[j].length + 1) != 0)
				return false;
	}
	struct vrx_val pa = {}, pb = {};
	bool same = vrx_pack_data(vrx, a, &pa) == 0 && vrx_pack_data(vrx, b, &pb) == 0 && pa.length == pb.length &&
	            memcmp(pa.data, pb.data, pa.length) == 0;
	hpool_free(pa.data);
	hpool_free(pb.data);
	return same;
}

} // namespace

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
	struct vrx_dn *dn = nullptr;
	korvi::vrx_kvf::walked_elements walked;
	auto seen = korvi::vrx_kvf::packed_match(vrx, mem, &in, &names, &req, &dn, &walked);
	if (seen != korvi::vrx_kvf::VIEW_UNSURE) {
		struct vrx_message *cur = vrx_msg_new(mem);
		bool matched = false;
		if (cur == nullptr || vrx_unpack_data(vrx, &in, cur) != 0 ||
		    vrx_match_msg_error(vrx, cur, tree, base, req.op.search.scope, &matched) != VRX_SUCCESS ||
		    matched != (seen == korvi::vrx_kvf::VIEW_YES) || matched != (dn != nullptr))
			abort();
		struct vrx_message *fast = matched ? vrx_msg_new(mem) : nullptr;
		if (matched && (fast == nullptr || !korvi::vrx_kvf::unpacked_view(&in, dn, fast, &walked)))
			abort();
		if (matched && !same_unpack(vrx, cur, fast))
			abort();
		bool distinct = true;
		for (uint32_t i = 0; i < cur->num_elements; i++)
			for (uint32_t j = i + 1; j < cur->num_elements; j++)
				distinct = distinct && strcasecmp(cur->elements[i].name, cur->elements[j].name) != 0;
		if (matched && walked.whole && korvi::vrx_kvf::walked_distinct(&walked) != distinct)
			abort();
	}
	hpool_free(mem);
	return 0;
}

// Small fixtures shared by the engine tests.
#pragma once

#include "common/ndr_fixture.h"

#include <initializer_list>
#include <string>
#include <vector>

namespace ndrtest {

using Bytes = std::vector<uint8_t>;

using korvi::test::LogCapture;
using korvi::test::Mem;
using korvi::test::pull_over;

inline Bytes pushed(const struct ndr_push *ndr)
{
	return Bytes(ndr->data, ndr->data + ndr->offset);
}

inline struct ndr_push *push_with(HPOOL_CTX *mem, uint32_t flags = 0)
{
	struct ndr_push *ndr = ndr_push_init_ctx(mem);
	if (ndr != nullptr) {
		ndr->flags = flags;
	}
	return ndr;
}

// A SID of revision 1 with the authority's low byte and the sub-authorities.
inline struct dom_sid make_sid(uint8_t authority, std::initializer_list<uint32_t> subs)
{
	struct dom_sid s = {};
	s.sid_rev_num = 1;
	s.id_auth[5] = authority;
	for (uint32_t v : subs) {
		s.sub_auths[s.num_auths++] = v;
	}
	return s;
}

} // namespace ndrtest

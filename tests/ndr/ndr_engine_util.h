// Small fixtures shared by the engine tests.
#pragma once

#include "common/ndr_fixture.h"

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

} // namespace ndrtest

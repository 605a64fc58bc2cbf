// Fixtures shared by the marshalling-engine and generated-marshalling tests.
#pragma once

#include <gtest/gtest.h>

#include <korvi/hpool.h>
#include <korvi/ndr.h>

#include "common/log_capture.h"

#include <cstdint>
#include <string>
#include <vector>

namespace korvi::test {

// A top-level memory context freed at scope end.
class Mem {
public:
	Mem() : ctx(hpool_new(nullptr)) {}
	~Mem() { hpool_free(ctx); }
	Mem(const Mem &) = delete;
	Mem &operator=(const Mem &) = delete;
	HPOOL_CTX *ctx;
};

// A pull context over a copy of b under mem, so a temporary vector may be
// passed.
inline struct ndr_pull *pull_over(HPOOL_CTX *mem, const std::vector<uint8_t> &b, uint32_t flags = 0)
{
	void *copy = b.empty() ? nullptr : hpool_memdup(mem, b.data(), b.size());
	DATA_BLOB blob = data_blob_const(copy, b.size());
	struct ndr_pull *ndr = ndr_pull_init_blob(&blob, mem);
	if (ndr != nullptr) {
		ndr->flags = flags;
	}
	return ndr;
}

} // namespace korvi::test

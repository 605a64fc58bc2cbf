// Shared by the replication files of dsdb.
#pragma once

#include <cstddef>
#include <cstdint>

#include <korvi/data_blob.h>

namespace korvi::dsdb {

// A copy of len bytes under mem_ctx that is wiped when it is freed (one
// zero byte follows it); the null blob when memory runs out.
DATA_BLOB secret_blob_new(void *mem_ctx, const uint8_t *p, size_t len) noexcept;
// True for the attributes whose values replication encrypts.
bool is_secret_attid(uint32_t attid) noexcept;

} // namespace korvi::dsdb

// The library's one string hash (lookup3 "hashlittle", byte by byte, so the
// same on either byte order). It is part of file formats: the key-value
// files hash their keys with it, so it never changes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvi::util {

uint32_t jenkins_hash(const void *key, size_t length, uint32_t initval) noexcept;
// The final mixing step alone, for callers that hash fixed-size words.
void jenkins_final_mix(uint32_t &a, uint32_t &b, uint32_t &c) noexcept;

} // namespace korvi::util

// Where this area draws random bytes and the current time. Tests replace
// them so that published vectors (fixed client challenges, keys and
// timestamps) reproduce; nothing else touches them.
#pragma once

#include <korvi/util_time.h>

#include <cstddef>
#include <cstdint>

namespace korvi::auth::seam {

extern void (*random_bytes)(uint8_t *out, size_t len);
extern NTTIME (*now)();

} // namespace korvi::auth::seam

// Sizes measured inside a push (a field whose value is another record's
// marshalled length) are computed by pushing that record into a scratch
// buffer. When that scratch push runs out of memory the size function can
// only answer 0, which the outer push would then write as the value and
// report success. Such failures are counted per thread, so that whoever
// starts a push can tell that one of its sizes is not to be trusted.
#pragma once

#include <korvi/ndr.h>

#include <cstdint>

namespace korvi::ndr {

uint64_t size_failures() noexcept;
// The error of the last such failure on this thread.
enum ndr_err_code last_size_failure() noexcept;

struct size_guard {
	uint64_t start = size_failures();
	bool failed() const noexcept { return size_failures() != start; }
};

} // namespace korvi::ndr

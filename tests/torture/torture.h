// The fuzz targets the torture runs drive: each entry point is a fuzz
// target's LLVMFuzzerTestOneInput under a name of its own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvi::test {

struct torture_target {
	const char *name; // the seed folder's name, tests/fuzz/seeds/<name>
	int (*run)(const uint8_t *data, size_t size);
	int parts; // the tests it runs as, side by side (torture.cmake)
};

// Ends with a row of nulls.
extern const torture_target torture_targets[];

} // namespace korvi::test

// What the API-level fuzz targets share: the input read as a sequence of
// small numbers, and the entry that picks an allocation to fail from the
// first byte. Include it from the target's own file only: whether the
// countdown is the target's or the torture program's is read from the
// entry point's macro in that file's translation unit.
#pragma once

#include <korvi/hpool.h>

#include "hpool/hpool_internal.h"

#include <cstddef>
#include <cstdint>

namespace korvi::fuzz {

// Past its end the input reads as zeros, so that every sequence ends.
struct api_input {
	const uint8_t *p = nullptr;
	size_t left = 0;

	uint8_t u8()
	{
		if (left == 0) {
			return 0;
		}
		left--;
		return *p++;
	}
	uint16_t u16() { return (uint16_t)(u8() | u8() << 8); }
	uint32_t u32() { return (uint32_t)u16() | (uint32_t)u16() << 16; }
};

// Runs body(in, mem) over the bytes past the first, on a fresh context.
// The first byte: 0, nothing fails; n, the nth allocation from here fails.
// Under the torture program (which renames the entry point) the countdown
// is its own: it fails each allocation of the seed in turn.
template <typename Input, typename Body>
int api_fuzz_entry(const uint8_t *data, size_t size, Body body)
{
	if (size < 2 || size > 4096) {
		return 0;
	}
	Input in;
	in.p = data + 1;
	in.left = size - 1;
	HPOOL_CTX *mem = hpool_new(nullptr);
	if (mem == nullptr) {
		return 0;
	}
#if !defined(LLVMFuzzerTestOneInput)
	korvi::hpool::test_fail_nth(data[0] & 0x3F);
#endif
	body(in, mem);
#if !defined(LLVMFuzzerTestOneInput)
	korvi::hpool::test_fail_nth(0);
#endif
	hpool_free(mem);
	return 0;
}

} // namespace korvi::fuzz

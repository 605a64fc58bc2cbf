// Fixtures of the service control marshalling tests: records through their
// own routines, calls through the interface table by opnum.
#pragma once

#include "ndr_fs/ndr_fs_util.h"
#include "ndr_gen/ndr_calls.h"

#include <korvi/gen/ndr_svcctl.h>

#include "ndr/ndr_svcctl_int.h"

#include <string>

namespace svcctl_test {

using namespace ndrfs_test;

inline const NdrCalls calls(&ndr_table_svcctl);

// Little-endian builders of hand-made wire vectors.
inline void put32(Bytes &b, uint32_t v)
{
	for (int i = 0; i < 4; i++) {
		b.push_back((uint8_t)(v >> (8 * i)));
	}
}

// A conformant-varying UTF-16 string of n units (n-1 'x' and the
// terminator), announcing size and length as given.
inline void put_units(Bytes &b, uint32_t size, uint32_t length, uint32_t n)
{
	put32(b, size);
	put32(b, 0);
	put32(b, length);
	for (uint32_t i = 0; i + 1 < n; i++) {
		b.push_back('x');
		b.push_back(0);
	}
	b.push_back(0);
	b.push_back(0);
	while (b.size() % 4) {
		b.push_back(0);
	}
}

inline struct policy_handle handle(uint8_t fill)
{
	struct policy_handle h = {};
	h.handle_type = fill * 0x01010101u;
	memset(&h.uuid, fill, sizeof(h.uuid));
	return h;
}

} // namespace svcctl_test

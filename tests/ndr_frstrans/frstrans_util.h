// Fixtures of the DFS-R transport marshalling tests: records through their
// routines (private ones through the internal header), calls by opnum.
#pragma once

#include "ndr_fs/ndr_fs_util.h"
#include "ndr_gen/ndr_calls.h"
#include "common/ndr_alloc_fail.h"

#include <korvi/gen/ndr_frstrans.h>

#include "ndr/ndr_frstrans_int.h"

#include <cstring>
#include <string>

namespace frstrans_test {

using namespace ndrfs_test;

inline const NdrCalls calls(&ndr_table_frstrans);

// A conversion-free name of n units.
inline std::string name_of(size_t n)
{
	std::string s;
	for (size_t i = 0; i < n; i++) {
		s += (char)('a' + i % 26);
	}
	return s;
}

inline struct frstrans_Update update(const char *name)
{
	struct frstrans_Update u = {};
	u.present = 1;
	u.attributes = 0x20;
	u.fence = 3;
	u.content_set_guid = example_guid();
	for (int i = 0; i < 20; i++) {
		u.sha1_hash[i] = (uint8_t)(0xa0 + i);
	}
	u.uid_version = 0x1122334455667788ull;
	u.name = name;
	u.flags = 0xcafe0001;
	return u;
}

} // namespace frstrans_test

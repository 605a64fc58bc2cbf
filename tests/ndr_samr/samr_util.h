// Fixtures of the account-manager marshalling tests: records pushed and
// pulled on their own, and calls reached through the interface table by
// opnum, as a binding handle reaches them.
#pragma once

#include "ndr_fs/ndr_fs_util.h"

#include <korvi/gen/ndr_samr.h>

#include <string>

namespace samr_test {

using namespace ndrfs_test;

// The print text of a record, under its type name.
#define SAMR_PRINT(mem, type, ptr) NDRGEN_PRINT(mem, type, #type, ptr)

inline bool has(const std::string &text, const std::string &part)
{
	return text.find(part) != std::string::npos;
}

} // namespace samr_test

// Fixtures of the remote management marshalling tests: calls through
// ndr_table_mgmt by opnum, as the call layer reaches them.
#pragma once

#include "ndr_fs/ndr_fs_util.h"
#include "ndr_gen/ndr_calls.h"

#include <korvi/gen/ndr_mgmt.h>

#include <string>

#include "ndr/typed_fn.h"

namespace mgmt_test {

using namespace ndrgen_test;

inline const NdrCalls calls(&ndr_table_mgmt);

// Print text with the one level that the string prints add taken off
// each line.
inline std::string unindent(const std::string &s)
{
	std::string out;
	size_t at = 0;
	while (at < s.size()) {
		size_t nl = s.find('\n', at);
		std::string line = s.substr(at, nl == std::string::npos ? std::string::npos : nl + 1 - at);
		out += line.compare(0, 4, "    ") == 0 ? line.substr(4) : line;
		at = nl == std::string::npos ? s.size() : nl + 1;
	}
	return out;
}

inline std::string call_print(const NdrCalls &c, HPOOL_CTX *mem, uint32_t opnum, int flags, const void *r)
{
	return unindent(c.print(mem, opnum, flags, r));
}

using ndrfs_test::script_output;

} // namespace mgmt_test

// The rows tools/alias_rows.py derives from the exported prototypes.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "util_alias/alias_fixtures.h"

namespace alias_gen {

struct row {
	const char *name;
	// The call over a fresh object made under mem, given the source at
	// place where (0 start, 1 middle, 2 end) of the object's own bytes, or
	// (alias false) a copy of those bytes; what the call left, as text.
	std::function<std::string(HPOOL_CTX *mem, int where, bool alias)> run;
};

const std::vector<row> &generated_rows();

} // namespace alias_gen

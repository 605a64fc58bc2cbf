// The rows tools/alias_rows.py derives from the exported prototypes.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "util_alias/alias_fixtures.h"

namespace alias_gen {

struct row {
	const char *name;
	// The call over a fresh object made under mem, given the source in the
	// form where (alias_fx::at_start ... a_chunk_under) of the object's own
	// bytes, or (alias false) a copy of those bytes; what the call left, as
	// text. An aliased run sets *reached to 1 when the call grew, moved or
	// released the object's memory, 0 when it did not, -1 when the object
	// has no source of that form.
	std::function<std::string(HPOOL_CTX *mem, int where, bool alias, int *reached)> run;
};

const std::vector<row> &generated_rows();

struct store_row {
	const char *name;
	// The store over a fresh object made under mem, given as its new value
	// (alias true) the value the object holds (alias_fx::store_current) or
	// one allocated under it (alias_fx::store_under), or (alias false) a
	// value of its own with the same text; what the object holds after, as
	// text. *released is 1 when the call released some of the object's
	// memory.
	std::function<std::string(HPOOL_CTX *mem, int form, bool alias, int *released)> run;
};

const std::vector<store_row> &generated_store_rows();

} // namespace alias_gen

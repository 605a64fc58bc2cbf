// A field of a /proc file in the "Name:   value kB" form (status,
// smaps_rollup), as the number before its unit; -1 when the file or the
// field is not there. Header-only, so that the benchmarks read it too.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace korvi::test {

inline long proc_field(const char *path, const char *field)
{
	FILE *f = fopen(path, "r");
	if (f == nullptr) {
		return -1;
	}
	char line[256];
	long v = -1;
	const size_t n = strlen(field);
	while (fgets(line, sizeof line, f) != nullptr) {
		if (strncmp(line, field, n) == 0 && line[n] == ':') {
			v = strtol(line + n + 1, nullptr, 10);
			break;
		}
	}
	fclose(f);
	return v;
}

} // namespace korvi::test

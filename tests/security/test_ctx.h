// A memory context for one test, freed at its end.
#pragma once

#include <korvi/hpool.h>

namespace sectest {

struct Ctx {
	HPOOL_CTX *mem = hpool_init("security test");
	Ctx() = default;
	Ctx(const Ctx &) = delete;
	Ctx &operator=(const Ctx &) = delete;
	~Ctx() { hpool_free(mem); }
};

} // namespace sectest

// A memory context for one test, freed at its end; the text form of a SID.
#pragma once

#include <string>

#include <korvi/hpool.h>
#include <korvi/security.h>

namespace sectest {

struct Ctx {
	HPOOL_CTX *mem = hpool_init("security test");
	Ctx() = default;
	Ctx(const Ctx &) = delete;
	Ctx &operator=(const Ctx &) = delete;
	~Ctx() { hpool_free(mem); }
};

inline std::string sid_text(const struct dom_sid *sid)
{
	char buf[DOM_SID_STR_BUFLEN];
	dom_sid_string_buf(sid, buf, sizeof(buf));
	return buf;
}

} // namespace sectest

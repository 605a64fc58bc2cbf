// Fixtures of the generated-marshalling tests.
#pragma once

#include "common/ndr_fixture.h"

#include <korvi/gen/ndr_misc.h>
#include <korvi/status.h>

#include <cstring>

#include <string>
#include <vector>

namespace ndrgen_test {

using Bytes = std::vector<uint8_t>;

using korvi::test::LogCapture;
using korvi::test::Mem;
using korvi::test::pull_over;

inline Bytes hex(const char *s)
{
	Bytes out;
	auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
	while (*s) {
		if (*s == ' ') {
			s++;
			continue;
		}
		out.push_back((uint8_t)(nib(s[0]) << 4 | nib(s[1])));
		s += 2;
	}
	return out;
}

inline std::string to_hex(const Bytes &b)
{
	static const char d[] = "0123456789abcdef";
	std::string s;
	for (uint8_t c : b) {
		s += d[c >> 4];
		s += d[c & 15];
	}
	return s;
}

// Pushes *r with the given context flags and returns the bytes (or the
// error as an empty vector and *err).
template <typename T, typename Fn>
Bytes push(HPOOL_CTX *mem, Fn fn, const T *r, uint32_t flags = 0, enum ndr_err_code *err = nullptr,
           int ndr_flags = NDR_SCALARS | NDR_BUFFERS)
{
	struct ndr_push *ndr = ndr_push_init_ctx(mem);
	ndr->flags = flags;
	enum ndr_err_code e = fn(ndr, ndr_flags, r);
	if (err != nullptr) {
		*err = e;
	}
	if (e != NDR_ERR_SUCCESS) {
		return {};
	}
	return Bytes(ndr->data, ndr->data + ndr->offset);
}

// Pulls into a zeroed *r over a copy of b.
template <typename T, typename Fn>
enum ndr_err_code pull(HPOOL_CTX *mem, Fn fn, const Bytes &b, T *r, uint32_t flags = 0)
{
	memset(r, 0, sizeof(*r));
	struct ndr_pull *ndr = pull_over(mem, b, flags);
	return fn(ndr, NDR_SCALARS | NDR_BUFFERS, r);
}

// The GUID the records of the tests carry.
inline struct GUID example_guid()
{
	struct GUID g;
	EXPECT_TRUE(NT_STATUS_IS_OK(GUID_from_string("8a885d04-1ceb-11c9-9fe8-08002b104860", &g)));
	return g;
}

// The print text of a record, as ndr_print_struct_string gives it.
#define NDRGEN_PRINT(mem, type, name, ptr)                                                                             \
	std::string(ndr_print_struct_string(                                                                           \
	        (mem),                                                                                                 \
	        [](struct ndr_print *n, const char *nm, const void *p) { ndr_print_##type(n, nm, (decltype(ptr))p); }, \
	        (name), (ptr)))

} // namespace ndrgen_test

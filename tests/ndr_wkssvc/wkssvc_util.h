// Fixtures of the workstation service marshalling tests: records through
// their own routines, calls through ndr_table_wkssvc by opnum, as the call
// layer reaches them.
#pragma once

#include "ndr_srvsvc/srvsvc_util.h"

#include <korvi/gen/ndr_wkssvc.h>

#include "ndr/ndr_wkssvc_int.h"
#include "ndr/typed_fn.h"

#include <string>

namespace wkssvc_test {

using namespace srvsvc_test;

inline const struct ndr_interface_call *wrow(uint32_t opnum)
{
	return &ndr_table_wkssvc.calls[opnum];
}

inline void *wrecord(HPOOL_CTX *mem, uint32_t opnum)
{
	return hpool_zero_size(mem, wrow(opnum)->struct_size);
}

template <typename T>
T *as_record(HPOOL_CTX *mem, uint32_t opnum)
{
	EXPECT_EQ(wrow(opnum)->struct_size, sizeof(T));
	return static_cast<T *>(wrecord(mem, opnum));
}

inline Bytes wpush(HPOOL_CTX *mem, uint32_t opnum, int flags, const void *r, enum ndr_err_code *err = nullptr,
                   uint32_t ctx_flags = 0)
{
	struct ndr_push *ndr = ndr_push_init_ctx(mem);
	ndr->flags |= ctx_flags;
	enum ndr_err_code e = wrow(opnum)->ndr_push(ndr, flags, r);
	if (err != nullptr) {
		*err = e;
	}
	return e == NDR_ERR_SUCCESS ? Bytes(ndr->data, ndr->data + ndr->offset) : Bytes();
}

// Pulls one half; the whole input must be consumed on success.
inline enum ndr_err_code wpull(HPOOL_CTX *mem, uint32_t opnum, int flags, const Bytes &b, void *r,
                               uint32_t ctx_flags = NDR_FLAG_REF_ALLOC)
{
	struct ndr_pull *ndr = pull_over(mem, b, ctx_flags);
	enum ndr_err_code e = wrow(opnum)->ndr_pull(ndr, flags, r);
	if (e == NDR_ERR_SUCCESS && ndr->offset != ndr->data_size) {
		ADD_FAILURE() << "opnum " << opnum << ": " << (ndr->data_size - ndr->offset) << " bytes left";
	}
	return e;
}

inline std::string wprint(HPOOL_CTX *mem, uint32_t opnum, int flags, const void *r)
{
	char *s = ndr_print_function_string(mem, wrow(opnum)->ndr_print, wrow(opnum)->name, flags, r);
	return s ? std::string(s) : std::string();
}

template <auto Fn>
std::string print_union(HPOOL_CTX *mem, const char *name, uint32_t level, const void *u)
{
	char *s = ndr_print_union_string(mem, korvi::ndr::print_fn<Fn>, name, level, u);
	return s ? std::string(s) : std::string();
}

template <auto Fn>
std::string print_record(HPOOL_CTX *mem, const char *name, const void *r)
{
	char *s = ndr_print_struct_string(mem, korvi::ndr::print_fn<Fn>, name, r);
	return s ? std::string(s) : std::string();
}

// The print of an enum or bitmap value.
template <auto Fn, typename T>
std::string print_value(HPOOL_CTX *mem, const char *name, T v)
{
	char *s = ndr_print_struct_string(
	        mem, [](struct ndr_print *n, const char *nm, const void *p) { Fn(n, nm, *(const T *)p); }, name, &v);
	return s ? std::string(s) : std::string();
}

// "ab" as the wire string form: size, offset 0, length, units, terminator.
inline std::string wire_string(const char *ascii)
{
	static const char d[] = "0123456789abcdef";
	size_t n = strlen(ascii) + 1;
	auto le32 = [&](size_t v) {
		std::string s;
		for (int i = 0; i < 4; i++) {
			s += d[(v >> (8 * i + 4)) & 15];
			s += d[(v >> (8 * i)) & 15];
		}
		return s;
	};
	std::string s = le32(n) + "00000000" + le32(n);
	for (size_t i = 0; i < n; i++) {
		s += d[((uint8_t)ascii[i]) >> 4];
		s += d[((uint8_t)ascii[i]) & 15];
		s += "00";
	}
	if (n % 2) {
		s += "0000";
	}
	return s;
}

} // namespace wkssvc_test

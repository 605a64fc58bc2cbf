// Fixtures of the generated-marshalling tests.
#pragma once

#include <gtest/gtest.h>

#include <korvi/debug.h>
#include <korvi/hpool.h>
#include <korvi/ndr.h>

#include <string>
#include <vector>

namespace ndrgen_test {

using Bytes = std::vector<uint8_t>;

class Mem {
public:
	Mem() : ctx(hpool_new(nullptr)) {}
	~Mem() { hpool_free(ctx); }
	Mem(const Mem &) = delete;
	Mem &operator=(const Mem &) = delete;
	HPOOL_CTX *ctx;
};

// Collects the log lines (the pull and push errors) while alive.
class LogCapture {
public:
	LogCapture()
	{
		debug_parse_levels("10");
		debug_set_callback(this, &LogCapture::cb);
	}
	~LogCapture()
	{
		debug_set_callback(nullptr, nullptr);
		debug_parse_levels("0");
	}
	bool has(const std::string &s) const { return text.find(s) != std::string::npos; }
	std::string text;

private:
	static void cb(void *p, int, const char *msg)
	{
		static_cast<LogCapture *>(p)->text += msg;
		static_cast<LogCapture *>(p)->text += "\n";
	}
};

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

// A pull context over a copy of b under mem.
inline struct ndr_pull *pull_over(HPOOL_CTX *mem, const Bytes &b, uint32_t flags = 0)
{
	void *copy = b.empty() ? nullptr : hpool_memdup(mem, b.data(), b.size());
	DATA_BLOB blob = data_blob_const(copy, b.size());
	struct ndr_pull *ndr = ndr_pull_init_blob(&blob, mem);
	ndr->flags = flags;
	return ndr;
}

// The print text of a record, as ndr_print_struct_string gives it.
#define NDRGEN_PRINT(mem, type, name, ptr)                                                      \
	std::string(ndr_print_struct_string(                                                    \
		(mem),                                                                          \
		[](struct ndr_print *n, const char *nm, const void *p) {                        \
			ndr_print_##type(n, nm, (decltype(ptr))p);                              \
		},                                                                              \
		(name), (ptr)))

} // namespace ndrgen_test

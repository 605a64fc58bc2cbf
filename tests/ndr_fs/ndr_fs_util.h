// Fixtures of the file-system, DFS and SMB ioctl marshalling tests.
#pragma once

#include "ndr_gen/ndr_gen_util.h"

#include <cstdio>
#include <functional>

namespace ndrfs_test {

using namespace ndrgen_test;

// Pushes a call half and returns the bytes (empty with *err on failure).
template <typename T>
Bytes push_call(HPOOL_CTX *mem, enum ndr_err_code (*fn)(struct ndr_push *, int, const T *), const T *r, int flags,
                enum ndr_err_code *err = nullptr)
{
	struct ndr_push *ndr = ndr_push_init_ctx(mem);
	enum ndr_err_code e = fn(ndr, flags, r);
	if (err != nullptr) {
		*err = e;
	}
	if (e != NDR_ERR_SUCCESS) {
		return {};
	}
	return Bytes(ndr->data, ndr->data + ndr->offset);
}

template <typename T>
enum ndr_err_code pull_call(HPOOL_CTX *mem, enum ndr_err_code (*fn)(struct ndr_pull *, int, T *), const Bytes &b, T *r,
                            int flags, uint32_t ctx_flags = 0)
{
	struct ndr_pull *ndr = pull_over(mem, b, ctx_flags);
	return fn(ndr, flags, r);
}

// The print text of a call record through a print routine of its own type.
template <auto Fn, typename T>
std::string print_call(HPOOL_CTX *mem, const char *name, int flags, const T *r)
{
	char *s = ndr_print_function_string(
	        mem, [](struct ndr_print *n, const char *nm, int f, const void *p) { Fn(n, nm, f, (const T *)p); },
	        name, flags, r);
	return s ? std::string(s) : std::string();
}

// The standard output of a shell command (empty when it cannot start).
inline std::string run_command(const std::string &cmd)
{
	std::string out;
	FILE *p = popen(cmd.c_str(), "r");
	if (p == nullptr) {
		return out;
	}
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
		out.append(buf, n);
	}
	pclose(p);
	return out;
}

// The output of a Python script of the source tree (an impacket packer or
// unpacker) with its arguments, stderr included, trailing newlines cut.
inline std::string script_output(const char *script, const std::string &args)
{
	std::string out =
	        run_command(std::string("/usr/bin/python3 " KORVI_SOURCE_DIR "/") + script + " " + args + " 2>&1");
	while (!out.empty() && out.back() == '\n') {
		out.pop_back();
	}
	return out;
}

} // namespace ndrfs_test

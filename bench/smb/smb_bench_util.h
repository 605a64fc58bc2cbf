// What the SMB benchmarks of this folder share: running a command, the
// content go-smb2-bench writes, its digest and its key=value output.
#pragma once

#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <korvi/crypto.h>

namespace korvi::smb_bench {

// A command's standard output and its exit status (-1 when it did not
// exit normally).
struct ran {
	std::string out;
	int status = -1;
};

inline ran run_status(const std::string &cmd)
{
	ran r;
	FILE *p = popen(cmd.c_str(), "r");
	if (p == nullptr)
		return r;
	char buf[512];
	while (fgets(buf, sizeof(buf), p) != nullptr)
		r.out += buf;
	int st = pclose(p);
	r.status = st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
	return r;
}

// n bytes of go-smb2-bench's content: the little-endian words
// (k+1)*0x9E3779B97F4A7C15.
inline std::vector<uint8_t> go_content(size_t n)
{
	std::vector<uint8_t> v(n + 8);
	for (size_t k = 0; k * 8 < n; k++) {
		uint64_t w = uint64_t(k + 1) * 0x9E3779B97F4A7C15ull;
		memcpy(v.data() + 8 * k, &w, 8);
	}
	v.resize(n);
	return v;
}

inline std::string sha256_hex(const uint8_t *p, size_t n)
{
	sha256_context ctx;
	korvi_SHA256_Init(&ctx);
	korvi_SHA256_Update(&ctx, p, n);
	uint8_t d[32];
	korvi_SHA256_Final(d, &ctx);
	char hex[65];
	for (int i = 0; i < 32; i++)
		snprintf(hex + 2 * i, 3, "%02x", d[i]);
	return hex;
}

// The value of name=... in a line of words, "" when it is not there.
inline std::string field(const std::string &line, const char *name)
{
	const std::string key = std::string(" ") + name + "=";
	size_t at = (" " + line).find(key);
	if (at == std::string::npos)
		return "";
	at += key.size() - 1;
	size_t end = line.find_first_of(" \n", at);
	return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

} // namespace korvi::smb_bench

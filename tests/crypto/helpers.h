// Shared helpers of the crypto tests: hex conversion and a guard that runs
// a test body on one code path (portable, AES-NI, 256-bit or 512-bit VAES)
// at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/hex.h"
#include "crypto/cpu.h"

namespace korvi::crypto::test {

using bytes = std::vector<uint8_t>;

using korvi::test::hex;
using korvi::test::unhex;

inline bytes str(const std::string &s)
{
	return bytes(s.begin(), s.end());
}

// Every code path this machine can run, lowest first.
inline std::vector<int> accel_levels()
{
	std::vector<int> v;
	for (int l = ACCEL_PORTABLE; l <= ACCEL_WIDE; l++)
		if (accel_supported(l))
			v.push_back(l);
	return v;
}

inline const char *level_name(int l)
{
	switch (l) {
	case ACCEL_PORTABLE:
		return "portable";
	case ACCEL_NI:
		return "aesni";
	case ACCEL_VAES:
		return "vaes256";
	default:
		return "avx512";
	}
}

struct accel_guard {
	explicit accel_guard(int level) : saved(accel_limit()) { set_accel_limit(level); }
	~accel_guard() { set_accel_limit(saved); }
	int saved;
};

// Deterministic pseudo-random bytes (xorshift), so failures reproduce.
struct rng {
	uint64_t s;
	explicit rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ULL + 1) {}
	uint64_t next()
	{
		s ^= s << 13;
		s ^= s >> 7;
		s ^= s << 17;
		return s;
	}
	bytes fill(size_t n)
	{
		bytes b(n);
		for (auto &c : b)
			c = uint8_t(next() >> 32);
		return b;
	}
	size_t below(size_t n) { return n ? size_t(next() % n) : 0; }
};

} // namespace korvi::crypto::test

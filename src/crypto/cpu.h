// Run-time choice between the accelerated and the portable code paths.
//
// The CPU is asked once (cpuid). Tests lower the ceiling through
// set_accel_limit() to force each path in turn, so that every path is
// checked against the others on the same machine.
#pragma once

namespace korvi::crypto {

enum accel_level : int {
	ACCEL_PORTABLE = 0, // plain C++, constant-time
	ACCEL_NI = 1,       // AES-NI, PCLMULQDQ, SSE4.1, SHA extensions (128-bit)
	ACCEL_VAES = 2,     // VAES and VPCLMULQDQ on 256-bit registers (AVX2)
	ACCEL_WIDE = 3,     // VAES and VPCLMULQDQ on 512-bit registers (AVX-512)
};

struct cpu_features {
	bool aesni = false;
	bool pclmul = false;
	bool ssse3 = false;
	bool sse41 = false;
	bool sha = false;
	bool vaes = false; // vaes + vpclmulqdq + avx2, YMM state enabled by the OS
	bool wide = false; // vaes + vpclmulqdq + avx512f/bw/vl, ZMM state enabled by the OS
};

const cpu_features &cpu();

// The highest level this process may use (default: everything the CPU has).
void set_accel_limit(int level);
int accel_limit();
// The highest level the CPU supports.
int accel_available();
// Whether the CPU can run the given level's own instructions.
bool accel_supported(int level);

bool use_aesni();  // AES rounds and PCLMULQDQ GHASH
bool use_vaes();   // 256-bit VAES / VPCLMULQDQ bulk loops
bool use_wide();   // 512-bit VAES / VPCLMULQDQ bulk loops
bool use_sha_ni(); // SHA-256 extensions

} // namespace korvi::crypto

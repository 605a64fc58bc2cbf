#include "crypto/cpu.h"

#include <atomic>
#include <cpuid.h>

namespace korvi::crypto {
namespace {

cpu_features detect()
{
	cpu_features f;
#if defined(__x86_64__) || defined(__i386__)
	unsigned a, b, c, d;
	if (!__get_cpuid(1, &a, &b, &c, &d))
		return f;
	f.ssse3 = (c >> 9) & 1;
	f.sse41 = (c >> 19) & 1;
	f.pclmul = (c >> 1) & 1;
	f.aesni = (c >> 25) & 1;
	const bool osxsave = (c >> 27) & 1;
	unsigned b7 = 0, c7 = 0, d7 = 0;
	if (__get_cpuid_max(0, nullptr) >= 7) {
		__cpuid_count(7, 0, a, b7, c7, d7);
		f.sha = (b7 >> 29) & 1;
	}
	if (osxsave) {
		unsigned lo, hi;
		__asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
		// XMM, YMM, opmask and both halves of the ZMM state saved by the OS.
		const bool ymm_ok = (lo & 0x6) == 0x6;
		const bool zmm_ok = (lo & 0xE6) == 0xE6;
		const bool avx = (c >> 28) & 1;
		const bool avx2 = (b7 >> 5) & 1;
		const bool avx512 = ((b7 >> 16) & 1) && ((b7 >> 30) & 1) && ((b7 >> 31) & 1); // F, BW, VL
		const bool vaes = (c7 >> 9) & 1;
		const bool vpclmul = (c7 >> 10) & 1;
		const bool base = vaes && vpclmul && f.aesni && f.pclmul;
		f.vaes = ymm_ok && avx && avx2 && base;
		f.wide = zmm_ok && avx512 && base;
	}
#endif
	return f;
}

std::atomic<int> g_limit{ACCEL_WIDE};

} // namespace

const cpu_features &cpu()
{
	static const cpu_features f = detect();
	return f;
}

bool accel_supported(int level)
{
	const cpu_features &f = cpu();
	const bool ni = f.aesni && f.pclmul && f.sse41 && f.ssse3;
	switch (level) {
	case ACCEL_PORTABLE:
		return true;
	case ACCEL_NI:
		return ni;
	case ACCEL_VAES:
		return ni && f.vaes;
	case ACCEL_WIDE:
		return ni && f.wide;
	default:
		return false;
	}
}

int accel_available()
{
	for (int l = ACCEL_WIDE; l > ACCEL_PORTABLE; l--)
		if (accel_supported(l))
			return l;
	return ACCEL_PORTABLE;
}

void set_accel_limit(int level)
{
	g_limit.store(level, std::memory_order_relaxed);
}
int accel_limit()
{
	return g_limit.load(std::memory_order_relaxed);
}

bool use_aesni()
{
	const cpu_features &f = cpu();
	return accel_limit() >= ACCEL_NI && f.aesni && f.pclmul && f.sse41 && f.ssse3;
}

// The 256-bit loops serve where the 512-bit ones are absent or held back by
// the limit, so a CPU that has both still runs each in the tests.
bool use_vaes()
{
	return accel_limit() >= ACCEL_VAES && accel_supported(ACCEL_VAES) && !use_wide();
}

bool use_wide()
{
	return accel_limit() >= ACCEL_WIDE && accel_supported(ACCEL_WIDE);
}

bool use_sha_ni()
{
	const cpu_features &f = cpu();
	return accel_limit() >= ACCEL_NI && f.sha && f.sse41 && f.ssse3;
}

} // namespace korvi::crypto

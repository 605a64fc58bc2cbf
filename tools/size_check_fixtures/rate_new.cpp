// A transfer's expected bytes from a rate a peer announced, refused where
// the product does not fit.
#include <cstdint>

#include "os/narrow.h"

bool expected_bytes(double rate, double seconds, int64_t *out)
{
	return korvi::narrow_to(rate * seconds, out);
}

uint32_t scaled(float f)
{
	uint32_t n = 0;
	if (!korvi::narrow_to(f * 1000, &n))
		return 0;
	const int64_t whole = (int64_t)1.5e3; // a constant is no site
	return n + (uint32_t)whole;
}

// A transfer's expected bytes from a rate a peer announced: a rate past
// the integer's range makes the conversion undefined.
#include <cstdint>

int64_t expected_bytes(double rate, double seconds)
{
	return (int64_t)(rate * seconds); // expect (xiii)
}

uint32_t scaled(float f)
{
	uint32_t n = f * 1000; // expect (xiii)
	return n;
}

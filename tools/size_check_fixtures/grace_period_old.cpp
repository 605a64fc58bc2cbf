// The previous password's grace: a period in minutes that a setting may
// give as -1, made unsigned and scaled to 100 ns units.
#include <cstdint>

typedef uint64_t NTTIME;

NTTIME grace(int period)
{
	return (NTTIME)(int64_t)period * 600000000ULL; // expect (v)
}

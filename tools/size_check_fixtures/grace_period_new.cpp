// The previous password's grace: a negative period, or one whose grace
// does not fit, allows none.
#include <cstdint>

typedef uint64_t NTTIME;

NTTIME grace(int period)
{
	if (period <= 0)
		return 0;
	return (NTTIME)period * 600000000ULL;
}

// The interval from one caller's time to a later one: a far time ("never",
// INT64_MAX seconds) less a negative one overflows the difference.
#include <cstdint>

struct tv {
	int64_t sec;
	int64_t usec;
};

int64_t interval_sec(const tv *a, const tv *b)
{
	if (a->sec >= b->sec)
		return 0;
	return b->sec - a->sec; // expect (x)
}

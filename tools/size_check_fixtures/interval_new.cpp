// The interval from one caller's time to a later one, the largest when the
// difference does not fit.
#include <cstdint>

struct tv {
	int64_t sec;
	int64_t usec;
};

int64_t interval_sec(const tv *a, const tv *b)
{
	if (a->sec >= b->sec)
		return 0;
	int64_t d = 0;
	if (__builtin_sub_overflow(b->sec, a->sec, &d))
		return INT64_MAX;
	return d;
}

// Two values ordered by length first: the lengths cut to int and
// subtracted, which takes the wrong sign past 2^31.
#include <cstddef>

struct val {
	size_t length;
};

int val_cmp(const val *a, const val *b)
{
	if (a->length != b->length)
		return (int)a->length - (int)b->length; // expect (ix) // expect (i)
	return 0;
}

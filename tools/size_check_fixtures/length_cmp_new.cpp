// Two values ordered by length first: the order of the lengths, not
// their difference.
#include <cstddef>

struct val {
	size_t length;
};

int val_cmp(const val *a, const val *b)
{
	if (a->length != b->length)
		return (a->length > b->length) - (a->length < b->length);
	return 0;
}

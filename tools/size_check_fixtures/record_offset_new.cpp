// A record's place in a file, refused where the sum does not fit; the
// count plus one and the tail tested before they are made.
#include <climits>
#include <cstddef>
#include <cstdint>

bool read_at(uint32_t offset, uint32_t length);
int make_list(int count);
bool copy_out(size_t length);

bool next_record(uint32_t offset, uint32_t rec_len, uint32_t key_len)
{
	uint32_t at = 0;
	if (__builtin_add_overflow(offset, rec_len, &at))
		return false;
	return read_at(at, key_len);
}

int with_terminator(int count)
{
	if (count < 0 || count >= INT_MAX)
		return -1;
	return make_list(count + 1);
}

bool tail_of(size_t total, size_t used)
{
	if (used > total)
		return false;
	return copy_out(total - used);
}

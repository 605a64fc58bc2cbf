// A record's place in a file is its offset plus the lengths a caller's
// record header gives, each 32 bits: the sum wraps before the reader can
// test it, and a count plus one overflows int where the count is the
// caller's.
#include <cstddef>
#include <cstdint>

bool read_at(uint32_t offset, uint32_t length);
int make_list(int count);
bool copy_out(size_t length);

bool next_record(uint32_t offset, uint32_t rec_len, uint32_t key_len)
{
	return read_at(offset + rec_len, key_len); // expect (xiv)
}

int with_terminator(int count)
{
	return make_list(count + 1); // expect (xiv)
}

bool tail_of(size_t total, size_t used)
{
	return copy_out(total - used); // expect (xiv)
}

/*
 * An image's size is summed in size_t: with 64 bits, a hash_size of 0xFFFFFFFF gives 168 + 2^34.
 */
#include <cstddef>
#include <cstdint>

constexpr uint32_t HEADER_SIZE = 168;
void *mem_zalloc(size_t size);

void *new_image(uint32_t hash_size)
{
	size_t size = HEADER_SIZE + (size_t(hash_size) + 1) * 4;
	return mem_zalloc(size);
}

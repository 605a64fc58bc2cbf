// An in-memory database's image size, computed in 32 bits from the hash
// size: 0x3FFFFFFE to 0x40000000 wrapped to a few bytes.
#include <cstddef>
#include <cstdint>

constexpr uint32_t HEADER_SIZE = 168;
void *mem_zalloc(size_t size);

void *new_image(uint32_t hash_size)
{
	size_t size = HEADER_SIZE + (hash_size + 1) * 4; // expect (ii)
	return mem_zalloc(size);
}

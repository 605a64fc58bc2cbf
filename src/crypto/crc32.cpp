// CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320): the NTLMv1 sealing
// checksum and the check value of decrypted replication attributes.
#include <korvi/crypto.h>

#include <array>

namespace korvi::crypto {
namespace {

constexpr std::array<uint32_t, 256> make_table()
{
	std::array<uint32_t, 256> t{};
	for (uint32_t n = 0; n < 256; n++) {
		uint32_t c = n;
		for (int k = 0; k < 8; k++)
			c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
		t[n] = c;
	}
	return t;
}

constexpr std::array<uint32_t, 256> crc_table = make_table();

} // namespace
} // namespace korvi::crypto

// Table-driven (one lookup per byte): a CRC guards integrity, keys never
// index the table.
extern "C" KORVI_EXPORT uint32_t crc32_calc_buffer(const void *buf, size_t size) noexcept
{
	auto p = static_cast<const uint8_t *>(buf);
	uint32_t crc = 0xFFFFFFFFu;
	for (size_t i = 0; i < size; i++)
		crc = korvi::crypto::crc_table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
	return crc ^ 0xFFFFFFFFu;
}

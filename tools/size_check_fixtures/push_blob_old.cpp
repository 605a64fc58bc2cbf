// A blob appended to an SMB1 message: the byte count went into its 16-bit
// field cut, while every byte followed.
#include <korvi/platform_smb1.h>

#include <cstdint>
#include <cstring>

namespace {
constexpr int kWct = 36, kVwv = 37;
unsigned sval(const char *buf, int pos)
{
	return (unsigned)(uint8_t)buf[pos] | ((unsigned)(uint8_t)buf[pos + 1] << 8);
}
} // namespace

void push_blob_count(uint8_t *tmp, DATA_BLOB blob)
{
	int wct = tmp[kWct];
	int bcc = (int)sval((const char *)tmp, kVwv + 2 * wct);
	set_message_bcc((char *)tmp, bcc + (int)blob.length); // expect (i) // expect (xiv)
}

// The count checked against its field before anything is written.
#include <korvi/platform_smb1.h>

#include <cstdint>
#include <cstring>

#include "os/narrow.h"

namespace {
constexpr int kWct = 36, kVwv = 37;
unsigned sval(const char *buf, int pos)
{
	return (unsigned)(uint8_t)buf[pos] | ((unsigned)(uint8_t)buf[pos + 1] << 8);
}
} // namespace

bool push_blob_count(uint8_t *tmp, DATA_BLOB blob)
{
	int wct = tmp[kWct];
	size_t bcc = sval((const char *)tmp, kVwv + 2 * wct);
	uint16_t count = 0;
	if (!korvi::narrow_to(bcc + blob.length, &count))
		return false;
	set_message_bcc((char *)tmp, count);
	return true;
}

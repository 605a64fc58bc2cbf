/*
 * A record's type word becomes the enumeration only when it is 0 or 1; otherwise *type is left
 * untouched.
 */
#include <cstdint>

#include "util/blob/byteorder.h"

enum g_lock_type { G_LOCK_READ = 0, G_LOCK_WRITE = 1 };

bool rec_get(const uint8_t *p, enum g_lock_type *type)
{
	uint32_t t = korvi::load_le32(p);
	if (t > G_LOCK_WRITE)
		return false;
	*type = (enum g_lock_type)t;
	return true;
}

// The lock store read a record's type word straight into the enumeration:
// a damaged record (or another process) with a type of 2 was undefined
// behaviour in every later switch over it.
#include <cstdint>

#include "util/blob/byteorder.h"

enum g_lock_type { G_LOCK_READ = 0, G_LOCK_WRITE = 1 };

void rec_get(const uint8_t *p, enum g_lock_type *type)
{
	*type = (enum g_lock_type)korvi::load_le32(p); // expect (viii)
}

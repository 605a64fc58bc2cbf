/*
 * A text's computed length is pushed as a 16-bit value; one over 65535 returns -1 before anything
 * is pushed.
 */
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "os/narrow.h"

struct ndr_push;
int ndr_push_uint16(struct ndr_push *ndr, int flags, uint16_t v);
size_t strlen_m_term_null(const char *s);

int push_secondary(struct ndr_push *ndr, const char *secondary_address)
{
	uint16_t value_ = 0;
	if (!korvi::narrow_to(strlen_m_term_null(secondary_address), &value_))
		return -1;
	return ndr_push_uint16(ndr, 1, value_);
}

/*
 * A token's length must fit an int before it is written; an empty token succeeds with nothing
 * written.
 */
#include <cstddef>
#include <cstdint>

#include "os/narrow.h"

struct blob {
	uint8_t *data;
	size_t length;
};
bool asn1_write(void *data, const void *p, int len);

bool wrap(void *data, const blob ticket)
{
	int len = 0;
	return ticket.length == 0 || (korvi::narrow_to(ticket.length, &len) && asn1_write(data, ticket.data, len));
}

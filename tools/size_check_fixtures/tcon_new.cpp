/*
 * Two password lengths: one must fit 16 bits, the other counts the terminator and reaches 65535 at
 * most.
 */
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "os/narrow.h"

bool plaintext_pw_len(size_t converted, uint16_t *pw_len)
{
	return korvi::narrow_to(converted, pw_len);
}

int password_len(const char *pass)
{
	if (pass == nullptr)
		return 0;
	size_t len = strlen(pass);
	if (len >= 0xffff)
		return -1;
	return int(len) + 1;
}

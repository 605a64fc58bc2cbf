// printf-style output for writers that take a whole buffer: the text is
// formatted into memory first so that it reaches the writer in one call.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace korvi::util {

// write(text, len) gets the formatted text; the result is what it returns,
// or vasprintf's 0 or -1 when there is nothing to write.
template <class Write>
int format_and_write(const char *format, va_list ap, Write write)
{
	char *p = nullptr;
	int len = vasprintf(&p, format, ap);
	if (len <= 0) {
		if (len == 0)
			free(p);
		return len;
	}
	int ret = write(p, static_cast<size_t>(len));
	free(p);
	return ret;
}

} // namespace korvi::util

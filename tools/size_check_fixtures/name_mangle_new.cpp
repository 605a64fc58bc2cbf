/*
 * A dotted scope becomes length-prefixed labels: "ab.c" gives 2 a b 1 c, with no closing zero
 * byte.
 */
#include <cstddef>
#include <cstring>

char *scope_labels(char *p, const char *scope)
{
	const char *s = scope;
	while (*s != '\0') {
		const char *dot = strchr(s, '.');
		size_t l = dot != nullptr ? (size_t)(dot - s) : strlen(s);
		if (l > 63)
			return nullptr;
		*p++ = (char)l;
		memcpy(p, s, l);
		p += l;
		s += l;
		if (*s == '.') {
			s++;
		}
	}
	return p;
}

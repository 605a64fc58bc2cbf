// A scope label's length went into one byte while all of the label was
// copied after it.
#include <cstddef>
#include <cstring>

char *scope_labels(char *p, const char *scope)
{
	const char *s = scope;
	while (*s != '\0') {
		const char *dot = strchr(s, '.');
		size_t l = dot != nullptr ? (size_t)(dot - s) : strlen(s);
		*p++ = (char)l; // expect (i)
		memcpy(p, s, l);
		p += l;
		s += l;
		if (*s == '.') {
			s++;
		}
	}
	return p;
}

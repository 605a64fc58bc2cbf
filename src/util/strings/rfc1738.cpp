// URL escaping and unescaping (RFC 1738 character escapes).

#include <cstdint>
#include <cstdio>
#include <cstring>

#include <korvi/hpool.h>
#include <korvi/util_string.h>

namespace {

constexpr char unsafe_chars[] = "<>\"#{}|\\^~[]`' ";
constexpr char reserved_chars[] = ";/?:@=&";

// mode -1: leave '%' alone; 0: escape '%'; 1: also escape reserved chars.
char *rfc1738_do_escape(void *mem_ctx, const char *url, int mode)
{
	size_t len = strlen(url);
	if (len > (UINT32_MAX - 1) / 3)
		return nullptr;
	size_t bufsize = len * 3 + 1;
	char *buf = (char *)_hpool_array(mem_ctx, 1, bufsize, "char");
	if (buf == nullptr)
		return nullptr;

	size_t out = 0;
	for (const char *p = url; *p != '\0' && out < bufsize - 1; p++) {
		unsigned char c = (unsigned char)*p;
		bool escape = strchr(unsafe_chars, c) != nullptr || (c == '%' && mode >= 0) ||
		              (mode == 1 && strchr(reserved_chars, c) != nullptr) || c < 0x20 || c == 0x7f || c >= 0x80;
		if (escape) {
			snprintf(buf + out, bufsize - out, "%%%02X", c);
			out += 3;
		} else {
			buf[out++] = (char)c;
		}
	}
	buf[out] = '\0';
	hpool_set_name_const(buf, buf);
	return buf;
}

} // namespace

extern "C" {

KORVI_EXPORT char *rfc1738_escape(void *mem_ctx, const char *url) noexcept
{
	return rfc1738_do_escape(mem_ctx, url, 0);
}

KORVI_EXPORT char *rfc1738_escape_unescaped(void *mem_ctx, const char *url) noexcept
{
	return rfc1738_do_escape(mem_ctx, url, -1);
}

KORVI_EXPORT char *rfc1738_escape_part(void *mem_ctx, const char *url) noexcept
{
	return rfc1738_do_escape(mem_ctx, url, 1);
}

KORVI_EXPORT void rfc1738_unescape(char *s) noexcept
{
	size_t i = 0, j = 0;
	for (; s[i] != '\0'; i++, j++) {
		s[j] = s[i];
		if (s[i] != '%')
			continue;
		if (s[i + 1] == '%') {
			i++;
		} else if (s[i + 1] != '\0' && s[i + 2] != '\0') {
			if (s[i + 1] == '0' && s[i + 2] == '0') {
				// never produce an escaped NUL
				i += 2;
				continue;
			}
			char hex[3] = {s[i + 1], s[i + 2], '\0'};
			unsigned int v;
			if (sscanf(hex, "%x", &v) == 1) {
				s[j] = (char)(v & 0xff);
				i += 2;
			}
		}
	}
	s[j] = '\0';
}

} // extern "C"

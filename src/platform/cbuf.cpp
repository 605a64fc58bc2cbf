// A growable NUL-terminated character buffer and the parsing steps that
// fill it. Each parsing step moves the caller's text pointer only when it
// succeeds, and cuts the buffer back to where it was when it fails, so a
// caller can try alternatives one after another.
#include <utility>
#include <korvi/cbuf.h>

#include "os/assert.h"
#include "os/alias.h"
#include "os/narrow.h"

#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

struct cbuf {
	char *buf;
	size_t pos;
	size_t size;
};

namespace {

constexpr size_t kInitialSize = 32;

void check(const cbuf *b)
{
	KORVI_ASSERT(b->pos <= b->size);
	KORVI_ASSERT(b->buf == nullptr || b->pos == b->size || b->buf[b->pos] == '\0');
}

// Grows the storage to hold len more bytes and a NUL after them.
char *reserve(cbuf *b, size_t len)
{
	if (len >= SIZE_MAX - b->pos) {
		return nullptr; // pos + len + 1 would wrap
	}
	if (b->pos + len + 1 > b->size || b->buf == nullptr) {
		size_t want = b->pos + len + 1;
		size_t grown = 2 * b->size > want ? 2 * b->size : want;
		if (grown > UINT32_MAX) {
			return nullptr;
		}
		char *nb = hpool_realloc(b, b->buf, char, grown);
		if (nb == nullptr) {
			return nullptr;
		}
		b->buf = nb;
		b->size = grown;
	}
	return b->buf + b->pos;
}

// Whether p lies in b's storage (b may be NULL), and at which offset. Text
// a caller took from the buffer itself moves when the buffer grows, so it
// is found again by its offset.
bool in_storage(const cbuf *b, const void *p, size_t *offset)
{
	return b != nullptr && korvi::offset_in(b->buf, b->size, p, offset);
}

// A parsing step over text taken from its own output buffer reads a copy:
// the appends would move the text and, running on into what they add,
// never reach its end. The caller's pointer comes back at the same offset
// of the (possibly moved) storage.
template <typename Parse>
bool parse_own(const char **ptr, cbuf *out, Parse parse)
{
	size_t offset = 0;
	if (!in_storage(out, *ptr, &offset)) {
		return parse(ptr);
	}
	KORVI_BOUND(offset <= out->size);
	char *copy = hpool_strndup(out, *ptr, out->size - offset);
	if (copy == nullptr) {
		return false;
	}
	const char *p = copy;
	bool ok = parse(&p);
	*ptr = out->buf + offset + (ok ? (size_t)(p - copy) : 0);
	hpool_free(copy);
	return ok;
}

} // namespace

KORVI_EXPORT cbuf *cbuf_new(const void *ctx) noexcept
{
	cbuf *s = hpool_zero(ctx, cbuf);
	if (s == nullptr) {
		return nullptr;
	}
	hpool_set_name_const(s, "cbuf");
	s->buf = hpool_array(s, char, kInitialSize);
	if (s->buf == nullptr) {
		hpool_free(s);
		return nullptr;
	}
	s->size = kInitialSize;
	s->buf[0] = '\0';
	return s;
}

KORVI_EXPORT cbuf *cbuf_copy(const cbuf *b) noexcept
{
	cbuf *s = hpool_zero(hpool_parent(b), cbuf);
	if (s == nullptr) {
		return nullptr;
	}
	hpool_set_name_const(s, "cbuf");
	s->buf = (char *)hpool_memdup(s, b->buf, b->size);
	if (s->buf == nullptr && b->size != 0) {
		hpool_free(s);
		return nullptr;
	}
	s->pos = b->pos;
	s->size = b->size;
	return s;
}

KORVI_EXPORT void cbuf_delete(cbuf *b) noexcept
{
	hpool_free(b);
}

KORVI_EXPORT cbuf *cbuf_swap(cbuf *b1, cbuf *b2) noexcept
{
	if (b1 == b2) {
		return b1;
	}
	hpool_steal(b2, b1->buf);
	hpool_steal(b1, b2->buf);
	cbuf tmp = *b1;
	*b1 = *b2;
	*b2 = tmp;
	return b2;
}

KORVI_EXPORT cbuf *cbuf_takeover(cbuf *b1, cbuf *b2) noexcept
{
	hpool_steal(b1, b2->buf);
	b1->buf = b2->buf;
	b1->pos = b2->pos;
	b1->size = b2->size;
	b2->buf = nullptr;
	cbuf_delete(b2);
	return b1;
}

KORVI_EXPORT cbuf *cbuf_swapptr(cbuf *b, char **ptr, size_t len) noexcept
{
	// The caller's length is checked before anything moves: a position past
	// the new storage would make the next write land outside it.
	size_t size = hpool_get_size(*ptr);
	size_t pos = len == (size_t)-1 ? strlen(*ptr) : len;
	if (pos > size) {
		return nullptr;
	}
	void *old_parent = hpool_parent(*ptr);
	char *mine = b->buf;
	b->buf = hpool_steal(b, *ptr);
	b->size = size;
	b->pos = pos;
	*ptr = hpool_steal(old_parent, mine);
	return b;
}

KORVI_EXPORT cbuf *cbuf_resize(cbuf *b, size_t size) noexcept
{
	if (size > UINT32_MAX) {
		return nullptr;
	}
	char *save_buf = b->buf;
	b->buf = hpool_realloc(b, b->buf, char, size);
	if (b->buf == nullptr) {
		hpool_free(save_buf);
		b->size = 0;
	} else {
		b->size = size;
	}
	b->pos = b->pos < b->size ? b->pos : b->size;
	if (b->buf != nullptr && b->pos < b->size) {
		b->buf[b->pos] = '\0';
	}
	return b->buf != nullptr ? b : nullptr;
}

KORVI_EXPORT char *cbuf_reserve(cbuf *b, size_t len) noexcept
{
	return reserve(b, len);
}

KORVI_EXPORT cbuf *cbuf_clear(cbuf *b) noexcept
{
	cbuf_setpos(b, 0);
	return b;
}

KORVI_EXPORT void cbuf_setpos(cbuf *b, size_t pos) noexcept
{
	if (pos > b->size) {
		pos = b->size;
	}
	b->pos = pos;
	if (pos < b->size && b->buf != nullptr) {
		b->buf[pos] = '\0';
	}
}

KORVI_EXPORT size_t cbuf_getpos(const cbuf *b) noexcept
{
	KORVI_ASSERT(b->pos <= b->size);
	return b->pos;
}

KORVI_EXPORT char *cbuf_gets(cbuf *b, size_t idx) noexcept
{
	if (idx > b->pos || reserve(b, 0) == nullptr) {
		return nullptr;
	}
	b->buf[b->pos] = '\0';
	return b->buf + idx;
}

KORVI_EXPORT int cbuf_puts(cbuf *b, const char *str, size_t len) noexcept
{
	if (b == nullptr) {
		return 0;
	}
	if (len == (size_t)-1) {
		len = strlen(str);
	}
	if (len > INT32_MAX) {
		return -1;
	}
	size_t offset = 0;
	bool own = in_storage(b, str, &offset);
	char *dst = reserve(b, len);
	if (dst == nullptr) {
		return -1;
	}
	if (len > 0) {
		// str may be NULL for nothing to add, which memmove must not see.
		memmove(dst, own ? b->buf + offset : str, len);
	}
	b->pos += len;
	b->buf[b->pos] = '\0';
	check(b);
	return (int)len;
}

KORVI_EXPORT int cbuf_putc(cbuf *b, char c) noexcept
{
	if (b == nullptr) {
		return 0;
	}
	char *dst = reserve(b, 1);
	if (dst == nullptr) {
		return -1;
	}
	dst[0] = c;
	b->pos += 1;
	b->buf[b->pos] = '\0';
	return 1;
}

KORVI_EXPORT int cbuf_putdw(cbuf *b, uint32_t u) noexcept
{
	if (b == nullptr) {
		return 0;
	}
	char *dst = reserve(b, 4);
	if (dst == nullptr) {
		return -1;
	}
	for (int i = 0; i < 4; i++) {
		dst[i] = (char)(uint8_t)((u >> (8 * i)) & 0xff);
	}
	b->pos += 4;
	b->buf[b->pos] = '\0';
	return 4;
}

KORVI_EXPORT int cbuf_printf(cbuf *b, const char *fmt, ...) noexcept
{
	if (reserve(b, 0) == nullptr) {
		return -1;
	}
	// An argument may be this buffer's own text. The piece is formatted
	// one byte past the terminator, so that the text keeps its end while it
	// is read, and moved down over the terminator after; when it does not
	// fit, it is formatted into new storage while the old one, which the
	// argument may point into, still stands.
	va_list args;
	va_start(args, fmt);
	size_t room = b->size - b->pos - 1;
	int len = vsnprintf(b->buf + b->pos + 1, room, fmt, args);
	va_end(args);
	if (len < 0) {
		return -1;
	}
	if ((size_t)len >= room) {
		size_t want = b->pos + (size_t)len + 2;
		size_t grown = 2 * b->size > want ? 2 * b->size : want;
		char *nb = grown <= UINT32_MAX ? hpool_array(b, char, grown) : nullptr;
		if (nb == nullptr) {
			return -1;
		}
		KORVI_BOUND(b->pos < b->size);
		memcpy(nb, b->buf, b->pos + 1);
		va_start(args, fmt);
		int again = vsnprintf(nb + b->pos + 1, grown - b->pos - 1, fmt, args);
		va_end(args);
		if (again != len) {
			hpool_free(nb);
			return -1;
		}
		hpool_free(b->buf);
		b->buf = nb;
		b->size = grown;
	}
	memmove(b->buf + b->pos, b->buf + b->pos + 1, (size_t)len + 1);
	b->pos += (size_t)len;
	check(b);
	return len;
}

KORVI_EXPORT int cbuf_print_quoted_string(cbuf *ost, const char *s) noexcept
{
	// The appends may move the buffer's own text: quote a copy of it.
	size_t offset = 0;
	char *copy = nullptr;
	if (in_storage(ost, s, &offset)) {
		KORVI_BOUND(offset <= ost->size);
		copy = hpool_strndup(ost, s, ost->size - offset);
		if (copy == nullptr) {
			return -1;
		}
		s = copy;
	}
	size_t start = ost->pos;
	bool ok = cbuf_putc(ost, '"') == 1;
	for (; ok && *s != '\0'; s++) {
		if (*s == '"' || *s == '\\') {
			ok = cbuf_putc(ost, '\\') == 1;
		}
		ok = ok && cbuf_putc(ost, *s) == 1;
	}
	ok = ok && cbuf_putc(ost, '"') == 1;
	hpool_free(copy);
	if (!ok) {
		cbuf_setpos(ost, start < ost->size ? start : ost->size);
		return -1;
	}
	int n = -1;
	return korvi::narrow_to(ost->pos - start, &n) ? n : -1;
}

KORVI_EXPORT int cbuf_print_quoted(cbuf *ost, const char *s, size_t len) noexcept
{
	if (len > (size_t)INT32_MAX / 4) {
		return -1;
	}
	// The appends may move the buffer's own bytes: quote a copy of them.
	size_t offset = 0;
	char *copy = nullptr;
	if (in_storage(ost, s, &offset)) {
		copy = (char *)hpool_memdup(ost, s, len);
		if (copy == nullptr) {
			return -1;
		}
		s = copy;
	}
	if (reserve(ost, len + 2) == nullptr) {
		hpool_free(copy);
		return -1;
	}
	size_t start = ost->pos;
	bool ok = cbuf_putc(ost, '"') == 1;
	for (size_t i = 0; ok && i < len; i++) {
		unsigned char c = (unsigned char)s[i];
		if (c == '"' || c == '\\') {
			ok = cbuf_printf(ost, "\\%c", c) == 2;
		} else if (c < 0x80 && isprint(c) && (c == ' ' || !isspace(c))) {
			ok = cbuf_putc(ost, (char)c) == 1;
		} else {
			ok = cbuf_printf(ost, "\\%02x", c) == 3;
		}
	}
	ok = ok && cbuf_putc(ost, '"') == 1;
	hpool_free(copy);
	if (!ok) {
		return -1;
	}
	int n = -1;
	return korvi::narrow_to(ost->pos - start, &n) ? n : -1;
}

KORVI_EXPORT bool srprs_skipws(const char **ptr) noexcept
{
	while (isspace((unsigned char)**ptr)) {
		++(*ptr);
	}
	return true;
}

KORVI_EXPORT bool srprs_char(const char **ptr, char c) noexcept
{
	if (**ptr == c) {
		++(*ptr);
		return true;
	}
	return false;
}

KORVI_EXPORT bool srprs_str(const char **ptr, const char *str, size_t len) noexcept
{
	if (len == (size_t)-1) {
		len = strlen(str);
	}
	if (strncmp(*ptr, str, len) == 0 && memchr(str, '\0', len) == nullptr) {
		*ptr += len;
		return true;
	}
	return false;
}

KORVI_EXPORT bool srprs_charset(const char **ptr, const char *set, cbuf *oss) noexcept
{
	char c = **ptr;
	if (c != '\0' && strchr(set, c) != nullptr) {
		size_t offset = 0;
		bool own = in_storage(oss, *ptr, &offset);
		if (oss != nullptr && cbuf_putc(oss, c) != 1) {
			return false;
		}
		*ptr = (own ? oss->buf + offset : *ptr) + 1;
		return true;
	}
	return false;
}

KORVI_EXPORT bool srprs_charsetinv(const char **ptr, const char *set, cbuf *oss) noexcept
{
	char c = **ptr;
	if (c != '\0' && strchr(set, c) == nullptr) {
		size_t offset = 0;
		bool own = in_storage(oss, *ptr, &offset);
		if (oss != nullptr && cbuf_putc(oss, c) != 1) {
			return false;
		}
		*ptr = (own ? oss->buf + offset : *ptr) + 1;
		return true;
	}
	return false;
}

namespace {

bool quoted_string(const char **ptr, cbuf *str, bool *cont)
{
	const char *pos = *ptr;
	size_t spos = str != nullptr ? cbuf_getpos(str) : 0;
	if (cont == nullptr || !*cont) {
		if (!srprs_char(&pos, '"')) {
			goto fail;
		}
	}
	while (true) {
		while (srprs_charsetinv(&pos, "\\\"", str)) {
		}
		switch (*pos) {
		case '\0':
			if (cont == nullptr) {
				goto fail;
			}
			*cont = true;
			*ptr = pos;
			return true;
		case '"':
			*ptr = pos + 1;
			if (cont != nullptr) {
				*cont = false;
			}
			return true;
		case '\\':
			pos++;
			if (!srprs_charset(&pos, "\\\"", str)) {
				goto fail;
			}
			break;
		default:
			// Only an append failure stops the inner loop elsewhere.
			goto fail;
		}
	}
fail:
	if (str != nullptr) {
		cbuf_setpos(str, spos);
	}
	return false;
}

} // namespace

KORVI_EXPORT bool srprs_quoted_string(const char **ptr, cbuf *str, bool *cont) noexcept
{
	return parse_own(ptr, str, [&](const char **p) { return quoted_string(p, str, cont); });
}

KORVI_EXPORT bool srprs_hex(const char **ptr, size_t len, unsigned *u) noexcept
{
	if (len < 1 || len > 8) {
		return false;
	}
	char buf[9];
	size_t n = 0;
	const char *pos = *ptr;
	while (n < len && isxdigit((unsigned char)pos[n])) {
		buf[n] = pos[n];
		n++;
	}
	buf[n] = '\0';
	if (n == 0 || sscanf(buf, "%8x", u) != 1) {
		return false;
	}
	*ptr = pos + n;
	return true;
}

namespace {

bool quoted(const char **ptr, cbuf *str)
{
	const char *pos = *ptr;
	size_t spos = str != nullptr ? cbuf_getpos(str) : 0;
	if (!srprs_char(&pos, '"')) {
		goto fail;
	}
	while (true) {
		while (srprs_charsetinv(&pos, "\\\"", str)) {
		}
		switch (*pos) {
		case '"':
			*ptr = pos + 1;
			return true;
		case '\\': {
			pos++;
			if (srprs_charset(&pos, "\\\"", str)) {
				break;
			}
			// Exactly two hex digits stand for one byte.
			if (isxdigit((unsigned char)pos[0]) && isxdigit((unsigned char)pos[1])) {
				unsigned v;
				if (srprs_hex(&pos, 2, &v) &&
				    (str == nullptr || cbuf_putc(str, korvi::low_bits<char>(v & 0xff)) == 1)) {
					break;
				}
			}
			goto fail;
		}
		default:
			goto fail;
		}
	}
fail:
	if (str != nullptr) {
		cbuf_setpos(str, spos);
	}
	return false;
}

} // namespace

KORVI_EXPORT bool srprs_quoted(const char **ptr, cbuf *str) noexcept
{
	return parse_own(ptr, str, [&](const char **p) { return quoted(p, str); });
}

KORVI_EXPORT bool srprs_eos(const char **ptr) noexcept
{
	return **ptr == '\0';
}

KORVI_EXPORT bool srprs_nl(const char **ptr, cbuf *nl) noexcept
{
	static const char CRLF[] = "\r\n";
	size_t offset = 0;
	bool own = in_storage(nl, *ptr, &offset);
	const char *pos = *ptr;
	if (srprs_str(&pos, CRLF, sizeof(CRLF) - 1)) {
		// A pair that cannot be appended is not consumed, as a single
		// line end is not.
		if (nl != nullptr && cbuf_puts(nl, CRLF, sizeof(CRLF) - 1) != (int)sizeof(CRLF) - 1) {
			return false;
		}
		*ptr = own ? nl->buf + offset + sizeof(CRLF) - 1 : pos;
		return true;
	}
	return srprs_charset(ptr, "\n\r", nl);
}

KORVI_EXPORT bool srprs_eol(const char **ptr, cbuf *nl) noexcept
{
	return srprs_eos(ptr) || srprs_nl(ptr, nl);
}

KORVI_EXPORT bool srprs_line(const char **ptr, cbuf *str) noexcept
{
	// Taken whole, so that a line of the buffer's own text is read before
	// the append moves it and does not run on into what is appended.
	size_t len = strcspn(*ptr, "\n\r");
	size_t offset = 0;
	bool own = in_storage(str, *ptr, &offset);
	if (str == nullptr || std::cmp_equal(cbuf_puts(str, *ptr, len), len)) {
		*ptr = (own ? str->buf + offset : *ptr) + len;
	}
	return true;
}

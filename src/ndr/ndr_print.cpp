// Print contexts, their output callbacks, the entry points and the line of
// every basic type.
#include "ndr/ndr_gen.h"

#include <korvi/status.h>
#include <korvi/util_general.h>
#include <korvi/util_time.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

using namespace korvi::ndr;

namespace {

// Formats one line; NULL when formatting fails (the line is then dropped).
char *format_line(const char *format, va_list ap) KORVI_PRINTF(1, 0);
// The text has no parent context, so each caller has to free it with hpool_free. The call uses up
// ap; a caller that needs the arguments twice must copy the list first.
char *format_line(const char *format, va_list ap)
{
	return hpool_vasprintf(nullptr, format, ap);
}

// Writes one finished line to the debug log of class cls, at level 1. Depth 2 puts eight spaces
// before the text. With no_newline set the text goes out bare, without indentation or line end,
// which is how the pieces of a hex dump join up.
void debug_line(struct ndr_print *ndr, int cls, const char *s)
{
	if (!CHECK_DEBUGLVLC(cls, 1)) {
		return;
	}
	if (ndr->no_newline) {
		DEBUGADDC(cls, 1, ("%s", s));
		return;
	}
	for (uint32_t i = 0; i < ndr->depth; i++) {
		DEBUGADDC(cls, 1, ("    "));
	}
	DEBUGADDC(cls, 1, ("%s\n", s));
}

} // namespace

// Output callback for contexts that log to the general class. It ignores private_data, so it works
// with a context that has none.
void ndr_print_debug_helper(struct ndr_print *ndr, const char *format, ...) noexcept
{
	va_list ap;
	va_start(ap, format);
	char *s = format_line(format, ap);
	va_end(ap);
	if (s == nullptr) {
		return;
	}
	debug_line(ndr, DBGC_ALL, s);
	hpool_free(s);
}

void ndr_print_debugc_helper(struct ndr_print *ndr, const char *format, ...) noexcept
{
	va_list ap;
	va_start(ap, format);
	char *s = format_line(format, ap);
	va_end(ap);
	if (s == nullptr) {
		return;
	}
	// private_data is read as a pointer to the debug class, so a context with this callback must
	// hold an int there or null. Null selects the general class.
	int cls = ndr->private_data ? *(const int *)ndr->private_data : DBGC_ALL;
	debug_line(ndr, cls, s);
	hpool_free(s);
}

// Output callback for standard output. It follows the same indentation and no_newline rules as the
// debug callbacks, but has no level check.
void ndr_print_printf_helper(struct ndr_print *ndr, const char *format, ...) noexcept
{
	va_list ap;
	va_start(ap, format);
	char *s = format_line(format, ap);
	va_end(ap);
	if (s == nullptr) {
		return;
	}
	if (!ndr->no_newline) {
		for (uint32_t i = 0; i < ndr->depth; i++) {
			fputs("    ", stdout);
		}
	}
	fputs(s, stdout);
	if (!ndr->no_newline) {
		fputc('\n', stdout);
	}
	hpool_free(s);
}

namespace {

// Appends one line to *str: the indentation, the text, the line end. False
// when the line is lost for want of memory (*str is kept as it was).
bool string_append(struct ndr_print *ndr, char **str, const char *format, va_list ap)
{
	char *s = format_line(format, ap);
	if (s == nullptr) {
		return false;
	}
	if (!ndr->no_newline) {
		for (uint32_t i = 0; i < ndr->depth; i++) {
			char *n = hpool_asprintf_append_buffer(*str, "    ");
			if (n == nullptr) {
				hpool_free(s);
				return false;
			}
			*str = n;
		}
	}
	// The line was formatted once already, so it is passed as an argument here: a percent sign
	// inside a printed value must not be read as a conversion.
	char *n = hpool_asprintf_append_buffer(*str, "%s%s", s, ndr->no_newline ? "" : "\n");
	hpool_free(s);
	if (n == nullptr) {
		return false;
	}
	*str = n;
	return true;
}

// The string the *_string entry points build. A line lost for want of
// memory spoils the whole text: it is never handed out with lines missing.
// The string comes first, so the data also reads as the char ** of
// ndr_print_string_helper; it is always terminated. The text grows
// geometrically and each line is written in place, so a print of n lines
// costs O(n) whatever the allocator's realloc does.
struct string_sink {
	// Owned by the print context while lines are collected. It may move whenever it grows, so no
	// pointer into it may be kept across an append.
	char *str;
	// Once set it stays set: later lines are skipped and the finished text is refused.
	bool lost;
	// Stays below cap, since the terminator needs a byte as well.
	size_t len; // bytes before the terminator
	size_t cap; // bytes of str
};

// Room for more bytes past the text and its terminator. False when the
// allocator refuses (the text is kept as it was).
bool sink_reserve(HPOOL_CTX *owner, struct string_sink *sink, size_t more)
{
	// Keeps the sum below from wrapping. It also bounds the doubling further down, which is
	// reached only when cap is smaller than need.
	if (more > SIZE_MAX / 4 - sink->len) {
		return false;
	}
	size_t need = sink->len + more + 1;
	if (need <= sink->cap) {
		return true;
	}
	// Doubles, unless one line needs more than that. With len 250 and cap 256, 10 more bytes need
	// 261 and the buffer becomes 512; 600 more need 851, which is past 512 and is taken as it is.
	size_t cap = sink->cap * 2 > need ? sink->cap * 2 : need;
	char *n = hpool_realloc_array(owner, sink->str, char, cap);
	if (n == nullptr) {
		return false;
	}
	sink->str = n;
	sink->cap = cap;
	return true;
}

// Writes the indentation, the line and its end in place past the text.
bool sink_append(struct ndr_print *ndr, struct string_sink *sink, const char *format, va_list ap) KORVI_PRINTF(3, 0);
// Formats straight into the free space, leaving a gap for the indentation, and fills the gap only
// once the line is known to fit. If it does not fit, the first pass has still measured it, so one
// growth and a second pass are enough.
bool sink_append(struct ndr_print *ndr, struct string_sink *sink, const char *format, va_list ap)
{
	size_t indent = ndr->no_newline ? 0 : (size_t)ndr->depth * 4;
	size_t newline = ndr->no_newline ? 0 : 1;
	size_t room = sink->cap - sink->len; // the terminator's byte included
	va_list first;
	// A vsnprintf call uses up its argument list, so the first pass works on a copy and leaves ap
	// for the second.
	va_copy(first, ap);
	// When the indentation alone fills the room, room - indent would be zero or wrap around, so
	// the line is only measured.
	int n = room > indent ? vsnprintf(sink->str + sink->len + indent, room - indent, format, first)
	                      : vsnprintf(nullptr, 0, format, first);
	va_end(first);
	if (n < 0) {
		// Without indentation the failed attempt started on the old terminator, so it is put back
		// to leave the earlier text intact.
		sink->str[sink->len] = '\0';
		return false;
	}
	size_t line = indent + (size_t)n + newline;
	// Equality counts as too long because the terminator needs its byte. In an empty buffer of 256
	// at depth 1, a text of 250 makes a line of 4 + 250 + 1 = 255 and fits; a text of 251 makes
	// 256 and forces a growth.
	if (line >= room) {
		// no room for it and its terminator: grow, then write it again
		if (!sink_reserve(ndr, sink, line)) {
			sink->str[sink->len] = '\0';
			return false;
		}
		(void)vsnprintf(sink->str + sink->len + indent, (size_t)n + 1, format, ap);
	}
	// Overwrites the old terminator, so it has to wait until nothing can fail any more.
	memset(sink->str + sink->len, ' ', indent);
	sink->len += indent + (size_t)n;
	if (newline) {
		// Takes the place of the terminator that vsnprintf wrote; a new one follows right after.
		sink->str[sink->len++] = '\n';
	}
	sink->str[sink->len] = '\0';
	return true;
}

void string_collect(struct ndr_print *ndr, const char *format, ...) KORVI_PRINTF(2, 3);
// Output callback of the string entry points. private_data must be a string_sink. A print function
// returns nothing, so a failure is kept in the sink, where string_print_done finds it.
void string_collect(struct ndr_print *ndr, const char *format, ...)
{
	struct string_sink *sink = (struct string_sink *)ndr->private_data;
	if (sink->lost) {
		return;
	}
	va_list ap;
	va_start(ap, format);
	if (!sink_append(ndr, sink, format, ap)) {
		sink->lost = true;
	}
	va_end(ap);
}

} // namespace

// Output callback for a caller who builds a string directly. private_data must be a char ** rather
// than a char *, because the string can move as it grows and the new address has to be stored
// back.
void ndr_print_string_helper(struct ndr_print *ndr, const char *format, ...) noexcept
{
	va_list ap;
	va_start(ap, format);
	(void)string_append(ndr, (char **)ndr->private_data, format, ap);
	va_end(ap);
}

namespace korvi::ndr {

// Lets a print function report a value it could not turn into text. It acts on string prints
// alone; for log or standard output it does nothing.
void print_lost(struct ndr_print *ndr)
{
	// The callback tells what private_data points to. Under the debug callbacks it is an int, and
	// writing a flag through it would damage that int.
	if (ndr->print == string_collect) {
		((struct string_sink *)ndr->private_data)->lost = true;
	}
}

} // namespace korvi::ndr

namespace {

// Returns null when the class is not logged at level 1, so the callers skip the whole walk over
// the data. The context keeps the pointer cls, not its value, so the caller's int must live until
// the context is freed. The caller frees the context.
struct ndr_print *debug_print_ctx(void (*helper)(struct ndr_print *, const char *, ...), int *cls)
{
	if (!CHECK_DEBUGLVLC(*cls, 1)) {
		return nullptr;
	}
	struct ndr_print *ndr = hpool_zero(nullptr, struct ndr_print);
	if (ndr == nullptr) {
		return nullptr;
	}
	// the entry's header, then the lines without headers of their own
	DEBUGC(*cls, 1, (" "));
	ndr->print = helper;
	ndr->depth = 1;
	ndr->flags = 0;
	ndr->private_data = cls;
	return ndr;
}

} // namespace

// The class variable is local to this call, which is enough because the context that points to it
// is freed before returning.
void ndr_print_debug(ndr_print_fn_t fn, const char *name, const void *ptr) noexcept
{
	int cls = DBGC_ALL;
	struct ndr_print *ndr = debug_print_ctx(ndr_print_debug_helper, &cls);
	if (ndr == nullptr) {
		return;
	}
	fn(ndr, name, ptr);
	hpool_free(ndr);
}

void ndr_print_debugc(int dbgc_class, ndr_print_fn_t fn, const char *name, const void *ptr) noexcept
{
	int cls = dbgc_class;
	struct ndr_print *ndr = debug_print_ctx(ndr_print_debugc_helper, &cls);
	if (ndr == nullptr) {
		return;
	}
	fn(ndr, name, ptr);
	hpool_free(ndr);
}

void ndr_print_union_debug(ndr_print_fn_t fn, const char *name, uint32_t level, const void *ptr) noexcept
{
	int cls = DBGC_ALL;
	struct ndr_print *ndr = debug_print_ctx(ndr_print_debug_helper, &cls);
	if (ndr == nullptr) {
		return;
	}
	// The level must be registered for ptr before fn runs, since fn receives no level argument. If
	// that fails, the union is left out of the log.
	if (ndr_print_set_switch_value(ndr, ptr, level) == NDR_ERR_SUCCESS) {
		fn(ndr, name, ptr);
	}
	hpool_free(ndr);
}

void ndr_print_function_debug(ndr_print_function_t fn, const char *name, int flags, const void *ptr) noexcept
{
	int cls = DBGC_ALL;
	struct ndr_print *ndr = debug_print_ctx(ndr_print_debug_helper, &cls);
	if (ndr == nullptr) {
		return;
	}
	fn(ndr, name, flags, ptr);
	hpool_free(ndr);
}

namespace {

// The sink and its buffer are children of the context, so freeing the context releases all three,
// on the error paths here as well as at the end. Depth starts at 1, so even the outermost line is
// indented by four spaces.
struct ndr_print *string_print_ctx(HPOOL_CTX *mem_ctx, struct string_sink **psink)
{
	struct ndr_print *ndr = hpool_zero(mem_ctx, struct ndr_print);
	if (ndr == nullptr) {
		return nullptr;
	}
	struct string_sink *sink = hpool_zero(ndr, struct string_sink);
	if (sink == nullptr) {
		hpool_free(ndr);
		return nullptr;
	}
	sink->str = hpool_array(ndr, char, 256);
	if (sink->str == nullptr) {
		hpool_free(ndr);
		return nullptr;
	}
	sink->str[0] = '\0';
	sink->cap = 256;
	ndr->private_data = sink;
	ndr->print = string_collect;
	ndr->depth = 1;
	ndr->flags = 0;
	*psink = sink;
	return ndr;
}

// The text under mem_ctx, or NULL when a line of it was lost.
char *string_print_done(HPOOL_CTX *mem_ctx, struct ndr_print *ndr, struct string_sink *sink)
{
	// The text has to be moved to mem_ctx before the context is freed, or it would go with it. A
	// spoiled text is not moved and is freed there.
	char *ret = sink->lost ? nullptr : (char *)hpool_steal(mem_ctx, sink->str);
	hpool_free(ndr);
	return ret;
}

} // namespace

// Returns a string owned by mem_ctx, or null if the context could not be made or a line was lost.
// The caller cannot tell these two apart.
char *ndr_print_struct_string(HPOOL_CTX *mem_ctx, ndr_print_fn_t fn, const char *name, const void *ptr) noexcept
{
	struct string_sink *sink = nullptr;
	struct ndr_print *ndr = string_print_ctx(mem_ctx, &sink);
	if (ndr == nullptr) {
		return nullptr;
	}
	fn(ndr, name, ptr);
	return string_print_done(mem_ctx, ndr, sink);
}

char *ndr_print_union_string(HPOOL_CTX *mem_ctx, ndr_print_fn_t fn, const char *name, uint32_t level,
                             const void *ptr) noexcept
{
	struct string_sink *sink = nullptr;
	struct ndr_print *ndr = string_print_ctx(mem_ctx, &sink);
	if (ndr == nullptr) {
		return nullptr;
	}
	// Unlike the debug variant, which just prints less, a failure here makes the whole result
	// null.
	if (ndr_print_set_switch_value(ndr, ptr, level) != NDR_ERR_SUCCESS) {
		// without its level the union would print as an unknown one
		sink->lost = true;
	} else {
		fn(ndr, name, ptr);
	}
	return string_print_done(mem_ctx, ndr, sink);
}

char *ndr_print_function_string(HPOOL_CTX *mem_ctx, ndr_print_function_t fn, const char *name, int flags,
                                const void *ptr) noexcept
{
	struct string_sink *sink = nullptr;
	struct ndr_print *ndr = string_print_ctx(mem_ctx, &sink);
	if (ndr == nullptr) {
		return nullptr;
	}
	fn(ndr, name, flags, ptr);
	return string_print_done(mem_ctx, ndr, sink);
}

void ndr_print_struct(struct ndr_print *ndr, const char *name, const char *type) noexcept
{
	ndr->print(ndr, "%s: struct %s", name, type);
}

void ndr_print_null(struct ndr_print *ndr) noexcept
{
	ndr->print(ndr, "UNEXPECTED NULL POINTER");
}

// Shows only whether the pointer is set, so the output does not change with the address;
// ndr_print_pointer shows the address itself.
void ndr_print_ptr(struct ndr_print *ndr, const char *name, const void *p) noexcept
{
	if (p) {
		ndr->print(ndr, "%-25s: *", name);
	} else {
		ndr->print(ndr, "%-25s: NULL", name);
	}
}

void ndr_print_int8(struct ndr_print *ndr, const char *name, int8_t v) noexcept
{
	ndr->print(ndr, "%-25s: %d", name, v);
}

void ndr_print_uint8(struct ndr_print *ndr, const char *name, uint8_t v) noexcept
{
	// Hexadecimal first, then decimal in brackets: 10 prints as 0x0a (10). The wider unsigned
	// types use the same form with more digits.
	ndr->print(ndr, "%-25s: 0x%02x (%u)", name, v, v);
}

void ndr_print_int16(struct ndr_print *ndr, const char *name, int16_t v) noexcept
{
	ndr->print(ndr, "%-25s: %d", name, v);
}

void ndr_print_uint16(struct ndr_print *ndr, const char *name, uint16_t v) noexcept
{
	ndr->print(ndr, "%-25s: 0x%04x (%u)", name, v, v);
}

void ndr_print_uint1632(struct ndr_print *ndr, const char *name, uint16_t v) noexcept
{
	ndr_print_uint16(ndr, name, v);
}

void ndr_print_int32(struct ndr_print *ndr, const char *name, int32_t v) noexcept
{
	ndr->print(ndr, "%-25s: %d", name, v);
}

void ndr_print_int3264(struct ndr_print *ndr, const char *name, int32_t v) noexcept
{
	ndr->print(ndr, "%-25s: %d", name, v);
}

void ndr_print_uint32(struct ndr_print *ndr, const char *name, uint32_t v) noexcept
{
	ndr->print(ndr, "%-25s: 0x%08x (%u)", name, v, v);
}

void ndr_print_uint3264(struct ndr_print *ndr, const char *name, uint32_t v) noexcept
{
	ndr->print(ndr, "%-25s: 0x%08x (%u)", name, v, v);
}

void ndr_print_udlong(struct ndr_print *ndr, const char *name, uint64_t v) noexcept
{
	ndr->print(ndr, "%-25s: 0x%016llx (%llu)", name, (unsigned long long)v, (unsigned long long)v);
}

void ndr_print_udlongr(struct ndr_print *ndr, const char *name, uint64_t v) noexcept
{
	ndr_print_udlong(ndr, name, v);
}

void ndr_print_dlong(struct ndr_print *ndr, const char *name, int64_t v) noexcept
{
	// The hexadecimal part shows the raw 64 bits and the brackets the signed value, so -1 prints
	// as sixteen f digits followed by (-1).
	ndr->print(ndr, "%-25s: 0x%016llx (%lld)", name, (unsigned long long)v, (long long)v);
}

void ndr_print_hyper(struct ndr_print *ndr, const char *name, uint64_t v) noexcept
{
	// The bits are kept but the bracketed value is signed, so anything from 2^63 upwards shows
	// there as negative.
	ndr_print_dlong(ndr, name, (int64_t)v);
}

void ndr_print_uid_t(struct ndr_print *ndr, const char *name, uid_t u) noexcept
{
	// Going through uint32_t stops sign extension: an id of 0xFFFFFFFF prints as 4294967295 and
	// not as -1.
	ndr_print_dlong(ndr, name, (int64_t)(uint32_t)u);
}

void ndr_print_gid_t(struct ndr_print *ndr, const char *name, gid_t g) noexcept
{
	ndr_print_dlong(ndr, name, (int64_t)(uint32_t)g);
}

void ndr_print_double(struct ndr_print *ndr, const char *name, double v) noexcept
{
	ndr->print(ndr, "%-25s: %f", name, v);
}

void ndr_print_pointer(struct ndr_print *ndr, const char *name, void *v) noexcept
{
	ndr->print(ndr, "%-25s: %p", name, v);
}

void ndr_print_bool(struct ndr_print *ndr, const char *name, bool b) noexcept
{
	ndr->print(ndr, "%-25s: %s", name, b ? "true" : "false");
}

void ndr_print_NTSTATUS(struct ndr_print *ndr, const char *name, NTSTATUS r) noexcept
{
	ndr->print(ndr, "%-25s: %s", name, nt_errstr(r));
}

void ndr_print_WERROR(struct ndr_print *ndr, const char *name, WERROR r) noexcept
{
	ndr->print(ndr, "%-25s: %s", name, win_errstr(r));
}

void ndr_print_HRESULT(struct ndr_print *ndr, const char *name, HRESULT r) noexcept
{
	ndr->print(ndr, "%-25s: %s", name, hresult_errstr(r));
}

namespace {

// A time line; a time text that cannot be made for want of memory prints
// empty and spoils a string print.
void print_time_text(struct ndr_print *ndr, const char *name, const char *text, const long *fraction)
{
	if (text == nullptr) {
		print_lost(ndr);
		text = "";
	}
	if (fraction != nullptr) {
		ndr->print(ndr, "%-25s: %s.%ld", name, text, *fraction);
	} else {
		ndr->print(ndr, "%-25s: %s", name, text);
	}
}

// The time text lives in a temporary pool that goes as soon as the line is printed. A failed pool
// is handled like a failed text, by passing null on.
void print_nttime(struct ndr_print *ndr, const char *name, NTTIME t)
{
	HPOOL_CTX *tmp = hpool_new(ndr);
	print_time_text(ndr, name, tmp ? nt_time_string(tmp, t) : nullptr, nullptr);
	hpool_free(tmp);
}

// fraction points to the part below one second, or is null when the type has none, so that a
// fraction of zero can still be printed.
void print_unix_time(struct ndr_print *ndr, const char *name, time_t t, const long *fraction)
{
	char *s = timestring(ndr, t);
	print_time_text(ndr, name, s, fraction);
	hpool_free(s);
}

} // namespace

void ndr_print_NTTIME(struct ndr_print *ndr, const char *name, NTTIME t) noexcept
{
	print_nttime(ndr, name, t);
}

// The value is handed on as it is; no unit is converted here.
void ndr_print_NTTIME_1sec(struct ndr_print *ndr, const char *name, NTTIME t) noexcept
{
	print_nttime(ndr, name, t);
}

void ndr_print_NTTIME_hyper(struct ndr_print *ndr, const char *name, NTTIME t) noexcept
{
	print_nttime(ndr, name, t);
}

void ndr_print_time_t(struct ndr_print *ndr, const char *name, time_t t) noexcept
{
	// These two values print as plain numbers, for example (time_t)-1, instead of being turned
	// into a date.
	if (t == (time_t)-1 || t == 0) {
		ndr->print(ndr, "%-25s: (time_t)%lld", name, (long long)t);
		return;
	}
	print_unix_time(ndr, name, t, nullptr);
}

void ndr_print_timespec(struct ndr_print *ndr, const char *name, const struct timespec *t) noexcept
{
	long ns = (long)t->tv_nsec;
	print_unix_time(ndr, name, t->tv_sec, &ns);
}

void ndr_print_timeval(struct ndr_print *ndr, const char *name, const struct timeval *t) noexcept
{
	long us = (long)t->tv_usec;
	print_unix_time(ndr, name, t->tv_sec, &us);
}

void ndr_print_ipv4address(struct ndr_print *ndr, const char *name, const char *address) noexcept
{
	ndr->print(ndr, "%-25s: %s", name, address ? address : "");
}

void ndr_print_ipv6address(struct ndr_print *ndr, const char *name, const char *address) noexcept
{
	ndr->print(ndr, "%-25s: %s", name, address ? address : "");
}

void ndr_print_string(struct ndr_print *ndr, const char *name, const char *s) noexcept
{
	// The quotes keep a null pointer apart from an empty string, which prints as '', and from a
	// string with the text NULL, which prints as 'NULL'.
	if (s) {
		ndr->print(ndr, "%-25s: '%s'", name, s);
	} else {
		ndr->print(ndr, "%-25s: NULL", name);
	}
}

void ndr_print_enum(struct ndr_print *ndr, const char *name, const char *type, const char *val, uint32_t value) noexcept
{
	(void)type;
	// The flag also selects hexadecimal for enum numbers. 0xFFFFFFFF shows as 0xFFFFFFFF with it
	// and as -1 without. A value with no name keeps its number either way.
	if (ndr->flags & NDR_FLAG_PRINT_ARRAY_HEX) {
		ndr->print(ndr, "%-25s: %s (0x%X)", name, val ? val : "UNKNOWN_ENUM_VALUE", value);
	} else {
		ndr->print(ndr, "%-25s: %s (%d)", name, val ? val : "UNKNOWN_ENUM_VALUE", (int)value);
	}
}

void ndr_print_union(struct ndr_print *ndr, const char *name, int level, const char *type) noexcept
{
	if (ndr->flags & NDR_FLAG_PRINT_ARRAY_HEX) {
		ndr->print(ndr, "%-25s: union %s(case 0x%X)", name, type, (unsigned)level);
	} else {
		ndr->print(ndr, "%-25s: union %s(case %d)", name, type, level);
	}
}

void ndr_print_bad_level(struct ndr_print *ndr, const char *name, uint16_t level) noexcept
{
	(void)name;
	ndr->print(ndr, "UNKNOWN LEVEL %u", (unsigned)level);
}

// Prints the field that the mask flag selects, shifted down to bit 0. With flag 0x30 and value
// 0x25 the masked value is 0x20; four shifts leave flag 3 and value 2, so the line shows 0x02 and
// (2). A mask of one bit, such as 0x08, ends as 1 and prints just 0 or 1.
void ndr_print_bitmap_flag(struct ndr_print *ndr, size_t size, const char *flag_name, uint64_t flag,
                           uint64_t value) noexcept
{
	(void)size;
	// With no bit set, the shift loop below would not end.
	if (flag == 0) {
		return;
	}
	value &= flag;
	while (!(flag & 1)) {
		flag >>= 1;
		value >>= 1;
	}
	if (flag == 1) {
		ndr->print(ndr, "   %llu: %-25s", (unsigned long long)value, flag_name);
	} else {
		ndr->print(ndr, "0x%02llx: %-25s (%llu)", (unsigned long long)value, flag_name,
		           (unsigned long long)value);
	}
}

namespace {

void dump_piece(const char *buf, void *private_data)
{
	struct ndr_print *ndr = (struct ndr_print *)private_data;
	// Passed as an argument because dumped bytes can contain a percent sign.
	ndr->print(ndr, "%s", buf);
}

void print_dump(struct ndr_print *ndr, const uint8_t *data, uint32_t len)
{
	// The dumper's pieces are parts of lines, so the callback must add neither indentation nor
	// line ends while it runs.
	ndr->no_newline = true;
	// the dumper counts in an int: a longer run goes in pieces
	constexpr uint32_t piece_max = 1u << 30;
	while (len > 0) {
		// The largest length, 4294967295, goes in four calls: three of 2^30 bytes and one of 2^30
		// - 1.
		uint32_t piece = len < piece_max ? len : piece_max;
		dump_data_cb(data, (int)piece, true, dump_piece, ndr);
		data += piece;
		len -= piece;
	}
	ndr->no_newline = false;
}

} // namespace

// Chooses between three forms. With the hex flag, up to 32 bytes go on one line and longer arrays
// become a dump; without it, each byte gets its own indexed line, one level deeper.
void ndr_print_array_uint8(struct ndr_print *ndr, const char *name, const uint8_t *data, uint32_t count) noexcept
{
	if (data == nullptr) {
		ndr->print(ndr, "%s: ARRAY(%d) : NULL", name, (int)count);
		return;
	}
	if (count <= 32 && (ndr->flags & NDR_FLAG_PRINT_ARRAY_HEX)) {
		// Two digits for each of 32 bytes and a terminator.
		char hex[65];
		for (uint32_t i = 0; i < count; i++) {
			// Size 3 covers two digits and a terminator, which the next byte's digits overwrite.
			snprintf(hex + 2 * i, 3, "%02x", data[i]);
		}
		// Needed for count 0, where the loop writes nothing and the buffer would be printed
		// uninitialised.
		hex[2 * count] = '\0';
		ndr->print(ndr, "%-25s: %s", name, hex);
		return;
	}
	ndr->print(ndr, "%s: ARRAY(%d)", name, (int)count);
	if (ndr->flags & NDR_FLAG_PRINT_ARRAY_HEX) {
		print_dump(ndr, data, count);
		return;
	}
	ndr->depth++;
	for (uint32_t i = 0; i < count; i++) {
		char idx[16];
		snprintf(idx, sizeof(idx), "[%d]", (int)i);
		ndr_print_uint8(ndr, idx, data[i]);
	}
	ndr->depth--;
}

void ndr_print_DATA_BLOB(struct ndr_print *ndr, const char *name, DATA_BLOB r) noexcept
{
	ndr->print(ndr, "%-25s: DATA_BLOB length=%zu", name, r.length);
	if (r.length) {
		// The dump takes a 32-bit length, so a longer blob is cut there instead of wrapping to a
		// small number. The header line still gives the full length.
		print_dump(ndr, r.data, (uint32_t)std::min<size_t>(r.length, UINT32_MAX));
	}
}

void ndr_print_string_array(struct ndr_print *ndr, const char *name, const char **a) noexcept
{
	uint32_t count = 0;
	// The array ends at its first null entry and carries no count. A null array prints as one with
	// no elements.
	while (a && a[count]) {
		count++;
	}
	ndr->print(ndr, "%s: ARRAY(%d)", name, (int)count);
	ndr->depth++;
	for (uint32_t i = 0; i < count; i++) {
		char idx[16];
		snprintf(idx, sizeof(idx), "[%d]", (int)i);
		ndr_print_string(ndr, idx, a[i]);
	}
	ndr->depth--;
}

/* Strings, arrays, totals and reports. */
#include "hpool/hpool_internal.h"
#include "os/alias.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/types.h>

namespace korvi::hpool {
namespace {

// Makes the chunk's name point at its own text, so reports list a string by its content. The
// pointer goes stale when a growth moves the chunk, so append_internal calls this again on the
// result of each realloc.
inline char *set_self_name(char *s)
{
	tc_raw(s)->name = s;
	return s;
}

/* Length the appends write behind: strlen, or for buffers size - 1. */
inline size_t append_pos(const char *s, bool buffer)
{
	if (!buffer) {
		return strlen(s);
	}
	// The text is taken to fill the chunk, so no strlen is needed. A chunk of size 0 would wrap to
	// a huge position here and gets 0 instead.
	size_t size = tc_from_ptr(s)->size;
	return size != 0 ? size - 1 : 0;
}

/* Appends alen bytes of a at slen of s, growing s through realloc (it may
 * move); null when out of memory, s then still the caller's and whole. a may
 * lie in s itself: it is then taken by its place in s. */
char *append_internal(char *s, size_t slen, const char *a, size_t alen)
{
	// The place of a has to be measured before the realloc, since a is an address in the old block
	// and means nothing once s has moved.
	size_t src_at = 0;
	bool inside = korvi::offset_in(s, tc_from_ptr(s)->size, a, &src_at);
	// slen is within s's chunk; alen is a length in memory or an int's
	KORVI_BOUND(slen <= MAX_SIZE && alen <= PTRDIFF_MAX);
	char *ret = (char *)_hpool_realloc(nullptr, s, slen + alen + 1, "char");
	if (ret == nullptr) {
		return nullptr;
	}
	// With s "abc" and a pointing at its "bc", slen is 3, alen 2 and src_at 1: two bytes go from
	// offset 1 to offset 3, giving "abcbc". The first byte copied overwrites the old terminator,
	// so alen must be known beforehand and a new terminator written after.
	memmove(ret + slen, inside ? ret + src_at : a, alen);
	ret[slen + alen] = '\0';
	return set_self_name(ret);
}

/* As append_internal, with the formatted text; a text of no length (or a
 * format that fails) leaves s as it is. An argument may be s itself, which
 * growing s would move: the text is formatted apart (on the stack when it
 * is short) before s grows. */
char *vasprintf_append_internal(char *s, size_t slen, const char *fmt, va_list ap) KORVI_PRINTF(3, 0);
char *vasprintf_append_internal(char *s, size_t slen, const char *fmt, va_list ap)
{
	char small[256];
	// The trial run uses up a copy, because ap itself is needed again for a text too long for the
	// stack.
	va_list ap2;
	va_copy(ap2, ap);
	int alen = vsnprintf(small, sizeof(small), fmt, ap2);
	va_end(ap2);
	if (alen <= 0) {
		return s;
	}
	// 255 characters and the terminator just fit; a length of 256 or more means small holds a cut
	// text.
	if ((size_t)alen < sizeof(small)) {
		return append_internal(s, slen, small, (size_t)alen);
	}
	char *text = hpool_vasprintf(nullptr, fmt, ap);
	if (text == nullptr) {
		return nullptr;
	}
	char *ret = append_internal(s, slen, text, (size_t)alen);
	// The temporary text goes whether or not the append succeeded; on failure s is untouched and
	// still the caller's.
	_hpool_free(text, __location__);
	return ret;
}

// One walk serves both totals: with Size it adds up bytes, without it each chunk counts as one. It
// recurses once per level of the tree, and a null ptr stands for null_context.
template <bool Size>
size_t total_walk(const void *ptr)
{
	if (ptr == nullptr) {
		ptr = null_context;
		if (ptr == nullptr) {
			return 0;
		}
	}
	chunk *tc = tc_from_ptr(ptr);
	if (in_release(tc)) {
		return 0;
	}
	// The flag's earlier state is put back at the end rather than cleared, so a mark set before
	// this walk survives it.
	const unsigned mark = tc->flags & FLAG_LOOP;
	tc->flags |= FLAG_LOOP;
	// A reference handle adds no bytes but still counts as a block: a 0-byte context with a
	// 10-byte child and one reference totals 10 bytes in 3 blocks.
	size_t total = Size ? (tc->name == REFERENCE_MARKER ? 0 : tc->size) : 1;
	for (chunk *c = tc->child; c != nullptr; c = c->next) {
		total += total_walk<Size>(tc_ptr(c));
	}
	tc->flags = (tc->flags & ~FLAG_LOOP) | mark;
	return total;
}

void report_file_cb(const void *ptr, int depth, int max_depth, int is_ref, void *f_ptr)
{
	FILE *f = (FILE *)f_ptr;
	const char *name = hpool_get_name(ptr);
	// For a reference, ptr is the chunk referred to, not the handle. Only its name is printed; its
	// sizes belong to the place where it is a child.
	if (is_ref) {
		fprintf(f, "%*sreference to: %s\n", depth * 4, "", name);
		return;
	}
	chunk *tc = tc_from_ptr(ptr);
	// A chunk can point at a limit whose parent is another chunk, so only the one the limit
	// belongs to gets this line. It comes in addition to the chunk's usual line.
	if (tc->limit != nullptr && tc->limit->parent == tc) {
		fprintf(f, "%*s%-30s is a memlimit context (max_size = %lu bytes, cur_size = %lu bytes)\n", depth * 4,
		        "", name, (unsigned long)tc->limit->max_size, (unsigned long)tc->limit->cur_size);
	}
	if (depth == 0) {
		fprintf(f, "%shpool report on '%s' (total %6lu bytes in %3lu blocks)\n", max_depth < 0 ? "full " : "",
		        name, (unsigned long)hpool_total_size(ptr), (unsigned long)hpool_total_blocks(ptr));
		return;
	}
	// Both totals walk the whole subtree again for each line, so a full report of a deep tree
	// visits its lower chunks many times.
	fprintf(f, "%*s%-30s contains %6lu bytes in %3lu blocks (ref %zu) %p\n", depth * 4, "", name,
	        (unsigned long)hpool_total_size(ptr), (unsigned long)hpool_total_blocks(ptr),
	        hpool_reference_count(ptr), ptr);
}

// The report being built: s is replaced whenever it grows, and len counts the text without its
// terminator. After a failure s is still a valid chunk, which hpool_report_str frees.
struct report_str_state {
	const void *mem_ctx;
	char *s;
	ssize_t len;
};

/* Appends to the report string, doubling it as needed. A failure
 * (formatting or memory) sets len to -1, after which every append does
 * nothing: the report is known to be broken rather than silently cut. */
void report_append(report_str_state *st, const char *fmt, ...) KORVI_PRINTF(2, 3);
void report_append(report_str_state *st, const char *fmt, ...)
{
	if (st->len == -1) {
		return;
	}
	size_t size = tc_from_ptr(st->s)->size;
	size_t tail = size - (size_t)st->len;
	va_list ap;
	va_start(ap, fmt);
	// n is the full length of the text even when tail was too short for it, so this try doubles as
	// the measurement.
	int n = tail != 0 ? vsnprintf(st->s + st->len, tail, fmt, ap) : vsnprintf(nullptr, 0, fmt, ap);
	va_end(ap);
	if (n < 0) {
		st->len = -1;
		return;
	}
	// the text so far lies within its chunk
	KORVI_BOUND(st->len >= 0 && st->len <= (ssize_t)MAX_SIZE);
	size_t need = (size_t)st->len + (size_t)n + 1;
	if (need > size) {
		// With size 128, len 100 and n 40, need is 141 and the buffer grows to 256; with n 300,
		// need is 401 and wins over the doubling.
		size_t doubled = size > 64 ? 2 * size : 128;
		size_t new_size = need > doubled ? need : doubled;
		char *s = (char *)_hpool_realloc(st->mem_ctx, st->s, new_size, "char");
		if (s == nullptr) {
			st->len = -1;
			return;
		}
		st->s = s;
		// The first try used up the arguments, so they are started afresh, and the cut text is
		// written over from the same position.
		va_start(ap, fmt);
		vsnprintf(st->s + st->len, new_size - (size_t)st->len, fmt, ap);
		va_end(ap);
	}
	st->len += n;
}

void report_str_cb(const void *ptr, int depth, int max_depth, int is_ref, void *priv)
{
	report_str_state *st = (report_str_state *)priv;
	// The report string may itself hang below the root. It gets no line of its own, though the
	// totals of the chunks above it include it; st->s follows its moves, so the comparison stays
	// right.
	if (ptr == st->s) {
		return;
	}
	const char *name = hpool_get_name(ptr);
	if (is_ref) {
		report_append(st, "%*sreference to: %s\n", depth * 4, "", name);
		return;
	}
	if (depth == 0) {
		report_append(st, "%shpool report on '%s' (total %6lu bytes in %3lu blocks)\n",
		              max_depth < 0 ? "full " : "", name, (unsigned long)hpool_total_size(ptr),
		              (unsigned long)hpool_total_blocks(ptr));
		return;
	}
	// Chunks named "char" also show their content. The precision caps it at 50 bytes or the
	// chunk's size, so a text without a terminator is not read past its end.
	if (strcmp(name, "char") == 0) {
		size_t size = tc_from_ptr(ptr)->size;
		int show = (int)(size < 50 ? size : 50);
		report_append(st, "%*s%-30s contains %6lu bytes in %3lu blocks (ref %zu)", depth * 4, "", name,
		              (unsigned long)hpool_total_size(ptr), (unsigned long)hpool_total_blocks(ptr),
		              hpool_reference_count(ptr));
		report_append(st, ": %.*s\n", show, (const char *)ptr);
		return;
	}
	report_append(st, "%*s%-30s contains %6lu bytes in %3lu blocks (ref %zu) %p\n", depth * 4, "", name,
	              (unsigned long)hpool_total_size(ptr), (unsigned long)hpool_total_blocks(ptr),
	              hpool_reference_count(ptr), ptr);
}

// Runs at exit and stays silent when the blocks left under null_context add up to 0 bytes, even if
// there are some.
void leak_report_exit()
{
	if (null_context != nullptr && hpool_total_size(null_context) != 0) {
		hpool_report(null_context, stderr);
	}
}

void leak_report_full_exit()
{
	if (null_context != nullptr && hpool_total_size(null_context) != 0) {
		hpool_report_full(null_context, stderr);
	}
}

} // namespace
} // namespace korvi::hpool

using namespace korvi::hpool;

extern "C" {

// The result replaces s, which may have moved. On null from a failed growth the caller still owns
// the old s. A null s starts a new string without a parent.
char *hpool_strdup_append(char *s, const char *a) noexcept
{
	if (s == nullptr) {
		return hpool_strdup(nullptr, a);
	}
	if (a == nullptr) {
		return s;
	}
	return append_internal(s, append_pos(s, false), a, strlen(a));
}

// Right only when the text fills its chunk: in a 100-byte chunk holding "ab", the addition lands
// at offset 99, behind the first terminator, where string functions do not see it.
char *hpool_strdup_append_buffer(char *s, const char *a) noexcept
{
	if (s == nullptr) {
		return hpool_strdup(nullptr, a);
	}
	if (a == nullptr) {
		return s;
	}
	return append_internal(s, append_pos(s, true), a, strlen(a));
}

// Takes at most n bytes of a, which needs no terminator if it has n bytes.
char *hpool_strndup_append(char *s, const char *a, size_t n) noexcept
{
	if (s == nullptr) {
		return hpool_strndup(nullptr, a, n);
	}
	if (a == nullptr) {
		return s;
	}
	return append_internal(s, append_pos(s, false), a, strnlen(a, n));
}

char *hpool_strndup_append_buffer(char *s, const char *a, size_t n) noexcept
{
	if (s == nullptr) {
		return hpool_strndup(nullptr, a, n);
	}
	if (a == nullptr) {
		return s;
	}
	return append_internal(s, append_pos(s, true), a, strnlen(a, n));
}

// Formats into a stack buffer first, which yields the length and, for short texts, the content
// too. Only copies of ap are used up, so the caller's list stays usable.
char *hpool_vasprintf(const void *t, const char *fmt, va_list ap) noexcept
{
	char buf[1024];
	va_list ap2;
	va_copy(ap2, ap);
	int len = vsnprintf(buf, sizeof(buf), fmt, ap2);
	va_end(ap2);
	if (len < 0) {
		return nullptr;
	}
	// The chunk is exactly the text and its terminator, which is what lets the _buffer appends
	// find the end from the size.
	char *ret = (char *)hpool_named_const(t, (size_t)len + 1, nullptr);
	if (ret == nullptr) {
		return nullptr;
	}
	// A length of 1023 fits with its terminator; from 1024 on buf holds a cut text, and the
	// arguments are formatted again straight into the chunk.
	if (len < (int)sizeof(buf)) {
		memcpy(ret, buf, (size_t)len + 1);
	} else {
		va_copy(ap2, ap);
		vsnprintf(ret, (size_t)len + 1, fmt, ap2);
		va_end(ap2);
	}
	return set_self_name(ret);
}

char *hpool_asprintf(const void *t, const char *fmt, ...) noexcept
{
	va_list ap;
	va_start(ap, fmt);
	char *ret = hpool_vasprintf(t, fmt, ap);
	va_end(ap);
	return ret;
}

char *hpool_vasprintf_append(char *s, const char *fmt, va_list ap) noexcept
{
	if (s == nullptr) {
		return hpool_vasprintf(nullptr, fmt, ap);
	}
	return vasprintf_append_internal(s, append_pos(s, false), fmt, ap);
}

char *hpool_vasprintf_append_buffer(char *s, const char *fmt, va_list ap) noexcept
{
	if (s == nullptr) {
		return hpool_vasprintf(nullptr, fmt, ap);
	}
	return vasprintf_append_internal(s, append_pos(s, true), fmt, ap);
}

char *hpool_asprintf_append(char *s, const char *fmt, ...) noexcept
{
	va_list ap;
	va_start(ap, fmt);
	s = hpool_vasprintf_append(s, fmt, ap);
	va_end(ap);
	return s;
}

char *hpool_asprintf_append_buffer(char *s, const char *fmt, ...) noexcept
{
	va_list ap;
	va_start(ap, fmt);
	s = hpool_vasprintf_append_buffer(s, fmt, ap);
	va_end(ap);
	return s;
}

void *_hpool_zero_array(const void *ctx, size_t el_size, unsigned count, const char *name) noexcept
{
	size_t bytes;
	if (!array_bytes(el_size, count, &bytes)) {
		return nullptr;
	}
	return _hpool_zero(ctx, bytes, name);
}

// When array_bytes refuses the element size and count, ptr is left alone and still the caller's,
// as after a failed realloc.
void *_hpool_realloc_array(const void *ctx, void *ptr, size_t el_size, unsigned count, const char *name) noexcept
{
	size_t bytes;
	if (!array_bytes(el_size, count, &bytes)) {
		return nullptr;
	}
	return _hpool_realloc(ctx, ptr, bytes, name);
}

size_t hpool_get_size(const void *ctx) noexcept
{
	if (ctx == nullptr) {
		ctx = null_context;
		if (ctx == nullptr) {
			return 0;
		}
	}
	return tc_from_ptr(ctx)->size;
}

size_t hpool_total_size(const void *ptr) noexcept
{
	return total_walk<true>(ptr);
}
size_t hpool_total_blocks(const void *ptr) noexcept
{
	return total_walk<false>(ptr);
}

// Visits parents before their children. A negative max_depth sets no bound; with depth 0 and
// max_depth 1, the root and its direct children are reported and nothing below them.
void hpool_report_depth_cb(const void *ptr, int depth, int max_depth, hpool_report_fn callback,
                           void *private_data) noexcept
{
	if (ptr == nullptr) {
		ptr = null_context;
		if (ptr == nullptr) {
			return;
		}
	}
	chunk *tc = tc_from_ptr(ptr);
	if (in_release(tc)) {
		return;
	}
	// Called before this walk marks the chunk, so the totals a callback takes of ptr do not meet
	// this walk's own mark on it.
	callback(ptr, depth, max_depth, 0, private_data);
	if (max_depth >= 0 && depth >= max_depth) {
		return;
	}
	tc = tc_from_ptr(ptr);
	const unsigned mark = tc->flags & FLAG_LOOP;
	tc->flags |= FLAG_LOOP;
	// The next sibling is read only after the callback has run for c, so a callback must not free
	// the chunk it is given.
	for (chunk *c = tc->child; c != nullptr; c = c->next) {
		// A reference is reported through its target but not descended into, so a shared subtree
		// is listed under its parent and not again under each reference.
		if (c->name == REFERENCE_MARKER) {
			reference_handle *h = (reference_handle *)tc_ptr(c);
			callback(h->ptr, depth + 1, max_depth, 1, private_data);
		} else {
			hpool_report_depth_cb(tc_ptr(c), depth + 1, max_depth, callback, private_data);
		}
	}
	tc->flags = (tc->flags & ~FLAG_LOOP) | mark;
}

void hpool_report_depth_file(const void *ptr, int depth, int max_depth, FILE *f) noexcept
{
	if (f == nullptr) {
		return;
	}
	hpool_report_depth_cb(ptr, depth, max_depth, report_file_cb, f);
	fflush(f);
}

void hpool_report_full(const void *ptr, FILE *f) noexcept
{
	hpool_report_depth_file(ptr, 0, -1, f);
}
void hpool_report(const void *ptr, FILE *f) noexcept
{
	hpool_report_depth_file(ptr, 0, 1, f);
}

// Returns the full report as a string under mem_ctx, or null if an append failed. With a null root
// and no null_context, no callback runs and the string is empty.
char *hpool_report_str(const void *mem_ctx, const void *root) noexcept
{
	report_str_state st;
	st.mem_ctx = mem_ctx;
	st.s = hpool_strdup(mem_ctx, "");
	if (st.s == nullptr) {
		return nullptr;
	}
	st.len = 0;
	hpool_report_depth_cb(root, 0, -1, report_str_cb, &st);
	if (st.len == -1) {
		_hpool_free(st.s, __location__);
		return nullptr;
	}
	// the text lies within its chunk
	KORVI_BOUND(st.len >= 0 && st.len <= (ssize_t)MAX_SIZE);
	// Doubling leaves spare room, so the chunk is cut down to the text and its terminator.
	return (char *)_hpool_realloc(mem_ctx, st.s, (size_t)st.len + 1, "char");
}

// Null tracking is turned on because the exit handler reports what hangs under null_context and
// prints nothing without one.
void hpool_enable_leak_report(void) noexcept
{
	hpool_enable_null_tracking();
	atexit(leak_report_exit);
}

void hpool_enable_leak_report_full(void) noexcept
{
	hpool_enable_null_tracking();
	atexit(leak_report_full_exit);
}

} // extern "C"

// The kx3 string toolbox. Multibyte text goes through the base library's
// UTF-16 and code-point routines; the ASCII prefix of a string never does,
// because most of what passes here (share, user and host names) is ASCII.
#include <korvi/platform_string.h>

#include <korvi/charset.h>
#include <korvi/debug.h>
#include <korvi/fault.h>
#include <korvi/util_general.h>
#include <korvi/util_net.h>
#include <korvi/util_string.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>

#include "hpool/hpool_internal.h"
#include "hpool/sys_alloc.h"
#include "os/narrow.h"

namespace {

// Characters that would let an inserted value change what a shell command
// does: the quoting and expansion characters, the line ends, and the
// command separators, redirections and grouping. Blanks and glob
// characters are kept: file and user names carry them.
constexpr char kShellUnsafe[] = "`\"';$%\r\n|&<>()\\";

// strchr also finds the terminator of its set, so '\0' has to be ruled out first; otherwise it
// would count as unsafe.
bool is_shell_unsafe(char c)
{
	return c != '\0' && strchr(kShellUnsafe, c) != nullptr;
}

// Works in place and keeps the length, since each unsafe byte becomes one '_'. With
// allow_trailing_dollar a '$' in the last position survives: "a$b$" becomes "a_b$", while without
// it the result is "a_b_".
void defuse_insert(char *in, bool allow_trailing_dollar)
{
	size_t len = strlen(in);
	for (size_t i = 0; i < len; i++) {
		if (in[i] == '$' && allow_trailing_dollar && i == len - 1) {
			continue;
		}
		if (is_shell_unsafe(in[i])) {
			in[i] = '_';
		}
	}
}

// Moves the caller's pointer, taken by reference, past the ASCII bytes it has converted. True
// means the whole string was ASCII and is finished; on false the pointer stands at the first byte
// with the high bit set, and the rest is left to the caller.
bool ascii_upper_prefix(char *&s)
{
	for (; *s != '\0' && !(*s & 0x80); s++) {
		char c = *s;
		if (c >= 'a' && c <= 'z') {
			*s = (char)(c - 'a' + 'A');
		}
	}
	return *s == '\0';
}

// Same contract as ascii_upper_prefix: s ends at the terminator or at the first non-ASCII byte.
// The cast to unsigned char keeps a negative char value out of tolower_m.
bool ascii_lower_prefix(char *&s)
{
	for (; *s != '\0' && !(*s & 0x80); s++) {
		*s = korvi::low_bits<char>(tolower_m((unsigned char)*s));
	}
	return *s == '\0';
}

// Replaces each pattern in *str (an allocator chunk under parent; parent
// nullptr: a chunk without parent, grown in place) by insert. False when
// out of memory; *str is then as it was up to the failing replacement.
bool substitute_chunk(const void *parent, char **str, const char *pattern, const char *insert, bool replace_once)
{
	char *s = *str;
	size_t lp = strlen(pattern);
	size_t li = strlen(insert);
	size_t ls = strlen(s);
	char *p = s;
	// The search resumes behind the inserted text, so an insert that contains the pattern is not
	// expanded again and the loop ends. An empty pattern would match everywhere; the callers in
	// this file that come here directly refuse it first.
	while ((p = strstr_m(p, pattern)) != nullptr) {
		// Kept as an offset because the realloc below may move s, which would leave p pointing
		// into the old chunk.
		size_t at = (size_t)(p - s);
		if (li > lp) {
			// s and insert are texts in memory
			KORVI_BOUND(ls <= PTRDIFF_MAX);
			KORVI_BOUND(li <= PTRDIFF_MAX);
			// For "a%Ub" with pattern "%U" and insert "bob", ls is 4 and the new size is 4 + (3 -
			// 2) + 1 = 6 bytes, the terminator included. A shorter insert needs no realloc; the
			// chunk then keeps its size.
			char *grown = hpool_realloc(parent, s, char, ls + (li - lp) + 1);
			if (grown == nullptr) {
				*str = s;
				return false;
			}
			s = grown;
			p = s + at;
		}
		if (li != lp) {
			// the pattern was found within s
			size_t after = at + lp;
			KORVI_BOUND(after <= ls && ls <= PTRDIFF_MAX);
			// Shifts the tail, with its terminator, to where the insert will end. In the "a%Ub"
			// example after is 3, so 4 - 3 + 1 = 2 bytes move, 'b' and the NUL. The ranges may
			// overlap, which rules out memcpy.
			memmove(p + li, p + lp, ls - after + 1);
		}
		memcpy(p, insert, li);
		ls = ls + li - lp;
		p += li;
		if (replace_once) {
			break;
		}
	}
	*str = s;
	return true;
}

} // namespace

// Converts in place. The ASCII prefix is done byte by byte, and only what follows it goes through
// UTF-16 and back. A null string counts as success. On failure the text may be partly converted,
// but it remains terminated.
KORVI_EXPORT bool strupper_m(char *s) noexcept
{
	if (s == nullptr || ascii_upper_prefix(s)) {
		return true;
	}
	// s was advanced by ascii_upper_prefix, so this is the size of the unconverted remainder,
	// terminator included.
	size_t len = strlen(s) + 1;
	smb_ucs2_t *w = nullptr;
	size_t wlen = 0;
	if (!push_ucs2_hpool(nullptr, &w, s, &wlen)) {
		s[len - 1] = '\0';
		return false;
	}
	bool ok = true;
	// The text is written back only if strupper_w returns true; otherwise the bytes in s stay as
	// they are.
	if (strupper_w(w)) {
		size_t done = 0;
		// The output may take no more than the len bytes the remainder had. If the converted form
		// needs more, the conversion fails instead of running past the caller's buffer.
		ok = convert_string(CHARSET_UTF16LE, CHARSET_UNIX, w, wlen, s, len, &done);
		if (!ok) {
			// A conversion that stopped halfway may have overwritten the terminator, so the last
			// byte is set again.
			s[len - 1] = '\0';
		}
	}
	hpool_free(w);
	return ok;
}

// In-place counterpart of strupper_m, with the same ASCII shortcut and the same size limit on the
// way back. It also leaves the caller's errno as it was.
KORVI_EXPORT bool strlower_m(char *s) noexcept
{
	if (s == nullptr || ascii_lower_prefix(s)) {
		return true;
	}
	int saved_errno = errno;
	// Cleared so that the test after the conversions sees just what they set, not an older error.
	errno = 0;
	size_t len = strlen(s) + 1;
	smb_ucs2_t *w = nullptr;
	size_t wlen = 0;
	bool ok = convert_string_hpool(nullptr, CHARSET_UNIX, CHARSET_UTF16LE, s, len, &w, &wlen);
	if (ok && strlower_w(w)) {
		size_t done = 0;
		ok = convert_string(CHARSET_UTF16LE, CHARSET_UNIX, w, wlen, s, len, &done);
	}
	// A set errno also leads to the terminator being rewritten, even when ok is true; the return
	// value depends on ok alone.
	if (!ok || errno != 0) {
		s[len - 1] = '\0';
	}
	hpool_free(w);
	errno = saved_errno;
	return ok;
}

// Code 1 selects upper case; any other value means lower case.
KORVI_EXPORT bool strnorm(char *s, int case_code) noexcept
{
	return case_code == 1 ? strupper_m(s) : strlower_m(s);
}

// Equal pointers win before the other tests, so two nulls are equal and a string equals itself
// even with n 0. Two different pointers with n 0 are unequal, unlike with strncmp, which returns 0
// there.
KORVI_EXPORT bool strnequal(const char *s1, const char *s2, size_t n) noexcept
{
	if (s1 == s2) {
		return true;
	}
	if (s1 == nullptr || s2 == nullptr || n == 0) {
		return false;
	}
	return strncasecmp_m(s1, s2, n) == 0;
}

// Splits the list at blanks, tabs, commas, semicolons and line ends and compares token by token
// until one matches. A null argument or a failed stack frame gives false, the same answer as "not
// in the list".
KORVI_EXPORT bool in_list(const char *s, const char *list, bool casesensitive) noexcept
{
	if (list == nullptr || s == nullptr) {
		return false;
	}
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return false;
	}
	const char *p = list;
	char *tok = nullptr;
	bool found = false;
	while (!found && next_token_hpool(frame, &p, &tok, " \t,;\n\r")) {
		found = casesensitive ? strcmp(tok, s) == 0 : strcasecmp_m(tok, s) == 0;
		// Dropped in each round, so a long list does not pile up tokens on the frame.
		hpool_free(tok);
	}
	hpool_free(frame);
	return found;
}

// Counts UTF-16 units, not bytes: "abc" converts to 8 bytes, and 8 / 2 - 1 is 3. A character that
// needs a surrogate pair counts as two. Null and text that cannot be converted both give 0.
KORVI_EXPORT size_t str_charnum(const char *s) noexcept
{
	if (s == nullptr) {
		return 0;
	}
	smb_ucs2_t *w = nullptr;
	size_t wlen = 0;
	if (!push_ucs2_hpool(nullptr, &w, s, &wlen)) {
		return 0;
	}
	hpool_free(w);
	// wlen counts bytes with the terminator.
	return wlen >= 2 ? wlen / 2 - 1 : 0;
}

// Looks for forbidden characters in the first max_len bytes at most and stops there. A longer name
// is not refused for its length, an empty name passes, and a null invalid_chars forbids nothing.
KORVI_EXPORT bool validate_net_name(const char *name, const char *invalid_chars, int max_len) noexcept
{
	if (name == nullptr) {
		return false;
	}
	for (int i = 0; i < max_len && name[i] != '\0'; i++) {
		if (invalid_chars != nullptr && strchr_m(invalid_chars, name[i]) != nullptr) {
			return false;
		}
	}
	return true;
}

// Strips leading cfront and trailing cback in place; '\0' for either turns that side off. Returns
// whether the string changed, so null and empty strings give false. With ' ' on both sides "  ab "
// becomes "ab" and the result is true.
KORVI_EXPORT bool trim_char(char *s, char cfront, char cback) noexcept
{
	if (s == nullptr || s[0] == '\0') {
		return false;
	}
	char *fp = s;
	if (cfront != '\0') {
		while (*fp != '\0' && *fp == cfront) {
			fp++;
		}
		// Nothing but cfront was found, so the string becomes empty and no back trimming is
		// needed.
		if (*fp == '\0') {
			s[0] = '\0';
			return true;
		}
	}
	// There is at least one character left at fp here, so ep starts on a real byte.
	char *ep = fp + strlen(fp) - 1;
	if (cback != '\0') {
		while (ep >= fp && *ep == cback) {
			// The byte before might be the lead of a multibyte character
			// whose last byte only looks like cback.
			if (ep > fp && (ep[-1] & 0x80)) {
				char front[2] = {cfront, '\0'};
				char back[2] = {cback, '\0'};
				// Up to this point s has not been written to, so trim_string can start over on the
				// whole string, front included. A null argument stands for the side that is turned
				// off.
				return trim_string(s, cfront != '\0' ? front : nullptr, back);
			}
			ep--;
		}
		// Every byte from fp on was cback, which leaves nothing to keep.
		if (ep < fp) {
			s[0] = '\0';
			return true;
		}
	}
	// Has to be worked out before the cut below, which overwrites the byte it looks at.
	bool changed = fp != s || ep[1] != '\0';
	ep[1] = '\0';
	size_t kept = (size_t)(ep - fp);
	KORVI_BOUND(kept <= PTRDIFF_MAX);
	// kept is the distance from the first to the last kept byte, so 2 is added for that last byte
	// and the terminator. For "  ab " it is 1 and 3 bytes move. The ranges can overlap.
	memmove(s, fp, kept + 2);
	return changed;
}

// Copies at most n bytes and then writes a terminator, so dest needs room for n + 1: with n 3,
// "abcdef" becomes "abc" in 4 bytes. Unlike strncpy it does not pad with zeros. A null src gives
// an empty dest.
KORVI_EXPORT char *StrnCpy(char *dest, const char *src, size_t n) noexcept
{
	if (dest == nullptr) {
		return nullptr;
	}
	if (src == nullptr) {
		*dest = '\0';
		return dest;
	}
	char *d = dest;
	for (; n > 0 && (*d = *src) != '\0'; n--) {
		d++;
		src++;
	}
	*d = '\0';
	return dest;
}

// The length counts bytes, so the cut can fall inside a multibyte character. A string of that
// length or shorter is left alone, and null is handed back.
KORVI_EXPORT char *string_truncate(char *s, unsigned int length) noexcept
{
	if (s != nullptr && strlen(s) > length) {
		s[length] = '\0';
	}
	return s;
}

// Steps from buf to the byte after its terminator without reading beyond base + len. Gives null
// when buf lies outside the buffer or no terminator is found in it. The result may equal the
// buffer's end; passing it in again as buf then yields null, which ends a walk over packed
// strings.
KORVI_EXPORT const char *skip_string(const char *base, size_t len, const char *buf) noexcept
{
	if (base == nullptr || buf == nullptr) {
		return nullptr;
	}
	// The wraparound test is done on integers, before base + len is formed as a pointer.
	uintptr_t b = (uintptr_t)base;
	if (b + len < b) {
		return nullptr;
	}
	const char *end = base + len;
	if (buf < base || buf >= end) {
		return nullptr;
	}
	size_t left = 0;
	if (!korvi::narrow_to(end - buf, &left)) {
		return nullptr;
	}
	const char *nul = (const char *)memchr(buf, '\0', left);
	return nul != nullptr ? nul + 1 : nullptr;
}

// Unbounded, unlike skip_string: buf must be non-null and terminated. The result is the place for
// the next string in a packed buffer.
KORVI_EXPORT char *push_skip_string(char *buf) noexcept
{
	return buf + strlen(buf) + 1;
}

// Searches in UTF-16, so a byte inside a multibyte character cannot be mistaken for c, and then
// maps the hit back to a position in s. Null means no hit, a null s or a failed conversion.
KORVI_EXPORT char *strnrchr_m(const char *s, char c, unsigned int n) noexcept
{
	if (s == nullptr) {
		return nullptr;
	}
	smb_ucs2_t *ws = nullptr;
	size_t wlen = 0;
	if (!push_ucs2_hpool(nullptr, &ws, s, &wlen)) {
		return nullptr;
	}
	// Going through unsigned char keeps a byte above 0x7F from being sign-extended into a
	// different UTF-16 value.
	smb_ucs2_t *p = strnrchr_w(ws, (smb_ucs2_t)(unsigned char)c, n);
	char *ret = nullptr;
	if (p != nullptr) {
		*p = 0;
		char *prefix = nullptr;
		size_t plen = 0;
		// The wide text was cut at the hit, so the byte length of the converted prefix is the
		// hit's offset in s. In UTF-8 a '/' after one "é" sits at wide index 1, but the prefix is
		// 2 bytes and the result is s + 2.
		if (pull_ucs2_hpool(nullptr, &prefix, ws, &plen)) {
			ret = (char *)(s + strlen(prefix));
			hpool_free(prefix);
		}
	}
	hpool_free(ws);
	return ret;
}

// Joins dir, '/' and name, in tmpbuf if it fits and otherwise in a new chunk on hpool_tos(). *pdst
// is the path in both cases; *to_free is the chunk to release, or null when tmpbuf was used.
// Returns the length without the terminator, or -1 with neither output written.
KORVI_EXPORT ssize_t full_path_tos(const char *dir, const char *name, char *tmpbuf, size_t tmpbuf_len, char **pdst,
                                   char **to_free) noexcept
{
	size_t dirlen = strlen(dir);
	size_t namelen = strlen(name);
	size_t len = dirlen + 1 + namelen;
	char *dst;
	// Strictly less, to leave a byte for the terminator: "/a" and "b" give len 4 and need a buffer
	// of 5.
	if (len < tmpbuf_len) {
		dst = tmpbuf;
		*to_free = nullptr;
	} else {
		// two texts in memory cannot span the whole address space
		KORVI_BOUND(len < SIZE_MAX);
		dst = hpool_array(hpool_tos(), char, len + 1);
		if (dst == nullptr) {
			return -1;
		}
		*to_free = dst;
	}
	memcpy(dst, dir, dirlen);
	dst[dirlen] = '/';
	memcpy(dst + dirlen + 1, name, namelen + 1);
	*pdst = dst;
	return (ssize_t)len;
}

// Leaves src and insert untouched and returns a new string on mem_ctx. Null stands for a null
// argument, an empty pattern or lack of memory. remove_unsafe cleans the insert alone; unsafe
// characters already in src stay.
KORVI_EXPORT char *hpool_string_sub2(HPOOL_CTX *mem_ctx, const char *src, const char *pattern, const char *insert,
                                     bool remove_unsafe, bool replace_once, bool allow_trailing_dollar) noexcept
{
	if (insert == nullptr || pattern == nullptr || pattern[0] == '\0' || src == nullptr) {
		return nullptr;
	}
	char *string = hpool_strdup(mem_ctx, src);
	if (string == nullptr) {
		DEBUG(0, ("hpool_string_sub2: hpool_strdup failed\n"));
		return nullptr;
	}
	// Copied because defuse_insert changes its argument in place.
	char *in = hpool_strdup(mem_ctx, insert);
	if (in == nullptr) {
		DEBUG(0, ("hpool_string_sub2: ENOMEM\n"));
		hpool_free(string);
		return nullptr;
	}
	if (remove_unsafe) {
		defuse_insert(in, allow_trailing_dollar);
	}
	bool ok = substitute_chunk(mem_ctx, &string, pattern, in, replace_once);
	hpool_free(in);
	if (!ok) {
		DEBUG(0, ("hpool_string_sub: out of memory!\n"));
		// substitute_chunk stores the current chunk in string even when it fails, so this frees
		// the right one after earlier replacements have moved it.
		hpool_free(string);
		return nullptr;
	}
	return string;
}

// Replaces all occurrences, with the insert's shell characters turned into '_', a final '$'
// included.
KORVI_EXPORT char *hpool_string_sub(HPOOL_CTX *ctx, const char *src, const char *pattern, const char *insert) noexcept
{
	return hpool_string_sub2(ctx, src, pattern, insert, true, false, false);
}

// Replaces all occurrences with the insert taken literally, so shell characters in it come through
// unchanged.
KORVI_EXPORT char *hpool_all_string_sub(HPOOL_CTX *ctx, const char *src, const char *pattern,
                                        const char *insert) noexcept
{
	return hpool_string_sub2(ctx, src, pattern, insert, false, false, false);
}

// string must be an allocator chunk without a parent, since it is regrown under a null parent. On
// success the returned pointer takes its place and the old one must not be used again. An empty
// string gives null, just as a bad argument does, and is left untouched.
KORVI_EXPORT char *realloc_string_sub2(char *string, const char *pattern, const char *insert, bool remove_unsafe,
                                       bool allow_trailing_dollar) noexcept
{
	if (insert == nullptr || pattern == nullptr || pattern[0] == '\0' || string == nullptr || string[0] == '\0') {
		return nullptr;
	}
	// The pattern may be part of the string, which the substitution
	// changes and moves: it is searched for as a copy, as the insert is
	// written from one.
	char *in = hpool_strdup(hpool_tos(), insert);
	// Allocated as a child of in, so that freeing in releases both copies.
	char *pat = in != nullptr ? hpool_strdup(in, pattern) : nullptr;
	if (pat == nullptr) {
		DEBUG(0, ("realloc_string_sub: out of memory!\n"));
		hpool_free(in);
		return nullptr;
	}
	if (remove_unsafe) {
		defuse_insert(in, allow_trailing_dollar);
	}
	char *s = string;
	bool ok = substitute_chunk(nullptr, &s, pat, in, false);
	hpool_free(in);
	if (!ok) {
		DEBUG(0, ("realloc_string_sub: out of memory!\n"));
		return nullptr;
	}
	return s;
}

KORVI_EXPORT char *realloc_string_sub(char *string, const char *pattern, const char *insert) noexcept
{
	return realloc_string_sub2(string, pattern, insert, true, false);
}

// s must be a buffer of full fstring size, because that size is passed on as the limit.
KORVI_EXPORT void fstring_sub(char *s, const char *pattern, const char *insert) noexcept
{
	string_sub(s, pattern, insert, sizeof(fstring));
}

// Works through a null-terminated list and stops at the first failure; strings before that point
// keep their replacements. The insert is defused as in hpool_string_sub.
KORVI_EXPORT bool str_list_substitute(char **list, const char *pattern, const char *insert) noexcept
{
	if (list == nullptr || pattern == nullptr || insert == nullptr || pattern[0] == '\0') {
		return false;
	}
	// The pattern may be one of the list's strings, which the substitution
	// changes and moves: it is searched for as a copy.
	char *in = hpool_strdup(nullptr, insert);
	char *pat = in != nullptr ? hpool_strdup(in, pattern) : nullptr;
	if (pat == nullptr) {
		DEBUG(0, ("str_list_substitute: Unable to allocate memory"));
		hpool_free(in);
		return false;
	}
	defuse_insert(in, false);
	bool ok = true;
	for (char **item = list; ok && *item != nullptr; item++) {
		// Worked on through a local pointer and stored back whether or not the call succeeds,
		// since an earlier replacement in the same string may already have moved the chunk.
		char *s = *item;
		// Grown as a chunk of the list, where the list's strings live.
		ok = substitute_chunk(list, &s, pat, in, false);
		*item = s;
		if (!ok) {
			DEBUG(0, ("str_list_substitute: Unable to allocate memory"));
		}
	}
	hpool_free(in);
	return ok;
}

// The result lives on hpool_tos(). 8 gives "010" and 0 gives "00", as the leading zero is part of
// the format; -1 is kept as "-1" instead of its unsigned octal form. Running out of memory panics,
// so callers get no null.
KORVI_EXPORT char *octal_string(int i) noexcept
{
	char *result = i == -1 ? hpool_strdup(hpool_tos(), "-1") : hpool_asprintf(hpool_tos(), "0%o", (unsigned)i);
	if (result == nullptr) {
		DEBUG(0, ("PANIC: assert failed at %s(%d): %s\n", __FILE__, __LINE__, "result != NULL"));
		smb_panic("assert failed: result != NULL");
	}
	return result;
}

// Skips leading white space and reads a decimal number. " 12 34" gives 12 with *entptr at " 34".
// If no number is there the value is UINT64_MAX and *entptr stands at the first non-blank
// character; a null nptr gives UINT64_MAX and a null *entptr.
KORVI_EXPORT uint64_t STR_TO_SMB_BIG_UINT(const char *nptr, const char **entptr) noexcept
{
	uint64_t val = UINT64_MAX;
	if (nptr == nullptr) {
		if (entptr != nullptr) {
			*entptr = nullptr;
		}
		return val;
	}
	const char *p = nptr;
	while (*p != '\0' && (*p == ' ' || (*p >= '\t' && *p <= '\r'))) {
		p++;
	}
	unsigned long long v;
	if (sscanf(p, "%llu", &v) == 1) {
		val = v;
	}
	if (entptr != nullptr) {
		while (*p >= '0' && *p <= '9') {
			p++;
		}
		*entptr = p;
	}
	return val;
}

// Reads a decimal size with an optional binary unit: "4K" is 4 << 10 = 4096 and "2M" is 2 << 20 =
// 2097152. Null, empty text, a missing number and an unknown unit all give 0, which a caller
// cannot tell from a real "0".
KORVI_EXPORT uint64_t conv_str_size(const char *str) noexcept
{
	if (str == nullptr || *str == '\0') {
		return 0;
	}
	char *end = nullptr;
	errno = 0;
	uint64_t lval = strtoull(str, &end, 10);
	if (end == nullptr || end == str) {
		return 0;
	}
	if (*end == '\0') {
		return lval;
	}
	static const struct {
		const char *suffix;
		int shift;
	} units[] = {{"K", 10}, {"M", 20}, {"G", 30}, {"T", 40}, {"P", 50}};
	for (const auto &u : units) {
		if (strwicmp(end, u.suffix) == 0) {
			return lval << u.shift;
		}
	}
	return 0;
}

KORVI_EXPORT char *ipstr_list_make(char **ipstr_list, const struct ip_service *service, int service_count) noexcept
{
	if (ipstr_list == nullptr || service == nullptr) {
		return nullptr;
	}
	*ipstr_list = nullptr;
	for (int i = 0; i < service_count; i++) {
		char addr[INET6_ADDRSTRLEN];
		print_sockaddr(addr, sizeof(addr), &service[i].ss);
		const char *prev = *ipstr_list != nullptr ? *ipstr_list : "";
		const char *sep = *ipstr_list != nullptr ? "," : "";
		char *next = nullptr;
		int n = service[i].ss.ss_family == AF_INET
		                ? asprintf(&next, "%s%s%s:%d", prev, sep, addr, (int)service[i].port)
		                : asprintf(&next, "%s%s[%s]:%d", prev, sep, addr, (int)service[i].port);
		// Freed only now because prev, an argument of the formatting above, points into it.
		free(*ipstr_list);
		*ipstr_list = n < 0 ? nullptr : next;
		if (*ipstr_list == nullptr) {
			return nullptr;
		}
	}
	return *ipstr_list;
}

// Reads the format ipstr_list_make writes and returns the number of usable entries. Bad entries
// are skipped, not reported. *service gets an array to release with free(), or stays null when the
// result is 0.
KORVI_EXPORT int ipstr_list_parse(const char *ipstr_list, struct ip_service **service) noexcept
{
	if (ipstr_list == nullptr || service == nullptr) {
		return 0;
	}
	*service = nullptr;
	size_t count = 1;
	for (const char *p = ipstr_list; *p != '\0'; p++) {
		count += *p == ',';
	}
	// one more than the commas of a text in memory
	KORVI_BOUND(count <= PTRDIFF_MAX);
	auto *entries = (struct ip_service *)korvi::sys_calloc(count, sizeof(struct ip_service));
	if (entries == nullptr) {
		DEBUG(0, ("ipstr_list_parse: malloc failed for %lu entries\n", (unsigned long)count));
		return 0;
	}
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		free(entries);
		return 0;
	}
	const char *p = ipstr_list;
	char *token = nullptr;
	size_t filled = 0;
	for (size_t i = 0; i < count && next_token_hpool(frame, &p, &token, ","); i++) {
		// An entry is kept only with an address and a port: a zero entry
		// would be taken for a server at 0.0.0.0.
		char *colon = strrchr(token, ':');
		if (colon == nullptr) {
			continue;
		}
		*colon = '\0';
		int port = atoi(colon + 1);
		char *addr = token;
		struct ip_service *e = &entries[filled];
		bool parsed;
		if (*addr == '[') {
			addr++;
			char *close = strchr(addr, ']');
			if (close == nullptr) {
				continue;
			}
			*close = '\0';
			// The base address parser reads IPv4 only; a bracketed
			// entry is an IPv6 number, read as such.
			auto *sin6 = (struct sockaddr_in6 *)&e->ss;
			sin6->sin6_family = AF_INET6;
			parsed = inet_pton(AF_INET6, addr, &sin6->sin6_addr) == 1;
		} else {
			parsed = interpret_string_addr(&e->ss, addr, AI_NUMERICHOST);
		}
		if (!parsed || port < 0 || port > 65535) {
			// A failed attempt may have left a family or part of an address behind, and the next
			// good entry reuses this slot.
			memset(e, 0, sizeof(*e));
			continue;
		}
		e->port = (unsigned)port;
		filled++;
	}
	hpool_free(frame);
	if (filled == 0) {
		free(entries);
		return 0;
	}
	int n = 0;
	if (!korvi::narrow_to(filled, &n)) {
		free(entries);
		return 0;
	}
	*service = entries;
	return n;
}

// The list comes from asprintf, so it goes back through free() and not through hpool_free.
KORVI_EXPORT void ipstr_list_free(char *ipstr_list) noexcept
{
	free(ipstr_list);
}

// Cuts the text to FSTRING_LEN but returns the length the full text would have had; a result of
// FSTRING_LEN or more means it was cut.
KORVI_EXPORT int fstr_sprintf(fstring s, const char *fmt, ...) noexcept
{
	va_list ap;
	va_start(ap, fmt);
	int ret = vsnprintf(s, FSTRING_LEN, fmt, ap);
	va_end(ap);
	return ret;
}

// Appends formatted text to a growing buffer; *len is the text length and *bufsize the allocated
// size. After a failure *len is -1 and *string null, and later calls with that *len do nothing
// more, so a caller can append many times and test once at the end.
KORVI_EXPORT void sprintf_append(HPOOL_CTX *mem_ctx, char **string, ssize_t *len, size_t *bufsize, const char *fmt,
                                 ...) noexcept
{
	if (*len < 0) {
		goto error;
	}
	{
		if (*string == nullptr) {
			if (*bufsize == 0) {
				*bufsize = 128;
			}
			*string = hpool_array(mem_ctx, char, *bufsize);
			if (*string == nullptr) {
				goto error;
			}
			(*string)[0] = '\0';
		}
		va_list ap;
		va_start(ap, fmt);
		// Formatted on its own first, so that the exact length is known before the buffer is
		// touched.
		char *text = hpool_vasprintf(nullptr, fmt, ap);
		va_end(ap);
		if (text == nullptr) {
			goto error;
		}
		size_t tlen = strlen(text);
		// a string handed in with no size recorded is sized as a new one
		// would be: doubling nothing never makes room
		bool grow = *bufsize == 0;
		if (grow) {
			*bufsize = 128;
		}
		// The comparison includes equality to leave a byte for the terminator. With *len 100, tlen
		// 30 and *bufsize 128, 130 >= 128 doubles the size to 256.
		while ((size_t)*len + tlen >= *bufsize) {
			*bufsize *= 2;
			grow = true;
			if (*bufsize > 0x0FFFFFFF) {
				hpool_free(text);
				goto error;
			}
		}
		if (grow) {
			char *bigger = hpool_realloc(mem_ctx, *string, char, *bufsize);
			if (bigger == nullptr) {
				hpool_free(text);
				goto error;
			}
			*string = bigger;
		}
		// Writes tlen bytes and a terminator, which the growth loop has made room for.
		StrnCpy(*string + *len, text, tlen);
		*len += (ssize_t)tlen;
		hpool_free(text);
		return;
	}
error:
	// The buffer is dropped with the failure, so it is not left behind.
	if (*string != nullptr && *len >= 0) {
		hpool_free(*string);
	}
	*len = -1;
	*string = nullptr;
}

// *strp is written only on success and must be released with free(). The returned length is that
// of the formatted text before the case change.
KORVI_EXPORT int asprintf_strupper_m(char **strp, const char *fmt, ...) noexcept
{
	va_list ap;
	va_start(ap, fmt);
	char *result = nullptr;
	int ret = vasprintf(&result, fmt, ap);
	va_end(ap);
	if (ret == -1) {
		return -1;
	}
	if (!strupper_m(result)) {
		free(result);
		return -1;
	}
	*strp = result;
	return ret;
}

namespace {

// A formatted text in one case, or nothing when it could not be converted.
char *recased_or_null(char *s, bool (*recase)(char *) noexcept)
{
	// A null from a failed format passes straight through, so the callers need no check of their
	// own.
	if (s != nullptr && !recase(s)) {
		hpool_free(s);
		return nullptr;
	}
	return s;
}

} // namespace

KORVI_EXPORT char *hpool_asprintf_strupper_m(HPOOL_CTX *t, const char *fmt, ...) noexcept
{
	va_list ap;
	va_start(ap, fmt);
	char *ret = hpool_vasprintf(t, fmt, ap);
	va_end(ap);
	return recased_or_null(ret, strupper_m);
}

KORVI_EXPORT char *hpool_asprintf_strlower_m(HPOOL_CTX *t, const char *fmt, ...) noexcept
{
	va_list ap;
	va_start(ap, fmt);
	char *ret = hpool_vasprintf(t, fmt, ap);
	va_end(ap);
	return recased_or_null(ret, strlower_m);
}

// Puts a backslash before characters outside kSafe while respecting quotes already in src: a;b
// becomes a\;b, 'a;b' stays as it is, and "a$b" becomes "a\$b" with its quotes kept. Returns
// memory to release with free(), or null on lack of memory or an invalid multibyte sequence.
KORVI_EXPORT char *escape_shell_string(const char *src) noexcept
{
	static const char kSafe[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_/ \t.,:";
	// Characters a backslash protects inside double quotes.
	static const char kDquoteSpecial[] = "$`\n\"\\";
	enum {
		UNQUOTED,
		SINGLE,
		DOUBLE
	} state = UNQUOTED;
	bool escaped = false;
	size_t srclen = strlen(src);
	// In the worst case each byte gets a backslash, hence twice the length plus the terminator.
	char *ret = (char *)korvi::sys_malloc(srclen * 2 + 1);
	if (ret == nullptr) {
		return nullptr;
	}
	char *dest = ret;
	while (*src != '\0') {
		size_t c_size = 0;
		codepoint_t c = next_codepoint(src, &c_size);
		if (c == INVALID_CODEPOINT) {
			free(ret);
			return nullptr;
		}
		// Multibyte characters are copied whole in each quoting state, so none of their bytes is
		// taken for a quote or a backslash.
		if (c_size > 1) {
			memcpy(dest, src, c_size);
			src += c_size;
			dest += c_size;
			escaped = false;
			continue;
		}
		char ch = *src;
		// The character after a backslash is copied as it is, so an escape already present in the
		// input is not escaped again.
		if (escaped) {
			*dest++ = *src++;
			escaped = false;
			continue;
		}
		// Inside single quotes nothing is special but the closing quote, so no backslash is added.
		if (state == SINGLE) {
			if (ch == '\'') {
				state = UNQUOTED;
			}
			*dest++ = *src++;
			continue;
		}
		if (state == DOUBLE) {
			if (ch == '\\') {
				size_t next_size = 0;
				codepoint_t next = next_codepoint(src + 1, &next_size);
				if (next == INVALID_CODEPOINT) {
					free(ret);
					return nullptr;
				}
				// In double quotes a backslash protects just the characters of kDquoteSpecial;
				// before any other it is plain text, and the next character is then judged by
				// itself. The '\0' test is needed because strchr would find the set's terminator.
				if (next_size == 1 && src[1] != '\0' && strchr(kDquoteSpecial, src[1]) != nullptr) {
					escaped = true;
				}
				*dest++ = *src++;
				continue;
			}
			if (ch == '"') {
				state = UNQUOTED;
				*dest++ = *src++;
				continue;
			}
			if (strchr(kDquoteSpecial, ch) != nullptr) {
				*dest++ = '\\';
			}
			*dest++ = *src++;
			continue;
		}
		if (ch == '\\') {
			escaped = true;
			*dest++ = *src++;
			continue;
		}
		if (ch == '\'') {
			state = SINGLE;
			*dest++ = *src++;
			continue;
		}
		if (ch == '"') {
			state = DOUBLE;
			*dest++ = *src++;
			continue;
		}
		if (strchr(kSafe, ch) == nullptr) {
			*dest++ = '\\';
		}
		*dest++ = *src++;
	}
	*dest = '\0';
	return ret;
}

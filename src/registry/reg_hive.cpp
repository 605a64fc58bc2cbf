// Hive names, and the small text utilities of registry text files: byte
// order marks, character-set converters, name=value options and appending
// text in a letter case.
#include <ctype.h>
#include <errno.h>
#include <string.h>
#include <strings.h>

#include <korvi/charset.h>
#include <korvi/debug.h>
#include <korvi/param_accessors.h>
#include <korvi/registry.h>

#include "os/enum_range.h"
#include "os/narrow.h"

// Parses hive names, options and byte order marks from the start of a string, and converts, marks
// and re-cases text. The srprs_ parsers take the address of a read position, move it past what
// they matched and leave it alone when they return false, so a caller can try one after another.
// Constant tables drive the work: the hive records give names and lengths to the hive parser, and
// one table of marks serves both srprs_bom and write_bom. A converter has to be opened through
// set_iconv before iconvert_hpool can use it.
const struct hive_info HIVE_INFO_HKLM = {0x80000002, "HKLM", 4, "HKEY_LOCAL_MACHINE", 18};
const struct hive_info HIVE_INFO_HKCU = {0x80000001, "HKCU", 4, "HKEY_CURRENT_USER", 17};
const struct hive_info HIVE_INFO_HKCR = {0x80000000, "HKCR", 4, "HKEY_CLASSES_ROOT", 17};
const struct hive_info HIVE_INFO_HKU = {0x80000003, "HKU", 3, "HKEY_USERS", 10};
const struct hive_info HIVE_INFO_HKCC = {0x80000005, "HKCC", 4, "HKEY_CURRENT_CONFIG", 19};
const struct hive_info HIVE_INFO_HKDD = {0x80000006, "HKDD", 4, "HKEY_DYN_DATA", 13};
const struct hive_info HIVE_INFO_HKPD = {0x80000004, "HKPD", 4, "HKEY_PERFORMANCE_DATA", 21};
const struct hive_info HIVE_INFO_HKPT = {0x80000050, "HKPT", 4, "HKEY_PERFORMANCE_TEXT", 21};
const struct hive_info HIVE_INFO_HKPN = {0x80000060, "HKPN", 4, "HKEY_PERFORMANCE_NLSTEXT", 24};

// The closing nullptr ends the search loop in srprs_hive, so a new hive must go before it.
const struct hive_info *HIVE_INFO[] = {&HIVE_INFO_HKLM, &HIVE_INFO_HKCU, &HIVE_INFO_HKCR, &HIVE_INFO_HKU,
                                       &HIVE_INFO_HKCC, &HIVE_INFO_HKDD, &HIVE_INFO_HKPD, &HIVE_INFO_HKPT,
                                       &HIVE_INFO_HKPN, nullptr};

namespace {

struct bom_row {
	const char *name;
	// srprs_bom reports this value, and write_bom selects a row by it when no charset name is
	// given.
	int ctype;
	// Stored explicitly because a mark can contain zero bytes: strlen would give 0 for UTF-32BE.
	size_t len;
	const char *seq;
};

// FF FE begins both the UTF-32LE and the UTF-16LE mark: the longer one must
// be tried first.
constexpr bom_row boms[] = {
        {"UTF-8", 3, 3, "\xEF\xBB\xBF"}, {"UTF-32LE", -1, 4, "\xFF\xFE\x00\x00"}, {"UTF-16LE", 0, 2, "\xFF\xFE"},
        {"UTF-16BE", 4, 2, "\xFE\xFF"},  {"UTF-32BE", -1, 4, "\x00\x00\xFE\xFF"},
};

int up(char c)
{
	// Without the cast, a char above 0x7F could be negative, which toupper does not accept.
	return toupper((unsigned char)c);
}

// Takes the third and fourth characters of a name whose "HK" is already matched. HKU is decided by
// the third alone, so c4 may then be the terminator or the start of following text.
const struct hive_info *short_form(char c3, char c4)
{
	switch (up(c3)) {
	case 'L':
		return up(c4) == 'M' ? &HIVE_INFO_HKLM : nullptr;
	case 'C':
		switch (up(c4)) {
		case 'U':
			return &HIVE_INFO_HKCU;
		case 'R':
			return &HIVE_INFO_HKCR;
		case 'C':
			return &HIVE_INFO_HKCC;
		}
		return nullptr;
	case 'U':
		return &HIVE_INFO_HKU;
	case 'D':
		return up(c4) == 'D' ? &HIVE_INFO_HKDD : nullptr;
	case 'P':
		switch (up(c4)) {
		case 'D':
			return &HIVE_INFO_HKPD;
		case 'T':
			return &HIVE_INFO_HKPT;
		case 'N':
			return &HIVE_INFO_HKPN;
		}
		return nullptr;
	}
	return nullptr;
}

// An equals sign ends a name but not a value, so "a=b=c" gives the name "a" and the value "b=c".
bool is_option_end(char c, bool name)
{
	return c == '\0' || c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || (name && c == '=');
}

} // namespace

// Matches a prefix and does not check what follows: "HKLM\Software" yields HKLM and leaves *ptr at
// the backslash. Short names ignore case; in long names just the "HKEY" part does, and the rest
// must be upper case as in the table.
bool srprs_hive(const char **ptr, const struct hive_info **result) noexcept
{
	if (ptr == nullptr || *ptr == nullptr) {
		return false;
	}
	const char *s = *ptr;
	// The tests run left to right and stop at a mismatch, so a short string ends them at its
	// terminator. A non-zero s[2] also makes s[3] readable for the code below.
	if (up(s[0]) != 'H' || up(s[1]) != 'K' || s[2] == '\0') {
		return false;
	}
	const struct hive_info *info = nullptr;
	size_t advance = 0;
	if (up(s[2]) == 'E' && up(s[3]) == 'Y' && s[4] == '_') {
		// The first 5 characters, "HKEY_", are already matched, so the comparison covers the
		// remainder: 13 characters for the 18 of HKEY_LOCAL_MACHINE. The stored length must equal
		// the length of the literal, as it also sets how far *ptr moves.
		for (const struct hive_info **h = HIVE_INFO; *h != nullptr; h++) {
			// strncmp stops at the first difference, so a short input is
			// never read past its terminator.
			if (strncmp(s + 5, (*h)->long_name + 5, (*h)->long_name_len - 5) == 0) {
				info = *h;
				advance = info->long_name_len;
				break;
			}
		}
	} else {
		info = short_form(s[2], s[3]);
		if (info != nullptr) {
			advance = info->short_name_len;
		}
	}
	if (info == nullptr) {
		return false;
	}
	if (result != nullptr) {
		*result = info;
	}
	*ptr = s + advance;
	return true;
}

// The parser moves the local copy of the pointer, so the caller's string position is unaffected.
// An unknown or null name gives nullptr.
const struct hive_info *hive_info(const char *name) noexcept
{
	const struct hive_info *info = nullptr;
	srprs_hive(&name, &info);
	return info;
}

// Maps the exact lower-case words "dos" and "unix" to the configured charsets; other names, and
// null, come back unchanged.
const char *get_charset(const char *c) noexcept
{
	if (c != nullptr && strcmp(c, "dos") == 0) {
		return lp_dos_charset();
	}
	if (c != nullptr && strcmp(c, "unix") == 0) {
		return lp_unix_charset();
	}
	return c;
}

// *t must hold 0, (iconv_t)-1 or an open descriptor on entry, since other values are closed as
// descriptors. If either charset is null, the old converter is closed and *t becomes (iconv_t)-1.
bool set_iconv(iconv_t *t, const char *to, const char *from) noexcept
{
	if (t == nullptr) {
		return false;
	}
	iconv_t cd = (iconv_t)-1;
	if (to != nullptr && from != nullptr) {
		to = get_charset(to);
		from = get_charset(from);
		if (to == nullptr || from == nullptr) {
			return false;
		}
		// The new converter is opened before the old one is closed, so a failure leaves *t as it
		// was.
		cd = iconv_open(to, from);
		if (cd == (iconv_t)-1) {
			return false;
		}
	}
	if (*t != (iconv_t)0 && *t != (iconv_t)-1) {
		iconv_close(*t);
	}
	*t = cd;
	return true;
}

// Returns the number of converted bytes without the two zero bytes that follow them, or -1. A null
// *pdst asks for a new buffer; otherwise *pdst must be an hpool block, because its size is queried
// and it may be reallocated. Once conversion has started, an error frees that block and clears
// *pdst, while the earlier checks leave it untouched.
int iconvert_hpool(const void *mem_ctx, iconv_t cd, const char *src, size_t srclen, char **pdst) noexcept
{
	if (cd == (iconv_t)0 || cd == (iconv_t)-1 || pdst == nullptr || (src == nullptr && srclen != 0)) {
		return -1;
	}
	char *dst = *pdst;
	// The source may lie in the caller's buffer (or under it), which the
	// conversion writes over, grows or frees: it is read from a copy.
	char *src_copy = nullptr;
	if (dst != nullptr && srclen != 0) {
		src_copy = (char *)hpool_memdup(nullptr, src, srclen);
		if (src_copy == nullptr) {
			return -1;
		}
		src = src_copy;
	}
	size_t dstlen;
	if (dst == nullptr) {
		// Two extra bytes are for the terminator, which is wide enough for a UTF-16 result.
		if (__builtin_add_overflow(srclen, 2, &dstlen)) {
			return -1;
		}
		dst = (char *)hpool_size(mem_ctx, dstlen);
		if (dst == nullptr) {
			DEBUG(0, ("iconver_hpool no mem\n"));
			return -1;
		}
	} else {
		dstlen = hpool_get_size(dst);
	}
	const char *reason = nullptr;
	const char *sptr = src;
	for (;;) {
		// A block too small for the terminator takes the growth path below, and the check keeps
		// dstlen - 2 from wrapping around.
		if (dstlen < 2) {
			errno = E2BIG;
		} else {
			// Each attempt starts again from the first source byte, so the shift state left by the
			// previous one must be reset.
			iconv(cd, nullptr, nullptr, nullptr, nullptr);
			sptr = src;
			size_t slen = srclen;
			char *dptr = dst;
			size_t dlen = dstlen - 2;
			if (iconv(cd, (char **)&sptr, &slen, &dptr, &dlen) != (size_t)-1) {
				size_t len = (size_t)(dptr - dst);
				dst[len] = '\0';
				dst[len + 1] = '\0';
				*pdst = dst;
				hpool_free(src_copy);
				int n = -1;
				return korvi::narrow_to(len, &n) ? n : -1;
			}
		}
		if (errno != E2BIG) {
			reason = errno == EINVAL   ? "Incomplete multibyte sequence"
			         : errno == EILSEQ ? "Illegal multibyte sequence"
			                           : "unknown error";
			break;
		}
		size_t newlen;
		// Doubling plus 2 also enlarges a block of size 0. Three source bytes "abc" going to
		// UTF-16LE start with 5 bytes, 3 of them usable; the 6 needed do not fit, so the block
		// grows to 12 and the second pass succeeds.
		if (__builtin_mul_overflow(dstlen, 2, &newlen) || __builtin_add_overflow(newlen, 2, &newlen)) {
			reason = "no room to grow";
			break;
		}
		char *grown = (char *)hpool_realloc_size(mem_ctx, dst, newlen);
		if (grown == nullptr) {
			reason = "hpool_realloc failed";
			break;
		}
		dst = grown;
		dstlen = newlen;
	}
	// After a failed conversion iconv leaves sptr at the offending sequence, so off is its
	// position in the source. The message quotes at most 80 bytes from there.
	size_t off = (size_t)(sptr - src);
	size_t rest = srclen - off;
	DEBUG(0, ("Conversion error: %s(%.*s) %li\n", reason, (int)(rest < 80 ? rest : 80), sptr, (long)off));
	hpool_free(src_copy);
	hpool_free(dst);
	// The buffer is gone, also when it was the caller's.
	*pdst = nullptr;
	return -1;
}

// Reads one option: "a=1,b" gives "a" and "1" and leaves *ptr at "b". A name without an equals
// sign gives a null value, whereas "a=" gives an empty string. The outputs and *ptr are written
// once everything has succeeded, and either output may be null.
bool srprs_option(const char **ptr, const void *mem_ctx, char **name, char **value) noexcept
{
	if (ptr == nullptr || *ptr == nullptr) {
		return false;
	}
	const char *pos = *ptr;
	const char *n = pos;
	while (!is_option_end(*pos, true)) {
		pos++;
	}
	if (pos == n) {
		return false;
	}
	char *out_name = nullptr;
	char *out_value = nullptr;
	if (name != nullptr) {
		size_t len = 0;
		if (!korvi::narrow_to(pos - n, &len)) {
			return false;
		}
		out_name = hpool_strndup(mem_ctx, n, len);
		if (out_name == nullptr) {
			return false;
		}
	}
	bool has_value = false;
	if (*pos == '=') {
		has_value = true;
		pos++;
		if (*pos == '"') {
			cbuf *b = cbuf_new(mem_ctx);
			// The value is parsed even if the caller does not want it, since pos has to get past
			// it.
			if (b == nullptr || !srprs_quoted_string(&pos, b, nullptr)) {
				cbuf_delete(b);
				hpool_free(out_name);
				return false;
			}
			if (value != nullptr) {
				out_value = hpool_strdup(mem_ctx, cbuf_gets(b, 0));
			}
			cbuf_delete(b);
		} else {
			const char *v = pos;
			while (!is_option_end(*pos, false)) {
				pos++;
			}
			size_t len = 0;
			if (!korvi::narrow_to(pos - v, &len)) {
				hpool_free(out_name);
				return false;
			}
			if (value != nullptr) {
				out_value = hpool_strndup(mem_ctx, v, len);
			}
		}
		if (value != nullptr && out_value == nullptr) {
			hpool_free(out_name);
			return false;
		}
	}
	// Commas are skipped, even several in a row, but white space is not: a following call that
	// starts on a space finds an empty name and returns false.
	while (*pos == ',') {
		pos++;
	}
	if (name != nullptr) {
		*name = out_name;
	}
	if (value != nullptr) {
		*value = has_value ? out_value : nullptr;
	}
	*ptr = pos;
	return true;
}

bool srprs_bom(const char **ptr, const char **name, int *ctype) noexcept
{
	if (ptr == nullptr || *ptr == nullptr) {
		return false;
	}
	const char *s = *ptr;
	for (const bom_row &b : boms) {
		// Byte by byte, so that the first differing byte ends the
		// comparison and nothing beyond it is read.
		size_t i = 0;
		while (i < b.len && s[i] == b.seq[i]) {
			i++;
		}
		if (i != b.len) {
			continue;
		}
		DEBUG(0, ("Found Byte Order Mark for : %s\n", b.name));
		if (name != nullptr) {
			*name = b.name;
		}
		if (ctype != nullptr) {
			*ctype = b.ctype;
		}
		*ptr = s + b.len;
		return true;
	}
	return false;
}

// A charset name takes precedence, and ctype counts just when charset is null. Returns the bytes
// written, such as 2 for UTF-16LE, or 0 when no row matches or file is null.
int write_bom(FILE *file, const char *charset, int ctype) noexcept
{
	const bom_row *row = nullptr;
	for (const bom_row &b : boms) {
		if (charset != nullptr ? strcasecmp_m(b.name, charset) == 0 : b.ctype == ctype) {
			row = &b;
			break;
		}
	}
	if (row == nullptr) {
		if (charset != nullptr) {
			DEBUG(0, ("No Byte Order Mark for charset_t: %s\n", charset));
		} else {
			DEBUG(0, ("No Byte Order Mark for charset_t: %u\n", (unsigned)ctype));
		}
		return 0;
	}
	if (file == nullptr) {
		return 0;
	}
	KORVI_BOUND(row->len <= 4);
	size_t written = fwrite(row->seq, 1, row->len, file);
	KORVI_BOUND(written <= 4);
	return (int)written;
}

// Appends the text first and then changes its case in place, returning the result of cbuf_puts.
int cbuf_puts_case(cbuf *s, const char *str, size_t len, enum fmt_case fmt) noexcept
{
	if (!korvi::enum_in(fmt, FMT_CASE_KEEP, FMT_CASE_TITLE)) {
		return -1;
	}
	// Remembering the position before the append keeps text already in the buffer out of the case
	// change.
	size_t pos = cbuf_getpos(s);
	int ret = cbuf_puts(s, str, len);
	if (ret <= 0) {
		return ret;
	}
	char *p = cbuf_gets(s, pos);
	if (p == nullptr) {
		return ret;
	}
	size_t n = cbuf_getpos(s) - pos;
	for (size_t i = 0; i < n; i++) {
		unsigned char c = (unsigned char)p[i];
		switch (fmt) {
		case FMT_CASE_UPPER:
			p[i] = korvi::low_bits<char>(toupper(c));
			break;
		case FMT_CASE_LOWER:
			p[i] = korvi::low_bits<char>(tolower(c));
			break;
		case FMT_CASE_TITLE:
			// The first byte of this append is raised and the rest lowered, so "hKEY" becomes
			// "Hkey"; later words are not capitalised.
			p[i] = korvi::low_bits<char>(i == 0 ? toupper(c) : tolower(c));
			break;
		// FMT_CASE_KEEP ends here on the first byte, with the text as appended.
		default:
			return ret;
		}
	}
	return ret;
}

// Windows file-name matching. The core walks the pattern recursively; for
// each star a memo keeps the earliest name position from which the rest of
// the pattern is known not to match, so a later, deeper attempt from that
// position or beyond returns at once. Without it a pattern of many stars
// against a long name takes exponential time.
#include <korvi/platform_wildcard.h>

#include <korvi/debug.h>
#include <korvi/hpool.h>
#include <korvi/platform_general.h>
#include <korvi/platform_string.h>

#include <cstdlib>
#include <cstring>

#include "hpool/hpool_internal.h"
#include "hpool/sys_alloc.h"

namespace {

struct star_memo {
	const smb_ucs2_t *predot;
	const smb_ucs2_t *postdot;
};

constexpr smb_ucs2_t kStar = '*';
constexpr smb_ucs2_t kDosStar = '<';
constexpr smb_ucs2_t kDosQm = '>';
constexpr smb_ucs2_t kDosDot = '"';

// 0 when the rest of the pattern can match nothing at all.
int null_match(const smb_ucs2_t *p)
{
	for (; *p != 0; p++) {
		if (*p != kStar && *p != kDosStar && *p != kDosDot && *p != kDosQm) {
			return -1;
		}
	}
	return 0;
}

void remember(const smb_ucs2_t *&mark, const smb_ucs2_t *n)
{
	if (mark == nullptr || mark > n) {
		mark = n;
	}
}

int match_core(const smb_ucs2_t *p, const smb_ucs2_t *n, star_memo *memo, const smb_ucs2_t *ldot, bool case_sensitive)
{
	smb_ucs2_t c;
	while ((c = *p++) != 0) {
		switch (c) {
		case kStar:
			if (memo->predot != nullptr && memo->predot <= n) {
				return null_match(p);
			}
			for (size_t i = 0; n[i] != 0; i++) {
				if (match_core(p, n + i, memo + 1, ldot, case_sensitive) == 0) {
					return 0;
				}
			}
			remember(memo->predot, n);
			return null_match(p);
		case kDosStar:
			if (memo->predot != nullptr && memo->predot <= n) {
				return null_match(p);
			}
			if (memo->postdot != nullptr && memo->postdot <= n && n <= ldot) {
				return -1;
			}
			for (size_t i = 0; n[i] != 0; i++) {
				if (match_core(p, n + i, memo + 1, ldot, case_sensitive) == 0) {
					return 0;
				}
				if (n + i == ldot) {
					if (match_core(p, n + i + 1, memo + 1, ldot, case_sensitive) == 0) {
						return 0;
					}
					remember(memo->postdot, n);
					return -1;
				}
			}
			remember(memo->predot, n);
			return null_match(p);
		case '?':
			if (*n == 0) {
				return -1;
			}
			n++;
			break;
		case kDosQm:
			if (n[0] == '.') {
				if (n[1] == 0 && null_match(p) == 0) {
					return 0;
				}
				break;
			}
			if (n[0] == 0) {
				return null_match(p);
			}
			n++;
			break;
		case kDosDot:
			if (*n == 0 && null_match(p) == 0) {
				return 0;
			}
			if (*n != '.') {
				return -1;
			}
			n++;
			break;
		default:
			if (c != *n && (case_sensitive || toupper_w(c) != toupper_w(*n))) {
				return -1;
			}
			n++;
			break;
		}
	}
	return *n == 0 ? 0 : -1;
}

bool is_wild_char(smb_ucs2_t c)
{
	return c == '*' || c == '?' || c == kDosStar || c == kDosQm || c == kDosDot;
}

// What a star's retries have already shown: a rest of the pattern (from a
// position after a star) that failed against a rest of the string fails
// again, so each pair is tried once and hostile patterns stay polynomial.
// The retries nest once per star, so their depth is bounded too.
struct match_memo {
	const char *pattern;
	const char *string;
	size_t string_len;
	uint8_t *failed; // one bit per (pattern offset, string offset)
	unsigned depth;
};

constexpr unsigned kMaxStarDepth = 1000;
// Beyond this many pairs the memo is not made and such inputs do not match.
constexpr size_t kMaxMemoPairs = size_t(1) << 26;

bool unix_do_match(const char *regexp, const char *str, match_memo *memo)
{
	const char *p = regexp;
	while (*p != '\0' && *str != '\0') {
		switch (*p) {
		case '?':
			str++;
			p++;
			break;
		case '*':
			p++;
			if (*p == '\0') {
				return true;
			}
			while (*str != '\0') {
				while (*str != '\0' && *p != *str) {
					str++;
				}
				int matchcount = 0;
				while (*str != '\0' && *p == *str) {
					str++;
					matchcount++;
				}
				while (p[1] != '\0' && p[1] == *p) {
					p++;
					matchcount--;
				}
				if (matchcount <= 0) {
					return false;
				}
				// The rest is tried from the last character of the run.
				str--;
				size_t pair = (size_t)(p - memo->pattern) * (memo->string_len + 1) +
				              (size_t)(str - memo->string);
				if ((memo->failed[pair / 8] & (1u << (pair % 8))) == 0) {
					if (memo->depth >= kMaxStarDepth) {
						return false;
					}
					memo->depth++;
					bool matched = unix_do_match(p, str, memo);
					memo->depth--;
					if (matched) {
						return true;
					}
					memo->failed[pair / 8] |= (uint8_t)(1u << (pair % 8));
				}
				if (*str == '\0') {
					return false;
				}
				str++;
			}
			return false;
		default:
			if (*str != *p) {
				return false;
			}
			str++;
			p++;
			break;
		}
	}
	if (*p == '\0' && *str == '\0') {
		return true;
	}
	if (*p == '\0' && str[0] == '.' && str[1] == '\0') {
		return true;
	}
	if (*str == '\0' && *p == '?') {
		while (*p == '?') {
			p++;
		}
		return *p == '\0';
	}
	return *str == '\0' && p[0] == '*' && p[1] == '\0';
}

} // namespace

KORVI_EXPORT bool ms_has_wild(const char *s) noexcept
{
	if (s == nullptr) {
		return false;
	}
	for (; *s != '\0'; s++) {
		if (is_wild_char((unsigned char)*s)) {
			return true;
		}
	}
	return false;
}

KORVI_EXPORT bool ms_has_wild_w(const smb_ucs2_t *s) noexcept
{
	if (s == nullptr) {
		return false;
	}
	for (; *s != 0; s++) {
		if (is_wild_char(*s)) {
			return true;
		}
	}
	return false;
}

KORVI_EXPORT int ms_fnmatch(const char *pattern, const char *string, bool translate_pattern,
                            bool is_case_sensitive) noexcept
{
	if (pattern == nullptr || string == nullptr) {
		return -1;
	}
	if (strcmp(string, "..") == 0) {
		string = ".";
	}
	if (strpbrk(pattern, "<>*?\"") == nullptr) {
		if (is_case_sensitive) {
			return strcmp(pattern, string);
		}
		return strcasecmp_m(pattern, string);
	}
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return -1;
	}
	smb_ucs2_t *p = nullptr, *s = nullptr;
	size_t converted = 0;
	if (!push_ucs2_hpool(frame, &p, pattern, &converted) || !push_ucs2_hpool(frame, &s, string, &converted)) {
		hpool_free(frame);
		return -1;
	}
	if (translate_pattern) {
		for (size_t i = 0; p[i] != 0; i++) {
			if (p[i] == '?') {
				p[i] = kDosQm;
			} else if (p[i] == '.' && (p[i + 1] == '?' || p[i + 1] == '*' || p[i + 1] == 0)) {
				p[i] = kDosDot;
			} else if (p[i] == '*' && p[i + 1] == '.') {
				p[i] = kDosStar;
			}
		}
	}
	size_t count = 0;
	for (size_t i = 0; p[i] != 0; i++) {
		if (p[i] == kStar || p[i] == kDosStar) {
			count++;
		}
	}
	// One memo per star, and one spare for the innermost call.
	// the stars of a pattern in memory
	KORVI_BOUND(count <= PTRDIFF_MAX);
	auto *memo = (star_memo *)korvi::sys_calloc(count + 1, sizeof(star_memo));
	if (memo == nullptr) {
		hpool_free(frame);
		return -1;
	}
	const smb_ucs2_t *ldot = nullptr;
	for (const smb_ucs2_t *q = s; *q != 0; q++) {
		if (*q == '.') {
			ldot = q;
		}
	}
	int ret = match_core(p, s, memo, ldot, is_case_sensitive);
	free(memo);
	hpool_free(frame);
	return ret;
}

namespace {

bool mask_match_internal(const char *string, const char *pattern, bool translate, bool is_case_sensitive)
{
	if (string == nullptr || pattern == nullptr) {
		return false;
	}
	if (strcmp(string, "..") == 0) {
		string = ".";
	}
	if (strcmp(pattern, ".") == 0) {
		return false;
	}
	return ms_fnmatch(pattern, string, translate, is_case_sensitive) == 0;
}

} // namespace

KORVI_EXPORT bool mask_match(const char *string, const char *pattern, bool is_case_sensitive) noexcept
{
	return mask_match_internal(string, pattern, get_Protocol() <= PROTOCOL_LANMAN2, is_case_sensitive);
}

KORVI_EXPORT bool mask_match_search(const char *string, const char *pattern, bool is_case_sensitive) noexcept
{
	return mask_match_internal(string, pattern, true, is_case_sensitive);
}

KORVI_EXPORT bool mask_match_list(const char *string, char **list, int listLen, bool is_case_sensitive) noexcept
{
	for (int i = 0; list != nullptr && i < listLen; i++) {
		if (mask_match(string, list[i], is_case_sensitive)) {
			return true;
		}
	}
	return false;
}

KORVI_EXPORT bool unix_wild_match(const char *pattern, const char *string) noexcept
{
	if (pattern == nullptr || string == nullptr) {
		return false;
	}
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return false;
	}
	char *p2 = hpool_strdup(frame, pattern);
	char *s2 = hpool_strdup(frame, string);
	if (p2 == nullptr || s2 == nullptr || !strlower_m(p2) || !strlower_m(s2)) {
		hpool_free(frame);
		return false;
	}
	// Stars swallow the stars and question marks right after them.
	for (char *p = p2; *p != '\0'; p++) {
		while (p[0] == '*' && (p[1] == '?' || p[1] == '*')) {
			memmove(p + 1, p + 2, strlen(p + 2) + 1);
		}
	}
	bool ret = strcmp(p2, "*") == 0;
	if (!ret) {
		size_t plen = strlen(p2), slen = strlen(s2);
		if (plen != 0 && (slen + 1) > kMaxMemoPairs / (plen + 1)) {
			DEBUG(1, ("unix_wild_match: pattern of %zu and name of %zu characters refused\n", plen, slen));
			hpool_free(frame);
			return false;
		}
		match_memo memo = {p2, s2, slen, nullptr, 0};
		memo.failed = (uint8_t *)hpool_zero_size(frame, ((plen + 1) * (slen + 1) + 7) / 8);
		ret = memo.failed != nullptr && unix_do_match(p2, s2, &memo);
	}
	hpool_free(frame);
	return ret;
}

KORVI_EXPORT bool is_in_path(const char *name, struct name_pattern_entry *namelist, bool case_sensitive) noexcept
{
	DEBUG(8, ("is_in_path: %s\n", name ? name : "(null)"));
	if (namelist == nullptr || namelist[0].name == nullptr || name == nullptr) {
		DEBUG(8, ("is_in_path: no name list.\n"));
		return false;
	}
	const char *last_component = strrchr(name, '/');
	last_component = last_component != nullptr ? last_component + 1 : name;
	for (; namelist->name != nullptr; namelist++) {
		if (namelist->is_wild) {
			if (mask_match(last_component, namelist->name, case_sensitive)) {
				DEBUG(8, ("is_in_path: mask match succeeded\n"));
				return true;
			}
		} else if ((case_sensitive && strcmp(last_component, namelist->name) == 0) ||
		           (!case_sensitive && strcasecmp_m(last_component, namelist->name) == 0)) {
			DEBUG(8, ("is_in_path: match succeeded\n"));
			return true;
		}
	}
	DEBUG(8, ("is_in_path: match not found\n"));
	return false;
}

KORVI_EXPORT void set_namearray(struct name_pattern_entry **ppname_array, const char *namelist_in) noexcept
{
	*ppname_array = nullptr;
	if (namelist_in == nullptr || *namelist_in == '\0') {
		return;
	}
	char *namelist = korvi::sys_strdup(namelist_in);
	if (namelist == nullptr) {
		DEBUG(0, ("set_namearray: hpool fail\n"));
		return;
	}
	size_t num_entries = 0;
	for (char *p = namelist; *p != '\0';) {
		if (*p == '/') {
			p++;
			continue;
		}
		num_entries++;
		while (*p != '\0' && *p != '/') {
			p++;
		}
	}
	if (num_entries == 0) {
		free(namelist);
		return;
	}
	// the entries of a text in memory
	KORVI_BOUND(num_entries <= PTRDIFF_MAX);
	auto *list = (struct name_pattern_entry *)korvi::sys_calloc(num_entries + 1, sizeof(struct name_pattern_entry));
	if (list == nullptr) {
		DEBUG(0, ("set_namearray: malloc fail\n"));
		free(namelist);
		return;
	}
	size_t i = 0;
	char *saveptr = nullptr;
	for (char *tok = strtok_r(namelist, "/", &saveptr); tok != nullptr; tok = strtok_r(nullptr, "/", &saveptr)) {
		list[i].is_wild = ms_has_wild(tok);
		list[i].name = korvi::sys_strdup(tok);
		if (list[i].name == nullptr) {
			DEBUG(0, ("set_namearray: malloc fail (1)\n"));
			break;
		}
		i++;
	}
	free(namelist);
	*ppname_array = list;
}

KORVI_EXPORT void free_namearray(struct name_pattern_entry *name_array) noexcept
{
	if (name_array == nullptr) {
		return;
	}
	for (size_t i = 0; name_array[i].name != nullptr; i++) {
		free(name_array[i].name);
	}
	free(name_array);
}

// String lists: NULL-terminated arrays of strings in one hpool array.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <korvi/debug.h>
#include <korvi/hpool.h>
#include <korvi/util_string.h>
#include <korvi/util_strlist.h>

#include "os/alias.h"
#include "os/narrow.h"

namespace {

constexpr const char *list_sep = " \t,\n\r";
constexpr const char *shell_sep = " \t\n\r";
constexpr const char *v3_sep = " \t,;\n\r";
constexpr unsigned v3_step = 16;

template <typename T>
T **grow_list(void *ctx, T **list, size_t count, const char *type)
{
	return (T **)_hpool_realloc_array(ctx, list, sizeof(T *), count, type);
}

// The common split loop; shell mode lets an element that starts with '"'
// run to the next '"'.
char **list_split(void *mem_ctx, const char *string, const char *sep, bool shell)
{
	char **ret = (char **)_hpool_array(mem_ctx, sizeof(char *), 1, "char *");
	if (ret == nullptr)
		return nullptr;
	ret[0] = nullptr;
	if (string == nullptr)
		return ret;

	size_t num = 0;
	const char *p = string;
	while (*p != '\0') {
		size_t len = strcspn(p, sep);
		if (len == 0) {
			p += strspn(p, sep);
			continue;
		}
		const char *start = p;
		size_t advance = len;
		if (shell && *p == '"') {
			start = p + 1;
			// up to the closing quote, or the end when there is none
			len = strcspn(start, "\"");
			advance = start[len] == '"' ? len + 2 : len + 1;
		}
		char *entry = hpool_strndup(ret, start, len);
		if (entry == nullptr) {
			_hpool_free(ret, __location__);
			return nullptr;
		}
		char **grown = grow_list(mem_ctx, ret, num + 2, "char *");
		if (grown == nullptr) {
			_hpool_free(ret, __location__);
			return nullptr;
		}
		ret = grown;
		ret[num++] = entry;
		ret[num] = nullptr;
		p += advance;
	}
	return ret;
}

int list_cmp(const void *a, const void *b)
{
	return strcmp(*(const char *const *)a, *(const char *const *)b);
}

char *join_list(void *mem_ctx, const char **list, char sep, bool shell)
{
	if (list == nullptr || list[0] == nullptr)
		return hpool_strdup(mem_ctx, "");

	auto needs_quotes = [shell](const char *s) { return shell && (s[0] == '\0' || strchr(s, ' ') != nullptr); };
	char *ret = needs_quotes(list[0]) ? hpool_asprintf(mem_ctx, "\"%s\"", list[0]) : hpool_strdup(mem_ctx, list[0]);
	for (size_t i = 1; ret != nullptr && list[i] != nullptr; i++) {
		// a failed append keeps the old text, which is ours to free
		char *grown = needs_quotes(list[i]) ? hpool_asprintf_append_buffer(ret, "%c\"%s\"", sep, list[i])
		                                    : hpool_asprintf_append_buffer(ret, "%c%s", sep, list[i]);
		if (grown == nullptr)
			_hpool_free(ret, __location__);
		ret = grown;
	}
	return ret;
}

} // namespace

extern "C" {

KORVI_EXPORT char **str_list_make_empty(void *mem_ctx) noexcept
{
	char **ret = (char **)_hpool_zero_array(mem_ctx, sizeof(char *), 1, "char *");
	return ret;
}

KORVI_EXPORT char **str_list_make_single(void *mem_ctx, const char *entry) noexcept
{
	char **ret = (char **)_hpool_zero_array(mem_ctx, sizeof(char *), 2, "char *");
	if (ret == nullptr)
		return nullptr;
	ret[0] = hpool_strdup(ret, entry);
	if (ret[0] == nullptr) {
		_hpool_free(ret, __location__);
		return nullptr;
	}
	return ret;
}

KORVI_EXPORT char **str_list_make(void *mem_ctx, const char *string, const char *sep) noexcept
{
	return list_split(mem_ctx, string, sep != nullptr ? sep : list_sep, false);
}

KORVI_EXPORT char **str_list_make_shell(void *mem_ctx, const char *string, const char *sep) noexcept
{
	return list_split(mem_ctx, string, sep != nullptr ? sep : shell_sep, true);
}

KORVI_EXPORT char **str_list_make_v3(void *mem_ctx, const char *string, const char *sep) noexcept
{
	if (string == nullptr || string[0] == '\0')
		return nullptr;
	if (sep == nullptr)
		sep = v3_sep;

	unsigned lsize = v3_step;
	char **list = (char **)_hpool_array(mem_ctx, sizeof(char *), lsize + 1, "char *");
	if (list == nullptr)
		return nullptr;
	memset(list, 0, sizeof(char *) * (lsize + 1));

	char *s = hpool_strdup(list, string);
	if (s == nullptr) {
		DEBUG(0, ("str_list_make: Unable to allocate memory"));
		_hpool_free(list, __location__);
		return nullptr;
	}

	const char *str = s;
	unsigned num = 0;
	char *tok;
	while (next_token_hpool(list, &str, &tok, sep)) {
		if (num == lsize) {
			lsize += v3_step;
			char **grown = grow_list(mem_ctx, list, (size_t)lsize + 1, "char *");
			if (grown == nullptr) {
				DEBUG(0, ("str_list_make: Unable to allocate memory"));
				_hpool_free(list, __location__);
				return nullptr;
			}
			list = grown;
			memset(&list[num], 0, sizeof(char *) * (v3_step + 1));
		}
		list[num++] = tok;
	}
	// The reader gives false at the end and when a token found no memory;
	// a token still there means the list would be cut short.
	char probe;
	if (next_token(&str, &probe, sep, 1)) {
		DEBUG(0, ("str_list_make: Unable to allocate memory"));
		_hpool_free(list, __location__);
		return nullptr;
	}
	list[num] = nullptr;
	_hpool_free(s, __location__);
	return list;
}

KORVI_EXPORT const char **str_list_make_v3_const(void *mem_ctx, const char *string, const char *sep) noexcept
{
	return const_str_list(str_list_make_v3(mem_ctx, string, sep));
}

KORVI_EXPORT char *str_list_join(void *mem_ctx, const char **list, char separator) noexcept
{
	return join_list(mem_ctx, list, separator, false);
}

KORVI_EXPORT char *str_list_join_shell(void *mem_ctx, const char **list, char sep) noexcept
{
	return join_list(mem_ctx, list, sep, true);
}

KORVI_EXPORT size_t str_list_length(const char *const *list) noexcept
{
	size_t ret = 0;
	if (list == nullptr)
		return 0;
	while (list[ret] != nullptr)
		ret++;
	return ret;
}

KORVI_EXPORT char **str_list_copy(void *mem_ctx, const char **list) noexcept
{
	if (list == nullptr)
		return nullptr;
	size_t len = str_list_length(list);
	// the entries of an array in memory
	KORVI_BOUND(len < SIZE_MAX / sizeof(char *));
	char **ret = (char **)_hpool_array(mem_ctx, sizeof(char *), len + 1, "char *");
	if (ret == nullptr)
		return nullptr;
	for (size_t i = 0; i < len; i++) {
		ret[i] = hpool_strdup(ret, list[i]);
		if (ret[i] == nullptr) {
			_hpool_free(ret, __location__);
			return nullptr;
		}
	}
	ret[len] = nullptr;
	return ret;
}

KORVI_EXPORT bool str_list_equal(const char *const *list1, const char *const *list2) noexcept
{
	if (list1 == nullptr || list2 == nullptr)
		return list1 == list2;
	size_t i = 0;
	for (; list1[i] != nullptr && list2[i] != nullptr; i++) {
		if (strcmp(list1[i], list2[i]) != 0)
			return false;
	}
	return list1[i] == nullptr && list2[i] == nullptr;
}

KORVI_EXPORT const char **str_list_add(const char **list, const char *s) noexcept
{
	// The copy comes first: once the array has grown it may have moved,
	// and a failure after that would leave the caller's pointer stale.
	char *dup = hpool_strdup(nullptr, s);
	if (dup == nullptr)
		return nullptr;
	size_t len = str_list_length(list);
	const char **ret = grow_list(nullptr, list, len + 2, "const char *");
	if (ret == nullptr) {
		_hpool_free(dup, __location__);
		return nullptr;
	}
	ret[len] = (const char *)hpool_steal(ret, dup);
	ret[len + 1] = nullptr;
	return ret;
}

KORVI_EXPORT void str_list_remove(const char **list, const char *s) noexcept
{
	for (size_t i = 0; list[i] != nullptr; i++) {
		if (strcmp(list[i], s) == 0) {
			for (; list[i] != nullptr; i++)
				list[i] = list[i + 1];
			return;
		}
	}
}

KORVI_EXPORT bool str_list_check(const char **list, const char *s) noexcept
{
	for (size_t i = 0; list != nullptr && list[i] != nullptr; i++) {
		if (strcmp(list[i], s) == 0)
			return true;
	}
	return false;
}

KORVI_EXPORT bool str_list_check_ci(const char **list, const char *s) noexcept
{
	for (size_t i = 0; list != nullptr && list[i] != nullptr; i++) {
		if (strcasecmp(list[i], s) == 0)
			return true;
	}
	return false;
}

KORVI_EXPORT const char **str_list_append(const char **list1, const char *const *list2) noexcept
{
	size_t len1 = str_list_length(list1);
	size_t len2 = str_list_length(list2);
	// the entries of an array in memory
	KORVI_BOUND(len2 < SIZE_MAX / sizeof(char *));
	// As in str_list_add: every copy is made before the array may move.
	void *copies = hpool_new(nullptr);
	if (copies == nullptr)
		return nullptr;
	char **dups = (char **)_hpool_array(copies, sizeof(char *), len2 + 1, "char *");
	for (size_t i = 0; dups != nullptr && i < len2; i++) {
		dups[i] = hpool_strdup(copies, list2[i]);
		if (dups[i] == nullptr)
			dups = nullptr;
	}
	const char **ret = dups ? grow_list(nullptr, list1, len1 + len2 + 1, "const char *") : nullptr;
	if (ret == nullptr) {
		_hpool_free(copies, __location__);
		return nullptr;
	}
	for (size_t i = 0; i < len2; i++)
		ret[len1 + i] = (const char *)hpool_steal(ret, dups[i]);
	ret[len1 + len2] = nullptr;
	_hpool_free(copies, __location__);
	return ret;
}

KORVI_EXPORT const char **str_list_unique(const char **list) noexcept
{
	size_t len = str_list_length(list);
	if (len < 2)
		return list;
	// the entries of an array in memory
	KORVI_BOUND(len < SIZE_MAX / sizeof(list[0]));
	const char **list2 = (const char **)_hpool_memdup(list, list, sizeof(list[0]) * (len + 1), "const char *");
	if (list2 == nullptr)
		return list;
	qsort(list2, len, sizeof(list2[0]), list_cmp);
	if (strcmp(list2[0], list2[1]) > 0)
		abort();

	list[0] = list2[0];
	size_t j = 0;
	for (size_t i = 1; i < len; i++) {
		if (strcmp(list2[i], list[j]) != 0)
			list[++j] = list2[i];
	}
	list[j + 1] = nullptr;
	const char **shrunk = grow_list(nullptr, list, j + 2, "const char *");
	_hpool_free(list2, __location__);
	return shrunk != nullptr ? shrunk : list;
}

KORVI_EXPORT void str_list_show(const char **list) noexcept
{
	DEBUG(0, ("{ "));
	for (size_t i = 0; list != nullptr && list[i] != nullptr; i++)
		DEBUG(0, ("\"%s\", ", list[i]));
	DEBUG(0, ("}\n"));
}

KORVI_EXPORT const char **str_list_append_const(const char **list1, const char **list2) noexcept
{
	size_t len1 = str_list_length(list1);
	size_t len2 = str_list_length(list2);
	// the entries of an array in memory
	KORVI_BOUND(len2 < SIZE_MAX / sizeof(char *));
	// list2 may be list1 (or its tail), which growing list1 can move: take
	// it by its place in list1.
	size_t src_at = 0;
	bool inside = korvi::offset_in(list1, sizeof(char *) * (len1 + 1), list2, &src_at);
	const char **ret = grow_list(nullptr, list1, len1 + len2 + 1, "const char *");
	if (ret == nullptr)
		return nullptr;
	if (inside)
		list2 = (const char **)((char *)ret + src_at);
	for (size_t i = 0; i < len2; i++)
		ret[len1 + i] = list2[i];
	ret[len1 + len2] = nullptr;
	return ret;
}

KORVI_EXPORT const char **str_list_add_const(const char **list, const char *s) noexcept
{
	size_t len = str_list_length(list);
	const char **ret = grow_list(nullptr, list, len + 2, "const char *");
	if (ret == nullptr)
		return nullptr;
	ret[len] = s;
	ret[len + 1] = nullptr;
	return ret;
}

KORVI_EXPORT const char **str_list_copy_const(void *mem_ctx, const char **list) noexcept
{
	if (list == nullptr)
		return nullptr;
	size_t len = str_list_length(list);
	// the entries of an array in memory
	KORVI_BOUND(len < SIZE_MAX / sizeof(char *));
	const char **ret = (const char **)_hpool_array(mem_ctx, sizeof(char *), len + 1, "const char *");
	if (ret == nullptr)
		return nullptr;
	for (size_t i = 0; i <= len; i++)
		ret[i] = list[i];
	return ret;
}

KORVI_EXPORT const char **const_str_list(char **list) noexcept
{
	return (const char **)list;
}

KORVI_EXPORT bool add_string_to_array(void *mem_ctx, const char *str, const char ***strings, size_t *num) noexcept
{
	char *dup = hpool_strdup(mem_ctx, str);
	if (dup == nullptr) {
		*num = 0;
		return false;
	}
	const char **grown = grow_list(mem_ctx, *strings, *num + 1, "const char *");
	if (grown == nullptr) {
		_hpool_free(dup, __location__);
		*num = 0;
		return false;
	}
	*strings = grown;
	grown[*num] = dup;
	*num += 1;
	return true;
}

} // extern "C"

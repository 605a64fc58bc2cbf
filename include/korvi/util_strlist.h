/* String lists (NULL-terminated arrays of strings in one hpool array, the
 * strings children of the array unless the *_const forms are used) and
 * string vectors (strv: one hpool buffer of NUL-terminated strings back to
 * back; the empty vector is NULL).
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_UTIL_STRLIST_H
#define KORVI_UTIL_STRLIST_H

#include <stdbool.h>
#include <stddef.h>
#include <korvi/export.h>

KORVI_BEGIN_DECLS

/* A new NULL-terminated list under mem_ctx, empty or holding a copy of entry; NULL when out of memory. */
KORVI_EXPORT char **str_list_make_empty(void *mem_ctx) KORVI_NOEXCEPT;
KORVI_EXPORT char **str_list_make_single(void *mem_ctx, const char *entry) KORVI_NOEXCEPT;
/* sep NULL means " \t,\n\r". */
KORVI_EXPORT char **str_list_make(void *mem_ctx, const char *string, const char *sep) KORVI_NOEXCEPT;
/* sep NULL means " \t\n\r"; an element starting with '"' runs to the next '"'. */
KORVI_EXPORT char **str_list_make_shell(void *mem_ctx, const char *string, const char *sep) KORVI_NOEXCEPT;
/* sep NULL means " \t,;\n\r"; NULL for a NULL or empty string. */
KORVI_EXPORT char **str_list_make_v3(void *mem_ctx, const char *string, const char *sep) KORVI_NOEXCEPT;
KORVI_EXPORT const char **str_list_make_v3_const(void *mem_ctx, const char *string, const char *sep) KORVI_NOEXCEPT;
KORVI_EXPORT char *str_list_join(void *mem_ctx, const char **list, char separator) KORVI_NOEXCEPT;
KORVI_EXPORT char *str_list_join_shell(void *mem_ctx, const char **list, char sep) KORVI_NOEXCEPT;
KORVI_EXPORT size_t str_list_length(const char *const *list) KORVI_NOEXCEPT;
KORVI_EXPORT char **str_list_copy(void *mem_ctx, const char **list) KORVI_NOEXCEPT;
KORVI_EXPORT bool str_list_equal(const char *const *list1, const char *const *list2) KORVI_NOEXCEPT;
KORVI_EXPORT const char **str_list_add(const char **list, const char *s) KORVI_NOEXCEPT;
KORVI_EXPORT void str_list_remove(const char **list, const char *s) KORVI_NOEXCEPT;
KORVI_EXPORT bool str_list_check(const char **list, const char *s) KORVI_NOEXCEPT;
KORVI_EXPORT bool str_list_check_ci(const char **list, const char *s) KORVI_NOEXCEPT;
KORVI_EXPORT const char **str_list_append(const char **list1, const char *const *list2) KORVI_NOEXCEPT;
KORVI_EXPORT const char **str_list_unique(const char **list) KORVI_NOEXCEPT;
KORVI_EXPORT void str_list_show(const char **list) KORVI_NOEXCEPT;
KORVI_EXPORT const char **str_list_append_const(const char **list1, const char **list2) KORVI_NOEXCEPT;
KORVI_EXPORT const char **str_list_add_const(const char **list, const char *s) KORVI_NOEXCEPT;
KORVI_EXPORT const char **str_list_copy_const(void *mem_ctx, const char **list) KORVI_NOEXCEPT;
KORVI_EXPORT const char **const_str_list(char **list) KORVI_NOEXCEPT;
/* A counted array without terminator; on failure *num is reset to 0. */
KORVI_EXPORT bool add_string_to_array(void *mem_ctx, const char *str, const char ***strings,
                                      size_t *num) KORVI_NOEXCEPT;

/* 0, ENOMEM (vector unchanged) or ERANGE. */
KORVI_EXPORT int strv_add(void *mem_ctx, char **strv, const char *string) KORVI_NOEXCEPT;
KORVI_EXPORT int strv_append(void *mem_ctx, char **strv, const char *src) KORVI_NOEXCEPT;
/* entry NULL gives the first entry; NULL after the last or for an invalid one. */
KORVI_EXPORT char *strv_next(char *strv, const char *entry) KORVI_NOEXCEPT;
KORVI_EXPORT size_t strv_count(char *strv) KORVI_NOEXCEPT;
KORVI_EXPORT char *strv_find(char *strv, const char *entry) KORVI_NOEXCEPT;
KORVI_EXPORT void strv_delete(char **strv, char *entry) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif

/* File-name matching as Windows servers apply it (the five SMB wildcards,
 * with translation of old DOS-style patterns), a simple Unix-style matcher
 * for host and name lists, and "/"-separated name lists.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_PLATFORM_WILDCARD_H
#define KORVI_PLATFORM_WILDCARD_H

#include <stdbool.h>
#include <korvi/charset.h>
#include <korvi/export.h>

KORVI_BEGIN_DECLS

struct name_pattern_entry {
	char *name; /* system allocator; NULL ends a list */
	bool is_wild;
};

/* false for NULL. */
KORVI_EXPORT bool ms_has_wild(const char *s) KORVI_NOEXCEPT;
KORVI_EXPORT bool ms_has_wild_w(const smb_ucs2_t *s) KORVI_NOEXCEPT;
/* 0 on a match, non-zero otherwise (-1 also when out of memory). Work is
 * bounded by a memo per star: many stars against a long name stay cheap. */
KORVI_EXPORT int ms_fnmatch(const char *pattern, const char *string, bool translate_pattern,
                            bool is_case_sensitive) KORVI_NOEXCEPT;
/* Translates the pattern when the protocol level is lanman2 or lower. */
KORVI_EXPORT bool mask_match(const char *string, const char *pattern, bool is_case_sensitive) KORVI_NOEXCEPT;
KORVI_EXPORT bool mask_match_search(const char *string, const char *pattern, bool is_case_sensitive) KORVI_NOEXCEPT;
KORVI_EXPORT bool mask_match_list(const char *string, char **list, int listLen, bool is_case_sensitive) KORVI_NOEXCEPT;
/* Case-blind "*" and "?" matching. */
KORVI_EXPORT bool unix_wild_match(const char *pattern, const char *string) KORVI_NOEXCEPT;
KORVI_EXPORT bool is_in_path(const char *name, struct name_pattern_entry *namelist, bool case_sensitive) KORVI_NOEXCEPT;
/* *ppname_array becomes a system-allocator list (free_namearray), or NULL
 * when the text holds no name or memory runs out. */
KORVI_EXPORT void set_namearray(struct name_pattern_entry **ppname_array, const char *namelist_in) KORVI_NOEXCEPT;
KORVI_EXPORT void free_namearray(struct name_pattern_entry *name_array) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif

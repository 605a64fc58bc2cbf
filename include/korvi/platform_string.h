/* String toolbox of the kx3 layer: case conversion of unix-charset text,
 * comparison and list membership, trimming and bounded copies, substitution
 * that defuses shell command characters in what it inserts, the IP list
 * text of the name cache, size suffixes, a shell escaper and formatting
 * wrappers.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_PLATFORM_STRING_H
#define KORVI_PLATFORM_STRING_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <korvi/export.h>
#include <korvi/hpool.h>

KORVI_BEGIN_DECLS

#define FSTRING_LEN 256
typedef char fstring[FSTRING_LEN];

/* An address of name resolution and its port. */
struct ip_service {
	struct sockaddr_storage ss;
	unsigned port;
};

/* In place; false (text cut at its former end) when the non-ASCII rest
 * cannot be converted. Never allocates anything the caller owns. */
KORVI_EXPORT bool strupper_m(char *s) KORVI_NOEXCEPT;
KORVI_EXPORT bool strlower_m(char *s) KORVI_NOEXCEPT;
/* case_code 1 upper-cases, anything else lower-cases. */
KORVI_EXPORT bool strnorm(char *s, int case_code) KORVI_NOEXCEPT;
KORVI_EXPORT bool strnequal(const char *s1, const char *s2, size_t n) KORVI_NOEXCEPT;
/* Whether s is a token of list (separated by blanks, ",", ";" or line ends). */
KORVI_EXPORT bool in_list(const char *s, const char *list, bool casesensitive) KORVI_NOEXCEPT;
/* UTF-16 code units of s; 0 when it cannot be converted. */
KORVI_EXPORT size_t str_charnum(const char *s) KORVI_NOEXCEPT;
KORVI_EXPORT bool validate_net_name(const char *name, const char *invalid_chars, int max_len) KORVI_NOEXCEPT;

/* In place; true when anything was removed (or the text became empty). */
KORVI_EXPORT bool trim_char(char *s, char cfront, char cback) KORVI_NOEXCEPT;
/* dest needs n + 1 bytes; returns dest (NULL for a NULL dest). */
KORVI_EXPORT char *StrnCpy(char *dest, const char *src, size_t n) KORVI_NOEXCEPT;
KORVI_EXPORT char *string_truncate(char *s, unsigned int length) KORVI_NOEXCEPT;
/* After the next NUL inside [base, base + len), or NULL. */
KORVI_EXPORT const char *skip_string(const char *base, size_t len, const char *buf) KORVI_NOEXCEPT;
KORVI_EXPORT char *push_skip_string(char *buf) KORVI_NOEXCEPT;
/* The n-th last c in s, or NULL. */
KORVI_EXPORT char *strnrchr_m(const char *s, char c, unsigned int n) KORVI_NOEXCEPT;
/* dir "/" name in tmpbuf when it fits, else on the current stack frame
 * (also returned in *to_free). Its length, or -1 when out of memory. */
KORVI_EXPORT ssize_t full_path_tos(const char *dir, const char *name, char *tmpbuf, size_t tmpbuf_len, char **pdst,
                                   char **to_free) KORVI_NOEXCEPT;

/* Each occurrence of pattern in src replaced by insert, as a new string
 * under ctx (NULL on bad arguments or out of memory; src is not changed).
 * With remove_unsafe the shell characters ` " ' ; $ % CR LF | & < > ( ) \
 * of insert become "_" (a final "$" kept when allow_trailing_dollar). */
KORVI_EXPORT char *hpool_string_sub2(HPOOL_CTX *mem_ctx, const char *src, const char *pattern, const char *insert,
                                     bool remove_unsafe, bool replace_once, bool allow_trailing_dollar) KORVI_NOEXCEPT;
KORVI_EXPORT char *hpool_string_sub(HPOOL_CTX *ctx, const char *src, const char *pattern,
                                    const char *insert) KORVI_NOEXCEPT;
KORVI_EXPORT char *hpool_all_string_sub(HPOOL_CTX *ctx, const char *src, const char *pattern,
                                        const char *insert) KORVI_NOEXCEPT;
/* string is an allocator chunk without parent, grown in place; returns it
 * (perhaps moved), or NULL with string left as it was. */
KORVI_EXPORT char *realloc_string_sub2(char *string, const char *pattern, const char *insert, bool remove_unsafe,
                                       bool allow_trailing_dollar) KORVI_NOEXCEPT;
KORVI_EXPORT char *realloc_string_sub(char *string, const char *pattern, const char *insert) KORVI_NOEXCEPT;
KORVI_EXPORT void fstring_sub(char *s, const char *pattern, const char *insert) KORVI_NOEXCEPT;
/* In every string of the NULL-terminated allocator list (strings are its
 * children), with the unsafe characters of insert defused; false on bad
 * arguments or out of memory (strings done so far stay replaced). */
KORVI_EXPORT bool str_list_substitute(char **list, const char *pattern, const char *insert) KORVI_NOEXCEPT;

/* "-1" or "0%o" on the current stack frame; out of memory ends the process. */
KORVI_EXPORT char *octal_string(int i) KORVI_NOEXCEPT;
/* All ones when nothing can be read. */
KORVI_EXPORT uint64_t STR_TO_SMB_BIG_UINT(const char *nptr, const char **entptr) KORVI_NOEXCEPT;
/* A number with an optional K, M, G, T or P suffix; 0 means invalid. */
KORVI_EXPORT uint64_t conv_str_size(const char *str) KORVI_NOEXCEPT;

/* "a:port,[v6]:port" from the system allocator (free with ipstr_list_free),
 * stored in *ipstr_list and returned; NULL on bad arguments or out of memory. */
KORVI_EXPORT char *ipstr_list_make(char **ipstr_list, const struct ip_service *service,
                                   int service_count) KORVI_NOEXCEPT;
/* Entry count, with a system-allocator array in *service (free() it); 0 on
 * failure. Entries that do not parse are left out. */
KORVI_EXPORT int ipstr_list_parse(const char *ipstr_list, struct ip_service **service) KORVI_NOEXCEPT;
KORVI_EXPORT void ipstr_list_free(char *ipstr_list) KORVI_NOEXCEPT;

/* As vsnprintf into 256 bytes: the untruncated length. */
KORVI_EXPORT int fstr_sprintf(fstring s, const char *fmt, ...) KORVI_NOEXCEPT KORVI_PRINTF(2, 3);
/* Appends to *string (under mem_ctx); a failure sets *len to -1 and *string
 * to NULL, and every later call then fails as well. */
KORVI_EXPORT void sprintf_append(HPOOL_CTX *mem_ctx, char **string, ssize_t *len, size_t *bufsize, const char *fmt,
                                 ...) KORVI_NOEXCEPT KORVI_PRINTF(5, 6);
/* System-allocator string in *strp; its length or -1. */
KORVI_EXPORT int asprintf_strupper_m(char **strp, const char *fmt, ...) KORVI_NOEXCEPT KORVI_PRINTF(2, 3);
KORVI_EXPORT char *hpool_asprintf_strupper_m(HPOOL_CTX *t, const char *fmt, ...) KORVI_NOEXCEPT KORVI_PRINTF(2, 3);
KORVI_EXPORT char *hpool_asprintf_strlower_m(HPOOL_CTX *t, const char *fmt, ...) KORVI_NOEXCEPT KORVI_PRINTF(2, 3);
/* src as a POSIX shell word, keeping the quoting it already has; a
 * system-allocator string, or NULL (bad multibyte text, out of memory). */
KORVI_EXPORT char *escape_shell_string(const char *src) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif

/* Whole-file and line-oriented reading and writing. Loaded data lives in
 * the memory context the caller passes.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_UTIL_FILE_H
#define KORVI_UTIL_FILE_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <sys/types.h>
#include <korvi/export.h>
#include <korvi/util_xfile.h>

KORVI_BEGIN_DECLS

/* The next logical line (a backslash before the line feed continues it,
 * leading spaces dropped), or NULL at end of input. Without s the buffer
 * comes from malloc and grows as needed; the caller frees it. */
KORVI_EXPORT char *fgets_slash(char *s, size_t maxlen, XFILE *f) KORVI_NOEXCEPT;
/* The next line of the descriptor as a new string (chunk size 0: 256). */
KORVI_EXPORT char *afdgets(int fd, void *mem_ctx, size_t hint) KORVI_NOEXCEPT;
/* The contents followed by a NUL; maxsize 0: no limit. */
KORVI_EXPORT char *fd_load(int fd, size_t *size, size_t maxsize, void *mem_ctx) KORVI_NOEXCEPT;
KORVI_EXPORT char *file_load(const char *fname, size_t *size, size_t maxsize, void *mem_ctx) KORVI_NOEXCEPT;
/* An array of line pointers ending with NULL; the buffer becomes its child. */
KORVI_EXPORT char **file_lines_parse(char *p, size_t size, int *numlines, void *mem_ctx) KORVI_NOEXCEPT;
KORVI_EXPORT char **file_lines_load(const char *fname, int *numlines, size_t maxsize, void *mem_ctx) KORVI_NOEXCEPT;
KORVI_EXPORT char **fd_lines_load(int fd, int *numlines, size_t maxsize, void *mem_ctx) KORVI_NOEXCEPT;
KORVI_EXPORT bool file_save_mode(const char *fname, const void *packet, size_t length, mode_t mode) KORVI_NOEXCEPT;
KORVI_EXPORT bool file_save(const char *fname, const void *packet, size_t length) KORVI_NOEXCEPT;
KORVI_EXPORT int vfdprintf(int fd, const char *format, va_list ap) KORVI_NOEXCEPT KORVI_PRINTF(2, 0);
KORVI_EXPORT int fdprintf(int fd, const char *format, ...) KORVI_NOEXCEPT KORVI_PRINTF(2, 3);
KORVI_EXPORT bool file_compare(const char *path1, const char *path2) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif

/* A small buffered stream over a file descriptor, read-only or write-only,
 * for the few text files the library reads and writes line by line.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_UTIL_XFILE_H
#define KORVI_UTIL_XFILE_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <korvi/export.h>

KORVI_BEGIN_DECLS

#define X_BUF_FULL         0
#define X_BUF_LINE         1
#define X_BUF_NONE         2

#define X_EOF_FLAG         1
#define X_ERROR_FLAG       2

#define X_FILE_BUFFER_SIZE 8192

typedef struct XFILE {
	int fd;
	char *buf;
	char *next;  /* reading: the next unread byte */
	int bufsize; /* 0 when unbuffered */
	int bufused; /* writing: bytes waiting; reading: unread bytes */
	int open_flags;
	int buftype; /* X_BUF_* */
	int flags;   /* X_EOF_FLAG, X_ERROR_FLAG */
} XFILE;

/* The standard streams as XFILEs (stdout line-buffered, stderr unbuffered); the library's own, never freed. */
KORVI_EXPORT extern XFILE *x_stdin;
KORVI_EXPORT extern XFILE *x_stdout;
KORVI_EXPORT extern XFILE *x_stderr;

/* Read-write access modes are refused (EINVAL). */
KORVI_EXPORT XFILE *x_fopen(const char *fname, int flags, int mode) KORVI_NOEXCEPT;
KORVI_EXPORT XFILE *x_fdup(const XFILE *f) KORVI_NOEXCEPT;
/* Frees the stream whatever it returns: 0, or -1 with errno when the close
 * failed or buffered bytes could not be written (they are lost). */
KORVI_CHECK_TEARDOWN KORVI_EXPORT int x_fclose(XFILE *f) KORVI_NOEXCEPT;
KORVI_EXPORT int x_setvbuf(XFILE *f, char *buf, int mode, size_t size) KORVI_NOEXCEPT;
KORVI_EXPORT int x_setbuffer(XFILE *f, char *buf, size_t size) KORVI_NOEXCEPT;
KORVI_EXPORT int x_setbuf(XFILE *f, char *buf) KORVI_NOEXCEPT;
KORVI_EXPORT int x_setlinebuf(XFILE *f) KORVI_NOEXCEPT;
KORVI_EXPORT size_t x_fwrite(const void *p, size_t size, size_t nmemb, XFILE *f) KORVI_NOEXCEPT;
KORVI_EXPORT int x_vfprintf(XFILE *f, const char *format, va_list ap) KORVI_NOEXCEPT KORVI_PRINTF(2, 0);
KORVI_EXPORT int x_fprintf(XFILE *f, const char *format, ...) KORVI_NOEXCEPT KORVI_PRINTF(2, 3);
KORVI_EXPORT int x_fflush(XFILE *f) KORVI_NOEXCEPT;
KORVI_EXPORT int x_fgetc(XFILE *f) KORVI_NOEXCEPT;
KORVI_EXPORT size_t x_fread(void *p, size_t size, size_t nmemb, XFILE *f) KORVI_NOEXCEPT;
KORVI_EXPORT char *x_fgets(char *s, int size, XFILE *stream) KORVI_NOEXCEPT;
KORVI_EXPORT off_t x_tseek(XFILE *f, off_t offset, int whence) KORVI_NOEXCEPT;
KORVI_EXPORT int x_fileno(const XFILE *f) KORVI_NOEXCEPT;
KORVI_EXPORT int x_feof(XFILE *f) KORVI_NOEXCEPT;
KORVI_EXPORT int x_ferror(XFILE *f) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif

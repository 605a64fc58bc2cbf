/* Visibility and linkage helpers shared by every public header.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_EXPORT_H
#define KORVI_EXPORT_H

#if defined(KORVI_BUILDING_LIBRARY)
#define KORVI_EXPORT __attribute__((visibility("default")))
#else
#define KORVI_EXPORT
#endif

/* Exported functions never throw: C callers cannot catch, and a C++ caller
 * gets the guarantee checked by the compiler. */
#ifdef __cplusplus
#define KORVI_NOEXCEPT noexcept
#else
#define KORVI_NOEXCEPT
#endif

#ifdef __cplusplus
#define KORVI_BEGIN_DECLS extern "C" {
#define KORVI_END_DECLS   }
#else
#define KORVI_BEGIN_DECLS
#define KORVI_END_DECLS
#endif

/* "file:line" of the call site, kept by the allocator, the event loop and
 * the request machinery for diagnostics only. */
#define KORVI_STR2(x) #x
#define KORVI_STR1(x) KORVI_STR2(x)
#define __location__  __FILE__ ":" KORVI_STR1(__LINE__)

#if defined(__GNUC__)
#define KORVI_PRINTF(a, b) __attribute__((format(printf, a, b)))
#define KORVI_NORETURN     __attribute__((noreturn))
#define KORVI_WARN_UNUSED  __attribute__((warn_unused_result))
#else
#define KORVI_PRINTF(a, b)
#define KORVI_NORETURN
#define KORVI_WARN_UNUSED
#endif

/* A setter whose false result means the value was not stored (a value
 * lp_set_cmdline does not know leaves the default in force). gcc and clang
 * warn where a program drops that result, in C and C++ alike, and inside
 * the library (built with -Werror) such a call does not compile. gcc warns
 * through a (void) cast too: a caller that goes on either way tests the
 * result, if (!lp_set_cmdline(...)) { ... }. */
#if defined(__GNUC__)
#define KORVI_MUST_CHECK __attribute__((warn_unused_result))
#else
#define KORVI_MUST_CHECK
#endif

/* A teardown that can refuse or fail and leave its object, or data, behind
 * (EBUSY while work is queued, a failed flush): in the library's own code
 * (built with KORVI_CHECK_TEARDOWNS) the compiler warns where a caller drops
 * its result, and with -Werror the call does not compile, so each caller
 * acts on it or says with a (void) cast why it may go. Programs using the
 * library see no attribute. It must come first in the declaration,
 * ahead of the export mark. */
#if defined(__cplusplus) && defined(KORVI_CHECK_TEARDOWNS)
#define KORVI_CHECK_TEARDOWN [[nodiscard]]
#else
#define KORVI_CHECK_TEARDOWN
#endif

#endif
